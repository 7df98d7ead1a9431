// Request intake over hostile bytes: the header peek, the parse, the EDNS
// option walk, the signature records, and the error answer built from what
// parsed (reply with and without the question, rendered into 4096 bytes).

#include <tarnsrv/client.h>

#include <dns/compress.h>
#include <dns/message.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <qel/buffer.h>
#include <qel/mem.h>

#include <cstddef>
#include <cstdint>

namespace {
qel_mem_t *mctx = nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (mctx == nullptr) {
    if (qel_mem_create(0, 0, &mctx) != QEL_R_SUCCESS) return 0;
    dns_result_register();
  }
  if (size > 65535) return 0;
  qel_buffer_t source;
  qel_buffer_init(&source, const_cast<std::uint8_t *>(data), (unsigned int)size);
  qel_buffer_add(&source, (unsigned int)size);
  dns_messageid_t id;
  unsigned int flags;
  if (dns_message_peekheader(&source, &id, &flags) != QEL_R_SUCCESS) return 0;

  dns_message_t *msg = nullptr;
  if (dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg) != QEL_R_SUCCESS) return 0;
  if (dns_message_parse(msg, &source, 0) == QEL_R_SUCCESS) {
    if (dns_rdataset_t *opt = dns_message_getopt(msg); opt != nullptr && dns_rdataset_first(opt) == QEL_R_SUCCESS) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(opt, &rdata);
      (void)ns_client_ednsattributes(rdata.data, rdata.length);
    }
    const dns_name_t *owner = nullptr;
    (void)dns_message_gettsig(msg, &owner);
    (void)dns_message_getsig0(msg, &owner);

    // The error answer.
    msg->flags &= ~(DNS_MESSAGEFLAG_QR | DNS_MESSAGEFLAG_AA | DNS_MESSAGEFLAG_AD);
    qel_result_t r = dns_message_reply(msg, true);
    if (r != QEL_R_SUCCESS) r = dns_message_reply(msg, false);
    if (r == QEL_R_SUCCESS) {
      msg->rcode = dns_result_torcode(DNS_R_FORMERR);
      unsigned char out[4096];
      qel_buffer_t target;
      qel_buffer_init(&target, out, sizeof(out));
      dns_compress_t cctx;
      if (dns_compress_init(&cctx, -1, mctx) == QEL_R_SUCCESS) {
        dns_compress_setsensitive(&cctx, true);
        if (dns_message_renderbegin(msg, &cctx, &target) == QEL_R_SUCCESS &&
            dns_message_rendersection(msg, DNS_SECTION_QUESTION, 0) == QEL_R_SUCCESS)
          (void)dns_message_renderend(msg);
        dns_compress_invalidate(&cctx);
      }
    }
  }
  dns_message_destroy(&msg);
  return 0;
}

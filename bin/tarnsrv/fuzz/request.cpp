// Request intake over hostile bytes: the daemon's own reading of a request
// (the header peek, the parse, the EDNS option walk), the signature records,
// and the error answer built from what parsed, rendered into 4096 bytes; and
// the look-ahead's reading of a plain question, which must give the parse's
// question name, byte for byte, whenever both read one.

#include <tarnsrv/client.h>
#include <tarnsrv/query.h>

#include <dns/compress.h>
#include <dns/message.h>
#include <dns/result.h>
#include <qel/buffer.h>
#include <qel/mem.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

  dns_message_t *msg = nullptr;
  if (dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg) != QEL_R_SUCCESS) return 0;
  ns_client_request_t request;
  const unsigned char *plain = ns_query_plainquestion(data, (unsigned int)size);
  if (ns_client_parserequest(msg, &source, &request) == QEL_R_SUCCESS && !request.response) {
    if (plain != nullptr && dns_message_firstname(msg, DNS_SECTION_QUESTION) == QEL_R_SUCCESS) {
      dns_name_t *qname = nullptr;
      dns_message_currentname(msg, DNS_SECTION_QUESTION, &qname);
      qel_region_t r;
      dns_name_toregion(qname, &r);
      if (plain + r.length > data + size || std::memcmp(plain, r.base, r.length) != 0) std::abort();
    }
    const dns_name_t *owner = nullptr;
    (void)dns_message_gettsig(msg, &owner);
    (void)dns_message_getsig0(msg, &owner);

    if (ns_client_replyerror(msg, dns_result_torcode(DNS_R_FORMERR)) == QEL_R_SUCCESS) {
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

// Fuzz target: TKEY requests as a server answers them. A request carrying a
// TSIG record is treated as signed by the one key of the static ring (the
// MAC itself is the TSIG code's business), so that the Diffie-Hellman and
// delete paths see outside data: the TKEY record, the client's KEY and the
// names.
#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dns/tkey.h>
#include <dns/tsig.h>
#include <dst/dst.h>
#include <qel/mem.h>

#include <cstddef>
#include <cstdint>

namespace {

struct fixture {
  qel_mem_t *mctx = nullptr;
  dns_tkeyctx_t *tctx = nullptr;
  dns_tsigkey_t *admin = nullptr;
  fixture() {
    (void)qel_mem_create(0, 0, &mctx);
    dns_result_register();
    (void)dst_lib_init(mctx, nullptr, 0);
    (void)dns_tkeyctx_create(mctx, nullptr, &tctx);
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_initname(&fn);
    (void)dns_name_fromstring(name, "server.example.", 0, nullptr);
    // The 768-bit group of RFC 2539, so that a client KEY in the compact form shares it.
    (void)dst_key_generate(name, DST_ALG_DH, 768, 2, DNS_KEYOWNER_ENTITY, 3, 1, mctx, &tctx->dhkey);
    (void)dns_name_fromstring(name, "admin.key.", 0, nullptr);
    const unsigned char secret[] = "0123456789abcdef";
    (void)dns_tsigkey_create(name, dns_tsig_hmacsha256_name, secret, 16, false, nullptr, 0, 0, mctx, nullptr,
                             &admin);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static fixture f;
  static unsigned int runs = 0;
  // A fresh dynamic ring now and then, so that agreed keys do not pile up.
  static dns_tsigkeyring_t *ring = nullptr;
  if (ring == nullptr || ++runs % 256 == 0) {
    if (ring != nullptr) dns_tsigkeyring_detach(&ring);
    (void)dns_tsigkeyring_create(f.mctx, &ring);
  }
  dns_message_t *msg = nullptr;
  if (dns_message_create(f.mctx, DNS_MESSAGE_INTENTPARSE, &msg) != QEL_R_SUCCESS) return 0;
  qel_buffer_t b;
  qel_buffer_init(&b, const_cast<std::uint8_t *>(data), (unsigned int)size);
  qel_buffer_add(&b, (unsigned int)size);
  if (dns_message_parse(msg, &b, 0) == QEL_R_SUCCESS) {
    if (msg->tsig != nullptr && f.admin != nullptr) {
      if (msg->tsigkey == nullptr) dns_tsigkey_attach(f.admin, &msg->tsigkey);
      msg->verify_attempted = msg->verified_sig = true;
      msg->tsigstatus = 0;
    }
    if (dns_tkey_processquery(msg, f.tctx, ring) == QEL_R_SUCCESS) {
      static unsigned char out[65535];
      qel_buffer_t ob;
      qel_buffer_init(&ob, out, sizeof(out));
      dns_compress_t cctx;
      if (dns_compress_init(&cctx, -1, f.mctx) == QEL_R_SUCCESS) {
        if (dns_message_renderbegin(msg, &cctx, &ob) == QEL_R_SUCCESS) {
          for (int s = 0; s < DNS_SECTION_MAX; s++) (void)dns_message_rendersection(msg, s, 0);
          (void)dns_message_renderend(msg);
        }
        dns_compress_invalidate(&cctx);
      }
    }
  }
  dns_message_destroy(&msg);
  return 0;
}

// The control-message decoder on arbitrary bytes: once as received (nearly always refused
// at the signature), and once signed with the fuzzer's key so the tree decoder is reached.
// A decoded message must render back to the same table.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <qel/hmac.h>
#include <qelcc/cc.h>

namespace {

unsigned char key[] = "fuzz-key";
qelcc_region_t secret = {key, key + sizeof(key) - 1};

void decode(std::vector<unsigned char> &wire) {
  qelcc_region_t in = {wire.data(), wire.data() + wire.size()};
  qelcc_sexpr_t *msg = nullptr;
  if (qelcc_cc_fromwire(&in, &msg, &secret) != QEL_R_SUCCESS) {
    if (msg != nullptr) std::abort();
    return;
  }
  qelcc_sexpr_t *ctrl = qelcc_alist_lookup(msg, "_ctrl");
  qelcc_sexpr_t *data = qelcc_alist_lookup(msg, "_data");
  char *s = nullptr;
  uint32_t v = 0;
  (void)qelcc_cc_lookupstring(data, "type", &s);
  (void)qelcc_cc_lookupuint32(ctrl, "_tim", &v);
  (void)qelcc_cc_isreply(msg);
  qelcc_sexpr_t *reply = nullptr;
  if (qelcc_cc_createresponse(msg, 1, 2, &reply) == QEL_R_SUCCESS) qelcc_sexpr_free(&reply);
  // The canonical encoding: what decodes renders to the same bytes.
  std::vector<unsigned char> again(wire.size());
  qelcc_region_t out = {again.data(), again.data() + again.size()};
  if (qelcc_cc_towire(msg, &out, &secret) != QEL_R_SUCCESS || again != wire) std::abort();
  qelcc_sexpr_free(&msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<unsigned char> raw(data, data + size);
  decode(raw);

  std::vector<unsigned char> wire(19 + size);
  wire[0] = 1;
  wire[1] = 1;
  wire[2] = 16;
  if (size > 0) std::memcpy(wire.data() + 19, data, size);
  qel_hmacmd5_t h;
  if (qel_hmacmd5_init(&h, secret.start, secret.end - secret.start) != QEL_R_SUCCESS) {
    std::abort();
  }
  qel_hmacmd5_update(&h, wire.data(), 2);
  qel_hmacmd5_update(&h, data, size);
  if (qel_hmacmd5_sign(&h, wire.data() + 3, 16) != QEL_R_SUCCESS) std::abort();
  decode(wire);
  return 0;
}

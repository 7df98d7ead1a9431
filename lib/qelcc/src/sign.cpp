// Signing: HMAC-MD5 from the core library's OpenSSL wrappers.
#include <qel/assertions.h>
#include <qel/hmac.h>

#include "sexpr_p.h"

namespace qelcc_p {

// Feeds the two head bytes and then the body into one HMAC keyed with the secret, which gives the
// same MAC as a joined buffer would, so callers need no copy that leaves out the header's other
// bytes.
qel_result_t sign(const qelcc_region_t *secret, const unsigned char head[2],
                  const unsigned char *body, std::size_t bodylen, unsigned char mac[QELCC_MACLEN]) {
  static_assert(QEL_HMACMD5_LENGTH == QELCC_MACLEN);
  qel_hmacmd5_t h;
  qel_result_t r = qel_hmacmd5_init(&h, secret->start,
                                    static_cast<std::size_t>(secret->end - secret->start));
  if (r != QEL_R_SUCCESS) {
    return r;
  }
  qel_hmacmd5_update(&h, head, 2);
  qel_hmacmd5_update(&h, body, bodylen);
  return qel_hmacmd5_sign(&h, mac, QELCC_MACLEN);
}

}  // namespace qelcc_p

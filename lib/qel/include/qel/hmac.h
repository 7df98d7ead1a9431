// HMAC (RFC 2104) over MD5, SHA-1 and SHA-2 through OpenSSL: keys longer than
// the hash's block are hashed first, shorter ones padded.  Verification
// compares in constant time and accepts a truncated MAC (1..full length).
//
//   qel_hmacsha256_t h;
//   if (qel_hmacsha256_init(&h, key, keylen) == QEL_R_SUCCESS) {
//     qel_hmacsha256_update(&h, msg, msglen);
//     qel_hmacsha256_sign(&h, mac, QEL_HMACSHA256_LENGTH);
//   }
#pragma once

#include <cstddef>

#include <qel/digest.h>

struct evp_mac_ctx_st;

struct qel_hmac_t {
  struct evp_mac_ctx_st *ctx;
  qel_digestalg_t alg;
};

// QEL_R_NOTIMPLEMENTED for an unknown algorithm, QEL_R_NOMEMORY, QEL_R_FAILURE.
[[nodiscard]] qel_result_t qel_hmac_init(qel_hmac_t *h, qel_digestalg_t alg, const unsigned char *key,
                                         size_t keylen);
void qel_hmac_update(qel_hmac_t *h, const void *data, size_t length);
// Writes the first len bytes of the MAC (len <= the digest length) and releases h.
[[nodiscard]] qel_result_t qel_hmac_sign(qel_hmac_t *h, unsigned char *digest, size_t len);
// True when digest holds the first len bytes of the MAC; releases h.
bool qel_hmac_verify(qel_hmac_t *h, const unsigned char *digest, size_t len);
void qel_hmac_invalidate(qel_hmac_t *h);
// One-shot: the full MAC into out (QEL_DIGEST_MAXLENGTH bytes suffice), its length into *outlen.
[[nodiscard]] qel_result_t qel_hmac(qel_digestalg_t alg, const unsigned char *key, size_t keylen,
                                    const void *data, size_t length, unsigned char *out,
                                    unsigned int *outlen);

// The same per algorithm: qel_hmacmd5_*, qel_hmacsha1_*, qel_hmacsha224_*,
// qel_hmacsha256_*, qel_hmacsha384_*, qel_hmacsha512_*.
#define QEL__HMAC_FAMILY(name, NAME, ALG, LEN)                                                             \
  constexpr unsigned int QEL_HMAC##NAME##_LENGTH = LEN;                                                    \
  struct qel_hmac##name##_t {                                                                              \
    qel_hmac_t h;                                                                                          \
  };                                                                                                       \
  [[nodiscard]] inline qel_result_t qel_hmac##name##_init(qel_hmac##name##_t *c, const unsigned char *key, \
                                                          size_t keylen) {                                 \
    return qel_hmac_init(&c->h, ALG, key, keylen);                                                         \
  }                                                                                                        \
  inline void qel_hmac##name##_update(qel_hmac##name##_t *c, const void *data, size_t length) {            \
    qel_hmac_update(&c->h, data, length);                                                                  \
  }                                                                                                        \
  [[nodiscard]] inline qel_result_t qel_hmac##name##_sign(qel_hmac##name##_t *c, unsigned char *digest,    \
                                                          size_t len) {                                    \
    return qel_hmac_sign(&c->h, digest, len);                                                              \
  }                                                                                                        \
  inline bool qel_hmac##name##_verify(qel_hmac##name##_t *c, const unsigned char *digest, size_t len) {    \
    return qel_hmac_verify(&c->h, digest, len);                                                            \
  }                                                                                                        \
  inline void qel_hmac##name##_invalidate(qel_hmac##name##_t *c) { qel_hmac_invalidate(&c->h); }

QEL__HMAC_FAMILY(md5, MD5, QEL_DIGEST_MD5, 16)
QEL__HMAC_FAMILY(sha1, SHA1, QEL_DIGEST_SHA1, 20)
QEL__HMAC_FAMILY(sha224, SHA224, QEL_DIGEST_SHA224, 28)
QEL__HMAC_FAMILY(sha256, SHA256, QEL_DIGEST_SHA256, 32)
QEL__HMAC_FAMILY(sha384, SHA384, QEL_DIGEST_SHA384, 48)
QEL__HMAC_FAMILY(sha512, SHA512, QEL_DIGEST_SHA512, 64)
#undef QEL__HMAC_FAMILY

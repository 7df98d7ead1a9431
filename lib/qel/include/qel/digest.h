// Message digests (MD5, SHA-1, SHA-224/256/384/512) through OpenSSL, by
// algorithm number; the HMACs of hmac.h are built on this. MD5 is here for
// the keys and signatures that still use it, not for new designs.
//
//   unsigned char d[QEL_SHA256_DIGESTLENGTH];
//   qel_digest(QEL_DIGEST_SHA256, data, len, d);   // qel_digest_length(QEL_DIGEST_SHA256) bytes
#pragma once

#include <cstddef>

#include <qel/types.h>

enum qel_digestalg_t {
  QEL_DIGEST_MD5 = 1,
  QEL_DIGEST_SHA1 = 2,
  QEL_DIGEST_SHA224 = 3,
  QEL_DIGEST_SHA256 = 4,
  QEL_DIGEST_SHA384 = 5,
  QEL_DIGEST_SHA512 = 6,
};

#define QEL_MD5_DIGESTLENGTH 16
#define QEL_SHA1_DIGESTLENGTH 20
#define QEL_SHA224_DIGESTLENGTH 28
#define QEL_SHA256_DIGESTLENGTH 32
#define QEL_SHA384_DIGESTLENGTH 48
#define QEL_SHA512_DIGESTLENGTH 64
#define QEL_DIGEST_MAXLENGTH 64
#define QEL_DIGEST_MAXBLOCKSIZE 128

struct evp_md_ctx_st;

// A running digest.  init makes it valid; final and invalidate release it.
struct qel_digest_t {
  struct evp_md_ctx_st *ctx;
  qel_digestalg_t alg;
};

// Bytes of the digest / of the compression block; 0 for an unknown algorithm.
unsigned int qel_digest_length(qel_digestalg_t alg);
unsigned int qel_digest_blocksize(qel_digestalg_t alg);

// QEL_R_NOTIMPLEMENTED for an unknown algorithm, QEL_R_NOMEMORY, QEL_R_FAILURE
// when the crypto library refuses.
[[nodiscard]] qel_result_t qel_digest_init(qel_digest_t *d, qel_digestalg_t alg);
void qel_digest_update(qel_digest_t *d, const void *data, size_t length);
// Writes qel_digest_length bytes and releases the digest.
[[nodiscard]] qel_result_t qel_digest_final(qel_digest_t *d, unsigned char *out);
void qel_digest_invalidate(qel_digest_t *d);

// One-shot form.
[[nodiscard]] qel_result_t qel_digest(qel_digestalg_t alg, const void *data, size_t length,
                                      unsigned char *out);

#define QEL_SHA256_DIGESTSTRINGLENGTH (2 * QEL_SHA256_DIGESTLENGTH + 1)
// SHA-256 of data as 64 lower-case hexadecimal digits and a NUL; returns digest.
char *qel_sha256_data(const void *data, size_t length, char digest[QEL_SHA256_DIGESTSTRINGLENGTH]);

// SHA-1 and SHA-2 digests: init/update/final families and one-shot forms,
// plus qel_sha256_data for a digest as lower-case hexadecimal text.
//
//   char name[QEL_SHA256_DIGESTSTRINGLENGTH];
//   qel_sha256_data(view, strlen(view), name);  // 64 hex digits and a NUL
#pragma once

#include <cstddef>

#include <qel/digest.h>

// Lengths here are in bytes, so the 160-bit digest takes 20.
#define QEL_SHA1_DIGESTLENGTH 20
#define QEL_SHA1_BLOCK_LENGTH 64
// Each algorithm wraps the same qel_digest_t in its own struct, so the compiler rejects a context
// of one family passed to another family's functions.
struct qel_sha1_t {
  qel_digest_t d;
};
[[nodiscard]] qel_result_t qel_sha1_init(qel_sha1_t *ctx);
// Successive calls hash the concatenation of their data: "ab" then "c" gives the digest of "abc".
// Nothing is returned here, so callers have just the results of init and final to check.
void qel_sha1_update(qel_sha1_t *ctx, const void *data, size_t length);
// The array bound is not enforced, since the parameter is really a pointer; the caller must supply
// room for the full digest.
[[nodiscard]] qel_result_t qel_sha1_final(qel_sha1_t *ctx, unsigned char digest[QEL_SHA1_DIGESTLENGTH]);
void qel_sha1_invalidate(qel_sha1_t *ctx);
[[nodiscard]] qel_result_t qel_sha1(const void *data, size_t length,
                                    unsigned char digest[QEL_SHA1_DIGESTLENGTH]);

// SHA-224 is SHA-256 with other initial values and the last 32-bit word dropped (32 - 4 = 28), so
// its digest is not a prefix of the SHA-256 one.
#define QEL_SHA224_DIGESTLENGTH 28
#define QEL_SHA224_BLOCK_LENGTH 64
struct qel_sha224_t {
  qel_digest_t d;
};
[[nodiscard]] qel_result_t qel_sha224_init(qel_sha224_t *ctx);
void qel_sha224_update(qel_sha224_t *ctx, const void *data, size_t length);
[[nodiscard]] qel_result_t qel_sha224_final(qel_sha224_t *ctx, unsigned char digest[QEL_SHA224_DIGESTLENGTH]);
void qel_sha224_invalidate(qel_sha224_t *ctx);
[[nodiscard]] qel_result_t qel_sha224(const void *data, size_t length,
                                      unsigned char digest[QEL_SHA224_DIGESTLENGTH]);

#define QEL_SHA256_DIGESTLENGTH 32
#define QEL_SHA256_BLOCK_LENGTH 64
struct qel_sha256_t {
  qel_digest_t d;
};
[[nodiscard]] qel_result_t qel_sha256_init(qel_sha256_t *ctx);
void qel_sha256_update(qel_sha256_t *ctx, const void *data, size_t length);
[[nodiscard]] qel_result_t qel_sha256_final(qel_sha256_t *ctx, unsigned char digest[QEL_SHA256_DIGESTLENGTH]);
void qel_sha256_invalidate(qel_sha256_t *ctx);
[[nodiscard]] qel_result_t qel_sha256(const void *data, size_t length,
                                      unsigned char digest[QEL_SHA256_DIGESTLENGTH]);

#define QEL_SHA384_DIGESTLENGTH 48
// SHA-384 and SHA-512 work on sixteen 64-bit words, 16 * 8 = 128 bytes; a block-sized buffer, such
// as an HMAC key pad, must not assume 64.
#define QEL_SHA384_BLOCK_LENGTH 128
struct qel_sha384_t {
  qel_digest_t d;
};
[[nodiscard]] qel_result_t qel_sha384_init(qel_sha384_t *ctx);
void qel_sha384_update(qel_sha384_t *ctx, const void *data, size_t length);
[[nodiscard]] qel_result_t qel_sha384_final(qel_sha384_t *ctx, unsigned char digest[QEL_SHA384_DIGESTLENGTH]);
void qel_sha384_invalidate(qel_sha384_t *ctx);
[[nodiscard]] qel_result_t qel_sha384(const void *data, size_t length,
                                      unsigned char digest[QEL_SHA384_DIGESTLENGTH]);

#define QEL_SHA512_DIGESTLENGTH 64
#define QEL_SHA512_BLOCK_LENGTH 128
struct qel_sha512_t {
  qel_digest_t d;
};
[[nodiscard]] qel_result_t qel_sha512_init(qel_sha512_t *ctx);
void qel_sha512_update(qel_sha512_t *ctx, const void *data, size_t length);
[[nodiscard]] qel_result_t qel_sha512_final(qel_sha512_t *ctx, unsigned char digest[QEL_SHA512_DIGESTLENGTH]);
void qel_sha512_invalidate(qel_sha512_t *ctx);
[[nodiscard]] qel_result_t qel_sha512(const void *data, size_t length,
                                      unsigned char digest[QEL_SHA512_DIGESTLENGTH]);

// Two digits per byte plus the NUL: 2 * 32 + 1 = 65. A buffer sized for the binary digest is too
// small.
#define QEL_SHA256_DIGESTSTRINGLENGTH (2 * QEL_SHA256_DIGESTLENGTH + 1)
// SHA-256 of data as 64 lower-case hexadecimal digits; returns digest.
char *qel_sha256_data(const void *data, size_t length, char digest[QEL_SHA256_DIGESTSTRINGLENGTH]);

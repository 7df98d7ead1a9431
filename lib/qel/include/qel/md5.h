// MD5 (for the keys and signatures that still use it; not for new designs).
#pragma once

#include <cstddef>

#include <qel/digest.h>

#define QEL_MD5_DIGESTLENGTH 16
#define QEL_MD5_BLOCK_LENGTH 64

struct qel_md5_t {
  qel_digest_t d;
};

[[nodiscard]] qel_result_t qel_md5_init(qel_md5_t *ctx);
void qel_md5_update(qel_md5_t *ctx, const void *data, size_t length);
[[nodiscard]] qel_result_t qel_md5_final(qel_md5_t *ctx, unsigned char digest[QEL_MD5_DIGESTLENGTH]);
void qel_md5_invalidate(qel_md5_t *ctx);
[[nodiscard]] qel_result_t qel_md5(const void *data, size_t length,
                                   unsigned char digest[QEL_MD5_DIGESTLENGTH]);

// Digests on OpenSSL's EVP interface, and the SHA-256 text form.
#include <qel/digest.h>

#include <qel/assertions.h>
#include <qel/result.h>

#include <openssl/evp.h>

namespace {

// Computes message digests through OpenSSL. Initialising picks the algorithm and allocates a
// context, updates feed it data, and finishing writes the digest and frees the context. The
// one-shot call runs that same sequence, and the SHA-256 text form builds on it.
const EVP_MD *md_of(qel_digestalg_t alg) {
  switch (alg) {
    case QEL_DIGEST_MD5:
      return EVP_md5();
    case QEL_DIGEST_SHA1:
      return EVP_sha1();
    case QEL_DIGEST_SHA224:
      return EVP_sha224();
    case QEL_DIGEST_SHA256:
      return EVP_sha256();
    case QEL_DIGEST_SHA384:
      return EVP_sha384();
    case QEL_DIGEST_SHA512:
      return EVP_sha512();
  }
  return nullptr;
}

}  // namespace

unsigned int qel_digest_length(qel_digestalg_t alg) {
  const EVP_MD *md = md_of(alg);
  // An algorithm outside the switch has length 0, while qel_digest_init answers it with
  // QEL_R_NOTIMPLEMENTED.
  return md == nullptr ? 0 : static_cast<unsigned int>(EVP_MD_get_size(md));
}

unsigned int qel_digest_blocksize(qel_digestalg_t alg) {
  const EVP_MD *md = md_of(alg);
  return md == nullptr ? 0 : static_cast<unsigned int>(EVP_MD_get_block_size(md));
}

qel_result_t qel_digest_init(qel_digest_t *d, qel_digestalg_t alg) {
  REQUIRE(d != nullptr);
  // Cleared first, so that after a failed start qel_digest_invalidate has only a null to free,
  // which OpenSSL ignores.
  d->ctx = nullptr;
  d->alg = alg;
  const EVP_MD *md = md_of(alg);
  if (md == nullptr) return QEL_R_NOTIMPLEMENTED;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return QEL_R_NOMEMORY;
  if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return QEL_R_FAILURE;
  }
  d->ctx = ctx;
  return QEL_R_SUCCESS;
}

void qel_digest_update(qel_digest_t *d, const void *data, size_t length) {
  REQUIRE(d != nullptr && d->ctx != nullptr);
  REQUIRE(data != nullptr || length == 0);
  if (length == 0) return;
  // There is no result to return, so a failure inside OpenSSL ends in the run-time check.
  RUNTIME_CHECK(EVP_DigestUpdate(d->ctx, data, length) == 1);
}

qel_result_t qel_digest_final(qel_digest_t *d, unsigned char *out) {
  REQUIRE(d != nullptr && d->ctx != nullptr && out != nullptr);
  // The caller must provide qel_digest_length bytes at out; nothing here checks it.
  int ok = EVP_DigestFinal_ex(d->ctx, out, nullptr);
  // The context goes on success and failure alike, so d needs a new qel_digest_init before further
  // use.
  qel_digest_invalidate(d);
  return ok == 1 ? QEL_R_SUCCESS : QEL_R_FAILURE;
}

void qel_digest_invalidate(qel_digest_t *d) {
  REQUIRE(d != nullptr);
  EVP_MD_CTX_free(d->ctx);
  d->ctx = nullptr;
}

qel_result_t qel_digest(qel_digestalg_t alg, const void *data, size_t length, unsigned char *out) {
  qel_digest_t d;
  qel_result_t r = qel_digest_init(&d, alg);
  if (r != QEL_R_SUCCESS) return r;
  qel_digest_update(&d, data, length);
  return qel_digest_final(&d, out);
}

char *qel_sha256_data(const void *data, size_t length, char digest[QEL_SHA256_DIGESTSTRINGLENGTH]) {
  REQUIRE(digest != nullptr);
  static const char hex[] = "0123456789abcdef";
  unsigned char d[QEL_SHA256_DIGESTLENGTH];
  RUNTIME_CHECK(qel_digest(QEL_DIGEST_SHA256, data, length, d) == QEL_R_SUCCESS);
  for (unsigned int i = 0; i < QEL_SHA256_DIGESTLENGTH; i++) {
    // High half first: 0xa7 becomes "a7". The buffer thus needs two characters per byte and one
    // for the NUL.
    digest[2 * i] = hex[d[i] >> 4];
    digest[2 * i + 1] = hex[d[i] & 0xf];
  }
  digest[2 * QEL_SHA256_DIGESTLENGTH] = '\0';
  return digest;
}

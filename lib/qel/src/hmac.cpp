// HMAC on OpenSSL's EVP_MAC interface.
#include <qel/hmac.h>

#include <qel/assertions.h>
#include <qel/result.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace {

// Computes keyed digests with OpenSSL, step by step or in a single call. A successful init creates
// a context, updates feed it, and either sign or verify finishes and frees it, so each result
// needs its own init. Using the object after that trips a REQUIRE.
const char *digest_name(qel_digestalg_t alg) {
  switch (alg) {
    case QEL_DIGEST_MD5:
      return "MD5";
    case QEL_DIGEST_SHA1:
      return "SHA1";
    case QEL_DIGEST_SHA224:
      return "SHA224";
    case QEL_DIGEST_SHA256:
      return "SHA256";
    case QEL_DIGEST_SHA384:
      return "SHA384";
    case QEL_DIGEST_SHA512:
      return "SHA512";
  }
  return nullptr;
}

// The static is initialised by one thread while others wait. A failed fetch is kept as well, so
// later inits would fail too.
EVP_MAC *hmac_method() {
  // Fetched once; kept for the life of the process.
  static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

}  // namespace

qel_result_t qel_hmac_init(qel_hmac_t *h, qel_digestalg_t alg, const unsigned char *key, size_t keylen) {
  REQUIRE(h != nullptr);
  REQUIRE(key != nullptr || keylen == 0);
  // Cleared before anything can fail, so after an error the object holds no context and
  // invalidating it does nothing.
  h->ctx = nullptr;
  h->alg = alg;
  const char *name = digest_name(alg);
  if (name == nullptr) return QEL_R_NOTIMPLEMENTED;
  EVP_MAC *mac = hmac_method();
  if (mac == nullptr) return QEL_R_FAILURE;
  EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) return QEL_R_NOMEMORY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(name), 0),
      OSSL_PARAM_construct_end(),
  };
  static const unsigned char empty = 0;  // an empty key is still a key
  // OpenSSL takes a null key to mean that no key is being supplied, so a real address goes along
  // with the zero length.
  if (EVP_MAC_init(ctx, keylen == 0 ? &empty : key, keylen, params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return QEL_R_FAILURE;
  }
  h->ctx = ctx;
  return QEL_R_SUCCESS;
}

void qel_hmac_update(qel_hmac_t *h, const void *data, size_t length) {
  REQUIRE(h != nullptr && h->ctx != nullptr);
  REQUIRE(data != nullptr || length == 0);
  if (length == 0) return;
  // The function returns nothing, so a failed update has to stop the program instead of yielding a
  // digest over partial data.
  RUNTIME_CHECK(EVP_MAC_update(h->ctx, static_cast<const unsigned char *>(data), length) == 1);
}

qel_result_t qel_hmac_sign(qel_hmac_t *h, unsigned char *digest, size_t len) {
  REQUIRE(h != nullptr && h->ctx != nullptr && digest != nullptr);
  unsigned char full[QEL_DIGEST_MAXLENGTH];
  size_t outl = 0;
  int ok = EVP_MAC_final(h->ctx, full, &outl, sizeof(full));
  // Freed before the outcome is examined, so the error returns below leave no context behind.
  qel_hmac_invalidate(h);
  if (ok != 1) return QEL_R_FAILURE;
  // A shorter len truncates: 16 takes the first half of a 32-byte SHA256 result, while 33 is
  // refused.
  if (len > outl) return QEL_R_RANGE;
  for (size_t i = 0; i < len; i++) digest[i] = full[i];
  OPENSSL_cleanse(full, sizeof(full));
  return QEL_R_SUCCESS;
}

bool qel_hmac_verify(qel_hmac_t *h, const unsigned char *digest, size_t len) {
  REQUIRE(h != nullptr && h->ctx != nullptr && digest != nullptr);
  unsigned char full[QEL_DIGEST_MAXLENGTH];
  size_t outl = 0;
  int ok = EVP_MAC_final(h->ctx, full, &outl, sizeof(full));
  qel_hmac_invalidate(h);
  // Comparing zero bytes would match any digest, hence len > 0, and the upper bound stays within
  // the bytes computed. CRYPTO_memcmp takes the same time wherever the first difference lies.
  bool good = ok == 1 && len > 0 && len <= outl && CRYPTO_memcmp(full, digest, len) == 0;
  OPENSSL_cleanse(full, sizeof(full));
  return good;
}

void qel_hmac_invalidate(qel_hmac_t *h) {
  REQUIRE(h != nullptr);
  // OpenSSL ignores a null context here, so a second call is harmless.
  EVP_MAC_CTX_free(h->ctx);
  h->ctx = nullptr;
}

qel_result_t qel_hmac(qel_digestalg_t alg, const unsigned char *key, size_t keylen, const void *data,
                      size_t length, unsigned char *out, unsigned int *outlen) {
  REQUIRE(out != nullptr && outlen != nullptr);
  qel_hmac_t h;
  qel_result_t r = qel_hmac_init(&h, alg, key, keylen);
  if (r != QEL_R_SUCCESS) return r;
  qel_hmac_update(&h, data, length);
  unsigned int n = qel_digest_length(alg);
  // Writes the full digest length, so out needs room for 32 bytes with SHA256; no size is passed
  // in to check.
  r = qel_hmac_sign(&h, out, n);
  if (r == QEL_R_SUCCESS) *outlen = n;
  return r;
}

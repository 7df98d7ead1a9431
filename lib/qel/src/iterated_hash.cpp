// The NSEC3 iterated hash.
#include <qel/iterated_hash.h>

#include <qel/digest.h>

#include <openssl/evp.h>

namespace {

// Fetched once: the implicit fetch of EVP_sha1() on every digest takes a lock
// that all threads share, and hashing a chain on many threads stalls on it.
const EVP_MD *sha1() {
  static const EVP_MD *md = [] {
    const EVP_MD *fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return fetched != nullptr ? fetched : EVP_sha1();
  }();
  return md;
}

}  // namespace

int qel_iterated_hash(unsigned char out[], unsigned int hashalg, int iterations, const unsigned char *salt,
                      int saltlength, const unsigned char *in, int inlength) {
  if (out == nullptr || hashalg != QEL_ITERATEDHASH_SHA1) return 0;
  if (iterations < 0 || saltlength < 0 || inlength < 0) return 0;
  if ((salt == nullptr && saltlength > 0) || (in == nullptr && inlength > 0)) return 0;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return 0;
  const unsigned char *data = in;
  size_t len = static_cast<size_t>(inlength);
  bool ok = true;
  for (int n = 0; ok && n <= iterations; n++) {
    ok = EVP_DigestInit_ex(ctx, sha1(), nullptr) == 1 &&
         (len == 0 || EVP_DigestUpdate(ctx, data, len) == 1) &&
         (saltlength == 0 || EVP_DigestUpdate(ctx, salt, static_cast<size_t>(saltlength)) == 1) &&
         EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
    data = out;
    len = QEL_SHA1_DIGESTLENGTH;
  }
  EVP_MD_CTX_free(ctx);
  return ok ? QEL_SHA1_DIGESTLENGTH : 0;
}

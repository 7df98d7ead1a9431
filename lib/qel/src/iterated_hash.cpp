// The NSEC3 iterated hash.
//
// SHA-1 through OpenSSL's direct functions rather than an EVP context: every
// EVP digest start takes and drops a reference on the one shared SHA-1
// object and makes the provider's state anew, which at a few iterations per
// name costs more than the hashing, and threads hashing a chain together
// stall on that shared count. The direct functions keep their state on the
// stack. They are deprecated in OpenSSL 3 but still its own implementation.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <qel/iterated_hash.h>

#include <qel/digest.h>

#include <openssl/sha.h>

int qel_iterated_hash(unsigned char out[], unsigned int hashalg, int iterations, const unsigned char *salt,
                      int saltlength, const unsigned char *in, int inlength) {
  if (out == nullptr || hashalg != QEL_ITERATEDHASH_SHA1) return 0;
  if (iterations < 0 || saltlength < 0 || inlength < 0) return 0;
  if ((salt == nullptr && saltlength > 0) || (in == nullptr && inlength > 0)) return 0;
  const unsigned char *data = in;
  size_t len = static_cast<size_t>(inlength);
  bool ok = true;
  for (int n = 0; ok && n <= iterations; n++) {
    SHA_CTX ctx;
    ok = SHA1_Init(&ctx) == 1 && (len == 0 || SHA1_Update(&ctx, data, len) == 1) &&
         (saltlength == 0 || SHA1_Update(&ctx, salt, static_cast<size_t>(saltlength)) == 1) &&
         SHA1_Final(out, &ctx) == 1;
    data = out;
    len = QEL_SHA1_DIGESTLENGTH;
  }
  return ok ? QEL_SHA1_DIGESTLENGTH : 0;
}

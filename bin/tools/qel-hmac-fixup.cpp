// qel-hmac-fixup: replace an HMAC secret longer than its algorithm's limit by
// its digest, as the HMAC construction itself would; shorter secrets pass
// through unchanged. Prints the resulting secret in base64.

#include <qel/base64.h>
#include <qel/buffer.h>
#include <qel/digest.h>
#include <qel/result.h>

#include <cstdio>
#include <strings.h>

namespace {

struct hmac_algorithm {
  const char *name;       // also accepted with the "hmac-" prefix
  unsigned int limit;     // secrets longer than this are digested
  qel_digestalg_t digest;
};

// The MD5 limit is the HMAC block size (64), not the digest length.
constexpr hmac_algorithm algorithms[] = {
    {"md5", 64, QEL_DIGEST_MD5},       {"sha1", 20, QEL_DIGEST_SHA1},
    {"sha224", 28, QEL_DIGEST_SHA224}, {"sha256", 32, QEL_DIGEST_SHA256},
    {"sha384", 48, QEL_DIGEST_SHA384}, {"sha512", 64, QEL_DIGEST_SHA512},
};

const hmac_algorithm *find_algorithm(const char *name) {
  if (strncasecmp(name, "hmac-", 5) == 0)
    name += 5;
  for (const auto &alg : algorithms)
    if (strcasecmp(name, alg.name) == 0)
      return &alg;
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "Usage:\t%s algorithm secret\n", argv[0]);
    fprintf(stderr, "\talgorithm: (MD5 | SHA1 | SHA224 | SHA256 | SHA384 | SHA512)\n");
    return 1;
  }

  unsigned char secret[1024];
  qel_buffer_t buf;
  qel_buffer_init(&buf, secret, sizeof(secret));
  qel_result_t result = qel_base64_decodestring(argv[2], &buf);
  if (result != QEL_R_SUCCESS) {
    fprintf(stderr, "error: %s\n", qel_result_totext(result));
    return 1;
  }

  const hmac_algorithm *alg = find_algorithm(argv[1]);
  if (alg == nullptr) {
    fprintf(stderr, "unknown hmac/digest algorithm: %s\n", argv[1]);
    return 1;
  }

  qel_region_t region = {secret, qel_buffer_usedlength(&buf)};
  unsigned char digest[QEL_DIGEST_MAXLENGTH];
  if (region.length > alg->limit) {
    result = qel_digest(alg->digest, secret, region.length, digest);
    if (result != QEL_R_SUCCESS) {
      fprintf(stderr, "error: %s\n", qel_result_totext(result));
      return 1;
    }
    region = {digest, qel_digest_length(alg->digest)};
  }

  char text[1365];
  qel_buffer_t textbuf;
  qel_buffer_init(&textbuf, text, sizeof(text));
  result = qel_base64_totext(&region, 0, "", &textbuf);
  if (result != QEL_R_SUCCESS) {
    fprintf(stderr, "error: %s\n", qel_result_totext(result));
    return 1;
  }
  printf("%.*s\n", (int)qel_buffer_usedlength(&textbuf), text);
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "write error\n");
    return 1;
  }
  return 0;
}

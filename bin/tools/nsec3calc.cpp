// nsec3calc: print the NSEC3 hash of a domain name for a salt, algorithm and
// iteration count.

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>
#include <qel/base32.h>
#include <qel/buffer.h>
#include <qel/hex.h>
#include <qel/iterated_hash.h>
#include <qel/result.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Runs straight through main: the arguments are converted, the name is brought to lower-case wire
// form and hashed with the salt, and the digest is turned into base32hex text. A library call that
// fails ends in fatal, which exits with status 1, so each later step can rely on the results
// before it.
static const char *program = "nsec3calc";

[[noreturn]] static void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void fatal(const char *format, ...) {
  va_list args;
  fprintf(stderr, "%s: ", program);
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fprintf(stderr, "\n");
  exit(1);
}

static void check_result(qel_result_t result, const char *message) {
  if (result != QEL_R_SUCCESS)
    fatal("%s: %s", message, qel_result_totext(result));
}

[[noreturn]] static void usage() {
  printf("Usage: %s salt algorithm iterations domain\n", program);
  exit(1);
}

int main(int argc, char **argv) {
  if (argc != 5)
    usage();
  dns_result_register();

  // 255 bytes is the longest salt that the one-octet length field of an NSEC3 record can describe.
  unsigned char salt[255];
  qel_buffer_t saltbuf;
  qel_buffer_init(&saltbuf, salt, sizeof(salt));
  // A lone "-" stands for no salt: the buffer stays empty and its used length of 0 is what the
  // hash gets.
  if (strcmp(argv[1], "-") != 0)
    check_result(qel_hex_decodestring(argv[1], &saltbuf), "qel_hex_decodestring(salt)");

  // atoi, then compared unsigned: a negative value counts as too large.
  unsigned int hash = (unsigned int)atoi(argv[2]);
  if (hash > 255U)
    fatal("hash algorithm too large");
  // The NSEC3 iteration field is 16 bits wide, hence the limit of 65535.
  unsigned int iterations = (unsigned int)atoi(argv[3]);
  if (iterations > 0xffffU)
    fatal("iterations to large");

  dns_fixedname_t fixed;
  dns_name_t *name = dns_fixedname_initname(&fixed);
  qel_buffer_t source;
  qel_buffer_init(&source, argv[4], (unsigned int)strlen(argv[4]));
  qel_buffer_add(&source, (unsigned int)strlen(argv[4]));
  check_result(dns_name_fromtext(name, &source, dns_rootname, 0, nullptr), "dns_name_fromtext() failed");
  // Must come before the wire form is taken, since the hash covers the raw bytes: "Example" and
  // "example" have to give the same digest.
  check_result(dns_name_downcase(name, name, nullptr), "dns_name_downcase() failed");

  qel_region_t wire;
  dns_name_toregion(name, &wire);
  unsigned char digest[QEL_ITERATEDHASH_MAXLENGTH];
  unsigned int length = qel_iterated_hash(digest, hash, iterations, salt, qel_buffer_usedlength(&saltbuf),
                                          wire.base, wire.length);
  // A length of 0 is the failure signal; any other value is the digest size used below.
  if (length == 0)
    fatal("qel_iterated_hash failed");

  char text[1024];
  qel_buffer_t textbuf;
  qel_buffer_init(&textbuf, text, sizeof(text));
  qel_region_t region = {digest, length};
  check_result(qel_base32hex_totext(&region, 1, "", &textbuf), "qel_base32hex_totext() failed");
  // The text is printed by its used length, so it needs no terminating NUL.
  printf("%.*s (salt=%s, hash=%u, iterations=%u)\n", (int)qel_buffer_usedlength(&textbuf), text, argv[1],
         hash, iterations);
  if (fflush(stdout) != 0 || ferror(stdout))
    fatal("write error");
  return 0;
}

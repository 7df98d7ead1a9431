// HMAC secret generation and key clause files.

#include "keygen.h"

#include "util.h"
#include "unix/os.h"

#include <dns/name.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <qel/base64.h>
#include <qel/commandline.h>
#include <qel/entropy.h>
#include <qel/file.h>
#include <qel/mem.h>
#include <qel/result.h>
#include <qel/safefile.h>

#include <cstdio>
#include <cstring>

namespace {

// Supplies the steps a key generator goes through, from start-up and shared option parsing to
// making a secret and writing it as a key clause. A constant table of HMAC algorithms drives the
// name, default size and size limit lookups. The expected order is keygen_start, then
// keygen_option until it returns -1, then generate_key into a caller's buffer, and keygen_finish
// last. write_key_file takes that same buffer, so one secret can go into several files. Failures
// end the program through fatal or check_step instead of being returned.
struct hmac_alg {
  unsigned int code;
  const char *name;
  int bits;     // default size
  int maxbits;  // largest size accepted for generation
};

constexpr hmac_alg algorithms[] = {
    {DST_ALG_HMACMD5, "hmac-md5", 128, 512},          {DST_ALG_HMACSHA1, "hmac-sha1", 160, 512},
    {DST_ALG_HMACSHA224, "hmac-sha224", 224, 512},    {DST_ALG_HMACSHA256, "hmac-sha256", 256, 512},
    {DST_ALG_HMACSHA384, "hmac-sha384", 384, 1024},   {DST_ALG_HMACSHA512, "hmac-sha512", 512, 1024},
};

// The result points into the constant table, so it stays valid and is not freed; nullptr means the
// code is not listed.
const hmac_alg *find(unsigned int code) {
  for (const auto &a : algorithms)
    if (a.code == code)
      return &a;
  return nullptr;
}

constexpr unsigned int protocol_any = 255;
constexpr unsigned int class_in = 1;

}  // namespace

const char *progname;
bool verbose = false;

void keygen_start(char **argv, const char *fallback) {
  // Static because progname may point into it for the rest of the run.
  static char name[256];
  progname = qel_file_progname(argv[0], name, sizeof(name)) == QEL_R_SUCCESS ? name : fallback;
  dns_result_register();
  dst_result_register();
}

void keygen_finish(const keygen_shared_t &shared, qel_mem_t **mctx) {
  // A printed key that did not get out (a full disk under a redirection) is
  // lost: that is a failure, as for a key file.
  if (fflush(stdout) != 0 || ferror(stdout))
    fatal("write to standard output failed\n");
  // The statistics need the context, so they are printed before it is destroyed.
  if (shared.show_final_mem)
    qel_mem_stats(*mctx, stderr);
  qel_mem_destroy(mctx);
}

int keygen_option(int argc, char **argv, const char *optstring, keygen_shared_t *shared, void (*usage)(int)) {
  qel_commandline_errprint = false;
  int ch;
  while ((ch = qel_commandline_parse(argc, argv, optstring)) != -1) {
    // This test comes first so that a bad option exits with 1; what gets past it is a real -? or
    // -h and exits with 0.
    if (ch == '?' && qel_commandline_option != '?') {
      fprintf(stderr, "%s: invalid argument -%c\n", progname, qel_commandline_option);
      // The callback must not return, or control would run on into the usage(0) test below.
      usage(1);
    }
    if (ch == '?' || ch == 'h')
      usage(0);
    switch (ch) {
    case 'k':
    case 'y':
      // Only the pointer into argv is stored, and the last -k or -y wins.
      shared->keyname = qel_commandline_argument;
      break;
    case 'M':
      qel_mem_debugging = 1;
      break;
    case 'm':
      shared->show_final_mem = true;
      break;
    case 'r':
      shared->randomfile = qel_commandline_argument;
      break;
    case 'V':
      verbose = true;
      break;
    default:
      // The caller handles its own option and calls again. The parser's position lives in the
      // qel_commandline globals, so the scan goes on from there.
      return ch;
    }
  }
  return -1;
}

const char *alg_totext(unsigned int code) {
  // Higher bits are masked off only here; alg_bits and generate_key look up the code as given.
  const hmac_alg *a = find(code & 0xff);
  return a != nullptr ? a->name : "(unknown)";
}

unsigned int alg_fromtext(const char *name) {
  for (const auto &a : algorithms)
    if (strcmp(name, a.name) == 0)
      return a.code;
  return 0;
}

int alg_bits(unsigned int code) {
  const hmac_alg *a = find(code);
  return a != nullptr ? a->bits : 0;
}

void generate_key(qel_mem_t *mctx, const char *randomfile, unsigned int alg, int keysize,
                  qel_buffer_t *key_txtbuffer) {
  const hmac_alg *a = find(alg);
  if (a == nullptr)
    fatal("unsupported algorithm %d\n", (int)alg);
  // Checked before any entropy is gathered. For hmac-md5 the limit is 512, so 0 and 513 are both
  // fatal.
  if (keysize < 1 || keysize > a->maxbits)
    fatal("keysize %d out of range (must be 1-%d)\n", keysize, a->maxbits);

  qel_entropy_t *ectx = nullptr;
  check_step(qel_entropy_create(mctx, &ectx), "create entropy context");
  int entropy_flags = QEL_ENTROPY_KEYBOARDMAYBE;
  // The exact word "keyboard" selects key timing and is not opened as a file. A file of that name
  // can still be given as ./keyboard.
  if (randomfile != nullptr && strcmp(randomfile, "keyboard") == 0) {
    randomfile = nullptr;
    entropy_flags = QEL_ENTROPY_KEYBOARDYES;
  }
  qel_entropysource_t *source = nullptr;
  check_step(qel_entropy_usebestsource(ectx, &source, randomfile, entropy_flags), "start entropy source");
  check_step(dst_lib_init(mctx, ectx, QEL_ENTROPY_BLOCKING | QEL_ENTROPY_GOODONLY), "initialize dst library");

  dst_key_t *key = nullptr;
  // The key is made under the root name, since only its secret is used; the real key name appears
  // later, in the clause text.
  check_step(dst_key_generate(dns_rootname, alg, (unsigned int)keysize, 0, 0, protocol_any, class_in, mctx, &key),
             "generate key");

  unsigned char key_rawsecret[64];
  qel_buffer_t key_rawbuffer;
  qel_buffer_init(&key_rawbuffer, key_rawsecret, sizeof(key_rawsecret));
  check_step(dst_key_tobuffer(key, &key_rawbuffer), "dump key to buffer");

  qel_region_t key_rawregion;
  qel_buffer_usedregion(&key_rawbuffer, &key_rawregion);
  // Base64 turns each 3 bytes into 4 characters, rounding up: a 128-bit secret is 16 bytes and
  // becomes 24 characters.
  check_step(qel_base64_totext(&key_rawregion, -1, "", key_txtbuffer), "bsse64 encode secret");

  if (source != nullptr)
    qel_entropy_destroysource(&source);
  dst_key_free(&key);
  qel_entropy_detach(&ectx);
  dst_lib_destroy();
}

void write_key_file(const char *keyfile, const char *user, const char *keyname, qel_buffer_t *secret,
                    unsigned int alg) {
  qel_safefile_t sf;
  check_step(qel_safefile_open(&sf, keyfile), "create keyfile");
  // The owner is set before the secret is written, so the text does not sit in a file with the
  // wrong owner.
  if (user != nullptr && set_user(sf.fp, user) == -1) {
    // fatal does not come back, so the unfinished file has to be given up first.
    qel_safefile_abort(&sf);
    fatal("unable to set file owner\n");
  }
  // The secret is printed by its used length, so the buffer needs no terminating null.
  fprintf(sf.fp, "key \"%s\" {\n\talgorithm %s;\n\tsecret \"%.*s\";\n};\n", keyname, alg_totext(alg),
          (int)qel_buffer_usedlength(secret), (const char *)qel_buffer_base(secret));
  // fprintf may only have filled the stdio buffer, so a full disk can first show at the flush.
  // Testing here keeps a short file from being committed over an existing good one.
  if (fflush(sf.fp) != 0 || ferror(sf.fp)) {
    qel_safefile_abort(&sf);
    fatal("write to %s failed\n", keyfile);
  }
  qel_result_t result = qel_safefile_commit(&sf);
  if (result == QEL_R_IOERROR)
    fatal("fclose(%s) failed\n", keyfile);
  if (result != QEL_R_SUCCESS)  // the step was announced when the file was opened
    fatal("create keyfile: %s", qel_result_totext(result));
  // Goes to standard error, leaving standard output to key text.
  fprintf(stderr, "wrote key file \"%s\"\n", keyfile);
}

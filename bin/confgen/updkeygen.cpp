// updkeygen: a new HMAC secret for signing dynamic updates, printed as a key
// statement with guidance for tarnsrv.conf and zonepatch.

#include "keygen.h"

#include "util.h"

#include <dst/dst.h>
#include <qel/buffer.h>
#include <qel/commandline.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns the command line into one key statement on standard output, followed by sample
// configuration unless -q is given. The options go through keygen_option, which works on the
// shared settings, while main keeps the algorithm, the quiet flag and the choice of a single name
// or a zone. The key name is settled first, then the secret is generated into a text buffer, then
// both are printed. The choice between name and zone shapes the default key name as well as the
// update-policy example.
#define DEFAULT_KEYNAME "ddns-key"

[[noreturn]] static void usage(int status) {
  fprintf(stderr,
          "Usage:\n"
          " %s [-a alg] [-k keyname] [-r randomfile] [-q] [-s name | -z zone]\n"
          "  -a alg:        algorithm (default hmac-sha256)\n"
          "  -k keyname:    name of the key as it will be used in tarnsrv.conf\n"
          "  -r randomfile: source of random data (use \"keyboard\" for key timing)\n"
          "  -s name:       domain name to be updated using the created key\n"
          "  -z zone:       name of the zone as it will be used in tarnsrv.conf\n"
          "  -q:            quiet mode: print the key, with no explanatory text\n",
          progname);
  exit(status);
}

int main(int argc, char **argv) {
  keygen_start(argv, "updkeygen");

  bool quiet = false;
  unsigned int alg = DST_ALG_HMACSHA256;
  int keysize = alg_bits(alg);
  const char *self_domain = nullptr, *zone = nullptr;
  keygen_shared_t shared;
  int ch;

  // The switch handles just the options whose values live in this function; other letters that
  // keygen_option returns pass through it without effect.
  while ((ch = keygen_option(argc, argv, "a:hk:Mmr:qs:Vy:z:", &shared, usage)) != -1) {
    switch (ch) {
    case 'a':
      alg = alg_fromtext(qel_commandline_argument);
      if (alg == 0)
        fatal("Unsupported algorithm '%s'", qel_commandline_argument);
      // The size has to follow the algorithm, or the secret would be made with the length that
      // belongs to the default one.
      keysize = alg_bits(alg);
      break;
    case 'q':
      quiet = true;
      break;
    case 's':
      self_domain = qel_commandline_argument;
      break;
    case 'z':
      zone = qel_commandline_argument;
      break;
    }
  }
  // Leftover operands are refused, and so are -s and -z together, because the code below works
  // with one suffix and one policy example.
  if (qel_commandline_index < argc || (self_domain != nullptr && zone != nullptr))
    usage(1);

  qel_mem_t *mctx = nullptr;
  check_step(qel_mem_create(0, 0, &mctx), "create memory context");

  char *built = nullptr;
  size_t builtlen = 0;
  // A key name that is already set is used as it stands, without the domain or zone appended.
  if (shared.keyname == nullptr) {
    const char *suffix = self_domain != nullptr ? self_domain : zone;
    shared.keyname = DEFAULT_KEYNAME;
    if (suffix != nullptr) {
      // The extra 2 covers the dot and the terminating NUL: for example.com it is 8 + 11 + 2 = 21,
      // which holds the 20 characters of ddns-key.example.com.
      builtlen = strlen(DEFAULT_KEYNAME) + strlen(suffix) + 2;
      built = (char *)qel_mem_allocate(mctx, builtlen);
      if (built == nullptr)
        fatal("failed to allocate memory for keyname");
      snprintf(built, builtlen, "%s.%s", DEFAULT_KEYNAME, suffix);
      shared.keyname = built;
    }
  }

  char key_txtsecret[256];
  qel_buffer_t key_txtbuffer;
  qel_buffer_init(&key_txtbuffer, key_txtsecret, sizeof(key_txtsecret));
  generate_key(mctx, shared.randomfile, alg, keysize, &key_txtbuffer);

  if (!quiet)
    printf("# To activate this key, place the following in tarnsrv.conf, and\n"
           "# in a separate keyfile on the system or systems from which zonepatch\n"
           "# will be run:\n");
  // The secret is printed by its used length, so the buffer needs no terminating NUL.
  printf("key \"%s\" {\n\talgorithm %s;\n\tsecret \"%.*s\";\n};\n", shared.keyname, alg_totext(alg),
         (int)qel_buffer_usedlength(&key_txtbuffer), key_txtsecret);
  if (!quiet) {
    // With -s the example grants the key that one name; the other two forms use zonesub.
    if (self_domain != nullptr)
      printf("\n# Then, in the \"zone\" statement for the zone containing the\n"
             "# name \"%s\", place an \"update-policy\" statement\n"
             "# like this one, adjusted as needed for your preferred permissions:\n"
             "update-policy {\n\t  grant %s name %s ANY;\n};\n",
             self_domain, shared.keyname, self_domain);
    else if (zone != nullptr)
      printf("\n# Then, in the \"zone\" definition statement for \"%s\",\n"
             "# place an \"update-policy\" statement like this one, adjusted as \n"
             "# needed for your preferred permissions:\n"
             "update-policy {\n\t  grant %s zonesub ANY;\n};\n",
             zone, shared.keyname);
    else
      printf("\n# Then, in the \"zone\" statement for each zone you wish to dynamically\n"
             "# update, place an \"update-policy\" statement granting update permission\n"
             "# to this key.  For example, the following statement grants this key\n"
             "# permission to update any name within the zone:\n"
             "update-policy {\n\tgrant %s zonesub ANY;\n};\n",
             shared.keyname);
    printf("\n# After the keyfile has been placed, the following command will\n"
           "# execute zonepatch using this key:\n"
           "zonepatch -k <keyfile>\n");
  }

  // The prints above read this block through shared.keyname, so it is kept until they are done. It
  // is null when the name was given or is the plain default.
  if (built != nullptr)
    qel_mem_free(mctx, built);
  keygen_finish(shared, &mctx);
  return 0;
}

// hsmkey: key files for a key pair held elsewhere and found by a label (a
// PEM/DER file, or a store URI of a loaded provider); no key is generated.

#include "dnssectool.h"
#include "keytool.h"

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dns/secalg.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <qel/buffer.h>
#include <qel/commandline.h>
#include <qel/entropy.h>
#include <qel/mem.h>
#include <qel/result.h>
#include <qel/stdtime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Turns the command line into an algorithm, key flags and times, fetches the key by its label and
// writes its two files. Control runs straight down main: option handlers fill `k` and a few
// locals, the keytool helpers settle the algorithm first and then the flags and protocol that
// depend on it, and dst_key_fromlabel builds the key from the results. Times and TTL are set on
// the key in memory, the directory is checked for collisions, and the files are written last.
// Errors go to fatal, so later steps can rely on earlier ones having worked.
const char *program = "hsmkey";
int verbose;

namespace {

// Held at file scope so that what a fatal exit leaves is still reachable.
char *label;
// Allocated by strdup and so released with free, unlike `label`, which belongs to the memory
// context.
char *algname;
dst_key_t *key;

[[noreturn]] void usage() {
  print_usage(R"(Usage:
    %s -l label [options] name

Version: %s
Required options:
    -l label: label of the key pair
    name: owner of the key
Other options:
    -a algorithm: RSA | RSAMD5 | DH | DSA | RSASHA1 | NSEC3DSA | NSEC3RSASHA1 | RSASHA256 | RSASHA512 | ECCGOST | ECDSAP256SHA256 | ECDSAP384SHA384
       (default: RSASHA1, or NSEC3RSASHA1 if using -3)
    -3: use NSEC3-capable algorithm
    -c class (default: IN)
    -E enginename
    -f keyflag: KSK | REVOKE
    -K directory: directory in which to place key files
    -k: generate a TYPE=KEY key
    -L ttl: default key TTL
    -n nametype: ZONE | HOST | ENTITY | USER | OTHER
        (DNSKEY generation defaults to ZONE
    -p protocol: default: 3 [dnssec]
    -t type: AUTHCONF | NOAUTHCONF | NOAUTH | NOCONF (default: AUTHCONF)
    -y: permit keys that might collide
    -v verbose level
Date options:
    -P date/[+-]offset: set key publication date
    -A date/[+-]offset: set key activation date
    -R date/[+-]offset: set key revocation date
    -I date/[+-]offset: set key inactivation date
    -D date/[+-]offset: set key deletion date
    -G: generate key only; do not set -P or -A
    -C: generate a backward-compatible key, omitting all dates
Output:
     K<name>+<alg>+<id>.key, K<name>+<alg>+<id>.private
)");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 1)
    usage();

  // The context must exist before the options are parsed, because the -l handler copies its
  // argument into it.
  RUNTIME_CHECK(qel_mem_create(0, 0, &tool.mctx) == QEL_R_SUCCESS);
  start_tool(nullptr);
  qel_stdtime_t now;
  qel_stdtime_get(&now);

  std::uint32_t flags = 0;
  // Lies outside the 0 to 255 that -p accepts, and so marks the option as not given until
  // keytool_flagrules has run.
  int protocol = -1;
  unsigned int options = DST_TYPE_PRIVATE | DST_TYPE_PUBLIC;
  bool avoid_collisions = true;
  keytool_newkey_t k;
  k.times.now = now;

  tool_options table = {
      {'a', true,
       [](const char *arg) {
         // A repeated -a replaces the earlier one; freeing null the first time does nothing.
         free(algname);
         algname = strdup(arg);
         if (algname == nullptr)
           fatal("strdup failed");
       }},
      {'k', false, [&](const char *) { options |= DST_TYPE_KEY; }},
      {'l', true,
       [](const char *arg) {
         // As with -a, the last label wins and the earlier copy is released.
         if (label != nullptr)
           qel_mem_free(tool.mctx, label);
         label = qel_mem_strdup(tool.mctx, arg);
         if (label == nullptr)
           fatal("cannot allocate memory");
       }},
      {'p', true,
       [&](const char *arg) {
         char *endp;
         long n = strtol(arg, &endp, 10);
         // The whole argument must be a number: "3x" stops the conversion at the x, and an empty
         // string is caught by its first character. A number too big for long comes back clamped,
         // which the range test also refuses.
         if (*arg == '\0' || *endp != '\0' || n < 0 || n > 255)
           fatal("-p must be followed by a number [0..255]");
         protocol = (int)n;
       }},
      {'y', false, [&](const char *) { avoid_collisions = false; }},
  };
  // The shared options are added to the table before parsing, and their handlers store into `k`.
  keytool_newkey_options(&k, &table);
  parse_options(argc, argv, table, usage);

  setup_libraries(tool.mctx, &tool.ectx, {.engine = k.engine, .stop_callbacks = false});
  setup_logging(verbose, tool.mctx, &tool.log);
  qel_result_t ret;

  if (label == nullptr)
    fatal("the key label was not specified");
  if (argc < qel_commandline_index + 1)
    fatal("the key name was not specified");
  if (argc > qel_commandline_index + 1)
    fatal("extraneous arguments");

  // A label without a colon gets the engine name in front: engine "abc" and label "ksk1" become
  // "abc:ksk1". A label that has a colon is passed on as it is.
  if (strchr(label, ':') == nullptr && k.engine != nullptr && *k.engine != '\0') {
    // The 2 covers the colon and the terminating null: 3 + 4 + 2 is 9 bytes for the 8 characters
    // of "abc:ksk1".
    size_t len = strlen(k.engine) + strlen(label) + 2;
    auto *l = static_cast<char *>(qel_mem_allocate(tool.mctx, len));
    if (l == nullptr)
      fatal("cannot allocate memory");
    snprintf(l, len, "%s:%s", k.engine, label);
    // The old label is released only after snprintf has read it.
    qel_mem_free(tool.mctx, label);
    label = l;
  }

  // `algname` is still null here when -a wasn't given, so it's passed by address and must be
  // settled before it is turned into a number.
  keytool_algname(&algname, k.use_nsec3);
  dns_secalg_t alg = (dns_secalg_t)keytool_secalg(algname);
  // Has to happen before `options` goes to keytool_keytype and into fr.filetype, since both work
  // from this bit.
  if (alg == DST_ALG_DH)
    options |= DST_TYPE_KEY;
  if (k.use_nsec3 && !nsec3capable(alg))
    fatal("%s is incompatible with NSEC3; do not use the -3 option", algname);

  // There is no key size: the key k.type rule changes none.
  int nosize = -1;
  keytool_keytype(k.type, options, &flags, &nosize);
  keytool_flags_t fr;
  fr.nametype = k.nametype;
  fr.filetype = options;
  fr.signatory = 0;
  fr.kskflag = k.kskflag;
  fr.revflag = k.revflag;
  fr.protocol = protocol;
  fr.size = -1;
  fr.alg = alg;
  fr.algtext = algname;
  fr.dh_only_zone = true;
  // The rules take the protocol in `fr` and may change it there, so it's read back before the key
  // is built.
  keytool_flagrules(&fr, &flags);
  protocol = fr.protocol;
  dns_rdataclass_t rdclass = strtoclass(k.classname);
  if (k.directory == nullptr)
    k.directory = ".";

  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_initname(&fname);
  keytool_keyname(argv[qel_commandline_index], name);

  // Name, algorithm, flags and protocol go into the key here, so they must all be final by now.
  ret = dst_key_fromlabel(name, alg, flags, (unsigned int)protocol, rdclass, k.engine, label, nullptr, tool.mctx,
                          &key);
  // Comes before the result is tested, so the sources are stopped on failure as well.
  qel_entropy_stopcallbacksources(tool.ectx);
  if (ret != QEL_R_SUCCESS) {
    char namestr[DNS_NAME_FORMATSIZE];
    char algstr[DNS_SECALG_FORMATSIZE];
    dns_name_format(name, namestr, sizeof(namestr));
    dns_secalg_format(alg, algstr, sizeof(algstr));
    fatal("failed to get key %s/%s: %s\n", namestr, algstr, qel_result_totext(ret));
  }

  // The KSK mark comes from the -f option, and it must be in place before keytool_settimes reads
  // the times.
  k.times.ksk = k.kskflag != 0;
  k.times.warn_delete = false;
  keytool_settimes(key, &k.times);
  if (k.setttl)
    dst_key_setttl(key, k.ttl);

  bool exact;
  // Runs before anything is written. An exact match ends the run whatever the options say; a clash
  // that could arise only through revocation is fatal by default and becomes a warning with -y.
  if (key_collision(key, name, k.directory, tool.mctx, &exact)) {
    char filename[255];
    qel_buffer_t buf;
    qel_buffer_init(&buf, filename, sizeof(filename) - 1);
    ret = dst_key_buildfilename(key, 0, k.directory, &buf);
    if (ret != QEL_R_SUCCESS)
      fatal("dst_key_buildfilename returned: %s\n", qel_result_totext(ret));
    if (exact)
      fatal("%s: %s already exists\n", program, filename);
    if (avoid_collisions)
      fatal("%s: %s could collide with another key upon revokation\n", program, filename);
    fprintf(stderr,
            "%s: WARNING: Key %s could collide with another key upon revokation.  If you plan to revoke keys, "
            "destroy this key and generate a different one.\n",
            program, filename);
  }

  keytool_writekey(key, options, k.directory);

  // The key and the label came from the context and must go before it is destroyed.
  dst_key_free(&key);
  cleanup_tool(&tool.ectx);
  qel_mem_free(tool.mctx, label);
  qel_mem_destroy(&tool.mctx);
  free(algname);
  return 0;
}

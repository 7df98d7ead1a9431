// keysmith: generates a DNSSEC, KEY-record, Diffie-Hellman, HMAC or null
// key and writes it as a pair of key files; prints the base file name.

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
#include <unistd.h>

// Turns command-line options into one new key and writes it out once no collision with a key in
// the target directory is found. main builds an option table, parses it, and then follows one of
// two routes: an owner name with options, or -S, which takes name, algorithm, size and flags from
// an existing key. Both routes meet at the size check and the flag rules, then enter a loop that
// generates, dates and tests a key. The file type bits in options and the values in k pass through
// these steps, so the order matters: later checks read what earlier ones have set.
const char *program = "keysmith";
int verbose;

namespace {

constexpr int MAX_RSA = 4096;

// Held at file scope so that what a fatal exit leaves is still reachable.
char *algname;
dst_key_t *key;
// Stays null unless -S is used; the cleanup at the end of main tests it for that reason.
dst_key_t *prevkey;

[[noreturn]] void usage() {
  print_usage(R"(Usage:
    %s [options] name

Version: %s
    name: owner of the key
Options:
    -K <directory>: write keys into directory
    -a <algorithm>:
        RSA | RSAMD5 | DSA | RSASHA1 | NSEC3RSASHA1 | NSEC3DSA |
        RSASHA256 | RSASHA512 | ECCGOST |
        ECDSAP256SHA256 | ECDSAP384SHA384 |
        DH | HMAC-MD5 | HMAC-SHA1 | HMAC-SHA224 | HMAC-SHA256 | 
        HMAC-SHA384 | HMAC-SHA512
       (default: RSASHA1, or NSEC3RSASHA1 if using -3)
    -3: use NSEC3-capable algorithm
    -b <key size in bits>:
        RSAMD5:	[512..4096]
        RSASHA1:	[512..4096]
        NSEC3RSASHA1:	[512..4096]
        RSASHA256:	[512..4096]
        RSASHA512:	[1024..4096]
        DH:		[128..4096]
        DSA:		[512..1024] and divisible by 64
        NSEC3DSA:	[512..1024] and divisible by 64
        ECCGOST:	ignored
        ECDSAP256SHA256:	ignored
        ECDSAP384SHA384:	ignored
        HMAC-MD5:	[1..512]
        HMAC-SHA1:	[1..160]
        HMAC-SHA224:	[1..224]
        HMAC-SHA256:	[1..256]
        HMAC-SHA384:	[1..384]
        HMAC-SHA512:	[1..512]
        (if using the default algorithm, key size
        defaults to 2048 for KSK, or 1024 for all others)
    -n <nametype>: ZONE | HOST | ENTITY | USER | OTHER
        (DNSKEY generation defaults to ZONE)
    -c <class>: (default: IN)
    -d <digest bits> (0 => max, default)
    -E <engine name>
    -f <keyflag>: KSK | REVOKE
    -g <generator>: use specified generator (DH only)
    -L <ttl>: default key TTL
    -p <protocol>: (default: 3 [dnssec])
    -r <randomdev>: a file containing random data
    -s <strength>: strength value this key signs DNS records with (default: 0)
    -T <rrtype>: DNSKEY | KEY (default: DNSKEY; use KEY for SIG(0))
        ECCGOST:	ignored
    -t <type>: AUTHCONF | NOAUTHCONF | NOAUTH | NOCONF (default: AUTHCONF)
    -h: print usage and exit
    -m <memory debugging mode>:
       usage | trace | record | size | mctx
    -v <level>: set verbosity level (0 - 10)
Timing options:
    -P date/[+-]offset/none: set key publication date (default: now)
    -A date/[+-]offset/none: set key activation date (default: now)
    -R date/[+-]offset/none: set key revocation date
    -I date/[+-]offset/none: set key inactivation date
    -D date/[+-]offset/none: set key deletion date
    -G: generate key only; do not set -P or -A
    -C: generate a backward-compatible key, omitting all dates
    -S <key>: generate a successor to an existing key
    -i <interval>: prepublication interval for successor key (default: 30 days)
Output:
     K<name>+<alg>+<id>.key, K<name>+<alg>+<id>.private
)");
}

// Progress callback handed to dst_key_generate2: the library's step number picks one character for
// standard error, and a number outside 0 to 3 prints the same star as 2.
void progress(int p) {
  char c = '*';
  switch (p) {
  case 0:
    c = '.';
    break;
  case 1:
    c = '+';
    break;
  case 2:
    c = '*';
    break;
  case 3:
    c = ' ';
    break;
  default:
    break;
  }
  putc(c, stderr);
  fflush(stderr);
}

// A number in base 10 that uses the whole text, or -1.
long wholenumber(const char *text) {
  char *endp;
  // endp shows where parsing stopped, so "12x" is refused because endp rests on the x. Empty text
  // needs its own test, since there endp also points at the terminating NUL.
  long v = strtol(text, &endp, 10);
  if (*text == '\0' || *endp != '\0' || v < 0)
    return -1;
  return v;
}

// One row per HMAC algorithm, with sizes in bits. maxdigest is the length of the hash output, and
// mindigest is half of that but at least 80: 256 gives 128 for HMAC-SHA256, while 128 gives 80
// rather than 64 for HMAC-MD5. main finds a row by name, checksize by algorithm number.
struct hmacalg {
  const char *name;
  unsigned int alg;
  int maxbits, mindigest, maxdigest;
  const char *sizename;  // as the key-size message names it
};
constexpr hmacalg hmacs[] = {
    {"HMAC-MD5", DST_ALG_HMACMD5, 512, 80, 128, "HMAC-MD5"},
    {"HMAC-SHA1", DST_ALG_HMACSHA1, 160, 80, 160, "HMAC-SHA1"},
    {"HMAC-SHA224", DST_ALG_HMACSHA224, 224, 112, 224, "HMAC-SHA224"},
    {"HMAC-SHA256", DST_ALG_HMACSHA256, 256, 128, 256, "HMAC-SHA256"},
    {"HMAC-SHA384", DST_ALG_HMACSHA384, 384, 192, 384, "HMAC-384"},
    {"HMAC-SHA512", DST_ALG_HMACSHA512, 512, 256, 512, "HMAC-SHA512"},
};

// The public-key algorithms: their key generation shows progress.
bool showsprogress(unsigned int alg) {
  return alg == DST_ALG_RSAMD5 || alg == DST_ALG_DSA || alg == DST_ALG_RSASHA1 || nsec3capable(alg);
}

// The size check of the algorithm's row; HMAC keys also check the digest bits.
void checksize(unsigned int alg, int size, int dbits, unsigned int *filetype) {
  // The cases below let size 0 through, because a null key has no key material and
  // keytool_flagrules insists that its size is not positive. An unset size of -1 would fail here,
  // so main has to settle the size first; the elliptic-curve algorithms may keep -1, as they reach
  // the default case.
  switch (alg) {
  case DST_ALG_RSAMD5:
  case DST_ALG_RSASHA1:
  case DST_ALG_NSEC3RSASHA1:
  case DST_ALG_RSASHA256:
    if (size != 0 && (size < 512 || size > MAX_RSA))
      fatal("RSA key size %d out of range", size);
    return;
  case DST_ALG_RSASHA512:
    if (size != 0 && (size < 1024 || size > MAX_RSA))
      fatal("RSA key size %d out of range", size);
    return;
  case DST_ALG_DH:
    if (size != 0 && (size < 128 || size > 4096))
      fatal("DH key size %d out of range", size);
    return;
  case DST_ALG_DSA:
  case DST_ALG_NSEC3DSA:
    // Sizes go up in steps of 64: 576 is 9 * 64 and passes, while 600 leaves a remainder of 24 and
    // is fatal.
    if (size != 0 && (size < 512 || size > 1024 || size % 64 != 0))
      fatal("invalid DSS key size: %d", size);
    return;
  default:
    break;
  }
  // An algorithm without a row here, such as the elliptic-curve ones, leaves the loop unchecked
  // and with its file type unchanged.
  for (const hmacalg &h : hmacs) {
    if (h.alg != alg)
      continue;
    // Unlike the public-key cases, an HMAC key may not have size 0. Passing this test also marks
    // the key as a KEY record through filetype, which keytool_flagrules later reads.
    if (size < 1 || size > h.maxbits)
      fatal("%s key size %d out of range", h.sizename, size);
    *filetype |= DST_TYPE_KEY;
    // Zero means that -d was not given or asked for the maximum. Otherwise the value must be in
    // range and in whole bytes: for HMAC-SHA256, 136 passes, 120 is below 128, and 130 is in range
    // but leaves a remainder of 2.
    if (dbits != 0) {
      if (dbits < h.mindigest || dbits > h.maxdigest)
        fatal("%s digest bits %d out of range", h.name, dbits);
      if (dbits % 8 != 0)
        fatal("%s digest bits %d not divisible by 8", h.name, dbits);
    }
    return;
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 1)
    usage();

  start_tool(nullptr);

  bool algdefaulted = false;
  // -1 marks size and protocol as not given, because 0 is a valid argument for both. generator can
  // use 0 for that, since -g starts at 1.
  int size = -1, dbits = 0, generator = 0, signatory = 0, protocol = -1;
  const char *predecessor = nullptr;
  // Both key files are requested from the start; DST_TYPE_KEY is added later by -T KEY, by DH or
  // by an HMAC algorithm.
  unsigned int options = DST_TYPE_PRIVATE | DST_TYPE_PUBLIC;
  bool quiet = false;
  // The largest value stands for "no -i", so that an explicit -i 0 can be told from the default,
  // which differs between the two routes below.
  std::uint32_t prepub = (std::uint32_t)-1;
  keytool_newkey_t k;

  // A whole number in [low..high] for -b, -d, -g, -p and -s.
  auto number = [](char letter, long low, long high, const char *failure, int *value) {
    // The handler copies the limits, the message and the target pointer, so it outlives this call,
    // but the variable behind value must still exist when the options are parsed. Text that is no
    // number gives -1, which lies below each low limit used here and so ends in the same message.
    return tool_option{letter, true, [=](const char *arg) {
                         long n = wholenumber(arg);
                         if (n < low || n > high)
                           fatal("%s", failure);
                         *value = (int)n;
                       }};
  };
  tool_options table = {
      {'a', true,
       [](const char *arg) {
         // Copied to the heap so that the free() at the end of main suits both this name and the
         // default that keytool_algname allocates.
         algname = strdup(arg);
         if (algname == nullptr)
           fatal("strdup failed");
       }},
      number('b', 0, 0x7fffffff, "-b requires a non-negative number", &size),
      number('d', 0, 0xffff, "-d requires a non-negative number", &dbits),
      {'e', false, [](const char *) { fprintf(stderr, "phased-out option -e (was 'use (RSA) large exponent)\n"); }},
      number('g', 1, 0x7fffffff, "-g requires a positive number", &generator),
      {'k', false,
       [](const char *) {
         fatal("The -k option has been deprecated.\n"
               "To generate a key-signing key, use -f KSK.\n"
               "To generate a key with TYPE=KEY, use -T KEY.\n");
       }},
      {'m', true, [](const char *) {}},  // read by setup_memdebugging
      number('p', 0, 255, "-p must be followed by a number [0..255]", &protocol),
      {'q', false, [&](const char *) { quiet = true; }},
      {'r', true, [](const char *arg) { setup_entropy(tool.mctx, arg, &tool.ectx); }},
      number('s', 0, 15, "-s must be followed by a number [0..15]", &signatory),
      {'T', true,
       [&](const char *arg) {
         // Case is ignored. KEY adds a type bit, whereas DNSKEY changes nothing because it is the
         // default.
         if (strcasecmp(arg, "KEY") == 0)
           options |= DST_TYPE_KEY;
         else if (strcasecmp(arg, "DNSKEY") != 0)
           fatal("unknown type '%s'", arg);
       }},
      {'S', true, [&](const char *arg) { predecessor = arg; }},
      {'i', true, [&](const char *arg) { prepub = strtottl(arg); }},
  };
  // The added handlers keep pointers into k, so k must stay in place until parsing is over.
  keytool_newkey_options(&k, &table);

  // Memory debugging is read before the first context is made.
  setup_memdebugging(argc, argv, tool_optstring(table).c_str());

  // The context has to exist before the options are parsed, because the -r handler passes
  // tool.mctx to setup_entropy.
  RUNTIME_CHECK(qel_mem_create(0, 0, &tool.mctx) == QEL_R_SUCCESS);
  qel_stdtime_t now;
  qel_stdtime_get(&now);
  // Must be set before parse_options: the date handlers read k.times.now when they run, and
  // relative dates such as +3600 count from it.
  k.times.now = now;
  parse_options(argc, argv, table, usage);

  // Without a terminal on standard input the progress characters are dropped, just as with -q.
  if (!isatty(0))
    quiet = true;

  // Key generation may still draw on the keyboard: its sources stop after.
  setup_libraries(tool.mctx, &tool.ectx, {.engine = k.engine, .stop_callbacks = false});
  qel_result_t ret;

  setup_logging(verbose, tool.mctx, &tool.log);

  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_initname(&fname);
  unsigned int alg = 0;
  std::uint32_t flags = 0;
  char algtext[DNS_SECALG_FORMATSIZE];

  if (predecessor == nullptr) {
    // Without -S the interval defaults to 0, which switches off the date adjustments further down.
    if (prepub == (std::uint32_t)-1)
      prepub = 0;
    // Exactly one operand, the key name, must remain after the options.
    if (argc < qel_commandline_index + 1)
      fatal("the key name was not specified");
    if (argc > qel_commandline_index + 1)
      fatal("extraneous arguments");
    keytool_keyname(argv[qel_commandline_index], name);

    // Recorded before the next call fills in a default name, after which the two cases could no
    // longer be told apart. The size default below depends on it.
    algdefaulted = algname == nullptr;
    keytool_algname(&algname, k.use_nsec3);
    bool known = false;
    // The HMAC names are tried first, because keytool_secalg ends the program on a name it does
    // not know.
    for (const hmacalg &h : hmacs) {
      if (strcasecmp(algname, h.name) == 0) {
        alg = h.alg;
        known = true;
      }
    }
    if (!known)
      alg = keytool_secalg(algname);
    // A DH key is written as a KEY record, so keytool_flagrules will demand a name type with -n.
    if (alg == DST_ALG_DH)
      options |= DST_TYPE_KEY;

    if (k.use_nsec3 && !nsec3capable(alg))
      fatal("%s is incompatible with NSEC3; do not use the -3 option", algname);

    // Has to come before the size test: -t NOAUTHCONF turns an unset size into 0, and a null key
    // then needs no -b.
    keytool_keytype(k.type, options, &flags, &size);

    // Only the default algorithm gets a default size, 2048 with -f KSK and 1024 otherwise. An
    // algorithm named with -a needs -b, except for the three elliptic-curve ones, which go on with
    // the size unset.
    if (size < 0) {
      if (algdefaulted) {
        size = k.kskflag != 0 ? 2048 : 1024;
        if (verbose > 0)
          fprintf(stderr, "key size not specified; defaulting to %d\n", size);
      } else if (alg != DST_ALG_ECCGOST && alg != DST_ALG_ECDSA256 && alg != DST_ALG_ECDSA384) {
        fatal("key size not specified (-b option)");
      }
    }

    // Skipped with -C, since filling in dates here would make keytool_settimes refuse the key.
    if (!k.times.oldstyle && prepub > 0) {
      // With an interval of 100, publication at 1200 and activation at 1250 are refused, because
      // 1250 - 100 = 1150 lies before 1200.
      if (k.times.publish.given && k.times.activate.given &&
          k.times.activate.value - prepub < k.times.publish.value)
        fatal("Activation and publication dates are closer together than the\n\tprepublication interval.");
      // A missing date is derived from the other one. With now = 1000 and an interval of 100, no
      // dates give publication 1000 and activation 1100; publication 1200 alone gives activation
      // 1300; activation 1500 alone gives publication 1400.
      if (!k.times.publish.given && !k.times.activate.given) {
        k.times.publish.given = k.times.activate.given = true;
        k.times.publish.value = now;
        k.times.activate.value = now + prepub;
      } else if (k.times.publish.given && !k.times.activate.given) {
        k.times.activate.given = true;
        k.times.activate.value = k.times.publish.value + prepub;
      } else if (k.times.activate.given && !k.times.publish.given) {
        k.times.publish.given = true;
        k.times.publish.value = k.times.activate.value - prepub;
      }
      // Runs after the dates are filled in, so it also covers derived ones: with now = 1000 and an
      // interval of 100, activation at 1050 would have needed publication at 950.
      if (k.times.activate.value - prepub < now)
        fatal("Time until activation is shorter than the\n\tprepublication interval.");
    }
  } else {
    // 30 days in seconds: 30 * 86400 = 2592000.
    if (prepub == (std::uint32_t)-1)
      prepub = 2592000;
    // What the predecessor or its dates decide may not be given again, so the options for those
    // values are refused one by one from here on.
    if (algname != nullptr)
      fatal("-S and -a cannot be used together");
    if (size >= 0)
      fatal("-S and -b cannot be used together");
    if (k.nametype != nullptr)
      fatal("-S and -n cannot be used together");
    if (k.type != nullptr)
      fatal("-S and -t cannot be used together");
    if (k.times.publish.given || k.times.publish.none)
      fatal("-S and -P cannot be used together");
    if (k.times.activate.given || k.times.activate.none)
      fatal("-S and -A cannot be used together");
    if (k.use_nsec3)
      fatal("-S and -3 cannot be used together");
    if (k.times.oldstyle)
      fatal("-S and -C cannot be used together");
    if (k.times.genonly)
      fatal("-S and -G cannot be used together");

    ret = dst_key_fromtarnsrvfile(predecessor, k.directory, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, tool.mctx, &prevkey);
    if (ret != QEL_R_SUCCESS)
      fatal("Invalid keyfile %s: %s", predecessor, qel_result_totext(ret));
    if (!dst_key_isprivate(prevkey))
      fatal("%s is not a private key", predecessor);

    check_result(dns_name_copy(dst_key_name(prevkey), name, nullptr), "dns_name_copy()");
    // Algorithm, size and flags carry over unchanged. keytool_flagrules later only adds bits to
    // these flags, so those of the predecessor are kept.
    alg = dst_key_alg(prevkey);
    size = (int)dst_key_size(prevkey);
    flags = dst_key_flags(prevkey);

    char keystr[DST_KEY_FORMATSIZE];
    dst_key_format(prevkey, keystr, sizeof(keystr));
    int major, minor;
    check_result(dst_key_getprivateformat(prevkey, &major, &minor), "dst_key_getprivateformat()");
    // Timing data is needed from the predecessor, so a format below 1.3 is refused.
    // keytool_settimes gives keys made with -C format 1.2, which falls under this.
    if (major != 1 || minor < 3)
      fatal("Key %s has incompatible format version %d.%d\n\tIt is not possible to generate a successor key.",
            keystr, major, minor);

    std::uint32_t when;
    // Just the presence of an activation date matters; the value read into when is not used.
    if (dst_key_gettime(prevkey, DST_TIME_ACTIVATE, &when) != QEL_R_SUCCESS)
      fatal("Key %s has no activation date.\n\tYou must use keyclock -A to set one before generating a "
            "successor.",
            keystr);
    // The new key becomes active at the moment the old one becomes inactive, so the old date is
    // read straight into the new key's activation time.
    if (dst_key_gettime(prevkey, DST_TIME_INACTIVE, &k.times.activate.value) != QEL_R_SUCCESS)
      fatal("Key %s has no inactivation date.\n\tYou must use keyclock -I to set one before generating a "
            "successor.",
            keystr);
    // With the 30-day default, a predecessor that goes inactive in 40 days has its successor
    // published in 10 days. One that goes inactive in 20 days would need publication 10 days ago,
    // which is fatal.
    k.times.publish.value = k.times.activate.value - prepub;
    if (k.times.publish.value < now)
      fatal("Key %s becomes inactive\n\tsooner than the prepublication period for the new key ends.\n\t"
            "Either change the inactivation date with keyclock -I,\n\tor use the -i option to set a shorter "
            "prepublication interval.",
            keystr);
    // A missing deletion date does not affect the new key's dates, so this is a warning and the
    // run goes on.
    if (dst_key_gettime(prevkey, DST_TIME_DELETE, &when) != QEL_R_SUCCESS)
      fprintf(stderr,
              "%s: WARNING: Key %s has no removal date;\n\t it will remain in the zone indefinitely after "
              "rollover.\n\t You can use keyclock -D to change this.\n",
              program, keystr);
    // keytool_settimes looks at given, not at the value, so without this the two dates worked out
    // above would be replaced by the current time.
    k.times.publish.given = k.times.activate.given = true;
  }

  // With -S there is no -a text; the predecessor's algorithm names itself.
  dns_secalg_format((dns_secalg_t)alg, algtext, sizeof(algtext));

  // Must run before options is copied into fr.filetype, because an HMAC algorithm adds the KEY
  // type here and the flag rules depend on it.
  checksize(alg, size, dbits, &options);
  if (generator != 0 && alg != DST_ALG_DH)
    fatal("specified DH generator for a non-DH key");

  keytool_flags_t fr;
  fr.nametype = k.nametype;
  fr.filetype = options;
  fr.signatory = signatory;
  fr.kskflag = k.kskflag;
  fr.revflag = k.revflag;
  fr.protocol = protocol;
  fr.size = size;
  fr.alg = alg;
  fr.algtext = algname != nullptr ? algname : algtext;
  keytool_flagrules(&fr, &flags);
  // An unset protocol of -1 has been replaced by the DNSSEC one in fr, and key generation needs
  // the settled value.
  protocol = fr.protocol;
  dns_rdataclass_t rdclass = strtoclass(k.classname);
  if (k.directory == nullptr)
    k.directory = ".";

  unsigned int param = alg == DST_ALG_DH ? (unsigned int)generator : 0;
  bool show_progress = showsprogress(alg) && !quiet;
  // Taken from the final flags, after the flag rules have run.
  bool null_key = (flags & DNS_KEYFLAG_TYPEMASK) == DNS_KEYTYPE_NOKEY;
  k.times.ksk = k.kskflag != 0;
  k.times.warn_delete = true;

  bool conflict;
  // Repeats with fresh key material until the key collides with nothing in the directory. Nothing
  // is written inside the loop, so a rejected key leaves no files behind.
  do {
    conflict = false;
    if (show_progress) {
      fprintf(stderr, "Generating key pair.");
      ret = dst_key_generate2(name, alg, (unsigned int)size, param, flags, (unsigned int)protocol, rdclass, tool.mctx,
                              &key, progress);
      putc('\n', stderr);
      fflush(stderr);
    } else {
      ret = dst_key_generate2(name, alg, (unsigned int)size, param, flags, (unsigned int)protocol, rdclass, tool.mctx,
                              &key, nullptr);
    }
    // Placed ahead of the result check so that the sources are also stopped when generation has
    // failed.
    qel_entropy_stopcallbacksources(tool.ectx);
    if (ret != QEL_R_SUCCESS) {
      char namestr[DNS_NAME_FORMATSIZE];
      char algstr[DNS_SECALG_FORMATSIZE];
      dns_name_format(name, namestr, sizeof(namestr));
      dns_secalg_format((dns_secalg_t)alg, algstr, sizeof(algstr));
      fatal("failed to generate key %s/%s: %s\n", namestr, algstr, qel_result_totext(ret));
    }
    dst_key_setbits(key, (std::uint16_t)dbits);
    keytool_settimes(key, &k.times);
    if (k.setttl)
      dst_key_setttl(key, k.ttl);

    if (key_collision(key, name, k.directory, tool.mctx, nullptr)) {
      conflict = true;
      // A null key has no random material, so another attempt would not help. Leaving with
      // conflict still true lets the test after the loop report it.
      if (null_key) {
        dst_key_free(&key);
        break;
      }
      if (verbose > 0) {
        char filename[255];
        qel_buffer_t buf;
        qel_buffer_init(&buf, filename, sizeof(filename) - 1);
        if (dst_key_buildfilename(key, 0, k.directory, &buf) == QEL_R_SUCCESS)
          fprintf(stderr,
                  "%s: %s already exists, or might collide with another key upon revokation.  Generating a "
                  "new key\n",
                  program, filename);
      }
      dst_key_free(&key);
    }
  } while (conflict);

  // Reached with conflict true just for a null key, as other collisions keep the loop going.
  if (conflict)
    fatal("cannot generate a null key due to possible key ID collision");

  keytool_writekey(key, options, k.directory);

  // The keys were created with tool.mctx, so they are released before that context is destroyed.
  dst_key_free(&key);
  if (prevkey != nullptr)
    dst_key_free(&prevkey);
  cleanup_tool(&tool.ectx);
  qel_mem_destroy(&tool.mctx);
  // With -S algname is still null, which free() accepts.
  free(algname);
  return 0;
}

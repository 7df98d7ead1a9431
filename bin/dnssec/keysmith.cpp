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

#ifndef TARN_VERSION
#define TARN_VERSION "unknown"
#endif

const char *program = "keysmith";
int verbose;

namespace {

constexpr int MAX_RSA = 4096;

// Held at file scope so that what a fatal exit leaves is still reachable.
qel_mem_t *mctx;
qel_entropy_t *ectx;
qel_log_t *log;
char *algname;
dst_key_t *key;
dst_key_t *prevkey;
constexpr const char *OPTIONS = "3A:a:b:Cc:D:d:E:eFf:Gg:hI:i:K:kL:m:n:P:p:qR:r:S:s:T:t:v:";

[[noreturn]] void usage() {
  fprintf(stderr, "Usage:\n");
  fprintf(stderr, "    %s [options] name\n\n", program);
  fprintf(stderr, "Version: %s\n", TARN_VERSION);
  fprintf(stderr, "    name: owner of the key\n");
  fprintf(stderr, "Options:\n");
  fprintf(stderr, "    -K <directory>: write keys into directory\n");
  fprintf(stderr, "    -a <algorithm>:\n");
  fprintf(stderr, "        RSA | RSAMD5 | DSA | RSASHA1 | NSEC3RSASHA1 | NSEC3DSA |\n");
  fprintf(stderr, "        RSASHA256 | RSASHA512 | ECCGOST |\n");
  fprintf(stderr, "        ECDSAP256SHA256 | ECDSAP384SHA384 |\n");
  fprintf(stderr, "        DH | HMAC-MD5 | HMAC-SHA1 | HMAC-SHA224 | HMAC-SHA256 | \n");
  fprintf(stderr, "        HMAC-SHA384 | HMAC-SHA512\n");
  fprintf(stderr, "       (default: RSASHA1, or NSEC3RSASHA1 if using -3)\n");
  fprintf(stderr, "    -3: use NSEC3-capable algorithm\n");
  fprintf(stderr, "    -b <key size in bits>:\n");
  fprintf(stderr, "        RSAMD5:\t[512..%d]\n", MAX_RSA);
  fprintf(stderr, "        RSASHA1:\t[512..%d]\n", MAX_RSA);
  fprintf(stderr, "        NSEC3RSASHA1:\t[512..%d]\n", MAX_RSA);
  fprintf(stderr, "        RSASHA256:\t[512..%d]\n", MAX_RSA);
  fprintf(stderr, "        RSASHA512:\t[1024..%d]\n", MAX_RSA);
  fprintf(stderr, "        DH:\t\t[128..4096]\n");
  fprintf(stderr, "        DSA:\t\t[512..1024] and divisible by 64\n");
  fprintf(stderr, "        NSEC3DSA:\t[512..1024] and divisible by 64\n");
  fprintf(stderr, "        ECCGOST:\tignored\n");
  fprintf(stderr, "        ECDSAP256SHA256:\tignored\n");
  fprintf(stderr, "        ECDSAP384SHA384:\tignored\n");
  fprintf(stderr, "        HMAC-MD5:\t[1..512]\n");
  fprintf(stderr, "        HMAC-SHA1:\t[1..160]\n");
  fprintf(stderr, "        HMAC-SHA224:\t[1..224]\n");
  fprintf(stderr, "        HMAC-SHA256:\t[1..256]\n");
  fprintf(stderr, "        HMAC-SHA384:\t[1..384]\n");
  fprintf(stderr, "        HMAC-SHA512:\t[1..512]\n");
  fprintf(stderr, "        (if using the default algorithm, key size\n"
                  "        defaults to 2048 for KSK, or 1024 for all others)\n");
  fprintf(stderr, "    -n <nametype>: ZONE | HOST | ENTITY | USER | OTHER\n");
  fprintf(stderr, "        (DNSKEY generation defaults to ZONE)\n");
  fprintf(stderr, "    -c <class>: (default: IN)\n");
  fprintf(stderr, "    -d <digest bits> (0 => max, default)\n");
  fprintf(stderr, "    -E <engine name>\n");
  fprintf(stderr, "    -f <keyflag>: KSK | REVOKE\n");
  fprintf(stderr, "    -g <generator>: use specified generator (DH only)\n");
  fprintf(stderr, "    -L <ttl>: default key TTL\n");
  fprintf(stderr, "    -p <protocol>: (default: 3 [dnssec])\n");
  fprintf(stderr, "    -r <randomdev>: a file containing random data\n");
  fprintf(stderr, "    -s <strength>: strength value this key signs DNS records with (default: 0)\n");
  fprintf(stderr, "    -T <rrtype>: DNSKEY | KEY (default: DNSKEY; use KEY for SIG(0))\n");
  fprintf(stderr, "        ECCGOST:\tignored\n");
  fprintf(stderr, "    -t <type>: AUTHCONF | NOAUTHCONF | NOAUTH | NOCONF (default: AUTHCONF)\n");
  fprintf(stderr, "    -h: print usage and exit\n");
  fprintf(stderr, "    -m <memory debugging mode>:\n");
  fprintf(stderr, "       usage | trace | record | size | mctx\n");
  fprintf(stderr, "    -v <level>: set verbosity level (0 - 10)\n");
  fprintf(stderr, "Timing options:\n");
  fprintf(stderr, "    -P date/[+-]offset/none: set key publication date (default: now)\n");
  fprintf(stderr, "    -A date/[+-]offset/none: set key activation date (default: now)\n");
  fprintf(stderr, "    -R date/[+-]offset/none: set key revocation date\n");
  fprintf(stderr, "    -I date/[+-]offset/none: set key inactivation date\n");
  fprintf(stderr, "    -D date/[+-]offset/none: set key deletion date\n");
  fprintf(stderr, "    -G: generate key only; do not set -P or -A\n");
  fprintf(stderr, "    -C: generate a backward-compatible key, omitting all dates\n");
  fprintf(stderr, "    -S <key>: generate a successor to an existing key\n");
  fprintf(stderr, "    -i <interval>: prepublication interval for successor key (default: 30 days)\n");
  fprintf(stderr, "Output:\n");
  fprintf(stderr, "     K<name>+<alg>+<id>.key, K<name>+<alg>+<id>.private\n");
  exit(-1);
}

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
  long v = strtol(text, &endp, 10);
  if (*text == '\0' || *endp != '\0' || v < 0)
    return -1;
  return v;
}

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

bool nsec3capable(unsigned int alg) {
  switch (alg) {
  case DST_ALG_NSEC3DSA:
  case DST_ALG_NSEC3RSASHA1:
  case DST_ALG_RSASHA256:
  case DST_ALG_RSASHA512:
  case DST_ALG_ECCGOST:
  case DST_ALG_ECDSA256:
  case DST_ALG_ECDSA384:
    return true;
  default:
    return false;
  }
}

bool showsprogress(unsigned int alg) {
  switch (alg) {
  case DST_ALG_RSAMD5:
  case DST_ALG_DSA:
  case DST_ALG_RSASHA1:
  case DST_ALG_NSEC3DSA:
  case DST_ALG_NSEC3RSASHA1:
  case DST_ALG_RSASHA256:
  case DST_ALG_RSASHA512:
  case DST_ALG_ECCGOST:
  case DST_ALG_ECDSA256:
  case DST_ALG_ECDSA384:
    return true;
  default:
    return false;
  }
}

// The size check of the algorithm's row; HMAC keys also check the digest bits.
void checksize(unsigned int alg, int size, int dbits, unsigned int *filetype) {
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
    if (size != 0 && (size < 512 || size > 1024 || size % 64 != 0))
      fatal("invalid DSS key size: %d", size);
    return;
  default:
    break;
  }
  for (const hmacalg &h : hmacs) {
    if (h.alg != alg)
      continue;
    if (size < 1 || size > h.maxbits)
      fatal("%s key size %d out of range", h.sizename, size);
    *filetype |= DST_TYPE_KEY;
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

  dns_result_register();
  dst_result_register();
  qel_commandline_errprint = false;

  // Memory debugging is read before the first context is made.
  setup_memdebugging(argc, argv, OPTIONS);
  int ch;

  RUNTIME_CHECK(qel_mem_create(0, 0, &mctx) == QEL_R_SUCCESS);
  qel_stdtime_t now;
  qel_stdtime_get(&now);

  bool algdefaulted = false;
  int size = -1, dbits = 0, generator = 0, signatory = 0, protocol = -1;
  const char *nametype = nullptr, *type = nullptr, *classname = nullptr, *directory = nullptr;
  const char *engine = nullptr, *predecessor = nullptr;
  std::uint32_t kskflag = 0, revflag = 0;
  unsigned int options = DST_TYPE_PRIVATE | DST_TYPE_PUBLIC;
  bool use_nsec3 = false, quiet = false, setttl = false;
  dns_ttl_t ttl = 0;
  std::uint32_t prepub = (std::uint32_t)-1;
  keytool_times_t times;
  times.now = now;
  long n;

  while ((ch = qel_commandline_parse(argc, argv, OPTIONS)) != -1) {
    const char *arg = qel_commandline_argument;
    if (keytool_dateoption(&times, ch, arg, now))
      continue;
    switch (ch) {
    case '3':
      use_nsec3 = true;
      break;
    case 'a':
      algname = strdup(arg);
      if (algname == nullptr)
        fatal("strdup failed");
      break;
    case 'b':
      n = wholenumber(arg);
      if (n < 0 || n > 0x7fffffff)
        fatal("-b requires a non-negative number");
      size = (int)n;
      break;
    case 'C':
      times.oldstyle = true;
      break;
    case 'c':
      classname = arg;
      break;
    case 'd':
      n = wholenumber(arg);
      if (n < 0 || n > 0xffff)
        fatal("-d requires a non-negative number");
      dbits = (int)n;
      break;
    case 'E':
      engine = arg;
      break;
    case 'e':
      fprintf(stderr, "phased-out option -e (was 'use (RSA) large exponent)\n");
      break;
    case 'f': {
      int c = toupper((unsigned char)arg[0]);
      if (c == 'K')
        kskflag = DNS_KEYFLAG_KSK;
      else if (c == 'R')
        revflag = DNS_KEYFLAG_REVOKE;
      else
        fatal("unknown flag '%s'", arg);
      break;
    }
    case 'g':
      n = wholenumber(arg);
      if (n <= 0 || n > 0x7fffffff)
        fatal("-g requires a positive number");
      generator = (int)n;
      break;
    case 'K':
      directory = arg;
      {
        qel_result_t r = try_dir(directory);
        if (r != QEL_R_SUCCESS)
          fatal("cannot open directory %s: %s", directory, qel_result_totext(r));
      }
      break;
    case 'k':
      fatal("The -k option has been deprecated.\n"
            "To generate a key-signing key, use -f KSK.\n"
            "To generate a key with TYPE=KEY, use -T KEY.\n");
    case 'L':
      ttl = strcmp(arg, "none") == 0 ? 0 : strtottl(arg);
      setttl = true;
      break;
    case 'n':
      nametype = arg;
      break;
    case 'm':
      break;
    case 'p':
      n = wholenumber(arg);
      if (n < 0 || n > 255)
        fatal("-p must be followed by a number [0..255]");
      protocol = (int)n;
      break;
    case 'q':
      quiet = true;
      break;
    case 'r':
      setup_entropy(mctx, arg, &ectx);
      break;
    case 's':
      n = wholenumber(arg);
      if (n < 0 || n > 15)
        fatal("-s must be followed by a number [0..15]");
      signatory = (int)n;
      break;
    case 'T':
      if (strcasecmp(arg, "KEY") == 0)
        options |= DST_TYPE_KEY;
      else if (strcasecmp(arg, "DNSKEY") != 0)
        fatal("unknown type '%s'", arg);
      break;
    case 't':
      type = arg;
      break;
    case 'v': {
      char *endp;
      verbose = (int)strtol(arg, &endp, 0);
      if (*endp != '\0')
        fatal("-v must be followed by a number");
      break;
    }
    case 'G':
      times.genonly = true;
      break;
    case 'S':
      predecessor = arg;
      break;
    case 'i':
      prepub = strtottl(arg);
      break;
    case 'F':
    case '?':
      if (ch == 'F' || qel_commandline_option != '?')
        fprintf(stderr, "%s: invalid argument -%c\n", program, ch == 'F' ? 'F' : qel_commandline_option);
      usage();
    case 'h':
      usage();
    default:
      fprintf(stderr, "%s: unhandled option -%c\n", program, qel_commandline_option);
      exit(1);
    }
  }

  if (!isatty(0))
    quiet = true;

  if (ectx == nullptr)
    setup_entropy(mctx, nullptr, &ectx);
  qel_result_t ret = dst_lib_init2(mctx, ectx, engine, QEL_ENTROPY_BLOCKING | QEL_ENTROPY_GOODONLY);
  if (ret != QEL_R_SUCCESS)
    fatal("could not initialize dst: %s", qel_result_totext(ret));

  setup_logging(verbose, mctx, &log);

  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_initname(&fname);
  unsigned int alg = 0;
  std::uint32_t flags = 0;
  char algtext[DNS_SECALG_FORMATSIZE];

  if (predecessor == nullptr) {
    if (prepub == (std::uint32_t)-1)
      prepub = 0;
    if (argc < qel_commandline_index + 1)
      fatal("the key name was not specified");
    if (argc > qel_commandline_index + 1)
      fatal("extraneous arguments");
    const char *operand = argv[qel_commandline_index];
    qel_buffer_t buf;
    qel_buffer_init(&buf, const_cast<char *>(operand), (unsigned int)strlen(operand));
    qel_buffer_add(&buf, (unsigned int)strlen(operand));
    ret = dns_name_fromtext(name, &buf, dns_rootname, 0, nullptr);
    if (ret != QEL_R_SUCCESS)
      fatal("invalid key name %s: %s", operand, qel_result_totext(ret));

    if (algname == nullptr) {
      algname = strdup(use_nsec3 ? "NSEC3RSASHA1" : "RSASHA1");
      if (algname == nullptr)
        fatal("strdup failed");
      algdefaulted = true;
      if (verbose > 0)
        fprintf(stderr, "no algorithm specified; defaulting to %s\n", algname);
    }

    if (strcasecmp(algname, "RSA") == 0) {
      fprintf(stderr, "The use of RSA (RSAMD5) is not recommended.\n"
                      "If you still wish to use RSA (RSAMD5) please specify \"-a RSAMD5\"\n");
      return 1;
    }
    bool known = false;
    for (const hmacalg &h : hmacs) {
      if (strcasecmp(algname, h.name) == 0) {
        alg = h.alg;
        known = true;
      }
    }
    if (!known) {
      dns_secalg_t secalg;
      qel_textregion_t r = {algname, (unsigned int)strlen(algname)};
      if (dns_secalg_fromtext(&secalg, &r) != QEL_R_SUCCESS)
        fatal("unknown algorithm %s", algname);
      alg = secalg;
    }
    if (alg == DST_ALG_DH)
      options |= DST_TYPE_KEY;

    if (use_nsec3 && !nsec3capable(alg))
      fatal("%s is incompatible with NSEC3; do not use the -3 option", algname);

    keytool_keytype(type, options, &flags, &size);

    if (size < 0) {
      if (algdefaulted) {
        size = kskflag != 0 ? 2048 : 1024;
        if (verbose > 0)
          fprintf(stderr, "key size not specified; defaulting to %d\n", size);
      } else if (alg != DST_ALG_ECCGOST && alg != DST_ALG_ECDSA256 && alg != DST_ALG_ECDSA384) {
        fatal("key size not specified (-b option)");
      }
    }

    if (!times.oldstyle && prepub > 0) {
      if (times.publish.given && times.activate.given &&
          times.activate.value - prepub < times.publish.value)
        fatal("Activation and publication dates are closer together than the\n\tprepublication interval.");
      if (!times.publish.given && !times.activate.given) {
        times.publish.given = times.activate.given = true;
        times.publish.value = now;
        times.activate.value = now + prepub;
      } else if (times.publish.given && !times.activate.given) {
        times.activate.given = true;
        times.activate.value = times.publish.value + prepub;
      } else if (times.activate.given && !times.publish.given) {
        times.publish.given = true;
        times.publish.value = times.activate.value - prepub;
      }
      if (times.activate.value - prepub < now)
        fatal("Time until activation is shorter than the\n\tprepublication interval.");
    }
  } else {
    if (prepub == (std::uint32_t)-1)
      prepub = 2592000;
    if (algname != nullptr)
      fatal("-S and -a cannot be used together");
    if (size >= 0)
      fatal("-S and -b cannot be used together");
    if (nametype != nullptr)
      fatal("-S and -n cannot be used together");
    if (type != nullptr)
      fatal("-S and -t cannot be used together");
    if (times.publish.given || times.publish.none)
      fatal("-S and -P cannot be used together");
    if (times.activate.given || times.activate.none)
      fatal("-S and -A cannot be used together");
    if (use_nsec3)
      fatal("-S and -3 cannot be used together");
    if (times.oldstyle)
      fatal("-S and -C cannot be used together");
    if (times.genonly)
      fatal("-S and -G cannot be used together");

    ret = dst_key_fromtarnsrvfile(predecessor, directory, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx, &prevkey);
    if (ret != QEL_R_SUCCESS)
      fatal("Invalid keyfile %s: %s", predecessor, qel_result_totext(ret));
    if (!dst_key_isprivate(prevkey))
      fatal("%s is not a private key", predecessor);

    check_result(dns_name_copy(dst_key_name(prevkey), name, nullptr), "dns_name_copy()");
    alg = dst_key_alg(prevkey);
    size = (int)dst_key_size(prevkey);
    flags = dst_key_flags(prevkey);

    char keystr[DST_KEY_FORMATSIZE];
    dst_key_format(prevkey, keystr, sizeof(keystr));
    int major, minor;
    check_result(dst_key_getprivateformat(prevkey, &major, &minor), "dst_key_getprivateformat()");
    if (major != 1 || minor < 3)
      fatal("Key %s has incompatible format version %d.%d\n\tIt is not possible to generate a successor key.",
            keystr, major, minor);

    std::uint32_t when;
    if (dst_key_gettime(prevkey, DST_TIME_ACTIVATE, &when) != QEL_R_SUCCESS)
      fatal("Key %s has no activation date.\n\tYou must use keyclock -A to set one before generating a "
            "successor.",
            keystr);
    if (dst_key_gettime(prevkey, DST_TIME_INACTIVE, &times.activate.value) != QEL_R_SUCCESS)
      fatal("Key %s has no inactivation date.\n\tYou must use keyclock -I to set one before generating a "
            "successor.",
            keystr);
    times.publish.value = times.activate.value - prepub;
    if (times.publish.value < now)
      fatal("Key %s becomes inactive\n\tsooner than the prepublication period for the new key ends.\n\t"
            "Either change the inactivation date with keyclock -I,\n\tor use the -i option to set a shorter "
            "prepublication interval.",
            keystr);
    if (dst_key_gettime(prevkey, DST_TIME_DELETE, &when) != QEL_R_SUCCESS)
      fprintf(stderr,
              "%s: WARNING: Key %s has no removal date;\n\t it will remain in the zone indefinitely after "
              "rollover.\n\t You can use keyclock -D to change this.\n",
              program, keystr);
    times.publish.given = times.activate.given = true;
  }

  // With -S there is no -a text; the predecessor's algorithm names itself.
  dns_secalg_format((dns_secalg_t)alg, algtext, sizeof(algtext));

  checksize(alg, size, dbits, &options);
  if (generator != 0 && alg != DST_ALG_DH)
    fatal("specified DH generator for a non-DH key");

  keytool_flags_t fr;
  fr.nametype = nametype;
  fr.filetype = options;
  fr.signatory = signatory;
  fr.kskflag = kskflag;
  fr.revflag = revflag;
  fr.protocol = protocol;
  fr.size = size;
  fr.alg = alg;
  fr.algtext = algname != nullptr ? algname : algtext;
  keytool_flagrules(&fr, &flags);
  protocol = fr.protocol;
  dns_rdataclass_t rdclass = strtoclass(classname);
  if (directory == nullptr)
    directory = ".";

  unsigned int param = alg == DST_ALG_DH ? (unsigned int)generator : 0;
  bool show_progress = showsprogress(alg) && !quiet;
  bool null_key = (flags & DNS_KEYFLAG_TYPEMASK) == DNS_KEYTYPE_NOKEY;
  times.ksk = kskflag != 0;
  times.warn_delete = true;

  bool conflict;
  do {
    conflict = false;
    if (show_progress) {
      fprintf(stderr, "Generating key pair.");
      ret = dst_key_generate2(name, alg, (unsigned int)size, param, flags, (unsigned int)protocol, rdclass, mctx,
                              &key, progress);
      putc('\n', stderr);
      fflush(stderr);
    } else {
      ret = dst_key_generate2(name, alg, (unsigned int)size, param, flags, (unsigned int)protocol, rdclass, mctx,
                              &key, nullptr);
    }
    qel_entropy_stopcallbacksources(ectx);
    if (ret != QEL_R_SUCCESS) {
      char namestr[DNS_NAME_FORMATSIZE];
      char algstr[DNS_SECALG_FORMATSIZE];
      dns_name_format(name, namestr, sizeof(namestr));
      dns_secalg_format((dns_secalg_t)alg, algstr, sizeof(algstr));
      fatal("failed to generate key %s/%s: %s\n", namestr, algstr, qel_result_totext(ret));
    }
    dst_key_setbits(key, (std::uint16_t)dbits);
    keytool_settimes(key, &times);
    if (setttl)
      dst_key_setttl(key, ttl);

    if (key_collision(key, name, directory, mctx, nullptr)) {
      conflict = true;
      if (null_key) {
        dst_key_free(&key);
        break;
      }
      if (verbose > 0) {
        char filename[255];
        qel_buffer_t buf;
        qel_buffer_init(&buf, filename, sizeof(filename) - 1);
        if (dst_key_buildfilename(key, 0, directory, &buf) == QEL_R_SUCCESS)
          fprintf(stderr,
                  "%s: %s already exists, or might collide with another key upon revokation.  Generating a "
                  "new key\n",
                  program, filename);
      }
      dst_key_free(&key);
    }
  } while (conflict);

  if (conflict)
    fatal("cannot generate a null key due to possible key ID collision");

  keytool_writekey(key, options, directory);

  dst_key_free(&key);
  if (prevkey != nullptr)
    dst_key_free(&prevkey);
  cleanup_logging(&log);
  cleanup_entropy(&ectx);
  dst_lib_destroy();
  dns_name_destroy();
  if (verbose > 10)
    qel_mem_stats(mctx, stdout);
  qel_mem_destroy(&mctx);
  free(algname);
  return 0;
}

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

#ifndef TARN_VERSION
#define TARN_VERSION "unknown"
#endif

const char *program = "hsmkey";
int verbose;

namespace {

const char *algs = "RSA | RSAMD5 | DH | DSA | RSASHA1 | NSEC3DSA | NSEC3RSASHA1 | RSASHA256 | RSASHA512 | ECCGOST | "
                   "ECDSAP256SHA256 | ECDSAP384SHA384";

// Held at file scope so that what a fatal exit leaves is still reachable.
qel_mem_t *mctx;
qel_entropy_t *ectx;
qel_log_t *log;
char *label;
char *algname;
dst_key_t *key;

[[noreturn]] void usage() {
  fprintf(stderr, "Usage:\n");
  fprintf(stderr, "    %s -l label [options] name\n\n", program);
  fprintf(stderr, "Version: %s\n", TARN_VERSION);
  fprintf(stderr, "Required options:\n");
  fprintf(stderr, "    -l label: label of the key pair\n");
  fprintf(stderr, "    name: owner of the key\n");
  fprintf(stderr, "Other options:\n");
  fprintf(stderr, "    -a algorithm: %s\n", algs);
  fprintf(stderr, "       (default: RSASHA1, or NSEC3RSASHA1 if using -3)\n");
  fprintf(stderr, "    -3: use NSEC3-capable algorithm\n");
  fprintf(stderr, "    -c class (default: IN)\n");
  fprintf(stderr, "    -E enginename\n");
  fprintf(stderr, "    -f keyflag: KSK | REVOKE\n");
  fprintf(stderr, "    -K directory: directory in which to place key files\n");
  fprintf(stderr, "    -k: generate a TYPE=KEY key\n");
  fprintf(stderr, "    -L ttl: default key TTL\n");
  fprintf(stderr, "    -n nametype: ZONE | HOST | ENTITY | USER | OTHER\n");
  fprintf(stderr, "        (DNSKEY generation defaults to ZONE\n");
  fprintf(stderr, "    -p protocol: default: 3 [dnssec]\n");
  fprintf(stderr, "    -t type: AUTHCONF | NOAUTHCONF | NOAUTH | NOCONF (default: AUTHCONF)\n");
  fprintf(stderr, "    -y: permit keys that might collide\n");
  fprintf(stderr, "    -v verbose level\n");
  fprintf(stderr, "Date options:\n");
  fprintf(stderr, "    -P date/[+-]offset: set key publication date\n");
  fprintf(stderr, "    -A date/[+-]offset: set key activation date\n");
  fprintf(stderr, "    -R date/[+-]offset: set key revocation date\n");
  fprintf(stderr, "    -I date/[+-]offset: set key inactivation date\n");
  fprintf(stderr, "    -D date/[+-]offset: set key deletion date\n");
  fprintf(stderr, "    -G: generate key only; do not set -P or -A\n");
  fprintf(stderr, "    -C: generate a backward-compatible key, omitting all dates\n");
  fprintf(stderr, "Output:\n");
  fprintf(stderr, "     K<name>+<alg>+<id>.key, K<name>+<alg>+<id>.private\n");
  exit(-1);
}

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

}  // namespace

int main(int argc, char **argv) {
  if (argc == 1)
    usage();

  RUNTIME_CHECK(qel_mem_create(0, 0, &mctx) == QEL_R_SUCCESS);
  dns_result_register();
  dst_result_register();
  qel_commandline_errprint = false;
  qel_stdtime_t now;
  qel_stdtime_get(&now);

  const char *nametype = nullptr, *type = nullptr, *classname = nullptr, *directory = nullptr;
  const char *engine = nullptr;
  std::uint32_t kskflag = 0, revflag = 0, flags = 0;
  int protocol = -1;
  unsigned int options = DST_TYPE_PRIVATE | DST_TYPE_PUBLIC;
  bool use_nsec3 = false, setttl = false, avoid_collisions = true;
  dns_ttl_t ttl = 0;
  keytool_times_t times;
  times.now = now;
  long n;
  int ch;

  while ((ch = qel_commandline_parse(argc, argv, "3a:Cc:E:f:K:kl:L:n:p:t:v:yFhGP:A:R:I:D:")) != -1) {
    const char *arg = qel_commandline_argument;
    if (keytool_dateoption(&times, ch, arg, now))
      continue;
    switch (ch) {
    case '3':
      use_nsec3 = true;
      break;
    case 'a':
      free(algname);
      algname = strdup(arg);
      if (algname == nullptr)
        fatal("strdup failed");
      break;
    case 'C':
      times.oldstyle = true;
      break;
    case 'c':
      classname = arg;
      break;
    case 'E':
      engine = arg;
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
    case 'K': {
      directory = arg;
      qel_result_t r = try_dir(directory);
      if (r != QEL_R_SUCCESS)
        fatal("cannot open directory %s: %s", directory, qel_result_totext(r));
      break;
    }
    case 'k':
      options |= DST_TYPE_KEY;
      break;
    case 'L':
      ttl = strcmp(arg, "none") == 0 ? 0 : strtottl(arg);
      setttl = true;
      break;
    case 'l':
      if (label != nullptr)
        qel_mem_free(mctx, label);
      label = qel_mem_strdup(mctx, arg);
      if (label == nullptr)
        fatal("cannot allocate memory");
      break;
    case 'n':
      nametype = arg;
      break;
    case 'p': {
      char *endp;
      n = strtol(arg, &endp, 10);
      if (*arg == '\0' || *endp != '\0' || n < 0 || n > 255)
        fatal("-p must be followed by a number [0..255]");
      protocol = (int)n;
      break;
    }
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
    case 'y':
      avoid_collisions = false;
      break;
    case 'G':
      times.genonly = true;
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

  setup_entropy(mctx, nullptr, &ectx);
  qel_result_t ret = dst_lib_init2(mctx, ectx, engine, QEL_ENTROPY_BLOCKING | QEL_ENTROPY_GOODONLY);
  if (ret != QEL_R_SUCCESS)
    fatal("could not initialize dst: %s", qel_result_totext(ret));
  setup_logging(verbose, mctx, &log);

  if (label == nullptr)
    fatal("the key label was not specified");
  if (argc < qel_commandline_index + 1)
    fatal("the key name was not specified");
  if (argc > qel_commandline_index + 1)
    fatal("extraneous arguments");

  if (strchr(label, ':') == nullptr && engine != nullptr && *engine != '\0') {
    size_t len = strlen(engine) + strlen(label) + 2;
    auto *l = static_cast<char *>(qel_mem_allocate(mctx, len));
    if (l == nullptr)
      fatal("cannot allocate memory");
    snprintf(l, len, "%s:%s", engine, label);
    qel_mem_free(mctx, label);
    label = l;
  }

  if (algname == nullptr) {
    algname = strdup(use_nsec3 ? "NSEC3RSASHA1" : "RSASHA1");
    if (algname == nullptr)
      fatal("strdup failed");
    if (verbose > 0)
      fprintf(stderr, "no algorithm specified; defaulting to %s\n", algname);
  }
  if (strcasecmp(algname, "RSA") == 0) {
    fprintf(stderr, "The use of RSA (RSAMD5) is not recommended.\n"
                    "If you still wish to use RSA (RSAMD5) please specify \"-a RSAMD5\"\n");
    return 1;
  }
  dns_secalg_t alg;
  {
    qel_textregion_t r = {algname, (unsigned int)strlen(algname)};
    if (dns_secalg_fromtext(&alg, &r) != QEL_R_SUCCESS)
      fatal("unknown algorithm %s", algname);
  }
  if (alg == DST_ALG_DH)
    options |= DST_TYPE_KEY;
  if (use_nsec3 && !nsec3capable(alg))
    fatal("%s is incompatible with NSEC3; do not use the -3 option", algname);

  // There is no key size: the key type rule changes none.
  int nosize = -1;
  keytool_keytype(type, options, &flags, &nosize);
  keytool_flags_t fr;
  fr.nametype = nametype;
  fr.filetype = options;
  fr.signatory = 0;
  fr.kskflag = kskflag;
  fr.revflag = revflag;
  fr.protocol = protocol;
  fr.size = -1;
  fr.alg = alg;
  fr.algtext = algname;
  fr.dh_only_zone = true;
  keytool_flagrules(&fr, &flags);
  protocol = fr.protocol;
  dns_rdataclass_t rdclass = strtoclass(classname);
  if (directory == nullptr)
    directory = ".";

  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_initname(&fname);
  {
    const char *operand = argv[qel_commandline_index];
    qel_buffer_t buf;
    qel_buffer_init(&buf, const_cast<char *>(operand), (unsigned int)strlen(operand));
    qel_buffer_add(&buf, (unsigned int)strlen(operand));
    ret = dns_name_fromtext(name, &buf, dns_rootname, 0, nullptr);
    if (ret != QEL_R_SUCCESS)
      fatal("invalid key name %s: %s", operand, qel_result_totext(ret));
  }

  ret = dst_key_fromlabel(name, alg, flags, (unsigned int)protocol, rdclass, engine, label, nullptr, mctx, &key);
  qel_entropy_stopcallbacksources(ectx);
  if (ret != QEL_R_SUCCESS) {
    char namestr[DNS_NAME_FORMATSIZE];
    char algstr[DNS_SECALG_FORMATSIZE];
    dns_name_format(name, namestr, sizeof(namestr));
    dns_secalg_format(alg, algstr, sizeof(algstr));
    fatal("failed to get key %s/%s: %s\n", namestr, algstr, qel_result_totext(ret));
  }

  times.ksk = kskflag != 0;
  times.warn_delete = false;
  keytool_settimes(key, &times);
  if (setttl)
    dst_key_setttl(key, ttl);

  bool exact;
  if (key_collision(key, name, directory, mctx, &exact)) {
    char filename[255];
    qel_buffer_t buf;
    qel_buffer_init(&buf, filename, sizeof(filename) - 1);
    ret = dst_key_buildfilename(key, 0, directory, &buf);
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

  keytool_writekey(key, options, directory);

  dst_key_free(&key);
  cleanup_logging(&log);
  cleanup_entropy(&ectx);
  dst_lib_destroy();
  dns_name_destroy();
  if (verbose > 10)
    qel_mem_stats(mctx, stdout);
  qel_mem_free(mctx, label);
  qel_mem_destroy(&mctx);
  free(algname);
  return 0;
}

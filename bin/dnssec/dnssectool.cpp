// The module shared by the DNSSEC tools.

#include "dnssectool.h"

#include <dns/dbiterator.h>
#include <dns/dnssec.h>
#include <dns/dnsseckey.h>
#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/secalg.h>
#include <dns/time.h>
#include <dst/result.h>
#include <qel/buffer.h>
#include <qel/commandline.h>
#include <qel/dir.h>
#include <qel/hash.h>
#include <qel/mem.h>
#include <qel/result.h>
#include <qel/stdtime.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

// Carries a command-line tool from start to exit: start_tool makes the memory context and
// registers result texts, parse_options drives a table of handlers, setup_libraries brings up
// entropy before the hash and the key library, and cleanup_tool takes them down again. Errors go
// through fatal, which runs an optional callback and exits, so callers go on as if it had no
// return. Further functions convert times, TTLs and classes, check key formats, and walk or verify
// zone data. State shared between calls is `tool`, the fatal callback and the list of entropy
// sources.
tool_context tool;

namespace {

fatalcallback_t fatalcallback = nullptr;

// Every source setup_entropy added, destroyed again by cleanup_entropy. Never
// destroyed itself, so that a source stays reachable while `fatal` exits.
std::vector<qel_entropysource_t *> &sources = *new std::vector<qel_entropysource_t *>;

// Scales offset to seconds by the suffix, in upper or lower case. Just the first letter counts,
// and after m the second too, so `2d` and `2days` both give 172800. Years are a flat 365 days and
// months a flat 30. str is the caller's whole text, used for messages alone.
std::uint32_t time_units(std::uint32_t offset, const char *suffix, const char *str) {
  switch (suffix[0]) {
  case 'Y':
  case 'y':
    return offset * (365 * 24 * 3600);
  case 'M':
  case 'm':
    switch (suffix[1]) {
    case 'O':
    case 'o':
      return offset * (30 * 24 * 3600);
    case 'I':
    case 'i':
      return offset * 60;
    case '\0':
      fatal("'%s' ambiguous: use 'mi' for minutes or 'mo' for months", str);
    default:
      fatal("time value %s is invalid", str);
    }
  case 'W':
  case 'w':
    return offset * (7 * 24 * 3600);
  case 'D':
  case 'd':
    return offset * (24 * 3600);
  case 'H':
  case 'h':
    return offset * 3600;
  case 'S':
  case 's':
  case '\0':
    return offset;
  default:
    fatal("time value %s is invalid", str);
  }
}

}  // namespace

void fatal(const char *format, ...) {
  va_list args;
  fprintf(stderr, "%s: fatal: ", program);
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fprintf(stderr, "\n");
  if (fatalcallback != nullptr)
    (*fatalcallback)();
  exit(1);
}

void setfatalcallback(fatalcallback_t callback) { fatalcallback = callback; }

void check_result(qel_result_t result, const char *message) {
  if (result != QEL_R_SUCCESS)
    fatal("%s: %s", message, qel_result_totext(result));
}

// The default status of -1 reaches a POSIX shell as 255, as only the low eight bits are passed on.
void print_usage(const char *text, int status) {
  fprintf(stderr, text, program, TARN_VERSION);
  exit(status);
}

std::string tool_optstring(const tool_options &options) {
  std::string optstring;
  for (const tool_option &o : options) {
    optstring += o.letter;
    if (o.argument)
      optstring += ':';
  }
  return optstring;
}

// Handlers run at once, in command-line order, which lets a later option override an earlier one.
void parse_options(int argc, char **argv, const tool_options &options, void (*usage)()) {
  const std::string optstring = tool_optstring(options);
  int ch;
  while ((ch = qel_commandline_parse(argc, argv, optstring.c_str())) != -1) {
    const tool_option *row = nullptr;
    for (const tool_option &o : options)
      if (o.letter == ch)
        row = &o;
    if (row != nullptr && row->handler) {
      row->handler(qel_commandline_argument);
      continue;
    }
    refuse_option(ch, row != nullptr, usage);
  }
}

void refuse_option(int ch, bool known, void (*usage)()) {
  if (known) {
    if (ch != 'h')
      fprintf(stderr, "%s: invalid argument -%c\n", program, ch);
  } else if (ch == '?') {
    // -? itself asks for the usage; anything else was wrong.
    if (qel_commandline_option != '?')
      fprintf(stderr, "%s: invalid argument -%c\n", program, qel_commandline_option);
  } else {
    fprintf(stderr, "%s: unhandled option -%c\n", program, qel_commandline_option);
    exit(1);
  }
  usage();
}

tool_option verbose_option(const char *failure) {
  return {'v', true, [failure](const char *arg) {
            char *endp;
            verbose = (int)strtol(arg, &endp, 0);
            if (*endp != '\0')
              fatal("%s", failure);
          }};
}

// `none` stores 0 and still sets *setttl, so the caller can tell a TTL of zero from no -L at all.
// The handler keeps both pointers, so they must outlive the parse.
tool_option ttl_option(dns_ttl_t *ttl, bool *setttl) {
  return {'L', true, [ttl, setttl](const char *arg) {
            *ttl = strcmp(arg, "none") == 0 ? 0 : strtottl(arg);
            *setttl = true;
          }};
}

tool_option dir_option(const char **dir) {
  return {'K', true, [dir](const char *arg) {
            *dir = arg;
            if (strlen(arg) == 0)
              fatal("directory must be non-empty string");
          }};
}

tool_option keydir_option(qel_mem_t *mctx, char **dir) {
  return {'K', true, [mctx, dir](const char *arg) {
            // An earlier -K left a copy here, which would leak if it were not freed first. *dir
            // must therefore start out null or hold memory from mctx, and the last copy is left to
            // the caller.
            if (*dir != nullptr)
              qel_mem_free(mctx, *dir);
            *dir = qel_mem_strdup(mctx, arg);
            if (*dir == nullptr)
              fatal("Failed to allocate memory for directory");
          }};
}

// Entropy comes first because the hash and the key library are both handed *ectx. A tool that
// wants a particular source calls setup_entropy beforehand; *ectx is then set and no default
// source is added.
void setup_libraries(qel_mem_t *mctx, qel_entropy_t **ectx, const tool_startup &how) {
  if (*ectx == nullptr)
    setup_entropy(mctx, nullptr, ectx);
  if (how.hash_failure != nullptr && qel_hash_create(mctx, *ectx, 255) != QEL_R_SUCCESS)
    fatal("%s", how.hash_failure);
  qel_result_t result = dst_lib_init2(mctx, *ectx, how.engine, how.eflags);
  if (result != QEL_R_SUCCESS)
    fatal("%s: %s", how.dst_failure, qel_result_totext(result));
  if (how.stop_callbacks)
    qel_entropy_stopcallbacksources(*ectx);
}

// With a null mem_failure no context is made and tool.mctx stays as the tool left it. Turning
// errprint off keeps the parser quiet, so that a bad option is reported once, by refuse_option.
void start_tool(const char *mem_failure) {
  if (mem_failure != nullptr && qel_mem_create(0, 0, &tool.mctx) != QEL_R_SUCCESS)
    fatal("%s", mem_failure);
  dns_result_register();
  dst_result_register();
  qel_commandline_errprint = false;
}

void cleanup_libraries(qel_entropy_t **ectx) {
  dst_lib_destroy();
  qel_hash_destroy();
  cleanup_entropy(ectx);
}

// A separate pass over the whole command line. `options` must also tell which other options take
// arguments, or those would be read as options themselves. Words not in the table are passed over
// in silence, and several -m add up.
void setup_memdebugging(int argc, char **argv, const char *options) {
  static const struct {
    const char *word;
    unsigned int flag;
  } words[] = {{"record", QEL_MEM_DEBUGRECORD}, {"trace", QEL_MEM_DEBUGTRACE}, {"usage", QEL_MEM_DEBUGUSAGE},
               {"size", QEL_MEM_DEBUGSIZE},     {"mctx", QEL_MEM_DEBUGCTX}};
  int ch;
  while ((ch = qel_commandline_parse(argc, argv, options)) != -1) {
    if (ch != 'm')
      continue;
    for (const auto &w : words)
      if (strcasecmp(qel_commandline_argument, w.word) == 0)
        qel_mem_debugging |= w.flag;
  }
  // The parser keeps its position in globals. Without the rewind the tool's own pass would start
  // where this one ended and find no options.
  qel_commandline_reset = true;
  qel_commandline_index = 1;
}

void vbprintf(int level, const char *fmt, ...) {
  if (level > verbose)
    return;
  va_list ap;
  va_start(ap, fmt);
  // One trace line stays whole when several threads write.
  flockfile(stderr);
  fprintf(stderr, "%s: ", program);
  vfprintf(stderr, fmt, ap);
  funlockfile(stderr);
  va_end(ap);
}

// The buffer is given size - 1 bytes so that the terminator written at the end has room: with a
// TYPE_FORMATSIZE of 20 the text may take 19.
void type_format(dns_rdatatype_t type, char *cp, unsigned int size) {
  REQUIRE(size > 0);
  qel_buffer_t b;
  qel_buffer_init(&b, cp, size - 1);
  check_result(dns_rdatatype_totext(type, &b), "dns_rdatatype_totext()");
  qel_region_t r;
  qel_buffer_usedregion(&b, &r);
  r.base[r.length] = '\0';
}

void sig_format(const dns_rdata_rrsig_t *sig, char *cp, unsigned int size) {
  char namestr[1024];
  char algstr[1024];
  dns_name_format(&sig->signer, namestr, sizeof(namestr));
  dns_secalg_format(sig->algorithm, algstr, sizeof(algstr));
  snprintf(cp, size, "%s/%s/%d", namestr, algstr, sig->keyid);
}

void setup_logging(int verbose_level, qel_mem_t *mctx, qel_log_t **logp) {
  int level;
  if (verbose_level < 0)
    verbose_level = 0;
  switch (verbose_level) {
  case 0:
    level = QEL_LOG_WARNING;
    break;
  case 1:
    level = QEL_LOG_INFO;
    break;
  default:
    // Verbosity 2 gives debug level 1, 3 gives level 2, and so on, because 0 and 1 already stand
    // for warnings and info.
    level = QEL_LOG_DEBUG(verbose_level - 1);
    break;
  }

  qel_log_t *log = nullptr;
  qel_logconfig_t *logconfig = nullptr;
  RUNTIME_CHECK(qel_log_create(mctx, &log, &logconfig) == QEL_R_SUCCESS);
  qel_log_setcontext(log);
  dns_log_init(log);
  dns_log_setcontext(log);
  RUNTIME_CHECK(qel_log_settag(logconfig, program) == QEL_R_SUCCESS);

  qel_logdestination_t destination = {};
  destination.file.stream = stderr;
  destination.file.name = nullptr;
  destination.file.versions = QEL_LOG_ROLLNEVER;
  destination.file.maximum_size = 0;
  check_result(qel_log_createchannel(logconfig, "stderr", QEL_LOG_TOFILEDESC, level, &destination,
                                     QEL_LOG_PRINTTAG | QEL_LOG_PRINTLEVEL),
               "qel_log_createchannel()");
  RUNTIME_CHECK(qel_log_usechannel(logconfig, "stderr", nullptr, nullptr) == QEL_R_SUCCESS);
  *logp = log;
}

void cleanup_logging(qel_log_t **logp) {
  REQUIRE(logp != nullptr);
  if (*logp == nullptr)
    return;
  qel_log_destroy(logp);
  qel_log_setcontext(nullptr);
  dns_log_setcontext(nullptr);
}

void cleanup_tool(qel_entropy_t **ectx) {
  cleanup_logging(&tool.log);
  cleanup_libraries(ectx);
  dns_name_destroy();
  if (verbose > 10)
    qel_mem_stats(tool.mctx, stdout);
}

// Output errors are looked for last: printf may only fill the stdio buffer, so a full disk can
// stay hidden until the fflush. The statistics of cleanup_tool also go to standard output and are
// covered by the same test.
int finish_printing() {
  cleanup_tool(&tool.ectx);
  qel_mem_destroy(&tool.mctx);
  fflush(stdout);
  if (ferror(stdout)) {
    fprintf(stderr, "write error\n");
    return 1;
  }
  return 0;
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

// May be called again to add a source to an existing object. A null *ectx makes a new object and
// empties the list, whose pointers would belong to an earlier one.
void setup_entropy(qel_mem_t *mctx, const char *randomfile, qel_entropy_t **ectx) {
  REQUIRE(ectx != nullptr);
  if (*ectx == nullptr) {
    if (qel_entropy_create(mctx, ectx) != QEL_R_SUCCESS)
      fatal("could not create entropy object");
    sources.clear();
  }
  int usekeyboard = QEL_ENTROPY_KEYBOARDMAYBE;
  if (randomfile != nullptr && strcmp(randomfile, "keyboard") == 0) {
    usekeyboard = QEL_ENTROPY_KEYBOARDYES;
    randomfile = nullptr;
  }
  qel_entropysource_t *source = nullptr;
  qel_result_t result = qel_entropy_usebestsource(*ectx, &source, randomfile, usekeyboard);
  if (result != QEL_R_SUCCESS)
    fatal("could not initialize entropy source: %s", qel_result_totext(result));
  if (source != nullptr) {
    try {
      sources.push_back(source);
    } catch (const std::bad_alloc &) {
      fatal("out of memory");
    }
  }
}

// Destroys the sources before detaching the object they feed. There is one list for the whole
// program, so this fits one entropy object at a time.
void cleanup_entropy(qel_entropy_t **ectx) {
  for (qel_entropysource_t *source : sources)
    qel_entropy_destroysource(&source);
  sources.clear();
  qel_entropy_detach(ectx);
}

// `1h` leaves `h` in endp and gives 3600. When no number was read endp has not moved, which tells
// a bad text from a real 0.
dns_ttl_t strtottl(const char *str) {
  char *endp;
  long ttl = strtol(str, &endp, 0);
  if (ttl == 0 && endp == str)
    fatal("TTL must be numeric");
  return time_units((std::uint32_t)ttl, endp, str);
}

// Takes `0` or `-` for 0, a date of 8 or 14 digits, `now`, and an offset after either of these or
// alone, then counted from base. With now at 1000000, `now+1h` gives 1003600 and `now-1d` gives
// 913600; `+1h` with base 500 gives 4100.
std::uint32_t strtotime(const char *str, std::int64_t now, std::int64_t base) {
  if ((str[0] == '0' || str[0] == '-') && str[1] == '\0')
    return 0;

  std::int64_t val = base;
  const char *orig = str;
  size_t n = strspn(str, "0123456789");
  // Digits count as a date just when the run has one of these lengths and ends there or at a sign.
  // Others, such as `3600`, leave str in place and reach the fatal at the end.
  if ((n == 8 || n == 14) && (str[n] == '\0' || str[n] == '-' || str[n] == '+')) {
    char timestr[15];
    memcpy(timestr, str, n);
    timestr[n] = '\0';
    // A date alone means midnight: `20300102` becomes `20300102000000`, which with its terminator
    // fills the 15 bytes.
    if (n == 8)
      strcat(timestr, "000000");
    qel_result_t result = dns_time64_fromtext(timestr, &val);
    if (result != QEL_R_SUCCESS)
      fatal("time value %s is invalid: %s", orig, qel_result_totext(result));
    str += n;
  } else if (strncmp(str, "now", 3) == 0) {
    val = now;
    str += 3;
  }

  if (str[0] == '\0')
    return (std::uint32_t)val;
  if (str[0] == '+' || str[0] == '-') {
    char *endp;
    std::uint32_t offset = (std::uint32_t)strtol(str + 1, &endp, 0);
    offset = time_units(offset, endp, orig);
    val = str[0] == '+' ? val + offset : val - offset;
    return (std::uint32_t)val;
  }
  fatal("time value %s is invalid", orig);
}

dns_rdataclass_t strtoclass(const char *str) {
  if (str == nullptr)
    return dns_rdataclass_in;
  qel_textregion_t r = {(char *)str, (unsigned int)strlen(str)};
  dns_rdataclass_t rdclass;
  if (dns_rdataclass_fromtext(&rdclass, &r) != QEL_R_SUCCESS)
    fatal("unknown class %s", str);
  return rdclass;
}

qel_result_t try_dir(const char *dirname) {
  qel_dir_t d;
  qel_dir_init(&d);
  qel_result_t result = qel_dir_open(&d, dirname);
  if (result == QEL_R_SUCCESS)
    qel_dir_close(&d);
  return result;
}

// Only format 1.3 passes. Below it, as with 1.2, the message asks for an upgrade; above it, as
// with 1.4, for a downgrade. A major number above 1 stops at the INSIST.
void check_keyversion(dst_key_t *key, const char *keystr) {
  int major, minor;
  check_result(dst_key_getprivateformat(key, &major, &minor), "dst_key_getprivateformat()");
  INSIST(major <= 1);
  if (major < 1 || minor < 3)
    fatal("Key %s has incompatible format version %d.%d, use -f to force upgrade to new version.", keystr, major,
          minor);
  if (minor > 3)
    fatal("Key %s has incompatible format version %d.%d, use -f to force downgrade to current version.", keystr,
          major, minor);
}

// major and minor keep the format read before the change, which the second test needs: a 1.2 key
// becomes 1.3 and gets a creation time of now, while a 1.4 key is just set back to 1.3.
void set_keyversion(dst_key_t *key) {
  int major, minor;
  check_result(dst_key_getprivateformat(key, &major, &minor), "dst_key_getprivateformat()");
  INSIST(major <= 1);
  if (major != 1 || minor != 3)
    dst_key_setprivateformat(key, 1, 3);
  // Keys of formats before 1.3 carried no timing metadata.
  if (major < 1 || (major == 1 && minor <= 2)) {
    qel_stdtime_t now;
    qel_stdtime_get(&now);
    dst_key_settime(key, DST_TIME_CREATED, now);
  }
}

// Tags are compared crosswise as well as directly: a new key with id 1000 and rid 1128 conflicts
// with a stored key whose id is 1128, though *exact stays false. Keys of another algorithm do not
// count, and the search stops at the first conflict.
bool key_collision(dst_key_t *dstkey, const dns_name_t *name, const char *dir, qel_mem_t *mctx, bool *exact) {
  if (exact != nullptr)
    *exact = false;
  dns_keytag_t id = dst_key_id(dstkey);
  dns_keytag_t rid = dst_key_rid(dstkey);
  unsigned int alg = dst_key_alg(dstkey);

  dns_dnsseckeylist_t matchkeys;
  dns_dnsseckeylist_init(&matchkeys);
  qel_result_t result = dns_dnssec_findmatchingkeys(name, dir, mctx, &matchkeys);
  if (result == QEL_R_NOTFOUND)
    return false;

  bool conflict = false;
  while (!conflict && matchkeys.head != nullptr) {
    dns_dnsseckey_t *key = matchkeys.head;
    if (dst_key_alg(key->key) == alg) {
      dns_keytag_t oldid = dst_key_id(key->key);
      dns_keytag_t oldrid = dst_key_rid(key->key);
      if (oldid == rid || oldrid == id || id == oldid) {
        conflict = true;
        if (id == oldid) {
          if (exact != nullptr)
            *exact = true;
          if (verbose > 1)
            fprintf(stderr, "Key ID %d exists\n", id);
        } else if (verbose > 1) {
          fprintf(stderr, "Key ID %d could collide with %d\n", id, oldid);
        }
      }
    }
    dns_dnsseckeylist_unlink(&matchkeys, key);
    dns_dnsseckey_destroy(mctx, &key);
  }
  dns_dnsseckeylist_clear(&matchkeys, mctx);
  return conflict;
}

// The apex has NS records of its own and is no cut. *ttlp is written just when an NS set is found;
// otherwise it keeps its old value.
bool is_delegation(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *origin, const dns_name_t *name,
                   dns_dbnode_t *node, std::uint32_t *ttlp) {
  if (dns_name_equal(name, origin))
    return false;
  dns_rdataset_t nsset;
  dns_rdataset_init(&nsset);
  qel_result_t result = dns_db_findrdataset(db, node, ver, dns_rdatatype_ns, 0, 0, &nsset, nullptr);
  if (dns_rdataset_isassociated(&nsset)) {
    if (ttlp != nullptr)
      *ttlp = nsset.ttl;
    dns_rdataset_disassociate(&nsset);
  }
  return result == QEL_R_SUCCESS;
}

namespace {

qel_result_t walk_current(dns_dbiterator_t *it, dns_dbnode_t **node, dns_name_t *name) {
  qel_result_t result = dns_dbiterator_current(it, node, name);
  // DNS_R_NEWORIGIN still delivers the node and the name; it only reports a change of origin,
  // which the walk has no use for.
  if (result == DNS_R_NEWORIGIN)
    result = QEL_R_SUCCESS;
  return result;
}

}  // namespace

// Looks one name ahead: the inner loop searches for the next name of the chain while name and node
// are held, and visit then gets the pair. For an apex, a, a cut b that is not passed over, x.b and
// c, the visits are apex-a, a-b, b-c and c-apex, and x.b goes to occluded.
void walk_chain(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *origin, chain_walk *walk) {
  dns_fixedname_t fname, fnextname, fzonecut;
  dns_name_t *name = dns_fixedname_initname(&fname);
  dns_name_t *nextname = dns_fixedname_initname(&fnextname);
  dns_name_t *zonecut = nullptr;
  dns_dbiterator_t *dbiter = nullptr;
  dns_dbnode_t *node = nullptr;
  std::uint32_t nsttl = 0;
  auto atcut = [&](const dns_name_t *cutname, dns_dbnode_t *cutnode) {
    if (!is_delegation(db, ver, origin, cutname, cutnode, &nsttl))
      return false;
    zonecut = dns_fixedname_initname(&fzonecut);
    check_result(dns_name_copy(cutname, zonecut, nullptr), "dns_name_copy()");
    return true;
  };

  check_result(dns_db_createiterator(db, DNS_DB_NONSEC3, &dbiter), "dns_db_createiterator()");
  check_result(dns_dbiterator_first(dbiter), "dns_dbiterator_first()");
  bool first = true, isdelegation = false, done = false;
  while (!done) {
    check_result(walk_current(dbiter, &node, name), "dns_dbiterator_current()");
    // Only names ahead of the first one in the zone end up here, as later ones were tested by the
    // inner loop. If no name lies in the zone, visit is not called.
    if (!dns_name_issubdomain(name, origin)) {
      walk->occluded(name, node);
      dns_db_detachnode(db, &node);
      qel_result_t result = dns_dbiterator_next(dbiter);
      if (result == QEL_R_NOMORE)
        done = true;
      else
        check_result(result, "dns_dbiterator_next()");
      continue;
    }
    // Every later name was found a cut or not as the next name of the one before.
    if (first) {
      isdelegation = atcut(name, node);
      if (isdelegation)
        (void)walk->cut(name, node, nsttl);
      first = false;
    }

    bool nextisdelegation = false;
    qel_result_t result = dns_dbiterator_next(dbiter);
    while (result == QEL_R_SUCCESS) {
      dns_dbnode_t *nextnode = nullptr;
      check_result(walk_current(dbiter, &nextnode, nextname), "dns_dbiterator_current()");
      // skip is asked first, so a node it passes over reaches neither occluded nor cut. The test
      // against zonecut comes before atcut, so NS records below a cut do not start a new one.
      bool pass = walk->skip(nextnode);
      if (!pass && (!dns_name_issubdomain(nextname, origin) ||
                    (zonecut != nullptr && dns_name_issubdomain(nextname, zonecut)))) {
        walk->occluded(nextname, nextnode);
        pass = true;
      }
      if (!pass) {
        nextisdelegation = atcut(nextname, nextnode);
        // A cut that is passed over stays in zonecut, so the names below it are still occluded.
        pass = nextisdelegation && walk->cut(nextname, nextnode, nsttl);
      }
      dns_db_detachnode(db, &nextnode);
      if (!pass)
        break;
      result = dns_dbiterator_next(dbiter);
    }
    if (result == QEL_R_NOMORE) {
      check_result(dns_name_copy(origin, nextname, nullptr), "dns_name_copy()");
      done = true;
    } else if (result != QEL_R_SUCCESS) {
      fatal("iterating through the database failed: %s", qel_result_totext(result));
    }
    (void)dns_dbiterator_pause(dbiter);
    walk->visit(name, &node, nextname, isdelegation);
    if (node != nullptr)
      dns_db_detachnode(db, &node);
    // The iterator already stands on the next name, whose cut test was done during the look-ahead.
    isdelegation = nextisdelegation;
  }
  dns_dbiterator_destroy(&dbiter);
}

// True as soon as one key verifies the signature. Algorithm, tag and signer are compared first to
// save the costly check. A tag has just 16 bits and two keys can share it, so a failed
// verification goes on to the next key.
bool goodsig(const dns_name_t *origin, dns_rdata_t *sigrdata, const dns_name_t *name, dns_rdataset_t *keyrdataset,
             dns_rdataset_t *rdataset, qel_mem_t *mctx) {
  dns_rdata_rrsig_t sig;
  check_result(dns_rdata_tostruct(sigrdata, &sig, nullptr), "dns_rdata_tostruct()");
  for (qel_result_t result = dns_rdataset_first(keyrdataset); result == QEL_R_SUCCESS;
       result = dns_rdataset_next(keyrdataset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(keyrdataset, &rdata);
    dns_rdata_dnskey_t key;
    check_result(dns_rdata_tostruct(&rdata, &key, nullptr), "dns_rdata_tostruct()");
    dst_key_t *dstkey = nullptr;
    // A key this build cannot use is passed over: another may still verify.
    if (dns_dnssec_keyfromrdata(origin, &rdata, mctx, &dstkey) != QEL_R_SUCCESS)
      continue;
    if (sig.algorithm == key.algorithm && sig.keyid == dst_key_id(dstkey) && dns_name_equal(&sig.signer, origin)) {
      qel_result_t r = dns_dnssec_verify(name, rdataset, dstkey, false, mctx, sigrdata);
      dst_key_free(&dstkey);
      if (r == QEL_R_SUCCESS)
        return true;
    } else {
      dst_key_free(&dstkey);
    }
  }
  return false;
}

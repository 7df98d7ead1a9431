// keyclock: sets and removes the timing metadata of a key, derives a
// successor's times, prints them, and writes the key back when it changed.

#include "dnssectool.h"
#include "keytool.h"

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <qel/buffer.h>
#include <qel/commandline.h>
#include <qel/entropy.h>
#include <qel/file.h>
#include <qel/mem.h>
#include <qel/result.h>
#include <qel/stdtime.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <strings.h>

// Loads one key, changes its times in memory, prints the ones asked for and saves the key only if
// something changed. Option handlers just record what was asked; main then works out the
// publication and activation times, from a predecessor or from the prepublication interval, before
// it loads the key itself. Requests travel as keytool_date_t values, each saying set, remove or
// leave alone, and are applied in one place after the checks. `changed` decides at the end whether
// files are written, so any step that alters the key has to set it.
const char *program = "keyclock";
int verbose;

namespace {

// Held at file scope so that what a fatal exit leaves is still reachable.
char *directory;
dst_key_t *key;
// In use only while the successor's times are worked out; it's released before the key itself is
// loaded.
dst_key_t *prevkey;

[[noreturn]] void usage() {
  print_usage(R"(Usage:
    %s [options] keyfile

Version: %s
General options:
    -E engine:          specify OpenSSL engine
    -f:                 force update of old-style keys
    -K directory:       set key file location
    -L ttl:             set default key TTL
    -v level:           set level of verbosity
    -h:                 help
Timing options:
    -P date/[+-]offset/none: set/unset key publication date
    -A date/[+-]offset/none: set/unset key activation date
    -R date/[+-]offset/none: set/unset key revocation date
    -I date/[+-]offset/none: set/unset key inactivation date
    -D date/[+-]offset/none: set/unset key deletion date
Printing options:
    -p C/P/A/R/I/D/all: print a particular time value or values
    -u:                 print times in unix epoch format
Output:
     K<name>+<alg>+<new id>.key, K<name>+<alg>+<new id>.private
)");
}

// Reads from the key object, so it shows changes made in this run even before they are saved.
void printtime(dst_key_t *k, int type, const char *tag, bool epoch) {
  qel_stdtime_t when;
  printf("%s: ", tag);
  if (dst_key_gettime(k, type, &when) != QEL_R_SUCCESS) {
    printf("UNSET\n");
  } else if (epoch) {
    printf("%ld\n", (long)when);
  } else {
    // ctime wants a pointer to time_t, hence the copy. Its text already ends in a newline, so none
    // is added.
    time_t t = (time_t)when;
    printf("%s", ctime(&t));
  }
}

// The times -p prints, in the order of its letters.
constexpr char printable_letters[] = "CPARID";
// Row i belongs to letter i of printable_letters, and `printed` in main uses the same index; all
// three must stay in step.
constexpr struct {
  int type;
  const char *tag;
} printable[] = {{DST_TIME_CREATED, "Created"},   {DST_TIME_PUBLISH, "Publish"},   {DST_TIME_ACTIVATE, "Activate"},
                 {DST_TIME_REVOKE, "Revoke"},     {DST_TIME_INACTIVE, "Inactive"}, {DST_TIME_DELETE, "Delete"}};
// sizeof also counts the string's terminating null: 7 - 1 gives the six rows.
static_assert(std::size(printable) == sizeof(printable_letters) - 1);

// A failed read means the time isn't set; `when` is meaningful only if this returns true.
bool stored(dst_key_t *k, int type, qel_stdtime_t *when) { return dst_key_gettime(k, type, when) == QEL_R_SUCCESS; }

}  // namespace

int main(int argc, char **argv) {
  if (argc == 1)
    usage();

  start_tool("Out of memory");
  // Logging is set up before the options, so it always follows level 0.
  setup_logging(verbose, tool.mctx, &tool.log);
  qel_stdtime_t now;
  qel_stdtime_get(&now);

  const char *engine = nullptr, *predecessor = nullptr;
  bool force = false, epoch = false, setttl = false, changed = false;
  bool printed[std::size(printable)] = {};
  dns_ttl_t ttl = 0;
  // Marks -i as not given, because the default depends on whether there is a predecessor.
  int prepub = -1;
  keytool_date_t pub, act, rev, inact, del;
  // The handler keeps its own copy of the letter and the pointer, since both end with this call;
  // `now` and `changed` are main's and are shared by reference. A "none" argument sets `changed`
  // too, as removing a time alters the key.
  auto date = [&](char letter, keytool_date_t *d) {
    return tool_option{letter, true, [&, letter, d](const char *arg) {
                         keytool_date(d, letter, arg, now);
                         changed = true;
                       }};
  };
  const tool_options table = {
      {'E', true, [&](const char *arg) { engine = arg; }},
      {'f', false, [&](const char *) { force = true; }},
      {'p', true,
       [&](const char *arg) {
         if (strcasecmp(arg, "all") == 0) {
           std::fill(std::begin(printed), std::end(printed), true);
           return;
         }
         if (*arg == '\0')
           usage();
         // Letters may be run together or spaced: "A P" marks entries 2 and 1. Output follows the
         // table, not the argument, and a repeated letter prints once.
         for (const char *p = arg; *p != '\0'; p++) {
           if (*p == ' ')
             continue;
           const char *at = strchr(printable_letters, *p);
           if (at == nullptr)
             usage();
           printed[at - printable_letters] = true;
         }
       }},
      {'u', false, [&](const char *) { epoch = true; }},
      keydir_option(tool.mctx, &directory),
      ttl_option(&ttl, &setttl),
      verbose_option(),
      date('P', &pub),
      date('A', &act),
      date('R', &rev),
      date('I', &inact),
      date('D', &del),
      {'S', true, [&](const char *arg) { predecessor = arg; }},
      {'i', true, [&](const char *arg) { prepub = (int)strtottl(arg); }},
      {'h', false, nullptr},
  };
  parse_options(argc, argv, table, usage);

  if (argc < qel_commandline_index + 1 || argv[qel_commandline_index] == nullptr)
    fatal("The key file name was not specified");
  if (argc > qel_commandline_index + 1)
    fatal("Extraneous arguments");

  // Has to follow the options, because -E supplies the engine.
  setup_libraries(tool.mctx, &tool.ectx,
                  {.engine = engine,
                   .hash_failure = "Could not initialize hash",
                   .dst_failure = "Could not initialize dst"});
  qel_result_t result;

  // What the predecessor fixes of the key: its owner, algorithm, size, flags.
  dns_fixedname_t prevname;
  dns_name_t *pname = dns_fixedname_initname(&prevname);
  unsigned int prevalg = 0, prevsize = 0;
  std::uint32_t prevflags = 0;

  if (predecessor != nullptr) {
    // 30 days in seconds: 30 * 86400.
    if (prepub < 0)
      prepub = 2592000;
    // With a predecessor both times are derived, so setting or removing them by hand is refused;
    // hence `none` is tested as well as `given`.
    if (pub.given || pub.none)
      fatal("-S and -P cannot be used together");
    if (act.given || act.none)
      fatal("-S and -A cannot be used together");
    result = dst_key_fromtarnsrvfile(predecessor, directory, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, tool.mctx, &prevkey);
    if (result != QEL_R_SUCCESS)
      fatal("Invalid keyfile %s: %s", predecessor, qel_result_totext(result));
    // An external key has no private half here but is still accepted.
    if (!dst_key_isprivate(prevkey) && !dst_key_isexternal(prevkey))
      fatal("%s is not a private key", predecessor);
    // What the later comparison needs is copied out, because the predecessor is released before
    // the key is loaded.
    check_result(dns_name_copy(dst_key_name(prevkey), pname, nullptr), "dns_name_copy()");
    prevalg = dst_key_alg(prevkey);
    prevsize = dst_key_size(prevkey);
    prevflags = dst_key_flags(prevkey);

    int major, minor;
    check_result(dst_key_getprivateformat(prevkey, &major, &minor), "dst_key_getprivateformat()");
    // Format 1.3 passes, while 1.2 and 2.0 both stop the run.
    if (major != 1 || minor < 3)
      fatal("Predecessor has incompatible format version %d.%d\n\t", major, minor);

    // Only the presence of an activation date matters; the value isn't used.
    qel_stdtime_t when;
    if (!stored(prevkey, DST_TIME_ACTIVATE, &when))
      fatal("Predecessor has no activation date. You must set one before\n\tgenerating a successor.");
    // The successor becomes active at the moment the predecessor goes inactive, so that time is
    // read straight into `act`.
    if (!stored(prevkey, DST_TIME_INACTIVE, &act.value))
      fatal("Predecessor has no inactivation date. You must set one before\n\tgenerating a successor.");
    // Publication comes one interval earlier: inactive at 1700000000 with the default gives
    // 1697408000. That moment must not have passed already, except with an interval of 0, which
    // skips the test.
    pub.value = act.value - (std::uint32_t)prepub;
    if (pub.value < now && prepub != 0)
      fatal("Predecessor will become inactive before the\n\tprepublication period ends.  Either change its "
            "inactivation date,\n\tor use the -i option to set a shorter prepublication interval.");
    qel_stdtime_t prevdel;
    // A missing or early deletion date of the predecessor is only warned about, as the successor's
    // times don't depend on it.
    if (!stored(prevkey, DST_TIME_DELETE, &prevdel))
      fprintf(stderr, "%s: warning: Predecessor has no removal date;\n\tit will remain in the zone "
                      "indefinitely after rollover.\n",
              program);
    else if (prevdel < act.value)
      fprintf(stderr, "%s: warning: Predecessor is scheduled to be deleted\n\tbefore it is scheduled to be "
                      "inactive.\n",
              program);
    // The values were stored directly, so the flags must be raised by hand for `apply` to use them
    // and for the files to be written.
    pub.given = act.given = true;
    changed = true;
    dst_key_free(&prevkey);
  } else {
    // With no predecessor and no -i there is no interval, and the dates are taken just as given.
    if (prepub < 0)
      prepub = 0;
    std::uint32_t interval = (std::uint32_t)prepub;
    if (interval > 0) {
      // When both dates are given they must lie at least the interval apart. When only one is, the
      // other follows from it: interval 100 and publication at 1000 give activation at 1100.
      if (pub.given && act.given && act.value - interval < pub.value)
        fatal("Activation and publication dates are closer together than the\n\tprepublication interval.");
      if (pub.given && !act.given) {
        act.given = true;
        act.value = pub.value + interval;
      } else if (act.given && !pub.given) {
        pub.given = true;
        pub.value = act.value - interval;
      }
      if (act.value - interval < now)
        fatal("Time until activation is shorter than the\n\tprepublication interval.");
    }
  }

  const char *operand = argv[qel_commandline_index];
  const char *filename = operand;
  // Without -K the directory is split off the operand's path; with it, the operand is used whole.
  // `directory` is released at the end in both cases.
  if (directory == nullptr) {
    result = qel_file_splitpath(tool.mctx, operand, &directory, &filename);
    if (result != QEL_R_SUCCESS)
      fatal("cannot process filename %s: %s", operand, qel_result_totext(result));
  }
  result = dst_key_fromtarnsrvfile(filename, directory, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, tool.mctx, &key);
  if (result != QEL_R_SUCCESS)
    fatal("Invalid keyfile %s: %s", filename, qel_result_totext(result));
  if (!dst_key_isprivate(key) && !dst_key_isexternal(key))
    fatal("%s is not a private key", filename);
  // Formatted once, for the messages further down.
  char keystr[DST_KEY_FORMATSIZE];
  dst_key_format(key, keystr, sizeof(keystr));

  // A successor has to match its predecessor in name, algorithm, size and flags, so a key without
  // the KSK flag can't follow one that has it.
  if (predecessor != nullptr) {
    if (!dns_name_equal(pname, dst_key_name(key)))
      fatal("Key name mismatch");
    if (prevalg != dst_key_alg(key))
      fatal("Key algorithm mismatch");
    if (prevsize != dst_key_size(key))
      fatal("Key size mismatch");
    if (prevflags != dst_key_flags(key))
      fatal("Key flags mismatch");
  }

  // Warn once when the key would be deleted before it goes inactive.
  {
    // A date given now takes the place of the stored one, and the stored one is read only where
    // none was given. Deletion at 500 against a stored inactivation at 800 warns; the run goes on
    // regardless.
    qel_stdtime_t inactstored = 0, delstored = 0;
    bool warn = false;
    if (del.given && inact.given)
      warn = del.value < inact.value;
    else if (del.given && stored(key, DST_TIME_INACTIVE, &inactstored))
      warn = del.value < inactstored;
    else if (inact.given && stored(key, DST_TIME_DELETE, &delstored))
      warn = delstored < inact.value;
    else if (!del.given && !inact.given && stored(key, DST_TIME_INACTIVE, &inactstored) &&
             stored(key, DST_TIME_DELETE, &delstored))
      warn = delstored < inactstored;
    if (warn)
      fprintf(stderr, "%s: warning: Key is scheduled to be deleted before it is\n\tscheduled to be inactive.\n",
              program);
  }

  if (force)
    set_keyversion(key);
  else
    check_keyversion(key, keystr);

  if (verbose > 2)
    fprintf(stderr, "%s: %s\n", program, keystr);

  // A given date is stored, `none` removes the stored one, and with neither the key keeps what it
  // has.
  auto apply = [](keytool_date_t &d, int type) {
    if (d.given)
      dst_key_settime(key, type, d.value);
    else if (d.none)
      dst_key_unsettime(key, type);
  };
  apply(pub, DST_TIME_PUBLISH);
  apply(act, DST_TIME_ACTIVATE);
  // Kept apart from `apply` for its warnings. The flag tested is the one in the key as loaded;
  // setting a revocation date doesn't raise it, and none of the warnings stops the change.
  if (rev.given) {
    if ((dst_key_flags(key) & DNS_KEYFLAG_REVOKE) != 0)
      fprintf(stderr,
              "%s: warning: Key %s is already revoked; changing the revocation date will not affect this.\n",
              program, keystr);
    if ((dst_key_flags(key) & DNS_KEYFLAG_KSK) == 0)
      fprintf(stderr,
              "%s: warning: Key %s is not flagged as a KSK, but -R was used.  Revoking a ZSK is legal, but "
              "undefined.\n",
              program, keystr);
    dst_key_settime(key, DST_TIME_REVOKE, rev.value);
  } else if (rev.none) {
    if ((dst_key_flags(key) & DNS_KEYFLAG_REVOKE) != 0)
      fprintf(stderr,
              "%s: warning: Key %s is already revoked; removing the revocation date will not affect this.\n",
              program, keystr);
    dst_key_unsettime(key, DST_TIME_REVOKE);
  }
  apply(inact, DST_TIME_INACTIVE);
  apply(del, DST_TIME_DELETE);
  // The TTL handler knows nothing of `changed`, so it's set here.
  if (setttl) {
    dst_key_setttl(key, ttl);
    changed = true;
  }
  // With -f as the only change, publication and activation are both set to now. If a date or TTL
  // option was used as well, this is skipped and only what was asked for is altered.
  if (force && !changed) {
    dst_key_settime(key, DST_TIME_PUBLISH, now);
    dst_key_settime(key, DST_TIME_ACTIVATE, now);
    changed = true;
  }

  // Comes after all changes, so the times printed are the new ones.
  for (std::size_t i = 0; i < std::size(printable); i++)
    if (printed[i])
      printtime(key, printable[i].type, printable[i].tag, epoch);

  // A run that only prints leaves the files untouched.
  if (changed) {
    char newname[1024];
    qel_buffer_t buf;
    qel_buffer_init(&buf, newname, sizeof(newname));
    // The name is built before the write, so a failure here ends the run with the old files still
    // in place.
    result = dst_key_buildfilename(key, DST_TYPE_PUBLIC, directory, &buf);
    if (result != QEL_R_SUCCESS)
      fatal("Failed to build public key filename: %s", qel_result_totext(result));
    result = dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, directory);
    if (result != QEL_R_SUCCESS)
      fatal("Failed to write key %s: %s", keystr, qel_result_totext(result));
    printf("%s\n", newname);
    // Empties the buffer so that the second name overwrites the first instead of following it.
    qel_buffer_clear(&buf);
    result = dst_key_buildfilename(key, DST_TYPE_PRIVATE, directory, &buf);
    if (result != QEL_R_SUCCESS)
      fatal("Failed to build private key filename: %s", qel_result_totext(result));
    printf("%s\n", newname);
  }

  // The key goes before the libraries are shut down, and the context goes last, after the
  // statistics and the release of `directory`, which both need it.
  dst_key_free(&key);
  cleanup_libraries(&tool.ectx);
  if (verbose > 10)
    qel_mem_stats(tool.mctx, stdout);
  cleanup_logging(&tool.log);
  if (directory != nullptr)
    qel_mem_free(tool.mctx, directory);
  qel_mem_destroy(&tool.mctx);
  return 0;
}

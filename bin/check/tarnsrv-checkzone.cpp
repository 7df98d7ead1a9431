// tarnsrv-checkzone / tarnsrv-compilezone: check one zone file with the
// daemon's zone-loading checks, or compile it to text or raw form. The name
// the program is started under chooses the mode.

#include "check-tool.h"

#include <dns/log.h>
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dns/zone.h>
#include <qel/commandline.h>
#include <qel/dir.h>
#include <qel/entropy.h>
#include <qel/hash.h>
#include <qel/log.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#ifndef TARN_VERSION
// Loads one zone with the checks held in zone_options and, when asked, writes it out again. The
// base name of argv[0] picks check or compile mode first, because the mode decides the default
// checks, the usage text and whether an output file is required. Options then adjust those
// defaults, the formats are parsed, and the message stream is chosen before logging is set up on
// it. One result value runs from load_zone through dump_zone to the exit status, so a failure in
// either gives 1. How the memory is given back at the end depends on CHECKZONE_FREE_AT_EXIT.
#define TARN_VERSION "unknown"
#endif

// Builds that look for leaks give every block back before exit, so that what
// a load leaves behind still shows; others leave the zone to the exit, which
// takes its memory at once instead of block by block.
#if defined(__SANITIZE_ADDRESS__)
#define CHECKZONE_FREE_AT_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test sits in a nested #if because a preprocessor without __has_feature could not parse the
// call, even behind a defined() in the same expression.
#define CHECKZONE_FREE_AT_EXIT 1
#endif
#endif
#ifndef CHECKZONE_FREE_AT_EXIT
#define CHECKZONE_FREE_AT_EXIT 0
#endif

namespace {

enum { progmode_check = 0, progmode_compile = 1 };

const char *prog_name;
// Holds -1 until main has matched the program name. usage() reads both this and prog_name, so
// neither may be set later than the first call that can end there.
int progmode = -1;
// Counts the -q options, but the code below only asks whether it is zero.
int quiet = 0;
bool dumpzone = false;
const char *output_filename = nullptr;
const dns_master_style_t *outputstyle = &dns_master_style_full;
// Filled in by load_zone through its address and detached by destroy().
dns_zone_t *zone = nullptr;

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: %s [-djqvD] [-c class] [-f inputformat] [-F outputformat] [-t directory] [-w directory] "
          "[-k (ignore|warn|fail)] [-n (ignore|warn|fail)] [-m (ignore|warn|fail)] [-r (ignore|warn|fail)] "
          "[-i (full|full-sibling|local|local-sibling|none)] [-M (ignore|warn|fail)] [-S (ignore|warn|fail)] "
          "[-W (ignore|warn)] %s zonename filename\n",
          prog_name, progmode == progmode_check ? "[-o filename]" : "-o filename");
  exit(1);
}

void destroy() {
  // The pointer is still null when no load has put a zone there.
  if (zone != nullptr)
    dns_zone_detach(&zone);
  dns_name_destroy();
}

// A (warn, fail) pair of bits from ignore/warn/fail.
void set_mode(char option, const char *word, unsigned int warn, unsigned int fail) {
  if (strcmp(word, "warn") == 0) {
    zone_options |= warn;
    // Compile mode starts with the fail bits of -k and -n set, so warn has to clear the bit as
    // well as leave the other one on. With -n warn, CHECKNS stays and CHECKNSFAIL goes.
    zone_options &= ~fail;
  } else if (strcmp(word, "fail") == 0) {
    // Fail needs both bits: the warn bit stands for the check itself, the fail bit for its
    // severity.
    zone_options |= warn | fail;
  } else if (strcmp(word, "ignore") == 0) {
    zone_options &= ~(warn | fail);
  } else {
    fprintf(stderr, "invalid argument to -%c: %s\n", option, word);
    exit(1);
  }
}

// The CNAME-target options: fail clears both bits, warn sets the first, ignore both.
void set_cname_mode(char option, const char *word, unsigned int warn, unsigned int ignore) {
  if (strcmp(word, "fail") == 0) {
    zone_options &= ~(warn | ignore);
  } else if (strcmp(word, "warn") == 0) {
    zone_options |= warn;
    // Clearing this lets a later option replace an earlier one: -M ignore -M warn ends with only
    // the warn bit set.
    zone_options &= ~ignore;
  } else if (strcmp(word, "ignore") == 0) {
    // The reverse of set_mode, where ignore clears both bits; here no bits at all means fail, so
    // the two helpers cannot be swapped.
    zone_options |= warn | ignore;
  } else {
    fprintf(stderr, "invalid argument to -%c: %s\n", option, word);
    exit(1);
  }
}

void set_integrity(const char *word) {
  // Each row gives the whole state for one word. For example, local-sibling keeps the integrity
  // bit, clears the sibling bit and turns the three docheck flags off.
  struct {
    const char *name;
    bool sibling;
    bool checks;
    bool integrity;
  } modes[] = {{"full", true, true, true},      {"full-sibling", false, true, true}, {"local", true, false, true},
               {"local-sibling", false, false, true}, {"none", false, false, false}};
  for (auto &m : modes) {
    if (strcmp(word, m.name) != 0)
      continue;
    // Both bits and all three flags are assigned whether on or off, so the last -i on the command
    // line wins completely and nothing of an earlier one remains.
    zone_options = m.integrity ? zone_options | DNS_ZONEOPT_CHECKINTEGRITY : zone_options & ~DNS_ZONEOPT_CHECKINTEGRITY;
    zone_options = m.sibling ? zone_options | DNS_ZONEOPT_CHECKSIBLING : zone_options & ~DNS_ZONEOPT_CHECKSIBLING;
    docheckmx = docheckns = dochecksrv = m.checks;
    return;
  }
  fprintf(stderr, "invalid argument to -i: %s\n", word);
  exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  // Reduces argv[0] to a base name, trying a backslash only when there is no slash. A libtool
  // "lt-" prefix is dropped as well, so /build/lt-tarnsrv-checkzone is matched as
  // tarnsrv-checkzone.
  prog_name = strrchr(argv[0], '/');
  if (prog_name == nullptr)
    prog_name = strrchr(argv[0], '\\');
  prog_name = prog_name != nullptr ? prog_name + 1 : argv[0];
  if (strncmp(prog_name, "lt-", 3) == 0)
    prog_name += 3;
  if (strcasecmp(prog_name, "tarnsrv-checkzone") == 0 || strcasecmp(prog_name, "tarnsrv-checkzone.exe") == 0)
    progmode = progmode_check;
  else if (strcasecmp(prog_name, "tarnsrv-compilezone") == 0 || strcasecmp(prog_name, "tarnsrv-compilezone.exe") == 0)
    progmode = progmode_compile;
  else {
    // Neither name: there is no mode to run in.
    fprintf(stderr, "%s: run as tarnsrv-checkzone or tarnsrv-compilezone\n", prog_name);
    exit(1);
  }

  // These defaults must be in place before the option loop, which can then take them away: -T
  // ignore clears CHECKSPF, and -k ignore clears both name bits in compile mode.
  zone_options |= DNS_ZONEOPT_CHECKSPF | DNS_ZONEOPT_CHECKDUPRECORDS;
  if (progmode == progmode_compile)
    zone_options |= DNS_ZONEOPT_CHECKNAMES | DNS_ZONEOPT_CHECKNAMESFAIL | DNS_ZONEOPT_CHECKNS |
                    DNS_ZONEOPT_CHECKNSFAIL | DNS_ZONEOPT_CHECKWILDCARD;

  const char *classname = "IN", *workdir = nullptr, *inputformatstr = nullptr, *outputformatstr = nullptr;
  // Text is used for either format that is not named by -f or -F.
  dns_masterformat_t inputformat = dns_masterformat_text, outputformat = dns_masterformat_text;
  // The raw version is 1 unless -F raw=0 asks for the older value; plain "raw" leaves it alone.
  std::uint32_t rawversion = 1, serialnum = 0;
  bool snset = false, logdump = false;
  std::FILE *errout = stdout;
  char *endp;
  int c;

  // The parser's own messages are turned off because the '?' case below prints them.
  qel_commandline_errprint = false;
  while ((c = qel_commandline_parse(argc, argv, "c:df:hi:jk:L:m:n:qr:s:t:o:vw:DF:M:S:T:W:")) != -1) {
    switch (c) {
    case 'c':
      classname = qel_commandline_argument;
      break;
    case 'd':
      debug++;
      break;
    case 'f':
      inputformatstr = qel_commandline_argument;
      break;
    case 'F':
      outputformatstr = qel_commandline_argument;
      break;
    case 'h':
      // No break is needed, since usage() does not return. Asking for help therefore also exits
      // with status 1.
      usage();
    case 'i':
      set_integrity(qel_commandline_argument);
      break;
    case 'j':
      nomerge = false;
      break;
    case 'k':
      set_mode('k', qel_commandline_argument, DNS_ZONEOPT_CHECKNAMES, DNS_ZONEOPT_CHECKNAMESFAIL);
      break;
    case 'L':
      errno = 0;
      serialnum = (std::uint32_t)strtol(qel_commandline_argument, &endp, 0);
      if (*endp != '\0') {
        fprintf(stderr, "source serial number must be numeric");
        exit(1);
      }
      // A separate flag is kept so that a serial of 0 can be told from no -L at all.
      snset = true;
      break;
    case 'm':
      set_mode('m', qel_commandline_argument, DNS_ZONEOPT_CHECKMX, DNS_ZONEOPT_CHECKMXFAIL);
      break;
    case 'n':
      set_mode('n', qel_commandline_argument, DNS_ZONEOPT_CHECKNS, DNS_ZONEOPT_CHECKNSFAIL);
      break;
    case 'o':
      output_filename = qel_commandline_argument;
      break;
    case 'q':
      quiet++;
      break;
    case 'r':
      set_mode('r', qel_commandline_argument, DNS_ZONEOPT_CHECKDUPRECORDS, DNS_ZONEOPT_CHECKDUPRECORDSFAIL);
      break;
    case 's':
      if (strcmp(qel_commandline_argument, "full") == 0)
        outputstyle = &dns_master_style_full;
      else if (strcmp(qel_commandline_argument, "relative") == 0)
        outputstyle = &dns_master_style_default;
      else {
        fprintf(stderr, "unknown or unsupported style: %s\n", qel_commandline_argument);
        exit(1);
      }
      break;
    case 't': {
      // The root changes as soon as the option is met, while -w only stores its path. The working
      // directory, zone file and output file are thus all looked up inside the new root, whatever
      // the order of -t and -w.
      qel_result_t result = qel_dir_chroot(qel_commandline_argument);
      if (result != QEL_R_SUCCESS) {
        fprintf(stderr, "qel_dir_chroot: %s: %s\n", qel_commandline_argument, qel_result_totext(result));
        exit(1);
      }
      break;
    }
    case 'v':
      printf(TARN_VERSION "\n");
      exit(0);
    case 'w':
      workdir = qel_commandline_argument;
      break;
    case 'D':
      dumpzone = true;
      break;
    case 'M':
      set_cname_mode('M', qel_commandline_argument, DNS_ZONEOPT_WARNMXCNAME, DNS_ZONEOPT_IGNOREMXCNAME);
      break;
    case 'S':
      set_cname_mode('S', qel_commandline_argument, DNS_ZONEOPT_WARNSRVCNAME, DNS_ZONEOPT_IGNORESRVCNAME);
      break;
    case 'T':
      if (strcmp(qel_commandline_argument, "warn") == 0)
        zone_options |= DNS_ZONEOPT_CHECKSPF;
      else if (strcmp(qel_commandline_argument, "ignore") == 0)
        zone_options &= ~DNS_ZONEOPT_CHECKSPF;
      else {
        fprintf(stderr, "invalid argument to -T: %s\n", qel_commandline_argument);
        exit(1);
      }
      break;
    case 'W':
      if (strcmp(qel_commandline_argument, "warn") == 0)
        zone_options |= DNS_ZONEOPT_CHECKWILDCARD;
      else if (strcmp(qel_commandline_argument, "ignore") == 0)
        zone_options &= ~DNS_ZONEOPT_CHECKWILDCARD;
      break;
    case '?':
      // A literal -? arrives here too and is a request for help, so only other characters are
      // reported as invalid.
      if (qel_commandline_option != '?')
        fprintf(stderr, "%s: invalid argument -%c\n", prog_name, qel_commandline_option);
      usage();
    default:
      fprintf(stderr, "%s: unhandled option -%c\n", prog_name, qel_commandline_option);
      exit(1);
    }
  }

  if (workdir != nullptr) {
    // Done after the whole command line is read and before any zone file is opened, so relative
    // zone and output names are taken from this directory.
    qel_result_t result = qel_dir_chdir(workdir);
    if (result != QEL_R_SUCCESS) {
      fprintf(stderr, "qel_dir_chdir: %s: %s\n", workdir, qel_result_totext(result));
      exit(1);
    }
  }

  if (inputformatstr != nullptr) {
    if (strcasecmp(inputformatstr, "text") == 0) {
      inputformat = dns_masterformat_text;
    } else if (strcasecmp(inputformatstr, "raw") == 0) {
      inputformat = dns_masterformat_raw;
    } else if (strncasecmp(inputformatstr, "raw=", 4) == 0) {
      inputformat = dns_masterformat_raw;
      // Only the output side has a version to choose; the text after "raw=" is not looked at for
      // input.
      fprintf(stderr, "WARNING: input format raw, version ignored\n");
    } else {
      fprintf(stderr, "unknown file format: %s\n", inputformatstr);
      exit(1);
    }
  }
  if (outputformatstr != nullptr) {
    if (strcasecmp(outputformatstr, "text") == 0) {
      outputformat = dns_masterformat_text;
    } else if (strcasecmp(outputformatstr, "raw") == 0) {
      outputformat = dns_masterformat_raw;
    } else if (strncasecmp(outputformatstr, "raw=", 4) == 0) {
      outputformat = dns_masterformat_raw;
      char *end;
      unsigned long v = strtoul(outputformatstr + 4, &end, 10);
      // The empty case needs its own test, because strtoul then stops at the terminating null and
      // would pass as a clean 0. So raw=0 and raw=1 are accepted, while raw=, raw=1x and raw=2 are
      // refused.
      if (outputformatstr[4] == '\0' || *end != '\0' || v > 1) {
        fprintf(stderr, "unknown raw format version\n");
        exit(1);
      }
      rawversion = (std::uint32_t)v;
    } else {
      fprintf(stderr, "unknown file format: %s\n", outputformatstr);
      exit(1);
    }
  }

  if (progmode == progmode_compile) {
    // Compiling means dumping, so -D is implied. The progress text is wanted only without -q.
    dumpzone = true;
    logdump = quiet == 0;
    if (output_filename == nullptr) {
      fprintf(stderr, "output file required, but not specified\n");
      usage();
    }
  }
  if (output_filename != nullptr)
    dumpzone = true;
  if (dumpzone && (output_filename == nullptr || strcmp(output_filename, "-") == 0 ||
                   strcmp(output_filename, "/dev/fd/1") == 0 || strcmp(output_filename, "/dev/stdout") == 0)) {
    // A dump without a file name counts as going to standard output, like "-". Messages then move
    // to standard error so that they do not end up inside the zone data, and the progress text is
    // dropped. This has to come before setup_logging, which is handed errout.
    errout = stderr;
    logdump = false;
  }
  // Exactly two arguments must remain after the options: the zone name and the file.
  if (argc - qel_commandline_index != 2)
    usage();
  const char *origin = argv[qel_commandline_index];
  const char *filename = argv[qel_commandline_index + 1];

  qel_mem_t *mctx = nullptr;
  RUNTIME_CHECK(qel_mem_create(0, 0, &mctx) == QEL_R_SUCCESS);
  qel_log_t *lctx = nullptr;
  if (quiet == 0)
    RUNTIME_CHECK(setup_logging(mctx, errout, &lctx) == QEL_R_SUCCESS);
  qel_entropy_t *ectx = nullptr;
  // The hash setup takes this context, so it has to exist first; teardown runs the other way
  // round.
  RUNTIME_CHECK(qel_entropy_create(mctx, &ectx) == QEL_R_SUCCESS);
  RUNTIME_CHECK(qel_hash_create(mctx, ectx, DNS_NAME_MAXWIRE) == QEL_R_SUCCESS);
  dns_result_register();

  qel_result_t result = load_zone(mctx, origin, filename, inputformat, classname, &zone);
  // The serial is attached only after a successful load, when there is a zone to attach it to, and
  // before the dump, so that dump_zone sees it.
  if (snset && result == QEL_R_SUCCESS) {
    dns_masterrawheader_t header;
    dns_master_initrawheader(&header);
    header.flags = DNS_MASTERRAW_SOURCESERIALSET;
    header.sourceserial = serialnum;
    dns_zone_setrawdata(zone, &header);
  }

  if (result == QEL_R_SUCCESS && dumpzone) {
    if (logdump) {
      // logdump is true only in compile mode, where a missing output name has already ended in
      // usage(), so the name is not null here.
      fprintf(errout, "dump zone to %s...", output_filename);
      // The text has no newline yet, so it is flushed to show before a long dump starts.
      fflush(errout);
    }
    // Overwrites the load's result, so a failed dump suppresses the OK and makes the exit status
    // 1.
    result = dump_zone(origin, zone, output_filename, outputformat, outputstyle, rawversion);
    if (logdump)
      fprintf(errout, "done\n");
  }
  if (quiet == 0 && result == QEL_R_SUCCESS)
    fprintf(errout, "OK\n");

  if (!CHECKZONE_FREE_AT_EXIT) {
    // Nothing runs after this that could use what is left: no thread, no
    // handler at exit that frees it.
    std::fflush(nullptr);
    // _Exit runs no exit handlers and does not promise to write out buffered stdio, which is why
    // every output stream is flushed just above.
    std::_Exit(result == QEL_R_SUCCESS ? 0 : 1);
  }
  // The zone goes before the logging, hash and entropy contexts, and the memory context goes last
  // because the others were created from it.
  destroy();
  if (lctx != nullptr) {
    // Both libraries are pointed away from the log context before it is destroyed, so neither
    // keeps a dangling pointer. With -q there was no context to begin with.
    dns_log_setcontext(nullptr);
    qel_log_setcontext(nullptr);
    qel_log_destroy(&lctx);
  }
  qel_hash_destroy();
  qel_entropy_detach(&ectx);
  qel_mem_destroy(&mctx);
  return result == QEL_R_SUCCESS ? 0 : 1;
}

// The daemon's start-up: command line, start-up, the run loop and the exit
// sequence (ns_main, which main.cpp runs), and the daemon-wide settings.

#include <tarnsrv/builtin.h>
#include <tarnsrv/dlz_dlopen_driver.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/main.h>
#include <tarnsrv/os.h>
#include <tarnsrv/server.h>
#include <tarnsrv/zavade.h>

#include <dns/result.h>
#include <dst/result.h>
#include <qel/app.h>
#include <qel/assertions.h>
#include <qel/backtrace.h>
#include <qel/commandline.h>
#include <qel/entropy.h>
#include <qel/error.h>
#include <qel/file.h>
#include <qel/hash.h>
#include <qel/net.h>
#include <qel/os.h>
#include <qel/result.h>
#include <qel/stdio.h>
#include <qelcc/result.h>

#include <libxml/xmlversion.h>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef TARN_VERSION
// Takes the daemon from its command line to its exit code. ns_main installs the failure handlers,
// parses the options into the global settings, creates the memory context, calls setup and stays
// in the application loop until that ends; cleanup and the memory reports follow. setup must
// change root, open the log and go to the background before create_managers makes the worker
// threads and the server is created. Errors on the way end the process through ns_main_earlyfatal,
// which writes to stderr as long as there is no log.
#define TARN_VERSION "unset"
#endif
#ifndef TARN_SRCID
#define TARN_SRCID "unset"
#endif
#ifndef TARN_CONFIGARGS
#define TARN_CONFIGARGS ""
#endif

// ---- daemon-wide settings ----

qel_log_t *ns_g_lctx = nullptr;
qel_logcategory_t *ns_g_categories = nullptr;
qel_logmodule_t *ns_g_modules = nullptr;
// Created in ns_main after the options are parsed and destroyed there once cleanup has run.
qel_mem_t *ns_g_mctx = nullptr;
qel_taskmgr_t *ns_g_taskmgr = nullptr;
qel_timermgr_t *ns_g_timermgr = nullptr;
qel_socketmgr_t *ns_g_socketmgr = nullptr;
dns_dispatchmgr_t *ns_g_dispatchmgr = nullptr;
qel_entropy_t *ns_g_entropy = nullptr;
// Set only with -t, and only if /dev/random could be opened before the change of root; otherwise
// null.
qel_entropy_t *ns_g_fallbackentropy = nullptr;
ns_server_t *ns_g_server = nullptr;
// Decides how the failure handlers end the process: abort when true, a plain exit with 1 when
// false.
bool ns_g_coreok = true;
// Set by -l or by running under the program name zavade; it also selects the usage text.
bool ns_g_slimrdonly = false;
const char *ns_g_conffile = "/usr/local/etc/tarnsrv.conf";
const char *zavade_g_conffile = "/usr/local/etc/zavade.conf";
// Records that -c was seen, as zavade_g_useresolvconf does for -C, so the pair is refused in
// either order.
bool ns_g_conffileset = false;
bool zavade_g_useresolvconf = false;
const char *zavade_g_resolvconffile = "/etc/resolv.conf";
const char *zavade_g_defaultpidfile = "/usr/local/var/run/zavade/zavade.pid";
const char *ns_g_defaultpidfile = "/usr/local/var/run/tarnsrv/tarnsrv.pid";
const char *ns_g_defaultsessionkeyfile = "/usr/local/var/run/tarnsrv/session.key";
const char *ns_g_keyfile = "/usr/local/etc/tarnctl.key";
int ns_g_debuglevel = 0;
const char *ns_g_engine = nullptr;
bool ns_g_foreground = false;
bool ns_g_logstderr = false;
unsigned int ns_g_cpus = 0;
unsigned int ns_g_cpus_detected = 1;
unsigned int ns_g_udpdisp = 0;
// 0 means that no -p was given, as the option accepts only 1 to 65535.
std::uint16_t ns_g_port = 0;
std::uint16_t zavade_g_listenport = 0;
const char *ns_g_chrootdir = nullptr;
const char *ns_g_username = nullptr;
bool ns_g_clienttest = false, ns_g_nosoa = false, ns_g_noaa = false, ns_g_nosyslog = false, ns_g_nonearest = false;
const char *ns_g_product = "TARN";
const char *ns_g_version = TARN_VERSION;
const char *ns_g_description = "";
const char *ns_g_srcid = TARN_SRCID;
const char *ns_g_configargs = TARN_CONFIGARGS;
const char *ns_g_builder = "make";
// The limits as found at start-up, read before ns_os_adjustnofile is called.
qel_resourcevalue_t ns_g_initstacksize = 0, ns_g_initdatasize = 0, ns_g_initcoresize = 0, ns_g_initopenfiles = 0;
qel_time_t ns_g_boottime;
bool ns_g_memstatistics = false;
std::uint16_t ns_g_udpsize = 4096;
unsigned int ns_g_listen = 3;
cfg_parser_t *ns_g_parser = nullptr;
cfg_obj_t *ns_g_config = nullptr;
const cfg_obj_t *ns_g_defaults = nullptr;
cfg_aclconfctx_t *ns_g_aclconfctx = nullptr;
qel_stats_t *ns_client_requests = nullptr;

namespace {

char program_name[256] = "tarnsrv";
char saved_command_line[512];
char absolute_conffile[1024];
bool want_stats = false;
unsigned int maxsocks = 0;
unsigned int maxudp = 0;
// A heap copy owned by ns_main_setmemstats; null means no statistics file is written.
char *memstats = nullptr;

struct ns_memdebugflag_t {
  const char *name;
  unsigned int value;
};
const ns_memdebugflag_t mem_debug_flags[] = {
    {"trace", QEL_MEM_DEBUGTRACE}, {"record", QEL_MEM_DEBUGRECORD}, {"usage", QEL_MEM_DEBUGUSAGE},
    {"size", QEL_MEM_DEBUGSIZE},   {"mctx", QEL_MEM_DEBUGCTX},      {nullptr, 0},
};

const char usage_text[] =
    "usage: tarnsrv [-4|-6] [-c conffile] [-d debuglevel] [-E engine] [-f|-g]\n"
    "             [-n number_of_cpus] [-p port] [-s] [-t chrootdir] [-u username]\n"
    "             [-m {usage|trace|record|size|mctx}]\n";
const char zavade_usage_text[] =
    "usage: slimrd [-4|-6] [-c conffile | -C resolvconffile] [-d debuglevel]\n"
    "              [-f|-g] [-n number_of_cpus] [-p port] [-P listen-port] [-s]\n"
    "              [-t chrootdir] [-u username] [-i pidfile]\n"
    "              [-m {usage|trace|record|size|mctx}]\n";

void zavade_usage() { std::fputs(zavade_usage_text, stderr); }

void usage() {
  if (ns_g_slimrdonly) {
    zavade_usage();
    return;
  }
  std::fputs(usage_text, stderr);
}

// Writes to the log once ns_g_lctx exists and to stderr until then, since options and early set-up
// can fail before there is a log.
void early_vmessage(int level, const char *format, va_list args) {
  if (ns_g_lctx != nullptr) {
    qel_log_vwrite(ns_g_lctx, QEL_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, level, format, args);
  } else {
    std::fprintf(stderr, "%s: ", program_name);
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
  }
}

// Needs an existing log: unlike early_vmessage it has no stderr path for a null ns_g_lctx. The
// format attribute lets the compiler check the arguments.
void main_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void main_log(int level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  qel_log_vwrite(ns_g_lctx, QEL_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, level, format, args);
  va_end(args);
}

// Installed by ns_main as the callback for failed assertions. It reports the condition, with a
// back trace if one can be taken, and then ends the process, so execution does not continue past a
// broken invariant.
[[noreturn, maybe_unused]] void assertion_failed(const char *file, int line, qel_assertiontype_t type, const char *cond) {
  if (ns_g_lctx != nullptr) {
    // A failure inside the handler takes the library's own path.
    qel_assertion_setcallback(nullptr);
    void *tracebuf[128];
    int nframes = 0;
    qel_result_t result = qel_backtrace_gettrace(tracebuf, 128, &nframes);
    if (result == QEL_R_SUCCESS && nframes > 0) {
      main_log(QEL_LOG_CRITICAL, "%s:%d: %s(%s) failed%s", file, line, qel_assertion_typetotext(type), cond,
               ", back trace");
      for (int i = 0; i < nframes; i++) {
        const char *fname = nullptr;
        unsigned long offset = 0;
        if (qel_backtrace_getsymbol(tracebuf[i], &fname, &offset) == QEL_R_SUCCESS)
          main_log(QEL_LOG_CRITICAL, "#%d %p in %s()+0x%lx", i, tracebuf[i], fname, offset);
        else
          main_log(QEL_LOG_CRITICAL, "#%d %p in ??", i, tracebuf[i]);
      }
    } else {
      main_log(QEL_LOG_CRITICAL, "%s:%d: %s(%s) failed%s", file, line, qel_assertion_typetotext(type), cond, "");
    }
    main_log(QEL_LOG_CRITICAL, "exiting (due to assertion failure)");
  } else {
    std::fprintf(stderr, "%s:%d: %s(%s) failed\n", file, line, qel_assertion_typetotext(type), cond);
    std::fflush(stderr);
  }
  if (ns_g_coreok) std::abort();
  std::exit(1);
}

[[noreturn, maybe_unused]] void library_fatal_error(const char *file, int line, const char *format, va_list args) {
  if (ns_g_lctx != nullptr) {
    // Back to the library's default, so a fatal error raised while this one is being logged does
    // not come back here.
    qel_error_setfatal(nullptr);
    main_log(QEL_LOG_CRITICAL, "%s:%d: fatal error:", file, line);
    qel_log_vwrite(ns_g_lctx, QEL_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, QEL_LOG_CRITICAL, format, args);
    main_log(QEL_LOG_CRITICAL, "exiting (due to fatal error in library)");
  } else {
    std::fprintf(stderr, "%s:%d: fatal error: ", file, line);
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
  }
  if (ns_g_coreok) std::abort();
  std::exit(1);
}

// Reports and returns, unlike the two handlers above, so the caller goes on and has to deal with
// the error itself.
[[maybe_unused]] void library_unexpected_error(const char *file, int line, const char *format, va_list args) {
  if (ns_g_lctx != nullptr) {
    main_log(QEL_LOG_ERROR, "%s:%d: unexpected error:", file, line);
    qel_log_vwrite(ns_g_lctx, QEL_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, QEL_LOG_ERROR, format, args);
  } else {
    std::fprintf(stderr, "%s:%d: unexpected error: ", file, line);
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
  }
}

// Joins the arguments for the start-up log line, each after a space. Characters other than
// letters, digits and - _ . / get a backslash, so an argument of a, blank, b keeps its blank but
// shows it as part of the word.
void save_command_line(int argc, char *argv[]) {
  char *dst = saved_command_line;
  char *eob = saved_command_line + sizeof(saved_command_line);
  bool truncated = false;
  for (int i = 1; i < argc && !truncated; i++) {
    if (dst == eob) {
      truncated = true;
      break;
    }
    *dst++ = ' ';
    for (const char *src = argv[i]; *src != '\0'; src++) {
      unsigned char c = (unsigned char)*src;
      bool quote = !(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/');
      // A quoted character needs two bytes and is not split: if only one is left, the text counts
      // as truncated.
      if (dst + (quote ? 2 : 1) > eob) {
        truncated = true;
        break;
      }
      if (quote) *dst++ = '\\';
      *dst++ = (char)c;
    }
  }
  // Here the buffer is full or has at most one byte left. The last four bytes are overwritten with
  // three dots and the terminator, which ends exactly at the end of the buffer.
  if (dst == eob || truncated) {
    std::strcpy(eob - 4, "...");
  } else {
    *dst = '\0';
  }
}

// Trailing characters, negative numbers and numbers above INT_MAX end the program, so callers need
// no error path. 80x is not numeric, and 4294967297 is out of range rather than 1.
int parse_int(const char *arg, const char *desc) {
  char *endp;
  // strtol leaves errno alone on success, so an old ERANGE has to be cleared first.
  errno = 0;
  long tmp = std::strtol(arg, &endp, 10);
  if (*endp != '\0') ns_main_earlyfatal("%s '%s' must be numeric", desc, arg);
  // A number beyond int is out of range, never wrapped.
  if (tmp < 0 || tmp > INT_MAX || errno == ERANGE) ns_main_earlyfatal("%s '%s' out of range", desc, arg);
  return (int)tmp;
}

// Takes comma-separated names and ORs their values into *ret: for usage,size it matches usage,
// skips 5 + 1 characters and matches size. An unknown or empty name, as after a trailing comma,
// ends the program.
void set_flags(const char *arg, const ns_memdebugflag_t *defs, unsigned int *ret) {
  for (;;) {
    std::size_t arglen = std::strcspn(arg, ",");
    const ns_memdebugflag_t *def;
    for (def = defs; def->name != nullptr; def++) {
      if (arglen == std::strlen(def->name) && std::memcmp(arg, def->name, arglen) == 0) {
        *ret |= def->value;
        break;
      }
    }
    if (def->name == nullptr) ns_main_earlyfatal("unrecognized flag '%.*s'", (int)arglen, arg);
    if (arg[arglen] == '\0') break;
    arg += arglen + 1;
  }
}

void print_version_line() {
  std::printf("%s %s", ns_g_product, ns_g_version);
  if (*ns_g_description != '\0') std::printf(" %s", ns_g_description);
}

// Runs before the memory context and the log exist, so string options are kept as pointers to the
// arguments, not copies, and errors go to stderr. Conflicts and bad values end the process here,
// so setup can take the settings as they are.
[[maybe_unused]] void parse_command_line(int argc, char *argv[]) {
  bool disable4 = false, disable6 = false;
  int ch;
  save_command_line(argc, argv);
  qel_commandline_errprint = false;
  while ((ch = qel_commandline_parse(argc, argv, "46c:C:d:E:fFgi:lm:n:N:p:P:sS:t:T:U:u:vVx:")) != -1) {
    switch (ch) {
      case '4':
        // disable4 is set by -6 and disable6 by -4, so the pair is caught in either order, while
        // repeating the same option passes.
        if (disable4) ns_main_earlyfatal("cannot specify -4 and -6");
        if (qel_net_probeipv4() != QEL_R_SUCCESS) ns_main_earlyfatal("IPv4 not supported by OS");
        qel_net_disableipv6();
        disable6 = true;
        break;
      case '6':
        if (disable6) ns_main_earlyfatal("cannot specify -4 and -6");
        if (qel_net_probeipv6() != QEL_R_SUCCESS) ns_main_earlyfatal("IPv6 not supported by OS");
        qel_net_disableipv4();
        disable4 = true;
        break;
      case 'c':
        ns_g_conffile = qel_commandline_argument;
        // Both configuration paths are replaced because -l, which selects the mode, may still
        // follow on the command line.
        zavade_g_conffile = qel_commandline_argument;
        if (zavade_g_useresolvconf) ns_main_earlyfatal("cannot specify -c and -C");
        ns_g_conffileset = true;
        break;
      case 'C':
        zavade_g_resolvconffile = qel_commandline_argument;
        if (ns_g_conffileset) ns_main_earlyfatal("cannot specify -c and -C");
        zavade_g_useresolvconf = true;
        break;
      case 'd': ns_g_debuglevel = parse_int(qel_commandline_argument, "debug level"); break;
      case 'E': ns_g_engine = qel_commandline_argument; break;
      case 'f': ns_g_foreground = true; break;
      case 'g':
        ns_g_foreground = true;
        ns_g_logstderr = true;
        break;
      case 'i': zavade_g_defaultpidfile = qel_commandline_argument; break;
      case 'l': ns_g_slimrdonly = true; break;
      // Parsing comes before ns_main creates the memory context, so the flags are already in place
      // by then.
      case 'm': set_flags(qel_commandline_argument, mem_debug_flags, &qel_mem_debugging); break;
      case 'N':
      case 'n':
        ns_g_cpus = (unsigned int)parse_int(qel_commandline_argument, "number of cpus");
        // 0 would read as "not set" in create_managers and bring in the detected count, so it is
        // raised to 1.
        if (ns_g_cpus == 0) ns_g_cpus = 1;
        break;
      case 'p': {
        int port = parse_int(qel_commandline_argument, "port");
        if (port < 1 || port > 65535) ns_main_earlyfatal("port '%s' out of range", qel_commandline_argument);
        ns_g_port = (std::uint16_t)port;
        break;
      }
      case 'P': {
        int port = parse_int(qel_commandline_argument, "port");
        if (port < 1 || port > 65535) ns_main_earlyfatal("port '%s' out of range", qel_commandline_argument);
        zavade_g_listenport = (std::uint16_t)port;
        break;
      }
      case 's': want_stats = true; break;
      case 'S': maxsocks = (unsigned int)parse_int(qel_commandline_argument, "max number of sockets"); break;
      case 't': ns_g_chrootdir = qel_commandline_argument; break;
      case 'T': {
        const char *a = qel_commandline_argument;
        // An unknown flag here is only reported, and start-up goes on.
        if (std::strcmp(a, "clienttest") == 0)
          ns_g_clienttest = true;
        else if (std::strcmp(a, "nosoa") == 0)
          ns_g_nosoa = true;
        else if (std::strcmp(a, "noaa") == 0)
          ns_g_noaa = true;
        else if (std::strcmp(a, "maxudp512") == 0)
          maxudp = 512;
        else if (std::strcmp(a, "maxudp1460") == 0)
          maxudp = 1460;
        else if (std::strcmp(a, "nosyslog") == 0)
          ns_g_nosyslog = true;
        else if (std::strcmp(a, "nonearest") == 0)
          ns_g_nonearest = true;
        else
          std::fprintf(stderr, "unknown -T flag '%s\n", a);
        break;
      }
      case 'U': ns_g_udpdisp = (unsigned int)parse_int(qel_commandline_argument, "number of UDP listeners per interface"); break;
      case 'u': ns_g_username = qel_commandline_argument; break;
      case 'v':
        print_version_line();
        std::printf("\n");
        std::exit(0);
      case 'V':
        print_version_line();
        std::printf(" <id:%s> built by %s with %s\n", ns_g_srcid, ns_g_builder, ns_g_configargs);
#if defined(__clang__)
        std::printf("compiled by clang %s\n", __clang_version__);
#elif defined(__GNUC__)
        std::printf("compiled by GCC %s\n", __VERSION__);
#endif
        std::printf("compiled with %s, linked to %s\n", OPENSSL_VERSION_TEXT, OpenSSL_version(OPENSSL_VERSION));
        std::printf("compiled with libxml2 version: %s\n", LIBXML_DOTTED_VERSION);
        std::exit(0);
      case 'F':
        /* FALLTHROUGH */
      case '?':
        usage();
        // -? itself asks for help and exits with 0. An unknown letter, or -F, is what
        // qel_commandline_option holds otherwise, and that is a fatal error.
        if (qel_commandline_option == '?') std::exit(0);
        ns_main_earlyfatal("unknown option '-%c'", qel_commandline_option);
      default: ns_main_earlyfatal("parsing options returned %d", ch);
    }
  }
  // The index is that of the first argument that is not an option. The daemon takes no such
  // arguments, so a remainder is an error.
  argc -= qel_commandline_index;
  if (argc > 0) {
    usage();
    ns_main_earlyfatal("extra command line arguments");
  }
}

// Creates the shared managers, with the hash set up last because it is given the entropy source. A
// failure returns at once and leaves what was already made in the globals; setup then ends the
// process, so nothing is undone here.
qel_result_t create_managers() {
  if (ns_g_cpus == 0) ns_g_cpus = ns_g_cpus_detected;
  qel_log_write(ns_g_lctx, QEL_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, QEL_LOG_INFO,
                "found %u CPU%s, using %u worker thread%s", ns_g_cpus_detected, ns_g_cpus_detected == 1 ? "" : "s",
                ns_g_cpus, ns_g_cpus == 1 ? "" : "s");
  // Listeners default to the detected CPUs but may not exceed the worker threads: 8 CPUs with -n 4
  // and no -U give 8, then 4.
  if (ns_g_udpdisp == 0) ns_g_udpdisp = ns_g_cpus_detected;
  if (ns_g_udpdisp > ns_g_cpus) ns_g_udpdisp = ns_g_cpus;
  qel_log_write(ns_g_lctx, QEL_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, QEL_LOG_INFO,
                "using %u UDP listener%s per interface", ns_g_udpdisp, ns_g_udpdisp == 1 ? "" : "s");

  qel_result_t result = qel_stats_create(ns_g_mctx, &ns_client_requests, 1);
  if (result != QEL_R_SUCCESS) {
    UNEXPECTED_ERROR(__FILE__, __LINE__, "qel_stats_create() failed: %s", qel_result_totext(result));
    return QEL_R_UNEXPECTED;
  }
  result = qel_taskmgr_create(ns_g_mctx, ns_g_cpus, 0, &ns_g_taskmgr);
  if (result != QEL_R_SUCCESS) {
    UNEXPECTED_ERROR(__FILE__, __LINE__, "qel_taskmgr_create() failed: %s", qel_result_totext(result));
    return QEL_R_UNEXPECTED;
  }
  result = qel_timermgr_create(ns_g_mctx, &ns_g_timermgr);
  if (result != QEL_R_SUCCESS) {
    UNEXPECTED_ERROR(__FILE__, __LINE__, "qel_timermgr_create() failed: %s", qel_result_totext(result));
    return QEL_R_UNEXPECTED;
  }
  result = qel_socketmgr_create2(ns_g_mctx, &ns_g_socketmgr, maxsocks);
  if (result != QEL_R_SUCCESS) {
    UNEXPECTED_ERROR(__FILE__, __LINE__, "qel_socketmgr_create() failed: %s", qel_result_totext(result));
    return QEL_R_UNEXPECTED;
  }
  qel_socketmgr_maxudp(ns_g_socketmgr, maxudp);
  unsigned int socks = 0;
  if (qel_socketmgr_getmaxsockets(ns_g_socketmgr, &socks) == QEL_R_SUCCESS)
    qel_log_write(ns_g_lctx, QEL_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, QEL_LOG_INFO, "using up to %u sockets",
                  socks);
  result = qel_entropy_create(ns_g_mctx, &ns_g_entropy);
  if (result != QEL_R_SUCCESS) {
    UNEXPECTED_ERROR(__FILE__, __LINE__, "qel_entropy_create() failed: %s", qel_result_totext(result));
    return QEL_R_UNEXPECTED;
  }
  result = qel_hash_create(ns_g_mctx, ns_g_entropy, 255);
  if (result != QEL_R_SUCCESS) {
    UNEXPECTED_ERROR(__FILE__, __LINE__, "qel_hash_create() failed: %s", qel_result_totext(result));
    return QEL_R_UNEXPECTED;
  }
  return QEL_R_SUCCESS;
}

// Must run while the server object still exists, because its task finishes its shutdown in here.
// The null tests cover objects that were not made, such as the fallback entropy source without -t.
void destroy_managers() {
  ns_zavade_shutdown();
  // The task manager goes first: the server task's shutdown still uses the
  // timer and socket managers, and the entropy source.
  if (ns_g_taskmgr != nullptr) qel_taskmgr_destroy(&ns_g_taskmgr);
  if (ns_g_entropy != nullptr) qel_entropy_detach(&ns_g_entropy);
  if (ns_g_fallbackentropy != nullptr) qel_entropy_detach(&ns_g_fallbackentropy);
  if (ns_g_timermgr != nullptr) qel_timermgr_destroy(&ns_g_timermgr);
  if (ns_g_socketmgr != nullptr) qel_socketmgr_destroy(&ns_g_socketmgr);
  if (ns_client_requests != nullptr) qel_stats_detach(&ns_client_requests);
  qel_hash_destroy();
}

void dump_symboltable() {
  const void *addr;
  const char *fname;
  if (!qel_log_wouldlog(ns_g_lctx, QEL_LOG_DEBUG(99))) return;
  // Index 0 serves as a probe: if it has no symbol there is no table to print, and the heading is
  // left out.
  if (qel_backtrace_getsymbolfromindex(0, &addr, &fname) != QEL_R_SUCCESS) return;
  main_log(QEL_LOG_DEBUG(99), "Symbol table:");
  for (int i = 0; qel_backtrace_getsymbolfromindex(i, &addr, &fname) == QEL_R_SUCCESS; i++)
    main_log(QEL_LOG_DEBUG(99), "[%d] %p %s", i, addr, fname);
}

void setup() {
  // These calls come before ns_os_chroot, while paths still lead to the host's own files;
  // afterwards they resolve inside the new root.
  ns_os_inituserinfo(ns_g_username);
  ns_os_tzset();
  ns_os_opendevnull();

  // The device may be absent inside the new root, so it is opened now. A failure is only a
  // warning: the detach leaves the pointer null and start-up goes on without a fallback source.
  if (ns_g_chrootdir != nullptr) {
    qel_result_t result = qel_entropy_create(ns_g_mctx, &ns_g_fallbackentropy);
    if (result != QEL_R_SUCCESS) ns_main_earlyfatal("qel_entropy_create() failed: %s", qel_result_totext(result));
    result = qel_entropy_createfilesource(ns_g_fallbackentropy, "/dev/random");
    if (result != QEL_R_SUCCESS) {
      ns_main_earlywarning("could not open pre-chroot entropy source %s: %s", "/dev/random",
                           qel_result_totext(result));
      qel_entropy_detach(&ns_g_fallbackentropy);
    }
  }

  ns_g_cpus_detected = qel_os_ncpus();
  ns_os_chroot(ns_g_chrootdir);
  ns_os_minprivs();

  // The log has to be up before the first main_log call below, which has no stderr path.
  qel_result_t result = ns_log_init(ns_g_username != nullptr);
  if (result != QEL_R_SUCCESS) ns_main_earlyfatal("ns_log_init() failed: %s", qel_result_totext(result));

  // Only the forking thread survives a fork, so the daemon goes to the background before
  // create_managers makes the worker threads.
  if (!ns_g_foreground) ns_os_daemonize();

  result = qel_app_start();
  if (result != QEL_R_SUCCESS) ns_main_earlyfatal("qel_app_start() failed: %s", qel_result_totext(result));

  main_log(QEL_LOG_NOTICE, "starting %s %s%s", ns_g_product, ns_g_version, saved_command_line);
  main_log(QEL_LOG_NOTICE, "built with %s", ns_g_configargs);
  dump_symboltable();

  (void)qel_resource_getlimit(qel_resource_stacksize, &ns_g_initstacksize);
  (void)qel_resource_getlimit(qel_resource_datasize, &ns_g_initdatasize);
  (void)qel_resource_getlimit(qel_resource_coresize, &ns_g_initcoresize);
  (void)qel_resource_getlimit(qel_resource_openfiles, &ns_g_initopenfiles);
  // The limits are saved above first, so the change can be reported below and the original values
  // stay known.
  ns_os_adjustnofile();
  qel_resourcevalue_t nofile = 0;
  (void)qel_resource_getlimit(qel_resource_openfiles, &nofile);
  if (nofile != ns_g_initopenfiles)
    main_log(QEL_LOG_NOTICE, "adjusted limit on open files from %llu to %llu",
             (unsigned long long)ns_g_initopenfiles, (unsigned long long)nofile);

  // A relative path depends on the working directory, so it is resolved once here, after the
  // change of root. The buffer is static because ns_g_conffile goes on pointing at it.
  if (!qel_file_isabsolute(ns_g_conffile)) {
    result = qel_file_absolutepath(ns_g_conffile, absolute_conffile, sizeof(absolute_conffile));
    if (result != QEL_R_SUCCESS)
      ns_main_earlyfatal("could not construct absolute path of configuration file: %s",
                         qel_result_totext(result));
    ns_g_conffile = absolute_conffile;
  }

  result = qel_time_now(&ns_g_boottime);
  if (result != QEL_R_SUCCESS) ns_main_earlyfatal("qel_time_now() failed: %s", qel_result_totext(result));

  result = create_managers();
  if (result != QEL_R_SUCCESS) ns_main_earlyfatal("create_managers() failed: %s", qel_result_totext(result));

  ns_builtin_init();
  result = dlz_dlopen_init(ns_g_mctx);
  if (result != QEL_R_SUCCESS) ns_main_earlyfatal("dlz_dlopen_init() failed: %s", qel_result_totext(result));

  ns_server_create(ns_g_mctx, &ns_g_server);
}

// destroy_managers comes first because the server's task ends there and still needs the server.
// The closing message has to be written before the log is shut down.
void cleanup() {
  destroy_managers();
  ns_server_destroy(&ns_g_server);
  ns_builtin_deinit();
  dlz_dlopen_clear();
  main_log(QEL_LOG_NOTICE, "exiting");
  ns_log_shutdown();
}

}  // namespace

void ns_main_earlywarning(const char *format, ...) {
  va_list args;
  va_start(args, format);
  early_vmessage(QEL_LOG_WARNING, format, args);
  va_end(args);
}

// Ends the process with status 1, so the code after a call may rely on the checked condition. It
// works with or without a log; the second message needs one, because main_log does.
void ns_main_earlyfatal(const char *format, ...) {
  va_list args;
  va_start(args, format);
  early_vmessage(QEL_LOG_CRITICAL, format, args);
  va_end(args);
  if (ns_g_lctx != nullptr) main_log(QEL_LOG_CRITICAL, "exiting (due to early fatal error)");
  ns_os_shutdown();  // a pid file already written goes
  std::exit(1);
}

// Replaces the stored name with a private copy, so the caller's string may go away. Null only
// clears it, which is how ns_main frees the copy at the end.
void ns_main_setmemstats(const char *filename) {
  if (memstats != nullptr) {
    std::free(memstats);
    memstats = nullptr;
  }
  if (filename != nullptr) memstats = strdup(filename);
}

int ns_main(int argc, char *argv[]) {
  if (qel_file_progname(*argv, program_name, sizeof(program_name)) != QEL_R_SUCCESS)
    ns_main_earlyfatal("program name too long");
  // Settled before the options are parsed, because the usage text depends on it.
  if (std::strcmp(program_name, "zavade") == 0) ns_g_slimrdonly = true;

  qel_assertion_setcallback(assertion_failed);
  qel_error_setfatal(library_fatal_error);
  qel_error_setunexpected(library_unexpected_error);

  ns_os_init(program_name);

  dns_result_register();
  dst_result_register();
  qelcc_result_register();

  parse_command_line(argc, argv);

  // The path is opened after the change of root, so the prefix would apply twice: -t /srv/jail
  // with -c /srv/jail/t.conf leads to /srv/jail/srv/jail/t.conf. The character after the prefix is
  // checked so that /srv/jail2/t.conf does not count.
  if (ns_g_chrootdir != nullptr) {
    std::size_t len = std::strlen(ns_g_chrootdir);
    if (std::strncmp(ns_g_chrootdir, ns_g_conffile, len) == 0 &&
        (ns_g_conffile[len] == '/' || ns_g_conffile[len] == '\\'))
      ns_main_earlywarning("config filename (-c %s) contains chroot path (-t %s)", ns_g_conffile,
                           ns_g_chrootdir);
  }

  qel_result_t result = qel_mem_create(0, 0, &ns_g_mctx);
  if (result != QEL_R_SUCCESS) ns_main_earlyfatal("qel_mem_create() failed: %s", qel_result_totext(result));
  qel_mem_setname(ns_g_mctx, "main", nullptr);

  setup();

  // A reload request is handed to the server and the loop runs again. An error is reported and
  // turned into success, which ends the loop and still leads through the orderly exit below.
  do {
    result = qel_app_run();
    if (result == QEL_R_RELOAD) {
      ns_server_reloadwanted(ns_g_server);
    } else if (result != QEL_R_SUCCESS) {
      UNEXPECTED_ERROR(__FILE__, __LINE__, "qel_app_run(): %s", qel_result_totext(result));
      result = QEL_R_SUCCESS;
    }
  } while (result != QEL_R_SUCCESS);

  cleanup();

  // Both reports come after cleanup and before the context is destroyed, so they show what is
  // still allocated.
  if (want_stats) qel_mem_stats(ns_g_mctx, stdout);
  if (ns_g_memstatistics && memstats != nullptr) {
    std::FILE *fp = nullptr;
    if (qel_stdio_open(memstats, "w", &fp) == QEL_R_SUCCESS) {
      qel_mem_stats(ns_g_mctx, fp);
      (void)qel_stdio_close(fp);
    }
  }
  qel_mem_destroy(&ns_g_mctx);
  qel_mem_checkdestroyed(stderr);

  // The name comes from strdup, not from the memory context, so it can still be freed after the
  // context is gone.
  ns_main_setmemstats(nullptr);
  qel_app_finish();
  ns_os_closedevnull();
  ns_os_shutdown();
  return 0;
}

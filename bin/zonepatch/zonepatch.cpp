// zonepatch: sends DNS dynamic updates written in a small command language.
// This file is the program around it: the command line, the set-up of the
// libraries, managers, dispatchers and keys, and the teardown.
#include "zonepatch.h"

#include <cfg/cfg.h>
#include <cfg/grammar.h>
#include <dns/dispatch.h>
#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/masterdump.h>
#include <dns/opcode.h>
#include <dns/rdataclass.h>
#include <dns/result.h>
#include <qel/app.h>
#include <qel/buffer.h>
#include <qel/commandline.h>
#include <qel/entropy.h>
#include <qel/file.h>
#include <qel/hash.h>
#include <qel/log.h>
#include <qel/net.h>
#include <qel/parseint.h>
#include <qel/socket.h>
#include <qel/stdio.h>
#include <qel/taskmgr.h>
#include <qel/timer.h>
#include <slimr/context.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

// Used by parse_args when -l is given without -k.
#define SESSION_KEYFILE "/usr/local/var/run/tarnsrv/session.key"
#define RESOLV_CONF "/etc/resolv.conf"
// Both passes over the command line use this string. A letter added here also needs a case in
// parse_args, or its default branch ends the program.
#define OPTIONS "dDML:y:ghlovk:p:r:R::t:u:"

namespace {

// A node of the list of opened sources. It remembers the memory context it was taken from, so
// cleanup_entropy can give it back there.
struct entropysource {
  qel_entropysource_t *source;
  entropysource *next;
  qel_mem_t *mctx;
};

qel_entropy_t *entropy = nullptr;
entropysource *sources = nullptr;
qel_log_t *lctx = nullptr;
qel_logconfig_t *logconfig = nullptr;
slimr_context_t *slimctx = nullptr;
slimr_conf_t *slimconf = nullptr;
qel_taskmgr_t *taskmgr = nullptr;
qel_socketmgr_t *socketmgr = nullptr;
qel_timermgr_t *timermgr = nullptr;
dns_dispatchmgr_t *dispatchmgr = nullptr;
// This dispatcher and the next exist only when the matching have_ipv4 or have_ipv6 flag is set,
// and doshutdown tests the same flags before detaching them.
dns_dispatch_t *dispatchv4 = nullptr;
dns_dispatch_t *dispatchv6 = nullptr;
dns_dispatch_t *dispatchlocal = nullptr;  // held for a "local" address with a port
// Points at the -y argument or, for a short time, into keystore. read_sessionkey sets it back to
// null before that storage is cleared.
char *keystr = nullptr;
std::string keystore;  // keystr's storage when it was built from a key clause file
const char *keyfile = nullptr;
unsigned int logdebuglevel = 0;
bool memdebugging = false;
bool is_dst_up = false;
// Kept because the array has to be given back with the size it was allocated with, and ns_total
// can be smaller than the number of entries.
std::size_t servers_size = 0;

// These two let the resolver library take its memory from mctx, which setup_system passes as their
// arg.
void *mem_alloc(void *arg, std::size_t size) { return qel_mem_get(static_cast<qel_mem_t *>(arg), size); }
void mem_free(void *arg, void *mem, std::size_t size) { qel_mem_put(static_cast<qel_mem_t *>(arg), mem, size); }

// Runs for each -R and once more from setup_system. The first call creates the entropy object, and
// later calls add their sources to it.
void setup_entropy(qel_mem_t *mem, const char *randomfile, qel_entropy_t **ectx) {
  if (*ectx == nullptr) {
    if (qel_entropy_create(mem, ectx) != QEL_R_SUCCESS) fatal("could not create entropy object");
    sources = nullptr;
  }
  int usekeyboard = QEL_ENTROPY_KEYBOARDMAYBE;
  // The word "keyboard" is a request for keyboard input and not a file name, so the name is
  // cleared before the source is opened.
  if (randomfile != nullptr && std::strcmp(randomfile, "keyboard") == 0) {
    randomfile = nullptr;
    usekeyboard = QEL_ENTROPY_KEYBOARDYES;
  }
  qel_entropysource_t *source = nullptr;
  qel_result_t result = qel_entropy_usebestsource(*ectx, &source, randomfile, usekeyboard);
  if (result != QEL_R_SUCCESS) fatal("could not initialize entropy source: %s", qel_result_totext(result));
  // A successful call may hand back no source; only one that was returned needs a node for later
  // destruction.
  if (source != nullptr) {
    auto *s = static_cast<entropysource *>(qel_mem_get(mem, sizeof(entropysource)));
    if (s == nullptr) fatal("out of memory");
    *s = {source, sources, mem};
    sources = s;
  }
}

// Destroys the listed sources before detaching the object they feed. An empty list or a null
// object is simply passed over.
void cleanup_entropy(qel_entropy_t **ectx) {
  while (sources != nullptr) {
    entropysource *s = sources;
    sources = s->next;
    qel_entropy_destroysource(&s->source);
    qel_mem_put(s->mctx, s, sizeof(entropysource));
  }
  if (*ectx != nullptr) qel_entropy_detach(ectx);
}

[[noreturn]] void usage(const char *argv0, int option) {
  if (option != '?') std::fprintf(stderr, "%s: invalid argument -%c\n", argv0, option);
  std::fprintf(stderr,
               "usage: zonepatch [-dD] [-L level] [-l][-g | -o | -y keyname:secret | -k keyfile] [-v] [filename]\n");
  std::exit(1);
}

// First pass, made before there is a memory context. -M has to be known here because it sets
// qel_mem_debugging, which must be in place when main creates mctx. Bad options and -h also stop
// the program here, before anything is set up.
void pre_parse_args(int argc, char **argv) {
  int ch;
  while ((ch = qel_commandline_parse(argc, argv, OPTIONS)) != -1) {
    switch (ch) {
      case 'M':
        debugging = ddebugging = memdebugging = true;
        qel_mem_debugging = 3;
        break;
      case 'h': usage(argv[0], 'h');
      case '?': usage(argv[0], qel_commandline_option);
      default: break;
    }
  }
  // Rewinds the parser to argv[1], so that parse_args sees the options from the start.
  qel_commandline_reset = true;
  qel_commandline_index = 1;
}

// A numeric option's argument: its error message ends the program.
void option_number(qel_result_t result, const char *arg, const char *message) {
  if (result == QEL_R_SUCCESS) return;
  // message is itself the format, so a caller has to pass text with exactly one %s.
  std::fprintf(stderr, message, arg);
  std::exit(1);
}

// Seconds; 0 means no limit.
std::uint32_t parse_seconds(const char *arg, const char *message) {
  std::uint32_t value = 0;
  option_number(qel_parse_uint32(&value, arg, 10), arg, message);
  return value == 0 ? 4294967295U : value;
}

// Second pass, which stores the options. Settings that depend on several options are worked out
// after the loop, so the order on the command line does not matter to them.
void parse_args(int argc, char **argv, qel_mem_t *mem, qel_entropy_t **ectx) {
  int ch;
  debug("parse_args");
  while ((ch = qel_commandline_parse(argc, argv, OPTIONS)) != -1) {
    const char *arg = qel_commandline_argument;
    switch (ch) {
      case 'd': debugging = true; break;
      case 'D': debugging = ddebugging = true; break;
      // Already handled by pre_parse_args; without this case the option would fall to the default
      // branch and exit.
      case 'M': break;
      case 'l': local_only = true; break;
      case 'L': option_number(qel_parse_uint32(&logdebuglevel, arg, 10), arg, "bad library debug value '%s'\n"); break;
      case 'y': keystr = qel_commandline_argument; break;
      case 'v': usevc = true; break;
      case 'k': keyfile = arg; break;
      case 'g':
      case 'o': usegsstsig = true; break;
      case 'p': option_number(qel_parse_uint16(&dnsport, arg, 10), arg, "bad port number '%s'\n"); break;
      case 't': timeout = parse_seconds(arg, "bad timeout '%s'\n"); break;
      case 'u': udp_timeout = parse_seconds(arg, "bad udp timeout '%s'\n"); break;
      case 'r': option_number(qel_parse_uint32(&udp_retries, arg, 10), arg, "bad udp retries '%s'\n"); break;
      case 'R': setup_entropy(mem, arg, ectx); break;
      default: std::fprintf(stderr, "%s: unhandled option: %c\n", argv[0], qel_commandline_option); std::exit(1);
    }
  }
  // This test runs before -l fills in a default keyfile. So -l together with -y is accepted, and
  // setup_system then uses keystr.
  if (keyfile != nullptr && keystr != nullptr) {
    std::fprintf(stderr, "%s: cannot specify both -k and -y\n", argv[0]);
    std::exit(1);
  }
  if (local_only) {
    struct in_addr in;
    if (keyfile == nullptr) keyfile = SESSION_KEYFILE;
    if (userserver == nullptr) {
      userserver = static_cast<qel_sockaddr_t *>(qel_mem_get(mctx, sizeof(qel_sockaddr_t)));
      if (userserver == nullptr) fatal("out of memory");
    }
    in.s_addr = htonl(INADDR_LOOPBACK);
    // Built after the loop so that a -p given after -l still sets the port of the loopback server.
    qel_sockaddr_fromin(userserver, &in, dnsport);
  }
  if (usegsstsig) {
    std::fprintf(stderr, "%s: cannot specify -g\tor -o, program not linked with GSS API Library\n", argv[0]);
    std::exit(1);
  }
  if (argv[qel_commandline_index] != nullptr) {
    const char *file = argv[qel_commandline_index];
    // "-" leaves input at the standard input chosen in main, but interactive is switched off below
    // all the same.
    if (std::strcmp(file, "-") != 0) {
      qel_result_t result = qel_stdio_open(file, "r", &input);
      if (result != QEL_R_SUCCESS) {
        std::fprintf(stderr, "could not open '%s': %s\n", file, qel_result_totext(result));
        std::exit(1);
      }
    }
    interactive = false;
  }
}

// The key text "[hmac:]keyname:secret". A key asked for and not made ends
// the program: an update must never go out unsigned in its place.
void setup_keystr() {
  debug("Creating key...");
  // Example: in "hmac-md5:k1.example:S" the first colon is at 8, so parse_hmac gets 8 characters.
  // The second colon moves name to "k1.example", s to its end and secretstr to "S". With one
  // colon, name stays at the start and HMAC-MD5 is used.
  char *name = keystr;
  char *s = std::strchr(keystr, ':');
  // Turns away a text without a colon, one that starts with it, and one with nothing after it. The
  // same test is made again for the second colon.
  if (s == nullptr || s == keystr || s[1] == '\0') fatal("key option must specify [hmac:]keyname:secret");
  const dns_name_t *hmacname = dns_tsig_hmacmd5_name;
  std::uint16_t digestbits = 0;
  char *secretstr = s + 1;
  if (char *n = std::strchr(secretstr, ':'); n != nullptr) {
    if (n == secretstr || n[1] == '\0') fatal("key option must specify [hmac:]keyname:secret");
    digestbits = parse_hmac(&hmacname, keystr, (std::size_t)(s - keystr));
    name = secretstr;
    secretstr = n + 1;
    s = n;
  }
  // Inside keystr the name is followed by a colon and not by a terminator, so it is copied out for
  // the buffer and for the error message.
  std::string namestr(name, (std::size_t)(s - name));
  debug("namefromtext");
  dns_fixedname_t fkeyname;
  dns_name_t *keyname = dns_fixedname_initname(&fkeyname);
  qel_buffer_t source;
  qel_buffer_init(&source, namestr.data(), (unsigned int)namestr.size());
  qel_buffer_add(&source, (unsigned int)namestr.size());
  check_result(dns_name_fromtext(keyname, &source, dns_rootname, 0, nullptr), "dns_name_fromtext");
  debug("keycreate");
  // Set by make_tsigkey; it selects which function turns a failing result into text below.
  bool decoded = false;
  qel_result_t result = make_tsigkey(keyname, hmacname, secretstr, digestbits, &tsigkey, &decoded);
  if (result != QEL_R_SUCCESS)
    fatal("could not create key from %s: %s", namestr.c_str(),
          decoded ? dns_result_totext(result) : qel_result_totext(result));
}

// Reads a file holding a key clause and rewrites it as the text -y takes, so setup_keystr builds
// the key in both cases. Each step runs only if the one before succeeded, and the clean-up at the
// end is shared by success and failure.
qel_result_t read_sessionkey(qel_mem_t *mem, qel_log_t *log) {
  if (!qel_file_exists(keyfile)) return QEL_R_FILENOTFOUND;
  cfg_parser_t *pctx = nullptr;
  cfg_obj_t *sessionkey = nullptr;
  const cfg_obj_t *key = nullptr, *secretobj = nullptr, *algorithmobj = nullptr;
  qel_result_t result = cfg_parser_create(mem, log, &pctx);
  if (result == QEL_R_SUCCESS) result = cfg_parse_file(pctx, keyfile, &cfg_type_sessionkey, &sessionkey);
  if (result == QEL_R_SUCCESS) result = cfg_map_get(sessionkey, "key", &key);
  if (result == QEL_R_SUCCESS) {
    (void)cfg_map_get(key, "secret", &secretobj);
    (void)cfg_map_get(key, "algorithm", &algorithmobj);
    // The results of the two lookups are ignored, so a pointer that is still null is the sign of a
    // missing entry.
    if (secretobj == nullptr || algorithmobj == nullptr) fatal("key must have algorithm and secret");
    std::string algorithm = cfg_obj_asstring(algorithmobj);
    // The long form of the HMAC-MD5 name is a valid session key algorithm.
    if (strcasecmp(algorithm.c_str(), "hmac-md5.sig-alg.reg.int") == 0 ||
        strcasecmp(algorithm.c_str(), "hmac-md5.sig-alg.reg.int.") == 0)
      algorithm = "hmac-md5";
    // Algorithm hmac-sha256, key name k1 and secret S become "hmac-sha256:k1:S". The algorithm is
    // always written, so setup_keystr does not fall back to its default.
    keystore = algorithm + ":" + cfg_obj_asstring(cfg_map_getname(key)) + ":" + cfg_obj_asstring(secretobj);
    keystr = keystore.data();
    setup_keystr();
    keystr = nullptr;
    // clear() only sets the length to 0, so the characters are overwritten first.
    std::fill(keystore.begin(), keystore.end(), '\0');
    keystore.clear();
  }
  // The parsed object is destroyed through its parser, so it goes first.
  if (sessionkey != nullptr) cfg_obj_destroy(pctx, &sessionkey);
  if (pctx != nullptr) cfg_parser_destroy(&pctx);
  return result;
}

// Length of the name without its ending, for the message in setup_keyfile: "k1.private" gives 2,
// "k1.key" gives 2 and "k1." gives 2. The length tests keep at least one character, so ".key"
// stays at 4.
int basenamelen(const char *file) {
  int len = (int)std::strlen(file);
  if (len > 1 && file[len - 1] == '.') return len - 1;
  if (len > 8 && std::strcmp(file + len - 8, ".private") == 0) return len - 8;
  if (len > 4 && std::strcmp(file + len - 4, ".key") == 0) return len - 4;
  return len;
}

// Loads the key named by -k. The name is first tried as a key file pair and then as a file with a
// key clause. The result is either tsigkey or sig0key, and send_update signs with whichever is
// set.
void setup_keyfile(qel_mem_t *mem, qel_log_t *log) {
  debug("Creating key...");
  if (sig0key != nullptr) dst_key_free(&sig0key);
  dst_key_t *dstkey = nullptr;
  qel_result_t result = dst_key_fromtarnsrvfile(keyfile, nullptr, DST_TYPE_PRIVATE | DST_TYPE_KEY, mem, &dstkey);
  if (result != QEL_R_SUCCESS) {
    result = read_sessionkey(mem, log);
    if (result == QEL_R_SUCCESS) return;
    // result was replaced by the second attempt, so the reason printed is that of read_sessionkey.
    fatal("could not read key from %.*s.{private,key}: %s", basenamelen(keyfile), keyfile, qel_result_totext(result));
  }
  const dns_name_t *hmacname = nullptr;
  // The HMAC algorithms get a TSIG name here. For other numbers hmacname stays null and the key is
  // kept as a SIG(0) key.
  switch (dst_key_alg(dstkey)) {
    case 157: hmacname = dns_tsig_hmacmd5_name; break;
    case 161: hmacname = dns_tsig_hmacsha1_name; break;
    case 162: hmacname = dns_tsig_hmacsha224_name; break;
    case 163: hmacname = dns_tsig_hmacsha256_name; break;
    case 164: hmacname = dns_tsig_hmacsha384_name; break;
    case 165: hmacname = dns_tsig_hmacsha512_name; break;
    default: break;
  }
  if (hmacname != nullptr) {
    result =
        dns_tsigkey_createfromkey(dst_key_name(dstkey), hmacname, dstkey, false, nullptr, 0, 0, mem, nullptr, &tsigkey);
    dst_key_free(&dstkey);
    if (result != QEL_R_SUCCESS) fatal("could not create key from %s: %s", keyfile, qel_result_totext(result));
  } else {
    // sig0key takes its own reference before the local one is released, so the key stays alive
    // until doshutdown.
    dst_key_attach(dstkey, &sig0key);
    dst_key_free(&dstkey);
  }
}

void shutdown_program(qel_task_t *task, qel_event_t *event);

// Builds the objects in the order they need each other: logging, default servers, entropy, then
// the managers, the task, the dispatchers and the request manager. Keys come last because reading
// them needs the log context and the initialised dst library.
void setup_system() {
  ddebug("setup_system()");
  dns_result_register();
  if (qel_net_probeipv4() == QEL_R_SUCCESS) have_ipv4 = true;
  if (qel_net_probeipv6() == QEL_R_SUCCESS) have_ipv6 = true;
  if (!have_ipv4 && !have_ipv6) fatal("could not find either IPv4 or IPv6");

  check_result(qel_log_create(mctx, &lctx, &logconfig), "qel_log_create");
  qel_log_setcontext(lctx);
  dns_log_init(lctx);
  dns_log_setcontext(lctx);
  check_result(qel_log_usechannel(logconfig, "default_debug", nullptr, nullptr), "qel_log_usechannel");
  qel_log_setdebuglevel(lctx, logdebuglevel);

  if (slimr_context_create(&slimctx, mctx, mem_alloc, mem_free, SLIMR_CONTEXT_SERVERMODE) != 0)
    fatal("slimr_context_create failed");
  (void)slimr_conf_parse(slimctx, RESOLV_CONF);
  slimconf = slimr_conf_get(slimctx);
  // Only servers of a family there is a dispatcher for can be asked.
  servers_size = sizeof(qel_sockaddr_t) * (slimconf->nscount + 1U);
  // The extra entry keeps the size above 0. With no server listed there is still room for the
  // loopback address that is filled in below.
  servers = static_cast<qel_sockaddr_t *>(qel_mem_get(mctx, servers_size));
  if (servers == nullptr) fatal("out of memory");
  // ns_total rises only for a server that is kept, so the array has no gaps: three listed servers,
  // one of them IPv6 on a host without IPv6, give entries 0 and 1 and a total of 2.
  ns_total = 0;
  for (unsigned int i = 0; i < slimconf->nscount; i++) {
    const slimr_addr_t &ns = slimconf->nameservers[i];
    if (ns.family == SLIMR_ADDRTYPE_V4 && have_ipv4) {
      struct in_addr in;
      std::memcpy(&in, ns.address, 4);
      qel_sockaddr_fromin(&servers[ns_total++], &in, dnsport);
    } else if (ns.family != SLIMR_ADDRTYPE_V4 && have_ipv6) {
      struct in6_addr in6;
      std::memcpy(&in6, ns.address, 16);
      qel_sockaddr_fromin6(&servers[ns_total++], &in6, dnsport);
    }
  }
  // At least one entry must exist, since start_update takes servers[0] without a test. The
  // fallback is the local host, over IPv4 when that is available.
  if (ns_total == 0) {
    ns_total = 1;
    if (have_ipv4) {
      struct in_addr in;
      in.s_addr = htonl(INADDR_LOOPBACK);
      qel_sockaddr_fromin(&servers[0], &in, dnsport);
    } else {
      qel_sockaddr_fromin6(&servers[0], &in6addr_loopback, dnsport);
    }
  }

  setup_entropy(mctx, nullptr, &entropy);
  check_result(qel_hash_create(mctx, entropy, DNS_NAME_MAXWIRE), "qel_hash_create");
  qel_hash_init();
  check_result(dns_dispatchmgr_create(mctx, entropy, &dispatchmgr), "dns_dispatchmgr_create");
  check_result(qel_socketmgr_create(mctx, &socketmgr), "dns_socketmgr_create");
  check_result(qel_timermgr_create(mctx, &timermgr), "dns_timermgr_create");
  check_result(qel_taskmgr_create(mctx, 1, 0, &taskmgr), "qel_taskmgr_create");
  check_result(qel_task_create(taskmgr, 0, &global_task), "qel_task_create");
  // The teardown is tied to the task's shutdown, so it runs as an event on global_task, like the
  // request callbacks.
  check_result(qel_task_onshutdown(global_task, shutdown_program, nullptr), "qel_task_onshutdown");
  check_result(dst_lib_init(mctx, entropy, 0), "dst_lib_init");
  is_dst_up = true;

  // A client dispatcher on the family's wildcard address, from random ports.
  auto getudp = [](int pf, unsigned int familyattr, dns_dispatch_t **dispatchp, const char *label) {
    qel_sockaddr_t any;
    qel_sockaddr_anyofpf(&any, pf);
    check_result(dns_dispatch_getudp(dispatchmgr, socketmgr, taskmgr, &any, 65535, 4, 2, 3, 5,
                                     DNS_DISPATCHATTR_UDP | familyattr | DNS_DISPATCHATTR_EXCLUSIVE, 30, dispatchp),
                 label);
  };
  // A family the host lacks gets no dispatcher, and its pointer goes to the request manager as
  // null.
  if (have_ipv6) getudp(AF_INET6, DNS_DISPATCHATTR_IPV6, &dispatchv6, "dns_dispatch_getudp (v6)");
  if (have_ipv4) getudp(AF_INET, DNS_DISPATCHATTR_IPV4, &dispatchv4, "dns_dispatch_getudp (v4)");
  check_result(
      dns_requestmgr_create(mctx, timermgr, socketmgr, taskmgr, dispatchmgr, dispatchv4, dispatchv6, &requestmgr),
      "dns_requestmgr_create");

  // keystr comes first. With -l the file is read only as a key clause, and this has to be tested
  // before keyfile because parse_args sets keyfile for -l too.
  if (keystr != nullptr) {
    setup_keystr();
  } else if (local_only) {
    qel_result_t result = read_sessionkey(mctx, lctx);
    if (result != QEL_R_SUCCESS) fatal("can't read key from %s: %s\n", keyfile, qel_result_totext(result));
  } else if (keyfile != nullptr) {
    setup_keyfile(mctx, lctx);
  }
}

// Frees what the requests work with, and is called by maybeshutdown once none is in flight. The
// task, socket and timer managers, the logs and the memory context are left to cleanup, after the
// application loop has returned.
void doshutdown() {
  qel_task_detach(&global_task);
  if (userserver != nullptr) qel_mem_put(mctx, userserver, sizeof(qel_sockaddr_t));
  if (localaddr != nullptr) qel_mem_put(mctx, localaddr, sizeof(qel_sockaddr_t));
  userserver = localaddr = nullptr;
  if (tsigkey != nullptr) {
    ddebug("Freeing TSIG key");
    dns_tsigkey_detach(&tsigkey);
  }
  if (sig0key != nullptr) {
    ddebug("Freeing SIG(0) key");
    dst_key_free(&sig0key);
  }
  if (updatemsg != nullptr) dns_message_destroy(&updatemsg);
  // The keys and the update message are released above, before the library that holds the key code
  // is closed. The flag keeps the library from being closed if it was not started.
  if (is_dst_up) {
    ddebug("Destroy DST lib");
    dst_lib_destroy();
    is_dst_up = false;
  }
  cleanup_entropy(&entropy);
  slimr_conf_clear(slimctx);
  slimr_context_destroy(&slimctx);
  qel_mem_put(mctx, servers, servers_size);
  servers = nullptr;
  ddebug("Destroying request manager");
  // The request manager uses the dispatchers and these belong to the dispatch manager, so they are
  // released in that order.
  dns_requestmgr_detach(&requestmgr);
  ddebug("Freeing the dispatchers");
  // A null address only lets go of the dispatcher held for the "local" address.
  hold_source(nullptr);
  if (have_ipv4) dns_dispatch_detach(&dispatchv4);
  if (have_ipv6) dns_dispatch_detach(&dispatchv6);
  ddebug("Shutting down dispatch manager");
  dns_dispatchmgr_destroy(&dispatchmgr);
}

void shutdown_program(qel_task_t *task, qel_event_t *event) {
  REQUIRE(task == global_task);
  ddebug("shutdown_program()");
  qel_event_free(&event);
  // Set before maybeshutdown, so that callbacks still to come take their shutdown branch and do
  // not start new work.
  shuttingdown = true;
  maybeshutdown();
}

// Runs after the application loop has ended. The log context and then the memory context go last,
// since the steps before them still write debug text and give memory back.
void cleanup() {
  ddebug("cleanup()");
  if (answer != nullptr) dns_message_destroy(&answer);
  ddebug("Shutting down task manager");
  qel_taskmgr_destroy(&taskmgr);
  ddebug("Destroying event");
  if (global_event != nullptr) qel_event_free(&global_event);
  ddebug("Shutting down socket manager");
  qel_socketmgr_destroy(&socketmgr);
  ddebug("Shutting down timer manager");
  qel_timermgr_destroy(&timermgr);
  ddebug("Destroying hash context");
  qel_hash_destroy();
  ddebug("Destroying name state");
  dns_name_destroy();
  ddebug("Removing log context");
  qel_log_destroy(&lctx);
  ddebug("Destroying memory context");
  // Has to be printed while the context still exists.
  if (memdebugging) qel_mem_stats(mctx, stderr);
  qel_mem_destroy(&mctx);
}

}  // namespace

// A source with a port keeps one dispatcher, and so one socket, for the whole
// run, as the daemon keeps its reserved ports: each request would otherwise
// open its own, and the socket of the last one is still being closed when the
// next request binds the same port. The new one is taken before the old one
// goes, so that the same address again finds it. A failure here is the
// request's to report.
void hold_source(const qel_sockaddr_t *addr) {
  dns_dispatch_t *held = nullptr;
  // A null address or port 0 asks for no dispatcher, so held stays null and the call only releases
  // the old one.
  if (addr != nullptr && qel_sockaddr_getport(addr) != 0) {
    unsigned int attrs = DNS_DISPATCHATTR_UDP;
    attrs |= qel_sockaddr_pf(addr) == AF_INET6 ? DNS_DISPATCHATTR_IPV6 : DNS_DISPATCHATTR_IPV4;
    (void)dns_dispatch_getudp(dispatchmgr, socketmgr, taskmgr, addr, 4096, 1000, 32768, 16411, 16433, attrs, 30, &held);
  }
  if (dispatchlocal != nullptr) dns_dispatch_detach(&dispatchlocal);
  // The reference moves from held to dispatchlocal, which is null after a release or a failed
  // call. doshutdown or the next call detaches it.
  dispatchlocal = held;
}

// Can be called several times during shutdown: by shutdown_program, getinput and each request
// callback. Only a call that finds requests at 0 goes on to the teardown; with two requests out,
// the second callback does it.
void maybeshutdown() {
  ddebug("Shutting down request manager");
  dns_requestmgr_shutdown(requestmgr);
  if (requests == 0) doshutdown();
}

int main(int argc, char **argv) {
  style = &dns_master_style_debug;
  input = stdin;
  interactive = isatty(0) != 0;
  check_result(qel_app_start(), "qel_app_start");
  // The two passes stand on either side of qel_mem_create: -M must act before it, while parse_args
  // may allocate from mctx.
  pre_parse_args(argc, argv);
  check_result(qel_mem_create(0, 0, &mctx), "qel_mem_create");
  parse_args(argc, argv, mctx, &entropy);
  setup_system();
  // Queues the first getinput on global_task, which setup_system has just created. The rest of the
  // work is done by events inside qel_app_run.
  check_result(qel_app_onrun(mctx, global_task, getinput, nullptr), "qel_app_onrun");
  (void)qel_app_run();
  cleanup();
  qel_app_finish();
  // An update that failed without ending the program gives 2, and bad options have already left
  // with 1.
  return seenerror ? 2 : 0;
}

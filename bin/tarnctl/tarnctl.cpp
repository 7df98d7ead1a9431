// tarnctl: sends one command to a running tarnsrv over the control channel
// and prints its answer. It reads tarnctl.conf (or the control key file
// alone), connects to the server's addresses in turn, fetches the
// connection's nonce with a "null" request, then sends the command with it.

#include "util.h"

#include <cfg/cfg.h>
#include <cfg/grammar.h>
#include <dns/name.h>
#include <qel/app.h>
#include <qel/assertions.h>
#include <qel/commandline.h>
#include <qel/file.h>
#include <qel/log.h>
#include <qel/mem.h>
#include <qel/net.h>
#include <qel/random.h>
#include <qel/result.h>
#include <qel/sockaddr.h>
#include <qel/socket.h>
#include <qel/stdtime.h>
#include <qel/task.h>
#include <qel/taskmgr.h>
#include <qelcc/cc.h>
#include <qelcc/ccmsg.h>
#include <qelcc/symtab.h>
#include <tarn9/getaddresses.h>

#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>

#ifndef TARN_VERSION
// Carries one command to a server and turns its answer into output and an exit status. Start-up
// reads the options, then the configuration for key, port and addresses, joins the arguments into
// one string and starts the event loop. From there each event handler starts the next step:
// connect, ask for a nonce, send the command with it, read the answer. The steps share the socket,
// one request buffer and three counters of outstanding operations, and the loop ends when no send
// or read is pending. Most errors end the program on the spot through fatal().
#define TARN_VERSION "unknown"
#endif

// The room in serveraddrs. Configured addresses beyond it are reported and dropped.
#define SERVERADDRS 10
#define DEFAULT_PORT 953
#define MAXSECRET 1024
// Includes the four-byte length prefix, so the rendered message itself may take at most 2044
// bytes.
#define MAXREQUEST 2048
// One mebibyte, the limit set on the reply reader, so that a length announced by the peer can't
// demand unlimited memory.
#define MAXREPLY (1024U * 1024U)
// Seconds between a request's creation time and its expiry time.
#define MESSAGE_LIFE 60

// This and verbose stand outside the unnamed namespace, so other source files can link to them.
const char *progname;
bool verbose = false;

namespace {

const char *const closed_text =
    "connection to remote host closed\nThis may indicate that\n* the remote server is using an older version of "
    "the command protocol,\n* this host is not authorized to connect,\n* the clocks are not synchronized, or\n* "
    "the key is invalid.";

// Storage for the name that progname points to, so it must last as long as the program.
char program[256];
const char *admin_conffile = "/usr/local/etc/tarnctl.conf";
const char *admin_keyfile = "/usr/local/etc/tarnctl.key";
// Set when -c was given. A missing configuration file is then fatal, where otherwise the key file
// would be tried.
bool c_flag = false;
const char *servername = nullptr;
const char *keyname = nullptr;
// 0 means not chosen yet; parse_config then fills it from the configuration or from DEFAULT_PORT.
unsigned int remoteport = 0;
// Only the first nserveraddrs entries are filled, and currentaddr is the index of the one being
// tried.
qel_sockaddr_t serveraddrs[SERVERADDRS];
int nserveraddrs = 0;
int currentaddr = 0;
// The source addresses to bind before connecting. They start as the wildcard addresses, and the
// two flags record that a value was chosen, so that -b wins over the configuration.
qel_sockaddr_t local4, local6;
bool local4set = false, local6set = false;
unsigned char secretarray[MAXSECRET];
// An empty region until parse_config decodes the key. Every request is signed and every reply
// checked with it.
qelcc_region_t secret = {secretarray, secretarray};
const char *command = nullptr;
char *args = nullptr;
std::size_t argslen = 0;
// Starts at a random value in main and goes up by one before each request, so the two requests of
// a run carry different serials.
std::uint32_t serial;
// The value the server gave for this connection; 0 means it gave none, and then neither the
// request nor the final check uses one.
std::uint32_t nonce = 0;
// Set when the server's answer holds an error text; it makes the exit status 1 although the
// exchange itself worked.
bool failed = false;
bool showmemstats = false;

qel_mem_t *mctx = nullptr;
qel_socketmgr_t *socketmgr = nullptr;
qel_taskmgr_t *taskmgr = nullptr;
qel_task_t *task = nullptr;
qel_log_t *lctx = nullptr;
qel_socket_t *sock = nullptr;
qelcc_ccmsg_t ccmsg;
// Shared by both requests of a run: four bytes of length, then the message.
unsigned char databuf[MAXREQUEST];
// Operations started but not yet reported back. Each start adds one and its handler takes one off;
// maybe_finish relies on sends and recvs being exact.
int connects = 0, sends = 0, recvs = 0;

// Does not return. Asking for help exits with 0, a wrong call with 1.
[[noreturn]] void usage(int status) {
  std::fprintf(stderr,
"Usage: %s [-b address] [-c config] [-s server] [-p port]\n"
               "\t[-k key-file ] [-y key] [-V] command\n"
               "\n"
               "command is one of the following:\n"
               "\n"
               "  reload\tReload configuration file and zones.\n"
               "  reload zone [class [view]]\n"
               "\t\tReload a single zone.\n"
               "  refresh zone [class [view]]\n"
               "\t\tSchedule immediate maintenance for a zone.\n"
               "  retransfer zone [class [view]]\n"
               "\t\tRetransfer a single zone without checking serial number.\n"
               "  freeze\tSuspend updates to all dynamic zones.\n"
               "  freeze zone [class [view]]\n"
               "\t\tSuspend updates to a dynamic zone.\n"
               "  thaw\t\tEnable updates to all dynamic zones and reload them.\n"
               "  thaw zone [class [view]]\n"
               "\t\tEnable updates to a frozen dynamic zone and reload it.\n"
               "  sync [-clean]\tDump changes to all dynamic zones to disk, and optionally\n"
               "\t\tremove their journal files.\n"
               "  sync [-clean] zone [class [view]]\n"
               "\t\tDump a single zone's changes to disk, and optionally\n"
               "\t\tremove its journal file.\n"
               "  notify zone [class [view]]\n"
               "\t\tResend NOTIFY messages for the zone.\n"
               "  reconfig\tReload configuration file and new zones only.\n"
               "  sign zone [class [view]]\n"
               "\t\tUpdate zone keys, and sign as needed.\n"
               "  loadkeys zone [class [view]]\n"
               "\t\tUpdate keys without signing immediately.\n"
               "  stats\t\tWrite server statistics to the statistics file.\n"
               "  querylog newstate\n"
               "\t\tEnable / disable query logging.\n"
               "  dumpdb [-all|-cache|-zones] [view ...]\n"
               "\t\tDump cache(s) to the dump file (tarnsrv_dump.db).\n"
               "  secroots [view ...]\n"
               "\t\tWrite security roots to the secroots file.\n"
               "  stop\t\tSave pending updates to master files and stop the server.\n"
               "  stop -p\tSave pending updates to master files and stop the server\n"
               "\t\treporting process id.\n"
               "  halt\t\tStop the server without saving pending updates.\n"
               "  halt -p\tStop the server without saving pending updates reporting\n"
               "\t\tprocess id.\n"
               "  trace\t\tIncrement debugging level by one.\n"
               "  trace level\tChange the debugging level.\n"
               "  notrace\tSet debugging level to 0.\n"
               "  flush \tFlushes all of the server's caches.\n"
               "  flush [view]\tFlushes the server's cache for a view.\n"
               "  flushname name [view]\n"
               "\t\tFlush the given name from the server's cache(s)\n"
               "  flushtree name [view]\n"
               "\t\tFlush all names under the given name from the server's cache(s)\n"
               "  status\tDisplay status of the server.\n"
               "  recursing\tDump the queries that are currently recursing (tarnsrv.recursing)\n"
               "  tsig-list\tList all currently active TSIG keys, including both statically\n"
               "\t\tconfigured and TKEY-negotiated keys.\n"
               "  tsig-delete keyname [view]\t\n"
               "\t\tDelete a TKEY-negotiated TSIG key.\n"
               "  validation newstate [view]\n"
               "\t\tEnable / disable DNSSEC validation.\n"
               "  addzone [\"file\"] zone [class [view]] { zone-options }\n"
               "\t\tAdd zone to given view. Requires new-zone-file option.\n"
               "  delzone [\"file\"] zone [class [view]]\n"
               "\t\tRemoves zone from given view. Requires new-zone-file option.\n"
               "  signing -list zone [class [view]]\n"
               "\t\tList the private records showing the state of DNSSEC\n"
               "\t\tsigning in the given zone.\n"
               "  signing -clear <keyid>/<algorithm> zone [class [view]]\n"
               "\t\tRemove the private record that indicating the given key\n"
               "\t\thas finished signing the given zone.\n"
               "  signing -clear all zone [class [view]]\n"
               "\t\tRemove the private records for all keys that have\n"
               "\t\tfinished signing the given zone.\n"
               "  signing -nsec3param none zone [class [view]]\n"
               "\t\tRemove NSEC3 chains from zone.\n"
               "  signing -nsec3param hash flags iterations salt zone [class [view]]\n"
               "\t\tAdd NSEC3 chain to zone if already signed.\n"
               "\t\tPrime zone with NSEC3 chain if not yet signed.\n"
               "  *restart\tRestart the server.\n"
               "\n"
               "* == not yet implemented\n"
               "Version: %s\n"
               , progname, TARN_VERSION);
  std::exit(status);
}

// ---- the exchange ----

void tarnctl_connected(qel_task_t *task, qel_event_t *event);
void tarnctl_senddone(qel_task_t *task, qel_event_t *event);
void tarnctl_recvnonce(qel_task_t *task, qel_event_t *event);
void tarnctl_recvdone(qel_task_t *task, qel_event_t *event);

std::uint32_t now_seconds() {
  qel_stdtime_t now;
  qel_stdtime_get(&now);
  return now;
}

// A request with the command text (and the nonce, when there is one),
// rendered with its length prefix into databuf; the number of bytes to send.
unsigned int make_request(const char *type, std::uint32_t withnonce) {
  qelcc_sexpr_t *request = nullptr;
  std::uint32_t now = now_seconds();
  // Runs for every request, so a second request is never mistaken for a repeat of the first by its
  // serial.
  serial++;
  // The message is valid from now until now + 60, so one created at 1000 expires at 1060. The
  // server judges this by its own clock, which is why clock differences matter.
  check_step(qelcc_cc_createmessage(1, nullptr, nullptr, serial, now, now + MESSAGE_LIFE, &request),
             "create message");
  qelcc_sexpr_t *data = qelcc_alist_lookup(request, "_data");
  if (data == nullptr) fatal("_data section missing");
  if (qelcc_cc_definestring(data, "type", type) == nullptr) fatal("out of memory");
  // The first request is made with 0 and has no _nonce field. The command's request carries the
  // value back in the control section, which ties it to this connection.
  if (withnonce != 0) {
    qelcc_sexpr_t *ctrl = qelcc_alist_lookup(request, "_ctrl");
    if (ctrl == nullptr) fatal("_ctrl section missing");
    if (qelcc_cc_defineuint32(ctrl, "_nonce", withnonce) == nullptr) fatal("out of memory");
  }
  // Rendering starts four bytes in, to leave space for the length that is known only afterwards.
  qelcc_region_t r = {databuf + 4, databuf + sizeof(databuf)};
  check_step(qelcc_cc_towire(request, &r, &secret), "render message");
  qelcc_sexpr_free(&request);
  // qelcc_cc_towire moves r.start past what it wrote, so the difference is the message length. A
  // message of 300 bytes gets the prefix 00 00 01 2c in network byte order, and 304 is returned;
  // the prefix does not count itself.
  std::uint32_t len = (std::uint32_t)(r.start - (databuf + 4));
  std::uint32_t be = htonl(len);
  std::memcpy(databuf, &be, 4);
  return len + 4;
}

void send_request(unsigned int length) {
  // The region refers to databuf directly, so the buffer has to stay unchanged until the bytes
  // have gone out.
  qel_region_t r = {databuf, length};
  check_step(qel_socket_send(sock, &r, task, tarnctl_senddone, nullptr), "send message");
  sends++;
}

void schedule_recv(qel_taskaction_t action) {
  // The action runs once a whole length-prefixed message has arrived or the read has failed;
  // read_reply sorts out which.
  check_step(qelcc_ccmsg_readmessage(&ccmsg, task, action, nullptr), "schedule recv");
  recvs++;
}

// The reply of a completed read, verified with the secret.
qelcc_sexpr_t *read_reply(qel_event_t *event) {
  // The read is over whatever its result, so it is taken off the count first.
  recvs--;
  qel_result_t result = ccmsg.result;
  qel_event_free(&event);
  // A server that rejects a request may simply close the connection without a word, so end of file
  // gets the text listing the likely causes.
  if (result == QEL_R_EOF) fatal("%s", closed_text);
  if (result != QEL_R_SUCCESS) fatal("recv failed: %s", qel_result_totext(result));
  qelcc_sexpr_t *reply = nullptr;
  qelcc_region_t source;
  qelcc_ccmsg_toregion(&ccmsg, &source);
  // The secret is passed so that the signature is checked during parsing; a reply that fails the
  // check ends the program before any of its fields are used.
  check_step(qelcc_cc_fromwire(&source, &reply, &secret), "parse message");
  return reply;
}

void maybe_finish() {
  // The last send's completion and the final reply can arrive in either order, so both handlers
  // call this and the later one ends the loop. After the nonce request's send the final answer is
  // still to come, and the read scheduled beforehand keeps recvs above zero.
  if (sends != 0 || recvs != 0) return;
  // Detaching also clears sock, so the clean-up in main finds nothing left to cancel.
  qel_socket_detach(&sock);
  qel_task_shutdown(task);
  RUNTIME_CHECK(qel_app_shutdown() == QEL_R_SUCCESS);
}

void tarnctl_startconnect(const qel_sockaddr_t *addr, qel_task_t *task) {
  char socktext[QEL_SOCKADDR_FORMATSIZE];
  qel_sockaddr_format(addr, socktext, sizeof(socktext));
  notify("using server %s (%s)", servername, socktext);
  int pf = addr->type.sa.sa_family;
  // A family other than IPv4 or IPv6 is taken as a local socket path, which gets no source address
  // bound to it.
  qel_sockettype_t type = pf == AF_INET || pf == AF_INET6 ? qel_sockettype_tcp : qel_sockettype_unix;
  check_step(qel_socket_create(socketmgr, pf, type, &sock), "create socket");
  // Binding must come before connecting, or the system would choose the source address itself.
  // This is done even for the wildcard address.
  if (pf == AF_INET) check_step(qel_socket_bind(sock, &local4, 0), "bind socket");
  if (pf == AF_INET6) check_step(qel_socket_bind(sock, &local6, 0), "bind socket");
  check_step(qel_socket_connect(sock, addr, task, tarnctl_connected, nullptr), "connect");
  connects++;
}

void tarnctl_start(qel_task_t *task, qel_event_t *event) {
  // The event only starts the exchange and carries nothing that is needed, so it is freed before
  // the first address is tried.
  qel_event_free(&event);
  currentaddr = 0;
  tarnctl_startconnect(&serveraddrs[currentaddr], task);
}

// Tries the next address after a failure, or begins the exchange with the nonce request. With
// three addresses the index runs from 0 to 2, and a failure at 2 raises it to 3, which ends the
// program with the last error. A cancelled connect is fatal at once and tries no other address.
void tarnctl_connected(qel_task_t *task, qel_event_t *event) {
  auto *sevent = (qel_socketevent_t *)event;
  qel_result_t result = sevent->result;
  connects--;
  if (result != QEL_R_SUCCESS) {
    char socktext[QEL_SOCKADDR_FORMATSIZE];
    // Formatted before currentaddr moves on, so the message names the address that failed.
    qel_sockaddr_format(&serveraddrs[currentaddr], socktext, sizeof(socktext));
    if (result != QEL_R_CANCELED && ++currentaddr < nserveraddrs) {
      notify("connection failed: %s: %s", socktext, qel_result_totext(result));
      // The old socket must be released first, because tarnctl_startconnect overwrites sock with a
      // new one.
      qel_socket_detach(&sock);
      qel_event_free(&event);
      tarnctl_startconnect(&serveraddrs[currentaddr], task);
      return;
    }
    fatal("connect failed: %s: %s", socktext, qel_result_totext(result));
  }
  unsigned int length = make_request("null", 0);
  qelcc_ccmsg_init(mctx, sock, &ccmsg);
  qelcc_ccmsg_setmaxsize(&ccmsg, MAXREPLY);
  // The read is scheduled before the send, so recvs is already 1 when the send completes. In the
  // opposite order, an exchange could look finished to maybe_finish with an answer still due.
  schedule_recv(tarnctl_recvnonce);
  send_request(length);
  qel_event_free(&event);
}

// Takes the nonce from the first reply and sends the real command with it. The first reply's data
// section is not looked at, since the request was made only for the nonce.
void tarnctl_recvnonce(qel_task_t *, qel_event_t *event) {
  qelcc_sexpr_t *reply = read_reply(event);
  qelcc_sexpr_t *ctrl = qelcc_alist_lookup(reply, "_ctrl");
  if (ctrl == nullptr) fatal("_ctrl section missing");
  nonce = 0;
  // A server that sends no nonce is accepted: the value is set back to 0, and both make_request
  // and check_final then leave the nonce out.
  if (qelcc_cc_lookupuint32(ctrl, "_nonce", &nonce) != QEL_R_SUCCESS) nonce = 0;
  // Overwrites databuf, which still holds the first request. That one has been answered, so its
  // bytes have already left.
  unsigned int length = make_request(args, nonce);
  qelcc_ccmsg_cancelread(&ccmsg);
  schedule_recv(tarnctl_recvdone);
  send_request(length);
  qelcc_sexpr_free(&reply);
}

// A reply that is not the answer to this connection's command (another
// nonce, or a time far from ours) is a replay or a forgery.
void check_final(qelcc_sexpr_t *reply) {
  qelcc_sexpr_t *ctrl = qelcc_alist_lookup(reply, "_ctrl");
  if (ctrl == nullptr) fatal("_ctrl section missing");
  std::uint32_t rnonce = 0, sent = 0;
  // A missing nonce counts the same as a wrong one, provided that the server gave one earlier.
  if (nonce != 0 && (qelcc_cc_lookupuint32(ctrl, "_nonce", &rnonce) != QEL_R_SUCCESS || rnonce != nonce))
    fatal("parse message: %s", qel_result_totext(QELCC_R_AUTHFAIL));
  std::uint32_t now = now_seconds();
  // The reply's time may lie at most QELCC_DUP_WINDOW seconds before or after the local clock,
  // with both ends allowed. A reply without a time is refused as well.
  if (qelcc_cc_lookupuint32(ctrl, "_tim", &sent) != QEL_R_SUCCESS || sent + QELCC_DUP_WINDOW < now ||
      sent - QELCC_DUP_WINDOW > now)
    fatal("parse message: %s", qel_result_totext(QELCC_R_TIMESKEW));
}

void tarnctl_recvdone(qel_task_t *, qel_event_t *event) {
  qelcc_sexpr_t *reply = read_reply(event);
  // Must come before the data section is read, so that nothing from a stale or foreign reply is
  // printed.
  check_final(reply);
  qelcc_sexpr_t *data = qelcc_alist_lookup(reply, "_data");
  if (data == nullptr) fatal("no data section in response");
  char *errormsg = nullptr, *textmsg = nullptr;
  // The two fields are independent: an error text goes to stderr and makes the run fail, and a
  // normal text goes to stdout. Either may be absent, so NOTFOUND is not reported; other lookup
  // errors are.
  qel_result_t result = qelcc_cc_lookupstring(data, "err", &errormsg);
  if (result == QEL_R_SUCCESS) {
    failed = true;
    std::fprintf(stderr, "%s: '%s' failed: %s\n", progname, command, errormsg);
  } else if (result != QEL_R_NOTFOUND) {
    std::fprintf(stderr, "%s: parsing response failed: %s\n", progname, qel_result_totext(result));
  }
  result = qelcc_cc_lookupstring(data, "text", &textmsg);
  if (result == QEL_R_SUCCESS) {
    // An empty text prints nothing, not even a blank line.
    if (textmsg[0] != '\0') std::printf("%s\n", textmsg);
  } else if (result != QEL_R_NOTFOUND) {
    std::fprintf(stderr, "%s: parsing response failed: %s\n", progname, qel_result_totext(result));
  }
  // Freed only after both strings have been printed, since this function keeps no copies of them.
  qelcc_sexpr_free(&reply);
  maybe_finish();
}

// Used for both requests. Only the completion of the last one can end the loop, through
// maybe_finish.
void tarnctl_senddone(qel_task_t *, qel_event_t *event) {
  auto *sevent = (qel_socketevent_t *)event;
  qel_result_t result = sevent->result;
  sends--;
  if (result != QEL_R_SUCCESS) fatal("send failed: %s", qel_result_totext(result));
  qel_event_free(&event);
  maybe_finish();
}

// ---- configuration ----

void get_addresses(const char *host, in_port_t port) {
  int count = 0;
  qel_result_t result;
  // A leading slash marks the path of a local socket, which fills one entry and has no use for the
  // port. A host name may fill several entries, up to the space left. The caller must make sure
  // that at least one entry is free.
  if (*host == '/') {
    result = qel_sockaddr_frompath(&serveraddrs[nserveraddrs], host);
    if (result == QEL_R_SUCCESS) count = 1;
  } else {
    result = tarn9_getaddresses(host, port, &serveraddrs[nserveraddrs], SERVERADDRS - nserveraddrs, &count);
  }
  if (result != QEL_R_SUCCESS) fatal("couldn't get address for '%s': %s", host, qel_result_totext(result));
  nserveraddrs += count;
}

const cfg_obj_t *map_get(const cfg_obj_t *map, const char *name) {
  const cfg_obj_t *obj = nullptr;
  // A null map gives null just like a missing entry, so callers can look things up in options
  // without checking whether there is such a block.
  if (map == nullptr || cfg_map_get(map, name, &obj) != QEL_R_SUCCESS) return nullptr;
  return obj;
}

// A whole decimal number from 1 to 65535, or 0.
unsigned int parse_port(const char *text) {
  char *end = nullptr;
  // strtoul reports overflow only through errno and does not clear it on success, so an old value
  // would look like an error.
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 10);
  // The whole text must be used up: "953" gives 953, while "953x", an empty text and "70000" give
  // 0. The minus sign needs its own test because strtoul accepts it and wraps the value round.
  if (*text == '\0' || *text == '-' || *end != '\0' || errno != 0 || v > 65535) return 0;
  return (unsigned int)v;
}

void parse_config(qel_mem_t *mctx, qel_log_t *lctx, const char *keyname, cfg_parser_t **pctxp, cfg_obj_t **configp) {
  const cfg_type_t *conftype = &cfg_type_tarnctlconf;
  const char *conffile = admin_conffile;
  const cfg_obj_t *options = nullptr, *server = nullptr, *key = nullptr;

  // Prefers the configuration file and falls back to the key file alone, but only when -c was not
  // given. The warning appears when both files exist and the default configuration is used,
  // because the key file is then ignored.
  if (!qel_file_exists(conffile)) {
    conffile = admin_keyfile;
    conftype = &cfg_type_tarnctlkey;
    if (c_flag) fatal("%s does not exist", admin_conffile);
    if (!qel_file_exists(conffile)) fatal("neither %s nor %s was found", admin_conffile, admin_keyfile);
  } else if (!c_flag && qel_file_exists(admin_keyfile)) {
    std::fprintf(stderr, "WARNING: key file (%s) exists, but using default configuration file (%s)\n",
                 admin_keyfile, admin_conffile);
  }
  // True when the file holds nothing but a key. There are then no options or server statements, so
  // server and options stay null below and the built-in defaults apply.
  bool keyfilemode = conftype == &cfg_type_tarnctlkey;

  check_step(cfg_parser_create(mctx, lctx, pctxp), "create parser");
  if (cfg_parse_file(*pctxp, conffile, conftype, configp) != QEL_R_SUCCESS)
    fatal("could not load tarnctl configuration");
  cfg_obj_t *config = *configp;

  if (!keyfilemode) options = map_get(config, "options");

  // A key file names no server, so without -s the local host is meant.
  if (keyfilemode && servername == nullptr) servername = "127.0.0.1";
  if (servername == nullptr && options != nullptr) {
    const cfg_obj_t *defserver = map_get(options, "default-server");
    if (defserver != nullptr) servername = cfg_obj_asstring(defserver);
  }
  if (servername == nullptr) fatal("no server specified and no default");

  if (!keyfilemode) {
    const cfg_obj_t *servers = map_get(config, "server");
    // The first statement whose name matches, ignoring case, is used. Finding none is not an
    // error: server stays null, and main later resolves servername itself.
    for (const cfg_listelt_t *elt = cfg_list_first(servers); elt != nullptr; elt = cfg_list_next(elt)) {
      const cfg_obj_t *s = cfg_listelt_value(elt);
      if (strcasecmp(cfg_obj_asstring(cfg_map_getname(s)), servername) == 0) {
        server = s;
        break;
      }
    }
  }

  // A server statement without its own key falls back to the default key.
  if (keyname == nullptr && !keyfilemode) {
    // The key name is chosen in the order -y, the server's own key, default-key. In key file mode
    // this is skipped, as that file's one key is used whatever its name.
    const cfg_obj_t *defkey = nullptr;
    if (server != nullptr && map_get(server, "key") != nullptr) {
      check_step(cfg_map_get(server, "key", &defkey), "get key for server");
    } else if (options != nullptr) {
      check_step(cfg_map_get(options, "default-key", &defkey), "get default key");
    } else {
      fatal("no key for server and no default");
    }
    keyname = cfg_obj_asstring(defkey);
  }

  if (keyfilemode) {
    check_step(cfg_map_get(config, "key", &key), "get key");
  } else {
    const cfg_obj_t *keys = nullptr;
    check_step(cfg_map_get(config, "key", &keys), "get config key list");
    // Takes the first key whose name matches, ignoring case. The name may come from -y or from a
    // statement that refers to an undefined key, so finding none is fatal.
    for (const cfg_listelt_t *elt = cfg_list_first(keys); elt != nullptr; elt = cfg_list_next(elt)) {
      const cfg_obj_t *k = cfg_listelt_value(elt);
      if (strcasecmp(cfg_obj_asstring(cfg_map_getname(k)), keyname) == 0) {
        key = k;
        break;
      }
    }
    if (key == nullptr) fatal("no key definition for name %s", keyname);
  }

  const cfg_obj_t *secretobj = map_get(key, "secret"), *algorithmobj = map_get(key, "algorithm");
  if (secretobj == nullptr || algorithmobj == nullptr) fatal("key must have algorithm and secret");
  const char *algorithm = cfg_obj_asstring(algorithmobj);
  // The secret region carries no algorithm with it, so any other algorithm is refused here, before
  // the key is used.
  if (strcasecmp(algorithm, "hmac-md5") != 0) fatal("unsupported algorithm: %s", algorithm);

  // The decoder moves r.start past the bytes it wrote, and that becomes the end of the secret. For
  // example, 24 base64 characters ending in two padding signs decode to 16 bytes, so secret.end is
  // secretarray + 16.
  qelcc_region_t r = {secretarray, secretarray + sizeof(secretarray)};
  check_step(qelcc_base64_decode(cfg_obj_asstring(secretobj), &r), "decode base64 secret");
  secret.start = secretarray;
  secret.end = r.start;

  // The port is chosen in the order -p, the server's port, default-port, 953. It has to be settled
  // before the address loop, which uses it for addresses that have no port of their own.
  if (remoteport == 0) {
    const cfg_obj_t *portobj = server != nullptr ? map_get(server, "port") : nullptr;
    if (portobj == nullptr && options != nullptr) portobj = map_get(options, "default-port");
    if (portobj != nullptr) {
      std::uint32_t p = cfg_obj_asuint32(portobj);
      if (p == 0 || p > 65535) fatal("port %u out of range", p);
      remoteport = p;
    } else {
      remoteport = DEFAULT_PORT;
    }
  }

  const cfg_obj_t *addresses = server != nullptr ? map_get(server, "addresses") : nullptr;
  for (const cfg_listelt_t *elt = cfg_list_first(addresses); elt != nullptr; elt = cfg_list_next(elt)) {
    const cfg_obj_t *address = cfg_listelt_value(elt);
    if (cfg_obj_issockaddr(address)) {
      // Works on a copy, because the configuration object is const and the port may have to be
      // filled in. Port 0 means that none was written.
      qel_sockaddr_t sa = *cfg_obj_assockaddr(address);
      if (qel_sockaddr_getport(&sa) == 0) qel_sockaddr_setport(&sa, (in_port_t)remoteport);
      if (nserveraddrs < SERVERADDRS) {
        serveraddrs[nserveraddrs++] = sa;
      } else {
        char socktext[QEL_SOCKADDR_FORMATSIZE];
        qel_sockaddr_format(&sa, socktext, sizeof(socktext));
        std::fprintf(stderr, "too many address: %s: dropped\n", socktext);
      }
    } else {
      const char *name = cfg_obj_asstring(cfg_tuple_get(address, "name"));
      const cfg_obj_t *portobj = cfg_tuple_get(address, "port");
      // A host name with its own port overrides remoteport for that entry only.
      unsigned int port = remoteport;
      if (portobj != nullptr && cfg_obj_isuint32(portobj)) {
        port = cfg_obj_asuint32(portobj);
        if (port == 0 || port > 65535) fatal("port %u out of range", port);
      }
      // Keeps the precondition of get_addresses that a slot is free; one name may still use up all
      // the remaining slots.
      if (nserveraddrs < SERVERADDRS)
        get_addresses(name, (in_port_t)port);
      else
        std::fprintf(stderr, "too many address: %s: dropped\n", name);
    }
  }

  if (!local4set) {
    const cfg_obj_t *src = server != nullptr ? map_get(server, "source-address") : nullptr;
    // In key file mode options is null, and map_get then returns null, so the wildcard address
    // from main stays.
    if (src == nullptr) src = map_get(options, "default-source-address");
    if (src != nullptr) {
      local4 = *cfg_obj_assockaddr(src);
      local4set = true;
    }
  }
  if (!local6set) {
    const cfg_obj_t *src = server != nullptr ? map_get(server, "source-address-v6") : nullptr;
    if (src == nullptr) src = map_get(options, "default-source-address-v6");
    if (src != nullptr) {
      local6 = *cfg_obj_assockaddr(src);
      local6set = true;
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  progname = qel_file_progname(argv[0], program, sizeof(program)) == QEL_R_SUCCESS ? program : "tarnctl";
  // Set before the options are read, so -b can replace them. They must always hold a valid
  // address, because every IPv4 or IPv6 socket is bound.
  qel_sockaddr_any(&local4);
  qel_sockaddr_any6(&local6);

  qel_result_t result = qel_app_start();
  if (result != QEL_R_SUCCESS) fatal("qel_app_start() failed: %s", qel_result_totext(result));

  int ch;
  struct in_addr in;
  struct in6_addr in6;
  // Turns off the parser's own messages, so a bad option is reported once, by the '?' case below.
  qel_commandline_errprint = false;
  while ((ch = qel_commandline_parse(argc, argv, "b:c:hk:Mmp:s:Vy:")) != -1) {
    switch (ch) {
      case 'b':
        // The text is tried as IPv4 first, then as IPv6. Each family has its own variable, so -b
        // can be given once for each.
        if (qel_net_pton(AF_INET, qel_commandline_argument, &in) == 1) {
          qel_sockaddr_fromin(&local4, &in, 0);
          local4set = true;
        } else if (qel_net_pton(AF_INET6, qel_commandline_argument, &in6) == 1) {
          qel_sockaddr_fromin6(&local6, &in6, 0);
          local6set = true;
        }
        break;
      case 'c':
        admin_conffile = qel_commandline_argument;
        c_flag = true;
        break;
      case 'k': admin_keyfile = qel_commandline_argument; break;
      // Has to be set before the memory context is created further down, so that tracking covers
      // its allocations from the start.
      case 'M': qel_mem_debugging = 1; break;
      case 'm': showmemstats = true; break;
      case 'p':
        remoteport = parse_port(qel_commandline_argument);
        // parse_port returns 0 for anything unusable, and 0 must not reach remoteport unnoticed,
        // since there it means that no port was given.
        if (remoteport == 0) fatal("port '%s' out of range", qel_commandline_argument);
        break;
      case 's': servername = qel_commandline_argument; break;
      case 'V': verbose = true; break;
      case 'y': keyname = qel_commandline_argument; break;
      case '?':
        // The parser returns '?' both for an unknown option and for a literal -?. The first is an
        // error; the second falls through to the help text.
        if (qel_commandline_option != '?') {
          std::fprintf(stderr, "%s: invalid argument -%c\n", progname, qel_commandline_option);
          usage(1);
        }
        [[fallthrough]];
      case 'h': usage(0);
      default:
        std::fprintf(stderr, "%s: unhandled option -%c\n", progname, qel_commandline_option);
        std::exit(1);
    }
  }
  // Moves past the options, so argv[0] is now the command and the rest are its arguments.
  argc -= qel_commandline_index;
  argv += qel_commandline_index;
  if (argc < 1) usage(1);

  serial = qel_random_get();

  check_step(qel_mem_create(0, 0, &mctx), "create memory context");
  check_step(qel_socketmgr_create(mctx, &socketmgr), "create socket manager");
  check_step(qel_taskmgr_create(mctx, 1, 0, &taskmgr), "create task manager");
  // All socket events go to this one task, and a task runs its events one at a time. The handlers
  // can therefore use the shared counters and buffers without locks.
  check_step(qel_task_create(taskmgr, 0, &task), "create task");
  qel_logconfig_t *logconfig = nullptr;
  check_step(qel_log_create(mctx, &lctx, &logconfig), "create logging context");
  qel_log_setcontext(lctx);
  check_step(qel_log_settag(logconfig, progname), "setting log tag");
  qel_logdestination_t destination = {};
  destination.file.stream = stderr;
  destination.file.versions = QEL_LOG_ROLLNEVER;
  check_step(qel_log_createchannel(logconfig, "stderr", QEL_LOG_TOFILEDESC, QEL_LOG_INFO, &destination,
                                   QEL_LOG_PRINTTAG | QEL_LOG_PRINTLEVEL),
             "creating log channel");
  // The two null arguments select every category and module, so the configuration parser's
  // messages reach stderr.
  check_step(qel_log_usechannel(logconfig, "stderr", nullptr, nullptr), "enabling log channel");

  cfg_parser_t *pctx = nullptr;
  cfg_obj_t *config = nullptr;
  // Must precede the use of servername, remoteport and serveraddrs below, all of which it may fill
  // in.
  parse_config(mctx, lctx, keyname, &pctx, &config);
  qelcc_result_register();

  command = argv[0];
  // Counts one extra byte per word, for the space after it or the final NUL: "reload example.com"
  // needs 7 + 12 = 19 bytes. The same length is needed again when the memory is returned.
  for (int i = 0; i < argc; i++) argslen += std::strlen(argv[i]) + 1;
  args = (char *)qel_mem_get(mctx, argslen);
  if (args == nullptr) fatal("%s: %s", "qel_mem_get", qel_result_totext(QEL_R_NOMEMORY));
  char *p = args;
  for (int i = 0; i < argc; i++) {
    std::size_t len = std::strlen(argv[i]);
    std::memcpy(p, argv[i], len);
    p += len;
    *p++ = ' ';
  }
  // Turns the space after the last word into the terminator. At least one word exists, as checked
  // above, so p[-1] lies inside the block.
  p[-1] = '\0';
  notify("%s", command);

  if (std::strcmp(command, "restart") == 0) fatal("'%s' is not implemented", command);

  // Reached when the server has no usable address list, as in key file mode; the server name
  // itself is then taken as a host name or a socket path.
  if (nserveraddrs == 0) get_addresses(servername, (in_port_t)remoteport);

  // The start event is delivered once the loop runs, so connecting happens inside the task like
  // all later steps. qel_app_run returns after maybe_finish has asked for the shutdown.
  check_step(qel_app_onrun(mctx, task, tarnctl_start, nullptr), "post event");
  result = qel_app_run();
  if (result != QEL_R_SUCCESS) fatal("qel_app_run() failed: %s", qel_result_totext(result));

  // After a normal exchange sock is already null. It is still set when the loop was ended some
  // other way, and the outstanding operations are then cancelled before the socket is released.
  if (sock != nullptr) {
    if (connects > 0 || sends > 0 || recvs > 0) qel_socket_cancel(sock, task, QEL_SOCKCANCEL_ALL);
    qel_socket_detach(&sock);
  }
  qel_task_detach(&task);
  qel_taskmgr_destroy(&taskmgr);
  qel_socketmgr_destroy(&socketmgr);
  qel_log_destroy(&lctx);
  qel_log_setcontext(nullptr);
  // Kept until the exchange is over, because servername and keyname may point to strings inside
  // the configuration objects. The parser is destroyed after the objects it made.
  cfg_obj_destroy(pctx, &config);
  cfg_parser_destroy(&pctx);
  qel_mem_put(mctx, args, argslen);
  qelcc_ccmsg_invalidate(&ccmsg);
  dns_name_destroy();
  // A plain memset could be dropped by the compiler, because the array is not read again;
  // OPENSSL_cleanse is made so that the wipe stays.
  OPENSSL_cleanse(secretarray, sizeof(secretarray));
  // Comes after the other releases, so what it still shows in use was not given back, and before
  // the context itself is destroyed.
  if (showmemstats) qel_mem_stats(mctx, stderr);
  qel_mem_destroy(&mctx);
  qel_app_finish();
  return failed ? 1 : 0;
}

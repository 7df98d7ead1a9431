// dnsreq-tool: send one request through the request manager and print what
// came back. Test-only.
//
//   dnsreq-tool [options] SERVER NAME [TYPE]
//   dnsreq-tool [options] -R HEXMESSAGE SERVER          a raw request
//   dnsreq-tool fetch [options] QUERY...                 fetches through a resolver (fetch.cpp)
//
//   -p port     the server's port (53)     -t      TCP (option 1)
//   -2          fetch a truncated UDP answer again over TCP (option 2)
//   -o opcode   the query's opcode (0)     -s src  source address[#port]
//   -k keyfile  a TSIG key from a key file (HMAC algorithms)
//   -y [alg:]name:secret   a TSIG key (alg defaults to hmac-sha256)
//   -0 keyfile  sign with SIG(0) using that private key
//   -T total    seconds in all (10)        -u try  seconds per UDP try (0)
//   -r retries  UDP resends (2)
//
// Output: "result 0xN TEXT" (the completion); on success "response 0xN TEXT"
// (dns_request_getresponse), "tcp yes|no", "raw HEX" (the bytes received),
// then the parsed response as text when it parsed. Exit status 0 when the
// request completed, 1 otherwise, 2 for bad usage.
#include "fetch.h"

#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/masterdump.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/request.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dst/dst.h>
#include <qel/base64.h>
#include <qel/buffer.h>
#include <qel/hex.h>
#include <qel/mem.h>
#include <qel/sockaddr.h>
#include <qel/socket.h>
#include <qel/task.h>
#include <qel/taskmgr.h>
#include <qel/thread_annotations.h>
#include <qel/timer.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Sets up the managers a request needs, sends one request and waits for its completion. main
// parses the options, builds the chain of managers, loads a key if asked, and creates the request
// from raw hex or from a message built by make_query. The completion arrives in done on a task
// thread, which prints the outcome, destroys the request and then wakes main through the lock,
// condition and flags below. main must not tear the managers down before that signal, and the
// memory context, shared by both threads, goes last.
qel_mem_t *mctx = nullptr;
qel::mutex donelock;
std::condition_variable_any donecv;  // over a qel::unique_lock
// Set under donelock once done has nothing left to release; main waits for it.
bool finished = false;
// Whether the request itself succeeded, which decides the exit status. A response that fails to
// parse does not change it.
bool completed = false;

int usage() {
  std::fprintf(stderr,
               "usage: dnsreq-tool [-t] [-2] [-p port] [-o opcode] [-s source] [-k keyfile] [-y [alg:]name:secret]\n"
               "                   [-0 sig0keyfile] [-T total] [-u per-try] [-r retries] [-R hexmessage]\n"
               "                   server [name [type]]\n");
  return 2;
}

void print_result(const char *label, qel_result_t r) { std::printf("%s 0x%x %s\n", label, r, qel_result_totext(r)); }

// Compares without regard to case and returns null for an unknown algorithm. The rows hold the
// addresses of the library's name pointers, which are read only when a row matches.
const dns_name_t *hmac_name(const std::string &alg) {
  struct {
    const char *text;
    const dns_name_t *const *name;
  } const table[] = {{"hmac-md5", &dns_tsig_hmacmd5_name},       {"hmac-sha1", &dns_tsig_hmacsha1_name},
                     {"hmac-sha224", &dns_tsig_hmacsha224_name}, {"hmac-sha256", &dns_tsig_hmacsha256_name},
                     {"hmac-sha384", &dns_tsig_hmacsha384_name}, {"hmac-sha512", &dns_tsig_hmacsha512_name}};
  for (const auto &row : table)
    if (strcasecmp(alg.c_str(), row.text) == 0) return *row.name;
  return nullptr;
}

// [alg:]name:secret
qel_result_t key_fromtext(const std::string &spec, dns_tsigkey_t **key) {
  std::string alg = "hmac-sha256", rest = spec;
  std::size_t first = spec.find(':'), second = first == std::string::npos ? first : spec.find(':', first + 1);
  if (first == std::string::npos) return DNS_R_SYNTAX;
  if (second != std::string::npos) {
    alg = spec.substr(0, first);
    rest = spec.substr(first + 1);
  }
  std::size_t colon = rest.find(':');
  const dns_name_t *algname = hmac_name(alg);
  if (algname == nullptr) return DNS_R_BADALG;
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_initname(&fn);
  qel_result_t r = dns_name_fromstring(name, rest.substr(0, colon).c_str(), 0, nullptr);
  if (r != QEL_R_SUCCESS) return r;
  // Base64 decoding never makes text longer, so the length of the rest is room enough: k:AAAA
  // reserves 6 bytes for a secret of 3.
  std::vector<unsigned char> secret(rest.size());
  qel_buffer_t sb;
  qel_buffer_init(&sb, secret.data(), (unsigned int)secret.size());
  r = qel_base64_decodestring(rest.substr(colon + 1).c_str(), &sb);
  if (r != QEL_R_SUCCESS) return r;
  return dns_tsigkey_create(name, algname, secret.data(), (int)qel_buffer_usedlength(&sb), false, nullptr, 0, 0, mctx,
                            nullptr, key);
}

// Reads the key file and wraps its key as a TSIG key, choosing the algorithm name by number. A key
// of an algorithm without an HMAC name gives DNS_R_BADALG.
qel_result_t key_fromfile(const char *file, dns_tsigkey_t **key) {
  dst_key_t *dkey = nullptr;
  qel_result_t r = dst_key_fromtarnsrvfile(file, nullptr, DST_TYPE_PRIVATE | DST_TYPE_KEY, mctx, &dkey);
  if (r != QEL_R_SUCCESS) return r;
  // Indexed by algorithm number minus 157: 161 gives entry 4, hmac-sha1, and 163 gives entry 6,
  // hmac-sha256. The null entries, 158 to 160, are refused like numbers outside the range.
  static const char *const algs[] = {"hmac-md5", nullptr, nullptr, nullptr, "hmac-sha1", "hmac-sha224",
                                     "hmac-sha256", "hmac-sha384", "hmac-sha512"};
  unsigned int a = dst_key_alg(dkey);
  const char *alg = a >= 157 && a <= 165 ? algs[a - 157] : nullptr;
  r = alg == nullptr ? DNS_R_BADALG
                     : dns_tsigkey_createfromkey(dst_key_name(dkey), hmac_name(alg), dkey, false, nullptr, 0, 0, mctx,
                                                 nullptr, key);
  // Reached on both outcomes, so the key read from the file is released here even when it was
  // refused.
  dst_key_free(&dkey);
  return r;
}

// Builds a message with a single question of class IN, and type A when no type is given. The
// message is stored in msgp before the later steps can fail, so the caller has to destroy it on an
// error too.
qel_result_t make_query(const char *qname, const char *qtype, unsigned int opcode, dns_message_t **msgp) {
  qel_result_t r = dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, msgp);
  if (r != QEL_R_SUCCESS) return r;
  dns_message_t *msg = *msgp;
  msg->opcode = (dns_opcode_t)opcode;
  dns_rdatatype_t type = dns_rdatatype_a;
  if (qtype != nullptr) {
    qel_textregion_t tr{const_cast<char *>(qtype), (unsigned int)std::strlen(qtype)};
    r = dns_rdatatype_fromtext(&type, &tr);
    if (r != QEL_R_SUCCESS) return r;
  }
  dns_name_t *n = nullptr;
  dns_rdataset_t *s = nullptr;
  // The name and the set are borrowed from the message's own pool, then linked to each other and
  // put in the question section.
  r = dns_message_gettempname(msg, &n);
  if (r == QEL_R_SUCCESS) r = dns_name_fromstring(n, qname, 0, mctx);
  if (r == QEL_R_SUCCESS) r = dns_message_gettemprdataset(msg, &s);
  if (r != QEL_R_SUCCESS) return r;
  dns_rdataset_makequestion(s, 1, type);  // class IN
  dns_message_appendset(n, s);
  dns_message_addname(msg, n, DNS_SECTION_QUESTION);
  return QEL_R_SUCCESS;
}

// Tries again with twice the space while the text does not fit: from 64 KiB up to 4 MiB, which is
// seven attempts at the utmost. A message that still does not fit, or fails in another way, prints
// nothing.
void show(dns_message_t *msg) {
  std::vector<char> space(65536);
  for (;;) {
    qel_buffer_t b;
    // The buffer is set up anew on each attempt, as growing the vector may move its storage and
    // the text has to start from the beginning.
    qel_buffer_init(&b, space.data(), (unsigned int)space.size());
    qel_result_t r = dns_message_totext(msg, &dns_master_style_debug, 0, &b);
    if (r == QEL_R_NOSPACE && space.size() < (1u << 22)) {
      space.resize(space.size() * 2);
      continue;
    }
    if (r == QEL_R_SUCCESS) std::fwrite(space.data(), 1, qel_buffer_usedlength(&b), stdout);
    return;
  }
}

// Completion callback, run on the task's thread. It prints before taking the lock, then releases
// the request and the event, and only then lets main go on.
void done(qel_task_t *, qel_event_t *event) {
  auto *rev = reinterpret_cast<dns_requestevent_t *>(event);
  dns_request_t *req = rev->request;
  print_result("result", rev->result);
  if (rev->result == QEL_R_SUCCESS) {
    dns_message_t *answer = nullptr;
    qel_result_t r = dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &answer);
    // Asks for the records in the order received, so the printed text follows the wire.
    if (r == QEL_R_SUCCESS) r = dns_request_getresponse(req, answer, DNS_MESSAGEPARSE_PRESERVEORDER);
    print_result("response", r);
    std::printf("tcp %s\n", dns_request_usedtcp(req) ? "yes" : "no");
    if (answer != nullptr) {
      // The bytes are printed even when parsing failed, which shows what the server really sent;
      // without a stored message the line stays empty after its label.
      qel_region_t *raw = dns_message_getrawmessage(answer);
      std::printf("raw ");
      for (unsigned int i = 0; raw != nullptr && i < raw->length; i++) std::printf("%02x", raw->base[i]);
      std::printf("\n");
      if (r == QEL_R_SUCCESS) show(answer);
      dns_message_destroy(&answer);
    }
  }
  // Pushes out buffered lines before main is woken.
  std::fflush(stdout);
  qel::lock_guard g(donelock);
  // Has to be read before the event is freed, since rev points to that same event.
  completed = rev->result == QEL_R_SUCCESS;
  dns_request_destroy(&req);
  qel_event_free(&event);
  // Comes after the releases above: once main sees the flag it shuts down the request manager and
  // destroys the memory context they rely on.
  finished = true;
  donecv.notify_all();
}

}  // namespace

int main(int argc, char **argv) {
  // Shifts the arguments by one so that the word fetch takes the place of the program name.
  if (argc > 1 && std::strcmp(argv[1], "fetch") == 0) return dnsreq_fetch(argc - 1, argv + 1);
  bool tcp = false, tcpretry = false;
  in_port_t port = 53;
  unsigned int opcode = 0, total = 10, pertry = 0, retries = 2;
  const char *source = nullptr, *keyfile = nullptr, *keytext = nullptr, *sig0file = nullptr, *rawhex = nullptr;
  int c;
  while ((c = getopt(argc, argv, "t2p:o:s:k:y:0:T:u:r:R:")) != -1) {
    switch (c) {
      case 't': tcp = true; break;
      case '2': tcpretry = true; break;
      case 'p': port = (in_port_t)std::strtoul(optarg, nullptr, 10); break;
      case 'o': opcode = (unsigned int)std::strtoul(optarg, nullptr, 10); break;
      case 's': source = optarg; break;
      case 'k': keyfile = optarg; break;
      case 'y': keytext = optarg; break;
      case '0': sig0file = optarg; break;
      case 'T': total = (unsigned int)std::strtoul(optarg, nullptr, 10); break;
      case 'u': pertry = (unsigned int)std::strtoul(optarg, nullptr, 10); break;
      case 'r': retries = (unsigned int)std::strtoul(optarg, nullptr, 10); break;
      case 'R': rawhex = optarg; break;
      default: return usage();
    }
  }
  argc -= optind;
  argv += optind;
  // A query needs a server and a name, with an optional type; with -R the server alone is enough.
  if (argc < 1 || (rawhex == nullptr && argc < 2) || argc > 3) return usage();

  qel_sockaddr_t server, src;
  if (qel_sockaddr_fromtext(&server, argv[0], port) != QEL_R_SUCCESS) return usage();
  // src is filled only when -s was given, so later calls pass a null pointer in its place
  // otherwise.
  if (source != nullptr && qel_sockaddr_fromtext(&src, source, 0) != QEL_R_SUCCESS) return usage();

  dns_result_register();
  if (qel_mem_create(0, 0, &mctx) != QEL_R_SUCCESS || dst_lib_init(mctx, nullptr, 0) != QEL_R_SUCCESS) return 1;
  // Everything starts out null so that the teardown at the end can tell which pieces exist after a
  // setup that stopped half way.
  qel_taskmgr_t *taskmgr = nullptr;
  qel_timermgr_t *timermgr = nullptr;
  qel_socketmgr_t *socketmgr = nullptr;
  qel_task_t *task = nullptr;
  dns_dispatchmgr_t *dispatchmgr = nullptr;
  dns_dispatch_t *disp = nullptr;
  dns_requestmgr_t *reqmgr = nullptr;
  dns_tsigkey_t *key = nullptr;
  dst_key_t *sig0key = nullptr;
  dns_message_t *msg = nullptr;
  dns_request_t *req = nullptr;
  int status = 1;
  // Each step runs only if the one before succeeded, and the order matters because later managers
  // are built from earlier ones.
  qel_result_t r = qel_taskmgr_create(mctx, 1, 0, &taskmgr);
  if (r == QEL_R_SUCCESS) r = qel_timermgr_create(mctx, &timermgr);
  if (r == QEL_R_SUCCESS) r = qel_socketmgr_create(mctx, &socketmgr);
  if (r == QEL_R_SUCCESS) r = qel_task_create(taskmgr, 0, &task);
  if (r == QEL_R_SUCCESS) r = dns_dispatchmgr_create(mctx, nullptr, &dispatchmgr);
  if (r == QEL_R_SUCCESS) {
    // As the update client opens its own: random ports on the wildcard address.
    qel_sockaddr_t any;
    // The local socket must be of the server's address family. The request manager takes one
    // dispatcher for IPv4 and one for IPv6, so the unused slot is passed as null.
    bool v6 = qel_sockaddr_pf(&server) == AF_INET6;
    if (v6) qel_sockaddr_any6(&any);
    else qel_sockaddr_any(&any);
    r = dns_dispatch_getudp(dispatchmgr, socketmgr, taskmgr, &any, 65535, 4, 2, 3, 5,
                            DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_EXCLUSIVE |
                                (v6 ? DNS_DISPATCHATTR_IPV6 : DNS_DISPATCHATTR_IPV4),
                            30, &disp);
    if (r == QEL_R_SUCCESS)
      r = dns_requestmgr_create(mctx, timermgr, socketmgr, taskmgr, dispatchmgr, v6 ? nullptr : disp,
                                v6 ? disp : nullptr, &reqmgr);
  }
  if (r == QEL_R_SUCCESS && keytext != nullptr) r = key_fromtext(keytext, &key);
  if (r == QEL_R_SUCCESS && keyfile != nullptr) r = key_fromfile(keyfile, &key);
  if (r == QEL_R_SUCCESS && sig0file != nullptr)
    r = dst_key_fromtarnsrvfile(sig0file, nullptr, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx, &sig0key);
  if (r != QEL_R_SUCCESS) {
    std::fprintf(stderr, "dnsreq-tool: setting up: %s\n", qel_result_totext(r));
  } else {
    // The two options are separate bits, so -t and -2 may be combined.
    unsigned int options = (tcp ? DNS_REQUESTOPT_TCP : 0) | (tcpretry ? DNS_REQUESTOPT_TCPRETRY : 0);
    // A raw request is sent as the given bytes: the opcode, the TSIG key and the SIG(0) key play
    // no part in this branch.
    if (rawhex != nullptr) {
      // Two digits make one byte, and the extra byte keeps the vector from being empty: 0a1b
      // reserves 3 bytes and uses 2.
      std::vector<unsigned char> wire(std::strlen(rawhex) / 2 + 1);
      qel_buffer_t b;
      qel_buffer_init(&b, wire.data(), (unsigned int)wire.size());
      r = qel_hex_decodestring(rawhex, &b);
      qel_region_t region{wire.data(), qel_buffer_usedlength(&b)};
      if (r == QEL_R_SUCCESS)
        r = dns_request_createraw(reqmgr, &region, source != nullptr ? &src : nullptr, &server, options, total, pertry,
                                  retries, task, done, nullptr, &req);
    } else {
      r = make_query(argv[1], argc > 2 ? argv[2] : nullptr, opcode, &msg);
      // The SIG(0) key is attached to the message itself, while a TSIG key is handed to the
      // request call below.
      if (r == QEL_R_SUCCESS && sig0key != nullptr) r = dns_message_setsig0key(msg, sig0key);
      if (r == QEL_R_SUCCESS)
        r = dns_request_createvia3(reqmgr, msg, source != nullptr ? &src : nullptr, &server, options, key, total,
                                   pertry, retries, task, done, nullptr, &req);
      // Also covers a message that make_query left unfinished.
      if (msg != nullptr) dns_message_destroy(&msg);
    }
    // When the request could not be created there is no completion to wait for, and status keeps
    // its initial 1.
    if (r != QEL_R_SUCCESS) {
      print_result("create", r);
    } else {
      qel::unique_lock g(donelock);
      // The predicate covers a completion that arrived before this point, which would otherwise be
      // a missed wakeup, as well as spurious wakeups. The request is not touched afterwards,
      // because done has destroyed it.
      donecv.wait(g, [] { return finished; });
      status = completed ? 0 : 1;
    }
  }
  if (sig0key != nullptr) dst_key_free(&sig0key);
  if (key != nullptr) dns_tsigkey_detach(&key);
  // Users go before what they use: the request manager is shut down and detached first, then the
  // dispatcher before its manager, and the task before the task manager.
  if (reqmgr != nullptr) {
    dns_requestmgr_shutdown(reqmgr);
    dns_requestmgr_detach(&reqmgr);
  }
  if (disp != nullptr) dns_dispatch_detach(&disp);
  if (dispatchmgr != nullptr) dns_dispatchmgr_destroy(&dispatchmgr);
  if (task != nullptr) qel_task_detach(&task);
  if (taskmgr != nullptr) qel_taskmgr_destroy(&taskmgr);
  if (timermgr != nullptr) qel_timermgr_destroy(&timermgr);
  if (socketmgr != nullptr) qel_socketmgr_destroy(&socketmgr);
  dst_lib_destroy();
  // Last, because the managers, the keys and the crypto library were all set up with this context.
  qel_mem_destroy(&mctx);
  return status;
}

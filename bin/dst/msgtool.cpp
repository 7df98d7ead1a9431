// dst-tool's whole-message commands: TSIG and SIG(0) through the message
// layer, as a client and as a server use them.
//
//   tsig-query KEY QNAME                      -> signed query (hex)
//   tsig-serve KEY SKEW HEXREQUEST            -> "result TEXT status N", then the answer (hex),
//                                                signed or carrying the TSIG error
//   tsig-check KEY HEXQUERY HEXREPLY...       -> one result text per reply (a stream after the first)
//   sig0-query KEYFILE QNAME                  -> query signed with SIG(0) (hex)
//   sig0-verify KEYFILE HEXMESSAGE            -> result text
//   tkey-serve DHKEYFILE KEY DOMAIN           -> a TKEY server on standard input: each line a
//                                                request (hex); TKEY requests get "answer HEX" or
//                                                "result TEXT", others "verify TEXT status N"
//
// KEY is NAME:ALGORITHM:BASE64SECRET[:BITS]. SKEW shifts the server's clock (seconds).
#include <dns/compress.h>
#include <dns/dnssec.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/tkey.h>
#include <dns/tsig.h>
#include <dst/dst.h>
#include <qel/base64.h>
#include <qel/buffer.h>
#include <qel/hex.h>
#include <qel/mem.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

// Runs six DNS message commands, each returning a process exit status. Keys come from a text spec
// or a key file, and messages travel as hex on the command line or on standard input. The query
// commands build a question, attach a key and render it. The checking commands decode hex, parse
// it and hand the bytes together with the parsed message to the verifier. The serving commands
// then turn that same message into the reply and render it. The helpers share one memory context,
// which the dispatcher at the end must set before a command runs.
int dst_tool_message(const std::string &cmd, int argc, char **argv, qel_mem_t *mctx);

namespace {

// The context from which the helpers allocate messages, keys and rings. It is borrowed from the
// caller of dst_tool_message and is not destroyed here.
qel_mem_t *mem = nullptr;
using bytes = std::vector<unsigned char>;

// Always returns 1, so a command can report and leave in one statement. The text goes to stderr,
// which keeps stdout for the hex and result lines that a calling script reads.
int failed(const char *what, qel_result_t r) {
  std::fprintf(stderr, "dst-tool: %s: %s\n", what, qel_result_totext(r));
  return 1;
}

// Writes two lowercase digits for each byte, with no separators, and ends the line; the bytes 0x2a
// 0x05 come out as 2a05.
void printhex(const bytes &b) {
  for (unsigned char c : b) std::printf("%02x", c);
  std::printf("\n");
}

bool fromhex(const char *text, bytes *out) {
  // The buffer starts at 65535 bytes, the largest DNS message, and is cut to the decoded length
  // afterwards. On failure it keeps its full size, so a caller must not use the contents when this
  // returns false.
  out->assign(65535, 0);
  qel_buffer_t b;
  qel_buffer_init(&b, out->data(), (unsigned int)out->size());
  if (qel_hex_decodestring(text, &b) != QEL_R_SUCCESS) return false;
  out->resize(qel_buffer_usedlength(&b));
  return true;
}

// NAME:ALGORITHM:SECRET[:BITS]
qel_result_t makekey(const char *spec, dns_tsigkey_t **key) {
  // Splits at each colon and keeps empty fields. For example k.example:hmac-sha256:c2VjcmV0:128
  // gives four parts and sets 128 bits, while k.example:hmac-sha256 gives two and is refused with
  // DNS_R_SYNTAX. The base64 alphabet has no colon, so the secret can't be split by accident.
  std::string s = spec;
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    std::size_t c = s.find(':', start);
    parts.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  if (parts.size() < 3 || parts.size() > 4) return DNS_R_SYNTAX;
  dns_fixedname_t kfn, afn;
  dns_name_t *name = dns_fixedname_initname(&kfn);
  dns_name_t *alg = dns_fixedname_initname(&afn);
  qel_result_t r = dns_name_fromstring(name, parts[0].c_str(), 0, nullptr);
  if (r == QEL_R_SUCCESS) r = dns_name_fromstring(alg, parts[1].c_str(), 0, nullptr);
  if (r != QEL_R_SUCCESS) return r;
  // The decoded secret has to fit in these 512 bytes. The decoder's result is passed straight
  // back, so no key is created from a secret it refused.
  unsigned char secret[512];
  qel_buffer_t sb;
  qel_buffer_init(&sb, secret, sizeof(secret));
  r = qel_base64_decodestring(parts[2].c_str(), &sb);
  if (r != QEL_R_SUCCESS) return r;
  // No ring is passed here. A command that looks keys up by name adds the key to its ring itself,
  // while the others attach the key directly to a message.
  r = dns_tsigkey_create(name, alg, secret, (int)qel_buffer_usedlength(&sb), false, nullptr, 0, 0, mem, nullptr, key);
  if (r == QEL_R_SUCCESS && parts.size() == 4)
    dst_key_setbits((*key)->key, (std::uint16_t)std::strtoul(parts[3].c_str(), nullptr, 10));
  return r;
}

qel_result_t render(dns_message_t *msg, bytes *out) {
  // Renders into a buffer of the largest message size, then trims it to what was written. The
  // trimming also happens after a rendering error, so the result code, not the size of the output,
  // tells whether the message is complete.
  out->assign(65535, 0);
  qel_buffer_t b;
  qel_buffer_init(&b, out->data(), (unsigned int)out->size());
  dns_compress_t cctx;
  qel_result_t r = dns_compress_init(&cctx, -1, mem);
  if (r != QEL_R_SUCCESS) return r;
  r = dns_message_renderbegin(msg, &cctx, &b);
  // Sections go out in numeric order between renderbegin and renderend, and the first failure
  // stops the loop and skips renderend.
  for (int s = 0; s < DNS_SECTION_MAX && r == QEL_R_SUCCESS; s++) r = dns_message_rendersection(msg, s, 0);
  if (r == QEL_R_SUCCESS) r = dns_message_renderend(msg);
  // Reached on every path after a successful dns_compress_init, so the compression state is
  // released even when rendering failed.
  dns_compress_invalidate(&cctx);
  out->resize(qel_buffer_usedlength(&b));
  return r;
}

qel_result_t parse(bytes &wire, dns_message_t **msgp) {
  // The message exists before its bytes are parsed, so *msgp can be set even when the result is an
  // error. A caller that carries on after a failure has to destroy it.
  qel_result_t r = dns_message_create(mem, DNS_MESSAGE_INTENTPARSE, msgp);
  if (r != QEL_R_SUCCESS) return r;
  qel_buffer_t b;
  qel_buffer_init(&b, wire.data(), (unsigned int)wire.size());
  // An initialised buffer counts as empty. Adding the length marks the bytes already in it as
  // used, which makes them the input to read.
  qel_buffer_add(&b, (unsigned int)wire.size());
  return dns_message_parse(*msgp, &b, 0);
}

// A query for QNAME/A, ID 0x2a2a.
qel_result_t query(const char *qname, dns_message_t **msgp) {
  // Returns an unrendered message, so that the caller can still attach a TSIG or SIG(0) key. As
  // with parse(), *msgp may be set when a later step fails, and the callers destroy it if it is
  // not null.
  qel_result_t r = dns_message_create(mem, DNS_MESSAGE_INTENTRENDER, msgp);
  if (r != QEL_R_SUCCESS) return r;
  dns_message_t *msg = *msgp;
  msg->id = 0x2a2a;
  msg->flags |= DNS_MESSAGEFLAG_RD;
  dns_name_t *n = nullptr;
  dns_rdataset_t *s = nullptr;
  r = dns_message_gettempname(msg, &n);
  // A temporary name has no storage of its own for the text, hence the memory context here in
  // place of the null that the fixed names use.
  if (r == QEL_R_SUCCESS) r = dns_name_fromstring(n, qname, 0, mem);
  if (r == QEL_R_SUCCESS) r = dns_message_gettemprdataset(msg, &s);
  if (r != QEL_R_SUCCESS) return r;
  dns_rdataset_makequestion(s, 1, 1);
  // The set is hung on the name first, then the name goes into the question section; from then on
  // the message holds both.
  dns_message_appendset(n, s);
  dns_message_addname(msg, n, DNS_SECTION_QUESTION);
  return QEL_R_SUCCESS;
}

int tsig_query(int argc, char **argv) {
  if (argc != 2) return 2;
  dns_tsigkey_t *key = nullptr;
  qel_result_t r = makekey(argv[0], &key);
  if (r != QEL_R_SUCCESS) return failed("key", r);
  dns_message_t *msg = nullptr;
  bytes wire;
  r = query(argv[1], &msg);
  // The key must be attached before rendering: render() takes no key, so a signature can only come
  // from what the message itself holds.
  if (r == QEL_R_SUCCESS) r = dns_message_settsigkey(msg, key);
  if (r == QEL_R_SUCCESS) r = render(msg, &wire);
  if (msg != nullptr) dns_message_destroy(&msg);
  dns_tsigkey_detach(&key);
  if (r != QEL_R_SUCCESS) return failed("render", r);
  printhex(wire);
  return 0;
}

// The server's side: check the request against a ring holding KEY, then
// answer it (the answer is signed, or carries the TSIG error, as the check
// decided).
int tsig_serve(int argc, char **argv) {
  if (argc != 3) return 2;
  dns_tsigkeyring_t *ring = nullptr;
  dns_tsigkey_t *key = nullptr;
  qel_result_t r = dns_tsigkeyring_create(mem, &ring);
  if (r == QEL_R_SUCCESS) r = makekey(argv[0], &key);
  // The ring finds a key by name, so the key is filed under the name it was created with. The
  // local reference in key stays and is detached separately at the end.
  if (r == QEL_R_SUCCESS) r = dns_tsigkeyring_add(ring, &key->name, key);
  if (r != QEL_R_SUCCESS) return failed("key", r);
  bytes request, answer;
  if (!fromhex(argv[2], &request)) return failed("request", QEL_R_BADHEX);
  dns_message_t *msg = nullptr;
  r = parse(request, &msg);
  if (r != QEL_R_SUCCESS) return failed("parse", r);
  // The shift must be set before verification, which compares the signing time with the server's
  // clock. SKEW may be negative, and text without a number counts as 0.
  dns_message_settimeadjust(msg, (int)std::strtol(argv[1], nullptr, 10));
  // The check runs over the bytes the message saved while it was parsed, because a TSIG covers the
  // wire form and not the parsed records.
  qel_buffer_t b;
  qel_buffer_init(&b, msg->saved.base, msg->saved.length);
  qel_buffer_add(&b, msg->saved.length);
  qel_result_t vr = dns_tsig_verify(&b, msg, ring, nullptr);
  // Printed before the reply is made, since dns_message_reply turns this same message into the
  // answer.
  std::printf("result %s status %u\n", qel_result_totext(vr), (unsigned int)msg->tsigstatus);
  r = dns_message_reply(msg, true);
  if (r == QEL_R_SUCCESS) {
    // A failed check is still answered, with the response code that belongs to its result. The
    // exit status is then 0 as well; only a failure to build the answer gives 1.
    if (vr != QEL_R_SUCCESS) msg->rcode = dns_result_torcode(vr);
    r = render(msg, &answer);
  }
  dns_message_destroy(&msg);
  dns_tsigkey_detach(&key);
  dns_tsigkeyring_detach(&ring);
  if (r != QEL_R_SUCCESS) return failed("answer", r);
  printhex(answer);
  return 0;
}

// The client's side: the replies to our query, the later ones as a stream.
int tsig_check(int argc, char **argv) {
  if (argc < 3) return 2;
  dns_tsigkey_t *key = nullptr;
  qel_result_t r = makekey(argv[0], &key);
  if (r != QEL_R_SUCCESS) return failed("key", r);
  bytes qwire;
  if (!fromhex(argv[1], &qwire)) return failed("query", QEL_R_BADHEX);
  dns_message_t *q = nullptr;
  r = parse(qwire, &q);
  if (r != QEL_R_SUCCESS) return failed("query", r);
  qel_buffer_t *qtsig = nullptr;
  // The query's TSIG is copied out so that the query can be destroyed at once. Replies are checked
  // against it because a response's MAC also covers the MAC of the request.
  r = dns_message_getquerytsig(q, mem, &qtsig);
  dns_message_destroy(&q);
  if (r != QEL_R_SUCCESS) return failed("query MAC", r);
  // The digest context carried from one reply to the next. Between iterations the loop owns it;
  // during a check the message holds it.
  dst_context_t *running = nullptr;
  int status = 0;
  for (int i = 2; i < argc; i++) {
    bytes wire;
    if (!fromhex(argv[i], &wire)) return failed("reply", QEL_R_BADHEX);
    dns_message_t *msg = nullptr;
    r = parse(wire, &msg);
    if (r == QEL_R_SUCCESS) {
      // False for the first reply (i is 2) and true from the second on (i is 3 or more), where the
      // message counts as a continuation of the same stream.
      msg->tcp_continuation = i > 2;
      r = dns_message_settsigkey(msg, key);
    }
    if (r == QEL_R_SUCCESS && qtsig != nullptr) r = dns_message_setquerytsig(msg, qtsig);
    if (r == QEL_R_SUCCESS) {
      // Ownership moves into the message for the check and back out afterwards. Clearing
      // msg->tsigctx before the message is destroyed leaves a single owner, which passes the
      // context to the next reply or destroys it after the loop.
      msg->tsigctx = running;
      running = nullptr;
      qel_buffer_t b;
      qel_buffer_init(&b, msg->saved.base, msg->saved.length);
      qel_buffer_add(&b, msg->saved.length);
      r = dns_tsig_verify(&b, msg, nullptr, nullptr);
      running = msg->tsigctx;
      msg->tsigctx = nullptr;
    }
    std::printf("%s\n", qel_result_totext(r));
    if (r != QEL_R_SUCCESS) status = 1;
    if (msg != nullptr) dns_message_destroy(&msg);
    // Later replies depend on the running digest, so checking stops at the first failure and the
    // remaining replies get no result line.
    if (r != QEL_R_SUCCESS) break;
  }
  if (running != nullptr) dst_context_destroy(&running);
  if (qtsig != nullptr) qel_buffer_free(&qtsig);
  dns_tsigkey_detach(&key);
  return status;
}

int sig0_query(int argc, char **argv) {
  if (argc != 2) return 2;
  dst_key_t *key = nullptr;
  // Signing needs the private half, so both parts are loaded; sig0_verify asks for the public part
  // only.
  qel_result_t r = dst_key_fromtarnsrvfile(argv[0], nullptr, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mem, &key);
  if (r != QEL_R_SUCCESS) return failed(argv[0], r);
  dns_message_t *msg = nullptr;
  bytes wire;
  r = query(argv[1], &msg);
  if (r == QEL_R_SUCCESS) r = dns_message_setsig0key(msg, key);
  if (r == QEL_R_SUCCESS) r = render(msg, &wire);
  if (msg != nullptr) dns_message_destroy(&msg);
  dst_key_free(&key);
  if (r != QEL_R_SUCCESS) return failed("render", r);
  printhex(wire);
  return 0;
}

int sig0_verify(int argc, char **argv) {
  if (argc != 2) return 2;
  dst_key_t *key = nullptr;
  qel_result_t r = dst_key_fromtarnsrvfile(argv[0], nullptr, DST_TYPE_PUBLIC, mem, &key);
  if (r != QEL_R_SUCCESS) return failed(argv[0], r);
  bytes wire;
  if (!fromhex(argv[1], &wire)) return failed("message", QEL_R_BADHEX);
  dns_message_t *msg = nullptr;
  r = parse(wire, &msg);
  if (r == QEL_R_SUCCESS) {
    qel_buffer_t b;
    qel_buffer_init(&b, wire.data(), (unsigned int)wire.size());
    qel_buffer_add(&b, (unsigned int)wire.size());
    // A message that parsed but carries no SIG(0) record is reported as not verified, and the
    // verifier is not called for it.
    r = msg->sig0 != nullptr ? dns_dnssec_verifymessage(&b, msg, key) : DNS_R_NOTVERIFIEDYET;
  }
  if (msg != nullptr) dns_message_destroy(&msg);
  dst_key_free(&key);
  std::printf("%s\n", qel_result_totext(r));
  return r == QEL_R_SUCCESS ? 0 : 1;
}

// The server side of TKEY, with a static ring holding KEY and a dynamic ring
// that lives as long as the process, so that a client can agree on a key,
// use it and delete it in one run.
int tkey_serve(int argc, char **argv) {
  if (argc != 3) return 2;
  dns_tkeyctx_t *tctx = nullptr;
  qel_result_t r = dns_tkeyctx_create(mem, nullptr, &tctx);
  if (r == QEL_R_SUCCESS)
    r = dst_key_fromtarnsrvfile(argv[0], nullptr, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE | DST_TYPE_KEY, mem,
                                &tctx->dhkey);
  if (r != QEL_R_SUCCESS) return failed(argv[0], r);
  dns_fixedname_t dfn;
  dns_name_t *domain = dns_fixedname_initname(&dfn);
  r = dns_name_fromstring(domain, argv[2], 0, nullptr);
  if (r == QEL_R_SUCCESS) {
    // The parsed name lives in a fixed name on this function's stack, so the context gets a
    // duplicate allocated from mem.
    tctx->domain = qel_mem_new<dns_name_t>(mem);
    dns_name_init(tctx->domain, nullptr);
    r = dns_name_dup(domain, mem, tctx->domain);
  }
  dns_tsigkeyring_t *statickeys = nullptr, *dynamickeys = nullptr;
  dns_tsigkey_t *key = nullptr;
  if (r == QEL_R_SUCCESS) r = dns_tsigkeyring_create(mem, &statickeys);
  if (r == QEL_R_SUCCESS) r = dns_tsigkeyring_create(mem, &dynamickeys);
  if (r == QEL_R_SUCCESS) r = makekey(argv[1], &key);
  if (r == QEL_R_SUCCESS) r = dns_tsigkeyring_add(statickeys, &key->name, key);
  if (r != QEL_R_SUCCESS) return failed("set-up", r);
  std::string line;
  while (std::getline(std::cin, line)) {
    bytes wire;
    dns_message_t *msg = nullptr;
    // A bad line is answered with a format error and the loop goes on, so one bad request does not
    // end the session. parse() may have left a message behind, hence the check before destroying
    // it.
    if (!fromhex(line.c_str(), &wire) || parse(wire, &msg) != QEL_R_SUCCESS) {
      std::printf("result %s\n", qel_result_totext(DNS_R_FORMERR));
      if (msg != nullptr) dns_message_destroy(&msg);
      std::fflush(stdout);
      continue;
    }
    // An unsigned request keeps this success value, so an unsigned TKEY request still reaches
    // dns_tkey_processquery.
    qel_result_t vr = QEL_R_SUCCESS;
    if (msg->tsig != nullptr) {
      qel_buffer_t b;
      qel_buffer_init(&b, msg->saved.base, msg->saved.length);
      qel_buffer_add(&b, msg->saved.length);
      // Both rings are searched, so a later line may be signed with a key that an earlier TKEY
      // exchange put into the dynamic ring.
      vr = dns_tsig_verify(&b, msg, statickeys, dynamickeys);
      // Records the outcome in the message, because dns_tkey_processquery is given only the
      // message and must learn from it whether the request was authenticated.
      msg->verify_attempted = true;
      msg->verified_sig = vr == QEL_R_SUCCESS;
    }
    bool tkey = false;
    if (dns_message_firstname(msg, DNS_SECTION_QUESTION) == QEL_R_SUCCESS) {
      dns_name_t *q = nullptr;
      dns_message_currentname(msg, DNS_SECTION_QUESTION, &q);
      // Only the first set of the first question name decides whether this is a TKEY request.
      tkey = q->list.head != nullptr && q->list.head->type == dns_rdatatype_tkey;
    }
    if (!tkey || vr != QEL_R_SUCCESS) {
      // The signer stays "-" unless a signature was present and verified, so a failed check never
      // prints a key name as the signer.
      char signer[DNS_NAME_FORMATSIZE] = "-";
      if (vr == QEL_R_SUCCESS && msg->tsigkey != nullptr) dns_name_format(&msg->tsigkey->name, signer, sizeof(signer));
      std::printf("verify %s status %u signer %s\n", qel_result_totext(vr), (unsigned int)msg->tsigstatus, signer);
    } else {
      // On success the request has become the response in place, which is why the same message is
      // rendered next.
      r = dns_tkey_processquery(msg, tctx, dynamickeys);
      bytes answer;
      if (r == QEL_R_SUCCESS) r = render(msg, &answer);
      if (r == QEL_R_SUCCESS) {
        std::printf("answer ");
        printhex(answer);
      } else {
        std::printf("result %s\n", qel_result_totext(r));
      }
    }
    // Stdout to a pipe is fully buffered. Without the flush, a client that waits for each answer
    // before sending its next line would wait forever.
    std::fflush(stdout);
    dns_message_destroy(&msg);
  }
  dns_tsigkey_detach(&key);
  dns_tsigkeyring_detach(&statickeys);
  dns_tsigkeyring_detach(&dynamickeys);
  dns_tkeyctx_destroy(&tctx);
  return 0;
}

}  // namespace

// 2 for a usage error, else the command's status; -1 when cmd is not one of these.
int dst_tool_message(const std::string &cmd, int argc, char **argv, qel_mem_t *mctx) {
  // Has to come before the dispatch, since every command allocates through mem.
  mem = mctx;
  if (cmd == "tsig-query") return tsig_query(argc, argv);
  if (cmd == "tsig-serve") return tsig_serve(argc, argv);
  if (cmd == "tsig-check") return tsig_check(argc, argv);
  if (cmd == "sig0-query") return sig0_query(argc, argv);
  if (cmd == "sig0-verify") return sig0_verify(argc, argv);
  if (cmd == "tkey-serve") return tkey_serve(argc, argv);
  return -1;
}

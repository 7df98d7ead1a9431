// The request manager against plain loopback sockets: one completion per
// request, resends on virtual time, TCP and the fallback to it, forged and
// hostile replies, raw requests, the message's independence after create,
// and shutdown. (TSIG and SIG(0) against an independent peer: the system tests.)
#include <dns/compress.h>
#include <dns/dispatch.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/request.h>
#include <dns/result.h>
#include <dns/statscounter.h>
#include <qel/mem.h>
#include <qel/socket.h>
#include <qel/stats.h>
#include <qel/task.h>
#include <qel/taskmgr.h>
#include <qel/timer.h>

#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "../src/dispatch_p.h"
#include "peer_util.h"

namespace {

using peer::bytes;
using namespace std::chrono_literals;

// The default result is not success, so a Done that no completion ever filled cannot pass for an
// answered request. The request pointer comes with ownership: whoever takes a Done from the box
// must destroy the request.
struct Done {
  qel_result_t result = QEL_R_UNSET;
  dns_request_t *request = nullptr;
  void *arg = nullptr;
  qel_eventtype_t type = 0;
};

// Run twice, as the dispatcher's tests: through the rings and through the epoll sets.
class Request : public ::testing::TestWithParam<bool>, protected peer::queryenv {
 protected:
  // A fatal failure inside open_env returns only from open_env itself, so it has to be looked for
  // before the managers are used. The test parameter picks the socket path before the dispatcher
  // is made on that socket manager.
  void SetUp() override {
    open_env();
    if (HasFatalFailure()) return;
    qel_socketmgr_setring(socketmgr, GetParam());
    qel_sockaddr_t any;
    qel_sockaddr_any(&any);
    ASSERT_EQ(dns_dispatch_getudp(dispmgr, socketmgr, taskmgr, &any, 65535, 4, 2, 3, 5, 0x4c, 30, &disp4),
              QEL_R_SUCCESS);
  }
  // The request manager goes before the dispatcher it was created with. It may still be null here,
  // because it is manager() and not SetUp that creates it.
  void TearDown() override {
    if (reqmgr != nullptr) dns_requestmgr_detach(&reqmgr);
    dns_dispatch_detach(&disp4);
    close_env([this] {
      // Handed over as a callback, so that close_env picks the moment in its own teardown when the
      // timers go.
      if (timermgr != nullptr) qel_timermgr_destroy(&timermgr);
    });
  }
  // Each test calls this first, as it decides the clock. On the virtual one time stands still
  // until the test calls qel_timermgr_advance, so resends and timeouts come at exact, repeatable
  // points.
  void manager(bool virtualtime = false) {
    if (virtualtime)
      ASSERT_EQ(qel_timermgr_createvirtual(mctx, nullptr, &timermgr), QEL_R_SUCCESS);
    else
      ASSERT_EQ(qel_timermgr_create(mctx, &timermgr), QEL_R_SUCCESS);
    ASSERT_EQ(dns_requestmgr_create(mctx, timermgr, socketmgr, taskmgr, dispmgr, disp4, nullptr, &reqmgr),
              QEL_R_SUCCESS);
  }
  // Runs as the task's action when a request ends. The fields are copied out before the event is
  // freed, since rev points into the same memory; the push comes last and hands the copy to the
  // test's thread.
  static void done(qel_task_t *, qel_event_t *event) {
    auto *rev = reinterpret_cast<dns_requestevent_t *>(event);
    auto *self = static_cast<Request *>(event->ev_arg);
    Done d{rev->result, rev->request, event->ev_arg, event->ev_type};
    qel_event_free(&event);
    self->box.push(d);
  }
  // A query message for name/A, made for rendering.
  dns_message_t *message(const char *name = "example.") {
    dns_message_t *msg = nullptr;
    EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg), QEL_R_SUCCESS);
    question(msg, name);
    return msg;
  }
  // The name and the rdataset are temporaries taken from the message and handed back to it by
  // dns_message_addname, so they go with the message and are not released here. A second call on
  // the same message adds a second question.
  static void question(dns_message_t *msg, const char *name) {
    dns_name_t *n = nullptr;
    EXPECT_EQ(dns_message_gettempname(msg, &n), QEL_R_SUCCESS);
    EXPECT_EQ(dns_name_fromstring(n, name, 0, msg->mctx), QEL_R_SUCCESS);
    dns_rdataset_t *s = nullptr;
    EXPECT_EQ(dns_message_gettemprdataset(msg, &s), QEL_R_SUCCESS);
    dns_rdataset_makequestion(s, 1, 1);
    // A list of one set up by hand: head and tail both point at the single rdataset.
    n->list.head = n->list.tail = s;
    dns_message_addname(msg, n, DNS_SECTION_QUESTION);
  }
  // The timeout bounds the whole exchange, udptimeout one try, and retries counts the sends after
  // the first. With the defaults a silent server gets 3 sends, at 0, 2 and 4 seconds, and the
  // request gives up at 6, inside the total of 10.
  qel_result_t create(dns_message_t *msg, const qel_sockaddr_t &dest, unsigned int options, dns_request_t **req,
                      unsigned int timeout = 10, unsigned int udptimeout = 2, unsigned int retries = 2,
                      const qel_sockaddr_t *src = nullptr) {
    return dns_request_createvia3(reqmgr, msg, src, &dest, options, nullptr, timeout, udptimeout, retries, task,
                                  done, this, req);
  }
  // A request for example./A to server, read there: the query and where it came from.
  void start(const peer::Sock &server, bytes *q, struct sockaddr_in *client, unsigned int options = 0) {
    dns_message_t *msg = message();
    // The handle is not kept. The completion carries the request, and expect_answer destroys it
    // from there.
    dns_request_t *req = nullptr;
    ASSERT_EQ(create(msg, server.addr(), options, &req), QEL_R_SUCCESS);
    dns_message_destroy(&msg);
    ASSERT_TRUE(server.recv(q, client));
  }
  // The completion of one request, and its response parsed.
  void expect_answer(const bytes &want, qel_result_t parse = QEL_R_SUCCESS) {
    Done d;
    ASSERT_TRUE(box.wait(&d));
    EXPECT_EQ(d.type, DNS_EVENT_REQUESTDONE);
    EXPECT_EQ(d.arg, this);
    ASSERT_EQ(d.result, QEL_R_SUCCESS) << qel_result_totext(d.result);
    dns_message_t *answer = nullptr;
    ASSERT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &answer), QEL_R_SUCCESS);
    // The exchange and the parse are judged apart: d.result above tells whether a reply was
    // accepted, while this call parses that reply and may fail on its own. The raw bytes are
    // compared only after a parse that worked.
    EXPECT_EQ(dns_request_getresponse(d.request, answer, DNS_MESSAGEPARSE_PRESERVEORDER), parse);
    if (parse == QEL_R_SUCCESS) {
      qel_region_t *raw = dns_message_getrawmessage(answer);
      EXPECT_EQ(bytes(raw->base, raw->base + raw->length), want);
    }
    dns_message_destroy(&answer);
    dns_request_destroy(&d.request);
  }

  qel_timermgr_t *timermgr = nullptr;
  dns_dispatch_t *disp4 = nullptr;
  dns_requestmgr_t *reqmgr = nullptr;
  // Filled by done and emptied by the test, which blocks in wait. Completions that nobody expects
  // are caught with quiet.
  peer::Mailbox<Done> box;
};

TEST_P(Request, TheMessageMayChangeRightAfterCreate) {
  manager();
  peer::Sock server(SOCK_DGRAM);
  dns_message_t *msg = message("example.");
  dns_request_t *req = nullptr;
  ASSERT_EQ(create(msg, server.addr(), 0, &req), QEL_R_SUCCESS);
  // The message is emptied and given another question before the server has read anything. The old
  // question can still arrive only if create kept nothing that points into the message.
  dns_message_reset(msg, DNS_MESSAGE_INTENTRENDER);
  question(msg, "changed.example.");
  dns_message_destroy(&msg);
  bytes q;
  struct sockaddr_in client {};
  ASSERT_TRUE(server.recv(&q, &client));
  // The id is chosen on the sending side, so the expected query is built with the id that arrived
  // and all the other bytes are compared.
  EXPECT_EQ(q, peer::query(peer::idof(q), "example"));
  bytes r = peer::reply(q, 0x84);
  server.sendto(r, client);
  expect_answer(r);
  // Once the dispatcher's task has settled, a second completion from it would already lie in the
  // box, so looking without waiting is enough.
  ASSERT_TRUE(settled(disp4->task));
  EXPECT_TRUE(box.quiet(0ms));
}

TEST_P(Request, ForgedAndHostileRepliesDoNotEndIt) {
  manager();
  peer::Sock server(SOCK_DGRAM);
  bytes q;
  struct sockaddr_in client {};
  start(server, &q, &client);
  uint16_t id = peer::idof(q);
  bytes loop = peer::reply(peer::query(id, ""));  // question name: a pointer to itself
  // The empty name is one zero byte at offset 12, right after the header. It becomes C0 0C, a
  // compression pointer to offset 12, which is its own place; a reader that follows pointers
  // without a limit would never return.
  loop[12] = 0xC0;
  loop.insert(loop.begin() + 13, 12);
  bytes notreply = q;                              // QR clear
  bytes other = peer::reply(peer::query(id, "EXAMPLE.other"));
  bytes update = peer::reply(peer::query(id, "example", 5));
  // All four carry the request's id and come from the address it was sent to, so only their
  // content can turn them down.
  for (const bytes &b : {loop, notreply, other, update}) server.sendto(b, client);
  // Waits until at least four are counted, then asks for exactly four, so a reply counted twice
  // fails the test instead of hiding in the wait.
  ASSERT_TRUE(peer::until([&] { return qel_stats_get(stats, dns_resstatscounter_mismatch) >= 4; }));
  EXPECT_EQ(qel_stats_get(stats, dns_resstatscounter_mismatch), 4u);
  // The question compares without regard to case. A completion set off by
  // one of the replies above would come before this one's.
  bytes real = peer::reply(peer::query(id, "ExAmple"));
  server.sendto(real, client);
  expect_answer(real);
}

TEST_P(Request, CountsAboveTheRecordsFailTheParseNotTheExchange) {
  manager();
  peer::Sock server(SOCK_DGRAM);
  bytes q;
  struct sockaddr_in client {};
  start(server, &q, &client);
  // Bytes 6 and 7 of the header hold the answer count, high byte first. The id and question still
  // match, so the request takes the reply, and only the parse runs off its end.
  bytes r = peer::reply(q);
  r[7] = 5;  // five answers promised, none there
  server.sendto(r, client);
  expect_answer(r, QEL_R_UNEXPECTEDEND);
}

TEST_P(Request, SilentServerResendsThenTimesOut) {
  manager(true);
  peer::Sock server(SOCK_DGRAM);
  dns_message_t *msg = message();
  dns_request_t *req = nullptr;
  // The counter belongs to the socket manager, so the test works with the difference from here on.
  unsigned int base = qel_socketfake_sends(socketmgr);
  ASSERT_EQ(create(msg, server.addr(), 0, &req, 10, 1, 3), QEL_R_SUCCESS);
  dns_message_destroy(&msg);
  bytes first, got;
  struct sockaddr_in client {};
  ASSERT_TRUE(server.recv(&first, &client));
  qel_interval_t second;
  qel_interval_set(&second, 1, 0);
  // Every second of virtual time sends once more, and nothing else does.
  for (unsigned int i = 0; i < 3; i++) {
    // Time moves only after the task has settled, so the count is final for this second. The sends
    // fall at 0, 1, 2 and 3 seconds.
    ASSERT_TRUE(settled(disp4->task));
    EXPECT_EQ(qel_socketfake_sends(socketmgr) - base, i + 1);
    qel_timermgr_advance(timermgr, &second);
    ASSERT_TRUE(server.recv(&got, &client)) << "resend " << i + 1;
    EXPECT_EQ(got, first);
  }
  ASSERT_TRUE(settled(disp4->task));
  EXPECT_TRUE(box.quiet(0ms));
  // This reaches second 4, where the last try runs out. One send and three resends make four, and
  // the total of 10 seconds is never touched.
  qel_timermgr_advance(timermgr, &second);
  Done d;
  ASSERT_TRUE(box.wait(&d));
  EXPECT_EQ(d.result, QEL_R_TIMEDOUT);
  ASSERT_TRUE(settled(disp4->task));
  EXPECT_EQ(qel_socketfake_sends(socketmgr) - base, 4u);
  EXPECT_FALSE(server.readable(0));
  dns_request_destroy(&d.request);
}

TEST_P(Request, TotalTimeCutsTheRetriesShort) {
  manager(true);
  peer::Sock server(SOCK_DGRAM);
  dns_message_t *msg = message();
  dns_request_t *req = nullptr;
  // 3 s per try and 3 retries, but 4 s in all: two sends.
  ASSERT_EQ(create(msg, server.addr(), 0, &req, 4, 3, 3), QEL_R_SUCCESS);
  dns_message_destroy(&msg);
  bytes got;
  struct sockaddr_in client {};
  ASSERT_TRUE(server.recv(&got, &client));
  qel_interval_t s;
  qel_interval_set(&s, 3, 0);
  qel_timermgr_advance(timermgr, &s);
  ASSERT_TRUE(server.recv(&got, &client));
  // The clock goes from 3 to 4 seconds, the total. Tries alone would have sent again at 6 and 9
  // and given up at 12.
  qel_interval_set(&s, 1, 0);
  qel_timermgr_advance(timermgr, &s);
  Done d;
  ASSERT_TRUE(box.wait(&d));
  EXPECT_EQ(d.result, QEL_R_TIMEDOUT);
  dns_request_destroy(&d.request);
}

TEST_P(Request, RefusedEndsAtOnce) {
  manager();
  peer::Sock closed(SOCK_DGRAM);
  qel_sockaddr_t dest = closed.addr();
  ::close(closed.fd);
  // The number may be given out again by the system, so the object must no longer hold it.
  closed.fd = -1;
  dns_message_t *msg = message();
  dns_request_t *req = nullptr;
  // The per-try time derived from the total, with as many retries as fit (no overflow).
  ASSERT_EQ(create(msg, dest, 0, &req, 100, 0, UINT_MAX), QEL_R_SUCCESS);
  dns_message_destroy(&msg);
  Done d;
  // The wait is far shorter than the 100 seconds allowed, so a request that sat out its timeouts
  // instead of reporting the refusal fails here.
  ASSERT_TRUE(box.wait(&d, 3s));
  EXPECT_EQ(d.result, QEL_R_CONNREFUSED);
  dns_request_destroy(&d.request);
}

// A TCP peer on the same port as the UDP one: read one framed query, answer it.
void tcp_answer(const peer::Sock &listener, const bytes &reply_flags_from, bool *ok) {
  *ok = false;
  // The bounded wait lets the thread end, and the join return, even when no connection ever comes;
  // ok then stays false.
  if (!listener.readable(5000)) return;
  int c = ::accept(listener.fd, nullptr, nullptr);
  unsigned char len[2];
  if (::recv(c, len, 2, MSG_WAITALL) == 2) {
    // A DNS message over TCP follows a length of two bytes, high byte first: 01 2C announces 300
    // bytes.
    bytes q((size_t)((len[0] << 8) | len[1]));
    if (::recv(c, q.data(), q.size(), MSG_WAITALL) == (ssize_t)q.size() && peer::idof(q) == peer::idof(reply_flags_from)) {
      bytes r = reply_flags_from;
      unsigned char l[2] = {(unsigned char)(r.size() >> 8), (unsigned char)r.size()};
      (void)::send(c, l, 2, 0);
      (void)::send(c, r.data(), r.size(), 0);
      *ok = true;
    }
  }
  char drain;
  (void)::recv(c, &drain, 1, 0);  // until the client closes
  ::close(c);
}

TEST_P(Request, TcpAndTheFallbackToIt) {
  manager();
  peer::Sock listener(SOCK_STREAM);
  // A request has one destination for both transports, so the UDP socket must get the very port
  // number the listener was given. That bind can fail, hence the check that follows.
  peer::Sock server(SOCK_DGRAM, "127.0.0.1", listener.port);
  ASSERT_GE(server.fd, 0);

  // Option 1: TCP from the start.
  dns_message_t *msg = message();
  dns_request_t *req = nullptr;
  ASSERT_EQ(create(msg, server.addr(), DNS_REQUESTOPT_TCP, &req), QEL_R_SUCCESS);
  // The id is the request's: learn it from the connection.
  {
    ASSERT_TRUE(listener.readable(5000));
    int c = ::accept(listener.fd, nullptr, nullptr);
    unsigned char len[2];
    ASSERT_EQ(::recv(c, len, 2, MSG_WAITALL), 2);
    bytes q((size_t)((len[0] << 8) | len[1]));
    ASSERT_EQ(::recv(c, q.data(), q.size(), MSG_WAITALL), (ssize_t)q.size());
    EXPECT_EQ(q, peer::query(peer::idof(q), "example"));
    bytes r = peer::reply(q);
    // The reply to so short a question stays below 256 bytes, so the high length byte is zero.
    unsigned char l[2] = {0, (unsigned char)r.size()};
    (void)::send(c, l, 2, 0);
    (void)::send(c, r.data(), r.size(), 0);
    expect_answer(r);
    ::close(c);
  }

  // Option 2: a truncated UDP reply is fetched again over TCP, same id.
  req = nullptr;
  ASSERT_EQ(create(msg, server.addr(), DNS_REQUESTOPT_TCPRETRY, &req), QEL_R_SUCCESS);
  bytes q;
  struct sockaddr_in client {};
  ASSERT_TRUE(server.recv(&q, &client));
  bytes full = peer::reply(q, 0x84);
  bool ok = false;
  // Served on a thread of its own so that this one can wait for the completion. The thread works
  // on references, so listener, full and ok must outlive the join.
  std::thread t(tcp_answer, std::cref(listener), std::cref(full), &ok);
  server.sendto(peer::reply(q, 0x82), client);  // TC
  Done d;
  ASSERT_TRUE(box.wait(&d));
  // The join also orders the thread's write of ok before the read below, as ok is a plain bool.
  t.join();
  EXPECT_TRUE(ok);
  ASSERT_EQ(d.result, QEL_R_SUCCESS);
  EXPECT_TRUE(dns_request_usedtcp(d.request));
  dns_request_destroy(&d.request);

  // Without option 2 the truncated reply is the answer.
  req = nullptr;
  ASSERT_EQ(create(msg, server.addr(), 0, &req), QEL_R_SUCCESS);
  ASSERT_TRUE(server.recv(&q, &client));
  bytes tc = peer::reply(q, 0x82);
  server.sendto(tc, client);
  expect_answer(tc);
  dns_message_destroy(&msg);
}

TEST_P(Request, AMessageLongerThan512BytesGoesOverTcp) {
  manager();
  peer::Sock listener(SOCK_STREAM);
  peer::Sock server(SOCK_DGRAM, "127.0.0.1", listener.port);
  ASSERT_GE(server.fd, 0);
  // Two questions of 253 bytes each that share no suffix to compress.
  auto longname = [](char c) {
    const std::string label(62, c);
    return label + "." + label + "." + label + "." + label + ".";
  };
  dns_message_t *msg = message(longname('a').c_str());
  // Now the message takes 12 + 2 * (253 + 4) = 526 bytes, just over 512. With one question it
  // would be 269 and fit a datagram.
  question(msg, longname('b').c_str());
  bytes small = peer::query(0x4242, "zone.example", 5);
  bytes big = small;
  big.resize(600);  // trailing bytes go as they are
  // Neither way of creating the request asks for TCP in its options, so the length alone must
  // bring it about.
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "message");
    dns_request_t *req = nullptr;
    qel_sockaddr_t dest = server.addr();
    qel_region_t r{big.data(), (unsigned int)big.size()};
    ASSERT_EQ(raw ? dns_request_createraw(reqmgr, &r, nullptr, &dest, 0, 10, 2, 2, task, done, this, &req)
                  : create(msg, dest, 0, &req),
              QEL_R_SUCCESS);
    ASSERT_TRUE(listener.readable(5000));
    int c = ::accept(listener.fd, nullptr, nullptr);
    unsigned char len[2];
    ASSERT_EQ(::recv(c, len, 2, MSG_WAITALL), 2);
    bytes q((size_t)((len[0] << 8) | len[1]));
    ASSERT_GT(q.size(), 512u);
    ASSERT_EQ(::recv(c, q.data(), q.size(), MSG_WAITALL), (ssize_t)q.size());
    // The raw query is 600 bytes, mostly padding. The reply is built from its real part only, so
    // that it holds a header and a question with nothing behind them.
    bytes answer = peer::reply(raw ? bytes(q.begin(), q.begin() + (long)small.size()) : q);
    unsigned char l[2] = {(unsigned char)(answer.size() >> 8), (unsigned char)answer.size()};
    (void)::send(c, l, 2, 0);
    (void)::send(c, answer.data(), answer.size(), 0);
    Done d;
    ASSERT_TRUE(box.wait(&d));
    ::close(c);
    EXPECT_EQ(d.result, QEL_R_SUCCESS) << qel_result_totext(d.result);
    EXPECT_TRUE(dns_request_usedtcp(d.request));
    dns_request_destroy(&d.request);
  }
  dns_message_destroy(&msg);
  // Nothing came by UDP.
  bytes none;
  struct sockaddr_in client {};
  // Must run into its 200 ms limit: a datagram here would mean the query had also been tried over
  // UDP.
  EXPECT_FALSE(server.recv(&none, &client, 200));
}

TEST_P(Request, RawRequestKeepsItsBytesButTheId) {
  manager();
  peer::Sock server(SOCK_DGRAM);
  bytes wire = peer::query(0x4242, "zone.example", 5);
  wire.insert(wire.end(), {0xde, 0xad});  // trailing bytes too go as they are
  qel_region_t r{wire.data(), (unsigned int)wire.size()};
  qel_sockaddr_t dest = server.addr();
  dns_request_t *req = nullptr;
  ASSERT_EQ(dns_request_createraw(reqmgr, &r, nullptr, &dest, 0, 10, 2, 2, task, done, this, &req), QEL_R_SUCCESS);
  bytes q;
  struct sockaddr_in client {};
  ASSERT_TRUE(server.recv(&q, &client));
  // Must hold before the comparison, which takes its length from q alone and would read past wire
  // if q were longer. The first two bytes are the id, the one part that may differ.
  ASSERT_EQ(q.size(), wire.size());
  EXPECT_TRUE(std::equal(q.begin() + 2, q.end(), wire.begin() + 2));
  bytes answer = peer::reply(bytes(q.begin(), q.end() - 2));
  server.sendto(answer, client);
  expect_answer(answer);
}

TEST_P(Request, ShutdownCancelsEveryRequestOnce) {
  manager();
  peer::Sock server(SOCK_DGRAM);
  dns_message_t *msg = message();
  // From a source address of their own: the manager's dispatcher takes two at most.
  qel_sockaddr_t src = peer::addr4("127.0.0.1", 0);
  dns_request_t *reqs[3] = {};
  // With 5 seconds per try no resend is due while the test runs, so the three datagrams read below
  // are the first sends of three requests.
  for (auto &req : reqs) ASSERT_EQ(create(msg, server.addr(), 0, &req, 100, 5, 3, &src), QEL_R_SUCCESS);
  bytes q;
  struct sockaddr_in client {};
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(server.recv(&q, &client));
    EXPECT_EQ(ntohl(client.sin_addr.s_addr), INADDR_LOOPBACK);
  }
  dns_request_cancel(reqs[0]);  // a cancel before the shutdown still makes one completion
  dns_requestmgr_shutdown(reqmgr);
  // No order among the completions is assumed; each request is destroyed through its own. The
  // first one met both the cancel and the shutdown, and the quiet box afterwards shows that it
  // still reported once.
  for (int i = 0; i < 3; i++) {
    Done d;
    ASSERT_TRUE(box.wait(&d));
    EXPECT_EQ(d.result, QEL_R_CANCELED);
    dns_request_destroy(&d.request);
  }
  ASSERT_TRUE(settled(disp4->task));
  EXPECT_TRUE(box.quiet(0ms));
  dns_request_t *late = nullptr;
  // After the shutdown the refusal is the return value of the call itself, and the message remains
  // the caller's to destroy.
  EXPECT_EQ(create(msg, server.addr(), 0, &late), QEL_R_SHUTTINGDOWN);
  dns_message_destroy(&msg);
}

}  // namespace

// Bool() yields false and true, which SetUp reads through GetParam, and path_name supplies the
// ending of each test's name.
INSTANTIATE_TEST_SUITE_P(, Request, ::testing::Bool(), peer::path_name);

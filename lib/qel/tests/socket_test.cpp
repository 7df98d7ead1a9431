// Sockets on loopback: UDP with packet information, TCP accept/read/write/EOF,
// connect failures, cancellation (exactly once, per task), dup'd sockets,
// UNIX-domain listeners and the counters.
#include <gtest/gtest.h>

#include <qel/buffer.h>
#include <qel/mem.h>
#include <qel/socket.h>
#include <qel/socketfake.h>
#include <qel/task.h>
#include <qel/taskmgr.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <libxml/xmlwriter.h>
#include <netinet/in.h>
#include <linux/sock_diag.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../src/socket_p.h"
#include "../src/task_p.h"
#include "../src/uring_p.h"
#include "task_util.h"

namespace {

struct completion {
  qel_eventtype_t type;
  qel_result_t result;
  unsigned int n;
  std::string data;
  qel_sockaddr_t address;
  unsigned int attributes;
  struct in6_pktinfo pktinfo;
  qel_socket_t *newsocket;
  qel_task_t *task;
  void *arg;
};

// Every socket event lands here; tests wait for them with generous deadlines.
// That none came is shown without a deadline: by a later event on the same
// path that came first, or by `empty` once nothing can be on its way.
struct collector {
  std::mutex m;
  std::condition_variable cv;
  std::deque<completion> q;

  bool wait(completion *out, int seconds = 20) {
    std::unique_lock<std::mutex> l(m);
    if (!cv.wait_for(l, std::chrono::seconds(seconds), [&] { return !q.empty(); })) return false;
    *out = q.front();
    q.pop_front();
    return true;
  }
  // Nothing taken that has arrived.
  bool empty() {
    std::lock_guard<std::mutex> l(m);
    return q.empty();
  }
};

collector *the_collector = nullptr;
qel_mem_t *the_collector_mctx = nullptr;

void collect(qel_task_t *task, qel_event_t *ev) {
  auto *sev = reinterpret_cast<qel_socketevent_t *>(ev);
  completion c{};
  c.type = ev->ev_type;
  c.result = sev->result;
  c.n = sev->n;
  c.address = sev->address;
  c.attributes = sev->attributes;
  c.pktinfo = sev->pktinfo;
  c.newsocket = sev->newsocket;
  c.task = task;
  c.arg = ev->ev_arg;
  if (ev->ev_type == QEL_SOCKEVENT_RECVDONE && sev->region.base != nullptr)
    c.data.assign(reinterpret_cast<char *>(sev->region.base), sev->n);
  qel_event_free(&ev);
  {
    std::lock_guard<std::mutex> g(the_collector->m);
    the_collector->q.push_back(c);
  }
  the_collector->cv.notify_all();
}

struct SocketTest : ::testing::Test {
  qel_mem_t *mctx = nullptr;
  qel_taskmgr_t *taskmgr = nullptr;
  qel_socketmgr_t *sockmgr = nullptr;
  qel_task_t *task = nullptr;
  collector col;

  void SetUp() override {
    the_collector = &col;
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    ASSERT_EQ(qel_taskmgr_create(mctx, 4, 0, &taskmgr), QEL_R_SUCCESS);
    ASSERT_EQ(qel_socketmgr_create(mctx, &sockmgr), QEL_R_SUCCESS);
    ASSERT_EQ(qel_task_create(taskmgr, 0, &task), QEL_R_SUCCESS);
  }
  void TearDown() override {
    qel_task_detach(&task);
    qel_socketmgr_destroy(&sockmgr);
    qel_taskmgr_destroy(&taskmgr);
    EXPECT_EQ(qel_mem_inuse(mctx), 0u);
    qel_mem_destroy(&mctx);
    the_collector = nullptr;
  }

  static qel_sockaddr_t loopback4(in_port_t port = 0) {
    qel_sockaddr_t sa;
    struct in_addr a;
    a.s_addr = htonl(INADDR_LOOPBACK);
    qel_sockaddr_fromin(&sa, &a, port);
    return sa;
  }
  static bool have_ipv6() {
    int fd = ::socket(PF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    struct sockaddr_in6 s6{};
    s6.sin6_family = AF_INET6;
    s6.sin6_addr = in6addr_loopback;
    bool ok = ::bind(fd, reinterpret_cast<struct sockaddr *>(&s6), sizeof(s6)) == 0;
    ::close(fd);
    return ok;
  }
  qel_socket_t *bound(int pf, qel_sockettype_t type, const qel_sockaddr_t &addr, unsigned int options = 0) {
    qel_socket_t *s = nullptr;
    EXPECT_EQ(qel_socket_create(sockmgr, pf, type, &s), QEL_R_SUCCESS);
    EXPECT_EQ(qel_socket_bind(s, &addr, options), QEL_R_SUCCESS);
    return s;
  }
  static qel_sockaddr_t local(qel_socket_t *s) {
    qel_sockaddr_t sa;
    EXPECT_EQ(qel_socket_getsockname(s, &sa), QEL_R_SUCCESS);
    return sa;
  }
  // A plain blocking peer, outside the library.
  static int plain(int pf, int type) { return ::socket(pf, type | SOCK_CLOEXEC, 0); }
  // A loopback TCP listener that accepts one connection from a plain peer:
  // the listener, the peer's descriptor, and the accept's completion.
  completion accept_one(qel_socket_t **listener, int *peer) {
    *listener = bound(PF_INET, qel_sockettype_tcp, loopback4(), QEL_SOCKET_REUSEADDRESS);
    EXPECT_EQ(qel_socket_listen(*listener, 0), QEL_R_SUCCESS);
    qel_sockaddr_t where = local(*listener);
    EXPECT_EQ(qel_socket_accept(*listener, task, collect, nullptr), QEL_R_SUCCESS);
    *peer = plain(PF_INET, SOCK_STREAM);
    EXPECT_EQ(::connect(*peer, &where.type.sa, where.length), 0);
    completion got;
    EXPECT_TRUE(col.wait(&got));
    return got;
  }
  // A plain datagram peer bound to loopback, and its address.
  static int bound_peer(qel_sockaddr_t *addr) {
    int fd = plain(PF_INET, SOCK_DGRAM);
    *addr = loopback4();
    EXPECT_EQ(::bind(fd, &addr->type.sa, addr->length), 0);
    socklen_t len = sizeof(addr->type);
    EXPECT_EQ(::getsockname(fd, &addr->type.sa, &len), 0);
    return fd;
  }

  unsigned int sockets() {
    unsigned int n = 0;
    qel__socketmgr_foreach(sockmgr, [](qel_socket_t *, void *arg) { ++*static_cast<unsigned int *>(arg); }, &n);
    return n;
  }
  // No completion comes that has not been taken. A socket leaves the
  // manager only after it sent every completion it made, and a task runs its
  // events in order: once only `left` sockets remain, an event sent to each
  // task after that runs after every completion of the others.
  bool nothing_more(unsigned int left = 0, std::initializer_list<qel_task_t *> tasks = {}) {
    EXPECT_TRUE(qeltest::eventually([&] { return sockets() == left; }));
    std::vector<qel_task_t *> all(tasks);
    if (all.empty()) all.push_back(task);
    for (qel_task_t *t : all) EXPECT_TRUE(qeltest::drained(mctx, t));
    return col.empty();
  }
  // A stream read that waits for more: it took what the peer sent so far
  // (the kernel holds none of it) and is still pending. The read and its
  // completion happen under the socket's lock, which the description takes.
  static bool waits_for_more(qel_socket_t *s) {
    EXPECT_TRUE(qeltest::eventually([s] {
      int unread = -1;
      return ::ioctl(qel_socket_getfd(s), FIONREAD, &unread) == 0 && unread == 0;
    }));
    qel__socket_description d;
    qel__socket_describe(s, &d);
    return d.reading;
  }
  static bool pending_read(qel_socket_t *s) {
    qel__socket_description d;
    qel__socket_describe(s, &d);
    return d.reading;
  }
};

TEST_F(SocketTest, UdpEchoWithPacketInformation) {
  struct {
    int pf;
    bool needs_v6;
  } cases[] = {{PF_INET, false}, {PF_INET6, true}};
  for (auto &c : cases) {
    if (c.needs_v6 && !have_ipv6()) continue;
    SCOPED_TRACE(c.pf == PF_INET ? "IPv4" : "IPv6");
    qel_sockaddr_t any;
    if (c.pf == PF_INET) {
      any = loopback4();
    } else {
      qel_sockaddr_fromin6(&any, &in6addr_loopback, 0);
    }
    qel_socket_t *server = bound(c.pf, qel_sockettype_udp, any);
    qel_socket_ipv6only(server, true);  // harmless on IPv4
    qel_sockaddr_t where = local(server);
    int peer = plain(c.pf, SOCK_DGRAM);
    ASSERT_GE(peer, 0);
    unsigned char buf[16];
    qel_region_t region{buf, sizeof(buf)};
    ASSERT_EQ(qel_socket_recv(server, &region, 0, task, collect, nullptr), QEL_R_SUCCESS);
    // Longer than the region: cut, and marked so.
    const char msg[] = "hello, datagram world";
    ASSERT_EQ(::sendto(peer, msg, sizeof(msg) - 1, 0, &where.type.sa, where.length), (ssize_t)(sizeof(msg) - 1));
    completion got;
    ASSERT_TRUE(col.wait(&got));
    EXPECT_EQ(got.type, QEL_SOCKEVENT_RECVDONE);
    EXPECT_EQ(got.result, QEL_R_SUCCESS);
    EXPECT_EQ(got.n, 16u);
    EXPECT_EQ(got.data, std::string(msg, 16));
    EXPECT_NE(got.attributes & QEL_SOCKEVENTATTR_TRUNC, 0u);
    if (c.pf == PF_INET6) {
      ASSERT_NE(got.attributes & QEL_SOCKEVENTATTR_PKTINFO, 0u);
      EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&got.pktinfo.ipi6_addr));
      EXPECT_EQ(got.attributes & QEL_SOCKEVENTATTR_MULTICAST, 0u);
    }
    // Reply to the source, leaving from the request's destination.
    qel_region_t reply{(unsigned char *)"pong", 4};
    ASSERT_EQ(qel_socket_sendto(server, &reply, task, collect, nullptr, &got.address,
                                c.pf == PF_INET6 ? &got.pktinfo : nullptr),
              QEL_R_SUCCESS);
    ASSERT_TRUE(col.wait(&got));
    EXPECT_EQ(got.type, QEL_SOCKEVENT_SENDDONE);
    EXPECT_EQ(got.result, QEL_R_SUCCESS);
    EXPECT_EQ(got.n, 4u);
    char in[8] = {};
    ASSERT_EQ(::recv(peer, in, sizeof(in), 0), 4);
    EXPECT_STREQ(in, "pong");
    // sendto2 with IMMEDIATE: done at once and no event; the caller's buffer
    // may be reused as soon as it returns.
    qel_socketevent_t *sev = qel_socket_socketevent(mctx, nullptr, QEL_SOCKEVENT_SENDDONE, collect, nullptr);
    unsigned char stack[4] = {'a', 'b', 'c', 'd'};
    qel_region_t r2{stack, 4};
    EXPECT_EQ(qel_socket_sendto2(server, &r2, task, &got.address, nullptr, sev,
                                 QEL_SOCKFLAG_IMMEDIATE | QEL_SOCKFLAG_NORETRY),
              QEL_R_SUCCESS);
    std::memset(stack, 'x', 4);
    ASSERT_EQ(::recv(peer, in, sizeof(in), 0), 4);
    EXPECT_EQ(std::string(in, 4), "abcd");
    // A send after it on the same socket completes first: no event of its own
    // was ahead of it on the task.
    int marker = 0;
    qel_region_t mark{(unsigned char *)"mark", 4};
    ASSERT_EQ(qel_socket_sendto(server, &mark, task, collect, &marker, &got.address, nullptr), QEL_R_SUCCESS);
    ASSERT_TRUE(col.wait(&got));
    EXPECT_EQ(got.arg, &marker);
    ASSERT_EQ(::recv(peer, in, sizeof(in), 0), 4);
    qel_event_t *e = &sev->ev;
    qel_event_free(&e);
    // Datagrams read ahead in a batch come out one per receive, in order.
    for (int i = 0; i < 3; i++) {
      std::string d = "batch-" + std::to_string(i);
      ASSERT_EQ(::sendto(peer, d.data(), d.size(), 0, &where.type.sa, where.length), (ssize_t)d.size());
    }
    for (int i = 0; i < 3; i++) {
      qel_region_t r{buf, sizeof(buf)};
      ASSERT_EQ(qel_socket_recv(server, &r, 0, task, collect, nullptr), QEL_R_SUCCESS);
      ASSERT_TRUE(col.wait(&got));
      EXPECT_EQ(got.result, QEL_R_SUCCESS);
      EXPECT_EQ(got.data, "batch-" + std::to_string(i));
    }
    // A receive larger than the read-ahead slots reads its datagram whole.
    std::vector<unsigned char> big(8192);
    qel_region_t rb{big.data(), (unsigned int)big.size()};
    ASSERT_EQ(qel_socket_recv(server, &rb, 0, task, collect, nullptr), QEL_R_SUCCESS);
    std::string large(5000, 'L');
    ASSERT_EQ(::sendto(peer, large.data(), large.size(), 0, &where.type.sa, where.length), (ssize_t)large.size());
    ASSERT_TRUE(col.wait(&got));
    EXPECT_EQ(got.n, 5000u);
    EXPECT_TRUE(got.data == large);
    EXPECT_EQ(got.attributes & QEL_SOCKEVENTATTR_TRUNC, 0u);
    ::close(peer);
    qel_socket_detach(&server);
  }
}

// sendto2 from a task's event: the datagrams go out in order, each from
// the caller's buffer as it was at the call, even when the event drops the
// last reference to the socket before its turn ends.
struct burst {
  qel_socket_t *sock;
  qel_sockaddr_t to;
  qel_socketevent_t *ev;
  qel_result_t results[QEL_SOCKET_BATCH + 4];
};

void send_burst(qel_task_t *task, qel_event_t *ev) {
  auto *b = static_cast<burst *>(ev->ev_arg);
  qel_event_free(&ev);
  char buf[16];
  for (unsigned int i = 0; i < QEL_SOCKET_BATCH + 4; i++) {  // more than one batch
    int n = std::snprintf(buf, sizeof(buf), "dgram-%02u", i);
    qel_region_t r{reinterpret_cast<unsigned char *>(buf), (unsigned int)n};
    b->results[i] = qel_socket_sendto2(b->sock, &r, task, &b->to, nullptr, b->ev,
                                       QEL_SOCKFLAG_IMMEDIATE | QEL_SOCKFLAG_NORETRY);
    std::memset(buf, 'x', sizeof(buf));
  }
  qel_socket_detach(&b->sock);
  collect(task, &qel_socket_socketevent(the_collector_mctx, nullptr, QEL_SOCKEVENT_SENDDONE, collect, b)->ev);
}

TEST_F(SocketTest, SendsFromAnEventAreBatchedInOrder) {
  the_collector_mctx = mctx;
  int peer = plain(PF_INET, SOCK_DGRAM);
  qel_sockaddr_t lo = loopback4();
  ASSERT_EQ(::bind(peer, &lo.type.sa, lo.length), 0);
  socklen_t len = sizeof(lo.type);
  ASSERT_EQ(::getsockname(peer, &lo.type.sa, &len), 0);
  burst b{};
  b.sock = bound(PF_INET, qel_sockettype_udp, loopback4());
  b.to = lo;
  b.ev = qel_socket_socketevent(mctx, nullptr, QEL_SOCKEVENT_SENDDONE, collect, nullptr);
  qel_event_t *ev = qel_event_allocate(mctx, nullptr, 1, send_burst, &b, sizeof(qel_event_t));
  qel_task_send(task, &ev);
  completion got;
  ASSERT_TRUE(col.wait(&got));  // the event ran
  for (unsigned int i = 0; i < QEL_SOCKET_BATCH + 4; i++) {
    EXPECT_EQ(b.results[i], QEL_R_SUCCESS);
    char in[32] = {};
    struct pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    ssize_t n = ::recv(peer, in, sizeof(in), 0);
    char want[16];
    std::snprintf(want, sizeof(want), "dgram-%02u", i);
    EXPECT_EQ(std::string(in, n > 0 ? n : 0), want);
  }
  // The socket goes once the batch is out (it may trail the datagrams), and
  // no send event came before it went: they were done at once.
  EXPECT_TRUE(nothing_more());
  EXPECT_EQ(qel_socketmgr_getcounter(sockmgr, qel_sockstatscounter_udp4close), 1u);
  qel_event_t *e = &b.ev->ev;
  qel_event_free(&e);
  ::close(peer);
}

// Datagrams written straight into the send batch, from a task's event: each
// leaves in its place among the others once committed, a released or
// forgotten slot never leaves, and a send from another thread while a slot
// is held goes the usual way, the held one following it.
struct inplace {
  qel_socket_t *sock;
  qel_sockaddr_t to;
  qel_socketevent_t *ev;
  unsigned int committed;
};

void put_inplace(inplace *w, const std::string &text) {
  qel_region_t slot;
  ASSERT_EQ(qel_socket_sendreserve(w->sock, &slot), QEL_R_SUCCESS);
  ASSERT_GE(slot.length, 4096u);
  std::memcpy(slot.base, text.data(), text.size());
  std::memset(slot.base + text.size(), 'x', 64);  // beyond the length: never sent
  qel_socket_sendcommit(w->sock, (unsigned int)text.size(), &w->to, nullptr);
  w->committed++;
}

qel_result_t send_usual(inplace *w, qel_task_t *task, const char *text) {
  qel_region_t r{reinterpret_cast<unsigned char *>(const_cast<char *>(text)), (unsigned int)std::strlen(text)};
  return qel_socket_sendto2(w->sock, &r, task, &w->to, nullptr, w->ev, QEL_SOCKFLAG_IMMEDIATE | QEL_SOCKFLAG_NORETRY);
}

void send_inplace(qel_task_t *task, qel_event_t *ev) {
  auto *w = static_cast<inplace *>(ev->ev_arg);
  qel_event_free(&ev);
  EXPECT_EQ(send_usual(w, task, "one"), QEL_R_SUCCESS);
  put_inplace(w, "two");
  qel_region_t slot;
  ASSERT_EQ(qel_socket_sendreserve(w->sock, &slot), QEL_R_SUCCESS);
  std::memcpy(slot.base, "dropped", 7);
  qel_socket_sendrelease(w->sock);
  // Held while another thread sends: the batch so far leaves before that
  // datagram, and the held one, committed after, follows it.
  ASSERT_EQ(qel_socket_sendreserve(w->sock, &slot), QEL_R_SUCCESS);
  std::memcpy(slot.base, "four", 4);
  qel_result_t other = QEL_R_UNEXPECTED;
  std::thread([&] { other = send_usual(w, task, "three"); }).join();
  EXPECT_EQ(other, QEL_R_SUCCESS);
  qel_socket_sendcommit(w->sock, 4, &w->to, nullptr);
  // More than a batch, in place: a full batch leaves at once and the order holds.
  for (unsigned int i = 5; i < 5 + QEL_SOCKET_BATCH + 2; i++) put_inplace(w, "dgram-" + std::to_string(i));
  // A slot still held when the turn ends is not sent.
  ASSERT_EQ(qel_socket_sendreserve(w->sock, &slot), QEL_R_SUCCESS);
  std::memcpy(slot.base, "forgotten", 9);
  collect(task, &qel_socket_socketevent(the_collector_mctx, nullptr, QEL_SOCKEVENT_SENDDONE, collect, w)->ev);
}

void send_after_forgotten(qel_task_t *task, qel_event_t *ev) {
  auto *w = static_cast<inplace *>(ev->ev_arg);
  qel_event_free(&ev);
  put_inplace(w, "last");  // the forgotten slot was given back at the end of its turn
  collect(task, &qel_socket_socketevent(the_collector_mctx, nullptr, QEL_SOCKEVENT_SENDDONE, collect, w)->ev);
}

TEST_F(SocketTest, DatagramsWrittenInTheirSendSlotLeaveInOrder) {
  the_collector_mctx = mctx;
  qel_sockaddr_t lo;
  int peer = bound_peer(&lo);
  inplace w{};
  w.sock = bound(PF_INET, qel_sockettype_udp, loopback4());
  w.to = lo;
  w.ev = qel_socket_socketevent(mctx, nullptr, QEL_SOCKEVENT_SENDDONE, collect, nullptr);
  qel_region_t slot;
  // No task's turn on this thread: nothing would send the batch.
  EXPECT_EQ(qel_socket_sendreserve(w.sock, &slot), QEL_R_NOTFOUND);
  qel_event_t *ev = qel_event_allocate(mctx, nullptr, 1, send_inplace, &w, sizeof(qel_event_t));
  qel_task_send(task, &ev);
  completion got;
  ASSERT_TRUE(col.wait(&got));
  // Its turn over, the socket is no longer held for it.
  ASSERT_TRUE(qeltest::eventually([&] {
    qel__socket_description d;
    qel__socket_describe(w.sock, &d);
    return d.references == 1;
  }));
  ev = qel_event_allocate(mctx, nullptr, 1, send_after_forgotten, &w, sizeof(qel_event_t));
  qel_task_send(task, &ev);
  ASSERT_TRUE(col.wait(&got));
  std::vector<std::string> want{"one", "two", "three", "four"};
  for (unsigned int i = 5; i < 5 + QEL_SOCKET_BATCH + 2; i++) want.push_back("dgram-" + std::to_string(i));
  want.push_back("last");
  for (const std::string &text : want) {
    char in[64] = {};
    struct pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "waiting for " << text;
    ssize_t n = ::recv(peer, in, sizeof(in), 0);
    EXPECT_EQ(std::string(in, n > 0 ? n : 0), text);
  }
  EXPECT_EQ(w.committed, QEL_SOCKET_BATCH + 4);
  // A socket connected to its peer has no batch to write into.
  qel_socket_t *connected = bound(PF_INET, qel_sockettype_udp, loopback4());
  ASSERT_EQ(qel_socket_connect(connected, &lo, task, collect, nullptr), QEL_R_SUCCESS);
  ASSERT_TRUE(col.wait(&got));
  EXPECT_EQ(got.result, QEL_R_SUCCESS);
  ev = qel_event_allocate(
      mctx, nullptr, 1,
      [](qel_task_t *, qel_event_t *e) {
        auto *sock = static_cast<qel_socket_t *>(e->ev_arg);
        qel_region_t r;
        bool refused = qel_socket_sendreserve(sock, &r) == QEL_R_NOTFOUND;
        collect(nullptr, &qel_socket_socketevent(the_collector_mctx, nullptr, QEL_SOCKEVENT_SENDDONE, collect,
                                                 refused ? sock : nullptr)
                              ->ev);
        qel_event_free(&e);
      },
      connected, sizeof(qel_event_t));
  qel_task_send(task, &ev);
  ASSERT_TRUE(col.wait(&got));
  EXPECT_EQ(got.arg, connected);
  qel_socket_detach(&connected);
  qel_socket_detach(&w.sock);
  EXPECT_TRUE(nothing_more());
  qel_event_t *e = &w.ev->ev;
  qel_event_free(&e);
  ::close(peer);
}

TEST_F(SocketTest, TcpAcceptReadMinimumsWriteAndEof) {
  qel_socket_t *listener = nullptr;
  int peer = -1;
  completion got = accept_one(&listener, &peer);
  ASSERT_EQ(got.type, QEL_SOCKEVENT_NEWCONN);
  ASSERT_EQ(got.result, QEL_R_SUCCESS);
  ASSERT_NE(got.newsocket, nullptr);
  qel_socket_t *conn = got.newsocket;
  qel_sockaddr_t pa;
  ASSERT_EQ(qel_socket_getpeername(conn, &pa), QEL_R_SUCCESS);
  EXPECT_TRUE(qel_sockaddr_equal(&pa, &got.address));

  unsigned char buf[32];
  struct {
    unsigned int minimum;
    unsigned int region;
    const char *sent;
    const char *want;  // what the completion holds
  } cases[] = {
      {1, 32, "abc", "abc"},          // at least one byte: what is there
      {5, 32, "ab", "abcde"},         // at least five: waits for the rest ("cde" below)
      {0, 4, "wxyz", "wxyz"},         // fill the region
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.want);
    qel_region_t region{buf, c.region};
    ASSERT_EQ(qel_socket_recv(conn, &region, c.minimum, task, collect, nullptr), QEL_R_SUCCESS);
    ASSERT_EQ(::send(peer, c.sent, std::strlen(c.sent), 0), (ssize_t)std::strlen(c.sent));
    if (std::strcmp(c.sent, c.want) != 0) {
      EXPECT_TRUE(waits_for_more(conn));  // not yet enough
      ASSERT_EQ(::send(peer, "cde", 3, 0), 3);
    }
    ASSERT_TRUE(col.wait(&got));
    EXPECT_EQ(got.result, QEL_R_SUCCESS);
    EXPECT_EQ(got.data, c.want);
    EXPECT_TRUE(qel_sockaddr_equal(&pa, &got.address));  // a stream read comes from the peer
  }
  // Write through a buffer list; one SENDDONE for all of it.
  qel_buffer_t b1, b2;
  char p1[] = "first,", p2[] = "second";
  qel_buffer_init(&b1, p1, 6);
  qel_buffer_add(&b1, 6);
  qel_buffer_init(&b2, p2, 6);
  qel_buffer_add(&b2, 6);
  qel_bufferlist_t list;
  qel_bufferlist_init(&list);
  qel_bufferlist_append(&list, &b1);
  qel_bufferlist_append(&list, &b2);
  ASSERT_EQ(qel_socket_sendv(conn, &list, task, collect, nullptr), QEL_R_SUCCESS);
  ASSERT_TRUE(col.wait(&got));
  EXPECT_EQ(got.type, QEL_SOCKEVENT_SENDDONE);
  EXPECT_EQ(got.n, 12u);
  char in[16] = {};
  size_t have = 0;
  while (have < 12) {
    ssize_t r = ::recv(peer, in + have, sizeof(in) - have, 0);
    ASSERT_GT(r, 0);
    have += r;
  }
  EXPECT_EQ(std::string(in, 12), "first,second");
  // The peer sends two bytes and closes: EOF with the bytes so far.
  qel_region_t region{buf, sizeof(buf)};
  ASSERT_EQ(qel_socket_recv(conn, &region, 0, task, collect, nullptr), QEL_R_SUCCESS);
  ASSERT_EQ(::send(peer, "zz", 2, 0), 2);
  ::close(peer);
  ASSERT_TRUE(col.wait(&got));
  EXPECT_EQ(got.result, QEL_R_EOF);
  EXPECT_EQ(got.data, "zz");
  EXPECT_GE(qel_socketmgr_getcounter(sockmgr, qel_sockstatscounter_tcp4accept), 1u);
  EXPECT_GE(qel_socketmgr_getcounter(sockmgr, qel_sockstatscounter_tcp4open), 1u);
  qel_socket_detach(&conn);
  qel_socket_detach(&listener);
  EXPECT_GE(qel_socketmgr_getcounter(sockmgr, qel_sockstatscounter_tcp4close), 2u);
}

// The log lines and access checks of a request name its client even when
// the client reset the connection before they were made.
TEST_F(SocketTest, AnAcceptedConnectionKeepsItsPeerAfterAReset) {
  qel_socket_t *listener = nullptr;
  int peer = -1;
  completion got = accept_one(&listener, &peer);
  ASSERT_EQ(got.result, QEL_R_SUCCESS);
  qel_socket_t *conn = got.newsocket;
  const qel_sockaddr_t from = got.address;
  struct linger abort_at_close{1, 0};
  ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof(abort_at_close)), 0);
  ::close(peer);
  // The read that ends with the reset: the system has forgotten the peer.
  unsigned char buf[4];
  qel_region_t region{buf, sizeof(buf)};
  ASSERT_EQ(qel_socket_recv(conn, &region, 0, task, collect, nullptr), QEL_R_SUCCESS);
  ASSERT_TRUE(col.wait(&got));
  EXPECT_NE(got.result, QEL_R_SUCCESS);
  qel_sockaddr_t pa;
  EXPECT_EQ(qel_socket_getpeername(conn, &pa), QEL_R_SUCCESS);
  EXPECT_TRUE(qel_sockaddr_equal(&pa, &from));
  qel_socket_detach(&conn);
  qel_socket_detach(&listener);
}

TEST_F(SocketTest, RecvvFillsABufferListAndConnectReportsRefusal) {
  // A port nobody listens on: take one and close it.
  qel_socket_t *probe = bound(PF_INET, qel_sockettype_tcp, loopback4());
  qel_sockaddr_t dead = local(probe);
  qel_socket_detach(&probe);
  qel_socket_t *client = nullptr;
  ASSERT_EQ(qel_socket_create(sockmgr, PF_INET, qel_sockettype_tcp, &client), QEL_R_SUCCESS);
  ASSERT_EQ(qel_socket_connect(client, &dead, task, collect, nullptr), QEL_R_SUCCESS);
  completion got;
  ASSERT_TRUE(col.wait(&got));
  EXPECT_EQ(got.type, QEL_SOCKEVENT_CONNECT);
  EXPECT_EQ(got.result, QEL_R_CONNREFUSED);
  EXPECT_EQ(qel_socketmgr_getcounter(sockmgr, qel_sockstatscounter_tcp4connectfail), 1u);
  qel_socket_detach(&client);

  // A successful connect, then a two-byte length and the message into a list.
  int lfd = plain(PF_INET, SOCK_STREAM);
  qel_sockaddr_t lo = loopback4();
  ASSERT_EQ(::bind(lfd, &lo.type.sa, lo.length), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof(lo.type);
  ASSERT_EQ(::getsockname(lfd, &lo.type.sa, &len), 0);
  ASSERT_EQ(qel_socket_create(sockmgr, PF_INET, qel_sockettype_tcp, &client), QEL_R_SUCCESS);
  ASSERT_EQ(qel_socket_connect(client, &lo, task, collect, nullptr), QEL_R_SUCCESS);
  ASSERT_TRUE(col.wait(&got));
  EXPECT_EQ(got.result, QEL_R_SUCCESS);
  int peer = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  unsigned char lenbuf[2], msgbuf[5];
  qel_buffer_t b1, b2;
  qel_buffer_init(&b1, lenbuf, 2);
  qel_buffer_init(&b2, msgbuf, 5);
  qel_bufferlist_t list;
  qel_bufferlist_init(&list);
  qel_bufferlist_append(&list, &b1);
  qel_bufferlist_append(&list, &b2);
  ASSERT_EQ(qel_socket_recvv(client, &list, 0, task, collect, nullptr), QEL_R_SUCCESS);
  ASSERT_EQ(::send(peer, "\x00\x05he", 4, 0), 4);
  EXPECT_TRUE(waits_for_more(client));
  ASSERT_EQ(::send(peer, "llo", 3, 0), 3);
  ASSERT_TRUE(col.wait(&got));
  EXPECT_EQ(got.result, QEL_R_SUCCESS);
  EXPECT_EQ(got.n, 7u);
  EXPECT_EQ(qel_buffer_usedlength(&b1), 2u);
  EXPECT_EQ(qel_buffer_usedlength(&b2), 5u);
  EXPECT_EQ(std::memcmp(msgbuf, "hello", 5), 0);
  ::close(peer);
  ::close(lfd);
  qel_socket_detach(&client);
}

// Readiness that comes before the socket waits, or while nobody reads, is
// not lost: each datagram reaches a receive, in order.
TEST_F(SocketTest, ReadinessIsNotLostAroundTheWait) {
  int peer = plain(PF_INET, SOCK_DGRAM);
  qel_socket_t *udp = bound(PF_INET, qel_sockettype_udp, loopback4());
  qel_sockaddr_t to = local(udp);
  unsigned char buf[16];
  qel_region_t r{buf, sizeof(buf)};
  completion got;
  auto send = [&](const char *d) {
    ASSERT_EQ(::sendto(peer, d, std::strlen(d), 0, &to.type.sa, to.length), (ssize_t)std::strlen(d));
  };
  auto recv_one = [&](const char *want) {
    ASSERT_EQ(qel_socket_recv(udp, &r, 0, task, collect, nullptr), QEL_R_SUCCESS);
    ASSERT_TRUE(col.wait(&got)) << want;
    EXPECT_EQ(got.result, QEL_R_SUCCESS);
    EXPECT_EQ(got.data, want);
  };
  // Before the socket ever waited.
  send("early");
  recv_one("early");
  // Waiting first, then the datagram.
  ASSERT_EQ(qel_socket_recv(udp, &r, 0, task, collect, nullptr), QEL_R_SUCCESS);
  EXPECT_TRUE(pending_read(udp));
  send("waited");
  ASSERT_TRUE(col.wait(&got));
  EXPECT_EQ(got.data, "waited");
  // Two while no receive is pending: the wait fires with nobody to hand them to.
  send("one");
  send("two");
  // Room for the loop's wait to fire first; either order must pass, so this
  // pause proves nothing by itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  recv_one("one");
  recv_one("two");
  // Would block again: the next one still arrives.
  ASSERT_EQ(qel_socket_recv(udp, &r, 0, task, collect, nullptr), QEL_R_SUCCESS);
  send("last");
  ASSERT_TRUE(col.wait(&got));
  EXPECT_EQ(got.data, "last");
  // Nothing else came from it: the next datagram is the next completion.
  send("next");
  recv_one("next");
  qel_socket_detach(&udp);
  EXPECT_TRUE(nothing_more());
  ::close(peer);
}

// What a receive read ahead is taken at once after it, in order, with its
// source; nothing is taken while a receive waits (it would come first).
TEST_F(SocketTest, DatagramsReadAheadAreTakenAtOnce) {
  qel_socket_t *udp = bound(PF_INET, qel_sockettype_udp, loopback4());
  qel_sockaddr_t mine = local(udp), paddr;
  int peer = bound_peer(&paddr);
  unsigned char buf[64];
  qel_region_t r{buf, sizeof(buf)};
  qel_socketevent_t ev{};
  EXPECT_EQ(qel_socket_recvahead(udp, &r, &ev), QEL_R_NOTFOUND);
  // The kernel's receive memory tells when all three are queued, so that
  // one batch reads them.
  auto queued = [&] {
    std::uint32_t mem[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof(mem);
    EXPECT_EQ(::getsockopt(qel_socket_getfd(udp), SOL_SOCKET, SO_MEMINFO, mem, &len), 0);
    return mem[SK_MEMINFO_RMEM_ALLOC];
  };
  ASSERT_EQ(::sendto(peer, "one", 3, 0, &mine.type.sa, mine.length), 3);
  ASSERT_TRUE(qeltest::eventually([&] { return queued() > 0; }));
  std::uint32_t one = queued();
  for (const char *d : {"two", "six"}) ASSERT_EQ(::sendto(peer, d, 3, 0, &mine.type.sa, mine.length), 3);
  ASSERT_TRUE(qeltest::eventually([&] { return queued() >= 3 * one; }));
  ASSERT_EQ(qel_socket_recv(udp, &r, 0, task, collect, nullptr), QEL_R_SUCCESS);
  completion got;
  ASSERT_TRUE(col.wait(&got));
  EXPECT_EQ(got.data, "one");
  // A look at what was read ahead, cut to the room given, takes nothing.
  unsigned char peeked[3][2];
  qel_region_t pr[3] = {{peeked[0], 2}, {peeked[1], 2}, {peeked[2], 2}};
  unsigned int pn[3] = {};
  ASSERT_EQ(qel_socket_peekahead(udp, 0, pr, pn, 3), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(peeked[0]), 2), "tw");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(peeked[1]), 2), "si");
  EXPECT_EQ(pn[0], 3u);
  EXPECT_EQ(pn[1], 3u);
  ASSERT_EQ(qel_socket_peekahead(udp, 1, pr, pn, 1), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(peeked[0]), 2), "si");
  EXPECT_EQ(qel_socket_peekahead(udp, 2, pr, pn, 3), 0u);
  for (const char *want : {"two", "six"}) {
    ASSERT_EQ(qel_socket_recvahead(udp, &r, &ev), QEL_R_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), ev.n), want);
    EXPECT_TRUE(qel_sockaddr_equal(&ev.address, &paddr));
  }
  EXPECT_EQ(qel_socket_recvahead(udp, &r, &ev), QEL_R_NOTFOUND);
  // A pending receive gets the next one, not the caller.
  ASSERT_EQ(qel_socket_recv(udp, &r, 0, task, collect, nullptr), QEL_R_SUCCESS);
  EXPECT_EQ(qel_socket_recvahead(udp, &r, &ev), QEL_R_NOTFOUND);
  ASSERT_EQ(::sendto(peer, "ten", 3, 0, &mine.type.sa, mine.length), 3);
  ASSERT_TRUE(col.wait(&got));
  EXPECT_EQ(got.data, "ten");
  ::close(peer);
  qel_socket_detach(&udp);
  EXPECT_TRUE(nothing_more());
}

// A receive that completes at once borrows the reference its caller holds
// on the task; one left waiting holds one of its own until it completes, so
// its task outlives the owner's detach until the datagram comes.
TEST_F(SocketTest, OnlyAWaitingReceiveHoldsItsTask) {
  qel_socket_t *udp = bound(PF_INET, qel_sockettype_udp, loopback4());
  qel_sockaddr_t mine = local(udp), paddr;
  int peer = bound_peer(&paddr);
  unsigned char buf[64];
  qel_region_t r{buf, sizeof(buf)};
  const unsigned int held = qel__task_references(task);
  ASSERT_EQ(::sendto(peer, "one", 3, 0, &mine.type.sa, mine.length), 3);
  struct pollfd pfd{qel_socket_getfd(udp), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 20000), 1);
  ASSERT_EQ(qel_socket_recv(udp, &r, 0, task, collect, nullptr), QEL_R_SUCCESS);
  EXPECT_EQ(qel__task_references(task), held);
  completion got;
  ASSERT_TRUE(col.wait(&got));
  EXPECT_EQ(got.data, "one");
  qel_task_t *owned = nullptr;
  ASSERT_EQ(qel_task_create(taskmgr, 0, &owned), QEL_R_SUCCESS);
  ASSERT_EQ(qel_socket_recv(udp, &r, 0, owned, collect, nullptr), QEL_R_SUCCESS);
  EXPECT_TRUE(pending_read(udp));
  EXPECT_EQ(qel__task_references(owned), 2u);
  qel_task_t *gone = owned;
  qel_task_detach(&owned);
  ASSERT_EQ(::sendto(peer, "two", 3, 0, &mine.type.sa, mine.length), 3);
  ASSERT_TRUE(col.wait(&got));
  EXPECT_EQ(got.data, "two");
  EXPECT_EQ(got.task, gone);
  EXPECT_TRUE(qeltest::eventually([&] { return qel_taskmgr_tasks(taskmgr) == 1; }));
  ::close(peer);
  qel_socket_detach(&udp);
  EXPECT_TRUE(nothing_more());
}

// What the kernel holds is taken at once, one batch read and then what it
// brought, in order and with its source; with a receive pending, each
// datagram goes to one of the two. Sockets that do not read ahead give none.
TEST_F(SocketTest, DatagramsAreTakenNowEvenWhileAReceiveWaits) {
  qel_socket_t *udp = bound(PF_INET, qel_sockettype_udp, loopback4());
  qel_sockaddr_t mine = local(udp), paddr;
  int peer = bound_peer(&paddr);
  unsigned char buf[64];
  qel_region_t r{buf, sizeof(buf)};
  qel_socketevent_t ev{};
  EXPECT_EQ(qel_socket_recvnow(udp, &r, &ev, true), QEL_R_NOTFOUND);
  for (const char *d : {"one", "two", "six"}) ASSERT_EQ(::sendto(peer, d, 3, 0, &mine.type.sa, mine.length), 3);
  ASSERT_TRUE(qeltest::eventually([&] {
    int unread = 0;
    return ::ioctl(qel_socket_getfd(udp), FIONREAD, &unread) == 0 && unread > 0;
  }));
  // Without `read`, only what was read ahead already (nothing yet).
  EXPECT_EQ(qel_socket_recvnow(udp, &r, &ev, false), QEL_R_NOTFOUND);
  std::vector<std::string> got;
  ASSERT_TRUE(qeltest::eventually([&] {
    while (qel_socket_recvnow(udp, &r, &ev, got.empty()) == QEL_R_SUCCESS) {
      got.emplace_back(reinterpret_cast<char *>(buf), ev.n);
      EXPECT_TRUE(qel_sockaddr_equal(&ev.address, &paddr));
    }
    return got.size() >= 3;
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "six"}));

  ASSERT_EQ(qel_socket_recv(udp, &r, 0, task, collect, nullptr), QEL_R_SUCCESS);
  ASSERT_TRUE(pending_read(udp));
  ASSERT_EQ(::sendto(peer, "ten", 3, 0, &mine.type.sa, mine.length), 3);
  unsigned char mybuf[64];
  qel_region_t mine_r{mybuf, sizeof(mybuf)};
  qel_socketevent_t myev{};
  bool taken = false;
  ASSERT_TRUE(qeltest::eventually([&] {
    taken = qel_socket_recvnow(udp, &mine_r, &myev, true) == QEL_R_SUCCESS;
    return taken || !pending_read(udp);
  }));
  if (taken) {
    EXPECT_EQ(std::string(reinterpret_cast<char *>(mybuf), myev.n), "ten");
    // The receive still waits, for the next one.
    ASSERT_EQ(::sendto(peer, "end", 3, 0, &mine.type.sa, mine.length), 3);
  }
  completion c;
  ASSERT_TRUE(col.wait(&c));
  EXPECT_EQ(c.data, taken ? "end" : "ten");

  // A region larger than a read-ahead slot: the socket reads directly.
  std::vector<unsigned char> big(65535);
  qel_region_t bigr{big.data(), (unsigned int)big.size()};
  ASSERT_EQ(::sendto(peer, "big", 3, 0, &mine.type.sa, mine.length), 3);
  EXPECT_EQ(qel_socket_recvnow(udp, &bigr, &ev, true), QEL_R_NOTFOUND);
  ASSERT_EQ(qel_socket_recv(udp, &bigr, 0, task, collect, nullptr), QEL_R_SUCCESS);
  ASSERT_TRUE(col.wait(&c));
  EXPECT_EQ(c.data, "big");
  ASSERT_EQ(::sendto(peer, "eof", 3, 0, &mine.type.sa, mine.length), 3);
  EXPECT_EQ(qel_socket_recvnow(udp, &r, &ev, true), QEL_R_NOTFOUND);
  ::close(peer);
  qel_socket_detach(&udp);
  EXPECT_TRUE(nothing_more());
}

// A datagram socket connected to its peer (with a connect event, or at once)
// waits for the reply without reading first; a stray datagram that came
// before the connect is still read, ahead of the reply.
TEST_F(SocketTest, AConnectedDatagramSocketWaitsForItsPeer) {
  int server = plain(PF_INET, SOCK_DGRAM);
  qel_sockaddr_t saddr = loopback4();
  ASSERT_EQ(::bind(server, &saddr.type.sa, saddr.length), 0);
  socklen_t len = sizeof(saddr.type);
  ASSERT_EQ(::getsockname(server, &saddr.type.sa, &len), 0);
  for (int how = 0; how < 4; how++) {
    bool stray = (how & 1) != 0, now = (how & 2) != 0;
    SCOPED_TRACE(std::string(stray ? "stray first" : "reply only") + (now ? ", connected at once" : ""));
    qel_socket_t *udp = bound(PF_INET, qel_sockettype_udp, loopback4());
    qel_sockaddr_t mine = local(udp);
    if (stray) {
      int other = plain(PF_INET, SOCK_DGRAM);
      ASSERT_EQ(::sendto(other, "stray", 5, 0, &mine.type.sa, mine.length), 5);
      ::close(other);
    }
    completion got;
    std::uint64_t connects = qel_socketmgr_getcounter(sockmgr, qel_sockstatscounter_udp4connect);
    if (now) {
      ASSERT_EQ(qel_socket_connectudp(udp, &saddr), QEL_R_SUCCESS);
    } else {
      ASSERT_EQ(qel_socket_connect(udp, &saddr, task, collect, nullptr), QEL_R_SUCCESS);
      ASSERT_TRUE(col.wait(&got));
      ASSERT_EQ(got.result, QEL_R_SUCCESS);
    }
    EXPECT_EQ(qel_socketmgr_getcounter(sockmgr, qel_sockstatscounter_udp4connect), connects + 1);
    qel_sockaddr_t peername;
    ASSERT_EQ(qel_socket_getpeername(udp, &peername), QEL_R_SUCCESS);
    EXPECT_TRUE(qel_sockaddr_equal(&peername, &saddr));
    unsigned char buf[16];
    qel_region_t r{buf, sizeof(buf)};
    ASSERT_EQ(qel_socket_recv(udp, &r, 0, task, collect, nullptr), QEL_R_SUCCESS);
    char q[] = "query";
    qel_region_t out{reinterpret_cast<unsigned char *>(q), 5};
    ASSERT_EQ(qel_socket_send(udp, &out, task, collect, nullptr), QEL_R_SUCCESS);
    // The stray is there already: its receive may complete before the send does.
    std::vector<std::string> read;
    bool sent = false;
    for (int i = 0; i < 2 && !sent; i++) {
      ASSERT_TRUE(col.wait(&got));
      if (got.type == QEL_SOCKEVENT_SENDDONE) {
        sent = true;
      } else {
        EXPECT_EQ(got.result, QEL_R_SUCCESS);
        read.push_back(got.data);
      }
    }
    ASSERT_TRUE(sent);
    char in[16];
    struct sockaddr_storage from;
    socklen_t flen = sizeof(from);
    struct pollfd p{server, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    ASSERT_EQ(::recvfrom(server, in, sizeof(in), 0, reinterpret_cast<struct sockaddr *>(&from), &flen), 5);
    ASSERT_EQ(::sendto(server, "reply", 5, 0, reinterpret_cast<struct sockaddr *>(&from), flen), 5);
    if (read.empty()) {
      ASSERT_TRUE(col.wait(&got));
      EXPECT_EQ(got.result, QEL_R_SUCCESS);
      read.push_back(got.data);
    }
    if (stray) {
      EXPECT_EQ(read.back(), "stray");
      ASSERT_EQ(qel_socket_recv(udp, &r, 0, task, collect, nullptr), QEL_R_SUCCESS);
      ASSERT_TRUE(col.wait(&got));
      read.push_back(got.data);
    }
    EXPECT_EQ(read.back(), "reply");
    EXPECT_EQ(read.size(), stray ? 2u : 1u);
    qel_socket_detach(&udp);
  }
  ::close(server);
  // A connect at once that fails says so, and is counted.
  qel_socket_t *udp = bound(PF_INET, qel_sockettype_udp, loopback4());
  qel_sockaddr_t v6;
  qel_sockaddr_fromin6(&v6, &in6addr_loopback, 53);
  std::uint64_t fails = qel_socketmgr_getcounter(sockmgr, qel_sockstatscounter_udp4connectfail);
  EXPECT_NE(qel_socket_connectudp(udp, &v6), QEL_R_SUCCESS);
  EXPECT_EQ(qel_socketmgr_getcounter(sockmgr, qel_sockstatscounter_udp4connectfail), fails + 1);
  EXPECT_EQ(qel_socket_getpeername(udp, &v6), QEL_R_NOTCONNECTED);
  qel_socket_detach(&udp);
}

// The last detach closes the descriptor at once, waits armed or not, so its
// address can be bound again right away; a pending receive completes once.
TEST_F(SocketTest, TheLastDetachFreesTheAddressAtOnce) {
  int peer = plain(PF_INET, SOCK_DGRAM);
  for (bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "a receive pending" : "nothing pending");
    qel_socket_t *udp = bound(PF_INET, qel_sockettype_udp, loopback4());
    qel_sockaddr_t at = local(udp);
    unsigned char buf[8];
    qel_region_t r{buf, sizeof(buf)};
    completion got;
    // One receive done: the socket waits on its loop from now on.
    ASSERT_EQ(qel_socket_recv(udp, &r, 0, task, collect, nullptr), QEL_R_SUCCESS);
    ASSERT_EQ(::sendto(peer, "x", 1, 0, &at.type.sa, at.length), 1);
    ASSERT_TRUE(col.wait(&got));
    if (pending) ASSERT_EQ(qel_socket_recv(udp, &r, 0, task, collect, nullptr), QEL_R_SUCCESS);
    qel_socket_detach(&udp);
    int again = plain(PF_INET, SOCK_DGRAM);
    EXPECT_EQ(::bind(again, &at.type.sa, at.length), 0);
    ::close(again);
    if (pending) {
      ASSERT_TRUE(col.wait(&got));
      EXPECT_EQ(got.result, QEL_R_CANCELED);
    }
    EXPECT_TRUE(nothing_more());
  }
  ::close(peer);
}

TEST_F(SocketTest, CancelCompletesEachPendingOperationOnce) {
  // Receive.
  qel_socket_t *udp = bound(PF_INET, qel_sockettype_udp, loopback4());
  unsigned char buf[64];
  qel_region_t region{buf, sizeof(buf)};
  ASSERT_EQ(qel_socket_recv(udp, &region, 0, task, collect, nullptr), QEL_R_SUCCESS);
  EXPECT_TRUE(pending_read(udp));
  qel_socket_cancel(udp, task, QEL_SOCKCANCEL_ALL);
  qel_socket_cancel(udp, task, QEL_SOCKCANCEL_ALL);  // nothing left to cancel
  completion got;
  ASSERT_TRUE(col.wait(&got));
  EXPECT_EQ(got.type, QEL_SOCKEVENT_RECVDONE);
  EXPECT_EQ(got.result, QEL_R_CANCELED);
  // A datagram after the cancel is not delivered to anyone: it waits for
  // the next receive, which is the next completion.
  int peer = plain(PF_INET, SOCK_DGRAM);
  qel_sockaddr_t where = local(udp);
  ASSERT_EQ(::sendto(peer, "x", 1, 0, &where.type.sa, where.length), 1);
  int later = 0;
  ASSERT_EQ(qel_socket_recv(udp, &region, 0, task, collect, &later), QEL_R_SUCCESS);
  ASSERT_TRUE(col.wait(&got));
  EXPECT_EQ(got.arg, &later);
  EXPECT_EQ(got.result, QEL_R_SUCCESS);
  EXPECT_EQ(got.data, "x");
  ::close(peer);
  qel_socket_detach(&udp);

  // Accept.
  qel_socket_t *listener = bound(PF_INET, qel_sockettype_tcp, loopback4());
  ASSERT_EQ(qel_socket_listen(listener, 1), QEL_R_SUCCESS);
  ASSERT_EQ(qel_socket_accept(listener, task, collect, nullptr), QEL_R_SUCCESS);
  qel_socket_cancel(listener, nullptr, QEL_SOCKCANCEL_ACCEPT);
  ASSERT_TRUE(col.wait(&got));
  EXPECT_EQ(got.type, QEL_SOCKEVENT_NEWCONN);
  EXPECT_EQ(got.result, QEL_R_CANCELED);
  EXPECT_EQ(got.newsocket, nullptr);

  // Connect: fill the listener's queue (a backlog of one holds two
  // connections) so that the next SYN goes unanswered.
  qel_sockaddr_t full = local(listener);
  std::vector<int> fillers;
  for (int i = 0; i < 4; i++) {
    int fd = ::socket(PF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)::connect(fd, &full.type.sa, full.length);
    fillers.push_back(fd);
  }
  EXPECT_TRUE(qeltest::eventually([&] {
    int connected = 0;
    for (int fd : fillers) {
      struct pollfd p{fd, POLLOUT, 0};
      connected += ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
    }
    return connected >= 2;
  }));
  qel_socket_t *client = nullptr;
  ASSERT_EQ(qel_socket_create(sockmgr, PF_INET, qel_sockettype_tcp, &client), QEL_R_SUCCESS);
  ASSERT_EQ(qel_socket_connect(client, &full, task, collect, nullptr), QEL_R_SUCCESS);
  qel_socket_cancel(client, task, QEL_SOCKCANCEL_CONNECT);
  ASSERT_TRUE(col.wait(&got));
  EXPECT_EQ(got.type, QEL_SOCKEVENT_CONNECT);
  if (got.result != QEL_R_CANCELED) EXPECT_EQ(got.result, QEL_R_SUCCESS);  // the kernel took it first
  for (int fd : fillers) ::close(fd);
  qel_socket_detach(&client);
  EXPECT_TRUE(nothing_more(1));  // one completion either way
  qel_socket_detach(&listener);
}

TEST_F(SocketTest, CancelTouchesOnlyTheGivenTask) {
  qel_task_t *other = nullptr;
  ASSERT_EQ(qel_task_create(taskmgr, 0, &other), QEL_R_SUCCESS);
  qel_socket_t *udp = bound(PF_INET, qel_sockettype_udp, loopback4());
  unsigned char b1[32], b2[32];
  qel_region_t r1{b1, sizeof(b1)}, r2{b2, sizeof(b2)};
  int mine = 1, theirs = 2;
  ASSERT_EQ(qel_socket_recv(udp, &r1, 0, task, collect, &mine), QEL_R_SUCCESS);
  ASSERT_EQ(qel_socket_recv(udp, &r2, 0, other, collect, &theirs), QEL_R_SUCCESS);
  qel_socket_cancel(udp, task, QEL_SOCKCANCEL_RECV);
  completion got;
  ASSERT_TRUE(col.wait(&got));
  EXPECT_EQ(got.result, QEL_R_CANCELED);
  EXPECT_EQ(got.arg, &mine);
  EXPECT_EQ(got.task, task);
  int peer = plain(PF_INET, SOCK_DGRAM);
  qel_sockaddr_t where = local(udp);
  ASSERT_EQ(::sendto(peer, "for-other", 9, 0, &where.type.sa, where.length), 9);
  ASSERT_TRUE(col.wait(&got));
  EXPECT_EQ(got.result, QEL_R_SUCCESS);
  EXPECT_EQ(got.arg, &theirs);
  EXPECT_EQ(got.task, other);
  EXPECT_EQ(got.data, "for-other");
  ::close(peer);
  qel_socket_detach(&udp);
  qel_task_detach(&other);
}

TEST_F(SocketTest, LastDetachCancelsWhatIsPending) {
  qel_socket_t *udp = bound(PF_INET, qel_sockettype_udp, loopback4());
  unsigned char buf[8];
  qel_region_t r{buf, sizeof(buf)};
  ASSERT_EQ(qel_socket_recv(udp, &r, 0, task, collect, nullptr), QEL_R_SUCCESS);
  qel_socket_detach(&udp);
  completion got;
  ASSERT_TRUE(col.wait(&got));
  EXPECT_EQ(got.result, QEL_R_CANCELED);
  EXPECT_TRUE(nothing_more());
}

// A socket's events are reused once freed; one its receiver frees only after
// the socket and the manager are gone still goes back to the heap, whole.
struct kept_events {
  std::mutex m;
  std::condition_variable cv;
  std::vector<qel_event_t *> events;
};

void keep_event(qel_task_t *, qel_event_t *ev) {
  auto *k = static_cast<kept_events *>(ev->ev_arg);
  std::lock_guard<std::mutex> g(k->m);
  k->events.push_back(ev);
  k->cv.notify_all();
}

TEST_F(SocketTest, EventsFreedAfterTheirSocketAndManagerAreGone) {
  kept_events kept;
  int peer = plain(PF_INET, SOCK_DGRAM);
  qel_socket_t *udp = bound(PF_INET, qel_sockettype_udp, loopback4());
  qel_sockaddr_t to = local(udp);
  unsigned char buf[8];
  qel_region_t r{buf, sizeof(buf)};
  // Receives in turn, each freed before the next is asked for: one event serves them all.
  qel_event_t *first = nullptr;
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(qel_socket_recv(udp, &r, 0, task, keep_event, &kept), QEL_R_SUCCESS);
    ASSERT_EQ(::sendto(peer, "x", 1, 0, &to.type.sa, to.length), 1);
    std::unique_lock<std::mutex> l(kept.m);
    ASSERT_TRUE(kept.cv.wait_for(l, std::chrono::seconds(20), [&] { return !kept.events.empty(); }));
    qel_event_t *ev = kept.events.back();
    kept.events.clear();
    EXPECT_EQ(reinterpret_cast<qel_socketevent_t *>(ev)->result, QEL_R_SUCCESS);
    if (first == nullptr) first = ev;
    EXPECT_EQ(ev, first);
    qel_event_free(&ev);
  }
  // Two out at once when the socket goes (one done, one cancelled by the last detach).
  ASSERT_EQ(qel_socket_recv(udp, &r, 0, task, keep_event, &kept), QEL_R_SUCCESS);
  ASSERT_EQ(::sendto(peer, "y", 1, 0, &to.type.sa, to.length), 1);
  {
    std::unique_lock<std::mutex> l(kept.m);
    ASSERT_TRUE(kept.cv.wait_for(l, std::chrono::seconds(20), [&] { return kept.events.size() == 1; }));
  }
  ASSERT_EQ(qel_socket_recv(udp, &r, 0, task, keep_event, &kept), QEL_R_SUCCESS);
  qel_socket_detach(&udp);
  {
    std::unique_lock<std::mutex> l(kept.m);
    ASSERT_TRUE(kept.cv.wait_for(l, std::chrono::seconds(20), [&] { return kept.events.size() == 2; }));
  }
  qel_socketmgr_destroy(&sockmgr);
  EXPECT_EQ(reinterpret_cast<qel_socketevent_t *>(kept.events[1])->result, QEL_R_CANCELED);
  for (qel_event_t *ev : kept.events) qel_event_free(&ev);
  ::close(peer);
  // The fixture's teardown finds every byte returned.
  ASSERT_EQ(qel_socketmgr_create(mctx, &sockmgr), QEL_R_SUCCESS);
}

// Two groups that probe a free port at the same moment: only one may form,
// the other is refused as a plain bind would be (and then while it stands).
TEST_F(SocketTest, OnlyOneReusePortGroupFormsOnAPort) {
  const unsigned int options = QEL_SOCKET_REUSEADDRESS | QEL_SOCKET_REUSEPORT | QEL_SOCKET_PROBEFIRST;
  for (int round = 0; round < 100; round++) {
    qel_socket_t *probe = bound(PF_INET, qel_sockettype_udp, loopback4());
    qel_sockaddr_t at = local(probe);
    qel_socket_detach(&probe);
    qel_socket_t *s[2] = {nullptr, nullptr};
    qel_result_t r[2];
    std::atomic<int> ready{0};
    auto racer = [&](int i) {
      EXPECT_EQ(qel_socket_create(sockmgr, PF_INET, qel_sockettype_udp, &s[i]), QEL_R_SUCCESS);
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      r[i] = qel_socket_bind(s[i], &at, options);
    };
    std::thread t0(racer, 0), t1(racer, 1);
    t0.join();
    t1.join();
    SCOPED_TRACE(round);
    // Somebody else may have taken the port in between: then neither.
    EXPECT_FALSE(r[0] == QEL_R_SUCCESS && r[1] == QEL_R_SUCCESS);
    for (int i = 0; i < 2; i++) {
      if (r[i] != QEL_R_SUCCESS) EXPECT_EQ(r[i], QEL_R_ADDRINUSE);
    }
    if (r[0] == QEL_R_SUCCESS || r[1] == QEL_R_SUCCESS) {
      qel_socket_t *late = nullptr;
      ASSERT_EQ(qel_socket_create(sockmgr, PF_INET, qel_sockettype_udp, &late), QEL_R_SUCCESS);
      EXPECT_EQ(qel_socket_bind(late, &at, options), QEL_R_ADDRINUSE);
      qel_socket_detach(&late);
    }
    qel_socket_detach(&s[0]);
    qel_socket_detach(&s[1]);
  }
}

TEST_F(SocketTest, DuppedSocketsBothReceive) {
  struct {
    unsigned int options;
    bool spread;  // the kernel spreads datagrams over both
    const char *what;
  } cases[] = {{QEL_SOCKET_REUSEADDRESS | QEL_SOCKET_REUSEPORT, true, "reuse-port sibling"},
               {QEL_SOCKET_REUSEADDRESS, false, "dup of the descriptor"}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    qel_socket_t *a = bound(PF_INET, qel_sockettype_udp, loopback4(), c.options);
    qel_socket_t *b = nullptr;
    ASSERT_EQ(qel_socket_dup(a, &b), QEL_R_SUCCESS);
    ASSERT_NE(a, b);
    qel_sockaddr_t wa = local(a), wb = local(b);
    EXPECT_TRUE(qel_sockaddr_equal(&wa, &wb));
    unsigned char ba[16], bb[16];
    qel_region_t ra{ba, sizeof(ba)}, rb{bb, sizeof(bb)};
    int tag_a = 1, tag_b = 2;
    auto send_one = [&] {
      // A fresh source port each time: the kernel hashes on it.
      int s = plain(PF_INET, SOCK_DGRAM);
      ASSERT_EQ(::sendto(s, "d", 1, 0, &wa.type.sa, wa.length), 1);
      ::close(s);
    };
    completion got;
    if (!c.spread) {
      // One descriptor underneath, two sockets on top: with a receive pending
      // only on the second, the datagram reaches it.
      ASSERT_EQ(qel_socket_recv(b, &rb, 0, task, collect, &tag_b), QEL_R_SUCCESS);
      send_one();
      EXPECT_TRUE(col.wait(&got));
      EXPECT_EQ(got.arg, &tag_b);
      // The first, which waited too, goes while the second waits on: the
      // second still hears the next datagram.
      ASSERT_EQ(qel_socket_recv(a, &ra, 0, task, collect, &tag_a), QEL_R_SUCCESS);
      send_one();
      EXPECT_TRUE(col.wait(&got));
      EXPECT_EQ(got.arg, &tag_a);
      ASSERT_EQ(qel_socket_recv(b, &rb, 0, task, collect, &tag_b), QEL_R_SUCCESS);
      qel_socket_detach(&a);
      send_one();
      EXPECT_TRUE(col.wait(&got));
      EXPECT_EQ(got.arg, &tag_b);
      EXPECT_EQ(got.result, QEL_R_SUCCESS);
    } else {
      bool seen_a = false, seen_b = false;
      ASSERT_EQ(qel_socket_recv(a, &ra, 0, task, collect, &tag_a), QEL_R_SUCCESS);
      ASSERT_EQ(qel_socket_recv(b, &rb, 0, task, collect, &tag_b), QEL_R_SUCCESS);
      for (int i = 0; i < 200 && !(seen_a && seen_b); i++) {
        send_one();
        if (!col.wait(&got)) break;
        EXPECT_EQ(got.result, QEL_R_SUCCESS);
        if (got.arg == &tag_a) {
          seen_a = true;
          EXPECT_EQ(qel_socket_recv(a, &ra, 0, task, collect, &tag_a), QEL_R_SUCCESS);
        } else {
          seen_b = true;
          EXPECT_EQ(qel_socket_recv(b, &rb, 0, task, collect, &tag_b), QEL_R_SUCCESS);
        }
      }
      EXPECT_TRUE(seen_a && seen_b);
      qel_socket_cancel(a, nullptr, QEL_SOCKCANCEL_ALL);
      qel_socket_cancel(b, nullptr, QEL_SOCKCANCEL_ALL);
      EXPECT_TRUE(col.wait(&got));
      EXPECT_TRUE(col.wait(&got));
      qel_socket_detach(&a);
    }
    qel_socket_detach(&b);
  }
}

// Datagrams from one sender's port: the kernel's hash gives them all to one
// socket of the group; spread, they reach every socket, and a spread over
// more sockets than the group has (one left) loses none.
TEST_F(SocketTest, ASpreadGroupTakesOneSendersDatagramsOnEverySocket) {
  constexpr int kGroup = 4, kDatagrams = 64;
  struct {
    int pf;
    unsigned int spread;  // 0: the kernel's hash
    int least_reached;
    const char *what;
  } cases[] = {{PF_INET, 0, 1, "hashed"},
               {PF_INET, kGroup, kGroup, "spread"},
               {PF_INET, 2 * kGroup, 2, "spread past the group"},
               {PF_INET6, kGroup, kGroup, "spread, IPv6"}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.pf == PF_INET6 && !have_ipv6()) continue;
    qel_sockaddr_t at = loopback4();
    if (c.pf == PF_INET6) qel_sockaddr_fromin6(&at, &in6addr_loopback, 0);
    qel_socket_t *group[kGroup] = {};
    group[0] = bound(c.pf, qel_sockettype_udp, at, QEL_SOCKET_REUSEPORT);
    for (int i = 1; i < kGroup; i++) ASSERT_EQ(qel_socket_dup(group[0], &group[i]), QEL_R_SUCCESS);
    if (c.spread != 0) ASSERT_EQ(qel_socket_spreadgroup(group[0], c.spread), QEL_R_SUCCESS);
    qel_sockaddr_t to = local(group[0]);
    int sender = plain(c.pf, SOCK_DGRAM);
    for (int i = 0; i < kDatagrams; i++) ASSERT_EQ(::sendto(sender, "d", 1, 0, &to.type.sa, to.length), 1);
    ::close(sender);
    int got[kGroup] = {}, total = 0;
    pollfd fds[kGroup];
    for (int i = 0; i < kGroup; i++) fds[i] = {qel_socket_getfd(group[i]), POLLIN, 0};
    while (total < kDatagrams && ::poll(fds, kGroup, 2000) > 0) {
      for (int i = 0; i < kGroup; i++) {
        char b[4];
        while (::recv(fds[i].fd, b, sizeof(b), MSG_DONTWAIT) > 0) got[i]++, total++;
      }
    }
    EXPECT_EQ(total, kDatagrams);
    int reached = (int)std::count_if(got, got + kGroup, [](int n) { return n > 0; });
    if (c.spread == 0)
      EXPECT_EQ(reached, 1);
    else
      EXPECT_GE(reached, c.least_reached);
    for (auto &g : group) qel_socket_detach(&g);
  }
}

// A socket waits on the loop of its task's worker. While that worker is held
// by one long event, another worker serves the loop and runs the task.
TEST_F(SocketTest, ALongEventDoesNotHoldUpItsWorkersSockets) {
  // Tasks are homed round robin over the four workers: `task` came first,
  // so the fifth task shares its worker.
  std::vector<qel_task_t *> others(4, nullptr);
  for (auto &t : others) ASSERT_EQ(qel_task_create(taskmgr, 0, &t), QEL_R_SUCCESS);
  qel_socket_t *server = bound(PF_INET, qel_sockettype_udp, loopback4());
  qel_sockaddr_t where = local(server);
  unsigned char buf[16];
  qel_region_t region{buf, sizeof(buf)};
  ASSERT_EQ(qel_socket_recv(server, &region, 0, task, collect, nullptr), QEL_R_SUCCESS);
  struct hold {
    std::mutex m;
    std::condition_variable cv;
    bool started = false, released = false, finished = false;
  } h;
  qel_event_t *ev = qel_event_allocate(
      mctx, nullptr, 1,
      [](qel_task_t *, qel_event_t *e) {
        auto *h = static_cast<hold *>(e->ev_arg);
        qel_event_free(&e);
        std::unique_lock<std::mutex> l(h->m);
        h->started = true;
        h->cv.notify_all();
        h->cv.wait_for(l, std::chrono::seconds(30), [h] { return h->released; });
        h->finished = true;
        h->cv.notify_all();
      },
      &h, sizeof(qel_event_t));
  qel_task_send(others.back(), &ev);
  {
    std::unique_lock<std::mutex> l(h.m);
    ASSERT_TRUE(h.cv.wait_for(l, std::chrono::seconds(20), [&] { return h.started; }));
  }
  int peer = plain(PF_INET, SOCK_DGRAM);
  ASSERT_EQ(::sendto(peer, "ping", 4, 0, &where.type.sa, where.length), 4);
  completion got;
  bool arrived = col.wait(&got, 10);
  {
    std::unique_lock<std::mutex> l(h.m);
    h.released = true;
    h.cv.notify_all();
    h.cv.wait(l, [&] { return h.finished; });
  }
  ASSERT_TRUE(arrived);
  EXPECT_EQ(got.result, QEL_R_SUCCESS);
  EXPECT_EQ(got.data, "ping");
  for (auto &t : others) qel_task_detach(&t);
  ::close(peer);
  qel_socket_detach(&server);
}

TEST_F(SocketTest, UnixListenerCleanAndPermissions) {
  char dir[] = "/tmp/qelsockXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/ctl";
  std::string plainfile = std::string(dir) + "/file";
  qel_sockaddr_t sa;
  ASSERT_EQ(qel_sockaddr_frompath(&sa, path.c_str()), QEL_R_SUCCESS);

  // A stale socket file from an earlier run is removed before bind.
  {
    int fd = plain(PF_UNIX, SOCK_STREAM);
    ASSERT_EQ(::bind(fd, &sa.type.sa, sa.length), 0);
    ::close(fd);
  }
  qel_socket_cleanunix(&sa, false);
  qel_socket_t *listener = nullptr;
  ASSERT_EQ(qel_socket_create(sockmgr, PF_UNIX, qel_sockettype_unix, &listener), QEL_R_SUCCESS);
  ASSERT_EQ(qel_socket_bind(listener, &sa, 0), QEL_R_SUCCESS);
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);  // nobody else could reach it before permunix
  ASSERT_EQ(qel_socket_permunix(&sa, 0660, getuid(), getgid()), QEL_R_SUCCESS);
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  ASSERT_EQ(qel_socket_listen(listener, 0), QEL_R_SUCCESS);
  ASSERT_EQ(qel_socket_accept(listener, task, collect, nullptr), QEL_R_SUCCESS);
  int peer = plain(PF_UNIX, SOCK_STREAM);
  ASSERT_EQ(::connect(peer, &sa.type.sa, sa.length), 0);
  completion got;
  ASSERT_TRUE(col.wait(&got));
  EXPECT_EQ(got.result, QEL_R_SUCCESS);
  ASSERT_NE(got.newsocket, nullptr);
  EXPECT_EQ(qel_socketmgr_getcounter(sockmgr, qel_sockstatscounter_unixaccept), 1u);
  qel_socket_detach(&got.newsocket);
  ::close(peer);
  // A live socket is left alone by the stale-file check.
  qel_socket_cleanunix(&sa, false);
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  qel_socket_detach(&listener);
  qel_socket_cleanunix(&sa, true);
  EXPECT_NE(::lstat(path.c_str(), &st), 0);

  // A regular file at the path survives both forms.
  int fd = ::open(plainfile.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  qel_sockaddr_t fa;
  ASSERT_EQ(qel_sockaddr_frompath(&fa, plainfile.c_str()), QEL_R_SUCCESS);
  qel_socket_cleanunix(&fa, false);
  qel_socket_cleanunix(&fa, true);
  EXPECT_EQ(::lstat(plainfile.c_str(), &st), 0);
  ::unlink(plainfile.c_str());
  ::rmdir(dir);
}

TEST_F(SocketTest, MaxUdpDropsLargeDatagramsAndLimitsCreation) {
  qel_socketmgr_maxudp(sockmgr, 512);
  qel_socket_t *udp = bound(PF_INET, qel_sockettype_udp, loopback4());
  qel_sockaddr_t where = local(udp);
  int peer = plain(PF_INET, SOCK_DGRAM);
  unsigned char buf[2048];
  qel_region_t r{buf, sizeof(buf)};
  ASSERT_EQ(qel_socket_recv(udp, &r, 0, task, collect, nullptr), QEL_R_SUCCESS);
  std::string big(1000, 'b'), small(100, 's');
  ASSERT_EQ(::sendto(peer, big.data(), big.size(), 0, &where.type.sa, where.length), (ssize_t)big.size());
  ASSERT_EQ(::sendto(peer, small.data(), small.size(), 0, &where.type.sa, where.length), (ssize_t)small.size());
  completion got;
  ASSERT_TRUE(col.wait(&got));
  EXPECT_EQ(got.data, small);
  ::close(peer);
  qel_socket_detach(&udp);

  // A manager with room for two sockets, one of them kept from UDP.
  qel_socketmgr_t *small_mgr = nullptr;
  ASSERT_EQ(qel_socketmgr_create2(mctx, &small_mgr, 2), QEL_R_SUCCESS);
  unsigned int max = 0;
  ASSERT_EQ(qel_socketmgr_getmaxsockets(small_mgr, &max), QEL_R_SUCCESS);
  EXPECT_EQ(max, 2u);
  qel_socketmgr_setreserved(small_mgr, 1);
  qel_socket_t *s1 = nullptr, *s2 = nullptr, *s3 = nullptr;
  ASSERT_EQ(qel_socket_create(small_mgr, PF_INET, qel_sockettype_udp, &s1), QEL_R_SUCCESS);
  EXPECT_NE(qel_socket_create(small_mgr, PF_INET, qel_sockettype_udp, &s2), QEL_R_SUCCESS);
  ASSERT_EQ(qel_socket_create(small_mgr, PF_INET, qel_sockettype_tcp, &s3), QEL_R_SUCCESS);
  EXPECT_EQ(qel_socketmgr_getcounter(small_mgr, qel_sockstatscounter_udp4openfail), 1u);
  qel_socket_detach(&s1);
  qel_socket_detach(&s3);
  qel_socketmgr_destroy(&small_mgr);
}

TEST_F(SocketTest, RenderXmlListsSockets) {
  qel_socket_t *udp = bound(PF_INET, qel_sockettype_udp, loopback4());
  qel_socket_setname(udp, "dispatcher", nullptr);
  xmlBufferPtr buf = xmlBufferCreate();
  xmlTextWriterPtr w = xmlNewTextWriterMemory(buf, 0);
  ASSERT_GE(xmlTextWriterStartElement(w, BAD_CAST "socketmgr"), 0);
  EXPECT_EQ(qel_socketmgr_renderxml(sockmgr, w), QEL_R_SUCCESS);
  ASSERT_GE(xmlTextWriterEndElement(w), 0);
  xmlFreeTextWriter(w);
  std::string xml(reinterpret_cast<const char *>(buf->content));
  xmlBufferFree(buf);
  EXPECT_NE(xml.find("<name>dispatcher</name>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<type>udp</type>"), std::string::npos);
  EXPECT_NE(xml.find("<local-address>127.0.0.1#"), std::string::npos);
  EXPECT_NE(xml.find("<state>bound</state>"), std::string::npos);
  qel_socket_detach(&udp);
}

// A walk visits each socket under that socket's lock only: an accept holds
// its listener's lock while it counts the new socket in under the manager's,
// so a visit that held the manager's lock too could deadlock against it. A
// visit here needs the manager's lock (it makes a socket), and one made
// during the walk is not visited by it.
TEST_F(SocketTest, AWalkOverTheSocketsHoldsNoManagerLockWhileVisiting) {
  qel_socket_t *a = bound(PF_INET, qel_sockettype_udp, loopback4());
  qel_socket_t *b = bound(PF_INET, qel_sockettype_udp, loopback4());
  struct walk {
    qel_socketmgr_t *mgr;
    std::vector<qel_socket_t *> seen, made;
  } w{sockmgr, {}, {}};
  qel__socketmgr_foreach(
      sockmgr,
      [](qel_socket_t *s, void *arg) {
        auto *w = static_cast<walk *>(arg);
        w->seen.push_back(s);
        qel__socket_description d;
        qel__socket_describe(s, &d);
        EXPECT_TRUE(d.bound);
        qel_socket_t *n = nullptr;
        EXPECT_EQ(qel_socket_create(w->mgr, PF_INET, qel_sockettype_udp, &n), QEL_R_SUCCESS);
        w->made.push_back(n);
      },
      &w);
  EXPECT_EQ(w.seen, (std::vector<qel_socket_t *>{b, a}));
  ASSERT_EQ(w.made.size(), 2u);
  for (qel_socket_t *n : w.made) qel_socket_detach(&n);
  qel_socket_detach(&a);
  qel_socket_detach(&b);
}

// Sockets made on many threads at once (more threads than the manager has
// shares of its list): the limit on open descriptors holds exactly, a walk
// visits every socket once, and the manager goes once they are all freed.
TEST_F(SocketTest, SocketsMadeOnManyThreadsAtOnceKeepTheLimitAndAreAllWalked) {
  constexpr unsigned int kThreads = 24, kEach = 8, kLimit = 100;
  qel_socketmgr_t *mgr = nullptr;
  ASSERT_EQ(qel_socketmgr_create2(mctx, &mgr, kLimit), QEL_R_SUCCESS);
  std::vector<std::vector<qel_socket_t *>> made(kThreads);
  std::atomic<unsigned int> ready{0};
  std::vector<std::thread> threads;
  for (unsigned int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      ready++;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (unsigned int i = 0; i < kEach; i++) {
        qel_socket_t *s = nullptr;
        if (qel_socket_create(mgr, PF_INET, qel_sockettype_udp, &s) == QEL_R_SUCCESS) made[t].push_back(s);
      }
    });
  for (auto &th : threads) th.join();
  std::vector<qel_socket_t *> all;
  for (auto &v : made) all.insert(all.end(), v.begin(), v.end());
  EXPECT_EQ(all.size(), kLimit);
  EXPECT_EQ(qel_socketmgr_getcounter(mgr, qel_sockstatscounter_udp4openfail), kThreads * kEach - kLimit);
  std::vector<qel_socket_t *> seen;
  qel__socketmgr_foreach(
      mgr, [](qel_socket_t *s, void *arg) { static_cast<std::vector<qel_socket_t *> *>(arg)->push_back(s); }, &seen);
  std::sort(all.begin(), all.end());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, all);
  // Freed on other threads than made them.
  std::thread([&] {
    for (qel_socket_t *&s : all) qel_socket_detach(&s);
  }).join();
  qel_socket_t *again = nullptr;
  ASSERT_EQ(qel_socket_create(mgr, PF_INET, qel_sockettype_udp, &again), QEL_R_SUCCESS);
  qel_socket_detach(&again);
  qel_socketmgr_destroy(&mgr);
}

// Within one turn, answers batched so far leave before the next batch is
// read: the peer sees them while the turn still runs.
struct answer_then_read {
  qel_socket_t *sock;
  qel_sockaddr_t to;
  qel_socketevent_t *ev;
  int peer;
  unsigned char buf[512];
  std::atomic<int> seen{-1};  // -1 until the event ran
};

void answer_then_read_event(qel_task_t *task, qel_event_t *ev) {
  auto *a = static_cast<answer_then_read *>(ev->ev_arg);
  qel_event_free(&ev);
  unsigned char d[] = "answer";
  qel_region_t r{d, sizeof(d) - 1};
  EXPECT_EQ(qel_socket_sendto2(a->sock, &r, task, &a->to, nullptr, a->ev, QEL_SOCKFLAG_IMMEDIATE | QEL_SOCKFLAG_NORETRY),
            QEL_R_SUCCESS);
  qel_region_t in{a->buf, sizeof(a->buf)};
  EXPECT_EQ(qel_socket_recv(a->sock, &in, 0, task, collect, nullptr), QEL_R_SUCCESS);  // nothing there: waits
  struct pollfd p{a->peer, POLLIN, 0};
  char got[16];
  a->seen = ::poll(&p, 1, 20000) == 1 && ::recv(a->peer, got, sizeof(got), MSG_DONTWAIT) == 6 ? 1 : 0;
}

// Runs answer_then_read_event on the fixture's task; what it saw.
int answer_and_read(qel_mem_t *mctx, qel_task_t *task, answer_then_read *a) {
  qel_event_t *ev = qel_event_allocate(mctx, nullptr, 1, answer_then_read_event, a, sizeof(qel_event_t));
  qel_task_send(task, &ev);
  EXPECT_TRUE(qeltest::eventually([&] { return a->seen >= 0; }));
  return a->seen;
}

TEST_F(SocketTest, BatchedAnswersLeaveBeforeTheNextReceiveCall) {
  qel_sockaddr_t peeraddr;
  int peer = bound_peer(&peeraddr);
  answer_then_read a{bound(PF_INET, qel_sockettype_udp, loopback4()), peeraddr,
                     qel_socket_socketevent(mctx, nullptr, QEL_SOCKEVENT_SENDDONE, collect, nullptr), peer};
  EXPECT_EQ(answer_and_read(mctx, task, &a), 1);
  // The receive still waits, and gets the next datagram.
  qel_sockaddr_t to = local(a.sock);
  ASSERT_EQ(::sendto(peer, "next", 4, 0, &to.type.sa, to.length), 4);
  completion got;
  ASSERT_TRUE(col.wait(&got));
  EXPECT_EQ(got.data, "next");
  qel_socket_detach(&a.sock);
  qel_event_t *e = &a.ev->ev;
  qel_event_free(&e);
  ::close(peer);
}

// A read-ahead batch shorter than the ring read the socket dry: the receives
// after it wait for readiness without asking the kernel, so a datagram that
// comes later must still bring one, and answers batched before such a
// receive must still leave when it finds nothing.
TEST_F(SocketTest, AfterAShortBatchReceivesWaitForReadinessAndAnswersStillLeave) {
  qel_sockaddr_t peeraddr;
  int peer = bound_peer(&peeraddr);
  answer_then_read a{bound(PF_INET, qel_sockettype_udp, loopback4()), peeraddr,
                     qel_socket_socketevent(mctx, nullptr, QEL_SOCKEVENT_SENDDONE, collect, nullptr), peer};
  qel_sockaddr_t to = local(a.sock);
  unsigned char buf[64];
  qel_region_t r{buf, sizeof(buf)};
  completion got;
  auto send = [&](const std::string &d) {
    ASSERT_EQ(::sendto(peer, d.data(), d.size(), 0, &to.type.sa, to.length), (ssize_t)d.size());
  };
  // The read wait is armed first, so every batch after it is read with the wait armed.
  ASSERT_EQ(qel_socket_recv(a.sock, &r, 0, task, collect, nullptr), QEL_R_SUCCESS);
  EXPECT_TRUE(pending_read(a.sock));
  for (int round = 0; round < 3; round++) {
    // A few at once, then one alone: short batches of either size, each
    // followed by a receive that finds the socket dry.
    std::vector<std::string> sent;
    for (int i = 0; i < (round == 1 ? 1 : 5); i++)
      sent.push_back("r" + std::to_string(round) + "-" + std::to_string(i));
    for (const std::string &d : sent) send(d);
    for (std::size_t i = 0; i < sent.size(); i++) {
      ASSERT_TRUE(col.wait(&got)) << sent[i];
      EXPECT_EQ(got.result, QEL_R_SUCCESS);
      EXPECT_EQ(got.data, sent[i]);
      ASSERT_EQ(qel_socket_recv(a.sock, &r, 0, task, collect, nullptr), QEL_R_SUCCESS);
    }
    EXPECT_TRUE(waits_for_more(a.sock));
  }
  // With no receive pending, as a client between two requests: the event's
  // answer leaves while its turn runs although its own receive finds the
  // socket dry, and that receive gets the next datagram.
  qel_socket_cancel(a.sock, task, QEL_SOCKCANCEL_RECV);
  ASSERT_TRUE(col.wait(&got));
  EXPECT_EQ(got.result, QEL_R_CANCELED);
  EXPECT_EQ(answer_and_read(mctx, task, &a), 1);
  send("next");
  ASSERT_TRUE(col.wait(&got));
  EXPECT_EQ(got.data, "next");
  qel_socket_detach(&a.sock);
  EXPECT_TRUE(nothing_more());
  qel_event_t *e = &a.ev->ev;
  qel_event_free(&e);
  ::close(peer);
}

// What the fake manager reports: idle while nothing that is asked for can
// happen (data nobody reads included), busy while a batched datagram waits
// for the end of its task's turn, and every completion counted.
struct batched_send {
  qel_socket_t *sock;
  qel_sockaddr_t to;
  qel_socketevent_t *ev;
  qel_socketmgr_t *mgr;
  bool idle_before = false, idle_after = true;
};

void send_one_batched(qel_task_t *task, qel_event_t *ev) {
  auto *b = static_cast<batched_send *>(ev->ev_arg);
  qel_event_free(&ev);
  b->idle_before = qel_socketfake_idle(b->mgr);
  unsigned char d[] = "batched";
  qel_region_t r{d, sizeof(d) - 1};
  EXPECT_EQ(qel_socket_sendto2(b->sock, &r, task, &b->to, nullptr, b->ev, QEL_SOCKFLAG_IMMEDIATE | QEL_SOCKFLAG_NORETRY),
            QEL_R_SUCCESS);
  b->idle_after = qel_socketfake_idle(b->mgr);
}

TEST_F(SocketTest, TheFakeManagerTellsWhenItsSocketsHaveNothingLeftToDo) {
  qel_socketmgr_destroy(&sockmgr);
  ASSERT_EQ(qel_socketmgr_createfake(mctx, &sockmgr), QEL_R_SUCCESS);
  int peer = plain(PF_INET, SOCK_DGRAM);
  qel_sockaddr_t peeraddr = loopback4();
  ASSERT_EQ(::bind(peer, &peeraddr.type.sa, peeraddr.length), 0);
  socklen_t len = sizeof(peeraddr.type);
  ASSERT_EQ(::getsockname(peer, &peeraddr.type.sa, &len), 0);
  qel_socket_t *udp = bound(PF_INET, qel_sockettype_udp, loopback4());
  qel_sockaddr_t to = local(udp);
  EXPECT_TRUE(qel_socketfake_idle(sockmgr));

  // A datagram that nobody reads yet leaves the socket idle, and stays.
  ASSERT_EQ(::sendto(peer, "early", 5, 0, &to.type.sa, to.length), 5);
  int waiting = 0;
  for (int i = 0; i < 5000 && waiting == 0; i++) {
    struct pollfd p{qel_socket_getfd(udp), POLLIN, 0};
    waiting = ::poll(&p, 1, 1);
  }
  ASSERT_EQ(waiting, 1);
  EXPECT_TRUE(qeltest::settled(mctx, sockmgr, {task}));
  EXPECT_EQ(qel_socketfake_recvs(sockmgr), 0u);
  EXPECT_TRUE(col.empty());

  // Read, then a receive left waiting with nothing to read: both settle.
  unsigned int before = qel_socketfake_completions(sockmgr);
  unsigned char buf[16];
  qel_region_t r{buf, sizeof(buf)};
  ASSERT_EQ(qel_socket_recv(udp, &r, 0, task, collect, nullptr), QEL_R_SUCCESS);
  ASSERT_EQ(qel_socket_recv(udp, &r, 0, task, collect, nullptr), QEL_R_SUCCESS);
  ASSERT_TRUE(qeltest::settled(mctx, sockmgr, {task}));
  EXPECT_EQ(qel_socketfake_completions(sockmgr) - before, 1u);
  EXPECT_EQ(qel_socketfake_recvs(sockmgr), 1u);
  completion got;
  ASSERT_TRUE(col.wait(&got));
  EXPECT_EQ(got.data, "early");
  EXPECT_TRUE(col.empty());

  // A datagram batched in a task's turn keeps the manager busy until it went.
  batched_send b{udp, peeraddr, qel_socket_socketevent(mctx, nullptr, QEL_SOCKEVENT_SENDDONE, collect, nullptr),
                 sockmgr};
  qel_event_t *ev = qel_event_allocate(mctx, nullptr, 1, send_one_batched, &b, sizeof(qel_event_t));
  qel_task_send(task, &ev);
  ASSERT_TRUE(qeltest::settled(mctx, sockmgr, {task}));
  EXPECT_TRUE(b.idle_before);
  EXPECT_FALSE(b.idle_after);
  EXPECT_EQ(qel_socketfake_sends(sockmgr), 1u);
  char in[16];
  struct pollfd p{peer, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  EXPECT_EQ(::recv(peer, in, sizeof(in), MSG_DONTWAIT), 7);
  EXPECT_TRUE(col.empty());  // sent at once: no event

  // The last detach cancels the waiting receive: one completion more.
  before = qel_socketfake_completions(sockmgr);
  qel_socket_detach(&udp);
  ASSERT_TRUE(qeltest::settled(mctx, sockmgr, {task}));
  EXPECT_EQ(qel_socketfake_completions(sockmgr) - before, 1u);
  ASSERT_TRUE(col.wait(&got, 0));
  EXPECT_EQ(got.result, QEL_R_CANCELED);
  qel_event_t *e = &b.ev->ev;
  qel_event_free(&e);
  ::close(peer);
}

}  // namespace

namespace {

// Run twice: receives that ask for the ring get it (where the kernel offers
// one), and go through the epoll set.
class SocketPaths : public SocketTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    if (sockmgr != nullptr) qel_socketmgr_setring(sockmgr, GetParam());
  }
  // A receive that may go through the ring, asked from the calling thread or
  // (in_event) from an event of the task, whose receives leave at the end of its turn.
  void recv(qel_socket_t *s, qel_region_t *r, bool in_event = false) {
    struct args {
      qel_socket_t *s;
      qel_region_t r;
      qel_socketevent_t *ev;
    };
    auto *a = new args{s, *r, qel_socket_socketevent(mctx, s, QEL_SOCKEVENT_RECVDONE, collect, nullptr)};
    ASSERT_NE(a->ev, nullptr);
    auto go = [](qel_task_t *t, qel_event_t *e) {
      auto *a = static_cast<args *>(e->ev_arg);
      EXPECT_EQ(qel_socket_recv2(a->s, &a->r, 0, t, a->ev, QEL_SOCKFLAG_RING), QEL_R_SUCCESS);
      if (e->ev_type != 0) qel_event_free(&e);
      delete a;
    };
    if (!in_event) {
      qel_event_t fake{};
      fake.ev_arg = a;
      go(task, &fake);
      return;
    }
    qel_event_t *ev = qel_event_allocate(mctx, nullptr, 1, go, a, sizeof(qel_event_t));
    ASSERT_NE(ev, nullptr);
    qel_task_send(task, &ev);
  }
};

// The reply (cut to the region, from the peer), a datagram over maxudp
// dropped, a cancel and the last detach completing once each, a refusal
// reaching the reader and counted; asked from any thread or in a task's turn.
TEST_P(SocketPaths, AConnectedDatagramSocketReadsThroughTheRingWhenAsked) {
  bool ring = GetParam() && qel__uring_available();
  qel_sockaddr_t saddr;
  int server = bound_peer(&saddr);
  unsigned char buf[8];
  qel_region_t r{buf, sizeof(buf)};
  completion got;
  for (bool in_event : {false, true}) {
    SCOPED_TRACE(in_event ? "in a task's turn" : "from the test's thread");
    qel_socket_t *udp = bound(PF_INET, qel_sockettype_udp, loopback4());
    ASSERT_EQ(qel_socket_connectudp(udp, &saddr), QEL_R_SUCCESS);
    qel_sockaddr_t mine = local(udp);
    recv(udp, &r, in_event);
    ASSERT_TRUE(qeltest::drained(mctx, task));
    qel__socket_description d;
    qel__socket_describe(udp, &d);
    EXPECT_EQ(d.ring, ring);
    EXPECT_TRUE(d.reading);
    qel_socketmgr_maxudp(sockmgr, 100);
    std::string big(200, 'b');
    ASSERT_EQ(::sendto(server, big.data(), big.size(), 0, &mine.type.sa, mine.length), (ssize_t)big.size());
    ASSERT_EQ(::sendto(server, "a longer reply", 14, 0, &mine.type.sa, mine.length), 14);
    ASSERT_TRUE(col.wait(&got));
    qel_socketmgr_maxudp(sockmgr, 0);
    EXPECT_EQ(got.result, QEL_R_SUCCESS);
    EXPECT_EQ(got.data, "a longer");
    EXPECT_NE(got.attributes & QEL_SOCKEVENTATTR_TRUNC, 0u);
    EXPECT_TRUE(qel_sockaddr_equal(&got.address, &saddr));
    // Cancelled, then pending at the last detach: one completion each.
    recv(udp, &r, in_event);
    ASSERT_TRUE(qeltest::drained(mctx, task));
    qel_socket_cancel(udp, task, QEL_SOCKCANCEL_RECV);
    ASSERT_TRUE(col.wait(&got));
    EXPECT_EQ(got.result, QEL_R_CANCELED);
    recv(udp, &r, in_event);
    ASSERT_TRUE(qeltest::drained(mctx, task));
    qel_socket_detach(&udp);
    ASSERT_TRUE(col.wait(&got));
    EXPECT_EQ(got.result, QEL_R_CANCELED);
    EXPECT_TRUE(nothing_more());
  }
  // A peer that is gone refuses: the reader hears it.
  ::close(server);
  qel_socket_t *udp = bound(PF_INET, qel_sockettype_udp, loopback4());
  ASSERT_EQ(qel_socket_connectudp(udp, &saddr), QEL_R_SUCCESS);
  std::uint64_t errors = qel_socketmgr_getcounter(sockmgr, qel_sockstatscounter_udp4recverr);
  recv(udp, &r);
  char q[] = "query";
  qel_region_t out{reinterpret_cast<unsigned char *>(q), 5};
  ASSERT_EQ(qel_socket_send(udp, &out, task, collect, nullptr), QEL_R_SUCCESS);
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(col.wait(&got));
    if (got.type == QEL_SOCKEVENT_RECVDONE) EXPECT_EQ(got.result, QEL_R_CONNREFUSED);
  }
  EXPECT_EQ(qel_socketmgr_getcounter(sockmgr, qel_sockstatscounter_udp4recverr), errors + 1);
  qel_socket_detach(&udp);
  EXPECT_TRUE(nothing_more());
}

// A receive asked for in a task's turn and its socket gone in the same turn
// (cancelled first, or not): the next socket of the turn gets the same
// descriptor number, and its reply, there before the turn ends, is its own
// receive's (not the gone one's, whose cancel completes once).
TEST_P(SocketPaths, AReceiveOfASocketGoneInTheSameTurnDoesNotReadTheNextOne) {
  qel_sockaddr_t saddr;
  int server = bound_peer(&saddr);
  struct turn {
    SocketPaths *t;
    int server;
    qel_sockaddr_t saddr;
    unsigned char buf1[16], buf2[16];
    int fd1 = -1, fd2 = -1;
    qel_socket_t *second = nullptr;
    bool cancel_first = false;
  };
  auto go = [](qel_task_t *task, qel_event_t *e) {
    auto *tn = static_cast<turn *>(e->ev_arg);
    SocketPaths *t = tn->t;
    qel_socket_t *first = t->bound(PF_INET, qel_sockettype_udp, loopback4());
    EXPECT_EQ(qel_socket_connectudp(first, &tn->saddr), QEL_R_SUCCESS);
    tn->fd1 = qel_socket_getfd(first);
    qel_region_t r1{tn->buf1, sizeof(tn->buf1)};
    qel_socketevent_t *ev1 = qel_socket_socketevent(t->mctx, first, QEL_SOCKEVENT_RECVDONE, collect, nullptr);
    EXPECT_EQ(qel_socket_recv2(first, &r1, 0, task, ev1, QEL_SOCKFLAG_RING), QEL_R_SUCCESS);
    if (tn->cancel_first) qel_socket_cancel(first, task, QEL_SOCKCANCEL_RECV);
    qel_socket_detach(&first);
    tn->second = t->bound(PF_INET, qel_sockettype_udp, loopback4());
    EXPECT_EQ(qel_socket_connectudp(tn->second, &tn->saddr), QEL_R_SUCCESS);
    tn->fd2 = qel_socket_getfd(tn->second);
    qel_region_t r2{tn->buf2, sizeof(tn->buf2)};
    qel_socketevent_t *ev2 = qel_socket_socketevent(t->mctx, tn->second, QEL_SOCKEVENT_RECVDONE, collect, nullptr);
    EXPECT_EQ(qel_socket_recv2(tn->second, &r2, 0, task, ev2, QEL_SOCKFLAG_RING), QEL_R_SUCCESS);
    // The server answers, and the answer is there before the turn ends.
    EXPECT_EQ(::send(tn->fd2, "query", 5, 0), 5);
    char in[16];
    struct sockaddr_storage from;
    socklen_t flen = sizeof(from);
    struct pollfd p{tn->server, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 20000), 1);
    EXPECT_EQ(::recvfrom(tn->server, in, sizeof(in), 0, reinterpret_cast<struct sockaddr *>(&from), &flen), 5);
    EXPECT_EQ(::sendto(tn->server, "reply", 5, 0, reinterpret_cast<struct sockaddr *>(&from), flen), 5);
    struct pollfd q{tn->fd2, POLLIN, 0};
    EXPECT_EQ(::poll(&q, 1, 20000), 1);
    qel_event_free(&e);
  };
  for (bool cancel_first : {false, true}) {
    SCOPED_TRACE(cancel_first ? "cancelled, then gone" : "gone");
    turn tn{this, server, saddr, {}, {}};
    tn.cancel_first = cancel_first;
    qel_event_t *ev = qel_event_allocate(mctx, nullptr, 1, go, &tn, sizeof(qel_event_t));
    ASSERT_NE(ev, nullptr);
    qel_task_send(task, &ev);
    completion got;
    std::vector<std::string> read;
    for (int i = 0; i < 2; i++) {
      if (!col.wait(&got)) {
        ADD_FAILURE() << "a completion is missing";  // the second socket still goes below
        break;
      }
      if (got.result == QEL_R_CANCELED) continue;
      EXPECT_EQ(got.result, QEL_R_SUCCESS);
      read.push_back(got.data);
    }
    EXPECT_EQ(tn.fd2, tn.fd1);
    EXPECT_EQ(read, std::vector<std::string>{"reply"});
    qel_socket_detach(&tn.second);
    EXPECT_TRUE(nothing_more());
  }
  ::close(server);
}

INSTANTIATE_TEST_SUITE_P(, SocketPaths, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Ring" : "Epoll"; });

}  // namespace

// Helpers of the outgoing-query tests: a mailbox for events handed from the
// workers to the test thread, plain blocking sockets on loopback as the
// server, and tiny DNS messages built by hand. Every wait is bounded. The
// library's sockets come from the fake manager, so that a test can show that
// nothing more arrives (queryenv::settled) instead of waiting for it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dns/dispatch.h>
#include <dns/statscounter.h>
#include <qel/mem.h>
#include <qel/sockaddr.h>
#include <qel/socket.h>
#include <qel/socketfake.h>
#include <qel/stats.h>
#include <qel/task.h>
#include <qel/taskmgr.h>

#include <gtest/gtest.h>

#include "../../qel/tests/task_util.h"

namespace peer {

using namespace std::chrono_literals;
using bytes = std::vector<unsigned char>;

template <typename T>
struct Mailbox {
  std::mutex m;
  std::condition_variable cv;
  std::deque<T> q;
  void push(T v) {
    std::lock_guard<std::mutex> l(m);
    q.push_back(std::move(v));
    cv.notify_all();
  }
  bool wait(T *out, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> l(m);
    if (!cv.wait_for(l, limit, [&] { return !q.empty(); })) return false;
    *out = std::move(q.front());
    q.pop_front();
    return true;
  }
  bool quiet(std::chrono::milliseconds limit = 200ms) {
    std::unique_lock<std::mutex> l(m);
    return !cv.wait_for(l, limit, [&] { return !q.empty(); });
  }
};

// Until pred() holds, within a bound: for what is sure to happen, never to
// show that something does not.
template <typename Pred>
bool until(Pred pred, std::chrono::milliseconds limit = 5s) {
  return qeltest::eventually(pred, limit);
}

// Bytes waiting unread in the kernel on the socket (of a datagram socket:
// the size of the first datagram), or -1.
inline int unread(qel_socket_t *sock) {
  int n = -1;
  return ::ioctl(qel_socket_getfd(sock), FIONREAD, &n) == 0 ? n : -1;
}

inline qel_sockaddr_t addr4(const char *ip, in_port_t port) {
  struct in_addr a;
  inet_pton(AF_INET, ip, &a);
  qel_sockaddr_t sa;
  qel_sockaddr_fromin(&sa, &a, port);
  return sa;
}

inline in_port_t portof(const struct sockaddr_in &sin) { return ntohs(sin.sin_port); }

// A plain socket bound on loopback (port 0: the kernel's choice).
struct Sock {
  int fd = -1;
  in_port_t port = 0;
  Sock(int type, const char *ip = "127.0.0.1", in_port_t want = 0) {
    fd = ::socket(AF_INET, type, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(want);
    inet_pton(AF_INET, ip, &sin.sin_addr);
    if (::bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &len);
    port = ntohs(sin.sin_port);
    if (type == SOCK_STREAM) ::listen(fd, 8);
  }
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
  Sock(const Sock &) = delete;
  Sock &operator=(const Sock &) = delete;
  qel_sockaddr_t addr(const char *ip = "127.0.0.1") const { return addr4(ip, port); }
  bool readable(int ms) const {
    struct pollfd p {fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  // One datagram within ms, with its source.
  bool recv(bytes *out, struct sockaddr_in *from, int ms = 5000) const {
    if (!readable(ms)) return false;
    out->resize(65535);
    socklen_t len = sizeof(*from);
    ssize_t n = ::recvfrom(fd, out->data(), out->size(), 0, reinterpret_cast<struct sockaddr *>(from), &len);
    if (n < 0) return false;
    out->resize((size_t)n);
    return true;
  }
  void sendto(const bytes &b, const struct sockaddr_in &to) const {
    (void)::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const struct sockaddr *>(&to), sizeof(to));
  }
};

// A query for name (dotted, no final dot) type A class IN, with opcode.
inline bytes query(uint16_t id, const std::string &name = "example", unsigned int opcode = 0) {
  bytes b = {(unsigned char)(id >> 8), (unsigned char)id, (unsigned char)(opcode << 3), 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    b.push_back((unsigned char)(dot - start));
    b.insert(b.end(), name.begin() + (long)start, name.begin() + (long)dot);
    start = dot + 1;
  }
  b.push_back(0);
  b.insert(b.end(), {0, 1, 0, 1});
  return b;
}

// The reply to q: the same bytes with QR (and flags) set.
inline bytes reply(const bytes &q, unsigned char flags = 0x80) {
  bytes r = q;
  r[2] |= flags;
  return r;
}

inline uint16_t idof(const bytes &b) { return (uint16_t)((b[0] << 8) | b[1]); }

// The name of a test's path by its parameter: query sockets read through
// the workers' rings, or through their epoll sets.
inline std::string path_name(const ::testing::TestParamInfo<bool> &info) { return info.param ? "Ring" : "Epoll"; }

// What the dispatch and request tests run on: memory, two workers, the
// sockets, a task for the completions, and a dispatch manager that counts
// into `stats`. A test may destroy dispmgr itself (it is then null).
struct queryenv {
  void open_env() {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    ASSERT_EQ(qel_taskmgr_create(mctx, 2, 0, &taskmgr), QEL_R_SUCCESS);
    ASSERT_EQ(qel_socketmgr_createfake(mctx, &socketmgr), QEL_R_SUCCESS);
    ASSERT_EQ(qel_task_create(taskmgr, 0, &task), QEL_R_SUCCESS);
    ASSERT_EQ(dns_dispatchmgr_create(mctx, nullptr, &dispmgr), QEL_R_SUCCESS);
    ASSERT_EQ(qel_stats_create(mctx, &stats, dns_resstatscounter_max), QEL_R_SUCCESS);
    dns_dispatchmgr_setstats(dispmgr, stats);
  }
  // After the test's own objects are gone; `more` runs once the workers
  // have stopped, before the sockets go.
  template <typename F>
  void close_env(F more) {
    if (dispmgr != nullptr) dns_dispatchmgr_destroy(&dispmgr);
    qel_stats_detach(&stats);
    qel_task_detach(&task);
    qel_taskmgr_destroy(&taskmgr);
    more();
    qel_socketmgr_destroy(&socketmgr);
    qel_mem_destroy(&mctx);
  }
  void close_env() {
    close_env([] {});
  }
  // The sockets, then `upstream` (a dispatcher's task, whose events lead to
  // the test's; null: none) and the test's task have nothing left to do.
  // What the test awaits has come by then, or does not come on its own.
  bool settled(qel_task_t *upstream = nullptr) {
    return upstream != nullptr ? qeltest::settled(mctx, socketmgr, {upstream, task})
                               : qeltest::settled(mctx, socketmgr, {task});
  }

  qel_mem_t *mctx = nullptr;
  qel_taskmgr_t *taskmgr = nullptr;
  qel_socketmgr_t *socketmgr = nullptr;
  qel_task_t *task = nullptr;
  dns_dispatchmgr_t *dispmgr = nullptr;
  qel_stats_t *stats = nullptr;
};

}  // namespace peer

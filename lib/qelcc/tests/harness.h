// A small run time for the reader and exchange tests: memory, one worker, sockets, a task,
// and a way to run code on that task and to wait for what its events record. The sockets
// come from the fake manager, so `settled` tells when nothing more can arrive.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include <qel/event.h>
#include <qel/mem.h>
#include <qel/sockaddr.h>
#include <qel/socket.h>
#include <qel/task.h>
#include <qel/taskmgr.h>

#include "../../qel/tests/task_util.h"

struct RunTime {
  qel_mem_t *mctx = nullptr;
  qel_taskmgr_t *taskmgr = nullptr;
  qel_socketmgr_t *socketmgr = nullptr;
  qel_task_t *task = nullptr;

  void start() {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    ASSERT_EQ(qel_taskmgr_create(mctx, 1, 0, &taskmgr), QEL_R_SUCCESS);
    ASSERT_EQ(qel_socketmgr_createfake(mctx, &socketmgr), QEL_R_SUCCESS);
    ASSERT_EQ(qel_task_create(taskmgr, 0, &task), QEL_R_SUCCESS);
  }
  void stop() {
    if (task != nullptr) qel_task_detach(&task);
    if (taskmgr != nullptr) qel_taskmgr_destroy(&taskmgr);
    if (socketmgr != nullptr) qel_socketmgr_destroy(&socketmgr);
    if (mctx != nullptr) qel_mem_destroy(&mctx);
  }

  // Nothing more is on its way to the task: its sockets and its events came to rest.
  bool settled() { return qeltest::settled(mctx, socketmgr, {task}); }

  static void run_action(qel_task_t *, qel_event_t *ev) {
    auto *fn = static_cast<std::function<void()> *>(ev->ev_arg);
    (*fn)();
    delete fn;
    qel_event_free(&ev);
  }
  // Runs fn on the task and waits until it has run.
  void run(std::function<void()> fn) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    auto *wrapped = new std::function<void()>([&] {
      fn();
      std::lock_guard<std::mutex> l(m);
      done = true;
      cv.notify_all();
    });
    qel_event_t *ev = qel_event_allocate(mctx, nullptr, QEL_EVENTCLASS(0x7e57) + 1, run_action,
                                         wrapped, sizeof(qel_event_t));
    ASSERT_NE(ev, nullptr);
    qel_task_send(task, &ev);
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return done; }));
  }
};

// Records of type T pushed by event handlers and awaited by the test thread.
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
  bool wait(T *out, int seconds = 20) {
    std::unique_lock<std::mutex> l(m);
    if (!cv.wait_for(l, std::chrono::seconds(seconds), [&] { return !q.empty(); })) return false;
    *out = std::move(q.front());
    q.pop_front();
    return true;
  }
  bool empty() {
    std::lock_guard<std::mutex> l(m);
    return q.empty();
  }
};

// A listening qel socket on 127.0.0.1 (port chosen by the system) or on a UNIX path, and
// a plain blocking peer connected to it; accepted() gives the qel side of the connection.
struct Listener {
  RunTime *rt = nullptr;
  qel_socket_t *sock = nullptr;
  qel_sockaddr_t addr{};
  std::string path;
  Mailbox<qel_socket_t *> accepted;

  static void on_accept(qel_task_t *, qel_event_t *ev) {
    auto *self = static_cast<Listener *>(ev->ev_arg);
    auto *sev = reinterpret_cast<qel_socketevent_t *>(ev);
    self->accepted.push(sev->result == QEL_R_SUCCESS ? sev->newsocket : nullptr);
    qel_event_free(&ev);
  }

  void open(RunTime *r, bool unix_domain) {
    rt = r;
    if (unix_domain) {
      char tmpl[] = "/tmp/qelccXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      path = std::string(tmpl) + "/ctl";
      ASSERT_EQ(qel_sockaddr_frompath(&addr, path.c_str()), QEL_R_SUCCESS);
      ASSERT_EQ(qel_socket_create(rt->socketmgr, PF_UNIX, qel_sockettype_unix, &sock),
                QEL_R_SUCCESS);
    } else {
      struct in_addr lo;
      lo.s_addr = htonl(INADDR_LOOPBACK);
      qel_sockaddr_fromin(&addr, &lo, 0);
      ASSERT_EQ(qel_socket_create(rt->socketmgr, PF_INET, qel_sockettype_tcp, &sock),
                QEL_R_SUCCESS);
    }
    ASSERT_EQ(qel_socket_bind(sock, &addr, QEL_SOCKET_REUSEADDRESS), QEL_R_SUCCESS);
    ASSERT_EQ(qel_socket_getsockname(sock, &addr), QEL_R_SUCCESS);
    ASSERT_EQ(qel_socket_listen(sock, 0), QEL_R_SUCCESS);
  }

  // A blocking POSIX peer, and the accepted qel socket for it.
  int connect_peer(qel_socket_t **conn) {
    rt->run([&] { ASSERT_EQ(qel_socket_accept(sock, rt->task, on_accept, this), QEL_R_SUCCESS); });
    int fd = socket(addr.type.sa.sa_family, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::connect(fd, &addr.type.sa, addr.length), 0) << std::strerror(errno);
    EXPECT_TRUE(accepted.wait(conn));
    EXPECT_NE(*conn, nullptr);
    return fd;
  }

  void close() {
    if (sock != nullptr) rt->run([&] { qel_socket_detach(&sock); });
    if (!path.empty()) {
      unlink(path.c_str());
      rmdir(path.substr(0, path.rfind('/')).c_str());
    }
  }
};

inline void write_all(int fd, const std::string &bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
}

inline std::string frame(const std::string &msg) {
  uint32_t n = htonl(static_cast<uint32_t>(msg.size()));
  return std::string(reinterpret_cast<char *>(&n), 4) + msg;
}

// The DNS message reader over TCP on 127.0.0.1: framing across and within writes, the
// largest length, limits, the ends of a stream, cancel (exactly one completion) and a kept
// buffer. A plain blocking socket is the peer; every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <dns/tcpmsg.h>
#include <qel/event.h>
#include <qel/mem.h>
#include <qel/sockaddr.h>
#include <qel/socket.h>
#include <qel/task.h>
#include <qel/taskmgr.h>

#include "peer_util.h"

namespace {

using namespace std::chrono_literals;

// Records pushed by event handlers on the worker and awaited by the test thread.
using peer::Mailbox;

struct Read {
  qel_result_t result = QEL_R_UNEXPECTED;
  std::string data;
  qel_eventtype_t type = 0;
  void *sender = nullptr;
  void *base = nullptr;  // where the message was read to
  unsigned int capacity = 0;
};

void write_all(int fd, const std::string &bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    ASSERT_GT(n, 0) << std::strerror(errno);
    off += static_cast<size_t>(n);
  }
}

std::string frame(const std::string &msg) {
  std::string out;
  out += static_cast<char>((msg.size() >> 8) & 0xff);
  out += static_cast<char>(msg.size() & 0xff);
  return out + msg;
}

class TcpmsgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    ASSERT_EQ(qel_taskmgr_create(mctx, 1, 0, &taskmgr), QEL_R_SUCCESS);
    ASSERT_EQ(qel_socketmgr_createfake(mctx, &socketmgr), QEL_R_SUCCESS);
    ASSERT_EQ(qel_task_create(taskmgr, 0, &task), QEL_R_SUCCESS);

    struct in_addr lo;
    lo.s_addr = htonl(INADDR_LOOPBACK);
    qel_sockaddr_fromin(&addr, &lo, 0);
    ASSERT_EQ(qel_socket_create(socketmgr, PF_INET, qel_sockettype_tcp, &listener), QEL_R_SUCCESS);
    ASSERT_EQ(qel_socket_bind(listener, &addr, QEL_SOCKET_REUSEADDRESS), QEL_R_SUCCESS);
    ASSERT_EQ(qel_socket_getsockname(listener, &addr), QEL_R_SUCCESS);
    ASSERT_EQ(qel_socket_listen(listener, 0), QEL_R_SUCCESS);
    run([&] { ASSERT_EQ(qel_socket_accept(listener, task, on_accept, this), QEL_R_SUCCESS); });
    peer = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(::connect(peer, &addr.type.sa, addr.length), 0) << std::strerror(errno);
    ASSERT_TRUE(accepted.wait(&conn));
    ASSERT_NE(conn, nullptr);
    run([&] { dns_tcpmsg_init(mctx, conn, &tcpmsg); });
  }

  void TearDown() override {
    if (peer >= 0) ::close(peer);
    if (task != nullptr) {
      // A failed test may leave a read pending: end it before the reader goes.
      bool pending = false;
      run([&] {
        pending = tcpmsg.magic != 0 && tcpmsg.reading;
        if (pending) dns_tcpmsg_cancelread(&tcpmsg);
      });
      if (pending) {
        rearm = 0;
        Read rd;
        ASSERT_TRUE(reads.wait(&rd));
      }
      run([&] {
        dns_tcpmsg_invalidate(&tcpmsg);
        dns_tcpmsg_invalidate(&tcpmsg);  // twice is harmless, and so is a zeroed reader
        dns_tcpmsg_t zeroed{};
        dns_tcpmsg_invalidate(&zeroed);
        if (conn != nullptr) qel_socket_detach(&conn);
        if (listener != nullptr) qel_socket_detach(&listener);
      });
      qel_task_detach(&task);
    }
    if (taskmgr != nullptr) qel_taskmgr_destroy(&taskmgr);
    if (socketmgr != nullptr) qel_socketmgr_destroy(&socketmgr);
    if (mctx != nullptr) qel_mem_destroy(&mctx);
  }

  static void run_action(qel_task_t *, qel_event_t *ev) {
    auto *fn = static_cast<std::function<void()> *>(ev->ev_arg);
    (*fn)();
    qel_event_free(&ev);
  }
  // Runs fn on the reader's task (where every call on the reader belongs) and waits for it.
  void run(std::function<void()> fn) {
    Mailbox<bool> done;
    std::function<void()> wrapped = [&] {
      fn();
      done.push(true);
    };
    qel_event_t *ev = qel_event_allocate(mctx, nullptr, QEL_EVENTCLASS(0x7e57) + 1, run_action,
                                         &wrapped, sizeof(qel_event_t));
    ASSERT_NE(ev, nullptr);
    qel_task_send(task, &ev);
    bool ok = false;
    ASSERT_TRUE(done.wait(&ok, 20s));
  }

  static void on_accept(qel_task_t *, qel_event_t *ev) {
    auto *self = static_cast<TcpmsgTest *>(ev->ev_arg);
    auto *sev = reinterpret_cast<qel_socketevent_t *>(ev);
    self->accepted.push(sev->result == QEL_R_SUCCESS ? sev->newsocket : nullptr);
    qel_event_free(&ev);
  }

  static void on_read(qel_task_t *t, qel_event_t *ev) {
    auto *self = static_cast<TcpmsgTest *>(ev->ev_arg);
    dns_tcpmsg_t *m = &self->tcpmsg;
    Read rd{m->result, "", ev->ev_type, ev->ev_sender};
    if (rd.result == QEL_R_SUCCESS) {
      rd.data.assign(static_cast<char *>(m->buffer.base), m->buffer.used);
      rd.base = m->buffer.base;
      rd.capacity = m->buffer.length;
    } else {
      EXPECT_EQ(m->buffer.base, nullptr);  // no stale buffer after a failure
    }
    qel_event_free(&ev);
    if (self->rearm > 0) {
      self->rearm--;
      EXPECT_EQ(dns_tcpmsg_readmessage(m, t, on_read, self), QEL_R_SUCCESS);
    }
    self->reads.push(rd);
  }
  void read() {
    run([&] { ASSERT_EQ(dns_tcpmsg_readmessage(&tcpmsg, task, on_read, this), QEL_R_SUCCESS); });
  }
  Read next() {
    Read rd;
    EXPECT_TRUE(reads.wait(&rd)) << "no completion";
    return rd;
  }
  void close_peer() {
    ::close(peer);
    peer = -1;
  }
  // Nothing more can come: no read is pending, so the socket has nothing to
  // complete for the reader, and two rounds through the task run what is
  // queued there: a completion the socket queued before a call returned (a
  // cancel delivers at once), then the event the reader sends from it.
  bool idle() {
    bool reading = true;
    run([&] { reading = tcpmsg.reading; });
    run([] {});
    return !reading && reads.quiet(0ms);
  }
  // Until `pred(fd)` holds on the reader's socket, within a bound.
  template <typename Pred>
  bool until(Pred pred) {
    int fd = qel_socket_getfd(conn);
    return peer::until([&] { return pred(fd); });
  }
  static int unread(int fd) {
    int n = -1;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
  }
  // The socket layer has read every byte the peer wrote so far.
  bool consumed() {
    return until([](int fd) { return unread(fd) == 0; });
  }
  // n bytes wait in the kernel for the reader's socket.
  bool waiting(int n) {
    return until([n](int fd) { return unread(fd) == n; });
  }
  // The peer's close has reached the reader's socket.
  bool hungup() {
    return until([](int fd) {
      struct pollfd p {fd, POLLRDHUP, 0};
      return ::poll(&p, 1, 0) == 1 && (p.revents & POLLRDHUP) != 0;
    });
  }

  qel_mem_t *mctx = nullptr;
  qel_taskmgr_t *taskmgr = nullptr;
  qel_socketmgr_t *socketmgr = nullptr;
  qel_task_t *task = nullptr;
  qel_socket_t *listener = nullptr;
  qel_socket_t *conn = nullptr;
  qel_sockaddr_t addr{};
  int peer = -1;
  Mailbox<qel_socket_t *> accepted;
  dns_tcpmsg_t tcpmsg{};
  Mailbox<Read> reads;
  int rearm = 0;
};

TEST_F(TcpmsgTest, MessagesBackToBackInOneWrite) {
  // The second has the largest length the prefix can carry.
  std::string big(DNS_TCPMSG_MAXSIZE, 'b');
  big[0] = 'B';
  big[DNS_TCPMSG_MAXSIZE - 1] = 'E';
  rearm = 1;
  read();
  write_all(peer, frame("first") + frame(big));
  Read a = next();
  EXPECT_EQ(a.type, DNS_EVENT_TCPMSG);
  EXPECT_EQ(a.type, 0x40007u);
  EXPECT_EQ(a.sender, &tcpmsg);
  EXPECT_EQ(a.result, QEL_R_SUCCESS);
  EXPECT_EQ(a.data, "first");
  Read b = next();
  EXPECT_EQ(b.result, QEL_R_SUCCESS);
  EXPECT_EQ(b.data, big);
  EXPECT_TRUE(idle());
  // The peer's address was taken when the read started.
  qel_sockaddr_t local{};
  socklen_t len = sizeof(local.type);
  ASSERT_EQ(::getsockname(peer, &local.type.sa, &len), 0);
  EXPECT_EQ(tcpmsg.address.type.sin.sin_port, local.type.sin.sin_port);
}

TEST_F(TcpmsgTest, OrdinaryMessagesReuseTheBuffer) {
  // A stream of queries allocates once; a message too large for the kept
  // buffer gets a new one, and one above 4096 bytes is not kept for the next.
  struct step {
    size_t size;
    unsigned int capacity;
    bool reused;  // read into the previous message's buffer
  } steps[] = {{40, 512, false},   {300, 512, true},   {512, 512, true},
               {513, 513, false},  {4000, 4000, false}, {3000, 4000, true},
               {5000, 5000, false}, {20, 512, false},   {60, 512, true}};
  rearm = std::size(steps) - 1;
  read();
  void *prev = nullptr;
  for (const step &st : steps) {
    std::string msg(st.size, 'q');
    write_all(peer, frame(msg));
    Read rd = next();
    ASSERT_EQ(rd.result, QEL_R_SUCCESS) << st.size;
    EXPECT_EQ(rd.data, msg);
    EXPECT_EQ(rd.capacity, st.capacity) << st.size;
    if (st.reused) EXPECT_EQ(rd.base, prev) << st.size;
    prev = rd.base;
  }
}

TEST_F(TcpmsgTest, MessageSplitAcrossWrites) {
  // The cuts fall inside the prefix, right after it, and inside the message.
  std::string bytes = frame(std::string(300, 'm') + "end");
  rearm = 1;
  read();
  size_t from = 0;
  for (size_t cut : {size_t{1}, size_t{2}, size_t{3}, size_t{150}}) {
    write_all(peer, bytes.substr(from, cut - from));
    from = cut;
    ASSERT_TRUE(consumed());  // each piece is read on its own
  }
  ASSERT_TRUE(qeltest::settled(mctx, socketmgr, {task}));
  EXPECT_TRUE(reads.quiet(0ms));  // not complete yet
  write_all(peer, bytes.substr(150) + frame("x").substr(0, 1));
  Read a = next();
  EXPECT_EQ(a.result, QEL_R_SUCCESS);
  EXPECT_EQ(a.data, std::string(300, 'm') + "end");
  write_all(peer, frame("x").substr(1));
  EXPECT_EQ(next().data, "x");
}

TEST_F(TcpmsgTest, PipelinedStreamFromTheReadAhead) {
  // Requests a peer pipelined, all in the socket before the first read: a
  // message larger than the read-ahead block among them, the buffer handed
  // over halfway, and the started hook once per message, before it completes.
  std::vector<std::string> msgs;
  for (int i = 0; i < 60; i++) msgs.push_back("query " + std::to_string(i));
  msgs[30] = std::string(5000, 'L') + "end";
  std::string stream;
  for (const std::string &m : msgs) stream += frame(m);
  write_all(peer, stream);
  ASSERT_TRUE(waiting(static_cast<int>(stream.size())));
  static std::atomic<int> starts;
  starts = 0;
  run([&] { dns_tcpmsg_setstarted(&tcpmsg, [](void *) { starts++; }); });
  qel_buffer_t kept{};
  for (size_t i = 0; i < msgs.size(); i++) {
    read();
    Read rd = next();
    ASSERT_EQ(rd.result, QEL_R_SUCCESS) << i;
    EXPECT_EQ(rd.data, msgs[i]);
    EXPECT_EQ(starts, static_cast<int>(i) + 1);
    if (i == 20) run([&] { dns_tcpmsg_keepbuffer(&tcpmsg, &kept); });
  }
  EXPECT_EQ(unread(qel_socket_getfd(conn)), 0);
  ASSERT_NE(kept.base, nullptr);
  EXPECT_EQ(std::string(static_cast<char *>(kept.base), kept.used), msgs[20]);
  run([&] { qel_mem_put(tcpmsg.mctx, kept.base, kept.length); });
  close_peer();
  read();
  EXPECT_EQ(next().result, QEL_R_EOF);
  EXPECT_TRUE(idle());
}

TEST_F(TcpmsgTest, EveryCutOfAPipelinedStream) {
  // Three messages, the stream cut after each of its bytes: the first piece
  // read on its own, the rest after it; the messages come whole and in order.
  const std::vector<std::string> msgs = {"alpha", "bravo!", "c"};
  std::string stream;
  for (const std::string &m : msgs) stream += frame(m);
  for (size_t cut = 1; cut < stream.size(); cut++) {
    SCOPED_TRACE(cut);
    rearm = static_cast<int>(msgs.size()) - 1;
    read();
    write_all(peer, stream.substr(0, cut));
    ASSERT_TRUE(consumed());
    ASSERT_TRUE(qeltest::settled(mctx, socketmgr, {task}));
    write_all(peer, stream.substr(cut));
    for (const std::string &m : msgs) {
      Read rd = next();
      ASSERT_EQ(rd.result, QEL_R_SUCCESS);
      EXPECT_EQ(rd.data, m);
    }
    ASSERT_TRUE(idle());
  }
}

TEST_F(TcpmsgTest, EndsOfTheStream) {
  // What the peer sends before it closes, and the results of the reads that follow.
  struct Case {
    const char *what;
    std::string bytes;
    std::vector<qel_result_t> results;
  };
  const std::vector<Case> cases = {
      {"nothing", "", {QEL_R_EOF}},
      {"a whole message", frame("last"), {QEL_R_SUCCESS, QEL_R_EOF}},
      {"half a prefix", std::string(1, '\0'), {QEL_R_UNEXPECTEDEND}},
      {"a prefix alone", frame("truncated").substr(0, 2), {QEL_R_UNEXPECTEDEND}},
      {"part of a message", frame("truncated").substr(0, 8), {QEL_R_UNEXPECTEDEND}},
      {"a message and part of the next", frame("one") + frame("two").substr(0, 3),
       {QEL_R_SUCCESS, QEL_R_UNEXPECTEDEND}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (peer < 0) {
      // A fresh connection and reader for each case.
      run([&] {
        dns_tcpmsg_invalidate(&tcpmsg);
        qel_socket_detach(&conn);
        ASSERT_EQ(qel_socket_accept(listener, task, on_accept, this), QEL_R_SUCCESS);
      });
      peer = ::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_GE(peer, 0);
      ASSERT_EQ(::connect(peer, &addr.type.sa, addr.length), 0) << std::strerror(errno);
      ASSERT_TRUE(accepted.wait(&conn));
      ASSERT_NE(conn, nullptr);
      run([&] { dns_tcpmsg_init(mctx, conn, &tcpmsg); });
    }
    rearm = static_cast<int>(c.results.size()) - 1;
    read();
    write_all(peer, c.bytes);
    close_peer();
    for (qel_result_t want : c.results) {
      EXPECT_EQ(next().result, want) << qel_result_totext(want);
    }
    EXPECT_TRUE(idle());
  }
}

TEST_F(TcpmsgTest, LengthLimits) {
  run([&] { dns_tcpmsg_setmaxsize(&tcpmsg, 16); });
  rearm = 1;
  read();
  write_all(peer, frame(std::string(16, 'x')));
  EXPECT_EQ(next().data, std::string(16, 'x'));  // exactly the maximum
  write_all(peer, frame(std::string(17, 'x')));
  EXPECT_EQ(next().result, QEL_R_RANGE);
}

TEST_F(TcpmsgTest, ZeroLength) {
  read();
  write_all(peer, std::string(2, '\0'));
  EXPECT_EQ(next().result, QEL_R_RANGE);
}

TEST_F(TcpmsgTest, MaximumSetWhileTheReadIsPending) {
  read();
  run([&] { dns_tcpmsg_setmaxsize(&tcpmsg, 4); });
  write_all(peer, frame("12345"));
  EXPECT_EQ(next().result, QEL_R_RANGE);
}

TEST_F(TcpmsgTest, CancelCompletesExactlyOnce) {
  run([&] { dns_tcpmsg_cancelread(&tcpmsg); });  // nothing pending: nothing happens
  EXPECT_TRUE(idle());

  // Waiting for the prefix; a second read meanwhile is refused and changes nothing.
  read();
  run([&] {
    EXPECT_EQ(dns_tcpmsg_readmessage(&tcpmsg, task, on_read, this), QEL_R_ALREADYRUNNING);
  });
  run([&] {
    dns_tcpmsg_cancelread(&tcpmsg);
    dns_tcpmsg_cancelread(&tcpmsg);  // a second cancel adds nothing
  });
  Read a = next();
  EXPECT_EQ(a.result, QEL_R_CANCELED);
  EXPECT_EQ(a.type, DNS_EVENT_TCPMSG);
  EXPECT_TRUE(idle());

  // Halfway through a message.
  read();
  write_all(peer, frame("halfway").substr(0, 5));
  ASSERT_TRUE(consumed());
  run([&] { dns_tcpmsg_cancelread(&tcpmsg); });
  EXPECT_EQ(next().result, QEL_R_CANCELED);
  EXPECT_TRUE(idle());

  // The peer has gone before the read starts; the cancel in the same event still wins over
  // the end of the stream.
  close_peer();
  ASSERT_TRUE(hungup());
  run([&] {
    ASSERT_EQ(dns_tcpmsg_readmessage(&tcpmsg, task, on_read, this), QEL_R_SUCCESS);
    dns_tcpmsg_cancelread(&tcpmsg);
  });
  EXPECT_EQ(next().result, QEL_R_CANCELED);
  EXPECT_TRUE(idle());
}

TEST_F(TcpmsgTest, CancelAfterTheMessageArrived) {
  write_all(peer, frame("ready"));
  ASSERT_TRUE(waiting(7));
  run([&] {
    ASSERT_EQ(dns_tcpmsg_readmessage(&tcpmsg, task, on_read, this), QEL_R_SUCCESS);
    dns_tcpmsg_cancelread(&tcpmsg);
  });
  EXPECT_EQ(next().result, QEL_R_CANCELED);
  EXPECT_TRUE(idle());
}

TEST_F(TcpmsgTest, KeptBufferOutlivesTheNextRead) {
  qel_buffer_t kept{};
  run([&] {
    dns_tcpmsg_keepbuffer(&tcpmsg, &kept);  // nothing read yet: nothing to keep
    EXPECT_EQ(kept.base, nullptr);
  });
  read();
  write_all(peer, frame("keep me"));
  ASSERT_EQ(next().result, QEL_R_SUCCESS);
  run([&] {
    dns_tcpmsg_keepbuffer(&tcpmsg, &kept);
    EXPECT_EQ(tcpmsg.buffer.base, nullptr);
  });
  ASSERT_NE(kept.base, nullptr);
  read();
  write_all(peer, frame("next"));
  EXPECT_EQ(next().data, "next");
  EXPECT_EQ(std::string(static_cast<char *>(kept.base), kept.used), "keep me");
  run([&] {
    qel_mem_put(tcpmsg.mctx, kept.base, kept.length);
    dns_tcpmsg_freebuffer(&tcpmsg);
    EXPECT_EQ(tcpmsg.buffer.base, nullptr);
  });
}

}  // namespace

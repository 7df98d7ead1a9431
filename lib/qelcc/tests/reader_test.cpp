// The length-prefixed reader on TCP over 127.0.0.1 and on a UNIX-domain socket: framing,
// limits, end of file, cancel, and the maximum set after a read was started.
#include <sys/ioctl.h>

#include <qelcc/ccmsg.h>

#include "harness.h"

namespace {

struct Read {
  qel_result_t result;
  std::string data;
  qel_eventtype_t type;
};

class ReaderTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    rt.start();
    listener.open(&rt, GetParam());
    peer = listener.connect_peer(&conn);
    rt.run([&] { qelcc_ccmsg_init(rt.mctx, conn, &ccmsg); });
  }
  void TearDown() override {
    if (peer >= 0) ::close(peer);
    rt.run([&] {
      qelcc_ccmsg_invalidate(&ccmsg);
      qelcc_ccmsg_invalidate(&ccmsg);  // twice is harmless, and so is a zeroed reader
      qelcc_ccmsg_t zeroed{};
      qelcc_ccmsg_invalidate(&zeroed);
      qel_socket_detach(&conn);
    });
    listener.close();
    rt.stop();
  }

  static void on_read(qel_task_t *task, qel_event_t *ev) {
    auto *self = static_cast<ReaderTest *>(ev->ev_arg);
    qelcc_region_t r;
    qelcc_ccmsg_toregion(&self->ccmsg, &r);
    Read rd{self->ccmsg.result, "", ev->ev_type};
    if (rd.result == QEL_R_SUCCESS) {
      rd.data.assign(reinterpret_cast<char *>(r.start), r.end - r.start);
    }
    qel_event_free(&ev);
    if (self->rearm > 0) {
      self->rearm--;
      EXPECT_EQ(qelcc_ccmsg_readmessage(&self->ccmsg, task, on_read, self), QEL_R_SUCCESS);
    }
    self->reads.push(rd);
  }
  void read() {
    rt.run([&] { ASSERT_EQ(qelcc_ccmsg_readmessage(&ccmsg, rt.task, on_read, this), QEL_R_SUCCESS); });
  }
  // No read completes that has not been taken.
  bool nothing_more() { return rt.settled() && reads.empty(); }
  // Bytes the kernel holds for the reader's socket (what the peer sent and it has not read).
  int unread() {
    int n = -1;
    return ::ioctl(qel_socket_getfd(conn), FIONREAD, &n) == 0 ? n : -1;
  }
  Read next() {
    Read rd{QEL_R_UNEXPECTED, "", 0};
    EXPECT_TRUE(reads.wait(&rd));
    return rd;
  }

  RunTime rt;
  Listener listener;
  qel_socket_t *conn = nullptr;
  int peer = -1;
  qelcc_ccmsg_t ccmsg;
  Mailbox<Read> reads;
  int rearm = 0;
};

TEST_P(ReaderTest, TwoMessagesInOneWrite) {
  rearm = 1;
  read();
  write_all(peer, frame("first") + frame(std::string(3000, 's')));
  Read a = next();
  EXPECT_EQ(a.type, QELCC_EVENT_CCMSG);
  EXPECT_EQ(a.result, QEL_R_SUCCESS);
  EXPECT_EQ(a.data, "first");
  Read b = next();
  EXPECT_EQ(b.result, QEL_R_SUCCESS);
  EXPECT_EQ(b.data, std::string(3000, 's'));
  EXPECT_TRUE(nothing_more());
}

TEST_P(ReaderTest, OneByteAtATime) {
  read();
  std::string bytes = frame("slowly, byte by byte");
  for (char c : bytes) {
    write_all(peer, std::string(1, c));
    ASSERT_TRUE(qeltest::eventually([&] { return unread() == 0; }));  // taken before the next
  }
  Read a = next();
  EXPECT_EQ(a.result, QEL_R_SUCCESS);
  EXPECT_EQ(a.data, "slowly, byte by byte");
}

TEST_P(ReaderTest, LengthLimits) {
  rt.run([&] { qelcc_ccmsg_setmaxsize(&ccmsg, 16); });
  rearm = 2;
  read();
  write_all(peer, frame(std::string(16, 'x')));
  EXPECT_EQ(next().result, QEL_R_SUCCESS);  // exactly the maximum
  write_all(peer, frame(std::string(17, 'x')));
  EXPECT_EQ(next().result, QEL_R_RANGE);
  write_all(peer, std::string(4, '\0'));  // a zero length
  EXPECT_EQ(next().result, QEL_R_RANGE);
}

TEST_P(ReaderTest, MaximumSetAfterTheReadStarted) {
  read();
  rt.run([&] { qelcc_ccmsg_setmaxsize(&ccmsg, 4); });
  write_all(peer, frame("12345"));
  EXPECT_EQ(next().result, QEL_R_RANGE);
}

TEST_P(ReaderTest, EndOfFileBetweenMessages) {
  rearm = 1;
  read();
  write_all(peer, frame("last"));
  ::close(peer);
  peer = -1;
  EXPECT_EQ(next().data, "last");
  EXPECT_EQ(next().result, QEL_R_EOF);
  EXPECT_TRUE(nothing_more());
}

TEST_P(ReaderTest, EndOfFileInsideAMessage) {
  read();
  write_all(peer, frame("truncated").substr(0, 8));
  ::close(peer);
  peer = -1;
  EXPECT_EQ(next().result, QEL_R_UNEXPECTEDEND);
}

TEST_P(ReaderTest, EndOfFileInsideThePrefix) {
  read();
  write_all(peer, std::string(2, '\0'));
  ::close(peer);
  peer = -1;
  EXPECT_EQ(next().result, QEL_R_UNEXPECTEDEND);
}

TEST_P(ReaderTest, CancelAndSecondRead) {
  rt.run([&] { qelcc_ccmsg_cancelread(&ccmsg); });  // nothing pending: nothing happens
  EXPECT_TRUE(nothing_more());

  read();
  rt.run([&] {
    EXPECT_EQ(qelcc_ccmsg_readmessage(&ccmsg, rt.task, on_read, this), QEL_R_ALREADYRUNNING);
  });
  rt.run([&] { qelcc_ccmsg_cancelread(&ccmsg); });
  EXPECT_EQ(next().result, QEL_R_CANCELED);
  EXPECT_TRUE(nothing_more());  // once

  // A cancel while the message is half read; then the reader serves a new read.
  read();
  write_all(peer, frame("halfway").substr(0, 6));
  ASSERT_TRUE(qeltest::eventually([&] { return unread() == 0; }));
  EXPECT_TRUE(nothing_more());  // half a message: nothing yet
  rt.run([&] { qelcc_ccmsg_cancelread(&ccmsg); });
  EXPECT_EQ(next().result, QEL_R_CANCELED);
  EXPECT_TRUE(nothing_more());
}

TEST_P(ReaderTest, CancelAfterTheDataArrivedStillCancels) {
  // The read and the cancel run in one event: the data may be complete already, but the
  // owner asked to cancel before it saw the result.
  write_all(peer, frame("ready"));
  ASSERT_TRUE(qeltest::eventually([&] { return unread() == (int)frame("ready").size(); }));
  rt.run([&] {
    ASSERT_EQ(qelcc_ccmsg_readmessage(&ccmsg, rt.task, on_read, this), QEL_R_SUCCESS);
    qelcc_ccmsg_cancelread(&ccmsg);
  });
  EXPECT_EQ(next().result, QEL_R_CANCELED);
  EXPECT_TRUE(nothing_more());
}

INSTANTIATE_TEST_SUITE_P(Sockets, ReaderTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "unix" : "tcp"; });

}  // namespace

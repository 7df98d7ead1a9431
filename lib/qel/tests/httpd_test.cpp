// The HTTP server manager against plain loopback clients: replies, keep-alive
// and pipelining, library errors, conditional requests, the accept check, the
// hostile cases (each answered and closed), deadlines on virtual time, the
// connection limit, and the destroy callback.
#include <gtest/gtest.h>

#include <qel/buffer.h>
#include <qel/httpd.h>
#include <qel/mem.h>
#include <qel/socket.h>
#include <qel/task.h>
#include <qel/taskmgr.h>
#include <qel/time.h>
#include <qel/timer.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "task_util.h"

namespace {

// Static storage, because reply bodies point straight at these bytes while they are being sent.
const char hello_body[] = "hello";

// Answers 200 with a fixed body. The query picks the content type, which lets a test tell
// pipelined replies apart. The free callback touches no memory; it only counts through arg, so
// tests can check that the server calls it for each reply.
qel_result_t hello(const char *, qel_httpdurl_t *, const char *query, const char *, void *arg, unsigned int *code,
                   const char **text, const char **mime, qel_buffer_t *body, qel_httpdfree_t **freecb,
                   void **freearg) {
  auto *frees = static_cast<std::atomic<int> *>(arg);
  *code = 200;
  *text = "OK";
  *mime = std::strcmp(query, "plain") == 0 ? "text/plain" : "text/xml";
  // The buffer is pointed at existing bytes, and the add then marks all five as used; without it
  // the body would count as empty.
  qel_buffer_reinit(body, const_cast<char *>(hello_body), 5);
  qel_buffer_add(body, 5);
  *freecb = [](qel_buffer_t *, void *a) { (*static_cast<std::atomic<int> *>(a))++; };
  *freearg = frees;
  return QEL_R_SUCCESS;
}

// Sets none of its outputs, so the server has to make up the whole error reply itself.
qel_result_t failing(const char *, qel_httpdurl_t *, const char *, const char *, void *, unsigned int *,
                     const char **, const char **, qel_buffer_t *, qel_httpdfree_t **, void **) {
  return QEL_R_FAILURE;
}

// A static document answered 304 when the client's copy is not older.
qel_result_t sheet(const char *, qel_httpdurl_t *url, const char *, const char *headers, void *, unsigned int *code,
                   const char **text, const char **mime, qel_buffer_t *body, qel_httpdfree_t **, void **) {
  *mime = "text/xslt+xml";
  // Looks for the header anywhere in the raw header text, ignoring case. If it is missing, h stops
  // at the terminating zero, which the condition below tests.
  const char *h = headers;
  for (; *h != '\0'; h++)
    if (strncasecmp(h, "If-Modified-Since: ", 19) == 0) break;
  qel_time_t since;
  // The order matters: since has a value only after the parse succeeded. 19 is the length of the
  // header name with its colon and space, so h + 19 is where the date starts.
  if (url->isstatic && *h != '\0' && qel_httpd_parsedate(h + 19, &since) == QEL_R_SUCCESS &&
      qel_time_compare(&since, &url->loadtime) >= 0) {
    *code = 304;
    *text = "Not modified";
    // Returns before the body is set up, since a 304 reply carries no document.
    return QEL_R_SUCCESS;
  }
  static char doc[] = "<xsl/>";
  *code = 200;
  *text = "OK";
  qel_buffer_reinit(body, doc, 6);
  qel_buffer_add(body, 6);
  return QEL_R_SUCCESS;
}

// A document larger than the kernel's buffers of a loopback connection hold.
const std::string &big_body() {
  // 16 << 20 is 16777216 bytes. It is built on first use and lives until the process ends, so
  // replies can point into it.
  static const std::string body(16 << 20, 'b');
  return body;
}

qel_result_t big(const char *, qel_httpdurl_t *, const char *, const char *, void *, unsigned int *code,
                 const char **text, const char **mime, qel_buffer_t *body, qel_httpdfree_t **, void **) {
  *code = 200;
  *text = "OK";
  *mime = "text/xml";
  qel_buffer_reinit(body, const_cast<char *>(big_body().data()), static_cast<unsigned int>(big_body().size()));
  qel_buffer_add(body, static_cast<unsigned int>(big_body().size()));
  return QEL_R_SUCCESS;
}

// Atomic because the test thread sets it while the server's worker threads read it.
std::atomic<bool> refuse_everyone{false};  // as an owner whose list changed

bool refuse_127_0_0_2(const qel_sockaddr_t *addr, void *) {
  return !refuse_everyone && !(addr->type.sa.sa_family == AF_INET && addr->type.sin.sin_addr.s_addr == htonl(0x7f000002));
}

// Runs a real server on a loopback port, with its timers on virtual time. Tests act as plain
// socket clients, wait with settled until the server is at rest, and then move the clock by hand,
// so deadlines of many seconds take no real waiting. The counters are atomic because server
// threads update them.
struct HttpdTest : ::testing::Test {
  qel_mem_t *mctx = nullptr;
  qel_taskmgr_t *taskmgr = nullptr;
  qel_socketmgr_t *sockmgr = nullptr;
  qel_timermgr_t *timermgr = nullptr;
  qel_task_t *task = nullptr;
  qel_httpdmgr_t *httpd = nullptr;
  std::atomic<int> destroyed{0};
  std::atomic<int> frees{0};
  qel_sockaddr_t where;

  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    ASSERT_EQ(qel_taskmgr_create(mctx, 2, 0, &taskmgr), QEL_R_SUCCESS);
    ASSERT_EQ(qel_socketmgr_createfake(mctx, &sockmgr), QEL_R_SUCCESS);
    // Time here moves only when a test calls advance, so no deadline can fire by chance on a slow
    // machine.
    ASSERT_EQ(qel_timermgr_createvirtual(mctx, nullptr, &timermgr), QEL_R_SUCCESS);
    ASSERT_EQ(qel_task_create(taskmgr, 0, &task), QEL_R_SUCCESS);
    qel_socket_t *sock = nullptr;
    ASSERT_EQ(qel_socket_create(sockmgr, PF_INET, qel_sockettype_tcp, &sock), QEL_R_SUCCESS);
    struct in_addr any;
    any.s_addr = htonl(INADDR_ANY);  // 127.0.0.2 must reach it too
    qel_sockaddr_t sa;
    // Port 0 lets the kernel pick a free port, so parallel runs don't collide; getsockname then
    // tells which one it was.
    qel_sockaddr_fromin(&sa, &any, 0);
    ASSERT_EQ(qel_socket_bind(sock, &sa, QEL_SOCKET_REUSEADDRESS), QEL_R_SUCCESS);
    ASSERT_EQ(qel_socket_getsockname(sock, &where), QEL_R_SUCCESS);
    struct in_addr lo;
    lo.s_addr = htonl(INADDR_LOOPBACK);
    in_port_t port = qel_sockaddr_getport(&where);
    qel_sockaddr_fromin(&where, &lo, port);
    // The owner's callback adds one to destroyed. Both stop and TearDown depend on that count.
    ASSERT_EQ(qel_httpdmgr_create(mctx, sock, task, refuse_127_0_0_2,
                                  [](void *arg) { (*static_cast<std::atomic<int> *>(arg))++; }, &destroyed, timermgr,
                                  &httpd),
              QEL_R_SUCCESS);
    qel_socket_detach(&sock);  // the server holds its own
    ASSERT_EQ(qel_httpdmgr_addurl(httpd, "/hello", hello, &frees), QEL_R_SUCCESS);
    ASSERT_EQ(qel_httpdmgr_addurl(httpd, "/fail", failing, nullptr), QEL_R_SUCCESS);
    // The true marks the URL as static, which sheet checks before it answers 304.
    ASSERT_EQ(qel_httpdmgr_addurl2(httpd, "/sheet.xsl", true, sheet, nullptr), QEL_R_SUCCESS);
    ASSERT_EQ(qel_httpdmgr_addurl(httpd, "/big", big, nullptr), QEL_R_SUCCESS);
  }
  // Can be called again: shutdown sets httpd to null, so a second call only waits. The destroy
  // callback comes from a server thread, hence the wait.
  void stop() {
    if (httpd != nullptr) qel_httpdmgr_shutdown(&httpd);
    EXPECT_TRUE(qeltest::eventually([&] { return destroyed.load() != 0; }));
  }
  // The server has done all it will with what the clients sent: each byte
  // reached its socket (the loopback peer acknowledged it) and the server's
  // sockets and task came to rest.
  bool settled(std::initializer_list<int> clients) {
    // An acknowledgement means the bytes are in the server's kernel, not that the server has read
    // them. The second wait, on sockets and task, covers that part.
    for (int fd : clients)
      if (!qeltest::eventually([fd] {
            struct tcp_info ti{};
            socklen_t len = sizeof(ti);
            return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 && ti.tcpi_unacked == 0;
          }))
        return false;
    return qeltest::settled(mctx, sockmgr, {task});
  }
  void TearDown() override {
    // The server uses the task and all the managers, so it must be gone before they are taken
    // down. The memory check comes last, when each of them has returned what it held.
    stop();
    EXPECT_EQ(destroyed.load(), 1);
    qel_task_detach(&task);
    qel_taskmgr_destroy(&taskmgr);
    qel_timermgr_destroy(&timermgr);
    qel_socketmgr_destroy(&sockmgr);
    EXPECT_EQ(qel_mem_inuse(mctx), 0u);
    qel_mem_destroy(&mctx);
  }

  // Connects to the server, from the given local address if there is one. The caller closes the
  // descriptor.
  int connect_from(const char *source = nullptr) {
    int fd = ::socket(PF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != nullptr) {
      struct sockaddr_in s{};
      s.sin_family = AF_INET;
      // The port stays zero, so the kernel chooses the client's port.
      inet_pton(AF_INET, source, &s.sin_addr);
      EXPECT_EQ(::bind(fd, reinterpret_cast<struct sockaddr *>(&s), sizeof(s)), 0);
    }
    EXPECT_EQ(::connect(fd, &where.type.sa, where.length), 0);
    return fd;
  }
  // Repeats until everything is sent, as send may take only part. MSG_NOSIGNAL turns a closed peer
  // into an error return instead of a signal that would end the process.
  static void send_all(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t r = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (r <= 0) return;  // the server may close early on hostile input
      off += r;
    }
  }
  // Read until the server closes, or `want` replies are complete.
  // (heads_only: replies to HEAD, whose Content-Length announces no body.)
  static std::string read_replies(int fd, int want, bool *closed, int seconds = 20, bool heads_only = false) {
    std::string got;
    *closed = false;
    // One deadline in real time for the whole call, independent of the server's virtual clock. It
    // keeps a server that says nothing from hanging the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      // With want at 0 this never returns, so the call reads until the server closes or time runs
      // out. What has arrived beyond the wanted replies is returned too.
      if (want > 0 && complete_replies(got, heads_only) >= want) return got;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return got;
      struct pollfd p{fd, POLLIN, 0};
      // On a timeout closed stays false, so the caller can tell silence from a closed connection.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
      char buf[4096];
      ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
      // An end of stream and a reset both count as closed.
      if (r <= 0) {
        *closed = true;
        return got;
      }
      got.append(buf, r);
    }
  }
  // Counts the replies that are complete from the start of s; a partial one at the end is left
  // out. With the blank line at offset 100 and a length of 5, the reply is complete at 100 + 4 + 5
  // = 109 bytes, and the next one starts there.
  static int complete_replies(const std::string &s, bool heads_only = false) {
    int n = 0;
    size_t pos = 0;
    for (;;) {
      size_t end = s.find("\r\n\r\n", pos);
      if (end == std::string::npos) return n;
      size_t cl = s.find("Content-Length: ", pos);
      // The length counts only if it stands inside this reply's head; otherwise it would belong to
      // a later reply. 16 is the length of the header name with its colon and space.
      size_t len = (!heads_only && cl != std::string::npos && cl < end) ? std::stoul(s.substr(cl + 16)) : 0;
      if (s.size() < end + 4 + len) return n;
      n++;
      pos = end + 4 + len;
    }
  }
};

TEST_F(HttpdTest, ServesKeepAliveAndPipelinedRequestsInOrder) {
  int fd = connect_from();
  // Both requests go out in one send, so the server must keep the second while it answers the
  // first.
  send_all(fd, "GET /hello?plain HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed;
  std::string got = read_replies(fd, 2, &closed);
  EXPECT_FALSE(closed);
  // Starts at offset 1 to skip the first status line and find where the second reply begins.
  size_t second = got.find("HTTP/1.1 200 OK", 1);
  ASSERT_EQ(got.find("HTTP/1.1 200 OK\r\n"), 0u) << got;
  ASSERT_NE(second, std::string::npos) << got;
  std::string r1 = got.substr(0, second), r2 = got.substr(second);
  // Only the first request asked for plain, so the content types prove that the replies came in
  // order.
  EXPECT_NE(r1.find("Content-Type: text/plain\r\n"), std::string::npos);
  EXPECT_NE(r1.find("Content-Length: 5\r\n"), std::string::npos);
  EXPECT_NE(r1.find("\r\n\r\nhello"), std::string::npos);
  EXPECT_NE(r2.find("Content-Type: text/xml\r\n"), std::string::npos);
  EXPECT_NE(r1.find("Date: "), std::string::npos);
  // The same connection serves a third request later.
  send_all(fd, "HEAD /hello HTTP/1.1\r\n\r\n");
  // A reply to HEAD announces 5 bytes but sends none, so waiting for a body would run into the
  // timeout.
  got = read_replies(fd, 1, &closed, 20, true);
  EXPECT_NE(got.find("Content-Length: 5\r\n"), std::string::npos);
  EXPECT_EQ(got.find("hello"), std::string::npos);  // no body for HEAD
  // HTTP/1.0 closes after the reply.
  send_all(fd, "GET /hello HTTP/1.0\r\n\r\n");
  // A want of 0 reads until the server closes, which is the point here.
  got = read_replies(fd, 0, &closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(got.find("Connection: close"), std::string::npos);
  ::close(fd);
  // Two pipelined GETs, one HEAD and one HTTP/1.0 request make four replies. The callbacks run on
  // server threads and may come after the client has its data, hence the wait before the exact
  // check.
  EXPECT_TRUE(qeltest::eventually([&] { return frees.load() >= 4; }));
  EXPECT_EQ(frees.load(), 4);  // the body's free callback after every reply
}

TEST_F(HttpdTest, LibraryAndHostileRepliesCloseTheConnection) {
  // The request is a std::string so that it can hold a zero byte. In the NUL case the explicit
  // length of 31 carries the text past that byte; a plain literal would end at it.
  struct {
    const char *what;
    std::string request;
    const char *status;
  } cases[] = {
      {"unknown URL", "GET /nope HTTP/1.1\r\n\r\n", "HTTP/1.1 404 "},
      {"failed handler", "GET /fail HTTP/1.1\r\n\r\n", "HTTP/1.1 500 "},
      {"unknown method", "DELETE /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 405 "},
      {"malformed request line", "GET\r\n\r\n", "HTTP/1.1 400 "},
      {"garbage", std::string("\x01\x02\x03 \xff\xfe junk\r\n\r\n"), "HTTP/1.1 400 "},
      {"bad header line", "GET /hello HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 "},
      {"NUL in the head", std::string("GET /hello HTTP/1.1\r\nX: a\0b\r\n\r\n", 31), "HTTP/1.1 400 "},
      {"bad content length", "GET /hello HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", "HTTP/1.1 400 "},
      {"other version", "GET /hello HTTP/2.0\r\n\r\n", "HTTP/1.1 505 "},
      {"body too large", "GET /hello HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", "HTTP/1.1 413 "},
      {"chunked body", "GET /hello HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 501 "},
      {"oversized headers", "GET /hello HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A new connection for each case, since each one is expected to end with a close.
    int fd = connect_from();
    send_all(fd, c.request);
    bool closed;
    // Reads to the close, so a server that answered but kept the connection open would fail the
    // check on closed.
    std::string got = read_replies(fd, 0, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.compare(0, std::strlen(c.status), c.status), 0) << got.substr(0, 80);
    ::close(fd);
  }
  // A request with a small body is read and its body dropped.
  int fd = connect_from();
  // The second request follows the 3 body bytes directly. If those were not dropped, it would
  // start with "abcGET" and be answered as an unknown method.
  send_all(fd, "GET /hello HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /hello HTTP/1.1\r\n\r\n");
  bool closed;
  std::string got = read_replies(fd, 2, &closed);
  EXPECT_EQ(complete_replies(got), 2) << got;
  ::close(fd);
}

TEST_F(HttpdTest, ConditionalRequestsOnAStaticUrl) {
  // A date in the future gives 304 and one in the past the document. A missing or unreadable date
  // must be treated as no condition, not as an error. The lower-case row checks that the header
  // name is matched without regard to case.
  struct {
    const char *header;
    const char *status;
  } cases[] = {
      {"If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n", "HTTP/1.1 304 Not modified"},
      {"if-modified-since: Fri, 01 Jan 2100 00:00:00 GMT\r\n", "HTTP/1.1 304 Not modified"},
      {"If-Modified-Since: Thu, 01 Jan 1998 00:00:00 GMT\r\n", "HTTP/1.1 200 OK"},
      {"If-Modified-Since: not a date\r\n", "HTTP/1.1 200 OK"},
      {"", "HTTP/1.1 200 OK"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.header);
    int fd = connect_from();
    send_all(fd, std::string("GET /sheet.xsl HTTP/1.1\r\n") + c.header + "\r\n");
    bool closed;
    std::string got = read_replies(fd, 1, &closed);
    EXPECT_EQ(got.compare(0, std::strlen(c.status), c.status), 0) << got;
    // The header is required on the 304 replies as well as on the full ones.
    EXPECT_NE(got.find("Last-Modified: "), std::string::npos);
    bool modified = std::strstr(c.status, "200") != nullptr;
    // The document must be there exactly when the status is 200.
    EXPECT_EQ(got.find("<xsl/>") != std::string::npos, modified);
    ::close(fd);
  }
}

TEST_F(HttpdTest, AcceptCheckRefusesBeforeReading) {
  // The source address is what the accept check refuses. The connect itself still succeeds,
  // because the kernel completes it before the server looks at the client.
  int fd = connect_from("127.0.0.2");
  send_all(fd, "GET /hello HTTP/1.1\r\n\r\n");
  bool closed;
  std::string got = read_replies(fd, 0, &closed);
  EXPECT_TRUE(closed);
  // A refused client gets no error reply, just the close.
  EXPECT_TRUE(got.empty()) << got;
  ::close(fd);
}

TEST_F(HttpdTest, AcceptCheckAgainBeforeEachRequest) {
  int fd = connect_from();
  send_all(fd, "GET /hello HTTP/1.1\r\n\r\n");
  bool closed;
  std::string got = read_replies(fd, 1, &closed);
  // The first reply must be complete before the flag changes, or the first request could be the
  // one refused.
  ASSERT_EQ(complete_replies(got), 1);
  refuse_everyone = true;
  send_all(fd, "GET /hello HTTP/1.1\r\n\r\n");
  got = read_replies(fd, 0, &closed);
  // The flag is global, so it is cleared before the checks and can't affect later tests.
  refuse_everyone = false;
  EXPECT_TRUE(closed);
  EXPECT_TRUE(got.empty()) << got;
  ::close(fd);
}

TEST_F(HttpdTest, SlowAndIdleClientsAreCutOnTheirDeadlines) {
  int slow = connect_from(), idle = connect_from();
  send_all(slow, "GET /hello HT");  // the rest never comes
  send_all(idle, "GET /hello HTTP/1.1\r\n\r\n");
  bool closed;
  std::string got = read_replies(idle, 1, &closed);
  ASSERT_EQ(complete_replies(got), 1);
  // The server has seen the partial request before the clock moves.
  ASSERT_TRUE(settled({slow}));
  qel_interval_t step;
  qel_interval_set(&step, 11, 0);
  // 11 s is past the request deadline but well short of the 30 s that an idle connection gets, so
  // only slow is cut.
  qel_timermgr_advance(timermgr, &step);  // past the 10 s request deadline
  got = read_replies(slow, 0, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(got.empty());
  // The idle keep-alive connection lasts until 30 s without a request.
  ASSERT_TRUE(settled({idle}));
  struct pollfd p{idle, POLLIN, 0};
  // A timeout of 0 asks only about now: neither data nor a close is waiting.
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // the server did all it would, and kept it open
  // 11 + 20 = 31 s since the idle client's request, just past its limit.
  qel_interval_set(&step, 20, 0);
  qel_timermgr_advance(timermgr, &step);
  got = read_replies(idle, 0, &closed);
  EXPECT_TRUE(closed);
  ::close(slow);
  ::close(idle);
}

TEST_F(HttpdTest, AReaderThatKeepsReadingGetsAllOfALargeReply) {
  // The reply outlasts the request's deadline with a slow reader: it is not
  // cut while the reader takes it, only once the reader stops for the idle
  // time.
  auto slow_reader = [this] {
    // Doesn't use connect_from, because the small receive buffer has to be set before connecting
    // to limit the window the client offers. The less the kernel can hold, the more of the reply
    // stays waiting in the server.
    int fd = ::socket(PF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    EXPECT_EQ(::connect(fd, &where.type.sa, where.length), 0);
    send_all(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    return fd;
  };
  // Reads up to n bytes and never more, so the caller decides exactly how much room the server
  // gets. It also returns true when nothing arrives for 20 s; the size checks that follow would
  // then fail.
  auto take = [](int fd, size_t n, std::string *got) {  // false once the server closed
    char buf[4096];
    for (size_t have = 0; have < n;) {
      struct pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) return true;
      ssize_t r = ::recv(fd, buf, std::min(sizeof(buf), n - have), 0);
      if (r <= 0) return false;
      got->append(buf, r);
      have += r;
    }
    return true;
  };
  qel_interval_t step;
  // Four steps of 8 s add up to 32 s, past both the request deadline and the idle limit, while no
  // single pause reaches the 30 s idle limit.
  qel_interval_set(&step, 8, 0);
  int fd = slow_reader();
  std::string got;
  for (int i = 0; i < 4; i++) {  // 32 s in all
    // 2 << 20 is 2 MiB, so four rounds take 8 of the 16 MiB and the reply is still under way when
    // the last step ends.
    ASSERT_TRUE(take(fd, 2 << 20, &got)) << i;  // more than half of what the kernel holds
    ASSERT_TRUE(settled({fd}));  // the rest waits for the reader
    qel_timermgr_advance(timermgr, &step);
  }
  size_t head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  // Asks for exactly what is missing: the head, its 4-byte blank line and the body, less what has
  // been read.
  ASSERT_TRUE(take(fd, head + 4 + big_body().size() - got.size(), &got)) << got.size();
  ASSERT_EQ(complete_replies(got), 1) << got.size();
  EXPECT_EQ(got.substr(head + 4), big_body());
  ::close(fd);

  fd = slow_reader();
  got.clear();
  // Starts the reply and then stops reading, so the server is left waiting in the middle of the
  // body.
  ASSERT_TRUE(take(fd, 256 * 1024, &got));
  ASSERT_TRUE(settled({fd}));
  qel_interval_set(&step, 31, 0);  // the reader takes nothing for the idle time
  qel_timermgr_advance(timermgr, &step);
  bool closed;
  // The kernel still holds part of the reply, so this drains it up to the close. The total must
  // fall short of a full reply.
  got += read_replies(fd, 0, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(complete_replies(got), 0);
  ::close(fd);
}

TEST_F(HttpdTest, PastTheLimitANewClientReplacesTheOneIdleLongest) {
  // Waits until the server is at rest after the reply, so each connection is known to be idle
  // before the next one asks. The order of idleness is then certain.
  auto served = [this](int fd) {
    send_all(fd, "GET /hello HTTP/1.1\r\n\r\n");
    bool closed;
    std::string got = read_replies(fd, 1, &closed);
    return complete_replies(got) == 1 && !closed && settled({fd});
  };
  std::vector<int> fds;
  // 64 connections fill the server to its limit, and all of them are idle afterwards.
  for (int i = 0; i < 64; i++) {
    fds.push_back(connect_from());
    ASSERT_TRUE(served(fds.back())) << i;
  }
  // The first asks again, so the second has now waited longest.
  ASSERT_TRUE(served(fds[0]));
  // The 65th client is served, and the server makes room for it by closing fds[1].
  int extra = connect_from();
  ASSERT_TRUE(served(extra));
  bool closed;
  std::string got = read_replies(fds[1], 0, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(got.empty());
  ::close(fds[1]);
  // The new client takes the closed one's place, so the loops below again cover 64 open
  // connections.
  fds[1] = extra;
  for (int fd : fds) {
    struct pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);  // the others stay open
  }

  // With a request begun on every connection there is no room.
  for (int fd : fds) send_all(fd, "GET /hello HT");
  // Each partial request must have reached the server, or that connection would still count as
  // idle and could be replaced.
  for (int fd : fds) ASSERT_TRUE(settled({fd}));
  // With no idle connection to give up, the newcomer is closed without a reply.
  int late = connect_from();
  got = read_replies(late, 0, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(got.empty());
  ::close(late);
  for (int fd : fds) {
    // Sends the rest of the request line begun above. The virtual clock hasn't moved, so no
    // request deadline has passed and all of them are still served.
    send_all(fd, "TP/1.1\r\n\r\n");
    got = read_replies(fd, 1, &closed);
    EXPECT_EQ(complete_replies(got), 1);
    ::close(fd);
  }
}

TEST_F(HttpdTest, ShutdownClosesConnectionsAndDestroysOnce) {
  int fd = connect_from();
  send_all(fd, "GET /hello HTTP/1.1\r\n\r\n");
  bool closed;
  std::string got = read_replies(fd, 1, &closed);
  ASSERT_EQ(complete_replies(got), 1);
  // Sets the caller's pointer to null at once; the connections are closed and the owner is told
  // later, from the server's threads.
  qel_httpdmgr_shutdown(&httpd);
  EXPECT_EQ(httpd, nullptr);
  got = read_replies(fd, 0, &closed);
  EXPECT_TRUE(closed);
  // Only waits here, as httpd is already null. TearDown calls it once more and expects the count
  // still at 1.
  stop();
  EXPECT_EQ(destroyed.load(), 1);
  ::close(fd);
}

// Independent clients: Python's http.client (two requests on one kept
// connection) and curl.
std::string run_command(const std::string &cmd, int *status) {
  // Collects the command's standard output and sets status to what pclose returns, which is 0 only
  // for a clean exit, or to -1 if the command couldn't be started.
  std::string out;
  FILE *p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

TEST_F(HttpdTest, IndependentClientsKeepAlive) {
  unsigned int port = qel_sockaddr_getport(&where);
  // A machine without the program skips this half instead of failing; the same goes for curl
  // below.
  if (::access("/usr/bin/python3", X_OK) == 0) {
    // The script is passed inside double quotes on a shell command line, so its Python strings use
    // single quotes. Each reply is read to its end before the next request, which http.client
    // needs to use the connection again.
    std::string script =
        "import http.client\n"
        "c = http.client.HTTPConnection('127.0.0.1', " + std::to_string(port) + ", timeout=20)\n"
        "for q in ('plain', 'xml'):\n"
        "    c.request('GET', '/hello?' + q)\n"
        "    r = c.getresponse()\n"
        "    print(r.status, r.getheader('Content-Type'), r.read().decode())\n"
        "c.request('GET', '/nope')\n"
        "print(c.getresponse().status)\n";
    int status;
    // Error output is merged in, so a Python traceback shows up in the failure message.
    std::string out = run_command("/usr/bin/python3 -c \"" + script + "\" 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "200 text/plain hello\n200 text/xml hello\n404\n");
  }
  if (::access("/usr/bin/curl", X_OK) == 0) {
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    int status;
    // Both URLs go to one curl run, which keeps the connection for the second; the two bodies come
    // out joined together.
    std::string out = run_command("/usr/bin/curl -s -m 20 " + url + "/hello?plain " + url + "/hello 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "hellohello");
  }
}

TEST(HttpdDate, ParsesTheThreeForms) {
  // The accepted rows name one moment in the three date forms of HTTP, one of them with a
  // two-digit year and one with leading blanks. The others fail on the zone, the month name, the
  // hour, or a text that ends too early.
  struct {
    const char *text;
    bool ok;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"  Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true},
      {"Sun Nov  6 08:49:37 1994", true},
      {"Sun, 06 Nov 1994 08:49:37 PST", false},
      {"Sun, 06 Foo 1994 08:49:37 GMT", false},
      {"Sun, 06 Nov 1994 25:49:37 GMT", false},
      {"", false},
      {"Sun,", false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    qel_time_t t;
    qel_result_t r = qel_httpd_parsedate(c.text, &t);
    EXPECT_EQ(r == QEL_R_SUCCESS, c.ok);
    if (c.ok) {
      // All the accepted forms must give the same count of seconds since 1970. t is looked at only
      // after a successful parse.
      EXPECT_EQ(t.seconds, 784111777u);
    }
  }
}

}  // namespace

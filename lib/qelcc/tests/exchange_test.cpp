// End to end on 127.0.0.1: a small server on the run time (reader, two keys tried in order,
// nonce, reply signed with the key that verified) and a client that builds, signs and checks
// its messages with the library.
#include <arpa/inet.h>

#include <vector>

#include <qelcc/cc.h>
#include <qelcc/ccmsg.h>
#include <qelcc/symtab.h>

#include "harness.h"

namespace {

// Runs a one-connection server against a blocking client through an unknown key, a nonce exchange,
// a command, a replay and a wrong nonce. request builds and signs a frame; on_request tries the
// keys, checks for a duplicate and then the nonce, sends a signed reply, logs a line and starts
// the next read. The client waits for that log line after each request, which keeps the two sides
// in step.
struct Key {
  std::string bytes;
  // The region points into bytes, so the Key has to outlive it and stay unchanged while it is
  // used.
  qelcc_region_t region() {
    auto *p = reinterpret_cast<unsigned char *>(bytes.data());
    return {p, p + bytes.size()};
  }
};

// One connection of the server.
struct Server {
  RunTime *rt;
  std::vector<Key> keys;
  qelcc_symtab_t *dups = nullptr;
  qel_socket_t *conn = nullptr;
  qelcc_ccmsg_t ccmsg;
  // Zero until the first request is accepted; after that a request has to carry this value.
  uint32_t nonce = 0;
  unsigned char out[2048];
  Mailbox<std::string> log;  // what the server did, one line per request

  static void on_sent(qel_task_t *, qel_event_t *ev) { qel_event_free(&ev); }

  // A refused request is logged and the next one read (the daemon would close instead).
  void refuse(qel_task_t *task, const std::string &why, qelcc_sexpr_t **req) {
    // req is null when decoding failed, which qelcc_sexpr_free accepts.
    qelcc_sexpr_free(req);
    log.push("invalid: " + why);
    EXPECT_EQ(qelcc_ccmsg_readmessage(&ccmsg, task, on_request, this), QEL_R_SUCCESS);
  }

  static void on_request(qel_task_t *task, qel_event_t *ev) {
    auto *s = static_cast<Server *>(ev->ev_arg);
    qel_event_free(&ev);
    if (s->ccmsg.result != QEL_R_SUCCESS) {
      s->log.push(std::string("read: ") + qel_result_totext(s->ccmsg.result));
      return;
    }
    qelcc_sexpr_t *req = nullptr;
    size_t used = 0;
    // Starting from this value makes an empty key list end as an authentication failure.
    qel_result_t r = QELCC_R_AUTHFAIL;
    for (; used < s->keys.size(); used++) {
      qelcc_region_t in;
      qelcc_ccmsg_toregion(&s->ccmsg, &in);
      qelcc_region_t secret = s->keys[used].region();
      r = qelcc_cc_fromwire(&in, &req, &secret);
      // Only a MAC mismatch moves on to the next key. Any other result ends the search, and on
      // success used is the index of the key that verified, which also signs the reply.
      if (r != QELCC_R_AUTHFAIL) break;
    }
    if (r != QEL_R_SUCCESS) {
      s->refuse(task, qel_result_totext(r), &req);
      return;
    }
    qelcc_sexpr_t *ctrl = qelcc_alist_lookup(req, "_ctrl");
    uint32_t tim = 0, got = 0;
    EXPECT_EQ(qelcc_cc_lookupuint32(ctrl, "_tim", &tim), QEL_R_SUCCESS);
    // The message's own time stands in for the current time, so the result does not depend on the
    // clock. An entry is kept beyond that time, so the same bytes sent again still find it valid.
    if (qelcc_cc_checkdup(s->dups, req, tim) == QEL_R_EXISTS) {
      s->refuse(task, "replay", &req);
      return;
    }
    // Comes after the duplicate check, so a repeated command is logged as a replay although its
    // nonce is right.
    if (s->nonce != 0 && (qelcc_cc_lookupuint32(ctrl, "_nonce", &got) != QEL_R_SUCCESS ||
                          got != s->nonce)) {
      s->refuse(task, "nonce", &req);
      return;
    }
    // With the second key used is 1, which gives 0x5eed0002; the result is not 0, which would mean
    // unset.
    if (s->nonce == 0) s->nonce = 0x5eed0000 + static_cast<uint32_t>(used) + 1;
    char *type = nullptr;
    EXPECT_EQ(qelcc_cc_lookupstring(qelcc_alist_lookup(req, "_data"), "type", &type),
              QEL_R_SUCCESS);
    qelcc_sexpr_t *reply = nullptr;
    EXPECT_EQ(qelcc_cc_createresponse(req, tim, tim + 60, &reply), QEL_R_SUCCESS);
    // type points into req, so req may be freed only after this text is built.
    std::string text = std::string("ran '") + type + "' with key " + std::to_string(used);
    EXPECT_NE(qelcc_cc_definestring(qelcc_alist_lookup(reply, "_data"), "text", text.c_str()),
              nullptr);
    EXPECT_NE(qelcc_cc_defineuint32(qelcc_alist_lookup(reply, "_ctrl"), "_nonce", s->nonce),
              nullptr);
    // Leaves the first four bytes of out for the length prefix.
    qelcc_region_t dst = {s->out + 4, s->out + sizeof(s->out)};
    qelcc_region_t secret = s->keys[used].region();
    EXPECT_EQ(qelcc_cc_towire(reply, &dst, &secret), QEL_R_SUCCESS);
    // qelcc_cc_towire moved dst.start to the end of the message, so the difference is the message
    // length without the prefix, in network byte order as recv_length expects.
    uint32_t len = htonl(static_cast<uint32_t>(dst.start - (s->out + 4)));
    std::memcpy(s->out, &len, 4);
    qel_region_t region = {s->out, static_cast<unsigned int>(dst.start - s->out)};
    EXPECT_EQ(qel_socket_send(s->conn, &region, task, on_sent, s), QEL_R_SUCCESS);
    qelcc_sexpr_free(&req);
    qelcc_sexpr_free(&reply);
    s->log.push(text);
    EXPECT_EQ(qelcc_ccmsg_readmessage(&s->ccmsg, task, on_request, s), QEL_R_SUCCESS);
  }
};

// Client side: blocking I/O, messages made and checked by the library.
std::string request(const char *command, uint32_t serial, uint32_t now, uint32_t nonce,
                    Key &key) {
  qelcc_sexpr_t *msg = nullptr;
  EXPECT_EQ(qelcc_cc_createmessage(1, nullptr, nullptr, serial, now, now + 60, &msg),
            QEL_R_SUCCESS);
  EXPECT_NE(qelcc_cc_definestring(qelcc_alist_lookup(msg, "_data"), "type", command), nullptr);
  // A nonce of 0 leaves the field out, as in the request that fetches it.
  if (nonce != 0) {
    EXPECT_NE(qelcc_cc_defineuint32(qelcc_alist_lookup(msg, "_ctrl"), "_nonce", nonce), nullptr);
  }
  unsigned char buf[2044];
  qelcc_region_t out = {buf, buf + sizeof(buf)};
  qelcc_region_t secret = key.region();
  EXPECT_EQ(qelcc_cc_towire(msg, &out, &secret), QEL_R_SUCCESS);
  qelcc_sexpr_free(&msg);
  return frame(std::string(reinterpret_cast<char *>(buf), out.start - buf));
}

// A read may return fewer bytes than asked for, so both loops go on until the prefix and the body
// are complete. A close or an error gives an empty string.
std::string read_frame(int fd) {
  unsigned char len[4];
  size_t got = 0;
  while (got < 4) {
    ssize_t n = ::read(fd, len + got, 4 - got);
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  uint32_t size = (uint32_t(len[0]) << 24) | (uint32_t(len[1]) << 16) | (uint32_t(len[2]) << 8) | len[3];
  std::string body(size, '\0');
  got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, body.data() + got, size - got);
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  return body;
}

// Decodes from a writable copy, as the region takes non-const bytes. The tree holds its own copies
// of keys and texts, so the vector may go away on return.
qel_result_t decode(const std::string &wire, Key &key, qelcc_sexpr_t **msgp) {
  std::vector<unsigned char> copy(wire.begin(), wire.end());
  qelcc_region_t in = {copy.data(), copy.data() + copy.size()};
  qelcc_region_t secret = key.region();
  return qelcc_cc_fromwire(&in, msgp, &secret);
}

}  // namespace

TEST(Exchange, NonceAndCommandWithTheSecondKey) {
  qelcc_result_register();
  RunTime rt;
  rt.start();
  Listener listener;
  listener.open(&rt, false);
  Server server{&rt, {{"first secret"}, {"second secret"}}};
  ASSERT_EQ(qelcc_cc_createsymtab(&server.dups), QEL_R_SUCCESS);
  int fd = listener.connect_peer(&server.conn);
  rt.run([&] {
    qelcc_ccmsg_init(rt.mctx, server.conn, &server.ccmsg);
    ASSERT_EQ(qelcc_ccmsg_readmessage(&server.ccmsg, rt.task, Server::on_request, &server),
              QEL_R_SUCCESS);
    // recv_length compares the size with this limit when the prefix arrives; starting the read
    // does not look at it.
    qelcc_ccmsg_setmaxsize(&server.ccmsg, 2048);
  });

  Key second{"second secret"}, first{"first secret"}, other{"no such secret"};
  const uint32_t now = 1700000000;
  std::string line;
  write_all(fd, request("null", 9, now, 0, other));
  // A refused request gets no reply, so only the log is awaited here.
  ASSERT_TRUE(server.log.wait(&line));
  EXPECT_EQ(line, "invalid: authentication failure");

  // The first request fetches the nonce.
  write_all(fd, request("null", 1, now, 0, second));
  std::string wire = read_frame(fd);
  ASSERT_TRUE(server.log.wait(&line));
  EXPECT_EQ(line, "ran 'null' with key 1");
  qelcc_sexpr_t *reply = nullptr;
  // The failed decode leaves reply null, which the next call requires.
  EXPECT_EQ(decode(wire, first, &reply), QELCC_R_AUTHFAIL);  // signed with the second key
  ASSERT_EQ(decode(wire, second, &reply), QEL_R_SUCCESS);
  EXPECT_TRUE(qelcc_cc_isreply(reply));
  uint32_t nonce = 0, serial = 0;
  ASSERT_EQ(qelcc_cc_lookupuint32(qelcc_alist_lookup(reply, "_ctrl"), "_nonce", &nonce),
            QEL_R_SUCCESS);
  ASSERT_EQ(qelcc_cc_lookupuint32(qelcc_alist_lookup(reply, "_ctrl"), "_serial", &serial),
            QEL_R_SUCCESS);
  // The reply repeats the serial of the request it answers.
  EXPECT_EQ(serial, 1U);
  qelcc_sexpr_free(&reply);

  // The command carries the nonce.
  std::string cmd = request("status", 2, now + 1, nonce, second);
  write_all(fd, cmd);
  wire = read_frame(fd);
  ASSERT_TRUE(server.log.wait(&line));
  EXPECT_EQ(line, "ran 'status' with key 1");
  ASSERT_EQ(decode(wire, second, &reply), QEL_R_SUCCESS);
  char *text = nullptr;
  ASSERT_EQ(qelcc_cc_lookupstring(qelcc_alist_lookup(reply, "_data"), "text", &text),
            QEL_R_SUCCESS);
  EXPECT_STREQ(text, "ran 'status' with key 1");
  // Ends the life of text as well, which belonged to this tree.
  qelcc_sexpr_free(&reply);

  // The same bytes again are a replay; a wrong nonce is refused.
  write_all(fd, cmd);
  ASSERT_TRUE(server.log.wait(&line));
  EXPECT_EQ(line, "invalid: replay");
  // The new serial and time give a new MAC, so this request passes the duplicate check and fails
  // at the nonce.
  write_all(fd, request("status", 3, now + 2, nonce + 1, second));
  ASSERT_TRUE(server.log.wait(&line));
  EXPECT_EQ(line, "invalid: nonce");

  ::close(fd);
  std::string last;
  ASSERT_TRUE(server.log.wait(&last));
  // The close falls between two frames, so the reader reports the end and not a truncated message.
  // on_request then starts no further read, so none is pending when the reader is invalidated.
  EXPECT_EQ(last, "read: end of file");
  rt.run([&] {
    // Goes before the detach, because the reader still holds the socket pointer.
    qelcc_ccmsg_invalidate(&server.ccmsg);
    qel_socket_detach(&server.conn);
  });
  listener.close();
  qelcc_symtab_destroy(&server.dups);
  rt.stop();
}

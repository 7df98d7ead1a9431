// The "external" update-policy check.
//
// Request: version 1 and the length of what follows (each 4 bytes, big-endian),
// then five NUL-terminated texts: signer (or empty), owner, TCP client address
// (or empty), type mnemonic, key name (or empty). Answer: 4 bytes big-endian,
// 1 for a match and 0 for none. The whole exchange must finish within a second.

#include "ssu_external.h"

#include <dns/log.h>
#include <dns/name.h>
#include <dns/rdatatype.h>
#include <dst/dst.h>
#include <qel/netaddr.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace {

// Lets a daemon behind a socket decide on an update. dns_ssu_external_match turns its arguments
// into text, frames them and hands the bytes to ask, which connects, sends and reads the answer on
// one nonblocking socket. The waits in ask go through wait_for against a single deadline, so a
// slow step uses up the time of the later ones. ask returns null on success or an error text,
// which the caller logs and turns into a refusal.
constexpr std::uint32_t external_version = 1;
constexpr auto external_timeout = std::chrono::seconds(1);

std::string name_text(const dns_name_t *name) {
  if (name == nullptr)
    return {};
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  return buf;
}

void put32(std::string &out, std::uint32_t v) {
  v = htonl(v);
  out.append((const char *)&v, 4);
}

// Closes the descriptor on each way out of ask, the early error returns included; -1 means that
// none was opened.
struct socket_fd {
  int fd = -1;
  ~socket_fd() {
    if (fd >= 0)
      close(fd);
  }
};

// Waits until fd is ready for `events` or the deadline passes.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so a poll interrupted by a signal goes on with the time that
    // remains, not with a fresh second. The cast drops fractions: 0.4 ms left becomes 0 and counts
    // as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    struct pollfd pfd = {fd, events, 0};
    int n = poll(&pfd, 1, (int)left.count());
    if (n > 0)
      return true;
    if (n == 0 || errno != EINTR)
      return false;
  }
}

const char *ask(const std::string &path, const std::string &request, bool *matched) {
  struct sockaddr_un sun = {};
  sun.sun_family = AF_UNIX;
  // The path must leave room for its NUL: with the 108-byte sun_path of Linux, 107 characters fit
  // and 108 are refused.
  if (path.empty() || path.size() >= sizeof(sun.sun_path))
    return "socket path too long or empty";
  memcpy(sun.sun_path, path.c_str(), path.size() + 1);

  auto deadline = std::chrono::steady_clock::now() + external_timeout;
  socket_fd s;
  s.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd < 0)
    return strerror(errno);
  if (connect(s.fd, (struct sockaddr *)&sun, sizeof(sun)) < 0) {
    if (errno != EINPROGRESS)
      return strerror(errno);
    int err = 0;
    socklen_t len = sizeof(err);
    if (!wait_for(s.fd, POLLOUT, deadline))
      return "timed out";
    // Writable means only that the connect has ended; SO_ERROR tells whether it succeeded.
    if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0)
      return strerror(err != 0 ? err : errno);
  }
  for (size_t sent = 0; sent < request.size();) {
    if (!wait_for(s.fd, POLLOUT, deadline))
      return "timed out";
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a SIGPIPE, which by default
    // ends the process.
    ssize_t n = send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      return strerror(errno);
    if (n > 0)
      sent += (size_t)n;
  }
  unsigned char answer[4];
  // A stream may deliver the four bytes in pieces, so they are gathered until complete.
  for (size_t got = 0; got < sizeof(answer);) {
    if (!wait_for(s.fd, POLLIN, deadline))
      return "timed out";
    ssize_t n = recv(s.fd, answer + got, sizeof(answer) - got, 0);
    if (n == 0)
      return "short answer";
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      return strerror(errno);
    if (n > 0)
      got += (size_t)n;
  }
  std::uint32_t value;
  memcpy(&value, answer, 4);
  value = ntohl(value);
  if (value > 1)
    return "unexpected answer";
  *matched = value == 1;
  return nullptr;
}

}  // namespace

bool dns_ssu_external_match(const dns_name_t *identity, const dns_name_t *signer, const dns_name_t *owner,
                            const qel_netaddr_t *tcpaddr, dns_rdatatype_t type, const dst_key_t *key) {
  std::string path = name_text(identity);
  if (path.rfind("local:", 0) == 0)
    path.erase(0, 6);

  char addr[QEL_NETADDR_FORMATSIZE] = "";
  if (tcpaddr != nullptr)
    qel_netaddr_format(tcpaddr, addr, sizeof(addr));
  char typetext[DNS_RDATATYPE_FORMATSIZE];
  dns_rdatatype_format(type, typetext, sizeof(typetext));

  std::string body;
  for (const std::string &text : {name_text(signer), name_text(owner), std::string(addr),
                                  std::string(typetext), key != nullptr ? name_text(dst_key_name(key)) : ""}) {
    // Empty texts get their NUL too, which keeps the five positions fixed: texts of 0, 9, 0, 1 and
    // 0 characters make a body of 15 bytes.
    body += text;
    body += '\0';
  }
  std::string request;
  put32(request, external_version);
  put32(request, (std::uint32_t)body.size());
  request += body;

  bool matched = false;
  if (const char *error = ask(path, request, &matched)) {
    qel_log_write(dns_lctx, DNS_LOGCATEGORY_SECURITY, DNS_LOGMODULE_ZONE, QEL_LOG_WARNING,
                  "update-policy external '%s': %s", path.c_str(), error);
    return false;
  }
  return matched;
}

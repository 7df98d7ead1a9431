// Network probes, port range and address text.
#include <qel/net.h>

#include <qel/assertions.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Finds out what networking the host supports by trying it, reads the local port range, and
// converts address text. The probes run once, on the first query that needs them, and their
// results are kept for the life of the process. The disable flags are separate atomics looked at
// before the cached results, so switching a family off and on again brings back the probed answer
// without a new probe. A field left at QEL_R_NOTFOUND was either not supported or not tried.
struct probe_results {
  qel_result_t ipv4 = QEL_R_NOTFOUND;
  qel_result_t ipv6 = QEL_R_NOTFOUND;
  qel_result_t unix_ = QEL_R_NOTFOUND;
  qel_result_t v6only = QEL_R_NOTFOUND;
  qel_result_t v6pktinfo = QEL_R_NOTFOUND;
};

std::once_flag probe_once;
probe_results probes;
std::atomic<bool> ipv4_disabled{false};
std::atomic<bool> ipv6_disabled{false};

// Creating a socket is not enough: a family can be compiled in yet have no loopback address, which
// only the bind shows. The port stays 0 from the memset, so the kernel picks a free one and the
// probe cannot collide with a service.
qel_result_t try_bind(int family) {
  int fd = socket(family, SOCK_DGRAM, 0);
  if (fd < 0) return QEL_R_NOTFOUND;
  int rc;
  if (family == AF_INET) {
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
  } else {
    struct sockaddr_in6 sin6;
    std::memset(&sin6, 0, sizeof(sin6));
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    rc = bind(fd, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6));
  }
  close(fd);
  return rc == 0 ? QEL_R_SUCCESS : QEL_R_NOTFOUND;
}

qel_result_t try_v6opt(int option) {
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return QEL_R_NOTFOUND;
  int on = 1;
  int rc = setsockopt(fd, IPPROTO_IPV6, option, &on, sizeof(on));
  close(fd);
  return rc == 0 ? QEL_R_SUCCESS : QEL_R_NOTFOUND;
}

void run_probes() {
  probes.ipv4 = try_bind(AF_INET);
  probes.ipv6 = try_bind(AF_INET6);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0) {
    probes.unix_ = QEL_R_SUCCESS;
    close(fd);
  }
  // Without a usable IPv6 the option probes are skipped and keep their QEL_R_NOTFOUND defaults.
  if (probes.ipv6 == QEL_R_SUCCESS) {
    probes.v6only = try_v6opt(IPV6_V6ONLY);
    probes.v6pktinfo = try_v6opt(IPV6_RECVPKTINFO);
  }
}

const probe_results &get_probes() {
  std::call_once(probe_once, run_probes);
  return probes;
}

}  // namespace

qel_result_t qel_net_probeipv4(void) {
  if (ipv4_disabled.load()) return QEL_R_DISABLED;
  return get_probes().ipv4;
}

qel_result_t qel_net_probeipv6(void) {
  if (ipv6_disabled.load()) return QEL_R_DISABLED;
  return get_probes().ipv6;
}

qel_result_t qel_net_probeunix(void) { return get_probes().unix_; }

qel_result_t qel_net_probe_ipv6only(void) {
  if (ipv6_disabled.load()) return QEL_R_DISABLED;
  return get_probes().v6only;
}

qel_result_t qel_net_probe_ipv6pktinfo(void) {
  if (ipv6_disabled.load()) return QEL_R_DISABLED;
  return get_probes().v6pktinfo;
}

void qel_net_disableipv4(void) { ipv4_disabled = true; }
void qel_net_disableipv6(void) { ipv6_disabled = true; }
void qel_net_enableipv4(void) { ipv4_disabled = false; }
void qel_net_enableipv6(void) { ipv6_disabled = false; }

// Succeeds even when the range cannot be read: the defaults 1024 to 65535 are then returned.
qel_result_t qel_net_getudpportrange(int af, in_port_t *low, in_port_t *high) {
  REQUIRE(af == AF_INET || af == AF_INET6);
  REQUIRE(low != nullptr && high != nullptr);
  // Linux has one range for both families.
  unsigned int lo = 1024, hi = 65535;
  FILE *fp = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
  if (fp != nullptr) {
    unsigned int a, b;
    // Both numbers must parse and form an ordered range within 1 to 65535, which also keeps the
    // narrowing casts below from losing bits.
    if (std::fscanf(fp, "%u %u", &a, &b) == 2 && a > 0 && a <= b && b <= 65535) {
      lo = a;
      hi = b;
    }
    std::fclose(fp);
  }
  *low = static_cast<in_port_t>(lo);
  *high = static_cast<in_port_t>(hi);
  return QEL_R_SUCCESS;
}

// Returns 1 when converted, 0 for text that is not an address of the family, and -1 for a family
// other than the two.
int qel_net_pton(int af, const char *src, void *dst) {
  REQUIRE(src != nullptr && dst != nullptr);
  if (af != AF_INET && af != AF_INET6) return -1;
  return inet_pton(af, src, dst) == 1 ? 1 : 0;
}

// Accepts one to four parts, each decimal, octal after a leading 0, or hex after 0x, and returns 1
// or 0. "10.1" gives parts 10 and 1, so val = 1 | 10 << 24, which is 10.0.0.1. A null addr only
// checks the text.
int qel_net_aton(const char *cp, struct in_addr *addr) {
  REQUIRE(cp != nullptr);
  uint32_t parts[4];
  int nparts = 0;
  const char *p = cp;
  for (;;) {
    if (*p < '0' || *p > '9') return 0;
    int base = 10;
    if (*p == '0') {
      if (p[1] == 'x' || p[1] == 'X') {
        base = 16;
        p += 2;
        if (!std::isxdigit(static_cast<unsigned char>(*p))) return 0;
      } else {
        base = 8;
      }
    }
    uint64_t v = 0;
    for (;; p++) {
      int d;
      if (*p >= '0' && *p <= '9')
        d = *p - '0';
      else if (base == 16 && *p >= 'a' && *p <= 'f')
        d = *p - 'a' + 10;
      else if (base == 16 && *p >= 'A' && *p <= 'F')
        d = *p - 'A' + 10;
      else
        break;
      // Rejects 8 and 9 in an octal part, so "08" fails.
      if (d >= base) return 0;
      v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
      // Checked after each digit, so the 64-bit v cannot overflow however long the part is.
      if (v > 0xffffffffu) return 0;
    }
    if (nparts == 4) return 0;
    parts[nparts++] = static_cast<uint32_t>(v);
    if (*p == '\0') break;
    // Any trailing character fails, a space included; after a dot the loop demands another digit,
    // so "1." fails too.
    if (*p != '.') return 0;
    p++;
  }
  uint32_t val = parts[nparts - 1];
  // The last part fills the bytes the earlier parts leave.
  static const uint32_t lastmax[4] = {0xffffffffu, 0xffffffu, 0xffffu, 0xffu};
  if (val > lastmax[nparts - 1]) return 0;
  for (int i = 0; i < nparts - 1; i++) {
    if (parts[i] > 0xff) return 0;
    val |= parts[i] << (24 - 8 * i);
  }
  if (addr != nullptr) addr->s_addr = htonl(val);
  return 1;
}

const char *qel_net_ntop(int af, const void *src, char *dst, unsigned int size) {
  REQUIRE(src != nullptr && dst != nullptr);
  return inet_ntop(af, src, dst, size);
}

// Address text conversion: the C library's converters behind the library's names.
#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>

#include <slimr/net.h>

// Guards the C library's address converters, letting through only IPv4 and IPv6 and turning null
// pointers into ordinary failures.
const char *slimr_net_ntop(int af, const void *src, char *dst, size_t size) {
  if (af != AF_INET && af != AF_INET6) {
    errno = EAFNOSUPPORT;
    return nullptr;
  }
  // A larger size could be cut by the cast: 0x100000000 would become 0 in 32 bits.
  if (src == nullptr || dst == nullptr || size > 0xffffffffU) {
    errno = ENOSPC;
    return nullptr;
  }
  return inet_ntop(af, src, dst, static_cast<socklen_t>(size));
}

int slimr_net_pton(int af, const char *src, void *dst) {
  if (af != AF_INET && af != AF_INET6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  if (src == nullptr || dst == nullptr) {
    return 0;
  }
  return inet_pton(af, src, dst);
}

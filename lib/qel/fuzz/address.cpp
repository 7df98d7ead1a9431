// Fuzz the address text parsers: whatever they accept must print back to
// text that parses to the same address.
#include <qel/net.h>
#include <qel/netaddr.h>
#include <qel/result.h>
#include <qel/sockaddr.h>

#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <string>

// Parses the input as a socket address and as a network address, prints each one that is accepted,
// and aborts if the printed text is refused or gives a different address. The remaining parsers
// only have to survive the input, so their results are dropped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);  // NUL-terminated copy

  qel_sockaddr_t sa;
  if (qel_sockaddr_fromtext(&sa, text.c_str(), 53) == QEL_R_SUCCESS) {
    char buf[QEL_SOCKADDR_FORMATSIZE];
    qel_sockaddr_format(&sa, buf, sizeof(buf));
    qel_sockaddr_t again;
    // Passing 0 here and 53 above keeps the second parse from supplying the same port by default.
    if (qel_sockaddr_fromtext(&again, buf, 0) != QEL_R_SUCCESS || !qel_sockaddr_equal(&sa, &again))
      std::abort();
  }
  qel_netaddr_t na;
  if (qel_netaddr_fromtext(&na, text.c_str()) == QEL_R_SUCCESS) {
    char buf[QEL_NETADDR_FORMATSIZE];
    qel_netaddr_format(&na, buf, sizeof(buf));
    qel_netaddr_t again;
    if (qel_netaddr_fromtext(&again, buf) != QEL_R_SUCCESS || !qel_netaddr_equal(&na, &again)) std::abort();
    unsigned int len;
    (void)qel_netaddr_masktoprefixlen(&na, &len);
  }
  struct in_addr in;
  (void)qel_net_aton(text.c_str(), &in);
  // 16 bytes hold an IPv6 address, the larger of the two.
  unsigned char out[16];
  (void)qel_net_pton(AF_INET, text.c_str(), out);
  (void)qel_net_pton(AF_INET6, text.c_str(), out);
  return 0;
}

// Host names and address texts to socket addresses.
#include <tarn9/getaddresses.h>

#include <qel/net.h>
#include <qel/netaddr.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

// Turns an address text or a host name into socket addresses for the address families that the two
// probes report as usable. The text is tried as an IPv4 literal, then as an IPv6 literal with an
// optional zone after '%', and goes to getaddrinfo when it is neither. Once the arguments pass the
// first test, *addrcount is zero on each failure, and on success it lies between 1 and addrsize.
qel_result_t tarn9_getaddresses(const char *hostname, in_port_t port, qel_sockaddr_t *addrs, int addrsize,
                                int *addrcount) {
  if (hostname == nullptr || addrs == nullptr || addrcount == nullptr || addrsize <= 0) return QEL_R_FAILURE;
  *addrcount = 0;
  bool have4 = qel_net_probeipv4() == QEL_R_SUCCESS;
  bool have6 = qel_net_probeipv6() == QEL_R_SUCCESS;

  // Literals need no lookup.
  struct in_addr in4;
  struct in6_addr in6;
  if (inet_pton(AF_INET, hostname, &in4) == 1) {
    if (!have4) return QEL_R_FAMILYNOSUPPORT;
    memset(&addrs[0], 0, sizeof(addrs[0]));
    qel_sockaddr_fromin(&addrs[0], &in4, port);
    *addrcount = 1;
    return QEL_R_SUCCESS;
  }
  std::string text = hostname;
  uint32_t zone = 0;
  std::size_t pct = text.find('%');
  if (pct != std::string::npos) {
    std::string z = text.substr(pct + 1);
    text.resize(pct);
    char *end = nullptr;
    unsigned long v = z.empty() ? 0 : strtoul(z.c_str(), &end, 10);
    // Digits up to the end are taken as the scope number, so "%1" gives 1; other text is tried as
    // an interface name if it fits IF_NAMESIZE with its final null.
    if (!z.empty() && end != nullptr && *end == '\0' && v <= UINT32_MAX)
      zone = (uint32_t)v;
    else if (z.size() < IF_NAMESIZE)
      zone = if_nametoindex(z.c_str());
    // Zone 0 here means that the zone did not resolve. This comes before the have6 test, so a bad
    // zone gives QEL_R_FAILURE even with IPv6 off.
    if (zone == 0 && inet_pton(AF_INET6, text.c_str(), &in6) == 1) return QEL_R_FAILURE;
  }
  if (inet_pton(AF_INET6, text.c_str(), &in6) == 1) {
    if (!have6) return QEL_R_FAMILYNOSUPPORT;
    memset(&addrs[0], 0, sizeof(addrs[0]));
    qel_sockaddr_fromin6(&addrs[0], &in6, port);
    addrs[0].type.sin6.sin6_scope_id = zone;
    *addrcount = 1;
    return QEL_R_SUCCESS;
  }
  if (pct != std::string::npos) return QEL_R_FAILURE;

  if (!have4 && !have6) return QEL_R_FAMILYNOSUPPORT;
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  // Ask for every family and filter, so that a name with only unusable
  // addresses is told apart from an unknown name.
  hints.ai_family = AF_UNSPEC;
  // With one socket type given, getaddrinfo does not repeat an address for each type, which would
  // fill addrs with duplicates.
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo *ai = nullptr;
  int rc = getaddrinfo(hostname, nullptr, &hints, &ai);
  switch (rc) {
  case 0:
    break;
  case EAI_NONAME:
#ifdef EAI_NODATA
#if EAI_NODATA != EAI_NONAME
  // Two equal case labels would not compile, hence the guard.
  case EAI_NODATA:
#endif
#endif
    return QEL_R_NOTFOUND;
  case EAI_FAMILY:
    return QEL_R_FAMILYNOSUPPORT;
  case EAI_MEMORY:
    return QEL_R_NOMEMORY;
  default:
    return QEL_R_FAILURE;
  }
  int n = 0;
  for (struct addrinfo *p = ai; p != nullptr && n < addrsize; p = p->ai_next) {
    if (p->ai_family == AF_INET && have4) {
      memset(&addrs[n], 0, sizeof(addrs[n]));
      qel_sockaddr_fromin(&addrs[n], &reinterpret_cast<struct sockaddr_in *>(p->ai_addr)->sin_addr, port);
      n++;
    } else if (p->ai_family == AF_INET6 && have6) {
      memset(&addrs[n], 0, sizeof(addrs[n]));
      auto *s6 = reinterpret_cast<struct sockaddr_in6 *>(p->ai_addr);
      qel_sockaddr_fromin6(&addrs[n], &s6->sin6_addr, port);
      addrs[n].type.sin6.sin6_scope_id = s6->sin6_scope_id;
      n++;
    }
  }
  freeaddrinfo(ai);
  if (n == 0) return QEL_R_FAMILYNOSUPPORT;
  *addrcount = n;
  return QEL_R_SUCCESS;
}

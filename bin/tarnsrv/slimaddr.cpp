// Protocol addresses to and from network and socket addresses.

#include <cstring>

#include <tarnsrv/slimaddr.h>

// Converts between protocol addresses and the library's network and socket addresses, copying the
// raw bytes as they stand, 4 for IPv4 and 16 for IPv6. The socket address versions go through a
// network address and reuse that conversion. A family other than these two is refused with
// QEL_R_FAMILYNOSUPPORT.
qel_result_t slimaddr_netaddr_fromslimraddr(qel_netaddr_t *na, const slimr_addr_t *la) {
  struct in_addr ina;
  struct in6_addr ina6;
  switch (la->family) {
    case SLIMR_ADDRTYPE_V4:
      std::memcpy(&ina, la->address, 4);
      qel_netaddr_fromin(na, &ina);
      return QEL_R_SUCCESS;
    case SLIMR_ADDRTYPE_V6:
      std::memcpy(&ina6, la->address, 16);
      qel_netaddr_fromin6(na, &ina6);
      return QEL_R_SUCCESS;
    default:
      return QEL_R_FAMILYNOSUPPORT;
  }
}

qel_result_t slimaddr_sockaddr_fromslimraddr(qel_sockaddr_t *sa, const slimr_addr_t *la, in_port_t port) {
  qel_netaddr_t na;
  qel_result_t result = slimaddr_netaddr_fromslimraddr(&na, la);
  if (result != QEL_R_SUCCESS) return result;
  qel_sockaddr_fromnetaddr(sa, &na, port);
  return QEL_R_SUCCESS;
}

qel_result_t slimaddr_slimraddr_fromnetaddr(slimr_addr_t *la, const qel_netaddr_t *na) {
  // Clears the whole array first, so an IPv4 address leaves zeros after its four bytes. An
  // unsupported family returns with family and length untouched.
  std::memset(la->address, 0, sizeof(la->address));
  switch (na->family) {
    case AF_INET:
      la->family = SLIMR_ADDRTYPE_V4;
      la->length = 4;
      std::memcpy(la->address, &na->type.in, 4);
      return QEL_R_SUCCESS;
    case AF_INET6:
      la->family = SLIMR_ADDRTYPE_V6;
      la->length = 16;
      std::memcpy(la->address, &na->type.in6, 16);
      return QEL_R_SUCCESS;
    default:
      return QEL_R_FAMILYNOSUPPORT;
  }
}

qel_result_t slimaddr_slimraddr_fromsockaddr(slimr_addr_t *la, const qel_sockaddr_t *sa) {
  qel_netaddr_t na;
  qel_netaddr_fromsockaddr(&na, sa);
  return slimaddr_slimraddr_fromnetaddr(la, &na);
}

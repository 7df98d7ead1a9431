// Host names and address texts to socket addresses, for the tools.
//
//   qel_sockaddr_t addrs[20]; int n = 0;
//   r = tarn9_getaddresses("ns1.example", 53, addrs, 20, &n);
#pragma once

#include <netinet/in.h>

#include <qel/sockaddr.h>
#include <qel/types.h>

// An IPv4 or IPv6 literal (IPv6 with %scope) is taken as it stands; a name
// is resolved with getaddrinfo, keeping the families the core library finds
// usable, in the order getaddrinfo gives. Every address gets the port.
// QEL_R_NOTFOUND for an unknown name, QEL_R_FAMILYNOSUPPORT when no usable
// family remains; at most addrsize addresses (at least one on success).
[[nodiscard]] qel_result_t tarn9_getaddresses(const char *hostname, in_port_t port, qel_sockaddr_t *addrs,
                                              int addrsize, int *addrcount);

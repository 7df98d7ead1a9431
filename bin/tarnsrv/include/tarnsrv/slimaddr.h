// Conversions between the lightweight resolver protocol's addresses and the
// core library's network and socket addresses (IPv4 and IPv6 only).
#pragma once

#include <netinet/in.h>

#include <qel/netaddr.h>
#include <qel/result.h>
#include <qel/sockaddr.h>
#include <slimr/addr.h>

[[nodiscard]] qel_result_t slimaddr_netaddr_fromslimraddr(qel_netaddr_t *na, const slimr_addr_t *sa);
[[nodiscard]] qel_result_t slimaddr_sockaddr_fromslimraddr(qel_sockaddr_t *sa, const slimr_addr_t *la,
                                                           in_port_t port);
[[nodiscard]] qel_result_t slimaddr_slimraddr_fromnetaddr(slimr_addr_t *la, const qel_netaddr_t *na);
[[nodiscard]] qel_result_t slimaddr_slimraddr_fromsockaddr(slimr_addr_t *la, const qel_sockaddr_t *sa);

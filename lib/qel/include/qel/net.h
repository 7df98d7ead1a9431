// What the host's networking can do, and address text for the families.
// Probes run once per process and are cached; qel_net_disableipv4/6 make the
// family look unusable to every later probe (the -4 / -6 options).
#pragma once

#include <netinet/in.h>

#include <qel/result.h>

// QEL_R_SUCCESS when the family works on this host (a socket can be made and
// bound to the loopback address); QEL_R_NOTFOUND when it does not;
// QEL_R_DISABLED when the family was disabled.
[[nodiscard]] qel_result_t qel_net_probeipv4(void);
[[nodiscard]] qel_result_t qel_net_probeipv6(void);
[[nodiscard]] qel_result_t qel_net_probeunix(void);
// IPV6_V6ONLY and IPV6_RECVPKTINFO usable on an IPv6 socket.
[[nodiscard]] qel_result_t qel_net_probe_ipv6only(void);
[[nodiscard]] qel_result_t qel_net_probe_ipv6pktinfo(void);

void qel_net_disableipv4(void);
void qel_net_disableipv6(void);
void qel_net_enableipv4(void);
void qel_net_enableipv6(void);

// The system's range of ephemeral UDP ports for af (AF_INET or AF_INET6).
// When the system does not say, 1024..65535.
[[nodiscard]] qel_result_t qel_net_getudpportrange(int af, in_port_t *low, in_port_t *high);

// Like inet_pton: 1 when src is an address of family af (written to dst, 4
// or 16 bytes), 0 when it is not, -1 for an unsupported family.
int qel_net_pton(int af, const char *src, void *dst);
// Classic IPv4 text ("a.b.c.d", "a.b.c", "a.b", "a"; each part decimal,
// 0x hex or 0 octal): 1 when cp is such an address (stored when addr is not
// null), else 0.
int qel_net_aton(const char *cp, struct in_addr *addr);
// Like inet_ntop: dst or null when size is too small.
const char *qel_net_ntop(int af, const void *src, char *dst, unsigned int size);

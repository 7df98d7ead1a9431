// Network addresses without a port: IPv4, IPv6 (with an optional scope zone)
// and UNIX-domain paths, as ACLs, interface scans and log prefixes use them.
//
//   qel_netaddr_t na;
//   if (qel_netaddr_fromtext(&na, "fe80::1%2") == QEL_R_SUCCESS) { ... }
#pragma once

#include <netinet/in.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>

#include <qel/types.h>
#include <qel/result.h>

// Enough for the longest IPv6 text, "%" and a 10-digit zone, plus NUL.
#define QEL_NETADDR_FORMATSIZE 57

struct qel_netaddr_t {
  unsigned int family;  // AF_INET, AF_INET6, AF_UNIX or AF_UNSPEC
  union {
    struct in_addr in;
    struct in6_addr in6;
    char un[sizeof(((struct sockaddr_un *)nullptr)->sun_path)];
  } type;
  uint32_t zone;  // IPv6 scope id; 0 when none
};

struct qel_sockaddr_t;

void qel_netaddr_fromin(qel_netaddr_t *na, const struct in_addr *ina);
void qel_netaddr_fromin6(qel_netaddr_t *na, const struct in6_addr *ina6);
// IPv4-mapped IPv6 (::ffff:a.b.c.d) becomes plain IPv4; anything else is copied.
void qel_netaddr_fromv4mapped(qel_netaddr_t *t, const qel_netaddr_t *s);
[[nodiscard]] qel_result_t qel_netaddr_frompath(qel_netaddr_t *na, const char *path);
void qel_netaddr_fromsockaddr(qel_netaddr_t *na, const qel_sockaddr_t *sa);
// Literal address text; IPv6 may carry "%zone" (a number or an interface name).
// QEL_R_BADADDRESSFORM for anything that is not an address.
[[nodiscard]] qel_result_t qel_netaddr_fromtext(qel_netaddr_t *na, const char *text);

void qel_netaddr_any(qel_netaddr_t *na);
void qel_netaddr_any6(qel_netaddr_t *na);
void qel_netaddr_unspec(qel_netaddr_t *na);

void qel_netaddr_setzone(qel_netaddr_t *na, uint32_t zone);
uint32_t qel_netaddr_getzone(const qel_netaddr_t *na);

// Same family, address and zone.
bool qel_netaddr_equal(const qel_netaddr_t *a, const qel_netaddr_t *b);
// Same family and the first prefixlen bits equal (zones must match when both set).
bool qel_netaddr_eqprefix(const qel_netaddr_t *a, const qel_netaddr_t *b, unsigned int prefixlen);
// QEL_R_SUCCESS when no bit beyond prefixlen is set; QEL_R_RANGE when prefixlen
// is too long for the family; QEL_R_FAILURE when host bits are set.
[[nodiscard]] qel_result_t qel_netaddr_prefixok(const qel_netaddr_t *na, unsigned int prefixlen);
// Netmask to prefix length; QEL_R_MASKNONCONTIG for a mask that is not contiguous ones.
[[nodiscard]] qel_result_t qel_netaddr_masktoprefixlen(const qel_netaddr_t *mask, unsigned int *lenp);

bool qel_netaddr_ismulticast(const qel_netaddr_t *na);
bool qel_netaddr_islinklocal(const qel_netaddr_t *na);
bool qel_netaddr_issitelocal(const qel_netaddr_t *na);
bool qel_netaddr_isloopback(const qel_netaddr_t *na);

// Appends the text (no NUL) to the buffer; QEL_R_NOSPACE when it does not fit.
[[nodiscard]] qel_result_t qel_netaddr_totext(const qel_netaddr_t *na, qel_buffer_t *target);
// NUL-terminated text into array; cut short when the array is too small.
void qel_netaddr_format(const qel_netaddr_t *na, char *array, unsigned int size);

// Socket addresses: a network address with a port (or a UNIX-domain path) in
// the form the operating system takes.  Their one text form is "address#port"
// ("192.0.2.1#53", "2001:db8::1#53", "fe80::1%2#53"); a UNIX-domain address
// prints as its path.
//
//   qel_sockaddr_t sa;
//   char text[QEL_SOCKADDR_FORMATSIZE];
//   qel_sockaddr_fromin(&sa, &in, 53);
//   qel_sockaddr_format(&sa, text, sizeof(text));
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>

#include <qel/types.h>
#include <qel/result.h>

// IPv6 text (46), "%" and a 10-digit zone, "#" and 5 port digits, NUL.
#define QEL_SOCKADDR_FORMATSIZE 63

// Flags of qel_sockaddr_compare.
#define QEL_SOCKADDR_CMPADDR 0x0001       // compare the address
#define QEL_SOCKADDR_CMPPORT 0x0002       // compare the port
#define QEL_SOCKADDR_CMPSCOPE 0x0004      // compare the IPv6 scope id
#define QEL_SOCKADDR_CMPSCOPEZERO 0x0008  // with CMPSCOPE: a zero scope matches any

struct qel_netaddr_t;

struct qel_sockaddr_t {
  union {
    struct sockaddr sa;
    struct sockaddr_in sin;
    struct sockaddr_in6 sin6;
    struct sockaddr_storage ss;
    struct sockaddr_un sunix;
  } type;
  unsigned int length;  // bytes of type in use (what bind/connect take)
};

// Same family, address, port and (IPv6) scope.
bool qel_sockaddr_equal(const qel_sockaddr_t *a, const qel_sockaddr_t *b);
// Same family and address; the port is ignored.
bool qel_sockaddr_eqaddr(const qel_sockaddr_t *a, const qel_sockaddr_t *b);
// Equality on what flags select; QEL_SOCKADDR_CMPADDR|CMPPORT|CMPSCOPE|CMPSCOPEZERO (15) is all.
bool qel_sockaddr_compare(const qel_sockaddr_t *a, const qel_sockaddr_t *b, unsigned int flags);
bool qel_sockaddr_eqaddrprefix(const qel_sockaddr_t *a, const qel_sockaddr_t *b, unsigned int prefixlen);
// Hash of the address (and the port unless address_only), stable within a process.
unsigned int qel_sockaddr_hash(const qel_sockaddr_t *sa, bool address_only);

void qel_sockaddr_any(qel_sockaddr_t *sa);   // 0.0.0.0, port 0
void qel_sockaddr_any6(qel_sockaddr_t *sa);  // ::, port 0
void qel_sockaddr_anyofpf(qel_sockaddr_t *sa, int pf);

void qel_sockaddr_fromin(qel_sockaddr_t *sa, const struct in_addr *ina, in_port_t port);
void qel_sockaddr_fromin6(qel_sockaddr_t *sa, const struct in6_addr *ina6, in_port_t port);
// IPv4 address as an IPv4-mapped IPv6 socket address.
void qel_sockaddr_v6fromin(qel_sockaddr_t *sa, const struct in_addr *ina, in_port_t port);
void qel_sockaddr_fromnetaddr(qel_sockaddr_t *sa, const qel_netaddr_t *na, in_port_t port);
// QEL_R_NOSPACE when the path does not fit a UNIX-domain address.
[[nodiscard]] qel_result_t qel_sockaddr_frompath(qel_sockaddr_t *sa, const char *path);
// From what the operating system returned (recvfrom, getsockname, getifaddrs);
// QEL_R_FAMILYNOSUPPORT for a family other than IPv4, IPv6 and UNIX, QEL_R_RANGE
// when len is too short for the family.
[[nodiscard]] qel_result_t qel_sockaddr_fromsockaddr(qel_sockaddr_t *sa, const struct sockaddr *s,
                                                     socklen_t len);
// "address", "address#port" (IPv6 may carry "%zone"); port defport when none.
// QEL_R_BADADDRESSFORM for a bad address, QEL_R_RANGE / QEL_R_BADNUMBER for a bad port.
[[nodiscard]] qel_result_t qel_sockaddr_fromtext(qel_sockaddr_t *sa, const char *text, in_port_t defport);

int qel_sockaddr_pf(const qel_sockaddr_t *sa);  // PF_INET, PF_INET6, PF_UNIX
in_port_t qel_sockaddr_getport(const qel_sockaddr_t *sa);
void qel_sockaddr_setport(qel_sockaddr_t *sa, in_port_t port);

bool qel_sockaddr_ismulticast(const qel_sockaddr_t *sa);
bool qel_sockaddr_isexperimental(const qel_sockaddr_t *sa);  // 240.0.0.0/4
bool qel_sockaddr_islinklocal(const qel_sockaddr_t *sa);
bool qel_sockaddr_issitelocal(const qel_sockaddr_t *sa);
bool qel_sockaddr_isany(const qel_sockaddr_t *sa);  // the wildcard of its family
// True for an IPv6 address that carries a scope zone.
bool qel_sockaddr_hasscope(const qel_sockaddr_t *sa);

// Appends the "address#port" text (no NUL); QEL_R_NOSPACE when it does not fit.
[[nodiscard]] qel_result_t qel_sockaddr_totext(const qel_sockaddr_t *sa, qel_buffer_t *target);
// NUL-terminated text into array, cut short when the array is too small.
void qel_sockaddr_format(const qel_sockaddr_t *sa, char *array, unsigned int size);

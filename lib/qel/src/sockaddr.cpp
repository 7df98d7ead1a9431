// Socket addresses: construction, comparison and the "address#port" text.
#include <qel/sockaddr.h>

#include <qel/assertions.h>
#include <qel/buffer.h>
#include <qel/netaddr.h>

#include <arpa/inet.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "addrtext.h"

namespace {

// Builds, compares, hashes, classifies and prints socket addresses held as a union tagged by
// sa_family, with a length beside it. The constructors zero the object and store family and
// address before this helper derives the length, so it must run after the family is set. Ports are
// in host order in the function parameters and results, but in network order inside the union.
// Text comes in through qel_sockaddr_fromtext and goes out through render, which both formatters
// share. Equality and address equality are one comparison with different flags.
void set_length(qel_sockaddr_t *sa) {
  switch (sa->type.sa.sa_family) {
    case AF_INET:
      sa->length = sizeof(sa->type.sin);
      break;
    case AF_INET6:
      sa->length = sizeof(sa->type.sin6);
      break;
    case AF_UNIX:
      // The full structure size however short the path is; the path itself ends at its first zero
      // byte.
      sa->length = sizeof(sa->type.sunix);
      break;
    default:
      sa->length = 0;
      break;
  }
}

// Text of the address into out; returns its full length (snprintf-style).
size_t render(const qel_sockaddr_t *sa, char *out, size_t outsize) {
  char addr[QEL_NETADDR_FORMATSIZE];
  int n;
  switch (sa->type.sa.sa_family) {
    case AF_INET:
      qel::detail::addrtext_render(AF_INET, &sa->type.sin.sin_addr, 0, addr, sizeof(addr));
      n = std::snprintf(out, outsize, "%s#%u", addr, ntohs(sa->type.sin.sin_port));
      break;
    case AF_INET6:
      qel::detail::addrtext_render(AF_INET6, &sa->type.sin6.sin6_addr, sa->type.sin6.sin6_scope_id, addr,
                                   sizeof(addr));
      n = std::snprintf(out, outsize, "%s#%u", addr, ntohs(sa->type.sin6.sin6_port));
      break;
    case AF_UNIX:
      // The precision bounds the read to the array, in case sun_path has no terminating zero.
      n = std::snprintf(out, outsize, "%.*s", static_cast<int>(sizeof(sa->type.sunix.sun_path)),
                        sa->type.sunix.sun_path);
      break;
    default:
      n = std::snprintf(out, outsize, "<unknown address, family %u>", sa->type.sa.sa_family);
      break;
  }
  // A negative snprintf result becomes 0, as the cast would otherwise turn it into a huge length.
  return n < 0 ? 0 : static_cast<size_t>(n);
}

// Room for a full socket path or an address with its port. The null pointer is never followed,
// because sizeof does not evaluate its operand.
constexpr size_t render_max =
    sizeof(((qel_sockaddr_t *)nullptr)->type.sunix.sun_path) + QEL_SOCKADDR_FORMATSIZE;

}  // namespace

// Families must match whatever the flags say; each flag then adds one field to the test. With no
// flags, two IPv4 addresses are equal whatever their address and port.
bool qel_sockaddr_compare(const qel_sockaddr_t *a, const qel_sockaddr_t *b, unsigned int flags) {
  REQUIRE(a != nullptr && b != nullptr);
  if (a->type.sa.sa_family != b->type.sa.sa_family) return false;
  switch (a->type.sa.sa_family) {
    case AF_INET:
      if ((flags & QEL_SOCKADDR_CMPADDR) != 0 && a->type.sin.sin_addr.s_addr != b->type.sin.sin_addr.s_addr)
        return false;
      if ((flags & QEL_SOCKADDR_CMPPORT) != 0 && a->type.sin.sin_port != b->type.sin.sin_port) return false;
      return true;
    case AF_INET6: {
      const auto &x = a->type.sin6, &y = b->type.sin6;
      if ((flags & QEL_SOCKADDR_CMPADDR) != 0 && std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) != 0)
        return false;
      if ((flags & QEL_SOCKADDR_CMPSCOPE) != 0 && x.sin6_scope_id != y.sin6_scope_id) {
        // With CMPSCOPEZERO a zero scope matches any other: 0 against 3 passes, while 2 against 3
        // still fails.
        bool zero_ok = (flags & QEL_SOCKADDR_CMPSCOPEZERO) != 0;
        if (!zero_ok || (x.sin6_scope_id != 0 && y.sin6_scope_id != 0)) return false;
      }
      if ((flags & QEL_SOCKADDR_CMPPORT) != 0 && x.sin6_port != y.sin6_port) return false;
      return true;
    }
    case AF_UNIX:
      if ((flags & QEL_SOCKADDR_CMPADDR) != 0 &&
          std::strncmp(a->type.sunix.sun_path, b->type.sunix.sun_path, sizeof(a->type.sunix.sun_path)) != 0)
        return false;
      return true;
    default:
      return a->length == b->length && std::memcmp(&a->type, &b->type, a->length) == 0;
  }
}

// Scopes are compared strictly here: without CMPSCOPEZERO, fe80::1 with scope 2 differs from
// fe80::1 with scope 0.
bool qel_sockaddr_equal(const qel_sockaddr_t *a, const qel_sockaddr_t *b) {
  return qel_sockaddr_compare(a, b, QEL_SOCKADDR_CMPADDR | QEL_SOCKADDR_CMPPORT | QEL_SOCKADDR_CMPSCOPE);
}

bool qel_sockaddr_eqaddr(const qel_sockaddr_t *a, const qel_sockaddr_t *b) {
  return qel_sockaddr_compare(a, b, QEL_SOCKADDR_CMPADDR | QEL_SOCKADDR_CMPSCOPE);
}

bool qel_sockaddr_eqaddrprefix(const qel_sockaddr_t *a, const qel_sockaddr_t *b, unsigned int prefixlen) {
  qel_netaddr_t na, nb;
  qel_netaddr_fromsockaddr(&na, a);
  qel_netaddr_fromsockaddr(&nb, b);
  return qel_netaddr_eqprefix(&na, &nb, prefixlen);
}

// FNV-1a over the address bytes, then the port unless address_only is set. The IPv6 scope is left
// out, so addresses that differ only in scope collide, but those equal under qel_sockaddr_equal
// still hash alike. Use address_only for tables keyed by qel_sockaddr_eqaddr, which ignores the
// port.
unsigned int qel_sockaddr_hash(const qel_sockaddr_t *sa, bool address_only) {
  REQUIRE(sa != nullptr);
  const unsigned char *p = nullptr;
  size_t len = 0;
  in_port_t port = 0;
  switch (sa->type.sa.sa_family) {
    case AF_INET:
      p = reinterpret_cast<const unsigned char *>(&sa->type.sin.sin_addr);
      len = 4;
      port = sa->type.sin.sin_port;
      break;
    case AF_INET6:
      p = reinterpret_cast<const unsigned char *>(&sa->type.sin6.sin6_addr);
      len = 16;
      port = sa->type.sin6.sin6_port;
      break;
    case AF_UNIX:
      p = reinterpret_cast<const unsigned char *>(sa->type.sunix.sun_path);
      // Stops at the first zero, as the comparison does, so bytes after the path cannot change the
      // hash.
      len = strnlen(sa->type.sunix.sun_path, sizeof(sa->type.sunix.sun_path));
      break;
    default:
      break;
  }
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < len; i++) h = (h ^ p[i]) * 16777619u;
  if (!address_only) {
    // The port is mixed in as stored, in network order. A socket path mixes in two zero bytes, so
    // its two kinds of hash are computed differently too.
    h = (h ^ (port & 0xff)) * 16777619u;
    h = (h ^ (port >> 8)) * 16777619u;
  }
  return h;
}

void qel_sockaddr_any(qel_sockaddr_t *sa) {
  REQUIRE(sa != nullptr);
  std::memset(sa, 0, sizeof(*sa));
  sa->type.sin.sin_family = AF_INET;
  sa->type.sin.sin_addr.s_addr = htonl(INADDR_ANY);
  set_length(sa);
}

void qel_sockaddr_any6(qel_sockaddr_t *sa) {
  REQUIRE(sa != nullptr);
  std::memset(sa, 0, sizeof(*sa));
  sa->type.sin6.sin6_family = AF_INET6;
  sa->type.sin6.sin6_addr = in6addr_any;
  set_length(sa);
}

void qel_sockaddr_anyofpf(qel_sockaddr_t *sa, int pf) {
  REQUIRE(sa != nullptr);
  REQUIRE(pf == PF_INET || pf == PF_INET6);
  if (pf == PF_INET)
    qel_sockaddr_any(sa);
  else
    qel_sockaddr_any6(sa);
}

// The port is given in host order: 53 is stored as the bytes 0x00 0x35. The object is cleared
// before the address is copied, so ina must not point into sa.
void qel_sockaddr_fromin(qel_sockaddr_t *sa, const struct in_addr *ina, in_port_t port) {
  REQUIRE(sa != nullptr && ina != nullptr);
  std::memset(sa, 0, sizeof(*sa));
  sa->type.sin.sin_family = AF_INET;
  sa->type.sin.sin_addr = *ina;
  sa->type.sin.sin_port = htons(port);
  set_length(sa);
}

void qel_sockaddr_fromin6(qel_sockaddr_t *sa, const struct in6_addr *ina6, in_port_t port) {
  REQUIRE(sa != nullptr && ina6 != nullptr);
  std::memset(sa, 0, sizeof(*sa));
  sa->type.sin6.sin6_family = AF_INET6;
  sa->type.sin6.sin6_addr = *ina6;
  sa->type.sin6.sin6_port = htons(port);
  set_length(sa);
}

void qel_sockaddr_v6fromin(qel_sockaddr_t *sa, const struct in_addr *ina, in_port_t port) {
  REQUIRE(sa != nullptr && ina != nullptr);
  struct in6_addr in6;
  std::memset(&in6, 0, sizeof(in6));
  in6.s6_addr[10] = 0xff;
  in6.s6_addr[11] = 0xff;
  std::memcpy(in6.s6_addr + 12, ina, 4);
  qel_sockaddr_fromin6(sa, &in6, port);
}

void qel_sockaddr_fromnetaddr(qel_sockaddr_t *sa, const qel_netaddr_t *na, in_port_t port) {
  REQUIRE(sa != nullptr && na != nullptr);
  switch (na->family) {
    case AF_INET:
      qel_sockaddr_fromin(sa, &na->type.in, port);
      break;
    case AF_INET6:
      qel_sockaddr_fromin6(sa, &na->type.in6, port);
      // Set after the call, which zeroes the whole object and would wipe the scope.
      sa->type.sin6.sin6_scope_id = na->zone;
      break;
    case AF_UNIX:
      std::memset(sa, 0, sizeof(*sa));
      sa->type.sunix.sun_family = AF_UNIX;
      static_assert(sizeof(na->type.un) <= sizeof(sa->type.sunix.sun_path));
      std::memcpy(sa->type.sunix.sun_path, na->type.un, sizeof(na->type.un));
      // Guarantees a terminated path even if the source array was filled to its end.
      sa->type.sunix.sun_path[sizeof(sa->type.sunix.sun_path) - 1] = '\0';
      set_length(sa);
      break;
    default:
      // For any other family only the tag survives: address and port are dropped and the length is
      // 0.
      std::memset(sa, 0, sizeof(*sa));
      sa->type.sa.sa_family = static_cast<sa_family_t>(na->family);
      set_length(sa);
      break;
  }
}

qel_result_t qel_sockaddr_frompath(qel_sockaddr_t *sa, const char *path) {
  REQUIRE(sa != nullptr && path != nullptr);
  size_t len = std::strlen(path);
  // Equality is refused too, since the terminating zero needs a byte: with a 108-byte sun_path,
  // 107 characters fit and 108 do not. On failure sa is left untouched.
  if (len >= sizeof(sa->type.sunix.sun_path)) return QEL_R_NOSPACE;
  std::memset(sa, 0, sizeof(*sa));
  sa->type.sunix.sun_family = AF_UNIX;
  std::memcpy(sa->type.sunix.sun_path, path, len + 1);
  set_length(sa);
  return QEL_R_SUCCESS;
}

// Copies a system address after checking that len covers what its family needs. s must not point
// into sa, which is cleared before the copy.
qel_result_t qel_sockaddr_fromsockaddr(qel_sockaddr_t *sa, const struct sockaddr *s, socklen_t len) {
  REQUIRE(sa != nullptr && s != nullptr);
  // Checked before sa_family is read, as a shorter buffer would not hold that field.
  if (len < static_cast<socklen_t>(offsetof(struct sockaddr, sa_family) + sizeof(s->sa_family)))
    return QEL_R_RANGE;
  size_t need;
  switch (s->sa_family) {
    case AF_INET:
      need = sizeof(struct sockaddr_in);
      break;
    case AF_INET6:
      need = sizeof(struct sockaddr_in6);
      break;
    case AF_UNIX:
      // Only the part before the path is required, because an unnamed local socket is reported
      // without one.
      need = offsetof(struct sockaddr_un, sun_path);
      break;
    default:
      return QEL_R_FAMILYNOSUPPORT;
  }
  if (static_cast<size_t>(len) < need) return QEL_R_RANGE;
  size_t copy = static_cast<size_t>(len);
  // Callers may pass the length of a larger buffer; the copy must not run past the union.
  if (copy > sizeof(sa->type)) copy = sizeof(sa->type);
  std::memset(sa, 0, sizeof(*sa));
  std::memcpy(&sa->type, s, copy);
  if (s->sa_family == AF_UNIX) sa->type.sunix.sun_path[sizeof(sa->type.sunix.sun_path) - 1] = '\0';
  set_length(sa);
  return QEL_R_SUCCESS;
}

qel_result_t qel_sockaddr_fromtext(qel_sockaddr_t *sa, const char *text, in_port_t defport) {
  REQUIRE(sa != nullptr && text != nullptr);
  size_t len = std::strlen(text);
  const char *hash = static_cast<const char *>(std::memchr(text, '#', len));
  size_t alen = hash != nullptr ? static_cast<size_t>(hash - text) : len;
  in_port_t port = defport;
  if (hash != nullptr) {
    const char *p = hash + 1;
    // A '#' with nothing after it is an error, not a request for the default port.
    if (*p == '\0') return QEL_R_BADNUMBER;
    unsigned long v = 0;
    for (; *p != '\0'; p++) {
      if (*p < '0' || *p > '9') return QEL_R_BADNUMBER;
      v = v * 10 + static_cast<unsigned long>(*p - '0');
      // Tested at each digit, so v never exceeds 655359 and cannot overflow however long the text
      // is. 70000 is refused at its fifth digit.
      if (v > 65535) return QEL_R_RANGE;
    }
    port = static_cast<in_port_t>(v);
  }
  struct in_addr in;
  struct in6_addr in6;
  uint32_t zone = 0;
  int family = qel::detail::addrtext_parse(text, alen, &in, &in6, &zone);
  if (family == AF_INET) {
    qel_sockaddr_fromin(sa, &in, port);
  } else if (family == AF_INET6) {
    qel_sockaddr_fromin6(sa, &in6, port);
    sa->type.sin6.sin6_scope_id = zone;
  } else {
    return QEL_R_BADADDRESSFORM;
  }
  return QEL_R_SUCCESS;
}

int qel_sockaddr_pf(const qel_sockaddr_t *sa) {
  REQUIRE(sa != nullptr);
  switch (sa->type.sa.sa_family) {
    case AF_INET:
      return PF_INET;
    case AF_INET6:
      return PF_INET6;
    case AF_UNIX:
      return PF_UNIX;
    default:
      return PF_UNSPEC;
  }
}

// Families without a port give 0, the same as an IP address whose port is unset.
in_port_t qel_sockaddr_getport(const qel_sockaddr_t *sa) {
  REQUIRE(sa != nullptr);
  switch (sa->type.sa.sa_family) {
    case AF_INET:
      return ntohs(sa->type.sin.sin_port);
    case AF_INET6:
      return ntohs(sa->type.sin6.sin6_port);
    default:
      return 0;
  }
}

// Does nothing for other families and reports no error.
void qel_sockaddr_setport(qel_sockaddr_t *sa, in_port_t port) {
  REQUIRE(sa != nullptr);
  switch (sa->type.sa.sa_family) {
    case AF_INET:
      sa->type.sin.sin_port = htons(port);
      break;
    case AF_INET6:
      sa->type.sin6.sin6_port = htons(port);
      break;
    default:
      break;
  }
}

bool qel_sockaddr_ismulticast(const qel_sockaddr_t *sa) {
  qel_netaddr_t na;
  qel_netaddr_fromsockaddr(&na, sa);
  return qel_netaddr_ismulticast(&na);
}

bool qel_sockaddr_isexperimental(const qel_sockaddr_t *sa) {
  REQUIRE(sa != nullptr);
  return sa->type.sa.sa_family == AF_INET &&
         (ntohl(sa->type.sin.sin_addr.s_addr) & 0xf0000000u) == 0xf0000000u;
}

// Matches fe80::/10 only; every IPv4 address gives false.
bool qel_sockaddr_islinklocal(const qel_sockaddr_t *sa) {
  REQUIRE(sa != nullptr);
  return sa->type.sa.sa_family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&sa->type.sin6.sin6_addr);
}

bool qel_sockaddr_issitelocal(const qel_sockaddr_t *sa) {
  REQUIRE(sa != nullptr);
  return sa->type.sa.sa_family == AF_INET6 && IN6_IS_ADDR_SITELOCAL(&sa->type.sin6.sin6_addr);
}

// Looks at the address alone, so a wildcard with a port set still counts.
bool qel_sockaddr_isany(const qel_sockaddr_t *sa) {
  REQUIRE(sa != nullptr);
  if (sa->type.sa.sa_family == AF_INET) return sa->type.sin.sin_addr.s_addr == htonl(INADDR_ANY);
  if (sa->type.sa.sa_family == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&sa->type.sin6.sin6_addr);
  return false;
}

bool qel_sockaddr_hasscope(const qel_sockaddr_t *sa) {
  REQUIRE(sa != nullptr);
  return sa->type.sa.sa_family == AF_INET6 && sa->type.sin6.sin6_scope_id != 0;
}

// Appends the whole text or nothing: when the buffer lacks room it is left unchanged. No
// terminating zero is added.
qel_result_t qel_sockaddr_totext(const qel_sockaddr_t *sa, qel_buffer_t *target) {
  REQUIRE(sa != nullptr && target != nullptr);
  char text[render_max];
  size_t len = render(sa, text, sizeof(text));
  // render returns the length the text wanted, which may exceed what was stored; this keeps the
  // copy within text and off its terminator.
  if (len >= sizeof(text)) len = sizeof(text) - 1;
  if (qel_buffer_availablelength(target) < len) return QEL_R_NOSPACE;
  qel_buffer_putmem(target, reinterpret_cast<const unsigned char *>(text), static_cast<unsigned int>(len));
  return QEL_R_SUCCESS;
}

// Unlike qel_sockaddr_totext, cuts text that does not fit and terminates it, which is why size
// must be at least 1.
void qel_sockaddr_format(const qel_sockaddr_t *sa, char *array, unsigned int size) {
  REQUIRE(sa != nullptr && array != nullptr && size > 0);
  char text[render_max];
  render(sa, text, sizeof(text));
  std::snprintf(array, size, "%s", text);
}

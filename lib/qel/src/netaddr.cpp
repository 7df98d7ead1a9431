// Network addresses: conversions, prefixes and text.
#include <qel/netaddr.h>

#include <qel/assertions.h>
#include <qel/buffer.h>
#include <qel/sockaddr.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdio>
#include <cstring>

#include "addrtext.h"

namespace {

// Converts addresses between their system structures, text and qel_netaddr_t, and compares,
// classifies and prefix-checks them. The family field decides which union member is in use: IPv4,
// IPv6 or a Unix path. Constructors clear the whole structure first, so the zone is 0 unless set
// afterwards. Prefix code works on the raw bytes in network order obtained here; other families
// give null and length 0, which callers treat as having no prefix. The pointer is into na and
// lives no longer than it.
const unsigned char *addr_bytes(const qel_netaddr_t *na, unsigned int *len) {
  switch (na->family) {
    case AF_INET:
      *len = 4;
      return reinterpret_cast<const unsigned char *>(&na->type.in);
    case AF_INET6:
      *len = 16;
      return reinterpret_cast<const unsigned char *>(&na->type.in6);
    default:
      *len = 0;
      return nullptr;
  }
}

}  // namespace

// The source must not lie inside na, as na is cleared before the source is read.
void qel_netaddr_fromin(qel_netaddr_t *na, const struct in_addr *ina) {
  REQUIRE(na != nullptr && ina != nullptr);
  std::memset(na, 0, sizeof(*na));
  na->family = AF_INET;
  na->type.in = *ina;
}

void qel_netaddr_fromin6(qel_netaddr_t *na, const struct in6_addr *ina6) {
  REQUIRE(na != nullptr && ina6 != nullptr);
  std::memset(na, 0, sizeof(*na));
  na->family = AF_INET6;
  na->type.in6 = *ina6;
}

void qel_netaddr_fromv4mapped(qel_netaddr_t *t, const qel_netaddr_t *s) {
  REQUIRE(t != nullptr && s != nullptr);
  if (s->family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&s->type.in6)) {
    struct in_addr in;
    std::memcpy(&in, s->type.in6.s6_addr + 12, 4);
    qel_netaddr_fromin(t, &in);
    return;
  }
  if (t != s) *t = *s;
}

qel_result_t qel_netaddr_frompath(qel_netaddr_t *na, const char *path) {
  REQUIRE(na != nullptr && path != nullptr);
  size_t len = std::strlen(path);
  // The length must leave room for the terminator; a path that does not fit leaves na untouched.
  if (len >= sizeof(na->type.un)) return QEL_R_NOSPACE;
  std::memset(na, 0, sizeof(*na));
  na->family = AF_UNIX;
  std::memcpy(na->type.un, path, len + 1);
  return QEL_R_SUCCESS;
}

// Keeps the address and, for IPv6, the scope id as zone; the port is dropped. An unknown family
// becomes AF_UNSPEC.
void qel_netaddr_fromsockaddr(qel_netaddr_t *na, const qel_sockaddr_t *sa) {
  REQUIRE(na != nullptr && sa != nullptr);
  std::memset(na, 0, sizeof(*na));
  switch (sa->type.sa.sa_family) {
    case AF_INET:
      na->family = AF_INET;
      na->type.in = sa->type.sin.sin_addr;
      break;
    case AF_INET6:
      na->family = AF_INET6;
      na->type.in6 = sa->type.sin6.sin6_addr;
      na->zone = sa->type.sin6.sin6_scope_id;
      break;
    case AF_UNIX: {
      na->family = AF_UNIX;
      // A sun_path that fills its array may have no terminator, so the search is bounded; a path
      // too long for na is cut to fit.
      size_t n = strnlen(sa->type.sunix.sun_path, sizeof(sa->type.sunix.sun_path));
      if (n >= sizeof(na->type.un)) n = sizeof(na->type.un) - 1;
      std::memcpy(na->type.un, sa->type.sunix.sun_path, n);
      na->type.un[n] = '\0';
      break;
    }
    default:
      na->family = AF_UNSPEC;
      break;
  }
}

qel_result_t qel_netaddr_fromtext(qel_netaddr_t *na, const char *text) {
  REQUIRE(na != nullptr && text != nullptr);
  struct in_addr in;
  struct in6_addr in6;
  uint32_t zone = 0;
  // Results go to locals, so na is unchanged when the text is no address.
  int family = qel::detail::addrtext_parse(text, std::strlen(text), &in, &in6, &zone);
  if (family == AF_INET) {
    qel_netaddr_fromin(na, &in);
    return QEL_R_SUCCESS;
  }
  if (family == AF_INET6) {
    qel_netaddr_fromin6(na, &in6);
    // Must follow the call above, which resets the zone to 0.
    na->zone = zone;
    return QEL_R_SUCCESS;
  }
  return QEL_R_BADADDRESSFORM;
}

void qel_netaddr_any(qel_netaddr_t *na) {
  REQUIRE(na != nullptr);
  struct in_addr in;
  in.s_addr = htonl(INADDR_ANY);
  qel_netaddr_fromin(na, &in);
}

void qel_netaddr_any6(qel_netaddr_t *na) {
  REQUIRE(na != nullptr);
  qel_netaddr_fromin6(na, &in6addr_any);
}

void qel_netaddr_unspec(qel_netaddr_t *na) {
  REQUIRE(na != nullptr);
  std::memset(na, 0, sizeof(*na));
  na->family = AF_UNSPEC;
}

void qel_netaddr_setzone(qel_netaddr_t *na, uint32_t zone) {
  REQUIRE(na != nullptr);
  na->zone = zone;
}

uint32_t qel_netaddr_getzone(const qel_netaddr_t *na) {
  REQUIRE(na != nullptr);
  return na->zone;
}

// Zones must match exactly here, unlike in eqprefix, where a zone of 0 matches any.
bool qel_netaddr_equal(const qel_netaddr_t *a, const qel_netaddr_t *b) {
  REQUIRE(a != nullptr && b != nullptr);
  if (a->family != b->family) return false;
  if (a->zone != b->zone) return false;
  switch (a->family) {
    case AF_INET:
      return a->type.in.s_addr == b->type.in.s_addr;
    case AF_INET6:
      return std::memcmp(&a->type.in6, &b->type.in6, 16) == 0;
    case AF_UNIX:
      return std::strncmp(a->type.un, b->type.un, sizeof(a->type.un)) == 0;
    default:
      // Families without a compared payload, such as AF_UNSPEC, are equal once family and zone
      // agree.
      return true;
  }
}

bool qel_netaddr_eqprefix(const qel_netaddr_t *a, const qel_netaddr_t *b, unsigned int prefixlen) {
  REQUIRE(a != nullptr && b != nullptr);
  if (a->family != b->family) return false;
  // Zones tell the addresses apart only when both are set.
  if (a->zone != 0 && b->zone != 0 && a->zone != b->zone) return false;
  unsigned int len;
  const unsigned char *pa = addr_bytes(a, &len);
  const unsigned char *pb = addr_bytes(b, &len);
  if (pa == nullptr) return qel_netaddr_equal(a, b);
  // Clamped to the address width, which keeps the reads of pa[full] in bounds: bits is nonzero
  // only if full is below len.
  if (prefixlen > len * 8) prefixlen = len * 8;
  unsigned int full = prefixlen / 8, bits = prefixlen % 8;
  if (std::memcmp(pa, pb, full) != 0) return false;
  if (bits != 0) {
    // Keeps the top bits of the partial byte. For a prefix of 20, full = 2 and bits = 4, so the
    // mask is 0xf0 on the third byte.
    unsigned int mask = (0xffu << (8 - bits)) & 0xffu;
    if ((pa[full] & mask) != (pb[full] & mask)) return false;
  }
  return true;
}

qel_result_t qel_netaddr_prefixok(const qel_netaddr_t *na, unsigned int prefixlen) {
  REQUIRE(na != nullptr);
  unsigned int len;
  const unsigned char *p = addr_bytes(na, &len);
  if (p == nullptr) return QEL_R_FAILURE;
  if (prefixlen > len * 8) return QEL_R_RANGE;
  unsigned int byte = prefixlen / 8, bits = prefixlen % 8;
  if (bits != 0) {
    if ((p[byte] & (0xffu >> bits)) != 0) return QEL_R_FAILURE;
    byte++;
  }
  for (; byte < len; byte++)
    if (p[byte] != 0) return QEL_R_FAILURE;
  return QEL_R_SUCCESS;
}

qel_result_t qel_netaddr_masktoprefixlen(const qel_netaddr_t *mask, unsigned int *lenp) {
  REQUIRE(mask != nullptr && lenp != nullptr);
  unsigned int len;
  const unsigned char *p = addr_bytes(mask, &len);
  if (p == nullptr) return QEL_R_FAILURE;
  unsigned int ones = 0;
  bool zero_seen = false;
  for (unsigned int i = 0; i < len; i++) {
    for (int bit = 7; bit >= 0; bit--) {
      bool set = (p[i] >> bit) & 1;
      if (set && zero_seen) return QEL_R_MASKNONCONTIG;
      if (set)
        ones++;
      else
        zero_seen = true;
    }
  }
  *lenp = ones;
  return QEL_R_SUCCESS;
}

bool qel_netaddr_ismulticast(const qel_netaddr_t *na) {
  REQUIRE(na != nullptr);
  if (na->family == AF_INET) return (ntohl(na->type.in.s_addr) & 0xf0000000u) == 0xe0000000u;
  if (na->family == AF_INET6) return IN6_IS_ADDR_MULTICAST(&na->type.in6);
  return false;
}

bool qel_netaddr_islinklocal(const qel_netaddr_t *na) {
  REQUIRE(na != nullptr);
  return na->family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&na->type.in6);
}

bool qel_netaddr_issitelocal(const qel_netaddr_t *na) {
  REQUIRE(na != nullptr);
  return na->family == AF_INET6 && IN6_IS_ADDR_SITELOCAL(&na->type.in6);
}

bool qel_netaddr_isloopback(const qel_netaddr_t *na) {
  REQUIRE(na != nullptr);
  if (na->family == AF_INET) return (ntohl(na->type.in.s_addr) >> 24) == 127;
  if (na->family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&na->type.in6);
  return false;
}

namespace {

// The text of an address into out (at least QEL_NETADDR_FORMATSIZE bytes
// for IP families, or a path's length); returns the length.
size_t render(const qel_netaddr_t *na, char *out, size_t outsize) {
  switch (na->family) {
    case AF_INET:
    case AF_INET6:
      return qel::detail::addrtext_render(static_cast<int>(na->family), &na->type, na->zone, out, outsize);
    case AF_UNIX:
      // The precision bounds the read to the path array, even if it holds no terminator.
      return static_cast<size_t>(
          std::snprintf(out, outsize, "%.*s", static_cast<int>(sizeof(na->type.un)), na->type.un));
    default:
      return static_cast<size_t>(std::snprintf(out, outsize, "<unknown address, family %u>", na->family));
  }
}

}  // namespace

qel_result_t qel_netaddr_totext(const qel_netaddr_t *na, qel_buffer_t *target) {
  REQUIRE(na != nullptr && target != nullptr);
  char text[sizeof(na->type.un) + QEL_NETADDR_FORMATSIZE];
  size_t len = render(na, text, sizeof(text));
  // snprintf returns the length the text would have had, which can exceed what was stored.
  if (len >= sizeof(text)) len = sizeof(text) - 1;
  // Checked before writing, so a short buffer gets no partial text. The text goes in without a
  // terminator.
  if (qel_buffer_availablelength(target) < len) return QEL_R_NOSPACE;
  qel_buffer_putmem(target, reinterpret_cast<const unsigned char *>(text), static_cast<unsigned int>(len));
  return QEL_R_SUCCESS;
}

// Unlike totext, cuts the text to fit and always terminates it, hence size > 0.
void qel_netaddr_format(const qel_netaddr_t *na, char *array, unsigned int size) {
  REQUIRE(na != nullptr && array != nullptr && size > 0);
  char text[sizeof(na->type.un) + QEL_NETADDR_FORMATSIZE];
  render(na, text, sizeof(text));
  std::snprintf(array, size, "%s", text);
}

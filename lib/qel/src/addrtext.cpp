// Shared text conversion of IP addresses.
#include "addrtext.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdio>
#include <cstring>

namespace qel::detail {

namespace {

// Converts IP addresses between text and binary, where IPv6 may carry a zone after '%'. Parsing
// splits at the first '%', gives the address to inet_pton and the rest to parse_zone, which takes
// a decimal number or an interface name. Rendering writes a non-zero zone as a number, so a zone
// given by name comes back as its index.
bool parse_zone(const char *z, size_t len, uint32_t *zone) {
  if (len == 0 || len >= IF_NAMESIZE) return false;
  bool digits = true;
  for (size_t i = 0; i < len; i++)
    if (z[i] < '0' || z[i] > '9') digits = false;
  if (digits) {
    uint64_t v = 0;
    for (size_t i = 0; i < len; i++) {
      v = v * 10 + static_cast<uint64_t>(z[i] - '0');
      // Checked after each digit, so v cannot wrap: 4294967295 passes, 4294967296 fails.
      if (v > UINT32_MAX) return false;
    }
    *zone = static_cast<uint32_t>(v);
    return true;
  }
  char name[IF_NAMESIZE];
  std::memcpy(name, z, len);
  name[len] = '\0';
  unsigned int idx = if_nametoindex(name);
  if (idx == 0) return false;
  *zone = idx;
  return true;
}

}  // namespace

int addrtext_parse(const char *text, size_t len, struct in_addr *in, struct in6_addr *in6, uint32_t *zone) {
  char buf[INET6_ADDRSTRLEN + 1];
  // An embedded NUL would make inet_pton accept just the text before it.
  if (len == 0 || std::memchr(text, '\0', len) != nullptr) return 0;
  *zone = 0;
  const char *pct = static_cast<const char *>(std::memchr(text, '%', len));
  size_t alen = pct != nullptr ? static_cast<size_t>(pct - text) : len;
  if (alen == 0 || alen >= sizeof(buf)) return 0;
  std::memcpy(buf, text, alen);
  buf[alen] = '\0';
  if (pct == nullptr && inet_pton(AF_INET, buf, in) == 1) return AF_INET;
  if (inet_pton(AF_INET6, buf, in6) != 1) return 0;
  if (pct != nullptr && !parse_zone(pct + 1, len - alen - 1, zone)) return 0;
  return AF_INET6;
}

size_t addrtext_render(int family, const void *addr, uint32_t zone, char *out, size_t outsize) {
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(family, addr, text, sizeof(text)) == nullptr) std::snprintf(text, sizeof(text), "<unknown>");
  int n;
  if (family == AF_INET6 && zone != 0)
    n = std::snprintf(out, outsize, "%s%%%u", text, zone);
  else
    n = std::snprintf(out, outsize, "%s", text);
  // The length excludes the NUL and reaches outsize or more when the text was truncated.
  return n < 0 ? 0 : static_cast<size_t>(n);
}

}  // namespace qel::detail

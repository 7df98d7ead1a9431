// Shared text conversion of IP addresses for netaddr and sockaddr.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace qel::detail {

// Parses len bytes of text as an IPv4 address (dotted quad) or an IPv6
// address with an optional "%zone" (a number or an interface name).
// Returns AF_INET or AF_INET6 with the address filled, or 0.
int addrtext_parse(const char *text, size_t len, struct in_addr *in, struct in6_addr *in6, uint32_t *zone);

// Renders an IPv4 or IPv6 address (with "%zone" when zone is not 0) into out,
// snprintf-style: returns the full length, writes at most outsize-1 bytes.
size_t addrtext_render(int family, const void *addr, uint32_t zone, char *out, size_t outsize);

}  // namespace qel::detail

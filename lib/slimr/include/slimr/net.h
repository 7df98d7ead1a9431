// Address text conversion with the contracts of inet_ntop and inet_pton.
//   char text[SLIMR_ADDRSTRLEN]; slimr_net_ntop(AF_INET6, bytes, text, sizeof(text));
#pragma once

#include <cstddef>

#define SLIMR_ADDRSTRLEN 46  // the longest IPv6 text with its NUL

// Writes the text of the address bytes (4 for AF_INET, 16 for AF_INET6) into dst.
// Returns dst, or null (errno EAFNOSUPPORT for another family, ENOSPC when size is too small).
const char *slimr_net_ntop(int af, const void *src, char *dst, size_t size);

// Reads an address text: 1 and the bytes in dst, 0 when src is no address of that family,
// -1 (errno EAFNOSUPPORT) for another family.
int slimr_net_pton(int af, const char *src, void *dst);

// IPv4 and IPv6 addresses in record text (A, AAAA and the types that carry
// them), read straight from the token: a zone has a million of them, and the
// C library's reader wants a NUL-terminated copy of each. What is accepted is
// exactly what inet_pton accepts, reading the text up to its first NUL as it does.
#include <cstring>

#include "rdata_p.h"

namespace dns_rd {

namespace {

// The text up to its first NUL, as a C string would end.
unsigned int c_length(const char *text, unsigned int length) {
  const void *nul = std::memchr(text, '\0', length);
  return nul != nullptr ? (unsigned int)(static_cast<const char *>(nul) - text) : length;
}

// Four decimal octets of at most three digits, no leading zero, at most 255.
bool quad(const char *p, const char *end, unsigned char out[4]) {
  unsigned char b[4];
  for (int i = 0; i < 4; i++) {
    if (i > 0 && (p == end || *p++ != '.')) return false;
    if (p == end || (unsigned)(*p - '0') > 9) return false;
    unsigned int v = (unsigned)(*p++ - '0');
    for (int k = 1; p < end && (unsigned)(*p - '0') <= 9; k++) {
      if (v == 0 || k == 3) return false;  // a leading zero, or four digits
      v = v * 10 + (unsigned)(*p++ - '0');
    }
    if (v > 255) return false;
    b[i] = (unsigned char)v;
  }
  if (p != end) return false;
  std::memcpy(out, b, 4);
  return true;
}

// The value of each hex digit, -1 for every other byte.
struct hextable {
  signed char v[256];
  constexpr hextable() : v() {
    for (int c = 0; c < 256; c++)
      v[c] = (signed char)(c >= '0' && c <= '9'   ? c - '0'
                           : c >= 'a' && c <= 'f' ? c - 'a' + 10
                           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                  : -1);
  }
};
constexpr hextable hex_;

int hexdigit(char c) { return hex_.v[(unsigned char)c]; }

}  // namespace

bool parse_in4(const char *text, unsigned int length, unsigned char out[4]) {
  return quad(text, text + c_length(text, length), out);
}

bool parse_in6(const char *text, unsigned int length, unsigned char out[16]) {
  const char *p = text, *end = text + c_length(text, length);
  unsigned char b[16] = {};
  unsigned int n = 0;         // bytes written
  int gap = -1;               // where "::" stands
  if (p == end) return false;
  if (*p == ':' && (++p == end || *p != ':')) return false;
  const char *group = p;      // where the current group began
  unsigned int digits = 0, value = 0;
  while (p < end) {
    char c = *p++;
    int d = hexdigit(c);
    if (d >= 0) {
      if (digits == 4) return false;
      value = value << 4 | (unsigned)d;
      digits++;
      continue;
    }
    if (c == ':') {
      group = p;
      if (digits == 0) {
        if (gap >= 0) return false;
        gap = (int)n;
        continue;
      }
      if (p == end || n + 2 > 16) return false;
      b[n++] = (unsigned char)(value >> 8);
      b[n++] = (unsigned char)value;
      digits = value = 0;
      continue;
    }
    // An IPv4 address in the last 32 bits.
    if (c == '.' && n + 4 <= 16 && quad(group, end, b + n)) {
      n += 4;
      digits = 0;
      break;
    }
    return false;
  }
  if (digits > 0) {
    if (n + 2 > 16) return false;
    b[n++] = (unsigned char)(value >> 8);
    b[n++] = (unsigned char)value;
  }
  if (gap >= 0) {
    if (n == 16) return false;
    unsigned int tail = n - (unsigned)gap;
    std::memmove(b + 16 - tail, b + gap, tail);
    std::memset(b + gap, 0, 16 - tail - (unsigned)gap);
    n = 16;
  }
  if (n != 16) return false;
  std::memcpy(out, b, 16);
  return true;
}

}  // namespace dns_rd

// NSEC type bitmaps: flat (one bit per type) and window form.
#include <dns/nsec.h>
#include <dns/result.h>
#include <qel/assertions.h>

#include <cstring>

void dns_nsec_setbit(unsigned char *array, unsigned int type, unsigned int bit) {
  REQUIRE(type <= 0xffffu);
  unsigned int shift = 7 - (type % 8);
  unsigned char mask = (unsigned char)(1u << shift);
  if (bit != 0) array[type / 8] |= mask;
  else array[type / 8] &= (unsigned char)~mask;
}

bool dns_nsec_isset(const unsigned char *array, unsigned int type) {
  REQUIRE(type <= 0xffffu);
  return ((array[type / 8] >> (7 - (type % 8))) & 1) != 0;
}

unsigned int dns_nsec_compressbitmap(unsigned char *map, const unsigned char *raw, unsigned int max_type) {
  REQUIRE(max_type <= 0xffffu);
  unsigned char *start = map;
  for (unsigned int window = 0; window <= max_type / 256; window++) {
    const unsigned char *w = raw + window * 32;
    int octets = 0;
    for (int i = 31; i >= 0; i--) {
      if (w[i] != 0) {
        octets = i + 1;
        break;
      }
    }
    if (octets == 0) continue;
    *map++ = (unsigned char)window;
    *map++ = (unsigned char)octets;
    std::memcpy(map, w, (std::size_t)octets);
    map += octets;
  }
  return (unsigned int)(map - start);
}

qel_result_t dns_nsec_checkbitmap(const unsigned char *map, unsigned int length) {
  int last = -1;
  unsigned int i = 0;
  while (i < length) {
    if (length - i < 2) return DNS_R_BADBITMAP;
    unsigned int window = map[i], len = map[i + 1];
    if ((int)window <= last || len == 0 || len > 32 || len > length - i - 2) return DNS_R_BADBITMAP;
    if (map[i + 1 + len] == 0) return DNS_R_BADBITMAP;
    last = (int)window;
    i += 2 + len;
  }
  return QEL_R_SUCCESS;
}

bool dns_nsec_bitmap_isset(const unsigned char *map, unsigned int length, unsigned int type) {
  unsigned int i = 0;
  while (i + 2 <= length) {
    unsigned int window = map[i], len = map[i + 1];
    if (len == 0 || len > 32 || len > length - i - 2) return false;
    if (window == type / 256) {
      unsigned int octet = (type % 256) / 8;
      if (octet >= len) return false;
      return ((map[i + 2 + octet] >> (7 - type % 8)) & 1) != 0;
    }
    if (window > type / 256) return false;
    i += 2 + len;
  }
  return false;
}

// A hash of a short byte string, eight bytes a step and inline, for the
// indexes that every query probes (the zone table, a database's nodes): a
// library call with a byte-wise tail cost several times as much.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dns_hashimpl {

// The last word overlaps the one before it rather than reading past the
// bytes. The mix at the end spreads every byte into the low bits (a slot)
// and the high ones (a tag kept beside a pointer). Each word passes through
// `map` first (one that maps each byte alone: the hash of a name's
// lower-case form, made from the name as it is).
template <class Map>
inline std::uint64_t words(const unsigned char *p, std::size_t n, Map map) {
  std::uint64_t h = 0x9e3779b97f4a7c15u ^ n, w = 0;
  if (n >= 8) {
    for (; n > 8; n -= 8, p += 8) {
      std::memcpy(&w, p, 8);
      h = (h ^ map(w)) * 0xff51afd7ed558ccdu;
      h ^= h >> 32;
    }
    std::memcpy(&w, p + n - 8, 8);
  } else {
    for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{p[i]} << (8 * i);
  }
  h = (h ^ map(w)) * 0xc4ceb9fe1a85ec53u;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdu;
  return h ^ (h >> 29);
}

inline std::uint64_t words(const unsigned char *p, std::size_t n) {
  return words(p, n, [](std::uint64_t w) { return w; });
}

}  // namespace dns_hashimpl

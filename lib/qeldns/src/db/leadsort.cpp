// Sorting a load's nodes by their leads: a radix sort of the leads, then the
// few runs of equal leads ordered by their keys. A comparison sort of a large
// zone's nodes spends most of its time in the compares; eight passes over the
// leads (fewer where a byte is the same in every lead) cost a fraction of it.
#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "engine.h"

namespace qeldb {

namespace {

// Below this, the comparison sort is as quick and needs no second list.
constexpr std::size_t kRadixMin = 4096;

}  // namespace

void sortbylead(std::span<sortitem> v) {
  const std::size_t n = v.size();
  std::vector<sortitem> room;
  try {
    if (n >= kRadixMin) room.resize(n);
  } catch (const std::bad_alloc &) {
  }
  if (room.empty()) {
    std::sort(v.begin(), v.end(), sortitem_less);
    return;
  }
  // Every byte's counts in one pass; a byte that is the same in every lead
  // orders nothing and is passed over.
  std::vector<std::size_t> counts(8 * 256, 0);
  for (const sortitem &s : v)
    for (unsigned b = 0; b < 8; ++b) counts[b * 256 + ((s.lead >> (8 * b)) & 255)]++;
  sortitem *from = v.data(), *to = room.data();
  for (unsigned b = 0; b < 8; ++b) {
    std::size_t *c = counts.data() + b * 256;
    if (c[(from[0].lead >> (8 * b)) & 255] == n) continue;
    std::size_t at = 0;
    for (unsigned i = 0; i < 256; ++i) {
      const std::size_t k = c[i];
      c[i] = at;
      at += k;
    }
    for (std::size_t i = 0; i < n; ++i) to[c[(from[i].lead >> (8 * b)) & 255]++] = from[i];
    std::swap(from, to);
  }
  if (from != v.data()) std::copy(from, from + n, v.data());
  // Equal leads (names alike in their first eight bytes) by their keys.
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && v[j].lead == v[i].lead) ++j;
    if (j - i > 1) std::sort(v.begin() + (std::ptrdiff_t)i, v.begin() + (std::ptrdiff_t)j, sortitem_less);
    i = j;
  }
}

}  // namespace qeldb

// The names that split the data checks of a large zone into ranges walked
// side by side, drawn from the owners as the data comes in, and the owners
// whose nodes those checks need to visit at all.
#include "zone_p.h"

#include <dns/name.h>
#include <dns/rdatatype.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <strings.h>

#include "db/wname.h"
#include "onthreads.h"

namespace {

// One owner kept every so many sets: a few hundred names for a zone of a
// million records, enough to cut it evenly.
constexpr std::size_t kSampleEvery = 1024;

// Whether the data checks may say something of the set's owner because of
// this set (their name checks ran as the data came in).
bool watched(dns_rdataset_t *set, bool spf) {
  switch (set->type) {
    case dns_rdatatype_ns:
    case dns_rdatatype_mx:
    case dns_rdatatype_srv:
      return true;
    case dns_rdatatype_txt:
      if (!spf) return false;
      for (qel_result_t r = dns_rdataset_first(set); r == QEL_R_SUCCESS; r = dns_rdataset_next(set)) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(set, &rd);
        if (dns__zone_spftext(&rd)) return true;
      }
      return false;
    default:
      return false;
  }
}

// An owner kept: the length of its canonical key (two bytes), the key.
void keep(zone_samples &s, const dns_name_t *name) {
  qel_region_t wire;
  dns_name_toregion(name, &wire);
  qeldb::wkey key;
  qeldb::wname_tokey(wire.base, key);
  try {
    const std::size_t at = s.ownerbytes.size();
    if (at > UINT32_MAX - 2 - qeldb::kMaxKey) throw std::bad_alloc();
    s.ownerat.push_back((std::uint32_t)at);
    s.ownerbytes.resize(at + 2 + key.len);
    std::uint8_t *p = s.ownerbytes.data() + at;
    p[0] = (std::uint8_t)(key.len & 0xff);
    p[1] = (std::uint8_t)(key.len >> 8);
    std::memcpy(p + 2, key.b, key.len);
  } catch (const std::bad_alloc &) {
    s.lost = true;
  }
}

qeldb::keyview keyof(const std::uint8_t *e) { return {e + 2, (unsigned)(e[0] | e[1] << 8)}; }

}  // namespace

bool dns__zone_spftext(const dns_rdata_t *rd) {
  return rd->length >= 7 && rd->data[0] >= 6 &&
         strncasecmp(reinterpret_cast<const char *>(rd->data + 1), "v=spf1", 6) == 0 &&
         (rd->data[0] == 6 || rd->data[7] == ' ');
}

void zone_samples::order(const std::vector<zone_samples *> &shards) {
  std::vector<zone_samples *> parts{this};
  parts.insert(parts.end(), shards.begin(), shards.end());
  for (zone_samples *p : parts) lost = lost || p->lost;
  if (lost) return;
  std::erase_if(parts, [](const zone_samples *p) { return p->ownerat.empty(); });  // no thread for them
  if (parts.empty()) return;
  // Each part's owners sorted on a thread of its own, side by side in one
  // list, then merged.
  auto less = [](const std::uint8_t *a, const std::uint8_t *b) { return qeldb::key_compare(keyof(a), keyof(b)) < 0; };
  std::vector<std::size_t> begin{0};
  for (zone_samples *p : parts) begin.push_back(begin.back() + p->ownerat.size());
  try {
    owners.resize(begin.back());
  } catch (const std::bad_alloc &) {
    lost = true;
    return;
  }
  dns__onthreads(parts.size(), [&](std::size_t i) {
    auto to = owners.begin() + (std::ptrdiff_t)begin[i];
    for (std::uint32_t at : parts[i]->ownerat) *to++ = parts[i]->ownerbytes.data() + at;
    // A file in canonical order (a raw file, a dump) keeps them in order.
    if (!std::is_sorted(owners.begin() + (std::ptrdiff_t)begin[i], to, less))
      std::sort(owners.begin() + (std::ptrdiff_t)begin[i], to, less);
  });
  auto at = [&](std::size_t i) { return owners.begin() + (std::ptrdiff_t)begin[std::min(i, parts.size())]; };
  for (std::size_t w = 1; w < parts.size(); w *= 2)
    for (std::size_t i = 0; i + w < parts.size(); i += 2 * w) std::inplace_merge(at(i), at(i + w), at(i + 2 * w), less);
  owners.erase(std::unique(owners.begin(), owners.end(),
                           [&](const std::uint8_t *a, const std::uint8_t *b) { return !less(a, b); }),
               owners.end());
  // The bytes stay where the owners point: moving a vector keeps its buffer.
  for (zone_samples *p : parts) {
    if (p != this) ownerstore.push_back(std::move(p->ownerbytes));
    std::vector<std::uint32_t>().swap(p->ownerat);
  }
}

std::pair<const std::uint8_t *, unsigned> zone_samples::ownerkey(std::size_t i) const {
  qeldb::keyview k = keyof(owners[i]);
  return {k.p, k.len};
}

void zone_samples::add(const dns_name_t *name, dns_rdataset_t *set) {
  if (watch && !lost && watched(set, spf)) keep(*this, name);
  if (++sets % kSampleEvery != 0 || set->type == dns_rdatatype_nsec3 || set->covers == dns_rdatatype_nsec3) return;
  try {
    names.emplace_back();
    (void)dns_name_copy(name, dns_fixedname_initname(&names.back()), nullptr);
  } catch (const std::bad_alloc &) {
    names.clear();  // the checks go unsplit
  }
}

std::vector<const dns_name_t *> zone_samples::splits(std::size_t parts) const {
  std::vector<const dns_name_t *> out;
  if (parts < 2 || names.size() < parts * 4) return out;
  try {
    std::vector<const dns_name_t *> all;
    all.reserve(names.size());
    for (const dns_fixedname_t &f : names) all.push_back(&f.name);
    std::sort(all.begin(), all.end(),
              [](const dns_name_t *a, const dns_name_t *b) { return dns_name_compare(a, b) < 0; });
    for (std::size_t i = 1; i < parts; ++i) {
      const dns_name_t *n = all[all.size() * i / parts];
      if (out.empty() || dns_name_compare(out.back(), n) < 0) out.push_back(n);
    }
  } catch (const std::bad_alloc &) {
    out.clear();
  }
  return out;
}

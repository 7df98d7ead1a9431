// The names that split the data checks of a large zone into ranges walked
// side by side, drawn from the owners as the data comes in.
#include "zone_p.h"

#include <dns/name.h>
#include <dns/rdatatype.h>

#include <algorithm>
#include <new>

namespace {

// One owner kept every so many sets: a few hundred names for a zone of a
// million records, enough to cut it evenly.
constexpr std::size_t kSampleEvery = 1024;

}  // namespace

void zone_samples::add(const dns_name_t *name, const dns_rdataset_t *set) {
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

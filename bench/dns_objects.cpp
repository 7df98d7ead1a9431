// DNS objects on the request path:
// - dns_zt_find in a table of 10,000 zones against a hash map from name to
//   zone probed suffix by suffix (the plain alternative), for names inside a
//   zone (two labels below it) and names in no zone; the ratio is zt / map time.
// - dns_acl_match on a 3-element and a 1000-prefix list (a hit on the last
//   prefix, and a miss) against a plain loop over the same prefixes with the
//   core library's prefix compare; the ratio is acl / loop time.
#include <benchmark/benchmark.h>

#include <dns/acl.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dns/zone.h>
#include <dns/zt.h>

#include <arpa/inet.h>
#include <qel/netaddr.h>

#include <cctype>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kZones = 10000;

// Holds the same zones twice, in the zone table and in the map, together with the names to look
// up. The names sit in deques because emplace_back on a deque leaves existing elements at their
// addresses, so a name initialised inside an element is not moved later.
struct fixture {
  qel_mem_t *mctx = nullptr;
  dns_zt_t *zt = nullptr;
  std::unordered_map<std::string, dns_zone_t *> map;  // lower-case wire form -> zone
  std::deque<dns_fixedname_t> hits, misses;

  fixture() {
    (void)qel_mem_create(0, 0, &mctx);
    dns_result_register();
    (void)dns_zt_create(mctx, 1, &zt);
    for (int i = 0; i < kZones; ++i) {
      // The remainder by 3 picks the parent: zone0.example.com., zone1.example.net., zone2.org.,
      // and round again. The hit names below repeat this choice, so the two must change together
      // or the hits turn into misses.
      std::string o = "zone" + std::to_string(i) + (i % 3 == 0 ? ".example.com." : i % 3 == 1 ? ".example.net." : ".org.");
      dns_zone_t *z = nullptr;
      (void)dns_zone_create(mctx, &z);
      dns_fixedname_t fn;
      dns_name_t *n = dns_fixedname_initname(&fn);
      (void)dns_name_fromstring(n, o.c_str(), 0, nullptr);
      (void)dns_zone_setorigin(z, n);
      (void)dns_zt_mount(zt, z);
      // The map stores a bare pointer and takes no reference. Its entries are good only while the
      // zone table holds the zones.
      map[key(n)] = z;
      dns_zone_detach(&z);  // the table keeps it
    }
    for (int i = 0; i < 1000; ++i) {
      add(hits, "www.host" + std::to_string(i) + ".zone" + std::to_string((i * 7919) % kZones) +
                    ((i * 7919) % kZones % 3 == 0 ? ".example.com." : (i * 7919) % kZones % 3 == 1 ? ".example.net." : ".org."));
      add(misses, "www.host" + std::to_string(i) + ".nowhere" + std::to_string(i) + ".example.");
    }
  }
  ~fixture() {
    // The table was created from the memory context, so it has to go before the context does.
    dns_zt_detach(&zt);
    qel_mem_destroy(&mctx);
  }
  static void add(std::deque<dns_fixedname_t> &q, const std::string &s) {
    q.emplace_back();
    dns_name_t *n = dns_fixedname_initname(&q.back());
    (void)dns_name_fromstring(n, s.c_str(), 0, nullptr);
  }
  // Lower-casing the whole wire form leaves the label lengths alone: a length is at most 63 and
  // 'A' is 65. Keeping the lengths in the key also keeps names apart that have the same letters
  // but different label breaks.
  static std::string key(const dns_name_t *n) {
    qel_region_t r;
    dns_name_toregion(n, &r);
    std::string k(reinterpret_cast<char *>(r.base), r.length);
    for (auto &c : k) c = (char)std::tolower((unsigned char)c);
    return k;
  }
  // The map's deepest enclosing zone: every suffix, longest first.
  dns_zone_t *mapfind(const dns_name_t *n) const {
    unsigned int labels = dns_name_countlabels(n);
    for (unsigned int i = 0; i < labels; ++i) {
      dns_name_t suffix;
      dns_name_init(&suffix, nullptr);
      dns_name_getlabelsequence(n, i, labels - i, &suffix);
      auto it = map.find(key(&suffix));
      if (it != map.end()) return it->second;
    }
    return nullptr;
  }
};

// Built on the first call and then shared. The benchmarks call it ahead of their loops, so filling
// 10,000 zones is not part of the measured time.
fixture &fx() {
  static fixture f;
  return f;
}

void BM_zt_find(benchmark::State &state, bool hit) {
  auto &f = fx();
  auto &q = hit ? f.hits : f.misses;
  std::size_t i = 0;
  for (auto _ : state) {
    dns_zone_t *z = nullptr;
    qel_result_t r = dns_zt_find(f.zt, dns_fixedname_name(&q[i++ % q.size()]), 0, nullptr, &z);
    benchmark::DoNotOptimize(r);
    // The found zone is released inside the timed loop, so reference handling counts towards the
    // table's time. The map lookup hands out a borrowed pointer and has no such step.
    if (z != nullptr) dns_zone_detach(&z);
  }
}

void BM_map_find(benchmark::State &state, bool hit) {
  auto &f = fx();
  auto &q = hit ? f.hits : f.misses;
  std::size_t i = 0;
  for (auto _ : state) {
    dns_zone_t *z = f.mapfind(dns_fixedname_name(&q[i++ % q.size()]));
    benchmark::DoNotOptimize(z);
  }
}

// Prefix lists: 10.<i/256>.<i%256>.0/24 for i in 0..n-1.
struct acl_fixture {
  qel_mem_t *mctx = nullptr;
  dns_acl_t *small = nullptr, *large = nullptr;
  // Same prefixes in the same order as were added to the lists, so both benchmarks work on equal
  // input.
  std::vector<std::pair<qel_netaddr_t, unsigned int>> small_prefixes, large_prefixes;
  qel_netaddr_t small_last{}, large_last{}, miss{};

  static qel_netaddr_t v4(const std::string &text) {
    struct in_addr in;
    inet_pton(AF_INET, text.c_str(), &in);
    qel_netaddr_t na;
    qel_netaddr_fromin(&na, &in);
    return na;
  }
  void build(dns_acl_t **acl, std::vector<std::pair<qel_netaddr_t, unsigned int>> &prefixes, int n,
             qel_netaddr_t *last) {
    (void)dns_acl_create(mctx, n, acl);
    for (int i = 0; i < n; ++i) {
      qel_netaddr_t na = v4("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0");
      (void)dns_acl_addprefix(*acl, &na, 24, false);
      prefixes.emplace_back(na, 24);
    }
    *last = v4("10." + std::to_string((n - 1) / 256) + "." + std::to_string((n - 1) % 256) + ".7");
  }
  acl_fixture() {
    (void)qel_mem_create(0, 0, &mctx);
    build(&small, small_prefixes, 3, &small_last);
    build(&large, large_prefixes, 1000, &large_last);
    miss = v4("192.0.2.1");
  }
  ~acl_fixture() {
    dns_acl_detach(&small);
    dns_acl_detach(&large);
    qel_mem_destroy(&mctx);
  }
};

acl_fixture &afx() {
  static acl_fixture f;
  return f;
}

void BM_acl_match(benchmark::State &state, bool large, bool hit) {
  auto &f = afx();
  const dns_acl_t *acl = large ? f.large : f.small;
  const qel_netaddr_t *addr = hit ? (large ? &f.large_last : &f.small_last) : &f.miss;
  for (auto _ : state) {
    int match = 0;
    (void)dns_acl_match(addr, nullptr, acl, nullptr, &match, nullptr);
    benchmark::DoNotOptimize(match);
  }
}

void BM_prefix_loop(benchmark::State &state, bool large, bool hit) {
  auto &f = afx();
  const auto &prefixes = large ? f.large_prefixes : f.small_prefixes;
  const qel_netaddr_t *addr = hit ? (large ? &f.large_last : &f.small_last) : &f.miss;
  for (auto _ : state) {
    int match = 0;
    for (std::size_t i = 0; i < prefixes.size(); ++i)
      if (qel_netaddr_eqprefix(addr, &prefixes[i].first, prefixes[i].second)) {
        // One-based position, which leaves 0 free to mean no match: the large hit ends with 1000,
        // the miss with 0.
        match = (int)i + 1;
        break;
      }
    benchmark::DoNotOptimize(match);
  }
}

// The two flags are large, then hit. Library and plain versions are registered side by side so
// that their ratio can be read off neighbouring lines.
BENCHMARK_CAPTURE(BM_acl_match, small_hit, false, true);
BENCHMARK_CAPTURE(BM_prefix_loop, small_hit, false, true);
BENCHMARK_CAPTURE(BM_acl_match, large_hit, true, true);
BENCHMARK_CAPTURE(BM_prefix_loop, large_hit, true, true);
BENCHMARK_CAPTURE(BM_acl_match, large_miss, true, false);
BENCHMARK_CAPTURE(BM_prefix_loop, large_miss, true, false);
BENCHMARK_CAPTURE(BM_zt_find, hit, true);
BENCHMARK_CAPTURE(BM_map_find, hit, true);
BENCHMARK_CAPTURE(BM_zt_find, miss, false);
BENCHMARK_CAPTURE(BM_map_find, miss, false);

}  // namespace

BENCHMARK_MAIN();

// Database find throughput: a generated 100,000-name zone, unsigned and with
// an NSEC3 tree, and a mix of finds (existing names, name errors, wildcards,
// delegations, CNAMEs, NSEC3 lookups). Prints finds per second on one thread
// and on all cores, and heap allocations per find (operator new and malloc
// are counted in this program).
#include <benchmark/benchmark.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/result.h>

#include <atomic>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

// Counts heap allocations by putting its own malloc in front of the C library's, and times finds
// against one generated zone. The first thread builds the zone and its query list before timing;
// the other threads wait for it, and later runs reuse it. Each thread then walks the shared list
// from its own starting point, reading through one open database version. The counter is shared by
// the whole process, not kept per thread.
static std::atomic<std::uint64_t> allocations{0};
#if !defined(__SANITIZE_ADDRESS__)
// The C library's own allocator under its internal name; calling malloc here would recurse.
extern "C" void *__libc_malloc(std::size_t);
extern "C" void *malloc(std::size_t n) {
  // Relaxed order is enough, as only the total is read and no other data depends on it.
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
#endif

namespace {

constexpr int kNames = 100000;

// queries, types and options run in parallel: index k in each describes one find, so they must
// grow together.
struct zone {
  qel_mem_t *mctx = nullptr;
  dns_db_t *db = nullptr;
  std::deque<dns_fixedname_t> queries;  // stable addresses: fixed names point into themselves
  std::vector<std::uint16_t> types;
  std::vector<unsigned> options;

  // Adds one record in wire form, creating the owner's node if needed. The rdata, list and set are
  // chained by pointers, so data and these locals must live until the set has been added.
  void add(dns_dbversion_t *ver, const std::string &owner, std::uint16_t type, const std::vector<std::uint8_t> &data,
           bool nsec3 = false) {
    dns_fixedname_t fn;
    dns_name_t *n = dns_fixedname_initname(&fn);
    if (dns_name_fromstring(n, owner.c_str(), 0, nullptr) != QEL_R_SUCCESS) std::abort();
    dns_rdata_t rd = DNS_RDATA_INIT;
    qel_region_t r{const_cast<std::uint8_t *>(data.data()), (unsigned int)data.size()};
    dns_rdata_fromregion(&rd, 1, type, &r);
    dns_rdatalist_t rdl;
    dns_rdatalist_init(&rdl);
    rdl.rdclass = 1;
    rdl.type = type;
    rdl.ttl = 300;
    dns_rdatalist_append(&rdl, &rd);
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    if (dns_rdatalist_tordataset(&rdl, &set) != QEL_R_SUCCESS) std::abort();
    dns_dbnode_t *node = nullptr;
    // NSEC3 owners are looked up through their own call, apart from the ordinary names.
    qel_result_t res = nsec3 ? dns_db_findnsec3node(db, n, true, &node) : dns_db_findnode(db, n, true, &node);
    if (res != QEL_R_SUCCESS) std::abort();
    res = dns_db_addrdataset(db, node, ver, 0, &set, DNS_DBADD_MERGE, nullptr);
    // Unchanged means the record was already there, which is no failure.
    if (res != QEL_R_SUCCESS && res != DNS_R_UNCHANGED) std::abort();
    dns_db_detachnode(db, &node);
    dns_rdataset_disassociate(&set);
  }

  void query(const std::string &name, std::uint16_t type, unsigned opts = 0) {
    queries.emplace_back();
    dns_name_t *n = dns_fixedname_initname(&queries.back());
    if (dns_name_fromstring(n, name.c_str(), 0, nullptr) != QEL_R_SUCCESS) std::abort();
    types.push_back(type);
    options.push_back(opts);
  }

  zone() {
    if (qel_mem_create(0, 0, &mctx) != QEL_R_SUCCESS) std::abort();
    dns_fixedname_t fo;
    dns_name_t *origin = dns_fixedname_initname(&fo);
    (void)dns_name_fromstring(origin, "bench.test.", 0, nullptr);
    if (dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, 1, 0, nullptr, &db) != QEL_R_SUCCESS) std::abort();
    dns_dbversion_t *ver = nullptr;
    (void)dns_db_newversion(db, &ver);
    // Wire form of an SOA: the names "ns." and "hm.", then 20 bytes for the five 32-bit numbers.
    std::vector<std::uint8_t> soa = {2, 'n', 's', 0, 2, 'h', 'm', 0};
    soa.insert(soa.end(), 20, 1);
    add(ver, "bench.test.", 6, soa);
    add(ver, "bench.test.", 2, {2, 'n', 's', 4, 'b', 'e', 'n', 'c', 'h', 4, 't', 'e', 's', 't', 0});
    add(ver, "*.wild.bench.test.", 1, {10, 0, 0, 1});
    for (int i = 0; i < kNames; ++i) {
      std::string h = "h" + std::to_string(i) + ".bench.test.";
      std::uint8_t b = (std::uint8_t)i;
      // Of every ten numbers, one becomes a delegation under "d", one a CNAME, and eight get an A
      // and an AAAA record.
      switch (i % 10) {
        case 0:
          add(ver, "d" + std::to_string(i) + ".bench.test.", 2, {2, 'n', 's', 0});
          break;
        case 1:
          add(ver, h, 5, {3, 'w', 'w', 'w', 0});
          break;
        default:
          add(ver, h, 1, {10, 1, b, 1});
          add(ver, h, 28, std::vector<std::uint8_t>(16, b));
      }
      char hash[64];
      // The unsigned product wraps at 32 bits. The multiplier is odd, so different i give
      // different owners, scattered over the range and padded to 32 hex digits.
      std::snprintf(hash, sizeof(hash), "%032x.bench.test.", (unsigned)(i * 2654435761u));
      add(ver, hash, 50, {1, 0, 0, 1, 0, 20}, true);
    }
    // Commits all the additions at once; before this, a reader of the current version does not see
    // them.
    dns_db_closeversion(db, &ver, true);
    for (int i = 0; i < 1000; ++i) {
      // 7919 shares no factor with 100,000, so the 1,000 values differ. For i = 1, k is 7919, and
      // the delegation query rounds it down to d7910, since only multiples of ten are delegated.
      // An "h" name whose k ends in 0 does not exist and gives a name error.
      int k = (i * 7919) % kNames;
      query("h" + std::to_string(k) + ".bench.test.", 1);                    // success / CNAME
      query("x" + std::to_string(k) + ".bench.test.", 1);                    // name error
      query("q" + std::to_string(k) + ".wild.bench.test.", 1);               // wildcard
      query("www.d" + std::to_string(k - k % 10) + ".bench.test.", 1);       // delegation
      char hash[64];
      // One above an existing owner, so the find has to look for the covering record rather than
      // an exact match.
      std::snprintf(hash, sizeof(hash), "%032x.bench.test.", (unsigned)(k * 2654435761u) + 1);
      query(hash, 50, DNS_DBFIND_FORCENSEC3);                                // NSEC3 cover
    }
  }
  ~zone() {
    // The database was created from mctx, so it goes first.
    dns_db_detach(&db);
    qel_mem_destroy(&mctx);
  }
};

zone *z = nullptr;

void BM_find(benchmark::State &state) {
  if (state.thread_index() == 0 && z == nullptr) z = new zone();
  dns_dbversion_t *ver = nullptr;
  while (z == nullptr) std::this_thread::yield();
  dns_db_currentversion(z->db, &ver);
  dns_fixedname_t ff;
  dns_name_t *found = dns_fixedname_initname(&ff);
  // Spreads the threads over the list: thread 3 starts at query 2991 of 5000.
  std::size_t i = (std::size_t)state.thread_index() * 997;
  std::uint64_t before = allocations.load();
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::size_t k = i++ % z->queries.size();
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    dns_dbnode_t *node = nullptr;
    qel_result_t r = dns_db_findext(z->db, dns_fixedname_name(&z->queries[k]), ver, z->types[k], z->options[k], 0,
                                    &node, found, nullptr, nullptr, &set, nullptr);
    benchmark::DoNotOptimize(r);
    // A find may return a set, a node, both or neither; whatever came back must be released in
    // each iteration, or references would pile up.
    if (dns_rdataset_isassociated(&set)) dns_rdataset_disassociate(&set);
    if (node != nullptr) dns_db_detachnode(z->db, &node);
    ++n;
  }
  std::uint64_t allocs = allocations.load() - before;
  // Nothing was written, so the version is closed without a commit.
  dns_db_closeversion(z->db, &ver, false);
  state.SetItemsProcessed((std::int64_t)n);
  state.counters["allocs/find"] = benchmark::Counter(n != 0 ? (double)allocs / (double)n : 0.0,
                                                     benchmark::Counter::kAvgThreads);
}

}  // namespace

// Rates are taken from wall-clock time, which is what makes the one-thread and all-core figures
// comparable.
BENCHMARK(BM_find)->Threads(1)->UseRealTime();
BENCHMARK(BM_find)->Threads((int)std::thread::hardware_concurrency())->UseRealTime();
BENCHMARK_MAIN();

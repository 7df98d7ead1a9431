// DNS counter sets over qel_stats.
#include <dns/stats.h>
#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/mem.h>

#include <atomic>

namespace {
// Keeps reference-counted sets of DNS counters, where one struct serves several kinds that differ
// in how a key maps to an index of the underlying qel_stats array. The counting functions check
// the kind and turn their key into an index; dumping goes the other way, with relay_dump turning
// each index back into a key for the caller's function. setindex and setkey must therefore stay
// exact inverses, or values would be reported under the wrong type. The last detach frees the set.
enum class kind { general, rdtype, rdataset, opcode };
// Record types: 0..255 their own counter, 256 every other type.
constexpr int kTypes = 257;
}  // namespace

struct dns_stats {
  // Zero until create has succeeded, and zeroed again just before the memory is released, so
  // VALID_STATS holds only in between.
  unsigned int magic = 0;
  kind k = kind::general;
  std::atomic<unsigned int> refs{1};
  qel_mem_t *mctx = nullptr;
  // The length depends on k: the caller's number for general, 257 for rdtype, 2 * 257 + 1 = 515
  // for rdataset and 16 for opcode.
  qel_stats_t *counters = nullptr;
};

#define STATS_MAGIC QEL_MAGIC('D', 's', 't', 't')
#define VALID_STATS(s) QEL_MAGIC_VALID(s, STATS_MAGIC)

static qel_result_t create(qel_mem_t *mctx, kind k, int n, dns_stats_t **statsp) {
  REQUIRE(statsp != nullptr && *statsp == nullptr);
  auto *s = qel_mem_new<dns_stats>(mctx);
  if (s == nullptr) return QEL_R_NOMEMORY;
  qel_result_t r = qel_stats_create(mctx, &s->counters, n);
  if (r != QEL_R_SUCCESS) {
    qel_mem_delete(mctx, s);
    return r;
  }
  s->magic = STATS_MAGIC;
  s->k = k;
  // Attached only once nothing can fail any more, so the error path above has no reference to give
  // back.
  qel_mem_attach(mctx, &s->mctx);
  *statsp = s;
  return QEL_R_SUCCESS;
}

qel_result_t dns_generalstats_create(qel_mem_t *mctx, dns_stats_t **statsp, int ncounters) {
  return create(mctx, kind::general, ncounters, statsp);
}
qel_result_t dns_rdatatypestats_create(qel_mem_t *mctx, dns_stats_t **statsp) {
  return create(mctx, kind::rdtype, kTypes, statsp);
}
qel_result_t dns_rdatasetstats_create(qel_mem_t *mctx, dns_stats_t **statsp) {
  // Positive sets by type, negative entries by type, and name errors.
  return create(mctx, kind::rdataset, 2 * kTypes + 1, statsp);
}
qel_result_t dns_opcodestats_create(qel_mem_t *mctx, dns_stats_t **statsp) {
  return create(mctx, kind::opcode, 16, statsp);
}

void dns_stats_attach(dns_stats_t *stats, dns_stats_t **statsp) {
  REQUIRE(VALID_STATS(stats) && statsp != nullptr && *statsp == nullptr);
  // Relaxed order is enough, as the caller already holds a reference that keeps the set alive.
  stats->refs.fetch_add(1, std::memory_order_relaxed);
  *statsp = stats;
}

void dns_stats_detach(dns_stats_t **statsp) {
  REQUIRE(statsp != nullptr && VALID_STATS(*statsp));
  dns_stats_t *s = *statsp;
  *statsp = nullptr;
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  // The acquire-release order makes the other holders' earlier writes visible before the set is
  // torn down.
  if (s->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  qel_stats_detach(&s->counters);
  s->magic = 0;
  qel_mem_deleteanddetach(s);
}

// Type 28 gives 28, while 256 and 300 both share index 256.
static int typeindex(dns_rdatatype_t type) { return type < 256 ? type : 256; }

// Layout: 0..256 positive sets, 257..513 negative entries by type, 514 name errors. A negative
// entry for type 28 lands at 257 + 28 = 285. A name error is tested first and ignores the type.
static int setindex(dns_rdatastatstype_t key) {
  unsigned attr = DNS_RDATASTATSTYPE_ATTR(key);
  if ((attr & DNS_RDATASTATSTYPE_ATTR_NXDOMAIN) != 0) return 2 * kTypes;
  // The other-type flag overrides the base type. setkey builds such keys with base 0, which would
  // otherwise be counted as type 0.
  int t = (attr & DNS_RDATASTATSTYPE_ATTR_OTHERTYPE) != 0 ? 256 : typeindex(DNS_RDATASTATSTYPE_BASE(key));
  return (attr & DNS_RDATASTATSTYPE_ATTR_NXRRSET) != 0 ? kTypes + t : t;
}

static dns_rdatastatstype_t setkey(int index) {
  // Must come before the range test below, which would take 514 for a negative entry with index
  // 257. For the rest, 285 gives type 28 with the negative flag, and 513 gives the other-type and
  // negative flags together.
  if (index == 2 * kTypes) return DNS_RDATASTATSTYPE_VALUE(0, DNS_RDATASTATSTYPE_ATTR_NXDOMAIN);
  unsigned attr = 0;
  if (index >= kTypes) {
    attr |= DNS_RDATASTATSTYPE_ATTR_NXRRSET;
    index -= kTypes;
  }
  if (index == 256) return DNS_RDATASTATSTYPE_VALUE(0, attr | DNS_RDATASTATSTYPE_ATTR_OTHERTYPE);
  return DNS_RDATASTATSTYPE_VALUE(index, attr);
}

void dns_generalstats_increment(dns_stats_t *stats, qel_statscounter_t counter) {
  REQUIRE(VALID_STATS(stats) && stats->k == kind::general);
  qel_stats_increment(stats->counters, counter);
}
void dns_rdatatypestats_increment(dns_stats_t *stats, dns_rdatatype_t type) {
  REQUIRE(VALID_STATS(stats) && stats->k == kind::rdtype);
  qel_stats_increment(stats->counters, typeindex(type));
}
void dns_rdatasetstats_increment(dns_stats_t *stats, dns_rdatastatstype_t key) {
  REQUIRE(VALID_STATS(stats) && stats->k == kind::rdataset);
  qel_stats_increment(stats->counters, setindex(key));
}
// Needs the same type and attributes as the matching increment, since a key with other flags maps
// to a different counter.
void dns_rdatasetstats_decrement(dns_stats_t *stats, dns_rdatastatstype_t key) {
  REQUIRE(VALID_STATS(stats) && stats->k == kind::rdataset);
  qel_stats_decrement(stats->counters, setindex(key));
}
std::uint64_t dns_rdatasetstats_get(dns_stats_t *stats, dns_rdatastatstype_t key) {
  REQUIRE(VALID_STATS(stats) && stats->k == kind::rdataset);
  return qel_stats_get(stats->counters, setindex(key));
}
void dns_opcodestats_increment(dns_stats_t *stats, dns_opcode_t code) {
  REQUIRE(VALID_STATS(stats) && stats->k == kind::opcode);
  // The mask keeps the index within the 16 counters: 0..15.
  qel_stats_increment(stats->counters, code & 0xf);
}

namespace {
// Carries the caller's function and argument through the single pointer that qel_stats_dump hands
// on. The function's type is lost in fn, and k tells relay_dump which type to cast it back to.
struct relay {
  void *arg;
  void *fn;
  kind k;
};
void relay_dump(qel_statscounter_t counter, std::uint64_t value, void *arg) {
  auto *r = static_cast<relay *>(arg);
  switch (r->k) {
    case kind::general:
      reinterpret_cast<dns_generalstats_dumper_t>(r->fn)(counter, value, r->arg);
      break;
    case kind::rdtype:
      reinterpret_cast<dns_rdatatypestats_dumper_t>(r->fn)(
          counter == 256 ? DNS_RDATASTATSTYPE_VALUE(0, DNS_RDATASTATSTYPE_ATTR_OTHERTYPE)
                         : DNS_RDATASTATSTYPE_VALUE(counter, 0),
          value, r->arg);
      break;
    case kind::rdataset:
      reinterpret_cast<dns_rdatatypestats_dumper_t>(r->fn)(setkey(counter), value, r->arg);
      break;
    case kind::opcode:
      reinterpret_cast<dns_opcodestats_dumper_t>(r->fn)((dns_opcode_t)counter, value, r->arg);
      break;
  }
}
void dump(dns_stats_t *stats, kind k, void *fn, void *arg, unsigned int options) {
  // The kind must match, because it also selects the signature fn is called with; each public dump
  // function passes the kind that fits its own dumper type.
  REQUIRE(VALID_STATS(stats) && stats->k == k);
  relay r{arg, fn, k};
  qel_stats_dump(stats->counters, relay_dump, &r, options);
}
}  // namespace

void dns_generalstats_dump(dns_stats_t *stats, dns_generalstats_dumper_t fn, void *arg, unsigned int options) {
  dump(stats, kind::general, reinterpret_cast<void *>(fn), arg, options);
}
void dns_rdatatypestats_dump(dns_stats_t *stats, dns_rdatatypestats_dumper_t fn, void *arg, unsigned int options) {
  dump(stats, kind::rdtype, reinterpret_cast<void *>(fn), arg, options);
}
// Takes the same dumper type as dns_rdatatypestats_dump, but the keys can also carry the negative
// and name-error flags, which the dumper has to examine before using the base type.
void dns_rdatasetstats_dump(dns_stats_t *stats, dns_rdatatypestats_dumper_t fn, void *arg, unsigned int options) {
  dump(stats, kind::rdataset, reinterpret_cast<void *>(fn), arg, options);
}
void dns_opcodestats_dump(dns_stats_t *stats, dns_opcodestats_dumper_t fn, void *arg, unsigned int options) {
  dump(stats, kind::opcode, reinterpret_cast<void *>(fn), arg, options);
}

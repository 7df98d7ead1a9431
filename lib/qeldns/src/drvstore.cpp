// The record store of driver lookups and listings.
#include "drvstore_p.h"

#include "drvpool_p.h"

#include <dns/rdatasetiter.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <qel/assertions.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace {

// What one lookup put, in order; owner numbers the names as first named.
struct putrec {
  std::uint32_t owner;
  // The position in puts when the record was put. std::sort is not stable, so the seal breaks ties
  // on this number to keep a set's records in the order the driver gave them.
  std::uint32_t seq;
  dns_rdatatype_t type, covers;
  dns_ttl_t ttl;
  std::uint32_t off;  // the data in bytes
  std::uint16_t len;
  bool dead;
};

// Names and data are kept as offsets into bytes, not pointers, because bytes may move each time a
// put makes it grow. A name without live records keeps nsets at 0, and its firstset then means
// nothing.
struct ownerent {
  std::uint32_t off;  // the wire name in bytes
  std::uint16_t len;
  std::uint32_t firstset = 0, nsets = 0;
};

// A run of count entries in recs starting at first. The seal builds sets owner by owner, so the
// sets of one name are also contiguous, and ownerent needs just a start and a count.
struct setent {
  dns_rdatatype_t type, covers;
  dns_ttl_t ttl;
  std::uint32_t first, count;  // in recs
};

struct recent {
  std::uint32_t off;
  std::uint16_t len;
};

// The sets of one name, from which the store is reached.
struct nodeent {
  drvstore *store;
  std::uint32_t owner;
};

constexpr unsigned int kPooled = 8;                 // stores kept per thread
// A larger store (a listing) is freed, not kept.
constexpr std::size_t kKeepBytes = 64 * 1024;
constexpr std::size_t kKeepNames = 256;
constexpr std::size_t kKeepRecords = 4096;

}  // namespace

struct drvstore {
  // Counts the creator's reference plus one for each record set, set iterator and node made from
  // the store. At zero the store is emptied and pooled or deleted (giveback).
  std::atomic<unsigned int> refs{0};
  dns_rdataclass_t rdclass = 1;
  // Splits the store's life in two: puts are accepted while it is false, finds while it is true.
  // Record sets and nodes point straight into sets and nodes, so neither vector may change once it
  // is set.
  bool sealed = false;
  std::vector<unsigned char> bytes;
  std::vector<ownerent> owners;
  std::vector<putrec> puts;
  std::vector<setent> sets;
  std::vector<recent> recs;
  std::vector<nodeent> nodes;
  // Scratch of the seal.
  std::vector<std::uint32_t> order, remap;
  std::vector<ownerent> sorted;

  // Empties the vectors but keeps their capacity, which is what makes a pooled store cheap to fill
  // again. The scratch vectors are left alone, as sortnames resizes or clears them before use.
  void clear() {
    sealed = false;
    bytes.clear();
    owners.clear();
    puts.clear();
    sets.clear();
    recs.clear();
    nodes.clear();
  }
  // Tests capacity, not size, since it runs after clear. Three vectors are enough to look at: sets
  // and recs never hold more entries than puts, and nodes has one entry per owner.
  bool keep() const {
    return bytes.capacity() <= kKeepBytes && owners.capacity() <= kKeepNames && puts.capacity() <= kKeepRecords;
  }
};

namespace {

using storepool = drvpool<drvstore, kPooled>;

// Clears before pooling, so drvstore_get can hand out a pooled store without looking at it. The
// store joins the pool of the releasing thread, which need not be the one that filled it.
void giveback(drvstore *s) {
  s->clear();
  if (!s->keep() || !storepool::give(s)) delete s;
}

// s, with one more reference for what is about to point into it.
drvstore *held(drvstore *s) {
  // Relaxed is enough: the caller already holds a reference, so the count cannot reach zero
  // meanwhile. The ordering that matters is on the decrement in drvstore_detach.
  s->refs.fetch_add(1, std::memory_order_relaxed);
  return s;
}

// Points name at the store's bytes without copying them. While the store is still being filled,
// the name is good only until the next put, which may move bytes.
void wirename(const drvstore *s, const ownerent &o, dns_name_t *name) {
  qel_region_t r{const_cast<unsigned char *>(s->bytes.data()) + o.off, o.len};
  dns_name_fromregion(name, &r);
}

int comparenames(const drvstore *s, const ownerent &a, const ownerent &b) {
  dns_name_t na, nb;
  dns_name_init(&na, nullptr);
  dns_name_init(&nb, nullptr);
  wirename(s, a, &na);
  wirename(s, b, &nb);
  return dns_name_compare(&na, &nb);
}

// The number of owner, named now if it is new. The owner of the last put is
// tried first: drivers put a name's records together.
qel_result_t ownerof(drvstore *s, const dns_name_t *owner, std::uint32_t *indexp) {
  REQUIRE(!s->sealed);
  dns_name_t have;
  dns_name_init(&have, nullptr);
  if (!s->puts.empty()) {
    wirename(s, s->owners[s->puts.back().owner], &have);
    if (dns_name_equal(&have, owner)) {
      *indexp = s->puts.back().owner;
      return QEL_R_SUCCESS;
    }
  }
  // A lookup names one or two owners; a listing's repeats are merged by the seal.
  std::size_t from = s->owners.size() > 4 ? s->owners.size() - 4 : 0;
  // Looks at the last four names at most, so that a long listing does not cost a full scan per
  // put. With names a, b, c, d, e already there and e put last, a put for a misses and a gets a
  // second number, 5; sortnames later folds 5 and 0 together.
  for (std::size_t i = from; i < s->owners.size(); ++i) {
    wirename(s, s->owners[i], &have);
    if (dns_name_equal(&have, owner)) {
      *indexp = (std::uint32_t)i;
      return QEL_R_SUCCESS;
    }
  }
  qel_region_t r;
  dns_name_toregion(owner, &r);
  // Offsets are 32 bits wide, so a name that would carry bytes past that range is refused before
  // anything is appended.
  if (s->bytes.size() + r.length > std::numeric_limits<std::uint32_t>::max()) return QEL_R_NOSPACE;
  try {
    ownerent o;
    // Taken before the insert, so that it is the offset where the name starts.
    o.off = (std::uint32_t)s->bytes.size();
    o.len = (std::uint16_t)r.length;
    s->bytes.insert(s->bytes.end(), r.base, r.base + r.length);
    s->owners.push_back(o);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  *indexp = (std::uint32_t)(s->owners.size() - 1);
  return QEL_R_SUCCESS;
}

// Types that may share a name with a CNAME.
bool beside_cname(dns_rdatatype_t type) {
  return type == dns_rdatatype_cname || type == dns_rdatatype_rrsig || type == dns_rdatatype_nsec ||
         type == dns_rdatatype_nsec3 || type == dns_rdatatype_sig || type == dns_rdatatype_key;
}

bool samedata(const drvstore *s, const recent &a, const putrec &b) {
  return a.len == b.len && std::memcmp(s->bytes.data() + a.off, s->bytes.data() + b.off, a.len) == 0;
}

// Names in canonical order, a name put under two numbers kept once.
void sortnames(drvstore *s) {
  std::size_t n = s->owners.size();
  s->order.resize(n);
  s->remap.resize(n);
  for (std::size_t i = 0; i < n; ++i) s->order[i] = (std::uint32_t)i;
  // Equal names are ordered by number, so the copy named first comes first in its group and is the
  // one kept.
  std::sort(s->order.begin(), s->order.end(), [s](std::uint32_t a, std::uint32_t b) {
    int c = comparenames(s, s->owners[a], s->owners[b]);
    return c != 0 ? c < 0 : a < b;
  });
  s->sorted.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const ownerent &o = s->owners[s->order[i]];
    // For names b, a, b numbered 0, 1, 2 the order is 1, 0, 2. sorted becomes a, b and remap
    // becomes 1, 0, 1, so puts of both copies of b end up under owner 1.
    if (s->sorted.empty() || comparenames(s, s->sorted.back(), o) != 0) s->sorted.push_back(o);
    s->remap[s->order[i]] = (std::uint32_t)(s->sorted.size() - 1);
  }
  s->owners.swap(s->sorted);
  // The puts still carry the numbers from filling. They must be renumbered before the seal sorts
  // them by owner, or records would land under the wrong names.
  for (putrec &p : s->puts) p.owner = s->remap[p.owner];
}

qel_result_t seal(drvstore *s) {
  // With a single name there is nothing to order or merge, which spares the common lookup the
  // sort.
  if (s->owners.size() > 1) sortnames(s);
  // Removed records go before the grouping, so a set whose records were all dropped is not built
  // at all. Its name stays in owners, without data.
  s->puts.erase(std::remove_if(s->puts.begin(), s->puts.end(), [](const putrec &p) { return p.dead; }),
                s->puts.end());
  // Brings the records of a set together and the sets of a name next to each other, which the
  // single pass below relies on.
  std::sort(s->puts.begin(), s->puts.end(), [](const putrec &a, const putrec &b) {
    if (a.owner != b.owner) return a.owner < b.owner;
    if (a.type != b.type) return a.type < b.type;
    if (a.covers != b.covers) return a.covers < b.covers;
    return a.seq < b.seq;
  });
  for (std::size_t i = 0; i < s->puts.size();) {
    const putrec &head = s->puts[i];
    // head fixes the owner, type and covered type of the set, and the inner loop advances i past
    // every put that matches. Puts of one address with TTL 300 and again with TTL 60 give a set of
    // one record with TTL 60.
    setent set{head.type, head.covers, head.ttl, (std::uint32_t)s->recs.size(), 0};
    for (; i < s->puts.size(); ++i) {
      const putrec &p = s->puts[i];
      if (p.owner != head.owner || p.type != head.type || p.covers != head.covers) break;
      set.ttl = p.ttl;  // a merge takes the TTL of what came last
      auto begin = s->recs.begin() + set.first;
      // Compares only with the records of this set, since recs from set.first to the end holds
      // nothing else yet. The cost grows with the square of the set's size.
      if (std::none_of(begin, s->recs.end(), [&](const recent &r) { return samedata(s, r, p); })) {
        s->recs.push_back(recent{p.off, p.len});
        ++set.count;
      }
    }
    ownerent &o = s->owners[head.owner];
    // Only the first set of an owner fixes firstset; the owner's later sets follow directly behind
    // it.
    if (o.nsets == 0) o.firstset = (std::uint32_t)s->sets.size();
    ++o.nsets;
    s->sets.push_back(set);
  }
  // Runs after the merge, so a name put under two numbers is judged on all its sets together. On a
  // clash sealed stays false, and the half-built store is fit only to be detached.
  for (const ownerent &o : s->owners) {
    bool cname = false, other = false;
    for (std::uint32_t i = o.firstset; i < o.firstset + o.nsets; ++i) {
      cname = cname || s->sets[i].type == dns_rdatatype_cname;
      other = other || !beside_cname(s->sets[i].type);
    }
    if (cname && other) return DNS_R_CNAMEANDOTHER;
  }
  // Sized once and then left alone, because drvstore_node hands out addresses of these entries as
  // database nodes.
  s->nodes.resize(s->owners.size());
  for (std::size_t i = 0; i < s->owners.size(); ++i) s->nodes[i] = nodeent{s, (std::uint32_t)i};
  s->sealed = true;
  return QEL_R_SUCCESS;
}

// ---- record sets bound to a store: private1 the store, private2 the set,
// privateuint4 the current record.

drvstore *storeof(dns_rdataset_t *set) { return static_cast<drvstore *>(set->private1); }
const setent *setof(dns_rdataset_t *set) { return static_cast<const setent *>(set->private2); }

// The detach may free the store, and with it the setent that private2 points at, so nothing of the
// set's data may be used afterwards.
void rs_disassociate(dns_rdataset_t *set) {
  drvstore *s = storeof(set);
  set->private1 = nullptr;
  drvstore_detach(&s);
}
qel_result_t rs_first(dns_rdataset_t *set) {
  set->privateuint4 = 0;
  return setof(set)->count > 0 ? QEL_R_SUCCESS : QEL_R_NOMORE;
}
// Stops at count and stays there: with two records the calls after rs_first move to 1, then to 2
// with QEL_R_NOMORE, and further calls leave it at 2.
qel_result_t rs_next(dns_rdataset_t *set) {
  if (set->privateuint4 >= setof(set)->count) return QEL_R_NOMORE;
  return ++set->privateuint4 < setof(set)->count ? QEL_R_SUCCESS : QEL_R_NOMORE;
}
void rs_current(dns_rdataset_t *set, dns_rdata_t *rdata) {
  const setent *e = setof(set);
  // Holds only after rs_first or rs_next has returned QEL_R_SUCCESS. The rdata is built from a
  // region in the store's bytes, without a copy being made here.
  REQUIRE(set->privateuint4 < e->count);
  drvstore *s = storeof(set);
  const recent &r = s->recs[e->first + set->privateuint4];
  qel_region_t region{s->bytes.data() + r.off, r.len};
  dns_rdata_fromregion(rdata, set->rdclass, set->type, &region);
}
// The struct copy brings over the store pointer without a reference, so held adds one for the
// target. List links and cursor belong to each set alone: the target is on no list and starts at
// the first record.
void rs_clone(dns_rdataset_t *source, dns_rdataset_t *target) {
  *target = *source;
  target->private1 = held(storeof(source));
  target->link.prev = target->link.next = nullptr;
  target->privateuint4 = 0;
}
unsigned int rs_count(dns_rdataset_t *set) { return setof(set)->count; }

dns_rdatasetmethods_t setmethods = {rs_disassociate, rs_first, rs_next, rs_current, rs_clone, rs_count,
                                    nullptr,         nullptr,  nullptr, nullptr,    nullptr,  nullptr};

// Demands a set that is not associated, since overwriting private1 would lose the reference an
// earlier binding holds.
void bind(drvstore *s, const setent *e, dns_rdataset_t *set) {
  REQUIRE(DNS_RDATASET_VALID(set) && !dns_rdataset_isassociated(set));
  set->methods = &setmethods;
  set->rdclass = s->rdclass;
  set->type = e->type;
  set->covers = e->covers;
  set->ttl = e->ttl;
  set->trust = dns_trust_ultimate;
  set->attributes = 0;
  set->count = 0;
  set->resign = 0;
  set->private1 = held(s);
  // An address inside the sets vector. It stays good because a sealed store no longer grows and
  // the reference in private1 keeps the store alive.
  set->private2 = const_cast<setent *>(e);
  set->privateuint4 = 0;
}

void bindboth(drvstore *s, const setent *e, const setent *sig, dns_rdataset_t *rdataset,
              dns_rdataset_t *sigrdataset) {
  // Either target may be null when the caller does not want it, and either set may be null when
  // the store lacks it. A target without a set is left as it was.
  if (rdataset != nullptr && e != nullptr) bind(s, e, rdataset);
  if (sigrdataset != nullptr && sig != nullptr) bind(s, sig, sigrdataset);
}

// The set of type and covers at owner, or null; ANY covers: the first set of type.
const setent *lookfor(const drvstore *s, unsigned int owner, dns_rdatatype_t type, dns_rdatatype_t covers,
                      bool anycovers = false) {
  const ownerent &o = s->owners[owner];
  for (std::uint32_t i = o.firstset; i < o.firstset + o.nsets; ++i) {
    const setent &e = s->sets[i];
    if (e.type == type && (anycovers || e.covers == covers)) return &e;
  }
  return nullptr;
}

// ---- set iterators

struct storesetiter {
  // Must stay the first member: setiterof casts the common part back to the whole iterator.
  dns_rdatasetiter_t common;
  drvstore *store = nullptr;
  std::uint32_t first = 0, end = 0, pos = 0;
};

storesetiter *setiterof(dns_rdatasetiter_t *it) { return reinterpret_cast<storesetiter *>(it); }

void si_destroy(dns_rdatasetiter_t **itp) {
  storesetiter *it = setiterof(*itp);
  *itp = nullptr;
  drvstore_detach(&it->store);
  // The iterator's memory belongs to db's context, so db is kept in a local and detached last,
  // after the iterator has been deleted.
  dns_db_t *db = it->common.db;
  if (it->common.node != nullptr) drvstore_detachnode(&it->common.node);
  it->common.magic = 0;
  qel_mem_delete(db->mctx, it);
  dns_db_detach(&db);
}
qel_result_t si_first(dns_rdatasetiter_t *i) {
  storesetiter *it = setiterof(i);
  it->pos = it->first;
  return it->pos < it->end ? QEL_R_SUCCESS : QEL_R_NOMORE;
}
qel_result_t si_next(dns_rdatasetiter_t *i) {
  storesetiter *it = setiterof(i);
  if (it->pos < it->end) ++it->pos;
  return it->pos < it->end ? QEL_R_SUCCESS : QEL_R_NOMORE;
}
void si_current(dns_rdatasetiter_t *i, dns_rdataset_t *rdataset) {
  storesetiter *it = setiterof(i);
  REQUIRE(it->pos < it->end);
  bind(it->store, &it->store->sets[it->pos], rdataset);
}

const dns_rdatasetitermethods_t setitermethods = {si_destroy, si_first, si_next, si_current};

nodeent *nodeof(dns_dbnode_t *node) { return reinterpret_cast<nodeent *>(node); }

}  // namespace

// Yields a store that holds nothing and is not sealed, either new or emptied by giveback. Only the
// reference count and the class have to be set again.
drvstore *drvstore_get(dns_rdataclass_t rdclass) {
  drvstore *s = storepool::take();
  if (s == nullptr) s = new (std::nothrow) drvstore;
  if (s == nullptr) return nullptr;
  s->refs.store(1, std::memory_order_relaxed);
  s->rdclass = rdclass;
  return s;
}

void drvstore_attach(drvstore *source, drvstore **targetp) {
  REQUIRE(source != nullptr && targetp != nullptr && *targetp == nullptr);
  *targetp = held(source);
}

void drvstore_detach(drvstore **storep) {
  REQUIRE(storep != nullptr && *storep != nullptr);
  drvstore *s = *storep;
  *storep = nullptr;
  // Acquire-release makes the thread that drops the last reference see what the others did with
  // the store before it clears it.
  if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) giveback(s);
}

// Gives a name an owner entry but no put, so a find there answers DNS_R_NXRRSET rather than the
// name being absent.
qel_result_t drvstore_addname(drvstore *s, const dns_name_t *owner) {
  std::uint32_t index;
  return ownerof(s, owner, &index);
}

qel_result_t drvstore_add(drvstore *s, const dns_name_t *owner, const dns_rdata_t *rdata, dns_ttl_t ttl) {
  REQUIRE(s != nullptr && !s->sealed && rdata != nullptr);
  // The length must fit the 16 bits of putrec::len, and the data must end within the range of
  // 32-bit offsets.
  if (rdata->length > 0xffffu || s->bytes.size() + rdata->length > std::numeric_limits<std::uint32_t>::max())
    return QEL_R_NOSPACE;
  std::uint32_t index;
  qel_result_t r = ownerof(s, owner, &index);
  if (r != QEL_R_SUCCESS) return r;
  try {
    // Built after ownerof, which may itself append a name to bytes: the data's offset is the end
    // of bytes as it is now. If memory runs out after the insert, the appended bytes stay behind
    // unreferenced.
    putrec p{index,
             (std::uint32_t)s->puts.size(),
             rdata->type,
             dns_rdata_covers(rdata),
             ttl,
             (std::uint32_t)s->bytes.size(),
             (std::uint16_t)rdata->length,
             false};
    s->bytes.insert(s->bytes.end(), rdata->data, rdata->data + rdata->length);
    s->puts.push_back(p);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  return QEL_R_SUCCESS;
}

void drvstore_remove(drvstore *s, const dns_name_t *owner, dns_rdatatype_t type, dns_rdatatype_t covers) {
  REQUIRE(s != nullptr && !s->sealed);
  dns_name_t have;
  dns_name_init(&have, nullptr);
  // Only marks the records, so that seq keeps matching positions in puts. Records added for the
  // same set later are not affected. The cheap type test comes before the name comparison.
  for (putrec &p : s->puts) {
    if (p.dead || p.type != type || p.covers != covers) continue;
    wirename(s, s->owners[p.owner], &have);
    if (dns_name_equal(&have, owner)) p.dead = true;
  }
}

// To be called once. After an error the store stays unsealed and the reading functions that
// require a seal refuse it.
qel_result_t drvstore_seal(drvstore *s) {
  REQUIRE(s != nullptr && !s->sealed);
  try {
    return seal(s);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
}

// Before the seal this may count a name twice, as repeats are merged only there.
unsigned int drvstore_count(const drvstore *s) { return (unsigned int)s->owners.size(); }

unsigned int drvstore_lowerbound(const drvstore *s, const dns_name_t *name) {
  REQUIRE(s->sealed);
  auto it = std::lower_bound(s->owners.begin(), s->owners.end(), name, [s](const ownerent &o, const dns_name_t *n) {
    dns_name_t have;
    dns_name_init(&have, nullptr);
    wirename(s, o, &have);
    return dns_name_compare(&have, n) < 0;
  });
  return (unsigned int)(it - s->owners.begin());
}

// The lower bound is either the name itself or its successor, so one equality test settles it.
int drvstore_owner(const drvstore *s, const dns_name_t *name) {
  unsigned int i = drvstore_lowerbound(s, name);
  if (i == s->owners.size()) return -1;
  dns_name_t have;
  dns_name_init(&have, nullptr);
  wirename(s, s->owners[i], &have);
  return dns_name_equal(&have, name) ? (int)i : -1;
}

bool drvstore_hasdata(const drvstore *s, unsigned int owner) { return s->owners[owner].nsets > 0; }

void drvstore_name(const drvstore *s, unsigned int owner, dns_name_t *name) { wirename(s, s->owners[owner], name); }

qel_result_t drvstore_find(drvstore *s, unsigned int owner, bool apex, dns_rdatatype_t type,
                           dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  REQUIRE(s->sealed && owner < s->owners.size());
  // NS records at the apex are the zone's own; below it they mark a delegation, which takes
  // precedence over other data at the name.
  const setent *ns = apex ? nullptr : lookfor(s, owner, dns_rdatatype_ns, 0);
  // DS and NSEC at a delegation point belong to the parent zone, as do the signatures over them,
  // so these types are answered here instead of being referred to the child.
  bool parentside = type == dns_rdatatype_ds || type == dns_rdatatype_nsec || type == dns_rdatatype_rrsig;
  if (ns != nullptr && !parentside) {
    bindboth(s, ns, lookfor(s, owner, dns_rdatatype_rrsig, dns_rdatatype_ns), rdataset, sigrdataset);
    return DNS_R_DELEGATION;
  }
  if (type == dns_rdatatype_any) return drvstore_hasdata(s, owner) ? QEL_R_SUCCESS : DNS_R_NXRRSET;
  // Signature sets are stored one per covered type. A query for RRSIG itself therefore takes the
  // first of them, whatever it covers, and carries no signatures of its own.
  const setent *found = type == dns_rdatatype_rrsig ? lookfor(s, owner, type, 0, true) : lookfor(s, owner, type, 0);
  if (found != nullptr) {
    const setent *sig = type == dns_rdatatype_rrsig ? nullptr : lookfor(s, owner, dns_rdatatype_rrsig, type);
    bindboth(s, found, sig, rdataset, sigrdataset);
    return QEL_R_SUCCESS;
  }
  // Reached only when type is absent. A missing NSEC must not be answered with the CNAME, because
  // NSEC may stand beside it.
  if (type != dns_rdatatype_cname && type != dns_rdatatype_nsec) {
    const setent *cname = lookfor(s, owner, dns_rdatatype_cname, 0);
    if (cname != nullptr) {
      bindboth(s, cname, lookfor(s, owner, dns_rdatatype_rrsig, dns_rdatatype_cname), rdataset, sigrdataset);
      return DNS_R_CNAME;
    }
  }
  // The name exists but lacks the type, and its NSEC set is offered as the proof of that.
  const setent *nsec = lookfor(s, owner, dns_rdatatype_nsec, 0);
  if (nsec != nullptr)
    bindboth(s, nsec, lookfor(s, owner, dns_rdatatype_rrsig, dns_rdatatype_nsec), rdataset, sigrdataset);
  return DNS_R_NXRRSET;
}

qel_result_t drvstore_findset(drvstore *s, unsigned int owner, dns_rdatatype_t type, dns_rdatatype_t covers,
                              dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  REQUIRE(s->sealed && owner < s->owners.size());
  if (type == dns_rdatatype_any) return QEL_R_NOTIMPLEMENTED;
  const setent *e = lookfor(s, owner, type, covers);
  if (e == nullptr) return QEL_R_NOTFOUND;
  const setent *sig = type != dns_rdatatype_rrsig && type != 0 ? lookfor(s, owner, dns_rdatatype_rrsig, type) : nullptr;
  bindboth(s, e, sig, rdataset, sigrdataset);
  return QEL_R_SUCCESS;
}

qel_result_t drvstore_allsets(drvstore *s, unsigned int owner, dns_db_t *db, dns_dbnode_t *node,
                              dns_dbversion_t *version, dns_rdatasetiter_t **iteratorp) {
  REQUIRE(s->sealed && owner < s->owners.size());
  REQUIRE(iteratorp != nullptr && *iteratorp == nullptr);
  auto *it = qel_mem_new<storesetiter>(db->mctx);
  if (it == nullptr) return QEL_R_NOMEMORY;
  // Each thing the iterator points at gets its own reference, which si_destroy gives back. The
  // caller may release its store, node and db as soon as this returns.
  drvstore_attach(s, &it->store);
  const ownerent &o = s->owners[owner];
  it->first = it->pos = o.firstset;
  it->end = o.firstset + o.nsets;
  it->common.magic = DNS_RDATASETITER_MAGIC;
  it->common.methods = &setitermethods;
  it->common.db = nullptr;
  dns_db_attach(db, &it->common.db);
  it->common.node = nullptr;
  if (node != nullptr) drvstore_attachnode(node, &it->common.node);
  it->common.version = version;
  it->common.now = 0;
  *iteratorp = &it->common;
  return QEL_R_SUCCESS;
}

// The node is the address of an entry in nodes, so no allocation is made. The reference taken here
// belongs to the node and is dropped by drvstore_detachnode.
dns_dbnode_t *drvstore_node(drvstore *s, unsigned int owner) {
  REQUIRE(s->sealed && owner < s->nodes.size());
  return reinterpret_cast<dns_dbnode_t *>(&held(s)->nodes[owner]);
}

// Borrowed: the store is returned without a reference and is good only while the node is held.
drvstore *drvstore_nodestore(dns_dbnode_t *node) { return nodeof(node)->store; }
unsigned int drvstore_nodeowner(dns_dbnode_t *node) { return nodeof(node)->owner; }

void drvstore_attachnode(dns_dbnode_t *source, dns_dbnode_t **targetp) {
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  held(nodeof(source)->store);
  *targetp = source;
}

void drvstore_detachnode(dns_dbnode_t **nodep) {
  REQUIRE(nodep != nullptr && *nodep != nullptr);
  // Read before the detach, since the node lies inside the store and may vanish with it.
  drvstore *s = nodeof(*nodep)->store;
  *nodep = nullptr;
  drvstore_detach(&s);
}

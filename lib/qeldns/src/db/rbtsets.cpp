// The "rbt" methods that bind record sets: finds, set lookups and walks,
// writes, and loading through the master-file loader's callbacks.
#include "rbtdb_p.h"

#include "nameutil.h"

#include <dns/callbacks.h>
#include <dns/fixedname.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdataslab.h>
#include <dns/result.h>
#include <qel/assertions.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

namespace qeldb {

namespace {

// ---------------------------------------------------------------- the set binding
//
// private1 the database (not referenced: a bound set keeps only its header,
// so that readers on many cores do not share one counter), private2 the header (referenced),
// private3 the first record, privateuint4 the bytes of records, private5 the
// current record's offset (or kNone), private6 the record count.

constexpr std::uintptr_t kNone = ~(std::uintptr_t)0;

// Gives back the one header reference the set holds, whether bind_records took it, the caller
// handed it over or set_clone added it.
void set_disassociate(dns_rdataset_t *set) { header_unref(static_cast<header *>(set->private2)); }

// Offset 0 is the first record's length prefix. With no records the cursor goes to kNone, so that
// set_current's check catches a caller that ignores the result.
qel_result_t set_first(dns_rdataset_t *set) {
  if ((std::uintptr_t)set->private6 == 0) {
    set->private5 = (void *)kNone;
    return QEL_R_NOMORE;
  }
  set->private5 = (void *)(std::uintptr_t)0;
  return QEL_R_SUCCESS;
}

// Each record lies behind a two-byte length, high byte first: the bytes 01 04 mean 0x104, a record
// of 260 bytes. off must be the start of such a prefix inside the records area.
std::uint32_t reclen(const dns_rdataset_t *set, std::uintptr_t off) {
  auto *p = static_cast<const std::uint8_t *>(set->private3) + off;
  return ((std::uint32_t)p[0] << 8) | p[1];
}

// Steps over the length and the record. Records of 4 and 16 bytes take 6 + 18 = 24 bytes: the
// cursor goes from 0 to 6, then reaches 24, where no prefix fits, and the walk ends. At kNone,
// before set_first or after the end, it reports no more again.
qel_result_t set_next(dns_rdataset_t *set) {
  auto off = (std::uintptr_t)set->private5;
  if (off == kNone) return QEL_R_NOMORE;
  off += 2 + reclen(set, off);
  // Room for a prefix alone is enough: a last record of length zero ends exactly at the area's
  // size and must still be visited.
  if (off + 2 > set->privateuint4) {
    set->private5 = (void *)kNone;
    return QEL_R_NOMORE;
  }
  set->private5 = (void *)off;
  return QEL_R_SUCCESS;
}

// The region handed to rdata starts behind the length prefix and points into the header's own
// bytes, so it relies on the set's reference keeping the header alive. The cursor must stand on a
// record: call set_first first.
void set_current(dns_rdataset_t *set, dns_rdata_t *rdata) {
  auto off = (std::uintptr_t)set->private5;
  REQUIRE(off != kNone);
  auto *p = static_cast<std::uint8_t *>(set->private3) + off;
  qel_region_t r{p + 2, reclen(set, off)};
  dns_rdata_fromregion(rdata, set->rdclass, set->type, &r);
}

void set_clone(dns_rdataset_t *source, dns_rdataset_t *target) {
  *target = *source;
  // The copied links would make the clone look like a member of whatever list the source is on.
  target->link.prev = target->link.next = nullptr;
  // Both sets now name the header, and each drops a reference when it is disassociated, so the
  // clone needs one of its own. Its cursor starts unset, wherever the source's stands.
  header_ref(static_cast<header *>(source->private2));
  target->private5 = (void *)kNone;
}

unsigned int set_count(dns_rdataset_t *set) { return (unsigned int)(std::uintptr_t)set->private6; }

// private7 is the header while the set's start in cyclic order is still to
// be taken from it.
void set_cyclicstart(dns_rdataset_t *set) {
  // Null here means the start was already taken, or the set has at most one record. Otherwise the
  // set gets the counter's old value: with rotation at 5 this set starts from 5 and the next one
  // from 6. Clearing private7 keeps that start for later calls. Relaxed order is enough, as only
  // the number itself is shared.
  if (set->private7 == nullptr) return;
  set->count = static_cast<header *>(set->private7)->rotation.fetch_add(1, std::memory_order_relaxed);
  set->private7 = nullptr;
}

// The proofs a validated wildcard answer was cached with.
qel_result_t set_getnoqname(dns_rdataset_t *set, dns_name_t *name, dns_rdataset_t *neg, dns_rdataset_t *negsig) {
  // The attribute bits bind_header sets mirror these two pointers, so a caller that tests the bit
  // first does not meet QEL_R_NOTFOUND here.
  header *p = static_cast<header *>(set->private2)->noqname;
  return p != nullptr ? proof_bind(set, p, name, neg, negsig) : QEL_R_NOTFOUND;
}
qel_result_t set_getclosest(dns_rdataset_t *set, dns_name_t *name, dns_rdataset_t *neg, dns_rdataset_t *negsig) {
  header *p = static_cast<header *>(set->private2)->closest;
  return p != nullptr ? proof_bind(set, p, name, neg, negsig) : QEL_R_NOTFOUND;
}

// Gives the records as they lie, length prefixes included. The count comes separately because a
// header's records have no count in front of them, unlike the slabs read in header_fromset. The
// pointer is good only while the header is referenced.
const unsigned char *set_packed(const dns_rdataset_t *set, unsigned int *count) {
  *count = (unsigned int)(std::uintptr_t)set->private6;
  return static_cast<const unsigned char *>(set->private3);
}

// The entries are positional, and a null stands for a method this binding does not supply. The
// table's address also identifies the binding: is_dbset compares against it.
dns_rdatasetmethods_t setmethods = {set_disassociate, set_first, set_next,        set_current, set_clone,
                                    set_count,        nullptr,   set_getnoqname,  nullptr,     set_getclosest,
                                    nullptr,          nullptr,   set_cyclicstart, set_packed};

// A time of zero from the caller stands for the present. Methods resolve it once and pass the
// result on, so that visibility and the remaining TTL are judged at the same second.
std::uint32_t now32(std::uint32_t now) { return now != 0 ? now : (std::uint32_t)std::time(nullptr); }

}  // namespace

// Binds set to the records area [base, base+size) of h (count records).
void bind_records(rbtdb *db, dns_rdataclass_t rdclass, header *h, std::uint8_t *base, std::uint32_t size,
                  std::uint32_t count, dns_rdatatype_t type, dns_rdatatype_t covers, dns_ttl_t ttl,
                  dns_trust_t trust, unsigned int attributes, dns_rdataset_t *set, bool taken) {
  // Binding over a set that is still associated would overwrite private2 and lose the reference it
  // stands for.
  REQUIRE(DNS_RDATASET_VALID(set) && !dns_rdataset_isassociated(set));
  if (!taken) header_ref(h);
  set->methods = &setmethods;
  set->rdclass = rdclass;
  set->type = type;
  set->covers = covers;
  set->ttl = ttl;
  set->trust = trust;
  set->attributes = attributes;
  // Cyclic order starts one record further on for every answer that writes
  // the set in that order: one counter for every thread, so that successive
  // answers rotate whichever worker gives them. It is taken at the write, so
  // that sets bound and never written, or written in fixed or random order,
  // leave the header's line alone; so does a single record.
  set->count = 0;
  set->resign = 0;
  set->private1 = db;
  set->private2 = h;
  set->private3 = base;
  set->privateuint4 = size;
  // The cursor starts before the first record, so set_current asserts until set_first has
  // succeeded.
  set->private5 = (void *)kNone;
  set->private6 = (void *)(std::uintptr_t)count;
  set->private7 = count > 1 ? h : nullptr;
}

bool is_dbset(const dns_rdataset_t *set) { return set->methods == &setmethods; }

bool dbset_samerecords(const dns_rdataset_t *a, const dns_rdataset_t *b) {
  // Counts and sizes are compared first, so memcmp runs only over areas of equal length. The
  // length prefixes are part of those bytes, so equal bytes also mean equal record boundaries.
  return is_dbset(a) && is_dbset(b) && a->private6 == b->private6 && a->privateuint4 == b->privateuint4 &&
         (a->privateuint4 == 0 || std::memcmp(a->private3, b->private3, a->privateuint4) == 0);
}

namespace {

// With `taken`, the reference the caller holds on h becomes the set's: a set
// bound from a find keeps the find's instead of taking one more and letting
// the find's go (two locked writes of the header's line, which every find
// through its node reads, on every answer).
void bind_header(rbtdb *db, header *h, std::uint32_t now, dns_trust_t zonetrust, dns_rdataset_t *set,
                 bool taken = false) {
  const bool cache = db->e->kind == dbkind::cache;
  dns_ttl_t ttl = h->ttl;
  // A cache header keeps the second at which it expires, and the set shows what is left: expire
  // 1000 at now 940 gives 60. From 1000 on it is 0; the plain unsigned subtraction would wrap to a
  // huge TTL.
  if (cache) ttl = h->expire > now ? (dns_ttl_t)(h->expire - now) : 0;
  unsigned int attrs = 0;
  // Type 0 marks a negative entry. Its covers is the type that is missing, or 0 when the whole
  // name does not exist; only the latter also gets the NXDOMAIN bit.
  if (h->type == 0) {
    attrs |= DNS_RDATASETATTR_NEGATIVE;
    if (h->covers == 0) attrs |= DNS_RDATASETATTR_NXDOMAIN;
  }
  if (h->noqname != nullptr) attrs |= DNS_RDATASETATTR_NOQNAME;
  if (h->closest != nullptr) attrs |= DNS_RDATASETATTR_CLOSEST;
  // In a cache the trust stored with the header counts. In a zone the caller's zonetrust does,
  // since the same records may be given out as glue or as the zone's own data.
  bind_records(db, db->common.rdclass, h, h->data(), h->size, h->count, h->type, h->covers, ttl,
               cache ? h->trust : zonetrust, attrs, set, taken);
}

// A header from a record slab (a raw file's set, say) whose records lie as a
// header keeps them, in one copy; null where some record repeats another,
// or there are too many to compare at once (or no memory): the records are
// listed then, which drops the repeats.
header *header_fromslab(qel_mem_t *mctx, const dns_rdataset_t *set, const unsigned char *records, slab *from) {
  // The bound keeps both arrays on the stack and the comparison of every pair cheap: 16 records
  // need at most 120 comparisons.
  constexpr unsigned int kAtOnce = 16;
  const unsigned int count = ((unsigned int)records[0] << 8) | records[1];
  // A set that carries proofs is left to header_fromset, which attaches them after listing the
  // records. An empty slab goes that way too.
  if (count == 0 || count > kAtOnce || (set->attributes & (DNS_RDATASETATTR_NOQNAME | DNS_RDATASETATTR_CLOSEST)) != 0)
    return nullptr;
  const unsigned char *at[kAtOnce];
  unsigned int len[kAtOnce];
  const unsigned char *p = records + 2;
  for (unsigned int i = 0; i < count; ++i) {
    len[i] = ((unsigned int)p[0] << 8) | p[1];
    at[i] = p + 2;
    // Compares the record with those before it, contents only where the lengths agree. Nothing is
    // allocated yet, so giving up on a repeat needs no cleanup.
    for (unsigned int j = 0; j < i; ++j)
      if (len[j] == len[i] && std::memcmp(at[j], at[i], len[i]) == 0) return nullptr;
    p += 2 + len[i];
  }
  // The slab's leading count is left out, as a header keeps the count in a field. Two records of 4
  // bytes make a slab of 14 bytes and a size of 12.
  const std::size_t size = (std::size_t)(p - (records + 2));
  header *h = header_new(mctx, size, from);
  if (h == nullptr) return nullptr;
  h->type = set->type;
  // An NXDOMAIN entry is stored with covers 0 whatever the set says, because bind_header and
  // db_findrdataset recognise it by that. header_fromset applies the same rule.
  h->covers = set->type == 0 && (set->attributes & DNS_RDATASETATTR_NXDOMAIN) != 0 ? 0 : set->covers;
  h->ttl = set->ttl;
  h->count = (std::uint16_t)count;
  std::memcpy(h->data(), records + 2, size);
  h->trust = (std::uint8_t)set->trust;
  h->attributes = set->attributes & (DNS_RDATASETATTR_NEGATIVE | DNS_RDATASETATTR_NXDOMAIN);
  return h;
}

// A header with the records of a set (which stays as it was).
qel_result_t header_fromset(qel_mem_t *mctx, dns_rdataset_t *set, header **hp, slab *from = nullptr) {
  // A null from header_fromslab is not yet an error: the records are then listed below, and only a
  // failure there is reported.
  if (const unsigned char *records = dns_rdataslab_of(set); records != nullptr)
    if (header *h = header_fromslab(mctx, set, records, from); h != nullptr) {
      *hp = h;
      return QEL_R_SUCCESS;
    }
  // Most sets are small: their records are listed on the stack, in room
  // left uninitialised (zeroing it would cost a load more than listing them).
  using record = std::span<const std::uint8_t>;
  constexpr std::size_t kSmall = 16;
  alignas(record) unsigned char room[kSmall * sizeof(record)];
  record *small = reinterpret_cast<record *>(room);
  std::vector<record> big;
  std::size_t n = 0;
  auto list = [&](const std::uint8_t *data, std::size_t length) {
    // True once, when the 17th record arrives: the sixteen on the stack are copied over and
    // everything from then on goes to the vector, which so holds the complete list in order.
    if (n == kSmall) big.assign(small, small + n);
    if (n < kSmall)
      new (&small[n]) record(data, length);
    else
      big.emplace_back(data, length);
    ++n;
  };
  try {
    if (const unsigned char *slab = dns_rdataslab_of(set); slab != nullptr) {
      // The records as they lie (a raw file's set, say), without a handle per record.
      const unsigned int count = ((unsigned int)slab[0] << 8) | slab[1];
      const unsigned char *p = slab + 2;
      for (unsigned int i = 0; i < count; ++i) {
        const std::size_t length = ((std::size_t)p[0] << 8) | p[1];
        // Only a span is noted; the bytes stay in the slab, so the set must stay bound until
        // header_fromrecords has read them.
        list(p + 2, length);
        p += 2 + length;
      }
    } else {
      for (qel_result_t r = dns_rdataset_first(set); r == QEL_R_SUCCESS; r = dns_rdataset_next(set)) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(set, &rd);
        // The span outlives rd, which goes at the end of each turn. It refers to the bytes rd
        // pointed at, so these must belong to the set and not to the handle.
        list(rd.data, rd.length);
      }
    }
  } catch (const std::bad_alloc &) {
    // Only the vector can run out of memory here, and no header exists yet, so there is nothing to
    // release.
    return QEL_R_NOMEMORY;
  }
  // Sixteen records are still read from the stack, seventeen from the vector.
  std::span<const record> recs = n <= kSmall ? std::span<const record>(small, n) : std::span<const record>(big);
  dns_rdatatype_t covers = set->covers;
  if (set->type == 0 && (set->attributes & DNS_RDATASETATTR_NXDOMAIN) != 0) covers = 0;
  header *h = header_fromrecords(mctx, set->type, covers, set->ttl, recs, from);
  if (h == nullptr) return QEL_R_NOMEMORY;
  h->trust = (std::uint8_t)set->trust;
  // Just the two negative bits are kept. The proof bits are not stored: bind_header derives them
  // from noqname and closest, so a proof that could not be made is not announced.
  h->attributes = set->attributes & (DNS_RDATASETATTR_NEGATIVE | DNS_RDATASETATTR_NXDOMAIN);
  // A wildcard answer keeps the proofs it was validated with.
  struct {
    unsigned int attr;
    qel_result_t (*get)(dns_rdataset_t *, dns_name_t *, dns_rdataset_t *, dns_rdataset_t *);
    header **slot;
  } proofs[] = {{DNS_RDATASETATTR_NOQNAME, dns_rdataset_getnoqname, &h->noqname},
                {DNS_RDATASETATTR_CLOSEST, dns_rdataset_getclosest, &h->closest}};
  for (auto &p : proofs) {
    if ((set->attributes & p.attr) == 0) continue;
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_initname(&fn);
    dns_rdataset_t neg, negsig;
    dns_rdataset_init(&neg);
    dns_rdataset_init(&negsig);
    // A proof is kept only when its signatures came with it. Failing to get or build one does not
    // fail the whole set: the header is merely stored without it.
    if (p.get(set, name, &neg, &negsig) == QEL_R_SUCCESS && dns_rdataset_isassociated(&negsig))
      *p.slot = proof_header(mctx, name, &neg, &negsig);
    // Each set is checked on its own, since the getter may have bound them even where no proof was
    // kept.
    if (dns_rdataset_isassociated(&neg)) dns_rdataset_disassociate(&neg);
    if (dns_rdataset_isassociated(&negsig)) dns_rdataset_disassociate(&negsig);
  }
  *hp = h;
  return QEL_R_SUCCESS;
}

// There is no default case, so a compiler can warn when a value of fr is left out. Anything
// outside the list ends in QEL_R_UNEXPECTED.
qel_result_t maperr(fr r) {
  switch (r) {
    case fr::success: return QEL_R_SUCCESS;
    case fr::glue: return DNS_R_GLUE;
    case fr::zonecut: return DNS_R_ZONECUT;
    case fr::delegation: return DNS_R_DELEGATION;
    case fr::dname: return DNS_R_DNAME;
    case fr::cname: return DNS_R_CNAME;
    case fr::nxrrset: return DNS_R_NXRRSET;
    case fr::emptyname: return DNS_R_EMPTYNAME;
    case fr::emptywild: return DNS_R_EMPTYWILD;
    case fr::nxdomain: return DNS_R_NXDOMAIN;
    case fr::ncachenxdomain: return DNS_R_NCACHENXDOMAIN;
    case fr::ncachenxrrset: return DNS_R_NCACHENXRRSET;
    case fr::notfound: return QEL_R_NOTFOUND;
  }
  return QEL_R_UNEXPECTED;
}

// Hands the engine's result to the caller's out-parameters and drops the rest.
qel_result_t deliver(rbtdb *db, findresult &f, std::uint32_t now, dns_dbnode_t **nodep, dns_name_t *foundname,
                     dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  qel_result_t res = maperr(f.result);
  qel_result_t r = QEL_R_SUCCESS;
  // The name is copied before anything is bound: if that fails, none of the sets or the node is
  // given out and every reference in f is dropped below.
  if (foundname != nullptr && f.hasfound) {
    r = name_fromwire(f.found, f.foundlen, foundname);
    if (r == QEL_R_SUCCESS && f.wild) foundname->attributes |= DNS_NAMEATTR_WILDCARD;
  }
  // This matters for zones only; bind_header uses the stored trust for a cache.
  const dns_trust_t trust = f.result == fr::glue ? dns_trust_glue : dns_trust_ultimate;
  // f holds a reference on each header it names. It either becomes the caller's set's or is
  // dropped here; doing neither would keep the header for good, doing both would free it under a
  // reader.
  if (f.set != nullptr) {
    if (r == QEL_R_SUCCESS && rdataset != nullptr)
      bind_header(db, f.set, now, trust, rdataset, true);
    else
      header_unref(f.set);
  }
  if (f.sig != nullptr) {
    if (r == QEL_R_SUCCESS && sigrdataset != nullptr)
      bind_header(db, f.sig, now, trust, sigrdataset, true);
    else
      header_unref(f.sig);
  }
  // The node's reference follows the same rule: the caller who asked for the node must detach it,
  // otherwise it is detached here.
  if (f.nd != nullptr) {
    if (r == QEL_R_SUCCESS && nodep != nullptr)
      *nodep = dbnode_of(f.nd);
    else
      db->e->detachnode(&f.nd);
  }
  if (r != QEL_R_SUCCESS) {
    if (rdataset != nullptr && dns_rdataset_isassociated(rdataset)) dns_rdataset_disassociate(rdataset);
    if (sigrdataset != nullptr && dns_rdataset_isassociated(sigrdataset)) dns_rdataset_disassociate(sigrdataset);
    return r;
  }
  // A result other than success can still come with sets and a node. A delegation, for example,
  // returns DNS_R_DELEGATION along with whatever f held, so callers must release what they got
  // whatever the code.
  return res;
}

// A reader's version for a call made without one.
struct heldversion {
  engine *e;
  // The version to read by: the caller's, or the one opened here. Null for a cache when the caller
  // names none.
  version *v = nullptr;
  // Set only for a version opened here, so that the destructor never closes the caller's.
  version *held = nullptr;
  heldversion(engine *en, dns_dbversion_t *ver) : e(en), v(version_of(ver)) {
    // Holding the current version for the length of the call keeps its serial readable while a
    // writer commits a newer one.
    if (v == nullptr && e->kind != dbkind::cache) v = held = e->currentversion();
  }
  ~heldversion() {
    if (held != nullptr) e->closeversion(&held, false);
  }
  // A cache is read without versions, and serial 1 stands in for one.
  std::uint32_t serial() const { return v != nullptr ? v->serial : 1; }
};

}  // namespace

// Runs the engine's search for the kind of database and lets deliver pass on what it found. A
// cache ignores the version and judges entries by now; a zone is searched at one version's serial.
qel_result_t db_find(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version, dns_rdatatype_t type,
                     unsigned int options, std::uint32_t now, dns_dbnode_t **nodep, dns_name_t *foundname,
                     dns_clientinfomethods_t *, dns_clientinfo_t *, dns_rdataset_t *rdataset,
                     dns_rdataset_t *sigrdataset) {
  rbtdb *r = rbt_of(db);
  const std::uint8_t *w = wire_of(name);
  now = now32(now);
  findresult f;
  if (r->e->kind == dbkind::cache) {
    r->e->cachefind(w, type, options, now, f);
  } else {
    // The held version closes at the end of this block, before deliver runs. That works because f
    // holds references of its own on the headers and the node.
    heldversion hv(r->e, version);
    r->e->zonefind(w, hv.serial(), type, options, f);
  }
  return deliver(r, f, now, nodep, foundname, rdataset, sigrdataset);
}

// Answered from a cache only; a zone reports its cuts through db_find. The options argument is not
// looked at.
qel_result_t db_findzonecut(dns_db_t *db, const dns_name_t *name, unsigned int, std::uint32_t now,
                            dns_dbnode_t **nodep, dns_name_t *foundname, dns_rdataset_t *rdataset,
                            dns_rdataset_t *sigrdataset) {
  rbtdb *r = rbt_of(db);
  if (r->e->kind != dbkind::cache) return QEL_R_NOTIMPLEMENTED;
  now = now32(now);
  findresult f;
  r->e->cachezonecut(wire_of(name), now, f);
  return deliver(r, f, now, nodep, foundname, rdataset, sigrdataset);
}

qel_result_t db_findrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version, dns_rdatatype_t type,
                             dns_rdatatype_t covers, std::uint32_t now, dns_rdataset_t *rdataset,
                             dns_rdataset_t *sigrdataset) {
  rbtdb *r = rbt_of(db);
  // "Any" names no single set to bind; db_allrdatasets walks all the sets of a node.
  if (type == dns_rdatatype_any) return QEL_R_NOTIMPLEMENTED;
  now = now32(now);
  heldversion hv(r->e, version);
  qeldb::node *n = node_of(node);
  // The header comes back with a reference, which the bind below passes on to the set.
  header *h = r->e->visible(n, type, covers, hv.serial(), now);
  qel_result_t res = QEL_R_SUCCESS;
  // A cache that lacks the type may know that it does not exist. For type 28 the order is 28
  // itself, then type 0 covering 0 (the name is missing), then type 0 covering 28 (just that type
  // is missing). A request for type 0 already asks for a negative entry and skips this.
  if (h == nullptr && r->e->kind == dbkind::cache && type != 0) {
    h = r->e->visible(n, 0, 0, 1, now);
    res = DNS_R_NCACHENXDOMAIN;
    if (h == nullptr) {
      h = r->e->visible(n, 0, type, 1, now);
      res = DNS_R_NCACHENXRRSET;
    }
  }
  if (h == nullptr) return QEL_R_NOTFOUND;
  bind_header(r, h, now, dns_trust_ultimate, rdataset, true);
  // Signatures are looked up under the signature type with the wanted type as covers, and only for
  // a positive answer. If there are none, sigrdataset stays unbound and the result is still
  // success.
  if (res == QEL_R_SUCCESS && sigrdataset != nullptr && type != dns_rdatatype_rrsig && type != 0) {
    header *s = r->e->visible(n, dns_rdatatype_rrsig, type, hv.serial(), now);
    if (s != nullptr) bind_header(r, s, now, dns_trust_ultimate, sigrdataset, true);
  }
  return res;
}

// ---------------------------------------------------------------- set iterator

namespace {

// An iterator over a list of headers taken when it is made, so sets added to the node later do not
// show up. common must stay first: the methods cast the public pointer back to this type.
struct rbtsetiter {
  dns_rdatasetiter_t common;
  // Each entry holds a reference, dropped in si_destroy.
  std::vector<header *> sets;
  std::size_t pos = 0;
  // The version opened when the caller gave none, closed with the iterator; null otherwise.
  version *held = nullptr;
};

void si_destroy(dns_rdatasetiter_t **ip) {
  auto *it = reinterpret_cast<rbtsetiter *>(*ip);
  *ip = nullptr;
  for (header *h : it->sets) header_unref(h);
  // The database pointer is copied out because the iterator is deleted first. Its reference goes
  // last, since detaching the node and closing the version still need the engine.
  dns_db_t *db = it->common.db;
  rbtdb *r = rbt_of(db);
  node *n = node_of(it->common.node);
  r->e->detachnode(&n);
  if (it->held != nullptr) r->e->closeversion(&it->held, false);
  it->common.magic = 0;
  delete it;
  dns_db_detach(&db);
}

qel_result_t si_first(dns_rdatasetiter_t *i) {
  auto *it = reinterpret_cast<rbtsetiter *>(i);
  it->pos = 0;
  return it->sets.empty() ? QEL_R_NOMORE : QEL_R_SUCCESS;
}

qel_result_t si_next(dns_rdatasetiter_t *i) {
  auto *it = reinterpret_cast<rbtsetiter *>(i);
  // pos never passes the end, so further calls after the last set keep answering that there are no
  // more.
  if (it->pos < it->sets.size()) ++it->pos;
  return it->pos < it->sets.size() ? QEL_R_SUCCESS : QEL_R_NOMORE;
}

void si_current(dns_rdatasetiter_t *i, dns_rdataset_t *set) {
  auto *it = reinterpret_cast<rbtsetiter *>(i);
  REQUIRE(it->pos < it->sets.size());
  // Bound without taken, so the set gets a reference of its own: the same entry can be bound
  // again, and the set's header outlives the iterator.
  bind_header(rbt_of(it->common.db), it->sets[it->pos], it->common.now, dns_trust_ultimate, set);
}

const dns_rdatasetitermethods_t simethods = {si_destroy, si_first, si_next, si_current};

}  // namespace

qel_result_t db_allrdatasets(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version, std::uint32_t now,
                             dns_rdatasetiter_t **iteratorp) {
  rbtdb *r = rbt_of(db);
  // From the thread's heap, not the database's memory context: an iterator
  // lives for one node's look, and walks on several threads would meet on
  // the context's counters.
  auto *it = new (std::nothrow) rbtsetiter;
  if (it == nullptr) return QEL_R_NOMEMORY;
  now = now32(now);
  qeldb::version *v = version_of(version);
  // Opened before the sets are listed, so that the serial they are chosen by stays readable while
  // the iterator lives.
  if (v == nullptr && r->e->kind != dbkind::cache) v = it->held = r->e->currentversion();
  try {
    it->sets = r->e->allsets(node_of(node), v != nullptr ? v->serial : 1, now);
  } catch (const std::bad_alloc &) {
    // The version and the iterator are all there is to undo, as the database and the node are
    // attached only after the listing has worked.
    if (it->held != nullptr) r->e->closeversion(&it->held, false);
    delete it;
    return QEL_R_NOMEMORY;
  }
  it->common.magic = DNS_RDATASETITER_MAGIC;
  it->common.methods = &simethods;
  // dns_db_attach expects its target to be null.
  it->common.db = nullptr;
  dns_db_attach(db, &it->common.db);
  // The iterator keeps the node by a reference of its own, so the caller may detach theirs while
  // walking.
  r->e->attachnode(node_of(node));
  it->common.node = node;
  it->common.version = v;
  it->common.now = now;
  *iteratorp = &it->common;
  return QEL_R_SUCCESS;
}

void bind_allsets(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version, std::vector<header *> &scratch,
                  std::vector<dns_rdataset_t> &sets) {
  rbtdb *r = rbt_of(db);
  // The caller must name a version: none is opened here, since a walk over many nodes has to see
  // them all at one serial.
  REQUIRE(version != nullptr && r->e->kind != dbkind::cache);
  scratch.clear();
  try {
    r->e->allsets(node_of(node), version_of(version)->serial, 0, scratch);
    // Room is made before anything is bound, so emplace_back in the loop below cannot throw with
    // some references passed on and others not.
    sets.reserve(sets.size() + scratch.size());
  } catch (...) {
    // Drops the references listed so far and passes the exception on; sets keeps the elements it
    // had.
    for (header *h : scratch) header_unref(h);
    scratch.clear();
    throw;
  }
  // Each reference moves from scratch to its set. The pointers left in scratch own nothing any
  // more and are cleared by the next call.
  for (header *h : scratch) {
    dns_rdataset_t &set = sets.emplace_back();
    dns_rdataset_init(&set);
    bind_header(r, h, 0, dns_trust_ultimate, &set, true);
  }
}

// ---------------------------------------------------------------- writes

qel_result_t db_addrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version, std::uint32_t now,
                            dns_rdataset_t *rdataset, unsigned int options, dns_rdataset_t *addedrdataset) {
  rbtdb *r = rbt_of(db);
  const bool cache = r->e->kind == dbkind::cache;
  // Negative entries, of type 0, belong to a cache; a zone refuses them.
  if (rdataset->type == dns_rdatatype_any || (rdataset->type == 0 && !cache)) return QEL_R_NOTIMPLEMENTED;
  // A zone changes only through its open writing version; a cache takes entries without one.
  if (!cache && !r->e->iswriter(version_of(version))) return QEL_R_NOPERM;
  now = now32(now);
  header *h = nullptr;
  qel_result_t res = header_fromset(db->mctx, rdataset, &h);
  if (res != QEL_R_SUCCESS) return res;
  if (!cache) h->trust = dns_trust_ultimate;
  header *added = nullptr;
  // The header belongs to the engine from here on and is not released in this method, unlike the
  // one passed to subtract below.
  res = r->e->add(node_of(node), cache ? nullptr : version_of(version), h, (options & DNS_DBADD_MERGE) != 0, now,
                  &added);
  // What the node now holds comes back with a reference, whatever res says, so it must be bound or
  // dropped in every case.
  if (added != nullptr) {
    if (addedrdataset != nullptr)
      bind_header(r, added, now, dns_trust_ultimate, addedrdataset, true);
    else
      header_unref(added);
  }
  return res;
}

qel_result_t db_subtractrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                 dns_rdataset_t *rdataset, unsigned int, dns_rdataset_t *newrdataset) {
  rbtdb *r = rbt_of(db);
  if (r->e->kind == dbkind::cache) return QEL_R_NOTIMPLEMENTED;
  if (!r->e->iswriter(version_of(version))) return QEL_R_NOPERM;
  header *h = nullptr;
  qel_result_t res = header_fromset(db->mctx, rdataset, &h);
  if (res != QEL_R_SUCCESS) return res;
  header *left = nullptr;
  res = r->e->subtract(node_of(node), version_of(version), h, &left);
  // subtract only compares against these records, so the header made for the call is released
  // here, on failure too.
  header_unref(h);
  if (left != nullptr) {
    if (newrdataset != nullptr)
      bind_header(r, left, 0, dns_trust_ultimate, newrdataset, true);
    else
      header_unref(left);
  }
  return res;
}

// ---------------------------------------------------------------- loading

namespace {

// Signatures over NSEC3 sets count as well, so that they are filed under the same node as the sets
// they sign.
bool nsec3_owned(const dns_rdataset_t *set) {
  return set->type == dns_rdatatype_nsec3 || (set->type == dns_rdatatype_rrsig && set->covers == dns_rdatatype_nsec3);
}

// `shard`: the index of the owner's shard, when the loader names it.
qel_result_t load_add(rbtdb *r, const dns_name_t *name, dns_rdataset_t *rdataset, engine::bulkindex *shard) {
  engine &e = *r->e;
  const std::uint8_t *w = wire_of(name);
  const bool cache = e.kind == dbkind::cache;
  const bool nsec3 = !cache && nsec3_owned(rdataset);
  node *n = nullptr;
  // Three cases: no bulk load is running (null), the loader has named the shard, or the index is
  // found from the owner name.
  engine::bulkindex *b = e.bulk == nullptr ? nullptr : shard != nullptr ? shard : &e.bulkfor(w);
  // Without shards the loading thread alone reaches the load's nodes: no
  // reference needed on them.
  const bool counted = b == nullptr || !e.shards.empty();
  qel_result_t res;
  if (b != nullptr) {
    res = e.bulknode(*b, w, true, nsec3, &n, cache ? nullptr : e.origin, counted);
  } else {
    // Outside a bulk load, a name not within the zone's origin is refused before a node is made
    // for it.
    if (!cache && !wname_issub(w, e.origin)) return DNS_R_NOTZONETOP;
    res = e.findnode(w, true, nsec3, &n);
  }
  if (res != QEL_R_SUCCESS) return res;
  header *h = nullptr;
  // In a bulk load the header's memory comes from the index's own slab.
  res = header_fromset(r->common.mctx, rdataset, &h, b != nullptr ? b->from : nullptr);
  if (res == QEL_R_SUCCESS) {
    if (!cache) h->trust = dns_trust_ultimate;
    if (cache && h->trust == 0) h->trust = dns_trust_answer;  // a cache file carries no trust
    // Zone sets are merged, so records of one owner and type that arrive in separate calls end up
    // in one set. A cache gets no merge and no version.
    res = r->e->add(n, cache ? nullptr : version_of(r->loadversion), h, !cache, 0, nullptr);
    // Adding records that are already there is no error in a load.
    if (res == DNS_R_UNCHANGED) res = QEL_R_SUCCESS;
  }
  // Without counting, a node still marked loading was given no reference, and dropping one would
  // take somebody else's. Nodes not so marked came with one even then.
  if (counted || !n->loading) r->e->detachnode(&n);
  return res;
}

// Sets of names of different shards may be added at once: see bulkshard.cpp.
unsigned int load_setshards(void *arg, unsigned int count, std::size_t names, std::size_t bytes) {
  return static_cast<rbtdb *>(arg)->e->beginshards(count, names, bytes);
}

unsigned int load_shardof(void *arg, const dns_name_t *name) {
  engine *e = static_cast<rbtdb *>(arg)->e;
  // Without shards everything belongs to number 0. The number is an index into e->shards, as
  // load_addshard uses it.
  return e->shards.empty() ? 0 : engine::shardof(wire_of(name), (unsigned)e->shards.size());
}

// The callback for a loader that names no shard; the null makes the other overload choose the
// index by name.
qel_result_t load_add(void *arg, const dns_name_t *name, dns_rdataset_t *rdataset) {
  return load_add(static_cast<rbtdb *>(arg), name, rdataset, nullptr);
}

qel_result_t load_addshard(void *arg, unsigned int shard, const dns_name_t *name, dns_rdataset_t *rdataset) {
  engine &e = *static_cast<rbtdb *>(arg)->e;
  // A number beyond the shards falls back to choosing by name.
  return load_add(static_cast<rbtdb *>(arg), name, rdataset, shard < e.shards.size() ? e.shards[shard] : nullptr);
}

void load_aheadshard(void *arg, unsigned int shard, const unsigned char *name) {
  engine &e = *static_cast<rbtdb *>(arg)->e;
  // Outside a bulk load, or for a number beyond the shards, the call does nothing.
  if (e.bulk != nullptr && shard < e.shards.size()) e.bulkahead(*e.shards[shard], name);
}

void load_shardrun(void *arg, unsigned int shard, std::size_t seq) {
  static_cast<rbtdb *>(arg)->e->shardrun(shard, seq);
}

void load_joinruns(void *arg) { static_cast<rbtdb *>(arg)->e->joinruns(); }

}  // namespace

qel_result_t db_beginload(dns_db_t *db, dns_rdatacallbacks_t *callbacks) {
  rbtdb *r = rbt_of(db);
  // One load at a time: loadversion stays set until db_endload or db_abortload clears it.
  REQUIRE(callbacks != nullptr && r->loadversion == nullptr);
  // A zone is loaded into a new version that is committed only in db_endload. A cache has no
  // version to commit, so it gets just the plain add callback.
  if (r->e->kind != dbkind::cache) {
    version *v = nullptr;
    qel_result_t res = r->e->newversion(&v);
    if (res != QEL_R_SUCCESS) return res;
    res = r->e->beginbulk();
    if (res != QEL_R_SUCCESS) {
      // The version was opened for this load alone and must not stay open when the bulk phase
      // cannot start.
      r->e->closeversion(&v, false);
      return res;
    }
    r->loadversion = v;
    callbacks->setshards = load_setshards;
    callbacks->shardof = load_shardof;
    callbacks->addshard = load_addshard;
    callbacks->aheadshard = load_aheadshard;
    callbacks->shardrun = load_shardrun;
    callbacks->joinruns = load_joinruns;
    callbacks->shard_private = r;
  }
  // load_add has two overloads; the callback's type picks the one taking a void pointer, which is
  // the database set on the next line.
  callbacks->add = load_add;
  callbacks->add_private = r;
  return QEL_R_SUCCESS;
}

qel_result_t db_endload(dns_db_t *db, dns_rdatacallbacks_t *callbacks) {
  rbtdb *r = rbt_of(db);
  // The callbacks must be those that db_beginload filled in for this same database.
  REQUIRE(callbacks != nullptr && callbacks->add_private == r);
  // Null for a cache, whose entries were stored as they came and need no commit.
  if (r->loadversion != nullptr) {
    dns_dbversion_t *v = r->loadversion;
    r->loadversion = nullptr;
    // The bulk phase must end before the version is committed, while the load is still the
    // version's only business.
    r->e->endbulk();
    dns_db_closeversion(db, &v, true);  // through the handle: the version it replaces may be pinned
  }
  callbacks->add = nullptr;
  callbacks->add_private = nullptr;
  callbacks->shard_private = nullptr;
  return QEL_R_SUCCESS;
}

// A load that failed: everything it added goes (ours, for dns_db_load).
void db_abortload(dns_db_t *db, dns_rdatacallbacks_t *callbacks) {
  rbtdb *r = rbt_of(db);
  if (r->loadversion != nullptr) {
    version *v = version_of(r->loadversion);
    r->loadversion = nullptr;
    // endbulk is told which version is being given up, and the version is then closed without a
    // commit, so it never becomes current.
    r->e->endbulk(v);
    r->e->closeversion(&v, false);
  }
  // Callbacks are optional here, unlike in db_endload.
  if (callbacks != nullptr) {
    callbacks->add = nullptr;
    callbacks->add_private = nullptr;
    callbacks->shard_private = nullptr;
  }
}

}  // namespace qeldb

// ---------------------------------------------------------------- set iterator API

#define SIM(it) (REQUIRE(QEL_MAGIC_VALID(it, DNS_RDATASETITER_MAGIC)), (it)->methods)

// SIM checks the magic before reading the method table. The method itself clears the caller's
// pointer.
void dns_rdatasetiter_destroy(dns_rdatasetiter_t **iteratorp) {
  REQUIRE(iteratorp != nullptr);
  SIM(*iteratorp)->destroy(iteratorp);
}
qel_result_t dns_rdatasetiter_first(dns_rdatasetiter_t *it) { return SIM(it)->first(it); }
qel_result_t dns_rdatasetiter_next(dns_rdatasetiter_t *it) { return SIM(it)->next(it); }
void dns_rdatasetiter_current(dns_rdatasetiter_t *it, dns_rdataset_t *rdataset) {
  // Checked here for every implementation: binding over an associated set would lose the reference
  // it holds.
  REQUIRE(rdataset != nullptr && !dns_rdataset_isassociated(rdataset));
  SIM(it)->current(it, rdataset);
}

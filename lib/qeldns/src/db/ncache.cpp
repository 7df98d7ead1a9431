// Negative cache entries. A negative set's records are its entries, each
//   [owner wire][u16 type][u16 covers][u8 trust][u32 ttl][u16 count]
//   then count times [u16 length][data].
#include <dns/ncache.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <qel/assertions.h>

#include "rbtdb_p.h"

#include <new>
#include <vector>

using namespace qeldb;

namespace {

// Packs several record sets into one negative cache set and unpacks them again. Going in,
// make_entries serializes each (owner, set) pair and lowers the common TTL, entries_header makes
// the byte strings the records of one stored header, and dns_ncache_addsets adds that header to a
// cache node; proof_header packs a set and its signatures the same way. Going out, parse splits a
// record into pointers into its bytes, and bind_records binds a set over them. Numbers are stored
// high byte first, and parse has to keep to the layout make_entries writes.
void put16(std::vector<std::uint8_t> &v, std::uint32_t x) {
  v.push_back((std::uint8_t)(x >> 8));
  v.push_back((std::uint8_t)x);
}
std::uint32_t get16(const std::uint8_t *p) { return ((std::uint32_t)p[0] << 8) | p[1]; }
std::uint32_t get32(const std::uint8_t *p) {
  return ((std::uint32_t)p[0] << 24) | ((std::uint32_t)p[1] << 16) | ((std::uint32_t)p[2] << 8) | p[3];
}

// An entry's parts; false when it is malformed.
struct entry {
  const std::uint8_t *owner;
  unsigned ownerlen;
  std::uint16_t type, covers;
  std::uint8_t trust;
  std::uint32_t ttl;
  std::uint16_t count;
  // Points into the parsed bytes, as owner does, so an entry may not outlive the record it came
  // from.
  const std::uint8_t *records;
  std::uint32_t recsize;
};

// Walks the owner's labels to find its end, then reads the fixed fields behind it. The smallest
// entry is 12 bytes: a root owner (1 byte) and the 11 fixed ones, with recsize 0.
bool parse(const std::uint8_t *p, std::size_t n, entry &e) {
  std::size_t pos = 0;
  for (;;) {
    // A label's length can carry pos past n, so this check has to come before the next byte is
    // read.
    if (pos >= n) return false;
    std::uint8_t l = p[pos];
    if (l > 63) return false;
    pos += l + 1u;
    if (l == 0) break;
  }
  // The fixed part is type 2, covers 2, trust 1, ttl 4 and count 2, which makes 11 bytes. pos > n
  // is tested first because n - pos is unsigned and would wrap.
  if (pos > n || n - pos < 11) return false;
  e.owner = p;
  e.ownerlen = (unsigned)pos;
  e.type = (std::uint16_t)get16(p + pos);
  e.covers = (std::uint16_t)get16(p + pos + 2);
  e.trust = p[pos + 4];
  e.ttl = get32(p + pos + 5);
  e.count = (std::uint16_t)get16(p + pos + 9);
  e.records = p + pos + 11;
  e.recsize = (std::uint32_t)(n - pos - 11);
  return true;
}

void current_entry(dns_rdataset_t *neg, entry &e) {
  REQUIRE(is_dbset(neg) && (neg->attributes & DNS_RDATASETATTR_NEGATIVE) != 0);
  dns_rdata_t rd = DNS_RDATA_INIT;
  dns_rdataset_current(neg, &rd);
  // Entries were written by make_entries, so one that does not parse means damaged storage and
  // stops the program.
  RUNTIME_CHECK(parse(rd.data, rd.length, e));
}

// The new set is bound on the negative set's own header, and its TTL is capped by what the
// negative set has left: an entry stored with 3600 in a set with 200 left is given out with 200.
void bind_entry(dns_rdataset_t *neg, const entry &e, dns_rdataset_t *set) {
  bind_records(static_cast<rbtdb *>(neg->private1), neg->rdclass, static_cast<header *>(neg->private2),
               const_cast<std::uint8_t *>(e.records), e.recsize, e.count, e.type, e.covers,
               e.ttl < neg->ttl ? e.ttl : neg->ttl, e.trust, 0, set);
}

// The entries of count (owner, set) pairs; ttl is lowered to what an SOA among them allows.
qel_result_t make_entries(unsigned int count, const dns_name_t *const *owners, dns_rdataset_t *const *sets,
                          dns_ttl_t &ttl, std::vector<std::vector<std::uint8_t>> &entries) {
  try {
    for (unsigned i = 0; i < count; ++i) {
      dns_rdataset_t *s = sets[i];
      std::vector<std::uint8_t> e(owners[i]->ndata, owners[i]->ndata + owners[i]->length);
      put16(e, s->type);
      put16(e, s->covers);
      e.push_back((std::uint8_t)s->trust);
      for (int k = 3; k >= 0; --k) e.push_back((std::uint8_t)(s->ttl >> (8 * k)));
      // The count is known only after the walk, so two zero bytes hold its place and are
      // overwritten at countpos. An index is kept because the vector may move as it grows.
      std::size_t countpos = e.size();
      put16(e, 0);
      unsigned n = 0;
      for (qel_result_t res = dns_rdataset_first(s); res == QEL_R_SUCCESS; res = dns_rdataset_next(s)) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(s, &rd);
        put16(e, rd.length);
        e.insert(e.end(), rd.data, rd.data + rd.length);
        ++n;
        // The SOA's own TTL and its minimum bound the entry's life.
        if (s->type == dns_rdatatype_soa && rd.length >= 4) {
          // The minimum is the last four bytes of the SOA's data. With ttl 10800, a minimum of 300
          // and an SOA TTL of 3600, ttl becomes 300 here and stays 300 below.
          std::uint32_t minimum = get32(rd.data + rd.length - 4);
          if (minimum < ttl) ttl = minimum;
        }
      }
      if (s->type == dns_rdatatype_soa && s->ttl < ttl) ttl = s->ttl;
      // Both limits come from 16-bit fields: n has to fit the entry's count, and the whole entry
      // becomes one record. The entry is refused before it joins entries.
      if (n > 65535 || e.size() > 65535) return DNS_R_TOOMANYRECORDS;
      e[countpos] = (std::uint8_t)(n >> 8);
      e[countpos + 1] = (std::uint8_t)n;
      entries.push_back(std::move(e));
    }
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  return QEL_R_SUCCESS;
}

// recs only refers to the bytes in entries, which therefore have to live until header_fromrecords
// returns. The set is stored under type 0 with the denied type in covers. Null is taken as out of
// memory by dns_ncache_addsets.
header *entries_header(qel_mem_t *mctx, dns_rdatatype_t covers, dns_ttl_t ttl,
                       const std::vector<std::vector<std::uint8_t>> &entries) {
  std::vector<std::span<const std::uint8_t>> recs;
  try {
    for (auto &e : entries) recs.emplace_back(e.data(), e.size());
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  return header_fromrecords(mctx, 0, covers, ttl, recs);
}

}  // namespace

namespace qeldb {

// The set goes in first and its signatures second, the order proof_bind reads them back in. Both
// must be non-null, since make_entries reads each. An SOA's limits would lower the TTL here too.
header *proof_header(qel_mem_t *mctx, const dns_name_t *name, dns_rdataset_t *set, dns_rdataset_t *sigset) {
  const dns_name_t *owners[] = {name, name};
  dns_rdataset_t *sets[] = {set, sigset};
  dns_ttl_t ttl = set->ttl;
  std::vector<std::vector<std::uint8_t>> entries;
  if (make_entries(2, owners, sets, ttl, entries) != QEL_R_SUCCESS) return nullptr;
  return entries_header(mctx, set->type, ttl, entries);
}

qel_result_t proof_bind(dns_rdataset_t *owner, header *proof, dns_name_t *name, dns_rdataset_t *neg,
                        dns_rdataset_t *negsig) {
  dns_rdataset_t *out[] = {neg, negsig};
  std::uint32_t pos = 0;
  std::span<const std::uint8_t> rec;
  // header_record moves pos on, so the first round reads the set's entry and the second the
  // signatures'. Both must be present, even where the caller passes null for one of them.
  for (dns_rdataset_t *o : out) {
    entry e;
    if (!header_record(proof, pos, rec) || !parse(rec.data(), rec.size(), e)) return QEL_R_NOTFOUND;
    // Holds in the first round even when neg is null, so name is filled whether or not the set
    // itself is wanted.
    if (o == neg) {
      qel_region_t reg{const_cast<std::uint8_t *>(e.owner), e.ownerlen};
      dns_name_t found;
      dns_name_init(&found, nullptr);
      dns_name_fromregion(&found, &reg);
      // A name with a buffer gets its own copy. One without is made to point at the owner bytes
      // inside proof, and is good only as long as proof is.
      if (dns_name_hasbuffer(name)) {
        qel_result_t r = dns_name_copy(&found, name, nullptr);
        if (r != QEL_R_SUCCESS) return r;
      } else {
        dns_name_clone(&found, name);
      }
    }
    if (o != nullptr)
      bind_records(static_cast<rbtdb *>(owner->private1), owner->rdclass, proof, const_cast<std::uint8_t *>(e.records),
                   e.recsize, e.count, e.type, e.covers, e.ttl < owner->ttl ? e.ttl : owner->ttl, e.trust, 0, o);
  }
  return QEL_R_SUCCESS;
}

}  // namespace qeldb

qel_result_t dns_ncache_addsets(dns_db_t *cache, dns_dbnode_t *node, dns_rdatatype_t covers, std::uint32_t now,
                                dns_ttl_t maxttl, dns_trust_t trust, unsigned int count,
                                const dns_name_t *const *owners, dns_rdataset_t *const *sets, dns_rdataset_t *added) {
  rbtdb *r = rbt_of(cache);
  REQUIRE(r->e->kind == dbkind::cache);
  std::vector<std::vector<std::uint8_t>> entries;
  // maxttl is the starting point, and make_entries can only lower it.
  dns_ttl_t ttl = maxttl;
  qel_result_t made = make_entries(count, owners, sets, ttl, entries);
  if (made != QEL_R_SUCCESS) return made;
  header *h = entries_header(cache->mctx, covers, ttl, entries);
  if (h == nullptr) return QEL_R_NOMEMORY;
  h->trust = (std::uint8_t)trust;
  // covers 0 stands for the whole name not existing; any other value denies just that type.
  h->attributes = DNS_RDATASETATTR_NEGATIVE | (covers == 0 ? DNS_RDATASETATTR_NXDOMAIN : 0);
  header *stored = nullptr;
  qel_result_t res = r->e->add(node_of(node), nullptr, h, false, now, &stored);
  if (stored != nullptr) {
    if (added != nullptr) {
      std::uint64_t t = now_or(now);
      // expire is an absolute time, so the TTL is what remains of it: expire 1000 at time 940
      // gives 60. The test keeps an expired set at 0 where the subtraction would wrap.
      dns_ttl_t left = stored->expire > t ? (dns_ttl_t)(stored->expire - t) : 0;
      unsigned attrs = DNS_RDATASETATTR_NEGATIVE | (stored->covers == 0 ? DNS_RDATASETATTR_NXDOMAIN : 0);
      bind_records(r, cache->rdclass, stored, stored->data(), stored->size, stored->count, stored->type, stored->covers, left,
                   stored->trust, attrs, added);
    }
    // Drops the reference that add handed back, after the bind above has read the header.
    header_unref(stored);
  }
  return res;
}

void dns_ncache_current(dns_rdataset_t *ncacherdataset, dns_name_t *found, dns_rdataset_t *rdataset) {
  entry e;
  current_entry(ncacherdataset, e);
  qel_region_t reg{const_cast<std::uint8_t *>(e.owner), e.ownerlen};
  dns_name_fromregion(found, &reg);
  bind_entry(ncacherdataset, e, rdataset);
}

qel_result_t dns_ncache_getrdataset(dns_rdataset_t *ncacherdataset, const dns_name_t *name, dns_rdatatype_t type,
                                    dns_rdataset_t *rdataset) {
  REQUIRE(is_dbset(ncacherdataset));
  dns_rdataset_t walk;
  dns_rdataset_init(&walk);
  // The walk runs on a clone, so the caller's position in its own set does not move.
  dns_rdataset_clone(ncacherdataset, &walk);
  qel_result_t found = QEL_R_NOTFOUND;
  for (qel_result_t r = dns_rdataset_first(&walk); r == QEL_R_SUCCESS; r = dns_rdataset_next(&walk)) {
    entry e;
    current_entry(&walk, e);
    if (e.type != type || !wname_equal(e.owner, name->ndata)) continue;
    // Bound before walk is disassociated, since the binding takes its header and database from
    // walk. Without a match rdataset stays as it was.
    bind_entry(&walk, e, rdataset);
    found = QEL_R_SUCCESS;
    break;
  }
  dns_rdataset_disassociate(&walk);
  return found;
}

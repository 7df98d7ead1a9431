// Record slabs: count, then (length, data) per record, after a reserved header.
#include <dns/rdata.h>
#include <dns/rdataslab.h>
#include <dns/result.h>
#include <qel/mem.h>

#include <cstring>
#include <vector>

namespace {

// Packs the records of one rdataset into a single block of memory, and merges, subtracts, compares
// and iterates such blocks. Reading a slab yields pointer and length pairs that still point into
// it; a changed set is written by build into a fresh allocation, so input slabs stay untouched. A
// slab can also be bound to a dns_rdataset_t through a method table whose cursor lives in the
// rdataset's private fields. The slab does not record its header size, so callers must pass the
// same reservelen it was built with.
struct item {
  const unsigned char *p;
  unsigned int len;
};

// High byte first, whatever the host's order: the bytes 0x01 0x2C give 300.
unsigned int get16(const unsigned char *p) { return (unsigned int)((p[0] << 8) | p[1]); }

// The items borrow the slab's memory, so the slab must outlive the vector. Count and lengths are
// followed as stored, with no end to check against, so the slab must be whole.
void items(const unsigned char *slab, unsigned int reservelen, std::vector<item> *out) {
  const unsigned char *p = slab + reservelen;
  unsigned int n = get16(p);
  p += 2;
  out->clear();
  out->reserve(n);
  for (unsigned int i = 0; i < n; i++) {
    unsigned int l = get16(p);
    out->push_back({p + 2, l});
    p += 2 + l;
  }
}

bool same(const item &a, const item &b) {
  return a.len == b.len && (a.len == 0 || std::memcmp(a.p, b.p, a.len) == 0);
}

// Equality is what dns_rdata_casecompare decides for this class and type, where same looks at
// nothing but the bytes.
bool caseequal(const item &a, const item &b, dns_rdataclass_t rdclass, dns_rdatatype_t type) {
  dns_rdata_t ra = DNS_RDATA_INIT, rb = DNS_RDATA_INIT;
  qel_region_t r1 = {const_cast<unsigned char *>(a.p), a.len};
  qel_region_t r2 = {const_cast<unsigned char *>(b.p), b.len};
  dns_rdata_fromregion(&ra, rdclass, type, &r1);
  dns_rdata_fromregion(&rb, rdclass, type, &r2);
  return dns_rdata_casecompare(&ra, &rb) == 0;
}

// A new slab of the header at `header` and the given items.
qel_result_t build(const unsigned char *header, unsigned int reservelen,
                   const std::vector<item> &list, qel_mem_t *mctx, unsigned char **out) {
  // With reservelen 8 and records of 4 and 16 bytes this comes to 8 + 2 + (2 + 4) + (2 + 16) = 34.
  unsigned int size = reservelen + 2;
  for (auto &it : list) size += 2 + it.len;
  auto *s = (unsigned char *)qel_mem_allocate(mctx, size);
  if (s == nullptr) return QEL_R_NOMEMORY;
  // Without a header to copy, the reserved bytes are zeroed; dns_rdataslab_fromrdataset relies on
  // this.
  if (reservelen > 0) {
    if (header != nullptr)
      std::memcpy(s, header, reservelen);
    else
      std::memset(s, 0, reservelen);
  }
  unsigned char *p = s + reservelen;
  // The count has two bytes, so a list above 65535 would wrap. Two callers check that first, and
  // subtract can only shrink a list that already fitted.
  p[0] = (unsigned char)(list.size() >> 8);
  p[1] = (unsigned char)list.size();
  p += 2;
  for (auto &it : list) {
    p[0] = (unsigned char)(it.len >> 8);
    p[1] = (unsigned char)it.len;
    if (it.len > 0) std::memcpy(p + 2, it.p, it.len);
    p += 2 + it.len;
  }
  *out = s;
  return QEL_R_SUCCESS;
}

// Slab binding: private1 = slab data (after the header), private2 = next
// record, privateuint4 = records left, private5 = current record.
void slab_disassociate(dns_rdataset_t *) {}
// Sets the cursor, so it must succeed before slab_current or slab_next is used.
qel_result_t slab_first(dns_rdataset_t *s) {
  auto *p = static_cast<const unsigned char *>(s->private1);
  unsigned int n = get16(p);
  if (n == 0) return QEL_R_NOMORE;
  s->privateuint4 = n;
  s->private5 = const_cast<unsigned char *>(p + 2);
  return QEL_R_SUCCESS;
}
qel_result_t slab_next(dns_rdataset_t *s) {
  // The current record counts among those left. With 3 records, slab_first sets 3, two calls here
  // succeed, and the third sets 0 and ends; slab_current then fails its REQUIRE until slab_first
  // runs again.
  if (s->privateuint4 <= 1) {
    s->privateuint4 = 0;
    return QEL_R_NOMORE;
  }
  auto *cur = static_cast<unsigned char *>(s->private5);
  s->private5 = cur + 2 + get16(cur);
  s->privateuint4--;
  return QEL_R_SUCCESS;
}
void slab_current(dns_rdataset_t *s, dns_rdata_t *rdata) {
  auto *cur = static_cast<unsigned char *>(s->private5);
  REQUIRE(cur != nullptr && s->privateuint4 > 0);
  qel_region_t r = {cur + 2, get16(cur)};
  dns_rdata_fromregion(rdata, s->rdclass, s->type, &r);
}
void slab_clone(dns_rdataset_t *source, dns_rdataset_t *target) {
  *target = *source;
  // The clone shares the slab but not the position, so it needs its own slab_first.
  target->private5 = nullptr;
  target->privateuint4 = 0;
}
unsigned int slab_count(dns_rdataset_t *s) {
  return get16(static_cast<const unsigned char *>(s->private1));
}

const unsigned char *slab_packed(const dns_rdataset_t *s, unsigned int *count) {
  auto *p = static_cast<const unsigned char *>(s->private1);
  *count = get16(p);
  return p + 2;
}

// The address of this table also marks a rdataset as slab-bound, which dns_rdataslab_of tests.
dns_rdatasetmethods_t slab_methods = {slab_disassociate, slab_first, slab_next, slab_current, slab_clone,
                                      slab_count,        nullptr,    nullptr,   nullptr,      nullptr,
                                      nullptr,           nullptr,    nullptr,   slab_packed};

}  // namespace

qel_result_t dns_rdataslab_fromrdataset(dns_rdataset_t *rdataset, qel_mem_t *mctx,
                                        qel_region_t *region, unsigned int reservelen) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  std::vector<item> list;
  qel_result_t r;
  for (r = dns_rdataset_first(rdataset); r == QEL_R_SUCCESS; r = dns_rdataset_next(rdataset)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rd);
    // Just the pointer is kept, so the record's bytes must stay in place until build has copied
    // them.
    item it = {rd.data, rd.length};
    bool dup = false;
    for (auto &o : list)
      if (same(o, it)) {
        dup = true;
        break;
      }
    if (!dup) list.push_back(it);
  }
  // QEL_R_NOMORE is the normal end of the walk. An empty rdataset ends at once and gives a slab
  // with count 0.
  if (r != QEL_R_NOMORE) return r;
  if (list.size() > 65535) return QEL_R_NOSPACE;
  unsigned char *s;
  if ((r = build(nullptr, reservelen, list, mctx, &s)) != QEL_R_SUCCESS) return r;
  region->base = s;
  region->length = dns_rdataslab_size(s, reservelen);
  return QEL_R_SUCCESS;
}

// Walks the length fields. For the 34-byte slab worked out in build, off goes 2, 8, 26, and adding
// the 8 reserved bytes gives 34.
unsigned int dns_rdataslab_size(const unsigned char *slab, unsigned int reservelen) {
  const unsigned char *p = slab + reservelen;
  unsigned int n = get16(p);
  unsigned int off = 2;
  for (unsigned int i = 0; i < n; i++) off += 2 + get16(p + off);
  return reservelen + off;
}

unsigned int dns_rdataslab_count(const unsigned char *slab, unsigned int reservelen) {
  return get16(slab + reservelen);
}

qel_result_t dns_rdataslab_merge(const unsigned char *oslab, const unsigned char *nslab,
                                 unsigned int reservelen, qel_mem_t *mctx,
                                 dns_rdataclass_t rdclass, dns_rdatatype_t type,
                                 unsigned int flags, unsigned char **tslabp) {
  (void)rdclass;
  (void)type;
  REQUIRE(tslabp != nullptr && *tslabp == nullptr);
  std::vector<item> olist, nlist;
  items(oslab, reservelen, &olist);
  items(nslab, reservelen, &nlist);
  unsigned int added = 0;
  std::vector<item> out = olist;
  for (auto &it : nlist) {
    bool dup = false;
    // Searching out rather than olist also drops repeats within the new slab: old A, B and new B,
    // C, C give A, B, C.
    for (auto &o : out)
      if (same(o, it)) {
        dup = true;
        break;
      }
    if (!dup) {
      out.push_back(it);
      added++;
    }
  }
  // Nothing is allocated here and *tslabp stays null. DNS_RDATASLAB_FORCE asks for a copy even
  // when no record was added.
  if (added == 0 && (flags & DNS_RDATASLAB_FORCE) == 0) return DNS_R_UNCHANGED;
  if (out.size() > 65535) return QEL_R_NOSPACE;
  return build(oslab, reservelen, out, mctx, tslabp);
}

qel_result_t dns_rdataslab_subtract(const unsigned char *mslab, const unsigned char *sslab,
                                    unsigned int reservelen, qel_mem_t *mctx,
                                    dns_rdataclass_t rdclass, dns_rdatatype_t type,
                                    unsigned int flags, unsigned char **tslabp) {
  REQUIRE(tslabp != nullptr && *tslabp == nullptr);
  std::vector<item> mlist, slist, out;
  items(mslab, reservelen, &mlist);
  items(sslab, reservelen, &slist);
  bool exact = (flags & DNS_RDATASLAB_EXACT) != 0;
  for (auto &it : mlist) {
    bool gone = false;
    for (auto &s : slist)
      if (exact ? same(it, s) : caseequal(it, s, rdclass, type)) {
        gone = true;
        break;
      }
    if (!gone) out.push_back(it);
  }
  // Tested before the unchanged case, so an empty mslab also reports DNS_R_NXRRSET. No slab with
  // count 0 is produced here.
  if (out.empty()) return DNS_R_NXRRSET;
  if (out.size() == mlist.size()) return DNS_R_UNCHANGED;
  return build(mslab, reservelen, out, mctx, tslabp);
}

// Reserved headers are left out of the comparison, but record order counts: A, B differs from B,
// A.
bool dns_rdataslab_equal(const unsigned char *slab1, const unsigned char *slab2,
                         unsigned int reservelen) {
  unsigned int s1 = dns_rdataslab_size(slab1, reservelen) - reservelen;
  unsigned int s2 = dns_rdataslab_size(slab2, reservelen) - reservelen;
  return s1 == s2 && std::memcmp(slab1 + reservelen, slab2 + reservelen, s1) == 0;
}

bool dns_rdataslab_equalx(const unsigned char *slab1, const unsigned char *slab2,
                          unsigned int reservelen, dns_rdataclass_t rdclass,
                          dns_rdatatype_t type) {
  std::vector<item> a, b;
  items(slab1, reservelen, &a);
  items(slab2, reservelen, &b);
  if (a.size() != b.size()) return false;
  // Order does not matter here. Searching one way is enough when the counts match and the records
  // within a slab are distinct.
  for (auto &x : a) {
    bool found = false;
    for (auto &y : b)
      if (caseequal(x, y, rdclass, type)) {
        found = true;
        break;
      }
    if (!found) return false;
  }
  return true;
}

// The pointer is already past the reserved header, so slab functions given it need a reservelen of
// 0.
const unsigned char *dns_rdataslab_of(const dns_rdataset_t *rdataset) {
  return rdataset->methods == &slab_methods ? static_cast<const unsigned char *>(rdataset->private1) : nullptr;
}

void dns_rdataslab_tordataset(const unsigned char *slab, unsigned int reservelen,
                              dns_rdataclass_t rdclass, dns_rdatatype_t type,
                              dns_rdatatype_t covers, dns_ttl_t ttl, dns_rdataset_t *rdataset) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods == nullptr);
  rdataset->methods = &slab_methods;
  rdataset->rdclass = rdclass;
  rdataset->type = type;
  rdataset->covers = covers;
  rdataset->ttl = ttl;
  // The rdataset borrows the slab, and slab_disassociate releases nothing, so the slab must
  // outlive the rdataset and its clones.
  rdataset->private1 = const_cast<unsigned char *>(slab + reservelen);
  rdataset->private5 = nullptr;
  rdataset->privateuint4 = 0;
}

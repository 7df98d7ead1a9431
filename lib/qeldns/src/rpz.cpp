// Response policy zones: the policy and type texts, the meaning of CNAME
// policy data, the address-trigger encoding and the per-database index of
// address triggers that dns_db_rpz_findips searches.

#include <dns/rpz.h>

#include "db/nameutil.h"
#include "db/rbtdb_p.h"

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/log.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/zone.h>
#include <qel/assertions.h>
#include <qel/list.h>
#include <qel/log.h>
#include <qel/thread_annotations.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <vector>

namespace {

// Turns the address, name-server-address and name-server-name triggers of a policy zone into an
// index and answers whether an address set hits one. A lookup first gets the index for its
// database version, building it by walking the names below rpz-ip, rpz-nsip and rpz-nsdname when
// the stored one is older. IPv4 and IPv6 share one 128-bit key space, so a hit is a hash lookup of
// the masked address for one prefix length after another, longest first. Candidates are then
// checked in the database itself, and the winner is recorded with its references in the caller's
// state, where later calls compare against it.
constexpr const char *kBadTrigger = "rpz %s: invalid address trigger '%s' ignored";

// The position of a word is the policy value dns_rpz_str2policy returns, so the order must follow
// dns_rpz_policy_t.
constexpr const char *kPolicyWords[] = {"given", "disabled", "passthru", "nxdomain", "nodata", "cname"};
// Indexed directly by policy value; the last entry must be the one for DNS_RPZ_POLICY_ERROR, the
// upper bound dns_rpz_policy2str checks.
constexpr const char *kPolicyTexts[] = {"GIVEN", "DISABLED", "PASSTHRU",       "NXDOMAIN", "NODATA",
                                        "CNAME", "RECORDS",  "WILDCARD-CNAME", "MISS",     "ERROR"};
constexpr const char *kTypeTexts[] = {"NONE", "QNAME", "IP", "NSDNAME", "NSIP"};

const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// ---- the encoding of address owners ----

bool label_decimal(const dns_label_t &l, unsigned max, unsigned *out) {
  // With at most three digits v stays below 1000 and cannot overflow. Leading zeros are accepted,
  // so "024" and "24" give the same number.
  if (l.length < 2 || l.length > 4) return false;  // the length byte, then 1-3 digits
  unsigned v = 0;
  for (unsigned i = 1; i < l.length; i++) {
    unsigned char c = l.base[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

// Reads a label of one to four hex digits in either case; four digits reach at most 0xffff, so the
// value fits one IPv6 group.
bool label_hex16(const dns_label_t &l, unsigned *out) {
  if (l.length < 2 || l.length > 5) return false;
  unsigned v = 0;
  for (unsigned i = 1; i < l.length; i++) {
    unsigned char c = l.base[i];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    v = v * 16 + d;
  }
  *out = v;
  return true;
}

// Compares a label with text, ignoring ASCII case. Just the label is folded, so text has to be
// given in lower case.
bool label_is(const dns_label_t &l, const char *text) {
  std::size_t n = std::strlen(text);
  if (l.length != n + 1) return false;
  for (std::size_t i = 0; i < n; i++) {
    unsigned char c = l.base[i + 1];
    if (c >= 'A' && c <= 'Z') c = (unsigned char)(c + 32);
    if (c != (unsigned char)text[i]) return false;
  }
  return true;
}

// Tells whether the bits from position prefix to the end are clear, counting from the top bit of
// addr[0]. With prefix 128 the loop does not run and the answer is true.
bool hostbits_zero(const std::uint8_t addr[16], int prefix) {
  for (int bit = prefix; bit < 128; bit++) {
    if ((addr[bit / 8] & (0x80u >> (bit % 8))) != 0) return false;
  }
  return true;
}

// Copies in with the bits after prefix cleared, which is the form the index keys have.
void mask(const std::uint8_t in[16], int prefix, std::uint8_t out[16]) {
  for (int i = 0; i < 16; i++) {
    // The number of prefix bits that fall in byte i: for prefix 116, byte 13 has 8, byte 14 has 4
    // and byte 15 has 0.
    int bits = std::clamp(prefix - i * 8, 0, 8);
    // Shifting 0xff00 right and keeping the low byte gives the mask: 8 bits give 0xff, 4 bits give
    // 0xf0 and 0 bits give 0x00.
    out[i] = (std::uint8_t)(in[i] & (std::uint8_t)(0xff00u >> bits));
  }
}

// ---- the index ----

struct addrkey {
  std::uint8_t addr[16];
  int prefix;
  // The bytes are compared whole, so both keys must have their host bits cleared or equal prefixes
  // would not meet.
  bool operator==(const addrkey &o) const { return prefix == o.prefix && std::memcmp(addr, o.addr, 16) == 0; }
};
struct addrkey_hash {
  std::size_t operator()(const addrkey &k) const {
    std::uint64_t a, b;
    // Copied rather than cast, since the byte array need not be aligned for a 64-bit read. Byte
    // order changes the hash but not the equality.
    std::memcpy(&a, k.addr, 8);
    std::memcpy(&b, k.addr + 8, 8);
    return (std::size_t)((a * 0x9e3779b97f4a7c15ull) ^ (b + 0x632be59bd9b4e019ull + (std::uint64_t)k.prefix));
  }
};

using owner = std::vector<std::uint8_t>;  // wire form

// The triggers of one kind. A lookup walks lengths and probes map once for a length, so its cost
// follows the number of different prefix lengths and not the number of triggers.
struct addrtable {
  std::vector<int> lengths;  // present prefix lengths, longest first
  // Owners of one prefix, the later-sorting first (they win).
  std::unordered_map<addrkey, std::vector<owner>, addrkey_hash> map;
  bool v4 = false, v6 = false;

  // Files one owner name under its prefix. The address must already have clear host bits, which
  // dns_rpz_parse_ip ensures.
  void add(const std::uint8_t addr[16], int prefix, const dns_name_t *name) {
    addrkey k;
    std::memcpy(k.addr, addr, 16);
    k.prefix = prefix;
    auto &owners = map[k];
    // Different spellings can name the same prefix, such as 24.0.2.0.192 and 024.0.2.0.192, so a
    // key holds a list. The wire form is copied, as the iterator reuses its name.
    owners.emplace_back(name->ndata, name->ndata + name->length);
    std::sort(owners.begin(), owners.end(),
              [](const owner &a, const owner &b) { return qeldb::wname_compare(a.data(), b.data()) > 0; });
    if (std::find(lengths.begin(), lengths.end(), prefix) == lengths.end()) {
      lengths.push_back(prefix);
      // Longest first is what lets dns_db_rpz_findips stop at its first hit for an address.
      std::sort(lengths.begin(), lengths.end(), std::greater<>());
    }
    bool mapped = std::memcmp(addr, kMapped, prefix >= 96 ? 12 : (prefix + 7) / 8) == 0;
    if (mapped) v4 = true;
    // A short prefix can span both families: ::/64 also contains the mapped IPv4 range and sets
    // both flags, while an IPv4 /24, held as 120, sets v4 alone.
    if (prefix < 96 || !mapped) v6 = true;
  }
};

}  // namespace

namespace qeldb {

// The index of one database version. It is filled by build_table and then shared as const, so
// readers use it without a lock while they hold their shared_ptr.
struct rpztable {
  std::uint32_t serial = 0;
  addrtable ip, nsip;
  bool nsdname = false;
  // Sums up which trigger kinds exist as DNS_RPZ_HAVE_ bits. These are ORed into the request
  // state, so they can add bits but not clear them.
  unsigned int kinds() const {
    return (ip.map.empty() ? 0 : DNS_RPZ_HAVE_IP) | (nsip.v4 ? DNS_RPZ_HAVE_NSIPv4 : 0) |
           (nsip.v6 ? DNS_RPZ_HAVE_NSIPv6 : 0) | (nsdname ? DNS_RPZ_HAVE_NSDNAME : 0);
  }
};

}  // namespace qeldb

namespace {

using qeldb::rpztable;

// True if the node has at least one rdataset at this version. A failure to create the iterator
// counts as no data.
bool node_hasdata(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version) {
  dns_rdatasetiter_t *it = nullptr;
  if (dns_db_allrdatasets(db, node, version, 0, &it) != QEL_R_SUCCESS) return false;
  bool has = dns_rdatasetiter_first(it) == QEL_R_SUCCESS;
  dns_rdatasetiter_destroy(&it);
  return has;
}

// Visits every node below base (not base itself) that holds data at
// version; fn returns false to stop.
template <typename Fn>
void for_each_below(dns_db_t *db, dns_dbversion_t *version, const dns_name_t *base, Fn fn) {
  dns_dbiterator_t *it = nullptr;
  if (dns_db_createiterator(db, 0, &it) != QEL_R_SUCCESS) return;
  dns_fixedname_t fixed;
  dns_name_t *name = dns_fixedname_initname(&fixed);
  qel_result_t r = dns_dbiterator_seek(it, base);
  // The base name need not exist as a node of its own, so not finding it does not end the walk.
  if (r == QEL_R_NOTFOUND) r = QEL_R_SUCCESS;
  while (r == QEL_R_SUCCESS) {
    dns_dbnode_t *node = nullptr;
    r = dns_dbiterator_current(it, &node, name);
    // DNS_R_NEWORIGIN still delivers a node and a name, so it is handled like success.
    if (r != QEL_R_SUCCESS && r != DNS_R_NEWORIGIN) break;
    bool below = dns_name_issubdomain(name, base);
    bool go = true;
    if (below && !dns_name_equal(name, base) && node_hasdata(db, node, version)) go = fn(name);
    dns_db_detachnode(db, &node);
    // The walk relies on the database order keeping a subtree together, so the first name outside
    // base ends it. The node has been released by then on either way out.
    if (!below || !go) break;
    r = dns_dbiterator_next(it);
  }
  dns_dbiterator_destroy(&it);
}

// Fills table from the names below label, which is taken relative to the zone's origin. Names that
// don't parse as addresses are logged and left out; the rest still load.
void build_addrs(dns_db_t *db, dns_dbversion_t *version, const char *label, addrtable *table) {
  dns_fixedname_t fixed;
  dns_name_t *base = dns_fixedname_initname(&fixed);
  if (dns_name_fromstring2(base, label, dns_db_origin(db), 0, nullptr) != QEL_R_SUCCESS) return;
  for_each_below(db, version, base, [&](const dns_name_t *name) {
    std::uint8_t addr[16];
    int prefix;
    if (dns_rpz_parse_ip(name, base, addr, &prefix) == QEL_R_SUCCESS) {
      table->add(addr, prefix, name);
    } else if (qel_log_wouldlog(dns_lctx, QEL_LOG_WARNING)) {
      char zbuf[DNS_NAME_FORMATSIZE], obuf[DNS_NAME_FORMATSIZE];
      dns_name_format(dns_db_origin(db), zbuf, sizeof(zbuf));
      dns_name_format(name, obuf, sizeof(obuf));
      qel_log_write(dns_lctx, DNS_LOGCATEGORY_RPZ, DNS_LOGMODULE_DB, QEL_LOG_WARNING, kBadTrigger, zbuf, obuf);
    }
    // A bad trigger doesn't stop the walk.
    return true;
  });
}

// Builds a complete index from the database at version. Nothing is published here, so table_for
// can call it without holding rpzlock.
std::shared_ptr<const rpztable> build_table(dns_db_t *db, dns_dbversion_t *version, std::uint32_t serial) {
  auto t = std::make_shared<rpztable>();
  t->serial = serial;
  build_addrs(db, version, "rpz-ip", &t->ip);
  build_addrs(db, version, "rpz-nsip", &t->nsip);
  dns_fixedname_t fixed;
  dns_name_t *base = dns_fixedname_initname(&fixed);
  if (dns_name_fromstring2(base, "rpz-nsdname", dns_db_origin(db), 0, nullptr) == QEL_R_SUCCESS) {
    for_each_below(db, version, base, [&](const dns_name_t *) {
      t->nsdname = true;
      // One name with data is enough for the flag, so the walk stops there.
      return false;
    });
  }
  return t;
}

// The index for a version of a zone database, rebuilt when a newer version
// asks; a reader of an older version may see a newer index, which is why
// every candidate is confirmed at the reader's version.
std::shared_ptr<const rpztable> table_for(dns_db_t *db, dns_dbversion_t *version) {
  if (!qeldb::is_rbt(db)) return nullptr;
  qeldb::rbtdb *rdb = qeldb::rbt_of(db);
  if (rdb->e->kind != qeldb::dbkind::zone) return nullptr;
  dns_dbversion_t *ver = version;
  // With no version given, the current one is opened here and has to be closed again before
  // returning.
  if (ver == nullptr) dns_db_currentversion(db, &ver);
  std::uint32_t serial = rdb->e->serialof(qeldb::version_of(ver));
  std::shared_ptr<const rpztable> t;
  {
    // The lock covers just the copy of the pointer; the shared_ptr keeps the table alive if
    // another thread replaces it.
    qel::lock_guard g(rdb->rpzlock);
    t = rdb->rpz;
  }
  if (t == nullptr || t->serial < serial) {
    // Built outside the lock: two builders of one version make equal tables.
    try {
      auto fresh = build_table(db, ver, serial);
      qel::lock_guard g(rdb->rpzlock);
      // Checked again under the lock, because another thread may have published the same or a
      // newer version during the build, and a newer index must not be replaced by an older one.
      if (rdb->rpz == nullptr || rdb->rpz->serial < serial) {
        rdb->rpz = fresh;
        rdb->rpzkinds.store(fresh->kinds(), std::memory_order_relaxed);
        // Stored last and with release order: a reader that sees this serial with acquire order
        // then also sees the kinds stored before it.
        rdb->rpzserial.store(serial, std::memory_order_release);
      }
      t = rdb->rpz;
    } catch (const std::bad_alloc &) {
      // Out of memory: the older table (or none) answers until the next
      // lookup builds this version's.
    }
  }
  if (version == nullptr) dns_db_closeversion(db, &ver, false);
  return t;
}

bool rdataset_bound(const dns_rdataset_t *s) { return s != nullptr && dns_rdataset_isassociated(s); }

// The policy data at a node: its first CNAME set, else its first set.
bool policy_set(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version, dns_rdataset_t *out) {
  dns_rdatasetiter_t *it = nullptr;
  if (dns_db_allrdatasets(db, node, version, 0, &it) != QEL_R_SUCCESS) return false;
  bool found = false;
  for (qel_result_t r = dns_rdatasetiter_first(it); r == QEL_R_SUCCESS; r = dns_rdatasetiter_next(it)) {
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    dns_rdatasetiter_current(it, &set);
    // The first set is kept as a fallback and gives way to a CNAME found later. The old binding of
    // out is dropped before the new clone, so out must arrive initialised and unbound.
    if (set.type == dns_rdatatype_cname || !found) {
      if (found) dns_rdataset_disassociate(out);
      dns_rdataset_clone(&set, out);
      found = true;
    }
    // Remembered before the set is disassociated, after which its type should not be read.
    bool cname = set.type == dns_rdatatype_cname;
    dns_rdataset_disassociate(&set);
    if (cname) break;
  }
  dns_rdatasetiter_destroy(&it);
  return found;
}

}  // namespace

// Maps a configuration word to its policy, ignoring case. Null and unknown words, including
// result-only ones such as "records", give DNS_RPZ_POLICY_ERROR.
dns_rpz_policy_t dns_rpz_str2policy(const char *str) {
  if (str == nullptr) return DNS_RPZ_POLICY_ERROR;
  for (int i = 0; i < (int)(sizeof(kPolicyWords) / sizeof(kPolicyWords[0])); i++) {
    if (strcasecmp(str, kPolicyWords[i]) == 0) return (dns_rpz_policy_t)i;
  }
  return DNS_RPZ_POLICY_ERROR;
}

const char *dns_rpz_policy2str(dns_rpz_policy_t policy) {
  if (policy < 0 || policy > DNS_RPZ_POLICY_ERROR) return "UNKNOWN";
  return kPolicyTexts[policy];
}

const char *dns_rpz_type2str(dns_rpz_type_t type) {
  if (type < 0 || type > DNS_RPZ_TYPE_NSIP) return "UNKNOWN";
  return kTypeTexts[type];
}

// Reads the policy from the first CNAME of the set. A target without special meaning is
// DNS_RPZ_POLICY_RECORD, so the CNAME is itself the answer data.
dns_rpz_policy_t dns_rpz_decode_cname(dns_rpz_zone_t *rpz, dns_rdataset_t *rdataset, const dns_name_t *selfname) {
  REQUIRE(rpz != nullptr && rdataset != nullptr);
  if (dns_rdataset_first(rdataset) != QEL_R_SUCCESS) return DNS_RPZ_POLICY_ERROR;
  dns_rdata_t rdata;
  dns_rdata_init(&rdata);
  dns_rdataset_current(rdataset, &rdata);
  dns_rdata_cname_t cname;
  if (dns_rdata_tostruct(&rdata, &cname, nullptr) != QEL_R_SUCCESS) return DNS_RPZ_POLICY_ERROR;
  dns_rpz_policy_t policy = DNS_RPZ_POLICY_RECORD;
  unsigned int labels = dns_name_countlabels(&cname.cname);
  // The root label counts as one, so a single label means the root name.
  if (labels == 1) {
    policy = DNS_RPZ_POLICY_NXDOMAIN;  // CNAME .
  } else if (dns_name_iswildcard(&cname.cname)) {
    // "*." has two labels and means NODATA; "*.example.com." has four and is a wildcard rewrite.
    policy = labels == 2 ? DNS_RPZ_POLICY_NODATA : DNS_RPZ_POLICY_WILDCNAME;
  } else if (dns_name_equal(&cname.cname, &rpz->passthru) ||
             (selfname != nullptr && dns_name_equal(&cname.cname, selfname))) {
    policy = DNS_RPZ_POLICY_PASSTHRU;
  }
  dns_rdata_freestruct(&cname);
  return policy;
}

qel_result_t dns_rpz_parse_ip(const dns_name_t *owner, const dns_name_t *base, std::uint8_t addr[16], int *prefix) {
  if (!dns_name_issubdomain(owner, base) || dns_name_equal(owner, base)) return QEL_R_NOTFOUND;
  unsigned int n = dns_name_countlabels(owner) - dns_name_countlabels(base);  // LEN and the address labels
  if (n < 2) return DNS_R_BADNAME;
  dns_label_t l;
  dns_name_getlabel(owner, 0, &l);
  unsigned len;
  // The length label is checked before its family is known, so 128 is the limit here and IPv4 is
  // narrowed to 32 below. A zero length is refused.
  if (!label_decimal(l, 128, &len) || len == 0) return DNS_R_BADNAME;
  std::memset(addr, 0, 16);
  unsigned int alabels = n - 1;
  bool zz = false;
  // "zz" must be looked for first: four labels mean IPv4 unless one of them is "zz", which makes
  // them a shortened IPv6 address.
  for (unsigned int i = 1; i <= alabels; i++) {
    dns_name_getlabel(owner, i, &l);
    if (label_is(l, "zz")) zz = true;
  }
  if (alabels == 4 && !zz) {
    if (len > 32) return DNS_R_BADNAME;
    std::memcpy(addr, kMapped, 12);
    for (unsigned int i = 0; i < 4; i++) {
      unsigned octet;
      dns_name_getlabel(owner, 1 + i, &l);
      if (!label_decimal(l, 255, &octet)) return DNS_R_BADNAME;
      // Label 1 is the lowest octet and goes to addr[15]; label 4 goes to addr[12].
      addr[15 - i] = (std::uint8_t)octet;
    }
    len += 96;
  } else {
    // Without "zz" all eight groups must be written out. With it at most six others may be, so
    // "zz" stands for at least two groups.
    if (alabels > 8 || (!zz && alabels != 8) || (zz && alabels > 7)) return DNS_R_BADNAME;
    // Groups from the lowest; "zz" stands for the zero groups that make eight.
    unsigned groups[8] = {};
    unsigned g = 0;
    bool seen = false;
    for (unsigned int i = 1; i <= alabels; i++) {
      dns_name_getlabel(owner, i, &l);
      if (label_is(l, "zz")) {
        if (seen) return DNS_R_BADNAME;
        seen = true;
        // For zz.db8.2001 there are three labels, so "zz" skips 8 - 2 = 6 groups and db8 and 2001
        // land in groups 6 and 7. Refusing a second "zz" keeps g within the array.
        g += 8 - (alabels - 1);
        continue;
      }
      unsigned v;
      if (!label_hex16(l, &v)) return DNS_R_BADNAME;
      groups[g++] = v;
    }
    if (g != 8) return DNS_R_BADNAME;
    for (unsigned i = 0; i < 8; i++) {
      addr[14 - 2 * i] = (std::uint8_t)(groups[i] >> 8);
      addr[15 - 2 * i] = (std::uint8_t)(groups[i] & 0xff);
    }
  }
  // 24.1.2.0.192 is refused here, since its last octet lies outside the /24. A key with host bits
  // set would not be found by a masked lookup.
  if (!hostbits_zero(addr, (int)len)) return DNS_R_BADNAME;
  *prefix = (int)len;
  return QEL_R_SUCCESS;
}

// Appends a zeroed zone entry to the list. The list owns it, and the caller gets a pointer to fill
// in the rest, such as num, which dns_db_rpz_findips uses as precedence.
qel_result_t dns_rpz_zone_new(dns_rpz_zones_t *zones, qel_mem_t *mctx, dns_rpz_zone_t **rpzp) {
  REQUIRE(zones != nullptr && rpzp != nullptr && *rpzp == nullptr);
  auto *rpz = static_cast<dns_rpz_zone_t *>(qel_mem_get(mctx, sizeof(dns_rpz_zone_t)));
  if (rpz == nullptr) return QEL_R_NOMEMORY;
  std::memset(rpz, 0, sizeof(*rpz));
  for (dns_name_t *n : {&rpz->origin, &rpz->nsdname, &rpz->passthru, &rpz->cname}) dns_name_init(n, nullptr);
  qel_list_append(*zones, rpz, &dns_rpz_zone_t::link);
  *rpzp = rpz;
  return QEL_R_SUCCESS;
}

void dns_rpz_zones_free(dns_rpz_zones_t *zones, qel_mem_t *mctx) {
  dns_rpz_zone_t *rpz = zones->head;
  while (rpz != nullptr) {
    // Read before the entry is freed.
    dns_rpz_zone_t *next = rpz->link.next;
    for (dns_name_t *n : {&rpz->origin, &rpz->nsdname, &rpz->passthru, &rpz->cname}) {
      // Names without the dynamic attribute don't own their memory and must not be freed here.
      if ((n->attributes & DNS_NAMEATTR_DYNAMIC) != 0) dns_name_free(n, mctx);
    }
    qel_mem_put(mctx, rpz, sizeof(*rpz));
    rpz = next;
  }
  zones->head = zones->tail = nullptr;
}

// Creates the state of a request with no match yet. The caller must still set m.rdataset before
// dns_db_rpz_findips, which requires it.
qel_result_t dns_rpz_st_create(qel_mem_t *mctx, dns_rpz_st_t **stp) {
  REQUIRE(stp != nullptr && *stp == nullptr);
  auto *st = static_cast<dns_rpz_st_t *>(qel_mem_get(mctx, sizeof(dns_rpz_st_t)));
  if (st == nullptr) return QEL_R_NOMEMORY;
  std::memset(st, 0, sizeof(*st));
  // These names point into buffers inside the structure itself, so it must not be copied or moved
  // as plain bytes.
  st->qname = dns_fixedname_initname(&st->_qnamef);
  st->r_name = dns_fixedname_initname(&st->_r_namef);
  st->fname = dns_fixedname_initname(&st->_fnamef);
  st->m.policy = DNS_RPZ_POLICY_MISS;
  st->m.ttl = ~0u;
  *stp = st;
  return QEL_R_SUCCESS;
}

// Frees the memory alone. References held by a match have to be dropped with dns_rpz_match_clear
// first.
void dns_rpz_st_destroy(qel_mem_t *mctx, dns_rpz_st_t **stp) {
  dns_rpz_st_t *st = *stp;
  *stp = nullptr;
  if (st != nullptr) qel_mem_put(mctx, st, sizeof(*st));
}

void dns_rpz_match_clear(dns_rpz_st_t *st) {
  // The node goes before the database, because detaching it needs m.db.
  if (st->m.node != nullptr) dns_db_detachnode(st->m.db, &st->m.node);
  if (st->m.db != nullptr) dns_db_detach(&st->m.db);
  if (st->m.zone != nullptr) dns_zone_detach(&st->m.zone);
  if (rdataset_bound(st->m.rdataset)) dns_rdataset_disassociate(st->m.rdataset);
  // The version is borrowed from the caller, so it is forgotten and not closed. Type, zone entry,
  // prefix and policy keep their old values.
  st->m.version = nullptr;
}

void dns_db_rpz_enabled(dns_db_t *db, dns_rpz_st_t *st, dns_dbversion_t *version) {
  // Every miss of a request asks: an index as new as the version answers
  // without a lock.
  if (version != nullptr && qeldb::is_rbt(db)) {
    qeldb::rbtdb *rdb = qeldb::rbt_of(db);
    std::uint32_t serial = qeldb::version_of(version)->serial;
    // Serial 0 takes the slow path, since any stored serial would pass the comparison with it.
    if (serial != 0 && rdb->rpzserial.load(std::memory_order_acquire) >= serial) {
      st->state |= rdb->rpzkinds.load(std::memory_order_relaxed);
      return;
    }
  }
  std::shared_ptr<const rpztable> t = table_for(db, version);
  if (t != nullptr) st->state |= t->kinds();
}

// Builds the index for the current version ahead of time, so that a later lookup finds it in
// place.
void dns_db_rpz_ready(dns_db_t *db) { (void)table_for(db, nullptr); }

// Checks each A or AAAA address of rdataset against the zone's triggers and keeps the best match
// in st. QEL_R_SUCCESS is also returned without a match, so callers must look at st->m. The
// preference is lower zone number, lower trigger type, longer prefix, then later-sorting owner
// name.
qel_result_t dns_db_rpz_findips(dns_rpz_zone_t *rpz, dns_rpz_type_t type, dns_zone_t *zone, dns_db_t *db,
                                dns_dbversion_t *version, dns_rdataset_t *rdataset, dns_rpz_st_t *st,
                                const dns_name_t *qname) {
  REQUIRE(type == DNS_RPZ_TYPE_IP || type == DNS_RPZ_TYPE_NSIP);
  REQUIRE(st->m.rdataset != nullptr);
  std::shared_ptr<const rpztable> t = table_for(db, version);
  if (t == nullptr) return QEL_R_SUCCESS;
  const addrtable &table = type == DNS_RPZ_TYPE_IP ? t->ip : t->nsip;
  if (table.map.empty()) return QEL_R_SUCCESS;
  // An earlier zone, or a lower trigger type of this zone, holds the match.
  if (st->m.type != DNS_RPZ_TYPE_NONE && st->m.rpz != nullptr &&
      (st->m.rpz->num < rpz->num || (st->m.rpz == rpz && st->m.type < type)))
    return QEL_R_SUCCESS;

  for (qel_result_t r = dns_rdataset_first(rdataset); r == QEL_R_SUCCESS; r = dns_rdataset_next(rdataset)) {
    dns_rdata_t rdata;
    dns_rdata_init(&rdata);
    dns_rdataset_current(rdataset, &rdata);
    std::uint8_t addr[16];
    if (rdata.type == dns_rdatatype_a && rdata.length == 4) {
      // A records are widened to the mapped form, so an IPv4 /32 trigger is found at prefix 128.
      std::memcpy(addr, kMapped, 12);
      std::memcpy(addr + 12, rdata.data, 4);
    } else if (rdata.type == dns_rdatatype_aaaa && rdata.length == 16) {
      std::memcpy(addr, rdata.data, 16);
    } else {
      // Other types, and addresses of the wrong size, cannot hit a trigger.
      continue;
    }
    for (int prefix : table.lengths) {
      // Nothing shorter can beat the match this zone already gave.
      if (st->m.rpz == rpz && st->m.type == type && prefix < st->m.prefix) break;
      addrkey k;
      mask(addr, prefix, k.addr);
      k.prefix = prefix;
      auto found = table.map.find(k);
      if (found == table.map.end()) continue;
      bool matched = false;
      for (const owner &o : found->second) {
        dns_fixedname_t fixed;
        dns_name_t *oname = dns_fixedname_initname(&fixed);
        if (qeldb::name_fromwire(o.data(), (unsigned)o.size(), oname) != QEL_R_SUCCESS) continue;
        // At an equal prefix just an owner sorting after the held one may replace it. The list is
        // in descending order, so once one fails the rest would too.
        if (st->m.rpz == rpz && st->m.type == type && prefix == st->m.prefix &&
            dns_name_compare(oname, st->qname) <= 0)
          break;
        dns_dbnode_t *node = nullptr;
        if (dns_db_findnode(db, oname, false, &node) != QEL_R_SUCCESS) continue;
        dns_rdataset_t set;
        dns_rdataset_init(&set);
        // The index may be newer than this version, so a trigger without data here is passed over
        // and the next owner is tried.
        if (!policy_set(db, node, version, &set)) {
          dns_db_detachnode(db, &node);
          continue;
        }
        dns_rpz_policy_t policy = DNS_RPZ_POLICY_RECORD;
        qel_result_t result = QEL_R_SUCCESS;
        if (set.type == dns_rdatatype_cname) {
          policy = dns_rpz_decode_cname(rpz, &set, qname);
          // These two policies leave a CNAME to follow, which DNS_R_CNAME tells the caller; the
          // others need no target.
          if (policy == DNS_RPZ_POLICY_RECORD || policy == DNS_RPZ_POLICY_WILDCNAME) result = DNS_R_CNAME;
        }
        if (policy == DNS_RPZ_POLICY_ERROR || dns_name_copy(oname, st->qname, nullptr) != QEL_R_SUCCESS) {
          dns_rdataset_disassociate(&set);
          dns_db_detachnode(db, &node);
          return DNS_R_SERVFAIL;
        }
        // The earlier match is released just now that the new one is certain, and before
        // m.rdataset is bound again.
        dns_rpz_match_clear(st);
        st->m.type = type;
        st->m.rpz = rpz;
        st->m.prefix = prefix;
        st->m.policy = policy;
        st->m.ttl = std::min(set.ttl, rpz->max_policy_ttl);
        st->m.result = result;
        if (zone != nullptr) dns_zone_attach(zone, &st->m.zone);
        dns_db_attach(db, &st->m.db);
        st->m.version = version;
        // The node reference moves into the state, so it is not detached here; dns_rpz_match_clear
        // releases it.
        st->m.node = node;
        dns_rdataset_clone(&set, st->m.rdataset);
        dns_rdataset_disassociate(&set);
        matched = true;
        break;
      }
      // A shorter prefix cannot beat this hit for the same address. The next address is still
      // tried, as it may hit a longer one.
      if (matched) break;
    }
  }
  return QEL_R_SUCCESS;
}

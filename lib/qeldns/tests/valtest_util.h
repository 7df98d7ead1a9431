// Fixture zones for the proof and validator tests: records given as text,
// an NSEC or NSEC3 chain built over them, and every set signed with keys
// made at test time.
#pragma once

#include <gtest/gtest.h>

#include <dns/dnssec.h>
#include <dns/ds.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <qel/base32.h>
#include <qel/buffer.h>
#include <qel/hex.h>
#include <qel/mem.h>
#include <qel/stdtime.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vt {

// The memory context and the key library, for as long as a fixture lives
// (declared first in a fixture, so it goes last).
struct env {
  qel_mem_t *mctx = nullptr;
  env() {
    EXPECT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    EXPECT_EQ(dst_lib_init(mctx, nullptr, 0), QEL_R_SUCCESS);
    dns_result_register();
  }
  ~env() {
    dst_lib_destroy();
    qel_mem_destroy(&mctx);
  }
};

// Owns every name, datum and set a test makes.
struct store {
  qel_mem_t *mctx = nullptr;
  explicit store(qel_mem_t *m) : mctx(m) {}
  std::vector<std::unique_ptr<dns_fixedname_t>> names;
  std::list<std::vector<unsigned char>> bufs;
  std::list<dns_rdata_t> rds;
  std::vector<std::unique_ptr<dns_rdatalist_t>> lists;
  std::vector<std::unique_ptr<dns_rdataset_t>> sets;

  ~store() {
    for (auto &s : sets)
      if (dns_rdataset_isassociated(s.get())) dns_rdataset_disassociate(s.get());
  }
  dns_name_t *name(const std::string &text) {
    names.emplace_back(new dns_fixedname_t);
    dns_name_t *n = dns_fixedname_initname(names.back().get());
    EXPECT_EQ(dns_name_fromstring(n, text.c_str(), 0, nullptr), QEL_R_SUCCESS) << text;
    return n;
  }
  dns_name_t *name(const dns_name_t *src) {
    names.emplace_back(new dns_fixedname_t);
    dns_name_t *n = dns_fixedname_initname(names.back().get());
    EXPECT_EQ(dns_name_copy(src, n, nullptr), QEL_R_SUCCESS);
    return n;
  }
  dns_rdata_t *rdata(dns_rdatatype_t type, const std::string &text) {
    bufs.emplace_back(70000);
    qel_buffer_t b;
    qel_buffer_init(&b, bufs.back().data(), 70000);
    rds.emplace_back();
    dns_rdata_t *rd = &rds.back();
    dns_rdata_init(rd);
    EXPECT_EQ(dns_rdata_fromstring(rd, 1, type, text.c_str(), dns_rootname, 0, mctx, &b), QEL_R_SUCCESS)
        << text;
    return rd;
  }
  dns_rdata_t *copy(const dns_rdata_t *src) {
    bufs.emplace_back(src->data, src->data + src->length);
    rds.emplace_back();
    dns_rdata_t *rd = &rds.back();
    dns_rdata_init(rd);
    qel_region_t r{bufs.back().data(), src->length};
    dns_rdata_fromregion(rd, src->rdclass, src->type, &r);
    return rd;
  }
  dns_rdataset_t *set(dns_rdatatype_t type, dns_rdatatype_t covers, dns_ttl_t ttl,
                      const std::vector<dns_rdata_t *> &rdatas) {
    lists.emplace_back(new dns_rdatalist_t);
    dns_rdatalist_t *l = lists.back().get();
    dns_rdatalist_init(l);
    l->rdclass = 1;
    l->type = type;
    l->covers = covers;
    l->ttl = ttl;
    for (dns_rdata_t *rd : rdatas) dns_rdatalist_append(l, rd);
    sets.emplace_back(new dns_rdataset_t);
    dns_rdataset_t *s = sets.back().get();
    dns_rdataset_init(s);
    EXPECT_EQ(dns_rdatalist_tordataset(l, s), QEL_R_SUCCESS);
    return s;
  }
  dns_rdataset_t *set(dns_rdatatype_t type, const std::vector<std::string> &texts, dns_ttl_t ttl = 300) {
    std::vector<dns_rdata_t *> v;
    for (const auto &t : texts) v.push_back(rdata(type, t));
    return set(type, 0, ttl, v);
  }
  std::string totext(const dns_rdata_t *rd) {
    std::vector<char> buf(70000);
    qel_buffer_t b;
    qel_buffer_init(&b, buf.data(), static_cast<unsigned int>(buf.size()));
    EXPECT_EQ(dns_rdata_totext(rd, nullptr, &b), QEL_R_SUCCESS);
    return std::string(buf.data(), qel_buffer_usedlength(&b));
  }
};

inline std::string lower(std::string s) {
  for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The DNSKEY datum of a key, in its own buffer.
struct keydatum {
  unsigned char buf[4096];
  dns_rdata_t rd = DNS_RDATA_INIT;
  explicit keydatum(const dst_key_t *k) {
    qel_buffer_t b;
    qel_buffer_init(&b, buf, sizeof(buf));
    EXPECT_EQ(dst_key_todns(k, &b), QEL_R_SUCCESS);
    qel_region_t r{buf, qel_buffer_usedlength(&b)};
    dns_rdata_fromregion(&rd, 1, dns_rdatatype_dnskey, &r);
  }
};

// A public-only copy of a key, as a trust anchor holds it (flags may be changed first).
inline dst_key_t *public_key(qel_mem_t *mctx, const dst_key_t *k, unsigned int addflags = 0) {
  keydatum kd(k);
  kd.buf[0] |= static_cast<unsigned char>(addflags >> 8);
  kd.buf[1] |= static_cast<unsigned char>(addflags);
  dst_key_t *pub = nullptr;
  EXPECT_EQ(dns_dnssec_keyfromrdata(dst_key_name(k), &kd.rd, mctx, &pub), QEL_R_SUCCESS);
  return pub;
}

struct rrset {
  dns_name_t *owner = nullptr;
  dns_rdatatype_t type = 0;
  dns_rdataset_t *set = nullptr;
  dns_rdataset_t *sigs = nullptr;  // null when unsigned
};

// A zone as text until build(): then every set is a record list, signed.
struct zone {
  store *st;
  std::string origin;
  std::map<std::string, std::map<dns_rdatatype_t, std::vector<std::string>>> recs;
  std::vector<dst_key_t *> keys;     // signing keys (KSK flag: signs DNSKEY only)
  std::vector<dst_key_t *> dnskeys;  // published (every signing key plus extras)
  std::vector<rrset> sets;
  qel_stdtime_t from = 0, to = 0;

  zone(store *s, std::string o) : st(s), origin(lower(std::move(o))) {
    qel_stdtime_t now;
    qel_stdtime_get(&now);
    from = now - 3600;
    to = now + 86400;
  }
  ~zone() {
    for (auto *k : dnskeys) dst_key_free(&k);
  }
  void add(const std::string &owner, dns_rdatatype_t type, const std::string &text) {
    recs[lower(owner)][type].push_back(text);
  }
  std::string keytext(dst_key_t *k) {
    keydatum kd(k);
    return st->totext(&kd.rd);
  }
  // The usual apex (SOA, NS at ns.<origin> with that address) and a www host.
  void skeleton(const std::string &nsaddr) {
    std::string dot = origin == "." ? "" : origin;
    add(origin, dns_rdatatype_soa, "ns." + dot + " h." + dot + " 1 2 3 4 300");
    add(origin, dns_rdatatype_ns, "ns." + dot);
    add("ns." + dot, dns_rdatatype_a, nsaddr);
    add("www." + dot, dns_rdatatype_a, "192.0.2.80");
  }
  // A key published at the apex; signing unless `publish_only`.
  dst_key_t *addkey(unsigned int alg, unsigned int bits, bool ksk, bool publish_only = false,
                    unsigned int extraflags = 0) {
    dst_key_t *k = nullptr;
    EXPECT_EQ(dst_key_generate(st->name(origin), alg, bits, 0, DNS_KEYOWNER_ZONE | (ksk ? 1u : 0u) | extraflags,
                               3, 1, st->mctx, &k),
              QEL_R_SUCCESS);
    dnskeys.push_back(k);
    if (!publish_only) keys.push_back(k);
    add(origin, dns_rdatatype_dnskey, keytext(k));
    return k;
  }
  bool is_cut(const std::string &owner) const {
    auto it = recs.find(owner);
    return owner != origin && it != recs.end() && it->second.count(dns_rdatatype_ns) != 0;
  }
  std::string bitmap(const std::map<dns_rdatatype_t, std::vector<std::string>> &types, bool signed_here,
                     const char *self) {
    std::string s;
    std::set<dns_rdatatype_t> all;
    for (const auto &[t, v] : types) all.insert(t);
    if (signed_here) all.insert(dns_rdatatype_rrsig);
    if (self != nullptr && std::strcmp(self, "NSEC") == 0) all.insert(dns_rdatatype_nsec);
    for (auto t : all) {
      char buf[32];
      qel_buffer_t b;
      qel_buffer_init(&b, buf, sizeof(buf));
      EXPECT_EQ(dns_rdatatype_totext(t, &b), QEL_R_SUCCESS);
      s += " " + std::string(buf, qel_buffer_usedlength(&b));
    }
    return s;
  }
  std::vector<std::string> owners_sorted() {
    std::vector<std::string> v;
    for (const auto &[o, t] : recs) v.push_back(o);
    std::sort(v.begin(), v.end(), [&](const std::string &a, const std::string &b) {
      return dns_name_compare(st->name(a), st->name(b)) < 0;
    });
    return v;
  }
  void nsec() {
    auto v = owners_sorted();
    for (std::size_t i = 0; i < v.size(); i++) {
      const auto &o = v[i];
      // The NSEC itself is signed at every owner, delegations included.
      add(o, dns_rdatatype_nsec, v[(i + 1) % v.size()] + bitmap(recs[o], true, "NSEC"));
    }
  }
  std::string hashlabel(const std::string &owner, unsigned int iterations, const std::vector<unsigned char> &salt,
                        std::vector<unsigned char> *raw) {
    dns_fixedname_t fn;
    unsigned char h[NSEC3_MAX_HASH_LENGTH];
    std::size_t len = 0;
    EXPECT_EQ(dns_nsec3_hashname(&fn, h, &len, st->name(owner), st->name(origin), 1, iterations, salt.data(),
                                 salt.size()),
              QEL_R_SUCCESS);
    raw->assign(h, h + len);
    char buf[128];
    qel_buffer_t b;
    qel_buffer_init(&b, buf, sizeof(buf));
    qel_region_t r{h, static_cast<unsigned int>(len)};
    EXPECT_EQ(qel_base32hexnp_totext(&r, 0, "", &b), QEL_R_SUCCESS);
    return std::string(buf, qel_buffer_usedlength(&b));
  }
  // NSEC3 over every owner and empty non-terminal; with opt-out, unsigned
  // delegations get no record.
  void nsec3(unsigned int iterations, const std::string &salthex, bool optout) {
    std::vector<unsigned char> salt;
    for (std::size_t i = 0; i + 1 < salthex.size(); i += 2)
      salt.push_back(static_cast<unsigned char>(std::stoi(salthex.substr(i, 2), nullptr, 16)));
    std::set<std::string> names;
    dns_name_t *on = st->name(origin);
    for (const auto &[o, t] : recs) {
      if (optout && is_cut(o) && t.count(dns_rdatatype_ds) == 0) continue;
      dns_name_t *n = st->name(o);
      for (unsigned int l = dns_name_countlabels(n); l >= dns_name_countlabels(on); l--) {
        dns_fixedname_t fn;
        dns_name_t *s = dns_fixedname_initname(&fn);
        dns_name_getlabelsequence(n, dns_name_countlabels(n) - l, l, s);
        char text[1024];
        dns_name_format(s, text, sizeof(text));
        std::string t = text;
        if (t != ".") t += ".";
        names.insert(lower(t));
      }
    }
    struct h3 {
      std::vector<unsigned char> raw;
      std::string label, owner;
    };
    std::vector<h3> hs;
    for (const auto &n : names) {
      h3 x;
      x.label = hashlabel(n, iterations, salt, &x.raw);
      x.owner = n;
      hs.push_back(x);
    }
    std::sort(hs.begin(), hs.end(), [](const h3 &a, const h3 &b) { return a.raw < b.raw; });
    for (std::size_t i = 0; i < hs.size(); i++) {
      auto it = recs.find(hs[i].owner);
      std::map<dns_rdatatype_t, std::vector<std::string>> none;
      const auto &types = it == recs.end() ? none : it->second;
      bool signed_here = !types.empty() && (!is_cut(hs[i].owner) || types.count(dns_rdatatype_ds) != 0);
      std::string text = "1 " + std::to_string(optout ? 1 : 0) + " " + std::to_string(iterations) + " " +
                         (salthex.empty() ? "-" : salthex) + " " + hs[(i + 1) % hs.size()].label +
                         bitmap(types, signed_here, "NSEC3");
      add(hs[i].label + "." + origin, dns_rdatatype_nsec3, text);
    }
  }
  // Record lists of every set; signatures over all but delegation NS and glue.
  void build() {
    for (auto &[o, types] : recs) {
      dns_name_t *owner = st->name(o);
      bool below_cut = false;
      for (const auto &[o2, t2] : recs)
        if (is_cut(o2) && o2 != o && dns_name_issubdomain(owner, st->name(o2))) below_cut = true;
      for (auto &[t, texts] : types) {
        rrset rs;
        rs.owner = owner;
        rs.type = t;
        rs.set = st->set(t, texts, 300);
        bool sign = !below_cut && !(is_cut(o) && t == dns_rdatatype_ns);
        if (sign && !keys.empty()) {
          std::vector<dns_rdata_t *> sigs;
          bool anyzsk = false;
          for (auto *k : keys) anyzsk |= (dst_key_flags(k) & 1u) == 0;
          for (auto *k : keys) {
            bool ksk = (dst_key_flags(k) & 1u) != 0;
            if (t != dns_rdatatype_dnskey && ksk && anyzsk) continue;
            sigs.push_back(signset(owner, rs.set, k, from, to));
          }
          rs.sigs = st->set(dns_rdatatype_rrsig, t, 300, sigs);
        }
        sets.push_back(rs);
      }
    }
  }
  dns_rdata_t *signset(const dns_name_t *owner, dns_rdataset_t *set, dst_key_t *k, qel_stdtime_t f,
                       qel_stdtime_t t) {
    std::vector<unsigned char> buf(2048);
    qel_buffer_t b;
    qel_buffer_init(&b, buf.data(), 2048);
    dns_rdata_t sig = DNS_RDATA_INIT;
    EXPECT_EQ(dns_dnssec_sign(owner, set, k, &f, &t, st->mctx, &b, &sig), QEL_R_SUCCESS);
    return st->copy(&sig);
  }
  rrset *find(const dns_name_t *name, dns_rdatatype_t type) {
    for (auto &s : sets)
      if (s.type == type && dns_name_equal(s.owner, name)) return &s;
    return nullptr;
  }
  rrset *find(const std::string &name, dns_rdatatype_t type) { return find(st->name(name), type); }
  // Whether the name exists in the zone: it, or a name below it, owns data
  // (NSEC3 records aside).
  bool holds(const dns_name_t *name) const {
    for (auto &s : sets)
      if (s.type != dns_rdatatype_nsec3 && dns_name_issubdomain(s.owner, name)) return true;
    return false;
  }
  // For a name the zone does not hold: the wildcard at its closest
  // encloser, its set of the type (or null), and whether it exists at all.
  rrset *wildcard(const dns_name_t *name, dns_rdatatype_t type, bool *exists) {
    *exists = false;
    unsigned int nl = dns_name_countlabels(name);
    for (unsigned int k = nl - 1; k >= dns_name_countlabels(st->name(origin)); k--) {
      dns_name_t *ce = st->name(name);
      dns_name_getlabelsequence(name, nl - k, k, ce);
      if (!holds(ce)) continue;
      dns_fixedname_t wf;
      dns_name_t *w = dns_fixedname_initname(&wf);
      EXPECT_EQ(dns_name_concatenate(dns_wildcardname, ce, w, nullptr), QEL_R_SUCCESS);
      *exists = holds(w);
      return find(w, type);
    }
    return nullptr;
  }
  // The DS text of a published key.
  std::string ds(dst_key_t *k, unsigned int digest) {
    keydatum kd(k);
    unsigned char db[DNS_DS_BUFFERSIZE];
    dns_rdata_t d = DNS_RDATA_INIT;
    EXPECT_EQ(dns_ds_buildrdata(st->name(origin), &kd.rd, digest, db, &d), QEL_R_SUCCESS);
    return st->totext(&d);
  }
  // One byte of the set's (first) signature flipped, after build().
  void corrupt_signature(const std::string &owner, dns_rdatatype_t type) {
    rrset *rs = find(owner, type);
    dns_rdata_t rd = DNS_RDATA_INIT;
    EXPECT_EQ(dns_rdataset_first(rs->sigs), QEL_R_SUCCESS);
    dns_rdataset_current(rs->sigs, &rd);
    dns_rdata_t *flipped = st->copy(&rd);
    flipped->data[flipped->length - 5] ^= 0x40;
    rs->sigs = st->set(dns_rdatatype_rrsig, type, 300, {flipped});
  }
  // Every NSEC or NSEC3 set, as candidates of a proof.
  std::vector<dns_proofset_t> proofsets() {
    std::vector<dns_proofset_t> v;
    for (auto &s : sets)
      if (s.type == dns_rdatatype_nsec || s.type == dns_rdatatype_nsec3) v.push_back({s.owner, s.set});
    return v;
  }
};

// A hierarchy of signed zones, each served at an address, and what its
// servers answer: the fixture of the validator tests, and of the resolver
// tests that validate (over scripted authorities).
struct world {
  vt::env env;
  store st{env.mctx};
  std::vector<std::unique_ptr<zone>> zones;
  std::map<std::string, std::string> where;  // zone -> server address

  zone *find_zone(const std::string &origin) {
    for (auto &z : zones)
      if (z->origin == origin) return z.get();
    return nullptr;
  }
  // A zone with an apex, www and (alg not 0) one key that signs all.
  zone *mk(const std::string &origin, const std::string &addr, unsigned int alg = DST_ALG_ECDSA256,
           unsigned int bits = 0) {
    zones.emplace_back(new zone(&st, origin));
    zone *z = zones.back().get();
    z->skeleton(addr);
    if (alg != 0) z->addkey(alg, bits, true);
    where[z->origin] = addr;
    return z;
  }
  // The child's NS in the parent, and a DS of each of its KSKs when `ds`.
  void delegate(zone *parent, zone *child, bool ds = true, unsigned int digest = DNS_DSDIGEST_SHA256) {
    parent->add(child->origin, dns_rdatatype_ns, "ns." + child->origin);
    if (ds)
      for (auto *k : child->keys)
        if ((dst_key_flags(k) & 1u) != 0) parent->add(child->origin, dns_rdatatype_ds, child->ds(k, digest));
  }
  // The zone that answers (name, type): the deepest that holds the name
  // (the parent side for DS), among those served at addr when it is given.
  zone *server(const dns_name_t *name, dns_rdatatype_t type, const std::string &addr = "") {
    zone *best = nullptr;
    for (auto &z : zones) {
      if (!addr.empty() && where[z->origin] != addr) continue;
      dns_name_t *o = st.name(z->origin);
      if (!dns_name_issubdomain(name, o)) continue;
      if (type == dns_rdatatype_ds && dns_name_equal(name, o) && dns_name_countlabels(o) > 1) continue;
      if (best == nullptr || z->origin.size() > best->origin.size()) best = z.get();
    }
    return best;
  }

  // What the server of z answers for (name, type), as the sets it is made of.
  struct found {
    // QEL_R_SUCCESS, DNS_R_DELEGATION, DNS_R_NXRRSET or DNS_R_NXDOMAIN.
    qel_result_t result = DNS_R_NXDOMAIN;
    rrset *set = nullptr;              // the answer, or the cut's NS set
    const dns_name_t *owner = nullptr;  // the answer's owner: the query name for a wildcard
    rrset *ds = nullptr;               // at a cut: its DS set, when signed
    bool proofs = true;                // the zone's NSEC or NSEC3 sets go with it
  };
  found lookup(zone *z, const dns_name_t *name, dns_rdatatype_t type) {
    found a;
    for (auto &[owner, types] : z->recs) {
      if (!z->is_cut(owner)) continue;
      dns_name_t *cut = st.name(owner);
      if (!dns_name_issubdomain(name, cut) || (dns_name_equal(name, cut) && type == dns_rdatatype_ds)) continue;
      a.result = DNS_R_DELEGATION;
      a.set = z->find(cut, dns_rdatatype_ns);
      a.owner = a.set->owner;
      a.ds = z->find(cut, dns_rdatatype_ds);
      a.proofs = a.ds == nullptr;
      return a;
    }
    if (rrset *rs = z->find(name, type)) {
      a.result = QEL_R_SUCCESS;
      a.set = rs;
      a.owner = rs->owner;
      a.proofs = false;
    } else if (z->holds(name)) {
      a.result = DNS_R_NXRRSET;
    } else {
      // A wildcard at the closest encloser expands.
      bool wildcard = false;
      if (rrset *rs = z->wildcard(name, type, &wildcard)) {
        a.result = QEL_R_SUCCESS;
        a.set = rs;
        a.owner = st.name(name);
      } else if (wildcard) {
        a.result = DNS_R_NXRRSET;
      }
    }
    return a;
  }
};

}  // namespace vt

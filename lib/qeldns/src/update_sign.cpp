// Keeping a signed zone's RRSIG, NSEC and NSEC3 records right after a dynamic
// update: the sets the update changed are signed again with the zone's active
// keys, and the NSEC chain and every NSEC3 chain in use are compared with the
// chain the new version calls for, record by record. Every change is made in
// the new version and appended to the update's difference, so that it goes
// into the journal with the rest of the update.

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/diff.h>
#include <dns/dnssec.h>
#include <dns/dnsseckey.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/private.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/update.h>
#include <dns/zone.h>
#include <dst/dst.h>
#include <qel/assertions.h>
#include <qel/buffer.h>
#include <qel/log.h>
#include <qel/result.h>
#include <qel/stdtime.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// A name kept by value.
struct ownedname {
  dns_fixedname_t fn;
  dns_name_t *name;
  explicit ownedname(const dns_name_t *src) {
    name = dns_fixedname_initname(&fn);
    RUNTIME_CHECK(dns_name_copy(src, name, nullptr) == QEL_R_SUCCESS);
  }
  ownedname(const ownedname &o) : ownedname(o.name) {}
  ownedname &operator=(const ownedname &) = delete;
};

// The lower-cased wire form: a key for sets of names.
std::string namekey(const dns_name_t *name) {
  qel_region_t r;
  dns_name_toregion(name, &r);
  std::string s(reinterpret_cast<const char *>(r.base), r.length);
  for (char &c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

struct keydeleter {
  void operator()(dst_key_t *k) const { dst_key_free(&k); }
};

struct signer {
  dns_update_log_t *log;
  dns_zone_t *zone;
  dns_db_t *db;
  dns_dbversion_t *ver;
  dns_diff_t *diff;
  qel_mem_t *mctx;
  const dns_name_t *origin;
  std::vector<std::unique_ptr<dst_key_t, keydeleter>> keys;
  qel_stdtime_t inception = 0, expire = 0;
  dns_ttl_t minimum = 0;  // SOA minimum: the TTL of new NSEC and NSEC3 records

  void logf(int level, const char *fmt, ...) __attribute__((format(printf, 3, 4))) {
    if (log == nullptr || log->func == nullptr) return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    log->func(log->arg, zone, level, text);
  }

  // Applies the tuples of `changes` to the new version and moves them to the
  // update's difference.
  qel_result_t commit(dns_diff_t *changes) {
    qel_result_t r = dns_diff_apply(changes, db, ver);
    if (r != QEL_R_SUCCESS) {
      dns_diff_clear(changes);
      return r;
    }
    for (dns_difftuple_t *t = changes->tuples.head; t != nullptr;) {
      dns_difftuple_t *next = t->link.next;
      t->link.prev = t->link.next = nullptr;
      dns_diff_append(diff, &t);
      t = next;
    }
    changes->tuples.head = changes->tuples.tail = nullptr;
    return QEL_R_SUCCESS;
  }

  static qel_result_t add(dns_diff_t *changes, dns_diffop_t op, const dns_name_t *name, dns_ttl_t ttl,
                          const dns_rdata_t *rd) {
    dns_difftuple_t *t = nullptr;
    qel_result_t r = dns_difftuple_create(changes->mctx, op, name, ttl, rd, &t);
    if (r == QEL_R_SUCCESS) dns_diff_append(changes, &t);
    return r;
  }

  qel_result_t findnode(const dns_name_t *name, bool nsec3tree, dns_dbnode_t **node) {
    return nsec3tree ? dns_db_findnsec3node(db, name, false, node) : dns_db_findnode(db, name, false, node);
  }

  bool hastype(dns_dbnode_t *node, dns_rdatatype_t type) {
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    if (dns_db_findrdataset(db, node, ver, type, 0, 0, &set, nullptr) != QEL_R_SUCCESS) return false;
    dns_rdataset_disassociate(&set);
    return true;
  }

  bool nametype(const dns_name_t *name, dns_rdatatype_t type) {
    dns_dbnode_t *node = nullptr;
    if (dns_db_findnode(db, name, false, &node) != QEL_R_SUCCESS) return false;
    bool has = hastype(node, type);
    dns_db_detachnode(db, &node);
    return has;
  }

  // Below a delegation or a DNAME: data that is not served, so not signed.
  bool obscured(const dns_name_t *name) {
    unsigned int labels = dns_name_countlabels(name), top = dns_name_countlabels(origin);
    for (unsigned int n = top + 1; n < labels; n++) {
      dns_name_t ancestor;
      dns_name_init(&ancestor, nullptr);
      dns_name_getlabelsequence(name, labels - n, n, &ancestor);
      if (nametype(&ancestor, dns_rdatatype_ns) || nametype(&ancestor, dns_rdatatype_dname)) return true;
    }
    return false;
  }

  // Which keys sign a set of this type: every key the DNSKEY set, and the
  // zone-signing keys the rest (key-signing keys too where an algorithm has
  // no other).
  bool signs(const dst_key_t *key, dns_rdatatype_t type) {
    if (type == dns_rdatatype_dnskey) return true;
    if ((dst_key_flags(key) & DNS_KEYFLAG_KSK) == 0) return true;
    for (const auto &k : keys)
      if (dst_key_alg(k.get()) == dst_key_alg(key) && (dst_key_flags(k.get()) & DNS_KEYFLAG_KSK) == 0) return false;
    return true;
  }

  // Replaces the signatures of name/type with fresh ones (none when the set
  // is gone or is not to be signed).
  qel_result_t resign(const dns_name_t *name, dns_rdatatype_t type, bool nsec3tree, dns_diff_t *changes) {
    dns_dbnode_t *node = nullptr;
    if (findnode(name, nsec3tree, &node) != QEL_R_SUCCESS) return QEL_R_SUCCESS;
    qel_result_t r = QEL_R_SUCCESS;
    dns_rdataset_t sigs, set;
    dns_rdataset_init(&sigs);
    dns_rdataset_init(&set);
    if (dns_db_findrdataset(db, node, ver, dns_rdatatype_rrsig, type, 0, &sigs, nullptr) == QEL_R_SUCCESS) {
      for (qel_result_t i = dns_rdataset_first(&sigs); i == QEL_R_SUCCESS && r == QEL_R_SUCCESS;
           i = dns_rdataset_next(&sigs)) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(&sigs, &rd);
        r = add(changes, DNS_DIFFOP_DEL, name, sigs.ttl, &rd);
      }
      dns_rdataset_disassociate(&sigs);
    }
    bool sign = r == QEL_R_SUCCESS && dns_db_findrdataset(db, node, ver, type, 0, 0, &set, nullptr) == QEL_R_SUCCESS;
    if (sign && !nsec3tree) {
      bool cut = !dns_name_equal(name, origin) && hastype(node, dns_rdatatype_ns);
      if (obscured(name) || (cut && type != dns_rdatatype_ds && type != dns_rdatatype_nsec)) sign = false;
    }
    for (const auto &k : keys) {
      if (!sign || r != QEL_R_SUCCESS) break;
      if (!signs(k.get(), type)) continue;
      unsigned char buf[4096];
      qel_buffer_t b;
      qel_buffer_init(&b, buf, sizeof(buf));
      dns_rdata_t sig = DNS_RDATA_INIT;
      qel_stdtime_t from = inception, to = expire;
      r = dns_dnssec_sign(name, &set, k.get(), &from, &to, mctx, &b, &sig);
      if (r == QEL_R_SUCCESS) r = add(changes, DNS_DIFFOP_ADD, name, set.ttl, &sig);
    }
    if (dns_rdataset_isassociated(&set)) dns_rdataset_disassociate(&set);
    dns_db_detachnode(db, &node);
    return r;
  }

  // The zone's keys that sign now: in the key directory with their private
  // part, active, and published in the new version's DNSKEY set.
  qel_result_t loadkeys() {
    dns_dnsseckeylist_t list;
    dns_dnsseckeylist_init(&list);
    qel_result_t r = dns_dnssec_findmatchingkeys(origin, dns_zone_getkeydirectory(zone), mctx, &list);
    if (r != QEL_R_SUCCESS) return r;
    std::set<bytes> published;
    dns_dbnode_t *apex = nullptr;
    if (dns_db_getoriginnode(db, &apex) == QEL_R_SUCCESS) {
      dns_rdataset_t set;
      dns_rdataset_init(&set);
      if (dns_db_findrdataset(db, apex, ver, dns_rdatatype_dnskey, 0, 0, &set, nullptr) == QEL_R_SUCCESS) {
        for (qel_result_t i = dns_rdataset_first(&set); i == QEL_R_SUCCESS; i = dns_rdataset_next(&set)) {
          dns_rdata_t rd = DNS_RDATA_INIT;
          dns_rdataset_current(&set, &rd);
          published.insert(bytes(rd.data, rd.data + rd.length));
        }
        dns_rdataset_disassociate(&set);
      }
      dns_db_detachnode(db, &apex);
    }
    qel_stdtime_t now;
    qel_stdtime_get(&now);
    for (dns_dnsseckey_t *e = list.head; e != nullptr; e = e->link.next) {
      dst_key_t *key = e->key;
      if (key == nullptr || !dst_key_isprivate(key) || !dst_key_iszonekey(key) || !dns_dnssec_keyactive(key, now) ||
          (dst_key_flags(key) & DNS_KEYFLAG_REVOKE) != 0)
        continue;
      unsigned char kbuf[4096];
      qel_buffer_t kb;
      qel_buffer_init(&kb, kbuf, sizeof(kbuf));
      if (dst_key_todns(key, &kb) != QEL_R_SUCCESS) continue;
      if (published.count(bytes(kbuf, kbuf + qel_buffer_usedlength(&kb))) == 0) continue;
      dst_key_t *held = nullptr;
      dst_key_attach(key, &held);
      keys.emplace_back(held);
    }
    dns_dnsseckeylist_clear(&list, mctx);
    return keys.empty() ? QEL_R_NOTFOUND : QEL_R_SUCCESS;
  }

  // --- NSEC ---

  struct nodeinfo {
    ownedname name;
    bool active;
    bytes nsec;  // the NSEC datum it has now (empty: none)
    dns_ttl_t nsecttl;
  };

  // Every node of the ordinary tree, in canonical order, with whether it
  // belongs in the chains (it has data and is not below a cut).
  qel_result_t scan(std::vector<nodeinfo> *out, std::vector<bool> *insecure) {
    dns_dbiterator_t *it = nullptr;
    qel_result_t r = dns_db_createiterator(db, DNS_DB_NONSEC3, &it);
    if (r != QEL_R_SUCCESS) return r;
    std::unique_ptr<ownedname> cut;
    for (r = dns_dbiterator_first(it); r == QEL_R_SUCCESS; r = dns_dbiterator_next(it)) {
      dns_fixedname_t fn;
      dns_name_t *name = dns_fixedname_initname(&fn);
      dns_dbnode_t *node = nullptr;
      r = dns_dbiterator_current(it, &node, name);
      if (r != QEL_R_SUCCESS) break;
      bool data = false, ns = false, dname = false, ds = false;
      bytes nsec;
      dns_ttl_t nsecttl = 0;
      dns_rdatasetiter_t *sets = nullptr;
      if (dns_db_allrdatasets(db, node, ver, 0, &sets) == QEL_R_SUCCESS) {
        for (qel_result_t i = dns_rdatasetiter_first(sets); i == QEL_R_SUCCESS; i = dns_rdatasetiter_next(sets)) {
          dns_rdataset_t set;
          dns_rdataset_init(&set);
          dns_rdatasetiter_current(sets, &set);
          if (set.type == dns_rdatatype_nsec) {
            if (dns_rdataset_first(&set) == QEL_R_SUCCESS) {
              dns_rdata_t rd = DNS_RDATA_INIT;
              dns_rdataset_current(&set, &rd);
              nsec.assign(rd.data, rd.data + rd.length);
              nsecttl = set.ttl;
            }
          } else if (set.type != dns_rdatatype_rrsig) {
            data = true;
          }
          ns = ns || set.type == dns_rdatatype_ns;
          dname = dname || set.type == dns_rdatatype_dname;
          ds = ds || set.type == dns_rdatatype_ds;
          dns_rdataset_disassociate(&set);
        }
        dns_rdatasetiter_destroy(&sets);
      }
      dns_db_detachnode(db, &node);
      bool below = cut != nullptr && dns_name_issubdomain(name, cut->name) && !dns_name_equal(name, cut->name);
      if (!below) cut.reset();
      bool apex = dns_name_equal(name, origin);
      if (!below && ((ns && !apex) || dname)) cut = std::make_unique<ownedname>(name);
      out->push_back(nodeinfo{ownedname(name), data && !below, std::move(nsec), nsecttl});
      insecure->push_back(ns && !apex && !ds);
    }
    dns_dbiterator_destroy(&it);
    return r == QEL_R_NOMORE ? QEL_R_SUCCESS : r;
  }

  qel_result_t fixnsec(const std::vector<nodeinfo> &nodes, dns_diff_t *changes, std::vector<ownedname> *touched) {
    std::vector<std::size_t> active;
    for (std::size_t i = 0; i < nodes.size(); i++)
      if (nodes[i].active) active.push_back(i);
    qel_result_t r = QEL_R_SUCCESS;
    for (std::size_t a = 0; a < active.size() && r == QEL_R_SUCCESS; a++) {
      const nodeinfo &n = nodes[active[a]];
      const nodeinfo &next = nodes[active[(a + 1) % active.size()]];
      dns_dbnode_t *node = nullptr;
      r = dns_db_findnode(db, n.name.name, false, &node);
      if (r != QEL_R_SUCCESS) break;
      unsigned char buf[DNS_NSEC_BUFFERSIZE];
      dns_rdata_t rd = DNS_RDATA_INIT;
      r = dns_nsec_buildrdata(db, ver, node, next.name.name, buf, &rd);
      dns_db_detachnode(db, &node);
      if (r != QEL_R_SUCCESS) break;
      if (n.nsec == bytes(rd.data, rd.data + rd.length)) continue;
      if (!n.nsec.empty()) {
        dns_rdata_t old = DNS_RDATA_INIT;
        qel_region_t reg{const_cast<unsigned char *>(n.nsec.data()), (unsigned int)n.nsec.size()};
        dns_rdata_fromregion(&old, dns_db_class(db), dns_rdatatype_nsec, &reg);
        r = add(changes, DNS_DIFFOP_DEL, n.name.name, n.nsecttl, &old);
      }
      if (r == QEL_R_SUCCESS) r = add(changes, DNS_DIFFOP_ADD, n.name.name, n.nsec.empty() ? minimum : n.nsecttl, &rd);
      touched->push_back(n.name);
    }
    for (const nodeinfo &n : nodes) {
      if (r != QEL_R_SUCCESS) break;
      if (n.active || n.nsec.empty()) continue;
      dns_rdata_t old = DNS_RDATA_INIT;
      qel_region_t reg{const_cast<unsigned char *>(n.nsec.data()), (unsigned int)n.nsec.size()};
      dns_rdata_fromregion(&old, dns_db_class(db), dns_rdatatype_nsec, &reg);
      r = add(changes, DNS_DIFFOP_DEL, n.name.name, n.nsecttl, &old);
      touched->push_back(n.name);
    }
    return r;
  }

  // --- NSEC3 ---

  struct chain {
    unsigned int hash, iterations;
    bytes salt;
  };

  qel_result_t chains(std::vector<chain> *out) {
    dns_dbnode_t *apex = nullptr;
    qel_result_t r = dns_db_getoriginnode(db, &apex);
    if (r != QEL_R_SUCCESS) return r;
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    if (dns_db_findrdataset(db, apex, ver, dns_rdatatype_nsec3param, 0, 0, &set, nullptr) == QEL_R_SUCCESS) {
      for (qel_result_t i = dns_rdataset_first(&set); i == QEL_R_SUCCESS; i = dns_rdataset_next(&set)) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(&set, &rd);
        // Only complete chains (flags 0) are kept here; the others are the signer's to build.
        if (rd.length < 5 || rd.data[1] != 0 || !dns_nsec3_supportedhash(rd.data[0]) ||
            rd.length != 5u + rd.data[4])
          continue;
        out->push_back(chain{rd.data[0], (unsigned int)(rd.data[2] << 8 | rd.data[3]),
                             bytes(rd.data + 5, rd.data + 5 + rd.data[4])});
      }
      dns_rdataset_disassociate(&set);
    }
    dns_db_detachnode(db, &apex);
    return QEL_R_SUCCESS;
  }

  bool ofchain(const dns_rdata_t &rd, const chain &c) {
    return rd.length >= 5 && rd.data[0] == c.hash && (unsigned int)(rd.data[2] << 8 | rd.data[3]) == c.iterations &&
           rd.data[4] == c.salt.size() && rd.length >= 5u + c.salt.size() &&
           std::memcmp(rd.data + 5, c.salt.data(), c.salt.size()) == 0;
  }

  qel_result_t fixnsec3(const chain &c, const std::vector<nodeinfo> &nodes, const std::vector<bool> &insecure,
                        dns_diff_t *changes, std::vector<ownedname> *touched) {
    // What the chain holds now, by owner.
    struct existing {
      ownedname owner;
      bytes data;
      dns_ttl_t ttl;
    };
    std::map<std::string, existing> now;
    bool optout = false;
    dns_dbiterator_t *it = nullptr;
    qel_result_t r = dns_db_createiterator(db, DNS_DB_NSEC3ONLY, &it);
    if (r != QEL_R_SUCCESS) return r;
    for (r = dns_dbiterator_first(it); r == QEL_R_SUCCESS; r = dns_dbiterator_next(it)) {
      dns_fixedname_t fn;
      dns_name_t *name = dns_fixedname_initname(&fn);
      dns_dbnode_t *node = nullptr;
      if ((r = dns_dbiterator_current(it, &node, name)) != QEL_R_SUCCESS) break;
      dns_rdataset_t set;
      dns_rdataset_init(&set);
      if (dns_db_findrdataset(db, node, ver, dns_rdatatype_nsec3, 0, 0, &set, nullptr) == QEL_R_SUCCESS) {
        for (qel_result_t i = dns_rdataset_first(&set); i == QEL_R_SUCCESS; i = dns_rdataset_next(&set)) {
          dns_rdata_t rd = DNS_RDATA_INIT;
          dns_rdataset_current(&set, &rd);
          if (!ofchain(rd, c)) continue;
          optout = optout || (rd.data[1] & 1) != 0;
          now.emplace(namekey(name), existing{ownedname(name), bytes(rd.data, rd.data + rd.length), set.ttl});
        }
        dns_rdataset_disassociate(&set);
      }
      dns_db_detachnode(db, &node);
    }
    dns_dbiterator_destroy(&it);
    if (r != QEL_R_NOMORE) return r;

    // The names the chain must cover: every served name (insecure
    // delegations left out when the chain opts out) and the empty
    // non-terminals above them, by hash.
    struct hashed {
      ownedname name;
      bool ent;
    };
    std::map<bytes, hashed> want;
    std::set<std::string> seen;
    unsigned int top = dns_name_countlabels(origin);
    for (std::size_t i = 0; i < nodes.size(); i++) {
      if (!nodes[i].active || (optout && insecure[i])) continue;
      const dns_name_t *name = nodes[i].name.name;
      unsigned int labels = dns_name_countlabels(name);
      for (unsigned int n = labels; n >= top; n--) {
        dns_name_t sub;
        dns_name_init(&sub, nullptr);
        dns_name_getlabelsequence(name, labels - n, n, &sub);
        // Canonical order puts a name before the names below it, so a name
        // met before is never one with data met again.
        if (!seen.insert(namekey(&sub)).second) break;
        unsigned char raw[NSEC3_MAX_HASH_LENGTH];
        std::size_t rawlen = 0;
        dns_fixedname_t hfn;
        r = dns_nsec3_hashname(&hfn, raw, &rawlen, &sub, origin, c.hash, c.iterations, c.salt.data(), c.salt.size());
        if (r != QEL_R_SUCCESS) return r;
        want.emplace(bytes(raw, raw + rawlen), hashed{ownedname(&sub), n != labels});
        if (n == top) break;
      }
    }

    std::vector<const std::pair<const bytes, hashed> *> order;
    for (const auto &w : want) order.push_back(&w);
    std::set<std::string> kept;
    for (std::size_t i = 0; i < order.size() && r == QEL_R_SUCCESS; i++) {
      const bytes &next = order[(i + 1) % order.size()]->first;
      const hashed &h = order[i]->second;
      dns_dbnode_t *node = nullptr;
      if (!h.ent && dns_db_findnode(db, h.name.name, false, &node) != QEL_R_SUCCESS) node = nullptr;
      unsigned char buf[DNS_NSEC3_BUFFERSIZE];
      dns_rdata_t rd = DNS_RDATA_INIT;
      r = dns_nsec3_buildrdata(db, ver, node, c.hash, optout ? 1 : 0, c.iterations, c.salt.data(), c.salt.size(),
                               next.data(), next.size(), buf, &rd);
      if (node != nullptr) dns_db_detachnode(db, &node);
      if (r != QEL_R_SUCCESS) break;
      dns_fixedname_t ofn;
      r = dns_nsec3_hashname(&ofn, nullptr, nullptr, h.name.name, origin, c.hash, c.iterations, c.salt.data(),
                             c.salt.size());
      if (r != QEL_R_SUCCESS) break;
      dns_name_t *owner = dns_fixedname_name(&ofn);
      std::string key = namekey(owner);
      kept.insert(key);
      auto found = now.find(key);
      dns_ttl_t ttl = minimum;
      if (found != now.end()) {
        if (found->second.data == bytes(rd.data, rd.data + rd.length)) continue;
        dns_rdata_t old = DNS_RDATA_INIT;
        qel_region_t reg{found->second.data.data(), (unsigned int)found->second.data.size()};
        dns_rdata_fromregion(&old, dns_db_class(db), dns_rdatatype_nsec3, &reg);
        ttl = found->second.ttl;
        r = add(changes, DNS_DIFFOP_DEL, owner, ttl, &old);
      }
      if (r == QEL_R_SUCCESS) r = add(changes, DNS_DIFFOP_ADD, owner, ttl, &rd);
      touched->emplace_back(owner);
    }
    for (auto &e : now) {
      if (r != QEL_R_SUCCESS) break;
      if (kept.count(e.first) != 0) continue;
      dns_rdata_t old = DNS_RDATA_INIT;
      qel_region_t reg{e.second.data.data(), (unsigned int)e.second.data.size()};
      dns_rdata_fromregion(&old, dns_db_class(db), dns_rdatatype_nsec3, &reg);
      r = add(changes, DNS_DIFFOP_DEL, e.second.owner.name, e.second.ttl, &old);
      touched->push_back(e.second.owner);
    }
    return r;
  }

  qel_result_t run(dns_diff_t *update, std::uint32_t validity) {
    origin = dns_db_origin(db);
    qel_result_t r = loadkeys();
    if (r != QEL_R_SUCCESS) {
      logf(QEL_LOG_ERROR, "could not get zone keys for secure dynamic update");
      return r;
    }
    qel_stdtime_t now;
    qel_stdtime_get(&now);
    inception = now - 3600;  // some room for clocks behind ours
    expire = now + validity;
    dns_rdataset_t soa;
    dns_rdataset_init(&soa);
    dns_dbnode_t *apex = nullptr;
    if (dns_db_getoriginnode(db, &apex) == QEL_R_SUCCESS) {
      if (dns_db_findrdataset(db, apex, ver, dns_rdatatype_soa, 0, 0, &soa, nullptr) == QEL_R_SUCCESS) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        if (dns_rdataset_first(&soa) == QEL_R_SUCCESS) {
          dns_rdataset_current(&soa, &rd);
          dns_rdata_soa_t s;
          if (dns_rdata_tostruct(&rd, &s, nullptr) == QEL_R_SUCCESS) minimum = s.minimum;
        }
        dns_rdataset_disassociate(&soa);
      }
      dns_db_detachnode(db, &apex);
    }

    // 1. The sets the update touched.
    std::map<std::pair<std::string, dns_rdatatype_t>, ownedname> sets;
    for (dns_difftuple_t *t = update->tuples.head; t != nullptr; t = t->link.next) {
      dns_rdatatype_t type = t->rdata.type;
      if (type == dns_rdatatype_rrsig || type == dns_rdatatype_nsec || type == dns_rdatatype_nsec3) continue;
      sets.emplace(std::make_pair(namekey(&t->name), type), ownedname(&t->name));
    }
    dns_diff_t changes;
    dns_diff_init(mctx, &changes);
    for (auto &s : sets) {
      r = resign(s.second.name, s.first.second, false, &changes);
      if (r != QEL_R_SUCCESS) break;
    }
    if (r == QEL_R_SUCCESS) r = commit(&changes);
    if (r != QEL_R_SUCCESS) {
      dns_diff_clear(&changes);
      logf(QEL_LOG_ERROR, "signing the updated records failed: %s", qel_result_totext(r));
      return r;
    }

    // 2. The chains, as the new version's names call for them.
    std::vector<chain> nsec3chains;
    r = chains(&nsec3chains);
    bool nsec = false;
    if (r == QEL_R_SUCCESS && nsec3chains.empty()) {
      bool build_nsec = false;
      qel_result_t pr = dns_private_chains(db, ver, dns_zone_getprivatetype(zone), &build_nsec, nullptr);
      nsec = nametype(origin, dns_rdatatype_nsec) || (pr == QEL_R_SUCCESS && build_nsec);
    }
    std::vector<nodeinfo> nodes;
    std::vector<bool> insecure;
    if (r == QEL_R_SUCCESS && (nsec || !nsec3chains.empty())) r = scan(&nodes, &insecure);
    std::vector<ownedname> nsectouched, nsec3touched;
    if (r == QEL_R_SUCCESS && nsec) r = fixnsec(nodes, &changes, &nsectouched);
    for (const chain &c : nsec3chains) {
      if (r != QEL_R_SUCCESS) break;
      r = fixnsec3(c, nodes, insecure, &changes, &nsec3touched);
    }
    if (r == QEL_R_SUCCESS) r = commit(&changes);
    // 3. Their signatures.
    for (const ownedname &n : nsectouched) {
      if (r != QEL_R_SUCCESS) break;
      r = resign(n.name, dns_rdatatype_nsec, false, &changes);
    }
    std::set<std::string> done;
    for (const ownedname &n : nsec3touched) {
      if (r != QEL_R_SUCCESS) break;
      if (!done.insert(namekey(n.name)).second) continue;
      r = resign(n.name, dns_rdatatype_nsec3, true, &changes);
    }
    if (r == QEL_R_SUCCESS) r = commit(&changes);
    dns_diff_clear(&changes);
    if (r != QEL_R_SUCCESS) logf(QEL_LOG_ERROR, "updating the NSEC/NSEC3 chain failed: %s", qel_result_totext(r));
    return r;
  }
};

}  // namespace

qel_result_t dns_update_signatures(dns_update_log_t *log, dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *oldver,
                                   dns_dbversion_t *newver, dns_diff_t *diff, std::uint32_t sigvalidityinterval) {
  REQUIRE(zone != nullptr && db != nullptr && newver != nullptr && DNS_DIFF_VALID(diff));
  (void)oldver;  // the new version alone says what the records must be
  try {
    signer s;
    s.log = log;
    s.zone = zone;
    s.db = db;
    s.ver = newver;
    s.diff = diff;
    s.mctx = diff->mctx;
    return s.run(diff, sigvalidityinterval);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
}

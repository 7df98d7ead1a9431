// The signing core: keys, per-node signatures and the NSEC and NSEC3
// chains, for the upkeep after a dynamic update and the zone's own
// signing passes.
#include <dns/dbiterator.h>
#include <dns/dnssec.h>
#include <dns/dnsseckey.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/signer.h>
#include <dns/zone.h>
#include <qel/assertions.h>
#include <qel/base32.h>
#include <qel/buffer.h>
#include <qel/random.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>

#include "signer_p.h"

// Signs the rdatasets of a zone version and keeps its NSEC and NSEC3 chains in step with the data.
// signer::begin comes first, setting the clock, validity and SOA minimum, then loadkeys picks the
// keys; the passes after them read the database and collect tuples in a change list. commit
// applies that list to the version and moves it to the overall diff, so later steps see earlier
// results: chain records are committed before signtouched signs them. resignsets and
// fixchainsaround work from a diff already applied, while fixchains goes over the whole zone.
qel_result_t dns_signer_sign(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key, qel_stdtime_t inception,
                             qel_stdtime_t expire, dns_ttl_t ttl, qel_mem_t *mctx, dns_diff_t *diff) {
  unsigned char buf[DNS_DNSSEC_SIGBUFFERSIZE];
  qel_buffer_t b;
  qel_buffer_init(&b, buf, sizeof(buf));
  dns_rdata_t sig = DNS_RDATA_INIT;
  qel_result_t r = dns_dnssec_sign(name, set, key, &inception, &expire, mctx, &b, &sig);
  dns_difftuple_t *t = nullptr;
  if (r == QEL_R_SUCCESS) r = dns_difftuple_create(diff->mctx, DNS_DIFFOP_ADD, name, ttl, &sig, &t);
  // Nothing is appended unless both the signing and the tuple succeed, so a failure leaves the
  // diff as it was.
  if (r == QEL_R_SUCCESS) dns_diff_append(diff, &t);
  return r;
}

// The chain's flags are not passed on, so the opt-out setting has no bearing on the owner name.
// nsec3around relies on this when it hashes names before it knows whether the chain opts out.
qel_result_t dns_signer_nsec3owner(const dns_signer_nsec3chain &c, const dns_name_t *name, const dns_name_t *origin,
                                   dns_fixedname_t *owner, unsigned char *raw, std::size_t *rawlen) {
  return dns_nsec3_hashname(owner, raw, rawlen, name, origin, c.hash, c.iterations, c.salt, c.saltlen);
}

// The callers here pass a null node for an empty non-terminal, a name that has a place in the
// chain but no data of its own to list.
qel_result_t dns_signer_nsec3rdata(const dns_signer_nsec3chain &c, dns_db_t *db, dns_dbversion_t *version,
                                   dns_dbnode_t *node, const unsigned char *next, std::size_t nextlen,
                                   unsigned char *buffer, dns_rdata_t *rdata) {
  return dns_nsec3_buildrdata(db, version, node, c.hash, c.flags, c.iterations, c.salt, c.saltlen, next, nextlen,
                              buffer, rdata);
}

namespace dns_signer {

namespace {

// A key's identity as an RRSIG names it.
std::uint32_t keyident(unsigned int alg, unsigned int tag) { return alg << 16 | tag; }
// The algorithm goes above the 16 bits of the tag: algorithm 13 with tag 12345 gives 13 * 65536 +
// 12345 = 864313. Setting REVOKE on a key changes its tag, and with it this value.
std::uint32_t keyident(const dst_key_t *key) { return keyident(dst_key_alg(key), dst_key_id(key)); }

}  // namespace

// name points into the fn of the same object, so the copy stays valid after the source, often a
// buffer of one loop pass or a name inside a tuple, is gone.
ownedname::ownedname(const dns_name_t *src) {
  name = dns_fixedname_initname(&fn);
  RUNTIME_CHECK(dns_name_copy(src, name, nullptr) == QEL_R_SUCCESS);
}

// The lower-cased wire form, so that names differing only in case meet in one map or set entry.
// The folding also runs over the length octets but leaves them alone: a label length is at most
// 63, below 'A' at 65.
std::string namekey(const dns_name_t *name) {
  qel_region_t r;
  dns_name_toregion(name, &r);
  std::string s(reinterpret_cast<const char *>(r.base), r.length);
  for (char &c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

// Has to run before loadkeys and the signing passes: origin, now, inception and expire are set
// here and then stay fixed for the run. When the apex or its SOA cannot be read, minimum keeps the
// value it had; chain records new to the zone take their TTL from it.
void signer::begin(std::uint32_t v) {
  origin = dns_db_origin(db);
  validity = v;
  qel_stdtime_get(&now);
  inception = now - 3600;  // some room for clocks behind ours
  expire = now + validity;
  dns_dbnode_t *apex = nullptr;
  if (dns_db_getoriginnode(db, &apex) != QEL_R_SUCCESS) return;
  dns_rdataset_t soa;
  dns_rdataset_init(&soa);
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

// Appends copies of the raw rdata of one apex set, which outlive the rdataset and node released
// here. A missing set is not an error and adds nothing; a missing apex node is one.
qel_result_t signer::apexdata(dns_rdatatype_t type, std::vector<bytes> *out) {
  dns_dbnode_t *apex = nullptr;
  qel_result_t r = dns_db_getoriginnode(db, &apex);
  if (r != QEL_R_SUCCESS) return r;
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  if (dns_db_findrdataset(db, apex, ver, type, 0, 0, &set, nullptr) == QEL_R_SUCCESS) {
    for (qel_result_t i = dns_rdataset_first(&set); i == QEL_R_SUCCESS; i = dns_rdataset_next(&set)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(&set, &rd);
      out->emplace_back(rd.data, rd.data + rd.length);
    }
    dns_rdataset_disassociate(&set);
  }
  dns_db_detachnode(db, &apex);
  return QEL_R_SUCCESS;
}

std::vector<bytes> signer::published() {
  std::vector<bytes> out;
  (void)apexdata(dns_rdatatype_dnskey, &out);
  return out;
}

// Rebuilds three collections: keys, which sign in this run; held, the identities of all private
// keys found in the directory, usable or not; and pubids, the identities in the zone's DNSKEY set.
// fixnode needs all three to tell a signature of ours from one made by a key kept elsewhere.
// QEL_R_NOTFOUND means that no key can sign; held and pubids are filled even then.
qel_result_t signer::loadkeys() {
  keys.clear();
  held.clear();
  pubids.clear();
  keycache fresh;
  // With a cache the directory is read once and dir.loaded skips the reading afterwards; without
  // one, fresh lasts for this call alone. The choice of keys further down is made again on every
  // call, because it depends on now and on the zone's current DNSKEY set.
  keycache &dir = cache != nullptr ? *cache : fresh;
  if (!dir.loaded) {
    dns_dnsseckeylist_t list;
    dns_dnsseckeylist_init(&list);
    qel_result_t r = dns_dnssec_findmatchingkeys(origin, dns_zone_getkeydirectory(zone), mctx, &list);
    if (r != QEL_R_SUCCESS && r != QEL_R_NOTFOUND) return r;
    dir.keys.clear();
    dir.dnskeys.clear();
    for (dns_dnsseckey_t *e = list.head; e != nullptr; e = e->link.next) {
      if (e->key == nullptr || !dst_key_isprivate(e->key)) continue;
      // Past its Revoke time the key is published with REVOKE set (and its
      // tag changed with it); it must sign the key set so in that form.
      std::uint32_t rev = 0;
      if (dst_key_gettime(e->key, DST_TIME_REVOKE, &rev) == QEL_R_SUCCESS && rev <= now)
        dst_key_setflags(e->key, dst_key_flags(e->key) | DNS_KEYFLAG_REVOKE);
      unsigned char kbuf[4096];
      qel_buffer_t kb;
      qel_buffer_init(&kb, kbuf, sizeof(kbuf));
      // An empty entry stands for a key that could not be rendered. It keeps dnskeys index for
      // index with keys, and the selection below passes over it.
      if (dst_key_todns(e->key, &kb) != QEL_R_SUCCESS) qel_buffer_clear(&kb);
      dst_key_t *k = nullptr;
      // The extra reference keeps the key alive when the list, which holds the first one, is
      // cleared after the loop.
      dst_key_attach(e->key, &k);
      dir.keys.emplace_back(k);
      dir.dnskeys.emplace_back(kbuf, kbuf + qel_buffer_usedlength(&kb));
    }
    dns_dnsseckeylist_clear(&list, mctx);
    dir.loaded = true;
  }
  std::vector<bytes> pub = published();
  std::set<bytes> pubset(pub.begin(), pub.end());
  for (const bytes &k : pub) {
    // The algorithm is the fourth octet of DNSKEY rdata, so anything shorter has no identity to
    // record.
    if (k.size() < 4) continue;
    qel_region_t reg{const_cast<unsigned char *>(k.data()), (unsigned int)k.size()};
    pubids.insert(keyident(k[3], dst_region_computeid(&reg, k[3])));
  }
  for (std::size_t i = 0; i < dir.keys.size(); ++i) {
    dst_key_t *key = dir.keys[i].get();
    held.insert(keyident(key));
    bool revoked = (dst_key_flags(key) & DNS_KEYFLAG_REVOKE) != 0;
    // A revoked key passes whatever its activation times say, because the revoked DNSKEY has to be
    // signed by itself; signs() then confines it to that set.
    if (!dst_key_iszonekey(key) || (!revoked && !dns_dnssec_keyactive(key, now))) continue;
    // The key must stand in the DNSKEY set octet for octet, since a validator could not check a
    // signature by an unpublished key. The same key material with flags 257 here and 256 in the
    // zone does not match.
    if (dir.dnskeys[i].empty() || pubset.count(dir.dnskeys[i]) == 0) continue;
    dst_key_t *k = nullptr;
    dst_key_attach(key, &k);
    keys.emplace_back(k);
  }
  return keys.empty() ? QEL_R_NOTFOUND : QEL_R_SUCCESS;
}

// On success the tuples end up in the overall diff in their old order and changes is empty; on
// failure they are dropped. Either way the caller can go on using the same list.
qel_result_t signer::commit(dns_diff_t *changes) {
  qel_result_t r = dns_diff_apply(changes, db, ver);
  if (r != QEL_R_SUCCESS) {
    dns_diff_clear(changes);
    return r;
  }
  for (dns_difftuple_t *t = changes->tuples.head; t != nullptr;) {
    dns_difftuple_t *next = t->link.next;
    // The links to the old list are cut before the tuple joins the other one. next was saved above
    // because this clears it.
    t->link.prev = t->link.next = nullptr;
    dns_diff_append(diff, &t);
    t = next;
  }
  // The tuples now belong to diff, so the list is emptied by resetting its ends; clearing it with
  // dns_diff_clear would free tuples that diff still holds.
  changes->tuples.head = changes->tuples.tail = nullptr;
  return QEL_R_SUCCESS;
}

qel_result_t signer::add(dns_diff_t *changes, dns_diffop_t op, const dns_name_t *name, dns_ttl_t ttl,
                         const dns_rdata_t *rd) {
  dns_difftuple_t *t = nullptr;
  qel_result_t r = dns_difftuple_create(changes->mctx, op, name, ttl, rd, &t);
  if (r == QEL_R_SUCCESS) dns_diff_append(changes, &t);
  return r;
}

// Puts the deletion before the addition. An empty old means there was no record and leads to an
// addition alone. The old data is given the class and type of the new record, so both must be of
// one type.
qel_result_t signer::replace(dns_diff_t *changes, const dns_name_t *name, dns_ttl_t ttl, const bytes &old,
                             const dns_rdata_t *rd) {
  qel_result_t r = QEL_R_SUCCESS;
  if (!old.empty()) {
    dns_rdata_t o = DNS_RDATA_INIT;
    qel_region_t reg{const_cast<unsigned char *>(old.data()), (unsigned int)old.size()};
    dns_rdata_fromregion(&o, rd->rdclass, rd->type, &reg);
    r = add(changes, DNS_DIFFOP_DEL, name, ttl, &o);
  }
  if (r == QEL_R_SUCCESS) r = add(changes, DNS_DIFFOP_ADD, name, ttl, rd);
  return r;
}

// NSEC3 records live in a tree of their own, so a name has to be looked up in the right one. The
// false argument asks for an existing node without creating one.
qel_result_t signer::findnode(const dns_name_t *name, bool nsec3tree, dns_dbnode_t **node) {
  return nsec3tree ? dns_db_findnsec3node(db, name, false, node) : dns_db_findnode(db, name, false, node);
}

bool signer::hastype(dns_dbnode_t *node, dns_rdatatype_t type) {
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  if (dns_db_findrdataset(db, node, ver, type, 0, 0, &set, nullptr) != QEL_R_SUCCESS) return false;
  dns_rdataset_disassociate(&set);
  return true;
}

bool signer::nametype(const dns_name_t *name, dns_rdatatype_t type) {
  dns_dbnode_t *node = nullptr;
  if (dns_db_findnode(db, name, false, &node) != QEL_R_SUCCESS) return false;
  bool has = hastype(node, type);
  dns_db_detachnode(db, &node);
  return has;
}

// Below a delegation or a DNAME: data that is not served, so not signed.
bool signer::obscured(const dns_name_t *name) {
  // Tests the names strictly between the origin and the name. For a.b.example.com. in
  // example.com., counted with the root label, labels is 5 and top is 3, so n = 4, b.example.com.,
  // is the one ancestor looked at. The name itself is left out because a name at a cut is not
  // below it.
  unsigned int labels = dns_name_countlabels(name), top = dns_name_countlabels(origin);
  for (unsigned int n = top + 1; n < labels; n++) {
    dns_name_t ancestor;
    dns_name_init(&ancestor, nullptr);
    dns_name_getlabelsequence(name, labels - n, n, &ancestor);
    if (nametype(&ancestor, dns_rdatatype_ns) || nametype(&ancestor, dns_rdatatype_dname)) return true;
  }
  return false;
}

// Every algorithm signs every set; key-signing keys sign the DNSKEY set,
// and the rest too unless a zone-signing key of their algorithm does
// (with update-check-ksk); with dnssec-dnskey-kskonly zone-signing keys
// leave the DNSKEY set alone. A revoked key signs the DNSKEY set alone, so
// that validators see the revocation is its own.
bool signer::signs(const dst_key_t *key, dns_rdatatype_t type) {
  if ((dst_key_flags(key) & DNS_KEYFLAG_REVOKE) != 0) return type == dns_rdatatype_dnskey;
  bool ksk = (dst_key_flags(key) & DNS_KEYFLAG_KSK) != 0;
  bool zskofalg = false;
  // Counts the keys loadkeys selected, so a zone-signing key that is inactive, unpublished or
  // revoked does not relieve the key-signing key of its algorithm.
  for (const auto &k : keys)
    if (dst_key_alg(k.get()) == dst_key_alg(key) && (dst_key_flags(k.get()) & (DNS_KEYFLAG_KSK | DNS_KEYFLAG_REVOKE)) == 0)
      zskofalg = true;
  if (type == dns_rdatatype_dnskey) return ksk || !kskonly || !zskofalg;
  if (!ksk) return true;
  // Take a KSK and a ZSK of algorithm 13 beside a lone KSK of algorithm 8. With checkksk an A set
  // is signed by the ZSK of 13 and the KSK of 8; without it all three sign. The lone KSK has to
  // step in, or algorithm 8 would leave the set without a signature.
  return !checkksk || !zskofalg;
}

bool signer::signable(const dns_name_t *name, dns_dbnode_t *node, dns_rdatatype_t type, bool nsec3tree) {
  if (nsec3tree) return type == dns_rdatatype_nsec3;
  if (type == dns_rdatatype_rrsig) return false;
  // The NS set at the origin is the zone's own and not a delegation, so the apex does not count as
  // a cut.
  bool cut = !dns_name_equal(name, origin) && hastype(node, dns_rdatatype_ns);
  return dns_signer_signstype(type, cut, dns_rdatatype_nsec) && !obscured(name);
}

// With spread on and a validity of 2592000 seconds, up to 648000 are taken off, so the signature
// ends between 22.5 and 30 days from now. Below 4 the quarter would round down to a range of zero,
// hence no spreading there.
qel_result_t signer::signset(const dns_name_t *name, dns_rdataset_t *set, const dst_key_t *key, dns_diff_t *changes) {
  qel_stdtime_t to = expire;
  // Spread the expiry over the last quarter so that renewals do not all fall due together.
  if (spread && validity >= 4) to -= qel_random_uniform(validity / 4);
  qel_result_t r = dns_signer_sign(name, set, const_cast<dst_key_t *>(key), inception, to, set->ttl, mctx, changes);
  // soonest follows the earliest end among the signatures made here and those of ours that fixnode
  // keeps. It moves only when the signing worked.
  if (r == QEL_R_SUCCESS) soonest = std::min(soonest, (std::uint64_t)to);
  return r;
}

// Deletes the signatures over one type at a name and signs the set afresh if it is still there and
// signable. A node or set that is gone is not an error: then only the leftover signatures go. The
// set is read from the database, so its new content must be committed before the call.
qel_result_t signer::resign(const dns_name_t *name, dns_rdatatype_t type, bool nsec3tree, dns_diff_t *changes) {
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
  if (sign) sign = signable(name, node, type, nsec3tree);
  for (const auto &k : keys) {
    if (!sign || r != QEL_R_SUCCESS) break;
    if (signs(k.get(), type)) r = signset(name, &set, k.get(), changes);
  }
  // The set may be bound although sign turned false, because signable is asked only after the
  // lookup.
  if (dns_rdataset_isassociated(&set)) dns_rdataset_disassociate(&set);
  dns_db_detachnode(db, &node);
  return r;
}

// source must already be applied: it only tells which sets changed, while their content is read
// from the database. Several tuples of one set lead to one signing. Signatures and chain records
// are passed over here, as the chain methods deal with those.
qel_result_t signer::resignsets(dns_diff_t *source, dns_diff_t *changes) {
  std::map<std::pair<std::string, dns_rdatatype_t>, ownedname> sets;
  for (dns_difftuple_t *t = source->tuples.head; t != nullptr; t = t->link.next) {
    dns_rdatatype_t type = t->rdata.type;
    if (type == dns_rdatatype_rrsig || type == dns_rdatatype_nsec || type == dns_rdatatype_nsec3) continue;
    sets.emplace(std::make_pair(namekey(&t->name), type), ownedname(&t->name));
  }
  qel_result_t r = QEL_R_SUCCESS;
  for (auto &s : sets)
    if (r == QEL_R_SUCCESS) r = resign(s.second.name, s.first.second, false, changes);
  // Committed before the nodes are gone over, because fixnode has to find the signatures just
  // made. Otherwise it would see none for a changed NS set at a cut and sign it a second time.
  if (r == QEL_R_SUCCESS) r = commit(changes);
  // The sets at and below a delegation or DNAME that came or went are now
  // signed data or glue: each node is brought in line as a whole.
  std::map<std::string, ownedname> below;
  if (r == QEL_R_SUCCESS) r = belowcuts(source, &below);
  unsigned int made = 0;
  for (auto &b : below)
    if (r == QEL_R_SUCCESS) r = fixnode(b.second.name, false, changes, &made);
  if (r == QEL_R_SUCCESS) r = commit(changes);
  return r;
}

// Adds the names at and below each NS or DNAME owner in source, whether the record was added or
// deleted, since either changes what is signed beneath it. NS and DNAME changes at the origin are
// left out. Names reached through two nested cuts are entered once.
qel_result_t signer::belowcuts(dns_diff_t *source, std::map<std::string, ownedname> *out) {
  std::vector<ownedname> cuts;
  for (dns_difftuple_t *t = source->tuples.head; t != nullptr; t = t->link.next) {
    dns_rdatatype_t type = t->rdata.type;
    if ((type == dns_rdatatype_ns || type == dns_rdatatype_dname) && !dns_name_equal(&t->name, origin))
      cuts.emplace_back(&t->name);
  }
  qel_result_t r = QEL_R_SUCCESS;
  for (const ownedname &cut : cuts) {
    dns_dbiterator_t *it = nullptr;
    r = dns_db_createiterator(db, DNS_DB_NONSEC3, &it);
    if (r != QEL_R_SUCCESS) return r;
    // In canonical order the names below a cut follow it directly, so the walk can stop at the
    // first name outside the subtree. If the cut's own node is gone, the iterator stands on the
    // node after that place, which may still be a name below the cut.
    r = dns_dbiterator_seek(it, cut.name);
    if (r == QEL_R_NOTFOUND) r = QEL_R_SUCCESS;
    while (r == QEL_R_SUCCESS) {
      dns_fixedname_t fn;
      dns_name_t *n = dns_fixedname_initname(&fn);
      r = dns_dbiterator_current(it, nullptr, n);
      if (r == DNS_R_NEWORIGIN) r = QEL_R_SUCCESS;
      if (r != QEL_R_SUCCESS || !dns_name_issubdomain(n, cut.name)) break;
      out->emplace(namekey(n), ownedname(n));
      r = dns_dbiterator_next(it);
    }
    dns_dbiterator_destroy(&it);
    if (r != QEL_R_SUCCESS && r != QEL_R_NOMORE) return r;
    r = QEL_R_SUCCESS;
  }
  return r;
}

// Brings the signatures of one node in line and leaves those still good untouched. For each type
// present it drops what should not stay, then signs with the keys that have no signature left.
// made is raised by the number of signatures added and not reset, so a caller can total it over
// many nodes.
qel_result_t signer::fixnode(const dns_name_t *name, bool nsec3tree, dns_diff_t *changes, unsigned int *made) {
  dns_dbnode_t *node = nullptr;
  if (findnode(name, nsec3tree, &node) != QEL_R_SUCCESS) return QEL_R_SUCCESS;
  struct sigrec {
    bytes data;
    dns_ttl_t ttl;
  };
  std::map<dns_rdatatype_t, std::vector<sigrec>> sigs;
  std::vector<dns_rdatatype_t> types;
  dns_rdatasetiter_t *it = nullptr;
  qel_result_t r = dns_db_allrdatasets(db, node, ver, 0, &it);
  if (r != QEL_R_SUCCESS) {
    dns_db_detachnode(db, &node);
    return r == QEL_R_NOTFOUND ? QEL_R_SUCCESS : r;
  }
  for (qel_result_t i = dns_rdatasetiter_first(it); i == QEL_R_SUCCESS; i = dns_rdatasetiter_next(it)) {
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    dns_rdatasetiter_current(it, &set);
    if (set.type == dns_rdatatype_rrsig) {
      for (qel_result_t j = dns_rdataset_first(&set); j == QEL_R_SUCCESS; j = dns_rdataset_next(&set)) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(&set, &rd);
        // The code below reads the covered type at 0, the algorithm at 2, the expiry at 8 to 11
        // and the key tag at 16 and 17, so a record must have at least 18 octets.
        if (rd.length < 18) continue;
        sigs[(dns_rdatatype_t)(rd.data[0] << 8 | rd.data[1])].push_back(
            sigrec{bytes(rd.data, rd.data + rd.length), set.ttl});
      }
    } else {
      types.push_back(set.type);
    }
    dns_rdataset_disassociate(&set);
  }
  dns_rdatasetiter_destroy(&it);

  auto drop = [&](const sigrec &s) {
    dns_rdata_t old = DNS_RDATA_INIT;
    qel_region_t reg{const_cast<unsigned char *>(s.data.data()), (unsigned int)s.data.size()};
    dns_rdata_fromregion(&old, dns_db_class(db), dns_rdatatype_rrsig, &reg);
    return add(changes, DNS_DIFFOP_DEL, name, s.ttl, &old);
  };
  for (dns_rdatatype_t type : types) {
    if (r != QEL_R_SUCCESS) break;
    bool sign = signable(name, node, type, nsec3tree);
    std::set<std::uint32_t> have;
    for (const sigrec &s : sigs[type]) {
      if (r != QEL_R_SUCCESS) break;
      unsigned int alg = s.data[2], tag = (unsigned int)(s.data[16] << 8 | s.data[17]);
      std::uint32_t exp = (std::uint32_t)s.data[8] << 24 | s.data[9] << 16 | s.data[10] << 8 | s.data[11];
      std::uint32_t id = keyident(alg, tag);
      // Stays null also for a key of ours that may not sign this type. The signature then falls to
      // the last case, where held rules it out.
      const dst_key_t *mine = nullptr;
      for (const auto &k : keys)
        if (keyident(k.get()) == id && signs(k.get(), type)) mine = k.get();
      // The signed 32-bit difference holds across the wrap of the counter: with now at 0xFFFFFF00
      // and the expiry at 0x00000100 it gives 512 seconds left.
      std::int32_t left = (std::int32_t)(exp - (std::uint32_t)now);
      bool keep;
      // Of several signatures by one of our keys only the first good one stays. With resigning at
      // 604800, a signature with 600000 seconds left is dropped and made again below, while one
      // with 700000 stays; with resigning at 0 it stays until it expires.
      if (!sign)
        keep = false;
      else if (mine != nullptr)
        keep = have.count(id) == 0 && left > 0 && (resigning == 0 || left > (std::int32_t)resigning);
      else
        // A published key held elsewhere (an offline KSK) keeps its
        // signatures while they last; keys of ours that no longer sign,
        // and keys gone from the DNSKEY set, lose theirs.
        keep = pubids.count(id) != 0 && held.count(id) == 0 && left > 0;
      if (keep) {
        have.insert(id);
        // Signatures by keys held elsewhere do not move soonest, as this signer could not renew
        // them when that time came.
        if (mine != nullptr) soonest = std::min(soonest, (std::uint64_t)exp);
      } else {
        r = drop(s);
      }
    }
    // Types that have a set are taken out once handled, so what remains after the loop covers
    // types the node no longer has.
    sigs.erase(type);
    if (!sign || r != QEL_R_SUCCESS) continue;
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    if (dns_db_findrdataset(db, node, ver, type, 0, 0, &set, nullptr) != QEL_R_SUCCESS) continue;
    for (const auto &k : keys) {
      if (r != QEL_R_SUCCESS) break;
      if (!signs(k.get(), type) || have.count(keyident(k.get())) != 0) continue;
      r = signset(name, &set, k.get(), changes);
      if (r == QEL_R_SUCCESS) ++*made;
    }
    dns_rdataset_disassociate(&set);
  }
  // Signatures over sets that are gone.
  for (const auto &left : sigs)
    for (const sigrec &s : left.second)
      if (r == QEL_R_SUCCESS) r = drop(s);
  dns_db_detachnode(db, &node);
  return r;
}

// Every node of the ordinary tree, in canonical order, with whether it
// belongs in the chains (it has data and is not below a cut).
qel_result_t signer::scan(std::vector<nodeinfo> *out, std::vector<bool> *insecure) {
  dns_dbiterator_t *it = nullptr;
  qel_result_t r = dns_db_createiterator(db, DNS_DB_NONSEC3, &it);
  if (r != QEL_R_SUCCESS) return r;
  // The delegation or DNAME whose subtree the walk is in, or null. One name is enough because the
  // names below a cut come directly after it in the walk. A cut found inside another does not
  // replace the outer one, which hides a larger subtree.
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
        } else if (dns_signer_isdata(set.type)) {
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
    // The node at the cut is not below it and can still be active: with NS at sub.example.com.,
    // that name keeps its place in the chains while ns.sub.example.com. loses it.
    bool below = cut != nullptr && dns_name_issubdomain(name, cut->name) && !dns_name_equal(name, cut->name);
    if (!below) cut.reset();
    bool apex = dns_name_equal(name, origin);
    if (!below && ((ns && !apex) || dname)) cut = std::make_unique<ownedname>(name);
    // The NSEC found is carried along so that fixnsec can compare and delete it without reading
    // the node again. insecure gets its element in the same pass and must stay index for index
    // with out.
    out->push_back(nodeinfo{ownedname(name), data && !below, std::move(nsec), nsecttl});
    insecure->push_back(dns_signer_insecure(ns && !apex, ds));
  }
  dns_dbiterator_destroy(&it);
  return r == QEL_R_NOMORE ? QEL_R_SUCCESS : r;
}

// Builds the NSEC ring over the active nodes and writes only the differences. With keep false no
// node is collected, so the first loop does nothing and the last one deletes every NSEC that scan
// found.
qel_result_t signer::fixnsec(const std::vector<nodeinfo> &nodes, bool keep, dns_diff_t *changes,
                             std::vector<ownedname> *touched) {
  std::vector<std::size_t> active;
  for (std::size_t i = 0; i < nodes.size() && keep; i++)
    if (nodes[i].active) active.push_back(i);
  qel_result_t r = QEL_R_SUCCESS;
  for (std::size_t a = 0; a < active.size() && r == QEL_R_SUCCESS; a++) {
    const nodeinfo &n = nodes[active[a]];
    // The modulo closes the ring: of three active names the third points back to the first, and a
    // single one points to itself.
    const nodeinfo &next = nodes[active[(a + 1) % active.size()]];
    dns_dbnode_t *node = nullptr;
    r = dns_db_findnode(db, n.name.name, false, &node);
    if (r != QEL_R_SUCCESS) break;
    unsigned char buf[DNS_NSEC_BUFFERSIZE];
    dns_rdata_t rd = DNS_RDATA_INIT;
    r = dns_nsec_buildrdata(db, ver, node, next.name.name, buf, &rd);
    dns_db_detachnode(db, &node);
    if (r != QEL_R_SUCCESS) break;
    // An unchanged record is left out of touched as well, so its signature is not made again.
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
    // A node that is no longer active, such as one now below a new delegation, loses its NSEC. It
    // still goes into touched, so that signtouched removes the signature over it.
    if ((keep && n.active) || n.nsec.empty()) continue;
    dns_rdata_t old = DNS_RDATA_INIT;
    qel_region_t reg{const_cast<unsigned char *>(n.nsec.data()), (unsigned int)n.nsec.size()};
    dns_rdata_fromregion(&old, dns_db_class(db), dns_rdatatype_nsec, &reg);
    r = add(changes, DNS_DIFFOP_DEL, n.name.name, n.nsecttl, &old);
    touched->push_back(n.name);
  }
  return r;
}

// --- NSEC3 ---

qel_result_t signer::chains(std::vector<chain> *out) {
  std::vector<bytes> params;
  qel_result_t r = apexdata(dns_rdatatype_nsec3param, &params);
  if (r != QEL_R_SUCCESS) return r;
  for (const bytes &d : params) {
    // Only complete chains (flags 0) are kept here; the others are the signer's to build.
    if (d.size() < 5 || d[1] != 0 || !dns_nsec3_supportedhash(d[0]) || d.size() != 5u + d[4]) continue;
    // The octets 1, 0, 0, 10, 2, 0xAB, 0xCD read as hash 1, flags 0, 10 iterations and a salt of 2
    // octets; the length must be exactly 5 + 2.
    out->push_back(chain{d[0], (unsigned int)(d[2] << 8 | d[3]), bytes(d.begin() + 5, d.end())});
  }
  return QEL_R_SUCCESS;
}

// The flags octet is not compared, so records with and without opt-out belong to the same chain.
// The first length test comes before any octet is read.
bool signer::ofchain(const dns_rdata_t &rd, const chain &c) {
  return rd.length >= 5 && rd.data[0] == c.hash && (unsigned int)(rd.data[2] << 8 | rd.data[3]) == c.iterations &&
         rd.data[4] == c.salt.size() && rd.length >= 5u + c.salt.size() &&
         std::equal(c.salt.begin(), c.salt.end(), rd.data + 5);
}

// Works in three stages: it reads the chain's present records, works out the wanted names by hash,
// and writes the differences. With keep false nothing is wanted, so the last loop deletes the
// whole chain.
qel_result_t signer::fixnsec3(const chain &c, bool keep, const std::vector<nodeinfo> &nodes,
                              const std::vector<bool> &insecure, dns_diff_t *changes, std::vector<ownedname> *touched) {
  // What the chain holds now, by owner.
  struct existing {
    ownedname owner;
    bytes data;
    dns_ttl_t ttl;
  };
  std::map<std::string, existing> current;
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
        // Several chains can share the NSEC3 tree. Records of the others never enter current, so
        // they can be neither compared nor deleted here.
        if (!ofchain(rd, c)) continue;
        optout = optout || (rd.data[1] & 1) != 0;
        current.emplace(namekey(name), existing{ownedname(name), bytes(rd.data, rd.data + rd.length), set.ttl});
      }
      dns_rdataset_disassociate(&set);
    }
    dns_db_detachnode(db, &node);
  }
  dns_dbiterator_destroy(&it);
  // Anything but the end of the walk leaves an incomplete picture, in which records that exist
  // would look missing and be added again. The return comes before any change is written.
  if (r != QEL_R_NOMORE) return r;
  r = QEL_R_SUCCESS;
  // A negative c.optout leaves the matter to the records found, where one with the flag is enough;
  // zero or more overrides them.
  if (c.optout >= 0) optout = c.optout != 0;

  // The names the chain must cover: every served name (insecure
  // delegations left out when the chain opts out) and the empty
  // non-terminals above them, by hash.
  struct hashed {
    ownedname name, owner;
    bool ent;
  };
  const dns_signer_nsec3chain params = c.params(optout);
  // Keyed by the raw hash, so that walking the map yields the names in chain order.
  std::map<bytes, hashed> want;
  std::set<std::string> seen;
  unsigned int top = dns_name_countlabels(origin);
  for (std::size_t i = 0; i < nodes.size() && keep; i++) {
    if (!nodes[i].active || dns_signer_optedout(optout, insecure[i])) continue;
    const dns_name_t *name = nodes[i].name.name;
    unsigned int labels = dns_name_countlabels(name);
    // Climbs from the name to the origin. With labels 5 and top 3, n runs 5, 4, 3 and the part
    // taken starts at label 0, 1 and 2. The first is the node itself and the rest are entered as
    // empty non-terminals, unless an earlier name already brought them in.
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
      r = dns_signer_nsec3owner(params, &sub, origin, &hfn, raw, &rawlen);
      if (r != QEL_R_SUCCESS) return r;
      want.emplace(bytes(raw, raw + rawlen), hashed{ownedname(&sub), ownedname(dns_fixedname_name(&hfn)), n != labels});
      if (n == top) break;
    }
  }

  std::vector<const std::pair<const bytes, hashed> *> order;
  for (const auto &w : want) order.push_back(&w);
  std::set<std::string> kept;
  for (std::size_t i = 0; i < order.size() && r == QEL_R_SUCCESS; i++) {
    // The last hash in order points back to the first, and a lone one points to itself.
    const bytes &next = order[(i + 1) % order.size()]->first;
    const hashed &h = order[i]->second;
    dns_dbnode_t *node = nullptr;
    if (!h.ent && dns_db_findnode(db, h.name.name, false, &node) != QEL_R_SUCCESS) node = nullptr;
    unsigned char buf[DNS_NSEC3_BUFFERSIZE];
    dns_rdata_t rd = DNS_RDATA_INIT;
    r = dns_signer_nsec3rdata(params, db, ver, node, next.data(), next.size(), buf, &rd);
    if (node != nullptr) dns_db_detachnode(db, &node);
    if (r != QEL_R_SUCCESS) break;
    const dns_name_t *owner = h.owner.name;
    std::string key = namekey(owner);
    // Entered before the comparison below, or an unchanged record would be taken for a stale one
    // and deleted at the end.
    kept.insert(key);
    auto found = current.find(key);
    dns_ttl_t ttl = minimum;
    if (found != current.end()) {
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
  for (auto &e : current) {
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

// Signs each touched owner once, though several chains or steps may list it. A second resign would
// not see the first one's uncommitted signatures and would add another set of them. For an owner
// whose chain record was deleted, resign only removes the old signatures.
qel_result_t signer::signtouched(const std::vector<ownedname> &nsec, const std::vector<ownedname> &nsec3,
                                 dns_diff_t *changes) {
  qel_result_t r = QEL_R_SUCCESS;
  std::set<std::string> done;
  for (const ownedname &n : nsec) {
    if (r != QEL_R_SUCCESS) break;
    if (done.insert(namekey(n.name)).second) r = resign(n.name, dns_rdatatype_nsec, false, changes);
  }
  // NSEC and NSEC3 owners are found in different trees, so a name met in the first list must not
  // hide the same name in the second.
  done.clear();
  for (const ownedname &n : nsec3) {
    if (r != QEL_R_SUCCESS) break;
    if (done.insert(namekey(n.name)).second) r = resign(n.name, dns_rdatatype_nsec3, true, changes);
  }
  return r;
}

qel_result_t signer::fixchains(bool buildnsec, dns_diff_t *changes) {
  std::vector<chain> nsec3chains;
  qel_result_t r = chains(&nsec3chains);
  if (r != QEL_R_SUCCESS) return r;
  // An NSEC chain is kept up when the apex already has an NSEC. A new one is started only on
  // request and only where no complete NSEC3 chain serves the zone.
  bool nsec = nametype(origin, dns_rdatatype_nsec) || (nsec3chains.empty() && buildnsec);
  if (!nsec && nsec3chains.empty()) return QEL_R_SUCCESS;
  std::vector<nodeinfo> nodes;
  std::vector<bool> insecure;
  r = scan(&nodes, &insecure);
  std::vector<ownedname> nsectouched, nsec3touched;
  if (r == QEL_R_SUCCESS && nsec) r = fixnsec(nodes, true, changes, &nsectouched);
  for (const chain &c : nsec3chains) {
    if (r != QEL_R_SUCCESS) break;
    r = fixnsec3(c, true, nodes, insecure, changes, &nsec3touched);
  }
  if (r == QEL_R_SUCCESS) r = commit(changes);
  if (r == QEL_R_SUCCESS) r = signtouched(nsectouched, nsec3touched, changes);
  if (r == QEL_R_SUCCESS) r = commit(changes);
  return r;
}

// --- chains kept around the changed names ---

bool signer::activename(const dns_name_t *name, bool *insecure) {
  dns_dbnode_t *node = nullptr;
  if (insecure != nullptr) *insecure = false;
  if (dns_db_findnode(db, name, false, &node) != QEL_R_SUCCESS) return false;
  bool data = false, ns = false, ds = false;
  dns_rdatasetiter_t *sets = nullptr;
  if (dns_db_allrdatasets(db, node, ver, 0, &sets) == QEL_R_SUCCESS) {
    for (qel_result_t i = dns_rdatasetiter_first(sets); i == QEL_R_SUCCESS; i = dns_rdatasetiter_next(sets)) {
      dns_rdataset_t set;
      dns_rdataset_init(&set);
      dns_rdatasetiter_current(sets, &set);
      if (dns_signer_isdata(set.type)) data = true;
      ns = ns || set.type == dns_rdatatype_ns;
      ds = ds || set.type == dns_rdatatype_ds;
      dns_rdataset_disassociate(&set);
    }
    dns_rdatasetiter_destroy(&sets);
  }
  dns_db_detachnode(db, &node);
  // Judges one name on demand, asking obscured about its ancestors, where scan carries the cut
  // along as it walks. For a name that is not active, *insecure stays false.
  if (!data || obscured(name)) return false;
  if (insecure != nullptr) *insecure = dns_signer_insecure(ns && !dns_name_equal(name, origin), ds);
  return true;
}

// Positions the iterator on the first node after (or before) `name`;
// QEL_R_NOMORE when there is none on that side.
static qel_result_t seekbeside(dns_dbiterator_t *it, const dns_name_t *name, bool forward) {
  qel_result_t r = dns_dbiterator_seek(it, name);
  // On an exact hit the iterator stands on the name itself, so one step leads to its neighbour on
  // either side.
  if (r == QEL_R_SUCCESS) return forward ? dns_dbiterator_next(it) : dns_dbiterator_prev(it);
  if (r != QEL_R_NOTFOUND) return r;
  // Not found: the iterator stands on the next node, or past the end.
  bool past = dns_dbiterator_current(it, nullptr, nullptr) == QEL_R_NOMORE;
  // After a miss the iterator already stands on the following node, so going forward takes no
  // step. Going back takes one, or starts from the last node when the place was past the end.
  if (forward) return past ? QEL_R_NOMORE : QEL_R_SUCCESS;
  return past ? dns_dbiterator_last(it) : dns_dbiterator_prev(it);
}

// The nearest other name before (or after) `name` in the tree for which
// `want` holds, wrapping around the zone; *any false when there is none.
qel_result_t signer::neighbour(unsigned int tree, const dns_name_t *name, bool forward,
                               const std::function<bool(const dns_name_t *)> &want, dns_name_t *found, bool *any) {
  *any = false;
  dns_dbiterator_t *it = nullptr;
  qel_result_t r = dns_db_createiterator(db, tree, &it);
  if (r != QEL_R_SUCCESS) return r;
  r = seekbeside(it, name, forward);
  bool wrapped = false;
  // The first QEL_R_NOMORE wraps to the other end and a second one ends the search. In a tree of
  // a, c and f, going forward from c tries f, wraps, tries a, and stops on reaching c again.
  while (r == QEL_R_SUCCESS || (r == QEL_R_NOMORE && !wrapped)) {
    if (r == QEL_R_NOMORE) {
      wrapped = true;
      r = forward ? dns_dbiterator_first(it) : dns_dbiterator_last(it);
      continue;
    }
    dns_fixedname_t fn;
    dns_name_t *n = dns_fixedname_initname(&fn);
    r = dns_dbiterator_current(it, nullptr, n);
    if (r == DNS_R_NEWORIGIN) r = QEL_R_SUCCESS;
    if (r != QEL_R_SUCCESS) break;
    // Round the ring and back to the start: none but the name itself.
    if (wrapped && (forward ? dns_name_compare(n, name) >= 0 : dns_name_compare(n, name) <= 0)) {
      r = QEL_R_NOMORE;
      break;
    }
    (void)dns_dbiterator_pause(it);
    // want makes lookups of its own in the database, which is why the iterator is paused before
    // the call.
    if (want(n)) {
      *any = true;
      r = dns_name_copy(n, found, nullptr);
      break;
    }
    r = forward ? dns_dbiterator_next(it) : dns_dbiterator_prev(it);
  }
  dns_dbiterator_destroy(&it);
  // Running out of names is a normal outcome, told to the caller by *any and not by the result.
  return r == QEL_R_NOMORE ? QEL_R_SUCCESS : r;
}

// Updates the NSEC chain around the changed names only. With a and d in the chain and b newly
// added, b is built pointing to d and a is rebuilt pointing to b, while d's record stays. The data
// changes must already be in the database, since activename judges names by it.
qel_result_t signer::nsecaround(const std::vector<ownedname> &names, dns_diff_t *changes,
                                std::vector<ownedname> *touched) {
  auto active = [&](const dns_name_t *n) { return activename(n, nullptr); };
  std::map<std::string, ownedname> rebuild;
  qel_result_t r = QEL_R_SUCCESS;
  for (const ownedname &x : names) {
    if (r != QEL_R_SUCCESS) break;
    bool on = active(x.name);
    if (on) rebuild.emplace(namekey(x.name), x);
    dns_fixedname_t pf;
    dns_name_t *prev = dns_fixedname_initname(&pf);
    bool any = false;
    // The predecessor is needed whether the name joins, stays or leaves, because its next field
    // must either name x or skip past it.
    r = neighbour(DNS_DB_NONSEC3, x.name, false, active, prev, &any);
    if (r == QEL_R_SUCCESS && any) rebuild.emplace(namekey(prev), ownedname(prev));
    if (r != QEL_R_SUCCESS || on) continue;
    // Out of the chain: its NSEC goes.
    dns_dbnode_t *node = nullptr;
    if (dns_db_findnode(db, x.name, false, &node) != QEL_R_SUCCESS) continue;
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    if (dns_db_findrdataset(db, node, ver, dns_rdatatype_nsec, 0, 0, &set, nullptr) == QEL_R_SUCCESS) {
      for (qel_result_t i = dns_rdataset_first(&set); i == QEL_R_SUCCESS && r == QEL_R_SUCCESS;
           i = dns_rdataset_next(&set)) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(&set, &rd);
        r = add(changes, DNS_DIFFOP_DEL, x.name, set.ttl, &rd);
      }
      dns_rdataset_disassociate(&set);
      touched->push_back(x);
    }
    dns_db_detachnode(db, &node);
  }
  // Building waits until all changed names were looked at. Through the map a name that is both
  // changed and the predecessor of another is built once; twice would delete the same old record
  // twice.
  for (auto &e : rebuild) {
    if (r != QEL_R_SUCCESS) break;
    const dns_name_t *name = e.second.name;
    dns_fixedname_t nf;
    dns_name_t *next = dns_fixedname_initname(&nf);
    bool any = false;
    r = neighbour(DNS_DB_NONSEC3, name, true, active, next, &any);
    if (r != QEL_R_SUCCESS) break;
    if (!any) next = const_cast<dns_name_t *>(name);  // the only name: it points to itself
    dns_dbnode_t *node = nullptr;
    r = dns_db_findnode(db, name, false, &node);
    if (r != QEL_R_SUCCESS) break;
    unsigned char buf[DNS_NSEC_BUFFERSIZE];
    dns_rdata_t rd = DNS_RDATA_INIT;
    r = dns_nsec_buildrdata(db, ver, node, next, buf, &rd);
    bytes old;
    // A record new to the chain gets the SOA minimum; one that is replaced keeps the TTL it had.
    dns_ttl_t ttl = minimum;
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    if (r == QEL_R_SUCCESS &&
        dns_db_findrdataset(db, node, ver, dns_rdatatype_nsec, 0, 0, &set, nullptr) == QEL_R_SUCCESS) {
      if (dns_rdataset_first(&set) == QEL_R_SUCCESS) {
        dns_rdata_t o = DNS_RDATA_INIT;
        dns_rdataset_current(&set, &o);
        old.assign(o.data, o.data + o.length);
        ttl = set.ttl;
      }
      dns_rdataset_disassociate(&set);
    }
    dns_db_detachnode(db, &node);
    if (r != QEL_R_SUCCESS) break;
    if (old == bytes(rd.data, rd.data + rd.length)) continue;
    r = replace(changes, name, ttl, old, &rd);
    touched->push_back(e.second);
  }
  return r;
}

// Updates one NSEC3 chain around the changed names. The database still holds the old chain while
// this runs, so the coming one is worked out from two sources: the records present and the
// candidates, each of which knows whether it will be in the chain. step finds neighbours in that
// coming chain, and the last two loops write the differences.
qel_result_t signer::nsec3around(const chain &c, const std::vector<ownedname> &names, dns_diff_t *changes,
                                 std::vector<ownedname> *touched) {
  // The chain's records by owner, read on demand.
  auto record = [&](const dns_name_t *owner, bytes *data, dns_ttl_t *ttl) {
    // When the owner has no record of this chain, data and ttl are left untouched, which lets a
    // caller preset the TTL for a new record.
    dns_dbnode_t *node = nullptr;
    bool found = false;
    if (dns_db_findnsec3node(db, owner, false, &node) != QEL_R_SUCCESS) return false;
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    if (dns_db_findrdataset(db, node, ver, dns_rdatatype_nsec3, 0, 0, &set, nullptr) == QEL_R_SUCCESS) {
      for (qel_result_t i = dns_rdataset_first(&set); i == QEL_R_SUCCESS && !found; i = dns_rdataset_next(&set)) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(&set, &rd);
        if (!ofchain(rd, c)) continue;
        found = true;
        if (data != nullptr) data->assign(rd.data, rd.data + rd.length);
        if (ttl != nullptr) *ttl = set.ttl;
      }
      dns_rdataset_disassociate(&set);
    }
    dns_db_detachnode(db, &node);
    return found;
  };
  auto hashof = [&](const dns_name_t *name, dns_fixedname_t *owner, bytes *raw) {
    unsigned char h[NSEC3_MAX_HASH_LENGTH];
    std::size_t len = 0;
    qel_result_t r = dns_signer_nsec3owner(c.params(false), name, origin, owner, h, &len);
    if (raw != nullptr) raw->assign(h, h + len);
    return r;
  };

  // Opt-out as the chain's apex record says (every record of a chain agrees).
  bool optout = c.optout > 0;
  // Below zero the caller has not decided. Without an apex record to read, optout stays false.
  if (c.optout < 0) {
    dns_fixedname_t af;
    bytes apexrec;
    if (hashof(origin, &af, nullptr) == QEL_R_SUCCESS && record(dns_fixedname_name(&af), &apexrec, nullptr))
      optout = apexrec.size() > 1 && (apexrec[1] & 1) != 0;
  }
  auto covered = [&](const dns_name_t *n) {
    bool insecure = false;
    return activename(n, &insecure) && !dns_signer_optedout(optout, insecure);
  };
  // Whether a name belongs in the chain: covered itself, or above a covered name.
  auto wanted = [&](const dns_name_t *n) {
    if (covered(n)) return true;
    dns_dbiterator_t *it = nullptr;
    if (dns_db_createiterator(db, DNS_DB_NONSEC3, &it) != QEL_R_SUCCESS) return false;
    bool below = false;
    // On a hit the walk steps past n, which covered has already turned down. An empty non-terminal
    // may have no node; the iterator then stands on the next name, possibly one below n. The first
    // covered name in the subtree settles the answer.
    qel_result_t r = dns_dbiterator_seek(it, n);
    if (r == QEL_R_SUCCESS)
      r = dns_dbiterator_next(it);
    else if (r == QEL_R_NOTFOUND)
      r = QEL_R_SUCCESS;
    while (r == QEL_R_SUCCESS && !below) {
      dns_fixedname_t fn;
      dns_name_t *d = dns_fixedname_initname(&fn);
      r = dns_dbiterator_current(it, nullptr, d);
      if (r == DNS_R_NEWORIGIN) r = QEL_R_SUCCESS;
      if (r != QEL_R_SUCCESS || !dns_name_issubdomain(d, n)) break;
      (void)dns_dbiterator_pause(it);
      below = covered(d);
      r = dns_dbiterator_next(it);
    }
    dns_dbiterator_destroy(&it);
    return below;
  };

  // The names whose place in the chain may change: the changed ones and
  // every name above them (empty non-terminals come and go).
  struct cand {
    ownedname name, owner;
    bytes raw;
    // has is the state in the database and want the state to reach. Only want: the owner joins.
    // Only has: it leaves. Both: it stays, though its types may differ. Neither: nothing is
    // written for it.
    bool want, has;
  };
  // Owners of one chain have first labels of equal length and the same origin behind them, so
  // comparing the keys comes down to comparing the hashes.
  std::map<std::string, cand> cands;  // by owner key (hash order)
  unsigned int top = dns_name_countlabels(origin);
  qel_result_t r = QEL_R_SUCCESS;
  std::set<std::string> seen;
  for (const ownedname &x : names) {
    unsigned int labels = dns_name_countlabels(x.name);
    for (unsigned int n = labels; n >= top && r == QEL_R_SUCCESS; n--) {
      dns_name_t sub;
      dns_name_init(&sub, nullptr);
      dns_name_getlabelsequence(x.name, labels - n, n, &sub);
      // A name met before has already brought in everything above it, so the climb can end here.
      if (!seen.insert(namekey(&sub)).second) break;
      dns_fixedname_t of;
      bytes raw;
      r = hashof(&sub, &of, &raw);
      if (r != QEL_R_SUCCESS) break;
      const dns_name_t *owner = dns_fixedname_name(&of);
      cands.emplace(namekey(owner),
                    cand{ownedname(&sub), ownedname(owner), raw, wanted(&sub), record(owner, nullptr, nullptr)});
      if (n == top) break;
    }
  }
  if (r != QEL_R_SUCCESS) return r;

  // Neighbours in the chain as it will be: existing owners of the chain not
  // leaving it, and the owners joining it.
  auto step = [&](const dns_name_t *owner, bool forward, dns_name_t *out, bool *any) {
    // The nearest existing owner first, then the nearest joining one.
    dns_fixedname_t bf;
    dns_name_t *best = dns_fixedname_initname(&bf);
    // For a candidate want decides, so an owner about to leave is not taken as a neighbour
    // although its record is still in the database. For other owners the presence of a record of
    // this chain decides, which also rules out owners of other chains.
    auto stays = [&](const dns_name_t *n) {
      auto f = cands.find(namekey(n));
      return f != cands.end() ? f->second.want : record(n, nullptr, nullptr);
    };
    qel_result_t rr = neighbour(DNS_DB_NSEC3ONLY, owner, forward, stays, best, any);
    if (rr != QEL_R_SUCCESS) return rr;
    // Distance in the ring from owner, in the direction of travel.
    auto ahead = [&](const dns_name_t *a, const dns_name_t *b) {  // is a nearer than b?
      int ca = dns_name_compare(a, owner), cb = dns_name_compare(b, owner);
      if (!forward) ca = -ca, cb = -cb;
      // With owners at 10, 40 and 70 and a forward walk from 50, 70 lies ahead and beats both
      // others, which are reached only after the wrap. Between 10 and 40, on the same side, the
      // smaller comes first. Going backward the signs are flipped and the larger is nearer.
      if ((ca > 0) != (cb > 0)) return ca > 0;
      return forward ? dns_name_compare(a, b) < 0 : dns_name_compare(a, b) > 0;
    };
    for (auto &e : cands) {
      // A candidate that has its record was already considered by neighbour, so only joining
      // owners are left to compare.
      if (!e.second.want || e.second.has || dns_name_equal(e.second.owner.name, owner)) continue;
      if (!*any || ahead(e.second.owner.name, best)) {
        *any = true;
        RUNTIME_CHECK(dns_name_copy(e.second.owner.name, best, nullptr) == QEL_R_SUCCESS);
      }
    }
    if (*any) RUNTIME_CHECK(dns_name_copy(best, out, nullptr) == QEL_R_SUCCESS);
    return QEL_R_SUCCESS;
  };
  auto rawof = [&](const dns_name_t *owner, bytes *raw) {
    auto f = cands.find(namekey(owner));
    if (f != cands.end()) {
      *raw = f->second.raw;
      return QEL_R_SUCCESS;
    }
    // The first label of the owner is the hash in base32hex, so it can be decoded where the
    // original name is not known: 32 characters give 20 octets. The first octet of the region is
    // the label length and is skipped.
    dns_name_t label;
    dns_name_init(&label, nullptr);
    dns_name_getlabelsequence(owner, 0, 1, &label);
    qel_region_t reg;
    dns_name_toregion(&label, &reg);
    unsigned char h[NSEC3_MAX_HASH_LENGTH];
    qel_buffer_t b;
    qel_buffer_init(&b, h, sizeof(h));
    qel_region_t text{reg.base + 1, reg.length - 1};
    qel_result_t rr = qel_base32hexnp_decoderegion(&text, &b);
    raw->assign(h, h + qel_buffer_usedlength(&b));
    return rr;
  };

  // What to write: every wanted candidate, and the predecessor of every
  // owner that joins or leaves (its next field changes).
  std::map<std::string, ownedname> rebuild;  // owner key -> owner
  for (auto &e : cands) {
    if (r != QEL_R_SUCCESS) break;
    // Rebuilt even when the owner stays, because the change may have altered the types at the
    // name. Its predecessor is affected only when the owner joins or leaves, as the next line
    // decides.
    if (e.second.want) rebuild.emplace(e.first, e.second.owner);
    if (e.second.want == e.second.has) continue;
    dns_fixedname_t pf;
    dns_name_t *prev = dns_fixedname_initname(&pf);
    bool any = false;
    r = step(e.second.owner.name, false, prev, &any);
    if (r == QEL_R_SUCCESS && any) rebuild.emplace(namekey(prev), ownedname(prev));
  }
  for (auto &e : rebuild) {
    if (r != QEL_R_SUCCESS) break;
    const dns_name_t *owner = e.second.name;
    dns_fixedname_t nf;
    dns_name_t *next = dns_fixedname_initname(&nf);
    bool any = false;
    r = step(owner, true, next, &any);
    bytes nextraw;
    // With no other owner in the coming chain, the record points to its own hash.
    if (r == QEL_R_SUCCESS) r = rawof(any ? next : owner, &nextraw);
    if (r != QEL_R_SUCCESS) break;
    bytes old;
    dns_ttl_t ttl = minimum;
    bool had = record(owner, &old, &ttl);
    unsigned char buf[DNS_NSEC3_BUFFERSIZE];
    dns_rdata_t rd = DNS_RDATA_INIT;
    auto f = cands.find(e.first);
    if (f != cands.end()) {
      dns_dbnode_t *node = nullptr;
      if (dns_db_findnode(db, f->second.name.name, false, &node) != QEL_R_SUCCESS) node = nullptr;
      // An empty non-terminal has no types.
      if (node != nullptr && !covered(f->second.name.name)) {
        dns_db_detachnode(db, &node);
        node = nullptr;
      }
      r = dns_signer_nsec3rdata(c.params(optout), db, ver, node, nextraw.data(), nextraw.size(), buf, &rd);
      if (node != nullptr) dns_db_detachnode(db, &node);
    } else {
      // Only the next field of a record that stays changes.
      std::size_t at = 5 + (old.size() > 4 ? old[4] : 0);
      if (!had || at >= old.size() || old[at] != nextraw.size() || at + 1 + nextraw.size() > old.size()) {
        r = DNS_R_BADRDATA;
        break;
      }
      std::memcpy(buf, old.data(), old.size());
      std::memcpy(buf + at + 1, nextraw.data(), nextraw.size());
      qel_region_t reg{buf, (unsigned int)old.size()};
      dns_rdata_fromregion(&rd, dns_db_class(db), dns_rdatatype_nsec3, &reg);
    }
    if (r != QEL_R_SUCCESS) break;
    if (had && old == bytes(rd.data, rd.data + rd.length)) continue;
    r = replace(changes, owner, ttl, had ? old : bytes(), &rd);
    touched->push_back(e.second);
  }
  // Owners that leave.
  for (auto &e : cands) {
    if (r != QEL_R_SUCCESS) break;
    // The predecessors of these owners were rebuilt above and already point past them, so the
    // record can go without leaving a gap in the ring.
    if (e.second.want || !e.second.has) continue;
    bytes old;
    dns_ttl_t ttl = 0;
    (void)record(e.second.owner.name, &old, &ttl);
    dns_rdata_t o = DNS_RDATA_INIT;
    qel_region_t reg{old.data(), (unsigned int)old.size()};
    dns_rdata_fromregion(&o, dns_db_class(db), dns_rdatatype_nsec3, &reg);
    r = add(changes, DNS_DIFFOP_DEL, e.second.owner.name, ttl, &o);
    touched->push_back(e.second.owner);
  }
  return r;
}

// Keeps existing chains up by looking only around the names in source, which must already be
// applied to the version, and falls back to fixchains when a first NSEC chain is to be built.
qel_result_t signer::fixchainsaround(dns_diff_t *source, bool buildnsec, dns_diff_t *changes) {
  std::vector<chain> nsec3chains;
  qel_result_t r = chains(&nsec3chains);
  if (r != QEL_R_SUCCESS) return r;
  bool hasnsec = nametype(origin, dns_rdatatype_nsec);
  // A chain that is not there yet is built whole.
  if (!hasnsec && nsec3chains.empty() && buildnsec) return fixchains(buildnsec, changes);
  // The changed names, in canonical order; a delegation or DNAME that comes
  // or goes changes the names below it too.
  std::map<std::string, ownedname> order;
  for (dns_difftuple_t *t = source->tuples.head; t != nullptr; t = t->link.next) {
    dns_rdatatype_t type = t->rdata.type;
    // Signatures and chain records follow from the data and do not decide which names the chains
    // cover, so their tuples give no name to look at.
    if (type == dns_rdatatype_rrsig || type == dns_rdatatype_nsec || type == dns_rdatatype_nsec3) continue;
    order.emplace(namekey(&t->name), ownedname(&t->name));
  }
  r = belowcuts(source, &order);
  if (r != QEL_R_SUCCESS) return r;
  std::vector<ownedname> names;
  for (auto &e : order) names.push_back(e.second);
  std::vector<ownedname> nsectouched, nsec3touched;
  if (hasnsec) r = nsecaround(names, changes, &nsectouched);
  for (const chain &c : nsec3chains) {
    if (r != QEL_R_SUCCESS) break;
    r = nsec3around(c, names, changes, &nsec3touched);
  }
  if (r == QEL_R_SUCCESS) r = commit(changes);
  if (r == QEL_R_SUCCESS) r = signtouched(nsectouched, nsec3touched, changes);
  if (r == QEL_R_SUCCESS) r = commit(changes);
  return r;
}

}  // namespace dns_signer

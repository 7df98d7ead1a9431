// Proofs of non-existence from NSEC and NSEC3 records (RFC 4035 5.4,
// RFC 5155 8, RFC 6840 4.1-4.4). Everything here reads remote data: a
// record that does not parse or does not fit the zone is simply not used.
#include <dns/name.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <qel/base32.h>
#include <qel/buffer.h>

#include <cstring>
#include <vector>

namespace {

// Decides whether NSEC or NSEC3 records show that a name or type does not exist, or that a
// wildcard answer was in order. Both entry points reset the result, collect the usable records of
// the zone and run their prover, which fills in the closest encloser and the indexes of the sets
// it used. NSEC compares names in canonical order; NSEC3 compares hashes made with the parameters
// of the first usable record. Go by the status alone for the outcome: other fields may be filled
// in even when nothing is proved. Signatures are not looked at here.
void proof_init(dns_proof_t *proof) {
  proof->status = dns_proof_none;
  dns_fixedname_initname(&proof->closest);
  proof->noqname = -1;
  proof->closestset = -1;
  proof->delegation = false;
  proof->wildcard = false;
}

void set_closest(dns_proof_t *proof, const dns_name_t *name) {
  (void)dns_name_copy(name, dns_fixedname_name(&proof->closest), nullptr);
}

bool bit(const unsigned char *map, unsigned int len, dns_rdatatype_t type) {
  return dns_nsec_bitmap_isset(map, len, type);
}

// The suffix of `name` with `labels` labels (root included), sharing its data.
void suffix(const dns_name_t *name, unsigned int labels, dns_name_t *out) {
  dns_name_getlabelsequence(name, dns_name_countlabels(name) - labels, labels, out);
}

// "*." + parent into fixed; false when too long.
bool wildcard_of(const dns_name_t *parent, dns_fixedname_t *fixed) {
  dns_name_t *w = dns_fixedname_initname(fixed);
  return dns_name_concatenate(dns_wildcardname, parent, w, nullptr) == QEL_R_SUCCESS;
}

// Counts the trailing labels two names share, the root included: a.b.example. and c.b.example.
// share 3.
unsigned int common_labels(const dns_name_t *a, const dns_name_t *b) {
  int order = 0;
  unsigned int n = 0;
  (void)dns_name_fullcompare(a, b, &order, &n);
  return n;
}

// --- NSEC ---

struct nsec_rec {
  // Points to the caller's owner name, so the sets must outlast the record.
  const dns_name_t *owner;
  dns_name_t next;
  const unsigned char *map;
  unsigned int maplen;
  // Index into the caller's sets, reported back in the proof.
  int set;
};

// Keeps the well-formed records that belong to the zone. Sets of other types are passed over, so
// the caller may hand in a mixed list.
std::vector<nsec_rec> nsec_collect(const dns_name_t *zone, const dns_proofset_t *sets, unsigned int nsets) {
  std::vector<nsec_rec> out;
  for (unsigned int i = 0; i < nsets; i++) {
    dns_rdataset_t *rs = sets[i].rdataset;
    if (sets[i].owner == nullptr || rs == nullptr || !dns_rdataset_isassociated(rs) ||
        rs->type != dns_rdatatype_nsec || !dns_name_issubdomain(sets[i].owner, zone))
      continue;
    for (qel_result_t r = dns_rdataset_first(rs); r == QEL_R_SUCCESS; r = dns_rdataset_next(rs)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(rs, &rd);
      dns_rdata_nsec_t nsec;
      if (dns_rdata_tostruct(&rd, &nsec, nullptr) != QEL_R_SUCCESS) continue;
      if (dns_nsec_checkbitmap(nsec.typebits, nsec.len) != QEL_R_SUCCESS && nsec.len != 0) continue;
      // A next name outside the zone can only be the wrap back to the apex.
      if (!dns_name_issubdomain(&nsec.next, zone)) continue;
      nsec_rec n{sets[i].owner, {}, nsec.typebits, nsec.len, static_cast<int>(i)};
      dns_name_init(&n.next, nullptr);
      dns_name_clone(&nsec.next, &n.next);
      out.push_back(n);
    }
  }
  return out;
}

// Does the record show `name` absent? Not when the owner is a cut or a
// DNAME above the name: the names below it are another zone's or rewritten.
bool nsec_covers(const nsec_rec &n, const dns_name_t *name) {
  // With owner b.example. and next e.example., c.example. is covered, but b.example. and
  // e.example. are not, as both exist. A next name that does not sort after the owner marks the
  // last record of the chain, which covers the names in the zone that sort after its owner.
  int c_owner = dns_name_compare(n.owner, name);
  if (c_owner >= 0) return false;
  bool last = dns_name_compare(n.owner, &n.next) >= 0;  // wraps to the apex
  if (!last && dns_name_compare(name, &n.next) >= 0) return false;
  if (dns_name_issubdomain(name, n.owner)) {
    if (bit(n.map, n.maplen, dns_rdatatype_dname)) return false;
    // NS without SOA marks a delegation. The apex has both, and names below it are covered as
    // usual.
    if (bit(n.map, n.maplen, dns_rdatatype_ns) && !bit(n.map, n.maplen, dns_rdatatype_soa)) return false;
  }
  return true;
}

const nsec_rec *nsec_match(const std::vector<nsec_rec> &recs, const dns_name_t *name) {
  for (const auto &n : recs)
    if (dns_name_equal(n.owner, name)) return &n;
  return nullptr;
}

// A covering record for a name that does not exist (its next name is not
// below the name, which would make the name an empty non-terminal).
const nsec_rec *nsec_cover_absent(const std::vector<nsec_rec> &recs, const dns_name_t *name) {
  // Owner a.example. with next x.b.example. spans b.example. in sort order, yet b.example. exists
  // as an empty non-terminal, so that record is not taken.
  for (const auto &n : recs)
    if (nsec_covers(n, name) && !dns_name_issubdomain(&n.next, name)) return &n;
  return nullptr;
}

// The closest encloser that a covering record implies (RFC 4035 5.4): the
// deepest ancestor of the name shared with the owner or the next name.
void nsec_closest(const nsec_rec &n, const dns_name_t *zone, const dns_name_t *name, dns_name_t *out) {
  // For a.b.example. between a.example. and c.b.example. the owner shares 2 labels and the next
  // name 3, so the encloser is b.example.
  unsigned int labels = common_labels(name, n.owner);
  unsigned int l2 = common_labels(name, &n.next);
  if (l2 > labels) labels = l2;
  unsigned int zl = dns_name_countlabels(zone);
  // Keeps the encloser from rising above the apex.
  if (labels < zl) labels = zl;
  suffix(name, labels, out);
}

// Judges the bitmap found at the name itself. The type must be missing and so must CNAME, which
// would have answered in its place. delegation is written only when the bitmap is accepted.
bool nodata_bits(const unsigned char *map, unsigned int len, dns_rdatatype_t type, const dns_name_t *name,
                 bool *delegation) {
  if (bit(map, len, type) || bit(map, len, dns_rdatatype_cname)) return false;
  bool ns = bit(map, len, dns_rdatatype_ns), soa = bit(map, len, dns_rdatatype_soa);
  // DS belongs to the parent side, so a record with SOA, which comes from the child, is refused.
  // The root, with a label count of 1, has no parent and is let through.
  if (type == dns_rdatatype_ds) {
    // The child's apex record says nothing of the parent's DS.
    if (soa && dns_name_countlabels(name) > 1) return false;
  } else if (ns && !soa) {
    return false;  // the parent side of a cut proves only that DS is absent
  }
  *delegation = ns && !soa;
  return true;
}

// For no data, a record at the name decides at once, and failing that an empty non-terminal will
// do. What is left needs a record covering the name, from which the closest encloser and then the
// wildcard below it are worked out.
dns_proofstatus_t nsec_prove(dns_proofkind_t kind, const dns_name_t *zone, const dns_name_t *name,
                             dns_rdatatype_t type, const dns_name_t *wildparent,
                             const std::vector<nsec_rec> &recs, dns_proof_t *proof) {
  if (!dns_name_issubdomain(name, zone)) return dns_proof_none;
  if (kind == dns_proofkind_nodata) {
    if (const nsec_rec *m = nsec_match(recs, name)) {
      // A record at the name that does not fit ends the search: the name exists, so no wildcard
      // can apply to it.
      if (!nodata_bits(m->map, m->maplen, type, name, &proof->delegation)) return dns_proof_none;
      proof->noqname = m->set;
      return dns_proof_proves;
    }
    for (const auto &n : recs) {
      // An empty non-terminal: the next name lies below it.
      if (nsec_covers(n, name) && dns_name_issubdomain(&n.next, name) && !dns_name_equal(&n.next, name)) {
        proof->noqname = n.set;
        return dns_proof_proves;
      }
    }
  }
  const nsec_rec *cover = nsec_cover_absent(recs, name);
  if (cover == nullptr) return dns_proof_none;
  dns_name_t ce;
  dns_name_init(&ce, nullptr);
  nsec_closest(*cover, zone, name, &ce);
  set_closest(proof, &ce);
  proof->noqname = cover->set;
  // The name must be absent and its encloser must be the parent of the wildcard used; otherwise
  // that wildcard was not the one to answer this name.
  if (kind == dns_proofkind_wildcard)
    return wildparent != nullptr && dns_name_equal(&ce, wildparent) ? dns_proof_proves : dns_proof_none;
  dns_fixedname_t wf;
  if (!wildcard_of(&ce, &wf)) return dns_proof_none;
  const dns_name_t *wild = dns_fixedname_name(&wf);
  // The same record may cover both the name and the wildcard; two different ones are not needed.
  if (kind == dns_proofkind_nxdomain) return nsec_cover_absent(recs, wild) != nullptr ? dns_proof_proves : dns_proof_none;
  // No data at the wildcard that would have matched.
  const nsec_rec *m = nsec_match(recs, wild);
  if (m == nullptr || !nodata_bits(m->map, m->maplen, type, wild, &proof->delegation)) return dns_proof_none;
  // A cut seen in the wildcard's bitmap is not a delegation at the name that was asked for.
  proof->delegation = false;
  proof->wildcard = true;
  return dns_proof_proves;
}

// --- NSEC3 ---

struct nsec3_rec {
  // The hash in binary, decoded from the owner's first label, so that memcmp can order it against
  // computed hashes.
  unsigned char owner[NSEC3_MAX_HASH_LENGTH];
  dns_rdata_nsec3_t rd;
  int set;
};

// Records that share one hash algorithm, iteration count and salt. This has to hold for match and
// cover, which hash a name once and compare the result with each record.
struct nsec3_chain {
  const dns_name_t *zone;
  unsigned int hash = 0, iterations = 0, hashlen = 0;
  // Not owned or freed here, so the data behind it must outlive the chain.
  const unsigned char *salt = nullptr;
  unsigned int saltlen = 0;
  std::vector<nsec3_rec> recs;

  // A hash of another length counts as failure, because the comparisons in match and cover read
  // hashlen bytes.
  bool hashname(const dns_name_t *name, unsigned char *out) const {
    dns_fixedname_t fn;
    std::size_t len = 0;
    if (dns_nsec3_hashname(&fn, out, &len, name, zone, hash, iterations, salt, saltlen) != QEL_R_SUCCESS)
      return false;
    return len == hashlen;
  }
  const nsec3_rec *match(const dns_name_t *name) const {
    unsigned char h[NSEC3_MAX_HASH_LENGTH];
    if (!hashname(name, h)) return nullptr;
    for (const auto &r : recs)
      if (std::memcmp(r.owner, h, hashlen) == 0) return &r;
    return nullptr;
  }
  // Looks for a record whose span contains the name's hash. A hash equal to either end is not
  // covered, since that name exists.
  const nsec3_rec *cover(const dns_name_t *name) const {
    unsigned char h[NSEC3_MAX_HASH_LENGTH];
    if (!hashname(name, h)) return nullptr;
    for (const auto &r : recs) {
      int lo = std::memcmp(r.owner, h, hashlen), hi = std::memcmp(h, r.rd.next, hashlen);
      // The last record points back to the lowest hash, so being past either end is enough. In
      // one-byte terms, owner f0 with next 10 covers f8 and 05 but not 80. A single record whose
      // next is its own owner covers each hash but that one.
      bool last = std::memcmp(r.owner, r.rd.next, hashlen) >= 0;
      if (last ? (lo < 0 || hi < 0) : (lo < 0 && hi < 0)) return &r;
    }
    return nullptr;
  }
};

// Adds the records that parse and fit the zone, and skips the others one by one without giving up
// on the rest.
void nsec3_collect(const dns_name_t *zone, const dns_proofset_t *sets, unsigned int nsets, nsec3_chain *chain) {
  chain->zone = zone;
  unsigned int zl = dns_name_countlabels(zone);
  for (unsigned int i = 0; i < nsets; i++) {
    dns_rdataset_t *rs = sets[i].rdataset;
    const dns_name_t *owner = sets[i].owner;
    // The owner must be one label, the hash, directly under the zone.
    if (owner == nullptr || rs == nullptr || !dns_rdataset_isassociated(rs) || rs->type != dns_rdatatype_nsec3 ||
        dns_name_countlabels(owner) != zl + 1 || !dns_name_issubdomain(owner, zone))
      continue;
    for (qel_result_t r = dns_rdataset_first(rs); r == QEL_R_SUCCESS; r = dns_rdataset_next(rs)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(rs, &rd);
      nsec3_rec rec{};
      if (dns_rdata_tostruct(&rd, &rec.rd, nullptr) != QEL_R_SUCCESS) continue;
      // Bit 0, opt-out, is the one flag understood; a record with other bits set is ignored.
      if ((rec.rd.flags & ~1u) != 0 || !dns_nsec3_supportedhash(rec.rd.hash)) continue;
      unsigned int hl = dns_nsec3_hashlength(rec.rd.hash);
      // Both the next hash and the owner hash must have the algorithm's full length, as memcmp
      // reads that many bytes of each.
      if (rec.rd.next_length != hl) continue;
      if (rec.rd.len != 0 && dns_nsec_checkbitmap(rec.rd.typebits, rec.rd.len) != QEL_R_SUCCESS) continue;
      dns_label_t label;
      dns_name_getlabel(owner, 0, &label);
      // The label begins with its length byte, so a length of 2 means one character of text.
      if (label.length < 2) continue;
      qel_region_t text{label.base + 1, label.length - 1u};
      qel_buffer_t b;
      qel_buffer_init(&b, rec.owner, sizeof(rec.owner));
      if (qel_base32hexnp_decoderegion(&text, &b) != QEL_R_SUCCESS || qel_buffer_usedlength(&b) != hl) continue;
      // The first good record fixes the parameters. Later ones with different values are dropped,
      // even if they would form a chain of their own.
      if (chain->recs.empty()) {
        chain->hash = rec.rd.hash;
        chain->iterations = rec.rd.iterations;
        chain->salt = rec.rd.salt;
        chain->saltlen = rec.rd.salt_length;
        chain->hashlen = hl;
      } else if (rec.rd.hash != chain->hash || rec.rd.iterations != chain->iterations ||
                 rec.rd.salt_length != chain->saltlen ||
                 (chain->saltlen != 0 && std::memcmp(rec.rd.salt, chain->salt, chain->saltlen) != 0)) {
        continue;
      }
      rec.set = static_cast<int>(i);
      chain->recs.push_back(rec);
    }
  }
}

bool nsec3_bit(const nsec3_rec &r, dns_rdatatype_t type) { return bit(r.rd.typebits, r.rd.len, type); }

// The closest-encloser proof (RFC 5155 8.3): the deepest ancestor with a
// matching record and a record covering the next closer name. The encloser
// must not be a DNAME or a cut (RFC 6840 4.1). Returns the cover of the next closer.
const nsec3_rec *nsec3_closest(const nsec3_chain &c, const dns_name_t *name, dns_proof_t *proof) {
  unsigned int nl = dns_name_countlabels(name), zl = dns_name_countlabels(c.zone);
  // Walks from the parent up to the zone: for x.y.example. in example. the label counts are 4 and
  // 2, so k is 3 and then 2. A zone name has at least its root label, so the unsigned k stops
  // before it can wrap. When the name is the zone itself the loop does not run.
  for (unsigned int k = nl - 1; k >= zl; k--) {
    dns_name_t ce;
    dns_name_init(&ce, nullptr);
    suffix(name, k, &ce);
    const nsec3_rec *m = c.match(&ce);
    if (m == nullptr) continue;
    if (nsec3_bit(*m, dns_rdatatype_dname)) return nullptr;
    if (nsec3_bit(*m, dns_rdatatype_ns) && !nsec3_bit(*m, dns_rdatatype_soa)) return nullptr;
    dns_name_t nextcloser;
    dns_name_init(&nextcloser, nullptr);
    // One label more than the encloser: with a match at example., the name to be covered is
    // y.example.
    suffix(name, k + 1, &nextcloser);
    const nsec3_rec *cov = c.cover(&nextcloser);
    // The walk ends at the first match, as an ancestor further up could not be the closest
    // encloser.
    if (cov == nullptr) return nullptr;
    set_closest(proof, &ce);
    proof->closestset = m->set;
    proof->noqname = cov->set;
    return cov;
  }
  return nullptr;
}

bool optout(const nsec3_rec *r) { return (r->rd.flags & 1u) != 0; }

// Follows the same cases as nsec_prove, by hash, but has a third outcome: where an opt-out span
// matters, the result is insecure and not proved.
dns_proofstatus_t nsec3_prove(dns_proofkind_t kind, const dns_name_t *name, dns_rdatatype_t type,
                              const dns_name_t *wildparent, const nsec3_chain &c, dns_proof_t *proof) {
  if (!dns_name_issubdomain(name, c.zone)) return dns_proof_none;
  if (kind == dns_proofkind_wildcard) {
    // The wildcard's parent is given; only the next closer must be covered (8.8).
    if (wildparent == nullptr || !dns_name_issubdomain(name, wildparent) ||
        !dns_name_issubdomain(wildparent, c.zone) ||
        dns_name_countlabels(wildparent) >= dns_name_countlabels(name))
      return dns_proof_none;
    dns_name_t nextcloser;
    dns_name_init(&nextcloser, nullptr);
    // For a.b.example. and the parent example. this gives b.example.; if that is absent, so is any
    // closer match than the wildcard.
    suffix(name, dns_name_countlabels(wildparent) + 1, &nextcloser);
    const nsec3_rec *cov = c.cover(&nextcloser);
    if (cov == nullptr) return dns_proof_none;
    set_closest(proof, wildparent);
    proof->noqname = cov->set;
    // The parent's own record is noted when present, but the proof does not depend on it.
    if (const nsec3_rec *m = c.match(wildparent)) proof->closestset = m->set;
    return optout(cov) ? dns_proof_insecure : dns_proof_proves;
  }
  if (kind == dns_proofkind_nodata) {
    // For no data a missing match is not the end: the name may lie in an opt-out span or be
    // answered by a wildcard.
    if (const nsec3_rec *m = c.match(name)) {
      if (!nodata_bits(m->rd.typebits, m->rd.len, type, name, &proof->delegation)) return dns_proof_none;
      proof->noqname = m->set;
      return dns_proof_proves;
    }
  } else if (c.match(name) != nullptr) {
    return dns_proof_none;  // the name exists
  }
  const nsec3_rec *cov = nsec3_closest(c, name, proof);
  if (cov == nullptr) return dns_proof_none;
  // An opt-out span may hide an unsigned delegation (8.4, 8.6, RFC 6840 4.4).
  if (optout(cov) && (kind == dns_proofkind_nxdomain || type == dns_rdatatype_ds)) return dns_proof_insecure;
  dns_fixedname_t wf;
  // Relies on nsec3_closest having just stored the encloser in the proof.
  if (!wildcard_of(dns_fixedname_name(&proof->closest), &wf)) return dns_proof_none;
  const dns_name_t *wild = dns_fixedname_name(&wf);
  // If the wildcard is not covered it might exist and answer the name, so nothing is proved.
  if (kind == dns_proofkind_nxdomain) return c.cover(wild) != nullptr ? dns_proof_proves : dns_proof_none;
  const nsec3_rec *m = c.match(wild);  // wildcard no data (8.7)
  if (m == nullptr || !nodata_bits(m->rd.typebits, m->rd.len, type, wild, &proof->delegation))
    return dns_proof_none;
  proof->delegation = false;
  proof->wildcard = true;
  return dns_proof_proves;
}

}  // namespace

dns_proofstatus_t dns_nsec_prove(dns_proofkind_t kind, const dns_name_t *zone, const dns_name_t *name,
                                 dns_rdatatype_t type, const dns_name_t *wildparent, const dns_proofset_t *sets,
                                 unsigned int nsets, dns_proof_t *proof) {
  // Comes before the argument check, so the caller's proof is in a known state even on an early
  // return.
  proof_init(proof);
  if (zone == nullptr || name == nullptr || (sets == nullptr && nsets != 0)) return dns_proof_none;
  auto recs = nsec_collect(zone, sets, nsets);
  proof->status = nsec_prove(kind, zone, name, type, wildparent, recs, proof);
  return proof->status;
}

dns_proofstatus_t dns_nsec3_prove(dns_proofkind_t kind, const dns_name_t *zone, const dns_name_t *name,
                                  dns_rdatatype_t type, const dns_name_t *wildparent, const dns_proofset_t *sets,
                                  unsigned int nsets, unsigned int maxiterations, dns_proof_t *proof) {
  proof_init(proof);
  if (zone == nullptr || name == nullptr || (sets == nullptr && nsets != 0)) return dns_proof_none;
  nsec3_chain chain;
  nsec3_collect(zone, sets, nsets, &chain);
  // With no record kept there are no parameters to hash with either.
  if (chain.recs.empty()) return dns_proof_none;
  // Refuse to hash at all past the limit.
  if (chain.iterations > maxiterations) return proof->status = dns_proof_insecure;
  proof->status = nsec3_prove(kind, name, type, wildparent, chain, proof);
  return proof->status;
}

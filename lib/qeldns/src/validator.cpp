// DNSSEC validation of one response: the decision logic and the chain of
// trust. Every record here may come from a hostile server, so nothing it
// holds reaches an assertion; records that do not parse or do not fit are
// treated as absent.
#include <dns/dnssec.h>
#include <dns/ds.h>
#include <dns/fixedname.h>
#include <dns/keytable.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/validator.h>
#include <dst/dst.h>
#include <qel/assertions.h>
#include <qel/magic.h>

#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

// dns_validator_create sets this magic last, once the settings, name and response are in place,
// and dns_validator_destroy clears it before the delete. The public entry points check it with
// VALIDATOR_VALID.
#define VALIDATOR_MAGIC QEL_MAGIC('V', 'a', 'l', '!')
#define VALIDATOR_VALID(v) QEL_MAGIC_VALID(v, VALIDATOR_MAGIC)

namespace {

// Reasons in log lines; an expired signature seen on the way is the likely fault.
const char *bogus_reason(qel_result_t r, bool expired) {
  if (expired) return "expired";
  switch (r) {
    case DNS_R_NOVALIDKEY:
      return "no valid key";
    case DNS_R_NOVALIDDS:
      return "no valid DS";
    case DNS_R_NOVALIDNSEC:
      return "no valid proof";
    case DNS_R_BROKENCHAIN:
      return "broken chain";
    default:
      return "no valid signature";
  }
}
// log_result compares insecure_why with why_noanchor by pointer, not by text, so code that sets a
// reason must assign one of these constants and not a literal with the same words.
const char *const why_noanchor = "no trust anchor";
const char *const why_unsigned = "unsigned delegation";
const char *const why_optout = "opt-out or NSEC3 iterations";
const char *const why_algorithms = "unsupported algorithms";

// wait is no verdict: it means a fetch has no answer yet. It is handed up through the callers
// until dns_validator_run returns DNS_R_WAIT, and it is not stored as a zone's outcome.
enum class st { secure, insecure, bogus, wait };

struct outcome {
  st s;
  qel_result_t r;  // the bogus result
  static outcome secure() { return {st::secure, QEL_R_SUCCESS}; }
  static outcome insecure() { return {st::insecure, QEL_R_SUCCESS}; }
  static outcome bogus(qel_result_t r) { return {st::bogus, r}; }
  static outcome wait() { return {st::wait, DNS_R_WAIT}; }
};

std::string namekey(const dns_name_t *name) {
  dns_fixedname_t fn;
  dns_name_t *lc = dns_fixedname_initname(&fn);
  if (dns_name_downcase(name, lc, nullptr) != QEL_R_SUCCESS) return {};
  return std::string(reinterpret_cast<const char *>(lc->ndata), lc->length);
}

// A zone's DNSKEY set once decided.
struct zonekeys {
  // keys is null unless o is secure, so callers look at the outcome before they use the set. The
  // pointer is borrowed from a fetched answer; nothing here frees it.
  outcome o;
  dns_rdataset_t *keys = nullptr;
};

// The signer of a set's signatures: the deepest signer that is the owner or
// an ancestor of it. False when no signature names one.
bool find_signer(dns_rdataset_t *sigs, const dns_name_t *owner, dns_rdatatype_t covered, dns_fixedname_t *out) {
  // Nothing is verified at this point: the signer is only what the signature claims. The callers
  // go on to validate that zone's keys, and then the signature with them.
  if (sigs == nullptr || !dns_rdataset_isassociated(sigs)) return false;
  dns_name_t *best = nullptr;
  dns_name_t *o = dns_fixedname_initname(out);
  for (qel_result_t r = dns_rdataset_first(sigs); r == QEL_R_SUCCESS; r = dns_rdataset_next(sigs)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(sigs, &rd);
    dns_rdata_rrsig_t sig;
    if (dns_rdata_tostruct(&rd, &sig, nullptr) != QEL_R_SUCCESS || sig.covered != covered) continue;
    if (!dns_name_issubdomain(owner, &sig.signer)) continue;
    if (best == nullptr || dns_name_countlabels(&sig.signer) > dns_name_countlabels(best)) {
      if (dns_name_copy(&sig.signer, o, nullptr) != QEL_R_SUCCESS) continue;
      best = o;
    }
  }
  return best != nullptr;
}

// RFC 4034 appendix B (every algorithm but RSAMD5, which is never used here).
std::uint16_t keytag(const dns_rdata_t *rd) {
  std::uint32_t ac = 0;
  // Bytes at even offsets count as the high half of a 16-bit word, those at odd offsets as the low
  // half: 01 01 03 08 sums to 0x0101 + 0x0308 = 0x0409, tag 1033. Record data has at most 65535
  // bytes, so the sum fits 32 bits.
  for (unsigned int i = 0; i < rd->length; i++) ac += (i & 1) != 0 ? rd->data[i] : rd->data[i] << 8;
  // The carry above 16 bits is added back once: 0x12345 becomes 0x12346, and the tag is 0x2346.
  ac += (ac >> 16) & 0xFFFF;
  return static_cast<std::uint16_t>(ac & 0xFFFF);
}

// A DNSKEY that may validate: a zone key, protocol 3, not revoked (RFC 4034
// 2.1, RFC 5011 2.1).
bool usable_key(const dns_rdata_t *rd, dns_rdata_dnskey_t *key) {
  // The caller's key struct is filled on the way, and callers read the algorithm from it, which is
  // meaningful only after a true result.
  if (dns_rdata_tostruct(rd, key, nullptr) != QEL_R_SUCCESS) return false;
  return (key->flags & DNS_KEYOWNER_ZONE) != 0 && (key->flags & DNS_KEYFLAG_REVOKE) == 0 && key->protocol == 3 &&
         (key->flags & DNS_KEYFLAG_TYPEMASK) != DNS_KEYTYPE_NOKEY;
}

// Was the set made from a wildcard (a signature with fewer labels than the owner)?
bool from_wildcard(dns_rdataset_t *sigs, const dns_name_t *owner) {
  for (qel_result_t r = dns_rdataset_first(sigs); r == QEL_R_SUCCESS; r = dns_rdataset_next(sigs)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(sigs, &rd);
    dns_rdata_rrsig_t sig;
    if (dns_rdata_tostruct(&rd, &sig, nullptr) == QEL_R_SUCCESS && sig.labels + 1u < dns_name_countlabels(owner))
      return true;
  }
  return false;
}

// Carries one DNSKEY into the key table walk of anchorkeys and the verdict back out. The callback
// there is a lambda without captures, so its state has to travel through the void pointer.
struct anchor_match {
  dst_key_t *key;
  bool found;
};

}  // namespace

// State of one validation across its runs. A run that must wait unwinds completely, and the next
// one starts again from decide(); the maps below let it pass quickly over what is already fetched,
// verified or decided. The sets it looks at are borrowed and must outlive it.
struct dns_validator {
  unsigned int magic = 0;
  dns_valsettings_t settings{};
  dns_fixedname_t qnamef;
  // Points into qnamef, the validator's own copy, so the caller's name need not live on. The
  // object must therefore stay where it was allocated.
  const dns_name_t *qname = nullptr;
  dns_rdatatype_t qtype = 0;
  // A plain struct copy: the section arrays still belong to the caller, unless
  // dns_validator_createfrommessage points them at own_answer and own_authority.
  dns_valanswer_t response{};

  // Decided zones by name key. A waiting zone is not entered, and lookaside erases the insecure
  // ones when it adds a trust point.
  std::map<std::string, zonekeys> zones;
  // fetch hands out pointers into this map. Inserting into a std::map does not move its elements,
  // so they stay valid while further answers come in.
  std::map<std::string, dns_valanswer_t> fetched;
  // Distinct questions asked so far, kept to enforce DNS_VALIDATOR_MAXFETCHES. A question still
  // waiting stays here, so asking it again in a rerun does not use up another place.
  std::set<std::string> asked;
  // Verification results by set and signer, so that a rerun checks nothing twice.
  using setkey = std::pair<const dns_rdataset_t *, std::string>;
  // The key holds the set's address, not its contents, so a set must stay in place and unchanged
  // in meaning for as long as the validator lives.
  std::map<setkey, qel_result_t> verified;
  std::map<setkey, std::string> wildcards;  // the expanded wildcard (name key)
  // Failed verifications over the whole validation, not for one set. At DNS_VALIDATOR_MAXFAILS
  // verifyset tries no further key.
  unsigned int fails = 0;
  bool sawexpired = false;
  // The last reason written stands. It serves log_result alone and has no influence on the
  // outcome.
  const char *insecure_why = nullptr;
  dns_valcounters_t counters{};
  dns_valstatus_t status = dns_valstatus_pending;
  qel_result_t result = DNS_R_WAIT;
  // Indexes into the authority section of the response, or -1 when there is no such proof.
  int noqname = -1, closest = -1;
  dns_rdataset_t *wildset = nullptr;  // the wildcard expansion those proofs belong to
  dns_fixedname_t finalf;             // the last target of a CNAME chain
  std::vector<dns_valset_t> own_answer, own_authority;  // the sets of a parsed reply
  bool referral = false;              // a DS-less referral proven so leads to an unsigned zone
  std::vector<std::unique_ptr<dns_fixedname_t>> dlvpoints;  // zones made trust points by look-aside
  // The done helper in keyset takes a zone out again even when the outcome is wait; otherwise the
  // next run would mistake that zone for a loop.
  std::set<std::string> inprogress;   // zones whose keys are being decided

  bool supported(const dns_name_t *name, unsigned int alg) const {
    // The built-in check comes first, so the settings' callback can narrow the set of algorithms
    // for a name but cannot add to it.
    if (!dns_validator_algorithm_supported(alg)) return false;
    return settings.algorithm_supported == nullptr || settings.algorithm_supported(settings.arg, name, alg);
  }

  // A DNSKEY record's key, from the key cache when there is one.
  qel_result_t keyfrom(const dns_name_t *owner, const dns_rdata_t *rd, dst_key_t **key) const {
    // Either way the caller releases the key with dst_key_free when done.
    if (settings.keycache != nullptr) return dns_valkeycache_get(settings.keycache, owner, rd, key);
    return dns_dnssec_keyfromrdata(owner, rd, settings.mctx, key);
  }
  outcome fetch(const dns_name_t *name, dns_rdatatype_t type, const dns_valanswer_t **answer);
  qel_result_t verifyset(const dns_name_t *owner, dns_rdataset_t *set, dns_rdataset_t *sigs,
                         const dns_name_t *signer, const std::vector<dns_rdata_t> &keys, dns_name_t *wild);
  outcome keyset(const dns_name_t *zone, unsigned int depth, dns_rdataset_t **keysp);
  outcome anchorkeys(const dns_name_t *zone, dns_rdataset_t *dnskeys, dns_rdataset_t *sigs);
  outcome dsmatch(const dns_name_t *zone, dns_rdataset_t *ds, dns_rdataset_t *dnskeys, dns_rdataset_t *sigs);
  outcome proof(const dns_name_t *zone, dns_rdataset_t *keys, const dns_valanswer_t *a, dns_proofkind_t kind,
                const dns_name_t *name, dns_rdatatype_t type, const dns_name_t *wildparent, dns_proof_t *p);
  outcome below_anchor(const dns_name_t *name, unsigned int depth);
  outcome negative(const dns_valanswer_t *a, dns_proofkind_t kind, const dns_name_t *name, dns_rdatatype_t type,
                   unsigned int depth, dns_proof_t *p = nullptr);
  outcome answerset(const dns_valanswer_t *a, unsigned int i, bool main);
  outcome decide_answer(const dns_valanswer_t *a, const dns_name_t *name, dns_rdatatype_t type, bool main);
  outcome lookaside(const dns_name_t *name);
  bool trustpoint(const dns_name_t *name, dns_name_t *tp) const;
  outcome decide();
  void log_result();
};

namespace {

// Walking a set moves the cursor kept in the set itself. With the records copied to a vector, keys
// can be looped over while the same set is being walked or verified, as happens when a DNSKEY set
// signs itself.
std::vector<dns_rdata_t> all_records(dns_rdataset_t *set) {
  std::vector<dns_rdata_t> v;
  for (qel_result_t r = dns_rdataset_first(set); r == QEL_R_SUCCESS; r = dns_rdataset_next(set)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(set, &rd);
    v.push_back(rd);
  }
  return v;
}

bool is_set(const dns_rdataset_t *s) { return s != nullptr && dns_rdataset_isassociated(s); }

}  // namespace

// Looks (name, type) up in the map, and otherwise asks the settings' callback. Secure here means
// only that *answer is set: the answer's own result may still be a failure or a denial, which
// callers must check. With any other outcome *answer is left alone.
outcome dns_validator::fetch(const dns_name_t *name, dns_rdatatype_t type, const dns_valanswer_t **answer) {
  std::string key = std::to_string(type) + "/" + namekey(name);
  auto it = fetched.find(key);
  if (it != fetched.end()) {
    *answer = &it->second;
    return outcome::secure();
  }
  if (asked.count(key) == 0) {
    // The limit applies to new questions only. One already asked may be repeated after a wait, and
    // an answer already stored was returned above.
    if (asked.size() >= DNS_VALIDATOR_MAXFETCHES) return outcome::bogus(DNS_R_BROKENCHAIN);
    asked.insert(key);
  }
  dns_valanswer_t a{};
  // Two results are in play: r says whether the fetch itself worked, a.result what the answer was.
  // Without a callback each question ends as QEL_R_NOTFOUND.
  qel_result_t r = settings.fetch != nullptr ? settings.fetch(settings.fetcharg, name, type, &a) : QEL_R_NOTFOUND;
  if (r == DNS_R_WAIT) return outcome::wait();
  // A failed fetch is stored as an answer with empty sections, so whatever the callback left in a
  // is dropped and the question is not put again.
  if (r != QEL_R_SUCCESS) a = dns_valanswer_t{r, nullptr, 0, nullptr, 0};
  *answer = &(fetched[key] = a);
  return outcome::secure();
}

// Checks the set's signatures by `signer` against the candidate keys. Within
// the work limits, every key whose tag and algorithm match is tried. Success
// marks both sets secure and cuts their TTLs; DNS_R_FROMWILDCARD also sets
// `wild` (the expanded wildcard).
qel_result_t dns_validator::verifyset(const dns_name_t *owner, dns_rdataset_t *set, dns_rdataset_t *sigs,
                                      const dns_name_t *signer, const std::vector<dns_rdata_t> &keys,
                                      dns_name_t *wild) {
  setkey sk{set, namekey(signer)};
  auto memo = verified.find(sk);
  if (memo != verified.end()) {
    // The expanded wildcard is remembered beside the result, because answerset needs it to build
    // its proof on a rerun as well.
    if (memo->second == DNS_R_FROMWILDCARD && wild != nullptr) {
      auto w = wildcards.find(sk);
      qel_region_t r{reinterpret_cast<unsigned char *>(const_cast<char *>(w->second.data())),
                     static_cast<unsigned int>(w->second.size())};
      // tmp only points at the bytes of the stored string, so the name is copied out to wild.
      dns_name_t tmp;
      dns_name_init(&tmp, nullptr);
      dns_name_fromregion(&tmp, &r);
      (void)dns_name_copy(&tmp, wild, nullptr);
    }
    return memo->second;
  }
  qel_result_t result = DNS_R_NOVALIDSIG;
  // An unsigned set is remembered as DNS_R_NOVALIDSIG like any other failure.
  if (!is_set(sigs)) return verified[sk] = result;
  // With trust_secure, sets already marked secure pass without any cryptography. Wildcard
  // expansions are kept out of this shortcut: answerset asks for the proof that the name is absent
  // only when it sees DNS_R_FROMWILDCARD, and a plain success would skip that.
  if (settings.trust_secure && set->trust == dns_trust_secure && sigs->trust == dns_trust_secure &&
      !from_wildcard(sigs, owner))
    return verified[sk] = QEL_R_SUCCESS;
  counters.attempts++;
  // The walk over the signatures ends at the first one that verifies; one valid signature is
  // enough for the set.
  for (qel_result_t r = dns_rdataset_first(sigs); r == QEL_R_SUCCESS && result == DNS_R_NOVALIDSIG;
       r = dns_rdataset_next(sigs)) {
    dns_rdata_t sigrd = DNS_RDATA_INIT;
    dns_rdataset_current(sigs, &sigrd);
    dns_rdata_rrsig_t sig;
    if (dns_rdata_tostruct(&sigrd, &sig, nullptr) != QEL_R_SUCCESS) continue;
    // Signatures of other signers or of unsupported algorithms are ignored. An
    // algorithm is disabled for the zone whose key signed: the DS set of a
    // disabled name is still its parent's to vouch for.
    if (sig.covered != set->type || !dns_name_equal(&sig.signer, signer) || !supported(signer, sig.algorithm))
      continue;
    if (sig.labels + 1u > dns_name_countlabels(owner)) continue;
    unsigned int tried = 0;
    for (const auto &krd : keys) {
      // Different keys may share a tag, so a signature can have several candidates. tried starts
      // afresh for each signature, while fails runs on through the whole validation. Reaching
      // either limit ends the key loop, and the set then simply lacks a valid signature from it.
      if (tried >= DNS_VALIDATOR_MAXKEYS || fails >= DNS_VALIDATOR_MAXFAILS) break;
      dns_rdata_dnskey_t ks;
      if (!usable_key(&krd, &ks) || ks.algorithm != sig.algorithm || keytag(&krd) != sig.keyid) continue;
      tried++;
      dst_key_t *key = nullptr;
      // A key that cannot be built uses up one of the tries but does not count as a failed
      // verification.
      if (keyfrom(signer, &krd, &key) != QEL_R_SUCCESS) continue;
      dns_fixedname_t wf;
      dns_name_t *w = dns_fixedname_initname(&wf);
      qel_result_t vr = dns_dnssec_verify3(owner, set, key, false, settings.max_rsa_exponent, settings.mctx,
                                           &sigrd, w);
      // The flag is kept even if the second attempt succeeds, and it makes a later bogus result
      // read "expired" in the log. With accept_expired the same key is tried once more with the
      // expiry disregarded.
      if (vr == DNS_R_SIGEXPIRED) {
        sawexpired = true;
        if (settings.accept_expired)
          vr = dns_dnssec_verify3(owner, set, key, true, settings.max_rsa_exponent, settings.mctx, &sigrd, w);
      }
      dst_key_free(&key);
      if (vr == QEL_R_SUCCESS || vr == DNS_R_FROMWILDCARD) {
        // The signature that verified bounds the TTL, so this has to be done while sig still holds
        // that signature.
        dns_rdataset_trimttl(set, sigs, &sig, settings.now, settings.accept_expired);
        dns_rdataset_settrust(set, dns_trust_secure);
        dns_rdataset_settrust(sigs, dns_trust_secure);
        result = vr;
        if (vr == DNS_R_FROMWILDCARD) {
          wildcards[sk] = namekey(w);
          if (wild != nullptr) (void)dns_name_copy(w, wild, nullptr);
        }
        break;
      }
      fails++;
    }
  }
  if (result == QEL_R_SUCCESS || result == DNS_R_FROMWILDCARD) counters.ok++;
  // Failures are remembered too. The keys are not part of the memo key, so the first verdict for a
  // set and signer stands even when a later call brings other candidates.
  return verified[sk] = result;
}

// The trust point's DNSKEY set: secure when a key that matches a trust
// anchor signs it.
outcome dns_validator::anchorkeys(const dns_name_t *zone, dns_rdataset_t *dnskeys, dns_rdataset_t *sigs) {
  std::vector<dns_rdata_t> candidates;
  bool anchors_supported = false, anchors = false;
  // Gathers two facts in one walk of the key table: whether an unrevoked anchor exists, and
  // whether one of them has a supported algorithm.
  struct ctx {
    dns_validator *v;
    const dns_name_t *zone;
    bool *supported, *any;
  } c{this, zone, &anchors_supported, &anchors};
  (void)dns_keytable_forkeys(
      settings.secroots, zone,
      [](dst_key_t *k, void *arg) {
        auto *cx = static_cast<ctx *>(arg);
        if ((dst_key_flags(k) & DNS_KEYFLAG_REVOKE) != 0) return false;
        *cx->any = true;
        if (cx->v->supported(cx->zone, dst_key_alg(k))) *cx->supported = true;
        return false;
      },
      &c);
  // A trust point whose keys are all gone stays secure-required.
  if (!anchors) return outcome::bogus(DNS_R_NOVALIDKEY);
  // This comes after the check for missing anchors, since the two cases end differently: no anchor
  // left is bogus, while anchors of unsupported algorithms alone make the zone insecure, as if it
  // were unsigned.
  if (!anchors_supported) {
    insecure_why = why_algorithms;
    return outcome::insecure();
  }
  for (const auto &rd : all_records(dnskeys)) {
    dns_rdata_dnskey_t ks;
    if (!usable_key(&rd, &ks)) continue;
    dst_key_t *key = nullptr;
    if (keyfrom(zone, &rd, &key) != QEL_R_SUCCESS) continue;
    anchor_match m{key, false};
    (void)dns_keytable_forkeys(
        settings.secroots, zone,
        [](dst_key_t *k, void *arg) {
          auto *am = static_cast<anchor_match *>(arg);
          if ((dst_key_flags(k) & DNS_KEYFLAG_REVOKE) == 0 && dst_key_pubcompare(k, am->key, false))
            am->found = true;
          return am->found;
        },
        &m);
    dst_key_free(&key);
    // Only DNSKEYs that equal an unrevoked anchor may vouch for the set. Once one of them has
    // signed it, the whole set is trusted, including keys that are in no anchor.
    if (m.found) candidates.push_back(rd);
  }
  // With no candidates verifyset finds no valid signature, so a set without an anchored key ends
  // as DNS_R_NOVALIDKEY. DNS_R_FROMWILDCARD is refused as well.
  qel_result_t r = verifyset(zone, dnskeys, sigs, zone, candidates, nullptr);
  return r == QEL_R_SUCCESS ? outcome::secure() : outcome::bogus(DNS_R_NOVALIDKEY);
}

// A child's DNSKEY set against its secure DS set (RFC 4035 5.2, RFC 4509 3,
// RFC 6840 5.2): insecure when no DS is of a supported algorithm and digest.
outcome dns_validator::dsmatch(const dns_name_t *zone, dns_rdataset_t *ds, dns_rdataset_t *dnskeys,
                               dns_rdataset_t *sigs) {
  struct dsrec {
    dns_rdata_ds_t ds;
  };
  std::vector<dsrec> usable;
  for (const auto &rd : all_records(ds)) {
    dsrec d;
    if (dns_rdata_tostruct(&rd, &d.ds, nullptr) != QEL_R_SUCCESS) continue;
    // Records dropped here take no part in anything below, so a SHA-384 DS of an unsupported
    // algorithm does not push a SHA-1 one aside.
    if (!dns_ds_digest_supported(d.ds.digest_type) || !supported(zone, d.ds.algorithm)) continue;
    usable.push_back(d);
  }
  if (usable.empty()) {
    insecure_why = why_algorithms;
    return outcome::insecure();
  }
  // Says whether a SHA-256 or SHA-384 DS exists for the same key tag and algorithm. If so, the
  // SHA-1 record is ignored even when the stronger digest fails to match: with tag 12345 under
  // both SHA-1 and SHA-256, only the SHA-256 record can make the key a candidate.
  auto strong = [&](const dns_rdata_ds_t &x) {
    for (const auto &d : usable)
      if (d.ds.key_tag == x.key_tag && d.ds.algorithm == x.algorithm &&
          (d.ds.digest_type == DNS_DSDIGEST_SHA256 || d.ds.digest_type == DNS_DSDIGEST_SHA384))
        return true;
    return false;
  };
  std::vector<dns_rdata_t> candidates;
  if (is_set(dnskeys)) {
    for (const auto &krd : all_records(dnskeys)) {
      dns_rdata_dnskey_t ks;
      if (!usable_key(&krd, &ks)) continue;
      std::uint16_t tag = keytag(&krd);
      for (const auto &d : usable) {
        // The cheap comparison goes first, so a digest is computed only for keys whose tag and
        // algorithm already fit.
        if (d.ds.key_tag != tag || d.ds.algorithm != ks.algorithm) continue;
        if (d.ds.digest_type == DNS_DSDIGEST_SHA1 && strong(d.ds)) continue;
        // buf holds the bytes behind mine and must stay in scope until the digests are compared.
        unsigned char buf[DNS_DS_BUFFERSIZE];
        dns_rdata_t mine = DNS_RDATA_INIT;
        if (dns_ds_buildrdata(zone, &krd, d.ds.digest_type, buf, &mine) != QEL_R_SUCCESS) continue;
        dns_rdata_ds_t m;
        if (dns_rdata_tostruct(&mine, &m, nullptr) != QEL_R_SUCCESS) continue;
        // The lengths are compared first, so memcmp stays within both digests.
        if (m.length == d.ds.length && std::memcmp(m.digest, d.ds.digest, m.length) == 0) {
          candidates.push_back(krd);
          // One matching DS is enough; going on could add the same key twice and spend a second
          // try on it in verifyset.
          break;
        }
      }
    }
  }
  // The parent holds a usable DS, so the child is expected to be signed. Missing or unmatched keys
  // are therefore bogus and not insecure.
  if (candidates.empty() || !is_set(dnskeys)) return outcome::bogus(DNS_R_NOVALIDKEY);
  qel_result_t r = verifyset(zone, dnskeys, sigs, zone, candidates, nullptr);
  return r == QEL_R_SUCCESS ? outcome::secure() : outcome::bogus(DNS_R_NOVALIDKEY);
}

// The zone's DNSKEY set, validated from the trust point down.
outcome dns_validator::keyset(const dns_name_t *zone, unsigned int depth, dns_rdataset_t **keysp) {
  std::string key = namekey(zone);
  auto it = zones.find(key);
  // The entry may also come from lookaside, which stores the keys of a zone it found without
  // passing through here.
  if (it != zones.end()) {
    *keysp = it->second.keys;
    return it->second.o;
  }
  // A zone whose keys are asked for while they are being decided: the chain loops.
  if (inprogress.count(key) != 0 || depth > DNS_VALIDATOR_MAXDEPTH) {
    *keysp = nullptr;
    return outcome::bogus(DNS_R_BROKENCHAIN);
  }
  inprogress.insert(key);
  // From here on the function must return through done, which clears the loop mark and stores the
  // verdict. A wait is not stored, so the next run takes the zone up again.
  auto done = [&](outcome o, dns_rdataset_t *keys) {
    inprogress.erase(key);
    if (o.s != st::wait) zones[key] = zonekeys{o, keys};
    *keysp = keys;
    return o;
  };
  dns_fixedname_t tpf;
  dns_name_t *tp = dns_fixedname_initname(&tpf);
  if (!trustpoint(zone, tp)) {
    insecure_why = why_noanchor;
    return done(outcome::insecure(), nullptr);
  }
  const dns_valanswer_t *ka = nullptr;
  outcome o = fetch(zone, dns_rdatatype_dnskey, &ka);
  if (o.s != st::secure) return done(o, nullptr);
  dns_rdataset_t *dnskeys = nullptr, *sigs = nullptr;
  // If the answer failed or holds no DNSKEY set for the zone, dnskeys stays null and the branches
  // below decide what that means.
  if (ka->result == QEL_R_SUCCESS) {
    for (unsigned int i = 0; i < ka->nanswer; i++) {
      if (ka->answer[i].rdataset != nullptr && ka->answer[i].rdataset->type == dns_rdatatype_dnskey &&
          dns_name_equal(ka->answer[i].name, zone)) {
        dnskeys = ka->answer[i].rdataset;
        sigs = ka->answer[i].sigrdataset;
      }
    }
  }
  // At the trust point itself the anchors decide and no DS is looked up. This is also where the
  // recursion through the parents ends.
  if (dns_name_equal(zone, tp)) {
    if (dnskeys == nullptr) return done(outcome::bogus(DNS_R_NOVALIDKEY), nullptr);
    o = anchorkeys(zone, dnskeys, sigs);
    return done(o, o.s == st::secure ? dnskeys : nullptr);
  }
  // Below the trust point: the parent's DS set decides.
  const dns_valanswer_t *da = nullptr;
  o = fetch(zone, dns_rdatatype_ds, &da);
  if (o.s != st::secure) return done(o, nullptr);
  if (da->result == QEL_R_SUCCESS) {
    const dns_valset_t *dsset = nullptr;
    for (unsigned int i = 0; i < da->nanswer; i++)
      if (da->answer[i].rdataset != nullptr && da->answer[i].rdataset->type == dns_rdatatype_ds &&
          dns_name_equal(da->answer[i].name, zone))
        dsset = &da->answer[i];
    dns_fixedname_t pf;
    // The signer of the DS set tells which zone is the parent, so cuts need not be known
    // beforehand and several labels may lie between the two zones.
    if (dsset == nullptr || !find_signer(dsset->sigrdataset, zone, dns_rdatatype_ds, &pf))
      return done(outcome::bogus(DNS_R_NOVALIDDS), nullptr);
    const dns_name_t *parent = dns_fixedname_name(&pf);
    // The parent must lie strictly above the zone and not above the trust point. With an anchor at
    // example.com, a DS set for sub.example.com signed by com is refused, as is one signed by
    // sub.example.com itself.
    if (dns_name_equal(parent, zone) || !dns_name_issubdomain(parent, tp))
      return done(outcome::bogus(DNS_R_NOVALIDDS), nullptr);
    dns_rdataset_t *pkeys = nullptr;
    // Climbs one cut at a time: with an anchor at the root, the keys of b.example need those of
    // example, and those need the root's.
    o = keyset(parent, depth + 1, &pkeys);
    if (o.s == st::wait || o.s == st::insecure) return done(o, nullptr);
    // The parent's own reason is replaced, so the result tells that the fault lies higher up and
    // not in this zone's records.
    if (o.s == st::bogus) return done(outcome::bogus(DNS_R_BROKENCHAIN), nullptr);
    // Plain success is required: a DS set expanded from a wildcard gives DNS_R_FROMWILDCARD and is
    // refused too.
    if (verifyset(zone, dsset->rdataset, dsset->sigrdataset, parent, all_records(pkeys), nullptr) != QEL_R_SUCCESS)
      return done(outcome::bogus(DNS_R_NOVALIDDS), nullptr);
    // dnskeys may still be null here. dsmatch settles that only after looking at the DS set, since
    // a zone with no supported DS is insecure whether its keys arrived or not.
    o = dsmatch(zone, dsset->rdataset, dnskeys, sigs);
    return done(o, o.s == st::secure ? dnskeys : nullptr);
  }
  if (da->result == DNS_R_NXRRSET || da->result == DNS_R_NXDOMAIN) {
    // The parent must prove the DS absent at a cut: then the zone is
    // unsigned. A name that is no cut is no zone, whatever signed for it.
    dns_proof_t p;
    p.delegation = false;
    o = negative(da, dns_proofkind_nodata, zone, dns_rdatatype_ds, depth + 1, &p);
    if (o.s == st::secure && !p.delegation) return done(outcome::bogus(DNS_R_NOVALIDDS), nullptr);
    if (o.s == st::secure) {
      insecure_why = why_unsigned;
      return done(outcome::insecure(), nullptr);
    }
    // Whatever went wrong in the proof, to this zone it means that its DS state could not be
    // settled.
    if (o.s == st::bogus) o.r = DNS_R_NOVALIDDS;
    return done(o, nullptr);
  }
  // A DS lookup that failed says nothing about the zone, so it must not pass for a proven absence.
  return done(outcome::bogus(DNS_R_BROKENCHAIN), nullptr);
}

// What the answer's NSEC or NSEC3 sets prove, once each is validated with
// the zone's keys (sets that do not validate take no part).
outcome dns_validator::proof(const dns_name_t *zone, dns_rdataset_t *keys, const dns_valanswer_t *a,
                             dns_proofkind_t kind, const dns_name_t *name, dns_rdatatype_t type,
                             const dns_name_t *wildparent, dns_proof_t *p) {
  std::vector<dns_proofset_t> nsec, nsec3;
  // The prove functions get compact arrays and answer with positions in them; these vectors lead
  // back to the authority section. With NSEC sets at authority positions 1 and 3, nsec_idx is {1,
  // 3} and a noqname of 1 becomes 3.
  std::vector<int> nsec_idx, nsec3_idx;
  std::vector<dns_rdata_t> keyrecs = all_records(keys);
  for (unsigned int i = 0; i < a->nauthority; i++) {
    const dns_valset_t &s = a->authority[i];
    if (!is_set(s.rdataset) || (s.rdataset->type != dns_rdatatype_nsec && s.rdataset->type != dns_rdatatype_nsec3))
      continue;
    // Plain success is required, so an NSEC or NSEC3 set expanded from a wildcard is left out as
    // well.
    if (verifyset(s.name, s.rdataset, s.sigrdataset, zone, keyrecs, nullptr) != QEL_R_SUCCESS) continue;
    if (s.rdataset->type == dns_rdatatype_nsec) {
      nsec.push_back({s.name, s.rdataset});
      nsec_idx.push_back(static_cast<int>(i));
    } else {
      nsec3.push_back({s.name, s.rdataset});
      nsec3_idx.push_back(static_cast<int>(i));
    }
  }
  counters.attempts++;
  dns_proofstatus_t status = dns_proof_none;
  // NSEC is tried first. NSEC3 gets its turn only if that did not prove the point, and its status
  // then replaces the earlier one.
  if (!nsec.empty()) {
    status = dns_nsec_prove(kind, zone, name, type, wildparent, nsec.data(), static_cast<unsigned int>(nsec.size()),
                            p);
    if (p->noqname >= 0) p->noqname = nsec_idx[p->noqname];
  }
  if (status != dns_proof_proves && !nsec3.empty()) {
    status = dns_nsec3_prove(kind, zone, name, type, wildparent, nsec3.data(),
                             static_cast<unsigned int>(nsec3.size()), settings.nsec3_maxiterations, p);
    if (p->noqname >= 0) p->noqname = nsec3_idx[p->noqname];
    if (p->closestset >= 0) p->closestset = nsec3_idx[p->closestset];
  }
  if (status == dns_proof_proves) {
    // A wildcard proof accompanies a positive answer, so it is not counted among the negative
    // ones.
    if (kind != dns_proofkind_wildcard) counters.negok++;
    return outcome::secure();
  }
  if (status == dns_proof_insecure) {
    insecure_why = why_optout;
    return outcome::insecure();
  }
  return outcome::bogus(DNS_R_NOVALIDNSEC);
}

// A negative answer for (name, type): its proof, by the zone that signed it.
outcome dns_validator::negative(const dns_valanswer_t *a, dns_proofkind_t kind, const dns_name_t *name,
                                dns_rdatatype_t type, unsigned int depth, dns_proof_t *p) {
  // The deepest signer of the proof sets that encloses the name.
  dns_fixedname_t zf, best;
  dns_name_t *zone = dns_fixedname_initname(&best);
  bool found = false;
  for (unsigned int i = 0; i < a->nauthority; i++) {
    const dns_valset_t &s = a->authority[i];
    if (!is_set(s.rdataset)) continue;
    if (!find_signer(s.sigrdataset, s.name, s.rdataset->type, &zf)) continue;
    const dns_name_t *z = dns_fixedname_name(&zf);
    // A DS absence is the parent's to prove, never the child's.
    if (!dns_name_issubdomain(name, z) || (type == dns_rdatatype_ds && dns_name_equal(name, z))) continue;
    // The signer seen last need not be the deepest, so the best one is copied out of zf, which the
    // next round overwrites.
    if (!found || dns_name_countlabels(z) > dns_name_countlabels(zone)) {
      if (dns_name_copy(z, zone, nullptr) == QEL_R_SUCCESS) found = true;
    }
  }
  if (!found) {
    // An unsigned negative answer: acceptable only where the name is proven insecure.
    outcome o = below_anchor(name, depth + 1);
    // below_anchor speaks of a missing signature; for a negative answer the thing missing is the
    // proof.
    if (o.s == st::bogus) o.r = DNS_R_NOVALIDNSEC;
    return o;
  }
  dns_rdataset_t *keys = nullptr;
  outcome o = keyset(zone, depth + 1, &keys);
  // If the signing zone is insecure, its denial is insecure as well and the proof is not examined.
  if (o.s != st::secure) return o;
  dns_proof_t mine;
  // mine takes the details when the caller has no use for them. No wildcard parent is passed,
  // since only answerset asks for a wildcard proof.
  return proof(zone, keys, a, kind, name, type, nullptr, p != nullptr ? p : &mine);
}

// An unsigned set at `name`: insecure only when a DS absence (or an opt-out
// span) is proven on the way down from the trust point (RFC 6840 6.1).
outcome dns_validator::below_anchor(const dns_name_t *name, unsigned int depth) {
  dns_fixedname_t tpf, curf;
  dns_name_t *tp = dns_fixedname_initname(&tpf);
  if (!trustpoint(name, tp)) {
    insecure_why = why_noanchor;
    return outcome::insecure();
  }
  dns_name_t *cur = dns_fixedname_initname(&curf);
  (void)dns_name_copy(tp, cur, nullptr);
  dns_rdataset_t *keys = nullptr;
  // The walk starts with the trust point's own keys: the first DS absence on the way down can only
  // be checked with them.
  outcome o = keyset(cur, depth + 1, &keys);
  if (o.s != st::secure) return o;
  unsigned int nl = dns_name_countlabels(name);
  // k counts labels from the right, the root included. With a trust point of example (2 labels)
  // and the name a.b.example (4), the rounds look at b.example and then a.b.example.
  for (unsigned int k = dns_name_countlabels(tp) + 1; k <= nl; k++) {
    if (k - dns_name_countlabels(tp) > DNS_VALIDATOR_MAXDEPTH) return outcome::bogus(DNS_R_BROKENCHAIN);
    dns_name_t n;
    dns_name_init(&n, nullptr);
    // n is only a window onto the last k labels of name, so no memory is taken and name must stay
    // unchanged meanwhile.
    dns_name_getlabelsequence(name, nl - k, k, &n);
    const dns_valanswer_t *da = nullptr;
    o = fetch(&n, dns_rdatatype_ds, &da);
    if (o.s != st::secure) return o;
    if (da->result == QEL_R_SUCCESS) {
      // A DS set marks a signed cut. keyset checks that DS set and the child's keys, and the walk
      // goes on with the child as the zone that must sign further denials.
      o = keyset(&n, depth + 1, &keys);
      if (o.s != st::secure) return o;
      (void)dns_name_copy(&n, cur, nullptr);
      continue;
    }
    if (da->result != DNS_R_NXRRSET && da->result != DNS_R_NXDOMAIN) return outcome::bogus(DNS_R_BROKENCHAIN);
    dns_proof_t p;
    // cur is the deepest secure zone reached so far, so the absence of the DS has to be proven
    // with its keys.
    o = proof(cur, keys, da, dns_proofkind_nodata, &n, dns_rdatatype_ds, nullptr, &p);
    if (o.s == st::insecure) return o;
    if (o.s != st::secure) return outcome::bogus(DNS_R_NOVALIDSIG);
    // Without the delegation flag n is merely a name inside cur, and the loop goes one label
    // deeper with the same zone and keys. With it, an unsigned zone starts here and covers the
    // name.
    if (p.delegation) {
      insecure_why = why_unsigned;
      return outcome::insecure();
    }
  }
  // The name lies in a secure zone, yet its data came unsigned.
  return outcome::bogus(DNS_R_NOVALIDSIG);
}

// One set of an answer section (of the response itself when `main`).
outcome dns_validator::answerset(const dns_valanswer_t *a, unsigned int i, bool main) {
  const dns_valset_t &s = a->answer[i];
  dns_rdataset_t *set = s.rdataset;
  // An absent set or one of bare signatures makes no claim of its own, and counting it as secure
  // keeps it from changing the verdict on the rest.
  if (!is_set(set) || set->type == dns_rdatatype_rrsig) return outcome::secure();
  if (set->type == dns_rdatatype_cname && !is_set(s.sigrdataset)) {
    // A CNAME synthesized from a DNAME of the answer (RFC 6672 5.3.1).
    for (unsigned int j = 0; j < a->nanswer; j++) {
      const dns_valset_t &d = a->answer[j];
      // The DNAME's owner must lie strictly above the CNAME's: a DNAME redirects names below
      // itself, not its own.
      if (!is_set(d.rdataset) || d.rdataset->type != dns_rdatatype_dname || !dns_name_issubdomain(s.name, d.name) ||
          dns_name_equal(s.name, d.name))
        continue;
      dns_rdata_t drd = DNS_RDATA_INIT, crd = DNS_RDATA_INIT;
      if (dns_rdataset_first(d.rdataset) != QEL_R_SUCCESS || dns_rdataset_first(set) != QEL_R_SUCCESS) break;
      dns_rdataset_current(d.rdataset, &drd);
      dns_rdataset_current(set, &crd);
      dns_rdata_dname_t dn;
      dns_rdata_cname_t cn;
      if (dns_rdata_tostruct(&drd, &dn, nullptr) != QEL_R_SUCCESS ||
          dns_rdata_tostruct(&crd, &cn, nullptr) != QEL_R_SUCCESS)
        break;
      dns_fixedname_t pf, tf;
      dns_name_t *prefix = dns_fixedname_initname(&pf), *target = dns_fixedname_initname(&tf);
      // The part below the DNAME's owner is moved to its target: x.old.example with a DNAME from
      // old.example to new.example must give x.new.example. Any other CNAME target is bogus, and
      // so is a result that cannot be built, for instance one too long.
      dns_name_split(s.name, dns_name_countlabels(d.name), prefix, nullptr);
      if (dns_name_concatenate(prefix, &dn.dname, target, nullptr) != QEL_R_SUCCESS ||
          !dns_name_equal(target, &cn.cname))
        return outcome::bogus(DNS_R_NOVALIDSIG);
      // The CNAME has no signature, so it shares the DNAME's verdict. The call goes one level
      // deep, because the set at j is a DNAME and skips this branch.
      outcome o = answerset(a, j, main);
      if (o.s == st::secure) dns_rdataset_settrust(set, dns_trust_secure);
      return o;
    }
  }
  dns_fixedname_t sf;
  // No fitting signature at all: the set can still be insecure, but only if an unsigned zone is
  // proven to begin somewhere above it.
  if (!find_signer(s.sigrdataset, s.name, set->type, &sf)) return below_anchor(s.name, 0);
  const dns_name_t *signer = dns_fixedname_name(&sf);
  dns_rdataset_t *keys = nullptr;
  outcome o = keyset(signer, 0, &keys);
  if (o.s != st::secure) return o;
  dns_fixedname_t wf;
  dns_name_t *wild = dns_fixedname_initname(&wf);
  qel_result_t r = verifyset(s.name, set, s.sigrdataset, signer, all_records(keys), wild);
  if (r == QEL_R_SUCCESS) return outcome::secure();
  if (r != DNS_R_FROMWILDCARD) return outcome::bogus(DNS_R_NOVALIDSIG);
  // A wildcard expansion proves nothing of the name by itself: the name's
  // absence must be shown too (RFC 4035 5.3.4, RFC 5155 8.8).
  dns_name_t parent;
  dns_name_init(&parent, nullptr);
  // Dropping the asterisk leaves the wildcard's parent: *.example.com gives example.com. parent
  // points into wild, which must stay in scope for the proof.
  dns_name_getlabelsequence(wild, 1, dns_name_countlabels(wild) - 1, &parent);
  dns_proof_t p;
  o = proof(signer, keys, a, dns_proofkind_wildcard, s.name, set->type, &parent, &p);
  if (o.s == st::secure) {
    // Only proofs for the response itself are recorded, since the indexes refer to its authority
    // section. If several sets are expansions, the last one is kept.
    if (main) {
      noqname = p.noqname;
      closest = p.closestset;
      wildset = set;
    }
  } else {
    // Without its proof the set is not secure, whatever its signature said.
    dns_rdataset_settrust(set, dns_trust_pending_answer);
    if (is_set(s.sigrdataset)) dns_rdataset_settrust(s.sigrdataset, dns_trust_pending_answer);
  }
  return o;
}

// Combines the sets of an answer: a waiting or bogus one ends the work at once, and a single
// insecure one makes the whole insecure. A denial at the end is judged after the sets.
outcome dns_validator::decide_answer(const dns_valanswer_t *a, const dns_name_t *name, dns_rdatatype_t type,
                                     bool main) {
  bool insecure = false;
  const dns_name_t *final = name;
  for (unsigned int i = 0; i < a->nanswer; i++) {
    outcome o = answerset(a, i, main);
    if (o.s == st::wait || o.s == st::bogus) return o;
    if (o.s == st::insecure) insecure = true;
    // A negative answer at the end of a chain is about the last target.
    const dns_valset_t &s = a->answer[i];
    // Following a CNAME to b and b CNAME to c, final ends as c, so an NXDOMAIN is checked for c
    // and not for the name asked.
    if (is_set(s.rdataset) && s.rdataset->type == dns_rdatatype_cname &&
        dns_rdataset_first(s.rdataset) == QEL_R_SUCCESS) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(s.rdataset, &rd);
      dns_rdata_cname_t cn;
      if (dns_rdata_tostruct(&rd, &cn, nullptr) == QEL_R_SUCCESS) {
        dns_name_t *t = dns_fixedname_initname(&finalf);
        if (dns_name_copy(&cn.cname, t, nullptr) == QEL_R_SUCCESS) final = t;
      }
    }
  }
  if (a->result == DNS_R_NXDOMAIN || a->result == DNS_R_NXRRSET) {
    outcome o = negative(a, a->result == DNS_R_NXDOMAIN ? dns_proofkind_nxdomain : dns_proofkind_nodata, final, type, 0);
    // A secure denial does not settle the matter yet: an insecure CNAME on the way still lowers
    // the result below.
    if (o.s != st::secure) return o;
  } else if (a->result != QEL_R_SUCCESS || a->nanswer == 0) {
    // A failed lookup, or a success without a single set, leaves nothing to validate.
    return outcome::bogus(DNS_R_BROKENCHAIN);
  }
  return insecure ? outcome::insecure() : outcome::secure();
}

// Look-aside validation (RFC 5074): the nearest DLV set at or above the
// name, validated under the look-aside zone's own trust point, stands in for
// the DS set of its zone. Secure when a zone so found has matching keys.
outcome dns_validator::lookaside(const dns_name_t *name) {
  const dns_name_t *dlvzone = settings.lookaside;
  for (unsigned int k = dns_name_countlabels(name); k >= 1; k--) {
    dns_name_t n, rel;
    dns_name_init(&n, nullptr);
    dns_name_init(&rel, nullptr);
    dns_name_getlabelsequence(name, dns_name_countlabels(name) - k, k, &n);
    if (dns_name_issubdomain(&n, dlvzone)) continue;  // the look-aside zone's own names
    // The root label is left off, so that what remains is relative and can be put in front of
    // dlvzone. If the joined name does not fit, the next shorter one is tried.
    dns_name_getlabelsequence(&n, 0, k - 1, &rel);
    dns_fixedname_t df;
    dns_name_t *d = dns_fixedname_initname(&df);
    if (dns_name_concatenate(&rel, dlvzone, d, nullptr) != QEL_R_SUCCESS) continue;
    const dns_valanswer_t *a = nullptr;
    outcome o = fetch(d, dns_rdatatype_dlv, &a);
    if (o.s != st::secure) return o;
    if (a->result == DNS_R_NXDOMAIN || a->result == DNS_R_NXRRSET) {
      o = negative(a, a->result == DNS_R_NXDOMAIN ? dns_proofkind_nxdomain : dns_proofkind_nodata, d,
                   dns_rdatatype_dlv, 0);
      // Only a proven absence allows moving on to the next name up; a denial that is insecure,
      // bogus or waiting ends the search.
      if (o.s == st::secure) continue;
      return o;
    }
    // A look-aside zone that cannot be reached changes nothing: decide() then keeps its first
    // result.
    if (a->result != QEL_R_SUCCESS) return outcome::insecure();
    for (unsigned int i = 0; i < a->nanswer; i++) {
      const dns_valset_t &s = a->answer[i];
      if (!is_set(s.rdataset) || s.rdataset->type != dns_rdatatype_dlv || !dns_name_equal(s.name, d)) continue;
      // main is false, so a wildcard proof met here does not overwrite the indexes kept for the
      // response.
      o = answerset(a, i, false);
      if (o.s != st::secure) return o;
      const dns_valanswer_t *ka = nullptr;
      o = fetch(&n, dns_rdatatype_dnskey, &ka);
      if (o.s != st::secure) return o;
      dns_rdataset_t *dnskeys = nullptr, *sigs = nullptr;
      for (unsigned int j = 0; ka->result == QEL_R_SUCCESS && j < ka->nanswer; j++)
        if (is_set(ka->answer[j].rdataset) && ka->answer[j].rdataset->type == dns_rdatatype_dnskey &&
            dns_name_equal(ka->answer[j].name, &n)) {
          dnskeys = ka->answer[j].rdataset;
          sigs = ka->answer[j].sigrdataset;
        }
      o = dsmatch(&n, s.rdataset, dnskeys, sigs);
      if (o.s != st::secure) return o;
      // The zone becomes a trust point of this validation; what was decided
      // insecure for want of one is decided again.
      dlvpoints.emplace_back(new dns_fixedname_t);
      (void)dns_name_copy(&n, dns_fixedname_initname(dlvpoints.back().get()), nullptr);
      // fetched and verified are kept, so deciding these zones again repeats neither their fetches
      // nor their signature checks.
      for (auto it = zones.begin(); it != zones.end();)
        it = it->second.o.s == st::insecure ? zones.erase(it) : std::next(it);
      // The keys must be entered here. The zone is now its own trust point, so keyset would
      // otherwise turn to anchorkeys, which looks for it in secroots and reports a missing anchor
      // as bogus.
      zones[namekey(&n)] = zonekeys{outcome::secure(), dnskeys};
      return outcome::secure();
    }
    // The answer claimed success but holds no DLV set at this name.
    return outcome::bogus(DNS_R_NOVALIDSIG);
  }
  return outcome::insecure();
}

// The deepest trust anchor or look-aside trust point at or above the name.
bool dns_validator::trustpoint(const dns_name_t *name, dns_name_t *tp) const {
  bool found = settings.secroots != nullptr &&
               dns_keytable_finddeepestmatch(settings.secroots, name, tp) == QEL_R_SUCCESS;
  for (const auto &f : dlvpoints) {
    const dns_name_t *p = dns_fixedname_name(f.get());
    // Until found is set, tp holds no usable match, so its labels are not compared before that. At
    // equal depth the anchor from the key table stays.
    if (dns_name_issubdomain(name, p) && (!found || dns_name_countlabels(p) > dns_name_countlabels(tp))) {
      (void)dns_name_copy(p, tp, nullptr);
      found = true;
    }
  }
  return found;
}

outcome dns_validator::decide() {
  outcome o = decide_answer(&response, qname, qtype, true);
  // Look-aside never changes a secure or bogus result.
  if (o.s != st::insecure || settings.lookaside == nullptr || !dlvpoints.empty()) return o;
  outcome l = lookaside(qname);
  if (l.s == st::wait || l.s == st::bogus) return l;
  if (l.s == st::insecure) return o;
  // The second pass can reach zones that were insecure before and now lie under the new trust
  // point.
  return decide_answer(&response, qname, qtype, true);
}

void dns_validator::log_result() {
  if (dns_lctx == nullptr) return;
  // Bogus results are logged at info level and the others at debug level; the next line raises a
  // must-be-secure failure to a warning, although it is bogus too.
  int level = status == dns_valstatus_bogus ? QEL_LOG_INFO : QEL_LOG_DEBUG(3);
  if (result == DNS_R_MUSTBESECURE) level = QEL_LOG_WARNING;
  // Asked before the name and type are formatted, to spare that work when the line would be
  // dropped.
  if (!qel_log_wouldlog(dns_lctx, level)) return;
  char name[DNS_NAME_FORMATSIZE], type[DNS_RDATATYPE_FORMATSIZE];
  dns_name_format(qname, name, sizeof(name));
  dns_rdatatype_format(qtype, type, sizeof(type));
  if (result == DNS_R_MUSTBESECURE)
    qel_log_write(dns_lctx, DNS_LOGCATEGORY_DNSSEC, DNS_LOGMODULE_VALIDATOR, level, "%s/%s: must be secure, but %s",
                  name, type, insecure_why == why_noanchor ? "no trust anchor" : "insecure");
  else if (status == dns_valstatus_bogus)
    qel_log_write(dns_lctx, DNS_LOGCATEGORY_DNSSEC, DNS_LOGMODULE_VALIDATOR, level, "%s/%s: bogus (%s)", name, type,
                  bogus_reason(result, sawexpired));
  else if (status == dns_valstatus_insecure)
    qel_log_write(dns_lctx, DNS_LOGCATEGORY_DNSSEC, DNS_LOGMODULE_VALIDATOR, level, "%s/%s: insecure (%s)", name,
                  type, insecure_why != nullptr ? insecure_why : why_unsigned);
}

bool dns_validator_algorithm_supported(unsigned int alg) {
  // RSAMD5 is refused even if the crypto library offers it. keytag relies on this, as its sum does
  // not fit that algorithm.
  return alg != DST_ALG_RSAMD5 && dst_algorithm_supported(alg);
}

qel_result_t dns_validator_create(const dns_valsettings_t *settings, const dns_name_t *qname, dns_rdatatype_t qtype,
                                  const dns_valanswer_t *response, dns_validator_t **valp) {
  REQUIRE(settings != nullptr && qname != nullptr && response != nullptr);
  REQUIRE(valp != nullptr && *valp == nullptr);
  try {
    // The unique_ptr owns the object until release, so each early return frees it and leaves *valp
    // null.
    auto v = std::make_unique<dns_validator>();
    v->settings = *settings;
    // Zero stands for the default limit, so a caller cannot use it to forbid iterations.
    if (v->settings.nsec3_maxiterations == 0) v->settings.nsec3_maxiterations = DNS_NSEC3_VALIDATION_MAXITERATIONS;
    v->qname = dns_fixedname_initname(&v->qnamef);
    qel_result_t r = dns_name_copy(qname, dns_fixedname_name(&v->qnamef), nullptr);
    if (r != QEL_R_SUCCESS) return r;
    v->qtype = qtype;
    v->response = *response;
    v->magic = VALIDATOR_MAGIC;
    *valp = v.release();
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  return QEL_R_SUCCESS;
}

namespace {

// The sets of one section with their signatures; with proofs_only, the
// NSEC, NSEC3 and DS sets alone.
void section_sets(dns_message_t *msg, dns_section_t section, bool proofs_only, std::vector<dns_valset_t> *out) {
  // The entries point at names and sets inside the message, so the message must outlive the
  // validator.
  for (qel_result_t r = dns_message_firstname(msg, section); r == QEL_R_SUCCESS;
       r = dns_message_nextname(msg, section)) {
    dns_name_t *name = nullptr;
    dns_message_currentname(msg, section, &name);
    for (dns_rdataset_t *rs = name->list.head; rs != nullptr; rs = rs->link.next) {
      if (rs->type == dns_rdatatype_rrsig) continue;
      // In the authority section SOA, NS and other sets are passed over, so they neither affect
      // the verdict nor take up an index.
      if (proofs_only && rs->type != dns_rdatatype_nsec && rs->type != dns_rdatatype_nsec3 &&
          rs->type != dns_rdatatype_ds)
        continue;
      dns_rdataset_t *sigs = nullptr;
      // A set without signatures gets a null pointer, which is_set reports as absent and the
      // validator treats as unsigned.
      if (dns_message_findtype(name, dns_rdatatype_rrsig, rs->type, &sigs) != QEL_R_SUCCESS) sigs = nullptr;
      out->push_back({name, rs, sigs});
    }
  }
}

}  // namespace

qel_result_t dns_validator_createfrommessage(const dns_valsettings_t *settings, const dns_name_t *qname,
                                             dns_rdatatype_t qtype, qel_result_t kind, dns_message_t *message,
                                             dns_validator_t **valp) {
  REQUIRE(message != nullptr);
  try {
    std::vector<dns_valset_t> answer, authority;
    section_sets(message, DNS_SECTION_ANSWER, false, &answer);
    section_sets(message, DNS_SECTION_AUTHORITY, true, &authority);
    dns_valanswer_t resp{kind, nullptr, 0, nullptr, 0};
    const dns_name_t *name = qname;
    dns_rdatatype_t type = qtype;
    // For a referral the question itself changes: what has to be validated is the DS set at the
    // cut, or its absence, and not the name first asked for.
    if (kind == DNS_R_DELEGATION) {
      // The cut is the owner of the referral's NS set.
      const dns_name_t *cut = nullptr;
      for (qel_result_t r = dns_message_firstname(message, DNS_SECTION_AUTHORITY); r == QEL_R_SUCCESS;
           r = dns_message_nextname(message, DNS_SECTION_AUTHORITY)) {
        dns_name_t *n = nullptr;
        dns_message_currentname(message, DNS_SECTION_AUTHORITY, &n);
        dns_rdataset_t *ns = nullptr;
        if (dns_message_findtype(n, dns_rdatatype_ns, 0, &ns) == QEL_R_SUCCESS) cut = n;
      }
      // A referral without an NS set names no cut. No validator exists yet, so *valp stays null.
      if (cut == nullptr) return DNS_R_FORMERR;
      name = cut;
      type = dns_rdatatype_ds;
      resp.result = DNS_R_NXRRSET;
      answer.clear();
      // The DS sets at the cut become the answer. If there are none, the result stays
      // DNS_R_NXRRSET and the authority section has to prove the absence.
      for (const auto &s : authority)
        if (s.rdataset->type == dns_rdatatype_ds && dns_name_equal(s.name, cut)) answer.push_back(s);
      if (!answer.empty()) resp.result = QEL_R_SUCCESS;
    }
    // resp still has null arrays here. They are attached below, once the vectors have been moved
    // into the validator and their storage is lasting. name may point into the message, since
    // create copies it.
    qel_result_t r = dns_validator_create(settings, name, type, &resp, valp);
    if (r != QEL_R_SUCCESS) return r;
    dns_validator_t *v = *valp;
    v->referral = kind == DNS_R_DELEGATION;
    v->own_answer = std::move(answer);
    v->own_authority = std::move(authority);
    v->response.answer = v->own_answer.data();
    v->response.nanswer = static_cast<unsigned int>(v->own_answer.size());
    v->response.authority = v->own_authority.data();
    v->response.nauthority = static_cast<unsigned int>(v->own_authority.size());
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  return QEL_R_SUCCESS;
}

qel_result_t dns_validator_run(dns_validator_t *val) {
  REQUIRE(VALIDATOR_VALID(val));
  // A finished validator repeats its result and neither logs nor counts a second time.
  if (val->status != dns_valstatus_pending) return val->result;
  outcome o;
  try {
    o = val->decide();
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  // The status stays pending, so the caller can run the validator again once the answer it waits
  // for is there.
  if (o.s == st::wait) return DNS_R_WAIT;
  // Secure here means that the absence of the DS is proven. For a referral this says that the
  // child zone is unsigned, so what follows from it is insecure.
  if (o.s == st::secure && val->referral && val->response.result == DNS_R_NXRRSET) {
    val->insecure_why = why_unsigned;
    o = outcome::insecure();
  }
  // Tested after the referral step, so that a child proven unsigned also falls under the
  // must-be-secure rule.
  if (o.s == st::insecure && val->settings.mustbesecure != nullptr &&
      val->settings.mustbesecure(val->settings.arg, val->qname)) {
    o = outcome::bogus(DNS_R_MUSTBESECURE);
  }
  if (o.s == st::bogus) {
    val->status = dns_valstatus_bogus;
    val->result = o.r;
    val->counters.fail++;
  } else {
    val->status = o.s == st::secure ? dns_valstatus_secure : dns_valstatus_insecure;
    // An insecure response is a success too; callers tell it from a secure one by
    // dns_validator_status.
    val->result = QEL_R_SUCCESS;
  }
  // A parsed reply's wildcard answer carries its proofs into the cache.
  if (val->status == dns_valstatus_secure && val->wildset != nullptr && !val->own_authority.empty()) {
    // The indexes fit own_authority because the response's authority array is that vector. A
    // failure to attach a proof does not alter the result.
    if (val->noqname >= 0) (void)dns_rdataset_addnoqname(val->wildset, val->own_authority[val->noqname].name);
    if (val->closest >= 0) (void)dns_rdataset_addclosest(val->wildset, val->own_authority[val->closest].name);
  }
  val->log_result();
  return val->result;
}

dns_valstatus_t dns_validator_status(const dns_validator_t *val) {
  REQUIRE(VALIDATOR_VALID(val));
  return val->status;
}

const dns_valcounters_t *dns_validator_counters(const dns_validator_t *val) {
  REQUIRE(VALIDATOR_VALID(val));
  // Points into the validator, so it is valid until the destroy and changes with further runs.
  return &val->counters;
}

// Gives the indexes kept by answerset, -1 where there is none. For a validator made from a message
// they count in the filtered list of NSEC, NSEC3 and DS sets, not in the message's whole authority
// section.
void dns_validator_wildcardproof(const dns_validator_t *val, int *noqname, int *closest) {
  REQUIRE(VALIDATOR_VALID(val));
  *noqname = val->noqname;
  *closest = val->closest;
}

void dns_validator_destroy(dns_validator_t **valp) {
  REQUIRE(valp != nullptr && VALIDATOR_VALID(*valp));
  (*valp)->magic = 0;
  // Frees the validator's own copies and lists. The record sets it looked at belong to others and
  // remain, with the trust and TTLs set on them.
  delete *valp;
  *valp = nullptr;
}

// DNSSEC validation of one response (RFC 4033-4035, 5155, 6672, 6840): its
// answer sets, CNAME and DNAME chains, wildcard expansions and proofs of
// non-existence, through DS and DNSKEY sets up to a trust anchor.
//
// The validator does no I/O itself: it asks for the DNSKEY and DS sets of the
// chain through `fetch`. A fetch that cannot answer at once returns DNS_R_WAIT;
// the run then stops with DNS_R_WAIT and is run again when the answer is
// there (what was already decided is kept, nothing is verified twice). A
// synchronous fetcher makes one run decide.
//
//   dns_validator_t *val = nullptr;
//   r = dns_validator_create(&settings, qname, qtype, &response, &val);
//   while ((r = dns_validator_run(val)) == DNS_R_WAIT) wait_for_fetch();
//   if (dns_validator_status(val) == dns_valstatus_secure) ...
//   dns_validator_destroy(&val);
#pragma once

#include <dns/keytable.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/types.h>
#include <qel/event.h>
#include <qel/mem.h>
#include <qel/stdtime.h>

#include <cstdint>

// Work limits: candidate keys per RRSIG, failed signature checks per
// response, sub-fetches and zone cuts per validation.
#define DNS_VALIDATOR_MAXKEYS 4u
#define DNS_VALIDATOR_MAXFAILS 16u
#define DNS_VALIDATOR_MAXFETCHES 64u
#define DNS_VALIDATOR_MAXDEPTH 32u

// A record set of a response with its signatures (sigrdataset may be null
// or unbound when the set came unsigned).
struct dns_valset {
  const dns_name_t *name;
  dns_rdataset_t *rdataset;
  dns_rdataset_t *sigrdataset;
};
using dns_valset_t = struct dns_valset;

// An answer, as the fetcher or the resolver hands it over:
//   QEL_R_SUCCESS        `answer` holds the sets (the CNAME/DNAME chain first);
//   DNS_R_NXDOMAIN       the final name does not exist; proofs in `authority`;
//   DNS_R_NXRRSET        the final name has no data of the type; proofs in `authority`;
//   anything else        the answer could not be had.
// `authority` holds the NSEC and NSEC3 sets with their signatures (others
// are skipped). The sets stay the caller's and must live as long as the
// validator.
struct dns_valanswer {
  qel_result_t result;
  dns_valset_t *answer;
  unsigned int nanswer;
  dns_valset_t *authority;
  unsigned int nauthority;
};
using dns_valanswer_t = struct dns_valanswer;

// Looks up (name, type) for the chain: fills `answer`, or returns DNS_R_WAIT.
using dns_valfetch_t = qel_result_t (*)(void *arg, const dns_name_t *name, dns_rdatatype_t type,
                                        dns_valanswer_t *answer);

// Parsed DNSKEYs kept across validations, by owner, class and key data (a
// key's parse costs about what a signature check with it does). Safe to
// share between threads; at most `maxkeys` are kept, and a full cache starts
// over.
struct dns_valkeycache;
using dns_valkeycache_t = struct dns_valkeycache;
[[nodiscard]] qel_result_t dns_valkeycache_create(qel_mem_t *mctx, unsigned int maxkeys,
                                                  dns_valkeycache_t **cachep);
void dns_valkeycache_destroy(dns_valkeycache_t **cachep);
// The key of the DNSKEY record `rdata` owned by `owner`, attached (the
// caller frees it with dst_key_free); parsed now unless it is kept.
[[nodiscard]] qel_result_t dns_valkeycache_get(dns_valkeycache_t *cache, const dns_name_t *owner,
                                               const dns_rdata_t *rdata, dst_key_t **keyp);

struct dns_valsettings {
  qel_mem_t *mctx;
  dns_keytable_t *secroots;  // trust anchors; null: none
  const dns_name_t *lookaside;  // the look-aside (DLV) zone; null: none
  qel_stdtime_t now;
  bool accept_expired;            // a signature whose only fault is its expiry counts
  unsigned int max_rsa_exponent;  // bits; 0: no limit
  unsigned int nsec3_maxiterations;
  // Sets (with their signatures) already at trust secure count as checked:
  // what a cache holds as secure was validated when it was stored.
  bool trust_secure;
  // Per-name algorithm support (disabled algorithms); null: every algorithm
  // of the key library but RSAMD5.
  bool (*algorithm_supported)(void *arg, const dns_name_t *name, unsigned int alg);
  // Names below which an insecure answer is refused; null: none.
  bool (*mustbesecure)(void *arg, const dns_name_t *name);
  void *arg;
  dns_valfetch_t fetch;
  void *fetcharg;
  dns_valkeycache_t *keycache;  // null: each key is parsed where it is used
};
using dns_valsettings_t = struct dns_valsettings;

enum dns_valstatus_t : unsigned int {
  dns_valstatus_pending,
  dns_valstatus_secure,
  dns_valstatus_insecure,  // proven unsigned, or no trust anchor above
  dns_valstatus_bogus,
};

// Counters of one validation (the resolver adds them to its statistics).
struct dns_valcounters {
  unsigned int attempts;  // sets and proofs started on
  unsigned int ok;        // positive results proven secure
  unsigned int negok;     // negative results (name error, no data, DS absence) proven secure
  unsigned int fail;      // bogus results
};
using dns_valcounters_t = struct dns_valcounters;

struct dns_validator;
using dns_validator_t = struct dns_validator;

// `response` is what is validated: the question and the answer.
[[nodiscard]] qel_result_t dns_validator_create(const dns_valsettings_t *settings, const dns_name_t *qname,
                                                dns_rdatatype_t qtype, const dns_valanswer_t *response,
                                                dns_validator_t **valp);
// The same for a parsed reply: the answer section's sets (each with its
// signatures) and the authority section's NSEC, NSEC3 and DS sets. `kind`
// is what the reply was taken for: QEL_R_SUCCESS (an answer), DNS_R_NXDOMAIN,
// DNS_R_NXRRSET, or DNS_R_DELEGATION (a referral: its DS set, or else the
// proof that the cut has none, is what is validated). The message must live
// as long as the validator. A secure wildcard answer of the reply gets its
// proofs attached (dns_rdataset_addnoqname, dns_rdataset_addclosest), so
// that the cache keeps them with it.
[[nodiscard]] qel_result_t dns_validator_createfrommessage(const dns_valsettings_t *settings,
                                                           const dns_name_t *qname, dns_rdatatype_t qtype,
                                                           qel_result_t kind, dns_message_t *message,
                                                           dns_validator_t **valp);
// DNS_R_WAIT while a fetch is outstanding; then QEL_R_SUCCESS for a secure
// or insecure response, or the bogus result (DNS_R_NOVALIDSIG,
// DNS_R_NOVALIDNSEC, DNS_R_NOVALIDKEY, DNS_R_NOVALIDDS, DNS_R_BROKENCHAIN,
// DNS_R_MUSTBESECURE). A secure response's sets are marked secure (trust 8)
// with their TTLs cut to the signatures.
[[nodiscard]] qel_result_t dns_validator_run(dns_validator_t *val);
dns_valstatus_t dns_validator_status(const dns_validator_t *val);
const dns_valcounters_t *dns_validator_counters(const dns_validator_t *val);
// For a secure wildcard answer: the indexes (into the response's authority)
// of the set proving the name absent and, for NSEC3, of the set matching
// the closest encloser; -1 when there is none.
void dns_validator_wildcardproof(const dns_validator_t *val, int *noqname, int *closest);
void dns_validator_destroy(dns_validator_t **valp);

// The validator's methods for a resolver (dns_resolver_setvalidator); every
// view's resolver gets them when it is made.
struct dns_validatormethods;
extern const struct dns_validatormethods dns_validator_resolvermethods;
// The validator's completion inside a resolver, posted to the fetch's task.
#define DNS_EVENT_VALIDATORDONE (QEL_EVENTCLASS(4) + 0x20)

// The algorithm rule without a resolver table: the key library has it and it
// is not RSAMD5, which must not be used for validation.
bool dns_validator_algorithm_supported(unsigned int alg);

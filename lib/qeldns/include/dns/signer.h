// The per-node work of signing a zone, the same for the zone's own signing
// passes and the offline signer: which sets at a node get signatures, one
// set signed by one key into a difference, and the NSEC3 record of a node.
// The callers keep their own key choice, timing and threading.
//
//   if (dns_signer_signstype(set.type, delegation, dns_rdatatype_nsec))
//     r = dns_signer_sign(name, &set, key, inception, expire, ttl, mctx, &diff);
#pragma once

#include <dns/db.h>
#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/types.h>
#include <dst/dst.h>
#include <qel/mem.h>
#include <qel/stdtime.h>

#include <cstddef>

// Whether a set of `type` at a node is signed: never an RRSIG set; at a
// delegation (NS below the apex) only the DS set and the set of the zone's
// chain type `chaintype` (NSEC; NSEC3 lives in its own tree), the rest of a
// delegation being the child's.
[[nodiscard]] constexpr bool dns_signer_signstype(dns_rdatatype_t type, bool delegation, dns_rdatatype_t chaintype) {
  if (type == dns_rdatatype_rrsig) return false;
  return !delegation || type == dns_rdatatype_ds || type == chaintype;
}

// Whether a set of `type` puts its node in the NSEC or NSEC3 chain: any data
// but the chain records and signatures themselves.
[[nodiscard]] constexpr bool dns_signer_isdata(dns_rdatatype_t type) {
  return type != dns_rdatatype_nsec && type != dns_rdatatype_nsec3 && type != dns_rdatatype_rrsig;
}

// Whether a node is an insecure delegation: NS below the apex, no DS set.
[[nodiscard]] constexpr bool dns_signer_insecure(bool delegation, bool hasds) { return delegation && !hasds; }

// Whether a chain leaves out a node: an opt-out chain skips insecure
// delegations (RFC 5155 section 7.1).
[[nodiscard]] constexpr bool dns_signer_optedout(bool optout, bool insecure) { return optout && insecure; }

// Signs `set` of `name` with `key`, valid from `inception` to `expire`, and
// appends the RRSIG with `ttl` to `diff` (its datum then is
// diff->tuples.tail->rdata). Fails as dns_dnssec_sign does, or on memory.
[[nodiscard]] qel_result_t dns_signer_sign(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key,
                                           qel_stdtime_t inception, qel_stdtime_t expire, dns_ttl_t ttl,
                                           qel_mem_t *mctx, dns_diff_t *diff);

// The parameters of one NSEC3 chain as its records carry them.
struct dns_signer_nsec3chain {
  unsigned int hash = dns_hash_sha1;
  unsigned int flags = 0;  // DNS_NSEC3FLAG_OPTOUT (1) or 0
  unsigned int iterations = 0;
  const unsigned char *salt = nullptr;
  std::size_t saltlen = 0;
};

// The hashed owner of `name` in chain `c` under `origin`, and its raw hash
// into `raw` (NSEC3_MAX_HASH_LENGTH bytes) when given.
[[nodiscard]] qel_result_t dns_signer_nsec3owner(const dns_signer_nsec3chain &c, const dns_name_t *name,
                                                 const dns_name_t *origin, dns_fixedname_t *owner, unsigned char *raw,
                                                 std::size_t *rawlen);

// The NSEC3 datum of a node of chain `c` pointing to the raw hash `next`:
// the node's types (none for an empty non-terminal, `node` null) and the
// chain's flags. `buffer` holds DNS_NSEC3_BUFFERSIZE bytes.
[[nodiscard]] qel_result_t dns_signer_nsec3rdata(const dns_signer_nsec3chain &c, dns_db_t *db, dns_dbversion_t *version,
                                                 dns_dbnode_t *node, const unsigned char *next, std::size_t nextlen,
                                                 unsigned char *buffer, dns_rdata_t *rdata);

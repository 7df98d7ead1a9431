// NSEC3 (RFC 5155): hashed owner names, hash lengths and the NSEC3 datum.
//
//   dns_fixedname_t fn;
//   unsigned char raw[NSEC3_MAX_HASH_LENGTH]; size_t rawlen;
//   r = dns_nsec3_hashname(&fn, raw, &rawlen, name, origin, 1, 10, salt, 4);
#pragma once

#include <dns/db.h>
#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/nsec.h>
#include <dns/rdata.h>
#include <dns/types.h>

using dns_zone_t = struct dns_zone;

#include <cstddef>
#include <cstdint>

#define NSEC3_MAX_HASH_LENGTH 155
#define DNS_NSEC3_SALTSIZE 255
#define DNS_NSEC3_MAXITERATIONS 2500u
// hash, flags, iterations, salt, next hash, bitmap.
#define DNS_NSEC3_BUFFERSIZE (6 + 255 + 255 + 8192 + 512)
#define DNS_NSEC3PARAM_BUFFERSIZE (5 + 255)

using dns_hash_t = unsigned int;

// Request bits in the flags of a private NSEC3PARAM record.
#define DNS_NSEC3FLAG_CREATE 0x80u   // build the chain
#define DNS_NSEC3FLAG_REMOVE 0x40u   // remove the chain
#define DNS_NSEC3FLAG_INITIAL 0x20u  // built while the zone has no (or only NSEC-only) DNSKEYs
#define DNS_NSEC3FLAG_NONSEC 0x10u   // set on a removal request: leave no NSEC chain
#define dns_hash_sha1 1u

// The hashed name (base32hex label, upper case, under origin) into result,
// and the raw hash when rethash is given. The name is hashed lower-cased.
// DNS_R_BADALG for a hash we do not have; DNS_R_NAMETOOLONG past 255 bytes.
[[nodiscard]] qel_result_t dns_nsec3_hashname(dns_fixedname_t *result, unsigned char rethash[NSEC3_MAX_HASH_LENGTH],
                                              std::size_t *hash_length, const dns_name_t *name,
                                              const dns_name_t *origin, dns_hash_t hashalg, unsigned int iterations,
                                              const unsigned char *salt, std::size_t saltlength);
// The hashed name of a raw hash already made: its base32hex label under
// origin, into result. DNS_R_NAMETOOLONG past 255 bytes.
[[nodiscard]] qel_result_t dns_nsec3_hashedname(dns_fixedname_t *result, const unsigned char *hash,
                                                std::size_t hash_length, const dns_name_t *origin);
// 20 for SHA-1, 0 for a hash we do not know.
unsigned int dns_nsec3_hashlength(dns_hash_t hash);
bool dns_nsec3_supportedhash(dns_hash_t hash);

// NSEC3PARAM datum <-> private record of type `privatetype` (0, then the
// datum). toprivate needs buflen >= src length + 1 (DNS_NSEC3PARAM_BUFFERSIZE + 1
// always does); fromprivate answers false for a record that is not a
// well-formed private NSEC3PARAM.
void dns_nsec3param_toprivate(const dns_rdata_t *src, dns_rdata_t *target, dns_rdatatype_t privatetype,
                              unsigned char *buf, std::size_t buflen);
bool dns_nsec3param_fromprivate(const dns_rdata_t *src, dns_rdata_t *target, unsigned char *buf,
                                std::size_t buflen);

// The NSEC3 datum of a node: its type bitmap (RRSIG included unless the node
// is a delegation without DS, whether or not it is signed yet, as a signer
// builds the chain first; empty for a null node or an empty non-terminal), in `buffer`
// (DNS_NSEC3_BUFFERSIZE bytes).
[[nodiscard]] qel_result_t dns_nsec3_buildrdata(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                                                unsigned int hashalg, unsigned int flags, unsigned int iterations,
                                                const unsigned char *salt, std::size_t salt_length,
                                                const unsigned char *nexthash, std::size_t hash_length,
                                                unsigned char *buffer, dns_rdata_t *rdata);
// The most iterations allowed by the zone's weakest key (RFC 5155 10.3):
// RSA/DSA up to 1024 bits 150, up to 2048 bits 500, else 2500; any other
// algorithm, and a zone without DNSKEYs, 2500.
[[nodiscard]] qel_result_t dns_nsec3_maxiterations(dns_db_t *db, dns_dbversion_t *version, qel_mem_t *mctx,
                                                   unsigned int *iterationsp);
// Is a complete NSEC3 chain in use (an NSEC3PARAM with flags 0)? Without
// `complete`, a private record asking for a chain counts too.
[[nodiscard]] qel_result_t dns_nsec3_activex(dns_db_t *db, dns_dbversion_t *version, bool complete,
                                             dns_rdatatype_t privatetype, bool *answer);
[[nodiscard]] qel_result_t dns_nsec3_active(dns_db_t *db, dns_dbversion_t *version, bool complete, bool *answer);

// The zone is to lose its NSEC3 chains: every NSEC3PARAM of the apex is
// deleted, and for each a private record (the zone's private type) asks the
// signer to remove the chain (DNS_NSEC3FLAG_REMOVE, with DNS_NSEC3FLAG_NONSEC
// when `nonsec`: no NSEC chain in its place). Applied to `ver` and appended
// to `diff`.
[[nodiscard]] qel_result_t dns_nsec3param_deletechains(dns_db_t *db, dns_dbversion_t *ver, dns_zone_t *zone,
                                                       bool nonsec, dns_diff_t *diff);

// NSEC3 proofs beyond this many iterations only make an answer insecure: it
// bounds the hashing a remote zone can ask of a validator.
#define DNS_NSEC3_VALIDATION_MAXITERATIONS 150u

// The NSEC3 form of dns_nsec_prove (RFC 5155 8.3-8.9). Records with flags
// other than 0 and 1, an unknown hash or a malformed owner are ignored; the
// parameters (hash, iterations, salt) of the first usable record are the
// proof's, and records with others take no part. Iterations above
// `maxiterations` give dns_proof_insecure.
dns_proofstatus_t dns_nsec3_prove(dns_proofkind_t kind, const dns_name_t *zone, const dns_name_t *name,
                                  dns_rdatatype_t type, const dns_name_t *wildparent, const dns_proofset_t *sets,
                                  unsigned int nsets, unsigned int maxiterations, dns_proof_t *proof);

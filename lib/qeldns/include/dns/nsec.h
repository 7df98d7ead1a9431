// NSEC records: type bitmaps (RFC 4034 section 4.1.2) and the building of a
// node's NSEC datum.
//
//   unsigned char raw[8192] = {};
//   dns_nsec_setbit(raw, dns_rdatatype_a, 1);
//   unsigned int len = dns_nsec_compressbitmap(window, raw, dns_rdatatype_a);
#pragma once

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/rdata.h>
#include <dns/types.h>

#include <cstdint>

// A whole NSEC datum: the next name, then every window of the bitmap.
#define DNS_NSEC_BUFFERSIZE (255 + 8192 + 512)
// A flat bitmap of all 65536 types.
#define DNS_NSEC_RAWBITMAPSIZE 8192u

// Bit `type` of a flat bitmap (one bit per type, most significant first).
void dns_nsec_setbit(unsigned char *array, unsigned int type, unsigned int bit);
bool dns_nsec_isset(const unsigned char *array, unsigned int type);
// The window form of the flat bitmap `raw` for types up to max_type, into
// map (room for 32 windows of 34 bytes); its length, 0 when no bit is set.
unsigned int dns_nsec_compressbitmap(unsigned char *map, const unsigned char *raw, unsigned int max_type);
// Checks the window form: windows in increasing order, lengths 1..32, the
// last byte of each window non-zero, nothing left over. DNS_R_BADBITMAP.
[[nodiscard]] qel_result_t dns_nsec_checkbitmap(const unsigned char *map, unsigned int length);
// Is `type` in the window form? Malformed maps answer false.
bool dns_nsec_bitmap_isset(const unsigned char *map, unsigned int length, unsigned int type);

// The NSEC datum of a node (its types, plus RRSIG and NSEC) pointing to
// `target`, in `buffer` (DNS_NSEC_BUFFERSIZE bytes).
[[nodiscard]] qel_result_t dns_nsec_buildrdata(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                                               const dns_name_t *target, unsigned char *buffer, dns_rdata_t *rdata);
// The same, added to the version at the node with the TTL.
[[nodiscard]] qel_result_t dns_nsec_build(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                                          const dns_name_t *target, dns_ttl_t ttl);
// Does the NSEC datum list the type?
bool dns_nsec_typepresent(const dns_rdata_t *nsec, dns_rdatatype_t type);
// True when every apex DNSKEY is of an algorithm that cannot do NSEC3
// (RSAMD5, DSA, ECC, RSASHA1: 1, 3, 4, 5); QEL_R_NOTFOUND without DNSKEYs.
[[nodiscard]] qel_result_t dns_nsec_nseconly(dns_db_t *db, dns_dbversion_t *version, bool *answer);

// --- proofs of non-existence (RFC 4035 5.4, RFC 5155 8, RFC 6840 4) ---
//
// The checkers are pure: they read the candidate sets (already validated by
// the caller, all from the zone `zone`) and never assert on their contents,
// so records from a remote server can be fed to them as they come.
//
//   dns_proofset_t sets[] = {{owner, &nsecset}};
//   dns_proof_t proof;
//   if (dns_nsec_prove(dns_proofkind_nxdomain, zone, qname, type, nullptr, sets, 1, &proof) ==
//       dns_proof_proves) ...

struct dns_proofset {
  const dns_name_t *owner;
  dns_rdataset_t *rdataset;  // NSEC or NSEC3 records of that owner
};
using dns_proofset_t = struct dns_proofset;

enum dns_proofkind_t : unsigned int {
  dns_proofkind_nxdomain,  // the name does not exist, nor a wildcard that would match it
  dns_proofkind_nodata,    // the name (or the wildcard that matches it) has no data of the type
  dns_proofkind_wildcard,  // a wildcard expansion: the name does not exist below `wildparent`
};

enum dns_proofstatus_t : unsigned int {
  dns_proof_none,      // the sets do not prove it
  dns_proof_proves,    // proven
  dns_proof_insecure,  // only an opt-out span or too many NSEC3 iterations: the answer is insecure
};

struct dns_proof {
  dns_proofstatus_t status;
  dns_fixedname_t closest;  // the closest encloser, when the proof has one (else empty)
  int noqname;              // index of the set that shows the name (or the next closer) absent, -1
  int closestset;           // NSEC3: index of the set matching the closest encloser, -1
  bool delegation;          // no data: the name holds NS without SOA (a cut)
  bool wildcard;            // no data: proven for the wildcard that matches the name
};
using dns_proof_t = struct dns_proof;

// For dns_proofkind_wildcard, `wildparent` is the wildcard's parent that the
// signature's label count gives; otherwise it is ignored (may be null).
dns_proofstatus_t dns_nsec_prove(dns_proofkind_t kind, const dns_name_t *zone, const dns_name_t *name,
                                 dns_rdatatype_t type, const dns_name_t *wildparent, const dns_proofset_t *sets,
                                 unsigned int nsets, dns_proof_t *proof);

// NSEC records: type bitmaps (RFC 4034 section 4.1.2) and the building of a
// node's NSEC datum.
//
//   unsigned char raw[8192] = {};
//   dns_nsec_setbit(raw, dns_rdatatype_a, 1);
//   unsigned int len = dns_nsec_compressbitmap(window, raw, dns_rdatatype_a);
#pragma once

#include <dns/db.h>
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

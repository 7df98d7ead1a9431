// NSEC3 (RFC 5155): hashed owner names, hash lengths and the NSEC3 datum.
//
//   dns_fixedname_t fn;
//   unsigned char raw[NSEC3_MAX_HASH_LENGTH]; size_t rawlen;
//   r = dns_nsec3_hashname(&fn, raw, &rawlen, name, origin, 1, 10, salt, 4);
#pragma once

#include <dns/fixedname.h>
#include <dns/types.h>

#include <cstddef>
#include <cstdint>

#define NSEC3_MAX_HASH_LENGTH 155
#define DNS_NSEC3_SALTSIZE 255
#define DNS_NSEC3_MAXITERATIONS 2500u
// hash, flags, iterations, salt, next hash, bitmap.
#define DNS_NSEC3_BUFFERSIZE (6 + 255 + 255 + 8192 + 512)
#define DNS_NSEC3PARAM_BUFFERSIZE (5 + 255)

using dns_hash_t = unsigned int;
#define dns_hash_sha1 1u

// The hashed name (base32hex label, upper case, under origin) into result,
// and the raw hash when rethash is given. The name is hashed lower-cased.
// DNS_R_BADALG for a hash we do not have; DNS_R_NAMETOOLONG past 255 bytes.
[[nodiscard]] qel_result_t dns_nsec3_hashname(dns_fixedname_t *result, unsigned char rethash[NSEC3_MAX_HASH_LENGTH],
                                              std::size_t *hash_length, const dns_name_t *name,
                                              const dns_name_t *origin, dns_hash_t hashalg, unsigned int iterations,
                                              const unsigned char *salt, std::size_t saltlength);
// 20 for SHA-1, 0 for a hash we do not know.
unsigned int dns_nsec3_hashlength(dns_hash_t hash);
bool dns_nsec3_supportedhash(dns_hash_t hash);

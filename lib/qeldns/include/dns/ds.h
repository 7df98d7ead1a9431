// DS records (RFC 4034 section 5, RFC 4509, RFC 6605): the digest of a
// DNSKEY over its canonical owner name and key data.
//
//   unsigned char buf[DNS_DS_BUFFERSIZE];
//   dns_rdata_t ds = DNS_RDATA_INIT;
//   r = dns_ds_buildrdata(owner, &dnskey, DNS_DSDIGEST_SHA256, buf, &ds);
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/types.h>

#define DNS_DSDIGEST_SHA1 1
#define DNS_DSDIGEST_SHA256 2
#define DNS_DSDIGEST_GOST 3
#define DNS_DSDIGEST_SHA384 4

// Key tag, algorithm, digest type and the largest digest (SHA-384).
#define DNS_DS_BUFFERSIZE (4 + 64)

// The DS datum (type DS, the key's class) in `buffer`. Digest types 1, 2
// and 4; 3 (GOST) only when a loaded provider has the digest; others give
// DST_R_UNSUPPORTEDALG. The DNSKEY data must hold at least the four-byte header.
[[nodiscard]] qel_result_t dns_ds_buildrdata(const dns_name_t *owner, const dns_rdata_t *key,
                                             unsigned int digest_type, unsigned char *buffer, dns_rdata_t *rdata);
// Is the digest type one we can compute?
bool dns_ds_digest_supported(unsigned int digest_type);

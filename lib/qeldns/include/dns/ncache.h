// Negative cache entries: a name error (type 0, attribute NXDOMAIN) or the
// absence of one type (type 0 covering it), built from the authority data of
// a negative answer (the SOA, any NSEC, NSEC3 and RRSIG sets with their
// owners). TTL = min(SOA TTL, SOA minimum, the given maximum) (RFC 2308
// section 5).
//
// Walking a negative set with dns_rdataset_first/next visits its entries;
// dns_ncache_current gives the current entry's owner and binds its set.
#pragma once

#include <dns/db.h>
#include <dns/name.h>
#include <dns/rdataset.h>

// (ours) Adds a negative entry at node from count (owner, set) pairs, with
// covers the denied type (0 for a name error). added, when given, is bound
// to the stored entry. Follows the cache's trust rules.
[[nodiscard]] qel_result_t dns_ncache_addsets(dns_db_t *cache, dns_dbnode_t *node, dns_rdatatype_t covers,
                                              std::uint32_t now, dns_ttl_t maxttl, dns_trust_t trust,
                                              unsigned int count, const dns_name_t *const *owners,
                                              dns_rdataset_t *const *sets, dns_rdataset_t *added);

// The current entry of a negative set: its owner into found (which shares
// the set's storage) and its records into rdataset.
void dns_ncache_current(dns_rdataset_t *ncacherdataset, dns_name_t *found, dns_rdataset_t *rdataset);
// The entry with that owner and type (the zone's SOA, say); QEL_R_NOTFOUND without one.
[[nodiscard]] qel_result_t dns_ncache_getrdataset(dns_rdataset_t *ncacherdataset, const dns_name_t *name,
                                                  dns_rdatatype_t type, dns_rdataset_t *rdataset);

struct dns_message;
// Builds and adds the negative entry for a response: the SOA and any NSEC,
// NSEC3 and RRSIG sets of its authority section, with their owners; covers
// the denied type, or 0 for a name error. Trust: authoritative answer when
// the message has AA, answer otherwise.
[[nodiscard]] qel_result_t dns_ncache_add(struct dns_message *message, dns_db_t *cache, dns_dbnode_t *node,
                                          dns_rdatatype_t covers, std::uint32_t now, dns_ttl_t maxttl,
                                          dns_rdataset_t *addedrdataset);

// Shared by the answer-assembly and proof modules of the query engine: the
// client tests and data checks they both need.
#pragma once

#include <tarnsrv/client.h>
#include <tarnsrv/query.h>

#include "query_p.h"

#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdataset.h>

namespace ns_answer {

inline bool wantdnssec(const ns_client_t *client) {
  return (client->attributes & NS_CLIENTATTR_WANTDNSSEC) != 0;
}

// Pending or glue data of the cache checked against a secure DNSKEY set of
// the same cache and, when a signature verifies, stored back as secure.
bool validate(ns_client_t *client, dns_db_t *db, const dns_name_t *name, dns_rdataset_t *rdataset,
              dns_rdataset_t *sigrdataset);

// True when the view's redirect zone answers the name error instead: the
// name, set, node, database and version are then the redirect zone's, and
// the answer carries no authority or additional section.
bool redirect(ns_client_t *client, dns_name_t *name, dns_rdataset_t *rdataset, dns_dbnode_t **nodep,
              dns_db_t **dbp, dns_dbversion_t **versionp, dns_rdatatype_t qtype);

// DNS64. query_dns64 adds to the section an AAAA set synthesized from the
// A set for each entry of the view that serves the request: QEL_R_NOMORE
// when none was made. query_filter64 adds a copy of the AAAA set without
// the records that dns64_aaaaok excluded. Both take the owner as
// query_addrrset does; nothing goes into the additional section after them.
qel_result_t query_dns64(ns_client_t *client, dns_name_t **namep, dns_rdataset_t *rdataset,
                         dns_rdataset_t *sigrdataset, qel_buffer_t *dbuf, dns_section_t section);
// Out of line: only a view with DNS64 exclusions comes here.
[[gnu::noinline]] void query_filter64(ns_client_t *client, dns_name_t **namep, dns_rdataset_t *rdataset,
                                      qel_buffer_t *dbuf, dns_section_t section);
// False when no record of the AAAA set may be given out (synthesis is then
// due); true otherwise, noting in the query which records are excluded, if
// any (dns64_aaaaok).
bool dns64_aaaaok(ns_client_t *client, dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);
// Frees the query's record of excluded records, if any.
void dns64_putaaaaok(ns_client_t *client);
// The bound of synthesized TTLs after a zone's no-data answer: the smaller
// of the SOA set's TTL and its minimum; all ones without an SOA.
dns_ttl_t dns64_ttl(dns_db_t *db, dns_dbversion_t *version);

inline bool associated(const dns_rdataset_t *set) {
  return set != nullptr && dns_rdataset_isassociated(set);
}

inline void disassociate(dns_rdataset_t *set) {
  if (associated(set)) dns_rdataset_disassociate(set);
}

}  // namespace ns_answer

// Forwarding table: per domain, the servers to forward to and the policy.
// Lookups find the entry at or closest above a name.
//
//   dns_forwarders_t *fwd = nullptr;
//   r = dns_fwdtable_find(table, qname, &fwd);   // success, DNS_R_PARTIALMATCH, QEL_R_NOTFOUND
#pragma once

#include <dns/types.h>
#include <qel/sockaddr.h>
#include <qel/types.h>

#include <vector>

enum dns_fwdpolicy_t : unsigned int { dns_fwdpolicy_none = 0, dns_fwdpolicy_first = 1, dns_fwdpolicy_only = 2 };

// One entry; owned by the table and unchanged once added.
struct dns_forwarders_t {
  std::vector<qel_sockaddr_t> addrs;
  dns_fwdpolicy_t fwdpolicy;
};

struct dns_fwdtable;
using dns_fwdtable_t = struct dns_fwdtable;

[[nodiscard]] qel_result_t dns_fwdtable_create(qel_mem_t *mctx, dns_fwdtable_t **fwdtablep);
void dns_fwdtable_destroy(dns_fwdtable_t **fwdtablep);
// The table keeps its own copy of the addresses; a name added twice is QEL_R_EXISTS.
[[nodiscard]] qel_result_t dns_fwdtable_add(dns_fwdtable_t *fwdtable, const dns_name_t *name,
                                            const qel_sockaddr_t *addrs, unsigned int naddrs,
                                            dns_fwdpolicy_t policy);
// QEL_R_SUCCESS for an entry at the name, DNS_R_PARTIALMATCH for the closest
// enclosing one, QEL_R_NOTFOUND. The entry stays valid while the table lives.
// foundname (may be null) receives the entry's name.
[[nodiscard]] qel_result_t dns_fwdtable_find(dns_fwdtable_t *fwdtable, const dns_name_t *name,
                                             dns_forwarders_t **forwardersp);
[[nodiscard]] qel_result_t dns_fwdtable_find2(dns_fwdtable_t *fwdtable, const dns_name_t *name,
                                              dns_name_t *foundname, dns_forwarders_t **forwardersp);

// Update-policy tables: ordered grant/deny rules deciding whether a dynamic
// update may change a record set. The first rule whose identity, name and
// type match decides; no matching rule denies.
//
//   dns_ssutable_addrule(table, true, identity, dns_ssumatchtype_subdomain, zone, 0, nullptr);
//   if (dns_ssutable_checkrules(table, signer, owner, tcpaddr, type, key)) ...
#pragma once

#include <dns/types.h>
#include <qel/netaddr.h>
#include <qel/types.h>

enum dns_ssumatchtype_t : unsigned int {
  dns_ssumatchtype_name = 0,
  dns_ssumatchtype_subdomain = 1,
  dns_ssumatchtype_wildcard = 2,
  dns_ssumatchtype_self = 3,
  dns_ssumatchtype_selfsub = 4,
  dns_ssumatchtype_selfwild = 5,
  dns_ssumatchtype_selfkrb5 = 6,
  dns_ssumatchtype_selfms = 7,
  dns_ssumatchtype_subdomainms = 8,
  dns_ssumatchtype_subdomainkrb5 = 9,
  dns_ssumatchtype_tcpself = 10,
  dns_ssumatchtype_6to4self = 11,
  dns_ssumatchtype_external = 12,
  dns_ssumatchtype_max = 12,
};

struct dns_ssutable;
using dns_ssutable_t = struct dns_ssutable;

[[nodiscard]] qel_result_t dns_ssutable_create(qel_mem_t *mctx, dns_ssutable_t **tablep);
struct dns_dlzdb;
// A table of one rule that asks the loadable driver instance (which the
// table keeps alive); a driver without a match method refuses everything.
[[nodiscard]] qel_result_t dns_ssutable_createdlz(qel_mem_t *mctx, dns_ssutable_t **tablep, struct dns_dlzdb *dlzdb);
void dns_ssutable_attach(dns_ssutable_t *source, dns_ssutable_t **targetp);
void dns_ssutable_detach(dns_ssutable_t **tablep);

// Appends a rule; names and types are copied. A match type above 12 is QEL_R_RANGE.
[[nodiscard]] qel_result_t dns_ssutable_addrule(dns_ssutable_t *table, bool grant, const dns_name_t *identity,
                                                unsigned int matchtype, const dns_name_t *name,
                                                unsigned int ntypes, const dns_rdatatype_t *types);

// signer: the verified TSIG or SIG(0) name, or null for an unsigned request;
// tcpaddr: the client's address when the request came over TCP, else null;
// key: the signing key (its name goes to an external checker), or null.
bool dns_ssutable_checkrules(dns_ssutable_t *table, const dns_name_t *signer, const dns_name_t *owner,
                             const qel_netaddr_t *tcpaddr, dns_rdatatype_t type, const dst_key_t *key);

// The rules, for printing and checks.
unsigned int dns_ssutable_rulecount(const dns_ssutable_t *table);

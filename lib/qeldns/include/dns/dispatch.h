// The dispatch manager: what every outgoing-query dispatcher shares (the
// blackhole list, the ports it may use, the resolver counters). The UDP and
// TCP dispatchers themselves come with recursion.
//
//   dns_dispatchmgr_create(mctx, entropy, &mgr);
//   dns_dispatchmgr_setavailports(mgr, v4ports, v6ports);   // copied
#pragma once

#include <dns/acl.h>
#include <dns/types.h>
#include <qel/mem.h>
#include <qel/stats.h>

#include <netinet/in.h>

struct dns_dispatchmgr;
using dns_dispatchmgr_t = struct dns_dispatchmgr;
struct qel_entropy;
using qel_entropy_t = struct qel_entropy;
struct qel_portset;
using qel_portset_t = struct qel_portset;

[[nodiscard]] qel_result_t dns_dispatchmgr_create(qel_mem_t *mctx, qel_entropy_t *entropy, dns_dispatchmgr_t **mgrp);
void dns_dispatchmgr_destroy(dns_dispatchmgr_t **mgrp);
// The resolver counters, attached.
void dns_dispatchmgr_setstats(dns_dispatchmgr_t *mgr, qel_stats_t *stats);
qel_stats_t *dns_dispatchmgr_getstats(dns_dispatchmgr_t *mgr);
// Attached; null clears.
void dns_dispatchmgr_setblackhole(dns_dispatchmgr_t *mgr, dns_acl_t *blackhole);
dns_acl_t *dns_dispatchmgr_getblackhole(dns_dispatchmgr_t *mgr);
// Both sets are copied; null means no port of that family.
[[nodiscard]] qel_result_t dns_dispatchmgr_setavailports(dns_dispatchmgr_t *mgr, qel_portset_t *v4portset,
                                                         qel_portset_t *v6portset);
// Whether a port may be used for the family (AF_INET or AF_INET6).
bool dns_dispatchmgr_isavailport(dns_dispatchmgr_t *mgr, int family, in_port_t port);
unsigned int dns_dispatchmgr_navailports(dns_dispatchmgr_t *mgr, int family);

// Counter sets of the DNS library over the core library's counters: general
// (n counters), by record type, by opcode, and the cache's record sets by
// type and kind.
//
// Record-set keys (dns_rdatastatstype_t): the type in the low 16 bits, the
// attribute bits in the high 16: DNS_RDATASTATSTYPE_ATTR_OTHERTYPE (1, a
// type above 255), _NXRRSET (2, a negative entry for the type),
// _NXDOMAIN (4, a name error; the type is 0).
#pragma once

#include <dns/types.h>
#include <qel/result.h>
#include <qel/stats.h>

#include <cstdint>

struct dns_stats;
using dns_stats_t = struct dns_stats;

using dns_rdatastatstype_t = std::uint32_t;
#define DNS_RDATASTATSTYPE_ATTR_OTHERTYPE 0x0001u
#define DNS_RDATASTATSTYPE_ATTR_NXRRSET 0x0002u
#define DNS_RDATASTATSTYPE_ATTR_NXDOMAIN 0x0004u
#define DNS_RDATASTATSTYPE_VALUE(type, attr) ((dns_rdatastatstype_t)(((std::uint32_t)(attr) << 16) | (type)))
#define DNS_RDATASTATSTYPE_BASE(key) ((dns_rdatatype_t)((key) & 0xffffu))
#define DNS_RDATASTATSTYPE_ATTR(key) ((key) >> 16)

using dns_generalstats_dumper_t = void (*)(qel_statscounter_t counter, std::uint64_t value, void *arg);
using dns_rdatatypestats_dumper_t = void (*)(dns_rdatastatstype_t type, std::uint64_t value, void *arg);
using dns_opcodestats_dumper_t = void (*)(dns_opcode_t opcode, std::uint64_t value, void *arg);

#define DNS_STATSDUMP_VERBOSE QEL_STATSDUMP_VERBOSE

[[nodiscard]] qel_result_t dns_generalstats_create(qel_mem_t *mctx, dns_stats_t **statsp, int ncounters);
[[nodiscard]] qel_result_t dns_rdatatypestats_create(qel_mem_t *mctx, dns_stats_t **statsp);
[[nodiscard]] qel_result_t dns_rdatasetstats_create(qel_mem_t *mctx, dns_stats_t **statsp);
[[nodiscard]] qel_result_t dns_opcodestats_create(qel_mem_t *mctx, dns_stats_t **statsp);
void dns_stats_attach(dns_stats_t *stats, dns_stats_t **statsp);
void dns_stats_detach(dns_stats_t **statsp);

void dns_generalstats_increment(dns_stats_t *stats, qel_statscounter_t counter);
void dns_rdatatypestats_increment(dns_stats_t *stats, dns_rdatatype_t type);
void dns_rdatasetstats_increment(dns_stats_t *stats, dns_rdatastatstype_t key);
void dns_rdatasetstats_decrement(dns_stats_t *stats, dns_rdatastatstype_t key);
void dns_opcodestats_increment(dns_stats_t *stats, dns_opcode_t code);
// The current value of one key (ours: tests and the statistics channel).
std::uint64_t dns_rdatasetstats_get(dns_stats_t *stats, dns_rdatastatstype_t key);

void dns_generalstats_dump(dns_stats_t *stats, dns_generalstats_dumper_t dump, void *arg, unsigned int options);
void dns_rdatatypestats_dump(dns_stats_t *stats, dns_rdatatypestats_dumper_t dump, void *arg, unsigned int options);
void dns_rdatasetstats_dump(dns_stats_t *stats, dns_rdatatypestats_dumper_t dump, void *arg, unsigned int options);
void dns_opcodestats_dump(dns_stats_t *stats, dns_opcodestats_dumper_t dump, void *arg, unsigned int options);

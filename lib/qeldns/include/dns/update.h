// Helpers of dynamic update shared by the daemon and the tools: the update
// event types, the SOA serial rule, and the upkeep of a signed zone's
// RRSIG, NSEC and NSEC3 records after an update.
#pragma once

#include <dns/diff.h>
#include <dns/types.h>

using dns_zone_t = struct dns_zone;

#include <cstdint>

#define DNS_EVENT_UPDATE 0x40004u
#define DNS_EVENT_UPDATEDONE 0x40005u

enum dns_updatemethod_t {
  dns_updatemethod_none = 0,
  dns_updatemethod_increment = 1,
  dns_updatemethod_unixtime = 2,
};

// increment: serial + 1, skipping 0. unixtime: the current time when it is
// greater in serial arithmetic (RFC 1982), else serial + 1, skipping 0.
// none: the serial unchanged.
std::uint32_t dns_update_soaserial(std::uint32_t serial, dns_updatemethod_t method);

// Where dns_update_signatures reports: func(arg, zone, level, text), with
// the levels of qel/log.h.
using dns_update_logfunc_t = void (*)(void *arg, dns_zone_t *zone, int level, const char *message);
struct dns_update_log_t {
  dns_update_logfunc_t func;
  void *arg;
};

// After an update has been applied to `newver` (and collected in `diff`):
// every set the diff touched gets fresh RRSIGs from the zone's active keys
// (those in its key directory with a private part whose DNSKEY is
// published), and the NSEC chain, or each complete NSEC3 chain of the apex
// NSEC3PARAM set (opt-out kept), is brought in line with the new version's
// names, the changed NSEC/NSEC3 records signed too. Signatures run from an
// hour ago to `sigvalidityinterval` seconds ahead. Every change is applied
// to `newver` and appended to `diff`. QEL_R_NOTFOUND when the zone has no
// key to sign with.
[[nodiscard]] qel_result_t dns_update_signatures(dns_update_log_t *log, dns_zone_t *zone, dns_db_t *db,
                                                 dns_dbversion_t *oldver, dns_dbversion_t *newver, dns_diff_t *diff,
                                                 std::uint32_t sigvalidityinterval);

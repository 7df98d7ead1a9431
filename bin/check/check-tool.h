// The zone-check module of the offline checkers: loads one zone the way the
// daemon loads a primary zone, checks out-of-zone NS, MX and SRV targets
// against the host's resolver (each problem reported once per run), dumps a
// loaded zone, and sets up logging to one stream.
#pragma once

#include <dns/masterdump.h>
#include <dns/types.h>
#include <dns/zone.h>
#include <qel/log.h>
#include <qel/types.h>

#include <cstdio>

// Settings, fixed before the first zone is loaded.
extern unsigned int zone_options;  // zone-option bits given to every zone
extern bool nomerge;               // DNS_ZONEOPT_NOMERGE: leave the journal alone
extern bool docheckmx, docheckns, dochecksrv;  // install the out-of-zone callbacks
extern int debug;                  // loading and dumping lines on standard error

// One "stderr" channel on `errout` for everything, at the dynamic level.
qel_result_t setup_logging(qel_mem_t *mctx, std::FILE *errout, qel_log_t **logp);

// Loads zonename from filename (format text or raw) in class classname;
// with zonep (which must point to null) the loaded zone is handed back.
qel_result_t load_zone(qel_mem_t *mctx, const char *zonename, const char *filename, dns_masterformat_t fileformat,
                       const char *classname, dns_zone_t **zonep);

// Writes the zone to filename ("-" or null: standard output).
qel_result_t dump_zone(const char *zonename, dns_zone_t *zone, const char *filename, dns_masterformat_t fileformat,
                       const dns_master_style_t *style, std::uint32_t rawversion);

// Zone configuration: one `zone` statement of tarnsrv.conf applied to a zone
// object of the DNS library (type, database words, files, access lists,
// option bits, timers, transfer and notify sources, signing parameters,
// update policy, static-stub data), and the test that decides whether the
// zone object of the previous load may serve the new statement.
//
//   if (old != nullptr && ns_zone_reusable(old, zconfig)) reuse old;
//   else make a new zone (origin, view, zone manager);
//   r = ns_zone_configure(config, vconfig, zconfig, actx, zone, raw);
//   // on failure the caller does not add the zone to the view
//
// Runs on the server task in exclusive mode (configuration load, addzone).
#pragma once

#include <cfg/aclconf.h>
#include <cfg/cfg.h>
#include <dns/dlz.h>
#include <dns/name.h>
#include <dns/types.h>
#include <dns/zone.h>
#include <qel/mem.h>
#include <qel/result.h>

// Applies the zone statement `zconfig` (a tuple of "name", "class" and
// "options") to `zone`. `config` is the whole configuration (or null),
// `vconfig` the enclosing view statement (or null). With a raw zone (inline
// signing) the data settings go to `raw` and `zone` becomes the served,
// signed zone. Returns the first failing step's result; earlier steps stay
// applied.
[[nodiscard]] qel_result_t ns_zone_configure(const cfg_obj_t *config, const cfg_obj_t *vconfig,
                                             const cfg_obj_t *zconfig, cfg_aclconfctx_t *ac, dns_zone_t *zone,
                                             dns_zone_t *raw);

// True when the zone object of the previous load may be kept for the new
// statement (same type, same file, same inline-signing state, not a
// static-stub zone). Never fails; refusals are logged on the zone at debug
// level 1.
bool ns_zone_reusable(dns_zone_t *zone, const cfg_obj_t *zconfig);

// The zone's statistics level (0 none, 1 terse, 2 full); only a zone at full
// gets its own set of request counters.
[[nodiscard]] qel_result_t ns_zone_setquerystats(dns_zone_t *zone, qel_mem_t *mctx, unsigned int level);

// A zone a loadable database module announces as writeable: its database is
// the module's (dns_sdlz_setdb), put into the zone at once.
[[nodiscard]] qel_result_t ns_zone_configure_writeable_dlz(dns_dlzdb_t *dlzdatabase, dns_zone_t *zone,
                                                           dns_rdataclass_t rdclass, dns_name_t *name);

// The configured type of a zone statement's options ("master" 1, "slave" 2,
// "stub" 3, "static-stub" 4, "redirect" 7). The "type" must be present.
dns_zonetype_t zonetype_fromconfig(const cfg_obj_t *zoptions);

// Splits `s` in place into words separated by runs of spaces and tabs. On
// success *argvp holds exactly *argcp pointers into `s` in one allocation of
// `mctx` (return it with qel_mem_free; null when there are no words).
[[nodiscard]] qel_result_t strtoargv(qel_mem_t *mctx, char *s, unsigned int *argcp, char ***argvp);

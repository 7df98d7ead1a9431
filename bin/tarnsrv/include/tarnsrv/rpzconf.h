// Response policy configuration of a view: the settings and the ordered
// policy zones of a `response-policy` statement, and the marks that zone
// configuration sets on them.
//
//   r = ns_rpz_configure_view(view, maps);      // before the zone statements
//   ... each zone: rpz = ns_rpz_definezone(view, ztype, origin); ns_rpz_enablezone(zone)
//   r = ns_rpz_check_defined(view, maps);       // after them
#pragma once

#include <cfg/cfg.h>
#include <dns/rpz.h>
#include <dns/types.h>
#include <dns/view.h>
#include <qel/result.h>

// The view's policy settings and zones, when the maps (view, global
// options) hold `response-policy`; the first failure fails the view.
[[nodiscard]] qel_result_t ns_rpz_configure_view(dns_view_t *view, const cfg_obj_t **maps);
// Every policy zone must be a master or slave zone of the view:
// QEL_R_NOTFOUND with a warning on the statement otherwise.
[[nodiscard]] qel_result_t ns_rpz_check_defined(dns_view_t *view, const cfg_obj_t **maps);
// A master or slave zone of a policy zone's name marks its entry defined
// and is a policy zone (true); any other zone is not.
bool ns_rpz_definezone(dns_view_t *view, const char *ztype, const dns_name_t *origin);
// Switches a policy zone to policy mode, logging a refused database.
[[nodiscard]] qel_result_t ns_rpz_enablezone(dns_zone_t *zone, const char *zname);

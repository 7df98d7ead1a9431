// Automatic empty zones: a view answers the private, link-local,
// documentation and special-use reverse names itself.
//
//   r = ns_emptyzones_configure(view, config, vconfig, maps, mctx);
#pragma once

#include <cfg/cfg.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <qel/mem.h>
#include <qel/result.h>

// Makes (or takes over from the old view of the same name) the view's
// automatic empty zones; to be called once all configured zones exist.
// `maps` are the view's, the global and the default options. Any failure
// fails the view.
[[nodiscard]] qel_result_t ns_emptyzones_configure(dns_view_t *view, const cfg_obj_t *config,
                                                   const cfg_obj_t *vconfig, const cfg_obj_t **maps,
                                                   qel_mem_t *mctx);

// Whether `name` equals one of the names of the configuration list.
bool ns_on_disable_list(const cfg_obj_t *disablelist, const dns_name_t *name);

// Success when the zone's database words are exactly the given ones.
[[nodiscard]] qel_result_t ns_check_dbtype(dns_zone_t *zone, unsigned int dbtypec, const char *const *dbargv,
                                           qel_mem_t *mctx);

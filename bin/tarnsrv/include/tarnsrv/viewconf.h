// View configuration: one view of tarnsrv.conf (a `view` statement, the
// whole file as the view "_default", or a built-in view of the defaults)
// turned into a configured dns_view_t: its zones, keys, record order, access
// lists and name tables, and the options the request path reads.
//
//   create_view(vconfig, &viewlist, &view);            // every view first
//   find_view(vconfig, &viewlist, &view);
//   r = configure_view(view, config, vconfig, nullptr, tarnkeys, mctx, actx, true);
//   if (r == QEL_R_SUCCESS) dns_view_freeze(view);
//
// Runs on the server task in exclusive mode, while the previous views are
// still the server's (zones and dynamic keys are carried over from them).
#pragma once

#include <cfg/aclconf.h>
#include <cfg/cfg.h>
#include <dns/acl.h>
#include <dns/order.h>
#include <dns/peer.h>
#include <dns/rbt.h>
#include <dns/types.h>
#include <dns/view.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <cstdint>

struct ns_cachelist_t;

// The name and class of a view statement, or "_default" and IN for none.
[[nodiscard]] qel_result_t get_viewinfo(const cfg_obj_t *vconfig, const char **namep, dns_rdataclass_t *classp);
// The view of that statement's name and class in the list, attached.
[[nodiscard]] qel_result_t find_view(const cfg_obj_t *vconfig, dns_viewlist_t *viewlist, dns_view_t **viewp);
// A new view appended to the list and attached; QEL_R_EXISTS when the list
// already has one of that name and class.
[[nodiscard]] qel_result_t create_view(const cfg_obj_t *vconfig, dns_viewlist_t *viewlist, dns_view_t **viewp);

// The ACL of an option (or of one field of its tuple) from the view's and
// the global options, never the defaults unless they are passed as `config`
// with no view statement. Absent: success and no ACL.
[[nodiscard]] qel_result_t configure_view_acl(const cfg_obj_t *vconfig, const cfg_obj_t *config,
                                              const char *aclname, const char *acltuplename,
                                              cfg_aclconfctx_t *actx, qel_mem_t *mctx, dns_acl_t **aclp);
// The same for `sortlist`, whose lists nest.
[[nodiscard]] qel_result_t configure_view_sortlist(const cfg_obj_t *vconfig, const cfg_obj_t *config,
                                                   cfg_aclconfctx_t *actx, qel_mem_t *mctx, dns_acl_t **aclp);
// A table of the absolute names of a name-list option (or tuple field);
// absent or void: success and no table. Never left half built.
[[nodiscard]] qel_result_t configure_view_nametable(const cfg_obj_t *vconfig, const cfg_obj_t *config,
                                                    const char *confname, const char *conftuplename,
                                                    qel_mem_t *mctx, dns_rbt_t **rbtp);

// One `server` statement as a peer for its address prefix; the source
// addresses it names also get their reserved dispatches.
[[nodiscard]] qel_result_t configure_peer(const cfg_obj_t *cpeer, qel_mem_t *mctx, dns_peer_t **peerp);

// One `rrset-order` element added to the table ("*" adds the root first).
[[nodiscard]] qel_result_t configure_order(dns_order_t *order, const cfg_obj_t *ent);

// Root hints from a hint zone file become the view's hints.
[[nodiscard]] qel_result_t configure_hints(dns_view_t *view, const char *filename);

// The view's additional-section cache, made (with its own memory context
// "acache") when enable is set, else none; cleaning interval in seconds, size
// bound in bytes (0: none).
[[nodiscard]] qel_result_t setup_view_acache(dns_view_t *view, bool enable, unsigned int cleaning_interval,
                                             std::uint64_t max_size);

// One zone statement: hints, a delegation-only name, or a real zone (kept
// from the previous view when reusable, else new) configured and added.
[[nodiscard]] qel_result_t configure_zone(const cfg_obj_t *config, const cfg_obj_t *zconfig,
                                          const cfg_obj_t *vconfig, qel_mem_t *mctx, dns_view_t *view,
                                          cfg_aclconfctx_t *aclconf, bool added);

// The whole view. `cachelist` is the cache list of the load; `tarnkeys`
// the parsed trust-anchor file or null; `need_hints` is true for the views
// of the configuration file. On failure the caller drops the new views.
[[nodiscard]] qel_result_t configure_view(dns_view_t *view, const cfg_obj_t *config, const cfg_obj_t *vconfig,
                                          ns_cachelist_t *cachelist, const cfg_obj_t *tarnkeys, qel_mem_t *mctx,
                                          cfg_aclconfctx_t *actx, bool need_hints);

// After a load that failed before its views went into service: the zones
// that the abandoned views took over from `viewlist` (the views still in
// service) are given back to them.
void configure_view_revert(dns_viewlist_t *viewlist);

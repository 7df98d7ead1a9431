// A view's trust anchors: `trusted-keys` and `managed-keys` (the view's own,
// the global ones for class IN views, the built-in root key for
// `dnssec-validation auto`), its look-aside zone and `dnssec-must-be-secure`.
//
//   bool auto_dlv = false;
//   r = configure_view_lookaside(view, lookmaps, &auto_dlv);     // view and global options
//   r = configure_view_dnsseckeys(view, vconfig, config, maps, tarnkeys, auto_dlv, auto_root, mctx);
//   dns_resolver_resetmustbesecure(dns_view_resolver(view));
//   r = configure_view_mustbesecure(maps, dns_view_resolver(view));
//
// Runs during view configuration, in exclusive mode.
#pragma once

#include <cfg/cfg.h>
#include <dns/types.h>
#include <dns/view.h>
#include <dst/dst.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <cstddef>

// One key entry of a `trusted-keys` (managed false) or `managed-keys`
// (managed true) statement as a key of the view statement's class. Logs its
// own failures; DST_R_UNSUPPORTEDALG and DST_R_NOCRYPTO are returned as they
// are, every other failure as QEL_R_FAILURE. *keyp must be null.
[[nodiscard]] qel_result_t dstkey_fromconfig(const cfg_obj_t *vconfig, const cfg_obj_t *key, bool managed,
                                             dst_key_t **keyp, qel_mem_t *mctx);

// `dnssec-lookaside` from the null-terminated maps (view and global options,
// never the defaults) into view->lookaside; "auto" sets *auto_dlv.
[[nodiscard]] qel_result_t configure_view_lookaside(dns_view_t *view, const cfg_obj_t **maps, bool *auto_dlv);

// A fresh key table for the view, filled from the configuration; `maps` are
// the view's option maps down to the defaults; `tarnkeys` the parsed
// `tarnkeys-file` or null (then the defaults' keys are the built-in ones).
[[nodiscard]] qel_result_t configure_view_dnsseckeys(dns_view_t *view, const cfg_obj_t *vconfig,
                                                     const cfg_obj_t *config, const cfg_obj_t **maps,
                                                     const cfg_obj_t *tarnkeys, bool auto_dlv, bool auto_root,
                                                     qel_mem_t *mctx);

// The view's managed-keys zone: the old view's one of the same name and
// class, synchronised with the new trust anchors, or a new one in
// "managed-keys.tarn" (view "_default") or "<SHA-256 of the view name>.mkeys",
// under directory when given. It is never in the view's zone table.
[[nodiscard]] qel_result_t add_keydata_zone(dns_view_t *view, const char *directory, qel_mem_t *mctx);
// That file name into buf; QEL_R_NOSPACE when it does not fit.
[[nodiscard]] qel_result_t keydata_filename(const char *viewname, const char *directory, char *buf,
                                            std::size_t size);

// `dnssec-must-be-secure` entries into the resolver's table (reset first by
// the caller); the first failure is returned.
[[nodiscard]] qel_result_t configure_view_mustbesecure(const cfg_obj_t **maps, dns_resolver_t *resolver);

// Stand-ins, kept inside the daemon, for DNS-library objects that the server
// core drives but that are not part of the library yet: views, the zone
// manager, the dispatch manager, the TKEY context and the queries-per-second
// value. Each does only what the server core relies on now; they go when the
// library's own objects arrive.
#pragma once

#include <dns/acl.h>
#include <dns/types.h>
#include <qel/mem.h>
#include <qel/portset.h>
#include <qel/sockaddr.h>
#include <qel/stats.h>

#include <cstdint>

struct ns_seamview;
using ns_seamview_t = struct ns_seamview;

struct ns_seamviewlist_t {
  ns_seamview_t *head = nullptr;
  ns_seamview_t *tail = nullptr;
};

struct ns_seamview {
  unsigned int magic;
  qel_mem_t *mctx;
  char *name;
  dns_rdataclass_t rdclass;
  unsigned int references;
  bool frozen;
  ns_seamview_t *prev, *next;
  ns_seamviewlist_t *viewlist;
};

[[nodiscard]] qel_result_t ns_seamview_create(qel_mem_t *mctx, dns_rdataclass_t rdclass, const char *name,
                                              ns_seamview_t **viewp);
void ns_seamview_attach(ns_seamview_t *view, ns_seamview_t **targetp);
void ns_seamview_detach(ns_seamview_t **viewp);
void ns_seamview_freeze(ns_seamview_t *view);
void ns_seamviewlist_append(ns_seamviewlist_t *list, ns_seamview_t *view);
void ns_seamviewlist_unlink(ns_seamviewlist_t *list, ns_seamview_t *view);
// QEL_R_NOTFOUND when no view of that name and class is on the list.
[[nodiscard]] qel_result_t ns_seamviewlist_find(ns_seamviewlist_t *list, const char *name,
                                                dns_rdataclass_t rdclass, ns_seamview_t **viewp);

// The zone manager: holds its settings; no zone exists yet.
struct ns_seamzonemgr {
  qel_mem_t *mctx;
  unsigned int size, transfersin, transfersperns, serialqueryrate;
};
using ns_seamzonemgr_t = struct ns_seamzonemgr;
[[nodiscard]] qel_result_t ns_seamzonemgr_create(qel_mem_t *mctx, ns_seamzonemgr_t **zmgrp);
[[nodiscard]] qel_result_t ns_seamzonemgr_setsize(ns_seamzonemgr_t *zmgr, unsigned int size);
[[nodiscard]] qel_result_t ns_seamzonemgr_forcemaint(ns_seamzonemgr_t *zmgr);
void ns_seamzonemgr_shutdown(ns_seamzonemgr_t *zmgr);
void ns_seamzonemgr_detach(ns_seamzonemgr_t **zmgrp);

// The dispatch manager: counters, blackhole list and source-port sets.
struct ns_seamdispatchmgr {
  qel_mem_t *mctx;
  qel_stats_t *stats;
  dns_acl_t *blackhole;
  unsigned int nports4, nports6;
};
using ns_seamdispatchmgr_t = struct ns_seamdispatchmgr;
[[nodiscard]] qel_result_t ns_seamdispatchmgr_create(qel_mem_t *mctx, ns_seamdispatchmgr_t **mgrp);
void ns_seamdispatchmgr_setstats(ns_seamdispatchmgr_t *mgr, qel_stats_t *stats);
void ns_seamdispatchmgr_setblackhole(ns_seamdispatchmgr_t *mgr, dns_acl_t *blackhole);
[[nodiscard]] qel_result_t ns_seamdispatchmgr_setavailports(ns_seamdispatchmgr_t *mgr, qel_portset_t *v4,
                                                            qel_portset_t *v6);
void ns_seamdispatchmgr_destroy(ns_seamdispatchmgr_t **mgrp);
// Dispatches for reserved ports cannot be made yet: QEL_R_NOTIMPLEMENTED.
[[nodiscard]] qel_result_t ns_seamdispatch_getudp(ns_seamdispatchmgr_t *mgr, const qel_sockaddr_t *addr,
                                                  unsigned int attributes, void **dispatchp);

// The TKEY context: empty.
struct ns_seamtkeyctx {
  qel_mem_t *mctx;
};
using ns_seamtkeyctx_t = struct ns_seamtkeyctx;
[[nodiscard]] qel_result_t ns_seamtkeyctx_create(qel_mem_t *mctx, ns_seamtkeyctx_t **tctxp);
void ns_seamtkeyctx_destroy(ns_seamtkeyctx_t **tctxp);

// Queries per second, as the last queries-per-second tick measured them.
extern std::uint32_t ns_seam_pps;

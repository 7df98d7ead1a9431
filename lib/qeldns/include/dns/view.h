// Views: one class of data served to a set of clients (its zone table,
// caches, key rings, access lists and options), and view lists.
//
// Configuration fields are plain members written by view configuration
// before dns_view_freeze, in exclusive mode, and read without locks by
// client tasks afterwards. What changes later has its own lock (the zone
// table, the key rings, the trust-anchor table). What the last external
// detach clears is guarded by the view's lock: a holder of a reference reads
// it through dns_view_zonetable() and its siblings, a weak holder under the
// lock.
//
//   dns_view_create(mctx, dns_rdataclass_in, "internal", &view);
//   dns_view_addzone(view, zone); ... dns_view_freeze(view);
//   dns_view_asyncload(view, loaded, arg);   // loaded(arg) once, after the last zone
#pragma once

#include <dns/acl.h>
#include <dns/cache.h>
#include <dns/db.h>
#include <dns/fwd.h>
#include <dns/keytable.h>
#include <dns/order.h>
#include <dns/peer.h>
#include <dns/rbt.h>
#include <dns/rpz.h>
#include <dns/tsig.h>
#include <dns/types.h>
#include <dns/zone.h>
#include <dns/zt.h>
#include <qel/mem.h>
#include <qel/stats.h>
#include <qel/thread_annotations.h>

#include <atomic>
#include <cstdint>

#define DNS_VIEW_MAGIC QEL_MAGIC('V', 'i', 'e', 'w')
#define DNS_VIEW_VALID(v) QEL_MAGIC_VALID(v, DNS_VIEW_MAGIC)


struct dns_resolver;
using dns_resolver_t = struct dns_resolver;
struct dns_adb;
using dns_adb_t = struct dns_adb;
struct dns_dispatch;
using dns_dispatch_t = struct dns_dispatch;
struct dns_dispatchmgr;
using dns_dispatchmgr_t = struct dns_dispatchmgr;
struct qel_socketmgr;
using qel_socketmgr_t = struct qel_socketmgr;
struct qel_timermgr;
using qel_timermgr_t = struct qel_timermgr;
struct dns_dlzdb;
using dns_dlzdb_t = struct dns_dlzdb;
struct dns_rrl;
using dns_rrl_t = struct dns_rrl;
struct dns_dns64;
using dns_dns64_t = struct dns_dns64;
struct dns_stats;
using dns_stats_t = struct dns_stats;

using dns_view_loaded_t = qel_result_t (*)(void *arg);
using dns_newzone_ctx_destroy_t = void (*)(void *ctx);

struct dns_view {
  unsigned int magic;
  qel_mem_t *mctx;
  char *name;
  dns_rdataclass_t rdclass;
  struct {
    dns_view_t *prev;
    dns_view_t *next;
  } link;
  bool frozen;

  dns_zt_t *zonetable QEL_GUARDED_BY(lock);
  dns_zone_t *redirect_zone QEL_GUARDED_BY(lock);
  dns_zone_t *managed_keys_zone QEL_GUARDED_BY(lock);
  dns_dlzdb_t *dlz_db;
  dns_db_t *hints;
  dns_name_t *lookaside;  // or null
  dns_rbt_t *delegation_only;
  bool root_delegation_only;
  dns_rbt_t *root_exclude;
  char *new_zone_file;
  void *new_zone_ctx;
  dns_newzone_ctx_destroy_t new_zone_ctx_destroy;
  dns_keytable_t *secroots;

  dns_cache_t *cache;
  dns_db_t *cache_db;
  bool cache_shared;
  dns_acache_t *acache;  // released with the view
  dns_resolver_t *resolver QEL_GUARDED_BY(lock);
  dns_adb_t *adb QEL_GUARDED_BY(lock);
  dns_fwdtable_t *fwdtable;
  qel_stats_t *resolver_stats;
  dns_stats_t *query_type_stats;
  std::uint16_t dst_port;

  dns_tsigkeyring_t *statickeys;
  dns_tsigkeyring_t *dynamickeys;
  dns_peerlist_t *peers;
  dns_order_t *order;

  dns_aclenv_t aclenv;
  dns_acl_t *match_clients;
  dns_acl_t *match_destinations;
  bool match_recursive_only;
  dns_acl_t *query_acl;
  dns_acl_t *query_on_acl;
  dns_acl_t *cache_acl;
  dns_acl_t *cache_on_acl;
  dns_acl_t *recursion_acl;
  dns_acl_t *recursion_on_acl;
  dns_acl_t *sortlist;
  dns_acl_t *deny_answer_acl;
  dns_rbt_t *deny_answer_except;
  dns_rbt_t *deny_alias_names;
  dns_rbt_t *deny_alias_except;
  dns_acl_t *aaaa_filter_acl;
  unsigned int aaaa_filter_mode;  // 0 none, 1 filter, 2 break-dnssec
  dns_acl_t *zone_notify_acl;
  dns_acl_t *zone_transfer_acl;
  dns_acl_t *zone_update_acl;
  dns_acl_t *zone_forward_acl;

  bool recursion;
  bool auth_nxdomain;
  bool minimal_responses;
  unsigned int transfer_format;  // 1 many-answers, 0 one-answer
  bool additional_from_auth;
  bool additional_from_cache;
  bool provide_ixfr;
  bool request_nsid;
  bool dnssec_enable;
  bool dnssec_validation;
  bool accept_expired;
  bool check_names;
  dns_ttl_t max_cache_ttl;
  dns_ttl_t max_ncache_ttl;
  dns_rdatatype_t preferred_glue;  // 0, 1 (A) or 28 (AAAA)
  std::uint16_t max_udp_size;
  unsigned int max_rsa_exponent_bits;

  // Response policy zones in configuration order, and their view-wide settings.
  dns_rpz_zones_t rpz_zones;
  bool rpz_recursive_only;   // every policy zone is recursive-only
  bool rpz_break_dnssec;
  unsigned int rpz_min_ns_labels;  // min-ns-dots plus one
  dns_rrl_t *rrl;
  dns_dns64_t *dns64;  // DNS64 entries in configuration order (dns/dns64.h)
  unsigned int dns64_count;

  // The view's own state.
  std::atomic<unsigned int> references;  // external
  std::atomic<unsigned int> weakrefs;    // memory (externals count as one)
  std::atomic<unsigned int> fetchers;    // the resolver, the address database, externals as one
  // The last external detach clears what it guards (and, for zones, the
  // key rings, the server options, the trust anchors and the address-match
  // environment) under it.
  qel::mutex lock;
};

// What the last external detach clears, as a holder of a reference reads
// it: without the lock, since that detach cannot run while the reference is
// held (a weak holder, such as a zone, the resolver or the address database,
// takes the lock instead). The one place the analysis is told so.
template <class T>
inline T dns__view_held(const dns_view_t *view, T dns_view_t::*field) QEL_NO_THREAD_SAFETY_ANALYSIS {
  return view->*field;
}
inline dns_zt_t *dns_view_zonetable(const dns_view_t *view) { return dns__view_held(view, &dns_view_t::zonetable); }
inline dns_zone_t *dns_view_redirectzone(const dns_view_t *view) {
  return dns__view_held(view, &dns_view_t::redirect_zone);
}
inline dns_zone_t *dns_view_managedkeyszone(const dns_view_t *view) {
  return dns__view_held(view, &dns_view_t::managed_keys_zone);
}
inline dns_resolver_t *dns_view_resolver(const dns_view_t *view) {
  return dns__view_held(view, &dns_view_t::resolver);
}
inline dns_adb_t *dns_view_adb(const dns_view_t *view) { return dns__view_held(view, &dns_view_t::adb); }
// Configuration: the view's redirect zone and managed-keys zone (attached;
// the one replaced is let go).
void dns_view_setredirectzone(dns_view_t *view, dns_zone_t *zone);
void dns_view_setmanagedkeyszone(dns_view_t *view, dns_zone_t *zone);

// An intrusive list of views, in configuration order.
struct dns_viewlist_t {
  dns_view_t *head;
  dns_view_t *tail;
};
void dns_viewlist_init(dns_viewlist_t *list);
void dns_viewlist_append(dns_viewlist_t *list, dns_view_t *view);
void dns_viewlist_unlink(dns_viewlist_t *list, dns_view_t *view);

[[nodiscard]] qel_result_t dns_view_create(qel_mem_t *mctx, dns_rdataclass_t rdclass, const char *name,
                                           dns_view_t **viewp);
void dns_view_attach(dns_view_t *source, dns_view_t **targetp);
// The last detach shuts the view down: zone table, resolver and the other
// objects are released; what fetches read (caches, hints, forwarders, trust
// anchors, server options) once the resolver and address database are gone.
void dns_view_detach(dns_view_t **viewp);
void dns_view_weakattach(dns_view_t *source, dns_view_t **targetp);
void dns_view_weakdetach(dns_view_t **targetp);
void dns_view_flushanddetach(dns_view_t **viewp);

void dns_view_freeze(dns_view_t *view);
void dns_view_thaw(dns_view_t *view);

// Mounts the zone in the table (and makes this the zone's view).
[[nodiscard]] qel_result_t dns_view_addzone(dns_view_t *view, dns_zone_t *zone);
// The zone of exactly this name, attached; QEL_R_NOTFOUND.
[[nodiscard]] qel_result_t dns_view_findzone(dns_view_t *view, const dns_name_t *name, dns_zone_t **zonep);
[[nodiscard]] qel_result_t dns_view_asyncload(dns_view_t *view, dns_view_loaded_t callback, void *arg);
[[nodiscard]] qel_result_t dns_view_load(dns_view_t *view, bool stop);
[[nodiscard]] qel_result_t dns_view_loadnew(dns_view_t *view, bool stop);
[[nodiscard]] qel_result_t dns_view_freezezones(dns_view_t *view, bool freeze);
void dns_view_dialup(dns_view_t *view);

void dns_view_setcache2(dns_view_t *view, dns_cache_t *cache, bool shared);
void dns_view_setcache(dns_view_t *view, dns_cache_t *cache);
bool dns_view_iscacheshared(dns_view_t *view);
[[nodiscard]] qel_result_t dns_view_flushcache(dns_view_t *view);
[[nodiscard]] qel_result_t dns_view_flushcache2(dns_view_t *view, bool fixuponly);
[[nodiscard]] qel_result_t dns_view_flushnode(dns_view_t *view, const dns_name_t *name, bool tree);
[[nodiscard]] qel_result_t dns_view_flushname(dns_view_t *view, const dns_name_t *name);

// The view's resolver and address database (view->resolver, view->adb);
// the view's last detach shuts both down. options: DNS_RESOLVER_* bits.
[[nodiscard]] qel_result_t dns_view_createresolver(dns_view_t *view, qel_taskmgr_t *taskmgr, unsigned int ntasks,
                                                   unsigned int ndisp, qel_socketmgr_t *socketmgr,
                                                   qel_timermgr_t *timermgr, unsigned int options,
                                                   dns_dispatchmgr_t *dispatchmgr, dns_dispatch_t *dispatchv4,
                                                   dns_dispatch_t *dispatchv6);
// Data for (name, type) as the view knows it: the deepest served zone (glue
// and static-stub data allowed), then the cache, then (usehints) the root
// hints. Results as dns_db_find gives them from a zone (DNS_R_DELEGATION,
// DNS_R_GLUE, DNS_R_CNAME, DNS_R_DNAME, DNS_R_NXDOMAIN, DNS_R_NXRRSET) or
// the cache (DNS_R_NCACHENXDOMAIN, DNS_R_NCACHENXRRSET); DNS_R_HINT for
// hint data; QEL_R_NOTFOUND. options: DNS_DBFIND_* (GLUEOK, PENDINGOK);
// now 0 means the present. foundname, sigrdataset may be null.
[[nodiscard]] qel_result_t dns_view_find(dns_view_t *view, const dns_name_t *name, dns_rdatatype_t type,
                                         std::uint32_t now, unsigned int options, bool usehints,
                                         dns_name_t *foundname, dns_rdataset_t *rdataset,
                                         dns_rdataset_t *sigrdataset);
// The deepest delegation at or above name that the view knows: a served
// zone's apex NS (or a static-stub zone's), a delegation in a served zone,
// the cache's deepest NS set, or the hints' root NS; the deepest wins.
// Success with fname and rdataset (the NS set) bound; DNS_R_HINT when it is
// the hints'; QEL_R_NOTFOUND.
[[nodiscard]] qel_result_t dns_view_findzonecut(dns_view_t *view, const dns_name_t *name, dns_name_t *fname,
                                                std::uint32_t now, unsigned int options, bool usehints,
                                                dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);
void dns_view_setdstport(dns_view_t *view, std::uint16_t dstport);
void dns_view_sethints(dns_view_t *view, dns_db_t *hints);
void dns_view_setkeyring(dns_view_t *view, dns_tsigkeyring_t *ring);
void dns_view_setdynamickeyring(dns_view_t *view, dns_tsigkeyring_t *ring);
void dns_view_getdynamickeyring(dns_view_t *view, dns_tsigkeyring_t **ringp);
// Allowed: the file name is the SHA-256 hex digest of the view name
// followed by ".nzf". Not allowed: name and context are cleared.
[[nodiscard]] qel_result_t dns_view_setnewzones(dns_view_t *view, bool allow, void *cfgctx,
                                                dns_newzone_ctx_destroy_t cfg_destroy);

[[nodiscard]] qel_result_t dns_view_adddelegationonly(dns_view_t *view, const dns_name_t *name);
[[nodiscard]] qel_result_t dns_view_excludedelegationonly(dns_view_t *view, const dns_name_t *name);
bool dns_view_isdelegationonly(dns_view_t *view, const dns_name_t *name);
void dns_view_setrootdelonly(dns_view_t *view, bool value);
bool dns_view_getrootdelonly(dns_view_t *view);

[[nodiscard]] qel_result_t dns_view_initsecroots(dns_view_t *view, qel_mem_t *mctx);
// The getters below take the view's lock and hand out a reference, so a zone,
// which holds its view only weakly, can use what it got while the view's
// shutdown lets go of it.
// The trust anchors, attached; QEL_R_NOTFOUND.
[[nodiscard]] qel_result_t dns_view_getsecroots(dns_view_t *view, dns_keytable_t **ktp);
// The server options, attached; QEL_R_NOTFOUND.
[[nodiscard]] qel_result_t dns_view_getpeerlist(dns_view_t *view, dns_peerlist_t **peersp);
// A copy of the address-match environment into an empty env (attached; let go
// with dns_aclenv_destroy); false, env left empty, once the view is shut down.
[[nodiscard]] bool dns_view_getaclenv(dns_view_t *view, dns_aclenv_t *env);

// An empty dynamic key ring (generated keys are not kept across restarts).
void dns_view_restorekeyring(dns_view_t *view);
// The static ring, then the dynamic ring (under the view's lock, as the
// getters above); attached, or QEL_R_NOTFOUND.
[[nodiscard]] qel_result_t dns_view_gettsig(dns_view_t *view, const dns_name_t *keyname, dns_tsigkey_t **keyp);

[[nodiscard]] qel_result_t dns_viewlist_find(dns_viewlist_t *list, const char *name, dns_rdataclass_t rdclass,
                                             dns_view_t **viewp);
// Exactly one view with a zone of that name: success (attached); several:
// QEL_R_MULTIPLE; only enclosing zones: DNS_R_PARTIALMATCH; none: QEL_R_NOTFOUND.
[[nodiscard]] qel_result_t dns_viewlist_findzone(dns_viewlist_t *list, const dns_name_t *name, bool allclasses,
                                                 dns_rdataclass_t rdclass, dns_zone_t **zonep);

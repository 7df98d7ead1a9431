// Views and view lists.
#include <dns/result.h>
#include <dns/view.h>

#include "resolver_p.h"

#include <dns/acache.h>
#include <dns/dns64.h>
#include <dns/dlz.h>
#include <dns/rrl.h>
#include <dns/stats.h>
#include <qel/assertions.h>
#include <qel/digest.h>
#include <qel/list.h>
#include <qel/string.h>
#include <qel/thread_annotations.h>

#include <cstring>
#include <new>
#include <utility>

namespace {

// Creates, configures, shares and takes apart views, which tie a zone table, a cache, hints, key
// rings and access lists to one name and class. The setters fill a view, some of them only while
// it is not frozen, and the look-ups then hand out attached references. Its life runs on three
// counters. When references reaches zero, shutdown_view drops most of the contents; when fetchers
// does, release_fetchdata drops what fetches still read; when weakrefs does, free_view returns the
// memory. The zone table, key rings and similar shared pointers are swapped out under view->lock
// and detached once it is released.
void free_nameset(dns_rbt_t **set) {
  if (*set != nullptr) dns_rbt_destroy(set);
}

void free_acl(dns_acl_t **acl) {
  if (*acl != nullptr) dns_acl_detach(acl);
}

// The copy includes the terminating zero, so "abc" takes four bytes. Returns null when the
// allocation fails; otherwise the caller owns the copy and gives it back with qel_mem_free.
char *dupstr(qel_mem_t *mctx, const char *s) {
  std::size_t n = std::strlen(s) + 1;
  char *p = static_cast<char *>(qel_mem_allocate(mctx, n));
  if (p != nullptr) std::memcpy(p, s, n);
  return p;
}

// Drops the new-zone file name and passes the context to its destroy callback if both are set. The
// fields end up null, so a repeated call does nothing; dns_view_setnewzones and shutdown_view can
// therefore both run it on the same view.
void clear_newzones(dns_view_t *view) {
  if (view->new_zone_file != nullptr) {
    qel_mem_free(view->mctx, view->new_zone_file);
    view->new_zone_file = nullptr;
  }
  if (view->new_zone_ctx != nullptr && view->new_zone_ctx_destroy != nullptr)
    view->new_zone_ctx_destroy(view->new_zone_ctx);
  view->new_zone_ctx = nullptr;
  view->new_zone_ctx_destroy = nullptr;
}

// What the resolver's fetches and the address database read through their
// weak references: the cache, the hints, the forwarding table, the trust
// anchors, the server options, the counters and the delegation-only names.
// Fetches end on their own tasks after the view's shutdown, so this goes
// only when the resolver and the address database are gone as well.
void release_fetchdata(dns_view_t *view) {
  dns_db_t *cache_db = nullptr, *hints = nullptr;
  dns_cache_t *cache = nullptr;
  dns_keytable_t *secroots = nullptr;
  dns_peerlist_t *peers = nullptr;
  dns_fwdtable_t *fwdtable = nullptr;
  qel_stats_t *resolver_stats = nullptr;
  dns_stats_t *query_type_stats = nullptr;
  dns_rbt_t *delegation_only = nullptr, *root_exclude = nullptr;
  {
    // Only the swaps run under the lock. Each field is left null for later readers, and the
    // detaches below, which may destroy what they let go of, run without holding view->lock.
    qel::lock_guard g(view->lock);
    std::swap(cache_db, view->cache_db);
    std::swap(cache, view->cache);
    std::swap(hints, view->hints);
    std::swap(secroots, view->secroots);
    std::swap(peers, view->peers);
    std::swap(fwdtable, view->fwdtable);
    std::swap(resolver_stats, view->resolver_stats);
    std::swap(query_type_stats, view->query_type_stats);
    std::swap(delegation_only, view->delegation_only);
    std::swap(root_exclude, view->root_exclude);
  }
  if (cache_db != nullptr) dns_db_detach(&cache_db);
  if (cache != nullptr) dns_cache_detach(&cache);
  if (hints != nullptr) dns_db_detach(&hints);
  if (secroots != nullptr) dns_keytable_detach(&secroots);
  if (peers != nullptr) dns_peerlist_detach(&peers);
  if (fwdtable != nullptr) dns_fwdtable_destroy(&fwdtable);
  if (resolver_stats != nullptr) qel_stats_detach(&resolver_stats);
  if (query_type_stats != nullptr) dns_stats_detach(&query_type_stats);
  free_nameset(&delegation_only);
  free_nameset(&root_exclude);
}

// Gives up one share in the fetch data; whoever brings the count from 1 to 0 frees it. With two
// fetches running the count is 3: shutdown takes it to 2, the fetches to 1 and 0, and the last one
// runs release_fetchdata. The acquire-release order makes what the other holders wrote visible to
// that last one.
void fetchers_release(dns_view_t *view) {
  if (view->fetchers.fetch_sub(1, std::memory_order_acq_rel) == 1) release_fetchdata(view);
}

// Everything the view holds besides its memory: run at the last external
// detach, so that zones (which keep only weak references) let go of it too.
void shutdown_view(dns_view_t *view) {
  // Fetches first: they read the zones and the cache.
  res_viewshutdown(view);
  dns_zt_t *zt = nullptr;
  dns_zone_t *redirect = nullptr, *mkeys = nullptr;
  dns_tsigkeyring_t *statickeys = nullptr, *dynamickeys = nullptr;
  // An empty environment to swap into the view. Its null localhost is how dns_view_getaclenv
  // recognises a view that has been shut down.
  dns_aclenv_t aclenv{};
  {
    // The references move to locals here and are dropped after the unlock, so teardown set off by
    // a detach does not run with view->lock held.
    qel::lock_guard g(view->lock);
    zt = view->zonetable;
    view->zonetable = nullptr;
    redirect = view->redirect_zone;
    view->redirect_zone = nullptr;
    mkeys = view->managed_keys_zone;
    view->managed_keys_zone = nullptr;
    // Zones read these through their weak references (under the lock).
    std::swap(statickeys, view->statickeys);
    std::swap(dynamickeys, view->dynamickeys);
    std::swap(aclenv, view->aclenv);
  }
  if (view->acache != nullptr) {
    dns_acache_t *acache = view->acache;
    // Cleared before the detach, so the view no longer points at a cache that may be going away.
    view->acache = nullptr;
    dns_acache_detach(&acache);
  }
  if (zt != nullptr) dns_zt_detach(&zt);
  if (redirect != nullptr) dns_zone_detach(&redirect);
  if (mkeys != nullptr) dns_zone_detach(&mkeys);
  if (view->dlz_db != nullptr) dns_dlzdb_detach(&view->dlz_db);
  if (statickeys != nullptr) dns_tsigkeyring_detach(&statickeys);
  if (dynamickeys != nullptr) dns_tsigkeyring_detach(&dynamickeys);
  if (view->order != nullptr) dns_order_detach(&view->order);
  if (view->dns64 != nullptr) dns_dns64_destroy(&view->dns64);
  // The count has to fall together with the list it describes.
  view->dns64_count = 0;
  dns_rrl_view_destroy(view);
  dns_rpz_zones_free(&view->rpz_zones, view->mctx);
  // A new ACL field of the view needs a place in this list: free_view does not look at ACLs, so a
  // reference left out here would not be given up later. Unset slots are skipped by free_acl.
  for (dns_acl_t **a : {&view->match_clients, &view->match_destinations, &view->query_acl, &view->query_on_acl,
                        &view->cache_acl, &view->cache_on_acl, &view->recursion_acl, &view->recursion_on_acl,
                        &view->sortlist, &view->deny_answer_acl, &view->aaaa_filter_acl, &view->zone_notify_acl,
                        &view->zone_transfer_acl, &view->zone_update_acl, &view->zone_forward_acl})
    free_acl(a);
  for (dns_rbt_t **s : {&view->deny_answer_except, &view->deny_alias_names, &view->deny_alias_except})
    free_nameset(s);
  dns_aclenv_destroy(&aclenv);
  clear_newzones(view);
  // Gives up the share that dns_view_create put into fetchers. With no fetch outstanding this
  // frees the fetch data at once; otherwise the last view_fetchdetach does. It comes after
  // res_viewshutdown, which still needs that data.
  fetchers_release(view);
}

// Runs when the last weak reference goes, after shutdown_view has emptied the view. The name and
// the lookaside name last until here, so holders of weak references can still read them. Clearing
// magic first makes a stale pointer fail the validity checks for as long as the memory is not
// reused.
void free_view(dns_view_t *view) {
  view->magic = 0;
  qel_mem_t *mctx = view->mctx;
  if (view->lookaside != nullptr) {
    dns_name_free(view->lookaside, mctx);
    qel_mem_put(mctx, view->lookaside, sizeof(dns_name_t));
  }
  qel_mem_free(mctx, view->name);
  qel_mem_deleteanddetach(view);
}

// Adds name to a set that is created on first use, so a null set means that no name was ever
// added. Adding a name twice succeeds and changes nothing.
qel_result_t addname(dns_view_t *view, dns_rbt_t **set, const dns_name_t *name) {
  if (*set == nullptr) {
    qel_result_t r = dns_rbt_create(view->mctx, nullptr, nullptr, set);
    if (r != QEL_R_SUCCESS) return r;
  }
  // The tree needs a non-null value for hasname to recognise a stored name. All entries share this
  // static one, and the tree is created without a deleter, so nothing tries to free it.
  static int one = 1;
  qel_result_t r = dns_rbt_addname(*set, name, &one);
  return r == QEL_R_EXISTS ? QEL_R_SUCCESS : r;
}

// True only for an exact match. A stored parent of name gives a result other than QEL_R_SUCCESS
// and so does not count, and a set that was never created holds nothing.
bool hasname(dns_rbt_t *set, const dns_name_t *name) {
  if (set == nullptr) return false;
  void *data = nullptr;
  return dns_rbt_findname(set, name, 0, nullptr, &data) == QEL_R_SUCCESS && data != nullptr;
}

}  // namespace

// ---- view lists ----

void dns_viewlist_init(dns_viewlist_t *list) { qel_list_init(*list); }

// Takes no reference of its own: the list links the view through its embedded link field, so
// whoever appends a view must keep it alive while it is linked.
void dns_viewlist_append(dns_viewlist_t *list, dns_view_t *view) {
  REQUIRE(DNS_VIEW_VALID(view));
  qel_list_append(*list, view, &dns_view_t::link);
}

void dns_viewlist_unlink(dns_viewlist_t *list, dns_view_t *view) {
  qel_list_unlink(*list, view, &dns_view_t::link);
}

// Both name and class must match, and the name comparison is case-sensitive. On success the caller
// gets a counted reference and must detach it; otherwise *viewp stays null.
qel_result_t dns_viewlist_find(dns_viewlist_t *list, const char *name, dns_rdataclass_t rdclass,
                               dns_view_t **viewp) {
  REQUIRE(list != nullptr && name != nullptr);
  REQUIRE(viewp != nullptr && *viewp == nullptr);
  for (dns_view_t *v = list->head; v != nullptr; v = v->link.next) {
    if (v->rdclass == rdclass && std::strcmp(v->name, name) == 0) {
      dns_view_attach(v, viewp);
      return QEL_R_SUCCESS;
    }
  }
  return QEL_R_NOTFOUND;
}

// Looks for a zone named exactly name across the views, in one class or in all of them. The whole
// list is walked even after a hit, because a second hit turns the answer into QEL_R_MULTIPLE.
qel_result_t dns_viewlist_findzone(dns_viewlist_t *list, const dns_name_t *name, bool allclasses,
                                   dns_rdataclass_t rdclass, dns_zone_t **zonep) {
  REQUIRE(list != nullptr && name != nullptr);
  REQUIRE(zonep != nullptr && *zonep == nullptr);
  dns_zone_t *found = nullptr;
  bool partial = false;
  for (dns_view_t *v = list->head; v != nullptr; v = v->link.next) {
    if (!allclasses && v->rdclass != rdclass) continue;
    dns_zt_t *zt = dns_view_zonetable(v);
    if (zt == nullptr) continue;
    dns_zone_t *z = nullptr;
    qel_result_t r = dns_zt_find(zt, name, 0, nullptr, &z);
    if (r == QEL_R_SUCCESS) {
      // A second exact match makes the name ambiguous. Both references are dropped and *zonep
      // stays null, so the caller has nothing to detach.
      if (found != nullptr) {
        dns_zone_detach(&z);
        dns_zone_detach(&found);
        return QEL_R_MULTIPLE;
      }
      found = z;
    } else {
      if (r == DNS_R_PARTIALMATCH) partial = true;
      if (z != nullptr) dns_zone_detach(&z);
    }
  }
  if (found != nullptr) {
    *zonep = found;
    return QEL_R_SUCCESS;
  }
  return partial ? DNS_R_PARTIALMATCH : QEL_R_NOTFOUND;
}

// ---- views ----

qel_result_t dns_view_create(qel_mem_t *mctx, dns_rdataclass_t rdclass, const char *name, dns_view_t **viewp) {
  REQUIRE(name != nullptr);
  REQUIRE(viewp != nullptr && *viewp == nullptr);
  dns_view_t *view = qel_mem_new<dns_view_t>(mctx);
  if (view == nullptr) return QEL_R_NOMEMORY;
  view->name = dupstr(mctx, name);
  if (view->name == nullptr) {
    qel_mem_delete(mctx, view);
    return QEL_R_NOMEMORY;
  }
  dns_zt_t *zt = nullptr;
  qel_result_t r = dns_zt_create(mctx, rdclass, &zt);
  if (r == QEL_R_SUCCESS) {
    r = dns_aclenv_init(mctx, &view->aclenv);
    // The table exists by now and must be undone here. If dns_zt_create failed instead, there is
    // none, and the shared path below frees just the name and the view.
    if (r != QEL_R_SUCCESS) dns_zt_detach(&zt);
  }
  if (r != QEL_R_SUCCESS) {
    qel_mem_free(mctx, view->name);
    qel_mem_delete(mctx, view);
    return r;
  }
  // Attached only once nothing can fail any more, so the error paths above free with the caller's
  // mctx and have no context reference to undo.
  qel_mem_attach(mctx, &view->mctx);
  {
    qel::lock_guard g(view->lock);  // not shared yet; the lock keeps the analysis whole
    view->zonetable = zt;
  }
  view->rdclass = rdclass;
  // references starts with the creator's reference. The single weak reference and the single fetch
  // share belong to the strong references as a group: dns_view_detach gives them up once, after
  // the last strong reference has gone.
  view->references.store(1);
  view->weakrefs.store(1);
  view->fetchers.store(1);
  view->recursion = true;
  view->auth_nxdomain = false;
  view->transfer_format = 1;
  view->additional_from_auth = true;
  view->additional_from_cache = true;
  view->provide_ixfr = true;
  view->dnssec_enable = true;
  // Limits in seconds: 7 * 24 * 3600 is 604800, a week, and the negative cache limit below is
  // 10800, three hours.
  view->max_cache_ttl = 7 * 24 * 3600;
  view->max_ncache_ttl = 3 * 3600;
  view->max_udp_size = 4096;
  view->rpz_min_ns_labels = 2;
  view->dst_port = 53;
  // Set last, so the view passes DNS_VIEW_VALID only when it is fully built.
  view->magic = DNS_VIEW_MAGIC;
  *viewp = view;
  return QEL_R_SUCCESS;
}

// The caller must already hold a strong reference. Once the count has reached zero the shutdown
// has begun, and raising it again would not bring the contents back.
void dns_view_attach(dns_view_t *source, dns_view_t **targetp) {
  REQUIRE(DNS_VIEW_VALID(source));
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  source->references.fetch_add(1);
  *targetp = source;
}

void dns_view_detach(dns_view_t **viewp) {
  REQUIRE(viewp != nullptr && DNS_VIEW_VALID(*viewp));
  dns_view_t *view = *viewp;
  *viewp = nullptr;
  // fetch_sub returns the value before the subtraction, so 1 means that this was the last strong
  // reference and this thread alone runs the shutdown.
  if (view->references.fetch_sub(1) != 1) return;
  shutdown_view(view);
  // The group's weak reference goes only after shutdown_view, which keeps the memory valid
  // throughout it even if zones and fetches drop their own weak references meanwhile.
  if (view->weakrefs.fetch_sub(1) == 1) free_view(view);
}

void dns_view_weakattach(dns_view_t *source, dns_view_t **targetp) {
  REQUIRE(DNS_VIEW_VALID(source));
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  source->weakrefs.fetch_add(1);
  *targetp = source;
}

// Takes two counts for a fetch: a share in the cache, hints and other fetch data, and a weak
// reference for the memory. It must be called while fetchers is above zero, since data already
// released does not return.
void view_fetchattach(dns_view_t *source, dns_view_t **targetp) {
  REQUIRE(DNS_VIEW_VALID(source));
  source->fetchers.fetch_add(1, std::memory_order_relaxed);
  dns_view_weakattach(source, targetp);
}

void view_fetchdetach(dns_view_t **viewp) {
  REQUIRE(viewp != nullptr && DNS_VIEW_VALID(*viewp));
  // The order matters: releasing the share may still work on the view, while dropping the weak
  // reference may free it.
  fetchers_release(*viewp);
  dns_view_weakdetach(viewp);
}

void dns_view_weakdetach(dns_view_t **viewp) {
  REQUIRE(viewp != nullptr && DNS_VIEW_VALID(*viewp));
  dns_view_t *view = *viewp;
  *viewp = nullptr;
  if (view->weakrefs.fetch_sub(1) == 1) free_view(view);
}

void dns_view_flushanddetach(dns_view_t **viewp) {
  REQUIRE(viewp != nullptr && DNS_VIEW_VALID(*viewp));
  dns_view_t *view = *viewp;
  // The zones are flushed while the caller's reference still holds the zone table; the detach
  // below may be the last one and take the table away. Flush results are ignored, so the detach
  // happens in any case.
  if (dns_view_zonetable(view) != nullptr)
    (void)dns_zt_apply(
        dns_view_zonetable(view), false, [](dns_zone_t *z, void *) { return dns_zone_flush(z); }, nullptr);
  dns_view_detach(viewp);
}

// Closes the view to dns_view_addzone, dns_view_setcache2 and dns_view_sethints, which require it
// to be unfrozen. Freezing twice without a thaw in between fails the assertion.
void dns_view_freeze(dns_view_t *view) {
  REQUIRE(DNS_VIEW_VALID(view));
  REQUIRE(!view->frozen);
  view->frozen = true;
}

void dns_view_thaw(dns_view_t *view) {
  REQUIRE(DNS_VIEW_VALID(view));
  REQUIRE(view->frozen);
  view->frozen = false;
}

qel_result_t dns_view_addzone(dns_view_t *view, dns_zone_t *zone) {
  REQUIRE(DNS_VIEW_VALID(view));
  REQUIRE(!view->frozen);
  REQUIRE(dns_view_zonetable(view) != nullptr);
  qel_result_t r = dns_zt_mount(dns_view_zonetable(view), zone);
  // A zone that already has a view keeps it, so mounting the zone in a second view does not change
  // which view it belongs to.
  if (r == QEL_R_SUCCESS && dns_zone_getview(zone) == nullptr) dns_zone_setview(zone, view);
  return r;
}

qel_result_t dns_view_findzone(dns_view_t *view, const dns_name_t *name, dns_zone_t **zonep) {
  REQUIRE(DNS_VIEW_VALID(view));
  if (dns_view_zonetable(view) == nullptr) return QEL_R_NOTFOUND;
  qel_result_t r = dns_zt_find(dns_view_zonetable(view), name, 0, nullptr, zonep);
  // Only an exact match counts here. The table hands back the enclosing zone with a partial match,
  // so that reference has to be dropped before reporting not found.
  if (r == DNS_R_PARTIALMATCH) {
    dns_zone_detach(zonep);
    return QEL_R_NOTFOUND;
  }
  return r;
}

qel_result_t dns_view_asyncload(dns_view_t *view, dns_view_loaded_t callback, void *arg) {
  REQUIRE(DNS_VIEW_VALID(view));
  // The zone table goes away in shutdown_view, so its absence is reported as shutting down and not
  // as a failed load.
  if (dns_view_zonetable(view) == nullptr) return QEL_R_SHUTTINGDOWN;
  return dns_zt_asyncload(dns_view_zonetable(view), callback, arg);
}

qel_result_t dns_view_load(dns_view_t *view, bool stop) {
  REQUIRE(DNS_VIEW_VALID(view));
  if (dns_view_zonetable(view) == nullptr) return QEL_R_SHUTTINGDOWN;
  return dns_zt_load(dns_view_zonetable(view), stop);
}

qel_result_t dns_view_loadnew(dns_view_t *view, bool stop) {
  REQUIRE(DNS_VIEW_VALID(view));
  if (dns_view_zonetable(view) == nullptr) return QEL_R_SHUTTINGDOWN;
  return dns_zt_loadnew(dns_view_zonetable(view), stop);
}

qel_result_t dns_view_freezezones(dns_view_t *view, bool freeze) {
  REQUIRE(DNS_VIEW_VALID(view));
  if (dns_view_zonetable(view) == nullptr) return QEL_R_SHUTTINGDOWN;
  return dns_zt_freezezones(dns_view_zonetable(view), freeze);
}

void dns_view_dialup(dns_view_t *view) {
  REQUIRE(DNS_VIEW_VALID(view));
  if (dns_view_zonetable(view) == nullptr) return;
  (void)dns_zt_apply(
      dns_view_zonetable(view), false,
      [](dns_zone_t *z, void *) {
        // The heartbeat sends held NOTIFY and refreshes the zones without a refresh timer.
        unsigned int d = dns_zone_getdialup(z);
        if (d == 0) return QEL_R_SUCCESS;
        // The two tests overlap on purpose: 1 sends NOTIFY and refreshes, 2 and 3 only send
        // NOTIFY, 4 and 5 only refresh.
        if (d == 1 || d == 2 || d == 3) dns_zone_notify(z);
        if (d == 1 || d == 4 || d == 5) dns_zone_refresh(z);
        return QEL_R_SUCCESS;
      },
      nullptr);
}

// Replaces the cache and its database together, since cache_db must belong to cache. A null cache
// leaves the view with neither; otherwise the view takes its own references and the caller keeps
// the one it came with.
void dns_view_setcache2(dns_view_t *view, dns_cache_t *cache, bool shared) {
  REQUIRE(DNS_VIEW_VALID(view));
  REQUIRE(!view->frozen);
  if (view->cache_db != nullptr) dns_db_detach(&view->cache_db);
  if (view->cache != nullptr) dns_cache_detach(&view->cache);
  view->cache_shared = shared;
  if (cache == nullptr) return;
  dns_cache_attach(cache, &view->cache);
  dns_cache_attachdb(cache, &view->cache_db);
}

void dns_view_setcache(dns_view_t *view, dns_cache_t *cache) { dns_view_setcache2(view, cache, false); }
bool dns_view_iscacheshared(dns_view_t *view) { return view->cache_shared; }

qel_result_t dns_view_flushcache(dns_view_t *view) { return dns_view_flushcache2(view, false); }

// With fixuponly the contents are left alone and only cache_db is fetched anew, which suits a view
// whose cache was already flushed through another view sharing it. A failed flush returns early
// and keeps the old database.
qel_result_t dns_view_flushcache2(dns_view_t *view, bool fixuponly) {
  REQUIRE(DNS_VIEW_VALID(view));
  if (view->cache == nullptr) return QEL_R_SUCCESS;
  if (!fixuponly) {
    qel_result_t r = dns_cache_flush(view->cache);
    if (r != QEL_R_SUCCESS) return r;
    if (dns_view_resolver(view) != nullptr) dns_resolver_flushbadcache(dns_view_resolver(view), nullptr);
  }
  // The cache database may have been replaced by the flush.
  dns_db_t *db = nullptr;
  dns_cache_attachdb(view->cache, &db);
  if (view->cache_db != nullptr) dns_db_detach(&view->cache_db);
  view->cache_db = db;
  return QEL_R_SUCCESS;
}

qel_result_t dns_view_flushnode(dns_view_t *view, const dns_name_t *name, bool tree) {
  REQUIRE(DNS_VIEW_VALID(view));
  if (view->cache == nullptr) return QEL_R_SUCCESS;
  // Bogus answers of the name (or, for a tree, of any name) are judged anew.
  if (dns_view_resolver(view) != nullptr) dns_resolver_flushbadcache(dns_view_resolver(view), tree ? nullptr : name);
  return dns_cache_flushnode(view->cache, name, tree);
}

qel_result_t dns_view_flushname(dns_view_t *view, const dns_name_t *name) {
  return dns_view_flushnode(view, name, false);
}

namespace {

// Stores zone in the slot that the member pointer names; null clears it. The new reference is
// taken before the old one is dropped, so setting the same zone again cannot let its count touch
// zero in between.
void setzone(dns_view_t *view, dns_zone_t *dns_view_t::*slot, dns_zone_t *zone) {
  dns_zone_t *old = nullptr, *add = nullptr;
  if (zone != nullptr) dns_zone_attach(zone, &add);
  {
    qel::lock_guard g(view->lock);
    old = view->*slot;
    view->*slot = add;
  }
  if (old != nullptr) dns_zone_detach(&old);
}

}  // namespace

void dns_view_setredirectzone(dns_view_t *view, dns_zone_t *zone) {
  REQUIRE(DNS_VIEW_VALID(view));
  setzone(view, &dns_view_t::redirect_zone, zone);
}

void dns_view_setmanagedkeyszone(dns_view_t *view, dns_zone_t *zone) {
  REQUIRE(DNS_VIEW_VALID(view));
  setzone(view, &dns_view_t::managed_keys_zone, zone);
}

void dns_view_setdstport(dns_view_t *view, std::uint16_t dstport) { view->dst_port = dstport; }

void dns_view_sethints(dns_view_t *view, dns_db_t *hints) {
  REQUIRE(DNS_VIEW_VALID(view));
  REQUIRE(!view->frozen);
  if (view->hints != nullptr) dns_db_detach(&view->hints);
  if (hints != nullptr) dns_db_attach(hints, &view->hints);
}

namespace {

// Puts ring in *slot under the view's lock; the ring it replaces goes after.
void setring(dns_view_t *view, dns_tsigkeyring_t **slot, dns_tsigkeyring_t *ring) {
  dns_tsigkeyring_t *old = nullptr, *add = nullptr;
  // The view takes its own reference, so the caller still has to detach the ring it passed in. A
  // null ring just empties the slot.
  if (ring != nullptr) dns_tsigkeyring_attach(ring, &add);
  {
    qel::lock_guard g(view->lock);
    old = *slot;
    *slot = add;
  }
  if (old != nullptr) dns_tsigkeyring_detach(&old);
}

}  // namespace

void dns_view_setkeyring(dns_view_t *view, dns_tsigkeyring_t *ring) {
  REQUIRE(DNS_VIEW_VALID(view));
  setring(view, &view->statickeys, ring);
}

void dns_view_setdynamickeyring(dns_view_t *view, dns_tsigkeyring_t *ring) {
  REQUIRE(DNS_VIEW_VALID(view));
  setring(view, &view->dynamickeys, ring);
}

// Returns no status: *ringp stays null when the view has no dynamic ring, and the caller must test
// for that.
void dns_view_getdynamickeyring(dns_view_t *view, dns_tsigkeyring_t **ringp) {
  REQUIRE(DNS_VIEW_VALID(view));
  REQUIRE(ringp != nullptr && *ringp == nullptr);
  qel::lock_guard g(view->lock);
  if (view->dynamickeys != nullptr) dns_tsigkeyring_attach(view->dynamickeys, ringp);
}

// Gives the view an empty dynamic ring if it has none. setring takes a reference of its own, so
// the local one is dropped and the view is left as the holder. If the ring cannot be created, the
// view is left unchanged.
void dns_view_restorekeyring(dns_view_t *view) {
  REQUIRE(DNS_VIEW_VALID(view));
  dns_tsigkeyring_t *ring = nullptr;
  if (view->dynamickeys != nullptr || dns_tsigkeyring_create(view->mctx, &ring) != QEL_R_SUCCESS) return;
  setring(view, &view->dynamickeys, ring);
  dns_tsigkeyring_detach(&ring);
}

qel_result_t dns_view_gettsig(dns_view_t *view, const dns_name_t *keyname, dns_tsigkey_t **keyp) {
  REQUIRE(DNS_VIEW_VALID(view));
  REQUIRE(keyp != nullptr && *keyp == nullptr);
  qel_result_t r = QEL_R_NOTFOUND;
  qel::lock_guard g(view->lock);  // a zone's look-up may race the view's shutdown
  // Static keys come first, so a configured key hides a dynamic key of the same name. The dynamic
  // ring is tried after any failure, and what fails in both is reported as not found.
  if (view->statickeys != nullptr) r = dns_tsigkey_find(keyp, keyname, nullptr, view->statickeys);
  if (r != QEL_R_SUCCESS && view->dynamickeys != nullptr)
    r = dns_tsigkey_find(keyp, keyname, nullptr, view->dynamickeys);
  return r == QEL_R_SUCCESS ? r : QEL_R_NOTFOUND;
}

qel_result_t dns_view_getpeerlist(dns_view_t *view, dns_peerlist_t **peersp) {
  REQUIRE(DNS_VIEW_VALID(view));
  REQUIRE(peersp != nullptr && *peersp == nullptr);
  qel::lock_guard g(view->lock);
  if (view->peers == nullptr) return QEL_R_NOTFOUND;
  dns_peerlist_attach(view->peers, peersp);
  return QEL_R_SUCCESS;
}

// Copies the environment under the lock, so a concurrent shutdown either comes after a complete
// copy or is noticed. On false, env is untouched; it must come in empty.
bool dns_view_getaclenv(dns_view_t *view, dns_aclenv_t *env) {
  REQUIRE(DNS_VIEW_VALID(view));
  REQUIRE(env != nullptr && env->localhost == nullptr && env->localnets == nullptr);
  qel::lock_guard g(view->lock);
  if (view->aclenv.localhost == nullptr) return false;  // shut down
  dns_aclenv_copy(env, &view->aclenv);
  return true;
}

qel_result_t dns_view_setnewzones(dns_view_t *view, bool allow, void *cfgctx, dns_newzone_ctx_destroy_t cfg_destroy) {
  REQUIRE(DNS_VIEW_VALID(view));
  clear_newzones(view);
  if (!allow) return QEL_R_SUCCESS;
  char digest[QEL_SHA256_DIGESTSTRINGLENGTH];
  // The file is named after a digest of the view's name, so characters that do not belong in a
  // file name do no harm, and the same name gives the same file each time.
  qel_sha256_data(view->name, std::strlen(view->name), digest);
  char file[QEL_SHA256_DIGESTSTRINGLENGTH + 8];
  std::snprintf(file, sizeof(file), "%s.nzf", digest);
  view->new_zone_file = dupstr(view->mctx, file);
  if (view->new_zone_file == nullptr) return QEL_R_NOMEMORY;
  // The context is taken over only when everything else has worked. With allow false or on a
  // failed allocation it is not stored, and the caller still has to deal with it.
  view->new_zone_ctx = cfgctx;
  view->new_zone_ctx_destroy = cfg_destroy;
  return QEL_R_SUCCESS;
}

qel_result_t dns_view_adddelegationonly(dns_view_t *view, const dns_name_t *name) {
  REQUIRE(DNS_VIEW_VALID(view));
  return addname(view, &view->delegation_only, name);
}

qel_result_t dns_view_excludedelegationonly(dns_view_t *view, const dns_name_t *name) {
  REQUIRE(DNS_VIEW_VALID(view));
  return addname(view, &view->root_exclude, name);
}

bool dns_view_isdelegationonly(dns_view_t *view, const dns_name_t *name) {
  REQUIRE(DNS_VIEW_VALID(view));
  if (hasname(view->delegation_only, name)) return true;
  // The root's delegation-only rule covers top-level names not excluded.
  if (view->root_delegation_only && dns_name_countlabels(name) == 2 && !hasname(view->root_exclude, name))
    return true;
  return false;
}

void dns_view_setrootdelonly(dns_view_t *view, bool value) { view->root_delegation_only = value; }
bool dns_view_getrootdelonly(dns_view_t *view) { return view->root_delegation_only; }

qel_result_t dns_view_initsecroots(dns_view_t *view, qel_mem_t *mctx) {
  REQUIRE(DNS_VIEW_VALID(view));
  dns_keytable_t *kt = nullptr, *old = nullptr;
  qel_result_t r = dns_keytable_create(mctx, &kt);
  {
    // The new table is swapped in under the lock and the old one detached after it. Whoever got
    // the old table from dns_view_getsecroots keeps it through a reference of its own.
    qel::lock_guard g(view->lock);
    old = view->secroots;
    view->secroots = kt;
  }
  if (old != nullptr) dns_keytable_detach(&old);
  return r;
}

qel_result_t dns_view_getsecroots(dns_view_t *view, dns_keytable_t **ktp) {
  REQUIRE(DNS_VIEW_VALID(view));
  REQUIRE(ktp != nullptr && *ktp == nullptr);
  qel::lock_guard g(view->lock);  // for zones: the view's shutdown lets go of it
  if (view->secroots == nullptr) return QEL_R_NOTFOUND;
  dns_keytable_attach(view->secroots, ktp);
  return QEL_R_SUCCESS;
}

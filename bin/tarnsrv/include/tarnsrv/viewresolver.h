// The recursive side of a view: its cache (new, shared with another view of
// the same load through `attach-cache`, or kept from the view it replaces),
// its resolver with the query-source dispatches, forwarding, alternates,
// disabled algorithms and the address-database size.
//
//   ns_cachelist_t caches;  ns_cachelist_init(&caches);
//   configure_view(view, ..., &caches, ...);    // every view of the load
//   std::swap(server->cachelist, caches);        // with the view list
//   ns_cachelist_free(&caches);                  // the old entries
//
// Runs on the server task in exclusive mode.
#pragma once

#include <cfg/cfg.h>
#include <dns/cache.h>
#include <dns/name.h>
#include <dns/resolver.h>
#include <dns/stats.h>
#include <dns/view.h>
#include <qel/result.h>
#include <qel/stats.h>

#include <cstddef>
#include <cstdint>

// One distinct cache of a configuration.
struct ns_cacheentry {
  dns_cache_t *cache;        // attached
  dns_view_t *primaryview;   // the view that made or reused it (not attached)
  bool needflush;            // the flush command's mark, so a shared cache is flushed once
  bool adbsizeadjusted;      // the primary view's address database was capped for sharing
  struct {
    ns_cacheentry *prev;
    ns_cacheentry *next;
  } link;
};
using ns_cacheentry_t = struct ns_cacheentry;

struct ns_cachelist_t {
  ns_cacheentry_t *head;
  ns_cacheentry_t *tail;
};

void ns_cachelist_init(ns_cachelist_t *list);
// Unlinks, detaches and frees every entry.
void ns_cachelist_free(ns_cachelist_t *list);
// The entry whose cache has exactly this name (case-sensitive) and serves
// this class, or null: a cache holds the data of one class only.
ns_cacheentry_t *cachelist_find(ns_cachelist_t *list, const char *cachename, dns_rdataclass_t rdclass);

// The settings of a view that its cache depends on, read before the cache is
// chosen (besides the view's own check-names, validation and TTL caps).
struct ns_cachesettings_t {
  bool zero_no_soa_ttl;
  unsigned int cleaning_interval;  // seconds
  std::size_t max_cache_size;      // bytes; 0 no limit
};

// Whether a view configured like `view` may keep the cache of `oldview`.
bool cache_reusable(dns_view_t *oldview, dns_view_t *view, bool zero_no_soa_ttl);
// ... and whether it may share it: the same cleaning interval and size too.
bool cache_sharable(dns_view_t *oldview, dns_view_t *view, bool zero_no_soa_ttl, unsigned int cleaning_interval,
                    std::size_t max_cache_size);

// What the cache choice hands to the resolver set-up.
struct ns_viewcache_t {
  ns_cacheentry_t *entry;       // the cache's entry in the load's list
  qel_stats_t *resstats;        // taken over from the old view, or null
  dns_stats_t *resquerystats;   // the same for the query-type counters
};
void ns_viewcache_release(ns_viewcache_t *vc);

// The view's cache: shared, reused or new, with its file, cleaning interval
// and size. maps: the view's options, the global ones, the defaults.
[[nodiscard]] qel_result_t configure_view_cache(dns_view_t *view, const cfg_obj_t **maps,
                                                ns_cachelist_t *cachelist, const ns_cachesettings_t *settings,
                                                ns_viewcache_t *vc);

// The view's resolver and address database and their settings. firstview:
// the view heads the list being built (the fixed-port note is given once).
[[nodiscard]] qel_result_t configure_view_resolver(dns_view_t *view, const cfg_obj_t *config,
                                                   const cfg_obj_t **maps, const ns_cachesettings_t *settings,
                                                   ns_viewcache_t *vc, bool firstview, bool need_hints);

// One `disable-algorithms` element.
[[nodiscard]] qel_result_t disable_algorithms(const cfg_obj_t *disabled, dns_resolver_t *resolver);
// Forwarding for a name into the view's forwarding table; forwarders and
// forwardtype may each be null.
[[nodiscard]] qel_result_t configure_forward(const cfg_obj_t *config, dns_view_t *view, const dns_name_t *origin,
                                             const cfg_obj_t *forwarders, const cfg_obj_t *forwardtype);
// `dual-stack-servers`.
[[nodiscard]] qel_result_t configure_alternates(const cfg_obj_t *config, dns_view_t *view,
                                                const cfg_obj_t *alternates);

// The value rules of the resolver options.
unsigned int ns_resolver_lamettl(std::uint32_t configured);
unsigned int ns_resolver_rsaexponentbits(std::uint32_t configured);
// The address-database size for a cache size: an eighth, at least 1; 0 stays 0.
std::size_t ns_resolver_adbsize(std::size_t cachesize);
// The cap on the address database of every view sharing a cache.
#define NS_ADB_SHAREDSIZE 8388608u

// The recursive side of a view: cache choice and sharing, the resolver with
// its dispatches and settings, forwarding and alternate servers.

#include <tarnsrv/viewresolver.h>

#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/querysource.h>
#include <tarnsrv/server.h>

#include <cfg/log.h>
#include <dns/adb.h>
#include <dns/dispatch.h>
#include <dns/fixedname.h>
#include <dns/fwd.h>
#include <dns/rdataclass.h>
#include <dns/secalg.h>
#include <qel/assertions.h>
#include <qel/error.h>
#include <qel/list.h>
#include <qel/log.h>
#include <qel/mem.h>
#include <qel/parseint.h>
#include <qel/result.h>
#include <qel/sockaddr.h>

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Texts of this module.
constexpr const char *kCantShare = "views %s and %s can't share the cache due to configuration parameter mismatch";
constexpr const char *kReusing = "reusing existing cache";
constexpr const char *kCantReuse = "cache cannot be reused for view %s due to configuration parameter mismatch";
constexpr const char *kNoDispatch = "unable to obtain neither an IPv4 nor an IPv6 dispatch";
constexpr const char *kNoRootHints = "no root hints for view '%s'";
constexpr const char *kInvalidAlgorithm = "invalid algorithm";
constexpr const char *kPortRange = "port '%u' out of range";
constexpr const char *kNoForwarders = "no forwarders seen; disabling forwarding";
constexpr const char *kForwardFailed = "could not set up forwarding for domain '%s': %s";

// Resolver counters of a view.
constexpr int kResStatsCounters = 30;

std::uint32_t option_uint32(const cfg_obj_t **maps, const char *name) {
  return cfg_obj_asuint32(ns_config_required(maps, name));
}

// A tuple's own "port", or def when it has none.
qel_result_t tuple_port(const cfg_obj_t *tuple, in_port_t def, in_port_t *portp) {
  const cfg_obj_t *portobj = cfg_tuple_get(tuple, "port");
  *portp = def;
  if (portobj == nullptr || !cfg_obj_isuint32(portobj)) return QEL_R_SUCCESS;
  std::uint32_t value = cfg_obj_asuint32(portobj);
  // The check comes before the narrowing cast: 65535 passes, while 65536 would otherwise be cut
  // down to 0. On this error *portp still holds def, so callers must go by the result and not by
  // the port.
  if (value > UINT16_MAX) {
    cfg_obj_log(portobj, ns_g_lctx, QEL_LOG_ERROR, kPortRange, value);
    return QEL_R_RANGE;
  }
  *portp = (in_port_t)value;
  return QEL_R_SUCCESS;
}

// The port of forwarders and alternates: -p in slimr-only mode, else the
// configured DNS port; the list's own "port" overrides it.
qel_result_t list_port(const cfg_obj_t *config, const cfg_obj_t *list, in_port_t *portp) {
  std::uint16_t port = 0;
  if (ns_g_slimrdonly && ns_g_port != 0) {
    port = ns_g_port;
  } else {
    qel_result_t result = ns_config_getport(config, &port);
    if (result != QEL_R_SUCCESS) {
      ns_server_log(QEL_LOG_ERROR, "%s: %s", "port", qel_result_totext(result));
      return result;
    }
  }
  if (list == nullptr) {
    *portp = port;
    return QEL_R_SUCCESS;
  }
  return tuple_port(list, port, portp);
}

void entry_unlink(ns_cachelist_t *list, ns_cacheentry_t *e) { qel_list_unlink(*list, e, &ns_cacheentry_t::link); }

// The entry takes its own reference to the cache, and the caller keeps the one it came with. The
// view is only pointed to, not attached, so it has to outlive every use of the entry. *entryp is
// written on success only.
qel_result_t cachelist_add(ns_cachelist_t *list, dns_cache_t *cache, dns_view_t *view, ns_cacheentry_t **entryp) {
  auto *e = qel_mem_new<ns_cacheentry_t>(ns_g_mctx);
  if (e == nullptr) return QEL_R_NOMEMORY;
  dns_cache_attach(cache, &e->cache);
  e->primaryview = view;
  e->needflush = false;
  e->adbsizeadjusted = false;
  qel_list_append(*list, e, &ns_cacheentry_t::link);
  *entryp = e;
  return QEL_R_SUCCESS;
}

// A new cache in memory contexts of its own.
qel_result_t cache_create(dns_view_t *view, const char *cachename, dns_cache_t **cachep) {
  qel_mem_t *cmctx = nullptr, *hmctx = nullptr;
  qel_result_t result = qel_mem_create(0, 0, &cmctx);
  if (result == QEL_R_SUCCESS) result = qel_mem_create(0, 0, &hmctx);
  if (result == QEL_R_SUCCESS) {
    qel_mem_setname(cmctx, "cache");
    qel_mem_setname(hmctx, "cache_heap");
    result = dns_cache_create3(cmctx, hmctx, ns_g_taskmgr, ns_g_timermgr, view->rdclass, cachename, "rbt", 0,
                               nullptr, cachep);
  }
  // The local references to the contexts are dropped on success and failure alike.
  if (cmctx != nullptr) qel_mem_detach(&cmctx);
  if (hmctx != nullptr) qel_mem_detach(&hmctx);
  return result;
}

}  // namespace

// ---- the cache list ----

void ns_cachelist_init(ns_cachelist_t *list) { qel_list_init(*list); }

// Drops the list's reference to each cache, and a cache lives on for as long as others hold it.
// The primary views are borrowed and so are not detached. Taking the head each time leaves the
// list empty at the end.
void ns_cachelist_free(ns_cachelist_t *list) {
  while (list->head != nullptr) {
    ns_cacheentry_t *e = list->head;
    entry_unlink(list, e);
    dns_cache_detach(&e->cache);
    qel_mem_delete(ns_g_mctx, e);
  }
}

// The key is name plus class, so views of different classes can use the same cache name without
// meeting. The class is read through the primary view, which must therefore still exist.
ns_cacheentry_t *cachelist_find(ns_cachelist_t *list, const char *cachename, dns_rdataclass_t rdclass) {
  for (ns_cacheentry_t *e = list->head; e != nullptr; e = e->link.next) {
    if (std::strcmp(dns_cache_getname(e->cache), cachename) == 0 && e->primaryview->rdclass == rdclass) return e;
  }
  return nullptr;
}

// Tells whether a cache filled under oldview's settings may go on serving view; one difference is
// enough to refuse. The zero-no-soa-ttl value of the new view comes in as a parameter because it
// is put into that view's resolver only later, in configure_view_resolver. The old view must
// already have its resolver.
bool cache_reusable(dns_view_t *oldview, dns_view_t *view, bool zero_no_soa_ttl) {
  return oldview->check_names == view->check_names && oldview->accept_expired == view->accept_expired &&
         oldview->dnssec_validation == view->dnssec_validation && oldview->max_cache_ttl == view->max_cache_ttl &&
         oldview->max_ncache_ttl == view->max_ncache_ttl &&
         dns_resolver_getzeronosoattl(dns_view_resolver(oldview)) == zero_no_soa_ttl;
}

// Stricter than reuse across a reload, because two live views have one cleaning interval and one
// size limit between them. A reused cache simply gets the new values in configure_view_cache, so a
// difference there does no harm.
bool cache_sharable(dns_view_t *oldview, dns_view_t *view, bool zero_no_soa_ttl, unsigned int cleaning_interval,
                    std::size_t max_cache_size) {
  return cache_reusable(oldview, view, zero_no_soa_ttl) &&
         dns_cache_getcleaninginterval(oldview->cache) == cleaning_interval &&
         dns_cache_getcachesize(oldview->cache) == max_cache_size;
}

// Clears only what was filled in, so it also serves after a configuration that failed halfway. The
// entry belongs to the cache list, so the pointer is dropped without freeing anything.
void ns_viewcache_release(ns_viewcache_t *vc) {
  if (vc->resstats != nullptr) qel_stats_detach(&vc->resstats);
  if (vc->resquerystats != nullptr) dns_stats_detach(&vc->resquerystats);
  vc->entry = nullptr;
}

// Finds the view's cache in three steps: one already in this load's list, then that of the old
// view with the same name and class, then a new one. It fills vc with the entry and any old
// counters, and must run before configure_view_resolver, which reads both. On failure vc may
// already hold counter references, which ns_viewcache_release gives back.
qel_result_t configure_view_cache(dns_view_t *view, const cfg_obj_t **maps, ns_cachelist_t *cachelist,
                                  const ns_cachesettings_t *settings, ns_viewcache_t *vc) {
  const cfg_obj_t *obj = nullptr;
  const char *cachename = view->name;
  // Without attach-cache the view's own name serves as the cache name. If view "b" names "a", it
  // shares the entry that "a" made, provided "a" was configured first.
  if (ns_config_get(maps, "attach-cache", &obj) == QEL_R_SUCCESS) cachename = cfg_obj_asstring(obj);

  dns_cache_t *cache = nullptr;
  bool shared = false, reused = false;
  qel_result_t result = QEL_R_SUCCESS;

  ns_cacheentry_t *entry = cachelist_find(cachelist, cachename, view->rdclass);
  if (entry != nullptr) {
    // A view configured earlier in this load made it.
    dns_view_t *pview = entry->primaryview;
    // A mismatch here is an error that ends the view's configuration, whereas a mismatch with the
    // old view below only leads to a fresh cache.
    if (!cache_sharable(pview, view, settings->zero_no_soa_ttl, settings->cleaning_interval,
                        settings->max_cache_size)) {
      ns_server_log(QEL_LOG_ERROR, kCantShare, pview->name, view->name);
      return QEL_R_FAILURE;
    }
    dns_cache_attach(entry->cache, &cache);
    shared = true;
  } else if (std::strcmp(cachename, view->name) == 0) {
    // A borrowed name is never looked up among the old views.
    dns_view_t *pview = nullptr;
    result = dns_viewlist_find(&ns_g_server->viewlist, view->name, view->rdclass, &pview);
    // Not found is normal for a view that is new in this load. The result is then reset, because
    // the steps after this block run only on success.
    if (result != QEL_R_SUCCESS && result != QEL_R_NOTFOUND) return result;
    result = QEL_R_SUCCESS;
    if (pview != nullptr) {
      if (cache_reusable(pview, view, settings->zero_no_soa_ttl)) {
        INSIST(pview->cache != nullptr);
        ns_server_log(QEL_LOG_DEBUG(3), kReusing);
        dns_cache_attach(pview->cache, &cache);
        reused = true;
      } else {
        ns_server_log(QEL_LOG_DEBUG(1), kCantReuse, view->name);
      }
      // The counters go on across the reload either way.
      if (pview->resolver_stats != nullptr) qel_stats_attach(pview->resolver_stats, &vc->resstats);
      if (pview->query_type_stats != nullptr) dns_stats_attach(pview->query_type_stats, &vc->resquerystats);
      // The lookup's reference to the old view is no longer needed: the cache and the counters
      // have been attached separately.
      dns_view_detach(&pview);
    }
  }

  // Still null when nothing was shared and the old view was absent or its cache unfit.
  if (cache == nullptr) result = cache_create(view, cachename, &cache);
  // A reused cache gets an entry just as a new one does, so that later views of this load can
  // share it. A shared cache already has its entry, and a second one would hide the primary view's
  // role.
  if (result == QEL_R_SUCCESS && !shared) result = cachelist_add(cachelist, cache, view, &entry);
  if (result == QEL_R_SUCCESS) {
    vc->entry = entry;
    dns_view_setcache2(view, cache, shared);
    obj = nullptr;
    // The view named "_tarn" gets no cache file, even if the option is set.
    if (ns_config_get(maps, "cache-file", &obj) == QEL_R_SUCCESS && std::strcmp(view->name, "_tarn") != 0) {
      result = dns_cache_setfilename(cache, cfg_obj_asstring(obj));
      // The file is read only into a newly made cache; a reused or shared one is already in
      // service with its own contents.
      if (result == QEL_R_SUCCESS && !reused && !shared) result = dns_cache_load(cache);
    }
  }
  if (result == QEL_R_SUCCESS) {
    // Needed for a reused cache, which still carries the values of the previous configuration. For
    // a shared one the values are equal already, as cache_sharable has checked.
    dns_cache_setcleaninginterval(cache, settings->cleaning_interval);
    dns_cache_setcachesize(cache, settings->max_cache_size);
  }
  if (cache != nullptr) dns_cache_detach(&cache);
  return result;
}

// ---- the resolver ----

unsigned int ns_resolver_lamettl(std::uint32_t configured) { return std::min<std::uint32_t>(configured, 1800); }

// Zero passes through unchanged and other values are forced into 35 to 4096: 20 becomes 35, and
// 5000 becomes 4096.
unsigned int ns_resolver_rsaexponentbits(std::uint32_t configured) {
  if (configured == 0) return 0;
  return std::clamp<std::uint32_t>(configured, 35, 4096);
}

// An eighth of the cache size. Zero stays zero, so a small limit must not round down to it: 80
// gives 10, but 5 gives 1 rather than 0.
std::size_t ns_resolver_adbsize(std::size_t cachesize) {
  if (cachesize == 0) return 0;
  return std::max<std::size_t>(cachesize / 8, 1);
}

// Disables the listed algorithms for one name. It stops at the first bad entry, and those before
// it stay disabled in the resolver.
qel_result_t disable_algorithms(const cfg_obj_t *disabled, dns_resolver_t *resolver) {
  dns_fixedname_t fixed;
  dns_name_t *name = dns_fixedname_initname(&fixed);
  qel_result_t result = dns_name_fromstring(name, cfg_obj_asstring(cfg_tuple_get(disabled, "name")), 0, nullptr);
  if (result != QEL_R_SUCCESS) return result;
  const cfg_obj_t *algorithms = cfg_tuple_get(disabled, "algorithms");
  for (const cfg_listelt_t *e = cfg_list_first(algorithms); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *algobj = cfg_listelt_value(e);
    const char *text = cfg_obj_asstring(algobj);
    qel_textregion_t r = {const_cast<char *>(text), (unsigned int)std::strlen(text)};
    dns_secalg_t alg;
    result = dns_secalg_fromtext(&alg, &r);
    if (result != QEL_R_SUCCESS) {
      std::uint8_t value;
      // Text that is no known mnemonic may still be a decimal algorithm number. It has to fit in
      // eight bits, so "255" is accepted and "256" is reported as invalid.
      result = qel_parse_uint8(&value, text, 10);
      if (result != QEL_R_SUCCESS) {
        cfg_obj_log(algobj, ns_g_lctx, QEL_LOG_ERROR, "%s", kInvalidAlgorithm);
        return result;
      }
      alg = value;
    }
    result = dns_resolver_disable_algorithm(resolver, name, alg);
    if (result != QEL_R_SUCCESS) return result;
  }
  return QEL_R_SUCCESS;
}

// Adds one forwarding entry for origin to the view's table. Both forwarders and forwardtype may be
// null. With no addresses an entry is still added, with policy none.
qel_result_t configure_forward(const cfg_obj_t *config, dns_view_t *view, const dns_name_t *origin,
                               const cfg_obj_t *forwarders, const cfg_obj_t *forwardtype) {
  in_port_t port;
  qel_result_t result = list_port(config, forwarders, &port);
  if (result != QEL_R_SUCCESS) return result;

  std::vector<qel_sockaddr_t> addrs;
  const cfg_obj_t *addrlist = forwarders != nullptr ? cfg_tuple_get(forwarders, "addresses") : nullptr;
  try {
    for (const cfg_listelt_t *e = cfg_list_first(addrlist); e != nullptr; e = cfg_list_next(e)) {
      // Works on a copy, so filling in the port leaves the parsed configuration untouched. An
      // address with port 0 takes the list's port: with a list port of 5300, an address given
      // without one gets 5300.
      qel_sockaddr_t sa = *cfg_obj_assockaddr(cfg_listelt_value(e));
      if (qel_sockaddr_getport(&sa) == 0) qel_sockaddr_setport(&sa, port);
      addrs.push_back(sa);
    }
  } catch (const std::bad_alloc &) {
    // The vector reports lack of memory by throwing; it is turned into a result code here, as
    // callers check only those.
    return QEL_R_NOMEMORY;
  }

  dns_fwdpolicy_t policy = dns_fwdpolicy_none;
  // With addresses present the policy is "first" unless the type says "only", compared without
  // regard to case. A type given without addresses has no effect beyond the warning.
  if (!addrs.empty()) {
    policy = dns_fwdpolicy_first;
    if (forwardtype != nullptr && strcasecmp(cfg_obj_asstring(forwardtype), "only") == 0)
      policy = dns_fwdpolicy_only;
  } else if (forwardtype != nullptr) {
    cfg_obj_log(forwarders != nullptr ? forwarders : forwardtype, ns_g_lctx, QEL_LOG_WARNING, "%s", kNoForwarders);
  }

  // The table is made with the view's first entry.
  if (view->fwdtable == nullptr) result = dns_fwdtable_create(view->mctx, &view->fwdtable);
  if (result == QEL_R_SUCCESS)
    result = dns_fwdtable_add(view->fwdtable, origin, addrs.data(), (unsigned int)addrs.size(), policy);
  if (result != QEL_R_SUCCESS) {
    char namebuf[DNS_NAME_FORMATSIZE];
    dns_name_format(origin, namebuf, sizeof(namebuf));
    ns_server_log(QEL_LOG_WARNING, kForwardFailed, namebuf, qel_result_totext(result));
  }
  return result;
}

qel_result_t configure_alternates(const cfg_obj_t *config, dns_view_t *view, const cfg_obj_t *alternates) {
  in_port_t port;
  qel_result_t result = list_port(config, alternates, &port);
  if (result != QEL_R_SUCCESS) return result;
  const cfg_obj_t *addrlist = cfg_tuple_get(alternates, "addresses");
  for (const cfg_listelt_t *e = cfg_list_first(addrlist); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *alt = cfg_listelt_value(e);
    // An entry is either an address or a name with an optional port. Each kind falls back to the
    // list's port, an address when its port is 0 and a name when its tuple has none.
    if (cfg_obj_issockaddr(alt)) {
      qel_sockaddr_t sa = *cfg_obj_assockaddr(alt);
      if (qel_sockaddr_getport(&sa) == 0) qel_sockaddr_setport(&sa, port);
      result = dns_resolver_addalternate(dns_view_resolver(view), &sa, nullptr, 0);
    } else {
      dns_fixedname_t fixed;
      dns_name_t *name = dns_fixedname_initname(&fixed);
      result = dns_name_fromstring(name, cfg_obj_asstring(cfg_tuple_get(alt, "name")), 0, nullptr);
      if (result != QEL_R_SUCCESS) return result;
      in_port_t myport;
      result = tuple_port(alt, port, &myport);
      if (result != QEL_R_SUCCESS) return result;
      result = dns_resolver_addalternate(dns_view_resolver(view), nullptr, name, myport);
    }
    // Ends the loop at the first failure; alternates added before it remain in the resolver.
    if (result != QEL_R_SUCCESS) return result;
  }
  return QEL_R_SUCCESS;
}

// Needs vc->entry from configure_view_cache. The resolver is created first, since most later steps
// set values on it or on the address database. An early return leaves the view partly configured,
// with vc still holding its counter references for the caller to release.
qel_result_t configure_view_resolver(dns_view_t *view, const cfg_obj_t *config, const cfg_obj_t **maps,
                                     const ns_cachesettings_t *settings, ns_viewcache_t *vc, bool firstview,
                                     bool need_hints) {
  dns_dispatch_t *dispatch4 = nullptr, *dispatch6 = nullptr;
  qel_result_t result = get_view_querysource_dispatch(maps, AF_INET, &dispatch4, firstview);
  if (result == QEL_R_SUCCESS) result = get_view_querysource_dispatch(maps, AF_INET6, &dispatch6, firstview);
  // Either family may come back without a dispatch, and one is enough to go on. Only having
  // neither is an error.
  if (result == QEL_R_SUCCESS && dispatch4 == nullptr && dispatch6 == nullptr) {
    UNEXPECTED_ERROR(__FILE__, __LINE__, "%s", kNoDispatch);
    result = QEL_R_UNEXPECTED;
  }
  if (result == QEL_R_SUCCESS) {
    unsigned int options = view->check_names ? (DNS_RESOLVER_CHECKNAMES | DNS_RESOLVER_CHECKNAMESFAIL) : 0;
    // The dispatch count grows with ns_g_udpdisp but is capped: 4 gives 16, and anything from 128
    // up gives 512.
    result = dns_view_createresolver(view, ns_g_taskmgr, 31, 4 * std::min(ns_g_udpdisp, 128u), ns_g_socketmgr,
                                     ns_g_timermgr, options, ns_g_dispatchmgr, dispatch4, dispatch6);
  }
  // The local references are dropped before the result is tested, so an error in any step above
  // leaks neither dispatch.
  if (dispatch4 != nullptr) dns_dispatch_detach(&dispatch4);
  if (dispatch6 != nullptr) dns_dispatch_detach(&dispatch6);
  if (result != QEL_R_SUCCESS) return result;

  // Counters: the old view's, or new ones.
  if (vc->resstats == nullptr) {
    // Kept in vc, so the view attaches its own reference below and ns_viewcache_release can drop
    // this one.
    result = qel_stats_create(ns_g_mctx, &vc->resstats, kResStatsCounters);
    if (result != QEL_R_SUCCESS) return result;
  }
  if (vc->resquerystats == nullptr) {
    result = dns_rdatatypestats_create(ns_g_mctx, &vc->resquerystats);
    if (result != QEL_R_SUCCESS) return result;
  }
  // Counters the view already holds are let go first, so that the attach doesn't overwrite a live
  // reference.
  if (view->resolver_stats != nullptr) qel_stats_detach(&view->resolver_stats);
  qel_stats_attach(vc->resstats, &view->resolver_stats);
  if (view->query_type_stats != nullptr) dns_stats_detach(&view->query_type_stats);
  dns_stats_attach(vc->resquerystats, &view->query_type_stats);

  // Views sharing a cache keep their address databases small.
  std::size_t adbsize = ns_resolver_adbsize(settings->max_cache_size);
  ns_cacheentry_t *entry = vc->entry;
  // Only a view that joined another's cache comes in here. The primary view got its full size when
  // it was configured, before anyone shared with it, so the first joiner that is over the limit
  // cuts it down too. The flag keeps later joiners from doing that again.
  if (entry->primaryview != view && adbsize > NS_ADB_SHAREDSIZE) {
    adbsize = NS_ADB_SHAREDSIZE;
    if (!entry->adbsizeadjusted) {
      dns_adb_setadbsize(dns_view_adb(entry->primaryview), NS_ADB_SHAREDSIZE);
      entry->adbsizeadjusted = true;
    }
  }
  dns_adb_setadbsize(dns_view_adb(view), adbsize);

  // The configured lame-ttl is capped at 1800, so 3600 becomes 1800 and 600 stays.
  dns_resolver_setlamettl(dns_view_resolver(view), ns_resolver_lamettl(option_uint32(maps, "lame-ttl")));
  dns_resolver_settimeout(dns_view_resolver(view), option_uint32(maps, "resolver-query-timeout"));
  dns_resolver_setzeronosoattl(dns_view_resolver(view), settings->zero_no_soa_ttl);
  dns_resolver_setudpsize(dns_view_resolver(view), ns_server_clampudpsize(option_uint32(maps, "edns-udp-size")));
  view->max_udp_size = ns_server_clampudpsize(option_uint32(maps, "max-udp-size"));
  view->max_rsa_exponent_bits = ns_resolver_rsaexponentbits(option_uint32(maps, "max-rsa-exponent-size"));

  // Clears the resolver's list before the configured entries are added, so that only those apply.
  dns_resolver_reset_algorithms(dns_view_resolver(view));
  const cfg_obj_t *obj = nullptr;
  if (ns_config_get(maps, "disable-algorithms", &obj) == QEL_R_SUCCESS) {
    for (const cfg_listelt_t *e = cfg_list_first(obj); e != nullptr; e = cfg_list_next(e)) {
      result = disable_algorithms(cfg_listelt_value(e), dns_view_resolver(view));
      if (result != QEL_R_SUCCESS) return result;
    }
  }

  // Forwarding for the whole view.
  const cfg_obj_t *forwarders = nullptr;
  if (ns_config_get(maps, "forwarders", &forwarders) == QEL_R_SUCCESS) {
    const cfg_obj_t *forwardtype = nullptr;
    (void)ns_config_get(maps, "forward", &forwardtype);
    // Using the root name as origin makes the entry cover the whole view. The "forward" option is
    // read only when "forwarders" is set, so on its own it does nothing here.
    result = configure_forward(config, view, dns_rootname, forwarders, forwardtype);
    if (result != QEL_R_SUCCESS) return result;
  }

  obj = nullptr;
  if (ns_config_get(maps, "dual-stack-servers", &obj) == QEL_R_SUCCESS) {
    result = configure_alternates(config, view, obj);
    if (result != QEL_R_SUCCESS) return result;
  }

  // Root hints: a hint zone has set them already.
  if (view->hints == nullptr && view->rdclass == dns_rdataclass_in && ns_g_server->in_roothints != nullptr)
    dns_view_sethints(view, ns_g_server->in_roothints);
  // A root zone in the view can stand in for hints, so the warning appears only when both are
  // absent. Only its existence matters, hence the immediate detach. Missing hints do not fail the
  // configuration.
  if (view->hints == nullptr && need_hints) {
    dns_zone_t *rootzone = nullptr;
    if (dns_view_findzone(view, dns_rootname, &rootzone) == QEL_R_SUCCESS) {
      dns_zone_detach(&rootzone);
    } else {
      ns_server_log(QEL_LOG_WARNING, kNoRootHints, view->name);
    }
  }
  return QEL_R_SUCCESS;
}

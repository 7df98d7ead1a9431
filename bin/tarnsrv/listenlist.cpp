// Listen-on lists, their construction from configuration, interface scans.

#include <tarnsrv/listenlist.h>

#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/interfacemgr.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>

#include <cfg/log.h>
#include <dns/dispatch.h>
#include <dns/iptable.h>
#include <dns/resolver.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <qel/assertions.h>
#include <qel/netaddr.h>

#include <cstring>

// On success the element takes over the caller's reference to acl; on failure the caller still
// owns it. A null acl is allowed and can be filled in later. The memory context is kept without a
// reference and must outlive the element.
qel_result_t ns_listenelt_create(qel_mem_t *mctx, in_port_t port, dns_acl_t *acl, ns_listenelt_t **target) {
  REQUIRE(target != nullptr && *target == nullptr);
  auto *elt = (ns_listenelt_t *)qel_mem_get(mctx, sizeof(ns_listenelt_t));
  if (elt == nullptr) return QEL_R_NOMEMORY;
  elt->mctx = mctx;
  elt->port = port;
  elt->acl = acl;
  elt->next = nullptr;
  *target = elt;
  return QEL_R_SUCCESS;
}

// Only for an element that is in no list, or whose list is being freed, because nothing is
// unlinked here.
void ns_listenelt_destroy(ns_listenelt_t *elt) {
  if (elt->acl != nullptr) dns_acl_detach(&elt->acl);
  qel_mem_put(elt->mctx, elt, sizeof(*elt));
}

qel_result_t ns_listenlist_create(qel_mem_t *mctx, ns_listenlist_t **target) {
  REQUIRE(target != nullptr && *target == nullptr);
  auto *list = (ns_listenlist_t *)qel_mem_get(mctx, sizeof(ns_listenlist_t));
  if (list == nullptr) return QEL_R_NOMEMORY;
  list->mctx = mctx;
  list->refcount = 1;
  list->head = list->tail = nullptr;
  *target = list;
  return QEL_R_SUCCESS;
}

void ns_listenlist_attach(ns_listenlist_t *source, ns_listenlist_t **target) {
  INSIST(source->refcount > 0);
  source->refcount++;
  *target = source;
}

// The last detach frees the elements together with their access lists, so a list is owner of all
// that was appended to it.
void ns_listenlist_detach(ns_listenlist_t **listp) {
  ns_listenlist_t *list = *listp;
  *listp = nullptr;
  INSIST(list->refcount > 0);
  if (--list->refcount > 0) return;
  for (ns_listenelt_t *elt = list->head, *next; elt != nullptr; elt = next) {
    next = elt->next;
    ns_listenelt_destroy(elt);
  }
  qel_mem_put(list->mctx, list, sizeof(*list));
}

// Hands the element over to the list. Its next pointer is overwritten, so it must not be a member
// of another list.
void ns_listenlist_append(ns_listenlist_t *list, ns_listenelt_t *elt) {
  elt->next = nullptr;
  if (list->tail != nullptr)
    list->tail->next = elt;
  else
    list->head = elt;
  list->tail = elt;
}

// Makes a list of one element that matches any address or, when not enabled, none. Ownership moves
// step by step: until the element exists a failure must detach acl, afterwards destroying the
// element releases it too.
qel_result_t ns_listenlist_default(qel_mem_t *mctx, in_port_t port, bool enabled, ns_listenlist_t **target) {
  REQUIRE(target != nullptr && *target == nullptr);
  dns_acl_t *acl = nullptr;
  qel_result_t result = enabled ? dns_acl_any(mctx, &acl) : dns_acl_none(mctx, &acl);
  if (result != QEL_R_SUCCESS) return result;
  ns_listenelt_t *elt = nullptr;
  result = ns_listenelt_create(mctx, port, acl, &elt);
  if (result != QEL_R_SUCCESS) {
    dns_acl_detach(&acl);
    return result;
  }
  ns_listenlist_t *list = nullptr;
  result = ns_listenlist_create(mctx, &list);
  if (result != QEL_R_SUCCESS) {
    ns_listenelt_destroy(elt);
    return result;
  }
  ns_listenlist_append(list, elt);
  *target = list;
  return QEL_R_SUCCESS;
}

// Turns one listener of the configuration into an element. The port is the listener's own if
// given, else ns_g_port if that is not 0, else the one from the configuration; a listener with
// port 5353 keeps it even when ns_g_port is set.
qel_result_t ns_listenelt_fromconfig(const cfg_obj_t *listener, const cfg_obj_t *config, cfg_aclconfctx_t *actx,
                                     qel_mem_t *mctx, ns_listenelt_t **target) {
  REQUIRE(target != nullptr && *target == nullptr);
  const cfg_obj_t *portobj = cfg_tuple_get(listener, "port");
  in_port_t port;
  if (!cfg_obj_isuint32(portobj)) {
    if (ns_g_port != 0) {
      port = ns_g_port;
    } else {
      std::uint16_t p = 0;
      qel_result_t result = ns_config_getport(config, &p);
      if (result != QEL_R_SUCCESS) return result;
      port = p;
    }
  } else {
    if (cfg_obj_asuint32(portobj) >= UINT16_MAX) {
      cfg_obj_log(portobj, ns_g_lctx, QEL_LOG_ERROR, "port value '%u' is out of range", cfg_obj_asuint32(portobj));
      return QEL_R_RANGE;
    }
    port = (in_port_t)cfg_obj_asuint32(portobj);
  }
  ns_listenelt_t *elt = nullptr;
  // Created with a null acl so that the conversion can store its result directly in the element;
  // ns_listenelt_destroy copes with the null if the conversion fails.
  qel_result_t result = ns_listenelt_create(mctx, port, nullptr, &elt);
  if (result != QEL_R_SUCCESS) return result;
  result = cfg_acl_fromconfig(cfg_tuple_get(listener, "acl"), config, ns_g_lctx, actx, mctx, 0, &elt->acl);
  if (result != QEL_R_SUCCESS) {
    ns_listenelt_destroy(elt);
    return result;
  }
  *target = elt;
  return QEL_R_SUCCESS;
}

// All or nothing: if one listener fails, the detach frees those already converted and *target
// stays null. A configuration list without members gives an empty list, which selects no address.
qel_result_t ns_listenlist_fromconfig(const cfg_obj_t *listenlist, const cfg_obj_t *config, cfg_aclconfctx_t *actx,
                                      qel_mem_t *mctx, ns_listenlist_t **target) {
  REQUIRE(target != nullptr && *target == nullptr);
  ns_listenlist_t *dlist = nullptr;
  qel_result_t result = ns_listenlist_create(mctx, &dlist);
  if (result != QEL_R_SUCCESS) return result;
  for (const cfg_listelt_t *e = cfg_list_first(listenlist); e != nullptr; e = cfg_list_next(e)) {
    ns_listenelt_t *delt = nullptr;
    result = ns_listenelt_fromconfig(cfg_listelt_value(e), config, actx, mctx, &delt);
    if (result != QEL_R_SUCCESS) {
      ns_listenlist_detach(&dlist);
      return result;
    }
    ns_listenlist_append(dlist, delt);
  }
  *target = dlist;
  return QEL_R_SUCCESS;
}

// Runs a full scan and then copies the fresh localhost and localnets lists to the server.
// match_mapped is the server's own setting and is put back, since the copy may overwrite it.
void scan_interfaces(ns_server_t *server, bool verbose) {
  bool match_mapped = server->aclenv.match_mapped;
  ns_interfacemgr_scan(server->interfacemgr, verbose);
  dns_aclenv_copy(&server->aclenv, ns_interfacemgr_getaclenv(server->interfacemgr));
  server->aclenv.match_mapped = match_mapped;
}

// Adds an element that matches just the one IPv6 address. The unspecified address is skipped with
// success, as is port 0 unless wcardport_ok is set. With it, port 0 is stored and do_scan takes it
// for any port, so a query source without a fixed port still matches a listener on 53.
qel_result_t add_listenelt(qel_mem_t *mctx, ns_listenlist_t *list, const qel_sockaddr_t *addr, bool wcardport_ok) {
  REQUIRE(qel_sockaddr_pf(addr) == AF_INET6);
  qel_sockaddr_t any_sa6;
  qel_sockaddr_any6(&any_sa6);
  in_port_t port = qel_sockaddr_getport(addr);
  if (qel_sockaddr_equal(&any_sa6, addr) || (port == 0 && !wcardport_ok)) return QEL_R_SUCCESS;
  dns_acl_t *src_acl = nullptr;
  qel_result_t result = dns_acl_create(mctx, 0, &src_acl);
  if (result != QEL_R_SUCCESS) return result;
  qel_netaddr_t netaddr;
  qel_netaddr_fromsockaddr(&netaddr, addr);
  result = dns_acl_addprefix(src_acl, &netaddr, 128, false);
  if (result == QEL_R_SUCCESS) {
    ns_listenelt_t *lelt = nullptr;
    result = ns_listenelt_create(mctx, port, src_acl, &lelt);
    if (result == QEL_R_SUCCESS) {
      // From here the list owns the element and its acl, so this path must return before the
      // detach below.
      ns_listenlist_append(list, lelt);
      return QEL_R_SUCCESS;
    }
  }
  dns_acl_detach(&src_acl);
  return result;
}

// Collects the local IPv6 addresses that the server itself sends from. On an error the list may be
// partly filled, and the caller is expected to discard it.
qel_result_t adjust_listenlist(ns_server_t *server, qel_mem_t *mctx, ns_listenlist_t *list) {
  // The IPv6 query sources of the views' resolvers, so that replies to them
  // are not taken for strays.
  for (dns_view_t *view = server->viewlist.head; view != nullptr; view = view->link.next) {
    dns_dispatch_t *disp6 =
        dns_view_resolver(view) != nullptr ? dns_resolver_dispatchv6(dns_view_resolver(view)) : nullptr;
    // The view has no resolver, or its resolver does not send over IPv6.
    if (disp6 == nullptr) continue;
    qel_sockaddr_t addr;
    qel_result_t result = dns_dispatch_getlocaladdress(disp6, &addr);
    if (result == QEL_R_SUCCESS) result = add_listenelt(mctx, list, &addr, true);
    if (result != QEL_R_SUCCESS) return result;
  }
  // The zones' IPv6 notify and transfer sources.
  if (server->zonemgr == nullptr) return QEL_R_SUCCESS;
  dns_zone_t *zone = nullptr;
  // Kept apart from the results inside the loop: running out of zones ends the walk and is not an
  // error.
  qel_result_t more = dns_zone_first(server->zonemgr, &zone);
  while (more == QEL_R_SUCCESS) {
    // Only zones of the views in service.
    dns_view_t *zoneview = dns_zone_getview(zone);
    bool ours = false;
    for (dns_view_t *v = server->viewlist.head; v != nullptr && !ours; v = v->link.next) ours = v == zoneview;
    if (ours) {
      // A notify or transfer source without a fixed port adds nothing, because port 0 is not
      // accepted here.
      qel_result_t result = add_listenelt(mctx, list, dns_zone_getnotifysrc6(zone), false);
      if (result != QEL_R_SUCCESS) return result;
      result = add_listenelt(mctx, list, dns_zone_getxfrsource6(zone), false);
      if (result != QEL_R_SUCCESS) return result;
    }
    dns_zone_t *next = nullptr;
    more = dns_zone_next(zone, &next);
    zone = next;
  }
  return QEL_R_SUCCESS;
}

// Meant to follow scan_interfaces, as it works on the listen-on lists and the wildcard interfaces
// already in place. If the list cannot be built, no adjusting scan runs and the open interfaces
// stay as they are.
void adjust_interfaces(ns_server_t *server, qel_mem_t *mctx) {
  ns_listenlist_t *list = nullptr;
  if (ns_listenlist_create(mctx, &list) != QEL_R_SUCCESS) return;
  if (adjust_listenlist(server, mctx, list) != QEL_R_SUCCESS) {
    ns_server_log(QEL_LOG_WARNING, "could not adjust the listen-on list; some interfaces may not work");
  } else {
    // Called even when the list came out empty, so that extra interfaces for sources no longer
    // configured are closed.
    ns_interfacemgr_adjust(server->interfacemgr, list, true);
  }
  ns_listenlist_detach(&list);
}

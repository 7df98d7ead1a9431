// Listen-on lists: ordered (port, address-match list) elements telling the
// interface manager where to answer. Lists are attached and detached only on
// the server task, in exclusive mode or under the interface manager's lock,
// so the count has no lock of its own.
#pragma once

#include <tarnsrv/types.h>

#include <cfg/aclconf.h>
#include <cfg/cfg.h>
#include <dns/acl.h>
#include <qel/sockaddr.h>

#include <cstdint>

struct ns_listenelt {
  qel_mem_t *mctx;
  in_port_t port;
  dns_acl_t *acl;
  ns_listenelt_t *next;
};

struct ns_listenlist {
  qel_mem_t *mctx;
  int refcount;
  ns_listenelt_t *head, *tail;
};

[[nodiscard]] qel_result_t ns_listenelt_create(qel_mem_t *mctx, in_port_t port, dns_acl_t *acl,
                                               ns_listenelt_t **target);
void ns_listenelt_destroy(ns_listenelt_t *elt);
[[nodiscard]] qel_result_t ns_listenlist_create(qel_mem_t *mctx, ns_listenlist_t **target);
void ns_listenlist_attach(ns_listenlist_t *source, ns_listenlist_t **target);
void ns_listenlist_detach(ns_listenlist_t **listp);
void ns_listenlist_append(ns_listenlist_t *list, ns_listenelt_t *elt);
[[nodiscard]] qel_result_t ns_listenlist_default(qel_mem_t *mctx, in_port_t port, bool enabled,
                                                 ns_listenlist_t **target);
[[nodiscard]] qel_result_t ns_listenlist_fromconfig(const cfg_obj_t *listenlist, const cfg_obj_t *config,
                                                    cfg_aclconfctx_t *actx, qel_mem_t *mctx,
                                                    ns_listenlist_t **target);
[[nodiscard]] qel_result_t ns_listenelt_fromconfig(const cfg_obj_t *listener, const cfg_obj_t *config,
                                                   cfg_aclconfctx_t *actx, qel_mem_t *mctx,
                                                   ns_listenelt_t **target);

// Interface scans and the IPv6 source-address adjustment of the server.
void scan_interfaces(ns_server_t *server, bool verbose);
void adjust_interfaces(ns_server_t *server, qel_mem_t *mctx);
// The elements adjust_interfaces hands over: the IPv6 notify and transfer
// sources of the zones of the server's views.
[[nodiscard]] qel_result_t adjust_listenlist(ns_server_t *server, qel_mem_t *mctx, ns_listenlist_t *list);
[[nodiscard]] qel_result_t add_listenelt(qel_mem_t *mctx, ns_listenlist_t *list, const qel_sockaddr_t *addr,
                                         bool wcardport_ok);

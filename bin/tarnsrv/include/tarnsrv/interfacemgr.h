// The interface manager: the listeners on the local addresses that the
// listen-on lists accept. Until request processing arrives it keeps the
// lists and opens nothing.
#pragma once

#include <tarnsrv/types.h>
#include <dns/dispatch.h>

#include <dns/acl.h>
#include <qel/socket.h>
#include <qel/taskmgr.h>

[[nodiscard]] qel_result_t ns_interfacemgr_create(qel_mem_t *mctx, qel_taskmgr_t *taskmgr,
                                                  qel_socketmgr_t *socketmgr, dns_dispatchmgr_t *dispatchmgr,
                                                  ns_interfacemgr_t **mgrp);
void ns_interfacemgr_shutdown(ns_interfacemgr_t *mgr);
void ns_interfacemgr_detach(ns_interfacemgr_t **mgrp);
void ns_interfacemgr_setlistenon4(ns_interfacemgr_t *mgr, ns_listenlist_t *value);
void ns_interfacemgr_setlistenon6(ns_interfacemgr_t *mgr, ns_listenlist_t *value);
// The lists kept (tests).
ns_listenlist_t *ns_interfacemgr_getlistenon4(ns_interfacemgr_t *mgr);
ns_listenlist_t *ns_interfacemgr_getlistenon6(ns_interfacemgr_t *mgr);
void ns_interfacemgr_scan(ns_interfacemgr_t *mgr, bool verbose);
void ns_interfacemgr_adjust(ns_interfacemgr_t *mgr, ns_listenlist_t *list, bool verbose);
dns_aclenv_t *ns_interfacemgr_getaclenv(ns_interfacemgr_t *mgr);

// The interface manager: one listening object (interface) per local address
// and port that the listen-on lists select. Each interface owns its UDP
// dispatchers, one client manager with one UDP client per dispatcher, and a
// TCP listening socket with its accepting client. Scans run on the server
// task in exclusive mode; each one refreshes the interfaces still wanted
// (generation by generation) and closes the others.
#pragma once

#include <tarnsrv/types.h>

#include <dns/acl.h>
#include <dns/dispatch.h>
#include <qel/sockaddr.h>
#include <qel/socket.h>
#include <qel/taskmgr.h>
#include <qel/thread_annotations.h>

#include <cstdint>
#include <cstdio>

struct ns_clientmgr;
struct ns_interface;
using ns_interface_t = struct ns_interface;

#define NS_INTERFACEMGR_MAGIC 0x49464D47u  // "IFMG"
#define NS_INTERFACE_MAGIC 0x493A2D29u     // "I:-)"

#define NS_INTERFACEFLAG_ANYADDR 0x01u  // bound to "::", serving every IPv6 address
#define NS_INTERFACE_MAXUDPDISP 128u

struct ns_interface {
  unsigned int magic;
  ns_interfacemgr_t *mgr;
  qel::mutex lock;
  int references QEL_GUARDED_BY(lock) = 1;
  unsigned int generation;
  qel_sockaddr_t addr;
  unsigned int flags;
  char name[32];
  dns_dispatch_t *udpdispatch[NS_INTERFACE_MAXUDPDISP];
  qel_socket_t *tcpsocket;
  int ntcptarget;
  int ntcpcurrent;
  int nudpdispatch;
  struct ns_clientmgr *clientmgr;
  struct {
    ns_interface_t *prev;
    ns_interface_t *next;
  } link;
};

[[nodiscard]] qel_result_t ns_interfacemgr_create(qel_mem_t *mctx, qel_taskmgr_t *taskmgr,
                                                  qel_socketmgr_t *socketmgr, dns_dispatchmgr_t *dispatchmgr,
                                                  ns_interfacemgr_t **mgrp);
void ns_interfacemgr_attach(ns_interfacemgr_t *source, ns_interfacemgr_t **target);
void ns_interfacemgr_detach(ns_interfacemgr_t **mgrp);
// Closes every interface.
void ns_interfacemgr_shutdown(ns_interfacemgr_t *mgr);
void ns_interfacemgr_setlistenon4(ns_interfacemgr_t *mgr, ns_listenlist_t *value);
void ns_interfacemgr_setlistenon6(ns_interfacemgr_t *mgr, ns_listenlist_t *value);
// The lists kept (tests).
ns_listenlist_t *ns_interfacemgr_getlistenon4(ns_interfacemgr_t *mgr);
ns_listenlist_t *ns_interfacemgr_getlistenon6(ns_interfacemgr_t *mgr);
// A full scan: localhost and localnets rebuilt, interfaces opened and closed.
void ns_interfacemgr_scan(ns_interfacemgr_t *mgr, bool verbose);
// An adjusting scan: UDP-only interfaces for the extra list's addresses.
void ns_interfacemgr_adjust(ns_interfacemgr_t *mgr, ns_listenlist_t *list, bool verbose);
dns_aclenv_t *ns_interfacemgr_getaclenv(ns_interfacemgr_t *mgr);
void ns_interfacemgr_dumprecursing(FILE *f, ns_interfacemgr_t *mgr);
// In exclusive mode, before the server lets views go: the clients give back the views they kept.
void ns_interfacemgr_releaseviews(ns_interfacemgr_t *mgr);
// Whether the address and port are among those listened on (the port of the
// first listen-on element that selected the address).
bool ns_interfacemgr_listeningon(ns_interfacemgr_t *mgr, const qel_sockaddr_t *addr);
// The open interfaces in order (tests): the first, or the one after ifp.
ns_interface_t *ns_interfacemgr_firstinterface(ns_interfacemgr_t *mgr);
ns_interface_t *ns_interfacemgr_nextinterface(ns_interface_t *ifp);

void ns_interface_attach(ns_interface_t *source, ns_interface_t **target);
void ns_interface_detach(ns_interface_t **targetp);
void ns_interface_shutdown(ns_interface_t *ifp);

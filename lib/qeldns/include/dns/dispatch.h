// The dispatch manager: what every outgoing-query dispatcher shares (the
// blackhole list, the ports it may use, the resolver counters). The UDP and
// TCP dispatchers themselves come with recursion.
//
//   dns_dispatchmgr_create(mctx, entropy, &mgr);
//   dns_dispatchmgr_setavailports(mgr, v4ports, v6ports);   // copied
#pragma once

#include <dns/acl.h>
#include <dns/types.h>
#include <qel/mem.h>
#include <qel/stats.h>

#include <netinet/in.h>

struct dns_dispatchmgr;
using dns_dispatchmgr_t = struct dns_dispatchmgr;
struct qel_entropy;
using qel_entropy_t = struct qel_entropy;
struct qel_portset;
using qel_portset_t = struct qel_portset;

[[nodiscard]] qel_result_t dns_dispatchmgr_create(qel_mem_t *mctx, qel_entropy_t *entropy, dns_dispatchmgr_t **mgrp);
void dns_dispatchmgr_destroy(dns_dispatchmgr_t **mgrp);
// The resolver counters, attached.
void dns_dispatchmgr_setstats(dns_dispatchmgr_t *mgr, qel_stats_t *stats);
qel_stats_t *dns_dispatchmgr_getstats(dns_dispatchmgr_t *mgr);
// Attached; null clears.
void dns_dispatchmgr_setblackhole(dns_dispatchmgr_t *mgr, dns_acl_t *blackhole);
dns_acl_t *dns_dispatchmgr_getblackhole(dns_dispatchmgr_t *mgr);
// Both sets are copied; null means no port of that family.
[[nodiscard]] qel_result_t dns_dispatchmgr_setavailports(dns_dispatchmgr_t *mgr, qel_portset_t *v4portset,
                                                         qel_portset_t *v6portset);
// Whether a port may be used for the family (AF_INET or AF_INET6).
bool dns_dispatchmgr_isavailport(dns_dispatchmgr_t *mgr, int family, in_port_t port);
unsigned int dns_dispatchmgr_navailports(dns_dispatchmgr_t *mgr, int family);

// ---- UDP dispatchers ----
// A dispatcher owns one UDP socket bound to a local address. The daemon's
// interfaces receive requests on it; what arrives for outgoing queries is
// handed back with dns_dispatch_importrecv (discarded until recursion comes).
//
//   dns_dispatch_t *disp = nullptr;
//   dns_dispatch_getudp_dup(mgr, sockmgr, taskmgr, &addr, 4096, 1000, 32768, 8219, 8237,
//                           DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_IPV4, 0x1e, &disp, nullptr);
//   qel_socket_t *sock = dns_dispatch_getsocket(disp);   // borrowed
//   dns_dispatch_detach(&disp);
struct dns_dispatch;
using dns_dispatch_t = struct dns_dispatch;
struct qel_socketmgr;
using qel_socketmgr_t = struct qel_socketmgr;
struct qel_taskmgr;
using qel_taskmgr_t = struct qel_taskmgr;
struct qel_socket;
using qel_socket_t = struct qel_socket;
struct qel_socketevent;
using qel_socketevent_t = struct qel_socketevent;
struct qel_sockaddr_t;

#define DNS_DISPATCHATTR_PRIVATE 0x00000001u
#define DNS_DISPATCHATTR_TCP 0x00000002u
#define DNS_DISPATCHATTR_UDP 0x00000004u
#define DNS_DISPATCHATTR_IPV4 0x00000008u
#define DNS_DISPATCHATTR_IPV6 0x00000010u
#define DNS_DISPATCHATTR_NOLISTEN 0x00000020u
#define DNS_DISPATCHATTR_EXCLUSIVE 0x00000040u

// A UDP dispatcher on localaddr. With dup_dispatch (one serving the same
// address), the new one receives on its own socket duplicated from that one,
// so several dispatchers serve one address and port in parallel. The sizes
// bound the outgoing-query tables (kept for when recursion comes). attributes
// must name UDP and the address's family. Failures: the socket's create or
// bind result, QEL_R_NOMEMORY, QEL_R_NOTIMPLEMENTED for a TCP dispatcher.
[[nodiscard]] qel_result_t dns_dispatch_getudp_dup(dns_dispatchmgr_t *mgr, qel_socketmgr_t *sockmgr,
                                                   qel_taskmgr_t *taskmgr, const qel_sockaddr_t *localaddr,
                                                   unsigned int buffersize, unsigned int maxbuffers,
                                                   unsigned int maxrequests, unsigned int buckets,
                                                   unsigned int increment, unsigned int attributes,
                                                   unsigned int mask, dns_dispatch_t **dispp,
                                                   dns_dispatch_t *dup_dispatch);
void dns_dispatch_attach(dns_dispatch_t *disp, dns_dispatch_t **dispp);
// The last detach closes the socket.
void dns_dispatch_detach(dns_dispatch_t **dispp);
// The dispatcher's socket, borrowed (attach it to keep it).
qel_socket_t *dns_dispatch_getsocket(dns_dispatch_t *disp);
unsigned int dns_dispatch_getattributes(dns_dispatch_t *disp);
// The bits of mask take their values from attributes.
void dns_dispatch_changeattributes(dns_dispatch_t *disp, unsigned int attributes, unsigned int mask);
// A response that arrived on the socket of a request receiver: given to the
// dispatcher's outgoing queries. None exist yet, so it is counted and
// dropped; the event stays the caller's.
void dns_dispatch_importrecv(dns_dispatch_t *disp, qel_socketevent_t *event);
// Responses handed over by dns_dispatch_importrecv (tests).
unsigned int dns_dispatch_importcount(dns_dispatch_t *disp);

// Dispatchers for the queries the suite sends. The dispatch manager holds
// what every dispatcher shares (the blackhole list, the ports it may use, the
// resolver counters) and lists its UDP dispatchers by local address, so that a
// query source equal to a listening address shares that socket. A dispatcher
// sends queries and hands each reply to the query entry it belongs to.
//
//   dns_dispatchmgr_create(mctx, entropy, &mgr);
//   dns_dispatchmgr_setavailports(mgr, v4ports, v6ports);   // copied
//   dns_dispatch_getudp(mgr, sockmgr, taskmgr, &any4, 4096, 4096, 32768, 16411, 16433,
//                       DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_IPV4 | DNS_DISPATCHATTR_RANDOMPORT,
//                       30, &disp);
//   dns_dispatch_addquery(disp, &server, task, reply_action, arg, &id, &entry);
//   ... write id into the message; dns_dispatch_send(entry, &wire);
//   reply_action: a dns_dispatchevent_t; dns_dispatch_waitnext(entry, &ev) to keep
//   waiting after a reply that does not fit, dns_dispatch_removequery(&entry, &ev) to end.
#pragma once

#include <dns/acl.h>
#include <dns/types.h>
#include <qel/buffer.h>
#include <qel/event.h>
#include <qel/mem.h>
#include <qel/region.h>
#include <qel/sockaddr.h>
#include <qel/stats.h>
#include <qel/time.h>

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
// Both sets are copied; null means no port of that family. Until they are
// set, random ports are drawn from 1024-65535.
[[nodiscard]] qel_result_t dns_dispatchmgr_setavailports(dns_dispatchmgr_t *mgr, qel_portset_t *v4portset,
                                                         qel_portset_t *v6portset);
// Whether a port may be used for the family (AF_INET or AF_INET6).
bool dns_dispatchmgr_isavailport(dns_dispatchmgr_t *mgr, int family, in_port_t port);
unsigned int dns_dispatchmgr_navailports(dns_dispatchmgr_t *mgr, int family);

// ---- dispatchers ----
// A UDP dispatcher owns a socket bound to a local address (or, with random
// ports, one socket per query). The daemon's interfaces receive requests on
// theirs (attribute NOLISTEN: the clients read the socket) and hand the
// replies that arrive there back with dns_dispatch_importrecv.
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
struct qel_task;
using qel_task_t = struct qel_task;
struct dns_dispentry;
using dns_dispentry_t = struct dns_dispentry;

#define DNS_DISPATCHATTR_PRIVATE 0x00000001u
#define DNS_DISPATCHATTR_TCP 0x00000002u
#define DNS_DISPATCHATTR_UDP 0x00000004u
#define DNS_DISPATCHATTR_IPV4 0x00000008u
#define DNS_DISPATCHATTR_IPV6 0x00000010u
#define DNS_DISPATCHATTR_NOLISTEN 0x00000020u
#define DNS_DISPATCHATTR_EXCLUSIVE 0x00000040u  // a socket of its own per query
#define DNS_DISPATCHATTR_RANDOMPORT 0x00000200u  // with local port 0: a random port per query

// The reply (or failure) of one query entry, to the entry's task. ev_sender
// is the entry, ev_arg the addquery argument. One is outstanding per entry at
// a time: give it back with dns_dispatch_waitnext or dns_dispatch_removequery.
#define DNS_EVENT_DISPATCH (QEL_EVENTCLASS(4) + 2)  // 0x40002

struct dns_dispatchevent {
  qel_event_t ev;        // first, so that the event converts
  qel_result_t result;   // QEL_R_SUCCESS: a datagram in buffer; else why the entry failed
                         // (QEL_R_CONNREFUSED, QEL_R_HOSTUNREACH, QEL_R_NETUNREACH, QEL_R_EOF,
                         // DNS_R_FORMERR for a short TCP message, QEL_R_CANCELED)
  qel_buffer_t buffer;   // a copy of the reply (at most buffersize bytes), used part
  qel_sockaddr_t addr;   // where it came from
  qel_time_t arrival;    // when it was read
  dns_messageid_t id;    // the entry's query id
  unsigned int attributes;  // QEL_SOCKEVENTATTR_TRUNC when the datagram was cut
};
using dns_dispatchevent_t = struct dns_dispatchevent;

// A UDP dispatcher on localaddr for outgoing queries. With a nonzero port an
// existing UDP dispatcher of the manager on the same address and port whose
// attributes under mask equal these (NOLISTEN aside) is returned, attached;
// with port 0 only one made by an identical call. Port 0 with RANDOMPORT or
// EXCLUSIVE opens a socket per query on a port drawn from the manager's set
// (a specific address is bound once here, so a non-local one fails now);
// port 0 without them binds one socket to a port the kernel picks.
// buffersize is the largest reply read, maxbuffers bounds replies held in
// events, maxrequests the outstanding entries; buckets and increment size the
// entry table. attributes must name UDP and the address's family. Failures:
// the bind result (QEL_R_ADDRINUSE, QEL_R_ADDRNOTAVAIL, QEL_R_NOPERM),
// QEL_R_FAMILYNOSUPPORT, QEL_R_NOMEMORY.
[[nodiscard]] qel_result_t dns_dispatch_getudp(dns_dispatchmgr_t *mgr, qel_socketmgr_t *sockmgr,
                                               qel_taskmgr_t *taskmgr, const qel_sockaddr_t *localaddr,
                                               unsigned int buffersize, unsigned int maxbuffers,
                                               unsigned int maxrequests, unsigned int buckets,
                                               unsigned int increment, unsigned int attributes,
                                               unsigned int mask, dns_dispatch_t **dispp);
// A TCP dispatcher: one connection from localaddr (null: any address of the
// destination's family; the kernel picks the port) to destaddr, started now.
// Messages go and come with a two-byte length in front; a reply longer than
// buffersize (at most 65535) ends the connection's entries. The entry calls
// are those of UDP; addquery's destination must be destaddr. Connect, read and
// write failures come back as the results of the entries' events.
[[nodiscard]] qel_result_t dns_dispatch_gettcp(dns_dispatchmgr_t *mgr, qel_socketmgr_t *sockmgr,
                                               qel_taskmgr_t *taskmgr, const qel_sockaddr_t *localaddr,
                                               const qel_sockaddr_t *destaddr, unsigned int buffersize,
                                               unsigned int maxbuffers, unsigned int maxrequests,
                                               unsigned int attributes, dns_dispatch_t **dispp);
// A UDP dispatcher on localaddr for the daemon's interfaces. With dup_dispatch (one serving the same
// address), the new one receives on its own socket bound beside that one
// (reuse-port: the kernel spreads datagrams over them), so several
// dispatchers serve one address and port in parallel; an address that anyone
// else holds is refused (QEL_R_ADDRINUSE) rather than shared; a
// dispatcher and its duplicates share one entry table (a reply read on any of
// their sockets reaches its query). The sizes are those of dns_dispatch_getudp.
// attributes must name UDP and the address's family. Failures: the socket's
// create or bind result, QEL_R_NOMEMORY, QEL_R_NOTIMPLEMENTED for a TCP
// dispatcher.
[[nodiscard]] qel_result_t dns_dispatch_getudp_dup(dns_dispatchmgr_t *mgr, qel_socketmgr_t *sockmgr,
                                                   qel_taskmgr_t *taskmgr, const qel_sockaddr_t *localaddr,
                                                   unsigned int buffersize, unsigned int maxbuffers,
                                                   unsigned int maxrequests, unsigned int buckets,
                                                   unsigned int increment, unsigned int attributes,
                                                   unsigned int mask, dns_dispatch_t **dispp,
                                                   dns_dispatch_t *dup_dispatch);
void dns_dispatch_attach(dns_dispatch_t *disp, dns_dispatch_t **dispp);
// The last detach (entries hold references too) closes the sockets.
void dns_dispatch_detach(dns_dispatch_t **dispp);
// The dispatcher's socket, borrowed (attach it to keep it); null for one
// that opens a socket per query.
qel_socket_t *dns_dispatch_getsocket(dns_dispatch_t *disp);
unsigned int dns_dispatch_getattributes(dns_dispatch_t *disp);
// The bits of mask take their values from attributes.
void dns_dispatch_changeattributes(dns_dispatch_t *disp, unsigned int attributes, unsigned int mask);
// The address and port bound (port 0 for one that opens a socket per query).
[[nodiscard]] qel_result_t dns_dispatch_getlocaladdress(dns_dispatch_t *disp, qel_sockaddr_t *addrp);
// A response that arrived on the socket of a request receiver (a client of
// a NOLISTEN dispatcher): copied and matched against the entries of the
// dispatcher and of its duplicates; unmatched ones are counted "Mismatch"
// and dropped. The event stays the caller's.
void dns_dispatch_importrecv(dns_dispatch_t *disp, qel_socketevent_t *event);
// Responses handed over by dns_dispatch_importrecv (tests).
unsigned int dns_dispatch_importcount(dns_dispatch_t *disp);

// ---- query entries ----
// A new entry waiting for replies from destaddr, with a random query id
// (*idp) unused for that destination on that socket. A dispatcher that opens
// a socket per query opens it here. Replies go to `task` as
// DNS_EVENT_DISPATCH with `action` and `arg`. Failures: QEL_R_QUOTA past
// maxrequests, DNS_R_BLACKHOLED when the blackhole list matches destaddr, a
// socket failure (counted "QuerySockFail"), QEL_R_NOMEMORY.
// The entry holds a reference on the dispatcher.
[[nodiscard]] qel_result_t dns_dispatch_addquery(dns_dispatch_t *disp, const qel_sockaddr_t *destaddr,
                                                 qel_task_t *task, qel_taskaction_t action, void *arg,
                                                 dns_messageid_t *idp, dns_dispentry_t **entryp);
// Send a message whose first two bytes are the entry's id to its destination
// (the bytes are copied). A soft error of the send (QEL_R_CONNREFUSED,
// QEL_R_HOSTUNREACH, QEL_R_NETUNREACH, no buffer space, not permitted) comes
// back as the result of the entry's event; other failures are returned.
[[nodiscard]] qel_result_t dns_dispatch_send(dns_dispentry_t *entry, const qel_region_t *region);
// Free the entry's event and keep waiting: a reply its owner rejected does
// not end the query. The next reply, if one is already held, comes at once.
void dns_dispatch_waitnext(dns_dispentry_t *entry, dns_dispatchevent_t **eventp);
// Stop waiting, free the event given (may be null) and any not yet
// delivered, close a per-query socket. No event of the entry runs after it
// returns when called on the entry's task.
void dns_dispatch_removequery(dns_dispentry_t **entryp, dns_dispatchevent_t **eventp);

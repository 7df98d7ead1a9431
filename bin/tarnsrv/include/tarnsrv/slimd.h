// The lightweight resolver service: managers (one per "slimr" statement),
// listeners (one UDP socket per address), client managers (one task each, two
// per listener) and their client slots, and the search lists that relative
// names are tried against.
//
//   ns_slimsearchctx_t sctx;
//   ns_slimsearchctx_init(&sctx, manager->search, qname, manager->ndots);
//   do { ns_slimsearchctx_current(&sctx, candidate); ... } while (ns_slimsearchctx_next(&sctx) == QEL_R_SUCCESS);
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include <cfg/cfg.h>
#include <dns/adb.h>
#include <dns/byaddr.h>
#include <dns/fixedname.h>
#include <dns/lookup.h>
#include <dns/name.h>
#include <dns/view.h>
#include <qel/buffer.h>
#include <qel/list.h>
#include <qel/mem.h>
#include <qel/mutex.h>
#include <qel/netaddr.h>
#include <qel/sockaddr.h>
#include <qel/socket.h>
#include <qel/task.h>
#include <slimr/addr.h>
#include <slimr/conf.h>
#include <slimr/context.h>
#include <slimr/protocol.h>
#include <slimr/slimpacket.h>

// ---- search lists ----

#define NS_SLIMSEARCHLIST_MAGIC 0x534D534CU  // SMSL

struct ns_slimsearchname;
using ns_slimsearchname_t = struct ns_slimsearchname;
struct ns_slimsearchname {
  dns_name_t name;  // a deep copy owned by the list
  QEL_LINK(ns_slimsearchname_t) link;
};

struct ns_slimsearchlist {
  unsigned int magic;
  qel_mutex_t lock;  // guards refs
  qel_mem_t *mctx;
  unsigned int refs;
  QEL_LIST(ns_slimsearchname_t) names;
};
using ns_slimsearchlist_t = struct ns_slimsearchlist;

struct ns_slimsearchctx {
  const dns_name_t *relname;         // borrowed
  ns_slimsearchname_t *searchname;   // the current entry, or none
  unsigned int ndots;
  ns_slimsearchlist_t *list;         // borrowed; none when only the exact candidate applies
  bool doneexact;
  bool exactfirst;
};
using ns_slimsearchctx_t = struct ns_slimsearchctx;

[[nodiscard]] qel_result_t ns_slimsearchlist_create(qel_mem_t *mctx, ns_slimsearchlist_t **listp);
void ns_slimsearchlist_attach(ns_slimsearchlist_t *source, ns_slimsearchlist_t **target);
void ns_slimsearchlist_detach(ns_slimsearchlist_t **listp);
[[nodiscard]] qel_result_t ns_slimsearchlist_append(ns_slimsearchlist_t *list, const dns_name_t *name);

void ns_slimsearchctx_init(ns_slimsearchctx_t *sctx, ns_slimsearchlist_t *list, const dns_name_t *name,
                           unsigned int ndots);
void ns_slimsearchctx_first(ns_slimsearchctx_t *sctx);
[[nodiscard]] qel_result_t ns_slimsearchctx_next(ns_slimsearchctx_t *sctx);
[[nodiscard]] qel_result_t ns_slimsearchctx_current(ns_slimsearchctx_t *sctx, dns_name_t *absname);

// ---- managers and listeners ----

#define NS_SLIMDMANAGER_MAGIC 0x534D5244U   // SMRD
#define NS_SLIMRLISTENER_MAGIC 0x534D524CU  // SMRL

struct ns_slimdclientmgr;
using ns_slimdclientmgr_t = struct ns_slimdclientmgr;
struct ns_slimdclient;
using ns_slimdclient_t = struct ns_slimdclient;

struct ns_slimdmanager {
  unsigned int magic;
  qel_mutex_t lock;  // guards refs
  dns_view_t *view;
  ns_slimsearchlist_t *search;
  std::uint32_t ndots;
  qel_mem_t *mctx;
  unsigned int refs;
};
using ns_slimdmanager_t = struct ns_slimdmanager;

struct ns_slimrlistener;
using ns_slimrlistener_t = struct ns_slimrlistener;
struct ns_slimrlistener {
  unsigned int magic;
  qel_mutex_t lock;  // guards refs and cmgrs
  qel_mem_t *mctx;
  qel_sockaddr_t address;
  ns_slimdmanager_t *manager;
  qel_socket_t *sock;
  unsigned int refs;
  QEL_LINK(ns_slimrlistener_t) link;
  QEL_LIST(ns_slimdclientmgr_t) cmgrs;
};

[[nodiscard]] qel_result_t ns_slimdmanager_create(qel_mem_t *mctx, const cfg_obj_t *slimr,
                                                  ns_slimdmanager_t **managerp);
void ns_slimdmanager_attach(ns_slimdmanager_t *source, ns_slimdmanager_t **targetp);
void ns_slimdmanager_detach(ns_slimdmanager_t **managerp);
void ns_slimrlistener_attach(ns_slimrlistener_t *source, ns_slimrlistener_t **targetp);
void ns_slimrlistener_detach(ns_slimrlistener_t **listenerp);
void ns_slimrlistener_linkcm(ns_slimrlistener_t *listener, ns_slimdclientmgr_t *cm);
void ns_slimrlistener_unlinkcm(ns_slimrlistener_t *listener, ns_slimdclientmgr_t *cm);

// The protocol library's allocation hooks; the argument is a qel_mem_t.
void *ns__zavade_memalloc(void *arg, size_t size);
void ns__zavade_memfree(void *arg, void *mem, size_t size);

// The configuration text made from a parsed resolver file, appended to b.
[[nodiscard]] qel_result_t ns_zavade_conftext(const slimr_conf_t *conf, qel_buffer_t *b);

// ---- client managers and clients ----

#define NS_SLIMDCLIENTMGR_FLAGRECVPENDING 0x00000001U
#define NS_SLIMDCLIENTMGR_FLAGSHUTTINGDOWN 0x00000002U

struct ns_slimdclientmgr {
  ns_slimrlistener_t *listener;
  qel_mem_t *mctx;
  qel_socket_t *sock;
  dns_view_t *view;  // borrowed from the manager
  slimr_context_t *slimr;
  qel_task_t *task;
  unsigned int flags;
  QEL_LINK(ns_slimdclientmgr_t) link;
  QEL_LIST(ns_slimdclient_t) idle;
  QEL_LIST(ns_slimdclient_t) running;
};

#define NS_SLIMDCLIENT_STATEIDLE 1
#define NS_SLIMDCLIENT_STATERECV 2
#define NS_SLIMDCLIENT_STATERECVDONE 3
#define NS_SLIMDCLIENT_STATESEND 5

struct ns_slimdclient {
  qel_sockaddr_t address;
  struct in6_pktinfo pktinfo;
  bool pktinfo_valid;
  ns_slimdclientmgr_t *clientmgr;
  QEL_LINK(ns_slimdclient_t) link;
  unsigned int state;
  unsigned char buffer[SLIMR_RECV_LENGTH];
  std::uint32_t recvlength;
  slimr_slimpacket_t pkt;
  unsigned char *sendbuf;
  std::uint32_t sendlength;
  qel_buffer_t recv_buffer;  // over buffer, for the name texts of a reply
  // The search of a request by name.
  dns_fixedname_t query_name;
  ns_slimsearchctx_t searchctx;
  // Addresses by name.
  dns_adbfind_t *find;
  dns_adbfind_t *v4find;
  dns_adbfind_t *v6find;
  unsigned int find_wanted;
  dns_fixedname_t target_name;
  slimr_gabnresponse_t gabn;
  // Name by address.
  slimr_gnbaresponse_t gnba;
  dns_byaddr_t *byaddr;
  unsigned int byaddr_options;
  qel_netaddr_t na;
  // Records by name.
  slimr_grbnresponse_t grbn;
  dns_lookup_t *lookup;
  std::uint16_t rdtype;
  // Reply arrays shared by the request kinds.
  char *aliases[SLIMR_MAX_ALIASES];
  std::uint16_t aliaslen[SLIMR_MAX_ALIASES];
  slimr_addr_t addrs[SLIMR_MAX_ADDRS];
};

[[nodiscard]] qel_result_t ns_slimdclientmgr_create(ns_slimrlistener_t *listener, unsigned int nclients,
                                                    qel_taskmgr_t *taskmgr);
[[nodiscard]] qel_result_t ns_slimdclient_startrecv(ns_slimdclientmgr_t *cm);
void ns_slimdclient_recv(qel_task_t *task, qel_event_t *ev);
void ns_slimdclient_send(qel_task_t *task, qel_event_t *ev);
[[nodiscard]] qel_result_t ns_slimdclient_sendreply(ns_slimdclient_t *client, qel_region_t *r);
void ns_slimdclient_stateidle(ns_slimdclient_t *client);
void ns_slimdclient_initialize(ns_slimdclient_t *client, ns_slimdclientmgr_t *cm);
void ns_slimdclient_errorpktsend(ns_slimdclient_t *client, std::uint32_t result);
// Sets the reply header fields, hands the rendered datagram b to the socket and
// owns it from there: on a failed send it is released and the error reply 5 goes.
void ns_slimdclient_sendrendered(ns_slimdclient_t *client, slimr_buffer_t *b);
void ns_slimdclient_replyheader(ns_slimdclient_t *client, std::uint32_t result);
void ns_slimdclient_processnoop(ns_slimdclient_t *client, slimr_buffer_t *b);
void ns_slimdclient_processgabn(ns_slimdclient_t *client, slimr_buffer_t *b);
void ns_slimdclient_processgnba(ns_slimdclient_t *client, slimr_buffer_t *b);
void ns_slimdclient_processgrbn(ns_slimdclient_t *client, slimr_buffer_t *b);
// The request's name text (no origin: a final dot makes it absolute) into
// the client's query name, and the search over it set up.
[[nodiscard]] qel_result_t ns_slimdclient_startsearch(ns_slimdclient_t *client, const char *text,
                                                      unsigned int len);
// Clears the alias and address arrays and starts the text buffer over the
// client's buffer (the request in it has been decoded by then).
void ns_slimdclient_resetreply(ns_slimdclient_t *client);
// Appends a name's text without its final dot to the client's text buffer.
[[nodiscard]] qel_result_t ns_slimdclient_nametext(ns_slimdclient_t *client, const dns_name_t *name, char **textp,
                                                   std::uint16_t *lenp);
void ns_slimdclient_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Clients: the daemon's unit of work for DNS requests. A client has its own
// task, timer, request message, receive buffer and query state; it takes one
// request at a time from one UDP dispatcher or from TCP connections of one
// interface, carries it through intake and a request handler, sends the
// response and waits for the next request. Every interface has one client
// manager that makes its clients and reuses idle ones.
//
// A client is never torn down directly: whoever wants it to stop lowers its
// wanted state (newstate) and runs the exit check, which moves it only when
// none of its operations is outstanding.
#pragma once

#include <tarnsrv/types.h>
#include <tarnsrv/query.h>

#include <dns/acl.h>
#include <dns/clientinfo.h>
#include <dns/dispatch.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rcode.h>
#include <dns/rdataset.h>
#include <dns/tcpmsg.h>
#include <dns/tsig.h>
#include <dns/types.h>
#include <dns/view.h>
#include <qel/event.h>
#include <qel/log.h>
#include <qel/mem.h>
#include <qel/netaddr.h>
#include <qel/quota.h>
#include <qel/sockaddr.h>
#include <qel/socket.h>
#include <qel/stdtime.h>
#include <qel/task.h>
#include <qel/thread_annotations.h>
#include <qel/timer.h>

#include <netinet/in.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

struct ns_interface;
using ns_interface_t = struct ns_interface;
struct ns_client;
using ns_client_t = struct ns_client;
struct ns_clientmgr;
using ns_clientmgr_t = struct ns_clientmgr;

#define NS_CLIENT_MAGIC 0x4E534363u     // "NSCc"
#define NS_CLIENTMGR_MAGIC 0x4E53436Du  // "NSCm"
#define NS_CLIENT_VALID(c) ((c) != nullptr && (c)->magic == NS_CLIENT_MAGIC)

// The client's control (start) event.
#define NS_EVENT_CLIENTCONTROL (NS_EVENTCLASS + 1)

// Client states; a smaller value is further towards the end.
#define NS_CLIENTSTATE_FREED 0
#define NS_CLIENTSTATE_INACTIVE 1
#define NS_CLIENTSTATE_READY 2
#define NS_CLIENTSTATE_READING 3
#define NS_CLIENTSTATE_WORKING 4
#define NS_CLIENTSTATE_RECURSING 5
#define NS_CLIENTSTATE_MAX 9  // newstate: no change wanted

// Client attributes.
#define NS_CLIENTATTR_TCP 0x001u
#define NS_CLIENTATTR_RA 0x002u
#define NS_CLIENTATTR_PKTINFO 0x004u
#define NS_CLIENTATTR_MULTICAST 0x008u
#define NS_CLIENTATTR_WANTDNSSEC 0x010u
#define NS_CLIENTATTR_WANTNSID 0x020u
#define NS_CLIENTATTR_FILTER_AAAA 0x040u
#define NS_CLIENTATTR_FILTER_AAAA_RC 0x080u
#define NS_CLIENTATTR_WANTAD 0x100u

// Buffer sizes.
#define NS_CLIENT_RECV_BUFSIZE 4096u
#define NS_CLIENT_SEND_BUFSIZE 4096u
#define NS_CLIENT_TCP_BUFSIZE 65537u  // 2-byte length and a message of at most 65535

// Memory contexts shared by the clients of one manager.
#define NS_CLIENT_NMCTXS 100u

// The time-out of a TCP connection waiting for the next request, and of a
// NOTIFY, UPDATE or recursion, in seconds.
#define NS_CLIENT_TCPTIMEOUT 30u
#define NS_CLIENT_REQTIMEOUT 60u

using ns_clientnext_t = void (*)(ns_client_t *client);
using ns_clientshutdown_t = void (*)(void *arg, qel_result_t result);

// A list link: both words all-ones when the record is on no list.
struct ns_clientlink {
  ns_client_t *prev;
  ns_client_t *next;
};

struct ns_clientlist {
  ns_client_t *head;
  ns_client_t *tail;
};

struct ns_client {
  unsigned int magic;
  qel_mem_t *mctx;
  ns_clientmgr_t *manager;
  int state;
  int newstate;
  int naccepts;
  int nreads;
  int nsends;
  int nrecvs;
  int nupdates;
  int nctls;
  int references;
  bool needshutdown;  // shut the task down when idle (client-test mode)
  unsigned int attributes;
  qel_task_t *task;
  dns_view_t *view;  // the request's: keptview, borrowed
  // The view of the last request, still attached: the next request of the same
  // view borrows it, so a request counts no reference on the view, whose count
  // every worker would write. Given back when the server lets its views go
  // (ns_clientmgr_releaseviews) and when the client stops listening.
  dns_view_t *keptview;
  bool dropview;  // the server let the views go during this request
  dns_dispatch_t *dispatch;
  qel_socket_t *udpsocket;
  qel_socket_t *tcplistener;
  qel_socket_t *tcpsocket;
  unsigned char *tcpbuf;  // TCP: the response block, kept while the connection is open
  bool tcpmsg_valid;
  qel_timer_t *timer;
  bool timerset;
  bool relisten;  // the timer retries a receive or accept that could not go on
  dns_message_t *message;
  qel_socketevent_t *sendevent;
  qel_socketevent_t *recvevent;
  unsigned char *recvbuf;
  dns_rdataset_t *opt;
  std::uint16_t udpsize;
  std::uint16_t extflags;
  std::int16_t ednsversion;  // -1 without EDNS
  ns_clientnext_t next;
  ns_clientshutdown_t shutdown;
  void *shutdown_arg;
  ns_query_t query;
  qel_stdtime_t requesttime;
  qel_stdtime_t now;
  dns_name_t *signer;          // the signer's name when the signature is valid
  bool mortal;
  qel_quota_t *tcpquota;
  qel_quota_t *recursionquota;
  ns_interface_t *interface;
  qel_sockaddr_t peeraddr;
  bool peeraddr_valid;
  // Made with the peer address, once per datagram or connection, for the
  // access checks and the send path.
  qel_netaddr_t peernetaddr;      // the peer address without its port
  int dropport;                   // ns_client_dropport of the peer's port
  bool blackholed;                // the blackhole list matches the peer
  const dns_acl_t *blackholeacl;  // the list that verdict was made with (only compared)
  qel_netaddr_t destaddr;
  struct in6_pktinfo pktinfo;
  int filter_aaaa;  // 0 off, 1 filter, 2 filter even when it breaks DNSSEC
  // From here on, what an ordinary UDP answer never touches: kept apart, so
  // that the fields above share fewer cache lines.
  struct {
    qel_sockaddr_t addr;
    qel_stdtime_t time;
    dns_messageid_t id;
  } formerrcache;
  dns_tcpmsg_t tcpmsg;
  dns_fixedname_t signername;  // the signer's name, when there is one
  qel_event_t ctlevent;
  ns_clientlink link;      // manager's clients
  ns_clientlink rlink;     // manager's recursing list
  ns_clientlink ilink;     // manager's inactive queue
  // The idle TCP connections (tcpidle.cpp), under that list's lock.
  ns_clientlink idlelink;
  bool tcpidle;     // on that list
  bool tcpevicted;  // chosen to make room; its timer is about to fire
};

struct ns_clientmgr {
  unsigned int magic;
  struct {
    ns_client_t *head QEL_GUARDED_BY(headlock) = nullptr;
    ns_client_t *tail QEL_GUARDED_BY(taillock) = nullptr;
    qel::mutex headlock;
    qel::mutex taillock;
  } inactive;
  qel_mem_t *mctx;
  qel_taskmgr_t *taskmgr;
  qel_timermgr_t *timermgr;
  qel::mutex lock;
  std::atomic<bool> exiting{false};  // written under lock, read by every client
  qel::mutex listlock;
  ns_clientlist clients QEL_GUARDED_BY(listlock){};
  qel::mutex reclock;
  ns_clientlist recursing QEL_GUARDED_BY(reclock){};
  unsigned int nextmctx QEL_GUARDED_BY(lock) = 0;
  qel_mem_t *mctxpool[NS_CLIENT_NMCTXS] QEL_GUARDED_BY(lock){};
};

// ---- client manager ----
[[nodiscard]] qel_result_t ns_clientmgr_create(qel_mem_t *mctx, qel_taskmgr_t *taskmgr, qel_timermgr_t *timermgr,
                                               ns_clientmgr_t **managerp);
// n clients for the interface: UDP ones on its dispatchers 0..n-1, or TCP ones
// accepting on its listening socket. The first failure is returned; clients
// already made stay.
[[nodiscard]] qel_result_t ns_clientmgr_createclients(ns_clientmgr_t *manager, unsigned int n,
                                                      ns_interface_t *ifp, bool tcp);
// Shuts every client down; the manager is freed with its last client.
void ns_clientmgr_destroy(ns_clientmgr_t **managerp);

// ---- one client ----
void ns_client_attach(ns_client_t *source, ns_client_t **targetp);
void ns_client_detach(ns_client_t **clientp);
bool ns_client_shuttingdown(ns_client_t *client);
// A new client from the same manager takes over listening; this one becomes mortal.
[[nodiscard]] qel_result_t ns_client_replace(ns_client_t *client);
// The end of the current request.
void ns_client_next(ns_client_t *client, qel_result_t result);
void ns_client_endrequest(ns_client_t *client);
void ns_client_settimeout(ns_client_t *client, unsigned int seconds);
qel_sockaddr_t *ns_client_getsockaddr(ns_client_t *client);
// The peer of a datagram or connection, with what the access checks and the
// send path read of it (its address without port, the drop-port and blackhole
// verdicts).
void ns_client_setpeer(ns_client_t *client, const qel_sockaddr_t *addr);
void ns_client_qnamereplace(ns_client_t *client, dns_name_t *name);

// ---- responses ----
void ns_client_send(ns_client_t *client);
void ns_client_sendraw(ns_client_t *client, dns_message_t *message);
void ns_client_error(ns_client_t *client, qel_result_t result);
// The request in message turned into its error answer with rcode: the
// question kept when it can be, AA and AD cleared.
[[nodiscard]] qel_result_t ns_client_replyerror(dns_message_t *message, dns_rcode_t rcode);

// ---- TCP and quotas ----
// On the recursing list (the request timer is the caller's to arm).
void ns_client_recursing(ns_client_t *client);
void ns_client_killoldestquery(ns_client_t *client);

// ---- request intake helpers ----
// 1: drop the request (7, 13, 19, 37); 2: drop only error answers (464); 0 otherwise.
#define NS_CLIENT_DROPPORT_NO 0
#define NS_CLIENT_DROPPORT_REQUEST 1
#define NS_CLIENT_DROPPORT_ERROR 2
int ns_client_dropport(in_port_t port);
// Positive match of the ACL (null: allowed), in the server's ACL environment.
bool ns_client_allowed(const qel_netaddr_t *addr, const dns_name_t *signer, dns_acl_t *acl);
// What the request's bytes alone say, before intake looks at the server's
// state; the daemon and the intake fuzz target read requests through it.
struct ns_client_request_t {
  bool peeked = false;    // the header could be read (id, flags)
  bool response = false;  // QR set: not parsed
  dns_messageid_t id = 0;
  unsigned int flags = 0;
  bool notimp = false;     // an opcode other than QUERY, NOTIFY and UPDATE
  bool classless = false;  // no class could be determined
  dns_rdataset_t *opt = nullptr;  // the request's OPT record; then the EDNS fields
  std::uint16_t udpsize = 512;
  std::uint16_t extflags = 0;
  std::int16_t ednsversion = -1;
  unsigned int ednsattributes = 0;  // what the options ask for (ns_client_ednsattributes)
};
// The header peek, then (unless a response) the parse into message, bytes
// after the message being DNS_R_FORMERR, then the opcode, the class and the
// OPT record. The peek's or the parse's failure, else QEL_R_SUCCESS. The
// message's raw form stays in buffer, which must outlive the request.
[[nodiscard]] qel_result_t ns_client_parserequest(dns_message_t *message, qel_buffer_t *buffer,
                                                  ns_client_request_t *request);
// EDNS processing of a request's OPT; other than success: an error answer was sent.
[[nodiscard]] qel_result_t ns_client_processopt(ns_client_t *client, const ns_client_request_t *request);
// The client attributes the options of an OPT record's data ask for (NSID);
// an option that claims more bytes than remain ends the walk.
unsigned int ns_client_ednsattributes(const unsigned char *data, unsigned int length);
// The response's OPT record into client->opt.
[[nodiscard]] qel_result_t ns_client_addopt(ns_client_t *client);

// ---- logging and access checks ----
// A client's log line. The level is asked before the call with variable
// arguments, whose formatting is skipped with it: most of these lines are off,
// and the call costs more than the question. ns_client_logf formats and
// writes, and keeps the compiler's check of each call's format; it is cold,
// so each call and its arguments go out of line, past the query path's code.
void ns_client_logf(ns_client_t *client, qel_logcategory_t *category, qel_logmodule_t *module, int level,
                    const char *fmt, ...) __attribute__((format(printf, 5, 6), cold));
extern qel_log_t *ns_g_lctx;
#define ns_client_log(client, category, module, level, ...)                              \
  do {                                                                                   \
    int ns_client_log_level_ = (level);                                                  \
    if (qel_log_wouldlog(ns_g_lctx, ns_client_log_level_))                               \
      ns_client_logf((client), (category), (module), ns_client_log_level_, __VA_ARGS__); \
  } while (0)
void ns_client_logv(ns_client_t *client, qel_logcategory_t *category, qel_logmodule_t *module, int level,
                    const char *fmt, va_list ap) __attribute__((format(printf, 5, 0)));
void ns_client_name(ns_client_t *client, char *buf, std::size_t size);
[[nodiscard]] qel_result_t ns_client_checkaclsilent(ns_client_t *client, const qel_netaddr_t *netaddr,
                                                    dns_acl_t *acl, bool default_allow);
[[nodiscard]] qel_result_t ns_client_checkacl(ns_client_t *client, const qel_sockaddr_t *sockaddr,
                                              const char *opname, dns_acl_t *acl, bool default_allow,
                                              int log_level);
void ns_client_aclmsg(const char *msg, const dns_name_t *name, dns_rdatatype_t type, dns_rdataclass_t rdclass,
                      char *buf, std::size_t len);
void ns_client_dumpmessage(ns_client_t *client, const char *reason) __attribute__((cold));
void ns_client_dumprecursing(FILE *f, ns_clientmgr_t *manager);
// Before the server lets its views go, in exclusive mode: every client gives
// back the view it kept, at once or, during a request, when the request ends.
void ns_clientmgr_releaseviews(ns_clientmgr_t *manager);
[[nodiscard]] qel_result_t ns_client_sourceip(dns_clientinfo_t *ci, qel_sockaddr_t **addrp);
bool ns_client_isself(dns_view_t *myview, dns_tsigkey_t *mykey, const qel_sockaddr_t *srcaddr,
                      const qel_sockaddr_t *dstaddr, dns_rdataclass_t rdclass, void *arg);

// Asynchronous sockets: UDP, TCP and UNIX-domain stream sockets whose every
// accept, connect, receive and send completes with one event, delivered to the
// task that asked. The socket manager owns the reactor threads that wait for
// the descriptors; operations try the system call at once and wait only when
// it would block. A cancelled operation completes exactly once, with
// QEL_R_CANCELED; one that already completed keeps its own result.
//
//   qel_socket_t *sock = nullptr;
//   qel_socket_create(socketmgr, PF_INET6, qel_sockettype_udp, &sock);
//   qel_socket_bind(sock, &addr, QEL_SOCKET_REUSEADDRESS);
//   qel_socket_recv(sock, &region, 0, task, recv_done, arg);   // one datagram
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>

#include <qel/buffer.h>
#include <qel/event.h>
#include <qel/region.h>
#include <qel/result.h>
#include <qel/sockaddr.h>
#include <qel/task.h>
#include <qel/types.h>

struct qel_socketmgr;
using qel_socketmgr_t = struct qel_socketmgr;
struct qel_socket;
using qel_socket_t = struct qel_socket;
struct qel_stats;
using qel_stats_t = struct qel_stats;

enum qel_sockettype_t {
  qel_sockettype_udp = 1,
  qel_sockettype_tcp = 2,
  qel_sockettype_unix = 3,
  qel_sockettype_fdwatch = 4,  // never created; kept for the counters
};

#define QEL_SOCKEVENT_FIRSTEVENT (QEL_EVENTCLASS_SOCKET + 0)
#define QEL_SOCKEVENT_RECVDONE (QEL_EVENTCLASS_SOCKET + 1)
#define QEL_SOCKEVENT_SENDDONE (QEL_EVENTCLASS_SOCKET + 2)
#define QEL_SOCKEVENT_NEWCONN (QEL_EVENTCLASS_SOCKET + 3)
#define QEL_SOCKEVENT_CONNECT (QEL_EVENTCLASS_SOCKET + 4)
#define QEL_SOCKEVENT_LASTEVENT (QEL_EVENTCLASS_SOCKET + 65535)

// qel_socketevent_t.attributes (mirrored in ev_attributes).
#define QEL_SOCKEVENTATTR_TRUNC 0x00800000u      // datagram cut to the region
#define QEL_SOCKEVENTATTR_CTRUNC 0x00400000u     // control data cut
#define QEL_SOCKEVENTATTR_PKTINFO 0x00100000u    // pktinfo holds the destination
#define QEL_SOCKEVENTATTR_MULTICAST 0x00080000u  // sent to a multicast address

// qel_socket_cancel `how`.
#define QEL_SOCKCANCEL_RECV 0x01u
#define QEL_SOCKCANCEL_SEND 0x02u
#define QEL_SOCKCANCEL_ACCEPT 0x04u
#define QEL_SOCKCANCEL_CONNECT 0x08u
#define QEL_SOCKCANCEL_ALL 0x0fu

// Flags of qel_socket_sendto2 / sendtov2 / recv2.
#define QEL_SOCKFLAG_IMMEDIATE 0x01u  // done at once: QEL_R_SUCCESS and no event
#define QEL_SOCKFLAG_NORETRY 0x02u    // a send that would block fails instead of waiting
// A receive on a datagram socket connected to its peer whose region stays
// the caller's until the completion comes, also past a cancel or the last
// detach: it may then go through the io_uring of the receiving task's
// worker instead of that worker's epoll set (where the kernel offers one).
#define QEL_SOCKFLAG_RING 0x04u

// Datagrams one system call reads ahead on a busy UDP socket, and that the
// IMMEDIATE sends of one task's turn gather into one call. What is gathered
// leaves when the batch is full, when a receive finds nothing more to read
// on the socket and at the end of the turn: a task answering a datagram per
// event, with a quantum of a few batches, sends its answers a whole batch
// per call.
#define QEL_SOCKET_BATCH 32u

// Options of qel_socket_bind.
#define QEL_SOCKET_REUSEADDRESS 0x01u
#define QEL_SOCKET_REUSEPORT 0x02u  // SO_REUSEPORT: the kernel spreads datagrams over siblings
// With REUSEPORT on a given port: first bind a socket without reuse options
// there, so that an address somebody holds is refused as a plain bind would
// be, instead of being joined silently; and claim the address for this
// socket's life, so that of two processes probing at once only one forms a
// group there.
#define QEL_SOCKET_PROBEFIRST 0x04u

struct qel_socketevent {
  qel_event_t ev;                 // first, so that the event converts
  qel_result_t result;
  unsigned int minimum;           // receive: bytes wanted (stream)
  unsigned int n;                 // bytes received or sent
  unsigned int offset;            // internal: progress of a stream operation
  qel_region_t region;            // the caller's region (receive, send)
  qel_bufferlist_t bufferlist;    // the caller's buffers (recvv, sendv)
  qel_sockaddr_t address;         // source (UDP receive), peer (accept), destination (send)
  struct in6_pktinfo pktinfo;     // destination of a received datagram (IPv6)
  unsigned int attributes;        // QEL_SOCKEVENTATTR_*
  qel_socket_t *newsocket;        // NEWCONN: the accepted socket, one reference for the receiver
};
using qel_socketevent_t = struct qel_socketevent;

// ---- socket counters (the statistics channel's numbering) ----
enum {
  qel_sockstatscounter_udp4open = 0,
  qel_sockstatscounter_udp6open = 1,
  qel_sockstatscounter_tcp4open = 2,
  qel_sockstatscounter_tcp6open = 3,
  qel_sockstatscounter_unixopen = 4,
  qel_sockstatscounter_udp4openfail = 5,
  qel_sockstatscounter_udp6openfail = 6,
  qel_sockstatscounter_tcp4openfail = 7,
  qel_sockstatscounter_tcp6openfail = 8,
  qel_sockstatscounter_unixopenfail = 9,
  qel_sockstatscounter_udp4close = 10,
  qel_sockstatscounter_udp6close = 11,
  qel_sockstatscounter_tcp4close = 12,
  qel_sockstatscounter_tcp6close = 13,
  qel_sockstatscounter_unixclose = 14,
  qel_sockstatscounter_fdwatchclose = 15,
  qel_sockstatscounter_udp4bindfail = 16,
  qel_sockstatscounter_udp6bindfail = 17,
  qel_sockstatscounter_tcp4bindfail = 18,
  qel_sockstatscounter_tcp6bindfail = 19,
  qel_sockstatscounter_unixbindfail = 20,
  qel_sockstatscounter_fdwatchbindfail = 21,
  qel_sockstatscounter_udp4connect = 22,
  qel_sockstatscounter_udp6connect = 23,
  qel_sockstatscounter_tcp4connect = 24,
  qel_sockstatscounter_tcp6connect = 25,
  qel_sockstatscounter_unixconnect = 26,
  qel_sockstatscounter_fdwatchconnect = 27,
  qel_sockstatscounter_udp4connectfail = 28,
  qel_sockstatscounter_udp6connectfail = 29,
  qel_sockstatscounter_tcp4connectfail = 30,
  qel_sockstatscounter_tcp6connectfail = 31,
  qel_sockstatscounter_unixconnectfail = 32,
  qel_sockstatscounter_fdwatchconnectfail = 33,
  qel_sockstatscounter_tcp4accept = 34,
  qel_sockstatscounter_tcp6accept = 35,
  qel_sockstatscounter_unixaccept = 36,
  qel_sockstatscounter_tcp4acceptfail = 37,
  qel_sockstatscounter_tcp6acceptfail = 38,
  qel_sockstatscounter_unixacceptfail = 39,
  qel_sockstatscounter_udp4senderr = 40,
  qel_sockstatscounter_udp6senderr = 41,
  qel_sockstatscounter_tcp4senderr = 42,
  qel_sockstatscounter_tcp6senderr = 43,
  qel_sockstatscounter_unixsenderr = 44,
  qel_sockstatscounter_fdwatchsenderr = 45,
  qel_sockstatscounter_udp4recverr = 46,
  qel_sockstatscounter_udp6recverr = 47,
  qel_sockstatscounter_tcp4recverr = 48,
  qel_sockstatscounter_tcp6recverr = 49,
  qel_sockstatscounter_unixrecverr = 50,
  qel_sockstatscounter_fdwatchrecverr = 51,
  qel_sockstatscounter_max = 52
};

// ---- socket manager ----

// maxsocks 0 = the open-files limit of the process.
[[nodiscard]] qel_result_t qel_socketmgr_create(qel_mem_t *mctx, qel_socketmgr_t **managerp);
[[nodiscard]] qel_result_t qel_socketmgr_create2(qel_mem_t *mctx, qel_socketmgr_t **managerp,
                                                 unsigned int maxsocks);
// After every socket is closed: returns when the last one is gone.
void qel_socketmgr_destroy(qel_socketmgr_t **managerp);
// Cap on UDP datagrams (0 = none): larger ones are dropped on send (reported
// as sent) and on receive.
void qel_socketmgr_maxudp(qel_socketmgr_t *manager, unsigned int maxudp);
// Whether QEL_SOCKFLAG_RING receives may use the workers' rings (yes, where
// the kernel offers them). Tests turn it off to run the epoll path; set it
// before the manager's first socket.
void qel_socketmgr_setring(qel_socketmgr_t *manager, bool use);
[[nodiscard]] qel_result_t qel_socketmgr_getmaxsockets(qel_socketmgr_t *manager, unsigned int *nsockp);
// Sockets kept back from UDP for TCP and everything else.
void qel_socketmgr_setreserved(qel_socketmgr_t *manager, std::uint32_t reserved);
// Counters (qel_sockstatscounter_max of them) the manager increments besides its own.
void qel_socketmgr_setstats(qel_socketmgr_t *manager, qel_stats_t *stats);
// The manager's own value of one counter (always kept).
std::uint64_t qel_socketmgr_getcounter(qel_socketmgr_t *manager, unsigned int counter);

struct _xmlTextWriter;
typedef struct _xmlTextWriter *xmlTextWriterPtr;
// Writes "sockets" with one "socket" each {id, name, type, references,
// local-address, peer-address, states/state...} into the caller's element.
[[nodiscard]] qel_result_t qel_socketmgr_renderxml(qel_socketmgr_t *manager, xmlTextWriterPtr writer);

// ---- sockets ----

// The descriptor exists on return, so options may be set before bind.
[[nodiscard]] qel_result_t qel_socket_create(qel_socketmgr_t *manager, int pf, qel_sockettype_t type,
                                             qel_socket_t **socketp);
// A separate socket on the same bound address and port (see the .cpp).
[[nodiscard]] qel_result_t qel_socket_dup(qel_socket_t *sock, qel_socket_t **socketp);
// Spreads the datagrams for a bound reuse-port socket's group at random over
// the group's first n sockets, whatever their senders' ports; set again when
// the group's sockets change. Fails where the kernel cannot (the group then
// keeps the kernel's hash).
[[nodiscard]] qel_result_t qel_socket_spreadgroup(qel_socket_t *sock, unsigned int n);
void qel_socket_attach(qel_socket_t *sock, qel_socket_t **socketp);
// The last detach cancels what is pending and closes the descriptor.
void qel_socket_detach(qel_socket_t **socketp);
void qel_socket_setname(qel_socket_t *sock, const char *name, void *tag);
const char *qel_socket_getname(const qel_socket_t *sock);
qel_sockettype_t qel_socket_gettype(const qel_socket_t *sock);
int qel_socket_getfd(const qel_socket_t *sock);
bool qel_socket_isbound(qel_socket_t *sock);

[[nodiscard]] qel_result_t qel_socket_bind(qel_socket_t *sock, const qel_sockaddr_t *addr,
                                           unsigned int options);
// backlog 0 = the library default.
[[nodiscard]] qel_result_t qel_socket_listen(qel_socket_t *sock, unsigned int backlog);
[[nodiscard]] qel_result_t qel_socket_accept(qel_socket_t *sock, qel_task_t *task,
                                             qel_taskaction_t action, void *arg);
[[nodiscard]] qel_result_t qel_socket_connect(qel_socket_t *sock, const qel_sockaddr_t *addr,
                                              qel_task_t *task, qel_taskaction_t action, void *arg);
// A datagram socket's connect, which never waits: its result, without an event.
[[nodiscard]] qel_result_t qel_socket_connectudp(qel_socket_t *sock, const qel_sockaddr_t *addr);

// Receives. On a datagram socket each is one datagram, cut to the space, with
// its source; on a stream socket minimum 0 fills the space and N completes
// once at least N bytes came (EOF: QEL_R_EOF with the bytes so far).
[[nodiscard]] qel_result_t qel_socket_recv(qel_socket_t *sock, qel_region_t *region, unsigned int minimum,
                                           qel_task_t *task, qel_taskaction_t action, void *arg);
// With the caller's reusable event (from qel_socket_socketevent); never freed here.
[[nodiscard]] qel_result_t qel_socket_recv2(qel_socket_t *sock, qel_region_t *region, unsigned int minimum,
                                            qel_task_t *task, qel_socketevent_t *event, unsigned int flags);
// A datagram the socket read ahead already (QEL_R_NOTFOUND: none), into the
// region, with event filled as a receive's completion would be, at once:
// no system call, no event sent. Only while no receive is pending on it.
[[nodiscard]] qel_result_t qel_socket_recvahead(qel_socket_t *sock, qel_region_t *region,
                                                qel_socketevent_t *event);
// The first bytes of the datagrams read ahead that the next receives would
// take, after the first `skip` of them: of at most count, each copied into
// regions[i] (at most its length), its whole length in lens[i]; returns how
// many. Nothing is taken or changed: a receiver may look at what it reads
// next, to ask memory early for what answering it will read.
unsigned int qel_socket_peekahead(qel_socket_t *sock, unsigned int skip, const qel_region_t *regions,
                                  unsigned int *lens, unsigned int count);
// The next datagram of a UDP socket that reads ahead, into region, with
// event filled as a receive's completion would be, at once and whatever
// receive is pending: from what was read ahead, else (with `read`) from one
// batch read now. Another thread's loop then need not wake and hand the
// datagram over. QEL_R_NOTFOUND when there is none, or when the socket does
// not read ahead. Call it without `read` until QEL_R_NOTFOUND to take whole
// what a read brought (a receive that waits for readiness would not see it).
[[nodiscard]] qel_result_t qel_socket_recvnow(qel_socket_t *sock, qel_region_t *region,
                                              qel_socketevent_t *event, bool read);
// Into the available space of each buffer of the list; the buffers' used grow.
[[nodiscard]] qel_result_t qel_socket_recvv(qel_socket_t *sock, qel_bufferlist_t *buflist,
                                            unsigned int minimum, qel_task_t *task,
                                            qel_taskaction_t action, void *arg);

// Sends: one SENDDONE once every byte is written, or on failure.
[[nodiscard]] qel_result_t qel_socket_send(qel_socket_t *sock, qel_region_t *region, qel_task_t *task,
                                           qel_taskaction_t action, void *arg);
[[nodiscard]] qel_result_t qel_socket_sendto(qel_socket_t *sock, qel_region_t *region, qel_task_t *task,
                                             qel_taskaction_t action, void *arg,
                                             const qel_sockaddr_t *address, struct in6_pktinfo *pktinfo);
// The used part of each buffer of the list.
[[nodiscard]] qel_result_t qel_socket_sendv(qel_socket_t *sock, qel_bufferlist_t *buflist, qel_task_t *task,
                                            qel_taskaction_t action, void *arg);
[[nodiscard]] qel_result_t qel_socket_sendtov(qel_socket_t *sock, qel_bufferlist_t *buflist, qel_task_t *task,
                                              qel_taskaction_t action, void *arg,
                                              const qel_sockaddr_t *address, struct in6_pktinfo *pktinfo);
[[nodiscard]] qel_result_t qel_socket_sendtov2(qel_socket_t *sock, qel_bufferlist_t *buflist,
                                               qel_task_t *task, qel_taskaction_t action, void *arg,
                                               const qel_sockaddr_t *address, struct in6_pktinfo *pktinfo,
                                               unsigned int flags);
// With the caller's reusable event. QEL_R_SUCCESS: done (no event with
// IMMEDIATE; else the event comes too); QEL_R_INPROGRESS: the event will come
// (stream sockets only; a datagram is copied when it must wait); any other
// result: failed, no event. Never keeps a pointer into the region of a datagram.
[[nodiscard]] qel_result_t qel_socket_sendto2(qel_socket_t *sock, qel_region_t *region, qel_task_t *task,
                                              const qel_sockaddr_t *address, struct in6_pktinfo *pktinfo,
                                              qel_socketevent_t *event, unsigned int flags);

// A datagram written straight into the send batch of an unconnected UDP
// socket, instead of into a buffer of the caller's that a send then copies:
// the batch's next slot (its space in *slot, 4096 bytes). QEL_R_NOTFOUND
// where none can be had (not UDP, no task running on this thread, the socket
// connected, a send waiting, or another thread holding the slot): send with
// sendto2 as usual. The caller then commits the datagram, which leaves with
// the batch as sendto2 with QEL_SOCKFLAG_IMMEDIATE would send it, or releases
// the slot, before it reserves again; what was written and not committed is
// never sent. The thread keeps the slot until its task's turn ends, so the
// reservations after the first take no lock; meanwhile other threads' sends
// on the socket go the usual way.
[[nodiscard]] qel_result_t qel_socket_sendreserve(qel_socket_t *sock, qel_region_t *slot);
// Sends the slot's first length bytes to address (pktinfo may be null), as
// sendto2 would: batched, or lost when over the manager's maximum UDP size.
void qel_socket_sendcommit(qel_socket_t *sock, unsigned int length, const qel_sockaddr_t *address,
                           const struct in6_pktinfo *pktinfo);
void qel_socket_sendrelease(qel_socket_t *sock);

// A reusable event for recv2/sendto2, allocated from mctx; free with qel_event_free.
qel_socketevent_t *qel_socket_socketevent(qel_mem_t *mctx, void *sender, qel_eventtype_t type,
                                          qel_taskaction_t action, void *arg);

// Cancel the pending operations that `how` selects and that `task` asked for
// (null: any task's). Each completes once with QEL_R_CANCELED.
void qel_socket_cancel(qel_socket_t *sock, qel_task_t *task, unsigned int how);

[[nodiscard]] qel_result_t qel_socket_getsockname(qel_socket_t *sock, qel_sockaddr_t *addressp);
[[nodiscard]] qel_result_t qel_socket_getpeername(qel_socket_t *sock, qel_sockaddr_t *addressp);
// IPV6_V6ONLY on IPv6 sockets; a no-op on the others.
void qel_socket_ipv6only(qel_socket_t *sock, bool yes);
// Accept filters do not exist here: a successful no-op.
[[nodiscard]] qel_result_t qel_socket_filter(qel_socket_t *sock, const char *filter);

// UNIX-domain paths. cleanunix(addr, false) removes a stale socket file before
// bind, (addr, true) removes it at stop; a path that is not a socket stays.
void qel_socket_cleanunix(const qel_sockaddr_t *addr, bool active);
[[nodiscard]] qel_result_t qel_socket_permunix(const qel_sockaddr_t *addr, std::uint32_t perm,
                                               std::uint32_t owner, std::uint32_t group);

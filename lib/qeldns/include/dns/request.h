// The request manager: send one DNS message and get exactly one completion,
// DNS_EVENT_REQUESTDONE on the caller's task, carrying the result of the
// exchange (a response arrived, a time-out, a network error or a cancel).
// UDP requests leave through the manager's dispatchers (or one for the
// source address given) with a random id and are resent until they time out;
// TCP requests open a connection of their own; a message longer than 512
// bytes always goes over TCP. With a TSIG key the request is
// signed and the response verified by dns_request_getresponse.
//
//   dns_request_createvia3(mgr, msg, nullptr, &server, 0, key, 100, 5, 3, task, done, arg, &req);
//   done: dns_requestevent_t *rev; dns_request_getresponse(rev->request, answer, 1);
//         dns_request_destroy(&rev->request); qel_event_free(&ev);
//
// Time-outs: a UDP request is sent at once and the same bytes again every
// udptimeout seconds, udpretries more times; it ends with QEL_R_TIMEDOUT at
// the earlier of timeout and udptimeout after the last send. udptimeout 0
// means timeout / (udpretries + 1), at least 1 s. A TCP request has timeout
// for connect, send and reply. A send or receive error (refused, host or
// network unreachable) ends the request at once with that result.
#pragma once

#include <dns/dispatch.h>
#include <dns/types.h>
#include <qel/event.h>
#include <qel/mem.h>
#include <qel/region.h>
#include <qel/sockaddr.h>
#include <qel/task.h>

struct dns_requestmgr;
using dns_requestmgr_t = struct dns_requestmgr;
struct dns_request;
using dns_request_t = struct dns_request;
struct qel_timermgr;
using qel_timermgr_t = struct qel_timermgr;

// Options of the create calls.
#define DNS_REQUESTOPT_TCP 0x00000001u       // over TCP from the start
#define DNS_REQUESTOPT_TCPRETRY 0x00000002u  // a UDP response with TC set: ask again over TCP
                                             // within the remaining time (else it is the answer)

#define DNS_EVENT_REQUESTDONE (QEL_EVENTCLASS(4) + 3)  // 0x40003

struct dns_requestevent {
  qel_event_t ev;          // first, so that the event converts; ev_arg is the caller's argument
  qel_result_t result;     // QEL_R_SUCCESS: a response arrived (any RCODE)
  dns_request_t *request;  // the caller's; destroy it after the completion
};
using dns_requestevent_t = struct dns_requestevent;

// dispatchv4 and dispatchv6 (either may be null) serve UDP requests without
// a source address; they are attached.
[[nodiscard]] qel_result_t dns_requestmgr_create(qel_mem_t *mctx, qel_timermgr_t *timermgr,
                                                 qel_socketmgr_t *socketmgr, qel_taskmgr_t *taskmgr,
                                                 dns_dispatchmgr_t *dispatchmgr, dns_dispatch_t *dispatchv4,
                                                 dns_dispatch_t *dispatchv6, dns_requestmgr_t **mgrp);
void dns_requestmgr_attach(dns_requestmgr_t *source, dns_requestmgr_t **targetp);
// The last detach frees the manager once every request is destroyed.
void dns_requestmgr_detach(dns_requestmgr_t **mgrp);
// Cancel every outstanding request (each completes once with QEL_R_CANCELED);
// creates fail with QEL_R_SHUTTINGDOWN afterwards.
void dns_requestmgr_shutdown(dns_requestmgr_t *mgr);

// Render msg (its id is taken from the dispatcher) with key (TSIG) or, with
// no key, the message's SIG(0) key, and send it to destaddr from srcaddr
// (null: the manager's dispatcher of the family) with options DNS_REQUESTOPT_*.
// The request keeps the rendered bytes and the query MAC: msg may be reset,
// changed or destroyed once this returns. timeout and udptimeout are seconds
// (4294967295: no limit). Failures: QEL_R_SHUTTINGDOWN, QEL_R_FAMILYNOSUPPORT
// (no dispatcher for the family), what rendering, signing or the dispatcher
// return; no completion follows a failure.
[[nodiscard]] qel_result_t dns_request_createvia3(dns_requestmgr_t *mgr, dns_message_t *msg,
                                                  const qel_sockaddr_t *srcaddr, const qel_sockaddr_t *destaddr,
                                                  unsigned int options, dns_tsigkey_t *key, unsigned int timeout,
                                                  unsigned int udptimeout, unsigned int udpretries,
                                                  qel_task_t *task, qel_taskaction_t action, void *arg,
                                                  dns_request_t **requestp);
// The same for a message already in wire form (at least a header): sent as
// it is except its id, so a signed message keeps its signature; the response
// is not verified.
[[nodiscard]] qel_result_t dns_request_createraw(dns_requestmgr_t *mgr, const qel_region_t *msgregion,
                                                 const qel_sockaddr_t *srcaddr, const qel_sockaddr_t *destaddr,
                                                 unsigned int options, unsigned int timeout,
                                                 unsigned int udptimeout, unsigned int udpretries,
                                                 qel_task_t *task, qel_taskaction_t action, void *arg,
                                                 dns_request_t **requestp);
// After a successful completion: parse the response into msg (made for
// parsing; options DNS_MESSAGEPARSE_*, 1 keeps record order), which then
// holds the received bytes (dns_message_getrawmessage). With a key the TSIG
// is verified against the request's MAC: DNS_R_TSIGVERIFYFAILURE,
// DNS_R_TSIGERRORSET, DNS_R_EXPECTEDTSIG, DNS_R_UNEXPECTEDTSIG,
// DNS_R_CLOCKSKEW. Parse failures as dns_message_parse gives them.
[[nodiscard]] qel_result_t dns_request_getresponse(dns_request_t *request, dns_message_t *msg,
                                                   unsigned int options);
// Stop the request: it completes (once) with QEL_R_CANCELED unless its
// completion was already posted.
void dns_request_cancel(dns_request_t *request);
// Whether the request went (or ended up going) over TCP.
bool dns_request_usedtcp(dns_request_t *request);
// Only after the completion was delivered.
void dns_request_destroy(dns_request_t **requestp);

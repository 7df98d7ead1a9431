// The HTTP server manager: a small HTTP/1.0 and 1.1 server (GET and HEAD,
// keep-alive, requests answered in order) on a bound TCP socket, running on
// one task. URLs are matched exactly (the query string is split off at "?")
// and answered by the handler registered for them.
//
//   qel_httpdmgr_create(mctx, sock, task, client_ok, destroyed, listener, timermgr, &httpd);
//   qel_httpdmgr_addurl(httpd, "/xml", render_index, server);
//   ...
//   qel_httpdmgr_shutdown(&httpd);   // `destroyed(listener)` runs later, on `task`
//
// Limits: 64 connections per server (past that a new one replaces the one
// that has waited longest without a request, or is closed at once when every
// connection is receiving a request or sending a reply), 30 s idle, a request
// must arrive whole within 10 s of its first byte, request line and headers at
// most 16 KiB, bodies at most 64 KiB.
#pragma once

#include <qel/buffer.h>
#include <qel/result.h>
#include <qel/sockaddr.h>
#include <qel/socket.h>
#include <qel/task.h>
#include <qel/time.h>
#include <qel/timer.h>
#include <qel/types.h>

struct qel_httpdmgr;
using qel_httpdmgr_t = struct qel_httpdmgr;
struct qel_httpdurl;
using qel_httpdurl_t = struct qel_httpdurl;

// Called after the reply was sent, to release the body the handler provided.
using qel_httpdfree_t = void(qel_buffer_t *body, void *arg);

// A URL handler. It sets the status code and text, the MIME type and the
// body (the used part of `body` is sent; point it at the handler's own memory
// with qel_buffer_reinit and qel_buffer_add) and may set a free callback.
// A failure result makes the server answer 500.
using qel_httpdaction_t = qel_result_t(const char *url, qel_httpdurl_t *urlinfo, const char *querystring,
                                       const char *headers, void *arg, unsigned int *retcode,
                                       const char **retmsg, const char **mimetype, qel_buffer_t *body,
                                       qel_httpdfree_t **freecb, void **freecb_args);
// Asked with the client's address before a byte is read, and again before each
// request on the connection is answered: false closes the connection.
using qel_httpdclientok_t = bool(const qel_sockaddr_t *address, void *arg);
// Runs once, on the server's task, after shutdown when no connection is left.
using qel_httpdondestroy_t = void(void *arg);

struct qel_httpdurl {
  char *url;
  qel_httpdaction_t *action;
  void *action_arg;
  bool isstatic;         // answered with Last-Modified = loadtime
  qel_time_t loadtime;   // when it was registered
  qel_httpdmgr_t *manager;
  qel_httpdurl_t *next;
};

// Listens on `sock` (bound by the caller; the server keeps its own reference
// to it and to `task`). Once this succeeds, only the destroy callback
// releases what `cb_arg` points to.
[[nodiscard]] qel_result_t qel_httpdmgr_create(qel_mem_t *mctx, qel_socket_t *sock, qel_task_t *task,
                                               qel_httpdclientok_t *client_ok, qel_httpdondestroy_t *ondestroy,
                                               void *cb_arg, qel_timermgr_t *tmgr, qel_httpdmgr_t **httpdp);
// Fails only for lack of memory.
[[nodiscard]] qel_result_t qel_httpdmgr_addurl(qel_httpdmgr_t *httpd, const char *url, qel_httpdaction_t *func,
                                               void *arg);
[[nodiscard]] qel_result_t qel_httpdmgr_addurl2(qel_httpdmgr_t *httpd, const char *url, bool isstatic,
                                                qel_httpdaction_t *func, void *arg);
// Stop accepting, close every connection and null *httpdp; the destroy
// callback follows on the server's task. From any task.
void qel_httpdmgr_shutdown(qel_httpdmgr_t **httpdp);

// An HTTP date (IMF-fixdate, or the obsolete RFC 850 and asctime forms) as a
// time; leading blanks are skipped. QEL_R_BADINPUT when it is none of them.
[[nodiscard]] qel_result_t qel_httpd_parsedate(const char *text, qel_time_t *t);

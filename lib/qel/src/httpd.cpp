// The HTTP server manager. Everything a server does happens in events on its
// task: accepts, reads, sends, timeouts and the shutdown itself (which
// qel_httpdmgr_shutdown only sends), so connections need no lock. The URL
// list is the one thing other tasks touch (addurl) and has its own lock.
//
// Requests are parsed here, bounded: a request line and headers of at most
// HEADER_MAX bytes, GET and HEAD only, bodies (read and dropped) of at most
// BODY_MAX bytes. Every error reply closes the connection.
#include <qel/assertions.h>
#include <qel/httpd.h>
#include <qel/list.h>
#include <qel/magic.h>
#include <qel/mem.h>
#include <qel/thread_annotations.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "httpd_p.h"

namespace {

// Serves HTTP/1.x on a listening socket, answering from a table of registered paths. Each
// connection goes round a loop with process at its centre: read_done and send_done both lead back
// to it, and it either asks for more bytes or parses a head, dispatches it to a URL action and
// starts a reply. A connection has at most one read or send outstanding, and one being closed is
// freed only when no such event is still due. The manager lives in the same way: after shutdown,
// the last accept or connection to finish lets maybe_destroy free it. A parser for the HTTP date
// forms is at the end.
constexpr unsigned int HTTPD_MAGIC = QEL_MAGIC('H', 't', 'p', 'd');
constexpr unsigned int MAX_CONNECTIONS = 64;
constexpr unsigned int IDLE_SECONDS = 30;
constexpr unsigned int REQUEST_SECONDS = 10;
constexpr unsigned int HEADER_MAX = 16384;
constexpr unsigned long BODY_MAX = 65536;
constexpr unsigned int READ_MAX = HEADER_MAX + 4096;  // room for pipelined bytes
// A reply goes to the socket a piece at a time, each renewing the deadline:
// a reader that keeps taking a large document gets all of it, one that stops
// taking it for IDLE_SECONDS is cut.
constexpr unsigned int SEND_PIECE = 16384;

// Status texts of the replies the server makes itself.
const char *const TEXT_OK = "OK";
const char *const TEXT_BAD_REQUEST = "Bad Request";
const char *const TEXT_NOT_FOUND = "Not Found";
const char *const TEXT_METHOD = "Method Not Allowed";
const char *const TEXT_TOO_LARGE = "Payload Too Large";
const char *const TEXT_HEADERS_TOO_LARGE = "Request Header Fields Too Large";
const char *const TEXT_INTERNAL = "Internal Server Error";
const char *const TEXT_NOT_IMPLEMENTED = "Not Implemented";
const char *const TEXT_VERSION = "HTTP Version Not Supported";

}  // namespace

// State of one client connection. The three buffers own no memory: headbuf points into head,
// bodybuf into errbody or into whatever the URL action supplied, and piecebuf into bodybuf. What
// they point at must therefore stay unchanged until the send using it has completed.
struct httpd_conn {
  qel_httpdmgr_t *manager = nullptr;
  qel_socket_t *sock = nullptr;
  qel_timer_t *timer = nullptr;
  qel_sockaddr_t peer{};
  unsigned char in[READ_MAX];
  unsigned int inlen = 0;
  unsigned long discard = 0;  // body bytes still to drop
  // While reading or sending is set, an event carrying this connection's address is still to come,
  // so the object must not be freed before that event has cleared the flag.
  bool reading = false;
  bool sending = false;
  bool closing = false;
  bool keepalive = false;
  bool started = false;  // a request has begun arriving
  std::string head;      // the reply's status line and headers
  qel_buffer_t headbuf{};
  qel_buffer_t bodybuf{};
  qel_buffer_t piecebuf{};    // the piece of bodybuf being sent
  unsigned int bodysent = 0;  // bytes of bodybuf handed to the socket
  unsigned int bodyleft = 0;  // and still to hand over
  // Set by a URL action that wants its body memory back. send_done calls it after the last piece
  // and clears it, so that it does not run again for the next reply.
  qel_httpdfree_t *freecb = nullptr;
  void *freearg = nullptr;
  std::string errbody;
  QEL_LINK(httpd_conn) link{};
};

struct qel_httpdmgr {
  unsigned int magic = HTTPD_MAGIC;
  qel_mem_t *mctx = nullptr;
  qel_socket_t *sock = nullptr;
  qel_task_t *task = nullptr;
  qel_timermgr_t *timermgr = nullptr;
  qel_httpdclientok_t *client_ok = nullptr;
  qel_httpdondestroy_t *ondestroy = nullptr;
  void *cb_arg = nullptr;
  qel::mutex urllock;
  qel_httpdurl_t *urls = nullptr;
  QEL_LIST(httpd_conn) conns{};
  unsigned int nconns = 0;
  bool accepting = false;
  bool shutting_down = false;
  bool destroyed = false;
  // Raised around the loop in shutdown_action. Closing the last connection there would otherwise
  // reach free_manager while the loop still uses the manager.
  unsigned int holds = 0;  // while walking the connections: no destroy underneath
  qel_event_t *shutdown_event = nullptr;  // made at create, so shutdown cannot fail
};

namespace {

void start_read(httpd_conn *c);
void process(httpd_conn *c);
void close_conn(httpd_conn *c);
void send_piece(httpd_conn *c, bool with_head);

// Releases the URL list, the socket and the manager's memory. It is also the way out when the
// first accept in qel_httpdmgr_create fails; the owner's ondestroy is not called then, because
// that call is made in maybe_destroy.
void free_manager(qel_httpdmgr_t *m) {
  for (qel_httpdurl_t *u = m->urls; u != nullptr;) {
    qel_httpdurl_t *next = u->next;
    qel_mem_free(m->mctx, u->url);
    qel_mem_delete(m->mctx, u);
    u = next;
  }
  if (m->shutdown_event != nullptr) qel_event_free(&m->shutdown_event);
  qel_socket_detach(&m->sock);
  // The task pointer is copied out because m no longer exists by the time the task is detached,
  // which is done last.
  qel_task_t *task = m->task;
  m->task = nullptr;
  m->magic = 0;
  qel_mem_deleteanddetach(m);
  qel_task_detach(&task);
}

// On the task: once shut down with nothing left, tell the owner and go.
void maybe_destroy(qel_httpdmgr_t *m) {
  // A pending accept and each connection still refer to the manager, so all of them must be gone
  // first. Every place that removes one of these reasons to stay calls here afterwards, and
  // whichever comes last does the work.
  if (!m->shutting_down || m->accepting || m->nconns > 0 || m->holds > 0 || m->destroyed) return;
  m->destroyed = true;
  if (m->ondestroy != nullptr) m->ondestroy(m->cb_arg);
  free_manager(m);
}

// Takes the connection off the list and frees it; neither a read nor a send may be pending. The
// manager itself may go in the last step, so nothing of it may be touched afterwards unless holds
// is raised.
void free_conn(httpd_conn *c) {
  qel_httpdmgr_t *m = c->manager;
  if (c->timer != nullptr) qel_timer_detach(&c->timer);
  if (c->sock != nullptr) qel_socket_detach(&c->sock);
  qel_list_unlink(m->conns, c, &httpd_conn::link);
  m->nconns--;
  qel_mem_delete(m->mctx, c);
  maybe_destroy(m);
}

// Closes in up to two steps. The first call marks the connection and cancels its socket
// operations; if one was pending, its event arrives later, read_done or send_done clears the flag
// and calls here again, and that second call frees the object. With nothing pending the first call
// frees it at once, so c may be gone on return.
void close_conn(httpd_conn *c) {
  if (!c->closing) {
    c->closing = true;
    qel_socket_cancel(c->sock, nullptr, QEL_SOCKCANCEL_ALL);
  }
  if (!c->reading && !c->sending) free_conn(c);
}

// Restarts the connection's single one-shot timer with a new deadline. The same timer serves for
// waiting, for receiving a request and for sending, so each phase replaces the deadline of the one
// before.
void set_timer(httpd_conn *c, unsigned int seconds) {
  qel_interval_t i;
  qel_interval_set(&i, seconds, 0);
  if (qel_timer_reset(c->timer, qel_timertype_once, nullptr, &i, true) != QEL_R_SUCCESS) close_conn(c);
}

void conn_timeout(qel_task_t *, qel_event_t *ev) {
  auto *c = static_cast<httpd_conn *>(ev->ev_arg);
  qel_event_free(&ev);
  if (!c->closing) close_conn(c);  // idle too long, or a request too slow
}

void read_done(qel_task_t *, qel_event_t *ev) {
  auto *sev = reinterpret_cast<qel_socketevent_t *>(ev);
  auto *c = static_cast<httpd_conn *>(ev->ev_arg);
  qel_result_t result = sev->result;
  unsigned int n = sev->n;
  qel_event_free(&ev);
  // Cleared before anything else is decided, since close_conn frees the connection only when no
  // operation is marked as pending.
  c->reading = false;
  if (c->closing || result != QEL_R_SUCCESS) {
    close_conn(c);
    return;
  }
  c->inlen += n;
  // The deadline is set once, at the first bytes of a request, and is not renewed by later reads.
  // A client sending one byte every few seconds is still cut after REQUEST_SECONDS.
  if (!c->started && c->inlen > 0) {
    c->started = true;
    set_timer(c, REQUEST_SECONDS);  // the whole request within this
    if (c->closing) return;
  }
  process(c);
}

void start_read(httpd_conn *c) {
  if (c->reading || c->closing) return;
  if (c->inlen >= sizeof(c->in)) {
    close_conn(c);
    return;
  }
  // New bytes go behind those already held, so a head that arrives in several reads builds up in
  // one piece and process looks at the whole of it each time.
  qel_region_t r{c->in + c->inlen, static_cast<unsigned int>(sizeof(c->in) - c->inlen)};
  if (qel_socket_recv(c->sock, &r, 1, c->manager->task, read_done, c) != QEL_R_SUCCESS) {
    close_conn(c);
    return;
  }
  c->reading = true;
}

// The connections run newest first by the time they began to wait for a
// request, so the one waiting longest is the last that has none begun.
void now_waiting(httpd_conn *c) {
  qel_httpdmgr_t *m = c->manager;
  qel_list_unlink(m->conns, c, &httpd_conn::link);
  qel_list_prepend(m->conns, c, &httpd_conn::link);
}

// At the limit a new client takes the place of the one that has waited
// longest without a request, so idle connections cannot shut others out.
// Connections already closing do not count: they are going.
bool room_for_one(qel_httpdmgr_t *m) {
  unsigned int live = 0;
  httpd_conn *idle = nullptr;
  for (httpd_conn *c = m->conns.head; c != nullptr; c = c->link.next) {
    if (c->closing) continue;
    live++;
    // Overwritten at each match, so the walk ends with the match nearest the tail, which is the
    // one that has waited longest.
    if (!c->started && !c->sending) idle = c;
  }
  if (live < MAX_CONNECTIONS) return true;
  if (idle == nullptr) return false;
  // If the chosen connection has a read pending it stays on the list, marked as closing, until
  // that read's event comes. nconns can therefore exceed MAX_CONNECTIONS for a while, which is why
  // the limit is tested against live and not nconns.
  close_conn(idle);
  return true;
}

void send_done(qel_task_t *, qel_event_t *ev) {
  auto *sev = reinterpret_cast<qel_socketevent_t *>(ev);
  auto *c = static_cast<httpd_conn *>(ev->ev_arg);
  qel_result_t result = sev->result;
  qel_event_free(&ev);
  c->sending = false;
  // More of the body is left, so the deadline is renewed and the next piece goes out. The body
  // memory must not be released yet, hence the return before the freecb call below.
  if (!c->closing && result == QEL_R_SUCCESS && c->bodyleft > 0) {
    set_timer(c, IDLE_SECONDS);
    if (!c->closing) send_piece(c, false);
    return;
  }
  if (c->freecb != nullptr) {
    c->freecb(&c->bodybuf, c->freearg);
    c->freecb = nullptr;
  }
  if (c->closing || result != QEL_R_SUCCESS || !c->keepalive) {
    close_conn(c);
    return;
  }
  // Bytes already in the buffer belong to a pipelined request, which gets the request deadline at
  // once. With an empty buffer the connection counts as waiting and may be chosen by room_for_one.
  c->started = c->inlen > 0;
  if (!c->started) now_waiting(c);
  set_timer(c, c->started ? REQUEST_SECONDS : IDLE_SECONDS);
  if (c->closing) return;
  process(c);
}

// Builds the status line and headers in c->head and starts sending, with bodybuf already filled in
// by the caller. extra is pasted in as it is, so it must consist of complete header lines, each
// with its own CRLF.
void send_reply(httpd_conn *c, unsigned int code, const char *text, const char *mimetype, const char *extra,
                bool with_body, const qel_time_t *lastmod) {
  char date[64];
  qel_time_t now;
  if (qel_time_now(&now) != QEL_R_SUCCESS) qel_time_settoepoch(&now);
  qel_time_formathttptimestamp(&now, date, sizeof(date));
  char line[256];
  std::snprintf(line, sizeof(line), "HTTP/1.1 %u %s\r\n", code, text != nullptr ? text : "");
  try {
    c->head = line;
    c->head += "Date: ";
    c->head += date;
    c->head += "\r\n";
    if (lastmod != nullptr) {
      char lm[64];
      qel_time_formathttptimestamp(lastmod, lm, sizeof(lm));
      c->head += "Last-Modified: ";
      c->head += lm;
      c->head += "\r\n";
    }
    if (mimetype != nullptr) {
      c->head += "Content-Type: ";
      c->head += mimetype;
      c->head += "\r\n";
    }
    if (extra != nullptr) c->head += extra;
    // The length is that of bodybuf even when with_body is false, so a HEAD request is told the
    // size a GET would have returned.
    std::snprintf(line, sizeof(line), "Content-Length: %u\r\n", qel_buffer_usedlength(&c->bodybuf));
    c->head += line;
    c->head += c->keepalive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  } catch (...) {
    close_conn(c);
    return;
  }
  // headbuf points straight into the string, so c->head must not be modified again until the send
  // has completed.
  qel_buffer_init(&c->headbuf, c->head.data(), static_cast<unsigned int>(c->head.size()));
  qel_buffer_add(&c->headbuf, static_cast<unsigned int>(c->head.size()));
  c->bodysent = 0;
  c->bodyleft = with_body ? qel_buffer_usedlength(&c->bodybuf) : 0;
  send_piece(c, true);
}

// Hands the socket the next piece of the body, after the head when with_head.
void send_piece(httpd_conn *c, bool with_head) {
  qel_bufferlist_t list;
  qel_bufferlist_init(&list);
  if (with_head) qel_bufferlist_append(&list, &c->headbuf);
  // A body of 40000 bytes goes out as pieces of 16384, 16384 and 7232. With no body n is 0 and the
  // head goes alone.
  unsigned int n = std::min(c->bodyleft, SEND_PIECE);
  if (n > 0) {
    qel_buffer_init(&c->piecebuf, static_cast<unsigned char *>(c->bodybuf.base) + c->bodysent, n);
    qel_buffer_add(&c->piecebuf, n);
    qel_bufferlist_append(&list, &c->piecebuf);
  }
  if (qel_socket_sendv(c->sock, &list, c->manager->task, send_done, c) != QEL_R_SUCCESS) {
    close_conn(c);
    return;
  }
  // The counts move on when a piece is handed over, not when it is sent. send_done therefore sees
  // in bodyleft only what no send has covered yet, and 0 there means the reply is finished.
  c->bodysent += n;
  c->bodyleft -= n;
  c->sending = true;
}

// Answers with a small HTML page and gives up the connection. Dropping the buffered input and
// clearing keepalive means nothing after a refused request is interpreted, as its end may not be
// known. The page lives in errbody because bodybuf only points at it while it is being sent.
void send_error(httpd_conn *c, unsigned int code, const char *text, const char *extra = nullptr) {
  c->keepalive = false;
  c->inlen = 0;
  char body[160];
  std::snprintf(body, sizeof(body), "<html><body><h1>%u %s</h1></body></html>\r\n", code, text);
  try {
    c->errbody = body;
  } catch (...) {
    close_conn(c);
    return;
  }
  qel_buffer_init(&c->bodybuf, c->errbody.data(), static_cast<unsigned int>(c->errbody.size()));
  qel_buffer_add(&c->bodybuf, static_cast<unsigned int>(c->errbody.size()));
  send_reply(c, code, text, "text/html", extra, true, nullptr);
}

// Tells whether a byte may appear in a method or header name. strchr also matches the terminating
// zero of its string, so a zero byte would pass here; parse refuses those before it calls this.
bool is_tchar(unsigned char ch) {
  return std::isalnum(ch) || std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr;
}

// Case-insensitive comparison of the whole of s with word, in spite of the name: the lengths must
// be equal, so "Content-Length-X" does not match "Content-Length".
bool ieq_prefix(const char *s, std::size_t len, const char *word) {
  std::size_t n = std::strlen(word);
  if (len != n) return false;
  for (std::size_t i = 0; i < n; i++)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(word[i])))
      return false;
  return true;
}

// Does a comma-separated header value contain `token` (case-insensitively)?
bool has_token(const char *v, std::size_t len, const char *token) {
  // Each round skips blanks and commas, takes what runs up to the next comma and trims the blanks
  // at its end. "Upgrade, Keep-Alive " gives "Upgrade" and then "Keep-Alive", which matches
  // keep-alive. Whole elements are compared, so "closed" is not taken for "close".
  std::size_t i = 0;
  while (i < len) {
    while (i < len && (v[i] == ' ' || v[i] == '\t' || v[i] == ',')) i++;
    std::size_t start = i;
    while (i < len && v[i] != ',') i++;
    std::size_t end = i;
    while (end > start && (v[end - 1] == ' ' || v[end - 1] == '\t')) end--;
    if (ieq_prefix(v + start, end - start, token)) return true;
  }
  return false;
}

// What parse takes from a head. The strings are copies, so process can remove the head from the
// input buffer before dispatch uses them.
struct request {
  bool head_only = false;
  bool http10 = false;
  std::string path, query, headers;
  unsigned long content_length = 0;
  bool keepalive = true;
};

// Parse a complete request head (without the empty line). 0 = good, else
// the status code to answer with.
unsigned int parse(const char *p, std::size_t len, request *rq) {
  // Refused first because the path, query and headers are later passed to URL actions as C
  // strings, which a zero byte would cut short.
  if (std::memchr(p, '\0', len) != nullptr) return 400;
  const char *end = p + len;
  const char *eol = static_cast<const char *>(std::memchr(p, '\n', len));
  if (eol == nullptr) eol = end;
  const char *lend = (eol > p && eol[-1] == '\r') ? eol - 1 : eol;
  // Request line: method SP target SP version.
  const char *sp1 = static_cast<const char *>(std::memchr(p, ' ', lend - p));
  if (sp1 == nullptr || sp1 == p) return 400;
  const char *sp2 = static_cast<const char *>(std::memchr(sp1 + 1, ' ', lend - sp1 - 1));
  if (sp2 == nullptr || sp2 == sp1 + 1) return 400;
  for (const char *q = p; q < sp1; q++)
    if (!is_tchar(static_cast<unsigned char>(*q))) return 400;
  // Everything after the second space is taken as the version, so a third space makes it the wrong
  // length and gives 400. A well-formed version other than 1.x gives 505 instead.
  std::string version(sp2 + 1, lend);
  if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 || !std::isdigit((unsigned char)version[5]) ||
      version[6] != '.' || !std::isdigit((unsigned char)version[7]))
    return 400;
  if (version[5] != '1') return 505;
  rq->http10 = (version[7] == '0');
  rq->keepalive = !rq->http10;
  std::string target(sp1 + 1, sp2);
  if (target.empty() || target[0] != '/') return 400;
  for (unsigned char ch : target)
    if (ch <= ' ' || ch >= 0x7f) return 400;
  // "/a?b=1" gives path "/a" and query "b=1"; without a question mark the whole target is the
  // path. Nothing is percent-decoded, so dispatch compares the path as the client sent it.
  std::size_t qm = target.find('?');
  rq->path = target.substr(0, qm);
  if (qm != std::string::npos) rq->query = target.substr(qm + 1);
  std::size_t mlen = static_cast<std::size_t>(sp1 - p);
  // not yet: methods other than GET and HEAD, chunked request bodies, TLS.
  bool is_get = (mlen == 3 && std::memcmp(p, "GET", 3) == 0);
  rq->head_only = (mlen == 4 && std::memcmp(p, "HEAD", 4) == 0);
  // Headers.
  const char *h = eol < end ? eol + 1 : end;
  rq->headers.assign(h, end);
  bool have_length = false;
  while (h < end) {
    const char *nl = static_cast<const char *>(std::memchr(h, '\n', end - h));
    if (nl == nullptr) nl = end;
    const char *le = (nl > h && nl[-1] == '\r') ? nl - 1 : nl;
    if (le == h) break;
    if (*h == ' ' || *h == '\t') return 400;  // obsolete line folding
    const char *colon = static_cast<const char *>(std::memchr(h, ':', le - h));
    if (colon == nullptr || colon == h) return 400;
    for (const char *q = h; q < colon; q++)
      if (!is_tchar(static_cast<unsigned char>(*q))) return 400;
    const char *v = colon + 1;
    while (v < le && (*v == ' ' || *v == '\t')) v++;
    const char *ve = le;
    while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t')) ve--;
    std::size_t nlen = static_cast<std::size_t>(colon - h);
    if (ieq_prefix(h, nlen, "Content-Length")) {
      if (v == ve) return 400;
      unsigned long n = 0;
      for (const char *q = v; q < ve; q++) {
        if (!std::isdigit(static_cast<unsigned char>(*q))) return 400;
        // Stops before the number can overflow and wrap to a small one. "99999999999" stops at
        // 99999, which is already above BODY_MAX, and ends as 413 below.
        if (n > BODY_MAX) break;
        n = n * 10 + static_cast<unsigned long>(*q - '0');
      }
      // Repeated lengths are accepted only if they agree. With two different ones the end of the
      // body, and so the start of the next request, would be ambiguous.
      if (have_length && n != rq->content_length) return 400;
      have_length = true;
      rq->content_length = n;
    } else if (ieq_prefix(h, nlen, "Transfer-Encoding")) {
      // A body in a transfer coding has no length this parser could use to skip it, so the request
      // is refused outright.
      return 501;
    } else if (ieq_prefix(h, nlen, "Connection")) {
      if (has_token(v, static_cast<std::size_t>(ve - v), "close")) rq->keepalive = false;
      if (has_token(v, static_cast<std::size_t>(ve - v), "keep-alive")) rq->keepalive = true;
    }
    h = nl < end ? nl + 1 : end;
  }
  if (rq->content_length > BODY_MAX) return 413;
  if (!is_get && !rq->head_only) return 405;
  return 0;
}

// The end of the request head: offset just past the empty line, or 0.
std::size_t head_end(const unsigned char *buf, std::size_t len, std::size_t *headlen) {
  for (std::size_t i = 0; i + 1 < len; i++) {
    if (buf[i] != '\n') continue;
    if (buf[i + 1] == '\n') {
      *headlen = i + 1;
      return i + 2;
    }
    if (buf[i + 1] == '\r' && i + 2 < len && buf[i + 2] == '\n') {
      *headlen = i + 1;
      return i + 3;
    }
  }
  return 0;
}

// Drops n bytes from the front and moves the rest down, so that the next request always starts at
// the beginning of the buffer.
void consume(httpd_conn *c, std::size_t n) {
  if (n > c->inlen) n = c->inlen;
  std::memmove(c->in, c->in + n, c->inlen - n);
  c->inlen -= static_cast<unsigned int>(n);
}

void dispatch(httpd_conn *c, request &rq) {
  qel_httpdmgr_t *m = c->manager;
  qel_httpdurl_t *url = nullptr;
  {
    qel::lock_guard g(m->urllock);
    // The entry is used after the lock is released. That works because entries are only ever
    // appended and are freed in free_manager, which does not run while a connection exists. It
    // also means that an action runs without the list locked.
    for (qel_httpdurl_t *u = m->urls; u != nullptr; u = u->next)
      if (rq.path == u->url) {
        url = u;
        break;
      }
  }
  c->keepalive = rq.keepalive;
  qel_buffer_init(&c->bodybuf, nullptr, 0);
  if (url == nullptr) {
    send_error(c, 404, TEXT_NOT_FOUND);
    return;
  }
  unsigned int code = 200;
  const char *text = TEXT_OK;
  const char *mime = "text/html";
  c->freecb = nullptr;
  c->freearg = nullptr;
  qel_result_t r = url->action(rq.path.c_str(), url, rq.query.c_str(), rq.headers.c_str(), url->action_arg, &code,
                               &text, &mime, &c->bodybuf, &c->freecb, &c->freearg);
  // A failing action may still have handed over memory, so its free callback is run here before
  // bodybuf is reused for the error page.
  if (r != QEL_R_SUCCESS) {
    if (c->freecb != nullptr) {
      c->freecb(&c->bodybuf, c->freearg);
      c->freecb = nullptr;
    }
    qel_buffer_init(&c->bodybuf, nullptr, 0);
    send_error(c, 500, TEXT_INTERNAL);
    return;
  }
  // 204 and 304 replies carry no body by definition, whatever the action put in the buffer.
  bool body = !rq.head_only && code != 304 && code != 204;
  send_reply(c, code, text, mime, nullptr, body, url->isstatic ? &url->loadtime : nullptr);
}

// Answer the next request in the buffer, or read more of it.
void process(httpd_conn *c) {
  if (c->sending || c->closing) return;
  // Left over from the previous request: its reply may have gone out before its whole body
  // arrived. The remainder must be dropped before the buffer can be read as a new head.
  if (c->discard > 0) {
    std::size_t n = c->discard < c->inlen ? c->discard : c->inlen;
    consume(c, n);
    c->discard -= n;
    if (c->discard > 0) {
      start_read(c);
      return;
    }
  }
  // The accept check again whenever request bytes wait: a kept connection
  // gets no answer once the owner's list no longer allows its peer.
  if (c->inlen > 0 && c->manager->client_ok != nullptr && !c->manager->client_ok(&c->peer, c->manager->cb_arg)) {
    close_conn(c);
    return;
  }
  std::size_t headlen = 0;
  std::size_t total = head_end(c->in, c->inlen, &headlen);
  if (total == 0) {
    if (c->inlen >= HEADER_MAX) {
      send_error(c, 431, TEXT_HEADERS_TOO_LARGE);
      return;
    }
    start_read(c);
    return;
  }
  // One read can bring in up to READ_MAX bytes, so a head above the limit may be complete when
  // first seen. The check above covers only heads whose end has not arrived.
  if (headlen > HEADER_MAX) {
    send_error(c, 431, TEXT_HEADERS_TOO_LARGE);
    return;
  }
  request rq;
  unsigned int code;
  try {
    code = parse(reinterpret_cast<const char *>(c->in), headlen, &rq);
  } catch (...) {
    close_conn(c);
    return;
  }
  if (code != 0) {
    const char *text = code == 405 ? TEXT_METHOD
                       : code == 413 ? TEXT_TOO_LARGE
                       : code == 501 ? TEXT_NOT_IMPLEMENTED
                       : code == 505 ? TEXT_VERSION
                                     : TEXT_BAD_REQUEST;
    send_error(c, code, text, code == 405 ? "Allow: GET, HEAD\r\n" : nullptr);
    return;
  }
  consume(c, total);
  // The part of the body already received is dropped now and discard keeps the rest. With a length
  // of 100 and 30 bytes in the buffer, 70 remain for later calls.
  c->discard = rq.content_length;
  {
    std::size_t n = c->discard < c->inlen ? c->discard : c->inlen;
    consume(c, n);
    c->discard -= n;
  }
  try {
    dispatch(c, rq);
  } catch (...) {
    close_conn(c);
  }
}

void accept_done(qel_task_t *task, qel_event_t *ev);

void start_accept(qel_httpdmgr_t *m) {
  if (m->shutting_down || m->accepting) return;
  if (qel_socket_accept(m->sock, m->task, accept_done, m) == QEL_R_SUCCESS) m->accepting = true;
}

// Takes over the socket in *sockp, also on failure. The connection is linked and counted before
// the timer is made, so that close_conn can undo a failure there; the timer in turn exists before
// the first read, whose completion resets it.
void new_conn(qel_httpdmgr_t *m, qel_socket_t **sockp, const qel_sockaddr_t *peer) {
  httpd_conn *c = qel_mem_new<httpd_conn>(m->mctx);
  if (c == nullptr) {
    qel_socket_detach(sockp);
    return;
  }
  c->manager = m;
  c->peer = *peer;
  c->sock = *sockp;
  *sockp = nullptr;
  qel_list_prepend(m->conns, c, &httpd_conn::link);
  m->nconns++;
  qel_interval_t idle;
  qel_interval_set(&idle, IDLE_SECONDS, 0);
  if (qel_timer_create(m->timermgr, qel_timertype_once, nullptr, &idle, m->task, conn_timeout, c, &c->timer) !=
      QEL_R_SUCCESS) {
    close_conn(c);
    return;
  }
  start_read(c);
}

void accept_done(qel_task_t *, qel_event_t *ev) {
  auto *sev = reinterpret_cast<qel_socketevent_t *>(ev);
  auto *m = static_cast<qel_httpdmgr_t *>(ev->ev_arg);
  qel_socket_t *ns = sev->newsocket;
  qel_result_t result = sev->result;
  qel_sockaddr_t peer = sev->address;
  qel_event_free(&ev);
  m->accepting = false;
  if (ns != nullptr) {
    // room_for_one is tested last because it may close an idle connection, which should not happen
    // for a client that is refused anyway.
    if (m->shutting_down || result != QEL_R_SUCCESS || (m->client_ok != nullptr && !m->client_ok(&peer, m->cb_arg)) ||
        !room_for_one(m))
      qel_socket_detach(&ns);  // closed without a reply
    else
      new_conn(m, &ns, &peer);
  }
  // A cancelled accept is not repeated; after shutdown its event may be the last thing the manager
  // was waiting for, hence the call that follows.
  if (result != QEL_R_CANCELED) start_accept(m);
  maybe_destroy(m);
}

void shutdown_action(qel_task_t *, qel_event_t *ev) {
  auto *m = static_cast<qel_httpdmgr_t *>(ev->ev_arg);
  // The event is the one made at create: release it as free_manager would.
  qel_event_free(&ev);
  // Cleared so that free_manager does not free the event a second time.
  m->shutdown_event = nullptr;
  m->shutting_down = true;
  if (m->accepting) qel_socket_cancel(m->sock, m->task, QEL_SOCKCANCEL_ACCEPT);
  m->holds++;
  for (httpd_conn *c = m->conns.head; c != nullptr;) {
    // Read before the close, since c and its link may be gone afterwards.
    httpd_conn *next = c->link.next;
    close_conn(c);  // may free c
    c = next;
  }
  m->holds--;
  maybe_destroy(m);
}

// Everything that can fail is done before the lock is taken, so the list only ever receives
// complete entries. A path registered twice is accepted both times, but dispatch stops at the
// first match. loadtime becomes the Last-Modified value of static entries.
qel_result_t add_url(qel_httpdmgr_t *m, const char *url, bool isstatic, qel_httpdaction_t *func, void *arg) {
  REQUIRE(QEL_MAGIC_VALID(m, HTTPD_MAGIC));
  REQUIRE(url != nullptr && func != nullptr);
  qel_httpdurl_t *u = qel_mem_new<qel_httpdurl_t>(m->mctx);
  if (u == nullptr) return QEL_R_NOMEMORY;
  u->url = qel_mem_strdup(m->mctx, url);
  if (u->url == nullptr) {
    qel_mem_delete(m->mctx, u);
    return QEL_R_NOMEMORY;
  }
  u->action = func;
  u->action_arg = arg;
  u->isstatic = isstatic;
  u->manager = m;
  if (qel_time_now(&u->loadtime) != QEL_R_SUCCESS) qel_time_settoepoch(&u->loadtime);
  qel::lock_guard g(m->urllock);
  // Appended: the first registration of a path answers.
  qel_httpdurl_t **tail = &m->urls;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = u;
  return QEL_R_SUCCESS;
}

// ---- HTTP dates ----

int month_of(const char *s) {
  static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; i++)
    if (std::strncmp(s, months[i], 3) == 0) return i;
  return -1;
}

// Reads exactly n digits and leaves *out alone on failure. It stops at the first character that is
// no digit, so it does not run past the end of a short string.
bool digits(const char *s, int n, int *out) {
  int v = 0;
  for (int i = 0; i < n; i++) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Expects HH:MM:SS. Second 60 is allowed for leap seconds.
bool clock_of(const char *s, struct tm *tm) {
  return digits(s, 2, &tm->tm_hour) && s[2] == ':' && digits(s + 3, 2, &tm->tm_min) && s[5] == ':' &&
         digits(s + 6, 2, &tm->tm_sec) && tm->tm_hour < 24 && tm->tm_min < 60 && tm->tm_sec <= 60;
}

}  // namespace

bool qel__httpd_parsehead(const unsigned char *buf, std::size_t len, unsigned int *status, std::size_t *consumed) {
  std::size_t headlen = 0;
  std::size_t total = head_end(buf, len, &headlen);
  if (total == 0) return false;
  request rq;
  try {
    *status = headlen > HEADER_MAX ? 431 : parse(reinterpret_cast<const char *>(buf), headlen, &rq);
  } catch (...) {
    *status = 500;
  }
  *consumed = total;
  return true;
}

qel_result_t qel_httpdmgr_create(qel_mem_t *mctx, qel_socket_t *sock, qel_task_t *task,
                                 qel_httpdclientok_t *client_ok, qel_httpdondestroy_t *ondestroy, void *cb_arg,
                                 qel_timermgr_t *tmgr, qel_httpdmgr_t **httpdp) {
  REQUIRE(mctx != nullptr && sock != nullptr && task != nullptr && tmgr != nullptr);
  REQUIRE(httpdp != nullptr && *httpdp == nullptr);
  qel_httpdmgr_t *m = qel_mem_new<qel_httpdmgr_t>(mctx);
  if (m == nullptr) return QEL_R_NOMEMORY;
  qel_mem_attach(mctx, &m->mctx);
  m->timermgr = tmgr;
  m->client_ok = client_ok;
  m->ondestroy = ondestroy;
  m->cb_arg = cb_arg;
  m->shutdown_event = qel_event_allocate(mctx, m, QEL_EVENTCLASS_HTTPD + 1, shutdown_action, m, sizeof(qel_event_t));
  qel_result_t r = m->shutdown_event != nullptr ? qel_socket_listen(sock, 0) : QEL_R_NOMEMORY;
  // Socket and task are not attached yet at this point, so the cleanup is done by hand and not
  // through free_manager, which would detach them.
  if (r != QEL_R_SUCCESS) {
    if (m->shutdown_event != nullptr) qel_event_free(&m->shutdown_event);
    m->magic = 0;
    qel_mem_deleteanddetach(m);
    return r;
  }
  qel_socket_attach(sock, &m->sock);
  qel_task_attach(task, &m->task);
  // The first accept is asked for here; later ones from the task's events.
  r = qel_socket_accept(m->sock, m->task, accept_done, m);
  if (r != QEL_R_SUCCESS) {
    free_manager(m);
    return r;
  }
  m->accepting = true;
  *httpdp = m;
  return QEL_R_SUCCESS;
}

qel_result_t qel_httpdmgr_addurl(qel_httpdmgr_t *httpd, const char *url, qel_httpdaction_t *func, void *arg) {
  return add_url(httpd, url, false, func, arg);
}

qel_result_t qel_httpdmgr_addurl2(qel_httpdmgr_t *httpd, const char *url, bool isstatic, qel_httpdaction_t *func,
                                  void *arg) {
  return add_url(httpd, url, isstatic, func, arg);
}

void qel_httpdmgr_shutdown(qel_httpdmgr_t **httpdp) {
  REQUIRE(httpdp != nullptr && QEL_MAGIC_VALID(*httpdp, HTTPD_MAGIC));
  qel_httpdmgr_t *m = *httpdp;
  *httpdp = nullptr;
  // The field is left set here and cleared by shutdown_action. Once the event is sent the manager
  // may be freed at any moment, so nothing may touch m after the send.
  qel_event_t *ev = m->shutdown_event;
  REQUIRE(ev != nullptr);  // once
  // The manager now belongs to its task; the event is freed there.
  qel_task_send(m->task, &ev);
}

// Accepts three date forms, told apart by the comma: after three letters, after a longer day name,
// or absent. The day name itself is not compared with the date. The length checks come first so
// that the fixed offsets after them stay inside the string.
qel_result_t qel_httpd_parsedate(const char *text, qel_time_t *t) {
  REQUIRE(text != nullptr && t != nullptr);
  while (*text == ' ' || *text == '\t') text++;
  struct tm tm{};
  std::size_t len = std::strlen(text);
  const char *comma = std::strchr(text, ',');
  if (comma != nullptr && comma - text == 3) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    const char *s = comma + 1;
    if (std::strlen(s) < 25 || s[0] != ' ' || !digits(s + 1, 2, &tm.tm_mday) || s[3] != ' ' ||
        (tm.tm_mon = month_of(s + 4)) < 0 || s[7] != ' ' || !digits(s + 8, 4, &tm.tm_year) || s[12] != ' ' ||
        !clock_of(s + 13, &tm) || std::strncmp(s + 21, " GMT", 4) != 0)
      return QEL_R_BADINPUT;
    tm.tm_year -= 1900;
  } else if (comma != nullptr) {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    const char *s = comma + 1;
    if (std::strlen(s) < 22 || s[0] != ' ' || !digits(s + 1, 2, &tm.tm_mday) || s[3] != '-' ||
        (tm.tm_mon = month_of(s + 4)) < 0 || s[7] != '-' || !digits(s + 8, 2, &tm.tm_year) || s[10] != ' ' ||
        !clock_of(s + 11, &tm) || std::strncmp(s + 19, " GMT", 4) != 0)
      return QEL_R_BADINPUT;
    // tm_year counts from 1900: 94 stays 94 for 1994, while 06 becomes 106 for 2006.
    if (tm.tm_year < 70) tm.tm_year += 100;  // two-digit years: 1970-2069
  } else {
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (len < 24 || text[3] != ' ' || (tm.tm_mon = month_of(text + 4)) < 0 || text[7] != ' ') return QEL_R_BADINPUT;
    // asctime pads the day with a blank, so " 6" is turned into "06" before it is read as two
    // digits.
    char day[3] = {text[8] == ' ' ? '0' : text[8], text[9], 0};
    if (!digits(day, 2, &tm.tm_mday) || text[10] != ' ' || !clock_of(text + 11, &tm) || text[19] != ' ' ||
        !digits(text + 20, 4, &tm.tm_year))
      return QEL_R_BADINPUT;
    tm.tm_year -= 1900;
  }
  // timegm would not refuse a day such as 0 or 40 but carry it over into a neighbouring month.
  if (tm.tm_mday < 1 || tm.tm_mday > 31) return QEL_R_BADINPUT;
  time_t when = timegm(&tm);
  // The time is stored as unsigned 32-bit seconds, so dates before 1970 or after early 2106 are
  // refused instead of being truncated.
  if (when < 0 || static_cast<unsigned long long>(when) > 0xffffffffull) return QEL_R_BADINPUT;
  qel_time_set(t, static_cast<unsigned int>(when), 0);
  return QEL_R_SUCCESS;
}

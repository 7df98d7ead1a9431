// The request manager: one message out, exactly one completion back.
//
// Everything a request does after its creation runs on the caller's task:
// the dispatcher's replies, the retry timer, a cancel. So a request needs a
// lock only for what other threads touch (done, and a cancel on its way).
#include "dispatch_p.h"
#include "request_p.h"

#include <dns/compress.h>
#include <dns/message.h>
#include <dns/request.h>
#include <dns/result.h>
#include <dns/statscounter.h>
#include <dns/tsig.h>
#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/task.h>
#include <qel/thread_annotations.h>
#include <qel/timer.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <vector>

// Sends a DNS message through a dispatcher, resends it over UDP when no reply comes, moves to TCP
// when needed, and hands the reply to the caller. Creation opens the transport first, as that
// yields the message id, then fills the wire, arms the timer, lists the request with its manager
// and sends. From then on a reply, the timer or a cancel drives it, and these paths meet in
// finish, which posts the event allocated at creation. The manager keeps the shared dispatchers
// and the list of unfinished requests; a request holds a reference on its manager until it is
// freed.
#define REQUESTMGR_MAGIC QEL_MAGIC('R', 'q', 'u', 'M')
#define REQUESTMGR_VALID(m) QEL_MAGIC_VALID(m, REQUESTMGR_MAGIC)
#define REQUEST_MAGIC QEL_MAGIC('R', 'q', 'u', 's')
#define REQUEST_VALID(r) QEL_MAGIC_VALID(r, REQUEST_MAGIC)

#define DNS_EVENT_REQUESTCANCEL (QEL_EVENTCLASS(4) + 62)  // internal: a cancel on its way

namespace {

constexpr unsigned int kHeaderLength = 12;
// As a timeout this means no deadline and no timer, because later returns false for it.
constexpr unsigned int kNoLimit = UINT_MAX;
// The longest message sent over UDP (the size every server takes).
constexpr std::size_t kUdpMessage = 512;
// The dispatcher a TCP request opens: one connection, one query.
constexpr unsigned int kTcpBuffer = 65535;
// A dispatcher opened for a UDP request's own source address.
constexpr unsigned int kUdpBuffer = 4096, kUdpBuffers = 1000, kUdpRequests = 32768, kUdpBuckets = 16411,
                       kUdpIncrement = 16433, kUdpMask = 30;

}  // namespace

// Lock order: the manager's lock may be held while a request's lock is taken, as shutdown does, so
// do not take the manager's lock while holding a request's.
struct dns_requestmgr {
  unsigned int magic = 0;
  qel_mem_t *mctx = nullptr;
  qel_timermgr_t *timermgr = nullptr;
  qel_socketmgr_t *socketmgr = nullptr;
  qel_taskmgr_t *taskmgr = nullptr;
  dns_dispatchmgr_t *dispatchmgr = nullptr;  // referenced
  // Either may be null, and requests without a source address to that family then fail with
  // QEL_R_FAMILYNOSUPPORT.
  dns_dispatch_t *dispatchv4 = nullptr, *dispatchv6 = nullptr;
  qel::mutex lock;
  unsigned int references QEL_GUARDED_BY(lock) = 1;  // callers' and one per request
  bool exiting QEL_GUARDED_BY(lock) = false;
  // Plain pointers without a reference. finish removes a request before posting its completion, so
  // the list does not point at one the caller has since destroyed.
  std::vector<dns_request_t *> outstanding QEL_GUARDED_BY(lock);  // not completed
};

// Freed by req_unref at the last reference once started, or directly by req_free when creation
// fails. req_free therefore has to cope with a request that is only partly filled in.
struct dns_request {
  unsigned int magic = 0;
  qel_mem_t *mctx = nullptr;
  dns_requestmgr_t *mgr = nullptr;  // referenced
  std::vector<unsigned char> wire;  // what is sent, id included
  std::vector<unsigned char> answer;
  qel_sockaddr_t dest{};
  qel_sockaddr_t src{};
  bool hassrc = false;
  unsigned int options = 0;
  // Set for caller-supplied wire, where dns_request_getresponse parses the reply but leaves out
  // its signature check.
  bool raw = false;
  bool tcp = false;
  dns_tsigkey_t *tsigkey = nullptr;
  qel_buffer_t *querytsig = nullptr;  // the request's MAC
  // Seconds for the whole request, seconds between UDP sends, and resends still allowed after the
  // first send. With sendsleft at 2, up to three datagrams go out.
  unsigned int timeout = 0, udptimeout = 0, sendsleft = 0;
  // Meaningful only when hasdeadline is true.
  qel_time_t deadline{};
  bool hasdeadline = false;
  qel_task_t *task = nullptr;  // attached
  dns_dispatch_t *disp = nullptr;
  dns_dispentry_t *entry = nullptr;
  dns_messageid_t id = 0;
  qel_timer_t *timer = nullptr;
  // Having it ready means that ending a request cannot fail for lack of memory. It becomes null
  // once posted.
  dns_requestevent_t *doneevent = nullptr;  // the completion, allocated at creation
  qel_result_t result = QEL_R_UNSET;
  qel::mutex lock;
  unsigned int references QEL_GUARDED_BY(lock) = 1;  // the caller's, and a cancel event's
  bool done QEL_GUARDED_BY(lock) = false;
  bool cancelposted QEL_GUARDED_BY(lock) = false;
};

namespace {

// ---- names and questions on the wire ----

// The name at *off (compression followed, pointers only backwards) as
// lower-case uncompressed wire; *off moves past it. False when malformed.
bool readname(const unsigned char *m, unsigned int len, unsigned int *off, unsigned char *out, unsigned int *outlen) {
  unsigned int pos = *off, n = 0;
  bool jumped = false;
  for (;;) {
    if (pos >= len) return false;
    unsigned int c = m[pos];
    if ((c & 0xC0) == 0xC0) {
      if (pos + 1 >= len) return false;
      // The low 14 bits are an offset from the start of the message: 0xC0 0x0C points to 12, the
      // first byte after the header.
      unsigned int ptr = ((c & 0x3F) << 8) | m[pos + 1];
      // A pointer must aim below its own position. Labels may still lead forward to the same
      // pointer again, but such a round adds to n, so the 255-byte limit ends the loop.
      if (ptr >= pos) return false;
      // In the message the name ends after its first pointer; later jumps must not move *off. A
      // pointer at 30 leaves it at 32.
      if (!jumped) *off = pos + 2;
      jumped = true;
      pos = ptr;
      continue;
    }
    // Refuses the label types 0x40 and 0x80, a label running past the message, and a name over 255
    // bytes. With n at 250, a label of 4 still fits and one of 5 does not; this also keeps writes
    // inside the callers' 255-byte buffers.
    if ((c & 0xC0) != 0 || pos + 1 + c > len || n + 1 + c > 255) return false;
    out[n++] = (unsigned char)c;
    // Lower-casing here lets dns__request_answers compare names with a plain memcmp.
    for (unsigned int i = 0; i < c; i++) out[n++] = (unsigned char)std::tolower(m[pos + 1 + i]);
    pos += 1 + c;
    if (c == 0) {
      if (!jumped) *off = pos;
      *outlen = n;
      return true;
    }
  }
}

unsigned int get16(const unsigned char *p) { return (p[0] << 8) | p[1]; }

}  // namespace

// A server that could not read the question may leave it out of a FORMERR
// or NOTIMP.
bool dns__request_answers(const unsigned char *q, unsigned int qlen, const unsigned char *r, unsigned int rlen) {
  if (rlen < kHeaderLength || qlen < kHeaderLength) return false;
  // The reply must have the response bit set and carry the query's opcode: 0x01 in the query and
  // 0x81 in the reply both hold opcode 0. The id is not compared here.
  if ((r[2] & 0x80) == 0 || ((r[2] >> 3) & 0x0F) != ((q[2] >> 3) & 0x0F)) return false;
  unsigned int qd = get16(&q[4]), rd = get16(&r[4]);
  unsigned int rcode = r[3] & 0x0F;
  // Has to come before the count comparison, which would turn down a reply with no question. Codes
  // 1 and 4 are FORMERR and NOTIMP.
  if (rd == 0 && (rcode == 1 || rcode == 4)) return true;
  if (qd != rd) return false;
  // Two offsets, because the same name can take a different number of bytes in the two messages
  // when one is compressed.
  unsigned int qoff = kHeaderLength, roff = kHeaderLength;
  for (unsigned int i = 0; i < qd; i++) {
    unsigned char a[255], b[255];
    unsigned int alen, blen;
    if (!readname(q, qlen, &qoff, a, &alen) || !readname(r, rlen, &roff, b, &blen)) return false;
    if (alen != blen || std::memcmp(a, b, alen) != 0) return false;
    // The four bytes after the name are type and class, and must match exactly.
    if (qoff + 4 > qlen || roff + 4 > rlen || std::memcmp(q + qoff, r + roff, 4) != 0) return false;
    qoff += 4;
    roff += 4;
  }
  return true;
}

namespace {

// ---- time ----

// now + seconds on the timer manager's clock; false when there is no limit.
bool later(dns_request_t *req, unsigned int seconds, qel_time_t *t) {
  if (seconds == kNoLimit) return false;
  qel_time_t now;
  qel_timermgr_now(req->mgr->timermgr, &now);
  qel_interval_t i;
  qel_interval_set(&i, seconds, 0);
  // A time that cannot be represented also returns false, so it counts as no limit.
  return qel_time_add(&now, &i, t) == QEL_R_SUCCESS;
}

// The timer fires at the next resend or the deadline, whichever comes first.
qel_result_t settimer(dns_request_t *req, unsigned int seconds) {
  qel_time_t next;
  bool has = later(req, seconds, &next);
  if (req->hasdeadline && (!has || qel_time_compare(&req->deadline, &next) < 0)) {
    next = req->deadline;
    has = true;
  }
  if (!has) return qel_timer_reset(req->timer, qel_timertype_inactive, nullptr, nullptr, true);
  return qel_timer_reset(req->timer, qel_timertype_once, &next, nullptr, true);
}

// ---- life ----

void mgr_free(dns_requestmgr_t *mgr) {
  mgr->magic = 0;
  if (mgr->dispatchv4 != nullptr) dns_dispatch_detach(&mgr->dispatchv4);
  if (mgr->dispatchv6 != nullptr) dns_dispatch_detach(&mgr->dispatchv6);
  dns__dispatchmgr_detach(&mgr->dispatchmgr);
  qel_mem_deleteanddetach(mgr);
}

// Closes the entry before letting go of its dispatcher. An event passed in is given up on either
// path: handed over with the entry, or freed here when there is none. Nothing happens when nothing
// is open, so it can run again after finish.
void release_transport(dns_request_t *req, dns_dispatchevent_t **eventp) {
  if (req->entry != nullptr) dns_dispatch_removequery(&req->entry, eventp);
  else if (eventp != nullptr && *eventp != nullptr) qel_event_free(reinterpret_cast<qel_event_t **>(eventp));
  if (req->disp != nullptr) dns_dispatch_detach(&req->disp);
}

void req_free(dns_request_t *req) {
  req->magic = 0;
  release_transport(req, nullptr);
  if (req->timer != nullptr) qel_timer_detach(&req->timer);
  if (req->doneevent != nullptr) qel_event_free(reinterpret_cast<qel_event_t **>(&req->doneevent));
  if (req->querytsig != nullptr) qel_buffer_free(&req->querytsig);
  if (req->tsigkey != nullptr) dns_tsigkey_detach(&req->tsigkey);
  if (req->task != nullptr) qel_task_detach(&req->task);
  // Saved first because req is gone after the next call. The manager goes last, as this may be the
  // reference that keeps it alive.
  dns_requestmgr_t *mgr = req->mgr;
  qel_mem_deleteanddetach(req);
  if (mgr != nullptr) dns_requestmgr_detach(&mgr);
}

void req_unref(dns_request_t *req) {
  bool last;
  {
    qel::lock_guard g(req->lock);
    last = --req->references == 0;
  }
  // Outside the locked block, since the mutex is part of the memory being freed.
  if (last) req_free(req);
}

// On the request's task: end it once, and post the completion.
void finish(dns_request_t *req, qel_result_t result, dns_dispatchevent_t **eventp) {
  {
    qel::lock_guard g(req->lock);
    // A cancel can arrive after the reply has already ended the request. The late one just frees
    // its event, which keeps the completion single.
    if (req->done) {
      if (eventp != nullptr && *eventp != nullptr) qel_event_free(reinterpret_cast<qel_event_t **>(eventp));
      return;
    }
    // From here on dns_request_cancel returns without posting anything.
    req->done = true;
  }
  release_transport(req, eventp);
  if (req->timer != nullptr) qel_timer_detach(&req->timer);
  req->result = result;
  {
    dns_requestmgr_t *mgr = req->mgr;
    qel::lock_guard g(mgr->lock);
    auto &o = mgr->outstanding;
    o.erase(std::remove(o.begin(), o.end(), req), o.end());
  }
  dns_requestevent_t *ev = req->doneevent;
  // Ownership passes to the task, so req_free must not find the event here.
  req->doneevent = nullptr;
  ev->result = result;
  ev->request = req;
  auto *base = &ev->ev;
  // Must stay the last step: once the completion runs, the caller may destroy the request.
  qel_task_send(req->task, &base);
}

// ---- the exchange ----

void req_response(qel_task_t *task, qel_event_t *event);

// Open the transport (dispatcher and entry) and write the entry's id into the wire.
qel_result_t start_transport(dns_request_t *req, const dns_messageid_t *keepid) {
  dns_requestmgr_t *mgr = req->mgr;
  qel_result_t result;
  if (req->tcp) {
    result = dns_dispatch_gettcp(mgr->dispatchmgr, mgr->socketmgr, mgr->taskmgr, req->hassrc ? &req->src : nullptr,
                                 &req->dest, kTcpBuffer, 2, 1, 0, &req->disp);
  } else if (req->hassrc) {
    // A caller's own source address gets a dispatcher for that address instead of the manager's
    // shared one. Port 0 leaves the port open, so a random one is asked for.
    unsigned int attrs = DNS_DISPATCHATTR_UDP;
    attrs |= qel_sockaddr_pf(&req->src) == AF_INET6 ? DNS_DISPATCHATTR_IPV6 : DNS_DISPATCHATTR_IPV4;
    if (qel_sockaddr_getport(&req->src) == 0) attrs |= DNS_DISPATCHATTR_RANDOMPORT;
    result = dns_dispatch_getudp(mgr->dispatchmgr, mgr->socketmgr, mgr->taskmgr, &req->src, kUdpBuffer,
                                 kUdpBuffers, kUdpRequests, kUdpBuckets, kUdpIncrement, attrs, kUdpMask, &req->disp);
  } else {
    dns_dispatch_t *d = qel_sockaddr_pf(&req->dest) == AF_INET6 ? mgr->dispatchv6 : mgr->dispatchv4;
    if (d == nullptr) return QEL_R_FAMILYNOSUPPORT;
    dns_dispatch_attach(d, &req->disp);
    result = QEL_R_SUCCESS;
  }
  if (result != QEL_R_SUCCESS) return result;
  dns_messageid_t id = keepid != nullptr ? *keepid : 0;
  // With keepid the entry is made for that id; otherwise the dispatcher chooses one and stores it
  // in id.
  result = keepid != nullptr
               ? dns__dispatch_addqueryid(req->disp, &req->dest, req->task, req_response, req, id, &req->entry)
               : dns_dispatch_addquery(req->disp, &req->dest, req->task, req_response, req, &id, &req->entry);
  if (result != QEL_R_SUCCESS) {
    // Leaves no dispatcher behind without an entry, so the caller can simply finish or free the
    // request.
    dns_dispatch_detach(&req->disp);
    return result;
  }
  req->id = id;
  // A raw message is already in place, and its own id is overwritten: 0x1234 is stored as 0x12,
  // 0x34. A message still to be rendered has an empty wire here and gets the id through msg->id in
  // render.
  if (req->wire.size() >= 2) {
    req->wire[0] = (unsigned char)(id >> 8);
    req->wire[1] = (unsigned char)id;
  }
  return QEL_R_SUCCESS;
}

// A longer message goes over TCP: a server need not take a longer datagram
// (one that reads 4096 bytes cuts a long update short and answers FORMERR).
// The id stays, as a TSIG's MAC covers it.
qel_result_t tcp_if_long(dns_request_t *req) {
  // Exactly 512 bytes still go over UDP; 513 do not. This runs before req_start, so nothing has
  // been sent and the timer is later armed with the TCP limit.
  if (req->tcp || req->wire.size() <= kUdpMessage) return QEL_R_SUCCESS;
  release_transport(req, nullptr);
  req->tcp = true;
  dns_messageid_t id = req->id;
  return start_transport(req, &id);
}

// Resends use the same bytes and id, so a late reply to an earlier send is still accepted. The
// entry must be open.
qel_result_t send_wire(dns_request_t *req) {
  qel_region_t r{req->wire.data(), (unsigned int)req->wire.size()};
  return dns_dispatch_send(req->entry, &r);
}

void req_response(qel_task_t *, qel_event_t *event) {
  auto *dev = reinterpret_cast<dns_dispatchevent_t *>(event);
  auto *req = static_cast<dns_request_t *>(event->ev_arg);
  REQUIRE(REQUEST_VALID(req));
  // The dispatcher reports a failure instead of a message; it becomes the request's result.
  if (dev->result != QEL_R_SUCCESS) {
    finish(req, dev->result, &dev);
    return;
  }
  const unsigned char *data = static_cast<unsigned char *>(dev->buffer.base);
  unsigned int len = dev->buffer.used;
  // A message that does not answer the question is counted and the wait goes on. The timer is not
  // touched, so stray messages cannot prolong the request.
  if (!dns__request_answers(req->wire.data(), (unsigned int)req->wire.size(), data, len)) {
    dns__dispatchmgr_count(req->mgr->dispatchmgr, dns_resstatscounter_mismatch);
    dns_dispatch_waitnext(req->entry, &dev);
    return;
  }
  // The TC bit. Without DNS_REQUESTOPT_TCPRETRY, or when already on TCP, a truncated reply is
  // delivered as it is.
  bool truncated = (data[2] & 0x02) != 0;
  if (truncated && !req->tcp && (req->options & DNS_REQUESTOPT_TCPRETRY) != 0) {
    // Fetch it whole, same id (a TSIG's MAC covers it), within the time left.
    release_transport(req, &dev);
    req->tcp = true;
    dns_messageid_t id = req->id;
    qel_result_t result = start_transport(req, &id);
    if (result == QEL_R_SUCCESS) result = send_wire(req);
    // req->timeout counts from now, but settimer stops at the deadline fixed at creation, so
    // changing to TCP gains no extra time.
    if (result == QEL_R_SUCCESS) result = settimer(req, req->timeout);
    // The event was given up along with the old transport, hence the null.
    if (result != QEL_R_SUCCESS) finish(req, result, nullptr);
    return;
  }
  try {
    // The data belongs to the dispatch event, which finish gives up, so the reply is copied for
    // dns_request_getresponse.
    req->answer.assign(data, data + len);
  } catch (const std::bad_alloc &) {
    finish(req, QEL_R_NOMEMORY, &dev);
    return;
  }
  finish(req, QEL_R_SUCCESS, &dev);
}

void req_timeout(qel_task_t *, qel_event_t *event) {
  auto *req = static_cast<dns_request_t *>(event->ev_arg);
  qel_event_free(&event);
  REQUIRE(REQUEST_VALID(req));
  {
    qel::lock_guard g(req->lock);
    // This event may have been queued before something else ended the request, whose transport and
    // timer are then gone.
    if (req->done) return;
  }
  qel_time_t now;
  qel_timermgr_now(req->mgr->timermgr, &now);
  bool pastdeadline = req->hasdeadline && qel_time_compare(&now, &req->deadline) >= 0;
  // TCP is not resent, so there the first firing is the end. For UDP the timer also fires once
  // after the last resend, giving that send its full wait.
  if (req->tcp || req->sendsleft == 0 || pastdeadline) {
    finish(req, QEL_R_TIMEDOUT, nullptr);
    return;
  }
  req->sendsleft--;
  qel_result_t result = send_wire(req);
  if (result == QEL_R_SUCCESS) result = settimer(req, req->udptimeout);
  if (result != QEL_R_SUCCESS) finish(req, result, nullptr);
}

// Does nothing to a request that has already completed, apart from dropping the event's reference.
// That can be the last one, so req must not be used afterwards.
void req_cancelaction(qel_task_t *, qel_event_t *event) {
  auto *req = static_cast<dns_request_t *>(event->ev_arg);
  qel_event_free(&event);
  finish(req, QEL_R_CANCELED, nullptr);
  req_unref(req);
}

// Everything but the wire; the caller renders or copies it.
qel_result_t req_new(dns_requestmgr_t *mgr, const qel_sockaddr_t *srcaddr, const qel_sockaddr_t *destaddr,
                     unsigned int options, unsigned int timeout, unsigned int udptimeout, unsigned int udpretries,
                     qel_task_t *task, qel_taskaction_t action, void *arg, dns_request_t **reqp) {
  {
    qel::lock_guard g(mgr->lock);
    // An early way out; req_start checks again when it lists the request.
    if (mgr->exiting) return QEL_R_SHUTTINGDOWN;
  }
  if (srcaddr != nullptr && qel_sockaddr_pf(srcaddr) != qel_sockaddr_pf(destaddr)) return QEL_R_FAMILYNOSUPPORT;
  auto *req = qel_mem_new<dns_request_t>(mgr->mctx);
  if (req == nullptr) return QEL_R_NOMEMORY;
  qel_mem_attach(mgr->mctx, &req->mctx);
  req->doneevent = reinterpret_cast<dns_requestevent_t *>(
      qel_event_allocate(mgr->mctx, req, DNS_EVENT_REQUESTDONE, action, arg, sizeof(dns_requestevent_t)));
  qel_task_attach(task, &req->task);
  req->magic = REQUEST_MAGIC;
  // The task is attached by now but req->mgr is still null, and req_free allows for both.
  if (req->doneevent == nullptr) {
    req_free(req);
    return QEL_R_NOMEMORY;
  }
  dns_requestmgr_attach(mgr, &req->mgr);
  req->dest = *destaddr;
  if (srcaddr != nullptr) {
    req->src = *srcaddr;
    req->hassrc = true;
  }
  req->options = options;
  req->tcp = (options & DNS_REQUESTOPT_TCP) != 0;
  if (timeout == 0) timeout = 1;
  req->timeout = timeout;
  // Spreads the sends over the timeout: 10 seconds with 2 retries gives 3, so sends at 0, 3 and 6
  // and a time-out at 9. The 64-bit sum keeps UINT_MAX retries from wrapping to a division by
  // zero, and the floor of 1 covers more sends than seconds.
  if (udptimeout == 0)
    udptimeout = timeout == kNoLimit ? kNoLimit
                                     : (unsigned int)std::max<std::uint64_t>(1, timeout / ((std::uint64_t)udpretries + 1));
  req->udptimeout = udptimeout;
  req->sendsleft = udpretries;
  // The clock starts here, before the transport is opened or the message rendered.
  req->hasdeadline = later(req, timeout, &req->deadline);
  *reqp = req;
  return QEL_R_SUCCESS;
}

// The transport is open and the wire holds its id: arm the timer, list the
// request, send.
qel_result_t req_start(dns_request_t *req, dns_request_t **requestp) {
  dns_requestmgr_t *mgr = req->mgr;
  qel_result_t result = qel_timer_create(mgr->timermgr, qel_timertype_inactive, nullptr, nullptr, req->task,
                                         req_timeout, req, &req->timer);
  if (result == QEL_R_SUCCESS) result = settimer(req, req->tcp ? req->timeout : req->udptimeout);
  // On an error the request is left as it is, and the creating function frees it.
  if (result != QEL_R_SUCCESS) return result;
  {
    qel::lock_guard g(mgr->lock);
    // Checked under the lock that shutdown holds while it walks the list, so a request is either
    // refused here or found and cancelled there.
    if (mgr->exiting) return QEL_R_SHUTTINGDOWN;
    try {
      mgr->outstanding.push_back(req);
    } catch (const std::bad_alloc &) {
      return QEL_R_NOMEMORY;
    }
  }
  *requestp = req;
  // Comes after the request is listed and *requestp is set, because the reply may be handled on
  // another thread before this call returns.
  result = send_wire(req);
  if (result != QEL_R_SUCCESS) {
    // Nothing went out and no event is due: the caller hears it from us.
    *requestp = nullptr;
    // The creating function is about to free the request, so the list must not keep it.
    qel::lock_guard g(mgr->lock);
    auto &o = mgr->outstanding;
    o.erase(std::remove(o.begin(), o.end(), req), o.end());
  }
  return result;
}

qel_result_t render(dns_request_t *req, dns_message_t *msg, dns_tsigkey_t *key) {
  qel_result_t result;
  // A key the message already carries signs it just the same, and its answer is checked.
  if (key == nullptr) key = dns_message_gettsigkey(msg);
  if (key != nullptr) {
    if (dns_message_gettsigkey(msg) != key) {
      result = dns_message_settsigkey(msg, key);
      if (result != QEL_R_SUCCESS) return result;
    }
    // Holds the key until req_free, since dns_request_getresponse needs it to check the reply.
    dns_tsigkey_attach(key, &req->tsigkey);
  }
  // The id must be final before rendering because a TSIG's MAC covers it. This is why
  // start_transport runs first.
  msg->id = req->id;
  std::vector<unsigned char> space;
  try {
    // The largest size a two-byte length can express; the wire later takes just the bytes used.
    space.resize(65535);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  qel_buffer_t b;
  qel_buffer_init(&b, space.data(), (unsigned int)space.size());
  dns_compress_t cctx;
  result = dns_compress_init(&cctx, -1, req->mctx);
  if (result != QEL_R_SUCCESS) return result;
  result = dns_message_renderbegin(msg, &cctx, &b);
  // After a failure the remaining sections are skipped, but the clean-up below still runs.
  for (dns_section_t s : {DNS_SECTION_QUESTION, DNS_SECTION_ANSWER, DNS_SECTION_AUTHORITY, DNS_SECTION_ADDITIONAL})
    if (result == QEL_R_SUCCESS) result = dns_message_rendersection(msg, s, 0);
  if (result == QEL_R_SUCCESS) result = dns_message_renderend(msg);
  dns_compress_invalidate(&cctx);
  // The MAC of a signed reply also covers the request's MAC, so it is kept for the check.
  if (result == QEL_R_SUCCESS && key != nullptr) result = dns_message_getquerytsig(msg, req->mctx, &req->querytsig);
  if (result == QEL_R_SUCCESS) {
    try {
      req->wire.assign(space.data(), space.data() + qel_buffer_usedlength(&b));
    } catch (const std::bad_alloc &) {
      result = QEL_R_NOMEMORY;
    }
  }
  // The message must not keep pointing into our space.
  dns_message_renderreset(msg);
  return result;
}

}  // namespace

qel_result_t dns_requestmgr_create(qel_mem_t *mctx, qel_timermgr_t *timermgr, qel_socketmgr_t *socketmgr,
                                   qel_taskmgr_t *taskmgr, dns_dispatchmgr_t *dispatchmgr, dns_dispatch_t *dispatchv4,
                                   dns_dispatch_t *dispatchv6, dns_requestmgr_t **mgrp) {
  REQUIRE(mctx != nullptr && timermgr != nullptr && socketmgr != nullptr && taskmgr != nullptr);
  REQUIRE(dispatchmgr != nullptr);
  REQUIRE(mgrp != nullptr && *mgrp == nullptr);
  auto *mgr = qel_mem_new<dns_requestmgr_t>(mctx);
  if (mgr == nullptr) return QEL_R_NOMEMORY;
  qel_mem_attach(mctx, &mgr->mctx);
  // These three are plain pointers with no reference taken, so they must outlive the manager and
  // its requests.
  mgr->timermgr = timermgr;
  mgr->socketmgr = socketmgr;
  mgr->taskmgr = taskmgr;
  dns__dispatchmgr_attach(dispatchmgr, &mgr->dispatchmgr);
  if (dispatchv4 != nullptr) dns_dispatch_attach(dispatchv4, &mgr->dispatchv4);
  if (dispatchv6 != nullptr) dns_dispatch_attach(dispatchv6, &mgr->dispatchv6);
  mgr->magic = REQUESTMGR_MAGIC;
  *mgrp = mgr;
  return QEL_R_SUCCESS;
}

void dns_requestmgr_attach(dns_requestmgr_t *source, dns_requestmgr_t **targetp) {
  REQUIRE(REQUESTMGR_VALID(source));
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  qel::lock_guard g(source->lock);
  source->references++;
  *targetp = source;
}

void dns_requestmgr_detach(dns_requestmgr_t **mgrp) {
  REQUIRE(mgrp != nullptr && REQUESTMGR_VALID(*mgrp));
  dns_requestmgr_t *mgr = *mgrp;
  *mgrp = nullptr;
  bool last;
  {
    qel::lock_guard g(mgr->lock);
    last = --mgr->references == 0;
  }
  // Done after the lock is released, since the mutex is freed with the manager.
  if (last) mgr_free(mgr);
}

void dns_requestmgr_shutdown(dns_requestmgr_t *mgr) {
  REQUIRE(REQUESTMGR_VALID(mgr));
  qel::lock_guard g(mgr->lock);
  mgr->exiting = true;
  // Cancelling just posts events, so the list does not change during the loop. The requests end
  // later on their own tasks, where finish takes this lock to remove them; shutdown does not wait
  // for that.
  for (dns_request_t *req : mgr->outstanding) dns_request_cancel(req);
}

qel_result_t dns_request_createvia3(dns_requestmgr_t *mgr, dns_message_t *msg, const qel_sockaddr_t *srcaddr,
                                    const qel_sockaddr_t *destaddr, unsigned int options, dns_tsigkey_t *key,
                                    unsigned int timeout, unsigned int udptimeout, unsigned int udpretries,
                                    qel_task_t *task, qel_taskaction_t action, void *arg, dns_request_t **requestp) {
  REQUIRE(REQUESTMGR_VALID(mgr));
  REQUIRE(msg != nullptr && destaddr != nullptr && task != nullptr && action != nullptr);
  REQUIRE(requestp != nullptr && *requestp == nullptr);
  dns_request_t *req = nullptr;
  qel_result_t result =
      req_new(mgr, srcaddr, destaddr, options, timeout, udptimeout, udpretries, task, action, arg, &req);
  if (result != QEL_R_SUCCESS) return result;
  result = start_transport(req, nullptr);
  if (result == QEL_R_SUCCESS) result = render(req, msg, key);
  if (result == QEL_R_SUCCESS) result = tcp_if_long(req);
  if (result == QEL_R_SUCCESS) result = req_start(req, requestp);
  // No completion is posted for a request that failed to start: the returned result is the sole
  // report, *requestp is null, and req_free also drops the unused event.
  if (result != QEL_R_SUCCESS) req_free(req);
  return result;
}

qel_result_t dns_request_createraw(dns_requestmgr_t *mgr, const qel_region_t *msgregion,
                                   const qel_sockaddr_t *srcaddr, const qel_sockaddr_t *destaddr,
                                   unsigned int options, unsigned int timeout, unsigned int udptimeout,
                                   unsigned int udpretries, qel_task_t *task, qel_taskaction_t action, void *arg,
                                   dns_request_t **requestp) {
  REQUIRE(REQUESTMGR_VALID(mgr));
  REQUIRE(msgregion != nullptr && destaddr != nullptr && task != nullptr && action != nullptr);
  REQUIRE(requestp != nullptr && *requestp == nullptr);
  if (msgregion->length < kHeaderLength || msgregion->length > 65535) return DNS_R_FORMERR;
  dns_request_t *req = nullptr;
  qel_result_t result =
      req_new(mgr, srcaddr, destaddr, options, timeout, udptimeout, udpretries, task, action, arg, &req);
  if (result != QEL_R_SUCCESS) return result;
  req->raw = true;
  try {
    // Filled before start_transport, the reverse of the rendered case, so that the new id is
    // written into the copy. The caller's region is not modified and is not needed after the
    // return.
    req->wire.assign(msgregion->base, msgregion->base + msgregion->length);
  } catch (const std::bad_alloc &) {
    result = QEL_R_NOMEMORY;
  }
  if (result == QEL_R_SUCCESS) result = start_transport(req, nullptr);
  if (result == QEL_R_SUCCESS) result = tcp_if_long(req);
  if (result == QEL_R_SUCCESS) result = req_start(req, requestp);
  if (result != QEL_R_SUCCESS) req_free(req);
  return result;
}

qel_result_t dns_request_getresponse(dns_request_t *request, dns_message_t *msg, unsigned int options) {
  REQUIRE(REQUEST_VALID(request));
  REQUIRE(msg != nullptr);
  {
    qel::lock_guard g(request->lock);
    // Call this after a completion with QEL_R_SUCCESS; with another result there is no stored
    // answer to parse.
    REQUIRE(request->done && request->result == QEL_R_SUCCESS);
  }
  qel_buffer_t b;
  qel_buffer_init(&b, request->answer.data(), (unsigned int)request->answer.size());
  qel_buffer_add(&b, (unsigned int)request->answer.size());
  qel_result_t result;
  // The key and the request's MAC have to be in msg before dns_message_checksig can verify the
  // reply against them.
  if (request->tsigkey != nullptr) {
    result = dns_message_setquerytsig(msg, request->querytsig);
    if (result == QEL_R_SUCCESS) result = dns_message_settsigkey(msg, request->tsigkey);
    if (result != QEL_R_SUCCESS) return result;
  }
  result = dns_message_parse(msg, &b, options);
  if (result != QEL_R_SUCCESS || request->raw) return result;
  // Replies to SIG(0)-signed requests are not checked (no KEY lookup here).
  if (request->tsigkey != nullptr || dns_message_gettsig(msg, nullptr) != nullptr)
    result = dns_message_checksig(msg, nullptr);
  return result;
}

void dns_request_cancel(dns_request_t *request) {
  REQUIRE(REQUEST_VALID(request));
  qel::lock_guard g(request->lock);
  // At most one cancel event is posted, and none once the request has completed.
  if (request->done || request->cancelposted) return;
  qel_event_t *ev = qel_event_allocate(request->mctx, request, DNS_EVENT_REQUESTCANCEL, req_cancelaction, request,
                                       sizeof(qel_event_t));
  if (ev == nullptr) return;  // the time-out still ends it
  request->cancelposted = true;
  // Keeps the request alive until req_cancelaction has run, even if a reply completes it first and
  // the caller destroys it meanwhile.
  request->references++;
  qel_task_send(request->task, &ev);
}

// True as well when a long message or a truncated reply moved the request to TCP, not just when
// the caller asked for it.
bool dns_request_usedtcp(dns_request_t *request) {
  REQUIRE(REQUEST_VALID(request));
  return request->tcp;
}

void dns_request_destroy(dns_request_t **requestp) {
  REQUIRE(requestp != nullptr && REQUEST_VALID(*requestp));
  dns_request_t *req = *requestp;
  *requestp = nullptr;
  {
    qel::lock_guard g(req->lock);
    // An unfinished request has to be cancelled and its completion awaited before it can be
    // destroyed.
    REQUIRE(req->done);
  }
  // If a cancel event is still queued, the memory stays until that event has run.
  req_unref(req);
}

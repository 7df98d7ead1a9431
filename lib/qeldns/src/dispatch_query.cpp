// Query entries: random ids and ports, sending, and handing each reply to the
// entry it belongs to (one event outstanding per entry).
#include "dispatch_p.h"

#include <dns/result.h>
#include <dns/statscounter.h>
#include <qel/assertions.h>
#include <qel/random.h>
#include <qel/sockaddr.h>
#include <qel/socket.h>
#include <qel/task.h>
#include <qel/taskmgr.h>

#include <cstring>
#include <new>
#include <sys/socket.h>
#include <thread>

namespace {

// Bind attempts for a per-query socket before giving up.
constexpr unsigned int kPortTries = 8;
// Id draws before a destination counts as full.
constexpr unsigned int kIdTries = 1024;
// The smallest reply worth handing over: a DNS header.
constexpr unsigned int kHeaderLength = 12;
// The reply room of an entry's spare event: a reply without extensions fits.
constexpr unsigned int kSpareLength = 512;
// Removed entries kept per cache for reuse; past that they are freed.
constexpr unsigned int kCachedEntries = 64;

// Replies through the dispatcher's shared socket are read on another thread
// (one of an entry's own socket on the entry's task), and TCP ones under the
// group's lock: only the first kind's entries get spare events and are kept
// for reuse.
bool sharedsocket(const dns_dispatch_t *disp) { return !disp->perquery && !disp->tcp; }

// Make ev the entry's outstanding event (true: the caller sends it), or
// hold it behind the one that is out.
bool mark_locked(dns_dispentry_t *e, dns_dispatchevent_t *ev) QEL_REQUIRES(e->lock) {
  if (e->outstanding) {
    e->held.push_back(ev);
    return false;
  }
  e->outstanding = true;
  e->outdata = ev->result == QEL_R_SUCCESS;
  return true;
}

void send_event(dns_dispentry_t *e, dns_dispatchevent_t *ev) {
  auto *base = &ev->ev;
  qel_task_send(e->task, &base);
}

// Post ev to the entry, or hold it behind the one that is out.
void post_locked(dns_dispentry_t *e, dns_dispatchevent_t *ev) QEL_REQUIRES(e->lock) {
  if (mark_locked(e, ev)) send_event(e, ev);
}

// An event of the entry with room for `room` bytes of reply.
dns_dispatchevent_t *allocevent(dns_dispentry_t *e, unsigned int room) {
  qel_event_t *base = qel_event_allocate(e->disp->mctx, e, DNS_EVENT_DISPATCH, e->action, e->arg,
                                         sizeof(dns_dispatchevent_t) + room);
  return reinterpret_cast<dns_dispatchevent_t *>(base);
}

dns_dispatchevent_t *fillevent(dns_dispentry_t *e, dns_dispatchevent_t *ev, qel_result_t result,
                               const unsigned char *data, unsigned int length) {
  ev->result = result;
  ev->id = e->id;
  qel_buffer_init(&ev->buffer, reinterpret_cast<unsigned char *>(ev + 1), length);
  if (length > 0) {
    std::memcpy(ev->buffer.base, data, length);
    qel_buffer_add(&ev->buffer, length);
  }
  if (qel_time_now(&ev->arrival) != QEL_R_SUCCESS) qel_time_settoepoch(&ev->arrival);
  return ev;
}

dns_dispatchevent_t *newevent(dns_dispentry_t *e, qel_result_t result, const unsigned char *data,
                              unsigned int length) {
  dns_dispatchevent_t *ev = allocevent(e, length);
  return ev == nullptr ? nullptr : fillevent(e, ev, result, data, length);
}

}  // namespace

dns_dispatchevent_t *dns__dispatch_reply_locked(dns_dispentry_t *e, const unsigned char *data, unsigned int length,
                                                const qel_sockaddr_t *from, unsigned int attributes)
    QEL_REQUIRES(e->lock) {
  dispgroup *g = e->disp->group;
  if (g->nbuffers.fetch_add(1) >= g->maxbuffers) {
    g->nbuffers--;
    return nullptr;  // dropped, as a lost datagram
  }
  dns_dispatchevent_t *ev;
  if (e->spare != nullptr && length <= kSpareLength) {
    ev = fillevent(e, e->spare, QEL_R_SUCCESS, data, length);
    e->spare = nullptr;
  } else {
    ev = newevent(e, QEL_R_SUCCESS, data, length);
  }
  if (ev == nullptr) {
    g->nbuffers--;
    return nullptr;
  }
  ev->addr = *from;
  ev->attributes = attributes;
  if (!mark_locked(e, ev)) return nullptr;
  e->posting.fetch_add(1, std::memory_order_relaxed);
  return ev;
}

void dns__dispatch_postreply(dns_dispentry_t *e, dns_dispatchevent_t *ev) QEL_EXCLUDES(e->lock) {
  if (ev == nullptr) return;
  send_event(e, ev);
  e->posting.fetch_sub(1, std::memory_order_release);  // the entry may go from here on
}

namespace {

// Give back an event the owner had (a TCP dispatcher's reading may then go
// on: dns__dispatch_tcpresume_locked). One of a spare's size becomes the
// entry's spare again, for its next reply or its next query once reused.
void release_locked(dns_dispentry_t *e, dns_dispatchevent_t **eventp) QEL_REQUIRES(e->lock) {
  if (eventp == nullptr || *eventp == nullptr) return;
  dns_dispatchevent_t *ev = *eventp;
  *eventp = nullptr;
  REQUIRE(ev->ev.ev_sender == e);
  if (ev->result == QEL_R_SUCCESS) e->disp->group->nbuffers--;
  e->outstanding = false;
  e->outdata = false;
  if (e->spare == nullptr && sharedsocket(e->disp) && ev->ev.ev_destroy == nullptr &&
      ev->ev.ev_size == sizeof(dns_dispatchevent_t) + kSpareLength) {
    ev->ev.ev_next = nullptr;
    e->spare = ev;
    return;
  }
  auto *base = &ev->ev;
  qel_event_free(&base);
}

// A TCP dispatcher whose reading paused reads on once a buffer came back.
void tcpresume(dns_dispatch_t *disp) {
  if (!disp->tcp) return;
  qel::lock_guard guard(disp->group->lock);
  dns__dispatch_tcpresume_locked(disp);
}

// The cache of the calling thread's slot, or null.
entrycache *cache_of(dns_dispatch_t *disp) {
  return disp->ncaches == 0 ? nullptr : &disp->caches[dns__dispatch_slot() % disp->ncaches];
}

// A removed entry of the thread's cache, as new but for its spare event.
dns_dispentry_t *cache_take(dns_dispatch_t *disp) {
  entrycache *c = cache_of(disp);
  if (c == nullptr) return nullptr;
  qel::lock_guard g(c->lock);
  dns_dispentry_t *e = c->head;
  if (e != nullptr) {
    c->head = e->idnext;
    e->idnext = nullptr;
    c->count--;
  }
  return e;
}

// Keeps an entry whose references went, reset, unless the cache is full.
bool cache_put(dns_dispatch_t *disp, dns_dispentry_t *e) QEL_NO_THREAD_SAFETY_ANALYSIS {
  entrycache *c = cache_of(disp);
  if (c == nullptr) return false;
  qel::lock_guard g(c->lock);
  if (c->count >= kCachedEntries) return false;
  dns_dispatchevent_t *spare = e->spare;
  e->~dns_dispentry();
  ::new (e) dns_dispentry_t();
  e->spare = spare;
  e->idnext = c->head;
  c->head = e;
  c->count++;
  return true;
}

void entry_delete(qel_mem_t *mctx, dns_dispentry_t *e) QEL_NO_THREAD_SAFETY_ANALYSIS {
  if (e->spare != nullptr) {
    auto *base = &e->spare->ev;
    qel_event_free(&base);
  }
  qel_mem_delete(mctx, e);
}

void entry_free(dns_dispentry_t *e) {
  e->magic = 0;
  dns_dispatch_t *disp = e->disp;
  if (e->sock != nullptr) qel_socket_detach(&e->sock);
  if (e->rbuf != nullptr) qel_mem_put(disp->mctx, e->rbuf, disp->buffersize);
  qel_task_detach(&e->task);
  if (!cache_put(disp, e)) entry_delete(disp->mctx, e);
  dns_dispatch_detach(&disp);
}

void perquery_recvdone(qel_task_t *task, qel_event_t *event);

// A socket of the entry's own is read on the entry's task: its reply then
// reaches the owner without waking another thread. Under the entry's lock:
// the receive may complete on another thread before the call returns. Its
// event is the entry's own (which outlives it: see recving), so a socket
// that lives for one query allocates none; its buffer outlives it too, so
// the receive may go through the worker's ring.
void perquery_read_locked(dns_dispentry_t *e) QEL_REQUIRES(e->lock) {
  qel_region_t r{e->rbuf, e->disp->buffersize};
  qel_event_init(&e->rev.ev, sizeof(e->rev), 0, nullptr, QEL_SOCKEVENT_RECVDONE, perquery_recvdone, e, e->sock,
                 nullptr, nullptr);
  if (qel_socket_recv2(e->sock, &r, 0, e->task, &e->rev, QEL_SOCKFLAG_RING) == QEL_R_SUCCESS) e->recving = true;
}

void perquery_recvdone(qel_task_t *, qel_event_t *event) {
  auto *sev = reinterpret_cast<qel_socketevent_t *>(event);
  auto *e = static_cast<dns_dispentry_t *>(event->ev_arg);
  dns_dispatch_t *disp = e->disp;
  bool freeit = false;
  dns_dispatchevent_t *reply = nullptr;
  {
    qel::lock_guard g(e->lock);
    e->recving = false;
    if (e->removed) {
      freeit = true;
    } else if (sev->result == QEL_R_SUCCESS) {
      unsigned int n = sev->n;
      bool ours = n >= kHeaderLength && ((e->rbuf[0] << 8) | e->rbuf[1]) == e->id &&
                  qel_sockaddr_equal(&sev->address, &e->dest);
      // After a reply the next read waits for dns_dispatch_waitnext: most
      // owners remove the entry instead, and the socket closes unread.
      if (ours) {
        reply = dns__dispatch_reply_locked(e, e->rbuf, n, &sev->address, sev->attributes);
      } else {
        dns__dispatchmgr_count(disp->mgr, dns_resstatscounter_mismatch);
        perquery_read_locked(e);
      }
    } else if (sev->result != QEL_R_CANCELED) {
      // The socket is connected to the server: a refusal or an unreachable
      // network is this query's own.
      dns__dispatch_fail_locked(e, sev->result);
    }
  }
  qel_event_free(&event);
  dns__dispatch_postreply(e, reply);
  if (freeit) entry_free(e);
}

// A socket of the entry's own on a random port of the dispatcher's address,
// connected to the server so that only it can answer and its refusals come back.
qel_result_t open_querysocket(dns_dispentry_t *e) {
  dns_dispatch_t *disp = e->disp;
  int pf = qel_sockaddr_pf(&disp->local);
  qel_result_t result = QEL_R_ADDRINUSE;
  for (unsigned int i = 0; i < kPortTries; i++) {
    in_port_t port;
    result = dns__dispatchmgr_randomport(disp->mgr, pf, &port);
    if (result != QEL_R_SUCCESS) break;
    qel_sockaddr_t addr = disp->local;
    qel_sockaddr_setport(&addr, port);
    result = qel_socket_create(disp->sockmgr, pf, qel_sockettype_udp, &e->sock);
    if (result != QEL_R_SUCCESS) break;
    if (pf == AF_INET6) qel_socket_ipv6only(e->sock, true);
    result = qel_socket_bind(e->sock, &addr, 0);
    if (result == QEL_R_SUCCESS) break;
    qel_socket_detach(&e->sock);
    if (result != QEL_R_ADDRINUSE && result != QEL_R_NOPERM) break;
  }
  if (result == QEL_R_SUCCESS) result = qel_socket_connectudp(e->sock, &e->dest);
  if (result != QEL_R_SUCCESS) {
    if (e->sock != nullptr) qel_socket_detach(&e->sock);
    dns__dispatchmgr_count(disp->mgr, dns_resstatscounter_querysockfail);
    return result;
  }
  qel_socket_setname(e->sock, "dispatcher query", nullptr);
  return QEL_R_SUCCESS;
}

// The descriptor of a shared socket that this thread sends through.
qel_socket_t *sender(dns_dispatch_t *disp) {
  if (disp->senders.empty()) return disp->socket;
  return disp->senders[dns__dispatch_slot() % disp->senders.size()];
}

bool soft_send_error(qel_result_t r) {
  return r == QEL_R_CONNREFUSED || r == QEL_R_HOSTUNREACH || r == QEL_R_NETUNREACH || r == QEL_R_NORESOURCES ||
         r == QEL_R_NOPERM;
}

}  // namespace

unsigned int dns__dispatch_slot() {
  static std::atomic<unsigned int> nextslot{0};
  thread_local unsigned int slot = nextslot.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

void dns__dispatch_addcaches(dns_dispatch_t *disp) {
  if (!sharedsocket(disp)) return;
  unsigned int n = disp->taskmgr != nullptr ? qel_taskmgr_workers(disp->taskmgr) : 1;
  if (n > kDispSlots) n = kDispSlots;
  disp->caches.reset(new (std::nothrow) entrycache[n]);
  disp->ncaches = disp->caches != nullptr ? n : 0;
}

void dns__dispatch_freecaches(dns_dispatch_t *disp) QEL_NO_THREAD_SAFETY_ANALYSIS {
  for (unsigned int i = 0; i < disp->ncaches; i++) {
    entrycache &c = disp->caches[i];
    while (dns_dispentry_t *e = c.head) {
      c.head = e->idnext;
      entry_delete(disp->mctx, e);
    }
    c.count = 0;
  }
  disp->ncaches = 0;
  disp->caches.reset();
}

void dns__dispatch_fail_locked(dns_dispentry_t *e, qel_result_t result) QEL_REQUIRES(e->lock) {
  dns_dispatchevent_t *ev = newevent(e, result, nullptr, 0);
  if (ev != nullptr) {
    ev->addr = e->dest;
    post_locked(e, ev);
  }
}

namespace {

// The entry with this id waiting for a reply from `from`, or null.
dns_dispentry_t *find_locked(dispshard &shard, dns_messageid_t id, const qel_sockaddr_t *from)
    QEL_REQUIRES(shard.lock) {
  for (dns_dispentry_t *e = shard.chain(id); e != nullptr; e = e->idnext)
    if (e->id == id && qel_sockaddr_equal(&e->dest, from)) return e;
  return nullptr;
}

}  // namespace

void dns__dispatch_match(dns_dispatch_t *disp, const unsigned char *data, unsigned int length,
                         const qel_sockaddr_t *from, unsigned int attributes) {
  if (length < kHeaderLength || dns__dispatchmgr_blackholed(disp->mgr, from)) {
    dns__dispatchmgr_count(disp->mgr, dns_resstatscounter_mismatch);
    return;
  }
  auto id = (dns_messageid_t)((data[0] << 8) | data[1]);
  dispshard &shard = disp->group->shard(id);
  qel::unique_lock shardlock(shard.lock);
  dns_dispentry_t *e = find_locked(shard, id, from);
  if (e == nullptr) {
    shardlock.unlock();
    dns__dispatchmgr_count(disp->mgr, dns_resstatscounter_mismatch);
    return;
  }
  // Taken before the shard's lock goes: whoever removes the entry takes this
  // lock after taking it out of the table, so it is not freed under us.
  e->lock.lock();
  shardlock.unlock();
  dns_dispatchevent_t *reply;
  {
    qel::lock_guard entryguard(e->lock, std::adopt_lock);
    reply = dns__dispatch_reply_locked(e, data, length, from, attributes);
  }
  dns__dispatch_postreply(e, reply);
}

namespace {

// Counts an outstanding entry unless the group holds maxrequests already.
bool reserve_entry(dispgroup *g) {
  unsigned int n = g->nentries.load();
  do {
    if (n >= g->maxrequests) return false;
  } while (!g->nentries.compare_exchange_weak(n, n + 1));
  return true;
}

// A random id unused for the destination (or the fixed one), and the entry
// into its shard's table.
qel_result_t addtable(dispgroup *g, dns_dispentry_t *e, const dns_messageid_t *fixed) {
  for (unsigned int i = 0; i < kIdTries; i++) {
    dns_messageid_t id = fixed != nullptr ? *fixed : (dns_messageid_t)qel_random_uniform(65536);
    dispshard &shard = g->shard(id);
    qel::lock_guard guard(shard.lock);
    if (find_locked(shard, id, &e->dest) != nullptr) {
      if (fixed != nullptr) return QEL_R_EXISTS;
      continue;
    }
    e->id = id;
    dns_dispentry_t *&chain = shard.chain(id);
    e->idnext = chain;
    chain = e;
    e->intable = true;
    return QEL_R_SUCCESS;
  }
  return QEL_R_QUOTA;
}

// A socket of the entry's own, its id, and its first receive: no lock here
// is one that another query takes.
qel_result_t addperquery(dns_dispentry_t *e, const dns_messageid_t *fixed) {
  dns_dispatch_t *disp = e->disp;
  e->rbuf = static_cast<unsigned char *>(qel_mem_get(disp->mctx, disp->buffersize));
  if (e->rbuf == nullptr) return QEL_R_NOMEMORY;
  qel_result_t result = open_querysocket(e);
  if (result != QEL_R_SUCCESS) return result;
  e->id = fixed != nullptr ? *fixed : (dns_messageid_t)qel_random_uniform(65536);
  qel::lock_guard guard(e->lock);
  perquery_read_locked(e);
  return e->recving ? QEL_R_SUCCESS : QEL_R_UNEXPECTED;
}

// fixed: the id to use, or null for a random one.
qel_result_t addquery(dns_dispatch_t *disp, const qel_sockaddr_t *destaddr, qel_task_t *task,
                      qel_taskaction_t action, void *arg, const dns_messageid_t *fixed, dns_messageid_t *idp,
                      dns_dispentry_t **entryp) {
  REQUIRE(DISPATCH_VALID(disp));
  REQUIRE(destaddr != nullptr && task != nullptr && action != nullptr && idp != nullptr);
  REQUIRE(entryp != nullptr && *entryp == nullptr);
  REQUIRE(!disp->tcp || qel_sockaddr_equal(destaddr, &disp->peer));
  if (dns__dispatchmgr_blackholed(disp->mgr, destaddr)) return DNS_R_BLACKHOLED;
  dispgroup *g = disp->group;
  if (!reserve_entry(g)) return QEL_R_QUOTA;
  dns_dispentry_t *e = cache_take(disp);
  if (e == nullptr) e = qel_mem_new<dns_dispentry_t>(disp->mctx);
  if (e == nullptr) {
    g->nentries--;
    return QEL_R_NOMEMORY;
  }
  dns_dispatch_attach(disp, &e->disp);
  e->dest = *destaddr;
  e->action = action;
  e->arg = arg;
  qel_task_attach(task, &e->task);
  e->magic = DISPENTRY_MAGIC;
  // Without a spare event, a reply allocates its event as it comes.
  if (sharedsocket(disp)) {
    qel::lock_guard guard(e->lock);
    if (e->spare == nullptr) {
      e->spare = allocevent(e, kSpareLength);
    } else {
      e->spare->ev.ev_action = action;
      e->spare->ev.ev_arg = arg;
    }
  }
  qel_result_t result = disp->perquery ? addperquery(e, fixed) : addtable(g, e, fixed);
  if (result != QEL_R_SUCCESS) {
    g->nentries--;
    entry_free(e);
    return result;
  }
  *idp = e->id;
  *entryp = e;
  // A TCP connection that already failed fails its new entries too.
  if (disp->tcp) {
    qel::lock_guard guard(disp->group->lock);
    qel::lock_guard entryguard(e->lock);
    if (disp->state == tcpstate::failed) dns__dispatch_fail_locked(e, disp->failure);
  }
  return QEL_R_SUCCESS;
}

}  // namespace

qel_result_t dns_dispatch_addquery(dns_dispatch_t *disp, const qel_sockaddr_t *destaddr, qel_task_t *task,
                                   qel_taskaction_t action, void *arg, dns_messageid_t *idp,
                                   dns_dispentry_t **entryp) {
  return addquery(disp, destaddr, task, action, arg, nullptr, idp, entryp);
}

qel_result_t dns__dispatch_addqueryid(dns_dispatch_t *disp, const qel_sockaddr_t *destaddr, qel_task_t *task,
                                      qel_taskaction_t action, void *arg, dns_messageid_t id,
                                      dns_dispentry_t **entryp) {
  dns_messageid_t got;
  return addquery(disp, destaddr, task, action, arg, &id, &got, entryp);
}

qel_result_t dns_dispatch_send(dns_dispentry_t *entry, const qel_region_t *region) {
  REQUIRE(DISPENTRY_VALID(entry));
  REQUIRE(region != nullptr && region->length >= 2);
  REQUIRE(((region->base[0] << 8) | region->base[1]) == entry->id);
  dns_dispatch_t *disp = entry->disp;
  if (disp->tcp) return dns__dispatch_tcpsend(entry, region);
  qel_socket_t *sock = entry->sock != nullptr ? entry->sock : sender(disp);
  // A socket of the entry's own is connected to the destination: sent
  // without an address, the kernel keeps the route it found at the connect.
  const qel_sockaddr_t *to = entry->sock != nullptr ? nullptr : &entry->dest;
  qel_region_t r = *region;
  // Before the send: once it is out, a reply may end the entry on another thread.
  if (entry->sock == nullptr) dns__dispatch_drainlater(disp, entry->task);
  // Never waits: a datagram that cannot go now is as good as lost, and the
  // owner's retry timer covers that.
  qel_socketevent_t sev{};
  qel_result_t result =
      qel_socket_sendto2(sock, &r, entry->task, to, nullptr, &sev, QEL_SOCKFLAG_IMMEDIATE | QEL_SOCKFLAG_NORETRY);
  if (result == QEL_R_SUCCESS || !soft_send_error(result)) return result;
  qel::lock_guard guard(entry->lock);
  if (!entry->removed) dns__dispatch_fail_locked(entry, result);
  return QEL_R_SUCCESS;
}

void dns_dispatch_waitnext(dns_dispentry_t *entry, dns_dispatchevent_t **eventp) {
  REQUIRE(DISPENTRY_VALID(entry));
  REQUIRE(eventp != nullptr && *eventp != nullptr);
  {
    qel::lock_guard guard(entry->lock);
    release_locked(entry, eventp);
    if (entry->sock != nullptr && !entry->recving) perquery_read_locked(entry);
    if (dns_dispatchevent_t *next = entry->held.pop_front()) post_locked(entry, next);
  }
  tcpresume(entry->disp);
}

void dns_dispatch_removequery(dns_dispentry_t **entryp, dns_dispatchevent_t **eventp) {
  REQUIRE(entryp != nullptr && DISPENTRY_VALID(*entryp));
  dns_dispentry_t *e = *entryp;
  *entryp = nullptr;
  dns_dispatch_t *disp = e->disp;
  dispgroup *g = disp->group;
  if (e->intable) {
    dispshard &shard = g->shard(e->id);
    qel::lock_guard guard(shard.lock);
    dns_dispentry_t **link = &shard.chain(e->id);
    while (*link != e) link = &(*link)->idnext;
    *link = e->idnext;
    e->idnext = nullptr;
    e->intable = false;
  }
  bool freeit;
  {
    // Also waits for a reader that found the entry before it left the table.
    qel::lock_guard guard(e->lock);
    e->removed = true;
    // A reply on its way to the task is there in a moment: purged below.
    while (e->posting.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    release_locked(e, eventp);
    // An event posted and not yet run goes too.
    if (e->outstanding && qel_task_purge(e->task, e, DNS_EVENT_DISPATCH, nullptr) > 0 && e->outdata)
      g->nbuffers--;
    while (dns_dispatchevent_t *ev = e->held.pop_front()) {
      if (ev->result == QEL_R_SUCCESS) g->nbuffers--;
      auto *base = &ev->ev;
      qel_event_free(&base);
    }
    g->nentries--;
    if (e->recving) qel_socket_cancel(e->sock, e->task, QEL_SOCKCANCEL_RECV);
    freeit = !e->recving;
  }
  tcpresume(disp);
  if (freeit) entry_free(e);
}

// UDP dispatchers: creation and sharing by local address, reference counting,
// attributes, and the receive loop of a dispatcher that reads its own socket.
#include "dispatch_p.h"

#include <dns/statscounter.h>
#include <qel/assertions.h>
#include <qel/sockaddr.h>
#include <qel/socket.h>
#include <qel/task.h>
#include <qel/taskmgr.h>

#include <cstring>
#include <sys/socket.h>
#include <vector>

namespace {

void shared_recvdone(qel_task_t *task, qel_event_t *event);

// Whether the dispatcher should start a receive on its own shared socket
// (not for NOLISTEN ones: their clients read it); it then counts as pending,
// and the caller starts it with startread.
bool claimread_locked(dns_dispatch_t *disp) QEL_REQUIRES(disp->group->lock) {
  if (disp->reading || disp->closing || disp->socket == nullptr || disp->tcp) return false;
  if (disp->task == nullptr) {
    if (disp->taskmgr == nullptr || qel_task_create(disp->taskmgr, 0, &disp->task) != QEL_R_SUCCESS) return false;
    qel_task_setname(disp->task, "dispatcher", disp);
  }
  disp->reading = true;
  return true;
}

// The receive claimed, started without the group's lock: it may complete at
// once, on another thread, whose completion takes that lock.
void startread(dns_dispatch_t *disp) {
  qel_region_t r{disp->rbuf, disp->buffersize};
  if (qel_socket_recv(disp->socket, &r, 0, disp->task, shared_recvdone, disp) == QEL_R_SUCCESS) {
    // A detach in between found nothing to cancel yet.
    if (disp->closing) qel_socket_cancel(disp->socket, disp->task, QEL_SOCKCANCEL_RECV);
    return;
  }
  bool freeit;
  {
    qel::lock_guard g(disp->group->lock);
    disp->reading = false;
    freeit = dns__dispatch_done_locked(disp);
  }
  if (freeit) dns__dispatch_free(disp);
}

// Keeps one receive pending on the dispatcher's own shared socket.
void startreading(dns_dispatch_t *disp) {
  bool go;
  {
    qel::lock_guard g(disp->group->lock);
    go = claimread_locked(disp);
  }
  if (go) startread(disp);
}

// Replies taken at once from what the socket read ahead, after the one a
// receive brought: each then costs no receive of its own and no turn of
// the dispatcher's task. Bounded, so other tasks of the worker get a turn.
constexpr unsigned int kReadAhead = 64;

void shared_recvdone(qel_task_t *, qel_event_t *event) {
  auto *sev = reinterpret_cast<qel_socketevent_t *>(event);
  auto *disp = static_cast<dns_dispatch_t *>(event->ev_arg);
  // The dispatcher lives while its receive is pending (reading stays set).
  qel_result_t result = sev->result;
  for (unsigned int i = 0; result == QEL_R_SUCCESS && !disp->closing;) {
    dns__dispatch_match(disp, disp->rbuf, sev->n, &sev->address, sev->attributes);
    if (++i == kReadAhead) break;
    qel_region_t r{disp->rbuf, disp->buffersize};
    qel_result_t more = qel_socket_recvahead(disp->socket, &r, sev);
    if (more == QEL_R_NOTFOUND) break;
    result = more;
  }
  bool freeit, again = false;
  {
    qel::lock_guard g(disp->group->lock);
    disp->reading = false;
    // Soft errors stay inside the socket layer; a hard one stops the loop
    // rather than spin on it (the entries then time out).
    if (result == QEL_R_SUCCESS) again = claimread_locked(disp);
    freeit = dns__dispatch_done_locked(disp);
  }
  qel_event_free(&event);
  if (again) startread(disp);
  if (freeit) dns__dispatch_free(disp);
}

// The dispatchers this worker sent through since it last waited, each
// referenced until then.
thread_local std::vector<dns_dispatch_t *> to_drain;

// The replies waiting on the dispatcher's socket, matched on this worker
// (see dns__dispatch_drainlater): one batch read, then what it brought.
void drain(dns_dispatch_t *disp) {
  if (disp->group->nentries.load(std::memory_order_relaxed) == 0) return;
  {
    qel::lock_guard g(disp->lock);
    if ((disp->attributes & DNS_DISPATCHATTR_NOLISTEN) != 0) return;
  }
  {
    // The dispatcher's own reader is on this worker: its loop reads them.
    qel::lock_guard g(disp->group->lock);
    if (!disp->reading || qel_task_athome(disp->task)) return;
  }
  // A worker already at it posts this one's replies over.
  if (disp->draining.exchange(true, std::memory_order_acquire)) return;
  thread_local unsigned char buf[4096];
  unsigned int room = disp->buffersize < sizeof(buf) ? disp->buffersize : (unsigned int)sizeof(buf);
  qel_socketevent_t sev{};
  for (bool read = true;; read = false) {
    qel_region_t r{buf, room};
    if (qel_socket_recvnow(disp->socket, &r, &sev, read) != QEL_R_SUCCESS) break;
    dns__dispatch_match(disp, buf, sev.n, &sev.address, sev.attributes);
  }
  disp->draining.store(false, std::memory_order_release);
}

// The task manager's idle hook.
void drain_idle() {
  while (!to_drain.empty()) {
    dns_dispatch_t *disp = to_drain.back();
    to_drain.pop_back();
    drain(disp);
    dns_dispatch_detach(&disp);
  }
}

struct udpwant {
  const qel_sockaddr_t *local;
  unsigned int attributes, mask;
};

bool fits(dns_dispatch_t *d, const void *arg) {
  auto *w = static_cast<const udpwant *>(arg);
  if (d->tcp) return false;
  qel::lock_guard g(d->lock);
  // Port 0: only an identical request; a port: whatever socket is bound there.
  if (qel_sockaddr_getport(w->local) == 0)
    return qel_sockaddr_equal(&d->local, w->local) && d->attributes == w->attributes;
  if (!qel_sockaddr_equal(&d->bound, w->local)) return false;
  unsigned int mask = w->mask & ~DNS_DISPATCHATTR_NOLISTEN;
  return (d->attributes & mask) == (w->attributes & mask);
}

// Open and bind a UDP socket of the address's family.
qel_result_t bindudp(qel_socketmgr_t *sockmgr, const qel_sockaddr_t *addr, qel_socket_t **sockp,
                     unsigned int options = 0) {
  int pf = qel_sockaddr_pf(addr);
  qel_result_t result = qel_socket_create(sockmgr, pf, qel_sockettype_udp, sockp);
  if (result != QEL_R_SUCCESS) return result;
  if (pf == AF_INET6) qel_socket_ipv6only(*sockp, true);
  result = qel_socket_bind(*sockp, addr, options);
  if (result != QEL_R_SUCCESS) qel_socket_detach(sockp);
  return result;
}

}  // namespace

qel_result_t dns__dispatch_new(dns_dispatchmgr_t *mgr, qel_socketmgr_t *sockmgr, qel_taskmgr_t *taskmgr,
                               unsigned int buffersize, unsigned int maxbuffers, unsigned int maxrequests,
                               unsigned int buckets, unsigned int attributes, dns_dispatch_t *dup,
                               dns_dispatch_t **dispp) {
  qel_mem_t *mctx = dns__dispatchmgr_mctx(mgr);
  auto *disp = qel_mem_new<dns_dispatch_t>(mctx);
  if (disp == nullptr) return QEL_R_NOMEMORY;
  disp->rbuf = static_cast<unsigned char *>(qel_mem_get(mctx, buffersize));
  if (dup == nullptr) {
    disp->group = qel_mem_new<dispgroup>(mctx);
    if (disp->group != nullptr) {
      disp->group->maxrequests = maxrequests;
      disp->group->maxbuffers = maxbuffers;
      // The chains a shard's share of buckets asks for, in a power of two, at
      // most one per id the shard can hold.
      std::size_t chains = 1;
      while (chains < buckets / dispgroup::kShards && chains < 65536 / dispgroup::kShards) chains *= 2;
      try {
        for (dispshard &shard : disp->group->shards) {
          qel::lock_guard g(shard.lock);
          shard.chains.assign(chains, nullptr);
        }
      } catch (const std::bad_alloc &) {
        qel_mem_delete(mctx, disp->group);
        disp->group = nullptr;
      }
    }
  } else {
    qel::lock_guard g(dup->group->lock);
    dup->group->refs++;
    disp->group = dup->group;
  }
  if (disp->rbuf == nullptr || disp->group == nullptr) {
    if (disp->group != nullptr && dup == nullptr) qel_mem_delete(mctx, disp->group);
    if (disp->rbuf != nullptr) qel_mem_put(mctx, disp->rbuf, buffersize);
    qel_mem_delete(mctx, disp);
    return QEL_R_NOMEMORY;
  }
  qel_mem_attach(mctx, &disp->mctx);
  dns__dispatchmgr_attach(mgr, &disp->mgr);
  disp->sockmgr = sockmgr;
  disp->taskmgr = taskmgr;
  {
    qel::lock_guard g(disp->lock);
    disp->attributes = attributes;
  }
  disp->buffersize = buffersize;
  disp->magic = DISPATCH_MAGIC;
  *dispp = disp;
  return QEL_R_SUCCESS;
}

void dns__dispatch_drainlater(dns_dispatch_t *disp, qel_task_t *task) {
  if (!disp->ownsocket || !qel_task_iscurrent(task) || qel_taskmgr_workers(qel_task_getmgr(task)) < 2) return;
  for (dns_dispatch_t *d : to_drain)
    if (d == disp) return;
  try {
    to_drain.reserve(to_drain.size() + 1);
  } catch (const std::bad_alloc &) {
    return;  // its reader hands the replies over, as without
  }
  qel_taskmgr_setidlehook(qel_task_getmgr(task), drain_idle);
  dns_dispatch_t *ref = nullptr;
  dns_dispatch_attach(disp, &ref);
  to_drain.push_back(ref);
}

void dns__dispatch_free(dns_dispatch_t *disp) {
  disp->magic = 0;
  {
    qel::lock_guard g(disp->group->lock);
    if (disp->tcpmsg_valid) dns_tcpmsg_invalidate(&disp->tcpmsg);
  }
  dns__dispatch_freecaches(disp);
  if (disp->socket != nullptr) qel_socket_detach(&disp->socket);
  for (qel_socket_t *&sender : disp->senders) qel_socket_detach(&sender);
  if (disp->task != nullptr) qel_task_detach(&disp->task);
  bool lastofgroup;
  {
    qel::lock_guard g(disp->group->lock);
    lastofgroup = --disp->group->refs == 0;
  }
  if (lastofgroup) qel_mem_delete(disp->mctx, disp->group);
  qel_mem_put(disp->mctx, disp->rbuf, disp->buffersize);
  dns__dispatchmgr_detach(&disp->mgr);
  qel_mem_deleteanddetach(disp);
}

bool dns__dispatch_done_locked(dns_dispatch_t *disp) QEL_REQUIRES(disp->group->lock) {
  return disp->closing && !disp->reading && disp->pending == 0;
}

namespace {

// A descriptor of the dispatcher's socket for each worker to send through
// (none with one worker, or when the system has no more to give).
void addsenders(dns_dispatch_t *disp) {
  unsigned int n = disp->taskmgr != nullptr ? qel_taskmgr_workers(disp->taskmgr) : 1;
  if (n < 2) return;
  if (n > kDispSlots) n = kDispSlots;
  try {
    disp->senders.reserve(n);
  } catch (const std::bad_alloc &) {
    return;
  }
  while (disp->senders.size() < n) {
    qel_socket_t *sender = nullptr;
    if (qel_socket_dup(disp->socket, &sender) != QEL_R_SUCCESS) break;
    qel_socket_setname(sender, "dispatcher", nullptr);
    disp->senders.push_back(sender);
  }
}

// A new UDP dispatcher on sock (consumed; null for a socket per query),
// listed for sharing and, unless its clients read the socket, reading it.
// senders: sock is the dispatcher's alone (not a reuse-port sibling, whose
// duplicates would be siblings that take datagrams), so it may send through
// descriptors of it.
qel_result_t newudp(dns_dispatchmgr_t *mgr, qel_socketmgr_t *sockmgr, qel_taskmgr_t *taskmgr,
                    const qel_sockaddr_t *localaddr, const qel_sockaddr_t *bound, qel_socket_t *sock, bool perquery,
                    bool senders, unsigned int buffersize, unsigned int maxbuffers, unsigned int maxrequests,
                    unsigned int buckets, unsigned int attributes, dns_dispatch_t *dup, dns_dispatch_t **dispp) {
  dns_dispatch_t *disp = nullptr;
  qel_result_t result = dns__dispatch_new(mgr, sockmgr, taskmgr, buffersize, maxbuffers, maxrequests, buckets,
                                          attributes, dup, &disp);
  if (result != QEL_R_SUCCESS) {
    if (sock != nullptr) qel_socket_detach(&sock);
    return result;
  }
  disp->socket = sock;
  if (sock != nullptr) qel_socket_setname(sock, "dispatcher", nullptr);
  disp->perquery = perquery;
  disp->local = *localaddr;
  disp->bound = *bound;
  if (senders && sock != nullptr) {
    addsenders(disp);
    disp->ownsocket = true;
  }
  dns__dispatch_addcaches(disp);
  result = dns__dispatchmgr_addudp(mgr, disp);
  if (result != QEL_R_SUCCESS) {
    dns__dispatch_free(disp);
    return result;
  }
  if ((attributes & DNS_DISPATCHATTR_NOLISTEN) == 0) startreading(disp);
  *dispp = disp;
  return QEL_R_SUCCESS;
}

}  // namespace

qel_result_t dns_dispatch_getudp(dns_dispatchmgr_t *mgr, qel_socketmgr_t *sockmgr, qel_taskmgr_t *taskmgr,
                                 const qel_sockaddr_t *localaddr, unsigned int buffersize, unsigned int maxbuffers,
                                 unsigned int maxrequests, unsigned int buckets, unsigned int increment,
                                 unsigned int attributes, unsigned int mask, dns_dispatch_t **dispp) {
  REQUIRE(mgr != nullptr && sockmgr != nullptr && localaddr != nullptr);
  REQUIRE(dispp != nullptr && *dispp == nullptr);
  REQUIRE(buffersize >= 512 && buffersize < 65536 && maxbuffers > 0 && buckets > 0 && increment > 0);
  REQUIRE((attributes & DNS_DISPATCHATTR_UDP) != 0 && (attributes & DNS_DISPATCHATTR_TCP) == 0);
  int pf = qel_sockaddr_pf(localaddr);
  if (pf != AF_INET && pf != AF_INET6) return QEL_R_FAMILYNOSUPPORT;

  udpwant want{localaddr, attributes, mask};
  if (dns_dispatch_t *d = dns__dispatchmgr_findudp(mgr, fits, &want); d != nullptr) {
    *dispp = d;
    return QEL_R_SUCCESS;
  }
  bool perquery = qel_sockaddr_getport(localaddr) == 0 &&
                  (attributes & (DNS_DISPATCHATTR_RANDOMPORT | DNS_DISPATCHATTR_EXCLUSIVE)) != 0;
  qel_socket_t *sock = nullptr;
  qel_result_t result = bindudp(sockmgr, localaddr, &sock);
  if (result != QEL_R_SUCCESS) return result;
  qel_sockaddr_t bound = *localaddr;
  if (perquery) {
    // Bound once only to prove the address is ours: each query opens its own.
    qel_socket_detach(&sock);
  } else {
    result = qel_socket_getsockname(sock, &bound);
    if (result != QEL_R_SUCCESS) {
      qel_socket_detach(&sock);
      return result;
    }
  }
  return newudp(mgr, sockmgr, taskmgr, localaddr, &bound, sock, perquery, true, buffersize, maxbuffers, maxrequests,
                buckets, attributes, nullptr, dispp);
}

qel_result_t dns_dispatch_getudp_dup(dns_dispatchmgr_t *mgr, qel_socketmgr_t *sockmgr, qel_taskmgr_t *taskmgr,
                                     const qel_sockaddr_t *localaddr, unsigned int buffersize,
                                     unsigned int maxbuffers, unsigned int maxrequests, unsigned int buckets,
                                     unsigned int increment, unsigned int attributes, unsigned int,
                                     dns_dispatch_t **dispp, dns_dispatch_t *dup_dispatch) {
  REQUIRE(mgr != nullptr && sockmgr != nullptr && localaddr != nullptr);
  REQUIRE(dispp != nullptr && *dispp == nullptr);
  REQUIRE(buffersize >= 512 && buffersize < 65536 && maxbuffers > 0 && buckets > 0 && increment > 0);
  REQUIRE(dup_dispatch == nullptr || DISPATCH_VALID(dup_dispatch));
  if ((attributes & DNS_DISPATCHATTR_TCP) != 0) return QEL_R_NOTIMPLEMENTED;
  REQUIRE((attributes & DNS_DISPATCHATTR_UDP) != 0);
  int pf = qel_sockaddr_pf(localaddr);
  if (pf != AF_INET && pf != AF_INET6) return QEL_R_FAMILYNOSUPPORT;

  // Each duplicate is a socket of its own on the address (reuse-port), so the
  // kernel spreads datagrams over them; an address held by anyone else is
  // still refused.
  qel_socket_t *sock = nullptr;
  qel_result_t result = dup_dispatch != nullptr
                            ? qel_socket_dup(dup_dispatch->socket, &sock)
                            : bindudp(sockmgr, localaddr, &sock, QEL_SOCKET_REUSEPORT | QEL_SOCKET_PROBEFIRST);
  if (result != QEL_R_SUCCESS) return result;
  qel_sockaddr_t bound = *localaddr;
  (void)qel_socket_getsockname(sock, &bound);
  return newudp(mgr, sockmgr, taskmgr, localaddr, &bound, sock, false, false, buffersize, maxbuffers, maxrequests,
                buckets, attributes, dup_dispatch, dispp);
}

void dns_dispatch_attach(dns_dispatch_t *disp, dns_dispatch_t **dispp) {
  REQUIRE(DISPATCH_VALID(disp));
  REQUIRE(dispp != nullptr && *dispp == nullptr);
  disp->references.fetch_add(1, std::memory_order_relaxed);
  *dispp = disp;
}

bool dns__dispatch_tryattach(dns_dispatch_t *disp) {
  unsigned int r = disp->references.load(std::memory_order_relaxed);
  while (r != 0)
    if (disp->references.compare_exchange_weak(r, r + 1, std::memory_order_acq_rel)) return true;
  return false;
}

void dns_dispatch_detach(dns_dispatch_t **dispp) {
  REQUIRE(dispp != nullptr && DISPATCH_VALID(*dispp));
  dns_dispatch_t *disp = *dispp;
  *dispp = nullptr;
  if (disp->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (!disp->tcp) dns__dispatchmgr_removeudp(disp->mgr, disp);
  bool freeit;
  {
    qel::lock_guard g(disp->group->lock);
    disp->closing = true;
    if (disp->tcp) dns__dispatch_tcpclose_locked(disp);
    else if (disp->reading) qel_socket_cancel(disp->socket, disp->task, QEL_SOCKCANCEL_RECV);
    freeit = dns__dispatch_done_locked(disp);
  }
  if (freeit) dns__dispatch_free(disp);
}

qel_socket_t *dns_dispatch_getsocket(dns_dispatch_t *disp) {
  REQUIRE(DISPATCH_VALID(disp));
  return disp->socket;
}

unsigned int dns_dispatch_getattributes(dns_dispatch_t *disp) {
  REQUIRE(DISPATCH_VALID(disp));
  qel::lock_guard g(disp->lock);
  return disp->attributes;
}

void dns_dispatch_changeattributes(dns_dispatch_t *disp, unsigned int attributes, unsigned int mask) {
  REQUIRE(DISPATCH_VALID(disp));
  bool listen;
  {
    qel::lock_guard g(disp->lock);
    disp->attributes = (disp->attributes & ~mask) | (attributes & mask);
    listen = (disp->attributes & DNS_DISPATCHATTR_NOLISTEN) == 0;
  }
  // Once no client reads the socket, the dispatcher reads it itself, for
  // the queries of whoever else shares it.
  if (listen) startreading(disp);
}

qel_result_t dns_dispatch_getlocaladdress(dns_dispatch_t *disp, qel_sockaddr_t *addrp) {
  REQUIRE(DISPATCH_VALID(disp));
  REQUIRE(addrp != nullptr);
  *addrp = disp->bound;
  return QEL_R_SUCCESS;
}

void dns_dispatch_importrecv(dns_dispatch_t *disp, qel_socketevent_t *event) {
  REQUIRE(DISPATCH_VALID(disp));
  REQUIRE(event != nullptr);
  disp->imported.fetch_add(1, std::memory_order_relaxed);
  if (event->result != QEL_R_SUCCESS || event->region.base == nullptr) return;
  unsigned int n = event->n < event->region.length ? event->n : event->region.length;
  dns__dispatch_match(disp, event->region.base, n, &event->address, event->attributes);
}

unsigned int dns_dispatch_importcount(dns_dispatch_t *disp) {
  REQUIRE(DISPATCH_VALID(disp));
  return disp->imported.load(std::memory_order_relaxed);
}

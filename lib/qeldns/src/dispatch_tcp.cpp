// TCP dispatchers: one connection to one server, messages with a two-byte
// length in front both ways, replies matched to the entries by id.
#include "dispatch_p.h"

#include <dns/result.h>
#include <qel/assertions.h>
#include <qel/sockaddr.h>
#include <qel/socket.h>
#include <qel/task.h>

#include <sys/socket.h>

namespace {

// Runs queries over one TCP stream whose state goes from connecting to connected or failed, all
// under the group's lock. dns_dispatch_gettcp starts the connect; until that completes,
// dns__dispatch_tcpsend parks framed messages in queued, and connected then starts the first read
// and sends them. After that readdone passes each message to dns__dispatch_match and starts the
// next read, unless buffers have run out, when dns__dispatch_tcpresume_locked restarts it. Each
// operation under way counts in pending, and a closing dispatcher is freed only once that is back
// to zero.
constexpr unsigned int kHeaderLength = 12;

// Owns the framed bytes while the socket sends from them, so it must outlive the call that starts
// the send. senddone deletes it, or send_locked if the send never starts.
struct tcpsend {
  dns_dispatch_t *disp;
  std::vector<unsigned char> bytes;
};

// The connection is gone; every entry hears why.
void fail_all_locked(dns_dispatch_t *disp, qel_result_t result) QEL_REQUIRES(disp->group->lock) {
  // The first failure wins: when several sends and the read fail together, failure keeps the first
  // cause and the entries are told once.
  if (disp->state == tcpstate::failed) return;
  disp->state = tcpstate::failed;
  disp->failure = result;
  disp->queued.clear();
  for (dispshard &shard : disp->group->shards) {
    // Locks nest as group, then shard, then entry; taking them in another order elsewhere could
    // deadlock.
    qel::lock_guard sg(shard.lock);
    for (dns_dispentry_t *chain : shard.chains)
      for (dns_dispentry_t *e = chain; e != nullptr; e = e->idnext) {
        qel::lock_guard g(e->lock);
        if (!e->removed) dns__dispatch_fail_locked(e, result);
      }
  }
}

// Takes a completed operation off the count. A true result must be acted on after the group's lock
// is released, because dns__dispatch_free takes that lock itself.
bool finish_op_locked(dns_dispatch_t *disp) QEL_REQUIRES(disp->group->lock) {
  disp->pending--;
  return dns__dispatch_done_locked(disp);
}

void senddone(qel_task_t *, qel_event_t *event) {
  auto *sev = reinterpret_cast<qel_socketevent_t *>(event);
  auto *s = static_cast<tcpsend *>(event->ev_arg);
  dns_dispatch_t *disp = s->disp;
  bool freeit;
  {
    qel::lock_guard g(disp->group->lock);
    // While closing, a failed send is most likely the cancel from dns__dispatch_tcpclose_locked,
    // so the entries are not told.
    if (sev->result != QEL_R_SUCCESS && !disp->closing) fail_all_locked(disp, sev->result);
    freeit = finish_op_locked(disp);
  }
  delete s;
  qel_event_free(&event);
  if (freeit) dns__dispatch_free(disp);
}

void send_locked(dns_dispatch_t *disp, std::vector<unsigned char> bytes) QEL_REQUIRES(disp->group->lock) {
  tcpsend *s = nullptr;
  try {
    s = new tcpsend{disp, std::move(bytes)};
  } catch (const std::bad_alloc &) {
    fail_all_locked(disp, QEL_R_NOMEMORY);
    return;
  }
  qel_region_t r{s->bytes.data(), (unsigned int)s->bytes.size()};
  qel_result_t result = qel_socket_send(disp->socket, &r, disp->task, senddone, s);
  if (result != QEL_R_SUCCESS) {
    delete s;
    fail_all_locked(disp, result);
    return;
  }
  // Counting after the call is soon enough: senddone needs the group's lock, which is still held
  // here, so it cannot take the send off first.
  disp->pending++;
}

void readdone(qel_task_t *task, qel_event_t *event);

void read_locked(dns_dispatch_t *disp) QEL_REQUIRES(disp->group->lock) {
  qel_result_t result = dns_tcpmsg_readmessage(&disp->tcpmsg, disp->task, readdone, disp);
  if (result == QEL_R_SUCCESS)
    disp->pending++;
  else
    fail_all_locked(disp, result);
}

void readdone(qel_task_t *, qel_event_t *event) {
  auto *disp = static_cast<dns_dispatch_t *>(event->ev_arg);
  bool freeit;
  {
    qel::lock_guard g(disp->group->lock);
    qel_result_t result = disp->tcpmsg.result;
    if (disp->closing) {
      // Nothing more to read for anyone.
    } else if (result != QEL_R_SUCCESS) {
      fail_all_locked(disp, result);
    } else if (disp->tcpmsg.buffer.used < kHeaderLength) {
      // Too short to be a reply, and its id cannot be trusted.
      fail_all_locked(disp, DNS_R_FORMERR);
    } else {
      dns__dispatch_match(disp, static_cast<unsigned char *>(disp->tcpmsg.buffer.base), disp->tcpmsg.buffer.used,
                          &disp->peer, 0);
    }
    // Done on every path, failures included, and before the next read starts on the same tcpmsg.
    dns_tcpmsg_freebuffer(&disp->tcpmsg);
    // A stream must lose nothing: while the owners hold every buffer the
    // next message stays in the socket until one comes back.
    if (!disp->closing && disp->state == tcpstate::connected) {
      if (disp->group->nbuffers >= disp->group->maxbuffers)
        disp->readpaused = true;
      else
        read_locked(disp);
    }
    // The next read, if started, is already counted: pending goes from 1 to 2 and back to 1 here.
    freeit = finish_op_locked(disp);
  }
  if (freeit) dns__dispatch_free(disp);
}

void connected(qel_task_t *, qel_event_t *event) {
  auto *sev = reinterpret_cast<qel_socketevent_t *>(event);
  auto *disp = static_cast<dns_dispatch_t *>(event->ev_arg);
  bool freeit;
  {
    qel::lock_guard g(disp->group->lock);
    if (disp->closing) {
      // Closed before it connected.
    } else if (sev->result != QEL_R_SUCCESS) {
      fail_all_locked(disp, sev->result);
    } else {
      disp->state = tcpstate::connected;
      dns_tcpmsg_init(disp->mctx, disp->socket, &disp->tcpmsg);
      dns_tcpmsg_setmaxsize(&disp->tcpmsg, disp->buffersize);
      // dns__dispatch_free invalidates tcpmsg only if this is set, since a connect that failed or
      // was closed early never initialised it.
      disp->tcpmsg_valid = true;
      read_locked(disp);
      // Moved out because a failing send_locked clears disp->queued, which would break a loop over
      // it. If the read above failed, the list is already empty and nothing is sent.
      auto queued = std::move(disp->queued);
      disp->queued.clear();
      for (auto &bytes : queued) send_locked(disp, std::move(bytes));
    }
    freeit = finish_op_locked(disp);
  }
  qel_event_free(&event);
  if (freeit) dns__dispatch_free(disp);
}

}  // namespace

qel_result_t dns_dispatch_gettcp(dns_dispatchmgr_t *mgr, qel_socketmgr_t *sockmgr, qel_taskmgr_t *taskmgr,
                                 const qel_sockaddr_t *localaddr, const qel_sockaddr_t *destaddr,
                                 unsigned int buffersize, unsigned int maxbuffers, unsigned int maxrequests,
                                 unsigned int attributes, dns_dispatch_t **dispp) {
  REQUIRE(mgr != nullptr && sockmgr != nullptr && taskmgr != nullptr && destaddr != nullptr);
  REQUIRE(dispp != nullptr && *dispp == nullptr);
  REQUIRE(buffersize >= 512 && maxbuffers > 0 && maxrequests > 0);
  int pf = qel_sockaddr_pf(destaddr);
  if (pf != AF_INET && pf != AF_INET6) return QEL_R_FAMILYNOSUPPORT;
  if (localaddr != nullptr && qel_sockaddr_pf(localaddr) != pf) return QEL_R_FAMILYNOSUPPORT;
  if (buffersize > DNS_TCPMSG_MAXSIZE) buffersize = DNS_TCPMSG_MAXSIZE;

  qel_socket_t *sock = nullptr;
  qel_result_t result = qel_socket_create(sockmgr, pf, qel_sockettype_tcp, &sock);
  if (result != QEL_R_SUCCESS) return result;
  if (localaddr != nullptr) {
    qel_sockaddr_t src = *localaddr;
    // Port 0 lets the system choose the source port, so only the address of localaddr is bound.
    qel_sockaddr_setport(&src, 0);
    result = qel_socket_bind(sock, &src, 0);
  }
  dns_dispatch_t *disp = nullptr;
  if (result == QEL_R_SUCCESS)
    result = dns__dispatch_new(mgr, sockmgr, taskmgr, buffersize, maxbuffers, maxrequests, 16,
                               (attributes & ~DNS_DISPATCHATTR_UDP) | DNS_DISPATCHATTR_TCP, nullptr, &disp);
  if (result == QEL_R_SUCCESS) result = qel_task_create(taskmgr, 0, &disp->task);
  if (result != QEL_R_SUCCESS) {
    // The socket is not yet stored in disp, so it is released here and dns__dispatch_free finds
    // none to detach.
    qel_socket_detach(&sock);
    if (disp != nullptr) dns__dispatch_free(disp);
    return result;
  }
  qel_task_setname(disp->task, "dispatcher tcp", disp);
  qel_socket_setname(sock, "dispatcher tcp", nullptr);
  disp->socket = sock;
  disp->tcp = true;
  disp->peer = *destaddr;
  if (localaddr != nullptr) disp->local = *localaddr;
  else qel_sockaddr_anyofpf(&disp->local, pf);
  disp->bound = disp->local;
  // Held across the connect, so connected cannot run before the count and any immediate failure
  // are settled.
  qel::lock_guard g(disp->group->lock);
  disp->pending++;
  result = qel_socket_connect(sock, destaddr, disp->task, connected, disp);
  // A connect that fails at once still yields a dispatcher, in the failed state; its entries learn
  // the cause when they send.
  if (result != QEL_R_SUCCESS) {
    disp->pending--;
    fail_all_locked(disp, result);
  }
  *dispp = disp;
  return QEL_R_SUCCESS;
}

// Success means accepted, not sent: later failures reach the caller through its entry.
qel_result_t dns__dispatch_tcpsend(dns_dispentry_t *entry, const qel_region_t *region) {
  dns_dispatch_t *disp = entry->disp;
  if (region->length > DNS_TCPMSG_MAXSIZE) return QEL_R_RANGE;
  std::vector<unsigned char> bytes;
  try {
    bytes.reserve(region->length + 2);
    // The length goes high byte first: 300 bytes become 1, 44 and then the message, 302 bytes in
    // all.
    bytes.push_back((unsigned char)(region->length >> 8));
    bytes.push_back((unsigned char)region->length);
    bytes.insert(bytes.end(), region->base, region->base + region->length);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  qel::lock_guard g(disp->group->lock);
  switch (disp->state) {
    case tcpstate::connecting:
      try {
        disp->queued.push_back(std::move(bytes));
      } catch (const std::bad_alloc &) {
        return QEL_R_NOMEMORY;
      }
      break;
    case tcpstate::connected:
      send_locked(disp, std::move(bytes));
      break;
    case tcpstate::failed: {
      qel::lock_guard entryguard(entry->lock);
      // This entry may have been added after fail_all_locked walked the chains, so it is given the
      // stored cause now.
      if (!entry->removed) dns__dispatch_fail_locked(entry, disp->failure);
      break;
    }
  }
  return QEL_R_SUCCESS;
}

// Harmless to call for any dispatcher of the group: it acts only on a connected TCP one that
// readdone paused.
void dns__dispatch_tcpresume_locked(dns_dispatch_t *disp) QEL_REQUIRES(disp->group->lock) {
  if (!disp->tcp || !disp->readpaused || disp->closing || disp->state != tcpstate::connected) return;
  // With maxbuffers 8, reading resumes once nbuffers is down to 7.
  if (disp->group->nbuffers >= disp->group->maxbuffers) return;
  // Cleared before reading so a second call cannot start another read on the same tcpmsg.
  disp->readpaused = false;
  read_locked(disp);
}

// dns_dispatch_detach sets closing first, so the canceled completions only lower pending, and the
// last one frees the dispatcher.
void dns__dispatch_tcpclose_locked(dns_dispatch_t *disp) QEL_REQUIRES(disp->group->lock) {
  // The reader's socket read completes canceled, and so does the reader.
  qel_socket_cancel(disp->socket, disp->task, QEL_SOCKCANCEL_ALL);
}

// Clients and client managers: the life of a client (the exit check moves it
// between states once nothing of it is outstanding), the idle queue, making
// and recycling clients, and the operations other modules call on a client.
// Intake, TCP, sending, EDNS and the log line live in client_*.cpp.

#include <tarnsrv/client.h>

#include "client_p.h"

#include <tarnsrv/globals.h>
#include <tarnsrv/interfacemgr.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>
#include <tarnsrv/tcpidle.h>

#include <dns/log.h>
#include <dns/view.h>
#include <qel/assertions.h>
#include <qel/error.h>
#include <qel/list.h>

#include <atomic>
#include <cstring>

using namespace ns_clientimpl;

namespace ns_clientimpl {
namespace {

// A client is made with its links marked off every list, so the exit check
// can tell which lists still hold it.
void link_init(ns_clientlink *l) { l->prev = l->next = qel_list_unlinked<ns_client_t>(); }

void mgr_log(ns_clientmgr_t *manager, const char *msg) {
  if (!qel_log_wouldlog(ns_g_lctx, QEL_LOG_DEBUG(3))) return;
  qel_log_write(ns_g_lctx, QEL_LOGCATEGORY_GENERAL, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(3), "clientmgr @%p: %s",
                (void *)manager, msg);
}

// In this mode a client gets a memory context of its own, never enters the idle queue and starts
// with needshutdown set, so going inactive shuts its task down and frees it instead of keeping it
// for reuse.
bool clienttest() { return ns_g_clienttest; }

void client_start(qel_task_t *task, qel_event_t *event);
void client_shutdown(qel_task_t *task, qel_event_t *event);
void client_timeout(qel_task_t *task, qel_event_t *event);
void clientmgr_destroy(ns_clientmgr_t *manager);

}  // namespace

// The client has one timer, shared with request timeouts. The relisten flag tells client_timeout
// that this expiry, one second on, means another try at receiving or accepting; it is cleared
// again if the timer cannot be armed.
void client_relisten_later(ns_client_t *client) {
  qel_interval_t interval;
  qel_interval_set(&interval, 1, 0);
  client->relisten = true;
  if (qel_timer_reset(client->timer, qel_timertype_once, nullptr, &interval, false) != QEL_R_SUCCESS)
    client->relisten = false;
}

namespace {

// ---- the idle queue ----
// Its head and tail sit under separate locks so that pushes and pops do not
// contend; the generic list operations touch both ends, so it splices by hand.
// The one link both ends reach, the last client's next, which a push sets
// under the tail lock while a pop reads the head's under the head lock, is
// written and read atomically.

std::atomic_ref<ns_client_t *> next_of(ns_client_t *c) { return std::atomic_ref<ns_client_t *>(c->ilink.next); }

void inactive_append(ns_clientmgr_t *m, ns_client_t *c) QEL_REQUIRES(m->inactive.taillock) {
  c->ilink.prev = m->inactive.tail;
  c->ilink.next = nullptr;
  // Stored only after c's own links are written: a pop may reach c through this pointer at once
  // and clear c's prev, and a later write of prev here would point back at a client that has left.
  if (m->inactive.tail != nullptr) next_of(m->inactive.tail).store(c, std::memory_order_release);
  m->inactive.tail = c;
}

// A queue with a tail takes the client under the tail lock alone; an empty
// one gets a head too, under both locks taken in the order pop takes them.
void inactive_push(ns_clientmgr_t *m, ns_client_t *c) {
  {
    qel::lock_guard tg(m->inactive.taillock);
    // A tail seen under its lock stays on the queue, because removing the last client needs this
    // lock as well.
    if (m->inactive.tail != nullptr) {
      inactive_append(m, c);
      return;
    }
  }
  qel::lock_guard hg(m->inactive.headlock);
  qel::lock_guard tg(m->inactive.taillock);
  // The tail lock was let go before both were taken, so another push may have filled the queue
  // meanwhile; its head must then stay.
  if (m->inactive.head == nullptr) m->inactive.head = c;
  inactive_append(m, c);
}

// Takes the client that has waited longest, or returns null. The tail lock is needed only when the
// head looks like the last client, so a longer queue is popped without holding up pushes.
ns_client_t *inactive_pop(ns_clientmgr_t *m) {
  qel::lock_guard hg(m->inactive.headlock);
  ns_client_t *c = m->inactive.head;
  if (c == nullptr) return nullptr;
  bool done = false;
  if (next_of(c).load(std::memory_order_acquire) == nullptr) {
    qel::lock_guard tg(m->inactive.taillock);
    // Asked again under the tail lock. With A alone on the queue, a push may link B after the
    // first look at A's next; then B becomes the head. Clearing both ends on the first look would
    // lose B.
    if (c->ilink.next == nullptr) {
      m->inactive.head = m->inactive.tail = nullptr;
      done = true;
    }
  }
  if (!done) {
    m->inactive.head = next_of(c).load(std::memory_order_acquire);
    m->inactive.head->ilink.prev = nullptr;
  }
  link_init(&c->ilink);
  return c;
}

void inactive_unlink(ns_clientmgr_t *m, ns_client_t *c) {
  qel::lock_guard hg(m->inactive.headlock);
  qel::lock_guard tg(m->inactive.taillock);
  // Asked under the locks: a neighbour's unlink rewrites this client's links.
  if (!qel_list_linked(c, &ns_client::ilink)) return;
  // Plain access to next is enough here, since a push needs the tail lock and a pop the head lock,
  // and both are held. A missing neighbour means the queue's own end moves; for a lone client both
  // ends become null.
  if (c->ilink.prev != nullptr)
    c->ilink.prev->ilink.next = c->ilink.next;
  else
    m->inactive.head = c->ilink.next;
  if (c->ilink.next != nullptr)
    c->ilink.next->ilink.prev = c->ilink.prev;
  else
    m->inactive.tail = c->ilink.prev;
  link_init(&c->ilink);
}

// ---- making clients ----

qel_result_t get_clientmctx(ns_clientmgr_t *manager, qel_mem_t **mctxp) QEL_REQUIRES(manager->lock) {
  mgr_log(manager, "clientmctx");
  if (clienttest()) {
    qel_result_t result = qel_mem_create(0, 0, mctxp);
    if (result == QEL_R_SUCCESS) qel_mem_setname(*mctxp, "client");
    return result;
  }
  // Contexts are shared round robin: slot 0, 1 and so on up to NS_CLIENT_NMCTXS - 1, then 0 again,
  // each made on first use. The pool keeps one reference until clientmgr_destroy and the caller
  // gets another. The index moves on even if making the context fails, so the next call tries
  // another slot.
  unsigned int slot = manager->nextmctx;
  manager->nextmctx = (slot + 1) % NS_CLIENT_NMCTXS;
  if (manager->mctxpool[slot] == nullptr) {
    qel_mem_t *mctx = nullptr;
    qel_result_t result = qel_mem_create(0, 0, &mctx);
    if (result != QEL_R_SUCCESS) return result;
    qel_mem_setname(mctx, "client");
    manager->mctxpool[slot] = mctx;
  }
  qel_mem_attach(manager->mctxpool[slot], mctxp);
  return QEL_R_SUCCESS;
}

// Makes a complete client or none. The pointers to what it will own are nulled first so that undo
// can tell what exists, and the magic number is set last, so the client counts as valid only when
// finished. The manager pointer stays null until get_client fills it in.
qel_result_t client_create(ns_clientmgr_t *manager, ns_client_t **clientp) QEL_REQUIRES(manager->lock) {
  qel_mem_t *mctx = nullptr;
  qel_result_t result = get_clientmctx(manager, &mctx);
  if (result != QEL_R_SUCCESS) return result;
  auto *client = qel_mem_new<ns_client_t>(mctx);
  if (client == nullptr) {
    qel_mem_detach(&mctx);
    return QEL_R_NOMEMORY;
  }
  client->magic = 0;
  client->mctx = mctx;
  client->task = nullptr;
  client->timer = nullptr;
  client->message = nullptr;
  client->sendevent = client->recvevent = nullptr;
  client->recvbuf = nullptr;

  // Releases in reverse order whatever has been made so far and passes the result through. If
  // dns_message_create fails, for example, the events and the buffer are still null, so just the
  // timer, the task, the client and its context reference go.
  auto undo = [&](qel_result_t r) {
    if (client->recvevent != nullptr) qel_event_free((qel_event_t **)&client->recvevent);
    if (client->recvbuf != nullptr) qel_mem_put(mctx, client->recvbuf, NS_CLIENT_RECV_BUFSIZE);
    if (client->sendevent != nullptr) qel_event_free((qel_event_t **)&client->sendevent);
    if (client->message != nullptr) dns_message_destroy(&client->message);
    if (client->timer != nullptr) qel_timer_detach(&client->timer);
    if (client->task != nullptr) qel_task_detach(&client->task);
    qel_mem_delete(mctx, client);
    qel_mem_detach(&mctx);
    return r;
  };

  // Turns of several receive batches: the answers of each leave in one send call
  // when the next is read, and a turn's end cuts few batches short.
  result = qel_task_create(manager->taskmgr, 4 * QEL_SOCKET_BATCH, &client->task);
  if (result != QEL_R_SUCCESS) return undo(result);
  qel_task_setname(client->task, "client", client);
  result = qel_timer_create(manager->timermgr, qel_timertype_inactive, nullptr, nullptr, client->task,
                            client_timeout, client, &client->timer);
  if (result != QEL_R_SUCCESS) return undo(result);
  result = dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &client->message);
  if (result != QEL_R_SUCCESS) return undo(result);
  client->sendevent = qel_socket_socketevent(mctx, client, QEL_SOCKEVENT_SENDDONE, client_senddone, client);
  if (client->sendevent == nullptr) return undo(QEL_R_NOMEMORY);
  client->recvbuf = (unsigned char *)qel_mem_get(mctx, NS_CLIENT_RECV_BUFSIZE);
  if (client->recvbuf == nullptr) return undo(QEL_R_NOMEMORY);
  client->recvevent = qel_socket_socketevent(mctx, client, QEL_SOCKEVENT_RECVDONE, client_request, client);
  if (client->recvevent == nullptr) return undo(QEL_R_NOMEMORY);

  client->manager = nullptr;
  client->state = NS_CLIENTSTATE_INACTIVE;
  // MAX means that no move is wanted: exit_check does nothing while state <= newstate, and a move
  // begins when newstate is set below the current state.
  client->newstate = NS_CLIENTSTATE_MAX;
  client->naccepts = client->nreads = client->nsends = client->nrecvs = 0;
  client->nupdates = client->nctls = client->references = 0;
  client->needshutdown = clienttest();
  client->attributes = 0;
  client->view = client->keptview = nullptr;
  client->dropview = false;
  client->dispatch = nullptr;
  client->udpsocket = client->tcplistener = client->tcpsocket = nullptr;
  client->tcpbuf = nullptr;
  std::memset(&client->tcpmsg, 0, sizeof(client->tcpmsg));
  client->tcpmsg_valid = false;
  client->timerset = false;
  client->relisten = false;
  client->opt = nullptr;
  client->udpsize = 512;
  client->extflags = 0;
  client->ednsversion = -1;
  client->next = nullptr;
  client->shutdown = nullptr;
  client->shutdown_arg = nullptr;
  client->requesttime = client->now = 0;
  dns_fixedname_init(&client->signername);
  client->signer = nullptr;
  client->mortal = false;
  client->tcpquota = client->recursionquota = nullptr;
  client->interface = nullptr;
  std::memset(&client->peeraddr, 0, sizeof(client->peeraddr));
  client->peeraddr_valid = false;
  std::memset(&client->peernetaddr, 0, sizeof(client->peernetaddr));
  client->dropport = NS_CLIENT_DROPPORT_NO;
  client->blackholed = false;
  client->blackholeacl = nullptr;
  std::memset(&client->destaddr, 0, sizeof(client->destaddr));
  std::memset(&client->pktinfo, 0, sizeof(client->pktinfo));
  // The control event is part of the client and is set up once, then sent by get_client each time
  // the client is put to work. It must not be sent again while still queued, which nctls guards.
  qel_event_init(&client->ctlevent, sizeof(client->ctlevent), 0, nullptr, NS_EVENT_CLIENTCONTROL, client_start,
                 client, client, nullptr, nullptr);
  client->filter_aaaa = 0;
  struct in_addr any4 {};
  any4.s_addr = htonl(INADDR_ANY);
  qel_sockaddr_fromin(&client->formerrcache.addr, &any4, 0);
  client->formerrcache.time = 0;
  client->formerrcache.id = 0;
  link_init(&client->link);
  link_init(&client->rlink);
  link_init(&client->ilink);
  client->idlelink.prev = client->idlelink.next = nullptr;
  client->tcpidle = client->tcpevicted = false;

  result = ns_query_init(client);
  if (result != QEL_R_SUCCESS) return undo(result);
  // This is the last step that can fail, since undo has no way to withdraw the registered action
  // from a client it is about to delete. The query state is not known to undo either and is freed
  // separately below.
  result = qel_task_onshutdown(client->task, client_shutdown, client);
  if (result != QEL_R_SUCCESS) {
    ns_query_free(client);
    return undo(result);
  }
  client->magic = NS_CLIENT_MAGIC;
  client_trace(client, "create");
  *clientp = client;
  return QEL_R_SUCCESS;
}

// Puts an idle or new client to work on an interface. The client takes its own references to the
// interface and to the TCP listener or the dispatch and its socket; exit_check gives them back
// when the client leaves the ready state. Intake itself starts later, in client_start on the
// client's task.
qel_result_t get_client(ns_clientmgr_t *manager, ns_interface_t *ifp, dns_dispatch_t *disp, bool tcp) {
  REQUIRE(mgr_valid(manager));
  mgr_log(manager, "get client");
  if (manager->exiting) return QEL_R_SHUTTINGDOWN;
  ns_client_t *client = nullptr;
  if (!clienttest()) client = inactive_pop(manager);
  if (client != nullptr) {
    mgr_log(manager, "recycle");
  } else {
    mgr_log(manager, "create new");
    qel_result_t result;
    {
      qel::lock_guard g(manager->lock);
      result = client_create(manager, &client);
    }
    if (result != QEL_R_SUCCESS) return result;
    // manager->lock has been released by now. client_free and ns_clientmgr_destroy take listlock
    // first and then lock, so taking listlock while holding lock could deadlock. A recycled client
    // is still on this list and is not added again.
    qel::lock_guard g(manager->listlock);
    qel_list_append(manager->clients, client, &ns_client::link);
  }
  client->manager = manager;
  ns_interface_attach(ifp, &client->interface);
  // An interface bound to one address receives every request at it.
  if ((ifp->flags & NS_INTERFACEFLAG_ANYADDR) == 0) qel_netaddr_fromsockaddr(&client->destaddr, &ifp->addr);
  client->state = NS_CLIENTSTATE_READY;
  INSIST(client->recursionquota == nullptr);
  if (tcp) {
    client->attributes |= NS_CLIENTATTR_TCP;
    qel_socket_attach(ifp->tcpsocket, &client->tcplistener);
  } else {
    dns_dispatch_attach(disp, &client->dispatch);
    qel_socket_attach(dns_dispatch_getsocket(client->dispatch), &client->udpsocket);
  }
  INSIST(client->nctls == 0);
  // Counted before the event is sent, because client_start may run at once on another thread and
  // insists on finding 1. Until then the count also keeps exit_check from making the client
  // inactive.
  client->nctls++;
  qel_event_t *ev = &client->ctlevent;
  qel_task_send(client->task, &ev);
  return QEL_R_SUCCESS;
}

// ---- the life of a client ----

void client_start(qel_task_t *task, qel_event_t *event) {
  auto *client = (ns_client_t *)event->ev_arg;
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(task == client->task);
  INSIST(client->nctls == 1);
  client->nctls--;
  // A shutdown may have arrived while the event was queued and been held up by nctls. exit_check
  // now carries it through and may free the client, so it must not be touched after a true result.
  if (exit_check(client)) return;
  if ((client->attributes & NS_CLIENTATTR_TCP) != 0)
    client_accept(client);
  else
    client_udprecv(client);
}

}  // namespace

// Keeps at most one receive outstanding: nrecvs is 0 on entry and 1 once client_takeahead or the
// socket has accepted the buffer. If the socket call fails, the count stays 0 and the timer brings
// a new try, so the client does not fall silent.
void client_udprecv(ns_client_t *client) {
  client_trace(client, "udprecv");
  qel_region_t r;
  r.base = client->recvbuf;
  r.length = NS_CLIENT_RECV_BUFSIZE;
  if (client_takeahead(client, &r)) {
    INSIST(client->nrecvs == 0);
    client->nrecvs++;
    return;
  }
  qel_result_t result = qel_socket_recv2(client->udpsocket, &r, 1, client->task, client->recvevent, 0);
  if (result != QEL_R_SUCCESS) {
    UNEXPECTED_ERROR(__FILE__, __LINE__, "qel_socket_recv2() failed: %s", qel_result_totext(result));
    client_relisten_later(client);
    return;
  }
  INSIST(client->nrecvs == 0);
  client->nrecvs++;
}

namespace {

void client_free(ns_client_t *client) {
  ns_clientmgr_t *manager = client->manager;
  INSIST(!qel_list_linked(client, &ns_client::ilink));
  ns_query_free(client);
  qel_mem_put(client->mctx, client->recvbuf, NS_CLIENT_RECV_BUFSIZE);
  qel_event_free((qel_event_t **)&client->sendevent);
  qel_event_free((qel_event_t **)&client->recvevent);
  qel_timer_detach(&client->timer);
  if (client->tcpbuf != nullptr) qel_mem_put(client->mctx, client->tcpbuf, NS_CLIENT_TCP_BUFSIZE);
  if (client->opt != nullptr) {
    dns_rdataset_disassociate(client->opt);
    dns_message_puttemprdataset(client->message, &client->opt);
  }
  dns_message_destroy(&client->message);
  bool freemgr = false;
  if (manager != nullptr) {
    qel::lock_guard lg(manager->listlock);
    qel_list_unlinkmark(manager->clients, client, &ns_client::link);
    qel::lock_guard g(manager->lock);
    // ns_clientmgr_destroy sets exiting and looks for an empty list under the same listlock. So
    // either it finds no clients and destroys the manager, or the last client to leave sees
    // exiting here and does; the two cannot both do it. The destruction waits until these locks
    // are released.
    freemgr = manager->exiting && manager->clients.head == nullptr;
  }
  client_trace(client, "free");
  qel_task_detach(&client->task);
  client->magic = 0;
  qel_mem_t *mctx = client->mctx;
  // In test mode the context belongs to this client alone, so with everything else given back just
  // one reference may remain; another one means something still holds it.
  if (clienttest() && qel_mem_references(mctx) != 1) {
    qel_mem_stats(mctx, stderr);
    INSIST(0);
  }
  qel_mem_deleteanddetach(client);
  if (freemgr) clientmgr_destroy(manager);
}

}  // namespace

// Lowers the client towards newstate, one section per state: working or recursing, reading, ready,
// inactive, freed. A section that finds work outstanding cancels what it can and returns; whoever
// finishes that work must call again. Asked for READY while a send is pending, a working client
// first waits, then on a later call ends the request, closes any connection and listens again.
// False means no move was wanted; after true the caller must leave the client alone, as it may be
// freed.
bool exit_check(ns_client_t *client) {
  REQUIRE(NS_CLIENT_VALID(client));
  ns_clientmgr_t *manager = client->manager;
  if (client->state <= client->newstate) return false;

  if (client->nupdates == 0 && client->newstate == NS_CLIENTSTATE_FREED) client->view = nullptr;

  if (client->state == NS_CLIENTSTATE_WORKING || client->state == NS_CLIENTSTATE_RECURSING) {
    INSIST(client->newstate <= NS_CLIENTSTATE_READING);
    if (client->nupdates > 0) return true;
    if (client->nsends > 0) {
      qel_socket_t *sock = (client->attributes & NS_CLIENTATTR_TCP) != 0 ? client->tcpsocket : client->udpsocket;
      if (sock != nullptr) qel_socket_cancel(sock, client->task, QEL_SOCKCANCEL_SEND);
    }
    // A cancel does not by itself end the wait: the counts must reach 0 first. Ending the request
    // earlier would reset the message and view under a send or a holder of a reference.
    if (client->nsends > 0 || client->nrecvs > 0 || client->references > 0) return true;
    if (client->state == NS_CLIENTSTATE_RECURSING && manager != nullptr) {
      qel::lock_guard g(manager->reclock);
      // The client may already be off the list, as ns_client_killoldestquery unlinks the one it
      // cancels; unlinking it twice would damage the list.
      if (qel_list_linked(client, &ns_client::rlink))
        qel_list_unlinkmark(manager->recursing, client, &ns_client::rlink);
    }
    // Runs before the state changes, because ns_client_endrequest insists on a working or
    // recursing client.
    ns_client_endrequest(client);
    client->state = NS_CLIENTSTATE_READING;
    INSIST(client->recursionquota == nullptr);
    // ns_client_next asks for this after a TCP request that succeeded: the connection stays open,
    // the next message is read, and the closing steps below are skipped.
    if (client->newstate == NS_CLIENTSTATE_READING) {
      client_read(client);
      client->newstate = NS_CLIENTSTATE_MAX;
      return true;
    }
  }

  if (client->state == NS_CLIENTSTATE_READING) {
    INSIST(client->recursionquota == nullptr);
    INSIST(client->newstate <= NS_CLIENTSTATE_READY);
    if (client->nreads > 0) dns_tcpmsg_cancelread(&client->tcpmsg);
    if (client->nreads != 0) return true;
    if ((client->attributes & NS_CLIENTATTR_TCP) != 0) {
      ns_tcpidle_remove(client);
      (void)ns_tcpidle_evicted(client);
    }
    if (client->tcpmsg_valid) {
      dns_tcpmsg_invalidate(&client->tcpmsg);
      client->tcpmsg_valid = false;
    }
    if (client->tcpsocket != nullptr) {
      client_trace(client, "closetcp");
      qel_socket_detach(&client->tcpsocket);
    }
    if (client->tcpbuf != nullptr) {
      qel_mem_put(client->mctx, client->tcpbuf, NS_CLIENT_TCP_BUFSIZE);
      client->tcpbuf = nullptr;
    }
    if (client->tcpquota != nullptr) qel_quota_detach(&client->tcpquota);
    // Left armed, the timeout of this connection could expire during a later one and close it too
    // early.
    if (client->timerset) {
      (void)qel_timer_reset(client->timer, qel_timertype_inactive, nullptr, nullptr, true);
      client->timerset = false;
    }
    client->peeraddr_valid = false;
    client->state = NS_CLIENTSTATE_READY;
    INSIST(client->recursionquota == nullptr);
    // A client due to retire is kept if the interface has fewer TCP clients than it wants: with a
    // target of 10 and a current count of 9 it goes on accepting, with 10 it retires.
    if (client->mortal && (client->attributes & NS_CLIENTATTR_TCP) != 0 && !clienttest() &&
        client->interface != nullptr) {
      qel::lock_guard g(client->interface->lock);
      if (client->interface->ntcpcurrent < client->interface->ntcptarget) client->mortal = false;
    }
    // A retiring client passes through ready without listening again. The comparison only lowers
    // the goal, so a client already on its way to being freed is still freed.
    if (client->mortal && client->newstate > NS_CLIENTSTATE_INACTIVE) client->newstate = NS_CLIENTSTATE_INACTIVE;
    if (client->newstate == NS_CLIENTSTATE_READY) {
      INSIST(client->newstate == NS_CLIENTSTATE_READY);
      if ((client->attributes & NS_CLIENTATTR_TCP) != 0)
        client_accept(client);
      else
        client_udprecv(client);
      client->newstate = NS_CLIENTSTATE_MAX;
      return true;
    }
  }

  if (client->state == NS_CLIENTSTATE_READY) {
    INSIST(client->newstate <= NS_CLIENTSTATE_INACTIVE);
    if (client->naccepts > 0) qel_socket_cancel(client->tcplistener, client->task, QEL_SOCKCANCEL_ACCEPT);
    if (client->naccepts > 0) return true;
    if (client->nrecvs > 0) qel_socket_cancel(client->udpsocket, client->task, QEL_SOCKCANCEL_RECV);
    if (client->nrecvs > 0) return true;
    // The control event is still queued and carries a pointer to this client. client_start lowers
    // the count and calls here again.
    if (client->nctls > 0) return true;
    if (client->relisten) {
      (void)qel_timer_reset(client->timer, qel_timertype_inactive, nullptr, nullptr, true);
      client->relisten = false;
    }
    if (client->interface != nullptr) ns_interface_detach(&client->interface);
    if (client->keptview != nullptr) dns_view_detach(&client->keptview);
    INSIST(client->naccepts == 0);
    INSIST(client->recursionquota == nullptr);
    if (client->tcplistener != nullptr) qel_socket_detach(&client->tcplistener);
    if (client->udpsocket != nullptr) qel_socket_detach(&client->udpsocket);
    if (client->dispatch != nullptr) dns_dispatch_detach(&client->dispatch);
    // With the TCP mark gone as well, the idle client can be reused for either transport.
    client->attributes = 0;
    client->mortal = false;
    client->state = NS_CLIENTSTATE_INACTIVE;
    INSIST(client->recursionquota == nullptr);
    if (client->newstate == NS_CLIENTSTATE_INACTIVE) {
      // Set before the push: once queued, the client can be popped by another thread and put to
      // work, and newstate must not still ask for a move by then.
      client->newstate = NS_CLIENTSTATE_MAX;
      if (!clienttest() && manager != nullptr && !manager->exiting) inactive_push(manager, client);
      if (client->needshutdown) qel_task_shutdown(client->task);
      return true;
    }
  }

  if (client->state == NS_CLIENTSTATE_INACTIVE) {
    INSIST(client->newstate == NS_CLIENTSTATE_FREED);
    client_free(client);
    return true;
  }
  return true;
}

namespace {

// Begins the end of a client when its task shuts down. The shutdown callback is told and then
// cleared so that it runs once. The client leaves the idle queue before exit_check, since
// client_free insists on that. An idle client is freed right here; a busy one is freed by a later
// exit_check, when its last outstanding work is done.
void client_shutdown(qel_task_t *task, qel_event_t *event) {
  auto *client = (ns_client_t *)event->ev_arg;
  REQUIRE(event->ev_type == QEL_TASKEVENT_SHUTDOWN);
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(task == client->task);
  client_trace(client, "shutdown");
  qel_event_free(&event);
  if (client->shutdown != nullptr) {
    client->shutdown(client->shutdown_arg, QEL_R_SHUTTINGDOWN);
    client->shutdown = nullptr;
    client->shutdown_arg = nullptr;
  }
  if (client->manager != nullptr) inactive_unlink(client->manager, client);
  client->newstate = NS_CLIENTSTATE_FREED;
  client->needshutdown = false;
  (void)exit_check(client);
}

void client_timeout(qel_task_t *task, qel_event_t *event) {
  auto *client = (ns_client_t *)event->ev_arg;
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(task == client->task);
  REQUIRE(client->timer != nullptr);
  qel_event_free(&event);
  if (client->relisten) {
    // The retry of a receive or accept that could not go on.
    client->relisten = false;
    // Retries only if the client is still ready, no move is wanted and nothing is outstanding;
    // otherwise a second accept or receive would break the one at a time rule.
    if (client->state == NS_CLIENTSTATE_READY && client->newstate == NS_CLIENTSTATE_MAX) {
      if ((client->attributes & NS_CLIENTATTR_TCP) != 0) {
        if (client->naccepts == 0) client_accept(client);
      } else if (client->nrecvs == 0) {
        client_udprecv(client);
      }
    }
    return;
  }
  client_trace(client, "timeout");
  if ((client->attributes & NS_CLIENTATTR_TCP) != 0 && ns_tcpidle_evicted(client)) {
    // Chosen to make room while idle; a request that began since keeps it.
    if (client->state != NS_CLIENTSTATE_READING || client->tcpmsg.size != 0) {
      // The expiry has used up the one-shot timer, so the spared connection needs a new timeout or
      // it could stay open without limit.
      ns_client_settimeout(client, NS_CLIENT_TCPTIMEOUT);
      return;
    }
    ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, QEL_LOG_WARNING,
                  "no more TCP clients: closing the connection idle longest");
  }
  if (client->shutdown != nullptr) {
    client->shutdown(client->shutdown_arg, QEL_R_TIMEDOUT);
    client->shutdown = nullptr;
    client->shutdown_arg = nullptr;
  }
  // Ends the connection or request but lets the client listen again. The goal is only ever
  // lowered, so a timeout cannot undo a shutdown that asked for FREED.
  if (client->newstate > NS_CLIENTSTATE_READY) client->newstate = NS_CLIENTSTATE_READY;
  (void)exit_check(client);
}

}  // namespace
}  // namespace ns_clientimpl

// ---- client manager ----

qel_result_t ns_clientmgr_create(qel_mem_t *mctx, qel_taskmgr_t *taskmgr, qel_timermgr_t *timermgr,
                                 ns_clientmgr_t **managerp) {
  REQUIRE(managerp != nullptr && *managerp == nullptr);
  auto *manager = qel_mem_new<ns_clientmgr_t>(mctx);
  if (manager == nullptr) return QEL_R_NOMEMORY;
  // The context is stored without taking a reference, so the caller must keep it alive until the
  // manager is gone, which may be well after ns_clientmgr_destroy returns.
  manager->mctx = mctx;
  manager->taskmgr = taskmgr;
  manager->timermgr = timermgr;
  manager->magic = NS_CLIENTMGR_MAGIC;
  mgr_log(manager, "create");
  *managerp = manager;
  return QEL_R_SUCCESS;
}

namespace ns_clientimpl {
namespace {

// The last client is gone: nobody else reaches the manager, so it is taken
// apart without its locks.
void clientmgr_destroy(ns_clientmgr_t *manager) QEL_NO_THREAD_SAFETY_ANALYSIS {
  REQUIRE(manager->clients.head == nullptr);
  mgr_log(manager, "clientmgr_destroy");
  for (auto &m : manager->mctxpool)
    if (m != nullptr) qel_mem_detach(&m);
  manager->magic = 0;
  qel_mem_delete(manager->mctx, manager);
}

}  // namespace
}  // namespace ns_clientimpl

// For UDP, client i listens on udpdispatch[i], so the interface needs at least n dispatches: n = 3
// uses entries 0, 1 and 2. The first failure ends the loop, and clients already started keep
// running.
qel_result_t ns_clientmgr_createclients(ns_clientmgr_t *manager, unsigned int n, ns_interface_t *ifp, bool tcp) {
  REQUIRE(mgr_valid(manager));
  REQUIRE(n > 0);
  mgr_log(manager, "createclients");
  for (unsigned int i = 0; i < n; i++) {
    qel_result_t result = get_client(manager, ifp, tcp ? nullptr : ifp->udpdispatch[i], tcp);
    if (result != QEL_R_SUCCESS) return result;
  }
  return QEL_R_SUCCESS;
}

// Makes clients let go of the view they keep between requests. One without a request releases it
// now; one with a request is marked, and ns_client_endrequest releases it when that request is
// over.
void ns_clientmgr_releaseviews(ns_clientmgr_t *manager) {
  REQUIRE(mgr_valid(manager));
  qel::lock_guard g(manager->listlock);
  for (ns_client_t *c = manager->clients.head; c != nullptr; c = c->link.next) {
    if (c->view != nullptr)
      c->dropview = true;  // the request still uses it
    else if (c->keptview != nullptr)
      dns_view_detach(&c->keptview);
  }
}

// Starts the end of the manager and clears the caller's pointer, but does not wait. Each client's
// task is told to shut down, and the last client to be freed destroys the manager; with no clients
// it is destroyed here.
void ns_clientmgr_destroy(ns_clientmgr_t **managerp) {
  REQUIRE(managerp != nullptr && mgr_valid(*managerp));
  ns_clientmgr_t *manager = *managerp;
  mgr_log(manager, "destroy");
  // When the caller already runs exclusive (a scan), entering fails harmlessly.
  bool exclusive = ns_g_server != nullptr && ns_g_server->task != nullptr &&
                   qel_task_beginexclusive(ns_g_server->task) == QEL_R_SUCCESS;
  bool empty;
  {
    qel::lock_guard g(manager->listlock);
    {
      qel::lock_guard lg(manager->lock);
      manager->exiting = true;
    }
    for (ns_client_t *c = manager->clients.head; c != nullptr; c = c->link.next) qel_task_shutdown(c->task);
    // Read while listlock is held. Once the lock is released, the last client may destroy the
    // manager at any moment, so it is used again only if the list was empty.
    empty = manager->clients.head == nullptr;
  }
  if (exclusive) qel_task_endexclusive(ns_g_server->task);
  if (empty) clientmgr_destroy(manager);
  *managerp = nullptr;
}

// ---- client operations ----

void ns_client_attach(ns_client_t *source, ns_client_t **targetp) {
  REQUIRE(NS_CLIENT_VALID(source));
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  // While the count is above 0, exit_check keeps a working or recursing client where it is, so its
  // message and view stay usable for the holder.
  source->references++;
  ns_client_log(source, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(10), "ns_client_attach: ref = %d",
                source->references);
  *targetp = source;
}

// Gives up a reference and lets a waiting move go ahead. The caller's pointer is cleared and the
// log line written before exit_check, because dropping the last reference may free the client.
void ns_client_detach(ns_client_t **clientp) {
  ns_client_t *client = *clientp;
  REQUIRE(NS_CLIENT_VALID(client));
  INSIST(client->references > 0);
  client->references--;
  *clientp = nullptr;
  ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(10), "ns_client_detach: ref = %d",
                client->references);
  (void)exit_check(client);
}

bool ns_client_shuttingdown(ns_client_t *client) { return client->newstate == NS_CLIENTSTATE_FREED; }

// Puts another client to work on the same interface so that this one can devote itself to its
// request and then retire. It is marked mortal only after that succeeds; on failure it stays
// unmarked and goes back to listening itself.
qel_result_t ns_client_replace(ns_client_t *client) {
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(client->manager != nullptr);
  client_trace(client, "replace");
  bool tcp = (client->attributes & NS_CLIENTATTR_TCP) != 0;
  qel_result_t result = get_client(client->manager, client->interface, client->dispatch, tcp);
  if (result != QEL_R_SUCCESS) return result;
  client->mortal = true;
  return QEL_R_SUCCESS;
}

void ns_client_next(ns_client_t *client, qel_result_t result) {
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(client->state == NS_CLIENTSTATE_WORKING || client->state == NS_CLIENTSTATE_RECURSING ||
          client->state == NS_CLIENTSTATE_READING);
  client_trace(client, "next");
  if (result != QEL_R_SUCCESS)
    ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(3), "request failed: %s",
                  qel_result_totext(result));
  // Only a successful TCP request goes on to read from the same connection. UDP returns to ready
  // for the next packet, and a failed TCP request returns there too, which closes its connection.
  int newstate = result == QEL_R_SUCCESS && (client->attributes & NS_CLIENTATTR_TCP) != 0 ? NS_CLIENTSTATE_READING
                                                                                         : NS_CLIENTSTATE_READY;
  if (client->newstate > newstate) client->newstate = newstate;
  (void)exit_check(client);
}

void ns_client_endrequest(ns_client_t *client) {
  INSIST(client->naccepts == 0);
  INSIST(client->nreads == 0);
  INSIST(client->nsends == 0);
  INSIST(client->nrecvs == 0);
  INSIST(client->nupdates == 0);
  INSIST(client->state == NS_CLIENTSTATE_WORKING || client->state == NS_CLIENTSTATE_RECURSING);
  client_trace(client, "endrequest");
  // The callback runs while the request's view, message and options are still in place. It is
  // cleared first so that it cannot run again for a later request.
  if (client->next != nullptr) {
    ns_clientnext_t next = client->next;
    client->next = nullptr;
    next(client);
  }
  // Just the pointer is dropped: the reference to the view is held by keptview, which outlives the
  // request unless ns_clientmgr_releaseviews has marked it for release.
  client->view = nullptr;
  if (client->dropview) {
    if (client->keptview != nullptr) dns_view_detach(&client->keptview);
    client->dropview = false;
  }
  if (client->opt != nullptr) {
    // The options record came from the message, so it goes back before dns_message_reset clears
    // that message for the next request.
    dns_rdataset_disassociate(client->opt);
    dns_message_puttemprdataset(client->message, &client->opt);
  }
  client->signer = nullptr;
  client->udpsize = 512;
  client->extflags = 0;
  client->ednsversion = -1;
  dns_message_reset(client->message, DNS_MESSAGE_INTENTPARSE);
  if (client->recursionquota != nullptr) qel_quota_detach(&client->recursionquota);
  // The TCP mark describes the client, not the request, and exit_check still needs it to close the
  // connection or choose between accepting and receiving.
  client->attributes &= NS_CLIENTATTR_TCP;
}

// Arms the shared timer, which cancels a pending relisten so that the expiry counts as a timeout.
// timerset is set even if arming fails, so exit_check resets the timer in either case.
void ns_client_settimeout(ns_client_t *client, unsigned int seconds) {
  qel_interval_t interval;
  qel_interval_set(&interval, seconds, 0);
  client->relisten = false;
  qel_result_t result = qel_timer_reset(client->timer, qel_timertype_once, nullptr, &interval, false);
  client->timerset = true;
  if (result != QEL_R_SUCCESS)
    ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, QEL_LOG_ERROR, "setting timeout: %s",
                  qel_result_totext(result));
}

qel_sockaddr_t *ns_client_getsockaddr(ns_client_t *client) { return &client->peeraddr; }

void ns_client_qnamereplace(ns_client_t *client, dns_name_t *name) {
  qel::lock_guard g(client->query.fetchlock);
  // Before the first restart the old name is left as it is. After one it is treated as a temporary
  // name of the message and returned, so a replacement must have been taken from this client's
  // message.
  if (client->query.restarts > 0 && client->query.qname != nullptr)
    dns_message_puttempname(client->message, &client->query.qname);
  client->query.qname = name;
}

void ns_client_recursing(ns_client_t *client) {
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(client->state == NS_CLIENTSTATE_WORKING);
  {
    qel::lock_guard g(client->manager->reclock);
    // Setting both alike leaves no move pending. Clients join at the tail, which keeps the list in
    // order of age with the oldest at its head.
    client->newstate = client->state = NS_CLIENTSTATE_RECURSING;
    qel_list_append(client->manager->recursing, client, &ns_client::rlink);
  }
}

// Cancels the query that has been recursing longest; the client passed in serves to find the
// manager and may itself be the one chosen. Unlinking under the lock makes a second caller pick
// the next client, and the cancel runs after the lock is released, so it may lead to code that
// takes reclock.
void ns_client_killoldestquery(ns_client_t *client) {
  REQUIRE(NS_CLIENT_VALID(client));
  ns_client_t *oldest;
  {
    qel::lock_guard g(client->manager->reclock);
    oldest = client->manager->recursing.head;
    if (oldest != nullptr) qel_list_unlinkmark(client->manager->recursing, oldest, &ns_client::rlink);
  }
  if (oldest != nullptr) ns_query_cancel(oldest);
}

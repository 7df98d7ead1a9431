// Clients and client managers: the life of a client (the exit check moves it
// between states once nothing of it is outstanding), request intake, the
// send path and error answers, TCP connections and quotas, and the client's
// log line and access checks.

#include <tarnsrv/client.h>

#include <tarnsrv/globals.h>
#include <tarnsrv/interfacemgr.h>
#include <tarnsrv/log.h>
#include <tarnsrv/notify.h>
#include <tarnsrv/os.h>
#include <tarnsrv/server.h>
#include <tarnsrv/statscounter.h>
#include <tarnsrv/tcpidle.h>
#include <tarnsrv/update.h>

#include <dns/compress.h>
#include <dns/log.h>
#include <dns/masterdump.h>
#include <dns/opcode.h>
#include <dns/peer.h>
#include <dns/rcode.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/rrl.h>
#include <dns/stats.h>
#include <dst/dst.h>
#include <qel/assertions.h>
#include <qel/error.h>
#include <qel/stats.h>
#include <qel/thread_annotations.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>


void (*ns_client_recvhook)(ns_client_t *client, qel_socketevent_t *event) = nullptr;

namespace {

ns_client_t *const UNLINKED = reinterpret_cast<ns_client_t *>(~std::uintptr_t{0});

void link_init(ns_clientlink *l) { l->prev = l->next = UNLINKED; }
bool link_linked(const ns_clientlink *l) { return l->next != UNLINKED; }

void list_append(ns_clientlist *list, ns_client_t *c, ns_clientlink ns_client::*lk) {
  (c->*lk).prev = list->tail;
  (c->*lk).next = nullptr;
  if (list->tail != nullptr)
    (list->tail->*lk).next = c;
  else
    list->head = c;
  list->tail = c;
}

void list_unlink(ns_clientlist *list, ns_client_t *c, ns_clientlink ns_client::*lk) {
  ns_client_t *prev = (c->*lk).prev, *next = (c->*lk).next;
  if (prev != nullptr)
    (prev->*lk).next = next;
  else
    list->head = next;
  if (next != nullptr)
    (next->*lk).prev = prev;
  else
    list->tail = prev;
  link_init(&(c->*lk));
}

bool mgr_valid(const ns_clientmgr_t *m) { return m != nullptr && m->magic == NS_CLIENTMGR_MAGIC; }

void mgr_log(ns_clientmgr_t *manager, const char *msg) {
  if (ns_g_lctx == nullptr || !qel_log_wouldlog(ns_g_lctx, QEL_LOG_DEBUG(3))) return;
  qel_log_write(ns_g_lctx, QEL_LOGCATEGORY_GENERAL, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(3), "clientmgr @%p: %s",
                (void *)manager, msg);
}

void client_trace(ns_client_t *client, const char *word) {
  ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(3), "%s", word);
}

void nsstats_inc(int counter) {
  if (ns_g_server != nullptr && ns_g_server->nsstats != nullptr)
    qel_stats_increment(ns_g_server->nsstats, (qel_statscounter_t)counter);
}

const dns_aclenv_t *server_aclenv() { return ns_g_server != nullptr ? &ns_g_server->aclenv : nullptr; }

bool blackholed(const qel_sockaddr_t *addr) {
  if (ns_g_server == nullptr || ns_g_server->blackholeacl == nullptr) return false;
  qel_netaddr_t na;
  qel_netaddr_fromsockaddr(&na, addr);
  int match = 0;
  return dns_acl_match(&na, nullptr, ns_g_server->blackholeacl, server_aclenv(), &match, nullptr) ==
             QEL_R_SUCCESS &&
         match > 0;
}

bool clienttest() { return ns_g_clienttest; }

void client_start(qel_task_t *task, qel_event_t *event);
void client_request(qel_task_t *task, qel_event_t *event);
void client_senddone(qel_task_t *task, qel_event_t *event);
void client_shutdown(qel_task_t *task, qel_event_t *event);
void client_timeout(qel_task_t *task, qel_event_t *event);
void client_newconn(qel_task_t *task, qel_event_t *event);
void client_udprecv(ns_client_t *client);
void client_accept(ns_client_t *client);
void client_read(ns_client_t *client);
void client_tcpstarted(void *arg);
bool exit_check(ns_client_t *client);
void clientmgr_destroy(ns_clientmgr_t *manager);

// A receive or accept that could not go on is tried again from the timer.
void client_relisten_later(ns_client_t *client) {
  qel_interval_t interval;
  qel_interval_set(&interval, 1, 0);
  client->relisten = true;
  if (qel_timer_reset(client->timer, qel_timertype_once, nullptr, &interval, false) != QEL_R_SUCCESS)
    client->relisten = false;
}

// ---- the idle queue ----

void inactive_append(ns_clientmgr_t *m, ns_client_t *c) QEL_REQUIRES(m->inactive.taillock) {
  c->ilink.prev = m->inactive.tail;
  c->ilink.next = nullptr;
  if (m->inactive.tail != nullptr) m->inactive.tail->ilink.next = c;
  m->inactive.tail = c;
}

// A queue with a tail takes the client under the tail lock alone; an empty
// one gets a head too, under both locks taken in the order pop takes them.
void inactive_push(ns_clientmgr_t *m, ns_client_t *c) {
  {
    qel::lock_guard tg(m->inactive.taillock);
    if (m->inactive.tail != nullptr) {
      inactive_append(m, c);
      return;
    }
  }
  qel::lock_guard hg(m->inactive.headlock);
  qel::lock_guard tg(m->inactive.taillock);
  if (m->inactive.head == nullptr) m->inactive.head = c;
  inactive_append(m, c);
}

ns_client_t *inactive_pop(ns_clientmgr_t *m) {
  qel::lock_guard hg(m->inactive.headlock);
  ns_client_t *c = m->inactive.head;
  if (c == nullptr) return nullptr;
  bool done = false;
  if (c->ilink.next == nullptr) {
    qel::lock_guard tg(m->inactive.taillock);
    if (c->ilink.next == nullptr) {
      m->inactive.head = m->inactive.tail = nullptr;
      done = true;
    }
  }
  if (!done) {
    m->inactive.head = c->ilink.next;
    m->inactive.head->ilink.prev = nullptr;
  }
  link_init(&c->ilink);
  return c;
}

void inactive_unlink(ns_clientmgr_t *m, ns_client_t *c) {
  qel::lock_guard hg(m->inactive.headlock);
  qel::lock_guard tg(m->inactive.taillock);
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

  result = qel_task_create(manager->taskmgr, 0, &client->task);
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
  client->newstate = NS_CLIENTSTATE_MAX;
  client->naccepts = client->nreads = client->nsends = client->nrecvs = 0;
  client->nupdates = client->nctls = client->references = 0;
  client->needshutdown = clienttest();
  client->attributes = 0;
  client->view = nullptr;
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
  std::memset(&client->destaddr, 0, sizeof(client->destaddr));
  std::memset(&client->pktinfo, 0, sizeof(client->pktinfo));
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

  result = ns_query_init(client);
  if (result != QEL_R_SUCCESS) return undo(result);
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
    qel::lock_guard g(manager->listlock);
    list_append(&manager->clients, client, &ns_client::link);
  }
  client->manager = manager;
  ns_interface_attach(ifp, &client->interface);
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
  if (exit_check(client)) return;
  if ((client->attributes & NS_CLIENTATTR_TCP) != 0)
    client_accept(client);
  else
    client_udprecv(client);
}

void client_udprecv(ns_client_t *client) {
  client_trace(client, "udprecv");
  qel_region_t r;
  r.base = client->recvbuf;
  r.length = NS_CLIENT_RECV_BUFSIZE;
  qel_result_t result = qel_socket_recv2(client->udpsocket, &r, 1, client->task, client->recvevent, 0);
  if (result != QEL_R_SUCCESS) {
    UNEXPECTED_ERROR(__FILE__, __LINE__, "qel_socket_recv2() failed: %s", qel_result_totext(result));
    client_relisten_later(client);
    return;
  }
  INSIST(client->nrecvs == 0);
  client->nrecvs++;
}

void client_free(ns_client_t *client) {
  ns_clientmgr_t *manager = client->manager;
  INSIST(!link_linked(&client->ilink));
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
    list_unlink(&manager->clients, client, &ns_client::link);
    qel::lock_guard g(manager->lock);
    freemgr = manager->exiting && manager->clients.head == nullptr;
  }
  client_trace(client, "free");
  qel_task_detach(&client->task);
  client->magic = 0;
  qel_mem_t *mctx = client->mctx;
  if (clienttest() && qel_mem_references(mctx) != 1) {
    qel_mem_stats(mctx, stderr);
    INSIST(0);
  }
  qel_mem_delete(mctx, client);
  qel_mem_detach(&mctx);
  if (freemgr) clientmgr_destroy(manager);
}

bool exit_check(ns_client_t *client) {
  REQUIRE(NS_CLIENT_VALID(client));
  ns_clientmgr_t *manager = client->manager;
  if (client->state <= client->newstate) return false;

  if (client->nupdates == 0 && client->newstate == NS_CLIENTSTATE_FREED && client->view != nullptr)
    dns_view_detach(&client->view);

  if (client->state == NS_CLIENTSTATE_WORKING || client->state == NS_CLIENTSTATE_RECURSING) {
    INSIST(client->newstate <= NS_CLIENTSTATE_READING);
    if (client->nupdates > 0) return true;
    if (client->nsends > 0) {
      qel_socket_t *sock = (client->attributes & NS_CLIENTATTR_TCP) != 0 ? client->tcpsocket : client->udpsocket;
      if (sock != nullptr) qel_socket_cancel(sock, client->task, QEL_SOCKCANCEL_SEND);
    }
    if (client->nsends > 0 || client->nrecvs > 0 || client->references > 0) return true;
    if (client->state == NS_CLIENTSTATE_RECURSING && manager != nullptr) {
      qel::lock_guard g(manager->reclock);
      if (link_linked(&client->rlink)) list_unlink(&manager->recursing, client, &ns_client::rlink);
    }
    ns_client_endrequest(client);
    client->state = NS_CLIENTSTATE_READING;
    INSIST(client->recursionquota == nullptr);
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
    if (client->tcpquota != nullptr) qel_quota_detach(&client->tcpquota);
    if (client->timerset) {
      (void)qel_timer_reset(client->timer, qel_timertype_inactive, nullptr, nullptr, true);
      client->timerset = false;
    }
    client->peeraddr_valid = false;
    client->state = NS_CLIENTSTATE_READY;
    INSIST(client->recursionquota == nullptr);
    if (client->mortal && (client->attributes & NS_CLIENTATTR_TCP) != 0 && !clienttest() &&
        client->interface != nullptr) {
      qel::lock_guard g(client->interface->lock);
      if (client->interface->ntcpcurrent < client->interface->ntcptarget) client->mortal = false;
    }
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
    if (client->nctls > 0) return true;
    if (client->relisten) {
      (void)qel_timer_reset(client->timer, qel_timertype_inactive, nullptr, nullptr, true);
      client->relisten = false;
    }
    if (client->interface != nullptr) ns_interface_detach(&client->interface);
    INSIST(client->naccepts == 0);
    INSIST(client->recursionquota == nullptr);
    if (client->tcplistener != nullptr) qel_socket_detach(&client->tcplistener);
    if (client->udpsocket != nullptr) qel_socket_detach(&client->udpsocket);
    if (client->dispatch != nullptr) dns_dispatch_detach(&client->dispatch);
    client->attributes = 0;
    client->mortal = false;
    client->state = NS_CLIENTSTATE_INACTIVE;
    INSIST(client->recursionquota == nullptr);
    if (client->newstate == NS_CLIENTSTATE_INACTIVE) {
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
  if (link_linked(&client->ilink) && client->manager != nullptr) inactive_unlink(client->manager, client);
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
  if (client->newstate > NS_CLIENTSTATE_READY) client->newstate = NS_CLIENTSTATE_READY;
  (void)exit_check(client);
}

// ---- TCP ----

void client_accept(ns_client_t *client) {
  client_trace(client, "accept");
  qel_result_t result = qel_socket_accept(client->tcplistener, client->task, client_newconn, client);
  if (result != QEL_R_SUCCESS) {
    UNEXPECTED_ERROR(__FILE__, __LINE__, "qel_socket_accept() failed: %s", qel_result_totext(result));
    client_relisten_later(client);
    return;
  }
  INSIST(client->naccepts == 0);
  client->naccepts++;
  qel::lock_guard g(client->interface->lock);
  client->interface->ntcpcurrent++;
}

bool resources_ran_out(qel_result_t result) {
  return result == QEL_R_NOMEMORY || result == QEL_R_TOOMANYOPENFILES;
}

void client_newconn(qel_task_t *task, qel_event_t *event) {
  auto *client = (ns_client_t *)event->ev_arg;
  auto *nevent = (qel_socketevent_t *)event;
  REQUIRE(event->ev_type == QEL_SOCKEVENT_NEWCONN);
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(client->task == task);
  INSIST(client->state == NS_CLIENTSTATE_READY);
  INSIST(client->naccepts == 1);
  client->naccepts--;
  {
    qel::lock_guard g(client->interface->lock);
    INSIST(client->interface->ntcpcurrent > 0);
    client->interface->ntcpcurrent--;
  }
  qel_result_t accepted = nevent->result;
  if (accepted == QEL_R_SUCCESS) {
    client->tcpsocket = nevent->newsocket;
    nevent->newsocket = nullptr;
    qel_socket_setname(client->tcpsocket, "client-tcp", nullptr);
    client->state = NS_CLIENTSTATE_READING;
    INSIST(client->recursionquota == nullptr);
    (void)qel_socket_getpeername(client->tcpsocket, &client->peeraddr);
    client->peeraddr_valid = true;
    ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(3), "new TCP connection");
  } else if (accepted != QEL_R_CANCELED) {
    // Accept again: after a second when the process ran out of descriptors
    // or memory, else at once.
    bool outofresources = resources_ran_out(accepted);
    ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT,
                  outofresources ? QEL_LOG_WARNING : QEL_LOG_DEBUG(3), "accept failed: %s",
                  qel_result_totext(accepted));
    if (nevent->newsocket != nullptr) qel_socket_detach(&nevent->newsocket);
    qel_event_free(&event);
    if (exit_check(client)) return;
    if (outofresources)
      client_relisten_later(client);
    else
      client_accept(client);
    return;
  }
  if (nevent->newsocket != nullptr) qel_socket_detach(&nevent->newsocket);
  qel_event_free(&event);
  if (exit_check(client)) return;
  if (accepted != QEL_R_SUCCESS) return;

  if (blackholed(&client->peeraddr)) {
    ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(10),
                  "blackholed connection attempt");
    client->newstate = NS_CLIENTSTATE_READY;
    (void)exit_check(client);
    return;
  }
  INSIST(!client->tcpmsg_valid);
  dns_tcpmsg_init(client->mctx, client->tcpsocket, &client->tcpmsg);
  client->tcpmsg_valid = true;

  dns_tcpmsg_setstarted(&client->tcpmsg, client_tcpstarted);

  qel_result_t result = ns_g_server != nullptr ? qel_quota_attach(&ns_g_server->tcpquota, &client->tcpquota)
                                               : QEL_R_QUOTA;
  if (result == QEL_R_QUOTA && ns_g_server != nullptr) {
    // Full: the connection idle longest gives up its place, or, with none
    // idle, this one is closed at once; accepting goes on either way. The
    // place is taken before the victim is told to leave: it may close first,
    // and a third connection must not find its place free.
    qel_quota_force(&ns_g_server->tcpquota, &client->tcpquota);
    if (!ns_tcpidle_evict()) {
      qel_quota_detach(&client->tcpquota);
      ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, QEL_LOG_WARNING,
                    "no more TCP clients: %s", qel_result_totext(result));
      client->newstate = NS_CLIENTSTATE_READY;
      (void)exit_check(client);
      return;
    }
    result = QEL_R_SUCCESS;
  }
  if (result == QEL_R_SUCCESS || result == QEL_R_SOFTQUOTA) result = ns_client_replace(client);
  if (result != QEL_R_SUCCESS) {
    ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, QEL_LOG_WARNING,
                  "no more TCP clients: %s", qel_result_totext(result));
  }
  client_read(client);
}

void client_read(ns_client_t *client) {
  client_trace(client, "read");
  qel_result_t result = dns_tcpmsg_readmessage(&client->tcpmsg, client->task, client_request, client);
  if (result != QEL_R_SUCCESS) {
    ns_client_next(client, result);
    return;
  }
  ns_client_settimeout(client, NS_CLIENT_TCPTIMEOUT);
  client->state = client->newstate = NS_CLIENTSTATE_READING;
  INSIST(client->nreads == 0);
  INSIST(client->recursionquota == nullptr);
  client->nreads++;
  ns_tcpidle_add(client);
}

// The prefix of a request is in: the connection is busy, never closed to make room.
void client_tcpstarted(void *arg) { ns_tcpidle_remove(static_cast<ns_client_t *>(arg)); }

// ---- intake ----

void dumpmessage_if(ns_client_t *client, const char *reason) { ns_client_dumpmessage(client, reason); }

void intake_log(ns_client_t *client, qel_logcategory_t *cat, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void intake_log(ns_client_t *client, qel_logcategory_t *cat, int level, const char *fmt, ...) {
  if (ns_g_lctx == nullptr || !qel_log_wouldlog(ns_g_lctx, level)) return;
  va_list ap;
  va_start(ap, fmt);
  ns_client_logv(client, cat, NS_LOGMODULE_CLIENT, level, fmt, ap);
  va_end(ap);
}

void client_request(qel_task_t *task, qel_event_t *event) {
  auto *client = (ns_client_t *)event->ev_arg;
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(task == client->task);
  INSIST(client->recursionquota == nullptr);
  ns_client_requests.fetch_add(1, std::memory_order_relaxed);

  qel_buffer_t tbuffer;
  qel_buffer_t *buffer;
  qel_result_t result;
  bool tcp = (client->attributes & NS_CLIENTATTR_TCP) != 0;
  if (event->ev_type == QEL_SOCKEVENT_RECVDONE) {
    INSIST(!tcp);
    auto *sevent = (qel_socketevent_t *)event;
    REQUIRE(sevent == client->recvevent);
    if (ns_client_recvhook != nullptr) ns_client_recvhook(client, sevent);
    qel_buffer_init(&tbuffer, sevent->region.base, sevent->n);
    qel_buffer_add(&tbuffer, sevent->n);
    buffer = &tbuffer;
    result = sevent->result;
    if (result == QEL_R_SUCCESS) {
      client->peeraddr = sevent->address;
      client->peeraddr_valid = true;
    }
    if ((sevent->attributes & QEL_SOCKEVENTATTR_PKTINFO) != 0) {
      client->attributes |= NS_CLIENTATTR_PKTINFO;
      client->pktinfo = sevent->pktinfo;
    }
    if ((sevent->attributes & QEL_SOCKEVENTATTR_MULTICAST) != 0) client->attributes |= NS_CLIENTATTR_MULTICAST;
    INSIST(client->nrecvs == 1);
    client->nrecvs--;
  } else {
    INSIST(tcp);
    REQUIRE(event->ev_type == DNS_EVENT_TCPMSG);
    REQUIRE(event->ev_sender == &client->tcpmsg);
    buffer = &client->tcpmsg.buffer;
    result = client->tcpmsg.result;
    INSIST(client->nreads == 1);
    client->nreads--;
  }

  if (exit_check(client)) return;
  client->state = client->newstate = NS_CLIENTSTATE_WORKING;
  qel_task_getcurrenttime(task, &client->requesttime);
  client->now = client->requesttime;

  if (result != QEL_R_SUCCESS) {
    if (tcp) {
      ns_client_next(client, result);
    } else if (result == QEL_R_CANCELED) {
      qel_task_shutdown(client->task);
    } else {
      // A failed datagram never silences the client: it receives again.
      intake_log(client, NS_LOGCATEGORY_CLIENT, QEL_LOG_ERROR, "UDP client receive error: %s",
                 qel_result_totext(result));
      ns_client_next(client, result);
    }
    return;
  }

  if (ns_client_dropport(qel_sockaddr_getport(&client->peeraddr)) == NS_CLIENT_DROPPORT_REQUEST) {
    intake_log(client, DNS_LOGCATEGORY_SECURITY, QEL_LOG_DEBUG(10), "dropped request: suspicious port");
    ns_client_next(client, QEL_R_SUCCESS);
    return;
  }
  intake_log(client, NS_LOGCATEGORY_CLIENT, QEL_LOG_DEBUG(3), "%s request", tcp ? "TCP" : "UDP");

  if (!tcp && blackholed(&client->peeraddr)) {
    intake_log(client, DNS_LOGCATEGORY_SECURITY, QEL_LOG_DEBUG(10), "blackholed UDP datagram");
    ns_client_next(client, QEL_R_SUCCESS);
    return;
  }
  if ((client->attributes & NS_CLIENTATTR_MULTICAST) != 0) {
    intake_log(client, NS_LOGCATEGORY_CLIENT, QEL_LOG_DEBUG(2), "dropping multicast request");
    ns_client_next(client, DNS_R_REFUSED);
    return;
  }

  dns_messageid_t id;
  unsigned int flags;
  result = dns_message_peekheader(buffer, &id, &flags);
  if (result != QEL_R_SUCCESS) {
    ns_client_next(client, result);
    return;
  }
  if ((flags & DNS_MESSAGEFLAG_QR) != 0) {
    if (tcp) {
      intake_log(client, NS_LOGCATEGORY_CLIENT, QEL_LOG_DEBUG(3), "unexpected response");
      ns_client_next(client, DNS_R_FORMERR);
    } else {
      dns_dispatch_importrecv(client->dispatch, client->recvevent);
      ns_client_next(client, QEL_R_SUCCESS);
    }
    return;
  }

  nsstats_inc(qel_sockaddr_pf(&client->peeraddr) == AF_INET ? ns_statscounter_requestv4 : ns_statscounter_requestv6);
  if (tcp) nsstats_inc(ns_statscounter_tcp);

  result = dns_message_parse(client->message, buffer, 0);
  if (result == QEL_R_SUCCESS && qel_buffer_remaininglength(buffer) != 0) result = DNS_R_FORMERR;
  if (result != QEL_R_SUCCESS) {
    ns_client_error(client, result);
    return;
  }
  if (ns_g_server != nullptr && ns_g_server->opcodestats != nullptr)
    dns_opcodestats_increment(ns_g_server->opcodestats, client->message->opcode);
  dns_opcode_t opcode = client->message->opcode;
  bool notimp = !(opcode == dns_opcode_query || opcode == dns_opcode_notify || opcode == dns_opcode_update);
  client->message->rcode = dns_rcode_noerror;

  dns_rdataset_t *opt = dns_message_getopt(client->message);
  if (opt != nullptr) {
    if (ns_client_processopt(client, opt) != QEL_R_SUCCESS) return;
  }

  if (client->message->rdclass == 0) {
    intake_log(client, NS_LOGCATEGORY_CLIENT, QEL_LOG_DEBUG(1), "message class could not be determined");
    dumpmessage_if(client, "message class could not be determined");
    ns_client_error(client, notimp ? DNS_R_NOTIMP : DNS_R_FORMERR);
    return;
  }

  // The local address the request was sent to.
  ns_interface_t *ifp = client->interface;
  if ((ifp->flags & NS_INTERFACEFLAG_ANYADDR) == 0) {
    qel_netaddr_fromsockaddr(&client->destaddr, &ifp->addr);
  } else {
    qel_result_t dr = QEL_R_FAILURE;
    if (tcp) {
      qel_sockaddr_t destsockaddr;
      dr = qel_socket_getsockname(client->tcpsocket, &destsockaddr);
      if (dr == QEL_R_SUCCESS) qel_netaddr_fromsockaddr(&client->destaddr, &destsockaddr);
    }
    if (dr != QEL_R_SUCCESS && qel_sockaddr_pf(&ifp->addr) == AF_INET6 &&
        (client->attributes & NS_CLIENTATTR_PKTINFO) != 0) {
      qel_netaddr_fromin6(&client->destaddr, &client->pktinfo.ipi6_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&client->pktinfo.ipi6_addr))
        qel_netaddr_setzone(&client->destaddr, client->pktinfo.ipi6_ifindex);
      dr = QEL_R_SUCCESS;
    }
    if (dr != QEL_R_SUCCESS) {
      UNEXPECTED_ERROR(__FILE__, __LINE__, "failed to get request's destination: %s", qel_result_totext(dr));
      ns_client_next(client, QEL_R_SUCCESS);
      return;
    }
  }

  // The view: the first whose class fits and whose lists admit the request.
  qel_result_t sigresult = QEL_R_SUCCESS;
  qel_netaddr_t netaddr;
  qel_netaddr_fromsockaddr(&netaddr, &client->peeraddr);
  if (ns_g_server != nullptr) {
    for (dns_view_t *view = ns_g_server->viewlist.head; view != nullptr; view = view->link.next) {
      if (client->message->rdclass != view->rdclass && client->message->rdclass != dns_rdataclass_any) continue;
      sigresult = dns_message_rechecksig(client->message, view);
      const dns_name_t *tsig = nullptr;
      dns_tsigkey_t *key = dns_message_gettsigkey(client->message);
      if (sigresult == QEL_R_SUCCESS && key != nullptr) {
        tsig = &key->name;
        if (key->generated) tsig = key->creator;
      }
      if (ns_client_allowed(&netaddr, tsig, view->match_clients) &&
          ns_client_allowed(&client->destaddr, tsig, view->match_destinations) &&
          ((client->message->flags & DNS_MESSAGEFLAG_RD) != 0 || !view->match_recursive_only)) {
        dns_view_attach(view, &client->view);
        break;
      }
    }
  }

  if (client->view == nullptr) {
    dns_message_resetsig(client->message);
    qel_region_t *raw = dns_message_getrawmessage(client->message);
    if (raw != nullptr && raw->base != nullptr) {
      qel_buffer_t b;
      qel_buffer_init(&b, raw->base, raw->length);
      qel_buffer_add(&b, raw->length);
      (void)dns_tsig_verify(&b, client->message, nullptr, nullptr);
    }
    char classname[DNS_RDATACLASS_FORMATSIZE];
    dns_rdataclass_format(client->message->rdclass, classname, 11);
    intake_log(client, NS_LOGCATEGORY_CLIENT, QEL_LOG_DEBUG(1), "no matching view in class '%s'", classname);
    dumpmessage_if(client, "no matching view in class");
    ns_client_error(client, notimp ? DNS_R_NOTIMP : DNS_R_REFUSED);
    return;
  }
  intake_log(client, NS_LOGCATEGORY_CLIENT, QEL_LOG_DEBUG(5), "using view '%s'", client->view->name);

  // The signature.
  client->signer = nullptr;
  dns_name_t *signername = dns_fixedname_initname(&client->signername);
  result = dns_message_signer(client->message, signername);
  if (result != QEL_R_NOTFOUND) {
    nsstats_inc(dns_message_gettsig(client->message, nullptr) != nullptr ? ns_statscounter_tsigin : ns_statscounter_sig0in);
  }
  if (result == QEL_R_SUCCESS) {
    char namebuf[DNS_NAME_FORMATSIZE];
    dns_name_format(signername, namebuf, sizeof(namebuf));
    intake_log(client, DNS_LOGCATEGORY_SECURITY, QEL_LOG_DEBUG(3), "request has valid signature: %s", namebuf);
    client->signer = signername;
  } else if (result == QEL_R_NOTFOUND) {
    intake_log(client, DNS_LOGCATEGORY_SECURITY, QEL_LOG_DEBUG(3), "request is not signed");
  } else if (result == DNS_R_NOTAUTHORITATIVE) {
    intake_log(client, DNS_LOGCATEGORY_SECURITY, QEL_LOG_DEBUG(3), "request is signed by a nonauthoritative key");
  } else {
    nsstats_inc(ns_statscounter_invalidsig);
    char tsigrcode[64];
    qel_buffer_t b;
    qel_buffer_init(&b, tsigrcode, sizeof(tsigrcode) - 1);
    const dns_name_t *tsigowner = nullptr;
    if (dns_message_gettsig(client->message, &tsigowner) != nullptr) {
      if (dns_tsigrcode_totext(client->message->tsigstatus, &b) != QEL_R_SUCCESS) qel_buffer_clear(&b);
      tsigrcode[qel_buffer_usedlength(&b)] = '\0';
      char namebuf[DNS_NAME_FORMATSIZE];
      if (tsigowner != nullptr)
        dns_name_format(tsigowner, namebuf, sizeof(namebuf));
      else
        std::snprintf(namebuf, sizeof(namebuf), "?");
      dns_tsigkey_t *key = client->message->tsigkey;
      if (key != nullptr && key->generated && key->creator != nullptr) {
        char cnamebuf[DNS_NAME_FORMATSIZE];
        dns_name_format(key->creator, cnamebuf, sizeof(cnamebuf));
        intake_log(client, DNS_LOGCATEGORY_SECURITY, QEL_LOG_ERROR,
                   "request has invalid signature: TSIG %s (%s): %s (%s)", namebuf, cnamebuf,
                   qel_result_totext(result), tsigrcode);
      } else {
        intake_log(client, DNS_LOGCATEGORY_SECURITY, QEL_LOG_ERROR, "request has invalid signature: TSIG %s: %s (%s)",
                   namebuf, qel_result_totext(result), tsigrcode);
      }
    } else {
      if (dns_tsigrcode_totext(client->message->sig0status, &b) != QEL_R_SUCCESS) qel_buffer_clear(&b);
      tsigrcode[qel_buffer_usedlength(&b)] = '\0';
      intake_log(client, DNS_LOGCATEGORY_SECURITY, QEL_LOG_ERROR, "request has invalid signature: %s (%s)",
                 qel_result_totext(result), tsigrcode);
    }
    if (!(client->message->tsigstatus == dns_tsigerror_badkey && opcode == dns_opcode_update)) {
      ns_client_error(client, sigresult);
      return;
    }
  }

  // Recursion.
  bool ra = false;
  if (client->view->resolver != nullptr && client->view->recursion &&
      ns_client_checkaclsilent(client, nullptr, client->view->recursion_acl, true) == QEL_R_SUCCESS &&
      ns_client_checkaclsilent(client, nullptr, client->view->cache_acl, true) == QEL_R_SUCCESS &&
      ns_client_checkaclsilent(client, &client->destaddr, client->view->recursion_on_acl, true) ==
          QEL_R_SUCCESS &&
      ns_client_checkaclsilent(client, &client->destaddr, client->view->cache_on_acl, true) == QEL_R_SUCCESS)
    ra = true;
  if (ra) client->attributes |= NS_CLIENTATTR_RA;
  intake_log(client, DNS_LOGCATEGORY_SECURITY, QEL_LOG_DEBUG(3),
             ra ? "recursion available" : "recursion not available");

  // The largest UDP response.
  if (client->udpsize > 512) {
    std::uint16_t udpsize = client->view->max_udp_size;
    dns_peer_t *peer = nullptr;
    if (client->view->peers != nullptr &&
        dns_peerlist_peerbyaddr(client->view->peers, &netaddr, &peer) == QEL_R_SUCCESS) {
      std::uint16_t peerudp;
      if (dns_peer_getmaxudp(peer, &peerudp) == QEL_R_SUCCESS) udpsize = peerudp;
      dns_peer_detach(&peer);
    }
    if (udpsize != 0 && client->udpsize > udpsize) client->udpsize = udpsize;
  }

  switch (opcode) {
    case dns_opcode_query:
      intake_log(client, NS_LOGCATEGORY_CLIENT, QEL_LOG_DEBUG(3), "query");
      ns_query_start(client);
      break;
    case dns_opcode_iquery:
      intake_log(client, NS_LOGCATEGORY_CLIENT, QEL_LOG_DEBUG(3), "iquery");
      ns_client_error(client, DNS_R_NOTIMP);
      break;
    case dns_opcode_notify:
      intake_log(client, NS_LOGCATEGORY_CLIENT, QEL_LOG_DEBUG(3), "notify");
      ns_client_settimeout(client, NS_CLIENT_REQTIMEOUT);
      ns_notify_start(client);
      break;
    case dns_opcode_update:
      intake_log(client, NS_LOGCATEGORY_CLIENT, QEL_LOG_DEBUG(3), "update");
      ns_client_settimeout(client, NS_CLIENT_REQTIMEOUT);
      ns_update_start(client, sigresult);
      break;
    default:
      intake_log(client, NS_LOGCATEGORY_CLIENT, QEL_LOG_DEBUG(3), "unknown opcode");
      ns_client_error(client, DNS_R_NOTIMP);
      break;
  }
}

// ---- sending ----

qel_result_t client_allocsendbuf(ns_client_t *client, qel_buffer_t *buffer, qel_buffer_t *tcpbuffer,
                                 std::uint32_t length, unsigned char *sendbuf, unsigned char **datap) {
  REQUIRE(datap != nullptr);
  REQUIRE((tcpbuffer == nullptr && length != 0) || (tcpbuffer != nullptr && length == 0));
  unsigned char *data;
  if ((client->attributes & NS_CLIENTATTR_TCP) != 0) {
    INSIST(client->tcpbuf == nullptr);
    if (length + 2 > NS_CLIENT_TCP_BUFSIZE) return QEL_R_NOSPACE;
    client->tcpbuf = (unsigned char *)qel_mem_get(client->mctx, NS_CLIENT_TCP_BUFSIZE);
    if (client->tcpbuf == nullptr) return QEL_R_NOMEMORY;
    data = client->tcpbuf;
    if (tcpbuffer != nullptr) {
      qel_buffer_init(tcpbuffer, data, NS_CLIENT_TCP_BUFSIZE);
      qel_buffer_init(buffer, data + 2, NS_CLIENT_TCP_BUFSIZE - 2);
    } else {
      qel_buffer_init(buffer, data, NS_CLIENT_TCP_BUFSIZE);
      INSIST(length <= 0xffff);
      qel_buffer_putuint16(buffer, (std::uint16_t)length);
    }
  } else {
    data = sendbuf;
    unsigned int bufsize = client->udpsize < NS_CLIENT_SEND_BUFSIZE ? client->udpsize : NS_CLIENT_SEND_BUFSIZE;
    if (length > bufsize) return QEL_R_NOSPACE;
    qel_buffer_init(buffer, data, bufsize);
  }
  *datap = data;
  return QEL_R_SUCCESS;
}

void senddone_common(ns_client_t *client, qel_result_t result) {
  client_trace(client, "senddone");
  if (result != QEL_R_SUCCESS)
    ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, QEL_LOG_WARNING,
                  "error sending response: %s", qel_result_totext(result));
  INSIST(client->nsends > 0);
  client->nsends--;
  if (client->tcpbuf != nullptr) {
    INSIST((client->attributes & NS_CLIENTATTR_TCP) != 0);
    qel_mem_put(client->mctx, client->tcpbuf, NS_CLIENT_TCP_BUFSIZE);
    client->tcpbuf = nullptr;
  }
  ns_client_next(client, QEL_R_SUCCESS);
}

void client_senddone(qel_task_t *task, qel_event_t *event) {
  auto *client = (ns_client_t *)event->ev_arg;
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(task == client->task);
  REQUIRE(event == (qel_event_t *)client->sendevent);
  REQUIRE(event->ev_type == QEL_SOCKEVENT_SENDDONE);
  senddone_common(client, client->sendevent->result);
}

qel_result_t client_sendpkg(ns_client_t *client, qel_buffer_t *buffer) {
  qel_socket_t *sock;
  const qel_sockaddr_t *address;
  unsigned int sockflags = QEL_SOCKFLAG_IMMEDIATE;
  if ((client->attributes & NS_CLIENTATTR_TCP) != 0) {
    sock = client->tcpsocket;
    address = nullptr;
  } else {
    sock = client->udpsocket;
    address = &client->peeraddr;
    if (blackholed(address)) return DNS_R_BLACKHOLED;
    sockflags |= QEL_SOCKFLAG_NORETRY;
  }
  struct in6_pktinfo *pktinfo = nullptr;
  if ((client->attributes & NS_CLIENTATTR_PKTINFO) != 0 && (client->attributes & NS_CLIENTATTR_MULTICAST) == 0)
    pktinfo = &client->pktinfo;
  qel_region_t r;
  qel_buffer_usedregion(buffer, &r);
  client_trace(client, "sendto");
  qel_result_t result = qel_socket_sendto2(sock, &r, client->task, address, pktinfo, client->sendevent, sockflags);
  if (result == QEL_R_SUCCESS || result == QEL_R_INPROGRESS) {
    client->nsends++;
    if (result == QEL_R_SUCCESS) senddone_common(client, QEL_R_SUCCESS);
    return QEL_R_SUCCESS;
  }
  return result;
}

}  // namespace

void ns_client_send(ns_client_t *client) {
  REQUIRE(NS_CLIENT_VALID(client));
  client_trace(client, "send");
  if ((client->attributes & NS_CLIENTATTR_RA) != 0) client->message->flags |= DNS_MESSAGEFLAG_RA;
  unsigned int render_opts = (client->attributes & NS_CLIENTATTR_WANTDNSSEC) != 0 ? 0 : DNS_MESSAGERENDER_OMITDNSSEC;
  unsigned int preferred_glue = 0;
  if (client->view != nullptr) {
    if (client->view->preferred_glue == dns_rdatatype_a)
      preferred_glue = DNS_MESSAGERENDER_PREFER_A;
    else if (client->view->preferred_glue == dns_rdatatype_aaaa)
      preferred_glue = DNS_MESSAGERENDER_PREFER_AAAA;
  }
  if ((client->attributes & NS_CLIENTATTR_FILTER_AAAA) != 0) {
    render_opts |= DNS_MESSAGERENDER_FILTER_AAAA;
    if (preferred_glue == DNS_MESSAGERENDER_PREFER_AAAA) preferred_glue = DNS_MESSAGERENDER_PREFER_A;
  }

  unsigned char sendbuf[NS_CLIENT_SEND_BUFSIZE];
  qel_buffer_t buffer, tcpbuffer;
  unsigned char *data;
  bool cleanup_cctx = false;
  dns_compress_t cctx;
  bool opt_included = false;
  qel_result_t result = client_allocsendbuf(client, &buffer, &tcpbuffer, 0, sendbuf, &data);
  if (result != QEL_R_SUCCESS) goto done;
  result = dns_compress_init(&cctx, -1, client->mctx);
  if (result != QEL_R_SUCCESS) goto done;
  dns_compress_setsensitive(&cctx, true);
  cleanup_cctx = true;
  result = dns_message_renderbegin(client->message, &cctx, &buffer);
  if (result != QEL_R_SUCCESS) goto done;
  if (client->opt != nullptr) {
    result = dns_message_setopt(client->message, client->opt);
    opt_included = true;
    client->opt = nullptr;
    if (result != QEL_R_SUCCESS) goto done;
  }
  result = dns_message_rendersection(client->message, DNS_SECTION_QUESTION, 0);
  if (result == QEL_R_NOSPACE) {
    client->message->flags |= DNS_MESSAGEFLAG_TC;
    goto renderend;
  }
  if (result != QEL_R_SUCCESS) goto done;
  if ((client->message->flags & DNS_MESSAGEFLAG_TC) != 0) goto renderend;
  result = dns_message_rendersection(client->message, DNS_SECTION_ANSWER, DNS_MESSAGERENDER_PARTIAL | render_opts);
  if (result == QEL_R_NOSPACE) {
    client->message->flags |= DNS_MESSAGEFLAG_TC;
    goto renderend;
  }
  if (result != QEL_R_SUCCESS) goto done;
  result =
      dns_message_rendersection(client->message, DNS_SECTION_AUTHORITY, DNS_MESSAGERENDER_PARTIAL | render_opts);
  if (result == QEL_R_NOSPACE) {
    client->message->flags |= DNS_MESSAGEFLAG_TC;
    goto renderend;
  }
  if (result != QEL_R_SUCCESS) goto done;
  result = dns_message_rendersection(client->message, DNS_SECTION_ADDITIONAL, preferred_glue | render_opts);
  if (result != QEL_R_SUCCESS && result != QEL_R_NOSPACE) goto done;
renderend:
  result = dns_message_renderend(client->message);
  if (result != QEL_R_SUCCESS) goto done;
  dns_compress_invalidate(&cctx);
  cleanup_cctx = false;
  {
    qel_buffer_t *sendbuffer = &buffer;
    if ((client->attributes & NS_CLIENTATTR_TCP) != 0) {
      qel_region_t r;
      qel_buffer_usedregion(&buffer, &r);
      qel_buffer_putuint16(&tcpbuffer, (std::uint16_t)r.length);
      qel_buffer_add(&tcpbuffer, r.length);
      sendbuffer = &tcpbuffer;
    }
    bool tc = (client->message->flags & DNS_MESSAGEFLAG_TC) != 0;
    bool tsig = dns_message_gettsigkey(client->message) != nullptr;
    bool sig0 = dns_message_hassig0key(client->message);
    result = client_sendpkg(client, sendbuffer);
    nsstats_inc(ns_statscounter_response);
    if (opt_included) nsstats_inc(ns_statscounter_edns0out);
    if (tsig) nsstats_inc(ns_statscounter_tsigout);
    if (sig0) nsstats_inc(ns_statscounter_sig0out);
    if (tc) nsstats_inc(ns_statscounter_truncatedresp);
    if (result == QEL_R_SUCCESS) return;
  }
done:
  if (client->tcpbuf != nullptr) {
    qel_mem_put(client->mctx, client->tcpbuf, NS_CLIENT_TCP_BUFSIZE);
    client->tcpbuf = nullptr;
  }
  if (cleanup_cctx) dns_compress_invalidate(&cctx);
  ns_client_next(client, result);
}

void ns_client_sendraw(ns_client_t *client, dns_message_t *message) {
  REQUIRE(NS_CLIENT_VALID(client));
  client_trace(client, "sendraw");
  unsigned char sendbuf[NS_CLIENT_SEND_BUFSIZE];
  qel_buffer_t buffer;
  unsigned char *data;
  qel_result_t result = QEL_R_UNEXPECTEDEND;
  qel_region_t *mr = dns_message_getrawmessage(message);
  if (mr != nullptr && mr->base != nullptr && mr->length >= 2) {
    result = client_allocsendbuf(client, &buffer, nullptr, mr->length, sendbuf, &data);
    if (result == QEL_R_SUCCESS) {
      unsigned char *copy = (unsigned char *)qel_buffer_used(&buffer);
      if (qel_buffer_availablelength(&buffer) < mr->length) {
        result = QEL_R_NOSPACE;
      } else {
        copy += qel_buffer_usedlength(&buffer);
        qel_buffer_putmem(&buffer, mr->base, mr->length);
        copy[0] = (unsigned char)(client->message->id >> 8);
        copy[1] = (unsigned char)(client->message->id & 0xff);
        result = client_sendpkg(client, &buffer);
        if (result == QEL_R_SUCCESS) return;
      }
    }
  }
  if (client->tcpbuf != nullptr) {
    qel_mem_put(client->mctx, client->tcpbuf, NS_CLIENT_TCP_BUFSIZE);
    client->tcpbuf = nullptr;
  }
  ns_client_next(client, result);
}

void ns_client_error(ns_client_t *client, qel_result_t result) {
  REQUIRE(NS_CLIENT_VALID(client));
  client_trace(client, "error");
  dns_message_t *message = client->message;
  dns_rcode_t rcode = dns_result_torcode(result);

  // No error answer of any kind goes to the ports that reflect or amplify.
  if (ns_client_dropport(qel_sockaddr_getport(&client->peeraddr)) != NS_CLIENT_DROPPORT_NO) {
    char buf[64];
    qel_buffer_t b;
    qel_buffer_init(&b, buf, sizeof(buf) - 1);
    if (dns_rcode_totext(rcode, &b) != QEL_R_SUCCESS) {
      qel_buffer_clear(&b);
      qel_buffer_putstr(&b, "UNKNOWN RCODE");
    }
    ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(10),
                  "dropped error (%.*s) response: suspicious port", (int)qel_buffer_usedlength(&b), buf);
    ns_client_next(client, QEL_R_SUCCESS);
    return;
  }
  // Rate limiting: a query already counted when it was looked up is not
  // counted again; an error whose code reads as an answer counts as an error.
  if (client->view != nullptr && client->view->rrl != nullptr &&
      !(message->opcode == dns_opcode_query && (client->query.attributes & NS_QUERYATTR_RRL_CHECKED) != 0)) {
    qel_result_t counted = result;
    if (result == QEL_R_SUCCESS || result == DNS_R_NXDOMAIN || result == DNS_R_NXRRSET || result == DNS_R_DELEGATION)
      counted = QEL_R_FAILURE;
    bool wouldlog = qel_log_wouldlog(ns_g_lctx, QEL_LOG_INFO);
    char text[DNS_RRL_LOG_BUF_LEN];
    dns_rrl_result_t rrl = dns_rrl(client->view, &client->peeraddr, (client->attributes & NS_CLIENTATTR_TCP) != 0, dns_rdataclass_in, 0,
                                   nullptr, counted, client->now, wouldlog, text, sizeof(text));
    if (rrl != DNS_RRL_RESULT_OK) {
      if (wouldlog && text[0] != '\0')
        ns_client_log(client, NS_LOGCATEGORY_QUERY_ERRORS, NS_LOGMODULE_CLIENT, QEL_LOG_INFO, "%s", text);
      if (!client->view->rrl->log_only) {
        nsstats_inc(ns_statscounter_ratedropped);
        nsstats_inc(ns_statscounter_dropped);
        ns_client_next(client, DNS_R_DROP);
        return;
      }
    }
  }

  message->flags &= ~DNS_MESSAGEFLAG_QR;
  message->flags &= ~(DNS_MESSAGEFLAG_AA | DNS_MESSAGEFLAG_AD);
  qel_result_t r = dns_message_reply(message, true);
  if (r != QEL_R_SUCCESS) {
    r = dns_message_reply(message, false);
    if (r != QEL_R_SUCCESS) {
      ns_client_next(client, r);
      return;
    }
  }
  message->rcode = rcode;

  if (rcode == dns_rcode_formerr) {
    if (qel_sockaddr_equal(&client->peeraddr, &client->formerrcache.addr) &&
        message->id == client->formerrcache.id &&
        (std::uint32_t)(client->requesttime - client->formerrcache.time) < 2) {
      ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(1),
                    "possible error packet loop, FORMERR dropped");
      ns_client_next(client, QEL_R_SUCCESS);
      return;
    }
    client->formerrcache.addr = client->peeraddr;
    client->formerrcache.time = client->requesttime;
    client->formerrcache.id = message->id;
  }
  ns_client_send(client);
}

// ---- EDNS ----

qel_result_t ns_client_addopt(ns_client_t *client) {
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(client->opt == nullptr);
  dns_ednsopt_t ednsopts[1];
  std::size_t count = 0;
  char nsid[1024];
  if ((client->attributes & NS_CLIENTATTR_WANTNSID) != 0 && ns_g_server != nullptr &&
      (ns_g_server->server_id != nullptr || ns_g_server->server_usehostname)) {
    const char *text = nullptr;
    if (ns_g_server->server_usehostname) {
      if (ns_os_gethostname(nsid, sizeof(nsid)) == QEL_R_SUCCESS) text = nsid;
    } else {
      text = ns_g_server->server_id;
    }
    if (text != nullptr) {
      std::size_t len = std::strlen(text);
      if (len > 0xffff) len = 0xffff;
      ednsopts[0].code = 3;
      ednsopts[0].length = (std::uint16_t)len;
      ednsopts[0].value = (unsigned char *)text;
      count = 1;
    }
  }
  return dns_message_buildopt(client->message, &client->opt, 0, ns_g_udpsize,
                              client->extflags & DNS_MESSAGEEXTFLAG_DO, count != 0 ? ednsopts : nullptr, count);
}

qel_result_t ns_client_processopt(ns_client_t *client, dns_rdataset_t *opt) {
  REQUIRE(NS_CLIENT_VALID(client));
  client->udpsize = opt->rdclass < 512 ? 512 : opt->rdclass;
  client->extflags = (std::uint16_t)(opt->ttl & 0xffff);
  client->ednsversion = (std::int16_t)((opt->ttl >> 16) & 0xff);
  if (client->ednsversion > 0) {
    nsstats_inc(ns_statscounter_badednsver);
    qel_result_t result = ns_client_addopt(client);
    if (result == QEL_R_SUCCESS) result = DNS_R_BADVERS;
    ns_client_error(client, result);
    return result;
  }
  if (dns_rdataset_first(opt) == QEL_R_SUCCESS) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(opt, &rdata);
    client->attributes |= ns_client_ednsattributes(rdata.data, rdata.length);
  }
  nsstats_inc(ns_statscounter_edns0in);
  qel_result_t result = ns_client_addopt(client);
  if (result != QEL_R_SUCCESS) {
    ns_client_error(client, result);
    return result;
  }
  return QEL_R_SUCCESS;
}

unsigned int ns_client_ednsattributes(const unsigned char *p, unsigned int remaining) {
  unsigned int attributes = 0;
  while (remaining >= 4) {
    unsigned int code = ((unsigned int)p[0] << 8) | p[1];
    unsigned int len = ((unsigned int)p[2] << 8) | p[3];
    p += 4;
    remaining -= 4;
    if (len > remaining) break;
    if (code == 3) attributes |= NS_CLIENTATTR_WANTNSID;
    p += len;
    remaining -= len;
  }
  return attributes;
}

int ns_client_dropport(in_port_t port) {
  switch (port) {
    case 7:
    case 13:
    case 19:
    case 37:
      return NS_CLIENT_DROPPORT_REQUEST;
    case 464:
      return NS_CLIENT_DROPPORT_ERROR;
    default:
      return NS_CLIENT_DROPPORT_NO;
  }
}

bool ns_client_allowed(const qel_netaddr_t *addr, const dns_name_t *signer, dns_acl_t *acl) {
  if (acl == nullptr) return true;
  int match = 0;
  return dns_acl_match(addr, signer, acl, server_aclenv(), &match, nullptr) == QEL_R_SUCCESS && match > 0;
}

// ---- client manager ----

qel_result_t ns_clientmgr_create(qel_mem_t *mctx, qel_taskmgr_t *taskmgr, qel_timermgr_t *timermgr,
                                 ns_clientmgr_t **managerp) {
  REQUIRE(managerp != nullptr && *managerp == nullptr);
  auto *manager = qel_mem_new<ns_clientmgr_t>(mctx);
  if (manager == nullptr) return QEL_R_NOMEMORY;
  manager->mctx = mctx;
  manager->taskmgr = taskmgr;
  manager->timermgr = timermgr;
  manager->magic = NS_CLIENTMGR_MAGIC;
  mgr_log(manager, "create");
  *managerp = manager;
  return QEL_R_SUCCESS;
}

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
  source->references++;
  ns_client_log(source, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(10), "ns_client_attach: ref = %d",
                source->references);
  *targetp = source;
}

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
  if (client->next != nullptr) {
    ns_clientnext_t next = client->next;
    client->next = nullptr;
    next(client);
  }
  if (client->view != nullptr) dns_view_detach(&client->view);
  if (client->opt != nullptr) {
    dns_rdataset_disassociate(client->opt);
    dns_message_puttemprdataset(client->message, &client->opt);
  }
  client->signer = nullptr;
  client->udpsize = 512;
  client->extflags = 0;
  client->ednsversion = -1;
  dns_message_reset(client->message, DNS_MESSAGE_INTENTPARSE);
  if (client->recursionquota != nullptr) qel_quota_detach(&client->recursionquota);
  client->attributes &= NS_CLIENTATTR_TCP;
}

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
  if (client->query.restarts > 0 && client->query.qname != nullptr)
    dns_message_puttempname(client->message, &client->query.qname);
  client->query.qname = name;
}

void ns_client_recursing(ns_client_t *client) {
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(client->state == NS_CLIENTSTATE_WORKING);
  {
    qel::lock_guard g(client->manager->reclock);
    client->newstate = client->state = NS_CLIENTSTATE_RECURSING;
    list_append(&client->manager->recursing, client, &ns_client::rlink);
  }
}

void ns_client_killoldestquery(ns_client_t *client) {
  REQUIRE(NS_CLIENT_VALID(client));
  ns_client_t *oldest;
  {
    qel::lock_guard g(client->manager->reclock);
    oldest = client->manager->recursing.head;
    if (oldest != nullptr) list_unlink(&client->manager->recursing, oldest, &ns_client::rlink);
  }
  if (oldest != nullptr) ns_query_cancel(oldest);
}

// ---- logging ----

void ns_client_name(ns_client_t *client, char *buf, std::size_t size) {
  if (client->peeraddr_valid)
    qel_sockaddr_format(&client->peeraddr, buf, (unsigned int)size);
  else
    std::snprintf(buf, size, "@%p", (void *)client);
}

void ns_client_logv(ns_client_t *client, qel_logcategory_t *category, qel_logmodule_t *module, int level,
                    const char *fmt, va_list ap) {
  if (ns_g_lctx == nullptr) return;
  char msgbuf[2048];
  std::vsnprintf(msgbuf, sizeof(msgbuf), fmt, ap);
  char peerbuf[QEL_SOCKADDR_FORMATSIZE];
  ns_client_name(client, peerbuf, sizeof(peerbuf));
  char signerbuf[DNS_NAME_FORMATSIZE] = "";
  const char *sep1 = "", *signer = "";
  if (client->signer != nullptr) {
    dns_name_format(client->signer, signerbuf, sizeof(signerbuf));
    sep1 = "/key ";
    signer = signerbuf;
  }
  char qnamebuf[DNS_NAME_FORMATSIZE] = "";
  const char *lp = "", *qname = "", *rp = "";
  const dns_name_t *q = client->query.origqname != nullptr ? client->query.origqname : client->query.qname;
  if (q != nullptr) {
    dns_name_format(q, qnamebuf, sizeof(qnamebuf));
    lp = " (";
    qname = qnamebuf;
    rp = ")";
  }
  const char *sep2 = "", *viewname = "";
  if (client->view != nullptr && std::strcmp(client->view->name, "_default") != 0 &&
      std::strcmp(client->view->name, "_tarn") != 0) {
    sep2 = ": view ";
    viewname = client->view->name;
  }
  qel_log_write(ns_g_lctx, category, module, level, "client %s%s%s%s%s%s%s%s: %s", peerbuf, sep1, signer, lp, qname,
                rp, sep2, viewname, msgbuf);
}

void ns_client_log(ns_client_t *client, qel_logcategory_t *category, qel_logmodule_t *module, int level,
                   const char *fmt, ...) {
  if (ns_g_lctx == nullptr || !qel_log_wouldlog(ns_g_lctx, level)) return;
  va_list ap;
  va_start(ap, fmt);
  ns_client_logv(client, category, module, level, fmt, ap);
  va_end(ap);
}

qel_result_t ns_client_checkaclsilent(ns_client_t *client, const qel_netaddr_t *netaddr, dns_acl_t *acl,
                                      bool default_allow) {
  if (acl == nullptr) return default_allow ? QEL_R_SUCCESS : DNS_R_REFUSED;
  qel_netaddr_t tmp;
  if (netaddr == nullptr) {
    qel_netaddr_fromsockaddr(&tmp, &client->peeraddr);
    netaddr = &tmp;
  }
  int match = 0;
  qel_result_t result = dns_acl_match(netaddr, client->signer, acl, server_aclenv(), &match, nullptr);
  if (result == QEL_R_SUCCESS && match > 0) return QEL_R_SUCCESS;
  return DNS_R_REFUSED;
}

qel_result_t ns_client_checkacl(ns_client_t *client, const qel_sockaddr_t *sockaddr, const char *opname,
                                dns_acl_t *acl, bool default_allow, int log_level) {
  qel_netaddr_t netaddr;
  const qel_netaddr_t *na = nullptr;
  if (sockaddr != nullptr) {
    qel_netaddr_fromsockaddr(&netaddr, sockaddr);
    na = &netaddr;
  }
  qel_result_t result = ns_client_checkaclsilent(client, na, acl, default_allow);
  if (result == QEL_R_SUCCESS)
    ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(3), "%s approved", opname);
  else
    ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, log_level, "%s denied", opname);
  return result;
}

void ns_client_aclmsg(const char *msg, const dns_name_t *name, dns_rdatatype_t type, dns_rdataclass_t rdclass,
                      char *buf, std::size_t len) {
  char namebuf[DNS_NAME_FORMATSIZE];
  char typebuf[DNS_RDATATYPE_FORMATSIZE];
  char classbuf[DNS_RDATACLASS_FORMATSIZE];
  dns_name_format(name, namebuf, sizeof(namebuf));
  dns_rdatatype_format(type, typebuf, 11);
  dns_rdataclass_format(rdclass, classbuf, 11);
  std::snprintf(buf, len, "%s '%s/%s/%s'", msg, namebuf, typebuf, classbuf);
}

void ns_client_dumpmessage(ns_client_t *client, const char *reason) {
  if (ns_g_lctx == nullptr || !qel_log_wouldlog(ns_g_lctx, QEL_LOG_DEBUG(1))) return;
  unsigned int len = 1024;
  for (;;) {
    auto *buf = (char *)qel_mem_get(client->mctx, len);
    if (buf == nullptr) return;
    qel_buffer_t buffer;
    qel_buffer_init(&buffer, buf, len);
    qel_result_t result = dns_message_totext(client->message, &dns_master_style_debug, 0, &buffer);
    if (result == QEL_R_NOSPACE) {
      qel_mem_put(client->mctx, buf, len);
      len += 1024;
      continue;
    }
    if (result == QEL_R_SUCCESS)
      ns_client_log(client, NS_LOGCATEGORY_UNMATCHED, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(1), "%s\n%.*s", reason,
                    (int)qel_buffer_usedlength(&buffer), buf);
    qel_mem_put(client->mctx, buf, len);
    return;
  }
}

void ns_client_dumprecursing(FILE *f, ns_clientmgr_t *manager) {
  REQUIRE(mgr_valid(manager));
  qel::lock_guard g(manager->reclock);
  for (ns_client_t *client = manager->recursing.head; client != nullptr; client = client->rlink.next) {
    INSIST(client->state == NS_CLIENTSTATE_RECURSING);
    char peerbuf[QEL_SOCKADDR_FORMATSIZE];
    ns_client_name(client, peerbuf, sizeof(peerbuf));
    const char *sep1 = "", *viewname = "";
    if (client->view != nullptr && std::strcmp(client->view->name, "_default") != 0 &&
        std::strcmp(client->view->name, "_tarn") != 0) {
      sep1 = ": view ";
      viewname = client->view->name;
    }
    qel::lock_guard fg(client->query.fetchlock);
    INSIST(client->query.qname != nullptr);
    char namebuf[DNS_NAME_FORMATSIZE], origbuf[DNS_NAME_FORMATSIZE];
    dns_name_format(client->query.qname, namebuf, sizeof(namebuf));
    char typebuf[DNS_RDATATYPE_FORMATSIZE] = "-", classbuf[DNS_RDATACLASS_FORMATSIZE] = "-";
    const dns_rdataset_t *rds = client->query.qname->list.head;
    if (rds == nullptr && client->query.origqname != nullptr) rds = client->query.origqname->list.head;
    if (rds != nullptr) {
      dns_rdatatype_format(rds->type, typebuf, sizeof(typebuf));
      dns_rdataclass_format(rds->rdclass, classbuf, sizeof(classbuf));
    }
    const char *sep2 = "", *origname = "";
    if (client->query.origqname != nullptr && client->query.origqname != client->query.qname) {
      dns_name_format(client->query.origqname, origbuf, sizeof(origbuf));
      sep2 = " for ";
      origname = origbuf;
    }
    std::fprintf(f, "; client %s%s%s: id %u '%s/%s/%s'%s%s requesttime %d\n", peerbuf, sep1, viewname,
                 (unsigned int)client->message->id, namebuf, typebuf, classbuf, sep2, origname,
                 (int)client->requesttime);
  }
}

qel_result_t ns_client_sourceip(dns_clientinfo_t *ci, qel_sockaddr_t **addrp) {
  REQUIRE(ci != nullptr);
  auto *client = (ns_client_t *)ci->data;
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(addrp != nullptr);
  *addrp = &client->peeraddr;
  return QEL_R_SUCCESS;
}

bool ns_client_isself(dns_view_t *myview, dns_tsigkey_t *mykey, const qel_sockaddr_t *srcaddr,
                      const qel_sockaddr_t *dstaddr, dns_rdataclass_t rdclass, void *) {
  // Listening nowhere, the server cannot be its own peer.
  if (ns_g_server == nullptr || ns_g_server->interfacemgr == nullptr) return false;
  if (!ns_interfacemgr_listeningon(ns_g_server->interfacemgr, dstaddr)) return false;
  qel_netaddr_t netsrc, netdst;
  qel_netaddr_fromsockaddr(&netsrc, srcaddr);
  qel_netaddr_fromsockaddr(&netdst, dstaddr);
  dns_view_t *view;
  for (view = ns_g_server->viewlist.head; view != nullptr; view = view->link.next) {
    if (view->match_recursive_only) continue;
    if (rdclass != view->rdclass) continue;
    const dns_name_t *tsig = nullptr;
    if (mykey != nullptr) {
      dns_tsigkey_t *key = nullptr;
      if (dns_view_gettsig(view, &mykey->name, &key) != QEL_R_SUCCESS) continue;
      bool match = dst_key_compare(mykey->key, key->key);
      dns_tsigkey_detach(&key);
      if (!match) continue;
      tsig = mykey->generated && mykey->creator != nullptr ? mykey->creator : &mykey->name;
    }
    if (ns_client_allowed(&netsrc, tsig, view->match_clients) &&
        ns_client_allowed(&netdst, tsig, view->match_destinations))
      break;
  }
  return view == myview;
}

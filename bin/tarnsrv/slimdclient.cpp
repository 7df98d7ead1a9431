// Client managers of the lightweight resolver service and the state machine
// of their client slots: receive one datagram, decode its header, hand it to
// the request kind, send one reply or none, and receive again.
//
// Each client manager has its own task, so its clients never run in parallel;
// the two managers of a listener share its socket, and each cancels only its
// own receives when it goes, so a replacing listener keeps serving.

#include <cstdarg>
#include <cstring>

#include <dns/log.h>
#include <qel/assertions.h>
#include <qel/log.h>
#include <slimr/conf.h>

#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/slimd.h>

namespace {

// Runs a set of client slots per manager, each moving between the idle and running lists as it
// receives, works and replies. startrecv arms one idle slot; the receive event arms the next
// before its own request is handled, so further datagrams are taken in while lookups wait. The
// opcode's handler then keeps the slot until the send-done event, and stateidle returns it and
// tries to receive again. Shutdown uses the same path: running slots come back through stateidle,
// and the last one lets the manager be freed.
void process_request(ns_slimdclient_t *client);

void client_free(ns_slimdclientmgr_t *cm, ns_slimdclient_t *client) {
  ns_slimdclient_log(50, "destroying client %p, manager %p", (void *)client, (void *)cm);
  qel_mem_put(cm->mctx, client, sizeof(*client));
}

void free_idle(ns_slimdclientmgr_t *cm) {
  while (cm->idle.head != nullptr) {
    ns_slimdclient_t *client = cm->idle.head;
    qel_list_unlink(cm->idle, client, &ns_slimdclient_t::link);
    client_free(cm, client);
  }
}

// Does nothing before shutdown. After that, idle slots go at once, but the manager waits until the
// running list is empty, because pending events still carry pointers to those slots.
void slimdclientmgr_destroy(ns_slimdclientmgr_t *cm) {
  if ((cm->flags & NS_SLIMDCLIENTMGR_FLAGSHUTTINGDOWN) == 0) return;
  free_idle(cm);
  if (cm->running.head != nullptr) return;
  slimr_context_destroy(&cm->slimr);
  qel_socket_detach(&cm->sock);
  qel_task_detach(&cm->task);
  // The reference is kept in a local because cm is freed before it is dropped. Unlinking needs
  // both objects alive, so the detach, which may release the listener, comes last.
  ns_slimrlistener_t *listener = cm->listener;
  ns_slimrlistener_unlinkcm(listener, cm);
  ns_slimdclient_log(50, "destroying manager %p", (void *)cm);
  qel_mem_put(cm->mctx, cm, sizeof(*cm));
  ns_slimrlistener_detach(&listener);
}

void slimdclientmgr_shutdown_callback(qel_task_t *task, qel_event_t *ev) {
  auto *cm = (ns_slimdclientmgr_t *)ev->ev_arg;
  REQUIRE((cm->flags & NS_SLIMDCLIENTMGR_FLAGSHUTTINGDOWN) == 0);
  ns_slimdclient_log(50, "got shutdown event, task %p, slimdclientmgr %p", (void *)task, (void *)cm);
  free_idle(cm);
  // A cancelled receive comes back as an event with a failing result, which ns_slimdclient_recv
  // turns into an idle slot.
  qel_socket_cancel(cm->sock, task, QEL_SOCKCANCEL_ALL);
  // Each distinct find once: find may be v4find or v6find, and they may be one.
  // A find whose event came already is not cancelled again by the database.
  for (ns_slimdclient_t *client = cm->running.head; client != nullptr; client = client->link.next) {
    // With one find serving both families, find, v4find and v6find are equal and only the v4find
    // line cancels it.
    if (client->find != nullptr && client->find != client->v4find && client->find != client->v6find)
      dns_adb_cancelfind(client->find);
    if (client->v4find != nullptr) dns_adb_cancelfind(client->v4find);
    if (client->v6find != nullptr && client->v6find != client->v4find) dns_adb_cancelfind(client->v6find);
  }
  cm->flags |= NS_SLIMDCLIENTMGR_FLAGSHUTTINGDOWN;
  qel_event_free(&ev);
  // Nothing pending and nobody running: nothing else would come to free it.
  slimdclientmgr_destroy(cm);
}

void start_error(qel_result_t result) {
  qel_log_write(ns_g_lctx, QEL_LOGCATEGORY_GENERAL, NS_LOGMODULE_ZAVADE, QEL_LOG_ERROR,
                "could not start slimr client handler: %s", qel_result_totext(result));
}

}  // namespace

void ns_slimdclient_log(int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  qel_log_vwrite(dns_lctx, DNS_LOGCATEGORY_DATABASE, DNS_LOGMODULE_SLIMRD, QEL_LOG_DEBUG(level), fmt, ap);
  va_end(ap);
}

// Expects zeroed memory: the find pointers are not set here, yet ns_slimdclient_stateidle requires
// them to be null.
void ns_slimdclient_initialize(ns_slimdclient_t *client, ns_slimdclientmgr_t *cm) {
  client->clientmgr = cm;
  client->state = NS_SLIMDCLIENT_STATEIDLE;
  client->pktinfo_valid = false;
  client->sendbuf = nullptr;
  client->sendlength = 0;
  client->recvlength = 0;
  client->link.prev = client->link.next = nullptr;
  qel_list_append(cm->idle, client, &ns_slimdclient_t::link);
}

// Builds a manager with up to nclients idle slots, holding its own references to the listener and
// the socket. No receive is started here; that takes a call to ns_slimdclient_startrecv.
qel_result_t ns_slimdclientmgr_create(ns_slimrlistener_t *listener, unsigned int nclients, qel_taskmgr_t *taskmgr) {
  qel_mem_t *mctx = listener->manager->mctx;
  auto *cm = (ns_slimdclientmgr_t *)qel_mem_get(mctx, sizeof(ns_slimdclientmgr_t));
  if (cm == nullptr) return QEL_R_NOMEMORY;
  cm->listener = nullptr;
  ns_slimrlistener_attach(listener, &cm->listener);
  cm->mctx = mctx;
  cm->sock = nullptr;
  qel_socket_attach(listener->sock, &cm->sock);
  cm->view = listener->manager->view;
  cm->slimr = nullptr;
  cm->task = nullptr;
  cm->flags = 0;
  cm->link.prev = cm->link.next = nullptr;
  cm->idle.head = cm->idle.tail = nullptr;
  cm->running.head = cm->running.tail = nullptr;

  qel_result_t result = QEL_R_FAILURE;
  if (slimr_context_create(&cm->slimr, mctx, ns__zavade_memalloc, ns__zavade_memfree, SLIMR_CONTEXT_SERVERMODE) ==
      0) {
    for (unsigned int i = 0; i < nclients; i++) {
      auto *client = (ns_slimdclient_t *)qel_mem_get(mctx, sizeof(ns_slimdclient_t));
      // A slot that cannot be allocated is skipped: with 3 of 10 failing the manager works with 7,
      // and only an empty idle list is an error.
      if (client == nullptr) continue;
      std::memset(client, 0, sizeof(*client));
      ns_slimdclient_log(50, "created client %p, manager %p", (void *)client, (void *)cm);
      ns_slimdclient_initialize(client, cm);
    }
    if (cm->idle.head != nullptr) {
      result = qel_task_create(taskmgr, 0, &cm->task);
      if (result == QEL_R_SUCCESS) {
        qel_task_setname(cm->task, "slimdclient", nullptr);
        result = qel_task_onshutdown(cm->task, slimdclientmgr_shutdown_callback, cm);
      }
    }
  }
  if (result == QEL_R_SUCCESS) {
    // Linked only when complete, so the failure path below has nothing to unlink.
    ns_slimrlistener_linkcm(listener, cm);
    return QEL_R_SUCCESS;
  }
  free_idle(cm);
  if (cm->task != nullptr) qel_task_detach(&cm->task);
  if (cm->slimr != nullptr) slimr_context_destroy(&cm->slimr);
  qel_socket_detach(&cm->sock);
  ns_slimrlistener_detach(&cm->listener);
  qel_mem_put(mctx, cm, sizeof(*cm));
  return result;
}

// Arms at most one receive per manager, and also reports success when one is already pending or no
// slot is idle. During shutdown it may free the manager and its slots, so a caller may touch them
// afterwards only if it knows a slot is still running.
qel_result_t ns_slimdclient_startrecv(ns_slimdclientmgr_t *cm) {
  if ((cm->flags & NS_SLIMDCLIENTMGR_FLAGSHUTTINGDOWN) != 0) {
    slimdclientmgr_destroy(cm);
    return QEL_R_SUCCESS;
  }
  if ((cm->flags & NS_SLIMDCLIENTMGR_FLAGRECVPENDING) != 0 || cm->idle.head == nullptr) return QEL_R_SUCCESS;
  ns_slimdclient_t *client = cm->idle.head;
  INSIST(client->state == NS_SLIMDCLIENT_STATEIDLE);
  qel_region_t r{client->buffer, sizeof(client->buffer)};
  qel_result_t result = qel_socket_recv(cm->sock, &r, 0, cm->task, ns_slimdclient_recv, client);
  if (result != QEL_R_SUCCESS) return result;
  // Flag, state and lists change only after the socket accepted the receive; a failure leaves the
  // slot idle for a later try.
  cm->flags |= NS_SLIMDCLIENTMGR_FLAGRECVPENDING;
  client->state = NS_SLIMDCLIENT_STATERECV;
  qel_list_unlink(cm->idle, client, &ns_slimdclient_t::link);
  qel_list_append(cm->running, client, &ns_slimdclient_t::link);
  return QEL_R_SUCCESS;
}

void ns_slimdclient_recv(qel_task_t *task, qel_event_t *ev) {
  auto *client = (ns_slimdclient_t *)ev->ev_arg;
  auto *sev = (qel_socketevent_t *)ev;
  ns_slimdclientmgr_t *cm = client->clientmgr;
  INSIST(sev->region.base == client->buffer);
  INSIST(client->state == NS_SLIMDCLIENT_STATERECV);
  client->state = NS_SLIMDCLIENT_STATERECVDONE;
  INSIST((cm->flags & NS_SLIMDCLIENTMGR_FLAGRECVPENDING) != 0);
  // Has to be cleared before startrecv is called again, which would otherwise return without
  // arming anything.
  cm->flags &= ~NS_SLIMDCLIENTMGR_FLAGRECVPENDING;
  ns_slimdclient_log(50, "event received: task %p, length %u, result %u (%s)", (void *)task, sev->n, sev->result,
                     qel_result_totext(sev->result));
  if (sev->result != QEL_R_SUCCESS) {
    qel_event_free(&ev);
    ns_slimdclient_stateidle(client);
    return;
  }
  // Length, sender and packet info are copied out because the event is freed before the request is
  // handled.
  client->recvlength = sev->n;
  client->address = sev->address;
  if ((sev->attributes & QEL_SOCKEVENTATTR_PKTINFO) != 0) {
    client->pktinfo = sev->pktinfo;
    client->pktinfo_valid = true;
  } else {
    client->pktinfo_valid = false;
  }
  qel_event_free(&ev);
  // This slot is on the running list, so a different one is armed and the manager outlives the
  // call even during shutdown. A failure is only logged; the next slot to turn idle tries again.
  qel_result_t result = ns_slimdclient_startrecv(cm);
  if (result != QEL_R_SUCCESS) start_error(result);
  process_request(client);
}

namespace {

// Passes the slot to the handler for its opcode, which must then see to the reply and the return
// to idle. A bad header or an unknown opcode gets no reply.
void process_request(ns_slimdclient_t *client) {
  slimr_buffer_t b;
  slimr_buffer_init(&b, client->buffer, client->recvlength);
  slimr_buffer_add(&b, client->recvlength);
  if (slimr_slimpacket_parseheader(&b, &client->pkt) != 0) {
    ns_slimdclient_log(50, "invalid packet header received");
  } else {
    ns_slimdclient_log(50, "opcode %08x", client->pkt.opcode);
    switch (client->pkt.opcode) {
      case SLIMR_OPCODE_NOOP:
        ns_slimdclient_processnoop(client, &b);
        return;
      case SLIMR_OPCODE_GNBA:
        ns_slimdclient_processgnba(client, &b);
        return;
      case SLIMR_OPCODE_GRBN:
        ns_slimdclient_processgrbn(client, &b);
        return;
      case SLIMR_OPCODE_GABN:
        ns_slimdclient_processgabn(client, &b);
        return;
      default:
        ns_slimdclient_log(50, "unknown opcode %08x", client->pkt.opcode);
        break;
    }
  }
  ns_slimdclient_log(50, "restarting client %p...", (void *)client);
  ns_slimdclient_stateidle(client);
}

}  // namespace

// Ends a request once its send buffer and finds have been given up. The slot joins the idle list
// before the receive is tried, so it can be the one armed, or be freed with the manager during
// shutdown; callers have to return without touching it.
void ns_slimdclient_stateidle(ns_slimdclient_t *client) {
  ns_slimdclientmgr_t *cm = client->clientmgr;
  REQUIRE(client->sendbuf == nullptr && client->sendlength == 0);
  REQUIRE(client->find == nullptr && client->v4find == nullptr && client->v6find == nullptr);
  qel_list_unlink(cm->running, client, &ns_slimdclient_t::link);
  qel_list_append(cm->idle, client, &ns_slimdclient_t::link);
  client->state = NS_SLIMDCLIENT_STATEIDLE;
  qel_result_t result = ns_slimdclient_startrecv(cm);
  if (result != QEL_R_SUCCESS) start_error(result);
}

// On success the buffer must stay untouched until ns_slimdclient_send gets the event; on failure
// the caller still owns it.
qel_result_t ns_slimdclient_sendreply(ns_slimdclient_t *client, qel_region_t *r) {
  ns_slimdclientmgr_t *cm = client->clientmgr;
  return qel_socket_sendto(cm->sock, r, cm->task, ns_slimdclient_send, client, &client->address,
                           client->pktinfo_valid ? &client->pktinfo : nullptr);
}

void ns_slimdclient_send(qel_task_t *task, qel_event_t *ev) {
  auto *client = (ns_slimdclient_t *)ev->ev_arg;
  auto *sev = (qel_socketevent_t *)ev;
  INSIST(client->state == NS_SLIMDCLIENT_STATESEND);
  INSIST(client->sendbuf == sev->region.base);
  ns_slimdclient_log(50, "task %p for client %p got send-done event", (void *)task, (void *)client);
  // Error replies are rendered in the slot's own buffer, other answers in context memory, and only
  // the latter is given back to the context.
  if (client->sendbuf != client->buffer)
    slimr_context_freemem(client->clientmgr->slimr, client->sendbuf, client->sendlength);
  client->sendbuf = nullptr;
  client->sendlength = 0;
  qel_event_free(&ev);
  ns_slimdclient_stateidle(client);
}

void ns_slimdclient_replyheader(ns_slimdclient_t *client, std::uint32_t result) {
  client->pkt.recvlength = SLIMR_RECV_LENGTH;
  client->pkt.authtype = 0;
  client->pkt.authlength = 0;
  client->pkt.result = result;
}

// Takes over the rendered buffer. Its base and length are kept in the client because the send-done
// event needs both to free it.
void ns_slimdclient_sendrendered(ns_slimdclient_t *client, slimr_buffer_t *b) {
  client->sendbuf = b->base;
  client->sendlength = b->length;
  qel_region_t r{b->base, b->length};
  if (ns_slimdclient_sendreply(client, &r) == QEL_R_SUCCESS) {
    client->state = NS_SLIMDCLIENT_STATESEND;
    return;
  }
  // The rendered datagram has one owner: it goes here, and only the error reply follows.
  slimr_context_freemem(client->clientmgr->slimr, client->sendbuf, client->sendlength);
  client->sendbuf = nullptr;
  client->sendlength = 0;
  ns_slimdclient_errorpktsend(client, SLIMR_R_FAILURE);
}

// Copies the length-counted text into query_name, so the request can be freed while the search
// goes on, and moves to the first candidate. On failure nothing has been sent.
qel_result_t ns_slimdclient_startsearch(ns_slimdclient_t *client, const char *text, unsigned int len) {
  dns_name_t *qname = dns_fixedname_initname(&client->query_name);
  qel_buffer_t src;
  qel_buffer_init(&src, (void *)text, len);
  qel_buffer_add(&src, len);
  qel_result_t result = dns_name_fromtext(qname, &src, nullptr, 0, nullptr);
  if (result != QEL_R_SUCCESS) return result;
  ns_slimdmanager_t *mgr = client->clientmgr->listener->manager;
  ns_slimsearchctx_init(&client->searchctx, mgr->search, qname, mgr->ndots);
  ns_slimsearchctx_first(&client->searchctx);
  return QEL_R_SUCCESS;
}

// Appends the name to the text already in the slot's buffer and returns a pointer into it. If used
// goes from 20 to 35, the text starts at byte 20 and is 15 long. It stays valid until the buffer
// is reset or an error reply is rendered over it.
qel_result_t ns_slimdclient_nametext(ns_slimdclient_t *client, const dns_name_t *name, char **textp,
                                     std::uint16_t *lenp) {
  unsigned int start = client->recv_buffer.used;
  qel_result_t result = dns_name_totext(name, true, &client->recv_buffer);
  if (result != QEL_R_SUCCESS) return result;
  *textp = (char *)client->buffer + start;
  *lenp = (std::uint16_t)(client->recv_buffer.used - start);
  return QEL_R_SUCCESS;
}

// Reuses the buffer that held the request datagram for reply text, so whatever is needed from the
// request must be taken out first.
void ns_slimdclient_resetreply(ns_slimdclient_t *client) {
  std::memset(client->aliases, 0, sizeof(client->aliases));
  std::memset(client->aliaslen, 0, sizeof(client->aliaslen));
  std::memset(client->addrs, 0, sizeof(client->addrs));
  qel_buffer_init(&client->recv_buffer, client->buffer, sizeof(client->buffer));
}

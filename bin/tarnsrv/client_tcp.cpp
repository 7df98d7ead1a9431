// TCP clients: accepting a connection under the TCP quota (the connection
// idle longest makes room for a new one), and reading one request at a time.

#include <tarnsrv/client.h>

#include "client_p.h"

#include <tarnsrv/globals.h>
#include <tarnsrv/interfacemgr.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>
#include <tarnsrv/tcpidle.h>

#include <dns/log.h>
#include <qel/assertions.h>
#include <qel/error.h>
#include <qel/thread_annotations.h>

namespace ns_clientimpl {
namespace {

void client_newconn(qel_task_t *task, qel_event_t *event);
void client_tcpstarted(void *arg);

}  // namespace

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

namespace {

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
    qel_sockaddr_t peer;
    (void)qel_socket_getpeername(client->tcpsocket, &peer);
    ns_client_setpeer(client, &peer);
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

  if (client_blackholed(client)) {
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

}  // namespace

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
  // A request whose prefix was read ahead is under way already: the started hook has run.
  if (client->tcpmsg.size == 0) ns_tcpidle_add(client);
}

namespace {

// The prefix of a request is in: the connection is busy, never closed to make room.
void client_tcpstarted(void *arg) { ns_tcpidle_remove(static_cast<ns_client_t *>(arg)); }

}  // namespace
}  // namespace ns_clientimpl

// Shared by the client modules (life, intake, TCP, sending, EDNS, logging):
// the steps of a client's life that one module starts in another, and the
// small helpers they all use.
#pragma once

#include <tarnsrv/client.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>

#include <qel/event.h>
#include <qel/log.h>
#include <qel/sockaddr.h>
#include <qel/stats.h>
#include <qel/task.h>

namespace ns_clientimpl {

inline bool mgr_valid(const ns_clientmgr_t *m) { return m != nullptr && m->magic == NS_CLIENTMGR_MAGIC; }

inline void client_trace(ns_client_t *client, const char *word) {
  ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(3), "%s", word);
}

inline void nsstats_inc(int counter) {
  if (ns_g_server != nullptr && ns_g_server->nsstats != nullptr)
    qel_stats_increment(ns_g_server->nsstats, (qel_statscounter_t)counter);
}

inline const dns_aclenv_t *server_aclenv() { return ns_g_server != nullptr ? &ns_g_server->aclenv : nullptr; }

// The life of a client (client.cpp).
bool exit_check(ns_client_t *client);
void client_udprecv(ns_client_t *client);
// A receive or accept that could not go on is tried again from the timer.
void client_relisten_later(ns_client_t *client);

// TCP (client_tcp.cpp).
void client_accept(ns_client_t *client);
void client_read(ns_client_t *client);

// Intake (client_intake.cpp).
void client_request(qel_task_t *task, qel_event_t *event);
// While client_request handles a datagram of this client: the next one its
// listener read ahead, taken into the receive event for client_request to
// handle next, without an event; false when there is none to take so.
bool client_takeahead(ns_client_t *client, qel_region_t *region);
// Whether the blackhole list in force matches the peer.
bool client_blackholed(ns_client_t *client);

// Sending (client_send.cpp).
void client_senddone(qel_task_t *task, qel_event_t *event);

}  // namespace ns_clientimpl

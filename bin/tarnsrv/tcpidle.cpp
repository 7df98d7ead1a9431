// Idle TCP connections, oldest first (see tcpidle.h). One lock for all
// interfaces, since the tcp-clients quota is the server's; it is taken once
// per TCP request, never on the UDP path. The list runs through the clients
// themselves, so a request costs no allocation here.
#include <tarnsrv/client.h>
#include <tarnsrv/tcpidle.h>

#include <qel/list.h>
#include <qel/thread_annotations.h>
#include <qel/timer.h>

namespace {

struct registry {
  qel::mutex lock;
  ns_clientlist idle QEL_GUARDED_BY(lock){};  // head: waiting longest, through each client's idlelink
};

registry &reg() {
  static registry *r = new registry;  // lives to the end: clients may close during exit
  return *r;
}

}  // namespace

void ns_tcpidle_add(ns_client_t *client) {
  registry &r = reg();
  qel::lock_guard g(r.lock);
  if (client->tcpidle) return;
  qel_list_append(r.idle, client, &ns_client::idlelink);
  client->tcpidle = true;
}

void ns_tcpidle_remove(ns_client_t *client) {
  registry &r = reg();
  qel::lock_guard g(r.lock);
  if (!client->tcpidle) return;
  qel_list_unlink(r.idle, client, &ns_client::idlelink);
  client->tcpidle = false;
}

bool ns_tcpidle_evict(void) {
  registry &r = reg();
  qel::lock_guard g(r.lock);
  ns_client_t *victim = r.idle.head;
  if (victim == nullptr) return false;
  qel_list_unlink(r.idle, victim, &ns_client::idlelink);
  victim->tcpidle = false;
  victim->tcpevicted = true;
  // The victim cannot leave the list, and so cannot free its timer, while
  // the lock is held; its timeout then runs on its own task.
  qel_interval_t now;
  qel_interval_set(&now, 0, 1000);
  (void)qel_timer_reset(victim->timer, qel_timertype_once, nullptr, &now, false);
  return true;
}

bool ns_tcpidle_evicted(ns_client_t *client) {
  registry &r = reg();
  qel::lock_guard g(r.lock);
  bool evicted = client->tcpevicted;
  client->tcpevicted = false;
  return evicted;
}

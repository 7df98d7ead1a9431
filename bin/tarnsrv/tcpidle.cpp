// Idle TCP connections, oldest first (see tcpidle.h). One lock for all
// interfaces, since the tcp-clients quota is the server's; it is taken once
// per TCP request, never on the UDP path.
#include <tarnsrv/client.h>
#include <tarnsrv/tcpidle.h>

#include <qel/thread_annotations.h>
#include <qel/timer.h>

#include <list>
#include <unordered_map>
#include <unordered_set>

namespace {

struct registry {
  qel::mutex lock;
  std::list<ns_client_t *> idle QEL_GUARDED_BY(lock);  // front: waiting longest
  std::unordered_map<ns_client_t *, std::list<ns_client_t *>::iterator> where QEL_GUARDED_BY(lock);
  std::unordered_set<ns_client_t *> evicted QEL_GUARDED_BY(lock);  // timer fired or about to
};

registry &reg() {
  static registry *r = new registry;  // lives to the end: clients may close during exit
  return *r;
}

}  // namespace

void ns_tcpidle_add(ns_client_t *client) {
  registry &r = reg();
  qel::lock_guard g(r.lock);
  if (r.where.count(client) != 0) return;
  try {
    r.idle.push_back(client);
    r.where.emplace(client, std::prev(r.idle.end()));
  } catch (const std::bad_alloc &) {
    if (!r.idle.empty() && r.idle.back() == client) r.idle.pop_back();  // not listed: never chosen
  }
}

void ns_tcpidle_remove(ns_client_t *client) {
  registry &r = reg();
  qel::lock_guard g(r.lock);
  auto it = r.where.find(client);
  if (it != r.where.end()) {
    r.idle.erase(it->second);
    r.where.erase(it);
  }
}

bool ns_tcpidle_evict(void) {
  registry &r = reg();
  qel::lock_guard g(r.lock);
  if (r.idle.empty()) return false;
  ns_client_t *victim = r.idle.front();
  try {
    r.evicted.insert(victim);
  } catch (const std::bad_alloc &) {
    return false;
  }
  r.idle.pop_front();
  r.where.erase(victim);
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
  return r.evicted.erase(client) != 0;
}

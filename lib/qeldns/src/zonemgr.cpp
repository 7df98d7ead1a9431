// The zone manager: the pool of zone tasks, the list of managed zones, the
// asynchronous load on a zone's task.
#include "zone_p.h"

#include <dns/dispatch.h>
#include <dns/request.h>
#include <dns/result.h>
#include <qel/assertions.h>
#include <qel/event.h>
#include <qel/list.h>
#include <qel/taskmgr.h>
#include <qel/thread_annotations.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

#define ZONEMGR_MAGIC QEL_MAGIC('Z', 'm', 'g', 'r')
#define ZONEMGR_VALID(m) QEL_MAGIC_VALID(m, ZONEMGR_MAGIC)

#define DNS_EVENT_ZONELOAD (QEL_EVENTCLASS(16) + 1)

// Two kinds of lock meet here, and the code takes the manager's lock before a zone's, so a caller
// that already holds a zone's lock must not enter a function that takes the manager's. The creator
// owns one reference and each managed zone another, which keeps the manager alive until the last
// zone has been unmanaged.
struct dns_zonemgr {
  unsigned int magic = 0;
  qel_mem_t *mctx = nullptr;
  // These three managers are stored as given, without a reference, so they are not released with
  // the zone manager. The timer and socket managers may be null, in which case no request manager
  // can be made.
  qel_taskmgr_t *taskmgr = nullptr;
  qel_timermgr_t *timermgr = nullptr;
  qel_socketmgr_t *socketmgr = nullptr;
  std::atomic<unsigned int> refs{1};
  qel::mutex lock;
  std::vector<qel_task_t *> tasks QEL_GUARDED_BY(lock);
  // The most tasks the pool grows to. Lowering it below the present pool size removes no task; it
  // just stops further growth.
  unsigned int size QEL_GUARDED_BY(lock) = 1000;
  unsigned int next QEL_GUARDED_BY(lock) = 0;
  dns_zone_t *head = nullptr, *tail = nullptr;  // under lock; the list helpers see the manager as a list
  unsigned int count QEL_GUARDED_BY(lock) = 0;
  std::atomic<bool> shuttingdown{false};  // set under lock; zones read it under their own
  // The setters take no lock. Threads read these values without one, so a write is sound only in
  // the exclusive mode, when no other task is running.
  QEL_WRITTEN_IN_EXCLUSIVE_MODE std::uint32_t transfersin = 10, transfersperns = 2;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE unsigned int serialqueryrate = 20;
  std::uint64_t soatat QEL_GUARDED_BY(lock) = 0;  // when the rate is next free, in ns on the manager's clock
  // Outgoing queries of maintenance, made at first use.
  dns_dispatchmgr_t *dispatchmgr = nullptr;
  dns_dispatch_t *disp4 = nullptr, *disp6 = nullptr;
  dns_requestmgr_t *requestmgr = nullptr;
};

qel_result_t dns_zonemgr_create(qel_mem_t *mctx, qel_taskmgr_t *taskmgr, qel_timermgr_t *timermgr,
                                qel_socketmgr_t *socketmgr, dns_zonemgr_t **zmgrp) {
  REQUIRE(mctx != nullptr && taskmgr != nullptr);
  REQUIRE(zmgrp != nullptr && *zmgrp == nullptr);
  dns_zonemgr_t *zmgr = nullptr;
  try {
    zmgr = qel_mem_new<dns_zonemgr_t>(mctx);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  // Allocation can fail by exception or by a null result, and both become the same code for the
  // caller.
  if (zmgr == nullptr) return QEL_R_NOMEMORY;
  qel_mem_attach(mctx, &zmgr->mctx);
  zmgr->taskmgr = taskmgr;
  zmgr->timermgr = timermgr;
  zmgr->socketmgr = socketmgr;
  zmgr->magic = ZONEMGR_MAGIC;
  *zmgrp = zmgr;
  return QEL_R_SUCCESS;
}

void dns_zonemgr_attach(dns_zonemgr_t *source, dns_zonemgr_t **target) {
  REQUIRE(ZONEMGR_VALID(source));
  REQUIRE(target != nullptr && *target == nullptr);
  source->refs.fetch_add(1);
  *target = source;
}

// The last reference goes without the lock: nobody else reaches the manager.
void dns_zonemgr_detach(dns_zonemgr_t **zmgrp) QEL_NO_THREAD_SAFETY_ANALYSIS {
  REQUIRE(zmgrp != nullptr && ZONEMGR_VALID(*zmgrp));
  dns_zonemgr_t *zmgr = *zmgrp;
  *zmgrp = nullptr;
  // fetch_sub returns the value before the subtraction, so 1 means that this call dropped the last
  // reference.
  if (zmgr->refs.fetch_sub(1) != 1) return;
  // Managed zones hold references: none is left here.
  INSIST(zmgr->head == nullptr);
  // The pieces go in the reverse order of their making in dns__zonemgr_getrequestmgr: the request
  // manager uses the dispatches, and they belong to the dispatch manager. Each may still be null,
  // as they are made on demand.
  if (zmgr->requestmgr != nullptr) dns_requestmgr_detach(&zmgr->requestmgr);
  if (zmgr->disp4 != nullptr) dns_dispatch_detach(&zmgr->disp4);
  if (zmgr->disp6 != nullptr) dns_dispatch_detach(&zmgr->disp6);
  if (zmgr->dispatchmgr != nullptr) dns_dispatchmgr_destroy(&zmgr->dispatchmgr);
  // After dns_zonemgr_shutdown the pool is already empty and this loop does nothing; it serves a
  // manager that was never shut down.
  for (qel_task_t *&t : zmgr->tasks) {
    qel_task_shutdown(t);
    qel_task_detach(&t);
  }
  zmgr->magic = 0;
  qel_mem_deleteanddetach(zmgr);
}

qel_result_t dns_zonemgr_setsize(dns_zonemgr_t *zmgr, int num_zones) {
  REQUIRE(ZONEMGR_VALID(zmgr));
  qel::lock_guard g(zmgr->lock);
  // At least one task is kept possible, since dns_zonemgr_managezone takes an index modulo the
  // pool size once the pool is full. With a size of 0 the pool would count as full while empty,
  // and that would divide by zero.
  zmgr->size = num_zones < 1 ? 1 : (unsigned int)num_zones;
  return QEL_R_SUCCESS;
}

qel_result_t dns_zonemgr_createzone(dns_zonemgr_t *zmgr, dns_zone_t **zonep) {
  REQUIRE(ZONEMGR_VALID(zmgr));
  return dns_zone_create(zmgr->mctx, zonep);
}

// Gives the zone a task and puts it on the list. Failures return before the zone is touched, so it
// can be offered again. On success the zone and the manager hold references to each other, and
// dns__zonemgr_unmanage must break that cycle.
qel_result_t dns_zonemgr_managezone(dns_zonemgr_t *zmgr, dns_zone_t *zone) {
  REQUIRE(ZONEMGR_VALID(zmgr) && DNS_ZONE_VALID(zone));
  qel::lock_guard g(zmgr->lock);
  // Tested under the lock that dns_zonemgr_shutdown sets it under, so no task can join the pool
  // after shutdown has emptied it.
  if (zmgr->shuttingdown) return QEL_R_SHUTTINGDOWN;
  qel::lock_guard zg(zone->lock);
  REQUIRE(zone->zmgr == nullptr);
  qel_task_t *task = nullptr;
  // Until the pool is full each newly managed zone brings a new task; after that the tasks are
  // shared.
  if (zmgr->tasks.size() < zmgr->size) {
    qel_result_t r = qel_task_create(zmgr->taskmgr, 2, &task);
    if (r != QEL_R_SUCCESS) return r;
    qel_task_setname(task, "zone", nullptr);
    try {
      zmgr->tasks.push_back(task);
    } catch (const std::bad_alloc &) {
      qel_task_detach(&task);
      return QEL_R_NOMEMORY;
    }
  } else {
    // Round robin: with three tasks and next at 0, the following zones get tasks 0, 1, 2 and then
    // 0 again.
    task = zmgr->tasks[zmgr->next++ % zmgr->tasks.size()];
  }
  // The zone takes its own reference beside the pool's, so its task pointer stays valid after
  // shutdown has given up the pool.
  qel_task_attach(task, &zone->task);
  zone->zmgr = zmgr;
  zmgr->refs.fetch_add(1);
  zone->refs.fetch_add(1);  // the manager's internal reference
  qel_list_append(*zmgr, zone, &dns_zone_t::mgrlink);
  zmgr->count++;
  return QEL_R_SUCCESS;
}

// Undoes dns_zonemgr_managezone. The zone leaves the list and loses its task pointer under both
// locks.
void dns__zonemgr_unmanage(dns_zonemgr_t *zmgr, dns_zone_t *zone) {
  qel_task_t *task = nullptr;
  {
    qel::lock_guard g(zmgr->lock);
    qel::lock_guard zg(zone->lock);
    // A second call, or one that lost a race with another, ends here, so the references below are
    // dropped once.
    if (zone->zmgr != zmgr) return;
    qel_list_unlink(*zmgr, zone, &dns_zone_t::mgrlink);
    zmgr->count--;
    zone->zmgr = nullptr;
    task = zone->task;
    zone->task = nullptr;
  }
  // The references go after both locks are released, because either of the last two may be the
  // final one and free the object that contains the lock.
  if (task != nullptr) qel_task_detach(&task);
  dns_zone_t *z = zone;
  dns_zone_idetach(&z);
  dns_zonemgr_t *m = zmgr;
  dns_zonemgr_detach(&m);
}

void dns_zonemgr_releasezone(dns_zonemgr_t *zmgr, dns_zone_t *zone) {
  REQUIRE(ZONEMGR_VALID(zmgr) && DNS_ZONE_VALID(zone));
  dns__zonemgr_unmanage(zmgr, zone);
}

void dns_zonemgr_settransfersin(dns_zonemgr_t *zmgr, std::uint32_t value) { zmgr->transfersin = value; }
std::uint32_t dns_zonemgr_gettransfersin(dns_zonemgr_t *zmgr) { return zmgr->transfersin; }
void dns_zonemgr_settransfersperns(dns_zonemgr_t *zmgr, std::uint32_t value) { zmgr->transfersperns = value; }
std::uint32_t dns_zonemgr_gettransfersperns(dns_zonemgr_t *zmgr) { return zmgr->transfersperns; }
void dns_zonemgr_setserialqueryrate(dns_zonemgr_t *zmgr, unsigned int value) { zmgr->serialqueryrate = value; }
unsigned int dns_zonemgr_getserialqueryrate(dns_zonemgr_t *zmgr) { return zmgr->serialqueryrate; }

// Every managed zone that is not maintained yet starts now; a zone that
// cannot is logged on the zone, never returned.
static void startall(dns_zonemgr_t *zmgr) {
  // References are collected under the lock and used after it is released, so the manager's lock
  // is not held when a zone's maintenance starts. A zone unmanaged in between stays alive until
  // its turn is over.
  std::vector<dns_zone_t *> zones;
  {
    qel::lock_guard g(zmgr->lock);
    for (dns_zone_t *z = zmgr->head; z != nullptr; z = z->mgrlink.next) {
      dns_zone_t *ref = nullptr;
      dns_zone_iattach(z, &ref);
      zones.push_back(ref);
    }
  }
  for (dns_zone_t *&z : zones) {
    dns__zone_startmaint(z);
    dns_zone_idetach(&z);
  }
}

qel_result_t dns_zonemgr_forcemaint(dns_zonemgr_t *zmgr) {
  REQUIRE(ZONEMGR_VALID(zmgr));
  startall(zmgr);
  return QEL_R_SUCCESS;
}

void dns_zonemgr_resumexfrs(dns_zonemgr_t *zmgr) {
  REQUIRE(ZONEMGR_VALID(zmgr));
  startall(zmgr);
}

// Transfer states are read from each zone under its own lock. A refreshing zone counts as an SOA
// query only while its transfer is neither running nor waiting, so the three states do not overlap
// for it. An unknown state gives 0.
unsigned int dns_zonemgr_getcount(dns_zonemgr_t *zmgr, int state) {
  REQUIRE(ZONEMGR_VALID(zmgr));
  qel::lock_guard g(zmgr->lock);
  if (state == DNS_ZONESTATE_ANY) return zmgr->count;
  unsigned int n = 0;
  for (dns_zone_t *z = zmgr->head; z != nullptr; z = z->mgrlink.next) {
    qel::lock_guard zg(z->lock);
    if (state == DNS_ZONESTATE_XFERRUNNING && z->xfrrunning) n++;
    if (state == DNS_ZONESTATE_XFERDEFERRED && z->xfrdeferred) n++;
    if (state == DNS_ZONESTATE_SOAQUERY && z->refreshing && !z->xfrrunning && !z->xfrdeferred) n++;
  }
  return n;
}

// The general limit per master. dns__zonemgr_xfrslot does not read it but takes its limit as an
// argument, so a caller can pass a different one.
std::uint32_t dns__zonemgr_perns(dns_zonemgr_t *zmgr) { return zmgr->transfersperns; }

// A rate with a burst of one second: up to `rate` queries go at once, then
// one every 1/rate s. 0 sets no bound.
void dns__zonemgr_soaslot(dns_zonemgr_t *zmgr, const qel_time_t *now, qel_time_t *due) {
  *due = *now;
  qel::lock_guard g(zmgr->lock);
  if (zmgr->serialqueryrate == 0) return;
  // At a rate of 20, step is 50 ms and burst 950 ms. Twenty calls at the same instant n move
  // soatat from n to n + 1000 ms and are all due at n; the 21st finds t = n + 1000 ms, beyond n +
  // burst, and is due at n + 50 ms.
  const std::uint64_t second = QEL_NS_PER_S, step = second / zmgr->serialqueryrate, burst = second - step;
  const std::uint64_t n = (std::uint64_t)now->seconds * second + now->nanoseconds;
  // After an idle spell soatat lies in the past; taking the later of the two keeps unused time
  // from adding up to more than one second's burst.
  const std::uint64_t t = std::max(zmgr->soatat, n);
  const std::uint64_t d = t > n + burst ? t - burst : n;
  // The slot is used up by asking for it, whether or not a query follows.
  zmgr->soatat = t + step;
  qel_time_set(due, (unsigned int)(d / second), (unsigned int)(d % second));
}

// Asks for leave to start a transfer. The manager's lock is held from the count to the grant, so
// two zones cannot both take the last slot. Both locks are taken here, so the caller must hold
// neither.
bool dns__zonemgr_xfrslot(dns_zonemgr_t *zmgr, dns_zone_t *zone, const qel_sockaddr_t *master, std::uint32_t perns) {
  qel::lock_guard g(zmgr->lock);
  std::uint32_t all = 0, same = 0;
  for (dns_zone_t *z = zmgr->head; z != nullptr; z = z->mgrlink.next) {
    if (z == zone) continue;
    qel::lock_guard zg(z->lock);
    if (!z->xfrrunning) continue;
    all++;
    if (qel_sockaddr_eqaddr(&z->xfrmaster, master)) same++;
  }
  qel::lock_guard zg(zone->lock);
  // The counts leave out the asking zone. With transfersin at 10, nine other running transfers
  // still allow this one as the tenth, while ten defer it. A limit of 0 defers every request.
  if (all >= zmgr->transfersin || same >= perns) {
    zone->xfrdeferred = true;
    return false;
  }
  zone->xfrdeferred = false;
  zone->xfrrunning = true;
  // Recorded with the running flag so that later callers can count this transfer against the same
  // master.
  zone->xfrmaster = *master;
  return true;
}

// Wakes the first waiting zone in list order, and just one, since one ended transfer frees one
// slot. The zone is given no slot here: its transfer time is set to now, and it has to pass
// dns__zonemgr_xfrslot again, which may defer it once more.
void dns__zonemgr_xfrended(dns_zonemgr_t *zmgr) {
  qel::lock_guard g(zmgr->lock);
  for (dns_zone_t *z = zmgr->head; z != nullptr; z = z->mgrlink.next) {
    qel::lock_guard zg(z->lock);
    // Zones on their way out are passed over, so that the wakeup is not spent on one that will not
    // transfer.
    if (!z->xfrdeferred || z->exiting) continue;
    z->xfrdeferred = false;
    dns__zone_now(z, &z->xfrtime);
    dns__zone_armlocked(z);
    return;
  }
}

qel_timermgr_t *dns__zonemgr_gettimermgr(dns_zonemgr_t *zmgr) { return zmgr->timermgr; }
qel_socketmgr_t *dns__zonemgr_getsocketmgr(dns_zonemgr_t *zmgr) { return zmgr->socketmgr; }
qel_taskmgr_t *dns__zonemgr_gettaskmgr(dns_zonemgr_t *zmgr) { return zmgr->taskmgr; }
// Null until dns__zonemgr_getrequestmgr has made it. No reference is taken for the caller.
dns_dispatchmgr_t *dns__zonemgr_getdispatchmgr(dns_zonemgr_t *zmgr) {
  qel::lock_guard g(zmgr->lock);
  return zmgr->dispatchmgr;
}

// Builds the query machinery at first use, under the lock so that two first callers share one set.
// Parts made before a failure stay in the manager: the next call reuses them through the null
// checks, and the final detach releases them.
qel_result_t dns__zonemgr_getrequestmgr(dns_zonemgr_t *zmgr, dns_requestmgr_t **mgrp) {
  qel::lock_guard g(zmgr->lock);
  if (zmgr->shuttingdown) return QEL_R_SHUTTINGDOWN;
  if (zmgr->requestmgr == nullptr) {
    if (zmgr->timermgr == nullptr || zmgr->socketmgr == nullptr) return QEL_R_NOTFOUND;
    qel_result_t r = QEL_R_SUCCESS;
    if (zmgr->dispatchmgr == nullptr) r = dns_dispatchmgr_create(zmgr->mctx, nullptr, &zmgr->dispatchmgr);
    if (r != QEL_R_SUCCESS) return r;
    // One socket per query on a random port, for each family the host has.
    qel_sockaddr_t any4, any6;
    qel_sockaddr_any(&any4);
    qel_sockaddr_any6(&any6);
    const unsigned int attrs = DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_RANDOMPORT;
    if (zmgr->disp4 == nullptr)
      (void)dns_dispatch_getudp(zmgr->dispatchmgr, zmgr->socketmgr, zmgr->taskmgr, &any4, 4096, 1000, 32768, 16411,
                                16433, attrs | DNS_DISPATCHATTR_IPV4, 30, &zmgr->disp4);
    if (zmgr->disp6 == nullptr)
      (void)dns_dispatch_getudp(zmgr->dispatchmgr, zmgr->socketmgr, zmgr->taskmgr, &any6, 4096, 1000, 32768, 16411,
                                16433, attrs | DNS_DISPATCHATTR_IPV6, 30, &zmgr->disp6);
    // A host may lack one address family, so a failed dispatch is tolerated and shows only as a
    // null pointer. On a host with IPv4 alone disp4 suffices; the call fails when both are
    // missing.
    if (zmgr->disp4 == nullptr && zmgr->disp6 == nullptr) return QEL_R_FAMILYNOSUPPORT;
    r = dns_requestmgr_create(zmgr->mctx, zmgr->timermgr, zmgr->socketmgr, zmgr->taskmgr, zmgr->dispatchmgr,
                              zmgr->disp4, zmgr->disp6, &zmgr->requestmgr);
    if (r != QEL_R_SUCCESS) return r;
  }
  // The caller gets its own reference and has to detach it.
  dns_requestmgr_attach(zmgr->requestmgr, mgrp);
  return QEL_R_SUCCESS;
}

unsigned int dns_zonemgr_gettaskcount(dns_zonemgr_t *zmgr) {
  REQUIRE(ZONEMGR_VALID(zmgr));
  qel::lock_guard g(zmgr->lock);
  return (unsigned int)zmgr->tasks.size();
}

void dns_zonemgr_shutdown(dns_zonemgr_t *zmgr) {
  REQUIRE(ZONEMGR_VALID(zmgr));
  // No zone is managed after this, so the pool goes now: the task manager
  // may be destroyed before the last reference to the zone manager.
  std::vector<qel_task_t *> tasks;
  {
    qel::lock_guard g(zmgr->lock);
    zmgr->shuttingdown = true;
    // Swapped out in the same locked section that sets the flag, so the tasks can be shut down
    // without the lock. A repeated shutdown finds an empty pool.
    tasks.swap(zmgr->tasks);
  }
  // Outstanding SOA queries complete (cancelled) on their zones' tasks.
  if (zmgr->requestmgr != nullptr) dns_requestmgr_shutdown(zmgr->requestmgr);
  for (qel_task_t *&t : tasks) {
    qel_task_shutdown(t);
    qel_task_detach(&t);
  }
}

// The zone is returned without a reference, so the caller must see to it that it stays managed
// while in use. Walking on with dns_zone_next needs a null target at each step.
qel_result_t dns_zone_first(dns_zonemgr_t *zmgr, dns_zone_t **first) {
  REQUIRE(ZONEMGR_VALID(zmgr));
  REQUIRE(first != nullptr && *first == nullptr);
  qel::lock_guard g(zmgr->lock);
  *first = zmgr->head;
  return *first != nullptr ? QEL_R_SUCCESS : QEL_R_NOMORE;
}

qel_result_t dns_zone_next(dns_zone_t *zone, dns_zone_t **next) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(next != nullptr && *next == nullptr);
  dns_zonemgr_t *zmgr = zone->zmgr;
  if (zmgr == nullptr) return QEL_R_NOMORE;
  qel::lock_guard g(zmgr->lock);
  *next = zone->mgrlink.next;
  return *next != nullptr ? QEL_R_SUCCESS : QEL_R_NOMORE;
}

// ---- asynchronous loads ----

namespace {

// The event must stay the first member, because the handlers cast the event pointer back to this
// struct. The zone pointer is an internal reference, held until loadevent_free.
struct loadevent {
  qel_event_t ev;
  dns_zone_t *zone;
  dns_zt_zoneloaded_t done;
  void *arg;
  bool called;
};

void loadevent_free(qel_event_t *ev) {
  auto *le = reinterpret_cast<loadevent *>(ev);
  // Dropped without running: the caller still gets its one completion.
  if (!le->called && le->done != nullptr) {
    le->called = true;
    (void)le->done(le->arg, le->zone, nullptr);
  }
  dns_zone_t *zone = le->zone;
  // Memory context and zone are copied out first: the event's memory goes back before the zone
  // reference, which may be the last and take the zone with it.
  qel_mem_t *mctx = zone->mctx;
  qel_mem_put(mctx, le, sizeof(*le));
  dns_zone_idetach(&zone);
}

void loadevent_run(qel_task_t *task, qel_event_t *ev) {
  auto *le = reinterpret_cast<loadevent *>(ev);
  dns_zone_t *zone = le->zone;
  qel_result_t r;
  bool down = false;
  {
    qel::lock_guard g(zone->lock);
    // zmgr is read under the zone's lock, under which it is also cleared, and a zone that still
    // has it keeps the manager alive. The flag is atomic because taking the manager's lock here
    // would reverse the lock order.
    down = zone->exiting || (zone->zmgr != nullptr && zone->zmgr->shuttingdown);
  }
  if (down) {
    r = QEL_R_CANCELED;
  } else {
    bool reloaded = false;
    r = dns__zone_load(zone, false, &reloaded);
    // A load already running elsewhere finishes first; then this one is up to date.
    while (r == DNS_R_CONTINUE) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      r = dns__zone_load(zone, false, &reloaded);
    }
  }
  // Set before the callback so that loadevent_free does not call it again. The callback also runs
  // after a cancelled load, and it is not passed the result.
  le->called = true;
  if (le->done != nullptr) (void)le->done(le->arg, zone, task);
  // Ends in loadevent_free, which releases the event and the zone reference, so neither may be
  // used after this.
  qel_event_free(&ev);
}

}  // namespace

// On success the callback runs exactly once, possibly before this function returns. On any error
// it does not run at all, and the caller must account for the zone itself, as dns_zt_asyncload
// does with its pending count.
qel_result_t dns_zone_asyncload(dns_zone_t *zone, dns_zt_zoneloaded_t done, void *arg) {
  REQUIRE(DNS_ZONE_VALID(zone));
  qel_task_t *task = nullptr;
  {
    qel::lock_guard g(zone->lock);
    if (zone->exiting) return QEL_R_SHUTTINGDOWN;
    if (zone->task == nullptr) return QEL_R_NOTFOUND;  // not managed: no task to load on
    // The reference is taken under the zone's lock, since dns__zonemgr_unmanage may clear the
    // zone's task at any moment after it.
    qel_task_attach(zone->task, &task);
  }
  auto *le = static_cast<loadevent *>(qel_mem_get(zone->mctx, sizeof(loadevent)));
  if (le == nullptr) {
    qel_task_detach(&task);
    return QEL_R_NOMEMORY;
  }
  // The memory comes raw, without a constructor, so each field has to be set before the event is
  // sent.
  le->zone = nullptr;
  dns_zone_iattach(zone, &le->zone);
  le->done = done;
  le->arg = arg;
  le->called = false;
  qel_event_init(&le->ev, sizeof(*le), QEL_EVENTATTR_NOPURGE, nullptr, DNS_EVENT_ZONELOAD, loadevent_run, le, zone,
                 loadevent_free, nullptr);
  qel_event_t *ev = &le->ev;
  // From here the event belongs to the task, which may already have run and freed it; le must not
  // be touched again.
  qel_task_send(task, &ev);
  qel_task_detach(&task);
  return QEL_R_SUCCESS;
}

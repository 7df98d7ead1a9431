// Timers and the timer manager. One clock thread keeps the armed timers
// ordered by due time and sends each due timer's event to its task. Times
// inside are nanoseconds on the manager's clock: CLOCK_MONOTONIC for real
// managers (absolute expiries are converted from the wall clock when set), a
// counter that only qel_timermgr_advance moves for virtual ones.
//
// Lock order: the manager's lock is held while events are sent to tasks (and
// while a task's queue is purged), never the reverse.
#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/mem.h>
#include <qel/thread_annotations.h>
#include <qel/timer.h>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <set>
#include <thread>
#include <utility>

namespace {

constexpr unsigned int TIMERMGR_MAGIC = QEL_MAGIC('T', 'I', 'M', 'M');
constexpr unsigned int TIMER_MAGIC = QEL_MAGIC('T', 'I', 'M', 'R');
constexpr std::uint64_t NS = 1000000000ull;

std::uint64_t clock_ns(clockid_t id) {
  struct timespec ts;
  ::clock_gettime(id, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * NS + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t to_ns(const qel_time_t *t) { return std::uint64_t{t->seconds} * NS + t->nanoseconds; }
std::uint64_t to_ns(const qel_interval_t *i) { return std::uint64_t{i->seconds} * NS + i->nanoseconds; }

}  // namespace

struct qel_timermgr {
  unsigned int magic = TIMERMGR_MAGIC;
  qel_mem_t *mctx = nullptr;
  qel::mutex lock;
  std::condition_variable_any cv;  // over a qel::unique_lock
  std::set<std::pair<std::uint64_t, qel_timer_t *>> armed QEL_GUARDED_BY(lock);
  unsigned int ntimers QEL_GUARDED_BY(lock) = 0;
  bool is_virtual = false;
  std::uint64_t virtual_ns QEL_GUARDED_BY(lock) = 0;  // wall and monotonic at once, when virtual
  bool stop QEL_GUARDED_BY(lock) = false;
  bool poked QEL_GUARDED_BY(lock) = false;
  std::thread thread;
};

struct qel_timer {
  unsigned int magic = TIMER_MAGIC;
  qel_timermgr_t *manager = nullptr;
  unsigned int references = 1;  // manager lock
  qel_timertype_t type = qel_timertype_inactive;
  std::uint64_t expires = 0;   // manager clock; 0 = none
  std::uint64_t interval = 0;  // ns; 0 = none
  std::uint64_t idle = 0;      // once: when the idle interval runs out
  std::uint64_t due = 0;       // key in `armed` while scheduled
  bool scheduled = false;
  // The timer's node of `armed` while it is not scheduled: re-arming moves
  // it back in, so a timer reset per request allocates nothing.
  std::set<std::pair<std::uint64_t, qel_timer_t *>>::node_type node;
  qel_task_t *task = nullptr;
  qel_taskaction_t action = nullptr;
  void *arg = nullptr;
};

namespace {

bool valid(const qel_timermgr_t *m) { return QEL_MAGIC_VALID(m, TIMERMGR_MAGIC); }
bool valid(const qel_timer_t *t) { return QEL_MAGIC_VALID(t, TIMER_MAGIC); }

std::uint64_t now_locked(qel_timermgr_t *m) QEL_REQUIRES(m->lock) {
  return m->is_virtual ? m->virtual_ns : clock_ns(CLOCK_MONOTONIC);
}

std::uint64_t wall_locked(qel_timermgr_t *m) QEL_REQUIRES(m->lock) {
  return m->is_virtual ? m->virtual_ns : clock_ns(CLOCK_REALTIME);
}

// An absolute wall-clock time on the manager's clock (at least 1: 0 means none).
std::uint64_t expiry_locked(qel_timermgr_t *m, const qel_time_t *expires) {
  if (expires == nullptr || qel_time_isepoch(expires)) return 0;
  std::uint64_t wall = to_ns(expires);
  if (m->is_virtual) return wall == 0 ? 1 : wall;
  std::uint64_t now_wall = clock_ns(CLOCK_REALTIME);
  std::uint64_t now = clock_ns(CLOCK_MONOTONIC);
  std::uint64_t at = wall > now_wall ? now + (wall - now_wall) : now;
  return at == 0 ? 1 : at;
}

void unschedule(qel_timermgr_t *m, qel_timer_t *t) QEL_REQUIRES(m->lock) {
  if (!t->scheduled) return;
  t->node = m->armed.extract({t->due, t});
  t->scheduled = false;
}

void schedule(qel_timermgr_t *m, qel_timer_t *t, std::uint64_t due) QEL_REQUIRES(m->lock) {
  unschedule(m, t);
  t->due = due;
  t->scheduled = true;
  bool first = m->armed.empty() || due < m->armed.begin()->first;
  if (t->node.empty()) {
    m->armed.insert({due, t});
  } else {
    t->node.value() = {due, t};
    m->armed.insert(std::move(t->node));
  }
  if (first) m->cv.notify_all();  // the clock thread may sleep too long otherwise
}

// Arm from the timer's settings at time `now`.
void arm(qel_timermgr_t *m, qel_timer_t *t, std::uint64_t now) QEL_REQUIRES(m->lock) {
  unschedule(m, t);
  switch (t->type) {
    case qel_timertype_ticker:
      schedule(m, t, now + t->interval);
      break;
    case qel_timertype_once: {
      std::uint64_t due = 0;
      if (t->expires != 0) due = t->expires;
      if (t->interval != 0) {
        t->idle = now + t->interval;
        if (due == 0 || t->idle < due) due = t->idle;
      }
      if (due != 0) schedule(m, t, due);
      break;
    }
    default:
      break;
  }
}

void post(qel_timermgr_t *m, qel_timer_t *t, qel_eventtype_t type, std::uint64_t now) {
  auto *ev = reinterpret_cast<qel_timerevent_t *>(
      qel_event_allocate(m->mctx, t, type, t->action, t->arg, sizeof(qel_timerevent_t)));
  if (ev == nullptr) return;  // out of memory: this tick is lost, the next one may not be
  std::uint64_t wall = m->is_virtual ? now : clock_ns(CLOCK_REALTIME);
  qel_time_set(&ev->due, static_cast<unsigned int>(wall / NS), static_cast<unsigned int>(wall % NS));
  qel_event_t *e = &ev->ev;
  qel_task_send(t->task, &e);
}

// The timer at the head is due at `now`.
void fire(qel_timermgr_t *m, qel_timer_t *t, std::uint64_t now) QEL_REQUIRES(m->lock) {
  t->scheduled = false;
  switch (t->type) {
    case qel_timertype_ticker: {
      post(m, t, QEL_TIMEREVENT_TICK, now);
      std::uint64_t next = t->due + t->interval;
      if (next <= now) next = now + t->interval;  // fell behind: no burst of ticks
      schedule(m, t, next);
      break;
    }
    case qel_timertype_once: {
      if (t->expires != 0 && now >= t->expires) {
        post(m, t, QEL_TIMEREVENT_LIFE, now);
      } else if (t->interval != 0 && now >= t->idle) {
        post(m, t, QEL_TIMEREVENT_IDLE, now);
      } else {
        // Touched since it was armed: wait for the later of the two.
        std::uint64_t due = 0;
        if (t->expires != 0) due = t->expires;
        if (t->interval != 0 && (due == 0 || t->idle < due)) due = t->idle;
        if (due != 0) schedule(m, t, due);
      }
      break;
    }
    default:
      break;
  }
}

// Send the events of every timer due by now.
void fire_due(qel_timermgr_t *m) QEL_REQUIRES(m->lock) {
  std::uint64_t now = now_locked(m);
  while (!m->armed.empty() && m->armed.begin()->first <= now) {
    qel_timer_t *t = m->armed.begin()->second;
    t->node = m->armed.extract(m->armed.begin());
    fire(m, t, now);
  }
}

void run(qel_timermgr_t *m) {
  qel::unique_lock l(m->lock);
  while (!m->stop) {
    fire_due(m);
    std::uint64_t now = now_locked(m);
    m->poked = false;
    if (m->armed.empty() || m->is_virtual) {
      m->cv.wait(l);
    } else {
      std::uint64_t wait = m->armed.begin()->first - now;
      m->cv.wait_for(l, std::chrono::nanoseconds(wait));
    }
  }
}

qel_result_t create(qel_mem_t *mctx, bool is_virtual, const qel_time_t *start, qel_timermgr_t **managerp) {
  REQUIRE(mctx != nullptr);
  REQUIRE(managerp != nullptr && *managerp == nullptr);
  qel_timermgr_t *m = qel_mem_new<qel_timermgr_t>(mctx);
  if (m == nullptr) return QEL_R_NOMEMORY;
  qel_mem_attach(mctx, &m->mctx);
  m->is_virtual = is_virtual;
  if (is_virtual && start != nullptr) {
    qel::lock_guard g(m->lock);
    m->virtual_ns = to_ns(start);
  }
  try {
    m->thread = std::thread(run, m);
  } catch (...) {
    m->magic = 0;
    qel_mem_deleteanddetach(m);
    return QEL_R_NOTHREADS;
  }
  *managerp = m;
  return QEL_R_SUCCESS;
}

qel_result_t check_settings(qel_timertype_t type, const qel_time_t *expires, const qel_interval_t *interval) {
  if (type == qel_timertype_limited) return QEL_R_NOTIMPLEMENTED;
  REQUIRE(type == qel_timertype_ticker || type == qel_timertype_once || type == qel_timertype_inactive);
  if (type == qel_timertype_ticker) REQUIRE(interval != nullptr && !qel_interval_iszero(interval));
  (void)expires;
  return QEL_R_SUCCESS;
}

void apply_settings(qel_timermgr_t *m, qel_timer_t *t, qel_timertype_t type, const qel_time_t *expires,
                    const qel_interval_t *interval) {
  t->type = type;
  t->expires = type == qel_timertype_once ? expiry_locked(m, expires) : 0;
  t->interval = interval != nullptr ? to_ns(interval) : 0;
}

}  // namespace

qel_result_t qel_timermgr_create(qel_mem_t *mctx, qel_timermgr_t **managerp) {
  return create(mctx, false, nullptr, managerp);
}

qel_result_t qel_timermgr_createvirtual(qel_mem_t *mctx, const qel_time_t *start, qel_timermgr_t **managerp) {
  return create(mctx, true, start, managerp);
}

void qel_timermgr_destroy(qel_timermgr_t **managerp) {
  REQUIRE(managerp != nullptr && valid(*managerp));
  qel_timermgr_t *m = *managerp;
  *managerp = nullptr;
  {
    qel::lock_guard g(m->lock);
    REQUIRE(m->ntimers == 0);
    m->stop = true;
  }
  m->cv.notify_all();
  m->thread.join();
  m->magic = 0;
  qel_mem_deleteanddetach(m);
}

void qel_timermgr_poke(qel_timermgr_t *manager) {
  REQUIRE(valid(manager));
  {
    qel::lock_guard g(manager->lock);
    manager->poked = true;
  }
  manager->cv.notify_all();
}

void qel_timermgr_advance(qel_timermgr_t *manager, const qel_interval_t *by) {
  REQUIRE(valid(manager));
  REQUIRE(by != nullptr);
  qel::lock_guard g(manager->lock);
  REQUIRE(manager->is_virtual);
  manager->virtual_ns += to_ns(by);
  // At once, on the caller's thread: when advance returns, every event due
  // by the new time is queued on its task.
  fire_due(manager);
}

void qel_timermgr_now(qel_timermgr_t *manager, qel_time_t *now) {
  REQUIRE(valid(manager));
  REQUIRE(now != nullptr);
  std::uint64_t ns;
  {
    qel::lock_guard g(manager->lock);
    ns = wall_locked(manager);
  }
  qel_time_set(now, static_cast<unsigned int>(ns / NS), static_cast<unsigned int>(ns % NS));
}

qel_result_t qel_timer_create(qel_timermgr_t *manager, qel_timertype_t type, const qel_time_t *expires,
                              const qel_interval_t *interval, qel_task_t *task, qel_taskaction_t action,
                              void *arg, qel_timer_t **timerp) {
  REQUIRE(valid(manager));
  REQUIRE(task != nullptr && action != nullptr);
  REQUIRE(timerp != nullptr && *timerp == nullptr);
  qel_result_t r = check_settings(type, expires, interval);
  if (r != QEL_R_SUCCESS) return r;
  qel_timer_t *t = qel_mem_new<qel_timer_t>(manager->mctx);
  if (t == nullptr) return QEL_R_NOMEMORY;
  t->manager = manager;
  t->action = action;
  t->arg = arg;
  qel_task_attach(task, &t->task);
  {
    qel::lock_guard g(manager->lock);
    manager->ntimers++;
    apply_settings(manager, t, type, expires, interval);
    arm(manager, t, now_locked(manager));
  }
  *timerp = t;
  return QEL_R_SUCCESS;
}

qel_result_t qel_timer_reset(qel_timer_t *timer, qel_timertype_t type, const qel_time_t *expires,
                             const qel_interval_t *interval, bool purge) {
  REQUIRE(valid(timer));
  qel_result_t r = check_settings(type, expires, interval);
  if (r != QEL_R_SUCCESS) return r;
  qel_timermgr_t *m = timer->manager;
  qel::lock_guard g(m->lock);
  // The same idle time-out again on a timer that waits for it (a connection's
  // read time-out, reset per request): only the deadline moves, as a touch
  // moves it, and the clock thread re-arms when the earlier one comes.
  if (!purge && timer->scheduled && type == qel_timertype_once && timer->type == type && timer->expires == 0 &&
      (expires == nullptr || qel_time_isepoch(expires)) && interval != nullptr && timer->interval != 0 &&
      to_ns(interval) == timer->interval) {
    timer->idle = now_locked(m) + timer->interval;
    return QEL_R_SUCCESS;
  }
  if (purge) (void)qel_task_purgerange(timer->task, timer, QEL_TIMEREVENT_FIRSTEVENT, QEL_TIMEREVENT_LASTEVENT, nullptr);
  apply_settings(m, timer, type, expires, interval);
  arm(m, timer, now_locked(m));
  return QEL_R_SUCCESS;
}

qel_result_t qel_timer_touch(qel_timer_t *timer) {
  REQUIRE(valid(timer));
  qel_timermgr_t *m = timer->manager;
  qel::lock_guard g(m->lock);
  // Only moves the idle deadline; the clock thread re-arms when the old one
  // comes, so a busy connection costs no re-ordering per message. Other
  // types have no idle interval: touching them changes nothing.
  if (timer->type == qel_timertype_once && timer->interval != 0) timer->idle = now_locked(m) + timer->interval;
  return QEL_R_SUCCESS;
}

void qel_timer_attach(qel_timer_t *timer, qel_timer_t **timerp) {
  REQUIRE(valid(timer));
  REQUIRE(timerp != nullptr && *timerp == nullptr);
  qel::lock_guard g(timer->manager->lock);
  timer->references++;
  *timerp = timer;
}

void qel_timer_detach(qel_timer_t **timerp) {
  REQUIRE(timerp != nullptr && valid(*timerp));
  qel_timer_t *t = *timerp;
  *timerp = nullptr;
  qel_timermgr_t *m = t->manager;
  {
    qel::lock_guard g(m->lock);
    INSIST(t->references > 0);
    if (--t->references > 0) return;
    unschedule(m, t);
    // Nothing of this timer may reach its owner after the last detach.
    (void)qel_task_purgerange(t->task, t, QEL_TIMEREVENT_FIRSTEVENT, QEL_TIMEREVENT_LASTEVENT, nullptr);
    m->ntimers--;
  }
  qel_task_detach(&t->task);
  t->magic = 0;
  qel_mem_delete(m->mctx, t);
}

qel_timermgr_t *qel_timer_getmanager(qel_timer_t *timer) {
  REQUIRE(valid(timer));
  return timer->manager;
}

qel_timertype_t qel_timer_gettype(qel_timer_t *timer) {
  REQUIRE(valid(timer));
  qel::lock_guard g(timer->manager->lock);
  return timer->type;
}

// Tasks and the task manager: N worker threads, each with a ready queue and an
// event loop of its own. A task has a home worker: its ready turns go on that
// worker's queue and its sockets wait on that worker's loop, so a datagram is
// read, answered and sent on one thread. A worker with nothing to run first
// takes a queued task from a worker that is busy with another one (the rare
// path that keeps a blocked worker from stalling its queue), serves the loop
// of a worker stuck in a long turn, then waits in its own loop. Exclusive mode stops the pool until only the exclusive task runs;
// privileged mode runs privileged tasks alone; both go through the manager's
// lock, which the common path never takes.
//
// Lock order: the manager's lock, then a worker's queue lock; the manager's
// lock may be held while a task's lock is taken, never the reverse. A task is
// on a ready queue exactly while its state is ready, so only the thread that
// moved it to ready pushes it.
#define ASIO_STANDALONE 1
#include <asio/bind_allocator.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <qel/assertions.h>
#include <qel/list.h>
#include <qel/magic.h>
#include <qel/mem.h>
#include <qel/task.h>
#include <qel/taskmgr.h>
#include <qel/thread_annotations.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "task_p.h"
#include "uring_p.h"

namespace {

constexpr unsigned int TASK_MAGIC = QEL_MAGIC('T', 'A', 'S', 'K');
constexpr unsigned int TASKMGR_MAGIC = QEL_MAGIC('T', 'S', 'K', 'M');

enum class task_state { idle, ready, running, done };

const char *const state_names[] = {"idle", "ready", "running", "done"};

thread_local qel_task_t *current_task = nullptr;

// What makes the workers take the manager's lock before running anything.
constexpr unsigned int SLOW_EXCL = 1;  // exclusive mode asked for or held
constexpr unsigned int SLOW_PRIVMODE = 2;
constexpr unsigned int SLOW_PRIVREADY = 4;  // a privileged task is queued

// Turns a worker runs before it looks at its loop again while it has work.
constexpr unsigned int POLL_EVERY = 16;
// A turn this long lets an idle worker serve the busy worker's loop, so the
// sockets waiting there are not held up by one long event.
constexpr auto ADOPT_AFTER = std::chrono::milliseconds(10);
// How often an idle worker looks for such turns when none was under way.
constexpr auto ADOPT_LOOK = std::chrono::milliseconds(50);
// A task queued behind a turn that has run this long wakes an idle worker to
// take it. Behind a younger turn (most last microseconds) it waits for the
// turn to end, which costs less than a wake-up and a move; should that turn
// run long, an idle worker's next look (above) takes the task.
constexpr std::int64_t STEAL_AFTER_MS = 1;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A manager's hook is set once: setting the same one again changes nothing,
// and another one may not replace it.
void set_hook(std::atomic<void (*)()> &slot, void (*hook)()) {
  if (slot.load(std::memory_order_acquire) == hook) return;
  void (*was)() = nullptr;
  if (!slot.compare_exchange_strong(was, hook, std::memory_order_acq_rel)) INSIST(was == hook);
}

}  // namespace

struct qel__loop {
  // Before the loop too: the reactor holds the ring's reaping operation until it goes.
  struct ring_delete {
    void operator()(qel__uring *r) const { qel__uring_destroy(r); }
  };
  std::once_flag ring_once;
  std::unique_ptr<qel__uring, ring_delete> ring;
  // A wake-up is posted from other threads, one at a time as a rule. Before
  // the loop: a handler still queued there is freed when the loop goes.
  qel__handler_slot wake_slot;
  asio::io_context io;  // its worker turns it; an idle one may help (adopt)
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
  std::atomic<unsigned int> references{1};
};

struct qel_worker;

struct qel_task {
  unsigned int magic = TASK_MAGIC;
  qel_taskmgr_t *manager = nullptr;
  qel_worker *home = nullptr;
  qel::mutex lock;
  task_state state QEL_GUARDED_BY(lock) = task_state::idle;
  unsigned int references QEL_GUARDED_BY(lock) = 1;
  qel_event_t *head QEL_GUARDED_BY(lock) = nullptr;
  qel_event_t *tail QEL_GUARDED_BY(lock) = nullptr;
  qel_event_t *onshutdown QEL_GUARDED_BY(lock) = nullptr;  // stack through ev_next, newest first
  unsigned int quantum = 0;
  unsigned int counted = 0;  // qel_task_countevents of the running event (its thread's only)
  bool shuttingdown QEL_GUARDED_BY(lock) = false;
  std::atomic<bool> privileged{false};  // written under the manager lock
  char name[16] = {};
  void *tag = nullptr;
  std::atomic<std::uint32_t> now{0};
  QEL_LINK(qel_task_t) all_link{};  // on the manager's list, under its lock
  qel_task_t *ready_next = nullptr;  // the lock of the queue it is on
};

struct qel_readyqueue {
  qel_task_t *head = nullptr;
  qel_task_t *tail = nullptr;
};

// On lines of its own: its thread writes its state at every turn, which the
// other workers read only when they look for work.
struct alignas(64) qel_worker {
  qel_taskmgr_t *manager = nullptr;
  qel__loop *loop = nullptr;
  qel::mutex lock;
  qel_readyqueue ready QEL_GUARDED_BY(lock);
  std::atomic<unsigned int> queued{0};
  std::atomic<bool> idle{false};  // about to wait, or waiting, in its loop
  std::atomic<bool> busy{false};  // inside a task's turn
  std::atomic<std::int64_t> turn_start{0};  // now_ms() when the turn began, while busy
  // Counted as running a task, against exclusive mode (from before the task
  // is taken until its turn ends); a count per worker, so that a turn writes
  // no line that the other workers write too.
  std::atomic<bool> running{false};
  std::thread thread;
};

struct qel_taskmgr {
  unsigned int magic = TASKMGR_MAGIC;
  qel_mem_t *mctx = nullptr;
  unsigned int default_quantum = QEL_TASKMGR_DEFAULTQUANTUM;
  qel::mutex lock;
  std::condition_variable_any excl_cv;  // exclusive entry waits for the pool to drain
  std::condition_variable_any done_cv;  // destroy waits for the last task
  qel_readyqueue ready_priv QEL_GUARDED_BY(lock);
  QEL_LIST(qel_task_t) all QEL_GUARDED_BY(lock){};
  unsigned int ntasks QEL_GUARDED_BY(lock) = 0;
  std::atomic<unsigned int> next_home{0};
  unsigned int priv_running QEL_GUARDED_BY(lock) = 0;  // of which privileged
  int mode QEL_GUARDED_BY(lock) = QEL_TASKMGRMODE_NORMAL;
  qel_task_t *excl QEL_GUARDED_BY(lock) = nullptr;         // the task allowed to go exclusive
  qel_task_t *excl_holder QEL_GUARDED_BY(lock) = nullptr;  // set while exclusive is asked for or held
  // Read by every worker at every turn; written only when a mode changes or
  // a hook is set.
  std::atomic<unsigned int> slow{0};  // SLOW_* flags, written under the lock
  std::atomic<qel_task_t *> excl_running{nullptr};  // excl_holder, for lock-free reads
  // Run by a worker after each turn of a task (the socket manager flushes
  // the datagrams the turn's events queued, in one batched send).
  std::atomic<void (*)()> turn_hook{nullptr};
  // Run by a worker that found nothing to run, before it waits.
  std::atomic<void (*)()> idle_hook{nullptr};
  bool exiting QEL_GUARDED_BY(lock) = false;
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<qel_worker>> workers;
};

namespace {

bool valid(const qel_task_t *t) { return QEL_MAGIC_VALID(t, TASK_MAGIC); }
bool valid(const qel_taskmgr_t *m) { return QEL_MAGIC_VALID(m, TASKMGR_MAGIC); }

void rq_push(qel_readyqueue &q, qel_task_t *t) {
  t->ready_next = nullptr;
  if (q.tail == nullptr)
    q.head = t;
  else
    q.tail->ready_next = t;
  q.tail = t;
}

qel_task_t *rq_pop(qel_readyqueue &q) {
  qel_task_t *t = q.head;
  if (t == nullptr) return nullptr;
  q.head = t->ready_next;
  if (q.head == nullptr) q.tail = nullptr;
  t->ready_next = nullptr;
  return t;
}

bool rq_remove(qel_readyqueue &q, qel_task_t *t) {
  qel_task_t *prev = nullptr;
  for (qel_task_t *p = q.head; p != nullptr; prev = p, p = p->ready_next) {
    if (p != t) continue;
    if (prev == nullptr)
      q.head = p->ready_next;
    else
      prev->ready_next = p->ready_next;
    if (q.tail == p) q.tail = prev;
    p->ready_next = nullptr;
    return true;
  }
  return false;
}

thread_local qel_worker *current_worker = nullptr;

void update_slow_locked(qel_taskmgr_t *m) QEL_REQUIRES(m->lock) {
  unsigned int f = 0;
  if (m->excl_holder != nullptr) f |= SLOW_EXCL;
  if (m->mode == QEL_TASKMGRMODE_PRIVILEGED) f |= SLOW_PRIVMODE;
  if (m->ready_priv.head != nullptr) f |= SLOW_PRIVREADY;
  m->slow.store(f, std::memory_order_seq_cst);
}

// An empty handler that makes the loop's wait return.
void post_wake(qel__loop *l) {
  asio::post(l->io, asio::bind_allocator(qel__slot_allocator<int>(&l->wake_slot), [] {}));
}

// Bring a worker out of its loop's wait when it is (about to be) in it.
void wake(qel_worker *w) {
  if (w->idle.exchange(false, std::memory_order_seq_cst)) post_wake(w->loop);
}

void wake_all(qel_taskmgr_t *m) {
  for (auto &w : m->workers) wake(w.get());
}

// `busy` has queued tasks while it runs another: let one idle worker come
// and take one, so a long or blocking event does not hold them up.
void wake_thief(qel_taskmgr_t *m, qel_worker *busy) {
  for (auto &w : m->workers) {
    if (w.get() == busy || !w->idle.load(std::memory_order_relaxed)) continue;
    if (w->idle.exchange(false, std::memory_order_seq_cst)) {
      post_wake(w->loop);
      return;
    }
  }
}

void wpush(qel_worker *w, qel_task_t *t, bool front) {
  qel::lock_guard g(w->lock);
  if (front && w->ready.head != nullptr) {
    t->ready_next = w->ready.head;
    w->ready.head = t;
  } else {
    rq_push(w->ready, t);
  }
  w->queued.fetch_add(1, std::memory_order_seq_cst);  // against the worker's idle flag
}

qel_task_t *wpop(qel_worker *w) {
  if (w->queued.load(std::memory_order_seq_cst) == 0) return nullptr;
  qel::lock_guard g(w->lock);
  qel_task_t *t = rq_pop(w->ready);
  if (t != nullptr) w->queued.fetch_sub(1, std::memory_order_relaxed);
  return t;
}

void push_home(qel_taskmgr_t *m, qel_task_t *t) {
  qel_worker *w = t->home;
  wpush(w, t, false);
  if (w != current_worker) wake(w);
  if (m->workers.size() > 1 && w->busy.load(std::memory_order_relaxed) &&
      now_ms() - w->turn_start.load(std::memory_order_relaxed) >= STEAL_AFTER_MS)
    wake_thief(m, w);
}

void push_ready_locked(qel_taskmgr_t *m, qel_task_t *t) QEL_REQUIRES(m->lock) {
  if (t->privileged) {
    rq_push(m->ready_priv, t);
    update_slow_locked(m);
    wake_all(m);
    return;
  }
  push_home(m, t);
}

void push_ready(qel_task_t *t) {
  qel_taskmgr_t *m = t->manager;
  // The privileged flag changes only under the manager's lock.
  if (m->slow.load(std::memory_order_acquire) != 0 || t->privileged) {
    qel::lock_guard g(m->lock);
    push_ready_locked(m, t);
    return;
  }
  push_home(m, t);
}

// A queued task of a worker that is busy with another one, or null.
qel_task_t *steal(qel_worker *self) {
  qel_taskmgr_t *m = self->manager;
  for (auto &w : m->workers) {
    if (w.get() == self || w->queued.load(std::memory_order_relaxed) == 0 ||
        !w->busy.load(std::memory_order_relaxed))
      continue;
    if (qel_task_t *t = wpop(w.get())) return t;
  }
  return nullptr;
}

// The next task this worker may run while exclusive or privileged mode is in
// force (or being left), or null.
qel_task_t *pick_locked(qel_taskmgr_t *m, qel_worker *w, bool *priv) QEL_REQUIRES(m->lock) {
  *priv = false;
  if (m->excl_holder != nullptr) {
    // Only the exclusive task itself may run (when it went idle while holding).
    qel_task_t *t = m->excl_holder;
    if (rq_remove(m->ready_priv, t)) {
      update_slow_locked(m);
      *priv = t->privileged;
      return t;
    }
    qel::lock_guard g(t->home->lock);
    if (rq_remove(t->home->ready, t)) {
      t->home->queued.fetch_sub(1, std::memory_order_relaxed);
      return t;
    }
    return nullptr;
  }
  if (qel_task_t *t = rq_pop(m->ready_priv)) {
    update_slow_locked(m);
    *priv = true;
    return t;
  }
  if (m->mode == QEL_TASKMGRMODE_PRIVILEGED) {
    if (m->priv_running > 0) return nullptr;
    m->mode = QEL_TASKMGRMODE_NORMAL;  // no privileged work left
    update_slow_locked(m);
    wake_all(m);
  }
  if (qel_task_t *t = wpop(w)) return t;
  return steal(w);
}

// The workers counted as running a task.
unsigned int running_workers(const qel_taskmgr_t *m) {
  unsigned int n = 0;
  for (const auto &w : m->workers) n += w->running.load(std::memory_order_seq_cst) ? 1 : 0;
  return n;
}

// The next task for this worker, counted as running; null when none may run.
// The count is raised before the exclusive flag is read, and the exclusive
// entry sets the flag before it reads the counts, so one of them sees the other.
qel_task_t *fetch(qel_worker *w, bool *priv) {
  qel_taskmgr_t *m = w->manager;
  *priv = false;
  if (m->slow.load(std::memory_order_acquire) == 0) {
    qel_task_t *t = wpop(w);
    if (t == nullptr) t = steal(w);
    if (t == nullptr) return nullptr;
    w->running.store(true, std::memory_order_seq_cst);
    if (m->slow.load(std::memory_order_seq_cst) == 0) return t;
    w->running.store(false, std::memory_order_seq_cst);
    wpush(t->home, t, true);
  }
  qel::lock_guard g(m->lock);
  qel_task_t *t = pick_locked(m, w, priv);
  if (t != nullptr) {
    w->running.store(true, std::memory_order_seq_cst);
    if (*priv) m->priv_running++;
  }
  m->excl_cv.notify_all();  // a backed-out count may be what the entry waits for
  return t;
}

// Queue the on-shutdown events; true when the task was idle and must now be
// made ready by the caller.
bool shutdown_locked(qel_task_t *t) QEL_REQUIRES(t->lock) {
  if (t->shuttingdown) return false;
  t->shuttingdown = true;
  while (qel_event_t *ev = t->onshutdown) {
    t->onshutdown = ev->ev_next;
    ev->ev_next = nullptr;
    if (t->tail == nullptr)
      t->head = ev;
    else
      t->tail->ev_next = ev;
    t->tail = ev;
  }
  if (t->state == task_state::idle && t->head != nullptr) {
    t->state = task_state::ready;
    return true;
  }
  return false;
}

// Done and off the manager's list: nobody else reaches the task.
void task_delete(qel_task_t *t) QEL_NO_THREAD_SAFETY_ANALYSIS {
  qel_taskmgr_t *m = t->manager;
  INSIST(t->head == nullptr);
  while (qel_event_t *ev = t->onshutdown) {
    t->onshutdown = ev->ev_next;
    qel_event_free(&ev);
  }
  t->magic = 0;
  qel_mem_delete(m->mctx, t);
}

void task_free(qel_task_t *t) {
  qel_taskmgr_t *m = t->manager;
  {
    qel::lock_guard g(m->lock);
    qel_list_unlink(m->all, t, &qel_task_t::all_link);
    if (m->excl == t) m->excl = nullptr;
    m->ntasks--;
    if (m->ntasks == 0) m->done_cv.notify_all();
  }
  task_delete(t);
}

// Run up to a quantum of the task's events on this worker; true when the
// task has more and is left ready, for the caller to queue again.
bool run_task(qel_task_t *t) {
  qel_taskmgr_t *m = t->manager;
  bool requeue = false;
  bool finished = false;
  unsigned int dispatched = 0;
  current_task = t;
  qel::unique_lock tl(t->lock);
  INSIST(t->state == task_state::ready);
  t->state = task_state::running;
  t->now.store(static_cast<std::uint32_t>(std::time(nullptr)), std::memory_order_relaxed);
  for (;;) {
    if (t->head != nullptr) {
      qel_event_t *ev = t->head;
      t->head = ev->ev_next;
      if (t->head == nullptr) t->tail = nullptr;
      ev->ev_next = nullptr;
      tl.unlock();
      ev->ev_action(t, ev);
      dispatched += 1 + std::exchange(t->counted, 0u);
      tl.lock();
    }
    if (t->head == nullptr) {
      if (t->references == 0) {
        if (!t->shuttingdown) {
          shutdown_locked(t);
          if (t->head != nullptr) continue;
        }
        t->state = task_state::done;
        finished = true;
      } else {
        t->state = task_state::idle;
      }
      break;
    }
    if (dispatched >= t->quantum) {
      // The exclusive holder keeps its worker: nobody else may run anyway.
      // (Read without the manager's lock: it is never taken under a task's.)
      if (m->excl_running.load(std::memory_order_acquire) != t) {
        t->state = task_state::ready;
        requeue = true;
        break;
      }
    }
  }
  tl.unlock();
  if (void (*hook)() = m->turn_hook.load(std::memory_order_acquire)) hook();
  current_task = nullptr;
  if (finished) task_free(t);
  return requeue;
}

// Serves the loops of workers stuck in a long turn; true while any other
// worker is busy (the caller then waits in its own loop for a bounded time,
// to look again).
bool adopt(qel_worker *self) {
  bool any = false;
  std::int64_t now = 0;
  for (auto &w : self->manager->workers) {
    if (w.get() == self || !w->busy.load(std::memory_order_relaxed)) continue;
    any = true;
    if (now == 0) now = now_ms();
    if (now - w->turn_start.load(std::memory_order_relaxed) < ADOPT_AFTER.count()) continue;
    w->loop->io.poll();
    // A wake-up posted to that loop from inside this poll ran here, not on
    // its worker: post it again now that this thread is out of the loop.
    if (w->queued.load(std::memory_order_seq_cst) != 0) post_wake(w->loop);
  }
  return any;
}

void worker(qel_worker *w) {
  qel_taskmgr_t *m = w->manager;
  current_worker = w;
  asio::io_context &io = w->loop->io;
  unsigned int turns = 0;
  while (!m->stop.load(std::memory_order_acquire)) {
    bool priv = false;
    qel_task_t *t = fetch(w, &priv);
    if (t == nullptr) {
      if (void (*hook)() = m->idle_hook.load(std::memory_order_acquire)) {
        hook();
        t = fetch(w, &priv);  // what the hook made ready here needs no wake-up
      }
    }
    if (t == nullptr) {
      // Announce the wait, then look once more: a push either sees the flag
      // (and posts to the loop) or was queued before this second look.
      w->idle.store(true, std::memory_order_seq_cst);
      if (m->stop.load(std::memory_order_acquire)) break;
      t = fetch(w, &priv);
      if (t == nullptr) {
        // Bounded while there are other workers, to look at their turns again.
        if (m->workers.size() == 1)
          io.run_one();
        else
          io.run_one_for(adopt(w) ? ADOPT_AFTER : ADOPT_LOOK);
        w->idle.store(false, std::memory_order_relaxed);
        turns = 0;
        continue;
      }
      w->idle.store(false, std::memory_order_relaxed);
    }
    w->turn_start.store(now_ms(), std::memory_order_relaxed);
    w->busy.store(true, std::memory_order_relaxed);
    if (w->queued.load(std::memory_order_relaxed) != 0) wake_thief(m, w);
    bool again = run_task(t);
    // Queued again only once this worker's turn has ended: it is free to run
    // the task next, so no thief is called for it nor takes it meanwhile.
    w->busy.store(false, std::memory_order_relaxed);
    if (again) push_ready(t);
    w->running.store(false, std::memory_order_seq_cst);
    if (priv) {
      qel::lock_guard g(m->lock);
      if (--m->priv_running == 0 && m->mode == QEL_TASKMGRMODE_PRIVILEGED) wake_all(m);
    }
    if ((m->slow.load(std::memory_order_seq_cst) & SLOW_EXCL) != 0) {
      qel::lock_guard g(m->lock);
      m->excl_cv.notify_all();
    }
    // Readiness is not left waiting behind a long queue.
    if (++turns % POLL_EVERY == 0) io.poll();
  }
  // Once more, so that what the hook holds for this thread is let go.
  if (void (*hook)() = m->idle_hook.load(std::memory_order_acquire)) hook();
  current_worker = nullptr;
}

}  // namespace

// ---- internal interface (task_p.h) ----

qel_mem_t *qel__taskmgr_mctx(qel_taskmgr_t *m) { return m->mctx; }

unsigned int qel__task_references(qel_task_t *t) {
  qel::lock_guard g(t->lock);
  return t->references;
}

const char *qel__task_statename(qel_task_t *t) {
  qel::lock_guard g(t->lock);
  return state_names[static_cast<int>(t->state)];
}

unsigned int qel__task_quantum(qel_task_t *t) { return t->quantum; }

void qel__taskmgr_foreach(qel_taskmgr_t *m, void (*fn)(qel_task_t *, void *), void *arg) {
  qel::lock_guard g(m->lock);
  for (qel_task_t *t = m->all.head; t != nullptr; t = t->all_link.next) fn(t, arg);
}

unsigned int qel__taskmgr_running(qel_taskmgr_t *m) { return running_workers(m); }

unsigned int qel__taskmgr_defaultquantum(qel_taskmgr_t *m) { return m->default_quantum; }

qel_task_t *qel__task_current() { return current_task; }

void qel__taskmgr_setturnhook(qel_taskmgr_t *m, void (*hook)()) { set_hook(m->turn_hook, hook); }

qel__loop *qel__task_loop(qel_task_t *t) {
  qel__loop *l = t->home->loop;
  l->references.fetch_add(1, std::memory_order_relaxed);
  return l;
}

void qel__loop_detach(qel__loop **loopp) {
  qel__loop *l = *loopp;
  *loopp = nullptr;
  if (l->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete l;
}

asio::io_context &qel__loop_io(qel__loop *loop) { return loop->io; }

qel__uring *qel__loop_uring(qel__loop *loop) {
  std::call_once(loop->ring_once, [loop] { loop->ring.reset(qel__uring_create(loop)); });
  return loop->ring.get();
}

qel__loop *qel__current_loop() { return current_worker != nullptr ? current_worker->loop : nullptr; }

// ---- task manager ----

namespace {

// Stop and join the workers, then let go of their loops. Every worker is
// joined before any loop goes, since an idle worker may be turning another's
// loop (adopt). A loop that sockets still wait on keeps turning on a thread
// of its own until the last of them lets go, so their cancelled waits still
// complete.
void stop_workers(qel_taskmgr_t *m) {
  m->stop.store(true, std::memory_order_release);
  for (auto &w : m->workers)
    if (w->loop != nullptr) post_wake(w->loop);
  for (auto &w : m->workers)
    if (w->thread.joinable()) w->thread.join();
  for (auto &w : m->workers) {
    qel__loop *l = w->loop;
    w->loop = nullptr;
    if (l == nullptr) continue;
    if (l->references.load(std::memory_order_acquire) == 1) {
      qel__loop_detach(&l);
      continue;
    }
    std::thread([l]() mutable {
      while (l->references.load(std::memory_order_acquire) > 1) l->io.run_for(std::chrono::milliseconds(50));
      qel__loop_detach(&l);
    }).detach();
  }
}

}  // namespace

qel_result_t qel_taskmgr_create(qel_mem_t *mctx, unsigned int workers, unsigned int default_quantum,
                                qel_taskmgr_t **managerp) {
  REQUIRE(mctx != nullptr);
  REQUIRE(managerp != nullptr && *managerp == nullptr);
  if (workers == 0) workers = 1;
  qel_taskmgr_t *m = qel_mem_new<qel_taskmgr_t>(mctx);
  if (m == nullptr) return QEL_R_NOMEMORY;
  qel_mem_attach(mctx, &m->mctx);
  if (default_quantum != 0) m->default_quantum = default_quantum;
  try {
    m->workers.reserve(workers);
    for (unsigned int i = 0; i < workers; i++) {
      auto w = std::make_unique<qel_worker>();
      w->manager = m;
      w->loop = new qel__loop;
      m->workers.push_back(std::move(w));
    }
    for (auto &w : m->workers) w->thread = std::thread(worker, w.get());
  } catch (...) {
    stop_workers(m);
    m->magic = 0;
    qel_mem_deleteanddetach(m);
    return QEL_R_NOTHREADS;
  }
  *managerp = m;
  return QEL_R_SUCCESS;
}

void qel_taskmgr_destroy(qel_taskmgr_t **managerp) {
  REQUIRE(managerp != nullptr && valid(*managerp));
  qel_taskmgr_t *m = *managerp;
  REQUIRE(current_task == nullptr || current_task->manager != m);
  {
    qel::unique_lock ml(m->lock);
    m->exiting = true;
    for (qel_task_t *t = m->all.head; t != nullptr; t = t->all_link.next) {
      bool make_ready;
      {
        qel::lock_guard tg(t->lock);
        make_ready = shutdown_locked(t);
        // An idle task nobody references ends now that it has been told.
        if (!make_ready && t->state == task_state::idle && t->references == 0) {
          t->state = task_state::ready;
          make_ready = true;
        }
      }
      if (make_ready) push_ready_locked(m, t);
    }
    while (m->ntasks != 0) m->done_cv.wait(ml);
  }
  stop_workers(m);
  // Cleared only now: the tasks ended above may still read the pointer.
  *managerp = nullptr;
  m->magic = 0;
  qel_mem_deleteanddetach(m);
}

void qel_taskmgr_setexcltask(qel_taskmgr_t *manager, qel_task_t *task) {
  REQUIRE(valid(manager));
  REQUIRE(valid(task) && task->manager == manager);
  qel::lock_guard g(manager->lock);
  manager->excl = task;
}

qel_result_t qel_taskmgr_excltask(qel_taskmgr_t *manager, qel_task_t **taskp) {
  REQUIRE(valid(manager));
  REQUIRE(taskp != nullptr && *taskp == nullptr);
  qel_task_t *t;
  {
    qel::lock_guard g(manager->lock);
    t = manager->excl;
  }
  if (t == nullptr) return QEL_R_NOTFOUND;
  qel_task_attach(t, taskp);
  return QEL_R_SUCCESS;
}

void qel_taskmgr_setmode(qel_taskmgr_t *manager, int mode) {
  REQUIRE(valid(manager));
  qel::lock_guard g(manager->lock);
  if (mode == QEL_TASKMGRMODE_PRIVILEGED) {
    bool any = false;
    for (qel_task_t *t = manager->all.head; t != nullptr && !any; t = t->all_link.next) any = t->privileged;
    if (!any) return;
  }
  manager->mode = mode;
  update_slow_locked(manager);
  wake_all(manager);
}

int qel_taskmgr_mode(qel_taskmgr_t *manager) {
  REQUIRE(valid(manager));
  qel::lock_guard g(manager->lock);
  return manager->mode;
}

void qel_taskmgr_setidlehook(qel_taskmgr_t *manager, void (*hook)()) {
  REQUIRE(valid(manager) && hook != nullptr);
  set_hook(manager->idle_hook, hook);
}

unsigned int qel_taskmgr_workers(const qel_taskmgr_t *manager) {
  REQUIRE(valid(manager));
  return static_cast<unsigned int>(manager->workers.size());
}

unsigned int qel_taskmgr_tasks(qel_taskmgr_t *manager) {
  REQUIRE(valid(manager));
  qel::lock_guard g(manager->lock);
  return manager->ntasks;
}

// ---- tasks ----

qel_result_t qel_task_create(qel_taskmgr_t *manager, unsigned int quantum, qel_task_t **taskp) {
  REQUIRE(valid(manager));
  REQUIRE(taskp != nullptr && *taskp == nullptr);
  qel_task_t *t = qel_mem_new<qel_task_t>(manager->mctx);
  if (t == nullptr) return QEL_R_NOMEMORY;
  t->manager = manager;
  t->home = manager->workers[manager->next_home.fetch_add(1, std::memory_order_relaxed) % manager->workers.size()].get();
  t->quantum = quantum != 0 ? quantum : manager->default_quantum;
  {
    qel::lock_guard g(manager->lock);
    if (manager->exiting) {
      t->magic = 0;
      qel_mem_delete(manager->mctx, t);
      return QEL_R_SHUTTINGDOWN;
    }
    qel_list_prepend(manager->all, t, &qel_task_t::all_link);
    manager->ntasks++;
  }
  *taskp = t;
  return QEL_R_SUCCESS;
}

void qel_task_attach(qel_task_t *source, qel_task_t **targetp) {
  REQUIRE(valid(source));
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  {
    qel::lock_guard g(source->lock);
    INSIST(source->state != task_state::done);
    source->references++;
  }
  *targetp = source;
}

void qel_task_detach(qel_task_t **taskp) {
  REQUIRE(taskp != nullptr && valid(*taskp));
  qel_task_t *t = *taskp;
  *taskp = nullptr;
  bool make_ready = false;
  {
    qel::lock_guard g(t->lock);
    INSIST(t->references > 0);
    t->references--;
    if (t->references == 0 && t->state == task_state::idle) {
      INSIST(t->head == nullptr);
      t->state = task_state::ready;  // the worker shuts it down and frees it
      make_ready = true;
    }
  }
  if (make_ready) push_ready(t);
}

void qel_task_destroy(qel_task_t **taskp) {
  REQUIRE(taskp != nullptr && valid(*taskp));
  qel_task_shutdown(*taskp);
  qel_task_detach(taskp);
}

namespace {

// Queue the event; with `detach`, also let go of the caller's reference, in
// the same turn of the task's lock (every socket completion comes that way).
// The event keeps the task from ending: it runs before the task goes.
void send_event(qel_task_t *task, qel_event_t **eventp, bool detach) {
  REQUIRE(eventp != nullptr && *eventp != nullptr);
  qel_event_t *ev = *eventp;
  *eventp = nullptr;
  REQUIRE(ev->ev_action != nullptr);
  ev->ev_next = nullptr;
  bool make_ready = false;
  {
    qel::lock_guard g(task->lock);
    INSIST(task->state != task_state::done);
    if (task->tail == nullptr)
      task->head = ev;
    else
      task->tail->ev_next = ev;
    task->tail = ev;
    if (detach) {
      INSIST(task->references > 0);
      task->references--;
    }
    if (task->state == task_state::idle) {
      task->state = task_state::ready;
      make_ready = true;
    }
  }
  if (make_ready) push_ready(task);
}

}  // namespace

void qel_task_send(qel_task_t *task, qel_event_t **eventp) {
  REQUIRE(valid(task));
  send_event(task, eventp, false);
}

void qel_task_sendanddetach(qel_task_t **taskp, qel_event_t **eventp) {
  REQUIRE(taskp != nullptr && valid(*taskp));
  qel_task_t *task = *taskp;
  *taskp = nullptr;
  send_event(task, eventp, true);
}

unsigned int qel_task_purgerange(qel_task_t *task, void *sender, qel_eventtype_t first,
                                 qel_eventtype_t last, void *tag) {
  REQUIRE(valid(task));
  qel_event_t *dropped = nullptr;
  unsigned int n = 0;
  {
    qel::lock_guard g(task->lock);
    qel_event_t *prev = nullptr;
    qel_event_t *ev = task->head;
    while (ev != nullptr) {
      qel_event_t *next = ev->ev_next;
      bool match = (sender == nullptr || ev->ev_sender == sender) && ev->ev_type >= first &&
                   ev->ev_type <= last && (tag == nullptr || ev->ev_tag == tag) &&
                   (ev->ev_attributes & QEL_EVENTATTR_NOPURGE) == 0;
      if (match) {
        if (prev == nullptr)
          task->head = next;
        else
          prev->ev_next = next;
        if (task->tail == ev) task->tail = prev;
        ev->ev_next = dropped;
        dropped = ev;
        n++;
      } else {
        prev = ev;
      }
      ev = next;
    }
  }
  while (dropped != nullptr) {
    qel_event_t *ev = dropped;
    dropped = ev->ev_next;
    ev->ev_next = nullptr;
    qel_event_free(&ev);
  }
  return n;
}

unsigned int qel_task_purge(qel_task_t *task, void *sender, qel_eventtype_t type, void *tag) {
  return qel_task_purgerange(task, sender, type, type, tag);
}

bool qel_task_purgeevent(qel_task_t *task, qel_event_t *event) {
  REQUIRE(valid(task));
  REQUIRE(event != nullptr);
  {
    qel::lock_guard g(task->lock);
    qel_event_t *prev = nullptr;
    qel_event_t *ev = task->head;
    for (; ev != nullptr; prev = ev, ev = ev->ev_next)
      if (ev == event) break;
    if (ev == nullptr) return false;
    if (prev == nullptr)
      task->head = ev->ev_next;
    else
      prev->ev_next = ev->ev_next;
    if (task->tail == ev) task->tail = prev;
    ev->ev_next = nullptr;
  }
  qel_event_free(&event);
  return true;
}

qel_result_t qel_task_onshutdown(qel_task_t *task, qel_taskaction_t action, void *arg) {
  REQUIRE(valid(task));
  REQUIRE(action != nullptr);
  qel_event_t *ev = qel_event_allocate(task->manager->mctx, task, QEL_TASKEVENT_SHUTDOWN, action, arg,
                                       sizeof(qel_event_t));
  if (ev == nullptr) return QEL_R_NOMEMORY;
  {
    qel::lock_guard g(task->lock);
    if (!task->shuttingdown) {
      ev->ev_next = task->onshutdown;
      task->onshutdown = ev;
      return QEL_R_SUCCESS;
    }
  }
  qel_event_free(&ev);
  return QEL_R_SHUTTINGDOWN;
}

void qel_task_shutdown(qel_task_t *task) {
  REQUIRE(valid(task));
  bool make_ready;
  {
    qel::lock_guard g(task->lock);
    make_ready = shutdown_locked(task);
  }
  if (make_ready) push_ready(task);
}

void qel_task_setname(qel_task_t *task, const char *name, void *tag) {
  REQUIRE(valid(task));
  qel::lock_guard g(task->lock);
  std::snprintf(task->name, sizeof(task->name), "%s", name != nullptr ? name : "");
  task->tag = tag;
}

const char *qel_task_getname(const qel_task_t *task) {
  REQUIRE(valid(task));
  return task->name;
}

void *qel_task_gettag(const qel_task_t *task) {
  REQUIRE(valid(task));
  return task->tag;
}

qel_taskmgr_t *qel_task_getmgr(const qel_task_t *task) {
  REQUIRE(valid(task));
  return task->manager;
}

void qel_task_countevents(qel_task_t *task, unsigned int n) {
  REQUIRE(valid(task));
  if (current_task == task) task->counted += n;  // (a test's direct call runs no turn)
}

void qel_task_getcurrenttime(qel_task_t *task, qel_stdtime_t *t) {
  REQUIRE(valid(task));
  REQUIRE(t != nullptr);
  std::uint32_t now = task->now.load(std::memory_order_relaxed);
  *t = now != 0 ? now : static_cast<std::uint32_t>(std::time(nullptr));
}

qel_result_t qel_task_beginexclusive(qel_task_t *task) {
  REQUIRE(valid(task));
  qel_taskmgr_t *m = task->manager;
  qel::unique_lock ml(m->lock);
  if (m->excl != task || current_task != task || m->excl_holder != nullptr)
    return QEL_R_ALREADYEXCLUSIVE;
  m->excl_holder = task;
  m->excl_running.store(task, std::memory_order_release);
  update_slow_locked(m);
  // Every other worker finishes its current turn and then waits.
  m->excl_cv.wait(ml, [m] { return running_workers(m) <= 1; });
  return QEL_R_SUCCESS;
}

void qel_task_endexclusive(qel_task_t *task) {
  REQUIRE(valid(task));
  qel_taskmgr_t *m = task->manager;
  {
    qel::lock_guard g(m->lock);
    REQUIRE(m->excl_holder == task);
    m->excl_holder = nullptr;
    m->excl_running.store(nullptr, std::memory_order_release);
    update_slow_locked(m);
  }
  wake_all(m);
}

void qel_task_setprivileged(qel_task_t *task, bool privileged) {
  REQUIRE(valid(task));
  qel_taskmgr_t *m = task->manager;
  qel::lock_guard g(m->lock);
  if (task->privileged == privileged) return;
  // Keep the ready queues consistent with the flag.
  bool queued;
  if (task->privileged) {
    queued = rq_remove(m->ready_priv, task);
    update_slow_locked(m);
  } else {
    qel::lock_guard wg(task->home->lock);
    queued = rq_remove(task->home->ready, task);
    if (queued) task->home->queued.fetch_sub(1, std::memory_order_relaxed);
  }
  task->privileged = privileged;
  if (queued) push_ready_locked(m, task);
}

bool qel_task_privileged(const qel_task_t *task) {
  REQUIRE(valid(task));
  qel::lock_guard g(task->manager->lock);
  return task->privileged;
}

bool qel_task_iscurrent(const qel_task_t *task) { return current_task == task; }

bool qel_task_athome(const qel_task_t *task) {
  REQUIRE(valid(task));
  return current_worker != nullptr && current_worker == task->home;
}

// Tasks, events and the task manager: ordering, one worker per task at a time,
// exclusive mode under load, privileged mode and shutdown.
#include <gtest/gtest.h>

#include <qel/event.h>
#include <qel/mem.h>
#include <qel/task.h>
#include <qel/taskmgr.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "../src/task_p.h"
#include "task_util.h"

#include <libxml/xmlwriter.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Waits with a generous deadline; tests never sleep for a fixed time.
struct latch {
  std::mutex m;
  std::condition_variable cv;
  unsigned int count = 0;
  void add(unsigned int n = 1) {
    std::lock_guard<std::mutex> g(m);
    count += n;
    cv.notify_all();
  }
  bool wait_for(unsigned int n, int seconds = 30) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(seconds), [&] { return count >= n; });
  }
};

struct TaskTest : ::testing::Test {
  qel_mem_t *mctx = nullptr;
  qel_taskmgr_t *taskmgr = nullptr;
  void SetUp() override { ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS); }
  void start(unsigned int workers) {
    ASSERT_EQ(qel_taskmgr_create(mctx, workers, 0, &taskmgr), QEL_R_SUCCESS);
  }
  void TearDown() override {
    if (taskmgr != nullptr) qel_taskmgr_destroy(&taskmgr);
    EXPECT_EQ(qel_mem_inuse(mctx), 0u);
    qel_mem_destroy(&mctx);
  }
  void post(qel_task_t *task, qel_taskaction_t action, void *arg) {
    qel_event_t *ev = qel_event_allocate(mctx, nullptr, 0x4E430000u, action, arg, sizeof(qel_event_t));
    ASSERT_NE(ev, nullptr);
    qel_task_send(task, &ev);
    EXPECT_EQ(ev, nullptr);
  }
};

// ---- ordering and one worker at a time ----

struct seqtask {
  std::atomic<int> inside{0};
  unsigned int next = 0;  // touched only by the task's events
  bool out_of_order = false;
  bool overlapped = false;
  latch *done;
  unsigned int total;
};

struct seqevent {
  qel_event_t base;
  seqtask *st;
  unsigned int seq;
};

void seq_action(qel_task_t *, qel_event_t *ev) {
  auto *se = reinterpret_cast<seqevent *>(ev);
  seqtask *st = se->st;
  if (st->inside.fetch_add(1) != 0) st->overlapped = true;
  if (se->seq != st->next) st->out_of_order = true;
  st->next = se->seq + 1;
  st->inside.fetch_sub(1);
  bool last = (se->seq + 1 == st->total);
  latch *done = st->done;
  qel_event_free(&ev);
  if (last) done->add();
}

TEST_F(TaskTest, EventsRunInOrderAndOneWorkerPerTask) {
  start(8);
  constexpr unsigned int ntasks = 1000, nevents = 20;
  latch done;
  std::vector<seqtask> st(ntasks);
  std::vector<qel_task_t *> tasks(ntasks, nullptr);
  for (unsigned int i = 0; i < ntasks; i++) {
    ASSERT_EQ(qel_task_create(taskmgr, 3, &tasks[i]), QEL_R_SUCCESS);
    st[i].done = &done;
    st[i].total = nevents;
  }
  // Four threads post concurrently; each owns a quarter of the tasks so that
  // every task still receives its events in one sender's order.
  std::vector<std::thread> senders;
  for (unsigned int s = 0; s < 4; s++) {
    senders.emplace_back([&, s] {
      for (unsigned int e = 0; e < nevents; e++)
        for (unsigned int i = s; i < ntasks; i += 4) {
          auto *ev = reinterpret_cast<seqevent *>(
              qel_event_allocate(mctx, nullptr, 1, seq_action, nullptr, sizeof(seqevent)));
          ev->st = &st[i];
          ev->seq = e;
          qel_event_t *p = &ev->base;
          qel_task_send(tasks[i], &p);
        }
    });
  }
  for (auto &t : senders) t.join();
  ASSERT_TRUE(done.wait_for(ntasks));
  for (unsigned int i = 0; i < ntasks; i++) {
    EXPECT_FALSE(st[i].out_of_order) << i;
    EXPECT_FALSE(st[i].overlapped) << i;
    qel_task_detach(&tasks[i]);
  }
}

// A worker stuck in one long event must not hold up the other tasks that
// live on it: an idle worker takes them, and each still runs its events in
// order, on one worker at a time.
struct blocker {
  latch running;
  latch *others_done;
  unsigned int others;
  bool saw_them_all = false;
};

void block_action(qel_task_t *, qel_event_t *ev) {
  auto *b = static_cast<blocker *>(ev->ev_arg);
  qel_event_free(&ev);
  b->running.add();
  b->saw_them_all = b->others_done->wait_for(b->others);
}

TEST_F(TaskTest, TasksBehindABlockedWorkerAreTakenByAnotherInOrder) {
  constexpr unsigned int workers = 4, nevents = 200;
  start(workers);
  latch done;
  blocker b;
  b.others_done = &done;
  b.others = workers;
  qel_task_t *blocked = nullptr;
  ASSERT_EQ(qel_task_create(taskmgr, 0, &blocked), QEL_R_SUCCESS);
  // Homes are handed out in turn, so one of these shares the blocked task's worker.
  std::vector<seqtask> st(workers);
  std::vector<qel_task_t *> tasks(workers, nullptr);
  for (unsigned int i = 0; i < workers; i++) {
    ASSERT_EQ(qel_task_create(taskmgr, 3, &tasks[i]), QEL_R_SUCCESS);
    st[i].done = &done;
    st[i].total = nevents;
  }
  post(blocked, block_action, &b);
  ASSERT_TRUE(b.running.wait_for(1));
  for (unsigned int e = 0; e < nevents; e++)
    for (unsigned int i = 0; i < workers; i++) {
      auto *ev =
          reinterpret_cast<seqevent *>(qel_event_allocate(mctx, nullptr, 1, seq_action, nullptr, sizeof(seqevent)));
      ev->st = &st[i];
      ev->seq = e;
      qel_event_t *p = &ev->base;
      qel_task_send(tasks[i], &p);
    }
  ASSERT_TRUE(done.wait_for(workers));
  qel_task_detach(&blocked);
  for (qel_task_t *&t : tasks) qel_task_detach(&t);
  qel_taskmgr_destroy(&taskmgr);  // the blocked event has returned
  EXPECT_TRUE(b.saw_them_all);
  for (unsigned int i = 0; i < workers; i++) {
    EXPECT_FALSE(st[i].out_of_order) << i;
    EXPECT_FALSE(st[i].overlapped) << i;
  }
}

// A task that ends its quantum with events left is queued again on a worker
// that is free to run it next: no idle worker takes it from there (a socket's
// client would then read and send under that socket's lock while its home
// worker waits for the lock with the socket's readiness).
struct longrunner {
  std::atomic<unsigned int> away{0};
  latch done;
};

void long_action(qel_task_t *task, qel_event_t *ev) {
  auto *lr = static_cast<longrunner *>(ev->ev_arg);
  qel_event_free(&ev);
  if (!qel_task_athome(task)) lr->away++;
  // Each turn lasts past the time after which a queued task calls a thief.
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1100);
  while (std::chrono::steady_clock::now() < until) {
  }
  lr->done.add();
}

TEST_F(TaskTest, ATaskQueuedAgainByItsFreeWorkerStaysThere) {
  start(4);
  constexpr unsigned int nevents = 500;
  qel_task_t *task = nullptr;
  ASSERT_EQ(qel_task_create(taskmgr, 1, &task), QEL_R_SUCCESS);
  longrunner lr;
  for (unsigned int i = 0; i < nevents; i++) post(task, long_action, &lr);
  ASSERT_TRUE(lr.done.wait_for(nevents));
  EXPECT_EQ(lr.away.load(), 0u);
  qel_task_detach(&task);
}

// Work an event's action reports as more events (qel_task_countevents) ends
// the task's turn as that many events would.
struct turnlog {
  std::mutex m;
  std::string order;
  qel_task_t *a = nullptr;
  qel_task_t *b = nullptr;
  latch done;
  TaskTest *test;
};

void turn_note(qel_task_t *task, qel_event_t *ev) {
  auto *tl = static_cast<turnlog *>(ev->ev_arg);
  qel_event_free(&ev);
  {
    std::lock_guard<std::mutex> g(tl->m);
    tl->order += task == tl->a ? "a" : "b";
    if (tl->order == "a") qel_task_countevents(task, 1);  // the first event stands for two
  }
  tl->done.add();
}

void turn_start(qel_task_t *, qel_event_t *ev) {
  auto *tl = static_cast<turnlog *>(ev->ev_arg);
  qel_event_free(&ev);
  // Queued while the only worker runs this: a's three events, then b's one.
  for (int i = 0; i < 3; i++) tl->test->post(tl->a, turn_note, tl);
  tl->test->post(tl->b, turn_note, tl);
}

TEST_F(TaskTest, EventsCountedByAnActionEndTheTurnAsEvents) {
  start(1);
  turnlog tl;
  tl.test = this;
  qel_task_t *c = nullptr;
  ASSERT_EQ(qel_task_create(taskmgr, 2, &tl.a), QEL_R_SUCCESS);
  ASSERT_EQ(qel_task_create(taskmgr, 2, &tl.b), QEL_R_SUCCESS);
  ASSERT_EQ(qel_task_create(taskmgr, 0, &c), QEL_R_SUCCESS);
  post(c, turn_start, &tl);
  ASSERT_TRUE(tl.done.wait_for(4));
  // Without the count, a's quantum of two would have run "aa" before b.
  EXPECT_EQ(tl.order, "abaa");
  qel_task_detach(&c);
  qel_task_detach(&tl.a);
  qel_task_detach(&tl.b);
}

// ---- exclusive mode ----

struct excl_shared {
  std::atomic<bool> in_exclusive{false};
  std::atomic<unsigned int> violations{0};
  std::atomic<bool> stop{false};
  std::atomic<unsigned int> busy_runs{0};
  unsigned int data = 0;  // changed only inside exclusive mode, without a lock
  unsigned int sections = 0;
  qel_result_t nested = QEL_R_SUCCESS;
  latch done;
  qel_mem_t *mctx;
};

void busy_action(qel_task_t *task, qel_event_t *ev) {
  auto *sh = static_cast<excl_shared *>(ev->ev_arg);
  if (sh->in_exclusive.load()) sh->violations++;
  volatile unsigned int spin = 0;
  for (int i = 0; i < 2000; i++) spin = spin + sh->data;  // reads shared data
  if (sh->in_exclusive.load()) sh->violations++;
  sh->busy_runs++;
  if (!sh->stop.load()) {
    qel_task_send(task, &ev);  // keep the pool busy
  } else {
    qel_event_free(&ev);
    sh->done.add();
  }
}

void excl_action(qel_task_t *task, qel_event_t *ev) {
  auto *sh = static_cast<excl_shared *>(ev->ev_arg);
  if (qel_task_beginexclusive(task) == QEL_R_SUCCESS) {
    sh->in_exclusive = true;
    if (sh->sections == 0) sh->nested = qel_task_beginexclusive(task);
    for (int i = 0; i < 1000; i++) sh->data++;
    std::this_thread::yield();
    sh->in_exclusive = false;
    qel_task_endexclusive(task);
  }
  if (++sh->sections < 100) {
    qel_task_send(task, &ev);
  } else {
    sh->stop = true;
    qel_event_free(&ev);
    sh->done.add();
  }
}

TEST_F(TaskTest, ExclusiveModeStopsEveryOtherTask) {
  start(8);
  excl_shared sh;
  sh.mctx = mctx;
  constexpr unsigned int nbusy = 200;
  std::vector<qel_task_t *> busy(nbusy, nullptr);
  for (auto &t : busy) {
    ASSERT_EQ(qel_task_create(taskmgr, 0, &t), QEL_R_SUCCESS);
    post(t, busy_action, &sh);
  }
  qel_task_t *server = nullptr;
  ASSERT_EQ(qel_task_create(taskmgr, 0, &server), QEL_R_SUCCESS);
  qel_taskmgr_setexcltask(taskmgr, server);
  // Not from one of its own events: refused, nothing changes.
  EXPECT_EQ(qel_task_beginexclusive(server), QEL_R_ALREADYEXCLUSIVE);
  // Another task may never go exclusive.
  post(server, excl_action, &sh);
  ASSERT_TRUE(sh.done.wait_for(1 + nbusy, 60));
  EXPECT_EQ(sh.sections, 100u);
  EXPECT_EQ(sh.data, 100u * 1000u);
  EXPECT_EQ(sh.violations.load(), 0u);
  EXPECT_EQ(sh.nested, QEL_R_ALREADYEXCLUSIVE);
  EXPECT_GT(sh.busy_runs.load(), nbusy);
  qel_task_detach(&server);
  for (auto &t : busy) qel_task_detach(&t);
}

void wrong_task_excl(qel_task_t *task, qel_event_t *ev) {
  auto *r = static_cast<std::pair<qel_result_t, latch *> *>(ev->ev_arg);
  r->first = qel_task_beginexclusive(task);
  if (r->first == QEL_R_SUCCESS) qel_task_endexclusive(task);
  qel_event_free(&ev);
  r->second->add();
}

TEST_F(TaskTest, OnlyTheExclusiveTaskMayEnter) {
  start(2);
  qel_task_t *server = nullptr, *other = nullptr;
  ASSERT_EQ(qel_task_create(taskmgr, 0, &server), QEL_R_SUCCESS);
  ASSERT_EQ(qel_task_create(taskmgr, 0, &other), QEL_R_SUCCESS);
  qel_taskmgr_setexcltask(taskmgr, server);
  latch l;
  std::pair<qel_result_t, latch *> a{QEL_R_FAILURE, &l}, b{QEL_R_FAILURE, &l};
  post(other, wrong_task_excl, &a);
  post(server, wrong_task_excl, &b);
  ASSERT_TRUE(l.wait_for(2));
  EXPECT_EQ(a.first, QEL_R_ALREADYEXCLUSIVE);
  EXPECT_EQ(b.first, QEL_R_SUCCESS);
  qel_task_detach(&server);
  qel_task_detach(&other);
}

// ---- privileged mode ----

struct priv_shared {
  std::atomic<unsigned int> priv_left{0};
  std::atomic<unsigned int> normal_early{0};
  latch done;
};

void priv_action(qel_task_t *, qel_event_t *ev) {
  auto *sh = static_cast<priv_shared *>(ev->ev_arg);
  std::this_thread::yield();
  sh->priv_left--;
  qel_event_free(&ev);
  sh->done.add();
}

void normal_action(qel_task_t *, qel_event_t *ev) {
  auto *sh = static_cast<priv_shared *>(ev->ev_arg);
  if (sh->priv_left.load() != 0) sh->normal_early++;
  qel_event_free(&ev);
  sh->done.add();
}

void start_privileged(qel_task_t *, qel_event_t *ev);

struct priv_setup {
  qel_taskmgr_t *mgr;
  std::vector<qel_task_t *> *priv;
  std::vector<qel_task_t *> *normal;
  priv_shared *sh;
  qel_mem_t *mctx;
};

void start_privileged(qel_task_t *, qel_event_t *ev) {
  auto *ps = static_cast<priv_setup *>(ev->ev_arg);
  qel_event_free(&ev);
  // As a load does: the privileged work is queued, then the mode is set, and
  // work that arrives afterwards waits until the privileged work is done.
  for (auto *t : *ps->priv)
    for (int i = 0; i < 5; i++) {
      qel_event_t *e = qel_event_allocate(ps->mctx, nullptr, 1, priv_action, ps->sh, sizeof(qel_event_t));
      qel_task_send(t, &e);
    }
  qel_taskmgr_setmode(ps->mgr, QEL_TASKMGRMODE_PRIVILEGED);
  for (auto *t : *ps->normal) {
    qel_event_t *e = qel_event_allocate(ps->mctx, nullptr, 1, normal_action, ps->sh, sizeof(qel_event_t));
    qel_task_send(t, &e);
  }
}

TEST_F(TaskTest, PrivilegedModeRunsPrivilegedTasksFirst) {
  start(4);
  priv_shared sh;
  std::vector<qel_task_t *> priv(8, nullptr), normal(16, nullptr);
  for (auto &t : priv) {
    ASSERT_EQ(qel_task_create(taskmgr, 0, &t), QEL_R_SUCCESS);
    qel_task_setprivileged(t, true);
  }
  for (auto &t : normal) ASSERT_EQ(qel_task_create(taskmgr, 0, &t), QEL_R_SUCCESS);
  sh.priv_left = 8 * 5;
  qel_task_t *loader = nullptr;
  ASSERT_EQ(qel_task_create(taskmgr, 0, &loader), QEL_R_SUCCESS);
  priv_setup ps{taskmgr, &priv, &normal, &sh, mctx};
  // From a task that is itself not privileged: it keeps running its event.
  post(loader, start_privileged, &ps);
  ASSERT_TRUE(sh.done.wait_for(8 * 5 + 16));
  EXPECT_EQ(sh.normal_early.load(), 0u);
  EXPECT_EQ(qel_taskmgr_mode(taskmgr), QEL_TASKMGRMODE_NORMAL);
  for (auto &t : priv) qel_task_detach(&t);
  for (auto &t : normal) qel_task_detach(&t);
  qel_task_detach(&loader);
}

TEST_F(TaskTest, PrivilegedModeWithoutPrivilegedTasksIsANoOp) {
  start(1);
  qel_taskmgr_setmode(taskmgr, QEL_TASKMGRMODE_PRIVILEGED);
  EXPECT_EQ(qel_taskmgr_mode(taskmgr), QEL_TASKMGRMODE_NORMAL);
}

// ---- shutdown ----

struct shut_shared {
  std::atomic<unsigned int> shutdowns{0};
  std::atomic<unsigned int> late{0};
  std::vector<int> order;  // on-shutdown actions of one task, in run order
  std::mutex m;
};

struct shut_arg {
  shut_shared *sh;
  int tag;
};

void on_shutdown(qel_task_t *, qel_event_t *ev) {
  auto *a = static_cast<shut_arg *>(ev->ev_arg);
  EXPECT_EQ(ev->ev_type, QEL_TASKEVENT_SHUTDOWN);
  a->sh->shutdowns++;
  {
    std::lock_guard<std::mutex> g(a->sh->m);
    a->sh->order.push_back(a->tag);
  }
  qel_event_free(&ev);
}

void late_action(qel_task_t *, qel_event_t *ev) {
  static_cast<shut_shared *>(ev->ev_arg)->late++;
  qel_event_free(&ev);
}

TEST_F(TaskTest, ShutdownRunsActionsOnceAndStillDeliversLateEvents) {
  start(4);
  shut_shared sh;
  qel_task_t *task = nullptr;
  ASSERT_EQ(qel_task_create(taskmgr, 0, &task), QEL_R_SUCCESS);
  shut_arg a1{&sh, 1}, a2{&sh, 2};
  ASSERT_EQ(qel_task_onshutdown(task, on_shutdown, &a1), QEL_R_SUCCESS);
  ASSERT_EQ(qel_task_onshutdown(task, on_shutdown, &a2), QEL_R_SUCCESS);
  // A pending operation's reference: completions come after the shutdown.
  qel_task_t *pending = nullptr;
  qel_task_attach(task, &pending);
  qel_task_shutdown(task);
  qel_task_shutdown(task);  // twice: still once
  EXPECT_EQ(qel_task_onshutdown(task, on_shutdown, &a1), QEL_R_SHUTTINGDOWN);
  qel_task_detach(&task);
  std::thread late([&] {
    for (int i = 0; i < 10; i++) post(pending, late_action, &sh);
    qel_task_detach(&pending);
  });
  late.join();
  qel_taskmgr_destroy(&taskmgr);  // returns only when the task has ended
  EXPECT_EQ(sh.shutdowns.load(), 2u);
  EXPECT_EQ(sh.late.load(), 10u);
  ASSERT_EQ(sh.order.size(), 2u);
  EXPECT_EQ(sh.order[0], 2);  // newest registration first
  EXPECT_EQ(sh.order[1], 1);
}

struct destroy_arg {
  qel_task_t *task = nullptr;
  std::atomic<unsigned int> shutdowns{0};
  qel_result_t create_result = QEL_R_SUCCESS;
};

void destroy_onshutdown(qel_task_t *, qel_event_t *ev) {
  auto *d = static_cast<destroy_arg *>(ev->ev_arg);
  d->shutdowns++;
  // The manager is being destroyed: no new task may appear.
  qel_task_t *t = nullptr;
  d->create_result = qel_task_create(qel_task_getmgr(d->task), 0, &t);
  qel_task_detach(&d->task);  // the owner lets go, as a server does
  qel_event_free(&ev);
}

TEST_F(TaskTest, DestroyShutsDownIdleTasksAndRefusesNewOnes) {
  start(2);
  destroy_arg d;
  ASSERT_EQ(qel_task_create(taskmgr, 0, &d.task), QEL_R_SUCCESS);
  ASSERT_EQ(qel_task_onshutdown(d.task, destroy_onshutdown, &d), QEL_R_SUCCESS);
  qel_taskmgr_destroy(&taskmgr);
  EXPECT_EQ(d.shutdowns.load(), 1u);
  EXPECT_EQ(d.create_result, QEL_R_SHUTTINGDOWN);
  EXPECT_EQ(d.task, nullptr);
}

// An idle worker serves the loop of a worker stuck in a long turn; the
// manager may go away meanwhile. No loop may be freed before every worker has
// stopped (the sanitizers see a loop used after it was freed).
void long_turn(qel_task_t *, qel_event_t *ev) {
  static_cast<latch *>(ev->ev_arg)->add();
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  qel_event_free(&ev);
}

TEST_F(TaskTest, DestroyWhileAnIdleWorkerServesAnothersLoop) {
  start(2);
  qel_task_t *task = nullptr;
  ASSERT_EQ(qel_task_create(taskmgr, 0, &task), QEL_R_SUCCESS);
  latch busy;
  post(task, long_turn, &busy);
  ASSERT_TRUE(busy.wait_for(1));
  // Readiness work on the busy worker's loop, which the other worker picks
  // up and may still be inside when the manager stops (or, on a loaded
  // machine, nobody gets to before the loop goes: that is fine too).
  qel__loop *loop = qel__task_loop(task);
  asio::post(qel__loop_io(loop), [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); });
  qel__loop_detach(&loop);
  qel_task_detach(&task);
  qel_taskmgr_destroy(&taskmgr);
}

void record_action(qel_task_t *, qel_event_t *ev) {
  auto *a = static_cast<shut_arg *>(ev->ev_arg);
  {
    std::lock_guard<std::mutex> g(a->sh->m);
    a->sh->order.push_back(a->tag);
  }
  qel_event_free(&ev);
}

// The last reference goes by a detach, or with an event sent at once (as a
// socket completion does): the event still runs, then the shutdown, then the
// task is gone.
TEST_F(TaskTest, LastDetachEndsAnIdleTask) {
  start(1);
  for (bool with_event : {false, true}) {
    SCOPED_TRACE(with_event ? "send and detach" : "detach");
    shut_shared sh;
    qel_task_t *task = nullptr;
    ASSERT_EQ(qel_task_create(taskmgr, 0, &task), QEL_R_SUCCESS);
    shut_arg a{&sh, 1}, e{&sh, 0};
    ASSERT_EQ(qel_task_onshutdown(task, on_shutdown, &a), QEL_R_SUCCESS);
    EXPECT_EQ(qel_taskmgr_tasks(taskmgr), 1u);
    if (with_event) {
      qel_event_t *ev = qel_event_allocate(mctx, nullptr, 0x4E430000u, record_action, &e, sizeof(qel_event_t));
      ASSERT_NE(ev, nullptr);
      qel_task_sendanddetach(&task, &ev);
      EXPECT_EQ(ev, nullptr);
    } else {
      qel_task_detach(&task);
    }
    EXPECT_EQ(task, nullptr);
    EXPECT_TRUE(qeltest::eventually([&] { return qel_taskmgr_tasks(taskmgr) == 0; }));
    EXPECT_EQ(sh.shutdowns.load(), 1u);
    std::vector<int> want = with_event ? std::vector<int>{0, 1} : std::vector<int>{1};
    EXPECT_EQ(sh.order, want);
  }
}

// ---- purge, names, XML ----

TEST_F(TaskTest, PurgeDropsMatchingQueuedEvents) {
  start(1);
  qel_task_t *blocker = nullptr;
  ASSERT_EQ(qel_task_create(taskmgr, 0, &blocker), QEL_R_SUCCESS);
  // Hold the only worker so that events stay queued on the second task.
  std::mutex gate;
  gate.lock();
  latch entered;
  struct hold {
    std::mutex *gate;
    latch *entered;
  } h{&gate, &entered};
  post(blocker,
       [](qel_task_t *, qel_event_t *ev) {
         auto *h = static_cast<hold *>(ev->ev_arg);
         h->entered->add();
         h->gate->lock();
         h->gate->unlock();
         qel_event_free(&ev);
       },
       &h);
  ASSERT_TRUE(entered.wait_for(1));
  qel_task_t *task = nullptr;
  ASSERT_EQ(qel_task_create(taskmgr, 0, &task), QEL_R_SUCCESS);
  std::atomic<int> ran{0};
  int sender_a = 0, sender_b = 0;
  for (int i = 0; i < 6; i++) {
    qel_event_t *ev = qel_event_allocate(mctx, i % 2 ? &sender_a : &sender_b, 10 + i,
                                         [](qel_task_t *, qel_event_t *e) {
                                           (*static_cast<std::atomic<int> *>(e->ev_arg))++;
                                           qel_event_free(&e);
                                         },
                                         &ran, sizeof(qel_event_t));
    qel_task_send(task, &ev);
  }
  // sender_a sent types 11, 13, 15.
  EXPECT_EQ(qel_task_purgerange(task, &sender_a, 12, 15, nullptr), 2u);
  EXPECT_EQ(qel_task_purge(task, &sender_b, 10, nullptr), 1u);
  gate.unlock();
  qel_task_detach(&task);
  qel_task_detach(&blocker);
  qel_taskmgr_destroy(&taskmgr);
  EXPECT_EQ(ran.load(), 3);
}

TEST_F(TaskTest, RenderXmlListsTasks) {
  start(3);
  qel_task_t *task = nullptr;
  ASSERT_EQ(qel_task_create(taskmgr, 0, &task), QEL_R_SUCCESS);
  qel_task_setname(task, "statchannel", nullptr);
  EXPECT_STREQ(qel_task_getname(task), "statchannel");
  xmlBufferPtr buf = xmlBufferCreate();
  xmlTextWriterPtr w = xmlNewTextWriterMemory(buf, 0);
  ASSERT_GE(xmlTextWriterStartDocument(w, nullptr, "UTF-8", nullptr), 0);
  ASSERT_GE(xmlTextWriterStartElement(w, BAD_CAST "taskmgr"), 0);
  EXPECT_EQ(qel_taskmgr_renderxml(taskmgr, w), QEL_R_SUCCESS);
  ASSERT_GE(xmlTextWriterEndElement(w), 0);
  ASSERT_GE(xmlTextWriterEndDocument(w), 0);
  xmlFreeTextWriter(w);
  std::string xml(reinterpret_cast<const char *>(buf->content));
  xmlBufferFree(buf);
  EXPECT_NE(xml.find("<worker-threads>3</worker-threads>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<default-quantum>"), std::string::npos);
  EXPECT_NE(xml.find("<name>statchannel</name>"), std::string::npos);
  EXPECT_NE(xml.find("<state>idle</state>"), std::string::npos);
  EXPECT_NE(xml.find("<references>1</references>"), std::string::npos);
  qel_task_detach(&task);
}

TEST_F(TaskTest, CurrentTimeIsTakenAtDispatch) {
  start(1);
  qel_task_t *task = nullptr;
  ASSERT_EQ(qel_task_create(taskmgr, 0, &task), QEL_R_SUCCESS);
  struct probe {
    qel_stdtime_t seen = 0;
    latch done;
  } p;
  std::uint32_t before = static_cast<std::uint32_t>(std::time(nullptr));
  post(task,
       [](qel_task_t *t, qel_event_t *ev) {
         auto *p = static_cast<probe *>(ev->ev_arg);
         qel_task_getcurrenttime(t, &p->seen);
         qel_event_free(&ev);
         p->done.add();
       },
       &p);
  ASSERT_TRUE(p.done.wait_for(1));
  EXPECT_GE(p.seen, before);
  EXPECT_LE(p.seen, static_cast<std::uint32_t>(std::time(nullptr)));
  qel_task_detach(&task);
}

// The idle hook runs on a worker that found nothing to run, before it waits,
// and once more as it stops; what it makes ready for a task homed there runs
// on that same worker.
struct idleprobe {
  std::mutex lock;  // the task is not let go while a hook looks at it
  qel_task_t *task = nullptr;
  std::atomic<qel_event_t *> event{nullptr};
  std::atomic<unsigned int> calls{0};
  std::thread::id hook_thread, event_thread;  // written before the latch
  bool athome_in_event = false;
  latch done;
};
idleprobe *probe_now = nullptr;

void idle_hook() {
  idleprobe *p = probe_now;
  p->calls++;
  std::lock_guard<std::mutex> g(p->lock);
  qel_task_t *t = p->task;
  if (t == nullptr || !qel_task_athome(t)) return;
  if (qel_event_t *ev = p->event.exchange(nullptr)) {
    p->hook_thread = std::this_thread::get_id();
    qel_task_send(t, &ev);
  }
}

TEST_F(TaskTest, TheIdleHookRunsBeforeAWorkerWaits) {
  start(2);
  idleprobe p;
  probe_now = &p;
  qel_task_t *tasks[2] = {};
  for (auto &t : tasks) ASSERT_EQ(qel_task_create(taskmgr, 0, &t), QEL_R_SUCCESS);
  EXPECT_FALSE(qel_task_athome(tasks[0]));  // not a worker
  qel_event_t *ev = qel_event_allocate(
      mctx, nullptr, 1,
      [](qel_task_t *t, qel_event_t *e) {
        auto *p = static_cast<idleprobe *>(e->ev_arg);
        p->event_thread = std::this_thread::get_id();
        p->athome_in_event = qel_task_athome(t);
        qel_event_free(&e);
        p->done.add();
      },
      &p, sizeof(qel_event_t));
  ASSERT_NE(ev, nullptr);
  p.event = ev;
  {
    std::lock_guard<std::mutex> g(p.lock);
    p.task = tasks[1];
  }
  qel_taskmgr_setidlehook(taskmgr, idle_hook);
  qel_taskmgr_setidlehook(taskmgr, idle_hook);  // again: a no-op
  // A turn on each worker brings each to its hook.
  for (qel_task_t *t : tasks) post(t, [](qel_task_t *, qel_event_t *e) { qel_event_free(&e); }, nullptr);
  ASSERT_TRUE(p.done.wait_for(1));
  EXPECT_EQ(p.event_thread, p.hook_thread);
  EXPECT_TRUE(p.athome_in_event);
  {
    std::lock_guard<std::mutex> g(p.lock);
    p.task = nullptr;
  }
  for (auto &t : tasks) qel_task_detach(&t);
  unsigned int before = p.calls;
  qel_taskmgr_destroy(&taskmgr);
  EXPECT_GE(p.calls.load(), before + 2);  // each worker as it stops
  probe_now = nullptr;
}

TEST_F(TaskTest, SmallEventSizesGetAWholeEvent) {
  qel_event_t *ev = qel_event_allocate(mctx, nullptr, 1, [](qel_task_t *, qel_event_t *) {}, nullptr, 4);
  ASSERT_NE(ev, nullptr);
  EXPECT_GE(ev->ev_size, sizeof(qel_event_t));
  ev->ev_next = nullptr;  // the whole base is writable
  qel_event_free(&ev);
  EXPECT_EQ(ev, nullptr);
}

}  // namespace

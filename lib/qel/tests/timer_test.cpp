// Timers on virtual time: tickers, once timers (idle and life), touch, reset
// with purge and detach. One real-clock case shows the clock thread itself.
#include <gtest/gtest.h>

#include <qel/mem.h>
#include <qel/task.h>
#include <qel/taskmgr.h>
#include <qel/time.h>
#include <qel/timer.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "task_util.h"

namespace {

// The parts of a timer event the tests look at, copied out because on_timer frees the event
// itself.
struct fired {
  qel_eventtype_t type;
  qel_time_t due;
};

// Carries fired events from the worker thread to the test thread, oldest first. Timers hold its
// address as their event argument, so it must outlive every event that may still run.
struct collector {
  std::mutex m;
  std::condition_variable cv;
  std::deque<fired> q;
  // Takes the oldest event. On a time-out it returns false and leaves *out as it was. The bound is
  // in wall-clock seconds even on virtual time, since the worker is a real thread.
  bool wait(fired *out, int seconds = 20) {
    std::unique_lock<std::mutex> l(m);
    if (!cv.wait_for(l, std::chrono::seconds(seconds), [&] { return !q.empty(); })) return false;
    *out = q.front();
    q.pop_front();
    return true;
  }
};

// The action given to the timers, run on a worker. The cast to qel_timerevent_t holds only for
// events sent by a timer, so do not use it for plain events.
void on_timer(qel_task_t *, qel_event_t *ev) {
  auto *c = static_cast<collector *>(ev->ev_arg);
  auto *tev = reinterpret_cast<qel_timerevent_t *>(ev);
  {
    std::lock_guard<std::mutex> g(c->m);
    c->q.push_back({ev->ev_type, tev->due});
  }
  c->cv.notify_all();
  qel_event_free(&ev);
}

// A fresh set of managers for each test, with a clock that moves only when advance is called.
struct TimerTest : ::testing::Test {
  qel_mem_t *mctx = nullptr;
  qel_taskmgr_t *taskmgr = nullptr;
  qel_timermgr_t *timermgr = nullptr;
  qel_task_t *task = nullptr;
  collector col;
  qel_time_t start;

  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    // One worker only: the purge test relies on it, because a single blocked event then stops
    // every task.
    ASSERT_EQ(qel_taskmgr_create(mctx, 1, 0, &taskmgr), QEL_R_SUCCESS);
    // A whole second, so that the due times of tickers can be compared by their seconds alone.
    qel_time_set(&start, 1800000000, 0);
    ASSERT_EQ(qel_timermgr_createvirtual(mctx, &start, &timermgr), QEL_R_SUCCESS);
    ASSERT_EQ(qel_task_create(taskmgr, 0, &task), QEL_R_SUCCESS);
  }
  void TearDown() override {
    qel_task_detach(&task);
    qel_timermgr_destroy(&timermgr);
    qel_taskmgr_destroy(&taskmgr);
    // Everything must have been given back by now, so a test that leaves a timer attached or an
    // event unfreed shows up here.
    EXPECT_EQ(qel_mem_inuse(mctx), 0u);
    qel_mem_destroy(&mctx);
  }
  void advance(unsigned int ms) {
    qel_interval_t i;
    // Splits the milliseconds so that the nanoseconds stay below a second: 9999 becomes 9 s and
    // 999000000 ns.
    qel_interval_set(&i, ms / 1000, (ms % 1000) * 1000000u);
    qel_timermgr_advance(timermgr, &i);
  }
  // Nothing fired that has not been taken: every event the clock sent has run.
  bool quiet() {
    // Drain before taking the lock: on_timer needs col.m to store its event, so draining with it
    // held would stall the worker until the bound runs out.
    EXPECT_TRUE(qeltest::drained(mctx, task));
    std::lock_guard<std::mutex> l(col.m);
    return col.q.empty();
  }
  static qel_interval_t seconds(unsigned int s) {
    qel_interval_t i;
    qel_interval_set(&i, s, 0);
    return i;
  }
};

TEST_F(TimerTest, TickerTicksOncePerInterval) {
  qel_interval_t every = seconds(10);
  qel_timer_t *timer = nullptr;
  ASSERT_EQ(qel_timer_create(timermgr, qel_timertype_ticker, nullptr, &every, task, on_timer, &col, &timer),
            QEL_R_SUCCESS);
  advance(9999);
  EXPECT_TRUE(quiet());
  fired f;
  for (unsigned int i = 1; i <= 3; i++) {
    // The clock already stands at 9999 ms, so the first round needs one more millisecond to reach
    // 10 s; later rounds take a full interval.
    advance(i == 1 ? 1 : 10000);
    ASSERT_TRUE(col.wait(&f));
    EXPECT_EQ(f.type, QEL_TIMEREVENT_TICK);
    EXPECT_EQ(f.due.seconds, start.seconds + 10 * i);
    EXPECT_TRUE(quiet());  // exactly one per interval
  }
  // A long jump gives one tick, not a burst of the missed ones.
  advance(100000);
  ASSERT_TRUE(col.wait(&f));
  EXPECT_TRUE(quiet());
  qel_timer_detach(&timer);
}

// The cases run one after another on the same clock, so the times in the table count from the
// start of each case, not from the fixture's start.
TEST_F(TimerTest, OnceTimerCases) {
  struct {
    const char *what;
    unsigned int life;      // seconds after start; 0 = no expiry
    unsigned int idle;      // seconds; 0 = none
    unsigned int touch_at;  // ms after start; 0 = never
    unsigned int quiet_until;  // ms: nothing before
    qel_eventtype_t expect;
  } cases[] = {
      {"idle fires once", 0, 5, 0, 4999, QEL_TIMEREVENT_IDLE},
      {"touch postpones idle", 0, 5, 4000, 8999, QEL_TIMEREVENT_IDLE},
      {"life at the absolute expiry", 3, 0, 0, 2999, QEL_TIMEREVENT_LIFE},
      {"life before idle", 3, 5, 0, 2999, QEL_TIMEREVENT_LIFE},
      {"life wins over a touched idle", 6, 5, 4000, 5999, QEL_TIMEREVENT_LIFE},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    qel_time_t now;
    qel_timermgr_now(timermgr, &now);
    qel_time_t life;
    // The expiry is an absolute time, so it is built from the current virtual time. When c.life is
    // 0 the value is unused, as null is passed below.
    qel_time_set(&life, now.seconds + c.life, now.nanoseconds);
    qel_interval_t idle = seconds(c.idle);
    qel_timer_t *timer = nullptr;
    ASSERT_EQ(qel_timer_create(timermgr, qel_timertype_once, c.life ? &life : nullptr, c.idle ? &idle : nullptr,
                               task, on_timer, &col, &timer),
              QEL_R_SUCCESS);
    unsigned int at = 0;
    if (c.touch_at != 0) {
      advance(c.touch_at);
      at = c.touch_at;
      ASSERT_TRUE(quiet());
      ASSERT_EQ(qel_timer_touch(timer), QEL_R_SUCCESS);
    }
    // Goes to the last millisecond before the deadline, less what was already spent before the
    // touch. With a touch at 4000 the 5 s idle time ends at 9000, so this advances 8999 - 4000 =
    // 4999.
    advance(c.quiet_until - at);
    EXPECT_TRUE(quiet());
    advance(1);
    fired f;
    ASSERT_TRUE(col.wait(&f));
    EXPECT_EQ(f.type, c.expect);
    // Long enough to pass the other deadline too: with life 3 and idle 5, the idle time would run
    // out at 5 s, after the timer has already fired.
    advance(60000);  // and then nothing more
    EXPECT_TRUE(quiet());
    qel_timer_detach(&timer);
  }
}

// Hold the only worker so that timer events stay queued on the task.
struct gate {
  std::mutex m;
  std::condition_variable cv;
  // Both flags are guarded by m: the worker sets entered, the test sets open.
  bool entered = false, open = false;
};

void hold(qel_task_t *, qel_event_t *ev) {
  auto *g = static_cast<gate *>(ev->ev_arg);
  std::unique_lock<std::mutex> l(g->m);
  g->entered = true;
  g->cv.notify_all();
  // Waiting releases the mutex, which lets the test see entered and set open while the worker
  // stays occupied.
  g->cv.wait(l, [g] { return g->open; });
  l.unlock();
  qel_event_free(&ev);
}

TEST_F(TimerTest, ResetWithPurgeAndDetachDropQueuedEvents) {
  struct {
    const char *what;
    bool detach;  // else reset to inactive with purge
  } cases[] = {{"reset inactive with purge", false}, {"last detach", true}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    qel_task_t *blocker = nullptr;
    ASSERT_EQ(qel_task_create(taskmgr, 0, &blocker), QEL_R_SUCCESS);
    gate g;
    qel_event_t *ev = qel_event_allocate(mctx, nullptr, 1, hold, &g, sizeof(qel_event_t));
    qel_task_send(blocker, &ev);
    {
      std::unique_lock<std::mutex> l(g.m);
      // Without this wait the worker might still be free when the timer fires, and could run the
      // event before it is purged.
      ASSERT_TRUE(g.cv.wait_for(l, std::chrono::seconds(20), [&] { return g.entered; }));
    }
    qel_interval_t idle = seconds(1);
    qel_timer_t *timer = nullptr;
    ASSERT_EQ(qel_timer_create(timermgr, qel_timertype_once, nullptr, &idle, task, on_timer, &col, &timer),
              QEL_R_SUCCESS);
    advance(1000);
    // The event is queued now, on the blocked task.
    if (c.detach) {
      // Also nulls timer, which the check at the end of the loop relies on to avoid a second
      // detach.
      qel_timer_detach(&timer);
    } else {
      // The final true asks for the purge of events already queued; changing the type alone would
      // not test that.
      ASSERT_EQ(qel_timer_reset(timer, qel_timertype_inactive, nullptr, nullptr, true), QEL_R_SUCCESS);
    }
    {
      std::lock_guard<std::mutex> l(g.m);
      g.open = true;
    }
    g.cv.notify_all();
    advance(10000);
    // The single worker can reach the drain event only after hold has returned, so this also
    // ensures that the local gate is no longer in use when the iteration ends.
    EXPECT_TRUE(quiet());
    if (timer != nullptr) qel_timer_detach(&timer);
    qel_task_detach(&blocker);
  }
}

TEST_F(TimerTest, ResetRearmsAndLimitedIsRefused) {
  qel_timer_t *timer = nullptr;
  ASSERT_EQ(qel_timer_create(timermgr, qel_timertype_inactive, nullptr, nullptr, task, on_timer, &col, &timer),
            QEL_R_SUCCESS);
  advance(100000);
  EXPECT_TRUE(quiet());
  qel_interval_t every = seconds(2);
  // The refused reset must leave the timer usable, as the next call resets the same one to a
  // ticker.
  EXPECT_EQ(qel_timer_reset(timer, qel_timertype_limited, nullptr, &every, false), QEL_R_NOTIMPLEMENTED);
  ASSERT_EQ(qel_timer_reset(timer, qel_timertype_ticker, nullptr, &every, false), QEL_R_SUCCESS);
  EXPECT_EQ(qel_timer_gettype(timer), qel_timertype_ticker);
  // The interval counts from the reset: the 100 s spent inactive bring no tick forward.
  advance(2000);
  fired f;
  ASSERT_TRUE(col.wait(&f));
  EXPECT_EQ(f.type, QEL_TIMEREVENT_TICK);
  qel_timer_detach(&timer);
}

TEST_F(TimerTest, ResetToTheSameIdleTimeoutMovesItsDeadline) {
  // Reset again and again with the same idle time-out (once per request), then
  // with another one, then after it fired: each time it fires once, counted
  // from the last reset.
  qel_interval_t five = seconds(5), two = seconds(2);
  qel_timer_t *timer = nullptr;
  ASSERT_EQ(qel_timer_create(timermgr, qel_timertype_once, nullptr, &five, task, on_timer, &col, &timer),
            QEL_R_SUCCESS);
  // The resets come 3 s apart, inside the 5 s time-out, so 12 s pass without an event. The last
  // one moves the deadline to 17 s.
  for (int i = 0; i < 4; i++) {
    advance(3000);
    ASSERT_EQ(qel_timer_reset(timer, qel_timertype_once, nullptr, &five, false), QEL_R_SUCCESS);
  }
  advance(4999);
  EXPECT_TRUE(quiet());
  // The clock is at 16.999 s, so the new deadline is 18.999 s. The old one at 17 s falls in the
  // quiet stretch that follows and would show there if it were still armed.
  ASSERT_EQ(qel_timer_reset(timer, qel_timertype_once, nullptr, &two, false), QEL_R_SUCCESS);
  advance(1999);
  EXPECT_TRUE(quiet());
  advance(1);
  fired f;
  ASSERT_TRUE(col.wait(&f));
  EXPECT_EQ(f.type, QEL_TIMEREVENT_IDLE);
  advance(60000);
  EXPECT_TRUE(quiet());
  // A once timer that has fired can be armed again by a reset, with no need to create a new one.
  ASSERT_EQ(qel_timer_reset(timer, qel_timertype_once, nullptr, &two, false), QEL_R_SUCCESS);
  advance(1999);
  EXPECT_TRUE(quiet());
  advance(1);
  ASSERT_TRUE(col.wait(&f));
  EXPECT_EQ(f.type, QEL_TIMEREVENT_IDLE);
  advance(60000);
  EXPECT_TRUE(quiet());
  qel_timer_detach(&timer);
}

TEST(TimerRealClock, ShortIdleIntervalFires) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  qel_taskmgr_t *taskmgr = nullptr;
  ASSERT_EQ(qel_taskmgr_create(mctx, 2, 0, &taskmgr), QEL_R_SUCCESS);
  qel_timermgr_t *timermgr = nullptr;
  ASSERT_EQ(qel_timermgr_create(mctx, &timermgr), QEL_R_SUCCESS);
  qel_task_t *task = nullptr;
  ASSERT_EQ(qel_task_create(taskmgr, 0, &task), QEL_R_SUCCESS);
  collector col;
  qel_interval_t idle;
  qel_interval_set(&idle, 0, 20000000);  // 20 ms
  // Taken before the timer is created, so the measured time can't come out shorter than the
  // interval itself.
  auto t0 = std::chrono::steady_clock::now();
  qel_timer_t *timer = nullptr;
  ASSERT_EQ(qel_timer_create(timermgr, qel_timertype_once, nullptr, &idle, task, on_timer, &col, &timer),
            QEL_R_SUCCESS);
  fired f;
  ASSERT_TRUE(col.wait(&f));
  EXPECT_EQ(f.type, QEL_TIMEREVENT_IDLE);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
  // Fired once: the clock sends a later timer's event to the same task after
  // anything it still had of the first, and the task runs them in order.
  qel_timermgr_poke(timermgr);
  // A collector of its own, so that the later timer's event can't be mistaken for a second one
  // from the first timer.
  collector second;
  qel_timer_t *later = nullptr;
  ASSERT_EQ(qel_timer_create(timermgr, qel_timertype_once, nullptr, &idle, task, on_timer, &second, &later),
            QEL_R_SUCCESS);
  ASSERT_TRUE(second.wait(&f));
  {
    std::lock_guard<std::mutex> l(col.m);
    EXPECT_TRUE(col.q.empty());
  }
  // The fixture isn't used here, so the test takes everything down itself: timers and task first,
  // then the managers, and last the memory context they were created from.
  qel_timer_detach(&later);
  qel_timer_detach(&timer);
  qel_task_detach(&task);
  qel_timermgr_destroy(&timermgr);
  qel_taskmgr_destroy(&taskmgr);
  qel_mem_destroy(&mctx);
}

}  // namespace

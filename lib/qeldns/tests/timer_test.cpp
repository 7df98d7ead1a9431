// dns_timer_setidle on virtual time: the idle limit, a touch that postpones
// it, the life limit that a touch does not move, and 0 as "no limit".

#include <dns/timer.h>

#include <qel/mem.h>
#include <qel/task.h>
#include <qel/taskmgr.h>
#include <qel/time.h>
#include <qel/timer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "../../qel/tests/task_util.h"

namespace {

// Runs one timer per case on a virtual clock and checks which limit fires, and at which second.
// The timer's callback runs on a task thread and pushes its event type into the collector; the
// test thread asks quiet() whether nothing has come yet and takes the event with wait(). A case
// stops one second before the expected expiry, then steps over it. All cases share one collector,
// so each has to take its event before the next begins.
struct collector {
  std::mutex m;
  std::condition_variable cv;
  std::deque<qel_eventtype_t> q;
  // The 20 seconds are real time, spent only when no event comes: the clock is virtual, but
  // delivery happens on another thread. On a timeout *out is left as it was.
  bool wait(qel_eventtype_t *out) {
    std::unique_lock<std::mutex> l(m);
    if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return !q.empty(); })) return false;
    *out = q.front();
    q.pop_front();
    return true;
  }
  // Nothing fired that has not been taken, once the task has run what the
  // clock queued on it.
  bool quiet(qel_mem_t *mctx, qel_task_t *task) {
    // Drain before taking m: on_timer locks m too, so holding it here could block the handler
    // being waited for.
    EXPECT_TRUE(qeltest::drained(mctx, task));
    std::lock_guard<std::mutex> l(m);
    return q.empty();
  }
};

void on_timer(qel_task_t *, qel_event_t *ev) {
  auto *c = static_cast<collector *>(ev->ev_arg);
  {
    std::lock_guard<std::mutex> g(c->m);
    c->q.push_back(ev->ev_type);
  }
  c->cv.notify_all();
  qel_event_free(&ev);
}

TEST(TimerSetIdle, IdleTouchAndLife) {
  qel_mem_t *mctx = nullptr;
  qel_taskmgr_t *taskmgr = nullptr;
  qel_timermgr_t *timermgr = nullptr;
  qel_task_t *task = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  ASSERT_EQ(qel_taskmgr_create(mctx, 1, 0, &taskmgr), QEL_R_SUCCESS);
  qel_time_t start;
  qel_time_set(&start, 1800000000, 0);
  ASSERT_EQ(qel_timermgr_createvirtual(mctx, &start, &timermgr), QEL_R_SUCCESS);
  ASSERT_EQ(qel_task_create(taskmgr, 0, &task), QEL_R_SUCCESS);
  auto advance = [&](unsigned int s) {
    qel_interval_t i;
    qel_interval_set(&i, s, 0);
    qel_timermgr_advance(timermgr, &i);
  };

  struct {
    const char *what;
    unsigned int max, idle;
    unsigned int touch_at;  // seconds; 0: never
    unsigned int quiet_until;
    qel_eventtype_t expect;
  } cases[] = {
      {"idle", 100, 5, 0, 4, QEL_TIMEREVENT_IDLE},
      {"a touch restarts the idle period", 100, 5, 3, 7, QEL_TIMEREVENT_IDLE},
      {"life is not moved by touches", 8, 5, 4, 7, QEL_TIMEREVENT_LIFE},
      {"no idle limit", 10, 0, 0, 9, QEL_TIMEREVENT_LIFE},
      {"no life limit", 0, 30, 0, 29, QEL_TIMEREVENT_IDLE},
  };
  collector col;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    qel_timer_t *timer = nullptr;
    // Created inactive, so nothing can fire until dns_timer_setidle arms it.
    ASSERT_EQ(qel_timer_create(timermgr, qel_timertype_inactive, nullptr, nullptr, task, on_timer, &col, &timer),
              QEL_R_SUCCESS);
    ASSERT_EQ(dns_timer_setidle(timer, c.max, c.idle, false), QEL_R_SUCCESS);
    EXPECT_EQ(qel_timer_gettype(timer), qel_timertype_once);
    unsigned int at = 0;
    if (c.touch_at != 0) {
      advance(c.touch_at);
      at = c.touch_at;
      ASSERT_EQ(qel_timer_touch(timer), QEL_R_SUCCESS);
    }
    // quiet_until counts from the timer's creation. Third case: advance 4, touch, advance 7 - 4 =
    // 3, then 1 more; at 8 the life limit fires, before the idle one at 4 + 5 = 9.
    advance(c.quiet_until - at);
    EXPECT_TRUE(col.quiet(mctx, task));
    advance(1);
    qel_eventtype_t type = 0;
    ASSERT_TRUE(col.wait(&type));
    EXPECT_EQ(type, c.expect);
    qel_timer_detach(&timer);
  }

  qel_task_detach(&task);
  qel_timermgr_destroy(&timermgr);
  qel_taskmgr_destroy(&taskmgr);
  qel_mem_destroy(&mctx);
}

}  // namespace

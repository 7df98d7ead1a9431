// The option rules of a configuration load, the queries-per-second value and
// the interval-timer rule on a virtual clock.

#include <tarnsrv/server.h>

#include <qel/mem.h>
#include <qel/result.h>
#include <qel/task.h>
#include <qel/taskmgr.h>
#include <qel/timer.h>

#include <gtest/gtest.h>

#include <atomic>

#include "../../../lib/qel/tests/task_util.h"

namespace {

// Checks the small rules that turn configured numbers into usable ones, and then the interval
// timer with a real task manager. The first three tests call functions whose results depend on the
// arguments alone. The last moves a virtual clock forward by hand and waits for the task to drain
// before it reads the tick counter, so it does not depend on real time.
TEST(ServerOptions, Clamps) {
  EXPECT_EQ(ns_server_clampudpsize(100), 512);
  EXPECT_EQ(ns_server_clampudpsize(1232), 1232);
  EXPECT_EQ(ns_server_clampudpsize(65535), 4096);
  // Small values are raised to 10, but 0 passes through unchanged.
  EXPECT_EQ(ns_server_clamplisten(3), 10u);
  EXPECT_EQ(ns_server_clamplisten(0), 0u);
  EXPECT_EQ(ns_server_clamplisten(11), 11u);
  EXPECT_EQ(ns_server_recursionsoft(1000), 0u);
  // Above 1000 the soft limit lies 100 below the hard one: 1001 - 100 = 901.
  EXPECT_EQ(ns_server_recursionsoft(1001), 901u);
}

TEST(ServerOptions, ReservedSockets) {
  // The result is held to the socket maximum less 128 but not below 128: 600 - 128 = 472, while
  // 200 - 128 = 72 becomes 128 with a warning. A maximum of 0 sets no upper bound, and raising a
  // configured 10 to 128 gives no warning.
  const struct {
    unsigned int maxsocks;
    std::uint32_t configured, reserved;
    bool warn;
  } cases[] = {
      {600, 512, 472, false}, {100, 512, 128, true}, {10000, 512, 512, false},
      {0, 512, 512, false},   {0, 10, 128, false},   {200, 512, 128, true},
  };
  for (const auto &c : cases) {
    // Starts as the opposite of what is expected, so the check fails if the function does not
    // write the flag.
    bool warn = !c.warn;
    EXPECT_EQ(ns_server_reservedsockets(c.maxsocks, c.configured, &warn), c.reserved) << c.maxsocks;
    EXPECT_EQ(warn, c.warn) << c.maxsocks;
  }
}

TEST(ServerOptions, QueriesPerSecond) {
  // The count is divided by 1200 seconds and rounded down: 2400 / 1200 = 2, and (3599 - 1200) /
  // 1200 = 1.
  EXPECT_EQ(ns_server_ppsvalue(2400, 0), 2u);
  EXPECT_EQ(ns_server_ppsvalue(3599, 1200), 1u);
  // The request counter wraps at 32 bits.
  EXPECT_EQ(ns_server_ppsvalue(0x00000860u, 0xFFFFFF00u), 2u);
}

// Atomic because the task manager's worker thread counts while the test thread reads.
std::atomic<int> ticks{0};

void tick(qel_task_t *, qel_event_t *event) {
  ticks++;
  // The action owns its event and has to free it.
  qel_event_free(&event);
}

// The ticks counted once every tick the clock has sent has run.
int settled(qel_mem_t *mctx, qel_task_t *task) {
  EXPECT_TRUE(qeltest::drained(mctx, task));
  return ticks.load();
}

TEST(ServerOptions, IntervalTimerResetOnlyOnChange) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  qel_taskmgr_t *taskmgr = nullptr;
  ASSERT_EQ(qel_taskmgr_create(mctx, 1, 0, &taskmgr), QEL_R_SUCCESS);
  qel_timermgr_t *timermgr = nullptr;
  // Time stands still on this clock except when the test advances it.
  ASSERT_EQ(qel_timermgr_createvirtual(mctx, nullptr, &timermgr), QEL_R_SUCCESS);
  qel_task_t *task = nullptr;
  ASSERT_EQ(qel_task_create(taskmgr, 0, &task), QEL_R_SUCCESS);
  qel_timer_t *timer = nullptr;
  ASSERT_EQ(qel_timer_create(timermgr, qel_timertype_inactive, nullptr, nullptr, task, tick, nullptr, &timer),
            QEL_R_SUCCESS);
  // Holds the period in seconds between calls; comparing with it is how an unchanged setting is
  // recognised.
  std::uint32_t kept = 0;
  qel_interval_t half;
  qel_interval_set(&half, 30 * 60, 0);

  ASSERT_EQ(ns_server_resetintervaltimer(timer, 60, &kept), QEL_R_SUCCESS);
  EXPECT_EQ(kept, 3600u);
  qel_timermgr_advance(timermgr, &half);
  // The same period again (a reload): the running period goes on.
  ASSERT_EQ(ns_server_resetintervaltimer(timer, 60, &kept), QEL_R_SUCCESS);
  qel_timermgr_advance(timermgr, &half);
  // The two half hours complete the first period. Had the second call restarted it, the tick would
  // be due at 90 minutes and the count would still be 0.
  EXPECT_EQ(settled(mctx, task), 1);

  // A new period restarts the timer from now: 30 minutes give 1800 seconds.
  ASSERT_EQ(ns_server_resetintervaltimer(timer, 30, &kept), QEL_R_SUCCESS);
  EXPECT_EQ(kept, 1800u);
  qel_timermgr_advance(timermgr, &half);
  EXPECT_EQ(settled(mctx, task), 2);

  // 0 stops it.
  ASSERT_EQ(ns_server_resetintervaltimer(timer, 0, &kept), QEL_R_SUCCESS);
  EXPECT_EQ(kept, 0u);
  qel_timermgr_advance(timermgr, &half);
  // An hour passes, enough for two ticks of the former 30 minutes.
  qel_timermgr_advance(timermgr, &half);
  EXPECT_EQ(settled(mctx, task), 2);

  // The timer refers to the task, and both go before their managers; the memory context is last.
  qel_timer_detach(&timer);
  qel_task_detach(&task);
  qel_taskmgr_destroy(&taskmgr);
  qel_timermgr_destroy(&timermgr);
  qel_mem_destroy(&mctx);
}

}  // namespace

// Quotas and counter sets, including their use from several threads.
#include <qel/mem.h>
#include <qel/quota.h>
#include <qel/result.h>
#include <qel/stats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>
#include <utility>
#include <vector>

// Checks quotas and counter sets with exact sequences, then with threads sharing one object, then
// with misuse that must abort the process. A quota attach fills a null handle with the quota
// itself unless it refuses; detach returns the unit and clears the handle, and all units must be
// back before destroy. With a soft limit of 1 and a maximum of 3, four attaches give success,
// soft, soft and refused, leaving 3 used. Counters are added to from many threads, and a read or a
// dump, gathered by a callback into index and value pairs, must give the combined sum.
TEST(Quota, SoftAndHardLimits) {
  qel_quota_t q;
  ASSERT_EQ(qel_quota_init(&q, 3), QEL_R_SUCCESS);
  qel_quota_soft(&q, 1);
  qel_quota_t *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
  EXPECT_EQ(qel_quota_attach(&q, &a), QEL_R_SUCCESS);
  EXPECT_EQ(qel_quota_attach(&q, &b), QEL_R_SOFTQUOTA);  // counted
  EXPECT_EQ(b, &q);
  EXPECT_EQ(qel_quota_attach(&q, &c), QEL_R_SOFTQUOTA);
  EXPECT_EQ(qel_quota_attach(&q, &d), QEL_R_QUOTA);  // refused, not counted
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(q.used, 3u);
  EXPECT_EQ(qel_quota_getsoft(&q), 1u);

  qel_quota_max(&q, 5);  // limits change at any time
  // d is still null from the refusal and can be used again. The fourth unit fits under the new
  // maximum of 5 but is still past the soft limit of 1.
  EXPECT_EQ(qel_quota_attach(&q, &d), QEL_R_SOFTQUOTA);
  qel_quota_detach(&a);
  qel_quota_detach(&b);
  qel_quota_detach(&c);
  qel_quota_detach(&d);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(qel_quota_getused(&q), 0u);

  qel_quota_max(&q, 0);  // no hard limit
  // Zero switches the soft limit off as well, so all 100 attaches report plain success.
  qel_quota_soft(&q, 0);
  std::vector<qel_quota_t *> held(100, nullptr);
  for (auto &h : held) EXPECT_EQ(qel_quota_attach(&q, &h), QEL_R_SUCCESS);
  for (auto &h : held) qel_quota_detach(&h);
  qel_quota_destroy(&q);
}

TEST(Quota, ConcurrentAttachNeverPassesMax) {
  qel_quota_t q;
  ASSERT_EQ(qel_quota_init(&q, 10), QEL_R_SUCCESS);
  std::atomic<unsigned int> peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        qel_quota_t *h = nullptr;
        // A refused attach leaves h null, so there is nothing to give back.
        if (qel_quota_attach(&q, &h) == QEL_R_QUOTA) continue;
        unsigned int u = q.used, p = peak;
        // A failed exchange reloads p, so the loop ends once this thread stored its value or
        // another recorded one at least as large.
        while (u > p && !peak.compare_exchange_weak(p, u)) {
        }
        qel_quota_detach(&h);
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_LE(peak.load(), 10u);
  EXPECT_EQ(q.used, 0u);
  qel_quota_destroy(&q);
}

TEST(QuotaDeath, DestroyWithUnitsOut) {
  qel_quota_t q;
  ASSERT_EQ(qel_quota_init(&q, 1), QEL_R_SUCCESS);
  qel_quota_t *h = nullptr;
  ASSERT_EQ(qel_quota_attach(&q, &h), QEL_R_SUCCESS);
  // The death runs in a child process. Here the unit is still out and the quota intact, so both
  // are released normally afterwards.
  EXPECT_DEATH(qel_quota_destroy(&q), "INSIST");
  qel_quota_detach(&h);
  qel_quota_destroy(&q);
}

namespace {
// Appends in the order the dump calls it, so comparing whole vectors also checks the order of the
// counters.
void collect(qel_statscounter_t counter, uint64_t value, void *arg) {
  static_cast<std::vector<std::pair<int, uint64_t>> *>(arg)->push_back({counter, value});
}
}  // namespace

TEST(Stats, IncrementFromThreadsAndDump) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  qel_stats_t *st = nullptr, *ref = nullptr;
  ASSERT_EQ(qel_stats_create(mctx, &st, 52), QEL_R_SUCCESS);
  EXPECT_EQ(qel_stats_ncounters(st), 52);
  qel_stats_attach(st, &ref);

  // More threads than copies of their own, all at once: those past them
  // share a copy, and no count may be lost in either kind.
  const unsigned int n = 2 * std::max(1u, std::thread::hardware_concurrency()) + 8;
  // Holds every thread until all n have arrived, so that their counting overlaps.
  std::latch start(n);
  std::vector<std::thread> threads;
  for (unsigned int t = 0; t < n; t++)
    threads.emplace_back([st, &start] {
      start.arrive_and_wait();
      for (int i = 0; i < 5000; i++) qel_stats_increment(st, 3);
      // The last valid index of 52 counters, counted once per thread, so it ends at n.
      qel_stats_increment(st, 51);
    });
  for (auto &th : threads) th.join();
  qel_stats_set(st, 7, 0);
  // Set to 7 and then lowered by one, which gives the 6 in the dump below.
  qel_stats_decrement(st, 0);
  EXPECT_EQ(qel_stats_get(st, 3), 5000u * n);

  std::vector<std::pair<int, uint64_t>> seen;
  // Without the verbose flag, counters at zero are left out; with it, all 52 are reported in index
  // order.
  qel_stats_dump(st, collect, &seen, 0);
  EXPECT_EQ(seen, (std::vector<std::pair<int, uint64_t>>{{0, 6}, {3, 5000u * n}, {51, n}}));
  seen.clear();
  qel_stats_dump(st, collect, &seen, QEL_STATSDUMP_VERBOSE);
  ASSERT_EQ(seen.size(), 52u);
  for (int i = 0; i < 52; i++) EXPECT_EQ(seen[i].first, i);

  qel_stats_detach(&st);
  EXPECT_EQ(qel_stats_get(ref, 3), 5000u * n);  // the other reference keeps it
  qel_stats_detach(&ref);
  EXPECT_EQ(ref, nullptr);
  qel_mem_destroy(&mctx);
}

// Each thread counts in a copy of its own: a decrement, or a set, on one
// thread must still act on what other threads counted.
TEST(Stats, ThreadsDecrementAndSetWhatOthersCounted) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  qel_stats_t *st = nullptr;
  ASSERT_EQ(qel_stats_create(mctx, &st, 3), QEL_R_SUCCESS);
  // Starts a thread and joins it at once, so the steps run strictly one after another, though on
  // different threads.
  auto on_thread = [](auto f) { std::thread(f).join(); };
  on_thread([st] {
    for (int i = 0; i < 10; i++) qel_stats_increment(st, 2);
  });
  on_thread([st] {
    // This thread never incremented the counter, so its own share goes below zero; only the sum
    // over all threads, 10 - 3 = 7, means anything.
    for (int i = 0; i < 3; i++) qel_stats_decrement(st, 2);
  });
  EXPECT_EQ(qel_stats_get(st, 2), 7u);
  on_thread([st] { qel_stats_set(st, 100, 2); });
  EXPECT_EQ(qel_stats_get(st, 2), 100u);
  qel_stats_increment(st, 2);
  // Lowered on one thread and raised on another, counter 1 sums to 0 and must be missing from the
  // dump, while counter 2 is 100 + 1 = 101.
  on_thread([st] { qel_stats_decrement(st, 1); });
  qel_stats_increment(st, 1);
  std::vector<std::pair<int, uint64_t>> seen;
  qel_stats_dump(st, collect, &seen, 0);
  EXPECT_EQ(seen, (std::vector<std::pair<int, uint64_t>>{{2, 101}}));
  qel_stats_detach(&st);

  // A set larger than the dump's run of counters, counted from two threads.
  ASSERT_EQ(qel_stats_create(mctx, &st, 130), QEL_R_SUCCESS);
  on_thread([st] {
    for (int c : {0, 63, 64, 129}) qel_stats_increment(st, c);
  });
  // Counted on a second thread too, so index 64 must come out as one entry of 2, not two entries
  // of 1.
  qel_stats_increment(st, 64);
  seen.clear();
  qel_stats_dump(st, collect, &seen, 0);
  EXPECT_EQ(seen, (std::vector<std::pair<int, uint64_t>>{{0, 1}, {63, 1}, {64, 2}, {129, 1}}));
  qel_stats_detach(&st);
  qel_mem_destroy(&mctx);
}

TEST(StatsDeath, CounterOutOfRange) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  qel_stats_t *st = nullptr;
  ASSERT_EQ(qel_stats_create(mctx, &st, 13), QEL_R_SUCCESS);
  // Valid indexes are 0 to 12, so 13 is the first one past the end.
  EXPECT_DEATH(qel_stats_increment(st, 13), "counter < stats->ncounters");
  qel_stats_detach(&st);
  qel_mem_destroy(&mctx);
}

// The load's pooled threads: work that waits on other work never waits for
// a thread, a thread given back serves the next step, and what one step
// wrote is seen by the thread that joined it.
#include "../src/onthreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Every piece waits until all have started: a pool that queued work behind
// busy threads would never end this step.
std::set<std::thread::id> step(std::size_t n, std::vector<int> &out) {
  std::mutex m;
  std::condition_variable cv;
  std::size_t started = 0;
  std::set<std::thread::id> ids;
  dns__onthreads(n, [&](std::size_t i) {
    std::unique_lock l(m);
    ids.insert(std::this_thread::get_id());
    if (++started == n) cv.notify_all();
    cv.wait(l, [&] { return started == n; });
    out[i] = (int)i + 1;  // a plain write, seen after the join
  });
  return ids;
}

TEST(ThreadPool, StepsOfWaitingPartsEndAndReuseTheirThreads) {
  constexpr std::size_t kParts = 12;
  std::vector<int> out(kParts);
  const auto first = step(kParts, out);
  EXPECT_EQ(first.size(), kParts);
  for (std::size_t i = 0; i < kParts; ++i) EXPECT_EQ(out[i], (int)i + 1);
  // A smaller then a larger step: the larger grows the pool by what it lacks.
  std::vector<int> few(4), more(kParts + 4);
  const auto second = step(4, few), third = step(kParts + 4, more);
  std::set<std::thread::id> all(first);
  all.insert(second.begin(), second.end());
  all.insert(third.begin(), third.end());
  EXPECT_EQ(all.size(), kParts + 4);  // no thread made where one was idle
  for (std::size_t i = 0; i < more.size(); ++i) EXPECT_EQ(more[i], (int)i + 1);
}

TEST(ThreadPool, ThreadsJoinInAnyOrderAndMove) {
  std::atomic<int> sum{0};
  std::vector<dns__thread> ts;
  for (int i = 1; i <= 8; ++i) ts.emplace_back([&sum, i] { sum += i; });
  dns__thread moved(std::move(ts[3]));
  EXPECT_FALSE(ts[3].joinable());
  ASSERT_TRUE(moved.joinable());
  moved.join();
  EXPECT_FALSE(moved.joinable());
  for (auto it = ts.rbegin(); it != ts.rend(); ++it)
    if (it->joinable()) it->join();
  EXPECT_EQ(sum.load(), 36);
  // A thread started with arguments, as std::thread takes them.
  int got = 0;
  dns__thread t([&got](int a, int b) { got = a * b; }, 6, 7);
  t.join();
  EXPECT_EQ(got, 42);
}

}  // namespace

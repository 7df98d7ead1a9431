// Threads for the steps of a load, taken from one pool: a load's reader,
// adders, the end of the load and the checks each ask for a few threads, and
// making them anew (a stack mapped, the address-space lock that every fault
// of the load queues on) cost the asking thread a millisecond a step. A
// thread that ends its work waits for the next; one idle for a while ends.
//
//   dns__thread t([&] { work(); });   // throws std::system_error as std::thread
//   t.join();
#pragma once

#include <cstddef>
#include <functional>
#include <system_error>
#include <vector>

struct dns__poolslot;

// One piece of work on a pooled thread; join() waits for it to end. Must be
// joined (or never started) before it is destroyed.
class dns__thread {
 public:
  dns__thread() = default;
  explicit dns__thread(std::function<void()> work);
  template <typename F, typename... A>
  explicit dns__thread(F &&f, A &&...a)
    requires(sizeof...(A) > 0)
      : dns__thread(std::function<void()>(std::bind(std::forward<F>(f), std::forward<A>(a)...))) {}
  dns__thread(dns__thread &&o) noexcept : slot_(o.slot_) { o.slot_ = nullptr; }
  dns__thread &operator=(dns__thread &&o) noexcept;
  dns__thread(const dns__thread &) = delete;
  dns__thread &operator=(const dns__thread &) = delete;
  ~dns__thread();
  bool joinable() const { return slot_ != nullptr; }
  void join();

 private:
  dns__poolslot *slot_ = nullptr;
};

// Work split in parts run side by side: part 0 on the calling thread, the
// others each on a thread of its own (on the calling thread when no thread,
// or no memory for one, is to be had), all done when it returns.
template <typename F>
void dns__onthreads(std::size_t count, F work) {
  std::vector<dns__thread> threads;
  for (std::size_t i = 1; i < count; ++i) {
    try {
      threads.emplace_back([&work, i] { work(i); });
    } catch (const std::exception &) {
      work(i);
    }
  }
  work(0);
  for (dns__thread &t : threads) t.join();
}

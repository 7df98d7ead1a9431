// Faulting memory in on a thread of its own. See prefault.h.
#include "prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

namespace qeldb {

void faultin(void *p, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  static const std::uintptr_t page = (std::uintptr_t)sysconf(_SC_PAGESIZE);
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t from = (a + page - 1) & ~(page - 1), to = (a + size) & ~(page - 1);
  // Whole pages inside the range only; a kernel without the advice leaves
  // the faults to the first writes, as without this thread. (Advised for
  // huge pages by its poster: here it would take the address space's lock
  // alone, and stop the load's page faults, for every range.)
  if (to <= from) return;
  (void)madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)size;
#endif
}

void prefaulter::stop() {
  if (!thread_.joinable()) return;
  {
    qel::lock_guard g(lock_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void prefaulter::post(void *p, std::size_t size) {
  if (failed_) return;
  try {
    {
      qel::lock_guard g(lock_);
      queue_.emplace_back(p, size);
    }
    if (!thread_.joinable()) thread_ = dns__thread([this] { run(); });
  } catch (const std::exception &) {  // no memory, or no thread
    failed_ = !thread_.joinable();
    return;
  }
  wake_.notify_one();
}

void prefaulter::run() {
  qel::unique_lock g(lock_);
  for (;;) {
    while (!stop_ && queue_.empty()) wake_.wait(g);
    if (stop_) return;
    auto [p, size] = queue_.front();
    queue_.erase(queue_.begin());
    g.unlock();
    faultin(p, size);
    g.lock();
  }
}

}  // namespace qeldb

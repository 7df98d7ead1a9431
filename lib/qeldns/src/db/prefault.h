// A thread that faults memory in ahead of its first use, so that a bulk load
// filling block after block does not stop on every new page: the load posts
// its next block while it fills the current one. Contents are never touched,
// so the load may write a block while it is being faulted in. Ranges that
// were asked huge pages for get them where the system has them.
#pragma once

#include <qel/thread_annotations.h>

#include "../onthreads.h"

#include <condition_variable>
#include <cstddef>
#include <utility>
#include <vector>

namespace qeldb {

// The whole pages of a range faulted in at once, contents untouched (nothing
// where the system cannot).
void faultin(void *p, std::size_t size);

// Lines of its own: its thread writes its lock while the load writes beside it.
class alignas(64) prefaulter {
 public:
  prefaulter() = default;
  ~prefaulter() { stop(); }
  // Waits for the range under way, drops the rest and ends the thread.
  void stop();
  prefaulter(const prefaulter &) = delete;
  prefaulter &operator=(const prefaulter &) = delete;
  // The range is faulted in soon (or not at all, where the system cannot
  // or the thread does not start: it is only ahead of need).
  void post(void *p, std::size_t size);

 private:
  void run();
  qel::mutex lock_;
  std::condition_variable_any wake_;
  std::vector<std::pair<void *, std::size_t>> queue_ QEL_GUARDED_BY(lock_);
  bool stop_ QEL_GUARDED_BY(lock_) = false;
  bool failed_ = false;  // the thread would not start (the poster's alone)
  dns__thread thread_;
};

}  // namespace qeldb

#include "onthreads.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

// Each pooled thread waits on a slot of its own, so that a wake reaches the
// one thread it is for.
struct dns__poolslot {
  std::mutex lock;
  std::condition_variable wake, done;
  std::function<void()> work;  // set: to run
  bool running = false;        // taken and not yet joined
  bool idle = false;           // in the pool's list (under the pool's lock)
};

namespace {

// A thread idle this long ends: a daemon keeps no threads between loads.
constexpr auto kIdle = std::chrono::seconds(2);

struct pool {
  std::mutex lock;
  std::vector<dns__poolslot *> idle;
};

// Never destroyed: idle threads may still wait on it as the process exits.
pool &thepool() {
  static pool *p = new pool;
  return *p;
}

void serve(dns__poolslot *s) {
  pool &p = thepool();
  std::unique_lock l(s->lock);
  for (;;) {
    if (!s->wake.wait_for(l, kIdle, [s] { return static_cast<bool>(s->work); })) {
      l.unlock();
      {
        std::lock_guard pl(p.lock);
        if (s->idle) {  // still unasked for: leave the pool
          std::erase(p.idle, s);
          break;
        }
      }
      l.lock();  // taken as it timed out: its work comes
      continue;
    }
    std::function<void()> w = std::move(s->work);
    s->work = nullptr;
    l.unlock();
    w();  // work that throws ends the process, as on a thread of its own
    w = nullptr;
    l.lock();
    s->running = false;
    s->done.notify_one();
  }
  delete s;
}

}  // namespace

dns__thread::dns__thread(std::function<void()> work) {
  pool &p = thepool();
  dns__poolslot *s = nullptr;
  {
    std::lock_guard pl(p.lock);
    if (!p.idle.empty()) {
      s = p.idle.back();
      p.idle.pop_back();
      s->idle = false;
    }
  }
  if (s == nullptr) {
    auto fresh = std::make_unique<dns__poolslot>();
    std::thread(serve, fresh.get()).detach();  // throws std::system_error, as std::thread
    s = fresh.release();
  }
  {
    std::lock_guard l(s->lock);
    s->work = std::move(work);
    s->running = true;
  }
  s->wake.notify_one();
  slot_ = s;
}

dns__thread &dns__thread::operator=(dns__thread &&o) noexcept {
  if (slot_ != nullptr) std::terminate();  // as std::thread's
  slot_ = o.slot_;
  o.slot_ = nullptr;
  return *this;
}

dns__thread::~dns__thread() {
  if (slot_ != nullptr) std::terminate();  // as std::thread's
}

void dns__thread::join() {
  if (slot_ == nullptr) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
  dns__poolslot *s = slot_;
  slot_ = nullptr;
  {
    std::unique_lock l(s->lock);
    s->done.wait(l, [s] { return !s->running; });
  }
  pool &p = thepool();
  std::lock_guard pl(p.lock);
  s->idle = true;
  p.idle.push_back(s);
}

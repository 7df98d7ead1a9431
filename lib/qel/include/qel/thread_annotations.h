// Locks the compiler checks: a mutex, a shared mutex and their guards carry
// clang's capability attributes, so a build with -Wthread-safety proves that
// each field marked QEL_GUARDED_BY(m) is touched only with m held, and that a
// function marked QEL_REQUIRES(m) is called only with it. Under other
// compilers the marks are empty and the types are the standard ones.
//
//   struct counter { qel::mutex lock; int n QEL_GUARDED_BY(lock) = 0; };
//   void bump(counter &c) { qel::lock_guard g(c.lock); ++c.n; }
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define QEL_TSA(x) __attribute__((x))
#else
#define QEL_TSA(x)
#endif

#define QEL_CAPABILITY(x) QEL_TSA(capability(x))
#define QEL_SCOPED_CAPABILITY QEL_TSA(scoped_lockable)
#define QEL_GUARDED_BY(x) QEL_TSA(guarded_by(x))
#define QEL_PT_GUARDED_BY(x) QEL_TSA(pt_guarded_by(x))
#define QEL_ACQUIRED_BEFORE(...) QEL_TSA(acquired_before(__VA_ARGS__))
#define QEL_REQUIRES(...) QEL_TSA(requires_capability(__VA_ARGS__))
#define QEL_REQUIRES_SHARED(...) QEL_TSA(requires_shared_capability(__VA_ARGS__))
#define QEL_ACQUIRE(...) QEL_TSA(acquire_capability(__VA_ARGS__))
#define QEL_ACQUIRE_SHARED(...) QEL_TSA(acquire_shared_capability(__VA_ARGS__))
#define QEL_RELEASE(...) QEL_TSA(release_capability(__VA_ARGS__))
#define QEL_RELEASE_SHARED(...) QEL_TSA(release_shared_capability(__VA_ARGS__))
#define QEL_TRY_ACQUIRE(...) QEL_TSA(try_acquire_capability(__VA_ARGS__))
#define QEL_TRY_ACQUIRE_SHARED(...) QEL_TSA(try_acquire_shared_capability(__VA_ARGS__))
#define QEL_EXCLUDES(...) QEL_TSA(locks_excluded(__VA_ARGS__))
#define QEL_ASSERT_CAPABILITY(x) QEL_TSA(assert_capability(x))
#define QEL_RETURN_CAPABILITY(x) QEL_TSA(lock_returned(x))
#define QEL_NO_THREAD_SAFETY_ANALYSIS QEL_TSA(no_thread_safety_analysis)

// The rule "written only in exclusive mode": the field changes only while the
// task manager runs the exclusive task alone (or before the object is shared),
// and tasks read it without a lock. No capability expresses lock-free reads,
// so the compiler does not check this one; the mark names the rule at every
// field it covers (put it first, so it covers each name of the declaration),
// and `grep -rn QEL_WRITTEN_IN_EXCLUSIVE_MODE` lists them.
#if defined(__clang__)
#define QEL_WRITTEN_IN_EXCLUSIVE_MODE [[clang::annotate("written only in exclusive mode")]]
#else
#define QEL_WRITTEN_IN_EXCLUSIVE_MODE
#endif

namespace qel {

#if defined(__SANITIZE_THREAD__)
#define QEL_MUTEX_STD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QEL_MUTEX_STD 1
#endif
#endif

// A lock taken and let go inline: one locked instruction each way while
// nobody waits (the C library's took some 50 instructions and two calls a
// pair, on every datagram's socket lock), a futex wait and wake when someone
// does. The thread sanitizer knows only the standard one.
class QEL_CAPABILITY("mutex") mutex {
 public:
#ifdef QEL_MUTEX_STD
  void lock() QEL_ACQUIRE() { m_.lock(); }
  void unlock() QEL_RELEASE() { m_.unlock(); }
  bool try_lock() QEL_TRY_ACQUIRE(true) { return m_.try_lock(); }
#else
  void lock() QEL_ACQUIRE() {
    int free = 0;
    if (!state_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed))
      [[unlikely]] lock_contended();
  }
  void unlock() QEL_RELEASE() {
    if (state_.exchange(0, std::memory_order_release) == 2) [[unlikely]] wake_one();
  }
  bool try_lock() QEL_TRY_ACQUIRE(true) {
    int free = 0;
    return state_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
#endif
  // Tells the analysis the caller holds it, where the code cannot show it
  // (a callback run under the lock of its caller).
  void assert_held() const QEL_ASSERT_CAPABILITY(this) {}

 private:
#ifdef QEL_MUTEX_STD
  std::mutex m_;
#else
  [[gnu::cold]] void lock_contended();
  [[gnu::cold]] void wake_one();
  std::atomic<int> state_{0};  // 0 free, 1 held, 2 held and someone may wait
  // The standard mutex's size, so that the structures holding one keep the
  // layout their hot fields were ordered in (the 4-byte lock moved them and
  // cost some 20 more simulated instruction misses a query).
  char pad_[sizeof(std::mutex) - sizeof(std::atomic<int>)]{};
#endif
};

class QEL_CAPABILITY("shared_mutex") shared_mutex {
 public:
  void lock() QEL_ACQUIRE() { m_.lock(); }
  void unlock() QEL_RELEASE() { m_.unlock(); }
  bool try_lock() QEL_TRY_ACQUIRE(true) { return m_.try_lock(); }
  void lock_shared() QEL_ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() QEL_RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds m for the scope. With std::adopt_lock it takes over a lock the
// caller already holds.
template <class M>
class QEL_SCOPED_CAPABILITY lock_guard {
 public:
  explicit lock_guard(M &m) QEL_ACQUIRE(m) : m_(m) { m_.lock(); }
  lock_guard(M &m, std::adopt_lock_t) QEL_REQUIRES(m) : m_(m) {}
  ~lock_guard() QEL_RELEASE() { m_.unlock(); }
  lock_guard(const lock_guard &) = delete;
  lock_guard &operator=(const lock_guard &) = delete;

 private:
  M &m_;
};

// Holds a and b for the scope, taken without deadlock in either order.
template <class M>
class QEL_SCOPED_CAPABILITY scoped_lock {
 public:
  scoped_lock(M &a, M &b) QEL_ACQUIRE(a, b) : a_(a), b_(b) { std::lock(a_, b_); }
  ~scoped_lock() QEL_RELEASE() {
    a_.unlock();
    b_.unlock();
  }
  scoped_lock(const scoped_lock &) = delete;
  scoped_lock &operator=(const scoped_lock &) = delete;

 private:
  M &a_, &b_;
};

// Holds m exclusively, and may let it go and take it again within the scope
// (also the lock a condition variable waits on: std::condition_variable_any).
template <class M>
class QEL_SCOPED_CAPABILITY unique_lock {
 public:
  explicit unique_lock(M &m) QEL_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~unique_lock() QEL_RELEASE() {
    if (owns_) m_.unlock();
  }
  void lock() QEL_ACQUIRE() {
    m_.lock();
    owns_ = true;
  }
  void unlock() QEL_RELEASE() {
    owns_ = false;
    m_.unlock();
  }
  unique_lock(const unique_lock &) = delete;
  unique_lock &operator=(const unique_lock &) = delete;

 private:
  M &m_;
  bool owns_ = true;
};

// Holds m shared for the scope, and may let it go early.
template <class M>
class QEL_SCOPED_CAPABILITY shared_lock {
 public:
  explicit shared_lock(M &m) QEL_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~shared_lock() QEL_RELEASE() {
    if (owns_) m_.unlock_shared();
  }
  void unlock() QEL_RELEASE() {
    owns_ = false;
    m_.unlock_shared();
  }
  shared_lock(const shared_lock &) = delete;
  shared_lock &operator=(const shared_lock &) = delete;

 private:
  M &m_;
  bool owns_ = true;
};

}  // namespace qel

// The waits of qel::mutex: the inline paths in thread_annotations.h take and
// let go of a free lock; a taker that finds it held sleeps on the futex of
// its state, and the holder that lets go of a lock someone may wait for
// wakes one of them.
#include <qel/thread_annotations.h>

#ifndef QEL_MUTEX_STD

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qel {

namespace {

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
int *word(std::atomic<int> &a) { return reinterpret_cast<int *>(&a); }

}  // namespace

void mutex::lock_contended() {
  // Marked as waited for before sleeping, so that the holder's unlock wakes
  // someone; a woken taker marks it again, as others may still wait.
  while (state_.exchange(2, std::memory_order_acquire) != 0)
    (void)syscall(SYS_futex, word(state_), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
}

void mutex::wake_one() { (void)syscall(SYS_futex, word(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

}  // namespace qel

#endif

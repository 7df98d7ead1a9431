// Internals of the task manager shared with the other managers of the run
// time (XML render, socket and timer managers). Not installed.
#pragma once

#include <qel/task.h>
#include <qel/taskmgr.h>

#include <atomic>
#include <cstddef>
#include <new>

namespace asio {
class io_context;
}

qel_mem_t *qel__taskmgr_mctx(qel_taskmgr_t *m);
unsigned int qel__task_references(qel_task_t *t);
const char *qel__task_statename(qel_task_t *t);
unsigned int qel__task_quantum(qel_task_t *t);
void qel__taskmgr_foreach(qel_taskmgr_t *m, void (*fn)(qel_task_t *, void *), void *arg);
unsigned int qel__taskmgr_running(qel_taskmgr_t *m);
unsigned int qel__taskmgr_defaultquantum(qel_taskmgr_t *m);
qel_task_t *qel__task_current();
// One function run by every worker of the manager after each turn of a
// task. Setting the same one again is a no-op; a manager has at most one.
void qel__taskmgr_setturnhook(qel_taskmgr_t *m, void (*hook)());

// The event loop of a worker: sockets wait for readiness on the loop of the
// worker their task lives on, so that worker reads, runs the task and sends
// without another thread in between. A loop outlives its task manager while
// sockets still hold it (a thread of its own then keeps it turning).
struct qel__loop;
// The loop of the task's home worker, attached for the caller.
qel__loop *qel__task_loop(qel_task_t *t);
void qel__loop_detach(qel__loop **loopp);
asio::io_context &qel__loop_io(qel__loop *loop);
// The loop's io_uring (uring_p.h), made on first use; null when none can be had.
struct qel__uring;
qel__uring *qel__loop_uring(qel__loop *loop);
// The loop of the calling worker thread (not attached), or null.
qel__loop *qel__current_loop();

// Room for one Asio handler at a time. Asio allocates the memory of every
// wait and post; one made outside the loop's own run (from a task's event,
// or by another thread) goes to the heap each time unless the handler names
// an allocator. A handler that does not fit, or comes while the room is
// taken, still gets heap memory.
struct qel__handler_slot {
  static constexpr std::size_t SIZE = 256;
  alignas(std::max_align_t) unsigned char room[SIZE];
  std::atomic<bool> taken{false};

  void *get(std::size_t n) {
    bool expected = false;
    if (n <= SIZE && taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) return room;
    return ::operator new(n);
  }
  void put(void *p) {
    if (p == room)
      taken.store(false, std::memory_order_release);
    else
      ::operator delete(p);
  }
};

template <class T>
struct qel__slot_allocator {
  using value_type = T;
  qel__handler_slot *slot;
  explicit qel__slot_allocator(qel__handler_slot *s) noexcept : slot(s) {}
  template <class U>
  qel__slot_allocator(const qel__slot_allocator<U> &other) noexcept : slot(other.slot) {}
  T *allocate(std::size_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    return static_cast<T *>(slot->get(n * sizeof(T)));
  }
  void deallocate(T *p, std::size_t) noexcept { slot->put(p); }
  template <class U>
  bool operator==(const qel__slot_allocator<U> &other) const noexcept {
    return slot == other.slot;
  }
  template <class U>
  bool operator!=(const qel__slot_allocator<U> &other) const noexcept {
    return slot != other.slot;
  }
};

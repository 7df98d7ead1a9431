// An io_uring of a worker's event loop, through the raw system calls: the
// socket layer hands it the receives of sockets that live for one exchange
// (a datagram socket connected to one peer), which then never join the
// loop's epoll set (and close without leaving it). The ring's own
// descriptor waits in that set, so its completions are reaped on the thread
// that turns the loop, where the worker waits anyway. Submissions made in a
// task's turn leave together at the end of the turn (one system call for
// all of them); others at once. Not installed.
#pragma once

#include <cstddef>

struct qel__loop;
struct qel__uring;

// An operation on a ring. `complete` runs on the thread that turns the
// ring's loop, with the result (bytes, or -errno), exactly once, unless the
// loop goes first (then never: its owner has gone before it).
struct qel__uring_op {
  void (*complete)(qel__uring_op *op, int result) = nullptr;
};

// Whether rings can be had in this process (probed once: the kernel may
// lack them, forbid them or lack an operation used here).
bool qel__uring_available();

// A ring for the loop, waiting in its reactor; null when none can be made.
qel__uring *qel__uring_create(qel__loop *loop);
// After the loop's reactor went: only the ring's memory and descriptor are left.
void qel__uring_destroy(qel__uring *ring);

// Each queues one operation; with `defer` it leaves at the calling thread's
// next qel__uring_flush_thread (the end of its task's turn, for a thread
// that turns the ring's loop), else at once. False when it cannot be queued.
// A receive of up to `length` bytes on fd (with MSG_TRUNC: the result is the
// datagram's whole length).
[[nodiscard]] bool qel__uring_recv(qel__uring *ring, int fd, void *buffer, std::size_t length, qel__uring_op *op,
                                   bool defer);
// Asks the kernel to cancel op, which then completes (-ECANCELED, or with
// what it got before the cancel reached it).
[[nodiscard]] bool qel__uring_cancel(qel__uring *ring, qel__uring_op *op, bool defer);

// Whether the ring holds operations not yet submitted, or completions not
// yet made (tests: whether the sockets have come to rest).
bool qel__uring_busy(qel__uring *ring);

// Submits what is queued, whoever deferred it.
void qel__uring_submit(qel__uring *ring);
// Submits what the calling thread deferred.
void qel__uring_flush_thread();

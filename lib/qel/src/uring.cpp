// A worker loop's io_uring (see uring_p.h), set up and driven with the raw
// system calls: the rings are mapped once, submissions are written under the
// ring's lock and leave with one io_uring_enter, and completions are read
// from the mapped queue by an operation that stays queued on the loop's
// reactor for the ring's whole life, so the reactor runs it on every
// readiness of the ring's descriptor.
#define ASIO_STANDALONE 1
#include <asio.hpp>

#include <qel/thread_annotations.h>

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "task_p.h"
#include "uring_p.h"

namespace {

// Submission slots (completions get twice as many); a ring past this waits
// for the kernel to take what it has before it queues more.
constexpr unsigned int ENTRIES = 256;

int sys_setup(unsigned int entries, struct io_uring_params *p) {
  return static_cast<int>(::syscall(__NR_io_uring_setup, entries, p));
}

int sys_enter(int fd, unsigned int submit, unsigned int wait, unsigned int flags) {
  return static_cast<int>(::syscall(__NR_io_uring_enter, fd, submit, wait, flags, nullptr, 0));
}

int sys_register(int fd, unsigned int opcode, void *arg, unsigned int nargs) {
  return static_cast<int>(::syscall(__NR_io_uring_register, fd, opcode, arg, nargs));
}

unsigned int load_acquire(const unsigned int *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store_release(unsigned int *p, unsigned int v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// The mapped rings of one io_uring descriptor.
struct mapping {
  int fd = -1;
  void *sq = MAP_FAILED, *cq = MAP_FAILED, *sqes = MAP_FAILED;
  std::size_t sqlen = 0, cqlen = 0, sqeslen = 0;
  struct io_uring_params params{};

  bool open(unsigned int entries, unsigned int flags) {
    params = {};
    params.flags = flags;
    fd = sys_setup(entries, &params);
    if (fd < 0) return false;
    sqlen = params.sq_off.array + params.sq_entries * sizeof(unsigned int);
    cqlen = params.cq_off.cqes + params.cq_entries * sizeof(struct io_uring_cqe);
    if ((params.features & IORING_FEAT_SINGLE_MMAP) != 0) sqlen = cqlen = std::max(sqlen, cqlen);
    sq = ::mmap(nullptr, sqlen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQ_RING);
    if (sq == MAP_FAILED) return false;
    if ((params.features & IORING_FEAT_SINGLE_MMAP) != 0) {
      cq = sq;
    } else {
      cq = ::mmap(nullptr, cqlen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_CQ_RING);
      if (cq == MAP_FAILED) return false;
    }
    sqeslen = params.sq_entries * sizeof(struct io_uring_sqe);
    sqes = ::mmap(nullptr, sqeslen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQES);
    return sqes != MAP_FAILED;
  }
  void close() {
    if (sqes != MAP_FAILED) ::munmap(sqes, sqeslen);
    if (cq != MAP_FAILED && cq != sq) ::munmap(cq, cqlen);
    if (sq != MAP_FAILED) ::munmap(sq, sqlen);
    sq = cq = sqes = MAP_FAILED;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  template <class T>
  T *at(void *base, unsigned int offset) {
    return reinterpret_cast<T *>(static_cast<unsigned char *>(base) + offset);
  }
};

// Whether the kernel gives what the rings here need: the operations, and
// completions that are never dropped and may be skipped on success.
bool probe() {
  mapping m;
  if (!m.open(4, 0)) {
    m.close();
    return false;
  }
  constexpr unsigned int FEATURES = IORING_FEAT_SINGLE_MMAP | IORING_FEAT_NODROP | IORING_FEAT_CQE_SKIP;
  bool ok = (m.params.features & FEATURES) == FEATURES;
  std::size_t size = sizeof(struct io_uring_probe) + 256 * sizeof(struct io_uring_probe_op);
  auto *p = static_cast<struct io_uring_probe *>(std::calloc(1, size));
  if (p == nullptr || sys_register(m.fd, IORING_REGISTER_PROBE, p, 256) < 0) ok = false;
  for (unsigned int op : {IORING_OP_RECV, IORING_OP_ASYNC_CANCEL})
    if (ok && (op > p->last_op || (p->ops[op].flags & IO_URING_OP_SUPPORTED) == 0)) ok = false;
  std::free(p);
  m.close();
  return ok;
}

}  // namespace

// Queued on the loop's reactor for the ring's life (perform never says
// done): each readiness of the ring's descriptor reaps its completions.
struct ring_wait : asio::detail::reactor_op {
  qel__uring *ring = nullptr;
  ring_wait() : reactor_op(asio::error_code(), &ring_wait::perform, &ring_wait::complete) {}
  static status perform(reactor_op *base);
  // Only when the loop goes (the ring is still there then, see qel__uring_destroy).
  static void complete(void *, asio::detail::scheduler_operation *, const asio::error_code &, std::size_t) {}
};

struct qel__uring {
  mapping map;
  qel::mutex lock;  // the submission side
  unsigned int *sqhead = nullptr, *sqtail = nullptr, *sqflags = nullptr, *sqarray = nullptr;
  unsigned int sqmask = 0, sqentries = 0;
  struct io_uring_sqe *sqes = nullptr;
  unsigned int unsubmitted QEL_GUARDED_BY(lock) = 0;  // written to the queue, not yet entered
  // Counts what was written to the queue. The reaper reads it before it
  // takes completions: what the kernel carries from a submission to its
  // completion then happens before, also for a race detector.
  std::atomic<unsigned int> published{0};
  // The completion side, read by the reactor's operation only.
  unsigned int *cqhead = nullptr, *cqtail = nullptr, cqmask = 0;
  struct io_uring_cqe *cqes = nullptr;
  ring_wait wait;
  asio::detail::reactor::per_descriptor_data rdata{};

  // Hands what is queued to the kernel. What it cannot take now (it is
  // short of memory, or holds completions nobody reaped) stays queued for
  // the next call.
  void submit_locked() QEL_REQUIRES(lock) {
    while (unsubmitted > 0) {
      int n = sys_enter(map.fd, unsubmitted, 0, 0);
      if (n > 0) {
        unsubmitted -= std::min(unsubmitted, static_cast<unsigned int>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }

  // A cleared submission slot, or null when the queue stays full.
  struct io_uring_sqe *slot_locked() QEL_REQUIRES(lock) {
    unsigned int tail = *sqtail;
    if (tail - load_acquire(sqhead) >= sqentries) {
      submit_locked();
      if (tail - load_acquire(sqhead) >= sqentries) return nullptr;
    }
    struct io_uring_sqe *sqe = &sqes[tail & sqmask];
    std::memset(sqe, 0, sizeof(*sqe));
    return sqe;
  }

  void publish_locked() QEL_REQUIRES(lock) {
    unsigned int tail = *sqtail;
    sqarray[tail & sqmask] = tail & sqmask;
    store_release(sqtail, tail + 1);
    unsubmitted++;
    published.fetch_add(1, std::memory_order_release);
  }

  void reap() {
    for (;;) {
      unsigned int head = *cqhead;
      unsigned int tail = load_acquire(cqtail);
      (void)published.load(std::memory_order_acquire);
      while (head != tail) {
        struct io_uring_cqe *cqe = &cqes[head & cqmask];
        auto *op = reinterpret_cast<qel__uring_op *>(static_cast<std::uintptr_t>(cqe->user_data));
        if (op != nullptr) op->complete(op, cqe->res);
        // Only now: until its completion is made, the queue shows it (qel__uring_busy).
        head++;
        store_release(cqhead, head);
      }
      // Completions the queue had no room for wait in the kernel until asked.
      if ((load_acquire(sqflags) & IORING_SQ_CQ_OVERFLOW) == 0) return;
      if (sys_enter(map.fd, 0, 0, IORING_ENTER_GETEVENTS) < 0 && errno != EINTR) return;
    }
  }
};

asio::detail::reactor_op::status ring_wait::perform(reactor_op *base) {
  static_cast<ring_wait *>(base)->ring->reap();
  return not_done;
}

namespace {

// The rings this thread queued to in its task's turn.
thread_local std::vector<qel__uring *> dirty;

// Queue one operation: at once, or (defer) at the end of the turn.
bool queue(qel__uring *r, bool defer, void (*fill)(struct io_uring_sqe *, const void *), const void *arg) {
  if (defer) {
    try {
      if (std::find(dirty.begin(), dirty.end(), r) == dirty.end()) dirty.push_back(r);
    } catch (...) {
      defer = false;
    }
  }
  qel::lock_guard g(r->lock);
  struct io_uring_sqe *sqe = r->slot_locked();
  if (sqe == nullptr) return false;
  fill(sqe, arg);
  r->publish_locked();
  if (!defer) r->submit_locked();
  return true;
}

}  // namespace

bool qel__uring_available() {
  static const bool available = probe();
  return available;
}

qel__uring *qel__uring_create(qel__loop *loop) {
  if (!qel__uring_available()) return nullptr;
  auto *r = new (std::nothrow) qel__uring;
  if (r == nullptr) return nullptr;
  // A completion for a worker that is running waits for its next system
  // call (a worker makes several per query) instead of interrupting it; a
  // sleeping one is still woken. Kernels without that get the plain kind.
  constexpr unsigned int COOP = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
  if (!r->map.open(ENTRIES, IORING_SETUP_CLAMP | COOP)) {
    r->map.close();
    if (!r->map.open(ENTRIES, IORING_SETUP_CLAMP)) {
      r->map.close();
      delete r;
      return nullptr;
    }
  }
  mapping &m = r->map;
  r->sqhead = m.at<unsigned int>(m.sq, m.params.sq_off.head);
  r->sqtail = m.at<unsigned int>(m.sq, m.params.sq_off.tail);
  r->sqflags = m.at<unsigned int>(m.sq, m.params.sq_off.flags);
  r->sqarray = m.at<unsigned int>(m.sq, m.params.sq_off.array);
  r->sqmask = *m.at<unsigned int>(m.sq, m.params.sq_off.ring_mask);
  r->sqentries = *m.at<unsigned int>(m.sq, m.params.sq_off.ring_entries);
  r->sqes = static_cast<struct io_uring_sqe *>(m.sqes);
  r->cqhead = m.at<unsigned int>(m.cq, m.params.cq_off.head);
  r->cqtail = m.at<unsigned int>(m.cq, m.params.cq_off.tail);
  r->cqmask = *m.at<unsigned int>(m.cq, m.params.cq_off.ring_mask);
  r->cqes = m.at<struct io_uring_cqe>(m.cq, m.params.cq_off.cqes);
  r->wait.ring = r;
  try {
    auto &reactor = asio::use_service<asio::detail::reactor>(qel__loop_io(loop));
    reactor.init_task();
    if (reactor.register_descriptor(m.fd, r->rdata) != 0) throw std::bad_alloc();
    reactor.start_op(asio::detail::reactor::read_op, m.fd, r->rdata, &r->wait, false, false);
  } catch (...) {
    r->map.close();
    delete r;
    return nullptr;
  }
  return r;
}

void qel__uring_destroy(qel__uring *ring) {
  if (ring == nullptr) return;
  ring->map.close();  // what the kernel still held for it goes with the descriptor
  delete ring;
}

bool qel__uring_recv(qel__uring *ring, int fd, void *buffer, std::size_t length, qel__uring_op *op, bool defer) {
  struct args {
    int fd;
    void *buffer;
    std::size_t length;
    qel__uring_op *op;
  } a{fd, buffer, length, op};
  return queue(
      ring, defer,
      [](struct io_uring_sqe *sqe, const void *p) {
        auto *a = static_cast<const args *>(p);
        sqe->opcode = IORING_OP_RECV;
        sqe->fd = a->fd;
        sqe->addr = reinterpret_cast<std::uintptr_t>(a->buffer);
        sqe->len = static_cast<unsigned int>(a->length);
        sqe->msg_flags = MSG_TRUNC;
        sqe->user_data = reinterpret_cast<std::uintptr_t>(a->op);
      },
      &a);
}

bool qel__uring_cancel(qel__uring *ring, qel__uring_op *op, bool defer) {
  return queue(
      ring, defer,
      [](struct io_uring_sqe *sqe, const void *p) {
        sqe->opcode = IORING_OP_ASYNC_CANCEL;
        sqe->fd = -1;
        sqe->addr = reinterpret_cast<std::uintptr_t>(p);
        sqe->flags = IOSQE_CQE_SKIP_SUCCESS;
        sqe->user_data = 0;
      },
      op);
}

bool qel__uring_busy(qel__uring *ring) {
  {
    qel::lock_guard g(ring->lock);
    if (ring->unsubmitted > 0) return true;
  }
  // Work the kernel queued for a submitter's thread makes completions.
  if ((load_acquire(ring->sqflags) & IORING_SQ_TASKRUN) != 0) return true;
  return load_acquire(ring->cqhead) != load_acquire(ring->cqtail);
}

void qel__uring_submit(qel__uring *ring) {
  qel::lock_guard g(ring->lock);
  ring->submit_locked();
}

void qel__uring_flush_thread() {
  if (dirty.empty()) return;
  for (qel__uring *r : dirty) qel__uring_submit(r);
  dirty.clear();
}

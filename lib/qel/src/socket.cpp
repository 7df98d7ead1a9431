// Asynchronous sockets: native non-blocking descriptors whose readiness is
// awaited on an Asio loop's reactor (registered once per socket) while the
// I/O itself is done with recvmsg/sendmsg/accept4/connect, so packet
// information stays within reach.
// A socket waits on the event loop of the worker that the task of its first
// waiting operation lives on, so readiness, the I/O and that task's events
// run on one thread. An operation first tries the system call on the caller's
// thread (unless a read is known to find nothing) and queues only when it
// would block; every completion is an event sent to the task that asked,
// which the pending operation holds a reference on.
//
// Locks: a socket's lock is taken before a task's (completions are sent after
// the socket's lock is dropped) and before the reactor's own; the locks of
// the manager's socket lists are never held while a socket's is wanted.
#define ASIO_STANDALONE 1
#include <asio.hpp>

#include <qel/assertions.h>
#include <qel/list.h>
#include <qel/log.h>
#include <qel/magic.h>
#include <qel/mem.h>
#include <qel/socket.h>
#include <qel/thread_annotations.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "socket_p.h"
#include "task_p.h"
#include "uring_p.h"

#include <qel/stats.h>

namespace {

constexpr unsigned int SOCKMGR_MAGIC = QEL_MAGIC('I', 'O', 'm', 'g');
constexpr unsigned int SOCKET_MAGIC = QEL_MAGIC('I', 'O', 'i', 'o');
constexpr int ACCEPT_PAUSE_MS = 500;  // after EMFILE/ENFILE
constexpr unsigned int MAX_IOV = 64;

// Stats transports (columns of the counter grid).
enum { T_UDP4, T_UDP6, T_TCP4, T_TCP6, T_UNIX, T_FDWATCH };
enum { C_OPEN, C_OPENFAIL, C_CLOSE, C_BINDFAIL, C_CONN, C_CONNFAIL, C_ACCEPT, C_ACCEPTFAIL, C_SENDERR,
       C_RECVERR };

int counter_id(int transport, int what) {
  switch (what) {
    case C_OPEN: return transport <= T_UNIX ? transport : -1;
    case C_OPENFAIL: return transport <= T_UNIX ? 5 + transport : -1;
    case C_CLOSE: return 10 + transport;
    case C_BINDFAIL: return 16 + transport;
    case C_CONN: return 22 + transport;
    case C_CONNFAIL: return 28 + transport;
    case C_ACCEPT: return transport >= T_TCP4 && transport <= T_UNIX ? 34 + transport - T_TCP4 : -1;
    case C_ACCEPTFAIL: return transport >= T_TCP4 && transport <= T_UNIX ? 37 + transport - T_TCP4 : -1;
    case C_SENDERR: return 40 + transport;
    case C_RECVERR: return 46 + transport;
  }
  return -1;
}

int transport_of(int pf, qel_sockettype_t type) {
  if (type == qel_sockettype_unix) return T_UNIX;
  if (type == qel_sockettype_fdwatch) return T_FDWATCH;
  bool v6 = (pf == PF_INET6);
  if (type == qel_sockettype_udp) return v6 ? T_UDP6 : T_UDP4;
  return v6 ? T_TCP6 : T_TCP4;
}

qel::mutex umask_lock;  // umask is process-wide

const char TEXT_NOTASOCKET[] = "%s: not a socket; left in place";

}  // namespace


// A socket's events of the forms that allocate one (recv, recvv, send,
// sendto, sendv, accept, connect) go back here when their receiver frees
// them, and the socket's next operation takes one from here instead of the
// heap. The pool outlives its socket while events of it are still out:
// those then go to the heap when freed, and the last one takes the pool.
struct event_pool {
  static constexpr unsigned int KEEP = 4;  // free events kept at most (a stream reads and writes at once)
  qel_mem_t *mctx = nullptr;
  qel::mutex lock;
  qel_event_t *free QEL_GUARDED_BY(lock) = nullptr;  // through ev_next
  unsigned int nfree QEL_GUARDED_BY(lock) = 0;
  unsigned int out QEL_GUARDED_BY(lock) = 0;  // handed out, not yet freed
  bool closed QEL_GUARDED_BY(lock) = false;   // the socket is gone
};

// A share of a manager's sockets, under a lock of its own: sockets made and
// freed on several threads at once (a socket per outgoing query, for some)
// then seldom wait for each other. A thread lists its sockets in one shard.
struct socket_shard {
  qel::mutex lock;
  std::condition_variable_any cv;
  QEL_LIST(qel_socket_t) sockets QEL_GUARDED_BY(lock){};
  unsigned int nsockets QEL_GUARDED_BY(lock) = 0;
  // A walk over the sockets is under way: none of them is freed meanwhile.
  bool walking QEL_GUARDED_BY(lock) = false;
};

struct qel_socketmgr {
  static constexpr unsigned int SHARDS = 16;
  unsigned int magic = SOCKMGR_MAGIC;
  qel_mem_t *mctx = nullptr;
  socket_shard shards[SHARDS];
  // Of the sockets, the ones whose descriptor is still open (the limit counts
  // these): a closed socket's descriptor goes before waits still due let it
  // be freed. Raised against the limit; lowered at the close.
  std::atomic<unsigned int> nopen{0};
  unsigned int maxsocks = 0;  // set when made
  std::atomic<unsigned int> reserved{0};
  std::atomic<unsigned int> maxudp{0};
  std::atomic<qel_stats_t *> stats{nullptr};
  std::atomic<std::uint64_t> counters[qel_sockstatscounter_max] = {};
  qel__socketfake *fake = nullptr;  // tests only (socketfake.cpp)
  // Whether receives that ask for it may go through the workers' rings
  // (chosen when the manager is made).
  std::atomic<bool> use_ring{false};
};

// Datagrams read ahead with one recvmmsg and handed to the next receives: a
// busy UDP socket costs a system call per batch, not per datagram. Only for
// sockets whose receives all use regions of at most SLOT bytes (the daemon's
// clients read 4096): a longer datagram is cut there, as such a receive would
// cut it anyway. The first larger receive turns read-ahead off for good;
// what was read ahead before it is still handed out first, in order.
struct rx_ring {
  static constexpr unsigned int SLOTS = QEL_SOCKET_BATCH;
  static constexpr unsigned int SLOT = 4096;
  static constexpr unsigned int CONTROL = CMSG_SPACE(sizeof(struct in6_pktinfo)) + CMSG_SPACE(64);
  unsigned int head = 0, count = 0;
  // Headers the last read may have written (those of the datagrams it took
  // and the one after), set back before the next: the rest are as made.
  unsigned int filled = SLOTS;
  struct mmsghdr msgs[SLOTS];
  struct iovec iov[SLOTS];
  struct sockaddr_storage from[SLOTS];
  alignas(struct cmsghdr) unsigned char control[SLOTS][CONTROL];
  unsigned char data[SLOTS][SLOT];
};

// Datagrams that sendto2 was asked to send at once, from a task's event,
// gathered and sent with one sendmmsg when the worker ends that task's turn
// (or when the batch is full). The caller's buffer is copied, so it may be
// reused as soon as sendto2 returns; order on the socket is kept, since any
// other send flushes the batch first. A datagram may also be written in place
// (qel_socket_sendreserve): the slot after the others is then held by that
// worker thread until its turn ends (tx_held), and a datagram written there
// joins the batch only when committed. While it is held, only that thread
// adds to the batch; other senders go the usual way.
struct tx_batch {
  static constexpr unsigned int SLOTS = QEL_SOCKET_BATCH;
  static constexpr unsigned int SLOT = 4096;
  static constexpr unsigned int CONTROL = CMSG_SPACE(sizeof(struct in6_pktinfo));
  unsigned int count = 0;
  // The slot held, SLOTS when none is. Written under the socket's lock; read
  // without it only by the holder, while nobody else may write it.
  unsigned int reserved = SLOTS;
  unsigned int len[SLOTS];
  bool has_addr[SLOTS];
  bool has_pktinfo[SLOTS];
  qel_sockaddr_t addr[SLOTS];
  struct in6_pktinfo pktinfo[SLOTS];
  alignas(struct cmsghdr) unsigned char control[SLOTS][CONTROL];
  unsigned char data[SLOTS][SLOT];
};

// One pending operation: its event (which carries the region or buffer list,
// a send's destination, the progress and the result), the task it is for, and
// what else a send must keep. Small, as each receive moves one about a few
// times: the destination stays in the event.
struct sock_op {
  qel_task_t *task = nullptr;
  bool task_ref = false;  // task is a reference of the operation's own (else the caller's, borrowed)
  qel_socketevent_t *ev = nullptr;
  bool uselist = false;
  unsigned int flags = 0;
  bool has_address = false;  // ev->address is the destination
  bool has_pktinfo = false;
  struct in6_pktinfo pktinfo{};
  std::vector<unsigned char> copy;  // a datagram that had to wait
  bool in_ring = false;  // a receive the ring has: the kernel's until it completes
};

// A socket's pending operations of one kind, first in first out. The slots
// are kept when operations leave, so steady traffic reuses them instead of
// allocating for each operation.
class op_queue {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  sock_op &front() { return at(0); }
  void pop_front() {
    at(0) = sock_op();
    head_ = (head_ + 1) & (slots_.size() - 1);
    count_--;
  }
  void push_back(sock_op &&op) {
    if (count_ == slots_.size()) grow();
    at(count_) = std::move(op);
    count_++;
  }
  // Hands every operation `take` picks to `sink`, in order; the others stay, in order.
  template <class Take, class Sink>
  void extract_if(Take take, Sink sink) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; i++) {
      if (take(at(i))) {
        sink(std::move(at(i)));
      } else {
        if (kept != i) at(kept) = std::move(at(i));
        kept++;
      }
    }
    for (std::size_t i = kept; i < count_; i++) at(i) = sock_op();
    count_ = kept;
  }

 private:
  sock_op &at(std::size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  void grow() {
    std::vector<sock_op> bigger(slots_.empty() ? 4 : slots_.size() * 2);
    for (std::size_t i = 0; i < count_; i++) bigger[i] = std::move(at(i));
    slots_.swap(bigger);
    head_ = 0;
  }
  std::vector<sock_op> slots_;  // a power of two in size
  std::size_t head_ = 0, count_ = 0;
};

// Operations finished under a socket's lock, delivered once it is released.
// A turn finishes one or two as a rule: those stay inline, a burst spills
// onto the heap.
class completions {
 public:
  completions() = default;
  completions(const completions &) = delete;
  completions &operator=(const completions &) = delete;
  ~completions() { drop(); }
  void push_back(sock_op &&op) {
    if (n_ < INLINE)
      new (&inline_[n_++]) sock_op(std::move(op));
    else
      spill_.push_back(std::move(op));
  }
  template <class F>
  void for_each(F f) {
    for (std::size_t i = 0; i < n_; i++) f(at(i));
    for (sock_op &op : spill_) f(op);
  }
  // Every one has gone to its task.
  void clear() {
    drop();
    spill_.clear();
    if (fake_ != nullptr) qel__socketfake_delivered(fake_, counted_);
    fake_ = nullptr;
    counted_ = 0;
  }
  // Tests only: a fake manager counts this completion as on its way until then.
  void count_for(qel__socketfake *fake) {
    qel__socketfake_finished(fake);
    fake_ = fake;
    counted_++;
  }

 private:
  static constexpr std::size_t INLINE = 4;
  // Raw room, an operation made in it only as it finishes: every receive
  // makes one of these, and most finish a single operation.
  struct alignas(sock_op) room {
    unsigned char bytes[sizeof(sock_op)];
  };
  sock_op &at(std::size_t i) { return *std::launder(reinterpret_cast<sock_op *>(&inline_[i])); }
  void drop() {
    for (std::size_t i = 0; i < n_; i++) at(i).~sock_op();
    n_ = 0;
  }
  room inline_[INLINE];
  std::size_t n_ = 0;
  std::vector<sock_op> spill_;
  qel__socketfake *fake_ = nullptr;
  unsigned int counted_ = 0;
};

namespace {
void on_ready(qel_socket_t *s, bool readable, const asio::error_code &ec);
}  // namespace

// A socket's readiness wait, handed straight to its loop's reactor: the
// descriptor is registered there once, and a wait is this operation, kept in
// the socket, so waiting costs neither an allocation nor a system call. (Asio's
// descriptor objects change the epoll registration for every wait, set the
// descriptor non-blocking at the first and take it out of the epoll set
// before it closes: a socket per query paid all three every time.)
// Readiness that came while no wait was queued is not lost: the reactor then
// calls perform on the starting thread, before it queues the wait, which
// records it in `hit`. Called by the loop, perform means readiness came.
// This is the reactor interface of the packaged Asio (1.22); a later one that
// changes it fails to compile here.
static_assert(ASIO_VERSION >= 102200, "the socket layer uses the reactor interface of Asio 1.22");
struct sock_wait : asio::detail::reactor_op {
  qel_socket_t *sock = nullptr;
  bool readable = false;
  bool hit = false;
  static thread_local sock_wait *starting;  // the wait this thread is queueing

  sock_wait() : reactor_op(asio::error_code(), &sock_wait::perform, &sock_wait::complete) {}

  static status perform(reactor_op *base) {
    auto *w = static_cast<sock_wait *>(base);
    if (starting == w) {
      w->hit = true;
      return not_done;  // queued: the caller looks again itself
    }
    return done_and_exhausted;
  }
  static void complete(void *owner, asio::detail::scheduler_operation *base, const asio::error_code &, std::size_t) {
    if (owner == nullptr) return;  // the loop is going: no socket waits on it by then
    auto *w = static_cast<sock_wait *>(base);
    asio::error_code ec = w->ec_;
    w->ec_ = asio::error_code();
    on_ready(w->sock, w->readable, ec);
  }
};

thread_local sock_wait *sock_wait::starting = nullptr;

// On the loop's own executor type: its waits need no look at the executor's
// dynamic type, which a sanitizer cannot check once descriptors ran out.
using pause_timer_t = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                                 asio::io_context::executor_type>;

struct qel_socket {
  unsigned int magic = SOCKET_MAGIC;
  qel_socketmgr_t *manager = nullptr;
  qel::mutex lock;
  int fd = -1;
  int pf = 0;
  qel_sockettype_t type = qel_sockettype_udp;
  unsigned int references QEL_GUARDED_BY(lock) = 1;
  unsigned int waits QEL_GUARDED_BY(lock) = 0;  // armed readiness waits and timers
  bool closing QEL_GUARDED_BY(lock) = false;
  bool bound QEL_GUARDED_BY(lock) = false, listening QEL_GUARDED_BY(lock) = false,
       connected QEL_GUARDED_BY(lock) = false, connecting QEL_GUARDED_BY(lock) = false;
  qel_sockaddr_t peer{};  // of a connected stream: the source of every read
  bool reuseport = false, reuseaddr = false, v6only = false;
  bool dupped = false;
  int claimfd = -1;  // holds the address's claim (see claim_address) while bound
  bool read_armed QEL_GUARDED_BY(lock) = false, write_armed QEL_GUARDED_BY(lock) = false,
       accept_paused QEL_GUARDED_BY(lock) = false;
  // Whether a read may find something: false once a read would block while
  // the read wait was armed, true again when readiness comes.
  bool maybe_readable QEL_GUARDED_BY(lock) = true;
  // A datagram socket connected to its peer and not yet sent on: no reply can be there.
  bool quiet QEL_GUARDED_BY(lock) = false;
  bool sent QEL_GUARDED_BY(lock) = false;
  bool fd_shared QEL_GUARDED_BY(lock) = false;  // another descriptor refers to the same open socket (dup)
  sock_wait read_wait, write_wait;
  qel__loop *loop = nullptr;  // with reactor, from the first wait on
  asio::detail::reactor *reactor = nullptr;
  asio::detail::reactor::per_descriptor_data rdata{};
  std::unique_ptr<pause_timer_t> pause_timer;  // of a listener, for accepting to pause
  rx_ring *ring QEL_GUARDED_BY(lock) = nullptr;  // UDP read-ahead, made on first use
  bool no_readahead QEL_GUARDED_BY(lock) = false;  // a receive wanted more than a slot holds
  tx_batch *tx QEL_GUARDED_BY(lock) = nullptr;     // datagrams waiting for the end of a turn
  event_pool *events QEL_GUARDED_BY(lock) = nullptr;  // made by the first operation that needs an event
  op_queue recvq QEL_GUARDED_BY(lock), sendq QEL_GUARDED_BY(lock), acceptq QEL_GUARDED_BY(lock),
      connectq QEL_GUARDED_BY(lock);
  // A connected datagram socket whose receives asked for the ring read
  // through the ring of its first receiver's loop (held), never joining the
  // loop's epoll set: the front of recvq is then in the ring (ring_busy)
  // until `rop` completes, which counts as a wait.
  struct ring_recv : qel__uring_op {
    qel_socket_t *sock = nullptr;
  } rop;
  qel__loop *ringloop QEL_GUARDED_BY(lock) = nullptr;
  qel__uring *uring QEL_GUARDED_BY(lock) = nullptr;
  bool ring_busy QEL_GUARDED_BY(lock) = false;
  bool ring_cancel QEL_GUARDED_BY(lock) = false;  // ... and completes as cancelled
  char name[16] = {};
  void *tag = nullptr;
  socket_shard *shard = nullptr;  // of the manager, where it is listed
  QEL_LINK(qel_socket_t) link{};  // on the shard's list, under its lock
};

namespace {

bool valid(const qel_socketmgr_t *m) { return QEL_MAGIC_VALID(m, SOCKMGR_MAGIC); }
bool valid(const qel_socket_t *s) { return QEL_MAGIC_VALID(s, SOCKET_MAGIC); }

void count(qel_socketmgr_t *m, int transport, int what) {
  int id = counter_id(transport, what);
  if (id < 0) return;
  m->counters[id].fetch_add(1, std::memory_order_relaxed);
  qel_stats_t *st = m->stats.load(std::memory_order_acquire);
  if (st != nullptr) qel_stats_increment(st, id);
}

void count(qel_socket_t *s, int what) { count(s->manager, transport_of(s->pf, s->type), what); }

// Send each finished operation's event to its task (no socket lock held).
void deliver(completions &done) {
  done.for_each([](sock_op &op) {
    qel_event_t *ev = &op.ev->ev;
    ev->ev_attributes = (ev->ev_attributes & 0xffffu) | op.ev->attributes;
    if (op.task_ref) {
      qel_task_sendanddetach(&op.task, &ev);
    } else {
      qel_task_send(op.task, &ev);
      op.task = nullptr;
    }
  });
  done.clear();
}

void finish(completions &done, sock_op &&op, qel_result_t result) {
  op.ev->result = result;
  // The caller holds the socket (its lock or a reference).
  qel__socketfake *fake = static_cast<qel_socket_t *>(op.ev->ev.ev_sender)->manager->fake;
  if (fake != nullptr) done.count_for(fake);
  done.push_back(std::move(op));
}

void pool_delete(event_pool *pool) {
  qel_mem_deleteanddetach(pool);
}

// The memory of a pooled event, for good.
void event_release(qel_event_t *ev) {
  ev->ev_destroy = nullptr;
  ev->ev_destroy_arg = nullptr;
  qel_event_free(&ev);
}

// qel_event_free of a pooled event.
void event_recycle(qel_event_t *ev) {
  auto *pool = static_cast<event_pool *>(ev->ev_destroy_arg);
  bool keep, last;
  {
    qel::lock_guard g(pool->lock);
    pool->out--;
    keep = !pool->closed && pool->nfree < event_pool::KEEP;
    if (keep) {
      ev->ev_next = pool->free;
      pool->free = ev;
      pool->nfree++;
    }
    last = pool->closed && pool->out == 0;
  }
  if (!keep) event_release(ev);
  if (last) pool_delete(pool);
}

// The socket is going: the spare events go now, those still out when freed.
void pool_close(event_pool *pool) {
  qel_event_t *spare;
  bool last;
  {
    qel::lock_guard g(pool->lock);
    pool->closed = true;
    spare = pool->free;
    pool->free = nullptr;
    pool->nfree = 0;
    last = pool->out == 0;
  }
  while (spare != nullptr) {
    qel_event_t *ev = spare;
    spare = ev->ev_next;
    event_release(ev);
  }
  if (last) pool_delete(pool);
}

qel_socketevent_t *new_event(qel_socket_t *s, qel_eventtype_t type, qel_taskaction_t action, void *arg) {
  event_pool *pool;
  {
    qel::lock_guard g(s->lock);
    if (s->events == nullptr) {
      s->events = qel_mem_new<event_pool>(s->manager->mctx);
      if (s->events != nullptr) qel_mem_attach(s->manager->mctx, &s->events->mctx);
    }
    pool = s->events;
  }
  if (pool == nullptr) return nullptr;
  qel_event_t *ev;
  {
    qel::lock_guard g(pool->lock);
    ev = pool->free;
    if (ev != nullptr) {
      pool->free = ev->ev_next;
      pool->nfree--;
    }
    pool->out++;
  }
  if (ev != nullptr) {
    // As qel_event_allocate leaves it, on the memory (and context) it keeps.
    qel_mem_t *mctx = ev->ev_mctx;
    std::memset(static_cast<void *>(ev), 0, sizeof(qel_socketevent_t));
    ev->ev_size = sizeof(qel_socketevent_t);
    ev->ev_mctx = mctx;
    ev->ev_type = type;
    ev->ev_action = action;
    ev->ev_arg = arg;
    ev->ev_sender = s;
  } else {
    ev = qel_event_allocate(s->manager->mctx, s, type, action, arg, sizeof(qel_socketevent_t));
    if (ev == nullptr) {
      qel::lock_guard g(pool->lock);
      pool->out--;  // the caller holds the socket: the pool cannot be closed now
      return nullptr;
    }
  }
  ev->ev_destroy = event_recycle;
  ev->ev_destroy_arg = pool;
  return reinterpret_cast<qel_socketevent_t *>(ev);
}

void reset_event(qel_socketevent_t *ev, qel_socket_t *s) {
  ev->ev.ev_sender = s;
  ev->result = QEL_R_UNSET;
  ev->n = 0;
  ev->offset = 0;
  ev->attributes = 0;
  ev->newsocket = nullptr;
  std::memset(&ev->pktinfo, 0, sizeof(ev->pktinfo));
  std::memset(&ev->address, 0, sizeof(ev->address));
}

// An operation for the task; without `attach` it borrows the caller's
// reference until start_op leaves it waiting (hold_task).
sock_op make_op(qel_socket_t *s, qel_task_t *task, qel_socketevent_t *ev, bool attach = true) {
  sock_op op;
  if (attach) {
    qel_task_attach(task, &op.task);
    op.task_ref = true;
  } else {
    op.task = task;
  }
  op.ev = ev;
  reset_event(ev, s);
  return op;
}

// An operation left waiting holds a reference on its task, let go with its completion.
void hold_task(sock_op &op) {
  if (op.task_ref) return;
  qel_task_t *t = nullptr;
  qel_task_attach(op.task, &t);
  op.task_ref = true;
}

void sock_free(qel_socket_t *s);
void on_ready(qel_socket_t *s, bool readable, const asio::error_code &ec);
void process_read(qel_socket_t *s, completions &done) QEL_REQUIRES(s->lock);
void process_write(qel_socket_t *s, completions &done) QEL_REQUIRES(s->lock);

// Registers the descriptor with the reactor of the loop of the task's home
// worker; false when that cannot be done (the wait is then not armed).
bool bind_loop(qel_socket_t *s, qel_task_t *task) QEL_REQUIRES(s->lock) {
  if (s->reactor != nullptr) return true;
  qel__loop *loop = qel__task_loop(task);
  asio::detail::reactor *reactor;
  std::unique_ptr<pause_timer_t> timer;
  try {
    reactor = &asio::use_service<asio::detail::reactor>(qel__loop_io(loop));
    reactor->init_task();
    if (s->listening) timer = std::make_unique<pause_timer_t>(qel__loop_io(loop).get_executor());
  } catch (...) {
    qel__loop_detach(&loop);
    return false;
  }
  if (reactor->register_descriptor(s->fd, s->rdata) != 0) {
    reactor->cleanup_descriptor_data(s->rdata);
    qel__loop_detach(&loop);
    return false;
  }
  s->loop = loop;
  s->reactor = reactor;
  s->pause_timer = std::move(timer);
  return true;
}

// Queues the wait; true when readiness may have come since the last wait of
// that kind completed (a would-block seen before arming may be stale).
bool arm(qel_socket_t *s, bool readable, qel_task_t *task) QEL_REQUIRES(s->lock) {
  bool &armed = readable ? s->read_armed : s->write_armed;
  if (armed || s->closing || !bind_loop(s, task)) return false;
  armed = true;
  s->waits++;
  sock_wait &w = readable ? s->read_wait : s->write_wait;
  w.hit = false;
  sock_wait::starting = &w;
  s->reactor->start_op(readable ? asio::detail::reactor::read_op : asio::detail::reactor::write_op, s->fd, s->rdata,
                       &w, false, true);
  sock_wait::starting = nullptr;
  return w.hit;
}

// The read wait stays armed from the first read on, re-armed as soon as it
// fires: readiness then always finds a wait, and a read that would block
// while it is armed tells that nothing is there until the next readiness.
void on_ready(qel_socket_t *s, bool readable, const asio::error_code &ec) {
  completions done;
  bool free_now;
  {
    qel::lock_guard g(s->lock);
    s->waits--;
    (readable ? s->read_armed : s->write_armed) = false;
    if (!s->closing && !ec) {
      if (readable) {
        (void)arm(s, true, nullptr);
        s->maybe_readable = true;
        process_read(s, done);
      } else {
        process_write(s, done);
      }
    }
    free_now = s->closing && s->references == 0 && s->waits == 0;
  }
  deliver(done);
  if (free_now) sock_free(s);
}

// ---- receive ----

enum class io_status { done, again, retry };

bool soft_recv_error(int err) {
  return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH || err == EINTR ||
         err == ENOBUFS || err == EHOSTDOWN || err == ENETDOWN;
}

// Whether a receive error is swallowed and the receive retried. A UDP socket
// connected to one peer hears only about that peer, so a refusal or an
// unreachable peer is its reader's news, not noise from other traffic.
bool retry_recv_error(const qel_socket_t *s, int err) QEL_REQUIRES(s->lock) {
  if (s->connected && (err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH)) return false;
  return soft_recv_error(err);
}

// iovecs over the space still free in the operation's target.
unsigned int recv_iov(sock_op &op, struct iovec *iov, unsigned int *capacity) {
  qel_socketevent_t *ev = op.ev;
  unsigned int n = 0;
  *capacity = 0;
  if (!op.uselist) {
    iov[0].iov_base = ev->region.base + ev->n;
    iov[0].iov_len = ev->region.length - ev->n;
    *capacity = ev->region.length;
    return 1;
  }
  for (qel_buffer_t *b = ev->bufferlist.head; b != nullptr && n < MAX_IOV; b = b->link.next) {
    unsigned int avail = qel_buffer_availablelength(b);
    *capacity += avail;
    if (avail == 0) continue;
    iov[n].iov_base = qel_buffer_used(b);
    iov[n].iov_len = avail;
    n++;
  }
  *capacity += ev->n;  // what is already in (buffers' used moved)
  return n;
}

void recv_account(sock_op &op, std::size_t got) {
  qel_socketevent_t *ev = op.ev;
  if (op.uselist) {
    std::size_t left = got;
    for (qel_buffer_t *b = ev->bufferlist.head; b != nullptr && left > 0; b = b->link.next) {
      unsigned int avail = qel_buffer_availablelength(b);
      unsigned int take = left < avail ? static_cast<unsigned int>(left) : avail;
      qel_buffer_add(b, take);
      left -= take;
    }
  }
  ev->n += static_cast<unsigned int>(got);
}

void take_control(qel_socketevent_t *ev, struct msghdr *msg) {
  if ((msg->msg_flags & MSG_CTRUNC) != 0) ev->attributes |= QEL_SOCKEVENTATTR_CTRUNC;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
        c->cmsg_len >= CMSG_LEN(sizeof(struct in6_pktinfo))) {
      std::memcpy(&ev->pktinfo, CMSG_DATA(c), sizeof(struct in6_pktinfo));
      ev->attributes |= QEL_SOCKEVENTATTR_PKTINFO;
      if (IN6_IS_ADDR_MULTICAST(&ev->pktinfo.ipi6_addr)) ev->attributes |= QEL_SOCKEVENTATTR_MULTICAST;
    }
  }
}

// Read a batch into the ring. io_status::done with the ring non-empty, or
// with *result set on a hard error.
io_status ring_fill(qel_socket_t *s, qel_result_t *result) QEL_REQUIRES(s->lock) {
  if (s->ring == nullptr) {
    s->ring = qel_mem_new<rx_ring>(s->manager->mctx);
    if (s->ring == nullptr) {
      *result = QEL_R_NOMEMORY;
      return io_status::done;
    }
  }
  rx_ring &r = *s->ring;
  for (unsigned int i = 0; i < r.filled; i++) {
    r.iov[i].iov_base = r.data[i];
    r.iov[i].iov_len = rx_ring::SLOT;
    struct msghdr &m = r.msgs[i].msg_hdr;
    m = {};
    m.msg_name = &r.from[i];
    m.msg_namelen = sizeof(r.from[i]);
    m.msg_iov = &r.iov[i];
    m.msg_iovlen = 1;
    m.msg_control = r.control[i];
    m.msg_controllen = sizeof(r.control[i]);
    r.msgs[i].msg_len = 0;
  }
  int n = ::recvmmsg(s->fd, r.msgs, rx_ring::SLOTS, MSG_DONTWAIT | MSG_TRUNC, nullptr);
  r.filled = n > 0 ? std::min(static_cast<unsigned int>(n) + 1, rx_ring::SLOTS) : 1;
  if (n < 0) {
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return io_status::again;
    count(s, C_RECVERR);
    if (retry_recv_error(s, err)) return io_status::retry;
    *result = qel_result_fromerrno(err);
    return io_status::done;
  }
  if (n == 0) return io_status::again;
  r.head = 0;
  r.count = static_cast<unsigned int>(n);
  // A short batch read the socket dry: recvmmsg stops early only at a
  // would-block (an unconnected datagram socket, which alone reads ahead,
  // gets no asynchronous errors). With the read wait armed, the next
  // datagram brings readiness, so once the ring is empty the next receive
  // waits for it instead of asking the kernel again.
  if (r.count < rx_ring::SLOTS && s->read_armed) s->maybe_readable = false;
  *result = QEL_R_SUCCESS;
  return io_status::done;
}

// The next datagram of the ring into the operation's region; false when the
// ring is empty or the datagram was dropped (too large for maxudp).
bool ring_take(qel_socket_t *s, sock_op &op) QEL_REQUIRES(s->lock) {
  rx_ring *r = s->ring;
  while (r != nullptr && r->count > 0) {
    unsigned int i = r->head;
    r->head = (r->head + 1) % rx_ring::SLOTS;
    r->count--;
    struct mmsghdr &mm = r->msgs[i];
    std::size_t len = mm.msg_len;  // the whole datagram (MSG_TRUNC)
    unsigned int maxudp = s->manager->maxudp.load(std::memory_order_relaxed);
    if (maxudp != 0 && len > maxudp) continue;
    qel_socketevent_t *ev = op.ev;
    std::size_t have = len < rx_ring::SLOT ? len : rx_ring::SLOT;
    std::size_t room = ev->region.length;
    std::size_t got = have < room ? have : room;
    std::memcpy(ev->region.base, r->data[i], got);
    ev->n = static_cast<unsigned int>(got);
    if (len > got) ev->attributes |= QEL_SOCKEVENTATTR_TRUNC;
    if (qel_sockaddr_fromsockaddr(&ev->address, reinterpret_cast<struct sockaddr *>(&r->from[i]),
                                  mm.msg_hdr.msg_namelen) != QEL_R_SUCCESS)
      std::memset(&ev->address, 0, sizeof(ev->address));
    take_control(ev, &mm.msg_hdr);
    return true;
  }
  return false;
}

void tx_flush_locked(qel_socket_t *s) QEL_REQUIRES(s->lock);

io_status try_recv(qel_socket_t *s, sock_op &op, qel_result_t *result) QEL_REQUIRES(s->lock) {
  // A socket connected to one peer waits for a reply or two: nothing to read ahead.
  if (s->type == qel_sockettype_udp && (op.uselist || op.ev->region.length > rx_ring::SLOT || s->connected))
    s->no_readahead = true;
  if (s->type == qel_sockettype_udp && !op.uselist &&
      ((s->ring != nullptr && s->ring->count > 0) || !s->no_readahead)) {
    // Datagrams already read ahead go first, whatever the region.
    for (;;) {
      if (ring_take(s, op)) {
        *result = QEL_R_SUCCESS;
        return io_status::done;
      }
      if (s->no_readahead) break;  // read directly
      // The answers batched so far leave once the socket has nothing more
      // to read (or the batch is full): what came in while the last batch
      // was answered goes out in the same sendmmsg, and each sendmmsg costs
      // the kernel a wake-up of every receiver that waits for it.
      io_status st = ring_fill(s, result);
      if (st != io_status::done || *result != QEL_R_SUCCESS) {
        tx_flush_locked(s);
        return st;
      }
    }
  }
  qel_socketevent_t *ev = op.ev;
  struct iovec iov[MAX_IOV];
  unsigned int capacity;
  unsigned int niov = recv_iov(op, iov, &capacity);
  if (s->type == qel_sockettype_udp) {
    union {
      struct cmsghdr align;
      unsigned char buf[CMSG_SPACE(sizeof(struct in6_pktinfo)) + CMSG_SPACE(64)];
    } control;
    struct sockaddr_storage from;
    struct msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = iov;
    msg.msg_iovlen = niov;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof(control.buf);
    for (;;) {
      ssize_t r = ::recvmsg(s->fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
      if (r < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return io_status::again;
        count(s, C_RECVERR);
        if (retry_recv_error(s, err)) return io_status::retry;
        *result = qel_result_fromerrno(err);
        return io_status::done;
      }
      unsigned int maxudp = s->manager->maxudp.load(std::memory_order_relaxed);
      if (maxudp != 0 && static_cast<std::size_t>(r) > maxudp) {
        // As a path that loses large datagrams would: wait for the next one.
        msg.msg_namelen = sizeof(from);
        msg.msg_controllen = sizeof(control.buf);
        continue;
      }
      std::size_t got = static_cast<std::size_t>(r);
      unsigned int room = capacity - ev->n;
      if (got > room || (msg.msg_flags & MSG_TRUNC) != 0) {
        ev->attributes |= QEL_SOCKEVENTATTR_TRUNC;
        if (got > room) got = room;
      }
      recv_account(op, got);
      if (qel_sockaddr_fromsockaddr(&ev->address, reinterpret_cast<struct sockaddr *>(&from),
                                    msg.msg_namelen) != QEL_R_SUCCESS)
        std::memset(&ev->address, 0, sizeof(ev->address));
      take_control(ev, &msg);
      *result = QEL_R_SUCCESS;
      return io_status::done;
    }
  }
  // Stream: read until the wanted amount is in, EOF or would-block.
  ev->address = s->peer;
  unsigned int want = ev->minimum == 0 ? capacity : (ev->minimum < capacity ? ev->minimum : capacity);
  for (;;) {
    if (ev->n >= want || niov == 0) {
      *result = QEL_R_SUCCESS;
      return io_status::done;
    }
    struct msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = niov;
    ssize_t r = ::recvmsg(s->fd, &msg, MSG_DONTWAIT);
    if (r < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return io_status::again;
      count(s, C_RECVERR);
      *result = qel_result_fromerrno(err);
      return io_status::done;
    }
    if (r == 0) {
      *result = QEL_R_EOF;
      return io_status::done;
    }
    recv_account(op, static_cast<std::size_t>(r));
    niov = recv_iov(op, iov, &capacity);
  }
}

// ---- accept ----

qel_result_t socket_new(qel_socketmgr_t *m, int pf, qel_sockettype_t type, int fd, qel_socket_t **sp);

io_status try_accept(qel_socket_t *s, sock_op &op, qel_result_t *result) QEL_REQUIRES(s->lock) {
  for (;;) {
    struct sockaddr_storage from;
    socklen_t len = sizeof(from);
    int fd = ::accept4(s->fd, reinterpret_cast<struct sockaddr *>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return io_status::again;
      if (err == EINTR) continue;
      count(s, C_ACCEPTFAIL);
      if (err == ECONNABORTED || err == EPROTO || err == ENOBUFS || err == ENOMEM) continue;
      if (err == EMFILE || err == ENFILE) {
        // Out of descriptors: pause this listener and try again later.
        if (!bind_loop(s, op.task) || s->pause_timer == nullptr) return io_status::again;
        s->accept_paused = true;
        s->waits++;
        s->pause_timer->expires_after(std::chrono::milliseconds(ACCEPT_PAUSE_MS));
        s->pause_timer->async_wait([s](const asio::error_code &ec) {
          completions done;
          bool free_now;
          {
            qel::lock_guard g(s->lock);
            s->waits--;
            s->accept_paused = false;
            s->maybe_readable = true;  // connections may be waiting since the pause
            if (!s->closing) process_read(s, done);
            free_now = s->closing && s->references == 0 && s->waits == 0;
          }
          deliver(done);
          if (free_now) sock_free(s);
        });
        return io_status::again;
      }
      *result = qel_result_fromerrno(err);
      return io_status::done;
    }
    qel_socket_t *ns = nullptr;
    qel_result_t r = socket_new(s->manager, s->pf, s->type, fd, &ns);
    if (r != QEL_R_SUCCESS) {
      ::close(fd);  // over the limit: the peer sees a closed connection
      count(s, C_ACCEPTFAIL);
      continue;
    }
    count(ns, C_ACCEPT);
    op.ev->newsocket = ns;
    if (qel_sockaddr_fromsockaddr(&op.ev->address, reinterpret_cast<struct sockaddr *>(&from), len) !=
        QEL_R_SUCCESS)
      std::memset(&op.ev->address, 0, sizeof(op.ev->address));
    {
      qel::lock_guard g(ns->lock);  // a walk over the manager's sockets may read it already
      ns->connected = true;
      ns->peer = op.ev->address;
    }
    *result = QEL_R_SUCCESS;
    return io_status::done;
  }
}

// ---- send ----

unsigned int send_iov(sock_op &op, struct iovec *iov, std::size_t *total) {
  qel_socketevent_t *ev = op.ev;
  unsigned int n = 0;
  *total = 0;
  if (!op.copy.empty()) {
    iov[0].iov_base = op.copy.data();
    iov[0].iov_len = op.copy.size();
    *total = op.copy.size();
    return 1;
  }
  if (!op.uselist) {
    iov[0].iov_base = ev->region.base;
    iov[0].iov_len = ev->region.length;
    *total = ev->region.length;
    return 1;
  }
  for (qel_buffer_t *b = ev->bufferlist.head; b != nullptr && n < MAX_IOV; b = b->link.next) {
    unsigned int used = qel_buffer_usedlength(b);
    *total += used;
    if (used == 0) continue;
    iov[n].iov_base = qel_buffer_base(b);
    iov[n].iov_len = used;
    n++;
  }
  return n;
}

// Skip what was already written (stream sockets).
unsigned int iov_advance(struct iovec *iov, unsigned int n, std::size_t skip) {
  unsigned int i = 0;
  while (i < n && skip >= iov[i].iov_len) {
    skip -= iov[i].iov_len;
    i++;
  }
  if (i < n) {
    iov[i].iov_base = static_cast<char *>(iov[i].iov_base) + skip;
    iov[i].iov_len -= skip;
  }
  if (i > 0) std::memmove(iov, iov + i, (n - i) * sizeof(*iov));
  return n - i;
}

io_status try_send(qel_socket_t *s, sock_op &op, qel_result_t *result) QEL_REQUIRES(s->lock) {
  qel_socketevent_t *ev = op.ev;
  struct iovec iov[MAX_IOV];
  std::size_t total;
  unsigned int niov = send_iov(op, iov, &total);
  if (s->type == qel_sockettype_udp) {
    unsigned int maxudp = s->manager->maxudp.load(std::memory_order_relaxed);
    if (maxudp != 0 && total > maxudp) {
      ev->n = static_cast<unsigned int>(total);  // lost on the way, as far as anyone can tell
      *result = QEL_R_SUCCESS;
      return io_status::done;
    }
    union {
      struct cmsghdr align;
      unsigned char buf[CMSG_SPACE(sizeof(struct in6_pktinfo))];
    } control;
    struct msghdr msg{};
    if (op.has_address) {
      msg.msg_name = &ev->address.type.sa;
      msg.msg_namelen = ev->address.length;
    }
    msg.msg_iov = iov;
    msg.msg_iovlen = niov;
    if (op.has_pktinfo && s->pf == PF_INET6) {
      std::memset(&control, 0, sizeof(control));
      msg.msg_control = control.buf;
      msg.msg_controllen = sizeof(control.buf);
      struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(struct in6_pktinfo));
      std::memcpy(CMSG_DATA(c), &op.pktinfo, sizeof(struct in6_pktinfo));
    }
    for (;;) {
      ssize_t r = ::sendmsg(s->fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r >= 0) {
        ev->n = static_cast<unsigned int>(r);
        *result = QEL_R_SUCCESS;
        return io_status::done;
      }
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) return io_status::again;
      count(s, C_SENDERR);
      *result = qel_result_fromerrno(err);
      return io_status::done;
    }
  }
  for (;;) {
    if (ev->offset >= total) {
      ev->n = ev->offset;
      *result = QEL_R_SUCCESS;
      return io_status::done;
    }
    unsigned int left = iov_advance(iov, niov, ev->offset);
    struct msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = left;
    ssize_t r = ::sendmsg(s->fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0) {
      int err = errno;
      if (err == EINTR) {
        niov = send_iov(op, iov, &total);
        continue;
      }
      if (err == EAGAIN || err == EWOULDBLOCK) return io_status::again;
      count(s, C_SENDERR);
      ev->n = ev->offset;
      *result = err == EPIPE ? QEL_R_CONNECTIONRESET : qel_result_fromerrno(err);
      return io_status::done;
    }
    ev->offset += static_cast<unsigned int>(r);
    niov = send_iov(op, iov, &total);
  }
}

// ---- queue processing (socket lock held) ----

// Nothing to read for sure: the read wait is armed and no readiness came
// since a read would block (datagrams read ahead are still there to take).
bool known_empty(qel_socket_t *s) QEL_REQUIRES(s->lock) {
  return s->read_armed && !s->maybe_readable && (s->ring == nullptr || s->ring->count == 0);
}

// Runs `attempt` on the head of `q` until it would block. A would-block seen
// before the wait was armed is looked at once more when readiness came in
// between, so it is never lost; one seen while the wait was armed needs no
// second look, and a read known to find nothing is not tried at all.
template <class Attempt>
void process_queue(qel_socket_t *s, op_queue &q, bool readable, completions &done,
                   Attempt attempt) QEL_REQUIRES(s->lock) {
  bool &armed = readable ? s->read_armed : s->write_armed;
  if (readable && s->quiet && !armed && &q == &s->recvq) {
    // Wait first: what the peer sends cannot come before the first send.
    (void)arm(s, true, q.front().task);
    if (armed) s->maybe_readable = false;
  }
  bool looked_again = false;
  while (!q.empty()) {
    if (readable && s->accept_paused && &q == &s->acceptq) return;
    if (readable && known_empty(s)) {
      // Nothing more to read: the answers batched so far leave now.
      if (&q == &s->recvq) tx_flush_locked(s);
      return;
    }
    bool armed_before = armed;
    qel_result_t result = QEL_R_UNEXPECTED;
    io_status st = attempt(s, q.front(), &result);
    if (st == io_status::retry) continue;
    if (st == io_status::again) {
      if (readable && s->accept_paused) return;
      if (armed_before || looked_again) {
        if (readable && armed_before) s->maybe_readable = false;
        return;
      }
      bool hit = arm(s, readable, q.front().task);
      looked_again = true;
      if (!hit) {
        if (readable && armed) s->maybe_readable = false;
        return;
      }
      continue;
    }
    if (s->manager->fake != nullptr && &q == &s->recvq && s->type == qel_sockettype_udp)
      qel__socketfake_received(s->manager->fake, &result);
    finish(done, std::move(q.front()), result);
    q.pop_front();
  }
}

io_status try_connect(qel_socket_t *s, sock_op &op, qel_result_t *result) QEL_REQUIRES(s->lock) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
  if (err == EINPROGRESS || err == EALREADY) return io_status::again;
  s->connecting = false;
  if (err == 0) {
    s->connected = true;
    s->peer = op.ev->address;
    count(s, C_CONN);
    *result = QEL_R_SUCCESS;
  } else {
    count(s, C_CONNFAIL);
    *result = qel_result_fromerrno(err);
  }
  return io_status::done;
}

void process_read(qel_socket_t *s, completions &done) QEL_REQUIRES(s->lock) {
  if (!s->acceptq.empty()) process_queue(s, s->acceptq, true, done, try_accept);
  if (!s->recvq.empty() && !s->ring_busy) process_queue(s, s->recvq, true, done, try_recv);
}

void process_write(qel_socket_t *s, completions &done) QEL_REQUIRES(s->lock) {
  if (!s->connectq.empty()) process_queue(s, s->connectq, false, done, try_connect);
  if (!s->sendq.empty()) process_queue(s, s->sendq, false, done, try_send);
}

void cancel_queue(op_queue &q, qel_task_t *task, completions &done) {
  q.extract_if([task](const sock_op &op) { return !op.in_ring && (task == nullptr || op.task == task); },
               [&done](sock_op &&op) { finish(done, std::move(op), QEL_R_CANCELED); });
}

// ---- receives through the ring ----

void tx_flush_thread();

// Whether an operation on the socket's ring may wait for the end of the
// running task's turn: only on the thread that turns that ring's loop,
// which keeps the ring while the turn lasts.
bool ring_defer(qel_socket_t *s) QEL_REQUIRES(s->lock) {
  qel_task_t *current = qel__task_current();
  if (current == nullptr || qel__current_loop() != s->ringloop) return false;
  qel__taskmgr_setturnhook(qel_task_getmgr(current), tx_flush_thread);
  return true;
}

// The ring of the task's worker for a receive that asked for it (its loop
// attached in *loopp), or null: it goes the usual way. Made outside the
// socket's lock, since a new ring waits on the loop's reactor.
qel__uring *ring_of(qel_socket_t *s, qel_task_t *task, qel__loop **loopp) {
  qel_socketmgr_t *m = s->manager;
  if (!m->use_ring.load(std::memory_order_relaxed) || s->type != qel_sockettype_udp) return nullptr;
  *loopp = qel__task_loop(task);
  return qel__loop_uring(*loopp);
}

// Whether the socket reads through a ring: the first receive that may
// gives it the ring of its own worker, unless it already waits on a loop.
bool ring_take_locked(qel_socket_t *s, qel__uring *ring, qel__loop **loopp) QEL_REQUIRES(s->lock) {
  if (s->uring != nullptr) return true;
  if (ring == nullptr || !s->connected || s->reactor != nullptr) return false;
  s->ringloop = *loopp;
  *loopp = nullptr;
  s->uring = ring;
  return true;
}

// Hands the front receive to the ring; false when it must go the usual way.
bool ring_submit_locked(qel_socket_t *s) QEL_REQUIRES(s->lock) {
  sock_op &op = s->recvq.front();
  if (s->closing || s->uring == nullptr || s->ring_busy || op.uselist) return false;
  if (!qel__uring_recv(s->uring, s->fd, op.ev->region.base, op.ev->region.length, &s->rop, ring_defer(s)))
    return false;
  op.in_ring = true;
  s->ring_busy = true;
  s->ring_cancel = false;
  s->waits++;
  return true;
}

// Cancels the ring's receive when it is the task's (any task: null). Before
// the descriptor closes the cancel leaves at once, and with it the receive
// if that still waits in the queue: submitted later, it would find the
// descriptor's number closed, or given to the next socket.
void ring_cancel_locked(qel_socket_t *s, qel_task_t *task, bool closing) QEL_REQUIRES(s->lock) {
  if (!s->ring_busy || (task != nullptr && s->recvq.front().task != task)) return;
  if (s->ring_cancel) {
    if (closing) qel__uring_submit(s->uring);  // an earlier cancel may wait in the queue too
    return;
  }
  s->ring_cancel = true;
  // Not queued (the ring is full even now): it completes with what comes.
  (void)qel__uring_cancel(s->uring, &s->rop, !closing && ring_defer(s));
}

// The next receive, once the one before completed.
void ring_next_locked(qel_socket_t *s, completions &done) QEL_REQUIRES(s->lock) {
  if (s->recvq.empty() || s->closing || ring_submit_locked(s)) return;
  process_read(s, done);
}

void ring_recvdone(qel__uring_op *base, int res) {
  qel_socket_t *s = static_cast<qel_socket_t::ring_recv *>(base)->sock;
  completions done;
  bool free_now;
  {
    qel::lock_guard g(s->lock);
    s->ring_busy = false;
    s->waits--;
    sock_op &op = s->recvq.front();
    op.in_ring = false;
    qel_socketevent_t *ev = op.ev;
    qel_result_t result = QEL_R_SUCCESS;
    bool again = false;
    unsigned int maxudp = s->manager->maxudp.load(std::memory_order_relaxed);
    if (s->ring_cancel || s->closing) {
      result = QEL_R_CANCELED;
    } else if (res >= 0) {
      // As a path that loses large datagrams would: wait for the next one.
      again = maxudp != 0 && static_cast<unsigned int>(res) > maxudp;
      unsigned int got = std::min(static_cast<unsigned int>(res), ev->region.length);
      ev->n = got;
      if (static_cast<unsigned int>(res) > got) ev->attributes |= QEL_SOCKEVENTATTR_TRUNC;
      ev->address = s->peer;  // connected: the only source there can be
    } else if (-res == EAGAIN || -res == ECANCELED) {
      // Cancelled by nobody here: the thread that submitted it ended, and
      // the kernel ends what a thread submitted with it.
      again = true;
    } else {
      count(s, C_RECVERR);
      again = retry_recv_error(s, -res);
      result = qel_result_fromerrno(-res);
    }
    if (!again && result != QEL_R_CANCELED && s->manager->fake != nullptr)
      qel__socketfake_received(s->manager->fake, &result);
    if (again) {
      ev->n = 0;
      ev->attributes = 0;
      if (!ring_submit_locked(s)) process_read(s, done);
    } else {
      sock_op finished = std::move(op);
      s->recvq.pop_front();
      finish(done, std::move(finished), result);
      ring_next_locked(s, done);
    }
    free_now = s->closing && s->references == 0 && s->waits == 0;
  }
  deliver(done);
  if (free_now) sock_free(s);
}

// The shard the calling thread lists its sockets in.
socket_shard *my_shard(qel_socketmgr_t *m) {
  static std::atomic<unsigned int> next{0};
  thread_local unsigned int slot = next.fetch_add(1, std::memory_order_relaxed);
  return &m->shards[slot % qel_socketmgr::SHARDS];
}

// One more open descriptor, unless the limit is reached.
bool reserve_open(qel_socketmgr_t *m, qel_sockettype_t type) {
  unsigned int limit = m->maxsocks;
  unsigned int reserved = m->reserved.load();
  if (type == qel_sockettype_udp && reserved < limit) limit -= reserved;
  unsigned int n = m->nopen.load();
  do {
    if (n >= limit) return false;
  } while (!m->nopen.compare_exchange_weak(n, n + 1));
  return true;
}

// Made before its shard's lock is taken, so that a new socket (one per
// outgoing query, for some) takes that lock once.
qel_result_t socket_new(qel_socketmgr_t *m, int pf, qel_sockettype_t type, int fd, qel_socket_t **sp) {
  qel_socket_t *s = qel_mem_new<qel_socket_t>(m->mctx);
  if (s == nullptr) return QEL_R_NOMEMORY;
  s->manager = m;
  s->fd = fd;
  s->pf = pf;
  s->type = type;
  s->read_wait.sock = s;
  s->read_wait.readable = true;
  s->write_wait.sock = s;
  s->rop.complete = ring_recvdone;
  s->rop.sock = s;
  if (reserve_open(m, type)) {
    socket_shard *shard = my_shard(m);
    s->shard = shard;
    qel::lock_guard g(shard->lock);
    shard->nsockets++;  // held for this socket
    qel_list_prepend(shard->sockets, s, &qel_socket_t::link);
    *sp = s;
    return QEL_R_SUCCESS;
  }
  s->magic = 0;
  qel_mem_delete(m->mctx, s);
  return QEL_R_NORESOURCES;
}

// The last reference went: the descriptor closes now, so that its address
// is free again, while waits still due keep the rest until they complete.
void close_fd(qel_socket_t *s) QEL_REQUIRES(s->lock) {
  if (s->reactor != nullptr) {
    // Its waits complete as cancelled. Closing the descriptor takes it out
    // of the reactor's epoll set, unless another descriptor keeps the socket
    // open: only then is it taken out.
    s->reactor->deregister_descriptor(s->fd, s->rdata, !s->fd_shared);
    s->reactor->cleanup_descriptor_data(s->rdata);
    s->reactor = nullptr;
  }
  if (s->pause_timer != nullptr) s->pause_timer->cancel();
  if (s->claimfd >= 0) {
    ::close(s->claimfd);
    s->claimfd = -1;
  }
  if (s->fd >= 0) {
    ::close(s->fd);
    s->fd = -1;
    count(s, C_CLOSE);
    s->manager->nopen--;
  }
}

// Off the manager's list: nobody else reaches the socket.
void sock_delete(qel_socket_t *s) QEL_NO_THREAD_SAFETY_ANALYSIS {
  qel_socketmgr_t *m = s->manager;
  INSIST(s->recvq.empty() && s->sendq.empty() && s->acceptq.empty() && s->connectq.empty());
  close_fd(s);
  s->pause_timer.reset();
  if (s->loop != nullptr) qel__loop_detach(&s->loop);
  if (s->ringloop != nullptr) qel__loop_detach(&s->ringloop);
  if (s->ring != nullptr) qel_mem_delete(m->mctx, s->ring);
  s->ring = nullptr;
  if (s->tx != nullptr) qel_mem_delete(m->mctx, s->tx);
  s->tx = nullptr;
  if (s->events != nullptr) pool_close(s->events);
  s->events = nullptr;
  s->magic = 0;
  qel_mem_delete(m->mctx, s);
}

// No references, no waits, closing: off its shard's list before it is
// taken apart, since a walk reads the list under the shard's lock (and one
// under way may still visit it).
void sock_free(qel_socket_t *s) {
  socket_shard *shard = s->shard;
  {
    qel::unique_lock l(shard->lock);
    qel_list_unlink(shard->sockets, s, &qel_socket_t::link);
    while (shard->walking) shard->cv.wait(l);
  }
  sock_delete(s);
  // Last: once the count drops, qel_socketmgr_destroy may free the manager.
  qel::lock_guard g(shard->lock);
  shard->nsockets--;
  shard->cv.notify_all();
}

// Shared front of every operation: validate, queue or try at once.
enum class queue_kind { recv, send, accept, connect };

// One that completes at once is delivered before the call returns, on the
// caller's thread, which holds the task meanwhile: only an operation left
// waiting takes a reference of its own (a busy listener's receives, which
// find a datagram read ahead, take none).
void start_op(qel_socket_t *s, queue_kind kind, sock_op &&op) {
  completions done;
  {
    qel::lock_guard g(s->lock);
    op_queue &q = kind == queue_kind::recv ? s->recvq : s->acceptq;
    bool was_empty = q.empty();
    if (!was_empty) hold_task(op);
    q.push_back(std::move(op));
    if (was_empty) {
      process_read(s, done);  // try at once, arm the wait if it would block
      if (!q.empty()) hold_task(q.front());
    }
  }
  deliver(done);
}

qel_result_t do_recv(qel_socket_t *sock, qel_region_t *region, qel_bufferlist_t *list, unsigned int minimum,
                     qel_task_t *task, qel_socketevent_t *ev, unsigned int flags) {
  if (region != nullptr) ev->region = *region;
  if (list != nullptr) ev->bufferlist = *list;
  ev->minimum = minimum;
  qel__loop *loop = nullptr;
  qel__uring *ring = (flags & QEL_SOCKFLAG_RING) != 0 && list == nullptr ? ring_of(sock, task, &loop) : nullptr;
  sock_op op = make_op(sock, task, ev, ring != nullptr);
  op.uselist = (list != nullptr);
  if (ring != nullptr) {
    completions done;
    bool taken;
    {
      qel::lock_guard g(sock->lock);
      taken = ring_take_locked(sock, ring, &loop);
      if (taken) {
        bool was_empty = sock->recvq.empty();
        sock->recvq.push_back(std::move(op));
        if (was_empty && !ring_submit_locked(sock)) process_read(sock, done);
      }
    }
    if (loop != nullptr) qel__loop_detach(&loop);
    if (taken) {
      deliver(done);
      return QEL_R_SUCCESS;
    }
  } else if (loop != nullptr) {
    qel__loop_detach(&loop);
  }
  start_op(sock, queue_kind::recv, std::move(op));
  return QEL_R_SUCCESS;
}

// The socket whose send slot this thread holds for the rest of its turn (so
// that each answer after the first reserves it without the lock), and
// whether a datagram is being written there now.
thread_local qel_socket_t *tx_held = nullptr;
thread_local bool tx_writing = false;

// Send what the batch holds. A datagram the kernel will not take now is
// lost, as on a congested path, and counted.
void tx_flush_locked(qel_socket_t *s) QEL_REQUIRES(s->lock) {
  tx_batch *b = s->tx;
  if (b == nullptr || b->count == 0) return;
  struct mmsghdr msgs[tx_batch::SLOTS];
  struct iovec iov[tx_batch::SLOTS];
  for (unsigned int i = 0; i < b->count; i++) {
    iov[i].iov_base = b->data[i];
    iov[i].iov_len = b->len[i];
    struct msghdr &m = msgs[i].msg_hdr;
    m = {};
    if (b->has_addr[i]) {
      m.msg_name = &b->addr[i].type.sa;
      m.msg_namelen = b->addr[i].length;
    }
    m.msg_iov = &iov[i];
    m.msg_iovlen = 1;
    if (b->has_pktinfo[i]) {
      std::memset(b->control[i], 0, sizeof(b->control[i]));
      m.msg_control = b->control[i];
      m.msg_controllen = sizeof(b->control[i]);
      struct cmsghdr *c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(struct in6_pktinfo));
      std::memcpy(CMSG_DATA(c), &b->pktinfo[i], sizeof(struct in6_pktinfo));
    }
    msgs[i].msg_len = 0;
  }
  unsigned int i = 0;
  while (i < b->count) {
    int r = ::sendmmsg(s->fd, msgs + i, b->count - i, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      i += static_cast<unsigned int>(r);
      continue;
    }
    int err = r < 0 ? errno : EAGAIN;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
      for (; i < b->count; i++) count(s, C_SENDERR);
      break;
    }
    count(s, C_SENDERR);  // this one failed; the rest may still go
    i++;
  }
  b->count = 0;
  // The slot this thread holds, unwritten, moves to the front with the batch.
  if (s == tx_held && !tx_writing) b->reserved = 0;
}

// The sockets this worker thread has batched datagrams on (each holds a reference).
// The two lists trade places at each flush, so both keep their storage.
thread_local std::vector<qel_socket_t *> tx_dirty, tx_flushing;

void tx_flush_thread() {
  qel__uring_flush_thread();
  if (tx_dirty.empty()) return;
  tx_flushing.swap(tx_dirty);
  for (qel_socket_t *s : tx_flushing) {
    qel__socketfake *fake = s->manager->fake;  // the detach may free the socket
    {
      qel::lock_guard g(s->lock);
      // The slot held goes with the turn; one written and never committed is not sent.
      if (s == tx_held) {
        s->tx->reserved = tx_batch::SLOTS;
        tx_held = nullptr;
        tx_writing = false;
      }
      tx_flush_locked(s);
    }
    qel_socket_t *ref = s;
    qel_socket_detach(&ref);
    if (fake != nullptr) qel__socketfake_turnref(fake, false);
  }
  tx_flushing.clear();
}

// Readies this worker thread to batch datagrams on s: its turn's end flushes
// them, and its list of sockets to flush can take s (*first_here: s is not on
// it yet). false where no task runs or the list cannot grow.
bool tx_prepare(qel_socket_t *s, bool *first_here) {
  // The socket batched on last in this turn (the usual case): all is set.
  if (!tx_dirty.empty() && tx_dirty.back() == s) {
    *first_here = false;
    return true;
  }
  qel_task_t *current = qel__task_current();
  if (current == nullptr) return false;
  // The workers of the running task's manager flush the batch at the end of the turn.
  qel__taskmgr_setturnhook(qel_task_getmgr(current), tx_flush_thread);
  *first_here = std::find(tx_dirty.begin(), tx_dirty.end(), s) == tx_dirty.end();
  if (*first_here) {
    try {
      tx_dirty.reserve(tx_dirty.size() + 1);
    } catch (...) {
      return false;
    }
  }
  return true;
}

// Whether a datagram may join s's batch now, the batch made if need be. Not
// with a send waiting (it goes first), nor on a socket connected to one peer
// (it sends a datagram or two, not a stream), nor while another thread holds
// its slot.
bool tx_open(qel_socket_t *s) QEL_REQUIRES(s->lock) {
  if (!s->sendq.empty() || s->closing || s->connected) return false;
  if (s->tx == nullptr) s->tx = qel_mem_new<tx_batch>(s->manager->mctx);
  return s->tx != nullptr && (s->tx->reserved == tx_batch::SLOTS || (s == tx_held && !tx_writing));
}

// Lets go of the slot this thread holds (another socket's is wanted).
void tx_unhold() {
  qel_socket_t *s = tx_held;
  INSIST(!tx_writing);
  qel::lock_guard g(s->lock);
  s->tx->reserved = tx_batch::SLOTS;
  tx_held = nullptr;
}

// Keeps s until this thread's turn ends, when tx_flush_thread lets it go.
void tx_hold(qel_socket_t *s) QEL_REQUIRES(s->lock) {
  s->references++;
  if (s->manager->fake != nullptr) qel__socketfake_turnref(s->manager->fake, true);
  tx_dirty.push_back(s);
}

// Whether a datagram of length bytes is lost as over maxudp (counted as sent).
bool tx_lost(qel_socket_t *s, unsigned int length) QEL_REQUIRES(s->lock) {
  unsigned int maxudp = s->manager->maxudp.load(std::memory_order_relaxed);
  if (maxudp == 0 || length <= maxudp) return false;
  if (s->manager->fake != nullptr) qel__socketfake_sent(s->manager->fake);
  return true;
}

// Slot i, whose data is in, joins the batch (the next one to go).
void tx_append(qel_socket_t *s, unsigned int i, unsigned int length, const qel_sockaddr_t *address,
               const struct in6_pktinfo *pktinfo) QEL_REQUIRES(s->lock) {
  tx_batch *b = s->tx;
  s->sent = true;
  if (s->manager->fake != nullptr) qel__socketfake_sent(s->manager->fake);
  b->len[i] = length;
  b->has_addr[i] = address != nullptr;
  if (address != nullptr) {
    // The part in use: the rest is room for longer families.
    if (address->length <= sizeof(address->type.sin6))
      std::memcpy(&b->addr[i].type, &address->type, sizeof(address->type.sin6));
    else
      b->addr[i].type = address->type;
    b->addr[i].length = address->length;
  }
  b->has_pktinfo[i] = pktinfo != nullptr && s->pf == PF_INET6;
  if (b->has_pktinfo[i]) b->pktinfo[i] = *pktinfo;
  b->count++;
  if (b->count == tx_batch::SLOTS) tx_flush_locked(s);
}

// QEL_R_SUCCESS when the datagram was taken into the batch (or dropped as
// over maxudp); QEL_R_NOTFOUND when the caller should send it the usual way.
qel_result_t tx_batch_add(qel_socket_t *s, const qel_region_t *region, const qel_sockaddr_t *address,
                          const struct in6_pktinfo *pktinfo) {
  bool first_here;
  if (region->length > tx_batch::SLOT || !tx_prepare(s, &first_here)) return QEL_R_NOTFOUND;
  qel::lock_guard g(s->lock);
  if (!tx_open(s)) return QEL_R_NOTFOUND;
  if (tx_lost(s, region->length)) return QEL_R_SUCCESS;  // lost, as far as anyone can tell
  if (first_here) tx_hold(s);
  unsigned int i = s->tx->count;
  std::memcpy(s->tx->data[i], region->base, region->length);
  tx_append(s, i, region->length, address, pktinfo);
  if (s == tx_held) s->tx->reserved = s->tx->count;  // the slot held stays after the others
  return QEL_R_SUCCESS;
}

qel_result_t do_send(qel_socket_t *sock, qel_region_t *region, qel_bufferlist_t *list, qel_task_t *task,
                     qel_socketevent_t *ev, const qel_sockaddr_t *address, struct in6_pktinfo *pktinfo,
                     unsigned int flags, bool caller_event) {
  if (region != nullptr) ev->region = *region;
  if (list != nullptr) ev->bufferlist = *list;
  sock_op op = make_op(sock, task, ev);
  op.uselist = (list != nullptr);
  op.flags = flags;
  if (address != nullptr) {
    op.has_address = true;
    ev->address = *address;
  }
  if (pktinfo != nullptr) {
    op.has_pktinfo = true;
    op.pktinfo = *pktinfo;
  }
  bool is_udp = sock->type == qel_sockettype_udp;
  completions done;
  bool queued = false;
  bool inline_done = false;
  qel_result_t inline_result = QEL_R_SUCCESS;
  {
    qel::lock_guard g(sock->lock);
    if (is_udp) tx_flush_locked(sock);  // what was batched goes first
    if (is_udp && sock->manager->fake != nullptr) qel__socketfake_sent(sock->manager->fake);
    sock->sent = true;
    sock->quiet = false;
    if (sock->sendq.empty()) {
      qel_result_t result = QEL_R_UNEXPECTED;
      io_status st = try_send(sock, op, &result);
      if (st == io_status::done) {
        inline_done = true;
        inline_result = result;
      }
    }
    if (!inline_done) {
      if (is_udp && (flags & QEL_SOCKFLAG_NORETRY) != 0) {
        qel_task_detach(&op.task);
        return QEL_R_NORESOURCES;  // would block, and the caller asked not to wait
      }
      if (is_udp && op.copy.empty()) {
        // Never keep a pointer into the caller's datagram.
        struct iovec iov[MAX_IOV];
        std::size_t total;
        unsigned int n = send_iov(op, iov, &total);
        std::vector<unsigned char> copy;
        try {
          copy.reserve(total);
          for (unsigned int i = 0; i < n; i++) {
            auto *p = static_cast<unsigned char *>(iov[i].iov_base);
            copy.insert(copy.end(), p, p + iov[i].iov_len);
          }
        } catch (...) {
          qel_task_detach(&op.task);
          return QEL_R_NOMEMORY;
        }
        op.copy = std::move(copy);
        op.uselist = false;
      }
      sock->sendq.push_back(std::move(op));
      queued = true;
      process_write(sock, done);
    }
  }
  if (inline_done) {
    if ((flags & QEL_SOCKFLAG_IMMEDIATE) != 0) {
      qel_task_detach(&op.task);
      return inline_result;  // no event
    }
    finish(done, std::move(op), inline_result);
    deliver(done);
    return QEL_R_SUCCESS;
  }
  (void)queued;
  deliver(done);
  (void)caller_event;
  return QEL_R_INPROGRESS;
}

}  // namespace

// ---- internal interface (socket_p.h) ----

// The visits take each socket's lock, so they run without any shard's: an
// accept holds its listener's lock while it lists the new socket under a
// shard's. Sockets that go meanwhile wait in sock_free until it ends. The
// shards are taken in order, so two walks never wait for each other.
void qel__socketmgr_foreach(qel_socketmgr_t *m, void (*fn)(qel_socket_t *, void *), void *arg) {
  std::vector<qel_socket_t *> all;
  bool nomem = false;
  for (socket_shard &shard : m->shards) {
    qel::unique_lock l(shard.lock);
    while (shard.walking) shard.cv.wait(l);
    shard.walking = true;
    if (nomem) continue;
    try {
      for (qel_socket_t *s = shard.sockets.head; s != nullptr; s = s->link.next) all.push_back(s);
    } catch (...) {
      nomem = true;  // out of memory: an empty walk
    }
  }
  if (nomem) all.clear();
  for (qel_socket_t *s : all) fn(s, arg);
  for (socket_shard &shard : m->shards) {
    qel::lock_guard g(shard.lock);
    shard.walking = false;
    shard.cv.notify_all();
  }
}

void qel__socket_describe(qel_socket_t *s, qel__socket_description *d) {
  qel::lock_guard g(s->lock);
  d->references = s->references;
  d->bound = s->bound;
  d->listening = s->listening;
  d->connected = s->connected;
  d->connecting = s->connecting;
  d->reading = !s->recvq.empty();
  d->writing = !s->sendq.empty();
  d->accepting = !s->acceptq.empty();
  d->ring = s->uring != nullptr;
  d->fd = s->fd;
}

bool qel__socket_busy(qel_socket_t *s) {
  qel::lock_guard g(s->lock);
  if (s->tx != nullptr && s->tx->count > 0) return true;
  bool reads = !s->recvq.empty() || !s->acceptq.empty();
  bool writes = !s->sendq.empty() || !s->connectq.empty();
  // A receive in the ring completes soon once cancelled; else it may have
  // its datagram already, or its completion on the way.
  if (s->ring_busy && (s->ring_cancel || qel__uring_busy(s->uring))) return true;
  if (s->fd < 0 || (!reads && !writes)) return false;
  if (!s->recvq.empty() && s->ring != nullptr && s->ring->count > 0) return true;
  // What a wait on the reactor would find ready (a paused listener's timer
  // brings it back, so it counts too).
  struct pollfd p{s->fd, static_cast<short>((reads ? POLLIN : 0) | (writes ? POLLOUT : 0)), 0};
  return ::poll(&p, 1, 0) == 1 && p.revents != 0;
}

void qel__socketmgr_setfake(qel_socketmgr_t *m, qel__socketfake *fake) { m->fake = fake; }

qel__socketfake *qel__socketmgr_fake(qel_socketmgr_t *m) { return m->fake; }

// ---- manager ----

qel_result_t qel_socketmgr_create(qel_mem_t *mctx, qel_socketmgr_t **managerp) {
  return qel_socketmgr_create2(mctx, managerp, 0);
}

qel_result_t qel_socketmgr_create2(qel_mem_t *mctx, qel_socketmgr_t **managerp, unsigned int maxsocks) {
  REQUIRE(mctx != nullptr);
  REQUIRE(managerp != nullptr && *managerp == nullptr);
  qel_socketmgr_t *m = qel_mem_new<qel_socketmgr_t>(mctx);
  if (m == nullptr) return QEL_R_NOMEMORY;
  qel_mem_attach(mctx, &m->mctx);
  struct rlimit rl;
  unsigned int limit = 4096;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    limit = rl.rlim_cur > 1000000 ? 1000000u : static_cast<unsigned int>(rl.rlim_cur);
  m->maxsocks = (maxsocks != 0 && maxsocks < limit) ? maxsocks : limit;
  m->use_ring = qel__uring_available();
  *managerp = m;
  return QEL_R_SUCCESS;
}

void qel_socketmgr_destroy(qel_socketmgr_t **managerp) {
  REQUIRE(managerp != nullptr && valid(*managerp));
  qel_socketmgr_t *m = *managerp;
  *managerp = nullptr;
  for (socket_shard &shard : m->shards) {
    qel::unique_lock l(shard.lock);
    while (shard.nsockets != 0) shard.cv.wait(l);
  }
  qel_mem_t *mctx = m->mctx;
  if (m->fake != nullptr) qel__socketfake_destroy(mctx, &m->fake);
  m->magic = 0;
  qel_mem_deleteanddetach(m);
}

void qel_socketmgr_setring(qel_socketmgr_t *manager, bool use) {
  REQUIRE(valid(manager));
  manager->use_ring = use && qel__uring_available();
}

void qel_socketmgr_maxudp(qel_socketmgr_t *manager, unsigned int maxudp) {
  REQUIRE(valid(manager));
  manager->maxudp = maxudp;
}

qel_result_t qel_socketmgr_getmaxsockets(qel_socketmgr_t *manager, unsigned int *nsockp) {
  REQUIRE(valid(manager));
  REQUIRE(nsockp != nullptr);
  *nsockp = manager->maxsocks;
  return QEL_R_SUCCESS;
}

void qel_socketmgr_setreserved(qel_socketmgr_t *manager, std::uint32_t reserved) {
  REQUIRE(valid(manager));
  manager->reserved = reserved;
}

void qel_socketmgr_setstats(qel_socketmgr_t *manager, qel_stats_t *stats) {
  REQUIRE(valid(manager));
  manager->stats.store(stats, std::memory_order_release);
}

std::uint64_t qel_socketmgr_getcounter(qel_socketmgr_t *manager, unsigned int counter) {
  REQUIRE(valid(manager));
  REQUIRE(counter < qel_sockstatscounter_max);
  return manager->counters[counter].load(std::memory_order_relaxed);
}

// ---- sockets ----

qel_result_t qel_socket_create(qel_socketmgr_t *manager, int pf, qel_sockettype_t type, qel_socket_t **socketp) {
  REQUIRE(valid(manager));
  REQUIRE(socketp != nullptr && *socketp == nullptr);
  REQUIRE(type == qel_sockettype_udp || type == qel_sockettype_tcp || type == qel_sockettype_unix);
  int transport = transport_of(pf, type);
  int stype = type == qel_sockettype_udp ? SOCK_DGRAM : SOCK_STREAM;
  if (type == qel_sockettype_unix) pf = PF_UNIX;
  int fd = ::socket(pf, stype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    count(manager, transport, C_OPENFAIL);
    return qel_result_fromerrno(err);
  }
  if (type == qel_sockettype_udp && pf == PF_INET6) {
    int on = 1;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
  }
  qel_socket_t *s = nullptr;
  qel_result_t r = socket_new(manager, pf, type, fd, &s);
  if (r != QEL_R_SUCCESS) {
    ::close(fd);
    count(manager, transport, C_OPENFAIL);
    return r;
  }
  count(s, C_OPEN);
  *socketp = s;
  return QEL_R_SUCCESS;
}

// A dup(2) of the descriptor; or, when the socket was bound with the
// reuse-port option, a sibling bound to the same address so that the kernel
// spreads datagrams over both.
qel_result_t qel_socket_dup(qel_socket_t *sock, qel_socket_t **socketp) {
  REQUIRE(valid(sock));
  REQUIRE(socketp != nullptr && *socketp == nullptr);
  qel_sockaddr_t local;
  bool sibling, v6only, reuseaddr;
  {
    qel::lock_guard g(sock->lock);
    sibling = sock->reuseport && sock->bound;
    v6only = sock->v6only;
    reuseaddr = sock->reuseaddr;
  }
  if (sibling) {
    qel_result_t r = qel_socket_getsockname(sock, &local);
    if (r != QEL_R_SUCCESS) return r;
    qel_socket_t *ns = nullptr;
    r = qel_socket_create(sock->manager, sock->pf, sock->type, &ns);
    if (r != QEL_R_SUCCESS) return r;
    if (v6only) qel_socket_ipv6only(ns, true);
    r = qel_socket_bind(ns, &local, (reuseaddr ? QEL_SOCKET_REUSEADDRESS : 0) | QEL_SOCKET_REUSEPORT);
    if (r != QEL_R_SUCCESS) {
      qel_socket_detach(&ns);
      return r;
    }
    *socketp = ns;
    return QEL_R_SUCCESS;
  }
  int fd = ::fcntl(sock->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return qel_result_fromerrno(errno);
  qel_socket_t *ns = nullptr;
  qel_result_t r = socket_new(sock->manager, sock->pf, sock->type, fd, &ns);
  if (r != QEL_R_SUCCESS) {
    ::close(fd);
    return r;
  }
  {
    qel::scoped_lock g(sock->lock, ns->lock);  // a walk over the manager's sockets may read ns already
    ns->bound = sock->bound;
    ns->connected = sock->connected;
    ns->peer = sock->peer;
    ns->v6only = sock->v6only;
    sock->fd_shared = true;
    ns->fd_shared = true;
  }
  ns->dupped = true;
  count(ns, C_OPEN);
  *socketp = ns;
  return QEL_R_SUCCESS;
}

// The kernel's own choice within a reuse-port group is a hash of the
// datagram's addresses and ports, which keeps each sender on one socket: a
// few busy senders then load a few sockets and leave the others idle. A
// classic filter on the group picks instead one of its first n sockets (in
// the order they joined) at random for each datagram; an index past the
// group's end, after a socket left it, makes the kernel fall back to its hash.
qel_result_t qel_socket_spreadgroup(qel_socket_t *sock, unsigned int n) {
  REQUIRE(valid(sock));
  REQUIRE(n > 0);
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, (std::uint32_t)(SKF_AD_OFF + SKF_AD_RANDOM)),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, n),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  sock_fprog program{(unsigned short)(sizeof(code) / sizeof(code[0])), code};
  qel::lock_guard g(sock->lock);
  REQUIRE(sock->reuseport && sock->bound);
  if (::setsockopt(sock->fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof(program)) < 0)
    return qel_result_fromerrno(errno);
  return QEL_R_SUCCESS;
}

void qel_socket_attach(qel_socket_t *sock, qel_socket_t **socketp) {
  REQUIRE(valid(sock));
  REQUIRE(socketp != nullptr && *socketp == nullptr);
  {
    qel::lock_guard g(sock->lock);
    INSIST(sock->references > 0);
    sock->references++;
  }
  *socketp = sock;
}

void qel_socket_detach(qel_socket_t **socketp) {
  REQUIRE(socketp != nullptr && valid(*socketp));
  qel_socket_t *s = *socketp;
  *socketp = nullptr;
  completions done;
  bool free_now = false;
  {
    qel::lock_guard g(s->lock);
    INSIST(s->references > 0);
    if (--s->references > 0) return;
    s->closing = true;
    ring_cancel_locked(s, nullptr, true);
    cancel_queue(s->recvq, nullptr, done);
    cancel_queue(s->sendq, nullptr, done);
    cancel_queue(s->acceptq, nullptr, done);
    cancel_queue(s->connectq, nullptr, done);
    close_fd(s);
    free_now = s->waits == 0;
  }
  deliver(done);
  if (free_now) sock_free(s);
}

void qel_socket_setname(qel_socket_t *sock, const char *name, void *tag) {
  REQUIRE(valid(sock));
  // A plain bounded copy: a socket per query names each one.
  std::size_t n = name != nullptr ? strnlen(name, sizeof(sock->name) - 1) : 0;
  qel::lock_guard g(sock->lock);
  if (n > 0) std::memcpy(sock->name, name, n);
  sock->name[n] = '\0';
  sock->tag = tag;
}

const char *qel_socket_getname(const qel_socket_t *sock) {
  REQUIRE(valid(sock));
  return sock->name;
}

qel_sockettype_t qel_socket_gettype(const qel_socket_t *sock) {
  REQUIRE(valid(sock));
  return sock->type;
}

int qel_socket_getfd(const qel_socket_t *sock) {
  REQUIRE(valid(sock));
  return sock->fd;
}

bool qel_socket_isbound(qel_socket_t *sock) {
  REQUIRE(valid(sock));
  qel::lock_guard g(sock->lock);
  return sock->bound;
}

namespace {

// The probe alone leaves a window: two processes that probe at the same
// moment both find the port free and both join one reuse-port group. The
// first socket of a group therefore also binds an abstract local socket
// named after its address, which only one process of the network namespace
// can hold; it goes with the socket, or with the process.
int claim_address(const qel_sockaddr_t *addr, int *err) {
  char text[INET6_ADDRSTRLEN] = "";
  int family = addr->type.sa.sa_family;
  const void *a = family == AF_INET6 ? static_cast<const void *>(&addr->type.sin6.sin6_addr)
                                     : static_cast<const void *>(&addr->type.sin.sin_addr);
  (void)inet_ntop(family, a, text, sizeof(text));
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  int n = std::snprintf(un.sun_path + 1, sizeof(un.sun_path) - 1, "qel-udp-group/%s#%u%%%u", text,
                        qel_sockaddr_getport(addr), family == AF_INET6 ? addr->type.sin6.sin6_scope_id : 0u);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  if (::bind(fd, reinterpret_cast<sockaddr *>(&un), (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + n)) < 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

qel_result_t qel_socket_bind(qel_socket_t *sock, const qel_sockaddr_t *addr, unsigned int options) {
  REQUIRE(valid(sock));
  REQUIRE(addr != nullptr);
  qel::lock_guard g(sock->lock);
  REQUIRE(!sock->bound);
  int on = 1;
  if ((options & QEL_SOCKET_REUSEADDRESS) != 0 && sock->type != qel_sockettype_unix) {
    (void)::setsockopt(sock->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sock->reuseaddr = true;
  }
  if ((options & QEL_SOCKET_REUSEPORT) != 0 && sock->type != qel_sockettype_unix) {
    (void)::setsockopt(sock->fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    sock->reuseport = true;
  }
  int r = 0;
  int err = 0;
  if ((options & QEL_SOCKET_PROBEFIRST) != 0 && sock->type == qel_sockettype_udp &&
      qel_sockaddr_getport(addr) != 0) {
    sock->claimfd = claim_address(addr, &err);
    int probe = sock->claimfd < 0 ? -1 : ::socket(sock->pf, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock->claimfd < 0) {
      r = -1;
    } else if (probe >= 0) {
      if (sock->v6only) (void)::setsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
      r = ::bind(probe, &addr->type.sa, addr->length);
      err = errno;
      ::close(probe);
    }
  }
  if (r < 0) {
    // Held by somebody: fail as the plain bind would have.
  } else if (sock->type == qel_sockettype_unix) {
    // Nothing may exist with a wider mode before qel_socket_permunix.
    qel::lock_guard ug(umask_lock);
    mode_t old = ::umask(0077);
    r = ::bind(sock->fd, &addr->type.sa, addr->length);
    err = errno;
    ::umask(old);
  } else {
    r = ::bind(sock->fd, &addr->type.sa, addr->length);
    err = errno;
  }
  if (r < 0) {
    if (sock->claimfd >= 0) {
      ::close(sock->claimfd);
      sock->claimfd = -1;
    }
    count(sock, C_BINDFAIL);
    switch (err) {
      case EACCES: return QEL_R_NOPERM;
      case EADDRNOTAVAIL: return QEL_R_ADDRNOTAVAIL;
      case EADDRINUSE: return QEL_R_ADDRINUSE;
      case EINVAL: return QEL_R_BOUND;
      default: return qel_result_fromerrno(err);
    }
  }
  sock->bound = true;
  return QEL_R_SUCCESS;
}

qel_result_t qel_socket_listen(qel_socket_t *sock, unsigned int backlog) {
  REQUIRE(valid(sock));
  REQUIRE(sock->type != qel_sockettype_udp);
  qel::lock_guard g(sock->lock);
  if (backlog == 0) backlog = SOMAXCONN;
  if (::listen(sock->fd, static_cast<int>(backlog)) < 0) return qel_result_fromerrno(errno);
  sock->listening = true;
  return QEL_R_SUCCESS;
}

qel_result_t qel_socket_accept(qel_socket_t *sock, qel_task_t *task, qel_taskaction_t action, void *arg) {
  REQUIRE(valid(sock));
  REQUIRE(task != nullptr && action != nullptr);
  qel_socketevent_t *ev = new_event(sock, QEL_SOCKEVENT_NEWCONN, action, arg);
  if (ev == nullptr) return QEL_R_NOMEMORY;
  sock_op op = make_op(sock, task, ev, false);
  start_op(sock, queue_kind::accept, std::move(op));
  return QEL_R_SUCCESS;
}

namespace {

// The connect system call; 0 or errno. Connected, the socket is noted so.
int connect_locked(qel_socket_t *sock, const qel_sockaddr_t *addr) QEL_REQUIRES(sock->lock) {
  REQUIRE(!sock->connecting && sock->connectq.empty());
  int r;
  do {
    r = ::connect(sock->fd, &addr->type.sa, addr->length);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno;
  sock->connected = true;
  sock->peer = *addr;
  // Nothing was sent to the peer yet, so nothing from it is there to read.
  if (sock->type == qel_sockettype_udp && !sock->sent) sock->quiet = true;
  count(sock, C_CONN);
  return 0;
}

}  // namespace

qel_result_t qel_socket_connectudp(qel_socket_t *sock, const qel_sockaddr_t *addr) {
  REQUIRE(valid(sock));
  REQUIRE(sock->type == qel_sockettype_udp && addr != nullptr);
  qel::lock_guard g(sock->lock);
  int err = connect_locked(sock, addr);
  if (err == 0) return QEL_R_SUCCESS;
  count(sock, C_CONNFAIL);
  return qel_result_fromerrno(err);
}

qel_result_t qel_socket_connect(qel_socket_t *sock, const qel_sockaddr_t *addr, qel_task_t *task,
                                qel_taskaction_t action, void *arg) {
  REQUIRE(valid(sock));
  REQUIRE(addr != nullptr && task != nullptr && action != nullptr);
  qel_socketevent_t *ev = new_event(sock, QEL_SOCKEVENT_CONNECT, action, arg);
  if (ev == nullptr) return QEL_R_NOMEMORY;
  sock_op op = make_op(sock, task, ev);
  ev->address = *addr;
  completions done;
  {
    qel::lock_guard g(sock->lock);
    int err = connect_locked(sock, addr);
    if (err == 0) {
      finish(done, std::move(op), QEL_R_SUCCESS);
    } else if (err == EINPROGRESS) {
      sock->connecting = true;
      sock->connectq.push_back(std::move(op));
      arm(sock, false, task);
    } else {
      count(sock, C_CONNFAIL);
      finish(done, std::move(op), qel_result_fromerrno(err));
    }
  }
  deliver(done);
  return QEL_R_SUCCESS;
}

qel_result_t qel_socket_recv(qel_socket_t *sock, qel_region_t *region, unsigned int minimum, qel_task_t *task,
                             qel_taskaction_t action, void *arg) {
  REQUIRE(valid(sock));
  REQUIRE(region != nullptr && region->length > 0);
  REQUIRE(task != nullptr && action != nullptr);
  qel_socketevent_t *ev = new_event(sock, QEL_SOCKEVENT_RECVDONE, action, arg);
  if (ev == nullptr) return QEL_R_NOMEMORY;
  return do_recv(sock, region, nullptr, minimum, task, ev, 0);
}

qel_result_t qel_socket_recv2(qel_socket_t *sock, qel_region_t *region, unsigned int minimum, qel_task_t *task,
                              qel_socketevent_t *event, unsigned int flags) {
  REQUIRE(valid(sock));
  REQUIRE(region != nullptr && region->length > 0);
  REQUIRE(task != nullptr && event != nullptr);
  event->ev.ev_type = QEL_SOCKEVENT_RECVDONE;
  return do_recv(sock, region, nullptr, minimum, task, event, flags);
}

namespace {

// The next datagram read ahead, into the caller's region and event as a
// receive's completion would give it.
qel_result_t ring_give(qel_socket_t *sock, qel_region_t *region, qel_socketevent_t *event)
    QEL_REQUIRES(sock->lock) {
  reset_event(event, sock);
  event->region = *region;
  sock_op op;
  op.ev = event;
  if (!ring_take(sock, op)) return QEL_R_NOTFOUND;
  event->result = QEL_R_SUCCESS;
  if (sock->manager->fake != nullptr) qel__socketfake_received(sock->manager->fake, &event->result);
  return event->result;
}

}  // namespace

qel_result_t qel_socket_recvahead(qel_socket_t *sock, qel_region_t *region, qel_socketevent_t *event) {
  REQUIRE(valid(sock));
  REQUIRE(region != nullptr && region->length > 0 && event != nullptr);
  qel::lock_guard g(sock->lock);
  if (sock->closing || !sock->recvq.empty() || sock->ring == nullptr || sock->ring->count == 0)
    return QEL_R_NOTFOUND;
  return ring_give(sock, region, event);
}

unsigned int qel_socket_peekahead(qel_socket_t *sock, unsigned int skip, const qel_region_t *regions,
                                  unsigned int *lens, unsigned int count) {
  REQUIRE(valid(sock));
  REQUIRE(count == 0 || (regions != nullptr && lens != nullptr));
  qel::lock_guard g(sock->lock);
  const rx_ring *r = sock->ring;
  if (sock->closing || r == nullptr || skip >= r->count) return 0;
  unsigned int k = 0;
  for (; k < count && skip + k < r->count; k++) {
    const unsigned int i = (r->head + skip + k) % rx_ring::SLOTS;
    const std::size_t len = r->msgs[i].msg_len;
    const std::size_t have = len < rx_ring::SLOT ? len : rx_ring::SLOT;
    std::memcpy(regions[k].base, r->data[i], have < regions[k].length ? have : regions[k].length);
    lens[k] = static_cast<unsigned int>(len);
  }
  return k;
}

qel_result_t qel_socket_recvnow(qel_socket_t *sock, qel_region_t *region, qel_socketevent_t *event, bool read) {
  REQUIRE(valid(sock));
  REQUIRE(region != nullptr && region->length > 0 && event != nullptr);
  qel::lock_guard g(sock->lock);
  if (sock->closing || sock->type != qel_sockettype_udp || sock->connected || sock->no_readahead ||
      region->length > rx_ring::SLOT)
    return QEL_R_NOTFOUND;
  if (sock->ring == nullptr || sock->ring->count == 0) {
    // Even when the armed wait saw nothing: readiness may be waiting,
    // unseen, in the loop of a busy worker.
    if (!read) return QEL_R_NOTFOUND;
    qel_result_t result = QEL_R_SUCCESS;
    if (ring_fill(sock, &result) != io_status::done) return QEL_R_NOTFOUND;
    if (result != QEL_R_SUCCESS) return result;
  }
  return ring_give(sock, region, event);
}

qel_result_t qel_socket_recvv(qel_socket_t *sock, qel_bufferlist_t *buflist, unsigned int minimum,
                              qel_task_t *task, qel_taskaction_t action, void *arg) {
  REQUIRE(valid(sock));
  REQUIRE(buflist != nullptr && buflist->head != nullptr);
  REQUIRE(task != nullptr && action != nullptr);
  qel_socketevent_t *ev = new_event(sock, QEL_SOCKEVENT_RECVDONE, action, arg);
  if (ev == nullptr) return QEL_R_NOMEMORY;
  return do_recv(sock, nullptr, buflist, minimum, task, ev, 0);
}

qel_result_t qel_socket_send(qel_socket_t *sock, qel_region_t *region, qel_task_t *task, qel_taskaction_t action,
                             void *arg) {
  return qel_socket_sendto(sock, region, task, action, arg, nullptr, nullptr);
}

qel_result_t qel_socket_sendto(qel_socket_t *sock, qel_region_t *region, qel_task_t *task,
                               qel_taskaction_t action, void *arg, const qel_sockaddr_t *address,
                               struct in6_pktinfo *pktinfo) {
  REQUIRE(valid(sock));
  REQUIRE(region != nullptr);
  REQUIRE(task != nullptr && action != nullptr);
  qel_socketevent_t *ev = new_event(sock, QEL_SOCKEVENT_SENDDONE, action, arg);
  if (ev == nullptr) return QEL_R_NOMEMORY;
  qel_result_t r = do_send(sock, region, nullptr, task, ev, address, pktinfo, 0, false);
  if (r == QEL_R_INPROGRESS) r = QEL_R_SUCCESS;
  if (r != QEL_R_SUCCESS) qel_event_free(reinterpret_cast<qel_event_t **>(&ev));
  return r;
}

qel_result_t qel_socket_sendv(qel_socket_t *sock, qel_bufferlist_t *buflist, qel_task_t *task,
                              qel_taskaction_t action, void *arg) {
  return qel_socket_sendtov2(sock, buflist, task, action, arg, nullptr, nullptr, 0);
}

qel_result_t qel_socket_sendtov(qel_socket_t *sock, qel_bufferlist_t *buflist, qel_task_t *task,
                                qel_taskaction_t action, void *arg, const qel_sockaddr_t *address,
                                struct in6_pktinfo *pktinfo) {
  return qel_socket_sendtov2(sock, buflist, task, action, arg, address, pktinfo, 0);
}

qel_result_t qel_socket_sendtov2(qel_socket_t *sock, qel_bufferlist_t *buflist, qel_task_t *task,
                                 qel_taskaction_t action, void *arg, const qel_sockaddr_t *address,
                                 struct in6_pktinfo *pktinfo, unsigned int flags) {
  REQUIRE(valid(sock));
  REQUIRE(buflist != nullptr);
  REQUIRE(task != nullptr && action != nullptr);
  qel_socketevent_t *ev = new_event(sock, QEL_SOCKEVENT_SENDDONE, action, arg);
  if (ev == nullptr) return QEL_R_NOMEMORY;
  // An event always comes from these forms: IMMEDIATE is not theirs.
  flags &= ~QEL_SOCKFLAG_IMMEDIATE;
  qel_result_t r = do_send(sock, nullptr, buflist, task, ev, address, pktinfo, flags, false);
  if (r == QEL_R_INPROGRESS) r = QEL_R_SUCCESS;
  if (r != QEL_R_SUCCESS) qel_event_free(reinterpret_cast<qel_event_t **>(&ev));
  return r;
}

qel_result_t qel_socket_sendto2(qel_socket_t *sock, qel_region_t *region, qel_task_t *task,
                                const qel_sockaddr_t *address, struct in6_pktinfo *pktinfo,
                                qel_socketevent_t *event, unsigned int flags) {
  REQUIRE(valid(sock));
  REQUIRE(region != nullptr && task != nullptr && event != nullptr);
  if (sock->type == qel_sockettype_udp && (flags & QEL_SOCKFLAG_IMMEDIATE) != 0) {
    qel_result_t r = tx_batch_add(sock, region, address, pktinfo);
    if (r != QEL_R_NOTFOUND) return r;
  }
  event->ev.ev_type = QEL_SOCKEVENT_SENDDONE;
  return do_send(sock, region, nullptr, task, event, address, pktinfo, flags, true);
}

namespace {

// The slot this thread holds, without the lock: while it is held only this
// thread writes where it is, and the batch stays until the socket goes.
unsigned char *tx_held_slot(qel_socket_t *s) QEL_NO_THREAD_SAFETY_ANALYSIS { return s->tx->data[s->tx->reserved]; }

}  // namespace

qel_result_t qel_socket_sendreserve(qel_socket_t *sock, qel_region_t *slot) {
  REQUIRE(valid(sock));
  REQUIRE(slot != nullptr);
  if (sock == tx_held) {  // held since an earlier answer of this turn
    REQUIRE(!tx_writing);
    tx_writing = true;
    slot->base = tx_held_slot(sock);
    slot->length = tx_batch::SLOT;
    return QEL_R_SUCCESS;
  }
  bool first_here;
  if (sock->type != qel_sockettype_udp || !tx_prepare(sock, &first_here)) return QEL_R_NOTFOUND;
  if (tx_held != nullptr) tx_unhold();
  qel::lock_guard g(sock->lock);
  if (!tx_open(sock)) return QEL_R_NOTFOUND;
  if (first_here) tx_hold(sock);  // tx_flush_thread gives the slot back at the end of the turn
  tx_batch *b = sock->tx;
  b->reserved = b->count;
  tx_held = sock;
  tx_writing = true;
  slot->base = b->data[b->reserved];
  slot->length = tx_batch::SLOT;
  return QEL_R_SUCCESS;
}

void qel_socket_sendcommit(qel_socket_t *sock, unsigned int length, const qel_sockaddr_t *address,
                           const struct in6_pktinfo *pktinfo) {
  REQUIRE(valid(sock));
  REQUIRE(sock == tx_held && tx_writing);
  REQUIRE(length <= tx_batch::SLOT);
  tx_writing = false;
  qel::lock_guard g(sock->lock);
  tx_batch *b = sock->tx;
  // The holder's turn keeps a reference: the socket cannot be closing.
  if (!tx_lost(sock, length)) {
    // Where another thread flushed the batch meanwhile, the datagram moves
    // to the front, as nothing was added while the slot was held.
    unsigned int i = b->count;
    if (i != b->reserved) std::memmove(b->data[i], b->data[b->reserved], length);
    tx_append(sock, i, length, address, pktinfo);
  }
  b->reserved = b->count;  // the next one, still held
}

void qel_socket_sendrelease(qel_socket_t *sock) {
  REQUIRE(valid(sock));
  REQUIRE(sock == tx_held && tx_writing);
  tx_writing = false;  // held still, and what was written is never sent
}

qel_socketevent_t *qel_socket_socketevent(qel_mem_t *mctx, void *sender, qel_eventtype_t type,
                                          qel_taskaction_t action, void *arg) {
  return reinterpret_cast<qel_socketevent_t *>(
      qel_event_allocate(mctx, sender, type, action, arg, sizeof(qel_socketevent_t)));
}

void qel_socket_cancel(qel_socket_t *sock, qel_task_t *task, unsigned int how) {
  REQUIRE(valid(sock));
  completions done;
  {
    qel::lock_guard g(sock->lock);
    if ((how & QEL_SOCKCANCEL_RECV) != 0) {
      ring_cancel_locked(sock, task, false);
      cancel_queue(sock->recvq, task, done);
    }
    if ((how & QEL_SOCKCANCEL_SEND) != 0) cancel_queue(sock->sendq, task, done);
    if ((how & QEL_SOCKCANCEL_ACCEPT) != 0) cancel_queue(sock->acceptq, task, done);
    if ((how & QEL_SOCKCANCEL_CONNECT) != 0) {
      size_t before = sock->connectq.size();
      cancel_queue(sock->connectq, task, done);
      if (sock->connectq.size() != before) sock->connecting = false;
    }
  }
  deliver(done);
}

qel_result_t qel_socket_getsockname(qel_socket_t *sock, qel_sockaddr_t *addressp) {
  REQUIRE(valid(sock));
  REQUIRE(addressp != nullptr);
  struct sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  if (::getsockname(sock->fd, reinterpret_cast<struct sockaddr *>(&ss), &len) < 0)
    return qel_result_fromerrno(errno);
  return qel_sockaddr_fromsockaddr(addressp, reinterpret_cast<struct sockaddr *>(&ss), len);
}

qel_result_t qel_socket_getpeername(qel_socket_t *sock, qel_sockaddr_t *addressp) {
  REQUIRE(valid(sock));
  REQUIRE(addressp != nullptr);
  {
    // The address accepted from or connected to: once the peer has reset
    // the connection the system no longer tells it.
    qel::lock_guard g(sock->lock);
    if (sock->connected && sock->peer.length != 0) {
      *addressp = sock->peer;
      return QEL_R_SUCCESS;
    }
  }
  struct sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  if (::getpeername(sock->fd, reinterpret_cast<struct sockaddr *>(&ss), &len) < 0)
    return errno == ENOTCONN ? QEL_R_NOTCONNECTED : qel_result_fromerrno(errno);
  return qel_sockaddr_fromsockaddr(addressp, reinterpret_cast<struct sockaddr *>(&ss), len);
}

void qel_socket_ipv6only(qel_socket_t *sock, bool yes) {
  REQUIRE(valid(sock));
  if (sock->pf != PF_INET6) return;
  int on = yes ? 1 : 0;
  if (::setsockopt(sock->fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) == 0) {
    qel::lock_guard g(sock->lock);
    sock->v6only = yes;
  }
}

qel_result_t qel_socket_filter(qel_socket_t *sock, const char *filter) {
  REQUIRE(valid(sock));
  (void)filter;
  return QEL_R_SUCCESS;
}

void qel_socket_cleanunix(const qel_sockaddr_t *addr, bool active) {
  REQUIRE(addr != nullptr);
  if (addr->type.sa.sa_family != AF_UNIX) return;
  const char *path = addr->type.sunix.sun_path;
  if (path[0] == '\0') return;  // abstract namespace: nothing on disk
  struct stat st;
  if (::lstat(path, &st) < 0) return;  // nothing there
  if (!S_ISSOCK(st.st_mode)) {  // only sockets are ever removed
    if (qel_log_t *lctx = qel_log_getcontext())
      qel_log_write(lctx, QEL_LOGCATEGORY_GENERAL, QEL_LOGMODULE_SOCKET, QEL_LOG_WARNING, TEXT_NOTASOCKET, path);
    return;
  }
  if (!active) {
    // A stale socket: nobody answers on it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      bool alive = ::connect(fd, &addr->type.sa, addr->length) == 0;
      ::close(fd);
      if (alive) return;
    }
  }
  (void)::unlink(path);
}

qel_result_t qel_socket_permunix(const qel_sockaddr_t *addr, std::uint32_t perm, std::uint32_t owner,
                                 std::uint32_t group) {
  REQUIRE(addr != nullptr);
  if (addr->type.sa.sa_family != AF_UNIX) return QEL_R_FAMILYMISMATCH;
  const char *path = addr->type.sunix.sun_path;
  if (::chmod(path, static_cast<mode_t>(perm)) < 0) return qel_result_fromerrno(errno);
  if (::chown(path, static_cast<uid_t>(owner), static_cast<gid_t>(group)) < 0)
    return qel_result_fromerrno(errno);
  return QEL_R_SUCCESS;
}

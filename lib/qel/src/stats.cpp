// Counter sets, sharded: each thread increments a copy of the set of its
// own, so workers counting every query do not fight over one cache line. A
// copy that only its thread writes needs no locked instruction either: a
// plain read and write of the count, which readers load whole. Threads past
// the number of copies share one more, counted in atomically. A read sums
// the copies. Values are unsigned and wrap, so a decrement in one copy and
// the increment it undoes in another still sum to the right value.
#include <qel/stats.h>

#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <atomic>
#include <new>
#include <thread>

#define STATS_MAGIC QEL_MAGIC('S', 't', 'a', 't')

struct qel_stats {
  unsigned int magic = STATS_MAGIC;
  qel_mem_t *mctx = nullptr;
  std::atomic<unsigned int> references{1};
  int ncounters = 0;
  std::size_t stride = 0;  // counters per copy, rounded up to whole cache lines
  // slots() slots: one per thread of its own, then the shared one. The shared
  // copy is made with the set, each other one by its thread when it first
  // counts: a set that few threads touch (most zones' counters) costs a copy
  // or two.
  std::atomic<std::atomic<uint64_t> *> *copies = nullptr;
};

namespace {

constexpr std::size_t PER_LINE = 64 / sizeof(std::atomic<uint64_t>);

bool valid(const qel_stats_t *s) { return QEL_MAGIC_VALID(s, STATS_MAGIC); }

// Copies of a thread's own per set: the machine's threads rounded up to a power of two, at most 64.
unsigned int shards() {
  static const unsigned int n = [] {
    unsigned int cpus = std::thread::hardware_concurrency();
    unsigned int s = 1;
    while (s < cpus && s < 64) s <<= 1;
    return s;
  }();
  return n;
}

unsigned int slots() { return shards() + 1; }
unsigned int shared_slot() { return shards(); }

// The calling thread's copy, handed out in turn as threads first count: its
// own for the first shards() threads, the shared one for the rest.
struct ticket {
  unsigned int slot = ~0u;  // none yet
  bool own = false;
};
thread_local ticket my_ticket;

[[gnu::noinline]] void take_ticket() {
  static std::atomic<unsigned int> next{0};
  unsigned int n = next.fetch_add(1, std::memory_order_relaxed);
  my_ticket = n < shards() ? ticket{n, true} : ticket{shared_slot(), false};
}

std::size_t copy_bytes(const qel_stats_t *s) { return sizeof(std::atomic<uint64_t>) * s->stride; }
std::size_t slots_bytes() { return sizeof(std::atomic<std::atomic<uint64_t> *>) * slots(); }

std::atomic<uint64_t> *new_copy(qel_stats_t *s) {
  void *mem = qel_mem_get(s->mctx, copy_bytes(s));
  if (mem == nullptr) return nullptr;
  auto *c = static_cast<std::atomic<uint64_t> *>(mem);
  for (std::size_t i = 0; i < s->stride; i++) new (&c[i]) std::atomic<uint64_t>(0);
  return c;
}

// The thread's first count in the set: its own copy is made (only its thread
// gets here, as the shared copy is made with the set).
std::atomic<uint64_t> *first_count(qel_stats_t *s, ticket *t) {
  std::atomic<uint64_t> *c = new_copy(s);
  if (c == nullptr) {
    t->own = false;  // out of memory: count in the shared copy
    return s->copies[shared_slot()].load(std::memory_order_relaxed);
  }
  s->copies[t->slot].store(c, std::memory_order_release);
  return c;
}

// The calling thread's counter; *own tells whether no other thread writes it.
std::atomic<uint64_t> &mine(qel_stats_t *s, qel_statscounter_t counter, bool *own = nullptr) {
  if (my_ticket.slot == ~0u) take_ticket();
  ticket t = my_ticket;
  std::atomic<uint64_t> *c = s->copies[t.slot].load(std::memory_order_acquire);
  if (c == nullptr) c = first_count(s, &t);
  if (own != nullptr) *own = t.own;
  return c[counter];
}

// Everything but a count in a copy of the thread's own that exists already:
// the thread's first count (in any set or in this one), or a thread that
// shares the last copy.
[[gnu::noinline]] void add_slow(qel_stats_t *s, qel_statscounter_t counter, uint64_t delta) {
  bool own;
  std::atomic<uint64_t> &c = mine(s, counter, &own);
  if (own)
    c.store(c.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  else
    c.fetch_add(delta, std::memory_order_relaxed);
}

// Every query counts several times: the common case is a load of the ticket,
// of the copy's pointer and the plain add, inline in the caller.
inline void add(qel_stats_t *s, qel_statscounter_t counter, uint64_t delta) {
  const ticket t = my_ticket;
  if (t.own) [[likely]] {
    if (std::atomic<uint64_t> *c = s->copies[t.slot].load(std::memory_order_acquire)) [[likely]] {
      c[counter].store(c[counter].load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
      return;
    }
  }
  add_slow(s, counter, delta);
}

uint64_t sum(const qel_stats_t *s, qel_statscounter_t counter) {
  uint64_t v = 0;
  for (unsigned int i = 0; i < slots(); i++)
    if (std::atomic<uint64_t> *c = s->copies[i].load(std::memory_order_acquire))
      v += c[counter].load(std::memory_order_relaxed);
  return v;
}

}  // namespace

qel_result_t qel_stats_create(qel_mem_t *mctx, qel_stats_t **statsp, int ncounters) {
  REQUIRE(mctx != nullptr);
  REQUIRE(statsp != nullptr && *statsp == nullptr);
  REQUIRE(ncounters > 0);
  auto *stats = qel_mem_new<qel_stats>(mctx);
  if (stats == nullptr) return QEL_R_NOMEMORY;
  qel_mem_attach(mctx, &stats->mctx);
  stats->ncounters = ncounters;
  stats->stride = (static_cast<std::size_t>(ncounters) + PER_LINE - 1) / PER_LINE * PER_LINE;
  void *room = qel_mem_get(mctx, slots_bytes());
  std::atomic<uint64_t> *shared = room != nullptr ? new_copy(stats) : nullptr;
  if (shared == nullptr) {
    if (room != nullptr) qel_mem_put(mctx, room, slots_bytes());
    qel_mem_detach(&stats->mctx);
    qel_mem_delete(mctx, stats);
    return QEL_R_NOMEMORY;
  }
  stats->copies = static_cast<std::atomic<std::atomic<uint64_t> *> *>(room);
  for (unsigned int i = 0; i < slots(); i++)
    new (&stats->copies[i]) std::atomic<std::atomic<uint64_t> *>(i == shared_slot() ? shared : nullptr);
  *statsp = stats;
  return QEL_R_SUCCESS;
}

void qel_stats_attach(qel_stats_t *stats, qel_stats_t **statsp) {
  REQUIRE(valid(stats));
  REQUIRE(statsp != nullptr && *statsp == nullptr);
  stats->references.fetch_add(1);
  *statsp = stats;
}

void qel_stats_detach(qel_stats_t **statsp) {
  REQUIRE(statsp != nullptr && valid(*statsp));
  qel_stats_t *stats = *statsp;
  *statsp = nullptr;
  if (stats->references.fetch_sub(1) != 1) return;
  qel_mem_t *mctx = stats->mctx;
  for (unsigned int i = 0; i < slots(); i++)
    if (std::atomic<uint64_t> *c = stats->copies[i].load(std::memory_order_acquire))
      qel_mem_put(mctx, c, copy_bytes(stats));
  qel_mem_put(mctx, stats->copies, slots_bytes());
  stats->magic = 0;
  qel_mem_deleteanddetach(stats);
}

int qel_stats_ncounters(const qel_stats_t *stats) {
  REQUIRE(valid(stats));
  return stats->ncounters;
}

void qel_stats_increment(qel_stats_t *stats, qel_statscounter_t counter) {
  REQUIRE(valid(stats));
  REQUIRE(counter >= 0 && counter < stats->ncounters);
  add(stats, counter, 1);
}

void qel_stats_decrement(qel_stats_t *stats, qel_statscounter_t counter) {
  REQUIRE(valid(stats));
  REQUIRE(counter >= 0 && counter < stats->ncounters);
  add(stats, counter, ~uint64_t{0});
}

// The caller's copy takes what makes the sum come out at `value` (counts
// other threads add meanwhile are kept on top of it).
void qel_stats_set(qel_stats_t *stats, uint64_t value, qel_statscounter_t counter) {
  REQUIRE(valid(stats));
  REQUIRE(counter >= 0 && counter < stats->ncounters);
  std::atomic<uint64_t> &own = mine(stats, counter);
  uint64_t others = sum(stats, counter) - own.load(std::memory_order_relaxed);
  own.store(value - others, std::memory_order_relaxed);
}

uint64_t qel_stats_get(const qel_stats_t *stats, qel_statscounter_t counter) {
  REQUIRE(valid(stats));
  REQUIRE(counter >= 0 && counter < stats->ncounters);
  return sum(stats, counter);
}

void qel_stats_dump(const qel_stats_t *stats, qel_stats_dumper_t dump, void *arg, unsigned int options) {
  REQUIRE(valid(stats) && dump != nullptr);
  // A run of counters at a time, each copy added in whole: a set is read
  // once per dump, for every zone of a large server.
  constexpr int RUN = 64;
  for (int first = 0; first < stats->ncounters; first += RUN) {
    int n = stats->ncounters - first < RUN ? stats->ncounters - first : RUN;
    uint64_t v[RUN] = {};
    for (unsigned int c = 0; c < slots(); c++) {
      std::atomic<uint64_t> *copy = stats->copies[c].load(std::memory_order_acquire);
      if (copy == nullptr) continue;
      for (int i = 0; i < n; i++) v[i] += copy[first + i].load(std::memory_order_relaxed);
    }
    for (int i = 0; i < n; i++) {
      if (v[i] == 0 && (options & QEL_STATSDUMP_VERBOSE) == 0) continue;
      dump(first + i, v[i], arg);
    }
  }
}

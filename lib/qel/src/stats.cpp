// Counter sets, sharded: each thread increments a copy of the set of its
// own (threads share a copy only when there are more threads than copies),
// so workers counting every query do not fight over one cache line. A read
// sums the copies. Values are unsigned and wrap, so a decrement in one copy
// and the increment it undoes in another still sum to the right value.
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
  // shards() slots. The first copy is made with the set, each other one by
  // the first thread that counts in it: a set that few threads touch (most
  // zones' counters) costs little more than one copy.
  std::atomic<std::atomic<uint64_t> *> *copies = nullptr;
};

namespace {

constexpr std::size_t PER_LINE = 64 / sizeof(std::atomic<uint64_t>);

bool valid(const qel_stats_t *s) { return QEL_MAGIC_VALID(s, STATS_MAGIC); }

// Copies per set at most: the machine's threads rounded up to a power of two, at most 64.
unsigned int shards() {
  static const unsigned int n = [] {
    unsigned int cpus = std::thread::hardware_concurrency();
    unsigned int s = 1;
    while (s < cpus && s < 64) s <<= 1;
    return s;
  }();
  return n;
}

// The calling thread's copy, handed out in turn as threads first count.
unsigned int my_shard() {
  static std::atomic<unsigned int> next{0};
  thread_local unsigned int mine = next.fetch_add(1, std::memory_order_relaxed) & (shards() - 1);
  return mine;
}

std::size_t copy_bytes(const qel_stats_t *s) { return sizeof(std::atomic<uint64_t>) * s->stride; }
std::size_t slots_bytes() { return sizeof(std::atomic<std::atomic<uint64_t> *>) * shards(); }

std::atomic<uint64_t> *new_copy(qel_stats_t *s) {
  void *mem = qel_mem_get(s->mctx, copy_bytes(s));
  if (mem == nullptr) return nullptr;
  auto *c = static_cast<std::atomic<uint64_t> *>(mem);
  for (std::size_t i = 0; i < s->stride; i++) new (&c[i]) std::atomic<uint64_t>(0);
  return c;
}

std::atomic<uint64_t> &mine(qel_stats_t *s, qel_statscounter_t counter) {
  std::atomic<std::atomic<uint64_t> *> &slot = s->copies[my_shard()];
  std::atomic<uint64_t> *c = slot.load(std::memory_order_acquire);
  if (c == nullptr) {
    c = new_copy(s);
    if (c == nullptr) {
      c = s->copies[0].load(std::memory_order_relaxed);  // out of memory: share the first
    } else {
      std::atomic<uint64_t> *was = nullptr;
      if (!slot.compare_exchange_strong(was, c, std::memory_order_acq_rel)) {
        qel_mem_put(s->mctx, c, copy_bytes(s));  // another thread of this copy was first
        c = was;
      }
    }
  }
  return c[counter];
}

uint64_t sum(const qel_stats_t *s, qel_statscounter_t counter) {
  uint64_t v = 0;
  for (unsigned int i = 0; i < shards(); i++)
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
  void *slots = qel_mem_get(mctx, slots_bytes());
  std::atomic<uint64_t> *first = slots != nullptr ? new_copy(stats) : nullptr;
  if (first == nullptr) {
    if (slots != nullptr) qel_mem_put(mctx, slots, slots_bytes());
    qel_mem_detach(&stats->mctx);
    qel_mem_delete(mctx, stats);
    return QEL_R_NOMEMORY;
  }
  stats->copies = static_cast<std::atomic<std::atomic<uint64_t> *> *>(slots);
  for (unsigned int i = 0; i < shards(); i++)
    new (&stats->copies[i]) std::atomic<std::atomic<uint64_t> *>(i == 0 ? first : nullptr);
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
  for (unsigned int i = 0; i < shards(); i++)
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
  mine(stats, counter).fetch_add(1, std::memory_order_relaxed);
}

void qel_stats_decrement(qel_stats_t *stats, qel_statscounter_t counter) {
  REQUIRE(valid(stats));
  REQUIRE(counter >= 0 && counter < stats->ncounters);
  mine(stats, counter).fetch_sub(1, std::memory_order_relaxed);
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
    for (unsigned int c = 0; c < shards(); c++) {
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

// Counter sets: relaxed atomics, one per counter.
#include <qel/stats.h>

#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <atomic>
#include <new>

#define STATS_MAGIC QEL_MAGIC('S', 't', 'a', 't')

struct qel_stats {
  unsigned int magic = STATS_MAGIC;
  qel_mem_t *mctx = nullptr;
  std::atomic<unsigned int> references{1};
  int ncounters = 0;
  std::atomic<uint64_t> *counters = nullptr;
};

namespace {

bool valid(const qel_stats_t *s) { return QEL_MAGIC_VALID(s, STATS_MAGIC); }

}  // namespace

qel_result_t qel_stats_create(qel_mem_t *mctx, qel_stats_t **statsp, int ncounters) {
  REQUIRE(mctx != nullptr);
  REQUIRE(statsp != nullptr && *statsp == nullptr);
  REQUIRE(ncounters > 0);
  size_t bytes = sizeof(std::atomic<uint64_t>) * static_cast<size_t>(ncounters);
  void *mem = qel_mem_get(mctx, bytes);
  if (mem == nullptr) return QEL_R_NOMEMORY;
  auto *stats = qel_mem_new<qel_stats>(mctx);
  if (stats == nullptr) {
    qel_mem_put(mctx, mem, bytes);
    return QEL_R_NOMEMORY;
  }
  auto *counters = static_cast<std::atomic<uint64_t> *>(mem);
  for (int i = 0; i < ncounters; i++) new (&counters[i]) std::atomic<uint64_t>(0);
  stats->counters = counters;
  stats->ncounters = ncounters;
  qel_mem_attach(mctx, &stats->mctx);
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
  size_t bytes = sizeof(std::atomic<uint64_t>) * static_cast<size_t>(stats->ncounters);
  qel_mem_put(mctx, stats->counters, bytes);
  stats->magic = 0;
  qel_mem_delete(mctx, stats);
  qel_mem_detach(&mctx);
}

int qel_stats_ncounters(const qel_stats_t *stats) {
  REQUIRE(valid(stats));
  return stats->ncounters;
}

void qel_stats_increment(qel_stats_t *stats, qel_statscounter_t counter) {
  REQUIRE(valid(stats));
  REQUIRE(counter >= 0 && counter < stats->ncounters);
  stats->counters[counter].fetch_add(1, std::memory_order_relaxed);
}

void qel_stats_decrement(qel_stats_t *stats, qel_statscounter_t counter) {
  REQUIRE(valid(stats));
  REQUIRE(counter >= 0 && counter < stats->ncounters);
  stats->counters[counter].fetch_sub(1, std::memory_order_relaxed);
}

void qel_stats_set(qel_stats_t *stats, uint64_t value, qel_statscounter_t counter) {
  REQUIRE(valid(stats));
  REQUIRE(counter >= 0 && counter < stats->ncounters);
  stats->counters[counter].store(value, std::memory_order_relaxed);
}

uint64_t qel_stats_get(const qel_stats_t *stats, qel_statscounter_t counter) {
  REQUIRE(valid(stats));
  REQUIRE(counter >= 0 && counter < stats->ncounters);
  return stats->counters[counter].load(std::memory_order_relaxed);
}

void qel_stats_dump(const qel_stats_t *stats, qel_stats_dumper_t dump, void *arg, unsigned int options) {
  REQUIRE(valid(stats) && dump != nullptr);
  for (int i = 0; i < stats->ncounters; i++) {
    uint64_t v = stats->counters[i].load(std::memory_order_relaxed);
    if (v == 0 && (options & QEL_STATSDUMP_VERBOSE) == 0) continue;
    dump(i, v, arg);
  }
}

// Internals shared by the memory context, the pools and the XML report.
#pragma once

#include <qel/list.h>
#include <qel/mem.h>
#include <qel/mempool.h>
#include <qel/thread_annotations.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <unordered_map>

#define QEL_MEM_MAGIC QEL_MAGIC('M', 'e', 'm', 'C')
#define QEL_MEMPOOL_MAGIC QEL_MAGIC('M', 'E', 'M', 'p')

struct qel_mem_record {
  std::size_t size;
  const char *file;
  unsigned int line;
};

struct qel_mem_usage {
  std::uint64_t gets = 0;
  std::uint64_t inuse = 0;
};

struct qel_mem {
  unsigned int magic = 0;
  unsigned int id = 0;
  unsigned int flags = 0;
  std::atomic<unsigned int> references{1};
  char name[32] = {};
  void *tag = nullptr;
  std::size_t maxsize = 0;

  // Counters are atomic so that plain gets and puts take no lock; the lock
  // guards the debugging maps, the water-mark state and the pool list.
  mutable qel::mutex lock;
  std::atomic<std::size_t> inuse{0};
  std::atomic<std::size_t> maxinuse{0};
  std::atomic<std::size_t> total{0};
  std::atomic<std::uint64_t> blocks{0};  // outstanding
  std::atomic<std::uint64_t> gets{0};
  std::unordered_map<void *, qel_mem_record> records QEL_GUARDED_BY(lock);  // record mode
  std::map<std::size_t, qel_mem_usage> usage QEL_GUARDED_BY(lock);            // usage mode

  std::atomic<bool> has_water{false};
  qel_mem_water_t water = nullptr;
  void *water_arg = nullptr;
  std::size_t hiwater = 0;
  std::size_t lowater = 0;
  bool hi_called = false;
  std::atomic<bool> overmem{false};

  QEL_LIST(qel_mempool) pools{};  // linked through qel_mempool::link

  QEL_LINK(qel_mem) link{};  // global list of live contexts
};

struct qel_mempool {
  unsigned int magic = 0;
  qel_mem_t *mctx = nullptr;
  char name[32] = {};
  std::size_t size = 0;
  mutable qel::mutex lock;
  struct item {
    item *next;
  };
  item *freelist QEL_GUARDED_BY(lock) = nullptr;
  unsigned int freecount QEL_GUARDED_BY(lock) = 0;
  unsigned int freemax = 1;
  unsigned int fillcount = 1;
  unsigned int maxalloc = 0;
  unsigned int allocated = 0;
  std::uint64_t gets = 0;
  QEL_LINK(qel_mempool) link{};  // in the context's list (under the context's lock)
};

// The global list of live contexts, walked under its lock.
void qel__mem_listlock(bool lock);
qel_mem *qel__mem_listhead();

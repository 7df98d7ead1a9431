// Fixed-size block pools over a memory context. The pool's lock is never held
// while the context is called, so the context's lock (taken by qel_mem_stats
// before the pools') cannot deadlock against it.
#include "mem_p.h"

#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/result.h>
#include <qel/thread_annotations.h>

#include <cstdio>

namespace {

// Hands out blocks of one size from a free list, asking the memory context for more when the list
// is empty and giving blocks back once the list is full enough. A pool holds a reference to its
// context and sits in the context's list of pools, guarded by the context's lock; its own lock
// guards the counters, limits and free list. Free blocks carry the list link inside themselves.
// All blocks must be back before the pool is destroyed.
bool valid(const qel_mempool *p) { return QEL_MAGIC_VALID(p, QEL_MEMPOOL_MAGIC); }

}  // namespace

qel_result_t qel_mempool_create(qel_mem_t *mctx, std::size_t size, qel_mempool_t **poolp) {
  REQUIRE(QEL_MAGIC_VALID(mctx, QEL_MEM_MAGIC));
  REQUIRE(size > 0 && poolp != nullptr && *poolp == nullptr);
  qel_mempool *pool = qel_mem_new<qel_mempool>(mctx);
  if (pool == nullptr) return QEL_R_NOMEMORY;
  pool->magic = QEL_MEMPOOL_MAGIC;
  // Room for the free-list link, rounded to keep every block aligned.
  std::size_t a = alignof(std::max_align_t);
  std::size_t s = size < sizeof(qel_mempool::item) ? sizeof(qel_mempool::item) : size;
  // Rounds up to a multiple of the alignment: with a = 16, a size of 20 gives (20 + 15) / 16 * 16
  // = 32.
  pool->size = (s + a - 1) / a * a;
  qel_mem_attach(mctx, &pool->mctx);
  {
    qel::lock_guard g(mctx->lock);
    qel_list_prepend(mctx->pools, pool, &qel_mempool::link);
  }
  *poolp = pool;
  return QEL_R_SUCCESS;
}

void qel_mempool_destroy(qel_mempool_t **poolp) {
  REQUIRE(poolp != nullptr && valid(*poolp));
  qel_mempool *pool = *poolp;
  *poolp = nullptr;
  qel_mem *mctx = pool->mctx;
  {
    qel::lock_guard g(pool->lock);
    if (pool->allocated != 0)
      std::fprintf(stderr, "qel_mempool_destroy: pool '%s': %u blocks still out\n", pool->name,
                   pool->allocated);
    INSIST(pool->allocated == 0);
  }
  {
    // Taken out of the context's list before anything is freed, so that a walk over the pools
    // under the context's lock cannot meet a half-destroyed one.
    qel::lock_guard g(mctx->lock);
    qel_list_unlink(mctx->pools, pool, &qel_mempool::link);
  }
  qel_mempool::item *items;
  {
    qel::lock_guard g(pool->lock);
    items = pool->freelist;
    pool->freelist = nullptr;
  }
  while (items != nullptr) {
    qel_mempool::item *it = items;
    items = it->next;
    qel_mem_put(mctx, it, pool->size);
  }
  pool->magic = 0;
  qel_mem_t *m = nullptr;
  // The pool's own reference goes before its memory does, so a second one is held in m to keep the
  // context alive until the pool is deleted from it.
  qel_mem_attach(mctx, &m);
  qel_mem_detach(&pool->mctx);
  qel_mem_delete(m, pool);
  qel_mem_detach(&m);
}

void qel_mempool_setname(qel_mempool_t *pool, const char *name) {
  REQUIRE(valid(pool) && name != nullptr);
  qel::lock_guard g(pool->lock);
  std::snprintf(pool->name, sizeof(pool->name), "%s", name);
}

const char *qel_mempool_getname(const qel_mempool_t *pool) {
  REQUIRE(valid(pool));
  return pool->name;
}

void qel_mempool_setfreemax(qel_mempool_t *pool, unsigned int limit) {
  REQUIRE(valid(pool));
  qel_mempool::item *drop = nullptr;
  {
    qel::lock_guard g(pool->lock);
    pool->freemax = limit;
    // Surplus blocks move to a private list under the lock and are freed after it is dropped. With
    // 5 free blocks and a limit of 2, three are moved.
    while (pool->freecount > limit) {
      qel_mempool::item *it = pool->freelist;
      pool->freelist = it->next;
      pool->freecount--;
      it->next = drop;
      drop = it;
    }
  }
  while (drop != nullptr) {
    qel_mempool::item *it = drop;
    drop = it->next;
    qel_mem_put(pool->mctx, it, pool->size);
  }
}

unsigned int qel_mempool_getfreemax(const qel_mempool_t *pool) {
  REQUIRE(valid(pool));
  qel::lock_guard g(pool->lock);
  return pool->freemax;
}

unsigned int qel_mempool_getfreecount(const qel_mempool_t *pool) {
  REQUIRE(valid(pool));
  qel::lock_guard g(pool->lock);
  return pool->freecount;
}

// A limit of 0 means none. Lowering it below the number of blocks out takes nothing back; gets
// just fail until enough blocks are returned.
void qel_mempool_setmaxalloc(qel_mempool_t *pool, unsigned int limit) {
  REQUIRE(valid(pool));
  qel::lock_guard g(pool->lock);
  pool->maxalloc = limit;
}

unsigned int qel_mempool_getmaxalloc(const qel_mempool_t *pool) {
  REQUIRE(valid(pool));
  qel::lock_guard g(pool->lock);
  return pool->maxalloc;
}

unsigned int qel_mempool_getallocated(const qel_mempool_t *pool) {
  REQUIRE(valid(pool));
  qel::lock_guard g(pool->lock);
  return pool->allocated;
}

// The count includes the block handed to the caller, hence at least 1; a count of 1 adds nothing
// to the free list.
void qel_mempool_setfillcount(qel_mempool_t *pool, unsigned int count) {
  REQUIRE(valid(pool) && count > 0);
  qel::lock_guard g(pool->lock);
  pool->fillcount = count;
}

unsigned int qel_mempool_getfillcount(const qel_mempool_t *pool) {
  REQUIRE(valid(pool));
  qel::lock_guard g(pool->lock);
  return pool->fillcount;
}

// Gives the rounded block size, which may be larger than the size asked for at creation.
std::size_t qel_mempool_getsize(const qel_mempool_t *pool) {
  REQUIRE(valid(pool));
  return pool->size;
}

void *qel__mempool_get(qel_mempool_t *pool, const char *file, unsigned int line) {
  REQUIRE(valid(pool));
  unsigned int fill;
  {
    qel::lock_guard g(pool->lock);
    if (pool->maxalloc != 0 && pool->allocated >= pool->maxalloc) return nullptr;
    if (pool->freelist != nullptr) {
      qel_mempool::item *it = pool->freelist;
      pool->freelist = it->next;
      pool->freecount--;
      pool->allocated++;
      pool->gets++;
      return it;
    }
    // Copied under the lock, as setfillcount may change it while the context is being called.
    fill = pool->fillcount;
    pool->allocated++;  // reserve our block against maxalloc
    pool->gets++;
  }
  void *mine = qel__mem_get(pool->mctx, pool->size, file, line);
  // Undoes the reservation, or the failed get would count against maxalloc for good.
  if (mine == nullptr) {
    qel::lock_guard g(pool->lock);
    pool->allocated--;
    return nullptr;
  }
  // Pre-fill the free list with the rest of the batch.
  for (unsigned int i = 1; i < fill; i++) {
    void *p = qel__mem_get(pool->mctx, pool->size, file, line);
    // The caller's block is already in hand, so a short batch is no error.
    if (p == nullptr) break;
    qel::lock_guard g(pool->lock);
    auto *it = static_cast<qel_mempool::item *>(p);
    it->next = pool->freelist;
    pool->freelist = it;
    pool->freecount++;
  }
  return mine;
}

void qel__mempool_put(qel_mempool_t *pool, void *p, const char *file, unsigned int line) {
  REQUIRE(valid(pool) && p != nullptr);
  {
    qel::lock_guard g(pool->lock);
    // Catches more puts than gets before the unsigned count can wrap.
    INSIST(pool->allocated > 0);
    pool->allocated--;
    if (pool->freecount < pool->freemax) {
      // The link overwrites the start of the block, so its old contents are lost here.
      auto *it = static_cast<qel_mempool::item *>(p);
      it->next = pool->freelist;
      pool->freelist = it;
      pool->freecount++;
      return;
    }
  }
  qel__mem_put(pool->mctx, p, pool->size, file, line);
}

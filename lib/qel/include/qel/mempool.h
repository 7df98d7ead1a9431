// Memory pools: fixed-size blocks taken from a context in batches of
// `fillcount` and kept on a free list of at most `freemax` blocks, for objects
// that come and go often (message buffers, per-query records). Thread-safe.
//
//   qel_mempool_t *pool = nullptr;
//   qel_mempool_create(mctx, 65535, &pool);
//   qel_mempool_setname(pool, "COMMPOOL"); qel_mempool_setfreemax(pool, 6);
//   void *p = qel_mempool_get(pool); ... qel_mempool_put(pool, p);
//   qel_mempool_destroy(&pool);   // every block must be back
#pragma once

#include <qel/types.h>

#include <cstddef>

[[nodiscard]] qel_result_t qel_mempool_create(qel_mem_t *mctx, std::size_t size, qel_mempool_t **poolp);
void qel_mempool_destroy(qel_mempool_t **poolp);
void qel_mempool_setname(qel_mempool_t *pool, const char *name);
const char *qel_mempool_getname(const qel_mempool_t *pool);
void qel_mempool_setfreemax(qel_mempool_t *pool, unsigned int limit);
unsigned int qel_mempool_getfreemax(const qel_mempool_t *pool);
unsigned int qel_mempool_getfreecount(const qel_mempool_t *pool);
// At most `limit` blocks handed out at once (0: no limit, the default); get returns null beyond.
void qel_mempool_setmaxalloc(qel_mempool_t *pool, unsigned int limit);
unsigned int qel_mempool_getmaxalloc(const qel_mempool_t *pool);
unsigned int qel_mempool_getallocated(const qel_mempool_t *pool);
void qel_mempool_setfillcount(qel_mempool_t *pool, unsigned int count);  // >= 1
unsigned int qel_mempool_getfillcount(const qel_mempool_t *pool);
std::size_t qel_mempool_getsize(const qel_mempool_t *pool);

void *qel__mempool_get(qel_mempool_t *pool, const char *file, unsigned int line);
void qel__mempool_put(qel_mempool_t *pool, void *p, const char *file, unsigned int line);
// Null when the context or the pool's limit refuses.
#define qel_mempool_get(pool) qel__mempool_get((pool), __FILE__, __LINE__)
#define qel_mempool_put(pool, p) qel__mempool_put((pool), (p), __FILE__, __LINE__)

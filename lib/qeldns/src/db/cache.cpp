// The cache object around a cache database.
#include <dns/cache.h>
#include <dns/result.h>
#include <qel/assertions.h>

#include "nameutil.h"
#include "rbtdb_p.h"

#include <qel/event.h>
#include <qel/task.h>
#include <qel/thread_annotations.h>
#include <qel/time.h>
#include <qel/timer.h>

#include <atomic>
#include <string>

using namespace qeldb;

#define CACHE_MAGIC QEL_MAGIC('$', '$', '$', '$')

qel_result_t dns__cache_dumpdb(dns_db_t *db, const char *filename);
qel_result_t dns__cache_loaddb(dns_db_t *db, const char *filename);

struct dns_cache {
  unsigned int magic = CACHE_MAGIC;
  // The creator holds the first reference. dns_cache_attach adds to the count, and the
  // dns_cache_detach that takes it from 1 to 0 starts the teardown.
  std::atomic<unsigned int> refs{1};
  qel_mem_t *mctx = nullptr;   // "cache": the database
  qel_mem_t *hmctx = nullptr;  // "cache_heap": bookkeeping
  qel::mutex lock;
  // dns_cache_flush swaps this pointer, so it is read under the lock and attached before the lock
  // is dropped.
  dns_db_t *db QEL_GUARDED_BY(lock) = nullptr;
  // An empty filename means the cache has no file: load and dump then succeed without doing
  // anything.
  std::string name, dbtype, filename QEL_GUARDED_BY(lock);
  dns_rdataclass_t rdclass = 1;
  unsigned int cleaninginterval QEL_GUARDED_BY(lock) = 0;
  std::size_t size QEL_GUARDED_BY(lock) = 0;
  // Periodic cleaning runs on the cache's own task.
  qel_task_t *task = nullptr;
  // Borrowed from the creator, neither attached nor detached here. It is set only along with task.
  qel_timermgr_t *timermgr = nullptr;
  qel_timer_t *timer = nullptr;
};

#define DNS_EVENT_CACHESHUTDOWN (QEL_EVENTCLASS(4) + 60)

#define VALID_CACHE(c) QEL_MAGIC_VALID(c, CACHE_MAGIC)

// Makes an empty cache database that carries the current size limit. It takes cache->lock itself,
// so callers must not hold the lock yet.
static qel_result_t newdb(dns_cache_t *cache, dns_db_t **dbp) {
  qel_result_t r = dns_db_create(cache->mctx, cache->dbtype.c_str(), dns_rootname, dns_dbtype_cache, cache->rdclass,
                                 0, nullptr, dbp);
  if (r == QEL_R_SUCCESS && is_rbt(*dbp)) {
    qel::lock_guard g(cache->lock);
    rbt_of(*dbp)->e->maxbytes = cache->size;
  }
  return r;
}

// The cache object itself comes from hmctx and the database from cmctx. Without both managers the
// cache gets no task, and so never cleans on a timer. The size limit starts at 0 until
// dns_cache_setcachesize is called.
qel_result_t dns_cache_create3(qel_mem_t *cmctx, qel_mem_t *hmctx, struct qel_taskmgr *taskmgr,
                               struct qel_timermgr *timermgr,
                               dns_rdataclass_t rdclass, const char *cachename, const char *db_type, unsigned int,
                               char **, dns_cache_t **cachep) {
  REQUIRE(cmctx != nullptr && hmctx != nullptr && cachename != nullptr && cachep != nullptr && *cachep == nullptr);
  auto *c = qel_mem_new<dns_cache>(hmctx);
  if (c == nullptr) return QEL_R_NOMEMORY;
  qel_mem_attach(cmctx, &c->mctx);
  qel_mem_attach(hmctx, &c->hmctx);
  qel_mem_setname(cmctx, "cache", nullptr);
  qel_mem_setname(hmctx, "cache_heap", nullptr);
  qel_result_t r = QEL_R_SUCCESS;
  // The string assignments can throw; the exception is turned into a result code here so that it
  // doesn't leave the function.
  try {
    c->name = cachename;
    c->dbtype = db_type != nullptr ? db_type : "rbt";
  } catch (...) {
    r = QEL_R_NOMEMORY;
  }
  c->rdclass = rdclass;
  if (r == QEL_R_SUCCESS) r = newdb(c, &c->db);
  if (r == QEL_R_SUCCESS && taskmgr != nullptr && timermgr != nullptr) {
    r = qel_task_create(taskmgr, 0, &c->task);
    if (r == QEL_R_SUCCESS) qel_task_setname(c->task, "cache", c);
    c->timermgr = timermgr;
  }
  // The half-built cache still holds its one reference, so an ordinary detach takes down whatever
  // was made; destroy copes with a null db.
  if (r != QEL_R_SUCCESS) {
    dns_cache_t *p = c;
    dns_cache_detach(&p);
    return r;
  }
  *cachep = c;
  return QEL_R_SUCCESS;
}

void dns_cache_attach(dns_cache_t *cache, dns_cache_t **targetp) {
  REQUIRE(VALID_CACHE(cache) && targetp != nullptr && *targetp == nullptr);
  // Relaxed is enough: the caller already holds a reference, so the count cannot reach zero
  // meanwhile.
  cache->refs.fetch_add(1, std::memory_order_relaxed);
  *targetp = cache;
}

// The last reference is gone: nobody else reaches the cache.
static void destroy(dns_cache_t *c) QEL_NO_THREAD_SAFETY_ANALYSIS {
  if (c->db != nullptr) dns_db_detach(&c->db);
  c->magic = 0;
  // The contexts are copied out because c is freed into hmctx before that context is detached.
  qel_mem_t *mctx = c->mctx, *hmctx = c->hmctx;
  qel_mem_delete(hmctx, c);
  qel_mem_detach(&mctx);
  qel_mem_detach(&hmctx);
}

// Runs after any cleaning event already queued on the cache's task.
static void shutdown_action(qel_task_t *, qel_event_t *ev) {
  auto *c = static_cast<dns_cache_t *>(ev->ev_arg);
  qel_event_free(&ev);
  // The task pointer is taken out before destroy frees c, and the task is detached last, as this
  // action is running on it.
  qel_task_t *task = c->task;
  c->task = nullptr;
  destroy(c);
  qel_task_detach(&task);
}

void dns_cache_detach(dns_cache_t **cachep) {
  REQUIRE(cachep != nullptr && VALID_CACHE(*cachep));
  dns_cache_t *c = *cachep;
  *cachep = nullptr;
  // fetch_sub returns the count from before: of two holders, the first to detach sees 2 and
  // returns, the second sees 1 and goes on. The acquire-release order lets the last one see what
  // the others wrote.
  if (c->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The timer goes before the shutdown event is queued: a tick queued behind that event would run
  // clean_action on a freed cache.
  if (c->timer != nullptr) qel_timer_detach(&c->timer);
  if (c->task != nullptr) {
    qel_event_t *ev =
        qel_event_allocate(c->hmctx, c, DNS_EVENT_CACHESHUTDOWN, shutdown_action, c, sizeof(qel_event_t));
    if (ev != nullptr) {
      // From here the task owns the teardown and may already have freed c, so nothing may touch it
      // after the send.
      qel_task_send(c->task, &ev);
      return;
    }
    qel_task_detach(&c->task);  // no memory: nothing can be queued any more either
  }
  destroy(c);
}

void dns_cache_attachdb(dns_cache_t *cache, dns_db_t **dbp) {
  REQUIRE(VALID_CACHE(cache) && dbp != nullptr && *dbp == nullptr);
  // Held across both the read of db and the attach, so that a flush cannot swap out and release
  // the database in between.
  qel::lock_guard g(cache->lock);
  dns_db_attach(cache->db, dbp);
}

const char *dns_cache_getname(dns_cache_t *cache) {
  REQUIRE(VALID_CACHE(cache));
  return cache->name.c_str();
}

// A cleaning pass, in batches of nodes so that the tree is never held for long.
static void clean_action(qel_task_t *, qel_event_t *ev) {
  auto *c = static_cast<dns_cache_t *>(ev->ev_arg);
  qel_event_free(&ev);
  (void)dns_cache_clean(c, 0);
}

void dns_cache_setcleaninginterval(dns_cache_t *cache, unsigned int interval) {
  REQUIRE(VALID_CACHE(cache));
  qel::lock_guard g(cache->lock);
  cache->cleaninginterval = interval;
  // Without a task the interval is only remembered, for dns_cache_getcleaninginterval to report.
  if (cache->task == nullptr) return;
  if (interval == 0) {
    if (cache->timer != nullptr) qel_timer_detach(&cache->timer);
    return;
  }
  qel_interval_t every;
  qel_interval_set(&every, interval, 0);
  // A running timer is re-armed in place, so the cache has at most one.
  if (cache->timer != nullptr) {
    (void)qel_timer_reset(cache->timer, qel_timertype_ticker, nullptr, &every, false);
    return;
  }
  (void)qel_timer_create(cache->timermgr, qel_timertype_ticker, nullptr, &every, cache->task, clean_action, cache,
                         &cache->timer);
}

unsigned int dns_cache_getcleaninginterval(dns_cache_t *cache) {
  REQUIRE(VALID_CACHE(cache));
  qel::lock_guard g(cache->lock);
  return cache->cleaninginterval;
}

// Returns the sum of what the batches removed, or 0 for a database of another type. The cache lock
// is held only while attaching; if a flush comes meanwhile, the pass finishes on the old database.
std::size_t dns_cache_clean(dns_cache_t *cache, std::uint32_t now) {
  dns_db_t *db = nullptr;
  dns_cache_attachdb(cache, &db);
  std::size_t removed = 0;
  if (is_rbt(db)) {
    engine *e = rbt_of(db)->e;
    // Small batches, each under the tree lock only briefly.
    bool done = false;
    while (!done) removed += e->clean(now, 256, &done);
  }
  dns_db_detach(&db);
  return removed;
}

void dns_cache_setcachesize(dns_cache_t *cache, std::size_t size) {
  REQUIRE(VALID_CACHE(cache));
  qel::lock_guard g(cache->lock);
  // Kept in the cache as well as the engine, because newdb copies it into the database that a
  // flush puts in place.
  cache->size = size;
  if (is_rbt(cache->db)) {
    engine *e = rbt_of(cache->db)->e;
    e->maxbytes = size;
    // Lowering the limit acts at once: with 1500 bytes in use, a size of 1000 evicts now, while
    // 1500 does not. A size of 0 never evicts here.
    if (size != 0 && e->bytes.load() > size) e->evict(0);
  }
}

std::size_t dns_cache_getcachesize(dns_cache_t *cache) {
  REQUIRE(VALID_CACHE(cache));
  qel::lock_guard g(cache->lock);
  return cache->size;
}

qel_result_t dns_cache_setfilename(dns_cache_t *cache, const char *filename) {
  REQUIRE(VALID_CACHE(cache) && filename != nullptr);
  qel::lock_guard g(cache->lock);
  try {
    // If the assignment throws, the earlier filename stays.
    cache->filename = filename;
  } catch (...) {
    return QEL_R_NOMEMORY;
  }
  return QEL_R_SUCCESS;
}

namespace {

// Runs `work` on the cache's database and file, when the cache has a file.
qel_result_t with_cachefile(dns_cache_t *cache, qel_result_t (*work)(dns_db_t *, const char *)) {
  REQUIRE(VALID_CACHE(cache));
  std::string file;
  dns_db_t *db = nullptr;
  {
    qel::lock_guard g(cache->lock);
    if (cache->filename.empty()) return QEL_R_SUCCESS;
    // The name is copied and the database attached under the lock, so that the file work runs
    // without it and is unaffected by a new filename or a flush.
    file = cache->filename;
    dns_db_attach(cache->db, &db);
  }
  qel_result_t r = work(db, file.c_str());
  dns_db_detach(&db);
  return r;
}

}  // namespace

qel_result_t dns_cache_load(dns_cache_t *cache) { return with_cachefile(cache, dns__cache_loaddb); }

qel_result_t dns_cache_dump(dns_cache_t *cache) { return with_cachefile(cache, dns__cache_dumpdb); }

qel_result_t dns_cache_flush(dns_cache_t *cache) {
  REQUIRE(VALID_CACHE(cache));
  dns_db_t *fresh = nullptr;
  // The replacement is made first, so a failure leaves the old contents in place.
  qel_result_t r = newdb(cache, &fresh);
  if (r != QEL_R_SUCCESS) return r;
  dns_db_t *old;
  {
    qel::lock_guard g(cache->lock);
    old = cache->db;
    cache->db = fresh;
  }
  dns_db_detach(&old);  // readers of the old database keep it until they detach
  return QEL_R_SUCCESS;
}

qel_result_t dns_cache_flushnode(dns_cache_t *cache, const dns_name_t *name, bool tree) {
  REQUIRE(VALID_CACHE(cache));
  // Only the root name has a single label, and its tree is the whole cache, so the database is
  // replaced instead. With tree false, the root goes on to flushname like other names.
  if (tree && dns_name_countlabels(name) == 1) return dns_cache_flush(cache);
  dns_db_t *db = nullptr;
  dns_cache_attachdb(cache, &db);
  if (is_rbt(db)) rbt_of(db)->e->flushname(wire_of(name), tree);
  dns_db_detach(&db);
  return QEL_R_SUCCESS;
}

qel_result_t dns_cache_flushname(dns_cache_t *cache, const dns_name_t *name) {
  return dns_cache_flushnode(cache, name, false);
}

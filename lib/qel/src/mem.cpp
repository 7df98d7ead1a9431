// Memory contexts: accounting, limits, water marks and the debugging modes.
#include "mem_p.h"

#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/result.h>
#include <qel/thread_annotations.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Hands out heap blocks on behalf of reference-counted contexts and keeps each context's byte and
// block counts. Gets and puts funnel through get_block and put_block, which find size, kind and
// owner in a header placed just before the caller's pointer. The counters are atomics, and the
// context lock is taken only for the debugging maps or the water marks. Live contexts sit in a
// global list under its own lock; dropping the last reference unlinks the context, reports what is
// still out and deletes it.
unsigned int qel_mem_debugging = 0;

namespace {

// Every block carries a 16-byte header: size, a tag telling sized (get) from
// unsized (allocate) blocks, and the owning context.
struct header {
  // Limits one block to what 32 bits can hold; get_block refuses larger requests before storing
  // here.
  std::uint32_t size;
  std::uint32_t tag;
  qel_mem *mctx;
};
// The payload starts right after the header, so this size decides its alignment. The XML report
// also counts 16 bytes per block as a literal, which has to change along with this struct.
static_assert(sizeof(header) == 16, "header keeps max_align_t alignment");

constexpr std::uint32_t tag_sized = 0x5a5a0001u;
constexpr std::uint32_t tag_unsized = 0x5a5a0002u;
constexpr std::uint32_t tag_freed = 0xdeadbeefu;

// Guards both the list and next_id. No function in this file holds it while taking a context's
// lock, but the XML report does, so taking them in the opposite order could deadlock.
qel::mutex list_lock;
QEL_LIST(qel_mem) contexts{};
unsigned int next_id = 1;

bool valid(const qel_mem *m) { return QEL_MAGIC_VALID(m, QEL_MEM_MAGIC); }

// Works only on a pointer that get_block returned; it steps back over the 16 bytes in front of it.
header *header_of(void *p) { return reinterpret_cast<header *>(static_cast<char *>(p) - sizeof(header)); }

// Water-mark callback to run once the lock is dropped.
struct water_call {
  // Stays null unless a mark was crossed, which makes run() a no-op in the common case.
  qel_mem_water_t fn = nullptr;
  void *arg = nullptr;
  int mark = 0;
  void run() const {
    if (fn != nullptr) fn(arg, mark);
  }
};

void *get_block(qel_mem *m, std::size_t size, std::uint32_t tag, const char *file, unsigned int line) {
  REQUIRE(valid(m));
  // Keeps header plus payload within 32 bits: the largest size let through is 4294967295 - 16 =
  // 4294967279.
  if (size > 0xffffffffu - sizeof(header)) return nullptr;
  // Count first, so that the limit holds under concurrent gets.
  std::size_t now = m->inuse.fetch_add(size, std::memory_order_relaxed) + size;
  // A maxsize of 0 means no limit. With maxsize 100 and 90 bytes in use, a get of 20 makes now
  // 110, so the 20 are taken off again and the caller gets null.
  if (m->maxsize != 0 && now > m->maxsize) {
    m->inuse.fetch_sub(size, std::memory_order_relaxed);
    return nullptr;
  }
  // A zero-size get still receives a distinct block with one byte of payload, yet counts as 0
  // bytes in inuse and as 1 in blocks.
  auto *h = static_cast<header *>(std::malloc(sizeof(header) + (size == 0 ? 1 : size)));
  if (h == nullptr) {
    m->inuse.fetch_sub(size, std::memory_order_relaxed);
    return nullptr;
  }
  h->size = (std::uint32_t)size;
  h->tag = tag;
  h->mctx = m;
  void *p = h + 1;
  m->total.fetch_add(size, std::memory_order_relaxed);
  m->blocks.fetch_add(1, std::memory_order_relaxed);
  m->gets.fetch_add(1, std::memory_order_relaxed);
  std::size_t peak = m->maxinuse.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once this thread has stored its value or
  // another has stored one at least as high. With now 120 and peak 100, a rival storing 130 ends
  // it.
  while (now > peak && !m->maxinuse.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  water_call wc;
  if ((m->flags & (QEL_MEM_DEBUGRECORD | QEL_MEM_DEBUGUSAGE)) != 0 || m->has_water.load(std::memory_order_relaxed)) {
    qel::lock_guard g(m->lock);
    if (m->flags & QEL_MEM_DEBUGRECORD) {
      // Running out of memory for the bookkeeping must not fail the get. The block is handed out
      // anyway and is merely absent from the record.
      try {
        m->records.emplace(p, qel_mem_record{size, file, line});
      } catch (...) {
      }
    }
    if (m->flags & QEL_MEM_DEBUGUSAGE) {
      try {
        auto &u = m->usage[size];
        u.gets++;
        u.inuse++;
      } catch (...) {
      }
    }
    // hi_called makes the callback fire once per crossing, however many gets follow above the
    // mark. With hiwater 100 and lowater 80, it fires when usage is seen at 101 or more and is
    // armed again only after a put sees 79 or less.
    if (m->water != nullptr && !m->hi_called && m->inuse.load(std::memory_order_relaxed) > m->hiwater) {
      m->hi_called = true;
      m->overmem.store(true);
      wc = water_call{m->water, m->water_arg, QEL_MEM_HIWATER};
    }
  }
  if (m->flags & QEL_MEM_DEBUGTRACE)
    std::fprintf(stderr, "add %p size %zu file %s line %u mctx %p\n", p, size, file, line, (void *)m);
  // Runs with the lock released, so the callback may itself call functions that take this
  // context's lock.
  wc.run();
  return p;
}

// Checks the header against the caller's claim, then undoes the counts made by get_block. The size
// argument is compared only for sized blocks; unsized callers pass 0 and the header supplies the
// real size.
void put_block(qel_mem *m, void *p, std::size_t size, std::uint32_t tag, const char *file,
               unsigned int line) {
  REQUIRE(valid(m));
  REQUIRE(p != nullptr);
  header *h = header_of(p);
  INSIST(h->tag == tag);  // double put, or get/free and allocate/put mixed
  INSIST(h->mctx == m);   // block returned to another context
  if (tag == tag_sized) INSIST(h->size == size);
  size = h->size;
  std::size_t before = m->inuse.fetch_sub(size, std::memory_order_relaxed);
  INSIST(before >= size);
  std::uint64_t blocks = m->blocks.fetch_sub(1, std::memory_order_relaxed);
  INSIST(blocks > 0);
  water_call wc;
  if ((m->flags & (QEL_MEM_DEBUGRECORD | QEL_MEM_DEBUGUSAGE)) != 0 || m->has_water.load(std::memory_order_relaxed)) {
    qel::lock_guard g(m->lock);
    if (m->flags & QEL_MEM_DEBUGRECORD) m->records.erase(p);
    if (m->flags & QEL_MEM_DEBUGUSAGE) {
      auto it = m->usage.find(size);
      // The entry can be missing or already at zero when get_block failed to record the block,
      // hence both tests.
      if (it != m->usage.end() && it->second.inuse > 0) it->second.inuse--;
    }
    if (m->water != nullptr && m->hi_called && m->inuse.load(std::memory_order_relaxed) < m->lowater) {
      m->hi_called = false;
      m->overmem.store(false);
      wc = water_call{m->water, m->water_arg, QEL_MEM_LOWATER};
    }
  }
  if (m->flags & QEL_MEM_DEBUGTRACE)
    std::fprintf(stderr, "del %p size %zu file %s line %u mctx %p\n", p, size, file, line, (void *)m);
  h->tag = tag_freed;
  std::free(h);
  wc.run();
}

void really_destroy(qel_mem *m) {
  {
    // Unlinking comes first, so that a list walker can no longer reach the context while it is
    // being torn down.
    qel::lock_guard g(list_lock);
    qel_list_unlink(contexts, m, &qel_mem::link);
  }
  qel::unique_lock g(m->lock);  // the report reads the pools and the records
  // Tests blocks rather than inuse, because an outstanding zero-size block adds nothing to the
  // byte count.
  if (m->blocks.load() != 0 || m->pools.head != nullptr) {
    std::fprintf(stderr, "qel_mem_destroy: context '%s' (%p): %zu bytes in %llu blocks still in use\n",
                 m->name, (void *)m, m->inuse.load(), (unsigned long long)m->blocks.load());
    for (qel_mempool *pool = m->pools.head; pool != nullptr; pool = pool->link.next)
      std::fprintf(stderr, "  pool '%s' not destroyed (%u blocks out)\n", pool->name, pool->allocated);
    // In record mode we know the blocks: list them and give them back, so the
    // report is the one place the leak shows.
    std::vector<std::pair<void *, qel_mem_record>> recs(m->records.begin(), m->records.end());
    // Both loops see recorded blocks only. Without record mode the map is empty and just the
    // totals above are printed.
    for (auto &[p, r] : recs)
      std::fprintf(stderr, "  leaked %p size %zu file %s line %u\n", p, r.size, r.file, r.line);
    for (auto &[p, r] : recs) {
      header *h = header_of(p);
      h->tag = tag_freed;
      std::free(h);
    }
    std::fflush(stderr);
  }
  // The mutex is a member of m, so it must be released before the delete; otherwise g would unlock
  // a destroyed mutex on leaving the function.
  g.unlock();
  m->magic = 0;
  delete m;
}

}  // namespace

// Taken in one call and let go in another, which the analysis does not follow.
void qel__mem_listlock(bool lock) QEL_NO_THREAD_SAFETY_ANALYSIS {
  if (lock) list_lock.lock(); else list_lock.unlock();
}

// The caller must hold the list lock, from before this call until it has finished walking the
// links.
qel_mem *qel__mem_listhead() { return contexts.head; }

qel_result_t qel_mem_create(std::size_t maxsize, std::size_t target, qel_mem_t **mctxp) {
  REQUIRE(mctxp != nullptr && *mctxp == nullptr);
  auto *m = new (std::nothrow) qel_mem;
  if (m == nullptr) return QEL_R_NOMEMORY;
  m->magic = QEL_MEM_MAGIC;
  // Copied once at creation: setting the global later leaves the flags of existing contexts as
  // they are.
  m->flags = qel_mem_debugging;
  m->maxsize = maxsize;
  {
    qel::lock_guard g(list_lock);
    m->id = next_id++;
    qel_list_prepend(contexts, m, &qel_mem::link);
  }
  *mctxp = m;
  return QEL_R_SUCCESS;
}

void qel_mem_attach(qel_mem_t *source, qel_mem_t **targetp) {
  REQUIRE(valid(source));
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  // Relaxed order is enough, since the caller's own reference already keeps the context alive.
  source->references.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

void qel_mem_detach(qel_mem_t **mctxp) {
  REQUIRE(mctxp != nullptr && valid(*mctxp));
  qel_mem *m = *mctxp;
  *mctxp = nullptr;
  // fetch_sub returns the old count, so 1 means this was the last reference. The acquire and
  // release order makes writes by earlier holders visible before the teardown.
  if (m->references.fetch_sub(1, std::memory_order_acq_rel) == 1) really_destroy(m);
}

// Unlike a detach, this insists that the caller holds the only reference; with two held, the old
// count is 2 and the check fails.
void qel_mem_destroy(qel_mem_t **mctxp) {
  REQUIRE(mctxp != nullptr && valid(*mctxp));
  qel_mem *m = *mctxp;
  *mctxp = nullptr;
  unsigned int refs = m->references.fetch_sub(1, std::memory_order_acq_rel);
  INSIST(refs == 1);  // someone still holds the context
  really_destroy(m);
}

void qel_mem_checkdestroyed(std::FILE *file) {
  qel::lock_guard g(list_lock);
  if (contexts.head == nullptr) return;
  for (qel_mem *m = contexts.head; m != nullptr; m = m->link.next)
    std::fprintf(file, "context %p ('%s') not destroyed: %u references, %zu bytes in use\n", (void *)m,
                 m->name, m->references.load(), m->inuse.load());
  std::fflush(file);
}

void qel_mem_setname(qel_mem_t *mctx, const char *name, void *tag) {
  REQUIRE(valid(mctx) && name != nullptr);
  qel::lock_guard g(mctx->lock);
  // Names longer than 31 characters are cut to fit the 32-byte array.
  std::snprintf(mctx->name, sizeof(mctx->name), "%s", name);
  mctx->tag = tag;
}

// The pointer leads into the context itself and dies with it.
const char *qel_mem_getname(const qel_mem_t *mctx) {
  REQUIRE(valid(mctx));
  return mctx->name;
}

void qel_mem_setwater(qel_mem_t *mctx, qel_mem_water_t water, void *arg, std::size_t hiwater,
                      std::size_t lowater) {
  REQUIRE(valid(mctx));
  REQUIRE(hiwater == 0 || lowater <= hiwater);
  water_call wc;
  {
    qel::lock_guard g(mctx->lock);
    // Removing the callback while usage is over the mark sends the old one its LOWATER call, so
    // each HIWATER gets its counterpart. Swapping in another callback leaves hi_called set, and
    // the new one receives the LOWATER later.
    if (mctx->hi_called && mctx->water != nullptr && (water == nullptr || hiwater == 0))
      wc = water_call{mctx->water, mctx->water_arg, QEL_MEM_LOWATER};
    mctx->water = hiwater == 0 ? nullptr : water;
    // get_block and put_block read this flag to decide whether they need the lock, so it has to
    // follow water.
    mctx->has_water.store(mctx->water != nullptr);
    mctx->water_arg = arg;
    mctx->hiwater = hiwater;
    mctx->lowater = lowater;
    if (wc.fn != nullptr) {
      mctx->hi_called = false;
      mctx->overmem.store(false);
    }
  }
  wc.run();
}

bool qel_mem_isovermem(const qel_mem_t *mctx) {
  REQUIRE(valid(mctx));
  return mctx->overmem.load();
}

std::size_t qel_mem_inuse(const qel_mem_t *mctx) {
  REQUIRE(valid(mctx));
  return mctx->inuse.load(std::memory_order_relaxed);
}

std::size_t qel_mem_maxinuse(const qel_mem_t *mctx) {
  REQUIRE(valid(mctx));
  return mctx->maxinuse.load(std::memory_order_relaxed);
}

std::size_t qel_mem_total(const qel_mem_t *mctx) {
  REQUIRE(valid(mctx));
  return mctx->total.load(std::memory_order_relaxed);
}

unsigned int qel_mem_references(const qel_mem_t *mctx) {
  REQUIRE(valid(mctx));
  return mctx->references.load();
}

void qel_mem_stats(qel_mem_t *mctx, std::FILE *out) {
  REQUIRE(valid(mctx) && out != nullptr);
  qel::lock_guard g(mctx->lock);
  std::fprintf(out, "context '%s' (%p): %zu bytes in use, %zu peak, %zu total, %llu blocks, %llu gets\n",
               mctx->name, (void *)mctx, mctx->inuse.load(), mctx->maxinuse.load(), mctx->total.load(),
               (unsigned long long)mctx->blocks.load(), (unsigned long long)mctx->gets.load());
  if (!mctx->usage.empty()) {
    std::fprintf(out, "  %10s %12s %12s\n", "size", "gets", "in use");
    for (const auto &[size, u] : mctx->usage)
      std::fprintf(out, "  %10zu %12llu %12llu\n", size, (unsigned long long)u.gets,
                   (unsigned long long)u.inuse);
  }
  if (mctx->pools.head != nullptr) {
    std::fprintf(out, "  %-16s %10s %10s %8s %8s %8s %10s\n", "pool", "size", "allocated", "free",
                 "freemax", "fill", "gets");
    for (qel_mempool *p = mctx->pools.head; p != nullptr; p = p->link.next) {
      // Pool locks nest inside the context lock here; code taking both must keep that order.
      qel::lock_guard pg(p->lock);
      std::fprintf(out, "  %-16s %10zu %10u %8u %8u %8u %10llu\n", p->name, p->size, p->allocated,
                   p->freecount, p->freemax, p->fillcount, (unsigned long long)p->gets);
    }
  }
  if (!mctx->records.empty()) {
    std::fprintf(out, "  outstanding blocks:\n");
    for (const auto &[p, r] : mctx->records)
      std::fprintf(out, "  %p size %zu file %s line %u\n", p, r.size, r.file, r.line);
  }
  std::fflush(out);
}

void *qel__mem_get(qel_mem_t *mctx, std::size_t size, const char *file, unsigned int line) {
  return get_block(mctx, size, tag_sized, file, line);
}

void qel__mem_put(qel_mem_t *mctx, void *p, std::size_t size, const char *file, unsigned int line) {
  put_block(mctx, p, size, tag_sized, file, line);
}

void qel__mem_putanddetach(qel_mem_t **mctxp, void *p, std::size_t size, const char *file,
                           unsigned int line) {
  REQUIRE(mctxp != nullptr);
  // The put has to come first: the detach may delete the context and also nulls the caller's
  // pointer.
  put_block(*mctxp, p, size, tag_sized, file, line);
  qel_mem_detach(mctxp);
}

void *qel__mem_allocate(qel_mem_t *mctx, std::size_t size, const char *file, unsigned int line) {
  return get_block(mctx, size, tag_unsized, file, line);
}

// Always moves to a new block, so both count for a moment: growing 100 bytes to 200 under a
// maxsize of 250 reaches 300 and fails. A size of 0 yields a new empty block rather than a plain
// free.
void *qel__mem_reallocate(qel_mem_t *mctx, void *p, std::size_t size, const char *file,
                          unsigned int line) {
  if (p == nullptr) return qel__mem_allocate(mctx, size, file, line);
  void *n = get_block(mctx, size, tag_unsized, file, line);
  if (n == nullptr) return nullptr;  // the old block stays valid
  std::size_t old = header_of(p)->size;
  // Copies the smaller of the two sizes, so shrinking 100 bytes to 40 copies 40; bytes gained by
  // growing are left uninitialized.
  std::memcpy(n, p, old < size ? old : size);
  put_block(mctx, p, 0, tag_unsized, file, line);
  return n;
}

void qel__mem_free(qel_mem_t *mctx, void *p, const char *file, unsigned int line) {
  if (p == nullptr) return;
  put_block(mctx, p, 0, tag_unsized, file, line);
}

char *qel__mem_strdup(qel_mem_t *mctx, const char *s, const char *file, unsigned int line) {
  REQUIRE(s != nullptr);
  return qel__mem_strndup(mctx, s, std::strlen(s), file, line);
}

// Copies at most n characters and always terminates the result: "abcdef" with n 3 takes a 4-byte
// block holding "abc". The source needs no terminator within its first n bytes. The block is
// unsized, so it goes back through qel__mem_free.
char *qel__mem_strndup(qel_mem_t *mctx, const char *s, std::size_t n, const char *file,
                       unsigned int line) {
  REQUIRE(s != nullptr);
  std::size_t len = strnlen(s, n);
  auto *d = static_cast<char *>(get_block(mctx, len + 1, tag_unsized, file, line));
  if (d == nullptr) return nullptr;
  std::memcpy(d, s, len);
  d[len] = '\0';
  return d;
}

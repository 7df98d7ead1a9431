// Epochs for read snapshots: readers stamp their own slot, writers retire
// with the epoch of the swap, and retired data goes once no slot holds an
// epoch at or before it.
#include <dns/snapshot.h>
#include <qel/assertions.h>
#include <qel/list.h>
#include <qel/magic.h>
#include <qel/result.h>
#include <qel/thread_annotations.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

#define READER_MAGIC QEL_MAGIC('S', 'n', 'R', 'd')
#define READER_VALID(r) QEL_MAGIC_VALID(r, READER_MAGIC)

// The stamp has a cache line of its own (the context's allocations are not
// over-aligned, so padding keeps neighbours off it): only its owner writes it.
struct dns_snapshot_reader {
  unsigned int magic = 0;
  qel_mem_t *mctx = nullptr;
  QEL_LINK(dns_snapshot_reader) link{};  // under the domain's lock
  char pad1[64];
  std::atomic<std::uint64_t> epoch{0};  // 0: outside
  char pad2[64 - sizeof(std::atomic<std::uint64_t>)];
};

namespace {

struct retired {
  void (*fn)(void *, void *);
  void *a, *b;
  std::uint64_t epoch;
};

struct domain {
  std::atomic<std::uint64_t> epoch{1};
  // The epoch of the newest retirement still waiting, 0 when none: a reader
  // that entered after it cannot be holding anything back.
  std::atomic<std::uint64_t> newest{0};
  qel::mutex lock;
  QEL_LIST(dns_snapshot_reader) readers QEL_GUARDED_BY(lock){};
  std::vector<retired> waiting QEL_GUARDED_BY(lock);
};

domain &dom() {
  static domain *d = new domain;  // lives to the end: readers may go at exit
  return *d;
}

// Runs every retirement that no reader inside can still see.
void reclaim() {
  domain &d = dom();
  std::vector<retired> due;
  {
    qel::lock_guard g(d.lock);
    if (d.waiting.empty()) return;
    std::uint64_t oldest = UINT64_MAX;
    for (dns_snapshot_reader *r = d.readers.head; r != nullptr; r = r->link.next) {
      std::uint64_t e = r->epoch.load(std::memory_order_seq_cst);
      if (e != 0 && e < oldest) oldest = e;
    }
    std::size_t n = 0;
    while (n < d.waiting.size() && d.waiting[n].epoch < oldest) ++n;
    if (n == 0) return;
    try {
      due.assign(d.waiting.begin(), d.waiting.begin() + (std::ptrdiff_t)n);
    } catch (const std::bad_alloc &) {
      return;  // left waiting: the next leave or retirement tries again
    }
    d.waiting.erase(d.waiting.begin(), d.waiting.begin() + (std::ptrdiff_t)n);
    if (d.waiting.empty()) d.newest.store(0, std::memory_order_seq_cst);
  }
  for (const retired &r : due) r.fn(r.a, r.b);
}

}  // namespace

qel_result_t dns_snapshot_register(qel_mem_t *mctx, dns_snapshot_reader_t **readerp) {
  REQUIRE(readerp != nullptr && *readerp == nullptr);
  auto *r = qel_mem_new<dns_snapshot_reader>(mctx);
  if (r == nullptr) return QEL_R_NOMEMORY;
  qel_mem_attach(mctx, &r->mctx);
  r->magic = READER_MAGIC;
  domain &d = dom();
  {
    qel::lock_guard g(d.lock);
    qel_list_prepend(d.readers, r, &dns_snapshot_reader::link);
  }
  *readerp = r;
  return QEL_R_SUCCESS;
}

void dns_snapshot_unregister(dns_snapshot_reader_t **readerp) {
  REQUIRE(readerp != nullptr && READER_VALID(*readerp));
  dns_snapshot_reader *r = *readerp;
  *readerp = nullptr;
  dns_snapshot_leave(r);
  domain &d = dom();
  {
    qel::lock_guard g(d.lock);
    qel_list_unlink(d.readers, r, &dns_snapshot_reader::link);
  }
  r->magic = 0;
  qel_mem_deleteanddetach(r);
}

void dns_snapshot_enter(dns_snapshot_reader_t *r) {
  REQUIRE(READER_VALID(r));
  if (r->epoch.load(std::memory_order_relaxed) != 0) return;
  // Sequentially consistent, so that a retirement's scan either sees this
  // stamp or happened before the loads of the published pointers after it.
  r->epoch.store(dom().epoch.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
}

void dns_snapshot_leave(dns_snapshot_reader_t *r) {
  REQUIRE(READER_VALID(r));
  std::uint64_t e = r->epoch.load(std::memory_order_relaxed);
  if (e == 0) return;
  r->epoch.store(0, std::memory_order_seq_cst);
  // Either a retirement's scan sees this slot cleared, or this load sees the
  // retirement; the last reader holding it back frees it.
  std::uint64_t newest = dom().newest.load(std::memory_order_seq_cst);
  if (newest != 0 && e <= newest) reclaim();
}

bool dns_snapshot_inside(const dns_snapshot_reader_t *r) {
  REQUIRE(READER_VALID(r));
  return r->epoch.load(std::memory_order_relaxed) != 0;
}

void dns_snapshot_retire(void (*fn)(void *, void *), void *a, void *b) {
  REQUIRE(fn != nullptr);
  domain &d = dom();
  {
    qel::lock_guard g(d.lock);
    // Readers stamped with this epoch or before may have read the old data.
    std::uint64_t e = d.epoch.fetch_add(1, std::memory_order_seq_cst);
    try {
      d.waiting.push_back(retired{fn, a, b, e});
    } catch (const std::bad_alloc &) {
      RUNTIME_CHECK(false);  // freeing it now could pull data from under a reader
    }
    d.newest.store(e, std::memory_order_seq_cst);
  }
  reclaim();
}

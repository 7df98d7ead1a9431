// The "rbt" storage engine: trees, version chains, finds. See engine.h.
#include "engine.h"

#include <qel/assertions.h>
#include <qel/thread_annotations.h>

#include <algorithm>
#include <bit>
#include <ctime>
#include <iterator>
#include <new>
#include <thread>

#include <sys/mman.h>

#include "../hugepage_p.h"

namespace qeldb {

unsigned brlock::newslot() {
  static std::atomic<unsigned> next{0};
  slot_ = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slot_;
}

void brlock::backoff(unsigned i) {
  if (i >= 64) {
    std::this_thread::yield();
    return;
  }
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

std::uint64_t now_or(std::uint64_t now) { return now != 0 ? now : (std::uint64_t)std::time(nullptr); }

// ---------------------------------------------------------------- slabs

namespace {
// Blocks grow from small to large, so that a small zone (of many in a
// server) holds little more than its data.
constexpr std::size_t kSlabFirst = 512, kSlabBlock = 1 << 20;
// A load's blocks taken ahead: each an aligned stretch of huge pages inside
// a larger allocation (the rest never touched) or of the load's room, so
// that faulting it in costs a fault per huge page instead of one per page.
constexpr std::size_t kHugePage = dns_hugepage::kSize, kLoadBlock = slabroom::kBlock;
static_assert(kLoadBlock % kHugePage == 0);
// Only a load that has already filled this much takes blocks ahead: a zone
// of a few megabytes (of many in a server) would keep most of its last one
// resident and unused.
constexpr std::size_t kLoadAheadFrom = 16 << 20;
constexpr std::size_t kSlabAlign = alignof(std::max_align_t) > 16 ? 16 : alignof(std::max_align_t);
constexpr std::size_t kPrefetchAhead = 1024;
}  // namespace

slabroom *slabroom::make(qel_mem_t *m, std::size_t size) {
  const std::size_t blocks = (size + kBlock - 1) / kBlock;
  if (blocks == 0 || blocks > (std::size_t{0xffffffff} - kHugePage) / kBlock) return nullptr;
  // Untouched but for what the slabs fault in: the rest costs no memory.
  void *a = qel_mem_allocate(m, blocks * kBlock + kHugePage);
  if (a == nullptr) return nullptr;
  auto *r = new (std::nothrow) slabroom();
  if (r == nullptr) {
    qel_mem_free(m, a);
    return nullptr;
  }
  qel_mem_attach(m, &r->mctx_);
  r->alloc_ = a;
  r->base_ = static_cast<std::uint8_t *>(dns_hugepage::align(a));
  r->blocks_ = blocks;
  dns_hugepage::advise(r->base_, blocks * kBlock);
  return r;
}

void *slabroom::take() {
  if (next_.load(std::memory_order_relaxed) >= blocks_) return nullptr;
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
  return i < blocks_ ? base_ + i * kBlock : nullptr;
}

void slabroom::release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  qel_mem_free(mctx_, alloc_);
  qel_mem_detach(&mctx_);
  delete this;
}

slab::slab(qel_mem_t *m) { qel_mem_attach(m, &mctx_); }

slab::~slab() {
  for (void *b : blocks_) qel_mem_free(mctx_, b);
  if (room_ != nullptr) room_->release();
  qel_mem_detach(&mctx_);
}

void slab::use(slabroom *r) {
  REQUIRE(room_ == nullptr);
  r->hold();
  room_ = r;
}

void *slab::get(std::size_t size) {
  size = (size + kSlabAlign - 1) & ~(kSlabAlign - 1);
  if (size > (std::size_t)(end_ - p_)) {
    // A large request gets a block of its own; the current block goes on.
    // One that outgrows the next block's size makes that block its size.
    const bool own = size > kSlabBlock / 8;
    std::size_t bsize = own ? size : std::max(size, std::min(kSlabBlock, std::max(kSlabFirst, 2 * blocksize_)));
    void *b = nullptr;
    if (!own && next_[0] != nullptr) {
      b = next_[0];  // a load's block, taken ahead
      bsize = kLoadBlock;
      std::copy(next_ + 1, next_ + kAhead, next_);
      std::copy(nextblock_ + 1, nextblock_ + kAhead, nextblock_);
      next_[kAhead - 1] = nextblock_[kAhead - 1] = nullptr;
    } else if (!own && room_ != nullptr && (b = room_->take()) != nullptr) {
      bsize = kLoadBlock;
    } else {
      b = qel_mem_allocate(mctx_, bsize);
      if (b == nullptr) return nullptr;
      try {
        blocks_.push_back(b);
      } catch (const std::bad_alloc &) {
        qel_mem_free(mctx_, b);
        return nullptr;
      }
    }
    if (own) return b;
    filled_ += blocksize_;
    for (unsigned i = 0; ahead_ != nullptr && (room_ != nullptr || filled_ >= kLoadAheadFrom) && i < kAhead; ++i) {
      if (next_[i] != nullptr) continue;
      void *at = room_ != nullptr ? room_->take() : nullptr, *n = nullptr;
      if (at == nullptr) {
        // Without memory for it, the next block is taken when needed.
        n = qel_mem_allocate(mctx_, kLoadBlock + kHugePage);
        try {
          if (n != nullptr) blocks_.push_back(n);
        } catch (const std::bad_alloc &) {
          qel_mem_free(mctx_, n);
          n = nullptr;
        }
        if (n == nullptr) break;
        at = dns_hugepage::align(n);
        dns_hugepage::advise(at, kLoadBlock);
      }
      next_[i] = at;
      nextblock_[i] = n;
      ahead_->post(next_[i], kLoadBlock);
    }
    p_ = static_cast<std::uint8_t *>(b);
    end_ = p_ + bsize;
    blocksize_ = bsize;
  }
  void *r = p_;
  p_ += size;
  // Lines a little ahead asked for, to be written: a load carves in order,
  // and each set's first write would otherwise wait for its line.
  if (end_ - p_ > (std::ptrdiff_t)(kPrefetchAhead + 128)) {
    __builtin_prefetch(p_ + kPrefetchAhead, 1);
    __builtin_prefetch(p_ + kPrefetchAhead + 64, 1);
  }
  return r;
}

void slab::ahead(prefaulter *p) {
  prefaulter *was = ahead_;
  ahead_ = p;
  if (p != nullptr) return;
  // The faulting thread may still be at one of them: it only asks for pages
  // and never touches their contents, so a block of its own can go at once;
  // one of the room is kept, its pages given back once that thread is done.
  for (unsigned i = 0; i < kAhead; ++i) {
    if (next_[i] == nullptr) continue;
    if (nextblock_[i] == nullptr) {
      if (was != nullptr) was->stop();
      (void)madvise(next_[i], kLoadBlock, MADV_DONTNEED);
      next_[i] = nullptr;
      continue;
    }
    auto it = std::find(blocks_.rbegin(), blocks_.rend(), nextblock_[i]);
    if (it != blocks_.rend()) blocks_.erase(std::next(it).base());
    qel_mem_free(mctx_, nextblock_[i]);
    next_[i] = nextblock_[i] = nullptr;
  }
}

void slab::release(std::size_t count) {
  if (live_.fetch_sub(count, std::memory_order_acq_rel) == count) delete this;
}

namespace {
constexpr std::size_t kCarveCredit = SIZE_MAX / 4;
}  // namespace

void slab::carving(bool on) {
  if (on == carving_) return;
  carving_ = on;
  if (on) {
    carved_ = 0;
    live_.fetch_add(kCarveCredit, std::memory_order_relaxed);
  } else {
    release(kCarveCredit - carved_);
  }
}

// ---------------------------------------------------------------- headers

header *header_new(qel_mem_t *mctx, std::size_t datasize, slab *from) {
  void *p = from != nullptr ? from->get(sizeof(header) + datasize) : qel_mem_allocate(mctx, sizeof(header) + datasize);
  if (p == nullptr) return nullptr;
  auto *h = new (p) header();
  h->size = (std::uint32_t)datasize;
  if (from != nullptr) {
    from->hold();
    h->slabbed = true;
    h->owner = from;
  } else {
    h->mctx = mctx;
  }
  return h;
}

void header_ref(header *h) { h->refs.fetch_add(1, std::memory_order_relaxed); }

void header_unref(header *h) {
  if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    header *proofs[] = {h->noqname, h->closest};
    if (h->slabbed) {
      slab *s = h->owner;
      h->~header();
      s->release();
    } else {
      qel_mem_t *m = h->mctx;
      h->~header();
      qel_mem_free(m, h);
    }
    for (header *p : proofs)
      if (p != nullptr) header_unref(p);
  }
}

bool header_record(const header *h, std::uint32_t &pos, std::span<const std::uint8_t> &rec) {
  if (pos + 2 > h->size) return false;
  const std::uint8_t *d = h->data() + pos;
  std::uint32_t len = ((std::uint32_t)d[0] << 8) | d[1];
  if (pos + 2 + len > h->size) return false;
  rec = std::span<const std::uint8_t>(d + 2, len);
  pos += 2 + len;
  return true;
}

static bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

header *header_fromrecords(qel_mem_t *mctx, std::uint16_t type, std::uint16_t covers, std::uint32_t ttl,
                           std::span<const std::span<const std::uint8_t>> recs, slab *from) {
  std::size_t size = 0;
  // Most sets are small: their flags stay on the stack.
  bool small[16];
  std::vector<bool> big;
  const bool onstack = recs.size() <= std::size(small);
  if (onstack)
    std::fill_n(small, recs.size(), true);
  else
    big.assign(recs.size(), true);
  auto keep = [&](std::size_t i) -> bool { return onstack ? small[i] : big[i]; };
  auto drop = [&](std::size_t i) {
    if (onstack)
      small[i] = false;
    else
      big[i] = false;
  };
  std::size_t count = 0;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    if (recs[i].size() > 65535) return nullptr;
    for (std::size_t j = 0; j < i && keep(i); ++j)
      if (keep(j) && same(recs[i], recs[j])) drop(i);
    if (keep(i)) {
      size += 2 + recs[i].size();
      ++count;
    }
  }
  if (count > 65535) return nullptr;
  header *h = header_new(mctx, size, from);
  if (h == nullptr) return nullptr;
  h->type = type;
  h->covers = covers;
  h->ttl = ttl;
  h->count = (std::uint16_t)count;
  std::uint8_t *d = h->data();
  for (std::size_t i = 0; i < recs.size(); ++i) {
    if (!keep(i)) continue;
    *d++ = (std::uint8_t)(recs[i].size() >> 8);
    *d++ = (std::uint8_t)recs[i].size();
    if (!recs[i].empty()) std::memcpy(d, recs[i].data(), recs[i].size());
    d += recs[i].size();
  }
  return h;
}

bool header_samerecords(const header *a, const header *b) {
  return a->count == b->count && a->size == b->size && std::memcmp(a->data(), b->data(), a->size) == 0;
}

static std::vector<std::span<const std::uint8_t>> records_of(const header *h) {
  std::vector<std::span<const std::uint8_t>> v;
  std::uint32_t pos = 0;
  std::span<const std::uint8_t> r;
  while (header_record(h, pos, r)) v.push_back(r);
  return v;
}

static bool contains(const header *h, std::span<const std::uint8_t> rec) {
  std::uint32_t pos = 0;
  std::span<const std::uint8_t> r;
  while (header_record(h, pos, r))
    if (same(r, rec)) return true;
  return false;
}

// ---------------------------------------------------------------- engine

static node *node_new(qel_mem_t *mctx, const std::uint8_t *name, const wkey &k, bool nsec3, slab *from = nullptr) {
  unsigned len = wname_length(name);
  std::size_t size = sizeof(node) + len + k.len;
  void *p = from != nullptr ? from->get(size) : qel_mem_allocate(mctx, size);
  if (p == nullptr) return nullptr;
  auto *n = new (p) node();
  n->slabbed = from != nullptr;
  n->namelen = (std::uint8_t)len;
  n->keylen = (std::uint16_t)k.len;
  n->nsec3 = nsec3;
  std::memcpy(n->name(), name, len);
  if (k.len > 0) std::memcpy(n->name() + len, k.b, k.len);
  return n;
}

namespace {
// The counts that a dying database's sets hold on their slabs, given back
// in one step per slab instead of one per set: a sharded load's sets, met in
// name order, take turns among several slabs.
struct slabcounts {
  static constexpr unsigned kSlabs = 8;
  slab *s[kSlabs] = {};
  std::size_t count[kSlabs] = {};
  void drop(slab *from) {
    for (unsigned i = 0;; ++i) {
      if (i == kSlabs) {
        flush();
        i = 0;
      }
      if (s[i] == from || s[i] == nullptr) {
        s[i] = from;
        ++count[i];
        return;
      }
    }
  }
  void flush() {
    for (unsigned i = 0; i < kSlabs && s[i] != nullptr; ++i) {
      s[i]->release(count[i]);
      s[i] = nullptr;
      count[i] = 0;
    }
  }
};
}  // namespace

// With `sc`, the database is going: a slab's set that nothing else holds
// (no reference can be taken any more) has no memory of its own to free.
static void chain_free(header *h, slabcounts *sc = nullptr) {
  while (h != nullptr) {
    header *d = h->down;
    if (sc != nullptr && h->slabbed && h->noqname == nullptr && h->closest == nullptr &&
        h->refs.load(std::memory_order_acquire) == 1) {
      slab *from = h->owner;
      h->~header();
      sc->drop(from);
    } else {
      header_unref(h);
    }
    h = d;
  }
}

static void node_free(qel_mem_t *mctx, node *n, slabcounts *sc = nullptr) {
  header *t = n->data;
  while (t != nullptr) {
    header *nx = t->next;
    chain_free(t, sc);
    t = nx;
  }
  const bool slabbed = n->slabbed;
  n->~node();
  if (!slabbed) qel_mem_free(mctx, n);  // a slab's memory goes with the slab
}

engine::engine(qel_mem_t *m, dbkind k, const std::uint8_t *orig) : mctx(m), kind(k), main(m), nsec3(m) {
  originlen = wname_length(orig);
  std::memcpy(origin, orig, originlen);
  originlabels = wname_countlabels(origin);
  wname_tokey(origin, originkey);
  auto *v = qel_mem_new<version>(mctx);
  if (v == nullptr) return;  // current stays null: the creator checks
  v->serial = 1;
  v->refs = 1;  // the database's own reference to its current version
  v->committed = true;
  try {
    open.push_back(v);
  } catch (...) {
    qel_mem_delete(mctx, v);
    return;
  }
  current = v;
  published.store(v);
  nextserial = 2;
}

engine::~engine() {
  for (auto &c : cleanups)
    for (node *n : c.nodes) unrefnode(n);
  if (version *w = writer.load(); w != nullptr) {
    for (node *n : w->changed) unrefnode(n);
  }
  for (version *v : open) qel_mem_delete(mctx, v);
  if (bulk != nullptr) endbulk();
  // A large zone's nodes lie all over memory (a sharded load's in turn
  // among its slabs): each node is asked for a window before it is freed,
  // its first set half a window before, so that the walk waits on many
  // misses at once rather than on one after another down the list.
  constexpr std::size_t kWindow = 32;
  node *ring[kWindow];
  std::size_t seen = 0;
  slabcounts sc;
  auto free_seen = [&](std::size_t i) { node_free(mctx, ring[i % kWindow], &sc); };
  for (tree *t : {&main, &nsec3})
    t->each([&](node *n) {
      ring[seen % kWindow] = n;
      __builtin_prefetch(n);
      if (seen >= kWindow / 2) {
        if (const header *h = ring[(seen - kWindow / 2) % kWindow]->data; h != nullptr) __builtin_prefetch(h);
      }
      if (seen >= kWindow - 1) free_seen(seen - (kWindow - 1));
      ++seen;
    });
  for (std::size_t i = seen >= kWindow - 1 ? seen - (kWindow - 1) : 0; i < seen; ++i) free_seen(i);
  sc.flush();
  for (slab *s : slabs) s->release();
}

// ---------------------------------------------------------------- bulk loading

namespace {

bool key_less(const node *n, keyview k) { return key_compare(n->key(), k) < 0; }

// With `past`, set when k lies past every new node (so that bulk_add need
// not compare again).
node *bulk_find(engine &e, engine::bulkindex &b, keyview k, bool nsec3tree, bool *past = nullptr) {
  const int which = nsec3tree ? 1 : 0;
  const auto &f = b.fresh[which];
  // The last new node is compared below while they are in order.
  const bool lastnew = !b.hashed && !f.empty() && b.last == f.back();
  if (!lastnew && b.last != nullptr && b.last->nsec3 == nsec3tree && key_compare(b.last->key(), k) == 0) return b.last;
  if (!b.hashed) {
    // The new nodes are in order: past the last, only an older node can match.
    const int c = f.empty() ? 1 : key_compare(k, f.back()->key());
    if (c == 0) return b.last = f.back();
    if (c < 0) {
      auto it = std::lower_bound(f.begin(), f.end(), k, key_less);
      if (it != f.end() && key_compare((*it)->key(), k) == 0) return b.last = *it;
    } else if (past != nullptr) {
      *past = true;
    }
  } else if (node *n = b.hash[which].find(k); n != nullptr) {
    return b.last = n;
  }
  // The nodes from before the load (the origin's, in a new database): none
  // past the last of them, where an in-order load's new names are.
  const wkey &back = e.bulkback[which];
  if (!e.bulkbefore[which] || key_compare(k, back.view()) > 0) return nullptr;
  qel::shared_lock tl(e.treelock);
  const tree &t = nsec3tree ? e.nsec3 : e.main;
  if (t.empty() || key_compare(k, t.back()->key()) > 0) return nullptr;
  node *n = t.find(k);
  if (n != nullptr) b.last = n;
  return n;
}

// The node found last, when `name` is its name byte for byte: a load adds
// the sets of one owner in a row, which needs no key to find.
node *bulk_again(engine::bulkindex &b, const std::uint8_t *name, bool nsec3tree) {
  node *n = b.last;
  if (n == nullptr || n->nsec3 != nsec3tree || n->namelen != wname_length(name)) return nullptr;
  return std::memcmp(n->name(), name, n->namelen) == 0 ? n : nullptr;
}

// Indexes a new node; false when out of memory. New nodes that come in order
// (a file in canonical order, as every dump is) stay out of the hash until
// one comes out of order; `past` says n is known to follow them all.
bool bulk_add(engine::bulkindex &b, node *n, bool past) {
  const int which = n->nsec3 ? 1 : 0;
  auto &f = b.fresh[which];
  if (!b.hashed && !past && !f.empty() && key_compare(n->key(), f.back()->key()) <= 0) {
    for (int w = 0; w < 2; ++w) {
      if (!b.hash[w].reserve(std::max(b.fresh[w].size() + 1, w == 0 ? b.expect : 0))) return false;
      b.hash[w].add(b.fresh[w]);
    }
    b.hashed = true;
  }
  if (b.hashed && !b.hash[which].reserve(f.size() + 1, f)) return false;
  try {
    f.push_back(n);
  } catch (const std::bad_alloc &) {
    return false;
  }
  if (b.hashed) b.hash[which].add(n);
  b.last = n;
  if (b.leads && which == 0) {
    std::uint64_t lead = 0;
    b.leads = leadof(n->key(), b.common, lead);
    try {
      if (b.leads) b.withleads.push_back(sortitem{lead, n});
    } catch (const std::bad_alloc &) {
      b.leads = false;  // read again from the nodes at the end
    }
  }
  return true;
}

}  // namespace

bool leadof(keyview k, keyview common, std::uint64_t &lead) {
  const unsigned c = common.len;
  if (k.len < c || (c > 0 && std::memcmp(k.p, common.p, c) != 0)) return false;
  if (k.len >= c + 8) {
    std::memcpy(&lead, k.p + c, 8);
    if constexpr (std::endian::native == std::endian::little) lead = __builtin_bswap64(lead);  // first byte highest
    return true;
  }
  lead = 0;
  for (unsigned i = 0; i < 8; ++i) lead = lead << 8 | (c + i < k.len ? k.p[c + i] : 0);
  return true;
}

bool sortitems(std::span<node *const> v, keyview common, std::vector<sortitem> &items) {
  items.clear();
  try {
    items.reserve(v.size());
  } catch (const std::bad_alloc &) {
    return false;
  }
  for (node *n : v) {
    std::uint64_t lead = 0;
    if (!leadof(n->key(), common, lead)) return false;
    items.push_back(sortitem{lead, n});
  }
  // A shard of a load in canonical order (a raw file's, a dump's) comes in order.
  if (!std::is_sorted(items.begin(), items.end(), sortitem_less)) sortbylead(items);
  return true;
}

void sortnodes(std::vector<node *> &v, keyview common) {
  std::vector<sortitem> items;
  if (!sortitems(v, common, items)) {
    std::sort(v.begin(), v.end(), node_less());
    return;
  }
  for (std::size_t i = 0; i < items.size(); ++i) v[i] = items[i].n;
}

qel_result_t engine::beginbulk() {
  REQUIRE(bulk == nullptr);
  slab *s = nullptr;
  try {
    slabs.reserve(slabs.size() + 1);
    s = new slab(mctx);
    bulk = new bulkindex(mctx);
  } catch (const std::bad_alloc &) {
    if (s != nullptr) s->release();
    return QEL_R_NOMEMORY;
  }
  slabs.push_back(s);
  {
    qel::shared_lock tl(treelock);
    for (int which = 0; which < 2; ++which) {
      const tree &t = which == 0 ? main : nsec3;
      wkey &back = bulkback[which];
      bulkbefore[which] = !t.empty();
      if (bulkbefore[which]) {
        const keyview k = t.back()->key();
        std::memcpy(back.b, k.p, k.len);
        back.len = k.len;
      }
    }
  }
  bulk->from = s;
  s->ahead(&bulk->faults);
  s->carving(true);
  return QEL_R_SUCCESS;
}

// Room for about `names` nodes in v, on huge pages where the system gives
// them, faulted in.
static void joinroom(std::vector<node *> &v, std::size_t names) {
  try {
    v.reserve(names + names / 4 + 1);
  } catch (const std::bad_alloc &) {
    return;  // made at the join
  }
  auto *base = reinterpret_cast<std::uint8_t *>(v.data());
  const std::size_t bytes = v.capacity() * sizeof(node *);
  auto *from = static_cast<std::uint8_t *>(dns_hugepage::align(base));
  if (from < base + bytes) {
    const std::size_t whole = (std::size_t)(base + bytes - from) & ~(kHugePage - 1);
    if (whole > 0) dns_hugepage::advise(from, whole);
  }
  faultin(base, bytes);
}

// A large load's tree hash made ahead: clearing the slots of a hash for a
// zone's names (and faulting its pages in) costs the end of the load several
// milliseconds on the thread that builds the trees. So does the first write
// to each page of the list a load in shards joins them into.
void engine::makeroom(std::size_t names, bool shards) {
  constexpr std::size_t kRoomMin = 1 << 16;
  if (names < kRoomMin || bulk->room != nullptr) return;
  try {
    bulk->room = std::make_unique<nodehash>(mctx);
    nodehash *room = bulk->room.get();
    std::vector<node *> *joined = shards ? &bulk->joinroom : nullptr;
    const std::size_t want = names + names / 8;
    bulk->roomer = dns__thread([room, want, joined, names] {
      (void)room->reserve(want);
      if (joined != nullptr) joinroom(*joined, names);
    });
  } catch (const std::exception &) {  // no memory, or no thread: made at the end
    bulk->room.reset();
  }
}

void engine::endbulk(version *rollback) {
  REQUIRE(bulk != nullptr);
  mergeshards();
  bulkindex *b = bulk;
  bulk = nullptr;
  b->from->ahead(nullptr);
  b->from->carving(false);
  if (b->roomer.joinable()) b->roomer.join();
  {
    qel::unique_lock tl(treelock);
    if (b->room != nullptr && !b->hashed) main.adopt_hash(*b->room);  // (a hashed load's hash becomes the tree's)
    for (int which = 0; which < 2; ++which) {
      tree &t = which == 0 ? main : nsec3;
      std::vector<node *> &v = b->fresh[which];
      // insert_sorted ends each node's loading as it links it: from here on
      // others may reach them.
      if (b->hashed) sortnodes(v, which == 0 ? originkey.view() : keyview{nullptr, 0});
      // A hashed load's hash becomes the tree's.
      RUNTIME_CHECK(t.insert_sorted(v, b->hashed ? &b->hash[which] : nullptr));  // half a tree cannot be undone
      b->hash[which].clear();
    }
  }
  // The load's new nodes are not in its version's list of changes (they
  // hold nothing older to clean up after a commit), so a rollback undoes
  // them here.
  if (rollback != nullptr)
    for (auto &v : b->fresh)
      for (node *n : v) {
        unlink_serial(n, rollback->serial);
        remove_if_unused(n);
      }
  delete b;
}

static node *get(const tree &t, keyview k) { return t.find(k); }

node *engine::lookup(const std::uint8_t *name, bool nsec3tree) {
  if (bulk != nullptr) {
    bulkindex &b = bulkfor(name);
    node *n = bulk_again(b, name, nsec3tree);
    if (n == nullptr) {
      wkey k;
      wname_tokey(name, k);
      n = bulk_find(*this, b, k.view(), nsec3tree);
    }
    if (n != nullptr) attachnode(n);
    return n;
  }
  wkey k;
  wname_tokey(name, k);
  qel::shared_lock tl(treelock);
  node *n = get(nsec3tree ? nsec3 : main, k.view());
  if (n != nullptr) attachnode(n);
  return n;
}

qel_result_t engine::bulknode(bulkindex &b, const std::uint8_t *name, bool create, bool nsec3tree, node **np,
                              const std::uint8_t *top, bool counted) {
  // A load: the index holds every node.
  if (node *n = bulk_again(b, name, nsec3tree); n != nullptr) {
    if (counted || !n->loading) attachnode(n);
    *np = n;
    return QEL_R_SUCCESS;
  }
  if (top != nullptr && !wname_issub(name, top)) return DNS_R_NOTZONETOP;
  wkey room;
  const wkey &k = b.keyfor(name, room);
  bool past = false;
  node *n = bulk_find(*this, b, k.view(), nsec3tree, &past);
  if (n == nullptr && create) {
    n = node_new(mctx, name, k, nsec3tree, b.from);
    if (n == nullptr) return QEL_R_NOMEMORY;
    n->loading = true;
    if (!bulk_add(b, n, past)) {
      node_free(mctx, n);
      return QEL_R_NOMEMORY;
    }
  }
  if (n == nullptr) return QEL_R_NOTFOUND;
  if (counted || !n->loading) attachnode(n);
  *np = n;
  return QEL_R_SUCCESS;
}

void engine::bulkahead(bulkindex &b, const std::uint8_t *name) {
  if (!b.hashed) return;  // in order: found against the last new node
  if (b.ahead == nullptr) {
    b.ahead.reset(new (std::nothrow) bulkindex::aheadkey[bulkindex::kAheadKeys]);
    if (b.ahead == nullptr) return;
  }
  if (b.aheadput - b.aheadtaken == bulkindex::kAheadKeys) b.aheadtaken++;  // the oldest, never asked for
  bulkindex::aheadkey &a = b.ahead[b.aheadput++ % bulkindex::kAheadKeys];
  a.namelen = wname_length(name);
  std::memcpy(a.name, name, a.namelen);
  wname_tokey(name, a.key);
  b.hash[0].prefetch(a.key.view());
}

const wkey &engine::bulkindex::keyfor(const std::uint8_t *name, wkey &room) {
  if (aheadtaken < aheadput) {
    const aheadkey &a = ahead[aheadtaken++ % kAheadKeys];
    if (a.namelen == wname_length(name) && std::memcmp(a.name, name, a.namelen) == 0) return a.key;
    aheadtaken = aheadput;  // out of step: the ones after it would be too
  }
  wname_tokey(name, room);
  return room;
}

qel_result_t engine::findnode(const std::uint8_t *name, bool create, bool nsec3tree, node **np) {
  if (bulk != nullptr) return bulknode(bulkfor(name), name, create, nsec3tree, np);
  wkey k;
  wname_tokey(name, k);
  tree &t = nsec3tree ? nsec3 : main;
  {
    qel::shared_lock tl(treelock);
    node *n = get(t, k.view());
    if (n != nullptr) {
      attachnode(n);
      *np = n;
      return QEL_R_SUCCESS;
    }
  }
  if (!create) return QEL_R_NOTFOUND;
  // Made before the exclusive lock is taken; dropped if another thread won.
  node *fresh = node_new(mctx, name, k, nsec3tree);
  if (fresh == nullptr) return QEL_R_NOMEMORY;
  node *n;
  {
    qel::unique_lock tl(treelock);
    n = t.insert(fresh);
    if (n == nullptr) {
      tl.unlock();
      node_free(mctx, fresh);
      return QEL_R_NOMEMORY;
    }
    if (n == fresh) fresh = nullptr;
    attachnode(n);
  }
  if (fresh != nullptr) node_free(mctx, fresh);
  *np = n;
  return QEL_R_SUCCESS;
}

qel_result_t engine::findnodes(const std::uint8_t *const *names, std::size_t count, bool nsec3tree, node **nodes) {
  for (std::size_t i = 0; i < count; i++) nodes[i] = nullptr;
  auto release = [&](qel_result_t res) {
    for (std::size_t i = 0; i < count; i++)
      if (nodes[i] != nullptr) detachnode(&nodes[i]);
    return res;
  };
  if (bulk != nullptr) {
    for (std::size_t i = 0; i < count; i++)
      if (qel_result_t res = findnode(names[i], true, nsec3tree, &nodes[i]); res != QEL_R_SUCCESS) return release(res);
    return QEL_R_SUCCESS;
  }
  tree &t = nsec3tree ? nsec3 : main;
  // Nodes made for the names not found, which stand in their places of
  // `nodes` (unreferenced) until they are in the tree.
  std::vector<node *> fresh;
  std::vector<std::size_t> at;
  auto freefresh = [&](qel_result_t res) {
    for (std::size_t i : at) nodes[i] = nullptr;
    for (node *n : fresh) node_free(mctx, n);
    return release(res);
  };
  try {
    fresh.reserve(count);
    at.reserve(count);
    qel::shared_lock tl(treelock);
    for (std::size_t i = 0; i < count; i++) {
      wkey k;
      wname_tokey(names[i], k);
      if (node *n = get(t, k.view()); n != nullptr) {
        attachnode(n);
        nodes[i] = n;
        continue;
      }
      node *n = node_new(mctx, names[i], k, nsec3tree);
      if (n == nullptr) throw std::bad_alloc();
      fresh.push_back(n);
      at.push_back(i);
      nodes[i] = n;
    }
  } catch (const std::bad_alloc &) {
    return freefresh(QEL_R_NOMEMORY);
  }
  if (fresh.empty()) return QEL_R_SUCCESS;
  std::vector<node *> in;
  try {
    sortnodes(fresh, originkey.view());
    in.reserve(fresh.size());
  } catch (const std::bad_alloc &) {
    return freefresh(QEL_R_NOMEMORY);
  }
  bool built, failed = false;
  {
    qel::unique_lock tl(treelock);
    // A name given twice, or one another thread added meanwhile, keeps the
    // node there is. The fresh nodes are marked loading, which the tree
    // clears on each one it takes in.
    for (node *n : fresh) {
      n->loading = true;
      if ((in.empty() || key_compare(in.back()->key(), n->key()) != 0) && get(t, n->key()) == nullptr) in.push_back(n);
    }
    built = t.insert_sorted(in);
    auto intree = [&](node *n) { return built ? !n->loading : get(t, n->key()) == n; };
    for (std::size_t i : at) {
      node *n = nodes[i];
      node *there = intree(n) ? n : get(t, n->key());
      if (there != nullptr) attachnode(there);
      nodes[i] = there;
      failed = failed || there == nullptr;
    }
    std::size_t keep = 0;
    for (node *n : fresh)
      if (!intree(n)) fresh[keep++] = n;
    fresh.resize(keep);
  }
  for (node *n : fresh) node_free(mctx, n);
  return failed ? release(QEL_R_NOMEMORY) : QEL_R_SUCCESS;
}

void engine::detachnode(node **np) {
  node *n = *np;
  *np = nullptr;
  INSIST(n->refs.load() > 0);
  unrefnode(n);
}

std::size_t engine::nodecount(int which) {
  qel::shared_lock tl(treelock);
  if (which == 1) return main.size();
  if (which == 2) return nsec3.size();
  return main.size() + nsec3.size();
}

// ---------------------------------------------------------------- versions

version *engine::currentversion() {
  qel::lock_guard g(verlock);
  current->refs.fetch_add(1);
  return current;
}

qel_result_t engine::newversion(version **vp) {
  qel::lock_guard g(verlock);
  REQUIRE(writer == nullptr);
  version *v = qel_mem_new<version>(mctx);
  if (v == nullptr) return QEL_R_NOMEMORY;
  try {
    open.push_back(v);
  } catch (...) {
    qel_mem_delete(mctx, v);
    return QEL_R_NOMEMORY;
  }
  v->serial = current->serial + 1;
  v->writable = true;
  v->refs = 1;
  writer = v;
  *vp = v;
  return QEL_R_SUCCESS;
}

void engine::attachversion(version *v) {
  qel::lock_guard g(verlock);
  v->refs.fetch_add(1);
}

std::uint32_t engine::minserial() {
  std::uint32_t m = current->serial;
  for (version *v : open)
    if (!v->writable && v->serial < m) m = v->serial;
  return m;
}

void engine::closeversion(version **vp, bool commit, version **replaced) {
  version *v = *vp;
  *vp = nullptr;
  std::vector<node *> rollback;
  std::uint32_t rbserial = 0;
  {
    qel::lock_guard g(verlock);
    if (v == writer) {
      writer = nullptr;
      if (commit) {
        v->writable = false;
        v->committed = true;
        version *old = current;
        current = v;  // the handle's reference becomes the database's
        published.store(v, std::memory_order_seq_cst);
        if (replaced != nullptr) {
          *replaced = old;
        } else if (old->refs.fetch_sub(1) == 1) {
          open.erase(std::find(open.begin(), open.end(), old));
          qel_mem_delete(mctx, old);
        }
        std::vector<node *> ch;
        {
          qel::lock_guard cg(v->lock);
          ch.swap(v->changed);
        }
        if (!ch.empty()) cleanups.push_back(pending{v->serial, std::move(ch)});
      } else {
        {
          qel::lock_guard cg(v->lock);  // released before v goes
          rollback.swap(v->changed);
        }
        rbserial = v->serial;
        open.erase(std::find(open.begin(), open.end(), v));
        qel_mem_delete(mctx, v);
      }
    } else {
      if (v->refs.fetch_sub(1) == 1 && v != current) {
        open.erase(std::find(open.begin(), open.end(), v));
        qel_mem_delete(mctx, v);
      }
    }
  }
  // The nodes left empty stay held until they are removed.
  std::size_t empty = 0;
  for (node *n : rollback) {
    if (unlink_serial(n, rbserial))
      rollback[empty++] = n;
    else
      unrefnode(n);
  }
  remove_unused({rollback.data(), empty}, true);
  maybe_cleanup();
}

void engine::maybe_cleanup() {
  for (;;) {
    pending p;
    std::uint32_t m;
    {
      qel::lock_guard g(verlock);
      if (cleanups.empty()) return;
      m = minserial();
      if (cleanups.front().serial > m) return;
      p = std::move(cleanups.front());
      cleanups.pop_front();
    }
    // The nodes left empty stay held until they are removed.
    std::size_t empty = 0;
    for (node *n : p.nodes) {
      if (cleannode(n, m))
        p.nodes[empty++] = n;
      else
        unrefnode(n);
    }
    remove_unused({p.nodes.data(), empty}, true);
  }
}

void engine::listchange(node *n, version *v) {
  // Node lock held exclusively by the caller (or the node still loading:
  // then endbulk stands in for the list).
  if (n->loading || n->dirty == v->serial) return;
  n->dirty = v->serial;
  attachnode(n);
  qel::lock_guard g(v->lock);
  v->changed.push_back(n);
}

bool engine::unlink_serial(node *n, std::uint32_t serial) {
  qel::unique_lock nl(lockof(n));
  header **pp = &n->data;
  while (*pp != nullptr) {
    header *t = *pp;
    if (t->serial == serial) {
      t->state.fetch_or(kIgnore);
      if (t->down != nullptr) {
        t->down->next = t->next;
        *pp = t->down;
        pp = &t->down->next;
      } else {
        *pp = t->next;
      }
      t->down = nullptr;
      header_unref(t);
      continue;
    }
    pp = &t->next;
  }
  if (n->dirty == serial) n->dirty = 0;
  return n->data == nullptr;
}

bool engine::cleannode(node *n, std::uint32_t minserial) {
  qel::unique_lock nl(lockof(n));
  header **pp = &n->data;
  while (*pp != nullptr) {
    header *t = *pp;
    // The newest header the oldest reader sees; everything below it is dead.
    header *keep = t;
    while (keep != nullptr && (keep->ignored() || keep->serial > minserial)) keep = keep->down;
    if (keep != nullptr) {
      chain_free(keep->down);
      keep->down = nullptr;
      if (keep->nonexist()) {
        if (keep == t) {
          *pp = t->next;
          header_unref(t);
          continue;
        }
        header *above = t;
        while (above->down != keep) above = above->down;
        above->down = nullptr;
        header_unref(keep);
      }
    }
    pp = &t->next;
  }
  return n->data == nullptr;
}

void engine::remove_unused(std::span<node *const> v, bool held) {
  std::vector<node *> gone[2];  // main, NSEC3
  bool many = v.size() > 1;
  if (many) {
    try {
      std::size_t nsec3s = 0;
      for (node *n : v) nsec3s += n->nsec3 ? 1 : 0;
      gone[0].reserve(v.size() - nsec3s);
      gone[1].reserve(nsec3s);
    } catch (const std::bad_alloc &) {
      many = false;  // one at a time, then
    }
  }
  {
    qel::unique_lock tl(treelock);
    for (node *n : v) {
      if (held) unrefnode(n);
      if (n == originnode || n->refs.load() != 0) continue;
      {
        qel::shared_lock nl(lockof(n));
        if (n->data != nullptr) continue;
      }
      tree &t = n->nsec3 ? nsec3 : main;
      if (t.find(n->key()) != n) continue;
      if (many) {
        gone[n->nsec3 ? 1 : 0].push_back(n);  // within the room reserved
      } else {
        t.erase(n);
        node_free(mctx, n);
      }
    }
    if (!gone[0].empty()) main.erase_many(gone[0]);
    if (!gone[1].empty()) nsec3.erase_many(gone[1]);
  }
  for (auto &g : gone)
    for (node *n : g) node_free(mctx, n);
}

// ---------------------------------------------------------------- sets

static header *visible_locked(node *n, std::uint16_t type, std::uint16_t covers, std::uint32_t serial,
                              std::uint64_t now, bool cache) {
  for (header *t = n->data; t != nullptr; t = t->next) {
    if (t->type != type || t->covers != covers) continue;
    for (header *d = t; d != nullptr; d = d->down) {
      if (d->ignored() || d->serial > serial) continue;
      if (d->nonexist()) return nullptr;
      if (cache && d->expire <= now) return nullptr;
      return d;
    }
    return nullptr;
  }
  return nullptr;
}

// The visible set of a zone node's type of kind k (see node::kinds), where
// kinds (the node's, read once) says the node ever held one. Node lock held.
static header *kind_locked(node *n, std::uint8_t kinds, std::uint8_t k, std::uint16_t type, std::uint32_t serial) {
  return (kinds & k) != 0 ? visible_locked(n, type, 0, serial, 0, false) : nullptr;
}

// First visible RRSIG set at the node (a find for type RRSIG).
static header *anysig_locked(node *n, std::uint32_t serial, std::uint64_t now, bool cache) {
  for (header *t = n->data; t != nullptr; t = t->next) {
    if (t->type != dns_rdatatype_rrsig) continue;
    header *h = visible_locked(n, t->type, t->covers, serial, now, cache);
    if (h != nullptr) return h;
  }
  return nullptr;
}

static bool hasdata_locked(node *n, std::uint32_t serial, std::uint64_t now, bool cache) {
  for (header *t = n->data; t != nullptr; t = t->next)
    if (visible_locked(n, t->type, t->covers, serial, now, cache) != nullptr) return true;
  return false;
}

header *engine::visible(node *n, std::uint16_t type, std::uint16_t covers, std::uint32_t serial,
                        std::uint64_t now) {
  qel::shared_lock nl(lockof(n));
  header *h = visible_locked(n, type, covers, serial, now, kind == dbkind::cache);
  if (h != nullptr) header_ref(h);
  return h;
}

bool engine::hasdata(node *n, std::uint32_t serial, std::uint64_t now) {
  qel::shared_lock nl(lockof(n));
  return hasdata_locked(n, serial, now, kind == dbkind::cache);
}

std::vector<header *> engine::allsets(node *n, std::uint32_t serial, std::uint64_t now) {
  std::vector<header *> v;
  allsets(n, serial, now, v);
  return v;
}

void engine::allsets(node *n, std::uint32_t serial, std::uint64_t now, std::vector<header *> &out) {
  qel::shared_lock nl(lockof(n));
  for (header *t = n->data; t != nullptr; t = t->next) {
    header *h = visible_locked(n, t->type, t->covers, serial, now, kind == dbkind::cache);
    if (h != nullptr) {
      out.push_back(h);
      header_ref(h);
    }
  }
}

static std::uint8_t kindof(std::uint16_t type) {
  switch (type) {
    case dns_rdatatype_ns: return kHasNS;
    case dns_rdatatype_dname: return kHasDNAME;
    case dns_rdatatype_cname: return kHasCNAME;
    case dns_rdatatype_rrsig: return kHasSIG;
    case dns_rdatatype_nsec: return kHasNSEC;
    default: return 0;
  }
}

// Replace chain top `t` (at *pp) with h, keeping t below unless t belongs to
// the same version, which h then supersedes.
void engine::push_locked(node *n, header **pp, header *t, header *h, std::uint32_t serial) {
  if (const std::uint8_t k = kindof(h->type); k != 0) {
    if ((n->kinds.load(std::memory_order_relaxed) & k) == 0) n->kinds.fetch_or(k, std::memory_order_relaxed);
    if ((k == kHasDNAME || (k == kHasNS && n != originnode)) && !cuts.load(std::memory_order_relaxed))
      cuts.store(true, std::memory_order_relaxed);
  }
  if (t == nullptr) {
    h->next = *pp;
    *pp = h;
    return;
  }
  h->next = t->next;
  if (t->serial == serial) {
    h->down = t->down;
    t->down = nullptr;
    t->state.fetch_or(kIgnore);
    *pp = h;
    header_unref(t);
  } else {
    h->down = t;
    t->next = nullptr;
    *pp = h;
  }
}

static header **slot_locked(node *n, std::uint16_t type, std::uint16_t covers) {
  header **pp = &n->data;
  while (*pp != nullptr && ((*pp)->type != type || (*pp)->covers != covers)) pp = &(*pp)->next;
  return pp;
}

// Types that may share a name with a CNAME (its signatures, its NSEC, the
// security types that older signers put there).
static bool beside_cname(std::uint16_t type) {
  return type == dns_rdatatype_cname || type == dns_rdatatype_rrsig || type == dns_rdatatype_nsec || type == dns_rdatatype_nsec3 ||
         type == 24 /* SIG */ || type == 25 /* KEY */;
}

// A CNAME and other data at one name, whichever came first: the rule holds
// over every load, roll-forward and merge, not only within one batch.
static bool cname_conflict_locked(node *n, const header *h, std::uint32_t serial) {
  if (beside_cname(h->type) && h->type != dns_rdatatype_cname) return false;
  for (header *t = n->data; t != nullptr; t = t->next) {
    if (t->type == h->type && t->covers == h->covers) continue;
    bool clash = h->type == dns_rdatatype_cname ? !beside_cname(t->type) : t->type == dns_rdatatype_cname;
    if (clash && visible_locked(n, t->type, t->covers, serial, 0, false) != nullptr) return true;
  }
  return false;
}

qel_result_t engine::add(node *n, version *v, header *h, bool merge, std::uint64_t now, header **added) {
    if (kind == dbkind::cache) return cacheadd(n, h, now, added);
  if (n->loading) {
    // The load's own version: the writer, which only the loading thread uses.
    REQUIRE(v != nullptr && v->writable);
    return add_locked(n, v, h, merge, now, added);
  }
  REQUIRE(iswriter(v));
  qel::unique_lock nl(lockof(n));
  return add_locked(n, v, h, merge, now, added);
}

qel_result_t engine::add_locked(node *n, version *v, header *h, bool merge, std::uint64_t now, header **added) {
  if (cname_conflict_locked(n, h, v->serial)) {
    header_unref(h);
    return DNS_R_CNAMEANDOTHER;
  }
  header **pp = slot_locked(n, h->type, h->covers);
  header *t = *pp;
  header *cur = t != nullptr ? visible_locked(n, h->type, h->covers, v->serial, now, false) : nullptr;
  header *nh = h;
  if (cur != nullptr && merge) {
    auto recs = records_of(cur);
    bool grew = false;
    for (auto r : records_of(h))
      if (!contains(cur, r)) {
        recs.push_back(r);
        grew = true;
      }
    if (!grew && cur->ttl == h->ttl) {
      header_unref(h);
      if (added != nullptr) {
        header_ref(cur);
        *added = cur;
      }
      return DNS_R_UNCHANGED;
    }
    nh = header_fromrecords(mctx, h->type, h->covers, h->ttl, recs);
    if (nh == nullptr) {
      header_unref(h);
      return QEL_R_NOMEMORY;
    }
    nh->trust = h->trust;
    nh->attributes = h->attributes;
    header_unref(h);
  } else if (cur != nullptr && cur->ttl == h->ttl && header_samerecords(cur, h)) {
    header_unref(h);
    if (added != nullptr) {
      header_ref(cur);
      *added = cur;
    }
    return DNS_R_UNCHANGED;
  }
  nh->serial = v->serial;
  push_locked(n, pp, t, nh, v->serial);
  listchange(n, v);
  if (added != nullptr) {
    header_ref(nh);
    *added = nh;
  }
  return QEL_R_SUCCESS;
}

qel_result_t engine::remove(node *n, version *v, std::uint16_t type, std::uint16_t covers) {
    if (kind == dbkind::cache) {
    qel::unique_lock nl(lockof(n));
    header **pp = slot_locked(n, type, covers);
    header *t = *pp;
    if (t == nullptr) return DNS_R_UNCHANGED;
    *pp = t->next;
    t->next = nullptr;
    t->state.fetch_or(kIgnore);
    uncount(t);
    bool live = t->expire > now_or(0);
    chain_free(t);
    return live ? QEL_R_SUCCESS : DNS_R_UNCHANGED;
  }
  REQUIRE(iswriter(v));
  qel::unique_lock nl(lockof(n));
  header **pp = slot_locked(n, type, covers);
  header *t = *pp;
  if (t == nullptr || visible_locked(n, type, covers, v->serial, 0, false) == nullptr) return DNS_R_UNCHANGED;
  if (t->serial == v->serial && t->down == nullptr) {
    // Created in this version: simply gone.
    *pp = t->next;
    t->next = nullptr;
    t->state.fetch_or(kIgnore);
    header_unref(t);
    return QEL_R_SUCCESS;
  }
  header *m = header_new(mctx, 0);
  if (m == nullptr) return QEL_R_NOMEMORY;
  m->type = type;
  m->covers = covers;
  m->serial = v->serial;
  m->state = kNonexist;
  push_locked(n, pp, t, m, v->serial);
  listchange(n, v);
  return QEL_R_SUCCESS;
}

qel_result_t engine::subtract(node *n, version *v, const header *h, header **result) {
    REQUIRE(kind != dbkind::cache);
  REQUIRE(iswriter(v));
  std::vector<std::span<const std::uint8_t>> left;
  header *cur;
  {
    qel::shared_lock nl(lockof(n));
    cur = visible_locked(n, h->type, h->covers, v->serial, 0, false);
    if (cur == nullptr) return DNS_R_UNCHANGED;
    header_ref(cur);
  }
  // Only this writer changes this version, and writes to one node are
  // serialised by the caller's use of the node; re-check under the lock below.
  bool removed = false;
  for (auto r : records_of(cur)) {
    if (contains(h, r))
      removed = true;
    else
      left.push_back(r);
  }
  if (!removed) {
    header_unref(cur);
    return DNS_R_UNCHANGED;
  }
  if (left.empty()) {
    header_unref(cur);
    qel_result_t r = remove(n, v, h->type, h->covers);
    return r == QEL_R_SUCCESS ? DNS_R_NXRRSET : r;
  }
  header *nh = header_fromrecords(mctx, h->type, h->covers, cur->ttl, left);
  if (nh == nullptr) {
    header_unref(cur);
    return QEL_R_NOMEMORY;
  }
  nh->trust = cur->trust;
  nh->attributes = cur->attributes;
  qel::unique_lock nl(lockof(n));
  header **pp = slot_locked(n, h->type, h->covers);
  if (visible_locked(n, h->type, h->covers, v->serial, 0, false) != cur) {
    nl.unlock();
    header_unref(cur);
    header_unref(nh);
    return subtract(n, v, h, result);  // another thread changed the node meanwhile
  }
  header_unref(cur);
  nh->serial = v->serial;
  push_locked(n, pp, *pp, nh, v->serial);
  listchange(n, v);
  if (result != nullptr) {
    header_ref(nh);
    *result = nh;
  }
  return QEL_R_SUCCESS;
}

// ---------------------------------------------------------------- cache writes

std::uint32_t statskey(const header *h) {
  if (h->type == 0) {
    if (h->covers == 0) return 4u << 16;  // a name error
    return ((2u | (h->covers > 255 ? 1u : 0u)) << 16) | h->covers;
  }
  return ((h->type > 255 ? 1u : 0u) << 16) | h->type;
}

void engine::uncount(const header *t) {
  std::uint64_t sz = t->size + sizeof(header), b = bytes.load();
  bytes.fetch_sub(sz < b ? sz : b);
  if (statsfn != nullptr) statsfn(statsarg, statskey(t), -1);
}

static bool live(const header *h, std::uint64_t now) { return !h->nonexist() && h->expire > now; }

qel_result_t engine::cacheadd(node *n, header *h, std::uint64_t now, header **added) {
    now = now_or(now);
  h->serial = 1;
  h->expire = now + h->ttl;
  qel::unique_lock nl(lockof(n));
  n->used.store(touch(), std::memory_order_relaxed);
  const bool negative = h->type == 0;
  const bool nxdomain = negative && h->covers == 0;
  // What the new set would displace, and whether something stronger blocks it.
  auto blocks = [&](const header *t) -> bool {
    if (!live(t, now)) return false;
    if (t->type == h->type && t->covers == h->covers) return t->trust > h->trust;
    if (nxdomain) return t->trust > h->trust;  // a name error displaces every set
    if (negative) return (t->type == h->covers || (t->type == dns_rdatatype_rrsig && t->covers == h->covers)) &&
                         t->trust > h->trust;
    // A positive set meets a negative entry for its type or for its name.
    if (t->type == 0 && (t->covers == 0 || t->covers == h->type)) return t->trust > h->trust;
    return false;
  };
  auto displaces = [&](const header *t) -> bool {
    if (t->type == h->type && t->covers == h->covers) return true;
    if (nxdomain) return true;
    if (negative) return t->type == h->covers || (t->type == dns_rdatatype_rrsig && t->covers == h->covers);
    return t->type == 0 && (t->covers == 0 || t->covers == h->type);
  };
  for (header *t = n->data; t != nullptr; t = t->next) {
    if (blocks(t)) {
      header *keep = (t->type == h->type && t->covers == h->covers) ? t : nullptr;
      header_unref(h);
      if (added != nullptr && keep != nullptr) {
        header_ref(keep);
        *added = keep;
      }
      return DNS_R_UNCHANGED;
    }
  }
  header **pp = &n->data;
  while (*pp != nullptr) {
    header *t = *pp;
    if (displaces(t)) {
      *pp = t->next;
      t->next = nullptr;
      t->state.fetch_or(kIgnore);
      uncount(t);
      chain_free(t);
      continue;
    }
    pp = &t->next;
  }
  h->next = n->data;
  n->data = h;
  bytes.fetch_add(h->size + sizeof(header));
  if (statsfn != nullptr) statsfn(statsarg, statskey(h), 1);
  if (added != nullptr) {
    header_ref(h);
    *added = h;
  }
  nl.unlock();
  if (maxbytes.load() != 0 && bytes.load() > maxbytes.load()) evict(now);
  return QEL_R_SUCCESS;
}

// ---------------------------------------------------------------- finds

void engine::bind(findresult &r, node *n, header *set, header *sig) {
  if (n != nullptr) {
    attachnode(n);
    r.nd = n;
  }
  if (set != nullptr) {
    header_ref(set);
    r.set = set;
  }
  if (sig != nullptr) {
    header_ref(sig);
    r.sig = sig;
  }
}

void engine::setfound(findresult &r, const std::uint8_t *name, unsigned len) {
  r.found = name;
  r.foundlen = (std::uint8_t)len;
  r.hasfound = true;
}

bool engine::occluded(const node *n, std::uint32_t serial) {
  // treelock held shared by the caller.
  if (kind != dbkind::stub && !cuts.load(std::memory_order_relaxed)) return false;
  keyview nk = n->key();
  // The key prefixes that end on a label: the node's ancestors.
  std::uint16_t ends[kMaxLabels + 1];
  unsigned labels = 1;
  ends[0] = 0;
  for (unsigned i = 0; i < nk.len; ++i)
    if (nk.p[i] == 0) ends[labels++] = (std::uint16_t)(i + 1);
  for (unsigned l = labels - 1; l > originlabels; --l) {
    node *a = get(main, keyview{nk.p, ends[l - 1]});
    if (a == nullptr) continue;
    const std::uint8_t kinds = a->kinds.load(std::memory_order_relaxed);
    if ((kinds & (kHasNS | kHasDNAME)) == 0) continue;
    qel::shared_lock nl(lockof(a));
    if (kind_locked(a, kinds, kHasNS, dns_rdatatype_ns, serial) != nullptr ||
        kind_locked(a, kinds, kHasDNAME, dns_rdatatype_dname, serial) != nullptr)
      return true;
  }
  if (labels - 1 == originlabels && kind == dbkind::stub) return true;
  return false;
}

header *engine::covering_nsec(keyview name, std::uint32_t serial, node **np) {
  // treelock held shared. Only NSEC zones have anything to bind.
  *np = nullptr;
  if (originnode == nullptr || (originnode->kinds.load(std::memory_order_relaxed) & kHasNSEC) == 0) return nullptr;
  {
    qel::shared_lock nl(lockof(originnode));
    if (visible_locked(originnode, dns_rdatatype_nsec, 0, serial, 0, false) == nullptr) return nullptr;
  }
  for (node *p = main.below(name); p != nullptr; p = p->prev) {
    if (!key_issub(p->key(), originkey.view())) break;
    header *h;
    {
      qel::shared_lock nl(lockof(p));
      h = visible_locked(p, dns_rdatatype_nsec, 0, serial, 0, false);
      if (h != nullptr) header_ref(h);
    }
    if (h == nullptr) continue;
    if (occluded(p, serial)) {
      header_unref(h);
      continue;
    }
    *np = p;
    return h;  // referenced
  }
  return nullptr;
}

bool engine::exists(keyview name, node *own, std::uint32_t serial) {
  // treelock held shared. Without a node of its own the name's first
  // descendant comes from a descent.
  for (node *n = own != nullptr ? own : main.first_under(name); n != nullptr && key_issub(n->key(), name);
       n = n->next) {
    qel::shared_lock nl(lockof(n));
    if (hasdata_locked(n, serial, 0, false)) return true;
  }
  return false;
}

// Bind the set of `type` at n, with its signatures; for RRSIG the first
// signature set. Node lock held.
static header *typed_locked(node *n, std::uint16_t type, std::uint32_t serial, std::uint64_t now, bool cache,
                            header **sig) {
  *sig = nullptr;
  if (type == dns_rdatatype_rrsig) return anysig_locked(n, serial, now, cache);
  header *h = visible_locked(n, type, 0, serial, now, cache);
  // A zone's node that never held signatures needs no walk for them (the
  // cache keeps no kinds).
  if (h != nullptr && (cache || (n->kinds.load(std::memory_order_relaxed) & kHasSIG) != 0))
    *sig = visible_locked(n, dns_rdatatype_rrsig, type, serial, now, cache);
  return h;
}

// The keys and hashes of the names this thread last asked for ahead of
// their finds, kept for those finds. They depend on the name's bytes alone,
// whatever the database. Room for a few: a worker asks for the next
// queries of a batch while it answers the one before them.
struct askedkey {
  unsigned wirelen = 0;  // 0: none
  bool slotsasked = false, nodeasked = false;
  const engine *of = nullptr;  // the zone whose tree its slots are asked of (null: none)
  std::uint8_t wire[kMaxWire];
  std::uint64_t hash = 0;
  wkey key;
};

namespace {
constexpr unsigned kAsked = 4;
thread_local askedkey asked[kAsked];
thread_local unsigned askedlast = 0;  // the entry made last

askedkey *askedfor(const std::uint8_t *name, unsigned len) {
  for (askedkey &a : asked)
    if (a.wirelen == len && std::memcmp(a.wire, name, len) == 0) return &a;
  return nullptr;
}

// The key of name: the one kept when it was asked for (its entry in *a),
// else made in k (*a null).
const wkey &keyof(const std::uint8_t *name, wkey &k, std::uint64_t &h, askedkey **a) {
  *a = askedfor(name, wname_length(name));
  if (*a != nullptr) {
    h = (*a)->hash;
    return (*a)->key;
  }
  wname_tokey(name, k);
  h = tree::hash(k.view());
  return k;
}
}  // namespace

void engine::prefetchfind(const std::uint8_t *name) {
  // Only the name's key is made here: the tree is read (its slots, then its
  // node, asked of memory) by the finds of this tree that come next on this
  // thread, under the tree lock they take anyway.
  if (name == nullptr) return;
  const unsigned len = wname_length(name);
  if (askedfor(name, len) != nullptr) return;
  askedlast = (askedlast + 1) % kAsked;
  askedkey *a = &asked[askedlast];
  std::memcpy(a->wire, name, len);
  wname_tokey(name, a->key);
  a->hash = tree::hash(a->key.view());
  a->wirelen = len;
  a->slotsasked = a->nodeasked = false;
  a->of = key_issub(a->key.view(), originkey.view()) ? this : nullptr;
}

// The names asked for ahead in this tree: the slots of those new since the
// last find, and the nodes of those whose slots were asked then and came
// meanwhile (the node's fields, then its name and key, which run on into the
// next line). `self` is the entry of the name being found, if any, which is
// read now. Tree lock held.
void engine::askahead(askedkey *self) {
  for (askedkey &o : asked) {
    if (o.of != this || o.nodeasked) continue;
    if (&o == self) {
      o.slotsasked = o.nodeasked = true;
    } else if (!o.slotsasked) {
      o.slotsasked = true;
      main.prefetch(o.hash);
    } else {
      o.nodeasked = true;
      if (const node *n = main.tagged(o.hash); n != nullptr) {
        __builtin_prefetch(n);
        __builtin_prefetch(reinterpret_cast<const char *>(n) + 64);
      }
    }
  }
}

qel_result_t engine::zonefind(const std::uint8_t *name, std::uint32_t serial, std::uint16_t type, unsigned options,
                              findresult &r) {
  r.reset();
  r.result = fr::nxdomain;
  wkey made;
  std::uint64_t qh;
  askedkey *self;
  const wkey &qk = keyof(name, made, qh, &self);
  // Keys end each label, so a prefix of whole labels is an ancestor.
  if (!key_issub(qk.view(), originkey.view())) return 0;
  qel::shared_lock tl(treelock);
  askahead(self);
  const bool stub = kind == dbkind::stub;

  if ((options & kForceNSEC3) != 0) {
    node *n = get(nsec3, qk.view());
    if (n != nullptr) {
      qel::shared_lock nl(lockof(n));
      if (hasdata_locked(n, serial, 0, false)) {
        header *sig;
        header *h = type == dns_rdatatype_any ? nullptr : typed_locked(n, type, serial, 0, false, &sig);
        if (h != nullptr || type == dns_rdatatype_any) {
          r.result = fr::success;
          bind(r, n, h, h != nullptr ? sig : nullptr);
          setfound(r, n->name(), n->namelen);
          return 0;
        }
      }
    }
    // Covered: the greatest hash below, wrapping to the last.
    if (nsec3.empty()) return 0;
    node *p = nsec3.lower_bound(qk.view());
    for (std::size_t steps = 0; steps < nsec3.size(); ++steps) {
      p = p == nullptr || p->prev == nullptr ? nsec3.back() : p->prev;
      qel::shared_lock nl(lockof(p));
      header *h = visible_locked(p, dns_rdatatype_nsec3, 0, serial, 0, false);
      if (h != nullptr) {
        bind(r, p, h, visible_locked(p, dns_rdatatype_rrsig, dns_rdatatype_nsec3, serial, 0, false));
        setfound(r, p->name(), p->namelen);
        return 0;
      }
    }
    return 0;
  }

  const unsigned nl = qk.labels + 1;
  // Until some node below the apex has held NS, or some node DNAME, there is
  // no cut above the name to look for (a stub's apex is one).
  const bool walk = stub || cuts.load(std::memory_order_relaxed);
  // The slots of the name and of the names between it and the apex are
  // asked of memory at once, and the name's node is found before the walk
  // above it: their misses overlap instead of coming one after another.
  constexpr unsigned kAhead = 8;
  std::uint64_t above[kAhead];
  const unsigned ahead = walk ? std::min(nl > originlabels + 1 ? nl - originlabels - 1 : 0, kAhead) : 0;
  for (unsigned i = 0; i < ahead; ++i) {
    above[i] = tree::hash(qk.suffix(originlabels + 1 + i));
    main.prefetch(above[i]);
  }
  main.prefetch(qh);
  node *const exact = main.find(qk.view(), qh);
  // The walk down from the apex, strictly above the name.
  node *cut = nullptr;
  for (unsigned l = originlabels; walk && l < nl; ++l) {
    node *a;
    if (l == originlabels && originnode != nullptr)
      a = originnode;
    else if (l > originlabels && l - originlabels - 1 < ahead)
      a = main.find(qk.suffix(l), above[l - originlabels - 1]);
    else
      a = get(main, qk.suffix(l));
    if (a == nullptr) continue;
    // A zone's own apex NS is no cut.
    const bool apex = a == originnode;
    const std::uint8_t kinds = a->kinds.load(std::memory_order_relaxed);
    if ((kinds & (apex && !stub ? kHasDNAME : kHasNS | kHasDNAME)) == 0) continue;
    qel::shared_lock nlk(lockof(a));
    if (!apex || stub) {
      if (kind_locked(a, kinds, kHasNS, dns_rdatatype_ns, serial) != nullptr) {
        cut = a;
        break;
      }
    }
    header *d = kind_locked(a, kinds, kHasDNAME, dns_rdatatype_dname, serial);
    if (d != nullptr) {
      r.result = fr::dname;
      bind(r, a, d, visible_locked(a, dns_rdatatype_rrsig, dns_rdatatype_dname, serial, 0, false));
      setfound(r, a->name(), a->namelen);
      return 0;
    }
  }
  if (cut != nullptr) {
    if ((options & kGlueOK) != 0 && type != dns_rdatatype_any) {
      node *n = exact;
      if (n != nullptr) {
        qel::shared_lock nlk(lockof(n));
        header *sig;
        header *h = typed_locked(n, type, serial, 0, false, &sig);
        if (h != nullptr) {
          r.result = fr::glue;
          bind(r, n, h, sig);
          setfound(r, n->name(), n->namelen);
          return 0;
        }
      }
    }
    qel::shared_lock nlk(lockof(cut));
    r.result = fr::delegation;
    bind(r, cut, visible_locked(cut, dns_rdatatype_ns, 0, serial, 0, false),
         visible_locked(cut, dns_rdatatype_rrsig, dns_rdatatype_ns, serial, 0, false));
    setfound(r, cut->name(), cut->namelen);
    return 0;
  }

  node *n = exact;
  if (n != nullptr) {
    qel::shared_lock nlk(lockof(n));
    const std::uint8_t kinds = n->kinds.load(std::memory_order_relaxed);
    // The set asked for first: where it is there, the node holds data.
    header *sig = nullptr;
    header *h = type == dns_rdatatype_any ? nullptr : typed_locked(n, type, serial, 0, false, &sig);
    if (h != nullptr || hasdata_locked(n, serial, 0, false)) {
      const bool apex = n == originnode;
      header *ns = (!apex || stub) ? kind_locked(n, kinds, kHasNS, dns_rdatatype_ns, serial) : nullptr;
      if (ns != nullptr) {
        const bool parentside = !stub && (type == dns_rdatatype_ds || type == dns_rdatatype_nsec || type == dns_rdatatype_rrsig);
        if (!parentside) {
          if ((options & kGlueOK) != 0 && h != nullptr) {
            r.result = fr::zonecut;
            bind(r, n, h, sig);
          } else {
            r.result = fr::delegation;
            bind(r, n, ns, visible_locked(n, dns_rdatatype_rrsig, dns_rdatatype_ns, serial, 0, false));
          }
          setfound(r, n->name(), n->namelen);
          return 0;
        }
      }
      setfound(r, n->name(), n->namelen);
      if (type == dns_rdatatype_any) {
        r.result = fr::success;
        bind(r, n, nullptr, nullptr);
        return 0;
      }
      if (h != nullptr) {
        r.result = fr::success;
        bind(r, n, h, sig);
        return 0;
      }
      if (type != dns_rdatatype_cname && type != dns_rdatatype_nsec) {
        header *c = kind_locked(n, kinds, kHasCNAME, dns_rdatatype_cname, serial);
        if (c != nullptr) {
          r.result = fr::cname;
          bind(r, n, c, visible_locked(n, dns_rdatatype_rrsig, dns_rdatatype_cname, serial, 0, false));
          return 0;
        }
      }
      r.result = fr::nxrrset;
      header *nsec = kind_locked(n, kinds, kHasNSEC, dns_rdatatype_nsec, serial);
      bind(r, n, nsec, nsec != nullptr ? visible_locked(n, dns_rdatatype_rrsig, dns_rdatatype_nsec, serial, 0, false) : nullptr);
      return 0;
    }
  }

  // The name holds nothing in this version.
  auto nxbind = [&](fr res) QEL_REQUIRES_SHARED(treelock) {
    r.result = res;
    node *p;
    header *h = covering_nsec(qk.view(), serial, &p);
    if (h != nullptr) {
      qel::shared_lock plk(lockof(p));
      bind(r, p, h, visible_locked(p, dns_rdatatype_rrsig, dns_rdatatype_nsec, serial, 0, false));
      header_unref(h);
      setfound(r, p->name(), p->namelen);
    }
    return (qel_result_t)0;
  };
  // A hashed owner name asked in the main tree is a name error.
  if (node *h3 = nsec3.find(qk.view(), qh); h3 != nullptr) {
    qel::shared_lock hl(lockof(h3));
    if (hasdata_locked(h3, serial, 0, false)) {
      r.result = fr::nxdomain;
      return 0;
    }
  }
  if (exists(qk.view(), exact, serial)) return nxbind(fr::emptyname);
  if ((options & kNoWild) == 0) {
    unsigned ce = 0;
    for (unsigned l = nl - 1; l >= originlabels && l > 0; --l) {
      if (exists(qk.suffix(l), get(main, qk.suffix(l)), serial)) {
        ce = l;
        break;
      }
    }
    wkey wild;
    static const std::uint8_t star[1] = {'*'};
    bool haswild = false;
    if (ce != 0) {
      keyview cv = qk.suffix(ce);
      std::memcpy(wild.b, cv.p, cv.len);
      wild.len = cv.len;
      wild.labels = 0;
      haswild = key_addlabel(wild, star, 1);
    }
    if (haswild) {
      node *w = get(main, wild.view());
      bool wdata = false;
      if (w != nullptr) {
        qel::shared_lock wl(lockof(w));
        if (hasdata_locked(w, serial, 0, false)) {
          wdata = true;
          r.wild = true;
          setfound(r, name, wname_length(name));
          header *sig;
          header *h = type == dns_rdatatype_any ? nullptr : typed_locked(w, type, serial, 0, false, &sig);
          if (type == dns_rdatatype_any || h != nullptr) {
            r.result = fr::success;
            bind(r, w, h, h != nullptr ? sig : nullptr);
            return 0;
          }
          if (type != dns_rdatatype_cname && type != dns_rdatatype_nsec) {
            header *c = visible_locked(w, dns_rdatatype_cname, 0, serial, 0, false);
            if (c != nullptr) {
              r.result = fr::cname;
              bind(r, w, c, visible_locked(w, dns_rdatatype_rrsig, dns_rdatatype_cname, serial, 0, false));
              return 0;
            }
          }
          r.result = fr::nxrrset;
          header *nsec = visible_locked(w, dns_rdatatype_nsec, 0, serial, 0, false);
          bind(r, w, nsec,
               nsec != nullptr ? visible_locked(w, dns_rdatatype_rrsig, dns_rdatatype_nsec, serial, 0, false) : nullptr);
          return 0;
        }
      }
      if (!wdata && exists(wild.view(), w, serial)) return nxbind(fr::emptywild);
    }
  }
  return nxbind(fr::nxdomain);
}

bool engine::admit(const header *h, unsigned options, bool &glue) {
  glue = false;
  switch (h->trust) {
    case 1:
    case 3:
    case 4:
      if ((options & (kGlueOK | kAdditional)) != 0) {
        glue = true;
        return true;
      }
      return false;
    case 2:
      return (options & kPendingOK) != 0;
    default:
      return h->trust >= 5;
  }
}

qel_result_t engine::cachefind(const std::uint8_t *name, std::uint16_t type, unsigned options, std::uint64_t now,
                               findresult &r) {
  r.reset();
  r.result = fr::notfound;
  now = now_or(now);
  wkey qk;
  wname_tokey(name, qk);
  qel::shared_lock tl(treelock);
  bool glue;
  node *n = get(main, qk.view());
  if (n != nullptr) {
    n->used.store(touch(), std::memory_order_relaxed);
    qel::shared_lock nl(lockof(n));
    header *neg = visible_locked(n, 0, 0, 1, now, true);
    if (neg != nullptr && admit(neg, options, glue) && !glue) {
      r.result = fr::ncachenxdomain;
      bind(r, n, neg, nullptr);
      setfound(r, n->name(), n->namelen);
      return 0;
    }
    if (type == dns_rdatatype_any) {
      for (header *t = n->data; t != nullptr; t = t->next) {
        header *h = visible_locked(n, t->type, t->covers, 1, now, true);
        if (h != nullptr && h->type != 0 && admit(h, options, glue) && !glue) {
          r.result = fr::success;
          bind(r, n, nullptr, nullptr);
          setfound(r, n->name(), n->namelen);
          return 0;
        }
      }
    } else {
      header *sig;
      header *h = typed_locked(n, type, 1, now, true, &sig);
      if (h != nullptr && admit(h, options, glue)) {
        if (sig != nullptr) {
          bool sg;
          if (!admit(sig, options, sg)) sig = nullptr;
        }
        r.result = glue ? fr::glue : fr::success;
        bind(r, n, h, sig);
        setfound(r, n->name(), n->namelen);
        return 0;
      }
      if (type != dns_rdatatype_cname) {
        header *c = visible_locked(n, dns_rdatatype_cname, 0, 1, now, true);
        if (c != nullptr && admit(c, options, glue) && !glue) {
          header *cs = visible_locked(n, dns_rdatatype_rrsig, dns_rdatatype_cname, 1, now, true);
          r.result = fr::cname;
          bind(r, n, c, cs);
          setfound(r, n->name(), n->namelen);
          return 0;
        }
      }
      header *nt = visible_locked(n, 0, type, 1, now, true);
      if (nt != nullptr && admit(nt, options, glue) && !glue) {
        r.result = fr::ncachenxrrset;
        bind(r, n, nt, nullptr);
        setfound(r, n->name(), n->namelen);
        return 0;
      }
    }
  }
  // Nothing usable at the name: a DNAME above it, or the deepest delegation.
  const unsigned nl = wname_countlabels(name);
  for (unsigned l = nl; l >= 1; --l) {
    node *a = get(main, qk.suffix(l));
    if (a == nullptr) continue;
    qel::shared_lock al(lockof(a));
    if (l < nl) {
      header *d = visible_locked(a, dns_rdatatype_dname, 0, 1, now, true);
      if (d != nullptr && admit(d, options, glue) && !glue) {
        r.result = fr::dname;
        bind(r, a, d, visible_locked(a, dns_rdatatype_rrsig, dns_rdatatype_dname, 1, now, true));
        setfound(r, a->name(), a->namelen);
        return 0;
      }
    }
    header *ns = visible_locked(a, dns_rdatatype_ns, 0, 1, now, true);
    if (ns != nullptr) {
      r.result = fr::delegation;
      bind(r, a, ns, visible_locked(a, dns_rdatatype_rrsig, dns_rdatatype_ns, 1, now, true));
      setfound(r, a->name(), a->namelen);
      return 0;
    }
  }
  return 0;
}

qel_result_t engine::cachezonecut(const std::uint8_t *name, std::uint64_t now, findresult &r) {
  r.reset();
  r.result = fr::notfound;
  now = now_or(now);
  wkey qk;
  wname_tokey(name, qk);
  qel::shared_lock tl(treelock);
  for (unsigned l = wname_countlabels(name); l >= 1; --l) {
    node *a = get(main, qk.suffix(l));
    if (a == nullptr) continue;
    qel::shared_lock al(lockof(a));
    header *ns = visible_locked(a, dns_rdatatype_ns, 0, 1, now, true);
    if (ns != nullptr) {
      r.result = fr::success;
      bind(r, a, ns, visible_locked(a, dns_rdatatype_rrsig, dns_rdatatype_ns, 1, now, true));
      setfound(r, a->name(), a->namelen);
      return 0;
    }
  }
  return 0;
}

// ---------------------------------------------------------------- iteration

node *engine::first(bool nsec3tree, bool last) {
  qel::shared_lock tl(treelock);
  tree &t = nsec3tree ? nsec3 : main;
  return withdata(last ? t.back() : t.front(), !last);
}

node *engine::withdata(node *n, bool forward) {
  for (; n != nullptr; n = forward ? n->next : n->prev) {
    qel::shared_lock nl(lockof(n));
    if (n->data != nullptr) {
      attachnode(n);
      return n;
    }
  }
  return nullptr;
}

node *engine::step(const node *from, bool nsec3tree, bool forward) {
  qel::shared_lock tl(treelock);
  tree &t = nsec3tree ? nsec3 : main;
  // A referenced node stays in its tree: follow the links.
  if (from->nsec3 == nsec3tree) return withdata(forward ? from->next : from->prev, forward);
  return withdata(forward ? t.upper_bound(from->key()) : t.below(from->key()), forward);
}

node *engine::stepnear(const node *from, node *near, bool nsec3tree, bool forward) {
  if (near == nullptr || near->nsec3 != nsec3tree || from->nsec3 == nsec3tree) {
    if (near != nullptr) detachnode(&near);
    return step(from, nsec3tree, forward);
  }
  {
    qel::shared_lock tl(treelock);
    // `near` lies past `from`, and nothing of its tree lies between them when
    // the node before `near` (in the step's direction) comes before `from`.
    const int dir = forward ? 1 : -1;
    const node *before = forward ? near->prev : near->next;
    if (key_compare(near->key(), from->key()) * dir > 0 &&
        (before == nullptr || key_compare(before->key(), from->key()) * dir < 0)) {
      qel::shared_lock nl(lockof(near));
      if (near->data != nullptr) return near;
    }
  }
  detachnode(&near);
  return step(from, nsec3tree, forward);
}

node *engine::seek(const std::uint8_t *name, bool nsec3tree) {
  wkey k;
  wname_tokey(name, k);
  qel::shared_lock tl(treelock);
  tree &t = nsec3tree ? nsec3 : main;
  return withdata(t.lower_bound(k.view()), true);
}

// ---------------------------------------------------------------- cache upkeep

std::size_t engine::clean(std::uint64_t now, std::size_t budget, bool *done) {
  now = now_or(now);
  std::size_t removed = 0;
  std::vector<node *> empty;
  qel::lock_guard cg(cleanlock);
  {
    qel::shared_lock tl(treelock);
    node *n = budget != 0 && cleanmid ? main.upper_bound(cleancursor.view()) : main.front();
    std::size_t seen = 0;
    node *last = nullptr;
    for (; n != nullptr; n = n->next) {
      if (budget != 0 && seen++ >= budget) break;
      last = n;
      qel::unique_lock nl(lockof(n));
      header **pp = &n->data;
      while (*pp != nullptr) {
        header *t = *pp;
        if (t->expire <= now) {
          *pp = t->next;
          t->next = nullptr;
          t->state.fetch_or(kIgnore);
          uncount(t);
          chain_free(t);
          ++removed;
          continue;
        }
        pp = &t->next;
      }
      if (n->data == nullptr && n->refs.load() == 0) empty.push_back(n);
    }
    const bool end = n == nullptr;
    if (!end && last != nullptr) {
      keyview k = last->key();
      std::memcpy(cleancursor.b, k.p, k.len);
      cleancursor.len = k.len;
    }
    cleanmid = !end;
    if (done != nullptr) *done = end;
  }
  remove_unused(empty, false);
  return removed;
}

void engine::evict(std::uint64_t now) {
  clean(now, 0);
  std::uint64_t limit = maxbytes.load();
  if (limit == 0 || bytes.load() <= limit) return;
  std::vector<std::pair<std::uint64_t, node *>> order;
  {
    qel::shared_lock tl(treelock);
    for (node *n = main.front(); n != nullptr; n = n->next) order.emplace_back(n->used.load(), n);
    std::sort(order.begin(), order.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    std::uint64_t target = limit - limit / 10;
    for (auto &[u, n] : order) {
      if (bytes.load() <= target) break;
      qel::unique_lock nl(lockof(n));
      header *t = n->data;
      n->data = nullptr;
      while (t != nullptr) {
        header *nx = t->next;
        t->state.fetch_or(kIgnore);
        uncount(t);
        chain_free(t);
        t = nx;
      }
    }
  }
  for (auto &[u, n] : order) remove_if_unused(n);
}

void engine::flushname(const std::uint8_t *name, bool treeflag) {
  std::vector<node *> hit;
  wkey k;
  wname_tokey(name, k);
  {
    qel::shared_lock tl(treelock);
    for (node *n = main.lower_bound(k.view()); n != nullptr; n = n->next) {
      bool sub = key_issub(n->key(), k.view());
      if (!sub) break;
      if (!treeflag && n->keylen != k.len) break;
      qel::unique_lock nl(lockof(n));
      header *t = n->data;
      n->data = nullptr;
      while (t != nullptr) {
        header *nx = t->next;
        t->state.fetch_or(kIgnore);
        uncount(t);
        chain_free(t);
        t = nx;
      }
      hit.push_back(n);
      if (!treeflag) break;
    }
  }
  remove_unused(hit, false);
}

}  // namespace qeldb

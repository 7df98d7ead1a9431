// The nibble trie of a database's nodes. See nametree.h.
#include "nametree.h"

#include "engine.h"
#include "../wordhash_p.h"

#include <qel/assertions.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace qeldb {

namespace {

constexpr std::uint32_t kSame = UINT32_MAX;

// Nibble i of k, the high one of each byte first; zero past the end.
inline unsigned nibble(keyview k, std::uint32_t i) {
  const std::uint32_t b = i >> 1;
  if (b >= k.len) return 0;
  return (i & 1) != 0 ? k.p[b] & 15u : (unsigned)(k.p[b] >> 4);
}

// The first nibble, from `from` on, in which a and b differ; kSame if none.
std::uint32_t firstdiff(keyview a, keyview b, std::uint32_t from) {
  const std::uint32_t n = std::max(a.len, b.len), both = std::min(a.len, b.len);
  std::uint32_t i = from >> 1;
  // Eight bytes a step while both keys have them; the byte loop below finds
  // the byte within the word that differs.
  for (; i + 8 <= both; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.p + i, 8);
    std::memcpy(&y, b.p + i, 8);
    if (x != y) break;
  }
  for (; i < n; ++i) {
    const unsigned x = i < a.len ? a.p[i] : 0, y = i < b.len ? b.p[i] : 0;
    if (x != y) return ((x ^ y) & 0xf0) != 0 ? 2 * i : 2 * i + 1;
  }
  return kSame;
}

// A hash slot: the node's address (user space: below 2^48) and the top bits
// of its key's hash.
constexpr std::uint64_t kAddr = (std::uint64_t{1} << 48) - 1;

std::uint64_t keyhash(keyview k) { return dns_hashimpl::words(k.p, k.len); }

inline node *slotnode(std::uint64_t v) { return reinterpret_cast<node *>(v & kAddr); }

}  // namespace

void nodehash::clear() {
  if (slots_ != nullptr) qel_mem_free(mctx_, slots_);
  slots_ = nullptr;
  nslots_ = count_ = 0;
}

void nodehash::place(std::uint64_t slot, std::uint64_t h) {
  const std::size_t mask = nslots_ - 1;
  std::size_t i = h & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = slot;
}

bool nodehash::reserve(std::size_t count, std::span<node *const> all) {
  std::size_t want = nslots_ == 0 ? 16 : nslots_;
  while (count * 4 > want * 3) want *= 2;  // at most three quarters full
  if (want == nslots_) return true;
  auto *fresh = static_cast<std::uint64_t *>(qel_mem_allocate(mctx_, want * sizeof(std::uint64_t)));
  if (fresh == nullptr) return false;
  std::memset(fresh, 0, want * sizeof(std::uint64_t));
  std::uint64_t *old = slots_;
  const std::size_t oldn = nslots_;
  slots_ = fresh;
  nslots_ = want;
  if (!all.empty()) {
    INSIST(all.size() == count_);
    count_ = 0;
    add(all);
  } else {
    for (std::size_t i = 0; i < oldn; ++i)
      if (old[i] != 0) place(old[i], keyhash(slotnode(old[i])->key()));
  }
  if (old != nullptr) qel_mem_free(mctx_, old);
  return true;
}

void nodehash::add(node *n) {
  const auto addr = reinterpret_cast<std::uintptr_t>(n);
  RUNTIME_CHECK((addr & ~kAddr) == 0);
  INSIST((count_ + 1) * 4 <= nslots_ * 3);
  const std::uint64_t h = keyhash(n->key());
  place(addr | (h & ~kAddr), h);
  ++count_;
}

template <class F>
void nodehash::ahead(std::span<node *const> v, F put) {
  // Each slot is a miss in a large table: the hashes run a window ahead, so
  // that the slots are on their way before they are written.
  constexpr std::size_t kAhead = 16;
  const std::size_t mask = nslots_ - 1;
  std::uint64_t ahead[kAhead];
  auto fetch = [&](std::size_t i) {
    const std::uint64_t h = keyhash(v[i]->key());
    __builtin_prefetch(&slots_[h & mask], 1);
    ahead[i % kAhead] = h;
  };
  for (std::size_t i = 0; i < v.size() && i < kAhead; ++i) fetch(i);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::uint64_t h = ahead[i % kAhead];
    if (i + kAhead < v.size()) fetch(i + kAhead);
    const auto addr = reinterpret_cast<std::uintptr_t>(v[i]);
    RUNTIME_CHECK((addr & ~kAddr) == 0);
    put(addr | (h & ~kAddr), h);
  }
}

void nodehash::add(std::span<node *const> v) {
  INSIST((count_ + v.size()) * 4 <= nslots_ * 3);
  ahead(v, [this](std::uint64_t slot, std::uint64_t h) { place(slot, h); });
  count_ += v.size();
}

void nodehash::add_shared(std::span<node *const> v) {
  const std::size_t mask = nslots_ - 1;
  ahead(v, [this, mask](std::uint64_t slot, std::uint64_t h) {
    // Slots only ever go from empty to full here, so a probe that passes a
    // full one never needs to look back at it.
    for (std::size_t j = h & mask;; j = (j + 1) & mask) {
      std::atomic_ref<std::uint64_t> s(slots_[j]);
      std::uint64_t empty = 0;
      if (s.load(std::memory_order_relaxed) == 0 && s.compare_exchange_strong(empty, slot, std::memory_order_relaxed))
        return;
    }
  });
}

hashfill::hashfill(nodehash &h, std::span<node *const> v) : h_(h), v_(v) {
  constexpr std::size_t kShare = 1 << 16;  // the least worth a thread
  constexpr unsigned kMost = 4;
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  const unsigned n = (unsigned)std::min<std::size_t>({kMost, cpus, (v.size() + kShare - 1) / kShare});
  if (n < 2) return;
  INSIST((h.count_ + v.size()) * 4 <= h.nslots_ * 3);
  const std::size_t each = (v.size() + n - 1) / n;
  try {
    threads_.reserve(n);
    for (std::size_t at = 0; at < v.size(); at += each) {
      auto part = v.subspan(at, std::min(each, v.size() - at));
      threads_.emplace_back([this, part] { h_.add_shared(part); });
      done_ = at + part.size();
    }
  } catch (const std::exception &) {
    // Fewer threads: the rest is added in join.
  }
}

void hashfill::join() {
  for (auto &t : threads_) t.join();
  threads_.clear();
  if (done_ > 0) {
    h_.add_shared(v_.subspan(done_));
    h_.count_ += v_.size();
  } else if (!v_.empty()) {
    h_.add(v_);
  }
  v_ = {};
  done_ = 0;
}

void nodehash::swap(nodehash &o) {
  std::swap(slots_, o.slots_);
  std::swap(nslots_, o.nslots_);
  std::swap(count_, o.count_);
}

bool nodehash::insert(node *n) {
  if (!reserve(count_ + 1)) return false;
  add(n);
  return true;
}

void nodehash::remove(node *n) {
  const std::size_t mask = nslots_ - 1;
  std::size_t i = keyhash(n->key()) & mask;
  while (slotnode(slots_[i]) != n) {
    INSIST(slots_[i] != 0);
    i = (i + 1) & mask;
  }
  // Later entries of the run move back into the hole when it lies on their
  // probe path, so that no probe stops short of them.
  for (std::size_t j = (i + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
    const std::size_t home = keyhash(slotnode(slots_[j])->key()) & mask;
    if (((j - home) & mask) >= ((j - i) & mask)) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = 0;
  --count_;
}

std::uint64_t nodehash::hash(keyview k) { return keyhash(k); }

node *nodehash::find(keyview k, std::uint64_t h) const {
  if (count_ == 0) return nullptr;
  const std::uint64_t tag = h & ~kAddr;
  const std::size_t mask = nslots_ - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const std::uint64_t v = slots_[i];
    if (v == 0) return nullptr;
    if ((v & ~kAddr) == tag) {
      const node *n = slotnode(v);
      if (n->keylen == k.len && std::memcmp(n->key().p, k.p, k.len) == 0) return slotnode(v);
    }
  }
}

void nodehash::prefetch(std::uint64_t h) const {
  if (count_ == 0) return;
  const std::uint64_t *s = slots_ + (h & (nslots_ - 1));
  __builtin_prefetch(s);
  // A probe runs on past the end of its line as often as not.
  if (s + 8 < slots_ + nslots_) __builtin_prefetch(s + 8);
}

nametree::~nametree() {
  if (arena_ != nullptr) arena_->release();
  for (slab *a : arenas_) a->release();
}

nametree::twig *nametree::get(unsigned n) {
  if (twig *a = free_[n]; a != nullptr) {
    free_[n] = a->twigs;
    return a;
  }
  if (arena_ == nullptr) {
    try {
      arena_ = new slab(mctx_);
    } catch (const std::bad_alloc &) {
      return nullptr;
    }
  }
  return static_cast<twig *>(arena_->get(n * sizeof(twig)));
}

void nametree::put(twig *a, unsigned n) {
  a->twigs = free_[n];
  free_[n] = a;
}

void nametree::freeall(twig &t) {
  if (t.bits == 0) return;
  const unsigned n = (unsigned)bitcount(t.bits);
  for (unsigned i = 0; i < n; ++i) freeall(t.twigs[i]);
  put(t.twigs, n);
  t = twig{};
}

node *nametree::edge(const twig *t, bool last) {
  while (t->bits != 0) t = t->twigs + (last ? bitcount(t->bits) - 1 : 0);
  return t->leaf;
}

node *nametree::front() const { return size_ == 0 ? nullptr : edge(&root_, false); }
node *nametree::back() const { return size_ == 0 ? nullptr : edge(&root_, true); }

node *nametree::locate(keyview k, spot &s) const {
  s = spot{nullptr, 0, 0, nullptr, nullptr};
  if (size_ == 0) return nullptr;
  // Down to any leaf that shares the most nibbles with k: where k's nibble is
  // missing, every twig differs from k there alike.
  const twig *t = &root_;
  while (t->bits != 0) {
    const std::uint32_t bit = 1u << nibble(k, t->index);
    t = t->twigs + ((t->bits & bit) != 0 ? bitcount(t->bits & (bit - 1)) : 0);
  }
  node *l = t->leaf;
  const std::uint32_t crit = firstdiff(k, l->key(), 0);
  if (crit == kSame) return l;
  // Again, to the twig whose keys all share k's nibbles before crit.
  auto *at = const_cast<twig *>(&root_);
  while (at->bits != 0 && at->index < crit)
    at = at->twigs + bitcount(at->bits & ((1u << nibble(k, at->index)) - 1));
  const unsigned mine = nibble(k, crit);
  if (at->bits != 0 && at->index == crit) {
    const std::uint32_t lower = at->bits & ((1u << mine) - 1);
    if (lower != 0) {
      s.pred = edge(at->twigs + bitcount(lower) - 1, true);
      s.succ = s.pred->next;
    } else {
      s.succ = edge(at->twigs, false);
      s.pred = s.succ->prev;
    }
  } else {
    s.theirs = nibble(l->key(), crit);
    if (mine < s.theirs) {
      s.succ = edge(at, false);
      s.pred = s.succ->prev;
    } else {
      s.pred = edge(at, true);
      s.succ = s.pred->next;
    }
  }
  s.at = at;
  s.crit = crit;
  return nullptr;
}

node *nametree::lower_bound(keyview k) const {
  spot s;
  node *n = locate(k, s);
  return n != nullptr ? n : s.succ;
}

node *nametree::upper_bound(keyview k) const {
  spot s;
  node *n = locate(k, s);
  return n != nullptr ? n->next : s.succ;
}

node *nametree::below(keyview k) const {
  spot s;
  node *n = locate(k, s);
  return n != nullptr ? n->prev : s.pred;
}

node *nametree::insert(node *n) {
  const keyview k = n->key();
  if (!hash_.reserve(size_ + 1)) return nullptr;
  if (size_ == 0) {
    root_ = twig{};
    root_.leaf = n;
    n->prev = n->next = nullptr;
    size_ = 1;
    hash_.add(n);
    return n;
  }
  spot s;
  if (node *old = locate(k, s); old != nullptr) return old;
  twig leaf{};
  leaf.leaf = n;
  const unsigned mine = nibble(k, s.crit);
  if (s.at->bits != 0 && s.at->index == s.crit) {
    const unsigned count = (unsigned)bitcount(s.at->bits);
    twig *a = get(count + 1);
    if (a == nullptr) return nullptr;
    const unsigned pos = (unsigned)bitcount(s.at->bits & ((1u << mine) - 1));
    std::memcpy(a, s.at->twigs, pos * sizeof(twig));
    a[pos] = leaf;
    std::memcpy(a + pos + 1, s.at->twigs + pos, (count - pos) * sizeof(twig));
    put(s.at->twigs, count);
    s.at->twigs = a;
    s.at->bits |= 1u << mine;
  } else {
    twig *a = get(2);
    if (a == nullptr) return nullptr;
    const bool first = mine < s.theirs;
    a[first ? 1 : 0] = *s.at;
    a[first ? 0 : 1] = leaf;
    s.at->bits = (1u << mine) | (1u << s.theirs);
    s.at->index = s.crit;
    s.at->twigs = a;
  }
  n->prev = s.pred;
  n->next = s.succ;
  if (s.pred != nullptr) s.pred->next = n;
  if (s.succ != nullptr) s.succ->prev = n;
  ++size_;
  hash_.add(n);
  return n;
}

void nametree::erase(node *n) {
  const keyview k = n->key();
  twig *parent = nullptr, *t = &root_;
  std::uint32_t bit = 0;
  REQUIRE(size_ > 0);
  hash_.remove(n);
  while (t->bits != 0) {
    bit = 1u << nibble(k, t->index);
    INSIST((t->bits & bit) != 0);
    parent = t;
    t = t->twigs + bitcount(t->bits & (bit - 1));
  }
  INSIST(t->leaf == n);
  if (n->prev != nullptr) n->prev->next = n->next;
  if (n->next != nullptr) n->next->prev = n->prev;
  n->prev = n->next = nullptr;
  --size_;
  if (parent == nullptr) {
    root_ = twig{};
    return;
  }
  twig *a = parent->twigs;
  const unsigned count = (unsigned)bitcount(parent->bits), pos = (unsigned)(t - a);
  if (count == 2) {
    *parent = a[1 - pos];
    put(a, 2);
    return;
  }
  // Shrunk in place (an erase needs no memory): the array goes back later
  // under its shorter length, which only leaves its last twig unused.
  std::memmove(a + pos, a + pos + 1, (count - pos - 1) * sizeof(twig));
  parent->bits &= ~bit;
}

// The top level of the trie of [b, e) (sorted, distinct, sharing their
// first `from` nibbles) into t.
bool nametree::branch(twig &t, node *const *b, node *const *e, std::uint32_t from, slab *arena, part *out) {
  // In order, the first and the last differ first where any two do.
  const std::uint32_t crit = firstdiff((*b)->key(), e[-1]->key(), from);
  INSIST(crit != kSame);
  auto groupend = [crit, e](node *const *p) {
    const unsigned v = nibble((*p)->key(), crit);
    return std::partition_point(p + 1, e, [crit, v](const node *x) { return nibble(x->key(), crit) == v; });
  };
  std::uint32_t bits = 0;
  unsigned count = 0;
  for (node *const *p = b; p != e; ++count) {
    node *const *q = groupend(p);
    bits |= 1u << nibble((*p)->key(), crit);
    out[count] = part{nullptr, p, q, crit + 1};
    p = q;
  }
  twig *a = arena != nullptr ? static_cast<twig *>(arena->get(count * sizeof(twig))) : get(count);
  if (a == nullptr) return false;
  for (unsigned i = 0; i < count; ++i) {
    a[i] = twig{};  // leaves without nodes until built
    out[i].t = &a[i];
  }
  t.bits = bits;
  t.index = crit;
  t.twigs = a;
  return true;
}

bool nametree::build(twig &t, node *const *b, node *const *e, std::uint32_t from, slab *arena) {
  if (e - b == 1) {
    t = twig{};
    t.leaf = *b;
    return true;
  }
  part parts[16];
  if (!branch(t, b, e, from, arena, parts)) return false;
  const unsigned count = bitcount(t.bits);
  for (unsigned i = 0; i < count; ++i)
    if (!build(*parts[i].t, parts[i].b, parts[i].e, parts[i].from, arena)) return false;
  return true;
}

namespace {
// The neighbours of the nodes [from, to) of the list all[0, n), each now in
// a tree (no longer loading): each range of a tree being built is linked by
// the thread that builds it, which has its nodes at hand.
void link(node *const *all, std::size_t n, node *const *from, node *const *to) {
  for (node *const *p = from; p != to; ++p) {
    (*p)->prev = p == all ? nullptr : p[-1];
    (*p)->next = p + 1 == all + n ? nullptr : p[1];
    if ((*p)->loading) (*p)->loading = false;  // the older nodes, which others may read, untouched
  }
}
}  // namespace

bool nametree::build_shared(twig &t, node *const *b, node *const *e) {
  constexpr std::size_t kMin = 1 << 15;
  constexpr unsigned kMost = 4, kPartsEach = 8;
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  const unsigned threads = std::min(kMost, cpus);
  const std::size_t total = (std::size_t)(e - b);
  if (total < kMin || threads < 2) {
    if (!build(t, b, e, 0)) return false;
    link(b, total, b, e);
    return true;
  }
  // The top of the trie here, the largest subtree split until there are
  // enough of about the size a thread should take at once.
  std::vector<part> todo;
  try {
    todo.push_back(part{&t, b, e, 0});
    for (;;) {
      auto big = std::max_element(todo.begin(), todo.end(),
                                  [](const part &x, const part &y) { return x.e - x.b < y.e - y.b; });
      if (todo.size() >= threads * kPartsEach || (std::size_t)(big->e - big->b) * threads * kPartsEach < total ||
          big->e - big->b == 1)
        break;
      const part p = *big;
      todo.erase(big);
      part below[16];
      if (!branch(*p.t, p.b, p.e, p.from, nullptr, below)) return false;
      todo.insert(todo.end(), below, below + bitcount(p.t->bits));
    }
  } catch (const std::bad_alloc &) {
    return false;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&](slab *arena) {
    for (std::size_t i; (i = next.fetch_add(1)) < todo.size();) {
      if (!build(*todo[i].t, todo[i].b, todo[i].e, todo[i].from, arena)) failed = true;
      link(b, total, todo[i].b, todo[i].e);
    }
  };
  // Each helper carves from a slab of its own; this thread from the tree's.
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(threads - 1);
    arenas_.reserve(arenas_.size() + threads - 1);
    for (unsigned i = 1; i < threads; ++i) {
      arenas_.push_back(new slab(mctx_));
      helpers.emplace_back(work, arenas_.back());
    }
  } catch (const std::exception &) {
    // Fewer threads, or none: the rest is built here.
  }
  work(nullptr);
  for (auto &h : helpers) h.join();
  return !failed;
}

bool nametree::insert_sorted(std::span<node *const> v, nodehash *hashed) {
  if (v.empty()) return true;
  if (v.size() * 8 < size_) {
    // A few among many: one at a time costs less than a rebuild.
    for (node *n : v) {
      n->loading = false;
      node *in = insert(n);
      if (in == nullptr) return false;
      INSIST(in == n);
    }
    return true;
  }
  nodehash &to = hashed != nullptr ? *hashed : hash_;
  std::vector<node *> all;
  try {
    all.reserve(size_ + v.size());
  } catch (const std::bad_alloc &) {
    return false;
  }
  if (!to.reserve(size_ + v.size())) return false;
  if (hashed != nullptr)
    for (node *o = front(); o != nullptr; o = o->next) hashed->add(o);
  // The hash takes the new nodes on other threads while the trie is built:
  // neither reads what the other writes.
  hashfill fill(hash_, hashed == nullptr ? v : std::span<node *const>{});
  node *o = front();
  for (node *n : v) {
    for (; o != nullptr && key_compare(o->key(), n->key()) < 0; o = o->next) all.push_back(o);
    all.push_back(n);
  }
  for (; o != nullptr; o = o->next) all.push_back(o);
  twig fresh{};
  const bool built = build_shared(fresh, all.data(), all.data() + all.size());
  fill.join();
  if (!built) {
    freeall(fresh);
    if (hashed == nullptr)
      for (node *n : v) hash_.remove(n);
    // The nodes from before, linked again without the new ones.
    std::size_t keep = 0;
    for (std::size_t i = 0, j = 0; i < all.size(); ++i)
      if (j < v.size() && all[i] == v[j])
        ++j;
      else
        all[keep++] = all[i];
    link(all.data(), keep, all.data(), all.data() + keep);
    return false;
  }
  freeall(root_);
  root_ = fresh;
  if (hashed != nullptr) hash_.swap(*hashed);
  size_ = all.size();
  return true;
}

}  // namespace qeldb

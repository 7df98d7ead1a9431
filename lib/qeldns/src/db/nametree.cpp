// The nibble trie of a database's nodes. See nametree.h.
#include "nametree.h"

#include "engine.h"
#include "../onthreads.h"
#include "../wordhash_p.h"

#include <qel/assertions.h>
#include <qel/os.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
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

void nodehash::adopt(nodehash &room) {
  if (room.nslots_ <= nslots_ || room.count_ != 0) return;
  for (std::size_t i = 0; i < nslots_; ++i)
    if (slots_[i] != 0) room.place(slots_[i], keyhash(slotnode(slots_[i])->key()));
  room.count_ = count_;
  swap(room);
  room.clear();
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

std::uint64_t nodehash::hashof(keyview k) { return keyhash(k); }

void nodehash::put_shared(node *n, std::uint64_t h) {
  const auto addr = reinterpret_cast<std::uintptr_t>(n);
  RUNTIME_CHECK((addr & ~kAddr) == 0);
  const std::uint64_t slot = addr | (h & ~kAddr);
  const std::size_t mask = nslots_ - 1;
  // Slots only ever go from empty to full here, so a probe that passes a
  // full one never needs to look back at it.
  for (std::size_t j = h & mask;; j = (j + 1) & mask) {
    std::atomic_ref<std::uint64_t> s(slots_[j]);
    std::uint64_t empty = 0;
    if (s.load(std::memory_order_relaxed) == 0 && s.compare_exchange_strong(empty, slot, std::memory_order_relaxed))
      return;
  }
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

template <class Accept>
node *nodehash::probe(std::uint64_t h, Accept accept) const {
  if (count_ == 0) return nullptr;
  const std::uint64_t tag = h & ~kAddr;
  const std::size_t mask = nslots_ - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const std::uint64_t v = slots_[i];
    if (v == 0) return nullptr;
    if ((v & ~kAddr) == tag && accept(slotnode(v))) return slotnode(v);
  }
}

node *nodehash::find(keyview k, std::uint64_t h) const {
  return probe(h, [k](const node *n) { return n->keylen == k.len && std::memcmp(n->key().p, k.p, k.len) == 0; });
}

void nodehash::prefetch(std::uint64_t h) const {
  if (count_ == 0) return;
  const std::uint64_t *s = slots_ + (h & (nslots_ - 1));
  __builtin_prefetch(s);
  // A probe runs on past the end of its line as often as not.
  if (s + 8 < slots_ + nslots_) __builtin_prefetch(s + 8);
}

node *nodehash::tagged(std::uint64_t h) const {
  return probe(h, [](const node *) { return true; });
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

// Every key with prefix k lies under the twig that k's nibbles lead to once
// its branches pass k's length, and every key there has it if one has:
// they share the nibbles before the branch. A branch without k's nibble
// before that has none.
node *nametree::first_under(keyview k) const {
  if (size_ == 0) return nullptr;
  const std::uint32_t end = 2 * k.len;
  const twig *t = &root_;
  while (t->bits != 0 && t->index < end) {
    const std::uint32_t bit = 1u << nibble(k, t->index);
    if ((t->bits & bit) == 0) return nullptr;
    t = t->twigs + bitcount(t->bits & (bit - 1));
  }
  node *first = edge(t, false);
  return key_issub(first->key(), k) ? first : nullptr;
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

namespace {
// The neighbours of the nodes [from, to) of the list all[0, n), each now in
// a tree (no longer loading): each range of a tree being built is linked by
// the thread that builds it, as it passes its nodes.
inline void link(node *const *all, std::size_t n, node *const *p) {
  (*p)->prev = p == all ? nullptr : p[-1];
  (*p)->next = p + 1 == all + n ? nullptr : p[1];
  if ((*p)->loading) (*p)->loading = false;  // the older nodes, which others may read, untouched
}
void link(node *const *all, std::size_t n, node *const *from, node *const *to) {
  for (node *const *p = from; p != to; ++p) link(all, n, p);
}
}  // namespace

// One pass over the nodes, each key compared with the one before only (a
// load's nodes lie in memory in about that order, so the pass reads ahead
// where a search would jump): where a key first differs from the one before
// says where its leaf joins, as a new child of the branch still open on that
// nibble, or as the second child of a new branch there over what came since.
// Branches deeper than that are closed first, their children (kept in order
// on a stack of finished twigs) moved into an array of their own. Out of
// memory, t is left as it was, and the arrays made stay with their slab.
bool nametree::build(twig &t, node *const *all, std::size_t n, const std::uint8_t *fresh, node *const *b,
                     node *const *e, std::uint32_t from, slab *arena) {
  struct open {
    std::uint32_t crit, bits;
    std::size_t first;  // its first child in `done`
  };
  std::vector<twig> done;
  std::vector<open> stack;
  auto close = [&]() -> bool {
    const open o = stack.back();
    stack.pop_back();
    const unsigned count = (unsigned)(done.size() - o.first);
    INSIST(count >= 2 && bitcount(o.bits) == count);  // distinct keys, in order
    twig *a = arena != nullptr ? static_cast<twig *>(arena->get(count * sizeof(twig))) : get(count);
    if (a == nullptr) return false;
    std::copy(done.begin() + (std::ptrdiff_t)o.first, done.end(), a);
    done.resize(o.first);
    twig br{};
    br.bits = o.bits;
    br.index = o.crit;
    br.twigs = a;
    done.push_back(br);
    return true;
  };
  // Each node is a miss of its own, and so is a new one's slot in the hash:
  // the nodes are asked for well ahead (to be written), the slots of those
  // a little ahead once their keys are at hand.
  constexpr std::ptrdiff_t kNodeAhead = 16, kSlotAhead = 8;
  std::uint64_t hashes[kSlotAhead];
  auto node_ahead = [](node *q) {
    __builtin_prefetch(q, 1);
    __builtin_prefetch(reinterpret_cast<const char *>(q) + 64);  // its key, as a rule
  };
  auto slot_ahead = [&](node *const *q) {
    if (fresh == nullptr || fresh[q - all] == 0) return;
    const std::uint64_t h = nodehash::hashof((*q)->key());
    hash_.prefetch_slot(h);
    hashes[(q - b) % kSlotAhead] = h;
  };
  node *const *fetched = b;  // past the last node put in the hash (or not new)
  auto fetch = [&](node *const *q) {
    fetched = q + 1;
    if (fresh != nullptr && fresh[q - all] != 0) hash_.put_shared(*q, hashes[(q - b) % kSlotAhead]);
    if (e - q > kNodeAhead) node_ahead(q[kNodeAhead]);
    if (e - q > kSlotAhead) slot_ahead(q + kSlotAhead);  // in the place just read
  };
  for (node *const *q = b; q != e && q - b < kNodeAhead; ++q) node_ahead(*q);
  for (node *const *q = b; q != e && q - b < kSlotAhead; ++q) slot_ahead(q);
  node *const *p = b;  // the first node not linked yet
  auto fail = [&] {
    for (; p != e; ++p) {
      if (p == fetched) fetch(p);
      link(all, n, p);
    }
    return false;
  };
  try {
    done.reserve(64);
    stack.reserve(16);
    for (; p != e;) {
      fetch(p);
      if (p != b) {
        const keyview prev = p[-1]->key(), cur = (*p)->key();
        const std::uint32_t crit = firstdiff(prev, cur, from);
        INSIST(crit != kSame);
        while (!stack.empty() && stack.back().crit > crit)
          if (!close()) return fail();
        // Every leaf of the last finished twig shares the one before's nibble here.
        if (stack.empty() || stack.back().crit < crit)
          stack.push_back(open{crit, 1u << nibble(prev, crit), done.size() - 1});
        stack.back().bits |= 1u << nibble(cur, crit);
      }
      twig leaf{};
      leaf.leaf = *p;
      done.push_back(leaf);
      link(all, n, p++);
    }
    while (!stack.empty())
      if (!close()) return false;
  } catch (const std::bad_alloc &) {
    return fail();
  }
  INSIST(done.size() == 1);
  t = done.front();
  return true;
}

bool nametree::build_shared(twig &t, node *const *b, node *const *e, const std::uint8_t *fresh) {
  constexpr std::size_t kMin = 1 << 15;
  constexpr unsigned kMost = 12, kPartsEach = 8;
  const unsigned cpus = qel_os_ncpus();
  const unsigned threads = std::min(kMost, cpus);
  const std::size_t total = (std::size_t)(e - b);
  if (total < kMin || threads < 2) return build(t, b, total, fresh, b, e, 0);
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
    for (std::size_t i; (i = next.fetch_add(1)) < todo.size();)
      if (!build(*todo[i].t, b, total, fresh, todo[i].b, todo[i].e, todo[i].from, arena)) failed = true;
  };
  // Each helper carves from a slab of its own; this thread from the tree's.
  std::vector<dns__thread> helpers;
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

void nametree::erase_many(std::vector<node *> &v) {
  if (v.size() * 8 < size_) {
    // A few among many: one at a time costs less than a rebuild.
    for (node *n : v) erase(n);
    return;
  }
  if (v.size() == size_) {
    // Every node: nothing to rebuild.
    for (node *n : v) n->prev = n->next = nullptr;
    freeall(root_);
    hash_.clear();
    size_ = 0;
    return;
  }
  std::vector<node *> all, keep;
  nodehash rest(mctx_);
  twig fresh{};
  bool built = false;
  try {
    std::sort(v.begin(), v.end());
    all.reserve(size_);
    keep.reserve(size_ - v.size());
    for (node *o = front(); o != nullptr; o = o->next) {
      all.push_back(o);
      if (!std::binary_search(v.begin(), v.end(), o)) keep.push_back(o);
    }
    built = keep.empty();
    // The nodes that stay go into a hash of their own as the build passes
    // them, all marked new.
    std::vector<std::uint8_t> isnew(keep.size(), 1);
    if (!built && rest.reserve(keep.size())) {
      rest.swap(hash_);
      built = build_shared(fresh, keep.data(), keep.data() + keep.size(), isnew.data());
      rest.swap(hash_);
    }
  } catch (const std::bad_alloc &) {
  }
  if (!built) {
    // Out of memory: linked as they were, they go one at a time.
    freeall(fresh);
    if (all.size() == size_) link(all.data(), all.size(), all.data(), all.data() + all.size());
    for (node *n : v) erase(n);
    return;
  }
  for (node *n : v) n->prev = n->next = nullptr;
  freeall(root_);
  root_ = fresh;
  rest.count_ = keep.size();
  hash_.swap(rest);
  size_ = keep.size();
}

bool nametree::insert_sorted(std::vector<node *> &v, nodehash *hashed) {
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
  const std::size_t n = v.size(), total = size_ + n;
  // The nodes from before join the new ones in v itself (a load made room
  // there for its names) and leave it again at the end. Which are new is
  // marked beside them: without a hash of them, the trie's build puts those
  // into the tree's as it passes them.
  std::vector<node *> old;
  std::vector<std::uint8_t> isnew;
  try {
    old.reserve(size_);
    isnew.assign(total, 1);
    v.reserve(total);
  } catch (const std::bad_alloc &) {
    return false;
  }
  if (!to.reserve(total)) return false;
  for (node *o = front(); o != nullptr; o = o->next) old.push_back(o);
  if (hashed != nullptr)
    for (node *o : old) hashed->add(o);
  v.resize(total);  // within the room reserved
  // Each old node's place among the new ones is searched for, and the new
  // ones after it move up at once: no node is read but in the searches.
  auto at = v.begin() + (std::ptrdiff_t)n, end = v.end();
  for (std::size_t j = old.size(); j > 0; --j) {
    node *o = old[j - 1];
    auto from = std::lower_bound(v.begin(), at, o,
                                 [](const node *x, const node *y) { return key_compare(x->key(), y->key()) < 0; });
    end = std::move_backward(from, at, end);
    at = from;
    *--end = o;
    isnew[(std::size_t)(end - v.begin())] = 0;
  }
  twig fresh{};
  const bool built = build_shared(fresh, v.data(), v.data() + total, hashed == nullptr ? isnew.data() : nullptr);
  if (!old.empty()) {
    std::size_t keep = 0;
    for (std::size_t k = 0; k < total; ++k)
      if (isnew[k] != 0) v[keep++] = v[k];
    v.resize(keep);
  }
  if (!built) {
    freeall(fresh);
    // The new nodes the build put in (all but where it failed early) out
    // again, counted first so that a find sees them.
    if (hashed == nullptr) {
      hash_.count_ += v.size();
      for (node *x : v)
        if (hash_.find(x->key()) == x)
          hash_.remove(x);
        else
          --hash_.count_;
    }
    // The nodes from before, linked again without the new ones.
    link(old.data(), old.size(), old.data(), old.data() + old.size());
    return false;
  }
  freeall(root_);
  root_ = fresh;
  if (hashed != nullptr)
    hash_.swap(*hashed);
  else
    hash_.count_ += n;
  size_ = total;
  return true;
}

}  // namespace qeldb

// A bulk load's shards: the owners split by a hash of their names, each shard
// with its own index and slab, so that several threads add at once (a thread
// per shard at a time). At the end the shards' nodes join the load's own
// index, which then holds every new node in canonical order.
#include <qel/assertions.h>
#include <qel/os.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

#include "../fold_p.h"
#include "../onthreads.h"
#include "engine.h"

// Nodes enough to pay for merging the shards' lists on several threads, and
// the bytes a load expects from which its slabs take room reserved at once
// (tests set them lower).
std::size_t dns__db_mergeapart = 1 << 16;
std::size_t dns__db_roomfrom = std::size_t{32} << 20;

namespace qeldb {

namespace {

// A raw file's sets take in the database about the file's bytes and this
// many more per name (a set's header and an owner's node and key are larger
// than what the file holds of them: the bench zone's 54 MB, 571 thousand
// names, take 171 MB); past the room, slabs take blocks as they go.
constexpr std::size_t kRoomPerName = 256;

// Room made once for the names a shard (or a load on one) expects.
void expect(engine::bulkindex &b, std::size_t names) {
  b.expect = names + names / 8;
  try {
    b.fresh[0].reserve(b.expect);
    if (b.leads) b.withleads.reserve(b.expect);
  } catch (const std::bad_alloc &) {
    b.expect = 0;  // it grows as it must
  }
}

// Room for `need` nodes in the load's list `which`: the room made ahead for
// the join when it holds them all.
void joinlist(engine::bulkindex &b, int which, std::size_t need) {
  std::vector<node *> &all = b.fresh[which];
  if (which == 0 && all.capacity() < need && b.joinroom.capacity() >= need) all.swap(b.joinroom);
  all.reserve(need);
}

}  // namespace

unsigned engine::beginshards(unsigned count, std::size_t names, std::size_t bytes) {
  REQUIRE(bulk != nullptr && shards.empty() && bulk->fresh[0].empty() && bulk->fresh[1].empty());
  // The join's room made ahead only where the records' bytes are known (a
  // raw file's): a text load's would be made while its file and its parsers'
  // batches are still held, and raise its peak.
  makeroom(names, count >= 2 && bytes > 0);
  const std::size_t want = bytes == 0 ? 0 : bytes + names * kRoomPerName;
  slabroom *room = want > 0 && want >= dns__db_roomfrom ? slabroom::make(mctx, want) : nullptr;
  // The room goes with the last slab that took from it.
  struct dropper {
    slabroom *r;
    ~dropper() {
      if (r != nullptr) r->release();
    }
  } drop{room};
  if (count < 2) {
    if (room != nullptr) bulk->from->use(room);
    expect(*bulk, names);
    return 1;
  }
  try {
    shards.reserve(count);
    slabs.reserve(slabs.size() + count);
    for (unsigned i = 0; i < count; ++i) {
      auto *b = new bulkindex(mctx);
      b->from = new slab(mctx);  // cannot fail once the room above is there
      // Its blocks faulted in ahead on a thread of its own, as the load's
      // are: each adder would otherwise stop on every new page it fills.
      b->from->ahead(&b->faults);
      if (room != nullptr) b->from->use(room);
      b->leads = true;
      b->common = originkey.view();
      // Room made here, once: what a thread of its own frees while growing
      // stays with that thread's memory, beside the data it keeps.
      expect(*b, names / count);
      slabs.push_back(b->from);
      shards.push_back(b);
    }
  } catch (const std::bad_alloc &) {
    // Fewer shards than asked serve as well: none if even one failed.
    if (shards.size() < 2) {
      for (bulkindex *b : shards) {
        b->from->ahead(nullptr);
        delete b;  // its slab stays in `slabs`, empty
      }
      shards.clear();
      return 1;
    }
  }
  return (unsigned)shards.size();
}

// Case-insensitive, as the keys are: "A.example" and "a.example" are one node.
// Eight bytes a step, folded at once (label lengths, below 64, never fold):
// every set of a large load is split by it.
unsigned engine::shardof(const std::uint8_t *name, unsigned count) {
  using dns_foldimpl::fold8;
  std::size_t n = wname_length(name);
  const std::uint8_t *p = name;
  std::uint64_t h = 0xcbf29ce484222325u ^ n, w = 0;
  if (n >= 8) {
    for (; n > 8; n -= 8, p += 8) {
      std::memcpy(&w, p, 8);
      h = (h ^ fold8(w)) * 0xff51afd7ed558ccdu;
      h ^= h >> 32;
    }
    std::memcpy(&w, p + n - 8, 8);  // the last word overlaps the one before
  } else {
    for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{p[i]} << (8 * i);
  }
  h = (h ^ fold8(w)) * 0xc4ceb9fe1a85ec53u;
  h ^= h >> 33;
  return (unsigned)((h >> 32) % count);
}

engine::bulkindex &engine::bulkfor(const std::uint8_t *name) {
  if (shards.empty()) return *bulk;
  REQUIRE(!byruns.load(std::memory_order_relaxed));  // a name's shard is its run's then
  return *shards[shardof(name, (unsigned)shards.size())];
}

void engine::shardrun(unsigned shard, std::size_t seq) {
  REQUIRE(bulk != nullptr && shard < shards.size());
  bulkindex &b = *shards[shard];
  byruns.store(true, std::memory_order_relaxed);
  if (b.runs.empty() && !b.runslost) {
    // Joined by runs, not sorted: no leads to keep.
    b.leads = false;
    std::vector<sortitem>().swap(b.withleads);
  }
  try {
    b.runs.push_back(bulkindex::run{seq, {b.fresh[0].size(), b.fresh[1].size()}});
  } catch (const std::bad_alloc &) {
    b.runslost = true;  // sorted and merged at the end instead
  }
}

namespace {

// Sorted runs merged into out, which has room for them all; less(a, b) says
// whether a's head goes first.
template <typename T, typename L>
void mergeruns(std::vector<std::span<const T>> runs, L less, node **out) {
  std::erase_if(runs, [](std::span<const T> r) { return r.empty(); });
  // Heads of equal leads are told apart by their keys, in nodes all over
  // memory (names a label apart often share a lead): each run's nodes asked
  // for a little ahead, so that such a compare does not wait on two misses.
  constexpr std::size_t kAhead = 16;
  auto ask = [](const sortitem &i) {
    __builtin_prefetch(i.n);
    __builtin_prefetch(reinterpret_cast<const char *>(i.n) + 64);
  };
  if constexpr (std::is_same_v<T, sortitem>)
    for (std::span<const T> r : runs)
      for (std::size_t i = 0; i < r.size() && i < kAhead; ++i) ask(r[i]);
  while (!runs.empty()) {
    std::size_t least = 0;
    for (std::size_t i = 1; i < runs.size(); ++i)
      if (less(runs[i].front(), runs[least].front())) least = i;
    const T &t = runs[least].front();
    if constexpr (std::is_same_v<T, sortitem>) {
      *out++ = t.n;
      if (runs[least].size() > kAhead) ask(runs[least][kAhead]);
    } else {
      *out++ = t;
    }
    runs[least] = runs[least].subspan(1);
    if (runs[least].empty()) runs.erase(runs.begin() + (std::ptrdiff_t)least);
  }
}

// The same in `parts` pieces at once, cut at keys of the longest run (no key
// is in two runs, so each piece is all of the keys between two cuts), a piece
// on a thread of its own (on this one without a thread).
void mergeparts(const std::vector<std::span<const sortitem>> &runs, unsigned parts, node **out) {
  std::size_t longest = 0;
  for (std::size_t i = 1; i < runs.size(); ++i)
    if (runs[i].size() > runs[longest].size()) longest = i;
  if (runs.empty() || runs[longest].size() < parts) parts = 1;
  // cut[p][r]: where piece p begins in run r.
  std::vector<std::vector<std::size_t>> cut(parts + 1, std::vector<std::size_t>(runs.size(), 0));
  for (std::size_t r = 0; r < runs.size(); ++r) cut[parts][r] = runs[r].size();
  for (unsigned p = 1; p < parts; ++p) {
    const sortitem &at = runs[longest][runs[longest].size() * p / parts];
    for (std::size_t r = 0; r < runs.size(); ++r)
      cut[p][r] = (std::size_t)(std::lower_bound(runs[r].begin(), runs[r].end(), at, sortitem_less) - runs[r].begin());
  }
  auto piece = [&](std::size_t p) {
    std::vector<std::span<const sortitem>> mine;
    std::size_t before = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      mine.push_back(runs[r].subspan(cut[p][r], cut[p + 1][r] - cut[p][r]));
      before += cut[p][r];
    }
    mergeruns(std::move(mine), sortitem_less, out + before);
  };
  dns__onthreads(parts, piece);
}

// The shards' lists joined into the load's, one run after another in the
// order of the runs, when every node came in a run and the runs join in
// order (each shard's list is in order while it is not hashed, so the joins
// between runs are all there is to check); false, the load's lists left
// empty, otherwise.
bool joinbyruns(const std::vector<engine::bulkindex *> &shards, engine::bulkindex &into) {
  struct piece {
    std::size_t seq;
    const engine::bulkindex *shard;
    std::size_t from[2], to[2];
  };
  std::vector<piece> pieces;
  std::size_t total[2] = {0, 0};
  try {
    for (const engine::bulkindex *s : shards) {
      if (s->runslost || s->hashed) return false;
      if (s->runs.empty()) {
        if (!s->fresh[0].empty() || !s->fresh[1].empty()) return false;
        continue;
      }
      if (s->runs.front().from[0] != 0 || s->runs.front().from[1] != 0) return false;
      for (std::size_t i = 0; i < s->runs.size(); ++i) {
        const engine::bulkindex::run &r = s->runs[i];
        piece p{r.seq, s, {r.from[0], r.from[1]}, {s->fresh[0].size(), s->fresh[1].size()}};
        if (i + 1 < s->runs.size()) p.to[0] = s->runs[i + 1].from[0], p.to[1] = s->runs[i + 1].from[1];
        pieces.push_back(p);
      }
      total[0] += s->fresh[0].size();
      total[1] += s->fresh[1].size();
    }
    if (pieces.empty()) return false;
    std::sort(pieces.begin(), pieces.end(), [](const piece &a, const piece &b) { return a.seq < b.seq; });
    for (int which = 0; which < 2; ++which) {
      std::vector<node *> &all = into.fresh[which];
      INSIST(all.empty());  // every name went to a shard
      // Room for the tree's nodes from before as well (see below).
      joinlist(into, which, total[which] + total[which] / 8 + 1);
      for (const piece &p : pieces) {
        const std::vector<node *> &f = p.shard->fresh[which];
        if (p.from[which] == p.to[which]) continue;
        if (!all.empty() && key_compare(all.back()->key(), f[p.from[which]]->key()) >= 0) {
          into.fresh[0].clear();
          into.fresh[1].clear();
          return false;
        }
        all.insert(all.end(), f.begin() + (std::ptrdiff_t)p.from[which], f.begin() + (std::ptrdiff_t)p.to[which]);
      }
    }
  } catch (const std::bad_alloc &) {
    into.fresh[0].clear();
    into.fresh[1].clear();
    return false;
  }
  return true;
}

}  // namespace

void engine::mergeshards() {
  if (shards.empty()) return;
  if (bulk->roomer.joinable()) bulk->roomer.join();  // its rooms taken here
  if (byruns.load(std::memory_order_relaxed) && joinbyruns(shards, *bulk)) {
    endshards();
    return;
  }
  // Each shard's nodes sorted on a thread of its own, then merged by their
  // leads: the load's lists in order, which the trees take without another
  // sort. (Should the leads not be had, the nodes themselves.)
  const std::size_t n = shards.size();
  std::vector<std::vector<sortitem>> items(2 * n);
  std::vector<char> led(2 * n, 0);
  auto hasleads = [&](std::size_t i) {
    return shards[i]->leads && shards[i]->withleads.size() == shards[i]->fresh[0].size();
  };
  auto sortshard = [&](std::size_t i) {
    bulkindex *s = shards[i];
    s->hash[0].clear();  // freed before the trees hash every node
    s->hash[1].clear();
    for (int which = 0; which < 2; ++which) {
      std::vector<sortitem> &mine = items[2 * i + which];
      if (which == 0 && hasleads(i)) {
        mine.swap(s->withleads);
        if (!std::is_sorted(mine.begin(), mine.end(), sortitem_less)) sortbylead(mine);
        led[2 * i] = 1;
        continue;
      }
      led[2 * i + which] = sortitems(s->fresh[which], which == 0 ? originkey.view() : keyview{nullptr, 0}, mine);
    }
  };
  // (Their lists are made here: memory that threads of their own take is
  // kept apart for them when freed, and would stay with the process.)
  for (std::size_t i = 0; i < n; ++i)
    for (int which = 0; which < 2; ++which) {
      try {
        if (which == 1 || !hasleads(i)) items[2 * i + which].reserve(shards[i]->fresh[which].size());
      } catch (const std::bad_alloc &) {
      }
    }
  dns__onthreads(n, sortshard);
  for (int which = 0; which < 2; ++which) {
    std::vector<node *> &all = bulk->fresh[which];
    INSIST(all.empty());  // every name went to a shard
    std::size_t total = 0;
    bool leads = true;
    for (std::size_t i = 0; i < n; ++i) {
      total += shards[i]->fresh[which].size();
      leads = leads && led[2 * i + which] != 0;
    }
    // Room for the tree's nodes from before as well, which join the list
    // when the tree is built (a new zone's origin at least): without it
    // the whole list moves then.
    try {
      joinlist(*bulk, which, total + total / 8 + 1);
    } catch (const std::bad_alloc &) {
    }
    // Half a load cannot join the trees: nothing is left to undo this with.
    all.resize(total);
    if (leads) {
      std::vector<std::span<const sortitem>> runs;
      for (std::size_t i = 0; i < n; ++i) runs.emplace_back(items[2 * i + which]);
      // A large zone's merge in pieces on up to twelve threads, more than
      // sorted it: the merge waits on memory more than it works.
      constexpr unsigned kMergePieces = 12;
      const unsigned pieces = std::min(kMergePieces, qel_os_ncpus());
      mergeparts(runs, total >= dns__db_mergeapart ? pieces : 1, all.data());
    } else {
      std::vector<std::span<node *const>> runs;
      for (std::size_t i = 0; i < n; ++i) {
        sortnodes(shards[i]->fresh[which], which == 0 ? originkey.view() : keyview{nullptr, 0});
        runs.emplace_back(shards[i]->fresh[which]);
      }
      mergeruns(std::move(runs), node_less(), all.data());
    }
    for (std::size_t i = 0; i < n; ++i) std::vector<sortitem>().swap(items[2 * i + which]);
  }
  endshards();
}

void engine::endshards() {
  bulk->hashed = false;  // in order now, hashed by the trees
  bulk->last = nullptr;
  for (bulkindex *s : shards) {
    s->from->ahead(nullptr);  // its faulting thread goes with it
    delete s;
  }
  shards.clear();
  byruns.store(false, std::memory_order_relaxed);
}

}  // namespace qeldb

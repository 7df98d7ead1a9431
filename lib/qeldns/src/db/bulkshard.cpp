// A bulk load's shards: the owners split by a hash of their names, each shard
// with its own index and slab, so that several threads add at once (a thread
// per shard at a time). At the end the shards' nodes join the load's own
// index, which then holds every new node, hashed, for endbulk to sort.
#include <qel/assertions.h>

#include <new>

#include "engine.h"

namespace qeldb {

unsigned engine::beginshards(unsigned count) {
  REQUIRE(bulk != nullptr && shards.empty() && bulk->fresh[0].empty() && bulk->fresh[1].empty());
  if (count < 2) return 1;
  try {
    shards.reserve(count);
    slabs.reserve(slabs.size() + count);
    for (unsigned i = 0; i < count; ++i) {
      auto *b = new bulkindex(mctx);
      b->from = new slab(mctx);  // cannot fail once the room above is there
      slabs.push_back(b->from);
      shards.push_back(b);
    }
  } catch (const std::bad_alloc &) {
    // Fewer shards than asked serve as well: none if even one failed.
    if (shards.size() < 2) {
      for (bulkindex *b : shards) delete b;  // their slabs stay in `slabs`, empty
      shards.clear();
      return 1;
    }
  }
  return (unsigned)shards.size();
}

// Case-insensitive, as the keys are: "A.example" and "a.example" are one node.
unsigned engine::shardof(const std::uint8_t *name, unsigned count) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (const std::uint8_t *p = name; *p != 0; p += *p + 1)
    for (unsigned i = 1; i <= *p; ++i) {
      std::uint8_t c = p[i];
      if (c >= 'A' && c <= 'Z') c = (std::uint8_t)(c + ('a' - 'A'));
      h = (h ^ c) * 0x100000001b3u;
    }
  return (unsigned)((h >> 32) % count);
}

engine::bulkindex &engine::bulkfor(const std::uint8_t *name) {
  if (shards.empty()) return *bulk;
  return *shards[shardof(name, (unsigned)shards.size())];
}

void engine::mergeshards() {
  if (shards.empty()) return;
  for (int which = 0; which < 2; ++which) {
    std::vector<node *> &all = bulk->fresh[which];
    std::size_t total = 0;
    for (bulkindex *s : shards) {
      total += s->fresh[which].size();
      s->hash[which].clear();  // before the whole hash is built: one at a time in memory
    }
    // Half a load cannot join the trees: nothing is left to undo this with.
    all.reserve(total);
    for (bulkindex *s : shards) {
      all.insert(all.end(), s->fresh[which].begin(), s->fresh[which].end());
      std::vector<node *>().swap(s->fresh[which]);
    }
    bulk->hash[which].clear();
    RUNTIME_CHECK(bulk->hash[which].reserve(all.size()));
    bulk->hash[which].add(all);
  }
  bulk->hashed = true;  // the shards' orders interleave
  for (bulkindex *s : shards) delete s;
  shards.clear();
}

}  // namespace qeldb

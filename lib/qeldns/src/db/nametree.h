// The ordered index of a database's nodes: a trie over their canonical keys
// that branches on one nibble (4 bits) of the key at a time, skipping the
// nibbles that every key below a branch shares, and beside it a hash of the
// full keys. An exact find is one probe of the hash; the neighbours of a
// missing key come from one descent of the trie, which costs the key's
// length, not the number of nodes. Nodes keep their neighbours in canonical
// order (node prev/next), kept here, so that iteration follows links.
//
// Keys are compared as if padded with zero bytes: no key is another key plus
// zeros (a label is never empty), so the padding keeps the canonical order,
// an ancestor before its descendants.
//
// Not locked: readers may share it, a writer needs it alone.
#pragma once

#include "wname.h"

#include <qel/mem.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

namespace qeldb {

struct node;
class slab;

// A hash of nodes by their full keys: open addressing, each slot a node's
// address with bits of its key's hash above it, so that a probe rarely
// visits a node. Not locked.
class nodehash {
 public:
  explicit nodehash(qel_mem_t *m) : mctx_(m) {}
  ~nodehash() { clear(); }
  nodehash(const nodehash &) = delete;
  nodehash &operator=(const nodehash &) = delete;

  node *find(keyview k) const { return find(k, hash(k)); }
  void prefetch(keyview k) const { prefetch(hash(k)); }  // the slots find(k) reads first, asked of memory
  // The same with the key's hash already taken, so that a find can ask for
  // its slots early and probe once they are near.
  static std::uint64_t hash(keyview k);
  node *find(keyview k, std::uint64_t h) const;
  void prefetch(std::uint64_t h) const;
  // The node whose slot find(k, h) would look at first, by the bits of the
  // hash that the slot keeps (not its key: it may be another's, rarely), or
  // null; only the slots are read. For asking memory for the node ahead,
  // once the slots are near (after prefetch(h)).
  node *tagged(std::uint64_t h) const;
  // Room for count nodes; false when out of memory. When it must grow and
  // `all` lists exactly the nodes it holds, it is refilled from that list: a
  // load's nodes, read in the order they were carved, cost no jumps through
  // memory that the old slots would.
  bool reserve(std::size_t count, std::span<node *const> all = {});
  void add(node *n);                // with room reserved; no node of its key there
  void add(std::span<node *const> v);  // the same for many, their slots fetched ahead
  bool insert(node *n);             // false when out of memory
  void remove(node *n);             // n is there
  void clear();                     // empty, its memory freed
  void swap(nodehash &o);
  // An empty hash with more room, made ahead (its slots cleared on another
  // thread while a load runs), takes this one's nodes and becomes it; room
  // is left empty. Nothing changes when room is no larger.
  void adopt(nodehash &room);

 private:
  friend class nametree;
  // For the trie's build, which adds a load's new nodes as it passes them,
  // on several threads at once (with room reserved; the count is left to
  // the caller): a key's hash, its first slot asked of memory, and a node
  // put in.
  static std::uint64_t hashof(keyview k);
  void prefetch_slot(std::uint64_t h) const { __builtin_prefetch(&slots_[h & (nslots_ - 1)], 1); }
  void put_shared(node *n, std::uint64_t h);
  // put(slot, hash) for each node of v in turn, its slot fetched ahead.
  template <class F>
  void ahead(std::span<node *const> v, F put);
  void place(std::uint64_t slot, std::uint64_t h);
  // The first node along h's probe whose slot keeps h's bits and that
  // accept(node) takes; null at the first empty slot.
  template <class Accept>
  node *probe(std::uint64_t h, Accept accept) const;
  qel_mem_t *mctx_;
  std::uint64_t *slots_ = nullptr;
  std::size_t nslots_ = 0;  // a power of two, or 0
  std::size_t count_ = 0;
};

class nametree {
 public:
  explicit nametree(qel_mem_t *m) : mctx_(m), hash_(m) {}
  ~nametree();  // frees the index, not the nodes
  nametree(const nametree &) = delete;
  nametree &operator=(const nametree &) = delete;

  node *find(keyview k) const { return hash_.find(k); }
  void adopt_hash(nodehash &room) { hash_.adopt(room); }  // see nodehash::adopt
  static std::uint64_t hash(keyview k) { return nodehash::hash(k); }
  node *find(keyview k, std::uint64_t h) const { return hash_.find(k, h); }
  void prefetch(std::uint64_t h) const { hash_.prefetch(h); }
  node *tagged(std::uint64_t h) const { return hash_.tagged(h); }
  node *lower_bound(keyview k) const;  // the first node >= k
  node *upper_bound(keyview k) const;  // the first node > k
  node *below(keyview k) const;        // the last node < k
  // The first node whose key starts with k (k's own, or its first descendant's), or null: one
  // descent along k's nibbles, which a missing name's stops early where no key goes on.
  node *first_under(keyview k) const;
  node *front() const;
  node *back() const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The node now at n's key: n, or the one that was there. Null when out of
  // memory.
  node *insert(node *n);
  void erase(node *n);  // n is in the tree
  // Erases every node of v (each in the tree, none twice; v is reordered).
  // Many among few rebuild the index from the nodes that stay, at once, as
  // insert_sorted does; out of memory they go one at a time.
  void erase_many(std::vector<node *> &v);
  // Calls fn(n) for every node, in canonical order, each taken from the
  // trie's own arrays: nothing of a node is read here, so a caller may ask
  // for nodes' memory ahead of its work on them (a list walk could not).
  template <class F>
  void each(F &&fn) const {
    if (size_ != 0) visit(root_, fn);
  }
  // Adds nodes in canonical order, none of whose keys are in the tree yet
  // (each no longer `loading` once in).
  // A large batch rebuilds the index once instead of inserting node by node,
  // and takes over `hashed` when given: a hash of exactly those nodes (a
  // load's), which it may leave holding anything. False when out of memory
  // (the tree may then hold some of them).
  // v holds the tree's other nodes too while it works: its room spares a
  // list of them all.
  bool insert_sorted(std::vector<node *> &v, nodehash *hashed = nullptr);

 private:
  struct twig {
    std::uint32_t bits;   // a branch: the nibble values present (two or more); a leaf: 0
    std::uint32_t index;  // a branch: the nibble it branches on
    union {
      twig *twigs;  // a branch: one twig per bit, in nibble order
      node *leaf;
    };
  };
  // Where a missing key would go.
  struct spot {
    twig *at;             // the twig to split, or the branch to add to
    std::uint32_t crit;   // the first nibble in which the key differs from the keys under `at`
    unsigned theirs;      // their nibble there, when `at` is not a branch on it
    node *pred, *succ;
  };
  node *locate(keyview k, spot &s) const;
  static node *edge(const twig *t, bool last);
  template <class F>
  static void visit(const twig &t, F &fn) {
    if (t.bits == 0) {
      fn(t.leaf);
      return;
    }
    const unsigned count = bitcount(t.bits);
    for (unsigned i = 0; i < count; ++i) visit(t.twigs[i], fn);
  }
  // Bits set in a branch's 16-bit map, without the library call that
  // std::popcount becomes where the build may not assume the instruction.
  static unsigned bitcount(std::uint32_t x) {
    x = x - ((x >> 1) & 0x5555u);
    x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
    x = (x + (x >> 4)) & 0x0f0fu;
    return (x + (x >> 8)) & 0x1fu;
  }
  // t over the nodes [b, e), in order, all alike before nibble `from`; its
  // twig arrays from `arena` when given (a thread's own), else from get.
  // In one pass over the nodes, whatever the shape of the trie, which also
  // links their neighbours in the whole list all[0, n) (out of memory too).
  // Where `fresh` (beside `all`) is set, the node also goes into the hash.
  bool build(twig &t, node *const *all, std::size_t n, const std::uint8_t *fresh, node *const *b, node *const *e,
             std::uint32_t from, slab *arena = nullptr);
  // t made a branch over [b, e) with its twigs still to build, each listed
  // in `out` with its nodes; false when out of memory.
  struct part {
    twig *t;
    node *const *b, *const *e;
    std::uint32_t from;
  };
  bool branch(twig &t, node *const *b, node *const *e, std::uint32_t from, slab *arena, part *out);
  // build over many nodes, the subtrees below the top shared out to threads
  // (the list in [b, e)).
  bool build_shared(twig &t, node *const *b, node *const *e, const std::uint8_t *fresh);
  void freeall(twig &t);

  // Twig arrays by length, carved from a slab and reused through a free list
  // per length; the slabs go with the tree.
  twig *get(unsigned n);
  void put(twig *a, unsigned n);

  qel_mem_t *mctx_;
  twig root_{};
  std::size_t size_ = 0;
  slab *arena_ = nullptr;
  std::vector<slab *> arenas_;  // the threads' of build_shared
  twig *free_[17] = {};
  nodehash hash_;
};

}  // namespace qeldb

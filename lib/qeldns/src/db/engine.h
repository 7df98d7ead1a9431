// The storage engine behind the "rbt" databases: a tree of nodes in canonical
// order (plus a second tree for NSEC3 owners; see nametree.h), each node
// holding its record sets as chains of versions. Everything here works on
// wire-form names and raw record bytes; db.cpp puts the public dns_db_*
// handle over it.
//
// Versions: every set change made in a writable version is a new header with
// that version's serial, pushed on top of the chain of its type. A reader at
// serial S sees, per type, the newest header with serial <= S that was not
// rolled back. Commit publishes the writer's serial as the current one, so all
// of its changes appear at once; rollback unlinks its headers. Old headers go
// once no open version can see them; a header bound by a reader is reference
// counted and outlives its unlinking.
//
// Loading: between beginbulk and endbulk (the load of a master file, by one
// thread) new nodes and sets are carved from a slab, and new nodes are found
// in their list while they come in canonical order, else through a hash. At
// the end they join the trees at once, which are built from the sorted
// nodes; until then only findnode and lookup find them, and sets go onto
// them without the node lock.
//
// Locks: the trees have one reader/writer lock each (taken shared by finds,
// exclusive only to insert or remove a node); the sets of a node are guarded
// by one of a fixed array of node locks, picked by the node's address.
#pragma once

#include "nametree.h"
#include "prefault.h"
#include "wname.h"

#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include <qel/mem.h>
#include <qel/thread_annotations.h>
#include <qel/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace qeldb {

// A reader/writer lock for read-mostly data: each reader thread counts itself
// in its own cache line, so readers on many cores do not contend; a writer
// raises a flag and waits for the counts to drain. Not recursive.
class QEL_CAPABILITY("brlock") brlock {
 public:
  static constexpr unsigned kSlots = 16;
  void lock_shared() QEL_ACQUIRE_SHARED() {
    slot &s = slots_[myslot()];
    for (;;) {
      s.n.fetch_add(1, std::memory_order_seq_cst);
      if (!writing_.load(std::memory_order_seq_cst)) return;
      s.n.fetch_sub(1, std::memory_order_release);
      for (unsigned i = 0; writing_.load(std::memory_order_acquire); ++i) backoff(i);
    }
  }
  void unlock_shared() QEL_RELEASE_SHARED() { slots_[myslot()].n.fetch_sub(1, std::memory_order_release); }
  void lock() QEL_ACQUIRE() {
    wl_.lock();
    writing_.store(true, std::memory_order_seq_cst);
    for (auto &s : slots_)
      for (unsigned i = 0; s.n.load(std::memory_order_acquire) != 0; ++i) backoff(i);
  }
  void unlock() QEL_RELEASE() {
    writing_.store(false, std::memory_order_release);
    wl_.unlock();
  }

 private:
  struct alignas(64) slot {
    std::atomic<int> n{0};
  };
  slot slots_[kSlots];
  std::atomic<bool> writing_{false};
  std::mutex wl_;  // brlock is the capability the analysis sees
  // The thread's slot, read inline: every lock and unlock of a reader asks
  // for it. Constant-initialized, so no guard runs on each read.
  static inline thread_local unsigned slot_ = kSlots;
  static unsigned myslot() { return slot_ < kSlots ? slot_ : newslot(); }
  static unsigned newslot();
  static void backoff(unsigned i);
};

// Header states.
constexpr std::uint8_t kNonexist = 0x01;  // a deletion marker
constexpr std::uint8_t kIgnore = 0x02;    // rolled back, or superseded in the cache


// Room reserved at once for the slabs of a load that says how large it is,
// from which each takes its blocks (aligned stretches of huge pages): no
// heap growth, mapping or unmapping runs while the load faults its blocks
// in. Each of those takes the address space's lock alone, behind the blocks
// being faulted in ahead (which hold it shared while the kernel clears their
// huge pages), and every page fault of the load queues behind it. Given back
// whole once the last slab holding it goes.
class slabroom {
 public:
  static constexpr std::size_t kBlock = std::size_t{4} << 20;
  // Room for about `size` bytes, on huge pages where the system gives them;
  // null without the memory.
  static slabroom *make(qel_mem_t *m, std::size_t size);
  void *take();  // the next block, or null once the room is used up
  void hold() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release();

 private:
  slabroom() = default;
  qel_mem_t *mctx_ = nullptr;
  void *alloc_ = nullptr;
  std::uint8_t *base_ = nullptr;
  std::size_t blocks_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<unsigned> refs_{1};
};

// Memory for the nodes and sets of a bulk load, carved from large blocks and
// given back all at once: when the database and every set still bound
// elsewhere are gone (each set from it holds one count).
class slab {
 public:
  explicit slab(qel_mem_t *m);
  // Its blocks from here on taken from r (held) while it lasts, the next one
  // faulted in ahead from the first on: the load is known to be large.
  void use(slabroom *r);
  void *get(std::size_t size);  // null when out of memory
  void hold() {
    if (carving_)
      ++carved_;
    else
      live_.fetch_add(1, std::memory_order_relaxed);
  }
  void release(std::size_t count = 1);
  // While one thread carves a load's sets from it, their counts are kept in
  // a plain counter and joined at the end: a locked step per set would wait
  // there for every store to the fresh memory before it. A credit keeps the
  // count above zero meanwhile, for the sets given back during the load.
  void carving(bool on);
  // While given (a load under way, by one thread), once a large load has
  // filled some megabytes (with a room, from the first block on), larger
  // blocks on huge pages are taken kAhead ahead and faulted in there while
  // the current one fills: one of them is already four full-size blocks
  // ahead, so that a faulting thread that starts late (on a busy machine)
  // is still ahead of the load. Given null at the load's end, it frees the
  // blocks taken ahead that the load did not reach (gives back the pages of
  // one from a room): a zone keeps no faulted-in block it never fills.
  void ahead(prefaulter *p);
  static constexpr unsigned kAhead = 1;

 private:
  ~slab();
  qel_mem_t *mctx_ = nullptr;
  std::vector<void *> blocks_;
  std::uint8_t *p_ = nullptr, *end_ = nullptr;
  std::size_t blocksize_ = 0;  // the size of the current block
  std::size_t filled_ = 0;     // the blocks filled before it
  prefaulter *ahead_ = nullptr;
  void *next_[kAhead] = {};           // the blocks taken ahead, aligned, in order, or null
  void *nextblock_[kAhead] = {};      // each one's allocation (in blocks_)
  std::atomic<std::size_t> live_{1};  // the database's own count
  slabroom *room_ = nullptr;
  bool carving_ = false;
  std::size_t carved_ = 0;  // counts taken while carving
};

struct header {
  std::atomic<std::uint32_t> refs{1};
  std::uint16_t type = 0, covers = 0;
  std::uint32_t ttl = 0;
  std::uint32_t serial = 0;
  std::uint8_t trust = 0;
  std::atomic<std::uint8_t> state{0};
  std::uint16_t count = 0;
  bool slabbed = false;      // memory from owner, not from mctx
  std::uint32_t attributes = 0;
  std::atomic<std::uint32_t> rotation{0};  // start of cyclic order, one step per write in it
  std::uint64_t expire = 0;  // cache: absolute time at which it expires
  header *down = nullptr;    // older version of the same type
  header *next = nullptr;    // next type at the node (chain tops only)
  std::uint32_t size = 0;    // bytes of data()
  union {
    qel_mem_t *mctx = nullptr;
    slab *owner;
  };
  // Cache: the proofs a validated wildcard answer came with (no-qname and
  // closest encloser), each a negative-entry header of the proof set and
  // its signatures; referenced, released with this header.
  header *noqname = nullptr, *closest = nullptr;
  // Records follow: [u16 length][bytes], in insertion order. A negative entry
  // holds [owner wire][u16 type][u16 covers][u8 trust][u16 count][records]...
  std::uint8_t *data() { return reinterpret_cast<std::uint8_t *>(this + 1); }
  const std::uint8_t *data() const { return reinterpret_cast<const std::uint8_t *>(this + 1); }
  bool nonexist() const { return (state.load(std::memory_order_relaxed) & kNonexist) != 0; }
  bool ignored() const { return (state.load(std::memory_order_acquire) & kIgnore) != 0; }
};

// From the slab when one is given, else from mctx.
header *header_new(qel_mem_t *mctx, std::size_t datasize, slab *from = nullptr);
void header_ref(header *h);
void header_unref(header *h);
// A header from records (each a region of rdata bytes), in order, dropping
// exact duplicates.
header *header_fromrecords(qel_mem_t *mctx, std::uint16_t type, std::uint16_t covers, std::uint32_t ttl,
                           std::span<const std::span<const std::uint8_t>> recs, slab *from = nullptr);
// Walk records: pos starts at 0; false at the end.
bool header_record(const header *h, std::uint32_t &pos, std::span<const std::uint8_t> &rec);
bool header_samerecords(const header *a, const header *b);

// Bits of node::kinds.
constexpr std::uint8_t kHasNS = 0x01, kHasDNAME = 0x02, kHasCNAME = 0x04, kHasSIG = 0x08, kHasNSEC = 0x10;

struct node {
  std::atomic<std::uint32_t> refs{0};
  header *data = nullptr;  // guarded by the node lock
  std::uint32_t dirty = 0; // serial of the writer that last listed it as changed
  std::atomic<std::uint64_t> used{0};  // cache: last use, for eviction
  bool nsec3 = false;
  bool slabbed = false;  // memory from the engine's load slab
  bool loading = false;  // made by the bulk load under way: no other thread reaches it yet
  std::uint8_t namelen = 0;
  // The types that a find asks about besides the one asked for (kHasNS...)
  // that any version of the node has held: set as a set of the type joins
  // the node, never cleared, so that a find skips the walk for a type the
  // node never had. Read without the node lock: a version that shows such a
  // set was published after its bit was set.
  std::atomic<std::uint8_t> kinds{0};
  std::uint16_t keylen = 0;
  // Neighbours in canonical order within its tree, kept with the tree (under
  // the exclusive tree lock), so that iteration steps without a search.
  node *prev = nullptr, *next = nullptr;
  // The wire name follows the node, then its canonical key.
  std::uint8_t *name() { return reinterpret_cast<std::uint8_t *>(this + 1); }
  const std::uint8_t *name() const { return reinterpret_cast<const std::uint8_t *>(this + 1); }
  keyview key() const { return keyview{name() + namelen, keylen}; }
};

// Sorting nodes in canonical order. When every key starts with `common`
// (the origin's key, in the main tree of a zone), the eight bytes after it,
// read as one number (a node's lead), order most pairs without touching the
// nodes. sortitems gives v's nodes with their leads, sorted; false when a key
// lacks `common` or memory ran out.
struct sortitem {
  std::uint64_t lead;
  node *n;
};
bool sortitem_less(const sortitem &a, const sortitem &b);
bool leadof(keyview k, keyview common, std::uint64_t &lead);  // false when k lacks common
bool sortitems(std::span<node *const> v, keyview common, std::vector<sortitem> &items);
void sortbylead(std::span<sortitem> v);  // as sortitem_less orders them (leadsort.cpp)
void sortnodes(std::vector<node *> &v, keyview common);

struct node_less {
  using is_transparent = void;
  bool operator()(const node *a, const node *b) const { return key_compare(a->key(), b->key()) < 0; }
  bool operator()(const node *a, keyview b) const { return key_compare(a->key(), b) < 0; }
  bool operator()(keyview a, const node *b) const { return key_compare(a, b->key()) < 0; }
};
inline bool sortitem_less(const sortitem &a, const sortitem &b) {
  if (a.lead != b.lead) return a.lead < b.lead;
  return key_compare(a.n->key(), b.n->key()) < 0;
}
using tree = nametree;

enum class dbkind { zone, cache, stub };

struct version {
  std::uint32_t serial = 0;
  std::atomic<std::uint32_t> refs{0};
  bool writable = false;
  bool committed = false;
  qel::mutex lock;
  std::vector<node *> changed QEL_GUARDED_BY(lock);  // nodes holding headers of this serial (each with a ref)
};

// Results of the engine's find, mapped onto DNS_R_* by the handle.
enum class fr {
  success, glue, zonecut, delegation, dname, cname, nxrrset, emptyname, emptywild, nxdomain,
  ncachenxdomain, ncachenxrrset, notfound
};

// Find options (as the handle's DNS_DBFIND_* bits).
constexpr unsigned kGlueOK = 0x01, kNoWild = 0x04, kPendingOK = 0x08, kForceNSEC3 = 0x80, kAdditional = 0x100;

struct findresult {
  fr result = fr::notfound;
  node *nd = nullptr;            // referenced
  // The found name, where hasfound: the name of nd (which the reference
  // keeps), or for a wildcard's answer the name asked for.
  const std::uint8_t *found = nullptr;
  std::uint8_t foundlen = 0;     // its length, where hasfound
  bool hasfound = false;
  bool wild = false;             // found name synthesized from a wildcard
  header *set = nullptr;         // referenced
  header *sig = nullptr;         // referenced
  // As made, but for `found`, which only hasfound makes worth reading: a
  // find starts from here on every query.
  void reset() {
    result = fr::notfound;
    nd = nullptr;
    hasfound = wild = false;
    set = sig = nullptr;
  }
};

struct askedkey;  // a name a find was asked for ahead (engine.cpp)

struct engine {
  qel_mem_t *mctx = nullptr;
  dbkind kind = dbkind::zone;
  std::uint8_t origin[kMaxWire];
  wkey originkey;
  unsigned originlen = 0, originlabels = 0;

  brlock treelock;
  tree main QEL_GUARDED_BY(treelock), nsec3 QEL_GUARDED_BY(treelock);
  // A bulk load under way (see above).
  std::vector<slab *> slabs;  // every load's, released when the engine goes
  // Lines of its own: each shard's is written by its adder, node by node.
  struct alignas(64) bulkindex {
    explicit bulkindex(qel_mem_t *m) : hash{nodehash(m), nodehash(m)} {}
    std::vector<node *> fresh[2];  // made by this load: main, NSEC3
    nodehash hash[2];              // the fresh nodes, when hashed
    bool hashed = false;           // fresh nodes are in the hashes too; else each list is in order
    node *last = nullptr;          // the last one found: a load adds an owner's sets in a row
    prefaulter faults;             // the load slab's blocks ahead
    slab *from = nullptr;          // its nodes' and sets' memory: the load's slab, or its shard's
    std::size_t expect = 0;        // main-tree nodes expected: the room its hash takes when it must hash
    // A shard's main-tree nodes with their leads (after `common`), taken as
    // each is made, while its key is at hand, so that the shard's sort at
    // the end need not read every node again; dropped (`leads` false) at a
    // key without `common`.
    bool leads = false;
    keyview common{nullptr, 0};
    std::vector<sortitem> withleads;
    // The keys of the names bulkahead was given, in order, for bulknode to
    // take instead of making them again (an adder names each owner a few
    // groups ahead of its sets); made when first asked for.
    static constexpr unsigned kAheadKeys = 16;
    struct aheadkey {
      std::uint8_t name[kMaxWire];
      unsigned namelen = 0;
      wkey key;
    };
    std::unique_ptr<aheadkey[]> ahead;
    std::size_t aheadput = 0, aheadtaken = 0;
    // name's key: the next one bulkahead made if it is of this name, else
    // made in room.
    const wkey &keyfor(const std::uint8_t *name, wkey &room);
    // The load's: the main tree's hash for the names expected, its slots
    // cleared on a thread of its own while the load runs, for the trees to
    // take at the end instead of clearing theirs then.
    std::unique_ptr<nodehash> room;
    // And, for a raw file's load in shards, the room their lists join into
    // at the end (made, on huge pages where the system gives them, and
    // faulted in by the same thread: the join's first writes to over a
    // thousand new pages cost the end of the load about 4 ms).
    std::vector<node *> joinroom;
    dns__thread roomer;
    // A load in runs (see shardrun): where each of this shard's runs begins
    // in its lists; `runslost` once one could not be kept.
    struct run {
      std::size_t seq;
      std::size_t from[2];
    };
    std::vector<run> runs;
    bool runslost = false;
    ~bulkindex() {
      if (roomer.joinable()) roomer.join();
    }
  };
  bulkindex *bulk = nullptr;
  // Each tree's last key as the load began, if it had nodes: nothing joins
  // the trees during a load, so a new name past it is in no tree, which
  // needs no tree lock to tell.
  wkey bulkback[2];
  bool bulkbefore[2] = {};
  qel_result_t beginbulk();
  // The new nodes join the trees; with `rollback`, the load's version about
  // to be rolled back, what the load put on them goes.
  void endbulk(version *rollback = nullptr);
  // A load that adds on several threads splits the owners into shards, each
  // with an index and a slab of its own, so that threads adding names of
  // different shards share nothing but the version (bulkshard.cpp).
  std::vector<bulkindex *> shards;
  // After beginbulk, before any node: the shards made (with one, the load's
  // own index makes room for the names expected).
  // With `bytes` (a raw file's length), room for the shards' slabs is
  // reserved at once when the load is large.
  unsigned beginshards(unsigned count, std::size_t names, std::size_t bytes = 0);
  static unsigned shardof(const std::uint8_t *name, unsigned count);
  bulkindex &bulkfor(const std::uint8_t *name);  // the index of a name's shard
  // findnode during a load, in b (the index of the name's shard). With
  // `top`, a name other than the one found last must lie at or below it
  // (else DNS_R_NOTZONETOP): an owner's further sets, which a load adds in a
  // row, pass unchecked.
  // With `counted` false, a node of this load comes back without a reference
  // (the node still loading; one loading thread alone reaches it).
  qel_result_t bulknode(bulkindex &b, const std::uint8_t *name, bool create, bool nsec3tree, node **np,
                        const std::uint8_t *top = nullptr, bool counted = true);
  // A name bulknode meets soon in b: where the index keeps it fetched ahead
  // (a hashed index's probe misses in memory once per new owner).
  void bulkahead(bulkindex &b, const std::uint8_t *name);
  void mergeshards();                            // the shards' nodes into `bulk`, as endbulk begins
  // A load whose names come in canonical order gives the shards runs of
  // them (see dns_rdatacallbacks_t), so that their nodes join in the order
  // of the runs instead of being sorted and merged; joinruns ends that
  // early, the rest of the load on the load's own index.
  void shardrun(unsigned shard, std::size_t seq);
  void joinruns() { mergeshards(); }
  std::atomic<bool> byruns{false};  // a shard was given a run
  void endshards();                 // the shards gone, their nodes in `bulk`
  void makeroom(std::size_t names, bool shards);  // bulk->room (and joinroom) begun, for about that many names
  node *originnode = nullptr;  // holds a reference
  // Whether a node below the apex has held NS or any node DNAME, in any
  // version (never cleared, as node::kinds): until one has, a find has no
  // cut to look for above its name.
  std::atomic<bool> cuts{false};

  static constexpr unsigned kLocks = 8;
  brlock locks[kLocks];
  brlock &lockof(const node *n) {
    return locks[(reinterpret_cast<std::uintptr_t>(n) >> 6) % kLocks];
  }

  // Versions.
  qel::mutex verlock;
  version *current QEL_GUARDED_BY(verlock) = nullptr;
  // Set and cleared under verlock, read without it by iswriter: every write
  // to a zone asks, and a mutex taken by each add of the signer's workers
  // had them queue on it.
  std::atomic<version *> writer{nullptr};
  // current, for readers inside a snapshot section (dns_db_pinversion): read
  // without the lock or a reference, since the database's reference on a
  // replaced version is dropped only once such readers have left.
  std::atomic<version *> published{nullptr};
  std::vector<version *> open QEL_GUARDED_BY(verlock);  // every version with handles (current included)
  std::uint32_t nextserial QEL_GUARDED_BY(verlock) = 1;
  struct pending {
    std::uint32_t serial;
    std::vector<node *> nodes;
  };
  std::deque<pending> cleanups QEL_GUARDED_BY(verlock);  // committed changes waiting for old readers to leave

  // Cache accounting.
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> maxbytes{0};
  std::atomic<std::uint64_t> usetick{0};
  // Record-set counters of the cache: key (type | kind << 16), +1 or -1.
  void (*statsfn)(void *arg, std::uint32_t key, int delta) = nullptr;
  void *statsarg = nullptr;
  void uncount(const header *t);

  engine(qel_mem_t *m, dbkind k, const std::uint8_t *orig);
  ~engine();

  // Nodes.
  node *lookup(const std::uint8_t *name, bool nsec3tree);  // referenced, or null
  qel_result_t findnode(const std::uint8_t *name, bool create, bool nsec3tree, node **np);
  // findnode with create for `count` names of one tree at once: the missing
  // ones join the tree together, which costs one rebuild of its index where
  // they are many rather than an insertion each. On failure none is held.
  qel_result_t findnodes(const std::uint8_t *const *names, std::size_t count, bool nsec3tree, node **nodes);
  // The apex lives as long as the database, which holds a reference on it,
  // so its count is left alone: otherwise every negative answer (its SOA) on
  // every worker would write the line that every find reads there.
  void attachnode(node *n) {
    if (n != originnode) n->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void unrefnode(node *n) {
    if (n != originnode) n->refs.fetch_sub(1, std::memory_order_acq_rel);
  }
  void detachnode(node **np);
  std::size_t nodecount(int which);  // 0 both, 1 main, 2 nsec3

  // Versions.
  version *currentversion();
  qel_result_t newversion(version **vp);
  void attachversion(version *v);
  // With replaced, a commit hands the database's reference on the version it
  // replaces to *replaced instead of dropping it.
  void closeversion(version **vp, bool commit, version **replaced = nullptr);
  // Whether v is the open writable version; any thread may ask. For the
  // holder of v the answer cannot change under it: only the close of v
  // clears the writer, and no other version becomes it while v is open.
  bool iswriter(const version *v) const { return v != nullptr && v == writer.load(std::memory_order_acquire); }
  std::uint32_t serialof(version *v) {
    if (v != nullptr) return v->serial;
    qel::lock_guard g(verlock);
    return current->serial;
  }

  // Sets at a node.
  header *visible(node *n, std::uint16_t type, std::uint16_t covers, std::uint32_t serial, std::uint64_t now);
  bool hasdata(node *n, std::uint32_t serial, std::uint64_t now);
  // Zone writes (version must be the writer) and cache writes (version null).
  qel_result_t add(node *n, version *v, header *h, bool merge, std::uint64_t now, header **added);
  qel_result_t remove(node *n, version *v, std::uint16_t type, std::uint16_t covers);
  qel_result_t subtract(node *n, version *v, const header *h, header **result);
  std::vector<header *> allsets(node *n, std::uint32_t serial, std::uint64_t now);  // referenced
  void allsets(node *n, std::uint32_t serial, std::uint64_t now, std::vector<header *> &out);  // appended

  // Finds.
  // What the zonefinds of names to come read first, asked of memory (a
  // zone's main tree): name's key and hash are made (null: none) and kept
  // with the last few names' for their finds; the next find of this tree on
  // this thread asks for the hash slots of the names new since the last
  // one, and for the nodes of those whose slots came meanwhile.
  void prefetchfind(const std::uint8_t *name);
  qel_result_t zonefind(const std::uint8_t *name, std::uint32_t serial, std::uint16_t type, unsigned options,
                        findresult &r);
  qel_result_t cachefind(const std::uint8_t *name, std::uint16_t type, unsigned options, std::uint64_t now,
                         findresult &r);
  qel_result_t cachezonecut(const std::uint8_t *name, std::uint64_t now, findresult &r);
  // Whether name or a name below it holds data in the main tree; own is the
  // name's node as a probe of the hash found it (null: none).
  bool exists(keyview name, node *own, std::uint32_t serial) QEL_REQUIRES_SHARED(treelock);
  // Iteration over nodes holding data in some version (treelock is taken inside).
  node *first(bool nsec3tree, bool last);
  node *step(const node *from, bool nsec3tree, bool forward);  // next/prev node with data
  // As step, where `near` (null, or a node of that tree the caller holds) is
  // what an earlier step gave: it is returned, its reference passing back,
  // while it is still the answer, which the links around it tell without a
  // search; otherwise it is let go and the tree searched.
  node *stepnear(const node *from, node *near, bool nsec3tree, bool forward);
  node *seek(const std::uint8_t *name, bool nsec3tree);        // first node >= name

  // Cache maintenance.
  // Removes expired sets from up to budget nodes (0: every node), going on
  // from where the last call stopped; *done when it reached the end.
  std::size_t clean(std::uint64_t now, std::size_t budget, bool *done = nullptr);
  qel::mutex cleanlock;
  wkey cleancursor QEL_GUARDED_BY(cleanlock);
  bool cleanmid QEL_GUARDED_BY(cleanlock) = false;
  void evict(std::uint64_t now);
  void flushname(const std::uint8_t *name, bool tree);
  std::uint64_t touch() { return usetick.fetch_add(1, std::memory_order_relaxed); }

 private:
  void bind(findresult &r, node *n, header *set, header *sig);
  // The first node holding data from n on (in that direction), referenced.
  node *withdata(node *n, bool forward) QEL_REQUIRES_SHARED(treelock);
  // name: len bytes, its root label included.
  void setfound(findresult &r, const std::uint8_t *name, unsigned len);
  header *covering_nsec(keyview name, std::uint32_t serial, node **np) QEL_REQUIRES_SHARED(treelock);
  bool occluded(const node *n, std::uint32_t serial) QEL_REQUIRES_SHARED(treelock);
  bool admit(const header *h, unsigned options, bool &glue);
  void askahead(askedkey *self) QEL_REQUIRES_SHARED(treelock);
  bool cleannode(node *n, std::uint32_t minserial);  // true when the node is left empty
  void maybe_cleanup();
  std::uint32_t minserial() QEL_REQUIRES(verlock);
  bool unlink_serial(node *n, std::uint32_t serial);  // true when the node is left empty
  void remove_if_unused(node *n) { remove_unused({&n, 1}, false); }
  // The nodes of v (none twice) that nobody holds and that hold nothing
  // leave their trees, under one hold of the tree lock: many of a tree at
  // once rebuild its index instead of erasing each (a rolled-back chain of
  // a whole zone). With `held`, each holds a reference of the caller's,
  // dropped here under the lock, so that no other thread frees one between.
  void remove_unused(std::span<node *const> v, bool held);
  void listchange(node *n, version *v);
  // h on top of n's chain of its type in place of t (at *pp); node lock held.
  void push_locked(node *n, header **pp, header *t, header *h, std::uint32_t serial);
  qel_result_t cacheadd(node *n, header *h, std::uint64_t now, header **added);
  // add's work, with the node lock held or on a node still loading.
  qel_result_t add_locked(node *n, version *v, header *h, bool merge, std::uint64_t now, header **added);
};

std::uint64_t now_or(std::uint64_t now);
std::uint32_t statskey(const header *h);

}  // namespace qeldb

// Zone tables over the name tree, under a reader-writer lock; pinned readers
// search a published copy of the index instead.
#include <dns/rbt.h>
#include <dns/result.h>
#include <dns/snapshot.h>
#include <dns/zt.h>
#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/thread_annotations.h>

#include <atomic>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fold_p.h"
#include "wordhash_p.h"

#define ZT_MAGIC QEL_MAGIC('Z', 'T', 'b', 'l')
#define ZT_VALID(z) QEL_MAGIC_VALID(z, ZT_MAGIC)

// Exact-name index beside the tree: lower-cased wire form to zone, so that a
// find probes each suffix of the name once instead of walking the tree.
// What is stored comes from the configuration, not from the senders.
struct keyhash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return (std::size_t)dns_hashimpl::words(reinterpret_cast<const unsigned char *>(s.data()), s.size());
  }
};
using zoneindex = std::unordered_map<std::string, dns_zone_t *, keyhash, std::equal_to<>>;

// The label counts of a table's origins: a find probes only suffixes of those.
using depthset = std::bitset<DNS_NAME_MAXLABELS + 1>;

// The published index's keys again, in open addressing with their hashes
// beside them: a probe is a hash, a load and one compare, where the map's
// takes a division and a walk of its bucket. Views into the map's keys.
class flatindex {
 public:
  void build(const zoneindex &index) {
    std::size_t n = 8;
    while (n < 2 * index.size()) n *= 2;
    slots_.assign(n, slot{});
    for (const auto &[key, zone] : index) {
      const std::uint64_t h = keyhash{}(key);
      std::size_t i = h & (n - 1);
      while (slots_[i].zone != nullptr) i = (i + 1) & (n - 1);
      slots_[i] = slot{h, key, zone};
    }
    count_ = index.size();
  }
  bool empty() const { return count_ == 0; }
  // The zone whose key is the n bytes at p in lower case, which p need not
  // be: folded as they are hashed and compared, eight at a time.
  dns_zone_t *find(const unsigned char *p, unsigned int n) const {
    const std::uint64_t h = dns_hashimpl::words(p, n, dns_foldimpl::fold8);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const slot &s = slots_[i];
      if (s.zone == nullptr) return nullptr;
      if (s.h == h && s.key.size() == n && samefolded(reinterpret_cast<const unsigned char *>(s.key.data()), p, n))
        return s.zone;
    }
  }

 private:
  // Whether key (lower case) is p folded, n bytes of each; the last word
  // overlaps the one before it.
  static bool samefolded(const unsigned char *key, const unsigned char *p, unsigned int n) {
    if (n < 8) {
      for (unsigned int i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        if (key[i] != ((c >= 'A' && c <= 'Z') ? (unsigned char)(c + 32) : c)) return false;
      }
      return true;
    }
    for (unsigned int j = 0;; j += 8) {
      if (j + 8 > n) j = n - 8;
      std::uint64_t a, b;
      std::memcpy(&a, key + j, 8);
      std::memcpy(&b, p + j, 8);
      if (a != dns_foldimpl::fold8(b)) return false;
      if (j + 8 == n) return true;
    }
  }

 private:
  struct slot {
    std::uint64_t h = 0;
    std::string_view key;
    dns_zone_t *zone = nullptr;
  };
  std::vector<slot> slots_;
  std::size_t count_ = 0;
};

// The index as pinned readers see it, immutable once published.
struct pubindex {
  qel_mem_t *mctx = nullptr;
  zoneindex index;
  flatindex flat;
  depthset depths;
};

struct dns_zt {
  unsigned int magic = 0;
  zoneindex index;
  qel_mem_t *mctx = nullptr;
  dns_rdataclass_t rdclass = 0;
  std::atomic<unsigned int> refs{1};
  qel::shared_mutex lock;
  dns_rbt_t *table QEL_GUARDED_BY(lock) = nullptr;
  // Made by the first pinned find after a change, so that a load mounting
  // many zones copies the index once; null while stale.
  std::atomic<pubindex *> pub{nullptr};
};

namespace {

// n bytes of p in lower case into out, eight at a time where they go on.
void fold(const unsigned char *p, unsigned int n, unsigned char *out) {
  unsigned int i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, p + i, 8);
    x = dns_foldimpl::fold8(x);
    std::memcpy(out + i, &x, 8);
  }
  if (i < n && n >= 8) {
    // The tail as the last eight bytes, some of them folded twice.
    std::uint64_t x;
    std::memcpy(&x, p + n - 8, 8);
    x = dns_foldimpl::fold8(x);
    std::memcpy(out + n - 8, &x, 8);
    return;
  }
  for (; i < n; ++i) {
    unsigned char c = p[i];
    out[i] = (c >= 'A' && c <= 'Z') ? (unsigned char)(c + 32) : c;
  }
}

// The index key of a name: its wire form in lower case, into buf.
std::string_view indexkey(const dns_name_t *name, unsigned char *buf) {
  qel_region_t r;
  dns_name_toregion(name, &r);
  fold(r.base, r.length, buf);
  return {reinterpret_cast<char *>(buf), r.length};
}

void freeindex(void *arg, void *) {
  auto *p = static_cast<pubindex *>(arg);
  qel_mem_deleteanddetach(p);
}

void detachzone(void *arg, void *) {
  auto *zone = static_cast<dns_zone_t *>(arg);
  dns_zone_detach(&zone);
}

// The published copy no longer matches the index (with the write lock held);
// what it was goes once its readers have left.
pubindex *unpublish(dns_zt_t *zt) { return zt->pub.exchange(nullptr, std::memory_order_seq_cst); }

void retireindex(pubindex *p) {
  if (p != nullptr) dns_snapshot_retire(freeindex, p, nullptr);
}

pubindex *publish(dns_zt_t *zt) {
  qel::unique_lock g(zt->lock);
  pubindex *p = zt->pub.load(std::memory_order_relaxed);
  if (p != nullptr) return p;
  try {
    p = qel_mem_new<pubindex>(zt->mctx);
    if (p == nullptr) return nullptr;
    p->index = zt->index;
    p->flat.build(p->index);
    for (const auto &[key, zone] : p->index) {
      unsigned int labels = 0;
      for (std::size_t off = 0; off < key.size(); off += (unsigned char)key[off] + 1u) labels++;
      p->depths.set(labels);
    }
  } catch (const std::bad_alloc &) {
    qel_mem_delete(zt->mctx, p);
    return nullptr;
  }
  qel_mem_attach(zt->mctx, &p->mctx);
  zt->pub.store(p, std::memory_order_seq_cst);
  return p;
}

// The zone of index whose origin is the n bytes at p, in any case, not
// attached.
dns_zone_t *lookup(const zoneindex &index, const unsigned char *p, unsigned int n) {
  unsigned char buf[DNS_NAME_MAXWIRE];
  fold(p, n, buf);
  auto it = index.find(std::string_view(reinterpret_cast<char *>(buf), n));
  return it == index.end() ? nullptr : it->second;
}
dns_zone_t *lookup(const flatindex &index, const unsigned char *p, unsigned int n) { return index.find(p, n); }

// The deepest zone of index at or above name, not attached; only suffixes
// of a label count in depths (null: all) are looked up.
template <class Index>
qel_result_t findin(const Index &index, const depthset *depths, const dns_name_t *name, unsigned int options,
                    dns_name_t *foundname, dns_zone_t **zonep) {
  unsigned int labels = dns_name_countlabels(name);
  unsigned int first = (options & DNS_ZTFIND_NOEXACT) != 0 ? 1 : 0;
  if (index.empty()) return QEL_R_NOTFOUND;
  qel_region_t r;
  dns_name_toregion(name, &r);
  unsigned int off = 0;
  for (unsigned int i = 0; i < first && i < labels; ++i) off += r.base[off] + 1u;
  for (unsigned int i = first; i < labels; off += r.base[off] + 1u, ++i) {
    if (depths != nullptr && !depths->test(labels - i)) continue;
    dns_zone_t *zone = lookup(index, r.base + off, r.length - off);
    if (zone == nullptr) continue;
    if (foundname != nullptr) {
      dns_name_t suffix;
      dns_name_init(&suffix, nullptr);
      dns_name_getlabelsequence(name, i, labels - i, &suffix);
      if (dns_name_copy(&suffix, foundname, nullptr) != QEL_R_SUCCESS) return QEL_R_NOSPACE;
    }
    *zonep = zone;
    return i == 0 ? QEL_R_SUCCESS : DNS_R_PARTIALMATCH;
  }
  return QEL_R_NOTFOUND;
}

void zone_deleter(void *data, void *) {
  auto *zone = static_cast<dns_zone_t *>(data);
  dns_zone_detach(&zone);
}

// The zones, attached, so that actions run without the table's lock.
qel_result_t snapshot(dns_zt_t *zt, std::vector<dns_zone_t *> &out) {
  qel::shared_lock g(zt->lock);
  dns_rbtnodechain_t chain;
  dns_rbtnodechain_init(&chain, zt->mctx);
  qel_result_t r = dns_rbtnodechain_first(&chain, zt->table, nullptr, nullptr);
  try {
    while (r == QEL_R_SUCCESS || r == DNS_R_NEWORIGIN) {
      dns_rbtnode_t *node = nullptr;
      if (dns_rbtnodechain_current(&chain, nullptr, nullptr, &node) == QEL_R_SUCCESS && node->data != nullptr) {
        dns_zone_t *z = nullptr;
        dns_zone_attach(static_cast<dns_zone_t *>(node->data), &z);
        out.push_back(z);
      }
      r = dns_rbtnodechain_next(&chain, nullptr, nullptr);
    }
  } catch (const std::bad_alloc &) {
    dns_rbtnodechain_invalidate(&chain);
    for (dns_zone_t *&z : out) dns_zone_detach(&z);
    out.clear();
    return QEL_R_NOMEMORY;
  }
  dns_rbtnodechain_invalidate(&chain);
  return (r == QEL_R_NOMORE || r == QEL_R_NOTFOUND) ? QEL_R_SUCCESS : r;
}

void release(std::vector<dns_zone_t *> &zones) {
  for (dns_zone_t *&z : zones)
    if (z != nullptr) dns_zone_detach(&z);
}

bool loadok(qel_result_t r) { return r == QEL_R_SUCCESS || r == DNS_R_UPTODATE || r == DNS_R_CONTINUE; }

}  // namespace

qel_result_t dns_zt_create(qel_mem_t *mctx, dns_rdataclass_t rdclass, dns_zt_t **ztp) {
  REQUIRE(ztp != nullptr && *ztp == nullptr);
  dns_zt_t *zt = nullptr;
  try {
    zt = qel_mem_new<dns_zt_t>(mctx);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  if (zt == nullptr) return QEL_R_NOMEMORY;
  qel_result_t r = dns_rbt_create(mctx, zone_deleter, nullptr, &zt->table);
  if (r != QEL_R_SUCCESS) {
    qel_mem_delete(mctx, zt);
    return r;
  }
  qel_mem_attach(mctx, &zt->mctx);
  zt->rdclass = rdclass;
  zt->magic = ZT_MAGIC;
  *ztp = zt;
  return QEL_R_SUCCESS;
}

void dns_zt_attach(dns_zt_t *zt, dns_zt_t **ztp) {
  REQUIRE(ZT_VALID(zt));
  REQUIRE(ztp != nullptr && *ztp == nullptr);
  zt->refs.fetch_add(1);
  *ztp = zt;
}

void dns_zt_detach(dns_zt_t **ztp) {
  REQUIRE(ztp != nullptr && ZT_VALID(*ztp));
  dns_zt_t *zt = *ztp;
  *ztp = nullptr;
  if (zt->refs.fetch_sub(1) != 1) return;
  // Pinned readers reach a table through a view they hold: none is left.
  if (pubindex *p = unpublish(zt); p != nullptr) freeindex(p, nullptr);
  dns_rbt_destroy(&zt->table);
  zt->magic = 0;
  qel_mem_deleteanddetach(zt);
}

qel_result_t dns_zt_mount(dns_zt_t *zt, dns_zone_t *zone) {
  REQUIRE(ZT_VALID(zt) && zone != nullptr);
  dns_zone_t *ref = nullptr;
  dns_zone_attach(zone, &ref);
  qel::unique_lock g(zt->lock);
  qel_result_t r = dns_rbt_addname(zt->table, dns_zone_getorigin(zone), ref);
  if (r == QEL_R_SUCCESS) {
    unsigned char buf[DNS_NAME_MAXWIRE];
    try {
      zt->index.emplace(std::string(indexkey(dns_zone_getorigin(zone), buf)), zone);
    } catch (const std::bad_alloc &) {
      (void)dns_rbt_deletename(zt->table, dns_zone_getorigin(zone), false);  // the deleter drops ref
      return QEL_R_NOMEMORY;
    }
    pubindex *old = unpublish(zt);
    g.unlock();
    retireindex(old);
    return r;
  }
  g.unlock();
  if (r != QEL_R_SUCCESS) dns_zone_detach(&ref);
  return r;
}

qel_result_t dns_zt_unmount(dns_zt_t *zt, dns_zone_t *zone) {
  REQUIRE(ZT_VALID(zt) && zone != nullptr);
  qel::unique_lock g(zt->lock);
  void *data = nullptr;
  qel_result_t r = dns_rbt_findname(zt->table, dns_zone_getorigin(zone), 0, nullptr, &data);
  if (r != QEL_R_SUCCESS || data != zone) return QEL_R_NOTFOUND;
  // The deleter drops the table's reference; keep the zone alive past the lock.
  dns_zone_t *hold = nullptr;
  dns_zone_attach(zone, &hold);
  unsigned char buf[DNS_NAME_MAXWIRE];
  auto it = zt->index.find(indexkey(dns_zone_getorigin(zone), buf));
  if (it != zt->index.end()) zt->index.erase(it);
  r = dns_rbt_deletename(zt->table, dns_zone_getorigin(zone), false);
  pubindex *old = unpublish(zt);
  g.unlock();
  retireindex(old);
  // A pinned reader may have found the zone: it goes after them.
  dns_snapshot_retire(detachzone, hold, nullptr);
  return r;
}

qel_result_t dns_zt_find(dns_zt_t *zt, const dns_name_t *name, unsigned int options, dns_name_t *foundname,
                         dns_zone_t **zonep) {
  REQUIRE(ZT_VALID(zt));
  REQUIRE(zonep != nullptr && *zonep == nullptr);
  qel::shared_lock g(zt->lock);
  dns_zone_t *zone = nullptr;
  qel_result_t r = findin(zt->index, nullptr, name, options, foundname, &zone);
  if (zone != nullptr) dns_zone_attach(zone, zonep);
  return r;
}

qel_result_t dns_zt_findpinned(dns_zt_t *zt, dns_snapshot_reader_t *reader, const dns_name_t *name,
                               unsigned int options, dns_name_t *foundname, dns_zone_t **zonep) {
  REQUIRE(ZT_VALID(zt));
  REQUIRE(zonep != nullptr && *zonep == nullptr);
  REQUIRE(dns_snapshot_inside(reader));
  pubindex *p = zt->pub.load(std::memory_order_seq_cst);
  if (p == nullptr) p = publish(zt);
  if (p != nullptr) return findin(p->flat, &p->depths, name, options, foundname, zonep);
  // No memory for a copy: the zone found under the lock is retired, when
  // unmounted, after this reader leaves.
  qel::shared_lock g(zt->lock);
  return findin(zt->index, nullptr, name, options, foundname, zonep);
}

unsigned int dns_zt_count(dns_zt_t *zt) {
  REQUIRE(ZT_VALID(zt));
  std::vector<dns_zone_t *> zones;
  if (snapshot(zt, zones) != QEL_R_SUCCESS) return 0;
  auto n = (unsigned int)zones.size();
  release(zones);
  return n;
}

qel_result_t dns_zt_apply(dns_zt_t *zt, bool stop, qel_result_t (*action)(dns_zone_t *, void *), void *uap) {
  REQUIRE(ZT_VALID(zt) && action != nullptr);
  std::vector<dns_zone_t *> zones;
  qel_result_t r = snapshot(zt, zones);
  if (r != QEL_R_SUCCESS) return r;
  qel_result_t first = QEL_R_SUCCESS;
  for (dns_zone_t *z : zones) {
    qel_result_t a = action(z, uap);
    if (a != QEL_R_SUCCESS) {
      if (first == QEL_R_SUCCESS) first = a;
      if (stop) break;
    }
  }
  release(zones);
  return first;
}

namespace {

qel_result_t load_one(dns_zone_t *zone, void *) {
  qel_result_t r = dns_zone_load(zone);
  return loadok(r) ? QEL_R_SUCCESS : r;
}

qel_result_t loadnew_one(dns_zone_t *zone, void *) {
  qel_result_t r = dns_zone_loadnew(zone);
  return loadok(r) ? QEL_R_SUCCESS : r;
}

qel_result_t freeze_one(dns_zone_t *zone, void *uap) {
  bool freeze = *static_cast<bool *>(uap);
  if (dns_zone_gettype(zone) != dns_zone_master || !dns_zone_isdynamic(zone, true)) return QEL_R_SUCCESS;
  if (freeze) {
    if (dns_zone_getupdatedisabled(zone)) return QEL_R_SUCCESS;
    qel_result_t r = dns_zone_flush(zone);
    if (r != QEL_R_SUCCESS) return r;
    dns_zone_setupdatedisabled(zone, true);
    return QEL_R_SUCCESS;
  }
  if (!dns_zone_getupdatedisabled(zone)) return QEL_R_SUCCESS;
  qel_result_t r = dns_zone_loadandthaw(zone);
  return loadok(r) ? QEL_R_SUCCESS : r;
}

struct asyncctx {
  qel_mem_t *mctx;
  std::atomic<unsigned int> pending;
  dns_zt_allloaded_t alldone;
  void *arg;
};

void asyncctx_done(asyncctx *ctx) {
  if (ctx->pending.fetch_sub(1) != 1) return;
  dns_zt_allloaded_t alldone = ctx->alldone;
  void *arg = ctx->arg;
  qel_mem_deleteanddetach(ctx);
  if (alldone != nullptr) (void)alldone(arg);
}

qel_result_t zoneloaded(void *arg, dns_zone_t *, qel_task_t *) {
  asyncctx_done(static_cast<asyncctx *>(arg));
  return QEL_R_SUCCESS;
}

}  // namespace

qel_result_t dns_zt_load(dns_zt_t *zt, bool stop) { return dns_zt_apply(zt, stop, load_one, nullptr); }
qel_result_t dns_zt_loadnew(dns_zt_t *zt, bool stop) { return dns_zt_apply(zt, stop, loadnew_one, nullptr); }

qel_result_t dns_zt_freezezones(dns_zt_t *zt, bool freeze) {
  return dns_zt_apply(zt, false, freeze_one, &freeze);
}

qel_result_t dns_zt_asyncload(dns_zt_t *zt, dns_zt_allloaded_t alldone, void *arg) {
  REQUIRE(ZT_VALID(zt));
  std::vector<dns_zone_t *> zones;
  qel_result_t r = snapshot(zt, zones);
  if (r != QEL_R_SUCCESS) return r;
  asyncctx *ctx = nullptr;
  try {
    ctx = qel_mem_new<asyncctx>(zt->mctx);
  } catch (const std::bad_alloc &) {
  }
  if (ctx == nullptr) {
    release(zones);
    return QEL_R_NOMEMORY;
  }
  ctx->mctx = nullptr;
  qel_mem_attach(zt->mctx, &ctx->mctx);
  ctx->alldone = alldone;
  ctx->arg = arg;
  // One count per zone and one for this call, so that the last zone cannot
  // finish the table while zones are still being started.
  ctx->pending.store((unsigned int)zones.size() + 1);
  unsigned int started = 0;
  qel_result_t firstfail = QEL_R_SUCCESS;
  for (dns_zone_t *z : zones) {
    qel_result_t s = dns_zone_asyncload(z, zoneloaded, ctx);
    if (s == QEL_R_SUCCESS) {
      started++;
    } else {
      if (firstfail == QEL_R_SUCCESS) firstfail = s;
      ctx->pending.fetch_sub(1);  // finished, with its failure
    }
  }
  release(zones);
  if (started == 0 && !zones.empty()) {
    // Nothing started: no callback at all.
    qel_mem_deleteanddetach(ctx);
    return firstfail;
  }
  asyncctx_done(ctx);
  return QEL_R_SUCCESS;
}

// The additional-section cache: a hash table of entries under one mutex,
// with a recency list so that the oldest entries make room for new ones.

#include <dns/acache.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/zone.h>
#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/stdtime.h>
#include <qel/thread_annotations.h>
#include <qel/time.h>
#include <qel/timer.h>

#include <atomic>
#include <new>

// Remembers where following a name for additional data led, so that the same question can be
// answered without another database search. dns_rdataset_setadditional stores the zone, database,
// version, node and record sets under the name, kind and type; dns_rdataset_getadditional hands
// out fresh references to them and moves the entry to the recent end. An entry sits in a hash
// chain and in the recency list at once, and both change together under the cache's mutex. Entries
// leave by replacement, by dns_rdataset_putadditional or a flush, when their zone has moved on, or
// oldest first when the size limit is reached.
#define DNS_ACACHE_MAGIC QEL_MAGIC('A', 'C', 'A', 'C')

namespace {

constexpr unsigned int kBuckets = 4096;
// Bounds both the array in an entry and the temporary array a lookup fills, so the two must share
// this constant.
constexpr unsigned int kMaxSets = 8;

// One remembered answer. It holds its own references to whatever it points at, which entry_free
// gives back. Without a node there are no sets and found stays unused, which is how a negative
// answer looks.
struct acentry {
  dns_fixedname_t key;  // the name the followed records point at
  int kind;
  dns_rdatatype_t qtype;
  // The full hash is kept, so chain walks can skip most names without comparing them, and the
  // bucket can be found again for eviction.
  unsigned int hash;
  dns_zone_t *zone = nullptr;
  dns_db_t *db = nullptr;
  dns_dbversion_t *version = nullptr;
  dns_dbnode_t *node = nullptr;
  dns_fixedname_t found;
  dns_rdataset_t sets[kMaxSets];
  unsigned int nsets = 0;
  acentry *hnext = nullptr;
  acentry *older = nullptr;  // recency list, newest at the head
  acentry *newer = nullptr;
};

}  // namespace

// Reference-counted; the table, the list and count describe the same set of entries. A maxsize of
// 0 means no limit, and a cleaninginterval of 0 means no sweeps.
struct dns_acache {
  unsigned int magic;
  qel_mem_t *mctx;
  std::atomic<unsigned int> references;
  qel::mutex lock;
  acentry *buckets[kBuckets] QEL_GUARDED_BY(lock){};
  acentry *newest QEL_GUARDED_BY(lock) = nullptr;
  acentry *oldest QEL_GUARDED_BY(lock) = nullptr;
  unsigned int count QEL_GUARDED_BY(lock) = 0;
  std::size_t maxsize;
  unsigned int cleaninginterval;
  qel_stdtime_t lastclean;
  qel_timermgr_t *timermgr;  // whose clock the cleaning interval runs on (null: the wall clock)
};

namespace {

unsigned int keyhash(const dns_name_t *name, int kind, dns_rdatatype_t qtype) {
  // The type is shifted into the bits that pick the bucket: for one name and kind, types 1 and 28
  // mix in 8 and 224, so they land in different buckets. Equal hashes are still possible, hence
  // the full comparison in findslot.
  return dns_name_hash(name, false) ^ ((unsigned int)kind * 0x9e3779b1u) ^ ((unsigned int)qtype << 3);
}

// A missing neighbour means e is at that end of the list, so the cache's own end pointer moves
// instead.
void lru_unlink(dns_acache_t *ac, acentry *e) QEL_REQUIRES(ac->lock) {
  if (e->newer != nullptr)
    e->newer->older = e->older;
  else
    ac->newest = e->older;
  if (e->older != nullptr)
    e->older->newer = e->newer;
  else
    ac->oldest = e->newer;
  e->newer = e->older = nullptr;
}

void lru_push(dns_acache_t *ac, acentry *e) QEL_REQUIRES(ac->lock) {
  e->newer = nullptr;
  e->older = ac->newest;
  if (ac->newest != nullptr)
    ac->newest->newer = e;
  else
    ac->oldest = e;
  ac->newest = e;
}

// Returns the address of the link rather than the entry, so a caller can unlink in place. With no
// match it is the null link ending the chain, never a null pointer. The result goes stale once any
// entry of that chain is removed.
acentry **findslot(dns_acache_t *ac, const dns_name_t *name, int kind, dns_rdatatype_t qtype, unsigned int hash)
    QEL_REQUIRES(ac->lock) {
  acentry **pp = &ac->buckets[hash % kBuckets];
  for (; *pp != nullptr; pp = &(*pp)->hnext) {
    acentry *e = *pp;
    if (e->hash == hash && e->kind == kind && e->qtype == qtype && dns_name_equal(dns_fixedname_name(&e->key), name))
      return pp;
  }
  return pp;
}

// The entry must already be out of the chain and the list. Sets go first and the database
// reference after node and version, because releasing those two still needs e->db.
void entry_free(dns_acache_t *ac, acentry *e) QEL_REQUIRES(ac->lock) {
  for (unsigned int i = 0; i < e->nsets; i++)
    if (dns_rdataset_isassociated(&e->sets[i])) dns_rdataset_disassociate(&e->sets[i]);
  if (e->node != nullptr) dns_db_detachnode(e->db, &e->node);
  if (e->version != nullptr) dns_db_closeversion(e->db, &e->version, false);
  if (e->db != nullptr) dns_db_detach(&e->db);
  if (e->zone != nullptr) dns_zone_detach(&e->zone);
  e->~acentry();
  qel_mem_put(ac->mctx, e, sizeof(*e));
}

// Unlinks *pp (the table slot holding e) and frees it.
void entry_remove(dns_acache_t *ac, acentry **pp) QEL_REQUIRES(ac->lock) {
  acentry *e = *pp;
  *pp = e->hnext;
  lru_unlink(ac, e);
  ac->count--;
  entry_free(ac, e);
}

// Counts the entry about to be added: with a limit of ten entries' size and ten present, one is
// evicted, so the insertion ends at ten. Only the entry structures are measured, not the data they
// refer to.
void make_room(dns_acache_t *ac) QEL_REQUIRES(ac->lock) {
  if (ac->maxsize == 0) return;
  while (ac->oldest != nullptr && (std::size_t)(ac->count + 1) * sizeof(acentry) > ac->maxsize) {
    acentry *e = ac->oldest;
    acentry **pp = findslot(ac, dns_fixedname_name(&e->key), e->kind, e->qtype, e->hash);
    // Holds because insertion replaces an entry with the same key, so a key has at most one entry.
    INSIST(*pp == e);
    entry_remove(ac, pp);
  }
}

// Is the entry's data still what its zone serves? (Negative entries without a
// database always are.)
bool entry_current(acentry *e) {
  if (e->db == nullptr) return true;
  if (e->zone != nullptr) {
    dns_db_t *zdb = nullptr;
    if (dns_zone_getdb(e->zone, &zdb) != QEL_R_SUCCESS) return false;
    // Comparing addresses is enough: the entry's reference keeps its database alive, so a newer
    // one cannot reuse the address. The version check below relies on the same.
    const bool same = zdb == e->db;
    dns_db_detach(&zdb);
    if (!same) return false;
  }
  if (e->version == nullptr) return true;
  dns_dbversion_t *current = nullptr;
  dns_db_currentversion(e->db, &current);
  const bool same = current == e->version;
  dns_db_closeversion(e->db, &current, false);
  return same;
}

qel_stdtime_t seconds_now(const dns_acache_t *ac) {
  qel_stdtime_t now;
  if (ac->timermgr == nullptr) {
    qel_stdtime_get(&now);
    return now;
  }
  qel_time_t t;
  qel_timermgr_now(ac->timermgr, &t);
  return qel_time_seconds(&t);
}

// Every cleaning interval, entries whose zone has moved on are dropped, so
// that they do not keep old versions alive until they are looked at again.
// not yet: a timer of its own; the first insertion after the interval runs it.
void clean(dns_acache_t *ac) QEL_REQUIRES(ac->lock) {
  if (ac->cleaninginterval == 0) return;
  qel_stdtime_t now = seconds_now(ac);
  // With an interval of 60 and the last sweep at 1000, an insertion at 1059 does nothing and one
  // at 1060 sweeps.
  if (now - ac->lastclean < ac->cleaninginterval) return;
  ac->lastclean = now;
  for (auto &b : ac->buckets) {
    acentry **pp = &b;
    while (*pp != nullptr) {
      // After a removal pp stays put, since entry_remove has already stored the next entry in that
      // link.
      if (entry_current(*pp))
        pp = &(*pp)->hnext;
      else
        entry_remove(ac, pp);
    }
  }
}

}  // namespace

qel_result_t dns_acache_create(dns_acache_t **acachep, qel_mem_t *mctx, qel_taskmgr_t *, qel_timermgr_t *timermgr) {
  REQUIRE(acachep != nullptr && *acachep == nullptr && mctx != nullptr);
  auto *ac = qel_mem_new<dns_acache_t>(mctx);
  if (ac == nullptr) return QEL_R_NOMEMORY;
  qel_mem_attach(mctx, &ac->mctx);
  ac->references.store(1);
  ac->maxsize = 0;
  ac->cleaninginterval = 0;
  ac->timermgr = timermgr;
  // Must follow the timermgr assignment, as seconds_now picks its clock from it; later sweeps
  // measure from this moment on the same clock.
  ac->lastclean = seconds_now(ac);
  ac->magic = DNS_ACACHE_MAGIC;
  *acachep = ac;
  return QEL_R_SUCCESS;
}

void dns_acache_attach(dns_acache_t *source, dns_acache_t **targetp) {
  REQUIRE(QEL_MAGIC_VALID(source, DNS_ACACHE_MAGIC) && targetp != nullptr && *targetp == nullptr);
  source->references.fetch_add(1);
  *targetp = source;
}

void dns_acache_detach(dns_acache_t **acachep) {
  REQUIRE(acachep != nullptr && QEL_MAGIC_VALID(*acachep, DNS_ACACHE_MAGIC));
  dns_acache_t *ac = *acachep;
  *acachep = nullptr;
  // fetch_sub gives the count before the decrement, so 1 marks the last holder.
  if (ac->references.fetch_sub(1) != 1) return;
  // Has to run before the magic is cleared, because the flush checks it.
  dns_acache_flush(ac);
  ac->magic = 0;
  qel_mem_deleteanddetach(ac);
}

void dns_acache_setcleaninginterval(dns_acache_t *acache, unsigned int t) {
  REQUIRE(QEL_MAGIC_VALID(acache, DNS_ACACHE_MAGIC));
  qel::lock_guard g(acache->lock);
  acache->cleaninginterval = t;
}

void dns_acache_setcachesize(dns_acache_t *acache, std::size_t size) {
  REQUIRE(QEL_MAGIC_VALID(acache, DNS_ACACHE_MAGIC));
  qel::lock_guard g(acache->lock);
  acache->maxsize = size;
  if (size != 0) {
    // Unlike make_room, no newcomer is counted: twelve entries under a limit of ten lose the two
    // oldest at once.
    while (acache->oldest != nullptr && (std::size_t)acache->count * sizeof(acentry) > size) {
      acentry *e = acache->oldest;
      entry_remove(acache, findslot(acache, dns_fixedname_name(&e->key), e->kind, e->qtype, e->hash));
    }
  }
}

void dns_acache_flush(dns_acache_t *acache) {
  REQUIRE(QEL_MAGIC_VALID(acache, DNS_ACACHE_MAGIC));
  qel::lock_guard g(acache->lock);
  // b is a reference to the bucket head, which each removal advances to the next entry.
  for (auto &b : acache->buckets)
    while (b != nullptr) entry_remove(acache, &b);
}

unsigned int dns_acache_count(dns_acache_t *acache) {
  REQUIRE(QEL_MAGIC_VALID(acache, DNS_ACACHE_MAGIC));
  qel::lock_guard g(acache->lock);
  return acache->count;
}

// On success the caller owns the references in the output pointers, and the sets hang on fname. A
// negative entry also succeeds, with nodep null and fname untouched. The lock is held throughout,
// since another thread could otherwise free the entry while it is being copied.
qel_result_t dns_rdataset_getadditional(dns_rdataset_t *, int type, dns_rdatatype_t qtype, dns_acache_t *acache,
                                        const dns_name_t *name, dns_zone_t **zonep, dns_db_t **dbp,
                                        dns_dbversion_t **versionp, dns_dbnode_t **nodep, dns_name_t *fname,
                                        dns_message_t *msg, std::uint32_t) {
  REQUIRE(QEL_MAGIC_VALID(acache, DNS_ACACHE_MAGIC) && name != nullptr);
  REQUIRE(zonep != nullptr && *zonep == nullptr && dbp != nullptr && *dbp == nullptr);
  REQUIRE(versionp != nullptr && *versionp == nullptr && nodep != nullptr && *nodep == nullptr);
  REQUIRE(fname != nullptr && msg != nullptr);
  qel::lock_guard g(acache->lock);
  const unsigned int hash = keyhash(name, type, qtype);
  acentry *e = *findslot(acache, name, type, qtype, hash);
  if (e == nullptr) return QEL_R_NOTFOUND;

  // The sets first: a message that cannot lend them makes this a miss.
  dns_rdataset_t *lent[kMaxSets] = {};
  for (unsigned int i = 0; i < e->nsets; i++) {
    if (dns_message_gettemprdataset(msg, &lent[i]) != QEL_R_SUCCESS) {
      // If the third set cannot be borrowed, the first two go back to the message.
      for (unsigned int j = 0; j < i; j++) dns_message_puttemprdataset(msg, &lent[j]);
      return QEL_R_NOTFOUND;
    }
    dns_rdataset_init(lent[i]);
  }
  if (e->node != nullptr && dns_name_copy(dns_fixedname_name(&e->found), fname, nullptr) != QEL_R_SUCCESS) {
    for (unsigned int j = 0; j < e->nsets; j++) dns_message_puttemprdataset(msg, &lent[j]);
    return QEL_R_NOTFOUND;
  }
  // Nothing from here on reports failure, so a miss leaves fname's list and the output pointers as
  // they were.
  for (unsigned int i = 0; i < e->nsets; i++) {
    dns_rdataset_clone(&e->sets[i], lent[i]);
    dns_message_appendset(fname, lent[i]);
  }
  if (e->zone != nullptr) dns_zone_attach(e->zone, zonep);
  if (e->db != nullptr) {
    dns_db_attach(e->db, dbp);
    if (e->version != nullptr) dns_db_attachversion(e->db, e->version, versionp);
    if (e->node != nullptr) dns_db_attachnode(e->db, e->node, nodep);
  }
  lru_unlink(acache, e);
  lru_push(acache, e);
  return QEL_R_SUCCESS;
}

// Builds the whole entry before taking the lock, keeping the copying and cloning out of other
// threads' way. An existing entry for the key is replaced, even if it was still current.
qel_result_t dns_rdataset_setadditional(dns_rdataset_t *, int type, dns_rdatatype_t qtype, dns_acache_t *acache,
                                        const dns_name_t *name, dns_zone_t *zone, dns_db_t *db,
                                        dns_dbversion_t *version, dns_dbnode_t *node, const dns_name_t *fname) {
  REQUIRE(QEL_MAGIC_VALID(acache, DNS_ACACHE_MAGIC) && name != nullptr);
  REQUIRE(node == nullptr || (db != nullptr && fname != nullptr));
  auto *e = static_cast<acentry *>(qel_mem_get(acache->mctx, sizeof(acentry)));
  if (e == nullptr) return QEL_R_NOMEMORY;
  new (e) acentry();
  dns_name_t *key = dns_fixedname_initname(&e->key);
  dns_name_t *found = dns_fixedname_initname(&e->found);
  if (dns_name_copy(name, key, nullptr) != QEL_R_SUCCESS ||
      (node != nullptr && dns_name_copy(fname, found, nullptr) != QEL_R_SUCCESS)) {
    // No references have been taken yet, so destroying and freeing the memory is enough.
    e->~acentry();
    qel_mem_put(acache->mctx, e, sizeof(*e));
    return QEL_R_FAILURE;
  }
  e->kind = type;
  e->qtype = qtype;
  e->hash = keyhash(name, type, qtype);
  if (zone != nullptr) dns_zone_attach(zone, &e->zone);
  if (db != nullptr) {
    dns_db_attach(db, &e->db);
    if (version != nullptr) dns_db_attachversion(db, version, &e->version);
    if (node != nullptr) dns_db_attachnode(db, node, &e->node);
  }
  if (node != nullptr) {
    // Clones the sets listed on fname, stopping when the array is full.
    for (dns_rdataset_t *s = fname->list.head; s != nullptr && e->nsets < kMaxSets; s = s->link.next) {
      dns_rdataset_init(&e->sets[e->nsets]);
      dns_rdataset_clone(s, &e->sets[e->nsets]);
      e->nsets++;
    }
  }

  qel::lock_guard g(acache->lock);
  acentry **pp = findslot(acache, key, type, qtype, e->hash);
  if (*pp != nullptr) entry_remove(acache, pp);
  // Sweeping before making room lets outdated entries go first, which may spare current ones from
  // eviction.
  clean(acache);
  make_room(acache);
  // The slot found earlier may lie inside an entry that the sweep or the eviction has just freed,
  // so insertion starts again from the bucket head.
  pp = &acache->buckets[e->hash % kBuckets];
  e->hnext = *pp;
  *pp = e;
  lru_push(acache, e);
  acache->count++;
  return QEL_R_SUCCESS;
}

// Drops the entry for one key; a key that is not cached is no error.
void dns_rdataset_putadditional(dns_acache_t *acache, dns_rdataset_t *, int type, dns_rdatatype_t qtype,
                                const dns_name_t *name) {
  REQUIRE(QEL_MAGIC_VALID(acache, DNS_ACACHE_MAGIC) && name != nullptr);
  qel::lock_guard g(acache->lock);
  acentry **pp = findslot(acache, name, type, qtype, keyhash(name, type, qtype));
  if (*pp != nullptr) entry_remove(acache, pp);
}

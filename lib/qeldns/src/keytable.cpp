// Trust-anchor key tables on the name tree.
#include <dns/fixedname.h>
#include <dns/keytable.h>
#include <dns/rbt.h>
#include <dns/result.h>
#include <dns/secalg.h>
#include <dst/dst.h>
#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/thread_annotations.h>

#include <atomic>
#include <memory>
#include <new>
#include <vector>

// Maps domain names to the DNSSEC keys that anchor validation there, and answers whether a name
// lies at or below such a point. Each node of the name tree holds a list of keys, some fixed and
// some marked managed; the key state code replaces the managed ones through
// dns_keytable_replacemanaged as keys come and go. Lookups and walks hold the table's lock shared,
// while changes hold it exclusively. The table owns one reference to each key stored in it and is
// itself reference counted, so it goes away with its last holder.
#define KEYTABLE_MAGIC QEL_MAGIC('K', 'T', 'b', 'l')
#define KEYTABLE_VALID(k) QEL_MAGIC_VALID(k, KEYTABLE_MAGIC)

namespace {

struct keyentry {
  dst_key_t *key;
  // Decides what dns_keytable_replacemanaged may drop: entries with true are freed and replaced,
  // the others survive. The dump prints false as "trusted".
  bool managed;
};
struct keynode {
  std::vector<keyentry> keys;
  // A managed trust point whose keys were all revoked or removed: kept, so
  // that answers below it stay secure-required (bogus) instead of insecure.
  bool managedpoint = false;
};

// The tree calls this for a node's data when the name is deleted or the tree destroyed. keyentry
// has no destructor, so the key references must be freed here by hand before the node.
void node_deleter(void *data, void *) {
  auto *n = static_cast<keynode *>(data);
  for (auto &e : n->keys) dst_key_free(&e.key);
  delete n;
}

}  // namespace

struct dns_keytable {
  unsigned int magic = 0;
  qel_mem_t *mctx = nullptr;
  // Starts at 1, the reference handed to the caller of dns_keytable_create.
  std::atomic<unsigned int> refs{1};
  qel::shared_mutex lock;
  dns_rbt_t *table QEL_GUARDED_BY(lock) = nullptr;
};

qel_result_t dns_keytable_create(qel_mem_t *mctx, dns_keytable_t **keytablep) {
  REQUIRE(keytablep != nullptr && *keytablep == nullptr);
  dns_keytable_t *kt = nullptr;
  try {
    kt = qel_mem_new<dns_keytable_t>(mctx);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  if (kt == nullptr) return QEL_R_NOMEMORY;
  qel_result_t r = dns_rbt_create(mctx, node_deleter, nullptr, &kt->table);
  if (r != QEL_R_SUCCESS) {
    qel_mem_delete(mctx, kt);
    return r;
  }
  qel_mem_attach(mctx, &kt->mctx);
  // Set last, so that the validity checks accept a table only once its tree and memory context are
  // in place.
  kt->magic = KEYTABLE_MAGIC;
  *keytablep = kt;
  return QEL_R_SUCCESS;
}

void dns_keytable_attach(dns_keytable_t *source, dns_keytable_t **targetp) {
  REQUIRE(KEYTABLE_VALID(source));
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  source->refs.fetch_add(1);
  *targetp = source;
}

void dns_keytable_detach(dns_keytable_t **keytablep) {
  REQUIRE(keytablep != nullptr && KEYTABLE_VALID(*keytablep));
  dns_keytable_t *kt = *keytablep;
  *keytablep = nullptr;
  // fetch_sub returns the count before the subtraction: with two holders the first detach sees 2
  // and returns, the second sees 1 and tears down. No lock is needed then, since no other holder
  // is left.
  if (kt->refs.fetch_sub(1) != 1) return;
  dns_rbt_destroy(&kt->table);
  kt->magic = 0;
  qel_mem_deleteanddetach(kt);
}

namespace {

// The node of name, made when missing (with the write lock held).
qel_result_t getnode(dns_keytable_t *kt, const dns_name_t *name, keynode **nodep) QEL_REQUIRES(kt->lock) {
  void *data = nullptr;
  // Only an exact match counts here. A partial match means that just an ancestor exists, so the
  // name still gets a node of its own.
  qel_result_t r = dns_rbt_findname(kt->table, name, 0, nullptr, &data);
  if (r == QEL_R_SUCCESS && data != nullptr) {
    *nodep = static_cast<keynode *>(data);
    return QEL_R_SUCCESS;
  }
  auto owned = std::make_unique<keynode>();
  // The tree takes ownership only on success; until release() the unique_ptr frees the new node if
  // the insertion fails.
  r = dns_rbt_addname(kt->table, name, owned.get());
  if (r != QEL_R_SUCCESS) return r;
  *nodep = owned.release();
  return QEL_R_SUCCESS;
}

}  // namespace

// Takes over the caller's key reference on success and sets *keyp to null, also when the key was
// already present. On failure *keyp is untouched and the caller still owns the key.
qel_result_t dns_keytable_add(dns_keytable_t *kt, bool managed, dst_key_t **keyp) {
  REQUIRE(KEYTABLE_VALID(kt));
  REQUIRE(keyp != nullptr && *keyp != nullptr);
  dst_key_t *key = *keyp;
  const dns_name_t *name = dst_key_name(key);
  qel::unique_lock g(kt->lock);
  keynode *node = nullptr;
  try {
    qel_result_t r = getnode(kt, name, &node);
    if (r != QEL_R_SUCCESS) return r;
    for (const auto &e : node->keys) {
      // A duplicate is freed and the existing entry keeps its managed flag, whatever the new call
      // asked for.
      if (dst_key_compare(e.key, key)) {
        *keyp = nullptr;
        dst_key_free(&key);
        return QEL_R_SUCCESS;
      }
    }
    node->keys.push_back({key, managed});
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  *keyp = nullptr;
  return QEL_R_SUCCESS;
}

qel_result_t dns_keytable_find(dns_keytable_t *kt, const dns_name_t *keyname, dns_secalg_t algorithm,
                               std::uint16_t tag, dst_key_t **keyp) {
  REQUIRE(KEYTABLE_VALID(kt));
  REQUIRE(keyp != nullptr && *keyp == nullptr);
  qel::shared_lock g(kt->lock);
  void *data = nullptr;
  if (dns_rbt_findname(kt->table, keyname, 0, nullptr, &data) != QEL_R_SUCCESS || data == nullptr)
    return QEL_R_NOTFOUND;
  for (const auto &e : static_cast<keynode *>(data)->keys) {
    if (dst_key_alg(e.key) == algorithm && dst_key_id(e.key) == tag) {
      // The caller gets its own reference, so the key outlives the lock and a later replacement in
      // the table.
      dst_key_attach(e.key, keyp);
      return QEL_R_SUCCESS;
    }
  }
  return QEL_R_NOTFOUND;
}

// Visits the keys of exactly this name until visit returns true. Success means the name has a
// node, even one without keys, so a caller that needs to know whether a key exists must note it in
// visit, as publish does. The keys are borrowed, and visit must not change the table, whose lock
// is held.
qel_result_t dns_keytable_forkeys(dns_keytable_t *kt, const dns_name_t *keyname, dns_keytable_visit_t visit,
                                  void *arg) {
  REQUIRE(KEYTABLE_VALID(kt));
  REQUIRE(visit != nullptr);
  qel::shared_lock g(kt->lock);
  void *data = nullptr;
  if (dns_rbt_findname(kt->table, keyname, 0, nullptr, &data) != QEL_R_SUCCESS || data == nullptr)
    return QEL_R_NOTFOUND;
  for (const auto &e : static_cast<keynode *>(data)->keys)
    if (visit(e.key, arg)) break;
  return QEL_R_SUCCESS;
}

qel_result_t dns_keytable_finddeepestmatch(dns_keytable_t *kt, const dns_name_t *name, dns_name_t *foundname) {
  REQUIRE(KEYTABLE_VALID(kt));
  qel::shared_lock g(kt->lock);
  void *data = nullptr;
  qel_result_t r = dns_rbt_findname(kt->table, name, 0, foundname, &data);
  // A partial match is an ancestor of name, which is the wanted answer. Keys are not looked at, so
  // a managed point left without keys matches too.
  if (r == QEL_R_SUCCESS || r == DNS_R_PARTIALMATCH) return QEL_R_SUCCESS;
  return QEL_R_NOTFOUND;
}

qel_result_t dns_keytable_issecuredomain(dns_keytable_t *kt, const dns_name_t *name, bool *wantdnssec) {
  REQUIRE(KEYTABLE_VALID(kt) && wantdnssec != nullptr);
  qel::shared_lock g(kt->lock);
  void *data = nullptr;
  qel_result_t r = dns_rbt_findname(kt->table, name, 0, nullptr, &data);
  *wantdnssec = (r == QEL_R_SUCCESS || r == DNS_R_PARTIALMATCH) && data != nullptr &&
                (!static_cast<keynode *>(data)->keys.empty() || static_cast<keynode *>(data)->managedpoint);
  return QEL_R_SUCCESS;
}

qel_result_t dns_keytable_deletekeynode(dns_keytable_t *kt, const dns_name_t *keyname) {
  REQUIRE(KEYTABLE_VALID(kt));
  qel::unique_lock g(kt->lock);
  void *data = nullptr;
  if (dns_rbt_findname(kt->table, keyname, 0, nullptr, &data) != QEL_R_SUCCESS) return QEL_R_NOTFOUND;
  // Drops the node with all its keys, managed or not, and its managedpoint mark. The false leaves
  // names below it in place.
  return dns_rbt_deletename(kt->table, keyname, false);
}

// Swaps the managed keys of the name for the given ones and leaves the others alone. On success
// every slot of keys is null, its key stored or freed; on failure the caller still owns them all.
qel_result_t dns_keytable_replacemanaged(dns_keytable_t *kt, const dns_name_t *keyname, dst_key_t **keys,
                                        unsigned int nkeys) {
  REQUIRE(KEYTABLE_VALID(kt));
  REQUIRE(nkeys == 0 || keys != nullptr);
  qel::unique_lock g(kt->lock);
  keynode *node = nullptr;
  try {
    qel_result_t r = getnode(kt, keyname, &node);
    if (r != QEL_R_SUCCESS) return r;
    std::vector<keyentry> kept;
    // Room for the worst case is taken before any key is freed, so the later push_back calls
    // cannot reallocate or throw. With 3 old entries and 2 new keys it reserves 5.
    kept.reserve(node->keys.size() + nkeys);
    for (auto &e : node->keys) {
      if (e.managed)
        dst_key_free(&e.key);
      else
        kept.push_back(e);
    }
    // After the swap kept holds the old entries; dropping them frees no key, as the surviving
    // pointers were copied and the managed ones already released.
    node->keys.swap(kept);
    for (unsigned int i = 0; i < nkeys; i++) {
      bool dup = false;
      // Compares with the surviving keys and with those added earlier in this loop. A new key
      // equal to a fixed one is dropped, and the entry stays unmanaged.
      for (const auto &e : node->keys)
        if (dst_key_compare(e.key, keys[i])) dup = true;
      if (dup)
        dst_key_free(&keys[i]);
      else
        node->keys.push_back({keys[i], true});
      keys[i] = nullptr;
    }
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  // Set even when nkeys is 0, which is how a name without a valid key keeps requiring validation.
  node->managedpoint = true;
  return QEL_R_SUCCESS;
}

bool dns_keytable_ismanaged(dns_keytable_t *kt, const dns_name_t *keyname) {
  REQUIRE(KEYTABLE_VALID(kt));
  qel::shared_lock g(kt->lock);
  void *data = nullptr;
  if (dns_rbt_findname(kt->table, keyname, 0, nullptr, &data) != QEL_R_SUCCESS || data == nullptr) return false;
  auto *node = static_cast<keynode *>(data);
  // Covers a point with no managed entry left; the loop below covers keys added as managed before
  // any replacement.
  if (node->managedpoint) return true;
  for (const auto &e : node->keys)
    if (e.managed) return true;
  return false;
}

namespace {

// Calls f for each name that has data, passing over tree nodes without any. A result other than
// success from f ends the walk and is returned as it is. The caller holds the lock throughout.
template <typename F>
qel_result_t walk(dns_keytable_t *kt, F f) QEL_REQUIRES_SHARED(kt->lock) {
  dns_rbtnodechain_t chain;
  dns_rbtnodechain_init(&chain, kt->mctx);
  qel_result_t r = dns_rbtnodechain_first(&chain, kt->table, nullptr, nullptr);
  // DNS_R_NEWORIGIN also means a valid position, reached by crossing into another level of the
  // tree, so the walk must go on.
  while (r == QEL_R_SUCCESS || r == DNS_R_NEWORIGIN) {
    dns_rbtnode_t *node = nullptr;
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_initname(&fn);
    if (dns_rbtnodechain_current(&chain, nullptr, nullptr, &node) == QEL_R_SUCCESS && node->data != nullptr &&
        dns_rbt_fullnamefromnode(node, name) == QEL_R_SUCCESS) {
      qel_result_t fr = f(name, static_cast<keynode *>(node->data));
      if (fr != QEL_R_SUCCESS) {
        dns_rbtnodechain_invalidate(&chain);
        return fr;
      }
    }
    r = dns_rbtnodechain_next(&chain, nullptr, nullptr);
  }
  dns_rbtnodechain_invalidate(&chain);
  // Running out of names, or an empty tree, is the normal end.
  return (r == QEL_R_NOMORE || r == QEL_R_NOTFOUND) ? QEL_R_SUCCESS : r;
}

}  // namespace

unsigned int dns_keytable_count(dns_keytable_t *kt) {
  REQUIRE(KEYTABLE_VALID(kt));
  qel::shared_lock g(kt->lock);
  unsigned int n = 0;
  (void)walk(kt, [&](const dns_name_t *, keynode *node) {
    // Counts keys, not names: a managed point without keys adds 0.
    n += (unsigned int)node->keys.size();
    return QEL_R_SUCCESS;
  });
  return n;
}

qel_result_t dns_keytable_dump(dns_keytable_t *kt, std::FILE *fp) {
  REQUIRE(KEYTABLE_VALID(kt) && fp != nullptr);
  qel::shared_lock g(kt->lock);
  return walk(kt, [&](const dns_name_t *name, keynode *node) {
    char ntext[DNS_NAME_FORMATSIZE], alg[32];
    dns_name_format(name, ntext, sizeof(ntext));
    if (node->keys.empty() && node->managedpoint)
      return std::fprintf(fp, "%s ; managed, no valid key\n", ntext) < 0 ? QEL_R_IOERROR : QEL_R_SUCCESS;
    for (const auto &e : node->keys) {
      dns_secalg_format((dns_secalg_t)dst_key_alg(e.key), alg, sizeof(alg));
      if (std::fprintf(fp, "%s/%s/%u ; %s\n", ntext, alg, (unsigned int)dst_key_id(e.key),
                       e.managed ? "managed" : "trusted") < 0)
        return QEL_R_IOERROR;
    }
    return QEL_R_SUCCESS;
  });
}

// Visits each managed name with its managed keys, or with a count of 0 when none is left. The
// array and its keys are borrowed for the call, and visit must not change the table; reconcile
// copies the data out and publishes after the walk.
void dns_keytable_formanaged(dns_keytable_t *kt, dns_keytable_namevisit_t visit, void *arg) {
  REQUIRE(KEYTABLE_VALID(kt) && visit != nullptr);
  qel::shared_lock g(kt->lock);
  (void)walk(kt, [&](const dns_name_t *name, keynode *node) {
    std::vector<dst_key_t *> keys;
    for (const auto &e : node->keys)
      if (e.managed) keys.push_back(e.key);
    // A true from visit becomes QEL_R_NOMORE, which merely stops the walk; the result is
    // discarded.
    if ((node->managedpoint || !keys.empty()) && visit(name, keys.data(), (unsigned int)keys.size(), arg))
      return QEL_R_NOMORE;
    return QEL_R_SUCCESS;
  });
}

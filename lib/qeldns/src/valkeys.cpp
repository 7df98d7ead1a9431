// Parsed DNSKEYs kept across validations. Turning a key's wire form into a
// usable public key costs about as much as checking a signature with it, and
// the keys of a zone sign every answer from it, so each key is parsed once.
// A key is a function of its owner, class and data alone, which form the
// entry's key; what a remote zone can make us keep is bounded by the limit.
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/validator.h>
#include <dst/dst.h>
#include <qel/assertions.h>
#include <qel/buffer.h>
#include <qel/mem.h>
#include <qel/thread_annotations.h>

#include <new>
#include <string>
#include <unordered_map>

struct dns_valkeycache {
  qel_mem_t *mctx = nullptr;
  unsigned int maxkeys = 0;
  qel::mutex lock;
  std::unordered_map<std::string, dst_key_t *> keys QEL_GUARDED_BY(lock);

  void clear() QEL_REQUIRES(lock) {
    for (auto &[k, key] : keys) dst_key_free(&key);
    keys.clear();
  }
};

qel_result_t dns_valkeycache_create(qel_mem_t *mctx, unsigned int maxkeys, dns_valkeycache_t **cachep) {
  REQUIRE(mctx != nullptr && maxkeys > 0);
  REQUIRE(cachep != nullptr && *cachep == nullptr);
  auto *c = qel_mem_new<dns_valkeycache_t>(mctx);
  if (c == nullptr) return QEL_R_NOMEMORY;
  qel_mem_attach(mctx, &c->mctx);
  c->maxkeys = maxkeys;
  *cachep = c;
  return QEL_R_SUCCESS;
}

void dns_valkeycache_destroy(dns_valkeycache_t **cachep) {
  REQUIRE(cachep != nullptr && *cachep != nullptr);
  dns_valkeycache_t *c = *cachep;
  *cachep = nullptr;
  {
    qel::lock_guard g(c->lock);
    c->clear();
  }
  qel_mem_deleteanddetach(c);
}

qel_result_t dns_valkeycache_get(dns_valkeycache_t *cache, const dns_name_t *owner, const dns_rdata_t *rdata,
                                 dst_key_t **keyp) {
  REQUIRE(cache != nullptr && owner != nullptr && rdata != nullptr);
  REQUIRE(keyp != nullptr && *keyp == nullptr);
  // The owner in lower case (its wire form delimits itself), the class, the data.
  dns_fixedname_t fn;
  dns_name_t *lc = dns_fixedname_initname(&fn);
  qel_result_t r = dns_name_downcase(owner, lc, nullptr);
  if (r != QEL_R_SUCCESS) return r;
  std::string id;
  try {
    id.assign(reinterpret_cast<const char *>(lc->ndata), lc->length);
    id.push_back(static_cast<char>(rdata->rdclass >> 8));
    id.push_back(static_cast<char>(rdata->rdclass & 0xff));
    id.append(reinterpret_cast<const char *>(rdata->data), rdata->length);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  {
    qel::lock_guard g(cache->lock);
    auto it = cache->keys.find(id);
    if (it != cache->keys.end()) {
      dst_key_attach(it->second, keyp);
      return QEL_R_SUCCESS;
    }
  }
  // Parsed outside the lock; a key another thread parsed meanwhile wins.
  qel_buffer_t b;
  qel_buffer_init(&b, rdata->data, rdata->length);
  qel_buffer_add(&b, rdata->length);
  dst_key_t *key = nullptr;
  r = dst_key_fromdns(owner, rdata->rdclass, &b, cache->mctx, &key);
  if (r != QEL_R_SUCCESS) return r;
  qel::lock_guard g(cache->lock);
  auto it = cache->keys.find(id);
  if (it != cache->keys.end()) {
    dst_key_free(&key);
    dst_key_attach(it->second, keyp);
    return QEL_R_SUCCESS;
  }
  // Full: start over (keys in use hold references of their own).
  if (cache->keys.size() >= cache->maxkeys) cache->clear();
  try {
    cache->keys.emplace(std::move(id), key);
  } catch (const std::bad_alloc &) {
    *keyp = key;  // used once, not kept
    return QEL_R_SUCCESS;
  }
  dst_key_attach(key, keyp);
  return QEL_R_SUCCESS;
}

// The process-wide keyed hash: FNV-1a over 64 bits from a random offset,
// with a final avalanche so that the low bits (the table index) depend on
// every input byte.  The key is drawn once, at the first create, init or
// hash, and never changes: a table filled before qel_hash_create keeps
// finding its entries afterwards.
#include <qel/hash.h>

#include <qel/assertions.h>
#include <qel/random.h>
#include <qel/result.h>
#include <qel/thread_annotations.h>

#include <sys/random.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace {

qel::mutex hash_lock;
bool hash_created QEL_GUARDED_BY(hash_lock) = false;
unsigned int hash_limit_value QEL_GUARDED_BY(hash_lock) = 0;
std::once_flag key_once;
uint64_t hash_key = 0;

// Eight bytes straight from the kernel's generator, which seeds the crypto
// library's own: the same quality, without the library's first-use set-up
// (some 1.5 ms, before a tool can begin its work). Where the kernel has no
// such call, the library's generator draws them.
uint64_t key() {
  std::call_once(key_once, [] {
    if (getrandom(&hash_key, sizeof(hash_key), 0) != (ssize_t)sizeof(hash_key)) qel_random_buf(&hash_key, sizeof(hash_key));
  });
  return hash_key;
}

}  // namespace

qel_result_t qel_hash_create(qel_mem_t *mctx, qel_entropy_t *entropy, unsigned int limit) {
  REQUIRE(mctx != nullptr);
  (void)entropy;  // the key comes from the same system generator the pool feeds
  (void)key();
  qel::lock_guard g(hash_lock);
  if (hash_created) return QEL_R_EXISTS;
  hash_limit_value = limit;
  hash_created = true;
  return QEL_R_SUCCESS;
}

void qel_hash_init(void) { (void)key(); }

void qel_hash_destroy(void) {
  qel::lock_guard g(hash_lock);
  hash_created = false;
  hash_limit_value = 0;
}

unsigned int qel_hash_limit(void) {
  qel::lock_guard g(hash_lock);
  return hash_limit_value;
}

unsigned int qel_hash_calc(const unsigned char *data, unsigned int length, bool case_sensitive) {
  REQUIRE(data != nullptr || length == 0);
  uint64_t h = key() ^ 0xcbf29ce484222325ull;
  for (unsigned int i = 0; i < length; i++) {
    unsigned char c = data[i];
    if (!case_sensitive && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
    h = (h ^ c) * 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return static_cast<unsigned int>(h);
}

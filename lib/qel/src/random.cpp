// Random numbers on RAND_bytes.
#include <qel/random.h>

#include <qel/assertions.h>

#include <openssl/rand.h>

#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

void qel_random_buf(void *buf, size_t length) {
  REQUIRE(buf != nullptr || length == 0);
  auto *p = static_cast<unsigned char *>(buf);
  while (length > 0) {
    int n = length > INT_MAX ? INT_MAX : static_cast<int>(length);
    RUNTIME_CHECK(RAND_bytes(p, n) == 1);
    p += n;
    length -= static_cast<size_t>(n);
  }
}

namespace {

// Draws come from the generator a block at a time, kept per thread: a draw
// then costs a few of its bytes, not a call into it (a call costs as much as
// some 2 KiB of output: with blocks of 4 KiB a draw costs a sixth of what it
// did with 256 bytes). A forked child refills before its first draw, so it
// never hands out what its parent draws too.
std::atomic<unsigned int> fork_generation{1};

struct randblock {
  unsigned char bytes[4096];
  unsigned int used = sizeof(bytes);
  unsigned int generation = 0;
};

thread_local randblock randbytes;

}  // namespace

uint32_t qel_random_get(void) {
  static std::once_flag atfork;
  std::call_once(atfork, [] {
    (void)pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
  });
  randblock &b = randbytes;
  unsigned int generation = fork_generation.load(std::memory_order_relaxed);
  if (b.used + sizeof(uint32_t) > sizeof(b.bytes) || b.generation != generation) {
    qel_random_buf(b.bytes, sizeof(b.bytes));
    b.used = 0;
    b.generation = generation;
  }
  uint32_t v;
  std::memcpy(&v, b.bytes + b.used, sizeof(v));
  b.used += sizeof(v);
  return v;
}

uint32_t qel_random_uniform(uint32_t upper_bound) {
  if (upper_bound < 2) return 0;
  // Reject the values below 2^32 mod upper_bound so that every residue is equally likely.
  uint32_t min = static_cast<uint32_t>(-upper_bound) % upper_bound;
  for (;;) {
    uint32_t r = qel_random_get();
    if (r >= min) return r % upper_bound;
  }
}

uint32_t qel_random_jitter(uint32_t max, uint32_t jitter) {
  if (jitter == 0) return max;
  if (jitter > max) jitter = max == UINT32_MAX ? max : max + 1;
  return max - qel_random_uniform(jitter);
}

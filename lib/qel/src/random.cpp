// Random numbers on RAND_bytes.
#include <qel/random.h>

#include <qel/assertions.h>

#include <openssl/rand.h>

#include <climits>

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

uint32_t qel_random_get(void) {
  uint32_t v;
  qel_random_buf(&v, sizeof(v));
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

// Region helpers.
#include <qel/assertions.h>
#include <qel/region.h>

// Drops bytes from a region's front, and orders regions bytewise, a prefix before the longer one.
void qel_region_consume(qel_region_t *r, unsigned int n) {
  REQUIRE(r != nullptr && n <= r->length);
  r->base += n;
  r->length -= n;
}

int qel_region_compare(const qel_region_t *a, const qel_region_t *b) {
  unsigned int l = a->length < b->length ? a->length : b->length;
  // memcmp is skipped at length 0, where base may be null.
  int c = l == 0 ? 0 : std::memcmp(a->base, b->base, l);
  if (c != 0) return c < 0 ? -1 : 1;
  if (a->length == b->length) return 0;
  return a->length < b->length ? -1 : 1;
}

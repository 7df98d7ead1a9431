// Reference counts: atomic, so exactly one decrement sees zero.
//
//   qel_refcount_init(&obj->refs, 1);
//   qel_refcount_increment(&obj->refs, nullptr);
//   unsigned int left; qel_refcount_decrement(&obj->refs, &left); if (left == 0) destroy(obj);
#pragma once

#include <qel/assertions.h>

#include <atomic>

struct qel_refcount_t {
  std::atomic<unsigned int> refs{0};
};

inline void qel_refcount_init(qel_refcount_t *r, unsigned int n) { r->refs.store(n, std::memory_order_relaxed); }
inline unsigned int qel_refcount_current(const qel_refcount_t *r) { return r->refs.load(std::memory_order_acquire); }
inline void qel_refcount_destroy(qel_refcount_t *r) { REQUIRE(r->refs.load() == 0); }
// From a count that is already > 0.
inline void qel_refcount_increment(qel_refcount_t *r, unsigned int *newvalue) {
  unsigned int prev = r->refs.fetch_add(1, std::memory_order_relaxed);
  INSIST(prev > 0 && prev < 0xffffffffu);
  if (newvalue != nullptr) *newvalue = prev + 1;
}
// May start from zero.
inline void qel_refcount_increment0(qel_refcount_t *r, unsigned int *newvalue) {
  unsigned int prev = r->refs.fetch_add(1, std::memory_order_relaxed);
  INSIST(prev < 0xffffffffu);
  if (newvalue != nullptr) *newvalue = prev + 1;
}
inline void qel_refcount_decrement(qel_refcount_t *r, unsigned int *newvalue) {
  unsigned int prev = r->refs.fetch_sub(1, std::memory_order_acq_rel);
  INSIST(prev > 0);
  if (newvalue != nullptr) *newvalue = prev - 1;
}

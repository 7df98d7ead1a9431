// Quotas on atomics: no lock on the request path.
#include <qel/quota.h>

#include <qel/assertions.h>
#include <qel/result.h>

// Counts uses against a hard and a soft limit, where 0 means no limit. Reserve or attach takes a
// use and release or detach gives it back; each success, soft ones included, needs one return
// before destroy.
qel_result_t qel_quota_init(qel_quota_t *quota, unsigned int max) {
  REQUIRE(quota != nullptr);
  quota->max = max;
  quota->soft = 0;
  quota->used = 0;
  return QEL_R_SUCCESS;
}

void qel_quota_destroy(qel_quota_t *quota) {
  REQUIRE(quota != nullptr);
  INSIST(quota->used.load() == 0);
  quota->max = 0;
  quota->soft = 0;
}

void qel_quota_soft(qel_quota_t *quota, unsigned int soft) {
  REQUIRE(quota != nullptr);
  quota->soft = soft;
}

void qel_quota_max(qel_quota_t *quota, unsigned int max) {
  REQUIRE(quota != nullptr);
  quota->max = max;
}

unsigned int qel_quota_getmax(const qel_quota_t *quota) { return quota->max.load(); }
unsigned int qel_quota_getsoft(const qel_quota_t *quota) { return quota->soft.load(); }
unsigned int qel_quota_getused(const qel_quota_t *quota) { return quota->used.load(); }

qel_result_t qel_quota_reserve(qel_quota_t *quota) {
  REQUIRE(quota != nullptr);
  unsigned int used = quota->used.load();
  for (;;) {
    unsigned int max = quota->max.load(), soft = quota->soft.load();
    // With max 10 and soft 8, a ninth use is granted with QEL_R_SOFTQUOTA and an eleventh is
    // refused uncounted.
    if (max != 0 && used >= max) return QEL_R_QUOTA;
    qel_result_t r = (soft != 0 && used >= soft) ? QEL_R_SOFTQUOTA : QEL_R_SUCCESS;
    // On failure the exchange reloads used, so the limits are tested again on the fresh count.
    if (quota->used.compare_exchange_weak(used, used + 1)) return r;
  }
}

void qel_quota_release(qel_quota_t *quota) {
  REQUIRE(quota != nullptr);
  unsigned int before = quota->used.fetch_sub(1);
  INSIST(before > 0);
}

qel_result_t qel_quota_attach(qel_quota_t *quota, qel_quota_t **p) {
  REQUIRE(p != nullptr && *p == nullptr);
  qel_result_t r = qel_quota_reserve(quota);
  if (r == QEL_R_SUCCESS || r == QEL_R_SOFTQUOTA) *p = quota;
  return r;
}

// Ignores max, so used may go above it; the use is still counted and must be detached.
void qel_quota_force(qel_quota_t *quota, qel_quota_t **p) {
  REQUIRE(quota != nullptr && p != nullptr && *p == nullptr);
  quota->used.fetch_add(1);
  *p = quota;
}

void qel_quota_detach(qel_quota_t **p) {
  REQUIRE(p != nullptr && *p != nullptr);
  qel_quota_release(*p);
  *p = nullptr;
}

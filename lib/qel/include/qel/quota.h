// Quotas: a count of units in use with a hard limit (max) and a soft limit.
// A unit above the soft limit is still given (QEL_R_SOFTQUOTA) so that the
// caller can shed older work; at the hard limit it is refused (QEL_R_QUOTA).
// A limit of 0 means none.  The fields may be read at any time, e.g. for a
// status line; change the limits only through the calls.
#pragma once

#include <atomic>

#include <qel/types.h>

struct qel_quota_t {
  std::atomic<unsigned int> max{0};
  std::atomic<unsigned int> soft{0};
  std::atomic<unsigned int> used{0};
};

[[nodiscard]] qel_result_t qel_quota_init(qel_quota_t *quota, unsigned int max);
// Every unit must be back.
void qel_quota_destroy(qel_quota_t *quota);
void qel_quota_soft(qel_quota_t *quota, unsigned int soft);
void qel_quota_max(qel_quota_t *quota, unsigned int max);
unsigned int qel_quota_getmax(const qel_quota_t *quota);
unsigned int qel_quota_getsoft(const qel_quota_t *quota);
unsigned int qel_quota_getused(const qel_quota_t *quota);

// Takes a unit: QEL_R_SUCCESS, QEL_R_SOFTQUOTA (taken, above the soft limit)
// or QEL_R_QUOTA (not taken).
[[nodiscard]] qel_result_t qel_quota_reserve(qel_quota_t *quota);
void qel_quota_release(qel_quota_t *quota);
// reserve, and on success or soft quota *p = quota (*p must be null).
[[nodiscard]] qel_result_t qel_quota_attach(qel_quota_t *quota, qel_quota_t **p);
// Takes a unit even at the hard limit, for one that another holder is about
// to give back; *p = quota (*p must be null).
void qel_quota_force(qel_quota_t *quota, qel_quota_t **p);
// release the unit *p holds and clear *p.
void qel_quota_detach(qel_quota_t **p);

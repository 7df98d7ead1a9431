// Reader-writer locks (pthread_rwlock_t underneath). A read lock cannot be
// upgraded in place: qel_rwlock_tryupgrade reports QEL_R_LOCKBUSY, and the
// caller unlocks and takes the write lock.
//
//   qel_rwlock_init(&l, 0, 0);
//   RUNTIME_CHECK(qel_rwlock_lock(&l, qel_rwlocktype_read) == QEL_R_SUCCESS); ...
#pragma once

#include <qel/types.h>

#include <pthread.h>

using qel_rwlock_t = pthread_rwlock_t;

enum qel_rwlocktype_t {
  qel_rwlocktype_none = 0,
  qel_rwlocktype_read = 1,
  qel_rwlocktype_write = 2,
};

// The quotas are accepted for compatibility and not used.
[[nodiscard]] qel_result_t qel_rwlock_init(qel_rwlock_t *rwl, unsigned int read_quota, unsigned int write_quota);
[[nodiscard]] qel_result_t qel_rwlock_lock(qel_rwlock_t *rwl, qel_rwlocktype_t type);
[[nodiscard]] qel_result_t qel_rwlock_trylock(qel_rwlock_t *rwl, qel_rwlocktype_t type);
[[nodiscard]] qel_result_t qel_rwlock_tryupgrade(qel_rwlock_t *rwl);
[[nodiscard]] qel_result_t qel_rwlock_unlock(qel_rwlock_t *rwl, qel_rwlocktype_t type);
[[nodiscard]] qel_result_t qel_rwlock_destroy(qel_rwlock_t *rwl);

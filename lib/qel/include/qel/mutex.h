// Mutexes: qel_mutex_t is a pthread_mutex_t, so code may also use the
// pthread calls on it directly. The calls return QEL_R_SUCCESS or
// QEL_R_UNEXPECTED (QEL_R_LOCKBUSY for a busy trylock); callers wrap them in
// RUNTIME_CHECK, or use QEL_LOCK / QEL_UNLOCK which do.
#pragma once

#include <qel/assertions.h>
#include <qel/types.h>

#include <pthread.h>

using qel_mutex_t = pthread_mutex_t;

[[nodiscard]] qel_result_t qel_mutex_init(qel_mutex_t *mp);
[[nodiscard]] qel_result_t qel_mutex_lock(qel_mutex_t *mp);
[[nodiscard]] qel_result_t qel_mutex_unlock(qel_mutex_t *mp);
[[nodiscard]] qel_result_t qel_mutex_trylock(qel_mutex_t *mp);
[[nodiscard]] qel_result_t qel_mutex_destroy(qel_mutex_t *mp);

#define QEL_LOCK(mp) RUNTIME_CHECK(qel_mutex_lock((mp)) == 0)
#define QEL_UNLOCK(mp) RUNTIME_CHECK(qel_mutex_unlock((mp)) == 0)

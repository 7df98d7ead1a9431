// Condition variables over qel_mutex_t (pthread_cond_t underneath).
#pragma once

#include <qel/mutex.h>
#include <qel/time.h>
#include <qel/types.h>

#include <pthread.h>

using qel_condition_t = pthread_cond_t;

[[nodiscard]] qel_result_t qel_condition_init(qel_condition_t *c);
[[nodiscard]] qel_result_t qel_condition_wait(qel_condition_t *c, qel_mutex_t *m);
// QEL_R_TIMEDOUT once the wall-clock time t has passed.
[[nodiscard]] qel_result_t qel_condition_waituntil(qel_condition_t *c, qel_mutex_t *m, const qel_time_t *t);
[[nodiscard]] qel_result_t qel_condition_signal(qel_condition_t *c);
[[nodiscard]] qel_result_t qel_condition_broadcast(qel_condition_t *c);
[[nodiscard]] qel_result_t qel_condition_destroy(qel_condition_t *c);

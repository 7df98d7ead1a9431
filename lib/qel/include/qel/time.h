// Absolute times (seconds and nanoseconds since the epoch, wall clock) and
// intervals, as timers and statistics use them.
//
//   qel_time_t start, end; RUNTIME_CHECK(qel_time_now(&start) == QEL_R_SUCCESS);
//   ... printf("%llu ms\n", (unsigned long long)(qel_time_microdiff(&end, &start) / 1000));
#pragma once

#include <qel/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#define QEL_NS_PER_S 1000000000u
#define QEL_US_PER_S 1000000u

struct qel_interval_t {
  unsigned int seconds;
  unsigned int nanoseconds;
};

struct qel_time_t {
  unsigned int seconds;
  unsigned int nanoseconds;
};

extern const qel_interval_t *const qel_interval_zero;
void qel_interval_set(qel_interval_t *i, unsigned int seconds, unsigned int nanoseconds);
bool qel_interval_iszero(const qel_interval_t *i);
std::uint64_t qel_interval_ms(const qel_interval_t *i);

extern const qel_time_t *const qel_time_epoch;
void qel_time_set(qel_time_t *t, unsigned int seconds, unsigned int nanoseconds);
void qel_time_settoepoch(qel_time_t *t);
bool qel_time_isepoch(const qel_time_t *t);
// The current wall-clock time; QEL_R_UNEXPECTED if the clock cannot be read
// or lies outside 32-bit seconds.
[[nodiscard]] qel_result_t qel_time_now(qel_time_t *t);
[[nodiscard]] qel_result_t qel_time_nowplusinterval(qel_time_t *t, const qel_interval_t *i);
int qel_time_compare(const qel_time_t *t1, const qel_time_t *t2);  // -1, 0, 1
// t1 + i / t1 - i into result; QEL_R_RANGE on overflow or before the epoch.
[[nodiscard]] qel_result_t qel_time_add(const qel_time_t *t, const qel_interval_t *i, qel_time_t *result);
[[nodiscard]] qel_result_t qel_time_subtract(const qel_time_t *t, const qel_interval_t *i, qel_time_t *result);
// Microseconds from t2 to t1 (0 when t1 is earlier).
std::uint64_t qel_time_microdiff(const qel_time_t *t1, const qel_time_t *t2);
std::uint32_t qel_time_seconds(const qel_time_t *t);
std::time_t qel_time_secondsastimet(const qel_time_t *t);
std::uint32_t qel_time_nanoseconds(const qel_time_t *t);
std::uint32_t qel_time_microseconds(const qel_time_t *t);  // the fraction, 0..999999

// "21-Dec-2026 12:44:07.123" (local time, milliseconds).
void qel_time_formattimestamp(const qel_time_t *t, char *buf, unsigned int len);
// "Mon, 21 Dec 2026 12:44:07 GMT" (HTTP dates).
void qel_time_formathttptimestamp(const qel_time_t *t, char *buf, unsigned int len);
// "2026-12-21T12:44:07Z" (UTC, 21 bytes with the NUL).
void qel_time_formatISO8601(const qel_time_t *t, char *buf, unsigned int len);

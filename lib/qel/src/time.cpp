// Times, intervals, standard time and serial arithmetic.
#include <ctime>
#include <qel/assertions.h>
#include <qel/result.h>
#include <qel/serial.h>
#include <qel/stdtime.h>
#include <qel/time.h>

#include <cstdio>
#include <cstring>

namespace {
// Does the arithmetic, comparison and formatting of times and intervals held as seconds plus
// nanoseconds, and compares 32-bit serial numbers that wrap. The setters, the clock read and the
// sums all leave the nanosecond part below one second, and the comparisons and formatters rely on
// that. Sums are worked out in 64 bits and narrowed only after a range check, so a failed call
// leaves its result untouched. The file's own data is constant, so its functions share no changing
// state.
const qel_interval_t zero_interval = {0, 0};
const qel_time_t epoch = {0, 0};
}  // namespace

const qel_interval_t *const qel_interval_zero = &zero_interval;
const qel_time_t *const qel_time_epoch = &epoch;

void qel_interval_set(qel_interval_t *i, unsigned int seconds, unsigned int nanoseconds) {
  // One second has to be written as {1, 0}, not {0, 1000000000}: comparison looks at the fields
  // one by one and would take the two for different times.
  REQUIRE(i != nullptr && nanoseconds < QEL_NS_PER_S);
  i->seconds = seconds;
  i->nanoseconds = nanoseconds;
}

bool qel_interval_iszero(const qel_interval_t *i) { return i->seconds == 0 && i->nanoseconds == 0; }

std::uint64_t qel_interval_ms(const qel_interval_t *i) {
  // Widened before multiplying, since 32 bits would overflow from 4294968 seconds on. Part
  // milliseconds are dropped: {1, 1999999} gives 1001.
  return (std::uint64_t)i->seconds * 1000 + i->nanoseconds / 1000000;
}

void qel_time_set(qel_time_t *t, unsigned int seconds, unsigned int nanoseconds) {
  REQUIRE(t != nullptr && nanoseconds < QEL_NS_PER_S);
  t->seconds = seconds;
  t->nanoseconds = nanoseconds;
}

void qel_time_settoepoch(qel_time_t *t) { t->seconds = t->nanoseconds = 0; }

// The timers read an epoch expiry as no expiry at all.
bool qel_time_isepoch(const qel_time_t *t) { return t->seconds == 0 && t->nanoseconds == 0; }

qel_result_t qel_time_now(qel_time_t *t) {
  REQUIRE(t != nullptr);
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return QEL_R_UNEXPECTED;
  // Refuses a clock set before 1970 or beyond 32 bits of seconds, which the casts below would
  // silently wrap. The negative test comes first so that the unsigned cast is meaningful.
  if (ts.tv_sec < 0 || (std::uint64_t)ts.tv_sec > 0xffffffffu || ts.tv_nsec < 0 || ts.tv_nsec >= (long)QEL_NS_PER_S)
    return QEL_R_UNEXPECTED;
  t->seconds = (unsigned int)ts.tv_sec;
  t->nanoseconds = (unsigned int)ts.tv_nsec;
  return QEL_R_SUCCESS;
}

qel_result_t qel_time_nowplusinterval(qel_time_t *t, const qel_interval_t *i) {
  qel_time_t now;
  qel_result_t r = qel_time_now(&now);
  if (r != QEL_R_SUCCESS) return r;
  return qel_time_add(&now, i, t);
}

int qel_time_compare(const qel_time_t *t1, const qel_time_t *t2) {
  // Compared rather than subtracted, because an unsigned difference would wrap instead of going
  // negative.
  if (t1->seconds != t2->seconds) return t1->seconds < t2->seconds ? -1 : 1;
  if (t1->nanoseconds != t2->nanoseconds) return t1->nanoseconds < t2->nanoseconds ? -1 : 1;
  return 0;
}

qel_result_t qel_time_add(const qel_time_t *t, const qel_interval_t *i, qel_time_t *result) {
  // The nanosecond sum can reach almost two seconds, so its carry goes into the seconds: {1,
  // 700000000} plus {2, 600000000} gives {4, 300000000}. Both sums are done before the result is
  // written, so result may be the same object as t.
  std::uint64_t ns = (std::uint64_t)t->nanoseconds + i->nanoseconds;
  std::uint64_t s = (std::uint64_t)t->seconds + i->seconds + ns / QEL_NS_PER_S;
  if (s > 0xffffffffu) return QEL_R_RANGE;
  result->seconds = (unsigned int)s;
  result->nanoseconds = (unsigned int)(ns % QEL_NS_PER_S);
  return QEL_R_SUCCESS;
}

qel_result_t qel_time_subtract(const qel_time_t *t, const qel_interval_t *i, qel_time_t *result) {
  // Working in total nanoseconds makes the borrow implicit: {5, 200000000} less {2, 500000000} is
  // 2700000000, or {2, 700000000}. The largest total, about 4.3e18, fits in a signed 64-bit value,
  // so a negative one reliably means the interval exceeds the time.
  std::int64_t total = ((std::int64_t)t->seconds * QEL_NS_PER_S + t->nanoseconds) -
                       ((std::int64_t)i->seconds * QEL_NS_PER_S + i->nanoseconds);
  if (total < 0) return QEL_R_RANGE;
  result->seconds = (unsigned int)(total / QEL_NS_PER_S);
  result->nanoseconds = (unsigned int)(total % QEL_NS_PER_S);
  return QEL_R_SUCCESS;
}

std::uint64_t qel_time_microdiff(const qel_time_t *t1, const qel_time_t *t2) {
  std::uint64_t a = (std::uint64_t)t1->seconds * QEL_NS_PER_S + t1->nanoseconds;
  std::uint64_t b = (std::uint64_t)t2->seconds * QEL_NS_PER_S + t2->nanoseconds;
  // Gives 0 when t1 is not later than t2, where the unsigned subtraction would wrap to a huge
  // value. A gap of 1999 ns counts as 1 microsecond.
  return a <= b ? 0 : (a - b) / 1000;
}

std::uint32_t qel_time_seconds(const qel_time_t *t) { return t->seconds; }
std::time_t qel_time_secondsastimet(const qel_time_t *t) { return (std::time_t)t->seconds; }
std::uint32_t qel_time_nanoseconds(const qel_time_t *t) { return t->nanoseconds; }
// Only the part within the second, 0 to 999999, not the whole time in microseconds.
std::uint32_t qel_time_microseconds(const qel_time_t *t) { return t->nanoseconds / 1000; }

namespace {
const char month_names[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

void qel_time_formattimestamp(const qel_time_t *t, char *buf, unsigned int len) {
  REQUIRE(buf != nullptr && len > 0);
  std::time_t now = (std::time_t)t->seconds;
  struct tm tm;
  // Local time, unlike the two formatters below, which use UTC. If the conversion fails, the raw
  // seconds and milliseconds are printed so the line still carries a time.
  if (localtime_r(&now, &tm) == nullptr) {
    std::snprintf(buf, len, "%u.%03u", t->seconds, t->nanoseconds / 1000000);
    return;
  }
  // Fixed English month names: log lines do not follow the locale.
  std::snprintf(buf, len, "%02d-%s-%04d %02d:%02d:%02d.%03u", tm.tm_mday, month_names[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, t->nanoseconds / 1000000);
}

void qel_time_formathttptimestamp(const qel_time_t *t, char *buf, unsigned int len) {
  REQUIRE(buf != nullptr && len > 0);
  static const char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::time_t now = (std::time_t)t->seconds;
  struct tm tm;
  if (gmtime_r(&now, &tm) == nullptr) {
    // Leaves a valid empty string when the time cannot be converted.
    buf[0] = '\0';
    return;
  }
  // Fixed English names: HTTP dates do not follow the locale.
  std::snprintf(buf, len, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                month_names[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void qel_time_formatISO8601(const qel_time_t *t, char *buf, unsigned int len) {
  REQUIRE(buf != nullptr && len > 0);
  std::time_t now = (std::time_t)t->seconds;
  struct tm tm;
  if (gmtime_r(&now, &tm) == nullptr) {
    buf[0] = '\0';
    return;
  }
  // tm_mon counts from 0, hence the added 1 here but not where it indexes the month names. The
  // fraction of a second is dropped.
  std::snprintf(buf, len, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The clock of time(), which the databases and the task clock read too: a
// second taken from a finer clock can be one ahead of it for a few
// milliseconds, and a TTL stored with one and read back with the other would
// then exceed what was stored.
void qel_stdtime_get(qel_stdtime_t *t) {
  REQUIRE(t != nullptr);
  *t = (qel_stdtime_t)std::time(nullptr);
}

bool qel_serial_lt(std::uint32_t a, std::uint32_t b) {
  // The wrapped difference read as signed gives the order across the wrap: for 0xfffffffe and 1 it
  // is -3, so the first is less. Values exactly 0x80000000 apart have no order and are excluded.
  // The relation is not transitive, so it cannot serve as a sort order over the full range.
  return a != b && (std::int32_t)(a - b) < 0 && (a - b) != 0x80000000u;
}
bool qel_serial_gt(std::uint32_t a, std::uint32_t b) {
  // Needs no test for 0x80000000, which is already negative as a signed value.
  return a != b && (std::int32_t)(a - b) > 0;
}
// For values 0x80000000 apart both this and qel_serial_ge are false, so neither can be replaced by
// negating the opposite strict test.
bool qel_serial_le(std::uint32_t a, std::uint32_t b) { return a == b || qel_serial_lt(a, b); }
bool qel_serial_ge(std::uint32_t a, std::uint32_t b) { return a == b || qel_serial_gt(a, b); }
bool qel_serial_eq(std::uint32_t a, std::uint32_t b) { return a == b; }
bool qel_serial_ne(std::uint32_t a, std::uint32_t b) { return a != b; }

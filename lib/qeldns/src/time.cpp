// DNSSEC time stamps: "YYYYMMDDHHMMSS" in UTC, and 32-bit serial time.
#include <dns/result.h>
#include <dns/time.h>

#include <cstring>
#include <ctime>

namespace {

// Converts DNSSEC times between 14-digit text, 64-bit seconds since 1970 and the 32-bit form that
// wraps. Text and seconds meet in a day count, with the calendar arithmetic in days_from_civil and
// civil_from_days. The 32-bit functions wrap the 64-bit ones: reading drops the high bits, and
// writing first lets dns_time64_from32 pick the full time near the current clock.
bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int mdays(std::int64_t y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

// Days since 1970-01-01 of a civil date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day comes last and January and February belong to
  // the year before. 1970-01-01 gives y = 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 *
  // 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = (unsigned)(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + (std::int64_t)doe - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t *y, unsigned *m, unsigned *d) {
  z += 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = (unsigned)(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t yy = (std::int64_t)yoe + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

}  // namespace

qel_result_t dns_time64_fromtext(const char *source, std::int64_t *target) {
  if (source == nullptr || std::strlen(source) != 14) return DNS_R_SYNTAX;
  int v[6];
  static const int width[] = {4, 2, 2, 2, 2, 2};
  const char *p = source;
  for (int i = 0; i < 6; i++) {
    v[i] = 0;
    for (int k = 0; k < width[i]; k++, p++) {
      if (*p < '0' || *p > '9') return DNS_R_SYNTAX;
      v[i] = v[i] * 10 + (*p - '0');
    }
  }
  int year = v[0], mon = v[1], day = v[2], hour = v[3], min = v[4], sec = v[5];
  // Second 60 is let in for leap seconds and yields the same value as second 0 of the next minute.
  if (year < 1970 || mon < 1 || mon > 12 || day < 1 || day > mdays(year, mon) || hour > 23 ||
      min > 59 || sec > 60)
    return DNS_R_SYNTAX;
  *target = days_from_civil(year, (unsigned)mon, (unsigned)day) * 86400 + hour * 3600 + min * 60 + sec;
  return QEL_R_SUCCESS;
}

qel_result_t dns_time64_totext(std::int64_t value, qel_buffer_t *target) {
  if (value < 0) return QEL_R_RANGE;
  std::int64_t days = value / 86400, rem = value % 86400;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, &y, &m, &d);
  if (y > 9999) return QEL_R_RANGE;
  // Digit by digit: every signature's text has two of these, and a
  // formatted print of them cost more than the rest of the record.
  char tmp[14];
  auto put = [&tmp](unsigned at, unsigned width, unsigned v) {
    for (unsigned i = width; i-- > 0; v /= 10) tmp[at + i] = (char)('0' + v % 10);
  };
  put(0, 4, (unsigned)y);
  put(4, 2, m);
  put(6, 2, d);
  put(8, 2, (unsigned)(rem / 3600));
  put(10, 2, (unsigned)(rem / 60 % 60));
  put(12, 2, (unsigned)(rem % 60));
  // Checked before writing, so a buffer that is too small stays untouched.
  if (qel_buffer_availablelength(target) < sizeof(tmp)) return QEL_R_NOSPACE;
  qel_buffer_putmem(target, tmp, sizeof(tmp));
  return QEL_R_SUCCESS;
}

std::int64_t dns_time64_from32(std::uint32_t value, std::int64_t now) {
  if (now < 0) now = 0;
  // Starts in the 2^32-second block of now and moves by one block if that is too far off. With now
  // = 0x100000010 and value = 0xfffffff0, t starts as 0x1fffffff0 and steps back to 0xfffffff0, 32
  // seconds before now.
  std::int64_t t = (now & ~(std::int64_t)0xffffffff) + value;
  if (t - now > 0x7fffffffll)
    t -= 0x100000000ll;
  else if (now - t > 0x7fffffffll)
    t += 0x100000000ll;
  // Near the epoch the step back can go below zero: now = 0 and value = 0xffffffff give -1, which
  // returns to 0xffffffff.
  if (t < 0) t += 0x100000000ll;
  return t;
}

qel_result_t dns_time32_fromtext(const char *source, std::uint32_t *target) {
  std::int64_t v;
  qel_result_t r = dns_time64_fromtext(source, &v);
  if (r != QEL_R_SUCCESS) return r;
  *target = (std::uint32_t)v;
  return QEL_R_SUCCESS;
}

qel_result_t dns_time32_totext(std::uint32_t value, qel_buffer_t *target) {
  return dns_time64_totext(dns_time64_from32(value, (std::int64_t)std::time(nullptr)), target);
}

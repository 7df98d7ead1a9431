// Bounded strings, errno texts and number parsing.
#include <qel/assertions.h>
#include <qel/parseint.h>
#include <qel/result.h>
#include <qel/strerror.h>
#include <qel/string.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Splits, formats, copies and appends C strings within caller-given sizes, and turns errno values
// and digits into text and numbers. The formatting, copy and append calls refuse a result that
// does not fit and leave the target empty, while qel_string_strlcpy truncates instead. The number
// parsers share qel_parse_uint64 for syntax; the narrower ones add an upper limit through
// parse_bounded.
char *qel_string_separate(char **stringp, const char *delim) {
  REQUIRE(stringp != nullptr && delim != nullptr);
  char *s = *stringp;
  if (s == nullptr) return nullptr;
  char *end = s + std::strcspn(s, delim);
  // The last token sets *stringp to null, which ends the next call. Adjacent delimiters give empty
  // tokens: "a,,b" yields "a", "" and "b".
  if (*end == '\0') {
    *stringp = nullptr;
  } else {
    *end = '\0';
    *stringp = end + 1;
  }
  return s;
}

qel_result_t qel_string_printf(char *target, std::size_t size, const char *format, ...) {
  REQUIRE(target != nullptr && size > 0);
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(target, size, format, ap);
  va_end(ap);
  // n excludes the terminator, so n == size is already too long: with size 4, "abc" fits and
  // "abcd" does not.
  if (n < 0 || (std::size_t)n >= size) {
    target[0] = '\0';
    return QEL_R_NOSPACE;
  }
  return QEL_R_SUCCESS;
}

qel_result_t qel_string_copy(char *target, std::size_t size, const char *source) {
  REQUIRE(target != nullptr && source != nullptr && size > 0);
  std::size_t n = std::strlen(source);
  if (n >= size) {
    target[0] = '\0';
    return QEL_R_NOSPACE;
  }
  std::memmove(target, source, n + 1);
  return QEL_R_SUCCESS;
}

// When the result does not fit, the text already in target is dropped too.
qel_result_t qel_string_append(char *target, std::size_t size, const char *source) {
  REQUIRE(target != nullptr && source != nullptr && size > 0);
  std::size_t have = strnlen(target, size);
  // Fails if target has no terminator within size bytes.
  REQUIRE(have < size);
  std::size_t n = std::strlen(source);
  if (have + n >= size) {
    target[0] = '\0';
    return QEL_R_NOSPACE;
  }
  std::memmove(target + have, source, n + 1);
  return QEL_R_SUCCESS;
}

std::size_t qel_string_strlcpy(char *dst, const char *src, std::size_t size) {
  std::size_t n = std::strlen(src);
  if (size > 0) {
    // With size 4 and "abcdef", k is 3: dst gets "abc" and 6 is returned, so a result >= size
    // means truncation. Size 0 leaves dst untouched.
    std::size_t k = n < size - 1 ? n : size - 1;
    std::memmove(dst, src, k);
    dst[k] = '\0';
  }
  return n;
}

void qel_strerror(int num, char *buf, std::size_t size) {
  REQUIRE(buf != nullptr && size > 0);
  // The GNU strerror_r may return a static text instead of filling buf.
  char tmp[QEL_STRERRORSIZE];
  const char *msg = strerror_r(num, tmp, sizeof(tmp));
  if (msg == nullptr) {
    std::snprintf(buf, size, "unknown error: %d", num);
    return;
  }
  std::snprintf(buf, size, "%s", msg);
}

qel_result_t qel_parse_uint64(std::uint64_t *uip, const char *string, int base) {
  REQUIRE(uip != nullptr && string != nullptr);
  REQUIRE(base == 0 || (base >= 2 && base <= 36));
  // strtoull accepts white space, signs and "-1" (wrapping): refuse them first.
  if (!std::isalnum((unsigned char)string[0])) return QEL_R_BADNUMBER;
  char *end = nullptr;
  // strtoull does not reset errno on success, so a stale value would look like a failure.
  errno = 0;
  unsigned long long v = std::strtoull(string, &end, base);
  // Tested before the range, so an overlong number with trailing junk is QEL_R_BADNUMBER.
  if (end == string || *end != '\0') return QEL_R_BADNUMBER;
  if (errno == ERANGE) return QEL_R_RANGE;
  if (errno != 0) return QEL_R_BADNUMBER;
  *uip = v;
  return QEL_R_SUCCESS;
}

namespace {

// *v may be written even when QEL_R_RANGE is returned, so callers pass a local and leave their own
// output unchanged on failure.
qel_result_t parse_bounded(std::uint64_t *v, const char *string, int base, std::uint64_t max) {
  qel_result_t r = qel_parse_uint64(v, string, base);
  if (r == QEL_R_SUCCESS && *v > max) return QEL_R_RANGE;
  return r;
}

}  // namespace

qel_result_t qel_parse_uint32(std::uint32_t *uip, const char *string, int base) {
  std::uint64_t v;
  qel_result_t r = parse_bounded(&v, string, base, 0xffffffffu);
  if (r == QEL_R_SUCCESS) *uip = (std::uint32_t)v;
  return r;
}

qel_result_t qel_parse_uint16(std::uint16_t *uip, const char *string, int base) {
  std::uint64_t v;
  qel_result_t r = parse_bounded(&v, string, base, 0xffff);
  if (r == QEL_R_SUCCESS) *uip = (std::uint16_t)v;
  return r;
}

// In base 10, "255" is stored and "256" gives QEL_R_RANGE.
qel_result_t qel_parse_uint8(std::uint8_t *uip, const char *string, int base) {
  std::uint64_t v;
  qel_result_t r = parse_bounded(&v, string, base, 0xff);
  if (r == QEL_R_SUCCESS) *uip = (std::uint8_t)v;
  return r;
}

// String helpers and number parsing.
#include <qel/parseint.h>
#include <qel/result.h>
#include <qel/strerror.h>
#include <qel/string.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

// Checks splitting, bounded writes and unsigned parsing through the result codes and the text or
// values left behind. The tests share no state, but within BoundedWrites the append and copy steps
// build on one buffer, so their order matters. The parsing test runs one table through three
// widths, which shows where each narrower type stops accepting a number.
TEST(String, SeparateGivesEmptyTokens) {
  char text[] = "a,,b c";
  char *cursor = text;
  std::vector<std::string> toks;
  while (char *t = qel_string_separate(&cursor, ", ")) toks.push_back(t);
  // Either delimiter character splits by itself, so the two adjacent commas yield the empty second
  // token.
  EXPECT_EQ(toks, (std::vector<std::string>{"a", "", "b", "c"}));
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(qel_string_separate(&cursor, ","), nullptr);
}

TEST(String, BoundedWrites) {
  char buf[8];
  EXPECT_EQ(qel_string_printf(buf, sizeof(buf), "%s.%ld", "zone", 12L), QEL_R_SUCCESS);
  EXPECT_STREQ(buf, "zone.12");
  // "zone.123" has 8 characters and needs 9 bytes with its terminator; on failure the buffer ends
  // up empty, not truncated.
  EXPECT_EQ(qel_string_printf(buf, sizeof(buf), "%s.%ld", "zone", 123L), QEL_R_NOSPACE);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(qel_string_copy(buf, sizeof(buf), "abc"), QEL_R_SUCCESS);
  EXPECT_EQ(qel_string_append(buf, sizeof(buf), "defg"), QEL_R_SUCCESS);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(qel_string_append(buf, sizeof(buf), "h"), QEL_R_NOSPACE);
  // The return value is the full source length, so 10 >= 8 tells the caller that only 7 characters
  // fitted.
  EXPECT_EQ(qel_string_strlcpy(buf, "0123456789", sizeof(buf)), 10u);
  EXPECT_STREQ(buf, "0123456");
  char err[QEL_STRERRORSIZE];
  qel_strerror(ENOENT, err, sizeof(err));
  EXPECT_STREQ(err, "No such file or directory");
}

TEST(ParseInt, WholeTextAndRange) {
  struct row {
    const char *text;
    qel_result_t r32, r16, r8;
    std::uint32_t value;
  };
  const row rows[] = {
      {"0", QEL_R_SUCCESS, QEL_R_SUCCESS, QEL_R_SUCCESS, 0},
      {"255", QEL_R_SUCCESS, QEL_R_SUCCESS, QEL_R_SUCCESS, 255},
      {"256", QEL_R_SUCCESS, QEL_R_SUCCESS, QEL_R_RANGE, 256},
      {"65536", QEL_R_SUCCESS, QEL_R_RANGE, QEL_R_RANGE, 65536},
      {"4294967295", QEL_R_SUCCESS, QEL_R_RANGE, QEL_R_RANGE, 4294967295u},
      {"4294967296", QEL_R_RANGE, QEL_R_RANGE, QEL_R_RANGE, 0},
      {"99999999999999999999999", QEL_R_RANGE, QEL_R_RANGE, QEL_R_RANGE, 0},
      {"", QEL_R_BADNUMBER, QEL_R_BADNUMBER, QEL_R_BADNUMBER, 0},
      {"-1", QEL_R_BADNUMBER, QEL_R_BADNUMBER, QEL_R_BADNUMBER, 0},
      {"+1", QEL_R_BADNUMBER, QEL_R_BADNUMBER, QEL_R_BADNUMBER, 0},
      {" 1", QEL_R_BADNUMBER, QEL_R_BADNUMBER, QEL_R_BADNUMBER, 0},
      {"1 ", QEL_R_BADNUMBER, QEL_R_BADNUMBER, QEL_R_BADNUMBER, 0},
      {"12a", QEL_R_BADNUMBER, QEL_R_BADNUMBER, QEL_R_BADNUMBER, 0},
      {"abc", QEL_R_BADNUMBER, QEL_R_BADNUMBER, QEL_R_BADNUMBER, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.text);
    // A nonzero start value shows that a failed 32-bit parse leaves its output untouched.
    std::uint32_t v32 = 7;
    std::uint16_t v16 = 7;
    std::uint8_t v8 = 7;
    EXPECT_EQ(qel_parse_uint32(&v32, r.text, 10), r.r32);
    EXPECT_EQ(qel_parse_uint16(&v16, r.text, 10), r.r16);
    EXPECT_EQ(qel_parse_uint8(&v8, r.text, 10), r.r8);
    if (r.r32 == QEL_R_SUCCESS) EXPECT_EQ(v32, r.value); else EXPECT_EQ(v32, 7u);
  }
  std::uint32_t v;
  // Base 16 needs no prefix here: 15 * 16 + 15 = 255.
  EXPECT_EQ(qel_parse_uint32(&v, "ff", 16), QEL_R_SUCCESS);
  EXPECT_EQ(v, 255u);
}

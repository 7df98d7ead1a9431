// Times, intervals, serial arithmetic.
#include <qel/result.h>
#include <qel/serial.h>
#include <qel/stdtime.h>
#include <qel/time.h>

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

TEST(Time, ArithmeticAndDifferences) {
  qel_time_t a, b, c;
  qel_time_set(&a, 100, 999999999);
  qel_interval_t i;
  qel_interval_set(&i, 1, 2);
  // The nanoseconds carry: 999999999 + 2 = 1000000001, which leaves 1 ns and adds a second, so 100
  // + 1 + 1 = 102.
  ASSERT_EQ(qel_time_add(&a, &i, &b), QEL_R_SUCCESS);
  EXPECT_EQ(b.seconds, 102u);
  EXPECT_EQ(b.nanoseconds, 1u);
  // The same carry backwards: 1 ns minus 2 ns borrows a second and must land exactly on the
  // starting value.
  ASSERT_EQ(qel_time_subtract(&b, &i, &c), QEL_R_SUCCESS);
  EXPECT_EQ(qel_time_compare(&a, &c), 0);
  // The true difference is 1.000000002 s; the 2 ns left over are less than a microsecond and are
  // dropped.
  EXPECT_EQ(qel_time_microdiff(&b, &a), 1000000u);
  // A negative difference is reported as 0 rather than wrapping around.
  EXPECT_EQ(qel_time_microdiff(&a, &b), 0u);
  qel_interval_set(&i, 200, 0);
  EXPECT_EQ(qel_time_subtract(&a, &i, &c), QEL_R_RANGE);
  qel_time_set(&a, 0xffffffffu, 0);
  // The interval is still 200 s here, so the sum would pass the largest 32-bit second.
  EXPECT_EQ(qel_time_add(&a, &i, &c), QEL_R_RANGE);
  EXPECT_EQ(qel_interval_ms(&i), 200000u);

  qel_time_t now;
  ASSERT_EQ(qel_time_now(&now), QEL_R_SUCCESS);
  qel_stdtime_t st;
  qel_stdtime_get(&st);
  // The seconds clock reads the kernel's coarse clock, which may be a tick
  // behind the fine one: across a second's boundary it still shows the last.
  EXPECT_LE(now.seconds, st + 1);
  EXPECT_GE(now.seconds + 1, st);
  EXPECT_LT(now.nanoseconds, 1000000000u);
}

TEST(Time, Formats) {
  qel_time_t t;
  qel_time_set(&t, 1000000000, 123456789);  // 2001-09-09T01:46:40Z
  char buf[64];
  // The text is 20 characters long, so 21 is the smallest size that also holds the terminating
  // NUL.
  qel_time_formatISO8601(&t, buf, 21);
  EXPECT_STREQ(buf, "2001-09-09T01:46:40Z");
  qel_time_formathttptimestamp(&t, buf, sizeof(buf));
  EXPECT_STREQ(buf, "Sun, 09 Sep 2001 01:46:40 GMT");
  qel_time_formattimestamp(&t, buf, sizeof(buf));
  EXPECT_TRUE(std::regex_match(buf, std::regex(R"(\d\d-[A-Z][a-z][a-z]-\d{4} \d\d:\d\d:\d\d\.123)"))) << buf;
}

TEST(Serial, Rfc1982) {
  struct row {
    std::uint32_t a, b;
    bool lt, gt;
  };
  const row rows[] = {
      {1, 2, true, false},
      {2, 1, false, true},
      {0xffffffffu, 0, true, false},  // wraps
      {0, 0xffffffffu, false, true},
      {5, 5, false, false},
      {0, 0x80000000u, false, false},  // undefined: neither
      {0x80000000u, 0, false, false},
      {0, 0x7fffffffu, true, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << r.a << " vs " << r.b);
    EXPECT_EQ(qel_serial_lt(r.a, r.b), r.lt);
    EXPECT_EQ(qel_serial_gt(r.a, r.b), r.gt);
    // The expected value comes from gt and equality, not from !lt: for 0 and 0x80000000 all four
    // comparisons are false.
    EXPECT_EQ(qel_serial_ge(r.a, r.b), r.gt || r.a == r.b);
    EXPECT_EQ(qel_serial_le(r.a, r.b), r.lt || r.a == r.b);
  }
}

// Time, TTL and class parsing and the message helpers of the DNSSEC tools.

#include "../dnssectool.h"

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dst/result.h>

#include <gtest/gtest.h>

#include <cstdint>

// Checks the helpers' return values directly and their fatal paths through exit status and stderr.
// The two globals defined here feed the helpers: program is the prefix expected in messages, and
// verbose is the threshold vbprintf compares against. Exit checks run their statement in a child
// process, so neither the exit nor a callback installed there reaches later tests.
const char *program = "keysmith";
int verbose = 0;

namespace {

// Number prefixes follow C, so 0x10 is 16 and 010 is 8. A month counts as 30 days (30 * 86400 =
// 2592000) and a year as 365; unit letters may be upper case.
TEST(strtottl, values_and_errors) {
  struct {
    const char *text;
    std::uint32_t seconds;
  } cases[] = {{"3600", 3600},         {"1h", 3600},   {"2w", 1209600}, {"1mo", 2592000}, {"1y", 31536000},
               {"0x10", 16},           {"010", 8},     {"10days", 864000}, {"0", 0},       {"5mi", 300},
               {"7S", 7}};
  for (auto &c : cases)
    EXPECT_EQ(strtottl(c.text), c.seconds) << c.text;
  // A lone m is refused rather than guessed, while 5mi and 1mo pass.
  EXPECT_EXIT(strtottl("1m"), testing::ExitedWithCode(1),
              "^keysmith: fatal: '1m' ambiguous: use 'mi' for minutes or 'mo' for months\n$");
  EXPECT_EXIT(strtottl("1mx"), testing::ExitedWithCode(1), "^keysmith: fatal: time value 1mx is invalid\n$");
  EXPECT_EXIT(strtottl("5q"), testing::ExitedWithCode(1), "^keysmith: fatal: time value 5q is invalid\n$");
  EXPECT_EXIT(strtottl("abc"), testing::ExitedWithCode(1), "^keysmith: fatal: TTL must be numeric\n$");
}

TEST(strtotime, dates_offsets_and_errors) {
  dns_result_register();
  const std::int64_t now = 1766275200;  // 2025-12-21 00:00:00 UTC
  // Kept far from now so that a mix-up shows: a bare offset counts from base (+1h gives 1003600),
  // while one after "now" or a date counts from that time. With no digits, as in "+d", the offset
  // is zero.
  const std::int64_t base = 1000000;
  struct {
    const char *text;
    std::uint32_t expect;
  } cases[] = {
      {"0", 0},
      {"-", 0},
      {"now", (std::uint32_t)now},
      {"now+1d", (std::uint32_t)(now + 86400)},
      {"+1h", (std::uint32_t)(base + 3600)},
      {"-1w", (std::uint32_t)(base - 604800)},
      {"20251221", (std::uint32_t)now},
      {"20251221000000+1d", (std::uint32_t)(now + 86400)},
      {"+d", (std::uint32_t)base},
  };
  for (auto &c : cases)
    EXPECT_EQ(strtotime(c.text, now, base), c.expect) << c.text;
  // Ten digits match neither accepted date length, 8 or 14.
  EXPECT_EXIT(strtotime("2025122100", now, base), testing::ExitedWithCode(1),
              "^keysmith: fatal: time value 2025122100 is invalid\n$");
  EXPECT_EXIT(strtotime("nowx", now, base), testing::ExitedWithCode(1),
              "^keysmith: fatal: time value nowx is invalid\n$");
  // The length is right but month 13 is not, so the message goes on with a reason; the pattern
  // leaves its end open.
  EXPECT_EXIT(strtotime("20251321", now, base), testing::ExitedWithCode(1),
              "^keysmith: fatal: time value 20251321 is invalid: ");
}

// A null pointer selects the default class, IN.
TEST(strtoclass, names) {
  EXPECT_EQ(strtoclass(nullptr), 1);
  EXPECT_EQ(strtoclass("IN"), 1);
  EXPECT_EQ(strtoclass("CH"), 3);
  EXPECT_EXIT(strtoclass("XY"), testing::ExitedWithCode(1), "^keysmith: fatal: unknown class XY\n$");
}

void callback() { fprintf(stderr, "callback ran\n"); }

// The callback must run after the message is printed and before the process exits.
TEST(fatal, message_then_callback) {
  EXPECT_EXIT(fatal("x"), testing::ExitedWithCode(1), "^keysmith: fatal: x\n$");
  EXPECT_EXIT(
      {
        setfatalcallback(callback);
        fatal("y");
      },
      testing::ExitedWithCode(1), "^keysmith: fatal: y\ncallback ran\n$");
  check_result(QEL_R_SUCCESS, "nothing");
}

TEST(vbprintf, follows_verbosity) {
  for (int v : {1, 2, 3}) {
    verbose = v;
    testing::internal::CaptureStderr();
    vbprintf(2, "level %d\n", 2);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, v >= 2 ? "keysmith: level 2\n" : "") << v;
  }
  // The variable is global, so it is put back for the other tests.
  verbose = 0;
}

TEST(sig_format, truncates) {
  dns_rdata_rrsig_t sig = {};
  dns_fixedname_t fixed;
  dns_name_t *signer = dns_fixedname_initname(&fixed);
  ASSERT_EQ(dns_name_fromstring(signer, "example.", 0, nullptr), QEL_R_SUCCESS);
  dns_name_init(&sig.signer, nullptr);
  dns_name_clone(signer, &sig.signer);
  sig.algorithm = 8;
  sig.keyid = 12345;
  // Ten bytes hold nine characters and the terminator, which cuts the text to "example/R".
  char full[SIG_FORMATSIZE], small[10];
  sig_format(&sig, full, sizeof(full));
  EXPECT_STREQ(full, "example/RSASHA256/12345");
  sig_format(&sig, small, sizeof(small));
  EXPECT_STREQ(small, "example/R");
  char type[TYPE_FORMATSIZE];
  type_format(46, type, sizeof(type));
  EXPECT_STREQ(type, "RRSIG");
}

}  // namespace

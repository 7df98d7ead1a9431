// The result table: given numbers, texts and the RCODE mapping.
#include <dns/result.h>
#include <gtest/gtest.h>

// Pins DNS result codes to fixed numbers, so that a shifted constant shows up, and checks their
// texts after a repeated registration. A table then maps results to RCODEs, including several that
// share one: 1 for malformed input, 2 for general failure and 9 for signature trouble.
TEST(Result, NumbersTextsAndRcodes) {
  dns_result_register();
  dns_result_register();  // idempotent
  EXPECT_EQ(0x10018u, DNS_R_NEWORIGIN);
  EXPECT_EQ(0x10019u, DNS_R_UNCHANGED);
  EXPECT_EQ(0x10026u, DNS_R_TSIGVERIFYFAILURE);
  EXPECT_EQ(0x10042u, DNS_R_SEENINCLUDE);
  EXPECT_EQ(0x10067u, DNS_R_DUPLICATE);
  EXPECT_EQ(0x30010u, DNS_R_BADVERS);
  EXPECT_STREQ("seen include file", qel_result_totext(DNS_R_SEENINCLUDE));
  EXPECT_STREQ("NXDOMAIN", qel_result_totext(DNS_R_NXDOMAIN));
  // A number in the DNS class without a text gets the fallback string.
  EXPECT_STREQ("(result code text not available)", qel_result_totext(QEL_RESULTCLASS_DNS + 4000));
  struct {
    qel_result_t r;
    dns_rcode_t rcode;
  } cases[] = {
      {QEL_R_SUCCESS, 0},         {DNS_R_REFUSED, 5},      {DNS_R_BADVERS, 16},
      {DNS_R_BADPOINTER, 1},      {QEL_R_UNEXPECTEDEND, 1}, {DNS_R_SYNTAX, 1},
      {DNS_R_TSIGVERIFYFAILURE, 9}, {DNS_R_CLOCKSKEW, 9},   {QEL_R_NOMEMORY, 2},
      {DNS_R_DUPLICATE, 2},
  };
  for (auto &c : cases) EXPECT_EQ(c.rcode, dns_result_torcode(c.r)) << c.r;
}

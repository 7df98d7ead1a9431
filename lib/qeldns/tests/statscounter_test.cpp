// The counter-set sizes and the identifiers the statistics channel indexes by.
#include <dns/statscounter.h>

#include <gtest/gtest.h>

TEST(StatsCounter, SizesAndPositions) {
  EXPECT_EQ(dns_nsstatscounter_max, 39);
  EXPECT_EQ(dns_resstatscounter_max, 30);
  EXPECT_EQ(dns_zonestatscounter_max, 13);
  EXPECT_EQ(dns_resstatscounter_queryabort, 21);
  EXPECT_EQ(dns_resstatscounter_queryrtt5, 29);
  EXPECT_EQ(dns_zonestatscounter_xfrfail, 12);
  dns_pps = 7;
  EXPECT_EQ(dns_pps, 7u);
}

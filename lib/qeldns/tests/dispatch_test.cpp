// The dispatch manager: blackhole, counters and port sets (copied).
#include <dns/dispatch.h>
#include <qel/portset.h>

#include <gtest/gtest.h>

#include <sys/socket.h>

TEST(DispatchMgr, SettersKeepTheirOwnCopies) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  dns_dispatchmgr_t *mgr = nullptr;
  ASSERT_EQ(dns_dispatchmgr_create(mctx, nullptr, &mgr), QEL_R_SUCCESS);
  EXPECT_EQ(dns_dispatchmgr_getblackhole(mgr), nullptr);
  dns_acl_t *acl = nullptr;
  ASSERT_EQ(dns_acl_any(mctx, &acl), QEL_R_SUCCESS);
  dns_dispatchmgr_setblackhole(mgr, acl);
  dns_acl_detach(&acl);  // the manager holds its own reference
  ASSERT_NE(dns_dispatchmgr_getblackhole(mgr), nullptr);
  EXPECT_TRUE(dns_acl_isany(dns_dispatchmgr_getblackhole(mgr)));

  qel_portset_t *v4 = nullptr, *v6 = nullptr;
  ASSERT_EQ(qel_portset_create(mctx, &v4), QEL_R_SUCCESS);
  ASSERT_EQ(qel_portset_create(mctx, &v6), QEL_R_SUCCESS);
  qel_portset_addrange(v4, 1024, 2047);
  qel_portset_add(v6, 5353);
  ASSERT_EQ(dns_dispatchmgr_setavailports(mgr, v4, v6), QEL_R_SUCCESS);
  qel_portset_destroy(mctx, &v4);
  qel_portset_destroy(mctx, &v6);
  EXPECT_EQ(dns_dispatchmgr_navailports(mgr, AF_INET), 1024u);
  EXPECT_TRUE(dns_dispatchmgr_isavailport(mgr, AF_INET, 2047));
  EXPECT_FALSE(dns_dispatchmgr_isavailport(mgr, AF_INET, 2048));
  EXPECT_TRUE(dns_dispatchmgr_isavailport(mgr, AF_INET6, 5353));
  EXPECT_EQ(dns_dispatchmgr_navailports(mgr, AF_INET6), 1u);

  qel_stats_t *stats = nullptr;
  ASSERT_EQ(qel_stats_create(mctx, &stats, 30), QEL_R_SUCCESS);
  dns_dispatchmgr_setstats(mgr, stats);
  EXPECT_EQ(dns_dispatchmgr_getstats(mgr), stats);
  qel_stats_detach(&stats);
  dns_dispatchmgr_setblackhole(mgr, nullptr);
  EXPECT_EQ(dns_dispatchmgr_getblackhole(mgr), nullptr);
  dns_dispatchmgr_destroy(&mgr);
  EXPECT_EQ(mgr, nullptr);
  qel_mem_destroy(&mctx);
}

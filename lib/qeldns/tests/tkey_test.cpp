// The TKEY context releases everything it holds.

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/tkey.h>
#include <dst/dst.h>
#include <qel/entropy.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <gtest/gtest.h>

TEST(TkeyCtx, DestroyReleasesWhatItHolds) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  qel_entropy_t *ectx = nullptr;
  ASSERT_EQ(qel_entropy_create(mctx, &ectx), QEL_R_SUCCESS);
  ASSERT_EQ(dst_lib_init(mctx, ectx, 0), QEL_R_SUCCESS);

  dns_tkeyctx_t *tctx = nullptr;
  ASSERT_EQ(dns_tkeyctx_create(mctx, ectx, &tctx), QEL_R_SUCCESS);
  EXPECT_EQ(tctx->dhkey, nullptr);
  EXPECT_EQ(tctx->domain, nullptr);
  EXPECT_EQ(tctx->gsscred, nullptr);
  EXPECT_EQ(tctx->gssapi_keytab, nullptr);

  ASSERT_EQ(dst_key_generate(dns_rootname, DST_ALG_HMACSHA256, 256, 0, 0, 3, 1, mctx, &tctx->dhkey), QEL_R_SUCCESS);
  dns_fixedname_t fixed;
  dns_name_t *name = dns_fixedname_initname(&fixed);
  ASSERT_EQ(dns_name_fromstring(name, "tkey.example.", 0, nullptr), QEL_R_SUCCESS);
  tctx->domain = qel_mem_new<dns_name_t>(mctx);
  ASSERT_NE(tctx->domain, nullptr);
  dns_name_init(tctx->domain, nullptr);
  ASSERT_EQ(dns_name_dup(name, mctx, tctx->domain), QEL_R_SUCCESS);
  tctx->gssapi_keytab = qel_mem_strdup(mctx, "/etc/krb5.keytab");

  dns_tkeyctx_destroy(&tctx);
  EXPECT_EQ(tctx, nullptr);
  dst_lib_destroy();
  qel_entropy_detach(&ectx);
  qel_mem_destroy(&mctx);  // reports any block the context left behind
}

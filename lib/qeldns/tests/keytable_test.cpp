// Trust-anchor key tables: add (duplicates once), find, secure domains, dump.
#include "dbtest_util.h"

#include <dns/keytable.h>
#include <dns/result.h>
#include <dst/dst.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// One table is carried through the whole test, so each step relies on the anchors the one before
// it left. Keys are generated afresh, so the expected texts are built from their computed tags.
TEST(KeyTable, AddFindDump) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), QEL_R_SUCCESS);
  dns_keytable_t *kt = nullptr;
  ASSERT_EQ(dns_keytable_create(mctx, &kt), QEL_R_SUCCESS);
  dbtest::tname ex("example."), sub("www.sub.example."), other("other.");
  dst_key_t *k1 = nullptr, *k2 = nullptr;
  ASSERT_EQ(dst_key_generate(ex.n, DST_ALG_ECDSA256, 0, 0, DNS_KEYOWNER_ZONE | 1, 3, 1, mctx, &k1), QEL_R_SUCCESS);
  ASSERT_EQ(dst_key_generate(ex.n, DST_ALG_ECDSA256, 0, 0, DNS_KEYOWNER_ZONE | 1, 3, 1, mctx, &k2), QEL_R_SUCCESS);
  // The tags are read before the adds, because a successful add takes over the caller's reference
  // and leaves the pointer null.
  unsigned int tag1 = dst_key_id(k1), tag2 = dst_key_id(k2);
  dst_key_t *dup = nullptr;
  // A second reference to the same key, taken while k1 is still set, so that a later add can offer
  // a duplicate.
  dst_key_attach(k1, &dup);
  ASSERT_EQ(dns_keytable_add(kt, false, &k1), QEL_R_SUCCESS);
  EXPECT_EQ(k1, nullptr);
  ASSERT_EQ(dns_keytable_add(kt, true, &k2), QEL_R_SUCCESS);
  ASSERT_EQ(dns_keytable_add(kt, false, &dup), QEL_R_SUCCESS);  // kept once
  EXPECT_EQ(dns_keytable_count(kt), 2u);

  dst_key_t *found = nullptr;
  ASSERT_EQ(dns_keytable_find(kt, ex.n, DST_ALG_ECDSA256, (std::uint16_t)tag1, &found), QEL_R_SUCCESS);
  EXPECT_EQ(dst_key_id(found), tag1);
  dst_key_free(&found);
  // Name, algorithm and tag must all match: here only the algorithm differs, in the next lookup
  // only the name.
  EXPECT_EQ(dns_keytable_find(kt, ex.n, 8, (std::uint16_t)tag1, &found), QEL_R_NOTFOUND);
  EXPECT_EQ(dns_keytable_find(kt, other.n, DST_ALG_ECDSA256, (std::uint16_t)tag1, &found), QEL_R_NOTFOUND);

  bool secure = false;
  ASSERT_EQ(dns_keytable_issecuredomain(kt, sub.n, &secure), QEL_R_SUCCESS);
  EXPECT_TRUE(secure);
  ASSERT_EQ(dns_keytable_issecuredomain(kt, other.n, &secure), QEL_R_SUCCESS);
  EXPECT_FALSE(secure);

  std::FILE *fp = std::tmpfile();
  ASSERT_EQ(dns_keytable_dump(kt, fp), QEL_R_SUCCESS);
  std::rewind(fp);
  char buf[1024] = {};
  std::size_t n = std::fread(buf, 1, sizeof(buf) - 1, fp);
  std::fclose(fp);
  std::string text(buf, n);
  EXPECT_NE(text.find("example/ECDSAP256SHA256/" + std::to_string(tag1) + " ; trusted\n"), std::string::npos) << text;
  EXPECT_NE(text.find("example/ECDSAP256SHA256/" + std::to_string(tag2) + " ; managed\n"), std::string::npos) << text;

  // Replacing the managed keys keeps the trusted one; with none left the
  // name stays a managed trust point without a key (still secure-required).
  EXPECT_TRUE(dns_keytable_ismanaged(kt, ex.n));
  dst_key_t *k3 = nullptr;
  ASSERT_EQ(dst_key_generate(ex.n, DST_ALG_ECDSA256, 0, 0, DNS_KEYOWNER_ZONE | 1, 3, 1, mctx, &k3), QEL_R_SUCCESS);
  unsigned int tag3 = dst_key_id(k3);
  // The managed k2 goes, k3 comes in and the trusted k1 stays, so the count below is 2 - 1 + 1 =
  // 2.
  ASSERT_EQ(dns_keytable_replacemanaged(kt, ex.n, &k3, 1), QEL_R_SUCCESS);
  EXPECT_EQ(k3, nullptr);
  EXPECT_EQ(dns_keytable_find(kt, ex.n, DST_ALG_ECDSA256, (std::uint16_t)tag2, &found), QEL_R_NOTFOUND);
  ASSERT_EQ(dns_keytable_find(kt, ex.n, DST_ALG_ECDSA256, (std::uint16_t)tag3, &found), QEL_R_SUCCESS);
  dst_key_free(&found);
  EXPECT_EQ(dns_keytable_count(kt), 2u);
  dbtest::tname managed("managed.");
  // An empty key list for a name not yet in the table still creates its entry.
  ASSERT_EQ(dns_keytable_replacemanaged(kt, managed.n, nullptr, 0), QEL_R_SUCCESS);
  EXPECT_TRUE(dns_keytable_ismanaged(kt, managed.n));
  EXPECT_FALSE(dns_keytable_ismanaged(kt, other.n));
  dbtest::tname below("www.managed.");
  ASSERT_EQ(dns_keytable_issecuredomain(kt, below.n, &secure), QEL_R_SUCCESS);
  EXPECT_TRUE(secure);
  std::vector<std::string> points;
  // The lambda captures nothing, so it can be passed as a plain function pointer, and the result
  // vector travels through arg instead. Returning false lets the walk go on to the next name.
  dns_keytable_formanaged(
      kt,
      [](const dns_name_t *name, dst_key_t *const *keys, unsigned int nkeys, void *arg) {
        char nb[DNS_NAME_FORMATSIZE];
        dns_name_format(name, nb, sizeof(nb));
        std::string entry = nb;
        // A name without keys skips this loop and is recorded bare, as "managed" is below.
        for (unsigned int i = 0; i < nkeys; i++) entry += "/" + std::to_string(dst_key_id(keys[i]));
        static_cast<std::vector<std::string> *>(arg)->push_back(entry);
        return false;
      },
      &points);
  // Only the managed keys: the trusted one stays out of the managed state.
  EXPECT_EQ(points, (std::vector<std::string>{"example/" + std::to_string(tag3), "managed"}));
  fp = std::tmpfile();
  ASSERT_EQ(dns_keytable_dump(kt, fp), QEL_R_SUCCESS);
  std::rewind(fp);
  n = std::fread(buf, 1, sizeof(buf) - 1, fp);
  std::fclose(fp);
  // buf still holds bytes of the first dump, so only the n bytes just read are taken.
  text.assign(buf, n);
  EXPECT_NE(text.find("managed ; managed, no valid key\n"), std::string::npos) << text;
  EXPECT_EQ(dns_keytable_deletekeynode(kt, managed.n), QEL_R_SUCCESS);

  // Deletion is by name and takes the trusted k1 and the managed k3 together, so the second call
  // finds nothing and the count drops from 2 to 0.
  EXPECT_EQ(dns_keytable_deletekeynode(kt, ex.n), QEL_R_SUCCESS);
  EXPECT_EQ(dns_keytable_deletekeynode(kt, ex.n), QEL_R_NOTFOUND);
  EXPECT_EQ(dns_keytable_count(kt), 0u);
  // The table lets go of its keys before the key library and the memory context they were made
  // with are torn down.
  dns_keytable_detach(&kt);
  dst_lib_destroy();
  qel_mem_destroy(&mctx);
}

}  // namespace

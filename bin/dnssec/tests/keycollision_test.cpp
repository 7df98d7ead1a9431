// Key-tag collisions against the key files of a directory, and the key
// list that finds them.

#include "../dnssectool.h"

#include <dns/dnsseckey.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <qel/mem.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Each test gets its own memory context, scratch directory and owner name, so key files written by
// one test cannot collide with those of another.
class KeyCollision : public testing::Test {
protected:
  void SetUp() override {
    dns_result_register();
    dst_result_register();
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), QEL_R_SUCCESS);
    // The template must be a writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/keycollisionXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The name borrows its storage from fn, so both are members and live equally long.
    name = dns_fixedname_initname(&fn);
    ASSERT_EQ(dns_name_fromstring(name, "example.", 0, nullptr), QEL_R_SUCCESS);
  }
  // Shutdown reverses setup: the key library goes before the memory context it was started with.
  // Keys from make() belong to the test, which frees them before this runs.
  void TearDown() override {
    dst_lib_destroy();
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    qel_mem_destroy(&mctx);
  }
  dst_key_t *make(unsigned int flags) {
    dst_key_t *key = nullptr;
    // EXPECT is used because ASSERT can return only from a void function; callers get whatever key
    // then holds.
    EXPECT_EQ(dst_key_generate(name, DST_ALG_ECDSA256, 0, 0, flags, 3, 1, mctx, &key), QEL_R_SUCCESS);
    return key;
  }
  qel_mem_t *mctx = nullptr;
  std::string dir;
  dns_fixedname_t fn;
  dns_name_t *name = nullptr;
};

TEST_F(KeyCollision, tag_and_revoked_tag) {
  dst_key_t *key = make(DNS_KEYOWNER_ZONE | DNS_KEYFLAG_KSK);
  // Starting from true shows that key_collision writes false even when it finds nothing.
  bool exact = true;
  // An empty directory: nothing collides.
  EXPECT_FALSE(key_collision(key, name, dir.c_str(), mctx, &exact));
  EXPECT_FALSE(exact);
  ASSERT_EQ(dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), QEL_R_SUCCESS);

  dns_dnsseckeylist_t list;
  dns_dnsseckeylist_init(&list);
  ASSERT_EQ(dns_dnssec_findmatchingkeys(name, dir.c_str(), mctx, &list), QEL_R_SUCCESS);
  ASSERT_NE(list.head, nullptr);
  // Equal head and tail mean one key, though its public and private halves are two files.
  EXPECT_EQ(list.head, list.tail);
  EXPECT_EQ(dst_key_id(list.head->key), dst_key_id(key));
  EXPECT_TRUE(list.head->ksk);
  EXPECT_TRUE(list.head->hint_publish && list.head->hint_sign && !list.head->hint_remove);
  dns_dnsseckeylist_clear(&list, mctx);
  EXPECT_EQ(list.head, nullptr);

  // The same key: an exact match.
  EXPECT_TRUE(key_collision(key, name, dir.c_str(), mctx, &exact));
  EXPECT_TRUE(exact);
  // The key with REVOKE set: its tag is the stored key's revoked tag.
  dst_key_setflags(key, dst_key_flags(key) | DNS_KEYFLAG_REVOKE);
  EXPECT_TRUE(key_collision(key, name, dir.c_str(), mctx, &exact));
  EXPECT_FALSE(exact);
  // The exact flag is optional: a null pointer still gives the collision answer.
  EXPECT_TRUE(key_collision(key, name, dir.c_str(), mctx, nullptr));

  // Another owner's keys are not looked at.
  dns_fixedname_t ofn;
  dns_name_t *other = dns_fixedname_initname(&ofn);
  ASSERT_EQ(dns_name_fromstring(other, "example.net.", 0, nullptr), QEL_R_SUCCESS);
  EXPECT_EQ(dns_dnssec_findmatchingkeys(other, dir.c_str(), mctx, &list), QEL_R_NOTFOUND);
  EXPECT_FALSE(key_collision(key, other, dir.c_str(), mctx, &exact));
  dst_key_free(&key);
}

TEST_F(KeyCollision, broken_and_stray_files_are_skipped) {
  dst_key_t *key = make(DNS_KEYOWNER_ZONE);
  ASSERT_EQ(dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), QEL_R_SUCCESS);
  // The names cover garbage under a well-formed name, a tag of one digit instead of five, a public
  // half alone, a missing owner and an algorithm number too large for its 8-bit field.
  for (const char *f : {"Kexample.+013+00001.private", "Kexample.+013+1.private", "Kexample.+013+00002.key",
                        "K.private", "Kexample.+999+00003.private"}) {
    FILE *fp = fopen((dir + "/" + f).c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fputs("garbage\n", fp);
    fclose(fp);
  }
  dns_dnsseckeylist_t list;
  dns_dnsseckeylist_init(&list);
  ASSERT_EQ(dns_dnssec_findmatchingkeys(name, dir.c_str(), mctx, &list), QEL_R_SUCCESS);
  ASSERT_NE(list.head, nullptr);
  // The generated key must be the sole entry, so none of the five files produced one.
  EXPECT_EQ(list.head->link.next, nullptr);
  dns_dnsseckeylist_clear(&list, mctx);
  // A directory that cannot be read must be an error; which error is left open.
  EXPECT_NE(dns_dnssec_findmatchingkeys(name, (dir + "/missing").c_str(), mctx, &list), QEL_R_SUCCESS);
  dst_key_free(&key);
}

}  // namespace

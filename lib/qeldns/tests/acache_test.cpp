// The additional-section cache over a small zone database: a stored entry
// comes back with its version, node and sets; negative entries; a replaced
// or dropped entry; the size bound drops the oldest entries first.

#include <dns/acache.h>
#include <dns/db.h>
#include <dns/message.h>
#include <dns/rdataset.h>
#include <dns/zone.h>
#include <qel/timer.h>

#include "dbtest_util.h"

#include <gtest/gtest.h>


namespace {

using dbtest::addrr;
using dbtest::tname;

class Acache : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    tname origin("example.");
    ASSERT_EQ(dns_db_create(mctx, "rbt", origin.n, dns_dbtype_zone, 1, 0, nullptr, &db), QEL_R_SUCCESS);
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(db, &ver), QEL_R_SUCCESS);
    ASSERT_EQ(addrr(mctx, db, ver, "host.example.", 1, "192.0.2.1"), QEL_R_SUCCESS);
    ASSERT_EQ(addrr(mctx, db, ver, "host.example.", 28, "2001:db8::1"), QEL_R_SUCCESS);
    dns_db_closeversion(db, &ver, true);
    ASSERT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg), QEL_R_SUCCESS);
    ASSERT_EQ(qel_timermgr_createvirtual(mctx, nullptr, &timermgr), QEL_R_SUCCESS);
    ASSERT_EQ(dns_acache_create(&acache, mctx, nullptr, timermgr), QEL_R_SUCCESS);
  }
  void TearDown() override {
    if (acache != nullptr) dns_acache_detach(&acache);
    if (timermgr != nullptr) qel_timermgr_destroy(&timermgr);
    dns_message_destroy(&msg);
    dns_db_detach(&db);
    qel_mem_destroy(&mctx);
  }
  // Stores the A and AAAA sets of host.example. under name as kind 0.
  void store(const dns_name_t *name) {
    tname host("host.example.");
    dns_dbversion_t *ver = nullptr;
    dns_db_currentversion(db, &ver);
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_findnode(db, host.n, false, &node), QEL_R_SUCCESS);
    dns_fixedname_t ff;
    dns_name_t *found = dns_fixedname_initname(&ff);
    ASSERT_EQ(dns_name_copy(host.n, found, nullptr), QEL_R_SUCCESS);
    dns_rdataset_t a, aaaa;
    dns_rdataset_init(&a);
    dns_rdataset_init(&aaaa);
    ASSERT_EQ(dns_db_findrdataset(db, node, ver, 1, 0, 0, &a, nullptr), QEL_R_SUCCESS);
    ASSERT_EQ(dns_db_findrdataset(db, node, ver, 28, 0, 0, &aaaa, nullptr), QEL_R_SUCCESS);
    found->list.head = &a;
    a.link.prev = nullptr;
    a.link.next = &aaaa;
    aaaa.link.prev = &a;
    aaaa.link.next = nullptr;
    found->list.tail = &aaaa;
    EXPECT_EQ(dns_rdataset_setadditional(nullptr, dns_rdatasetadditional_fromauth, 255, acache, name, nullptr, db,
                                         ver, node, found),
              QEL_R_SUCCESS);
    dns_rdataset_disassociate(&a);
    dns_rdataset_disassociate(&aaaa);
    dns_db_detachnode(db, &node);
    dns_db_closeversion(db, &ver, false);
  }
  // A look-up: the result, and on a hit the types of the sets returned.
  qel_result_t get(const dns_name_t *name, int kind, std::vector<int> *types, bool *hasnode = nullptr) {
    dns_zone_t *zone = nullptr;
    dns_db_t *gdb = nullptr;
    dns_dbversion_t *ver = nullptr;
    dns_dbnode_t *node = nullptr;
    dns_fixedname_t ff;
    dns_name_t *found = dns_fixedname_initname(&ff);
    qel_result_t r = dns_rdataset_getadditional(nullptr, kind, 255, acache, name, &zone, &gdb, &ver, &node, found,
                                                msg, 0);
    if (r != QEL_R_SUCCESS) return r;
    EXPECT_EQ(zone, nullptr);
    if (hasnode != nullptr) *hasnode = node != nullptr;
    for (dns_rdataset_t *s = found->list.head; s != nullptr;) {
      dns_rdataset_t *next = s->link.next;
      types->push_back(s->type);
      EXPECT_EQ(dbtest::records(s).size(), 1u);
      dns_rdataset_disassociate(s);
      dns_message_puttemprdataset(msg, &s);
      s = next;
    }
    if (gdb != nullptr) {
      if (node != nullptr) dns_db_detachnode(gdb, &node);
      if (ver != nullptr) {
        // The entry's version is the one that was current.
        dns_dbversion_t *cur = nullptr;
        dns_db_currentversion(gdb, &cur);
        EXPECT_EQ(cur, ver);
        dns_db_closeversion(gdb, &cur, false);
        dns_db_closeversion(gdb, &ver, false);
      }
      dns_db_detach(&gdb);
    }
    return r;
  }

  qel_mem_t *mctx = nullptr;
  dns_db_t *db = nullptr;
  dns_message_t *msg = nullptr;
  dns_acache_t *acache = nullptr;
  qel_timermgr_t *timermgr = nullptr;
};

TEST_F(Acache, StoredEntryComesBack) {
  tname mx("mail.example.");
  std::vector<int> types;
  EXPECT_EQ(get(mx.n, dns_rdatasetadditional_fromauth, &types), QEL_R_NOTFOUND);
  store(mx.n);
  bool hasnode = false;
  ASSERT_EQ(get(mx.n, dns_rdatasetadditional_fromauth, &types, &hasnode), QEL_R_SUCCESS);
  EXPECT_TRUE(hasnode);
  EXPECT_EQ(types, (std::vector<int>{1, 28}));
  // Another kind or name is another entry.
  EXPECT_EQ(get(mx.n, dns_rdatasetadditional_fromglue, &types), QEL_R_NOTFOUND);
  tname other("Mail.Example.");  // names compare without case
  types.clear();
  EXPECT_EQ(get(other.n, dns_rdatasetadditional_fromauth, &types), QEL_R_SUCCESS);
  EXPECT_EQ(types.size(), 2u);

  dns_rdataset_putadditional(acache, nullptr, dns_rdatasetadditional_fromauth, 255, mx.n);
  EXPECT_EQ(get(mx.n, dns_rdatasetadditional_fromauth, &types), QEL_R_NOTFOUND);
  EXPECT_EQ(dns_acache_count(acache), 0u);
}

TEST_F(Acache, NegativeEntriesAndReplacement) {
  tname name("nowhere.example.");
  // No zone at all: no database either.
  ASSERT_EQ(dns_rdataset_setadditional(nullptr, 0, 255, acache, name.n, nullptr, nullptr, nullptr, nullptr, nullptr),
            QEL_R_SUCCESS);
  std::vector<int> types;
  bool hasnode = true;
  ASSERT_EQ(get(name.n, 0, &types, &hasnode), QEL_R_SUCCESS);
  EXPECT_FALSE(hasnode);
  EXPECT_TRUE(types.empty());
  // Replaced by a positive entry: still one entry.
  store(name.n);
  ASSERT_EQ(get(name.n, 0, &types, &hasnode), QEL_R_SUCCESS);
  EXPECT_TRUE(hasnode);
  EXPECT_EQ(types.size(), 2u);
  EXPECT_EQ(dns_acache_count(acache), 1u);
}

TEST_F(Acache, SizeBoundDropsOldest) {
  dns_acache_setcachesize(acache, 1);  // room for none: each new entry pushes out the others
  tname n1("a.example."), n2("b.example.");
  store(n1.n);
  store(n2.n);
  std::vector<int> types;
  EXPECT_EQ(get(n1.n, 0, &types), QEL_R_NOTFOUND);
  EXPECT_EQ(get(n2.n, 0, &types), QEL_R_SUCCESS);
  EXPECT_EQ(dns_acache_count(acache), 1u);
  dns_acache_setcachesize(acache, 0);
  store(n1.n);
  EXPECT_EQ(dns_acache_count(acache), 2u);
  dns_acache_flush(acache);
  EXPECT_EQ(dns_acache_count(acache), 0u);
  // Entries still held when the cache goes are released with it (no leak).
  store(n1.n);
}

}  // namespace

namespace {

TEST_F(Acache, CleaningDropsEntriesOfOldVersions) {
  dns_acache_setcleaninginterval(acache, 1);
  tname n1("a.example."), n2("b.example."), n3("c.example.");
  store(n1.n);
  // The zone moves on: n1's entry now holds an old version.
  dns_dbversion_t *ver = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &ver), QEL_R_SUCCESS);
  ASSERT_EQ(addrr(mctx, db, ver, "other.example.", 1, "192.0.2.9"), QEL_R_SUCCESS);
  dns_db_closeversion(db, &ver, true);
  store(n2.n);  // within the interval: nothing is cleaned
  EXPECT_EQ(dns_acache_count(acache), 2u);
  qel_interval_t second;
  qel_interval_set(&second, 1, 0);
  qel_timermgr_advance(timermgr, &second);
  store(n3.n);  // the next insertion after the interval cleans
  std::vector<int> types;
  EXPECT_EQ(get(n1.n, 0, &types), QEL_R_NOTFOUND);
  EXPECT_EQ(get(n2.n, 0, &types), QEL_R_SUCCESS);
  EXPECT_EQ(get(n3.n, 0, &types), QEL_R_SUCCESS);
  EXPECT_EQ(dns_acache_count(acache), 2u);
}

}  // namespace

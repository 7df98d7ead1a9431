// The record-set side of the database handle: finds with bound sets and
// found names, set lookups and walks, writes, the cache's bindings.
#include "dbtest_util.h"

#include <dns/dbiterator.h>
#include <dns/rdatasetiter.h>

using namespace dbtest;

namespace {

// Builds a small zone named example. in a fresh database before each fixture test and commits it,
// so that finds, node lookups, writes and a record iterator can be checked against known records.
// Records go in through add while ver is open; closing ver with true makes them the current
// version that the tests read. The cache and root hints tests create their own databases, and the
// cache one works without versions, on times passed in by the caller. Sets are disassociated and
// nodes detached before their database is, and the memory context goes last.
struct zonefix : ::testing::Test {
  qel_mem_t *mctx = nullptr;
  dns_db_t *db = nullptr;
  dns_dbversion_t *ver = nullptr;
  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    ASSERT_EQ(dns_db_create(mctx, "rbt", tname("example.").n, dns_dbtype_zone, 1, 0, nullptr, &db), QEL_R_SUCCESS);
    ASSERT_EQ(dns_db_newversion(db, &ver), QEL_R_SUCCESS);
    add("example.", 6, "ns.example. hm.example. 1 3600 600 86400 300");
    add("example.", 2, "ns.example.");
    add("ns.example.", 1, "10.0.0.1");
    add("www.example.", 1, "10.0.0.2");
    add("www.example.", 1, "10.0.0.3");
    add("www.example.", 46, "A 8 2 300 20300101000000 20200101000000 1 example. AAAA");
    add("*.w.example.", 16, "\"wild\"");
    add("alias.example.", 5, "www.example.");
    add("sub.example.", 2, "ns.sub.example.");
    add("ns.sub.example.", 1, "10.0.0.9");
    add("d.example.", 39, "other.");
    dns_db_closeversion(db, &ver, true);
  }
  void TearDown() override {
    // A version is still open here when a failed ASSERT left SetUp or a test early; false discards
    // its changes.
    if (ver != nullptr) dns_db_closeversion(db, &ver, false);
    dns_db_detach(&db);
    qel_mem_destroy(&mctx);
  }
  // A failed ASSERT returns from add alone, so SetUp carries on with the next record; the owner in
  // the message tells which one failed.
  void add(const char *owner, std::uint16_t type, const char *data, std::uint32_t ttl = 300) {
    ASSERT_EQ(addrr(mctx, db, ver, owner, type, data, ttl), QEL_R_SUCCESS) << owner;
  }
};

}  // namespace

TEST_F(zonefix, FindBindsSetsNamesAndNodes) {
  struct row {
    const char *name;
    std::uint16_t type;
    // GLUEOK lets a find go below the cut at sub.example.: ns.sub.example. is answered with
    // DNS_R_GLUE, while a.sub.example., asked without it, stops at the delegation.
    unsigned options;
    qel_result_t result;
    // The owner that the answer is given under: x.d.example. yields d.example, where the DNAME
    // sits, but a wildcard match yields the queried x.w.example and not *.w.example.
    const char *found;
    // Type of the set that must be bound, 0 for none. Asking alias.example. for type 1 binds type
    // 5, the alias itself.
    std::uint16_t settype;
    dns_trust_t trust;
    bool wild, sig;
  } rows[] = {
      {"www.example.", 1, 0, QEL_R_SUCCESS, "www.example", 1, 9, false, true},
      {"x.w.example.", 16, 0, QEL_R_SUCCESS, "x.w.example", 16, 9, true, false},
      {"alias.example.", 1, 0, DNS_R_CNAME, "alias.example", 5, 9, false, false},
      {"a.sub.example.", 1, 0, DNS_R_DELEGATION, "sub.example", 2, 9, false, false},
      {"ns.sub.example.", 1, DNS_DBFIND_GLUEOK, DNS_R_GLUE, "ns.sub.example", 1, 4, false, false},
      {"x.d.example.", 1, 0, DNS_R_DNAME, "d.example", 39, 9, false, false},
      {"www.example.", 28, 0, DNS_R_NXRRSET, "www.example", 0, 0, false, false},
      {"nope.example.", 1, 0, DNS_R_NXDOMAIN, "", 0, 0, false, false},
      {"w.example.", 1, 0, DNS_R_EMPTYNAME, "", 0, 0, false, false},
      {"www.other.", 1, 0, DNS_R_NXDOMAIN, "", 0, 0, false, false},
  };
  dns_dbversion_t *cur = nullptr;
  dns_db_currentversion(db, &cur);
  for (auto &rw : rows) {
    SCOPED_TRACE(rw.name);
    // New for each row, so that a wildcard attribute or a binding left by one row cannot show up
    // in the next.
    dns_fixedname_t ff;
    dns_name_t *found = dns_fixedname_initname(&ff);
    dns_rdataset_t set, sig;
    dns_rdataset_init(&set);
    dns_rdataset_init(&sig);
    dns_dbnode_t *node = nullptr;
    qel_result_t r = dns_db_findext(db, tname(rw.name).n, cur, rw.type, rw.options, 0, &node, found, nullptr,
                                    nullptr, &set, &sig);
    EXPECT_EQ(r, rw.result) << qel_result_totext(r);
    // A row with an empty found puts no demand on the name: both sides then become the empty
    // string.
    EXPECT_EQ(found->length > 0 && rw.found[0] != 0 ? text(found) : std::string(), std::string(rw.found));
    EXPECT_EQ((found->attributes & DNS_NAMEATTR_WILDCARD) != 0, rw.wild);
    EXPECT_EQ(dns_rdataset_isassociated(&set) ? set.type : 0, rw.settype);
    if (dns_rdataset_isassociated(&set)) {
      EXPECT_EQ(set.trust, rw.trust);
      // A zone gives the TTL back as stored, here add's default of 300; the cache test below sees
      // it counted down.
      EXPECT_EQ(set.ttl, 300u);
      dns_rdataset_disassociate(&set);
    }
    EXPECT_EQ(dns_rdataset_isassociated(&sig), rw.sig);
    if (dns_rdataset_isassociated(&sig)) {
      EXPECT_EQ(sig.covers, 1);
      dns_rdataset_disassociate(&sig);
    }
    if (node != nullptr) dns_db_detachnode(db, &node);
  }
  // Everything optional may be null.
  EXPECT_EQ(dns_db_find(db, tname("www.example.").n, nullptr, 1, 0, 0, nullptr, nullptr, nullptr, nullptr),
            QEL_R_SUCCESS);
  // The version was opened for reading, so there is nothing to commit.
  dns_db_closeversion(db, &cur, false);
}

TEST_F(zonefix, SetsOfANodeAndWrites) {
  dns_dbnode_t *node = nullptr;
  ASSERT_EQ(dns_db_findnode(db, tname("www.example.").n, false, &node), QEL_R_SUCCESS);
  dns_rdataset_t set, sig;
  dns_rdataset_init(&set);
  dns_rdataset_init(&sig);
  // The null version means the current one, which holds what SetUp committed.
  ASSERT_EQ(dns_db_findrdataset(db, node, nullptr, 1, 0, 0, &set, &sig), QEL_R_SUCCESS);
  EXPECT_EQ(records(&set), (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(dns_rdataset_count(&set), 2u);
  dns_rdataset_t copy;
  dns_rdataset_init(&copy);
  dns_rdataset_clone(&set, &copy);
  // A clone is a binding of its own: copy must stay readable after the set it came from is
  // released, and needs its own disassociate.
  dns_rdataset_disassociate(&set);
  EXPECT_EQ(records(&copy), (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
  dns_rdataset_disassociate(&copy);
  EXPECT_TRUE(dns_rdataset_isassociated(&sig));
  dns_rdataset_disassociate(&sig);
  EXPECT_EQ(dns_db_findrdataset(db, node, nullptr, 28, 0, 0, &set, nullptr), QEL_R_NOTFOUND);

  dns_rdatasetiter_t *it = nullptr;
  ASSERT_EQ(dns_db_allrdatasets(db, node, nullptr, 0, &it), QEL_R_SUCCESS);
  // Counts sets, not records: the two addresses form one set and the signature the other, hence 2.
  int n = 0;
  for (qel_result_t r = dns_rdatasetiter_first(it); r == QEL_R_SUCCESS; r = dns_rdatasetiter_next(it)) {
    // Binds set anew on each step, so it has to be disassociated before the iterator moves on.
    dns_rdatasetiter_current(it, &set);
    EXPECT_TRUE(set.type == 1 || set.type == 46);
    dns_rdataset_disassociate(&set);
    ++n;
  }
  EXPECT_EQ(n, 2);
  dns_rdatasetiter_destroy(&it);

  // Writes: no version, unchanged merge, subtract to nothing, replace.
  EXPECT_EQ(addrr(mctx, db, nullptr, "www.example.", 1, "10.0.0.4"), QEL_R_NOPERM);
  // Opened in the fixture's ver, so that TearDown can discard it if an ASSERT below ends the test.
  ASSERT_EQ(dns_db_newversion(db, &ver), QEL_R_SUCCESS);
  EXPECT_EQ(addrr(mctx, db, ver, "www.example.", 1, "10.0.0.2"), DNS_R_UNCHANGED);
  // rdl is built from a.rd and b.rd and set is bound to rdl, so these stay alive as long as set is
  // in use.
  trdata a(mctx, 1, "10.0.0.2"), b(mctx, 1, "10.0.0.3");
  dns_rdatalist_t rdl;
  dns_rdatalist_init(&rdl);
  rdl.rdclass = 1;
  rdl.type = 1;
  // Differs from the stored 300: the subtraction still matches by data, and the later replacement
  // shows the new TTL.
  rdl.ttl = 60;
  dns_rdatalist_append(&rdl, &a.rd);
  ASSERT_EQ(dns_rdatalist_tordataset(&rdl, &set), QEL_R_SUCCESS);
  dns_rdataset_t left;
  dns_rdataset_init(&left);
  EXPECT_EQ(dns_db_subtractrdataset(db, node, ver, &set, 0, &left), QEL_R_SUCCESS);
  EXPECT_EQ(records(&left), (std::vector<std::string>{"10.0.0.3"}));
  dns_rdataset_disassociate(&left);
  EXPECT_EQ(dns_db_subtractrdataset(db, node, ver, &set, 0, nullptr), DNS_R_UNCHANGED);
  dns_rdataset_disassociate(&set);
  dns_rdatalist_append(&rdl, &b.rd);
  ASSERT_EQ(dns_rdatalist_tordataset(&rdl, &set), QEL_R_SUCCESS);
  dns_rdataset_t added;
  dns_rdataset_init(&added);
  EXPECT_EQ(dns_db_addrdataset(db, node, ver, 0, &set, 0, &added), QEL_R_SUCCESS);
  EXPECT_EQ(added.ttl, 60u);
  EXPECT_EQ(records(&added), (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
  dns_rdataset_disassociate(&added);
  // set now holds both addresses, so nothing remains and the result is NXRRSET rather than an
  // empty set.
  EXPECT_EQ(dns_db_subtractrdataset(db, node, ver, &set, 0, nullptr), DNS_R_NXRRSET);
  dns_rdataset_disassociate(&set);
  EXPECT_EQ(dns_db_findrdataset(db, node, ver, 1, 0, 0, &set, nullptr), QEL_R_NOTFOUND);
  // Discards the writes: the set missing in ver just above is found again in the current version,
  // through the same node.
  dns_db_closeversion(db, &ver, false);
  EXPECT_EQ(dns_db_findrdataset(db, node, nullptr, 1, 0, 0, &set, nullptr), QEL_R_SUCCESS);
  dns_rdataset_disassociate(&set);
  dns_db_detachnode(db, &node);
}

TEST(CacheDb, BindingsTtlTrustAndNegatives) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  dns_db_t *db = nullptr;
  ASSERT_EQ(dns_db_create(mctx, "rbt", dns_rootname, dns_dbtype_cache, 1, 0, nullptr, &db), QEL_R_SUCCESS);
  // Stored at time 1000 with TTL 600, so it runs out at 1600; the address below runs out at 1300.
  ASSERT_EQ(addrr(mctx, db, nullptr, "example.", 2, "ns.example.", 600, dns_trust_glue, 1000), QEL_R_SUCCESS);
  ASSERT_EQ(addrr(mctx, db, nullptr, "www.example.", 1, "10.1.1.1", 300, dns_trust_pending_answer, 1000),
            QEL_R_SUCCESS);
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  dns_fixedname_t ff;
  dns_name_t *found = dns_fixedname_initname(&ff);
  // The address is only pending, so a plain find passes over it and answers with the NS set of the
  // enclosing example., with 1600 - 1100 = 500 seconds left.
  EXPECT_EQ(dns_db_find(db, tname("www.example.").n, nullptr, 1, 0, 1100, nullptr, found, &set, nullptr),
            DNS_R_DELEGATION);
  EXPECT_EQ(text(found), "example");
  EXPECT_EQ(set.ttl, 500u);  // counted down from the store time
  EXPECT_EQ(set.trust, dns_trust_glue);
  dns_rdataset_disassociate(&set);
  // With PENDINGOK the same query gets the address itself, with 1300 - 1100 = 200 seconds left.
  EXPECT_EQ(dns_db_find(db, tname("www.example.").n, nullptr, 1, DNS_DBFIND_PENDINGOK, 1100, nullptr, found, &set,
                        nullptr),
            QEL_R_SUCCESS);
  EXPECT_EQ(set.ttl, 200u);
  dns_rdataset_disassociate(&set);
  EXPECT_EQ(dns_db_findzonecut(db, tname("a.b.example.").n, 0, 1100, found, &set, nullptr), QEL_R_SUCCESS);
  dns_rdataset_disassociate(&set);
  // At 1700 both sets have run out, so there is not even a delegation to fall back on.
  EXPECT_EQ(dns_db_find(db, tname("www.example.").n, nullptr, 1, 0, 1700, nullptr, found, &set, nullptr),
            QEL_R_NOTFOUND);
  dns_dbnode_t *node = nullptr;
  ASSERT_EQ(dns_db_findnode(db, tname("www.example.").n, false, &node), QEL_R_SUCCESS);
  // A lookup on the node returns the pending set without any option. The time goes back to 1100,
  // so this also relies on the find at 1700 having left the set in place.
  EXPECT_EQ(dns_db_findrdataset(db, node, nullptr, 1, 0, 1100, &set, nullptr), QEL_R_SUCCESS);
  dns_rdataset_disassociate(&set);
  dns_db_detachnode(db, &node);
  dns_db_detach(&db);
  qel_mem_destroy(&mctx);
}

#include <dns/rootns.h>

TEST(RootHints, BuiltIn) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  dns_db_t *db = nullptr;
  ASSERT_EQ(dns_rootns_create(mctx, 1, nullptr, &db), QEL_R_SUCCESS);
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  ASSERT_EQ(dns_db_find(db, dns_rootname, nullptr, 2, 0, 0, nullptr, nullptr, &set, nullptr), QEL_R_SUCCESS);
  EXPECT_EQ(dns_rdataset_count(&set), 13u);
  dns_rdataset_disassociate(&set);
  // Names match without regard to case, so the query may be in capitals.
  ASSERT_EQ(dns_db_find(db, tname("K.ROOT-SERVERS.NET.").n, nullptr, 28, 0, 0, nullptr, nullptr, &set, nullptr),
            QEL_R_SUCCESS);
  EXPECT_EQ(records(&set), (std::vector<std::string>{"2001:7fd::1"}));
  dns_rdataset_disassociate(&set);
  dns_db_detach(&db);
  // There are no built-in hints for class 3; the call fails and leaves no database to detach.
  EXPECT_EQ(dns_rootns_create(mctx, 3, nullptr, &db), QEL_R_NOTFOUND);
  qel_mem_destroy(&mctx);
}

#include <dns/rriterator.h>

TEST_F(zonefix, RecordIteratorVisitsEveryRecordOfTheVersion) {
  dns_dbversion_t *cur = nullptr;
  dns_db_currentversion(db, &cur);
  dns_rriterator_t it;
  ASSERT_EQ(dns_rriterator_init(&it, db, cur, 0), QEL_R_SUCCESS);
  std::vector<std::string> got;
  // Declared outside the loop so that the check after it can tell a normal end, NOMORE, from an
  // error that stopped the walk.
  qel_result_t r;
  for (r = dns_rriterator_first(&it); r == QEL_R_SUCCESS; r = dns_rriterator_next(&it)) {
    dns_name_t *name;
    std::uint32_t ttl;
    dns_rdataset_t *set;
    dns_rdata_t *rd;
    dns_rriterator_current(&it, &name, &ttl, &set, &rd);
    // Copied into a string before the pause, since name and rd point to data that the iterator
    // supplies.
    got.push_back(text(name) + "/" + std::to_string(rd->type));
    dns_rriterator_pause(&it);
  }
  EXPECT_EQ(r, QEL_R_NOMORE);
  dns_rriterator_destroy(&it);
  dns_db_closeversion(db, &cur, false);
  // 11 records: www has two addresses and a signature.
  EXPECT_EQ(got.size(), 11u);
  // The zone's own name comes first in the walk; which of its types leads is left open.
  EXPECT_EQ(got.front().substr(0, 8), "example/");
  EXPECT_EQ(std::count(got.begin(), got.end(), "www.example/1"), 2);
}

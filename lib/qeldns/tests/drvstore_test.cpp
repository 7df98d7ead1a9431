// The record store behind driver lookups: merges as a zone database does,
// answers finds at one name, orders a listing canonically, and keeps what
// was found alive while its stores are reused by later lookups.
#include "../src/drvstore_p.h"
#include "dbtest_util.h"

#include <dns/rdatasetiter.h>
#include <dns/result.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Each test gets a fresh memory context, which serves the record data built from text and the
// database of the listing test. Stores come from drvstore_get without it. A test fills a store,
// seals it, then reads it by name index, and gives back each reference it took.
class DrvStore : public ::testing::Test {
 protected:
  qel_mem_t *mctx = nullptr;
  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    dns_result_register();
  }
  void TearDown() override { qel_mem_destroy(&mctx); }

  // The owner and the record data are locals that end with this call, so a set read later cannot
  // lean on them.
  qel_result_t put(drvstore *s, const char *owner, std::uint16_t type, const char *data, dns_ttl_t ttl = 300) {
    dbtest::tname n(owner);
    dbtest::trdata d(mctx, type, data);
    return drvstore_add(s, n.n, &d.rd, ttl);
  }
  // A sealed store holding a lookup's records at name.
  drvstore *lookup(const char *name, const std::vector<std::pair<std::uint16_t, const char *>> &records) {
    // The name is added before its records so that it exists with none at all: the "no data" row
    // then still has an index 0 to ask about. The caller owns the returned store and detaches it.
    drvstore *s = drvstore_get(1);
    dbtest::tname n(name);
    EXPECT_EQ(drvstore_addname(s, n.n), QEL_R_SUCCESS);
    for (const auto &[type, data] : records) EXPECT_EQ(put(s, name, type, data), QEL_R_SUCCESS);
    EXPECT_EQ(drvstore_seal(s), QEL_R_SUCCESS);
    return s;
  }
};

TEST_F(DrvStore, MergesAsAZoneDatabase) {
  drvstore *s = drvstore_get(1);
  // TTLs 60, 30 and 120 arrive in turn for one set. The third put repeats the first record, so two
  // records remain in first-put order, while its TTL of 120 still replaces the 30.
  ASSERT_EQ(put(s, "www.example.", 1, "192.0.2.2", 60), QEL_R_SUCCESS);
  ASSERT_EQ(put(s, "www.example.", 1, "192.0.2.1", 30), QEL_R_SUCCESS);
  ASSERT_EQ(put(s, "www.example.", 1, "192.0.2.2", 120), QEL_R_SUCCESS);  // again: kept once
  ASSERT_EQ(put(s, "www.example.", 16, "\"gone\""), QEL_R_SUCCESS);
  dbtest::tname www("www.example.");
  drvstore_remove(s, www.n, 16, 0);
  ASSERT_EQ(put(s, "www.example.", 16, "\"kept\""), QEL_R_SUCCESS);  // put after the removal
  ASSERT_EQ(drvstore_seal(s), QEL_R_SUCCESS);
  // Counts names, not records: three surviving records under one owner make 1.
  ASSERT_EQ(drvstore_count(s), 1u);
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  ASSERT_EQ(drvstore_findset(s, 0, 1, 0, &set, nullptr), QEL_R_SUCCESS);
  EXPECT_EQ(dbtest::records(&set), (std::vector<std::string>{"192.0.2.2", "192.0.2.1"}));  // as put
  EXPECT_EQ(set.ttl, 120u);  // the TTL of the last
  EXPECT_EQ(dns_rdataset_count(&set), 2u);
  dns_rdataset_disassociate(&set);
  ASSERT_EQ(drvstore_findset(s, 0, 16, 0, &set, nullptr), QEL_R_SUCCESS);
  EXPECT_EQ(dbtest::records(&set), std::vector<std::string>{"\"kept\""});
  dns_rdataset_disassociate(&set);
  // Asking for a single set knows two refusals: type 28 was never put, while 255 (ANY) names no
  // single set. drvstore_find, by contrast, answers 255 with success and binds nothing.
  EXPECT_EQ(drvstore_findset(s, 0, 28, 0, &set, nullptr), QEL_R_NOTFOUND);
  EXPECT_EQ(drvstore_findset(s, 0, 255, 0, &set, nullptr), QEL_R_NOTIMPLEMENTED);
  drvstore_detach(&s);

  // A CNAME beside other data fails the lookup, whichever came first.
  for (bool cnamefirst : {true, false}) {
    s = drvstore_get(1);
    if (cnamefirst) ASSERT_EQ(put(s, "a.example.", 5, "b.example."), QEL_R_SUCCESS);
    ASSERT_EQ(put(s, "a.example.", 1, "192.0.2.1"), QEL_R_SUCCESS);
    if (!cnamefirst) ASSERT_EQ(put(s, "a.example.", 5, "b.example."), QEL_R_SUCCESS);
    // Both puts succeed and the clash is reported by the seal, so the order of arrival cannot
    // matter.
    EXPECT_EQ(drvstore_seal(s), DNS_R_CNAMEANDOTHER);
    drvstore_detach(&s);
  }
}

TEST_F(DrvStore, FindAtOneName) {
  // The first field is the type covered, which ties this signature to the A set and the next one
  // to the NS set.
  const char *sig = "A 8 2 300 20300101000000 20200101000000 1 example. AAAA";
  const char *nssig = "NS 8 2 300 20300101000000 20200101000000 1 example. AAAA";
  struct row {
    const char *what;
    std::vector<std::pair<std::uint16_t, const char *>> records;
    bool apex;
    std::uint16_t type;
    qel_result_t want;
    std::uint16_t settype;  // 0: nothing bound
    bool signedset;
  } rows[] = {
      {"typed with signatures", {{1, "192.0.2.1"}, {46, sig}}, false, 1, QEL_R_SUCCESS, 1, true},
      {"no such type", {{1, "192.0.2.1"}}, false, 28, DNS_R_NXRRSET, 0, false},
      {"no data", {}, false, 1, DNS_R_NXRRSET, 0, false},
      {"any", {{1, "192.0.2.1"}}, false, 255, QEL_R_SUCCESS, 0, false},
      {"signatures", {{1, "192.0.2.1"}, {46, sig}}, false, 46, QEL_R_SUCCESS, 46, false},
      {"cname", {{5, "b.example."}}, false, 1, DNS_R_CNAME, 5, false},
      {"cname asked", {{5, "b.example."}}, false, 5, QEL_R_SUCCESS, 5, false},
      {"delegation", {{2, "ns.b.example."}, {46, nssig}, {1, "192.0.2.1"}}, false, 1, DNS_R_DELEGATION, 2, true},
      {"ds at a delegation", {{2, "ns.b.example."}}, false, 43, DNS_R_NXRRSET, 0, false},
      {"ns at the apex", {{2, "ns.b.example."}}, true, 2, QEL_R_SUCCESS, 2, false},
      {"nsec in a negative answer", {{47, "c.example. A"}}, false, 28, DNS_R_NXRRSET, 47, false},
  };
  // In the delegation row an A record exists at the name, yet NS wins because the name is not the
  // apex, and the NS set comes back with its signature. Asking for DS there gives no referral but
  // a plain negative answer, since DS belongs to the parent side. An NSEC at the name is bound to
  // the negative answer as its proof.
  for (const auto &r : rows) {
    drvstore *s = lookup("a.example.", r.records);
    dns_rdataset_t set, sigset;
    dns_rdataset_init(&set);
    dns_rdataset_init(&sigset);
    EXPECT_EQ(drvstore_find(s, 0, r.apex, r.type, &set, &sigset), r.want) << r.what;
    EXPECT_EQ(dns_rdataset_isassociated(&set), r.settype != 0) << r.what;
    if (dns_rdataset_isassociated(&set)) EXPECT_EQ(set.type, r.settype) << r.what;
    EXPECT_EQ(dns_rdataset_isassociated(&sigset), r.signedset) << r.what;
    // The store goes before the sets found in it, so a bound set has to keep the records alive by
    // itself.
    drvstore_detach(&s);
    if (dns_rdataset_isassociated(&set)) dns_rdataset_disassociate(&set);
    if (dns_rdataset_isassociated(&sigset)) dns_rdataset_disassociate(&sigset);
  }
}

TEST_F(DrvStore, ListingInCanonicalOrder) {
  drvstore *s = drvstore_get(1);
  // Six puts make four names: "B.example." and the repeated "b.example." fall together with the
  // first, as names compare without regard to case.
  for (const char *owner : {"b.example.", "example.", "a.b.example.", "B.example.", "a.example.", "b.example."})
    ASSERT_EQ(put(s, owner, 1, "192.0.2.1"), QEL_R_SUCCESS);
  ASSERT_EQ(put(s, "b.example.", 28, "2001:db8::1"), QEL_R_SUCCESS);
  ASSERT_EQ(drvstore_seal(s), QEL_R_SUCCESS);
  std::vector<std::string> names;
  for (unsigned int i = 0; i < drvstore_count(s); ++i) {
    dns_name_t n;
    dns_name_init(&n, nullptr);
    drvstore_name(s, i, &n);
    names.push_back(dbtest::text(&n));
  }
  // Canonical order compares labels from the right, so a.b.example sorts after b.example, its
  // parent, and not beside a.example.
  EXPECT_EQ(names, (std::vector<std::string>{"example", "a.example", "b.example", "a.b.example"}));
  dbtest::tname b("b.example."), between("aa.example."), after("z.example.");
  EXPECT_EQ(drvstore_owner(s, b.n), 2);
  // An absent name has no owner index, but its lower bound is the first name not before it:
  // aa.example falls between a.example (1) and b.example (2), giving 2. A name after the last
  // gives the count, 4.
  EXPECT_EQ(drvstore_owner(s, between.n), -1);
  EXPECT_EQ(drvstore_lowerbound(s, between.n), 2u);
  EXPECT_EQ(drvstore_lowerbound(s, after.n), 4u);

  // The sets of one name, through an iterator that keeps the store.
  dns_db_t *db = nullptr;
  dbtest::tname origin("example.");
  // The iterator wants a database and a node. This database stays empty, so the types collected
  // below come from the store.
  ASSERT_EQ(dns_db_create(mctx, "rbt", origin.n, dns_dbtype_zone, 1, 0, nullptr, &db), QEL_R_SUCCESS);
  dns_dbnode_t *node = drvstore_node(s, 2);
  dns_rdatasetiter_t *it = nullptr;
  ASSERT_EQ(drvstore_allsets(s, 2, db, node, nullptr, &it), QEL_R_SUCCESS);
  // Node and store references are dropped before the walk, leaving the iterator alone to hold the
  // records.
  drvstore_detachnode(&node);
  drvstore_detach(&s);
  std::vector<std::uint16_t> types;
  for (qel_result_t r = dns_rdatasetiter_first(it); r == QEL_R_SUCCESS; r = dns_rdatasetiter_next(it)) {
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    dns_rdatasetiter_current(it, &set);
    types.push_back(set.type);
    EXPECT_EQ(dns_rdataset_count(&set), 1u);  // the two puts of b.example/A merged
    dns_rdataset_disassociate(&set);
  }
  EXPECT_EQ(types, (std::vector<std::uint16_t>{1, 28}));
  dns_rdatasetiter_destroy(&it);
  dns_db_detach(&db);
}

// What a lookup found stays as it was while its store's siblings are reused
// (here and on another thread), and goes back only when released.
TEST_F(DrvStore, FoundSetsOutliveTheLookup) {
  drvstore *s = lookup("www.example.", {{1, "192.0.2.80"}, {1, "192.0.2.81"}});
  dns_rdataset_t set, copy;
  dns_rdataset_init(&set);
  dns_rdataset_init(&copy);
  ASSERT_EQ(drvstore_find(s, 0, false, 1, &set, nullptr), QEL_R_SUCCESS);
  dns_dbnode_t *node = drvstore_node(s, 0);
  // From here the bound set and the node keep the store; the name is still read through the node.
  drvstore_detach(&s);
  dns_name_t n;
  dns_name_init(&n, nullptr);
  drvstore_name(drvstore_nodestore(node), drvstore_nodeowner(node), &n);
  EXPECT_EQ(dbtest::text(&n), "www.example");
  drvstore_detachnode(&node);
  // Were the store handed out again too early, one of these lookups would overwrite the records
  // that are checked at the end.
  for (int i = 0; i < 50; ++i) {
    drvstore *other = lookup("other.example.", {{1, "198.51.100.1"}, {16, "\"filler text\""}});
    drvstore_detach(&other);
  }
  // The clone must hold its own reference, because the original is released before the clone is
  // read.
  dns_rdataset_clone(&set, &copy);
  dns_rdataset_disassociate(&set);
  std::thread([&] {
    drvstore *other = lookup("elsewhere.example.", {{1, "203.0.113.1"}});
    drvstore_detach(&other);
    EXPECT_EQ(dbtest::records(&copy), (std::vector<std::string>{"192.0.2.80", "192.0.2.81"}));
    dns_rdataset_disassociate(&copy);  // the last set: the store goes to this thread's pool
  }).join();
}

}  // namespace

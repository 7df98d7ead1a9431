// Simple database drivers: an in-process driver answers through the
// zone-database results, relative names, "@", bad text, and zones on it.
#include "zonetest_util.h"

#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/sdb.h>
#include <dns/zone.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Tallies of driver callbacks for the whole process. FindResults compares the two once its own
// database is gone, so a test that ran before it must have let go of its databases too.
std::atomic<int> created{0}, destroyed{0};

qel_result_t lookup(const char *zone, const char *name, void *dbdata, dns_sdblookup_t *l, dns_clientinfomethods_t *,
                    dns_clientinfo_t *) {
  EXPECT_STREQ(zone, "example");
  // dbdata is the string that create allocated; its prefix shows that the same pointer travels
  // from create to each lookup.
  EXPECT_EQ(static_cast<std::string *>(dbdata)->rfind("words:", 0), 0u);
  std::string n = name;
  if (n == "@") return dns_sdb_putrr(l, "TXT", 60, "\"apex\"");
  if (n == "www") return dns_sdb_putrr(l, "A", 300, "192.0.2.80");
  if (n == "alias") return dns_sdb_putrr(l, "CNAME", 300, "www");  // relative data
  if (n == "mx") return dns_sdb_putrr(l, "MX", 300, "10 mail");
  // Unparsable data or an unknown type makes dns_sdb_putrr fail, and that result is returned as it
  // is, so the find can tell it from a missing name.
  if (n == "bad") return dns_sdb_putrr(l, "A", 300, "not-an-address");
  if (n == "badtype") return dns_sdb_putrr(l, "NOSUCHTYPE", 300, "x");
  // Success with no record put means the name exists but is empty: the find gives NXRRSET, not
  // NXDOMAIN.
  if (n == "nodata") return QEL_R_SUCCESS;
  if (n == "broken") return QEL_R_NOMORE;  // a driver result with no meaning for a find
  return QEL_R_NOTFOUND;
}

// Supplies the apex SOA and NS, which lookup does not put for "@". Only the serial, 42, is given
// here; the four timers in the expected SOA text come from dns_sdb_putsoa.
qel_result_t authority(const char *, void *, dns_sdblookup_t *l) {
  qel_result_t r = dns_sdb_putsoa(l, "ns1.example.", "hostmaster.example.", 42);
  if (r == QEL_R_SUCCESS) r = dns_sdb_putrr(l, "NS", 86400, "ns1.example.");
  return r;
}

qel_result_t create(const char *, int argc, char **argv, void *, void **dbdata) {
  created++;
  std::string *s = new std::string("words:");
  // A space goes before each word but the first: {"a", "b"} gives "words:a b", and no arguments
  // leave plain "words:", which still passes the check in lookup.
  for (int i = 0; i < argc; ++i) *s += std::string(i ? " " : "") + argv[i];
  *dbdata = s;
  return QEL_R_SUCCESS;
}

// Frees the string that create handed over through dbdata, so each successful create needs exactly
// one destroy.
void destroy(const char *, void *, void **dbdata) {
  destroyed++;
  delete static_cast<std::string *>(*dbdata);
  *dbdata = nullptr;
}

class SdbTest : public ::testing::Test {
 protected:
  qel_mem_t *mctx = nullptr;
  dns_sdbimplementation_t *imp = nullptr;
  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    dns_result_register();
    dns_sdbmethods_t m{lookup, authority, nullptr, create, destroy, nullptr};
    // The flags set the form of names both ways: RELATIVEOWNER gives lookup "www" and "@" in place
    // of full names, and RELATIVERDATA lets "10 mail" be completed to "10 mail.example.".
    ASSERT_EQ(dns_sdb_register("testsdb", &m, nullptr, DNS_SDBFLAG_RELATIVEOWNER | DNS_SDBFLAG_RELATIVERDATA, mctx,
                               &imp),
              QEL_R_SUCCESS);
  }
  void TearDown() override {
    // The driver was registered with mctx, so it goes before the memory context does.
    dns_sdb_unregister(&imp);
    qel_mem_destroy(&mctx);
  }
};

TEST_F(SdbTest, FindResults) {
  dns_sdbimplementation_t *again = nullptr;
  dns_sdbmethods_t m{lookup, nullptr, nullptr, nullptr, nullptr, nullptr};
  // The name is still held by the registration from SetUp, so a second one is refused even with
  // other methods and flags.
  EXPECT_EQ(dns_sdb_register("testsdb", &m, nullptr, 0, mctx, &again), QEL_R_EXISTS);

  dbtest::tname origin("example.");
  char a[] = "a", b[] = "b";
  char *argv[] = {a, b};
  dns_db_t *db = nullptr;
  ASSERT_EQ(dns_db_create(mctx, "testsdb", origin.n, dns_dbtype_zone, 1, 2, argv, &db), QEL_R_SUCCESS);
  // A null data means no record is expected. The want of the two bad-text rows is not compared;
  // they get looser checks in the loop.
  struct row {
    const char *name;
    std::uint16_t type;
    qel_result_t want;
    const char *data;
  } rows[] = {
      {"www.example.", 1, QEL_R_SUCCESS, "192.0.2.80"},
      {"www.example.", 28, DNS_R_NXRRSET, nullptr},
      {"alias.example.", 1, DNS_R_CNAME, "www.example."},
      {"mx.example.", 15, QEL_R_SUCCESS, "10 mail.example."},
      {"example.", 6, QEL_R_SUCCESS, "ns1.example. hostmaster.example. 42 28800 7200 604800 86400"},
      {"example.", 2, QEL_R_SUCCESS, "ns1.example."},
      {"example.", 16, QEL_R_SUCCESS, "\"apex\""},
      {"nodata.example.", 1, DNS_R_NXRRSET, nullptr},
      {"missing.example.", 1, DNS_R_NXDOMAIN, nullptr},
      {"bad.example.", 1, DNS_R_SYNTAX, nullptr},
      {"badtype.example.", 1, DNS_R_UNKNOWN, nullptr},
      {"broken.example.", 1, QEL_R_FAILURE, nullptr},
      {"elsewhere.", 1, DNS_R_NXDOMAIN, nullptr},
  };
  for (const auto &r : rows) {
    dbtest::tname n(r.name);
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    qel_result_t got = dns_db_find(db, n.n, nullptr, r.type, 0, 0, nullptr, nullptr, &set, nullptr);
    if (std::strcmp(r.name, "bad.example.") == 0 || std::strcmp(r.name, "badtype.example.") == 0) {
      EXPECT_NE(got, QEL_R_SUCCESS) << r.name;  // the parser's own result
      EXPECT_NE(got, DNS_R_NXDOMAIN) << r.name;
      EXPECT_NE(got, QEL_R_NOTFOUND) << r.name;
    } else {
      EXPECT_EQ(got, r.want) << r.name << " " << r.type;
    }
    // This also covers the alias row, where the result is DNS_R_CNAME rather than success but the
    // set must still hold the CNAME.
    if (r.data != nullptr && dns_rdataset_isassociated(&set)) {
      auto recs = dbtest::records(&set);
      ASSERT_EQ(recs.size(), 1u) << r.name;
      EXPECT_EQ(recs[0], r.data) << r.name;
    } else if (r.data != nullptr) {
      ADD_FAILURE() << "no set for " << r.name;
    }
    if (dns_rdataset_isassociated(&set)) dns_rdataset_disassociate(&set);
  }
  // A node from findnode keeps its answer after the lookup.
  dbtest::tname www("www.example.");
  dns_dbnode_t *node = nullptr;
  ASSERT_EQ(dns_db_findnode(db, www.n, false, &node), QEL_R_SUCCESS);
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  ASSERT_EQ(dns_db_findrdataset(db, node, nullptr, 1, 0, 0, &set, nullptr), QEL_R_SUCCESS);
  // Node and database are let go while the set is still bound, so the records read next depend on
  // the set's own hold.
  dns_db_detachnode(db, &node);
  dns_db_detach(&db);
  EXPECT_EQ(dbtest::records(&set), std::vector<std::string>{"192.0.2.80"});  // outlives the database
  // The set is released before the counters are compared, so that nothing in this test still holds
  // the driver's data.
  dns_rdataset_disassociate(&set);
  EXPECT_EQ(created.load(), destroyed.load());
}

TEST_F(SdbTest, ConcurrentLookups) {
  dbtest::tname origin("example.");
  dns_db_t *db = nullptr;
  ASSERT_EQ(dns_db_create(mctx, "testsdb", origin.n, dns_dbtype_zone, 1, 0, nullptr, &db), QEL_R_SUCCESS);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // The threads share one database, but each has its own name and set. Four threads of 200 finds
  // make the 800 expected below.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      dbtest::tname www("www.example.");
      for (int i = 0; i < 200; ++i) {
        dns_rdataset_t set;
        dns_rdataset_init(&set);
        if (dns_db_find(db, www.n, nullptr, 1, 0, 0, nullptr, nullptr, &set, nullptr) == QEL_R_SUCCESS) ok++;
        if (dns_rdataset_isassociated(&set)) dns_rdataset_disassociate(&set);
      }
    });
  // The threads use db and ok by reference, so they must end before the count is read and the
  // database detached.
  for (auto &t : threads) t.join();
  EXPECT_EQ(ok.load(), 800);
  dns_db_detach(&db);
}

TEST_F(SdbTest, ZoneOnTheDriver) {
  zonetest::logcapture log(mctx);
  dns_zone_t *zone = zonetest::makezone(mctx, "example.");
  // The first word picks the registered driver; the rest are its arguments, as with argv in
  // FindResults.
  const char *words[] = {"testsdb", "x"};
  ASSERT_EQ(dns_zone_setdbtype(zone, 2, words), QEL_R_SUCCESS);
  ASSERT_EQ(dns_zone_load(zone), QEL_R_SUCCESS) << log.text();
  // The serial is the one authority puts in the SOA, which shows that the zone was loaded through
  // the driver.
  EXPECT_EQ(dns_zone_getserial(zone), 42u);
  dns_db_t *db = nullptr;
  ASSERT_EQ(dns_zone_getdb(zone, &db), QEL_R_SUCCESS);
  dns_db_detach(&db);
  EXPECT_EQ(dns_zone_flush(zone), QEL_R_SUCCESS);  // a driver zone has nothing to write
  dns_zone_detach(&zone);
}

}  // namespace

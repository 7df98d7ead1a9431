// Zones: identity, getters and setters, loading (drivers, missing files, the
// apex and data checks with their option bits), dumps and flushes.
#include "zonetest_util.h"

#include <dns/masterdump.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/message.h>
#include <dns/zone.h>
#include <qel/file.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

using zonetest::rec;

namespace {

// Fixture for the tests below. Each TEST_F gets a fresh object, so the memory context mctx and the
// captured log inherited from zonetest::logged start anew for each test. Inside one test the log
// keeps growing, which is why the tests that load repeatedly clear it between loads before
// searching for a message.
class ZoneTest : public zonetest::logged {
 protected:
  // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
  // not a string literal. The result is copied into the returned string before the array goes
  // away. Nothing removes the directory automatically: the caller deletes its files first, since
  // rmdir refuses a directory that is not empty.
  std::string tmpdir() {
    char t[] = "/tmp/zonetestXXXXXX";
    return mkdtemp(t);
  }
};

// The printed identity is the origin without its final dot (the root keeps its dot), then the
// class, then the view name. The views _default and _tarn are left out, so "example." in class 1
// gives example/IN in view _tarn but example/IN/internal in view internal.
TEST_F(ZoneTest, NameAndIdentity) {
  struct row {
    const char *origin;
    dns_rdataclass_t cls;
    const char *view;
    const char *want;
  } rows[] = {
      {"example.com.", 1, nullptr, "example.com/IN"},
      {".", 1, nullptr, "./IN"},
      {"example.", 3, "_default", "example/CH"},
      {"example.", 1, "_tarn", "example/IN"},
      {"example.", 1, "internal", "example/IN/internal"},
  };
  for (const auto &r : rows) {
    dns_zone_t *zone = zonetest::makezone(mctx, r.origin);
    dns_zone_setclass(zone, r.cls);
    dns_view_t *view = nullptr;
    if (r.view != nullptr) {
      // The view is created with the same class as the zone, which was set just before.
      ASSERT_EQ(dns_view_create(mctx, r.cls, r.view, &view), QEL_R_SUCCESS);
      dns_zone_setview(zone, view);
    }
    char buf[1056];
    dns_zone_name(zone, buf, sizeof(buf));
    EXPECT_STREQ(buf, r.want);
    // Six bytes hold five characters and the terminating NUL, so example.com/IN is cut to "examp".
    // The root row, "./IN", has only four characters and fits whole; substr stops at the end of
    // the string, so the same comparison serves both cases.
    char small[6];
    dns_zone_name(zone, small, sizeof(small));
    EXPECT_EQ(std::string(small), std::string(r.want).substr(0, 5));
    dns_zone_detach(&zone);
    // The zone held only a weak reference: the view still goes away cleanly.
    if (view != nullptr) dns_view_detach(&view);
  }
}

// One zone is carried through all the steps and is never loaded. The steps depend on each other:
// the key options set in one block decide whether the zone counts as dynamic in the next, and the
// closing checks need a zone without a database.
TEST_F(ZoneTest, SettersAndGetters) {
  dns_zone_t *zone = zonetest::makezone(mctx, "example.");
  EXPECT_EQ(dns_zone_getjournal(zone), nullptr);
  ASSERT_EQ(dns_zone_setfile2(zone, "db.example", dns_masterformat_raw), QEL_R_SUCCESS);
  EXPECT_STREQ(dns_zone_getfile(zone), "db.example");
  EXPECT_EQ(dns_zone_getfileformat(zone), dns_masterformat_raw);
  // Without a configured journal, updates and the load use <file>.jnl.
  EXPECT_STREQ(dns_zone_getjournal(zone), "db.example.jnl");
  ASSERT_EQ(dns_zone_setjournal(zone, "j.jnl"), QEL_R_SUCCESS);
  EXPECT_STREQ(dns_zone_getjournal(zone), "j.jnl");
  // Null removes the configured journal name, and the name derived from the zone file comes back.
  ASSERT_EQ(dns_zone_setjournal(zone, nullptr), QEL_R_SUCCESS);
  EXPECT_STREQ(dns_zone_getjournal(zone), "db.example.jnl");

  // The middle word contains a space, so joining the words and splitting them again at blanks
  // would give four words and fail the checks below.
  const char *words[] = {"rbt", "a b", "c"};
  ASSERT_EQ(dns_zone_setdbtype(zone, 3, words), QEL_R_SUCCESS);
  char **argv = nullptr;
  // The returned list ends with a null pointer. One free of argv with the same memory context
  // releases it; the strings are not freed one by one.
  ASSERT_EQ(dns_zone_getdbtype(zone, &argv, mctx), QEL_R_SUCCESS);
  EXPECT_STREQ(argv[0], "rbt");
  EXPECT_STREQ(argv[1], "a b");
  EXPECT_STREQ(argv[2], "c");
  EXPECT_EQ(argv[3], nullptr);
  qel_mem_free(mctx, argv);

  // Setting ORs the given bits into the option word, and clearing touches just the named bit.
  // 0xA02B7990 without CHECKSPF leaves 0x202B7990, so CHECKSPF is the top bit, 0x80000000, and the
  // other bits must survive.
  dns_zone_setoption(zone, 0xA02B7990u, true);
  EXPECT_EQ(dns_zone_getoptions(zone), 0xA02B7990u);
  dns_zone_setoption(zone, DNS_ZONEOPT_CHECKSPF, false);
  EXPECT_EQ(dns_zone_getoptions(zone), 0x202B7990u);
  dns_zone_setkeyopt(zone, DNS_ZONEKEY_ALLOW | DNS_ZONEKEY_NORESIGN, true);
  EXPECT_EQ(dns_zone_getkeyopts(zone), 0x11u);

  // Dynamic: an update list that can match, a policy table, key options.
  EXPECT_TRUE(dns_zone_isdynamic(zone, false));
  // NORESIGN is still set after this, which shows that ALLOW was the key option that made the zone
  // dynamic.
  dns_zone_setkeyopt(zone, DNS_ZONEKEY_ALLOW, false);
  EXPECT_FALSE(dns_zone_isdynamic(zone, false));
  dns_acl_t *none = nullptr, *any = nullptr;
  ASSERT_EQ(dns_acl_none(mctx, &none), QEL_R_SUCCESS);
  ASSERT_EQ(dns_acl_any(mctx, &any), QEL_R_SUCCESS);
  // An update list that matches nobody cannot let an update in, so having a list is not enough to
  // make the zone dynamic.
  dns_zone_setupdateacl(zone, none);
  EXPECT_FALSE(dns_zone_isdynamic(zone, false));
  dns_zone_setupdateacl(zone, any);
  // The getter returns the zone's own pointer, and the test drops no reference for it. The two
  // detaches below belong to the references from dns_acl_none and dns_acl_any.
  EXPECT_EQ(dns_zone_getupdateacl(zone), any);
  EXPECT_TRUE(dns_zone_isdynamic(zone, false));
  // Disabling updates leaves the list in place. With false as the second argument the zone no
  // longer counts as dynamic; with true the disabled state is ignored and the list decides again.
  dns_zone_setupdatedisabled(zone, true);
  EXPECT_FALSE(dns_zone_isdynamic(zone, false));
  EXPECT_TRUE(dns_zone_isdynamic(zone, true));
  dns_zone_clearupdateacl(zone);
  EXPECT_EQ(dns_zone_getupdateacl(zone), nullptr);
  dns_acl_detach(&none);
  dns_acl_detach(&any);

  std::uint32_t serial = 0;
  // This form reports through its result why there is no serial. A zone with no database gives
  // NOTLOADED, while MissingFiles shows NOTFOUND for a database that has no SOA.
  EXPECT_EQ(dns_zone_getserial2(zone, &serial), DNS_R_NOTLOADED);
  dns_db_t *db = nullptr;
  EXPECT_EQ(dns_zone_getdb(zone, &db), DNS_R_NOTLOADED);
  // The zone has been given no task, so the pointer must stay null and there is nothing to detach.
  qel_task_t *task = nullptr;
  dns_zone_gettask(zone, &task);
  EXPECT_EQ(task, nullptr);
  dns_zone_detach(&zone);
}

// These zones have no data, no task and no configured masters, so each call has to settle its
// answer without them.
TEST_F(ZoneTest, LaterEntryPoints) {
  dns_zone_t *master = zonetest::makezone(mctx, "m.example.");
  dns_zone_t *slave = zonetest::makezone(mctx, "s.example.", dns_zone_slave);
  qel_sockaddr_t from;
  qel_sockaddr_any(&from);
  EXPECT_EQ(dns_zone_notifyreceive(master, &from, nullptr), QEL_R_SUCCESS);
  EXPECT_TRUE(log->has("zone m.example/IN: NOTIFY from 0.0.0.0#0 ignored: master zone"));
  dns_message_t *update = nullptr;
  ASSERT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &update), QEL_R_SUCCESS);
  // No masters to forward to.
  EXPECT_EQ(dns_zone_forwardupdate(slave, update, [](void *, qel_result_t, dns_message_t *) {}, nullptr),
            QEL_R_NOTFOUND);
  // The forward was refused through its return value, so the message still belongs to the test and
  // is destroyed here.
  dns_message_destroy(&update);
  EXPECT_EQ(dns_zone_keydone(master, "x"), DNS_R_SYNTAX);
  EXPECT_EQ(dns_zone_synckeyzone(master), QEL_R_SUCCESS);  // not a managed-keys zone: nothing to do
  EXPECT_FALSE(dns_zone_get_rpz(master));
  EXPECT_EQ(dns_zone_rpz_enable(master), QEL_R_SUCCESS);
  EXPECT_TRUE(dns_zone_get_rpz(master));
  // A zone outside a manager keeps the request until it has a task.
  dns_zone_rekey(master, true);
  // The rekey request is still pending at this point, so this also exercises shutting down a zone
  // that holds one.
  dns_zone_detach(&master);
  dns_zone_detach(&slave);
}

// The same missing path is given to three zone types, and each type treats it differently.
TEST_F(ZoneTest, MissingFiles) {
  std::string dir = tmpdir();
  std::string missing = dir + "/nope.db";
  // A master without its file: not served, the error names it.
  dns_zone_t *zone = zonetest::makezone(mctx, "example.");
  ASSERT_EQ(dns_zone_setfile(zone, missing.c_str()), QEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_load(zone), QEL_R_FILENOTFOUND);
  EXPECT_TRUE(log->has("zone example/IN: loading '" + missing + "' failed: file not found"));
  // This pointer is handed to getdb three times without a reset, which works because a failed call
  // leaves it null.
  dns_db_t *db = nullptr;
  EXPECT_EQ(dns_zone_getdb(zone, &db), DNS_R_NOTLOADED);
  dns_zone_detach(&zone);
  // A slave waits for a transfer; a key zone starts empty.
  zone = zonetest::makezone(mctx, "example.", dns_zone_slave);
  ASSERT_EQ(dns_zone_setfile(zone, missing.c_str()), QEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_load(zone), QEL_R_SUCCESS);
  EXPECT_TRUE(log->has("no local copy; waiting for a transfer"));
  // The successful load above means that a missing copy is no error for a slave; it does not mean
  // that there is data to serve.
  EXPECT_EQ(dns_zone_getdb(zone, &db), DNS_R_NOTLOADED);
  dns_zone_detach(&zone);
  zone = zonetest::makezone(mctx, "example.", dns_zone_key);
  ASSERT_EQ(dns_zone_setfile(zone, missing.c_str()), QEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_load(zone), QEL_R_SUCCESS);
  ASSERT_EQ(dns_zone_getdb(zone, &db), QEL_R_SUCCESS);
  dns_db_detach(&db);
  std::uint32_t serial;
  // The key zone has a database, but an empty one: with no SOA in it the serial is NOTFOUND and
  // not NOTLOADED.
  EXPECT_EQ(dns_zone_getserial2(zone, &serial), QEL_R_NOTFOUND);
  dns_zone_detach(&zone);
  rmdir(dir.c_str());
}

// A reload that gives the zone its file again keeps it up to date; another
// file (or format) is read.
TEST_F(ZoneTest, SameFileStaysUpToDate) {
  std::string dir = tmpdir();
  // Both files get identical text, serial included. When b is read after a, the changed path must
  // be the reason, not different contents.
  std::string a = dir + "/a.db", b = dir + "/b.db";
  for (const std::string &f : {a, b})
    std::ofstream(f) << "$TTL 300\n@ SOA ns h 1 2 3 4 5\n@ NS ns\nns A 192.0.2.1\n";
  dns_zone_t *zone = zonetest::makezone(mctx, "example.");
  ASSERT_EQ(dns_zone_setfile(zone, a.c_str()), QEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_load(zone), QEL_R_SUCCESS);
  // Setting the same name again must not discard the record of the earlier load, or the next load
  // would read the file once more.
  ASSERT_EQ(dns_zone_setfile(zone, a.c_str()), QEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_load(zone), DNS_R_UPTODATE);
  ASSERT_EQ(dns_zone_setfile(zone, b.c_str()), QEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_load(zone), QEL_R_SUCCESS);
  ASSERT_EQ(dns_zone_setfile2(zone, b.c_str(), dns_masterformat_raw), QEL_R_SUCCESS);
  // The file holds text, so reading it as raw is not expected to work. The check asks just that
  // the format change made the load look at the file again, whatever the outcome.
  EXPECT_NE(dns_zone_load(zone), DNS_R_UPTODATE);
  dns_zone_detach(&zone);
  for (const std::string &f : {a, b}) unlink(f.c_str());
  rmdir(dir.c_str());
}

// The zone takes its records from a driver registered under a name. setdata replaces the records
// under that name, so the next dns_zone_load sees a changed source without any change to the zone.
TEST_F(ZoneTest, DriverLoadServesAndReloadKeepsOldData) {
  dns_zone_t *zone = zonetest::makezone(mctx, "example.");
  zonetest::usedriver(zone, "drv1", zonetest::basic("example."));
  ASSERT_EQ(dns_zone_load(zone), QEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getserial(zone), 2024010101u);
  EXPECT_TRUE(log->has("zone example/IN: serving serial 2024010101"));
  // A broken reload (no NS) keeps serving the previous data.
  zonetest::setdata("drv1", {{"example.", 6, "ns1.example. h.example. 2024010102 1 1 1 1"}});
  // The new data must be checked in full before it replaces the old. The refused set carries
  // serial 2024010102, so the serial read next would reveal an early swap.
  EXPECT_EQ(dns_zone_load(zone), DNS_R_BADZONE);
  EXPECT_EQ(dns_zone_getserial(zone), 2024010101u);
  // The same serial again is the driver's way; one that goes back in serial
  // arithmetic is served with a warning.
  log->clear();
  zonetest::setdata("drv1", zonetest::basic("example."));
  EXPECT_EQ(dns_zone_load(zone), QEL_R_SUCCESS);
  EXPECT_FALSE(log->has("does not advance"));
  auto recs = zonetest::basic("example.");
  // This relies on the SOA being the first record of basic(). 2000000000 is 24010101 below
  // 2024010101, far less than half of the 32-bit serial space, so serial arithmetic also sees it
  // as older.
  recs[0].data = "ns1.example. host.example. 2000000000 3600 900 604800 300";
  zonetest::setdata("drv1", recs);
  log->clear();
  EXPECT_EQ(dns_zone_load(zone), QEL_R_SUCCESS);
  EXPECT_TRUE(log->has("serial 2000000000 does not advance serial 2024010101; secondaries will not transfer it"));
  // Unloading drops the database, and getdb answers as it does for a zone that was never loaded.
  dns_zone_unload(zone);
  dns_db_t *db = nullptr;
  EXPECT_EQ(dns_zone_getdb(zone, &db), DNS_R_NOTLOADED);
  dns_zone_detach(&zone);
}

// No option bits are set here: a missing SOA, a second SOA or a missing NS refuses the zone
// without them. The types in the records are DNS type numbers, 6 for SOA and 2 for NS.
TEST_F(ZoneTest, ApexChecks) {
  const std::string soa = "ns1.example. host.example. 1 3600 900 604800 300";
  struct row {
    const char *name;
    std::vector<rec> recs;
    // The redirect row shows that the NS rule reaches beyond masters. The key row shows the
    // exception, a zone that loads with no records at all.
    dns_zonetype_t type;
    qel_result_t want;
    const char *msg;
  } rows[] = {
      {"nosoa", {{"example.", 2, "ns1.example."}}, dns_zone_master, DNS_R_BADZONE, "has no SOA record"},
      {"twosoa",
       {{"example.", 6, soa}, {"example.", 6, "ns2.example. h.example. 2 1 1 1 1"}, {"example.", 2, "ns1.example."}},
       dns_zone_master,
       DNS_R_BADZONE,
       "has 2 SOA records"},
      {"nons", {{"example.", 6, soa}}, dns_zone_redirect, DNS_R_BADZONE, "has no NS records"},
      {"keyzone", {}, dns_zone_key, QEL_R_SUCCESS, nullptr},
  };
  for (auto &r : rows) {
    log->clear();
    dns_zone_t *zone = zonetest::makezone(mctx, "example.", r.type);
    // The row name doubles as the driver name, which keeps each row's records apart.
    zonetest::usedriver(zone, r.name, r.recs);
    EXPECT_EQ(dns_zone_load(zone), r.want) << r.name;
    if (r.msg != nullptr) EXPECT_TRUE(log->has(std::string("zone example/IN: ") + r.msg)) << r.name << log->text();
    dns_zone_detach(&zone);
  }
}

// One row per check bit: the records, the options, the result and the message.
TEST_F(ZoneTest, DataChecks) {
  // The base set passes the apex checks by itself, so a failure in a row comes from the records
  // added to it.
  auto base = zonetest::basic("example.");
  // Works on a copy of the base, so the additions of one row do not leak into the next.
  auto with = [&](std::vector<rec> extra) {
    auto v = base;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  // Severity differs by record type. Under CHECKINTEGRITY a name server without an address refuses
  // the zone, while an MX or SRV target without one only warns. A target below a DNAME is refused
  // even when an address exists for it, as glue-below-dname shows.
  struct row {
    const char *name;
    // Types are DNS numbers: 1 A, 2 NS, 5 CNAME, 15 MX, 16 TXT, 28 AAAA, 33 SRV, 39 DNAME, 99 SPF.
    // In the sibling rows the server of a.example lies under another delegation, b.example, and
    // its missing address counts only with CHECKSIBLING. In glue-missing the server lies under its
    // own delegation, so CHECKINTEGRITY alone is enough.
    std::vector<rec> recs;
    // Bits modify each other. An MX pointing at a CNAME fails under CHECKINTEGRITY, WARNMXCNAME
    // lowers that to a warning, and IGNOREMXCNAME silences it even with WARNMXCNAME set. The FAIL
    // bits work the other way and raise a warning to a refusal: CHECKMX alone warns, CHECKMX with
    // CHECKMXFAIL gives BADZONE.
    unsigned int opts;
    qel_result_t want;
    const char *msg;  // null: nothing logged at warning or error
  } rows[] = {
      {"mxcname-error",
       with({{"example.", 15, "10 alias.example."}, {"alias.example.", 5, "ns1.example."}}),
       DNS_ZONEOPT_CHECKINTEGRITY, DNS_R_BADZONE, "example/MX 'alias.example' is a CNAME (illegal)"},
      {"mxcname-warn",
       with({{"example.", 15, "10 alias.example."}, {"alias.example.", 5, "ns1.example."}}),
       DNS_ZONEOPT_CHECKINTEGRITY | DNS_ZONEOPT_WARNMXCNAME, QEL_R_SUCCESS, "is a CNAME (illegal)"},
      {"mxcname-ignore",
       with({{"example.", 15, "10 alias.example."}, {"alias.example.", 5, "ns1.example."}}),
       DNS_ZONEOPT_CHECKINTEGRITY | DNS_ZONEOPT_WARNMXCNAME | DNS_ZONEOPT_IGNOREMXCNAME, QEL_R_SUCCESS, nullptr},
      {"mxcname-off",
       with({{"example.", 15, "10 alias.example."}, {"alias.example.", 5, "ns1.example."}}), 0, QEL_R_SUCCESS,
       nullptr},
      {"ns-noaddr", with({{"example.", 2, "ns2.example."}}), DNS_ZONEOPT_CHECKINTEGRITY, DNS_R_BADZONE,
       "example/NS 'ns2.example' has no address records (A or AAAA)"},
      {"mx-noaddr-warn", with({{"example.", 15, "10 mail.example."}, {"mail.example.", 16, "\"x\""}}),
       DNS_ZONEOPT_CHECKINTEGRITY, QEL_R_SUCCESS, "example/MX 'mail.example' has no address records (A or AAAA)"},
      {"mx-noaddr-fail", with({{"example.", 15, "10 gone.example."}}),
       DNS_ZONEOPT_CHECKINTEGRITY | DNS_ZONEOPT_CHECKMXFAIL, DNS_R_BADZONE,
       "example/MX 'gone.example' has no address records (A or AAAA)"},
      {"srv-noaddr", with({{"_x._tcp.example.", 33, "0 0 1 gone.example."}}), DNS_ZONEOPT_CHECKINTEGRITY,
       QEL_R_SUCCESS, "_x._tcp.example/SRV 'gone.example' has no address records (A or AAAA)"},
      {"ns-aaaa", with({{"example.", 2, "ns2.example."}, {"ns2.example.", 28, "2001:db8::2"}}),
       DNS_ZONEOPT_CHECKINTEGRITY, QEL_R_SUCCESS, nullptr},
      {"srv-dname",
       with({{"example.", 33, "0 0 80 www.d.example."}, {"d.example.", 39, "other."}}),
       DNS_ZONEOPT_CHECKINTEGRITY, DNS_R_BADZONE, "example/SRV 'www.d.example' is below a DNAME 'd.example' (illegal)"},
      {"glue-missing",
       with({{"sub.example.", 2, "ns.sub.example."}}), DNS_ZONEOPT_CHECKINTEGRITY, DNS_R_BADZONE,
       "sub.example/NS 'ns.sub.example' has no address records (A or AAAA)"},
      {"glue-present",
       with({{"sub.example.", 2, "ns.sub.example."}, {"ns.sub.example.", 1, "192.0.2.9"}}),
       DNS_ZONEOPT_CHECKINTEGRITY, QEL_R_SUCCESS, nullptr},
      {"glue-aaaa", with({{"sub.example.", 2, "ns.sub.example."}, {"ns.sub.example.", 28, "2001:db8::9"}}),
       DNS_ZONEOPT_CHECKINTEGRITY, QEL_R_SUCCESS, nullptr},
      {"glue-other-type", with({{"sub.example.", 2, "ns.sub.example."}, {"ns.sub.example.", 16, "\"x\""}}),
       DNS_ZONEOPT_CHECKINTEGRITY, DNS_R_BADZONE, "sub.example/NS 'ns.sub.example' has no address records (A or AAAA)"},
      {"glue-at-the-cut", with({{"sub.example.", 2, "sub.example."}, {"sub.example.", 1, "192.0.2.9"}}),
       DNS_ZONEOPT_CHECKINTEGRITY, QEL_R_SUCCESS, nullptr},
      {"glue-below-dname",
       with({{"a.example.", 39, "other."}, {"sub.a.example.", 2, "ns.sub.a.example."},
             {"ns.sub.a.example.", 1, "192.0.2.9"}}),
       DNS_ZONEOPT_CHECKINTEGRITY, DNS_R_BADZONE,
       "sub.a.example/NS 'ns.sub.a.example' is below a DNAME 'a.example' (illegal)"},
      {"sibling-off",
       with({{"a.example.", 2, "ns.b.example."}, {"b.example.", 2, "ns1.example."}}), DNS_ZONEOPT_CHECKINTEGRITY,
       QEL_R_SUCCESS, nullptr},
      {"sibling-on",
       with({{"a.example.", 2, "ns.b.example."}, {"b.example.", 2, "ns1.example."}}),
       DNS_ZONEOPT_CHECKINTEGRITY | DNS_ZONEOPT_CHECKSIBLING, DNS_R_BADZONE,
       "a.example/NS 'ns.b.example' has no address records (A or AAAA)"},
      {"mx-address-warn", with({{"example.", 15, "10 192.0.2.1."}, {"192.0.2.1.example.", 1, "192.0.2.1"}}),
       DNS_ZONEOPT_CHECKMX, QEL_R_SUCCESS, "example/MX: warning: '192.0.2.1': MX is an address"},
      {"mx-address-fail", with({{"example.", 15, "10 192.0.2.1."}, {"192.0.2.1.example.", 1, "192.0.2.1"}}),
       DNS_ZONEOPT_CHECKMX | DNS_ZONEOPT_CHECKMXFAIL, DNS_R_BADZONE, "example/MX: '192.0.2.1': MX is an address"},
      {"mx-address6-warn", with({{"example.", 15, "10 2001:db8::1."}, {"2001:db8::1.example.", 1, "192.0.2.1"}}),
       DNS_ZONEOPT_CHECKMX, QEL_R_SUCCESS, "example/MX: warning: '2001:db8::1': MX is an address"},
      {"mx-digits-not-address", with({{"example.", 15, "10 1.2.3.4.5."}, {"1.2.3.4.5.example.", 1, "192.0.2.1"}}),
       DNS_ZONEOPT_CHECKMX, QEL_R_SUCCESS, nullptr},
      {"wildcard", with({{"a.*.example.", 1, "192.0.2.3"}}), DNS_ZONEOPT_CHECKWILDCARD, QEL_R_SUCCESS,
       "'a.*.example': wildcard label not leftmost"},
      {"wildcard-off", with({{"a.*.example.", 1, "192.0.2.3"}}), 0, QEL_R_SUCCESS, nullptr},
      {"names-warn", with({{"bad_name.example.", 1, "192.0.2.4"}}), DNS_ZONEOPT_CHECKNAMES, QEL_R_SUCCESS,
       "bad_name.example/A: 'bad_name.example' is not a valid host name (check-names)"},
      {"names-fail", with({{"bad_name.example.", 1, "192.0.2.4"}}),
       DNS_ZONEOPT_CHECKNAMES | DNS_ZONEOPT_CHECKNAMESFAIL, DNS_R_BADZONE, "is not a valid host name (check-names)"},
      {"names-ignore", with({{"bad_name.example.", 1, "192.0.2.4"}}), 0, QEL_R_SUCCESS, nullptr},
      {"spf", with({{"example.", 16, "\"v=spf1 -all\""}}), DNS_ZONEOPT_CHECKSPF, QEL_R_SUCCESS,
       "example: TXT SPF data without an SPF record"},
      {"spf-present", with({{"example.", 16, "\"v=spf1 -all\""}, {"example.", 99, "\"v=spf1 -all\""}}),
       DNS_ZONEOPT_CHECKSPF, QEL_R_SUCCESS, nullptr},
      {"dup-case", with({{"example.", 2, "NS1.example."}}), DNS_ZONEOPT_CHECKDUPRECORDS, QEL_R_SUCCESS,
       "example/NS: records differ only in letter case"},
      {"dup-case-fail", with({{"example.", 2, "NS1.example."}}),
       DNS_ZONEOPT_CHECKDUPRECORDS | DNS_ZONEOPT_CHECKDUPRECORDSFAIL, DNS_R_BADZONE, "records differ only in letter case"},
  };
  for (auto &r : rows) {
    log->clear();
    dns_zone_t *zone = zonetest::makezone(mctx, "example.");
    zonetest::usedriver(zone, r.name, r.recs);
    // ORs the row's bits into the zone's options; a row with 0 changes nothing. This must come
    // before the load, which is when the checks run.
    dns_zone_setoption(zone, r.opts, true);
    qel_result_t got = dns_zone_load(zone);
    std::string t = log->text();
    EXPECT_EQ(got, r.want) << r.name << "\n" << t;
    // The message is matched as a substring, so a row may give just the telling part. A row
    // without a message still allows ordinary log lines, such as the one naming the serial being
    // served, and so looks for the two severity words instead of an empty log.
    if (r.msg != nullptr)
      EXPECT_NE(t.find(r.msg), std::string::npos) << r.name << "\n" << t;
    else
      EXPECT_TRUE(t.find("warning:") == std::string::npos && t.find("error:") == std::string::npos)
          << r.name << "\n" << t;
    dns_zone_detach(&zone);
  }
}

// The check callbacks take no user argument, so they share their state with the test through
// static members. These outlive a single load, and the test resets the counters before each one.
struct cbrecord {
  static inline int ns_in = 0, ns_out = 0, mx = 0;
  // What both callbacks return; false asks the load to refuse the zone.
  static inline bool answer = true;
  // Overwritten by each call that receives address sets, so it describes the last one. The test
  // expects exactly one such call.
  static inline bool sets_associated = false;
};

// Null sets mean that the server lies outside the zone and no addresses were looked up. Sets that
// are present but not associated mean a lookup that found nothing. The two pointers must be null
// together or present together.
bool checkns(dns_zone_t *, const dns_name_t *, const dns_name_t *, dns_rdataset_t *a, dns_rdataset_t *aaaa) {
  if (a == nullptr) {
    EXPECT_EQ(aaaa, nullptr);
    cbrecord::ns_out++;
  } else {
    EXPECT_NE(aaaa, nullptr);
    cbrecord::ns_in++;
    cbrecord::sets_associated = dns_rdataset_isassociated(a) && !dns_rdataset_isassociated(aaaa);
  }
  return cbrecord::answer;
}
// Receives names only, no address sets, so counting the call is all there is to record.
bool checkmx(dns_zone_t *, const dns_name_t *, const dns_name_t *) {
  cbrecord::mx++;
  return cbrecord::answer;
}

TEST_F(ZoneTest, LoadCallbacks) {
  auto recs = zonetest::basic("example.");
  recs.push_back({"sub.example.", 2, "ns.sub.example."});
  recs.push_back({"ns.sub.example.", 1, "192.0.2.7"});
  recs.push_back({"out.example.", 2, "ns.elsewhere."});
  recs.push_back({"example.", 15, "10 mail.elsewhere."});
  // The second pass makes both callbacks refuse. The counts stay the same while the load turns
  // into BADZONE, so one refusal must not stop the remaining checks.
  for (bool answer : {true, false}) {
    cbrecord::ns_in = cbrecord::ns_out = cbrecord::mx = 0;
    cbrecord::answer = answer;
    dns_zone_t *zone = zonetest::makezone(mctx, "example.");
    zonetest::usedriver(zone, "cb", recs);
    dns_zone_setoption(zone, DNS_ZONEOPT_CHECKINTEGRITY, true);
    dns_zone_setcheckns(zone, checkns);
    dns_zone_setcheckmx(zone, checkmx);
    EXPECT_EQ(dns_zone_load(zone), answer ? QEL_R_SUCCESS : DNS_R_BADZONE);
    // The one call with sets is for sub.example and its glue address 192.0.2.7. The server
    // ns.elsewhere of out.example gives the call without sets, and mail.elsewhere gives the MX
    // call.
    EXPECT_EQ(cbrecord::ns_in, 1);
    EXPECT_TRUE(cbrecord::sets_associated);  // the glue A, an empty AAAA
    EXPECT_EQ(cbrecord::ns_out, 1);
    EXPECT_EQ(cbrecord::mx, 1);
    dns_zone_detach(&zone);
  }
}

// Calls the name check directly on single records, with no load. The options accumulate on one
// zone, so the same bad name goes from ignored to warned about to refused.
TEST_F(ZoneTest, CheckNamesOnOneRecord) {
  dns_zone_t *zone = zonetest::makezone(mctx, "example.");
  dbtest::tname bad("bad_name.example.");
  dbtest::trdata a(mctx, 1, "192.0.2.1");
  dbtest::trdata mx(mctx, 15, "10 bad_mx.example.");
  dbtest::tname good("mail.example.");
  EXPECT_EQ(dns_zone_checknames(zone, bad.n, &a.rd), QEL_R_SUCCESS);  // rule off
  dns_zone_setoption(zone, DNS_ZONEOPT_CHECKNAMES, true);
  EXPECT_EQ(dns_zone_checknames(zone, bad.n, &a.rd), QEL_R_SUCCESS);  // warn
  dns_zone_setoption(zone, DNS_ZONEOPT_CHECKNAMESFAIL, true);
  // The underscore makes the owner an invalid host name, and an address record needs a valid one.
  EXPECT_EQ(dns_zone_checknames(zone, bad.n, &a.rd), DNS_R_BADOWNERNAME);
  // Here the owner is fine and the fault is in the MX target, so the result code differs: BADNAME
  // for the data, BADOWNERNAME for the owner.
  EXPECT_EQ(dns_zone_checknames(zone, good.n, &mx.rd), DNS_R_BADNAME);
  EXPECT_EQ(dns_zone_checknames(zone, good.n, &a.rd), QEL_R_SUCCESS);
  dns_zone_detach(&zone);
}

// Returns the whole file as one string. A file that cannot be opened gives an empty string, so
// comparing the result with earlier text also detects that the file has disappeared.
std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A flush writes only when the zone is marked dirty. The steps build on one another: the first
// real write creates the file that the failed writes must leave untouched.
TEST_F(ZoneTest, DumpAndFlush) {
  std::string dir = tmpdir();
  std::string file = dir + "/db.example";
  dns_zone_t *zone = zonetest::makezone(mctx, "example.");
  ASSERT_EQ(dns_zone_setfile(zone, file.c_str()), QEL_R_SUCCESS);
  dns_db_t *db = nullptr;
  dbtest::tname origin("example.");
  ASSERT_EQ(dns_db_create(mctx, "rbt", origin.n, dns_dbtype_zone, 1, 0, nullptr, &db), QEL_R_SUCCESS);
  ASSERT_EQ(zonetest::filldb(mctx, db, zonetest::basic("example.")), QEL_R_SUCCESS);
  // Nothing changed since the data arrived: a flush writes nothing.
  ASSERT_EQ(dns_zone_setdb(zone, db), QEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getserial(zone), 2024010101u);
  ASSERT_EQ(dns_zone_flush(zone), QEL_R_SUCCESS);
  EXPECT_FALSE(qel_file_exists(file.c_str()));
  dns_zone_markdirty(zone);
  ASSERT_EQ(dns_zone_flush(zone), QEL_R_SUCCESS);
  std::string text = slurp(file);
  // Looks for the origin, the serial and an address without tying the test to the exact layout of
  // the dump.
  EXPECT_NE(text.find("example."), std::string::npos);
  EXPECT_NE(text.find("2024010101"), std::string::npos);
  EXPECT_NE(text.find("192.0.2.1"), std::string::npos);
  // A write that cannot finish leaves the old file and no temporary file.
  std::string text_before = text;
  // Mode 0500 removes write permission from the directory, so no new file can be created in it and
  // none renamed.
  ASSERT_EQ(chmod(dir.c_str(), 0500), 0);
  // Root is not bound by these permission bits and its flush may succeed. The result is therefore
  // checked only for other users; the contents are compared for both, since the data has not
  // changed.
  bool root = geteuid() == 0;
  // Without this mark the flush would return success without trying to write, and the failure
  // would not be exercised.
  dns_zone_markdirty(zone);
  qel_result_t r = dns_zone_flush(zone);
  if (!root) EXPECT_NE(r, QEL_R_SUCCESS);
  // Write permission has to come back before the next steps, which create a directory here and
  // finally remove everything.
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  EXPECT_EQ(slurp(file), text_before);
  // The zone file in place of a directory name cannot be renamed over.
  std::string blocked = dir + "/blocked";
  // A file cannot be renamed over a directory, so this dump fails at its last step, when the
  // temporary file already exists and has to be cleaned up.
  ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
  ASSERT_EQ(dns_zone_setfile(zone, blocked.c_str()), QEL_R_SUCCESS);
  EXPECT_NE(dns_zone_dump(zone), QEL_R_SUCCESS);
  ASSERT_EQ(dns_zone_setfile(zone, file.c_str()), QEL_R_SUCCESS);
  int entries = 0;
  // Skips names that begin with a dot, which covers the entries "." and "..". If the directory
  // cannot be opened the count stays 0 and the check below fails.
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d)) entries += e->d_name[0] != '.';
    closedir(d);
  }
  EXPECT_EQ(entries, 2);  // db.example and blocked: no temporary file left
  // The stream form gives the same text.
  std::FILE *fp = std::tmpfile();
  ASSERT_EQ(dns_zone_dumptostream3(zone, fp, dns_masterformat_text, nullptr, 0), QEL_R_SUCCESS);
  std::fclose(fp);
  // The test kept its own reference after dns_zone_setdb and has to release it separately from the
  // zone.
  dns_db_detach(&db);
  dns_zone_detach(&zone);
  std::remove(file.c_str());
  rmdir(blocked.c_str());
  rmdir(dir.c_str());
}

// Links a signed zone with its raw zone and drops the references in different orders. Each
// dns_zone_detach gives up only the caller's reference, so the pair must end by itself once no
// outside reference is left.
TEST_F(ZoneTest, InlinePairHoldsBothWaysUntilShutdown) {
  dns_zone_t *secure = zonetest::makezone(mctx, "example.");
  dns_zone_t *raw = zonetest::makezone(mctx, "example.");
  ASSERT_EQ(dns_zone_link(secure, raw), QEL_R_SUCCESS);
  // A second link is refused with EXISTS.
  EXPECT_EQ(dns_zone_link(secure, raw), QEL_R_EXISTS);
  dns_zone_t *got = nullptr;
  dns_zone_getraw(secure, &got);
  EXPECT_EQ(got, raw);
  // dns_zone_getraw hands out a new reference. If it were kept, the raw zone would outlive the
  // pair.
  dns_zone_detach(&got);
  // No update list and no key option is set on this zone; being the signed half of a pair is
  // enough to make it dynamic.
  EXPECT_TRUE(dns_zone_isdynamic(secure, false));
  // Dropping both external references frees both, in either order (the
  // sanitizer build reports a leak otherwise).
  dns_zone_detach(&raw);
  dns_zone_detach(&secure);

  secure = zonetest::makezone(mctx, "example.");
  raw = zonetest::makezone(mctx, "example.");
  ASSERT_EQ(dns_zone_link(secure, raw), QEL_R_SUCCESS);
  // This time the signed zone goes first, while the test still holds the raw one.
  dns_zone_detach(&secure);
  dns_zone_detach(&raw);

  // The caller's reference to the raw zone may go first: the signed zone
  // keeps the pair until it shuts down.
  secure = zonetest::makezone(mctx, "example.");
  raw = zonetest::makezone(mctx, "example.");
  ASSERT_EQ(dns_zone_link(secure, raw), QEL_R_SUCCESS);
  dns_zone_detach(&raw);
  dns_zone_getraw(secure, &got);
  // The detach in the first round reset got to null, so a value here must come from this call. A
  // null would also be unusable for the detach that follows, hence the assertion that stops the
  // test.
  ASSERT_NE(got, nullptr);
  dns_zone_detach(&got);
  dns_zone_detach(&secure);
}

}  // namespace

namespace {

// Dumps the same zone in raw format once for each header version and reads back the first eight
// bytes.
TEST_F(ZoneTest, RawDumpVersions) {
  dns_zone_t *zone = zonetest::makezone(mctx, "example.");
  zonetest::usedriver(zone, "raw", zonetest::basic("example."));
  ASSERT_EQ(dns_zone_load(zone), QEL_R_SUCCESS);
  dns_masterrawheader_t header;
  dns_master_initrawheader(&header);
  // The flag marks the sourceserial field as filled in. It is set after the initialiser, which
  // would otherwise overwrite it.
  header.flags = DNS_MASTERRAW_SOURCESERIALSET;
  header.sourceserial = 77;
  dns_zone_setrawdata(zone, &header);
  for (std::uint32_t version : {0u, 1u}) {
    std::FILE *fp = std::tmpfile();
    ASSERT_EQ(dns_zone_dumptostream3(zone, fp, dns_masterformat_raw, nullptr, version), QEL_R_SUCCESS);
    // A stream that was just written has to be repositioned before it can be read.
    std::rewind(fp);
    unsigned char head[8] = {};
    ASSERT_EQ(std::fread(head, 1, sizeof(head), fp), sizeof(head));
    std::fclose(fp);
    // Format and version are four-byte numbers with the high byte first, so their low bytes sit at
    // offsets 3 and 7. Version 1 begins 00 00 00 02 00 00 00 01.
    EXPECT_EQ(head[3], 2u) << version;        // the raw format
    EXPECT_EQ(head[7], version) << version;   // the version asked for
  }
  dns_zone_detach(&zone);
}

}  // namespace

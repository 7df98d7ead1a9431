// Zone loads from text files: errors with file and line, includes and the
// up-to-date rule, broken reloads, journals, thaw, dumps that load again.
#include "zonetest_util.h"
#include "../src/zone_p.h"

#include <dns/diff.h>
#include <dns/journal.h>
#include <dns/masterdump.h>
#include <dns/result.h>
#include <dns/zone.h>
#include <qel/file.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

extern std::size_t dns__master_stagedmin;

namespace {

class ZoneLoadTest : public zonetest::logged {
 protected:
  std::string dir;
  void SetUp() override {
    logged::SetUp();
    char t[] = "/tmp/zoneloadXXXXXX";
    dir = mkdtemp(t);
  }
  void TearDown() override {
    logged::TearDown();
    std::string cmd = "rm -rf " + dir;
    (void)!system(cmd.c_str());
  }
  std::string write(const std::string &name, const std::string &text) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  static std::string zonetext(unsigned serial, const std::string &extra = "") {
    return "$TTL 300\n@ IN SOA ns1 host " + std::to_string(serial) +
           " 3600 900 604800 300\n@ IN NS ns1\nns1 IN A 192.0.2.1\n" + extra;
  }
  dns_zone_t *filezone(const std::string &path, dns_masterformat_t format = dns_masterformat_text) {
    dns_zone_t *zone = zonetest::makezone(mctx, "example.");
    EXPECT_EQ(dns_zone_setfile2(zone, path.c_str(), format), QEL_R_SUCCESS);
    return zone;
  }
  // Pushes the file's modification time forward so the change is seen.
  static void touch(const std::string &path) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec += 2;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

TEST_F(ZoneLoadTest, GoodFileThenUpToDateThenIncludeChange) {
  std::string inc = write("inc.db", "www IN A 192.0.2.80\n");
  std::string main = write("example.db", zonetext(1, "$INCLUDE " + inc + "\n"));
  dns_zone_t *zone = filezone(main);
  ASSERT_EQ(dns_zone_load(zone), QEL_R_SUCCESS) << log->text();
  EXPECT_EQ(dns_zone_getserial(zone), 1u);
  EXPECT_EQ(dns_zone_load(zone), DNS_R_UPTODATE);
  // The included file changes: the zone loads again.
  std::ofstream(inc) << "www IN A 192.0.2.81\n";
  touch(inc);
  EXPECT_EQ(dns_zone_load(zone), QEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_load(zone), DNS_R_UPTODATE);
  // A forced reload reads the file whatever its times.
  log->clear();
  dns_zone_forcereload(zone);
  EXPECT_TRUE(log->has("serving serial 1"));
  dns_zone_detach(&zone);
}

// Every file a large zone file includes counts for the up-to-date rule,
// wherever its $INCLUDE line falls: across the boundary of a read, with a
// '$' in the data before it, quoted, or last in the file without a newline.
TEST_F(ZoneLoadTest, IncludesAnywhereInALargeFile) {
  std::vector<std::string> incs;
  for (int i = 0; i < 3; ++i)
    incs.push_back(write("inc" + std::to_string(i) + ".db", "w" + std::to_string(i) + " IN A 192.0.2.9\n"));
  std::string text = zonetext(1, "t IN TXT \"$INCLUDE " + incs[2] + "\"\n");
  while (text.size() < 65536 - 10) text += "; padding to the block boundary\n";
  text.resize(65536 - 10, ';');
  text += "\n$INCLUDE " + incs[0] + " ; across the boundary\n";
  for (int i = 0; i < 3000; ++i) text += "h" + std::to_string(i) + " IN A 192.0.2.1\n";
  text += "$include \"" + incs[1] + "\"";
  std::string main = write("large.db", text);
  dns_zone_t *zone = filezone(main);
  ASSERT_EQ(dns_zone_load(zone), QEL_R_SUCCESS) << log->text();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(dns_zone_load(zone), DNS_R_UPTODATE);
    touch(incs[i]);
    EXPECT_EQ(dns_zone_load(zone), QEL_R_SUCCESS) << incs[i];
  }
  // Text inside a record is no directive.
  touch(incs[2]);
  EXPECT_EQ(dns_zone_load(zone), DNS_R_UPTODATE);
  dns_zone_detach(&zone);
}

TEST_F(ZoneLoadTest, BadFileNamesFileAndLineAndKeepsOldData) {
  std::string path = write("example.db", zonetext(5));
  dns_zone_t *zone = filezone(path);
  ASSERT_EQ(dns_zone_load(zone), QEL_R_SUCCESS);
  std::ofstream(path) << zonetext(6, "bad IN A not-an-address\n");
  touch(path);
  log->clear();
  qel_result_t r = dns_zone_load(zone);
  EXPECT_NE(r, QEL_R_SUCCESS);
  EXPECT_NE(r, DNS_R_UPTODATE);
  EXPECT_TRUE(log->has("zone example/IN: " + path + ":5: ")) << log->text();
  EXPECT_TRUE(log->has("zone example/IN: loading '" + path + "' failed: ")) << log->text();
  EXPECT_EQ(dns_zone_getserial(zone), 5u);  // the old data is still served
  // The file disappears: still the old data.
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(dns_zone_load(zone), QEL_R_FILENOTFOUND);
  EXPECT_EQ(dns_zone_getserial(zone), 5u);
  dns_zone_detach(&zone);
}

TEST_F(ZoneLoadTest, JournalAppliedUnlessNoMerge) {
  std::string path = write("example.db", zonetext(10));
  // A journal from 10 to 11 adding one record.
  {
    dns_journal_t *j = nullptr;
    ASSERT_EQ(dns_journal_open(mctx, (path + ".jnl").c_str(), DNS_JOURNAL_CREATE, &j), QEL_R_SUCCESS);
    dns_diff_t diff;
    dns_diff_init(mctx, &diff);
    dbtest::tname apex("example."), www("www.example.");
    dbtest::trdata soa10(mctx, 6, "ns1.example. host.example. 10 3600 900 604800 300");
    dbtest::trdata soa11(mctx, 6, "ns1.example. host.example. 11 3600 900 604800 300");
    dbtest::trdata a(mctx, 1, "192.0.2.99");
    dbtest::trdata mx(mctx, 15, "10 192.0.2.98.");  // the checks after the load see it too
    dns_difftuple_t *t = nullptr;
    ASSERT_EQ(dns_difftuple_create(mctx, DNS_DIFFOP_DEL, apex.n, 300, &soa10.rd, &t), QEL_R_SUCCESS);
    dns_diff_append(&diff, &t);
    ASSERT_EQ(dns_difftuple_create(mctx, DNS_DIFFOP_ADD, apex.n, 300, &soa11.rd, &t), QEL_R_SUCCESS);
    dns_diff_append(&diff, &t);
    ASSERT_EQ(dns_difftuple_create(mctx, DNS_DIFFOP_ADD, www.n, 300, &a.rd, &t), QEL_R_SUCCESS);
    dns_diff_append(&diff, &t);
    ASSERT_EQ(dns_difftuple_create(mctx, DNS_DIFFOP_ADD, www.n, 300, &mx.rd, &t), QEL_R_SUCCESS);
    dns_diff_append(&diff, &t);
    ASSERT_EQ(dns_journal_write_transaction(j, &diff), QEL_R_SUCCESS);
    dns_diff_clear(&diff);
    dns_journal_destroy(&j);
  }
  dns_zone_t *zone = filezone(path);
  dns_zone_setoption(zone, DNS_ZONEOPT_CHECKMX, true);
  ASSERT_EQ(dns_zone_load(zone), QEL_R_SUCCESS) << log->text();
  EXPECT_EQ(dns_zone_getserial(zone), 11u);
  EXPECT_TRUE(log->has("www.example/MX: warning: '192.0.2.98': MX is an address")) << log->text();
  dns_zone_detach(&zone);
  zone = filezone(path);
  dns_zone_setoption(zone, DNS_ZONEOPT_NOMERGE, true);
  ASSERT_EQ(dns_zone_load(zone), QEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getserial(zone), 10u);
  dns_zone_detach(&zone);
  // A file that moved on past the journal's start: the journal, which no
  // change could continue, is not applied and goes.
  std::ofstream(path) << zonetext(20);
  zone = filezone(path);
  log->clear();
  ASSERT_EQ(dns_zone_load(zone), QEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getserial(zone), 20u);
  EXPECT_TRUE(log->has("does not continue serial 20; not applied, removed")) << log->text();
  EXPECT_FALSE(qel_file_exists((path + ".jnl").c_str()));
  dns_zone_detach(&zone);
}

TEST_F(ZoneLoadTest, ThawAfterEditRemovesTheJournal) {
  std::string path = write("example.db", zonetext(1));
  std::string jnl = write("example.db.jnl", "");
  ASSERT_EQ(unlink(jnl.c_str()), 0);
  dns_zone_t *zone = filezone(path);
  ASSERT_EQ(dns_zone_load(zone), QEL_R_SUCCESS);
  dns_zone_setupdatedisabled(zone, true);
  // Unchanged: thaw keeps whatever journal there is.
  { std::ofstream(jnl) << "x"; }
  EXPECT_EQ(dns_zone_loadandthaw(zone), DNS_R_UPTODATE);
  EXPECT_FALSE(dns_zone_getupdatedisabled(zone));
  EXPECT_TRUE(qel_file_exists(jnl.c_str()));
  ASSERT_EQ(unlink(jnl.c_str()), 0);
  // Edited while frozen: loaded, thawed, journal gone.
  dns_zone_setupdatedisabled(zone, true);
  std::ofstream(path) << zonetext(2);
  touch(path);
  dns_zone_setoption(zone, DNS_ZONEOPT_NOMERGE, true);
  { std::ofstream(jnl) << "x"; }
  EXPECT_EQ(dns_zone_loadandthaw(zone), QEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getserial(zone), 2u);
  EXPECT_FALSE(qel_file_exists(jnl.c_str()));
  // A broken edit: the zone stays frozen on its old data.
  dns_zone_setupdatedisabled(zone, true);
  std::ofstream(path) << "garbage here\n";
  touch(path);
  EXPECT_NE(dns_zone_loadandthaw(zone), QEL_R_SUCCESS);
  EXPECT_TRUE(dns_zone_getupdatedisabled(zone));
  EXPECT_EQ(dns_zone_getserial(zone), 2u);
  dns_zone_detach(&zone);
}

TEST_F(ZoneLoadTest, DumpsLoadAgain) {
  std::string path = write("example.db", zonetext(3, "www IN A 192.0.2.80\nmail IN MX 10 ns1\n"));
  dns_zone_t *zone = filezone(path);
  ASSERT_EQ(dns_zone_load(zone), QEL_R_SUCCESS);
  struct row {
    dns_masterformat_t format;
    std::uint32_t version;
    const char *name;
  } rows[] = {{dns_masterformat_text, 0, "text.db"}, {dns_masterformat_raw, 0, "raw0.db"}, {dns_masterformat_raw, 1, "raw1.db"}};
  for (const auto &r : rows) {
    std::string out = dir + "/" + r.name;
    std::FILE *fp = std::fopen(out.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(dns_zone_dumptostream3(zone, fp, r.format, &dns_master_style_default, r.version), QEL_R_SUCCESS);
    std::fclose(fp);
    dns_zone_t *again = filezone(out, r.format);
    ASSERT_EQ(dns_zone_load(again), QEL_R_SUCCESS) << r.name << log->text();
    EXPECT_EQ(dns_zone_getserial(again), 3u);
    dns_db_t *db = nullptr;
    ASSERT_EQ(dns_zone_getdb(again, &db), QEL_R_SUCCESS);
    dbtest::tname www("www.example.");
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    EXPECT_EQ(dns_db_find(db, www.n, nullptr, 1, 0, 0, nullptr, nullptr, &set, nullptr), QEL_R_SUCCESS) << r.name;
    if (dns_rdataset_isassociated(&set)) dns_rdataset_disassociate(&set);
    dns_db_detach(&db);
    dns_zone_detach(&again);
  }
  dns_zone_detach(&zone);
}

}  // namespace

namespace {

TEST_F(ZoneLoadTest, RecordChecksNameTheLine) {
  struct row {
    const char *name;
    std::string extra;
    unsigned int opts;
    bool ok;
    const char *msg;
  } rows[] = {
      {"outofzone", "other. IN A 192.0.2.7\n", 0, true, ":5: "},
      {"names-fail", "bad_name IN A 192.0.2.8\n", DNS_ZONEOPT_CHECKNAMES | DNS_ZONEOPT_CHECKNAMESFAIL, false, ":5: "},
      {"names-warn", "bad_name IN A 192.0.2.8\n", DNS_ZONEOPT_CHECKNAMES, true, ":5: "},
      {"cname-and-other", "x IN CNAME ns1\nx IN A 192.0.2.9\n", 0, false, ":"},
  };
  for (auto &r : rows) {
    log->clear();
    std::string path = write(std::string(r.name) + ".db", zonetext(1, r.extra));
    dns_zone_t *zone = filezone(path);
    dns_zone_setoption(zone, r.opts, true);
    qel_result_t got = dns_zone_load(zone);
    EXPECT_EQ(got == QEL_R_SUCCESS, r.ok) << r.name << " " << dns_result_totext(got) << "\n" << log->text();
    EXPECT_TRUE(log->has("zone example/IN: " + path + r.msg)) << r.name << "\n" << log->text();
    dns_zone_detach(&zone);
  }
}

// The apex NS check of an update: each in-zone target needs addresses, as
// data or as glue below a cut; a CNAME or a DNAME above it is an error; a
// target outside the zone passes.
TEST_F(ZoneLoadTest, NameServerCheckOfAVersion) {
  struct row {
    const char *name;
    std::string extra;
    unsigned int errors;
    const char *msg;
  } rows[] = {
      {"addresses", "@ IN NS ns.sub\n@ IN NS ns.other.\nsub IN NS ns.sub\nns.sub IN AAAA 2001:db8::1\n", 0, ""},
      {"noaddress", "@ IN NS ns2\nns2 IN TXT x\n", 1, "example/NS 'ns2.example' has no address records (A or AAAA)"},
      {"cname", "@ IN NS ns3\nns3 IN CNAME ns1\n", 1, "example/NS 'ns3.example' is a CNAME (illegal)"},
      {"dname", "@ IN NS ns.d\nd IN DNAME other.\n@ IN NS gone\n", 2,
       "example/NS 'ns.d.example' is below a DNAME 'd.example' (illegal)"},
  };
  for (auto &r : rows) {
    log->clear();
    dns_zone_t *zone = filezone(write(std::string(r.name) + ".db", zonetext(1, r.extra)));
    dns_zone_setoption(zone, DNS_ZONEOPT_CHECKINTEGRITY, false);
    ASSERT_EQ(dns_zone_load(zone), QEL_R_SUCCESS) << r.name << "\n" << log->text();
    dns_db_t *db = nullptr;
    ASSERT_EQ(dns_zone_getdb(zone, &db), QEL_R_SUCCESS);
    dns_dbversion_t *ver = nullptr;
    dns_db_currentversion(db, &ver);
    unsigned int errors = 99;
    EXPECT_EQ(dns_zone_nscheck(zone, db, ver, &errors), QEL_R_SUCCESS);
    EXPECT_EQ(errors, 0u) << r.name << ": the check is off";
    dns_zone_setoption(zone, DNS_ZONEOPT_CHECKINTEGRITY, true);
    EXPECT_EQ(dns_zone_nscheck(zone, db, ver, &errors), QEL_R_SUCCESS);
    EXPECT_EQ(errors, r.errors) << r.name << "\n" << log->text();
    EXPECT_TRUE(log->has(r.msg)) << r.name << "\n" << log->text();
    dns_db_closeversion(db, &ver, false);
    dns_db_detach(&db);
    dns_zone_detach(&zone);
  }
}

// The checks of a transferred zone split into ranges judge every node as
// the whole walk does: a range that starts below a delegation treats its
// names as glue, a failure in any range fails the zone, and the messages of
// all ranges come in the order of the whole walk.
TEST_F(ZoneLoadTest, SplitChecksAgreeWithTheWholeWalk) {
  const std::string deleg = "sub IN NS ns.sub\nns.sub IN A 192.0.2.5\nx.sub IN MX 10 nowhere.example.\n";
  const std::string bad = "y IN MX 10 nowhere.example.\n";
  const std::string spread = "a IN MX 10 gone-a\nk IN MX 10 gone-k\nk IN NS gone-ns\nt IN MX 10 gone-t\n" + bad;
  struct {
    std::string extra;
    std::vector<std::string> splits;
    qel_result_t want;
  } cases[] = {
      {deleg, {"x.sub.example."}, QEL_R_SUCCESS},                  // starts inside the delegation
      {deleg, {"ns.sub.example.", "x.sub.example."}, QEL_R_SUCCESS},
      {deleg + bad, {"x.sub.example."}, DNS_R_BADZONE},            // the bad MX in the last range
      {deleg + bad, {"m.example.", "zz.example."}, DNS_R_BADZONE},  // in a middle range, split names absent
      {bad, {"a.example."}, DNS_R_BADZONE},
      {spread + deleg, {"b.example.", "k.example.", "sub.example.", "u.example."}, DNS_R_BADZONE},
  };
  for (auto &c : cases) {
    std::string path = write("split.db", zonetext(1, c.extra));
    dns_zone_t *zone = filezone(path);
    dns_zone_setoption(zone, DNS_ZONEOPT_CHECKINTEGRITY | DNS_ZONEOPT_CHECKMXFAIL, true);
    dbtest::tname origin("example.");
    dns_db_t *db = nullptr;
    ASSERT_EQ(dns_db_create(mctx, "rbt", origin.n, dns_dbtype_zone, 1, 0, nullptr, &db), QEL_R_SUCCESS);
    ASSERT_EQ(dns_db_load(db, path.c_str()), QEL_R_SUCCESS);
    std::vector<dbtest::tname> names(c.splits.begin(), c.splits.end());
    std::vector<const dns_name_t *> splits;
    for (auto &n : names) splits.push_back(n.n);
    log->clear();
    EXPECT_EQ(dns__zone_checkdb(zone, db), c.want) << c.extra;
    const std::string whole = log->text();
    log->clear();
    EXPECT_EQ(dns__zone_checkdb(zone, db, splits), c.want) << c.extra << " split at " << c.splits[0];
    EXPECT_EQ(log->text(), whole) << c.extra;
    dns_db_detach(&db);
    dns_zone_detach(&zone);
  }
}


// A zone large enough for its checks to be split: read in any line order,
// staged in batches or not, its messages come in canonical order, each once,
// and a failure anywhere fails the load.
TEST_F(ZoneLoadTest, LargeZoneChecksInCanonicalOrder) {
  constexpr int kNames = 40000;
  std::vector<int> order(kNames);
  for (int i = 0; i < kNames; ++i) order[i] = i;
  std::mt19937 rng(20261227);
  std::shuffle(order.begin(), order.end(), rng);
  std::string extra;
  std::vector<std::string> bad;
  for (int i : order) {
    const std::string n = "n" + std::to_string(i);
    extra += n + " IN A 10.0." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255) + "\n";
    if (i % 997 == 0) extra += n + " IN MX 10 gone" + std::to_string(i) + "\n";
  }
  for (int i = 0; i < kNames; i += 997) bad.push_back("n" + std::to_string(i));
  std::sort(bad.begin(), bad.end());  // one lower-case label: canonical order is byte order
  std::string path = write("large.db", zonetext(1, extra));
  const std::size_t saved = dns__master_stagedmin;
  for (bool staged : {false, true}) {
    dns__master_stagedmin = staged ? 0 : ~(std::size_t)0;
    dns_zone_t *zone = filezone(path);
    dns_zone_setoption(zone, DNS_ZONEOPT_CHECKINTEGRITY | DNS_ZONEOPT_CHECKMXFAIL, true);
    log->clear();
    EXPECT_EQ(dns_zone_load(zone), DNS_R_BADZONE);
    std::vector<std::string> seen;
    std::istringstream lines(log->text());
    for (std::string line; std::getline(lines, line);) {
      auto at = line.find(": n");
      if (line.find("has no address records") != std::string::npos && at != std::string::npos)
        seen.push_back(line.substr(at + 2, line.find('.', at) - at - 2));
    }
    EXPECT_EQ(seen, bad) << (staged ? "staged" : "one thread");
    dns_zone_detach(&zone);
  }
  dns__master_stagedmin = saved;
}

// The checks after a load visit only the owners whose sets can give a
// message: in a large zone read in any order, threads or not, they say what
// a walk of every node says of the same data, in its order, with the same
// result, whatever range of the owners starts below a delegation.
TEST_F(ZoneLoadTest, KeptOwnersCheckAsTheWholeWalk) {
  constexpr int kBlocks = 1500;
  std::vector<std::string> blocks;
  for (int i = 0; i < kBlocks; ++i) {
    const std::string n = std::to_string(i), a = "10.0." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255);
    blocks.push_back("d" + n + " IN NS ns.d" + n + "\nns.d" + n + " IN A " + a + "\nx.d" + n +
                     " IN MX 10 " + a + ".\ny.d" + n + " IN NS " + a + ".\n");  // glue, and names below the cut that would warn
    blocks.push_back("M" + n + " IN TXT \"mail\"\nm" + n + " IN MX 10 " + a + ".\n");  // named as first met
    blocks.push_back("c" + n + " IN MX 10 cn" + n + "\ncn" + n + " IN CNAME h" + n + "\nh" + n + " IN A " + a + "\n");
    blocks.push_back("s" + n + " IN TXT \"v=spf1 -all\"\nq" + n + " IN TXT \"v=spf1 -all\"\nq" + n +
                     " IN SPF \"v=spf1 -all\"\n");
    blocks.push_back("n" + n + " IN NS " + a + ".\n");
    if (i % 500 == 7) blocks.push_back("e" + n + " IN NS gone" + n + "\n");  // fails the load
  }
  std::mt19937 rng(20261228);
  std::shuffle(blocks.begin(), blocks.end(), rng);
  const std::size_t saved = dns__master_stagedmin;
  for (bool failing : {false, true}) {
    std::string text;
    for (const std::string &b : blocks)
      if (failing || b[0] != 'e') text += b;
    std::string path = write("kept.db", zonetext(1, text));
    for (bool staged : {false, true}) {
      dns__master_stagedmin = staged ? 0 : ~(std::size_t)0;
      dns_zone_t *zone = filezone(path);
      for (unsigned int bit : {DNS_ZONEOPT_CHECKINTEGRITY, DNS_ZONEOPT_WARNMXCNAME, DNS_ZONEOPT_CHECKSPF,
                               DNS_ZONEOPT_CHECKMX, DNS_ZONEOPT_CHECKNS})
        dns_zone_setoption(zone, bit, true);
      log->clear();
      EXPECT_EQ(dns_zone_load(zone), failing ? DNS_R_BADZONE : QEL_R_SUCCESS);
      std::string kept;
      std::istringstream lines(log->text());
      for (std::string line; std::getline(lines, line);)
        if (line.find("serving serial") == std::string::npos && line.find("loading '") == std::string::npos)
          kept += line + "\n";
      dbtest::tname origin("example.");
      dns_db_t *db = nullptr;
      ASSERT_EQ(dns_db_create(mctx, "rbt", origin.n, dns_dbtype_zone, 1, 0, nullptr, &db), QEL_R_SUCCESS);
      ASSERT_EQ(dns_db_load(db, path.c_str()), QEL_R_SUCCESS);
      log->clear();
      EXPECT_EQ(dns__zone_checkdb(zone, db), failing ? DNS_R_BADZONE : QEL_R_SUCCESS);
      EXPECT_EQ(kept, log->text()) << (staged ? "staged" : "one thread");
      EXPECT_NE(kept.find("is a CNAME (illegal): warning"), std::string::npos);
      dns_db_detach(&db);
      dns_zone_detach(&zone);
    }
  }
  dns__master_stagedmin = saved;
}

}  // namespace

// Diffs (minimal appends, grouping, no-effect tuples, clean failure) and
// journals (write, IXFR-order iteration, ranges, print, rollforward, compact).
#include "dbtest_util.h"

#include <dns/diff.h>
#include <dns/journal.h>
#include <dns/update.h>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using namespace dbtest;

namespace {

struct dj : ::testing::Test {
  qel_mem_t *mctx = nullptr;
  dns_db_t *db = nullptr;
  std::string path;
  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    ASSERT_EQ(dns_db_create(mctx, "rbt", tname("example.").n, dns_dbtype_zone, 1, 0, nullptr, &db), QEL_R_SUCCESS);
    dns_dbversion_t *v = nullptr;
    ASSERT_EQ(dns_db_newversion(db, &v), QEL_R_SUCCESS);
    ASSERT_EQ(addrr(mctx, db, v, "example.", 6, soa(1).c_str()), QEL_R_SUCCESS);
    ASSERT_EQ(addrr(mctx, db, v, "a.example.", 1, "10.0.0.1"), QEL_R_SUCCESS);
    dns_db_closeversion(db, &v, true);
    // mkstemp serves only to get a unique name. Its file is removed again, and the journal's own
    // name, with .jnl added, is left for the test to create.
    char buf[] = "/tmp/djXXXXXX";
    int fd = mkstemp(buf);
    close(fd);
    unlink(buf);
    path = std::string(buf) + ".jnl";
  }
  void TearDown() override {
    // Harmless for a test that wrote no journal, since the result of unlink is not looked at. The
    // database goes before the memory context it was created with.
    unlink(path.c_str());
    dns_db_detach(&db);
    qel_mem_destroy(&mctx);
  }
  // Two of these differ in the serial alone, so a pair of them is the SOA change of one
  // transaction.
  static std::string soa(std::uint32_t s) {
    return "ns.example. hm.example. " + std::to_string(s) + " 3600 600 86400 300";
  }
  void tuple(dns_diff_t *d, dns_diffop_t op, const char *owner, std::uint16_t type, const std::string &data,
             std::uint32_t ttl = 300, bool minimal = false) {
    // rd ends with this call while the diff goes on using the tuple, so the tests rely on the
    // tuple keeping the datum itself.
    trdata rd(mctx, type, data.c_str());
    dns_difftuple_t *t = nullptr;
    ASSERT_EQ(dns_difftuple_create(mctx, op, tname(owner).n, ttl, &rd.rd, &t), QEL_R_SUCCESS);
    if (minimal)
      dns_diff_appendminimal(d, &t);
    else
      dns_diff_append(d, &t);
    // Both ways of appending take the tuple over and clear the pointer, even when a minimal append
    // cancels it against an earlier one. Nothing is left to free here.
    EXPECT_EQ(t, nullptr);
  }
  // Reads the committed version, so changes in a version still open do not show. Any result but
  // success gives an empty vector, whether the name or just the type is absent.
  std::vector<std::string> set(const char *owner, std::uint16_t type) {
    dns_rdataset_t s;
    dns_rdataset_init(&s);
    std::vector<std::string> out;
    if (dns_db_find(db, tname(owner).n, nullptr, type, 0, 0, nullptr, nullptr, &s, nullptr) == QEL_R_SUCCESS) {
      out = records(&s);
      dns_rdataset_disassociate(&s);
    }
    return out;
  }
  // The journal as tarnsrv-journalprint writes it.
  std::string printjournal() {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    EXPECT_EQ(dns_journal_print(mctx, path.c_str(), out), QEL_R_SUCCESS);
    // The stream has to be closed first: only a flush or close brings buf and len up to date. The
    // buffer then belongs to the caller, who frees it once it is copied.
    fclose(out);
    std::string printed(buf, len);
    free(buf);
    return printed;
  }
  // One journal transaction from serial s to s+1 adding host<s>.
  void journal(dns_journal_t *j, std::uint32_t s) {
    dns_diff_t d;
    dns_diff_init(mctx, &d);
    // The addition goes in ahead of the SOA pair on purpose, so that the journal has to do the
    // ordering. For s = 1 the diff is add host1, del SOA 1, add SOA 2, del a.example.; the journal
    // gives back del SOA 1, del a.example., add SOA 2, add host1.
    tuple(&d, DNS_DIFFOP_ADD, ("host" + std::to_string(s) + ".example.").c_str(), 1, "10.9.9.9");
    tuple(&d, DNS_DIFFOP_DEL, "example.", 6, soa(s));
    tuple(&d, DNS_DIFFOP_ADD, "example.", 6, soa(s + 1));
    if (s == 1) tuple(&d, DNS_DIFFOP_DEL, "a.example.", 1, "10.0.0.1");
    EXPECT_EQ(dns_journal_write_transaction(j, &d), QEL_R_SUCCESS);
    dns_diff_clear(&d);
  }
};

}  // namespace

TEST_F(dj, DiffMinimalGroupingNoEffectAndFailure) {
  dns_diff_t d;
  dns_diff_init(mctx, &d);
  tuple(&d, DNS_DIFFOP_ADD, "b.example.", 1, "10.0.0.2", 300, true);
  tuple(&d, DNS_DIFFOP_DEL, "b.example.", 1, "10.0.0.2", 300, true);  // cancels the add
  // An empty list shows that both tuples went, the new one as well as the one it met.
  EXPECT_EQ(d.tuples.head, nullptr);
  tuple(&d, DNS_DIFFOP_DEL, "b.example.", 1, "10.0.0.2", 60, true);  // other TTL: kept
  EXPECT_NE(d.tuples.head, nullptr);
  dns_diff_clear(&d);

  tuple(&d, DNS_DIFFOP_ADD, "b.example.", 1, "10.0.0.2");
  tuple(&d, DNS_DIFFOP_ADD, "b.example.", 1, "10.0.0.3");
  tuple(&d, DNS_DIFFOP_EXISTS, "b.example.", 1, "10.0.0.9");
  tuple(&d, DNS_DIFFOP_ADD, "a.example.", 1, "10.0.0.1");    // already there: no effect
  tuple(&d, DNS_DIFFOP_DEL, "c.example.", 1, "10.0.0.1");    // absent: no effect
  // Comes after the add of the same record, so the name ends without an address; in the other
  // order the record would stand.
  tuple(&d, DNS_DIFFOP_DEL, "a.example.", 1, "10.0.0.1");
  dns_dbversion_t *v = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &v), QEL_R_SUCCESS);
  EXPECT_EQ(dns_diff_apply(&d, db, v), QEL_R_SUCCESS);
  dns_db_closeversion(db, &v, true);
  EXPECT_EQ(set("b.example.", 1), (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
  EXPECT_TRUE(set("a.example.", 1).empty());
  dns_diff_clear(&d);

  // A tuple that cannot apply leaves the version as it was.
  tuple(&d, DNS_DIFFOP_DEL, "b.example.", 1, "10.0.0.2");
  // Sound by itself, like the deletion before it. Both come ahead of the tuple that fails, so
  // there is something to undo.
  tuple(&d, DNS_DIFFOP_ADD, "n.example.", 1, "10.0.0.7");
  {
    dns_rdata_t rd = DNS_RDATA_INIT;
    unsigned char x[1] = {0};
    // The region is empty; x only gives it an address to point at.
    qel_region_t r{x, 0};
    dns_rdata_fromregion(&rd, 1, 255, &r);  // type ANY cannot be stored
    dns_difftuple_t *t = nullptr;
    ASSERT_EQ(dns_difftuple_create(mctx, DNS_DIFFOP_ADD, tname("n.example.").n, 0, &rd, &t), QEL_R_SUCCESS);
    dns_diff_append(&d, &t);
  }
  ASSERT_EQ(dns_db_newversion(db, &v), QEL_R_SUCCESS);
  EXPECT_NE(dns_diff_applysilently(&d, db, v), QEL_R_SUCCESS);
  dns_rdataset_t s;
  dns_rdataset_init(&s);
  dns_dbnode_t *node = nullptr;
  // Looks in v, which is still open. The helper set() reads the committed version and would show
  // both addresses even if v had been left half changed.
  ASSERT_EQ(dns_db_findnode(db, tname("b.example.").n, false, &node), QEL_R_SUCCESS);
  ASSERT_EQ(dns_db_findrdataset(db, node, v, 1, 0, 0, &s, nullptr), QEL_R_SUCCESS);
  EXPECT_EQ(records(&s), (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
  dns_rdataset_disassociate(&s);
  dns_db_detachnode(db, &node);
  // The name itself has to be missing from v, not merely its address.
  EXPECT_EQ(dns_db_find(db, tname("n.example.").n, v, 1, 0, 0, nullptr, nullptr, nullptr, nullptr), DNS_R_NXDOMAIN);
  dns_db_closeversion(db, &v, false);
  dns_diff_clear(&d);
}

TEST(UpdateSerial, Rules) {
  EXPECT_EQ(dns_update_soaserial(5, dns_updatemethod_increment), 6u);
  // Adding one wraps to 0, which is skipped, so the next serial is 1.
  EXPECT_EQ(dns_update_soaserial(0xffffffffu, dns_updatemethod_increment), 1u);
  std::uint32_t now = (std::uint32_t)time(nullptr);
  // The clock may tick between the two readings, so the result is compared with now as a lower
  // bound.
  EXPECT_GE(dns_update_soaserial(5, dns_updatemethod_unixtime), now);
  // A serial already ahead of the clock is raised by one instead, for going back to the time would
  // lower it. The lead of 1000 seconds keeps a tick from mattering.
  EXPECT_EQ(dns_update_soaserial(now + 1000, dns_updatemethod_unixtime), now + 1001);
}

// The stages share one journal file and depend on their order. Four transactions take it from
// serial 1 to 5; db, at serial 1, must roll forward before the compaction drops the first two, and
// the damage to the file comes last.
TEST_F(dj, JournalIterateRangePrintRollforwardCompact) {
  dns_journal_t *j = nullptr;
  EXPECT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_READ, &j), QEL_R_NOTFOUND);
  ASSERT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_CREATE, &j), QEL_R_SUCCESS);
  EXPECT_TRUE(dns_journal_empty(j));
  for (std::uint32_t s = 1; s <= 4; ++s) journal(j, s);
  {
    dns_diff_t d;  // does not follow serial 5
    dns_diff_init(mctx, &d);
    tuple(&d, DNS_DIFFOP_DEL, "example.", 6, soa(9));
    tuple(&d, DNS_DIFFOP_ADD, "example.", 6, soa(10));
    // The journal ends at 5 and the diff starts at 9. The last serial read below is still 5, so
    // the refused transaction left no trace.
    EXPECT_EQ(dns_journal_write_transaction(j, &d), QEL_R_RANGE);
    dns_diff_clear(&d);
  }
  dns_journal_destroy(&j);

  ASSERT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_READ, &j), QEL_R_SUCCESS);
  EXPECT_EQ(dns_journal_first_serial(j), 1u);
  EXPECT_EQ(dns_journal_last_serial(j), 5u);
  for (std::uint32_t b = 1; b <= 4; ++b) {
    // Each serial where a transaction begins is a valid start. From 3, the walk covers 3 to 4 and
    // 4 to 5 and gives six records; from 1 it gives thirteen, the first transaction having one
    // deletion more.
    ASSERT_EQ(dns_journal_iter_init(j, b, 5), QEL_R_SUCCESS);
    std::vector<std::string> got;
    for (qel_result_t r = dns_journal_first_rr(j); r == QEL_R_SUCCESS; r = dns_journal_next_rr(j)) {
      dns_name_t *name;
      std::uint32_t ttl;
      dns_rdata_t *rd;
      dns_journal_current_rr(j, &name, &ttl, &rd);
      // text() writes names without the final dot, unlike the printed journal, which is why the
      // expected names below lack it.
      got.push_back(text(name) + "/" + std::to_string(rd->type));
    }
    std::vector<std::string> want;
    for (std::uint32_t s = b; s <= 4; ++s) {
      want.push_back("example/6");  // old SOA, deletions, new SOA, additions
      if (s == 1) want.push_back("a.example/1");
      want.push_back("example/6");
      want.push_back("host" + std::to_string(s) + ".example/1");
    }
    EXPECT_EQ(got, want) << b;
  }
  // Both ends must be serials the journal holds: 7 lies beyond its last, and in the next call the
  // start is good but the end, 9, is not.
  EXPECT_EQ(dns_journal_iter_init(j, 7, 5), QEL_R_RANGE);
  EXPECT_EQ(dns_journal_iter_init(j, 2, 9), QEL_R_RANGE);
  dns_journal_destroy(&j);

  const std::string printed = printjournal();
  EXPECT_NE(printed.find("transaction: serial 1 -> 2\n"
                         "del example. 300 IN SOA ns.example. hm.example. 1 3600 600 86400 300\n"
                         "del a.example. 300 IN A 10.0.0.1\n"
                         "add example. 300 IN SOA ns.example. hm.example. 2 3600 600 86400 300\n"
                         "add host1.example. 300 IN A 10.9.9.9\n"),
            std::string::npos)
      << printed;

  // Takes db from its own serial, 1, through all four transactions and commits the result, which
  // the lookups below read without a version.
  EXPECT_EQ(dns_journal_rollforward(mctx, db, 0, path.c_str()), QEL_R_SUCCESS);
  std::uint32_t serial = 0;
  ASSERT_EQ(dns_db_getsoaserial(db, nullptr, &serial), QEL_R_SUCCESS);
  EXPECT_EQ(serial, 5u);
  EXPECT_EQ(set("host4.example.", 1), (std::vector<std::string>{"10.9.9.9"}));
  EXPECT_TRUE(set("a.example.", 1).empty());
  // db now stands at the journal's last serial, and that has a result of its own, apart from
  // success and from a missing journal.
  EXPECT_EQ(dns_journal_rollforward(mctx, db, 0, path.c_str()), DNS_R_UPTODATE);
  EXPECT_EQ(dns_journal_rollforward(mctx, db, 0, (path + ".none").c_str()), QEL_R_NOTFOUND);

  // A symlink planted where a fixed temporary name would go never receives data.
  std::string victim = path + ".victim";
  { std::FILE *fp = std::fopen(victim.c_str(), "w"); std::fputs("keep", fp); std::fclose(fp); }
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".jnw").c_str()), 0);
  // Drops the transactions 1 to 2 and 2 to 3 and keeps those from 3 to 5.
  ASSERT_EQ(dns_journal_compact(mctx, path.c_str(), 3, 0), QEL_R_SUCCESS);
  {
    std::FILE *fp = std::fopen(victim.c_str(), "r");
    char buf[16] = "";
    // Four bytes is the whole of "keep". The zeroed buffer is longer than that, so the text is
    // terminated for the comparison.
    EXPECT_EQ(std::fread(buf, 1, sizeof(buf), fp), 4u);
    std::fclose(fp);
    EXPECT_STREQ(buf, "keep");
  }
  // Nor is it removed: the compaction's temporary is a name of its own.
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report on the victim instead.
  EXPECT_EQ(::lstat((path + ".jnw").c_str(), &st), 0);
  ::unlink((path + ".jnw").c_str());
  ::unlink(victim.c_str());
  ASSERT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_READ, &j), QEL_R_SUCCESS);
  EXPECT_EQ(dns_journal_first_serial(j), 3u);
  EXPECT_EQ(dns_journal_last_serial(j), 5u);
  EXPECT_EQ(dns_journal_iter_init(j, 1, 5), QEL_R_RANGE);
  dns_journal_destroy(&j);
  // A database older than the journal's first serial cannot roll forward.
  dns_db_t *old = nullptr;
  // A fresh zone at serial 1, since db has already reached 5. The compacted journal begins at 3,
  // so nothing leads from 1 to it.
  ASSERT_EQ(dns_db_create(mctx, "rbt", tname("example.").n, dns_dbtype_zone, 1, 0, nullptr, &old), QEL_R_SUCCESS);
  dns_dbversion_t *v = nullptr;
  ASSERT_EQ(dns_db_newversion(old, &v), QEL_R_SUCCESS);
  ASSERT_EQ(addrr(mctx, old, v, "example.", 6, soa(1).c_str()), QEL_R_SUCCESS);
  dns_db_closeversion(old, &v, true);
  EXPECT_EQ(dns_journal_rollforward(mctx, old, 0, path.c_str()), QEL_R_RANGE);
  dns_db_detach(&old);

  // A malformed journal prints as an error.
  FILE *f = fopen(path.c_str(), "r+b");
  // Overwrites one byte in place; the mode r+b keeps the rest of the file. The close that follows
  // flushes the change before the journal is read again.
  fseek(f, 100, SEEK_SET);
  fputc('!', f);
  fclose(f);
  FILE *out = fopen("/dev/null", "w");
  EXPECT_EQ(dns_journal_print(mctx, path.c_str(), out), DNS_R_BADJOURNAL);
  fclose(out);
}

#include "../src/db/jfile.h"

TEST_F(dj, JournalWithAMalformedDatumIsBad) {
  {
    // Writes through the journal's file layer, because a datum of the wrong length cannot be made
    // from text with trdata.
    qeldb::jfile f;
    ASSERT_EQ(f.open(path.c_str(), 1), QEL_R_SUCCESS);
    qeldb::jrecord soa1, soa2, bad;
    trdata s1(mctx, 6, soa(1).c_str()), s2(mctx, 6, soa(2).c_str());
    // The owner in wire form: a length byte of 7, the seven letters of example, and the zero byte
    // of the root.
    soa1.owner = soa2.owner = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
    soa1.type = soa2.type = 6;
    soa1.rdclass = soa2.rdclass = 1;
    soa1.data.assign(s1.rd.data, s1.rd.data + s1.rd.length);
    soa2.data.assign(s2.rd.data, s2.rd.data + s2.rd.length);
    bad = soa1;
    bad.type = 1;
    bad.data = {10, 0, 0};  // an A record of three bytes
    // The bad record stands where a deletion belongs, between the old and the new SOA, so its
    // datum is the only thing wrong with the transaction.
    ASSERT_EQ(f.append(1, 2, {soa1, bad, soa2}), QEL_R_SUCCESS);
  }
  FILE *out = fopen("/dev/null", "w");
  EXPECT_EQ(dns_journal_print(mctx, path.c_str(), out), DNS_R_BADJOURNAL);
  fclose(out);
  dns_journal_t *j = nullptr;
  ASSERT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_READ, &j), QEL_R_SUCCESS);
  ASSERT_EQ(dns_journal_iter_init(j, 1, 2), QEL_R_SUCCESS);
  // The first record is a good SOA and the bad one is second, yet the first step already fails: no
  // record of such a transaction is handed out.
  EXPECT_EQ(dns_journal_first_rr(j), DNS_R_BADJOURNAL);
  dns_journal_destroy(&j);
  EXPECT_EQ(dns_journal_rollforward(mctx, db, 0, path.c_str()), DNS_R_BADJOURNAL);
}

// A transaction that puts a CNAME where other data stands does not apply,
// and neither does data added at a CNAME.
TEST_F(dj, CnameBesideOtherDataIsRefusedOnRollforward) {
  dns_dbversion_t *v = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &v), QEL_R_SUCCESS);
  EXPECT_EQ(addrr(mctx, db, v, "c.example.", 5, "a.example."), QEL_R_SUCCESS);
  EXPECT_EQ(addrr(mctx, db, v, "c.example.", 16, "\"t\""), DNS_R_CNAMEANDOTHER);
  EXPECT_EQ(addrr(mctx, db, v, "a.example.", 5, "c.example."), DNS_R_CNAMEANDOTHER);
  // Discards the trial changes, so the second half starts again from serial 1 with no CNAME at
  // c.example.
  dns_db_closeversion(db, &v, false);

  dns_journal_t *j = nullptr;
  ASSERT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_CREATE, &j), QEL_R_SUCCESS);
  dns_diff_t d;
  dns_diff_init(mctx, &d);
  tuple(&d, DNS_DIFFOP_DEL, "example.", 6, soa(1));
  tuple(&d, DNS_DIFFOP_ADD, "example.", 6, soa(2));
  tuple(&d, DNS_DIFFOP_ADD, "a.example.", 5, "c.example.");
  // Writing succeeds because the journal does not compare the diff with the zone; the conflict
  // with the address at a.example. shows only on replay.
  EXPECT_EQ(dns_journal_write_transaction(j, &d), QEL_R_SUCCESS);
  dns_diff_clear(&d);
  dns_journal_destroy(&j);
  EXPECT_EQ(dns_journal_rollforward(mctx, db, 0, path.c_str()), DNS_R_CNAMEANDOTHER);
  EXPECT_EQ(set("a.example.", 1), (std::vector<std::string>{"10.0.0.1"}));
  std::uint32_t serial = 0;
  ASSERT_EQ(dns_db_getsoaserial(db, nullptr, &serial), QEL_R_SUCCESS);
  // The SOA change was sound by itself, but the transaction applies as a whole or not at all, so
  // the serial stays at 1.
  EXPECT_EQ(serial, 1u);
}

// The journal keeps a transaction as deletions then additions: a record the
// diff adds and deletes again (a signature made and replaced in one signing
// pass) must not come back when the journal is replayed, and a SOA raised
// twice journals the first and the last serial.
TEST_F(dj, RecordsUndoneWithinATransactionStayUndoneOnRollforward) {
  dns_journal_t *j = nullptr;
  ASSERT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_CREATE, &j), QEL_R_SUCCESS);
  dns_diff_t d;
  dns_diff_init(mctx, &d);
  tuple(&d, DNS_DIFFOP_ADD, "b.example.", 1, "10.0.0.2");
  tuple(&d, DNS_DIFFOP_DEL, "example.", 6, soa(1));
  tuple(&d, DNS_DIFFOP_ADD, "example.", 6, soa(2));
  tuple(&d, DNS_DIFFOP_DEL, "b.example.", 1, "10.0.0.2");
  tuple(&d, DNS_DIFFOP_ADD, "b.example.", 1, "10.0.0.3");
  // The opposite case: a record deleted and then added again is no change, so neither tuple
  // reaches the journal.
  tuple(&d, DNS_DIFFOP_DEL, "a.example.", 1, "10.0.0.1");
  tuple(&d, DNS_DIFFOP_ADD, "a.example.", 1, "10.0.0.1");
  tuple(&d, DNS_DIFFOP_DEL, "example.", 6, soa(2));
  tuple(&d, DNS_DIFFOP_ADD, "example.", 6, soa(3));
  ASSERT_EQ(dns_journal_write_transaction(j, &d), QEL_R_SUCCESS);
  dns_diff_clear(&d);
  dns_journal_destroy(&j);

  const std::string printed = printjournal();
  // Compared whole, not searched, so that any leftover of the cancelled pairs or of serial 2 would
  // show. Nine tuples come down to three records.
  EXPECT_EQ(printed, "transaction: serial 1 -> 3\n"
                     "del example. 300 IN SOA ns.example. hm.example. 1 3600 600 86400 300\n"
                     "add example. 300 IN SOA ns.example. hm.example. 3 3600 600 86400 300\n"
                     "add b.example. 300 IN A 10.0.0.3\n");
  ASSERT_EQ(dns_journal_rollforward(mctx, db, 0, path.c_str()), QEL_R_SUCCESS);
  EXPECT_EQ(set("b.example.", 1), (std::vector<std::string>{"10.0.0.3"}));
  EXPECT_EQ(set("a.example.", 1), (std::vector<std::string>{"10.0.0.1"}));
}

// Database dumps: styles, raw header, the file rule (no partial file ever
// replaces the old one), incremental dumps on a task, node dumps.
#include "dbtest_util.h"
#include "../../qel/tests/task_util.h"

#include <dns/masterdumpdb.h>
#include <qel/taskmgr.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace dbtest;

namespace {

// Each test gets a fresh zone "example." with five records and checks what the dns_master calls
// write from it. Text mostly goes through dump(), which collects a whole dump in memory and serves
// as the reference for file and task-driven dumps. Tests that need more names add them through a
// database version and commit it before dumping again; the last one also dumps while that version
// is still being written.
struct dumpfix : ::testing::Test {
  qel_mem_t *mctx = nullptr;
  dns_db_t *db = nullptr;
  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    ASSERT_EQ(dns_db_create(mctx, "rbt", tname("example.").n, dns_dbtype_zone, 1, 0, nullptr, &db), QEL_R_SUCCESS);
    dns_dbversion_t *v = nullptr;
    ASSERT_EQ(dns_db_newversion(db, &v), QEL_R_SUCCESS);
    // Types are given by number: 2 is NS, 6 SOA, 1 A, 16 TXT and 28 AAAA. The NS goes in ahead of
    // the SOA, so a dump that shows the SOA first cannot just be following insertion order.
    ASSERT_EQ(addrr(mctx, db, v, "example.", 2, "ns.example."), QEL_R_SUCCESS);
    ASSERT_EQ(addrr(mctx, db, v, "example.", 6, "ns.example. hm.example. 1 3600 600 86400 300"), QEL_R_SUCCESS);
    ASSERT_EQ(addrr(mctx, db, v, "ns.example.", 1, "10.0.0.1", 60), QEL_R_SUCCESS);
    ASSERT_EQ(addrr(mctx, db, v, "b.example.", 16, "\"text\""), QEL_R_SUCCESS);
    ASSERT_EQ(addrr(mctx, db, v, "a.b.example.", 28, "::1"), QEL_R_SUCCESS);
    // Closing with true commits the records; dumps that pass a null version see them only after
    // this.
    dns_db_closeversion(db, &v, true);
  }
  void TearDown() override {
    // The database was created from mctx, so it has to go before the memory context does.
    dns_db_detach(&db);
    qel_mem_destroy(&mctx);
  }
  std::string dump(const dns_master_style_t *style, dns_masterformat_t format = dns_masterformat_text,
                   dns_masterrawheader_t *h = nullptr) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    EXPECT_EQ(dns_master_dumptostream3(mctx, db, nullptr, style, format, h, f), QEL_R_SUCCESS);
    // open_memstream settles buf and len only on flush or close, so both are read after fclose.
    // The buffer is malloc'ed and is ours to free.
    fclose(f);
    // Copying by length keeps any zero bytes that raw output contains.
    std::string s(buf, len);
    free(buf);
    return s;
  }
};

// A file that cannot be opened yields an empty string, not an error.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST_F(dumpfix, FullStyleInCanonicalOrderSoaFirst) {
  std::string text = dump(&dns_master_style_full);
  std::vector<std::string> owners;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == ';') continue;
    // Reduces a record line to its owner plus a marker: the SOA line becomes "example. SOA", while
    // the NS line becomes "example. " with a trailing space, which the expected list has to match.
    owners.push_back(line.substr(0, line.find_first_of(" \t")) + " " +
                     (line.find("SOA") != std::string::npos ? "SOA" : ""));
  }
  EXPECT_EQ(owners, (std::vector<std::string>{"example. SOA", "example. ", "b.example. ", "a.b.example. ",
                                              "ns.example. "}))
      << text;
  EXPECT_NE(dump(&dns_master_style_default).find("$ORIGIN"), std::string::npos);
  std::string raw = dump(&dns_master_style_default, dns_masterformat_raw);
  EXPECT_GT(raw.size(), 24u);
}

TEST_F(dumpfix, FileReplacedOnlyOnSuccess) {
  // mkdtemp rewrites the X's in place, so tmpl must be a writable array and holds the real
  // directory name afterwards.
  char tmpl[] = "/tmp/dumpXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/zone.db";
  ASSERT_EQ(dns_master_dump(mctx, db, nullptr, &dns_master_style_full, path.c_str()), QEL_R_SUCCESS);
  std::string first = slurp(path);
  EXPECT_EQ(first, dump(&dns_master_style_full));
  // A larger zone under a small file-size limit: the dump fails, the old file stays.
  dns_dbversion_t *v = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &v), QEL_R_SUCCESS);
  // Even at some 19 characters a record, 2000 hosts need about 38000 bytes, far beyond the 4096
  // allowed below.
  for (int i = 0; i < 2000; ++i)
    ASSERT_EQ(addrr(mctx, db, v, ("h" + std::to_string(i) + ".example.").c_str(), 1, "10.1.1.1"), QEL_R_SUCCESS);
  dns_db_closeversion(db, &v, true);
  // The limit is set in a child because lowering the hard limit would otherwise bind the rest of
  // the test process.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default SIGXFSZ kills the process. Ignored, the oversized write fails with an error
    // instead, so the dump can return and the WIFEXITED check can hold.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &rl);
    qel_result_t r = dns_master_dump(mctx, db, nullptr, &dns_master_style_full, path.c_str());
    // _exit skips exit handlers and the flushing of stdio buffers inherited from the parent.
    _exit(r == QEL_R_SUCCESS ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(slurp(path), first);
  std::string cmd = "ls " + std::string(tmpl) + " | wc -l";
  FILE *p = popen(cmd.c_str(), "r");
  int files = 0;
  ASSERT_EQ(fscanf(p, "%d", &files), 1);
  pclose(p);
  EXPECT_EQ(files, 1);  // no temporary file left behind
  unlink(path.c_str());
  rmdir(tmpl);
}

TEST_F(dumpfix, IncrementalDumpEqualsTheSynchronousOne) {
  dns_dbversion_t *v = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &v), QEL_R_SUCCESS);
  for (int i = 0; i < 5000; ++i)
    ASSERT_EQ(addrr(mctx, db, v, ("h" + std::to_string(i) + ".example.").c_str(), 1, "10.1.1.1"), QEL_R_SUCCESS);
  dns_db_closeversion(db, &v, true);
  // Taken after the commit and with no later change to the zone, so both dumps cover the same
  // data.
  std::string want = dump(&dns_master_style_default);
  qel_taskmgr_t *taskmgr = nullptr;
  ASSERT_EQ(qel_taskmgr_create(mctx, 2, 0, &taskmgr), QEL_R_SUCCESS);
  qel_task_t *task = nullptr;
  ASSERT_EQ(qel_task_create(taskmgr, 0, &task), QEL_R_SUCCESS);
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  // Atomic because the callback runs from the task while the test thread polls.
  struct donestate {
    std::atomic<int> calls{0};
    std::atomic<qel_result_t> result{QEL_R_FAILURE};
  } st;
  dns_dumpctx_t *dctx = nullptr;
  auto done = [](void *arg, qel_result_t r) {
    auto *s = static_cast<donestate *>(arg);
    // The result is stored before the counter rises, so whoever sees calls != 0 also reads the
    // matching result.
    s->result = r;
    s->calls++;
  };
  // DNS_R_CONTINUE only says the dump was started; its outcome arrives through done. Until then st
  // and f must stay alive.
  ASSERT_EQ(dns_master_dumptostreaminc(mctx, db, nullptr, &dns_master_style_default, f, task, done, &st, &dctx),
            DNS_R_CONTINUE);
  ASSERT_TRUE(qeltest::eventually([&] { return st.calls.load() != 0; }));
  EXPECT_TRUE(qeltest::drained(mctx, task));  // what the dump still had queued ran
  // Checked after draining, so a second call to done would show up here.
  EXPECT_EQ(st.calls.load(), 1);
  EXPECT_EQ(st.result.load(), QEL_R_SUCCESS);
  dns_dumpctx_detach(&dctx);
  fclose(f);
  EXPECT_EQ(std::string(buf, len), want);
  free(buf);

  // Cancelled before it runs: done once with QEL_R_CANCELED.
  f = fopen("/dev/null", "w");
  // Without this reset the wait below would end at once on the first dump's count. The result
  // still holds QEL_R_SUCCESS, so QEL_R_CANCELED can only come from the second callback.
  st.calls = 0;
  ASSERT_EQ(dns_master_dumptostreaminc(mctx, db, nullptr, &dns_master_style_default, f, task, done, &st, &dctx),
            DNS_R_CONTINUE);
  dns_dumpctx_cancel(dctx);
  ASSERT_TRUE(qeltest::eventually([&] { return st.calls.load() != 0; }));
  EXPECT_TRUE(qeltest::drained(mctx, task));
  EXPECT_EQ(st.calls.load(), 1);
  EXPECT_EQ(st.result.load(), QEL_R_CANCELED);
  dns_dumpctx_detach(&dctx);
  fclose(f);
  qel_task_detach(&task);
  qel_taskmgr_destroy(&taskmgr);
}

TEST_F(dumpfix, NodeTextStandsAlone) {
  dns_dbnode_t *node = nullptr;
  // With false the lookup does not create a missing name. The node reference it returns is given
  // back by dns_db_detachnode.
  ASSERT_EQ(dns_db_findnode(db, tname("a.b.example.").n, false, &node), QEL_R_SUCCESS);
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  ASSERT_EQ(dns_master_dumpnodetostream(mctx, db, nullptr, node, tname("a.b.example.").n, &dns_master_style_default,
                                        f),
            QEL_R_SUCCESS);
  fclose(f);
  std::string text(buf, len);
  free(buf);
  dns_db_detachnode(db, &node);
  // Either an absolute owner, or a relative one after its own $ORIGIN.
  EXPECT_TRUE(text.find("a.b.example.") != std::string::npos) << text;
  EXPECT_NE(text.find("::1"), std::string::npos);
}

TEST_F(dumpfix, WritersOnDistinctNodesWhileDumping) {
  dns_dbversion_t *v = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &v), QEL_R_SUCCESS);
  std::atomic<bool> stop{false};
  std::atomic<int> dumps{0};
  // Each round dumps the open version v, which the writers are changing, and then the zone with no
  // version given.
  std::thread dumper([&] {
    FILE *f = fopen("/dev/null", "w");
    while (!stop.load()) {
      EXPECT_EQ(dns_master_dumptostream(mctx, db, v, &dns_master_style_full, f), QEL_R_SUCCESS);
      EXPECT_EQ(dns_master_dumptostream(mctx, db, nullptr, &dns_master_style_default, f), QEL_R_SUCCESS);
      dumps++;
    }
    fclose(f);
  });
  std::vector<std::thread> writers;
  // t is captured by value since the loop changes it; everything else is by reference and outlives
  // the threads because they are joined below. Names such as "n3.t5.example." keep the writers on
  // separate nodes, though all share v.
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        std::string name = "n" + std::to_string(i) + ".t" + std::to_string(t) + ".example.";
        EXPECT_EQ(addrr(mctx, db, v, name.c_str(), 1, "10.0.0.1"), QEL_R_SUCCESS);
        // Deletes the record just added for i = 0, 3, ..., 147, which is 50 of 150, so each writer
        // leaves 100.
        if (i % 3 == 0) {
          dns_dbnode_t *node = nullptr;
          ASSERT_EQ(dns_db_findnode(db, tname(name).n, false, &node), QEL_R_SUCCESS);
          EXPECT_EQ(dns_db_deleterdataset(db, node, v, 1, 0), QEL_R_SUCCESS);
          dns_db_detachnode(db, &node);
        }
      }
    });
  for (auto &w : writers) w.join();
  // The dumper is stopped only after two full rounds, however quickly the writers finish.
  EXPECT_TRUE(qeltest::eventually([&] { return dumps.load() >= 2; }));
  stop = true;
  dumper.join();
  // Both the writers and the dumper use v, so it is closed only once all of them are joined.
  dns_db_closeversion(db, &v, true);
  std::string text = dump(&dns_master_style_full);
  // The full style gives one line per record: 5 from SetUp plus 8 writers times 100, or 805. Names
  // whose record was deleted must add no line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5 + 8 * 100);
}

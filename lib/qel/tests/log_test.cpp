// Logging: routing, line format, debug levels, file versions, configuration swaps.
#include <qel/log.h>
#include <qel/mem.h>
#include <qel/result.h>
#include <qel/syslog.h>

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Writes messages through a log context and reads the resulting files back to see which channel
// received what, and in what form. The fixture gives a test its own directory, memory context and
// log context, along with the configuration that context starts with. A test defines file channels
// in a configuration, routes categories and modules to them, writes, and compares file contents or
// sizes. Some tests build a second configuration and switch to it, after which messages follow the
// new channels. Two tests at the end work without the fixture, on the process-wide log context and
// on syslog facility names.
qel_logcategory_t test_categories[] = {{"client", 0}, {"queries", 0}, {"unmatched", 0}, {nullptr, 0}};
// Both tables end with an entry whose name is null. Lookups by name return the addresses of these
// entries, and every fixture context registers the same two tables, so they have static storage.
qel_logmodule_t test_modules[] = {{"main", 0}, {"server", 0}, {nullptr, 0}};
qel_logcategory_t *const CLIENT = &test_categories[0];
qel_logcategory_t *const QUERIES = &test_categories[1];
qel_logcategory_t *const UNMATCHED = &test_categories[2];
qel_logmodule_t *const MAIN = &test_modules[0];
qel_logmodule_t *const SERVER = &test_modules[1];

// A file that cannot be opened gives an empty string, just like an empty file; a test that must
// tell the two apart asks fs::exists.
std::string slurp(const fs::path &p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Because the directory is new for each test, file names can repeat between tests and a file found
// in it was made by the test that is running.
class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qel_log_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    // Also hands back the configuration already in use, so channels and routes added to lcfg take
    // effect without a call to qel_logconfig_use.
    ASSERT_EQ(qel_log_create(mctx, &lctx, &lcfg), QEL_R_SUCCESS);
    qel_log_registercategories(lctx, test_categories);
    qel_log_registermodules(lctx, test_modules);
  }
  void TearDown() override {
    // The log context is destroyed before the memory context it was created from, and the
    // directory is removed last, once the log is gone.
    if (lctx != nullptr) qel_log_destroy(&lctx);
    qel_mem_destroy(&mctx);
    fs::remove_all(dir);
  }
  // A file channel on dir/name.
  void file_channel(qel_logconfig_t *cfg, const char *name, int level, unsigned int flags,
                    int versions = QEL_LOG_ROLLNEVER, int64_t size = 0) {
    // The name serves both as channel name and as file name, so redefining "default_stderr" sends
    // that channel to a file of the same name in dir. The string is a named local so that the
    // pointer stored in d stays valid during the call.
    std::string path = (dir / name).string();
    qel_logdestination_t d{};
    d.file.name = path.c_str();
    d.file.versions = versions;
    d.file.maximum_size = size;
    ASSERT_EQ(qel_log_createchannel(cfg, name, QEL_LOG_TOFILE, level, &d, flags), QEL_R_SUCCESS);
  }
  std::string read(const char *name) { return slurp(dir / name); }

  fs::path dir;
  qel_mem_t *mctx = nullptr;
  qel_log_t *lctx = nullptr;
  qel_logconfig_t *lcfg = nullptr;
};

}  // namespace

TEST_F(Log, RoutesCategoriesModulesAndTheDefault) {
  file_channel(lcfg, "queries.log", QEL_LOG_INFO, 0);
  file_channel(lcfg, "default.log", QEL_LOG_INFO, 0);
  file_channel(lcfg, "clientmain.log", QEL_LOG_INFO, 0);
  // A null module matches any module: the message from SERVER arrives here. The route for CLIENT
  // below names MAIN, so a CLIENT message from SERVER does not match it.
  ASSERT_EQ(qel_log_usechannel(lcfg, "queries.log", QUERIES, nullptr), QEL_R_SUCCESS);
  ASSERT_EQ(qel_log_usechannel(lcfg, "default.log", QEL_LOGCATEGORY_DEFAULT, nullptr), QEL_R_SUCCESS);
  ASSERT_EQ(qel_log_usechannel(lcfg, "clientmain.log", CLIENT, MAIN), QEL_R_SUCCESS);
  // Sending a category to "null" counts as a route, so its messages do not fall through to the
  // default channel; "dropped" must not appear in default.log.
  ASSERT_EQ(qel_log_usechannel(lcfg, "null", UNMATCHED, nullptr), QEL_R_SUCCESS);
  EXPECT_EQ(qel_log_usechannel(lcfg, "no-such-channel", nullptr, nullptr), QEL_R_NOTFOUND);
  qel_logcategory_t stranger[] = {{"stranger", 0}, {nullptr, 0}};
  // A category has to be registered before it can be given a route, although writing to an
  // unregistered one is accepted below.
  EXPECT_EQ(qel_log_usechannel(lcfg, "null", &stranger[0], nullptr), QEL_R_NOTFOUND);

  qel_log_write(lctx, QUERIES, SERVER, QEL_LOG_INFO, "q%d", 1);
  qel_log_write(lctx, CLIENT, MAIN, QEL_LOG_INFO, "c-main");
  qel_log_write(lctx, CLIENT, SERVER, QEL_LOG_INFO, "c-server");  // no pair matches: default
  qel_log_write(lctx, QEL_LOGCATEGORY_GENERAL, SERVER, QEL_LOG_WARNING, "general");
  qel_log_write(lctx, UNMATCHED, SERVER, QEL_LOG_ERROR, "dropped");
  qel_log_write(lctx, &stranger[0], SERVER, QEL_LOG_ERROR, "stranger");  // unregistered: default
  // Debug levels lie beyond QEL_LOG_INFO, the limit of these channels, so this text is expected in
  // none of the files.
  qel_log_write(lctx, QUERIES, SERVER, QEL_LOG_DEBUG(1), "too verbose");

  EXPECT_EQ(read("queries.log"), "q1\n");
  EXPECT_EQ(read("clientmain.log"), "c-main\n");
  EXPECT_EQ(read("default.log"), "c-server\ngeneral\nstranger\n");
}

TEST_F(Log, FallsBackToDefaultStderrAndCategoryLookup) {
  // With no route at all, messages reach "default_stderr"; point it at a file to see.
  file_channel(lcfg, "default_stderr", QEL_LOG_INFO, 0);
  // The null module is allowed and simply leaves the message without one.
  qel_log_write(lctx, CLIENT, nullptr, QEL_LOG_NOTICE, "fallback");
  EXPECT_EQ(read("default_stderr"), "fallback\n");

  EXPECT_EQ(qel_log_categorybyname(lctx, "queries"), QUERIES);
  // "default" and "general" are not in test_categories; the log supplies them itself.
  EXPECT_EQ(qel_log_categorybyname(lctx, "default"), QEL_LOGCATEGORY_DEFAULT);
  EXPECT_EQ(qel_log_categorybyname(lctx, "general"), QEL_LOGCATEGORY_GENERAL);
  EXPECT_EQ(qel_log_categorybyname(lctx, "nope"), nullptr);
  EXPECT_EQ(qel_log_modulebyname(lctx, "server"), SERVER);
  // Registering a table again changes nothing.
  unsigned int id = QUERIES->id;
  qel_log_registercategories(lctx, test_categories);
  EXPECT_EQ(QUERIES->id, id);
}

TEST_F(Log, LineFormat) {
  ASSERT_EQ(qel_log_settag(lcfg, "keysmith"), QEL_R_SUCCESS);
  file_channel(lcfg, "all.log", QEL_LOG_DEBUG(5), QEL_LOG_PRINTALL);
  file_channel(lcfg, "tagged.log", QEL_LOG_DEBUG(5), QEL_LOG_PRINTTAG | QEL_LOG_PRINTLEVEL);
  // A null category routes all categories. Two such routes do not replace each other: each message
  // below goes to both files, once in the full format and once with just tag and level.
  ASSERT_EQ(qel_log_usechannel(lcfg, "all.log", nullptr, nullptr), QEL_R_SUCCESS);
  ASSERT_EQ(qel_log_usechannel(lcfg, "tagged.log", nullptr, nullptr), QEL_R_SUCCESS);
  qel_log_write(lctx, CLIENT, MAIN, QEL_LOG_WARNING, "disk %s", "full");
  // Without a module the field is left out together with its separator, giving "client: debug 3:
  // detail".
  qel_log_write(lctx, CLIENT, nullptr, QEL_LOG_DEBUG(3), "detail");
  qel_log_write(lctx, CLIENT, MAIN, QEL_LOG_CRITICAL, "x");
  qel_log_write(lctx, CLIENT, MAIN, QEL_LOG_ERROR, "x");
  qel_log_write(lctx, CLIENT, MAIN, QEL_LOG_NOTICE, "x");
  qel_log_write(lctx, CLIENT, MAIN, QEL_LOG_INFO, "x");

  // The time differs between runs, so only its shape is matched: day, month name, year, then a
  // time with milliseconds. The anchor ties the match to the first line written.
  std::regex line(R"(^\d\d-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{4} \d\d:\d\d:\d\d\.\d{3} )"
                  R"(keysmith: client: main: warning: disk full\n)");
  EXPECT_TRUE(std::regex_search(read("all.log"), line)) << read("all.log");
  EXPECT_NE(read("all.log").find(" keysmith: client: debug 3: detail\n"), std::string::npos);
  EXPECT_EQ(read("tagged.log"),
            "keysmith: warning: disk full\nkeysmith: debug 3: detail\nkeysmith: critical: x\n"
            "keysmith: error: x\nkeysmith: notice: x\nkeysmith: info: x\n");
}

TEST_F(Log, DebugLevelDynamicChannelsAndWouldlog) {
  // Only dynamic and debug-only channels: wouldlog follows the debug level.
  qel_logconfig_t *cfg = nullptr;
  ASSERT_EQ(qel_logconfig_create(lctx, &cfg), QEL_R_SUCCESS);
  file_channel(cfg, "default_syslog", QEL_LOG_INFO, 0);  // keep syslog out of the test
  file_channel(cfg, "default_stderr", QEL_LOG_INFO, 0);
  // A dynamic channel takes its limit from the debug level of the context: at 0 it accepts up to
  // INFO, at 3 up to DEBUG(3).
  file_channel(cfg, "dyn.log", QEL_LOG_DYNAMIC, 0);
  // QEL_LOG_DEBUGONLY adds a second condition: while the debug level is 0 the channel takes
  // nothing, not even the INFO message that dyn.log accepts.
  file_channel(cfg, "run.log", QEL_LOG_DYNAMIC, QEL_LOG_DEBUGONLY);
  ASSERT_EQ(qel_log_usechannel(cfg, "dyn.log", nullptr, nullptr), QEL_R_SUCCESS);
  ASSERT_EQ(qel_log_usechannel(cfg, "run.log", nullptr, nullptr), QEL_R_SUCCESS);
  ASSERT_EQ(qel_logconfig_use(lctx, cfg), QEL_R_SUCCESS);
  // Keeps lcfg on the configuration in use, now that the first one has been replaced.
  lcfg = cfg;

  EXPECT_TRUE(qel_log_wouldlog(lctx, QEL_LOG_INFO));
  EXPECT_FALSE(qel_log_wouldlog(lctx, QEL_LOG_DEBUG(1)));
  qel_log_write(lctx, CLIENT, nullptr, QEL_LOG_INFO, "info at 0");
  qel_log_write(lctx, CLIENT, nullptr, QEL_LOG_DEBUG(1), "debug1 at 0");
  EXPECT_FALSE(fs::exists(dir / "run.log"));  // not even created while not debugging

  qel_log_setdebuglevel(lctx, 3);
  EXPECT_EQ(qel_log_getdebuglevel(lctx), 3u);
  EXPECT_TRUE(qel_log_wouldlog(lctx, QEL_LOG_DEBUG(3)));
  EXPECT_FALSE(qel_log_wouldlog(lctx, QEL_LOG_DEBUG(4)));
  qel_log_write(lctx, CLIENT, nullptr, QEL_LOG_DEBUG(3), "debug3 at 3");
  qel_log_write(lctx, CLIENT, nullptr, QEL_LOG_DEBUG(4), "debug4 at 3");
  qel_log_setdebuglevel(lctx, 0);
  qel_log_write(lctx, CLIENT, nullptr, QEL_LOG_DEBUG(3), "debug3 at 0");

  EXPECT_EQ(read("dyn.log"), "info at 0\ndebug3 at 3\n");
  EXPECT_EQ(read("run.log"), "debug3 at 3\n");
  // The two routes match, so the fallback channel is not used.
  EXPECT_EQ(read("default_stderr"), "");

  // No context: nothing happens, nothing would be logged.
  qel_log_write(nullptr, CLIENT, nullptr, QEL_LOG_CRITICAL, "nowhere");
  EXPECT_FALSE(qel_log_wouldlog(nullptr, QEL_LOG_CRITICAL));
}

TEST_F(Log, WouldlogFollowsEveryChangeOfChannelsConfigurationAndDebugLevel) {
  // The level asked inline is kept by whatever changes it, in any order.
  qel_logconfig_t *cfg = nullptr;
  ASSERT_EQ(qel_logconfig_create(lctx, &cfg), QEL_R_SUCCESS);
  // Null channels do not count for wouldlog. Although this one is set to INFO, and default_debug
  // follows a debug level of 7, NOTICE is refused further down, because the WARNING of
  // default_stderr is the highest limit that counts.
  ASSERT_EQ(qel_log_createchannel(cfg, "default_syslog", QEL_LOG_TONULL, QEL_LOG_INFO, nullptr, 0), QEL_R_SUCCESS);
  ASSERT_EQ(qel_log_createchannel(cfg, "default_debug", QEL_LOG_TONULL, QEL_LOG_DYNAMIC, nullptr, 0), QEL_R_SUCCESS);
  file_channel(cfg, "default_stderr", QEL_LOG_WARNING, 0);
  qel_log_setdebuglevel(lctx, 7);  // before the configuration that follows it
  ASSERT_EQ(qel_logconfig_use(lctx, cfg), QEL_R_SUCCESS);
  lcfg = cfg;
  EXPECT_TRUE(qel_log_wouldlog(lctx, QEL_LOG_WARNING));
  EXPECT_FALSE(qel_log_wouldlog(lctx, QEL_LOG_NOTICE));  // no channel follows the debug level yet

  // The channel has no route, yet it raises the answer of wouldlog. A true answer therefore means
  // that some channel has a limit that high, not that a given message will be written.
  file_channel(cfg, "debug2.log", QEL_LOG_DEBUG(2), 0);  // into the configuration in use
  EXPECT_TRUE(qel_log_wouldlog(lctx, QEL_LOG_DEBUG(2)));
  EXPECT_FALSE(qel_log_wouldlog(lctx, QEL_LOG_DEBUG(3)));
  // From here the answer is the higher of the fixed limit and the debug level: debug level 7
  // against DEBUG(2) gives 7, 0 gives 2, and 4 gives 4.
  file_channel(cfg, "dyn.log", QEL_LOG_DYNAMIC, 0);
  EXPECT_TRUE(qel_log_wouldlog(lctx, QEL_LOG_DEBUG(7)));
  EXPECT_FALSE(qel_log_wouldlog(lctx, QEL_LOG_DEBUG(8)));
  qel_log_setdebuglevel(lctx, 0);  // the fixed level holds
  EXPECT_TRUE(qel_log_wouldlog(lctx, QEL_LOG_DEBUG(2)));
  EXPECT_FALSE(qel_log_wouldlog(lctx, QEL_LOG_DEBUG(3)));
  qel_log_setdebuglevel(lctx, 4);
  EXPECT_TRUE(qel_log_wouldlog(lctx, QEL_LOG_DEBUG(4)));
  EXPECT_FALSE(qel_log_wouldlog(lctx, QEL_LOG_DEBUG(5)));

  // A new configuration replaces the levels of the old one.
  qel_logconfig_t *quiet = nullptr;
  ASSERT_EQ(qel_logconfig_create(lctx, &quiet), QEL_R_SUCCESS);
  ASSERT_EQ(qel_log_createchannel(quiet, "default_syslog", QEL_LOG_TONULL, QEL_LOG_INFO, nullptr, 0), QEL_R_SUCCESS);
  ASSERT_EQ(qel_log_createchannel(quiet, "default_debug", QEL_LOG_TONULL, QEL_LOG_DYNAMIC, nullptr, 0), QEL_R_SUCCESS);
  // The new configuration has a single channel that counts, fixed at ERROR, so the DEBUG(2) and
  // dynamic limits of the old one must have no effect after the switch.
  file_channel(quiet, "default_stderr", QEL_LOG_ERROR, 0);
  ASSERT_EQ(qel_logconfig_use(lctx, quiet), QEL_R_SUCCESS);
  lcfg = quiet;
  EXPECT_TRUE(qel_log_wouldlog(lctx, QEL_LOG_ERROR));
  EXPECT_FALSE(qel_log_wouldlog(lctx, QEL_LOG_WARNING));
  qel_log_setdebuglevel(lctx, 99);  // nothing follows it here
  EXPECT_FALSE(qel_log_wouldlog(lctx, QEL_LOG_INFO));
}

TEST_F(Log, FileVersionsRollAtTheSizeLimit) {
  // Three lines make 90 bytes, still under the limit of 100; the fourth brings a file to 120, and
  // the line after that is the first to find it past the limit.
  const std::string line(29, 'x');  // 30 bytes with the newline
  file_channel(lcfg, "two.log", QEL_LOG_INFO, 0, 2, 100);
  file_channel(lcfg, "never.log", QEL_LOG_INFO, 0, QEL_LOG_ROLLNEVER, 100);
  file_channel(lcfg, "all.log", QEL_LOG_INFO, 0, QEL_LOG_ROLLINFINITE, 100);
  file_channel(lcfg, "zero.log", QEL_LOG_INFO, 0, 0, 100);
  // All four channels take the same category, so one write reaches four files that differ only in
  // the number of versions kept.
  for (const char *c : {"two.log", "never.log", "all.log", "zero.log"})
    ASSERT_EQ(qel_log_usechannel(lcfg, c, CLIENT, nullptr), QEL_R_SUCCESS);
  for (int i = 0; i < 20; i++) qel_log_write(lctx, CLIENT, nullptr, QEL_LOG_INFO, "%s", line.c_str());

  // 4 lines (120 bytes) fill a file past 100, then it rolls: 20 lines = 5 files.
  EXPECT_EQ(fs::file_size(dir / "two.log"), 120u);
  // Of the five files' worth of output the newest stays in two.log and the two before it in .0 and
  // .1; the older two are gone, so .2 must not exist.
  EXPECT_EQ(fs::file_size(dir / "two.log.0"), 120u);
  EXPECT_EQ(fs::file_size(dir / "two.log.1"), 120u);
  EXPECT_FALSE(fs::exists(dir / "two.log.2"));
  // All 20 lines would make 600 bytes. Neither this file nor zero.log grows that far, and neither
  // leaves an old version behind.
  EXPECT_EQ(fs::file_size(dir / "never.log"), 120u);
  EXPECT_FALSE(fs::exists(dir / "never.log.0"));
  EXPECT_EQ(fs::file_size(dir / "all.log"), 120u);
  // Five files' worth with nothing discarded: the current file plus versions 0 to 3.
  for (int k = 0; k < 4; k++) EXPECT_TRUE(fs::exists(dir / ("all.log." + std::to_string(k)))) << k;
  EXPECT_FALSE(fs::exists(dir / "all.log.4"));
  EXPECT_EQ(fs::file_size(dir / "zero.log"), 120u);
  EXPECT_FALSE(fs::exists(dir / "zero.log.0"));

  // A file already past its limit rolls before the first write of a new configuration.
  qel_logconfig_t *cfg = nullptr;
  ASSERT_EQ(qel_logconfig_create(lctx, &cfg), QEL_R_SUCCESS);
  file_channel(cfg, "two.log", QEL_LOG_INFO, 0, 2, 100);
  ASSERT_EQ(qel_log_usechannel(cfg, "two.log", nullptr, nullptr), QEL_R_SUCCESS);
  ASSERT_EQ(qel_logconfig_use(lctx, cfg), QEL_R_SUCCESS);
  qel_log_write(lctx, CLIENT, nullptr, QEL_LOG_INFO, "fresh");
  EXPECT_EQ(read("two.log"), "fresh\n");
  EXPECT_EQ(fs::file_size(dir / "two.log.0"), 120u);
}

TEST_F(Log, ConfigurationIsBuiltAsideAndSwapped) {
  file_channel(lcfg, "old.log", QEL_LOG_INFO, 0);
  ASSERT_EQ(qel_log_usechannel(lcfg, "old.log", nullptr, nullptr), QEL_R_SUCCESS);

  // A configuration whose building fails is dropped; the old one stays in use.
  qel_logconfig_t *bad = nullptr;
  ASSERT_EQ(qel_logconfig_create(lctx, &bad), QEL_R_SUCCESS);
  EXPECT_EQ(qel_log_usechannel(bad, "missing", nullptr, nullptr), QEL_R_NOTFOUND);
  // Zeroed on purpose: the file name and the stream are both null, which is what makes the next
  // two calls fail. The third fails on its type, 9, with a different result.
  qel_logdestination_t d{};
  EXPECT_EQ(qel_log_createchannel(bad, "nofile", QEL_LOG_TOFILE, QEL_LOG_INFO, &d, 0), QEL_R_FAILURE);
  EXPECT_EQ(qel_log_createchannel(bad, "nostream", QEL_LOG_TOFILEDESC, QEL_LOG_INFO, &d, 0), QEL_R_FAILURE);
  EXPECT_EQ(qel_log_createchannel(bad, "badtype", 9, QEL_LOG_INFO, &d, 0), QEL_R_RANGE);
  // This configuration was never put in use, so the test destroys it itself. The call also sets
  // the pointer to null.
  qel_logconfig_destroy(&bad);
  EXPECT_EQ(bad, nullptr);
  qel_log_write(lctx, CLIENT, nullptr, QEL_LOG_INFO, "one");

  // Building next has no effect on messages until qel_logconfig_use, which is why "two" still goes
  // to old.log.
  qel_logconfig_t *next = nullptr;
  ASSERT_EQ(qel_logconfig_create(lctx, &next), QEL_R_SUCCESS);
  file_channel(next, "new.log", QEL_LOG_INFO, 0);
  ASSERT_EQ(qel_log_usechannel(next, "new.log", nullptr, nullptr), QEL_R_SUCCESS);
  qel_log_write(lctx, CLIENT, nullptr, QEL_LOG_INFO, "two");  // still the old one
  ASSERT_EQ(qel_logconfig_use(lctx, next), QEL_R_SUCCESS);
  EXPECT_EQ(qel_logconfig_get(lctx), next);
  qel_log_write(lctx, CLIENT, nullptr, QEL_LOG_INFO, "three");
  EXPECT_EQ(read("old.log"), "one\ntwo\n");
  EXPECT_EQ(read("new.log"), "three\n");

  // Redefining a channel keeps its routes.
  file_channel(next, "new.log", QEL_LOG_ERROR, 0);
  qel_log_write(lctx, CLIENT, nullptr, QEL_LOG_INFO, "filtered");
  qel_log_write(lctx, CLIENT, nullptr, QEL_LOG_ERROR, "four");
  EXPECT_EQ(read("new.log"), "three\nfour\n");
}

TEST_F(Log, ConcurrentWritersKeepLinesWhole) {
  // With its newline a line is 18 bytes, so a file passes 4000 bytes at its 223rd line (4014
  // bytes). 800 lines make three such files and one of 131 lines, which fits the current file plus
  // three versions.
  file_channel(lcfg, "mt.log", QEL_LOG_INFO, 0, 3, 4000);
  ASSERT_EQ(qel_log_usechannel(lcfg, "mt.log", nullptr, nullptr), QEL_R_SUCCESS);
  std::vector<std::thread> threads;
  // The number t is captured by value, because the loop changes it while earlier threads are still
  // running.
  for (int t = 0; t < 4; t++)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 200; i++)
        qel_log_write(lctx, CLIENT, MAIN, QEL_LOG_INFO, "thread %d line %03d", t, i);
    });
  // All writers must have finished before the files are closed and read; a later write would
  // change what is counted.
  for (auto &th : threads) th.join();
  qel_log_closefilelogs(lctx);
  size_t lines = 0;
  const std::regex whole(R"(thread \d line \d{3})");
  for (const char *f : {"mt.log", "mt.log.0", "mt.log.1", "mt.log.2"}) {
    std::ifstream in(dir / f);
    std::string l;
    while (std::getline(in, l)) {
      // The whole line has to match, so two messages mixed into one line, or one cut off at a
      // roll, would fail here.
      EXPECT_TRUE(std::regex_match(l, whole)) << l;
      lines++;
    }
  }
  // 800 lines of 19 bytes roll every ~210 lines: the last three files hold the newest.
  EXPECT_GT(lines, 600u);
  // More than 800 would mean that some message was written twice.
  EXPECT_LE(lines, 800u);
}

// Does without the fixture because it destroys the log context itself. Passing null for the
// configuration shows that a caller need not ask for it.
TEST(LogContext, CoreContextAndDestroy) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  qel_log_t *lctx = nullptr;
  ASSERT_EQ(qel_log_create(mctx, &lctx, nullptr), QEL_R_SUCCESS);
  qel_log_setcontext(lctx);
  EXPECT_EQ(qel_log_getcontext(), lctx);
  qel_log_destroy(&lctx);
  EXPECT_EQ(lctx, nullptr);
  EXPECT_EQ(qel_log_getcontext(), nullptr);  // never left dangling
  qel_mem_destroy(&mctx);
}

// Names are matched without regard to case, as "LOCAL7" and "Auth" show; an unknown or empty name
// gives QEL_R_NOTFOUND.
TEST(Syslog, FacilityFromString) {
  struct {
    const char *name;
    qel_result_t r;
    int facility;
  } cases[] = {
      {"daemon", QEL_R_SUCCESS, LOG_DAEMON}, {"LOCAL7", QEL_R_SUCCESS, LOG_LOCAL7},
      {"Auth", QEL_R_SUCCESS, LOG_AUTH},     {"authpriv", QEL_R_SUCCESS, LOG_AUTHPRIV},
      {"local8", QEL_R_NOTFOUND, -1},        {"", QEL_R_NOTFOUND, -1},
  };
  for (const auto &c : cases) {
    // Set to -1 anew for each row, so the rows expecting -1 check that a failed lookup leaves the
    // caller's variable as it was.
    int f = -1;
    EXPECT_EQ(qel_syslog_facilityfromstring(c.name, &f), c.r) << c.name;
    EXPECT_EQ(f, c.facility) << c.name;
  }
}

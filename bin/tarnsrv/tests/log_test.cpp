// A `logging` statement turned into channels and routes: severities, the
// check-only form, and the failures that end a load.

#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>

#include <cfg/grammar.h>
#include <qel/result.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Checks that a logging statement becomes working log channels, and that faulty ones are refused.
// Each test has its own temporary directory, memory context and log context. logging() parses a
// text and returns its logging part, which goes either to ns_log_configure with a null
// configuration, to check it only, or to install(), which also puts it to use. Messages are then
// written and the files read back with slurp(). Setup and teardown go through process-wide
// globals, so the teardown order matters.
class Logging : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/tarnsrv-log-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
    // The log setup works on this global context, so it has to exist first.
    ASSERT_EQ(qel_mem_create(0, 0, &ns_g_mctx), QEL_R_SUCCESS);
    ns_g_logstderr = true;  // no syslog routes, no debug file
    ASSERT_EQ(ns_log_init(false), QEL_R_SUCCESS);
    ASSERT_EQ(cfg_parser_create(ns_g_mctx, nullptr, &parser), QEL_R_SUCCESS);
  }
  void TearDown() override {
    // The tree is released through its parser, so it goes before the parser, and the memory
    // context goes after everything made from it.
    if (config != nullptr) cfg_obj_destroy(parser, &config);
    cfg_parser_destroy(&parser);
    ns_log_shutdown();
    qel_mem_destroy(&ns_g_mctx);
    ns_g_logstderr = false;
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  // The result points into config, which the next call or TearDown destroys, so only the latest
  // one may be used.
  const cfg_obj_t *logging(const std::string &text) {
    if (config != nullptr) cfg_obj_destroy(parser, &config);
    qel_buffer_t b;
    qel_buffer_init(&b, (void *)text.data(), (unsigned int)text.size());
    // Marks the bytes as filled; without this the parser would see an empty buffer.
    qel_buffer_add(&b, (unsigned int)text.size());
    EXPECT_EQ(cfg_parse_buffer(parser, &b, &cfg_type_tarnsrvconf, &config), QEL_R_SUCCESS) << text;
    const cfg_obj_t *l = nullptr;
    EXPECT_EQ(cfg_map_get(config, "logging", &l), QEL_R_SUCCESS);
    return l;
  }
  // On success the new configuration is handed to the log context, which then owns it. On failure
  // it was never handed over and is destroyed here.
  qel_result_t install(const cfg_obj_t *l) {
    qel_logconfig_t *lcfg = nullptr;
    EXPECT_EQ(qel_logconfig_create(ns_g_lctx, &lcfg), QEL_R_SUCCESS);
    qel_result_t r = ns_log_configure(lcfg, l);
    if (r == QEL_R_SUCCESS) return qel_logconfig_use(ns_g_lctx, lcfg);
    qel_logconfig_destroy(&lcfg);
    return r;
  }
  // A file that cannot be opened also reads as an empty string, so a test for an empty file must
  // check separately that it exists.
  static std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir;
  cfg_parser_t *parser = nullptr;
  cfg_obj_t *config = nullptr;
};

TEST_F(Logging, SeveritiesDecideWhatAFileChannelGets) {
  // Each row names the least severe message that is kept and the next one down, which must be
  // dropped. With debug 5, the message at level 5 is written and the one at level 6 is not. The
  // capital in Warning shows that case does not matter.
  const struct {
    const char *severity;
    const char *kept;
    const char *dropped;
  } cases[] = {
      {"Warning", "at-warning", "at-notice"},
      {"debug 5", "at-debug5", "at-debug6"},
      {"info", "at-info", "at-debug1"},
      {"critical", "at-critical", "at-error"},
  };
  int n = 0;
  for (const auto &c : cases) {
    // Every round needs a new file: in a shared one, the at-error line from an earlier round would
    // fail the critical row.
    std::string file = dir + "/f" + std::to_string(n++) + ".log";
    ASSERT_EQ(install(logging("logging { channel f { file \"" + file + "\"; severity " + c.severity +
                              "; print-severity yes; }; category default { f; }; };")),
              QEL_R_SUCCESS)
        << c.severity;
    const struct {
      int level;
      const char *text;
    } msgs[] = {{QEL_LOG_CRITICAL, "at-critical"}, {QEL_LOG_ERROR, "at-error"}, {QEL_LOG_WARNING, "at-warning"},
                {QEL_LOG_NOTICE, "at-notice"},     {QEL_LOG_INFO, "at-info"},   {QEL_LOG_DEBUG(1), "at-debug1"},
                {QEL_LOG_DEBUG(5), "at-debug5"},   {QEL_LOG_DEBUG(6), "at-debug6"}};
    for (const auto &m : msgs)
      qel_log_write(ns_g_lctx, QEL_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, m.level, "%s", m.text);
    // Closing the files makes sure that what was logged is on disk before it is read.
    qel_log_closefilelogs(ns_g_lctx);
    std::string got = slurp(file);
    EXPECT_NE(got.find(c.kept), std::string::npos) << c.severity << ": " << got;
    EXPECT_EQ(got.find(c.dropped), std::string::npos) << c.severity << ": " << got;
  }
}

TEST_F(Logging, BadChannelsFailAlsoWhenOnlyChecked) {
  ASSERT_EQ(mkdir((dir + "/adir").c_str(), 0755), 0);
  // In order: two destinations in one channel, no destination at all, an unknown syslog facility,
  // and a directory where a file is needed. The grammar accepts all four, so the refusal has to
  // come from ns_log_configure.
  const std::string bad[] = {
      "logging { channel two { file \"" + dir + "/two.log\"; syslog daemon; }; };",
      "logging { channel none { print-time yes; }; };",
      "logging { channel fac { syslog nosuchfacility; }; };",
      "logging { channel d { file \"" + dir + "/adir\"; }; };",
  };
  for (const auto &text : bad) {
    EXPECT_NE(ns_log_configure(nullptr, logging(text)), QEL_R_SUCCESS) << text;
    // The text is parsed again, since both ways of configuring must fail on the same statement.
    EXPECT_NE(install(logging(text)), QEL_R_SUCCESS) << text;
  }
  // Checking creates a missing log file empty; an unknown category is only told.
  std::string made = dir + "/new.log";
  EXPECT_EQ(ns_log_configure(nullptr, logging("logging { channel n { file \"" + made +
                                              "\"; }; category nosuchcategory { n; }; };")),
            QEL_R_SUCCESS);
  // Shows that the file exists, which the empty read on the next line could not prove alone.
  EXPECT_EQ(access(made.c_str(), F_OK), 0);
  EXPECT_EQ(slurp(made), "");
  // A route to a channel that does not exist fails.
  EXPECT_NE(install(logging("logging { category default { nosuchchannel; }; };")), QEL_R_SUCCESS);
}

}  // namespace

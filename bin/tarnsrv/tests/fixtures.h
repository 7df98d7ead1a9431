// Fixtures the daemon's unit tests share: a name from its text, and the
// daemon's log captured into a temporary file to be read back.
#pragma once

#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>

#include <cfg/cfg.h>
#include <cfg/grammar.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <qel/buffer.h>
#include <qel/log.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace ns_test {

struct tname {
  dns_fixedname_t fn;
  dns_name_t *n;
  explicit tname(const char *text) {
    n = dns_fixedname_initname(&fn);
    EXPECT_EQ(dns_name_fromstring2(n, text, dns_rootname, 0, nullptr), QEL_R_SUCCESS) << text;
  }
};

// A configuration parser with the built-in defaults parsed and installed
// as ns_g_defaults; every configuration parsed through it lives until stop().
class confparser {
 public:
  void start(qel_mem_t *mctx) {
    ASSERT_EQ(cfg_parser_create(mctx, nullptr, &parser), QEL_R_SUCCESS);
    ASSERT_EQ(ns_config_parsedefaults(parser, &defaults), QEL_R_SUCCESS);
    ASSERT_EQ(cfg_map_get(defaults, "options", &ns_g_defaults), QEL_R_SUCCESS);
  }
  void stop() {
    for (cfg_obj_t *c : parsed) cfg_obj_destroy(parser, &c);
    parsed.clear();
    ns_g_defaults = nullptr;
    if (defaults != nullptr) cfg_obj_destroy(parser, &defaults);
    if (parser != nullptr) cfg_parser_destroy(&parser);
  }
  const cfg_obj_t *parse(const std::string &text) {
    qel_buffer_t b;
    qel_buffer_init(&b, (void *)text.data(), (unsigned int)text.size());
    qel_buffer_add(&b, (unsigned int)text.size());
    cfg_obj_t *c = nullptr;
    EXPECT_EQ(cfg_parse_buffer(parser, &b, &cfg_type_tarnsrvconf, &c), QEL_R_SUCCESS) << text;
    parsed.push_back(c);
    return c;
  }

  cfg_parser_t *parser = nullptr;
  cfg_obj_t *defaults = nullptr;
  std::vector<cfg_obj_t *> parsed;
};

// The daemon's logging (ns_log_init, on ns_g_mctx) with one channel that
// takes everything up to debug level `debug` into a temporary file.
//
//   log.start(1, 0);  ...  EXPECT_TRUE(log.has("text"));  ...  log.stop();
class logcapture {
 public:
  void start(int debug, unsigned int flags) {
    ns_g_logstderr = true;
    ASSERT_EQ(ns_log_init(false), QEL_R_SUCCESS);
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    qel_logconfig_t *lcfg = nullptr;
    ASSERT_EQ(qel_logconfig_create(ns_g_lctx, &lcfg), QEL_R_SUCCESS);
    qel_logdestination_t dest{};
    dest.file.stream = file_;
    dest.file.versions = QEL_LOG_ROLLNEVER;
    ASSERT_EQ(qel_log_createchannel(lcfg, "capture", QEL_LOG_TOFILEDESC, QEL_LOG_DEBUG(debug), &dest, flags),
              QEL_R_SUCCESS);
    ASSERT_EQ(qel_log_usechannel(lcfg, "capture", nullptr, nullptr), QEL_R_SUCCESS);
    ASSERT_EQ(qel_logconfig_use(ns_g_lctx, lcfg), QEL_R_SUCCESS);
    qel_log_setdebuglevel(ns_g_lctx, debug);
  }
  void stop() {
    ns_log_shutdown();
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    ns_g_logstderr = false;
  }
  // Everything logged so far.
  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), file_)) > 0) s.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return s;
  }
  bool has(const std::string &what) const { return text().find(what) != std::string::npos; }

 private:
  std::FILE *file_ = nullptr;
};

}  // namespace ns_test

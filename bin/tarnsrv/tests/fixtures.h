// Fixtures the daemon's unit tests share: a name from its text, and the
// daemon's log captured into a temporary file to be read back.
#pragma once

#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <qel/log.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace ns_test {

struct tname {
  dns_fixedname_t fn;
  dns_name_t *n;
  explicit tname(const char *text) {
    n = dns_fixedname_initname(&fn);
    EXPECT_EQ(dns_name_fromstring2(n, text, dns_rootname, 0, nullptr), QEL_R_SUCCESS) << text;
  }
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

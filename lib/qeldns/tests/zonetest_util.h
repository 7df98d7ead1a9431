// Helpers of the zone, view and table tests: a captured log, and a database
// driver ("zonetest") whose create loads the records registered under its
// first word, so that zones load hand-made data through the real load path.
#pragma once

#include "dbtest_util.h"
#include "../../qel/tests/task_util.h"

#include <dns/log.h>
#include <dns/rdatatype.h>
#include <dns/zone.h>
#include <qel/log.h>
#include <qel/mem.h>
#include <qel/socket.h>
#include <qel/taskmgr.h>
#include <qel/time.h>
#include <qel/timer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zonetest {

struct rec {
  std::string owner;
  std::uint16_t type;
  std::string data;
};

inline std::mutex &datalock() {
  static std::mutex m;
  return m;
}
inline std::map<std::string, std::vector<rec>> &datasets() {
  static std::map<std::string, std::vector<rec>> d;
  return d;
}
inline void setdata(const std::string &key, std::vector<rec> recs) {
  std::lock_guard<std::mutex> g(datalock());
  datasets()[key] = std::move(recs);
}

inline qel_result_t filldb(qel_mem_t *mctx, dns_db_t *db, const std::vector<rec> &recs) {
  dns_dbversion_t *ver = nullptr;
  qel_result_t r = dns_db_newversion(db, &ver);
  if (r != QEL_R_SUCCESS) return r;
  for (const auto &x : recs) {
    r = dbtest::addrr(mctx, db, ver, x.owner.c_str(), x.type, x.data.c_str());
    if (r != QEL_R_SUCCESS && r != DNS_R_UNCHANGED) break;
    r = QEL_R_SUCCESS;
  }
  dns_db_closeversion(db, &ver, r == QEL_R_SUCCESS);
  return r;
}

inline qel_result_t create(qel_mem_t *mctx, const dns_name_t *origin, dns_dbtype_t type, dns_rdataclass_t rdclass,
                           unsigned int argc, char *argv[], void *, dns_db_t **dbp) {
  std::vector<rec> recs;
  {
    std::lock_guard<std::mutex> g(datalock());
    if (argc < 1 || datasets().count(argv[0]) == 0) return QEL_R_NOTFOUND;
    recs = datasets()[argv[0]];
  }
  qel_result_t r = dns_db_create(mctx, "rbt", origin, type, rdclass, 0, nullptr, dbp);
  if (r != QEL_R_SUCCESS) return r;
  r = filldb(mctx, *dbp, recs);
  if (r != QEL_R_SUCCESS) dns_db_detach(dbp);
  return r;
}

// Registered for the whole test binary and removed at its end.
struct driverenv : ::testing::Environment {
  qel_mem_t *mctx = nullptr;
  dns_dbimplementation_t *imp = nullptr;
  std::once_flag once;
  void TearDown() override {
    if (imp != nullptr) dns_db_unregister(&imp);
    if (mctx != nullptr) qel_mem_destroy(&mctx);
  }
};
inline driverenv *const theenv = static_cast<driverenv *>(::testing::AddGlobalTestEnvironment(new driverenv));

inline void registerdriver() {
  std::call_once(theenv->once, [] {
    (void)qel_mem_create(0, 0, &theenv->mctx);
    (void)dns_db_register("zonetest", create, nullptr, theenv->mctx, &theenv->imp);
  });
}

// The library's log into a temporary file, read back as text.
struct logcapture {
  qel_log_t *lctx = nullptr;
  std::FILE *fp = nullptr;
  explicit logcapture(qel_mem_t *mctx) {
    qel_logconfig_t *lcfg = nullptr;
    EXPECT_EQ(qel_log_create(mctx, &lctx, &lcfg), QEL_R_SUCCESS);
    dns_log_init(lctx);
    fp = std::tmpfile();
    qel_logdestination_t dest{};
    dest.file.stream = fp;
    dest.file.versions = QEL_LOG_ROLLNEVER;
    EXPECT_EQ(qel_log_createchannel(lcfg, "cap", QEL_LOG_TOFILEDESC, QEL_LOG_DEBUG(1), &dest, QEL_LOG_PRINTLEVEL),
              QEL_R_SUCCESS);
    EXPECT_EQ(qel_log_usechannel(lcfg, "cap", nullptr, nullptr), QEL_R_SUCCESS);
    dns_log_setcontext(lctx);
  }
  ~logcapture() {
    dns_log_setcontext(nullptr);
    qel_log_destroy(&lctx);
    std::fclose(fp);
  }
  std::string text() {
    std::fflush(fp);
    std::string out;
    std::rewind(fp);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), fp)) > 0) out.append(buf, n);
    std::fseek(fp, 0, SEEK_END);
    return out;
  }
  void clear() {
    std::fflush(fp);
    (void)!ftruncate(fileno(fp), 0);
    std::rewind(fp);
  }
  bool has(const std::string &s) { return text().find(s) != std::string::npos; }
  // Logged within a bounded wait (a line written on another task).
  bool waitfor(const std::string &s) {
    return qeltest::eventually([&] { return has(s); });
  }
};

// A memory context and a captured log: the set-up most zone tests share.
class logged : public ::testing::Test {
 protected:
  qel_mem_t *mctx = nullptr;
  logcapture *log = nullptr;
  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    dns_result_register();
    log = new logcapture(mctx);
  }
  void TearDown() override {
    delete log;
    qel_mem_destroy(&mctx);
  }
};

inline dns_zone_t *makezone(qel_mem_t *mctx, const char *origin, dns_zonetype_t type = dns_zone_master) {
  dns_zone_t *zone = nullptr;
  EXPECT_EQ(dns_zone_create(mctx, &zone), QEL_R_SUCCESS);
  dbtest::tname n(origin);
  EXPECT_EQ(dns_zone_setorigin(zone, n.n), QEL_R_SUCCESS);
  dns_zone_settype(zone, type);
  dns_zone_setclass(zone, 1);
  return zone;
}

// A zone loaded from the driver with the given records.
inline void usedriver(dns_zone_t *zone, const std::string &key, std::vector<rec> recs) {
  registerdriver();
  setdata(key, std::move(recs));
  const char *argv[] = {"zonetest", key.c_str()};
  EXPECT_EQ(dns_zone_setdbtype(zone, 2, argv), QEL_R_SUCCESS);
}

inline std::vector<rec> basic(const std::string &origin) {
  return {{origin, 6, "ns1." + origin + " host." + origin + " 2024010101 3600 900 604800 300"},
          {origin, 2, "ns1." + origin},
          {"ns1." + origin, 1, "192.0.2.1"}};
}

// A zone manager with its own task and socket managers, a timer manager on
// a virtual clock starting at 1,000,000 s, and a captured log; `zone`, when
// a test made one, is released first.
struct managerfixture : ::testing::Test {
  qel_mem_t *mctx = nullptr;
  logcapture *log = nullptr;
  qel_taskmgr_t *taskmgr = nullptr;
  qel_socketmgr_t *socketmgr = nullptr;
  qel_timermgr_t *timermgr = nullptr;
  dns_zonemgr_t *zmgr = nullptr;
  dns_zone_t *zone = nullptr;

  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    log = new logcapture(mctx);
    ASSERT_EQ(qel_taskmgr_create(mctx, 2, 0, &taskmgr), QEL_R_SUCCESS);
    ASSERT_EQ(qel_socketmgr_create(mctx, &socketmgr), QEL_R_SUCCESS);
    qel_time_t start;
    qel_time_set(&start, 1000000, 0);
    ASSERT_EQ(qel_timermgr_createvirtual(mctx, &start, &timermgr), QEL_R_SUCCESS);
    ASSERT_EQ(dns_zonemgr_create(mctx, taskmgr, timermgr, socketmgr, &zmgr), QEL_R_SUCCESS);
  }
  void TearDown() override {
    if (zone != nullptr) dns_zone_detach(&zone);
    dns_zonemgr_shutdown(zmgr);
    dns_zonemgr_detach(&zmgr);
    qel_taskmgr_destroy(&taskmgr);
    qel_timermgr_destroy(&timermgr);
    qel_socketmgr_destroy(&socketmgr);
    release();
    delete log;
    qel_mem_destroy(&mctx);
  }
  // What a test made beyond the managers, freed after them (and before the
  // memory context).
  virtual void release() {}
};

}  // namespace zonetest

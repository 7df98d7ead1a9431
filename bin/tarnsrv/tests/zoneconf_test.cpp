// Zone configuration: what a zone statement leaves on the zone objects
// (files and formats, inline-signing pairs, database words, journal size,
// signature intervals, masters, option bits, access lists shared through the
// view, update policy, static-stub data) and the reuse test of a reload.

#include <tarnsrv/builtin.h>
#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>
#include <tarnsrv/zoneconf.h>

#include <cfg/aclconf.h>
#include <cfg/grammar.h>
#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/ssu.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <qel/buffer.h>
#include <qel/log.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <gtest/gtest.h>

#include "fixtures.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ns_test::tname;

// Parses short configuration texts, applies single zone statements to zone objects with
// ns_zone_configure(), and reads the outcome back from the zones, their views and the captured
// log. A test sets config, mostly through parse(); configure() then looks the statement up by name
// and creates the view and zone it was not given. Handing it an existing zone exercises reuse, and
// handing it a raw zone exercises inline signing. Views and zones made by the helpers stay listed
// in the fixture, which releases them in TearDown together with the global memory context and
// server pointer. Splitting of database words is tested without the fixture.
class ZoneConf : public ::testing::Test, protected ns_test::confparser {
 protected:
  void SetUp() override {
    dns_result_register();
    // The context is created in the global, and mctx is a second pointer to it. TearDown destroys
    // it through the global, which clears that one.
    ASSERT_EQ(qel_mem_create(0, 0, &ns_g_mctx), QEL_R_SUCCESS);
    mctx = ns_g_mctx;
    // Everything the module logs, debug level 1 included, into a file.
    capture.start(1, 0);
    // A fatal failure inside a helper returns from the helper alone, so SetUp has to ask before
    // going on.
    if (HasFatalFailure()) return;

    start(mctx);
    if (HasFatalFailure()) return;
    ASSERT_EQ(cfg_aclconfctx_create(mctx, &actx), QEL_R_SUCCESS);
  }
  void TearDown() override {
    // Zones refer to their views and are let go first. The loops detach copies of the pointers, so
    // the vectors keep stale values that nobody reads again.
    for (dns_zone_t *z : zones) dns_zone_detach(&z);
    for (dns_view_t *v : views) dns_view_detach(&v);
    cfg_aclconfctx_detach(&actx);
    stop();
    capture.stop();
    // The server is a member of the fixture, so the global must not go on pointing at it once the
    // test object is gone.
    if (ns_g_server == &server) ns_g_server = nullptr;
    if (server.session_keyname != nullptr) {
      // The name has two owners' worth of memory: its bytes came from the context through
      // dns_name_dup(), the structure itself from new. The first must be returned before the
      // context is destroyed.
      dns_name_free(server.session_keyname, mctx);
      delete server.session_keyname;
    }
    qel_mem_destroy(&ns_g_mctx);
  }

  const cfg_obj_t *parse(const std::string &text) {
    // The tree is remembered because the lookup helpers search in config; parsing again replaces
    // what they see.
    config = confparser::parse(text);
    return config;
  }
  static const cfg_obj_t *find(const cfg_obj_t *list, const char *name) {
    for (const cfg_listelt_t *e = cfg_list_first(list); e != nullptr; e = cfg_list_next(e)) {
      const cfg_obj_t *stmt = cfg_listelt_value(e);
      // Names are compared as written, final dot included, so a test must spell a zone just as its
      // statement does.
      if (std::strcmp(cfg_obj_asstring(cfg_tuple_get(stmt, "name")), name) == 0) return stmt;
    }
    // This records a failure without stopping the test, and the caller gets null.
    ADD_FAILURE() << "no statement " << name;
    return nullptr;
  }
  const cfg_obj_t *view(const char *name) {
    const cfg_obj_t *vl = nullptr;
    EXPECT_EQ(cfg_map_get(config, "view", &vl), QEL_R_SUCCESS);
    return find(vl, name);
  }
  // A zone statement at the top level, or in the named view statement.
  const cfg_obj_t *zonestmt(const char *name, const char *viewname = nullptr) {
    // A view statement is a tuple whose "options" field holds its zones, while top-level zones sit
    // directly in the configuration map.
    const cfg_obj_t *map = viewname != nullptr ? cfg_tuple_get(view(viewname), "options") : config;
    const cfg_obj_t *zl = nullptr;
    EXPECT_EQ(cfg_map_get(map, "zone", &zl), QEL_R_SUCCESS);
    return find(zl, name);
  }
  dns_view_t *newview(const char *name) {
    dns_view_t *v = nullptr;
    EXPECT_EQ(dns_view_create(mctx, 1, name, &v), QEL_R_SUCCESS);
    // The fixture keeps this reference and drops it in TearDown, so a test must not detach the
    // view itself.
    views.push_back(v);
    return v;
  }
  dns_zone_t *newzone(const char *origin, dns_view_t *v) {
    dns_zone_t *z = nullptr;
    EXPECT_EQ(dns_zone_create(mctx, &z), QEL_R_SUCCESS);
    tname o(origin);
    EXPECT_EQ(dns_zone_setorigin(z, o.n), QEL_R_SUCCESS);
    dns_zone_setview(z, v);
    zones.push_back(z);
    return z;
  }
  // Configures the named zone of the top level (view "_default") or of a
  // view statement onto a new zone object.
  qel_result_t configure(const char *name, dns_zone_t **zonep, const char *viewname = nullptr,
                         dns_view_t *v = nullptr, dns_zone_t *raw = nullptr) {
    // Without a view from the caller a fresh one is made for this call. Zones that are meant to
    // share something kept on the view must be given the same v.
    if (v == nullptr) v = newview(viewname != nullptr ? viewname : "_default");
    // Only a null pointer leads to a new zone. Tests set z back to null between statements, or
    // else they would configure the same object again.
    if (*zonep == nullptr) *zonep = newzone(name, v);
    // For a top-level zone there is no view statement, and ns_zone_configure() gets null in its
    // place.
    const cfg_obj_t *vconfig = viewname != nullptr ? view(viewname) : nullptr;
    return ns_zone_configure(config, vconfig, zonestmt(name, viewname), actx, *zonep, raw);
  }
  std::string log() { return capture.text(); }
  bool logged(const std::string &text) { return capture.has(text); }
  void sessionkey(const char *name) {
    // This must run before the zone is configured, since the session key is found through the
    // global server that is installed at the end.
    server.magic = NS_SERVER_MAGIC;
    server.mctx = mctx;
    tname n(name);
    server.session_keyname = new dns_name_t;
    dns_name_init(server.session_keyname, nullptr);
    ASSERT_EQ(dns_name_dup(n.n, mctx, server.session_keyname), QEL_R_SUCCESS);
    ns_g_server = &server;
  }
  std::vector<std::string> dbtype(dns_zone_t *z) {
    char **argv = nullptr;
    EXPECT_EQ(dns_zone_getdbtype(z, &argv, mctx), QEL_R_SUCCESS);
    std::vector<std::string> words;
    // The array ends with a null pointer. The words are copied into strings before it is freed.
    for (char **p = argv; *p != nullptr; p++) words.emplace_back(*p);
    qel_mem_free(mctx, argv);
    return words;
  }
  static bool opt(dns_zone_t *z, unsigned int bit) { return (dns_zone_getoptions(z) & bit) != 0; }

  qel_mem_t *mctx = nullptr;
  ns_test::logcapture capture;
  const cfg_obj_t *config = nullptr;
  cfg_aclconfctx_t *actx = nullptr;
  std::vector<dns_view_t *> views;
  std::vector<dns_zone_t *> zones;
  // The braces zero the whole structure, so TearDown can take a null session_keyname to mean that
  // no key was made.
  ns_server_t server{};
};

TEST(ZoneConfArgv, WordsOfADatabaseText) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  struct row {
    const char *text;
    std::vector<std::string> words;
  } rows[] = {
      {"_builtin  version\t", {"_builtin", "version"}},
      {"\t _builtin empty  a. \t b.", {"_builtin", "empty", "a.", "b."}},
      {"rbt", {"rbt"}},
      {"", {}},
      {" \t ", {}},
  };
  for (const auto &r : rows) {
    // The words are cut out of the text in place, which needs a writable copy; a string literal
    // may not be modified.
    std::string text = r.text;
    // The odd start value shows that the count is written even when there are no words, where 0 is
    // expected.
    unsigned int argc = 99;
    char **argv = nullptr;
    ASSERT_EQ(strtoargv(mctx, text.data(), &argc, &argv), QEL_R_SUCCESS);
    std::vector<std::string> got(argv, argv + argc);
    EXPECT_EQ(got, r.words) << r.text;
    // Since argv points into the text, the text must outlive it, and freeing argv alone releases
    // what was allocated.
    for (unsigned int i = 0; i < argc; i++)  // the words stay inside the text
      EXPECT_TRUE(argv[i] >= text.data() && argv[i] < text.data() + text.size());
    if (argv != nullptr) qel_mem_free(mctx, argv);
  }
  // Many words in one text.
  std::string many;
  // This makes 200000 words in 400000 bytes, a size at which one level of recursion for each word
  // would cost as many stack frames.
  for (int i = 0; i < 200000; i++) many += "w ";
  unsigned int argc = 0;
  char **argv = nullptr;
  ASSERT_EQ(strtoargv(mctx, many.data(), &argc, &argv), QEL_R_SUCCESS);
  EXPECT_EQ(argc, 200000u);
  EXPECT_STREQ(argv[199999], "w");
  qel_mem_free(mctx, argv);
  qel_mem_destroy(&mctx);
}

TEST_F(ZoneConf, FilesFormatsAndDatabaseWords) {
  parse(R"(
    zone "nofile." { type master; };
    zone "dbonly." { type master; database "_builtin  version	"; };
    zone "blank." { type master; database "  	 "; };
    zone "slave." { type slave; masters { 192.0.2.1; }; };
    zone "text." { type master; file "db.text"; };
    zone "raw." { type master; file "db.raw"; masterfile-format raw; };
    zone "stubby." { type slave; file "db.s"; masterfile-format text; masters { 192.0.2.1; }; };
    zone "unknown." { type master; database "nosuchdriver arg"; };
    zone "example." { type master; file "db.example"; inline-signing yes; database "rbt x"; };
  )");
  dns_zone_t *z = nullptr;
  // A master with neither a file nor another database has nowhere to read its data from.
  EXPECT_EQ(configure("nofile.", &z), QEL_R_FAILURE);
  EXPECT_TRUE(logged("zone 'nofile.': 'file' not specified"));

  z = nullptr;
  // Naming a driver other than the default takes the place of the file, so none is needed and none
  // is set.
  ASSERT_EQ(configure("dbonly.", &z), QEL_R_SUCCESS);
  EXPECT_EQ(dbtype(z), (std::vector<std::string>{"_builtin", "version"}));
  EXPECT_EQ(dns_zone_getfile(z), nullptr);

  z = nullptr;
  EXPECT_EQ(configure("blank.", &z), QEL_R_FAILURE);
  EXPECT_TRUE(logged("<buffer>:4: zone 'blank.': 'database' names no driver"));

  // Without masterfile-format a slave gets raw and a master text; a written format wins for both
  // types. The slave may leave out its file because it has masters to load from. With no database
  // words the driver is "rbt".
  struct row {
    const char *zone;
    const char *file;
    dns_masterformat_t format;
  } rows[] = {
      {"slave.", nullptr, dns_masterformat_raw},
      {"text.", "db.text", dns_masterformat_text},
      {"raw.", "db.raw", dns_masterformat_raw},
      {"stubby.", "db.s", dns_masterformat_text},
  };
  for (const auto &r : rows) {
    z = nullptr;
    ASSERT_EQ(configure(r.zone, &z), QEL_R_SUCCESS) << r.zone;
    EXPECT_EQ(dns_zone_getfileformat(z), r.format) << r.zone;
    if (r.file == nullptr)
      EXPECT_EQ(dns_zone_getfile(z), nullptr);
    else
      EXPECT_STREQ(dns_zone_getfile(z), r.file);
    EXPECT_EQ(dbtype(z), std::vector<std::string>{"rbt"}) << r.zone;
  }

  // A driver word no driver registered configures, and fails that zone's load.
  z = nullptr;
  ASSERT_EQ(configure("unknown.", &z), QEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_load(z), QEL_R_NOTFOUND);

  // Inline signing: the raw zone holds the data file, the served zone its
  // signed copy in raw format and the database words.
  dns_view_t *v = newview("_default");
  // Both halves of the pair carry the same origin and view, and one call configures them together.
  dns_zone_t *zone = newzone("example.", v), *raw = newzone("example.", v);
  ASSERT_EQ(configure("example.", &zone, nullptr, v, raw), QEL_R_SUCCESS);
  EXPECT_STREQ(dns_zone_getfile(raw), "db.example");
  EXPECT_EQ(dns_zone_getfileformat(raw), dns_masterformat_text);
  // The served zone's file is the configured name with ".signed" added, so the two halves never
  // write to the same file.
  EXPECT_STREQ(dns_zone_getfile(zone), "db.example.signed");
  EXPECT_EQ(dns_zone_getfileformat(zone), dns_masterformat_raw);
  EXPECT_EQ(dbtype(zone), (std::vector<std::string>{"rbt", "x"}));
  // The configured words "rbt x" went to the served zone; the raw one falls back to the plain
  // default.
  EXPECT_EQ(dbtype(raw), std::vector<std::string>{"rbt"});
  EXPECT_EQ(dns_zone_gettype(zone), dns_zone_master);
  EXPECT_EQ(dns_zone_gettype(raw), dns_zone_master);
}

TEST_F(ZoneConf, JournalSizeAndSignatureIntervals) {
  parse(R"(
    zone "max." { type master; file "f"; max-journal-size 2147483647; };
    zone "over." { type master; file "f"; max-journal-size 2147483648; };
    zone "unlimited." { type master; file "f"; max-journal-size unlimited; };
    zone "k." { type master; file "f"; max-journal-size 2k; };
    zone "huge." { type master; file "f"; max-journal-size 18446744073709551615; };
    zone "v30." { type master; file "f"; sig-validity-interval 30; };
    zone "v7." { type master; file "f"; sig-validity-interval 7 2; };
    zone "v8." { type master; file "f"; sig-validity-interval 8 2; };
  )");
  // The size is kept as a signed 32-bit number, so 2147483647 is the largest value taken and one
  // more is refused, as is the 64-bit maximum. "unlimited" becomes that same largest value, and 2k
  // is 2 * 1024 = 2048.
  struct jrow {
    const char *zone;
    qel_result_t result;
    std::int32_t size;
  } jrows[] = {
      {"max.", QEL_R_SUCCESS, 2147483647},
      {"over.", QEL_R_RANGE, 0},
      {"unlimited.", QEL_R_SUCCESS, 2147483647},
      {"k.", QEL_R_SUCCESS, 2048},
      {"huge.", QEL_R_RANGE, 0},
  };
  for (const auto &r : jrows) {
    dns_zone_t *z = nullptr;
    ASSERT_EQ(configure(r.zone, &z), r.result) << r.zone;
    // After a refusal the size is not looked at; the 0 in those rows is only filler.
    if (r.result == QEL_R_SUCCESS) EXPECT_EQ(dns_zone_getjournalsize(z), r.size) << r.zone;
  }
  EXPECT_TRUE(logged("'max-journal-size 2147483648' is too large"));
  EXPECT_TRUE(logged("'max-journal-size 18446744073709551615' is too large"));

  // Both results are in seconds. With 30 alone, the validity is 30 * 86400 = 2592000 and the
  // re-signing interval a quarter of it, 648000. The unit of the second number depends on the
  // first: after 7 days, "2" means hours and gives 7200; after 8 days, it means days and gives
  // 172800.
  struct srow {
    const char *zone;
    std::uint32_t validity, resign;
  } srows[] = {
      {"v30.", 2592000, 648000},
      {"v7.", 604800, 7200},
      {"v8.", 691200, 172800},
  };
  for (const auto &r : srows) {
    dns_zone_t *z = nullptr;
    ASSERT_EQ(configure(r.zone, &z), QEL_R_SUCCESS) << r.zone;
    EXPECT_EQ(dns_zone_getsigvalidityinterval(z), r.validity) << r.zone;
    EXPECT_EQ(dns_zone_getsigresigninginterval(z), r.resign) << r.zone;
  }
}

TEST_F(ZoneConf, MastersAndAlternateTransferSource) {
  parse(R"(
    view "internal" {
      zone "one." { type slave; masters { 192.0.2.1; }; multi-master yes; };
      zone "two." { type slave; masters { 192.0.2.1; 192.0.2.2; }; multi-master yes; };
      zone "twono." { type slave; masters { 192.0.2.1; 192.0.2.2; }; };
    };
    view "_default" {
      zone "d." { type slave; masters { 192.0.2.1; }; };
      zone "dno." { type slave; masters { 192.0.2.1; }; use-alt-transfer-source no; };
    };
  )");
  // The multi-master bit needs both the option and more than one master, so "one." does not get it
  // despite its yes. With nothing configured the alternate source is on in the "_default" view and
  // off in a named one; an explicit no turns it off in "_default" too.
  struct row {
    const char *zone, *view;
    std::uint32_t masters;
    bool multi, usealt;
  } rows[] = {
      {"one.", "internal", 1, false, false},
      {"two.", "internal", 2, true, false},
      {"twono.", "internal", 2, false, false},
      {"d.", "_default", 1, false, true},
      {"dno.", "_default", 1, false, false},
  };
  for (const auto &r : rows) {
    dns_zone_t *z = nullptr;
    ASSERT_EQ(configure(r.zone, &z, r.view), QEL_R_SUCCESS) << r.zone;
    EXPECT_EQ(dns_zone_getmasterscount(z), r.masters) << r.zone;
    EXPECT_EQ(opt(z, DNS_ZONEOPT_MULTIMASTER), r.multi) << r.zone;
    EXPECT_EQ(opt(z, DNS_ZONEOPT_USEALTXFRSRC), r.usealt) << r.zone;
    // Neither limit is configured, so these are the defaults, 120 and 60 minutes, stored in
    // seconds.
    EXPECT_EQ(dns_zone_getmaxxfrin(z), 120u * 60) << r.zone;
    EXPECT_EQ(dns_zone_getidlein(z), 60u * 60) << r.zone;
  }
}

TEST_F(ZoneConf, CheckBits) {
  parse(R"(
    zone "defaults." { type master; file "f"; };
    zone "ignore." { type master; file "f"; check-mx-cname ignore; check-srv-cname ignore; check-names ignore;
                     check-mx ignore; check-dup-records ignore; check-spf ignore; check-wildcard no; };
    zone "fail." { type master; file "f"; check-mx-cname fail; check-srv-cname fail; check-names warn;
                   check-mx fail; check-dup-records fail; check-integrity no; };
    zone "slave." { type slave; masters { 192.0.2.1; }; };
  )");
  // For the two CNAME checks warn sets the WARN bit, ignore sets WARN and IGNORE together, and
  // fail sets neither.
  const unsigned int mxc = DNS_ZONEOPT_WARNMXCNAME, mxci = DNS_ZONEOPT_IGNOREMXCNAME;
  const unsigned int srv = DNS_ZONEOPT_WARNSRVCNAME, srvi = DNS_ZONEOPT_IGNORESRVCNAME;
  // The names, MX and duplicate checks work the other way round: ignore sets no bit, warn the
  // first, and fail both.
  const unsigned int cn = DNS_ZONEOPT_CHECKNAMES, cnf = DNS_ZONEOPT_CHECKNAMESFAIL;
  const unsigned int mx = DNS_ZONEOPT_CHECKMX, mxf = DNS_ZONEOPT_CHECKMXFAIL;
  const unsigned int dup = DNS_ZONEOPT_CHECKDUPRECORDS, dupf = DNS_ZONEOPT_CHECKDUPRECORDSFAIL;
  // Only these bits are compared, so other options that configuring sets on the zone do not
  // disturb the test.
  const unsigned int all = mxc | mxci | srv | srvi | cn | cnf | mx | mxf | dup | dupf | DNS_ZONEOPT_CHECKSPF |
                           DNS_ZONEOPT_CHECKWILDCARD | DNS_ZONEOPT_CHECKINTEGRITY;
  // Checks a statement does not mention keep their default. Integrity therefore stays on in
  // "ignore.", and SPF and wildcard stay on in "fail.", where check-names is only warn and gives
  // the single bit cn.
  struct row {
    const char *zone;
    unsigned int want;
  } rows[] = {
      // Built-in defaults: master names fail, the rest warn, wildcard and integrity on.
      {"defaults.", mxc | srv | cn | cnf | mx | dup | DNS_ZONEOPT_CHECKSPF | DNS_ZONEOPT_CHECKWILDCARD |
                        DNS_ZONEOPT_CHECKINTEGRITY},
      {"ignore.", mxc | mxci | srv | srvi | DNS_ZONEOPT_CHECKINTEGRITY},
      {"fail.", cn | mx | mxf | dup | dupf | DNS_ZONEOPT_CHECKSPF | DNS_ZONEOPT_CHECKWILDCARD},
  };
  for (const auto &r : rows) {
    dns_zone_t *z = nullptr;
    ASSERT_EQ(configure(r.zone, &z), QEL_R_SUCCESS) << r.zone;
    EXPECT_EQ(dns_zone_getoptions(z) & all, r.want) << r.zone;
  }
  // Slave zones warn about names by default.
  dns_zone_t *z = nullptr;
  ASSERT_EQ(configure("slave.", &z), QEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getoptions(z) & (cn | cnf), cn);

  // A reused object gets every bit written again.
  z = nullptr;
  // The object first gets the bits of "ignore." and then the statement "fail.". The result matches
  // only if the old WARN, IGNORE and integrity bits are cleared as well as the new ones set.
  ASSERT_EQ(configure("ignore.", &z), QEL_R_SUCCESS);
  dns_view_t *v = newview("_default");
  dns_zone_setview(z, v);
  // The call goes straight to ns_zone_configure() because the object is to be configured from a
  // statement with another name.
  ASSERT_EQ(ns_zone_configure(config, nullptr, zonestmt("fail."), actx, z, nullptr), QEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getoptions(z) & all, rows[2].want);
}

TEST_F(ZoneConf, InlineSigningSplitsTheSettings) {
  parse(R"(
    zone "example." { type master; file "db.example"; inline-signing yes; check-names warn;
                      ixfr-from-differences no; notify explicit; journal "j.jnl"; allow-update { key k; }; };
  )");
  dns_view_t *v = newview("_default");
  dns_zone_t *zone = newzone("example.", v), *raw = newzone("example.", v);
  ASSERT_EQ(configure("example.", &zone, nullptr, v, raw), QEL_R_SUCCESS);
  // Checks on loaded data belong to the raw zone, which reads the file: warn leaves one bit there,
  // and the served zone has both bits off.
  EXPECT_EQ(dns_zone_getoptions(raw) & (DNS_ZONEOPT_CHECKNAMES | DNS_ZONEOPT_CHECKNAMESFAIL),
            DNS_ZONEOPT_CHECKNAMES);
  EXPECT_EQ(dns_zone_getoptions(zone) & (DNS_ZONEOPT_CHECKNAMES | DNS_ZONEOPT_CHECKNAMESFAIL), 0u);
  // Differences are switched on for both halves although the statement says no.
  EXPECT_TRUE(opt(raw, DNS_ZONEOPT_IXFRFROMDIFFS));
  EXPECT_TRUE(opt(zone, DNS_ZONEOPT_IXFRFROMDIFFS));
  // Notifies go out from the served zone alone: 2 is the "explicit" of the statement, and the raw
  // zone is set to 0.
  EXPECT_EQ(dns_zone_getnotifytype(raw), 0u);
  EXPECT_EQ(dns_zone_getnotifytype(zone), 2u);
  EXPECT_STREQ(dns_zone_getjournal(raw), "j.jnl");
  // Updates are accepted on the raw zone, so the list is placed there and the served zone has
  // none.
  EXPECT_NE(dns_zone_getupdateacl(raw), nullptr);
  EXPECT_EQ(dns_zone_getupdateacl(zone), nullptr);
  // The signing interval is set on the served zone; it is the default of 30 days in seconds.
  EXPECT_EQ(dns_zone_getsigvalidityinterval(zone), 30u * 86400);
}

TEST_F(ZoneConf, EnumerationsAndStatistics) {
  parse(R"(
    options { zone-statistics yes; dialup refresh; notify master-only; serial-update-method unixtime; };
    zone "a." { type master; file "f"; };
    zone "b." { type master; file "f"; zone-statistics none; dialup yes; notify no; ixfr-from-differences master; };
    zone "c." { type slave; masters { 192.0.2.1; }; zone-statistics terse; dialup passive; notify explicit;
                ixfr-from-differences master; };
  )");
  // The numbers are the stored forms of the keywords. Statistics none, terse and yes give 0, 1 and
  // 2; dialup yes, refresh and passive give 1, 4 and 5; notify no, explicit and master-only give
  // 0, 2 and 3. Zone "a." takes all of these from options, while the other two override them.
  struct row {
    const char *zone;
    unsigned int statlevel, dialup, notify;
    bool stats, ixfr;
  } rows[] = {
      {"a.", 2, 4, 3, true, false},
      {"b.", 0, 1, 0, false, true},
      {"c.", 1, 5, 2, false, false},
  };
  for (const auto &r : rows) {
    dns_zone_t *z = nullptr;
    ASSERT_EQ(configure(r.zone, &z), QEL_R_SUCCESS) << r.zone;
    EXPECT_EQ(dns_zone_getstatlevel(z), r.statlevel) << r.zone;
    EXPECT_EQ(dns_zone_getdialup(z), r.dialup) << r.zone;
    EXPECT_EQ(dns_zone_getnotifytype(z), r.notify) << r.zone;
    // Request counters exist only at level 2; the terse level of "c." creates none.
    EXPECT_EQ(dns_zone_getrequeststats(z) != nullptr, r.stats) << r.zone;
    // The value "master" turns differences on according to the zone's type, so the same words set
    // the bit on "b." and not on the slave "c.".
    EXPECT_EQ(opt(z, DNS_ZONEOPT_IXFRFROMDIFFS), r.ixfr) << r.zone;
  }
  dns_zone_t *z = nullptr;
  ASSERT_EQ(configure("a.", &z), QEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getserialupdatemethod(z), 1u);
}

TEST_F(ZoneConf, AutoDnssecIsReadFromTheZoneOnly) {
  parse(R"(
    options { auto-dnssec maintain; };
    zone "plain." { type master; file "f"; };
    zone "maintain." { type master; file "f"; auto-dnssec maintain; };
    zone "allow." { type master; file "f"; auto-dnssec allow; dnssec-update-mode no-resign; };
    zone "off." { type master; file "f"; auto-dnssec off; };
  )");
  const unsigned int both = DNS_ZONEKEY_ALLOW | DNS_ZONEKEY_MAINTAIN;
  dns_zone_t *z = nullptr;
  ASSERT_EQ(configure("plain.", &z), QEL_R_SUCCESS);
  // The options block says maintain, yet the zone has no key options, because the setting is not
  // inherited.
  EXPECT_EQ(dns_zone_getkeyopts(z), 0u);
  // From here one object goes through several statements in turn. What is expected at a step
  // depends on the steps before it, so their order matters.
  dns_view_t *v = newview("_default");
  dns_zone_setview(z, v);
  ASSERT_EQ(ns_zone_configure(config, nullptr, zonestmt("maintain."), actx, z, nullptr), QEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getkeyopts(z), both);
  // Without auto-dnssec in the statement the earlier key options stay.
  ASSERT_EQ(ns_zone_configure(config, nullptr, zonestmt("plain."), actx, z, nullptr), QEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getkeyopts(z), both);
  ASSERT_EQ(ns_zone_configure(config, nullptr, zonestmt("allow."), actx, z, nullptr), QEL_R_SUCCESS);
  // "allow" drops the MAINTAIN bit left by the earlier statement, and no-resign adds its own bit.
  EXPECT_EQ(dns_zone_getkeyopts(z), DNS_ZONEKEY_ALLOW | DNS_ZONEKEY_NORESIGN);
  ASSERT_EQ(ns_zone_configure(config, nullptr, zonestmt("off."), actx, z, nullptr), QEL_R_SUCCESS);
  // "off" clears ALLOW, but this statement has no dnssec-update-mode, so the NORESIGN bit of the
  // previous one remains.
  EXPECT_EQ(dns_zone_getkeyopts(z), DNS_ZONEKEY_NORESIGN);
}

TEST_F(ZoneConf, InheritedAccessListsAreSharedThroughTheView) {
  parse(R"(
    options { allow-transfer { 192.0.2.0/24; }; };
    view "v" {
      allow-update { 198.51.100.1; };
      zone "a." { type master; file "f"; };
      zone "b." { type master; file "f"; };
      zone "c." { type master; file "f"; allow-transfer { none; }; allow-query { 10.0.0.1; }; };
    };
    view "w" {
      zone "d." { type master; file "f"; };
      zone "e." { type slave; masters { 192.0.2.1; }; };
    };
  )");
  // The three zones get the same view object, since the view is where a list parsed for one zone
  // is kept for the next.
  dns_view_t *v = newview("v");
  dns_zone_t *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr, *e = nullptr;
  ASSERT_EQ(configure("a.", &a, "v", v), QEL_R_SUCCESS);
  ASSERT_EQ(configure("b.", &b, "v", v), QEL_R_SUCCESS);
  ASSERT_EQ(configure("c.", &c, "v", v), QEL_R_SUCCESS);
  ASSERT_NE(dns_zone_getxfracl(a), nullptr);
  // Pointers are compared, not contents: both zones must hold the same list object, and the view
  // must hold it too.
  EXPECT_EQ(dns_zone_getxfracl(a), dns_zone_getxfracl(b));
  EXPECT_EQ(v->zone_transfer_acl, dns_zone_getxfracl(a));
  // A list written in the zone statement gives that zone a list of its own and leaves the shared
  // one alone.
  EXPECT_NE(dns_zone_getxfracl(c), dns_zone_getxfracl(a));
  // No allow-query is configured above the zones, so the built-in default is shared through the
  // view in the same way.
  EXPECT_EQ(dns_zone_getqueryacl(a), dns_zone_getqueryacl(b));
  EXPECT_NE(dns_zone_getqueryacl(c), dns_zone_getqueryacl(a));
  EXPECT_EQ(v->query_acl, dns_zone_getqueryacl(a));
  // The view's update list, with its warning.
  ASSERT_NE(dns_zone_getupdateacl(a), nullptr);
  EXPECT_EQ(dns_zone_getupdateacl(a), dns_zone_getupdateacl(b));
  EXPECT_TRUE(logged("zone 'a.' allows updates by IP address, which is insecure"));

  // No allow-update anywhere: the list is cleared, also on a reused object.
  dns_view_t *w = newview("w");
  // The object that carried view "v" and its update list moves to another view and takes the
  // statement "d.", which has no update list at any level.
  dns_zone_setview(a, w);
  ASSERT_EQ(ns_zone_configure(config, view("w"), zonestmt("d.", "w"), actx, a, nullptr), QEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getupdateacl(a), nullptr);
  EXPECT_NE(dns_zone_getxfracl(a), dns_zone_getxfracl(b));  // parsed once more for the other view
  // allow-notify and allow-update-forwarding of slave zones: built-in none.
  ASSERT_EQ(configure("e.", &e, "w", w), QEL_R_SUCCESS);
  ASSERT_NE(dns_zone_getnotifyacl(e), nullptr);
  ASSERT_NE(dns_zone_getforwardacl(e), nullptr);
  EXPECT_EQ(dns_zone_getnotifyacl(e), w->zone_notify_acl);
  ASSERT_EQ(configure("d.", &d, "w", w), QEL_R_SUCCESS);
  // The transfer list was parsed for "w" when the first object was configured from this same
  // statement, and the new zone picks it up from the view.
  EXPECT_EQ(dns_zone_getxfracl(d), dns_zone_getxfracl(a));
}

TEST_F(ZoneConf, UpdatePolicy) {
  parse(R"(
    zone "local.example." { type master; file "f"; update-policy local; };
    zone "rules.example." { type master; file "f"; update-policy {
        grant k1. zonesub ANY;
        deny k2. name host.rules.example. A AAAA;
        grant k2. subdomain rules.example.;
    }; };
    zone "badtype.example." { type master; file "f"; update-policy { grant k1. zonesub NOSUCHTYPE; }; };
    zone "none.example." { type master; file "f"; };
  )");
  // The first three are key names that appear as signers; the others are owner names to be
  // updated.
  tname k1("k1."), k2("k2."), local("local-ddns."), inzone("www.rules.example."), outside("www.other.");
  tname host("host.rules.example."), lw("www.local.example.");

  // Without a session key the local rule is left out: nobody may update.
  dns_zone_t *z = nullptr;
  ASSERT_EQ(configure("local.example.", &z), QEL_R_SUCCESS);
  EXPECT_TRUE(logged("failed to enable auto DDNS policy for zone local.example.: session key not found"));
  dns_ssutable_t *t = nullptr;
  // This hands out a reference of its own, so each successful fetch is paired with a detach.
  dns_zone_getssutable(z, &t);
  ASSERT_NE(t, nullptr);
  // A table without rules is not the same as no table: it is a policy that grants nothing, so even
  // the key name of the local rule is refused.
  EXPECT_EQ(dns_ssutable_rulecount(t), 0u);
  EXPECT_FALSE(dns_ssutable_checkrules(t, local.n, lw.n, nullptr, 1, nullptr));
  dns_ssutable_detach(&t);

  // The key has to be in place before configuring, as the rule is built then. A new zone object is
  // used, so nothing of the empty table carries over.
  sessionkey("local-ddns.");
  z = nullptr;
  ASSERT_EQ(configure("local.example.", &z), QEL_R_SUCCESS);
  dns_zone_getssutable(z, &t);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(dns_ssutable_rulecount(t), 1u);
  // The single rule grants the session key names below the zone, and another key gets nothing from
  // it.
  EXPECT_TRUE(dns_ssutable_checkrules(t, local.n, lw.n, nullptr, 1, nullptr));
  EXPECT_FALSE(dns_ssutable_checkrules(t, k1.n, lw.n, nullptr, 1, nullptr));
  dns_ssutable_detach(&t);

  z = nullptr;
  ASSERT_EQ(configure("rules.example.", &z), QEL_R_SUCCESS);
  dns_zone_getssutable(z, &t);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(dns_ssutable_rulecount(t), 3u);
  EXPECT_TRUE(dns_ssutable_checkrules(t, k1.n, inzone.n, nullptr, 1, nullptr));  // zonesub: the origin
  EXPECT_FALSE(dns_ssutable_checkrules(t, k1.n, outside.n, nullptr, 1, nullptr));
  // Rules are tried in order and the first match decides. Type 28, AAAA, for the host meets the
  // deny rule. Type 16, TXT, is not in that rule's list, so the check goes on to the subdomain
  // grant and succeeds.
  EXPECT_FALSE(dns_ssutable_checkrules(t, k2.n, host.n, nullptr, 28, nullptr));
  EXPECT_TRUE(dns_ssutable_checkrules(t, k2.n, host.n, nullptr, 16, nullptr));
  EXPECT_TRUE(dns_ssutable_checkrules(t, k2.n, inzone.n, nullptr, 1, nullptr));  // empty type list

  // A bad type keeps the earlier policy; no update-policy removes it.
  ASSERT_EQ(ns_zone_configure(config, nullptr, zonestmt("badtype.example."), actx, z, nullptr), DNS_R_UNKNOWN);
  EXPECT_TRUE(logged("'NOSUCHTYPE' is not a valid type"));
  dns_ssutable_t *t2 = nullptr;
  dns_zone_getssutable(z, &t2);
  // The reference in t is still held, so an equal pointer really means the same table and not a
  // new one at a reused address.
  EXPECT_EQ(t2, t);
  dns_ssutable_detach(&t2);
  dns_ssutable_detach(&t);
  ASSERT_EQ(ns_zone_configure(config, nullptr, zonestmt("none.example."), actx, z, nullptr), QEL_R_SUCCESS);
  dns_zone_getssutable(z, &t);
  // Detaching cleared t above, and fetching from a zone without a policy leaves it null.
  EXPECT_EQ(t, nullptr);
}

TEST_F(ZoneConf, StaticStub) {
  parse(R"(
    zone "addr.example." { type static-stub; server-addresses { 192.0.2.1; 2001:db8::1; }; };
    zone "names.example." { type static-stub; server-names { ns.example.net.; ns2.example.org.; }; };
    zone "port.example." { type static-stub; server-addresses { 192.0.2.1 port 5300; }; };
    zone "inside.example." { type static-stub; server-names { ns.inside.example.; }; };
    zone "empty.example." { type static-stub; };
  )");
  // Reads the records of one type at the zone's origin as text, in the order the set gives them.
  // If the type is absent the list is empty and ttl keeps its earlier value.
  auto records = [](dns_zone_t *z, dns_rdatatype_t type, dns_ttl_t *ttl) {
    std::vector<std::string> out;
    dns_db_t *db = nullptr;
    EXPECT_EQ(dns_zone_getdb(z, &db), QEL_R_SUCCESS);
    if (db == nullptr) return out;
    dns_dbnode_t *node = nullptr;
    dns_dbversion_t *ver = nullptr;
    dns_db_currentversion(db, &ver);
    EXPECT_EQ(dns_db_findnode(db, dns_zone_getorigin(z), false, &node), QEL_R_SUCCESS);
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    if (dns_db_findrdataset(db, node, ver, type, 0, 0, &set, nullptr) == QEL_R_SUCCESS) {
      *ttl = set.ttl;
      for (qel_result_t r = dns_rdataset_first(&set); r == QEL_R_SUCCESS; r = dns_rdataset_next(&set)) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(&set, &rd);
        char buf[512];
        qel_buffer_t b;
        qel_buffer_init(&b, buf, sizeof(buf));
        EXPECT_EQ(dns_rdata_totext(&rd, nullptr, &b), QEL_R_SUCCESS);
        out.emplace_back(buf, b.used);
      }
      // The set is released first, then the node, the version and the database, the reverse of the
      // order in which they were obtained.
      dns_rdataset_disassociate(&set);
    }
    dns_db_detachnode(db, &node);
    dns_db_closeversion(db, &ver, false);
    dns_db_detach(&db);
    return out;
  };
  dns_zone_t *z = nullptr;
  ASSERT_EQ(configure("addr.example.", &z), QEL_R_SUCCESS);
  dns_ttl_t ttl = 0;
  // With server-addresses the zone names itself as its name server, and the addresses are stored
  // at the origin beside that NS record. The TTL is one day.
  EXPECT_EQ(records(z, 2, &ttl), std::vector<std::string>{"addr.example."});
  EXPECT_EQ(ttl, 86400u);
  EXPECT_EQ(records(z, 1, &ttl), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(records(z, 28, &ttl), std::vector<std::string>{"2001:db8::1"});

  z = nullptr;
  ASSERT_EQ(configure("names.example.", &z), QEL_R_SUCCESS);
  EXPECT_EQ(records(z, 2, &ttl), (std::vector<std::string>{"ns.example.net.", "ns2.example.org."}));
  // With server-names there are NS records alone, so no address record may appear at the origin.
  EXPECT_TRUE(records(z, 1, &ttl).empty());

  // These are refused as configuration errors. A server name inside the zone could only be
  // resolved by asking the zone itself, and with neither names nor addresses there is no server at
  // all.
  struct row {
    const char *zone, *text;
  } rows[] = {
      {"port.example.", "port is not configurable for static stub server-addresses"},
      {"inside.example.", "server-name 'ns.inside.example.' must not be a subdomain of zone name 'inside.example.'"},
      {"empty.example.", "No NS record is configured for a static-stub zone 'empty.example.'"},
  };
  for (const auto &r : rows) {
    z = nullptr;
    EXPECT_EQ(configure(r.zone, &z), QEL_R_FAILURE) << r.zone;
    EXPECT_TRUE(logged(r.text)) << r.text;
  }
}

TEST_F(ZoneConf, Reuse) {
  parse(R"(
    zone "m." { type master; file "db.m"; };
    zone "s." { type slave; file "db.m"; masters { 192.0.2.1; }; };
    zone "acl." { type master; file "db.m"; allow-query { none; }; };
    zone "abs." { type master; file "/etc/db.m"; };
    zone "nofile." { type master; database "_builtin version"; };
    zone "inline." { type master; file "db.m"; inline-signing yes; };
    zone "ss." { type static-stub; server-names { ns.example.net.; }; };
  )");
  dns_view_t *v = newview("_default");
  dns_zone_t *z = newzone("m.", v);
  // The zone must be configured first, because the reuse test compares a statement with the type
  // and file the object already has.
  ASSERT_EQ(configure("m.", &z, nullptr, v), QEL_R_SUCCESS);
  // Type and file decide, so "acl." can reuse the object although its access list differs;
  // configuring it again writes the list. The file is compared as written, which makes "/etc/db.m"
  // a different one, and a statement without a file does not match either.
  struct row {
    const char *stmt;
    bool reusable;
    const char *why;
  } rows[] = {
      {"m.", true, nullptr},
      {"acl.", true, nullptr},
      {"s.", false, "not reusable: type mismatch"},
      {"abs.", false, "not reusable: filename mismatch"},
      {"nofile.", false, "not reusable: filename mismatch"},
      {"inline.", false, "not reusable: old zone was not inline-signing"},
      {"ss.", false, "not reusable: staticstub"},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(ns_zone_reusable(z, zonestmt(r.stmt)), r.reusable) << r.stmt;
    if (r.why != nullptr) EXPECT_TRUE(logged(r.why)) << r.why;
  }

  // An inline-signing pair compares its raw zone's type and file.
  dns_zone_t *zone = newzone("inline.", v), *raw = newzone("inline.", v);
  // The reuse test is given only the served zone and reaches the raw one through this link. The
  // raw zone's "db.m" equals the statement's file, whereas the served zone's own name ends in
  // ".signed".
  ASSERT_EQ(dns_zone_link(zone, raw), QEL_R_SUCCESS);
  ASSERT_EQ(configure("inline.", &zone, nullptr, v, raw), QEL_R_SUCCESS);
  EXPECT_TRUE(ns_zone_reusable(zone, zonestmt("inline.")));
  // The statement "m." has the same type and file, so only the missing inline-signing can make the
  // answer false.
  EXPECT_FALSE(ns_zone_reusable(zone, zonestmt("m.")));
  EXPECT_TRUE(logged("not reusable: old zone was inline-signing"));
}

TEST_F(ZoneConf, TheBuiltinViewServesItsZones) {
  // The zones of the defaults' own "_tarn" view: chaos-class masters on the
  // "_builtin" driver, loaded through the zone and answering from the server.
  config = defaults;
  server.magic = NS_SERVER_MAGIC;
  server.version_set = true;
  char text[] = "configured";
  // The server holds a pointer to this local array, so the answers must be read before the test
  // function returns.
  server.version = text;
  ns_g_server = &server;
  // The "_builtin" driver must be registered before the zones that name it are loaded.
  ns_builtin_init();
  dns_view_t *v = newview("_tarn");
  for (const char *name : {"version.tarn", "hostname.tarn", "authors.tarn", "id.server"}) {
    dns_zone_t *z = nullptr;
    ASSERT_EQ(configure(name, &z, "_tarn", v), QEL_R_SUCCESS) << name;
    // The view object was made with class 1, so the 3 can only have come from the configuration.
    EXPECT_EQ(dns_zone_getclass(z), 3) << name;
    EXPECT_EQ(dns_zone_gettype(z), dns_zone_master) << name;
    EXPECT_EQ(dns_zone_getnotifytype(z), 0u) << name;
    EXPECT_EQ(dns_zone_load(z), QEL_R_SUCCESS) << name;
  }
  dns_db_t *db = nullptr;
  // The helpers append zones in creation order, which makes entry 0 the first name of the loop,
  // version.tarn.
  ASSERT_EQ(dns_zone_getdb(zones[0], &db), QEL_R_SUCCESS);
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  // Type 16 is TXT, looked up at the zone's own origin in the current version.
  ASSERT_EQ(dns_db_find(db, dns_zone_getorigin(zones[0]), nullptr, 16, 0, 0, nullptr, nullptr, &set, nullptr),
            QEL_R_SUCCESS);
  ASSERT_EQ(dns_rdataset_first(&set), QEL_R_SUCCESS);
  dns_rdata_t rd = DNS_RDATA_INIT;
  dns_rdataset_current(&set, &rd);
  // A TXT record starts with a length byte followed by that many characters, here 10 and
  // "configured".
  EXPECT_EQ(std::string((const char *)rd.data + 1, rd.data[0]), "configured");
  dns_rdataset_disassociate(&set);
  dns_db_detach(&db);
  // The loop takes the pointers by reference, and the vector is then emptied so that TearDown does
  // not detach the zones again. They go before ns_builtin_deinit() because their databases come
  // from its driver.
  for (dns_zone_t *&z : zones) dns_zone_detach(&z);
  zones.clear();
  ns_builtin_deinit();
}

}  // namespace

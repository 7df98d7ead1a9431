// View configuration over parsed configurations: the access-list
// inheritance, deny-answer tables, record order, option values and their
// warnings, key rings, zone statements and their refusals, and zones kept
// across a reload. The configurations skip the checker on purpose, so that
// every refusal of view configuration itself is reached.

#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>
#include <tarnsrv/tsigconf.h>
#include <tarnsrv/viewconf.h>
#include <tarnsrv/viewresolver.h>

#include <cfg/aclconf.h>
#include <cfg/grammar.h>
#include <dns/fixedname.h>
#include <dns/dispatch.h>
#include <dns/db.h>
#include <dns/dns64.h>
#include <dns/ds.h>
#include <dns/fwd.h>
#include <dns/keytable.h>
#include <dns/peer.h>
#include <dns/rdataclass.h>
#include <dns/resolver.h>
#include <dns/rrl.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dns/zone.h>
#include <dst/dst.h>
#include <qel/netaddr.h>
#include <qel/result.h>
#include <qel/portset.h>
#include <qel/socket.h>
#include <qel/taskmgr.h>
#include <qel/timer.h>

#include <gtest/gtest.h>

#include "../../../lib/qeldns/tests/valtest_util.h"
#include "../queryanswer_p.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The name is built in the caller's dns_fixedname_t, so a second call with the same f replaces the
// first name; tests that need two names at once keep two fixednames. A text that does not parse
// marks the test failed, yet the pointer is still returned. Callers here write names with the
// final dot.
dns_name_t *mkname(dns_fixedname_t *f, const char *text) {
  dns_name_t *n = dns_fixedname_initname(f);
  EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), QEL_R_SUCCESS) << text;
  return n;
}

// Runs create_view and configure_view with just enough of the server's globals around them. Two
// generations of views exist side by side: newviews and newcaches collect the load being built,
// while server->viewlist and server->cachelist hold the load in service. configure() adds to the
// first pair, swap() makes it the second, dropnew() discards it, so a reload is a configure, a
// swap and another configure.
class ViewConf : public ::testing::Test {
 protected:
  // The order follows what each step takes: the memory context comes first because everything
  // allocates from it, and the log context must exist before the parser that is handed ns_g_lctx.
  // The default configuration is then parsed with that parser.
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(qel_mem_create(0, 0, &ns_g_mctx), QEL_R_SUCCESS);
    ns_g_logstderr = true;
    ASSERT_EQ(ns_log_init(false), QEL_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(ns_g_mctx, nullptr, 0), QEL_R_SUCCESS);
    ASSERT_EQ(cfg_parser_create(ns_g_mctx, ns_g_lctx, &parser), QEL_R_SUCCESS);
    ASSERT_EQ(ns_config_parsedefaults(parser, &ns_g_config), QEL_R_SUCCESS);
    // ns_g_defaults only points into ns_g_config, so it is not destroyed by itself; TearDown
    // clears it just before the tree it points into goes.
    ASSERT_EQ(cfg_map_get(ns_g_config, "options", &ns_g_defaults), QEL_R_SUCCESS);
    ASSERT_EQ(qel_taskmgr_create(ns_g_mctx, 2, 0, &taskmgr), QEL_R_SUCCESS);
    ASSERT_EQ(cfg_aclconfctx_create(ns_g_mctx, &actx), QEL_R_SUCCESS);
    // What the views' resolvers are made with.
    ns_g_taskmgr = taskmgr;
    ns_g_udpdisp = 1;
    ASSERT_EQ(qel_timermgr_create(ns_g_mctx, &ns_g_timermgr), QEL_R_SUCCESS);
    ASSERT_EQ(qel_socketmgr_create2(ns_g_mctx, &ns_g_socketmgr, 0), QEL_R_SUCCESS);
    ASSERT_EQ(dns_dispatchmgr_create(ns_g_mctx, nullptr, &ns_g_dispatchmgr), QEL_R_SUCCESS);
    {
      qel_portset_t *v4 = nullptr, *v6 = nullptr;
      ASSERT_EQ(qel_portset_create(ns_g_mctx, &v4), QEL_R_SUCCESS);
      ASSERT_EQ(qel_portset_create(ns_g_mctx, &v6), QEL_R_SUCCESS);
      qel_portset_addrange(v4, 32768, 60999);
      qel_portset_addrange(v6, 32768, 60999);
      ASSERT_EQ(dns_dispatchmgr_setavailports(ns_g_dispatchmgr, v4, v6), QEL_R_SUCCESS);
      // Both port sets belong to this block alone and are given back once the dispatch manager has
      // been told the range, 32768 to 60999 for each family.
      qel_portset_destroy(ns_g_mctx, &v4);
      qel_portset_destroy(ns_g_mctx, &v6);
    }

    // The parts of the server object that view configuration reads.
    server = qel_mem_new<ns_server_t>(ns_g_mctx);
    server->magic = NS_SERVER_MAGIC;
    server->mctx = ns_g_mctx;
    dns_viewlist_init(&server->viewlist);
    ASSERT_EQ(dns_aclenv_init(ns_g_mctx, &server->aclenv), QEL_R_SUCCESS);
    ASSERT_EQ(dns_zonemgr_create(ns_g_mctx, taskmgr, nullptr, nullptr, &server->zonemgr), QEL_R_SUCCESS);
    ns_g_server = server;
    dns_viewlist_init(&newviews);

    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a string literal. Each test gets a directory of its own for the configuration
    // and zone files.
    char templ[] = "/tmp/tarnsrv-viewconf-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
  }
  // Takes things down against the order of SetUp. Views go first, since they use the zone manager,
  // the caches and the resolver managers; parsed trees go before the parser that destroys them;
  // the memory context goes last, because all the rest was allocated from it.
  void TearDown() override {
    dropnew();
    dropviews(&server->viewlist);
    ns_cachelist_free(&server->cachelist);
    // Only a test that sets a session key gets here. The key is detached, then the name's own data
    // is freed, and last the name structure, with the same size it was allocated with.
    if (server->sessionkey != nullptr) {
      dns_tsigkey_detach(&server->sessionkey);
      dns_name_free(server->session_keyname, ns_g_mctx);
      qel_mem_put(ns_g_mctx, server->session_keyname, sizeof(dns_name_t));
    }
    dns_zonemgr_shutdown(server->zonemgr);
    dns_zonemgr_detach(&server->zonemgr);
    dns_aclenv_destroy(&server->aclenv);
    qel_mem_delete(ns_g_mctx, server);
    ns_g_server = nullptr;
    cfg_aclconfctx_detach(&actx);
    // Parsed trees live until this point, because views, actx and the tests themselves keep
    // pointers into them. The loop variable is a copy, so the vector keeps its old pointer values;
    // nothing reads them afterwards.
    for (cfg_obj_t *c : parsed) cfg_obj_destroy(parser, &c);
    ns_g_defaults = nullptr;
    cfg_obj_destroy(parser, &ns_g_config);
    cfg_parser_destroy(&parser);
    // The resolvers finish their shutdown on the tasks first.
    qel_taskmgr_destroy(&taskmgr);
    ns_g_taskmgr = nullptr;
    dns_dispatchmgr_destroy(&ns_g_dispatchmgr);
    qel_socketmgr_destroy(&ns_g_socketmgr);
    qel_timermgr_destroy(&ns_g_timermgr);
    dst_lib_destroy();
    ns_log_shutdown();
    qel_mem_destroy(&ns_g_mctx);
    ns_g_logstderr = false;
    // The directory still holds the last tarnsrv.conf and whatever write() put there, so a plain
    // rmdir would not do.
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  // Empties a list and gives up the reference that the list holds on each view. A view that
  // somebody else still references survives this, but is on no list any more.
  static void dropviews(dns_viewlist_t *list) {
    while (list->head != nullptr) {
      dns_view_t *v = list->head;
      // Unlinking comes before the detach because the detach may be the last one and free the
      // view, link fields included. It also moves head on, which is what ends the loop.
      dns_viewlist_unlink(list, v);
      dns_view_detach(&v);
    }
  }

  // Every call writes the same file again, so log messages name tarnsrv.conf whatever the test,
  // with line numbers that count from the start of the text. Trees of earlier calls stay valid:
  // each is added to parsed and destroyed only in TearDown. Null comes back when the text does not
  // parse.
  const cfg_obj_t *parse(const std::string &text) {
    std::string path = dir + "/tarnsrv.conf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the parser opens it.
    std::ofstream(path) << text;
    cfg_obj_t *c = nullptr;
    EXPECT_EQ(cfg_parse_file(parser, path.c_str(), &cfg_type_tarnsrvconf, &c), QEL_R_SUCCESS) << text;
    if (c != nullptr) parsed.push_back(c);
    return c;
  }

  // Finds a view statement by its exact name, case included, and returns a pointer into config, or
  // null when no statement has that name. It works on the defaults tree as well as on a parsed
  // text.
  static const cfg_obj_t *viewstmt(const cfg_obj_t *config, const char *name) {
    const cfg_obj_t *views = nullptr;
    (void)cfg_map_get(config, "view", &views);
    for (const cfg_listelt_t *e = cfg_list_first(views); e != nullptr; e = cfg_list_next(e)) {
      const cfg_obj_t *v = cfg_listelt_value(e);
      if (std::string(cfg_obj_asstring(cfg_tuple_get(v, "name"))) == name) return v;
    }
    return nullptr;
  }

  // One view of the text (its view statement `name`, or "_default" for
  // null) configured into the list of the new load; *viewp borrows it.
  qel_result_t configure(const std::string &text, const char *name, dns_view_t **viewp, bool need_hints = true) {
    const cfg_obj_t *config = parse(text);
    if (config == nullptr) return QEL_R_FAILURE;
    const cfg_obj_t *vconfig = name != nullptr ? viewstmt(config, name) : nullptr;
    dns_view_t *view = nullptr;
    qel_result_t result = create_view(vconfig, &newviews, &view);
    // When the view cannot even be created, *viewp keeps its former value; only failures after
    // this point leave the caller a view to look at.
    if (result != QEL_R_SUCCESS) return result;
    *viewp = view;
    // The caller's pointer is set before this call, so a test can inspect a view whose
    // configuration failed, for instance to see that no half built table was attached.
    result = configure_view(view, config, vconfig, &newcaches, nullptr, ns_g_mctx, actx, need_hints);
    // This drops the reference from create_view. The one held by newviews keeps the view alive, so
    // the borrowed *viewp is good until dropnew(), or after a swap() until the server's list is
    // dropped.
    dns_view_detach(&view);
    return result;
  }
  // The same, with what was logged.
  qel_result_t configure_logged(const std::string &text, const char *name, dns_view_t **viewp,
                                std::string *logged) {
    // This catches the log because SetUp turned ns_g_logstderr on before starting the log. The
    // text covers one configure() call, since *logged is replaced and not appended to.
    testing::internal::CaptureStderr();
    qel_result_t result = configure(text, name, viewp);
    *logged = testing::internal::GetCapturedStderr();
    return result;
  }
  // The new views become the server's (the previous ones go).
  void swap() {
    // The old views must go before the exchange, or they would end up in newviews and be seen as
    // part of the next load. After it newviews and newcaches are empty and ready. Calling
    // dropnew() and then swap() therefore leaves the server with no views at all. Pointers to new
    // views stay valid, as only the list heads are exchanged.
    dropviews(&server->viewlist);
    ns_cachelist_free(&server->cachelist);
    std::swap(server->viewlist, newviews);
    std::swap(server->cachelist, newcaches);
  }

  // The views of the new load and their caches.
  void dropnew() {
    // Does nothing harmful on empty lists, so loops over cases call it first thing in each round.
    // A view whose configuration failed is on the list too and is removed the same way.
    dropviews(&newviews);
    ns_cachelist_free(&newcaches);
  }

  // Gives back the number that dns_acl_match leaves in m. The tests take a value above zero as
  // admitted and zero or less as refused; a negated element such as the one in a "none" list gives
  // less than zero, no match gives zero. A missing list also counts as no match. Addresses are
  // IPv4 only.
  static int match(const dns_acl_t *acl, const char *address, const dns_aclenv_t *env) {
    if (acl == nullptr) return 0;
    qel_netaddr_t na;
    struct in_addr in;
    EXPECT_EQ(inet_pton(AF_INET, address, &in), 1);
    qel_netaddr_fromin(&na, &in);
    int m = 0;
    (void)dns_acl_match(&na, nullptr, acl, env, &m, nullptr);
    return m;
  }

  // Returns the full path, which tests paste into file statements, so that the result does not
  // depend on the directory the test runs in.
  std::string write(const char *name, const std::string &text) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  static std::string opts(const std::string &lines) { return "options { port 5300; " + lines + " };\n"; }

  qel_taskmgr_t *taskmgr = nullptr;
  cfg_parser_t *parser = nullptr;
  cfg_aclconfctx_t *actx = nullptr;
  ns_server_t *server = nullptr;
  // Has no initialiser here; SetUp has to run dns_viewlist_init on it before anything walks or
  // extends it.
  dns_viewlist_t newviews;
  ns_cachelist_t newcaches{};
  // Owns the parsed trees. The newest is at the back, which is how a test reaches the tree that
  // configure() has just used.
  std::vector<cfg_obj_t *> parsed;
  std::string dir;
};

// Which list stands in for which, with one or none of them configured.
TEST_F(ViewConf, QueryCacheAndRecursionInheritance) {
  struct Case {
    const char *options;
    bool cache_is_recursion;          // one shared list
    const char *cache_ok, *cache_no;  // addresses the cache list admits / refuses
    bool recursion_set, recursion_on_any;
  } cases[] = {
      {"allow-recursion { 10.0.0.0/8; };", true, "10.1.2.3", "192.0.2.1", true, true},
      {"allow-query { 192.0.2.0/24; };", true, "192.0.2.1", "10.1.2.3", true, true},
      {"allow-query-cache { 198.51.100.0/24; };", true, "198.51.100.7", "192.0.2.1", true, true},
      {"allow-query { 192.0.2.0/24; }; allow-recursion { 10.0.0.0/8; };", true, "10.1.2.3", "192.0.2.1", true,
       true},
      {"recursion no;", false, nullptr, "127.0.0.1", false, false},
      {"recursion no; allow-query { 192.0.2.0/24; };", false, nullptr, "192.0.2.1", false, false},
  };
  for (const Case &c : cases) {
    dropnew();
    dns_view_t *view = nullptr;
    ASSERT_EQ(configure(opts(c.options), nullptr, &view), QEL_R_SUCCESS) << c.options;
    ASSERT_NE(view->cache_acl, nullptr) << c.options;
    // Pointers are compared, not contents: an inherited list is the same object attached twice,
    // while two equal lists built separately would fail this check.
    EXPECT_EQ(view->cache_acl == view->recursion_acl, c.cache_is_recursion) << c.options;
    if (c.cache_ok != nullptr) EXPECT_GT(match(view->cache_acl, c.cache_ok, &view->aclenv), 0) << c.options;
    EXPECT_LE(match(view->cache_acl, c.cache_no, &view->aclenv), 0) << c.options;
    EXPECT_EQ(view->recursion_acl != nullptr, c.recursion_set) << c.options;
    EXPECT_EQ(view->recursion_on_acl != nullptr && dns_acl_isany(view->recursion_on_acl), c.recursion_on_any)
        << c.options;
    // Whatever else is set, anyone may query the zones by default.
    if (std::string(c.options).find("allow-query ") == std::string::npos) {
      // The text searched for ends in a space, so allow-query-cache does not count as allow-query.
      // Only rows that really set allow-query are left out, because there the query list is their
      // own.
      EXPECT_TRUE(dns_acl_isany(view->query_acl)) << c.options;
    }
    EXPECT_TRUE(dns_acl_isany(view->query_on_acl)) << c.options;
    EXPECT_TRUE(dns_acl_isany(view->cache_on_acl)) << c.options;
  }
  // Nothing configured, recursion on: the defaults (local networks and
  // localhost) for the cache and recursion, one list each.
  dropnew();
  dns_view_t *view = nullptr;
  ASSERT_EQ(configure(opts(""), nullptr, &view), QEL_R_SUCCESS);
  // Without any of the options nothing is inherited: each list is built from its own default, so
  // the objects differ although both have the same two elements.
  EXPECT_NE(view->cache_acl, view->recursion_acl);
  EXPECT_EQ(view->cache_acl->length, 2u);
  EXPECT_EQ(view->recursion_acl->length, 2u);
  EXPECT_EQ(view->cache_acl->elements[0].type, dns_aclelementtype_localnets);
}

// The built-in view is configured against the file's global options but
// never gets recursion lists.
TEST_F(ViewConf, BuiltinViewHasNoRecursionLists) {
  const cfg_obj_t *config = parse(opts("allow-query-cache { 192.0.2.0/24; }; allow-recursion { any; };"));
  // The statement comes from the defaults tree and not from the test's file. configure() looks
  // names up in the file it parsed, so this test calls create_view and configure_view itself.
  const cfg_obj_t *builtin = viewstmt(ns_g_config, "_tarn");
  ASSERT_NE(builtin, nullptr);
  // The first round has a global allow-query-cache, which the built-in view takes over. The second
  // parses empty options, and the view then gets an explicit "none" list rather than a null
  // pointer.
  for (bool cacheopt : {true, false}) {
    if (!cacheopt) config = parse(opts(""));
    dns_view_t *view = nullptr;
    ASSERT_EQ(create_view(builtin, &newviews, &view), QEL_R_SUCCESS);
    ASSERT_EQ(configure_view(view, config, builtin, &newcaches, nullptr, ns_g_mctx, actx, false), QEL_R_SUCCESS);
    EXPECT_EQ(view->recursion_acl, nullptr);
    EXPECT_EQ(view->recursion_on_acl, nullptr);
    EXPECT_FALSE(view->recursion);
    if (cacheopt)
      EXPECT_GT(match(view->cache_acl, "192.0.2.1", &view->aclenv), 0);
    else
      EXPECT_TRUE(dns_acl_isnone(view->cache_acl));
    // Gives up the reference that create_view returned; dropnew() then gives up the one of the
    // list, so the next round can create a view of the same name again.
    dns_view_detach(&view);
    dropnew();
  }
}

TEST_F(ViewConf, DenyAnswerListsAndTables) {
  dns_view_t *view = nullptr;
  ASSERT_EQ(configure(opts("deny-answer-addresses { 10.0.0.0/8; } except-from { \"trusted.example\"; };"
                           "deny-answer-aliases { \"example.net\"; } except-from { \"ok.example.net\"; };"),
                      nullptr, &view),
            QEL_R_SUCCESS);
  EXPECT_GT(match(view->deny_answer_acl, "10.9.9.9", &view->aclenv), 0);
  dns_fixedname_t f;
  void *data = nullptr;
  for (auto [table, name] : {std::pair{view->deny_answer_except, "trusted.example."},
                             std::pair{view->deny_alias_names, "example.net."},
                             std::pair{view->deny_alias_except, "ok.example.net."}}) {
    ASSERT_NE(table, nullptr) << name;
    data = nullptr;
    // An exact hit must also deliver data, since the tree may hold nodes that exist only as
    // branching points between listed names.
    EXPECT_EQ(dns_rbt_findname(table, mkname(&f, name), 0, nullptr, &data), QEL_R_SUCCESS) << name;
    EXPECT_NE(data, nullptr);
  }
  // Below a listed name is a partial match, which the query engine uses.
  data = nullptr;
  EXPECT_EQ(dns_rbt_findname(view->deny_alias_names, mkname(&f, "a.example.net."), 0, nullptr, &data),
            DNS_R_PARTIALMATCH);

  // Not configured: no tables, and no AAAA filter although the defaults list one.
  dropnew();
  // An except-from table exists only where the clause was written. The alias table alone is made
  // here, and the three other pointers stay null, which is how later code can tell that there are
  // no exceptions.
  ASSERT_EQ(configure(opts("deny-answer-aliases { \"example.net\"; };"), nullptr, &view), QEL_R_SUCCESS);
  EXPECT_NE(view->deny_alias_names, nullptr);
  EXPECT_EQ(view->deny_alias_except, nullptr);
  EXPECT_EQ(view->deny_answer_except, nullptr);
  EXPECT_EQ(view->deny_answer_acl, nullptr);
  EXPECT_EQ(view->aaaa_filter_acl, nullptr);

  // A name given twice: the table is not left half built and the load fails.
  dropnew();
  std::string logged;
  // Names compare without regard to case, so the second entry collides with the first. The message
  // repeats it as it was written, with the capital A.
  EXPECT_EQ(configure_logged(opts("deny-answer-aliases { \"a.example\"; \"A.example\"; };"), nullptr, &view,
                             &logged),
            QEL_R_EXISTS);
  EXPECT_NE(logged.find("tarnsrv.conf:1: failed to add A.example for deny-answer-aliases: already exists"),
            std::string::npos)
      << logged;
  // The pointer is still usable after the failure, because configure() hands it out before
  // configure_view runs.
  EXPECT_EQ(view->deny_alias_names, nullptr);
}

TEST_F(ViewConf, RecordOrder) {
  dns_view_t *view = nullptr;
  ASSERT_EQ(configure(opts("rrset-order { class IN type A name \"fixed.example\" order fixed;"
                           " type MX order cyclic; order random; };"),
                      nullptr, &view),
            QEL_R_SUCCESS);
  dns_fixedname_t f;
  // The first rule that fits decides. An A query for fixed.example meets the first rule; AAAA for
  // the same name misses it by type, misses the MX rule too and ends at the last one, which has no
  // conditions and gives random.
  EXPECT_EQ(dns_order_find(view->order, mkname(&f, "fixed.example."), dns_rdatatype_a, dns_rdataclass_in),
            DNS_ORDER_FIXED);
  EXPECT_EQ(dns_order_find(view->order, mkname(&f, "fixed.example."), dns_rdatatype_aaaa, dns_rdataclass_in),
            DNS_ORDER_RANDOM);
  // "*" covers the root too, which a wildcard alone would not.
  EXPECT_EQ(dns_order_find(view->order, dns_rootname, dns_rdatatype_mx, dns_rdataclass_in), DNS_ORDER_CYCLIC);
  EXPECT_EQ(dns_order_find(view->order, mkname(&f, "mail.example."), dns_rdatatype_mx, dns_rdataclass_in),
            DNS_ORDER_CYCLIC);

  // Without rrset-order: random for everything, the root included.
  dropnew();
  ASSERT_EQ(configure(opts(""), nullptr, &view), QEL_R_SUCCESS);
  for (const char *n : {".", "www.example."})
    EXPECT_EQ(dns_order_find(view->order, mkname(&f, n), dns_rdatatype_a, dns_rdataclass_in), DNS_ORDER_RANDOM)
        << n;

  dropnew();
  std::string logged;
  // Only the fact of a failure is checked, along with the message; which result code an unknown
  // class gives is left open.
  EXPECT_NE(configure_logged(opts("rrset-order { class BOGUS order fixed; };"), nullptr, &view, &logged),
            QEL_R_SUCCESS);
  EXPECT_NE(logged.find("tarnsrv.conf:1: unknown class 'BOGUS'"), std::string::npos) << logged;
}

// Values as stored, clamps, and the warnings that do not fail the view.
TEST_F(ViewConf, OptionValues) {
  dns_view_t *view = nullptr;
  std::string logged;
  ASSERT_EQ(configure_logged(opts("max-ncache-ttl 1000000; max-udp-size 65535; preferred-glue AAAA;"
                                  "additional-from-cache no; additional-from-auth no; check-names response fail;"
                                  "transfer-format one-answer; filter-aaaa-on-v4 break-dnssec;"
                                  "root-delegation-only exclude { \"de\"; }; dnssec-enable no;"
                                  "max-cache-size 5000000000; minimal-responses yes; match-recursive-only yes;"
                                  "acache-enable yes; max-acache-size unlimited;"
                                  "sortlist { { 127.0.0.1; { 10.0.0.0/8; 192.0.2.0/24; }; }; };"),
                             nullptr, &view, &logged),
            QEL_R_SUCCESS);
  // 1000000 seconds is above the limit of seven days, 7 * 86400 = 604800, and is cut to it. The
  // UDP size is cut in the same way from 65535 to 4096.
  EXPECT_EQ(view->max_ncache_ttl, 604800u);
  EXPECT_EQ(view->max_udp_size, 4096);
  EXPECT_EQ(view->preferred_glue, dns_rdatatype_aaaa);
  // Both stay true although the options say "no": recursion is on in this load, so the request is
  // refused with a warning and the view still loads.
  EXPECT_TRUE(view->additional_from_cache);
  EXPECT_TRUE(view->additional_from_auth);
  EXPECT_TRUE(view->check_names);
  // The format is kept as a number: 0 for one-answer, and 1 in the next load, which does not set
  // it.
  EXPECT_EQ(view->transfer_format, 0u);
  EXPECT_EQ(view->aaaa_filter_mode, 2u);
  EXPECT_FALSE(view->dnssec_enable);
  EXPECT_TRUE(view->minimal_responses);
  EXPECT_TRUE(view->match_recursive_only);
  EXPECT_EQ(view->dst_port, 5300);
  EXPECT_NE(view->acache, nullptr);
  // The sortlist keeps its nesting: one entry, a client list with its ranks.
  ASSERT_NE(view->sortlist, nullptr);
  EXPECT_EQ(view->sortlist->length, 1u);
  EXPECT_EQ(view->sortlist->elements[0].type, dns_aclelementtype_nestedacl);
  dns_fixedname_t f;
  EXPECT_TRUE(dns_view_getrootdelonly(view));
  // With root-delegation-only set, any top-level name counts as delegation-only except those
  // excluded, so com. does and de. does not. The second load has no exclude list and there de.
  // counts as well.
  EXPECT_TRUE(dns_view_isdelegationonly(view, mkname(&f, "com.")));
  EXPECT_FALSE(dns_view_isdelegationonly(view, mkname(&f, "de.")));
  for (const char *text : {"tarnsrv.conf:1: 'additional-from-cache no' is only supported with 'recursion no'",
                           "tarnsrv.conf:1: 'additional-from-auth no' is only supported with 'recursion no'",
                           "tarnsrv.conf:1: 'max-cache-size 5000000000' is too large for this system; reducing "
                           "to 4294967295"})
    EXPECT_NE(logged.find(text), std::string::npos) << text << "\n" << logged;

  // The other side of each rule.
  dropnew();
  // With recursion off the same "no" is honoured without a warning. The UDP size is now below the
  // range, and 100 is raised to 512. additional-from-auth is not set and stays true, which shows
  // that the two options are separate.
  ASSERT_EQ(configure_logged(opts("recursion no; additional-from-cache no; max-udp-size 100;"
                                  "check-names response warn; root-delegation-only;"),
                             nullptr, &view, &logged),
            QEL_R_SUCCESS);
  EXPECT_FALSE(view->additional_from_cache);
  EXPECT_TRUE(view->additional_from_auth);
  EXPECT_EQ(logged.find("only supported"), std::string::npos) << logged;
  EXPECT_EQ(view->max_udp_size, 512);
  EXPECT_FALSE(view->check_names);
  EXPECT_EQ(view->preferred_glue, 0);
  EXPECT_EQ(view->transfer_format, 1u);
  EXPECT_EQ(view->aaaa_filter_mode, 0u);
  EXPECT_TRUE(dns_view_isdelegationonly(view, mkname(&f, "de.")));

  // Absent: root delegation-only off.
  dropnew();
  ASSERT_EQ(configure(opts(""), nullptr, &view), QEL_R_SUCCESS);
  EXPECT_FALSE(dns_view_getrootdelonly(view));
  EXPECT_EQ(view->acache, nullptr);
  EXPECT_EQ(view->sortlist, nullptr);
  // The default is three hours, 3 * 3600 = 10800, well below the limit of 604800 that the first
  // load ran into.
  EXPECT_EQ(view->max_ncache_ttl, 10800u);
  EXPECT_TRUE(view->dnssec_enable);
  // The zones' fall-backs: notify and forwarding from nobody, transfers to
  // anyone, no update list.
  EXPECT_TRUE(dns_acl_isnone(view->zone_notify_acl));
  EXPECT_TRUE(dns_acl_isnone(view->zone_forward_acl));
  EXPECT_TRUE(dns_acl_isany(view->zone_transfer_acl));
  EXPECT_EQ(view->zone_update_acl, nullptr);

  // A view's own value beats the global one.
  dropnew();
  ASSERT_EQ(configure(opts("max-udp-size 1400;") + "view \"v\" { max-udp-size 1232; };", "v", &view),
            QEL_R_SUCCESS);
  EXPECT_EQ(view->max_udp_size, 1232);

  // A sortlist nests three lists deep, no deeper.
  dropnew();
  EXPECT_NE(configure(opts("sortlist { { 127.0.0.1; { 10.0.0.0/8; { 192.0.2.0/24; }; }; }; };"), nullptr, &view),
            QEL_R_SUCCESS);
}

TEST_F(ViewConf, RateLimitSettings) {
  dns_view_t *view = nullptr;
  // One rate stands in the statement, and the checks below show where it spreads: the referral,
  // nodata, nxdomain and error rates take over the 5, while all-per-second stays 0. Slip 2 and
  // window 15 are defaults.
  ASSERT_EQ(configure(opts("rate-limit { responses-per-second 5; min-table-size 30000; };"), nullptr, &view),
            QEL_R_SUCCESS);
  ASSERT_NE(view->rrl, nullptr);
  const dns_rrl_t *rrl = view->rrl;
  for (const dns_rrl_rate_t *r : {&rrl->responses_per_second, &rrl->referrals_per_second, &rrl->nodata_per_second,
                                  &rrl->nxdomains_per_second, &rrl->errors_per_second})
    EXPECT_EQ(r->rate, 5) << r->str;
  EXPECT_EQ(rrl->all_per_second.rate, 0);
  EXPECT_EQ(rrl->slip.rate, 2);
  EXPECT_EQ(rrl->window, 15);
  EXPECT_EQ(rrl->max_entries, 30000);
  // A default prefix of 24 bits gives three bytes of ones. The IPv6 default is 56 bits, spread
  // over 32-bit words: the first word is full, the second has the remaining 24 ones, and the rest
  // are zero.
  EXPECT_EQ(rrl->ipv4_mask, 0xFFFFFF00u);
  EXPECT_EQ(rrl->ipv6_mask[0], 0xFFFFFFFFu);
  EXPECT_EQ(rrl->ipv6_mask[1], 0xFFFFFF00u);
  EXPECT_EQ(rrl->ipv6_mask[2], 0u);
  dropnew();
  ASSERT_EQ(configure(opts("rate-limit { ipv4-prefix-length 32; ipv6-prefix-length 64; };"), nullptr, &view),
            QEL_R_SUCCESS);
  EXPECT_EQ(view->rrl->ipv4_mask, 0xFFFFFFFFu);
  // 64 bits fill exactly two words, so the third must be zero; this is the case where a mask loop
  // could run one word too far.
  EXPECT_EQ(view->rrl->ipv6_mask[1], 0xFFFFFFFFu);
  EXPECT_EQ(view->rrl->ipv6_mask[2], 0u);
  dropnew();
  ASSERT_EQ(configure(opts(""), nullptr, &view), QEL_R_SUCCESS);
  // Without the statement there is no rate limiter at all, not one with default values.
  EXPECT_EQ(view->rrl, nullptr);
}

TEST_F(ViewConf, KeyRings) {
  // The session key goes into every view's ring, and again at a reload.
  dns_fixedname_t f;
  // The structure itself comes from ns_g_mctx because TearDown returns it there by size. The name
  // is then duplicated into it, since mkname's result sits in f, which is used again below for
  // other names.
  server->session_keyname = (dns_name_t *)qel_mem_get(ns_g_mctx, sizeof(dns_name_t));
  dns_name_init(server->session_keyname, nullptr);
  ASSERT_EQ(dns_name_dup(mkname(&f, "local-ddns."), ns_g_mctx, server->session_keyname), QEL_R_SUCCESS);
  const unsigned char secret[32] = {1, 2, 3};
  ASSERT_EQ(dns_tsigkey_create(server->session_keyname, dns_tsig_hmacsha256_name, secret, sizeof(secret), false,
                               nullptr, 0, 0, ns_g_mctx, nullptr, &server->sessionkey),
            QEL_R_SUCCESS);

  // One key at the top level, one inside view "a", none in "b". So "a" must end up with three keys
  // and "b" with two, the session key included. The capitals in "Top.Key" make sure that look-ups
  // by "top.key." work.
  const std::string text = opts("") +
                           "key \"Top.Key\" { algorithm hmac-sha1-80; secret \"c2VjcmV0MTIzNDU2\"; };\n"
                           "view \"a\" { key \"view.key\" { algorithm hmac-md5.sig-alg.reg.int; secret "
                           "\"c2VjcmV0MTIzNDU2\"; }; };\n"
                           "view \"b\" { };\n";
  // The second round repeats the load with the views of the first in service. Both views are
  // configured from one parsed tree, which is why the calls are made here and not through
  // configure(), which would parse once for each view.
  for (int load = 0; load < 2; load++) {
    const cfg_obj_t *config = parse(text);
    for (const char *name : {"a", "b"}) {
      const cfg_obj_t *vconfig = viewstmt(config, name);
      dns_view_t *view = nullptr;
      ASSERT_EQ(create_view(vconfig, &newviews, &view), QEL_R_SUCCESS);
      ASSERT_EQ(configure_view(view, config, vconfig, &newcaches, nullptr, ns_g_mctx, actx, true), QEL_R_SUCCESS);
      dns_tsigkey_t *key = nullptr;
      ASSERT_EQ(dns_tsigkey_find(&key, mkname(&f, "top.key."), nullptr, view->statickeys), QEL_R_SUCCESS);
      // The algorithm name ends in -80, which is the digest length in bits that must be kept with
      // the key.
      EXPECT_EQ(dst_key_getbits(key->key), 80);
      EXPECT_TRUE(dns_name_equal(&key->name, mkname(&f, "top.key.")));
      dns_tsigkey_detach(&key);
      ASSERT_EQ(dns_tsigkey_find(&key, server->session_keyname, nullptr, view->statickeys), QEL_R_SUCCESS);
      dns_tsigkey_detach(&key);
      // Both directions are checked at once: the look-up must succeed in "a" and fail in "b". In
      // "b" key stays null, having been cleared by the detach before, and the block below is
      // skipped.
      EXPECT_EQ(dns_tsigkey_find(&key, mkname(&f, "view.key."), nullptr, view->statickeys) == QEL_R_SUCCESS,
                std::string(name) == "a");
      if (key != nullptr) {
        EXPECT_EQ(key->algorithm, dns_tsig_hmacmd5_name);
        dns_tsigkey_detach(&key);
      }
      ASSERT_NE(view->dynamickeys, nullptr);
      dns_view_detach(&view);
    }
    // The generated keys of the previous view stay with the new one.
    dns_tsigkeyring_t *before = newviews.head->dynamickeys;
    swap();
    if (load == 1) EXPECT_EQ(server->viewlist.head->dynamickeys, before);
    if (load == 0) {
      const cfg_obj_t *again = parse(text);
      dns_view_t *view = nullptr;
      ASSERT_EQ(create_view(viewstmt(again, "a"), &newviews, &view), QEL_R_SUCCESS);
      ASSERT_EQ(configure_view(view, again, viewstmt(again, "a"), &newcaches, nullptr, ns_g_mctx, actx, true),
                QEL_R_SUCCESS);
      // A trial reload of view "a" alone, with the first load in service. It must attach the very
      // ring object of the server's view of that name, otherwise keys negotiated earlier would be
      // lost at a reload. The trial is then dropped, so the second round starts from empty lists.
      EXPECT_EQ(view->dynamickeys, server->viewlist.head->dynamickeys);
      dns_view_detach(&view);
      dropnew();
    }
  }
}

TEST_F(ViewConf, KeyFailures) {
  struct Case {
    const char *keys;
    qel_result_t result;
    std::vector<const char *> texts;
  } cases[] = {
      {"key \"k\" { algorithm hmac-sha999; secret \"c2VjcmV0\"; };", DNS_R_BADALG,
       {"tarnsrv.conf:2: key 'k': has a unsupported algorithm 'hmac-sha999'",
        "tarnsrv.conf:2: configuring key 'k': bad algorithm"}},
      {"key \"k\" { algorithm hmac-sha256; secret \"not*base64\"; };", QEL_R_BADBASE64,
       {"tarnsrv.conf:2: configuring key 'k': "}},
      {"key \"k\" { algorithm hmac-sha256; secret \"c2VjcmV0\"; };\nview \"v\" { key \"K\" { algorithm "
       "hmac-sha256; secret \"c2VjcmV0\"; }; };",
       QEL_R_EXISTS, {"tarnsrv.conf:3: configuring key 'K': already exists"}},
  };
  for (const Case &c : cases) {
    dropnew();
    std::string text = opts("") + c.keys + "\nview \"v\" { };\n";
    // The third case brings its own view statement. Adding the empty "v" as well would define the
    // view twice, so the text is built without it.
    if (std::string(c.keys).find("view") != std::string::npos) text = opts("") + c.keys + "\n";
    dns_view_t *view = nullptr;
    std::string logged;
    EXPECT_EQ(configure_logged(text, "v", &view, &logged), c.result) << c.keys;
    for (const char *t : c.texts) EXPECT_NE(logged.find(t), std::string::npos) << t << "\n" << logged;
    // A ring is attached to the view only when all its keys were accepted, so after a failure
    // there is no ring with only some of the keys in it.
    EXPECT_EQ(view->statickeys, nullptr);
  }
  // The decoded secret buffer is three quarters of the text: 24 characters
  // give 18 bytes, enough for a secret of exactly that size.
  const cfg_obj_t *config = parse(opts("") +
                                  "key \"k\" { algorithm hmac-sha256; secret \"MTIzNDU2Nzg5MDEyMzQ1Njc4\"; };\n");
  dns_tsigkeyring_t *ring = nullptr;
  ASSERT_EQ(ns_tsigkeyring_fromconfig(config, nullptr, ns_g_mctx, &ring), QEL_R_SUCCESS);
  dns_tsigkeyring_detach(&ring);
}

// Zone statements that view configuration refuses itself, and the
// statements of later waves.
TEST_F(ViewConf, ZoneStatementRefusals) {
  // All names in this file except the address are relative, so it fits a zone of any name; the
  // same file serves several zones below.
  std::string zonefile = write("ex.db", "$TTL 300\n@ SOA ns h 1 2 3 4 5\n@ NS ns\nns A 192.0.2.1\n");
  std::string hints = write("hints.db", ". 3600 NS a.root.\na.root. 3600 A 192.0.2.53\n");
  struct Case {
    std::string text;  // after one line of options
    const char *view;
    qel_result_t result;
    const char *message;
    const char *options = "";
  } cases[] = {
      {"view \"v\" chaos {\nzone \"z\" in { type master; file \"x\"; }; };", "v", QEL_R_FAILURE,
       "tarnsrv.conf:3: zone 'z': wrong class for view 'v'"},
      {"zone \"z\" in { type master; file \"x\"; };\nzone \"y\" chaos { type hint; file \"x\"; };", nullptr,
       QEL_R_FAILURE, "tarnsrv.conf:3: zone 'y': wrong class for view '<default view>'"},
      {"\nzone \"z\" { file \"x\"; };", nullptr, QEL_R_FAILURE, "tarnsrv.conf:3: zone 'z' 'type' not specified"},
      {"zone \".\" {\n type hint; };", nullptr, QEL_R_FAILURE, "tarnsrv.conf:2: zone '.': 'file' not specified"},
      {"zone \".\" {\n type hint; file \"" + dir + "/missing.db\"; };", nullptr, QEL_R_FILENOTFOUND,
       "could not configure root hints from '"},
      {"zone \"example\" { type master; file \"" + zonefile + "\"; };\nzone \"EXAMPLE.\" { type master; file \"" +
           zonefile + "\"; };",
       nullptr, QEL_R_EXISTS, "tarnsrv.conf:3: zone 'EXAMPLE.' already exists"},
      {"zone \".\" { type redirect; file \"x\"; };\nzone \"r\" {\n type redirect; file \"x\"; };", nullptr,
       QEL_R_EXISTS, "tarnsrv.conf:3: redirect zone already exists"},
      {"view \"v\" {\n response-policy { zone \"rpz\"; }; };", "v", QEL_R_NOTFOUND,
       "tarnsrv.conf:3: 'rpz' is not a master or slave zone"},
      {"view \"v\" {\n response-policy { zone \"rpz\"; };\n zone \"rpz\" { type stub; masters { 127.0.0.1; }; }; };",
       "v", QEL_R_NOTFOUND, "tarnsrv.conf:3: 'rpz' is not a master or slave zone"},
      {"view \"v\" {\n response-policy { zone \"rpz\"; zone \"RPZ.\"; };\n zone \"rpz\" { type master; file \"" +
           zonefile + "\"; }; };",
       "v", DNS_R_DUPLICATE, "tarnsrv.conf:3: duplicate 'RPZ.'"},
      {"view \"v\" {\n response-policy { zone \".\"; }; };", "v", DNS_R_EMPTYLABEL,
       "tarnsrv.conf:3: invalid zone name '.'"},
      {"view \"v\" {\n response-policy { zone \"rpz\"; };\n zone \"rpz\" { type master; database \"_builtin empty\"; }; };",
       "v", QEL_R_NOTIMPLEMENTED,
       "zone 'rpz': incompatible masterfile-format or database for a response policy zone"},
      {"view \"v\" { };\n", "v", QEL_R_RANGE, "tarnsrv.conf:1: window 0 < 1 or > 3600", "rate-limit { window 0; };"},
      {"view \"v\" {\n rate-limit { slip 11; }; };\n", "v", QEL_R_RANGE, "tarnsrv.conf:3: slip 11 > 10"},
      {"dlz \"d\" {\n database \"nosuch x.so\"; };", nullptr, QEL_R_NOTFOUND, "unknown DLZ driver 'nosuch'"},
  };
  for (const Case &c : cases) {
    // A refused configuration still leaves its view on the new list, as create_view put it there.
    // Without this the next row would find a view of the same name.
    dropnew();
    dns_view_t *view = nullptr;
    std::string logged;
    EXPECT_EQ(configure_logged(opts(c.options) + c.text, c.view, &view, &logged), c.result) << c.text;
    EXPECT_NE(logged.find(c.message), std::string::npos) << c.message << "\n" << logged;
  }

  // Accepted: a non-root hint zone (with a warning), root hints from a
  // file, the same zone in two views, forward and delegation-only zones.
  dropnew();
  dns_view_t *view = nullptr;
  std::string logged;
  // (Without the automatic empty zones, so that the count is the configured zones'.)
  std::string good = opts("empty-zones-enable no;") + "view \"a\" {\n zone \"example\" { type hint; file \"x\"; };\n zone \".\" { type "
                                "hint; file \"" +
                     hints + "\"; };\n zone \"f.example\" { type forward; forwarders { 127.0.0.1; }; };\n"
                             " zone \"d.example\" { type delegation-only; };\n zone \"m.example\" { type master; "
                             "file \"" +
                     zonefile + "\"; }; };\nview \"b\" { zone \"m.example\" { type master; file \"" + zonefile +
                     "\"; }; };\n";
  ASSERT_EQ(configure_logged(good, "a", &view, &logged), QEL_R_SUCCESS) << logged;
  EXPECT_NE(logged.find("tarnsrv.conf:3: ignoring non-root hint zone 'example'"), std::string::npos) << logged;
  EXPECT_NE(view->hints, nullptr);
  dns_fixedname_t f;
  EXPECT_TRUE(dns_view_isdelegationonly(view, mkname(&f, "d.example.")));
  // Five zone statements, but one zone in the table: the two hint zones, the forward zone and the
  // delegation-only zone are kept elsewhere in the view or ignored, and only the master zone is
  // served.
  EXPECT_EQ(dns_zt_count(dns_view_zonetable(view)), 1u);
  // No dropnew() before this, so view "a" with its m.example is still on the new list. The same
  // zone name and file in a second view of the same load must be accepted.
  ASSERT_EQ(configure(good, "b", &view), QEL_R_SUCCESS);
  EXPECT_EQ(dns_zt_count(dns_view_zonetable(view)), 1u);
}

// A reload keeps the zone object of an unchanged statement and replaces the
// one whose type changed.
TEST_F(ViewConf, ReloadKeepsUnchangedZones) {
  std::string zonefile = write("ex.db", "$TTL 300\n@ SOA ns h 1 2 3 4 5\n@ NS ns\nns A 192.0.2.1\n");
  // Only the type word of changed.example varies between loads. The masters are written for both
  // types, so that nothing else in the statement differs. The second argument puts extra
  // statements at the start of the view.
  auto text = [&](const char *ttype, const char *more = "") {
    return opts("") + "view \"v\" { " + more + " zone \"kept.example\" { type master; file \"" + zonefile +
           "\"; }; zone \"changed.example\" { type " + ttype + "; file \"" + zonefile +
           "\"; masters { 127.0.0.1; }; }; zone \"signed.example\" { type master; file \"" + zonefile +
           "\"; inline-signing yes; }; };\n";
  };
  dns_fixedname_t f1, f2;
  dns_name_t *kept = mkname(&f1, "kept.example."), *changed = mkname(&f2, "changed.example.");
  dns_view_t *view = nullptr;
  ASSERT_EQ(configure(text("master"), "v", &view), QEL_R_SUCCESS);
  dns_zone_t *kept1 = nullptr, *changed1 = nullptr;
  // The look-up attaches a reference, which is kept across the reload on purpose. While it is held
  // the old object cannot be freed, so the later test for different pointers cannot be fooled by a
  // new zone placed at the same address.
  ASSERT_EQ(dns_view_findzone(view, kept, &kept1), QEL_R_SUCCESS);
  ASSERT_EQ(dns_view_findzone(view, changed, &changed1), QEL_R_SUCCESS);
  dns_zone_t *signed1 = nullptr, *rawbefore = nullptr;
  {
    dns_fixedname_t f;
    ASSERT_EQ(dns_view_findzone(view, mkname(&f, "signed.example."), &signed1), QEL_R_SUCCESS);
  }
  dns_zone_getraw(signed1, &rawbefore);
  ASSERT_NE(rawbefore, nullptr);
  EXPECT_EQ(dns_zone_getview(rawbefore), view);
  // From here on the first load counts as the one in service, and its zones are the candidates for
  // reuse in the next configure().
  swap();

  ASSERT_EQ(configure(text("slave"), "v", &view), QEL_R_SUCCESS);
  dns_zone_t *kept2 = nullptr, *changed2 = nullptr;
  ASSERT_EQ(dns_view_findzone(view, kept, &kept2), QEL_R_SUCCESS);
  ASSERT_EQ(dns_view_findzone(view, changed, &changed2), QEL_R_SUCCESS);
  // Same statement, same object; the changed type forces a new one. The kept zone must also point
  // to the new view already, before the swap.
  EXPECT_EQ(kept1, kept2);
  EXPECT_NE(changed1, changed2);
  EXPECT_EQ(dns_zone_getview(kept2), view);
  // An inline-signing pair is kept as a pair and moves to the new view.
  dns_fixedname_t f3;
  dns_zone_t *signed2 = nullptr, *raw2 = nullptr;
  ASSERT_EQ(dns_view_findzone(view, mkname(&f3, "signed.example."), &signed2), QEL_R_SUCCESS);
  dns_zone_getraw(signed2, &raw2);
  ASSERT_NE(raw2, nullptr);
  EXPECT_EQ(dns_zone_getview(raw2), view);
  EXPECT_EQ(raw2, rawbefore);
  dns_zone_detach(&raw2);
  dns_zone_detach(&signed2);
  swap();
  // The old views are gone; the kept zone still serves the new one.
  EXPECT_EQ(dns_zone_getview(kept2), server->viewlist.head);
  // These references kept the zones alive beyond their views. They have to be given back before
  // the shutdown of the zone manager in TearDown.
  for (dns_zone_t **z : {&kept1, &kept2, &changed1, &changed2, &signed1, &rawbefore}) dns_zone_detach(z);

  // A load that fails after taking the zone over gives it back.
  dns_view_t *old = server->viewlist.head;
  // Taken again because all earlier references are gone; kept1 is now the zone as the current
  // server view holds it.
  ASSERT_EQ(dns_view_findzone(old, kept, &kept1), QEL_R_SUCCESS);
  // The type changes back to a slave and an unknown class makes the load fail. The next check
  // shows that the kept zone had been moved to the new view by then, so the failure comes after
  // the zones were handled.
  EXPECT_NE(configure(text("slave", "rrset-order { class BOGUS order fixed; };"), "v", &view), QEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getview(kept1), view);
  // Walks the views in service and points their zones back to them. Without it a zone of the
  // running server would go on referring to a view that is about to be dropped.
  configure_view_revert(&server->viewlist);
  EXPECT_EQ(dns_zone_getview(kept1), old);
  dns_zone_detach(&kept1);
}

// Empty zones across reloads: an unchanged load keeps the zone objects
// (the delegating one with its in-memory records), a changed empty-server
// makes new ones.
TEST_F(ViewConf, EmptyZonesKeptAcrossReloads) {
  std::string zonefile = write("ex.db", "$TTL 300\n@ SOA ns h 1 2 3 4 5\n@ NS ns\nns A 192.0.2.1\n");
  // The configured zone lies below 10.in-addr.arpa, one of the automatic empty zones. That empty
  // zone therefore needs a delegation for it, unlike 168.192.in-addr.arpa, which has nothing
  // configured below it. The parameter hides the fixture's server member inside this lambda.
  auto text = [&](const char *server) {
    return opts(std::string("empty-zones-enable yes; ") + server) + "zone \"1.10.in-addr.arpa\" { type master; file \"" +
           zonefile + "\"; };\n";
  };
  dns_fixedname_t f1, f2, f3;
  dns_name_t *ten = mkname(&f1, "10.in-addr.arpa."), *sub = mkname(&f2, "1.10.in-addr.arpa.");
  dns_name_t *plain = mkname(&f3, "168.192.in-addr.arpa.");
  // The ASSERT macros return from the lambda only, not from the test. The zones found carry
  // references, which are all detached at the end.
  auto zones = [&](dns_view_t *view, dns_zone_t **delegating, dns_zone_t **builtin) {
    ASSERT_EQ(dns_view_findzone(view, ten, delegating), QEL_R_SUCCESS);
    ASSERT_EQ(dns_view_findzone(view, plain, builtin), QEL_R_SUCCESS);
  };
  // The delegating zone's records: SOA and NS at the apex, NS to "." at the sub-zone.
  auto check_records = [&](dns_zone_t *zone, const char *server = "10.IN-ADDR.ARPA") {
    // Without an empty-server option the name server of the zone is the zone's own name, hence the
    // default argument. Names are formatted without the final dot, except for the root, which
    // prints as ".".
    dns_db_t *db = nullptr;
    ASSERT_EQ(dns_zone_getdb(zone, &db), QEL_R_SUCCESS);
    dns_dbversion_t *version = nullptr;
    dns_db_currentversion(db, &version);
    for (auto [owner, type] : {std::pair{ten, dns_rdatatype_soa}, std::pair{ten, dns_rdatatype_ns},
                               std::pair{sub, dns_rdatatype_ns}}) {
      dns_dbnode_t *node = nullptr;
      ASSERT_EQ(dns_db_findnode(db, owner, false, &node), QEL_R_SUCCESS);
      dns_rdataset_t set;
      dns_rdataset_init(&set);
      EXPECT_EQ(dns_db_findrdataset(db, node, version, type, 0, 0, &set, nullptr), QEL_R_SUCCESS);
      // EXPECT lets the test go on after a failed look-up, so the set is read and disassociated
      // only when it is really bound to records.
      if (dns_rdataset_isassociated(&set)) {
        EXPECT_EQ(set.ttl, 86400u);
        if (type == dns_rdatatype_ns) {
          ASSERT_EQ(dns_rdataset_first(&set), QEL_R_SUCCESS);
          dns_rdata_t rdata = DNS_RDATA_INIT;
          dns_rdataset_current(&set, &rdata);
          qel_region_t r;
          dns_rdata_toregion(&rdata, &r);
          dns_name_t target;
          dns_name_init(&target, nullptr);
          // The data of an NS record is nothing but a name in wire form, so the whole region can
          // be read as one. The name points into the set's memory and must be formatted before the
          // set is disassociated.
          dns_name_fromregion(&target, &r);
          char buf[DNS_NAME_FORMATSIZE];
          dns_name_format(&target, buf, sizeof(buf));
          EXPECT_STREQ(buf, owner == sub ? "." : server);
        }
        dns_rdataset_disassociate(&set);
      }
      dns_db_detachnode(db, &node);
    }
    // Nothing was changed, so the version is closed without a commit. Nodes, version and database
    // are released in that order, each before the thing it belongs to.
    dns_db_closeversion(db, &version, false);
    dns_db_detach(&db);
  };
  dns_view_t *view = nullptr;
  ASSERT_EQ(configure(text(""), nullptr, &view), QEL_R_SUCCESS);
  dns_zone_t *d1 = nullptr, *b1 = nullptr;
  zones(view, &d1, &b1);
  check_records(d1);
  swap();
  ASSERT_EQ(configure(text(""), nullptr, &view), QEL_R_SUCCESS);
  dns_zone_t *d2 = nullptr, *b2 = nullptr;
  zones(view, &d2, &b2);
  EXPECT_EQ(d1, d2);
  EXPECT_EQ(b1, b2);
  check_records(d2);
  swap();
  ASSERT_EQ(configure(text("empty-server \"ns.example\";"), nullptr, &view), QEL_R_SUCCESS);
  dns_zone_t *d3 = nullptr, *b3 = nullptr;
  zones(view, &d3, &b3);
  // The driver zone is new; the in-memory one keeps its object and takes the new records.
  EXPECT_NE(b3, b2);
  EXPECT_EQ(d3, d2);
  check_records(d3, "ns.example");
  char **argv = nullptr;
  // The arguments come back as one allocation, freed with a single call below. The third holds the
  // server name in full, with the dot that formatted names lack.
  ASSERT_EQ(dns_zone_getdbtype(b3, &argv, ns_g_mctx), QEL_R_SUCCESS);
  EXPECT_STREQ(argv[2], "ns.example.");
  qel_mem_free(ns_g_mctx, argv);
  for (dns_zone_t **z : {&d1, &b1, &d2, &b2, &d3, &b3}) dns_zone_detach(z);
}

// DNS64: the view's entries in statement order, a reverse zone per prefix
// (none where the view serves a zone of that name), the log lines.
TEST_F(ViewConf, Dns64EntriesAndReverseZones) {
  // The name server is written as an absolute name outside the zone, so the file needs no address
  // record for it.
  std::string zonefile = write("rev.db", "$TTL 300\n@ SOA ns h 1 2 3 4 5\n@ NS ns.example.\n");
  std::string text = opts("empty-zones-enable no;") +
                     "view \"v\" {\n dns64 64:ff9b::/96 { clients { 127.0.0.2; }; break-dnssec yes; };\n"
                     " dns64 2001:db8:64::/48 { suffix ::1; };\n dns64 2001:db8::/32 { };\n"
                     " dns64-server \"ns.example.\"; dns64-contact \"hostmaster.example.\";\n"
                     " zone \"8.b.d.0.1.0.0.2.ip6.arpa\" { type master; file \"" + zonefile + "\"; }; };\n";
  dns_view_t *view = nullptr;
  std::string logged;
  ASSERT_EQ(configure_logged(text, "v", &view, &logged), QEL_R_SUCCESS) << logged;
  EXPECT_EQ(view->dns64_count, 3u);
  std::vector<unsigned int> lengths;
  for (const dns_dns64_t *e = dns_dns64_first(view); e != nullptr; e = dns_dns64_next(e))
    lengths.push_back(e->prefixlen);
  // The order is that of the statements. 96, 48, 32 happens to be falling prefix length too, so a
  // row moved here would have to move in the list as well.
  EXPECT_EQ(lengths, (std::vector<unsigned int>{96, 48, 32}));
  EXPECT_NE(dns_dns64_first(view)->clients, nullptr);
  EXPECT_EQ(dns_dns64_first(view)->flags, (unsigned int)DNS_DNS64_BREAK_DNSSEC);

  // One label for each four bits of the prefix, last first. 96 bits make 24 labels: sixteen zeros
  // for the empty groups, then ff9b and 0064 backwards. The /48 below makes 12 labels, from 2001,
  // 0db8 and 0064.
  const char *rev96 = "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.b.9.f.f.4.6.0.0.ip6.arpa.";
  const char *rev48 = "4.6.0.0.8.b.d.0.1.0.0.2.ip6.arpa.";
  EXPECT_NE(logged.find(std::string("dns64 reverse zone: view v: ") + rev96), std::string::npos) << logged;
  EXPECT_NE(logged.find(std::string("dns64 reverse zone: view v: ") + rev48), std::string::npos) << logged;
  // The /32 has a reverse zone configured by hand, so none is generated and no line may be logged
  // for it.
  EXPECT_EQ(logged.find("dns64 reverse zone: view v: 8.b.d.0.1.0.0.2.ip6.arpa."), std::string::npos) << logged;
  dns_fixedname_t f;
  dns_zone_t *zone = nullptr;
  ASSERT_EQ(dns_view_findzone(view, mkname(&f, rev96), &zone), QEL_R_SUCCESS);
  char **argv = nullptr;
  ASSERT_EQ(dns_zone_getdbtype(zone, &argv, ns_g_mctx), QEL_R_SUCCESS);
  // A generated zone is known by its database type. The server and contact given in the view
  // follow as arguments, which is how the zone's records get their names.
  EXPECT_STREQ(argv[0], "_dns64");
  EXPECT_STREQ(argv[2], "ns.example.");
  EXPECT_STREQ(argv[3], "hostmaster.example.");
  qel_mem_free(ns_g_mctx, argv);
  EXPECT_EQ(dns_zone_gettype(zone), dns_zone_master);
  dns_zone_detach(&zone);
  // The operator's zone for the /32 stays the configured one.
  ASSERT_EQ(dns_view_findzone(view, mkname(&f, "8.b.d.0.1.0.0.2.ip6.arpa."), &zone), QEL_R_SUCCESS);
  // A file name shows that this is the zone from the statement and that it was not replaced by a
  // generated one.
  EXPECT_NE(dns_zone_getfile(zone), nullptr);
  dns_zone_detach(&zone);

  // The default view's line names no view.
  dropnew();
  ASSERT_EQ(configure_logged(opts("empty-zones-enable no; dns64 64:ff9b::/96 { };"), nullptr, &view, &logged),
            QEL_R_SUCCESS)
      << logged;
  EXPECT_NE(logged.find(std::string("dns64 reverse zone: ") + rev96), std::string::npos) << logged;
  EXPECT_EQ(view->dns64_count, 1u);
}

// server statements as peers: clamps, the sources of the prefix's family,
// the view's own statements instead of the top level's, longest prefix.
TEST_F(ViewConf, Peers) {
  dns_view_t *view = nullptr;
  const std::string top = opts("") +
                          "server 192.0.2.0/24 { edns-udp-size 100; max-udp-size 9000; transfer-format one-answer;"
                          " provide-ixfr no; keys \"k.example\"; };\n"
                          "server 192.0.2.1 { transfers 7; };\n"
                          "server 2001:db8::/32 { transfer-source 192.0.2.9; transfer-source-v6 2001:db8::9 port 5300;"
                          " notify-source-v6 2001:db8::8; query-source-v6 address 2001:db8::7; };\n";
  ASSERT_EQ(configure(top, nullptr, &view), QEL_R_SUCCESS);
  ASSERT_NE(view->peers, nullptr);
  // view is captured by reference, so after a later configure() the same lambda asks the peers of
  // the new view.
  auto peer_for = [&](const char *text, dns_peer_t **peerp) {
    qel_netaddr_t na;
    qel_sockaddr_t sa;
    EXPECT_EQ(qel_sockaddr_fromtext(&sa, text, 0), QEL_R_SUCCESS) << text;
    qel_netaddr_fromsockaddr(&na, &sa);
    return dns_peerlist_peerbyaddr(view->peers, &na, peerp);
  };
  dns_peer_t *peer = nullptr;
  ASSERT_EQ(peer_for("192.0.2.5", &peer), QEL_R_SUCCESS);
  std::uint16_t size = 0;
  EXPECT_EQ(dns_peer_getudpsize(peer, &size), QEL_R_SUCCESS);
  EXPECT_EQ(size, 512);
  EXPECT_EQ(dns_peer_getmaxudp(peer, &size), QEL_R_SUCCESS);
  EXPECT_EQ(size, 4096);
  dns_transfer_format_t format = dns_many_answers;
  EXPECT_EQ(dns_peer_gettransferformat(peer, &format), QEL_R_SUCCESS);
  EXPECT_EQ(format, dns_one_answer);
  bool provide = true;
  EXPECT_EQ(dns_peer_getprovideixfr(peer, &provide), QEL_R_SUCCESS);
  EXPECT_FALSE(provide);
  const dns_name_t *key = nullptr;
  EXPECT_EQ(dns_peer_getkey(peer, &key), QEL_R_SUCCESS);
  dns_fixedname_t f;
  EXPECT_TRUE(dns_name_equal(key, mkname(&f, "k.example.")));
  std::uint32_t transfers = 0;
  // An option that the statement does not name is reported as not found, not as some default, so
  // the caller can fall back to the view's own setting.
  EXPECT_EQ(dns_peer_gettransfers(peer, &transfers), QEL_R_NOTFOUND);
  dns_peer_detach(&peer);
  // The /32 is the longer prefix and sets only what it names.
  ASSERT_EQ(peer_for("192.0.2.1", &peer), QEL_R_SUCCESS);
  EXPECT_EQ(dns_peer_gettransfers(peer, &transfers), QEL_R_SUCCESS);
  EXPECT_EQ(transfers, 7u);
  EXPECT_EQ(dns_peer_gettransferformat(peer, &format), QEL_R_NOTFOUND);
  dns_peer_detach(&peer);
  // An IPv6 prefix takes the -v6 sources only.
  ASSERT_EQ(peer_for("2001:db8::1", &peer), QEL_R_SUCCESS);
  qel_sockaddr_t src;
  // The statement gives both an IPv4 and an IPv6 transfer source. For a peer with an IPv6 prefix
  // only the second can be used, and its port, 5300, is kept with the address.
  ASSERT_EQ(dns_peer_gettransfersource(peer, &src), QEL_R_SUCCESS);
  EXPECT_EQ(qel_sockaddr_pf(&src), AF_INET6);
  EXPECT_EQ(qel_sockaddr_getport(&src), 5300);
  EXPECT_EQ(dns_peer_getnotifysource(peer, &src), QEL_R_SUCCESS);
  EXPECT_EQ(dns_peer_getquerysource(peer, &src), QEL_R_SUCCESS);
  EXPECT_EQ(qel_sockaddr_pf(&src), AF_INET6);
  dns_peer_detach(&peer);
  EXPECT_EQ(peer_for("198.51.100.1", &peer), QEL_R_NOTFOUND);

  // A view with statements of its own uses only those.
  dropnew();
  ASSERT_EQ(configure(top + "view \"v\" { server 198.51.100.0/24 { bogus yes; }; };\n", "v", &view),
            QEL_R_SUCCESS);
  EXPECT_EQ(peer_for("192.0.2.5", &peer), QEL_R_NOTFOUND);
  ASSERT_EQ(peer_for("198.51.100.1", &peer), QEL_R_SUCCESS);
  bool bogus = false;
  EXPECT_EQ(dns_peer_getbogus(peer, &bogus), QEL_R_SUCCESS);
  EXPECT_TRUE(bogus);
  dns_peer_detach(&peer);

  // A key name that does not parse fails the view.
  dropnew();
  // Two dots in a row make an empty label, which is not a valid name.
  EXPECT_NE(configure(opts("") + "server 192.0.2.1 { keys \"bad..name\"; };\n", nullptr, &view), QEL_R_SUCCESS);
}

// Forwarding entries of forward zones and of other zones' forwarders: the
// policy, the ports (the configured DNS port, the list's, the address's,
// or -p in slimr-only mode) and the refusals.
TEST_F(ViewConf, ForwardingTable) {
  std::string zonefile = write("ex.db", "$TTL 300\n@ SOA ns h 1 2 3 4 5\n@ NS ns\nns A 192.0.2.1\n");
  // Ports are picked from the closest place: an address's own port 99 beats all, then the port of
  // the list, 7, then the DNS port from the options, 5300. In slimrd mode the command-line port
  // 5399 takes the place of the last one.
  struct Case {
    std::string zone;  // the zone's options
    qel_result_t result;
    int policy;                      // -1: no entry
    std::vector<std::string> addrs;  // "address#port"
    const char *message;
    bool slimrd = false;
  } cases[] = {
      {"type forward; forwarders { 192.0.2.1; 192.0.2.2 port 99; };", QEL_R_SUCCESS, dns_fwdpolicy_first,
       {"192.0.2.1#5300", "192.0.2.2#99"}, nullptr},
      {"type forward; forward only; forwarders port 7 { 192.0.2.1; };", QEL_R_SUCCESS, dns_fwdpolicy_only,
       {"192.0.2.1#7"}, nullptr},
      {"type forward; forward first; forwarders { 192.0.2.1; };", QEL_R_SUCCESS, dns_fwdpolicy_first,
       {"192.0.2.1#5300"}, nullptr},
      {"type forward; forward only; forwarders { };", QEL_R_SUCCESS, dns_fwdpolicy_none, {},
       "tarnsrv.conf:3: no forwarders seen; disabling forwarding"},
      {"type forward; forward only;", QEL_R_SUCCESS, dns_fwdpolicy_none, {},
       "tarnsrv.conf:3: no forwarders seen; disabling forwarding"},
      {"type forward;", QEL_R_SUCCESS, dns_fwdpolicy_none, {}, nullptr},
      {"type forward; forwarders { 192.0.2.1; };", QEL_R_SUCCESS, dns_fwdpolicy_first, {"192.0.2.1#5399"},
       nullptr, true},
      {"type master; file \"" + zonefile + "\"; forward only; forwarders { 192.0.2.1; };", QEL_R_SUCCESS,
       dns_fwdpolicy_only, {"192.0.2.1#5300"}, nullptr},
      {"type master; file \"" + zonefile + "\"; forwarders port 70000 { 192.0.2.1; };", QEL_R_RANGE, -1, {},
       "tarnsrv.conf:3: port '70000' out of range"},
  };
  for (const Case &c : cases) {
    dropnew();
    // These are process-wide settings. They are put back right after the call, before any ASSERT
    // could leave the test and carry them over into the next one.
    ns_g_slimrdonly = c.slimrd;
    ns_g_port = c.slimrd ? 5399 : 0;
    dns_view_t *view = nullptr;
    std::string logged;
    qel_result_t result =
        configure_logged(opts("") + "zone \"f.example\" {\n " + c.zone + " };\n", nullptr, &view, &logged);
    ns_g_slimrdonly = false;
    ns_g_port = 0;
    EXPECT_EQ(result, c.result) << c.zone << "\n" << logged;
    if (c.message != nullptr) EXPECT_NE(logged.find(c.message), std::string::npos) << c.message << "\n" << logged;
    // Rows without a message must be silent about forwarding. This matters for a bare "type
    // forward;", which also ends with the policy "none" but says nothing, whereas "forward only"
    // without addresses warns.
    if (c.message == nullptr) EXPECT_EQ(logged.find("forward"), std::string::npos) << logged;
    // The port 70000 does not fit into 16 bits and fails the load. The view is still there to look
    // at, and no table must have been attached.
    if (c.policy < 0) {
      EXPECT_EQ(view->fwdtable, nullptr) << c.zone;
      continue;
    }
    dns_fixedname_t f;
    dns_forwarders_t *fwd = nullptr;
    ASSERT_NE(view->fwdtable, nullptr) << c.zone;
    // The look-up uses a name below the zone, as a real query would. The partial match is the
    // success case here: the entry of f.example covers everything under it.
    ASSERT_EQ(dns_fwdtable_find(view->fwdtable, mkname(&f, "www.f.example."), &fwd), DNS_R_PARTIALMATCH) << c.zone;
    EXPECT_EQ((int)fwd->fwdpolicy, c.policy) << c.zone;
    std::vector<std::string> addrs;
    for (const qel_sockaddr_t &sa : fwd->addrs) {
      char buf[QEL_SOCKADDR_FORMATSIZE];
      qel_sockaddr_format(&sa, buf, sizeof(buf));
      addrs.push_back(buf);
    }
    EXPECT_EQ(addrs, c.addrs) << c.zone;
  }
}

// Reuse across a reload and sharing within a load, by the setting that
// differs: the cache settings of the view decide both, cleaning interval and
// size only sharing (a reused cache simply takes the new ones).
TEST_F(ViewConf, CacheReuseAndSharing) {
  struct Case {
    const char *option;  // set in the second view (or the second load)
    bool reusable;
    bool sharable;
  } cases[] = {
      {"", true, true},
      {"check-names response fail;", false, false},
      {"dnssec-accept-expired yes;", false, false},
      {"dnssec-validation no;", false, false},
      {"max-cache-ttl 60;", false, false},
      {"max-ncache-ttl 60;", false, false},
      {"zero-no-soa-ttl-cache yes;", false, false},
      {"cleaning-interval 5;", true, false},
      {"max-cache-size 1000000;", true, false},
  };
  qel_log_setdebuglevel(ns_g_lctx, 3);
  for (const Case &c : cases) {
    // Across a reload.
    dropnew();
    // Puts an empty load into service, so that no view of the previous row is left whose cache
    // could be reused.
    swap();
    dns_view_t *old = nullptr, *view = nullptr;
    ASSERT_EQ(configure("view \"v\" { };\n", "v", &old), QEL_R_SUCCESS);
    swap();
    std::string logged;
    ASSERT_EQ(configure_logged(std::string("view \"v\" { ") + c.option + " };\n", "v", &view, &logged),
              QEL_R_SUCCESS)
        << c.option;
    // The old view is still on the server's list and old still points to it, so the two cache
    // pointers can be compared directly.
    EXPECT_EQ(view->cache == old->cache, c.reusable) << c.option;
    EXPECT_NE(logged.find(c.reusable ? "reusing existing cache"
                                     : "cache cannot be reused for view v due to configuration parameter mismatch"),
              std::string::npos)
        << c.option << "\n" << logged;
    // The counters go on either way.
    EXPECT_EQ(view->resolver_stats, old->resolver_stats) << c.option;
    EXPECT_EQ(view->query_type_stats, old->query_type_stats) << c.option;
    ASSERT_NE(newcaches.head, nullptr);
    // The list entry of the cache must name the new view. A pointer left at the old one would
    // dangle once the old views are dropped.
    EXPECT_EQ(newcaches.head->primaryview, view);

    // Within one load.
    dropnew();
    // View "a" carries no special option, view "b" the one of the row, and both ask for the cache
    // "c". Only "a" is configured here and so becomes the first user of that cache.
    qel_result_t result = configure_logged(std::string("view \"a\" { attach-cache \"c\"; };\nview \"b\" { "
                                                       "attach-cache \"c\"; ") +
                                               c.option + " };\n",
                                           "a", &view, &logged);
    ASSERT_EQ(result, QEL_R_SUCCESS);
    dns_view_t *first = view;
    // The tree just parsed also holds view "b". Taking it from there keeps both views within one
    // load; its calls are made by hand because only that part is to be captured.
    const cfg_obj_t *config = parsed.back();
    view = nullptr;
    ASSERT_EQ(create_view(viewstmt(config, "b"), &newviews, &view), QEL_R_SUCCESS);
    testing::internal::CaptureStderr();
    result = configure_view(view, config, viewstmt(config, "b"), &newcaches, nullptr, ns_g_mctx, actx, true);
    logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.sharable ? QEL_R_SUCCESS : QEL_R_FAILURE) << c.option;
    if (c.sharable) {
      EXPECT_EQ(view->cache, first->cache);
      EXPECT_TRUE(dns_view_iscacheshared(view));
      // Only the view that joined an existing cache is marked as sharing it, not the one that made
      // it.
      EXPECT_FALSE(dns_view_iscacheshared(first));
      EXPECT_STREQ(dns_cache_getname(view->cache), "c");
    } else {
      EXPECT_NE(logged.find("views a and b can't share the cache due to configuration parameter mismatch"),
                std::string::npos)
          << logged;
    }
    // One entry in either case: a view that shares adds none, and neither does a view that was
    // refused.
    EXPECT_EQ(newcaches.head, newcaches.tail);
    dns_view_detach(&view);
  }

  // A borrowed name is never looked for among the old views.
  dropnew();
  swap();
  dns_view_t *old = nullptr, *view = nullptr;
  ASSERT_EQ(configure("view \"v\" { attach-cache \"v\"; };\n", "v", &old), QEL_R_SUCCESS);
  swap();
  ASSERT_EQ(configure("view \"v\" { attach-cache \"other\"; };\n", "v", &view), QEL_R_SUCCESS);
  EXPECT_NE(view->cache, old->cache);
  // The level is a setting of the log context; it is put back once the messages of this test have
  // been checked.
  qel_log_setdebuglevel(ns_g_lctx, 0);
}

// The resolver settings' value rules.
TEST_F(ViewConf, ResolverSettings) {
  dns_view_t *view = nullptr;
  // Values beyond a limit are mixed with values that are kept: the lame TTL is cut from 3600 to
  // 1800, the EDNS size raised from 100 to 512 and the exponent size from 20 to 35, while the
  // timeout of 20 and both client counts pass unchanged.
  ASSERT_EQ(configure(opts("lame-ttl 3600; edns-udp-size 100; max-udp-size 65535; max-rsa-exponent-size 20; "
                           "resolver-query-timeout 20; clients-per-query 7; max-clients-per-query 9;"),
                      nullptr, &view),
            QEL_R_SUCCESS);
  EXPECT_EQ(dns_resolver_getlamettl(dns_view_resolver(view)), 1800u);
  EXPECT_EQ(dns_resolver_getudpsize(dns_view_resolver(view)), 512u);
  EXPECT_EQ(view->max_udp_size, 4096u);
  EXPECT_EQ(view->max_rsa_exponent_bits, 35u);
  EXPECT_EQ(dns_resolver_gettimeout(dns_view_resolver(view)), 20u);
  std::uint32_t cur = 0, min = 0, max = 0;
  dns_resolver_getclientsperquery(dns_view_resolver(view), &cur, &min, &max);
  EXPECT_EQ(min, 7u);
  EXPECT_EQ(max, 9u);
  EXPECT_NE(dns_view_adb(view), nullptr);
  EXPECT_NE(view->resolver_stats, nullptr);
  EXPECT_NE(view->query_type_stats, nullptr);

  EXPECT_EQ(ns_resolver_lamettl(0), 0u);
  EXPECT_EQ(ns_resolver_lamettl(600), 600u);
  // Zero is kept as it is and not raised, all other values are brought into the range 35 to 4096.
  // The rows 34 and 35 sit on both sides of the lower limit.
  for (auto [configured, bits] : {std::pair{0u, 0u}, {1u, 35u}, {34u, 35u}, {35u, 35u}, {4096u, 4096u},
                                  {5000u, 4096u}}) {
    EXPECT_EQ(ns_resolver_rsaexponentbits(configured), bits) << configured;
  }
  // An eighth of the cache, at least 1; 100 MB gives 12.5 MB, above the
  // 8 MB that views sharing a cache are held to.
  EXPECT_EQ(ns_resolver_adbsize(0), 0u);
  // An eighth of 5 is 0 in whole numbers, and 0 is already the result for a cache without a size,
  // so the smallest real result is 1. 100 MB is 104857600 bytes, and an eighth of that is
  // 13107200.
  EXPECT_EQ(ns_resolver_adbsize(5), 1u);
  EXPECT_EQ(ns_resolver_adbsize(100u * 1024 * 1024), 13107200u);
  EXPECT_GT(ns_resolver_adbsize(100u * 1024 * 1024), (std::size_t)NS_ADB_SHAREDSIZE);

  std::string logged;
  dropnew();
  // An algorithm number has eight bits, so 300 cannot be one. The valid name before it does not
  // save the statement.
  EXPECT_NE(configure_logged(opts("disable-algorithms \".\" { RSASHA256; 300; };"), nullptr, &view, &logged),
            QEL_R_SUCCESS);
  EXPECT_NE(logged.find("tarnsrv.conf:1: invalid algorithm"), std::string::npos) << logged;
  dropnew();
  EXPECT_EQ(configure(opts("disable-algorithms \"example\" { RSASHA256; 7; };"), nullptr, &view), QEL_R_SUCCESS);
  dns_fixedname_t f;
  EXPECT_FALSE(dns_resolver_algorithm_supported(dns_view_resolver(view), mkname(&f, "www.example."), 8));
  EXPECT_FALSE(dns_resolver_algorithm_supported(dns_view_resolver(view), mkname(&f, "www.example."), 7));
  EXPECT_TRUE(dns_resolver_algorithm_supported(dns_view_resolver(view), mkname(&f, "www.other."), 8));
}

}  // namespace

// Trust anchors: the built-in root keys of "auto", the refusals and
// warnings of key statements, which views take the global keys, and the
// look-aside setting.
TEST_F(ViewConf, TrustAnchors) {
  // The same key text is used in all statements below that need a key which parses, whatever the
  // owner name or algorithm number next to it.
  const std::string rootkey =
      "AwEAAaz/tAm8yTn4Mfeh5eyI96WSVexTBAvkMgJzkKTOiW1vkIbzxeF3+/4RgWOq7HrxRixHlFlExOLAJr5emLvN7SWXgnLh4+B5xQlNVz8Og8kvArM"
      "tNROxVQuCaSnIDdD5LKyWbRd2n9WGe2R8PzgCmr3EgVLrjyBxWezF0jLHwVN8efS3rCj/EWgvIWgb9tarpVUDK/b58Da+sqqls3eNbuv7pr+eoZG+"
      "SrDK6nWeL3c6H5Apxz7LjVc1uTIdsIXxuOLYA4/ilBmSVIzuDWfdRUfhHdY6+cn8HFRm+2hM8AnXGXws9555KrUB5qihylGa8subX2Nn6UwNR1Ak"
      "UTV74bU=";
  dns_fixedname_t f;
  dns_view_t *view = nullptr;
  std::string logged;

  // "auto": the two published root keys, checked by tag and SHA-256 DS digest.
  ASSERT_EQ(configure_logged(opts("dnssec-validation auto; dnssec-lookaside auto;"), nullptr, &view, &logged),
            QEL_R_SUCCESS);
  EXPECT_NE(logged.find("using built-in root key for view _default"), std::string::npos) << logged;
  EXPECT_NE(logged.find("dnssec-lookaside auto: no built-in look-aside key; look-aside validation is off for view "
                        "_default"),
            std::string::npos)
      << logged;
  // "auto" for look-aside has no key to go with it, so the view loads with a log line and without
  // a look-aside name.
  EXPECT_EQ(view->lookaside, nullptr);
  ASSERT_NE(view->secroots, nullptr);
  EXPECT_EQ(dns_keytable_count(view->secroots), 2u);
  const struct {
    std::uint16_t tag;
    const char *digest;
  } builtin[] = {{20326, "E06D44B80B8F1D39A95C0B0D7C65D08458E880409BBC683457104237C7F8EC8D"},
                 {38696, "683D2D0ACB8C9B712A1948B27F741219298D0A450D612C483AF444A4C0FB2B16"}};
  for (const auto &b : builtin) {
    dst_key_t *key = nullptr;
    // Keys are found by name, algorithm and tag together. Building the DS digest from the stored
    // key then shows that the key data itself is right, since a tag is only a 16-bit sum.
    ASSERT_EQ(dns_keytable_find(view->secroots, dns_rootname, 8, b.tag, &key), QEL_R_SUCCESS) << b.tag;
    unsigned char keybuf[1024], dsbuf[DNS_DS_BUFFERSIZE];
    qel_buffer_t kb;
    qel_buffer_init(&kb, keybuf, sizeof(keybuf));
    ASSERT_EQ(dst_key_todns(key, &kb), QEL_R_SUCCESS);
    qel_region_t r;
    qel_buffer_usedregion(&kb, &r);
    dns_rdata_t dnskey = DNS_RDATA_INIT, ds = DNS_RDATA_INIT;
    dns_rdata_fromregion(&dnskey, dns_rdataclass_in, dns_rdatatype_dnskey, &r);
    ASSERT_EQ(dns_ds_buildrdata(dns_rootname, &dnskey, DNS_DSDIGEST_SHA256, dsbuf, &ds), QEL_R_SUCCESS);
    std::string hex;
    // The first four bytes of a DS record are the key tag, the algorithm and the digest type; the
    // digest starts after them.
    for (unsigned int i = 4; i < ds.length; i++) {
      char two[3];
      std::snprintf(two, sizeof(two), "%02X", ds.data[i]);
      hex += two;
    }
    EXPECT_EQ(hex, b.digest) << b.tag;
    dst_key_free(&key);
  }

  // Without "auto" no built-in key; an explicit look-aside zone, the last one counting.
  dropnew();
  ASSERT_EQ(configure(opts("dnssec-lookaside . trust-anchor dlv.one.; dnssec-lookaside . trust-anchor DLV.two.;"),
                      nullptr, &view),
            QEL_R_SUCCESS);
  // The key table exists even when it is empty, so it can be asked without a null check.
  EXPECT_EQ(dns_keytable_count(view->secroots), 0u);
  ASSERT_NE(view->lookaside, nullptr);
  EXPECT_TRUE(dns_name_equal(view->lookaside, mkname(&f, "dlv.two.")));

  // A class CH view takes only its own keys; an IN view also the global ones.
  dropnew();
  const std::string anchors = "trusted-keys { global.test. 257 3 8 \"" + rootkey + "\"; };\n"
                              "view \"ch\" chaos { trusted-keys { own.test. 257 3 8 \"" + rootkey + "\"; }; };\n"
                              "view \"in\" { managed-keys { own.test. initial-key 257 3 8 \"" + rootkey + "\"; }; };\n";
  // Root hints are not asked for here, as they belong to class IN and the view is of class CH.
  ASSERT_EQ(configure(opts("") + anchors, "ch", &view, false), QEL_R_SUCCESS);
  EXPECT_EQ(dns_keytable_count(view->secroots), 1u);
  bool secure = false;
  EXPECT_EQ(dns_keytable_issecuredomain(view->secroots, mkname(&f, "www.global.test."), &secure), QEL_R_SUCCESS);
  EXPECT_FALSE(secure);
  dropnew();
  ASSERT_EQ(configure(opts("") + anchors, "in", &view), QEL_R_SUCCESS);
  EXPECT_EQ(dns_keytable_count(view->secroots), 2u);

  // Refusals, and the entries that only warn or are skipped.
  std::string weak = "AQPB";  // an exponent of 3, then a modulus of 0xc1 bytes
  // Each round adds four characters, which are three bytes. With the one modulus byte already in
  // the first group this makes 1 + 43 * 3 = 130 bytes, so the key is long enough and only its
  // exponent is weak.
  for (int i = 0; i < 43; i++) weak += "wcHB";
  const struct {
    std::string text;
    qel_result_t result;
    std::vector<const char *> logged;
  } cases[] = {
      {"managed-keys { . initial-ky 257 3 8 \"" + rootkey + "\"; };",
       QEL_R_FAILURE,
       {"managed key '.': invalid initialization method 'initial-ky'", "configuring managed key for '.': failure"}},
      {"trusted-keys { . 70000 3 8 \"" + rootkey + "\"; };", QEL_R_FAILURE, {"key flags: out of range"}},
      {"trusted-keys { . 257 3 8 \"not*base64\"; };", QEL_R_FAILURE, {"configuring trusted key for '.': "}},
      {"trusted-keys { weak.test. 257 3 5 \"" + weak + "\"; };", QEL_R_SUCCESS,
       {"trusted key 'weak.test.' has a weak exponent"}},
      {"trusted-keys { odd.test. 257 3 253 \"" + rootkey + "\"; good.test. 257 3 8 \"" + rootkey + "\"; };",
       QEL_R_SUCCESS, {"skipping trusted key for 'odd.test.': "}},
  };
  for (const auto &c : cases) {
    dropnew();
    EXPECT_EQ(configure_logged(opts("") + c.text + "\n", nullptr, &view, &logged), c.result) << c.text;
    for (const char *t : c.logged) EXPECT_NE(logged.find(t), std::string::npos) << t << "\n" << logged;
  }
  // Looks at the view left by the last row of the table, so that row has to stay last.
  EXPECT_EQ(dns_keytable_count(view->secroots), 1u);  // the good key beside the skipped one

  // The managed-keys directory must be a directory.
  dropnew();
  std::string plain = write("plainfile", "x");
  EXPECT_NE(configure_logged(opts("managed-keys-directory \"" + plain + "\";"), nullptr, &view, &logged),
            QEL_R_SUCCESS);
  EXPECT_NE(logged.find("invalid managed-keys-directory " + plain + ": "), std::string::npos) << logged;
}

// Each view's managed-keys zone: where its file lives, its settings, and a
// reload that hands the same zone to the view of the same name.
TEST_F(ViewConf, ManagedKeysZones) {
  dns_view_t *view = nullptr;
  std::string logged;
  const std::string views = "view \"_default\" { };\nview \"internal\" { };\n";
  ASSERT_EQ(configure_logged(opts("") + views, "_default", &view, &logged), QEL_R_SUCCESS) << logged;
  ASSERT_NE(dns_view_managedkeyszone(view), nullptr);
  // Without a directory option the name is relative, and the view called _default has a fixed file
  // name instead of a hashed one.
  EXPECT_STREQ(dns_zone_getfile(dns_view_managedkeyszone(view)), "managed-keys.tarn");
  EXPECT_EQ(dns_zone_gettype(dns_view_managedkeyszone(view)), dns_zone_key);
  EXPECT_NE(logged.find("set up managed keys zone for view _default, file 'managed-keys.tarn'"), std::string::npos)
      << logged;
  // Set on the zone by view configuration, together with a query list that refuses everyone: the
  // match below is less than zero, which means a negated element hit and not merely that nothing
  // matched.
  EXPECT_EQ(dns_zone_getjournalsize(dns_view_managedkeyszone(view)), 0);
  EXPECT_LT(match(dns_zone_getqueryacl(dns_view_managedkeyszone(view)), "127.0.0.1", &server->aclenv), 0);

  // Another view: the SHA-256 of its name, under the directory.
  const std::string sha = "3bed2cb3a3acf7b6a8ef408420cc682d5520e26976d354254f528c965612054f";
  // The hashed name keeps a view name with unusual characters from ending up in a path. The
  // directory is put in front of it.
  ASSERT_EQ(configure_logged(opts("managed-keys-directory \"" + dir + "\";") + views, "internal", &view, &logged),
            QEL_R_SUCCESS)
      << logged;
  EXPECT_EQ(std::string(dns_zone_getfile(dns_view_managedkeyszone(view))), dir + "/" + sha + ".mkeys");
  // Only borrowed. It stays valid over the swap because the view that holds the zone moves into
  // the server's list.
  dns_zone_t *kept = dns_view_managedkeyszone(view);

  // A reload keeps the zone of the view of the same name, without a new "set up" line.
  swap();
  ASSERT_EQ(configure_logged(opts("managed-keys-directory \"" + dir + "\";") + views, "internal", &view, &logged),
            QEL_R_SUCCESS)
      << logged;
  EXPECT_EQ(dns_view_managedkeyszone(view), kept);
  EXPECT_EQ(logged.find("set up managed keys zone"), std::string::npos) << logged;

  // A path longer than 1023 characters does not fit (a view the last load did not have).
  dropnew();
  // Each "/." makes the path longer without leading anywhere else, so the directory still exists
  // and the length alone can be what fails.
  std::string deep = dir;
  while (deep.size() < 1024) deep += "/.";
  EXPECT_EQ(configure_logged(opts("managed-keys-directory \"" + deep + "\";") + "view \"new\" { };\n", "new", &view,
                             &logged),
            QEL_R_NOSPACE);
}

// On-the-spot validation of pending cache data, over a view's real cache
// and resolver: only a secure key set of the cache, a plain (not wildcard)
// signature by a key that is not revoked, of a supported algorithm, by a
// signer at or above the owner makes a set secure, in the cache too.
TEST_F(ViewConf, PendingCacheDataValidatedInPlace) {
  dns_view_t *view = nullptr;
  ASSERT_EQ(configure(opts(""), nullptr, &view), QEL_R_SUCCESS);
  ASSERT_NE(view->cache_db, nullptr);
  dns_db_t *db = view->cache_db;
  qel_stdtime_t now;
  qel_stdtime_get(&now);

  vt::store st(ns_g_mctx);
  // Records and keys have to be added before build(), which puts together the signed zone the test
  // takes its sets and signatures from.
  vt::zone z(&st, "example.");
  z.skeleton("192.0.2.53");
  z.add("mail.example.", dns_rdatatype_a, "192.0.2.25");
  z.add("other.example.", dns_rdatatype_a, "192.0.2.26");
  z.add("*.w.example.", dns_rdatatype_a, "192.0.2.27");
  dst_key_t *zsk = z.addkey(13, 256, false);
  dst_key_t *revoked = z.addkey(13, 256, false, true, DNS_KEYFLAG_REVOKE);
  z.build();

  // Stores a set under the given owner with the trust the test wants. The trust is written into
  // the set itself first, and the force option lets a set of lower or equal trust replace what the
  // cache already holds.
  auto store = [&](const dns_name_t *owner, dns_rdataset_t *set, dns_trust_t trust) {
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_findnode(db, owner, true, &node), QEL_R_SUCCESS);
    set->trust = trust;
    EXPECT_EQ(dns_db_addrdataset(db, node, nullptr, now, set, DNS_DBADD_FORCE, nullptr), QEL_R_SUCCESS);
    dns_db_detachnode(db, &node);
  };
  // Reads the trust as the cache has it, not as a test's own set shows it. -1 stands for a missing
  // node or set, which no real trust value can be mistaken for.
  auto cached_trust = [&](const dns_name_t *owner, dns_rdatatype_t type, dns_rdatatype_t covers = 0) {
    dns_dbnode_t *node = nullptr;
    if (dns_db_findnode(db, owner, false, &node) != QEL_R_SUCCESS) return -1;
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    int trust = dns_db_findrdataset(db, node, nullptr, type, covers, now, &set, nullptr) == QEL_R_SUCCESS ? set.trust
                                                                                                   : -1;
    if (dns_rdataset_isassociated(&set)) dns_rdataset_disassociate(&set);
    dns_db_detachnode(db, &node);
    return trust;
  };
  // A pending copy of a set and its signatures, as the resolver caches additional data.
  auto pending = [&](const char *owner, const char *as = nullptr, dst_key_t *signer = nullptr,
                     qel_stdtime_t from = 0, qel_stdtime_t to = 0) {
    // The records come from the zone's set of that owner but can be stored under another name.
    // Without a signer the zone's own signatures go along unchanged, even under the other name;
    // with one, a fresh signature for the new name is made. Zero for from or to means the zone's
    // own validity times.
    vt::rrset *rs = z.find(owner, dns_rdatatype_a);
    dns_name_t *name = st.name(as != nullptr ? as : owner);
    dns_rdataset_t *sigs = rs->sigs;
    if (signer != nullptr) {
      dns_rdata_t *sig = z.signset(name, rs->set, signer, from != 0 ? from : z.from, to != 0 ? to : z.to);
      sigs = st.set(dns_rdatatype_rrsig, dns_rdatatype_a, 300, {sig});
    }
    store(name, rs->set, dns_trust_pending_additional);
    store(name, sigs, dns_trust_pending_additional);
    return std::pair{name, rs->set};
  };

  // The client starts as all zeros and gets only the fields set below. There is no query or socket
  // behind it.
  ns_client_t client{};
  client.magic = NS_CLIENT_MAGIC;
  client.mctx = ns_g_mctx;
  client.view = view;
  client.now = now;
  // Fetches set and signatures from the cache again, so that validation sees what a query would
  // see. On success both must carry the secure trust in the caller's copies as well.
  auto check = [&](std::pair<dns_name_t *, dns_rdataset_t *> p) {
    dns_dbnode_t *node = nullptr;
    EXPECT_EQ(dns_db_findnode(db, p.first, false, &node), QEL_R_SUCCESS);
    dns_rdataset_t set, sigs;
    dns_rdataset_init(&set);
    dns_rdataset_init(&sigs);
    EXPECT_EQ(dns_db_findrdataset(db, node, nullptr, dns_rdatatype_a, 0, now, &set, &sigs), QEL_R_SUCCESS);
    dns_db_detachnode(db, &node);
    bool ok = ns_answer::validate(&client, db, p.first, &set, dns_rdataset_isassociated(&sigs) ? &sigs : nullptr);
    if (ok) EXPECT_TRUE(set.trust == dns_trust_secure && sigs.trust == dns_trust_secure);
    if (dns_rdataset_isassociated(&set)) dns_rdataset_disassociate(&set);
    if (dns_rdataset_isassociated(&sigs)) dns_rdataset_disassociate(&sigs);
    return ok;
  };

  vt::rrset *keys = z.find("example.", dns_rdatatype_dnskey);
  auto mail = pending("mail.example.");
  // No key set in the cache, then one that is not secure itself.
  EXPECT_FALSE(check(mail));
  // The key set is now in the cache but pending itself. A key that has not been validated proves
  // nothing, so the answer stays no and the stored trust is untouched.
  store(keys->owner, keys->set, dns_trust_pending_answer);
  EXPECT_FALSE(check(mail));
  EXPECT_EQ(cached_trust(mail.first, dns_rdatatype_a), dns_trust_pending_additional);

  store(keys->owner, keys->set, dns_trust_secure);
  EXPECT_TRUE(check(mail));
  // The result is written back to the cache, for the set and for its signatures, so that the next
  // query need not validate again.
  EXPECT_EQ(cached_trust(mail.first, dns_rdatatype_a), dns_trust_secure);
  EXPECT_EQ(cached_trust(mail.first, dns_rdatatype_rrsig, dns_rdatatype_a), dns_trust_secure);

  // What never makes a set secure.
  const struct {
    const char *what;
    std::pair<dns_name_t *, dns_rdataset_t *> set;
  } refused[] = {
      {"a signer that is not an ancestor", pending("other.example.", "other.test.", zsk)},
      {"a wildcard expansion", pending("*.w.example.", "host.w.example.")},
      {"a revoked key", pending("other.example.", "revoked.example.", revoked)},
  };
  for (const auto &r : refused) {
    EXPECT_FALSE(check(r.set)) << r.what;
    EXPECT_EQ(cached_trust(r.set.first, dns_rdatatype_a), dns_trust_pending_additional) << r.what;
  }

  // An expired signature, accepted only with dnssec-accept-expired.
  auto expired = pending("other.example.", "expired.example.", zsk, now - 10 * 86400, now - 86400);
  EXPECT_FALSE(check(expired));
  view->accept_expired = true;
  EXPECT_TRUE(check(expired));
  view->accept_expired = false;

  // A disabled algorithm validates nothing at or below its name.
  auto later = pending("other.example.");
  dns_fixedname_t f;
  // This stays in force for the rest of the view's life, so it comes last. The set was signed with
  // algorithm 13 and would otherwise pass, since the secure key set is still cached.
  ASSERT_EQ(dns_resolver_disable_algorithm(dns_view_resolver(view), mkname(&f, "example."), 13), QEL_R_SUCCESS);
  EXPECT_FALSE(check(later));
}

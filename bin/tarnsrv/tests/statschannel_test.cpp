// Statistics: the text dump and the XML document over a server object built
// by the test (views sharing a cache, zones with full statistics, counters
// with known values), and listener creation under failing allocations.

#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>
#include <tarnsrv/statschannel.h>

#include <cfg/aclconf.h>
#include <cfg/cfg.h>
#include <cfg/grammar.h>
#include <dns/cache.h>
#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/stats.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <qel/mem.h>
#include <qel/socket.h>
#include <qel/task.h>
#include <qel/taskmgr.h>
#include <qel/timer.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../lib/qel/tests/task_util.h"

namespace {

// Binds to loopback with port 0, since sin starts zeroed and sin_port is left alone, so the kernel
// picks an unused port and getsockname reads it back. The socket is closed before returning, so
// the number was free at that moment but is not reserved. If either call fails the result is 0.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sin);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) == 0)
    port = ntohs(sin.sin_port);
  close(fd);
  return port;
}

// Builds an ns_server_t by hand instead of starting the daemon, and publishes it through the
// ns_g_* globals. Tests add views and zones with the helpers, then inspect the server through
// dump() for text or a document object for XML. The fixture holds the references to the zones and
// the shared cache, and TearDown gives them back.
class Stats : public ::testing::Test {
 protected:
  // The order follows the dependencies: the memory context comes first because the managers are
  // created from it, and the zone manager takes the task, timer and socket managers as arguments.
  // A failed ASSERT ends SetUp, and the test body is then skipped.
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(qel_mem_create(0, 0, &ns_g_mctx), QEL_R_SUCCESS);
    ASSERT_EQ(ns_log_init(false), QEL_R_SUCCESS);
    ASSERT_EQ(qel_taskmgr_create(ns_g_mctx, 2, 0, &ns_g_taskmgr), QEL_R_SUCCESS);
    ASSERT_EQ(qel_timermgr_create(ns_g_mctx, &ns_g_timermgr), QEL_R_SUCCESS);
    ASSERT_EQ(qel_socketmgr_create(ns_g_mctx, &ns_g_socketmgr), QEL_R_SUCCESS);

    server = qel_mem_new<ns_server_t>(ns_g_mctx);
    server->magic = NS_SERVER_MAGIC;
    server->mctx = ns_g_mctx;
    dns_viewlist_init(&server->viewlist);
    ASSERT_EQ(dns_aclenv_init(ns_g_mctx, &server->aclenv), QEL_R_SUCCESS);
    ASSERT_EQ(dns_zonemgr_create(ns_g_mctx, ns_g_taskmgr, ns_g_timermgr, ns_g_socketmgr, &server->zonemgr),
              QEL_R_SUCCESS);
    // The array-like counter sets are sized by the *_max enumerators, so any enumerator below the
    // maximum is a valid index. The record type and opcode sets have their own constructors and
    // take no size.
    ASSERT_EQ(qel_stats_create(ns_g_mctx, &server->nsstats, ns_statscounter_max), QEL_R_SUCCESS);
    ASSERT_EQ(dns_rdatatypestats_create(ns_g_mctx, &server->rcvquerystats), QEL_R_SUCCESS);
    ASSERT_EQ(dns_opcodestats_create(ns_g_mctx, &server->opcodestats), QEL_R_SUCCESS);
    ASSERT_EQ(qel_stats_create(ns_g_mctx, &server->zonestats, dns_zonestatscounter_max), QEL_R_SUCCESS);
    ASSERT_EQ(qel_stats_create(ns_g_mctx, &server->resolverstats, dns_resstatscounter_max), QEL_R_SUCCESS);
    ASSERT_EQ(qel_stats_create(ns_g_mctx, &server->sockstats, qel_sockstatscounter_max), QEL_R_SUCCESS);
    ns_g_server = server;
  }

  // Undoes SetUp roughly in reverse. Zones leave the manager and views leave the list before the
  // zone manager shuts down, that happens before the managers it was built on are destroyed, and
  // the memory context goes last because the rest was allocated from it.
  void TearDown() override {
    // z is a copy of the vector element, so detaching through &z leaves the entry in zones as it
    // was; the vector must not be used after this loop.
    for (dns_zone_t *z : zones) {
      dns_zonemgr_releasezone(server->zonemgr, z);
      dns_zone_detach(&z);
    }
    // Takes the head afresh on each pass. Unlinking before detaching moves the head on, which is
    // what ends the loop, and keeps the list from pointing at a view whose reference has been
    // dropped.
    while (dns_view_t *v = server->viewlist.head) {
      dns_viewlist_unlink(&server->viewlist, v);
      dns_view_detach(&v);
    }
    // Stays null in tests that do not call populate().
    if (cache != nullptr) dns_cache_detach(&cache);
    dns_zonemgr_shutdown(server->zonemgr);
    dns_zonemgr_detach(&server->zonemgr);
    qel_stats_detach(&server->nsstats);
    dns_stats_detach(&server->rcvquerystats);
    dns_stats_detach(&server->opcodestats);
    qel_stats_detach(&server->zonestats);
    qel_stats_detach(&server->resolverstats);
    qel_stats_detach(&server->sockstats);
    dns_aclenv_destroy(&server->aclenv);
    qel_mem_delete(ns_g_mctx, server);
    ns_g_server = nullptr;
    qel_socketmgr_destroy(&ns_g_socketmgr);
    qel_timermgr_destroy(&ns_g_timermgr);
    qel_taskmgr_destroy(&ns_g_taskmgr);
    ns_log_shutdown();
    qel_mem_destroy(&ns_g_mctx);
  }

  // Hands the creation reference to the server's view list, and TearDown detaches it from there,
  // so callers must not detach the result. EXPECT is used because ASSERT cannot return from a
  // function with a result.
  dns_view_t *addview(const char *name) {
    dns_view_t *view = nullptr;
    EXPECT_EQ(dns_view_create(ns_g_mctx, dns_rdataclass_in, name, &view), QEL_R_SUCCESS);
    dns_viewlist_append(&server->viewlist, view);
    return view;
  }

  // A zone with full statistics: request counters that the test sets.
  qel_stats_t *addzone(dns_view_t *view, const char *origin) {
    dns_zone_t *zone = nullptr;
    EXPECT_EQ(dns_zonemgr_createzone(server->zonemgr, &zone), QEL_R_SUCCESS);
    dns_fixedname_t f;
    dns_fixedname_init(&f);
    dns_name_t *name = dns_fixedname_name(&f);
    EXPECT_EQ(dns_name_fromstring(name, origin, 0, nullptr), QEL_R_SUCCESS);
    EXPECT_EQ(dns_zone_setorigin(zone, name), QEL_R_SUCCESS);
    dns_zone_setclass(zone, dns_rdataclass_in);
    dns_zone_settype(zone, dns_zone_master);
    dns_zone_setview(zone, view);
    // Level 2 is the full level; TerseAndNoneZonesAndEmptyViews lowers it to 1 and 0 afterwards.
    dns_zone_setstatlevel(zone, 2);
    qel_stats_t *stats = nullptr;
    EXPECT_EQ(qel_stats_create(ns_g_mctx, &stats, ns_statscounter_max), QEL_R_SUCCESS);
    dns_zone_setrequeststats(zone, stats);
    // Drops the local reference once the zone has the counters. The pointer returned below is read
    // back from the zone, so it is borrowed and callers do not detach it.
    qel_stats_detach(&stats);
    EXPECT_EQ(dns_view_addzone(view, zone), QEL_R_SUCCESS);
    EXPECT_EQ(dns_zonemgr_managezone(server->zonemgr, zone), QEL_R_SUCCESS);
    // Keeps the creation reference for TearDown. Entries stay in order of creation, which lets a
    // test reach its second zone as zones[1].
    zones.push_back(zone);
    return dns_zone_getrequeststats(zone);
  }

  // Views "_default" and "internal" sharing one cache with counted record
  // sets, a zone with full statistics in each, and counters set by hand.
  void populate() {
    dns_view_t *def = addview("_default");
    dns_view_t *internal = addview("internal");
    ASSERT_EQ(dns_cache_create3(ns_g_mctx, ns_g_mctx, ns_g_taskmgr, ns_g_timermgr, dns_rdataclass_in, "shared",
                                "rbt", 0, nullptr, &cache),
              QEL_R_SUCCESS);
    // The last argument marks the cache as shared. With it true for "internal", the text dump
    // prints "[View: internal (Cache: shared)]" with no rows below it, so the counts appear once,
    // under the default view.
    dns_view_setcache2(def, cache, false);
    dns_view_setcache2(internal, cache, true);
    dns_stats_t *rrsets = dns_db_getrrsetstats(def->cache_db);
    ASSERT_NE(rrsets, nullptr);
    // One increment for each kind of row: a plain type gives "A", the same type with NXRRSET gives
    // "!A", and NXDOMAIN and OTHERTYPE give "NXDOMAIN" and "Others". The last two pass type 0
    // because their rows name no type.
    dns_rdatasetstats_increment(rrsets, DNS_RDATASTATSTYPE_VALUE(dns_rdatatype_a, 0));
    dns_rdatasetstats_increment(rrsets, DNS_RDATASTATSTYPE_VALUE(dns_rdatatype_a, DNS_RDATASTATSTYPE_ATTR_NXRRSET));
    dns_rdatasetstats_increment(rrsets, DNS_RDATASTATSTYPE_VALUE(0, DNS_RDATASTATSTYPE_ATTR_NXDOMAIN));
    dns_rdatasetstats_increment(rrsets, DNS_RDATASTATSTYPE_VALUE(0, DNS_RDATASTATSTYPE_ATTR_OTHERTYPE));

    qel_stats_t *com = addzone(def, "example.com");
    qel_stats_t *net = addzone(internal, "example.net");
    // Three of each, so the dump must show "3 IPv4 requests received", "3 QUERY" (opcode 0) and "3
    // A".
    for (int i = 0; i < 3; i++) {
      qel_stats_increment(server->nsstats, ns_statscounter_requestv4);
      dns_opcodestats_increment(server->opcodestats, 0);
      dns_rdatatypestats_increment(server->rcvquerystats, dns_rdatatype_a);
    }
    // The two zones get different counters and different values, 2 successes against 1 NXDOMAIN,
    // so rows credited to the wrong zone would show up in the comparison.
    qel_stats_increment(com, ns_statscounter_success);
    qel_stats_increment(com, ns_statscounter_success);
    qel_stats_increment(net, ns_statscounter_nxdomain);
    // The largest 64-bit value has 20 digits and fills the count column exactly, where a 3 is
    // padded with 19 spaces. It would also expose a signed or 32-bit conversion in either output.
    qel_stats_set(server->sockstats, UINT64_MAX, qel_sockstatscounter_udp4open);
  }

  // Captures the dump in memory. open_memstream settles text and len when the stream is flushed or
  // closed, so the string is built after fclose; the buffer comes from malloc and is freed here.
  std::string dump() {
    char *text = nullptr;
    std::size_t len = 0;
    std::FILE *fp = open_memstream(&text, &len);
    EXPECT_EQ(ns_stats_dump(server, fp), QEL_R_SUCCESS);
    std::fclose(fp);
    std::string s(text, len);
    std::free(text);
    return s;
  }

  // XPath over the document.
  struct document {
    xmlDocPtr doc = nullptr;
    // Renders the server to XML and parses the result again, so the output must be well formed
    // before a query can succeed. The parsed tree does not need buf, which is released at once.
    // The document is a snapshot: counters changed later do not appear in it.
    explicit document(ns_server_t *server) {
      xmlChar *buf = nullptr;
      int len = 0;
      EXPECT_EQ(generatexml(server, &len, &buf), QEL_R_SUCCESS);
      doc = xmlReadMemory(reinterpret_cast<const char *>(buf), len, "stats.xml", nullptr, 0);
      xmlFree(buf);
      EXPECT_NE(doc, nullptr);
    }
    ~document() { xmlFreeDoc(doc); }
    // Turns any XPath result into a string: count() gives text such as "39", a node set gives the
    // text of its first node, and an empty set gives "". An expression that does not evaluate
    // gives "<error>", which no expected value matches. The libxml string is copied before it is
    // freed.
    std::string eval(const char *expr) const {
      xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
      xmlXPathObjectPtr obj = xmlXPathEvalExpression(BAD_CAST expr, ctx);
      xmlChar *s = obj != nullptr ? xmlXPathCastToString(obj) : nullptr;
      std::string out = s != nullptr ? reinterpret_cast<const char *>(s) : "<error>";
      xmlFree(s);
      xmlXPathFreeObject(obj);
      xmlXPathFreeContext(ctx);
      return out;
    }
  };

  ns_server_t *server = nullptr;
  dns_cache_t *cache = nullptr;
  std::vector<dns_zone_t *> zones;
};

TEST_F(Stats, TextDumpSectionsRowsAndHeadings) {
  populate();
  std::string text = dump();
  std::istringstream in(text);
  std::string first;
  // The first line carries a time that differs from run to run, so it is taken from the output
  // itself. The number read from it goes into the expected last line, which makes the test require
  // the same time at both ends.
  std::getline(in, first);
  unsigned long start = 0;
  ASSERT_EQ(std::sscanf(first.c_str(), "+++ Statistics Dump +++ (%lu)", &start), 1) << first;
  char end[64];
  std::snprintf(end, sizeof(end), "--- Statistics Dump --- (%lu)\n", start);
  // Section headings are expected even when nothing follows them, as for outgoing queries. The
  // view "_default" is shown as "default", and its zone carries no view suffix while the one in
  // "internal" does.
  std::string expected = first + "\n" +
                         "++ Incoming Requests ++\n"
                         "                   3 QUERY\n"
                         "++ Incoming Queries ++\n"
                         "                   3 A\n"
                         "++ Outgoing Queries ++\n"
                         "++ Name Server Statistics ++\n"
                         "                   3 IPv4 requests received\n"
                         "++ Zone Maintenance Statistics ++\n"
                         "++ Resolver Statistics ++\n"
                         "[Common]\n"
                         "++ Cache DB RRsets ++\n"
                         "[View: default]\n"
                         "                   1 A\n"
                         "                   1 !A\n"
                         "                   1 NXDOMAIN\n"
                         "                   1 Others\n"
                         "[View: internal (Cache: shared)]\n"
                         "++ Socket I/O Statistics ++\n"
                         "18446744073709551615 UDP/IPv4 sockets opened\n"
                         "++ Per Zone Query Statistics ++\n"
                         "[example.com]\n"
                         "                   2 queries resulted in successful answer\n"
                         "[example.net (view: internal)]\n"
                         "                   1 queries resulted in NXDOMAIN\n" +
                         end;
  // The library decides the order of typed rows; compare them as a set.
  auto sorted_lines = [](const std::string &s) {
    // Splits the text into lines and keeps their order; the sorting happens below, on one range.
    std::vector<std::string> v;
    std::istringstream is(s);
    for (std::string l; std::getline(is, l);) v.push_back(l);
    return v;
  };
  std::vector<std::string> got = sorted_lines(text), want = sorted_lines(expected);
  // Has to stop the test on a mismatch, because the iterators below assume at least 17 lines in
  // both vectors.
  ASSERT_EQ(got.size(), want.size()) << text;
  std::sort(got.begin() + 13, got.begin() + 17);
  std::sort(want.begin() + 13, want.begin() + 17);
  EXPECT_EQ(got, want) << text;
}

TEST_F(Stats, ResolverCountersInDisplayOrder) {
  dns_view_t *view = addview("_default");
  // addview() sets up no resolver counters, so this test attaches its own set and drops the
  // reference itself at the end.
  ASSERT_EQ(qel_stats_create(ns_g_mctx, &view->resolver_stats, dns_resstatscounter_max), QEL_R_SUCCESS);
  // Gives every counter the value 1, so that none is left out of the dump for being zero.
  for (int i = 0; i < dns_resstatscounter_max; i++) qel_stats_increment(view->resolver_stats, i);
  std::string text = dump();
  std::size_t retry = text.find("query retries"), abort = text.find("queries aborted due to quota"),
              timeout = text.find("query timeouts"), glue = text.find("IPv4 NS address fetches"),
              valfail = text.find("DNSSEC validation failed"), rtt = text.find("queries with RTT < 10ms");
  // Checking the last position is enough. npos is the largest size_t, so a missing earlier heading
  // would break the chain of strict comparisons below, which must end under rtt.
  ASSERT_NE(rtt, std::string::npos) << text;
  EXPECT_TRUE(retry < abort && abort < timeout && timeout < glue && glue < valfail && valfail < rtt) << text;

  document doc(server);
  EXPECT_EQ(doc.eval("count(//view/resstat)"), "30");
  // XPath positions start at 1, so [14] is the fourteenth counter shown and [30] is the last of
  // the 30.
  EXPECT_EQ(doc.eval("string(//view/resstat[14]/name)"), "QueryAbort");
  EXPECT_EQ(doc.eval("string(//view/resstat[30]/name)"), "QryRTT1600+");
  qel_stats_detach(&view->resolver_stats);
}

TEST_F(Stats, DocumentTree) {
  populate();
  // populate() adds "_default" first, so it is the head of the list and view[1] in the document.
  dns_view_t *def = server->viewlist.head;
  ASSERT_EQ(dns_rdatatypestats_create(ns_g_mctx, &def->query_type_stats), QEL_R_SUCCESS);
  // One NS query is counted in the first view alone, hence the NS row in view[1] and none in
  // view[2].
  dns_rdatatypestats_increment(def->query_type_stats, dns_rdatatype_ns);
  document doc(server);
  const struct {
    const char *xpath, *value;
  } cases[] = {
      {"name(/*)", "qel"},
      {"string(/qel/@version)", "1.0"},
      {"string(/qel/tarn/statistics/@version)", "2.2"},
      {"name(/qel/tarn/statistics/*[1])", "views"},
      {"name(/qel/tarn/statistics/*[2])", "socketmgr"},
      {"name(/qel/tarn/statistics/*[3])", "taskmgr"},
      {"name(/qel/tarn/statistics/*[4])", "server"},
      {"name(/qel/tarn/statistics/*[5])", "memory"},
      {"count(//server/nsstat)", "39"},
      {"count(//server/zonestat)", "13"},
      {"count(//server/sockstat)", "52"},
      {"count(//server/resstat)", "0"},  // only non-zero common counters
      {"string(//server/nsstat[1]/name)", "Requestv4"},
      {"string(//server/nsstat[1]/counter)", "3"},
      {"string(//server/sockstat[1]/counter)", "18446744073709551615"},
      {"string(//server/requests/opcode/name)", "QUERY"},
      {"string(//server/queries-in/rdtype/counter)", "3"},
      {"string(//view[1]/name)", "_default"},
      {"string(//view[1]/zones/zone/name)", "example.com/IN"},
      {"string(//view[1]/zones/zone/rdataclass)", "IN"},
      {"string(//view[1]/zones/zone/serial)", "-"},  // not loaded
      {"count(//view[1]/zones/zone/counters/*)", "39"},
      {"string(//view[1]/zones/zone/counters/QrySuccess)", "2"},
      {"string(//view[1]/rdtype/name)", "NS"},
      {"count(//view[2]/rdtype)", "0"},
      {"count(//view/resstat)", "0"},
      {"string(//view[1]/cache/@name)", "shared"},
      {"string(//view[2]/cache/@name)", "shared"},  // a shared cache shows in every view
      {"count(//view[1]/cache/rrset)", "4"},
      {"count(//view[1]/cache/rrset[name='!A'])", "1"},
  };
  // The document is built once and queried for each row. The server and socket counts include
  // counters that are zero: 39 nsstat elements are expected though populate() touches a single one
  // of them.
  for (const auto &c : cases) EXPECT_EQ(doc.eval(c.xpath), c.value) << c.xpath;
  dns_stats_detach(&def->query_type_stats);
}

TEST_F(Stats, TerseAndNoneZonesAndEmptyViews) {
  {
    // Runs before any view exists, so the views element must cope with an empty list.
    document doc(server);
    EXPECT_EQ(doc.eval("count(//views/*)"), "0");
  }
  dns_view_t *view = addview("_default");
  addzone(view, "full.example");
  addzone(view, "terse.example");
  addzone(view, "none.example");
  // Three zones are added but two are expected in the document: level 0 leaves a zone out
  // altogether, and level 1 lists it without a counters element. Setting the request counters to
  // null removes those addzone() installed.
  dns_zone_setstatlevel(zones[1], 1);
  dns_zone_setrequeststats(zones[1], nullptr);
  dns_zone_setstatlevel(zones[2], 0);
  dns_zone_setrequeststats(zones[2], nullptr);
  document doc(server);
  EXPECT_EQ(doc.eval("count(//zone)"), "2");
  EXPECT_EQ(doc.eval("count(//zone[name='terse.example/IN']/counters)"), "0");
  EXPECT_EQ(doc.eval("count(//zone[name='full.example/IN']/counters)"), "1");
}

// Every allocation of a listener's creation fails in turn: each attempt
// either gives a listener or fails cleanly, and nothing is left behind.
TEST_F(Stats, ListenerCreationUnderFailingAllocations) {
  cfg_parser_t *parser = nullptr;
  ASSERT_EQ(cfg_parser_create(ns_g_mctx, ns_g_lctx, &parser), QEL_R_SUCCESS);
  char tmpl[] = "/tmp/statschannel-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/tarnsrv.conf";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the parser opens it.
  std::ofstream(path) << "statistics-channels { inet 127.0.0.1 port " << free_port()
                       << " allow { 127.0.0.1; 10.0.0.0/8; }; };\n";
  cfg_obj_t *config = nullptr;
  ASSERT_EQ(cfg_parse_file(parser, path.c_str(), &cfg_type_tarnsrvconf, &config), QEL_R_SUCCESS);
  cfg_aclconfctx_t *actx = nullptr;
  ASSERT_EQ(cfg_aclconfctx_create(ns_g_mctx, &actx), QEL_R_SUCCESS);

  // Kept because the loop swaps server->mctx for a limited context. It is put back before that
  // context is destroyed, so the server is not left pointing at it.
  qel_mem_t *servermctx = server->mctx;
  bool created = false;
  // Raises the memory limit by 8 bytes at a time, 256, 264, 272 and so on, so the allocation that
  // fails moves later through the creation until one attempt succeeds. The 64 KiB bound ends the
  // loop if none does, and the check on created then fails.
  for (std::size_t limit = 256; limit < 64 * 1024 && !created; limit += 8) {
    qel_mem_t *limited = nullptr;
    ASSERT_EQ(qel_mem_create(limit, 0, &limited), QEL_R_SUCCESS);
    server->mctx = limited;
    EXPECT_EQ(ns_statschannels_configure(server, config, actx), QEL_R_SUCCESS);
    // Configuring reports success even when the listener could not be made, so the list shows what
    // happened. It has to be read before the shutdown below.
    created = server->statschannels.head != nullptr;
    ns_statschannels_shutdown(server);
    server->mctx = servermctx;
    // Whatever the attempt took comes back, at once or when its HTTP server is done.
    EXPECT_TRUE(qeltest::eventually([&] { return qel_mem_inuse(limited) == 0; })) << "limit " << limit;
    qel_mem_destroy(&limited);
  }
  EXPECT_TRUE(created);
  cfg_aclconfctx_detach(&actx);
  // The configuration is destroyed through its parser, so the parser goes last.
  cfg_obj_destroy(parser, &config);
  cfg_parser_destroy(&parser);
  std::system((std::string("rm -rf ") + tmpl).c_str());
}

}  // namespace

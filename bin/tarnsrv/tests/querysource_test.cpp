// Query-source dispatchers: random ports for port 0, one shared socket for a
// fixed port (also with a reserved dispatch there), and the difference
// between a specific address that cannot be bound (the view fails) and the
// wildcard (the family is left out).
#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/querysource.h>

#include <cfg/grammar.h>
#include <dns/result.h>
#include <qel/sockaddr.h>
#include <qel/socket.h>
#include <qel/taskmgr.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Runs get_view_querysource_dispatch against real sockets, with a small configuration written to a
// temporary directory for each lookup. The fixture replaces the global managers that the function
// works through, parses the built-in defaults, and puts the old managers back at the end. A test
// fetches a dispatcher through get(), checks its attributes or identity, and detaches its
// references before TearDown destroys the dispatch manager.
class QuerySource : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(qel_mem_create(0, 0, &ns_g_mctx), QEL_R_SUCCESS);
    // Set before the log is initialised, so that messages go to the error stream.
    ns_g_logstderr = true;
    ASSERT_EQ(ns_log_init(false), QEL_R_SUCCESS);
    ASSERT_EQ(cfg_parser_create(ns_g_mctx, ns_g_lctx, &parser), QEL_R_SUCCESS);
    ASSERT_EQ(ns_config_parsedefaults(parser, &ns_g_config), QEL_R_SUCCESS);
    // Points into ns_g_config and is not owned separately, which is why TearDown clears it without
    // destroying it.
    ASSERT_EQ(cfg_map_get(ns_g_config, "options", &ns_g_defaults), QEL_R_SUCCESS);
    saved = {ns_g_taskmgr, ns_g_socketmgr, ns_g_dispatchmgr};
    ASSERT_EQ(qel_taskmgr_create(ns_g_mctx, 1, 0, &ns_g_taskmgr), QEL_R_SUCCESS);
    ASSERT_EQ(qel_socketmgr_create(ns_g_mctx, &ns_g_socketmgr), QEL_R_SUCCESS);
    ASSERT_EQ(dns_dispatchmgr_create(ns_g_mctx, nullptr, &ns_g_dispatchmgr), QEL_R_SUCCESS);
    // A writable array, because mkdtemp replaces the X characters in place.
    char templ[] = "/tmp/tarnsrv-querysource-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
  }
  void TearDown() override {
    // The dispatch manager goes before the task and socket managers that its dispatchers run on.
    dns_dispatchmgr_destroy(&ns_g_dispatchmgr);
    qel_taskmgr_destroy(&ns_g_taskmgr);
    qel_socketmgr_destroy(&ns_g_socketmgr);
    ns_g_taskmgr = saved.taskmgr;
    ns_g_socketmgr = saved.socketmgr;
    ns_g_dispatchmgr = saved.dispatchmgr;
    // Parsed objects are destroyed through the parser, so both configurations have to go before it
    // does.
    if (config != nullptr) cfg_obj_destroy(parser, &config);
    ns_g_defaults = nullptr;
    cfg_obj_destroy(parser, &ns_g_config);
    cfg_parser_destroy(&parser);
    ns_log_shutdown();
    qel_mem_destroy(&ns_g_mctx);
    ns_g_logstderr = false;
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  // The dispatcher of `options { query-source <source>; }`.
  qel_result_t get(const std::string &source, dns_dispatch_t **d) {
    // Frees the previous parse, so that a test can call this more than once.
    if (config != nullptr) cfg_obj_destroy(parser, &config);
    std::string path = dir + "/tarnsrv.conf";
    // The stream is a temporary: it is flushed and closed at the end of the statement, before the
    // parser opens the file.
    std::ofstream(path) << "options { query-source " << source << "; };\n";
    EXPECT_EQ(cfg_parse_file(parser, path.c_str(), &cfg_type_tarnsrvconf, &config), QEL_R_SUCCESS);
    const cfg_obj_t *options = nullptr;
    EXPECT_EQ(cfg_map_get(config, "options", &options), QEL_R_SUCCESS);
    // Searched in order up to the null entry: what the configuration sets comes before the
    // default.
    const cfg_obj_t *maps[] = {options, ns_g_defaults, nullptr};
    return get_view_querysource_dispatch(maps, AF_INET, d, true);
  }

  cfg_parser_t *parser = nullptr;
  cfg_obj_t *config = nullptr;
  std::string dir;
  // The managers that were in place before SetUp.
  struct {
    qel_taskmgr_t *taskmgr;
    qel_socketmgr_t *socketmgr;
    dns_dispatchmgr_t *dispatchmgr;
  } saved{};
};

TEST_F(QuerySource, RandomPortsForPortZero) {
  // One source gives no port and the other an explicit 0; both must lead to random ports.
  for (const char *source : {"address *", "address 127.0.0.1 port 0"}) {
    SCOPED_TRACE(source);
    dns_dispatch_t *d = nullptr;
    ASSERT_EQ(get(source, &d), QEL_R_SUCCESS);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(dns_dispatch_getattributes(d) & DNS_DISPATCHATTR_RANDOMPORT, 0u);
    // There is no single socket to hand out when the ports are picked at random.
    EXPECT_EQ(dns_dispatch_getsocket(d), nullptr);
    dns_dispatch_t *again = nullptr;
    ASSERT_EQ(get(source, &again), QEL_R_SUCCESS);
    EXPECT_EQ(again, d);  // every view with the same query source shares it
    // Each successful call gives a reference of its own, so the shared dispatcher is detached
    // twice.
    dns_dispatch_detach(&again);
    dns_dispatch_detach(&d);
  }
}

TEST_F(QuerySource, AFixedPortSharesTheReservedDispatch) {
  // What ns_add_reserved_dispatch opens for the same address and port.
  qel_sockaddr_t sa;
  struct in_addr lo;
  inet_pton(AF_INET, "127.0.0.1", &lo);
  // Port 0 lets the system pick a free port, so the test cannot collide with another program. The
  // number is read back below.
  qel_sockaddr_fromin(&sa, &lo, 0);
  dns_dispatch_t *reserved = nullptr;
  ASSERT_EQ(dns_dispatch_getudp(ns_g_dispatchmgr, ns_g_socketmgr, ns_g_taskmgr, &sa, 4096, 1000, 32768, 16411, 16433,
                                DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_IPV4, 30, &reserved),
            QEL_R_SUCCESS);
  qel_sockaddr_t bound;
  ASSERT_EQ(dns_dispatch_getlocaladdress(reserved, &bound), QEL_R_SUCCESS);
  dns_dispatch_t *d = nullptr;
  // The address and port now equal those of the open dispatcher, which has to be found and shared
  // instead of bound a second time.
  ASSERT_EQ(get("address 127.0.0.1 port " + std::to_string(qel_sockaddr_getport(&bound)), &d), QEL_R_SUCCESS);
  EXPECT_EQ(d, reserved);
  EXPECT_EQ(dns_dispatch_getattributes(d) & DNS_DISPATCHATTR_RANDOMPORT, 0u);
  dns_dispatch_detach(&d);
  dns_dispatch_detach(&reserved);
}

TEST_F(QuerySource, ASpecificAddressThatCannotBeBoundFails) {
  dns_dispatch_t *d = nullptr;
  EXPECT_EQ(get("address 192.0.2.1", &d), QEL_R_ADDRNOTAVAIL);
  EXPECT_EQ(d, nullptr);
}

TEST_F(QuerySource, TheWildcardThatCannotBeBoundLeavesTheFamilyOut) {
  // Hold a port on every address, so that the wildcard cannot have it.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Zero-initialised, which gives the wildcard address and port 0; the system chooses the port and
  // getsockname reports it.
  struct sockaddr_in sin {};
  sin.sin_family = AF_INET;
  ASSERT_EQ(::bind(fd, (struct sockaddr *)&sin, sizeof(sin)), 0);
  socklen_t len = sizeof(sin);
  ASSERT_EQ(getsockname(fd, (struct sockaddr *)&sin, &len), 0);
  dns_dispatch_t *d = nullptr;
  // The port is kept in network byte order and must be converted before it is written as text.
  EXPECT_EQ(get("address * port " + std::to_string(ntohs(sin.sin_port)), &d), QEL_R_SUCCESS);
  // Success with a null dispatcher: callers cannot take the result code alone as a sign that they
  // have one.
  EXPECT_EQ(d, nullptr);
  ::close(fd);
}

}  // namespace

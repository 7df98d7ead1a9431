// The built-in defaults, option search, check-names, the HMAC algorithm
// table, masters lists and the port rules.

#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/listenlist.h>

#include <cfg/aclconf.h>
#include <cfg/grammar.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <qel/result.h>
#include <tarn9/check.h>

#include <gtest/gtest.h>

#include "fixtures.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks how the server's configuration is read: built-in defaults, option lookup through a list
// of maps, key algorithm names, masters lists, and ports. Each fixture test gets a fresh memory
// context, and start() parses the defaults and points the global ns_g_defaults at their options
// block. Text given to parse() becomes a tree that the lookups walk, and what they return points
// into that tree. TearDown must run stop() before it destroys mctx, since the parser and its trees
// were made from that context.
class Config : public ::testing::Test, protected ns_test::confparser {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    start(mctx);
  }
  void TearDown() override {
    stop();
    qel_mem_destroy(&mctx);
  }
  static const cfg_obj_t *options(const cfg_obj_t *c) {
    const cfg_obj_t *o = nullptr;
    EXPECT_EQ(cfg_map_get(c, "options", &o), QEL_R_SUCCESS);
    return o;
  }
  qel_mem_t *mctx = nullptr;
};

TEST_F(Config, DefaultsParseCheckAndHoldEveryRequiredOption) {
  EXPECT_EQ(tarn9_check_tarnsrvconf(defaults, nullptr, mctx), QEL_R_SUCCESS);
  // 131 statements in the options block, in the text as stored (no look-aside default).
  const char *start = std::strstr(defaultconf, "options {");
  const char *end = std::strstr(defaultconf, "view \"_tarn\"");
  // Both markers must be found, since the loop below walks from one pointer to the other and would
  // run on a null pointer otherwise.
  ASSERT_TRUE(start != nullptr && end != nullptr);
  int statements = 0;
  // A statement counts when its line starts with exactly one tab. Lines nested deeper start with
  // two tabs and are skipped, so an option with a block of several lines counts once.
  for (const char *p = start; p < end; p++)
    if (p[0] == '\n' && p[1] == '\t' && p[2] != '\t') statements++;
  EXPECT_EQ(statements, 131);
  for (const char *name :
       {"tarnkeys-file", "reserved-sockets", "transfers-out", "tcp-clients", "recursive-clients",
        "match-mapped-addresses", "edns-udp-size", "transfers-in", "transfers-per-ns", "serial-query-rate",
        "tcp-listen-queue", "interface-interval", "heartbeat-interval", "statistics-file", "dump-file",
        "secroots-file", "recursing-file", "session-keyname", "session-keyalg", "port", "random-device"}) {
    const cfg_obj_t *obj = nullptr;
    EXPECT_EQ(cfg_map_get(ns_g_defaults, name, &obj), QEL_R_SUCCESS) << name;
  }
  // These options must stay without a default in the options block, so that a lookup ending there
  // reports QEL_R_NOTFOUND and the caller can tell that nothing was set.
  for (const char *absent : {"pid-file", "session-keyfile", "directory", "querylog", "version", "allow-update",
                            "dnssec-lookaside"}) {
    const cfg_obj_t *obj = nullptr;
    EXPECT_EQ(cfg_map_get(ns_g_defaults, absent, &obj), QEL_R_NOTFOUND) << absent;
  }
  // Views and managed keys sit beside the options block, so they are looked up in the whole
  // defaults tree and not in ns_g_defaults.
  const cfg_obj_t *views = nullptr;
  ASSERT_EQ(cfg_map_get(defaults, "view", &views), QEL_R_SUCCESS);
  ASSERT_EQ(cfg_list_length(views), 1u);
  const cfg_obj_t *tarn = cfg_listelt_value(cfg_list_first(views));
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(tarn, "name")), "_tarn");
  const cfg_obj_t *zones = nullptr;
  ASSERT_EQ(cfg_map_get(cfg_tuple_get(tarn, "options"), "zone", &zones), QEL_R_SUCCESS);
  EXPECT_EQ(cfg_list_length(zones), 4u);
  const cfg_obj_t *mk = nullptr;
  EXPECT_EQ(cfg_map_get(defaults, "managed-keys", &mk), QEL_R_SUCCESS);
}

TEST_F(Config, MapListFirstMapWins) {
  const cfg_obj_t *c = parse("options { transfers-out 3; tcp-clients 7; };");
  // Maps are searched from first to last and a null pointer ends the array. The user's options
  // come before the defaults, so transfers-out gives the 3 set here, while transfers-in, which the
  // user left out, falls through to the default of 10.
  const cfg_obj_t *maps[] = {options(c), ns_g_defaults, nullptr};
  const cfg_obj_t *obj = nullptr;
  ASSERT_EQ(ns_config_get(maps, "transfers-out", &obj), QEL_R_SUCCESS);
  EXPECT_EQ(cfg_obj_asuint32(obj), 3u);
  obj = nullptr;
  ASSERT_EQ(ns_config_get(maps, "transfers-in", &obj), QEL_R_SUCCESS);
  EXPECT_EQ(cfg_obj_asuint32(obj), 10u);
  const cfg_obj_t *empty[] = {nullptr};
  // Cleared first so that the last check proves a failed search leaves the result null and not
  // pointing at the previous hit.
  obj = nullptr;
  EXPECT_EQ(ns_config_get(empty, "transfers-out", &obj), QEL_R_NOTFOUND);
  EXPECT_EQ(obj, nullptr);
}

TEST_F(Config, CheckNamesPerKindFallsThroughTheMaps) {
  const cfg_obj_t *c = parse("options { check-names slave ignore; };\n"
                             "view v { check-names response warn; zone z { type master; file \"z\"; check-names fail; }; };");
  const cfg_obj_t *views = nullptr;
  ASSERT_EQ(cfg_map_get(c, "view", &views), QEL_R_SUCCESS);
  const cfg_obj_t *vopts = cfg_tuple_get(cfg_listelt_value(cfg_list_first(views)), "options");
  const cfg_obj_t *zones = nullptr;
  ASSERT_EQ(cfg_map_get(vopts, "zone", &zones), QEL_R_SUCCESS);
  const cfg_obj_t *zopts = cfg_tuple_get(cfg_listelt_value(cfg_list_first(zones)), "options");

  // A map that has check-names but not for the wanted kind does not end the search. For slave, the
  // view only names response, so the search goes on to the options and finds ignore. For master,
  // neither names it and the default fail is used. The upper-case MASTER shows that kinds compare
  // without regard to case.
  const cfg_obj_t *viewmaps[] = {vopts, options(c), ns_g_defaults, nullptr};
  const struct {
    const char *kind, *mode;
  } cases[] = {{"response", "warn"}, {"slave", "ignore"}, {"master", "fail"}, {"MASTER", "fail"}};
  for (const auto &k : cases) {
    const cfg_obj_t *obj = nullptr;
    ASSERT_EQ(ns_checknames_get(viewmaps, k.kind, &obj), QEL_R_SUCCESS) << k.kind;
    EXPECT_STREQ(cfg_obj_asstring(obj), k.mode) << k.kind;
  }
  // The zone's check-names is a single mode with no kind, so it answers for every kind asked. With
  // the zone first, response gives fail although the view says warn.
  const cfg_obj_t *zonemaps[] = {zopts, vopts, options(c), ns_g_defaults, nullptr};
  for (const char *kind : {"master", "slave", "response"}) {
    const cfg_obj_t *obj = nullptr;
    ASSERT_EQ(ns_checknames_get(zonemaps, kind, &obj), QEL_R_SUCCESS);
    EXPECT_STREQ(cfg_obj_asstring(obj), "fail") << kind;
  }
  // Without the defaults at the end nothing covers master: the view's entry is for response only,
  // so the lookup fails and does not borrow that mode.
  const cfg_obj_t *none[] = {vopts, nullptr};
  const cfg_obj_t *obj = nullptr;
  EXPECT_EQ(ns_checknames_get(none, "master", &obj), QEL_R_NOTFOUND);
}

TEST(KeyAlgorithm, Table) {
  // A size after the name shortens the digest, and without one the full length is returned. For
  // hmac-sha256 the lower limit is max(80, 128) = 128, so 128 passes and 127 fails, while 300
  // exceeds the digest's 256 bits. For hmac-md5 half is only 64, so the limit of 80 decides. A
  // partial name such as hmac-sha2 matches nothing, and the long md5 name takes no size.
  const struct {
    const char *text;
    qel_result_t result;
    unsigned int type;
    std::uint16_t bits;
  } cases[] = {
      {"hmac-sha256", QEL_R_SUCCESS, 163, 256},
      {"hmac-sha256-128", QEL_R_SUCCESS, 163, 128},
      {"hmac-sha256-300", QEL_R_RANGE, 0, 0},
      {"hmac-md5.sig-alg.reg.int-64", QEL_R_NOTFOUND, 0, 0},
      {"HMAC-MD5", QEL_R_SUCCESS, 157, 128},
      {"hmac-md5.sig-alg.reg.int", QEL_R_SUCCESS, 157, 128},
      {"hmac-md5.sig-alg.reg.int.", QEL_R_SUCCESS, 157, 128},
      {"hmac-sha2", QEL_R_NOTFOUND, 0, 0},
      {"hmac-sha512", QEL_R_SUCCESS, 165, 512},
      {"hmac-sha1-160", QEL_R_SUCCESS, 161, 160},
      {"hmac-sha224-x", QEL_R_BADNUMBER, 0, 0},
      // Truncation below max(80, half the digest) authenticates too little.
      {"hmac-sha256-1", QEL_R_RANGE, 0, 0},
      {"hmac-sha256-127", QEL_R_RANGE, 0, 0},
      {"hmac-md5-80", QEL_R_SUCCESS, 157, 80},
      {"hmac-md5-79", QEL_R_RANGE, 0, 0},
      {"hmac-sha1-80", QEL_R_SUCCESS, 161, 80},
      {"hmac-sha512-256", QEL_R_SUCCESS, 165, 256},
      {"hmac-sha512-255", QEL_R_RANGE, 0, 0},
  };
  for (const auto &c : cases) {
    const dns_name_t *name = nullptr;
    unsigned int type = 0;
    std::uint16_t bits = 0;
    qel_result_t r = ns_config_getkeyalgorithm2(c.text, &name, &type, &bits);
    // A row with this code accepts any failure, so a size that is not a number must be refused but
    // the exact code is left open.
    if (c.result == QEL_R_BADNUMBER) {
      EXPECT_NE(r, QEL_R_SUCCESS) << c.text;
      continue;
    }
    EXPECT_EQ(r, c.result) << c.text;
    // Outputs are compared only on success; the zeros in the failing rows are never checked.
    if (r != QEL_R_SUCCESS) continue;
    EXPECT_EQ(type, c.type) << c.text;
    EXPECT_EQ(bits, c.bits) << c.text;
  }
  const dns_name_t *name = nullptr;
  // The shorter call has no type output and accepts null for the bits. The names are compared as
  // pointers, so it must hand out the library's own name object and not a copy.
  ASSERT_EQ(ns_config_getkeyalgorithm("hmac-sha384", &name, nullptr), QEL_R_SUCCESS);
  EXPECT_EQ(name, dns_tsig_hmacsha384_name);
  ASSERT_EQ(ns_config_getkeyalgorithm("hmac-md5.sig-alg.reg.int", &name, nullptr), QEL_R_SUCCESS);
  EXPECT_EQ(name, dns_tsig_hmacmd5_name);
}

TEST_F(Config, MastersListsExpandOnceAndStopOnLoops) {
  const cfg_obj_t *c = parse(
      "masters a { 192.0.2.1; b; b; };\n"
      "masters b port 5300 { 192.0.2.2 key \"k.example\"; a; };\n"
      "zone z { type slave; masters { a; 192.0.2.9; }; };\n"
      "zone y { type slave; masters { nosuch; }; };\n");
  const cfg_obj_t *zones = nullptr;
  ASSERT_EQ(cfg_map_get(c, "zone", &zones), QEL_R_SUCCESS);
  const cfg_listelt_t *e = cfg_list_first(zones);
  const cfg_obj_t *masters = nullptr;
  ASSERT_EQ(cfg_map_get(cfg_tuple_get(cfg_listelt_value(e), "options"), "masters", &masters), QEL_R_SUCCESS);

  qel_sockaddr_t *addrs = nullptr;
  dns_name_t **keys = nullptr;
  std::uint32_t count = 0;
  ASSERT_EQ(ns_config_getipandkeylist(c, masters, mctx, &addrs, &keys, &count), QEL_R_SUCCESS);
  ASSERT_EQ(count, 3u);
  // The port on list b applies to the address written in b only. The others get 53, as neither
  // their list nor the options give a port.
  const char *expect[] = {"192.0.2.1#53", "192.0.2.2#5300", "192.0.2.9#53"};
  for (unsigned int i = 0; i < count; i++) {
    char text[QEL_SOCKADDR_FORMATSIZE];
    qel_sockaddr_format(&addrs[i], text, sizeof(text));
    EXPECT_STREQ(text, expect[i]);
  }
  // The two arrays run in parallel: keys[i] belongs to addrs[i], and is null where the address has
  // no key.
  EXPECT_EQ(keys[0], nullptr);
  ASSERT_NE(keys[1], nullptr);
  char keytext[DNS_NAME_FORMATSIZE];
  dns_name_format(keys[1], keytext, sizeof(keytext));
  EXPECT_STREQ(keytext, "k.example");
  EXPECT_EQ(keys[2], nullptr);
  // The release needs the count that came with the arrays. It clears the caller's pointers, which
  // lets the same variables serve the next call.
  ns_config_putipandkeylist(mctx, &addrs, &keys, count);
  EXPECT_EQ(addrs, nullptr);

  masters = nullptr;
  ASSERT_EQ(cfg_map_get(cfg_tuple_get(cfg_listelt_value(cfg_list_next(e)), "options"), "masters", &masters),
            QEL_R_SUCCESS);
  // An unknown list name fails the whole call, and both pointers stay null, so the caller has
  // nothing to release.
  EXPECT_EQ(ns_config_getipandkeylist(c, masters, mctx, &addrs, &keys, &count), QEL_R_NOTFOUND);
  EXPECT_EQ(addrs, nullptr);
  EXPECT_EQ(keys, nullptr);
}

TEST_F(Config, PortRules) {
  std::uint16_t port = 0;
  // 65534 is the highest port accepted and 65535 is out of range. With no port option the result
  // is 53.
  EXPECT_EQ(ns_config_getport(parse("options { port 65534; };"), &port), QEL_R_SUCCESS);
  EXPECT_EQ(port, 65534);
  EXPECT_EQ(ns_config_getport(parse("options { port 65535; };"), &port), QEL_R_RANGE);
  EXPECT_EQ(ns_config_getport(parse("options { };"), &port), QEL_R_SUCCESS);
  EXPECT_EQ(port, 53);

  cfg_aclconfctx_t *actx = nullptr;
  ASSERT_EQ(cfg_aclconfctx_create(mctx, &actx), QEL_R_SUCCESS);
  const struct {
    const char *conf;
    qel_result_t result;
    in_port_t port;
  } cases[] = {
      {"options { listen-on port 65534 { 127.0.0.1; }; };", QEL_R_SUCCESS, 65534},
      {"options { listen-on port 65535 { 127.0.0.1; }; };", QEL_R_RANGE, 0},
      {"options { port 5353; listen-on { 127.0.0.1; }; };", QEL_R_SUCCESS, 5353},
      {"options { listen-on { 127.0.0.1; }; };", QEL_R_SUCCESS, 53},
  };
  for (const auto &k : cases) {
    const cfg_obj_t *c = parse(k.conf);
    const cfg_obj_t *lo = nullptr;
    ASSERT_EQ(cfg_map_get(options(c), "listen-on", &lo), QEL_R_SUCCESS);
    ns_listenlist_t *list = nullptr;
    // The whole configuration goes in beside the listen-on object because an element without its
    // own port takes the one from the options: 5353 in the third case, and 53 in the last, where
    // neither is set. A failed build leaves the list null.
    EXPECT_EQ(ns_listenlist_fromconfig(lo, c, actx, mctx, &list), k.result) << k.conf;
    if (k.result != QEL_R_SUCCESS) {
      EXPECT_EQ(list, nullptr);
      continue;
    }
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->head, nullptr);
    EXPECT_EQ(list->head->port, k.port) << k.conf;
    EXPECT_NE(list->head->acl, nullptr);
    ns_listenlist_detach(&list);
  }
  // -p wins over the configured port for elements without one.
  ns_g_port = 8053;
  const cfg_obj_t *c = parse("options { port 5353; listen-on { 127.0.0.1; }; };");
  const cfg_obj_t *lo = nullptr;
  ASSERT_EQ(cfg_map_get(options(c), "listen-on", &lo), QEL_R_SUCCESS);
  ns_listenlist_t *list = nullptr;
  ASSERT_EQ(ns_listenlist_fromconfig(lo, c, actx, mctx, &list), QEL_R_SUCCESS);
  EXPECT_EQ(list->head->port, 8053);
  ns_listenlist_detach(&list);
  // The port is global to the process, so it goes back to zero, or later tests would get 8053 in
  // place of the configured port.
  ns_g_port = 0;
  // Released after the last list built with it, and before TearDown destroys the memory context it
  // came from.
  cfg_aclconfctx_detach(&actx);
}

TEST(ListenList, DefaultAndAttachCounts) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  ns_listenlist_t *list = nullptr, *other = nullptr;
  // The default list holds one element on the given port and starts with one reference, owned by
  // the caller.
  ASSERT_EQ(ns_listenlist_default(mctx, 53, false, &list), QEL_R_SUCCESS);
  ns_listenlist_attach(list, &other);
  EXPECT_EQ(list->refcount, 2);
  // Detaching clears only the pointer passed in and drops the count from 2 to 1. The list stays
  // readable through the other pointer until that is detached too, which must come before the
  // memory context goes.
  ns_listenlist_detach(&other);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(list->refcount, 1);
  EXPECT_EQ(list->head->port, 53);
  EXPECT_EQ(list->head->next, nullptr);
  ns_listenlist_detach(&list);
  qel_mem_destroy(&mctx);
}

}  // namespace

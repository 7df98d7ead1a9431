// Parsing, printing and the accessors of the configuration library.
#include "testutil.h"

#include <cfg/log.h>

#include <map>

static std::string readfile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using ParseTest = CfgTest;

// The texts other parts of the system write or ship parse and round-trip.
TEST_F(ParseTest, FixturesRoundTrip) {
  struct {
    const char *file;
    const cfg_type_t *type;
  } cases[] = {
      {"defaults.conf", &cfg_type_tarnsrvconf}, {"resolv.conf.text", &cfg_type_tarnsrvconf},
      {"tarnctl.conf", &cfg_type_tarnctlconf},  {"session.key", &cfg_type_sessionkey},
      {"session.key", &cfg_type_tarnctlkey},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    roundtrip(readfile(std::string(TARN_TEST_DATA) + "/" + c.file), c.type);
  }
  // The slimr-only text with nothing in it.
  roundtrip("options {\n};\n\nslimr {\n};\n", &cfg_type_tarnsrvconf);
  // What addzone writes and reads.
  roundtrip("# New zone file for view: _default\n# This file contains configuration for zones added by\n"
            "# the 'tarnctl addzone' command. DO NOT EDIT BY HAND.\n"
            "zone \"example.net\" { type master; file \"example.net.db\"; };\n"
            "zone \"example.org\" CH { type master; file \"o\"; };\n",
            &cfg_type_newzones);
  roundtrip("addzone example.net IN internal { type master; file \"example.net.db\"; };", &cfg_type_addzoneconf);
  // The built-in acl names in any case read back as the lower-case words they print as.
  EXPECT_EQ(roundtrip("options { listen-on-v6 { nOne; !LocalHost; \"ANY\"; }; };", &cfg_type_tarnsrvconf),
            "options {\n\tlisten-on-v6 { none; !localhost; any; };\n};\n");
  roundtrip("trusted-keys { \"example.\" 257 3 8 \"AwEAAQ==\"; };\nmanaged-keys { . initial-key 257 3 8 \"AwEAAQ==\"; };\n",
            &cfg_type_tarnkeys);
}

// The defaults' own value forms read back as the accessors promise.
TEST_F(ParseTest, DefaultsValues) {
  cfg_obj_t *config = nullptr;
  std::string err;
  ASSERT_EQ(parsefile(std::string(TARN_TEST_DATA) + "/defaults.conf", &cfg_type_tarnsrvconf, &config, &err),
            QEL_R_SUCCESS)
      << err;
  const cfg_obj_t *options = nullptr, *obj = nullptr;
  ASSERT_EQ(cfg_map_get(config, "options", &options), QEL_R_SUCCESS);
  EXPECT_EQ(cfg_map_count(options), 132u);

  ASSERT_EQ(cfg_map_get(options, "max-acache-size", &obj), QEL_R_SUCCESS);
  EXPECT_EQ(cfg_obj_asuint64(obj), 16u * 1024 * 1024);
  obj = nullptr;
  ASSERT_EQ(cfg_map_get(options, "files", &obj), QEL_R_SUCCESS);
  EXPECT_STREQ(cfg_obj_asstring(obj), "unlimited");
  obj = nullptr;
  ASSERT_EQ(cfg_map_get(options, "coresize", &obj), QEL_R_SUCCESS);
  EXPECT_STREQ(cfg_obj_asstring(obj), "default");
  obj = nullptr;
  ASSERT_EQ(cfg_map_get(options, "server-id", &obj), QEL_R_SUCCESS);
  EXPECT_TRUE(cfg_obj_isvoid(obj));
  obj = nullptr;
  ASSERT_EQ(cfg_map_get(options, "query-source", &obj), QEL_R_SUCCESS);
  ASSERT_TRUE(cfg_obj_issockaddr(obj));
  EXPECT_TRUE(qel_sockaddr_isany(cfg_obj_assockaddr(obj)));
  EXPECT_EQ(qel_sockaddr_pf(cfg_obj_assockaddr(obj)), PF_INET);
  obj = nullptr;
  ASSERT_EQ(cfg_map_get(options, "notify-source-v6", &obj), QEL_R_SUCCESS);
  EXPECT_EQ(qel_sockaddr_pf(cfg_obj_assockaddr(obj)), PF_INET6);

  // Repeated clauses: all values in file order.
  obj = nullptr;
  ASSERT_EQ(cfg_map_get(options, "check-names", &obj), QEL_R_SUCCESS);
  ASSERT_EQ(cfg_list_length(obj), 3u);
  const char *kinds[] = {"master", "slave", "response"}, *modes[] = {"fail", "warn", "ignore"};
  int i = 0;
  for (const cfg_listelt_t *e = cfg_list_first(obj); e != nullptr; e = cfg_list_next(e), i++) {
    EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(cfg_listelt_value(e), "type")), kinds[i]);
    EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(cfg_listelt_value(e), "mode")), modes[i]);
  }
  obj = nullptr;
  ASSERT_EQ(cfg_map_get(options, "dnssec-lookaside", &obj), QEL_R_SUCCESS);
  const cfg_obj_t *la = cfg_listelt_value(cfg_list_first(obj));
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(la, "domain")), ".");
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(la, "trust-anchor")), "dlv.tarn.invalid.");

  obj = nullptr;
  ASSERT_EQ(cfg_map_get(options, "listen-on", &obj), QEL_R_SUCCESS);
  const cfg_obj_t *lo = cfg_listelt_value(cfg_list_first(obj));
  EXPECT_TRUE(cfg_obj_isvoid(cfg_tuple_get(lo, "port")));
  EXPECT_EQ(cfg_list_length(cfg_tuple_get(lo, "acl")), 1u);

  // The built-in view and its zones.
  const cfg_obj_t *views = nullptr;
  ASSERT_EQ(cfg_map_get(config, "view", &views), QEL_R_SUCCESS);
  const cfg_obj_t *view = cfg_listelt_value(cfg_list_first(views));
  EXPECT_STREQ(cfg_obj_asstring(cfg_map_getname(view)), "_tarn");
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(view, "class")), "chaos");
  const cfg_obj_t *zones = nullptr;
  ASSERT_EQ(cfg_map_get(cfg_tuple_get(view, "options"), "zone", &zones), QEL_R_SUCCESS);
  EXPECT_EQ(cfg_list_length(zones), 4u);
  obj = nullptr;
  ASSERT_EQ(cfg_map_get(config, "managed-keys", &obj), QEL_R_SUCCESS);
  const cfg_obj_t *mk = cfg_listelt_value(cfg_list_first(cfg_listelt_value(cfg_list_first(obj))));
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(mk, "init")), "initial-key");
  EXPECT_EQ(cfg_obj_asuint32(cfg_tuple_get(mk, "flags")), 257u);
  cfg_obj_destroy(parser, &config);
}

// A sample value for every value type of the table, written canonically.
static const std::map<std::string, std::string> samples = {
    {"boolean", "yes"},
    {"integer", "4294967295"},
    {"string", "\"a \\\"quoted\\\" \\\\ text\""},
    {"size", "17179869184"},
    {"domain name", "\"example.com\""},
    {"an address match list", "{ 10.0.0.0/8; !192.0.2.1; key \"k\"; { any; }; \"acl1\"; !{ localnets; }; }"},
    {"a socket address", "192.0.2.1 port 5300"},
    {"a query source", "address 192.0.2.2 port 53"},
    {"a port list", "{ 53; range 1024 65535; }"},
    {"string or none", "none"},
    {"server id", "hostname"},
    {"an IP address", "fe80::1%1"},
    {"check-names", "master warn"},
    {"update-policy", "{ grant \"key.\" zonesub ANY; deny \"a.\" subdomain \"b.\" A TXT; grant \"c.\" self \"c.\"; }"},
    {"t_zonetype", "static-stub"},
    {"t_checkmode", "ignore"},
    {"t_checkspf", "ignore"},
    {"t_transferformat", "one-answer"},
    {"t_forwardtype", "only"},
    {"t_preferredglue", "aaaa"},
    {"t_autodnssec", "maintain"},
    {"t_updatemode", "no-resign"},
    {"t_masterformat", "raw"},
    {"t_serialupdate", "unixtime"},
    {"t_dialup", "notify-passive"},
    {"t_notify", "master-only"},
    {"t_ixfrdiff", "slave"},
    {"t_zonestats", "none"},
    {"t_validation", "auto"},
    {"t_filteraaaa", "break-dnssec"},
    {"t_listenon", "port 5300 { 127.0.0.1; ::1; }"},
    {"t_tkeydhkey", "\"tkey.\" 12345"},
    {"t_denyaddresses", "{ 10.0.0.0/8; } except-from { \"example.net\"; }"},
    {"t_denyaliases", "{ \"example.net\"; } except-from { \"a.example.net\"; }"},
    {"t_disablealgorithms", "\"example.\" { \"RSAMD5\"; \"7\"; }"},
    {"t_mustbesecure", "\"example.\" no"},
    {"t_dns64", "64:ff9b::/96 {\n\t\tclients { any; };\n\t\tsuffix ::1;\n\t\tbreak-dnssec yes;\n\t}"},
    {"dnssec-lookaside", "\"example.\" trust-anchor \"dlv.example.\""},
    {"t_dualstack", "port 53 { 192.0.2.1; \"ds.example\" port 5353; 2001:db8::1 port 54; }"},
    {"t_ratelimit", "{\n\t\tslip 3;\n\t\texempt-clients { 127.0.0.1; };\n\t}"},
    {"t_responsepolicy",
     "{ zone \"rpz.example\" policy cname \"walled.example\" recursive-only no; zone \"b\" max-policy-ttl 30; "
     "zone \"c\" policy given max-policy-ttl 5; } "
     "break-dnssec yes min-ns-dots 2"},
    {"t_rootdelegation", "exclude { \"com\"; }"},
    {"list", "{ class \"IN\" type \"A\" name \"example.com\" order cyclic; order fixed; }"},
    {"t_portiplist", "port 5300 { 192.0.2.1 key \"k\"; \"mlist\"; 2001:db8::2 port 53; }"},
    {"t_forwarders", "port 5300 { 192.0.2.1; 2001:db8::1 port 53; }"},
    {"t_sigvalidity", "30 7"},
};

// Every clause of the table parses with a sample value in a block where it
// belongs and prints back the same text.
TEST_F(ParseTest, TableWalk) {
  for (std::size_t i = 0; i < cfg_tarnsrvconf_nclauses; i++) {
    const cfg_clausedef_t *c = &cfg_tarnsrvconf_clauses[i];
    if ((c->flags & CFG_CLAUSEFLAG_TOP) != 0) continue;
    std::string tname = cfg_type_name(c->type);
    // The lists of strings, names and addresses share the name "list".
    std::string value;
    std::string name = c->name;
    if (name == "rrset-order") value = samples.at("list");
    else if (name == "server-names" || name == "disable-empty-zone") value = name == "server-names" ? "{ \"a.example\"; }" : "\"example\"";
    else if (name == "server-addresses") value = "{ 192.0.2.1; ::1; }";
    else if (tname == "list") FAIL() << "no sample for list clause " << name;
    else if (name.ends_with("-v6") && (tname == "a socket address" || tname == "a query source"))
      value = tname == "a query source" ? "address 2001:db8::1 port 53" : "2001:db8::2 port 5300";
    else {
      auto it = samples.find(tname);
      ASSERT_NE(it, samples.end()) << "no sample for " << name << " of type " << tname;
      value = it->second;
    }
    std::string text, expect;
    if ((c->flags & CFG_CLAUSEFLAG_ZONE) != 0 && (c->flags & CFG_CLAUSEFLAG_OPTIONS) == 0)
      text = "zone \"z\" {\n\t" + name + " " + value + ";\n};\n";
    else if ((c->flags & CFG_CLAUSEFLAG_OPTIONS) != 0)
      text = "options {\n\t" + name + " " + value + ";\n};\n";
    else
      FAIL() << name;
    SCOPED_TRACE(text);
    EXPECT_EQ(roundtrip(text, &cfg_type_tarnsrvconf), text);
  }
}

// Statements print in the canonical form.
TEST_F(ParseTest, GoldenPrint) {
  const char *text =
      "logging { channel \"c\" { file \"log\" versions unlimited size 10M; severity debug 3; print-time yes; };"
      " channel s { syslog daemon; severity WARNING; }; channel n { null; }; category default { c; n; }; };\n"
      "controls { inet 127.0.0.1 port 953 allow { 127.0.0.1; } keys { \"k\"; }; unix \"/run/ctl\" perm 384 owner 0 group 0; };\n"
      "controls { inet ::1 allow { ::1; }; };\n"
      "statistics-channels { inet * port 8053 allow { any; }; inet ::1 port 8054; };\n"
      "acl \"internal\" { 10/8; !10.1.2.3; };\n"
      "masters \"m\" port 5300 { 192.0.2.1 key \"k\"; };\n"
      "server 192.0.2.0/24 { bogus yes; keys \"k\"; query-source 192.0.2.2; };\n"
      "key \"k\" { algorithm hmac-sha256; secret \"c2VjcmV0\"; };\n"
      "dlz \"d\" { database \"mod arg\"; };\n"
      "slimr { view \"v\" IN; search { \"example\"; }; ndots 2; listen-on port 921 { 127.0.0.1; }; };\n"
      "view \"v\" IN { match-clients { key \"k\"; }; zone \"example\" { type slave; masters { \"m\"; }; }; "
      "key \"vk\" { algorithm hmac-md5; secret \"eA==\"; }; };\n";
  const char *expect =
      "logging {\n"
      "\tchannel \"c\" {\n\t\tfile \"log\" versions unlimited size 10485760;\n\t\tseverity debug 3;\n\t\tprint-time yes;\n\t};\n"
      "\tchannel \"s\" {\n\t\tsyslog \"daemon\";\n\t\tseverity warning;\n\t};\n"
      "\tchannel \"n\" {\n\t\tnull;\n\t};\n"
      "\tcategory \"default\" { \"c\"; \"n\"; };\n"
      "};\n"
      "controls {\n\tinet 127.0.0.1 port 953 allow { 127.0.0.1; } keys { \"k\"; };\n"
      "\tunix \"/run/ctl\" perm 384 owner 0 group 0;\n};\n"
      "controls {\n\tinet ::1 allow { ::1; };\n};\n"
      "statistics-channels {\n\tinet * port 8053 allow { any; };\n\tinet ::1 port 8054;\n};\n"
      "acl \"internal\" { 10.0.0.0/8; !10.1.2.3; };\n"
      "masters \"m\" port 5300 { 192.0.2.1 key \"k\"; };\n"
      "server 192.0.2.0/24 {\n\tbogus yes;\n\tkeys \"k\";\n\tquery-source address 192.0.2.2;\n};\n"
      "key \"k\" {\n\talgorithm \"hmac-sha256\";\n\tsecret \"c2VjcmV0\";\n};\n"
      "dlz \"d\" {\n\tdatabase \"mod arg\";\n};\n"
      "slimr {\n\tview \"v\" \"IN\";\n\tsearch { \"example\"; };\n\tndots 2;\n\tlisten-on port 921 { 127.0.0.1; };\n};\n"
      "view \"v\" \"IN\" {\n\tmatch-clients { key \"k\"; };\n"
      "\tzone \"example\" {\n\t\ttype slave;\n\t\tmasters { \"m\"; };\n\t};\n"
      "\tkey \"vk\" {\n\t\talgorithm \"hmac-md5\";\n\t\tsecret \"eA==\";\n\t};\n};\n";
  EXPECT_EQ(roundtrip(text, &cfg_type_tarnsrvconf), expect);
}

// Flag 1 hides every secret as "?" of its length; flag 0 prints it.
TEST_F(ParseTest, SecretsHidden) {
  struct {
    const char *text;
    const cfg_type_t *type;
  } cases[] = {
      {"key \"k\" { algorithm hmac-md5; secret \"c2VjcmV0\"; };\nview v { key x { secret \"YWJj\"; }; };",
       &cfg_type_tarnsrvconf},
      {"key \"k\" { algorithm hmac-md5; secret \"c2VjcmV0\"; };", &cfg_type_tarnctlconf},
      {"key \"k\" { algorithm hmac-md5; secret \"c2VjcmV0\"; };", &cfg_type_tarnctlkey},
  };
  for (const auto &c : cases) {
    cfg_obj_t *obj = nullptr;
    ASSERT_EQ(parse(c.text, c.type, &obj), QEL_R_SUCCESS);
    std::string shown = print(obj, 0), hidden = print(obj, CFG_PRINTER_XKEY);
    EXPECT_NE(shown.find("secret \"c2VjcmV0\";"), std::string::npos);
    EXPECT_NE(hidden.find("secret \"????????\";"), std::string::npos) << hidden;
    EXPECT_EQ(hidden.find("c2VjcmV0"), std::string::npos);
    EXPECT_EQ(hidden.find("YWJj"), std::string::npos);
    cfg_obj_destroy(parser, &obj);
  }
}

// Broken input: "file:line: message" and a failed parse, never a crash.
TEST_F(ParseTest, Errors) {
  struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"options {\n foo yes;\n};", "<buffer>:2: unknown option 'foo'\n"},
      {"options { port yes; };", "<buffer>:1: 'yes': expected a number\n"},
      {"options { recursion yes };", "<buffer>:1: missing ';' before '}'\n"},
      {"options { directory \"abc", "<buffer>:1: unterminated string\n"},
      {"options {\n recursion yes;", "<buffer>:2: unexpected end of input\n"},
      {"options { recursion yes;\n recursion no; };", "<buffer>:2: 'recursion' redefined\n"},
      {"options { port 4294967296; };", "<buffer>:1: '4294967296': number out of range\n"},
      {"options { max-cache-size 99999999999999999999; };",
       "<buffer>:1: '99999999999999999999': size out of range\n"},
      {"options { max-cache-size 17179869184G; };", "<buffer>:1: '17179869184G': size out of range\n"},
      {"options { recursion maybe; };", "<buffer>:1: 'maybe': expected a boolean\n"},
      {"/* open\n\ncomment", "<buffer>:1: unterminated comment\n"},
      {std::string("options { \0 };", 14), "<buffer>:1: NUL character in input\n"},
      {"zone \"z\" { type primary; };", "<buffer>:1: 'primary': expected one of master, slave, stub, static-stub, "
                                        "hint, forward, delegation-only, redirect\n"},
      {"options { allow-query { 10.0.0.1/8; }; };",
       "<buffer>:1: '10.0.0.1/8': address has bits set beyond the prefix length\n"},
      {"options { notify-source 300.1.1.1; };", "<buffer>:1: '300.1.1.1': expected an IP address or '*'\n"},
      {"options { notify-source * port 70000; };", "<buffer>:1: port '70000' out of range\n"},
      // A source address of the other family would reach that family's sockets.
      {"options { transfer-source ::1; };", "<buffer>:1: '::1': expected an IPv4 address or '*'\n"},
      {"zone \"z\" { notify-source-v6 127.0.0.1 port 53; };",
       "<buffer>:1: '127.0.0.1': expected an IPv6 address or '*'\n"},
      {"options { query-source address ::1; };", "<buffer>:1: '::1': expected an IPv4 address or '*'\n"},
      {"server 10.0.0.1 { query-source-v6 address 10.0.0.2; };",
       "<buffer>:1: '10.0.0.2': expected an IPv6 address or '*'\n"},
      {"zone \"z\" { update-policy { grant \"a..b\" zonesub ANY; }; };", "<buffer>:1: 'a..b' is not a valid name\n"},
      {"options { recursion yes; }; }", "<buffer>:1: '}': expected an option name\n"},
      // Every broken statement is reported; the good ones between are read.
      {"options { port x; recursion yes; };\nzone \"a\" { type bogus; };\nzone \"b\" { file 1 2; };",
       "<buffer>:1: 'x': expected a number\n<buffer>:2: 'bogus': expected one of master, slave, stub, "
       "static-stub, hint, forward, delegation-only, redirect\n<buffer>:3: missing ';' before '2'\n"},
      {"key \"a\" { };\nkey \"b\" { };", "<buffer>:2: 'key' redefined\n"},
      {"", "<buffer>:1: no 'key' statement\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    cfg_obj_t *obj = nullptr;
    std::string err;
    const cfg_type_t *type = c.text.rfind("key", 0) == 0 || c.text.empty() ? &cfg_type_tarnctlkey : &cfg_type_tarnsrvconf;
    EXPECT_NE(parse(c.text, type, &obj, &err), QEL_R_SUCCESS);
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(err, c.message);
  }
}

// Deep nesting is bounded and reported, not a stack overflow.
TEST_F(ParseTest, DeepNesting) {
  std::string text = "options { allow-query ";
  for (int i = 0; i < 10000; i++) text += "{ ";
  for (int i = 0; i < 10000; i++) text += "}; ";
  text += "}; };";
  cfg_obj_t *obj = nullptr;
  std::string err;
  EXPECT_NE(parse(text, &cfg_type_tarnsrvconf, &obj, &err), QEL_R_SUCCESS);
  EXPECT_NE(err.find("nesting too deep"), std::string::npos) << err.substr(0, 200);
  std::string braces(10000, '{');
  EXPECT_NE(parse(braces, &cfg_type_tarnsrvconf, &obj, &err), QEL_R_SUCCESS);
}

TEST_F(ParseTest, MissingFile) {
  cfg_obj_t *obj = nullptr;
  EXPECT_EQ(parsefile(path("nope.conf"), &cfg_type_tarnsrvconf, &obj), QEL_R_FILENOTFOUND);
  std::filesystem::create_directory(dir / "sub");
  EXPECT_NE(parsefile(path("sub"), &cfg_type_tarnsrvconf, &obj), QEL_R_SUCCESS);
  EXPECT_EQ(obj, nullptr);
}

// Includes: in place, with their own file and line; loops and depth refused.
TEST_F(ParseTest, Includes) {
  write("main.conf", "options {\n\tinclude \"opts.conf\";\n\tport 53;\n};\ninclude \"zones.conf\";\n");
  write("opts.conf", "\n\nrecursion no;\n");
  write("zones.conf", "zone \"a\" {\n\ttype master;\n\tfile \"a\";\n};\n");
  std::filesystem::current_path(dir);
  cfg_obj_t *config = nullptr;
  std::string err;
  ASSERT_EQ(parsefile("main.conf", &cfg_type_tarnsrvconf, &config, &err), QEL_R_SUCCESS) << err;
  const cfg_obj_t *options = nullptr, *rec = nullptr, *zones = nullptr;
  ASSERT_EQ(cfg_map_get(config, "options", &options), QEL_R_SUCCESS);
  ASSERT_EQ(cfg_map_get(options, "recursion", &rec), QEL_R_SUCCESS);
  EXPECT_STREQ(cfg_obj_file(rec), "opts.conf");
  EXPECT_EQ(cfg_obj_line(rec), 3u);
  ASSERT_EQ(cfg_map_get(config, "zone", &zones), QEL_R_SUCCESS);
  const cfg_obj_t *zone = cfg_listelt_value(cfg_list_first(zones));
  EXPECT_STREQ(cfg_obj_file(zone), "zones.conf");
  EXPECT_EQ(print(config), "options {\n\trecursion no;\n\tport 53;\n};\nzone \"a\" {\n\ttype master;\n\tfile \"a\";\n};\n");
  cfg_obj_destroy(parser, &config);

  struct {
    const char *main;
    const char *other;
    const char *message;
  } cases[] = {
      {"include \"self.conf\";", nullptr, "self.conf:1: 'self.conf': include loop\n"},
      {"include \"o.conf\";", "include \"self.conf\";", "o.conf:1: 'self.conf': include loop\n"},
      {"include \"o.conf\";", "options { port x; };", "o.conf:1: 'x': expected a number\n"},
      {"include \"missing.conf\";", nullptr,
       "self.conf:1: open 'missing.conf': No such file or directory\n"},
      {"include \".\";", nullptr, "self.conf:1: '.' is not a regular file\n"},
      {"include \"o.conf\";", "options {", "o.conf:1: unexpected end of input\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.main);
    write("self.conf", c.main);
    if (c.other != nullptr) write("o.conf", c.other);
    EXPECT_NE(parsefile("self.conf", &cfg_type_tarnsrvconf, &config, &err), QEL_R_SUCCESS);
    EXPECT_EQ(err, c.message);
  }
  // Past the depth bound.
  for (int i = 0; i < 40; i++) write("d" + std::to_string(i) + ".conf", "include \"d" + std::to_string(i + 1) + ".conf\";");
  write("d40.conf", "");
  EXPECT_NE(parsefile("d0.conf", &cfg_type_tarnsrvconf, &config, &err), QEL_R_SUCCESS);
  EXPECT_NE(err.find("includes nested too deeply"), std::string::npos) << err;
}

// The callback runs for directory only, right after its value, so a later
// relative include resolves in the new directory; its failure fails the parse.
TEST_F(ParseTest, DirectoryCallback) {
  std::filesystem::create_directory(dir / "etc");
  write("etc/zones.conf", "zone \"a\" { type hint; file \"root.hints\"; };");
  write("main.conf", "options { directory \"" + path("etc") + "\"; recursion no; };\ninclude \"zones.conf\";\n");
  struct state {
    std::vector<std::string> seen;
    qel_result_t result = QEL_R_SUCCESS;
  } st;
  cfg_parser_setcallback(
      parser,
      [](const char *clause, const cfg_obj_t *obj, void *arg) -> qel_result_t {
        auto *s = static_cast<state *>(arg);
        s->seen.push_back(clause);
        if (s->result != QEL_R_SUCCESS) {
          fprintf(stderr, "callback refused\n");
          return s->result;
        }
        return chdir(cfg_obj_asstring(obj)) == 0 ? QEL_R_SUCCESS : QEL_R_FAILURE;
      },
      &st);
  cfg_obj_t *config = nullptr;
  std::string err;
  ASSERT_EQ(parsefile(path("main.conf"), &cfg_type_tarnsrvconf, &config, &err), QEL_R_SUCCESS) << err;
  EXPECT_EQ(st.seen, std::vector<std::string>{"directory"});
  cfg_obj_destroy(parser, &config);
  st.result = QEL_R_NOPERM;
  EXPECT_EQ(parsefile(path("main.conf"), &cfg_type_tarnsrvconf, &config, &err), QEL_R_NOPERM);
  EXPECT_EQ(config, nullptr);
}

// Kind tests and values of the forms the accessors single out.
TEST_F(ParseTest, Accessors) {
  cfg_obj_t *config = nullptr;
  std::string err;
  ASSERT_EQ(parse("options { pid-file none; version \"none\"; server-id \"ns1\"; hostname none;\n"
                  "notify-source 192.0.2.1 port 53; max-cache-size 2k; max-journal-size default;\n"
                  "sortlist { { any; { 10/8; }; }; }; };\n"
                  "zone z { check-names warn; type master; sig-validity-interval 30; };\n",
                  &cfg_type_tarnsrvconf, &config, &err),
            QEL_R_SUCCESS)
      << err;
  const cfg_obj_t *options = nullptr, *o = nullptr;
  ASSERT_EQ(cfg_map_get(config, "options", &options), QEL_R_SUCCESS);
  auto get = [&](const char *name) {
    o = nullptr;
    EXPECT_EQ(cfg_map_get(options, name, &o), QEL_R_SUCCESS) << name;
    return o;
  };
  EXPECT_TRUE(cfg_obj_isvoid(get("pid-file")));
  EXPECT_STREQ(cfg_obj_asstring(get("version")), "none");
  EXPECT_STREQ(cfg_obj_asstring(get("server-id")), "ns1");
  EXPECT_TRUE(cfg_obj_isvoid(get("hostname")));
  EXPECT_EQ(qel_sockaddr_getport(cfg_obj_assockaddr(get("notify-source"))), 53);
  EXPECT_EQ(cfg_obj_asuint64(get("max-cache-size")), 2048u);
  EXPECT_TRUE(cfg_obj_isstring(get("max-journal-size")));
  const cfg_obj_t *sl = get("sortlist");
  ASSERT_TRUE(cfg_obj_islist(sl));
  const cfg_obj_t *inner = cfg_listelt_value(cfg_list_first(sl));
  ASSERT_TRUE(cfg_obj_islist(inner));
  EXPECT_EQ(cfg_list_length(inner), 2u);
  const cfg_obj_t *pfx = cfg_listelt_value(cfg_list_first(cfg_listelt_value(cfg_list_next(cfg_list_first(inner)))));
  ASSERT_TRUE(cfg_obj_isnetprefix(pfx));
  qel_netaddr_t na;
  unsigned int len;
  cfg_obj_asnetprefix(pfx, &na, &len);
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(cfg_map_get(options, "recursion", &(o = nullptr)), QEL_R_NOTFOUND);

  const cfg_obj_t *zones = nullptr;
  ASSERT_EQ(cfg_map_get(config, "zone", &zones), QEL_R_SUCCESS);
  const cfg_obj_t *zopts = cfg_tuple_get(cfg_listelt_value(cfg_list_first(zones)), "options");
  o = nullptr;
  ASSERT_EQ(cfg_map_get(zopts, "check-names", &o), QEL_R_SUCCESS);
  EXPECT_STREQ(cfg_obj_asstring(o), "warn");
  o = nullptr;
  ASSERT_EQ(cfg_map_get(zopts, "sig-validity-interval", &o), QEL_R_SUCCESS);
  EXPECT_TRUE(cfg_obj_isvoid(cfg_tuple_get(o, "re-sign")));

  // An attached object keeps the whole tree alive.
  cfg_obj_t *kept = nullptr;
  cfg_obj_attach(const_cast<cfg_obj_t *>(zopts), &kept);
  cfg_obj_destroy(parser, &config);
  o = nullptr;
  EXPECT_EQ(cfg_map_get(kept, "type", &o), QEL_R_SUCCESS);
  EXPECT_STREQ(cfg_obj_asstring(o), "master");
  cfg_obj_destroy(nullptr, &kept);
}

// With a log context, errors go to the context in the category "config".
TEST_F(ParseTest, LogContext) {
  qel_log_t *lctx = nullptr;
  qel_logconfig_t *lcfg = nullptr;
  ASSERT_EQ(qel_log_create(mctx, &lctx, &lcfg), QEL_R_SUCCESS);
  cfg_log_init(lctx);
  cfg_log_init(lctx);
  EXPECT_EQ(qel_log_categorybyname(lctx, "config"), CFG_LOGCATEGORY_CONFIG);
  EXPECT_EQ(qel_log_modulebyname(lctx, "parser"), CFG_LOGMODULE_PARSER);
  std::string file = path("log.txt");
  qel_logdestination_t dest{};
  dest.file.name = file.c_str();
  dest.file.versions = QEL_LOG_ROLLNEVER;
  ASSERT_EQ(qel_log_createchannel(lcfg, "f", QEL_LOG_TOFILE, QEL_LOG_INFO, &dest, QEL_LOG_PRINTCATEGORY), QEL_R_SUCCESS);
  ASSERT_EQ(qel_log_usechannel(lcfg, "f", CFG_LOGCATEGORY_CONFIG, nullptr), QEL_R_SUCCESS);
  cfg_parser_t *p = nullptr;
  ASSERT_EQ(cfg_parser_create(mctx, lctx, &p), QEL_R_SUCCESS);
  const char *text = "options { port x; };";
  qel_buffer_t b;
  qel_buffer_init(&b, (void *)text, (unsigned int)strlen(text));
  qel_buffer_add(&b, (unsigned int)strlen(text));
  cfg_obj_t *obj = nullptr;
  EXPECT_NE(cfg_parse_buffer(p, &b, &cfg_type_tarnsrvconf, &obj), QEL_R_SUCCESS);
  cfg_parser_destroy(&p);
  qel_log_destroy(&lctx);
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "config: <buffer>:1: 'x': expected a number");
}

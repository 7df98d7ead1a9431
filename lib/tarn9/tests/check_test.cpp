// The configuration checker: one case per rule, with its message, file and line.
#include <cfg/cfg.h>
#include <cfg/grammar.h>
#include <gtest/gtest.h>
#include <qel/net.h>
#include <tarn9/check.h>
#include <tarn9/getaddresses.h>

#include <arpa/inet.h>

#include <fstream>
#include <string>

namespace {

// Runs the configuration checker over small texts and compares its whole stderr output and its
// result, then tests the address lookup. The fixture owns a memory context and a parser; check()
// parses a text, runs tarn9_check_tarnsrvconf on the tree and hands back what that printed.
// ControlKey uses the same parser with another grammar and calls tarn9_check_key itself. The
// GetAddresses tests need no fixture, but they share the process-wide state of the network probes,
// so their order matters.
class CheckTest : public ::testing::Test {
 protected:
  qel_mem_t *mctx = nullptr;
  cfg_parser_t *parser = nullptr;
  void SetUp() override {
    // Each fixture test gets its own context and parser, so no parser state passes from one test
    // to the next. The rows of one table do share them.
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    ASSERT_EQ(cfg_parser_create(mctx, nullptr, &parser), QEL_R_SUCCESS);
  }
  void TearDown() override {
    // The parser was created from mctx, so it has to go first. Parsed trees must be gone before
    // that, since cfg_obj_destroy takes the parser.
    cfg_parser_destroy(&parser);
    qel_mem_destroy(&mctx);
  }
  // Parses and checks; the messages of the check come back in *log.
  qel_result_t check(const std::string &text, std::string *log, const cfg_type_t *type = &cfg_type_tarnsrvconf) {
    qel_buffer_t b;
    // The buffer is laid over the characters of text, with no copy made here, so text must stay
    // alive until the parse is done.
    qel_buffer_init(&b, (void *)text.data(), (unsigned int)text.size());
    qel_buffer_add(&b, (unsigned int)text.size());
    cfg_obj_t *config = nullptr;
    // The parse gets a capture of its own, so that its messages do not end up in *log. Googletest
    // allows one stderr capture at a time, so each one is fetched before the next begins.
    testing::internal::CaptureStderr();
    qel_result_t r = cfg_parse_buffer(parser, &b, type, &config);
    std::string perr = testing::internal::GetCapturedStderr();
    // A text given here may break a rule of the checker but not the grammar. If it does not parse,
    // the test fails with the parser's own messages, and *log keeps whatever the caller had in it.
    EXPECT_EQ(r, QEL_R_SUCCESS) << perr << text;
    if (r != QEL_R_SUCCESS) return r;
    testing::internal::CaptureStderr();
    // No log context is passed, and the expected messages are read from stderr. Code that prints
    // to stderr between the two capture calls would become part of *log and break the exact
    // comparisons.
    r = tarn9_check_tarnsrvconf(config, nullptr, mctx);
    *log = testing::internal::GetCapturedStderr();
    // The tree is released whether the check passed or not; r already holds the result.
    cfg_obj_destroy(parser, &config);
    return r;
  }
};

TEST_F(CheckTest, DefaultsPass) {
  // The configuration library's copy of the defaults (no ".." through a data
  // directory that a fresh checkout may not have).
  std::string data = TARN_TEST_DATA;
  // The last "/tarn9/" of the path, 7 characters, is swapped for the sibling library's directory:
  // a path such as lib/tarn9/tests/data becomes lib/qelcfg/tests/data. The compiled-in path must
  // contain that part, or replace() throws std::out_of_range.
  data.replace(data.rfind("/tarn9/"), 7, "/qelcfg/");
  std::ifstream in(data + "/defaults.conf");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened also reads as an empty text. Stopping here reports that as the
  // failure, before an empty configuration is checked in its place.
  ASSERT_FALSE(text.empty());
  std::string log;
  EXPECT_EQ(check(text, &log), QEL_R_SUCCESS) << log;
  // The defaults have to pass in silence: a message that leaves the result at success still fails
  // the test.
  EXPECT_EQ(log, "");
}

// One fixture per rule: the exact "file:line: message".
TEST_F(CheckTest, Rules) {
  const std::string M = "zone \"z\" { type master; file \"z\"; };\n";
  // Each row is a text and the full log it must give; an empty message means that the text must
  // pass. The newlines inside a text are placed to pin the reported line, so reflowing a row
  // changes its expected number. Several rows sit on the edge of a range: port 65534 passes and
  // 65535 does not, and sig-signing-type takes 65535 but neither 0 nor 65536. The size 3G is
  // reported expanded, as 3 * 1073741824 = 3221225472.
  struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"view v { };\nview v { };", "<buffer>:2: view 'v': already exists\n"},
      {"view v { };\nview v CH { };", ""},
      {"dlz a { database \"dlopen a.so\"; };\ndlz b { database \"dlopen b.so\"; };",
       "<buffer>:2: only one 'dlz' statement is allowed per view\n"},
      {"view v { dlz a { database \"dlopen a.so\"; };\n dlz b { database \"dlopen b.so\"; }; };\n"
       "view w { dlz a { database \"dlopen a.so\"; }; };",
       "<buffer>:2: only one 'dlz' statement is allowed per view\n"},
      {"view v { };\ndlz a { database \"dlopen a.so\"; };",
       "<buffer>:2: when using 'view' statements, all 'dlz' statements must be in views\n"},
      {"view v { };\nzone \"z\" { type master; file \"f\"; };",
       "<buffer>:2: when using 'view' statements, all zones must be in views\n"},
      {M + "zone \"Z\" { type slave; masters { 192.0.2.1; }; };", "<buffer>:2: zone 'Z' already exists\n"},
      {M + "zone \"z\" { type forward; forwarders { 192.0.2.1; }; };", ""},
      {"view v CH {\n zone \"z\" IN { type hint; file \"h\"; }; };", "<buffer>:2: zone 'z': wrong class for view 'v'\n"},
      {"zone \"z\" { file \"x\"; };", "<buffer>:1: zone 'z' 'type' not specified\n"},
      {"zone \"z\" { type master; };", "<buffer>:1: zone 'z': 'file' not specified\n"},
      {"zone \".\" { type hint; };", "<buffer>:1: zone '.': 'file' not specified\n"},
      {"zone \"z\" { type master; database \"_builtin id\"; };", ""},
      {"zone \"a\" { type redirect; file \"a\"; };\nzone \"b\" { type redirect; file \"b\"; };",
       "<buffer>:2: redirect zone already exists\n"},
      {"zone \"z\" { type slave; };", "<buffer>:1: zone 'z': missing 'masters' entry\n"},
      // A file or journal that a zone writes is its own; read-only copies may share one.
      {"view a { zone \"z\" { type master; file \"f\"; }; };\nview b { zone \"z\" { type master; file \"f\"; }; };", ""},
      {"options { allow-update { none; }; };\nview a { zone \"z\" { type master; file \"f\"; }; };\n"
       "view b { zone \"z\" { type master; file \"f\"; allow-update { }; }; };", ""},
      {"view a { zone \"z\" { type master; file \"f\"; }; };\nview b { allow-update { any; };\n"
       " zone \"z\" { type master; file \"f\"; }; };",
       "<buffer>:3: zone 'z' in view 'b': file 'f' is already used by zone 'z' in view 'a' (<buffer>:1)\n"},
      {"options { allow-update { any; }; };\nzone \"a\" { type master; file \"f\"; };\n"
       "zone \"b\" { type master; file \"f\"; };\nzone \"c\" { type master; file \"f\"; };",
       "<buffer>:3: zone 'b' in view '_default': file 'f' is already used by zone 'a' in view '_default' (<buffer>:2)\n"
       "<buffer>:4: zone 'c' in view '_default': file 'f' is already used by zone 'a' in view '_default' (<buffer>:2)\n"},
      {"view a { zone \"z\" { type slave; masters { 192.0.2.1; }; file \"f\"; }; };\n"
       "view b { zone \"z\" { type master; file \"f\"; }; };",
       "<buffer>:2: zone 'z' in view 'b': file 'f' is already used by zone 'z' in view 'a' (<buffer>:1)\n"},
      {"zone \"a\" { type master; file \"a\"; update-policy local; journal \"j\"; };\n"
       "zone \"b\" { type master; file \"b\";\n update-policy local; journal \"j\"; };",
       "<buffer>:3: zone 'b' in view '_default': file 'j' is already used by zone 'a' in view '_default' (<buffer>:1)\n"},
      {"zone \"a\" { type master; file \"a.jnl\"; };\nzone \"b\" { type master; file \"a\"; update-policy local; };",
       "<buffer>:2: zone 'b' in view '_default': file 'a.jnl' is already used by zone 'a' in view '_default' (<buffer>:1)\n"},
      {"zone \"z\" { type static-stub; };", "<buffer>:1: No NS record is configured for a static-stub zone 'z'\n"},
      {"zone \"z\" { type static-stub; server-addresses { 192.0.2.1 port 53; }; };",
       "<buffer>:1: port is not configurable for static stub server-addresses\n"},
      {"zone \"z\" { type static-stub; server-addresses { fe80::1%1; }; };",
       "<buffer>:1: scoped address is not allowed for static stub server-addresses\n"},
      {"zone \"z\" { type static-stub; server-names { \"ns.z\"; }; };",
       "<buffer>:1: server-name 'ns.z' must not be a subdomain of zone name 'z'\n"},
      {"zone \"z\" {\n type master; file \"z\";\n masters { 192.0.2.1; }; };",
       "<buffer>:3: zone 'z': 'masters' is not allowed in a master zone\n"},
      {"zone \"z\" { type slave; masters { 192.0.2.1; };\n allow-update { any; }; };",
       "<buffer>:2: zone 'z': 'allow-update' is not allowed in a slave zone\n"},
      {"zone \"z\" { type stub; masters { 192.0.2.1; };\n inline-signing yes; };",
       "<buffer>:2: zone 'z': 'inline-signing' is not allowed in a stub zone\n"},
      {"zone \"z\" { type master; file \"z\";\n allow-update { any; }; update-policy local; };",
       "<buffer>:2: zone 'z': 'allow-update' is ignored when 'update-policy' is present\n"},
      {"zone \"z\" { type master;\n database \" \"; };", "<buffer>:2: zone 'z': 'database' names no driver\n"},
      {"view v FOO { };", "<buffer>:1: unknown class 'FOO'\n"},
      {"options { rrset-order { type BOGUS order fixed; }; };", "<buffer>:1: unknown type 'BOGUS'\n"},
      {"options {\n empty-server \"a..b\"; };", "<buffer>:2: 'a..b' is not a valid name\n"},
      {"view v { empty-contact\n \"x..\"; };", "<buffer>:2: 'x..' is not a valid name\n"},
      {"zone \"z\" { type master; file \"z\";\n update-policy { grant k. name z. BOGUS; }; };",
       "<buffer>:2: 'BOGUS' is not a valid type\n"},
      {"acl a { any; };\nacl a { none; };", "<buffer>:2: acl 'a' already defined\n"},
      {"acl any { 10/8; };", "<buffer>:1: acl 'any' already defined\n"},
      {"options {\n allow-query { nosuch; }; };", "<buffer>:2: undefined ACL 'nosuch'\n"},
      {"masters m { 192.0.2.1; };\nmasters M { 192.0.2.2; };", "<buffer>:2: masters 'M' already defined\n"},
      {"zone \"z\" { type slave;\n masters { nosuch; }; };", "<buffer>:2: masters \"nosuch\" not found\n"},
      {"key k { algorithm hmac-md5; secret \"eA==\"; };\nkey K { algorithm hmac-md5; secret \"eA==\"; };",
       "<buffer>:2: key 'K' already exists\n"},
      {"key k { algorithm hmac-md5; secret \"eA==\"; };\nview v {\n key k { algorithm hmac-md5; secret \"eA==\"; }; };",
       "<buffer>:3: key 'k' already exists\n"},
      {"key k { algorithm hmac-md5; };", "<buffer>:1: key 'k' must have both 'algorithm' and 'secret'\n"},
      {"key k { algorithm hmac-sha3; secret \"eA==\"; };", "<buffer>:1: key 'k': has a unsupported algorithm 'hmac-sha3'\n"},
      {"key k { algorithm hmac-sha256-300; secret \"eA==\"; };",
       "<buffer>:1: key 'k': has a unsupported algorithm 'hmac-sha256-300'\n"},
      {"key k { algorithm hmac-sha256-64; secret \"eA==\"; };",
       "<buffer>:1: key 'k': has a unsupported algorithm 'hmac-sha256-64'\n"},
      {"key k { algorithm hmac-md5.sig-alg.reg.int-64; secret \"eA==\"; };",
       "<buffer>:1: key 'k': has a unsupported algorithm 'hmac-md5.sig-alg.reg.int-64'\n"},
      {"key k { algorithm HMAC-SHA256-128; secret \"eA==\"; };", ""},
      {"key k { algorithm hmac-md5; secret \"not base64!\"; };", "<buffer>:1: key 'k': bad secret\n"},
      {"key k { algorithm hmac-md5; secret \"\"; };", "<buffer>:1: key 'k': bad secret\n"},
      {"server 192.0.2.1 {\n keys nokey; };", "<buffer>:2: key 'nokey' is not defined\n"},
      {"view a { key ka { algorithm hmac-md5; secret \"eA==\"; }; };\nview b {\n zone \"z\" { type slave; masters { 192.0.2.1 key ka; }; }; };",
       "<buffer>:3: key 'ka' is not defined\n"},
      {"options { response-policy { zone \"rpz\"; }; };", "<buffer>:1: 'rpz' is not a master or slave zone\n"},
      {"options { response-policy { zone \"rpz\"; zone \"RPZ\"; }; };\nzone rpz { type master; file \"r\"; };",
       "<buffer>:1: duplicate 'RPZ'\n"},
      {"options { response-policy { zone \".\"; }; };", "<buffer>:1: invalid zone name '.'\n"},
      {"managed-keys { \"a.\" bogus 257 3 8 \"AwEAAQ==\"; };",
       "<buffer>:1: managed key 'a.': invalid initialization method 'bogus'\n"},
      {"trusted-keys { \"a.\" 70000 3 8 \"AwEAAQ==\"; };", "<buffer>:1: key flags: out of range\n"},
      {"trusted-keys { \"a.\" 257 300 8 \"AwEAAQ==\"; };", "<buffer>:1: key protocol: out of range\n"},
      {"trusted-keys { \"a.\" 257 3 8 \"!!\"; };", "<buffer>:1: a.: bad base64 encoding\n"},
      {"options { disable-algorithms \"a.\" { RSASHA256; BOGUS; }; };", "<buffer>:1: invalid algorithm\n"},
      {"options { dns64 64:ff9b::/33 { }; };", "<buffer>:1: dns64 prefix length 33 must be 32, 40, 48, 56, 64 or 96\n"},
      {"options { dns64 192.0.2.0/24 { }; };", "<buffer>:1: dns64 requires an IPv6 prefix\n"},
      {"options { dns64 64:ff9b:0:0:ff00::/96 { }; };", "<buffer>:1: dns64 prefix bits 64 to 71 must be zero\n"},
      {"view v { dns64 2001:db8::/32 {\n suffix ::ff00:0:0:0; }; };",
       "<buffer>:2: dns64 suffix '::ff00:0:0:0' overlaps the prefix and the IPv4 address\n"},
      {"options { dns64 2001:db8:122:344::/64 { suffix ::1:0:0; }; };",
       "<buffer>:1: dns64 suffix '::1:0:0' overlaps the prefix and the IPv4 address\n"},
      {"options { dns64 64:ff9b::/96 { suffix ::1; }; };",
       "<buffer>:1: dns64 suffix '::1' overlaps the prefix and the IPv4 address\n"},
      {"options { dns64 64:ff9b::/96 { suffix 0.0.0.1; }; };",
       "<buffer>:1: dns64 suffix '0.0.0.1' overlaps the prefix and the IPv4 address\n"},
      {"options { dns64 2001:db8:122:344::/64 { suffix ::ab; }; dns64 2001:db8::/32 { suffix ::ab:0:0:cd; };\n"
       " dns64 64:ff9b::/96 { clients { any; }; mapped { !192.0.2.1; any; }; exclude { 2001:db8:bad::/48; };\n"
       " recursive-only yes; break-dnssec yes; };\n"
       " dns64-server \"ns.example\"; dns64-contact \"hostmaster.example.\"; };",
       ""},
      {"options { dns64-server \"a..b\"; };", "<buffer>:1: 'a..b' is not a valid name\n"},
      {"view v { dns64-contact \"a..b\"; };", "<buffer>:1: 'a..b' is not a valid name\n"},
      {"options { port 65535; };", "<buffer>:1: port '65535' out of range\n"},
      {"options { port 65534; };", ""},
      {"options { also-notify port 65536 { 192.0.2.1; }; };", "<buffer>:1: port '65536' out of range\n"},
      {"options { dual-stack-servers { \"h\" port 70000; }; };", "<buffer>:1: port '70000' out of range\n"},
      {"options { max-journal-size 3G; };", "<buffer>:1: 'max-journal-size 3221225472' is too large\n"},
      {"options { sig-signing-type 0; };", "<buffer>:1: sig-signing-type: 0 out of range\n"},
      {"view v { sig-signing-type 65536; };", "<buffer>:1: sig-signing-type: 65536 out of range\n"},
      {"zone \"z\" { type master; file \"z\"; sig-signing-type 65535; };", ""},
      {"options { rate-limit { slip 11; }; };", "<buffer>:1: slip 11 > 10\n"},
      {"options { rate-limit { window 0; }; };", "<buffer>:1: window 0 < 1 or > 3600\n"},
      {"options { rate-limit { max-table-size 100; }; };", "<buffer>:1: max-table-size 100 < min-table-size 500\n"},
      {"options { rate-limit { ipv6-prefix-length 65; }; };", "<buffer>:1: ipv6-prefix-length 65 < 16 or > 64\n"},
      {"logging { channel c { file \"f\"; syslog; }; };",
       "<buffer>:1: channel 'c': exactly one of file, syslog, null, and stderr must be present\n"},
      {"logging { channel c { syslog nofacility; }; };", "<buffer>:1: channel 'c': unknown syslog facility 'nofacility'\n"},
      {"logging { category default { nochan; }; };", "<buffer>:1: category 'default': undefined channel 'nochan'\n"},
      {"logging { channel c { null; };\n channel c { null; }; };", "<buffer>:2: channel 'c' already defined\n"},
      {"options { tkey-gssapi-credential \"x\"; };", "<buffer>:1: tkey-gssapi-credential: GSS-API not supported\n"},
      {"options { type master; };", "<buffer>:1: 'type' is not allowed in 'options'\n"},
      {"view v { directory \"/\"; };", "<buffer>:1: 'directory' is not allowed in view 'v'\n"},
      {"zone \"z\" { type master; file \"z\";\n recursion no; };", "<buffer>:2: 'recursion' is not allowed in zone 'z'\n"},
      {"options { check-names fail; };", "<buffer>:1: 'check-names' is not allowed in 'options'\n"},
      {"zone \"z\" { type master; file \"z\";\n check-names master fail; };",
       "<buffer>:2: 'check-names' is not allowed in zone 'z'\n"},
  };
  // The dns64 rows follow from where the IPv4 address lies in the 128 bits. After a /64 prefix it
  // fills bits 72 to 103, as bits 64 to 71 stay zero. The suffix ::1:0:0 sets bit 95 and is
  // refused, while ::ab touches just the last 8 bits and passes. After a /32 prefix the address
  // ends at bit 63, so ::ab:0:0:cd, which starts in bits 72 to 79, passes, but ::ff00:0:0:0 sets
  // bits 64 to 71 and fails. A /96 prefix leaves no room for a suffix.
  for (const auto &c : cases) {
    // The rows have no names, so the text itself is attached to a failure to tell which one broke.
    SCOPED_TRACE(c.text);
    std::string log;
    qel_result_t r = check(c.text, &log);
    // The whole log is compared, so an extra or repeated message fails too. Where zones a, b and c
    // all write file "f", the row expects two lines that both name zone a: the first user holds
    // the file, and c is not reported against b as well.
    EXPECT_EQ(log, c.message);
    // Log and result must agree: a row with a message has to fail, and a silent one has to
    // succeed. The kind of failure is left open here; SeveralProblems pins one code.
    if (c.message.empty())
      EXPECT_EQ(r, QEL_R_SUCCESS);
    else
      EXPECT_NE(r, QEL_R_SUCCESS);
  }
}

// What the daemon keeps going with is not refused.
TEST_F(CheckTest, NotRefused) {
  std::string log;
  // Several of these settings have a close relative that Rules expects to be refused. Port 65535
  // is accepted for listen-on but not as the port option, the undefined key "nokey" is accepted in
  // controls but not in a server statement, and an unknown logging category passes where an
  // unknown channel does not. Tightening one of those checks must not spread to its relative here.
  EXPECT_EQ(check("options { listen-on port 65535 { any; }; session-keyalg hmac-bogus;\n"
                  " edns-udp-size 100000; max-udp-size 1; lame-ttl 100000; max-ncache-ttl 1000000;\n"
                  " tcp-listen-queue 1; max-cache-size 1; additional-from-auth no; recursion yes; forward only; };\n"
                  "controls { inet 127.0.0.1 allow { any; } keys { nokey; }; };\n"
                  "key ck { algorithm hmac-md5; secret \"eA==\"; };\n"
                  "logging { category no-such-category { null; }; };\n"
                  "zone \"example\" { type hint; file \"h\"; };\n"
                  "zone \"u\" { type master; file \"u\"; allow-update { 10/8; }; };\n",
                  &log),
            QEL_R_SUCCESS)
      << log;
  EXPECT_EQ(log, "");
}

// Every problem of one file is reported; the first failure is returned.
TEST_F(CheckTest, SeveralProblems) {
  std::string log;
  // The three faults lead to different messages but to one result. QEL_R_NOTFOUND belongs to the
  // undefined ACL, which is the first one found although it stands on the last line.
  EXPECT_EQ(check("zone \"a\" { type master; };\nzone \"b\" { };\noptions { allow-query { x; }; };", &log),
            QEL_R_NOTFOUND);
  EXPECT_EQ(log,
            "<buffer>:3: undefined ACL 'x'\n<buffer>:1: zone 'a': 'file' not specified\n"
            "<buffer>:2: zone 'b' 'type' not specified\n");
}

// Checks the key of a control key file, which has its own grammar, so check() with its call of
// tarn9_check_tarnsrvconf does not fit. Each rejected row spoils the key in one way: no algorithm,
// no secret, an algorithm that is refused, or a secret that is refused. All five rows must still
// parse, because the faults are for tarn9_check_key to find.
TEST_F(CheckTest, ControlKey) {
  struct {
    const char *text;
    bool ok;
  } cases[] = {
      {"key \"tarnctl-key\" { algorithm hmac-md5; secret \"c2VjcmV0\"; };", true},
      {"key k { secret \"c2VjcmV0\"; };", false},
      {"key k { algorithm hmac-md5; };", false},
      {"key k { algorithm rsa; secret \"c2VjcmV0\"; };", false},
      {"key k { algorithm hmac-sha512; secret \"===\"; };", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    qel_buffer_t b;
    qel_buffer_init(&b, (void *)c.text, (unsigned int)strlen(c.text));
    qel_buffer_add(&b, (unsigned int)strlen(c.text));
    cfg_obj_t *file = nullptr;
    // A failed ASSERT leaves the whole test, so the rows after a text that does not parse are not
    // run.
    ASSERT_EQ(cfg_parse_buffer(parser, &b, &cfg_type_tarnctlkey, &file), QEL_R_SUCCESS);
    const cfg_obj_t *key = nullptr;
    // The key is fetched from the tree and is not destroyed by itself below; just file is, and
    // only after tarn9_check_key has read the key.
    ASSERT_EQ(cfg_map_get(file, "key", &key), QEL_R_SUCCESS);
    testing::internal::CaptureStderr();
    qel_result_t r = tarn9_check_key(key, nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r == QEL_R_SUCCESS, c.ok) << log;
    // A good key must leave no message and a bad one must leave at least one. The wording is not
    // pinned here, as Rules does that for the key statements of a full configuration.
    EXPECT_EQ(log.empty(), c.ok);
    cfg_obj_destroy(parser, &file);
  }
}

std::string text(const qel_sockaddr_t *sa) {
  char buf[QEL_SOCKADDR_FORMATSIZE];
  qel_sockaddr_format(sa, buf, sizeof(buf));
  return buf;
}

TEST(GetAddresses, LiteralsAndNames) {
  qel_sockaddr_t addrs[4];
  int n = 0;
  // The port is passed and expected in host byte order; the formatted text would show a swapped
  // value at once.
  ASSERT_EQ(tarn9_getaddresses("127.0.0.1", 5300, addrs, 4, &n), QEL_R_SUCCESS);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(text(&addrs[0]), "127.0.0.1#5300");
  // On a host without usable IPv6 the function answers QEL_R_FAMILYNOSUPPORT for "::1", so these
  // literals can be tested only where the probe succeeds.
  if (qel_net_probeipv6() == QEL_R_SUCCESS) {
    ASSERT_EQ(tarn9_getaddresses("::1", 53, addrs, 4, &n), QEL_R_SUCCESS);
    EXPECT_EQ(text(&addrs[0]), "::1#53");
    // The zone "1" is all digits, so it becomes the scope number directly, and no interface with
    // that index has to exist.
    ASSERT_EQ(tarn9_getaddresses("fe80::1%1", 53, addrs, 4, &n), QEL_R_SUCCESS);
    EXPECT_EQ(addrs[0].type.sin6.sin6_scope_id, 1u);
  }
  // localhost from /etc/hosts; the capacity cuts the list.
  ASSERT_EQ(tarn9_getaddresses("localhost", 953, addrs, 4, &n), QEL_R_SUCCESS);
  // How many addresses localhost has depends on the host: with both families there may be one for
  // each. Just the lower bound is certain.
  ASSERT_GE(n, 1);
  // getaddrinfo is called without a service, so the port has to be put into each address by the
  // function itself.
  for (int i = 0; i < n; i++) EXPECT_EQ(qel_sockaddr_getport(&addrs[i]), 953);
  // The same name with room for one address: the copy loop stops at addrsize, and a list that was
  // cut short still counts as success.
  ASSERT_EQ(tarn9_getaddresses("localhost", 953, addrs, 1, &n), QEL_R_SUCCESS);
  EXPECT_EQ(n, 1);
  // (An unknown name is not tried: its lookup would leave this machine.)
  EXPECT_EQ(tarn9_getaddresses("fe80::1%no-such-interface", 53, addrs, 4, &n), QEL_R_FAILURE);
}

// Runs last: a disabled family stays disabled for the process.
TEST(GetAddresses, ZDisabledFamily) {
  qel_net_disableipv4();
  qel_sockaddr_t addrs[4];
  int n = 0;
  // The text is still recognised as an IPv4 literal and is refused for its family; it does not
  // fall through to the name lookup.
  EXPECT_EQ(tarn9_getaddresses("127.0.0.1", 53, addrs, 4, &n), QEL_R_FAMILYNOSUPPORT);
  // Two outcomes are right, depending on the host. If localhost has an IPv6 address and IPv6 is
  // usable, just such addresses may come back; otherwise no usable one is left and the family
  // error is expected.
  qel_result_t r = tarn9_getaddresses("localhost", 53, addrs, 4, &n);
  if (r == QEL_R_SUCCESS)
    for (int i = 0; i < n; i++) EXPECT_EQ(qel_sockaddr_pf(&addrs[i]), PF_INET6);
  else
    EXPECT_EQ(r, QEL_R_FAMILYNOSUPPORT);
}

}  // namespace

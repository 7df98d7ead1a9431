// The built-in zone databases: the identity zones follow the server's
// settings at every lookup, TXT answers are cut at 255 bytes, the apex
// authority data, the create words, and the DNS64 reverse answers.

#include <tarnsrv/builtin.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/os.h>
#include <tarnsrv/server.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <qel/buffer.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <gtest/gtest.h>

#include "fixtures.h"

#include <string>
#include <vector>

namespace {

using ns_test::tname;

// What find() reports for one lookup. When the lookup yields no records, ttl stays 0 and data
// stays empty, so a negative case can be told by its result alone.
struct answer {
  qel_result_t result = QEL_R_FAILURE;
  dns_ttl_t ttl = 0;
  std::vector<std::string> data;  // records as text; TXT as the raw string
};

// Each test gets its own memory context and server object. Tests write the server's fields
// directly, then query databases made through create(), which records them in dbs so that TearDown
// can release them.
class Builtin : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(qel_mem_create(0, 0, &ns_g_mctx), QEL_R_SUCCESS);
    server = new ns_server_t();
    ns_g_server = server;
    ns_builtin_init();
  }
  void TearDown() override {
    // The databases go first, while the built-in support they were created under is still set up
    // and the server object still exists. The memory context goes last because the databases were
    // created from it.
    for (dns_db_t *db : dbs) dns_db_detach(&db);
    ns_builtin_deinit();
    ns_g_server = nullptr;
    delete server;
    qel_mem_destroy(&ns_g_mctx);
  }
  // Makes a zone database from a driver name, an origin and the driver's words. The default class
  // 3 is CHAOS, used by the identity zones; the empty and DNS64 zones pass 1 (IN). The caller must
  // not detach the result, since the fixture does.
  qel_result_t create(const char *driver, const char *origin, std::vector<std::string> words, dns_db_t **dbp,
                      dns_rdataclass_t rdclass = 3) {
    tname o(origin);
    std::vector<char *> argv;
    // argv points into the strings of words. That parameter is taken by value, so the characters
    // are writable and stay in place until dns_db_create returns.
    for (auto &w : words) argv.push_back(w.data());
    qel_result_t r = dns_db_create(ns_g_mctx, driver, o.n, dns_dbtype_zone, rdclass, (unsigned int)argv.size(),
                                   argv.data(), dbp);
    // Only a successful create is recorded, so rows that expect an error leave nothing for
    // TearDown to detach.
    if (r == QEL_R_SUCCESS) dbs.push_back(*dbp);
    return r;
  }
  static answer find(dns_db_t *db, const char *name, dns_rdatatype_t type) {
    answer a;
    tname n(name);
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    a.result = dns_db_find(db, n.n, nullptr, type, 0, 0, nullptr, nullptr, &set, nullptr);
    // A negative answer leaves the set unassociated. There is then nothing to walk or to
    // disassociate, and only the result is handed back.
    if (!dns_rdataset_isassociated(&set)) return a;
    a.ttl = set.ttl;
    for (qel_result_t r = dns_rdataset_first(&set); r == QEL_R_SUCCESS; r = dns_rdataset_next(&set)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(&set, &rd);
      if (type == 16) {
        // One character string filling the whole record.
        EXPECT_EQ(rd.length, 1u + rd.data[0]);
        // Skips the length byte and keeps the text unquoted and unescaped, so it compares directly
        // with the configured string. For "v-configured" the record is 13 bytes long: data[0] is
        // 12 and the 12 characters follow.
        a.data.emplace_back((const char *)rd.data + 1, rd.data[0]);
        continue;
      }
      char buf[1024];
      qel_buffer_t b;
      qel_buffer_init(&b, buf, sizeof(buf));
      EXPECT_EQ(dns_rdata_totext(&rd, nullptr, &b), QEL_R_SUCCESS);
      // The length comes from b.used, so the text needs no terminating NUL.
      a.data.emplace_back(buf, b.used);
    }
    // By now the records have been copied into strings, so the answer outlives the set and its
    // database.
    dns_rdataset_disassociate(&set);
    return a;
  }
  // The expected host name is asked of the system at run time, so the rows that use it hold on any
  // machine.
  static std::string hostname() {
    char buf[256];
    EXPECT_EQ(ns_os_gethostname(buf, sizeof(buf)), QEL_R_SUCCESS);
    return buf;
  }
  ns_server_t *server = nullptr;
  std::vector<dns_db_t *> dbs;
};

TEST_F(Builtin, IdentityZonesFollowTheServerSettings) {
  dns_db_t *version = nullptr, *hostnamedb = nullptr, *authors = nullptr, *id = nullptr;
  ASSERT_EQ(create("_builtin", "version.tarn.", {"version"}, &version), QEL_R_SUCCESS);
  ASSERT_EQ(create("_builtin", "hostname.tarn.", {"hostname"}, &hostnamedb), QEL_R_SUCCESS);
  ASSERT_EQ(create("_builtin", "authors.tarn.", {"authors"}, &authors), QEL_R_SUCCESS);
  ASSERT_EQ(create("_builtin", "id.server.", {"id"}, &id), QEL_R_SUCCESS);

  // Writable arrays, because the server's fields are plain char pointers. The rows and the server
  // refer to them without copying.
  char v[] = "v-configured", h[] = "h-configured", sid[] = "sid-configured";
  // One TXT record per name. The vectors are compared element by element, so the order of this
  // list matters as well as its content.
  const std::vector<std::string> programs = {
      "tarnsrv",  "zavade",   "askr",      "host",    "askname",         "zonepatch", "sealzone",
      "keysmith", "keyclock", "hsmkey",    "dsmint",  "keyadopt",        "zoneaudit", "keyvoid",
      "tarnctl",  "tarnctl-confgen", "updkeygen", "tarnsrv-checkconf", "tarnsrv-checkzone"};
  // The set flags separate two meanings of a null string: with the flag off the default is served,
  // with it on the text is "none" and the TXT record disappears. For the server id, usehostname
  // wins over serverid, which is why the "server-id hostname" row also fills in sid.
  struct row {
    const char *what;
    bool version_set;
    char *version;
    bool hostname_set;
    char *host;
    bool usehostname;
    char *serverid;
    dns_db_t *db;
    const char *zone;
    std::vector<std::string> want;  // empty: the apex has no TXT
  } rows[] = {
      {"build version", false, nullptr, false, nullptr, false, nullptr, version, "version.tarn.", {ns_g_version}},
      {"configured version", true, v, false, nullptr, false, nullptr, version, "version.tarn.", {v}},
      {"version none", true, nullptr, false, nullptr, false, nullptr, version, "version.tarn.", {}},
      {"authors", false, nullptr, false, nullptr, false, nullptr, authors, "authors.tarn.", programs},
      {"authors hidden by version", true, v, false, nullptr, false, nullptr, authors, "authors.tarn.", {}},
      {"authors hidden by version none", true, nullptr, false, nullptr, false, nullptr, authors, "authors.tarn.",
       {}},
      {"host name", false, nullptr, false, nullptr, false, nullptr, hostnamedb, "hostname.tarn.", {hostname()}},
      {"configured host name", false, nullptr, true, h, false, nullptr, hostnamedb, "hostname.tarn.", {h}},
      {"host name none", false, nullptr, true, nullptr, false, nullptr, hostnamedb, "hostname.tarn.", {}},
      {"server-id hostname", false, nullptr, false, nullptr, true, sid, id, "id.server.", {hostname()}},
      {"server-id text", false, nullptr, false, nullptr, false, sid, id, "id.server.", {sid}},
      {"server-id none", false, nullptr, false, nullptr, false, nullptr, id, "id.server.", {}},
  };
  // The four databases were created before this loop and are reused for every row. A changed
  // answer therefore shows that the setting is read at lookup, not kept from creation. All six
  // fields are assigned each time, so no row inherits a value from the one before.
  for (const auto &r : rows) {
    server->version_set = r.version_set;
    server->version = r.version;
    server->hostname_set = r.hostname_set;
    server->hostname = r.host;
    server->server_usehostname = r.usehostname;
    server->server_id = r.serverid;
    answer a = find(r.db, r.zone, 16);
    if (r.want.empty()) {
      // The apex still exists and holds its authority records, so a missing TXT gives NXRRSET and
      // not NXDOMAIN.
      EXPECT_EQ(a.result, DNS_R_NXRRSET) << r.what;
    } else {
      EXPECT_EQ(a.result, QEL_R_SUCCESS) << r.what;
      EXPECT_EQ(a.ttl, 0u) << r.what;
      EXPECT_EQ(a.data, r.want) << r.what;
    }
  }
}

TEST_F(Builtin, LongTextIsCutAt255Bytes) {
  dns_db_t *db = nullptr;
  ASSERT_EQ(create("_builtin", "version.tarn.", {"version"}, &db), QEL_R_SUCCESS);
  std::string text(300, 'x');
  // A repeating alphabet, so that a shifted or wrongly placed cut would show. The last byte kept
  // is index 254, and 254 % 26 is 20, which is 'u'.
  for (std::size_t i = 0; i < text.size(); i++) text[i] = (char)('a' + i % 26);
  // A character string has a one-byte length, so 255 is the longest that fits whole, 256 the first
  // to lose a byte, and 300 a clear excess.
  for (std::size_t len : {255u, 256u, 300u}) {
    std::string t = text.substr(0, len);
    server->version_set = true;
    // The pointer is good only for this pass, since t is destroyed at its end; the next pass sets
    // it again before looking up.
    server->version = t.data();
    answer a = find(db, "version.tarn.", 16);
    ASSERT_EQ(a.result, QEL_R_SUCCESS);
    // The excess is dropped, not carried over into a second record.
    ASSERT_EQ(a.data.size(), 1u);
    EXPECT_EQ(a.data[0], text.substr(0, 255)) << len;
  }
}

TEST_F(Builtin, OnlyTheApexExistsAndCarriesItsAuthority) {
  dns_db_t *db = nullptr, *empty = nullptr;
  ASSERT_EQ(create("_builtin", "version.tarn.", {"version"}, &db), QEL_R_SUCCESS);
  EXPECT_EQ(find(db, "x.version.tarn.", 16).result, DNS_R_NXDOMAIN);
  EXPECT_EQ(find(db, "a.b.version.tarn.", 16).result, DNS_R_NXDOMAIN);
  answer soa = find(db, "version.tarn.", 6);
  ASSERT_EQ(soa.result, QEL_R_SUCCESS);
  // The words gave no server or contact, so the zone's own name serves as the server and
  // "hostmaster." is put before it for the contact.
  EXPECT_EQ(soa.data, std::vector<std::string>{"version.tarn. hostmaster.version.tarn. 0 28800 7200 604800 86400"});
  answer ns = find(db, "version.tarn.", 2);
  ASSERT_EQ(ns.result, QEL_R_SUCCESS);
  EXPECT_EQ(ns.ttl, 0u);
  EXPECT_EQ(ns.data, std::vector<std::string>{"version.tarn."});

  // An empty zone names the server and contact of its words; it has no data.
  ASSERT_EQ(create("_builtin", "10.in-addr.arpa.", {"empty", "prisoner.iana.org.", "hostmaster.root-servers.org."},
                   &empty, 1),
            QEL_R_SUCCESS);
  soa = find(empty, "10.in-addr.arpa.", 6);
  EXPECT_EQ(soa.data,
            std::vector<std::string>{"prisoner.iana.org. hostmaster.root-servers.org. 0 28800 7200 604800 86400"});
  EXPECT_EQ(find(empty, "10.in-addr.arpa.", 2).data, std::vector<std::string>{"prisoner.iana.org."});
  EXPECT_EQ(find(empty, "10.in-addr.arpa.", 16).result, DNS_R_NXRRSET);
  EXPECT_EQ(find(empty, "1.10.in-addr.arpa.", 12).result, DNS_R_NXDOMAIN);
}

// The number of words is part of the syntax: "empty" needs exactly a server and a contact, and
// "version" takes nothing more. An unknown word alone is NOTIMPLEMENTED, but with a second word it
// is a syntax error.
TEST_F(Builtin, CreateWords) {
  struct row {
    std::vector<std::string> words;
    qel_result_t want;
  } rows[] = {
      {{"empty", "server."}, DNS_R_SYNTAX},
      {{"empty", "server.", "contact.", "more"}, DNS_R_SYNTAX},
      {{"version", "extra"}, DNS_R_SYNTAX},
      {{"dns64"}, DNS_R_SYNTAX},
      {{"nosuchkind"}, QEL_R_NOTIMPLEMENTED},
      {{"nosuchkind", "two"}, DNS_R_SYNTAX},
      {{"authors"}, QEL_R_SUCCESS},
      {{}, DNS_R_SYNTAX},  // "_builtin" alone
  };
  for (const auto &r : rows) {
    dns_db_t *db = nullptr;
    EXPECT_EQ(create("_builtin", "example.", r.words, &db), r.want) << r.words.size();
  }
}

TEST_F(Builtin, Dns64ReverseNames) {
  // 64:ff9b::/96, 2001:db8::/32, 2001:db8:100::/40 and 2001:db8:1:2::/64.
  const std::string z96 = "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.b.9.f.f.4.6.0.0.ip6.arpa.";
  const std::string z32 = "8.b.d.0.1.0.0.2.ip6.arpa.";
  const std::string z40 = "1.0.8.b.d.0.1.0.0.2.ip6.arpa.";
  const std::string z64 = "2.0.0.0.1.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.";
  // All five zones get the same words, so the differences in their answers come from the origin
  // alone.
  std::vector<std::string> words = {"dns64", "ns.example.", "hostmaster.example."};
  dns_db_t *d96 = nullptr, *d32 = nullptr, *d40 = nullptr, *d64 = nullptr, *odd = nullptr;
  ASSERT_EQ(create("_dns64", z96.c_str(), words, &d96, 1), QEL_R_SUCCESS);
  ASSERT_EQ(create("_dns64", z32.c_str(), words, &d32, 1), QEL_R_SUCCESS);
  ASSERT_EQ(create("_dns64", z40.c_str(), words, &d40, 1), QEL_R_SUCCESS);
  ASSERT_EQ(create("_dns64", z64.c_str(), words, &d64, 1), QEL_R_SUCCESS);
  // A zone whose length is no prefix of the table (/36).
  ASSERT_EQ(create("_dns64", "0.8.b.d.0.1.0.0.2.ip6.arpa.", words, &odd, 1), QEL_R_SUCCESS);

  // Fills a /32 name up to 128 bits: 32 of prefix, 32 of IPv4 address, then 16 zero digits for
  // bytes 8 to 15.
  const std::string zeros16 = "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.";
  struct row {
    dns_db_t *db;
    std::string name;
    // NXRRSET marks a name that is only the start of a possible address. NXDOMAIN marks one that
    // can lead to none: a label that is not a single hex digit, too many labels, or a nonzero byte
    // 8.
    qel_result_t want;
    const char *target;
  } rows[] = {
      // 64:ff9b::c000:201
      {d96, "1.0.2.0.0.0.0.c." + z96, QEL_R_SUCCESS, "1.2.0.192.in-addr.arpa."},
      {d96, "0.0.0.c." + z96, DNS_R_NXRRSET, nullptr},  // an inner node
      {d96, "c." + z96, DNS_R_NXRRSET, nullptr},
      {d96, "g.0.0.0.c." + z96, DNS_R_NXDOMAIN, nullptr},
      {d96, "10.0.0.c." + z96, DNS_R_NXDOMAIN, nullptr},
      {d96, "0.1.0.2.0.0.0.0.c." + z96, DNS_R_NXDOMAIN, nullptr},  // too long
      {d96, "F.F.F.F.F.F.F.F." + z96, QEL_R_SUCCESS, "255.255.255.255.in-addr.arpa."},
      // 2001:db8:c000:221:: (192.0.2.33)
      {d32, zeros16 + "1.2.2.0.0.0.0.c." + z32, QEL_R_SUCCESS, "33.2.0.192.in-addr.arpa."},
      {d32, "1.2.2.0.0.0.0.c." + z32, DNS_R_NXRRSET, nullptr},
      {d32, "1.0.1.2.2.0.0.0.0.c." + z32, DNS_R_NXDOMAIN, nullptr},  // byte 8 not zero
      // 2001:db8:1c0:2:21:: (byte 8 skipped)
      {d40, "0.0.0.0.0.0.0.0.0.0.0.0.1.2.0.0.2.0.0.0.0.c." + z40, QEL_R_SUCCESS, "33.2.0.192.in-addr.arpa."},
      {d40, "0.0.0.0.0.0.0.0.0.0.0.0.1.2.1.0.2.0.0.0.0.c." + z40, DNS_R_NXDOMAIN, nullptr},
      // 2001:db8:1:2:c0:2:100:: (192.0.2.1)
      {d64, "0.0.0.0.0.0.1.0.2.0.0.0.0.c.0.0." + z64, QEL_R_SUCCESS, "1.2.0.192.in-addr.arpa."},
      {d64, "0.0.0.0.0.0.1.0.2.0.0.0.0.c.1.0." + z64, DNS_R_NXDOMAIN, nullptr},
      {d64, "1." + z64, DNS_R_NXDOMAIN, nullptr},
      {d64, "0." + z64, DNS_R_NXRRSET, nullptr},
      {odd, "1.2.3.4." + std::string("0.8.b.d.0.1.0.0.2.ip6.arpa."), DNS_R_NXDOMAIN, nullptr},
  };
  for (const auto &r : rows) {
    // Type 5 is CNAME: the reverse name is answered with an alias into in-addr.arpa.
    answer a = find(r.db, r.name.c_str(), 5);
    EXPECT_EQ(a.result, r.want) << r.name;
    if (r.target == nullptr) continue;
    EXPECT_EQ(a.ttl, 600u) << r.name;
    EXPECT_EQ(a.data, std::vector<std::string>{r.target}) << r.name;
  }

  // The apex carries the authority of the words and no other data.
  EXPECT_EQ(find(d96, z96.c_str(), 6).data,
            std::vector<std::string>{"ns.example. hostmaster.example. 0 28800 7200 604800 86400"});
  // The apex stands for the prefix with no address digits yet, so it exists but has no alias.
  EXPECT_EQ(find(d96, z96.c_str(), 5).result, DNS_R_NXRRSET);
}

}  // namespace

// Dynamic update without sockets: the record rules and serial arithmetic,
// the update log and access lines, the frozen zone, and data that do not
// decode reaching the DNSSEC upkeep. The request travels as bytes through
// the real parser into the transaction (ns_update_apply) of a loaded zone.

#include <tarnsrv/client.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/update.h>

#include "../update_p.h"
#include "fixtures.h"

#include <dns/acl.h>
#include <dns/db.h>
#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/journal.h>
#include <dns/message.h>
#include <dns/rdata.h>
#include <dns/result.h>
#include <dns/zone.h>
#include <qel/buffer.h>
#include <qel/log.h>
#include <qel/mem.h>
#include <qel/sockaddr.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace ns_update;
using ns_test::tname;

// Encodes a dotted name in uncompressed wire form: a length byte before each label and a zero byte
// at the end. "x.example" becomes 1 'x' 7 'example' 0. A trailing dot changes nothing, and an
// empty string gives the single zero byte of the root. Label lengths are not checked.
std::vector<unsigned char> wirename(const char *text) {
  std::vector<unsigned char> out;
  std::string s(text);
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string::npos) dot = s.size();
    out.push_back((unsigned char)(dot - start));
    out.insert(out.end(), s.begin() + (long)start, s.begin() + (long)dot);
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

// One record as it goes on the wire, with numbers in host order and data as raw rdata bytes.
// Nothing is validated, so tests can describe malformed records.
struct rr {
  const char *owner;
  unsigned int type, rdclass, ttl;
  std::vector<unsigned char> data;
};

// Writes the low 16 bits of v in network order; higher bits are dropped.
void put16(std::vector<unsigned char> &w, unsigned int v) {
  w.push_back((unsigned char)(v >> 8));
  w.push_back((unsigned char)v);
}

// Builds a whole UPDATE message. Its sections are written in the order of the header counts: zone,
// prerequisites, updates, and an empty additional section.
std::vector<unsigned char> update_wire(const std::vector<rr> &prereqs, const std::vector<rr> &updates) {
  // The ID is 0x1234. The flags 0x2800 hold opcode 5, UPDATE, in the four bits below the top one,
  // and the final 0, 1 says there is one zone record.
  std::vector<unsigned char> w = {0x12, 0x34, 0x28, 0x00, 0, 1};
  put16(w, (unsigned int)prereqs.size());
  put16(w, (unsigned int)updates.size());
  put16(w, 0);
  auto zone = wirename("example");
  w.insert(w.end(), zone.begin(), zone.end());
  // The zone section names the zone with type SOA (6) and class IN (1), and has no TTL or data.
  put16(w, 6);
  put16(w, 1);
  for (const auto *section : {&prereqs, &updates}) {
    for (const auto &r : *section) {
      auto n = wirename(r.owner);
      w.insert(w.end(), n.begin(), n.end());
      put16(w, r.type);
      put16(w, r.rdclass);
      // The 32-bit TTL goes out as two halves, high half first: 300 is written as 0 and then 300.
      put16(w, r.ttl >> 16);
      put16(w, r.ttl & 0xffff);
      put16(w, (unsigned int)r.data.size());
      w.insert(w.end(), r.data.begin(), r.data.end());
    }
  }
  return w;
}

// Holds a client made by hand and one zone loaded from a file in a temporary directory. A test
// usually calls loadzone(), sends records through apply(), and then checks the result code, the
// serial and the captured log.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(qel_mem_create(0, 0, &ns_g_mctx), QEL_R_SUCCESS);
    mctx = ns_g_mctx;
    log.start(10, QEL_LOG_PRINTLEVEL);
    // An ASSERT that fails inside log.start() returns from that function alone, so SetUp has to
    // look for the failure itself.
    if (HasFatalFailure()) return;

    // mkdtemp rewrites the X characters in place, so the template must be a writable array and not
    // a literal.
    char t[] = "/tmp/updatetestXXXXXX";
    dir = mkdtemp(t);
    client = new ns_client_t();
    client->magic = NS_CLIENT_MAGIC;
    client->mctx = mctx;
    struct in_addr lo;
    inet_pton(AF_INET, "127.0.0.1", &lo);
    qel_sockaddr_t peer;
    qel_sockaddr_fromin(&peer, &lo, 5353);
    ns_client_setpeer(client, &peer);
  }
  // The message hangs off the client and goes first. Zone, ACL and log are released while the
  // memory context still exists, since it is destroyed after them.
  void TearDown() override {
    if (client->message != nullptr) dns_message_destroy(&client->message);
    delete client;
    if (zone != nullptr) dns_zone_detach(&zone);
    if (acl != nullptr) dns_acl_detach(&acl);
    log.stop();
    qel_mem_destroy(&ns_g_mctx);
    std::string cmd = "rm -rf " + dir;
    (void)!std::system(cmd.c_str());
  }

  std::string logtext() { return log.text(); }

  // example. with the given serial, updatable by anyone.
  void loadzone(unsigned int serial, const std::string &extra = "") {
    std::string path = dir + "/example.db";
    // The names without a final dot are relative to the origin set below, so "ns" loads as
    // ns.example. The stream closes at the end of the statement, before the zone is loaded.
    std::ofstream(path) << "$TTL 300\n@ SOA ns hostmaster " << serial
                        << " 3600 900 604800 300\n@ NS ns\nns A 192.0.2.1\nwww A 192.0.2.2\n"
                        << extra;
    // Lets a test call this repeatedly, as the serial test does for each row; the ACL is made once
    // and shared by the later zones.
    if (zone != nullptr) dns_zone_detach(&zone);
    ASSERT_EQ(dns_zone_create(mctx, &zone), QEL_R_SUCCESS);
    tname origin("example.");
    ASSERT_EQ(dns_zone_setorigin(zone, origin.n), QEL_R_SUCCESS);
    dns_zone_settype(zone, dns_zone_master);
    dns_zone_setclass(zone, 1);
    ASSERT_EQ(dns_zone_setfile(zone, path.c_str()), QEL_R_SUCCESS);
    ASSERT_EQ(dns_zone_load(zone), QEL_R_SUCCESS) << logtext();
    if (acl == nullptr) ASSERT_EQ(dns_acl_any(mctx, &acl), QEL_R_SUCCESS);
    dns_zone_setupdateacl(zone, acl);
  }

  // Returns the parser's error if the bytes do not parse, otherwise the result of the transaction.
  // The message stays with the client until the next call or TearDown.
  qel_result_t apply(const std::vector<rr> &prereqs, const std::vector<rr> &updates) {
    if (client->message != nullptr) dns_message_destroy(&client->message);
    EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &client->message), QEL_R_SUCCESS);
    auto w = update_wire(prereqs, updates);
    qel_buffer_t b;
    qel_buffer_init(&b, w.data(), (unsigned int)w.size());
    // A freshly initialised buffer counts as empty, so the bytes must be marked as used or the
    // parser would find nothing to read. The buffer refers to w, which lives until the transaction
    // has returned.
    qel_buffer_add(&b, (unsigned int)w.size());
    qel_result_t r = dns_message_parse(client->message, &b, 0);
    if (r != QEL_R_SUCCESS) return r;
    return ns_update_apply(client, zone);
  }

  std::uint32_t serial() {
    std::uint32_t s = 0;
    EXPECT_EQ(dns_zone_getserial2(zone, &s), QEL_R_SUCCESS);
    return s;
  }

  qel_mem_t *mctx = nullptr;
  ns_test::logcapture log;
  std::string dir;
  ns_client_t *client = nullptr;
  dns_zone_t *zone = nullptr;
  dns_acl_t *acl = nullptr;
};

// Makes a diff tuple straight from raw bytes, so the data may be empty or cut short. rd points
// into the by-value vector, which is gone after the return, so the tuple has to hold its own copy.
dns_difftuple_t *tuple(qel_mem_t *mctx, const char *owner, dns_rdatatype_t type, std::vector<unsigned char> data,
                       dns_diffop_t op = DNS_DIFFOP_EXISTS) {
  tname n(owner);
  dns_rdata_t rd = DNS_RDATA_INIT;
  rd.data = data.data();
  rd.length = (unsigned int)data.size();
  rd.rdclass = 1;
  rd.type = type;
  dns_difftuple_t *t = nullptr;
  EXPECT_EQ(dns_difftuple_create(mctx, op, n.n, 0, &rd, &t), QEL_R_SUCCESS);
  return t;
}

TEST_F(UpdateTest, RecordRules) {
  // Prerequisites sort by owner, then type descending.
  dns_difftuple_t *a = tuple(mctx, "x.example.", 1, {192, 0, 2, 1});
  // Both tuples have the same owner, which leaves the type to decide: AAAA (28) must sort before A
  // (1).
  dns_difftuple_t *aaaa = tuple(mctx, "x.example.", 28, std::vector<unsigned char>(16, 1));
  EXPECT_LT(temp_order(&aaaa, &a), 0);
  EXPECT_GT(temp_order(&a, &aaaa), 0);
  dns_difftuple_free(&a);
  dns_difftuple_free(&aaaa);

  // Each row asks whether an update record replaces the one in the database. NSEC3PARAM may differ
  // in its second byte, the flags, but not in the salt. WKS goes by its first five bytes, address
  // and protocol. CNAME replaces whatever the target is, and A does not. Data too short to compare
  // gives false.
  struct row {
    const char *what;
    dns_rdatatype_t type;
    std::vector<unsigned char> update, db;
    bool replaces;
  } rows[] = {
      {"NSEC3PARAM flags", 51, {1, 1, 0, 5, 1, 0xab}, {1, 0, 0, 5, 1, 0xab}, true},
      {"NSEC3PARAM salt", 51, {1, 0, 0, 5, 1, 0xab}, {1, 0, 0, 5, 1, 0xac}, false},
      {"NSEC3PARAM short", 51, {1, 0, 0}, {1, 0, 0}, false},
      {"WKS same address and protocol", 11, {192, 0, 2, 1, 6, 0x80}, {192, 0, 2, 1, 6}, true},
      {"WKS empty", 11, {}, {192, 0, 2, 1, 6}, false},
      {"RRSIG that does not decode", 46, {}, {0, 1, 8, 2}, false},
      {"CNAME", 5, {0}, {1, 'a', 0}, true},
      {"A", 1, {192, 0, 2, 1}, {192, 0, 2, 2}, false},
  };
  for (const auto &r : rows) {
    dns_rdata_t u = DNS_RDATA_INIT, d = DNS_RDATA_INIT;
    u.type = d.type = r.type;
    u.rdclass = d.rdclass = 1;
    u.data = const_cast<unsigned char *>(r.update.data());
    u.length = (unsigned int)r.update.size();
    d.data = const_cast<unsigned char *>(r.db.data());
    d.length = (unsigned int)r.db.size();
    EXPECT_EQ(replaces_p(&u, &d), r.replaces) << r.what;
  }
}

TEST_F(UpdateTest, SoaIncrementIsSerialArithmetic) {
  struct row {
    std::uint32_t zone, update;
    // True when the update's serial counts as greater. From 4294967295 to 1 is a step of 2 modulo
    // 2^32, so it passes, while 6 to 5 is a step back.
    bool ok;
  } rows[] = {
      {4294967295u, 1, true}, {7, 7, false}, {6, 5, false}, {6, 7, true},
      // Exactly half the space away is taken as greater, either way.
      {0, 2147483648u, true}, {2147483648u, 0, true},
  };
  for (const auto &r : rows) {
    loadzone(r.zone);
    dns_db_t *db = nullptr;
    ASSERT_EQ(dns_zone_getdb(zone, &db), QEL_R_SUCCESS);
    dns_dbversion_t *ver = nullptr;
    dns_db_currentversion(db, &ver);
    unsigned char soa[64];
    std::vector<unsigned char> d = {0, 0};  // ". ." and the five numbers
    // Two root names of one byte each and five 32-bit numbers make 22 bytes. resize() fills the
    // new ones with zeros, so all but the serial stay 0.
    d.resize(22);
    // The serial follows the two names, at bytes 2 to 5, most significant byte first.
    for (int i = 0; i < 4; i++) d[2 + i] = (unsigned char)(r.update >> (24 - 8 * i));
    std::copy(d.begin(), d.end(), soa);
    dns_rdata_t rd = DNS_RDATA_INIT;
    rd.data = soa;
    rd.length = (unsigned int)d.size();
    rd.rdclass = 1;
    rd.type = 6;
    // Starts as the opposite of the expected answer, so the check fails if the function leaves it
    // unset.
    bool ok = !r.ok;
    EXPECT_EQ(check_soa_increment(db, ver, &rd, &ok), QEL_R_SUCCESS);
    EXPECT_EQ(ok, r.ok) << r.zone << " -> " << r.update;
    dns_db_closeversion(db, &ver, false);
    dns_db_detach(&db);
  }
}

TEST_F(UpdateTest, LogAndAccessLines) {
  // Without a zone nothing is written, even at error level.
  update_log(client, nullptr, QEL_LOG_ERROR, "never %s", "written");
  EXPECT_EQ(logtext().find("never"), std::string::npos);

  // A slave zone without a forwarding ACL: forwarding is off, logged at
  // debug 3 only, after the signer's line.
  tname zonename("example.");
  tname signer("upd.");
  // Naming a signer adds "/key upd" to the client prefix in the lines expected below.
  client->signer = signer.n;
  EXPECT_EQ(checkupdateacl(client, nullptr, "update forwarding", zonename.n, true, false), DNS_R_NOTIMP);
  std::string text = logtext();
  std::size_t s = text.find("info: client 127.0.0.1#5353/key upd: signer \"upd\" disabled");
  std::size_t f = text.find("debug 3: client 127.0.0.1#5353/key upd: update forwarding 'example/IN' disabled");
  EXPECT_NE(s, std::string::npos) << text;
  EXPECT_NE(f, std::string::npos) << text;
  EXPECT_LT(s, f);
}

TEST_F(UpdateTest, FrozenZoneReportsPrerequisitesFirst) {
  loadzone(1);
  dns_zone_setupdatedisabled(zone, true);
  rr add{"new.example", 1, 1, 300, {192, 0, 2, 9}};
  // Class ANY (255) with type ANY and no data requires that the name exists. Nothing in the zone
  // is called nx.example, so it is unmet.
  rr nxname{"nx.example", 255, 255, 0, {}};  // name in use: unmet
  // NXDOMAIN here, and not REFUSED, shows that prerequisites are judged before the frozen state.
  EXPECT_EQ(apply({nxname}, {add}), DNS_R_NXDOMAIN);
  EXPECT_EQ(apply({}, {add}), DNS_R_REFUSED);
  EXPECT_NE(logtext().find("update failed: dynamic update temporarily disabled because the zone is frozen.  "
                           "Use 'tarnctl thaw' to re-enable updates. (REFUSED)"),
            std::string::npos)
      << logtext();
  dns_zone_setupdatedisabled(zone, false);
  EXPECT_EQ(apply({}, {add}), QEL_R_SUCCESS);
  // The serial moves from 1 to 2, so neither of the two failed attempts had raised it.
  EXPECT_EQ(serial(), 2u);
}

TEST_F(UpdateTest, UndecodableDataAreRefusedNotAsserted) {
  loadzone(1);
  dns_db_t *db = nullptr;
  ASSERT_EQ(dns_zone_getdb(zone, &db), QEL_R_SUCCESS);
  dns_dbversion_t *ver = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &ver), QEL_R_SUCCESS);
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  // An MX record (15) with no data at all, followed by a DNSKEY (48) of one byte, shorter than its
  // four fixed bytes of flags, protocol and algorithm. Appending hands the tuple to the diff, so t
  // can be reused and dns_diff_clear frees both.
  dns_difftuple_t *t = tuple(mctx, "www.example.", 15, {}, DNS_DIFFOP_ADD);
  dns_diff_append(&diff, &t);
  t = tuple(mctx, "example.", 48, {1}, DNS_DIFFOP_ADD);
  dns_diff_append(&diff, &t);
  EXPECT_EQ(check_mx(client, zone, db, ver, &diff), DNS_R_REFUSED);
  // 65534 is the private type under which signing requests would be recorded at the apex.
  EXPECT_EQ(add_signing_records(db, 65534, ver, &diff), QEL_R_SUCCESS);
  // Starts true so that the EXPECT_FALSE below depends on the lookup having set it.
  bool exists = true;
  tname apex("example.");
  EXPECT_EQ(rrset_exists(db, ver, apex.n, 65534, 0, &exists), QEL_R_SUCCESS);
  EXPECT_FALSE(exists);  // a datum too short for a key asks for no signing
  dns_diff_clear(&diff);
  // Closes the new version without committing it.
  dns_db_closeversion(db, &ver, false);
  dns_db_detach(&db);
}

TEST_F(UpdateTest, ChangesAndTheirJournal) {
  // The two records have TTL 3600 where the zone default is 300, so adding a third at 300 forces a
  // change to the whole set.
  loadzone(10, "multi 3600 A 192.0.2.1\nmulti 3600 A 192.0.2.2\n");
  // TTL 300 into a 3600 set, the apex NS guard, a value-dependent prerequisite.
  rr pre1{"multi.example", 1, 1, 0, {192, 0, 2, 2}}, pre2{"multi.example", 1, 1, 0, {192, 0, 2, 1}};
  rr add{"multi.example", 1, 1, 300, {192, 0, 2, 3}};
  // Class NONE (254) deletes a single record. The data encode "ns.", not the "ns.example." in the
  // zone, and the last-NS line is still expected, so the guard does not wait for a match.
  rr lastns{"example", 2, 254, 0, {2, 'n', 's', 0}};
  EXPECT_EQ(apply({pre1, pre2}, {add, lastns}), QEL_R_SUCCESS) << logtext();
  EXPECT_EQ(serial(), 11u);
  EXPECT_NE(logtext().find("attempt to delete last NS ignored"), std::string::npos);
  // The same again is redundant: nothing changes, the serial stays.
  EXPECT_EQ(apply({}, {add}), QEL_R_SUCCESS);
  EXPECT_EQ(serial(), 11u);
  EXPECT_NE(logtext().find("redundant request"), std::string::npos);
  // One transaction in <file>.jnl, holding the SOA change and the new TTLs.
  std::string jnl = dir + "/example.db.jnl";
  FILE *out = std::tmpfile();
  ASSERT_EQ(dns_journal_print(mctx, jnl.c_str(), out), QEL_R_SUCCESS);
  std::rewind(out);
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), out)) > 0) text.append(buf, n);
  std::fclose(out);
  // The TTL change shows as both old records deleted at 3600 and added again at 300 next to the
  // new one. Deletions precede additions, with the SOA leading each group. The ignored NS deletion
  // and the redundant second request leave no entry.
  EXPECT_EQ(text,
            "transaction: serial 10 -> 11\n"
            "del example. 300 IN SOA ns.example. hostmaster.example. 10 3600 900 604800 300\n"
            "del multi.example. 3600 IN A 192.0.2.1\n"
            "del multi.example. 3600 IN A 192.0.2.2\n"
            "add example. 300 IN SOA ns.example. hostmaster.example. 11 3600 900 604800 300\n"
            "add multi.example. 300 IN A 192.0.2.1\n"
            "add multi.example. 300 IN A 192.0.2.2\n"
            "add multi.example. 300 IN A 192.0.2.3\n");
}

}  // namespace

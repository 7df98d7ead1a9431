// Response policy zones: the address-trigger encoding, CNAME policy data,
// and the address index's precedence (longest prefix, later owner, zone
// order, versions).
#include "dbtest_util.h"

#include <dns/rdatatype.h>
#include <dns/rpz.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace {

using dbtest::addrr;
using dbtest::text;
using dbtest::tname;

// Policy names are accepted in either case. "records" is no configurable policy and yields the
// error value, while the printing direction also covers policies such as MISS.
TEST(rpz, texts) {
  EXPECT_EQ(dns_rpz_str2policy("given"), DNS_RPZ_POLICY_GIVEN);
  EXPECT_EQ(dns_rpz_str2policy("NXDOMAIN"), DNS_RPZ_POLICY_NXDOMAIN);
  EXPECT_EQ(dns_rpz_str2policy("cname"), DNS_RPZ_POLICY_CNAME);
  EXPECT_EQ(dns_rpz_str2policy("records"), DNS_RPZ_POLICY_ERROR);
  EXPECT_STREQ(dns_rpz_policy2str(DNS_RPZ_POLICY_WILDCNAME), "WILDCARD-CNAME");
  EXPECT_STREQ(dns_rpz_policy2str(DNS_RPZ_POLICY_MISS), "MISS");
  EXPECT_STREQ(dns_rpz_type2str(DNS_RPZ_TYPE_NSDNAME), "NSDNAME");
}

TEST(rpz, parse_ip) {
  tname base("rpz-ip.rpz.test.");
  struct {
    const char *owner;
    const char *addr;  // null: refused
    int prefix;
  } cases[] = {
      {"32.1.2.0.192", "::ffff:192.0.2.1", 128},
      {"24.0.2.0.192", "::ffff:192.0.2.0", 120},
      {"1.0.0.0.0", "::ffff:0.0.0.0", 97},
      {"128.1.zz.db8.2001", "2001:db8::1", 128},
      {"64.zz.db8.2001", "2001:db8::", 64},
      {"128.8.7.6.5.4.3.2.1", "1:2:3:4:5:6:7:8", 128},
      {"128.1.zz", "::1", 128},
      {"48.zz.DB8.2001", "2001:db8::", 48},
      {"33.1.2.0.192", nullptr, 0},      // too long for IPv4
      {"24.1.2.0.192", nullptr, 0},      // host bits set
      {"32.256.0.0.1", nullptr, 0},      // octet above 255
      {"0.1.2.0.192", nullptr, 0},       // no length
      {"129.zz", nullptr, 0},            // beyond 128
      {"128.zz.1.zz", nullptr, 0},       // two runs
      {"128.g.zz.db8.2001", nullptr, 0}, // bad hexadecimal
      {"128.12345.zz.2001", nullptr, 0}, // a group of five digits
      {"128.1.2.3.4.5.6.7.8.9", nullptr, 0},
      {"128.1.2.3.4.5.6.7.zz", nullptr, 0},  // eight groups and a run
      {"32.1.2.0", nullptr, 0},
      {"x.1.2.0.192", nullptr, 0},
  };
  for (const auto &c : cases) {
    tname owner(std::string(c.owner) + ".rpz-ip.rpz.test.");
    std::uint8_t addr[16];
    // Starts at a value no valid owner gives, so a prefix that was not written fails the
    // comparison.
    int prefix = -1;
    qel_result_t r = dns_rpz_parse_ip(owner.n, base.n, addr, &prefix);
    if (c.addr == nullptr) {
      // Malformed owners under the right base are all refused with this one code, unlike the name
      // outside the base at the end of the test.
      EXPECT_EQ(r, DNS_R_BADNAME) << c.owner;
      continue;
    }
    ASSERT_EQ(r, QEL_R_SUCCESS) << c.owner;
    std::uint8_t want[16];
    // Expected addresses are all read as IPv6, which is why the IPv4 rows are spelled with
    // ::ffff:.
    ASSERT_EQ(inet_pton(AF_INET6, c.addr, want), 1);
    EXPECT_EQ(std::memcmp(addr, want, 16), 0) << c.owner;
    EXPECT_EQ(prefix, c.prefix) << c.owner;
  }
  std::uint8_t addr[16];
  int prefix;
  // An owner outside the given base is reported as not found, not as a bad name: it is simply no
  // trigger of this kind, even though its address part is well formed.
  EXPECT_EQ(dns_rpz_parse_ip(tname("32.1.2.0.192.rpz-nsip.rpz.test.").n, base.n, addr, &prefix), QEL_R_NOTFOUND);
}

// Fixture with one policy database and a lookup state. add() commits triggers, find() runs an
// address set against them, and st->m keeps the best match so far. That match carries over from
// one find() to the next, so a test either clears it for a fresh lookup or keeps it to check
// precedence.
struct rpzfix : ::testing::Test {
  qel_mem_t *mctx = nullptr;
  dns_db_t *db = nullptr;
  dns_rpz_zones_t zones{};
  dns_rpz_zone_t *rpz = nullptr;
  dns_rpz_st_t *st = nullptr;
  // st->m.rdataset points here, so it must stay valid until the match is cleared in TearDown.
  dns_rdataset_t match;

  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    ASSERT_EQ(dns_db_create(mctx, "rbt", tname("rpz.test.").n, dns_dbtype_zone, 1, 0, nullptr, &db), QEL_R_SUCCESS);
    rpz = newzone("rpz.test.");
    ASSERT_EQ(dns_rpz_st_create(mctx, &st), QEL_R_SUCCESS);
    dns_rdataset_init(&match);
    st->m.rdataset = &match;
  }
  void TearDown() override {
    // The match is cleared while the state and the database still exist; the memory context goes
    // last, after everything allocated from it.
    dns_rpz_match_clear(st);
    dns_rpz_st_destroy(mctx, &st);
    dns_rpz_zones_free(&zones, mctx);
    if (db != nullptr) dns_db_detach(&db);
    qel_mem_destroy(&mctx);
  }
  dns_rpz_zone_t *newzone(const char *origin) {
    dns_rpz_zone_t *z = nullptr;
    EXPECT_EQ(dns_rpz_zone_new(&zones, mctx, &z), QEL_R_SUCCESS);
    // Numbers follow list order: the first zone gets 0 and each later one its predecessor's number
    // plus one.
    z->num = z->link.prev == nullptr ? 0 : z->link.prev->num + 1;
    EXPECT_EQ(dns_name_fromstring(&z->origin, origin, 0, mctx), QEL_R_SUCCESS);
    // A CNAME to this name means pass-through for the zone, which decode_cname relies on.
    EXPECT_EQ(dns_name_fromstring(&z->passthru, "rpz-passthru.", 0, mctx), QEL_R_SUCCESS);
    z->max_policy_ttl = 5;
    return z;
  }
  // Each call makes and commits a version of its own, so the trigger is visible to the next
  // find().
  void add(const char *owner, std::uint16_t type, const char *data) {
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(db, &ver), QEL_R_SUCCESS);
    ASSERT_EQ(addrr(mctx, db, ver, owner, type, data), QEL_R_SUCCESS);
    dns_db_closeversion(db, &ver, true);
  }
  // An address set of one type, then findips at the current version.
  qel_result_t find(dns_rpz_zone_t *z, dns_rpz_type_t type, std::uint16_t atype, std::vector<const char *> addrs) {
    // Each record is allocated separately because the list links point into it; growing the vector
    // then moves just the pointers.
    std::vector<dbtest::trdata *> data;
    dns_rdatalist_t rdl;
    dns_rdatalist_init(&rdl);
    rdl.rdclass = 1;
    rdl.type = atype;
    rdl.ttl = 60;
    for (const char *a : addrs) {
      data.push_back(new dbtest::trdata(mctx, atype, a));
      dns_rdatalist_append(&rdl, &data.back()->rd);
    }
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    EXPECT_EQ(dns_rdatalist_tordataset(&rdl, &set), QEL_R_SUCCESS);
    dns_dbversion_t *ver = nullptr;
    // Taken anew on each call, so the lookup sees the latest commit. It is closed without
    // committing because nothing was changed.
    dns_db_currentversion(db, &ver);
    qel_result_t r = dns_db_rpz_findips(z, type, nullptr, db, ver, &set, st, tname("www.example.test.").n);
    dns_db_closeversion(db, &ver, false);
    // The set reads from the list and its records, so it is released before they are deleted.
    dns_rdataset_disassociate(&set);
    for (auto *d : data) delete d;
    return r;
  }
  // The type decides whether there is a match; st->qname alone could still hold the owner from an
  // earlier lookup.
  std::string owner() { return st->m.type == DNS_RPZ_TYPE_NONE ? "" : text(st->qname); }
};

TEST_F(rpzfix, longest_prefix_then_later_owner) {
  add("24.0.2.0.192.rpz-ip.rpz.test.", 5, "*.");
  add("16.0.0.0.192.rpz-ip.rpz.test.", 5, ".");
  ASSERT_EQ(find(rpz, DNS_RPZ_TYPE_IP, 1, {"192.0.2.7"}), QEL_R_SUCCESS);
  EXPECT_EQ(owner(), "24.0.2.0.192.rpz-ip.rpz.test");
  EXPECT_EQ(st->m.policy, DNS_RPZ_POLICY_NODATA);
  EXPECT_EQ(st->m.prefix, 120);
  // The same value as the max_policy_ttl that newzone gives the zone.
  EXPECT_EQ(st->m.ttl, 5u);

  // A longer prefix for another address of the same set wins, whatever
  // the order of the addresses.
  add("32.9.0.0.192.rpz-ip.rpz.test.", 5, ".");
  dns_rpz_match_clear(st);
  // Reset by hand along with the clear, because owner() and the precedence rules both go by the
  // type.
  st->m.type = DNS_RPZ_TYPE_NONE;
  // The second address matches the new trigger with prefix 128, which beats the 120 found through
  // the first.
  ASSERT_EQ(find(rpz, DNS_RPZ_TYPE_IP, 1, {"192.0.2.7", "192.0.0.9"}), QEL_R_SUCCESS);
  EXPECT_EQ(owner(), "32.9.0.0.192.rpz-ip.rpz.test");
  EXPECT_EQ(st->m.policy, DNS_RPZ_POLICY_NXDOMAIN);

  // No trigger: nothing recorded; IPv6 triggers are apart from IPv4 ones.
  dns_rpz_match_clear(st);
  st->m.type = DNS_RPZ_TYPE_NONE;
  // A lookup without a match still returns success, so the empty owner is what shows that nothing
  // was found.
  ASSERT_EQ(find(rpz, DNS_RPZ_TYPE_IP, 1, {"198.51.100.1"}), QEL_R_SUCCESS);
  EXPECT_EQ(owner(), "");
  // An A record instead of a CNAME at the trigger, so the policy is to answer with the zone's own
  // records.
  add("128.1.zz.db8.2001.rpz-ip.rpz.test.", 1, "10.0.0.1");
  ASSERT_EQ(find(rpz, DNS_RPZ_TYPE_IP, 28, {"2001:db8::1"}), QEL_R_SUCCESS);
  EXPECT_EQ(owner(), "128.1.zz.db8.2001.rpz-ip.rpz.test");
  EXPECT_EQ(st->m.policy, DNS_RPZ_POLICY_RECORD);
  EXPECT_EQ(st->m.result, QEL_R_SUCCESS);
  // The name-server address triggers are a tree of their own.
  dns_rpz_match_clear(st);
  st->m.type = DNS_RPZ_TYPE_NONE;
  // The /24 trigger added at the start covers this address, but it sits under rpz-ip and a
  // name-server lookup must not see it.
  ASSERT_EQ(find(rpz, DNS_RPZ_TYPE_NSIP, 1, {"192.0.2.7"}), QEL_R_SUCCESS);
  EXPECT_EQ(owner(), "");
}

TEST_F(rpzfix, precedence_against_the_match_in_hand) {
  add("24.0.2.0.192.rpz-ip.rpz.test.", 5, ".");
  add("32.53.2.0.192.rpz-nsip.rpz.test.", 5, ".");
  // A question-name match of this zone beats every address trigger.
  st->m.type = DNS_RPZ_TYPE_QNAME;
  // A match counts as this zone's through this pointer, so type and zone have to be set together.
  st->m.rpz = rpz;
  ASSERT_EQ(find(rpz, DNS_RPZ_TYPE_IP, 1, {"192.0.2.1"}), QEL_R_SUCCESS);
  EXPECT_EQ(st->m.type, DNS_RPZ_TYPE_QNAME);
  // An answer-address match beats a name-server-address one.
  st->m.type = DNS_RPZ_TYPE_NONE;
  st->m.rpz = nullptr;
  ASSERT_EQ(find(rpz, DNS_RPZ_TYPE_IP, 1, {"192.0.2.1"}), QEL_R_SUCCESS);
  // Fatal if it fails, since the next lookup is meaningful just with an address match already in
  // hand.
  ASSERT_EQ(st->m.type, DNS_RPZ_TYPE_IP);
  // The name-server trigger has the longer prefix, 128 against 120, yet loses: the trigger type is
  // weighed before the prefix length.
  ASSERT_EQ(find(rpz, DNS_RPZ_TYPE_NSIP, 1, {"192.0.2.53"}), QEL_R_SUCCESS);
  EXPECT_EQ(st->m.type, DNS_RPZ_TYPE_IP);
  // Two owners of one prefix (written differently): the later-sorting wins.
  add("128.0.0.0.0.0.db8.2001.0.rpz-ip.rpz.test.", 5, ".");
  // Read backwards, both owners give 0:2001:db8:: with prefix 128, one spelling out the zero
  // groups and the other using "zz".
  add("128.zz.db8.2001.0.rpz-ip.rpz.test.", 5, "*.");
  dns_rpz_match_clear(st);
  st->m.type = DNS_RPZ_TYPE_NONE;
  st->m.rpz = nullptr;
  ASSERT_EQ(find(rpz, DNS_RPZ_TYPE_IP, 28, {"0:2001:db8::"}), QEL_R_SUCCESS);
  dns_fixedname_t f1, f2;
  dns_name_t *a = dns_fixedname_initname(&f1), *b = dns_fixedname_initname(&f2);
  ASSERT_EQ(dns_name_fromstring(a, "128.0.0.0.0.0.db8.2001.0.rpz-ip.rpz.test.", 0, nullptr), QEL_R_SUCCESS);
  ASSERT_EQ(dns_name_fromstring(b, "128.zz.db8.2001.0.rpz-ip.rpz.test.", 0, nullptr), QEL_R_SUCCESS);
  // The expected owner is worked out with the library's own name order. The names first differ,
  // from the right, at "0" against "zz", and "zz" sorts later.
  EXPECT_EQ(owner(), text(dns_name_compare(a, b) > 0 ? a : b));
}

TEST_F(rpzfix, kinds_versions_and_bad_owners) {
  dns_db_rpz_enabled(db, st);
  // With no triggers in the database no flags are raised.
  EXPECT_EQ(st->state, 0u);
  add("bad.example.test.rpz.test.", 5, ".");
  add("33.1.2.0.192.rpz-ip.rpz.test.", 5, ".");  // ignored
  add("ns1.nsz.test.rpz-nsdname.rpz.test.", 5, ".");
  dns_db_rpz_enabled(db, st);
  // Neither the question-name trigger nor the refused /33 owner raises a flag here; the
  // name-server-name trigger does.
  EXPECT_EQ(st->state, DNS_RPZ_HAVE_NSDNAME);
  add("128.53.zz.db8.2001.rpz-nsip.rpz.test.", 5, ".");
  dns_db_rpz_enabled(db, st);
  // Flags for name-server addresses are kept per family, so an IPv6 trigger leaves the IPv4 flag
  // clear.
  EXPECT_EQ(st->state, DNS_RPZ_HAVE_NSDNAME | DNS_RPZ_HAVE_NSIPv6);

  // A trigger of an old version no longer counts once it is gone.
  add("32.1.2.0.192.rpz-ip.rpz.test.", 5, ".");
  ASSERT_EQ(find(rpz, DNS_RPZ_TYPE_IP, 1, {"192.0.2.1"}), QEL_R_SUCCESS);
  EXPECT_EQ(owner(), "32.1.2.0.192.rpz-ip.rpz.test");
  dns_rpz_match_clear(st);
  st->m.type = DNS_RPZ_TYPE_NONE;
  dns_dbversion_t *ver = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &ver), QEL_R_SUCCESS);
  dns_dbnode_t *node = nullptr;
  ASSERT_EQ(dns_db_findnode(db, tname("32.1.2.0.192.rpz-ip.rpz.test.").n, false, &node), QEL_R_SUCCESS);
  // Type 5 is the CNAME that add() stored; removing it takes the policy data away from the
  // trigger's node.
  ASSERT_EQ(dns_db_deleterdataset(db, node, ver, 5, 0), QEL_R_SUCCESS);
  dns_db_detachnode(db, &node);
  // Committing makes the deletion part of the current version, which is the one find() looks at.
  dns_db_closeversion(db, &ver, true);
  ASSERT_EQ(find(rpz, DNS_RPZ_TYPE_IP, 1, {"192.0.2.1"}), QEL_R_SUCCESS);
  EXPECT_EQ(owner(), "");
}

// The target alone selects most policies, but a CNAME pointing back at the queried name also means
// pass-through. A bare "*." is no-data, while "*." followed by a name is a wildcard rewrite; other
// targets count as ordinary records.
TEST_F(rpzfix, decode_cname) {
  struct {
    const char *target;
    dns_rpz_policy_t policy;
  } cases[] = {{".", DNS_RPZ_POLICY_NXDOMAIN},
               {"*.", DNS_RPZ_POLICY_NODATA},
               {"rpz-passthru.", DNS_RPZ_POLICY_PASSTHRU},
               {"self.example.test.", DNS_RPZ_POLICY_PASSTHRU},
               {"*.walled.test.", DNS_RPZ_POLICY_WILDCNAME},
               {"www.example.test.", DNS_RPZ_POLICY_RECORD}};
  for (const auto &c : cases) {
    dbtest::tset t(mctx, 5, c.target);
    // The last argument is the name being looked up, and it is what makes the "self.example.test."
    // row a pass-through.
    EXPECT_EQ(dns_rpz_decode_cname(rpz, &t.set, tname("self.example.test.").n), c.policy) << c.target;
  }
}

}  // namespace

// Peers, record order and forwarding tables.

#include <dns/fixedname.h>
#include <dns/fwd.h>
#include <dns/name.h>
#include <dns/order.h>
#include <dns/peer.h>
#include <dns/result.h>
#include <qel/mem.h>
#include <qel/net.h>
#include <qel/netaddr.h>
#include <qel/result.h>
#include <qel/sockaddr.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Each test gets its own memory context, made before the body and destroyed after it, so a test
// has to let go of its lists, peers and tables before it returns. A failed assert in SetUp keeps
// the body from running.
struct fixture : ::testing::Test {
  qel_mem_t *mctx = nullptr;
  void SetUp() override { ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS); }
  void TearDown() override { qel_mem_destroy(&mctx); }
};

// `name` points into `fixed` of the same object, so it is good only while that object lives. As a
// temporary in a call, `name_of("x.").name` lasts to the end of the full expression, which covers
// the call; don't store the pointer beyond it.
struct name_of {
  dns_fixedname_t fixed;
  dns_name_t *name;
  explicit name_of(const char *text) {
    name = dns_fixedname_initname(&fixed);
    EXPECT_EQ(dns_name_fromstring(name, text, 0, nullptr), QEL_R_SUCCESS) << text;
  }
};

qel_netaddr_t addr(const char *text) {
  qel_netaddr_t na;
  struct in6_addr in6;
  struct in_addr in;
  if (inet_pton(AF_INET6, text, &in6) == 1)
    qel_netaddr_fromin6(&na, &in6);
  else {
    EXPECT_EQ(inet_pton(AF_INET, text, &in), 1) << text;
    qel_netaddr_fromin(&na, &in);
  }
  return na;
}

using peer_test = fixture;

TEST_F(peer_test, longest_prefix_first_added_and_unset_getters) {
  dns_peerlist_t *list = nullptr;
  ASSERT_EQ(dns_peerlist_new(mctx, &list), QEL_R_SUCCESS);
  struct {
    const char *prefix;
    unsigned int len;
    std::uint16_t maxudp;
  } peers[] = {{"10.0.0.0", 8, 1}, {"10.1.0.0", 16, 2}, {"10.1.0.0", 16, 3}, {"2001:db8::", 32, 4}};
  for (auto &p : peers) {
    dns_peer_t *peer = nullptr;
    qel_netaddr_t na = addr(p.prefix);
    ASSERT_EQ(dns_peer_newprefix(mctx, &na, p.len, &peer), QEL_R_SUCCESS);
    ASSERT_EQ(dns_peer_setmaxudp(peer, p.maxudp), QEL_R_SUCCESS);
    dns_peerlist_addpeer(list, peer);
    // Drops only the local reference; the list keeps the peer, as the lookups below rely on.
    dns_peer_detach(&peer);
  }
  struct {
    const char *address;
    qel_result_t result;
    std::uint16_t maxudp;
  } cases[] = {{"10.1.2.3", QEL_R_SUCCESS, 2}, {"10.2.0.1", QEL_R_SUCCESS, 1},
               {"11.0.0.1", QEL_R_NOTFOUND, 0}, {"2001:db8:1::1", QEL_R_SUCCESS, 4},
               {"::ffff:10.1.2.3", QEL_R_NOTFOUND, 0}};
  for (auto &c : cases) {
    dns_peer_t *peer = nullptr;
    qel_netaddr_t na = addr(c.address);
    ASSERT_EQ(dns_peerlist_peerbyaddr(list, &na, &peer), c.result) << c.address;
    if (peer == nullptr)
      continue;
    std::uint16_t maxudp = 0;
    EXPECT_EQ(dns_peer_getmaxudp(peer, &maxudp), QEL_R_SUCCESS);
    EXPECT_EQ(maxudp, c.maxudp) << c.address;
    bool flag;
    std::uint32_t transfers;
    // An option never set reports not found, so `flag` and `transfers` are not read.
    EXPECT_EQ(dns_peer_getbogus(peer, &flag), QEL_R_NOTFOUND);
    EXPECT_EQ(dns_peer_gettransfers(peer, &transfers), QEL_R_NOTFOUND);
    // A successful lookup hands out a reference, to be released on each pass.
    dns_peer_detach(&peer);
  }
  dns_peerlist_detach(&list);
}

TEST_F(peer_test, key_and_prefix_checks) {
  dns_peer_t *peer = nullptr;
  qel_netaddr_t na = addr("192.0.2.1");
  // An IPv4 prefix has at most 32 bits, so 33 is refused.
  EXPECT_EQ(dns_peer_newprefix(mctx, &na, 33, &peer), QEL_R_RANGE);
  ASSERT_EQ(dns_peer_new(mctx, &na, &peer), QEL_R_SUCCESS);
  // Without a given length the peer covers the single host.
  EXPECT_EQ(dns_peer_getprefixlen(peer), 32u);
  const dns_name_t *key = nullptr;
  EXPECT_EQ(dns_peer_getkey(peer, &key), QEL_R_NOTFOUND);
  ASSERT_EQ(dns_peer_setkeybycharp(peer, "Key.Example."), QEL_R_SUCCESS);
  ASSERT_EQ(dns_peer_setkeybycharp(peer, "other.example."), QEL_R_SUCCESS);  // replaces, no leak
  ASSERT_EQ(dns_peer_getkey(peer, &key), QEL_R_SUCCESS);
  // Differs in case from the second key set, since names compare without regard to case.
  name_of expect("OTHER.example.");
  EXPECT_TRUE(dns_name_equal(key, expect.name));
  dns_peer_detach(&peer);
}

using order_test = fixture;

TEST_F(order_test, first_match_in_adding_order) {
  dns_order_t *order = nullptr;
  ASSERT_EQ(dns_order_create(mctx, &order), QEL_R_SUCCESS);
  // As `rrset-order { class IN type A name "fixed.example" order fixed; order random; };`
  // configures it: "*" adds the root first, then the wildcard.
  ASSERT_EQ(dns_order_add(order, name_of("fixed.example.").name, 1, 1, DNS_ORDER_FIXED), QEL_R_SUCCESS);
  // Must come before the "*." entry, which also matches a.cyc.example. and would win if added
  // first. 255 stands for any type or class.
  ASSERT_EQ(dns_order_add(order, name_of("*.cyc.example.").name, 255, 255, DNS_ORDER_CYCLIC), QEL_R_SUCCESS);
  ASSERT_EQ(dns_order_add(order, name_of(".").name, 255, 255, DNS_ORDER_RANDOM), QEL_R_SUCCESS);
  ASSERT_EQ(dns_order_add(order, name_of("*.").name, 255, 255, DNS_ORDER_RANDOM), QEL_R_SUCCESS);
  // For fixed.example. with type 28 the first entry fails on type, the next two on name, and "*."
  // answers.
  struct {
    const char *name;
    dns_rdatatype_t type;
    dns_rdataclass_t rdclass;
    unsigned int mode;
  } cases[] = {
      {"FIXED.example.", 1, 1, DNS_ORDER_FIXED},   // case-insensitive
      {"fixed.example.", 28, 1, DNS_ORDER_RANDOM}, // other type falls through to "*"
      {"fixed.example.", 1, 3, DNS_ORDER_RANDOM},  // other class
      {"a.cyc.example.", 1, 1, DNS_ORDER_CYCLIC},
      {"cyc.example.", 1, 1, DNS_ORDER_RANDOM},    // a wildcard entry is strictly below its suffix
      {".", 2, 1, DNS_ORDER_RANDOM},
  };
  for (auto &c : cases)
    EXPECT_EQ(dns_order_find(order, name_of(c.name).name, c.type, c.rdclass), c.mode) << c.name;

  // "*." alone stands for every name below the root, never the root itself.
  dns_order_t *below = nullptr;
  ASSERT_EQ(dns_order_create(mctx, &below), QEL_R_SUCCESS);
  ASSERT_EQ(dns_order_add(below, name_of("*.").name, 255, 255, DNS_ORDER_FIXED), QEL_R_SUCCESS);
  EXPECT_EQ(dns_order_find(below, name_of("a.").name, 1, 1), DNS_ORDER_FIXED);
  EXPECT_EQ(dns_order_find(below, name_of("a.b.c.").name, 1, 1), DNS_ORDER_FIXED);
  // 0 is the answer when no entry matches.
  EXPECT_EQ(dns_order_find(below, name_of(".").name, 1, 1), 0u);
  dns_order_detach(&below);

  dns_order_t *empty = nullptr;
  ASSERT_EQ(dns_order_create(mctx, &empty), QEL_R_SUCCESS);
  EXPECT_EQ(dns_order_find(empty, name_of("x.").name, 1, 1), 0u);
  dns_order_t *ref = nullptr;
  // With a second reference held, the first detach must leave the list alive for the last one to
  // free.
  dns_order_attach(order, &ref);
  dns_order_detach(&order);
  dns_order_detach(&ref);
  dns_order_detach(&empty);
}

using fwd_test = fixture;

TEST_F(fwd_test, exact_enclosing_and_none) {
  dns_fwdtable_t *table = nullptr;
  ASSERT_EQ(dns_fwdtable_create(mctx, &table), QEL_R_SUCCESS);
  qel_sockaddr_t addrs[2];
  struct in_addr in;
  inet_pton(AF_INET, "127.0.0.1", &in);
  // The two ports differ so that the check of `addrs[1]` below also shows the order was kept.
  qel_sockaddr_fromin(&addrs[0], &in, 53);
  qel_sockaddr_fromin(&addrs[1], &in, 5300);
  ASSERT_EQ(dns_fwdtable_add(table, name_of("example.").name, addrs, 2, dns_fwdpolicy_only), QEL_R_SUCCESS);
  // An entry may have no addresses; it still counts as a match and hides example. for the names
  // beneath it.
  ASSERT_EQ(dns_fwdtable_add(table, name_of("off.example.").name, nullptr, 0, dns_fwdpolicy_none), QEL_R_SUCCESS);
  // The same name in other case is a duplicate. The refused add changes nothing: the lookup below
  // still finds two addresses and the "only" policy.
  EXPECT_EQ(dns_fwdtable_add(table, name_of("EXAMPLE.").name, addrs, 1, dns_fwdpolicy_first), QEL_R_EXISTS);

  dns_forwarders_t *fwd = nullptr;
  ASSERT_EQ(dns_fwdtable_find(table, name_of("example.").name, &fwd), QEL_R_SUCCESS);
  EXPECT_EQ(fwd->addrs.size(), 2u);
  EXPECT_EQ(fwd->fwdpolicy, dns_fwdpolicy_only);
  EXPECT_EQ(qel_sockaddr_getport(&fwd->addrs[1]), 5300u);

  dns_fixedname_t found;
  dns_name_t *foundname = dns_fixedname_initname(&found);
  // Both example. and off.example. enclose this name, and the deeper one wins. The partial-match
  // result sets it apart from an exact hit, and `foundname` receives the name of the entry, not
  // the one asked for.
  ASSERT_EQ(dns_fwdtable_find2(table, name_of("a.b.Off.example.").name, foundname, &fwd), DNS_R_PARTIALMATCH);
  EXPECT_EQ(fwd->fwdpolicy, dns_fwdpolicy_none);
  EXPECT_TRUE(dns_name_equal(foundname, name_of("off.example.").name));
  // Enclosing goes by labels from the right, so example.net. is not below example., and no root
  // entry exists to catch it.
  EXPECT_EQ(dns_fwdtable_find(table, name_of("example.net.").name, &fwd), QEL_R_NOTFOUND);
  dns_fwdtable_destroy(&table);
}

}  // namespace

// Sortlist entry selection and address ranks over hand-built address-match
// lists, with a server environment whose localhost and localnets are known.

#include <tarnsrv/globals.h>
#include <tarnsrv/server.h>
#include <tarnsrv/sortlist.h>

#include <dns/acl.h>
#include <dns/rdatatype.h>
#include <qel/mem.h>
#include <qel/netaddr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Builds sortlists by hand, asks the setup functions which entry applies to a client address, and
// then ranks addresses with the order function and argument they return. Lower ranks come first.
// The fixture installs its own ns_g_server, whose environment gives localhost and localnets fixed
// contents, so the results do not depend on the interfaces of the machine. Lists made through
// acl() belong to the fixture and stay alive until TearDown, which matters because the returned
// argument points into them.
qel_netaddr_t addr(const char *text) {
  qel_netaddr_t na;
  EXPECT_EQ(qel_netaddr_fromtext(&na, text), QEL_R_SUCCESS) << text;
  return na;
}

class Sortlist : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    server = new ns_server_t{};
    ASSERT_EQ(dns_aclenv_init(mctx, &server->aclenv), QEL_R_SUCCESS);
    // localhost is the single address and localnets the whole of 127/8, so that an address can be
    // in one and not the other.
    prefix(server->aclenv.localhost, "127.0.0.1", 32);
    prefix(server->aclenv.localnets, "127.0.0.0", 8);
    saved = ns_g_server;
    ns_g_server = server;
  }
  void TearDown() override {
    // The global is put back before the server it pointed to is deleted.
    ns_g_server = saved;
    for (auto *acl : acls) dns_acl_detach(&acl);
    dns_aclenv_destroy(&server->aclenv);
    delete server;
    qel_mem_destroy(&mctx);
  }
  // The fixture holds the reference and detaches it, nested lists included; tests must not detach
  // what they get here.
  dns_acl_t *acl() {
    dns_acl_t *a = nullptr;
    EXPECT_EQ(dns_acl_create(mctx, 0, &a), QEL_R_SUCCESS);
    acls.push_back(a);
    return a;
  }
  static void prefix(dns_acl_t *a, const char *text, unsigned int len, bool neg = false) {
    qel_netaddr_t na = addr(text);
    ASSERT_EQ(dns_acl_addprefix(a, &na, len, neg), QEL_R_SUCCESS);
  }
  static void nested(dns_acl_t *a, dns_acl_t *inner, bool neg = false) {
    ASSERT_EQ(dns_acl_addnested(a, inner, neg), QEL_R_SUCCESS);
  }
  // The addresses in rank order, as the renderer sorts them (stably).
  static std::vector<std::string> sorted(dns_addressorderfunc_t order, const void *arg,
                                         std::vector<std::string> addrs) {
    // Addresses of equal rank keep the order they came in, which the expected lists below rely on.
    std::stable_sort(addrs.begin(), addrs.end(), [&](const std::string &a, const std::string &b) {
      qel_netaddr_t x = addr(a.c_str()), y = addr(b.c_str());
      return order(&x, arg) < order(&y, arg);
    });
    return addrs;
  }

  qel_mem_t *mctx = nullptr;
  ns_server_t *server = nullptr;
  ns_server_t *saved = nullptr;
  std::vector<dns_acl_t *> acls;
};

TEST_F(Sortlist, ClientTestWithPreferenceList) {
  // sortlist { { 192.168.1/24; { 192.168.1/24; 10/8; !172.20/16; }; }; };
  dns_acl_t *pref = acl();
  // The position in this list, counted from 1, becomes the rank of an address that matches.
  prefix(pref, "192.168.1.0", 24);
  prefix(pref, "10.0.0.0", 8);
  prefix(pref, "172.20.0.0", 16, true);
  dns_acl_t *entry = acl();
  // The first element is the test on the client, the second the preference list used when it
  // passes.
  prefix(entry, "192.168.1.0", 24);
  nested(entry, pref);
  dns_acl_t *sl = acl();
  nested(sl, entry);

  qel_netaddr_t client = addr("192.168.1.7");
  dns_addressorderfunc_t order = nullptr;
  const void *arg = nullptr;
  ns_sortlist_byaddrsetup(sl, &client, &order, &arg);
  ASSERT_EQ(order, ns_sortlist_addrorder2);
  // The argument is the inner list itself and not a copy, so it must outlive the sorting.
  EXPECT_EQ(arg, pref);
  EXPECT_EQ(sorted(order, arg, {"172.20.0.9", "10.0.0.1", "172.16.0.1", "192.168.1.5"}),
            (std::vector<std::string>{"192.168.1.5", "10.0.0.1", "172.16.0.1", "172.20.0.9"}));
  qel_netaddr_t excluded = addr("172.20.0.9"), other = addr("172.16.0.1");
  // A negated match counts down from the largest int by its position, here the third, so it ranks
  // behind addresses that match nothing.
  EXPECT_EQ(ns_sortlist_addrorder2(&excluded, arg), 2147483647 - 3);
  EXPECT_EQ(ns_sortlist_addrorder2(&other, arg), 1073741823);

  // Another client matches no entry: nothing is sorted.
  client = addr("192.168.2.7");
  ns_sortlist_byaddrsetup(sl, &client, &order, &arg);
  // Both outputs still held the values of the first call, so this also shows that they are
  // cleared.
  EXPECT_EQ(order, nullptr);
  EXPECT_EQ(arg, nullptr);
}

TEST_F(Sortlist, LocalhostPrefersLocalnets) {
  // sortlist { { localhost; localnets; }; };
  dns_acl_t *entry = acl();
  ASSERT_EQ(dns_acl_addlocalhost(entry, false), QEL_R_SUCCESS);
  ASSERT_EQ(dns_acl_addlocalnets(entry, false), QEL_R_SUCCESS);
  dns_acl_t *sl = acl();
  nested(sl, entry);

  qel_netaddr_t client = addr("127.0.0.1");
  const void *arg = nullptr;
  ASSERT_EQ(ns_sortlist_setup(sl, &client, &arg), NS_SORTLISTTYPE_2ELEMENT);
  // The element localnets stands for a list of the environment, and that list is returned as the
  // preference.
  EXPECT_EQ(arg, server->aclenv.localnets);
  EXPECT_EQ(sorted(ns_sortlist_addrorder2, arg, {"10.1.1.1", "127.0.0.5"}),
            (std::vector<std::string>{"127.0.0.5", "10.1.1.1"}));

  // Inside localnets but outside the /32 of localhost, so the client test fails.
  client = addr("127.0.0.2");  // not localhost
  EXPECT_EQ(ns_sortlist_setup(sl, &client, &arg), NS_SORTLISTTYPE_NONE);
}

TEST_F(Sortlist, BarePrefixIsItsOwnPreference) {
  // sortlist { 10/8; };
  dns_acl_t *sl = acl();
  prefix(sl, "10.0.0.0", 8);
  qel_netaddr_t client = addr("10.1.2.3");
  dns_addressorderfunc_t order = nullptr;
  const void *arg = nullptr;
  ns_sortlist_byaddrsetup(sl, &client, &order, &arg);
  ASSERT_EQ(order, ns_sortlist_addrorder1);
  // A single element is returned here instead of a list, which is why the order function is a
  // different one.
  EXPECT_EQ(arg, &sl->elements[0]);
  EXPECT_EQ(sorted(order, arg, {"192.0.2.1", "10.9.9.9", "192.0.2.2"}),
            (std::vector<std::string>{"10.9.9.9", "192.0.2.1", "192.0.2.2"}));

  client = addr("192.0.2.9");
  EXPECT_EQ(ns_sortlist_setup(sl, &client, &arg), NS_SORTLISTTYPE_NONE);
  // Without a sortlist the answer is the same as for a client that matches nothing.
  EXPECT_EQ(ns_sortlist_setup(nullptr, &client, &arg), NS_SORTLISTTYPE_NONE);
}

TEST_F(Sortlist, MalformedEntryEndsTheSearch) {
  // A three-element entry, or one whose client test is negated, stops the
  // search even though a later entry would match.
  for (int kind = 0; kind < 2; kind++) {
    dns_acl_t *bad = acl();
    // Kind 0 gets three plain elements; kind 1 gets two, the first of them negated.
    prefix(bad, "10.0.0.0", 8, kind == 1);
    prefix(bad, "10.0.0.0", 8);
    if (kind == 0) prefix(bad, "10.0.0.0", 8);
    dns_acl_t *sl = acl();
    nested(sl, bad);
    // A valid bare prefix that does match the client, so NONE can only come from the search ending
    // early.
    prefix(sl, "10.0.0.0", 8);
    qel_netaddr_t client = addr("10.1.2.3");
    // Starts non-null to show that the argument is cleared.
    const void *arg = &client;
    EXPECT_EQ(ns_sortlist_setup(sl, &client, &arg), NS_SORTLISTTYPE_NONE) << kind;
    EXPECT_EQ(arg, nullptr);
  }
}

TEST_F(Sortlist, RecordsToAddresses) {
  unsigned char a[4] = {10, 0, 0, 1};
  unsigned char aaaa[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // A preference of 10 in two bytes, the label m and the root: five bytes in use, the length given
  // to the record below.
  unsigned char mx[7] = {0, 10, 1, 'm', 0};
  dns_rdata_t ra = {a, 4, 1, dns_rdatatype_a, 0, {nullptr, nullptr}};
  dns_rdata_t raaaa = {aaaa, 16, 1, dns_rdatatype_aaaa, 0, {nullptr, nullptr}};
  dns_rdata_t rmx = {mx, 5, 1, dns_rdatatype_mx, 0, {nullptr, nullptr}};
  qel_netaddr_t na, want;
  ASSERT_EQ(rdata_tonetaddr(&ra, &na), QEL_R_SUCCESS);
  want = addr("10.0.0.1");
  EXPECT_TRUE(qel_netaddr_equal(&na, &want));
  ASSERT_EQ(rdata_tonetaddr(&raaaa, &na), QEL_R_SUCCESS);
  want = addr("2001:db8::1");
  EXPECT_TRUE(qel_netaddr_equal(&na, &want));
  // An MX record holds no address, so there is nothing to convert.
  EXPECT_EQ(rdata_tonetaddr(&rmx, &na), QEL_R_NOTIMPLEMENTED);

  dns_acl_t *sl = acl();
  prefix(sl, "10.0.0.0", 8);
  // The one-element form knows two ranks, 0 for a match and the largest int otherwise.
  EXPECT_EQ(query_sortlist_order_1element(&ra, &sl->elements[0]), 0);
  EXPECT_EQ(query_sortlist_order_1element(&raaaa, &sl->elements[0]), 2147483647);
  // A record that cannot be converted to an address is ranked last instead of failing the sort.
  EXPECT_EQ(query_sortlist_order_1element(&rmx, &sl->elements[0]), 2147483647);
  EXPECT_EQ(query_sortlist_order_2element(&rmx, sl), 2147483647);
  // Rank 1 for the first element of the list, where the one-element form gave 0 for the same
  // prefix.
  EXPECT_EQ(query_sortlist_order_2element(&ra, sl), 1);
}

}  // namespace

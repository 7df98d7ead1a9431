// Address-match lists: building, first-match order, nesting, keys, the
// environment, and the address table.
#include <dns/acl.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

namespace {

// Checks address-match lists by building small lists and comparing the signed position that
// matching reports. A result of n means the nth element matched, -n means it matched but is
// negated, and 0 means no element applied. The fixture owns the memory context and the lists
// registered in acls, and detaches those lists before it destroys the context. The helpers turn
// text into addresses and prefixes, so a test can state its list in order and then probe it. The
// last test compares a long generated list with a plain loop over the same prefixes.
class AclTest : public ::testing::Test {
 protected:
  qel_mem_t *mctx = nullptr;
  std::vector<dns_acl_t *> acls;
  void SetUp() override { ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS); }
  void TearDown() override {
    for (dns_acl_t *a : acls) dns_acl_detach(&a);
    qel_mem_destroy(&mctx);
  }
  dns_acl_t *newacl() {
    dns_acl_t *acl = nullptr;
    EXPECT_EQ(dns_acl_create(mctx, 0, &acl), QEL_R_SUCCESS);
    acls.push_back(acl);
    return acl;
  }
  static qel_netaddr_t addr(const char *text) {
    qel_netaddr_t na;
    memset(&na, 0, sizeof(na));
    struct in_addr in;
    struct in6_addr in6;
    if (inet_pton(AF_INET, text, &in) == 1)
      qel_netaddr_fromin(&na, &in);
    else if (inet_pton(AF_INET6, text, &in6) == 1)
      qel_netaddr_fromin6(&na, &in6);
    else
      ADD_FAILURE() << text;
    return na;
  }
  // "a.b.c.d/len" or "!..." added to acl.
  static void prefix(dns_acl_t *acl, std::string text) {
    bool neg = text[0] == '!';
    if (neg) text = text.substr(1);
    auto slash = text.find('/');
    unsigned int len = slash == std::string::npos ? (text.find(':') == std::string::npos ? 32 : 128)
                                                  : (unsigned int)std::stoul(text.substr(slash + 1));
    qel_netaddr_t na = addr(text.substr(0, slash).c_str());
    ASSERT_EQ(dns_acl_addprefix(acl, &na, len, neg), QEL_R_SUCCESS);
  }
  static int match(const dns_acl_t *acl, const char *a, const dns_name_t *signer = nullptr,
                   const dns_aclenv_t *env = nullptr, const dns_aclelement_t **elt = nullptr) {
    qel_netaddr_t na = addr(a);
    // 99 is a position none of the lists probed through this helper can reach, so a result left
    // unset shows up as a mismatch.
    int m = 99;
    const dns_aclelement_t *e = nullptr;
    EXPECT_EQ(dns_acl_match(&na, signer, acl, env, &m, &e), QEL_R_SUCCESS);
    if (elt != nullptr) *elt = e;
    return m;
  }
};

// name points into fn, so a name is usable only while its holder lives, and a copied holder would
// still point into the original.
struct name_holder {
  dns_fixedname_t fn;
  dns_name_t *name;
  explicit name_holder(const char *text) {
    name = dns_fixedname_initname(&fn);
    EXPECT_EQ(dns_name_fromstring(name, text, 0, nullptr), QEL_R_SUCCESS);
  }
};

TEST_F(AclTest, PrefixesFirstMatchInOrder) {
  dns_acl_t *acl = newacl();
  for (const char *p : {"1.2.3.0/24", "!1.2.3.13", "10.0.0.0/8", "!10.1.0.0/16", "0.0.0.0/0", "2001:db8::/32",
                        "!2001:db8:1::/48", "::1/128", "fe80::/64"})
    prefix(acl, p);
  struct {
    const char *a;
    int m;
  } cases[] = {
      {"1.2.3.13", 1},   // the /24 comes first, though the /32 is longer
      {"1.2.3.200", 1},  {"10.1.2.3", 3}, {"11.0.0.1", 5},       {"2001:db8:1::5", 6},
      {"2001:db9::1", 0}, {"::1", 8},     {"fe80::1:2:3:4", 9}, {"fe80:0:0:1::1", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(match(acl, c.a), c.m) << c.a;
  // Negated and /0, /8 in the other order.
  dns_acl_t *b = newacl();
  prefix(b, "!10.1.0.0/16");
  prefix(b, "10.0.0.0/8");
  EXPECT_EQ(match(b, "10.1.9.9"), -1);
  EXPECT_EQ(match(b, "10.2.9.9"), 2);
  EXPECT_EQ(match(b, "::ffff:10.2.9.9"), 0);  // an IPv4 prefix never matches IPv6

  // Past the family's length, or another family: a result.
  qel_netaddr_t v4 = addr("1.2.3.4"), v6 = addr("::1"), un;
  memset(&un, 0, sizeof(un));
  un.family = AF_UNIX;
  EXPECT_EQ(dns_acl_addprefix(b, &v4, 33, false), QEL_R_RANGE);
  EXPECT_EQ(dns_acl_addprefix(b, &v6, 129, false), QEL_R_RANGE);
  EXPECT_EQ(dns_acl_addprefix(b, &un, 8, false), QEL_R_FAMILYNOSUPPORT);
  // The refused additions must leave the list as it was, with its two elements.
  EXPECT_EQ(b->length, 2u);
}

TEST_F(AclTest, KeysAnyNone) {
  name_holder k1("key1.example."), k2("key2.example."), k1upper("KEY1.example.");
  dns_acl_t *acl = newacl();
  ASSERT_EQ(dns_acl_addkeyname(acl, k1.name, false), QEL_R_SUCCESS);
  ASSERT_EQ(dns_acl_addkeyname(acl, k2.name, true), QEL_R_SUCCESS);
  // Key names match without regard to case, and the address plays no part in it.
  EXPECT_EQ(match(acl, "192.0.2.1", k1upper.name), 1);
  EXPECT_EQ(match(acl, "192.0.2.1", k2.name), -2);
  // Without a signer no key element can match, not even the negated one, so the result is 0 rather
  // than -2.
  EXPECT_EQ(match(acl, "192.0.2.1"), 0);
  EXPECT_FALSE(dns_acl_isinsecure(acl));

  dns_acl_t *any = nullptr, *none = nullptr;
  ASSERT_EQ(dns_acl_any(mctx, &any), QEL_R_SUCCESS);
  acls.push_back(any);
  ASSERT_EQ(dns_acl_none(mctx, &none), QEL_R_SUCCESS);
  acls.push_back(none);
  EXPECT_EQ(match(any, "192.0.2.1"), 1);
  EXPECT_EQ(match(any, "2001:db8::1"), 1);
  // The none list behaves as a single negated any, hence -1 and not 0.
  EXPECT_EQ(match(none, "2001:db8::1"), -1);
  EXPECT_TRUE(dns_acl_isany(any));
  EXPECT_FALSE(dns_acl_isany(none));
  EXPECT_TRUE(dns_acl_isnone(none));
  // A list with no elements counts as none too.
  EXPECT_TRUE(dns_acl_isnone(newacl()));
  EXPECT_TRUE(dns_acl_isinsecure(any));
  EXPECT_FALSE(dns_acl_isinsecure(none));
}

TEST_F(AclTest, NestedLists) {
  dns_acl_t *inner = newacl();
  prefix(inner, "!10.0.0.1");
  prefix(inner, "10.0.0.0/8");
  dns_acl_t *outer = newacl();
  ASSERT_EQ(dns_acl_addnested(outer, inner, false), QEL_R_SUCCESS);
  ASSERT_EQ(dns_acl_addany(outer, true), QEL_R_SUCCESS);
  const dns_aclelement_t *e = nullptr;
  // The position is that of the nested element in outer, although inner itself matches at 2; the
  // element handed back comes from inner.
  EXPECT_EQ(match(outer, "10.2.3.4", nullptr, nullptr, &e), 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e, &inner->elements[1]);  // the innermost element
  EXPECT_EQ(match(outer, "10.0.0.1"), -2);  // negative inside: no match for the nested element
  EXPECT_EQ(match(outer, "192.0.2.1"), -2);
  // A negated nested list never turns an inner denial into an allow.
  dns_acl_t *neg = newacl();
  ASSERT_EQ(dns_acl_addnested(neg, inner, true), QEL_R_SUCCESS);
  ASSERT_EQ(dns_acl_addany(neg, false), QEL_R_SUCCESS);
  EXPECT_EQ(match(neg, "10.2.3.4"), -1);
  EXPECT_EQ(match(neg, "10.0.0.1"), 2);
  EXPECT_TRUE(dns_acl_isinsecure(outer));
  // Cycles are refused.
  EXPECT_EQ(dns_acl_addnested(inner, outer, false), QEL_R_FAILURE);
  EXPECT_EQ(dns_acl_addnested(inner, inner, false), QEL_R_FAILURE);
  // Merge copies in order; negated when pos is false.
  dns_acl_t *m = newacl();
  ASSERT_EQ(dns_acl_merge(m, inner, false), QEL_R_SUCCESS);
  EXPECT_EQ(match(m, "10.2.3.4"), -2);
  // Merging a list into itself must copy just the two elements present at the start, giving four.
  ASSERT_EQ(dns_acl_merge(m, m, true), QEL_R_SUCCESS);
  EXPECT_EQ(m->length, 4u);
}

TEST_F(AclTest, Environment) {
  dns_aclenv_t env;
  ASSERT_EQ(dns_aclenv_init(mctx, &env), QEL_R_SUCCESS);
  qel_netaddr_t lh = addr("127.0.0.1"), net = addr("192.0.2.0");
  // The last argument here is true for a positive entry, the opposite sense of the negation flag
  // taken by dns_acl_addprefix.
  ASSERT_EQ(dns_iptable_addprefix(env.localhost->iptable, &lh, 32, true), QEL_R_SUCCESS);
  ASSERT_EQ(dns_iptable_addprefix(env.localnets->iptable, &net, 24, true), QEL_R_SUCCESS);
  EXPECT_EQ(env.localhost->length, 1u);  // the table appended an element
  dns_acl_t *acl = newacl();
  ASSERT_EQ(dns_acl_addlocalhost(acl, false), QEL_R_SUCCESS);
  ASSERT_EQ(dns_acl_addlocalnets(acl, true), QEL_R_SUCCESS);
  prefix(acl, "10.0.0.0/8");
  const dns_aclelement_t *e = nullptr;
  EXPECT_EQ(match(acl, "127.0.0.1", nullptr, &env, &e), 1);
  EXPECT_EQ(e, &env.localhost->elements[0]);
  EXPECT_EQ(match(acl, "192.0.2.77", nullptr, &env), -2);
  EXPECT_EQ(match(acl, "127.0.0.1"), 0);  // no environment: localhost matches nothing
  // Match-mapped.
  EXPECT_EQ(match(acl, "::ffff:10.1.2.3", nullptr, &env), 0);
  env.match_mapped = true;
  EXPECT_EQ(match(acl, "::ffff:10.1.2.3", nullptr, &env), 3);
  dns_aclenv_t copy;
  ASSERT_EQ(dns_aclenv_init(mctx, &copy), QEL_R_SUCCESS);
  dns_aclenv_copy(&copy, &env);
  // The copy refers to the same list object instead of duplicating it, yet each environment is
  // still destroyed separately.
  EXPECT_EQ(copy.localhost, env.localhost);
  EXPECT_TRUE(copy.match_mapped);
  dns_aclenv_destroy(&copy);
  dns_aclenv_destroy(&env);
}

// Matching allocates nothing from the context; a long list gives the same
// answer as a loop over its prefixes.
TEST_F(AclTest, LargeListAgreesWithLoop) {
  dns_acl_t *acl = newacl();
  std::vector<std::pair<qel_netaddr_t, unsigned int>> list;
  // A fixed seed and wrapping unsigned arithmetic make each run produce the same prefixes and
  // probes.
  uint32_t seed = 12345;
  for (int i = 0; i < 1000; i++) {
    seed = seed * 1103515245 + 12345;
    unsigned int len = 8 + seed % 25;
    // Clears the host bits: length 24 keeps 0xffffff00. Length 32 is handled apart because
    // shifting a 32-bit value by 32 is undefined.
    uint32_t a = htonl(seed & (len == 32 ? 0xffffffffu : ~(0xffffffffu >> len)));
    struct in_addr in;
    memcpy(&in, &a, 4);
    qel_netaddr_t na;
    qel_netaddr_fromin(&na, &in);
    ASSERT_EQ(dns_acl_addprefix(acl, &na, len, i % 3 == 0), QEL_R_SUCCESS);
    list.push_back({na, len});
  }
  // Taken once the list is complete, so that only allocations made during matching could change
  // the total.
  size_t before = qel_mem_total(mctx);
  for (int i = 0; i < 2000; i++) {
    seed = seed * 1103515245 + 12345;
    // The first 1000 probes take the address of prefix i and set random low bits, so for lengths
    // up to 24 they stay inside it and a hit is certain; the rest are random.
    uint32_t a = htonl(i < 1000 ? ntohl(*(uint32_t *)&list[(size_t)i].first.type.in) | (seed & 0xff) : seed);
    struct in_addr in;
    memcpy(&in, &a, 4);
    qel_netaddr_t na;
    qel_netaddr_fromin(&na, &in);
    int expect = 0;
    for (size_t j = 0; j < list.size(); j++) {
      if (qel_netaddr_eqprefix(&na, &list[j].first, list[j].second)) {
        // Repeats the i % 3 rule used when building: index 0 is negated and gives -1, index 1
        // gives 2. The break keeps the first match, even when a later prefix is longer.
        expect = (j % 3 == 0) ? -(int)(j + 1) : (int)(j + 1);
        break;
      }
    }
    int m = 0;
    ASSERT_EQ(dns_acl_match(&na, nullptr, acl, nullptr, &m, nullptr), QEL_R_SUCCESS);
    ASSERT_EQ(m, expect) << i;
  }
  EXPECT_EQ(qel_mem_total(mctx), before);
}

}  // namespace

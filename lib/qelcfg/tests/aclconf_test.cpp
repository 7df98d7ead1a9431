// Address-match lists from configuration, matched with the DNS library.
#include "testutil.h"

#include <cfg/aclconf.h>
#include <dns/fixedname.h>

#include <arpa/inet.h>

namespace {

// Turns address match lists written as configuration text into DNS library ACLs and checks which
// addresses and signers they match, that a named list is shared, and which lists are refused. Each
// test passes text to build(), which parses it, looks up one clause of "options" and converts that
// clause; match() then runs the ACL against a single client. The parsed tree is replaced on every
// build(), while the conversion context lasts for the whole test, so the cases of a loop share it.
class AclConfTest : public CfgTest {
 protected:
  cfg_aclconfctx_t *actx = nullptr;
  cfg_obj_t *config = nullptr;
  void SetUp() override {
    CfgTest::SetUp();
    ASSERT_EQ(cfg_aclconfctx_create(mctx, &actx), QEL_R_SUCCESS);
  }
  void TearDown() override {
    // The tree and the context go before the base class is torn down, because the parser and mctx
    // used here come from it.
    if (config != nullptr) cfg_obj_destroy(parser, &config);
    cfg_aclconfctx_detach(&actx);
    CfgTest::TearDown();
  }
  // Builds the sortlist of "options" in text (nesting 3) or its allow-query.
  qel_result_t build(const std::string &text, dns_acl_t **acl, std::string *err, const char *clause = "allow-query",
                     unsigned int level = 0) {
    // Lets a loop call build() repeatedly: the tree of the previous call is released before config
    // is filled again.
    if (config != nullptr) cfg_obj_destroy(parser, &config);
    EXPECT_EQ(parse(text, &cfg_type_tarnsrvconf, &config, err), QEL_R_SUCCESS) << *err;
    // The EXPECT above does not stop the function, so a failed parse has to leave here before
    // config is searched.
    if (config == nullptr) return QEL_R_FAILURE;
    const cfg_obj_t *options = nullptr, *aml = nullptr;
    EXPECT_EQ(cfg_map_get(config, "options", &options), QEL_R_SUCCESS);
    EXPECT_EQ(cfg_map_get(options, clause, &aml), QEL_R_SUCCESS);
    // Capture starts only after parsing, so on return err holds just what the conversion printed.
    testing::internal::CaptureStderr();
    qel_result_t r = cfg_acl_fromconfig(aml, config, nullptr, actx, mctx, level, acl);
    *err = testing::internal::GetCapturedStderr();
    return r;
  }
};

int match(const dns_acl_t *acl, const char *text, const char *signer, const dns_aclenv_t *env) {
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
  dns_fixedname_t fn;
  dns_name_t *name = nullptr;
  if (signer != nullptr) {
    name = dns_fixedname_initname(&fn);
    EXPECT_EQ(dns_name_fromstring(name, signer, 0, nullptr), QEL_R_SUCCESS);
  }
  // The result is signed: a positive position for a match, the negative position for a negated
  // one, 0 when no element applies.
  int m = 0;
  EXPECT_EQ(dns_acl_match(&na, name, acl, env, &m, nullptr), QEL_R_SUCCESS);
  return m;
}

TEST_F(AclConfTest, Matching) {
  dns_aclenv_t env;
  ASSERT_EQ(dns_aclenv_init(mctx, &env), QEL_R_SUCCESS);
  qel_netaddr_t lh;
  struct in_addr in;
  inet_pton(AF_INET, "127.0.0.1", &in);
  qel_netaddr_fromin(&lh, &in);
  ASSERT_EQ(dns_iptable_addprefix(env.localhost->iptable, &lh, 32, true), QEL_R_SUCCESS);
  struct {
    const char *list;
    const char *addr;
    const char *signer;
    int match;
  } cases[] = {
      {"{ 1.2.3/24; !1.2.3.13; }", "1.2.3.13", nullptr, 1},
      {"{ !1.2.3.13; 1.2.3/24; }", "1.2.3.13", nullptr, -1},
      {"{ !1.2.3.13; 1.2.3/24; }", "1.2.3.14", nullptr, 2},
      {"{ 2001:db8::/32; }", "2001:db8::53", nullptr, 1},
      {"{ 2001:db8::/32; }", "192.0.2.1", nullptr, 0},
      {"{ key \"k1\"; }", "192.0.2.1", "k1.", 1},
      {"{ key \"k1\"; }", "192.0.2.1", "k2.", 0},
      {"{ !key k1; any; }", "192.0.2.1", "k1.", -1},
      {"{ none; }", "192.0.2.1", nullptr, -1},
      {"{ !none; }", "192.0.2.1", nullptr, 1},
      {"{ localhost; }", "127.0.0.1", nullptr, 1},
      {"{ !localhost; any; }", "127.0.0.1", nullptr, -1},
      {"{ localnets; 10/8; }", "10.0.0.1", nullptr, 2},
      {"{ { !10.0.0.1; 10/8; }; any; }", "10.0.0.1", nullptr, 2},  // negative inside: no match
      {"{ !{ 10/8; }; any; }", "10.9.9.9", nullptr, -1},
      {"{ internal; }", "10.2.3.4", nullptr, 1},
      {"{ !internal; any; }", "10.2.3.4", nullptr, -1},
      {"{ outer; }", "192.0.2.9", nullptr, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.list);
    std::string text = "acl internal { 10/8; };\nacl outer { internal; 192.0.2/24; };\noptions { allow-query ";
    text += c.list;
    text += "; };";
    dns_acl_t *acl = nullptr;
    std::string err;
    ASSERT_EQ(build(text, &acl, &err), QEL_R_SUCCESS) << err;
    EXPECT_EQ(match(acl, c.addr, c.signer, &env), c.match) << c.addr;
    dns_acl_detach(&acl);
  }
  dns_aclenv_destroy(&env);
}

// A named acl used twice is built once and shared.
TEST_F(AclConfTest, NamedShared) {
  dns_acl_t *acl = nullptr;
  std::string err;
  ASSERT_EQ(build("acl a { 10/8; };\noptions { allow-query { a; !a; }; };", &acl, &err), QEL_R_SUCCESS);
  ASSERT_EQ(acl->length, 2u);
  // The same pointer serves both a and !a, so the negation cannot be stored in the shared list.
  EXPECT_EQ(acl->elements[0].nestedacl, acl->elements[1].nestedacl);
  EXPECT_EQ(cfg_aclconfctx_count(actx), 1u);
  dns_acl_detach(&acl);
}

TEST_F(AclConfTest, Failures) {
  struct {
    const char *text;
    const char *clause;
    // Starting level handed to the conversion: 3 for a sortlist, otherwise 0, which still refuses
    // the long run of braces below.
    unsigned int level;
    const char *message;
  } cases[] = {
      {"options { allow-query { nosuch; }; };", "allow-query", 0, "<buffer>:1: undefined ACL 'nosuch'\n"},
      {"acl a { b; };\nacl b { a; };\noptions {\n allow-query { a; }; };", "allow-query", 0,
       "<buffer>:2: acl loop detected: a\n"},
      {"acl a { a; };\noptions { allow-query { a; }; };", "allow-query", 0, "<buffer>:1: acl loop detected: a\n"},
      {"options { sortlist { { any; { { 10/8; }; }; }; }; };", "sortlist", 3, "<buffer>:1: nesting too deep\n"},
      {"options { allow-query { { { { { { { { { { { { { { { { { any; }; }; }; }; }; }; }; }; }; }; }; }; }; }; }; }; }; };",
       "allow-query", 0, "<buffer>:1: nesting too deep\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    dns_acl_t *acl = nullptr;
    std::string err;
    EXPECT_NE(build(c.text, &acl, &err, c.clause, c.level), QEL_R_SUCCESS);
    // A failed build leaves acl null, so there is nothing to detach.
    EXPECT_EQ(acl, nullptr);
    EXPECT_EQ(err, c.message);
  }
  // Three levels are fine for a sortlist.
  dns_acl_t *acl = nullptr;
  std::string err;
  // Counting the sortlist's own braces, this text nests three lists; the refused one above nests
  // four.
  ASSERT_EQ(build("options { sortlist { { 192.168.1/24; { 192.168.1/24; 10/8; }; }; }; };", &acl, &err, "sortlist", 3),
            QEL_R_SUCCESS)
      << err;
  ASSERT_EQ(acl->length, 1u);
  const dns_aclelement_t *entry = &acl->elements[0];
  ASSERT_EQ(entry->type, dns_aclelementtype_nestedacl);
  ASSERT_EQ(entry->nestedacl->length, 2u);
  EXPECT_EQ(entry->nestedacl->elements[1].type, dns_aclelementtype_nestedacl);
  dns_acl_detach(&acl);
}

}  // namespace

// The name tree: order, partial matches, deletion with and without the
// subtree, node chains.
#include "dbtest_util.h"

#include <dns/fixedname.h>
#include <dns/rbt.h>
#include <dns/result.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using dbtest::text;
using dbtest::tname;

// Exercises the name tree through a fixture that gives each test a fresh memory context and an
// empty tree, and counts the data-deletion callbacks. Names go in through the add helper or
// directly, and the walk helper reads the whole tree back as text in chain order, so a test can
// compare content and order in one step. The remaining tests drive lookups and node chains by
// hand, to see partial matches, deletion during a walk and the split of a name into label and
// origin.
struct rbtfix : ::testing::Test {
  qel_mem_t *mctx = nullptr;
  dns_rbt_t *rbt = nullptr;
  // The tree passes back the argument given at creation, here the address of the counter. The data
  // is the marker 1, not real memory, so it must not be freed or dereferenced.
  static void del(void *data, void *arg) { ++*(int *)arg; }
  int deleted = 0;
  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    ASSERT_EQ(dns_rbt_create(mctx, del, &deleted, &rbt), QEL_R_SUCCESS);
  }
  void TearDown() override {
    // The tree was created from mctx, so it has to go first. The null test covers a SetUp that
    // failed before the tree existed.
    if (rbt != nullptr) dns_rbt_destroy(&rbt);
    qel_mem_destroy(&mctx);
  }
  void add(const std::string &s) { ASSERT_EQ(dns_rbt_addname(rbt, tname(s).n, (void *)1), QEL_R_SUCCESS) << s; }
  // Uses the chain purely for position and asks the node for its full name, so no label and origin
  // have to be joined.
  std::vector<std::string> walk() {
    std::vector<std::string> out;
    dns_rbtnodechain_t chain;
    dns_rbtnodechain_init(&chain, mctx);
    dns_fixedname_t fn;
    dns_name_t *full = dns_fixedname_initname(&fn);
    qel_result_t r = dns_rbtnodechain_first(&chain, rbt, nullptr, nullptr);
    // DNS_R_NEWORIGIN also means a node was reached, under a different origin. Stopping on it
    // would cut the walk short at the first change of level.
    while (r == QEL_R_SUCCESS || r == DNS_R_NEWORIGIN) {
      dns_rbtnode_t *node = nullptr;
      EXPECT_EQ(dns_rbtnodechain_current(&chain, nullptr, nullptr, &node), QEL_R_SUCCESS);
      EXPECT_EQ(dns_rbt_fullnamefromnode(node, full), QEL_R_SUCCESS);
      out.push_back(text(full));
      r = dns_rbtnodechain_next(&chain, nullptr, nullptr);
    }
    EXPECT_EQ(r, QEL_R_NOMORE);
    dns_rbtnodechain_invalidate(&chain);
    return out;
  }
};

}  // namespace

TEST_F(rbtfix, WalkOrderMatchesCanonicalCompare) {
  // The fixed seed makes the 300 names the same in each run, so a failure can be repeated.
  std::mt19937 rng(42);
  // The labels mix upper and lower case, a wildcard, a prefix pair (a, ab) and the lowest and
  // highest byte values, where a wrong comparison would show.
  const char *labels[] = {"a", "B", "ab", "z", "*", "\\000", "\\255", "xn--x", "-", "A1"};
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    std::string s;
    int depth = 1 + (int)(rng() % 4);
    for (int d = 0; d < depth; ++d) s += std::string(labels[rng() % 10]) + ".";
    names.push_back(s);
  }
  std::vector<std::string> uniq;
  for (auto &s : names) {
    dns_rbtnode_t *node = nullptr;
    qel_result_t r = dns_rbt_addnode(rbt, tname(s).n, &node);
    // Random names repeat, and a repeat answers QEL_R_EXISTS. Just the first insertion enters
    // uniq, which keeps the expected list free of duplicates.
    ASSERT_TRUE(r == QEL_R_SUCCESS || r == QEL_R_EXISTS);
    if (r == QEL_R_SUCCESS) uniq.push_back(s);
  }
  // The expected order comes from dns_name_compare, independently of the tree's own structure.
  std::sort(uniq.begin(), uniq.end(), [](const std::string &a, const std::string &b) {
    return dns_name_compare(tname(a).n, tname(b).n) < 0;
  });
  std::vector<std::string> want;
  for (auto &s : uniq) want.push_back(text(tname(s).n));
  EXPECT_EQ(walk(), want);
  EXPECT_EQ(dns_rbt_nodecount(rbt), uniq.size());
}

TEST_F(rbtfix, FindExactPartialNotFound) {
  add("example.");
  add("a.b.example.");
  // Case does not make a new name. The lookups below still find 1, so the refused insertion did
  // not replace the stored data.
  EXPECT_EQ(dns_rbt_addname(rbt, tname("EXAMPLE.").n, (void *)2), QEL_R_EXISTS);
  struct {
    const char *name;
    unsigned options;
    qel_result_t result;
    const char *found;
  } cases[] = {
      {"example.", 0, QEL_R_SUCCESS, "example"},
      {"A.b.EXAMPLE.", 0, QEL_R_SUCCESS, "a.b.example"},
      {"b.example.", 0, DNS_R_PARTIALMATCH, "example"},
      {"x.a.b.example.", 0, DNS_R_PARTIALMATCH, "a.b.example"},
      {"a.b.example.", DNS_RBTFIND_NOEXACT, DNS_R_PARTIALMATCH, "example"},
      {"example.", DNS_RBTFIND_NOEXACT, QEL_R_NOTFOUND, ""},
      {"org.", 0, QEL_R_NOTFOUND, ""},
  };
  // A partial match reports the deepest stored ancestor: b.example. was not added, so it yields
  // example. NOEXACT skips the name itself, which leaves example. with nothing above it.
  for (auto &c : cases) {
    dns_fixedname_t fn;
    dns_name_t *found = dns_fixedname_initname(&fn);
    void *data = nullptr;
    EXPECT_EQ(dns_rbt_findname(rbt, tname(c.name).n, c.options, found, &data), c.result) << c.name;
    if (c.result != QEL_R_NOTFOUND) {
      EXPECT_EQ(text(found), c.found);
      EXPECT_EQ(data, (void *)1);
    }
  }
}

TEST_F(rbtfix, DeleteAndRestartAndSubtree) {
  for (const char *s : {"example.", "a.example.", "b.a.example.", "c.example.", "d.c.example."}) add(s);
  // Without the subtree flag one callback runs and d.c.example stays reachable although its parent
  // name is gone.
  EXPECT_EQ(dns_rbt_deletename(rbt, tname("c.example.").n, false), QEL_R_SUCCESS);
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(walk(), (std::vector<std::string>{"example", "a.example", "b.a.example", "d.c.example"}));
  // With the flag, a.example and b.a.example both go, taking the counter from 1 to 3.
  EXPECT_EQ(dns_rbt_deletename(rbt, tname("a.example.").n, true), QEL_R_SUCCESS);
  EXPECT_EQ(deleted, 3);
  EXPECT_EQ(walk(), (std::vector<std::string>{"example", "d.c.example"}));
  EXPECT_EQ(dns_rbt_deletename(rbt, tname("nope.example.").n, false), QEL_R_NOTFOUND);
  // Delete while walking: every match removed by restarting from first.
  for (int i = 0; i < 10; ++i) add("k" + std::to_string(i) + ".example.");
  dns_rbtnodechain_t chain;
  dns_rbtnodechain_init(&chain, mctx);
  bool again = true;
  // Ten passes remove one k name apiece, and an eleventh finds none and leaves again false.
  while (again) {
    again = false;
    qel_result_t r = dns_rbtnodechain_first(&chain, rbt, nullptr, nullptr);
    while (r == QEL_R_SUCCESS || r == DNS_R_NEWORIGIN) {
      dns_rbtnode_t *node = nullptr;
      dns_fixedname_t fn;
      dns_name_t *full = dns_fixedname_initname(&fn);
      EXPECT_EQ(dns_rbtnodechain_current(&chain, nullptr, nullptr, &node), QEL_R_SUCCESS);
      EXPECT_EQ(dns_rbt_fullnamefromnode(node, full), QEL_R_SUCCESS);
      if (text(full)[0] == 'k') {
        EXPECT_EQ(dns_rbt_deletenode(rbt, node, false), QEL_R_SUCCESS);
        again = true;
        // The chain still refers to the deleted node, so the walk must not step on from it. The
        // outer loop positions it afresh with first.
        break;
      }
      r = dns_rbtnodechain_next(&chain, nullptr, nullptr);
    }
  }
  dns_rbtnodechain_invalidate(&chain);
  EXPECT_EQ(dns_rbt_nodecount(rbt), 2u);
}

// Checks that name and origin join to the full name, and that DNS_R_NEWORIGIN appears exactly
// where the origin changes: ftp starts the level under example, and www shares it.
TEST_F(rbtfix, ChainGivesLabelAndOrigin) {
  add(".");
  add("example.");
  add("www.example.");
  add("ftp.example.");
  dns_rbtnodechain_t chain;
  dns_rbtnodechain_init(&chain, mctx);
  dns_fixedname_t f1, f2, f3;
  dns_name_t *name = dns_fixedname_initname(&f1), *origin = dns_fixedname_initname(&f2),
             *full = dns_fixedname_initname(&f3);
  std::vector<std::pair<std::string, qel_result_t>> got;
  qel_result_t r = dns_rbtnodechain_first(&chain, rbt, name, origin);
  while (r == QEL_R_SUCCESS || r == DNS_R_NEWORIGIN) {
    ASSERT_EQ(dns_name_concatenate(name, origin, full, nullptr), QEL_R_SUCCESS);
    got.emplace_back(text(full), r);
    r = dns_rbtnodechain_next(&chain, name, origin);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, qel_result_t>>{{".", DNS_R_NEWORIGIN},
                                                                     {"example", QEL_R_SUCCESS},
                                                                     {"ftp.example", DNS_R_NEWORIGIN},
                                                                     {"www.example", QEL_R_SUCCESS}}));
  r = dns_rbtnodechain_last(&chain, rbt, name, origin);
  EXPECT_EQ(r, DNS_R_NEWORIGIN);
  EXPECT_EQ(dns_rbtnodechain_prev(&chain, name, origin), QEL_R_SUCCESS);
  EXPECT_EQ(text(name), "ftp");
  dns_rbtnodechain_invalidate(&chain);
}

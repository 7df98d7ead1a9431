// The difference of two databases: each kind of change (a name added or
// removed, a TTL changed, a set changed, the NSEC3 tree) gives exactly the
// tuples that turn the first into the second, which the diff then applies.
#include <dns/db.h>
#include <dns/diff.h>
#include <dns/result.h>
#include <qel/mem.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dbtest_util.h"

namespace {

struct rr {
  const char *owner;
  std::uint16_t type;
  const char *data;
  std::uint32_t ttl;
};

const char *kNsec3 = "1 0 1 - 2VPTU5TIMAMQTTGL4LUU9KG21E0AOR3S A RRSIG";

dns_db_t *makedb(qel_mem_t *mctx, const std::vector<rr> &recs) {
  dns_db_t *db = nullptr;
  EXPECT_EQ(dns_db_create(mctx, "rbt", dbtest::tname("example.").n, dns_dbtype_zone, 1, 0, nullptr, &db),
            QEL_R_SUCCESS);
  dns_dbversion_t *ver = nullptr;
  EXPECT_EQ(dns_db_newversion(db, &ver), QEL_R_SUCCESS);
  for (const rr &r : recs) EXPECT_EQ(dbtest::addrr(mctx, db, ver, r.owner, r.type, r.data, r.ttl), QEL_R_SUCCESS);
  dns_db_closeversion(db, &ver, true);
  return db;
}

std::string text(dns_diff_t *diff) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&buf, &len);
  EXPECT_EQ(dns_diff_print(diff, out), QEL_R_SUCCESS);
  fclose(out);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(DbDiff, EachKindOfChange) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  const std::vector<rr> base = {{"example.", 2, "ns.example.", 300}, {"ns.example.", 1, "192.0.2.1", 300},
                                {"a.example.", 1, "192.0.2.10", 300}, {"b.example.", 16, "\"x\"", 300}};
  struct {
    const char *what;
    std::vector<rr> to;
    std::string want;
  } cases[] = {
      {"added name", {{"a.example.", 1, "192.0.2.10", 300}, {"c.example.", 1, "192.0.2.30", 300}},
       "add c.example. 300 IN A 192.0.2.30\n"},
      {"removed name", {}, "del a.example. 300 IN A 192.0.2.10\n"},
      {"changed TTL", {{"a.example.", 1, "192.0.2.10", 60}},
       "del a.example. 300 IN A 192.0.2.10\nadd a.example. 60 IN A 192.0.2.10\n"},
      {"changed set", {{"a.example.", 1, "192.0.2.10", 300}, {"a.example.", 1, "192.0.2.11", 300}},
       "add a.example. 300 IN A 192.0.2.11\n"},
      {"NSEC3 tree", {{"a.example.", 1, "192.0.2.10", 300}, {"ENEODSGEQV6H4VB2BHG65UGHM5PV8F4H.example.", 50, kNsec3, 300}},
       "add ENEODSGEQV6H4VB2BHG65UGHM5PV8F4H.example. 300 IN NSEC3 " + std::string(kNsec3) + "\n"},
  };
  for (const auto &c : cases) {
    // The second database: the first without a.example, then the case's records.
    std::vector<rr> from = base, to = {base[0], base[1], base[3]};
    to.insert(to.end(), c.to.begin(), c.to.end());
    dns_db_t *a = makedb(mctx, from), *b = makedb(mctx, to);
    dns_diff_t diff;
    dns_diff_init(mctx, &diff);
    dns_dbversion_t *va = nullptr, *vb = nullptr;
    dns_db_currentversion(a, &va);
    dns_db_currentversion(b, &vb);
    ASSERT_EQ(dns_db_diff(mctx, a, va, b, vb, &diff), QEL_R_SUCCESS) << c.what;
    dns_db_closeversion(a, &va, false);
    EXPECT_EQ(text(&diff), c.want) << c.what;
    // Applied to the first, it gives the second: nothing is left to differ.
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(a, &ver), QEL_R_SUCCESS);
    EXPECT_EQ(dns_diff_apply(&diff, a, ver), QEL_R_SUCCESS) << c.what;
    dns_db_closeversion(a, &ver, true);
    dns_diff_clear(&diff);
    dns_diff_init(mctx, &diff);
    dns_db_currentversion(a, &va);
    ASSERT_EQ(dns_db_diff(mctx, a, va, b, vb, &diff), QEL_R_SUCCESS);
    EXPECT_EQ(text(&diff), "") << c.what;
    dns_db_closeversion(a, &va, false);
    dns_db_closeversion(b, &vb, false);
    dns_diff_clear(&diff);
    dns_db_detach(&a);
    dns_db_detach(&b);
  }
  qel_mem_destroy(&mctx);
}

}  // namespace

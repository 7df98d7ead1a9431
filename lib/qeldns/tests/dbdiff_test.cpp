// The difference of two databases: each kind of change (a name added or
// removed, a TTL changed, a set changed, the NSEC3 tree) gives exactly the
// tuples that turn the first into the second, which the diff then applies;
// and on random pairs of zones it equals a plain model that copies every set.
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/diff.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>
#include <qel/mem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dbtest_util.h"

namespace {

// One record of a hand-written zone, with its data in text form. makedb adds a list of these in
// order, and TTLs within one set are expected to agree.
struct rr {
  const char *owner;
  std::uint16_t type;
  const char *data;
  std::uint32_t ttl;
};

// Used both as input and inside the expected output, so it has to be spelled just as the diff
// prints it.
const char *kNsec3 = "1 0 1 - 2VPTU5TIMAMQTTGL4LUU9KG21E0AOR3S A RRSIG";

// Commits the records as the current version and hands the database to the caller, who detaches
// it. Checks are EXPECT because ASSERT cannot be used in a function that returns a value. A record
// already present would fail here, as only SUCCESS is accepted.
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
  // buf and len are valid only once the stream is flushed or closed, so the close comes before the
  // string is built. The buffer is malloc'ed by the stream, hence the free.
  fclose(out);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(DbDiff, EachKindOfChange) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  // The order matters: the loop below picks entries 0, 1 and 3 to leave out a.example.
  const std::vector<rr> base = {{"example.", 2, "ns.example.", 300}, {"ns.example.", 1, "192.0.2.1", 300},
                                {"a.example.", 1, "192.0.2.10", 300}, {"b.example.", 16, "\"x\"", 300}};
  struct {
    const char *what;
    // What stands in place of a.example. in the second database; an empty list removes the name.
    std::vector<rr> to;
    // The printed tuples, in order. A new TTL replaces the record: 300 is deleted and 60 added
    // although the address is the same.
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
    // Closed before the change is applied; the second comparison below opens the version that the
    // apply commits. vb stays open, since b does not change.
    dns_db_closeversion(a, &va, false);
    EXPECT_EQ(text(&diff), c.want) << c.what;
    // Applied to the first, it gives the second: nothing is left to differ.
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(a, &ver), QEL_R_SUCCESS);
    EXPECT_EQ(dns_diff_apply(&diff, a, ver), QEL_R_SUCCESS) << c.what;
    dns_db_closeversion(a, &ver, true);
    dns_diff_clear(&diff);
    // The diff has been cleared and is set up again to take the second comparison.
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

// The model: every set of every node copied out, then compared whole, in the
// same canonical walk (deletions before additions per name, sets by type and
// covered type, records in stored order).
struct modelset {
  dns_ttl_t ttl = 0;
  // Raw record bytes in the order the set yields them, which is also the order of the model's
  // tuples.
  std::vector<std::vector<unsigned char>> rdatas;
};
using modelnode = std::map<std::pair<dns_rdatatype_t, dns_rdatatype_t>, modelset>;
using modeltree = std::vector<std::pair<std::string, modelnode>>;

// Copies one tree of a version. The vector keeps the order of the database walk, while the map
// sorts a name's sets by type and covered type, whatever order the set iterator gives. A name
// without sets in this version gets an empty map, which later yields no tuples.
modeltree copytree(dns_db_t *db, dns_dbversion_t *ver, unsigned int options) {
  modeltree out;
  dns_dbiterator_t *it = nullptr;
  EXPECT_EQ(dns_db_createiterator(db, options, &it), QEL_R_SUCCESS);
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_initname(&fn);
  for (qel_result_t r = dns_dbiterator_first(it); r == QEL_R_SUCCESS; r = dns_dbiterator_next(it)) {
    dns_dbnode_t *node = nullptr;
    EXPECT_EQ(dns_dbiterator_current(it, &node, name), QEL_R_SUCCESS);
    (void)dns_dbiterator_pause(it);
    modelnode sets;
    dns_rdatasetiter_t *si = nullptr;
    EXPECT_EQ(dns_db_allrdatasets(db, node, ver, 0, &si), QEL_R_SUCCESS);
    for (qel_result_t sr = dns_rdatasetiter_first(si); sr == QEL_R_SUCCESS; sr = dns_rdatasetiter_next(si)) {
      dns_rdataset_t set;
      dns_rdataset_init(&set);
      dns_rdatasetiter_current(si, &set);
      modelset &m = sets[{set.type, set.covers}];
      m.ttl = set.ttl;
      for (qel_result_t ir = dns_rdataset_first(&set); ir == QEL_R_SUCCESS; ir = dns_rdataset_next(&set)) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(&set, &rd);
        // The bytes are copied because rd points into the bound set, which is released after this
        // loop.
        m.rdatas.emplace_back(rd.data, rd.data + rd.length);
      }
      dns_rdataset_disassociate(&set);
    }
    dns_rdatasetiter_destroy(&si);
    dns_db_detachnode(db, &node);
    // name is overwritten on the next step, so its text is stored instead.
    out.emplace_back(dbtest::text(name), std::move(sets));
  }
  dns_dbiterator_destroy(&it);
  return out;
}

// Wraps stored bytes without copying them, so the result is usable only while d lives. The covered
// type needs no field of its own, being part of a signature's data.
dns_rdata_t modelrdata(std::pair<dns_rdatatype_t, dns_rdatatype_t> key, const std::vector<unsigned char> &d) {
  dns_rdata_t rd = DNS_RDATA_INIT;
  rd.data = const_cast<unsigned char *>(d.data());
  rd.length = (unsigned int)d.size();
  rd.rdclass = 1;
  rd.type = key.first;
  return rd;
}

// Emits a tuple for each record of from that has no equal in to. Called once in each direction, it
// gives the deletions and then the additions, and the TTL is taken from the side the record is on.
void modelemit(qel_mem_t *mctx, dns_diffop_t op, const std::string &owner, const modelnode &from,
               const modelnode &to, dns_diff_t *diff) {
  dbtest::tname n(owner);
  for (const auto &[key, s] : from) {
    auto other = to.find(key);
    bool whole = other == to.end() || other->second.ttl != s.ttl;
    for (const auto &d : s.rdatas) {
      dns_rdata_t rd = modelrdata(key, d);
      // Searches the whole other set, so a different record order alone gives no tuples. The
      // init-capture of k is there because C++17 does not let a lambda capture a structured
      // binding directly.
      bool found =
          !whole && std::any_of(other->second.rdatas.begin(), other->second.rdatas.end(), [&, k = key](auto &o) {
            dns_rdata_t ord = modelrdata(k, o);
            // Compares as records and not as bytes, so MX names that differ in case are equal.
            return dns_rdata_compare(&ord, &rd) == 0;
          });
      if (found) continue;
      dns_difftuple_t *t = nullptr;
      ASSERT_EQ(dns_difftuple_create(mctx, op, n.n, s.ttl, &rd, &t), QEL_R_SUCCESS);
      // Passes the tuple to the diff, which frees it when cleared.
      dns_diff_append(diff, &t);
    }
  }
}

// Merges the two sorted name lists in one pass. With a, b on one side and a, c on the other, a is
// compared set by set, b is deleted and c is added.
void modeldiff(qel_mem_t *mctx, dns_db_t *a, dns_dbversion_t *va, dns_db_t *b, dns_dbversion_t *vb,
               dns_diff_t *diff) {
  // The normal tree comes before the NSEC3 tree; the order counts because the results are compared
  // as text.
  for (unsigned int options : {DNS_DB_NONSEC3, DNS_DB_NSEC3ONLY}) {
    modeltree ta = copytree(a, va, options), tb = copytree(b, vb, options);
    const modelnode none;
    std::size_t i = 0, j = 0;
    while (i < ta.size() || j < tb.size()) {
      // A used-up list makes the other side's name count as the smaller one, so the rest of it is
      // still walked.
      int cmp = i == ta.size() ? 1 : j == tb.size() ? -1 : 0;
      // The order must be that of the database walk, so names are compared as DNS names; plain
      // string order would pair them wrongly.
      if (cmp == 0) cmp = dns_name_compare(dbtest::tname(ta[i].first).n, dbtest::tname(tb[j].first).n);
      // The side that lacks the name is given an empty node, so all sets of the other side come
      // out as deleted or added.
      const modelnode &na = cmp <= 0 ? ta[i].second : none, &nb = cmp >= 0 ? tb[j].second : none;
      const std::string &owner = cmp <= 0 ? ta[i].first : tb[j].first;
      modelemit(mctx, DNS_DIFFOP_DEL, owner, na, nb, diff);
      modelemit(mctx, DNS_DIFFOP_ADD, owner, nb, na, diff);
      // Equal names advance both lists, otherwise only the list with the smaller name moves.
      if (cmp <= 0) ++i;
      if (cmp >= 0) ++j;
    }
  }
}

// A zone as the generator makes it: each set's records in the order added.
struct genset {
  std::string owner;
  std::uint16_t type;
  std::uint32_t ttl;
  std::vector<const char *> data;
};

// A second value for the same owner, so that an NSEC3 set can change and not just appear or
// vanish.
const char *kNsec3b = "1 0 1 - ENEODSGEQV6H4VB2BHG65UGHM5PV8F4H A";

// Record pools per type; names in MX differ only in case, which the canonical
// comparison treats as equal although the stored bytes differ.
const std::vector<std::pair<std::uint16_t, std::vector<const char *>>> kPools = {
    {1, {"192.0.2.1", "192.0.2.2", "192.0.2.3"}},
    {16, {"\"x\"", "\"y\""}},
    {15, {"10 mail.example.", "10 MAIL.example.", "20 mail.example."}},
    {28, {"2001:db8::1"}},
    {46, {"A 8 2 300 20300101000000 20200101000000 1 example. AAAA",
          "A 8 2 300 20300101000000 20200101000000 2 example. AAAA"}},
    {46, {"TXT 8 2 300 20300101000000 20200101000000 1 example. AAAA"}},
};
// Empty non-terminals (y.example. above x.y.example.) and the NSEC3 tree included.
const std::vector<const char *> kOwners = {"example.",       "a.example.",      "b.example.", "x.y.example.",
                                          "z.x.y.example.", "zz.example.",
                                          "ENEODSGEQV6H4VB2BHG65UGHM5PV8F4H.example.",
                                          "2VPTU5TIMAMQTTGL4LUU9KG21E0AOR3S.example."};

// Takes about half of the owners and, for each, about half of the pools. Type 46 occurs in two
// pools with different covered types, so one name can hold two signature sets.
std::vector<genset> genzone(std::mt19937 &rng) {
  std::vector<genset> z;
  std::bernoulli_distribution half(0.5);
  for (const char *owner : kOwners) {
    if (!half(rng)) continue;
    // A hashed owner has a 32-character first label and is 41 characters long here; the longest of
    // the others has 14. Such owners get a single NSEC3 record and none of the pool types.
    bool hashed = std::string(owner).size() > 33;
    if (hashed) {
      z.push_back({owner, 50, 300, {half(rng) ? kNsec3 : kNsec3b}});
      continue;
    }
    for (const auto &[type, pool] : kPools) {
      if (!half(rng)) continue;
      genset s{owner, type, half(rng) ? 300u : 600u, {}};
      for (const char *d : pool)
        if (half(rng)) s.data.push_back(d);
      // A set needs at least one record, so if no draw picked any, the first of the pool is used.
      if (s.data.empty()) s.data.push_back(pool[0]);
      z.push_back(std::move(s));
    }
  }
  return z;
}

// A second zone near the first: sets kept, dropped, with a new TTL, with a
// record more or less, or with their records added in another order.
std::vector<genset> mutate(std::mt19937 &rng, std::vector<genset> z) {
  // 0 drops the set, 1 to 4 alter it, and 5 to 7 keep it as it is.
  std::uniform_int_distribution<int> pick(0, 7);
  std::vector<genset> out;
  for (genset &s : z) {
    switch (pick(rng)) {
      case 0:
        // Goes on to the next set of the loop, past the push_back that would keep this one.
        continue;
      case 1:
        s.ttl = s.ttl == 300 ? 600 : 300;
        break;
      case 2:
        // The last record stays, as dropping whole sets is left to case 0.
        if (s.data.size() > 1) s.data.pop_back();
        break;
      case 3:
        // Besides the order this can change the stored bytes: of 10 mail and 10 MAIL the one added
        // first is kept, so the two zones may differ in case yet hold equal records.
        std::reverse(s.data.begin(), s.data.end());
        break;
      case 4:
        std::shuffle(s.data.begin(), s.data.end(), rng);
        break;
      default:
        break;
    }
    out.push_back(std::move(s));
  }
  // About one in eight sets of a new zone is added. It may have the owner and type of a set
  // already in out, which is how a set can gain records.
  for (genset &s : genzone(rng))
    if (pick(rng) == 0) out.push_back(std::move(s));
  return out;
}

// A record equal to one already added (the MX names that differ in case) is
// merged away.
dns_db_t *gendb(qel_mem_t *mctx, const std::vector<genset> &z) {
  // Starts from an empty zone, because makedb itself would reject a record that is merged away.
  dns_db_t *db = makedb(mctx, {});
  dns_dbversion_t *ver = nullptr;
  EXPECT_EQ(dns_db_newversion(db, &ver), QEL_R_SUCCESS);
  for (const genset &s : z)
    for (const char *d : s.data) {
      qel_result_t r = dbtest::addrr(mctx, db, ver, s.owner.c_str(), s.type, d, s.ttl);
      EXPECT_TRUE(r == QEL_R_SUCCESS || r == DNS_R_UNCHANGED) << s.owner << " " << d;
    }
  dns_db_closeversion(db, &ver, true);
  return db;
}

TEST(DbDiff, EqualsTheModelOnRandomPairs) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  // The fixed seed repeats the same zones on each run with the same standard library, so a round
  // number in a failure can be reproduced.
  std::mt19937 rng(29);
  for (int round = 0; round < 300; ++round) {
    std::vector<genset> za = genzone(rng);
    // Every fourth round compares two unrelated zones; the others compare a zone with a near copy,
    // where many sets are equal or nearly so.
    std::vector<genset> zb = round % 4 == 0 ? genzone(rng) : mutate(rng, za);
    dns_db_t *a = gendb(mctx, za), *b = gendb(mctx, zb);
    // va is held until the end of the round: a is changed below, and its old contents are still
    // needed for the comparison of two versions.
    dns_dbversion_t *va = nullptr, *vb = nullptr;
    dns_db_currentversion(a, &va);
    dns_db_currentversion(b, &vb);
    dns_diff_t got, want;
    dns_diff_init(mctx, &got);
    dns_diff_init(mctx, &want);
    ASSERT_EQ(dns_db_diff(mctx, a, va, b, vb, &got), QEL_R_SUCCESS);
    modeldiff(mctx, a, va, b, vb, &want);
    // Comparing the printed text checks the order of the tuples as well as their content.
    ASSERT_EQ(text(&got), text(&want)) << "round " << round;
    // Without versions (the current ones), through the generic set iterators.
    dns_diff_t current;
    dns_diff_init(mctx, &current);
    ASSERT_EQ(dns_db_diff(mctx, a, nullptr, b, nullptr, &current), QEL_R_SUCCESS);
    EXPECT_EQ(text(&current), text(&want)) << "round " << round;
    dns_diff_clear(&current);
    // The same change as two versions of one database, which share the sets
    // that it leaves alone.
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(a, &ver), QEL_R_SUCCESS);
    ASSERT_EQ(dns_diff_apply(&got, a, ver), QEL_R_SUCCESS) << "round " << round;
    dns_db_closeversion(a, &ver, true);
    dns_dbversion_t *va2 = nullptr;
    dns_db_currentversion(a, &va2);
    dns_diff_t again;
    dns_diff_init(mctx, &again);
    ASSERT_EQ(dns_db_diff(mctx, a, va, a, va2, &again), QEL_R_SUCCESS);
    // The model runs again because a's new version need not match b byte for byte: where a has
    // mail and b has MAIL at the same TTL, no tuple is made and a keeps its own spelling.
    dns_diff_clear(&want);
    dns_diff_init(mctx, &want);
    modeldiff(mctx, a, va, a, va2, &want);
    EXPECT_EQ(text(&again), text(&want)) << "round " << round;
    for (dns_diff_t *d : {&got, &want, &again}) dns_diff_clear(d);
    // Both versions of a are closed before a is detached.
    dns_db_closeversion(a, &va, false);
    dns_db_closeversion(a, &va2, false);
    dns_db_closeversion(b, &vb, false);
    dns_db_detach(&a);
    dns_db_detach(&b);
  }
  qel_mem_destroy(&mctx);
}

}  // namespace

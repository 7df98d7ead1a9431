// The chains kept around the changed names equal the chains a walk over the
// whole zone makes: random update sequences over names with empty
// non-terminals, delegations (secure and insecure) and glue, for NSEC,
// NSEC3 and NSEC3 with opt-out.
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/diff.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "../src/signer_p.h"
#include "dbtest_util.h"

namespace {

using dns_signer::bytes;

// The names nest so that one edit can alter the standing of others. An NS at "sub.example." puts
// "x.sub" and "y.x.sub" below a zone cut, and "h.g.f.example." brings in "g.f" and "f" as empty
// non-terminals, since neither is in the list.
const char *kOwners[] = {"a.example.",   "b.a.example.",   "c.b.a.example.",   "d.example.",
                         "sub.example.", "x.sub.example.", "y.x.sub.example.", "e.example.",
                         "in.example.",  "g.in.example.",  "h.g.f.example.",   "z.example."};
struct change {
  std::uint16_t type;
  const char *data;
};
// Types A, TXT, NS and DS. NS makes an owner a delegation, and DS beside it makes that delegation
// secure; as each is drawn by itself, a DS may also stand without an NS.
const change kData[] = {{1, "192.0.2.1"},
                        {16, "\"t\""},
                        {2, "ns.example."},
                        {43,
                         "1 13 2 "
                         "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}};

// Owns one small zone with an SOA, an NS and the server's address. Each sequence makes two of
// these, so that both ways of fixing the chain start from equal data and never touch each other's
// database.
struct fixture {
  qel_mem_t *mctx = nullptr;
  dns_db_t *db = nullptr;

  fixture(qel_mem_t *m, bool nsec3) : mctx(m) {
    dbtest::tname origin("example.");
    EXPECT_EQ(dns_db_create(mctx, "rbt", origin.n, dns_dbtype_zone, 1, 0, nullptr, &db), QEL_R_SUCCESS);
    dns_dbversion_t *ver = nullptr;
    EXPECT_EQ(dns_db_newversion(db, &ver), QEL_R_SUCCESS);
    EXPECT_EQ(dbtest::addrr(mctx, db, ver, "example.", 6, "ns.example. h.example. 1 3600 900 604800 300"),
              QEL_R_SUCCESS);
    EXPECT_EQ(dbtest::addrr(mctx, db, ver, "example.", 2, "ns.example."), QEL_R_SUCCESS);
    EXPECT_EQ(dbtest::addrr(mctx, db, ver, "ns.example.", 1, "192.0.2.53"), QEL_R_SUCCESS);
    // The NSEC3PARAM record (type 51) selects the kind of chain: with it apply builds NSEC3 using
    // 3 iterations and salt abcd, without it NSEC.
    if (nsec3) EXPECT_EQ(dbtest::addrr(mctx, db, ver, "example.", 51, "1 0 3 abcd"), QEL_R_SUCCESS);
    dns_db_closeversion(db, &ver, true);
  }
  ~fixture() { dns_db_detach(&db); }

  // Every NSEC and NSEC3 record, by owner.
  std::set<std::pair<std::string, bytes>> chainrecords() {
    // A set of owner and rdata pairs makes the comparison independent of the order of the walk.
    // TTLs are not part of it.
    std::set<std::pair<std::string, bytes>> out;
    dns_dbversion_t *ver = nullptr;
    dns_db_currentversion(db, &ver);
    dns_dbiterator_t *it = nullptr;
    EXPECT_EQ(dns_db_createiterator(db, 0, &it), QEL_R_SUCCESS);
    for (qel_result_t r = dns_dbiterator_first(it); r == QEL_R_SUCCESS; r = dns_dbiterator_next(it)) {
      dns_fixedname_t fn;
      dns_name_t *name = dns_fixedname_initname(&fn);
      dns_dbnode_t *node = nullptr;
      (void)dns_dbiterator_current(it, &node, name);
      // Both NSEC (47) and NSEC3 (50) are gathered in each mode, so a stray record of the other
      // kind in just one of the zones also shows as a difference.
      for (dns_rdatatype_t type : {(dns_rdatatype_t)47, (dns_rdatatype_t)50}) {
        dns_rdataset_t set;
        dns_rdataset_init(&set);
        if (dns_db_findrdataset(db, node, ver, type, 0, 0, &set, nullptr) != QEL_R_SUCCESS) continue;
        for (qel_result_t i = dns_rdataset_first(&set); i == QEL_R_SUCCESS; i = dns_rdataset_next(&set)) {
          dns_rdata_t rd = DNS_RDATA_INIT;
          dns_rdataset_current(&set, &rd);
          // The bytes are copied out because rd only points at data held by the set, which is
          // released below.
          out.emplace(dbtest::text(name), bytes(rd.data, rd.data + rd.length));
        }
        dns_rdataset_disassociate(&set);
      }
      dns_db_detachnode(db, &node);
    }
    dns_dbiterator_destroy(&it);
    dns_db_closeversion(db, &ver, false);
    return out;
  }
};

// Runs one change through the signer: whole (the walk) or around the changes.
void apply(fixture &f, dns_diff_t *update, bool whole, int optout, bool first) {
  // The update and the chain repair share one new version, so readers of the current version see
  // both at once when it is closed with commit.
  dns_dbversion_t *ver = nullptr;
  ASSERT_EQ(dns_db_newversion(f.db, &ver), QEL_R_SUCCESS);
  // changes carries records into the signer and is reused for the chain records; diff is the
  // signer's record of what was applied.
  dns_diff_t diff, changes;
  dns_diff_init(f.mctx, &diff);
  dns_diff_init(f.mctx, &changes);
  dns_signer::signer s;
  s.db = f.db;
  s.ver = ver;
  s.diff = &diff;
  s.mctx = f.mctx;
  s.begin(86400);
  // The tuples are copied because the caller applies the same update to both zones, and appending
  // hands the tuple over to the list.
  for (dns_difftuple_t *t = update->tuples.head; t != nullptr; t = t->link.next) {
    dns_difftuple_t *copy = nullptr;
    ASSERT_EQ(dns_difftuple_copy(t, &copy), QEL_R_SUCCESS);
    dns_diff_append(&changes, &copy);
  }
  // The update must be committed before the chains are fixed: the repair works on the zone's new
  // content, and fixchainsaround finds the changed names in diff.
  ASSERT_EQ(s.commit(&changes), QEL_R_SUCCESS);
  // On the first call whole is not read: both zones get a full build from a scan. This is also the
  // one place optout is used, so later calls can pass 0 in every mode.
  if (first) {
    // The chain as a zone starts with it.
    std::vector<dns_signer::chain> cs;
    ASSERT_EQ(s.chains(&cs), QEL_R_SUCCESS);
    std::vector<dns_signer::nodeinfo> nodes;
    std::vector<bool> insecure;
    ASSERT_EQ(s.scan(&nodes, &insecure), QEL_R_SUCCESS);
    std::vector<dns_signer::ownedname> t1, t3;
    // No NSEC3 chain found at the apex means the zone uses NSEC.
    if (cs.empty()) ASSERT_EQ(s.fixnsec(nodes, true, &changes, &t1), QEL_R_SUCCESS);
    for (auto &c : cs) {
      c.optout = optout;
      ASSERT_EQ(s.fixnsec3(c, true, nodes, insecure, &changes, &t3), QEL_R_SUCCESS);
    }
    ASSERT_EQ(s.commit(&changes), QEL_R_SUCCESS);
  } else if (whole) {
    ASSERT_EQ(s.fixchains(false, &changes), QEL_R_SUCCESS);
  } else {
    // Unlike fixchains, this gets the list of applied changes and is to repair only the chain near
    // those names.
    ASSERT_EQ(s.fixchainsaround(&diff, false, &changes), QEL_R_SUCCESS);
  }
  dns_diff_clear(&changes);
  dns_diff_clear(&diff);
  dns_db_closeversion(f.db, &ver, true);
}

// Tells whether the owner has this type in the current version. A name without a node counts as
// absent, and the lookup does not create one.
bool present(fixture &f, const char *owner, const change &c) {
  dbtest::tname n(owner);
  dns_dbnode_t *node = nullptr;
  if (dns_db_findnode(f.db, n.n, false, &node) != QEL_R_SUCCESS) return false;
  dns_dbversion_t *ver = nullptr;
  dns_db_currentversion(f.db, &ver);
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  bool has = dns_db_findrdataset(f.db, node, ver, c.type, 0, 0, &set, nullptr) == QEL_R_SUCCESS;
  if (has) dns_rdataset_disassociate(&set);
  dns_db_closeversion(f.db, &ver, false);
  dns_db_detachnode(f.db, &node);
  return has;
}

class SignerChains : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS); }
  void TearDown() override { qel_mem_destroy(&mctx); }
  qel_mem_t *mctx = nullptr;
};

TEST_P(SignerChains, AroundTheChangesEqualsTheWholeWalk) {
  int mode = GetParam();  // 0 NSEC, 1 NSEC3, 2 NSEC3 opt-out
  // A fixed seed for each mode makes the sequence and step printed on a failure reproducible.
  std::mt19937 rng(1234 + mode);
  for (int seq = 0; seq < 200; ++seq) {
    // Fresh zones for each sequence; within one, the six steps build on each other, so the local
    // repair always starts from the chain it left itself.
    fixture whole(mctx, mode != 0), around(mctx, mode != 0);
    dns_diff_t none;
    dns_diff_init(mctx, &none);
    apply(whole, &none, true, mode == 2 ? 1 : 0, true);
    apply(around, &none, false, mode == 2 ? 1 : 0, true);
    for (int step = 0; step < 6; ++step) {
      dns_diff_t update;
      dns_diff_init(mctx, &update);
      int n = 1 + (int)(rng() % 3);
      std::set<std::pair<int, int>> used;
      for (int k = 0; k < n; ++k) {
        int o = (int)(rng() % (sizeof(kOwners) / sizeof(kOwners[0]))), d = (int)(rng() % 4);
        // The update is not applied until the loop ends, so a pair drawn twice would get the same
        // answer from present and yield the same operation twice. The repeat is skipped, leaving
        // one to three edits.
        if (!used.insert({o, d}).second) continue;
        // Each draw toggles a record: there, it is deleted; absent, it is added. Asking one zone
        // is enough, since both have had the same updates.
        bool del = present(whole, kOwners[o], kData[d]);
        dbtest::trdata rd(mctx, kData[d].type, kData[d].data);
        dbtest::tname owner(kOwners[o]);
        dns_difftuple_t *t = nullptr;
        ASSERT_EQ(dns_difftuple_create(mctx, del ? DNS_DIFFOP_DEL : DNS_DIFFOP_ADD, owner.n, 300, &rd.rd, &t),
                  QEL_R_SUCCESS);
        dns_diff_append(&update, &t);
      }
      apply(whole, &update, true, 0, false);
      apply(around, &update, false, 0, false);
      dns_diff_clear(&update);
      // Comparing after every step stops at the first update that makes the two chains differ,
      // before later edits can hide it.
      ASSERT_EQ(whole.chainrecords(), around.chainrecords()) << "sequence " << seq << " step " << step;
    }
  }
}

// Modes 1 and 2 start from the same zone data and differ in the opt-out setting of the first chain
// and in the random seed.
INSTANTIATE_TEST_SUITE_P(Modes, SignerChains, ::testing::Values(0, 1, 2));

}  // namespace

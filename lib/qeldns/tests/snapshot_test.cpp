// Read snapshots: retirements wait for the readers inside, a pinned reader
// keeps its version across commits and database swaps, and what it kept is
// freed once it leaves.
#include "dbtest_util.h"
#include "zonetest_util.h"

#include <dns/db.h>
#include <dns/snapshot.h>
#include <dns/zone.h>
#include <dns/zt.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using dbtest::tname;

void count(void *a, void *) { static_cast<std::atomic<int> *>(a)->fetch_add(1); }

class SnapshotTest : public zonetest::logged {
 protected:
  dns_snapshot_reader_t *reader() {
    dns_snapshot_reader_t *r = nullptr;
    EXPECT_EQ(dns_snapshot_register(mctx, &r), QEL_R_SUCCESS);
    return r;
  }
  // A zone database whose SOA serial and the TXT at gen.<origin> both say n.
  void generation(dns_db_t *db, unsigned int n) {
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(db, &ver), QEL_R_SUCCESS);
    for (const char *owner : {"example.", "gen.example."}) {
      dns_dbnode_t *node = nullptr;
      tname name(owner);
      ASSERT_EQ(dns_db_findnode(db, name.n, true, &node), QEL_R_SUCCESS);
      (void)dns_db_deleterdataset(db, node, ver, owner[0] == 'e' ? 6 : 16, 0);  // none the first time
      dns_db_detachnode(db, &node);
    }
    std::string soa = "ns1.example. host.example. " + std::to_string(n) + " 3600 900 604800 300";
    ASSERT_EQ(dbtest::addrr(mctx, db, ver, "example.", 6, soa.c_str()), QEL_R_SUCCESS);
    ASSERT_EQ(dbtest::addrr(mctx, db, ver, "gen.example.", 16, ("\"" + std::to_string(n) + "\"").c_str()),
              QEL_R_SUCCESS);
    dns_db_closeversion(db, &ver, true);
  }
  dns_db_t *newdb(unsigned int n) {
    dns_db_t *db = nullptr;
    tname origin("example.");
    EXPECT_EQ(dns_db_create(mctx, "rbt", origin.n, dns_dbtype_zone, 1, 0, nullptr, &db), QEL_R_SUCCESS);
    generation(db, n);
    return db;
  }
};

// The TXT generation seen in version; -1 without one.
long txtgen(dns_db_t *db, dns_dbversion_t *version) {
  tname name("gen.example.");
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  long n = -1;
  if (dns_db_find(db, name.n, version, 16, 0, 0, nullptr, nullptr, &set, nullptr) == QEL_R_SUCCESS) {
    std::vector<std::string> recs = dbtest::records(&set);
    if (recs.size() == 1) n = std::stol(recs[0].substr(1));
    dns_rdataset_disassociate(&set);
  }
  return n;
}

TEST_F(SnapshotTest, RetirementWaitsForReadersInside) {
  std::atomic<int> ran{0};
  dns_snapshot_reader_t *a = reader(), *b = reader();

  dns_snapshot_retire(count, &ran, nullptr);  // nobody inside: at once
  EXPECT_EQ(ran.load(), 1);

  dns_snapshot_enter(a);
  dns_snapshot_enter(a);  // inside already: one stay
  EXPECT_TRUE(dns_snapshot_inside(a));
  dns_snapshot_retire(count, &ran, nullptr);  // x: held by a
  dns_snapshot_enter(b);
  dns_snapshot_retire(count, &ran, nullptr);  // y: held by a and b
  EXPECT_EQ(ran.load(), 1);
  dns_snapshot_leave(a);
  EXPECT_FALSE(dns_snapshot_inside(a));
  EXPECT_EQ(ran.load(), 2);  // x; y still waits for b
  dns_snapshot_enter(a);     // entered after y: holds nothing back
  dns_snapshot_leave(b);
  EXPECT_EQ(ran.load(), 3);

  dns_snapshot_retire(count, &ran, nullptr);  // held by a, which goes inside
  dns_snapshot_unregister(&a);
  EXPECT_EQ(ran.load(), 4);
  dns_snapshot_leave(b);  // outside: nothing
  dns_snapshot_unregister(&b);
  EXPECT_EQ(ran.load(), 4);
}

TEST_F(SnapshotTest, PinnedVersionOutlivesCommitsUntilLeave) {
  dns_db_t *db = newdb(1);
  dns_snapshot_reader_t *r = reader();
  dns_snapshot_enter(r);
  dns_dbversion_t *pinned = nullptr;
  ASSERT_EQ(dns_db_pinversion(db, r, &pinned), QEL_R_SUCCESS);
  for (unsigned int n = 2; n <= 5; ++n) generation(db, n);
  std::size_t held = qel_mem_inuse(mctx);

  // The reader still sees its generation; a new reader of the handle's
  // current version sees the last.
  EXPECT_EQ(txtgen(db, pinned), 1);
  std::uint32_t serial = 0;
  ASSERT_EQ(dns_db_getsoaserial(db, pinned, &serial), QEL_R_SUCCESS);
  EXPECT_EQ(serial, 1u);
  dns_dbversion_t *cur = nullptr;
  dns_db_currentversion(db, &cur);
  EXPECT_EQ(txtgen(db, cur), 5);
  dns_db_closeversion(db, &cur, false);

  // Its leave frees the versions and records that only it could see.
  EXPECT_EQ(qel_mem_inuse(mctx), held);
  dns_snapshot_leave(r);
  EXPECT_LT(qel_mem_inuse(mctx), held);
  dns_snapshot_enter(r);
  pinned = nullptr;
  ASSERT_EQ(dns_db_pinversion(db, r, &pinned), QEL_R_SUCCESS);
  EXPECT_EQ(txtgen(db, pinned), 5);
  dns_snapshot_unregister(&r);
  dns_db_detach(&db);
}

TEST_F(SnapshotTest, ZoneDatabaseAndTableStayWhileReaderInside) {
  dns_zone_t *zone = zonetest::makezone(mctx, "example.");
  dns_zt_t *zt = nullptr;
  ASSERT_EQ(dns_zt_create(mctx, 1, &zt), QEL_R_SUCCESS);
  ASSERT_EQ(dns_zt_mount(zt, zone), QEL_R_SUCCESS);
  dns_db_t *db = newdb(7);
  ASSERT_EQ(dns_zone_replacedb(zone, db, false), QEL_R_SUCCESS);
  dns_db_detach(&db);

  dns_snapshot_reader_t *r = reader();
  dns_snapshot_enter(r);
  tname qname("www.example.");
  dns_zone_t *found = nullptr;
  ASSERT_EQ(dns_zt_findpinned(zt, r, qname.n, 0, nullptr, &found), DNS_R_PARTIALMATCH);
  EXPECT_EQ(found, zone);
  dns_db_t *pdb = dns_zone_pindb(zone, r);
  ASSERT_NE(pdb, nullptr);
  dns_dbversion_t *pinned = nullptr;
  ASSERT_EQ(dns_db_pinversion(pdb, r, &pinned), QEL_R_SUCCESS);

  // New data, then the zone taken out of the table and unloaded: the reader
  // keeps all of it.
  db = newdb(8);
  ASSERT_EQ(dns_zone_replacedb(zone, db, false), QEL_R_SUCCESS);
  dns_db_detach(&db);
  ASSERT_EQ(dns_zt_unmount(zt, zone), QEL_R_SUCCESS);
  dns_zone_unload(zone);
  dns_zone_detach(&zone);
  EXPECT_EQ(txtgen(pdb, pinned), 7);
  EXPECT_EQ(dns_zone_getorigin(found)->length, qname.n->length - 4);

  dns_snapshot_leave(r);  // the zone and both databases go here
  dns_snapshot_enter(r);
  found = nullptr;
  EXPECT_EQ(dns_zt_findpinned(zt, r, qname.n, 0, nullptr, &found), QEL_R_NOTFOUND);
  dns_snapshot_unregister(&r);
  dns_zt_detach(&zt);
}

// Readers on several threads pin a zone's data while a writer commits and
// swaps databases: each reader sees one consistent generation (serial and
// record agree) that never goes back, and every retirement is freed by the
// end (the memory context's leak check at teardown).
TEST_F(SnapshotTest, ConcurrentReadersAndCommits) {
  dns_zone_t *zone = zonetest::makezone(mctx, "example.");
  dns_db_t *db = newdb(1);
  ASSERT_EQ(dns_zone_replacedb(zone, db, false), QEL_R_SUCCESS);
  constexpr unsigned int kGenerations = 300;
  std::atomic<bool> done{false};
  std::atomic<unsigned int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      dns_snapshot_reader_t *r = nullptr;
      if (dns_snapshot_register(mctx, &r) != QEL_R_SUCCESS) {
        bad++;
        return;
      }
      long last = 0;
      for (unsigned int i = 0; !done.load() && i < 200000; ++i) {
        dns_snapshot_enter(r);
        dns_db_t *pdb = dns_zone_pindb(zone, r);
        dns_dbversion_t *v = nullptr;
        std::uint32_t serial = 0;
        if (pdb == nullptr || dns_db_pinversion(pdb, r, &v) != QEL_R_SUCCESS ||
            dns_db_getsoaserial(pdb, v, &serial) != QEL_R_SUCCESS) {
          bad++;
        } else {
          long gen = txtgen(pdb, v);
          if (gen != (long)serial || gen < last) bad++;
          last = gen;
        }
        dns_snapshot_leave(r);
      }
      dns_snapshot_unregister(&r);
    });
  }
  for (unsigned int n = 2; n <= kGenerations; ++n) {
    if (n % 25 == 0) {
      dns_db_t *fresh = newdb(n);  // a reload or transfer: a whole new database
      ASSERT_EQ(dns_zone_replacedb(zone, fresh, false), QEL_R_SUCCESS);
      dns_db_detach(&db);
      db = fresh;
    } else {
      generation(db, n);
    }
  }
  done = true;
  for (auto &t : readers) t.join();
  EXPECT_EQ(bad.load(), 0u);
  dns_db_detach(&db);
  dns_zone_unload(zone);
  dns_zone_detach(&zone);
}

}  // namespace

// Cyclic record order across answers: every write of a database set in that
// order starts one record further on, so that successive responses rotate the
// records.

#include <dns/compress.h>
#include <dns/db.h>
#include <dns/rdataset.h>

#include "dbtest_util.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using dbtest::addrr;
using dbtest::tname;

// The first address of the set as rendered in one response.
unsigned char first_rendered(qel_mem_t *mctx, dns_db_t *db, const dns_name_t *name, unsigned int attrs) {
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  dns_dbnode_t *node = nullptr;
  EXPECT_EQ(dns_db_findnode(db, name, false, &node), QEL_R_SUCCESS);
  EXPECT_EQ(dns_db_findrdataset(db, node, nullptr, 1, 0, 0, &set, nullptr), QEL_R_SUCCESS);
  set.attributes |= attrs;
  unsigned char wire[512];
  qel_buffer_t b;
  qel_buffer_init(&b, wire, sizeof(wire));
  unsigned int count = 0;
  EXPECT_EQ(dns_rdataset_towire(&set, name, nullptr, &b, 0, &count), QEL_R_SUCCESS);
  EXPECT_EQ(count, 3u);
  dns_rdataset_disassociate(&set);
  dns_db_detachnode(db, &node);
  // owner (uncompressed), type, class, ttl, length, then the first address.
  return wire[name->length + 10 + 3];
}

// The set bound and let go without being written, as an answer does with
// sets it only looks at.
void bind_only(dns_db_t *db, const dns_name_t *name) {
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  dns_dbnode_t *node = nullptr;
  EXPECT_EQ(dns_db_findnode(db, name, false, &node), QEL_R_SUCCESS);
  EXPECT_EQ(dns_db_findrdataset(db, node, nullptr, 1, 0, 0, &set, nullptr), QEL_R_SUCCESS);
  dns_rdataset_disassociate(&set);
  dns_db_detachnode(db, &node);
}

TEST(CyclicOrder, RotatesAcrossBindings) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  tname origin("example."), host("host.example.");
  dns_db_t *db = nullptr;
  ASSERT_EQ(dns_db_create(mctx, "rbt", origin.n, dns_dbtype_zone, 1, 0, nullptr, &db), QEL_R_SUCCESS);
  dns_dbversion_t *v = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &v), QEL_R_SUCCESS);
  for (const char *a : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) ASSERT_EQ(addrr(mctx, db, v, "host.example.", 1, a), QEL_R_SUCCESS);
  dns_db_closeversion(db, &v, true);

  std::set<unsigned char> firsts;
  for (int i = 0; i < 3; i++) firsts.insert(first_rendered(mctx, db, host.n, 0));
  EXPECT_EQ(firsts, (std::set<unsigned char>{1, 2, 3}));
  // Fixed order never rotates.
  firsts.clear();
  for (int i = 0; i < 3; i++) firsts.insert(first_rendered(mctx, db, host.n, DNS_RDATASETATTR_FIXEDORDER));
  EXPECT_EQ(firsts, (std::set<unsigned char>{1}));
  // Only writes in cyclic order move the start: bindings never written and
  // writes in fixed order leave it where the last cyclic write left it.
  const unsigned char last = first_rendered(mctx, db, host.n, 0);
  bind_only(db, host.n);
  bind_only(db, host.n);
  first_rendered(mctx, db, host.n, DNS_RDATASETATTR_FIXEDORDER);
  first_rendered(mctx, db, host.n, DNS_RDATASETATTR_RANDOMIZE);
  EXPECT_EQ(first_rendered(mctx, db, host.n, 0), last % 3 + 1);
  // Answers from threads that take turns still go one record further on
  // each time: a server's workers each answer some of a client's queries.
  std::vector<unsigned char> threaded;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; w++)
    workers.emplace_back([&, w] {
      for (int i = 0; i < 3; i++) {
        std::unique_lock l(m);
        cv.wait(l, [&] { return threaded.size() % 2 == (std::size_t)w; });
        threaded.push_back(first_rendered(mctx, db, host.n, 0));
        cv.notify_all();
      }
    });
  for (auto &t : workers) t.join();
  ASSERT_EQ(threaded.size(), 6u);
  for (std::size_t i = 1; i < threaded.size(); i++) EXPECT_EQ(threaded[i], threaded[i - 1] % 3 + 1) << i;

  dns_db_detach(&db);
  qel_mem_destroy(&mctx);
}

}  // namespace

// The database handle: creation, versions, nodes, iterators, stored-data
// properties (serial, NSEC3 parameters, security).
#include "../src/db/rbtdb_p.h"
#include "dbtest_util.h"

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/fixedname.h>
#include <dns/result.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace {

using dbtest::text;
using dbtest::tname;

// Drives a zone database for example. through its public handle, with record data put in through
// the engine underneath. A test opens a version, passes it to put, which finds or makes the node
// and adds a set of one record with TTL 300, and closes the version with true to commit or false
// to roll back. Versions, iterators and node lookups are then compared with what was stored.
// Handles to nodes, versions and iterators are released before the database is detached.
struct dbfix : ::testing::Test {
  qel_mem_t *mctx = nullptr;
  dns_db_t *db = nullptr;
  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    ASSERT_EQ(dns_db_create(mctx, "rbt", tname("example.").n, dns_dbtype_zone, 1, 0, nullptr, &db), QEL_R_SUCCESS);
  }
  void TearDown() override {
    // The pointer can be null when creating the database failed, either in SetUp or in a test that
    // replaces the fixture's database.
    if (db != nullptr) dns_db_detach(&db);
    qel_mem_destroy(&mctx);
  }
  // Stores raw rdata through the engine (the record-set handle comes from the data layer).
  void put(dns_dbversion_t *ver, const char *name, std::uint16_t type, std::vector<std::uint8_t> rdata,
           bool nsec3 = false) {
    // The flag picks the tree: NSEC3 owners have nodes of their own, apart from those of ordinary
    // names, and a node made in one tree is not found in the other.
    dns_dbnode_t *node = nullptr;
    if (nsec3)
      ASSERT_EQ(dns_db_findnsec3node(db, tname(name).n, true, &node), QEL_R_SUCCESS);
    else
      ASSERT_EQ(dns_db_findnode(db, tname(name).n, true, &node), QEL_R_SUCCESS);
    std::span<const std::uint8_t> rec(rdata.data(), rdata.size());
    auto *e = qeldb::rbt_of(db)->e;
    // The span around the single rec makes a set of exactly one record. The header is handed to
    // the engine by add, and nothing here frees it.
    qeldb::header *h = qeldb::header_fromrecords(mctx, type, 0, 300, std::span(&rec, 1));
    ASSERT_EQ(e->add(qeldb::node_of(node), qeldb::version_of(ver), h, false, 0, nullptr), QEL_R_SUCCESS);
    dns_db_detachnode(db, &node);
  }
};

// Builds SOA data: the names ns. and hm. in wire form, the serial with its high byte first, then
// 16 zero bytes for the four remaining numbers. Serial 2024 is 0x7e8 and becomes 0, 0, 7, 0xe8.
std::vector<std::uint8_t> soa(std::uint32_t serial) {
  std::vector<std::uint8_t> v = {2, 'n', 's', 0, 2, 'h', 'm', 0};
  for (int i = 3; i >= 0; --i) v.push_back((std::uint8_t)(serial >> (8 * i)));
  v.insert(v.end(), 16, 0);
  return v;
}

}  // namespace

TEST_F(dbfix, CreateKindsAndProperties) {
  dns_db_t *other = nullptr;
  // An unknown database kind is reported as a result, and other stays null, so there is nothing to
  // detach.
  EXPECT_EQ(dns_db_create(mctx, "nosuch", tname("example.").n, dns_dbtype_zone, 1, 0, nullptr, &other),
            QEL_R_NOTFOUND);
  EXPECT_TRUE(dns_db_iszone(db));
  EXPECT_FALSE(dns_db_iscache(db));
  EXPECT_EQ(text(dns_db_origin(db)), "example");
  EXPECT_EQ(dns_db_class(db), 1);
  dns_dbnode_t *node = nullptr;
  // A zone database has its origin node from the start, before any data is stored.
  ASSERT_EQ(dns_db_getoriginnode(db, &node), QEL_R_SUCCESS);
  dns_db_detachnode(db, &node);
  EXPECT_EQ(dns_db_findnode(db, tname("www.example.").n, false, &node), QEL_R_NOTFOUND);
  // Even with create set, a name outside the zone is refused. Neither this call nor the plain
  // lookup before it adds a node, so the count stays at 1 for the origin.
  EXPECT_EQ(dns_db_findnode(db, tname("www.other.").n, true, &node), DNS_R_NOTZONETOP);
  EXPECT_EQ(dns_db_nodecount(db), 1u);

  dns_db_t *cache = nullptr;
  ASSERT_EQ(dns_db_create(mctx, "rbt", tname(".").n, dns_dbtype_cache, 1, 0, nullptr, &cache), QEL_R_SUCCESS);
  EXPECT_TRUE(dns_db_iscache(cache));
  // Unlike the zone, a cache starts without an origin node and has no versions to open.
  EXPECT_EQ(dns_db_getoriginnode(cache, &node), QEL_R_NOTFOUND);
  dns_dbversion_t *v = nullptr;
  EXPECT_EQ(dns_db_newversion(cache, &v), QEL_R_NOTIMPLEMENTED);
  dns_db_t *copy = nullptr;
  // The second reference keeps the database alive when the first is detached, so it can still be
  // asked for its count.
  dns_db_attach(cache, &copy);
  dns_db_detach(&cache);
  EXPECT_EQ(dns_db_nodecount(copy), 0u);
  dns_db_detach(&copy);
}

TEST_F(dbfix, VersionsSerialsAndSecurity) {
  dns_dbversion_t *v1 = nullptr, *v2 = nullptr, *w = nullptr;
  dns_db_currentversion(db, &v1);
  dns_db_currentversion(db, &v2);
  // Each call has to be matched by its own close even though the handles are equal. v1 is kept
  // open on purpose across the commit below.
  EXPECT_EQ(v1, v2);  // no commit in between: equal handles
  dns_db_closeversion(db, &v2, false);
  std::uint32_t serial = 0;
  // A null version means the current one, which has no SOA yet.
  EXPECT_EQ(dns_db_getsoaserial(db, nullptr, &serial), QEL_R_NOTFOUND);

  ASSERT_EQ(dns_db_newversion(db, &w), QEL_R_SUCCESS);
  put(w, "example.", 6, soa(2024));
  put(w, "example.", 48, {1, 1, 3, 8, 0xaa});
  // Security is judged by the committed state, so the key just written under w does not count yet.
  EXPECT_FALSE(dns_db_issecure(db));  // not yet committed
  put(w, "example.", 51, {1, 1, 0, 10, 2, 0xab, 0xcd});  // flags 1: not usable
  // This reads as hash 1, flags 0, iterations 12, a salt length of 1 and the salt byte 0xee, the
  // values expected back below.
  put(w, "example.", 51, {1, 0, 0, 12, 1, 0xee});
  // The writer sees its own changes before the commit when it asks with its own version.
  EXPECT_EQ(dns_db_getsoaserial(db, w, &serial), QEL_R_SUCCESS);
  EXPECT_EQ(serial, 2024u);
  dns_db_closeversion(db, &w, true);

  dns_db_currentversion(db, &v2);
  EXPECT_NE(v1, v2);
  // The reader that opened v1 before the commit still sees a zone without an SOA, while v2 has the
  // new serial.
  EXPECT_EQ(dns_db_getsoaserial(db, v1, &serial), QEL_R_NOTFOUND);
  EXPECT_EQ(dns_db_getsoaserial(db, v2, &serial), QEL_R_SUCCESS);
  EXPECT_TRUE(dns_db_issecure(db));
  // The flags start at 9 so that the 0 expected later can only have been written by the call.
  std::uint8_t hash = 0, flags = 9, salt[255];
  std::uint16_t iter = 0;
  std::size_t saltlen = 0;
  ASSERT_EQ(dns_db_getnsec3parameters(db, v2, &hash, &flags, &iter, salt, &saltlen), QEL_R_SUCCESS);
  EXPECT_EQ(hash, 1);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(iter, 12);
  ASSERT_EQ(saltlen, 1u);
  EXPECT_EQ(salt[0], 0xee);
  // The flags pointer may be null when the caller does not want them. The old version has no
  // parameters at all, just as it has no serial.
  EXPECT_EQ(dns_db_getnsec3parameters(db, v1, &hash, nullptr, &iter, salt, &saltlen), QEL_R_NOTFOUND);
  dns_db_closeversion(db, &v1, false);
  dns_db_closeversion(db, &v2, false);
}

TEST_F(dbfix, IteratorMergesTreesAndSurvivesDeletes) {
  dns_dbversion_t *w = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &w), QEL_R_SUCCESS);
  put(w, "example.", 6, soa(1));
  // The names are added out of order, so the order of the walk must come from the tree.
  for (const char *n : {"a.example.", "z.example.", "m.example."}) put(w, n, 1, {1, 2, 3, 4});
  for (const char *n : {"b0.example.", "n0.example."}) put(w, n, 50, {1}, true);
  dns_dbnode_t *empty = nullptr;  // a node without data is not visited
  ASSERT_EQ(dns_db_findnode(db, tname("e.example.").n, true, &empty), QEL_R_SUCCESS);
  dns_db_detachnode(db, &empty);
  dns_db_closeversion(db, &w, true);

  // Collects the names of a full walk in either direction. Each node is released and the iterator
  // paused after every step, so the walk also shows that a paused iterator can go on from where it
  // stood.
  auto walk = [&](unsigned options, bool backward) {
    std::vector<std::string> out;
    dns_dbiterator_t *it = nullptr;
    EXPECT_EQ(dns_db_createiterator(db, options, &it), QEL_R_SUCCESS);
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_initname(&fn);
    qel_result_t r = backward ? dns_dbiterator_last(it) : dns_dbiterator_first(it);
    for (; r == QEL_R_SUCCESS; r = backward ? dns_dbiterator_prev(it) : dns_dbiterator_next(it)) {
      dns_dbnode_t *node = nullptr;
      EXPECT_EQ(dns_dbiterator_current(it, &node, name), QEL_R_SUCCESS);
      dns_db_detachnode(db, &node);
      EXPECT_EQ(dns_dbiterator_pause(it), QEL_R_SUCCESS);
      out.push_back(text(name));
    }
    // Running off either end gives the same result, so an early stop for another reason would show
    // here.
    EXPECT_EQ(r, QEL_R_NOMORE);
    dns_dbiterator_destroy(&it);
    return out;
  };
  using V = std::vector<std::string>;
  // Both trees appear as one sequence in name order. The node e.example. exists but holds no data,
  // so it is missing from the lists.
  EXPECT_EQ(walk(0, false), (V{"example", "a.example", "b0.example", "m.example", "n0.example", "z.example"}));
  EXPECT_EQ(walk(0, true), (V{"z.example", "n0.example", "m.example", "b0.example", "a.example", "example"}));
  EXPECT_EQ(walk(DNS_DB_NSEC3ONLY, false), (V{"b0.example", "n0.example"}));
  EXPECT_EQ(walk(DNS_DB_NONSEC3, false), (V{"example", "a.example", "m.example", "z.example"}));

  // Seek, then delete the current node's data and its neighbour under it.
  dns_dbiterator_t *it = nullptr;
  ASSERT_EQ(dns_db_createiterator(db, DNS_DB_NONSEC3, &it), QEL_R_SUCCESS);
  // A seek must hit an existing name. The nearby b0.example. is an NSEC3 owner and is not part of
  // this iterator's tree anyway.
  EXPECT_EQ(dns_dbiterator_seek(it, tname("b.example.").n), QEL_R_NOTFOUND);
  ASSERT_EQ(dns_dbiterator_seek(it, tname("m.example.").n), QEL_R_SUCCESS);
  ASSERT_EQ(dns_db_newversion(db, &w), QEL_R_SUCCESS);
  for (const char *n : {"m.example.", "z.example."}) {
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_findnode(db, tname(n).n, false, &node), QEL_R_SUCCESS);
    EXPECT_EQ(dns_db_deleterdataset(db, node, w, 1, 0), QEL_R_SUCCESS);
    // A second delete in the same version has nothing left to remove and says so, instead of
    // reporting success again.
    EXPECT_EQ(dns_db_deleterdataset(db, node, w, 1, 0), DNS_R_UNCHANGED);
    dns_db_detachnode(db, &node);
  }
  // This name sorts between m and z, right after the iterator's position, and is made after the
  // seek.
  put(w, "p.example.", 1, {9, 9, 9, 9});
  dns_db_closeversion(db, &w, true);
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_initname(&fn);
  // The iterator still stands on m.example. although its data is gone. The next step gives the new
  // p.example., and the one after that ends the walk, since z.example. no longer has data.
  ASSERT_EQ(dns_dbiterator_current(it, nullptr, name), QEL_R_SUCCESS);
  EXPECT_EQ(text(name), "m.example");
  ASSERT_EQ(dns_dbiterator_next(it), QEL_R_SUCCESS);
  ASSERT_EQ(dns_dbiterator_current(it, nullptr, name), QEL_R_SUCCESS);
  EXPECT_EQ(text(name), "p.example");
  EXPECT_EQ(dns_dbiterator_next(it), QEL_R_NOMORE);
  dns_dbiterator_destroy(&it);
}

// Many NSEC3 owners made at once: the same nodes as one at a time, whether
// the names are new (a tree built at once, or a few put into a large one),
// already there, given twice or outside the zone.
TEST_F(dbfix, FindNsec3NodesMakesWhatIsMissing) {
  // Since 7919 and 1000 share no factor, different i below 1000 give different names, in scattered
  // order: h0, h919, h838 and so on.
  auto owner = [](int i) { return "h" + std::to_string((i * 7919) % 1000) + ".example."; };
  struct batch {
    int from, to;     // owner(i) for i in [from, to), in that order
    bool twice;  // the first name given again at the end
  };
  // The first batch fills a tree that has one node. The second adds two names to about 300. The
  // third has 52 names that already exist, 250 to 301, and 8 new ones. Together they make 310
  // different names.
  const batch batches[] = {{0, 300, true}, {300, 302, false}, {250, 310, true}};
  dns_dbversion_t *w = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &w), QEL_R_SUCCESS);
  put(w, owner(5).c_str(), 50, {1}, true);  // a node with data before any batch
  std::vector<std::string> all = {owner(5)};
  for (const batch &b : batches) {
    std::vector<std::string> names;
    for (int i = b.from; i < b.to; i++) names.push_back(owner(i));
    if (b.twice) names.push_back(names.front());
    std::deque<dbtest::tname> t;  // each name points into itself: never moved
    for (const std::string &n : names) t.emplace_back(n);
    std::vector<const dns_name_t *> np;
    for (auto &x : t) np.push_back(x.n);
    // There is one slot for each name, all null before the call, as the nodes are handed back
    // through them.
    std::vector<dns_dbnode_t *> nodes(np.size(), nullptr);
    ASSERT_EQ(dns_db_findnsec3nodes(db, np.data(), (unsigned int)np.size(), nodes.data()), QEL_R_SUCCESS);
    for (std::size_t i = 0; i < np.size(); i++) {
      dns_dbnode_t *one = nullptr;
      ASSERT_EQ(dns_db_findnsec3node(db, np[i], false, &one), QEL_R_SUCCESS) << names[i];
      // A single lookup must give the very same node as the batch did. A name given twice
      // therefore yields one node in two slots, and each slot carries its own reference to
      // release.
      EXPECT_EQ(one, nodes[i]) << names[i];
      dns_db_detachnode(db, &one);
      dns_db_detachnode(db, &nodes[i]);
      all.push_back(names[i]);
    }
  }
  // Sorting as plain strings only serves to drop the duplicates. The order of the tree is compared
  // separately below.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  // With the 310 names and the apex that makes 311, so neither the repeated names nor those
  // already present gave a second node.
  EXPECT_EQ(dns_db_nodecount(db), 1 + all.size());  // and the apex

  // The first node kept its data; every node is in the tree's order.
  for (const std::string &n : all)
    if (n != owner(5)) put(w, n.c_str(), 50, {2}, true);
  dns_db_closeversion(db, &w, true);
  // The iterator skips nodes without data, which is why the other nodes were given some first.
  // owner(5) got none, so it appears only if the batches left its first record in place.
  std::vector<std::string> walked;
  dns_dbiterator_t *it = nullptr;
  ASSERT_EQ(dns_db_createiterator(db, DNS_DB_NSEC3ONLY, &it), QEL_R_SUCCESS);
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_initname(&fn);
  for (qel_result_t r = dns_dbiterator_first(it); r == QEL_R_SUCCESS; r = dns_dbiterator_next(it)) {
    ASSERT_EQ(dns_dbiterator_current(it, nullptr, name), QEL_R_SUCCESS);
    walked.push_back(text(name) + ".");
  }
  dns_dbiterator_destroy(&it);
  std::vector<std::string> sorted = all;
  // The expected list is sorted by the library's own name comparison, the order the tree must
  // follow.
  std::sort(sorted.begin(), sorted.end(), [](const std::string &a, const std::string &b) {
    return dns_name_compare(dbtest::tname(a).n, dbtest::tname(b).n) < 0;
  });
  EXPECT_EQ(walked, sorted);

  // A name outside the zone: nothing made, nothing held.
  dbtest::tname in("new.example."), out("new.other.");
  const dns_name_t *bad[] = {in.n, out.n};
  dns_dbnode_t *nodes[2] = {};
  // The valid name comes first in the list, yet the bad one behind it makes the whole call fail.
  // Its slot stays null and the lookup below shows that no node was left behind.
  EXPECT_EQ(dns_db_findnsec3nodes(db, bad, 2, nodes), DNS_R_NOTZONETOP);
  EXPECT_EQ(nodes[0], nullptr);
  dns_dbnode_t *node = nullptr;
  EXPECT_EQ(dns_db_findnsec3node(db, in.n, false, &node), QEL_R_NOTFOUND);
}

// Walking both trees, a step takes the other tree's candidate the last move
// left over only while it is still the next name: not once a name of that
// tree came in between, nor after a turn.
TEST_F(dbfix, IteratorOverBothTreesSeesChangesOfTheOtherTree) {
  // The version stays open until the end, and the iterator is expected to visit names whose data
  // is not committed yet.
  dns_dbversion_t *w = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &w), QEL_R_SUCCESS);
  put(w, "example.", 6, soa(1));
  for (const char *n : {"a.example.", "m.example.", "z.example."}) put(w, n, 1, {1, 2, 3, 4});
  for (const char *n : {"b0.example.", "n0.example."}) put(w, n, 50, {1}, true);
  dns_dbiterator_t *it = nullptr;
  ASSERT_EQ(dns_db_createiterator(db, 0, &it), QEL_R_SUCCESS);
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_initname(&fn);
  auto at = [&] {
    EXPECT_EQ(dns_dbiterator_current(it, nullptr, name), QEL_R_SUCCESS);
    return text(name);
  };
  ASSERT_EQ(dns_dbiterator_seek(it, tname("a.example.").n), QEL_R_SUCCESS);  // b0 left over
  put(w, "a5.example.", 50, {2}, true);                                      // now before it
  // The iterator held b0.example. as the next NSEC3 name. Taking it unchecked would skip
  // a5.example., which now comes first.
  ASSERT_EQ(dns_dbiterator_next(it), QEL_R_SUCCESS);
  EXPECT_EQ(at(), "a5.example");
  ASSERT_EQ(dns_dbiterator_next(it), QEL_R_SUCCESS);
  EXPECT_EQ(at(), "b0.example");  // m left over, going forward
  // On the way forward m.example. was left over from the other tree. It lies ahead, so after the
  // turn it must be dropped and a name before b0.example. looked up instead.
  ASSERT_EQ(dns_dbiterator_prev(it), QEL_R_SUCCESS);
  EXPECT_EQ(at(), "a5.example");
  ASSERT_EQ(dns_dbiterator_prev(it), QEL_R_SUCCESS);
  EXPECT_EQ(at(), "a.example");
  // The same check for the other tree: c.example. now lies between b0.example. and m.example., and
  // the walk forward must include it.
  put(w, "c.example.", 1, {5, 6, 7, 8});
  for (const char *want : {"a5.example", "b0.example", "c.example", "m.example", "n0.example", "z.example"}) {
    ASSERT_EQ(dns_dbiterator_next(it), QEL_R_SUCCESS);
    EXPECT_EQ(at(), want);
  }
  EXPECT_EQ(dns_dbiterator_next(it), QEL_R_NOMORE);
  dns_dbiterator_destroy(&it);
  dns_db_closeversion(db, &w, true);
}

// A rolled-back version takes out the nodes it made that nobody holds,
// whatever share of their tree they are: all of it, most of it (the rest
// indexed anew) or a few (one at a time). The nodes from before keep their
// data and order, a held node stays, and the trees take new nodes again.
TEST_F(dbfix, RollbackRemovesTheNodesItMade) {
  struct shape {
    int before, made;
    bool nsec3;
  };
  // New nodes make up all of the tree in the first shape, about nine tenths in the next two, and
  // about 2 and 9 percent in the last two. Both trees are covered.
  const shape shapes[] = {{0, 500, true}, {40, 400, false}, {40, 400, true}, {400, 10, true}, {300, 30, false}};
  for (const shape &sh : shapes) {
    SCOPED_TRACE(std::to_string(sh.before) + " before, " + std::to_string(sh.made) + " made" +
                 (sh.nsec3 ? ", NSEC3" : ""));
    // Every shape starts from an empty database, so the one from SetUp or the previous round is
    // replaced. TearDown detaches the last.
    dns_db_detach(&db);
    ASSERT_EQ(dns_db_create(mctx, "rbt", tname("example.").n, dns_dbtype_zone, 1, 0, nullptr, &db), QEL_R_SUCCESS);
    // Old and new names alternate in the tree's order.
    auto oldname = [](int i) { return "n" + std::to_string(i) + "a.example."; };
    auto newname = [](int i) { return "n" + std::to_string(i) + "b.example."; };
    dns_dbversion_t *w = nullptr;
    ASSERT_EQ(dns_db_newversion(db, &w), QEL_R_SUCCESS);
    put(w, "example.", 6, soa(1));
    for (int i = 0; i < sh.before; i++) put(w, oldname(i).c_str(), 50, {1}, sh.nsec3);
    dns_db_closeversion(db, &w, true);
    // The count includes the apex: 1 for the first shape, 41 for the second.
    const unsigned count = dns_db_nodecount(db);

    ASSERT_EQ(dns_db_newversion(db, &w), QEL_R_SUCCESS);
    // The nodes from before get a further set in the doomed version as well, so the rollback has
    // to undo data on nodes it keeps.
    for (int i = 0; i < sh.before; i++) put(w, oldname(i).c_str(), 51, {2}, sh.nsec3);
    for (int i = 0; i < sh.made; i++) put(w, newname(i).c_str(), 50, {3}, sh.nsec3);
    dns_dbnode_t *held = nullptr;
    tname heldname(newname(sh.made / 2));
    // One of the new nodes, from the middle of the batch, is held across the rollback.
    ASSERT_EQ(sh.nsec3 ? dns_db_findnsec3node(db, heldname.n, false, &held)
                       : dns_db_findnode(db, heldname.n, false, &held),
              QEL_R_SUCCESS);
    dns_db_closeversion(db, &w, false);
    // Of all the new nodes the held one alone remains, because its reference is still in use.
    EXPECT_EQ(dns_db_nodecount(db), count + 1);

    std::vector<std::string> walked;
    dns_dbiterator_t *it = nullptr;
    ASSERT_EQ(dns_db_createiterator(db, sh.nsec3 ? DNS_DB_NSEC3ONLY : DNS_DB_NONSEC3, &it), QEL_R_SUCCESS);
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_initname(&fn);
    for (qel_result_t r = dns_dbiterator_first(it); r == QEL_R_SUCCESS; r = dns_dbiterator_next(it)) {
      dns_dbnode_t *node = nullptr;
      ASSERT_EQ(dns_dbiterator_current(it, &node, name), QEL_R_SUCCESS);
      walked.push_back(text(name) + ".");
      dns_rdataset_t set;
      dns_rdataset_init(&set);
      // The apex has an SOA and no type 50 set. On the other nodes the committed set must be there
      // and the rolled-back type 51 must not.
      if (walked.back() != "example.") {
        EXPECT_EQ(dns_db_findrdataset(db, node, nullptr, 50, 0, 0, &set, nullptr), QEL_R_SUCCESS) << walked.back();
        EXPECT_EQ(dns_db_findrdataset(db, node, nullptr, 51, 0, 0, &set, nullptr), QEL_R_NOTFOUND) << walked.back();
      }
      // Asking the set itself also covers the apex, where no lookup was made.
      if (dns_rdataset_isassociated(&set)) dns_rdataset_disassociate(&set);
      dns_db_detachnode(db, &node);
    }
    dns_dbiterator_destroy(&it);
    std::vector<std::string> want;
    // The apex belongs to the ordinary tree, so an NSEC3 walk does not show it. The held node is
    // not expected in either walk, as the rollback left it without data.
    if (!sh.nsec3) want.push_back("example.");
    for (int i = 0; i < sh.before; i++) want.push_back(oldname(i));
    std::sort(want.begin(), want.end(), [](const std::string &a, const std::string &b) {
      return dns_name_compare(tname(a).n, tname(b).n) < 0;
    });
    EXPECT_EQ(walked, want);
    dns_db_detachnode(db, &held);

    ASSERT_EQ(dns_db_newversion(db, &w), QEL_R_SUCCESS);
    for (int i = 0; i < sh.made; i++) put(w, newname(i).c_str(), 50, {4}, sh.nsec3);
    dns_db_closeversion(db, &w, true);
    // The names that were rolled back can be made again, the formerly held one included, and each
    // counts once: 401 + 10 = 411 in the fourth shape.
    EXPECT_EQ(dns_db_nodecount(db), count + sh.made);
  }
}

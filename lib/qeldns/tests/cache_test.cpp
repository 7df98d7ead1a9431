// The cache object and negative entries.
#include "dbtest_util.h"
#include "../../qel/tests/task_util.h"

#include <dns/cache.h>
#include <dns/ncache.h>

using namespace dbtest;

namespace {

// Exercises a cache through its own calls and through the database behind it: flushes, cleaning,
// the size limit, negative entries, type counts, threads and stored proofs. In the fixture, find
// and put attach to the current database on every call, so after a flush they work on the new one
// while a test that attached earlier still holds the old. The fixture's tests pass time as plain
// numbers, with put storing at 1000, so expiry follows from the given now and not from the clock.
// Sets, nodes and database references are let go before TearDown drops the cache and its memory
// contexts.
struct cachefix : ::testing::Test {
  qel_mem_t *mctx = nullptr, *hmctx = nullptr;
  dns_cache_t *cache = nullptr;
  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    ASSERT_EQ(qel_mem_create(0, 0, &hmctx), QEL_R_SUCCESS);
    // No task or timer manager is given, so the tests that use this fixture clean by calling
    // dns_cache_clean themselves.
    ASSERT_EQ(dns_cache_create3(mctx, hmctx, nullptr, nullptr, 1, "_default", "rbt", 0, nullptr, &cache),
              QEL_R_SUCCESS);
  }
  // The cache was created from both contexts, so it has to go before they are destroyed.
  void TearDown() override {
    dns_cache_detach(&cache);
    qel_mem_destroy(&hmctx);
    qel_mem_destroy(&mctx);
  }
  // With a null set the caller learns just the result code. A set that comes back bound stays
  // bound after the database is detached here, and the caller must disassociate it.
  qel_result_t find(const char *name, std::uint16_t type, std::uint32_t now, dns_rdataset_t *set = nullptr) {
    dns_db_t *db = nullptr;
    dns_cache_attachdb(cache, &db);
    qel_result_t r = dns_db_find(db, tname(name).n, nullptr, type, 0, now, nullptr, nullptr, set, nullptr);
    dns_db_detach(&db);
    return r;
  }
  // The data is stored as of time 1000, so the default TTL of 300 lasts until 1300 and a TTL of 10
  // until 1010. Tests choose their now values against these limits.
  void put(const char *owner, std::uint16_t type, const char *data, std::uint32_t ttl = 300) {
    dns_db_t *db = nullptr;
    dns_cache_attachdb(cache, &db);
    EXPECT_EQ(addrr(mctx, db, nullptr, owner, type, data, ttl, dns_trust_answer, 1000), QEL_R_SUCCESS);
    dns_db_detach(&db);
  }
};

}  // namespace

TEST_F(cachefix, NameFlushesAndSwap) {
  EXPECT_STREQ(dns_cache_getname(cache), "_default");
  dns_cache_setcleaninginterval(cache, 60);
  EXPECT_EQ(dns_cache_getcleaninginterval(cache), 60u);
  for (const char *n : {"example.", "a.example.", "b.a.example.", "other."}) put(n, 1, "10.0.0.1");
  // Flushing a name takes out that name alone: b.a.example. below it is still found.
  ASSERT_EQ(dns_cache_flushname(cache, tname("a.example.").n), QEL_R_SUCCESS);
  EXPECT_EQ(find("a.example.", 1, 1001), QEL_R_NOTFOUND);
  EXPECT_EQ(find("b.a.example.", 1, 1001), QEL_R_SUCCESS);
  // With true the flush takes the whole subtree, so b.a.example. goes along with example., while
  // other. lies outside it and stays.
  ASSERT_EQ(dns_cache_flushnode(cache, tname("example.").n, true), QEL_R_SUCCESS);
  EXPECT_EQ(find("b.a.example.", 1, 1001), QEL_R_NOTFOUND);
  EXPECT_EQ(find("other.", 1, 1001), QEL_R_SUCCESS);
  // This reference is taken before the flush, which gives the cache another database. Attaching
  // afterwards would yield the new, empty one.
  dns_db_t *old = nullptr;
  dns_cache_attachdb(cache, &old);
  ASSERT_EQ(dns_cache_flush(cache), QEL_R_SUCCESS);
  EXPECT_EQ(find("other.", 1, 1001), QEL_R_NOTFOUND);
  // The old database stays usable for its reader.
  EXPECT_EQ(dns_db_find(old, tname("other.").n, nullptr, 1, 0, 1001, nullptr, nullptr, nullptr, nullptr),
            QEL_R_SUCCESS);
  dns_db_detach(&old);
  // Cleaning removes what expired.
  put("short.", 1, "10.0.0.2", 10);
  put("long.", 1, "10.0.0.3", 1000);
  // At 1100 short. is past its end at 1010 and long. lives until 2000. The names put in earlier
  // went with the flushed database, so the count is exactly 1.
  EXPECT_EQ(dns_cache_clean(cache, 1100), 1u);
  EXPECT_EQ(find("long.", 1, 1100), QEL_R_SUCCESS);
}

TEST_F(cachefix, SizeLimitKeepsBoundSets) {
  put("keep.example.", 1, "10.0.0.1");
  // This set is bound before the limit is set and stays bound while the cache fills, so its record
  // must remain readable whether or not the entry itself is pushed out.
  dns_rdataset_t held;
  dns_rdataset_init(&held);
  ASSERT_EQ(find("keep.example.", 1, 1001, &held), QEL_R_SUCCESS);
  dns_cache_setcachesize(cache, 30000);
  EXPECT_EQ(dns_cache_getcachesize(cache), 30000u);
  for (int i = 0; i < 3000; ++i) put(("n" + std::to_string(i) + ".example.").c_str(), 16, "\"some text to fill\"");
  dns_db_t *db = nullptr;
  dns_cache_attachdb(cache, &db);
  // Had nothing been pushed out, the 3000 names added above would give at least that many nodes.
  // The last one added must still be there, so room is not made at the cost of the newest entry.
  EXPECT_LT(dns_db_nodecount(db), 3000u);
  dns_db_detach(&db);
  EXPECT_EQ(find("n2999.example.", 16, 1001), QEL_R_SUCCESS);
  EXPECT_EQ(records(&held), (std::vector<std::string>{"10.0.0.1"}));  // still readable
  dns_rdataset_disassociate(&held);
}

TEST_F(cachefix, NegativeEntries) {
  dns_db_t *db = nullptr;
  dns_cache_attachdb(cache, &db);
  // The authority data of a name error: SOA (TTL 600, minimum 300) and an NSEC.
  trdata soa(mctx, 6, "ns.example. hm.example. 7 3600 600 86400 300");
  trdata nsec(mctx, 47, "zz.example. A");
  dns_rdatalist_t l1, l2;
  dns_rdatalist_init(&l1);
  dns_rdatalist_init(&l2);
  l1.rdclass = l2.rdclass = 1;
  l1.type = 6;
  l1.ttl = 600;
  l2.type = 47;
  l2.ttl = 900;
  dns_rdatalist_append(&l1, &soa.rd);
  dns_rdatalist_append(&l2, &nsec.rd);
  dns_rdataset_t s1, s2;
  dns_rdataset_init(&s1);
  dns_rdataset_init(&s2);
  ASSERT_EQ(dns_rdatalist_tordataset(&l1, &s1), QEL_R_SUCCESS);
  ASSERT_EQ(dns_rdatalist_tordataset(&l2, &s2), QEL_R_SUCCESS);
  tname apex("example."), nx("nx.example."), www("www.example.");
  // The two arrays run in parallel: owners[i] is the owner name of sets[i], so the SOA belongs to
  // the apex and the NSEC to the missing name.
  const dns_name_t *owners[] = {apex.n, nx.n};
  dns_rdataset_t *sets[] = {&s1, &s2};
  dns_dbnode_t *node = nullptr;
  ASSERT_EQ(dns_db_findnode(db, nx.n, true, &node), QEL_R_SUCCESS);
  dns_rdataset_t added;
  dns_rdataset_init(&added);
  // The type argument 0 makes the entry stand for the whole name and not for one type. The later
  // call passes 28 and so denies that type alone.
  ASSERT_EQ(dns_ncache_addsets(db, node, 0, 1000, 3600, dns_trust_authanswer, 2, owners, sets, &added),
            QEL_R_SUCCESS);
  // Here that is min(600, 300, 3600) = 300. The NSEC with its TTL of 900 does not lengthen it.
  EXPECT_EQ(added.ttl, 300u);  // min(SOA TTL, minimum, maximum)
  EXPECT_EQ(added.type, 0);
  EXPECT_NE(added.attributes & DNS_RDATASETATTR_NEGATIVE, 0u);
  dns_rdataset_disassociate(&added);
  dns_db_detachnode(db, &node);

  dns_rdataset_t neg;
  dns_rdataset_init(&neg);
  // The question is for type 28, yet the entry stored under type 0 answers it, since a name that
  // does not exist has no type at all. Of the TTL of 300, 100 seconds have passed, which leaves
  // 200.
  ASSERT_EQ(dns_db_find(db, nx.n, nullptr, 28, 0, 1100, nullptr, nullptr, &neg, nullptr), DNS_R_NCACHENXDOMAIN);
  EXPECT_EQ(neg.ttl, 200u);
  std::vector<std::string> entries;
  // Stepping through the negative set yields the stored authority sets one by one. Each is bound
  // to a fresh e and released before the next step, and its content is copied out as
  // owner/type/record.
  for (qel_result_t r = dns_rdataset_first(&neg); r == QEL_R_SUCCESS; r = dns_rdataset_next(&neg)) {
    dns_name_t owner;
    dns_name_init(&owner, nullptr);
    dns_rdataset_t e;
    dns_rdataset_init(&e);
    dns_ncache_current(&neg, &owner, &e);
    entries.push_back(text(&owner) + "/" + std::to_string(e.type) + "/" + records(&e)[0]);
    dns_rdataset_disassociate(&e);
  }
  // The sets come back in the order they were passed in, SOA before NSEC, with their own owner
  // names.
  EXPECT_EQ(entries, (std::vector<std::string>{"example/6/ns.example. hm.example. 7 3600 600 86400 300",
                                               "nx.example/47/zz.example. A"}));
  dns_rdataset_t got;
  dns_rdataset_init(&got);
  ASSERT_EQ(dns_ncache_getrdataset(&neg, apex.n, 6, &got), QEL_R_SUCCESS);
  EXPECT_EQ(got.type, 6);
  dns_rdataset_disassociate(&got);
  // The apex is an owner in the entry but has no type 1 set there. Nothing is bound on this
  // result, so got is not released afterwards.
  EXPECT_EQ(dns_ncache_getrdataset(&neg, apex.n, 1, &got), QEL_R_NOTFOUND);
  dns_rdataset_disassociate(&neg);

  // The absence of one type at a name that has other data.
  put("www.example.", 1, "10.0.0.1");
  // The put above made the node, so the lookup need not create it. The variable node is free for
  // reuse because dns_db_detachnode was called on it before.
  ASSERT_EQ(dns_db_findnode(db, www.n, false, &node), QEL_R_SUCCESS);
  const dns_name_t *o1[] = {apex.n};
  dns_rdataset_t *ss[] = {&s1};
  // No added set is wanted here, hence the null. The SOA set s1 is used a second time, which is
  // why it stays bound until the end of the test.
  ASSERT_EQ(dns_ncache_addsets(db, node, 28, 1000, 3600, dns_trust_answer, 1, o1, ss, nullptr), QEL_R_SUCCESS);
  EXPECT_EQ(dns_db_findrdataset(db, node, nullptr, 28, 0, 1001, &neg, nullptr), DNS_R_NCACHENXRRSET);
  EXPECT_EQ(neg.covers, 28);
  dns_rdataset_disassociate(&neg);
  dns_db_detachnode(db, &node);
  // The same entry is reached by a lookup by name as by the node above, and the type 1 data stored
  // beside it still answers.
  EXPECT_EQ(find("www.example.", 28, 1001), DNS_R_NCACHENXRRSET);
  EXPECT_EQ(find("www.example.", 1, 1001), QEL_R_SUCCESS);
  // A positive AAAA of at least that trust replaces the negative entry.
  put("www.example.", 28, "::1");
  // The negative entry was stored with dns_trust_answer, the trust put uses too, so equal trust is
  // enough to replace it.
  EXPECT_EQ(find("www.example.", 28, 1001), QEL_R_SUCCESS);
  dns_rdataset_disassociate(&s1);
  dns_rdataset_disassociate(&s2);
  dns_db_detach(&db);
}

#include <dns/cache.h>
#include <qel/taskmgr.h>
#include <qel/timer.h>

#include <chrono>
#include <ctime>
#include <thread>

TEST(CacheCleaning, RunsOnTheCachesTaskAndTimer) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  qel_taskmgr_t *taskmgr = nullptr;
  ASSERT_EQ(qel_taskmgr_create(mctx, 2, 0, &taskmgr), QEL_R_SUCCESS);
  qel_timermgr_t *timermgr = nullptr;
  // The timers run on virtual time that the test moves itself, so no real waiting for the cleaning
  // interval is needed.
  ASSERT_EQ(qel_timermgr_createvirtual(mctx, nullptr, &timermgr), QEL_R_SUCCESS);
  dns_cache_t *cache = nullptr;
  ASSERT_EQ(dns_cache_create3(mctx, mctx, taskmgr, timermgr, 1, "c", "rbt", 0, nullptr, &cache), QEL_R_SUCCESS);
  dns_db_t *db = nullptr;
  dns_cache_attachdb(cache, &db);
  // Cleaning from the timer is not handed a time by the test, so the records are dated by the real
  // clock: stored 100 seconds ago with a TTL of 10, they ended 90 seconds ago.
  std::uint32_t past = (std::uint32_t)time(nullptr) - 100;
  for (int i = 0; i < 600; ++i)
    ASSERT_EQ(addrr(mctx, db, nullptr, ("n" + std::to_string(i) + ".").c_str(), 1, "10.0.0.1", 10,
                    dns_trust_answer, past),
              QEL_R_SUCCESS);
  EXPECT_EQ(dns_db_nodecount(db), 600u);
  dns_cache_setcleaninginterval(cache, 30);
  qel_interval_t step;
  // One second more than the interval of 30 makes the cleaning timer due.
  qel_interval_set(&step, 31, 0);
  qel_timermgr_advance(timermgr, &step);
  // The cleaning runs on the task manager's threads and not inside the advance call, so the count
  // has to be waited for. All 600 nodes must go, not just the data in them.
  EXPECT_TRUE(qeltest::eventually([&] { return dns_db_nodecount(db) == 0; }));
  dns_db_detach(&db);
  // The cache was created with both managers and goes before them. The memory context everything
  // was made from goes last.
  dns_cache_detach(&cache);
  qel_taskmgr_destroy(&taskmgr);
  qel_timermgr_destroy(&timermgr);
  qel_mem_destroy(&mctx);
}

#include <dns/stats.h>

TEST_F(cachefix, RrsetStatsFollowAddsExpiryAndFlush) {
  dns_db_t *db = nullptr;
  dns_cache_attachdb(cache, &db);
  // The counters are borrowed from the database and not released here, so they are read only while
  // db is attached.
  dns_stats_t *st = dns_db_getrrsetstats(db);
  ASSERT_NE(st, nullptr);
  put("a.example.", 1, "10.0.0.1", 10);
  put("b.example.", 1, "10.0.0.2");
  put("b.example.", 1, "10.0.0.3");  // replaces: still one set
  put("b.example.", 65280, "\\# 1 00");
  // Two type 1 sets are counted, one at each name. The set of type 65280 does not get a counter
  // under its own number but is counted with the other types.
  EXPECT_EQ(dns_rdatasetstats_get(st, DNS_RDATASTATSTYPE_VALUE(1, 0)), 2u);
  EXPECT_EQ(dns_rdatasetstats_get(st, DNS_RDATASTATSTYPE_VALUE(0, DNS_RDATASTATSTYPE_ATTR_OTHERTYPE)), 1u);
  // The set at a.example. ended at 1010, so cleaning at 1011 removes it and the type 1 count falls
  // from 2 to 1.
  EXPECT_EQ(dns_cache_clean(cache, 1011), 1u);
  EXPECT_EQ(dns_rdatasetstats_get(st, DNS_RDATASTATSTYPE_VALUE(1, 0)), 1u);
  // The flush drops both sets of b.example., so the type 1 count and the count for other types
  // both reach zero.
  ASSERT_EQ(dns_cache_flushname(cache, tname("b.example.").n), QEL_R_SUCCESS);
  EXPECT_EQ(dns_rdatasetstats_get(st, DNS_RDATASTATSTYPE_VALUE(1, 0)), 0u);
  EXPECT_EQ(dns_rdatasetstats_get(st, DNS_RDATASTATSTYPE_VALUE(0, DNS_RDATASTATSTYPE_ATTR_OTHERTYPE)), 0u);
  dns_db_detach(&db);
  dns_db_t *zone = nullptr;
  ASSERT_EQ(dns_db_create(mctx, "rbt", tname("z.").n, dns_dbtype_zone, 1, 0, nullptr, &zone), QEL_R_SUCCESS);
  // A zone database keeps no such counters and returns null, so callers have to check before use.
  EXPECT_EQ(dns_db_getrrsetstats(zone), nullptr);
  dns_db_detach(&zone);
}

#include <dns/message.h>

TEST_F(cachefix, NegativeEntryFromAResponse) {
  // A name error from an authoritative server: SOA (TTL 900, minimum 120) in the authority section.
  std::vector<unsigned char> wire = {0x12, 0x34, 0x84, 0x03, 0, 1, 0, 0, 0, 1, 0, 0};
  auto putname = [&](std::initializer_list<const char *> labels) {
    for (const char *l : labels) {
      wire.push_back((unsigned char)std::strlen(l));
      wire.insert(wire.end(), l, l + std::strlen(l));
    }
    wire.push_back(0);
  };
  putname({"nx", "example"});
  wire.insert(wire.end(), {0, 1, 0, 1});
  putname({"example"});
  std::vector<unsigned char> rdata;
  // putname appends to wire, so the message so far is parked in rdata while the SOA data is built
  // in wire. The second swap puts both back, and the record's length is then known.
  std::swap(rdata, wire);
  putname({"ns", "example"});
  putname({"hm", "example"});
  for (std::uint32_t v : {7u, 3600u, 600u, 86400u, 120u})
    for (int k = 3; k >= 0; --k) wire.push_back((unsigned char)(v >> (8 * k)));
  std::swap(rdata, wire);
  // The TTL bytes 0x03 0x84 make 900. The high byte of the length is fixed at 0, which holds while
  // the data stays under 256 bytes: two names of 12 bytes and five numbers of 4 make 44.
  wire.insert(wire.end(), {0, 6, 0, 1, 0, 0, 0x03, 0x84, 0, (unsigned char)rdata.size()});
  wire.insert(wire.end(), rdata.begin(), rdata.end());
  dns_message_t *msg = nullptr;
  ASSERT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg), QEL_R_SUCCESS);
  qel_buffer_t b;
  qel_buffer_init(&b, wire.data(), (unsigned int)wire.size());
  // A freshly set up buffer counts as empty, so the bytes already in wire must be marked as used
  // before the parser can read them.
  qel_buffer_add(&b, (unsigned int)wire.size());
  ASSERT_EQ(dns_message_parse(msg, &b, 0), QEL_R_SUCCESS);
  dns_db_t *db = nullptr;
  dns_cache_attachdb(cache, &db);
  dns_dbnode_t *node = nullptr;
  ASSERT_EQ(dns_db_findnode(db, tname("nx.example.").n, true, &node), QEL_R_SUCCESS);
  dns_rdataset_t added;
  dns_rdataset_init(&added);
  ASSERT_EQ(dns_ncache_add(msg, db, node, 0, 1000, 86400, &added), QEL_R_SUCCESS);
  // min(900, 120, 86400) = 120: the SOA minimum wins over the TTL of its record and the given
  // maximum.
  EXPECT_EQ(added.ttl, 120u);
  // Both come from the message header: 0x84 has the authoritative bit set, which gives the trust,
  // and the response code 3 makes this a name error.
  EXPECT_EQ(added.trust, dns_trust_authanswer);
  EXPECT_NE(added.attributes & DNS_RDATASETATTR_NXDOMAIN, 0u);
  dns_rdataset_disassociate(&added);
  dns_db_detachnode(db, &node);
  EXPECT_EQ(dns_db_find(db, tname("nx.example.").n, nullptr, 1, 0, 1001, nullptr, nullptr, nullptr, nullptr),
            DNS_R_NCACHENXDOMAIN);
  dns_db_detach(&db);
  dns_message_destroy(&msg);
}

TEST_F(cachefix, ConcurrentReadersWritersAndCleaning) {
  dns_cache_setcachesize(cache, 200000);
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      dns_db_t *db = nullptr;
      dns_cache_attachdb(cache, &db);
      // Since 7 and 300 share no factor, a writer meets all 300 names in its first 300 rounds and
      // then 100 of them again. TTLs run from 1 to 5, trust from 1 to 9 and the time from 1000 to
      // 1007, so sets replace, lose to and outlive one another.
      for (int i = 0; i < 400; ++i) {
        std::string n = "n" + std::to_string((i * 7 + t) % 300) + ".example.";
        (void)addrr(mctx, db, nullptr, n.c_str(), 1, "10.0.0.1", 1 + i % 5, (dns_trust_t)(1 + i % 9), 1000 + i / 50);
      }
      dns_db_detach(&db);
    });
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      while (!stop.load()) {
        dns_rdataset_t set;
        dns_rdataset_init(&set);
        // Each reader keeps to one name: n0, n13, n26 or n39.
        std::string n = "n" + std::to_string(t * 13 % 300) + ".example.";
        qel_result_t r = find(n.c_str(), 1, 1003, &set);
        EXPECT_TRUE(r == QEL_R_SUCCESS || r == QEL_R_NOTFOUND || r == DNS_R_DELEGATION) << r;
        // Whether a set was bound is asked of the set itself, not derived from the result. A bound
        // set must hold exactly one record, however the writers and the cleaner interleave.
        if (dns_rdataset_isassociated(&set)) {
          EXPECT_EQ(records(&set).size(), 1u);
          dns_rdataset_disassociate(&set);
        }
      }
    });
  std::thread cleaner([&] {
    while (!stop.load()) {
      (void)dns_cache_clean(cache, 1004);
      (void)dns_cache_flushnode(cache, tname("n1.example.").n, false);
    }
  });
  // The four writers end by themselves and are joined first. The readers and the cleaner loop
  // until stop is set, so joining one of them earlier would hang.
  for (int t = 0; t < 4; ++t) ts[t].join();
  stop = true;
  for (std::size_t t = 4; t < ts.size(); ++t) ts[t].join();
  cleaner.join();
}

TEST_F(cachefix, WildcardAnswerKeepsItsProofs) {
  dns_db_t *db = nullptr;
  dns_cache_attachdb(cache, &db);
  // A message name with the NSEC that shows host.w.example. absent, and its RRSIG.
  trdata a(mctx, 1, "10.0.0.9"), nsec(mctx, 47, "z.example. A RRSIG NSEC"),
      sig(mctx, 46, "NSEC 13 3 300 20300101000000 20200101000000 1 example. AAAA");
  dns_rdatalist_t la, ln, ls;
  for (auto *l : {&la, &ln, &ls}) {
    dns_rdatalist_init(l);
    l->rdclass = 1;
    l->ttl = 300;
  }
  la.type = 1;
  ln.type = 47;
  ls.type = 46;
  // A signature set must name the type it signs. This is what ties the RRSIG to the NSEC.
  ls.covers = 47;
  dns_rdatalist_append(&la, &a.rd);
  dns_rdatalist_append(&ln, &nsec.rd);
  dns_rdatalist_append(&ls, &sig.rd);
  dns_rdataset_t sa, sn, ss;
  for (auto *s : {&sa, &sn, &ss}) dns_rdataset_init(s);
  ASSERT_EQ(dns_rdatalist_tordataset(&la, &sa), QEL_R_SUCCESS);
  ASSERT_EQ(dns_rdatalist_tordataset(&ln, &sn), QEL_R_SUCCESS);
  ASSERT_EQ(dns_rdatalist_tordataset(&ls, &ss), QEL_R_SUCCESS);
  tname proof("*.w.example."), host("host.w.example.");
  // The two sets are linked to the name by hand, as a parsed message would have them, so that
  // dns_rdataset_addnoqname can find the NSEC and its signature there.
  proof.n->list.head = &sn;
  sn.link.next = &ss;
  proof.n->list.tail = &ss;
  ASSERT_EQ(dns_rdataset_addnoqname(&sa, proof.n), QEL_R_SUCCESS);
  sa.trust = dns_trust_secure;
  dns_dbnode_t *node = nullptr;
  ASSERT_EQ(dns_db_findnode(db, host.n, true, &node), QEL_R_SUCCESS);
  ASSERT_EQ(dns_db_addrdataset(db, node, nullptr, 1000, &sa, 0, nullptr), QEL_R_SUCCESS);
  dns_db_detachnode(db, &node);
  // The hand-made list is taken apart once the answer is stored, so the proof read below has to
  // come from the cache.
  proof.n->list.head = proof.n->list.tail = nullptr;

  // The cached answer gives the proof back while it lives.
  dns_rdataset_t got;
  dns_rdataset_init(&got);
  ASSERT_EQ(find("host.w.example.", 1, 1001, &got), QEL_R_SUCCESS);
  EXPECT_NE(got.attributes & DNS_RDATASETATTR_NOQNAME, 0u);
  EXPECT_EQ(got.attributes & DNS_RDATASETATTR_CLOSEST, 0u);
  // The name starts with another value, so reading *.w.example afterwards shows that the call has
  // set it.
  tname owner("x.");
  dns_rdataset_t neg, negsig;
  dns_rdataset_init(&neg);
  dns_rdataset_init(&negsig);
  ASSERT_EQ(dns_rdataset_getnoqname(&got, owner.n, &neg, &negsig), QEL_R_SUCCESS);
  EXPECT_EQ(text(owner.n), "*.w.example");
  EXPECT_EQ(neg.type, 47);
  EXPECT_EQ(records(&neg), (std::vector<std::string>{"z.example. A RRSIG NSEC"}));
  EXPECT_EQ(negsig.type, 46);
  EXPECT_EQ(negsig.covers, 47);
  // Only the one kind of proof was added, so this finds nothing. It must also leave neg and negsig
  // as they are, since neg is read again below.
  EXPECT_EQ(dns_rdataset_getclosest(&got, owner.n, &neg, &negsig), QEL_R_NOTFOUND);
  dns_rdataset_disassociate(&got);
  // The proof outlives the handle it came from.
  EXPECT_EQ(records(&neg).size(), 1u);
  dns_rdataset_disassociate(&neg);
  dns_rdataset_disassociate(&negsig);
  // An answer stored without a proof has none.
  put("www.example.", 1, "10.0.0.1");
  ASSERT_EQ(find("www.example.", 1, 1001, &got), QEL_R_SUCCESS);
  EXPECT_EQ(dns_rdataset_getnoqname(&got, owner.n, &neg, &negsig), QEL_R_NOTFOUND);
  dns_rdataset_disassociate(&got);
  for (auto *s : {&sa, &sn, &ss}) dns_rdataset_disassociate(s);
  dns_db_detach(&db);
}

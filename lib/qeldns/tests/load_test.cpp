// Loading databases from master files: text and raw, the NSEC3 tree, failed
// loads, root hints from a file, the cache's dump file.
#include "dbtest_util.h"

#include <dns/cache.h>
#include <dns/callbacks.h>
#include <dns/dbiterator.h>
#include <dns/masterdumpdb.h>
#include <dns/rdataslab.h>
#include <dns/rootns.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <vector>
#include <unistd.h>

using namespace dbtest;

// Text loads of at least this many bytes are staged (the loader's own).
extern std::size_t dns__master_stagedmin;
extern std::size_t dns__db_mergeapart;
// Raw files of at least this many bytes are read on threads (the loader's own),
// and loads that expect this many bytes take room for their slabs at once.
extern std::size_t dns__master_rawpipedmin;
extern std::size_t dns__db_roomfrom;

namespace {

struct loadfix : ::testing::Test {
  qel_mem_t *mctx = nullptr;
  std::string dir;
  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    char tmpl[] = "/tmp/dbloadXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf " + dir;
    (void)system(cmd.c_str());
    qel_mem_destroy(&mctx);
  }
  std::string write(const std::string &name, const std::string &text) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  dns_db_t *zone(const char *origin = "example.") {
    dns_db_t *db = nullptr;
    EXPECT_EQ(dns_db_create(mctx, "rbt", tname(origin).n, dns_dbtype_zone, 1, 0, nullptr, &db), QEL_R_SUCCESS);
    return db;
  }
  // The database's raw dump.
  std::string rawimage(dns_db_t *db) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    dns_masterrawheader_t h;
    dns_master_initrawheader(&h);
    EXPECT_EQ(dns_master_dumptostream3(mctx, db, nullptr, &dns_master_style_default, dns_masterformat_raw, &h, f),
              QEL_R_SUCCESS);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
  }
  std::string dump(dns_db_t *db) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    EXPECT_EQ(dns_master_dumptostream(mctx, db, nullptr, &dns_master_style_full, f), QEL_R_SUCCESS);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
  }
  // A raw image loaded on the loading thread alone and through the reader's
  // own thread: both give one zone, whose dump is returned.
  std::string rawdump_bothways(const std::string &image) {
    const std::size_t saved = dns__master_rawpipedmin;
    std::string dumps[2];
    for (int threads = 0; threads < 2; ++threads) {
      dns__master_rawpipedmin = threads ? 0 : ~(std::size_t)0;
      dns_db_t *db = zone();
      EXPECT_EQ(dns_db_load2(db, write("t.raw", image).c_str(), dns_masterformat_raw), QEL_R_SUCCESS) << threads;
      dumps[threads] = dump(db);
      dns_db_detach(&db);
    }
    dns__master_rawpipedmin = saved;
    EXPECT_EQ(dumps[1], dumps[0]);
    return dumps[0];
  }
};

const char *kZone =
    "$TTL 300\n"
    "@ IN SOA ns hm 5 3600 600 86400 300\n"
    "  IN NS ns\n"
    "ns IN A 192.0.2.1\n"
    "www IN A 192.0.2.2\n"
    "    IN A 192.0.2.3\n"
    "2vptu5timamqttgl4luu9kg21e0aor3s IN NSEC3 1 0 0 - 2T7B4G4VSA5SMI47K61MV5BV1A22BOJR A\n"
    "$INCLUDE more.db\n";

}  // namespace

TEST_F(loadfix, TextAndRawLoadsAndTheNsec3Tree) {
  write("more.db", "extra 60 IN TXT \"included\"\n");
  std::string path = write("example.db", kZone);
  dns_db_t *db = zone();
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);  // $INCLUDE names are relative to the working directory
  EXPECT_EQ(dns_db_load(db, path.c_str()), DNS_R_SEENINCLUDE);
  ASSERT_EQ(chdir(cwd), 0);
  std::uint32_t serial = 0;
  ASSERT_EQ(dns_db_getsoaserial(db, nullptr, &serial), QEL_R_SUCCESS);
  EXPECT_EQ(serial, 5u);
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  ASSERT_EQ(dns_db_find(db, tname("www.example.").n, nullptr, 1, 0, 0, nullptr, nullptr, &set, nullptr),
            QEL_R_SUCCESS);
  EXPECT_EQ(dns_rdataset_count(&set), 2u);
  dns_rdataset_disassociate(&set);
  EXPECT_EQ(dns_db_find(db, tname("extra.example.").n, nullptr, 16, 0, 0, nullptr, nullptr, nullptr, nullptr),
            QEL_R_SUCCESS);
  dns_dbnode_t *node = nullptr;
  EXPECT_EQ(dns_db_findnsec3node(db, tname("2vptu5timamqttgl4luu9kg21e0aor3s.example.").n, false, &node),
            QEL_R_SUCCESS);
  dns_db_detachnode(db, &node);
  EXPECT_EQ(dns_db_findnode(db, tname("2vptu5timamqttgl4luu9kg21e0aor3s.example.").n, false, &node), QEL_R_NOTFOUND);

  // Raw, both versions, reads back equal.
  std::string text = dump(db);
  for (unsigned flags : {DNS_MASTERRAW_COMPAT, 0u}) {
    std::string raw = dir + "/example.raw";
    FILE *f = fopen(raw.c_str(), "wb");
    dns_masterrawheader_t h;
    dns_master_initrawheader(&h);
    h.flags = flags;
    ASSERT_EQ(dns_master_dumptostream3(mctx, db, nullptr, &dns_master_style_default, dns_masterformat_raw, &h, f),
              QEL_R_SUCCESS);
    fclose(f);
    dns_db_t *copy = zone();
    EXPECT_EQ(dns_db_load2(copy, raw.c_str(), dns_masterformat_raw), QEL_R_SUCCESS);
    EXPECT_EQ(dump(copy), text) << flags;
    dns_db_detach(&copy);
  }
  dns_db_detach(&db);
}

// Slab blocks grow from a small first one: a set larger than the next block
// (a long TXT record early in a file) gets room of its size, from text and raw.
TEST_F(loadfix, SetsLargerThanTheNextSlabBlock) {
  std::string text = "$TTL 300\n@ IN SOA ns hm 5 3600 600 86400 300\n  IN NS ns\nns IN A 192.0.2.1\n";
  const std::vector<int> strings = {3, 12, 60, 250};  // of 250 bytes each: 754 to 63 KiB of data
  for (int n : strings) {
    text += "t" + std::to_string(n) + " IN TXT";
    for (int i = 0; i < n; ++i) text += " \"" + std::string(250, 'a' + i % 26) + "\"";
    text += "\n";
  }
  dns_db_t *db = zone();
  ASSERT_EQ(dns_db_load(db, write("big.db", text).c_str()), QEL_R_SUCCESS);
  dns_db_t *copy = zone();
  ASSERT_EQ(dns_db_load2(copy, write("big.raw", rawimage(db)).c_str(), dns_masterformat_raw), QEL_R_SUCCESS);
  for (dns_db_t *d : {db, copy}) {
    for (int n : strings) {
      dns_rdataset_t set;
      dns_rdataset_init(&set);
      std::string owner = "t" + std::to_string(n) + ".example.";
      ASSERT_EQ(dns_db_find(d, tname(owner.c_str()).n, nullptr, 16, 0, 0, nullptr, nullptr, &set, nullptr),
                QEL_R_SUCCESS);
      ASSERT_EQ(dns_rdataset_first(&set), QEL_R_SUCCESS);
      dns_rdata_t rd;
      dns_rdata_init(&rd);
      dns_rdataset_current(&set, &rd);
      ASSERT_EQ(rd.length, 251u * n) << owner;
      for (int i = 0; i < n; ++i) ASSERT_EQ(rd.data[251 * i + 250], 'a' + i % 26) << owner << " string " << i;
      dns_rdataset_disassociate(&set);
    }
  }
  dns_db_detach(&copy);
  dns_db_detach(&db);
}

TEST_F(loadfix, FailedLoadLeavesTheDatabaseEmpty) {
  std::string path = write("bad.db", "$TTL 300\n@ IN SOA ns hm 5 3600 600 86400 300\nwww IN A not-an-address\n");
  dns_db_t *db = zone();
  qel_result_t r = dns_db_load(db, path.c_str());
  EXPECT_NE(r, QEL_R_SUCCESS);
  EXPECT_NE(r, DNS_R_SEENINCLUDE);
  std::uint32_t serial;
  EXPECT_EQ(dns_db_getsoaserial(db, nullptr, &serial), QEL_R_NOTFOUND);
  EXPECT_NE(dns_db_load(db, (dir + "/missing.db").c_str()), QEL_R_SUCCESS);
  dns_db_detach(&db);
}

// A load staged with its sets added on several threads gives the database
// one thread gives: names in no order and in two cases, one owner's sets far
// apart, NSEC3 owners, the shards' lists merged on threads; and a failure
// late in such a load leaves it empty.
TEST_F(loadfix, StagedLoadOnShardsGivesTheSameDatabase) {
  std::string text = "$TTL 300\n@ IN SOA ns hm 5 3600 600 86400 300\n@ IN NS ns\nns IN A 192.0.2.1\n";
  constexpr int kNames = 6000;
  for (int k = 0; k < kNames; ++k) {
    const int i = (int)(((long)k * 4099) % kNames);
    text += (i % 7 ? "n" : "N") + std::to_string(i) + " IN A 192.0.2." + std::to_string(i % 250) + "\n";
    if (i % 50 == 0)
      text += "n" + std::to_string((i + 3000) % kNames) + " IN TXT \"later " + std::to_string(i) + "\"\n";
    if (i % 300 == 0)
      text += std::string(i % 600 ? "2VPTU" : "2vptu") + std::to_string(100000 + i) +
              "imamqttgl4luu9kg21e0aor3s IN NSEC3 1 0 0 - 2T7B4G4VSA5SMI47K61MV5BV1A22BOJR A\n";
  }
  const std::size_t saved = dns__master_stagedmin, savedapart = dns__db_mergeapart;
  dns__db_mergeapart = 0;
  std::string dumps[2];
  for (int staged = 0; staged < 2; ++staged) {
    dns__master_stagedmin = staged ? 0 : ~(std::size_t)0;
    dns_db_t *db = zone();
    EXPECT_EQ(dns_db_load(db, write("s.db", text).c_str()), QEL_R_SUCCESS);
    dumps[staged] = dump(db);
    dns_dbnode_t *node = nullptr;
    EXPECT_EQ(dns_db_findnsec3node(db, tname("2vptu100300imamqttgl4luu9kg21e0aor3s.example.").n, false, &node),
              QEL_R_SUCCESS);
    if (node != nullptr) dns_db_detachnode(db, &node);
    dns_db_detach(&db);
  }
  EXPECT_EQ(dumps[1], dumps[0]);
  EXPECT_NE(dumps[0].find("later 50"), std::string::npos);

  dns__master_stagedmin = 0;
  dns_db_t *db = zone();
  EXPECT_EQ(dns_db_load(db, write("f.db", text + "n17 IN CNAME ns\n").c_str()), DNS_R_CNAMEANDOTHER);
  EXPECT_EQ(dns_db_find(db, tname("n1.example.").n, nullptr, 1, 0, 0, nullptr, nullptr, nullptr, nullptr),
            DNS_R_NXDOMAIN);
  dns_db_detach(&db);
  dns__master_stagedmin = saved;
  dns__db_mergeapart = savedapart;
}

TEST_F(loadfix, RootHintsFromAFile) {
  std::string path = write("hints",
                           ". 518400 IN NS a.root.test.\n"
                           ". 518400 IN NS b.root.test.\n"
                           ". 518400 IN SOA a.root.test. hm. 1 2 3 4 5\n"
                           "a.root.test. 518400 IN A 192.0.2.1\n"
                           "b.root.test. 518400 IN AAAA 2001:db8::1\n"
                           "b.root.test. 518400 IN TXT \"not an address\"\n"
                           "other.test. 518400 IN A 192.0.2.99\n");
  dns_db_t *db = nullptr;
  ASSERT_EQ(dns_rootns_create(mctx, 1, path.c_str(), &db), QEL_R_SUCCESS);
  EXPECT_EQ(dns_db_find(db, dns_rootname, nullptr, 2, 0, 0, nullptr, nullptr, nullptr, nullptr), QEL_R_SUCCESS);
  EXPECT_EQ(dns_db_find(db, tname("a.root.test.").n, nullptr, 1, 0, 0, nullptr, nullptr, nullptr, nullptr),
            QEL_R_SUCCESS);
  EXPECT_EQ(dns_db_find(db, tname("b.root.test.").n, nullptr, 16, 0, 0, nullptr, nullptr, nullptr, nullptr),
            DNS_R_NXRRSET);
  EXPECT_EQ(dns_db_find(db, tname("other.test.").n, nullptr, 1, 0, 0, nullptr, nullptr, nullptr, nullptr),
            DNS_R_NXDOMAIN);
  EXPECT_EQ(dns_db_find(db, dns_rootname, nullptr, 6, 0, 0, nullptr, nullptr, nullptr, nullptr), DNS_R_NXRRSET);
  dns_db_detach(&db);
  EXPECT_NE(dns_rootns_create(mctx, 1, (dir + "/nohints").c_str(), &db), QEL_R_SUCCESS);
  EXPECT_EQ(db, nullptr);
}

TEST_F(loadfix, CacheDumpLoadsBack) {
  dns_cache_t *cache = nullptr;
  ASSERT_EQ(dns_cache_create3(mctx, mctx, nullptr, nullptr, 1, "c", "rbt", 0, nullptr, &cache), QEL_R_SUCCESS);
  dns_db_t *db = nullptr;
  dns_cache_attachdb(cache, &db);
  ASSERT_EQ(addrr(mctx, db, nullptr, "www.example.", 1, "192.0.2.5", 3600, dns_trust_answer), QEL_R_SUCCESS);
  dns_db_detach(&db);
  std::string file = dir + "/cache.db";
  ASSERT_EQ(dns_cache_setfilename(cache, file.c_str()), QEL_R_SUCCESS);
  ASSERT_EQ(dns_cache_dump(cache), QEL_R_SUCCESS);
  ASSERT_EQ(dns_cache_flush(cache), QEL_R_SUCCESS);
  ASSERT_EQ(dns_cache_load(cache), QEL_R_SUCCESS);
  dns_cache_attachdb(cache, &db);
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  ASSERT_EQ(dns_db_find(db, tname("www.example.").n, nullptr, 1, 0, 0, nullptr, nullptr, &set, nullptr),
            QEL_R_SUCCESS);
  EXPECT_EQ(records(&set), (std::vector<std::string>{"192.0.2.5"}));
  EXPECT_GE(set.ttl, 3590u);
  dns_rdataset_disassociate(&set);
  dns_db_detach(&db);
  dns_cache_detach(&cache);
}

// CNAME beside other data is refused whichever line comes first, at the apex
// too; its signatures and NSEC may stand beside it.
TEST_F(loadfix, CnameBesideOtherDataAnywhereInTheFile) {
  const std::string head = "$TTL 300\n@ IN SOA ns hm 5 3600 600 86400 300\n@ IN NS ns\nns IN A 192.0.2.1\n";
  const struct {
    const char *tail;
    qel_result_t result;
  } cases[] = {
      {"www IN A 192.0.2.2\nx IN A 192.0.2.3\nwww IN CNAME ns\n", DNS_R_CNAMEANDOTHER},
      {"www IN CNAME ns\nx IN A 192.0.2.3\nwww IN A 192.0.2.2\n", DNS_R_CNAMEANDOTHER},
      {"x IN A 192.0.2.3\n@ IN CNAME ns\n", DNS_R_CNAMEANDOTHER},
      {"www IN CNAME ns\nx IN A 192.0.2.3\nwww IN NS ns\n", DNS_R_CNAMEANDOTHER},
      {"www IN TXT \"t\"\nx IN A 192.0.2.3\nwww IN CNAME ns\n", DNS_R_CNAMEANDOTHER},
      {"www IN DNAME ns\nx IN A 192.0.2.3\nwww IN CNAME ns\n", DNS_R_CNAMEANDOTHER},
      {"www IN CNAME ns\nx IN A 192.0.2.3\nwww IN NSEC x A\n"
       "www IN RRSIG CNAME 8 2 300 20300101000000 20200101000000 1 example. AAAA\n",
       QEL_R_SUCCESS},
  };
  // On one thread, and staged with the sets added on several.
  const std::size_t saved = dns__master_stagedmin;
  for (std::size_t stagedmin : {~(std::size_t)0, (std::size_t)0})
    for (auto &c : cases) {
      dns__master_stagedmin = stagedmin;
      std::string path = write("c.db", head + c.tail);
      dns_db_t *db = zone();
      EXPECT_EQ(dns_db_load(db, path.c_str()), c.result) << c.tail << (stagedmin == 0 ? " staged" : "");
      dns_db_detach(&db);
    }
  dns__master_stagedmin = saved;

  // Raw: two dumps, one with the A and one with the CNAME, in one file.
  auto rawof = [&](const std::string &tail) {
    dns_db_t *db = zone();
    EXPECT_EQ(dns_db_load(db, write("r.db", head + tail).c_str()), QEL_R_SUCCESS);
    std::string s = rawimage(db);
    dns_db_detach(&db);
    return s;
  };
  std::string raw = rawof("www IN A 192.0.2.2\n"), other = rawof("www IN CNAME ns\n");
  raw += other.substr(24);  // without the second header (version 1)
  std::ofstream(dir + "/c.raw", std::ios::binary) << raw;
  dns_db_t *db = zone();
  EXPECT_EQ(dns_db_load2(db, (dir + "/c.raw").c_str(), dns_masterformat_raw), DNS_R_CNAMEANDOTHER);
  dns_db_detach(&db);
}

namespace {

// Names and their order as the database's iterator gives them.
std::vector<std::string> walk(dns_db_t *db, bool forward) {
  std::vector<std::string> out;
  dns_dbiterator_t *it = nullptr;
  EXPECT_EQ(dns_db_createiterator(db, 0, &it), QEL_R_SUCCESS);
  tname n(".");
  for (qel_result_t r = forward ? dns_dbiterator_first(it) : dns_dbiterator_last(it); r == QEL_R_SUCCESS;
       r = forward ? dns_dbiterator_next(it) : dns_dbiterator_prev(it)) {
    EXPECT_EQ(dns_dbiterator_current(it, nullptr, n.n), QEL_R_SUCCESS);
    out.push_back(text(n.n));
  }
  dns_dbiterator_destroy(&it);
  return out;
}

}  // namespace

// A zone past the first size of the load's node index and many slab blocks,
// its names in no order, one owner's sets far apart in the file: the same
// data in canonical order both ways, and the order holds through changes.
// (Over 8 MiB of text: read into room of huge pages, the trie built on threads.)
TEST_F(loadfix, LargeZoneInAnyOrder) {
  constexpr int kNames = 40000;
  std::string text = "$TTL 300\n@ IN SOA ns hm 5 3600 600 86400 300\n@ IN NS ns\nns IN A 192.0.2.1\n";
  text += "split IN A 192.0.2.9\n";
  std::vector<int> order(kNames);
  for (int i = 0; i < kNames; ++i) order[i] = (int)(((long)i * 7919) % kNames);  // a permutation
  for (int i : order)
    text += "h" + std::to_string(i) + ".d" + std::to_string(i % 97) + " IN TXT \"" + std::string(i % 200, 'x') + "\" \"" +
            std::string(200 - i % 200, 'y') + "\"\n";
  ASSERT_GT(text.size(), (std::size_t)8 << 20);
  text += "split IN TXT \"later\"\nsplit IN A 192.0.2.10\nSPLIT IN MX 10 ns\n";
  dns_db_t *db = zone();
  qel_result_t lr = dns_db_load(db, write("big.db", text).c_str());
  EXPECT_EQ(lr, QEL_R_SUCCESS) << dns_result_totext(lr);

  auto names = walk(db, true);
  ASSERT_EQ(names.size(), (size_t)kNames + 3);  // apex, ns, split and the hosts
  for (size_t i = 1; i < names.size(); ++i)
    ASSERT_LT(dns_name_compare(tname(names[i - 1]).n, tname(names[i]).n), 0) << names[i - 1] << " " << names[i];
  auto back = walk(db, false);
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, names);
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  ASSERT_EQ(dns_db_find(db, tname("split.example.").n, nullptr, 1, 0, 0, nullptr, nullptr, &set, nullptr),
            QEL_R_SUCCESS);
  EXPECT_EQ(dns_rdataset_count(&set), 2u);  // merged across the file
  dns_rdataset_disassociate(&set);
  EXPECT_EQ(dns_db_find(db, tname("split.example.").n, nullptr, 16, 0, 0, nullptr, nullptr, nullptr, nullptr),
            QEL_R_SUCCESS);
  EXPECT_EQ(dns_db_find(db, tname("split.example.").n, nullptr, 15, 0, 0, nullptr, nullptr, nullptr, nullptr),
            QEL_R_SUCCESS);  // the same node in another case
  EXPECT_EQ(dns_db_find(db, tname("h4999.d52.example.").n, nullptr, 16, 0, 0, nullptr, nullptr, nullptr, nullptr),
            QEL_R_SUCCESS);

  // A name emptied, one added: the walk skips the first and finds the second.
  dns_dbversion_t *ver = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &ver), QEL_R_SUCCESS);
  dns_dbnode_t *node = nullptr;
  ASSERT_EQ(dns_db_findnode(db, tname("h10.d10.example.").n, false, &node), QEL_R_SUCCESS);
  EXPECT_EQ(dns_db_deleterdataset(db, node, ver, 16, 0), QEL_R_SUCCESS);
  dns_db_detachnode(db, &node);
  EXPECT_EQ(addrr(mctx, db, ver, "h10a.d10.example.", 1, "192.0.2.77"), QEL_R_SUCCESS);
  dns_db_closeversion(db, &ver, true);
  auto canonical = [](const std::string &a, const std::string &b) {
    return dns_name_compare(tname(a).n, tname(b).n) < 0;
  };
  auto at = std::find(names.begin(), names.end(), "h10.d10.example");
  ASSERT_NE(at, names.end());
  names.erase(at);
  auto place = [&](const std::string &n) { names.insert(std::lower_bound(names.begin(), names.end(), n, canonical), n); };
  place("h10a.d10.example");
  auto after = walk(db, true);
  EXPECT_EQ(after, names);
  back = walk(db, false);
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, names);

  // A second load into the same database keeps its nodes and adds the new.
  ASSERT_EQ(dns_db_load(db, write("more.db", "$TTL 300\nh1.d1 IN A 192.0.2.5\nnew IN A 192.0.2.6\n").c_str()),
            QEL_R_SUCCESS);
  place("new.example");
  EXPECT_EQ(walk(db, true), names);
  EXPECT_EQ(dns_db_find(db, tname("h1.d1.example.").n, nullptr, 16, 0, 0, nullptr, nullptr, nullptr, nullptr),
            QEL_R_SUCCESS);
  dns_db_detach(&db);
}

// A raw file of many chunks read, checked and added on threads (a dump's runs
// of names each added on a thread) gives the database one thread gives: a
// dump alone, NSEC3 owners among the others, names in two cases; a second
// dump appended, whose owners come again far from their first sets (the
// rest added on the loading thread from there). A set that cannot be added
// (in the dump's order or out of it), or a record that fails its checks,
// late in the file ends the load as on one thread, the database left empty.
// The slabs take room reserved at once, too little for them all here.
TEST_F(loadfix, RawFileOnThreadsGivesTheSameDatabase) {
  const std::string head = "$TTL 300\n@ IN SOA ns hm 5 3600 600 86400 300\n@ IN NS ns\nns IN A 192.0.2.1\n";
  std::string first = head, again = head;
  constexpr int kNames = 30000;
  for (int i = 0; i < kNames; ++i) {
    first += (i % 7 ? "n" : "N") + std::to_string(i) + " IN A 192.0.2." + std::to_string(i % 250) + "\n";
    if (i % 40 == 0) again += "n" + std::to_string(i) + " IN TXT \"again " + std::to_string(i) + "\"\n";
    if (i % 1000 == 0)
      first += "2vptu" + std::to_string(100000 + i) + "imamqttgl4luu9kg21e0aor3s IN NSEC3 1 0 0 - 2T7B4G4VSA5SMI47K61MV5BV1A22BOJR A\n";
  }
  auto rawof = [&](const std::string &text) {
    dns_db_t *db = zone();
    EXPECT_EQ(dns_db_load(db, write("r.db", text).c_str()), QEL_R_SUCCESS);
    std::string s = rawimage(db);
    dns_db_detach(&db);
    return s;
  };
  const std::string dumped = rawof(first);
  const std::string whole = dumped + rawof(again).substr(24);
  ASSERT_GT(dumped.size(), 1u << 20);  // several of the reader's chunks
  // A CNAME beside n29000's address, in the dump's order: the record put
  // right after that owner's.
  std::string cname = dumped;
  {
    const std::string extra = rawof(head + "n29000 IN CNAME ns\n");
    auto recordat = [](const std::string &image, const std::string &owner) {
      for (std::size_t off = 24; off + 6 < image.size();) {
        auto *p = reinterpret_cast<const unsigned char *>(image.data() + off);
        const std::size_t len = (std::size_t)p[0] << 24 | (std::size_t)p[1] << 16 | (std::size_t)p[2] << 8 | p[3];
        if (image.compare(off + 6, owner.size(), owner) == 0) return std::make_pair(off, len);
        off += len;
      }
      return std::make_pair(std::string::npos, std::size_t{0});
    };
    const std::string owner("\x06n29000\x07" "example", 16);  // with the root label
    const auto [at, len] = recordat(cname, owner);
    const auto [from, extralen] = recordat(extra, owner);
    ASSERT_NE(at, std::string::npos);
    ASSERT_NE(from, std::string::npos);
    ASSERT_GT(at, 1u << 19);  // past the first chunks
    cname.insert(at + len, extra, from, extralen);
  }
  // A record past the first megabyte with no records in it.
  std::string corrupt = whole;
  std::size_t late = 24;
  auto get = [&](std::size_t at, int bytes) {
    std::size_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | (unsigned char)corrupt[at + i];
    return v;
  };
  while (late < (1u << 20)) late += get(late, 4);
  const std::size_t count = late + 6 + get(late + 4, 2) + 10;
  ASSERT_NE(get(count, 4), 0u);
  corrupt.replace(count, 4, 4, '\0');
  const struct {
    std::string image;
    qel_result_t result;
  } cases[] = {
      {dumped, QEL_R_SUCCESS},
      {whole, QEL_R_SUCCESS},
      {cname, DNS_R_CNAMEANDOTHER},
      {whole + rawof(head + "n29000 IN CNAME ns\n").substr(24), DNS_R_CNAMEANDOTHER},
      {corrupt, DNS_R_BADRAW},
  };
  const std::size_t saved = dns__master_rawpipedmin, roomfrom = dns__db_roomfrom;
  dns__db_roomfrom = 0;
  for (const auto &c : cases) {
    std::string dumps[2];
    for (int threads = 0; threads < 2; ++threads) {
      dns__master_rawpipedmin = threads ? 0 : ~(std::size_t)0;
      dns_db_t *db = zone();
      EXPECT_EQ(dns_db_load2(db, write("t.raw", c.image).c_str(), dns_masterformat_raw), c.result) << threads;
      dumps[threads] = dump(db);
      dns_db_detach(&db);
    }
    EXPECT_EQ(dumps[1], dumps[0]);
    if (c.result == QEL_R_SUCCESS) {
      if (c.image.size() > dumped.size()) EXPECT_NE(dumps[0].find("again 29960"), std::string::npos);
      EXPECT_NE(dumps[0].find("2vptu129000"), std::string::npos);
    } else {
      EXPECT_EQ(dumps[0].find("n1.example."), std::string::npos);
    }
  }
  dns__master_rawpipedmin = saved;
  dns__db_roomfrom = roomfrom;
}

extern const std::size_t dns__master_rawchunk;

// Where the reader's first chunk ends matters to a dump's runs: an owner's
// sets on both sides of it are added on one thread, and names out of order
// from the second chunk on are added on the loading thread, as one thread
// would add them.
TEST_F(loadfix, RawFileRunsWhereAChunkEnds) {
  std::string text = "$TTL 300\n@ IN SOA ns hm 5 3600 600 86400 300\n@ IN NS ns\nns IN A 192.0.2.1\n";
  for (int i = 0; i < 20000; ++i) text += "n" + std::to_string(i) + " IN A 192.0.2." + std::to_string(i % 250) + "\n";
  dns_db_t *src = zone();
  ASSERT_EQ(dns_db_load(src, write("r.db", text).c_str()), QEL_R_SUCCESS);
  const std::string dumped = rawimage(src);
  dns_db_detach(&src);
  auto get = [&](std::size_t at) {
    auto *p = reinterpret_cast<const unsigned char *>(dumped.data() + at);
    return (std::size_t)p[0] << 24 | (std::size_t)p[1] << 16 | (std::size_t)p[2] << 8 | p[3];
  };
  // A record of one datum, as a raw file holds it.
  auto record = [](const std::string &owner, unsigned type, const std::string &data) {
    std::string r(4, '\0');
    auto put16 = [&r](std::size_t v) { r += (char)(v >> 8), r += (char)(v & 255); };
    put16(owner.size());
    r += owner;
    put16(1), put16(type), put16(0), put16(0), put16(300), put16(0), put16(1), put16(data.size());
    r += data;
    for (int i = 0; i < 4; ++i) r[i] = (char)(r.size() >> (24 - 8 * i));
    return r;
  };
  const std::string last("\x05zzzzz\x07" "example", 15);
  // The dump's records up to a little before the first chunk ends, then a
  // TXT set of last's that fills it exactly.
  const std::size_t end = 24 + dns__master_rawchunk;
  std::size_t cut = 24, earlier = 0;
  while (cut + get(cut) + 2000 < end) {
    if (earlier == 0 && cut > 24 + 4096) earlier = cut;  // an owner of the first chunk
    cut += get(cut);
  }
  std::string txt;
  const std::size_t fill = end - cut - record(last, 16, "").size();
  while (txt.size() < fill) {
    const std::size_t n = std::min<std::size_t>(255, fill - txt.size() - 1);
    txt += (char)n + std::string(n, 't');
  }
  const std::string head = dumped.substr(0, cut) + record(last, 16, txt);
  ASSERT_EQ(head.size(), end);
  const std::string owner = dumped.substr(earlier + 6, (unsigned char)dumped[earlier + 4] << 8 | (unsigned char)dumped[earlier + 5]);
  std::string goeson = head + record(last, 1, std::string("\xc0\x00\x02\x09", 4));
  std::string outoforder = head + record(owner, 16, std::string("\x05later", 6));
  for (int i = 0; i < 20000; ++i) {
    const std::string more = "\x0bzzzzz" + std::to_string(100000 + i) + std::string("\x07" "example", 9);
    goeson += record(more, 1, std::string("\xc0\x00\x02\x0a", 4));
    outoforder += record(more, 1, std::string("\xc0\x00\x02\x0a", 4));
  }
  for (const std::string &image : {goeson, outoforder})
    EXPECT_NE(rawdump_bothways(image).find(image == goeson ? "192.0.2.9" : "\"later\""), std::string::npos);
}

// Inside a chunk, an owner one label below the zone that comes before the one
// ahead of it only in canonical order (its letters folded, or its label a
// prefix of that one's) ends the runs there as any owner out of order does:
// an owner of the first chunk met again so late gives the database one
// thread gives, its sets on one node.
TEST_F(loadfix, RawOwnersOutOfOrderInsideAChunk) {
  std::string text = "$TTL 300\n@ IN SOA ns hm 5 3600 600 86400 300\n@ IN NS ns\nns IN A 192.0.2.1\n";
  for (int i = 0; i < 20000; ++i)
    text += (i % 7 ? "n" : "N") + std::to_string(i) + " IN A 192.0.2." + std::to_string(i % 250) + "\n";
  dns_db_t *src = zone();
  ASSERT_EQ(dns_db_load(src, write("r.db", text).c_str()), QEL_R_SUCCESS);
  const std::string dumped = rawimage(src);
  dns_db_detach(&src);
  auto get = [&](std::size_t at, int bytes) {
    std::size_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | (unsigned char)dumped[at + i];
    return v;
  };
  // Where the record after the last one (past the first chunk) whose
  // owner's label begins with `lead` begins.
  auto after = [&](const std::string &lead) {
    std::size_t found = std::string::npos;
    for (std::size_t off = 24; off < dumped.size(); off += get(off, 4))
      if (off > dns__master_rawchunk + 4096 && dumped.compare(off + 7, lead.size(), lead) == 0)
        found = off + get(off, 4);
    return found;
  };
  // "n1", the zone's first owner but for the apex and ns, with a TXT record.
  std::string n1("\0\0\0\0\0\x0c\x02n1\x07" "example", 18);
  for (int v : {1, 16, 0, 0, 300, 0, 1, 5}) n1 += (char)(v >> 8), n1 += (char)(v & 255);
  n1 += "\x04late";
  for (int i = 0; i < 4; ++i) n1[i] = (char)(n1.size() >> (24 - 8 * i));
  // After "N1...": before it folded, after it byte for byte; after "n1...":
  // a label its own label begins.
  for (const char *lead : {"N1", "n1"}) {
    const std::size_t at = after(lead);
    ASSERT_LT(at, dumped.size()) << lead;
    EXPECT_NE(rawdump_bothways(dumped.substr(0, at) + n1 + dumped.substr(at)).find("\"late\""), std::string::npos)
        << lead;
  }
}

// Runs that do not join in order (a loader breaking its word) are sorted and
// merged instead: every name in its place all the same.
TEST_F(loadfix, RunsThatDoNotJoinInOrderAreMerged) {
  dns_db_t *db = zone();
  dns_rdatacallbacks_t cb;
  dns_rdatacallbacks_init(&cb);
  ASSERT_EQ(dns_db_beginload(db, &cb), QEL_R_SUCCESS);
  ASSERT_NE(cb.shardrun, nullptr);
  ASSERT_EQ(cb.setshards(cb.shard_private, 2, 0, 0), 2u);
  auto add = [&](unsigned shard, const char *owner, const char *address) {
    tset t(mctx, 1, address);
    EXPECT_EQ(cb.addshard(cb.shard_private, shard, tname(owner).n, &t.set), QEL_R_SUCCESS);
  };
  cb.shardrun(cb.shard_private, 0, 0);
  add(0, "b.example.", "192.0.2.2");
  add(0, "d.example.", "192.0.2.4");
  cb.shardrun(cb.shard_private, 1, 1);
  add(1, "a.example.", "192.0.2.1");  // before run 0's names
  add(1, "c.example.", "192.0.2.3");
  ASSERT_EQ(dns_db_endload(db, &cb), QEL_R_SUCCESS);
  std::vector<std::string> names;
  dns_dbiterator_t *it = nullptr;
  ASSERT_EQ(dns_db_createiterator(db, 0, &it), QEL_R_SUCCESS);
  tname at("example.");
  for (qel_result_t r = dns_dbiterator_first(it); r == QEL_R_SUCCESS; r = dns_dbiterator_next(it)) {
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_dbiterator_current(it, &node, at.n), QEL_R_SUCCESS);
    dns_db_detachnode(db, &node);
    char text[DNS_NAME_FORMATSIZE];
    dns_name_format(at.n, text, sizeof(text));
    names.push_back(text);
  }
  dns_dbiterator_destroy(&it);
  EXPECT_EQ(names, (std::vector<std::string>{"a.example", "b.example", "c.example", "d.example"}));
  for (const char *owner : {"a.example.", "b.example.", "c.example.", "d.example."})
    EXPECT_EQ(dns_db_find(db, tname(owner).n, nullptr, 1, 0, 0, nullptr, nullptr, nullptr, nullptr), QEL_R_SUCCESS)
        << owner;
  dns_db_detach(&db);
}

// A large load in shards has the list its shards join into made ahead, for
// the names it expects: every name in its place whether the runs join in
// order or are merged, and whether the room made holds them or more came.
TEST_F(loadfix, ShardsJoinIntoRoomMadeAhead) {
  struct {
    std::size_t expected, names;
    bool inorder;
  } cases[] = {{100000, 3000, true}, {100000, 3000, false}, {65536, 90000, true}};
  for (const auto &c : cases) {
    dns_db_t *db = zone();
    dns_rdatacallbacks_t cb;
    dns_rdatacallbacks_init(&cb);
    ASSERT_EQ(dns_db_beginload(db, &cb), QEL_R_SUCCESS);
    ASSERT_EQ(cb.setshards(cb.shard_private, 2, c.expected, 1 << 20), 2u);  // as from a raw file
    auto owner = [](std::size_t i) {
      char text[32];
      std::snprintf(text, sizeof(text), "n%06zu.example.", i);
      return std::string(text);
    };
    // Runs of a thousand names each, the shards in turn; out of order, the
    // first two runs swap places.
    constexpr std::size_t kRun = 1000;
    tset t(mctx, 1, "192.0.2.1");
    for (std::size_t run = 0; run * kRun < c.names; ++run) {
      const std::size_t from = !c.inorder && run < 2 ? (1 - run) * kRun : run * kRun;
      cb.shardrun(cb.shard_private, (unsigned)(run % 2), run);
      for (std::size_t i = from; i < std::min(from + kRun, c.names); ++i)
        ASSERT_EQ(cb.addshard(cb.shard_private, (unsigned)(run % 2), tname(owner(i).c_str()).n, &t.set), QEL_R_SUCCESS);
    }
    ASSERT_EQ(dns_db_endload(db, &cb), QEL_R_SUCCESS);
    dns_dbiterator_t *it = nullptr;
    ASSERT_EQ(dns_db_createiterator(db, 0, &it), QEL_R_SUCCESS);
    tname at("example.");
    std::size_t seen = 0;
    bool inplace = true;
    for (qel_result_t r = dns_dbiterator_first(it); r == QEL_R_SUCCESS; r = dns_dbiterator_next(it), ++seen) {
      dns_dbnode_t *node = nullptr;
      ASSERT_EQ(dns_dbiterator_current(it, &node, at.n), QEL_R_SUCCESS);
      dns_db_detachnode(db, &node);
      char text[DNS_NAME_FORMATSIZE];
      dns_name_format(at.n, text, sizeof(text));
      inplace = inplace && text + std::string(".") == owner(seen);
    }
    dns_dbiterator_destroy(&it);
    EXPECT_EQ(seen, c.names) << c.expected << " " << c.inorder;
    EXPECT_TRUE(inplace) << c.expected << " " << c.inorder;
    for (std::size_t i : {std::size_t{0}, c.names / 2, c.names - 1})
      EXPECT_EQ(dns_db_find(db, tname(owner(i).c_str()).n, nullptr, 1, 0, 0, nullptr, nullptr, nullptr, nullptr),
                QEL_R_SUCCESS)
          << owner(i);
    dns_db_detach(&db);
  }
}

// A raw file cut anywhere: a checked error, the database left empty, unless
// the cut falls between records, which leaves a shorter zone.
TEST_F(loadfix, RawFileCutAnywhere) {
  dns_db_t *db = zone();
  ASSERT_EQ(dns_db_load(db, write("z.db", "$TTL 300\n@ IN SOA ns hm 5 3600 600 86400 300\n@ IN NS ns\n"
                                          "ns IN A 192.0.2.1\n  IN AAAA 2001:db8::1\nwww IN TXT \"a\" \"b\"\n")
                                    .c_str()),
            QEL_R_SUCCESS);
  const std::string image = rawimage(db);
  dns_db_detach(&db);
  ASSERT_GT(image.size(), 24u);
  std::vector<size_t> boundaries;  // where each record ends
  for (size_t off = 24; off + 4 <= image.size();) {
    auto *p = reinterpret_cast<const unsigned char *>(image.data() + off);
    off += (size_t)p[0] << 24 | (size_t)p[1] << 16 | (size_t)p[2] << 8 | p[3];
    boundaries.push_back(off);
  }
  ASSERT_EQ(boundaries.back(), image.size());
  for (size_t cut = 0; cut < image.size(); ++cut) {
    std::string path = write("cut.raw", image.substr(0, cut));
    dns_db_t *copy = zone();
    qel_result_t r = dns_db_load2(copy, path.c_str(), dns_masterformat_raw);
    bool between = cut == 24 || std::find(boundaries.begin(), boundaries.end(), cut) != boundaries.end();
    if (between) {
      EXPECT_EQ(r, QEL_R_SUCCESS) << cut;
    } else {
      EXPECT_EQ(r, DNS_R_BADRAW) << cut;
      EXPECT_EQ(walk(copy, true).size(), 0u) << cut;
    }
    dns_db_detach(&copy);
  }
}

struct keptset {
  const char *name;
  dns_rdatatype_t type;
  const char *text;
};

// Binds each set, lets the database go, then reads them.
void detach_keeping(dns_db_t *&db, std::span<const keptset> kept) {
  std::vector<dns_rdataset_t> sets(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    dns_rdataset_init(&sets[i]);
    ASSERT_EQ(dns_db_find(db, tname(kept[i].name).n, nullptr, kept[i].type, 0, 0, nullptr, nullptr, &sets[i], nullptr),
              QEL_R_SUCCESS)
        << kept[i].name;
  }
  dns_db_detach(&db);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(records(&sets[i]), std::vector<std::string>{kept[i].text}) << kept[i].name;
    dns_rdataset_disassociate(&sets[i]);
  }
}

// The nodes a load made are the database's like any other once it ends,
// whether the load rebuilt the tree or went in a few among many: a change
// in a version rolled back leaves them as the load did.
TEST_F(loadfix, NodesOfALoadTakeChangesAfterIt) {
  std::string first = "$TTL 300\n@ IN SOA ns hm 5 3600 600 86400 300\n@ IN NS ns\n";
  for (int i = 0; i < 2000; ++i) first += "h" + std::to_string(i) + " IN A 192.0.2." + std::to_string(i % 250) + "\n";
  std::string many = "$TTL 300\n";
  for (int i = 0; i < 3000; ++i) many += "n" + std::to_string(i) + " IN A 192.0.2.1\n";
  for (const std::string &second : {std::string("$TTL 300\nn7 IN A 192.0.2.1\n"), many}) {
    dns_db_t *db = zone();
    ASSERT_EQ(dns_db_load(db, write("first.db", first).c_str()), QEL_R_SUCCESS);
    ASSERT_EQ(dns_db_load(db, write("second.db", second).c_str()), QEL_R_SUCCESS);
    for (bool commit : {false, true}) {
      dns_dbversion_t *ver = nullptr;
      ASSERT_EQ(dns_db_newversion(db, &ver), QEL_R_SUCCESS);
      EXPECT_EQ(addrr(mctx, db, ver, "n7.example.", 16, "\"changed\""), QEL_R_SUCCESS);
      dns_db_closeversion(db, &ver, commit);
      EXPECT_EQ(dns_db_find(db, tname("n7.example.").n, nullptr, 16, 0, 0, nullptr, nullptr, nullptr, nullptr),
                commit ? QEL_R_SUCCESS : DNS_R_NXRRSET)
          << second.size() << (commit ? " committed" : " rolled back");
    }
    dns_db_detach(&db);
  }
}

// Sets bound from loaded data keep their memory after the database goes,
// whichever of its loads carved them; the rest goes with the database.
TEST_F(loadfix, BoundSetsOutliveTheDatabase) {
  std::string first = "$TTL 300\n@ IN SOA ns hm 5 3600 600 86400 300\n@ IN NS ns\n";
  for (int i = 0; i < 2000; ++i) first += "h" + std::to_string(i) + " IN A 192.0.2." + std::to_string(i % 250) + "\n";
  dns_db_t *db = zone();
  ASSERT_EQ(dns_db_load(db, write("first.db", first).c_str()), QEL_R_SUCCESS);
  // A second load: nodes of both loads, and a set of the second on a node of the first.
  ASSERT_EQ(dns_db_load(db, write("second.db", "$TTL 300\nh7 IN TXT \"second\"\nnew IN A 192.0.2.99\n").c_str()),
            QEL_R_SUCCESS);
  const keptset kept[] = {{"h1999.example.", 1, "192.0.2.249"}, {"h7.example.", 16, "\"second\""}, {"new.example.", 1, "192.0.2.99"}};
  detach_keeping(db, kept);
}

// The same, when the database holds more slabs than its teardown counts at
// once: a staged load (a slab per shard, in turn by name) and a dozen loads
// after it, sets of the first, a middle and the last kept. The leak check
// proves every slab went with the last set.
TEST_F(loadfix, BoundSetsOfManySlabsOutliveTheDatabase) {
  std::string first = "$TTL 300\n@ IN SOA ns hm 5 3600 600 86400 300\n@ IN NS ns\n";
  for (int i = 0; i < 3000; ++i)
    first += "h" + std::to_string(i) + " IN A 192.0.2." + std::to_string(i % 250) + "\n  IN TXT \"t" +
             std::to_string(i) + "\"\n";
  const std::size_t saved = dns__master_stagedmin;
  dns__master_stagedmin = 0;
  dns_db_t *db = zone();
  ASSERT_EQ(dns_db_load(db, write("first.db", first).c_str()), QEL_R_SUCCESS);
  dns__master_stagedmin = saved;
  for (int l = 0; l < 12; ++l) {
    const std::string n = std::to_string(l);
    ASSERT_EQ(dns_db_load(db, write("more" + n + ".db", "$TTL 300\nh" + n + " IN AAAA 2001:db8::" + n + "\nx" + n +
                                                          " IN A 192.0.2." + n + "\n")
                                  .c_str()),
              QEL_R_SUCCESS);
  }
  const keptset kept[] = {{"h2999.example.", 16, "\"t2999\""}, {"h1.example.", 1, "192.0.2.1"},   {"x5.example.", 1, "192.0.2.5"},
              {"h5.example.", 28, "2001:db8::5"},  {"x11.example.", 1, "192.0.2.11"}};
  detach_keeping(db, kept);
}

// A load that fails into a database already holding a zone leaves that zone
// as it was: the names the failed load made go, and the sets it put on older
// names go, whether it read text or a raw file (in canonical order).
TEST_F(loadfix, FailedLoadKeepsTheEarlierZone) {
  std::string first = "$TTL 300\n@ IN SOA ns hm 5 3600 600 86400 300\n@ IN NS ns\n";
  for (int i = 0; i < 3000; ++i) first += "h" + std::to_string(i) + " IN A 192.0.2." + std::to_string(i % 250) + "\n";
  // The second load's data: new names, a set on an old name, more records in an old set.
  std::string second = "$TTL 300\nh7 IN TXT \"second\"\nh8 IN A 192.0.2.200\n";
  for (int i = 0; i < 3000; ++i) second += "n" + std::to_string(i) + " IN A 192.0.2.1\n";
  dns_db_t *src = zone();
  ASSERT_EQ(dns_db_load(src, write("second.db", second).c_str()), QEL_R_SUCCESS);
  const std::string image = rawimage(src);
  dns_db_detach(&src);
  struct {
    const char *file;
    std::string data;
    dns_masterformat_t format;
  } bad[] = {{"bad.db", second + "zz IN A not-an-address\n", dns_masterformat_text},
             {"bad.raw", image.substr(0, image.size() - 3), dns_masterformat_raw}};
  for (auto &b : bad) {
    dns_db_t *db = zone();
    ASSERT_EQ(dns_db_load(db, write("first.db", first).c_str()), QEL_R_SUCCESS);
    const std::string before = dump(db);
    EXPECT_NE(dns_db_load2(db, write(b.file, b.data).c_str(), b.format), QEL_R_SUCCESS) << b.file;
    EXPECT_EQ(dump(db), before) << b.file;
    EXPECT_EQ(walk(db, true).size(), 3001u) << b.file;  // the apex and the hosts
    // The zone takes changes after it as before.
    ASSERT_EQ(dns_db_load(db, write("more.db", "$TTL 300\nn1 IN A 192.0.2.5\n").c_str()), QEL_R_SUCCESS);
    EXPECT_EQ(walk(db, true).size(), 3002u) << b.file;
    dns_db_detach(&db);
  }
}

// A set handed to the load bound to its bytes as they lie (as the raw reader
// does) is stored as one from a list: in its order, without the repeats a bad
// file may hold, however many records it has.
TEST_F(loadfix, SetsBoundInPlaceDropRepeatedRecords) {
  // The slab of addresses 192.0.2.x, for x in order.
  auto slab = [](const std::vector<int> &last) {
    std::vector<unsigned char> v = {(unsigned char)(last.size() >> 8), (unsigned char)last.size()};
    for (int x : last) v.insert(v.end(), {0, 4, 192, 0, 2, (unsigned char)x});
    return v;
  };
  auto addresses = [](const std::vector<int> &last) {
    std::vector<std::string> v;
    for (int x : last) v.push_back("192.0.2." + std::to_string(x));
    return v;
  };
  std::vector<int> many, manyonce;
  for (int i = 0; i < 40; ++i) many.push_back(i % 30 + 1);
  for (int i = 0; i < 30; ++i) manyonce.push_back(i + 1);
  std::vector<int> seventeen(manyonce.begin(), manyonce.begin() + 17);
  const struct {
    std::vector<int> in, kept;
  } cases[] = {
      {{7}, {7}},
      {{3, 1, 2}, {3, 1, 2}},
      {{1, 2, 1}, {1, 2}},
      {{5, 5}, {5}},
      {seventeen, seventeen},
      {many, manyonce},
  };
  for (const auto &c : cases) {
    const std::vector<unsigned char> bytes = slab(c.in);
    dns_db_t *db = zone();
    dns_rdatacallbacks_t cb;
    dns_rdatacallbacks_init(&cb);
    ASSERT_EQ(dns_db_beginload(db, &cb), QEL_R_SUCCESS);
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    dns_rdataslab_tordataset(bytes.data(), 0, 1, 1, 0, 300, &set);
    EXPECT_EQ(cb.add(cb.add_private, tname("www.example.").n, &set), QEL_R_SUCCESS);
    dns_rdataset_disassociate(&set);
    ASSERT_EQ(dns_db_endload(db, &cb), QEL_R_SUCCESS);
    dns_rdataset_init(&set);
    ASSERT_EQ(dns_db_find(db, tname("www.example.").n, nullptr, 1, 0, 0, nullptr, nullptr, &set, nullptr),
              QEL_R_SUCCESS);
    EXPECT_EQ(records(&set), addresses(c.kept)) << c.in.size() << " records";
    EXPECT_EQ(set.ttl, 300u);
    dns_rdataset_disassociate(&set);
    dns_db_detach(&db);
  }
}

// The walk in chain order that the NSEC and NSEC3 builders and the verifier
// share: which names it links, which it passes over, and where it sees cuts.

#include "../dnssectool.h"

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>
#include <dns/types.h>
#include <qel/mem.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Writes a small zone to a temporary file, loads it into a database, and runs walk_chain with a
// recorder as its hooks. The hooks append strings to one list in call order, so the final
// comparison checks the sequence of calls as well as their arguments. The fixture owns the
// database and version and lends both to the recorder, which needs them during the walk to look
// into nodes.
std::string text(const dns_name_t *name) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  return buf;
}

// Records every hook; passes over empty nodes, as the verifier does, and
// over the cuts in `optedout`.
struct recorder : chain_walk {
  dns_db_t *db = nullptr;
  dns_dbversion_t *ver = nullptr;
  std::vector<std::string> optedout, events;
  // A node that exists only because a longer name lies below it holds no rdatasets, so the
  // iterator's first step already returns QEL_R_NOMORE.
  bool skip(dns_dbnode_t *node) override {
    dns_rdatasetiter_t *it = nullptr;
    EXPECT_EQ(dns_db_allrdatasets(db, node, ver, 0, &it), QEL_R_SUCCESS);
    bool empty = dns_rdatasetiter_first(it) == QEL_R_NOMORE;
    dns_rdatasetiter_destroy(&it);
    return empty;
  }
  void occluded(const dns_name_t *name, dns_dbnode_t *) override { events.push_back("occluded " + text(name)); }
  // The event is recorded before the opt-out decision, so a cut shows up in the list even when
  // returning true keeps it out of the chain.
  bool cut(const dns_name_t *name, dns_dbnode_t *, std::uint32_t nsttl) override {
    events.push_back("cut " + text(name) + " " + std::to_string(nsttl));
    for (auto &n : optedout)
      if (n == text(name))
        return true;
    return false;
  }
  void visit(dns_name_t *name, dns_dbnode_t **, dns_name_t *nextname, bool isdelegation) override {
    events.push_back(text(name) + (isdelegation ? " (cut)" : "") + " -> " + text(nextname));
  }
};

class ChainWalk : public testing::Test {
protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    // mkstemp overwrites the X characters in place, so this must be a writable array, and the path
    // is saved only after the call.
    char path[] = "/tmp/chainwalkXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    file = path;
    FILE *f = fdopen(fd, "w");
    // The explicit TTLs on sub and unsig differ from the default 300, so the cut events prove
    // which TTL was passed.
    fputs("$TTL 300\n"
          "@ SOA ns hostmaster 1 3600 900 604800 300\n"
          "@ NS ns\n"
          "ns A 192.0.2.1\n"
          "a.b.deep A 192.0.2.2\n"
          "sub 7200 NS ns.sub\n"
          "ns.sub A 192.0.2.3\n"
          "x.ns.sub A 192.0.2.4\n"
          "unsig 3600 NS ns.unsig\n"
          "ns.unsig A 192.0.2.5\n"
          "www A 192.0.2.6\n",
          f);
    // Closing flushes the buffered text, which the load below reads back by path.
    fclose(f);
    origin = dns_fixedname_initname(&forigin);
    ASSERT_EQ(dns_name_fromstring(origin, "example.", 0, nullptr), QEL_R_SUCCESS);
    ASSERT_EQ(dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, dns_rdataclass_in, 0, nullptr, &db), QEL_R_SUCCESS);
    qel_result_t result = dns_db_load2(db, file.c_str(), dns_masterformat_text);
    ASSERT_TRUE(result == QEL_R_SUCCESS || result == DNS_R_SEENINCLUDE) << qel_result_totext(result);
    dns_db_currentversion(db, &ver);
    rec.db = db;
    rec.ver = ver;
  }
  void TearDown() override {
    // Release runs in reverse order of creation: the version before its database, the database
    // before the memory context.
    dns_db_closeversion(db, &ver, false);
    dns_db_detach(&db);
    std::remove(file.c_str());
    qel_mem_destroy(&mctx);
  }
  qel_mem_t *mctx = nullptr;
  std::string file;
  dns_fixedname_t forigin;
  dns_name_t *origin = nullptr;
  dns_db_t *db = nullptr;
  dns_dbversion_t *ver = nullptr;
  recorder rec;
};

// The empty non-terminals deep and b.deep are passed over; with unsig opted
// out, the chain links sub to www and still passes below unsig.
TEST_F(ChainWalk, links_names_passes_below_cuts_and_closes_on_the_apex) {
  // Both cases share these events because a name is visited only once its successor is known: "cut
  // sub.example" precedes "ns.example -> sub.example", and the answer for unsig first affects the
  // link from sub.
  const std::vector<std::string> head = {
      "example -> a.b.deep.example", "a.b.deep.example -> ns.example", "cut sub.example 7200",
      "ns.example -> sub.example",   "occluded ns.sub.example",        "occluded x.ns.sub.example",
      "cut unsig.example 3600",
  };
  struct {
    std::vector<std::string> optedout, tail;
  } cases[] = {
      {{},
       {"sub.example (cut) -> unsig.example", "occluded ns.unsig.example", "unsig.example (cut) -> www.example",
        "www.example -> example"}},
      {{"unsig.example"},
       {"occluded ns.unsig.example", "sub.example (cut) -> www.example", "www.example -> example"}},
  };
  for (auto &c : cases) {
    rec.optedout = c.optedout;
    // The recorder outlives each case, so old events must go first.
    rec.events.clear();
    walk_chain(db, ver, origin, &rec);
    std::vector<std::string> want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(rec.events, want) << c.optedout.size();
  }
}

}  // namespace

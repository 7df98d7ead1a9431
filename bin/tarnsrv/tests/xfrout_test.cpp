// Record streams of the outgoing transfers over small databases and
// journals: the compound framing, the SOA kept out of the data stream, one
// version whatever commits meanwhile, the journal's differences, and the two
// results that make an IXFR fall back to the whole zone. Also the zone
// sources the listen-on adjustment collects.

#include <tarnsrv/globals.h>
#include <tarnsrv/listenlist.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>
#include <tarnsrv/xfrout.h>

#include <dns/db.h>
#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/journal.h>
#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <qel/buffer.h>
#include <qel/mem.h>
#include <qel/result.h>
#include <qel/sockaddr.h>
#include <qel/taskmgr.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Builds the record streams of an outgoing transfer and compares what they yield, in order, with
// lists of "owner type" strings. load() fills the one database and opens its current version,
// which the stream constructors then read; journal() writes the difference files for the
// incremental cases. The fixture keeps the memory context, database and version for the whole
// test, so load() comes before whole_zone(), and a test destroys its streams before TearDown
// counts the memory in use. The closing test stands apart from the fixture: it assembles a server
// by hand and looks at the listen elements its zones produce.
class Streams : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    // mkdtemp() rewrites the X characters in place, so the template must be a writable array, and
    // dir is set only after the call.
    char templ[] = "/tmp/tarnsrv-xfrout-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
  }
  void TearDown() override {
    // The version belongs to the database and is closed while that is still attached; false means
    // there is nothing to commit.
    if (ver != nullptr) dns_db_closeversion(db, &ver, false);
    if (db != nullptr) dns_db_detach(&db);
    // This is the leak check: a stream, diff or journal handle a test did not release shows up
    // here as bytes in use. It has to run after the database is gone and before the context is.
    EXPECT_EQ(qel_mem_inuse(mctx), 0u);
    qel_mem_destroy(&mctx);
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  // Call this once in a test, since TearDown releases one database and one version. Relative names
  // in the text are completed with the origin, so "ns" is read as ns.example.
  void load(const std::string &text) {
    std::string path = dir + "/zone.db";
    // The unnamed stream is closed at the end of this statement, so the text is on disk before
    // dns_db_load() opens the file.
    std::ofstream(path) << text;
    dns_fixedname_t f;
    dns_name_t *origin = dns_fixedname_initname(&f);
    ASSERT_EQ(dns_name_fromstring(origin, "example.", 0, nullptr), QEL_R_SUCCESS);
    ASSERT_EQ(dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, 1, 0, nullptr, &db), QEL_R_SUCCESS);
    ASSERT_EQ(dns_db_load(db, path.c_str()), QEL_R_SUCCESS);
    dns_db_currentversion(db, &ver);
  }

  // Every record of the stream as "owner type", from first to the end.
  static std::vector<std::string> drain(rrstream_t *s) {
    std::vector<std::string> out;
    qel_result_t r;
    // Starting with first() lets a stream that was already begun be drained again from its start.
    for (r = s->methods->first(s); r == QEL_R_SUCCESS; r = s->methods->next(s)) {
      dns_name_t *name = nullptr;
      std::uint32_t ttl = 0;
      dns_rdata_t *rdata = nullptr;
      s->methods->current(s, &name, &ttl, &rdata);
      char buf[DNS_NAME_FORMATSIZE];
      dns_name_format(name, buf, sizeof(buf));
      // The formatted name has no final dot, so the origin reads "example". Types are plain
      // numbers: 1 is A, 2 is NS and 6 is SOA. The string is made before pause(), so nothing here
      // depends on the stream's pointers afterwards.
      out.push_back(std::string(buf) + " " + std::to_string(rdata->type));
      s->methods->pause(s);  // as the transfer does after every message
    }
    // A stream that stops on an error also leaves the loop; only this check tells that apart from
    // a normal end.
    EXPECT_EQ(r, QEL_R_NOMORE);
    return out;
  }

  rrstream_t *whole_zone() {
    rrstream_t *soa = nullptr, *data = nullptr, *all = nullptr;
    EXPECT_EQ(soa_rrstream_create(mctx, db, ver, &soa), QEL_R_SUCCESS);
    EXPECT_EQ(axfr_rrstream_create(mctx, db, ver, &data), QEL_R_SUCCESS);
    // The compound stream takes over both parts and clears the pointers, so the caller destroys
    // just the returned stream. The checks are EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    EXPECT_EQ(compound_rrstream_create(mctx, &soa, &data, &all), QEL_R_SUCCESS);
    EXPECT_EQ(soa, nullptr);
    EXPECT_EQ(data, nullptr);
    return all;
  }

  // One journal transaction from serial `from` to `to`, adding `added.example. A`.
  void journal(const std::string &path, unsigned int from, unsigned int to, const char *added) {
    dns_diff_t diff;
    dns_diff_init(mctx, &diff);
    // The SOA pair carries the serials: for 1 to 2 the deleted record reads "1 1 1 1 1" after the
    // names and the added one "2 1 1 1 1". The old SOA goes first, then the new SOA and its
    // additions, the order in which the stream gives them back.
    add_tuple(&diff, DNS_DIFFOP_DEL, "example.", dns_rdatatype_soa,
              ("ns.example. h.example. " + std::to_string(from) + " 1 1 1 1").c_str());
    add_tuple(&diff, DNS_DIFFOP_ADD, "example.", dns_rdatatype_soa,
              ("ns.example. h.example. " + std::to_string(to) + " 1 1 1 1").c_str());
    add_tuple(&diff, DNS_DIFFOP_ADD, added, dns_rdatatype_a, "192.0.2.7");
    dns_journal_t *j = nullptr;
    // The create flag makes the file on the first call; a later call with the same path adds its
    // transaction behind the earlier ones.
    ASSERT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_CREATE, &j), QEL_R_SUCCESS);
    EXPECT_EQ(dns_journal_write_transaction(j, &diff), QEL_R_SUCCESS);
    dns_journal_destroy(&j);
    dns_diff_clear(&diff);
  }
  // The name and the record bytes sit in locals that end with this call, so the diff depends on
  // the tuple holding its own copy. A failed ASSERT leaves only this helper, not the test.
  void add_tuple(dns_diff_t *diff, dns_diffop_t op, const char *owner, dns_rdatatype_t type, const char *data) {
    dns_fixedname_t f;
    dns_name_t *name = dns_fixedname_initname(&f);
    ASSERT_EQ(dns_name_fromstring(name, owner, 0, nullptr), QEL_R_SUCCESS);
    unsigned char mem[512];
    qel_buffer_t b;
    qel_buffer_init(&b, mem, sizeof(mem));
    dns_rdata_t rd = DNS_RDATA_INIT;
    ASSERT_EQ(dns_rdata_fromstring(&rd, 1, type, data, dns_rootname, 0, mctx, &b), QEL_R_SUCCESS);
    dns_difftuple_t *t = nullptr;
    ASSERT_EQ(dns_difftuple_create(mctx, op, name, 300, &rd, &t), QEL_R_SUCCESS);
    dns_diff_append(diff, &t);
  }

  qel_mem_t *mctx = nullptr;
  dns_db_t *db = nullptr;
  dns_dbversion_t *ver = nullptr;
  std::string dir;
};

TEST_F(Streams, SoaOnlyZoneYieldsTheSoaTwice) {
  // With no other record the data part is empty from its first step, and the compound stream has
  // to pass over it to the closing SOA.
  load("$TTL 300\n@ SOA ns h 1 1 1 1 1\n");
  rrstream_t *all = whole_zone();
  EXPECT_EQ(drain(all), (std::vector<std::string>{"example 6", "example 6"}));
  all->methods->destroy(&all);
  EXPECT_EQ(all, nullptr);
}

TEST_F(Streams, DataStreamLeavesEverySoaToTheSoaStream) {
  // Two SOA records in the set: the data stream still sends none of them.
  load("$TTL 300\n@ SOA ns h 1 1 1 1 1\n@ SOA ns h 2 1 1 1 1\n@ NS ns\nns A 192.0.2.1\nwww A 192.0.2.2\n");
  rrstream_t *all = whole_zone();
  EXPECT_EQ(drain(all), (std::vector<std::string>{"example 6", "example 2", "ns.example 1", "www.example 1",
                                                  "example 6"}));
  all->methods->destroy(&all);
}

TEST_F(Streams, WholeZoneStreamKeepsItsVersionWhileTheZoneChanges) {
  load("$TTL 300\n@ SOA ns h 1 1 1 1 1\n@ NS ns\nns A 192.0.2.1\n");
  rrstream_t *all = whole_zone();
  // Starting and pausing leaves the stream as it stands between two messages, before the database
  // changes.
  ASSERT_EQ(all->methods->first(all), QEL_R_SUCCESS);
  all->methods->pause(all);
  // An update commits between two messages.
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  add_tuple(&diff, DNS_DIFFOP_ADD, "new.example.", dns_rdatatype_a, "192.0.2.9");
  add_tuple(&diff, DNS_DIFFOP_DEL, "ns.example.", dns_rdatatype_a, "192.0.2.1");
  dns_dbversion_t *next = nullptr;
  // The new version is opened while ver is still open. Closing it with true makes it current, yet
  // ver goes on showing the older contents.
  ASSERT_EQ(dns_db_newversion(db, &next), QEL_R_SUCCESS);
  ASSERT_EQ(dns_diff_apply(&diff, db, next), QEL_R_SUCCESS);
  dns_db_closeversion(db, &next, true);
  dns_diff_clear(&diff);
  // The deleted ns.example address is still sent and new.example does not appear.
  EXPECT_EQ(drain(all), (std::vector<std::string>{"example 6", "example 2", "ns.example 1", "example 6"}));
  all->methods->destroy(&all);
}

TEST_F(Streams, JournalStreamAndItsFallbackResults) {
  load("$TTL 300\n@ SOA ns h 3 1 1 1 1\n@ NS ns\n");
  std::string path = dir + "/zone.jnl";
  // The transactions chain from 1 to 2 and from 2 to 3, ending at the serial the zone file has.
  journal(path, 1, 2, "two.example.");
  journal(path, 2, 3, "three.example.");

  rrstream_t *ixfr = nullptr;
  ASSERT_EQ(ixfr_rrstream_create(mctx, path.c_str(), 1, 3, &ixfr), QEL_R_SUCCESS);
  rrstream_t *soa = nullptr, *all = nullptr;
  ASSERT_EQ(soa_rrstream_create(mctx, db, ver, &soa), QEL_R_SUCCESS);
  ASSERT_EQ(compound_rrstream_create(mctx, &soa, &ixfr, &all), QEL_R_SUCCESS);
  // Current SOA, then each transaction (old SOA, deletions, new SOA, additions), current SOA.
  EXPECT_EQ(drain(all), (std::vector<std::string>{"example 6", "example 6", "example 6", "two.example 1",
                                                  "example 6", "example 6", "three.example 1", "example 6"}));
  all->methods->destroy(&all);

  rrstream_t *none = nullptr;
  // Serial 7 lies outside the journal's 1 to 3, while the next call has no file at all. Neither
  // creates a stream, so one null pointer serves both.
  EXPECT_EQ(ixfr_rrstream_create(mctx, path.c_str(), 7, 3, &none), QEL_R_RANGE);
  EXPECT_EQ(ixfr_rrstream_create(mctx, (dir + "/missing.jnl").c_str(), 1, 3, &none), QEL_R_NOTFOUND);
  EXPECT_EQ(none, nullptr);
}

TEST_F(Streams, JournalStreamReadsOnlyWhatWasThereAtOpen) {
  load("$TTL 300\n@ SOA ns h 2 1 1 1 1\n");
  std::string path = dir + "/zone.jnl";
  journal(path, 1, 2, "two.example.");
  rrstream_t *ixfr = nullptr;
  ASSERT_EQ(ixfr_rrstream_create(mctx, path.c_str(), 1, 2, &ixfr), QEL_R_SUCCESS);
  // An update appends while the transfer reads.
  journal(path, 2, 3, "three.example.");
  // Drained alone, the journal stream has no framing SOA: the three records are the old SOA, the
  // new SOA and the addition of the 1 to 2 transaction.
  EXPECT_EQ(drain(ixfr),
            (std::vector<std::string>{"example 6", "example 6", "two.example 1"}));
  ixfr->methods->destroy(&ixfr);
}

// The zones' IPv6 notify and transfer sources, with their ports, become
// listen-on elements; wildcard addresses and port 0 do not.
TEST(AdjustInterfaces, ZoneSourcesBecomeElements) {
  dns_result_register();
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  qel_taskmgr_t *taskmgr = nullptr;
  ASSERT_EQ(qel_taskmgr_create(mctx, 1, 0, &taskmgr), QEL_R_SUCCESS);
  auto *server = qel_mem_new<ns_server_t>(mctx);
  server->magic = NS_SERVER_MAGIC;
  server->mctx = mctx;
  dns_viewlist_init(&server->viewlist);
  ASSERT_EQ(dns_zonemgr_create(mctx, taskmgr, nullptr, nullptr, &server->zonemgr), QEL_R_SUCCESS);
  dns_view_t *view = nullptr, *other = nullptr;
  ASSERT_EQ(dns_view_create(mctx, 1, "v", &view), QEL_R_SUCCESS);
  ASSERT_EQ(dns_view_create(mctx, 1, "gone", &other), QEL_R_SUCCESS);
  // Only this view joins the server's list; "other" exists but is not in service, which is what
  // excludes its zone below.
  dns_viewlist_append(&server->viewlist, view);

  // A null argument leaves that source as the new zone has it. The zone is handed to the manager
  // last, with its view and sources already set.
  auto zone_with = [&](dns_view_t *v, const char *notify6, const char *xfr6) {
    dns_zone_t *zone = nullptr;
    EXPECT_EQ(dns_zone_create(mctx, &zone), QEL_R_SUCCESS);
    dns_zone_setview(zone, v);
    qel_sockaddr_t sa;
    if (notify6 != nullptr) {
      EXPECT_EQ(qel_sockaddr_fromtext(&sa, notify6, 0), QEL_R_SUCCESS);
      dns_zone_setnotifysrc6(zone, &sa);
    }
    if (xfr6 != nullptr) {
      EXPECT_EQ(qel_sockaddr_fromtext(&sa, xfr6, 0), QEL_R_SUCCESS);
      EXPECT_EQ(dns_zone_setxfrsource6(zone, &sa), QEL_R_SUCCESS);
    }
    EXPECT_EQ(dns_zonemgr_managezone(server->zonemgr, zone), QEL_R_SUCCESS);
    return zone;
  };
  dns_zone_t *zones[] = {
      zone_with(view, "::1#5353", "::#0"),         // the port kept; the wildcard skipped
      zone_with(view, "2001:db8::5#0", nullptr),  // port 0 is no listener; never configured: wildcard
      zone_with(other, "2001:db8::9#53", nullptr),  // a zone of a view no longer in service
  };

  ns_listenlist_t *list = nullptr;
  ASSERT_EQ(ns_listenlist_create(mctx, &list), QEL_R_SUCCESS);
  ASSERT_EQ(adjust_listenlist(server, mctx, list), QEL_R_SUCCESS);
  std::vector<unsigned int> ports;
  // One port is expected from three zones, so an element made from a wildcard, a port 0 or the
  // unlisted view would lengthen the vector.
  for (ns_listenelt_t *e = list->head; e != nullptr; e = e->next) ports.push_back(e->port);
  EXPECT_EQ(ports, std::vector<unsigned int>{5353});
  ns_listenlist_detach(&list);

  for (dns_zone_t *z : zones) {
    // The manager lets go of a zone before the test drops its own reference, and both happen
    // before the manager is shut down.
    dns_zonemgr_releasezone(server->zonemgr, z);
    dns_zone_detach(&z);
  }
  dns_viewlist_unlink(&server->viewlist, view);
  dns_view_detach(&view);
  dns_view_detach(&other);
  dns_zonemgr_shutdown(server->zonemgr);
  dns_zonemgr_detach(&server->zonemgr);
  qel_mem_delete(mctx, server);
  qel_taskmgr_destroy(&taskmgr);
  qel_mem_destroy(&mctx);
}

}  // namespace

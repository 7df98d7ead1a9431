// Zone tables, views and view lists, the zone manager and asynchronous loads.
#include "../src/zone_p.h"
#include "zonetest_util.h"

#include <dns/peer.h>
#include <dns/result.h>
#include <dns/snapshot.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zt.h>
#include <qel/taskmgr.h>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <thread>

namespace {

// Checks how zones are found, grouped and loaded, from a bare zone table up to views, view lists
// and the zone manager. Objects are created in the fixture's memory context, and the tests give
// back the references they hold, since some final counts depend on that. The look-up tests run on
// the calling thread, with rows of names and expected results. The later ones involve worker
// threads, so they pass results through atomics and poll for them before comparing. Managers need
// an order: tasks exist before zones are managed, and the zone manager is shut down before the
// task manager is destroyed.
class ViewTest : public zonetest::logged {};

// Mounts three zones, then puts the same rows to the live table and to the pinned copy, so that
// both searches must agree. After that it walks the table and unmounts the middle zone of a chain.
TEST_F(ViewTest, ZoneTableFind) {
  dns_zt_t *zt = nullptr;
  ASSERT_EQ(dns_zt_create(mctx, 1, &zt), QEL_R_SUCCESS);
  for (const char *o : {"example.", "sub.example.", "other."}) {
    dns_zone_t *z = zonetest::makezone(mctx, o);
    ASSERT_EQ(dns_zt_mount(zt, z), QEL_R_SUCCESS);
    dns_zone_t *again = zonetest::makezone(mctx, o);
    // The table is keyed by origin, not by zone object: a second object with a mounted origin is
    // refused and the first stays in place.
    EXPECT_EQ(dns_zt_mount(zt, again), QEL_R_EXISTS);
    dns_zone_detach(&again);
    // Dropping the test's own reference leaves the table's as the one that keeps the zone for the
    // searches below.
    dns_zone_detach(&z);
  }
  // A null zone means that no zone may be handed back. DNS_ZTFIND_NOEXACT skips a zone whose
  // origin equals the name: sub.example. then falls back to its parent example, while example. has
  // no mounted parent and is not found. Without the option a.b.sub.example. stops at sub.example,
  // the deepest origin above it, and not at example.
  struct row {
    const char *name;
    unsigned int opts;
    qel_result_t want;
    const char *zone;
  } rows[] = {
      {"example.", 0, QEL_R_SUCCESS, "example"},
      {"www.example.", 0, DNS_R_PARTIALMATCH, "example"},
      {"a.b.sub.example.", 0, DNS_R_PARTIALMATCH, "sub.example"},
      {"sub.example.", 0, QEL_R_SUCCESS, "sub.example"},
      {"sub.example.", DNS_ZTFIND_NOEXACT, DNS_R_PARTIALMATCH, "example"},
      {"example.", DNS_ZTFIND_NOEXACT, QEL_R_NOTFOUND, nullptr},
      {"nowhere.", 0, QEL_R_NOTFOUND, nullptr},
      {".", 0, QEL_R_NOTFOUND, nullptr},
  };
  for (const auto &r : rows) {
    dbtest::tname n(r.name);
    dns_fixedname_t ff;
    dns_name_t *found = dns_fixedname_initname(&ff);
    dns_zone_t *z = nullptr;
    // On a partial match the zone comes back as well as on success, and the found name is the
    // origin of that zone, not the name asked for.
    EXPECT_EQ(dns_zt_find(zt, n.n, r.opts, found, &z), r.want) << r.name;
    if (r.zone != nullptr) {
      ASSERT_NE(z, nullptr) << r.name;
      EXPECT_EQ(dbtest::text(dns_zone_getorigin(z)), r.zone) << r.name;
      EXPECT_EQ(dbtest::text(found), r.zone) << r.name;
      // A successful or partial find hands out a reference, which has to be given back for each
      // such row.
      dns_zone_detach(&z);
    } else {
      EXPECT_EQ(z, nullptr);
    }
  }
  // A pinned reader searches the published copy, which probes only the label
  // counts of its origins: the same answers, in any case of the letters.
  dns_snapshot_reader_t *reader = nullptr;
  ASSERT_EQ(dns_snapshot_register(mctx, &reader), QEL_R_SUCCESS);
  // Pinned searches are made between enter and leave. The zones they yield are not detached,
  // unlike those of dns_zt_find, so they must not be used after the leave.
  dns_snapshot_enter(reader);
  for (const auto &r : rows) {
    for (bool upper : {false, true}) {
      std::string text = r.name;
      // The cast to unsigned char is needed because toupper is undefined for negative values other
      // than EOF.
      if (upper)
        for (char &c : text) c = (char)std::toupper((unsigned char)c);
      dbtest::tname n(text.c_str());
      dns_fixedname_t ff;
      dns_name_t *found = dns_fixedname_initname(&ff);
      dns_zone_t *z = nullptr;
      EXPECT_EQ(dns_zt_findpinned(zt, reader, n.n, r.opts, found, &z), r.want) << text;
      EXPECT_EQ(z == nullptr ? std::string() : dbtest::text(dns_zone_getorigin(z)), r.zone ? r.zone : "") << text;
    }
  }
  dns_snapshot_leave(reader);
  dns_snapshot_unregister(&reader);
  // Canonical order, stop and first failure.
  std::vector<std::string> seen;
  // Fails exactly when the list reaches two entries. The first and third calls succeed, which lets
  // the two walks below tell stopping at a failure from remembering it.
  auto collect = [](dns_zone_t *z, void *arg) -> qel_result_t {
    auto *v = static_cast<std::vector<std::string> *>(arg);
    v->push_back(dbtest::text(dns_zone_getorigin(z)));
    return v->size() == 2 ? QEL_R_FAILURE : QEL_R_SUCCESS;
  };
  // With stop set, the failure at the second zone ends the walk, so other is not visited.
  EXPECT_EQ(dns_zt_apply(zt, true, collect, &seen), QEL_R_FAILURE);
  EXPECT_EQ(seen, (std::vector<std::string>{"example", "sub.example"}));
  // The callback counts by the size of the list, so leftover entries would move the point at which
  // it fails.
  seen.clear();
  // Without stop, all three zones are visited. The third call succeeds, yet the walk still returns
  // the failure of the second. Canonical order compares names from the rightmost label, which puts
  // sub.example right after example and before other.
  EXPECT_EQ(dns_zt_apply(zt, false, collect, &seen), QEL_R_FAILURE);
  EXPECT_EQ(seen, (std::vector<std::string>{"example", "sub.example", "other"}));
  // Unmount one zone.
  dbtest::tname sub("sub.example.");
  dns_zone_t *z = nullptr;
  // The reference from this find keeps the zone valid after the first unmount, so that it can be
  // passed to the second.
  ASSERT_EQ(dns_zt_find(zt, sub.n, 0, nullptr, &z), QEL_R_SUCCESS);
  EXPECT_EQ(dns_zt_unmount(zt, z), QEL_R_SUCCESS);
  EXPECT_EQ(dns_zt_unmount(zt, z), QEL_R_NOTFOUND);
  dns_zone_detach(&z);
  dbtest::tname deep("x.sub.example.");
  // With sub.example gone, the name below it falls through to the next mounted ancestor.
  ASSERT_EQ(dns_zt_find(zt, deep.n, 0, nullptr, &z), DNS_R_PARTIALMATCH);
  EXPECT_EQ(dbtest::text(dns_zone_getorigin(z)), "example");
  dns_zone_detach(&z);
  EXPECT_EQ(dns_zt_count(zt), 2u);
  dns_zt_detach(&zt);
}

// Many zones in the pinned readers' table, with origins short and long
// (under a word and over several), each found from below it in either case;
// names of an origin's length with other bytes, and a zone's neighbours, are
// none of them.
TEST_F(ViewTest, ZoneTableFindsAmongManyPinned) {
  dns_zt_t *zt = nullptr;
  ASSERT_EQ(dns_zt_create(mctx, 1, &zt), QEL_R_SUCCESS);
  std::vector<std::string> origins;
  // The remainder of i picks the form: 0 gives z0., 1 gives zone-number-1.example.net. and 2 gives
  // 2.in-addr.arpa., so a number exists in one form only. The misses below rely on that.
  for (int i = 0; i < 300; ++i) {
    std::string o = i % 3 == 0   ? "z" + std::to_string(i) + "."
                    : i % 3 == 1 ? "zone-number-" + std::to_string(i) + ".example.net."
                                 : std::to_string(i) + ".in-addr.arpa.";
    origins.push_back(o);
    dns_zone_t *z = zonetest::makezone(mctx, o.c_str());
    ASSERT_EQ(dns_zt_mount(zt, z), QEL_R_SUCCESS);
    dns_zone_detach(&z);
  }
  dns_snapshot_reader_t *reader = nullptr;
  ASSERT_EQ(dns_snapshot_register(mctx, &reader), QEL_R_SUCCESS);
  dns_snapshot_enter(reader);
  // The zone's text comes without the final dot, so one is added to compare it with the origin as
  // it was written. A null zone stands for no result and compares as the empty string.
  auto find = [&](std::string text, qel_result_t want, const char *zone) {
    dbtest::tname n(text.c_str());
    dns_zone_t *z = nullptr;
    EXPECT_EQ(dns_zt_findpinned(zt, reader, n.n, 0, nullptr, &z), want) << text;
    EXPECT_EQ(z == nullptr ? std::string() : dbtest::text(dns_zone_getorigin(z)) + ".", zone ? zone : "") << text;
  };
  for (const std::string &o : origins) {
    find(o, QEL_R_SUCCESS, o.c_str());
    std::string upper = "WWW.a." + o;
    for (char &c : upper) c = (char)std::toupper((unsigned char)c);
    find(upper, DNS_R_PARTIALMATCH, o.c_str());
  }
  // As long as z0., which is mounted, but number 1 got the long form.
  find("z1.", QEL_R_NOTFOUND, nullptr);
  // Number 2 is mounted under in-addr.arpa., so this name shares its length and parent with
  // zone-number-1 and differs in one digit.
  find("zone-number-2.example.net.", QEL_R_NOTFOUND, nullptr);
  // Differs from a mounted origin in the last letter alone, which a comparison that ended early
  // would miss.
  find("zone-number-1.example.nes.", QEL_R_NOTFOUND, nullptr);
  // The numbers end at 299, and the parent in-addr.arpa. is not itself mounted, so there is no
  // partial match either.
  find("999.in-addr.arpa.", QEL_R_NOTFOUND, nullptr);
  dns_snapshot_leave(reader);
  dns_snapshot_unregister(&reader);
  dns_zt_detach(&zt);
}
// Uses two views of class 1 and one of class 3 that shares its name with the first. The zone two.
// sits in both class 1 views, which makes a search across views ambiguous.
TEST_F(ViewTest, ViewListFind) {
  dns_viewlist_t list;
  dns_viewlist_init(&list);
  dns_view_t *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(dns_view_create(mctx, 1, "a", &a), QEL_R_SUCCESS);
  ASSERT_EQ(dns_view_create(mctx, 1, "b", &b), QEL_R_SUCCESS);
  ASSERT_EQ(dns_view_create(mctx, 3, "a", &c), QEL_R_SUCCESS);
  for (dns_view_t *v : {a, b, c}) dns_viewlist_append(&list, v);
  dns_zone_t *z1 = zonetest::makezone(mctx, "one.");
  dns_zone_t *z2 = zonetest::makezone(mctx, "two.");
  dns_zone_t *z2b = zonetest::makezone(mctx, "two.");
  ASSERT_EQ(dns_view_addzone(a, z1), QEL_R_SUCCESS);
  ASSERT_EQ(dns_view_addzone(a, z2), QEL_R_SUCCESS);
  ASSERT_EQ(dns_view_addzone(b, z2b), QEL_R_SUCCESS);
  // Adding a zone to a view also sets the zone's link back to that view.
  EXPECT_EQ(dns_zone_getview(z1), a);

  dns_view_t *v = nullptr;
  // Name and class must both match: the first view named a is passed over because its class is 1.
  ASSERT_EQ(dns_viewlist_find(&list, "a", 3, &v), QEL_R_SUCCESS);
  EXPECT_EQ(v, c);
  dns_view_detach(&v);
  EXPECT_EQ(dns_viewlist_find(&list, "A", 1, &v), QEL_R_NOTFOUND);  // names are exact
  EXPECT_EQ(dns_viewlist_find(&list, "b", 3, &v), QEL_R_NOTFOUND);

  // When all is set, the class is ignored. So one. with class 3 is not found in the empty class 3
  // view, but is found once all views are searched. For two. the class 1 views give two hits and
  // the result is QEL_R_MULTIPLE.
  struct row {
    const char *name;
    bool all;
    dns_rdataclass_t cls;
    qel_result_t want;
  } rows[] = {
      {"one.", false, 1, QEL_R_SUCCESS},       {"two.", false, 1, QEL_R_MULTIPLE},
      {"www.one.", false, 1, DNS_R_PARTIALMATCH}, {"three.", false, 1, QEL_R_NOTFOUND},
      {"one.", false, 3, QEL_R_NOTFOUND},      {"one.", true, 3, QEL_R_SUCCESS},
  };
  for (const auto &r : rows) {
    dbtest::tname n(r.name);
    dns_zone_t *z = nullptr;
    EXPECT_EQ(dns_viewlist_findzone(&list, n.n, r.all, r.cls, &z), r.want) << r.name;
    // Unlike dns_zt_find, this search hands back no zone for a partial match, nor for several
    // matches.
    EXPECT_EQ(z != nullptr, r.want == QEL_R_SUCCESS) << r.name;
    if (z != nullptr) dns_zone_detach(&z);
  }
  dbtest::tname one("one.");
  dns_zone_t *z = nullptr;
  ASSERT_EQ(dns_view_findzone(a, one.n, &z), QEL_R_SUCCESS);
  dns_zone_detach(&z);
  dns_zone_detach(&z1);
  dns_zone_detach(&z2);
  dns_zone_detach(&z2b);
  // The views' creation references are still held and are released here. Unlinking comes first,
  // because the detach may destroy the view and the list would then point at freed memory.
  while (list.head != nullptr) {
    dns_view_t *h = list.head;
    dns_viewlist_unlink(&list, h);
    dns_view_detach(&h);
  }
}

TEST_F(ViewTest, ViewSettings) {
  dns_view_t *view = nullptr;
  ASSERT_EQ(dns_view_create(mctx, 1, "internal", &view), QEL_R_SUCCESS);
  static int destroyed = 0;
  // The view takes a context together with the function that disposes of it. Here that function
  // just counts, so its run can be seen.
  ASSERT_EQ(dns_view_setnewzones(view, true, &destroyed, [](void *p) { ++*static_cast<int *>(p); }), QEL_R_SUCCESS);
  ASSERT_NE(view->new_zone_file, nullptr);
  // The file name is a stem of 64 characters followed by the four of the suffix, not the view's
  // name.
  EXPECT_EQ(std::string(view->new_zone_file).size(), 64u + 4u);
  EXPECT_EQ(std::string(view->new_zone_file).substr(64), ".nzf");
  // Copied into a string because the view drops its own name when the setting is turned off.
  std::string first = view->new_zone_file;
  // Turning the setting off clears the file name and runs the disposal function once on the stored
  // context.
  ASSERT_EQ(dns_view_setnewzones(view, false, nullptr, nullptr), QEL_R_SUCCESS);
  EXPECT_EQ(view->new_zone_file, nullptr);
  EXPECT_EQ(destroyed, 1);
  ASSERT_EQ(dns_view_setnewzones(view, true, nullptr, nullptr), QEL_R_SUCCESS);
  EXPECT_EQ(first, view->new_zone_file);  // stable

  dns_keytable_t *kt = nullptr;
  // A view starts without a key table, and asking for one reports that until dns_view_initsecroots
  // has made it.
  EXPECT_EQ(dns_view_getsecroots(view, &kt), QEL_R_NOTFOUND);
  ASSERT_EQ(dns_view_initsecroots(view, mctx), QEL_R_SUCCESS);
  ASSERT_EQ(dns_view_getsecroots(view, &kt), QEL_R_SUCCESS);
  dns_keytable_detach(&kt);

  dbtest::tname com("com."), excom("example.com."), net("net.");
  ASSERT_EQ(dns_view_adddelegationonly(view, excom.n), QEL_R_SUCCESS);
  EXPECT_TRUE(dns_view_isdelegationonly(view, excom.n));
  // Must be checked before the root setting is turned on, since that setting makes com.
  // delegation-only without its being listed.
  EXPECT_FALSE(dns_view_isdelegationonly(view, com.n));
  dns_view_setrootdelonly(view, true);
  EXPECT_TRUE(dns_view_getrootdelonly(view));
  // An exclusion wins over the root setting: net. is exempt while com. is still covered.
  ASSERT_EQ(dns_view_excludedelegationonly(view, net.n), QEL_R_SUCCESS);
  EXPECT_TRUE(dns_view_isdelegationonly(view, com.n));
  EXPECT_FALSE(dns_view_isdelegationonly(view, net.n));

  dns_tsigkey_t *key = nullptr;
  EXPECT_EQ(dns_view_gettsig(view, com.n, &key), QEL_R_NOTFOUND);
  dns_view_restorekeyring(view);
  // The dynamic keyring exists after the restore, so the next look-up fails for want of the key
  // and not of a ring.
  EXPECT_NE(view->dynamickeys, nullptr);
  EXPECT_EQ(dns_view_gettsig(view, com.n, &key), QEL_R_NOTFOUND);
  EXPECT_EQ(dns_view_flushcache(view), QEL_R_SUCCESS);  // no cache: nothing to do
  EXPECT_EQ(dns_view_flushnode(view, com.n, true), QEL_R_SUCCESS);
  dns_view_freeze(view);
  EXPECT_TRUE(view->frozen);
  dns_view_thaw(view);
  dns_view_detach(&view);
}

// A zone holds only a weak reference to its view and works on after the
// view's last detach, on its own task: what it reads of the view (the server
// options, keys and address-match environment its transfers and NOTIFY checks
// use) stays whole while the view lets go of it.
TEST_F(ViewTest, AZoneReadsItsViewWhileTheViewGoes) {
  qel_sockaddr_t master;
  struct in_addr lo;
  lo.s_addr = htonl(INADDR_LOOPBACK);
  qel_sockaddr_fromin(&master, &lo, 53);
  dbtest::tname keyname("transfer.key.");
  // Repeated so that the view's detach falls at different points of the worker's look-up.
  for (int round = 0; round < 300; round++) {
    SCOPED_TRACE(round);
    dns_view_t *view = nullptr;
    ASSERT_EQ(dns_view_create(mctx, 1, "going", &view), QEL_R_SUCCESS);
    // Many servers, so that a look-up through them takes a while; the master's names a key.
    ASSERT_EQ(dns_peerlist_new(mctx, &view->peers), QEL_R_SUCCESS);
    // Runs to 2000 inclusive: indexes 0 to 1999 give consecutive addresses without a key, and the
    // last is the loopback address used as master, with a key name set.
    for (unsigned int i = 0; i <= 2000; i++) {
      qel_netaddr_t na;
      struct in_addr a;
      a.s_addr = i < 2000 ? htonl(0x0a000000u + i) : htonl(INADDR_LOOPBACK);
      qel_netaddr_fromin(&na, &a);
      dns_peer_t *peer = nullptr;
      ASSERT_EQ(dns_peer_new(mctx, &na, &peer), QEL_R_SUCCESS);
      if (i == 2000) ASSERT_EQ(dns_peer_setkey(peer, keyname.n), QEL_R_SUCCESS);
      dns_peerlist_addpeer(view->peers, peer);
      dns_peer_detach(&peer);
    }
    dns_tsigkeyring_t *ring = nullptr;
    ASSERT_EQ(dns_tsigkeyring_create(mctx, &ring), QEL_R_SUCCESS);
    const unsigned char secret[] = "0123456789abcdef";
    dns_tsigkey_t *key = nullptr;
    // The array also holds a terminating zero byte, and the length of 16 leaves it out of the key.
    // The key is entered in the ring under the name that the peer refers to.
    ASSERT_EQ(dns_tsigkey_create(keyname.n, dns_tsig_hmacsha256_name, secret, 16, false, nullptr, 0, 0, mctx, ring,
                                 &key),
              QEL_R_SUCCESS);
    dns_tsigkey_detach(&key);
    dns_view_setkeyring(view, ring);
    dns_tsigkeyring_detach(&ring);
    dns_zone_t *zone = zonetest::makezone(mctx, "example.");
    // Sets the link without mounting the zone in the view, so the view's zone table holds no
    // reference to it.
    dns_zone_setview(zone, view);

    // The zone's side: the key of its master, again and again.
    std::atomic<bool> stop{false};
    std::atomic<int> found{0};
    std::thread worker([&] {
      while (!stop.load()) {
        dns_tsigkey_t *k = nullptr;
        bool bogus = false;
        // Success alone does not mean a key was found, as the check after the join shows, so the
        // pointer is tested too.
        if (dns__zone_peerkey(zone, &master, "", &k, &bogus) == QEL_R_SUCCESS && k != nullptr) {
          found.fetch_add(1);
          dns_tsigkey_detach(&k);
        }
      }
    });
    // Waits for one real hit. Without it the view could go before the worker had read anything,
    // and the round would prove nothing.
    EXPECT_TRUE(qeltest::eventually([&] { return found.load() > 0; }));
    dns_view_detach(&view);  // the view lets go of its servers and keys meanwhile
    stop = true;
    // The worker uses this round's locals by reference, so it must have ended before they go out
    // of scope.
    worker.join();
    // Gone with the view: the zone finds no key any more.
    dns_tsigkey_t *k = nullptr;
    bool bogus = false;
    EXPECT_EQ(dns__zone_peerkey(zone, &master, "", &k, &bogus), QEL_R_SUCCESS);
    EXPECT_EQ(k, nullptr);
    dns_zone_detach(&zone);
  }
}

// ---- the zone manager and asynchronous loads ----

class AsyncTest : public ViewTest {
 protected:
  qel_taskmgr_t *taskmgr = nullptr;
  dns_zonemgr_t *zmgr = nullptr;
  // The task manager comes first because the zone manager is created on top of it.
  void SetUp() override {
    ViewTest::SetUp();
    ASSERT_EQ(qel_taskmgr_create(mctx, 4, 0, &taskmgr), QEL_R_SUCCESS);
    ASSERT_EQ(dns_zonemgr_create(mctx, taskmgr, nullptr, nullptr, &zmgr), QEL_R_SUCCESS);
  }
  // Takes things down in reverse. The shutdown makes the zone manager give up its pool tasks,
  // which the task manager's destruction would otherwise wait for. The base fixture goes last.
  void TearDown() override {
    dns_zonemgr_shutdown(zmgr);
    dns_zonemgr_detach(&zmgr);
    qel_taskmgr_destroy(&taskmgr);
    ViewTest::TearDown();
  }
  // Atomic because the callback may run on a worker while the test thread polls. It lives on the
  // test's stack, so a test must wait for its callback before leaving the scope.
  struct tracker {
    std::atomic<int> calls{0};
  };
  static qel_result_t loaded(void *arg) {
    static_cast<tracker *>(arg)->calls.fetch_add(1);
    return QEL_R_SUCCESS;
  }
  // Accepts more than n calls, so a surplus call does not look like a timeout. The exact number is
  // left to the caller to compare.
  static void waitfor(tracker &t, int n) {
    EXPECT_TRUE(qeltest::eventually([&] { return t.calls.load() >= n; }));
  }
};

TEST_F(AsyncTest, ManagerPoolAndWalk) {
  ASSERT_EQ(dns_zonemgr_setsize(zmgr, 3), QEL_R_SUCCESS);
  std::vector<dns_zone_t *> zones;
  for (int i = 0; i < 5; ++i) {
    dns_zone_t *z = nullptr;
    ASSERT_EQ(dns_zonemgr_createzone(zmgr, &z), QEL_R_SUCCESS);
    std::string o = "z" + std::to_string(i) + ".";
    dbtest::tname n(o);
    ASSERT_EQ(dns_zone_setorigin(z, n.n), QEL_R_SUCCESS);
    ASSERT_EQ(dns_zonemgr_managezone(zmgr, z), QEL_R_SUCCESS);
    qel_task_t *t = nullptr;
    dns_zone_gettask(z, &t);
    EXPECT_NE(t, nullptr);
    qel_task_detach(&t);
    zones.push_back(z);
  }
  // Five zones share the three tasks of the pool, so having a task does not mean having it alone.
  EXPECT_EQ(dns_zonemgr_gettaskcount(zmgr), 3u);
  EXPECT_EQ(dns_zonemgr_getcount(zmgr, DNS_ZONESTATE_ANY), 5u);
  EXPECT_EQ(dns_zonemgr_getcount(zmgr, DNS_ZONESTATE_XFERRUNNING), 0u);
  EXPECT_EQ(dns_zonemgr_forcemaint(zmgr), QEL_R_SUCCESS);
  // Walk in managing order.
  std::vector<std::string> order;
  dns_zone_t *z = nullptr;
  for (qel_result_t r = dns_zone_first(zmgr, &z); r == QEL_R_SUCCESS;) {
    order.push_back(dbtest::text(dns_zone_getorigin(z)));
    dns_zone_t *next = nullptr;
    // The loop has no detach of its own: z is handed to dns_zone_next and replaced by what that
    // returns. A reference left over from the walk would keep its zone managed and spoil the final
    // count of 0.
    r = dns_zone_next(z, &next);
    z = next;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"z0", "z1", "z2", "z3", "z4"}));
  // Releasing takes the zone out of the manager at once, though the test still holds a reference
  // to it.
  dns_zonemgr_releasezone(zmgr, zones[1]);
  EXPECT_EQ(dns_zonemgr_getcount(zmgr, DNS_ZONESTATE_ANY), 4u);
  // The last external detach releases the manager's place too.
  for (auto &zz : zones) dns_zone_detach(&zz);
  EXPECT_EQ(dns_zonemgr_getcount(zmgr, DNS_ZONESTATE_ANY), 0u);
}

// Covers the three ways a view's load can go: nothing to load, nothing able to start, and many
// loads finishing on several threads.
TEST_F(AsyncTest, ViewAsyncLoadCallsBackOnce) {
  // No zones: before return.
  {
    dns_view_t *view = nullptr;
    ASSERT_EQ(dns_view_create(mctx, 1, "empty", &view), QEL_R_SUCCESS);
    tracker t;
    ASSERT_EQ(dns_view_asyncload(view, loaded, &t), QEL_R_SUCCESS);
    // Read without waiting, since with no zones the callback runs inside the call itself.
    EXPECT_EQ(t.calls.load(), 1);
    dns_view_detach(&view);
  }
  // Zones that cannot start (not managed): a failure and no callback.
  {
    dns_view_t *view = nullptr;
    ASSERT_EQ(dns_view_create(mctx, 1, "unmanaged", &view), QEL_R_SUCCESS);
    dns_zone_t *z = zonetest::makezone(mctx, "u.");
    ASSERT_EQ(dns_view_addzone(view, z), QEL_R_SUCCESS);
    tracker t;
    // No zone started, so no task is left that could call back.
    EXPECT_NE(dns_view_asyncload(view, loaded, &t), QEL_R_SUCCESS);
    EXPECT_EQ(t.calls.load(), 0);
    dns_zone_detach(&z);
    dns_view_detach(&view);
  }
  // 50 zones on four workers, some failing, repeated; the second round is up to date.
  for (int round = 0; round < 5; ++round) {
    dns_view_t *view = nullptr;
    ASSERT_EQ(dns_view_create(mctx, 1, "many", &view), QEL_R_SUCCESS);
    std::vector<dns_zone_t *> zones;
    for (int i = 0; i < 50; ++i) {
      dns_zone_t *z = nullptr;
      ASSERT_EQ(dns_zonemgr_createzone(zmgr, &z), QEL_R_SUCCESS);
      std::string o = "z" + std::to_string(i) + ".example.";
      dbtest::tname n(o);
      ASSERT_EQ(dns_zone_setorigin(z, n.n), QEL_R_SUCCESS);
      dns_zone_settype(z, dns_zone_master);
      // Hits i = 3, 13, 23, 33 and 43, so five of the 50 zones fail and 45 are served.
      if (i % 10 == 3)
        zonetest::usedriver(z, "bad" + o, {{o, 2, "ns." + o}});  // no SOA: fails
      else
        zonetest::usedriver(z, o, zonetest::basic(o));
      ASSERT_EQ(dns_zonemgr_managezone(zmgr, z), QEL_R_SUCCESS);
      ASSERT_EQ(dns_view_addzone(view, z), QEL_R_SUCCESS);
      zones.push_back(z);
    }
    tracker t;
    // Succeeds although five loads will fail: the result tells whether loading started, not how it
    // ended.
    ASSERT_EQ(dns_view_asyncload(view, loaded, &t), QEL_R_SUCCESS);
    waitfor(t, 1);
    int served = 0;
    for (auto *z : zones) served += dns_zone_isloaded(z);
    EXPECT_EQ(served, 45);
    tracker t2;
    ASSERT_EQ(dns_view_asyncload(view, loaded, &t2), QEL_R_SUCCESS);
    waitfor(t2, 1);
    // Each zone's task ran what the first load queued before the second
    // load's completions: a late second call of the first would be here.
    EXPECT_EQ(t.calls.load(), 1);
    EXPECT_EQ(t2.calls.load(), 1);
    for (auto &z : zones) dns_zone_detach(&z);
    dns_view_detach(&view);
  }
  // Neither failed nor repeated loads may leave a reference that keeps a zone managed.
  EXPECT_EQ(dns_zonemgr_getcount(zmgr, DNS_ZONESTATE_ANY), 0u);
}

TEST_F(AsyncTest, ZoneAsyncLoadResult) {
  dns_zone_t *z = nullptr;
  ASSERT_EQ(dns_zonemgr_createzone(zmgr, &z), QEL_R_SUCCESS);
  dbtest::tname n("a.example.");
  ASSERT_EQ(dns_zone_setorigin(z, n.n), QEL_R_SUCCESS);
  dns_zone_settype(z, dns_zone_master);
  zonetest::usedriver(z, "async-one", zonetest::basic("a.example."));
  EXPECT_EQ(dns_zone_asyncload(z, nullptr, nullptr), QEL_R_NOTFOUND);  // not managed yet
  ASSERT_EQ(dns_zonemgr_managezone(zmgr, z), QEL_R_SUCCESS);
  // The result starts as a failure, so it reads as success only if the callback found the zone
  // loaded.
  struct out {
    std::atomic<int> calls{0};
    std::atomic<qel_result_t> result{QEL_R_FAILURE};
    std::atomic<bool> ontask{false};
  } o;
  // Runs on a worker and records what it sees for the test thread. The count is raised last: the
  // test polls it, and so finds the other two fields already set.
  auto done = [](void *arg, dns_zone_t *zone, qel_task_t *task) -> qel_result_t {
    auto *p = static_cast<out *>(arg);
    qel_task_t *zt = nullptr;
    dns_zone_gettask(zone, &zt);
    // Checks both that the task passed in is the zone's own and that the callback is running on
    // it.
    p->ontask = zt == task && qel_task_iscurrent(task);
    qel_task_detach(&zt);
    p->result = dns_zone_isloaded(zone) ? QEL_R_SUCCESS : QEL_R_FAILURE;
    p->calls++;
    return QEL_R_SUCCESS;
  };
  ASSERT_EQ(dns_zone_asyncload(z, done, &o), QEL_R_SUCCESS);
  EXPECT_TRUE(qeltest::eventually([&] { return o.calls.load() != 0; }));
  EXPECT_EQ(o.calls.load(), 1);
  EXPECT_EQ(o.result.load(), QEL_R_SUCCESS);
  EXPECT_TRUE(o.ontask.load());
  dns_zone_detach(&z);
}

}  // namespace

// The daemon's exit order: zone manager shut down, task manager destroyed,
// and only then the last reference to the zone manager dropped.
TEST_F(ViewTest, ZoneManagerShutdownLetsTheTaskManagerGo) {
  // Builds its own managers because AsyncTest's teardown detaches the zone manager before it
  // destroys the task manager, the opposite of the order tested here.
  qel_taskmgr_t *taskmgr = nullptr;
  dns_zonemgr_t *zmgr = nullptr;
  ASSERT_EQ(qel_taskmgr_create(mctx, 2, 0, &taskmgr), QEL_R_SUCCESS);
  ASSERT_EQ(dns_zonemgr_create(mctx, taskmgr, nullptr, nullptr, &zmgr), QEL_R_SUCCESS);
  dns_zone_t *z = nullptr;
  ASSERT_EQ(dns_zonemgr_createzone(zmgr, &z), QEL_R_SUCCESS);
  ASSERT_EQ(dns_zonemgr_managezone(zmgr, z), QEL_R_SUCCESS);
  EXPECT_EQ(dns_zonemgr_gettaskcount(zmgr), 1u);
  dns_zone_detach(&z);
  dns_zonemgr_shutdown(zmgr);
  // The pool has let go of its task while the zone manager itself is still referenced.
  EXPECT_EQ(dns_zonemgr_gettaskcount(zmgr), 0u);
  dns_zone_t *late = nullptr;
  // Creating a zone still works after the shutdown. It is managing it that is refused, as that
  // would need a task.
  ASSERT_EQ(dns_zonemgr_createzone(zmgr, &late), QEL_R_SUCCESS);
  EXPECT_EQ(dns_zonemgr_managezone(zmgr, late), QEL_R_SHUTTINGDOWN);
  dns_zone_detach(&late);
  qel_taskmgr_destroy(&taskmgr);  // would wait for the pool's tasks forever
  // The task manager is already gone, so this last detach must manage without it.
  dns_zonemgr_detach(&zmgr);
}

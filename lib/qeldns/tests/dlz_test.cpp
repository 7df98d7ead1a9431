// Loadable drivers: the registry, argument splitting, find-zone with minimum
// labels, transfers, writeable zones and an in-process simple loadable driver.
#include "zonetest_util.h"

#include <dns/dbiterator.h>
#include <dns/dlz.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/sdlz.h>
#include <dns/ssu.h>
#include <dns/zone.h>
#include <qel/buffer.h>
#include <qel/netaddr.h>
#include <dns/view.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Drives the loadable-driver layer in process: the callbacks here play a driver serving
// example.com, and the tests register them, create an instance in a view and reach them through
// zone searches, lookups, listings, transfers and updates. Callbacks log to file-level vectors
// such as this one, while foreign steers the listing and destroyed counts releases, so tests reset
// that state before the step they measure. The address of this vector also serves as the instance
// data that create hands out and findzone checks. SimpleLoadableDriver does its setup by hand; the
// later tests use loaded.
std::vector<std::string> asked;

// Accepts both example.com and com, so a search that started from the short end, or went on after
// a match, would show up in asked.
qel_result_t findzone(void *, void *dbdata, const char *name, dns_clientinfomethods_t *, dns_clientinfo_t *) {
  EXPECT_EQ(dbdata, &asked);
  asked.emplace_back(name);
  if (std::strcmp(name, "example.com") == 0 || std::strcmp(name, "com") == 0) return QEL_R_SUCCESS;
  if (std::strcmp(name, "weird.example") == 0) return QEL_R_NOMORE;  // not a find-zone answer
  return QEL_R_NOTFOUND;
}

// The name arrives relative to the zone, with "@" for the apex, because the driver is registered
// with the relative-owner flag. The apex succeeds without adding a record, which leaves its SOA
// and NS to authority.
qel_result_t lookup(const char *zone, const char *name, void *, void *, dns_sdlzlookup_t *l, dns_clientinfomethods_t *,
                    dns_clientinfo_t *) {
  if (std::strcmp(zone, "example.com") != 0) return QEL_R_NOTFOUND;
  if (std::strcmp(name, "www") == 0) return dns_sdlz_putrr(l, "A", 60, "192.0.2.10");
  // "ten" is not a number, so the MX text cannot be parsed and the lookup fails although the name
  // is known.
  if (std::strcmp(name, "bad") == 0) return dns_sdlz_putrr(l, "MX", 60, "ten mail");
  if (std::strcmp(name, "@") == 0) return QEL_R_SUCCESS;
  return QEL_R_NOTFOUND;
}

// Serial 7 is the driver's own serial, which the tests compare with the one written in an open
// version.
qel_result_t authority(const char *, void *, void *, dns_sdlzlookup_t *l) {
  qel_result_t r = dns_sdlz_putsoa(l, "ns.example.com.", "root.example.com.", 7);
  if (r == QEL_R_SUCCESS) r = dns_sdlz_putrr(l, "NS", 60, "ns.example.com.");
  return r;
}

// The client is checked before the name, so a foreign address gets NOPERM whatever zone it asks
// for.
qel_result_t allowxfr(void *, void *, const char *name, const char *client) {
  if (std::strcmp(client, "127.0.0.1") != 0) return QEL_R_NOPERM;
  return std::strcmp(name, "example.com") == 0 ? QEL_R_SUCCESS : QEL_R_NOTFOUND;
}

// argv[0] is the driver name, and "a b" must arrive as one argument with its space intact.
qel_result_t create(const char *dlzname, unsigned int argc, char *argv[], void *, void **dbdata) {
  EXPECT_STREQ(dlzname, "mydlz");
  EXPECT_EQ(argc, 2u);
  EXPECT_STREQ(argv[1], "a b");
  *dbdata = &asked;
  return QEL_R_SUCCESS;
}

// Announcing the zone here is what makes dns_dlzconfigure call onzone for it.
qel_result_t configure(dns_view_t *view, dns_dlzdb_t *, void *, void *) {
  return dns_dlz_writeablezone(view, "example.com");
}

// Counts instance releases, so a test can tell which reference was the last.
int destroyed;
void destroy(void *, void *) { ++destroyed; }

// The tests check rules without a key, hence the empty key string, zero length and null data.
// Signer, name, address and type must all match for the update to be allowed.
bool ssumatch(const char *signer, const char *name, const char *tcpaddr, const char *type, const char *key,
              std::uint32_t keylen, unsigned char *keydata, void *, void *) {
  EXPECT_EQ(keylen, 0u);
  EXPECT_EQ(keydata, nullptr);
  EXPECT_STREQ(key, "");
  return std::strcmp(signer, "upd.example.com") == 0 && std::strcmp(name, "www.example.com") == 0 &&
         std::strcmp(tcpaddr, "127.0.0.1") == 0 && std::strcmp(type, "A") == 0;
}

// What the daemon's callback does: the zone is served from the instance.
std::vector<std::string> configured;
// Stands between the announced zone and its data: it makes a database from the view's instance and
// loads the zone with it. The local database reference is dropped whether or not the load
// succeeds, and the load result goes back to the caller.
qel_result_t onzone(dns_view_t *view, dns_zone_t *zone) {
  configured.push_back(dbtest::text(dns_zone_getorigin(zone)));
  dns_zone_settype(zone, dns_zone_dlz);
  dns_db_t *db = nullptr;
  qel_result_t r = dns_sdlz_setdb(view->dlz_db, view->rdclass, dns_zone_getorigin(zone), &db);
  if (r != QEL_R_SUCCESS) return r;
  r = dns_zone_dlzpostload(zone, db);
  dns_db_detach(&db);
  return r;
}

// When set, allnodes adds an owner outside the zone. It is shared state, so the listing test sets
// it both ways explicitly.
bool foreign;
// Owners come out of order on purpose, so a sorted listing proves that the layer sorts and not the
// driver. The apex appears twice, first with an A and then with an SOA, and must still be listed
// once.
qel_result_t allnodes(const char *zone, void *, void *, dns_sdlzallnodes_t *an) {
  EXPECT_STREQ(zone, "example.com");
  for (const char *owner : {"www", "@", "b.a", "a"}) {
    qel_result_t r = dns_sdlz_puttarnsrvrr(an, owner, "A", 60, "192.0.2.1");
    if (r != QEL_R_SUCCESS) return r;
  }
  qel_result_t r = dns_sdlz_puttarnsrvrr(an, "@", "SOA", 60, "ns root 9 1 2 3 4");
  // The trailing dot makes this owner absolute, so it is not completed with the zone name and
  // falls outside example.com.
  if (r == QEL_R_SUCCESS && foreign) r = dns_sdlz_puttarnsrvrr(an, "www.other.", "A", 60, "192.0.2.2");
  return r;
}

TEST(Dlz, StrToArgv) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  // Runs of blanks count as one separator, so "drv  one\ttwo" gives three words and no empty one.
  // Braces hold a phrase together and are stripped; a brace without its partner, on either side,
  // is a syntax error.
  struct row {
    const char *in;
    qel_result_t want;
    std::vector<std::string> words;
  } rows[] = {
      {"drv  one\ttwo", QEL_R_SUCCESS, {"drv", "one", "two"}},
      {"drv {select * from t} x", QEL_R_SUCCESS, {"drv", "select * from t", "x"}},
      {"", QEL_R_SUCCESS, {}},
      {"drv {open", DNS_R_SYNTAX, {}},
      {"drv close}", DNS_R_SYNTAX, {}},
  };
  for (const auto &r : rows) {
    unsigned int argc = 0;
    char **argv = nullptr;
    EXPECT_EQ(dns_dlzstrtoargv(mctx, r.in, &argc, &argv), r.want) << r.in;
    if (r.want != QEL_R_SUCCESS) {
      // A failed split hands back no array, so there is nothing to free on this path.
      EXPECT_EQ(argv, nullptr);
      continue;
    }
    std::vector<std::string> got(argv, argv + argc);
    EXPECT_EQ(got, r.words) << r.in;
    // The array has a null entry after its argc words, as main's argv does.
    EXPECT_EQ(argv[argc], nullptr);
    qel_mem_free(mctx, argv);
  }
  qel_mem_destroy(&mctx);
}

TEST(Dlz, SimpleLoadableDriver) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  dns_result_register();
  // Held by pointer so that it can be deleted before its memory context is destroyed; a plain
  // local would outlive the context.
  auto *logp = new zonetest::logcapture(mctx);
  zonetest::logcapture &log = *logp;
  // Methods not set here stay null, which is how the driver comes to have no all-nodes method
  // further down.
  dns_sdlzmethods_t m{};
  m.create = create;
  m.findzone = findzone;
  m.lookup = lookup;
  m.authority = authority;
  m.allowzonexfr = allowxfr;
  m.configure = configure;
  m.destroy = destroy;
  m.ssumatch = ssumatch;
  dns_sdlzimplementation_t *imp = nullptr;
  ASSERT_EQ(dns_sdlzregister("testdlz", &m, nullptr, DNS_SDLZFLAG_RELATIVEOWNER | DNS_SDLZFLAG_RELATIVERDATA, mctx,
                             &imp),
            QEL_R_SUCCESS);
  dns_sdlzimplementation_t *dup = nullptr;
  // Driver names are unique in the registry; a second registration is refused and the first one
  // goes on serving the test.
  EXPECT_EQ(dns_sdlzregister("testdlz", &m, nullptr, 3, mctx, &dup), QEL_R_EXISTS);

  dns_view_t *view = nullptr;
  ASSERT_EQ(dns_view_create(mctx, 1, "v", &view), QEL_R_SUCCESS);
  char w0[] = "testdlz", w1[] = "a b";
  char *argv[] = {w0, w1};
  // The instance name and the driver name are separate: the driver is found by the third argument,
  // which is also the name logged.
  EXPECT_EQ(dns_dlzcreate(mctx, "mydlz", "nosuchdriver", 2, argv, &view->dlz_db), QEL_R_NOTFOUND);
  EXPECT_TRUE(log.has("unknown DLZ driver 'nosuchdriver'"));
  ASSERT_EQ(dns_dlzcreate(mctx, "mydlz", "testdlz", 2, argv, &view->dlz_db), QEL_R_SUCCESS);

  // Longest enclosing zone first, never at or under min labels.
  dbtest::tname q("www.example.com.");
  dns_db_t *db = nullptr;
  asked.clear();
  ASSERT_EQ(dns_dlzfindzone(view, q.n, 0, &db), QEL_R_SUCCESS);
  EXPECT_EQ(asked, (std::vector<std::string>{"www.example.com", "example.com"}));
  EXPECT_EQ(dbtest::text(dns_db_origin(db)), "example.com");
  // www has just an A record, so type 28 (AAAA) gives NXRRSET, while "no" is unknown to lookup and
  // gives NXDOMAIN. Types 6 (SOA) and 2 (NS) at the apex are answered from authority.
  struct row {
    const char *name;
    std::uint16_t type;
    qel_result_t want;
  } rows[] = {
      {"www.example.com.", 1, QEL_R_SUCCESS},   {"www.example.com.", 28, DNS_R_NXRRSET},
      {"no.example.com.", 1, DNS_R_NXDOMAIN},   {"example.com.", 6, QEL_R_SUCCESS},
      {"example.com.", 2, QEL_R_SUCCESS},
  };
  for (const auto &r : rows) {
    dbtest::tname n(r.name);
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    EXPECT_EQ(dns_db_find(db, n.n, nullptr, r.type, 0, 0, nullptr, nullptr, &set, nullptr), r.want) << r.name;
    // Rows that find nothing leave the set unassociated, and disassociating is valid just for an
    // associated one.
    if (dns_rdataset_isassociated(&set)) dns_rdataset_disassociate(&set);
  }
  dbtest::tname bad("bad.example.com.");
  qel_result_t br = dns_db_find(db, bad.n, nullptr, 15, 0, 0, nullptr, nullptr, nullptr, nullptr);
  EXPECT_NE(br, QEL_R_SUCCESS);
  // A record the driver could not supply must show as an error; as NXDOMAIN or NOTFOUND it would
  // deny a name that exists.
  EXPECT_NE(br, DNS_R_NXDOMAIN);
  EXPECT_NE(br, QEL_R_NOTFOUND);
  dns_db_detach(&db);

  asked.clear();
  EXPECT_EQ(dns_dlzfindzone(view, q.n, 2, &db), QEL_R_SUCCESS);  // 3 labels and more: example.com
  EXPECT_EQ(asked.back(), "example.com");
  dns_db_detach(&db);
  asked.clear();
  EXPECT_EQ(dns_dlzfindzone(view, q.n, 3, &db), QEL_R_NOTFOUND);  // only www.example.com is long enough
  EXPECT_EQ(asked, (std::vector<std::string>{"www.example.com"}));
  dbtest::tname other("a.other.");
  EXPECT_EQ(dns_dlzfindzone(view, other.n, 0, &db), QEL_R_NOTFOUND);
  dbtest::tname weird("x.weird.example.");
  // x.weird.example is a plain miss, then weird.example returns a code that is no valid answer;
  // the search ends with FAILURE and does not treat it as another miss.
  EXPECT_EQ(dns_dlzfindzone(view, weird.n, 0, &db), QEL_R_FAILURE);

  // All-nodes listings, in canonical order, and the SOA serial from them and
  // from lookups; a foreign owner fails the listing.
  {
    ASSERT_EQ(dns_dlzfindzone(view, q.n, 0, &db), QEL_R_SUCCESS);
    dns_dbiterator_t *it = nullptr;
    EXPECT_EQ(dns_db_createiterator(db, 0, &it), QEL_R_NOPERM);  // no all-nodes method
    std::uint32_t serial = 0;
    // Reading the serial needs no listing; it comes from the SOA that authority adds.
    EXPECT_EQ(dns_db_getsoaserial(db, nullptr, &serial), QEL_R_SUCCESS);
    EXPECT_EQ(serial, 7u);
    dns_db_detach(&db);
  }

  // Transfers.
  qel_sockaddr_t lo{}, far{};
  lo.type.sin.sin_family = AF_INET;
  lo.type.sin.sin_addr.s_addr = htonl(0x7f000001);
  lo.length = sizeof(lo.type.sin);
  far = lo;
  far.type.sin.sin_addr.s_addr = htonl(0xc0000201);
  dbtest::tname ex("example.com.");
  // A permitted transfer also returns a database reference, which the caller has to detach; a
  // refused one leaves db null.
  ASSERT_EQ(dns_dlzallowzonexfr(view, ex.n, &lo, &db), QEL_R_SUCCESS);
  dns_db_detach(&db);
  EXPECT_EQ(dns_dlzallowzonexfr(view, ex.n, &far, &db), QEL_R_NOPERM);
  EXPECT_EQ(db, nullptr);

  // Writeable zones from the driver's configure method: in the view, loaded,
  // with a policy that asks the driver; a second announcement is refused.
  configured.clear();
  // Control goes from here to the driver's configure, on to dns_dlz_writeablezone, and from there
  // to onzone with the new zone.
  ASSERT_EQ(dns_dlzconfigure(view, onzone), QEL_R_SUCCESS);
  EXPECT_EQ(configured, std::vector<std::string>{"example.com"});
  dns_zone_t *zone = nullptr;
  ASSERT_EQ(dns_view_findzone(view, ex.n, &zone), QEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_gettype(zone), dns_zone_dlz);
  EXPECT_TRUE(dns_zone_isloaded(zone));
  dns_ssutable_t *table = nullptr;
  // This reference to the policy table is kept after the zone and view are let go, and it keeps
  // the driver instance alive until the end of the test.
  dns_zone_getssutable(zone, &table);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(dns_ssutable_rulecount(table), 1u);
  dbtest::tname signer("upd.example.com."), stranger("other.example.com.");
  qel_netaddr_t tcp;
  qel_netaddr_fromsockaddr(&tcp, &lo);
  EXPECT_TRUE(dns_ssutable_checkrules(table, signer.n, q.n, &tcp, 1, nullptr));
  // Each refusal changes one input of the accepted call: another signer, no address, then no
  // signer.
  EXPECT_FALSE(dns_ssutable_checkrules(table, stranger.n, q.n, &tcp, 1, nullptr));
  EXPECT_FALSE(dns_ssutable_checkrules(table, signer.n, q.n, nullptr, 1, nullptr));
  EXPECT_FALSE(dns_ssutable_checkrules(table, nullptr, q.n, &tcp, 1, nullptr));
  dns_zone_detach(&zone);
  // Emptied so that the message found below must come from the second configure.
  log.clear();
  EXPECT_EQ(dns_dlzconfigure(view, onzone), QEL_R_EXISTS);
  EXPECT_TRUE(log.has("dlz: zone 'example.com' already exists"));

  // A database made from the instance keeps it past the view's release.
  destroyed = 0;
  ASSERT_EQ(dns_dlzfindzone(view, q.n, 0, &db), QEL_R_SUCCESS);
  // The view gives up its hold, but db and table still refer to the instance, so destroy must not
  // run yet and db must still answer.
  dns_view_detach(&view);
  EXPECT_EQ(destroyed, 0);
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  EXPECT_EQ(dns_db_find(db, q.n, nullptr, 1, 0, 0, nullptr, nullptr, &set, nullptr), QEL_R_SUCCESS);
  dns_rdataset_disassociate(&set);
  dns_db_detach(&db);
  if (table != nullptr) {
    EXPECT_EQ(destroyed, 0);  // the policy table still holds it
    dns_ssutable_detach(&table);
  }
  // Detaching the table dropped the last reference, and destroy ran exactly once.
  EXPECT_EQ(destroyed, 1);
  dns_sdlzunregister(&imp);
  delete logp;
  qel_mem_destroy(&mctx);
}

// A driver registered under name with methods m, and a view holding an
// instance of it, for the tests below.
struct loaded {
  qel_mem_t *mctx = nullptr;
  dns_sdlzimplementation_t *imp = nullptr;
  dns_view_t *view = nullptr;
  // Takes the method table by value and fills in the four basic callbacks, so a test sets just the
  // optional methods it is about.
  loaded(const char *name, dns_sdlzmethods_t m) {
    EXPECT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    dns_result_register();
    m.create = create;
    m.findzone = findzone;
    m.lookup = lookup;
    m.authority = authority;
    EXPECT_EQ(dns_sdlzregister(name, &m, nullptr, DNS_SDLZFLAG_RELATIVEOWNER | DNS_SDLZFLAG_RELATIVERDATA, mctx, &imp),
              QEL_R_SUCCESS);
    EXPECT_EQ(dns_view_create(mctx, 1, "v", &view), QEL_R_SUCCESS);
    // argv needs writable strings, so the name is copied; the second word must stay "a b" because
    // create checks it.
    std::string w0 = name;
    char w1[] = "a b";
    char *argv[] = {w0.data(), w1};
    EXPECT_EQ(dns_dlzcreate(mctx, "mydlz", name, 2, argv, &view->dlz_db), QEL_R_SUCCESS);
  }
  // The view goes first because it holds the instance, then the driver, then the memory they came
  // from. Tests detach their databases before this runs.
  ~loaded() {
    dns_view_detach(&view);
    dns_sdlzunregister(&imp);
    qel_mem_destroy(&mctx);
  }
};

TEST(Dlz, ListingInCanonicalOrder) {
  dns_sdlzmethods_t m{};
  m.allnodes = allnodes;
  loaded drv("listdlz", m);
  dbtest::tname q("www.example.com.");
  dns_db_t *db = nullptr;
  ASSERT_EQ(dns_dlzfindzone(drv.view, q.n, 0, &db), QEL_R_SUCCESS);

  foreign = false;
  dns_dbiterator_t *it = nullptr;
  ASSERT_EQ(dns_db_createiterator(db, 0, &it), QEL_R_SUCCESS);
  std::vector<std::string> names;
  qel_result_t r;
  // r is declared outside the loop so that the end can be told apart from an error: a full walk
  // stops with NOMORE.
  for (r = dns_dbiterator_first(it); r == QEL_R_SUCCESS; r = dns_dbiterator_next(it)) {
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_initname(&fn);
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_dbiterator_current(it, &node, name), QEL_R_SUCCESS);
    names.push_back(dbtest::text(name));
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    // allnodes gives an A record to every owner, so type 1 must be found at each listed node.
    EXPECT_EQ(dns_db_findrdataset(db, node, nullptr, 1, 0, 0, &set, nullptr), QEL_R_SUCCESS) << names.back();
    if (dns_rdataset_isassociated(&set)) dns_rdataset_disassociate(&set);
    dns_db_detachnode(db, &node);
  }
  EXPECT_EQ(r, QEL_R_NOMORE);
  EXPECT_EQ(names, (std::vector<std::string>{"example.com", "a.example.com", "b.a.example.com", "www.example.com"}));
  // A seek lands on the name, or on the next one in order; steps back end before the first.
  auto here = [&] {
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_initname(&fn);
    // Passing no node pointer means there is no node reference to release afterwards.
    EXPECT_EQ(dns_dbiterator_current(it, nullptr, name), QEL_R_SUCCESS);
    return dbtest::text(name);
  };
  dbtest::tname ba("b.a.example.com."), aa("aa.example.com."), past("zz.example.com.");
  EXPECT_EQ(dns_dbiterator_seek(it, ba.n), QEL_R_SUCCESS);
  EXPECT_EQ(here(), "b.a.example.com");
  EXPECT_EQ(dns_dbiterator_seek(it, aa.n), QEL_R_NOTFOUND);
  EXPECT_EQ(here(), "www.example.com");
  EXPECT_EQ(dns_dbiterator_prev(it), QEL_R_SUCCESS);
  EXPECT_EQ(here(), "b.a.example.com");
  EXPECT_EQ(dns_dbiterator_last(it), QEL_R_SUCCESS);
  EXPECT_EQ(here(), "www.example.com");
  EXPECT_EQ(dns_dbiterator_first(it), QEL_R_SUCCESS);
  EXPECT_EQ(dns_dbiterator_prev(it), QEL_R_NOMORE);
  EXPECT_EQ(dns_dbiterator_seek(it, past.n), QEL_R_NOTFOUND);
  dns_dbiterator_destroy(&it);

  // No NSEC3 tree: empty.
  ASSERT_EQ(dns_db_createiterator(db, DNS_DB_NSEC3ONLY, &it), QEL_R_SUCCESS);
  EXPECT_EQ(dns_dbiterator_first(it), QEL_R_NOMORE);
  dns_dbiterator_destroy(&it);

  foreign = true;
  // Creating the iterator asks the driver for a fresh listing, so the changed flag takes effect,
  // and one foreign owner fails the whole listing.
  EXPECT_EQ(dns_db_createiterator(db, 0, &it), DNS_R_NOTZONE);
  EXPECT_EQ(it, nullptr);

  dns_db_detach(&db);
}

// Logs the write callbacks in call order. A change that should not reach the driver is proved by
// its absence.
std::vector<std::string> writes;
// Just its address matters: it is the opaque handle that later write calls should bring back.
int versiontoken;

qel_result_t w_newversion(const char *zone, void *, void *, void **versionp) {
  writes.push_back(std::string("new ") + zone);
  *versionp = &versiontoken;
  return QEL_R_SUCCESS;
}
void w_closeversion(const char *, bool commit, void *, void *, void **versionp) {
  EXPECT_EQ(*versionp, &versiontoken);
  writes.push_back(commit ? "commit" : "rollback");
  *versionp = nullptr;
}
// Logs before it decides, so a refused record still appears in writes.
qel_result_t w_add(const char *name, const char *text, void *, void *, void *version) {
  EXPECT_EQ(version, &versiontoken);
  writes.push_back(std::string("add ") + name + " " + text);
  // 12345 stands for a driver returning a code the library does not define; the caller sees it as
  // FAILURE.
  return std::strstr(text, "192.0.2.66") != nullptr ? 12345u : QEL_R_SUCCESS;
}
qel_result_t w_sub(const char *name, const char *text, void *, void *, void *) {
  writes.push_back(std::string("sub ") + name + " " + text);
  return QEL_R_SUCCESS;
}
qel_result_t w_del(const char *name, const char *type, void *, void *, void *) {
  writes.push_back(std::string("del ") + name + " " + type);
  return QEL_R_SUCCESS;
}

// A record set of one type from text records.
struct textset {
  dns_rdatalist_t list;
  dns_rdataset_t set;
  std::vector<dns_rdata_t> rdatas;
  std::vector<std::vector<unsigned char>> bufs;
  // Both vectors get their full size here. The list links to the elements of rdatas, and their
  // data lies in bufs, so growing either vector later would leave those pointers dangling.
  textset(dns_rdatatype_t type, dns_ttl_t ttl, std::vector<const char *> texts) : rdatas(texts.size()),
                                                                              bufs(texts.size()) {
    dns_rdatalist_init(&list);
    list.rdclass = 1;
    list.type = type;
    list.ttl = ttl;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      bufs[i].resize(512);
      qel_buffer_t b;
      qel_buffer_init(&b, bufs[i].data(), 512);
      dns_rdata_init(&rdatas[i]);
      EXPECT_EQ(dns_rdata_fromstring(&rdatas[i], 1, type, texts[i], dns_rootname, 0, nullptr, &b), QEL_R_SUCCESS);
      dns_rdatalist_append(&list, &rdatas[i]);
    }
    dns_rdataset_init(&set);
    EXPECT_EQ(dns_rdatalist_tordataset(&list, &set), QEL_R_SUCCESS);
  }
  ~textset() { dns_rdataset_disassociate(&set); }
};

// The record count of name's set at version, or the find result.
int count(dns_db_t *db, dns_dbversion_t *version, const char *name, dns_rdatatype_t type) {
  dbtest::tname n(name);
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  qel_result_t r = dns_db_find(db, n.n, version, type, 0, 0, nullptr, nullptr, &set, nullptr);
  // Failures come back negated, so one integer carries both outcomes: 2 means two records,
  // -(int)DNS_R_NXRRSET means no such set.
  if (r != QEL_R_SUCCESS) return -(int)r;
  int c = (int)dns_rdataset_count(&set);
  dns_rdataset_disassociate(&set);
  return c;
}

TEST(Dlz, WritableVersion) {
  dns_sdlzmethods_t m{};
  m.newversion = w_newversion;
  m.closeversion = w_closeversion;
  m.addrdataset = w_add;
  m.subtractrdataset = w_sub;
  m.delrdataset = w_del;
  loaded drv("writedlz", m);
  dbtest::tname www("www.example.com."), fresh("new.example.com."), apex("example.com.");
  dns_db_t *db = nullptr;
  ASSERT_EQ(dns_dlzfindzone(drv.view, www.n, 0, &db), QEL_R_SUCCESS);

  writes.clear();
  dns_dbversion_t *ver = nullptr, *second = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &ver), QEL_R_SUCCESS);
  // One version may be open at a time, and the refused attempt does not reach the driver: the log
  // holds a single "new" line.
  EXPECT_EQ(dns_db_newversion(db, &second), QEL_R_LOCKBUSY);

  dns_dbnode_t *node = nullptr;
  ASSERT_EQ(dns_db_findnode(db, www.n, false, &node), QEL_R_SUCCESS);
  {
    textset add(1, 300, {"192.0.2.10", "192.0.2.11"});
    EXPECT_EQ(dns_db_addrdataset(db, node, ver, 0, &add.set, DNS_DBADD_MERGE, nullptr), QEL_R_SUCCESS);
    // Both records are present by now, so nothing is sent to the driver and the result says so.
    EXPECT_EQ(dns_db_addrdataset(db, node, ver, 0, &add.set, DNS_DBADD_MERGE, nullptr), DNS_R_UNCHANGED);
    textset junk(1, 300, {"192.0.2.66"});
    // The driver refuses this record, and the version must not keep it: the count below is still
    // 2.
    EXPECT_EQ(dns_db_addrdataset(db, node, ver, 0, &junk.set, DNS_DBADD_MERGE, nullptr), QEL_R_FAILURE);
  }
  EXPECT_EQ(count(db, ver, "www.example.com.", 1), 2);
  EXPECT_EQ(count(db, nullptr, "www.example.com.", 1), 1);  // others read the driver alone
  {
    textset none(1, 300, {"192.0.2.99"});
    // Subtracting a record that is not there changes nothing and is not passed on.
    EXPECT_EQ(dns_db_subtractrdataset(db, node, ver, &none.set, 0, nullptr), DNS_R_UNCHANGED);
    textset both(1, 300, {"192.0.2.10", "192.0.2.11"});
    // NXRRSET is not a failure here; it tells the caller that the last record of the set is gone.
    EXPECT_EQ(dns_db_subtractrdataset(db, node, ver, &both.set, 0, nullptr), DNS_R_NXRRSET);
  }
  EXPECT_EQ(count(db, ver, "www.example.com.", 1), -(int)DNS_R_NXRRSET);
  // www has no MX (type 15), so no "del" line is logged.
  EXPECT_EQ(dns_db_deleterdataset(db, node, ver, 15, 0), DNS_R_UNCHANGED);
  dns_db_detachnode(db, &node);

  // A new name, and a new SOA serial seen at the version only.
  ASSERT_EQ(dns_db_findnode(db, fresh.n, true, &node), QEL_R_SUCCESS);
  {
    textset add(1, 300, {"192.0.2.7"});
    EXPECT_EQ(dns_db_addrdataset(db, node, ver, 0, &add.set, DNS_DBADD_MERGE, nullptr), QEL_R_SUCCESS);
  }
  dns_db_detachnode(db, &node);
  EXPECT_EQ(count(db, ver, "new.example.com.", 1), 1);
  // Without the version, lookup alone answers, and it does not know "new".
  EXPECT_EQ(count(db, nullptr, "new.example.com.", 1), -(int)DNS_R_NXDOMAIN);
  ASSERT_EQ(dns_db_findnode(db, apex.n, false, &node), QEL_R_SUCCESS);
  // The SOA comes from authority, not from lookup, and a delete in the version has to cover it as
  // well.
  EXPECT_EQ(dns_db_deleterdataset(db, node, ver, 6, 0), QEL_R_SUCCESS);
  {
    textset soa(6, 86400, {"ns.example.com. root.example.com. 8 28800 7200 604800 86400"});
    EXPECT_EQ(dns_db_addrdataset(db, node, ver, 0, &soa.set, 0, nullptr), QEL_R_SUCCESS);
  }
  dns_db_detachnode(db, &node);
  std::uint32_t serial = 0;
  EXPECT_EQ(dns_db_getsoaserial(db, ver, &serial), QEL_R_SUCCESS);
  EXPECT_EQ(serial, 8u);
  EXPECT_EQ(dns_db_getsoaserial(db, nullptr, &serial), QEL_R_SUCCESS);
  // The open version shows serial 8 while readers without it keep seeing the driver's 7.
  EXPECT_EQ(serial, 7u);

  dns_db_closeversion(db, &ver, false);
  EXPECT_EQ(ver, nullptr);
  EXPECT_EQ(writes, (std::vector<std::string>{
                        "new example.com",
                        "add www.example.com www.example.com.\t300\tIN\tA\t192.0.2.11",
                        "add www.example.com www.example.com.\t300\tIN\tA\t192.0.2.66",
                        "sub www.example.com www.example.com.\t300\tIN\tA\t192.0.2.10",
                        "sub www.example.com www.example.com.\t300\tIN\tA\t192.0.2.11",
                        "add new.example.com new.example.com.\t300\tIN\tA\t192.0.2.7",
                        "del example.com SOA",
                        "add example.com example.com.\t86400\tIN\tSOA\tns.example.com. root.example.com. 8 28800 "
                        "7200 604800 86400",
                        "rollback",
                    }));
  // Closed: a new version may open; reads see the driver again.
  ASSERT_EQ(dns_db_newversion(db, &ver), QEL_R_SUCCESS);
  // The rollback threw away the earlier changes, so www is back to the one address from lookup.
  EXPECT_EQ(count(db, ver, "www.example.com.", 1), 1);
  dns_db_closeversion(db, &ver, true);
  EXPECT_EQ(writes.back(), "commit");
  dns_db_detach(&db);
}

}  // namespace

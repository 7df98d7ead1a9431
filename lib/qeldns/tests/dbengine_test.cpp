// The storage engine of the "rbt" databases, driven directly with wire-form
// names: the find contract over small fixture zones, versions under threads,
// the cache's trust rules.
#include "../src/db/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace qeldb;

namespace {

// Turns dotted text into a wire-form name: each label becomes a length byte and its bytes, and a
// zero byte ends the name. "a.example." gives 1 'a' 7 'example' 0. There are no escapes, so a dot
// always splits labels and odd bytes are given raw. Lengths aren't checked, so callers must keep
// labels and names within the wire limits.
struct wn {
  std::uint8_t b[kMaxWire];
  explicit wn(const std::string &text) {
    unsigned p = 0;
    std::string s = text;
    if (s == ".") s.clear();
    // The final dot must go: with it, the loop would write an empty label, which is a second zero
    // byte after the name's end.
    if (!s.empty() && s.back() == '.') s.pop_back();
    std::size_t start = 0;
    // The test is <= because start moves one past the dot. After the last label start is size + 1,
    // which ends the loop. Root has left s empty and skips the loop, so just the zero byte is
    // written.
    while (!s.empty() && start <= s.size()) {
      std::size_t dot = s.find('.', start);
      if (dot == std::string::npos) dot = s.size();
      b[p++] = (std::uint8_t)(dot - start);
      for (std::size_t i = start; i < dot; ++i) b[p++] = (std::uint8_t)s[i];
      start = dot + 1;
    }
    b[p] = 0;
  }
  // Lets a temporary be passed straight to an engine call. The pointer is into the object itself,
  // so it is good only until the end of that full expression; a name needed for longer must be a
  // named wn.
  operator const std::uint8_t *() const { return b; }
};

// The reverse of wn: bytes are copied raw with their case kept, each label gets a dot, and root
// comes out as ".".
std::string totext(const std::uint8_t *w) {
  std::string s;
  unsigned p = 0;
  while (w[p] != 0) {
    s.append((const char *)w + p + 1, w[p]);
    s += '.';
    p += w[p] + 1;
  }
  return s.empty() ? "." : s;
}

// Owns the memory context, the engine and, for zones and stubs, one open writer version. A test
// fills v through add, calls commit, and must call newversion on v again before it adds more.
struct fixture {
  qel_mem_t *mctx = nullptr;
  engine *e = nullptr;
  version *v = nullptr;
  fixture(const char *origin, dbkind kind = dbkind::zone) {
    EXPECT_EQ(qel_mem_create(0, 0, &mctx), 0u);
    e = new engine(mctx, kind, wn(origin));
    // A cache has no origin node and no versions. v stays null there, and add passes that null on
    // to the engine.
    if (kind != dbkind::cache) {
      node *o = nullptr;
      EXPECT_EQ(e->findnode(wn(origin), true, false, &o), 0u);
      // The reference got from findnode stays with the engine as its origin node, so it isn't
      // detached here.
      e->originnode = o;
      EXPECT_EQ(e->newversion(&v), 0u);
    }
  }
  ~fixture() {
    // A writer still open is rolled back before the engine goes. The memory context is destroyed
    // last because the engine was built on it.
    if (v != nullptr) e->closeversion(&v, false);
    delete e;
    qel_mem_destroy(&mctx);
  }
  // Adds a one-record set (the datum is the given text) at name.
  void add(const char *name, std::uint16_t type, const char *datum = "x", std::uint16_t covers = 0,
           bool nsec3 = false, version *ver = nullptr, std::uint8_t trust = 0, std::uint32_t ttl = 300) {
    node *n = nullptr;
    // The node is created if missing; nsec3 picks the tree it goes in. A failed ASSERT returns
    // from add alone, so the calling test runs on.
    ASSERT_EQ(e->findnode(wn(name), true, nsec3, &n), 0u);
    // strlen ends the datum at the first zero byte, so a datum can't hold one.
    std::span<const std::uint8_t> rec((const std::uint8_t *)datum, std::strlen(datum));
    header *h = header_fromrecords(mctx, type, covers, ttl, std::span(&rec, 1));
    h->trust = trust;
    // The clock is fixed at 1000 here, so in the cache tests a ttl of 100 means expiry at 1100.
    // The header is not released afterwards, since add takes over the caller's reference.
    qel_result_t r = e->add(n, ver != nullptr ? ver : v, h, false, 1000, nullptr);
    // 0x10019 means that nothing changed, as when the same data is added twice. It is accepted so
    // that tests may repeat an add.
    EXPECT_TRUE(r == 0 || r == 0x10019u);
    e->detachnode(&n);
  }
  void commit() { e->closeversion(&v, true); }
};

// Gives a result's name so that a failed comparison prints words instead of numbers. The array is
// indexed by the enum's value, so its order must follow that of fr.
const char *fname(fr r) {
  static const char *names[] = {"success", "glue",     "zonecut",   "delegation",     "dname",
                                "cname",   "nxrrset",  "emptyname", "emptywild",      "nxdomain",
                                "ncachenxdomain", "ncachenxrrset", "notfound"};
  return names[(int)r];
}

// Gives back the references a find hands out: the set, its signature and the node. It must follow
// each find before r is used again, or those counts leak. The pointers are cleared, so a second
// call does nothing.
void release(findresult &r) {
  if (r.set != nullptr) header_unref(r.set);
  if (r.sig != nullptr) header_unref(r.sig);
  if (r.nd != nullptr) r.nd->refs.fetch_sub(1);
  r.set = r.sig = nullptr;
  r.nd = nullptr;
}

// One question to zonefind and its whole expected answer. The strings are borrowed pointers, so
// what they point to must outlive the run of the cases.
struct findcase {
  const char *name;
  std::uint16_t type;
  unsigned options;
  fr result;
  const char *found;  // "" when none
  std::uint16_t settype;  // 0: none bound
  bool wild;
};

// Runs each case as a find at the given serial and compares result, found name, bound set type and
// wildcard flag. The serial chooses the version read, so the same cases can be run against an old
// snapshot or an open writer.
void runcases(fixture &f, const std::vector<findcase> &cases, std::uint32_t serial) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const findcase &c = cases[i];
    findresult r;
    // Asking ahead changes nothing of a find's result: for the name itself,
    // for the names of the cases after it (whose kept keys wait beside its
    // own), and, without a name, for the nodes of those asked before.
    f.e->prefetchfind(wn(c.name));
    // Takes up to two of the following cases: case 0 also asks ahead for cases 1 and 2, so keys
    // for names not yet searched are pending while this one is looked up.
    for (std::size_t j = i + 1; j < cases.size() && j < i + 3; ++j) f.e->prefetchfind(wn(cases[j].name));
    if (i % 3 == 0) f.e->prefetchfind(nullptr);
    // A wildcard's found name is the name asked for: it lives while r is read.
    const wn q(c.name);
    ASSERT_EQ(f.e->zonefind(q, serial, c.type, c.options, r), 0u);
    SCOPED_TRACE(std::string(c.name) + "/" + std::to_string(c.type));
    EXPECT_STREQ(fname(r.result), fname(c.result));
    EXPECT_EQ(r.hasfound ? totext(r.found) : std::string(), std::string(c.found));
    // No bound set counts as type 0, which is how the tables write "none".
    EXPECT_EQ(r.set != nullptr ? r.set->type : 0, c.settype);
    EXPECT_EQ(r.wild, c.wild);
    release(r);
  }
}

}  // namespace

TEST(DbEngine, CanonicalOrder) {
  // RFC 4034 section 6.1's example, shuffled.
  std::vector<std::string> want = {"example.", "a.example.", "yljkjljk.a.example.", "Z.a.example.",
                                   "zABC.a.EXAMPLE.", "z.example.", "\001.z.example.", "*.z.example.",
                                   "\200.z.example."};
  std::vector<std::string> got = want;
  // A fixed seed makes the shuffle repeatable from run to run.
  std::mt19937 rng(7);
  std::shuffle(got.begin(), got.end(), rng);
  // Names compare from the rightmost label and without regard to case, so "Z.a.example." falls
  // between "yljkjljk.a" and "zABC.a". No two of the names are equal under this order, so the
  // sorted result can be compared with want as plain text.
  std::sort(got.begin(), got.end(),
            [](const std::string &a, const std::string &b) { return wname_compare(wn(a), wn(b)) < 0; });
  EXPECT_EQ(got, want);
  EXPECT_TRUE(wname_issub(wn("a.b.example."), wn("example.")));
  // "ab.example." ends with the text "b.example." but is not below it: the match has to fall on a
  // label boundary.
  EXPECT_FALSE(wname_issub(wn("ab.example."), wn("b.example.")));
  EXPECT_TRUE(wname_issub(wn("x."), wn(".")));
}

// The zone of RFC 4592 section 2.2.1.
TEST(DbEngine, FindWildcardsRfc4592) {
  fixture f("example.");
  f.add("example.", dns_rdatatype_soa);
  f.add("example.", dns_rdatatype_ns);
  f.add("*.example.", 16, "wild txt");
  f.add("*.example.", 15, "wild mx");
  // This name also puts a node below the wildcard, so *.example. is a closest encloser in its own
  // right for names such as ghost.*.example.
  f.add("sub.*.example.", 16, "t");
  f.add("host1.example.", 1, "a");
  f.add("_ssh._tcp.host1.example.", 33, "srv");
  f.add("_ssh._tcp.host2.example.", 33, "srv");
  f.add("subdel.example.", dns_rdatatype_ns, "ns");
  f.commit();
  std::uint32_t s = f.e->serialof(nullptr);
  // A wildcard applies just below the closest existing ancestor. foo.bar.example. has example. as
  // that ancestor, so *.example. answers. _telnet._tcp.host1 stops at _tcp.host1, and
  // ghost.*.example. stops at *.example.; neither has a wildcard child, so both get nxdomain.
  // host1 exists and lacks MX, so it gets nxrrset and no wildcard data. Asked for by its own name,
  // *.example. is an ordinary node and wild stays false. A find for ANY succeeds without binding a
  // set.
  runcases(f,
           {
               {"host3.example.", 15, 0, fr::success, "host3.example.", 15, true},
               {"host3.example.", 1, 0, fr::nxrrset, "host3.example.", 0, true},
               {"foo.bar.example.", 16, 0, fr::success, "foo.bar.example.", 16, true},
               {"host1.example.", 15, 0, fr::nxrrset, "host1.example.", 0, false},
               {"sub.*.example.", 15, 0, fr::nxrrset, "sub.*.example.", 0, false},
               {"_telnet._tcp.host1.example.", 33, 0, fr::nxdomain, "", 0, false},
               {"host.subdel.example.", 1, 0, fr::delegation, "subdel.example.", dns_rdatatype_ns, false},
               {"ghost.*.example.", 15, 0, fr::nxdomain, "", 0, false},
               {"_tcp.host1.example.", 1, 0, fr::emptyname, "", 0, false},
               {"host3.example.", 15, kNoWild, fr::nxdomain, "", 0, false},
               {"*.example.", 15, 0, fr::success, "*.example.", 15, false},
               {"other.org.", 1, 0, fr::nxdomain, "", 0, false},
               {"host3.example.", dns_rdatatype_any, 0, fr::success, "host3.example.", 0, true},
           },
           s);
}

TEST(DbEngine, FindEmptyWildcard) {
  fixture f("example.");
  f.add("example.", dns_rdatatype_soa);
  // Makes *.example. exist with no data of its own. A name that would match it gets emptywild,
  // while asking for the wildcard itself gives emptyname.
  f.add("a.*.example.", 1);
  f.commit();
  runcases(f,
           {
               {"x.example.", 1, 0, fr::emptywild, "", 0, false},
               {"*.example.", 1, 0, fr::emptyname, "", 0, false},
           },
           f.e->serialof(nullptr));
}

TEST(DbEngine, FindDnameCutsAndCname) {
  fixture f("example.");
  f.add("example.", dns_rdatatype_soa);
  f.add("example.", dns_rdatatype_ns);
  f.add("d.example.", dns_rdatatype_dname, "target");
  f.add("d.example.", 1, "own");
  // Below a DNAME owner, so it can't be reached: the find stops at d.example. and returns the
  // DNAME, even though this node holds the type asked for.
  f.add("x.d.example.", 1, "occluded");
  f.add("sub.example.", dns_rdatatype_ns);
  // DS and NSEC at a cut belong to the parent side, so finds for them succeed at sub.example.
  // where an A or NS find gets the delegation.
  f.add("sub.example.", dns_rdatatype_ds, "ds");
  f.add("sub.example.", dns_rdatatype_nsec, "nsec");
  // The find goes down from the apex, so the cut at sub.example. is met first and hides this
  // DNAME: x.d.sub.example. gives a delegation, not dname.
  f.add("d.sub.example.", dns_rdatatype_dname, "below cut");
  f.add("ns.sub.example.", 1, "glue");
  f.add("c.example.", dns_rdatatype_cname, "c");
  // An RRSIG set is kept by the type it covers, here CNAME. Asking for type RRSIG finds it
  // directly, without the CNAME taking over.
  f.add("c.example.", dns_rdatatype_rrsig, "sig", dns_rdatatype_cname);
  f.add("*.w.example.", dns_rdatatype_dname, "wild dname");
  f.add("n.w.example.", 16, "t");
  f.commit();
  // A DNAME redirects names below its owner, not the owner, so A at d.example. succeeds. kGlueOK
  // turns the NS answer at the cut into zonecut and lets the A below it out as glue. With no AAAA
  // glue there, type 28 falls back to the delegation even with the option. A CNAME answers for A
  // but not for NSEC, which gives nxrrset.
  runcases(f,
           {
               {"d.example.", 1, 0, fr::success, "d.example.", 1, false},
               {"d.example.", dns_rdatatype_dname, 0, fr::success, "d.example.", dns_rdatatype_dname, false},
               {"x.d.example.", 1, 0, fr::dname, "d.example.", dns_rdatatype_dname, false},
               {"y.x.d.example.", 1, 0, fr::dname, "d.example.", dns_rdatatype_dname, false},
               {"sub.example.", 1, 0, fr::delegation, "sub.example.", dns_rdatatype_ns, false},
               {"sub.example.", dns_rdatatype_ns, 0, fr::delegation, "sub.example.", dns_rdatatype_ns, false},
               {"sub.example.", dns_rdatatype_ns, kGlueOK, fr::zonecut, "sub.example.", dns_rdatatype_ns, false},
               {"sub.example.", dns_rdatatype_ds, 0, fr::success, "sub.example.", dns_rdatatype_ds, false},
               {"sub.example.", dns_rdatatype_nsec, 0, fr::success, "sub.example.", dns_rdatatype_nsec, false},
               {"x.d.sub.example.", 1, 0, fr::delegation, "sub.example.", dns_rdatatype_ns, false},
               {"ns.sub.example.", 1, 0, fr::delegation, "sub.example.", dns_rdatatype_ns, false},
               {"ns.sub.example.", 1, kGlueOK, fr::glue, "ns.sub.example.", 1, false},
               {"ns.sub.example.", 28, kGlueOK, fr::delegation, "sub.example.", dns_rdatatype_ns, false},
               {"c.example.", 1, 0, fr::cname, "c.example.", dns_rdatatype_cname, false},
               {"c.example.", dns_rdatatype_cname, 0, fr::success, "c.example.", dns_rdatatype_cname, false},
               {"c.example.", dns_rdatatype_any, 0, fr::success, "c.example.", 0, false},
               {"c.example.", dns_rdatatype_nsec, 0, fr::nxrrset, "c.example.", 0, false},
               {"c.example.", dns_rdatatype_rrsig, 0, fr::success, "c.example.", dns_rdatatype_rrsig, false},
               // A DNAME owned by a wildcard does not synthesize a DNAME.
               {"q.w.example.", 1, 0, fr::nxrrset, "q.w.example.", 0, true},
           },
           f.e->serialof(nullptr));
}

// A zone that held no cut, DNAME, CNAME, signature or NSEC when it was
// first read gains them in later versions and loses them again: each
// version's readers get that version's answers, the older readers theirs.
TEST(DbEngine, FindCutsAndAliasesAddedLater) {
  fixture f("example.");
  f.add("example.", dns_rdatatype_soa);
  f.add("example.", dns_rdatatype_ns);
  f.add("a.sub.example.", 1, "under");
  f.add("x.d.example.", 1, "x");
  f.add("www.example.", 1, "www");
  f.commit();
  // The answers while nothing but plain records exist. The same table is used three times: now,
  // later through the old version, and after the removals.
  const std::vector<findcase> before = {
      {"a.sub.example.", 1, 0, fr::success, "a.sub.example.", 1, false},
      {"b.sub.example.", 1, 0, fr::nxdomain, "", 0, false},
      {"x.d.example.", 1, 0, fr::success, "x.d.example.", 1, false},
      {"y.d.example.", 1, 0, fr::nxdomain, "", 0, false},
      {"c.example.", 1, 0, fr::nxdomain, "", 0, false},
      {"www.example.", 28, 0, fr::nxrrset, "www.example.", 0, false},
  };
  runcases(f, before, f.e->serialof(nullptr));
  // Holds the first committed version open, so its serial stays readable while later versions add
  // and remove data.
  version *old = f.e->currentversion();

  ASSERT_EQ(f.e->newversion(&f.v), 0u);
  f.add("sub.example.", dns_rdatatype_ns);
  f.add("d.example.", dns_rdatatype_dname, "target");
  f.add("c.example.", dns_rdatatype_cname, "c");
  f.add("www.example.", dns_rdatatype_rrsig, "sig", 1);
  f.add("www.example.", dns_rdatatype_nsec, "nsec");
  f.commit();
  const std::vector<findcase> after = {
      {"a.sub.example.", 1, 0, fr::delegation, "sub.example.", dns_rdatatype_ns, false},
      {"a.sub.example.", 1, kGlueOK, fr::glue, "a.sub.example.", 1, false},
      {"b.sub.example.", 1, 0, fr::delegation, "sub.example.", dns_rdatatype_ns, false},
      {"x.d.example.", 1, 0, fr::dname, "d.example.", dns_rdatatype_dname, false},
      {"y.d.example.", 1, 0, fr::dname, "d.example.", dns_rdatatype_dname, false},
      {"c.example.", 1, 0, fr::cname, "c.example.", dns_rdatatype_cname, false},
      {"www.example.", 28, 0, fr::nxrrset, "www.example.", dns_rdatatype_nsec, false},
  };
  runcases(f, after, f.e->serialof(nullptr));
  {
    findresult r;
    ASSERT_EQ(f.e->zonefind(wn("www.example."), f.e->serialof(nullptr), 1, 0, r), 0u);
    EXPECT_EQ(r.result, fr::success);
    ASSERT_NE(r.sig, nullptr);
    // The signature handed out with a set is the one covering that set's type, here 1 for A.
    EXPECT_EQ(r.sig->covers, 1);
    release(r);
  }
  // Read at the old serial, the new cut, DNAME, CNAME and NSEC must not show, though they sit in
  // the same tree.
  runcases(f, before, old->serial);

  // Gone again: the answers are those of the start.
  ASSERT_EQ(f.e->newversion(&f.v), 0u);
  const struct {
    const char *name;
    std::uint16_t type, covers;
  } gone[] = {{"sub.example.", dns_rdatatype_ns, 0},
              {"d.example.", dns_rdatatype_dname, 0},
              {"c.example.", dns_rdatatype_cname, 0},
              {"www.example.", dns_rdatatype_rrsig, 1},
              {"www.example.", dns_rdatatype_nsec, 0}};
  for (const auto &g : gone) {
    node *n = nullptr;
    // Called without create, so this also checks that the nodes are still there to remove from.
    ASSERT_EQ(f.e->findnode(wn(g.name), false, false, &n), 0u);
    EXPECT_EQ(f.e->remove(n, f.v, g.type, g.covers), 0u);
    f.e->detachnode(&n);
  }
  f.commit();
  runcases(f, before, f.e->serialof(nullptr));
  f.e->closeversion(&old, false);
}

TEST(DbEngine, FindApexDnameAndStub) {
  fixture f("example.");
  f.add("example.", dns_rdatatype_soa);
  // At the apex a DNAME redirects everything below it, while the SOA of the apex is still
  // answered.
  f.add("example.", dns_rdatatype_dname, "t");
  f.commit();
  runcases(f,
           {
               {"example.", dns_rdatatype_soa, 0, fr::success, "example.", dns_rdatatype_soa, false},
               {"www.example.", 1, 0, fr::dname, "example.", dns_rdatatype_dname, false},
           },
           f.e->serialof(nullptr));

  // In a stub the NS set at the apex acts as a cut, unlike in a zone. Its A set is held back
  // behind a delegation unless kGlueOK is given, and then comes out as zonecut.
  fixture st("stub.", dbkind::stub);
  st.add("stub.", dns_rdatatype_ns);
  st.add("stub.", 1, "addr");
  st.commit();
  runcases(st,
           {
               {"stub.", 1, 0, fr::delegation, "stub.", dns_rdatatype_ns, false},
               {"stub.", 1, kGlueOK, fr::zonecut, "stub.", 1, false},
               {"www.stub.", 1, 0, fr::delegation, "stub.", dns_rdatatype_ns, false},
           },
           st.e->serialof(nullptr));
}

TEST(DbEngine, FindNsecBinding) {
  fixture f("example.");
  f.add("example.", dns_rdatatype_soa);
  f.add("example.", dns_rdatatype_nsec);
  f.add("b.example.", 1);
  f.add("b.example.", dns_rdatatype_nsec);
  f.add("b.example.", dns_rdatatype_rrsig, "s", dns_rdatatype_nsec);
  f.add("c.example.", dns_rdatatype_ns);  // a cut: its NSEC is the parent's
  f.add("c.example.", dns_rdatatype_nsec);
  f.add("ns.c.example.", 1);  // glue, skipped
  // Makes e.example. an empty name between c.example. and x.e.example., with no NSEC of its own.
  f.add("x.e.example.", 1);
  f.add("x.e.example.", dns_rdatatype_nsec);
  f.commit();
  // A negative answer carries the closest NSEC at or before the name. For d.example. the name just
  // before is ns.c.example., but that is glue below the cut, so the search goes on back to
  // c.example. An empty name is treated the same way: e.example. also gets the NSEC of c.example.
  runcases(f,
           {
               {"b.example.", 28, 0, fr::nxrrset, "b.example.", dns_rdatatype_nsec, false},
               {"ba.example.", 1, 0, fr::nxdomain, "b.example.", dns_rdatatype_nsec, false},
               {"d.example.", 1, 0, fr::nxdomain, "c.example.", dns_rdatatype_nsec, false},
               {"e.example.", 1, 0, fr::emptyname, "c.example.", dns_rdatatype_nsec, false},
               {"a.example.", 1, 0, fr::nxdomain, "example.", dns_rdatatype_nsec, false},
               // At the edges: right after the apex, right after a name, past the last.
               {"\001.example.", 1, 0, fr::nxdomain, "example.", dns_rdatatype_nsec, false},
               {"b\001.example.", 1, 0, fr::nxdomain, "b.example.", dns_rdatatype_nsec, false},
               {"zz.example.", 1, 0, fr::nxdomain, "x.e.example.", dns_rdatatype_nsec, false},
               {"a.x.e.example.", 1, 0, fr::nxdomain, "x.e.example.", dns_rdatatype_nsec, false},
           },
           f.e->serialof(nullptr));
  findresult r;
  // The NSEC bound to a negative answer brings its own signature with it.
  ASSERT_EQ(f.e->zonefind(wn("b.example."), f.e->serialof(nullptr), 28, 0, r), 0u);
  EXPECT_NE(r.sig, nullptr);
  release(r);
}

// A load larger than the index's first tables, out of order (so hashed), then
// removals that take nodes out of the tree and re-inserts one at a time.
TEST(DbEngine, BulkLoadThenRemoveAndReadd) {
  constexpr int kNames = 5000;
  fixture f("example.");
  std::vector<std::string> names;
  // Spreads the names over s0 to s6, e.g. i = 9 gives h9.s2.example. These seven parents hold no
  // data, so they can be asked for as empty names.
  for (int i = 0; i < kNames; ++i) names.push_back("h" + std::to_string(i) + ".s" + std::to_string(i % 7) + ".example.");
  std::mt19937 rng(11);
  std::shuffle(names.begin(), names.end(), rng);
  ASSERT_EQ(f.e->beginbulk(), 0u);
  f.add("example.", dns_rdatatype_soa);
  for (const auto &n : names) f.add(n.c_str(), 1);
  // Added after the lower-case name, so the node keeps the spelling it was made with; the walk in
  // check compares text with case.
  f.add("H1.S1.EXAMPLE.", 1, "y");  // the same node as h1.s1.example.
  // The same owner name in the NSEC3 tree is a separate node: it counts under nodecount(2) and
  // doesn't show in the walk of the main tree.
  f.add("h1.s1.example.", dns_rdatatype_nsec3, "n", 0, true);
  f.e->endbulk();
  f.commit();
  // The walk gives nodes in canonical order, so the expected list has to be in that order too.
  std::sort(names.begin(), names.end(),
            [](const std::string &a, const std::string &b) { return wname_compare(wn(a), wn(b)) < 0; });
  // Tests the tree in three ways: a full walk, the node count, and a find per name. want leaves
  // out the apex, hence the + 1 in the counts. The empty parents s0 to s6 are neither walked nor
  // counted.
  auto check = [&](const std::vector<std::string> &want) {
    std::vector<std::string> got;
    for (node *n = f.e->first(false, false); n != nullptr;) {
      got.push_back(totext(n->name()));
      // The next node is taken while n is still referenced. Detached first, n could be gone before
      // the step from it.
      node *nx = f.e->step(n, false, true);
      f.e->detachnode(&n);
      n = nx;
    }
    ASSERT_EQ(got.size(), want.size() + 1);
    EXPECT_EQ(got.front(), "example.");
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + 1));
    EXPECT_EQ(f.e->nodecount(1), want.size() + 1);
    std::vector<findcase> cases;
    // The cases point into the strings of want, which therefore must not change until runcases is
    // done.
    for (const auto &n : want) cases.push_back({n.c_str(), 1, 0, fr::success, n.c_str(), 1, false});
    cases.push_back({"s3.example.", 1, 0, fr::emptyname, "", 0, false});
    // h1 lies under s1, since 1 % 7 is 1, so this asks for an absent name under an existing
    // parent.
    cases.push_back({"h1.s2.example.", 1, 0, fr::nxdomain, "", 0, false});
    runcases(f, cases, f.e->serialof(nullptr));
  };
  check(names);
  EXPECT_EQ(f.e->nodecount(2), 1u);

  // Every other name goes, nodes and all.
  ASSERT_EQ(f.e->newversion(&f.v), 0u);
  std::vector<std::string> kept;
  // names is sorted by now, so keeping the even places leaves kept sorted as well, ready for
  // check.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i % 2 == 0) {
      kept.push_back(names[i]);
      continue;
    }
    node *n = f.e->lookup(wn(names[i]), false);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(f.e->remove(n, f.v, 1, 0), 0u);
    f.e->detachnode(&n);
  }
  f.commit();
  // No older version is held open, so the count must drop along with the data: emptied nodes may
  // not linger.
  check(kept);
  ASSERT_EQ(f.e->newversion(&f.v), 0u);
  // Puts the odd places back through the ordinary insert path, outside a bulk load, into the
  // thinned tree.
  for (std::size_t i = 1; i < names.size(); i += 2) f.add(names[i].c_str(), 1);
  f.commit();
  check(names);
}

// Owners named ahead (as a loader's adders do) whose keys the load takes
// from there: in step, out of step, named and never added, added under
// other case. Each name must still come to its own node.
TEST(DbEngine, BulkLoadNamedAheadFindsEachOwnNode) {
  constexpr int kNames = 3000;
  fixture f("example.");
  std::vector<std::string> names;
  for (int i = 0; i < kNames; ++i) names.push_back("n" + std::to_string(i) + ".example.");
  std::mt19937 rng(5);
  std::shuffle(names.begin(), names.end(), rng);  // hashed early: not in order
  ASSERT_EQ(f.e->beginbulk(), 0u);
  // Taken after beginbulk and used only before endbulk, while the bulk state exists.
  engine::bulkindex &b = *f.e->bulk;
  for (int i = 0; i < kNames; ++i) {
    // Owners are named eight adds in advance. The first seven arrive without having been named at
    // all, which covers the case of no kept key.
    const int ahead = i + 8;
    if (ahead < kNames) {
      if (i % 97 == 5)
        f.e->bulkahead(b, wn("never" + std::to_string(i) + ".example."));  // named, never added
      else if (i % 89 == 3)
        f.e->bulkahead(b, wn(names[(ahead + 40) % kNames]));  // another owner than comes
      else
        f.e->bulkahead(b, wn(names[ahead]));
    }
    // The datum is the owner's name, so a set that landed on another owner's node shows up in the
    // last loop.
    f.add(names[i].c_str(), 1, names[i].c_str());
    if (i % 50 == 0) {  // the same owner under other case: its node again
      std::string upper = names[i];
      for (char &c : upper) c = (char)std::toupper((unsigned char)c);
      f.add(upper.c_str(), 16, "t");
    }
    // At i = 7, 307, 607 and so on, twenty names are announced at once, from the one just added
    // onwards. Many of them have been named before, so repeats and stale entries are covered too.
    for (int k = 0; i % 300 == 7 && k < 20; ++k) f.e->bulkahead(b, wn(names[(i + k) % kNames]));  // many ahead
  }
  f.e->endbulk();
  f.commit();
  // The apex plus one node per name: the upper-case adds and the names announced but not added
  // must make no nodes.
  EXPECT_EQ(f.e->nodecount(1), (std::size_t)kNames + 1);
  std::vector<findcase> cases;
  for (int i = 0; i < kNames; ++i) cases.push_back({names[i].c_str(), 1, 0, fr::success, names[i].c_str(), 1, false});
  for (int i = 0; i < kNames; i += 50) cases.push_back({names[i].c_str(), 16, 0, fr::success, names[i].c_str(), 16, false});
  cases.push_back({"never5.example.", 1, 0, fr::nxdomain, "", 0, false});
  runcases(f, cases, f.e->serialof(nullptr));
  // Each set is its owner's own: the A datum is the owner's name.
  for (int i = 0; i < kNames; i += 7) {
    findresult r;
    ASSERT_EQ(f.e->zonefind(wn(names[i]), f.e->serialof(nullptr), 1, 0, r), 0u);
    ASSERT_NE(r.set, nullptr);
    std::uint32_t pos = 0;
    std::span<const std::uint8_t> rec;
    ASSERT_TRUE(header_record(r.set, pos, rec));
    EXPECT_EQ(std::string((const char *)rec.data(), rec.size()), names[i]);
    release(r);
  }
}

TEST(DbEngine, FindNsec3Tree) {
  fixture f("example.");
  f.add("example.", dns_rdatatype_soa);
  f.add("*.example.", 1);
  f.add("bbbb.example.", dns_rdatatype_nsec3, "n", 0, true);
  f.add("dddd.example.", dns_rdatatype_nsec3, "n", 0, true);
  f.add("ffff.example.", dns_rdatatype_nsec3, "n", 0, true);
  f.commit();
  // cccc has no match, so the nearest owner before it, bbbb, is given. The chain is a ring: aaaa
  // comes before the first owner and therefore gets the last one, ffff.
  runcases(f,
           {
               {"dddd.example.", dns_rdatatype_nsec3, kForceNSEC3, fr::success, "dddd.example.", dns_rdatatype_nsec3, false},
               {"cccc.example.", dns_rdatatype_nsec3, kForceNSEC3, fr::nxdomain, "bbbb.example.", dns_rdatatype_nsec3, false},
               {"gggg.example.", dns_rdatatype_nsec3, kForceNSEC3, fr::nxdomain, "ffff.example.", dns_rdatatype_nsec3, false},
               {"aaaa.example.", dns_rdatatype_nsec3, kForceNSEC3, fr::nxdomain, "ffff.example.", dns_rdatatype_nsec3, false},
               // A hashed owner is not matched by the wildcard of the main tree.
               {"bbbb.example.", 1, 0, fr::nxdomain, "", 0, false},
               {"zzzz.example.", 1, 0, fr::success, "zzzz.example.", 1, true},
           },
           f.e->serialof(nullptr));
  // The apex and the wildcard. The three hashed owners are counted in their own tree.
  EXPECT_EQ(f.e->nodecount(1), 2u);
  EXPECT_EQ(f.e->nodecount(2), 3u);
}

TEST(DbEngine, VersionsSnapshotCommitRollback) {
  fixture f("example.");
  f.add("example.", dns_rdatatype_soa);
  f.add("gone.example.", 1);
  f.add("a.b.example.", 1);
  f.commit();
  // Two opens with no commit between them give the same version, each with its own reference.
  // Closing one leaves the other usable.
  version *old = f.e->currentversion();
  version *same = f.e->currentversion();
  EXPECT_EQ(old, same);
  f.e->closeversion(&same, false);

  ASSERT_EQ(f.e->newversion(&f.v), 0u);
  node *n = nullptr;
  ASSERT_EQ(f.e->findnode(wn("gone.example."), false, false, &n), 0u);
  EXPECT_EQ(f.e->remove(n, f.v, 1, 0), 0u);
  // The set is already gone in this version, so a second remove reports 0x10019, unchanged.
  EXPECT_EQ(f.e->remove(n, f.v, 1, 0), 0x10019u);
  f.e->detachnode(&n);
  // With a.b.example. emptied, b.example. stops being an empty name for this writer and becomes
  // nxdomain, while the old reader still gets emptyname.
  ASSERT_EQ(f.e->findnode(wn("a.b.example."), false, false, &n), 0u);
  EXPECT_EQ(f.e->remove(n, f.v, 1, 0), 0u);
  f.e->detachnode(&n);
  f.add("new.example.", 1);
  // The writer sees its changes, the old reader does not.
  runcases(f, {{"gone.example.", 1, 0, fr::nxdomain, "", 0, false},
               {"b.example.", 1, 0, fr::nxdomain, "", 0, false},
               {"new.example.", 1, 0, fr::success, "new.example.", 1, false}},
           f.v->serial);
  runcases(f, {{"gone.example.", 1, 0, fr::success, "gone.example.", 1, false},
               {"b.example.", 1, 0, fr::emptyname, "", 0, false},
               {"new.example.", 1, 0, fr::nxdomain, "", 0, false}},
           old->serial);
  // Rollback leaves nothing; the next writer starts from the old data.
  f.e->closeversion(&f.v, false);
  runcases(f, {{"gone.example.", 1, 0, fr::success, "gone.example.", 1, false},
               {"new.example.", 1, 0, fr::nxdomain, "", 0, false}},
           f.e->serialof(nullptr));
  ASSERT_EQ(f.e->newversion(&f.v), 0u);
  ASSERT_EQ(f.e->findnode(wn("gone.example."), false, false, &n), 0u);
  EXPECT_EQ(f.e->remove(n, f.v, 1, 0), 0u);
  f.e->detachnode(&n);
  f.commit();
  runcases(f, {{"gone.example.", 1, 0, fr::nxdomain, "", 0, false}}, f.e->serialof(nullptr));
  // Even after the commit the old snapshot finds the set, so the node has to stay until that
  // version is closed.
  runcases(f, {{"gone.example.", 1, 0, fr::success, "gone.example.", 1, false}}, old->serial);
  f.e->closeversion(&old, false);
  // The last old reader gone, the dead node went too.
  EXPECT_EQ(f.e->findnode(wn("gone.example."), false, false, &n), 23u);
}

TEST(DbEngine, MergeSubtractUnchanged) {
  fixture f("example.");
  node *n = nullptr;
  ASSERT_EQ(f.e->findnode(wn("m.example."), true, false, &n), 0u);
  // The spans point into the recs parameter, so they are good only until mk returns.
  auto mk = [&](std::vector<std::string> recs, std::uint32_t ttl) {
    std::vector<std::span<const std::uint8_t>> v;
    for (auto &s : recs) v.emplace_back((const std::uint8_t *)s.data(), s.size());
    return header_fromrecords(f.mctx, 16, 0, ttl, v);
  };
  // The doubled "a" checks that repeated records are folded into one.
  std::vector<std::string> ab = {"a", "b", "a"}, bc = {"b", "c"}, cc = {"c"}, zz = {"z"}, abc = {"a", "b", "c"};
  EXPECT_EQ(f.e->add(n, f.v, mk(ab, 10), false, 0, nullptr), 0u);
  EXPECT_EQ(f.e->add(n, f.v, mk(ab, 10), false, 0, nullptr), 0x10019u);
  header *res = nullptr;
  // With merge set, {a, b} and {b, c} join to {a, b, c}: three records, with the ttl of the newer
  // set, 20. res comes back with a reference that the caller must drop.
  EXPECT_EQ(f.e->add(n, f.v, mk(bc, 20), true, 0, &res), 0u);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->count, 3);
  EXPECT_EQ(res->ttl, 20u);
  header_unref(res);
  header *sub = mk(zz, 0);
  // Taking away a record that isn't there leaves the set as it was and reports 0x10019. Unlike
  // add, subtract leaves the passed header with the caller, so it is released here.
  EXPECT_EQ(f.e->subtract(n, f.v, sub, nullptr), 0x10019u);
  header_unref(sub);
  sub = mk(ab, 0);
  EXPECT_EQ(f.e->subtract(n, f.v, sub, nullptr), 0u);
  header_unref(sub);
  sub = mk(cc, 0);
  // The earlier subtract left just "c". Taking the last record removes the whole set, which has
  // its own code, 0x30008; the remove after it then finds nothing.
  EXPECT_EQ(f.e->subtract(n, f.v, sub, nullptr), 0x30008u);
  header_unref(sub);
  EXPECT_EQ(f.e->remove(n, f.v, 16, 0), 0x10019u);
  f.e->detachnode(&n);
  (void)abc;
}

TEST(DbEngine, ReadersSeeSnapshotsWhileWriterCommits) {
  fixture f("example.");
  f.add("example.", dns_rdatatype_soa);
  f.commit();
  std::atomic<bool> stop{false};
  // The reader threads count faults here, and the main thread checks the total once they have been
  // joined.
  std::atomic<int> bad{0};
  // Each committed version k holds names n0..n(k-1); a reader at a snapshot
  // must see a prefix that never changes while it holds the version.
  auto reader = [&] {
    while (!stop.load()) {
      version *v = f.e->currentversion();
      int seen = 0;
      for (int i = 0; i < 40; ++i) {
        findresult r;
        f.e->zonefind(wn("n" + std::to_string(i) + ".example."), v->serial, 1, 0, r);
        if (r.result == fr::success) {
          // seen is the length of the prefix found so far, so a hit at i is right only if seen
          // equals i. If n2 is missing and n3 is found, seen is 2 and i is 3: a gap.
          if (seen != i) bad++;
          seen = i + 1;
        }
        release(r);
      }
      // The second pass runs while the writer goes on committing. With seen = 3, n0 to n2 must
      // still be found and n3 to n39 must still be missing.
      for (int i = 0; i < 40; ++i) {
        findresult r;
        f.e->zonefind(wn("n" + std::to_string(i) + ".example."), v->serial, 1, 0, r);
        if ((r.result == fr::success) != (i < seen)) bad++;
        release(r);
      }
      f.e->closeversion(&v, false);
    }
  };
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back(reader);
  for (int k = 0; k < 40; ++k) {
    ASSERT_EQ(f.e->newversion(&f.v), 0u);
    f.add(("n" + std::to_string(k) + ".example.").c_str(), 1);
    // Rewrites one node over and over, so that versions of the same set pile up while readers hold
    // old serials.
    f.add("junk.example.", 16, std::to_string(k).c_str());
    if (k % 3 == 2) {
      f.add(("n" + std::to_string(k + 1) + ".example.").c_str(), 1);  // rolled back below
      f.e->closeversion(&f.v, false);
      ASSERT_EQ(f.e->newversion(&f.v), 0u);
      // The rollback dropped this name too, so it is added again in the new writer. Without it the
      // version would lack n(k), and the readers would count a gap once n(k+1) came.
      f.add(("n" + std::to_string(k) + ".example.").c_str(), 1);
    }
    f.commit();
  }
  stop = true;
  // The readers use the engine through f, so they must be finished before the fixture is torn
  // down.
  for (auto &t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Writes are let through only with this database's open writer: not with a
// reader's handle, nor the writer once committed or rolled back, nor another
// database's writer.
TEST(DbEngine, OnlyTheOpenVersionWrites) {
  fixture f("example."), other("example.");
  f.add("example.", dns_rdatatype_soa);
  // Keeps the address for the checks after the commit, which closes the version through f.v.
  version *w = f.v;
  EXPECT_TRUE(f.e->iswriter(w));
  EXPECT_FALSE(f.e->iswriter(nullptr));
  EXPECT_FALSE(f.e->iswriter(other.v));
  EXPECT_FALSE(other.e->iswriter(w));
  f.commit();
  version *reader = f.e->currentversion();
  // A commit makes the writer's version itself the current one: same address, but no longer a
  // writer. iswriter therefore has to look at more than whether the version belongs to this
  // database.
  EXPECT_EQ(reader, w);
  EXPECT_FALSE(f.e->iswriter(reader));
  ASSERT_EQ(f.e->newversion(&f.v), 0u);
  EXPECT_TRUE(f.e->iswriter(f.v));
  EXPECT_FALSE(f.e->iswriter(reader));
  version *gone = f.v;
  f.e->closeversion(&f.v, false);
  EXPECT_FALSE(f.e->iswriter(gone));  // the address only: the version was freed
  f.e->closeversion(&reader, false);
}

TEST(DbEngine, ConcurrentWritersOnDistinctNodesAndIterator) {
  fixture f("example.");
  f.add("example.", dns_rdatatype_soa);
  std::atomic<bool> stop{false};
  std::thread walker([&] {
    while (!stop.load()) {
      node *n = f.e->first(false, false);
      // A copy of the last name, because its node has been detached by the time the next one is
      // compared.
      std::uint8_t prev[kMaxWire] = {0};
      bool have = false;
      while (n != nullptr) {
        if (have) EXPECT_LT(wname_compare(prev, n->name()), 0);
        std::memcpy(prev, n->name(), n->namelen);
        have = true;
        node *nx = f.e->step(n, false, true);
        f.e->detachnode(&n);
        n = nx;
      }
    }
  });
  // Eight threads write into the same open version at once. The thread number is in each name, so
  // no two threads share an owner.
  std::vector<std::thread> ws;
  for (int t = 0; t < 8; ++t)
    ws.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        f.add(("h" + std::to_string(i) + ".t" + std::to_string(t) + ".example.").c_str(), 1);
    });
  for (auto &w : ws) w.join();
  // Set after the writers have finished, so the walker runs beside them for as long as they
  // insert, then completes its last pass.
  stop = true;
  walker.join();
  f.commit();
  std::size_t count = 0;
  for (node *n = f.e->first(false, false); n != nullptr;) {
    ++count;
    node *nx = f.e->step(n, false, true);
    f.e->detachnode(&n);
    n = nx;
  }
  // The apex plus 8 times 200 names. The parents t0 to t7 hold no data and are not visited.
  EXPECT_EQ(count, 1u + 8 * 200);
}

TEST(DbEngine, CacheTrustTable) {
  // trust, options -> result for a find of type A at the name.
  struct row {
    std::uint8_t trust;
    unsigned options;
    fr result;
  };
  // From trust 5 up a set answers without any option. Trust 2 comes out only with kPendingOK, and
  // kGlueOK doesn't help it. Trust 1, 3 and 4 are shown as glue, never as success, when the glue
  // or additional option is given.
  std::vector<row> rows = {
      {1, 0, fr::notfound},     {1, kPendingOK, fr::notfound}, {1, kGlueOK, fr::glue},    {1, kAdditional, fr::glue},
      {2, 0, fr::notfound},     {2, kPendingOK, fr::success},  {2, kGlueOK, fr::notfound}, {3, 0, fr::notfound},
      {3, kGlueOK, fr::glue},   {4, 0, fr::notfound},          {4, kAdditional, fr::glue}, {5, 0, fr::success},
      {6, kGlueOK, fr::success}, {7, 0, fr::success},          {8, kPendingOK, fr::success}, {9, 0, fr::success},
  };
  for (const auto &rw : rows) {
    // A new cache for each row, so that a set of higher trust from an earlier row can't block the
    // add.
    fixture c(".", dbkind::cache);
    c.add("www.example.", 1, "a", 0, false, nullptr, rw.trust);
    findresult r;
    c.e->cachefind(wn("www.example."), 1, rw.options, 1000, r);
    SCOPED_TRACE(std::to_string(rw.trust) + " " + std::to_string(rw.options));
    EXPECT_STREQ(fname(r.result), fname(rw.result));
    release(r);
  }
}

TEST(DbEngine, CacheReplaceExpireNegativeDelegation) {
  fixture c(".", dbkind::cache);
  c.add("example.", dns_rdatatype_ns, "ns", 0, false, nullptr, 4, 100);
  c.add("www.example.", 1, "pending", 0, false, nullptr, 2, 100);
  // pending -> secure replaces; secure is not replaced by pending.
  node *n = nullptr;
  ASSERT_EQ(c.e->findnode(wn("www.example."), false, false, &n), 0u);
  std::span<const std::uint8_t> rec((const std::uint8_t *)"secure", 6);
  header *h = header_fromrecords(c.mctx, 1, 0, 100, std::span(&rec, 1));
  h->trust = 8;
  EXPECT_EQ(c.e->add(n, nullptr, h, false, 1000, nullptr), 0u);
  h = header_fromrecords(c.mctx, 1, 0, 100, std::span(&rec, 1));
  h->trust = 2;
  header *kept = nullptr;
  // The refused add hands back the set that stayed, with a reference to drop. Its trust of 8 shows
  // that it is the old one. h isn't released, as add takes it even when it refuses.
  EXPECT_EQ(c.e->add(n, nullptr, h, false, 1000, &kept), 0x10019u);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->trust, 8);
  header_unref(kept);
  c.e->detachnode(&n);

  findresult r;
  c.e->cachefind(wn("www.example."), 1, 0, 1050, r);
  EXPECT_EQ(r.result, fr::success);
  release(r);
  // Expired: only the delegation (also expired at 1100) remains, then nothing.
  c.e->cachefind(wn("www.example."), 1, 0, 1100, r);
  EXPECT_EQ(r.result, fr::notfound);
  release(r);
  c.e->cachefind(wn("www.example."), 1, 0, 1099, r);
  EXPECT_EQ(r.result, fr::success);
  release(r);
  // With nothing held for the name, the closest live NS set above it is returned. Its trust is 4,
  // which is enough for a delegation though not for a direct answer.
  c.e->cachefind(wn("other.example."), 1, 0, 1050, r);
  EXPECT_EQ(r.result, fr::delegation);
  EXPECT_EQ(totext(r.found), "example.");
  release(r);

  // A negative entry for the type, then for the name.
  c.add("www.example.", 0, "neg", 28, false, nullptr, 7, 100);
  c.e->cachefind(wn("www.example."), 28, 0, 1050, r);
  EXPECT_EQ(r.result, fr::ncachenxrrset);
  release(r);
  c.add("gone.example.", 0, "neg", 0, false, nullptr, 7, 100);
  c.e->cachefind(wn("gone.example."), 1, 0, 1050, r);
  EXPECT_EQ(r.result, fr::ncachenxdomain);
  release(r);
  // A name error of lower trust does not displace the secure set.
  c.add("www.example.", 0, "neg", 0, false, nullptr, 5, 100);
  c.e->cachefind(wn("www.example."), 1, 0, 1050, r);
  EXPECT_EQ(r.result, fr::success);
  release(r);
  // By 1200 the sets, which run out at 1100, have all expired, so there must be something to
  // clean.
  EXPECT_GT(c.e->clean(1200, 0), 0u);
  c.e->flushname(wn("example."), true);
  // Asked at 1050, when the set would still be live by its ttl, so a miss shows that it was really
  // removed and not merely expired.
  c.e->cachefind(wn("www.example."), 1, 0, 1050, r);
  EXPECT_EQ(r.result, fr::notfound);
  release(r);
}

TEST(DbEngine, CacheSizeLimitEvicts) {
  fixture c(".", dbkind::cache);
  // The data alone, 2000 times 16 bytes, is 32000, so the adds can't all fit. With a ttl of 1000
  // nothing expires in the test, and entries can leave only because of the size.
  c.e->maxbytes = 20000;
  for (int i = 0; i < 2000; ++i)
    c.add(("n" + std::to_string(i) + ".example.").c_str(), 1, "abcdefghijklmnop", 0, false, nullptr, 7, 1000);
  EXPECT_LE(c.e->bytes.load(), 20000u);
  findresult r;
  c.e->cachefind(wn("n1999.example."), 1, 0, 1000, r);
  EXPECT_EQ(r.result, fr::success);  // the most recent stays
  release(r);
}

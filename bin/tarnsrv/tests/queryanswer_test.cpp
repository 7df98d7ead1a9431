// Answer assembly and DNSSEC proofs over small zone databases: NSEC3 closest
// encloser walk (opt-out included), NSEC and NSEC3 name-error, wildcard and
// referral proofs, SOA TTLs, one owner name per section, required glue
// first, CNAMEs for DNAMEs, and the private-address reverse zones.

#include <tarnsrv/client.h>
#include <tarnsrv/query.h>
#include <tarnsrv/queryanswer.h>

#include "../query_p.h"

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/nsec3.h>
#include <dns/rdatalist.h>
#include <dns/result.h>
#include <qel/mem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../../../lib/qeldns/tests/dbtest_util.h"

namespace {

using dbtest::addrr;
using dbtest::tname;

// A client with a query state and a response message, as the engine has them.
struct testclient {
  // Both pointers are owned here, from make() to free(). Fixtures inherit this struct and call the
  // two from SetUp and TearDown.
  qel_mem_t *mctx = nullptr;
  ns_client_t *client = nullptr;
  // An ordinary method and not a constructor, because ASSERT returns from the function it stands
  // in and a constructor cannot be used that way.
  void make() {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    client = new ns_client_t{};
    // The client is built by hand, so its magic number has to be set by hand as well.
    client->magic = NS_CLIENT_MAGIC;
    client->mctx = mctx;
    ASSERT_EQ(ns_query_init(client), QEL_R_SUCCESS);
    ASSERT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &client->message), QEL_R_SUCCESS);
    // Class 1 is IN, the class of the zones built below.
    client->message->rdclass = 1;
    // DNSSEC records are asked for, since the proofs are what most tests here look at.
    // NOADDITIONAL on the next line keeps the sections down to what a test adds itself.
    client->attributes = NS_CLIENTATTR_WANTDNSSEC;
    client->query.attributes = NS_QUERYATTR_RESET | NS_QUERYATTR_NOADDITIONAL;
  }
  void free() {
    // The message goes back first: its sections may still hold names whose bytes lie in the
    // query's name buffers, which the next call frees.
    dns_message_reset(client->message, DNS_MESSAGE_INTENTRENDER);
    ns_query_free(client);
    dns_message_destroy(&client->message);
    delete client;
    qel_mem_destroy(&mctx);
  }
};

// Gives the owner name an NSEC3 record for this name has in the zone example. The hash parameters
// (algorithm 1, no extra iterations, no salt) must agree with the NSEC3PARAM record in
// nsec3zone(), or the expected owners would not be those the lookups find.
std::string hashof(const char *name) {
  tname n(name), origin("example.");
  dns_fixedname_t f;
  EXPECT_EQ(dns_nsec3_hashname(&f, nullptr, nullptr, n.n, origin.n, 1, 0, nullptr, 0), QEL_R_SUCCESS);
  char buf[300];
  // The formatted text has no final dot. The keys of owner_of have the same form, and a dot is
  // added where the name is written to the zone.
  dns_name_format(dns_fixedname_name(&f), buf, sizeof buf);
  return buf;  // HASH.example
}

struct Nsec3 : ::testing::Test, testclient {
  dns_db_t *db = nullptr;
  std::map<std::string, std::string> owner_of;  // hashed owner -> name
  // Hashed owner of the record whose span takes in d.example.; empty until nsec3zone() has run.
  std::string optout_owner;
  void SetUp() override { make(); }
  void TearDown() override {
    // The database is null when a test stops before its zone is made. It must be detached before
    // free() destroys the memory context it came from.
    if (db) dns_db_detach(&db);
    free();
  }
  // Builds a zone with an NSEC3 chain whose records are computed at run time, so no hash is
  // written into the test. Record types are given by number: 6 SOA, 2 NS, 51 NSEC3PARAM, 1 A, 50
  // NSEC3.
  void nsec3zone() {
    tname origin("example.");
    ASSERT_EQ(dns_db_create(mctx, "rbt", origin.n, dns_dbtype_zone, 1, 0, nullptr, &db), QEL_R_SUCCESS);
    dns_dbversion_t *v = nullptr;
    ASSERT_EQ(dns_db_newversion(db, &v), QEL_R_SUCCESS);
    addrr(mctx, db, v, "example.", 6, "ns.example. h.example. 1 2 3 4 300");
    addrr(mctx, db, v, "example.", 2, "ns.example.");
    addrr(mctx, db, v, "example.", 51, "1 0 0 -");
    addrr(mctx, db, v, "a.example.", 1, "192.0.2.1");
    addrr(mctx, db, v, "b.c.example.", 1, "192.0.2.2");
    addrr(mctx, db, v, "*.w.example.", 1, "192.0.2.3");
    // A delegation without a DS set. It is left out of the chain below, which is allowed because
    // the span over it carries the opt-out flag.
    addrr(mctx, db, v, "d.example.", 2, "ns.d.example.");
    addrr(mctx, db, v, "ns.d.example.", 1, "192.0.2.4");
    // The empty non-terminals c.example. and w.example. need NSEC3 records too, though they own no
    // data; without w.example. the closest encloser of x.w.example. could not be proved.
    std::vector<std::string> names = {"example.", "a.example.", "c.example.", "b.c.example.", "w.example.", "*.w.example."};
    std::vector<std::pair<std::string, std::string>> chain;
    for (auto &n : names) chain.push_back({hashof(n.c_str()), n});
    // Sorting the text gives the order of the hashes, because base32hex keeps the order and the
    // labels are equally long.
    std::sort(chain.begin(), chain.end());
    std::string hd = hashof("d.example.");
    for (size_t i = 0; i < chain.size(); i++) {
      auto &cur = chain[i];
      // The modulo closes the ring: the last record points back to the first.
      auto &next = chain[(i + 1) % chain.size()];
      // With owners B, F and M, a hash H lies in F's span (F < H < M). P lies after the last owner
      // and A before the first; both belong to M, whose next owner B is not greater than itself.
      // The first line takes H and P, the second A.
      bool covers_d = (cur.first < hd && (hd < next.first || next.first <= cur.first)) ||
                      (next.first <= cur.first && hd < next.first);
      // The next-owner field of an NSEC3 record holds the bare hash, without the zone name.
      std::string label = next.first.substr(0, next.first.find('.'));
      // The fields are the algorithm, the flags (1 means opt-out), the iterations, an empty salt,
      // the next hash and the type list.
      std::string rd = std::string("1 ") + (covers_d ? "1" : "0") + " 0 - " + label + " A";
      if (covers_d) optout_owner = cur.first;
      owner_of[cur.first] = cur.second;
      ASSERT_EQ(addrr(mctx, db, v, (cur.first + ".").c_str(), 50, rd.c_str()), QEL_R_SUCCESS) << rd;
    }
    // Committing makes the records visible to the tests, which look them up with a null version.
    dns_db_closeversion(db, &v, true);
  }
  // The name whose NSEC3 covers (or matches) name's hash.
  std::string cover(const char *name) {
    std::string h = hashof(name), best;
    std::vector<std::string> owners;
    for (auto &kv : owner_of) owners.push_back(kv.first);
    std::sort(owners.begin(), owners.end());
    // A hash below the first owner belongs to the span that wraps round, so the search starts from
    // the last owner. With owners B, F and M, H ends at F while A finds nothing lower and stays
    // with M.
    best = owners.back();
    for (auto &o : owners) if (o <= h) best = o;
    return "H(" + owner_of[best] + ")";
  }
  // Authority section as "owner type" lines (owner mapped back to the name it hashes).
  std::vector<std::string> authority() {
    std::vector<std::string> out;
    for (dns_name_t *n = client->message->sections[DNS_SECTION_AUTHORITY].head; n; n = n->link.next) {
      char buf[300];
      dns_name_format(n, buf, sizeof buf);
      std::string o = buf;
      // Owners that are not hashes from the chain keep their own text.
      if (owner_of.count(o)) o = "H(" + owner_of[o] + ")";
      for (dns_rdataset_t *s = n->list.head; s; s = s->link.next) out.push_back(o + " " + std::to_string(s->type));
    }
    return out;
  }
};

TEST_F(Nsec3, ClosestNsec3) {
  nsec3zone();
  // The zone is unsigned, so the test looks at the first set alone; the second is there for
  // signatures.
  dns_rdataset_t *rs = query_newrdataset(client), *ss = query_newrdataset(client);
  dns_fixedname_t ff, fc;
  dns_name_t *fname = dns_fixedname_initname(&ff), *closest = dns_fixedname_initname(&fc);
  tname a("a.example.");
  // a.example. has a record of its own, so the walk ends at once with the name itself as closest
  // encloser.
  query_findclosestnsec3(a.n, db, nullptr, client, rs, ss, fname, true, closest);
  ASSERT_TRUE(dns_rdataset_isassociated(rs));
  EXPECT_EQ(owner_of[dbtest::text(fname)], "a.example.");
  EXPECT_EQ(dbtest::text(closest), "a.example");
  // The set has to be unbound before it can be used for the second lookup.
  dns_rdataset_disassociate(rs);
  // Through the opt-out span of the unsigned delegation up to the apex.
  tname d("d.example.");
  // d.example. has no matching record, only the opt-out span over it, so the walk drops a label
  // and finds the apex record.
  query_findclosestnsec3(d.n, db, nullptr, client, rs, ss, fname, true, closest);
  ASSERT_TRUE(dns_rdataset_isassociated(rs));
  EXPECT_EQ(dbtest::text(closest), "example");
  EXPECT_EQ(owner_of[dbtest::text(fname)], "example.");
  dns_rdataset_disassociate(rs);
  query_putrdataset(client, &rs);
  query_putrdataset(client, &ss);
}

TEST_F(Nsec3, Nsec3NameErrorProof) {
  nsec3zone();
  tname q("nx.a.example.");
  // The last two arguments pick the proof: both false for a name error, true and false for an
  // answer made from a wildcard, false and true for a wildcard without the wanted type.
  query_addwildcardproof(client, db, nullptr, q.n, false, false);
  auto auth = authority();
  // Closest encloser a.example matched; next closer nx.a.example covered; *.a.example covered.
  std::set<std::string> want = {"H(a.example.) 50", cover("nx.a.example.") + " 50", cover("*.a.example.") + " 50"};
  EXPECT_EQ(std::set<std::string>(auth.begin(), auth.end()), want);
}

TEST_F(Nsec3, Nsec3Referral) {
  nsec3zone();
  tname d("d.example.");
  // The referral's NS set first, as the answering step adds it.
  dns_dbnode_t *node = nullptr;
  ASSERT_EQ(dns_db_findnode(db, d.n, false, &node), QEL_R_SUCCESS);
  // The node has an NS set but no DS, so what is added is the proof that the DS is absent.
  query_addds(client, db, node, nullptr, d.n);
  dns_db_detachnode(db, &node);
  auto auth = authority();
  ASSERT_EQ(auth.size(), 2u);
  // Here the order counts: the record matching the closest encloser first, then the one covering
  // the delegation.
  EXPECT_EQ(auth[0], "H(example.) 50");
  EXPECT_EQ(auth[1], cover("d.example.") + " 50");
  // Ties the covering record to the one nsec3zone() gave the opt-out flag, by a different
  // computation of the span.
  EXPECT_EQ(cover("d.example."), "H(" + owner_of[optout_owner] + ")");
}

TEST_F(Nsec3, Nsec3WildcardNoData) {
  nsec3zone();
  tname q("x.w.example.");
  query_addwildcardproof(client, db, nullptr, q.n, false, true);
  auto auth = authority();
  // The third record matches the wildcard instead of covering it: *.w.example. exists and only the
  // type is missing.
  std::set<std::string> want = {"H(w.example.) 50", cover("x.w.example.") + " 50", "H(*.w.example.) 50"};
  EXPECT_EQ(std::set<std::string>(auth.begin(), auth.end()), want);
}

struct Nsec : ::testing::Test, testclient {
  dns_db_t *db = nullptr;
  void SetUp() override {
    make();
    tname origin("example.");
    ASSERT_EQ(dns_db_create(mctx, "rbt", origin.n, dns_dbtype_zone, 1, 0, nullptr, &db), QEL_R_SUCCESS);
    dns_dbversion_t *v = nullptr;
    ASSERT_EQ(dns_db_newversion(db, &v), QEL_R_SUCCESS);
    // The TTL of 3600 and the minimum of 300 differ on purpose, so that SoaTtl can tell which of
    // them was used.
    addrr(mctx, db, v, "example.", 6, "ns.example. h.example. 1 2 3 4 300", 3600);
    addrr(mctx, db, v, "example.", 2, "ns.example.");
    addrr(mctx, db, v, "a.example.", 1, "192.0.2.1");
    addrr(mctx, db, v, "a.example.", 28, "2001:db8::1");
    addrr(mctx, db, v, "mx.example.", 15, "10 a.example.");
    addrr(mctx, db, v, "mx.example.", 15, "20 a.example.");
    addrr(mctx, db, v, "ns.example.", 1, "192.0.2.53");
    addrr(mctx, db, v, "_s._tcp.example.", 33, "0 0 53 ns.example.");
    addrr(mctx, db, v, "*.w.example.", 1, "192.0.2.3");
    // Canonical DNSSEC order, compared from the rightmost label: _tcp sorts before a because the
    // underscore is the lower byte. The empty names _tcp.example. and w.example. get no NSEC
    // record, unlike in an NSEC3 chain.
    const char *chain[] = {"example.", "_s._tcp.example.", "a.example.", "mx.example.", "ns.example.", "*.w.example."};
    for (size_t i = 0; i < 6; i++) {
      // The last name points back to the apex, since 6 % 6 is 0.
      std::string rd = std::string(chain[(i + 1) % 6]) + " A";
      ASSERT_EQ(addrr(mctx, db, v, chain[i], 47, rd.c_str()), QEL_R_SUCCESS) << rd;
    }
    dns_db_closeversion(db, &v, true);
  }
  void TearDown() override {
    dns_db_detach(&db);
    free();
  }
  // Sections are given by number in the tests: 1 answer, 2 authority, 3 additional. A name appears
  // once for each set it holds.
  std::vector<std::string> section(int sec) {
    std::vector<std::string> out;
    for (dns_name_t *n = client->message->sections[sec].head; n; n = n->link.next) {
      for (dns_rdataset_t *s = n->list.head; s; s = s->link.next) out.push_back(dbtest::text(n) + " " + std::to_string(s->type));
    }
    return out;
  }
  // Adds the set of type at name to a section, as the answering step does.
  void answer(const char *owner, int type, dns_section_t sec = DNS_SECTION_ANSWER) {
    tname o(owner);
    qel_buffer_t *dbuf = query_getnamebuf(client);
    qel_buffer_t b;
    dns_name_t *fname = query_newname(client, dbuf, &b);
    dns_rdataset_t *rs = query_newrdataset(client), *ss = query_newrdataset(client);
    dns_dbnode_t *node = nullptr;
    // The lookup writes the owner it found into fname and binds the set, the two things
    // query_addrrset needs.
    ASSERT_EQ(dns_db_findext(db, o.n, nullptr, type, 0, 0, &node, fname, nullptr, nullptr, rs, ss), QEL_R_SUCCESS);
    dns_db_detachnode(db, &node);
    // Pointers the message takes over come back null. What is left afterwards was not used and
    // must be returned to the pools.
    query_addrrset(client, &fname, &rs, &ss, dbuf, sec);
    query_putrdataset(client, &rs);
    query_putrdataset(client, &ss);
    // The set helper accepts a null handle, but the name is checked first here.
    if (fname) query_releasename(client, &fname);
  }
};

TEST_F(Nsec, NameErrorProof) {
  tname q("b.example.");
  query_addwildcardproof(client, db, nullptr, q.n, false, false);
  auto a = section(2);
  // b.example. lies between a.example. and mx.example., so the NSEC of a.example. covers it. The
  // wildcard *.example. sorts before _tcp and is covered by the apex record.
  EXPECT_EQ(std::set<std::string>(a.begin(), a.end()), (std::set<std::string>{"a.example 47", "example 47"}));
}

TEST_F(Nsec, PositiveWildcardProof) {
  tname q("x.w.example.");
  query_addwildcardproof(client, db, nullptr, q.n, true, false);
  // One record is enough: the NSEC of *.w.example. runs to the end of the zone and so shows that
  // x.w.example. itself does not exist.
  EXPECT_EQ(section(2), (std::vector<std::string>{"*.w.example 47"}));
}

TEST_F(Nsec, SoaTtl) {
  // The largest 32-bit value means no override; the result is the lower of the set's TTL and the
  // SOA minimum, min(3600, 300) = 300.
  ASSERT_EQ(query_addsoa(client, db, nullptr, 4294967295u, false), QEL_R_SUCCESS);
  dns_rdataset_t *soa = client->message->sections[2].head->list.head;
  EXPECT_EQ(soa->ttl, 300u);
  // Emptying the message makes the next SOA the head of the section again. The class is set anew
  // for it.
  dns_message_reset(client->message, DNS_MESSAGE_INTENTRENDER);
  client->message->rdclass = 1;
  // Zero is a real override and not a sign for none, so the TTL becomes 0.
  ASSERT_EQ(query_addsoa(client, db, nullptr, 0, false), QEL_R_SUCCESS);
  EXPECT_EQ(client->message->sections[2].head->list.head->ttl, 0u);
}

TEST_F(Nsec, AddrrsetOncePerOwnerAndSecure) {
  answer("a.example.", 1);
  answer("a.example.", 1);   // same owner and type: not again
  answer("a.example.", 28);  // second type: same owner name
  EXPECT_EQ(section(1), (std::vector<std::string>{"a.example 1", "a.example 28"}));
  // Zone data without signatures clears secure; into the additional section it would not.
  EXPECT_EQ(client->query.attributes & NS_QUERYATTR_SECURE, 0u);
}

TEST_F(Nsec, GlueFirstAndCname) {
  answer("ns.example.", 1, DNS_SECTION_ADDITIONAL);
  answer("a.example.", 1, DNS_SECTION_ADDITIONAL);
  answer("a.example.", 28, DNS_SECTION_ADDITIONAL);
  // Sets in the additional section do not make the answer insecure.
  EXPECT_NE(client->query.attributes & NS_QUERYATTR_SECURE, 0u);
  tname q("a.example.");
  // The query name is borrowed from a local variable and is set back to null below, before
  // teardown can meet it.
  client->query.qname = q.n;
  answer_in_glue(client, 28);
  // The sets went in as ns 1, a 1, a 28. The owner asked for moves to the front of the section,
  // and its set of the wanted type to the front of that owner.
  EXPECT_EQ(section(3), (std::vector<std::string>{"a.example 28", "a.example 1", "ns.example 1"}));
  EXPECT_NE(client->message->sections[3].head->list.head->attributes & DNS_RDATASETATTR_REQUIRED, 0u);
  client->query.qname = nullptr;

  tname owner("d.example."), target("x.target.");
  // The CNAME is built from the arguments alone; neither name has to be in the zone.
  ASSERT_EQ(query_add_cname(client, owner.n, target.n, 7, 600), QEL_R_SUCCESS);
  auto ans = section(1);
  EXPECT_EQ(ans.back(), "d.example 5");
  dns_rdataset_t *c = client->message->sections[1].tail->list.head;
  EXPECT_EQ(c->ttl, 600u);
  EXPECT_EQ(dbtest::records(c), (std::vector<std::string>{"x.target."}));
}

TEST(Rfc1918, Names) {
  std::vector<std::string> names;
  for (auto *n : rfc1918names) names.push_back(dbtest::text(n));
  EXPECT_EQ(names.front(), "10.IN-ADDR.ARPA");
  // The list is 10, then sixteen names for 172.16 to 172.31, then 192.168: the second octet 16 + i
  // stands at index 1 + i, so 31 is at index 16.
  EXPECT_EQ(names[1], "16.172.IN-ADDR.ARPA");
  EXPECT_EQ(names[16], "31.172.IN-ADDR.ARPA");
  EXPECT_EQ(names.back(), "168.192.IN-ADDR.ARPA");
  tname in("5.4.16.172.in-addr.arpa."), out("5.4.32.172.in-addr.arpa.");
  bool under = false, under32 = false;
  for (auto *n : rfc1918names) {
    under |= dns_name_issubdomain(in.n, n);
    under32 |= dns_name_issubdomain(out.n, n);
  }
  EXPECT_TRUE(under);
  EXPECT_FALSE(under32);
  EXPECT_EQ(dbtest::text(ns_rfc1918_prisoa), "prisoner.iana.org");
}

}  // namespace

// The resolver against a scripted authority: iteration, caching, the reply
// checks, server choice, fetch sharing and cancellation.
#include "resolver_util.h"

using namespace restest;
using dbtest::tname;

namespace {

// The root on 127.0.0.2, test. on .3, a.test. and b.test. on .4 (QNAME
// minimisation: the root and test. servers see NS questions).
struct Hierarchy : fixture {
  void SetUp() override {
    fixture::SetUp();
    auth.set("127.0.0.2", [](const query &q) -> std::vector<reply> {
      if (q.name == "." && q.type == dns_rdatatype_ns) {
        reply r;  // priming
        r.answer = {". 86400 NS a.root.test."};
        r.additional = {"a.root.test. 86400 A 127.0.0.2"};
        return {r};
      }
      return {referral("test.", "ns.test.", "127.0.0.3")};
    });
    auth.set("127.0.0.3", [](const query &q) -> std::vector<reply> {
      if (q.name == "test." && q.type == dns_rdatatype_ns) {
        reply r;
        r.answer = {"test. 86400 NS ns.test."};
        r.additional = {"ns.test. 86400 A 127.0.0.3"};
        return {r};
      }
      if (q.name.size() >= 7 && q.name.compare(q.name.size() - 7, 7, "b.test.") == 0)
        return {referral("b.test.", "ns.b.test.", "127.0.0.4")};
      return {referral("a.test.", "ns.a.test.", "127.0.0.4")};
    });
    auth.set("127.0.0.4", [](const query &q) -> std::vector<reply> { return {leaf(q)}; });
  }
  static reply leaf(const query &q) {
    reply r;
    auto soa = [](const std::string &z) { return z + " 300 SOA ns." + z + " host." + z + " 1 3600 600 86400 2"; };
    if (q.name == "a.test." && q.type == dns_rdatatype_ns) {
      r.answer = {"a.test. 86400 NS ns.a.test."};
    } else if (q.name == "www.a.test." && q.type == dns_rdatatype_a) {
      r.answer = {"www.a.test. 300 A 192.0.2.1"};
    } else if (q.name == "alias.a.test.") {
      r.answer = {"alias.a.test. 300 CNAME www.b.test.", "www.b.test. 300 A 192.0.2.99"};
    } else if (q.name == "www.b.test.") {
      r.answer = {"www.b.test. 300 A 192.0.2.2"};
    } else if (q.name == "x.d.a.test.") {
      r.answer = {"d.a.test. 300 DNAME e.a.test.", "x.d.a.test. 300 CNAME x.e.a.test."};
    } else if (q.name == "long.a.test.") {
      r.answer = {"long.a.test. 86400 A 192.0.2.5"};
    } else if (q.name == "www.a.test." || q.name == "b.test.") {
      r.authority = {soa(q.name == "b.test." ? "b.test." : "a.test.")};  // no data
    } else if (q.name == "b.test." + std::string() || q.name.find("b.test.") != std::string::npos) {
      r.rcode = 3;
      r.authority = {soa("b.test.")};
    } else {
      r.rcode = 3;
      r.authority = {soa("a.test.")};
    }
    return r;
  }
};

TEST_F(Hierarchy, IteratesMinimisesCachesAndAnswersFromTheCache) {
  waiter w;
  ASSERT_EQ(resolve(w, "www.a.test.", dns_rdatatype_a), QEL_R_SUCCESS);
  EXPECT_EQ(w.first(), "192.0.2.1");
  EXPECT_EQ(w.found, "www.a.test");
  EXPECT_TRUE(w.hadnode);
  // The root saw the priming question and only the next label, never the full name.
  auto root = auth.asked("127.0.0.2");
  ASSERT_FALSE(root.empty());
  for (auto &q : root) {
    if (q.name == ".") continue;
    EXPECT_EQ(q.name, "test.");
    EXPECT_EQ(q.type, dns_rdatatype_ns);
    EXPECT_FALSE(q.rd);
    EXPECT_TRUE(q.edns);
    EXPECT_TRUE(q.dobit);
    EXPECT_EQ(q.udpsize, 4096);
  }
  EXPECT_EQ(cached("www.a.test.", dns_rdatatype_a), QEL_R_SUCCESS);
  EXPECT_GE(counter(dns_resstatscounter_queryv4), 3u);
  EXPECT_EQ(counter(dns_resstatscounter_queryv4), counter(dns_resstatscounter_responsev4));

  // Again: the cache answers, nothing is sent.
  auth.clearlog();
  w.clear();
  ASSERT_EQ(resolve(w, "www.a.test.", dns_rdatatype_a), QEL_R_SUCCESS);
  EXPECT_EQ(w.first(), "192.0.2.1");
  EXPECT_TRUE(auth.asked().empty());
}

TEST_F(Hierarchy, ClassifiesAnswers) {
  struct row {
    const char *name;
    dns_rdatatype_t type;
    qel_result_t result;
    const char *found;
  } rows[] = {
      {"alias.a.test.", dns_rdatatype_a, DNS_R_CNAME, "alias.a.test"},
      {"x.d.a.test.", dns_rdatatype_a, DNS_R_DNAME, "d.a.test"},
      {"nx.a.test.", dns_rdatatype_a, DNS_R_NCACHENXDOMAIN, "nx.a.test"},
      {"www.a.test.", dns_rdatatype_txt, DNS_R_NCACHENXRRSET, "www.a.test"},
  };
  for (const row &r : rows) {
    waiter w;
    EXPECT_EQ(resolve(w, r.name, r.type), r.result) << r.name;
    EXPECT_EQ(w.found, r.found) << r.name;
    EXPECT_TRUE(w.hadnode) << r.name;
    EXPECT_TRUE(dns_rdataset_isassociated(&w.rdataset)) << r.name;
  }
  // The CNAME is cached; its target from another zone in the same reply is not.
  EXPECT_EQ(cached("alias.a.test.", dns_rdatatype_cname), QEL_R_SUCCESS);
  EXPECT_NE(cached("www.b.test.", dns_rdatatype_a), QEL_R_SUCCESS);
  EXPECT_EQ(cached("d.a.test.", dns_rdatatype_dname), QEL_R_SUCCESS);
  // Negative entries carry min(SOA TTL, minimum, max-ncache-ttl) = 2 s.
  dns_ttl_t ttl = 0;
  EXPECT_EQ(cached("nx.a.test.", dns_rdatatype_a, &ttl), DNS_R_NCACHENXDOMAIN);
  EXPECT_LE(ttl, 2u);
  EXPECT_EQ(cached("www.a.test.", dns_rdatatype_txt), DNS_R_NCACHENXRRSET);
  // The CNAME's target is fetched from its own zone's servers.
  waiter w;
  auth.clearlog();
  EXPECT_EQ(resolve(w, "www.b.test.", dns_rdatatype_a), QEL_R_SUCCESS);
  EXPECT_EQ(w.first(), "192.0.2.2");
}

TEST_F(Hierarchy, CapsTTLs) {
  view->max_cache_ttl = 60;
  waiter w;
  ASSERT_EQ(resolve(w, "long.a.test.", dns_rdatatype_a), QEL_R_SUCCESS);
  dns_ttl_t ttl = 0;
  EXPECT_EQ(cached("long.a.test.", dns_rdatatype_a, &ttl), QEL_R_SUCCESS);
  EXPECT_LE(ttl, 60u);
}

}  // namespace

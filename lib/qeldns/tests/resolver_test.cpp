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
    still_clock = true;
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
      if (q.name == "a.test." && q.type == dns_rdatatype_ds) {
        reply r;
        r.answer = {"a.test. 300 DS 12345 8 2 " + std::string(64, 'A')};
        return {r};
      }
      if (q.name.size() >= 7 && q.name.compare(q.name.size() - 7, 7, "b.test.") == 0)
        return {referral("b.test.", "ns.b.test.", "127.0.0.4")};
      if (q.name.size() >= 7 && q.name.compare(q.name.size() - 7, 7, "c.test.") == 0) {
        reply r;  // glueless: the server's address must be fetched
        r.aa = false;
        r.authority = {"c.test. 86400 NS ns.a.test."};
        return {r};
      }
      return {referral("a.test.", "ns.a.test.", "127.0.0.4")};
    });
    auth.set("127.0.0.4", [](const query &q) -> std::vector<reply> { return {leaf(q)}; });
  }
  static reply leaf(const query &q) {
    reply r;
    auto soa = [](const std::string &z) { return z + " 300 SOA ns." + z + " host." + z + " 1 3600 600 86400 2"; };
    if (q.name == "a.test." && q.type == dns_rdatatype_ns) {
      r.answer = {"a.test. 86400 NS ns.a.test."};
    } else if (q.name == "ns.a.test." && q.type == dns_rdatatype_a) {
      r.answer = {"ns.a.test. 86400 A 127.0.0.4"};
    } else if (q.name == "www.c.test.") {
      r.answer = {"www.c.test. 300 A 192.0.2.3"};
    } else if (q.name == "bad_host.a.test.") {
      r.answer = {"bad_host.a.test. 300 A 192.0.2.4"};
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
  settle(1);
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
  settle();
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

namespace {

// test. served by ns1.test (127.0.0.5, asked first) and ns2.test (127.0.0.4, good).
struct Servers : fixture {
  handler bad;
  void SetUp() override {
    fixture::SetUp();
    auth.set("127.0.0.2", [](const query &q) -> std::vector<reply> {
      reply r;
      if (q.name == "." && q.type == dns_rdatatype_ns) {
        r.answer = {". 86400 NS a.root.test."};
        r.additional = {"a.root.test. 86400 A 127.0.0.2"};
        return {r};
      }
      r.aa = false;
      r.authority = {"test. 86400 NS ns1.test.", "test. 86400 NS ns2.test."};
      r.additional = {"ns1.test. 86400 A 127.0.0.5", "ns2.test. 86400 A 127.0.0.4"};
      return {r};
    });
    auth.set("127.0.0.4", [](const query &q) -> std::vector<reply> { return {good(q)}; });
    auth.set("127.0.0.5", [this](const query &q) -> std::vector<reply> { return bad(q); });
    setsrtt("127.0.0.5", 1000);
    setsrtt("127.0.0.4", 200000);
  }
  static reply good(const query &q) {
    reply r;
    if (q.name == "www.test.")
      r.answer = {"www.test. 300 A 192.0.2.1"};
    else
      r.authority = {"test. 300 SOA ns1.test. host.test. 1 3600 600 86400 300"};
    return r;
  }
  void setsrtt(const char *addr, unsigned int us) {
    dns_adbaddr_t *a = nullptr;
    qel_sockaddr_t s = sa(addr);
    ASSERT_EQ(dns_adb_findaddrinfo(dns_view_adb(view), &s, &a), QEL_R_SUCCESS);
    for (int i = 0; i < 40; ++i) dns_adb_noteresponse(dns_view_adb(view), a, us);
    dns_adb_freeaddrinfo(dns_view_adb(view), &a);
  }
};

TEST_F(Servers, ABadServerDoesNotStopTheAnswer) {
  struct row {
    const char *what;
    handler h;
    dns_resstatscounter_t counter;
    const char *dump;  // in the address database dump
    bool tcp;          // the answer came over TCP
  } rows[] = {
      {"refused", [](const query &) { return std::vector<reply>{reply{5}}; }, dns_resstatscounter_lame,
       "lame test", false},
      {"upward referral",
       [](const query &) {
         reply r;
         r.aa = false;
         r.authority = {". 86400 NS a.root.test."};
         return std::vector<reply>{r};
       },
       dns_resstatscounter_lame, "lame test", false},
      {"unparsable", [](const query &) {
         reply r;
         r.garbage = true;
         return std::vector<reply>{r};
       },
       dns_resstatscounter_formerr, nullptr, false},
      {"truncating", [](const query &q) {
         if (q.tcp) return std::vector<reply>{good(q)};
         reply r;
         r.tc = true;
         return std::vector<reply>{r};
       },
       dns_resstatscounter_truncated, nullptr, true},
      {"EDNS-intolerant", [](const query &q) {
         if (q.edns) return std::vector<reply>{reply{1}};
         return std::vector<reply>{good(q)};
       },
       dns_resstatscounter_edns0fail, "edns off", false},
      {"forger", [](const query &q) {
         reply f = good(q);
         f.qname = "other.test.";
         f.answer = {"other.test. 300 A 192.0.2.66"};
         reply g = good(q);
         g.additional = {"www.example. 300 A 192.0.2.66"};
         g.authority = {"example. 300 NS ns.example."};
         return std::vector<reply>{f, g};
       },
       dns_resstatscounter_mismatch, nullptr, false},
      {"silent", [](const query &) { return std::vector<reply>{}; }, dns_resstatscounter_querytimeout, nullptr,
       false},
  };
  for (row &r : rows) {
    SCOPED_TRACE(r.what);
    settle();  // the last row's address fetches would note round trips of their own
    ASSERT_EQ(dns_cache_flush(cache), QEL_R_SUCCESS);
    dns_adb_flush(dns_view_adb(view));
    setsrtt("127.0.0.5", 1000);
    setsrtt("127.0.0.4", 200000);
    bad = r.h;
    auth.clearlog();
    std::uint64_t before = counter(r.counter);
    waiter w;
    ASSERT_EQ(resolve(w, "www.test.", dns_rdatatype_a), QEL_R_SUCCESS);
    EXPECT_EQ(w.first(), "192.0.2.1");
    EXPECT_EQ(counter(r.counter), before + 1);
    EXPECT_FALSE(auth.asked("127.0.0.5").empty());
    if (r.dump != nullptr) EXPECT_NE(adbdump().find(r.dump), std::string::npos) << adbdump();
    if (r.tcp) EXPECT_TRUE(auth.asked("127.0.0.5").back().tcp);
    // Nothing outside the zone, and nothing of a forgery, reached the cache.
    EXPECT_NE(cached("other.test.", dns_rdatatype_a), QEL_R_SUCCESS);
    EXPECT_NE(cached("www.example.", dns_rdatatype_a), QEL_R_SUCCESS);
  }
}

TEST_F(Servers, NoAnswerAnywhere) {
  dns_resolver_settimeout(dns_view_resolver(view), 1);
  bad = [](const query &) { return std::vector<reply>{}; };
  auth.set("127.0.0.4", [](const query &) { return std::vector<reply>{}; });
  waiter w;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(resolve(w, "www.test.", dns_rdatatype_a), QEL_R_TIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));

  // Every server fails with an answer: SERVFAIL, then at once from the bad cache.
  bad = [](const query &) { return std::vector<reply>{reply{2}}; };
  auth.set("127.0.0.4", [](const query &) { return std::vector<reply>{reply{2}}; });
  w.clear();
  EXPECT_EQ(resolve(w, "www.test.", dns_rdatatype_txt), DNS_R_SERVFAIL);
  auth.clearlog();
  w.clear();
  EXPECT_EQ(resolve(w, "www.test.", dns_rdatatype_txt), DNS_R_SERVFAIL);
  EXPECT_TRUE(auth.asked().empty());
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  dns_resolver_printbadcache(dns_view_resolver(view), f);
  std::fclose(f);
  std::string text(buf, len);
  free(buf);
  EXPECT_EQ(text.rfind(";\n; Bad cache\n;\n; www.test/TXT [ttl ", 0), 0u) << text;
}

TEST_F(Servers, FetchesShareAContextWithinLimits) {
  // Both servers silent: the fetches wait.
  bad = [](const query &) { return std::vector<reply>{}; };
  auth.set("127.0.0.4", [](const query &) { return std::vector<reply>{}; });
  dns_resolver_setclientsperquery(dns_view_resolver(view), 2, 2);
  qel_sockaddr_t c1 = sa("192.0.2.10", 1000), c2 = sa("192.0.2.11", 1000), c3 = sa("192.0.2.12", 1000);
  waiter a, b, dup, c;
  ASSERT_EQ(fetch(a, "www.test.", dns_rdatatype_a, 0, &c1, 7), QEL_R_SUCCESS);
  ASSERT_EQ(fetch(b, "www.test.", dns_rdatatype_a, 0, &c2, 7), QEL_R_SUCCESS);
  EXPECT_EQ(fetch(dup, "www.test.", dns_rdatatype_a, 0, &c1, 7), DNS_R_DUPLICATE);
  EXPECT_EQ(fetch(c, "www.test.", dns_rdatatype_a, 0, &c3, 8), DNS_R_DROP);
  // The library's own fetch (a validation's, say) still joins the full context.
  waiter own;
  tname www("www.test.");
  ASSERT_EQ(dns_resolver_createfetch(dns_view_resolver(view), www.n, dns_rdatatype_a, nullptr, nullptr, nullptr, 0,
                                     task, waiter::done, &own, &own.rdataset, &own.sigrdataset, &own.fetch),
            QEL_R_SUCCESS);
  // An unshared fetch has its own context.
  waiter u;
  ASSERT_EQ(fetch(u, "www.test.", dns_rdatatype_a, DNS_FETCHOPT_UNSHARED, &c3, 8), QEL_R_SUCCESS);
  // Cancel: one completion, cancelled; the other fetch of the context waits on.
  dns_resolver_cancelfetch(a.fetch);
  dns_resolver_cancelfetch(a.fetch);
  ASSERT_TRUE(a.wait());
  EXPECT_EQ(a.result, QEL_R_CANCELED);
  EXPECT_EQ(b.count, 0);
  // Shutdown: every fetch completes, cancelled, and no new one starts.
  dns_resolver_shutdown(dns_view_resolver(view));
  ASSERT_TRUE(b.wait());
  ASSERT_TRUE(u.wait());
  ASSERT_TRUE(own.wait());
  EXPECT_EQ(own.result, QEL_R_CANCELED);
  EXPECT_EQ(b.result, QEL_R_CANCELED);
  EXPECT_EQ(u.result, QEL_R_CANCELED);
  // Once each: with the fetches gone, whatever they sent has reached the task.
  for (waiter *w : {&a, &b, &own, &u}) dns_resolver_destroyfetch(&w->fetch);
  settle();
  EXPECT_TRUE(qeltest::drained(mctx, task));
  for (waiter *w : {&a, &b, &own, &u}) EXPECT_EQ(w->count, 1);
  waiter late;
  EXPECT_EQ(fetch(late, "www.test.", dns_rdatatype_a), QEL_R_SHUTTINGDOWN);
}

TEST_F(Servers, CancelRacingCompletionDeliversOnce) {
  dns_resolver_settimeout(dns_view_resolver(view), 30);  // 300 fetches on a loaded machine
  bad = [](const query &q) { return std::vector<reply>{good(q)}; };
  std::vector<std::unique_ptr<waiter>> ws;
  for (int i = 0; i < 300; ++i) {
    ws.push_back(std::make_unique<waiter>());
    std::string name = "n" + std::to_string(i) + ".test.";
    ASSERT_EQ(fetch(*ws.back(), name.c_str(), dns_rdatatype_a), QEL_R_SUCCESS);
    if (i % 3 != 2) {
      if (i % 2 == 0) std::this_thread::yield();
      dns_resolver_cancelfetch(ws.back()->fetch);
    }
  }
  for (auto &w : ws) ASSERT_TRUE(w->wait());
  // With the fetches gone, whatever they sent has reached the task.
  for (auto &w : ws) dns_resolver_destroyfetch(&w->fetch);
  settle();
  EXPECT_TRUE(qeltest::drained(mctx, task));
  for (auto &w : ws) {
    EXPECT_EQ(w->count, 1);
    EXPECT_TRUE(w->result == QEL_R_CANCELED || w->result == DNS_R_NCACHENXRRSET) << qel_result_totext(w->result);
  }
}

TEST_F(Servers, Forwarding) {
  dns_resolver_settimeout(dns_view_resolver(view), 2);
  auth.set("127.0.0.6", [](const query &) { return std::vector<reply>{}; });  // a silent forwarder
  auth.set("127.0.0.7", [](const query &q) {                                  // a recursing forwarder
    reply r;
    r.aa = false;
    r.answer = {q.name + " 300 A 192.0.2.7"};
    return std::vector<reply>{r};
  });
  ASSERT_EQ(dns_fwdtable_create(mctx, &view->fwdtable), QEL_R_SUCCESS);
  qel_sockaddr_t silent = sa("127.0.0.6"), recursing = sa("127.0.0.7");
  ASSERT_EQ(dns_fwdtable_add(view->fwdtable, tname("fwd.test.").n, &recursing, 1, dns_fwdpolicy_only), QEL_R_SUCCESS);
  ASSERT_EQ(dns_fwdtable_add(view->fwdtable, tname("first.test.").n, &silent, 1, dns_fwdpolicy_first), QEL_R_SUCCESS);
  ASSERT_EQ(dns_fwdtable_add(view->fwdtable, tname("only.test.").n, &silent, 1, dns_fwdpolicy_only), QEL_R_SUCCESS);
  ASSERT_EQ(dns_fwdtable_add(view->fwdtable, tname("none.fwd.test.").n, nullptr, 0, dns_fwdpolicy_none),
            QEL_R_SUCCESS);
  auth.set("127.0.0.4", [](const query &q) {
    reply r;
    r.answer = {q.name + " 300 A 192.0.2.4"};
    return std::vector<reply>{r};
  });
  bad = [](const query &q) {
    reply r;
    r.answer = {q.name + " 300 A 192.0.2.4"};
    return std::vector<reply>{r};
  };
  waiter w;
  EXPECT_EQ(resolve(w, "www.fwd.test.", dns_rdatatype_a), QEL_R_SUCCESS);
  EXPECT_EQ(w.first(), "192.0.2.7");
  EXPECT_TRUE(auth.asked("127.0.0.7").back().rd);
  w.clear();
  EXPECT_EQ(resolve(w, "www.first.test.", dns_rdatatype_a), QEL_R_SUCCESS);  // by iteration
  EXPECT_EQ(w.first(), "192.0.2.4");
  w.clear();
  qel_result_t r = resolve(w, "www.only.test.", dns_rdatatype_a);
  EXPECT_TRUE(r == DNS_R_SERVFAIL || r == QEL_R_TIMEDOUT) << qel_result_totext(r);
  w.clear();
  EXPECT_EQ(resolve(w, "www.none.fwd.test.", dns_rdatatype_a), QEL_R_SUCCESS);  // forwarding off below it
  EXPECT_EQ(w.first(), "192.0.2.4");
}

// Replies a hostile server may send: the fetch fails or moves on, never crashes.
TEST_F(Servers, HostileReplies) {
  dns_resolver_settimeout(dns_view_resolver(view), 2);
  std::vector<handler> hostile = {
      [](const query &q) {  // a CNAME loop
        reply r;
        r.answer = {q.name + " 300 CNAME " + q.name};
        return std::vector<reply>{r};
      },
      [](const query &q) {  // a referral to itself (sideways)
        reply r;
        r.aa = false;
        r.authority = {"test. 300 NS ns1.test."};
        return std::vector<reply>{r};
      },
      [](const query &q) {  // a referral loop: deeper and deeper to itself
        reply r;
        r.aa = false;
        r.authority = {q.name + " 300 NS ns." + q.name};
        r.additional = {"ns." + q.name + " 300 A 127.0.0.5"};
        return std::vector<reply>{r};
      },
      [](const query &q) {  // many glueless names inside the zone
        reply r;
        r.aa = false;
        for (int i = 0; i < 200; ++i) r.authority.push_back("www.test. 300 NS n" + std::to_string(i) + ".www.test.");
        return std::vector<reply>{r};
      },
      [](const query &q) {  // an answer of another question
        reply r;
        r.qtype = dns_rdatatype_mx;
        return std::vector<reply>{r};
      },
  };
  for (auto &h : hostile) {
    bad = h;
    auth.set("127.0.0.4", h);
    ASSERT_EQ(dns_cache_flush(cache), QEL_R_SUCCESS);
    dns_resolver_flushbadcache(dns_view_resolver(view), nullptr);
    waiter w;
    qel_result_t r = resolve(w, "www.test.", dns_rdatatype_a);
    EXPECT_TRUE(r == DNS_R_SERVFAIL || r == QEL_R_TIMEDOUT || r == DNS_R_CNAME) << qel_result_totext(r);
  }
}

}  // namespace

namespace {

TEST_F(Hierarchy, GluelessDelegationsAndTheParentSideOfDS) {
  waiter w;
  ASSERT_EQ(resolve(w, "www.c.test.", dns_rdatatype_a), QEL_R_SUCCESS);
  EXPECT_EQ(w.first(), "192.0.2.3");
  settle(1);
  EXPECT_EQ(counter(dns_resstatscounter_gluefetchv4), 1u);
  // DS is asked of the parent's servers, even with the child's cut cached.
  w.clear();
  auth.clearlog();
  ASSERT_EQ(resolve(w, "a.test.", dns_rdatatype_ds), QEL_R_SUCCESS);
  for (auto &q : auth.asked()) EXPECT_EQ(q.server, "127.0.0.3") << q.name;
}

TEST_F(Hierarchy, CheckNamesAndDelegationOnly) {
  // check-names response fail: a reply with a bad host name is the server's FORMERR.
  dns_view_resolver(view)->options = DNS_RESOLVER_CHECKNAMES | DNS_RESOLVER_CHECKNAMESFAIL;
  waiter w;
  EXPECT_EQ(resolve(w, "bad_host.a.test.", dns_rdatatype_a), DNS_R_SERVFAIL);
  EXPECT_GE(counter(dns_resstatscounter_formerr), 1u);
  // warn: logged, taken. (Options change only once no fetch reads them.)
  w.clear();  // its fetch goes
  settle();
  dns_view_resolver(view)->options = DNS_RESOLVER_CHECKNAMES;
  dns_resolver_flushbadcache(dns_view_resolver(view), nullptr);
  w.clear();
  EXPECT_EQ(resolve(w, "bad_host.a.test.", dns_rdatatype_a), QEL_R_SUCCESS);
  w.clear();  // its fetch goes
  settle();
  dns_view_resolver(view)->options = 0;
  // A delegation-only zone answers only with referrals below its apex; the apex NS is exempt.
  ASSERT_EQ(dns_view_adddelegationonly(view, tname("a.test.").n), QEL_R_SUCCESS);
  w.clear();
  EXPECT_EQ(resolve(w, "www.a.test.", dns_rdatatype_a), DNS_R_NCACHENXDOMAIN);
  EXPECT_NE(cached("www.a.test.", dns_rdatatype_a), QEL_R_SUCCESS);
  w.clear();
  EXPECT_EQ(resolve(w, "a.test.", dns_rdatatype_ns), QEL_R_SUCCESS);
}

// A validator in the resolver's hook: every response of a covered fetch
// passes it; its verdict sets the trust of what is cached, or keeps it out.
struct fakevalidator {
  dns_valoutcome_t outcome = dns_valoutcome_secure;
  qel_result_t result = QEL_R_SUCCESS;
  std::atomic<int> started{0};
  qel_mem_t *mctx = nullptr;
  static bool covers(void *, dns_view_t *, const dns_name_t *) { return true; }
  static void deliver(qel_task_t *, qel_event_t *ev) {
    auto *req = static_cast<dns_valrequest_t *>(ev->ev_arg);
    auto *self = static_cast<fakevalidator *>(req->validator_private);
    qel_event_free(&ev);
    req->done(req, self->outcome, self->result);
  }
  static qel_result_t start(void *arg, dns_valrequest_t *req) {
    auto *self = static_cast<fakevalidator *>(arg);
    ++self->started;
    req->validator_private = self;
    qel_event_t *ev = qel_event_allocate(self->mctx, self, QEL_EVENTCLASS(4) + 0x200, deliver, req, sizeof(qel_event_t));
    qel_task_send(req->task, &ev);
    return QEL_R_SUCCESS;
  }
  static void cancel(void *, dns_valrequest_t *) {}
};

TEST_F(Hierarchy, TheValidatorJudgesBeforeAnythingIsCached) {
  static const dns_validatormethods_t methods = {fakevalidator::covers, fakevalidator::start, fakevalidator::cancel};
  fakevalidator fv;
  fv.mctx = mctx;
  view->dnssec_validation = true;
  dns_resolver_setvalidator(dns_view_resolver(view), &methods, &fv);
  waiter w;
  ASSERT_EQ(resolve(w, "www.a.test.", dns_rdatatype_a), QEL_R_SUCCESS);
  EXPECT_GE(fv.started.load(), 1);
  EXPECT_EQ(w.rdataset.trust, dns_trust_secure);
  // Bogus: nothing cached, the validator's result, and the bad cache. (The
  // verdict changes only once no validation of the first fetch reads it.)
  w.clear();  // its fetch goes
  settle();
  fv.outcome = dns_valoutcome_bogus;
  fv.result = DNS_R_NOVALIDSIG;
  w.clear();
  EXPECT_EQ(resolve(w, "long.a.test.", dns_rdatatype_a), DNS_R_NOVALIDSIG);
  EXPECT_NE(cached("long.a.test.", dns_rdatatype_a), QEL_R_SUCCESS);
  // Unvalidated fetches of covered names store pending data.
  w.clear();  // its fetch goes
  settle();
  fv.outcome = dns_valoutcome_secure;
  w.clear();
  EXPECT_EQ(resolve(w, "alias.a.test.", dns_rdatatype_a, DNS_FETCHOPT_NOVALIDATE), DNS_R_CNAME);
  EXPECT_EQ(w.rdataset.trust, dns_trust_pending_answer);
}

// A view's last reference goes while fetches of its resolver start and run
// on their own tasks: what they read through their weak reference to the
// view (its cache, hints and counters) stays until the resolver is done.
struct ViewTeardown : fixture {};

TEST_F(ViewTeardown, LastDetachWhileFetchesStart) {
  auth.set("127.0.0.2", [](const query &) { return std::vector<reply>{}; });  // silent: fetches wait
  for (int round = 0; round < 150; ++round) {
    dns_view_t *v = nullptr;
    ASSERT_EQ(dns_view_create(mctx, 1, "race", &v), QEL_R_SUCCESS);
    dns_cache_t *c = nullptr;
    ASSERT_EQ(dns_cache_create3(mctx, mctx, taskmgr, timermgr, 1, "race", "rbt", 0, nullptr, &c), QEL_R_SUCCESS);
    dns_view_setcache(v, c);
    dns_cache_detach(&c);  // the view holds the only references to what it reads
    ASSERT_EQ(qel_stats_create(mctx, &v->resolver_stats, dns_resstatscounter_max), QEL_R_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(giveresolver(v));
    std::vector<std::unique_ptr<waiter>> ws;
    for (int i = 0; i < 6; ++i) {
      ws.push_back(std::make_unique<waiter>());
      waiter &w = *ws.back();
      tname n(("n" + std::to_string(i) + ".test.").c_str());
      ASSERT_EQ(dns_resolver_createfetch2(dns_view_resolver(v), n.n, dns_rdatatype_a, nullptr, nullptr, nullptr,
                                          nullptr, 0, 0, task, waiter::done, &w, &w.rdataset, &w.sigrdataset, &w.fetch),
                QEL_R_SUCCESS);
    }
    // Let the detach land at different points of the fetches' start.
    for (int spin = 0; spin < (round % 10) * 20; ++spin) std::this_thread::yield();
    dns_view_detach(&v);
    for (auto &w : ws) {
      ASSERT_TRUE(w->wait());
      EXPECT_TRUE(w->result == QEL_R_CANCELED || w->result == DNS_R_SERVFAIL) << qel_result_totext(w->result);
    }
  }
}

}  // namespace

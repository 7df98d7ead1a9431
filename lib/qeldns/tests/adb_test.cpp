// The address database: the find contract, what it learns per address,
// its size limit and its dump.
#include "../../qel/tests/task_util.h"
#include "resolver_util.h"

using namespace restest;
using dbtest::tname;

namespace {

struct events {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<qel_eventtype_t> types;
  static void action(qel_task_t *, qel_event_t *ev) {
    auto *e = static_cast<events *>(ev->ev_arg);
    std::lock_guard<std::mutex> g(e->lock);
    e->types.push_back(ev->ev_type);
    qel_event_free(&ev);
    e->cv.notify_all();
  }
  bool wait(std::size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return types.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard<std::mutex> g(lock);
    return types.size();
  }
};

struct Adb : fixture {
  // Every fetch has ended (the database posts a find's event before its
  // fetch goes) and every event sent to the test's task has run: no event
  // can come after this.
  void quiesce() {
    settle();
    EXPECT_TRUE(qeltest::drained(mctx, task));
  }
  // The silent server has been asked n queries: the fetches have started
  // their work (the view they read goes when the test ends).
  void asked(std::size_t n) {
    ASSERT_TRUE(qeltest::eventually([&] { return auth.asked().size() >= n; }));
  }
  void put(const char *owner, dns_rdatatype_t type, const char *data, dns_trust_t trust, dns_ttl_t ttl = 300) {
    dns_db_t *db = nullptr;
    dns_cache_attachdb(cache, &db);
    EXPECT_EQ(dbtest::addrr(mctx, db, nullptr, owner, type, data, ttl, trust), QEL_R_SUCCESS);
    dns_db_detach(&db);
  }
  std::vector<std::string> addrs(dns_adbfind_t *find) {
    std::vector<std::string> out;
    for (dns_adbaddr_t *a = find->list.head; a != nullptr; a = a->link.next) {
      char buf[QEL_SOCKADDR_FORMATSIZE];
      qel_sockaddr_format(&a->sockaddr, buf, sizeof(buf));
      out.push_back(buf);
    }
    return out;
  }
  qel_result_t find(const char *name, unsigned int options, dns_adbfind_t **findp, events *ev = nullptr,
                    const char *zone = nullptr, dns_name_t *target = nullptr) {
    tname n(name);
    std::unique_ptr<tname> z;
    if (zone != nullptr) z = std::make_unique<tname>(zone);
    return dns_adb_createfind(dns_view_adb(view), task, events::action, ev, n.n, z ? z->n : dns_rootname, 0, options, 0,
                              target, 53, findp);
  }
};

TEST_F(Adb, FindsFromTheViewWithoutQueries) {
  put("ns.a.test.", dns_rdatatype_a, "192.0.2.53", dns_trust_glue);
  put("ns.a.test.", dns_rdatatype_aaaa, "2001:db8::53", dns_trust_additional);
  dns_adbfind_t *f = nullptr;
  events ev;
  ASSERT_EQ(find("ns.a.test.", DNS_ADBFIND_INET | DNS_ADBFIND_INET6 | DNS_ADBFIND_WANTEVENT | DNS_ADBFIND_FETCH, &f,
                 &ev),
            QEL_R_SUCCESS);
  EXPECT_EQ(f->options & DNS_ADBFIND_WANTEVENT, 0u);  // complete at once: no event
  EXPECT_EQ(f->query_pending, 0u);
  auto a = addrs(f);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_NE(std::find(a.begin(), a.end(), "192.0.2.53#53"), a.end());
  dns_adb_cancelfind(f);  // no event was promised: nothing is sent
  dns_adb_destroyfind(&f);
  // The hints answer for their own names.
  ASSERT_EQ(find("a.root.test.", DNS_ADBFIND_INET, &f), QEL_R_SUCCESS);
  EXPECT_EQ(addrs(f), std::vector<std::string>{"127.0.0.2#53"});
  dns_adb_destroyfind(&f);
  EXPECT_TRUE(auth.asked().empty());
  quiesce();
  EXPECT_EQ(ev.count(), 0u);
}

TEST_F(Adb, AliasWritesTheTargetIntoTheName) {
  put("alias.test.", dns_rdatatype_cname, "real.test.", dns_trust_answer);
  tname n("alias.test.");
  dns_adbfind_t *f = nullptr;
  ASSERT_EQ(dns_adb_createfind(dns_view_adb(view), task, events::action, nullptr, n.n, dns_rootname, 0,
                               DNS_ADBFIND_INET | DNS_ADBFIND_WANTEVENT, 0, n.n, 53, &f),
            DNS_R_ALIAS);
  EXPECT_EQ(dbtest::text(n.n), "real.test");
  dns_adb_destroyfind(&f);
}

TEST_F(Adb, FetchedAddressesComeWithOneEvent) {
  auth.set("127.0.0.2", [](const query &q) {
    reply r;
    if (q.type == dns_rdatatype_a) r.answer = {q.name + " 300 A 192.0.2.7"};
    else r.authority = {". 300 SOA a.root.test. host. 1 2 3 4 300"};
    return std::vector<reply>{r};
  });
  events ev;
  dns_adbfind_t *f = nullptr;
  ASSERT_EQ(find("host.test.", DNS_ADBFIND_INET | DNS_ADBFIND_INET6 | DNS_ADBFIND_WANTEVENT | DNS_ADBFIND_FETCH, &f,
                 &ev),
            QEL_R_SUCCESS);
  EXPECT_NE(f->options & DNS_ADBFIND_WANTEVENT, 0u);
  EXPECT_EQ(f->pending_at_start, DNS_ADBFIND_INET | DNS_ADBFIND_INET6);
  ASSERT_TRUE(ev.wait(1));
  quiesce();
  ASSERT_EQ(ev.count(), 1u);  // one event per find
  EXPECT_TRUE(ev.types[0] == DNS_EVENT_ADBMOREADDRESSES || ev.types[0] == DNS_EVENT_ADBNOMOREADDRESSES);
  EXPECT_NE(f->options & DNS_ADBFIND_WANTEVENT, 0u);
  EXPECT_EQ(addrs(f), std::vector<std::string>{"192.0.2.7#53"});
  dns_adb_cancelfind(f);  // after the event: nothing more
  dns_adb_cancelfind(f);
  quiesce();
  EXPECT_EQ(ev.count(), 1u);
  dns_adb_destroyfind(&f);
  // Known now: a second find completes at once, no query.
  auth.clearlog();
  ASSERT_EQ(find("host.test.", DNS_ADBFIND_INET | DNS_ADBFIND_WANTEVENT, &f, &ev), QEL_R_SUCCESS);
  EXPECT_EQ(f->options & DNS_ADBFIND_WANTEVENT, 0u);
  EXPECT_EQ(addrs(f).size(), 1u);
  dns_adb_destroyfind(&f);
  EXPECT_TRUE(auth.asked().empty());
}

TEST_F(Adb, CancelSendsOneCancelEvent) {
  auth.set("127.0.0.2", [](const query &) { return std::vector<reply>{}; });  // silent
  events ev;
  dns_adbfind_t *f = nullptr;
  ASSERT_EQ(find("slow.test.", DNS_ADBFIND_INET | DNS_ADBFIND_WANTEVENT | DNS_ADBFIND_FETCH, &f, &ev),
            QEL_R_SUCCESS);
  EXPECT_EQ(f->query_pending, DNS_ADBFIND_INET);
  dns_adb_cancelfind(f);
  dns_adb_cancelfind(f);
  ASSERT_TRUE(ev.wait(1));
  EXPECT_TRUE(qeltest::drained(mctx, task));  // the cancels posted what they post before returning
  asked(1);
  ASSERT_EQ(ev.count(), 1u);
  EXPECT_EQ(ev.types[0], DNS_EVENT_ADBCANCELED);
  dns_adb_destroyfind(&f);
}

TEST_F(Adb, ShutdownWhileItsFetchesEnd) {
  auth.set("127.0.0.2", [](const query &) { return std::vector<reply>{}; });  // silent
  events ev;
  std::vector<dns_adbfind_t *> finds;
  for (int i = 0; i < 40; i++) {
    dns_adbfind_t *f = nullptr;
    std::string name = "h" + std::to_string(i) + ".test.";
    ASSERT_EQ(find(name.c_str(), DNS_ADBFIND_INET | DNS_ADBFIND_WANTEVENT | DNS_ADBFIND_FETCH, &f, &ev), QEL_R_SUCCESS);
    finds.push_back(f);
  }
  asked(finds.size());
  // The fetches end, cancelled, on the database's task while its shutdown
  // lets go of those it still holds: none may be used after it is freed.
  dns_resolver_shutdown(dns_view_resolver(view));
  dns_adb_shutdown(dns_view_adb(view));
  EXPECT_TRUE(qeltest::drained(mctx, task));  // the shutdown sent the finds' events before it returned
  EXPECT_EQ(ev.count(), finds.size());        // each find cancelled once
  for (dns_adbfind_t *&f : finds) dns_adb_destroyfind(&f);
}

TEST_F(Adb, AddressStateOrderAndLameMarks) {
  put("ns.test.", dns_rdatatype_a, "192.0.2.1", dns_trust_glue);
  dns_adb_t *adb = dns_view_adb(view);
  dns_adbfind_t *f = nullptr;
  ASSERT_EQ(find("ns.test.", DNS_ADBFIND_INET, &f), QEL_R_SUCCESS);
  dns_adbaddr_t *a = f->list.head;
  ASSERT_NE(a, nullptr);
  unsigned int start = a->srtt;
  EXPECT_GE(start, 1000u);
  EXPECT_LE(start, 32000u);
  dns_adb_noteresponse(adb, a, 100000);
  EXPECT_EQ(a->srtt, (start * 7 + 300000) / 10);
  unsigned int s = a->srtt;
  dns_adb_agesrtt(adb, a);
  EXPECT_EQ(a->srtt, s * 98 / 100);
  dns_adb_notetimeout(adb, a, 20000000);
  EXPECT_EQ(a->srtt, 10000000u);  // capped at 10 s
  qel_stdtime_t now;
  qel_stdtime_get(&now);
  ASSERT_EQ(dns_adb_notelame(adb, a, tname("test.").n, now + 600), QEL_R_SUCCESS);
  EXPECT_TRUE(dns_adb_islame(adb, a, tname("test.").n, 0));
  EXPECT_FALSE(dns_adb_islame(adb, a, tname("other.").n, 0));
  EXPECT_FALSE(dns_adb_islame(adb, a, tname("test.").n, now + 601));  // expired
  dns_adb_noteedns(adb, a, true, now + 1800);
  dns_adb_destroyfind(&f);
  // Lame for the zone: left out unless asked for, and then flagged.
  ASSERT_EQ(find("ns.test.", DNS_ADBFIND_INET, &f, nullptr, "test."), QEL_R_SUCCESS);
  EXPECT_EQ(f->list.head, nullptr);
  dns_adb_destroyfind(&f);
  ASSERT_EQ(find("ns.test.", DNS_ADBFIND_INET | DNS_ADBFIND_RETURNLAME, &f, nullptr, "test."), QEL_R_SUCCESS);
  ASSERT_NE(f->list.head, nullptr);
  EXPECT_NE(f->list.head->flags & DNS_ADBADDR_LAME, 0u);
  EXPECT_NE(f->list.head->flags & DNS_ADBADDR_NOEDNS, 0u);
  dns_adb_destroyfind(&f);
  std::string dump = adbdump();
  EXPECT_EQ(dump.rfind(";\n; Address database dump\n;\n", 0), 0u);
  EXPECT_NE(dump.find("; ns.test [v4 TTL "), std::string::npos) << dump;
  EXPECT_NE(dump.find(";\t192.0.2.1 srtt 10000 ms edns off 1800 s lame test 600 s"), std::string::npos) << dump;

  // Addresses come in round-trip order.
  put("multi.test.", dns_rdatatype_a, "192.0.2.10", dns_trust_glue);
  put("multi.test.", dns_rdatatype_aaaa, "2001:db8::11", dns_trust_glue);
  ASSERT_EQ(find("multi.test.", DNS_ADBFIND_INET | DNS_ADBFIND_INET6, &f), QEL_R_SUCCESS);
  ASSERT_EQ(addrs(f).size(), 2u);
  dns_adbaddr_t *slow = f->list.head->link.next;
  for (int i = 0; i < 30; ++i) dns_adb_noteresponse(adb, f->list.head, 900000);
  for (int i = 0; i < 30; ++i) dns_adb_noteresponse(adb, slow, 1000);
  std::string fast;
  {
    char buf[QEL_SOCKADDR_FORMATSIZE];
    qel_sockaddr_format(&slow->sockaddr, buf, sizeof(buf));
    fast = buf;
  }
  dns_adb_destroyfind(&f);
  ASSERT_EQ(find("multi.test.", DNS_ADBFIND_INET | DNS_ADBFIND_INET6, &f), QEL_R_SUCCESS);
  EXPECT_EQ(addrs(f)[0], fast);
  dns_adb_destroyfind(&f);
}

TEST_F(Adb, SizeLimitDropsUnusedNames) {
  for (int i = 0; i < 50; ++i) {
    std::string n = "h" + std::to_string(i) + ".test.";
    put(n.c_str(), dns_rdatatype_a, ("192.0.2." + std::to_string(i)).c_str(), dns_trust_glue);
    dns_adbfind_t *f = nullptr;
    ASSERT_EQ(find(n.c_str(), DNS_ADBFIND_INET, &f), QEL_R_SUCCESS);
    dns_adb_destroyfind(&f);
  }
  auto lines = [&] {
    std::string d = adbdump();
    return std::count(d.begin(), d.end(), '\n');
  };
  long before = lines();
  dns_adb_setadbsize(dns_view_adb(view), 8000);
  EXPECT_LT(lines(), before / 2);
  // The most recent names stay.
  EXPECT_NE(adbdump().find("; h49.test"), std::string::npos) << adbdump();
}

}  // namespace

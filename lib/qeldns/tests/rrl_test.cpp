// The response-rate limiter on a virtual clock: credits and the window,
// slips, accounts apart and shared, networks, the table's growth and reuse,
// qps scaling, the log texts, and many threads at once.

#include <dns/acl.h>
#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/rrl.h>
#include <dns/view.h>
#include <qel/log.h>
#include <qel/mem.h>
#include <qel/netaddr.h>
#include <qel/sockaddr.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

class Rrl : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    ASSERT_EQ(qel_log_create(mctx, &lctx, &lcfg), QEL_R_SUCCESS);
    dns_log_init(lctx);
    dns_log_setcontext(lctx);
    logged = open_memstream(&logtext, &loglen);
    qel_logdestination_t dest{};
    dest.file.stream = logged;
    ASSERT_EQ(qel_log_createchannel(lcfg, "mem", QEL_LOG_TOFILEDESC, QEL_LOG_INFO, &dest, 0), QEL_R_SUCCESS);
    ASSERT_EQ(qel_log_usechannel(lcfg, "mem", DNS_LOGCATEGORY_RRL, nullptr), QEL_R_SUCCESS);
    ASSERT_EQ(dns_view_create(mctx, dns_rdataclass_in, "v", &view), QEL_R_SUCCESS);
  }
  void TearDown() override {
    dns_view_detach(&view);  // the last detach releases the limiter
    dns_log_setcontext(nullptr);
    qel_log_destroy(&lctx);
    std::fclose(logged);
    std::free(logtext);
    qel_mem_destroy(&mctx);
  }

  dns_rrl_t *limiter(int responses, int slip = 2, int window = 15, int min = 500) {
    dns_rrl_t *rrl = nullptr;
    EXPECT_EQ(dns_rrl_init(&rrl, view, min), QEL_R_SUCCESS);
    for (dns_rrl_rate_t *r : {&rrl->responses_per_second, &rrl->referrals_per_second, &rrl->nodata_per_second,
                              &rrl->nxdomains_per_second, &rrl->errors_per_second})
      r->rate = r->scaled = responses;
    rrl->slip.rate = rrl->slip.scaled = slip;
    rrl->window = window;
    return rrl;
  }

  static qel_sockaddr_t v4(const char *text) {
    qel_sockaddr_t sa{};
    struct in_addr in;
    inet_pton(AF_INET, text, &in);
    qel_sockaddr_fromin(&sa, &in, 53000);
    return sa;
  }
  static qel_sockaddr_t v6(const char *text) {
    qel_sockaddr_t sa{};
    struct in6_addr in6;
    inet_pton(AF_INET6, text, &in6);
    qel_sockaddr_fromin6(&sa, &in6, 53000);
    return sa;
  }
  const dns_name_t *name(const char *text) {
    names.emplace_back();
    dns_fixedname_init(&names.back());
    dns_name_t *n = dns_fixedname_name(&names.back());
    EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), QEL_R_SUCCESS);
    return n;
  }

  dns_rrl_result_t ask(const qel_sockaddr_t &peer, qel_stdtime_t now, qel_result_t result = QEL_R_SUCCESS,
                       const char *qname = "www.example.", dns_rdatatype_t type = dns_rdatatype_a,
                       bool tcp = false) {
    return dns_rrl(view, &peer, tcp, dns_rdataclass_in, type, qname != nullptr ? name(qname) : nullptr, result,
                   now, true, text, sizeof(text));
  }
  // How many of n responses at `now` are answered.
  int answered(int n, const qel_sockaddr_t &peer, qel_stdtime_t now, qel_result_t result = QEL_R_SUCCESS,
               const char *qname = "www.example.", dns_rdatatype_t type = dns_rdatatype_a) {
    int ok = 0;
    for (int i = 0; i < n; i++) ok += ask(peer, now, result, qname, type) == DNS_RRL_RESULT_OK;
    return ok;
  }
  std::string log() {
    std::fflush(logged);
    return std::string(logtext, loglen);
  }

  qel_mem_t *mctx = nullptr;
  qel_log_t *lctx = nullptr;
  qel_logconfig_t *lcfg = nullptr;
  std::FILE *logged = nullptr;
  char *logtext = nullptr;
  std::size_t loglen = 0;
  dns_view_t *view = nullptr;
  std::vector<dns_fixedname_t> names;
  char text[DNS_RRL_LOG_BUF_LEN];
};

TEST_F(Rrl, CreditAndWindow) {
  limiter(5, 2, 3);
  qel_sockaddr_t a = v4("127.0.0.2"), b = v4("127.0.1.2"), c = v4("127.0.2.2");
  EXPECT_EQ(answered(5, a, 100), 5);
  EXPECT_EQ(answered(1, a, 100), 0);
  // A clock that goes back counts as no time. (Asked now: once idle past the
  // window, a's account may be taken by a later key of its shard.)
  EXPECT_EQ(answered(1, a, 50), 0);
  // A flood, silence: still limited after the window's seconds, answered the next.
  EXPECT_EQ(answered(100, b, 100), 5);
  EXPECT_EQ(answered(1, b, 103), 0);
  EXPECT_EQ(answered(1, b, 104), 1);
  // Ten a second against a rate of five stays limited.
  EXPECT_EQ(answered(10, c, 200), 5);
  int later = 0;
  for (qel_stdtime_t t = 201; t < 210; t++) later += answered(10, c, t);
  EXPECT_EQ(later, 0);
}

TEST_F(Rrl, SlipPatterns) {
  const struct {
    int slip;
    const char *pattern;  // of the limited responses: d drop, s slip
  } cases[] = {{0, "dddddddddd"}, {1, "ssssssssss"}, {2, "dsdsdsdsds"}, {10, "dddddddddsd"}};
  for (const auto &c : cases) {
    dns_rrl_view_destroy(view);
    limiter(5, c.slip);
    qel_sockaddr_t peer = v4("127.0.0.2");
    EXPECT_EQ(answered(5, peer, 100), 5);
    std::string got;
    for (std::size_t i = 0; i < std::strlen(c.pattern); i++)
      got += ask(peer, 100) == DNS_RRL_RESULT_SLIP ? 's' : 'd';
    EXPECT_EQ(got, c.pattern) << "slip " << c.slip;
  }
}

TEST_F(Rrl, AccountsApartAndShared) {
  dns_rrl_t *rrl = limiter(3);
  qel_sockaddr_t peer = v4("127.0.0.2");
  // Kinds, types and names each have their own account.
  EXPECT_EQ(answered(5, peer, 100, QEL_R_SUCCESS, "www.example.", dns_rdatatype_a), 3);
  EXPECT_EQ(answered(5, peer, 100, QEL_R_SUCCESS, "www.example.", dns_rdatatype_aaaa), 3);
  EXPECT_EQ(answered(5, peer, 100, QEL_R_SUCCESS, "ftp.example.", dns_rdatatype_a), 3);
  EXPECT_EQ(answered(5, peer, 100, DNS_R_NXRRSET, "www.example.", dns_rdatatype_mx), 3);
  EXPECT_EQ(answered(5, peer, 100, DNS_R_NXDOMAIN, "example.", dns_rdatatype_a), 3);
  EXPECT_EQ(answered(5, peer, 100, DNS_R_DELEGATION, "sub.example.", dns_rdatatype_a), 3);
  // Every error to one network shares one account, whatever the name or type.
  EXPECT_EQ(answered(2, peer, 100, DNS_R_REFUSED, "a.example.", dns_rdatatype_a) +
                answered(2, peer, 100, DNS_R_SERVFAIL, nullptr, 0),
            3);
  // A rate of 0 is not limited.
  rrl->nodata_per_second.rate = rrl->nodata_per_second.scaled = 0;
  EXPECT_EQ(answered(50, peer, 100, DNS_R_NXRRSET, "x.example.", dns_rdatatype_a), 50);
  // TCP and exempt clients make no account.
  for (int i = 0; i < 20; i++)
    EXPECT_EQ(ask(peer, 100, QEL_R_SUCCESS, "tcp.example.", dns_rdatatype_a, true), DNS_RRL_RESULT_OK);
  EXPECT_EQ(answered(3, peer, 100, QEL_R_SUCCESS, "tcp.example."), 3);
  qel_netaddr_t exempt;
  struct in_addr in;
  inet_pton(AF_INET, "127.0.0.4", &in);
  qel_netaddr_fromin(&exempt, &in);
  ASSERT_EQ(dns_acl_create(mctx, 1, &rrl->exempt), QEL_R_SUCCESS);
  ASSERT_EQ(dns_iptable_addprefix(rrl->exempt->iptable, &exempt, 32, true), QEL_R_SUCCESS);
  EXPECT_EQ(answered(20, v4("127.0.0.4"), 100), 20);

  // all-per-second charges every response of a network.
  dns_rrl_view_destroy(view);
  rrl = limiter(100);
  rrl->all_per_second.rate = rrl->all_per_second.scaled = 4;
  int ok = 0;
  std::string first;
  for (int i = 0; i < 20; i++) {
    ok += answered(1, peer, 100, QEL_R_SUCCESS, ("n" + std::to_string(i) + ".example.").c_str());
    if (first.empty()) first = text;
  }
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(first, "limit all responses to 127.0.0.0/24 (drop)");
}

TEST_F(Rrl, Networks) {
  dns_rrl_t *rrl = limiter(5);
  EXPECT_EQ(answered(10, v4("127.0.0.2"), 100) + answered(10, v4("127.0.0.3"), 100), 5);
  EXPECT_EQ(answered(5, v6("::ffff:127.0.0.9"), 100), 0);  // a mapped address is its IPv4 network
  EXPECT_EQ(answered(10, v6("2001:db8:0:1::1"), 100) + answered(10, v6("2001:db8:0:ff::2"), 100), 5);
  EXPECT_EQ(answered(5, v6("2001:db8:0:100::1"), 100), 5);  // another /56

  dns_rrl_view_destroy(view);
  rrl = limiter(5);
  rrl->ipv4_prefixlen = 32;
  rrl->ipv4_mask = 0xFFFFFFFFu;
  rrl->ipv6_prefixlen = 64;
  rrl->ipv6_mask[1] = 0xFFFFFFFFu;
  EXPECT_EQ(answered(10, v4("127.0.0.2"), 100) + answered(10, v4("127.0.0.3"), 100), 10);
  EXPECT_EQ(answered(10, v6("2001:db8:0:1::1"), 100) + answered(10, v6("2001:db8:0:1::2"), 100), 5);
  ask(v6("2001:db8:0:1::1"), 100);
  EXPECT_EQ(std::string(text), "");  // held back: one text per account per window
}

TEST_F(Rrl, TableGrowsThenReusesTheLeastRecentlyUsed) {
  dns_rrl_t *rrl = limiter(1, 2, 5, 10);
  rrl->max_entries = 20;
  dns_rrl_setoneshard(rrl);
  qel_sockaddr_t peer = v4("127.0.0.2");
  auto nm = [](int i) { return "n" + std::to_string(i) + ".example."; };
  for (int i = 0; i < 30; i++) EXPECT_EQ(ask(peer, 100, QEL_R_SUCCESS, nm(i).c_str()), DNS_RRL_RESULT_OK);
  std::string l = log();
  EXPECT_NE(l.find("rate limit table increased from 10 to 20 entries"), std::string::npos) << l;
  EXPECT_NE(l.find("rate limit table full; an entry last used 0 seconds ago was reused"), std::string::npos) << l;
  // Names 10..29 hold the entries; 0..9 were reused and start afresh.
  EXPECT_EQ(ask(peer, 100, QEL_R_SUCCESS, nm(29).c_str()), DNS_RRL_RESULT_DROP);
  EXPECT_EQ(ask(peer, 100, QEL_R_SUCCESS, nm(0).c_str()), DNS_RRL_RESULT_OK);
  // An entry idle longer than the window goes before a busy one.
  for (int i = 12; i < 30; i++) (void)ask(peer, 104, QEL_R_SUCCESS, nm(i).c_str());
  (void)ask(peer, 106, QEL_R_SUCCESS, "fresh.example.");  // takes the oldest, idle since 100
  EXPECT_EQ(ask(peer, 106, QEL_R_SUCCESS, nm(29).c_str()), DNS_RRL_RESULT_OK);
  EXPECT_EQ(log().find("full", l.size()), std::string::npos);  // once a minute at most
}

TEST_F(Rrl, QpsScale) {
  dns_rrl_t *rrl = limiter(100);
  rrl->qps_scale = 10;
  qel_sockaddr_t peer = v4("127.0.0.2");
  double qps = 1.0;
  for (qel_stdtime_t t = 100; t < 110; t++) {
    for (int i = 0; i < 40; i++) ask(peer, t, QEL_R_SUCCESS, ("q" + std::to_string(i) + ".example.").c_str());
    if (t > 100) qps = (qps + 40) / 2;
    EXPECT_DOUBLE_EQ(rrl->qps, qps) << t;
    int want = std::max(1, (int)(100 * std::min(1.0, 10 / qps)));
    if (t > 100) EXPECT_EQ(rrl->responses_per_second.scaled, want) << t;
  }
  EXPECT_EQ(rrl->responses_per_second.scaled, 25);
  EXPECT_NE(log().find("responses-per-second scaled from 100 to "), std::string::npos) << log();
  // The load falls: the rates come back.
  for (qel_stdtime_t t = 110; t < 120; t++) ask(peer, t);
  EXPECT_EQ(rrl->responses_per_second.scaled, 100);
}

TEST_F(Rrl, Texts) {
  dns_rrl_t *rrl = limiter(1, 2);
  qel_sockaddr_t peer = v4("127.0.0.2");
  ask(peer, 100, DNS_R_NXDOMAIN, "example.");
  ask(peer, 100, DNS_R_NXDOMAIN, "example.");
  EXPECT_STREQ(text, "limit NXDOMAIN responses to 127.0.0.0/24 for example IN (drop)");
  ask(peer, 100, DNS_R_NXDOMAIN, "example.");
  EXPECT_STREQ(text, "");
  ask(peer, 200, DNS_R_NXDOMAIN, "example.");
  ask(peer, 200, DNS_R_NXDOMAIN, "example.");
  EXPECT_STREQ(text, "limit NXDOMAIN responses to 127.0.0.0/24 for example IN (drop) (1 not logged)");
  ask(peer, 100, DNS_R_REFUSED, nullptr);
  ask(peer, 100, DNS_R_REFUSED, nullptr);
  EXPECT_STREQ(text, "limit error responses to 127.0.0.0/24 (drop)");
  rrl->log_only = true;
  ask(peer, 100, QEL_R_SUCCESS, "www.example.");
  ask(peer, 100, QEL_R_SUCCESS, "www.example.");
  EXPECT_STREQ(text, "would limit NOERROR responses to 127.0.0.0/24 for www.example IN A (drop)");
  ask(v6("2001:db8::1"), 100, DNS_R_NXRRSET, "www.example.", dns_rdatatype_mx);
  ask(v6("2001:db8::1"), 100, DNS_R_NXRRSET, "www.example.", dns_rdatatype_mx);
  EXPECT_STREQ(text, "would limit NODATA responses to 2001:db8::/56 for www.example IN MX (drop)");
  // A long name of escaped characters is cut to the buffer.
  std::string longname;
  for (int i = 0; i < 4; i++) {
    for (int j = 0; j < 60; j++) longname += "\\001";
    longname += ".";
  }
  dns_fixedname_t f;
  dns_fixedname_init(&f);
  dns_name_t *n = dns_fixedname_name(&f);
  ASSERT_EQ(dns_name_fromstring(n, longname.c_str(), 0, nullptr), QEL_R_SUCCESS);
  char small[64];
  for (int i = 0; i < 2; i++)
    dns_rrl(view, &peer, false, dns_rdataclass_in, dns_rdatatype_a, n, DNS_R_DELEGATION, 100, true, small,
            sizeof(small));
  EXPECT_EQ(std::strlen(small), sizeof(small) - 1);
  EXPECT_EQ(std::string(small).rfind("would limit referral responses to 127.0.0.0/24 for \\001", 0), 0u) << small;
}

TEST_F(Rrl, ManyThreads) {
  limiter(50);
  std::atomic<int> ok{0}, total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      qel_sockaddr_t hot = v4("127.0.0.2");
      char buf[DNS_RRL_LOG_BUF_LEN];
      dns_fixedname_t f;
      dns_fixedname_init(&f);
      dns_name_t *www = dns_fixedname_name(&f);
      (void)dns_name_fromstring(www, "www.example.", 0, nullptr);
      for (qel_stdtime_t now = 100; now < 105; now++) {
        for (int i = 0; i < 200; i++) {
          ok += dns_rrl(view, &hot, false, dns_rdataclass_in, dns_rdatatype_a, www, QEL_R_SUCCESS, now, false,
                        buf, sizeof(buf)) == DNS_RRL_RESULT_OK;
          // And 10,000 accounts spread over the shards.
          char addr[32];
          std::snprintf(addr, sizeof(addr), "10.%d.%d.1", t, i);
          qel_sockaddr_t cold = v4(addr);
          total += dns_rrl(view, &cold, false, dns_rdataclass_in, dns_rdatatype_a, www, QEL_R_SUCCESS, now,
                           false, buf, sizeof(buf)) == DNS_RRL_RESULT_OK;
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  // The hot account answers its rate, however many threads ask; the flood
  // goes on, so it stays limited in the seconds after.
  EXPECT_EQ(ok.load(), 50);
  // Each cold account sees 5 responses in all, within its rate: none is lost.
  EXPECT_EQ(total.load(), 8 * 200 * 5);
}

}  // namespace

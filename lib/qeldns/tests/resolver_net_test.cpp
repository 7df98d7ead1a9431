// The resolver over the real dispatchers: UDP from random ports, and TCP
// after a truncated reply, against a responder on loopback sockets.
#include "peer_util.h"
#include "resolver_util.h"

#include <qel/socket.h>

#include <atomic>

using namespace restest;

namespace {

// Answers every question authoritatively: NS for the root, an address
// otherwise; "big." names are truncated over UDP.
reply answer(const query &q) {
  reply r;
  if (q.name == "." && q.type == dns_rdatatype_ns) {
    r.answer = {". 300 NS a.root.test."};
    // This glue leads the resolver back to the address SetUp binds, so one responder plays every
    // server.
    r.additional = {"a.root.test. 300 A 127.0.0.2"};
  } else if (q.name.rfind("big.", 0) == 0 && !q.tcp) {
    // Only the TC bit is set, with no records. The retry has q.tcp true, so "big.test." A falls
    // through to the address branch.
    r.tc = true;
  } else if (q.type == dns_rdatatype_a) {
    r.answer = {q.name + " 300 A 192.0.2.80"};
  } else {
    // A root SOA with no answer means no data, which is what an NS question for "test." gets.
    r.authority = {". 300 SOA a.root.test. host. 1 2 3 4 300"};
  }
  return r;
}

// Runs serve() on its own thread beside the resolver. The sockets are set before that thread
// starts and stay put until it is joined, so only seen needs the lock.
struct ResolverNet : fixture {
  qel_socketmgr_t *socketmgr = nullptr;
  dns_dispatchmgr_t *dispmgr = nullptr;
  dns_dispatch_t *disp = nullptr;
  std::unique_ptr<peer::Sock> udp, tcp;
  std::atomic<bool> stop{false};
  std::thread server;
  std::mutex lock;
  std::vector<std::pair<in_port_t, bool>> seen;  // source port, TCP

  void SetUp() override {
    // The fixture's view uses the test transport; this one talks to sockets.
    fixture::SetUp();
    // UDP and TCP must share one port number, since the view has a single destination port. The
    // TCP bind can find the UDP socket's port taken, so each attempt starts again with a new pair;
    // tcp stays null until both are open.
    for (int attempt = 0; attempt < 20 && tcp == nullptr; ++attempt) {
      udp = std::make_unique<peer::Sock>(SOCK_DGRAM, "127.0.0.2");
      if (udp->fd < 0) continue;
      auto t = std::make_unique<peer::Sock>(SOCK_STREAM, "127.0.0.2", udp->port);
      if (t->fd >= 0) tcp = std::move(t);
    }
    ASSERT_NE(tcp, nullptr);
    ASSERT_EQ(qel_socketmgr_create(mctx, &socketmgr), QEL_R_SUCCESS);
    ASSERT_EQ(dns_dispatchmgr_create(mctx, nullptr, &dispmgr), QEL_R_SUCCESS);
    qel_sockaddr_t local = peer::addr4("127.0.0.1", 0);
    ASSERT_EQ(dns_dispatch_getudp(dispmgr, socketmgr, taskmgr, &local, 4096, 1000, 32768, 16411, 16433,
                                  DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_IPV4 | DNS_DISPATCHATTR_RANDOMPORT, 30,
                                  &disp),
              QEL_R_SUCCESS);
    // A view of its own on the real transport.
    dns_view_detach(&view);
    ASSERT_EQ(dns_view_create(mctx, 1, "net", &view), QEL_R_SUCCESS);
    dns_view_setcache(view, cache);
    ASSERT_EQ(qel_stats_create(mctx, &view->resolver_stats, dns_resstatscounter_max), QEL_R_SUCCESS);
    dns_db_t *hints = nullptr;
    ASSERT_EQ(dns_rootns_create(mctx, 1, hintfile.c_str(), &hints), QEL_R_SUCCESS);
    dns_view_sethints(view, hints);
    dns_db_detach(&hints);
    // Server addresses in NS and A records carry no port, so the view has to be told where the
    // responder listens.
    dns_view_setdstport(view, udp->port);
    ASSERT_EQ(dns_view_createresolver(view, taskmgr, 2, 1, socketmgr, timermgr, 0, dispmgr, disp, nullptr),
              QEL_R_SUCCESS);
    dns_resolver_settimeout(dns_view_resolver(view), 5);
    // Started last, once all that serve() reads is in place. If an assertion above returns early,
    // no thread exists, hence the joinable() test in TearDown.
    server = std::thread([this] { serve(); });
  }
  void TearDown() override {
    // The thread uses mctx and both sockets, so it is joined before anything is released.
    stop = true;
    if (server.joinable()) server.join();
    if (view != nullptr) dns_view_detach(&view);
    if (disp != nullptr) dns_dispatch_detach(&disp);
    if (task != nullptr) qel_task_detach(&task);
    if (cache != nullptr) dns_cache_detach(&cache);
    // The resolver's tasks finish before the managers go.
    if (taskmgr != nullptr) qel_taskmgr_destroy(&taskmgr);
    if (dispmgr != nullptr) dns_dispatchmgr_destroy(&dispmgr);
    if (socketmgr != nullptr) qel_socketmgr_destroy(&socketmgr);
    fixture::TearDown();
  }
  void serve() {
    while (!stop) {
      struct pollfd p[2] = {{udp->fd, POLLIN, 0}, {tcp->fd, POLLIN, 0}};
      // The 50 ms limit lets an idle loop notice stop; without it the join in TearDown could wait
      // forever.
      if (::poll(p, 2, 50) <= 0) continue;
      if ((p[0].revents & POLLIN) != 0) {
        bytes in;
        struct sockaddr_in from {};
        if (!udp->recv(&in, &from, 0)) continue;
        qel_region_t r{in.data(), static_cast<unsigned int>(in.size())};
        query q = parse_query(mctx, "127.0.0.2", false, &r);
        {
          // Logged before the reply goes out, so a query is already in seen when the fetch it
          // answers completes.
          std::lock_guard<std::mutex> g(lock);
          seen.emplace_back(peer::portof(from), false);
        }
        udp->sendto(answer(q).wire(q), from);
      }
      if ((p[1].revents & POLLIN) != 0) {
        int c = ::accept(tcp->fd, nullptr, nullptr);
        if (c < 0) continue;
        struct pollfd cp {c, POLLIN, 0};
        unsigned char len[2];
        // DNS over TCP puts a two-byte length, high byte first, before each message; MSG_WAITALL
        // gathers pieces that arrive separately.
        if (::poll(&cp, 1, 2000) == 1 && ::recv(c, len, 2, MSG_WAITALL) == 2) {
          // Bytes 1 and 44 give 1 << 8 | 44 = 300.
          bytes in(static_cast<std::size_t>(len[0] << 8 | len[1]));
          if (::recv(c, in.data(), in.size(), MSG_WAITALL) == static_cast<ssize_t>(in.size())) {
            qel_region_t r{in.data(), static_cast<unsigned int>(in.size())};
            query q = parse_query(mctx, "127.0.0.2", true, &r);
            {
              std::lock_guard<std::mutex> g(lock);
              // Port 0 stands in here, as accept() was not asked for the peer's address.
              seen.emplace_back(0, true);
            }
            bytes out = answer(q).wire(q);
            bytes framed = {static_cast<unsigned char>(out.size() >> 8), static_cast<unsigned char>(out.size())};
            framed.insert(framed.end(), out.begin(), out.end());
            (void)::send(c, framed.data(), framed.size(), MSG_NOSIGNAL);
          }
        }
        ::close(c);
      }
    }
  }
};

TEST_F(ResolverNet, FetchesOverUDPAndTCP) {
  std::set<in_port_t> ports;
  for (int i = 0; i < 10; ++i) {
    waiter w;
    // A new name each time, so the cache cannot answer and a query must be sent.
    std::string name = "h" + std::to_string(i) + ".test.";
    ASSERT_EQ(resolve(w, name.c_str(), dns_rdatatype_a), QEL_R_SUCCESS) << name;
    EXPECT_EQ(w.first(), "192.0.2.80");
  }
  {
    std::lock_guard<std::mutex> g(lock);
    for (auto &s : seen) ports.insert(s.first);
  }
  // Ten fetches send at least ten queries; a fixed port would leave one entry in the set, while 8
  // tolerates a few chance repeats.
  EXPECT_GE(ports.size(), 8u);  // a random source port per query
  waiter w;
  ASSERT_EQ(resolve(w, "big.test.", dns_rdatatype_a), QEL_R_SUCCESS);
  EXPECT_EQ(w.first(), "192.0.2.80");
  std::lock_guard<std::mutex> g(lock);
  // The truncated UDP query is logged first and its TCP retry after it, so the retry is the last
  // entry.
  EXPECT_TRUE(seen.back().second);
  EXPECT_EQ(qel_stats_get(view->resolver_stats, dns_resstatscounter_truncated), 1u);
}

}  // namespace

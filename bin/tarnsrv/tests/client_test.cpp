// Interfaces and clients in one process on 127.0.0.1, without a server
// object: a failed UDP receive leaves the client receiving, the listened-on
// list follows the listen-on element's port, and shutting the manager down
// frees every client (the leak checker sees the rest).

#include <tarnsrv/client.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/interfacemgr.h>
#include <tarnsrv/listenlist.h>
#include <tarnsrv/server.h>

#include "../client_p.h"

#include <dns/acl.h>
#include <dns/dispatch.h>
#include <dns/message.h>
#include <dns/result.h>
#include <qel/mem.h>
#include <qel/netaddr.h>
#include <qel/sockaddr.h>
#include <qel/socket.h>
#include <qel/socketfake.h>
#include <qel/taskmgr.h>
#include <qel/timer.h>

#include <gtest/gtest.h>

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>
#include <vector>

namespace {

// A loopback port that is free for UDP and TCP alike: interfaces listen on both,
// and other tests running at the same time hold ports of their own.
in_port_t free_port() {
  for (int attempt = 0; attempt < 100; attempt++) {
    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (::bind(tcp, (sockaddr *)&sin, sizeof(sin)) != 0 || ::getsockname(tcp, (sockaddr *)&sin, &len) != 0) {
      ::close(tcp);
      continue;
    }
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    bool both = ::bind(udp, (sockaddr *)&sin, sizeof(sin)) == 0;
    ::close(udp);
    ::close(tcp);
    if (both) return ntohs(sin.sin_port);
  }
  ADD_FAILURE() << "no loopback port free for UDP and TCP";
  return 0;
}

// A UDP peer of one port on 127.0.0.1 that sends IQUERYs and reads the
// answers. Connected, so that a port nobody listens on is reported at once
// (the port unreachable comes back as a refused receive).
class peer {
 public:
  peer(in_port_t port, int wait_ms) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, (sockaddr *)&to, sizeof(to));
  }
  ~peer() { ::close(fd_); }
  void send(std::uint16_t id) {
    unsigned char q[] = {(unsigned char)(id >> 8), (unsigned char)id, 0x08, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                         1, 'a', 0, 0, 1, 0, 1};
    (void)::send(fd_, q, sizeof(q), 0);
  }
  // The next answer's id and response code; false when none came within the
  // wait or nobody listens (then *refused).
  bool answer(std::uint16_t *id, int *rcode, bool *refused = nullptr) {
    unsigned char r[512];
    ssize_t n = ::recv(fd_, r, sizeof(r), 0);
    if (refused != nullptr) *refused = n < 0 && errno == ECONNREFUSED;
    if (n < 12) return false;
    *id = (std::uint16_t)((r[0] << 8) | r[1]);
    *rcode = r[3] & 0x0f;
    return true;
  }

 private:
  int fd_;
};

// One IQUERY; the response code, or -1 when nothing came within the wait.
int exchange(in_port_t port, std::uint16_t id, int wait_ms) {
  peer p(port, wait_ms);
  p.send(id);
  std::uint16_t got;
  int rcode;
  if (!p.answer(&got, &rcode) || got != id) return -1;
  return rcode;
}

// Whether the port comes to refuse datagrams within a few seconds; an answer
// on it is a failure at once.
bool comes_to_refuse(in_port_t port) {
  for (int attempt = 0; attempt < 30; attempt++) {
    peer p(port, 100);
    p.send(attempt);
    std::uint16_t id;
    int rcode;
    bool refused = false;
    if (p.answer(&id, &rcode, &refused)) return false;
    if (refused) return true;
  }
  return false;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    ASSERT_EQ(qel_taskmgr_create(mctx, 2, 0, &taskmgr), QEL_R_SUCCESS);
    ASSERT_EQ(qel_socketmgr_createfake(mctx, &socketmgr), QEL_R_SUCCESS);
    ASSERT_EQ(qel_timermgr_create(mctx, &timermgr), QEL_R_SUCCESS);
    ASSERT_EQ(dns_dispatchmgr_create(mctx, nullptr, &dispatchmgr), QEL_R_SUCCESS);
    saved = {ns_g_taskmgr, ns_g_socketmgr, ns_g_timermgr, ns_g_udpdisp, ns_g_server};
    ns_g_taskmgr = taskmgr;
    ns_g_socketmgr = socketmgr;
    ns_g_timermgr = timermgr;
    ns_g_udpdisp = 1;  // one client: whatever it receives, it must receive again
    ns_g_server = nullptr;
    ASSERT_EQ(ns_interfacemgr_create(mctx, taskmgr, socketmgr, dispatchmgr, &ifmgr), QEL_R_SUCCESS);
  }

  void TearDown() override {
    if (ifmgr != nullptr) {
      ns_interfacemgr_shutdown(ifmgr);
      ns_interfacemgr_detach(&ifmgr);
    }
    qel_taskmgr_destroy(&taskmgr);  // waits for the clients' tasks to end
    dns_dispatchmgr_destroy(&dispatchmgr);
    qel_timermgr_destroy(&timermgr);
    qel_socketmgr_destroy(&socketmgr);
    ns_g_taskmgr = saved.taskmgr;
    ns_g_socketmgr = saved.socketmgr;
    ns_g_timermgr = saved.timermgr;
    ns_g_udpdisp = saved.udpdisp;
    ns_g_server = saved.server;
    qel_mem_destroy(&mctx);
  }

  // A listen-on list with an element per port, 127.0.0.1 only.
  ns_listenlist_t *loopback_list(std::initializer_list<in_port_t> ports) {
    ns_listenlist_t *list = nullptr;
    EXPECT_EQ(ns_listenlist_create(mctx, &list), QEL_R_SUCCESS);
    for (in_port_t p : ports) {
      dns_acl_t *acl = nullptr;
      EXPECT_EQ(dns_acl_create(mctx, 0, &acl), QEL_R_SUCCESS);
      qel_netaddr_t lo;
      struct in_addr ina;
      ina.s_addr = htonl(INADDR_LOOPBACK);
      qel_netaddr_fromin(&lo, &ina);
      EXPECT_EQ(dns_acl_addprefix(acl, &lo, 32, false), QEL_R_SUCCESS);
      ns_listenelt_t *elt = nullptr;
      EXPECT_EQ(ns_listenelt_create(mctx, p, acl, &elt), QEL_R_SUCCESS);
      ns_listenlist_append(list, elt);
    }
    return list;
  }

  void listen_on(std::initializer_list<in_port_t> ports) {
    ns_listenlist_t *list = loopback_list(ports);
    ns_interfacemgr_setlistenon4(ifmgr, list);
    ns_listenlist_detach(&list);
    ns_interfacemgr_scan(ifmgr, false);
  }

  qel_mem_t *mctx = nullptr;
  qel_taskmgr_t *taskmgr = nullptr;
  qel_socketmgr_t *socketmgr = nullptr;
  qel_timermgr_t *timermgr = nullptr;
  dns_dispatchmgr_t *dispatchmgr = nullptr;
  ns_interfacemgr_t *ifmgr = nullptr;
  struct {
    qel_taskmgr_t *taskmgr;
    qel_socketmgr_t *socketmgr;
    qel_timermgr_t *timermgr;
    unsigned int udpdisp;
    ns_server_t *server;
  } saved{};
};

TEST_F(ClientTest, AFailedReceiveLeavesTheClientReceiving) {
  in_port_t p = free_port();
  listen_on({p});
  ASSERT_NE(ns_interfacemgr_firstinterface(ifmgr), nullptr);
  ASSERT_EQ(ns_interfacemgr_firstinterface(ifmgr)->nudpdispatch, 1);

  // The receives of the first two datagrams fail in the socket layer. The
  // one client receives again after each: the third is answered (no view, so
  // an unknown opcode gets NOTIMP), and it is the first answer, since the one
  // client takes the datagrams in order.
  qel_socketfake_failrecvs(socketmgr, 2, QEL_R_CONNREFUSED);
  unsigned int before = qel_socketfake_recvs(socketmgr);
  peer client(p, 3000);
  for (std::uint16_t id : {1, 2, 3}) client.send(id);
  std::uint16_t id = 0;
  int rcode = -1;
  ASSERT_TRUE(client.answer(&id, &rcode));
  EXPECT_EQ(id, 3);
  EXPECT_EQ(rcode, 4);
  EXPECT_EQ(qel_socketfake_recvs(socketmgr) - before, 3u);
}

TEST_F(ClientTest, EveryListenedOnPortIsThisServer) {
  // Two listen-on elements select 127.0.0.1: both ports are this server.
  in_port_t p1 = free_port(), p2 = free_port();
  listen_on({p1, p2});
  qel_sockaddr_t sa;
  struct in_addr lo;
  lo.s_addr = htonl(INADDR_LOOPBACK);
  for (in_port_t p : {p1, p2}) {
    qel_sockaddr_fromin(&sa, &lo, p);
    EXPECT_TRUE(ns_interfacemgr_listeningon(ifmgr, &sa)) << p;
  }
  qel_sockaddr_fromin(&sa, &lo, free_port());
  EXPECT_FALSE(ns_interfacemgr_listeningon(ifmgr, &sa));
  // Without a server listening anywhere nothing is this server.
  EXPECT_FALSE(ns_client_isself(nullptr, nullptr, &sa, &sa, 1, nullptr));
}

TEST_F(ClientTest, ListenedOnFollowsThePortAndOldInterfacesClose) {
  in_port_t p1 = free_port(), p2 = free_port();
  listen_on({p1});
  qel_sockaddr_t sa;
  struct in_addr lo;
  lo.s_addr = htonl(INADDR_LOOPBACK);
  qel_sockaddr_fromin(&sa, &lo, p1);
  EXPECT_TRUE(ns_interfacemgr_listeningon(ifmgr, &sa));
  ns_interface_t *first = ns_interfacemgr_firstinterface(ifmgr);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first->tcpsocket, nullptr);
  EXPECT_EQ(exchange(p1, 7, 3000), 4);

  // The same list again keeps the interface.
  listen_on({p1});
  EXPECT_EQ(ns_interfacemgr_firstinterface(ifmgr), first);
  EXPECT_EQ(ns_interfacemgr_nextinterface(first), nullptr);

  listen_on({p2});
  EXPECT_FALSE(ns_interfacemgr_listeningon(ifmgr, &sa));
  qel_sockaddr_setport(&sa, p2);
  EXPECT_TRUE(ns_interfacemgr_listeningon(ifmgr, &sa));
  ns_interface_t *second = ns_interfacemgr_firstinterface(ifmgr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ns_interfacemgr_nextinterface(second), nullptr);
  EXPECT_EQ(exchange(p2, 8, 3000), 4);
  // The old interface closes: its port comes to refuse, never answers.
  EXPECT_TRUE(comes_to_refuse(p1));
}

TEST(ClientHelpers, DropPortsAndEdnsOptions) {
  const struct {
    in_port_t port;
    int drop;
  } ports[] = {{7, 1}, {13, 1}, {19, 1}, {37, 1}, {464, 2}, {53, 0}, {0, 0}, {465, 0}};
  for (const auto &c : ports) EXPECT_EQ(ns_client_dropport(c.port), c.drop) << c.port;

  const unsigned char nsid[] = {0, 3, 0, 0};
  const unsigned char other_then_nsid[] = {0, 10, 0, 2, 0xaa, 0xbb, 0, 3, 0, 0};
  const unsigned char overlong_then_nsid[] = {0, 10, 0, 9, 0, 3, 0, 0};
  const unsigned char short_tail[] = {0, 3, 0};
  EXPECT_EQ(ns_client_ednsattributes(nsid, sizeof(nsid)), NS_CLIENTATTR_WANTNSID);
  EXPECT_EQ(ns_client_ednsattributes(other_then_nsid, sizeof(other_then_nsid)), NS_CLIENTATTR_WANTNSID);
  EXPECT_EQ(ns_client_ednsattributes(overlong_then_nsid, sizeof(overlong_then_nsid)), 0u);
  EXPECT_EQ(ns_client_ednsattributes(short_tail, sizeof(short_tail)), 0u);
  EXPECT_EQ(ns_client_ednsattributes(nullptr, 0), 0u);
}

// The peer's facts are made once per datagram or connection; the blackhole
// verdict is made again only when a load has replaced the list.
TEST(ClientHelpers, PeerFactsAndTheBlackholeVerdict) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  auto *server = new ns_server_t{};
  ASSERT_EQ(dns_aclenv_init(mctx, &server->aclenv), QEL_R_SUCCESS);
  ns_server_t *saved = ns_g_server;
  ns_g_server = server;
  auto list = [&](const char *prefix) {
    dns_acl_t *acl = nullptr;
    EXPECT_EQ(dns_acl_create(mctx, 0, &acl), QEL_R_SUCCESS);
    struct in_addr in;
    inet_pton(AF_INET, prefix, &in);
    qel_netaddr_t na;
    qel_netaddr_fromin(&na, &in);
    EXPECT_EQ(dns_acl_addprefix(acl, &na, 24, false), QEL_R_SUCCESS);
    return acl;
  };
  dns_acl_t *doc = list("192.0.2.0"), *other = list("198.51.100.0");
  auto *client = new ns_client_t();
  qel_sockaddr_t peer;
  struct in_addr in;
  inet_pton(AF_INET, "192.0.2.1", &in);
  qel_sockaddr_fromin(&peer, &in, 7);

  ns_client_setpeer(client, &peer);  // no blackhole list
  EXPECT_TRUE(client->peeraddr_valid);
  EXPECT_TRUE(qel_sockaddr_equal(&client->peeraddr, &peer));
  qel_netaddr_t na;
  qel_netaddr_fromsockaddr(&na, &peer);
  EXPECT_TRUE(qel_netaddr_equal(&client->peernetaddr, &na));
  EXPECT_EQ(client->dropport, NS_CLIENT_DROPPORT_REQUEST);
  EXPECT_FALSE(ns_clientimpl::client_blackholed(client));

  server->blackholeacl = doc;  // a load adds the peer's network
  EXPECT_TRUE(ns_clientimpl::client_blackholed(client));
  server->blackholeacl = other;  // and replaces it with another one
  EXPECT_FALSE(ns_clientimpl::client_blackholed(client));
  server->blackholeacl = doc;
  qel_sockaddr_setport(&peer, 464);
  ns_client_setpeer(client, &peer);
  EXPECT_TRUE(client->blackholed);
  EXPECT_EQ(client->dropport, NS_CLIENT_DROPPORT_ERROR);

  server->blackholeacl = nullptr;
  delete client;
  dns_acl_detach(&doc);
  dns_acl_detach(&other);
  ns_g_server = saved;
  dns_aclenv_destroy(&server->aclenv);
  delete server;
  qel_mem_destroy(&mctx);
}

// What intake reads from a request's bytes alone, before any server state.
TEST(ClientHelpers, ParseRequest) {
  dns_result_register();
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  using bytes = std::vector<unsigned char>;
  const bytes question = {1, 'a', 0, 0, 1, 0, 1};  // a./A/IN
  auto message = [&](unsigned char flags0, int arcount, const bytes &tail) {
    bytes m = {0x12, 0x34, flags0, 0, 0, 1, 0, 0, 0, 0, 0, (unsigned char)arcount};
    m.insert(m.end(), question.begin(), question.end());
    m.insert(m.end(), tail.begin(), tail.end());
    return m;
  };
  // An OPT of that UDP size, version and DO flag, carrying an empty NSID option.
  auto opt = [](std::uint16_t size, unsigned char version) {
    return bytes{0, 0, 41, (unsigned char)(size >> 8), (unsigned char)size, 0, version, 0x80, 0, 0, 4, 0, 3, 0, 0};
  };
  const struct {
    const char *what;
    bytes wire;
    qel_result_t result;
    bool peeked, response, notimp, hasopt;
    std::uint16_t udpsize;
    std::int16_t version;
  } cases[] = {
      {"short header", bytes(11, 0), QEL_R_UNEXPECTEDEND, false, false, false, false, 512, -1},
      {"response", {0x12, 0x34, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff}, QEL_R_SUCCESS, true, true, false, false, 512,
       -1},
      {"query", message(0, 0, {}), QEL_R_SUCCESS, true, false, false, false, 512, -1},
      {"bytes after the message", message(0, 0, {0}), DNS_R_FORMERR, true, false, false, false, 512, -1},
      {"iquery", message(0x08, 0, {}), QEL_R_SUCCESS, true, false, true, false, 512, -1},
      {"edns", message(0, 1, opt(4096, 0)), QEL_R_SUCCESS, true, false, false, true, 4096, 0},
      {"edns version 1, small size", message(0, 1, opt(100, 1)), QEL_R_SUCCESS, true, false, false, true, 512, 1},
  };
  for (const auto &c : cases) {
    dns_message_t *msg = nullptr;
    ASSERT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg), QEL_R_SUCCESS);
    bytes wire = c.wire;
    qel_buffer_t b;
    qel_buffer_init(&b, wire.data(), (unsigned int)wire.size());
    qel_buffer_add(&b, (unsigned int)wire.size());
    ns_client_request_t r;
    qel_result_t result = ns_client_parserequest(msg, &b, &r);
    if (c.peeked)
      EXPECT_EQ(result, c.result) << c.what;
    else
      EXPECT_NE(result, QEL_R_SUCCESS) << c.what;
    EXPECT_EQ(r.peeked, c.peeked) << c.what;
    EXPECT_EQ(r.response, c.response) << c.what;
    EXPECT_EQ(r.notimp, c.notimp) << c.what;
    EXPECT_EQ(r.opt != nullptr, c.hasopt) << c.what;
    EXPECT_EQ(r.udpsize, c.udpsize) << c.what;
    EXPECT_EQ(r.ednsversion, c.version) << c.what;
    if (c.hasopt) {
      EXPECT_EQ(r.extflags, 0x8000) << c.what;
      EXPECT_EQ(r.ednsattributes, NS_CLIENTATTR_WANTNSID) << c.what;
    }
    if (c.peeked) EXPECT_EQ(r.id, 0x1234) << c.what;
    dns_message_destroy(&msg);
  }
  qel_mem_destroy(&mctx);
}

}  // namespace

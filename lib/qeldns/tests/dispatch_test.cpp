// The dispatch manager: blackhole, counters and port sets (copied).
#include <dns/dispatch.h>
#include <qel/portset.h>

#include <gtest/gtest.h>

#include <sys/socket.h>

TEST(DispatchMgr, SettersKeepTheirOwnCopies) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  dns_dispatchmgr_t *mgr = nullptr;
  ASSERT_EQ(dns_dispatchmgr_create(mctx, nullptr, &mgr), QEL_R_SUCCESS);
  EXPECT_EQ(dns_dispatchmgr_getblackhole(mgr), nullptr);
  dns_acl_t *acl = nullptr;
  ASSERT_EQ(dns_acl_any(mctx, &acl), QEL_R_SUCCESS);
  dns_dispatchmgr_setblackhole(mgr, acl);
  dns_acl_detach(&acl);  // the manager holds its own reference
  ASSERT_NE(dns_dispatchmgr_getblackhole(mgr), nullptr);
  EXPECT_TRUE(dns_acl_isany(dns_dispatchmgr_getblackhole(mgr)));

  qel_portset_t *v4 = nullptr, *v6 = nullptr;
  ASSERT_EQ(qel_portset_create(mctx, &v4), QEL_R_SUCCESS);
  ASSERT_EQ(qel_portset_create(mctx, &v6), QEL_R_SUCCESS);
  qel_portset_addrange(v4, 1024, 2047);
  qel_portset_add(v6, 5353);
  ASSERT_EQ(dns_dispatchmgr_setavailports(mgr, v4, v6), QEL_R_SUCCESS);
  qel_portset_destroy(mctx, &v4);
  qel_portset_destroy(mctx, &v6);
  EXPECT_EQ(dns_dispatchmgr_navailports(mgr, AF_INET), 1024u);
  EXPECT_TRUE(dns_dispatchmgr_isavailport(mgr, AF_INET, 2047));
  EXPECT_FALSE(dns_dispatchmgr_isavailport(mgr, AF_INET, 2048));
  EXPECT_TRUE(dns_dispatchmgr_isavailport(mgr, AF_INET6, 5353));
  EXPECT_EQ(dns_dispatchmgr_navailports(mgr, AF_INET6), 1u);

  qel_stats_t *stats = nullptr;
  ASSERT_EQ(qel_stats_create(mctx, &stats, 30), QEL_R_SUCCESS);
  dns_dispatchmgr_setstats(mgr, stats);
  EXPECT_EQ(dns_dispatchmgr_getstats(mgr), stats);
  qel_stats_detach(&stats);
  dns_dispatchmgr_setblackhole(mgr, nullptr);
  EXPECT_EQ(dns_dispatchmgr_getblackhole(mgr), nullptr);
  dns_dispatchmgr_destroy(&mgr);
  EXPECT_EQ(mgr, nullptr);
  qel_mem_destroy(&mctx);
}

// ---- dispatchers and their query entries, against plain loopback sockets ----

#include <dns/result.h>
#include <dns/statscounter.h>
#include <dns/iptable.h>
#include <qel/netaddr.h>
#include <qel/socket.h>
#include <qel/stats.h>
#include <qel/task.h>
#include <qel/taskmgr.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "../../qel/src/socket_p.h"
#include "../../qel/src/uring_p.h"
#include "../src/dispatch_p.h"
#include "peer_util.h"

namespace {

using peer::bytes;
using namespace std::chrono_literals;

struct Got {
  qel_result_t result = QEL_R_UNSET;
  bytes data;
  qel_sockaddr_t from{};
  dns_dispatchevent_t *ev = nullptr;
};

// Run twice: queries' own sockets read through the workers' rings (where
// the kernel offers them), and through their epoll sets.
class Dispatch : public ::testing::TestWithParam<bool>, protected peer::queryenv {
 protected:
  void SetUp() override {
    open_env();
    if (socketmgr != nullptr) qel_socketmgr_setring(socketmgr, GetParam());
  }
  void TearDown() override { close_env(); }
  static void action(qel_task_t *, qel_event_t *event) {
    auto *ev = reinterpret_cast<dns_dispatchevent_t *>(event);
    auto *self = static_cast<Dispatch *>(event->ev_arg);
    Got g;
    g.result = ev->result;
    g.data.assign((unsigned char *)ev->buffer.base, (unsigned char *)ev->buffer.base + ev->buffer.used);
    g.from = ev->addr;
    g.ev = ev;
    self->box.push(g);
  }
  qel_result_t udp(const qel_sockaddr_t &local, unsigned int extra, dns_dispatch_t **d) {
    return dns_dispatch_getudp(dispmgr, socketmgr, taskmgr, &local, 4096, 1000, 32768, 16411, 16433,
                               DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_IPV4 | extra, 30, d);
  }
  qel_result_t add(dns_dispatch_t *d, const qel_sockaddr_t &dest, dns_messageid_t *id, dns_dispentry_t **e) {
    return dns_dispatch_addquery(d, &dest, task, action, this, id, e);
  }
  static void send(dns_dispentry_t *e, const bytes &b) {
    qel_region_t r{const_cast<unsigned char *>(b.data()), (unsigned int)b.size()};
    ASSERT_EQ(dns_dispatch_send(e, &r), QEL_R_SUCCESS);
  }
  uint64_t mismatches() { return qel_stats_get(stats, dns_resstatscounter_mismatch); }
  // A new entry on d for server, its query for name sent and read there.
  void start(dns_dispatch_t *d, const peer::Sock &server, dns_dispentry_t **e, bytes *q, struct sockaddr_in *client,
             const std::string &name = "example") {
    dns_messageid_t id;
    ASSERT_EQ(add(d, server.addr(), &id, e), QEL_R_SUCCESS);
    *q = peer::query(id, name);
    send(*e, *q);
    bytes got;
    ASSERT_TRUE(server.recv(&got, client));
    EXPECT_EQ(got, *q);
  }

  // The server answers r: the entry gets it whole, and goes.
  void answered(const peer::Sock &server, const bytes &r, const struct sockaddr_in &client, dns_dispentry_t **e) {
    server.sendto(r, client);
    Got g;
    ASSERT_TRUE(box.wait(&g));
    EXPECT_EQ(g.result, QEL_R_SUCCESS);
    EXPECT_EQ(g.data, r);
    dns_dispatch_removequery(e, &g.ev);
  }

  peer::Mailbox<Got> box;
};

TEST_P(Dispatch, RandomPortsComeFromThePortSet) {
  qel_portset_t *ps = nullptr;
  ASSERT_EQ(qel_portset_create(mctx, &ps), QEL_R_SUCCESS);
  qel_portset_addrange(ps, 40000, 40099);
  ASSERT_EQ(dns_dispatchmgr_setavailports(dispmgr, ps, nullptr), QEL_R_SUCCESS);
  qel_portset_destroy(mctx, &ps);
  peer::Sock server(SOCK_DGRAM);
  dns_dispatch_t *d = nullptr;
  ASSERT_EQ(udp(peer::addr4("127.0.0.1", 0), DNS_DISPATCHATTR_RANDOMPORT, &d), QEL_R_SUCCESS);
  EXPECT_EQ(dns_dispatch_getsocket(d), nullptr);
  qel_sockaddr_t local;
  ASSERT_EQ(dns_dispatch_getlocaladdress(d, &local), QEL_R_SUCCESS);
  EXPECT_EQ(qel_sockaddr_getport(&local), 0);
  std::set<in_port_t> ports;
  for (int i = 0; i < 200; i++) {
    dns_dispentry_t *e = nullptr;
    dns_messageid_t id;
    ASSERT_EQ(add(d, server.addr(), &id, &e), QEL_R_SUCCESS);
    // Its own socket reads through the worker's ring where there is one.
    qel__socket_description sd;
    qel__socket_describe(e->sock, &sd);
    EXPECT_EQ(sd.ring, GetParam() && qel__uring_available());
    send(e, peer::query(id));
    bytes got;
    struct sockaddr_in from {};
    ASSERT_TRUE(server.recv(&got, &from));
    EXPECT_EQ(peer::idof(got), id);
    in_port_t p = peer::portof(from);
    EXPECT_TRUE(p >= 40000 && p <= 40099) << p;
    ports.insert(p);
    dns_dispatch_removequery(&e, nullptr);
  }
  EXPECT_GE(ports.size(), 60u);
  dns_dispatch_detach(&d);
}

TEST_P(Dispatch, FixedPortIsSharedAndIdsAreRandomAndDistinct) {
  peer::Sock server(SOCK_DGRAM);
  dns_dispatch_t *d = nullptr, *again = nullptr;
  ASSERT_EQ(udp(peer::addr4("127.0.0.1", 0), 0, &d), QEL_R_SUCCESS);
  qel_sockaddr_t local;
  ASSERT_EQ(dns_dispatch_getlocaladdress(d, &local), QEL_R_SUCCESS);
  in_port_t port = qel_sockaddr_getport(&local);
  ASSERT_NE(port, 0);
  ASSERT_EQ(udp(local, 0, &again), QEL_R_SUCCESS);
  EXPECT_EQ(again, d);
  dns_dispatch_detach(&again);

  std::vector<dns_dispentry_t *> entries(200, nullptr);
  std::vector<dns_messageid_t> ids;
  for (auto &e : entries) {
    dns_messageid_t id;
    ASSERT_EQ(add(d, server.addr(), &id, &e), QEL_R_SUCCESS);
    ids.push_back(id);
    send(e, peer::query(id));
    bytes got;
    struct sockaddr_in from {};
    ASSERT_TRUE(server.recv(&got, &from));
    EXPECT_EQ(peer::portof(from), port);
  }
  std::set<dns_messageid_t> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size());  // redrawn while in use for the destination
  unsigned int consecutive = 0;
  for (size_t i = 1; i < ids.size(); i++) consecutive += ids[i] == (dns_messageid_t)(ids[i - 1] + 1);
  EXPECT_LE(consecutive, 2u);
  for (auto &e : entries) dns_dispatch_removequery(&e, nullptr);
  dns_dispatch_detach(&d);
}

TEST_P(Dispatch, ForgeriesAreCountedAndTheRealReplyWins) {
  peer::Sock server(SOCK_DGRAM), otherport(SOCK_DGRAM), otherhost(SOCK_DGRAM, "127.0.0.3");
  ASSERT_GE(otherhost.fd, 0);
  dns_dispatch_t *d = nullptr;
  ASSERT_EQ(udp(peer::addr4("127.0.0.1", 0), 0, &d), QEL_R_SUCCESS);
  dns_dispentry_t *e = nullptr;
  bytes q;
  struct sockaddr_in client {};
  start(d, server, &e, &q, &client);
  bytes wrongid = peer::reply(peer::query((uint16_t)(peer::idof(q) + 1)));
  server.sendto(wrongid, client);
  otherport.sendto(peer::reply(q), client);
  otherhost.sendto(peer::reply(q), client);
  server.sendto(bytes(q.begin(), q.begin() + 11), client);  // shorter than a header
  ASSERT_TRUE(peer::until([&] { return mismatches() >= 4; }));
  EXPECT_EQ(mismatches(), 4u);
  ASSERT_TRUE(settled(d->task));
  EXPECT_TRUE(box.quiet(0ms));
  answered(server, peer::reply(q, 0x84), client, &e);
  dns_dispatch_detach(&d);
}

TEST_P(Dispatch, RepliesInReverseOrderReachTheirOwnEntries) {
  peer::Sock server(SOCK_DGRAM);
  dns_dispatch_t *d = nullptr;
  ASSERT_EQ(udp(peer::addr4("127.0.0.1", 0), 0, &d), QEL_R_SUCCESS);
  dns_dispentry_t *e1 = nullptr, *e2 = nullptr;
  bytes q1, q2;
  struct sockaddr_in client {};
  start(d, server, &e1, &q1, &client, "one");
  start(d, server, &e2, &q2, &client, "two");
  dns_messageid_t id1 = peer::idof(q1), id2 = peer::idof(q2);
  server.sendto(peer::reply(q2), client);
  server.sendto(peer::reply(q1), client);
  for (int i = 0; i < 2; i++) {
    Got g;
    ASSERT_TRUE(box.wait(&g));
    dns_dispentry_t **mine = g.ev->ev.ev_sender == e1 ? &e1 : &e2;
    EXPECT_EQ(peer::idof(g.data), *mine == e1 ? id1 : id2);
    dns_dispatch_removequery(mine, &g.ev);
  }
  dns_dispatch_detach(&d);
}

// Through a shared socket a reply's event is made with the entry, with room
// for a usual reply; a longer one gets an event of its own size as it comes.
TEST_P(Dispatch, RepliesOfEveryLengthArriveWhole) {
  peer::Sock server(SOCK_DGRAM);
  dns_dispatch_t *d = nullptr;
  ASSERT_EQ(udp(peer::addr4("127.0.0.1", 0), 0, &d), QEL_R_SUCCESS);
  for (size_t length : {12, 511, 512, 513, 4096}) {
    SCOPED_TRACE(length);
    dns_dispentry_t *e = nullptr;
    bytes q;
    struct sockaddr_in client {};
    start(d, server, &e, &q, &client);
    bytes r = peer::reply(q);
    r.resize(length, 0xa5);
    answered(server, r, client, &e);
  }
  dns_dispatch_detach(&d);
}

// Removed entries of a shared socket are kept, with their events, for the
// next queries: one taken again answers its new owner's action and argument.
TEST_P(Dispatch, AReusedEntryAnswersItsNewOwner) {
  peer::Sock server(SOCK_DGRAM);
  dns_dispatch_t *d = nullptr;
  ASSERT_EQ(udp(peer::addr4("127.0.0.1", 0), 0, &d), QEL_R_SUCCESS);
  dns_dispentry_t *e = nullptr;
  bytes q;
  struct sockaddr_in client {};
  start(d, server, &e, &q, &client);
  answered(server, peer::reply(q), client, &e);
  peer::Mailbox<Got> other;
  auto to_other = [](qel_task_t *, qel_event_t *event) {
    auto *ev = reinterpret_cast<dns_dispatchevent_t *>(event);
    Got g;
    g.result = ev->result;
    g.data.assign((unsigned char *)ev->buffer.base, (unsigned char *)ev->buffer.base + ev->buffer.used);
    g.ev = ev;
    static_cast<peer::Mailbox<Got> *>(event->ev_arg)->push(g);
  };
  dns_messageid_t id;
  qel_sockaddr_t dest = server.addr();
  ASSERT_EQ(dns_dispatch_addquery(d, &dest, task, to_other, &other, &id, &e), QEL_R_SUCCESS);
  q = peer::query(id, "again");
  send(e, q);
  bytes got;
  ASSERT_TRUE(server.recv(&got, &client));
  server.sendto(peer::reply(q), client);
  Got g;
  ASSERT_TRUE(other.wait(&g));
  EXPECT_EQ(g.result, QEL_R_SUCCESS);
  EXPECT_EQ(g.data, peer::reply(q));
  EXPECT_TRUE(box.quiet(0ms));
  dns_dispatch_removequery(&e, &g.ev);
  dns_dispatch_detach(&d);
}

TEST_P(Dispatch, SharesTheSocketOfAListeningDispatcher) {
  // What a query source equal to a listening address does: the listening
  // dispatcher comes back, and replies read by its clients are handed over.
  dns_dispatch_t *listen = nullptr, *sibling = nullptr, *shared = nullptr;
  unsigned int attrs = DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_IPV4 | DNS_DISPATCHATTR_NOLISTEN;
  qel_sockaddr_t any = peer::addr4("127.0.0.1", 0);
  ASSERT_EQ(dns_dispatch_getudp_dup(dispmgr, socketmgr, taskmgr, &any, 4096, 1000, 32768, 8219, 8237, attrs, 0x1e,
                                    &listen, nullptr),
            QEL_R_SUCCESS);
  qel_sockaddr_t local;
  ASSERT_EQ(dns_dispatch_getlocaladdress(listen, &local), QEL_R_SUCCESS);
  ASSERT_EQ(dns_dispatch_getudp_dup(dispmgr, socketmgr, taskmgr, &local, 4096, 1000, 32768, 8219, 8237, attrs, 0x1e,
                                    &sibling, listen),
            QEL_R_SUCCESS);
  ASSERT_EQ(udp(local, 0, &shared), QEL_R_SUCCESS);
  EXPECT_TRUE(shared == listen || shared == sibling);

  peer::Sock server(SOCK_DGRAM);
  for (dns_dispatch_t *reader : {listen, sibling}) {
    dns_dispentry_t *e = nullptr;
    bytes q;
    struct sockaddr_in client {};
    start(shared, server, &e, &q, &client);
    EXPECT_EQ(ntohs(client.sin_port), qel_sockaddr_getport(&local));
    // Read as a client of the listening socket would, wherever it landed.
    bytes r = peer::reply(q);
    server.sendto(r, client);
    int fds[2] = {qel_socket_getfd(dns_dispatch_getsocket(listen)), qel_socket_getfd(dns_dispatch_getsocket(sibling))};
    bytes buf(4096);
    ssize_t n = -1;
    struct sockaddr_in from {};
    ASSERT_TRUE(peer::until([&] {
      for (int fd : fds) {
        socklen_t len = sizeof(from);
        n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, (struct sockaddr *)&from, &len);
        if (n >= 0) return true;
      }
      return false;
    }));
    ASSERT_GT(n, 0);
    qel_socketevent_t sev{};
    sev.result = QEL_R_SUCCESS;
    sev.region = {buf.data(), (unsigned int)buf.size()};
    sev.n = (unsigned int)n;
    ASSERT_EQ(qel_sockaddr_fromsockaddr(&sev.address, (struct sockaddr *)&from, sizeof(from)), QEL_R_SUCCESS);
    dns_dispatch_importrecv(reader, &sev);
    Got g;
    ASSERT_TRUE(box.wait(&g));
    EXPECT_EQ(g.data, r);
    dns_dispatch_removequery(&e, &g.ev);
  }
  dns_dispatch_detach(&shared);
  dns_dispatch_detach(&sibling);
  dns_dispatch_detach(&listen);
}

TEST_P(Dispatch, FailuresAtCreationAndAddquery) {
  dns_dispatch_t *d = nullptr;
  EXPECT_EQ(udp(peer::addr4("192.0.2.1", 0), DNS_DISPATCHATTR_RANDOMPORT, &d), QEL_R_ADDRNOTAVAIL);
  EXPECT_EQ(d, nullptr);

  dns_acl_t *acl = nullptr;
  ASSERT_EQ(dns_acl_create(mctx, 0, &acl), QEL_R_SUCCESS);
  qel_netaddr_t na;
  qel_sockaddr_t three = peer::addr4("127.0.0.3", 53);
  qel_netaddr_fromsockaddr(&na, &three);
  ASSERT_EQ(dns_iptable_addprefix(acl->iptable, &na, 32, true), QEL_R_SUCCESS);
  dns_dispatchmgr_setblackhole(dispmgr, acl);
  dns_acl_detach(&acl);
  ASSERT_EQ(udp(peer::addr4("127.0.0.1", 0), DNS_DISPATCHATTR_RANDOMPORT, &d), QEL_R_SUCCESS);
  dns_dispentry_t *e = nullptr;
  dns_messageid_t id;
  EXPECT_EQ(add(d, three, &id, &e), DNS_R_BLACKHOLED);
  EXPECT_EQ(e, nullptr);
  dns_dispatch_detach(&d);

  // maxrequests bounds the outstanding entries. (On a port of its own: the
  // cases of this test may run at once in other processes.)
  qel_sockaddr_t local3 = peer::addr4("127.0.0.3", 0);
  ASSERT_EQ(dns_dispatch_getudp(dispmgr, socketmgr, taskmgr, &local3, 512, 2, 1, 3, 5,
                                DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_IPV4, 30, &d),
            QEL_R_SUCCESS);
  dns_dispentry_t *e2 = nullptr;
  qel_sockaddr_t one = peer::addr4("127.0.0.1", 53);
  ASSERT_EQ(add(d, one, &id, &e), QEL_R_SUCCESS);
  EXPECT_EQ(add(d, one, &id, &e2), QEL_R_QUOTA);
  dns_dispatch_removequery(&e, nullptr);
  dns_dispatch_detach(&d);
}

TEST_P(Dispatch, ARefusalEndsOnlyThatQuery) {
  peer::Sock closed(SOCK_DGRAM), server(SOCK_DGRAM);
  qel_sockaddr_t closedaddr = closed.addr();
  ::close(closed.fd);
  closed.fd = -1;
  for (unsigned int attrs : {DNS_DISPATCHATTR_RANDOMPORT, 0u}) {
    SCOPED_TRACE(attrs);
    dns_dispatch_t *d = nullptr;
    ASSERT_EQ(udp(peer::addr4("127.0.0.1", 0), attrs, &d), QEL_R_SUCCESS);
    dns_dispentry_t *e = nullptr;
    dns_messageid_t id;
    ASSERT_EQ(add(d, closedaddr, &id, &e), QEL_R_SUCCESS);
    send(e, peer::query(id));
    Got g;
    if (attrs != 0) {
      // Its own socket is connected to the server: the refusal is the query's.
      ASSERT_TRUE(box.wait(&g, 3s));
      EXPECT_EQ(g.result, QEL_R_CONNREFUSED);
      dns_dispatch_removequery(&e, &g.ev);
    } else {
      // A shared socket hears nothing of it (the kernel tells an unconnected
      // one of no refusal), and keeps reading.
      ASSERT_TRUE(settled(d->task));
      EXPECT_TRUE(box.quiet(0ms));
      dns_dispatch_removequery(&e, nullptr);
    }
    bytes q;
    struct sockaddr_in client {};
    start(d, server, &e, &q, &client);
    server.sendto(peer::reply(q), client);
    ASSERT_TRUE(box.wait(&g));
    EXPECT_EQ(g.result, QEL_R_SUCCESS);
    dns_dispatch_removequery(&e, &g.ev);
    dns_dispatch_detach(&d);
  }
}

TEST_P(Dispatch, WaitnextKeepsTheEntryWaiting) {
  peer::Sock server(SOCK_DGRAM);
  for (unsigned int attrs : {0u, DNS_DISPATCHATTR_RANDOMPORT}) {
    SCOPED_TRACE(attrs);
    dns_dispatch_t *d = nullptr;
    ASSERT_EQ(udp(peer::addr4("127.0.0.1", 0), attrs, &d), QEL_R_SUCCESS);
    dns_dispentry_t *e = nullptr;
    bytes q;
    struct sockaddr_in client {};
    start(d, server, &e, &q, &client);
    // Three replies at once: each waits until the one before is given back.
    bytes rejected = peer::reply(peer::query(peer::idof(q), "wrong"));
    bytes rejected2 = peer::reply(peer::query(peer::idof(q), "wrong2"));
    unsigned int before = qel_socketfake_recvs(socketmgr);
    server.sendto(rejected, client);
    server.sendto(rejected2, client);
    server.sendto(peer::reply(q), client);
    Got g;
    ASSERT_TRUE(box.wait(&g));
    EXPECT_EQ(g.data, rejected);
    // The others are in: read and held, in order, by the dispatcher of a
    // shared socket, or waiting unread on the entry's own.
    ASSERT_TRUE(peer::until([&] {
      return qel_socketfake_recvs(socketmgr) - before >= 3 || (e->sock != nullptr && peer::unread(e->sock) > 0);
    }));
    ASSERT_TRUE(settled(d->task));
    EXPECT_TRUE(box.quiet(0ms));
    dns_dispatch_waitnext(e, &g.ev);
    ASSERT_TRUE(box.wait(&g));
    EXPECT_EQ(g.data, rejected2);
    ASSERT_TRUE(settled(d->task));
    EXPECT_TRUE(box.quiet(0ms));
    dns_dispatch_waitnext(e, &g.ev);
    ASSERT_TRUE(box.wait(&g));
    EXPECT_EQ(g.data, peer::reply(q));
    dns_dispatch_removequery(&e, &g.ev);
    dns_dispatch_detach(&d);
  }
}

TEST_P(Dispatch, ManagerMayGoFirst) {
  dns_dispatch_t *d = nullptr;
  ASSERT_EQ(udp(peer::addr4("127.0.0.1", 0), 0, &d), QEL_R_SUCCESS);
  dns_dispatchmgr_destroy(&dispmgr);
  dns_dispentry_t *e = nullptr;
  dns_messageid_t id;
  ASSERT_EQ(add(d, peer::addr4("127.0.0.1", 9), &id, &e), QEL_R_SUCCESS);
  dns_dispatch_detach(&d);  // the entry keeps it
  dns_dispatch_removequery(&e, nullptr);
}

// Chains of queries on several tasks (on both workers) through one dispatcher
// whose quota is exactly the number of chains: a lost count, a reply handed to
// the wrong entry or an entry freed twice ends a chain early.
struct Chain {
  std::mutex lock;  // against the first reply coming before the entry is stored
  dns_dispatch_t *disp = nullptr;
  qel_task_t *task = nullptr;
  qel_sockaddr_t server{};
  dns_dispentry_t *entry = nullptr;
  dns_messageid_t id = 0;
  int left = 0;
  qel_result_t failure = QEL_R_SUCCESS;
  std::atomic<int> *running = nullptr;
};

void chain_next(Chain *c);

void chain_reply(qel_task_t *, qel_event_t *event) {
  auto *c = static_cast<Chain *>(event->ev_arg);
  auto *ev = reinterpret_cast<dns_dispatchevent_t *>(event);
  std::lock_guard<std::mutex> g(c->lock);
  auto *data = static_cast<unsigned char *>(ev->buffer.base);
  bool ours = ev->result == QEL_R_SUCCESS && ev->buffer.used >= 12 && ((data[0] << 8) | data[1]) == c->id;
  dns_dispatch_removequery(&c->entry, &ev);
  if (!ours) c->failure = QEL_R_UNEXPECTED;
  chain_next(c);
}

// Under the chain's lock.
void chain_next(Chain *c) {
  if (c->failure != QEL_R_SUCCESS || c->left == 0) {
    (*c->running)--;
    return;
  }
  c->left--;
  c->failure = dns_dispatch_addquery(c->disp, &c->server, c->task, chain_reply, c, &c->id, &c->entry);
  if (c->failure != QEL_R_SUCCESS) {
    (*c->running)--;
    return;
  }
  bytes q = peer::query(c->id);
  qel_region_t r{q.data(), (unsigned int)q.size()};
  c->failure = dns_dispatch_send(c->entry, &r);
}

// A fixed port's queries leave from it whichever worker sends them (through
// descriptors of its one socket), and the port is free again once the
// dispatcher goes; a random-port dispatcher's leave from ports of their own.
TEST_P(Dispatch, QueriesOfSeveralTasksShareADispatcher) {
  constexpr int kChains = 8, kQueries = 40;
  for (unsigned int extra : {0u, (unsigned int)DNS_DISPATCHATTR_RANDOMPORT}) {
    SCOPED_TRACE(extra);
    peer::Sock server(SOCK_DGRAM);
    std::atomic<bool> stop{false};
    std::set<in_port_t> ports;
    std::thread echo([&] {
      while (!stop) {
        bytes q;
        struct sockaddr_in from {};
        if (!server.recv(&q, &from, 50)) continue;
        ports.insert(peer::portof(from));
        server.sendto(peer::reply(q), from);
      }
    });
    dns_dispatch_t *d = nullptr;
    qel_sockaddr_t local = peer::addr4("127.0.0.1", 0);
    ASSERT_EQ(dns_dispatch_getudp(dispmgr, socketmgr, taskmgr, &local, 4096, 1000, kChains, 16411, 16433,
                                  DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_IPV4 | extra, 30, &d),
              QEL_R_SUCCESS);
    qel_sockaddr_t bound;
    ASSERT_EQ(dns_dispatch_getlocaladdress(d, &bound), QEL_R_SUCCESS);
    std::atomic<int> running{kChains};
    std::vector<std::unique_ptr<Chain>> chains;
    for (int i = 0; i < kChains; i++) {
      auto c = std::make_unique<Chain>();
      c->disp = d;
      ASSERT_EQ(qel_task_create(taskmgr, 0, &c->task), QEL_R_SUCCESS);
      c->server = server.addr();
      c->left = kQueries;
      c->running = &running;
      chains.push_back(std::move(c));
    }
    for (auto &c : chains) {
      std::lock_guard<std::mutex> g(c->lock);
      chain_next(c.get());
    }
    (void)peer::until([&] { return running == 0; }, 10s);
    stop = true;
    echo.join();
    EXPECT_EQ(running, 0);
    for (auto &c : chains) {
      std::lock_guard<std::mutex> g(c->lock);
      EXPECT_EQ(c->failure, QEL_R_SUCCESS);
      EXPECT_EQ(c->left, 0);
      if (c->entry != nullptr) dns_dispatch_removequery(&c->entry, nullptr);
      qel_task_detach(&c->task);
    }
    dns_dispatch_detach(&d);
    if (extra != 0) {
      EXPECT_GE(ports.size(), (size_t)kChains);
      continue;
    }
    EXPECT_EQ(ports, std::set<in_port_t>{qel_sockaddr_getport(&bound)});
    // The dispatcher goes once its pending read comes back canceled.
    EXPECT_TRUE(peer::until([&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      bool rebound = ::bind(fd, &bound.type.sa, bound.length) == 0;
      ::close(fd);
      return rebound;
    }));
  }
}

// The owner removes its entry while the entry's reply is on its way to the
// owner's task (read by the dispatcher on its own task, or on the entry's
// own socket): whichever comes first, the reply reaches the owner, or it is
// gone with the entry; nothing arrives after the removal.
struct Racer {
  dns_dispatch_t *disp = nullptr;
  qel_sockaddr_t server{};
  dns_dispentry_t *entry = nullptr;  // on the task only
  std::atomic<bool> sent{false};
  std::atomic<int> replies{0}, removals{0}, late{0}, done{0};
};

void racer_reply(qel_task_t *, qel_event_t *event) {
  auto *r = static_cast<Racer *>(event->ev_arg);
  auto *ev = reinterpret_cast<dns_dispatchevent_t *>(event);
  if (r->entry == nullptr) {
    r->late++;
    qel_event_free(&event);
    return;
  }
  r->replies++;
  dns_dispatch_removequery(&r->entry, &ev);
}

void racer_start(qel_task_t *task, qel_event_t *event) {
  auto *r = static_cast<Racer *>(event->ev_arg);
  qel_event_free(&event);
  dns_messageid_t id;
  if (dns_dispatch_addquery(r->disp, &r->server, task, racer_reply, r, &id, &r->entry) != QEL_R_SUCCESS) return;
  bytes query = peer::query(id);
  qel_region_t q{query.data(), (unsigned int)query.size()};
  if (dns_dispatch_send(r->entry, &q) != QEL_R_SUCCESS) return;
  r->sent = true;
}

void racer_remove(qel_task_t *, qel_event_t *event) {
  auto *r = static_cast<Racer *>(event->ev_arg);
  qel_event_free(&event);
  if (r->entry != nullptr) {
    dns_dispatch_removequery(&r->entry, nullptr);
    r->removals++;
  }
  r->done++;
}

TEST_P(Dispatch, RemovalRacesTheReply) {
  constexpr int kRounds = 300;
  peer::Sock server(SOCK_DGRAM);
  for (unsigned int extra : {0u, (unsigned int)DNS_DISPATCHATTR_RANDOMPORT}) {
    SCOPED_TRACE(extra);
    Racer r;
    ASSERT_EQ(udp(peer::addr4("127.0.0.1", 0), extra, &r.disp), QEL_R_SUCCESS);
    r.server = server.addr();
    auto post = [&](qel_taskaction_t action) {
      qel_event_t *ev = qel_event_allocate(mctx, nullptr, 1, action, &r, sizeof(qel_event_t));
      ASSERT_NE(ev, nullptr);
      qel_task_send(task, &ev);
    };
    for (int i = 0; i < kRounds; i++) {
      r.sent = false;
      post(racer_start);
      ASSERT_TRUE(peer::until([&] { return r.sent.load(); }));
      bytes got;
      struct sockaddr_in client {};
      ASSERT_TRUE(server.recv(&got, &client));
      // The reply, and at once the removal behind it.
      server.sendto(peer::reply(got), client);
      post(racer_remove);
      ASSERT_TRUE(peer::until([&] { return r.done.load() == i + 1; }));
    }
    ASSERT_TRUE(settled(r.disp->task));
    EXPECT_EQ(r.late.load(), 0);
    EXPECT_EQ(r.replies + r.removals, kRounds);
    dns_dispatch_detach(&r.disp);
  }
}

// TCP: the peer is a plain listening socket.
class DispatchTcp : public Dispatch {
 protected:
  void TearDown() override {
    close(nullptr);
    Dispatch::TearDown();
  }
  // A dispatcher connected to a fresh listener, an entry on it, and the
  // entry's query sent and read there: q, on connection conn.
  void open(unsigned int buffersize = 65535) {
    listener = std::make_unique<peer::Sock>(SOCK_STREAM);
    qel_sockaddr_t server = listener->addr();
    ASSERT_EQ(dns_dispatch_gettcp(dispmgr, socketmgr, taskmgr, nullptr, &server, buffersize, 2, 1, 0, &d),
              QEL_R_SUCCESS);
    dns_messageid_t id;
    ASSERT_EQ(add(d, server, &id, &e), QEL_R_SUCCESS);
    q = peer::query(id);
    send(e, q);
    bytes got;
    conn = accept_query(*listener, &got);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(got, q);
  }
  // The entry (giving back the event it had, if any), the dispatcher and the connection go.
  void close(dns_dispatchevent_t **ev) {
    if (e != nullptr) dns_dispatch_removequery(&e, ev);
    if (d != nullptr) dns_dispatch_detach(&d);
    if (conn >= 0) ::close(conn);
    conn = -1;
    listener.reset();
  }
  // Accept the connection and read one framed query.
  static int accept_query(const peer::Sock &listener, bytes *q) {
    if (!listener.readable(5000)) return -1;
    int c = ::accept(listener.fd, nullptr, nullptr);
    unsigned char len[2];
    if (::recv(c, len, 2, MSG_WAITALL) != 2) return c;
    q->resize((size_t)((len[0] << 8) | len[1]));
    (void)::recv(c, q->data(), q->size(), MSG_WAITALL);
    return c;
  }
  static void write_framed(int c, const bytes &b, size_t claimed) {
    unsigned char len[2] = {(unsigned char)(claimed >> 8), (unsigned char)claimed};
    (void)::send(c, len, 2, 0);
    (void)::send(c, b.data(), b.size(), 0);
  }

  std::unique_ptr<peer::Sock> listener;
  dns_dispatch_t *d = nullptr;
  dns_dispentry_t *e = nullptr;
  bytes q;
  int conn = -1;
};

TEST_P(DispatchTcp, OneExchangeAndHostilePeers) {
  struct Case {
    const char *what;
    size_t claimed;     // length prefix
    size_t sent;        // bytes that follow (0: the whole reply)
    bool close;
    qel_result_t want;  // QEL_R_SUCCESS: the reply arrives
    unsigned int buffersize = 65535;
  };
  const Case cases[] = {
      {"reply", 0, 0, false, QEL_R_SUCCESS},
      {"prefix 65535 then 10 bytes and close", 65535, 10, true, QEL_R_UNEXPECTEDEND},
      {"a message shorter than a header", 5, 5, false, DNS_R_FORMERR},
      {"close before anything", 0, 0, true, QEL_R_EOF},
      {"a prefix above the buffer size", 1000, 10, false, QEL_R_RANGE, 512},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    open(c.buffersize);
    if (HasFatalFailure()) return;
    bytes r = peer::reply(q);
    if (c.want == QEL_R_SUCCESS) {
      write_framed(conn, r, r.size());
    } else if (c.claimed > 0) {
      r.resize(c.sent, 0);
      write_framed(conn, r, c.claimed);
    }
    if (c.close) ::shutdown(conn, SHUT_WR);
    Got g;
    ASSERT_TRUE(box.wait(&g));
    EXPECT_EQ(g.result, c.want) << qel_result_totext(g.result);
    if (c.want == QEL_R_SUCCESS) EXPECT_EQ(g.data, r);
    close(&g.ev);
  }
}

TEST_P(DispatchTcp, AStreamOfRepliesArrivesWholeWhileTheOwnerLags) {
  // Four hundred messages at once (a zone transfer) with two buffers: the
  // dispatcher stops reading while the owner holds them (with no more than
  // its reader's read-ahead block taken from the socket), and loses none.
  open();
  if (HasFatalFailure()) return;
  constexpr int kReplies = 400;
  constexpr size_t kReadAhead = 4096;
  bytes stream;
  for (int i = 0; i < kReplies; ++i) {
    bytes r = peer::reply(q);
    r[3] = (unsigned char)i;  // numbered in the flags' low byte
    stream.push_back((unsigned char)(r.size() >> 8));
    stream.push_back((unsigned char)r.size());
    stream.insert(stream.end(), r.begin(), r.end());
  }
  ASSERT_EQ(::send(conn, stream.data(), stream.size(), 0), (ssize_t)stream.size());
  Got g;
  for (int i = 0; i < kReplies; ++i) {
    if (i > 0) dns_dispatch_waitnext(e, &g.ev);
    ASSERT_TRUE(box.wait(&g)) << "reply " << i;
    ASSERT_EQ(g.result, QEL_R_SUCCESS);
    ASSERT_GT(g.data.size(), 3u);
    EXPECT_EQ(g.data[3], (unsigned char)i);
    if (i % 40 == 0 && (kReplies - 1 - i) * (g.data.size() + 2) > kReadAhead) {
      // A slow owner: everything else comes to rest first, with the rest of
      // the stream still unread on the connection.
      ASSERT_TRUE(settled(d->task));
      EXPECT_GT(peer::unread(d->socket), 0) << "reply " << i;
    }
  }
  close(&g.ev);
}

// Entries whose ids fall anywhere in the table all hear that the connection
// went, each once.
TEST_P(DispatchTcp, ALostConnectionFailsEveryEntry) {
  constexpr int kEntries = 16;
  listener = std::make_unique<peer::Sock>(SOCK_STREAM);
  qel_sockaddr_t server = listener->addr();
  ASSERT_EQ(dns_dispatch_gettcp(dispmgr, socketmgr, taskmgr, nullptr, &server, 65535, kEntries, kEntries, 0, &d),
            QEL_R_SUCCESS);
  std::vector<dns_dispentry_t *> entries(kEntries, nullptr);
  std::set<dns_messageid_t> ids;
  for (auto &entry : entries) {
    dns_messageid_t id;
    ASSERT_EQ(add(d, server, &id, &entry), QEL_R_SUCCESS);
    ids.insert(id);
    send(entry, peer::query(id));
  }
  EXPECT_EQ(ids.size(), (size_t)kEntries);
  bytes got;
  conn = accept_query(*listener, &got);
  ASSERT_GE(conn, 0);
  // Every query read, so that the close is an end of stream, not a reset.
  for (int i = 1; i < kEntries; i++) {
    unsigned char len[2];
    ASSERT_EQ(::recv(conn, len, 2, MSG_WAITALL), 2);
    got.resize((size_t)((len[0] << 8) | len[1]));
    ASSERT_EQ(::recv(conn, got.data(), got.size(), MSG_WAITALL), (ssize_t)got.size());
  }
  ::close(conn);
  conn = -1;
  std::set<dns_dispentry_t *> heard;
  for (int i = 0; i < kEntries; i++) {
    Got g;
    ASSERT_TRUE(box.wait(&g)) << "entry " << i;
    EXPECT_EQ(g.result, QEL_R_EOF);
    auto *entry = static_cast<dns_dispentry_t *>(g.ev->ev.ev_sender);
    EXPECT_TRUE(heard.insert(entry).second);
    auto it = std::find(entries.begin(), entries.end(), entry);
    ASSERT_NE(it, entries.end());
    dns_dispatch_removequery(&*it, &g.ev);
  }
  ASSERT_TRUE(settled(d->task));
  EXPECT_TRUE(box.quiet(0ms));
}

TEST_P(DispatchTcp, ARefusedConnectionFailsTheEntry) {
  qel_sockaddr_t server;
  {
    peer::Sock closed(SOCK_STREAM);
    server = closed.addr();
  }
  ASSERT_EQ(dns_dispatch_gettcp(dispmgr, socketmgr, taskmgr, nullptr, &server, 65535, 2, 1, 0, &d), QEL_R_SUCCESS);
  dns_messageid_t id;
  ASSERT_EQ(add(d, server, &id, &e), QEL_R_SUCCESS);
  send(e, peer::query(id));
  Got g;
  ASSERT_TRUE(box.wait(&g));
  EXPECT_EQ(g.result, QEL_R_CONNREFUSED);
  close(&g.ev);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(, Dispatch, ::testing::Bool(), peer::path_name);
// A connection reads through the epoll set only.
INSTANTIATE_TEST_SUITE_P(, DispatchTcp, ::testing::Values(false), peer::path_name);

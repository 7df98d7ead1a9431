// UDP dispatchers: a bound socket per dispatcher, duplicates on the same
// address and port, attributes, and the last detach closing the socket.
#include <dns/dispatch.h>
#include <qel/mem.h>
#include <qel/sockaddr.h>
#include <qel/socket.h>
#include <qel/taskmgr.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Opens real UDP dispatchers on the loopback address and checks how they share a port, change
// attributes and give the port back. SetUp builds a memory context, a socket manager and a
// dispatch manager, and TearDown destroys them in reverse order, so the tests detach their
// dispatchers first. Tests go through get(), starting from port 0 and reading the real port back
// from the socket when another dispatcher has to land on it.
class DispatchUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    ASSERT_EQ(qel_socketmgr_create(mctx, &socketmgr), QEL_R_SUCCESS);
    ASSERT_EQ(dns_dispatchmgr_create(mctx, nullptr, &mgr), QEL_R_SUCCESS);
    struct in_addr lo;
    lo.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so a test never depends on a fixed one.
    qel_sockaddr_fromin(&addr, &lo, 0);
  }
  void TearDown() override {
    dns_dispatchmgr_destroy(&mgr);
    qel_socketmgr_destroy(&socketmgr);
    qel_mem_destroy(&mctx);
  }
  // A null dup asks for a plain dispatcher; a non-null one asks for a duplicate of that
  // dispatcher.
  qel_result_t get(const qel_sockaddr_t *a, dns_dispatch_t **d, dns_dispatch_t *dup = nullptr,
                   unsigned int attrs = DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_IPV4 | DNS_DISPATCHATTR_NOLISTEN) {
    return dns_dispatch_getudp_dup(mgr, socketmgr, nullptr, a, 4096, 1000, 32768, 8219, 8237, attrs, 0x1e, d, dup);
  }
  qel_mem_t *mctx = nullptr;
  qel_socketmgr_t *socketmgr = nullptr;
  dns_dispatchmgr_t *mgr = nullptr;
  qel_sockaddr_t addr;
};

TEST_F(DispatchUdp, DuplicatesShareTheAddressAndAttributesChangeByMask) {
  dns_dispatch_t *first = nullptr, *second = nullptr;
  ASSERT_EQ(get(&addr, &first), QEL_R_SUCCESS);
  qel_sockaddr_t bound;
  ASSERT_EQ(qel_socket_getsockname(dns_dispatch_getsocket(first), &bound), QEL_R_SUCCESS);
  ASSERT_NE(qel_sockaddr_getport(&bound), 0);

  // A second plain dispatcher on the same port is refused; a duplicate is not.
  dns_dispatch_t *clash = nullptr;
  EXPECT_NE(get(&bound, &clash), QEL_R_SUCCESS);
  EXPECT_EQ(clash, nullptr);
  ASSERT_EQ(get(&bound, &second, first), QEL_R_SUCCESS);
  qel_sockaddr_t bound2;
  ASSERT_EQ(qel_socket_getsockname(dns_dispatch_getsocket(second), &bound2), QEL_R_SUCCESS);
  EXPECT_TRUE(qel_sockaddr_equal(&bound, &bound2));
  EXPECT_NE(dns_dispatch_getsocket(first), dns_dispatch_getsocket(second));

  // 0x2C is the default UDP, IPV4 and NOLISTEN bits together; clearing NOLISTEN leaves 0x0C.
  EXPECT_EQ(dns_dispatch_getattributes(first), 0x2Cu);
  dns_dispatch_changeattributes(first, 0, DNS_DISPATCHATTR_NOLISTEN);
  EXPECT_EQ(dns_dispatch_getattributes(first), 0x0Cu);
  // The value has every bit set, but the mask lets just NOLISTEN through, giving 0x2C again.
  dns_dispatch_changeattributes(first, 0xffffffffu, DNS_DISPATCHATTR_NOLISTEN);
  EXPECT_EQ(dns_dispatch_getattributes(first), 0x2Cu);

  qel_socketevent_t ev{};
  dns_dispatch_importrecv(second, &ev);
  // Duplicates share an address, yet the import count belongs to one dispatcher.
  EXPECT_EQ(dns_dispatch_importcount(second), 1u);
  EXPECT_EQ(dns_dispatch_importcount(first), 0u);

  // Attach keeps the socket open past the first detach; the last one closes it.
  dns_dispatch_t *extra = nullptr;
  dns_dispatch_attach(first, &extra);
  dns_dispatch_detach(&first);
  EXPECT_EQ(first, nullptr);
  ASSERT_NE(dns_dispatch_getsocket(extra), nullptr);
  dns_dispatch_detach(&extra);
  // The duplicate holds the same port, so it must go too before a plain dispatcher can bind there.
  dns_dispatch_detach(&second);
  ASSERT_EQ(get(&bound, &first), QEL_R_SUCCESS);  // the port is free again
  dns_dispatch_detach(&first);
}

TEST_F(DispatchUdp, TcpDispatchersAreRefused) {
  dns_dispatch_t *d = nullptr;
  EXPECT_EQ(get(&addr, &d, nullptr, DNS_DISPATCHATTR_TCP | DNS_DISPATCHATTR_IPV4), QEL_R_NOTIMPLEMENTED);
  EXPECT_EQ(d, nullptr);
}

}  // namespace

// Reverse names of IPv4 and IPv6 addresses under each mapping.

#include <dns/byaddr.h>
#include <dns/fixedname.h>
#include <qel/netaddr.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Turns an address text into its reverse name and checks it as text: IPv4 octets or IPv6 hex
// digits run last to first, and the option moves an IPv6 name to ip6.int while an IPv4 name stays
// as it is.
std::string ptrname(const char *addr, unsigned int options) {
  qel_netaddr_t na;
  EXPECT_EQ(qel_netaddr_fromtext(&na, addr), QEL_R_SUCCESS) << addr;
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_initname(&fn);
  EXPECT_EQ(dns_byaddr_createptrname2(&na, options, name), QEL_R_SUCCESS);
  char text[300];
  qel_buffer_t b;
  qel_buffer_init(&b, text, sizeof(text));
  EXPECT_EQ(dns_name_totext(name, false, &b), QEL_R_SUCCESS);
  // The length comes from the buffer, as nothing here ends the text with a null.
  return std::string(text, b.used);
}

TEST(Byaddr, ReverseNames) {
  EXPECT_EQ(ptrname("192.0.2.1", 0), "1.2.0.192.in-addr.arpa.");
  EXPECT_EQ(ptrname("192.0.2.1", DNS_BYADDROPT_IPV6INT), "1.2.0.192.in-addr.arpa.");
  EXPECT_EQ(ptrname("2001:db8::1a", 0),
            "a.1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.");
  EXPECT_EQ(ptrname("2001:db8::1a", DNS_BYADDROPT_IPV6INT),
            "a.1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.int.");
}

}  // namespace

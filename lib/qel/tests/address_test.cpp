// Socket and network addresses, probes, port sets and interface iteration.
#include <qel/buffer.h>
#include <qel/interfaceiter.h>
#include <qel/mem.h>
#include <qel/net.h>
#include <qel/netaddr.h>
#include <qel/portset.h>
#include <qel/result.h>
#include <qel/sockaddr.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// The text is built in a local array of the library's format size and copied into the returned
// string, so the result outlives the array and can be compared with == or printed.
std::string fmt(const qel_sockaddr_t &sa) {
  char buf[QEL_SOCKADDR_FORMATSIZE];
  qel_sockaddr_format(&sa, buf, sizeof(buf));
  return buf;
}

std::string fmt(const qel_netaddr_t &na) {
  char buf[QEL_NETADDR_FORMATSIZE];
  qel_netaddr_format(&na, buf, sizeof(buf));
  return buf;
}

// EXPECT, not ASSERT: gtest's ASSERT returns without a value and so cannot be used in a helper
// that returns one. A text that fails to parse marks the test failed, names the text, and the
// caller carries on.
qel_netaddr_t na_of(const char *text) {
  qel_netaddr_t na;
  EXPECT_EQ(qel_netaddr_fromtext(&na, text), QEL_R_SUCCESS) << text;
  return na;
}

// The default port is 0, so a text without "#port" gives an address with port 0; tests that care
// about the port must spell it out.
qel_sockaddr_t sa_of(const char *text) {
  qel_sockaddr_t sa;
  EXPECT_EQ(qel_sockaddr_fromtext(&sa, text, 0), QEL_R_SUCCESS) << text;
  return sa;
}

}  // namespace

TEST(Sockaddr, TextRoundTrip) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"127.0.0.1#53", "127.0.0.1#53"}, {"192.0.2.1", "192.0.2.1#0"},
      {"::1#5353", "::1#5353"},         {"2001:DB8::1#65535", "2001:db8::1#65535"},
      {"fe80::1%7#53", "fe80::1%7#53"}, {"::ffff:192.0.2.1#1", "::ffff:192.0.2.1#1"},
  };
  // Input and output differ where formatting normalises: a missing port comes back as "#0", and
  // upper-case hex digits come back in lower case.
  for (const auto &c : cases) EXPECT_EQ(fmt(sa_of(c.in)), c.out) << c.in;

  // The longest text fits the documented size.
  qel_sockaddr_t sa = sa_of("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255%4294967295#65535");
  // The input writes its last 32 bits as a dotted quad, but only the IPv4-mapped form is printed
  // that way, so here they come back as "ffff:ffff". The full text is 39 characters of address, 1
  // + 10 of scope and 1 + 5 of port: 56, plus the terminator.
  char buf[QEL_SOCKADDR_FORMATSIZE];
  qel_sockaddr_format(&sa, buf, sizeof(buf));
  EXPECT_STREQ(buf, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295#65535");
  // A short array is cut, never overrun.
  char small[8];
  // Eight bytes hold seven characters and the terminator, so the cut text is "ffff:ff".
  qel_sockaddr_format(&sa, small, sizeof(small));
  EXPECT_STREQ(small, "ffff:ff");
}

TEST(Sockaddr, BadTextIsAResult) {
  struct {
    const char *text;
    qel_result_t r;
  } cases[] = {
      {"", QEL_R_BADADDRESSFORM},
      {"localhost", QEL_R_BADADDRESSFORM},
      {"1.2.3", QEL_R_BADADDRESSFORM},
      {"1.2.3.4%1", QEL_R_BADADDRESSFORM},
      {"::1%", QEL_R_BADADDRESSFORM},
      {"::1%no-such-if0", QEL_R_BADADDRESSFORM},
      {"::1%99999999999", QEL_R_BADADDRESSFORM},
      {"1.2.3.4#", QEL_R_BADNUMBER},
      {"1.2.3.4#53x", QEL_R_BADNUMBER},
      {"1.2.3.4#65536", QEL_R_RANGE},
      {"1.2.3.4#-1", QEL_R_BADNUMBER},
      {"1.2.3.4#99999999999999999999", QEL_R_RANGE},
      {"::1::2#53", QEL_R_BADADDRESSFORM},
  };
  // The default port 53 is valid, so an entry without "#" can fail only for its address. A port
  // that is empty or has a non-digit gives BADNUMBER, while an all-digit one above 65535 gives
  // RANGE, even when it has too many digits for a 64-bit integer. In "::1::2#53" the port is good
  // and the address alone decides.
  for (const auto &c : cases) {
    qel_sockaddr_t sa;
    EXPECT_EQ(qel_sockaddr_fromtext(&sa, c.text, 53), c.r) << c.text;
  }
  // A text far longer than any address must be turned down like other bad text, whatever its
  // length.
  std::string longtext(5000, '1');
  qel_sockaddr_t sa;
  EXPECT_EQ(qel_sockaddr_fromtext(&sa, longtext.c_str(), 0), QEL_R_BADADDRESSFORM);
  // The same variable is reused after a failed parse, and the default port is taken because the
  // text has none.
  EXPECT_EQ(qel_sockaddr_fromtext(&sa, "10.0.0.1", 53), QEL_R_SUCCESS);
  EXPECT_EQ(qel_sockaddr_getport(&sa), 53);
}

TEST(Sockaddr, ComparisonsAndPorts) {
  qel_sockaddr_t a = sa_of("192.0.2.1#53"), b = sa_of("192.0.2.1#54"), c = sa_of("192.0.2.2#53");
  EXPECT_TRUE(qel_sockaddr_equal(&a, &a));
  EXPECT_FALSE(qel_sockaddr_equal(&a, &b));
  EXPECT_TRUE(qel_sockaddr_eqaddr(&a, &b));
  EXPECT_FALSE(qel_sockaddr_eqaddr(&a, &c));
  // Only the port flag is given, so the differing addresses do not count and the shared port 53 is
  // enough.
  EXPECT_TRUE(qel_sockaddr_compare(&a, &c, QEL_SOCKADDR_CMPPORT));
  // The last octets are 1 (00000001) and 2 (00000010), so the addresses share their first 30 bits:
  // a 24-bit prefix matches, and 31 bits reach the first difference.
  EXPECT_TRUE(qel_sockaddr_eqaddrprefix(&a, &c, 24));
  EXPECT_FALSE(qel_sockaddr_eqaddrprefix(&a, &c, 31));
  // With true the port is left out of the hash, so a and b, which differ only in port, must agree;
  // with false 53 against 54 has to show.
  EXPECT_EQ(qel_sockaddr_hash(&a, true), qel_sockaddr_hash(&b, true));
  EXPECT_NE(qel_sockaddr_hash(&a, false), qel_sockaddr_hash(&b, false));

  // Scope: 15 compares everything but lets a zero scope match any.
  qel_sockaddr_t s1 = sa_of("fe80::1%1#53"), s2 = sa_of("fe80::1%2#53"), s0 = sa_of("fe80::1#53");
  EXPECT_FALSE(qel_sockaddr_equal(&s1, &s2));
  EXPECT_FALSE(qel_sockaddr_equal(&s1, &s0));
  EXPECT_FALSE(qel_sockaddr_compare(&s1, &s2, 15));
  EXPECT_TRUE(qel_sockaddr_compare(&s1, &s0, 15));
  EXPECT_TRUE(qel_sockaddr_hasscope(&s1));
  EXPECT_FALSE(qel_sockaddr_hasscope(&s0));
  // Being link-local follows from the fe80 prefix alone; s0 has no scope and still counts.
  EXPECT_TRUE(qel_sockaddr_islinklocal(&s0));

  // IPv4 and IPv4-mapped IPv6 are different addresses.
  qel_sockaddr_t m;
  // The IPv4 address goes in as it lies in the sockaddr, in network order, but the port is given
  // in host order, as it is for setport and getport below.
  qel_sockaddr_v6fromin(&m, &a.type.sin.sin_addr, 53);
  EXPECT_EQ(fmt(m), "::ffff:192.0.2.1#53");
  EXPECT_FALSE(qel_sockaddr_equal(&a, &m));
  EXPECT_EQ(qel_sockaddr_pf(&a), PF_INET);
  EXPECT_EQ(qel_sockaddr_pf(&m), PF_INET6);

  qel_sockaddr_setport(&m, 853);
  EXPECT_EQ(qel_sockaddr_getport(&m), 853);
  // The length follows the address family, so the mapped address has the IPv6 size although it
  // carries an IPv4 address.
  EXPECT_EQ(m.length, sizeof(struct sockaddr_in6));
  EXPECT_EQ(a.length, sizeof(struct sockaddr_in));
}

TEST(Sockaddr, WildcardsMulticastPathsAndOsForms) {
  qel_sockaddr_t any, any6, pf;
  qel_sockaddr_any(&any);
  qel_sockaddr_any6(&any6);
  EXPECT_EQ(fmt(any), "0.0.0.0#0");
  EXPECT_EQ(fmt(any6), "::#0");
  EXPECT_TRUE(qel_sockaddr_isany(&any));
  EXPECT_TRUE(qel_sockaddr_isany(&any6));
  qel_sockaddr_anyofpf(&pf, PF_INET6);
  EXPECT_TRUE(qel_sockaddr_equal(&pf, &any6));

  qel_sockaddr_t mc = sa_of("224.0.0.251#5353"), mc6 = sa_of("ff02::fb#5353"), uc = sa_of("10.1.1.1");
  EXPECT_TRUE(qel_sockaddr_ismulticast(&mc));
  EXPECT_TRUE(qel_sockaddr_ismulticast(&mc6));
  EXPECT_FALSE(qel_sockaddr_ismulticast(&uc));
  qel_sockaddr_t ex = sa_of("240.0.0.1");
  EXPECT_TRUE(qel_sockaddr_isexperimental(&ex));
  EXPECT_FALSE(qel_sockaddr_isexperimental(&uc));

  // A path address has no port, so its text is the bare path without "#0" and getport gives 0. Two
  // addresses made separately from one path are equal.
  qel_sockaddr_t un, un2;
  ASSERT_EQ(qel_sockaddr_frompath(&un, "/run/tarn/control"), QEL_R_SUCCESS);
  EXPECT_EQ(fmt(un), "/run/tarn/control");
  EXPECT_EQ(qel_sockaddr_pf(&un), PF_UNIX);
  EXPECT_EQ(qel_sockaddr_getport(&un), 0);
  ASSERT_EQ(qel_sockaddr_frompath(&un2, "/run/tarn/control"), QEL_R_SUCCESS);
  EXPECT_TRUE(qel_sockaddr_equal(&un, &un2));
  // 200 characters do not fit the path field of a sockaddr_un (108 bytes on Linux), and this must
  // be reported rather than cut short.
  std::string toolong(200, 'x');
  EXPECT_EQ(qel_sockaddr_frompath(&un, toolong.c_str()), QEL_R_NOSPACE);

  // From what the system hands back.
  struct sockaddr_in sin {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(99);
  sin.sin_addr.s_addr = htonl(0x7f000001);
  qel_sockaddr_t os;
  ASSERT_EQ(qel_sockaddr_fromsockaddr(&os, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), QEL_R_SUCCESS);
  EXPECT_EQ(fmt(os), "127.0.0.1#99");
  // The family is valid here, but 4 bytes are fewer than a sockaddr_in, so the given length alone
  // causes the refusal. The next case has the right length and a family that is not handled.
  EXPECT_EQ(qel_sockaddr_fromsockaddr(&os, reinterpret_cast<sockaddr *>(&sin), 4), QEL_R_RANGE);
  sin.sin_family = AF_APPLETALK;
  EXPECT_EQ(qel_sockaddr_fromsockaddr(&os, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)),
            QEL_R_FAMILYNOSUPPORT);
}

TEST(Sockaddr, TotextAppendsOrReportsNoSpace) {
  qel_sockaddr_t sa = sa_of("192.0.2.1#53");
  unsigned char mem[12];
  qel_buffer_t b;
  qel_buffer_init(&b, mem, sizeof(mem));
  ASSERT_EQ(qel_sockaddr_totext(&sa, &b), QEL_R_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(mem), qel_buffer_usedlength(&b)), "192.0.2.1#53");
  EXPECT_EQ(qel_sockaddr_totext(&sa, &b), QEL_R_NOSPACE);
  EXPECT_EQ(qel_buffer_usedlength(&b), 12u);
}

TEST(Netaddr, TextPrefixesAndMasks) {
  EXPECT_EQ(fmt(na_of("10.0.0.1")), "10.0.0.1");
  EXPECT_EQ(fmt(na_of("fe80::1%3")), "fe80::1%3");
  qel_netaddr_t bad;
  // A network address has no port, so the "#53" that a socket address accepts makes this text
  // malformed.
  EXPECT_EQ(qel_netaddr_fromtext(&bad, "10.0.0.1#53"), QEL_R_BADADDRESSFORM);
  EXPECT_EQ(qel_netaddr_fromtext(&bad, "10.0.0"), QEL_R_BADADDRESSFORM);

  struct {
    const char *mask;
    qel_result_t r;
    unsigned int len;
  } masks[] = {
      {"255.255.255.0", QEL_R_SUCCESS, 24},
      {"255.255.255.255", QEL_R_SUCCESS, 32},
      {"0.0.0.0", QEL_R_SUCCESS, 0},
      {"255.255.254.0", QEL_R_SUCCESS, 23},
      {"255.0.255.0", QEL_R_MASKNONCONTIG, 0},
      {"255.255.255.1", QEL_R_MASKNONCONTIG, 0},
      {"ffff:ffff:ffff:ffff::", QEL_R_SUCCESS, 64},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", QEL_R_SUCCESS, 128},
      {"ffff::1", QEL_R_MASKNONCONTIG, 0},
  };
  for (const auto &m : masks) {
    // 999 is no possible prefix length, so a call that reports success without setting len is
    // caught. The table's length is compared only on success; the 0 beside each failing mask is a
    // filler.
    unsigned int len = 999;
    qel_netaddr_t na = na_of(m.mask);
    EXPECT_EQ(qel_netaddr_masktoprefixlen(&na, &len), m.r) << m.mask;
    if (m.r == QEL_R_SUCCESS) {
      EXPECT_EQ(len, m.len) << m.mask;
    }
  }

  // prefixok asks whether the bits after the prefix are zero: .0 passes at 24, .77 does not, and
  // at 32 no bits are left to check. 33 is more than an IPv4 address has, which is a different
  // error.
  qel_netaddr_t a = na_of("192.168.1.0"), b = na_of("192.168.1.77"), c = na_of("192.168.2.1");
  EXPECT_EQ(qel_netaddr_prefixok(&a, 24), QEL_R_SUCCESS);
  EXPECT_EQ(qel_netaddr_prefixok(&b, 24), QEL_R_FAILURE);
  EXPECT_EQ(qel_netaddr_prefixok(&b, 32), QEL_R_SUCCESS);
  EXPECT_EQ(qel_netaddr_prefixok(&b, 33), QEL_R_RANGE);
  EXPECT_TRUE(qel_netaddr_eqprefix(&a, &b, 24));
  EXPECT_FALSE(qel_netaddr_eqprefix(&a, &c, 24));
  // The third octets 1 and 2 share their top six bits, so the networks agree up to 16 + 6 = 22
  // bits but not at 24. Length 0 matches any two addresses of one family.
  EXPECT_TRUE(qel_netaddr_eqprefix(&a, &c, 22));
  EXPECT_TRUE(qel_netaddr_eqprefix(&a, &c, 0));
  qel_netaddr_t six = na_of("2001:db8::1");
  EXPECT_FALSE(qel_netaddr_eqprefix(&a, &six, 0));  // families differ

  qel_netaddr_t m = na_of("::ffff:10.1.2.3"), v4;
  qel_netaddr_fromv4mapped(&v4, &m);
  EXPECT_EQ(v4.family, unsigned(AF_INET));
  EXPECT_EQ(fmt(v4), "10.1.2.3");
  // The assignment inside the call yields v4 itself, so its address can be taken. On the next line
  // v4 holds an IPv6 address despite its name.
  EXPECT_TRUE(qel_netaddr_isloopback(&(v4 = na_of("127.8.8.8"))));
  EXPECT_TRUE(qel_netaddr_issitelocal(&(v4 = na_of("fec0::1"))));
}

TEST(Netaddr, SockaddrConversionKeepsZoneDropsPort) {
  qel_sockaddr_t sa = sa_of("fe80::5%9#853");
  qel_netaddr_t na;
  qel_netaddr_fromsockaddr(&na, &sa);
  EXPECT_EQ(fmt(na), "fe80::5%9");
  EXPECT_EQ(qel_netaddr_getzone(&na), 9u);
  qel_sockaddr_t back;
  // The port was lost on the way to the network address and is supplied again here; the zone must
  // have survived by itself for the two to be equal.
  qel_sockaddr_fromnetaddr(&back, &na, 853);
  EXPECT_TRUE(qel_sockaddr_equal(&sa, &back));
  qel_netaddr_t nozone = na;
  qel_netaddr_setzone(&nozone, 0);
  EXPECT_FALSE(qel_netaddr_equal(&na, &nozone));
  EXPECT_TRUE(qel_netaddr_eqprefix(&na, &nozone, 128));  // a missing zone matches any

  unsigned char mem[5];
  qel_buffer_t b;
  qel_buffer_init(&b, mem, sizeof(mem));
  qel_netaddr_t n4 = na_of("10.0.0.1");
  EXPECT_EQ(qel_netaddr_totext(&n4, &b), QEL_R_NOSPACE);
  EXPECT_EQ(qel_buffer_usedlength(&b), 0u);

  qel_netaddr_t path;
  ASSERT_EQ(qel_netaddr_frompath(&path, "/tmp/sock"), QEL_R_SUCCESS);
  EXPECT_EQ(fmt(path), "/tmp/sock");
}

TEST(Net, PtonAtonTable) {
  struct {
    const char *text;
    int v4, v6, aton;
    uint32_t aton_value;
  } cases[] = {
      {"192.0.2.1", 1, 0, 1, 0xc0000201},
      {"10", 0, 0, 1, 10},
      {"10.1", 0, 0, 1, 0x0a000001},
      {"10.1.2", 0, 0, 1, 0x0a010002},
      {"0x7f.1", 0, 0, 1, 0x7f000001},
      {"010.0.0.1", 0, 0, 1, 0x08000001},
      {"08.0.0.1", 0, 0, 0, 0},
      {"256.0.0.1", 0, 0, 0, 0},
      {"1.2.3.4.5", 0, 0, 0, 0},
      {"1.2.3.4 ", 0, 0, 0, 0},
      {"1..2", 0, 0, 0, 0},
      {"", 0, 0, 0, 0},
      {"0x", 0, 0, 0, 0},
      {"4294967296", 0, 0, 0, 0},
      {"mail.example.", 0, 0, 0, 0},
      {"::1", 0, 1, 0, 0},
      {"2001:db8::", 0, 1, 0, 0},
      {"fe80::1%1", 0, 0, 0, 0},
  };
  // pton takes only the full dotted quad or plain IPv6 without a zone. aton also takes fewer
  // parts, the last one filling the remaining bytes: "10.1.2" is 10, 1 and a 16-bit 2, or
  // 0x0a010002. A leading 0x means hex and a leading 0 octal, so "010" is 8 and "08" is invalid.
  // 4294967296 is 2^32, one too many.
  for (const auto &c : cases) {
    unsigned char buf[16];
    EXPECT_EQ(qel_net_pton(AF_INET, c.text, buf), c.v4) << c.text;
    EXPECT_EQ(qel_net_pton(AF_INET6, c.text, buf), c.v6) << c.text;
    struct in_addr in;
    EXPECT_EQ(qel_net_aton(c.text, &in), c.aton) << c.text;
    if (c.aton == 1) {
      EXPECT_EQ(ntohl(in.s_addr), c.aton_value) << c.text;
    }
  }
  unsigned char buf[16];
  // An unknown family gives -1, distinct from the 0 for text that does not parse.
  EXPECT_EQ(qel_net_pton(AF_UNIX, "x", buf), -1);
}

TEST(Net, ProbesDisableAndPortRange) {
  // This machine runs the tests on 127.0.0.1, so IPv4 must work.
  ASSERT_EQ(qel_net_probeipv4(), QEL_R_SUCCESS);
  EXPECT_EQ(qel_net_probeunix(), QEL_R_SUCCESS);
  // The switches take no handle and so act on the whole process; each disable here is paired with
  // an enable, or later tests in the same run would find the family off.
  qel_net_disableipv4();
  EXPECT_EQ(qel_net_probeipv4(), QEL_R_DISABLED);
  qel_net_enableipv4();
  EXPECT_EQ(qel_net_probeipv4(), QEL_R_SUCCESS);
  // Whether IPv6 works depends on the machine, so the first answer is kept and must come back
  // after the enable, whatever it was.
  qel_result_t v6 = qel_net_probeipv6();
  qel_net_disableipv6();
  EXPECT_EQ(qel_net_probeipv6(), QEL_R_DISABLED);
  EXPECT_EQ(qel_net_probe_ipv6only(), QEL_R_DISABLED);
  qel_net_enableipv6();
  EXPECT_EQ(qel_net_probeipv6(), v6);
  if (v6 == QEL_R_SUCCESS) {
    EXPECT_EQ(qel_net_probe_ipv6only(), QEL_R_SUCCESS);
  }

  // Both start at 0, so a call that succeeds without filling them in fails the check on lo.
  in_port_t lo = 0, hi = 0;
  ASSERT_EQ(qel_net_getudpportrange(AF_INET, &lo, &hi), QEL_R_SUCCESS);
  EXPECT_GT(lo, 0);
  EXPECT_LE(lo, hi);
}

TEST(Portset, AddRemoveRanges) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  qel_portset_t *ps = nullptr;
  ASSERT_EQ(qel_portset_create(mctx, &ps), QEL_R_SUCCESS);
  EXPECT_EQ(qel_portset_nports(ps), 0u);
  qel_portset_addrange(ps, 1024, 65535);
  // Both ends are included: 65535 - 1024 + 1 = 64512.
  EXPECT_EQ(qel_portset_nports(ps), 64512u);
  EXPECT_TRUE(qel_portset_isset(ps, 65535));
  EXPECT_FALSE(qel_portset_isset(ps, 1023));
  qel_portset_removerange(ps, 2000, 1990);  // reversed
  EXPECT_FALSE(qel_portset_isset(ps, 1995));
  // Reversed bounds name the same range, 1990 to 2000 with both ends, which is 11 ports.
  EXPECT_EQ(qel_portset_nports(ps), 64512u - 11);
  qel_portset_remove(ps, 65535);
  qel_portset_add(ps, 0);
  qel_portset_add(ps, 0);
  EXPECT_TRUE(qel_portset_isset(ps, 0));
  // Removing 65535 takes one port away and adding 0 puts one back; the second add of 0 must not
  // count again, so the total is unchanged.
  EXPECT_EQ(qel_portset_nports(ps), 64512u - 11);
  // The set goes before the memory context it was created from, and destroying it clears the
  // caller's pointer.
  qel_portset_destroy(mctx, &ps);
  EXPECT_EQ(ps, nullptr);
  qel_mem_destroy(&mctx);
}

TEST(Interfaceiter, FindsLoopback) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  qel_interfaceiter_t *it = nullptr;
  ASSERT_EQ(qel_interfaceiter_create(mctx, &it), QEL_R_SUCCESS);
  bool loopback = false;
  int n = 0;
  for (qel_result_t r = qel_interfaceiter_first(it); r == QEL_R_SUCCESS; r = qel_interfaceiter_next(it)) {
    qel_interface_t ifd;
    ASSERT_EQ(qel_interfaceiter_current(it, &ifd), QEL_R_SUCCESS);
    // An entry's address and netmask must both be of the family it reports; masktoprefixlen below
    // relies on that for the mask.
    EXPECT_EQ(ifd.af, ifd.address.family);
    EXPECT_EQ(ifd.netmask.family, ifd.af);
    if (ifd.af == AF_INET && fmt(ifd.address) == "127.0.0.1") {
      loopback = true;
      EXPECT_NE(ifd.flags & QEL_INTERFACE_F_LOOPBACK, 0u);
      unsigned int len = 0;
      EXPECT_EQ(qel_netaddr_masktoprefixlen(&ifd.netmask, &len), QEL_R_SUCCESS);
      EXPECT_EQ(len, 8u);
    }
    // Bounds the loop, so an iterator that never reaches its end fails the test instead of hanging
    // it.
    ASSERT_LT(++n, 10000);
  }
  EXPECT_TRUE(loopback);
  qel_interface_t ifd;
  // Past the end the iterator stays there: both current and a further next keep answering NOMORE.
  EXPECT_EQ(qel_interfaceiter_current(it, &ifd), QEL_R_NOMORE);
  EXPECT_EQ(qel_interfaceiter_next(it), QEL_R_NOMORE);
  qel_interfaceiter_destroy(&it);
  EXPECT_EQ(it, nullptr);
  qel_mem_destroy(&mctx);
}

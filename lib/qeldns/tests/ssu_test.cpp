// Update-policy rules: one row per match type, rule order, types, and the
// external checker against a local socket.

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/ssu.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// These are the numeric record types that rules and checks pass. In a rule's type list, ANY stands
// for every type, SOA included, while an empty list is narrower.
constexpr dns_rdatatype_t A = 1, NS = 2, SOA = 6, TXT = 16, AAAA = 28, ANY = 255;

// The name is set up from fixed, in the same object, so the pointer is good only while the object
// lives, and a copy would still point into the original.
struct name_of {
  dns_fixedname_t fixed;
  dns_name_t *name;
  explicit name_of(const char *text) {
    name = dns_fixedname_initname(&fixed);
    EXPECT_EQ(dns_name_fromstring(name, text, 0, nullptr), QEL_R_SUCCESS) << text;
  }
};

qel_netaddr_t addr(const char *text) {
  qel_netaddr_t na;
  struct in6_addr in6;
  struct in_addr in;
  if (inet_pton(AF_INET6, text, &in6) == 1) {
    qel_netaddr_fromin6(&na, &in6);
  } else {
    EXPECT_EQ(inet_pton(AF_INET, text, &in), 1);
    qel_netaddr_fromin(&na, &in);
  }
  return na;
}

// Each test gets its own memory context and an empty table. The table is allocated from the
// context, so it has to be detached before the context is destroyed.
struct ssu_test : ::testing::Test {
  qel_mem_t *mctx = nullptr;
  dns_ssutable_t *table = nullptr;
  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    ASSERT_EQ(dns_ssutable_create(mctx, &table), QEL_R_SUCCESS);
  }
  void TearDown() override {
    dns_ssutable_detach(&table);
    qel_mem_destroy(&mctx);
  }
  // Adds to whichever table the member currently points at. A failed ASSERT here returns from this
  // helper only, and the calling test carries on. Without types, the rule gets a count of zero.
  void rule(bool grant, const char *identity, unsigned int type, const char *name,
            std::initializer_list<dns_rdatatype_t> types = {}) {
    std::vector<dns_rdatatype_t> t(types);
    ASSERT_EQ(dns_ssutable_addrule(table, grant, name_of(identity).name, type, name_of(name).name,
                                   (unsigned int)t.size(), t.data()),
              QEL_R_SUCCESS);
  }
  // A null signer stands for an unsigned update and a null tcp for one with no TCP source address;
  // both reach the rules as null pointers. The names and the address are locals so that they
  // outlive the call, and emplace builds the signer's name in place because a name_of must not be
  // copied.
  bool check(const char *signer, const char *owner, const char *tcp, dns_rdatatype_t type) {
    name_of o(owner);
    std::optional<name_of> s;
    if (signer != nullptr)
      s.emplace(signer);
    qel_netaddr_t na;
    if (tcp != nullptr)
      na = addr(tcp);
    return dns_ssutable_checkrules(table, s ? s->name : nullptr, o.name, tcp ? &na : nullptr, type, nullptr);
  }
};

struct match_case {
  unsigned int matchtype;
  const char *identity, *name;
  const char *signer, *owner, *tcp;
  dns_rdatatype_t type;
  bool expect;
};

TEST_F(ssu_test, each_match_type) {
  const char *v4rev = "1.2.0.192.in-addr.arpa.";
  const char *v6rev = "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.";
  // 6to4 /48 of 192.0.2.1: 2002:c000:0201::/48.
  const char *sixtofour = "1.0.2.0.0.0.0.c.2.0.0.2.ip6.arpa.";
  // Types 3 to 5 compare the owner with the signer: 3 accepts only the signer's own name, 4 also
  // the names below it, 5 only those below. Type 11 accepts either the embedded IPv4 address or an
  // IPv6 source inside the same /48.
  const match_case cases[] = {
      {0, "key.", "www.example.", "key.", "www.example.", nullptr, A, true},
      {0, "key.", "www.example.", "key.", "a.www.example.", nullptr, A, false},
      {0, "key.", "www.example.", nullptr, "www.example.", nullptr, A, false},  // unsigned
      {0, "key.", "www.example.", "other.", "www.example.", nullptr, A, false},
      {0, "*.keys.", "www.example.", "k1.keys.", "www.example.", nullptr, A, true},
      {0, "*.keys.", "www.example.", "keys.", "www.example.", nullptr, A, false},
      {0, "*.", "www.example.", "anything.", "www.example.", nullptr, A, true},
      {1, "key.", "example.", "key.", "example.", nullptr, A, true},
      {1, "key.", "example.", "key.", "a.b.example.", nullptr, A, true},
      {1, "key.", "example.", "key.", "example.net.", nullptr, A, false},
      {2, "key.", "*.example.", "key.", "a.example.", nullptr, A, true},
      {2, "key.", "*.example.", "key.", "example.", nullptr, A, false},
      {2, "key.", "plain.example.", "key.", "plain.example.", nullptr, A, true},
      {2, "key.", "plain.example.", "key.", "a.plain.example.", nullptr, A, false},
      {3, "*.", "example.", "host.example.", "host.example.", nullptr, A, true},
      {3, "*.", "example.", "host.example.", "a.host.example.", nullptr, A, false},
      {4, "*.", "example.", "host.example.", "a.host.example.", nullptr, A, true},
      {4, "*.", "example.", "host.example.", "host.example.", nullptr, A, true},
      {5, "*.", "example.", "host.example.", "host.example.", nullptr, A, false},
      {5, "*.", "example.", "host.example.", "a.host.example.", nullptr, A, true},
      {6, "*.", "example.", "host.example.", "host.example.", nullptr, A, false},
      {7, "*.", "example.", "host.example.", "host.example.", nullptr, A, false},
      {8, "*.", "example.", "host.example.", "host.example.", nullptr, A, false},
      {9, "*.", "example.", "host.example.", "host.example.", nullptr, A, false},
      {10, "x.", "in-addr.arpa.", nullptr, v4rev, "192.0.2.1", 12, true},
      {10, "x.", "in-addr.arpa.", nullptr, v4rev, nullptr, 12, false},  // not over TCP
      {10, "x.", "in-addr.arpa.", nullptr, v4rev, "192.0.2.2", 12, false},
      {10, "x.", "ip6.arpa.", nullptr, v6rev, "2001:db8::1", 12, true},
      {10, "x.", "example.", nullptr, v4rev, "192.0.2.1", 12, false},  // outside the rule name
      {11, "x.", "ip6.arpa.", nullptr, sixtofour, "192.0.2.1", A, true},
      {11, "x.", "ip6.arpa.", nullptr, sixtofour, "2002:c000:201:5::1", A, true},
      {11, "x.", "ip6.arpa.", nullptr, sixtofour, "2001:db8::1", A, false},
      {11, "x.", "ip6.arpa.", nullptr, sixtofour, nullptr, A, false},
  };
  for (const auto &c : cases) {
    dns_ssutable_t *t = nullptr;
    ASSERT_EQ(dns_ssutable_create(mctx, &t), QEL_R_SUCCESS);
    // rule() and check() work on the member table, so each row swaps in its own, and no earlier
    // row's rule can decide a later one. Swapping back before the detach releases the row's table
    // and leaves the fixture's for TearDown.
    std::swap(t, table);
    rule(true, c.identity, c.matchtype, c.name);
    EXPECT_EQ(check(c.signer, c.owner, c.tcp, c.type), c.expect)
        << "type " << c.matchtype << " signer " << (c.signer ? c.signer : "-") << " owner " << c.owner;
    std::swap(t, table);
    dns_ssutable_detach(&t);
  }
}

TEST_F(ssu_test, first_matching_rule_decides_and_types) {
  // The order matters: a.secret.example. also lies under example., so with these two rules
  // exchanged the grant would decide first.
  rule(false, "key.", 1, "secret.example.");
  rule(true, "key.", 1, "example.");
  rule(true, "txt.", 1, "example.", {TXT});
  rule(true, "any.", 1, "example.", {ANY});
  EXPECT_FALSE(check("key.", "a.secret.example.", nullptr, A));
  EXPECT_TRUE(check("key.", "a.example.", nullptr, A));
  // An empty type list excludes SOA, NS and the DNSSEC types.
  EXPECT_FALSE(check("key.", "example.", nullptr, SOA));
  EXPECT_FALSE(check("key.", "example.", nullptr, NS));
  EXPECT_FALSE(check("key.", "example.", nullptr, 46));
  EXPECT_TRUE(check("txt.", "example.", nullptr, TXT));
  EXPECT_FALSE(check("txt.", "example.", nullptr, AAAA));
  EXPECT_TRUE(check("any.", "example.", nullptr, SOA));
  EXPECT_FALSE(check("nobody.", "example.", nullptr, A));  // no rule: deny
  EXPECT_EQ(dns_ssutable_addrule(table, true, name_of("k.").name, 13, name_of("x.").name, 0, nullptr),
            QEL_R_RANGE);
  // The four rules added above are counted; the one refused with QEL_R_RANGE left no entry.
  EXPECT_EQ(dns_ssutable_rulecount(table), 4u);
}

// A one-shot checker on a UNIX socket: reads the request, then answers `reply`
// (or nothing, or closes early).
struct external_server {
  std::string path;
  int fd = -1;
  std::thread thread;
  // The thread fills this before it replies, so the test compares it only in cases where a reply
  // was sent.
  std::string request;

  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor returns, even if accept has not been reached. The thread keeps this, so the
  // object must stay where it was built.
  external_server(std::string reply, bool silent) {
    char dir[] = "/tmp/ssuXXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    path = std::string(dir) + "/sock";
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    strcpy(sun.sun_path, path.c_str());
    EXPECT_EQ(bind(fd, (struct sockaddr *)&sun, sizeof(sun)), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    thread = std::thread([this, reply, silent] {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0)
        return;
      char buf[4096];
      ssize_t n;
      // The request opens with two 32-bit words in network order, the second being the body
      // length. The target starts at those 8 bytes and grows once they are in: a 37-byte body
      // makes it 45. End of stream or a read error also ends the loop.
      unsigned int need = 8;
      while (request.size() < need && (n = read(c, buf, sizeof(buf))) > 0) {
        request.append(buf, (size_t)n);
        if (request.size() >= 8)
          need = 8 + ntohl(*(const std::uint32_t *)(request.data() + 4));
      }
      if (silent)
        usleep(1500 * 1000);
      else if (write(c, reply.data(), reply.size()) < 0)
        ADD_FAILURE();
      close(c);
    });
  }
  // The join comes first because the thread still uses the descriptor and the request. It waits
  // for accept to return, so each server needs one check that connects. The socket file goes
  // before its directory, since rmdir removes only empty ones.
  ~external_server() {
    thread.join();
    close(fd);
    unlink(path.c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
  }
};

// Builds one 32-bit word in network order. The explicit length keeps the zero bytes: 1 becomes 0,
// 0, 0, 1. The test also uses it for the request's header.
std::string answer(std::uint32_t v) {
  v = htonl(v);
  return std::string((const char *)&v, 4);
}

// Only a full four-byte reply of 1 grants. The values 0 and 7, a single byte followed by a close,
// and silence all deny.
TEST_F(ssu_test, external_checker) {
  struct {
    std::string reply;
    bool silent;
    bool expect;
  } cases[] = {{answer(1), false, true}, {answer(0), false, false}, {answer(7), false, false},
               {"\1", false, false},     {"", true, false}};
  for (auto &c : cases) {
    external_server server(c.reply, c.silent);
    dns_ssutable_t *t = nullptr;
    ASSERT_EQ(dns_ssutable_create(mctx, &t), QEL_R_SUCCESS);
    std::swap(t, table);
    std::string identity = "local:" + server.path + ".";
    rule(true, identity.c_str(), 12, "example.");
    EXPECT_EQ(check("key.example.", "www.example.", "192.0.2.1", A), c.expect);
    std::swap(t, table);
    dns_ssutable_detach(&t);
    if (c.silent)
      continue;
    // The NULs are appended as characters because a C string literal would stop at the first one.
    // The names carry no final dot. Here the body is 12 + 12 + 10 + 2 + 1 = 37 bytes, which the
    // second header word must state.
    std::string body = std::string("key.example") + '\0' + "www.example" + '\0' + "192.0.2.1" + '\0' + "A" + '\0' + '\0';
    EXPECT_EQ(server.request, answer(1) + answer((std::uint32_t)body.size()) + body);
  }
  // No socket at all, and an owner outside the rule name (the socket is not asked).
  rule(true, "local:/nonexistent/socket.", 12, "example.");
  // This uses the fixture's own table, restored by the swaps and holding just the rule above. A
  // checker that cannot be reached denies.
  EXPECT_FALSE(check(nullptr, "www.example.", nullptr, A));
}

}  // namespace

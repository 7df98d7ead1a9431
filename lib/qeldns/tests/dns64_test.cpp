// DNS64 entries: RFC 6052 synthesis for every prefix length, suffixes, which
// requests an entry serves, the exclusion of AAAA records, and list order.
#include <dns/acl.h>
#include <dns/dns64.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdatatype.h>
#include <dns/view.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Tries IPv4 first, then IPv6. Text that is neither records a non-fatal failure and returns the
// zeroed address, so the calling test runs on and reports which string was bad.
qel_netaddr_t addr(const char *text) {
  qel_netaddr_t na;
  std::memset(&na, 0, sizeof(na));
  struct in_addr in;
  struct in6_addr in6;
  if (inet_pton(AF_INET, text, &in) == 1)
    qel_netaddr_fromin(&na, &in);
  else if (inet_pton(AF_INET6, text, &in6) == 1)
    qel_netaddr_fromin6(&na, &in6);
  else
    ADD_FAILURE() << text;
  return na;
}

// Reads 16 bytes and returns the shortened form inet_ntop gives, so the expected strings in the
// tables must be written in that form too.
std::string v6text(const unsigned char *b) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, b, buf, sizeof(buf));
  return buf;
}

// Owns what its helpers create: acl() and entry() hand out raw pointers that stay valid until
// TearDown, and tests must not free them.
class Dns64Test : public ::testing::Test {
 protected:
  qel_mem_t *mctx = nullptr;
  dns_aclenv_t env{};
  std::vector<dns_acl_t *> acls;
  std::vector<dns_dns64_t *> entries;
  qel_netaddr_t client = addr("127.0.0.2");

  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    ASSERT_EQ(dns_aclenv_init(mctx, &env), QEL_R_SUCCESS);
  }
  // Entries go before the ACLs they were created with, and the memory context goes last because
  // everything else was allocated from it.
  void TearDown() override {
    for (dns_dns64_t *e : entries) dns_dns64_destroy(&e);
    for (dns_acl_t *a : acls) dns_acl_detach(&a);
    dns_aclenv_destroy(&env);
    qel_mem_destroy(&mctx);
  }
  // "a/len" elements, "!" negates, "any".
  dns_acl_t *acl(std::initializer_list<std::string> elements) {
    dns_acl_t *a = nullptr;
    EXPECT_EQ(dns_acl_create(mctx, 0, &a), QEL_R_SUCCESS);
    // Stored before any element is added, so TearDown detaches the list even when an element is
    // refused.
    acls.push_back(a);
    for (std::string text : elements) {
      // The sign is stripped here and passed on to both kinds of element, so "!any" becomes a
      // negated "any".
      bool neg = text[0] == '!';
      if (neg) text = text.substr(1);
      if (text == "any") {
        EXPECT_EQ(dns_acl_addany(a, neg), QEL_R_SUCCESS);
        continue;
      }
      auto slash = text.find('/');
      unsigned int len = slash == std::string::npos ? (text.find(':') == std::string::npos ? 32 : 128)
                                                    : (unsigned int)std::stoul(text.substr(slash + 1));
      // With no slash, find gave npos and substr(0, npos) is the whole text.
      qel_netaddr_t na = addr(text.substr(0, slash).c_str());
      EXPECT_EQ(dns_acl_addprefix(a, &na, len, neg), QEL_R_SUCCESS);
    }
    return a;
  }
  // Creates an entry and leaves its destruction to TearDown. A refused create is a non-fatal
  // failure and returns null, so tests of refusals call dns_dns64_create themselves.
  dns_dns64_t *entry(const char *prefix, unsigned int len, const char *suffix = nullptr, dns_acl_t *clients = nullptr,
                     dns_acl_t *mapped = nullptr, dns_acl_t *excluded = nullptr, unsigned int flags = 0) {
    qel_netaddr_t p = addr(prefix), s;
    // Filled only when there is a suffix; otherwise the create call gets a null pointer instead of
    // s.
    if (suffix != nullptr) s = addr(suffix);
    dns_dns64_t *e = nullptr;
    EXPECT_EQ(dns_dns64_create(mctx, &p, len, suffix != nullptr ? &s : nullptr, clients, mapped, excluded, flags, &e),
              QEL_R_SUCCESS);
    if (e != nullptr) entries.push_back(e);
    return e;
  }
  // The synthesized address, or "" when the entry does not apply.
  std::string synth(const dns_dns64_t *e, const char *v4, unsigned int flags = 0, const qel_netaddr_t *from = nullptr) {
    struct in_addr in;
    EXPECT_EQ(inet_pton(AF_INET, v4, &in), 1);
    unsigned char out[16];
    // s_addr is in network order, so its bytes are the four octets as written. The bytes in out
    // are read only after the call returned true.
    if (!dns_dns64_aaaafroma(e, from != nullptr ? from : &client, nullptr, &env, flags,
                             reinterpret_cast<unsigned char *>(&in.s_addr), out))
      return "";
    return v6text(out);
  }
};

TEST_F(Dns64Test, Rfc6052Table) {
  struct row {
    const char *prefix;
    unsigned int len;
    const char *v4;
    const char *expect;
  };
  const row rows[] = {
      {"2001:db8::", 32, "192.0.2.33", "2001:db8:c000:221::"},
      {"2001:db8:100::", 40, "192.0.2.33", "2001:db8:1c0:2:21::"},
      {"2001:db8:122::", 48, "192.0.2.33", "2001:db8:122:c000:2:2100::"},
      {"2001:db8:122:300::", 56, "192.0.2.33", "2001:db8:122:3c0:0:221::"},
      {"2001:db8:122:344::", 64, "192.0.2.33", "2001:db8:122:344:c0:2:2100:0"},
      {"2001:db8:122:344::", 96, "192.0.2.33", "2001:db8:122:344::c000:221"},
      {"64:ff9b::", 96, "192.0.2.33", "64:ff9b::c000:221"},
      {"64:ff9b::", 96, "192.0.2.1", "64:ff9b::c000:201"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.prefix) + "/" + std::to_string(r.len));
    EXPECT_EQ(synth(entry(r.prefix, r.len), r.v4), r.expect);
  }
}

TEST_F(Dns64Test, SuffixFillsTheBytesAfterTheIPv4Address) {
  struct row {
    const char *prefix;
    unsigned int len;
    const char *suffix;
    const char *expect;
  };
  // Suffixes are written as whole addresses, and only the bytes behind the IPv4 octets count. In
  // the /48 row the octets end in byte 10 (21) and the suffix supplies byte 11 (ab), giving the
  // group 21ab.
  const row rows[] = {
      {"2001:db8::", 32, "::ab:0:0:cd", "2001:db8:c000:221:ab::cd"},
      {"2001:db8:100::", 40, "::ab:0:cd", "2001:db8:1c0:2:21:ab:0:cd"},
      {"2001:db8:122::", 48, "::ab:0:cd", "2001:db8:122:c000:2:21ab:0:cd"},
      {"2001:db8:122:300::", 56, "::ab:cd", "2001:db8:122:3c0:0:221:ab:cd"},
      {"2001:db8:122:344::", 64, "::ab", "2001:db8:122:344:c0:2:2100:ab"},
      // A /96 leaves no room for a suffix.
      {"2001:db8:122:344::", 96, "::ab", "2001:db8:122:344::c000:221"},
      // Bits 64-71 stay zero whatever the suffix holds there.
      {"2001:db8::", 32, "::ff00:0:0:0", "2001:db8:c000:221::"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(r.len) + " " + r.suffix);
    EXPECT_EQ(synth(entry(r.prefix, r.len, r.suffix), "192.0.2.33"), r.expect);
  }
  // Another address with the same suffix: octet 01 in byte 12 makes the group 100 instead of 2100,
  // and the ab behind it is unchanged.
  EXPECT_EQ(synth(entry("2001:db8:122:344::", 64, "::ab"), "192.0.2.1"), "2001:db8:122:344:c0:2:100:ab");
}

TEST_F(Dns64Test, CreateRefusesWhatRfc6052DoesNotDefine) {
  qel_netaddr_t p6 = addr("64:ff9b::"), p4 = addr("192.0.2.0"), s4 = addr("0.0.0.1");
  dns_dns64_t *e = nullptr;
  // None of these is one of the six lengths 32, 40, 48, 56, 64 and 96. 33 and 80 lie between valid
  // ones, so a plain range check would not do.
  for (unsigned int len : {0u, 24u, 33u, 80u, 128u})
    EXPECT_EQ(dns_dns64_create(mctx, &p6, len, nullptr, nullptr, nullptr, nullptr, 0, &e), QEL_R_RANGE);
  // An IPv4 prefix fails with the range code even at a valid length, while an IPv4 suffix has a
  // different code, QEL_R_FAILURE.
  EXPECT_EQ(dns_dns64_create(mctx, &p4, 96, nullptr, nullptr, nullptr, nullptr, 0, &e), QEL_R_RANGE);
  EXPECT_EQ(dns_dns64_create(mctx, &p6, 96, &s4, nullptr, nullptr, nullptr, 0, &e), QEL_R_FAILURE);
  // The same pointer went through every refused call, so null here shows that none of them stored
  // an entry and nothing needs destroying.
  EXPECT_EQ(e, nullptr);
}

TEST_F(Dns64Test, WhenAnEntryApplies) {
  dns_acl_t *only2 = acl({"127.0.0.2"});
  dns_acl_t *not1 = acl({"!192.0.2.1", "any"});
  qel_netaddr_t other = addr("127.0.0.1");
  struct row {
    const char *what;
    dns_dns64_t *e;
    unsigned int reqflags;
    const qel_netaddr_t *from;
    const char *v4;
    bool applies;
  };
  // These entries share one prefix, so only their lists and flags can make the rows differ.
  // BREAK_DNSSEC and RECURSIVE_ONLY belong to an entry; DNSSEC and RECURSIVE describe a request
  // and are passed on each call.
  dns_dns64_t *plain = entry("64:ff9b::", 96);
  dns_dns64_t *clients = entry("64:ff9b::", 96, nullptr, only2);
  dns_dns64_t *recursive = entry("64:ff9b::", 96, nullptr, nullptr, nullptr, nullptr, DNS_DNS64_RECURSIVE_ONLY);
  dns_dns64_t *breaks = entry("64:ff9b::", 96, nullptr, nullptr, nullptr, nullptr, DNS_DNS64_BREAK_DNSSEC);
  dns_dns64_t *mapped = entry("64:ff9b::", 96, nullptr, nullptr, not1);
  const row rows[] = {
      {"no lists", plain, 0, nullptr, "192.0.2.1", true},
      {"signed data, no break-dnssec", plain, DNS_DNS64_DNSSEC, nullptr, "192.0.2.1", false},
      {"signed data, break-dnssec", breaks, DNS_DNS64_DNSSEC, nullptr, "192.0.2.1", true},
      {"unsigned data, break-dnssec", breaks, 0, nullptr, "192.0.2.1", true},
      {"client listed", clients, 0, nullptr, "192.0.2.1", true},
      {"client not listed", clients, 0, &other, "192.0.2.1", false},
      {"recursive-only, request may recurse", recursive, DNS_DNS64_RECURSIVE, nullptr, "192.0.2.1", true},
      {"recursive-only, request may not", recursive, 0, nullptr, "192.0.2.1", false},
      {"mapped refuses the address", mapped, 0, nullptr, "192.0.2.1", false},
      {"mapped takes the address", mapped, 0, nullptr, "192.0.2.2", true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // synth returns an empty string when the entry does not apply; the address itself is checked
    // in the table tests above.
    EXPECT_EQ(!synth(r.e, r.v4, r.reqflags, r.from).empty(), r.applies);
  }
}

// Adds a record set built by make(). The storage is a chain of members: the records point into
// data, the list links the records, and the set is made from the list, so all of it must outlive
// the set's use.
class Dns64AaaaokTest : public Dns64Test {
 protected:
  dns_rdatalist_t list;
  std::vector<dns_rdata_t> rdatas;
  std::vector<std::vector<unsigned char>> data;
  dns_rdataset_t set;

  // A set of AAAA records (or other lengths, as raw bytes for "len:N").
  void make(const std::vector<const char *> &records) {
    // Frees the bytes the previous records pointed to, so an earlier set has to be disassociated
    // before make() runs again.
    data.clear();
    for (const char *r : records) {
      if (std::strncmp(r, "len:", 4) == 0) {
        // Builds a vector of that many bytes, each 1: "len:4" gives four bytes, where an AAAA
        // record has 16.
        data.emplace_back(std::stoul(r + 4), 1);
      } else {
        qel_netaddr_t na = addr(r);
        data.emplace_back(na.type.in6.s6_addr, na.type.in6.s6_addr + 16);
      }
    }
    // Sized once, before any address is taken: the list links these elements by pointer, and
    // growing the vector later would move them.
    rdatas.assign(data.size(), dns_rdata_t{});
    dns_rdatalist_init(&list);
    list.rdclass = dns_rdataclass_in;
    list.type = dns_rdatatype_aaaa;
    list.ttl = 300;
    for (size_t i = 0; i < data.size(); i++) {
      dns_rdata_init(&rdatas[i]);
      rdatas[i].data = data[i].data();
      rdatas[i].length = (unsigned int)data[i].size();
      rdatas[i].rdclass = dns_rdataclass_in;
      rdatas[i].type = dns_rdatatype_aaaa;
      dns_rdatalist_append(&list, &rdatas[i]);
    }
    dns_rdataset_init(&set);
    ASSERT_EQ(dns_rdatalist_tordataset(&list, &set), QEL_R_SUCCESS);
  }
  void TearDown() override {
    // A test may have released the set already, hence the check. It reads set, which make()
    // initialises, so a test on this fixture has to call make().
    if (dns_rdataset_isassociated(&set)) dns_rdataset_disassociate(&set);
    Dns64Test::TearDown();
  }
};

TEST_F(Dns64AaaaokTest, ExclusionDecidesPerRecord) {
  dns_acl_t *bad = acl({"2001:db8:bad::/48"});
  struct row {
    const char *what;
    std::vector<const char *> records;
    dns_acl_t *exclude;
    bool usable;
    std::vector<bool> keep;
  };
  // One kept record is enough to make the set usable: in "some excluded" the first address is
  // inside 2001:db8:bad::/48 and the second is not, giving {false, true} and a usable set. A null
  // exclude list stands for the default one.
  const std::vector<row> rows = {
      {"all kept", {"2001:db8:1::1", "2001:db8:2::1"}, bad, true, {true, true}},
      {"some excluded", {"2001:db8:bad::1", "2001:db8:1::1"}, bad, true, {false, true}},
      {"all excluded", {"2001:db8:bad::1", "2001:db8:bad::2"}, bad, false, {false, false}},
      {"default exclude: IPv4-mapped", {"::ffff:192.0.2.7", "2001:db8:1::1"}, nullptr, true, {false, true}},
      {"default exclude: only IPv4-mapped", {"::ffff:192.0.2.7"}, nullptr, false, {false}},
      {"a record of 4 bytes", {"len:4", "2001:db8:1::1"}, bad, true, {false, true}},
      {"only a record of 4 bytes", {"len:4"}, bad, false, {false}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    make(r.records);
    dns_dns64_t *e = entry("64:ff9b::", 96, nullptr, nullptr, nullptr, r.exclude);
    // Starts as true, so a false seen below was written by the call. Four slots are enough for
    // these rows, which have at most two records.
    bool ok[4] = {true, true, true, true};
    EXPECT_EQ(dns_dns64_aaaaok(e, &client, nullptr, &env, 0, &set, ok, r.keep.size()), r.usable);
    for (size_t i = 0; i < r.keep.size(); i++) EXPECT_EQ(ok[i], r.keep[i]) << i;
    // Without an array the call gives only the overall answer, which must agree with the one
    // above.
    EXPECT_EQ(dns_dns64_aaaaok(e, &client, nullptr, &env, 0, &set, nullptr, 0), r.usable);
    dns_rdataset_disassociate(&set);
  }
}

TEST_F(Dns64AaaaokTest, FirstApplyingEntryDecides) {
  make({"2001:db8:bad::1"});
  dns_acl_t *bad = acl({"2001:db8:bad::/48"});
  dns_acl_t *nobody = acl({"!any"});
  // An entry for other clients is skipped; the next one excludes nothing.
  dns_dns64_t *first = entry("64:ff9b::", 96, nullptr, nobody, nullptr, bad);
  // The record in the set lies outside this exclusion but inside the first entry's, so the result
  // tells which entry decided. Neither entry has DNS_DNS64_BREAK_DNSSEC, which is why the last
  // call, for signed data, finds none that applies.
  dns_dns64_t *second = entry("2001:db8:64::", 48, nullptr, nullptr, nullptr, acl({"2001:db8:1::/48"}));
  // The second entry now belongs to the first one's list, so it leaves the fixture's vector and
  // TearDown calls destroy on the first alone.
  entries.pop_back();
  dns_dns64_append(&first, second);
  // Starts as false, so the true checked below must come from the call.
  bool ok[1] = {false};
  EXPECT_TRUE(dns_dns64_aaaaok(first, &client, nullptr, &env, 0, &set, ok, 1));
  EXPECT_TRUE(ok[0]);
  // No entry applies: every record is kept.
  EXPECT_TRUE(dns_dns64_aaaaok(first, &client, nullptr, &env, DNS_DNS64_DNSSEC, &set, ok, 1));
}

TEST_F(Dns64Test, ViewListKeepsConfigurationOrder) {
  dns_view_t *view = nullptr;
  ASSERT_EQ(dns_view_create(mctx, dns_rdataclass_in, "v", &view), QEL_R_SUCCESS);
  EXPECT_EQ(dns_dns64_first(view), nullptr);
  const char *prefixes[] = {"64:ff9b::", "2001:db8:64::", "2001:db8::"};
  const unsigned int lengths[] = {96, 48, 32};
  for (int i = 0; i < 3; i++) {
    qel_netaddr_t p = addr(prefixes[i]);
    dns_dns64_t *e = nullptr;
    // Not put in the fixture's entries: the view owns its list, and a second destroy in TearDown
    // would hit freed memory. The ACLs stay with the fixture.
    ASSERT_EQ(dns_dns64_create(mctx, &p, lengths[i], nullptr, acl({"any"}), nullptr, nullptr, 0, &e), QEL_R_SUCCESS);
    dns_dns64_append(&view->dns64, e);
  }
  std::vector<std::string> seen;
  // Each entry has its own prefix and length, so the synthesized address identifies it and the
  // sequence shows the list order.
  for (const dns_dns64_t *e = dns_dns64_first(view); e != nullptr; e = dns_dns64_next(e))
    seen.push_back(synth(e, "192.0.2.1"));
  EXPECT_EQ(seen, (std::vector<std::string>{"64:ff9b::c000:201", "2001:db8:64:c000:2:100::", "2001:db8:c000:201::"}));
  // The view's shutdown destroys the list (the memory context's leak check
  // would catch what it left).
  dns_view_detach(&view);
}

}  // namespace

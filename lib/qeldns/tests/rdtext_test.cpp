// Reading record text fast without changing what it reads: addresses against
// the C library's reader, the tokenizer reading a given-back token again,
// names written in place into their target, strings decoded in place.
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>

#include <cstring>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "../src/rdata/rdata_p.h"
#include "../src/rdata/textlex.h"

namespace {

// What inet_pton makes of the text (read as a C string, as it reads it).
bool libc_pton(int af, const std::string &text, unsigned char *out) {
  return inet_pton(af, text.c_str(), out) == 1;
}

void same_as_libc(const std::string &text) {
  unsigned char a[16], b[16];
  bool ours = dns_rd::parse_in4(text.data(), (unsigned int)text.size(), a);
  ASSERT_EQ(libc_pton(AF_INET, text, b), ours) << "IPv4 '" << text << "'";
  if (ours) ASSERT_EQ(0, std::memcmp(a, b, 4)) << text;
  ours = dns_rd::parse_in6(text.data(), (unsigned int)text.size(), a);
  ASSERT_EQ(libc_pton(AF_INET6, text, b), ours) << "IPv6 '" << text << "'";
  if (ours) ASSERT_EQ(0, std::memcmp(a, b, 16)) << text;
}

TEST(RdataText, AddressesAsTheCLibraryReadsThem) {
  const char *cases[] = {
      "", "0.0.0.0", "255.255.255.255", "256.1.1.1", "1.2.3", "1.2.3.4.", ".1.2.3", "1..2.3", "01.2.3.4",
      "0.00.1.1", "1.2.3.04", "1234.1.1.1", "1.2.3.4 ", "+1.2.3.4", "10.0.0.1", "192.0.2.255",
      "::", "::1", "1::", ":", ":::", "1:::2", "::1::", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8", "12345::",
      "ffff::FFFF", "g::", "1:2", ":1:2:3:4:5:6:7", "1:2:3:4:5:6:7:", "::ffff:1.2.3.4", "::1.2.3.4",
      "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:7:1.2.3.4", "1:2:3:4:5::1.2.3.4", "::1.2.3", "::1.2.3.4:5",
      "::01.2.3.4", "1.2.3.4::", "2001:db8::1:2", "2001:0db8:0000::00ff", "00000::",
  };
  for (const char *c : cases) same_as_libc(c);
  // What follows a NUL is not read, as for the C string inet_pton is given.
  same_as_libc(std::string("1.2.3.4\0junk", 12));
  same_as_libc(std::string("::1\0zz", 6));
  // Random texts over the characters that matter, seeded.
  std::mt19937 rng(20261227);
  const char alphabet[] = "0123456789abcdefABCDEF:.:.:.0g \0";
  for (int i = 0; i < 200000; i++) {
    std::string s;
    for (int n = (int)(rng() % 24); n > 0; n--) s += alphabet[rng() % (sizeof alphabet - 1)];
    same_as_libc(s);
  }
}

struct seen {
  dns_rd::tok type;
  std::string text;
  unsigned long line;
  bool eol;
  qel_result_t r;
  bool operator==(const seen &) const = default;
};

// Every token of the text, each read, given back and read again when again is set.
std::vector<seen> tokens(const std::string &text, bool again) {
  dns_rd::lexer lex(text.data(), (unsigned int)text.size());
  std::vector<seen> out;
  for (int i = 0; i < 100; i++) {
    dns_rd::token t{};
    qel_result_t r = lex.next(&t);
    if (again) {
      lex.unget();
      lex.unget();  // twice is as once
      dns_rd::token t2{};
      EXPECT_EQ(r, lex.next(&t2));
      if (r == QEL_R_SUCCESS) {
        EXPECT_EQ(t.type, t2.type);
        EXPECT_EQ(t.base, t2.base);
        EXPECT_EQ(t.length, t2.length);
      }
    }
    out.push_back({t.type, r == QEL_R_SUCCESS ? std::string(t.base, t.length) : "", lex.line(), lex.last_eol(), r});
    if (r != QEL_R_SUCCESS) {
      lex.skip_line();
      continue;
    }
    if (t.type == dns_rd::tok::eof) break;
  }
  return out;
}

TEST(RdataText, TokenGivenBackReadsAgainTheSame) {
  const char *texts[] = {
      "a 300 IN A 10.0.0.1\n  AAAA ::1 ; comment\n",
      "t TXT \"one \\\" two\" \"multi\nline\" \"esc\\\nnl\"\n",
      "s SOA ( ns hostmaster\n  1 2 ; in the parentheses\n 3 4 5 )\nnext A 1.2.3.4",
      "w\\ ord\\;x e\\\n",
      "x ) y\nz ( \"open",
      "u \"unterminated\n",
      "",
  };
  for (const char *text : texts) EXPECT_EQ(tokens(text, false), tokens(text, true)) << text;
  // A skip after a given-back token starts from where the token began.
  dns_rd::lexer lex("a b\nc\n", 6);
  dns_rd::token t;
  ASSERT_EQ(QEL_R_SUCCESS, lex.next(&t));
  ASSERT_EQ(QEL_R_SUCCESS, lex.next(&t));
  lex.unget();
  lex.skip_line();
  ASSERT_EQ(QEL_R_SUCCESS, lex.next(&t));
  EXPECT_EQ("c", std::string(t.base, t.length));
  EXPECT_EQ(2u, lex.line());
}

// The name read from text into a target that starts at `at` in buf with
// `room` bytes, the text itself placed at `textat` in the same buf.
struct inplace {
  unsigned char buf[1024];
  qel_buffer_t target;
  dns_name_t name;
  qel_result_t r;
  inplace(const std::string &text, unsigned int at, unsigned int room, unsigned int textat, const dns_name_t *origin) {
    std::memset(buf, 0xee, sizeof buf);
    std::memcpy(buf + textat, text.data(), text.size());
    qel_buffer_t src;
    qel_buffer_init(&src, buf + textat, (unsigned int)text.size());
    qel_buffer_add(&src, (unsigned int)text.size());
    qel_buffer_init(&target, buf + at, room);
    dns_name_init(&name, nullptr);
    r = dns_name_fromtext(&name, &src, origin, 0, &target);
  }
  std::string text() const {
    char out[DNS_NAME_FORMATSIZE];
    dns_name_format(&name, out, sizeof out);
    return out;
  }
};

TEST(RdataText, NamesWrittenInPlace) {
  dns_fixedname_t ofn;
  dns_name_t *origin = dns_fixedname_initname(&ofn);
  ASSERT_EQ(QEL_R_SUCCESS, dns_name_fromstring(origin, "Example.COM.", 0, nullptr));
  // Room for any name; less than that; the text lying in the target's room.
  for (auto [at, room, textat] : {std::tuple{0u, 300u, 600u}, {0u, 21u, 600u}, {0u, 300u, 5u}, {10u, 300u, 0u}}) {
    inplace p("www.Sub", at, room, textat, origin);
    ASSERT_EQ(QEL_R_SUCCESS, p.r) << at << " " << room << " " << textat;
    EXPECT_EQ("www.Sub.Example.COM", p.text());
    EXPECT_EQ(4u + 4 + 8 + 4 + 1, p.target.used);
    EXPECT_EQ(5u, dns_name_countlabels(&p.name));
  }
  inplace small("www.Sub", 0, 20, 600, origin);
  EXPECT_EQ(QEL_R_NOSPACE, small.r);
  EXPECT_EQ(0u, small.target.used);
  // The origin in the name's own buffer, which the name is read into.
  dns_fixedname_t fn;
  dns_name_t *self = dns_fixedname_initname(&fn);
  ASSERT_EQ(QEL_R_SUCCESS, dns_name_fromstring(self, "example.org.", 0, nullptr));
  qel_buffer_t src;
  char text[] = "a.b";
  qel_buffer_init(&src, text, 3);
  qel_buffer_add(&src, 3);
  ASSERT_EQ(QEL_R_SUCCESS, dns_name_fromtext(self, &src, self, 0, nullptr));
  char out[DNS_NAME_FORMATSIZE];
  dns_name_format(self, out, sizeof out);
  EXPECT_STREQ("a.b.example.org", out);
}

TEST(RdataText, NameLengthLimitsInTheirOrder) {
  auto label = [](unsigned int n) { return std::string(n, 'x'); };
  // Three labels of 63: 192 bytes with their length bytes.
  const std::string l3 = label(63) + "." + label(63) + "." + label(63) + ".";
  struct {
    std::string text;
    qel_result_t r;
  } cases[] = {
      {label(63), QEL_R_SUCCESS},
      {label(64), DNS_R_LABELTOOLONG},
      {l3 + label(61) + ".", QEL_R_SUCCESS},       // 255 bytes, absolute
      {l3 + label(62), QEL_R_SUCCESS},             // 255 bytes, relative
      {l3 + label(62) + ".", DNS_R_NAMETOOLONG},   // no room for the root label
      {l3 + label(63), DNS_R_NAMETOOLONG},
      // A label of 64 whose last byte would also be the 256th: the label's limit counts.
      {label(63) + "." + label(63) + "." + label(62) + "." + label(64), DNS_R_LABELTOOLONG},
      {l3 + label(62) + ".x", DNS_R_NAMETOOLONG},  // no room for another label
      {l3 + label(61) + ".x", DNS_R_NAMETOOLONG},  // room for its length byte only
      {l3 + label(62) + "\\", DNS_R_BADESCAPE},  // the escape is read before the length counts
      {l3 + label(62) + "\\0", DNS_R_BADESCAPE},
      {l3 + label(61) + "\\065", QEL_R_SUCCESS},
      {l3 + label(62) + "\\065", DNS_R_NAMETOOLONG},
  };
  for (auto &c : cases) {
    inplace p(c.text, 0, 300, 600, nullptr);
    EXPECT_EQ(c.r, p.r) << c.text.size() << " " << dns_result_totext(p.r);
    if (c.r != QEL_R_SUCCESS) EXPECT_EQ(0u, p.target.used);
  }
}

TEST(RdataText, StringsDecodedInPlace) {
  const std::string s255(255, 's');
  struct {
    std::string text;
    unsigned int room;
    qel_result_t r;
    const char *wire;  // hex, when read
  } cases[] = {
      {"\"" + s255 + "\"", 1000, QEL_R_SUCCESS, nullptr},
      {"\"" + s255 + "s\"", 1000, DNS_R_TEXTTOOLONG, nullptr},
      {"\"" + s255 + "\\065\"", 1000, DNS_R_TEXTTOOLONG, nullptr},
      {"a\\066c \"\\\"q\\\\\"", 1000, QEL_R_SUCCESS, "03614263032271" "5c"},
      {"a\\", 1000, DNS_R_SYNTAX, nullptr},
      {"a\\25", 1000, DNS_R_SYNTAX, nullptr},
      {"a\\256", 1000, DNS_R_SYNTAX, nullptr},
      // A short target: the text's own fault first, then the room.
      {"abcdefgh\\2", 4, DNS_R_SYNTAX, nullptr},
      {"\"" + s255 + "s\"", 4, DNS_R_TEXTTOOLONG, nullptr},
      {"abcdefgh", 4, QEL_R_NOSPACE, nullptr},
      {"abc", 4, QEL_R_SUCCESS, "03616263"},
  };
  for (auto &c : cases) {
    std::vector<unsigned char> buf(c.room);
    qel_buffer_t b;
    qel_buffer_init(&b, buf.data(), c.room);
    dns_rdata_t rd = DNS_RDATA_INIT;
    qel_result_t r = dns_rdata_fromstring(&rd, 1, dns_rdatatype_txt, c.text.c_str(), dns_rootname, 0, nullptr, &b);
    EXPECT_EQ(c.r, r) << c.text << ": " << dns_result_totext(r);
    if (r != QEL_R_SUCCESS) continue;
    if (c.wire != nullptr) {
      std::string hex;
      char t[3];
      for (unsigned int i = 0; i < rd.length; i++) {
        std::snprintf(t, sizeof t, "%02x", rd.data[i]);
        hex += t;
      }
      EXPECT_EQ(c.wire, hex);
    } else {
      ASSERT_EQ(256u, rd.length);
      EXPECT_EQ(255, rd.data[0]);
    }
  }
  // The text lying in the target's room, ahead of where the data goes.
  unsigned char buf[1024] = {};
  const std::string word(200, 'w');
  std::memcpy(buf + 100, word.c_str(), word.size() + 1);
  qel_buffer_t b;
  qel_buffer_init(&b, buf, sizeof buf);
  dns_rdata_t rd = DNS_RDATA_INIT;
  ASSERT_EQ(QEL_R_SUCCESS, dns_rdata_fromstring(&rd, 1, dns_rdatatype_txt, reinterpret_cast<char *>(buf + 100),
                                                dns_rootname, 0, nullptr, &b));
  EXPECT_EQ(std::string(1, (char)200) + word, std::string(reinterpret_cast<char *>(rd.data), rd.length));
}

// The relation of two names label by label from the end, as the loader
// needs it of each owner against its zone.
TEST(RdataText, NameRelationsAgainstLabelByLabel) {
  std::mt19937 rng(7);
  const char *labels[] = {"a", "A", "b", "ab", "aB", "ba", "abc", "x-y"};
  auto make = [&](std::vector<std::string> *ls, bool *absolute) {
    ls->clear();
    for (int n = (int)(rng() % 5); n > 0; n--) ls->push_back(labels[rng() % 8]);
    *absolute = rng() % 4 != 0;
    std::string t;
    for (auto &l : *ls) t += l + ".";
    if (!*absolute && !t.empty()) t.pop_back();
    return *absolute && t.empty() ? std::string(".") : t;
  };
  auto lower = [](std::string s) {
    for (auto &c : s) c = (char)std::tolower((unsigned char)c);
    return s;
  };
  for (int i = 0; i < 20000; i++) {
    std::vector<std::string> la, lb;
    bool aa, ab;
    std::string ta = make(&la, &aa), tb = make(&lb, &ab);
    if (ta.empty() || tb.empty()) continue;
    dns_fixedname_t fa, fb;
    dns_name_t *a = dns_fixedname_initname(&fa), *b = dns_fixedname_initname(&fb);
    qel_buffer_t sa, sb;
    qel_buffer_init(&sa, ta.data(), (unsigned int)ta.size());
    qel_buffer_add(&sa, (unsigned int)ta.size());
    qel_buffer_init(&sb, tb.data(), (unsigned int)tb.size());
    qel_buffer_add(&sb, (unsigned int)tb.size());
    ASSERT_EQ(QEL_R_SUCCESS, dns_name_fromtext(a, &sa, nullptr, 0, nullptr)) << ta;
    ASSERT_EQ(QEL_R_SUCCESS, dns_name_fromtext(b, &sb, nullptr, 0, nullptr)) << tb;
    // One of them without its offset table, half the time.
    dns_name_t bare;
    if (i % 2 == 0) {
      dns_name_init(&bare, nullptr);
      qel_region_t r;
      dns_name_toregion(b, &r);
      dns_name_fromregion(&bare, &r);
      b = &bare;
    }
    int order;
    unsigned int nl;
    dns_namereln_t rel = dns_name_fullcompare(a, b, &order, &nl);
    if (aa != ab) {
      EXPECT_EQ(dns_namereln_none, rel) << ta << " " << tb;
      continue;
    }
    // Labels from the end (the root counts as one for absolute names).
    unsigned int common = 0;
    int cmp = 0;
    while (common < la.size() && common < lb.size()) {
      std::string x = lower(la[la.size() - 1 - common]), y = lower(lb[lb.size() - 1 - common]);
      if (x != y) {
        cmp = x < y ? -1 : 1;
        break;
      }
      common++;
    }
    const unsigned int root = aa ? 1 : 0;
    const int ldiff = (int)la.size() - (int)lb.size();
    dns_namereln_t want = cmp != 0 ? (common + root > 0 ? dns_namereln_commonancestor : dns_namereln_none)
                          : ldiff < 0 ? dns_namereln_contains
                          : ldiff > 0 ? dns_namereln_subdomain
                                      : dns_namereln_equal;
    EXPECT_EQ(want, rel) << ta << " " << tb;
    EXPECT_EQ(common + root, nl) << ta << " " << tb;
    if (cmp == 0)
      EXPECT_EQ(ldiff, order) << ta << " " << tb;
    else
      EXPECT_EQ(cmp < 0, order < 0) << ta << " " << tb;
  }
}

TEST(RdataText, TypeMnemonicsFoundInAnyCase) {
  auto fromtext = [](const std::string &text, dns_rdatatype_t *type) {
    qel_textregion_t tr = {const_cast<char *>(text.data()), (unsigned int)text.size()};
    return dns_rdatatype_fromtext(type, &tr);
  };
  unsigned int named = 0;
  for (unsigned int v = 0; v <= 65535; v++) {
    char buf[DNS_RDATATYPE_FORMATSIZE];
    dns_rdatatype_format((dns_rdatatype_t)v, buf, sizeof buf);
    const std::string name = buf;
    dns_rdatatype_t t = 0;
    ASSERT_EQ(QEL_R_SUCCESS, fromtext(name, &t)) << name;
    ASSERT_EQ(v, t) << name;
    if (name.rfind("TYPE", 0) == 0) continue;
    named++;
    std::string lower = name, mixed = name;
    for (std::size_t i = 0; i < name.size(); i++) {
      lower[i] = (char)std::tolower((unsigned char)name[i]);
      if (i % 2 == 1) mixed[i] = lower[i];
    }
    for (const std::string &text : {lower, mixed}) {
      ASSERT_EQ(QEL_R_SUCCESS, fromtext(text, &t)) << text;
      EXPECT_EQ(v, t) << text;
    }
    // A name cut short, or with more after it, is another type's or none.
    for (const std::string &text : {name.substr(0, name.size() - 1), name + "X", name + std::string(1, '\0')}) {
      if (fromtext(text, &t) != QEL_R_SUCCESS) continue;
      dns_rdatatype_format(t, buf, sizeof buf);
      EXPECT_EQ(0, strcasecmp(buf, text.c_str())) << text << " read as " << buf;
      EXPECT_EQ(text.size(), std::strlen(buf)) << text;
    }
  }
  EXPECT_GT(named, 60u);
  dns_rdatatype_t t;
  for (const char *bad : {"", "TYPE", "TYPE65536", "AAAAA", "A6A", "-", "NSEC3PARAMS"})
    EXPECT_EQ(DNS_R_UNKNOWN, fromtext(bad, &t)) << bad;
}

}  // namespace

// The resolver file parser over a table of small files, and the address text conversion.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <slimr/conf.h>
#include <slimr/net.h>

#include "slimr_test.h"

namespace {

// Turns small resolver files into slimr_conf_t records and compares them as one line of text.
// ConfTest writes its text to a file in a temporary directory, runs slimr_conf_parse on the
// fixture's context and returns summary() of the record that slimr_conf_get gives, so a table row
// needs just the input and the expected line. The record lives in the context, so a later parse in
// the same test replaces an earlier one. Parses that should fail call slimr_conf_parse directly,
// because the parse helper expects success.
std::string addrtext(const slimr_addr_t &a) {
  char buf[SLIMR_ADDRSTRLEN];
  // Anything but SLIMR_ADDRTYPE_V4 is printed as IPv6, so a record entry whose family was left
  // unset would fail the comparison.
  int af = a.family == SLIMR_ADDRTYPE_V4 ? AF_INET : AF_INET6;
  const char *p = slimr_net_ntop(af, a.address, buf, sizeof(buf));
  return p == nullptr ? "?" : p;
}

// A one-line summary of the record, so a table can state what a file means.
std::string summary(const slimr_conf_t *c) {
  std::string s = "ns=";
  for (int i = 0; i < c->nscount; i++) s += (i ? "," : "") + addrtext(c->nameservers[i]);
  s += " slimr=";
  for (int i = 0; i < c->slimrcount; i++) s += (i ? "," : "") + addrtext(c->slimrservers[i]);
  s += " domain=";
  s += c->domainname != nullptr ? c->domainname : "-";
  s += " search=";
  for (int i = 0; i < c->searchcount; i++) s += std::string(i ? "," : "") + c->search[i];
  s += " sort=";
  for (int i = 0; i < c->sortlistcount; i++) {
    s += (i ? "," : "") + addrtext(c->sortlist[i].addr) + "/" + addrtext(c->sortlist[i].mask);
  }
  s += " ndots=" + std::to_string(c->ndots) + " timeout=" + std::to_string(c->timeout) +
       " attempts=" + std::to_string(c->attempts);
  return s;
}

// The defaults ndots 1, timeout 5 and attempts 2 hold when a file sets none of them, and again
// after a failed parse or slimr_conf_clear.
const char *kEmpty = "ns= slimr= domain=- search= sort= ndots=1 timeout=5 attempts=2";

}  // namespace

class ConfTest : public SlimrTest {
 protected:
  void SetUp() override {
    SlimrTest::SetUp();
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place with the name it made.
    char tmpl[] = "/tmp/slimrconfXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/resolv.conf";
  }
  void TearDown() override {
    unlink(path.c_str());
    rmdir(dir.c_str());
    SlimrTest::TearDown();
  }
  std::string parse(const std::string &text, slimr_result_t *result = nullptr) {
    FILE *f = std::fopen(path.c_str(), "wb");
    // Writing by size keeps NUL bytes inside the text; a string function would stop at the first
    // one.
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    slimr_result_t r = slimr_conf_parse(ctx, path.c_str());
    if (result != nullptr) *result = r;
    // Bad lines are skipped and do not fail the parse, so success is expected here even for junk.
    EXPECT_EQ(r, 0U);
    return summary(slimr_conf_get(ctx));
  }
  std::string dir, path;
};

TEST_F(ConfTest, FileTable) {
  struct Case {
    const char *name;
    std::string text;
    const char *want;
  };
  // Too long on two counts: DNS limits a label to 63 bytes and a name in text form to 253
  // characters.
  std::string longname(254, 'a');
  const Case cases[] = {
      {"empty file", "", kEmpty},
      {"name servers, at most 3", "nameserver 192.0.2.1\nnameserver 2001:db8::1\n"
       "nameserver 192.0.2.3\nnameserver 192.0.2.4\n",
       "ns=192.0.2.1,2001:db8::1,192.0.2.3 slimr= domain=- search= sort= ndots=1 timeout=5 "
       "attempts=2"},
      {"bad and scoped servers skipped", "nameserver fe80::1%eth0\nnameserver 300.1.1.1\n"
       "nameserver\nnameserver 192.0.2.9 extra\n",
       "ns=192.0.2.9 slimr= domain=- search= sort= ndots=1 timeout=5 attempts=2"},
      {"slimr servers", "slimrserver 127.0.0.1\nslimrserver ::1\n",
       "ns= slimr=127.0.0.1,::1 domain=- search= sort= ndots=1 timeout=5 attempts=2"},
      {"comments, CRLF, blanks, no final newline",
       "# comment\n ; also\r\n\tnameserver 192.0.2.1 # trailing\r\n\r\ndomain example.com",
       "ns=192.0.2.1 slimr= domain=example.com search= sort= ndots=1 timeout=5 attempts=2"},
      {"unknown and case-different keywords", "NameServer 192.0.2.1\nlookup file bind\n", kEmpty},
      {"search at most 8",
       "search a b c d e f g h i\n",
       "ns= slimr= domain=- search=a,b,c,d,e,f,g,h sort= ndots=1 timeout=5 attempts=2"},
      {"search after domain wins", "domain example.com\nsearch one.example two.example\n",
       "ns= slimr= domain=- search=one.example,two.example sort= ndots=1 timeout=5 attempts=2"},
      {"domain after search wins", "search one.example\ndomain example.org\n",
       "ns= slimr= domain=example.org search= sort= ndots=1 timeout=5 attempts=2"},
      {"unsafe names skipped",
       "search ok.example bad\"name a;b {x} .lead a..b " + longname + " under_score.x\n",
       "ns= slimr= domain=- search=ok.example,under_score.x sort= ndots=1 timeout=5 attempts=2"},
      {"unsafe domain skipped", "domain x\";include\"/etc/passwd\n", kEmpty},
      {"options and limits", "options ndots:3 timeout:99 attempts:0 rotate debug\n",
       "ns= slimr= domain=- search= sort= ndots=3 timeout=30 attempts=1"},
      {"ndots capped, bad values ignored", "options ndots:40 timeout:x attempts:\noptions ndots:-1\n",
       "ns= slimr= domain=- search= sort= ndots=15 timeout=5 attempts=2"},
      {"sortlist masks",
       "sortlist 10.1.0.0 172.16.0.0 192.168.1.0 10.0.0.0/255.0.255.0 10.2.0.0/16 "
       "2001:db8::/32 2001:db8:1::\n",
       "ns= slimr= domain=- search= sort=10.1.0.0/255.0.0.0,172.16.0.0/255.255.0.0,"
       "192.168.1.0/255.255.255.0,10.0.0.0/255.0.255.0,10.2.0.0/255.255.0.0,"
       "2001:db8::/ffff:ffff::,2001:db8:1::/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
       "ndots=1 timeout=5 attempts=2"},
      {"sortlist bad pairs skipped, at most 10",
       "sortlist 10.0.0.0/33 10.0.0.0/::1 x/8 10.0.0.0/ 1.0.0.0 2.0.0.0 3.0.0.0\n"
       "sortlist 4.0.0.0 5.0.0.0 6.0.0.0 7.0.0.0 8.0.0.0 9.0.0.0 11.0.0.0 12.0.0.0\n",
       "ns= slimr= domain=- search= sort=1.0.0.0/255.0.0.0,2.0.0.0/255.0.0.0,3.0.0.0/255.0.0.0,"
       "4.0.0.0/255.0.0.0,5.0.0.0/255.0.0.0,6.0.0.0/255.0.0.0,7.0.0.0/255.0.0.0,"
       "8.0.0.0/255.0.0.0,9.0.0.0/255.0.0.0,11.0.0.0/255.0.0.0 ndots=1 timeout=5 attempts=2"},
      {"long line and NUL line skipped",
       "nameserver 192.0.2.1" + std::string(2000, ' ') + "\nnameserver 192.0.2.2" + std::string(1, '\0') +
           "x\nnameserver 192.0.2.3\n",
       "ns=192.0.2.3 slimr= domain=- search= sort= ndots=1 timeout=5 attempts=2"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(parse(c.text), c.want) << c.name;
  }
}

TEST_F(ConfTest, BinaryJunkKeepsLimits) {
  std::string junk;
  unsigned int x = 12345;
  for (int i = 0; i < 200000; i++) {
    // The fixed seed gives the same junk in each run. Unsigned overflow wraps by definition, and
    // the shift takes higher bits because the low bits of such a generator repeat after short
    // periods.
    x = x * 1103515245 + 12345;
    junk += static_cast<char>(x >> 16);
    // The leading newline ends the junk line, so the keywords start lines of their own. In 200000
    // steps this happens 2062 times, far above both limits, and i % 250 stays a valid last octet.
    if (i % 97 == 0) junk += "\nnameserver 10.0.0." + std::to_string(i % 250) + "\nsearch a.b\n";
  }
  parse(junk);
  const slimr_conf_t *c = slimr_conf_get(ctx);
  EXPECT_LE(c->nscount, SLIMR_CONFMAXNAMESERVERS);
  EXPECT_LE(c->searchcount, SLIMR_CONFMAXSEARCH);
}

TEST_F(ConfTest, MissingFileDirectoryAndReparse) {
  parse("nameserver 192.0.2.1\nsearch a.example\n");
  EXPECT_EQ(slimr_conf_parse(ctx, (dir + "/missing").c_str()), SLIMR_R_NOTFOUND);
  EXPECT_EQ(summary(slimr_conf_get(ctx)), kEmpty);  // a missing file empties the record

  // Filled again first, so the empty record below is the work of the failed parse.
  parse("search b.example\n");
  EXPECT_NE(slimr_conf_parse(ctx, dir.c_str()), 0U);  // a directory cannot be read
  EXPECT_NE(slimr_conf_parse(ctx, dir.c_str()), SLIMR_R_NOTFOUND);
  EXPECT_EQ(summary(slimr_conf_get(ctx)), kEmpty);

  parse("domain c.example\n");
  slimr_conf_clear(ctx);
  EXPECT_EQ(summary(slimr_conf_get(ctx)), kEmpty);
}

TEST_F(ConfTest, OutOfMemoryFailsAndEmpties) {
  FILE *f = std::fopen(path.c_str(), "wb");
  std::fputs("search a.example b.example\n", f);
  std::fclose(f);
  // allocs counts the calls so far, so one more succeeds and the next returns null. The fixture's
  // TearDown then shows that the copy of the first name was given back.
  hooks.fail_after = hooks.allocs + 1;  // the second name cannot be copied
  EXPECT_EQ(slimr_conf_parse(ctx, path.c_str()), SLIMR_R_NOMEMORY);
  EXPECT_EQ(summary(slimr_conf_get(ctx)), kEmpty);
}

TEST(SlimrNet, NtopAndPton) {
  unsigned char a[16];
  EXPECT_EQ(slimr_net_pton(AF_INET, "192.0.2.1", a), 1);
  EXPECT_EQ(slimr_net_pton(AF_INET, "192.0.2", a), 0);
  EXPECT_EQ(slimr_net_pton(AF_INET, "192.0.2.256", a), 0);
  EXPECT_EQ(slimr_net_pton(AF_INET, "::1", a), 0);
  EXPECT_EQ(slimr_net_pton(AF_INET6, "2001:db8::1", a), 1);
  EXPECT_EQ(slimr_net_pton(AF_INET6, "2001:db8:::1", a), 0);
  // The result -1 marks an unsupported family, while 0 means text that is no address, as with
  // inet_pton.
  EXPECT_EQ(slimr_net_pton(AF_UNIX, "x", a), -1);

  char text[SLIMR_ADDRSTRLEN];
  unsigned char full[16];
  std::memset(full, 0xff, sizeof(full));
  ASSERT_NE(slimr_net_ntop(AF_INET6, full, text, sizeof(text)), nullptr);
  EXPECT_STREQ(text, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  unsigned char v4[4] = {192, 0, 2, 1};
  char small[8];
  EXPECT_EQ(slimr_net_ntop(AF_INET, v4, small, sizeof(small)), nullptr);  // too short
  ASSERT_NE(slimr_net_ntop(AF_INET, v4, text, sizeof(text)), nullptr);
  EXPECT_STREQ(text, "192.0.2.1");
  EXPECT_EQ(slimr_net_ntop(AF_UNIX, v4, text, sizeof(text)), nullptr);
}

// Master files: directives, owners, TTL rules, checks with "file:line" messages, raw files.
#include <dns/callbacks.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/masterdump.h>
#include <dns/rdatalist.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <qel/mem.h>
#include <qel/os.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct sink {
  std::vector<std::string> records, errors, warnings;
  std::vector<unsigned char> raw;  // raw dump of what was added
  bool header_seen = false;
  dns_masterrawheader_t header{};
};

void cb_error(dns_rdatacallbacks_t *cb, const char *fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  static_cast<sink *>(cb->error_private)->errors.push_back(buf);
}

void cb_warn(dns_rdatacallbacks_t *cb, const char *fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  static_cast<sink *>(cb->warn_private)->warnings.push_back(buf);
}

qel_result_t cb_add(void *arg, const dns_name_t *name, dns_rdataset_t *set) {
  auto *s = static_cast<sink *>(arg);
  char buf[65536];
  qel_buffer_t b;
  qel_buffer_init(&b, buf, sizeof buf);
  qel_result_t r = dns_master_rdatasettotext(name, set, &dns_master_style_simple, &b);
  if (r != QEL_R_SUCCESS) return r;
  std::string text(buf, b.used);
  size_t pos = 0, nl;
  while ((nl = text.find('\n', pos)) != std::string::npos) {
    std::string line = text.substr(pos, nl - pos);
    for (auto &c : line)
      if (c == '\t') c = ' ';
    // Collapse runs of blanks for comparison.
    std::string out;
    for (char c : line)
      if (!(c == ' ' && !out.empty() && out.back() == ' ')) out.push_back(c);
    s->records.push_back(out);
    pos = nl + 1;
  }
  unsigned char rb[70000];
  qel_buffer_t rbuf;
  qel_buffer_init(&rbuf, rb, sizeof rb);
  EXPECT_EQ(QEL_R_SUCCESS, dns_master_rawrdataset(name, set, &rbuf));
  s->raw.insert(s->raw.end(), rb, rb + rbuf.used);
  return QEL_R_SUCCESS;
}

void cb_raw(void *zone, const dns_masterrawheader_t *h) {
  auto *s = static_cast<sink *>(zone);
  s->header_seen = true;
  s->header = *h;
}

struct fixture {
  std::filesystem::path dir;
  qel_mem_t *mctx = nullptr;
  dns_fixedname_t fn;
  dns_name_t *origin;
  std::filesystem::path oldcwd;
  fixture() {
    EXPECT_EQ(QEL_R_SUCCESS, qel_mem_create(0, 0, &mctx));
    dir = std::filesystem::temp_directory_path() /
          ("dnsmaster-" + std::to_string(getpid()) + "-" + std::to_string(rand()));
    std::filesystem::create_directories(dir);
    oldcwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    origin = dns_fixedname_initname(&fn);
    EXPECT_EQ(QEL_R_SUCCESS, dns_name_fromstring(origin, "example.", 0, nullptr));
  }
  ~fixture() {
    std::filesystem::current_path(oldcwd);
    std::filesystem::remove_all(dir);
    qel_mem_destroy(&mctx);
  }
  void write(const char *name, const std::string &text) { std::ofstream(dir / name) << text; }
  void write(const char *name, const unsigned char *data, std::size_t n) {
    std::ofstream(dir / name, std::ios::binary).write((const char *)data, (std::streamsize)n);
  }
  qel_result_t load(const char *file, sink *s, unsigned int options = 0,
                    dns_masterformat_t format = dns_masterformat_text) {
    dns_rdatacallbacks_t cb;
    dns_rdatacallbacks_init(&cb);
    cb.add = cb_add;
    cb.add_private = s;
    cb.error = cb_error;
    cb.error_private = s;
    cb.warn = cb_warn;
    cb.warn_private = s;
    cb.rawdata = cb_raw;
    cb.zone = s;
    return dns_master_loadfile2(file, origin, origin, 1, options, &cb, mctx, format);
  }
  // The test zone written as text and loaded: the sets whose raw images the
  // raw cases make.
  sink textzone();
};

const char *const zone = R"(; a comment
$TTL 1h
@       IN SOA ns hostmaster ( 2024010101 ; serial
                 3600 900 604800 300 )
        IN NS ns
        NS ns2.other.
ns      A 192.0.2.53
        300 IN AAAA 2001:db8::53
www     IN 60 A 192.0.2.1
        A 192.0.2.2
txt     TXT "quoted; not a comment" "a\"b" plain
$ORIGIN sub.example.
host    A 10.0.0.1
@       MX 10 host
$TTL 5m
unk     TYPE65280 \# 3 abcdef
a4      A \# 4 0A000002
)";

sink fixture::textzone() {
  write("db", zone);
  sink s;
  EXPECT_EQ(QEL_R_SUCCESS, load("db", &s)) << (s.errors.empty() ? "" : s.errors[0]);
  return s;
}

TEST(Master, DirectivesOwnersAndTtls) {
  fixture f;
  f.write("db", zone);
  sink s;
  ASSERT_EQ(QEL_R_SUCCESS, f.load("db", &s)) << (s.errors.empty() ? "" : s.errors[0]);
  std::vector<std::string> want = {
      "example. 3600 IN SOA ns.example. hostmaster.example. 2024010101 3600 900 604800 300",
      "example. 3600 IN NS ns.example.",
      "example. 3600 IN NS ns2.other.",
      "ns.example. 3600 IN A 192.0.2.53",
      "ns.example. 300 IN AAAA 2001:db8::53",
      "www.example. 60 IN A 192.0.2.1",
      "www.example. 60 IN A 192.0.2.2",
      "txt.example. 3600 IN TXT \"quoted; not a comment\" \"a\\\"b\" \"plain\"",
      "host.sub.example. 3600 IN A 10.0.0.1",
      "sub.example. 3600 IN MX 10 host.sub.example.",
      "unk.sub.example. 300 IN TYPE65280 \\# 3 ABCDEF",
      "a4.sub.example. 300 IN A 10.0.0.2",
  };
  EXPECT_EQ(want, s.records);
  EXPECT_TRUE(s.errors.empty());
}

// A zone given through a named pipe, which has no size to read by, is read
// as it comes.
TEST(Master, ZoneThroughAPipe) {
  fixture f;
  f.write("db", zone);
  sink plain, piped;
  ASSERT_EQ(QEL_R_SUCCESS, f.load("db", &plain));
  ASSERT_EQ(0, mkfifo((f.dir / "pipe").c_str(), 0600));
  std::thread writer([&] { std::ofstream(f.dir / "pipe") << zone; });
  EXPECT_EQ(QEL_R_SUCCESS, f.load("pipe", &piped)) << (piped.errors.empty() ? "" : piped.errors[0]);
  writer.join();
  EXPECT_EQ(plain.records, piped.records);
}

// A set file as the signer writes it has no TTL column: TTL 0 there, an
// error in a zone.
TEST(Master, SetFileWithoutTtls) {
  fixture f;
  f.write("dsset", "example. IN DS 1 13 2 0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20\n");
  sink s;
  ASSERT_EQ(QEL_R_SUCCESS, f.load("dsset", &s, DNS_MASTER_SETFILE)) << (s.errors.empty() ? "" : s.errors[0]);
  ASSERT_EQ(1u, s.records.size());
  EXPECT_EQ(0u, s.records[0].find("example. 0 IN DS 1 13 2 "));
  sink z;
  EXPECT_EQ(DNS_R_NOTTL, f.load("dsset", &z));
}

TEST(Master, IncludeAndGenerate) {
  fixture f;
  f.write("inc1", "a A 192.0.2.10\n$INCLUDE inc2 deeper.example.\nb A 192.0.2.11\n");
  f.write("inc2", "c A 192.0.2.12\n");
  f.write("db", "$TTL 60\n$INCLUDE inc1 one.example.\nafter A 192.0.2.13\n"
                "$GENERATE 1-3 host$ A 10.0.0.$\n"
                "$GENERATE 0-8/4 ${10,3,d} 120 CNAME x${0,2,x}\n"
                "$GENERATE 10-10 ${0,4,n} PTR \\$literal\n");
  sink s;
  ASSERT_EQ(DNS_R_SEENINCLUDE, f.load("db", &s)) << (s.errors.empty() ? "" : s.errors[0]);
  std::vector<std::string> want = {
      "a.one.example. 60 IN A 192.0.2.10",        "c.deeper.example. 60 IN A 192.0.2.12",
      "b.one.example. 60 IN A 192.0.2.11",        "after.example. 60 IN A 192.0.2.13",
      "host1.example. 60 IN A 10.0.0.1",          "host2.example. 60 IN A 10.0.0.2",
      "host3.example. 60 IN A 10.0.0.3",          "010.example. 120 IN CNAME x00.example.",
      "014.example. 120 IN CNAME x04.example.",   "018.example. 120 IN CNAME x08.example.",
      "a.0.0.0.example. 60 IN PTR \\$literal.example.",
  };
  EXPECT_EQ(want, s.records);
}

TEST(Master, ErrorsNameFileAndLine) {
  struct {
    const char *text;
    unsigned int options;
    qel_result_t result;
    const char *message;  // an error (or, with result 0, a warning) containing this
  } cases[] = {
      {"$TTL 60\na A \\# 3 0a0000\n", 0, DNS_R_BADRDATA, "db:2: A: invalid rdata format"},
      {"$TTL 60\na A \\# 4 0a0000\n", 0, DNS_R_SYNTAX, "db:2: A: invalid rdata format"},
      {"$TTL 60\n\na_b A 192.0.2.1\n", DNS_MASTER_CHECKNAMES, 0, "db:3: a_b.example/A: bad owner name"},
      {"$TTL 60\na_b A 192.0.2.1\n", DNS_MASTER_CHECKNAMESFAIL, DNS_R_BADOWNERNAME, "db:2: a_b.example/A: bad owner name"},
      {"$TTL 60\nm MX 1 a_b\n", DNS_MASTER_CHECKNAMESFAIL, DNS_R_BADNAME, "db:2: m.example/MX: a_b.example: bad name"},
      {"$TTL 60\na.*.b A 192.0.2.1\n", DNS_MASTER_CHECKWILDCARD, 0, "db:2: warning: ownername 'a.*.b.example' contains a non-terminal wildcard"},
      {"$TTL 60\na A 192.0.2.1\na A 192.0.2.1\n", DNS_MASTER_CHECKDUPRR, 0, "db:3: a.example/A: duplicate record"},
      {"$TTL 60\na A 192.0.2.1\na A 192.0.2.1\n", DNS_MASTER_CHECKDUPRRFAIL, DNS_R_DUPLICATE, "db:3: a.example/A: duplicate record"},
      {"$TTL 60\nc CNAME x\nc A 192.0.2.1\n", 0, DNS_R_CNAMEANDOTHER, "db:2: c.example: CNAME and other data"},
      {"$TTL 60\nout.other. A 192.0.2.1\n", 0, 0, "db:2: ignoring out-of-zone data (out.other)"},
      {"a 60 A 192.0.2.1\na 30 A 192.0.2.2\n", 0, 0, "db:2: a.example/A: TTL set to the lowest of the set (30)"},
      {"a A 192.0.2.1\n", 0, DNS_R_NOTTL, "db:1: no TTL specified"},
      {"$TTL 60\nsub SOA a. b. 1 2 3 4 5\n", 0, DNS_R_NOTZONETOP, "db:2: SOA record not at top of zone (sub.example)"},
      {"$TTL 60\na CH A 192.0.2.1\n", 0, DNS_R_BADCLASS, "db:2: class 'CH' != zone class 'IN'"},
      {"$TTL 60\na BOGUS 1\n", 0, DNS_R_UNKNOWN, "db:2: unknown RR type 'BOGUS'"},
      // ANY is a type where the class was given and a class where it was not.
      {"$TTL 60\na IN ANY 1\nb ANY A 192.0.2.1\n", DNS_MASTER_MANYERRORS, DNS_R_METATYPE,
       "db:3: class 'ANY' != zone class 'IN'"},
      {"$TTL 60\na A 192.0.2.1\nb 30 A 192.0.2.2\nc A 30 192.0.2.3\n", 0, DNS_R_BADDOTTEDQUAD,
       "db:4: A: invalid rdata format"},
      {"$TTL 60\n$INCLUDE db\n", 0, DNS_R_TOODEEP, "nested too deep"},
      {"$TTL 60\n$GENERATE 0-10000000 h$ A 10.0.0.1\n", 0, DNS_R_BADGENERATE, "db:2: $GENERATE: range '0-10000000' too large"},
      {"$TTL 60\n$GENERATE 1-2 h${0,3,q} A 10.0.0.1\n", 0, DNS_R_BADGENERATE, "db:2: $GENERATE: bad modifier"},
      {"$TTL 60\n$GENERATE 1-2 h${99999999999999999999999,3,x} A 10.0.0.1\n", 0, DNS_R_BADGENERATE, "db:2: $GENERATE: bad modifier"},
      {"$TTL 60\n$GENERATE 1-2 h${9223372036854775807} A 10.0.0.1\n", 0, DNS_R_BADGENERATE, "db:2: $GENERATE: bad modifier"},
      {"$TTL 60\n$GENERATE 1-2 h${-5} A 10.0.0.1\n", 0, DNS_R_BADGENERATE, "db:2: $GENERATE: bad modifier"},
      {"$TTL 60\n$GENERATE 1-4/9223372036854775807 h$ A 10.0.0.1\n", 0, DNS_R_BADGENERATE, "db:2: $GENERATE: bad range '1-4/9223372036854775807'"},
      {"$TTL 60\n$GENERATE 1-99999999999999999999 h$ A 10.0.0.1\n", 0, DNS_R_BADGENERATE, "db:2: $GENERATE: bad range '1-99999999999999999999'"},
      {"$TTL 60\n$GENERATE 1-4x h$ A 10.0.0.1\n", 0, DNS_R_BADGENERATE, "db:2: $GENERATE: bad range '1-4x'"},
      {"$TTL 60\n$FOO bar\n", 0, DNS_R_SYNTAX, "db:2: unknown $ directive '$FOO'"},
      {"$TTL 60\na TXT \"open\n", 0, QEL_R_UNBALANCEDQUOTES, "db:2"},
      {"$TTL 60\na SOA ( a. b. 1 2 3 4 5\n", 0, QEL_R_UNBALANCED, "db:2"},
      {"$TTL 60\n A 192.0.2.1\n", 0, DNS_R_NOOWNER, "db:2: no current owner name"},
      {"$TTL 60\n$INCLUDE missing\n", 0, QEL_R_FILENOTFOUND, "db:2: $INCLUDE missing"},
      {"$TTL 60\n$INCLUDE db\n", DNS_MASTER_NOINCLUDE, DNS_R_DISALLOWED, "db:2: $INCLUDE not allowed"},
      {"@ SOA a. b. 1 2 3 4 77\n", 0, 0, "db:1: no TTL specified; using SOA MINTTL (77) instead"},
  };
  for (auto &c : cases) {
    fixture f;
    f.write("db", c.text);
    sink s;
    qel_result_t r = f.load("db", &s, c.options);
    EXPECT_EQ(c.result, r) << c.text << dns_result_totext(r);
    const auto &msgs = c.result == 0 ? s.warnings : s.errors;
    bool found = false;
    for (auto &m : msgs)
      if (m.find(c.message) != std::string::npos) found = true;
    EXPECT_TRUE(found) << c.text << " wanted: " << c.message << " got: "
                       << (msgs.empty() ? std::string("(none)") : msgs[0]);
  }
  // Many errors: every line reported, the first error returned.
  fixture f;
  f.write("db", "$TTL 60\na A 1.2.3\nb A 1.2.3.4\nc AAAA zz\n");
  sink s;
  EXPECT_EQ(DNS_R_BADDOTTEDQUAD, f.load("db", &s, DNS_MASTER_MANYERRORS));
  EXPECT_EQ(2u, s.errors.size());
  EXPECT_EQ(1u, s.records.size());
  // An owner that does not parse (too long, once some labels are in) leaves
  // the owner before it as it was, for the records after it that name none.
  std::string label;
  for (int i = 0; i < 63; i++) label += "\\255";
  const std::string longname = label + "." + label + "." + label + "." + label + "." + label;
  for (const std::string &bad : {longname, std::string("x.") + label + "..b"}) {
    fixture g;
    g.write("db", "$TTL 60\ngood A 192.0.2.1\n" + bad + " A 192.0.2.2\n  A 192.0.2.3\n");
    sink t;
    EXPECT_NE(QEL_R_SUCCESS, g.load("db", &t, DNS_MASTER_MANYERRORS));
    EXPECT_EQ(1u, t.errors.size());
    ASSERT_EQ(2u, t.records.size());
    EXPECT_EQ("good.example. 60 IN A 192.0.2.3", t.records[1]);
  }
}

std::vector<unsigned char> rawfile(const sink &s, unsigned int flags, std::uint32_t serial) {
  dns_masterrawheader_t h;
  dns_master_initrawheader(&h);
  h.flags = flags;
  h.sourceserial = serial;
  unsigned char hb[64];
  qel_buffer_t b;
  qel_buffer_init(&b, hb, sizeof hb);
  EXPECT_EQ(QEL_R_SUCCESS, dns_master_rawheadertowire(&h, &b));
  std::vector<unsigned char> out(hb, hb + b.used);
  out.insert(out.end(), s.raw.begin(), s.raw.end());
  return out;
}

// A raw file of at least `size` bytes: one's header, then its records again and again.
std::vector<unsigned char> repeated(const std::vector<unsigned char> &one, std::size_t size) {
  std::vector<unsigned char> image(one.begin(), one.begin() + 24);
  while (image.size() < size) image.insert(image.end(), one.begin() + 24, one.end());
  return image;
}

// Where each record of a raw image (its header of 24 bytes) ends.
std::vector<std::size_t> recordends(const std::vector<unsigned char> &image) {
  std::vector<std::size_t> ends = {24};
  while (ends.back() < image.size()) {
    const unsigned char *q = image.data() + ends.back();
    ends.push_back(ends.back() + ((std::size_t)q[0] << 24 | (std::size_t)q[1] << 16 | q[2] << 8 | q[3]));
  }
  return ends;
}

TEST(Master, RawRoundTripAndMalformed) {
  fixture f;
  const sink text = f.textzone();
  for (unsigned int flags : {DNS_MASTERRAW_COMPAT, DNS_MASTERRAW_SOURCESERIALSET}) {
    auto image = rawfile(text, flags, 42);
    f.write("raw", image.data(), image.size());
    sink s;
    ASSERT_EQ(QEL_R_SUCCESS, f.load("raw", &s, 0, dns_masterformat_raw))
        << (s.errors.empty() ? "" : s.errors[0]);
    EXPECT_EQ(text.records, s.records);
    ASSERT_TRUE(s.header_seen);
    EXPECT_EQ(flags == DNS_MASTERRAW_COMPAT ? 0u : 1u, s.header.version);
    if (flags == DNS_MASTERRAW_SOURCESERIALSET) EXPECT_EQ(42u, s.header.sourceserial);
  }
  auto good = rawfile(text, 0, 0);
  struct {
    const char *what;
    std::vector<unsigned char> image;
    qel_result_t r;
  } bad[] = {
      {"empty", {}, DNS_R_BADRAW},
      {"short header", std::vector<unsigned char>(good.begin(), good.begin() + 10), DNS_R_BADRAW},
      {"version 7", [&] { auto v = good; v[7] = 7; return v; }(), DNS_R_RAWVERSION},
      {"not raw", [&] { auto v = good; v[3] = 1; return v; }(), DNS_R_BADRAW},
      {"truncated", std::vector<unsigned char>(good.begin(), good.end() - 3), DNS_R_BADRAW},
      {"length past the end", [&] { auto v = good; v[24] = 0x7f; return v; }(), DNS_R_BADRAW},
      {"huge count", [&] {
         auto v = good;
         size_t off = 24 + 4 + 2 + 9 + 10;  // count of the first record ("example." owner)
         v[off] = 0x7f;
         return v;
       }(), DNS_R_BADRAW},
  };
  // The image through the raw loader into s.
  auto loadraw = [&](const std::vector<unsigned char> &image, sink *s) {
    dns_rdatacallbacks_t cb;
    dns_rdatacallbacks_init(&cb);
    cb.add = cb_add;
    cb.add_private = s;
    cb.error = cb_error;
    cb.error_private = s;
    return dns_master_loadraw(image.data(), image.size(), "z.raw", f.origin, f.origin, 1, 0, &cb, f.mctx);
  };
  for (auto &c : bad) {
    sink s;
    qel_result_t r = loadraw(c.image, &s);
    EXPECT_EQ(c.r, r) << c.what << ": " << dns_result_totext(r);
    ASSERT_FALSE(s.errors.empty()) << c.what;
    EXPECT_EQ(0u, s.errors[0].find("z.raw: ")) << s.errors[0];
  }
  // A file cut anywhere: at the end of a record it holds the records before
  // the cut; anywhere else (the header included) it is a checked error.
  std::vector<std::size_t> ends = {24};
  while (ends.back() < good.size()) {
    const unsigned char *q = good.data() + ends.back();
    ends.push_back(ends.back() + ((std::size_t)q[0] << 24 | (std::size_t)q[1] << 16 | q[2] << 8 | q[3]));
  }
  ASSERT_EQ(good.size(), ends.back());
  for (std::size_t n = 0; n < good.size(); n++) {
    sink s;
    qel_result_t r = loadraw(std::vector<unsigned char>(good.begin(), good.begin() + (long)n), &s);
    auto whole = std::find(ends.begin(), ends.end(), n);
    if (whole != ends.end()) {
      EXPECT_EQ(QEL_R_SUCCESS, r) << "cut at " << n;
      EXPECT_TRUE(s.errors.empty()) << "cut at " << n;
    } else {
      EXPECT_EQ(DNS_R_BADRAW, r) << "cut at " << n << ": " << dns_result_totext(r);
      ASSERT_EQ(1u, s.errors.size()) << "cut at " << n;
      EXPECT_EQ(0u, s.errors[0].find("z.raw: ")) << s.errors[0];
    }
  }
  // Random bytes after a valid header never crash.
  for (int i = 0; i < 200; i++) {
    auto v = good;
    for (int k = 0; k < 8; k++) v[24 + (size_t)rand() % (v.size() - 24)] = (unsigned char)rand();
    sink s;
    (void)loadraw(v, &s);
  }
}

// A raw file's owners lie in the zone when they end in its name at a label
// boundary, in letters of either case; any other owner stops the file there.
TEST(Master, RawOwnersInAndOutOfTheZone) {
  fixture f;
  // A header, then an A record at each owner (wire form).
  auto image = [](std::initializer_list<std::string> owners) {
    sink none;
    std::vector<unsigned char> v = rawfile(none, 0, 0);
    for (const std::string &o : owners) {
      const std::size_t total = 4 + 2 + o.size() + 14 + 2 + 4;
      const unsigned char head[] = {(unsigned char)(total >> 24), (unsigned char)(total >> 16),
                                    (unsigned char)(total >> 8), (unsigned char)total, 0,
                                    (unsigned char)o.size()};
      v.insert(v.end(), head, head + sizeof head);
      v.insert(v.end(), o.begin(), o.end());
      const unsigned char rest[] = {0, 1, 0, 1, 0, 0, 0, 0, 0, 60, 0, 0, 0, 1, 0, 4, 192, 0, 2, 1};
      v.insert(v.end(), rest, rest + sizeof rest);
    }
    return v;
  };
  using namespace std::string_literals;
  const std::string apex = "\x07" "example\0"s, www = "\x03" "www\x07" "EXAMPLE\0"s;
  const struct {
    std::vector<unsigned char> image;
    std::vector<std::string> records;  // owners of what was added
    bool outside;
  } cases[] = {
      {image({apex, www, www, apex}), {"example.", "www.EXAMPLE.", "www.EXAMPLE.", "example."}, false},
      {image({www, "\x03" "www\x03" "org\0"s, apex}), {"www.EXAMPLE."}, true},
      {image({"\x00"s}), {}, true},
      // The zone's name inside a label, not at a boundary.
      {image({"\x09" "a\x07" "example\0"s}), {}, true},
      {image({"\x08" "xexample\0"s}), {}, true},
  };
  for (const auto &c : cases) {
    f.write("raw", c.image.data(), c.image.size());
    sink s;
    const qel_result_t r = f.load("raw", &s, 0, dns_masterformat_raw);
    std::vector<std::string> owners;
    for (const std::string &rec : s.records) owners.push_back(rec.substr(0, rec.find(' ')));
    EXPECT_EQ(c.records, owners);
    if (c.outside) {
      EXPECT_EQ(DNS_R_BADRAW, r);
      ASSERT_EQ(1u, s.errors.size());
      EXPECT_NE(std::string::npos, s.errors[0].find("owner outside the zone")) << s.errors[0];
    } else {
      EXPECT_EQ(QEL_R_SUCCESS, r) << (s.errors.empty() ? "" : s.errors[0]);
    }
  }
}

// A raw file larger than the blocks it is read in: whole, or cut inside a
// record that crosses a block's end, or cut between records past it.
TEST(Master, RawFileReadInBlocks) {
  fixture f;
  const sink text = f.textzone();
  const auto one = rawfile(text, 0, 0);
  const std::vector<unsigned char> header(one.begin(), one.begin() + 24), body(one.begin() + 24, one.end());
  std::vector<unsigned char> image = header;
  std::size_t copies = 0;
  for (; image.size() < (3u << 20); ++copies) image.insert(image.end(), body.begin(), body.end());
  auto write = [&](std::size_t n) {
    f.write("raw", image.data(), n);
  };
  write(image.size());
  sink whole;
  ASSERT_EQ(QEL_R_SUCCESS, f.load("raw", &whole, 0, dns_masterformat_raw)) << whole.errors[0];
  EXPECT_EQ(copies * text.records.size(), whole.records.size());
  // The record that crosses the first block's end, cut one byte short; then
  // the file up to its end.
  std::size_t start = 24, end = 24;
  while (end <= (1u << 20)) {
    start = end;
    const unsigned char *q = image.data() + start;
    end = start + ((std::size_t)q[0] << 24 | (std::size_t)q[1] << 16 | q[2] << 8 | q[3]);
  }
  ASSERT_LT(start, 1u << 20);
  for (std::size_t n : {end - 1, end}) {
    write(n);
    sink s;
    qel_result_t r = f.load("raw", &s, 0, dns_masterformat_raw);
    if (n == end) {
      EXPECT_EQ(QEL_R_SUCCESS, r) << n;
    } else {
      EXPECT_EQ(DNS_R_BADRAW, r) << n;
      ASSERT_EQ(1u, s.errors.size()) << n;
      EXPECT_EQ(0u, s.errors[0].find("raw: bad record length")) << s.errors[0];
    }
  }
}

}  // namespace

// Raw files of at least this many bytes are read on threads, in chunks of
// about this many (the loader's own).
extern std::size_t dns__master_rawpipedmin;
extern const std::size_t dns__master_rawchunk;

namespace {

// A raw file read on a thread while its records are added: the same records,
// the same result and the same messages as the image read in order on one
// thread, whole, cut anywhere (across the reader's batches too) or with a
// bad record past its first batch.
TEST(Master, RawFileReadOnAThread) {
  fixture f;
  const sink text = f.textzone();
  const auto one = rawfile(text, DNS_MASTERRAW_SOURCESERIALSET, 7);
  const std::vector<unsigned char> image = repeated(one, 600u << 10);
  const std::vector<std::size_t> ends = recordends(image);
  auto past = [&](std::size_t at) { return *std::upper_bound(ends.begin(), ends.end(), at); };
  std::vector<std::vector<unsigned char>> cases = {image};
  for (std::size_t n : {std::size_t{0}, std::size_t{13}, std::size_t{30}, past(256u << 10), past(256u << 10) - 1,
                        past(256u << 10) + 2, past(512u << 10) - 5, image.size() - 1})
    cases.emplace_back(image.begin(), image.begin() + (long)n);
  // A record in the second batch: its length, its class or its count wrong.
  const std::size_t late = past(300u << 10), owner = (std::size_t)image[late + 4] << 8 | image[late + 5];
  for (std::size_t off : {std::size_t{0}, 6 + owner + 1, 6 + owner + 13}) {
    auto v = image;
    v[late + off] ^= 0x02;
    cases.push_back(v);
  }
  const std::size_t saved = dns__master_rawpipedmin;
  dns__master_rawpipedmin = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    f.write("raw", cases[i].data(), cases[i].size());
    sink piped, inorder;
    const qel_result_t r = f.load("raw", &piped, 0, dns_masterformat_raw);
    dns_rdatacallbacks_t cb;
    dns_rdatacallbacks_init(&cb);
    cb.add = cb_add;
    cb.add_private = &inorder;
    cb.error = cb_error;
    cb.error_private = &inorder;
    cb.rawdata = cb_raw;
    cb.zone = &inorder;
    EXPECT_EQ(r, dns_master_loadraw(cases[i].data(), cases[i].size(), "raw", f.origin, f.origin, 1, 0, &cb, f.mctx));
    EXPECT_EQ(piped.errors, inorder.errors);
    EXPECT_EQ(piped.records, inorder.records);
    EXPECT_EQ(piped.header_seen, inorder.header_seen);
    if (i == 0) EXPECT_EQ(piped.raw, std::vector<unsigned char>(image.begin() + 24, image.end()));
    const bool whole = std::find(ends.begin(), ends.end(), cases[i].size()) != ends.end() &&
                       std::equal(cases[i].begin(), cases[i].end(), image.begin());
    EXPECT_EQ(r == QEL_R_SUCCESS, whole) << dns_result_totext(r);
    EXPECT_EQ(piped.errors.empty(), whole);
  }
  dns__master_rawpipedmin = saved;
}

// A raw file of many batches, more than the reader keeps ready: the same
// records as read in order, and a receiver that makes room for its names
// hears once, before the first set, about as many as the file holds.
struct roomlog {
  std::vector<std::pair<unsigned int, std::size_t>> asked;  // count, names
  std::size_t sets = 0, setsbefore = ~std::size_t{0}, owners = 0;
  dns_fixedname_t last;
};
qel_result_t room_add(void *arg, const dns_name_t *name, dns_rdataset_t *) {
  auto *l = static_cast<roomlog *>(arg);
  if (l->sets++ == 0 || !dns_name_equal(name, dns_fixedname_name(&l->last))) {
    l->owners++;
    EXPECT_EQ(QEL_R_SUCCESS, dns_name_copy(name, dns_fixedname_initname(&l->last), nullptr));
  }
  return QEL_R_SUCCESS;
}

TEST(Master, RawFileOfManyBatches) {
  fixture f;
  const sink text = f.textzone();
  const auto one = rawfile(text, 0, 0);
  const std::vector<unsigned char> image = repeated(one, 3u << 20);
  f.write("raw", image.data(), image.size());
  const std::size_t saved = dns__master_rawpipedmin;
  dns__master_rawpipedmin = 0;
  sink piped;
  EXPECT_EQ(QEL_R_SUCCESS, f.load("raw", &piped, 0, dns_masterformat_raw));
  roomlog room;
  dns_rdatacallbacks_t cb;
  dns_rdatacallbacks_init(&cb);
  cb.add = room_add;
  cb.add_private = &room;
  cb.shard_private = &room;
  cb.setshards = [](void *arg, unsigned int count, std::size_t names, std::size_t) {
    auto *l = static_cast<roomlog *>(arg);
    l->asked.emplace_back(count, names);
    l->setsbefore = l->sets;
    return 1u;
  };
  EXPECT_EQ(QEL_R_SUCCESS, dns_master_loadfile2("raw", f.origin, f.origin, 1, 0, &cb, f.mctx, dns_masterformat_raw));
  dns__master_rawpipedmin = saved;
  sink inorder;
  dns_rdatacallbacks_init(&cb);
  cb.add = cb_add;
  cb.add_private = &inorder;
  ASSERT_EQ(QEL_R_SUCCESS, dns_master_loadraw(image.data(), image.size(), "raw", f.origin, f.origin, 1, 0, &cb, f.mctx));
  EXPECT_EQ(piped.records, inorder.records);
  EXPECT_GT(inorder.records.size(), text.records.size() * 100);
  ASSERT_EQ(1u, room.asked.size());
  EXPECT_EQ(1u, room.asked[0].first);
  EXPECT_EQ(0u, room.setsbefore);
  EXPECT_GE(room.asked[0].second, room.owners / 2);
  EXPECT_LE(room.asked[0].second, room.owners * 2);

  // A set larger than a batch after many batches (their memory taken again
  // by the reader), then small ones again: read on a thread as in order.
  // Each set is kept as its owner, type and records' bytes (too large to print).
  std::vector<unsigned char> mixed = image;
  const unsigned char owner[] = {3, 'b', 'i', 'g', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
  const std::size_t records = 300, rdlen = 1000, total = 4 + 2 + sizeof owner + 14 + records * (2 + rdlen);
  ASSERT_GT(total, (std::size_t)(256 << 10));
  const unsigned char head[] = {(unsigned char)(total >> 24), (unsigned char)(total >> 16), (unsigned char)(total >> 8),
                                (unsigned char)total, 0, sizeof owner};
  mixed.insert(mixed.end(), head, head + sizeof head);
  mixed.insert(mixed.end(), owner, owner + sizeof owner);
  const unsigned char fields[] = {0, 1, 0, 16, 0, 0, 0, 0, 0, 60, 0, 0, 1, 44};  // IN TXT, TTL 60, 300 records
  mixed.insert(mixed.end(), fields, fields + sizeof fields);
  for (std::size_t i = 0; i < records; ++i) {
    const unsigned char len[] = {(unsigned char)(rdlen >> 8), (unsigned char)rdlen};
    mixed.insert(mixed.end(), len, len + 2);
    for (std::size_t k = 0; k < rdlen; k += 250) {  // four strings of 249 bytes
      mixed.push_back(249);
      for (int c = 0; c < 249; ++c) mixed.push_back((unsigned char)('a' + (i + k + c) % 26));
    }
  }
  mixed.insert(mixed.end(), one.begin() + 24, one.end());
  f.write("mixed.raw", mixed.data(), mixed.size());
  auto keep = [](void *arg, const dns_name_t *name, dns_rdataset_t *set) {
    char text[DNS_NAME_FORMATSIZE];
    dns_name_format(name, text, sizeof text);
    std::string s = std::string(text) + "/" + std::to_string(set->type) + ":";
    for (qel_result_t r = dns_rdataset_first(set); r == QEL_R_SUCCESS; r = dns_rdataset_next(set)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(set, &rd);
      s += std::to_string(rd.length) + "." + std::string((const char *)rd.data, rd.length);
    }
    static_cast<std::vector<std::string> *>(arg)->push_back(s);
    return QEL_R_SUCCESS;
  };
  std::vector<std::string> sets[2];
  for (int piped = 0; piped < 2; ++piped) {
    dns__master_rawpipedmin = piped != 0 ? 0 : saved;
    dns_rdatacallbacks_init(&cb);
    cb.add = keep;
    cb.add_private = &sets[piped];
    EXPECT_EQ(QEL_R_SUCCESS,
              dns_master_loadfile2("mixed.raw", f.origin, f.origin, 1, 0, &cb, f.mctx, dns_masterformat_raw));
  }
  dns__master_rawpipedmin = saved;
  EXPECT_EQ(sets[0], sets[1]);
  ASSERT_GT(sets[0].size(), 2u);
  EXPECT_NE(std::find_if(sets[1].begin(), sets[1].end(),
                         [](const std::string &x) { return x.rfind("big.example/16:1000.", 0) == 0; }),
            sets[1].end());
}

// A receiver that takes a raw file's sets in runs, on up to two threads at
// once: each run's sets kept in the order they came, then what came to add
// (one thread); the sets of one owner refused.
struct runsink {
  std::mutex lock;
  std::map<std::size_t, std::vector<std::string>> runs;  // by number
  std::vector<std::string> *open[2] = {};                // each adder's run under way
  std::vector<std::string> alone;                        // through add
  std::string refused;                                   // an owner, as printed
  // Every set in the order of the runs, then the rest.
  std::vector<std::string> all() const {
    std::vector<std::string> v;
    for (const auto &[seq, sets] : runs) v.insert(v.end(), sets.begin(), sets.end());
    v.insert(v.end(), alone.begin(), alone.end());
    return v;
  }
};
qel_result_t run_add(runsink *s, std::vector<std::string> *to, const dns_name_t *name, dns_rdataset_t *set) {
  sink one;
  EXPECT_EQ(QEL_R_SUCCESS, cb_add(&one, name, set));
  std::lock_guard g(s->lock);
  if (one.records.at(0).rfind(s->refused + " ", 0) == 0) return DNS_R_CNAMEANDOTHER;
  EXPECT_NE(to, nullptr);  // every set of a run after its start
  if (to != nullptr) to->insert(to->end(), one.records.begin(), one.records.end());
  return QEL_R_SUCCESS;
}

// A raw file in canonical order, read on threads into a receiver that takes
// runs: the runs in their order give the sets one thread gives, and the
// first stop in file order is the one told, whether a set is refused or a
// record fails its checks after or before it.
TEST(Master, RawFileAddedInRuns) {
  fixture f;
  std::string text = "$TTL 300\n@ IN SOA ns.other. hm 1 3600 600 86400 300\n@ IN NS ns.other.\n";
  for (int i = 0; i < 14000; ++i) {
    char owner[16];
    std::snprintf(owner, sizeof owner, "n%06d", i);
    text += std::string(owner) + " IN A 192.0.2." + std::to_string(i % 250) + "\n";
    if (i % 3 == 0) text += std::string(owner) + " IN TXT \"text " + std::to_string(i) + "\"\n";
  }
  f.write("db", text);
  sink ordered;
  ASSERT_EQ(QEL_R_SUCCESS, f.load("db", &ordered));
  const auto image = rawfile(ordered, 0, 0);
  ASSERT_GT(image.size(), std::size_t{3} * dns__master_rawchunk);
  const std::vector<std::size_t> ends = recordends(image);
  // A record past `at` with no records (its count zeroed).
  auto broken = [&](std::size_t at) {
    std::vector<unsigned char> v = image;
    const std::size_t q = *std::upper_bound(ends.begin(), ends.end(), at);
    const std::size_t count = q + 6 + ((std::size_t)v[q + 4] << 8 | v[q + 5]) + 10;
    std::fill(v.begin() + (long)count, v.begin() + (long)count + 4, 0);
    return v;
  };
  // The owners of the first chunk's last two whole records as long as each
  // other and longer than their records, where the reader looks for the
  // last owner's records.
  auto ownerspast = [&] {
    std::vector<unsigned char> v = image;
    const auto last = std::upper_bound(ends.begin(), ends.end(), 24 + dns__master_rawchunk) - 1;
    for (std::size_t q : {*(last - 2), *(last - 1)}) v[q + 4] = 0, v[q + 5] = 0xff;
    return v;
  };
  const std::string middle = "n007000.example.";  // about half way
  const struct {
    std::vector<unsigned char> image;
    std::string refused;
    const char *error;
  } cases[] = {
      {image, "", nullptr},
      {image, middle, "raw: adding records"},
      {broken(std::size_t{700} << 10), middle, "raw: adding records"},
      {broken(std::size_t{200} << 10), middle, "raw: bad record count"},
      {ownerspast(), "", "raw: bad owner length"},
  };
  const std::size_t saved = dns__master_rawpipedmin;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const auto &c = cases[i];
    runsink sets[2];
    sink said[2];
    qel_result_t r[2];
    f.write("raw", c.image.data(), c.image.size());
    for (int threads = 0; threads < 2; ++threads) {
      sets[threads].refused = c.refused.empty() ? "-" : c.refused;
      dns_rdatacallbacks_t cb;
      dns_rdatacallbacks_init(&cb);
      cb.add = [](void *arg, const dns_name_t *name, dns_rdataset_t *set) {
        auto *s = static_cast<runsink *>(arg);
        return run_add(s, &s->alone, name, set);
      };
      cb.add_private = cb.shard_private = &sets[threads];
      cb.error = cb_error;
      cb.error_private = &said[threads];
      cb.setshards = [](void *, unsigned int n, std::size_t, std::size_t) { return n < 2 ? n : 2u; };
      cb.addshard = [](void *arg, unsigned int shard, const dns_name_t *name, dns_rdataset_t *set) {
        auto *s = static_cast<runsink *>(arg);
        std::vector<std::string> *to;
        {
          std::lock_guard g(s->lock);
          to = s->open[shard];
        }
        return run_add(s, to, name, set);
      };
      cb.shardrun = [](void *arg, unsigned int shard, std::size_t seq) {
        auto *s = static_cast<runsink *>(arg);
        std::lock_guard g(s->lock);
        EXPECT_EQ(s->runs.count(seq), 0u);
        s->open[shard] = &s->runs[seq];
      };
      cb.joinruns = [](void *arg) {
        auto *s = static_cast<runsink *>(arg);
        std::lock_guard g(s->lock);
        s->open[0] = s->open[1] = nullptr;
      };
      dns__master_rawpipedmin = threads ? 0 : ~std::size_t{0};
      r[threads] = dns_master_loadfile2("raw", f.origin, f.origin, 1, 0, &cb, f.mctx, dns_masterformat_raw);
    }
    EXPECT_EQ(r[0], r[1]);
    EXPECT_EQ(said[0].errors, said[1].errors);
    if (c.error == nullptr) {
      EXPECT_EQ(QEL_R_SUCCESS, r[1]);
      EXPECT_EQ(sets[1].all(), ordered.records);
      EXPECT_EQ(sets[0].all(), ordered.records);
      if (qel_os_ncpus() >= 4) EXPECT_GT(sets[1].runs.size(), 2u);  // adders to share them
    } else {
      ASSERT_EQ(1u, said[1].errors.size());
      EXPECT_EQ(0u, said[1].errors[0].find(c.error)) << said[1].errors[0];
    }
  }
  dns__master_rawpipedmin = saved;
}

TEST(Master, DumpStyles) {
  fixture f;
  f.write("db", zone);
  sink s;
  ASSERT_EQ(QEL_R_SUCCESS, f.load("db", &s));
  // Re-load the default-style dump of what we read: the same records.
  struct collect {
    std::string text;
    dns_master_dumpstate_t st;
  } c;
  dns_master_dumpstate_init(&c.st, &dns_master_style_default, f.origin);
  auto add = [](void *arg, const dns_name_t *name, dns_rdataset_t *set) -> qel_result_t {
    auto *cc = static_cast<collect *>(arg);
    char buf[65536];
    qel_buffer_t b;
    qel_buffer_init(&b, buf, sizeof buf);
    qel_result_t r = dns_master_dumpstate_rdataset(&cc->st, name, set, &b);
    cc->text.append(buf, b.used);
    return r;
  };
  dns_rdatacallbacks_t cb;
  dns_rdatacallbacks_init(&cb);
  cb.add = add;
  cb.add_private = &c;
  ASSERT_EQ(QEL_R_SUCCESS, dns_master_loadfile("db", f.origin, f.origin, 1, 0, &cb, f.mctx));
  EXPECT_EQ(0u, c.text.find("$ORIGIN example.\n$TTL 3600\t; 1 hour\n@\t")) << c.text;
  f.write("dump", c.text);
  sink again;
  ASSERT_EQ(QEL_R_SUCCESS, f.load("dump", &again)) << c.text;
  EXPECT_EQ(s.records, again.records) << c.text;
}

}  // namespace

// Text loads of at least this many bytes are staged, parsed in chunks of
// about this many (the loader's own).
extern std::size_t dns__master_stagedmin;
extern std::size_t dns__master_chunkmin;
extern std::size_t dns__master_readpiece;

namespace {

// Large files parse on threads of their own, a chunk each; the callbacks
// must see just what a load on one thread shows them, in the same order,
// errors included. Every case is loaded on one thread and staged, in large
// chunks and in chunks cut at nearly every owner (the file read in pieces on
// threads), and the logs compared.
std::size_t &stagedmin() { return dns__master_stagedmin; }

struct orderlog {
  std::vector<std::string> lines;
};

void log_vline(dns_rdatacallbacks_t *cb, const char *kind, const char *fmt, va_list ap) {
  char buf[4096];
  vsnprintf(buf, sizeof buf, fmt, ap);
  static_cast<orderlog *>(cb->error_private)->lines.push_back(std::string(kind) + buf);
}
void log_error(dns_rdatacallbacks_t *cb, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vline(cb, "error: ", fmt, ap);
  va_end(ap);
}
void log_warn(dns_rdatacallbacks_t *cb, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vline(cb, "warning: ", fmt, ap);
  va_end(ap);
}
// Adds print; an owner named "refused" is refused, as a database refuses.
qel_result_t log_add(void *arg, const dns_name_t *name, dns_rdataset_t *set) {
  char buf[65536];
  qel_buffer_t b;
  qel_buffer_init(&b, buf, sizeof buf);
  EXPECT_EQ(QEL_R_SUCCESS, dns_master_rdatasettotext(name, set, &dns_master_style_simple, &b));
  static_cast<orderlog *>(arg)->lines.push_back("add: " + std::string(buf, b.used));
  dns_fixedname_t fn;
  dns_name_t *refused = dns_fixedname_initname(&fn);
  EXPECT_EQ(QEL_R_SUCCESS, dns_name_fromstring(refused, "refused.example.", 0, nullptr));
  return dns_name_equal(name, refused) ? DNS_R_NOTZONETOP : QEL_R_SUCCESS;
}

// The same adds offered on three shards, each logging its own.
struct shardlog {
  orderlog *main;
  std::vector<std::string> adds[3];
};
unsigned int shard_of(const dns_name_t *name) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof buf);
  unsigned int h = 0;
  for (const char *p = buf; *p != '\0'; ++p) h = h * 31 + (unsigned char)std::tolower((unsigned char)*p);
  return h % 3;
}
qel_result_t shard_add(void *arg, unsigned int shard, const dns_name_t *name, dns_rdataset_t *set) {
  auto *l = static_cast<shardlog *>(arg);
  EXPECT_EQ(shard, shard_of(name));
  orderlog mine;
  qel_result_t r = log_add(&mine, name, set);
  l->adds[shard].push_back(mine.lines.at(0));
  return r;
}
qel_result_t shard_plainadd(void *arg, const dns_name_t *name, dns_rdataset_t *set) {
  return shard_add(arg, shard_of(name), name, set);
}

}  // namespace

TEST(Master, StagedLoadShowsWhatOneThreadShows) {
  fixture f;
  f.write("inc.db", "inc1 A 192.0.2.7\ninc2 CNAME x\n  A 192.0.2.8\n$INCLUDE deeper.db\n");
  f.write("deeper.db", "deep TXT \"d\"\n");
  std::string many;
  for (int i = 0; i < 3000; i++) many += "n" + std::to_string(i) + " A 192.0.2." + std::to_string(i % 250) + "\n";
  const std::string head = "$TTL 300\n@ SOA ns hm 1 2 3 4 5\n@ NS ns\nns A 192.0.2.1\n";
  std::string noisy;  // what adding says, all through the file
  for (int i = 0; i < 1500; i++)
    noisy += "w" + std::to_string(i) + (i % 2 ? " 100 A 192.0.2.1\n  200 A 192.0.2.2\n" : " A 192.0.2.1\n  A 192.0.2.1\n");
  const struct {
    const char *what;
    std::string text;
    unsigned int options;
  } cases[] = {
      {"clean, with an include", head + many + "$INCLUDE inc.db\nafter A 192.0.2.9\n" + many, 0},
      {"a parse error", head + many + "bad A not-an-address\n  A 192.0.2.3\nlater A 192.0.2.4\n" + many, 0},
      {"CNAME and other data in one group, then a record", head + many + "c CNAME x\n  A 192.0.2.2\nnext A 192.0.2.5\n  TXT \"t\"\n" + many, 0},
      {"the same before an include", head + "c CNAME x\n  A 192.0.2.2\n$INCLUDE inc.db\n" + many, 0},
      {"a refused add", head + many + "refused A 192.0.2.6\nnext A 192.0.2.5\n" + many, 0},
      {"a refused add before an include", head + "refused A 192.0.2.6\n$INCLUDE inc.db\n" + many, 0},
      {"a refused add as the last group", head + many + "refused A 192.0.2.6\n", 0},
      {"CNAME and other data from $GENERATE",
       head + many + "$GENERATE 1-20 g$ CNAME x\ng5 A 192.0.2.1\n$GENERATE 1-20 g$ A 192.0.2.$\n" + many, 0},
      {"a duplicate that fails", head + "d A 192.0.2.1\n  A 192.0.2.1\n  TXT \"x\"\ne A 192.0.2.2\n" + many,
       DNS_MASTER_CHECKDUPRR | DNS_MASTER_CHECKDUPRRFAIL},
      {"warnings go on", head + "$TTL 2147483648\nw A 192.0.2.1\nout.of.zone. A 192.0.2.2\n" + many, 0},
      {"no TTL", "@ SOA ns hm 1 2 3 4 5\nx A 192.0.2.1\n" + many, 0},
      {"warnings while adding", head + noisy + many + noisy, DNS_MASTER_CHECKDUPRR},
      {"warnings while adding, then a refused add", head + noisy + "refused A 192.0.2.6\n" + noisy,
       DNS_MASTER_CHECKDUPRR},
      // What a chunk takes from the lines before it.
      {"no $TTL: records take the last TTL",
       "@ 300 SOA ns hm 1 2 3 4 5\n  NS ns\nns A 192.0.2.1\n" + many + "x 600 A 192.0.2.1\n" + many +
           "y 0 A 192.0.2.2\nz A 192.0.2.3\n" + many,
       0},
      {"no $TTL: the SOA's minimum, then the last TTL", "@ SOA ns hm 1 2 3 4 5\n  NS ns\n" + many, 0},
      {"$ORIGIN and $TTL all through",
       head + many + "$ORIGIN sub.example.\n" + many + "$TTL 77\nw2 A 192.0.2.1\n$ORIGIN example.\n" + many, 0},
      {"an owner written again, relative and absolute",
       head + "a A 192.0.2.1\na AAAA ::1\nA TXT \"t\"\na.example. MX 10 a\nb A 192.0.2.1\n  A 192.0.2.1\n" +
           "b.example. A 192.0.2.1\nc CNAME x\nc A 192.0.2.1\nd A 192.0.2.1\n" + many,
       DNS_MASTER_CHECKDUPRR},
      {"an owner's lines around out-of-zone data",
       head + "x 100 A 192.0.2.1\nout.of.zone. A 192.0.2.2\nx 200 A 192.0.2.3\n" + many, 0},
      {"parentheses, quotes, comments and escapes across lines",
       head + "p 1 TXT ( \"a\"\nq A 192.0.2.1\n\"b;(\" ) ; c (\nq\\\nr A 192.0.2.1\n" +
           "s TXT \"one\nt A 192.0.2.2\n)\" \"\\\"\" ; \"\nout.of.zone. A 192.0.2.3\n" +
           "u SOA ns hm (\n 1 2\n v A 192.0.2.1\n 3 4 5 )\nout.of.zone. A 192.0.2.4\n" + many,
       0},
      {"an error after the first chunks", head + many + noisy + "e 1 A 192.0.2.999\n" + many, DNS_MASTER_CHECKDUPRR},
      {"CNAME and other data across chunks, as one thread finds it",
       head + many + "x CNAME y\n" + many + "x A 192.0.2.1\n" + many, 0},
  };
  for (auto &c : cases) {
    f.write("z.db", c.text);
    orderlog logs[3];
    qel_result_t results[3];
    const std::size_t saved = stagedmin(), savedchunk = dns__master_chunkmin, savedpiece = dns__master_readpiece;
    for (int staged = 0; staged < 3; staged++) {
      stagedmin() = staged ? 0 : ~(std::size_t)0;
      dns__master_chunkmin = staged == 2 ? 1 : savedchunk;
      dns__master_readpiece = staged == 2 ? 7 : savedpiece;
      dns_rdatacallbacks_t cb;
      dns_rdatacallbacks_init(&cb);
      cb.add = log_add;
      cb.add_private = &logs[staged];
      cb.error = log_error;
      cb.error_private = &logs[staged];
      cb.warn = log_warn;
      cb.warn_private = &logs[staged];
      results[staged] = dns_master_loadfile2("z.db", f.origin, f.origin, 1, c.options, &cb, f.mctx,
                                             dns_masterformat_text);
    }
    stagedmin() = saved;
    dns__master_chunkmin = savedchunk;
    dns__master_readpiece = savedpiece;
    for (int staged = 1; staged < 3; staged++) {
      EXPECT_EQ(results[0], results[staged]) << c.what << ", way " << staged;
      EXPECT_EQ(logs[0].lines, logs[staged].lines) << c.what << ", way " << staged;
    }
    EXPECT_GT(logs[0].lines.size(), 3u) << c.what;
    std::vector<std::string> said, added[3];
    for (const std::string &l : logs[0].lines) {
      if (l.rfind("add: ", 0) != 0) {
        said.push_back(l);
        continue;
      }
      dns_fixedname_t ofn;
      dns_name_t *owner = dns_fixedname_initname(&ofn);
      ASSERT_EQ(QEL_R_SUCCESS, dns_name_fromstring(owner, l.substr(5, l.find_first_of(" \t", 5) - 5).c_str(), 0,
                                                   nullptr));
      added[shard_of(owner)].push_back(l);
    }
    // Staged again, the sets added on three threads, in large chunks and in
    // small ones: the same messages in the same order, and each shard's adds
    // in file order, those of one thread up to a failure (after which more
    // may have been added).
    for (std::size_t chunkmin : {savedchunk, (std::size_t)200}) {
      orderlog messages;
      shardlog shards{&messages, {}};
      stagedmin() = 0;
      dns__master_chunkmin = chunkmin;
      dns_rdatacallbacks_t cb;
      dns_rdatacallbacks_init(&cb);
      cb.add = shard_plainadd;
      cb.add_private = &shards;
      cb.setshards = [](void *, unsigned int count, std::size_t, std::size_t) { return std::min(count, 3u); };
      cb.shardof = [](void *, const dns_name_t *name) { return shard_of(name); };
      cb.addshard = shard_add;
      cb.shard_private = &shards;
      cb.error = log_error;
      cb.error_private = &messages;
      cb.warn = log_warn;
      cb.warn_private = &messages;
      qel_result_t sharded = dns_master_loadfile2("z.db", f.origin, f.origin, 1, c.options, &cb, f.mctx,
                                                  dns_masterformat_text);
      stagedmin() = saved;
      dns__master_chunkmin = savedchunk;
      EXPECT_EQ(sharded, results[0]) << c.what << ", chunks of " << chunkmin;
      EXPECT_EQ(messages.lines, said) << c.what << ", chunks of " << chunkmin;
      for (int i = 0; i < 3; i++) {
        ASSERT_GE(shards.adds[i].size(), added[i].size()) << c.what;
        EXPECT_TRUE(std::equal(added[i].begin(), added[i].end(), shards.adds[i].begin()))
            << c.what << " shard " << i << ", chunks of " << chunkmin;
        if (results[0] == QEL_R_SUCCESS || results[0] == DNS_R_SEENINCLUDE)
          EXPECT_EQ(shards.adds[i].size(), added[i].size()) << c.what;
      }
    }
  }
}

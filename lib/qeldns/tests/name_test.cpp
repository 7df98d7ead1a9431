// Names: text and wire conversion, ordering, label arithmetic, compression.
#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdataslab.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <qel/mem.h>

#include <string>
#include <vector>

namespace {

struct fname {
  dns_fixedname_t fn;
  dns_name_t *name;
  fname() { name = dns_fixedname_initname(&fn); }
  explicit fname(const char *text) : fname() {
    EXPECT_EQ(QEL_R_SUCCESS, dns_name_fromstring(name, text, 0, nullptr)) << text;
  }
};

std::string text(const dns_name_t *n, bool omit = false) {
  char buf[2048];
  qel_buffer_t b;
  qel_buffer_init(&b, buf, sizeof(buf));
  EXPECT_EQ(QEL_R_SUCCESS, dns_name_totext(n, omit, &b));
  return std::string(buf, b.used);
}

qel_result_t parse(const char *s, dns_name_t *name, const dns_name_t *origin = dns_rootname,
                   unsigned int opts = 0) {
  qel_buffer_t src;
  qel_buffer_init(&src, (void *)s, (unsigned int)strlen(s));
  qel_buffer_add(&src, (unsigned int)strlen(s));
  return dns_name_fromtext(name, &src, origin, opts, nullptr);
}

TEST(Name, FromTextAndBack) {
  struct {
    const char *in, *out;
  } cases[] = {
      {".", "."},
      {"example", "example."},
      {"Example.COM.", "Example.COM."},
      {"a\\.b.c", "a\\.b.c."},
      {"\\065\\066", "AB."},
      {"a\\000b", "a\\000b."},
      {"sp\\ ace", "sp\\032ace."},
      {"x\\\"y\\;z\\(\\)\\@\\$", "x\\\"y\\;z\\(\\)\\@\\$."},
      {"\\127\\255", "\\127\\255."},
      {"*.wild", "*.wild."},
  };
  for (auto &c : cases) {
    fname f;
    ASSERT_EQ(QEL_R_SUCCESS, parse(c.in, f.name)) << c.in;
    EXPECT_EQ(c.out, text(f.name)) << c.in;
    EXPECT_TRUE(dns_name_isabsolute(f.name));
  }
  fname lc;
  ASSERT_EQ(QEL_R_SUCCESS, parse("MiXeD.Org", lc.name, dns_rootname, DNS_NAME_DOWNCASE));
  EXPECT_EQ("mixed.org.", text(lc.name));
  fname rel;
  ASSERT_EQ(QEL_R_SUCCESS, parse("host", rel.name, nullptr));
  EXPECT_FALSE(dns_name_isabsolute(rel.name));
  EXPECT_EQ("host", text(rel.name));
}

TEST(Name, FromTextErrors) {
  std::string l63(63, 'a'), l64(64, 'a');
  std::string long4;  // 4 x 63-byte labels = 256 bytes with the root
  for (int i = 0; i < 4; i++) long4 += l63 + ".";
  struct {
    std::string in;
    qel_result_t r;
  } cases[] = {
      {"a..b", DNS_R_EMPTYLABEL},
      {".a", DNS_R_EMPTYLABEL},
      {"..", DNS_R_EMPTYLABEL},
      {l64, DNS_R_LABELTOOLONG},
      {long4, DNS_R_NAMETOOLONG},
      {"a\\25", DNS_R_BADESCAPE},
      {"a\\256", DNS_R_BADESCAPE},
      {"a\\", DNS_R_BADESCAPE},
      {"", QEL_R_UNEXPECTEDEND},
  };
  for (auto &c : cases) {
    fname f;
    EXPECT_EQ(c.r, parse(c.in.c_str(), f.name)) << c.in;
  }
  fname ok;
  EXPECT_EQ(QEL_R_SUCCESS, parse(l63.c_str(), ok.name));
  EXPECT_STREQ("label too long", dns_result_totext(DNS_R_LABELTOOLONG));
}

TEST(Name, CanonicalOrder) {
  // The example ordering of DNSSEC canonical order.
  const char *sorted[] = {"example.",          "a.example.",       "yljkjljk.a.example.",
                          "Z.a.example.",      "zABC.a.EXAMPLE.",  "z.example.",
                          "\\001.z.example.",  "*.z.example.",     "\\200.z.example."};
  const size_t n = sizeof(sorted) / sizeof(sorted[0]);
  for (size_t i = 0; i < n; i++)
    for (size_t j = 0; j < n; j++) {
      fname a(sorted[i]), b(sorted[j]);
      int o = dns_name_compare(a.name, b.name);
      if (i < j) EXPECT_LT(o, 0) << sorted[i] << " " << sorted[j];
      if (i > j) EXPECT_GT(o, 0) << sorted[i] << " " << sorted[j];
      if (i == j) EXPECT_EQ(0, o);
    }
}

TEST(Name, FullCompare) {
  struct {
    const char *a, *b;
    dns_namereln_t rel;
    unsigned int nlabels;
  } cases[] = {
      {"example.", "EXAMPLE.", dns_namereln_equal, 2},
      {"example.", "a.example.", dns_namereln_contains, 2},
      {"a.b.example.", "example.", dns_namereln_subdomain, 2},
      {"a.example.", "b.example.", dns_namereln_commonancestor, 2},
      {"com.", "net.", dns_namereln_commonancestor, 1},
      {".", "com.", dns_namereln_contains, 1},
      {"www.EXAMPLE.com.", "Example.COM.", dns_namereln_subdomain, 3},
      {"xexample.com.", "example.com.", dns_namereln_commonancestor, 2},  // a suffix off a label's start
  };
  for (auto &c : cases) {
    fname a(c.a), b(c.b);
    int order;
    unsigned int nl;
    EXPECT_EQ(c.rel, dns_name_fullcompare(a.name, b.name, &order, &nl)) << c.a << " " << c.b;
    EXPECT_EQ(c.nlabels, nl) << c.a << " " << c.b;
    EXPECT_EQ(c.rel == dns_namereln_subdomain || c.rel == dns_namereln_equal, dns_name_issubdomain(a.name, b.name))
        << c.a << " " << c.b;
  }
  fname a("www.Example.com."), b("WWW.example.COM.");
  EXPECT_TRUE(dns_name_equal(a.name, b.name));
  EXPECT_FALSE(dns_name_caseequal(a.name, b.name));
  EXPECT_EQ(dns_name_hash(a.name, false), dns_name_hash(b.name, false));
  EXPECT_TRUE(dns_name_issubdomain(a.name, dns_rootname));
}

TEST(Name, LabelsAndConcatenate) {
  fname n("a.b.example.");
  EXPECT_EQ(4u, dns_name_countlabels(n.name));
  dns_name_t seq;
  dns_name_init(&seq, nullptr);
  dns_name_getlabelsequence(n.name, 1, 3, &seq);
  EXPECT_EQ("b.example.", text(&seq));
  dns_name_getlabelsequence(n.name, 0, 2, &seq);
  EXPECT_FALSE(dns_name_isabsolute(&seq));
  EXPECT_EQ("a.b", text(&seq));

  fname pre, suf;
  dns_name_split(n.name, 2, pre.name, suf.name);
  EXPECT_EQ("a.b", text(pre.name));
  EXPECT_EQ("example.", text(suf.name));

  fname joined;
  ASSERT_EQ(QEL_R_SUCCESS, dns_name_concatenate(pre.name, dns_rootname, joined.name, nullptr));
  EXPECT_EQ("a.b.", text(joined.name));
  fname wild;
  ASSERT_EQ(QEL_R_SUCCESS, dns_name_concatenate(dns_wildcardname, suf.name, wild.name, nullptr));
  EXPECT_EQ("*.example.", text(wild.name));
  EXPECT_TRUE(dns_name_iswildcard(wild.name));

  // 3 x 63-byte labels + 61 bytes: 254 bytes with the root; one more label is too long.
  std::string big;
  for (int i = 0; i < 3; i++) big += std::string(63, 'x') + ".";
  big += std::string(60, 'y') + ".";
  fname bn(big.c_str());
  EXPECT_EQ(254u, bn.name->length);
  fname p2, out;
  ASSERT_EQ(QEL_R_SUCCESS, parse("zz", p2.name, nullptr));
  EXPECT_EQ(DNS_R_NAMETOOLONG, dns_name_concatenate(p2.name, bn.name, out.name, nullptr));
}

TEST(Name, WildcardsAndHostnames) {
  fname w("*.a.b."), iw("a.*.b."), h("ok-host.example."), bad("a_b.example."), m("x.y+z.example.");
  EXPECT_TRUE(dns_name_iswildcard(w.name));
  EXPECT_FALSE(dns_name_internalwildcard(w.name));
  EXPECT_TRUE(dns_name_internalwildcard(iw.name));
  EXPECT_TRUE(dns_name_ishostname(h.name, false));
  EXPECT_FALSE(dns_name_ishostname(bad.name, false));
  EXPECT_FALSE(dns_name_ishostname(w.name, false));
  EXPECT_TRUE(dns_name_ishostname(w.name, true));
  fname mb("first.last.example.");
  EXPECT_TRUE(dns_name_ismailbox(mb.name));
  EXPECT_FALSE(dns_name_ismailbox(m.name));
  fname q("x.a.b.");
  EXPECT_TRUE(dns_name_matcheswildcard(q.name, w.name));
}

TEST(Name, FormatAndFilenames) {
  char buf[16];
  dns_name_format(dns_rootname, buf, sizeof(buf));
  EXPECT_STREQ(".", buf);
  fname n("www.example.com.");
  dns_name_format(n.name, buf, sizeof(buf));
  EXPECT_STREQ("www.example.com", buf);
  char small[8];
  dns_name_format(n.name, small, sizeof(small));
  EXPECT_STREQ("www.exa", small);

  fname slash("a/b.z.test.");
  char fbuf[64];
  qel_buffer_t b;
  qel_buffer_init(&b, fbuf, sizeof(fbuf));
  ASSERT_EQ(QEL_R_SUCCESS, dns_name_tofilenametext(slash.name, false, &b));
  EXPECT_EQ("a\\047b.z.test.", std::string(fbuf, b.used));
  EXPECT_EQ("a/b.z.test.", text(slash.name));

  qel_buffer_t tiny;
  char t[4];
  qel_buffer_init(&tiny, t, sizeof(t));
  EXPECT_EQ(QEL_R_NOSPACE, dns_name_totext(n.name, false, &tiny));
  EXPECT_EQ(0u, tiny.used);
}

qel_result_t upper_filter(qel_buffer_t *target, unsigned int used_org, bool) {
  unsigned char *p = qel_buffer_base(target);
  for (unsigned int i = used_org; i < target->used; i++)
    if (p[i] >= 'a' && p[i] <= 'z') p[i] -= 32;
  return QEL_R_SUCCESS;
}

TEST(Name, TextFilter) {
  fname n("abc.");
  ASSERT_EQ(QEL_R_SUCCESS, dns_name_settotextfilter(upper_filter));
  EXPECT_EQ("ABC.", text(n.name));
  ASSERT_EQ(QEL_R_SUCCESS, dns_name_settotextfilter(nullptr));
  EXPECT_EQ("abc.", text(n.name));
}

TEST(Name, DupCopyDowncase) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(QEL_R_SUCCESS, qel_mem_create(0, 0, &mctx));
  fname n("Host.Example.");
  dns_name_t d;
  dns_name_init(&d, nullptr);
  ASSERT_EQ(QEL_R_SUCCESS, dns_name_dup(n.name, mctx, &d));
  EXPECT_TRUE(dns_name_caseequal(&d, n.name));
  dns_name_free(&d, mctx);
  dns_name_t s;
  dns_name_init(&s, nullptr);
  ASSERT_EQ(QEL_R_SUCCESS, dns_name_fromstring(&s, "a.b", 0, mctx));
  EXPECT_EQ("a.b.", text(&s));
  dns_name_free(&s, mctx);
  fname c;
  ASSERT_EQ(QEL_R_SUCCESS, dns_name_copy(n.name, c.name, nullptr));
  ASSERT_EQ(QEL_R_SUCCESS, dns_name_downcase(c.name, c.name, nullptr));
  EXPECT_EQ("host.example.", text(c.name));
  qel_mem_destroy(&mctx);
}

std::vector<unsigned char> bytes(std::initializer_list<int> l) {
  std::vector<unsigned char> v;
  for (int x : l) v.push_back((unsigned char)x);
  return v;
}

qel_result_t wire(std::vector<unsigned char> &msg, unsigned int start, dns_name_t *name,
                  unsigned int *consumed = nullptr) {
  qel_buffer_t src;
  qel_buffer_init(&src, msg.data(), (unsigned int)msg.size());
  qel_buffer_add(&src, (unsigned int)msg.size());
  qel_buffer_forward(&src, start);
  dns_decompress_t dctx;
  dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_ANY);
  qel_result_t r = dns_name_fromwire(name, &src, &dctx, 0, nullptr);
  if (consumed) *consumed = src.current - start;
  return r;
}

TEST(Name, FromWireHostile) {
  // "a.b." at 0, then a pointer to 2 ("b.").
  auto msg = bytes({1, 'a', 1, 'b', 0, 0xc0, 0x02});
  fname n;
  unsigned int used;
  ASSERT_EQ(QEL_R_SUCCESS, wire(msg, 5, n.name, &used));
  EXPECT_EQ(2u, used);
  EXPECT_EQ("b.", text(n.name));
  struct {
    std::vector<unsigned char> m;
    unsigned int start;
    qel_result_t r;
  } cases[] = {
      {bytes({0xc0, 0x00}), 0, DNS_R_BADPOINTER},                 // to itself
      {bytes({0xc0, 0x02, 0}), 0, DNS_R_BADPOINTER},              // forward
      {bytes({1, 'a', 0xc0, 0x00}), 0, DNS_R_BADPOINTER},         // loop back to the start
      {bytes({0x40, 'a'}), 0, DNS_R_BADLABELTYPE},
      {bytes({0x80, 'a'}), 0, DNS_R_BADLABELTYPE},
      {bytes({3, 'a', 'b'}), 0, QEL_R_UNEXPECTEDEND},
      {bytes({1, 'a'}), 0, QEL_R_UNEXPECTEDEND},
      {bytes({0xc0}), 0, QEL_R_UNEXPECTEDEND},
  };
  for (auto &c : cases) {
    fname f;
    EXPECT_EQ(c.r, wire(c.m, c.start, f.name));
  }
  // Past 255 bytes through pointers: chained 63-byte labels.
  std::vector<unsigned char> longm;
  longm.push_back(0);
  unsigned int prev = 0;
  for (int i = 0; i < 5; i++) {
    unsigned int here = (unsigned int)longm.size();
    longm.push_back(63);
    for (int j = 0; j < 63; j++) longm.push_back('x');
    longm.push_back((unsigned char)(0xc0 | (prev >> 8)));
    longm.push_back((unsigned char)(prev & 0xff));
    prev = here;
  }
  fname f;
  EXPECT_EQ(DNS_R_NAMETOOLONG, wire(longm, prev, f.name));
  // Without pointers: 255 bytes are a name, taken whole, and 256 too long;
  // a name cut short by the end of the message is no name.
  for (unsigned int last : {61u, 62u}) {
    std::vector<unsigned char> plain = bytes({0xff});
    for (unsigned int len : {63u, 63u, 63u, last}) {
      plain.push_back((unsigned char)len);
      plain.insert(plain.end(), len, 'Y');
    }
    plain.push_back(0);
    plain.push_back(0xff);
    fname g;
    EXPECT_EQ(last == 61 ? QEL_R_SUCCESS : DNS_R_NAMETOOLONG, wire(plain, 1, g.name, &used));
    if (last == 61) {
      EXPECT_EQ(255u, used);
      EXPECT_EQ(255u, g.name->length);
      EXPECT_EQ(5u, g.name->labels);
    }
    plain.resize(plain.size() - 2);
    EXPECT_EQ(QEL_R_UNEXPECTEDEND, wire(plain, 1, g.name));
  }
  // No pointers allowed.
  qel_buffer_t src;
  qel_buffer_init(&src, msg.data(), (unsigned int)msg.size());
  qel_buffer_add(&src, (unsigned int)msg.size());
  qel_buffer_forward(&src, 5);
  dns_decompress_t none;
  dns_decompress_init(&none, -1, DNS_DECOMPRESS_NONE);
  EXPECT_EQ(DNS_R_BADPOINTER, dns_name_fromwire(f.name, &src, &none, 0, nullptr));
}

// A message written under compression, from its start.
struct compressing {
  unsigned char out[4096];
  qel_buffer_t b;
  dns_compress_t cctx;
  compressing() {
    qel_buffer_init(&b, out, sizeof(out));
    EXPECT_EQ(QEL_R_SUCCESS, dns_compress_init(&cctx, -1, nullptr));
  }
  ~compressing() { dns_compress_invalidate(&cctx); }
  compressing(const compressing &) = delete;
  compressing &operator=(const compressing &) = delete;
  // Writes name; the bytes it took.
  unsigned int put(const dns_name_t *name) {
    const unsigned int pos = b.used;
    EXPECT_EQ(QEL_R_SUCCESS, dns_name_towire(name, &cctx, &b));
    return b.used - pos;
  }
  // Writes name, which must come out as a bare pointer to `to`.
  void put_pointer(const dns_name_t *name, unsigned int to, const std::string &what) {
    const unsigned int pos = b.used;
    ASSERT_EQ(2u, put(name)) << what;
    EXPECT_EQ(0xc000u | to, word(pos)) << what;
  }
  // The two bytes at pos, as a pointer's word.
  unsigned int word(unsigned int pos) const { return (unsigned int)(out[pos] << 8 | out[pos + 1]); }
  // Back to offset `to`, hints and bytes.
  void rollback(unsigned int to) {
    dns_compress_rollback(&cctx, to);
    b.used = to;
  }
};

TEST(Compress, SuffixesAndCase) {
  {
    compressing m;
    fname a("www.example.com."), b2("mail.EXAMPLE.com."), c("example.com."), d("other.net.");
    EXPECT_EQ(17u, m.put(a.name));
    EXPECT_EQ(5u + 2, m.put(b2.name));  // "mail" + pointer
    EXPECT_EQ(2u, m.put(c.name));       // a bare pointer
    m.put(d.name);
    // Everything reads back.
    std::vector<unsigned char> msg(m.out, m.out + m.b.used);
    const char *expect[] = {"www.example.com.", "mail.example.com.", "example.com.", "other.net."};
    unsigned int pos = 0;
    for (auto e : expect) {
      fname r;
      unsigned int used;
      ASSERT_EQ(QEL_R_SUCCESS, wire(msg, pos, r.name, &used));
      fname ee(e);
      EXPECT_TRUE(dns_name_equal(r.name, ee.name));
      pos += used;
    }
  }

  // Names that differ only in the case of their letters share a suffix
  // wherever the letters fall in a label, long or short.
  struct {
    const char *first, *second;
    unsigned int wrote;  // bytes of the second name: its own labels, then a pointer
  } cases[] = {
      {"a.abcdefgh.example.", "b.ABCDEFGH.example.", 2 + 2},
      {"a.abcdefghijklmnopqrstuvwxyz0123.example.", "b.AbCdEfGhIjKlMnOpQrStUvWxYz0123.example.", 2 + 2},
      {"a.xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxQ.example.",
       "b.xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxq.example.", 2 + 2},
      {"a.Q.example.", "b.q.example.", 2 + 2},
      {"a.example.COM.", "b.Example.com.", 2 + 2},
  };
  for (const auto &t : cases) {
    compressing m;
    fname n1(t.first), n2(t.second);
    m.put(n1.name);
    EXPECT_EQ(t.wrote, m.put(n2.name)) << t.second;
  }

  // Case-sensitive: a pointer only when the case matches.
  compressing m;
  dns_compress_setsensitive(&m.cctx, true);
  fname up("Example.com."), low("example.com.");
  m.put(up.name);
  EXPECT_EQ(8u + 2, m.put(low.name));  // "com." shared only
  // Rollback forgets later hints.
  m.rollback(13);
  EXPECT_EQ(10u, m.put(low.name));
}

// A later name's longest suffix is found in whichever earlier name wrote it,
// whether that lies before the earlier name's own pointer or behind it, and
// the bytes are the same while the earlier names wait unhashed as once they
// are in the table.
TEST(Compress, SuffixOfAnEarlierName) {
  for (unsigned int fillers : {0u, DNS_COMPRESS_NAMES + 1}) {
    compressing m;
    for (unsigned int i = 0; i < fillers; i++) {
      fname f(("f" + std::to_string(i) + ".other.").c_str());
      m.put(f.name);
    }
    fname a("a.example.com."), b("b.sub.example.com."), c("c.sub.example.com."), d("example.com."),
        e("SUB.example.COM."), g("x.b.sub.example.com.");
    const unsigned int pa = m.b.used;
    EXPECT_EQ(a.name->length, m.put(a.name));
    const unsigned int pb = m.b.used;
    EXPECT_EQ(2u + 4 + 2, m.put(b.name)) << fillers;  // "b", "sub", then a's suffix
    EXPECT_EQ(0xc000u | (pa + 2), m.word(pb + 6)) << fillers;
    const unsigned int pc = m.b.used;
    EXPECT_EQ(2u + 2, m.put(c.name)) << fillers;  // "c", then b's "sub"
    EXPECT_EQ(0xc000u | (pb + 2), m.word(pc + 2)) << fillers;
    m.put_pointer(d.name, pa + 2, "behind b's pointer: a's");
    m.put_pointer(e.name, pb + 2, "in another case");
    const unsigned int pg = m.b.used;
    EXPECT_EQ(2u + 2, m.put(g.name)) << fillers;  // "x", then b whole
    EXPECT_EQ(0xc000u | pb, m.word(pg + 2)) << fillers;
  }
}

// A name that repeats the first name written (an answer's owner, the
// question) is a bare pointer to it, until a rollback takes that name away.
TEST(Compress, RepeatOfTheFirstName) {
  compressing m;
  fname q("www.example.com."), upper("WWW.example.com."), other("mail.example.com.");
  qel_buffer_add(&m.b, 12);  // a header
  m.put(q.name);
  for (const fname *n : {&q, &upper}) m.put_pointer(n->name, 12, "repeat");
  // Back to the header: the same name is written in full again, never as a
  // pointer to the bytes left behind.
  m.rollback(12);
  EXPECT_EQ(q.name->length, m.put(q.name));
  // A later rollback keeps it.
  const unsigned int mark = m.b.used;
  m.put(other.name);
  m.rollback(mark);
  m.put_pointer(q.name, 12, "after a later rollback");
  // A rollback that keeps the first name before any other name looked at
  // its suffixes: they are still there to share.
  m.rollback(m.b.used);
  const unsigned int pos = m.b.used;
  EXPECT_EQ(5u + 2, m.put(other.name));
  EXPECT_EQ(0xc000u | (12 + 4), m.word(pos + 5));
}

// Later names share the longest suffix written before them, and of equal
// suffixes the first written: the first name's (compared with it directly
// while its hints wait) before those of the names after it.
TEST(Compress, LongestSuffixAndTheFirstCopy) {
  compressing m;
  qel_buffer_add(&m.b, 12);
  fname q("www.example.com."), x("mail.example.com."), y("smtp.mail.example.com.");
  m.put(q.name);                     // at 12: www (4 bytes), example (8), com (4), the root
  ASSERT_EQ(5u + 2, m.put(x.name));  // at 29: "mail", then the first name's example.com.
  ASSERT_EQ(5u + 2, m.put(y.name));  // at 36: "smtp", then mail.example.com.
  EXPECT_EQ(0xc000u | 29, m.word(m.b.used - 2));
  struct {
    const char *name;
    unsigned int to;
  } cases[] = {
      {"example.com.", 12 + 4},  // the first name's, never a later copy
      {"com.", 12 + 4 + 8},
      {"MAIL.example.com.", 29},  // a later name's own labels
      {"smtp.mail.example.com.", 36},
      {"www.example.com.", 12},
  };
  for (const auto &t : cases) {
    fname n(t.name);
    m.put_pointer(n.name, t.to, t.name);
  }
  fname other("a.example.net.");  // nothing but the root in common
  EXPECT_EQ(other.name->length, m.put(other.name));
}

// A set's records after the first carry the first one's owner as a bare
// pointer to it, whether the set is a list or a slab read in place; without
// compression every owner is whole.
TEST(Compress, OwnersOfASet) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(QEL_R_SUCCESS, qel_mem_create(0, 0, &mctx));
  unsigned char addrs[3][4] = {{192, 0, 2, 1}, {192, 0, 2, 2}, {192, 0, 2, 3}};
  dns_rdata_t rds[3];
  dns_rdatalist_t list;
  dns_rdatalist_init(&list);
  list.rdclass = 1;
  list.type = 1;
  list.ttl = 300;
  for (int i = 0; i < 3; i++) {
    dns_rdata_init(&rds[i]);
    qel_region_t r = {addrs[i], 4};
    dns_rdata_fromregion(&rds[i], 1, 1, &r);
    dns_rdatalist_append(&list, &rds[i]);
  }
  dns_rdataset_t listset, slabset;
  dns_rdataset_init(&listset);
  dns_rdataset_init(&slabset);
  ASSERT_EQ(QEL_R_SUCCESS, dns_rdatalist_tordataset(&list, &listset));
  qel_region_t slab;
  ASSERT_EQ(QEL_R_SUCCESS, dns_rdataslab_fromrdataset(&listset, mctx, &slab, 0));
  dns_rdataslab_tordataset(slab.base, 0, 1, 1, 0, 300, &slabset);
  listset.attributes |= DNS_RDATASETATTR_FIXEDORDER;
  slabset.attributes |= DNS_RDATASETATTR_FIXEDORDER;

  fname q("www.example.");
  struct {
    const char *owner;
    bool compress;
    unsigned int first;  // bytes of the first record's owner
  } cases[] = {
      {"www.example.", true, 2},       // the question's copy
      {"mail.example.", true, 5 + 2},  // its own label, then the question's suffix
      {"www.example.", false, 13},
  };
  for (const auto &t : cases) {
    fname owner(t.owner);
    std::vector<unsigned char> wrote[2];
    for (int which = 0; which < 2; which++) {
      compressing m;
      qel_buffer_add(&m.b, 12);
      m.put(q.name);
      const unsigned int start = m.b.used;
      unsigned int count = 0;
      ASSERT_EQ(QEL_R_SUCCESS, dns_rdataset_towire(which == 0 ? &listset : &slabset, owner.name,
                                                   t.compress ? &m.cctx : nullptr, &m.b, 0, &count));
      EXPECT_EQ(3u, count);
      const unsigned int target = t.first == 2 ? m.word(start) & 0x3fff : start;
      unsigned int pos = start + t.first + 14;
      for (int k = 1; k < 3; k++) {
        if (t.compress) {
          EXPECT_EQ(0xc000u | target, m.word(pos)) << t.owner << " record " << k;
          pos += 2 + 14;
        } else {
          EXPECT_EQ(0, std::memcmp(m.out + pos, owner.name->ndata, owner.name->length)) << t.owner;
          pos += owner.name->length + 14;
        }
        EXPECT_EQ(addrs[k][3], m.out[pos - 1]) << t.owner << " record " << k;
      }
      EXPECT_EQ(pos, m.b.used) << t.owner;
      wrote[which].assign(m.out, m.out + m.b.used);
    }
    EXPECT_EQ(wrote[0], wrote[1]) << t.owner;
  }
  dns_rdataset_disassociate(&listset);
  dns_rdataset_disassociate(&slabset);
  qel_mem_free(mctx, slab.base);
  qel_mem_destroy(&mctx);
}

// Past the first few hints of a message they move from a list into the hashed
// table: names written before and after still point at their first copy, and
// a rollback there forgets exactly the later hints (the case-sensitive case
// above rolls back the list).
TEST(Compress, ManyHintsAndRollback) {
  compressing m;
  constexpr unsigned int kNames = 3 * DNS_COMPRESS_LISTSIZE;
  std::vector<std::string> names;
  std::vector<unsigned int> at;
  for (unsigned int i = 0; i < kNames; i++) names.push_back("h" + std::to_string(i) + ".zone.example.");
  for (unsigned int i = 0; i < kNames; i++) {
    fname n(names[i].c_str());
    at.push_back(m.b.used);
    const unsigned int own = 1 + (unsigned int)names[i].find('.');
    EXPECT_EQ(i == 0 ? n.name->length : own + 2, m.put(n.name)) << names[i];
  }
  // Each again: a bare pointer to where it was first written.
  for (unsigned int i = 0; i < kNames; i++) {
    fname n(names[i].c_str());
    m.put_pointer(n.name, at[i], names[i]);
  }
  std::vector<unsigned char> msg(m.out, m.out + m.b.used);
  unsigned int pos = 0;
  for (unsigned int round = 0; round < 2; round++) {
    for (unsigned int i = 0; i < kNames; i++) {
      fname r, e(names[i].c_str());
      unsigned int used;
      ASSERT_EQ(QEL_R_SUCCESS, wire(msg, pos, r.name, &used));
      EXPECT_TRUE(dns_name_equal(r.name, e.name)) << names[i];
      pos += used;
    }
  }

  // Rollback past the list's size, then to a few hints.
  for (unsigned int keep : {2 * DNS_COMPRESS_LISTSIZE, 4u}) {
    m.rollback(at[keep]);
    for (unsigned int i : {keep - 1, keep, keep + 1}) {
      fname n(names[i].c_str());
      if (i < keep) {
        m.put_pointer(n.name, at[i], names[i]);
      } else {
        // Its own label again, then the shared suffix of the first name.
        const unsigned int p0 = m.b.used, own = 1 + (unsigned int)names[i].find('.');
        ASSERT_EQ(own + 2, m.put(n.name)) << names[i];
        EXPECT_EQ(0xc000u | (at[0] + 3), m.word(p0 + own)) << names[i];
      }
    }
  }
}

}  // namespace

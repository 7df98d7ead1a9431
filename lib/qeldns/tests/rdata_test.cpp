// Record data: text <-> wire for every type of the table, the generic form,
// malformed wire data, structs, canonical order and compression in data.
#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdataslab.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/secalg.h>
#include <dns/soa.h>
#include <dns/time.h>
#include <dns/ttl.h>
#include <gtest/gtest.h>
#include <qel/mem.h>

#include <string>
#include <vector>

namespace {

// Tests record data in its text, wire and struct forms, along with the type, class, algorithm, TTL
// and time conversions around it. Most tests are tables: a mnemonic becomes a type number, a
// parsed object turns text into wire data in its own buffer, and the print or hex helper turns
// that into something comparable. Good rows are sent round through the printer and parser again,
// and bad rows must fail. A separate helper runs raw bytes through the wire parser, and the later
// tests cover compression, slabs, additional data and name checks.
dns_rdatatype_t type_of(const char *s) {
  dns_rdatatype_t t;
  qel_textregion_t tr = {(char *)s, (unsigned int)strlen(s)};
  EXPECT_EQ(QEL_R_SUCCESS, dns_rdatatype_fromtext(&t, &tr)) << s;
  return t;
}

// Holds one record parsed from text together with the storage behind it. The buffer b is set over
// the object's own buf, so a copy would still point into the source object; the tests construct it
// in place and read it there. The 70000 bytes exceed the 65535 that a record data length can
// express.
struct parsed {
  unsigned char buf[70000];
  qel_buffer_t b;
  dns_rdata_t rd = DNS_RDATA_INIT;
  // The outcome is stored, not asserted, so that the same type serves rows that must parse and
  // rows that must fail.
  qel_result_t r;
  // Names without a final dot are completed with the root name, and the class defaults to 1, which
  // is IN.
  parsed(dns_rdatatype_t type, const char *text, dns_rdataclass_t cls = 1) {
    qel_buffer_init(&b, buf, sizeof(buf));
    r = dns_rdata_fromstring(&rd, cls, type, text, dns_rootname, 0, nullptr, &b);
  }
};

// Prints on one line unless flags ask otherwise. The static array keeps 200000 bytes off the
// stack, and the returned string is a copy, so a later call cannot change an earlier result.
std::string totext(const dns_rdata_t *rd, unsigned int flags = 0, const dns_name_t *origin = nullptr) {
  static char out[200000];
  qel_buffer_t b;
  qel_buffer_init(&b, out, sizeof(out));
  qel_result_t r = dns_rdata_tofmttext(rd, origin, flags, 0, 44, "\n\t", &b);
  EXPECT_EQ(QEL_R_SUCCESS, r);
  // The length comes from the buffer, as the text is not relied on to end in a null byte.
  return std::string(out, b.used);
}

std::string hex(const unsigned char *p, unsigned int n) {
  std::string s;
  // Two hex digits and the terminating null.
  char t[3];
  for (unsigned int i = 0; i < n; i++) {
    snprintf(t, sizeof t, "%02x", p[i]);
    s += t;
  }
  return s;
}

// Input text, the text we print (null: the same), the wire form in hex (null: not checked).
struct rcase {
  const char *type, *in, *out, *wire;
};

const rcase cases[] = {
    {"A", "192.0.2.1", nullptr, "c0000201"},
    {"NS", "ns1.example.", nullptr, "036e7331076578616d706c6500"},
    {"MD", "md.example.", nullptr, nullptr},
    {"MF", "mf.example.", nullptr, nullptr},
    {"CNAME", "Target.Example.", nullptr, nullptr},
    {"SOA", "ns.example. admin.example. 2024010101 1h 15M 1w 300",
     "ns.example. admin.example. 2024010101 3600 900 604800 300", nullptr},
    {"MB", "mb.example.", nullptr, nullptr},
    {"MG", "mg.example.", nullptr, nullptr},
    {"MR", "mr.example.", nullptr, nullptr},
    {"NULL", "\\# 3 010203", nullptr, "010203"},
    {"WKS", "192.0.2.1 6 25 80", nullptr, "c0000201060000004000000000000080"},
    {"WKS", "192.0.2.1 udp domain", "192.0.2.1 17 53", nullptr},
    {"PTR", "host.example.", nullptr, nullptr},
    {"HINFO", "\"PC\" \"Linux 6\"", nullptr, "025043074c696e75782036"},
    {"MINFO", "rm.example. em.example.", nullptr, nullptr},
    {"MX", "10 mail.example.", nullptr, "000a046d61696c076578616d706c6500"},
    {"TXT", "\"hello world\" \"\" \"quote\\\"d\" \"\\007bell\"",
     "\"hello world\" \"\" \"quote\\\"d\" \"\\007bell\"", nullptr},
    {"TXT", "unquoted", "\"unquoted\"", "08756e71756f746564"},
    {"RP", "mbox.example. txt.example.", nullptr, nullptr},
    {"AFSDB", "1 afs.example.", nullptr, nullptr},
    {"X25", "\"311061700956\"", nullptr, nullptr},
    {"ISDN", "\"150862028003217\" \"004\"", nullptr, nullptr},
    {"ISDN", "\"150862028003217\"", nullptr, nullptr},
    {"RT", "10 relay.example.", nullptr, nullptr},
    {"SIG", "A 8 2 3600 20300101000000 20200101000000 12345 example. AQID", nullptr, nullptr},
    {"KEY", "256 3 1 AQID", nullptr, nullptr},
    {"PX", "10 map822.example. mapx400.example.", nullptr, nullptr},
    {"AAAA", "2001:db8::1", nullptr, "20010db8000000000000000000000001"},
    {"SRV", "0 5 5060 sip.example.", nullptr, "0000000513c403736970076578616d706c6500"},
    {"NAPTR", "100 10 \"S\" \"SIP+D2U\" \"\" _sip._udp.example.", nullptr, nullptr},
    {"KX", "10 kx.example.", nullptr, nullptr},
    {"CERT", "PGP 0 0 AQIDBA==", nullptr, nullptr},
    {"DNAME", "target.example.", nullptr, nullptr},
    {"APL", "1:192.168.0.0/16 !2:2001:db8::/32 1:0.0.0.0/0", nullptr,
     "00011002c0a80002208420010db800010000"},
    {"DS", "12345 8 2 49FD46E6C4B45C55D4AC69CBD3CD34AC1AFE51DE2C4F9E5D8B1D6E7E1D9A0C8E",
     "12345 8 2 49FD46E6C4B45C55D4AC69CBD3CD34AC1AFE51DE2C4F9E5D8B1D6E7E1D9A0C8E", nullptr},
    {"SSHFP", "1 1 0123456789ABCDEF0123456789ABCDEF01234567", nullptr, nullptr},
    {"IPSECKEY", "10 0 2 . AQID", nullptr, nullptr},
    {"IPSECKEY", "10 1 2 192.0.2.38 AQID", nullptr, nullptr},
    {"IPSECKEY", "10 2 2 2001:db8::1 AQID", nullptr, nullptr},
    {"IPSECKEY", "10 3 2 gw.example. AQID", nullptr, nullptr},
    {"RRSIG", "A 13 2 300 20300101000000 20200101000000 2345 example. AQIDBAUG", nullptr, nullptr},
    {"NSEC", "next.example. A NS SOA RRSIG NSEC DNSKEY TYPE65280", nullptr, nullptr},
    {"NSEC", "next.example.", nullptr, nullptr},
    {"DNSKEY", "257 3 8 AwEAAQ==", nullptr, nullptr},
    {"DHCID", "AAIBY2/AuCccgoJbsaxcQc9TUapptP69lOjxfNuVAA2kjEA=", nullptr, nullptr},
    {"NSEC3", "1 1 12 AABBCCDD 2T7B4G4VSA5SMI47K61MV5BV1A22BOJR A RRSIG", nullptr, nullptr},
    {"NSEC3", "1 0 0 - 2T7B4G4VSA5SMI47K61MV5BV1A22BOJR", nullptr, nullptr},
    {"NSEC3PARAM", "1 0 10 AABB", nullptr, "0100000a02aabb"},
    {"NSEC3PARAM", "1 0 0 -", nullptr, "0100000000"},
    {"TLSA", "3 1 1 0123456789ABCDEF", nullptr, nullptr},
    {"HIP", "2 200100107B1A74DF365639CC39F1D578 AwEAAQ== rvs1.example. rvs2.example.", nullptr,
     nullptr},
    {"CDS", "0 0 0 00", nullptr, nullptr},
    {"CDNSKEY", "0 3 0 AA==", nullptr, nullptr},
    {"OPENPGPKEY", "AQIDBA==", nullptr, nullptr},
    {"SPF", "\"v=spf1 -all\"", nullptr, nullptr},
    {"EUI48", "00-00-5e-00-53-2a", nullptr, "00005e00532a"},
    {"EUI64", "00-00-5e-ef-10-00-00-2a", nullptr, nullptr},
    {"TKEY", "hmac-md5.sig-alg.reg.int. 1 2 3 NOERROR 2 AQI= 0", nullptr, nullptr},
    {"TSIG", "hmac-sha256. 1700000000 300 4 AQIDBA== 4660 NOERROR 0", nullptr, nullptr},
    {"URI", "10 1 \"ftp://ftp1.example.com/public\"", nullptr, nullptr},
    {"CAA", "0 issue \"ca.example.net\"", nullptr, "000569737375656361"
                                                    "2e6578616d706c652e6e6574"},
    {"DLV", "12345 8 1 0123456789ABCDEF0123456789ABCDEF01234567", nullptr, nullptr},
    {"TYPE65280", "\\# 4 0A000001", nullptr, "0a000001"},
    {"TYPE65280", "\\# 0", nullptr, ""},
    {"A", "\\# 4 0A000001", "10.0.0.1", nullptr},
};

// Takes every row through four checks: printed text, wire bytes where given, the wire parser, and
// a second parse of both the one-line and the multi-line output. Comparing record data instead of
// text lets differently spelled input count as equal.
TEST(Rdata, TextWireTextForEveryType) {
  for (auto &c : cases) {
    dns_rdatatype_t t = type_of(c.type);
    parsed p(t, c.in);
    // Fatal, because the later steps read p.rd, which means nothing after a failed parse.
    ASSERT_EQ(QEL_R_SUCCESS, p.r) << c.type << " " << c.in << ": " << dns_result_totext(p.r);
    std::string out = totext(&p.rd);
    EXPECT_EQ(c.out ? c.out : c.in, out) << c.type;
    if (c.wire) EXPECT_EQ(c.wire, hex(p.rd.data, p.rd.length)) << c.type;
    // Wire round trip through the validating parser.
    unsigned char tb[70000];
    qel_buffer_t src, tgt;
    qel_buffer_init(&src, p.rd.data, p.rd.length);
    // A freshly initialised buffer counts as empty. The bytes must be marked as used before the
    // active region can be laid over them, and the parser reads within that region.
    qel_buffer_add(&src, p.rd.length);
    qel_buffer_setactive(&src, p.rd.length);
    qel_buffer_init(&tgt, tb, sizeof(tb));
    dns_decompress_t dctx;
    // No compression pointers occur in this data, so the strict setting does not get in the way of
    // the round trip.
    dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_STRICT);
    dns_rdata_t back = DNS_RDATA_INIT;
    ASSERT_EQ(QEL_R_SUCCESS, dns_rdata_fromwire(&back, 1, t, &src, &dctx, 0, &tgt)) << c.type;
    EXPECT_EQ(0, dns_rdata_compare(&p.rd, &back)) << c.type;
    // The printed text parses back to the same datum; so does the multi-line form.
    parsed again(t, out.c_str());
    ASSERT_EQ(QEL_R_SUCCESS, again.r) << c.type << " " << out;
    EXPECT_EQ(0, dns_rdata_compare(&p.rd, &again.rd)) << c.type;
    // These flags add line breaks, comments and unit suffixes. Parsing the result shows that such
    // decoration is still valid input and does not alter the values.
    std::string ml = totext(&p.rd, DNS_STYLEFLAG_MULTILINE | DNS_STYLEFLAG_SOACOMMENT |
                                        DNS_STYLEFLAG_TTLUNITS | DNS_STYLEFLAG_KEYCOMMENT);
    parsed ml_again(t, ml.c_str());
    ASSERT_EQ(QEL_R_SUCCESS, ml_again.r) << c.type << " " << ml;
    EXPECT_EQ(0, dns_rdata_compare(&p.rd, &ml_again.rd)) << c.type << " " << ml;
  }
}

// Each row breaks one rule: 70000 does not fit the 16-bit preference, the SOA has four numbers in
// place of five, ABC is half a byte short as hex, and the RRSIG expiry names month 13. The generic
// rows fail both ways, with a length of 3 that is wrong for an address and a length of 4 with
// three bytes given.
TEST(Rdata, BadText) {
  struct {
    const char *type, *in;
  } bad[] = {
      {"A", "192.0.2"},         {"A", "1.2.3.4 extra"},     {"AAAA", "2001:db8::g"},
      {"MX", "70000 mx."},      {"MX", "10"},               {"TXT", ""},
      {"NULL", "abc"},          {"TYPE65280", "0a000001"},  {"A", "\\# 3 0a0000"},
      {"A", "\\# 4 0a0000"},    {"NSEC3PARAM", "1 0 1 ABC"}, {"EUI48", "00-00-5e-00-53"},
      {"DS", "1 8 2 XYZ"},      {"CAA", "0 is-sue \"x\""},  {"TXT", "\"unterminated"},
      {"SOA", "a. b. 1 2 3 4"}, {"RRSIG", "A 13 2 300 20301301000000 20200101000000 1 e. AA=="},
      {"NS", "a..b."},          {"APL", "3:1.2.3.4/8"},     {"SRV", "1 2 3 ( a."},
  };
  for (auto &c : bad) {
    parsed p(type_of(c.type), c.in);
    EXPECT_NE(QEL_R_SUCCESS, p.r) << c.type << " " << c.in;
    // The exact error may differ by type, but each must map to response code 1, the format error.
    EXPECT_EQ(1, dns_result_torcode(p.r)) << c.type << " " << c.in << " " << dns_result_totext(p.r);
  }
}

// Runs raw bytes through the wire parser and returns just the result, since the parsed data lives
// in a local buffer. Bytes before start belong to the message but not to the record, which gives
// compression pointers something to refer to. The vector is taken by value because the buffer
// needs writable storage.
qel_result_t wire(dns_rdatatype_t type, std::vector<unsigned char> data,
                  dns_decompresstype_t dt = DNS_DECOMPRESS_STRICT, unsigned int start = 0) {
  unsigned char tb[70000];
  qel_buffer_t src, tgt;
  qel_buffer_init(&src, data.data(), (unsigned int)data.size());
  qel_buffer_add(&src, (unsigned int)data.size());
  // Moves the read position past the leading bytes. The active length must shrink by the same
  // amount: five bytes with start 3 leave two to parse.
  qel_buffer_forward(&src, start);
  qel_buffer_setactive(&src, (unsigned int)data.size() - start);
  qel_buffer_init(&tgt, tb, sizeof(tb));
  dns_decompress_t dctx;
  dns_decompress_init(&dctx, -1, dt);
  dns_rdata_t rd = DNS_RDATA_INIT;
  return dns_rdata_fromwire(&rd, 1, type, &src, &dctx, 0, &tgt);
}

// Covers data that is cut short, too long or inconsistent. An address record takes exactly four
// bytes, so both three and five fail: leftover bytes are an error too. The five zero bytes for SOA
// read as two root names and then three bytes where twenty are needed, and the TXT row announces
// five characters but has two.
TEST(Rdata, HostileWire) {
  struct {
    dns_rdatatype_t type;
    std::vector<unsigned char> data;
  } bad[] = {
      {1, {1, 2, 3}},
      {1, {1, 2, 3, 4, 5}},
      {28, std::vector<unsigned char>(15, 0)},
      {11, {1, 2, 3, 4}},
      {15, {0, 10}},
      {15, {0, 10, 3, 'a'}},
      {16, {}},
      {16, {5, 'a', 'b'}},
      {6, {0, 0, 0, 0, 0}},
      {47, {0, 0, 1}},                  // bitmap block without its bytes
      {47, {0, 0, 0}},                  // zero-length block
      {47, {0, 5, 1, 0x40, 0, 1, 0x40}},  // windows out of order
      {50, {1, 0, 0, 1, 0, 0}},         // empty next hash
      {43, {0, 1, 8}},
      {257, {0, 0}},                    // empty CAA tag
      {42, {0, 1, 33, 4, 1, 2, 3, 4}},  // prefix past 32
      {45, {1, 4, 2}},                  // unknown gateway type
      {55, {0, 2, 0, 0}},               // empty HIT
      {41, {0, 3, 0, 5, 1}},            // OPT option past the end
      {2, {0xc0, 0x00}},                // pointer at itself
  };
  // The type is printed on failure, since the rows have no names.
  for (auto &c : bad) EXPECT_NE(QEL_R_SUCCESS, wire(c.type, c.data)) << c.type;
  // A pointer in the data of a type that may not use one.
  std::vector<unsigned char> msg = {1, 'a', 0};  // "a." at 0
  std::vector<unsigned char> ns = msg, dname = msg;
  // The two bytes c0 00 are a pointer to offset 0, where the name a. stands.
  ns.insert(ns.end(), {0xc0, 0x00});
  dname.insert(dname.end(), {0xc0, 0x00});
  // The same two bytes are judged by type and by mode: NS may use a pointer under the strict
  // setting, DNAME may not, and with compression switched off NS is refused as well.
  EXPECT_EQ(QEL_R_SUCCESS, wire(2, ns, DNS_DECOMPRESS_STRICT, 3));
  EXPECT_EQ(DNS_R_BADPOINTER, wire(39, dname, DNS_DECOMPRESS_STRICT, 3));
  EXPECT_EQ(DNS_R_BADPOINTER, wire(2, ns, DNS_DECOMPRESS_NONE, 3));
}

// All records go into one buffer through one compression context, so names written earlier can be
// reused by later ones. The growth of the buffer shows whether that happened.
TEST(Rdata, CompressionInData) {
  // MX targets are compressed, SRV targets and DNAME are not.

  dns_fixedname_t fn;
  dns_name_t *owner = dns_fixedname_initname(&fn);
  ASSERT_EQ(QEL_R_SUCCESS, dns_name_fromstring(owner, "example.", 0, nullptr));
  unsigned char out[512];
  qel_buffer_t b;
  qel_buffer_init(&b, out, sizeof(out));
  dns_compress_t cctx;
  ASSERT_EQ(QEL_R_SUCCESS, dns_compress_init(&cctx, -1, nullptr));
  // Puts example. at offset 0 and into the context first. Without it the MX record would have no
  // earlier name to point at.
  ASSERT_EQ(QEL_R_SUCCESS, dns_name_towire(owner, &cctx, &b));
  parsed mx(15, "10 mail.example."), srv(33, "0 0 1 sip.example."), dn(39, "x.example.");
  unsigned int before = b.used;
  ASSERT_EQ(QEL_R_SUCCESS, dns_rdata_towire(&mx.rd, &cctx, &b));
  // Two bytes of preference, five for the label mail with its length, and two for the pointer make
  // 9, against 16 bytes uncompressed.
  EXPECT_EQ(2u + 5 + 2, b.used - before);
  before = b.used;
  ASSERT_EQ(QEL_R_SUCCESS, dns_rdata_towire(&srv.rd, &cctx, &b));
  // Growth equal to the stored length means the target was written in full, even though example.
  // was available.
  EXPECT_EQ(srv.rd.length, b.used - before);
  before = b.used;
  ASSERT_EQ(QEL_R_SUCCESS, dns_rdata_towire(&dn.rd, &cctx, &b));
  EXPECT_EQ(dn.rd.length, b.used - before);
  dns_compress_invalidate(&cctx);
}

// Compares records that differ in case or value, then converts SOA, RRSIG and NSEC3 data to
// structs and checks the fields. The memory context is used here to show that the structs give
// everything back.
TEST(Rdata, CompareAndStructs) {
  parsed a(15, "10 Mail.Example."), b(15, "10 mail.example."), c(15, "20 a.example.");
  EXPECT_EQ(0, dns_rdata_compare(&a.rd, &b.rd));  // MX names lower-cased in canonical form
  EXPECT_EQ(0, dns_rdata_casecompare(&a.rd, &b.rd));
  // The preference comes first in the data, so 10 sorts before 20 although mail.example. would
  // follow a.example. by name.
  EXPECT_LT(dns_rdata_compare(&a.rd, &c.rd), 0);
  parsed n1(47, "A.example. A"), n2(47, "a.example. A");
  EXPECT_NE(0, dns_rdata_compare(&n1.rd, &n2.rd));  // NSEC keeps its case
  EXPECT_EQ(0, dns_rdata_casecompare(&n1.rd, &n2.rd));

  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(QEL_R_SUCCESS, qel_mem_create(0, 0, &mctx));
  parsed soa(6, "ns.example. admin.example. 7 3600 900 604800 300");
  dns_rdata_soa_t s;
  // The struct is filled with the help of mctx and therefore needs the matching
  // dns_rdata_freestruct further down.
  ASSERT_EQ(QEL_R_SUCCESS, dns_rdata_tostruct(&soa.rd, &s, mctx));
  EXPECT_EQ(7u, s.serial);
  EXPECT_EQ(300u, s.minimum);
  char nb[64];
  dns_name_format(&s.contact, nb, sizeof nb);
  EXPECT_STREQ("admin.example", nb);
  unsigned char wb[512];
  qel_buffer_t w;
  qel_buffer_init(&w, wb, sizeof wb);
  dns_rdata_t back = DNS_RDATA_INIT;
  // Changing one field and building the record again shows that the struct is enough to produce
  // valid data. The new bytes go to wb, so the original record is untouched.
  s.serial = 8;
  ASSERT_EQ(QEL_R_SUCCESS, dns_rdata_fromstruct(&back, 1, 6, &s, &w));
  EXPECT_EQ(8u, dns_soa_getserial(&back));
  dns_rdata_freestruct(&s);

  parsed rs(46, "A 13 2 300 20300101000000 20200101000000 2345 example. AQIDBAUG");
  dns_rdata_rrsig_t sig;
  // No memory context is given and no freestruct follows. The parsed record rs stays alive while
  // the fields are read.
  ASSERT_EQ(QEL_R_SUCCESS, dns_rdata_tostruct(&rs.rd, &sig, nullptr));
  EXPECT_EQ(1, sig.covered);
  EXPECT_EQ(13, sig.algorithm);
  EXPECT_EQ(2345, sig.keyid);
  // The eight base64 characters AQIDBAUG decode to six bytes.
  EXPECT_EQ(6, sig.siglen);
  // The covered type can also be read straight from the record, without a struct: 1 is A.
  EXPECT_EQ(1, dns_rdata_covers(&rs.rd));
  parsed n3(50, "1 1 12 AABBCCDD 2T7B4G4VSA5SMI47K61MV5BV1A22BOJR A RRSIG");
  dns_rdata_nsec3_t n3s;
  ASSERT_EQ(QEL_R_SUCCESS, dns_rdata_tostruct(&n3.rd, &n3s, mctx));
  // Eight hex digits of salt are four bytes, and 32 base32 characters of five bits are 160 bits,
  // or the 20 bytes of the next hash.
  EXPECT_EQ(4, n3s.salt_length);
  EXPECT_EQ(20, n3s.next_length);
  EXPECT_EQ(12, n3s.iterations);
  dns_rdata_freestruct(&n3s);
  // Must run after both freestruct calls and before the context is destroyed. Zero bytes in use
  // shows that neither struct left an allocation behind.
  EXPECT_EQ(0u, qel_mem_inuse(mctx));
  qel_mem_destroy(&mctx);
}

// Checks names and numbers for types, classes and algorithms in both directions, then the
// predicates on types.
TEST(Rdata, Mnemonics) {
  struct {
    const char *text;
    dns_rdatatype_t type;
    // Output can differ from input: lower case comes back in upper case, and type1 comes back as A
    // because a known type prints by its mnemonic.
    const char *back;
  } types[] = {{"a", 1, "A"},         {"AAAA", 28, "AAAA"},      {"nsec3param", 51, "NSEC3PARAM"},
               {"ANY", 255, "ANY"},   {"AXFR", 252, "AXFR"},     {"TYPE65280", 65280, "TYPE65280"},
               {"type1", 1, "A"},     {"DLV", 32769, "DLV"},     {"CAA", 257, "CAA"}};
  for (auto &t : types) {
    EXPECT_EQ(t.type, type_of(t.text));
    char buf[DNS_RDATATYPE_FORMATSIZE];
    dns_rdatatype_format(t.type, buf, sizeof buf);
    EXPECT_STREQ(t.back, buf);
  }
  dns_rdatatype_t t;
  // 65536 is one more than a 16-bit type can hold. The region carries an explicit length, nine
  // characters here.
  qel_textregion_t bad = {(char *)"TYPE65536", 9};
  EXPECT_EQ(DNS_R_UNKNOWN, dns_rdatatype_fromtext(&t, &bad));
  dns_rdataclass_t c;
  // CHAOS is the long name of class 3. CLASS7 has no mnemonic, so it prints in the numbered form
  // below.
  qel_textregion_t ch = {(char *)"CHAOS", 5}, cl = {(char *)"CLASS7", 6};
  EXPECT_EQ(QEL_R_SUCCESS, dns_rdataclass_fromtext(&c, &ch));
  EXPECT_EQ(3, c);
  EXPECT_EQ(QEL_R_SUCCESS, dns_rdataclass_fromtext(&c, &cl));
  char buf[20];
  dns_rdataclass_format(7, buf, sizeof buf);
  EXPECT_STREQ("CLASS7", buf);
  dns_rdataclass_format(255, buf, sizeof buf);
  EXPECT_STREQ("ANY", buf);
  dns_secalg_t alg;
  // An algorithm may be named in any case or given as a plain number, even one without a name such
  // as 200.
  qel_textregion_t a1 = {(char *)"ecdsap256sha256", 15}, a2 = {(char *)"200", 3};
  EXPECT_EQ(QEL_R_SUCCESS, dns_secalg_fromtext(&alg, &a1));
  EXPECT_EQ(13, alg);
  EXPECT_EQ(QEL_R_SUCCESS, dns_secalg_fromtext(&alg, &a2));
  EXPECT_EQ(200, alg);
  // RRSIG (46) and NSEC3 (50) count as DNSSEC types for this predicate while DNSKEY (48) does not,
  // so it is narrower than its name suggests.
  EXPECT_TRUE(dns_rdatatype_isdnssec(46));
  EXPECT_TRUE(dns_rdatatype_isdnssec(50));
  EXPECT_FALSE(dns_rdatatype_isdnssec(48));
  // OPT (41) lies outside the numeric range reserved for meta types, whereas 200 lies inside it
  // and has no mnemonic here. Both must be recognised.
  EXPECT_TRUE(dns_rdatatype_ismeta(41));
  EXPECT_TRUE(dns_rdatatype_ismeta(200));
  EXPECT_TRUE(dns_rdatatype_atparent(43));
  EXPECT_TRUE(dns_rdatatype_issingleton(5));
  // Printing and parsing TYPE65280 works, yet that does not make it a known type.
  EXPECT_FALSE(dns_rdatatype_isknown(65280));
}

// Covers TTL text with and without units, and the fourteen-digit time form, including the limits
// of both.
TEST(Rdata, TtlAndTime) {
  struct {
    const char *in;
    qel_result_t r;
    // Units add up: 1h30m is 3600 + 1800 = 5400, and 1W2d is 604800 + 172800 = 777600. The largest
    // 32-bit value is accepted and the next one is out of range. The sum is bounded as well: 7102
    // weeks make 4295289600 seconds, above 4294967295. A unit without a number, an unknown unit
    // and empty text are syntax errors, not range errors.
    std::uint32_t v;
  } ttls[] = {{"0", 0, 0},         {"3600", 0, 3600},       {"1h30m", 0, 5400},
              {"1W2d", 0, 777600}, {"4294967295", 0, ~0u},  {"4294967296", QEL_R_RANGE, 0},
              {"1x", DNS_R_BADTTL, 0}, {"", DNS_R_BADTTL, 0}, {"h", DNS_R_BADTTL, 0},
              {"7102w", QEL_R_RANGE, 0}};
  for (auto &t : ttls) {
    std::uint32_t v = 0;
    qel_textregion_t tr = {(char *)t.in, (unsigned int)strlen(t.in)};
    EXPECT_EQ(t.r, dns_ttl_fromtext(&tr, &v)) << t.in;
    // The value is compared on success alone, so nothing is assumed about what a failed call
    // leaves in v.
    if (t.r == 0) EXPECT_EQ(t.v, v) << t.in;
  }
  char out[64];
  qel_buffer_t b;
  qel_buffer_init(&b, out, sizeof out);
  // The first flag selects words over letters. Units that come to zero are left out, so 5400 has
  // no seconds part.
  ASSERT_EQ(QEL_R_SUCCESS, dns_ttl_totext(5400, true, false, &b));
  EXPECT_EQ("1 hour 30 minutes", std::string(out, b.used));
  // Starting the buffer again resets its used length. Otherwise the second text would be appended
  // to the first.
  qel_buffer_init(&b, out, sizeof out);
  // 86401 is one day of 86400 seconds plus one; hours and minutes are skipped.
  ASSERT_EQ(QEL_R_SUCCESS, dns_ttl_totext(86401, false, false, &b));
  EXPECT_EQ("1d1s", std::string(out, b.used));

  std::int64_t t;
  // The last second of a leap day, so a wrong leap-year rule or an error of one day would change
  // the number.
  EXPECT_EQ(QEL_R_SUCCESS, dns_time64_fromtext("20240229235959", &t));
  EXPECT_EQ(1709251199, t);
  // In order: month 13, day 32, February 30, February 29 outside a leap year, hour 24, thirteen
  // digits, and a letter in the last place.
  const char *badtimes[] = {"20241301000000", "20240132000000", "20240230000000",
                            "20230229000000", "20240101240000", "2024010100000",  "2024010100000x"};
  for (auto s : badtimes) EXPECT_EQ(DNS_R_SYNTAX, dns_time64_fromtext(s, &t)) << s;
  qel_buffer_init(&b, out, sizeof out);
  ASSERT_EQ(QEL_R_SUCCESS, dns_time64_totext(1709251199, &b));
  EXPECT_EQ("20240229235959", std::string(out, b.used));
}

// Builds two record lists, packs them into slabs and then merges and subtracts those. In short,
// the first holds .1 and .2, the second .3 and .2, and every count below follows from that.
TEST(Rdata, ListsAndSlabs) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(QEL_R_SUCCESS, qel_mem_create(0, 0, &mctx));
  parsed a(1, "192.0.2.1"), b(1, "192.0.2.2"), c(1, "192.0.2.3");
  dns_rdatalist_t l;
  dns_rdatalist_init(&l);
  l.rdclass = 1;
  l.type = 1;
  l.ttl = 60;
  // The lists get their own record headers, because appending links the header itself into a list.
  // The data bytes are still those of a, b and c, which therefore must outlive the lists. Two
  // headers made from a give the duplicate.
  dns_rdata_t r1 = a.rd, r2 = b.rd, r3 = a.rd;
  dns_rdatalist_append(&l, &r1);
  dns_rdatalist_append(&l, &r2);
  dns_rdatalist_append(&l, &r3);  // exact duplicate
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  ASSERT_EQ(QEL_R_SUCCESS, dns_rdatalist_tordataset(&l, &set));
  // A list-backed set reports the duplicate, so it counts 3. Packing into a slab drops it, which
  // leaves 2.
  EXPECT_EQ(3u, dns_rdataset_count(&set));
  qel_region_t slab;
  // The 8 reserves bytes at the front of the slab. Every later call on a slab must pass the same
  // number, or it would look for the count and records in the wrong place.
  ASSERT_EQ(QEL_R_SUCCESS, dns_rdataslab_fromrdataset(&set, mctx, &slab, 8));
  EXPECT_EQ(2u, dns_rdataslab_count(slab.base, 8));
  // The size worked out from the slab's own content must agree with the length reported when it
  // was built.
  EXPECT_EQ(slab.length, dns_rdataslab_size(slab.base, 8));

  dns_rdatalist_t l2;
  dns_rdatalist_init(&l2);
  l2.rdclass = 1;
  l2.type = 1;
  dns_rdata_t r4 = c.rd, r5 = b.rd;
  dns_rdatalist_append(&l2, &r4);
  dns_rdatalist_append(&l2, &r5);
  dns_rdataset_t set2;
  dns_rdataset_init(&set2);
  ASSERT_EQ(QEL_R_SUCCESS, dns_rdatalist_tordataset(&l2, &set2));
  qel_region_t slab2;
  ASSERT_EQ(QEL_R_SUCCESS, dns_rdataslab_fromrdataset(&set2, mctx, &slab2, 8));
  unsigned char *merged = nullptr, *again = nullptr, *sub = nullptr, *none = nullptr;
  // .1 and .2 joined with .3 and .2 give three records, as .2 is in both.
  ASSERT_EQ(QEL_R_SUCCESS, dns_rdataslab_merge(slab.base, slab2.base, 8, mctx, 1, 1, 0, &merged));
  EXPECT_EQ(3u, dns_rdataslab_count(merged, 8));
  // Everything in the second slab is already present, so the merge reports no change. The result
  // is not success, and again is not freed below.
  EXPECT_EQ(DNS_R_UNCHANGED, dns_rdataslab_merge(merged, slab2.base, 8, mctx, 1, 1, 0, &again));
  // Taking .3 and .2 out of the merged three leaves .1 alone.
  ASSERT_EQ(QEL_R_SUCCESS, dns_rdataslab_subtract(merged, slab2.base, 8, mctx, 1, 1, 0, &sub));
  EXPECT_TRUE(dns_rdataslab_equalx(sub, slab.base, 8, 1, 1) == false);  // only .1 left
  EXPECT_EQ(1u, dns_rdataslab_count(sub, 8));
  // Removing the last record is reported as DNS_R_NXRRSET, not as an empty slab. Removing records
  // that are not there gives DNS_R_UNCHANGED. As neither is a success, none is left out of the
  // frees at the end.
  EXPECT_EQ(DNS_R_NXRRSET, dns_rdataslab_subtract(sub, slab.base, 8, mctx, 1, 1, 0, &none));
  EXPECT_EQ(DNS_R_UNCHANGED, dns_rdataslab_subtract(sub, slab2.base, 8, mctx, 1, 1, 0, &none));

  // Load order kept by the slab binding.
  dns_rdataset_t ss;
  dns_rdataset_init(&ss);
  // Binds the set to the merged slab, so merged has to stay allocated until ss is disassociated.
  dns_rdataslab_tordataset(merged, 8, 1, 1, 0, 30, &ss);
  std::vector<std::string> seen;
  for (qel_result_t r = dns_rdataset_first(&ss); r == QEL_R_SUCCESS; r = dns_rdataset_next(&ss)) {
    // A fresh header for each record, filled in by dns_rdataset_current.
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(&ss, &rd);
    seen.push_back(totext(&rd));
  }
  EXPECT_EQ((std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}), seen);
  // The sets let go of their lists and slab before the slabs are freed and the context is
  // destroyed.
  dns_rdataset_disassociate(&ss);
  dns_rdataset_disassociate(&set);
  dns_rdataset_disassociate(&set2);
  qel_mem_free(mctx, slab.base);
  qel_mem_free(mctx, slab2.base);
  qel_mem_free(mctx, merged);
  qel_mem_free(mctx, sub);
  qel_mem_destroy(&mctx);
}

// Tries the host name rules on owners and on names inside the data, then collects the names that
// additional-section processing asks for.
TEST(Rdata, CheckNamesAndAdditional) {
  dns_fixedname_t f1, f2;
  dns_name_t *good = dns_fixedname_initname(&f1), *bad = dns_fixedname_initname(&f2);
  ASSERT_EQ(QEL_R_SUCCESS, dns_name_fromstring(good, "host.example.", 0, nullptr));
  ASSERT_EQ(QEL_R_SUCCESS, dns_name_fromstring(bad, "a_b.example.", 0, nullptr));
  EXPECT_TRUE(dns_rdata_checkowner(good, 1, 1, false));
  EXPECT_FALSE(dns_rdata_checkowner(bad, 1, 1, false));
  // The underscore makes a_b.example. unfit as the owner of an address record, but a TXT record
  // (16) may have it.
  EXPECT_TRUE(dns_rdata_checkowner(bad, 1, 16, false));
  parsed mx(15, "10 a_b.example."), ns(2, "ns.example.");
  // The third argument can be null when the caller does not want to know which name was refused.
  EXPECT_FALSE(dns_rdata_checknames(&mx.rd, good, nullptr));
  EXPECT_TRUE(dns_rdata_checknames(&ns.rd, good, nullptr));

  struct got {
    std::vector<std::pair<std::string, dns_rdatatype_t>> v;
  } g;
  // The lambda captures nothing, so it can be passed as a plain function pointer. Its state
  // travels through arg.
  auto add = [](void *arg, const dns_name_t *name, dns_rdatatype_t t) -> qel_result_t {
    char buf[256];
    dns_name_format(name, buf, sizeof buf);
    static_cast<got *>(arg)->v.push_back({buf, t});
    return QEL_R_SUCCESS;
  };
  parsed naptr(35, "100 10 \"S\" \"SIP+D2U\" \"\" _sip._udp.example.");
  ASSERT_EQ(QEL_R_SUCCESS, dns_rdata_additionaldata(&mx.rd, add, &g));
  ASSERT_EQ(QEL_R_SUCCESS, dns_rdata_additionaldata(&naptr.rd, add, &g));
  // Fatal, since the next lines index both entries.
  ASSERT_EQ(2u, g.v.size());
  EXPECT_EQ("a_b.example", g.v[0].first);
  EXPECT_EQ(1, g.v[0].second);
  // The S flag of the NAPTR record leads to an SRV lookup (33), whereas the MX target is asked for
  // as an address (1).
  EXPECT_EQ(33, g.v[1].second);
}

// The roles of the name fields, type by type: which names the additional
// section asks for (and as what), which must be host names or mailboxes, and
// which owners must be host names.
TEST(Rdata, NameRolesByType) {
  // In the RP and second SOA rows the name is a mailbox: its first label is the user part, so it
  // is the a_b after it that is refused. For NAPTR the last of the s and a flags decides, so sa
  // asks for type 1 and As for 33. A root target asks for nothing there, while MX with a root
  // target still reports the root.
  struct {
    dns_rdatatype_t type;
    const char *text;
    const char *wanted;  // "name/type" the additional section asks for, "" none
    const char *bad;     // the name check-names refuses, "" none
  } cases[] = {
      {2, "a_b.example.", "a_b.example/1", "a_b.example"},                      // NS
      {3, "a_b.example.", "a_b.example/1", ""},                                 // MD
      {4, "a_b.example.", "a_b.example/1", ""},                                 // MF
      {5, "a_b.example.", "", ""},                                              // CNAME
      {6, "a_b.example. r.example. 1 2 3 4 5", "", "a_b.example"},              // SOA
      {6, "m.example. r.a_b.example. 1 2 3 4 5", "", "r.a_b.example"},          // SOA
      {6, "m.example. r.example. 1 2 3 4 5", "", ""},                           // SOA
      {7, "a_b.example.", "a_b.example/1", ""},                                 // MB
      {8, "a_b.example.", "", ""},                                              // MG
      {12, "a_b.example.", "", ""},                                             // PTR
      {15, "10 .", "./1", ""},                                                  // MX
      {17, "m.a_b.example. t.example.", "", "m.a_b.example"},                   // RP
      {17, "m.example. a_b.example.", "", ""},                                  // RP
      {18, "1 a_b.example.", "a_b.example/1", ""},                              // AFSDB
      {21, "1 a_b.example.", "a_b.example/1", ""},                              // RT
      {33, "0 1 53 a_b.example.", "a_b.example/1", "a_b.example"},              // SRV
      {35, "1 1 \"sa\" \"x\" \"\" t.example.", "t.example/1", ""},              // NAPTR: the last flag
      {35, "1 1 \"As\" \"x\" \"\" t.example.", "t.example/33", ""},             // NAPTR
      {35, "1 1 \"u\" \"x\" \"!a!b!\" .", "", ""},                              // NAPTR: neither
      {35, "1 1 \"s\" \"x\" \"\" .", "", ""},                                   // NAPTR: the root
      {36, "1 a_b.example.", "a_b.example/1", ""},                              // KX
      {39, "a_b.example.", "", ""},                                             // DNAME
      {64, "1 a_b.example.", "a_b.example/1", ""},                              // SVCB
      {107, "1 a_b.example.", "", ""},                                          // LP
  };
  for (auto &c : cases) {
    parsed rd(c.type, c.text);
    ASSERT_EQ(QEL_R_SUCCESS, rd.r) << c.type << " " << c.text;
    std::string wanted;
    // Appends name/type with no separator. That suffices because no row expects more than one
    // name, and an unexpected second one would spoil the comparison.
    auto add = [](void *arg, const dns_name_t *name, dns_rdatatype_t t) -> qel_result_t {
      char buf[DNS_NAME_FORMATSIZE];
      dns_name_format(name, buf, sizeof buf);
      *static_cast<std::string *>(arg) += std::string(buf) + "/" + std::to_string(t);
      return QEL_R_SUCCESS;
    };
    EXPECT_EQ(QEL_R_SUCCESS, dns_rdata_additionaldata(&rd.rd, add, &wanted));
    EXPECT_EQ(c.wanted, wanted) << c.type << " " << c.text;
    dns_fixedname_t fb;
    dns_name_t *bad = dns_fixedname_initname(&fb);
    // The root name is passed as the owner in every row, so the outcome depends on the data alone.
    bool ok = dns_rdata_checknames(&rd.rd, dns_rootname, bad);
    // An empty expected name means the check has to pass.
    EXPECT_EQ(*c.bad == 0, ok) << c.type << " " << c.text;
    // The refused name is read just when the check failed, as that is when it is expected to be
    // filled in.
    if (!ok) {
      char buf[DNS_NAME_FORMATSIZE];
      dns_name_format(bad, buf, sizeof buf);
      EXPECT_STREQ(c.bad, buf) << c.type << " " << c.text;
    }
  }
  // A failure of the callback is the result.
  parsed ns(2, "ns.example.");
  // Returns an error at once and ignores its arguments, which is why a null arg is fine. The NS
  // record is used because it does ask for a name.
  auto fail = [](void *, const dns_name_t *, dns_rdatatype_t) -> qel_result_t { return QEL_R_NOSPACE; };
  EXPECT_EQ(QEL_R_NOSPACE, dns_rdata_additionaldata(&ns.rd, fail, nullptr));

  // Owners that must be host names: address, mail exchanger and service records, in class IN.
  dns_fixedname_t fo;
  dns_name_t *owner = dns_fixedname_initname(&fo);
  ASSERT_EQ(QEL_R_SUCCESS, dns_name_fromstring(owner, "a_b.example.", 0, nullptr));
  for (dns_rdatatype_t t : {1, 11, 15, 28}) EXPECT_FALSE(dns_rdata_checkowner(owner, 1, t, false)) << t;
  // The same owner is accepted for these types. SRV and SVCB owners conventionally start with
  // underscore labels, so refusing them would break ordinary zones.
  for (dns_rdatatype_t t : {2, 5, 16, 33, 35, 64}) EXPECT_TRUE(dns_rdata_checkowner(owner, 1, t, false)) << t;
  // In class 3 the address type is not held to the host name rule.
  EXPECT_TRUE(dns_rdata_checkowner(owner, 3, 1, false));
}

// The types of the second part of the table: the forms their codes decide
// (LOC units and defaults, SVCB parameter order and escapes, A6, AMTRELAY)
// and the input each refuses; the wire against dnspython is a system test.
TEST(Rdata, RegisteredTypesBeyondTheFirstTable) {
  // LOC fills in what is omitted: size 1m and precisions 10000m and 10m. Zero latitude and
  // longitude print as N and E whatever was typed, and a size keeps one leading digit, so 123456m
  // becomes 100000m. SVCB parameters come out in key order: mandatory, alpn, port. An A6 prefix of
  // 70 covers six bits of the fifth group, which turns ffff into 3ff. KEYDATA accepts plain
  // seconds and prints dates.
  struct {
    const char *type, *in, *out;
  } good[] = {
      {"LOC", "42 21 54 N 71 06 18 W -24m 30m", "42 21 54.000 N 71 6 18.000 W -24.00m 30.00m 10000.00m 10.00m"},
      {"LOC", "0 S 0 W 0", "0 0 0.000 N 0 0 0.000 E 0.00m 1.00m 10000.00m 10.00m"},
      {"LOC", "1 2 3.5 n 4 5 6.25 e 7.5m 123456m", "1 2 3.500 N 4 5 6.250 E 7.50m 100000.00m 10000.00m 10.00m"},
      {"SVCB", "1 . port=53 alpn=h2 mandatory=port", "1 . mandatory=port alpn=\"h2\" port=53"},
      {"SVCB", "1 . alpn=\"a\\\\,b,c\" key9=\"\"", "1 . alpn=\"a\\\\,b,c\" key9"},
      {"SVCB", "1 x.example. dohpath=\"/q{?dns}\" key8=\\001", "1 x.example. dohpath=\"/q{?dns}\" key8=\"\\001\""},
      {"A6", "70 ::ffff:ffff:ffff:ffff pre.example.", "70 ::3ff:ffff:ffff:ffff pre.example."},
      {"AMTRELAY", "1 1 0", "1 1 0 ."},
      {"NXT", "n.example. A TYPE127", "n.example. A TYPE127"},
      {"KEYDATA", "0 1 2 256 3 13 AQID", "19700101000000 19700101000001 19700101000002 256 3 13 AQID"},
      {"DOA", "1 2 3 \"\" -", nullptr},
      {"NID", "1 1:2:3:ABCD", "1 0001:0002:0003:abcd"},
  };
  for (auto &c : good) {
    dns_rdatatype_t t = type_of(c.type);
    parsed p(t, c.in);
    ASSERT_EQ(QEL_R_SUCCESS, p.r) << c.type << " " << c.in << ": " << dns_result_totext(p.r);
    std::string out = totext(&p.rd);
    EXPECT_EQ(c.out ? c.out : c.in, out) << c.type;
    // The output may differ from the input, so it has to be shown that it is itself valid and
    // describes the same data.
    parsed again(t, out.c_str());
    ASSERT_EQ(QEL_R_SUCCESS, again.r) << out;
    EXPECT_EQ(0, dns_rdata_compare(&p.rd, &again.rd)) << out;
    std::string ml = totext(&p.rd, DNS_STYLEFLAG_MULTILINE);
    parsed ml_again(t, ml.c_str());
    ASSERT_EQ(QEL_R_SUCCESS, ml_again.r) << ml;
    EXPECT_EQ(0, dns_rdata_compare(&p.rd, &ml_again.rd)) << ml;
  }
  // Limits are tried just beyond the edge: latitude 91, 60 minutes, 60 seconds, longitude 181, an
  // altitude below -100000m. The SVCB rows include a repeated key, mandatory listing itself or an
  // absent key, a value on no-default-alpn and a key number above 65535. A6 with prefix 64 lacks
  // the prefix name, and NXT cannot express CAA because its types end at 127.
  struct {
    const char *type, *in;
  } bad[] = {
      {"LOC", "91 N 0 E 0"},           {"LOC", "0 60 N 0 E 0"},          {"LOC", "0 0 60 N 0 E 0"},
      {"LOC", "0 X 0 E 0"},            {"LOC", "0 N 181 E 0"},           {"LOC", "0 N 0 E -100000.01"},
      {"LOC", "0 N 0 E 0 1.234m"},     {"LOC", "0 N 0 E 0 1 2 3 4"},     {"SVCB", "1 . port=53 port=54"},
      {"SVCB", "1 . mandatory=alpn"},  {"SVCB", "1 . mandatory=mandatory,port port=1"},
      {"SVCB", "1 . port=x"},          {"SVCB", "1 . alpn=a,,b"},        {"SVCB", "1 . no-default-alpn=1"},
      {"SVCB", "1 . bogus=1"},         {"SVCB", "1 . key65536=1"},       {"SVCB", "1 . ipv4hint=::1"},
      {"SVCB", "1 . alpn"},            {"A6", "129 ::"},                 {"A6", "64 ::1"},
      {"NXT", "n.example. CAA"},       {"ATMA", "+12a"},                 {"ATMA", "123"},
      {"AMTRELAY", "1 2 1 192.0.2.1"}, {"AMTRELAY", "1 0 1 x.example."}, {"NSAP", "47000580"},
      {"NID", "1 1:2:3"},              {"NID", "1 1:2:3:12345"},         {"DOA", "1 2 3 \"\""},
  };
  for (auto &c : bad) {
    parsed p(type_of(c.type), c.in);
    // Unlike the earlier bad-text test, any failure will do here; the response code is not
    // checked.
    EXPECT_NE(QEL_R_SUCCESS, p.r) << c.type << " " << c.in;
  }
  // In the SVCB rows, 0, 1 is priority 1 and the next 0 is the root target. Parameters follow as a
  // two-byte key, a two-byte length and the value, so 0, 3, 0, 2, 0, 53 is port 53. In the first
  // of these rows each parameter is well formed and the order alone is wrong.
  struct {
    dns_rdatatype_t type;
    std::vector<unsigned char> data;
  } badwire[] = {
      {29, std::vector<unsigned char>(16, 0)},                           // latitude far past the pole
      {29, {1, 0x12, 0x16, 0x13, 0x80, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}},  // version 1
      {29, {0, 0xa0, 0x16, 0x13, 0x80, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}},  // size digit 10
      {64, {0, 1, 0, 0, 3, 0, 2, 0, 53, 0, 1, 0, 3, 2, 'h', '2'}},         // keys out of order
      {64, {0, 1, 0, 0, 0, 0, 2, 0, 3}},                                   // mandatory names an absent key
      {64, {0, 1, 0, 0, 1, 0, 0}},                                         // empty alpn
      {64, {0, 1, 0, 0, 3, 0, 1, 0}},                                      // port of one byte
      {38, {0}},                                                           // prefix 0 without its address
      {38, {9, 0xff, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0}},     // bits above the suffix
      {30, {0, 0x80}},                                                     // NXT bit 0 set
  };
  for (auto &c : badwire) EXPECT_NE(QEL_R_SUCCESS, wire(c.type, c.data)) << c.type;

  // An SVCB or HTTPS target is additional data as for SRV; "." is the owner itself.
  struct got {
    std::vector<std::string> v;
  } g;
  // The type is ignored here, since this part is about which names are requested.
  auto add = [](void *arg, const dns_name_t *name, dns_rdatatype_t) -> qel_result_t {
    char buf[256];
    dns_name_format(name, buf, sizeof buf);
    static_cast<got *>(arg)->v.push_back(buf);
    return QEL_R_SUCCESS;
  };
  parsed svcb(64, "1 svc.example. alpn=h2"), https(65, "1 . alpn=h3");
  ASSERT_EQ(QEL_R_SUCCESS, dns_rdata_additionaldata(&svcb.rd, add, &g));
  ASSERT_EQ(QEL_R_SUCCESS, dns_rdata_additionaldata(&https.rd, add, &g));
  // Both calls append to the same list, so a single entry also shows that the HTTPS record added
  // none.
  EXPECT_EQ(g.v, std::vector<std::string>{"svc.example"});
}

// The flags value 257 has its lowest bit set, which marks the key as a KSK, and algorithm 8 is
// RSASHA256. The test looks for the fixed part of the comment and leaves the key id itself open.
TEST(Rdata, KeyComments) {
  parsed k(48, "257 3 8 AwEAAbp3YRBk6Z8fZ5wTyUqsJ6V1Yy9bYE/1OK5ezhh3Kx4LFyJ7DTJ0F2W1uGPHFBIyqQ==");
  std::string t = totext(&k.rd, DNS_STYLEFLAG_RRCOMMENT);
  EXPECT_NE(std::string::npos, t.find("; KSK; alg = RSASHA256 ; key id = ")) << t;
}

}  // namespace

// NSEC bitmaps and NSEC3 hashed names.
#include <gtest/gtest.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/result.h>
#include <qel/buffer.h>
#include <qel/iterated_hash.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Gives the name in text form with its final dot kept, as the comparison with ".example." below
// relies on. The string is built from the buffer's used length, so no terminating NUL is needed.
// Failures are EXPECTs because an ASSERT cannot be used in a function that returns a value.
std::string totext(const dns_name_t *n) {
  char buf[DNS_NAME_FORMATSIZE];
  qel_buffer_t b;
  qel_buffer_init(&b, buf, sizeof(buf));
  EXPECT_EQ(dns_name_totext(n, false, &b), QEL_R_SUCCESS);
  return std::string(buf, qel_buffer_usedlength(&b));
}

// Each name is hashed twice, through dns_nsec3_hashname and directly with qel_iterated_hash, both
// with algorithm 1, 12 iterations and the same salt. "AI.Example." goes to the first in mixed case
// and to the second lower-cased, so equal digests show that the case is folded before hashing.
TEST(Nsec3, Rfc5155AppendixAHashes) {
  const unsigned char salt[] = {0xaa, 0xbb, 0xcc, 0xdd};
  struct {
    const char *name;
    const char *hash;
  } cases[] = {
      {"example.", "0P9MHAVEQVM6T7VBL5LOP2U3T2RP3TOM"},   {"a.example.", "35MTHGPGCU1QG68FAB165KLNSNK3DPVL"},
      {"AI.Example.", "GJEQE526PLBF1G8MKLP59ENFD789NJGI"}, {"ns1.example.", "2T7B4G4VSA5SMI47K61MV5BV1A22BOJR"},
      {"*.w.example.", "R53BQ7CC2UVMUBFU5OCMM6PERS9TK9EN"}, {"x.y.w.example.", "2VPTU5TIMAMQTTGL4LUU9KG21E0AOR3S"},
      {"xx.example.", "T644EBQK9BIBCNA874GIVR6JOJ62MLHV"},
  };
  dns_fixedname_t ofn;
  dns_name_t *origin = dns_fixedname_initname(&ofn);
  ASSERT_EQ(dns_name_fromstring(origin, "example.", 0, nullptr), QEL_R_SUCCESS);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dns_fixedname_t nfn, hfn;
    dns_name_t *n = dns_fixedname_initname(&nfn);
    ASSERT_EQ(dns_name_fromstring(n, c.name, 0, nullptr), QEL_R_SUCCESS);
    unsigned char raw[NSEC3_MAX_HASH_LENGTH];
    std::size_t rawlen = 0;
    ASSERT_EQ(dns_nsec3_hashname(&hfn, raw, &rawlen, n, origin, 1, 12, salt, sizeof(salt)), QEL_R_SUCCESS);
    // The digest becomes one base32hex label in front of the origin: 20 octets are 160 bits, at 5
    // bits a character 32 characters.
    EXPECT_EQ(totext(dns_fixedname_name(&hfn)), std::string(c.hash) + ".example.");
    // Byte for byte the iterated hash of the lower-cased wire name.
    std::string lower = c.name;
    // The cast matters because std::tolower is undefined for negative values other than EOF, which
    // a signed char could give.
    for (auto &ch : lower) ch = (char)std::tolower((unsigned char)ch);
    dns_fixedname_t lfn;
    dns_name_t *ln = dns_fixedname_initname(&lfn);
    ASSERT_EQ(dns_name_fromstring(ln, lower.c_str(), 0, nullptr), QEL_R_SUCCESS);
    qel_region_t r;
    dns_name_toregion(ln, &r);
    unsigned char ih[QEL_ITERATEDHASH_MAXLENGTH];
    // The return value is the digest's length, 20 for SHA-1, and bounds the comparison below.
    ASSERT_EQ(qel_iterated_hash(ih, 1, 12, salt, 4, r.base, (int)r.length), 20);
    ASSERT_EQ(rawlen, 20u);
    EXPECT_EQ(std::memcmp(ih, raw, 20), 0);
  }
  dns_fixedname_t hfn;
  // Algorithm 1 is the one accepted here: 2 is refused as a bad algorithm, and the length of an
  // unknown one is reported as 0 instead of an error.
  EXPECT_EQ(dns_nsec3_hashname(&hfn, nullptr, nullptr, origin, origin, 2, 1, salt, 4), DNS_R_BADALG);
  EXPECT_EQ(dns_nsec3_hashlength(1), 20u);
  EXPECT_EQ(dns_nsec3_hashlength(7), 0u);
  EXPECT_TRUE(dns_nsec3_supportedhash(1));
  EXPECT_FALSE(dns_nsec3_supportedhash(0));
  // A long origin: the hashed name would pass 255 bytes.
  std::string longname;
  // Each label takes 56 octets on the wire, so the origin is 4 * 56 + 1 = 225 octets and still a
  // valid name. The hash label adds 1 + 32 = 33, giving 258, which is over the limit of 255.
  for (int i = 0; i < 4; i++) longname += std::string(55, 'a') + ".";
  // This overwrites the origin used by the checks above, so it has to stay after them.
  ASSERT_EQ(dns_name_fromstring(origin, longname.c_str(), 0, nullptr), QEL_R_SUCCESS);
  EXPECT_EQ(dns_nsec3_hashname(&hfn, nullptr, nullptr, origin, origin, 1, 0, nullptr, 0), DNS_R_NAMETOOLONG);
}

// Takes a set of types from the raw form, with one bit for each type, to the windowed form used in
// records, and back through the lookups. The later part feeds malformed windowed maps to the
// checker.
TEST(Nsec, Bitmaps) {
  std::vector<unsigned char> raw(DNS_NSEC_RAWBITMAPSIZE, 0);
  // RFC 4034 section 4.3: A MX RRSIG NSEC TYPE1234.
  for (unsigned int t : {1u, 15u, 46u, 47u, 1234u}) dns_nsec_setbit(raw.data(), t, 1);
  EXPECT_TRUE(dns_nsec_isset(raw.data(), 46));
  EXPECT_FALSE(dns_nsec_isset(raw.data(), 2));
  // Room for the largest map: 256 windows, each with a window number, a length and at most 32
  // octets of bits.
  unsigned char map[34 * 256];
  unsigned int len = dns_nsec_compressbitmap(map, raw.data(), 1234);
  // Type 1234 is 4 * 256 + 210, so it falls in window 4. Within it, 210 is bit 2 of octet 26,
  // counted from the most significant bit, so that window needs 27 octets (0x1b). Types 1 to 47
  // share window 0, where type 47 sits in octet 5 and makes the length 6.
  const std::vector<unsigned char> want = {0x00, 0x06, 0x40, 0x01, 0x00, 0x00, 0x00, 0x03,
                                           0x04, 0x1b, 0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0x20};
  EXPECT_EQ(std::vector<unsigned char>(map, map + len), want);
  EXPECT_EQ(dns_nsec_checkbitmap(map, len), QEL_R_SUCCESS);
  EXPECT_TRUE(dns_nsec_bitmap_isset(map, len, 1234));
  EXPECT_TRUE(dns_nsec_bitmap_isset(map, len, 15));
  EXPECT_FALSE(dns_nsec_bitmap_isset(map, len, 16));
  // Type 5000 belongs to window 19, which the map does not have; an absent window means the type
  // is not set.
  EXPECT_FALSE(dns_nsec_bitmap_isset(map, len, 5000));
  // max_type cuts off the later windows; clearing the bits empties it.
  EXPECT_EQ(dns_nsec_compressbitmap(map, raw.data(), 255), 8u);
  for (unsigned int t : {1u, 15u, 46u, 47u, 1234u}) dns_nsec_setbit(raw.data(), t, 0);
  // With the limit at 65535 all 256 windows are in range, and a window without bits writes
  // nothing, not even its two header octets.
  EXPECT_EQ(dns_nsec_compressbitmap(map, raw.data(), 65535), 0u);
  // An empty map is valid: an NSEC3 record for a name without types has one.
  EXPECT_EQ(dns_nsec_checkbitmap(map, 0), QEL_R_SUCCESS);

  // The rules broken here: window numbers rise strictly, a window's length is 1 to 32, its octets
  // lie within the data, and its last octet is not zero.
  struct {
    const char *what;
    std::vector<unsigned char> map;
  } bad[] = {
      {"windows out of order", {1, 1, 0x80, 0, 1, 0x80}},
      {"repeated window", {0, 1, 0x80, 0, 1, 0x80}},
      {"length 0", {0, 0}},
      {"length 33", std::vector<unsigned char>{0, 33}},
      {"length past the data", {0, 4, 0x80}},
      {"trailing zero octet", {0, 2, 0x80, 0}},
      {"lone window byte", {0}},
  };
  for (const auto &b : bad) {
    SCOPED_TRACE(b.what);
    EXPECT_EQ(dns_nsec_checkbitmap(b.map.data(), (unsigned int)b.map.size()), DNS_R_BADBITMAP);
    (void)dns_nsec_bitmap_isset(b.map.data(), (unsigned int)b.map.size(), 300);  // never reads past the map
  }
}

}  // namespace

// --- from a zone database ---

#include <dns/db.h>
#include <dns/dnssec.h>
#include <dns/private.h>
#include <dns/rdatatype.h>
#include <dst/dst.h>
#include <qel/mem.h>

#include "dbtest_util.h"

namespace {

using dbtest::addrr;
using dbtest::tname;

// Gives each test a fresh zone example. with one open version, ver, through which the tests write
// and read without committing. The apex starts with SOA and NS alone, and www has an A record and
// an RRSIG.
class NsecDb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    // Key generation in addkey needs the dst library set up first.
    ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), QEL_R_SUCCESS);
    ASSERT_EQ(dns_db_create(mctx, "rbt", tname("example.").n, dns_dbtype_zone, 1, 0, nullptr, &db), QEL_R_SUCCESS);
    ASSERT_EQ(dns_db_newversion(db, &ver), QEL_R_SUCCESS);
    ASSERT_EQ(addrr(mctx, db, ver, "example.", 6, "ns.example. admin.example. 1 3600 600 86400 300"), QEL_R_SUCCESS);
    ASSERT_EQ(addrr(mctx, db, ver, "example.", 2, "ns.example."), QEL_R_SUCCESS);
    ASSERT_EQ(addrr(mctx, db, ver, "www.example.", 1, "192.0.2.1"), QEL_R_SUCCESS);
    // Makes www a signed node, which is why its NSEC3 bitmap lists RRSIG in BuildData.
    ASSERT_EQ(addrr(mctx, db, ver, "www.example.", 46,
                    "A 8 2 300 20300101000000 20200101000000 1 example. AQIDBA=="),
              QEL_R_SUCCESS);
  }
  // Undoes SetUp in reverse: the version is closed before its database is let go, and the memory
  // context goes last because the others were created from it. Passing false drops the changes
  // instead of committing them.
  void TearDown() override {
    dns_db_closeversion(db, &ver, false);
    dns_db_detach(&db);
    dst_lib_destroy();
    qel_mem_destroy(&mctx);
  }
  std::string rdtext(const dns_rdata_t *rd) {
    char buf[4096];
    qel_buffer_t b;
    qel_buffer_init(&b, buf, sizeof(buf));
    EXPECT_EQ(dns_rdata_totext(rd, nullptr, &b), QEL_R_SUCCESS);
    return std::string(buf, qel_buffer_usedlength(&b));
  }
  // Adds a freshly generated zone key (flags 256, protocol 3) to the apex. The key goes from its
  // DNSKEY wire form to rdata and then to text, since addrr takes a record's data as text.
  void addkey(unsigned int alg, unsigned int bits) {
    dst_key_t *key = nullptr;
    ASSERT_EQ(dst_key_generate(tname("example.").n, alg, bits, 0, 256, 3, 1, mctx, &key), QEL_R_SUCCESS);
    unsigned char data[1024];
    qel_buffer_t b;
    qel_buffer_init(&b, data, sizeof(data));
    ASSERT_EQ(dst_key_todns(key, &b), QEL_R_SUCCESS);
    dns_rdata_t rd = DNS_RDATA_INIT;
    qel_region_t r{data, qel_buffer_usedlength(&b)};
    dns_rdata_fromregion(&rd, 1, dns_rdatatype_dnskey, &r);
    char text[2048];
    qel_buffer_t tb;
    // One octet is held back for the NUL set below, as addrr needs a C string and the text's end
    // is known just from the buffer's used length.
    qel_buffer_init(&tb, text, sizeof(text) - 1);
    ASSERT_EQ(dns_rdata_totext(&rd, nullptr, &tb), QEL_R_SUCCESS);
    text[qel_buffer_usedlength(&tb)] = '\0';
    ASSERT_EQ(addrr(mctx, db, ver, "example.", dns_rdatatype_dnskey, text), QEL_R_SUCCESS);
    dst_key_free(&key);
  }
  // Looks up an existing node; false means it is not created, so the records must be added first.
  // The caller owns the reference and gives it back with dns_db_detachnode.
  dns_dbnode_t *node(const char *n) {
    dns_dbnode_t *nd = nullptr;
    EXPECT_EQ(dns_db_findnode(db, tname(n).n, false, &nd), QEL_R_SUCCESS);
    return nd;
  }

  qel_mem_t *mctx = nullptr;
  dns_db_t *db = nullptr;
  dns_dbversion_t *ver = nullptr;
};

TEST_F(NsecDb, BuildData) {
  unsigned char buf[DNS_NSEC_BUFFERSIZE];
  dns_rdata_t rd = DNS_RDATA_INIT;
  dns_dbnode_t *apex = node("example.");
  ASSERT_EQ(dns_nsec_buildrdata(db, ver, apex, tname("www.example.").n, buf, &rd), QEL_R_SUCCESS);
  // NSEC and RRSIG are listed although the apex holds neither yet: the bitmap describes the node
  // as it will be once the NSEC record is added and signed.
  EXPECT_EQ(rdtext(&rd), "www.example. NS SOA RRSIG NSEC");
  EXPECT_TRUE(dns_nsec_typepresent(&rd, dns_rdatatype_soa));
  EXPECT_FALSE(dns_nsec_typepresent(&rd, dns_rdatatype_a));
  // Unlike dns_nsec_buildrdata, this also stores the record in the version, with the given TTL, so
  // it can be looked up next.
  ASSERT_EQ(dns_nsec_build(db, ver, apex, tname("www.example.").n, 300), QEL_R_SUCCESS);
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  ASSERT_EQ(dns_db_findrdataset(db, apex, ver, dns_rdatatype_nsec, 0, 0, &set, nullptr), QEL_R_SUCCESS);
  EXPECT_EQ(set.ttl, 300u);
  dns_rdataset_disassociate(&set);
  dns_db_detachnode(db, &apex);

  // NSEC3: the node's types, RRSIG because it is signed; empty without a node.
  unsigned char b3[DNS_NSEC3_BUFFERSIZE];
  // The rest of next is zero. In base32hex the octets 1, 2, 3 split into the 5-bit groups 0, 4, 1,
  // 0, 6, hence the "04106" followed by zeros in the expected texts.
  const unsigned char salt[] = {0xaa, 0xbb}, next[20] = {1, 2, 3};
  dns_dbnode_t *www = node("www.example.");
  ASSERT_EQ(dns_nsec3_buildrdata(db, ver, www, 1, 1, 10, salt, 2, next, 20, b3, &rd), QEL_R_SUCCESS);
  EXPECT_EQ(rdtext(&rd), "1 1 10 AABB 04106000000000000000000000000000 A RRSIG");
  dns_db_detachnode(db, &www);
  // A null node stands for an empty non-terminal. The zero-length salt is printed as "-".
  ASSERT_EQ(dns_nsec3_buildrdata(db, ver, nullptr, 1, 0, 0, nullptr, 0, next, 20, b3, &rd), QEL_R_SUCCESS);
  EXPECT_EQ(rdtext(&rd), "1 0 0 - 04106000000000000000000000000000");
}

// The bitmap names RRSIG for data that gets signed, before it is signed:
// not for a delegation without DS, nor for an empty non-terminal.
TEST_F(NsecDb, Nsec3BitmapBeforeSigning) {
  // Record types are given by number: 1 is A, 2 is NS, 43 is DS. In the last case the A record
  // beside the NS is glue: it is listed but not signed, so it brings no RRSIG. Each bitmap starts
  // with a space because it is appended to the common text.
  struct {
    const char *owner;
    std::vector<std::pair<int, const char *>> records;
    const char *bitmap;
  } cases[] = {
      {"host.example.", {{1, "192.0.2.9"}}, " A RRSIG"},
      {"insecure.example.", {{2, "ns.insecure.example."}}, " NS"},
      {"secure.example.", {{2, "ns.secure.example."}, {43, "1 8 2 49FD46E6C4B45C55D4AC69CBD3CD34AC1AFE51DE8F2FC18D5B1B2D7A6C5B5B4A"}}, " NS DS RRSIG"},
      {"glued.example.", {{2, "ns.glued.example."}, {1, "192.0.2.8"}}, " A NS"},
  };
  const unsigned char next[20] = {1, 2, 3};
  for (auto &c : cases) {
    for (auto &r : c.records)
      ASSERT_EQ(addrr(mctx, db, ver, c.owner, r.first, r.second), QEL_R_SUCCESS) << c.owner;
    dns_dbnode_t *n = node(c.owner);
    unsigned char b3[DNS_NSEC3_BUFFERSIZE];
    dns_rdata_t rd = DNS_RDATA_INIT;
    ASSERT_EQ(dns_nsec3_buildrdata(db, ver, n, 1, 0, 0, nullptr, 0, next, 20, b3, &rd), QEL_R_SUCCESS);
    EXPECT_EQ(rdtext(&rd), std::string("1 0 0 - 04106000000000000000000000000000") + c.bitmap) << c.owner;
    dns_db_detachnode(db, &n);
  }
}

// The steps build on one another in the same open version, so their order matters: first no keys,
// then keys, then a requested chain, then a finished one.
TEST_F(NsecDb, KeysAndChains) {
  bool answer = true;
  // Without a DNSKEY at the apex there is nothing to judge, which is reported as not found, while
  // the iteration limit below still has a value, 2500.
  EXPECT_EQ(dns_nsec_nseconly(db, ver, &answer), QEL_R_NOTFOUND);
  unsigned int max = 0;
  ASSERT_EQ(dns_nsec3_maxiterations(db, ver, mctx, &max), QEL_R_SUCCESS);
  EXPECT_EQ(max, 2500u);
  // RSASHA1's algorithm number predates NSEC3 and does not signal support for it, so the zone is
  // limited to NSEC. The 1024-bit key also lowers the iteration limit from 2500 to 150.
  addkey(DST_ALG_RSASHA1, 1024);
  ASSERT_EQ(dns_nsec_nseconly(db, ver, &answer), QEL_R_SUCCESS);
  EXPECT_TRUE(answer);
  ASSERT_EQ(dns_nsec3_maxiterations(db, ver, mctx, &max), QEL_R_SUCCESS);
  EXPECT_EQ(max, 150u);
  addkey(DST_ALG_ECDSA256, 0);
  ASSERT_EQ(dns_nsec_nseconly(db, ver, &answer), QEL_R_SUCCESS);
  EXPECT_FALSE(answer);
  ASSERT_EQ(dns_nsec3_maxiterations(db, ver, mctx, &max), QEL_R_SUCCESS);
  EXPECT_EQ(max, 150u);  // the weakest key rules

  // No chain; a private request to build one; then the chain itself.
  ASSERT_EQ(dns_nsec3_activex(db, ver, false, 65534, &answer), QEL_R_SUCCESS);
  EXPECT_FALSE(answer);
  ASSERT_EQ(addrr(mctx, db, ver, "example.", 65534, "\\# 6 000180000000"), QEL_R_SUCCESS);  // CREATE, no salt
  ASSERT_EQ(dns_nsec3_activex(db, ver, false, 65534, &answer), QEL_R_SUCCESS);
  EXPECT_TRUE(answer);
  // With true as the third argument, a chain that is merely requested does not count; with false,
  // as above, it does.
  ASSERT_EQ(dns_nsec3_activex(db, ver, true, 65534, &answer), QEL_R_SUCCESS);
  EXPECT_FALSE(answer);
  // Both flags start as the opposite of what is expected, so the checks fail if the call leaves
  // either one unset.
  bool nsec = true, nsec3 = false;
  ASSERT_EQ(dns_private_chains(db, ver, 65534, &nsec, &nsec3), QEL_R_SUCCESS);
  EXPECT_FALSE(nsec);
  EXPECT_TRUE(nsec3);
  // An NSEC3PARAM record at the apex marks the chain as complete, so the strict question that was
  // answered false above now gives true.
  ASSERT_EQ(addrr(mctx, db, ver, "example.", dns_rdatatype_nsec3param, "1 0 5 -"), QEL_R_SUCCESS);
  ASSERT_EQ(dns_nsec3_activex(db, ver, true, 65534, &answer), QEL_R_SUCCESS);
  EXPECT_TRUE(answer);
}

}  // namespace

// Packet header and the four request kinds: the wire vectors of FORMAT.md, round trips
// through renderer and parser, and malformed input.
#include <cstring>
#include <string>
#include <vector>

#include <slimr/protocol.h>

#include "slimr_test.h"

namespace {

// The vectors of lib/slimr/FORMAT.md (spaces only for reading).
const char *kNoopRequest =
    "00000022 0000 0000 01020304 00000000 00000000 00004000 0000 0000  0004 70696e67";
// The reply repeats the request but for the flag word, 0001 instead of 0000. The length 0x22 is
// 34: 28 bytes of header, 2 of data length and 4 of data.
const char *kNoopReply =
    "00000022 0000 0001 01020304 00000000 00000000 00004000 0000 0000  0004 70696e67";
// 0x32 is 50: the header's 28, flags 4, address types 4 (3 asks for IPv4 and IPv6), name length 2,
// 11 name bytes and a NUL that the name length leaves out.
const char *kGabnRequest =
    "00000032 0000 0000 00000007 00010001 00000000 00004000 0000 0000"
    "  00000000 00000003 000b 7777772e6578616d706c65 00";
// After the flags come the alias count 1 and the address count 2, then the real name, the alias
// and the addresses. 0x64 is 100: 28 + 8 + 18 + 14 + 10 + 22.
const char *kGabnReply =
    "00000064 0000 0001 00000007 00010001 00000000 00004000 0000 0000"
    "  00000000 0001 0002 000f 7777772e6578616d706c652e6e6574 00 000b 7777772e6578616d706c65 00"
    "  00000001 0004 c0000201  00000002 0010 20010db8000000000000000000000001";
// The body is flags, address family, address length and the address, so 28 + 4 + 4 + 2 + 4 gives
// 42, or 0x2a.
const char *kGnbaRequest =
    "0000002a 0000 0000 00000008 00010002 00000000 00004000 0000 0000"
    "  00000000 00000001 0004 c0000201";
// This reply carries an alias count but no address count: 0000 is no alias and 000c the length of
// the 12-byte name. 28 + 4 + 2 + 2 + 12 + 1 makes 49, or 0x31.
const char *kGnbaReply =
    "00000031 0000 0001 00000008 00010002 00000000 00004000 0000 0000"
    "  00000000 0000 000c 686f73742e6578616d706c65 00";
const char *kGrbnRequest =
    "0000002e 0000 0000 00000009 00010003 00000000 00004000 0000 0000"
    "  00000000 0001 0001 0007 6578616d706c65 00";
// Order of the body: flags 1, class, type, TTL 0xe10 (3600), record count 1, signature count 0,
// name with its NUL, then one record as length 4 and data.
const char *kGrbnReply =
    "0000003c 0000 0001 00000009 00010003 00000000 00004000 0000 0000"
    "  00000001 0001 0001 00000e10 0001 0000 0007 6578616d706c65 00 0004 c0000201";

// The other fields stay zero, length among them: the body renderers work out the length, as the
// comparison with the vectors shows. BadBodiesFail renders a bare header and so must set it
// itself.
slimr_slimpacket_t header(uint32_t serial, uint32_t opcode) {
  slimr_slimpacket_t pkt = {};
  pkt.serial = serial;
  pkt.opcode = opcode;
  pkt.recvlength = SLIMR_RECV_LENGTH;
  return pkt;
}

// Holds a received datagram and a buffer over it with all of it used.
struct Datagram {
  std::vector<unsigned char> bytes;
  // This points into bytes, so a Datagram must not be copied and bytes must not grow after
  // construction.
  slimr_buffer_t b;
  explicit Datagram(const std::string &raw) : bytes(raw.begin(), raw.end()) {
    // An empty datagram is one of the cases, and data() of a vector without storage may be null;
    // the spare byte gives the buffer a real address.
    bytes.reserve(bytes.size() + 1);
    slimr_buffer_init(&b, bytes.data(), static_cast<unsigned int>(bytes.size()));
    slimr_buffer_add(&b, static_cast<unsigned int>(bytes.size()));
  }
};

}  // namespace

class ProtocolTest : public SlimrTest {
 protected:
  // Checks a rendered datagram against a vector, its length field and size, and frees it.
  void expect_rendered(slimr_buffer_t &out, const char *vector, bool response) {
    std::string want = unhex(vector);
    EXPECT_EQ(hex(out.base, out.used), hex(reinterpret_cast<const unsigned char *>(want.data()),
                                           want.size()));
    // The buffer must be exactly full, because its length doubles as the allocation size when it
    // is freed below.
    EXPECT_EQ(out.used, out.length);
    Datagram d(std::string(reinterpret_cast<char *>(out.base), out.used));
    slimr_slimpacket_t pkt;
    ASSERT_EQ(slimr_slimpacket_parseheader(&d.b, &pkt), 0U);
    EXPECT_EQ(pkt.length, out.length);
    EXPECT_EQ((pkt.pktflags & SLIMR_FLAG_RESPONSE) != 0, response);
    // The renderer hands the block to its caller. The release hook compares the size with the
    // allocated one, so the buffer's length must be passed unchanged.
    slimr_context_freemem(ctx, out.base, out.length);
  }
};

TEST_F(ProtocolTest, HeaderVectorParsesAndRenders) {
  Datagram d(unhex(kNoopRequest));
  slimr_slimpacket_t pkt;
  ASSERT_EQ(slimr_slimpacket_parseheader(&d.b, &pkt), 0U);
  EXPECT_EQ(pkt.length, 34U);
  EXPECT_EQ(pkt.version, 0U);
  EXPECT_EQ(pkt.pktflags, 0U);
  EXPECT_EQ(pkt.serial, 0x01020304U);
  EXPECT_EQ(pkt.opcode, SLIMR_OPCODE_NOOP);
  EXPECT_EQ(pkt.recvlength, 16384U);
  // A good header is consumed whole, which leaves the buffer at the first body byte, where the
  // body parsers go on.
  EXPECT_EQ(d.b.current, static_cast<unsigned int>(SLIMR_HEADER_LENGTH));

  unsigned char out[SLIMR_HEADER_LENGTH];
  slimr_buffer_t ob;
  slimr_buffer_init(&ob, out, sizeof(out));
  ASSERT_EQ(slimr_slimpacket_renderheader(&ob, &pkt), 0U);
  // The header is rendered again with its length of 34, though this buffer holds 28 bytes: the
  // call writes the length it is given.
  EXPECT_EQ(hex(out, sizeof(out)), hex(d.bytes.data(), SLIMR_HEADER_LENGTH));
  slimr_buffer_t small;
  slimr_buffer_init(&small, out, SLIMR_HEADER_LENGTH - 1);
  EXPECT_NE(slimr_slimpacket_renderheader(&small, &pkt), 0U);
}

TEST_F(ProtocolTest, BadHeadersFail) {
  struct Case {
    const char *name;
    std::string bytes;
  };
  std::string good = unhex(kNoopRequest);
  // Changes one byte of the good request. Numbers are big-endian, so offsets 3, 5, 25 and 27 are
  // the low bytes of length, version, auth type and auth length; 0x23 and 0x21 miss the true 0x22
  // by one either way.
  auto with = [&](size_t off, unsigned char v) {
    std::string s = good;
    s[off] = static_cast<char>(v);
    return s;
  };
  const Case cases[] = {
      {"empty", ""},
      {"27 bytes", good.substr(0, 27)},
      {"length above datagram", with(3, 0x23)},
      {"length below datagram", with(3, 0x21)},
      {"version 1", with(5, 1)},
      {"auth type", with(25, 1)},
      {"auth length", with(27, 1)},
  };
  for (const Case &c : cases) {
    Datagram d(c.bytes);
    slimr_slimpacket_t pkt = {};
    EXPECT_NE(slimr_slimpacket_parseheader(&d.b, &pkt), 0U) << c.name;
    // A refused header leaves the read position where it was.
    EXPECT_EQ(d.b.current, 0U) << c.name;
  }
}

TEST_F(ProtocolTest, NoopEchoes) {
  Datagram d(unhex(kNoopRequest));
  slimr_slimpacket_t pkt;
  ASSERT_EQ(slimr_slimpacket_parseheader(&d.b, &pkt), 0U);
  slimr_nooprequest_t *req = nullptr;
  ASSERT_EQ(slimr_nooprequest_parse(ctx, &d.b, &pkt, &req), 0U);
  ASSERT_EQ(req->datalength, 4U);
  EXPECT_EQ(std::memcmp(req->data, "ping", 4), 0);

  // The reply borrows the request's data, so it must be rendered before the request is freed. The
  // rendered bytes are checked after that free, which needs a copy of the data in out.
  slimr_noopresponse_t resp = {req->datalength, req->data};
  slimr_buffer_t out;
  ASSERT_EQ(slimr_noopresponse_render(ctx, &resp, &pkt, &out), 0U);
  slimr_nooprequest_free(ctx, &req);
  EXPECT_EQ(req, nullptr);
  expect_rendered(out, kNoopReply, true);

  // The client direction reproduces the request vector.
  slimr_slimpacket_t q = header(0x01020304, SLIMR_OPCODE_NOOP);
  slimr_nooprequest_t nreq = {4, reinterpret_cast<unsigned char *>(const_cast<char *>("ping"))};
  ASSERT_EQ(slimr_nooprequest_render(ctx, &nreq, &q, &out), 0U);
  expect_rendered(out, kNoopRequest, false);
}

TEST_F(ProtocolTest, GabnRoundTrip) {
  slimr_slimpacket_t pkt = header(7, SLIMR_OPCODE_GABN);
  char name[] = "www.example";
  slimr_gabnrequest_t req = {0, SLIMR_ADDRTYPE_V4 | SLIMR_ADDRTYPE_V6, 11, name};
  slimr_buffer_t out;
  ASSERT_EQ(slimr_gabnrequest_render(ctx, &req, &pkt, &out), 0U);
  expect_rendered(out, kGabnRequest, false);

  Datagram d(unhex(kGabnRequest));
  // Parsing fills pkt from the request, so the reply rendered further down takes its serial 7 and
  // its opcode from there.
  ASSERT_EQ(slimr_slimpacket_parseheader(&d.b, &pkt), 0U);
  slimr_gabnrequest_t *got = nullptr;
  ASSERT_EQ(slimr_gabnrequest_parse(ctx, &d.b, &pkt, &got), 0U);
  EXPECT_EQ(got->addrtypes, 3U);
  EXPECT_EQ(got->namelen, 11U);
  EXPECT_STREQ(got->name, "www.example");
  slimr_gabnrequest_free(ctx, &got);

  // The reply: a canonical name, one alias, an IPv4 and an IPv6 address.
  char realname[] = "www.example.net";
  char alias[] = "www.example";
  char *aliases[SLIMR_MAX_ALIASES] = {alias};
  uint16_t aliaslen[SLIMR_MAX_ALIASES] = {11};
  slimr_addr_t addrs[2] = {};
  addrs[0].family = SLIMR_ADDRTYPE_V4;
  addrs[0].length = 4;
  std::memcpy(addrs[0].address, "\xc0\x00\x02\x01", 4);
  addrs[1].family = SLIMR_ADDRTYPE_V6;
  addrs[1].length = 16;
  std::memcpy(addrs[1].address, "\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16);
  slimr_gabnresponse_t resp = {};
  resp.naliases = 1;
  resp.naddrs = 2;
  resp.realname = realname;
  resp.realnamelen = 15;
  resp.aliases = aliases;
  resp.aliaslen = aliaslen;
  SLIMR_LIST_INIT(resp.addrs);
  // The list links the addresses through their own link members, so addrs must outlive its use,
  // and the append order is the order on the wire.
  SLIMR_LIST_APPEND(resp.addrs, &addrs[0], link);
  SLIMR_LIST_APPEND(resp.addrs, &addrs[1], link);
  ASSERT_EQ(slimr_gabnresponse_render(ctx, &resp, &pkt, &out), 0U);
  expect_rendered(out, kGabnReply, true);

  Datagram r(unhex(kGabnReply));
  ASSERT_EQ(slimr_slimpacket_parseheader(&r.b, &pkt), 0U);
  slimr_gabnresponse_t *gr = nullptr;
  ASSERT_EQ(slimr_gabnresponse_parse(ctx, &r.b, &pkt, &gr), 0U);
  EXPECT_STREQ(gr->realname, "www.example.net");
  ASSERT_EQ(gr->naliases, 1U);
  EXPECT_STREQ(gr->aliases[0], "www.example");
  ASSERT_EQ(gr->naddrs, 2U);
  const slimr_addr_t *a = SLIMR_LIST_HEAD(gr->addrs);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->family, SLIMR_ADDRTYPE_V4);
  a = SLIMR_LIST_NEXT(a, link);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->length, 16U);
  EXPECT_EQ(a->address[15], 1U);
  EXPECT_EQ(SLIMR_LIST_NEXT(a, link), nullptr);
  slimr_gabnresponse_free(ctx, &gr);

  // A list that disagrees with naddrs, or too many aliases, does not render.
  resp.naddrs = 3;
  EXPECT_NE(slimr_gabnresponse_render(ctx, &resp, &pkt, &out), 0U);
  // Put right again, so that the alias count alone causes the next failure. The array has one slot
  // fewer than that count, so the renderer must refuse before it reads the names.
  resp.naddrs = 2;
  resp.naliases = SLIMR_MAX_ALIASES + 1;
  EXPECT_NE(slimr_gabnresponse_render(ctx, &resp, &pkt, &out), 0U);
}

TEST_F(ProtocolTest, GnbaRoundTrip) {
  slimr_slimpacket_t pkt = header(8, SLIMR_OPCODE_GNBA);
  slimr_gnbarequest_t req = {};
  req.addr.family = SLIMR_ADDRTYPE_V4;
  req.addr.length = 4;
  std::memcpy(req.addr.address, "\xc0\x00\x02\x01", 4);
  slimr_buffer_t out;
  ASSERT_EQ(slimr_gnbarequest_render(ctx, &req, &pkt, &out), 0U);
  expect_rendered(out, kGnbaRequest, false);

  Datagram d(unhex(kGnbaRequest));
  ASSERT_EQ(slimr_slimpacket_parseheader(&d.b, &pkt), 0U);
  slimr_gnbarequest_t *got = nullptr;
  ASSERT_EQ(slimr_gnbarequest_parse(ctx, &d.b, &pkt, &got), 0U);
  EXPECT_EQ(got->addr.family, SLIMR_ADDRTYPE_V4);
  EXPECT_EQ(got->addr.length, 4U);
  EXPECT_EQ(std::memcmp(got->addr.address, "\xc0\x00\x02\x01", 4), 0);
  slimr_gnbarequest_free(ctx, &got);

  char realname[] = "host.example";
  slimr_gnbaresponse_t resp = {};
  resp.realname = realname;
  resp.realnamelen = 12;
  // pkt now holds the parsed request with flags 0; the renderer sets the response bit, which
  // expect_rendered checks.
  ASSERT_EQ(slimr_gnbaresponse_render(ctx, &resp, &pkt, &out), 0U);
  expect_rendered(out, kGnbaReply, true);

  Datagram r(unhex(kGnbaReply));
  ASSERT_EQ(slimr_slimpacket_parseheader(&r.b, &pkt), 0U);
  slimr_gnbaresponse_t *gr = nullptr;
  ASSERT_EQ(slimr_gnbaresponse_parse(ctx, &r.b, &pkt, &gr), 0U);
  EXPECT_STREQ(gr->realname, "host.example");
  EXPECT_EQ(gr->naliases, 0U);
  slimr_gnbaresponse_free(ctx, &gr);
}

TEST_F(ProtocolTest, GrbnRoundTrip) {
  slimr_slimpacket_t pkt = header(9, SLIMR_OPCODE_GRBN);
  char name[] = "example";
  slimr_grbnrequest_t req = {0, 1, 1, 7, name};
  slimr_buffer_t out;
  ASSERT_EQ(slimr_grbnrequest_render(ctx, &req, &pkt, &out), 0U);
  expect_rendered(out, kGrbnRequest, false);

  Datagram d(unhex(kGrbnRequest));
  ASSERT_EQ(slimr_slimpacket_parseheader(&d.b, &pkt), 0U);
  slimr_grbnrequest_t *got = nullptr;
  ASSERT_EQ(slimr_grbnrequest_parse(ctx, &d.b, &pkt, &got), 0U);
  EXPECT_EQ(got->rdclass, 1U);
  EXPECT_EQ(got->rdtype, 1U);
  EXPECT_STREQ(got->name, "example");
  slimr_grbnrequest_free(ctx, &got);

  unsigned char rdata[] = {0xc0, 0x00, 0x02, 0x01};
  unsigned char *rdatas[] = {rdata};
  uint16_t rdatalen[] = {4};
  slimr_grbnresponse_t resp = {};
  resp.flags = SLIMR_RDATA_VALIDATED;
  resp.rdclass = 1;
  resp.rdtype = 1;
  resp.ttl = 3600;
  resp.nrdatas = 1;
  resp.realname = name;
  resp.realnamelen = 7;
  resp.rdatas = rdatas;
  resp.rdatalen = rdatalen;
  ASSERT_EQ(slimr_grbnresponse_render(ctx, &resp, &pkt, &out), 0U);
  expect_rendered(out, kGrbnReply, true);

  Datagram r(unhex(kGrbnReply));
  ASSERT_EQ(slimr_slimpacket_parseheader(&r.b, &pkt), 0U);
  slimr_grbnresponse_t *gr = nullptr;
  ASSERT_EQ(slimr_grbnresponse_parse(ctx, &r.b, &pkt, &gr), 0U);
  EXPECT_EQ(gr->flags, SLIMR_RDATA_VALIDATED);
  EXPECT_EQ(gr->ttl, 3600U);
  ASSERT_EQ(gr->nrdatas, 1U);
  EXPECT_EQ(gr->rdatalen[0], 4U);
  EXPECT_EQ(std::memcmp(gr->rdatas[0], rdata, 4), 0);
  EXPECT_EQ(gr->nsigs, 0U);
  slimr_grbnresponse_free(ctx, &gr);
}

TEST_F(ProtocolTest, ReplyAboveReceiveLengthDoesNotRender) {
  // 300 records of 60 bytes: above 16384 bytes in all.
  std::vector<unsigned char> rdata(60, 0xab);
  std::vector<unsigned char *> rdatas(300, rdata.data());
  std::vector<uint16_t> lens(300, 60);
  slimr_grbnresponse_t resp = {};
  resp.nrdatas = 300;
  resp.rdatas = rdatas.data();
  resp.rdatalen = lens.data();
  slimr_slimpacket_t pkt = header(1, SLIMR_OPCODE_GRBN);
  slimr_buffer_t out;
  EXPECT_EQ(slimr_grbnresponse_render(ctx, &resp, &pkt, &out), SLIMR_R_TOOLARGE);
  // The 62 is a record's 60 bytes with its 2-byte length; the 47 is the 28-byte header and 19
  // bytes of fixed fields with an empty name. So 300 records take 18647 bytes and 200 take 12447,
  // against a limit of 16384.
  resp.nrdatas = 200;  // 200 * 62 + 47 fits
  ASSERT_EQ(slimr_grbnresponse_render(ctx, &resp, &pkt, &out), 0U);
  EXPECT_LE(out.length, static_cast<unsigned int>(SLIMR_RECV_LENGTH));
  slimr_context_freemem(ctx, out.base, out.length);
}

// Bodies that must not decode: each is put behind a valid header for its opcode.
TEST_F(ProtocolTest, BadBodiesFail) {
  struct Case {
    const char *name;
    uint32_t opcode;
    bool response;
    const char *body;
  };
  // Some rows by number: 0004 7069 promises four bytes and has two; 6100 puts a NUL inside a
  // two-byte name; 0011 is 17 aliases and 0041 is 65 addresses; ffff ffff claims 65535 records and
  // as many signatures with no bytes behind them. Two rows are there for the response flag alone,
  // which disagrees with the parser they are given to.
  const Case cases[] = {
      {"noop short data", SLIMR_OPCODE_NOOP, false, "0004 7069"},
      {"noop trailing", SLIMR_OPCODE_NOOP, false, "0001 70 00"},
      {"noop no length", SLIMR_OPCODE_NOOP, false, "00"},
      {"gabn no terminator", SLIMR_OPCODE_GABN, false, "00000000 00000001 0001 61 01"},
      {"gabn NUL in name", SLIMR_OPCODE_GABN, false, "00000000 00000001 0002 6100 00"},
      {"gabn name past end", SLIMR_OPCODE_GABN, false, "00000000 00000001 ffff 61 00"},
      {"gabn trailing", SLIMR_OPCODE_GABN, false, "00000000 00000001 0001 61 00 00"},
      {"gabn request flagged response", SLIMR_OPCODE_GABN, true, "00000000 00000001 0001 61 00"},
      {"gnba address length 5", SLIMR_OPCODE_GNBA, false, "00000000 00000001 0005 0102030405"},
      {"gnba address cut", SLIMR_OPCODE_GNBA, false, "00000000 00000002 0010 0102"},
      {"grbn short", SLIMR_OPCODE_GRBN, false, "00000000 0001"},
      {"gabn reply 17 aliases", SLIMR_OPCODE_GABN, true, "00000000 0011 0000 0000 00"},
      {"gabn reply 65 addresses", SLIMR_OPCODE_GABN, true, "00000000 0000 0041 0000 00"},
      {"gabn reply address missing", SLIMR_OPCODE_GABN, true, "00000000 0000 0001 0000 00"},
      {"grbn reply counts past end", SLIMR_OPCODE_GRBN, true,
       "00000000 0001 0001 00000000 ffff ffff 0000 00"},
      {"grbn reply datum cut", SLIMR_OPCODE_GRBN, true,
       "00000000 0001 0001 00000000 0001 0000 0000 00 0004 c000"},
      {"gnba reply without response flag", SLIMR_OPCODE_GNBA, false, "00000000 0000 0000 00"},
  };
  for (const Case &c : cases) {
    std::string body = unhex(c.body);
    slimr_slimpacket_t pkt = header(1, c.opcode);
    pkt.pktflags = c.response ? SLIMR_FLAG_RESPONSE : 0;
    // The true length, so the header passes and a failure must come from the body parser.
    pkt.length = static_cast<uint32_t>(SLIMR_HEADER_LENGTH + body.size());
    unsigned char hdr[SLIMR_HEADER_LENGTH];
    slimr_buffer_t hb;
    slimr_buffer_init(&hb, hdr, sizeof(hdr));
    ASSERT_EQ(slimr_slimpacket_renderheader(&hb, &pkt), 0U);
    Datagram d(std::string(reinterpret_cast<char *>(hdr), sizeof(hdr)) + body);
    ASSERT_EQ(slimr_slimpacket_parseheader(&d.b, &pkt), 0U) << c.name;
    slimr_result_t r = 0;
    // The case name picks the parser: a name with "reply" goes to the response parser, others to
    // the request parser. Renaming a row can thus change what it tests. The response column is
    // separate, so a row can disagree with its parser on purpose.
    bool client = std::string(c.name).find("reply") != std::string::npos;
    switch (c.opcode) {
      case SLIMR_OPCODE_NOOP: {
        slimr_nooprequest_t *q = nullptr;
        r = slimr_nooprequest_parse(ctx, &d.b, &pkt, &q);
        // A failed parse must leave the caller's pointer null, so there is nothing to free.
        EXPECT_EQ(q, nullptr);
        break;
      }
      case SLIMR_OPCODE_GABN:
        if (client) {
          slimr_gabnresponse_t *q = nullptr;
          r = slimr_gabnresponse_parse(ctx, &d.b, &pkt, &q);
          EXPECT_EQ(q, nullptr);
        } else {
          slimr_gabnrequest_t *q = nullptr;
          r = slimr_gabnrequest_parse(ctx, &d.b, &pkt, &q);
          EXPECT_EQ(q, nullptr);
        }
        break;
      case SLIMR_OPCODE_GNBA:
        if (client) {
          slimr_gnbaresponse_t *q = nullptr;
          r = slimr_gnbaresponse_parse(ctx, &d.b, &pkt, &q);
          EXPECT_EQ(q, nullptr);
        } else {
          slimr_gnbarequest_t *q = nullptr;
          r = slimr_gnbarequest_parse(ctx, &d.b, &pkt, &q);
          EXPECT_EQ(q, nullptr);
        }
        break;
      default:
        if (client) {
          slimr_grbnresponse_t *q = nullptr;
          r = slimr_grbnresponse_parse(ctx, &d.b, &pkt, &q);
          EXPECT_EQ(q, nullptr);
        } else {
          slimr_grbnrequest_t *q = nullptr;
          r = slimr_grbnrequest_parse(ctx, &d.b, &pkt, &q);
          EXPECT_EQ(q, nullptr);
        }
    }
    EXPECT_NE(r, 0U) << c.name;
  }
}

TEST_F(ProtocolTest, RequestWithoutNameHasNullName) {
  // 0x27 is 39: header 28, flags 4, address types 4, name length 2 and the lone NUL. The
  // terminator is there even for a name of length 0.
  Datagram d(unhex("00000027 0000 0000 00000001 00010001 00000000 00004000 0000 0000"
                   "  00000000 00000001 0000 00"));
  slimr_slimpacket_t pkt;
  ASSERT_EQ(slimr_slimpacket_parseheader(&d.b, &pkt), 0U);
  slimr_gabnrequest_t *req = nullptr;
  ASSERT_EQ(slimr_gabnrequest_parse(ctx, &d.b, &pkt, &req), 0U);
  EXPECT_EQ(req->namelen, 0U);
  // An empty name comes back as null and not as an empty string, so users of the request must test
  // for it.
  EXPECT_EQ(req->name, nullptr);
  slimr_gabnrequest_free(ctx, &req);
}

TEST_F(ProtocolTest, AllocationFailuresReturnResults) {
  slimr_slimpacket_t pkt = header(1, SLIMR_OPCODE_NOOP);
  slimr_noopresponse_t resp = {};
  slimr_buffer_t out;
  // fail_after stays in force, so the parse further down fails as well. Its header still parses,
  // so that step needs no allocation.
  hooks.fail_after = hooks.allocs;  // the next allocation fails
  EXPECT_EQ(slimr_noopresponse_render(ctx, &resp, &pkt, &out), SLIMR_R_NOMEMORY);
  Datagram d(unhex(kGrbnReply));
  ASSERT_EQ(slimr_slimpacket_parseheader(&d.b, &pkt), 0U);
  slimr_grbnresponse_t *gr = nullptr;
  EXPECT_EQ(slimr_grbnresponse_parse(ctx, &d.b, &pkt, &gr), SLIMR_R_NOMEMORY);
  EXPECT_EQ(gr, nullptr);
}

// Uses its own hooks because the fixture's SetUp demands that the context is created. With
// fail_after 0 the very first allocation fails, and the caller's pointer must stay null.
TEST(SlimrContext, CreateFailsCleanlyWithoutMemory) {
  CountingHooks hooks;
  hooks.fail_after = 0;
  slimr_context_t *ctx = nullptr;
  EXPECT_EQ(slimr_context_create(&ctx, &hooks, CountingHooks::alloc, CountingHooks::release,
                                 SLIMR_CONTEXT_SERVERMODE | SLIMR_CONTEXT_USEIPV4),
            SLIMR_R_NOMEMORY);
  EXPECT_EQ(ctx, nullptr);
}

// Control messages: the vectors of FORMAT.md, round trips, tampering, malformed but
// correctly signed input, field access and the duplicate table.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qel/hmac.h>
#include <qelcc/cc.h>
#include <qelcc/symtab.h>

namespace {

// Checks the control message codec by building trees, rendering them to signed bytes, decoding
// those bytes and comparing the results with fixed hex vectors. Two paths lead into the decoder:
// trees go through render and then parse, while hand-made table bytes go through entry and
// sign_raw, which gives them a valid MAC so that only their structure can be refused. The tests
// share no state but the constant key and the registered result texts. Each test frees the trees
// it builds, and a failed decode is expected to leave the output pointer null.
std::string unhex(const std::string &h) {
  std::string clean, s;
  for (char c : h) {
    if (c != ' ' && c != '\n') clean += c;
  }
  for (size_t i = 0; i + 1 < clean.size(); i += 2) {
    s += static_cast<char>(std::stoi(clean.substr(i, 2), nullptr, 16));
  }
  return s;
}

// Turns bytes into lower-case hex, high nibble first, so 0x5f gives "5f". Comparing hex rather
// than raw bytes keeps a failed comparison readable.
std::string hex(const unsigned char *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Layout: version, type, MAC length 0x10 and 16 MAC bytes make 19 bytes, then the entries follow.
// An entry is a key length, the key, a type (1 text, 2 32-bit, 3 table) and a four-byte big-endian
// length before its value. Here "_ctrl" holds 0x3d = 14 + 14 + 17 + 16 = 61 bytes, and the whole
// message is 19 + 72 + 27 = 118.
const char *kRequest =
    "010110 6574f63629cc05d9b1e9a782817be4ab"
    "055f6374726c 03 0000003d"
    "045f74696d 02 00000004 5f5e1000"
    "045f657870 02 00000004 5f5e103c"
    "075f73657269616c 02 00000004 00000007"
    "065f6e6f6e6365 02 00000004 01020304"
    "055f64617461 03 00000010"
    "0474797065 01 00000006 737461747573";
// The reply repeats the serial and nonce of the request and adds "_reply", whose 16 bytes raise
// the "_ctrl" length from 0x3d to 0x4d.
const char *kReply =
    "010110 6adc43dd9ccd351c3973d8659eb2b73a"
    "055f6374726c 03 0000004d"
    "045f74696d 02 00000004 5f5e1001"
    "045f657870 02 00000004 5f5e103d"
    "075f73657269616c 02 00000004 00000007"
    "065f7265706c79 02 00000004 00000001"
    "065f6e6f6e6365 02 00000004 01020304"
    "055f64617461 03 00000022"
    "0474657874 01 00000018 73657276657220697320757020616e642072756e6e696e67";

// A secret held in a string.
struct Secret {
  std::string bytes;
  // Points into the storage of bytes, so it is valid only while this object lives. Pass a Secret
  // by reference: the region of a copy would still point into the string of the source.
  qelcc_region_t region;
  explicit Secret(std::string b) : bytes(std::move(b)) {
    auto *p = reinterpret_cast<unsigned char *>(bytes.data());
    region = {p, p + bytes.size()};
  }
};

const Secret kKey("tarnctl-test-key");

// Renders msg with the key; the wire bytes, or "" on failure (result in *r).
std::string render(qelcc_sexpr_t *msg, const Secret &key, qel_result_t *r = nullptr,
                   size_t room = 4096) {
  std::vector<unsigned char> buf(room);
  qelcc_region_t out = {buf.data(), buf.data() + buf.size()};
  // A successful call moves out.start past the last byte written, which is how the length of the
  // message is found below.
  qel_result_t res = qelcc_cc_towire(msg, &out, &key.region);
  if (r != nullptr) *r = res;
  if (res != QEL_R_SUCCESS) return "";
  return std::string(reinterpret_cast<char *>(buf.data()), out.start - buf.data());
}

// The copy is gone when this returns, yet the tests go on reading the tree, so they rely on a
// decoded tree that keeps no pointers into the wire bytes.
qel_result_t parse(const std::string &wire, const Secret &key, qelcc_sexpr_t **msgp) {
  std::vector<unsigned char> copy(wire.begin(), wire.end());  // exact size for ASan
  qelcc_region_t in = {copy.data(), copy.data() + copy.size()};
  return qelcc_cc_fromwire(&in, msgp, &key.region);
}

// A message header and MAC for arbitrary table bytes, so the tree decoder can be reached
// with bytes no renderer would write.
std::string sign_raw(const std::string &table, const Secret &key) {
  std::string head = "\x01\x01";
  qel_hmacmd5_t h;
  EXPECT_EQ(qel_hmacmd5_init(&h, key.region.start, key.bytes.size()), QEL_R_SUCCESS);
  qel_hmacmd5_update(&h, head.data(), 2);
  qel_hmacmd5_update(&h, table.data(), table.size());
  unsigned char mac[16];
  EXPECT_EQ(qel_hmacmd5_sign(&h, mac, sizeof(mac)), QEL_R_SUCCESS);
  return head + "\x10" + std::string(reinterpret_cast<char *>(mac), 16) + table;
}

// Encodes one table entry without checking it, so a test can give it a bad type, a wrong size or
// an empty key. Nesting comes from passing encoded entries as the value of a type 3 entry.
std::string entry(const std::string &key, int type, const std::string &value) {
  std::string e;
  e += static_cast<char>(key.size());
  e += key;
  e += static_cast<char>(type);
  uint32_t n = static_cast<uint32_t>(value.size());
  e += static_cast<char>(n >> 24);
  e += static_cast<char>(n >> 16);
  e += static_cast<char>(n >> 8);
  e += static_cast<char>(n);
  return e + value;
}

// Builds the tree that must render to kRequest; the caller frees it. Fields are rendered in the
// order they were defined, so "_nonce" has to be added after createmessage has set the others.
qelcc_sexpr_t *vector_request() {
  qelcc_sexpr_t *msg = nullptr;
  // 1600000000 is 0x5f5e1000 and 60 seconds more is 0x5f5e103c, the two times seen in the vector.
  EXPECT_EQ(qelcc_cc_createmessage(1, nullptr, nullptr, 7, 1600000000, 1600000060, &msg),
            QEL_R_SUCCESS);
  EXPECT_NE(qelcc_cc_defineuint32(qelcc_alist_lookup(msg, "_ctrl"), "_nonce", 0x01020304),
            nullptr);
  EXPECT_NE(qelcc_cc_definestring(qelcc_alist_lookup(msg, "_data"), "type", "status"), nullptr);
  return msg;
}

}  // namespace

class MessageTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the result texts are in place whichever test
  // is selected.
  static void SetUpTestSuite() { qelcc_result_register(); }
};

TEST_F(MessageTest, VectorsRenderAndDecode) {
  qelcc_sexpr_t *req = vector_request();
  std::string wire = render(req, kKey);
  EXPECT_EQ(hex(reinterpret_cast<const unsigned char *>(wire.data()), wire.size()),
            hex(reinterpret_cast<const unsigned char *>(unhex(kRequest).data()),
                unhex(kRequest).size()));

  qelcc_sexpr_t *reply = nullptr;
  // The response takes its serial from the request, so req must stay alive until this call is
  // done.
  ASSERT_EQ(qelcc_cc_createresponse(req, 1600000001, 1600000061, &reply), QEL_R_SUCCESS);
  ASSERT_NE(qelcc_cc_definestring(qelcc_alist_lookup(reply, "_data"), "text",
                                  "server is up and running"),
            nullptr);
  // Added after createresponse so that it lands behind "_reply", where the vector has it. The
  // other order would change the bytes and with them the MAC.
  ASSERT_NE(qelcc_cc_defineuint32(qelcc_alist_lookup(reply, "_ctrl"), "_nonce", 0x01020304),
            nullptr);
  EXPECT_EQ(render(reply, kKey), unhex(kReply));
  EXPECT_FALSE(qelcc_cc_isreply(req));
  EXPECT_TRUE(qelcc_cc_isreply(reply));
  qelcc_sexpr_free(&req);
  qelcc_sexpr_free(&reply);
  EXPECT_EQ(req, nullptr);

  // Decoding the vector gives back every field.
  qelcc_sexpr_t *msg = nullptr;
  ASSERT_EQ(parse(unhex(kReply), kKey, &msg), QEL_R_SUCCESS);
  qelcc_sexpr_t *ctrl = qelcc_alist_lookup(msg, "_ctrl");
  uint32_t v = 0;
  ASSERT_EQ(qelcc_cc_lookupuint32(ctrl, "_serial", &v), QEL_R_SUCCESS);
  EXPECT_EQ(v, 7U);
  ASSERT_EQ(qelcc_cc_lookupuint32(ctrl, "_nonce", &v), QEL_R_SUCCESS);
  EXPECT_EQ(v, 0x01020304U);
  char *text = nullptr;
  ASSERT_EQ(qelcc_cc_lookupstring(qelcc_alist_lookup(msg, "_data"), "text", &text),
            QEL_R_SUCCESS);
  EXPECT_STREQ(text, "server is up and running");
  EXPECT_TRUE(qelcc_cc_isreply(msg));
  qelcc_sexpr_free(&msg);
}

TEST_F(MessageTest, TreesRoundTrip) {
  // A field with a text is defined as a string; a null text means a 32-bit field that uses value
  // instead.
  struct Field {
    const char *section, *key, *text;
    uint32_t value;
  };
  // The fields keep only a pointer to these characters, so the string has to outlive the list of
  // trees.
  static const std::string big(1500, 'x');
  const std::vector<std::vector<Field>> trees = {
      {},                                                   // empty _data
      {{"_data", "type", "reload example.com IN", 0}},
      {{"_data", "type", "", 0}, {"_data", "n", nullptr, 0xffffffffU}},
      {{"_ctrl", "_nonce", nullptr, 1}, {"_data", "text", big.c_str(), 0}},
  };
  for (size_t i = 0; i < trees.size(); i++) {
    qelcc_sexpr_t *msg = nullptr;
    ASSERT_EQ(qelcc_cc_createmessage(1, nullptr, nullptr, 100 + i, 5, 65, &msg), QEL_R_SUCCESS);
    std::vector<std::string> keep;
    for (const Field &f : trees[i]) {
      qelcc_sexpr_t *sec = qelcc_alist_lookup(msg, f.section);
      if (f.text != nullptr) {
        // Only text fields are stored here. The check below therefore moves k on for text fields
        // alone, which keeps both walks in step.
        keep.emplace_back(f.text);
        ASSERT_NE(qelcc_cc_definestring(sec, f.key, f.text), nullptr);
      } else {
        ASSERT_NE(qelcc_cc_defineuint32(sec, f.key, f.value), nullptr);
      }
    }
    std::string wire = render(msg, kKey);
    ASSERT_FALSE(wire.empty()) << i;
    qelcc_sexpr_t *back = nullptr;
    ASSERT_EQ(parse(wire, kKey, &back), QEL_R_SUCCESS) << i;
    // Equal bytes mean that the order of the fields survived decoding too, since another order
    // would give another table and another MAC.
    EXPECT_EQ(render(back, kKey), wire) << "a decoded tree renders to the same bytes, " << i;
    size_t k = 0;
    for (const Field &f : trees[i]) {
      qelcc_sexpr_t *sec = qelcc_alist_lookup(back, f.section);
      if (f.text != nullptr) {
        char *t = nullptr;
        ASSERT_EQ(qelcc_cc_lookupstring(sec, f.key, &t), QEL_R_SUCCESS);
        EXPECT_EQ(std::string(t), keep[k++]);
      } else {
        uint32_t v = 0;
        ASSERT_EQ(qelcc_cc_lookupuint32(sec, f.key, &v), QEL_R_SUCCESS);
        EXPECT_EQ(v, f.value);
      }
    }
    // Matters most for the first tree: an empty "_data" must come back as an empty table and not
    // vanish.
    ASSERT_NE(qelcc_alist_lookup(back, "_data"), nullptr);
    qelcc_sexpr_free(&msg);
    qelcc_sexpr_free(&back);
  }
}

TEST_F(MessageTest, WrongKeyAndEveryFlippedByteFail) {
  std::string wire = unhex(kRequest);
  qelcc_sexpr_t *msg = nullptr;
  EXPECT_EQ(parse(wire, Secret("tarnctl-test-kez"), &msg), QELCC_R_AUTHFAIL);
  EXPECT_EQ(parse(wire, Secret(""), &msg), QELCC_R_AUTHFAIL);
  // Bytes 0 to 2 are the version, type and MAC length. They have errors of their own, tested after
  // this loop.
  for (size_t i = 3; i < wire.size(); i++) {  // the MAC and the whole table
    std::string bad = wire;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    // The loop also damages lengths and types inside the table. AUTHFAIL for these shows that the
    // MAC is checked before the tree is decoded; otherwise some would end as BADFORMAT.
    EXPECT_EQ(parse(bad, kKey, &msg), QELCC_R_AUTHFAIL) << "byte " << i;
    EXPECT_EQ(msg, nullptr);
  }
  std::string v = wire;
  v[0] = 2;
  EXPECT_EQ(parse(v, kKey, &msg), QELCC_R_UNKNOWNVERSION);
  v = wire;
  v[1] = 2;
  EXPECT_EQ(parse(v, kKey, &msg), QELCC_R_BADFORMAT);
  v = wire;
  v[2] = 20;
  EXPECT_EQ(parse(v, kKey, &msg), QELCC_R_BADFORMAT);
  // 18 bytes is one short of the 19 before the table, so there is no whole MAC to compare. The
  // next case has a full header but a shorter table, and so fails on the MAC.
  EXPECT_EQ(parse(wire.substr(0, 18), kKey, &msg), QELCC_R_BADFORMAT);
  EXPECT_EQ(parse(wire.substr(0, wire.size() - 1), kKey, &msg), QELCC_R_AUTHFAIL);
}

TEST_F(MessageTest, SmallRegionIsNoSpaceAndUntouched) {
  qelcc_sexpr_t *msg = vector_request();
  std::vector<unsigned char> buf(118, 0xee);
  // The request needs 118 bytes and the region offers 117. A refused render must leave both ends
  // of the region and the first byte of the buffer as they were, so the caller can retry with more
  // room.
  qelcc_region_t out = {buf.data(), buf.data() + 117};
  EXPECT_EQ(qelcc_cc_towire(msg, &out, &kKey.region), QEL_R_NOSPACE);
  EXPECT_EQ(out.start, buf.data());
  EXPECT_EQ(out.end, buf.data() + 117);
  EXPECT_EQ(buf[0], 0xee);
  out.end = buf.data() + 118;
  EXPECT_EQ(qelcc_cc_towire(msg, &out, &kKey.region), QEL_R_SUCCESS);
  // One more byte makes it an exact fit, and start ends up equal to end.
  EXPECT_EQ(out.start, buf.data() + 118);
  qelcc_sexpr_free(&msg);
}

TEST_F(MessageTest, MalformedSignedInputIsBadFormat) {
  std::string u32 = std::string("\0\0\0\x05", 4);
  std::string ctrl = entry("_ctrl", 3, entry("_tim", 2, u32));
  // Wraps a 32-bit entry in depth tables. The message itself counts as a table as well, so nest(4)
  // is five deep and refused, while nest(3) is four deep and accepted.
  auto nest = [](int depth) {
    std::string t = entry("x", 2, std::string(4, '\0'));
    for (int i = 0; i < depth; i++) t = entry("t", 3, t);
    return t;
  };
  struct Case {
    const char *name;
    std::string table;
  };
  std::string inner = entry("b", 1, "xy");
  // The entry is 01 'b' 01 00 00 00 02 'x' 'y', so index 6 is the low byte of the length. The
  // entry "c" after the table supplies enough bytes for the claim, so a check against the end of
  // the message alone would not catch it.
  inner[6] = 5;  // 5 bytes of text, but its table holds only 2 more; bytes follow the table
  std::string overrun = entry("a", 3, inner) + entry("c", 1, "zzz");
  std::string lenlie = entry("_data", 3, "");
  // Key length, five key bytes and the type fill indexes 0 to 6; the length is at 7 to 10, with
  // its low byte last.
  lenlie[10] = 9;  // claims 9 bytes of value, none follow
  const Case cases[] = {
      {"duplicate key", ctrl + ctrl},
      {"duplicate inner key",
       entry("_ctrl", 3, entry("_tim", 2, u32) + entry("_tim", 2, u32))},
      {"empty key", entry("", 2, u32)},
      {"NUL in key", entry(std::string("a\0b", 3), 2, u32)},
      {"unknown type", entry("a", 4, u32)},
      {"type 0", entry("a", 0, "")},
      {"32-bit value of 3 bytes", entry("a", 2, "abc")},
      {"32-bit value of 5 bytes", entry("a", 2, "abcde")},
      {"NUL in text", entry("a", 1, std::string("x\0y", 3))},
      {"value past the end", lenlie},
      {"trailing byte", ctrl + "\x01"},
      {"entry header cut", ctrl + std::string("\x05_da", 4)},
      {"nesting 5 tables deep", nest(4)},
      {"inner value overruns its table", overrun},
  };
  for (const Case &c : cases) {
    qelcc_sexpr_t *msg = nullptr;
    // The MAC is right for each table, so BADFORMAT can only come from the checks on the
    // structure.
    EXPECT_EQ(parse(sign_raw(c.table, kKey), kKey, &msg), QELCC_R_BADFORMAT) << c.name;
    EXPECT_EQ(msg, nullptr) << c.name;
  }
  // Four tables deep is still fine, and so is a table with many distinct keys.
  qelcc_sexpr_t *msg = nullptr;
  ASSERT_EQ(parse(sign_raw(nest(3), kKey), kKey, &msg), QEL_R_SUCCESS);
  qelcc_sexpr_free(&msg);
  std::string wide;
  // 20000 entries of 12 to 16 bytes come to about 309,000 bytes, well below the 1 MiB limit tested
  // next.
  for (int i = 0; i < 20000; i++) wide += entry("k" + std::to_string(i), 2, u32);
  ASSERT_EQ(parse(sign_raw(wide, kKey), kKey, &msg), QEL_R_SUCCESS);
  qelcc_sexpr_free(&msg);
  // Above 1 MiB nothing is looked at.
  std::string big = sign_raw(entry("a", 1, std::string(1024 * 1024, 'x')), kKey);
  EXPECT_EQ(parse(big, kKey, &msg), QELCC_R_BADFORMAT);
}

TEST_F(MessageTest, FieldAccess) {
  qelcc_sexpr_t *msg = vector_request();
  qelcc_sexpr_t *data = qelcc_alist_lookup(msg, "_data");
  qelcc_sexpr_t *ctrl = qelcc_alist_lookup(msg, "_ctrl");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(qelcc_alist_lookup(msg, "_none"), nullptr);
  EXPECT_EQ(qelcc_alist_lookup(ctrl, "_tim"), nullptr);  // a value, not a table

  char *s = nullptr;
  uint32_t v = 0;
  EXPECT_EQ(qelcc_cc_lookupstring(data, "err", &s), QEL_R_NOTFOUND);
  EXPECT_EQ(qelcc_cc_lookupuint32(data, "type", &v), QELCC_R_BADTYPE);
  EXPECT_EQ(qelcc_cc_lookupstring(ctrl, "_tim", &s), QELCC_R_BADTYPE);
  // A null table counts as a missing field, so the result of qelcc_alist_lookup can be passed on
  // without a check of its own.
  EXPECT_EQ(qelcc_cc_lookupstring(nullptr, "type", &s), QEL_R_NOTFOUND);

  // Defining again replaces the value (also its type) and keeps one field.
  ASSERT_NE(qelcc_cc_definestring(data, "type", "reload"), nullptr);
  ASSERT_EQ(qelcc_cc_lookupstring(data, "type", &s), QEL_R_SUCCESS);
  EXPECT_STREQ(s, "reload");
  ASSERT_NE(qelcc_cc_defineuint32(data, "type", 9), nullptr);
  EXPECT_EQ(qelcc_cc_lookupuint32(data, "type", &v), QEL_R_SUCCESS);
  EXPECT_EQ(v, 9U);
  EXPECT_EQ(qelcc_cc_definestring(data, "", "x"), nullptr);
  // The key length is a single byte on the wire, so 255 characters is the most it can express.
  EXPECT_EQ(qelcc_cc_definestring(data, std::string(256, 'k').c_str(), "x"), nullptr);
  EXPECT_EQ(qelcc_cc_definestring(nullptr, "type", "x"), nullptr);
  // The size also proves that the refused definitions above left nothing in the tree.
  EXPECT_EQ(render(msg, kKey).size(), 118U - 6 + 4);  // "status" became a 32-bit value

  qelcc_sexpr_t *reply = nullptr;
  qelcc_sexpr_t *bare = nullptr;
  // A message without "_ctrl" still decodes. The missing section is noticed only when a response
  // needs its fields.
  std::string nodata = sign_raw(entry("_data", 3, ""), kKey);
  ASSERT_EQ(parse(nodata, kKey, &bare), QEL_R_SUCCESS);
  EXPECT_EQ(qelcc_cc_createresponse(bare, 1, 2, &reply), QEL_R_FAILURE);  // no _ctrl
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(qelcc_cc_createmessage(2, nullptr, nullptr, 1, 1, 2, &reply), QELCC_R_UNKNOWNVERSION);
  qelcc_sexpr_free(&bare);
  qelcc_sexpr_free(&msg);
  qelcc_sexpr_free(&msg);  // a null pointer is fine
}

TEST_F(MessageTest, ResultTexts) {
  qelcc_result_register();  // idempotent
  EXPECT_STREQ(qel_result_totext(QELCC_R_AUTHFAIL), "authentication failure");
  EXPECT_STREQ(qel_result_totext(QELCC_R_REPLAY), "replay");
  EXPECT_STREQ(qel_result_totext(QELCC_R_BADTYPE), "bad type");
  // The codes are pinned as numbers: 5 << 16 is 327680, so these two are 327682 and 327685.
  EXPECT_EQ(QELCC_R_AUTHFAIL, (5U << 16) + 2);
  EXPECT_EQ(QELCC_R_REPLAY, (5U << 16) + 5);
}

TEST_F(MessageTest, Base64Secret) {
  unsigned char raw[1024];
  qelcc_region_t r = {raw, raw + sizeof(raw)};
  ASSERT_EQ(qelcc_base64_decode("dGFybmN0bC10ZXN0LWtleQ==", &r), QEL_R_SUCCESS);
  // 24 characters with two padding signs give 24 / 4 * 3 - 2 = 16 bytes, and start moves on by
  // that many.
  EXPECT_EQ(r.start, raw + 16);
  EXPECT_EQ(std::memcmp(raw, "tarnctl-test-key", 16), 0);

  qelcc_region_t bad = {raw, raw + sizeof(raw)};
  EXPECT_NE(qelcc_base64_decode("not base64!", &bad), QEL_R_SUCCESS);
  EXPECT_EQ(bad.start, raw);
  // 1368 / 4 * 3 = 1026, two bytes more than raw can hold. As with the bad text above, start must
  // not move.
  std::string big(1368, 'A');  // 1026 bytes
  qelcc_region_t small = {raw, raw + sizeof(raw)};
  EXPECT_EQ(qelcc_base64_decode(big.c_str(), &small), QEL_R_NOSPACE);
  EXPECT_EQ(small.start, raw);
}

TEST_F(MessageTest, DuplicateTable) {
  qelcc_symtab_t *table = nullptr;
  ASSERT_EQ(qelcc_cc_createsymtab(&table), QEL_R_SUCCESS);

  const uint32_t tim = 1000000;
  // Renders and decodes the new message, because the duplicate check needs the signature that only
  // decoding stores. Equal arguments give equal bytes and so the same signature.
  auto signed_request = [&](uint32_t serial, uint32_t exp) {
    qelcc_sexpr_t *msg = nullptr;
    EXPECT_EQ(qelcc_cc_createmessage(1, nullptr, nullptr, serial, tim, exp, &msg),
              QEL_R_SUCCESS);
    std::string wire = render(msg, kKey);
    qelcc_sexpr_free(&msg);
    EXPECT_EQ(parse(wire, kKey, &msg), QEL_R_SUCCESS);
    return msg;
  };
  qelcc_sexpr_t *a = signed_request(1, tim + 60);
  qelcc_sexpr_t *a2 = signed_request(1, tim + 60);  // the same bytes again
  qelcc_sexpr_t *b = signed_request(2, tim + 60);
  EXPECT_EQ(qelcc_cc_checkdup(table, a, tim), QEL_R_SUCCESS);
  // A different tree with the same signature is a duplicate: the table compares what was signed,
  // not the pointer.
  EXPECT_EQ(qelcc_cc_checkdup(table, a2, tim + 1), QEL_R_EXISTS);
  EXPECT_EQ(qelcc_cc_checkdup(table, b, tim + 1), QEL_R_SUCCESS);

  // The entry outlives "_exp" until "_tim" + 300, then cleaning drops it.
  qelcc_cc_cleansymtab(table, tim + 300);
  EXPECT_EQ(qelcc_cc_checkdup(table, a2, tim + 300), QEL_R_EXISTS);
  qelcc_cc_cleansymtab(table, tim + 301);
  EXPECT_EQ(qelcc_cc_checkdup(table, a2, tim + 301), QEL_R_SUCCESS);

  // A later "_exp" keeps it longer.
  qelcc_sexpr_t *c = signed_request(3, tim + 1000);
  qelcc_sexpr_t *c2 = signed_request(3, tim + 1000);
  EXPECT_EQ(qelcc_cc_checkdup(table, c, tim), QEL_R_SUCCESS);
  // Here "_exp" at tim + 1000 is later than tim + 300, so it decides how long the entry stays.
  qelcc_cc_cleansymtab(table, tim + 999);
  EXPECT_EQ(qelcc_cc_checkdup(table, c2, tim + 1000), QEL_R_EXISTS);

  // Only decoded messages carry a signature to remember.
  qelcc_sexpr_t *fresh = nullptr;
  ASSERT_EQ(qelcc_cc_createmessage(1, nullptr, nullptr, 4, tim, tim, &fresh), QEL_R_SUCCESS);
  EXPECT_EQ(qelcc_cc_checkdup(table, fresh, tim), QEL_R_FAILURE);

  for (qelcc_sexpr_t **m : {&a, &a2, &b, &c, &c2, &fresh}) qelcc_sexpr_free(m);
  qelcc_symtab_destroy(&table);
  EXPECT_EQ(table, nullptr);
}

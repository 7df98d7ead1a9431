// Base64, base32, base32hex and hex against the RFC 4648 vectors and bad input.
#include <qel/base32.h>
#include <qel/base64.h>
#include <qel/hex.h>
#include <qel/result.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using encoder = qel_result_t (*)(const qel_region_t *, int, const char *, qel_buffer_t *);
using decoder = qel_result_t (*)(const char *, qel_buffer_t *);

// Runs one encoder into a local buffer and expects success, so it is not for cases that should
// fail. The defaults ask for text without breaks.
std::string encode(encoder e, const std::string &in, int wordlength = 0, const char *brk = "") {
  char out[256];
  qel_buffer_t b;
  qel_buffer_init(&b, out, sizeof(out));
  qel_region_t r{(unsigned char *)in.data(), (unsigned int)in.size()};
  EXPECT_EQ(e(&r, wordlength, brk, &b), QEL_R_SUCCESS);
  // The length comes from the buffer's used count, so the result does not depend on a terminating
  // zero.
  return std::string(out, qel_buffer_usedlength(&b));
}

// room limits what the decoder may use and must not exceed the 256 bytes of mem. out is filled on
// failure too, which lets callers check that a rejected text left nothing in the buffer.
qel_result_t decode(decoder d, const char *text, std::string *out, unsigned int room = 256) {
  char mem[256];
  qel_buffer_t b;
  qel_buffer_init(&b, mem, room);
  qel_result_t r = d(text, &b);
  out->assign(mem, qel_buffer_usedlength(&b));
  return r;
}

struct vector {
  const char *plain, *b64, *b32, *b32hex, *hex;
};
// Lengths 0 to 6 meet each padding case: base64 ends with two, one or no '=', base32 with six,
// four, three, one or none, and "foobar" starts a second base32 group.
const vector rfc4648[] = {
    {"", "", "", "", ""},
    {"f", "Zg==", "MY======", "CO======", "66"},
    {"fo", "Zm8=", "MZXQ====", "CPNG====", "666F"},
    {"foo", "Zm9v", "MZXW6===", "CPNMU===", "666F6F"},
    {"foob", "Zm9vYg==", "MZXW6YQ=", "CPNMUOG=", "666F6F62"},
    {"fooba", "Zm9vYmE=", "MZXW6YTB", "CPNMUOJ1", "666F6F6261"},
    {"foobar", "Zm9vYmFy", "MZXW6YTBOI======", "CPNMUOJ1E8======", "666F6F626172"},
};

}  // namespace

TEST(Encoding, Rfc4648VectorsRoundTrip) {
  for (const auto &v : rfc4648) {
    SCOPED_TRACE(v.plain);
    EXPECT_EQ(encode(qel_base64_totext, v.plain), v.b64);
    EXPECT_EQ(encode(qel_base32_totext, v.plain), v.b32);
    EXPECT_EQ(encode(qel_base32hex_totext, v.plain), v.b32hex);
    EXPECT_EQ(encode(qel_hex_totext, v.plain), v.hex);
    // Cuts the text after its last character that is not '=', so "CO======" becomes "CO". For
    // empty text the search returns npos, and npos + 1 wraps to 0, which erases nothing.
    std::string nopad = v.b32hex;
    nopad.erase(nopad.find_last_not_of('=') + 1);
    EXPECT_EQ(encode(qel_base32hexnp_totext, v.plain), nopad);

    std::string out;
    EXPECT_EQ(decode(qel_base64_decodestring, v.b64, &out), QEL_R_SUCCESS);
    EXPECT_EQ(out, v.plain);
    EXPECT_EQ(decode(qel_base32_decodestring, v.b32, &out), QEL_R_SUCCESS);
    EXPECT_EQ(out, v.plain);
    EXPECT_EQ(decode(qel_base32hex_decodestring, v.b32hex, &out), QEL_R_SUCCESS);
    EXPECT_EQ(out, v.plain);
    // The padded decoder takes text without padding as well. The reverse does not hold: the np
    // decoder rejects "CO======" in the malformed cases below.
    EXPECT_EQ(decode(qel_base32hex_decodestring, nopad.c_str(), &out), QEL_R_SUCCESS);
    EXPECT_EQ(out, v.plain);
    EXPECT_EQ(decode(qel_base32hexnp_decodestring, nopad.c_str(), &out), QEL_R_SUCCESS);
    EXPECT_EQ(out, v.plain);
    EXPECT_EQ(decode(qel_hex_decodestring, v.hex, &out), QEL_R_SUCCESS);
    EXPECT_EQ(out, v.plain);
  }
  std::string out;  // lower case and white space are accepted
  EXPECT_EQ(decode(qel_base32hex_decodestring, "cpnm uoj1", &out), QEL_R_SUCCESS);
  EXPECT_EQ(out, "fooba");
  EXPECT_EQ(decode(qel_hex_decodestring, "66 6f\n6F", &out), QEL_R_SUCCESS);
  EXPECT_EQ(out, "foo");
}

TEST(Encoding, WordBreaks) {
  // The break goes between words of four characters and not after the last one.
  EXPECT_EQ(encode(qel_base64_totext, "foobar", 4, "\n"), "Zm9v\nYmFy");
  // A word length of -1 or 0 means no breaks.
  EXPECT_EQ(encode(qel_base64_totext, "foobar", -1, ""), "Zm9vYmFy");
  EXPECT_EQ(encode(qel_base64_totext, "foobar", 0, ""), "Zm9vYmFy");
  // A null break string is accepted even with a positive word length, and the text comes out
  // unbroken.
  EXPECT_EQ(encode(qel_base64_totext, "foobar", 3, nullptr), "Zm9vYmFy");
  EXPECT_EQ(encode(qel_base32hex_totext, "fooba", 1, ""), "CPNMUOJ1");
  // The word length counts output characters, so 2 sets the bytes apart in hex.
  EXPECT_EQ(encode(qel_hex_totext, "foo", 2, " "), "66 6F 6F");
}

TEST(Encoding, MalformedInputIsRejected) {
  struct bad {
    decoder d;
    const char *text;
    qel_result_t want;
  };
  // In "Zh==" the 'h' is 33, binary 100001. Just its top two bits belong to the byte, and the low
  // four must be zero, as they are for 'g' (32) in "Zg==". Accepting both would give one byte two
  // spellings.
  const bad cases[] = {
      {qel_base64_decodestring, "Zg=", QEL_R_BADBASE64},     // short padding
      {qel_base64_decodestring, "Zg", QEL_R_BADBASE64},      // padding missing
      {qel_base64_decodestring, "Z===", QEL_R_BADBASE64},    // one data character
      {qel_base64_decodestring, "Zh==", QEL_R_BADBASE64},    // unused bits set
      {qel_base64_decodestring, "Zg==Zg==", QEL_R_BADBASE64},  // data after padding
      {qel_base64_decodestring, "Zm9v!", QEL_R_BADBASE64},
      {qel_base64_decodestring, "=", QEL_R_BADBASE64},
      {qel_base32hex_decodestring, "CPN", QEL_R_BADBASE32},  // 3 characters cannot end
      {qel_base32hex_decodestring, "CO=====", QEL_R_BADBASE32},
      {qel_base32hex_decodestring, "WXYZ", QEL_R_BADBASE32},  // outside the hex alphabet
      {qel_base32hexnp_decodestring, "CO======", QEL_R_BADBASE32},
      {qel_base32_decodestring, "MZXW6YQ=MY", QEL_R_BADBASE32},
      {qel_hex_decodestring, "666", QEL_R_BADHEX},
      {qel_hex_decodestring, "6g", QEL_R_BADHEX},
  };
  for (const auto &c : cases) {
    std::string out;
    EXPECT_EQ(decode(c.d, c.text, &out), c.want) << c.text;
    EXPECT_EQ(out, "") << c.text;  // nothing left behind
  }
}

TEST(Encoding, NoSpace) {
  std::string out;
  // The text decodes to six bytes and there is room for five. The first group would fit, yet the
  // used length must be 0 after the failure.
  EXPECT_EQ(decode(qel_base64_decodestring, "Zm9vYmFy", &out, 5), QEL_R_NOSPACE);
  EXPECT_EQ(out, "");
  // Three bytes into room for three: an exact fit succeeds, and one byte more fails on the next
  // line.
  EXPECT_EQ(decode(qel_hex_decodestring, "AABBCC", &out, 3), QEL_R_SUCCESS);
  EXPECT_EQ(decode(qel_hex_decodestring, "AABBCCDD", &out, 3), QEL_R_NOSPACE);

  // "foobar" needs eight base64 characters, so seven bytes are one too few, and the encoder must
  // leave the buffer empty as the decoders do.
  char mem[7];
  qel_buffer_t b;
  qel_buffer_init(&b, mem, sizeof(mem));
  qel_region_t r{(unsigned char *)"foobar", 6};
  EXPECT_EQ(qel_base64_totext(&r, 0, "", &b), QEL_R_NOSPACE);
  EXPECT_EQ(qel_buffer_usedlength(&b), 0u);
}

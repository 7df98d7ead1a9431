// The name conversions in a UTF-8 locale and in an ASCII one.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "idn/api.h"

namespace {

// Runs name conversions under a chosen process locale and compares the text and result codes. The
// conversion tests make a Locale first, because the locale is state shared by the whole process:
// the constructor switches it and then calls idn_nameinit(1), and the destructor does the same for
// "C", so one test's locale does not carry over into the next. encode and decode check the result
// code themselves and hand back the text.
struct Locale {
  explicit Locale(const char *name) : ok(std::setlocale(LC_ALL, name) != nullptr) {
    if (ok) EXPECT_EQ(idn_nameinit(1), idn_success);
  }
  ~Locale() {
    std::setlocale(LC_ALL, "C");
    (void)idn_nameinit(1);
  }
  bool ok;
};

// With a failure expected the result is an empty string, so the buffer is not read.
std::string encode(idn_action_t flags, const char *in, idn_result_t expect = idn_success) {
  char out[1024];
  EXPECT_EQ(idn_encodename(flags, in, out, sizeof(out)), expect) << in;
  return expect == idn_success ? std::string(out) : std::string();
}

std::string decode(const char *in) {
  char out[1024];
  EXPECT_EQ(idn_decodename(IDN_DECODE_APP, in, out, sizeof(out)), idn_success) << in;
  return out;
}

TEST(IdnEncode, LabelsWithNonAsciiBecomeALabelsOthersPassUnchecked) {
  Locale utf8("C.UTF-8");
  if (!utf8.ok) GTEST_SKIP() << "no C.UTF-8 locale";
  // C3 BC is U+00FC and C3 9C its capital, so both spellings end as xn--bcher-kva. The \195\188
  // row holds only ASCII backslashes and digits, so it has no label to convert.
  struct {
    idn_action_t flags;
    const char *in, *out;
  } cases[] = {
      {IDN_ENCODE_APP, "b\xc3\xbc" "cher.example.", "xn--bcher-kva.example."},
      {IDN_ENCODE_APP | IDN_ASCCHECK, "B\xc3\x9c" "CHER.example", "xn--bcher-kva.example"},  // mapped
      {IDN_ENCODE_APP | IDN_ASCCHECK, "under_score.example.", "under_score.example."},  // ASCII unchecked
      {IDN_ENCODE_APP, "b\\195\\188cher.example", "b\\195\\188cher.example"},           // escapes kept
      {IDN_ENCODE_APP, ".", "."},
      {IDN_ENCODE_APP, "", ""},
      {IDN_LOCALCONV | IDN_DELIMMAP, "b\xc3\xbc" "cher", "b\xc3\xbc" "cher"},
  };
  for (const auto &c : cases) EXPECT_EQ(encode(c.flags, c.in), c.out) << c.in;
}

TEST(IdnEncode, RefusesWhatHasNoALabelAndShortOutput) {
  Locale utf8("C.UTF-8");
  if (!utf8.ok) GTEST_SKIP() << "no C.UTF-8 locale";
  encode(IDN_ENCODE_APP, "\xe2\x98\x83.example", idn_invalid_name);                     // U+2603
  encode(IDN_ENCODE_APP | IDN_ASCCHECK, "b\xc3\xbc_cher.example", idn_invalid_name);  // not LDH
  encode(IDN_LOCALCONV | IDN_DELIMMAP, "b\xfc" "cher", idn_invalid_encoding);          // not UTF-8
  encode(IDN_ENCODE_APP, "b\xfc" "cher", idn_invalid_encoding);
  std::string longlabel;
  // 70 copies of U+00FC need at least one Punycode digit each, so the A-label passes the 63-octet
  // limit of DNS.
  for (int i = 0; i < 70; i++) longlabel += "\xc3\xbc";
  encode(IDN_ENCODE_APP, longlabel.c_str(), idn_invalid_length);
  char out[8];
  EXPECT_EQ(idn_encodename(IDN_ENCODE_APP, "b\xc3\xbc" "cher", out, sizeof(out)), idn_buffer_overflow);
  // Seven characters and the NUL fill the 8 bytes exactly; the eighth character below leaves no
  // room for the NUL.
  EXPECT_EQ(idn_encodename(IDN_ENCODE_APP, "1234567", out, sizeof(out)), idn_success);
  EXPECT_EQ(idn_encodename(IDN_ENCODE_APP, "12345678", out, sizeof(out)), idn_buffer_overflow);
}

TEST(IdnDecode, OnlyValidALabelsAreShown) {
  Locale utf8("C.UTF-8");
  if (!utf8.ok) GTEST_SKIP() << "no C.UTF-8 locale";
  // A label that cannot be shown is copied as it stands and the call still succeeds, which decode
  // expects for each row.
  struct {
    const char *in, *out;
  } cases[] = {
      {"xn--bcher-kva.example.", "b\xc3\xbc" "cher.example."},
      {"XN--BCHER-KVA.example", "b\xc3\xbc" "cher.example"},
      {"xn--n3h.example.", "xn--n3h.example."},            // decodes to a disallowed code point
      {"xn--a.-yka.example.", "xn--a.-yka.example."},      // a dot hidden in the label: two labels
      {"xn--zz9999999999.example.", "xn--zz9999999999.example."},  // not Punycode
      {"xn--abc-.example.", "xn--abc-.example."},
      {"xn--bcher-kva\\.x.", "xn--bcher-kva\\.x."},       // escaped label stays
      {"plain.example.", "plain.example."},
      {"xn--bcher-kva.a\\", "b\xc3\xbc" "cher.a\\"},           // a lone final backslash keeps its label
  };
  for (const auto &c : cases) EXPECT_EQ(decode(c.in), c.out) << c.in;
  // The decoded name takes 7 bytes in UTF-8, as U+00FC takes two, so with its NUL it is one byte
  // too long.
  char out[7];
  EXPECT_EQ(idn_decodename(IDN_DECODE_APP, "xn--bcher-kva", out, sizeof(out)), idn_buffer_overflow);
}

TEST(IdnAsciiLocale, BytesAreTakenAsUtf8AndNothingIsDecoded) {
  Locale ascii("C");
  ASSERT_TRUE(ascii.ok);
  EXPECT_EQ(encode(IDN_LOCALCONV | IDN_DELIMMAP, "b\xc3\xbc" "cher"), "b\xc3\xbc" "cher");
  EXPECT_EQ(encode(IDN_ENCODE_APP, "b\xc3\xbc" "cher."), "xn--bcher-kva.");
  // The same name is decoded under C.UTF-8 above; here it stays an A-label, without an error.
  EXPECT_EQ(decode("xn--bcher-kva.example."), "xn--bcher-kva.example.");
}

TEST(IdnResult, Texts) {
  EXPECT_STREQ(idn_result_tostring(idn_success), "success");
  EXPECT_STREQ(idn_result_tostring(idn_buffer_overflow), "buffer overflow");
  EXPECT_STREQ(idn_result_tostring(77), "unknown result");
}

}  // namespace

// The engine's small utilities: reverse names, HMAC names, hex dumps,
// response-code texts, and the name output filter.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

#include <dns/result.h>
#include <dns/tsig.h>
#include <idn/api.h>
#include <qel/buffer.h>
#include <qel/result.h>

#include "askrhost.h"

// The hooks every front end defines; these tests drive no lookups.
qel_result_t printmessage(askr_query_t *, dns_message_t *, bool) { return QEL_R_SUCCESS; }
void received(unsigned int, qel_sockaddr_t *, askr_query_t *) {}
void trying(char *, askr_lookup_t *) {}
void askrhost_shutdown(void) {}

namespace {

// Each row feeds one address text to get_reverse, and a null out means that just the result code
// is compared. The strict flag decides about short dotted text: "10.2" is reversed label by label
// when strict is false, while "1.2.3" is refused when it is true.
TEST(GetReverse, AddressesAndTheirLimits) {
  dns_result_register();
  struct {
    const char *in;
    bool ip6_int, strict;
    qel_result_t result;
    const char *out;
  } cases[] = {
      {"1.2.3.4", false, true, QEL_R_SUCCESS, "4.3.2.1.in-addr.arpa."},
      {"10.2", false, false, QEL_R_SUCCESS, "2.10.in-addr.arpa."},  // parts taken as they are
      {"1.2.3", false, true, DNS_R_BADDOTTEDQUAD, nullptr},
      {"www.example", false, true, DNS_R_BADDOTTEDQUAD, nullptr},
      {"2001:db8::1", false, true, QEL_R_SUCCESS,
       "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa."},
      {"::1", true, false, QEL_R_SUCCESS,
       "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.int."},
  };
  for (const auto &c : cases) {
    char out[MXNAME];
    // get_reverse takes a writable char pointer, so the literal is copied into a string whose
    // data() gives one.
    std::string in = c.in;
    EXPECT_EQ(get_reverse(out, sizeof(out), in.data(), c.ip6_int, c.strict), c.result) << c.in;
    if (c.out != nullptr && c.result == QEL_R_SUCCESS) EXPECT_STREQ(out, c.out) << c.in;
  }
  // The name and its NUL must fit: 21 characters need 22 bytes.
  char small[22];
  std::string in = "1.2.3.4";
  EXPECT_EQ(get_reverse(small, sizeof(small), in.data(), false, true), QEL_R_SUCCESS);
  // One byte less leaves no place for the NUL after "4.3.2.1.in-addr.arpa.", and the call must
  // report that instead of cutting the name short.
  EXPECT_EQ(get_reverse(small, sizeof(small) - 1, in.data(), false, true), QEL_R_NOSPACE);
}

// parse_hmac returns its answer through the globals hmacname and digestbits. A digest length is
// rounded up to whole bytes, so 100 bits become 13 bytes, or 104 bits, while 160 is already a
// multiple of eight and stays.
TEST(ParseHmac, NamesAndDigestBits) {
  struct {
    const char *text;
    // The table holds the address of each name pointer, so the pointer itself is read when the row
    // is compared, not when the table is built.
    const dns_name_t *const *alg;
    unsigned int bits;
  } cases[] = {
      {"hmac-md5", &dns_tsig_hmacmd5_name, 0},        {"HMAC-MD5", &dns_tsig_hmacmd5_name, 0},
      {"hmac-sha256-100", &dns_tsig_hmacsha256_name, 104}, {"hmac-sha1-160", &dns_tsig_hmacsha1_name, 160},
      {"hmac-sha512-0", &dns_tsig_hmacsha512_name, 0},
  };
  for (const auto &c : cases) {
    // Clearing the name makes each row prove that it was set. digestbits is left alone, so the
    // last row also shows it going from 160 back to 0.
    hmacname = nullptr;
    parse_hmac(c.text);
    EXPECT_EQ(hmacname, *c.alg) << c.text;
    EXPECT_EQ(digestbits, c.bits) << c.text;
  }
  // An unknown name is only a warning and leaves the algorithm as it was.
  hmacname = dns_tsig_hmacsha1_name;
  testing::internal::CaptureStderr();
  parse_hmac("hmac-sha3");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), ";; Warning, ignoring invalid TSIG algorithm hmac-sha3\n");
  EXPECT_EQ(hmacname, dns_tsig_hmacsha1_name);
}

TEST(ParseHmacDeathTest, FatalForms) {
  progname = "askr";
  // Both forms end the process with status 10, so each runs in a child of its own, and the text is
  // matched against that child's standard error. The first asks for 300 bits of a 256-bit digest;
  // the second has a suffix that is no number.
  EXPECT_EXIT(parse_hmac("hmac-sha256-300"), testing::ExitedWithCode(10), "couldn't parse digest bits");
  EXPECT_EXIT(parse_hmac("hmac-sha256-abcdefgh"), testing::ExitedWithCode(10), "unknown key type 'hmac-sha256-abcdefgh'");
}

TEST(HexDump, FullAndPartialRows) {
  unsigned char bytes[20];
  // The values run from 0x1f to 0x7e in steps of five, and both ends come out as dots in the text
  // column. The 0x2e in the first row is a real dot.
  for (unsigned int i = 0; i < sizeof(bytes); i++) bytes[i] = static_cast<unsigned char>(0x1f + i * 5);
  qel_buffer_t b;
  qel_buffer_init(&b, bytes, sizeof(bytes));
  qel_buffer_add(&b, sizeof(bytes));
  testing::internal::CaptureStdout();
  hex_dump(&b);
  std::string out = testing::internal::GetCapturedStdout();
  // Twenty bytes make one row of sixteen and one of four. The short row is padded by three columns
  // for each of its twelve absent bytes, 36 spaces, so that its text lines up with the row above.
  std::string expect =
      "20 bytes\n"
      "1f 24 29 2e 33 38 3d 42 47 4c 51 56 5b 60 65 6a          .$).38=BGLQV[`ej\n"
      "6f 74 79 7e " + std::string(36, ' ') + "         oty.\n";
  EXPECT_EQ(out, expect);
}

TEST(RcodeTotext, TableAndBeyond) {
  EXPECT_STREQ(rcode_totext(0), "NOERROR");
  EXPECT_STREQ(rcode_totext(3), "NXDOMAIN");
  EXPECT_STREQ(rcode_totext(16), "BADVERS");
  EXPECT_STREQ(rcode_totext(17), "?17");
  // 4095 is the largest value that a 12-bit extended response code can hold.
  EXPECT_STREQ(rcode_totext(4095), "?4095");
}

// The size passed is that of the whole array, not the room left after the text already there. The
// separator is added just when neither side brings one, and a first name that ends in a dot is
// complete, so appending to it succeeds without changing it.
TEST(AppendTextname, SeparatorsAndRoom) {
  char name[16] = "host";
  EXPECT_EQ(append_textname(name, "example", sizeof(name)), idn_success);
  EXPECT_STREQ(name, "host.example");
  char dotted[16] = "host";
  EXPECT_EQ(append_textname(dotted, ".example", sizeof(dotted)), idn_success);
  EXPECT_STREQ(dotted, "host.example");
  char absolute[16] = "host.";
  EXPECT_EQ(append_textname(absolute, "example", sizeof(absolute)), idn_success);
  EXPECT_STREQ(absolute, "host.");
  char fits[13] = "host";  // "host.example" and its NUL
  EXPECT_EQ(append_textname(fits, "example", sizeof(fits)), idn_success);
  char tight[12] = "host";
  // One byte short of the 13 needed, the call fails and must leave the old text whole, with no
  // partial suffix.
  EXPECT_EQ(append_textname(tight, "example", sizeof(tight)), idn_buffer_overflow);
  EXPECT_STREQ(tight, "host");
}

TEST(OutputFilter, ALabelsShownInTheLocaleWithOneFinalDot) {
  if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  ASSERT_EQ(idn_nameinit(1), idn_success);
  // The UTF-8 literals are split after \xbc because the following "c" is a hex digit and would be
  // read as part of the escape.
  struct {
    const char *text;
    bool absolute;
    const char *out;
  } cases[] = {
      {"xn--bcher-kva.example.", true, "b\xc3\xbc" "cher.example."},
      {"xn--bcher-kva.example", true, "b\xc3\xbc" "cher.example"},  // no dot where none was
      {"xn--n3h.example.", true, "xn--n3h.example."},
  };
  for (const auto &c : cases) {
    // The two leading characters stand for output written earlier. The filter is told to start at
    // offset 2 and must keep them as they are.
    char space[64] = "; ";
    qel_buffer_t b;
    qel_buffer_init(&b, space, sizeof(space));
    qel_buffer_add(&b, 2);
    qel_buffer_putstr(&b, c.text);
    ASSERT_EQ(output_filter(&b, 2, c.absolute), QEL_R_SUCCESS) << c.text;
    EXPECT_EQ(std::string(space, qel_buffer_usedlength(&b)), std::string("; ") + c.out) << c.text;
  }
  // The locale belongs to the whole process, so it is put back, and the name library is
  // initialised again under it, before other tests run.
  std::setlocale(LC_ALL, "C");
  (void)idn_nameinit(1);
}

}  // namespace

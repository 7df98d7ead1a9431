// Private signing-state records: NSEC3PARAM wrapping and the texts.
#include <gtest/gtest.h>

#include <dns/nsec3.h>
#include <dns/private.h>
#include <dns/rdatastruct.h>
#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <qel/buffer.h>
#include <qel/mem.h>

#include <string>
#include <vector>

namespace {

// Checks how private signing-state records turn into text and how NSEC3PARAM data is wrapped into
// and recovered from such a record. The helper builds a record of type 65534 from raw bytes and
// yields either the printed text or the name of the error, so one comparison covers both outcomes.
// The signing test feeds it literal bytes, while the NSEC3 test wraps a parsed parameter record,
// unwraps it again and then edits flag and length bytes in a copy.
std::string totext(const std::vector<unsigned char> &data) {
  dns_rdata_t rd = DNS_RDATA_INIT;
  qel_region_t r{const_cast<unsigned char *>(data.data()), (unsigned int)data.size()};
  dns_rdata_fromregion(&rd, 1, 65534, &r);
  char buf[1024];
  qel_buffer_t b;
  qel_buffer_init(&b, buf, sizeof(buf));
  qel_result_t res = dns_private_totext(&rd, &b);
  if (res != QEL_R_SUCCESS) return dns_result_totext(res);
  EXPECT_EQ(buf[qel_buffer_usedlength(&b)], '\0');
  return std::string(buf, qel_buffer_usedlength(&b));
}

// The bytes are algorithm, two-byte key id, removal flag and done flag: 0x30, 0x39 is 12345. Four
// bytes or none must give DNS_R_BADRDATA.
TEST(Private, SigningRecordTexts) {
  EXPECT_EQ(totext({8, 0x30, 0x39, 0, 0}), "Signing with key 12345/RSASHA256");
  EXPECT_EQ(totext({8, 0x30, 0x39, 0, 1}), "Done signing with key 12345/RSASHA256");
  EXPECT_EQ(totext({13, 0, 1, 1, 0}), "Removing signatures for key 1/ECDSAP256SHA256");
  EXPECT_EQ(totext({13, 0, 1, 1, 1}), "Done removing signatures for key 1/ECDSAP256SHA256");
  EXPECT_EQ(totext({8, 0, 1, 0}), dns_result_totext(DNS_R_BADRDATA));
  EXPECT_EQ(totext({}), dns_result_totext(DNS_R_BADRDATA));
}

TEST(Private, Nsec3paramRoundTripAndTexts) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  unsigned char pbuf[DNS_NSEC3PARAM_BUFFERSIZE];
  qel_buffer_t pb;
  qel_buffer_init(&pb, pbuf, sizeof(pbuf));
  dns_rdata_t param = DNS_RDATA_INIT;
  ASSERT_EQ(dns_rdata_fromstring(&param, 1, dns_rdatatype_nsec3param, "1 0 10 AABBCCDD", nullptr, 0, mctx, &pb),
            QEL_R_SUCCESS);
  // One byte more than the parameter buffer, because wrapping lengthens the data by one.
  unsigned char priv[DNS_NSEC3PARAM_BUFFERSIZE + 1];
  dns_rdata_t prd = DNS_RDATA_INIT;
  dns_nsec3param_toprivate(&param, &prd, 65534, priv, sizeof(priv));
  EXPECT_EQ(prd.type, 65534);
  EXPECT_EQ(prd.length, param.length + 1);
  unsigned char back[DNS_NSEC3PARAM_BUFFERSIZE];
  dns_rdata_t brd = DNS_RDATA_INIT;
  ASSERT_TRUE(dns_nsec3param_fromprivate(&prd, &brd, back, sizeof(back)));
  EXPECT_EQ(dns_rdata_compare(&brd, &param), 0);
  std::vector<unsigned char> p(priv, priv + prd.length);
  EXPECT_EQ(totext(p), "Pending NSEC3 chain 1 0 10 AABBCCDD");
  // With the extra byte in front, index 2 holds the flags. CREATE selects the wording, and of the
  // two flags opt-out alone shows in the printed number.
  p[2] = DNS_NSEC3FLAG_CREATE | DNS_NSEC3FLAG_OPTOUT;
  EXPECT_EQ(totext(p), "Creating NSEC3 chain 1 1 10 AABBCCDD");
  p[2] = DNS_NSEC3FLAG_REMOVE | DNS_NSEC3FLAG_NONSEC;
  EXPECT_EQ(totext(p), "Removing NSEC3 chain 1 0 10 AABBCCDD");
  // Broken private records: a salt length past the data, a signing record.
  std::vector<unsigned char> bad = p;
  // Index 5 is the salt length: 9 is claimed where four salt bytes follow.
  bad[5] = 9;
  dns_rdata_t xr = DNS_RDATA_INIT;
  qel_region_t r{bad.data(), (unsigned int)bad.size()};
  dns_rdata_fromregion(&xr, 1, 65534, &r);
  EXPECT_FALSE(dns_nsec3param_fromprivate(&xr, &brd, back, sizeof(back)));
  EXPECT_EQ(totext(bad), dns_result_totext(DNS_R_BADRDATA));
  std::vector<unsigned char> sign = {8, 1, 2, 0, 0};
  r = {sign.data(), 5};
  dns_rdata_fromregion(&xr, 1, 65534, &r);
  EXPECT_FALSE(dns_nsec3param_fromprivate(&xr, &brd, back, sizeof(back)));
  qel_mem_destroy(&mctx);
}

}  // namespace

// Record type mnemonics and attributes, from the library's type table.
//
//   dns_rdatatype_t t;
//   qel_textregion_t tr = {(char *)"AAAA", 4};
//   r = dns_rdatatype_fromtext(&t, &tr);          // 28
//   char buf[DNS_RDATATYPE_FORMATSIZE];
//   dns_rdatatype_format(65280, buf, sizeof buf);  // "TYPE65280"
#pragma once

#include <dns/types.h>
#include <qel/buffer.h>
#include <qel/region.h>

#define DNS_RDATATYPE_FORMATSIZE 20

enum : dns_rdatatype_t {
  dns_rdatatype_none = 0, dns_rdatatype_a = 1, dns_rdatatype_ns = 2, dns_rdatatype_md = 3,
  dns_rdatatype_mf = 4, dns_rdatatype_cname = 5, dns_rdatatype_soa = 6, dns_rdatatype_mb = 7,
  dns_rdatatype_mg = 8, dns_rdatatype_mr = 9, dns_rdatatype_null = 10, dns_rdatatype_wks = 11,
  dns_rdatatype_ptr = 12, dns_rdatatype_hinfo = 13, dns_rdatatype_minfo = 14,
  dns_rdatatype_mx = 15, dns_rdatatype_txt = 16, dns_rdatatype_rp = 17, dns_rdatatype_afsdb = 18,
  dns_rdatatype_x25 = 19, dns_rdatatype_isdn = 20, dns_rdatatype_rt = 21, dns_rdatatype_sig = 24,
  dns_rdatatype_key = 25, dns_rdatatype_px = 26, dns_rdatatype_aaaa = 28, dns_rdatatype_srv = 33,
  dns_rdatatype_naptr = 35, dns_rdatatype_kx = 36, dns_rdatatype_cert = 37,
  dns_rdatatype_dname = 39, dns_rdatatype_opt = 41, dns_rdatatype_apl = 42, dns_rdatatype_ds = 43,
  dns_rdatatype_sshfp = 44, dns_rdatatype_ipseckey = 45, dns_rdatatype_rrsig = 46,
  dns_rdatatype_nsec = 47, dns_rdatatype_dnskey = 48, dns_rdatatype_dhcid = 49,
  dns_rdatatype_nsec3 = 50, dns_rdatatype_nsec3param = 51, dns_rdatatype_tlsa = 52,
  dns_rdatatype_hip = 55, dns_rdatatype_cds = 59, dns_rdatatype_cdnskey = 60,
  dns_rdatatype_openpgpkey = 61, dns_rdatatype_spf = 99, dns_rdatatype_eui48 = 108,
  dns_rdatatype_eui64 = 109, dns_rdatatype_tkey = 249, dns_rdatatype_tsig = 250,
  dns_rdatatype_ixfr = 251, dns_rdatatype_axfr = 252, dns_rdatatype_mailb = 253,
  dns_rdatatype_maila = 254, dns_rdatatype_any = 255, dns_rdatatype_uri = 256,
  dns_rdatatype_caa = 257, dns_rdatatype_dlv = 32769,
  dns_rdatatype_nsap = 22, dns_rdatatype_nsap_ptr = 23, dns_rdatatype_gpos = 27, dns_rdatatype_loc = 29,
  dns_rdatatype_nxt = 30, dns_rdatatype_eid = 31, dns_rdatatype_nimloc = 32, dns_rdatatype_atma = 34,
  dns_rdatatype_a6 = 38, dns_rdatatype_sink = 40, dns_rdatatype_smimea = 53, dns_rdatatype_ninfo = 56,
  dns_rdatatype_rkey = 57, dns_rdatatype_talink = 58, dns_rdatatype_csync = 62, dns_rdatatype_zonemd = 63,
  dns_rdatatype_svcb = 64, dns_rdatatype_https = 65, dns_rdatatype_uinfo = 100, dns_rdatatype_uid = 101,
  dns_rdatatype_gid = 102, dns_rdatatype_unspec = 103, dns_rdatatype_nid = 104, dns_rdatatype_l32 = 105,
  dns_rdatatype_l64 = 106, dns_rdatatype_lp = 107, dns_rdatatype_avc = 258, dns_rdatatype_doa = 259,
  dns_rdatatype_amtrelay = 260, dns_rdatatype_resinfo = 261, dns_rdatatype_ta = 32768,
  dns_rdatatype_keydata = 65533,
};

// Type attributes.
#define DNS_RDATATYPEATTR_SINGLETON 0x0001u     // one datum per set (SOA, CNAME, DNAME)
#define DNS_RDATATYPEATTR_META 0x0002u          // OPT, TKEY, TSIG and 128-255
#define DNS_RDATATYPEATTR_DNSSEC 0x0004u        // may stand beside a CNAME
#define DNS_RDATATYPEATTR_ATPARENT 0x0008u      // DS
#define DNS_RDATATYPEATTR_QUESTIONONLY 0x0010u  // IXFR, AXFR, MAILB, MAILA, ANY
#define DNS_RDATATYPEATTR_NOTQUESTION 0x0020u   // OPT, TSIG
#define DNS_RDATATYPEATTR_UNKNOWN 0x0040u       // not in the table
#define DNS_RDATATYPEATTR_CANONLOWER 0x0080u    // names lower-cased in canonical form
#define DNS_RDATATYPEATTR_EXCLUSIVE 0x0100u     // CNAME: no other data beside it
#define DNS_RDATATYPEATTR_ZONECUTAUTH 0x0200u   // NS, DS, NSEC... authoritative at a cut

unsigned int dns_rdatatype_attributes(dns_rdatatype_t type);
bool dns_rdatatype_ismeta(dns_rdatatype_t type);
bool dns_rdatatype_isdnssec(dns_rdatatype_t type);
bool dns_rdatatype_atparent(dns_rdatatype_t type);
bool dns_rdatatype_issingleton(dns_rdatatype_t type);
bool dns_rdatatype_isknown(dns_rdatatype_t type);
bool dns_rdatatype_questiononly(dns_rdatatype_t type);
bool dns_rdatatype_notquestion(dns_rdatatype_t type);

// Mnemonic or "TYPEnnn" (case-insensitive). DNS_R_UNKNOWN otherwise.
[[nodiscard]] qel_result_t dns_rdatatype_fromtext(dns_rdatatype_t *typep, qel_textregion_t *source);
[[nodiscard]] qel_result_t dns_rdatatype_totext(dns_rdatatype_t type, qel_buffer_t *target);
void dns_rdatatype_format(dns_rdatatype_t type, char *array, unsigned int size);
// The mnemonic, or null for a type outside the table.
const char *dns_rdatatype_name(dns_rdatatype_t type);

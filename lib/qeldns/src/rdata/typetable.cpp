// The record type table: one row per type with its fields in wire order.
// Adding a type that fields can describe is one row here.
#include <dns/rdatatype.h>

#include <strings.h>

#include <array>
#include <cstddef>
#include <iterator>

#include "rdata_p.h"

namespace dns_rd {
namespace {

// Maps record type codes and mnemonics to rows that describe the record data, either as a list of
// fields in wire order or through a set of special functions. Two indexes are built from the table
// at compile time: small_types answers for codes below 256 and type_names for mnemonics, while
// find() searches the table itself for higher codes. Five query types have no row and live in
// metas, which dns_rdatatype_name asks when find() has nothing. Static assertions stop the build
// when a new row breaks what the indexes rely on. OFF gives a field its member's offset in a C
// struct, cut to 16 bits.
#define OFF(s, m) ((std::uint16_t)offsetof(s, m))

using enum fk;

// A host name whose addresses the additional section wants (NS, MX, SRV).
constexpr std::uint8_t HOSTADDR = role::host | role::addresses;

// The offset is that of the member in the struct whose size the row gives. Lists without offsets
// belong to rows that give a size of 0.
constexpr field f_a[] = {{inaddr, OFF(dns_rdata_in_a_t, in_addr)}};
constexpr field f_aaaa[] = {{in6addr, OFF(dns_rdata_in_aaaa_t, in6_addr)}};
constexpr field f_ns[] = {{.kind = name_c, .soff = OFF(dns_rdata_ns_t, name), .role = HOSTADDR}};
constexpr field f_cname[] = {{name_c, OFF(dns_rdata_cname_t, cname)}};
constexpr field f_ptr[] = {{name_c, OFF(dns_rdata_ptr_t, ptr)}};
constexpr field f_name1c[] = {{name_c}};
constexpr field f_mailhost[] = {{.kind = name_c, .role = role::addresses}};  // MD, MF, MB
constexpr field f_dname[] = {{name, OFF(dns_rdata_dname_t, dname)}};
constexpr field f_soa[] = {
    {.kind = name_c, .soff = OFF(dns_rdata_soa_t, origin), .role = role::host},
    {.kind = name_c, .soff = OFF(dns_rdata_soa_t, contact), .role = role::mailbox},
    {u32, OFF(dns_rdata_soa_t, serial)},    {ttl, OFF(dns_rdata_soa_t, refresh)},
    {ttl, OFF(dns_rdata_soa_t, retry)},     {ttl, OFF(dns_rdata_soa_t, expire)},
    {ttl, OFF(dns_rdata_soa_t, minimum)}};
constexpr field f_opaque[] = {{opaque}};
constexpr field f_hinfo[] = {{string}, {string}};
constexpr field f_minfo[] = {{name_c}, {name_c}};
constexpr field f_mx[] = {{u16, OFF(dns_rdata_mx_t, pref)},
                          {.kind = name_c, .soff = OFF(dns_rdata_mx_t, mx), .role = HOSTADDR}};
// Shared by TXT, NINFO, SPF, AVC and RESINFO, so a change here alters all five.
constexpr field f_txt[] = {{strings}};
constexpr field f_rp[] = {{.kind = name_d, .role = role::mailbox}, {name_d}};
constexpr field f_u16named[] = {{u16}, {.kind = name_d, .role = role::addresses}};  // AFSDB, RT
constexpr field f_x25[] = {{string}};
constexpr field f_isdn[] = {{string}, {optstring}};
// The second offset of the signature is that of the member for its length. The order is also fixed
// by sig_fields(), which picks the signer by its index, 7.
constexpr field f_rrsig[] = {
    {type, OFF(dns_rdata_rrsig_t, covered)},
    {alg, OFF(dns_rdata_rrsig_t, algorithm)},
    {u8, OFF(dns_rdata_rrsig_t, labels)},
    {ttl, OFF(dns_rdata_rrsig_t, originalttl)},
    {time, OFF(dns_rdata_rrsig_t, timeexpire)},
    {time, OFF(dns_rdata_rrsig_t, timesigned)},
    {u16, OFF(dns_rdata_rrsig_t, keyid)},
    {name, OFF(dns_rdata_rrsig_t, signer)},
    {b64, OFF(dns_rdata_rrsig_t, signature), OFF(dns_rdata_rrsig_t, siglen)}};
// SIG is RRSIG with a signer name that may arrive compressed (it predates
// the rule against compressing names in new types).
constexpr auto sig_fields() {
  // Copies the RRSIG list and changes one kind, so offsets stay those of dns_rdata_rrsig_t. The
  // SIG row gives the size of dns_rdata_sig_t, which must therefore lay out these members alike.
  std::array<field, std::size(f_rrsig)> f{};
  for (std::size_t i = 0; i < f.size(); i++) f[i] = f_rrsig[i];
  f[7].kind = name_d;
  return f;
}
// A std::array does not turn into a pointer by itself, so the SIG row is written out with data()
// and size() instead of using ROW.
constexpr auto f_sig = sig_fields();
// Breaks the build if a field is added or moved ahead of the signer, since sig_fields() would then
// change the wrong one.
static_assert(f_rrsig[7].kind == name && f_rrsig[7].soff == OFF(dns_rdata_rrsig_t, signer));
// Used for KEY, DNSKEY and CDNSKEY, each with the size of its own struct, while the offsets come
// from dns_rdata_keydata_t. The structs must agree on where these members lie.
constexpr field f_key[] = {
    {u16, OFF(dns_rdata_keydata_t, flags)},
    {u8, OFF(dns_rdata_keydata_t, protocol)},
    {alg, OFF(dns_rdata_keydata_t, algorithm)},
    {b64, OFF(dns_rdata_keydata_t, data), OFF(dns_rdata_keydata_t, datalen)}};
constexpr field f_px[] = {{u16}, {name_d}, {name_d}};
constexpr field f_srv[] = {{u16, OFF(dns_rdata_srv_t, priority)},
                           {u16, OFF(dns_rdata_srv_t, weight)},
                           {u16, OFF(dns_rdata_srv_t, port)},
                           {.kind = name_d, .soff = OFF(dns_rdata_srv_t, target), .role = HOSTADDR}};
// The last name is marked notroot because "." there names no host whose addresses could be added.
constexpr field f_naptr[] = {{u16},
                             {u16},
                             {.kind = string, .role = role::svcflags},
                             {string},
                             {string},
                             {.kind = name_d, .role = role::addresses | role::notroot}};
constexpr field f_kx[] = {{u16}, {.kind = name, .role = role::addresses}};
constexpr field f_cert[] = {{certtype}, {u16}, {alg}, {b64}};
// Also serves CDS and DLV, whose structs must place these members as dns_rdata_ds_t does.
constexpr field f_ds[] = {{u16, OFF(dns_rdata_ds_t, key_tag)},
                          {alg, OFF(dns_rdata_ds_t, algorithm)},
                          {u8, OFF(dns_rdata_ds_t, digest_type)},
                          {hex, OFF(dns_rdata_ds_t, digest), OFF(dns_rdata_ds_t, length)}};
constexpr field f_sshfp[] = {{u8}, {u8}, {hex}};
constexpr field f_nsec[] = {{name, OFF(dns_rdata_nsec_t, next)},
                            {bitmap, OFF(dns_rdata_nsec_t, typebits), OFF(dns_rdata_nsec_t, len)}};
constexpr field f_b64[] = {{b64}};
// Salt and next hash each carry a length octet on the wire, which is what lets other fields follow
// them. The two offsets are those of the data and of its length member.
constexpr field f_nsec3[] = {
    {u8, OFF(dns_rdata_nsec3_t, hash)},
    {u8, OFF(dns_rdata_nsec3_t, flags)},
    {u16, OFF(dns_rdata_nsec3_t, iterations)},
    {hexlen8, OFF(dns_rdata_nsec3_t, salt), OFF(dns_rdata_nsec3_t, salt_length), 1},
    {b32len8, OFF(dns_rdata_nsec3_t, next), OFF(dns_rdata_nsec3_t, next_length), 1},
    {bitmap, OFF(dns_rdata_nsec3_t, typebits), OFF(dns_rdata_nsec3_t, len)}};
constexpr field f_nsec3param[] = {
    {u8, OFF(dns_rdata_nsec3param_t, hash)},
    {u8, OFF(dns_rdata_nsec3param_t, flags)},
    {u16, OFF(dns_rdata_nsec3param_t, iterations)},
    {hexlen8, OFF(dns_rdata_nsec3param_t, salt), OFF(dns_rdata_nsec3param_t, salt_length), 1}};
constexpr field f_tlsa[] = {{u8}, {u8}, {u8}, {hex}};
constexpr field f_eui48[] = {{eui48}};
constexpr field f_eui64[] = {{eui64}};
// Key and other data use b64len16, with a length on the wire, because more fields may follow.
// Plain b64 carries none and stands last in every list that uses it.
constexpr field f_tkey[] = {
    {name, OFF(dns_rdata_tkey_t, algorithm)},
    {u32, OFF(dns_rdata_tkey_t, inception)},
    {u32, OFF(dns_rdata_tkey_t, expire)},
    {u16, OFF(dns_rdata_tkey_t, mode)},
    {rcode, OFF(dns_rdata_tkey_t, error)},
    {b64len16, OFF(dns_rdata_tkey_t, key), OFF(dns_rdata_tkey_t, keylen)},
    {b64len16, OFF(dns_rdata_tkey_t, other), OFF(dns_rdata_tkey_t, otherlen)}};
constexpr field f_tsig[] = {
    {name, OFF(dns_rdata_any_tsig_t, algorithm)},
    {u48, OFF(dns_rdata_any_tsig_t, timesigned)},
    {u16, OFF(dns_rdata_any_tsig_t, fudge)},
    {b64len16, OFF(dns_rdata_any_tsig_t, signature), OFF(dns_rdata_any_tsig_t, siglen)},
    {u16, OFF(dns_rdata_any_tsig_t, originalid)},
    {rcode, OFF(dns_rdata_any_tsig_t, error)},
    {b64len16, OFF(dns_rdata_any_tsig_t, other), OFF(dns_rdata_any_tsig_t, otherlen)}};
constexpr field f_uri[] = {{u16}, {u16}, {qtext}};
constexpr field f_caa[] = {{u8}, {tag}, {qtext}};
constexpr field f_name1[] = {{name}};
constexpr field f_name2[] = {{name}, {name}};
constexpr field f_gpos[] = {{string}, {string}, {string}};
constexpr field f_nxt[] = {{name_d}, {nxtbits}};
constexpr field f_hex[] = {{hex}};
constexpr field f_sink[] = {{u8}, {u8}, {b64}};
// The same kinds as f_key but without offsets, for RKEY, whose row gives no struct.
constexpr field f_keyfields[] = {{u16}, {u8}, {alg}, {b64}};
constexpr field f_csync[] = {{u32}, {u16}, {bitmap}};
constexpr field f_zonemd[] = {{u32}, {u8}, {u8}, {hex}};
constexpr field f_string1[] = {{string}};
constexpr field f_u32[] = {{u32}};
constexpr field f_nid[] = {{u16}, {id64}};
constexpr field f_l32[] = {{u16}, {inaddr}};
constexpr field f_lp[] = {{u16}, {name}};
constexpr field f_doa[] = {{u32}, {u32}, {u8}, {string}, {b64dash}};
constexpr field f_dsfields[] = {{u16}, {alg}, {u8}, {hex}};
// Three times ahead of the kinds in f_key. No offsets are given here; those into
// dns_rdata_keydata_t are used by f_key instead.
constexpr field f_keydata[] = {{time}, {time}, {time}, {u16}, {u8}, {alg}, {b64}};

constexpr unsigned SINGLE = DNS_RDATATYPEATTR_SINGLETON;
// Chosen row by row: a name field does not imply it. NSEC, TALINK, LP, TKEY and TSIG hold names
// and go without it.
constexpr unsigned LOWER = DNS_RDATATYPEATTR_CANONLOWER;
constexpr unsigned SEC = DNS_RDATATYPEATTR_DNSSEC;
constexpr unsigned META = DNS_RDATATYPEATTR_META;
constexpr unsigned NOTQ = DNS_RDATATYPEATTR_NOTQUESTION;

// A last argument is the role of the owner name.
#define ROW(t, n, a, f, s, ...) \
  {t, n, a, f, (std::uint8_t)(sizeof(f) / sizeof(f[0])), s, nullptr, -1 __VA_OPT__(, ) __VA_ARGS__}
// ROW with the column before the owner's role given by the caller instead of fixed at -1. The
// field count comes from sizeof, so f must be a true array: f_mx counts 2. __VA_OPT__ drops the
// comma when no role follows.
#define ROWC(t, n, a, f, s, c, ...) \
  {t, n, a, f, (std::uint8_t)(sizeof(f) / sizeof(f[0])), s, nullptr, c __VA_OPT__(, ) __VA_ARGS__}
// Leaves the field list null and both count and struct size 0; the row works through the address
// of ops instead.
#define SPEC(t, n, a, ops, c, ...) {t, n, a, nullptr, 0, 0, &ops, c __VA_OPT__(, ) __VA_ARGS__}

// Sorted by type code (find() searches it by halves).
constexpr typeinfo table[] = {
    ROWC(1, "A", 0, f_a, sizeof(dns_rdata_in_a_t), 1, role::host),
    ROW(2, "NS", LOWER | DNS_RDATATYPEATTR_ZONECUTAUTH, f_ns, sizeof(dns_rdata_ns_t)),
    ROW(3, "MD", LOWER, f_mailhost, 0),
    ROW(4, "MF", LOWER, f_mailhost, 0),
    ROW(5, "CNAME", SINGLE | LOWER | DNS_RDATATYPEATTR_EXCLUSIVE, f_cname,
        sizeof(dns_rdata_cname_t)),
    ROW(6, "SOA", SINGLE | LOWER, f_soa, sizeof(dns_rdata_soa_t)),
    ROW(7, "MB", LOWER, f_mailhost, 0),
    ROW(8, "MG", LOWER, f_name1c, 0),
    ROW(9, "MR", LOWER, f_name1c, 0),
    ROW(10, "NULL", 0, f_opaque, 0),
    SPEC(11, "WKS", 0, wks_ops, 1, role::host),
    ROW(12, "PTR", LOWER, f_ptr, sizeof(dns_rdata_ptr_t)),
    ROW(13, "HINFO", 0, f_hinfo, 0),
    ROW(14, "MINFO", LOWER, f_minfo, 0),
    ROW(15, "MX", LOWER, f_mx, sizeof(dns_rdata_mx_t), role::host),
    ROW(16, "TXT", 0, f_txt, 0),
    ROW(17, "RP", LOWER, f_rp, 0),
    ROW(18, "AFSDB", LOWER, f_u16named, 0),
    ROW(19, "X25", 0, f_x25, 0),
    ROW(20, "ISDN", 0, f_isdn, 0),
    ROW(21, "RT", LOWER, f_u16named, 0),
    SPEC(22, "NSAP", 0, nsap_ops, 1),
    ROWC(23, "NSAP-PTR", LOWER, f_name1, 0, 1),
    {24, "SIG", LOWER | SEC, f_sig.data(), (std::uint8_t)f_sig.size(), sizeof(dns_rdata_sig_t), nullptr, -1},
    ROW(25, "KEY", 0, f_key, sizeof(dns_rdata_key_t)),
    ROWC(26, "PX", LOWER, f_px, 0, 1),
    ROW(27, "GPOS", 0, f_gpos, 0),
    ROWC(28, "AAAA", 0, f_aaaa, sizeof(dns_rdata_in_aaaa_t), 1, role::host),
    SPEC(29, "LOC", 0, loc_ops, -1),
    ROW(30, "NXT", LOWER, f_nxt, 0),
    ROW(31, "EID", 0, f_hex, 0),
    ROW(32, "NIMLOC", 0, f_hex, 0),
    ROWC(33, "SRV", LOWER, f_srv, sizeof(dns_rdata_srv_t), 1),
    SPEC(34, "ATMA", 0, atma_ops, 1),
    ROWC(35, "NAPTR", LOWER, f_naptr, 0, 1),
    ROWC(36, "KX", LOWER, f_kx, 0, 1),
    ROW(37, "CERT", 0, f_cert, 0),
    SPEC(38, "A6", LOWER, a6_ops, 1),
    ROW(39, "DNAME", SINGLE | LOWER, f_dname, sizeof(dns_rdata_dname_t)),
    ROW(40, "SINK", 0, f_sink, 0),
    SPEC(41, "OPT", META | NOTQ | SINGLE, opt_ops, -1),
    SPEC(42, "APL", 0, apl_ops, 1),
    ROW(43, "DS", DNS_RDATATYPEATTR_ATPARENT | DNS_RDATATYPEATTR_ZONECUTAUTH, f_ds,
        sizeof(dns_rdata_ds_t)),
    ROW(44, "SSHFP", 0, f_sshfp, 0),
    SPEC(45, "IPSECKEY", 0, ipseckey_ops, -1),
    ROW(46, "RRSIG", LOWER | SEC | DNS_RDATATYPEATTR_ZONECUTAUTH, f_rrsig,
        sizeof(dns_rdata_rrsig_t)),
    ROW(47, "NSEC", SEC | DNS_RDATATYPEATTR_ZONECUTAUTH, f_nsec, sizeof(dns_rdata_nsec_t)),
    ROW(48, "DNSKEY", 0, f_key, sizeof(dns_rdata_dnskey_t)),
    ROWC(49, "DHCID", 0, f_b64, 0, 1),
    ROW(50, "NSEC3", SEC, f_nsec3, sizeof(dns_rdata_nsec3_t)),
    ROW(51, "NSEC3PARAM", 0, f_nsec3param, sizeof(dns_rdata_nsec3param_t)),
    ROW(52, "TLSA", 0, f_tlsa, 0),
    ROW(53, "SMIMEA", 0, f_tlsa, 0),
    SPEC(55, "HIP", 0, hip_ops, -1),
    ROW(56, "NINFO", 0, f_txt, 0),
    ROW(57, "RKEY", 0, f_keyfields, 0),
    ROW(58, "TALINK", 0, f_name2, 0),
    ROW(59, "CDS", 0, f_ds, sizeof(dns_rdata_cds_t)),
    ROW(60, "CDNSKEY", 0, f_key, sizeof(dns_rdata_cdnskey_t)),
    ROW(61, "OPENPGPKEY", 0, f_b64, 0),
    ROW(62, "CSYNC", 0, f_csync, 0),
    ROW(63, "ZONEMD", 0, f_zonemd, 0),
    SPEC(64, "SVCB", 0, svcb_ops, -1),
    SPEC(65, "HTTPS", 0, svcb_ops, -1),
    ROW(99, "SPF", 0, f_txt, 0),
    ROW(100, "UINFO", 0, f_string1, 0),
    ROW(101, "UID", 0, f_u32, 0),
    ROW(102, "GID", 0, f_u32, 0),
    ROW(103, "UNSPEC", 0, f_opaque, 0),
    ROW(104, "NID", 0, f_nid, 0),
    ROW(105, "L32", 0, f_l32, 0),
    ROW(106, "L64", 0, f_nid, 0),
    ROW(107, "LP", 0, f_lp, 0),
    ROW(108, "EUI48", 0, f_eui48, 0),
    ROW(109, "EUI64", 0, f_eui64, 0),
    ROWC(249, "TKEY", META, f_tkey, sizeof(dns_rdata_tkey_t), -1),
    ROWC(250, "TSIG", META | NOTQ, f_tsig, sizeof(dns_rdata_any_tsig_t), -1),
    ROW(256, "URI", 0, f_uri, 0),
    ROW(257, "CAA", 0, f_caa, 0),
    ROW(258, "AVC", 0, f_txt, 0),
    ROW(259, "DOA", 0, f_doa, 0),
    SPEC(260, "AMTRELAY", 0, amtrelay_ops, -1),
    ROW(261, "RESINFO", 0, f_txt, 0),
    ROW(32768, "TA", 0, f_dsfields, 0),
    ROW(32769, "DLV", 0, f_ds, sizeof(dns_rdata_dlv_t)),
    ROW(65533, "KEYDATA", 0, f_keydata, 0),
};
constexpr unsigned int ntable = sizeof(table) / sizeof(table[0]);

// Compares neighbours with >=, so a code entered twice fails as well as one out of order. find()
// would otherwise miss rows in its search, or reach just one of two equals.
constexpr bool sorted_by_type() {
  for (unsigned int i = 1; i < ntable; i++)
    if (table[i - 1].type >= table[i].type) return false;
  return true;
}
static_assert(sorted_by_type(), "the type table must stay sorted by type code");

struct meta {
  dns_rdatatype_t type;
  const char *name;
};
// These codes must stay within the range that rowless_attributes() marks as question only, 251 to
// 255, as they get their attributes there.
constexpr meta metas[] = {
    {251, "IXFR"}, {252, "AXFR"}, {253, "MAILB"}, {254, "MAILA"}, {255, "ANY"},
};

// The attributes of a type without a row.
constexpr unsigned int rowless_attributes(unsigned int type) {
  // Must come before the next test, whose range includes these codes. So 255 is a known meta type,
  // while 200 is meta and unknown. TKEY and TSIG, 249 and 250, have rows, whose attributes are
  // used instead.
  if (type >= 251 && type <= 255) return DNS_RDATATYPEATTR_META | DNS_RDATATYPEATTR_QUESTIONONLY;
  if (type >= 128 && type <= 255) return DNS_RDATATYPEATTR_META | DNS_RDATATYPEATTR_UNKNOWN;
  return DNS_RDATATYPEATTR_UNKNOWN;
}

// Every answer record looks its type up, most of them more than once, and a
// query asks its type's attributes several times: the small type codes index
// the table and the attributes directly.
struct smallindex {
  std::uint8_t at[256];      // table position + 1; 0 for no entry
  std::uint16_t attr[256];  // the type's attributes
};
constexpr smallindex make_smallindex() {
  smallindex x{};
  // Every code first gets the attributes of a type without a row; the second loop then overwrites
  // those that have one. Code 54 keeps UNKNOWN, and 255 gets its attributes though at[255] stays
  // 0.
  for (unsigned int t = 0; t < 256; t++) x.attr[t] = (std::uint16_t)rowless_attributes(t);
  for (unsigned int i = 0; i < ntable; i++)
    if (table[i].type < 256) {
      // Stored one higher so that 0 can mean no row: HIP, type 55, is at position 53 because 54
      // has no row, and is stored as 54.
      x.at[table[i].type] = (std::uint8_t)(i + 1);
      x.attr[table[i].type] = (std::uint16_t)table[i].attr;
    }
  return x;
}
// make_smallindex() casts attributes to 16 bits, which would silently drop a higher flag for types
// below 256 only.
static_assert([] {
  for (unsigned int i = 0; i < ntable; i++)
    if (table[i].attr > 0xffff) return false;
  return true;
}(), "attributes must fit the small index");
static_assert(ntable < 255, "table positions must fit the small index");
constexpr smallindex small_types = make_smallindex();

// Type columns and type fields are looked up by name: a hash of the name in
// capitals, open addressing, so that a look-up compares one or two names
// instead of the whole table.
constexpr unsigned char upper(unsigned char c) { return c >= 'a' && c <= 'z' ? (unsigned char)(c - 32) : c; }
constexpr std::uint32_t name_hash(const char *text, unsigned int length) {
  std::uint32_t h = 2166136261u;
  // Letters are folded first, so "mx" and "MX" start at the same slot. The cast to unsigned char
  // keeps bytes from 0x80 up from being sign-extended, and the 32-bit product wraps by definition.
  for (unsigned int i = 0; i < length; i++) h = (h ^ upper((unsigned char)text[i])) * 16777619u;
  return h;
}
constexpr unsigned int length_of(const char *name) {
  unsigned int n = 0;
  while (name[n] != '\0') n++;
  return n;
}
struct nameindex {
  // The power of two lets "& (kSlots - 1)" replace a remainder: after slot 255 comes (255 + 1) &
  // 255 = 0.
  static constexpr unsigned int kSlots = 256;  // a power of two, at least twice the rows
  std::uint8_t at[kSlots];                     // table position + 1; 0 for none
  unsigned int longest;
};
constexpr nameindex make_nameindex() {
  nameindex x{};
  for (unsigned int i = 0; i < ntable; i++) {
    const unsigned int n = length_of(table[i].name);
    // Lets findbyname() turn down longer text before hashing it. The present maximum is 10, from
    // NSEC3PARAM and OPENPGPKEY.
    if (n > x.longest) x.longest = n;
    // In table order, so that the first of equal names is found first.
    unsigned int slot = name_hash(table[i].name, n) & (nameindex::kSlots - 1);
    while (x.at[slot] != 0) slot = (slot + 1) & (nameindex::kSlots - 1);
    x.at[slot] = (std::uint8_t)(i + 1);
  }
  return x;
}
// The 86 rows now fill 172 of the 256 permitted by this test, so it holds up to 128 rows. Empty
// slots must remain, because they are what ends a search for a name that is absent.
static_assert(2 * ntable <= nameindex::kSlots, "the name index must stay sparse");
constexpr nameindex type_names = make_nameindex();

}  // namespace

const typeinfo *find(dns_rdatatype_t type) {
  if (type < 256) {
    // The table position plus one, hence at - 1 below. Null comes back for the types in metas too,
    // as they have no row.
    const unsigned int at = small_types.at[type];
    return at != 0 ? &table[at - 1] : nullptr;
  }
  // The row, if there is one, lies in [lo, hi). For 257 the probes hit 44, 100, 250, 260, 258 and
  // then 257, the sixth.
  unsigned int lo = 0, hi = ntable;
  while (lo < hi) {
    unsigned int mid = (lo + hi) / 2;
    if (table[mid].type == type) return &table[mid];
    if (table[mid].type < type)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

const typeinfo *findbyname(const char *text, unsigned int length) {
  // An empty text matches nothing, and one longer than every name needs no hash.
  if (length == 0 || length > type_names.longest) return nullptr;
  unsigned int slot = name_hash(text, length) & (nameindex::kSlots - 1);
  // Must start and step exactly as make_nameindex() does. Different names can share a slot, so
  // each candidate is compared in full, and the first empty slot proves that the name is absent.
  for (unsigned int at; (at = type_names.at[slot]) != 0; slot = (slot + 1) & (nameindex::kSlots - 1))
    if (same_mnemonic(table[at - 1].name, text, length)) return &table[at - 1];
  return nullptr;
}

// Null for codes outside metas, TKEY and TSIG included, whose names are in the table.
const char *metaname(dns_rdatatype_t type) {
  for (auto &m : metas)
    if (m.type == type) return m.name;
  return nullptr;
}

// Mnemonic lookup including the meta types (for dns_rdatatype_fromtext).
bool meta_fromtext(const char *text, unsigned int length, dns_rdatatype_t *typep) {
  // On failure *typep is left as it was.
  for (auto &m : metas)
    if (same_mnemonic(m.name, text, length)) {
      *typep = m.type;
      return true;
    }
  return false;
}

}  // namespace dns_rd

// Attributes and mnemonics of types.
unsigned int dns_rdatatype_attributes(dns_rdatatype_t type) {
  // Small codes need no search, as the index already holds the answer for those without a row.
  // Above that, 257 takes its attributes from its row and 300 comes out as UNKNOWN.
  if (type < 256) return dns_rd::small_types.attr[type];
  const dns_rd::typeinfo *ti = dns_rd::find(type);
  return ti != nullptr ? ti->attr : dns_rd::rowless_attributes(type);
}

// Holds for OPT, TKEY, TSIG and 251 to 255, and also for codes from 128 to 248, which have no row.
bool dns_rdatatype_ismeta(dns_rdatatype_t type) {
  return (dns_rdatatype_attributes(type) & DNS_RDATATYPEATTR_META) != 0;
}
// Set for SIG, RRSIG, NSEC and NSEC3, but not for DNSKEY, DS or NSEC3PARAM, so it does not cover
// every type that DNSSEC uses.
bool dns_rdatatype_isdnssec(dns_rdatatype_t type) {
  return (dns_rdatatype_attributes(type) & DNS_RDATATYPEATTR_DNSSEC) != 0;
}
// Only the DS row has this attribute; CDS and DLV share its fields but not this.
bool dns_rdatatype_atparent(dns_rdatatype_t type) {
  return (dns_rdatatype_attributes(type) & DNS_RDATATYPEATTR_ATPARENT) != 0;
}
// True for CNAME, SOA, DNAME and OPT.
bool dns_rdatatype_issingleton(dns_rdatatype_t type) {
  return (dns_rdatatype_attributes(type) & DNS_RDATATYPEATTR_SINGLETON) != 0;
}
// Known does not mean that find() has a row: 251 to 255 count as known without one.
bool dns_rdatatype_isknown(dns_rdatatype_t type) {
  return (dns_rdatatype_attributes(type) & DNS_RDATATYPEATTR_UNKNOWN) == 0;
}
// No row sets this; it comes from rowless_attributes() alone, for 251 to 255.
bool dns_rdatatype_questiononly(dns_rdatatype_t type) {
  return (dns_rdatatype_attributes(type) & DNS_RDATATYPEATTR_QUESTIONONLY) != 0;
}
// True for OPT and TSIG; TKEY is a meta type as well but may be asked for.
bool dns_rdatatype_notquestion(dns_rdatatype_t type) {
  return (dns_rdatatype_attributes(type) & DNS_RDATATYPEATTR_NOTQUESTION) != 0;
}

// Null for a type with neither row nor meta name, such as 54, so callers must test for it. The
// names are string literals and are not to be freed.
const char *dns_rdatatype_name(dns_rdatatype_t type) {
  const dns_rd::typeinfo *ti = dns_rd::find(type);
  if (ti != nullptr) return ti->name;
  return dns_rd::metaname(type);
}

// Mnemonics of types, classes, rcodes, opcodes, algorithms and CERT types.
#include <dns/opcode.h>
#include <dns/rcode.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/secalg.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "rdata/rdata_p.h"

namespace {

// Converts DNS code numbers to names and back. Constant tables and the dns_rd type registry supply
// the names. Reading tries names first and then a numeric form, while writing falls back to the
// number when there is no name; opcodes differ, being written from a full table that rejects
// larger values. The format functions run the matching totext function over a fixed character
// array and substitute a placeholder when the result does not fit.
struct mnem {
  unsigned int value;
  const char *name;
};

constexpr mnem classes[] = {{1, "IN"}, {3, "CH"}, {4, "HS"}, {254, "NONE"}, {255, "ANY"}};
// Kept apart from the main table because these spellings are accepted on input but not written:
// CHAOS reads as 3, and 3 prints as CH.
constexpr mnem class_aliases[] = {{3, "CHAOS"}, {4, "HESIOD"}};

constexpr mnem rcodes[] = {{0, "NOERROR"}, {1, "FORMERR"},  {2, "SERVFAIL"}, {3, "NXDOMAIN"},
                           {4, "NOTIMP"},  {5, "REFUSED"},  {6, "YXDOMAIN"}, {7, "YXRRSET"},
                           {8, "NXRRSET"}, {9, "NOTAUTH"},  {10, "NOTZONE"}, {16, "BADVERS"}};
// These overlap the table above at 16, which is BADVERS there and BADSIG here, so the two cannot
// be merged.
constexpr mnem tsigrcodes[] = {{16, "BADSIG"},  {17, "BADKEY"}, {18, "BADTIME"}, {19, "BADMODE"},
                               {20, "BADNAME"}, {21, "BADALG"}, {22, "BADTRUNC"}};
// Indexed directly by opcode, with one entry for each value of the four-bit header field.
constexpr const char *opcodes[16] = {
    "QUERY",      "IQUERY",     "STATUS",     "RESERVED3",  "NOTIFY",     "UPDATE",
    "RESERVED6",  "RESERVED7",  "RESERVED8",  "RESERVED9",  "RESERVED10", "RESERVED11",
    "RESERVED12", "RESERVED13", "RESERVED14", "RESERVED15"};
// Values without an entry, such as 4, are still usable and print as plain decimal.
constexpr mnem secalgs[] = {{1, "RSAMD5"},           {2, "DH"},
                            {3, "DSA"},              {5, "RSASHA1"},
                            {6, "NSEC3DSA"},         {7, "NSEC3RSASHA1"},
                            {8, "RSASHA256"},        {10, "RSASHA512"},
                            {12, "ECCGOST"},         {13, "ECDSAP256SHA256"},
                            {14, "ECDSAP384SHA384"}, {252, "INDIRECT"},
                            {253, "PRIVATEDNS"},     {254, "PRIVATEOID"}};
constexpr mnem certs[] = {{1, "PKIX"},   {2, "SPKI"},    {3, "PGP"},     {4, "IPKIX"},
                          {5, "ISPKI"},  {6, "IPGP"},    {7, "ACPKIX"},  {8, "IACPKIX"},
                          {253, "URI"},  {254, "OID"}};

// Returns null for a value not in the table, which put_named takes as the signal to print the
// number.
template <size_t N>
const char *lookup(const mnem (&t)[N], unsigned int v) {
  for (auto &m : t)
    if (m.value == v) return m.name;
  return nullptr;
}

// Writes *v on a match and leaves it alone otherwise, so callers may read it only after a true
// result.
template <size_t N>
bool lookup_text(const mnem (&t)[N], const char *s, unsigned int n, unsigned int *v) {
  for (auto &m : t)
    if (dns_rd::same_mnemonic(m.name, s, n)) {
      *v = m.value;
      return true;
    }
  return false;
}

// A decimal number of the whole text, at most max.
bool number(const char *s, unsigned int n, unsigned int max, unsigned int *v) {
  // Ten digits cannot overflow the 64-bit sum, so the range check can wait until the end. Leading
  // zeros count towards the limit.
  if (n == 0 || n > 10) return false;
  unsigned long long x = 0;
  for (unsigned int i = 0; i < n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    x = x * 10 + (unsigned)(s[i] - '0');
  }
  // Compared before narrowing, since 4294967297 would otherwise wrap to 1.
  if (x > max) return false;
  *v = (unsigned int)x;
  return true;
}

// "PREFIXnnn", case-insensitive.
bool prefixed(const char *prefix, const char *s, unsigned int n, unsigned int max,
              unsigned int *v) {
  unsigned int pl = (unsigned int)std::strlen(prefix);
  // The length test comes first so that the prefix comparison stays inside the text, and it also
  // refuses a bare prefix. For "type257", four characters match and "257" goes to number.
  if (n <= pl || !dns_rd::same_mnemonic(prefix, s, pl)) return false;
  return number(s + pl, n - pl, max, v);
}

qel_result_t put(qel_buffer_t *target, const char *s) {
  return qel_buffer_copystr(target, s);
}

// The mnemonic when there is one, else the prefix and the number.
qel_result_t put_named(qel_buffer_t *target, const char *name, const char *prefix, unsigned int v) {
  if (name != nullptr) return put(target, name);
  // Room for the longest prefix used here, CLASS, with ten digits and the terminator: 16 bytes.
  char tmp[24];
  std::snprintf(tmp, sizeof(tmp), "%s%u", prefix, v);
  return put(target, tmp);
}

void format(qel_result_t (*totext)(unsigned int, qel_buffer_t *), unsigned int v, char *array,
            unsigned int size) {
  // With no space at all, not even a terminator can be written.
  if (size == 0) return;
  qel_buffer_t b;
  qel_buffer_init(&b, array, size);
  qel_result_t r = totext(v, &b);
  // One byte must remain for the terminator. "IN" fits an array of 3; in an array of 2 the
  // placeholder is cut to "<", still terminated.
  if (r == QEL_R_SUCCESS && qel_buffer_availablelength(&b) >= 1) {
    array[b.used] = '\0';
  } else {
    std::snprintf(array, size, "<unknown>");
  }
}

}  // namespace

qel_result_t dns_rdatatype_fromtext(dns_rdatatype_t *typep, qel_textregion_t *source) {
  unsigned int v;
  // Registered types are tried first, then the meta types, then the generic TYPEnnn form. The
  // limit of 65535 makes the later cast to a 16-bit type lossless.
  const dns_rd::typeinfo *ti = dns_rd::findbyname(source->base, source->length);
  if (ti != nullptr) {
    *typep = ti->type;
    return QEL_R_SUCCESS;
  }
  if (dns_rd::meta_fromtext(source->base, source->length, typep)) return QEL_R_SUCCESS;
  if (prefixed("TYPE", source->base, source->length, 65535, &v)) {
    *typep = (dns_rdatatype_t)v;
    return QEL_R_SUCCESS;
  }
  return DNS_R_UNKNOWN;
}

qel_result_t dns_rdatatype_totext(dns_rdatatype_t type, qel_buffer_t *target) {
  return put_named(target, dns_rdatatype_name(type), "TYPE", type);
}

void dns_rdatatype_format(dns_rdatatype_t type, char *array, unsigned int size) {
  // The lambda captures nothing, so it converts to the plain function pointer that format takes,
  // and it narrows the value back to the type's own width.
  format([](unsigned int v, qel_buffer_t *b) { return dns_rdatatype_totext((dns_rdatatype_t)v, b); },
         type, array, size);
}

qel_result_t dns_rdataclass_fromtext(dns_rdataclass_t *classp, qel_textregion_t *source) {
  unsigned int v;
  // Evaluation stops at the first match, so v holds that match. "CH", "CHAOS" and "CLASS3" all
  // give 3.
  if (lookup_text(classes, source->base, source->length, &v) ||
      lookup_text(class_aliases, source->base, source->length, &v) ||
      prefixed("CLASS", source->base, source->length, 65535, &v)) {
    *classp = (dns_rdataclass_t)v;
    return QEL_R_SUCCESS;
  }
  return DNS_R_UNKNOWN;
}

qel_result_t dns_rdataclass_totext(dns_rdataclass_t rdclass, qel_buffer_t *target) {
  return put_named(target, lookup(classes, rdclass), "CLASS", rdclass);
}

void dns_rdataclass_format(dns_rdataclass_t rdclass, char *array, unsigned int size) {
  format([](unsigned int v, qel_buffer_t *b) { return dns_rdataclass_totext((dns_rdataclass_t)v, b); },
         rdclass, array, size);
}

qel_result_t dns_rcode_totext(dns_rcode_t rcode, qel_buffer_t *target) {
  // The empty prefix makes an unnamed code print as a bare number, such as 11, which
  // dns_rcode_fromtext reads back.
  return put_named(target, lookup(rcodes, rcode), "", rcode);
}

qel_result_t dns_rcode_fromtext(dns_rcode_t *rcodep, qel_textregion_t *source) {
  unsigned int v;
  // 4095 is the largest 12-bit value: four bits from the header and eight from the OPT record.
  if (lookup_text(rcodes, source->base, source->length, &v) ||
      number(source->base, source->length, 4095, &v)) {
    *rcodep = (dns_rcode_t)v;
    return QEL_R_SUCCESS;
  }
  return DNS_R_UNKNOWN;
}

qel_result_t dns_tsigrcode_totext(dns_rcode_t rcode, qel_buffer_t *target) {
  // Codes below 16 share the ordinary names, while from 16 up the TSIG meanings apply, so 16
  // prints as BADSIG.
  return put_named(target, rcode < 16 ? lookup(rcodes, rcode) : lookup(tsigrcodes, rcode), "", rcode);
}

qel_result_t dns_tsigrcode_fromtext(dns_rcode_t *rcodep, qel_textregion_t *source) {
  unsigned int v;
  // The v < 16 test keeps BADVERS from being read as a TSIG error. It then fails the number test
  // too and ends as DNS_R_UNKNOWN, with *rcodep untouched.
  if (lookup_text(tsigrcodes, source->base, source->length, &v) ||
      (lookup_text(rcodes, source->base, source->length, &v) && v < 16) ||
      number(source->base, source->length, 65535, &v)) {
    *rcodep = (dns_rcode_t)v;
    return QEL_R_SUCCESS;
  }
  return DNS_R_UNKNOWN;
}

qel_result_t dns_opcode_totext(dns_opcode_t opcode, qel_buffer_t *target) {
  // Guards the index into the 16-entry table; there is no numeric fallback.
  if (opcode > 15) return QEL_R_RANGE;
  return put(target, opcodes[opcode]);
}

qel_result_t dns_secalg_fromtext(dns_secalg_t *secalgp, qel_textregion_t *source) {
  unsigned int v;
  // The algorithm field is one byte, hence the limit of 255.
  if (lookup_text(secalgs, source->base, source->length, &v) ||
      number(source->base, source->length, 255, &v)) {
    *secalgp = (dns_secalg_t)v;
    return QEL_R_SUCCESS;
  }
  return DNS_R_UNKNOWN;
}

qel_result_t dns_secalg_totext(dns_secalg_t secalg, qel_buffer_t *target) {
  return put_named(target, lookup(secalgs, secalg), "", secalg);
}

void dns_secalg_format(dns_secalg_t alg, char *cp, unsigned int size) {
  format([](unsigned int v, qel_buffer_t *b) { return dns_secalg_totext((dns_secalg_t)v, b); },
         alg, cp, size);
}

qel_result_t dns_cert_fromtext(std::uint16_t *certp, qel_textregion_t *source) {
  unsigned int v;
  // Certificate types are 16 bits wide, so decimal input may go up to 65535.
  if (lookup_text(certs, source->base, source->length, &v) ||
      number(source->base, source->length, 65535, &v)) {
    *certp = (std::uint16_t)v;
    return QEL_R_SUCCESS;
  }
  return DNS_R_UNKNOWN;
}

qel_result_t dns_cert_totext(std::uint16_t cert, qel_buffer_t *target) {
  // A type without a name prints as its decimal value, which dns_cert_fromtext accepts.
  return put_named(target, lookup(certs, cert), "", cert);
}

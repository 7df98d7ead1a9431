// More types that fields cannot describe: NSAP ("0x" and hex with dots), LOC
// (a position in degrees and metres), ATMA (an ATM address as hex or E.164),
// A6 (a prefix length, the address bits below it, the prefix's name) and
// AMTRELAY (a relay whose form its type gives).
#include <dns/result.h>
#include <qel/hex.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "rdata_p.h"

namespace dns_rd {
namespace {

// The cast comes before the shift because a byte of 0x80 or more shifted by 24 would not fit a
// signed int.
std::uint32_t get32(const unsigned char *p) {
  return ((std::uint32_t)p[0] << 24) | ((std::uint32_t)p[1] << 16) | ((std::uint32_t)p[2] << 8) | p[3];
}

void set32(unsigned char *p, std::uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

// Reads one required, unquoted token and copies it, so the text stays usable after further tokens
// are read.
qel_result_t word(textsrc *src, std::string *out) {
  token t;
  qel_result_t r = get_token(src, &t, false);
  if (r != QEL_R_SUCCESS) return r;
  if (t.type != tok::string) return DNS_R_SYNTAX;
  out->assign(t.base, t.length);
  return QEL_R_SUCCESS;
}

// Hex digits, dots between them ignored; an odd count is an error.
qel_result_t dotted_hex(const char *p, std::size_t n, qel_buffer_t *target) {
  // "47.0005" becomes "470005" and then three bytes. Pairs are formed after the dots are gone, so
  // a dot may also split a byte.
  std::string digits;
  for (std::size_t i = 0; i < n; i++)
    if (p[i] != '.') digits.push_back(p[i]);
  if (digits.empty() || digits.size() % 2 != 0) return QEL_R_BADHEX;
  qel_region_t reg = {(unsigned char *)digits.data(), (unsigned int)digits.size()};
  return qel_hex_decoderegion(&reg, target);
}

// The empty separator keeps the hex in one piece, so that it reads back as a single token.
qel_result_t put_hexbytes(textctx *ctx, const unsigned char *p, unsigned int n) {
  qel_region_t reg = {const_cast<unsigned char *>(p), n};
  return qel_hex_totext(&reg, 0, "", ctx->target);
}

// NSAP.
qel_result_t nsap_validate(const unsigned char *, unsigned int n) {
  // The address has no inner structure that is checked; it just may not be empty.
  return n == 0 ? QEL_R_UNEXPECTEDEND : QEL_R_SUCCESS;
}

qel_result_t nsap_totext(const unsigned char *p, unsigned int n, textctx *ctx) {
  qel_result_t r = put_str(ctx, "0x");
  return r == QEL_R_SUCCESS ? put_hexbytes(ctx, p, n) : r;
}

qel_result_t nsap_fromtext(textsrc *src, const dns_name_t *, qel_buffer_t *target) {
  std::string w;
  qel_result_t r = word(src, &w);
  if (r != QEL_R_SUCCESS) return r;
  // At least one character must follow the "0x"; dotted_hex checks the rest.
  if (w.size() < 3 || w[0] != '0' || (w[1] != 'x' && w[1] != 'X')) return DNS_R_SYNTAX;
  return dotted_hex(w.data() + 2, w.size() - 2, target);
}

// LOC (version 0): size and precisions as mantissa and power of ten of
// centimetres, latitude and longitude in thousandths of a second from 2^31,
// altitude in centimetres above 100,000 m below the reference.
constexpr std::uint32_t kEquator = 0x80000000u;
// A stored altitude of 10012345 is therefore 123.45 m above the reference, and 0 is 100,000 m
// below it.
constexpr std::uint32_t kAltBase = 10000000u;

// Each half byte can hold up to 15, but mantissa and exponent are decimal digits.
bool loc_prec_ok(unsigned char v) { return (v >> 4) <= 9 && (v & 0x0f) <= 9; }

// 0x12 is 1 * 10^2 = 100 cm, or 1 m. The largest value, 0x99, is 9,000,000,000 cm and needs more
// than 32 bits.
std::uint64_t loc_prec_cm(unsigned char v) {
  std::uint64_t cm = v >> 4;
  for (unsigned int e = v & 0x0f; e > 0; e--) cm *= 10;
  return cm;
}

// The largest power of ten not above cm, and the digit that goes with it.
unsigned char loc_prec_encode(std::uint64_t cm) {
  // 2500 cm stops at pow = 1000 with e = 3 and m = 2, giving 0x23, which reads back as 20 m:
  // digits after the first are cut off, not rounded. Zero gives 0x00.
  unsigned int e = 0;
  std::uint64_t pow = 1;
  while (e < 9 && cm >= pow * 10) {
    pow *= 10;
    e++;
  }
  // The quotient passes 9 only when e has stopped at 9, for values from 10^10 cm up; those are
  // held at the largest code.
  std::uint64_t m = cm / pow;
  return (unsigned char)((m > 9 ? 9 : m) << 4 | e);
}

qel_result_t loc_validate(const unsigned char *p, unsigned int n) {
  if (n < 16) return QEL_R_UNEXPECTEDEND;
  if (n > 16) return DNS_R_EXTRADATA;
  // The first byte is the version, and the layout checked here is that of version 0 only.
  if (p[0] != 0 || !loc_prec_ok(p[1]) || !loc_prec_ok(p[2]) || !loc_prec_ok(p[3])) return DNS_R_BADRDATA;
  std::uint32_t lat = get32(p + 4), lon = get32(p + 8);
  const std::uint32_t maxlat = 90u * 3600000u, maxlon = 180u * 3600000u;
  // The smaller value is taken from the larger, so the unsigned distance from the equator never
  // wraps. The limit for latitude is 324,000,000, and both poles are included.
  if ((lat > kEquator ? lat - kEquator : kEquator - lat) > maxlat) return DNS_R_BADRDATA;
  if ((lon > kEquator ? lon - kEquator : kEquator - lon) > maxlon) return DNS_R_BADRDATA;
  return QEL_R_SUCCESS;
}

qel_result_t loc_angle(textctx *ctx, std::uint32_t v, char pos, char neg) {
  // The equator and the prime meridian themselves count as positive and print as N and E.
  bool positive = v >= kEquator;
  std::uint32_t a = positive ? v - kEquator : kEquator - v;
  char tmp[48];
  // An offset of 151,200,500 prints as "42 0 0.500 N": 42 * 3,600,000 for the degrees, no minutes,
  // and 500 thousandths of a second.
  std::snprintf(tmp, sizeof(tmp), "%u %u %u.%03u %c", a / 3600000u, a / 60000u % 60u, a / 1000u % 60u, a % 1000u,
                positive ? pos : neg);
  return put_str(ctx, tmp);
}

// Writes its own leading space. The sign is passed separately as cm is unsigned: 1234 with
// negative set gives " -12.34m".
qel_result_t loc_metres(textctx *ctx, bool negative, std::uint64_t cm) {
  char tmp[40];
  std::snprintf(tmp, sizeof(tmp), " %s%llu.%02llum", negative ? "-" : "", (unsigned long long)(cm / 100),
                (unsigned long long)(cm % 100));
  return put_str(ctx, tmp);
}

// Ignores the length and reads 16 bytes, so loc_validate must have accepted the data.
qel_result_t loc_totext(const unsigned char *p, unsigned int, textctx *ctx) {
  qel_result_t r = loc_angle(ctx, get32(p + 4), 'N', 'S');
  if (r == QEL_R_SUCCESS) r = put_str(ctx, " ");
  if (r == QEL_R_SUCCESS) r = loc_angle(ctx, get32(p + 8), 'E', 'W');
  std::uint32_t alt = get32(p + 12);
  if (r == QEL_R_SUCCESS) r = loc_metres(ctx, alt < kAltBase, alt < kAltBase ? kAltBase - alt : alt - kAltBase);
  // Size, horizontal and vertical precision are always printed, even when they equal the defaults
  // of loc_fromtext.
  for (int i = 1; i <= 3 && r == QEL_R_SUCCESS; i++) r = loc_metres(ctx, false, loc_prec_cm(p[i]));
  return r;
}

// A decimal with at most `places` digits after the point, scaled by 10^places.
bool decimal(const std::string &s, unsigned int places, std::uint64_t max, std::uint64_t *out) {
  // Digits are gathered as if there were no point. "12.5" with two places collects 125 and is then
  // padded to 1250. The limit applies to the scaled value.
  std::uint64_t v = 0;
  unsigned int frac = 0;
  bool point = false, digits = false;
  for (char c : s) {
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    // A second point ends up here and fails, as does a sign.
    if (c < '0' || c > '9') return false;
    if (point && ++frac > places) return false;
    v = v * 10 + (unsigned)(c - '0');
    digits = true;
    // Checking after every digit keeps v small, so a long run of digits cannot overflow it.
    if (v > max) return false;
  }
  for (; frac < places; frac++) v *= 10;
  // An empty string or a lone "." has no digits and is refused.
  if (!digits || v > max) return false;
  *out = v;
  return true;
}

// Metres, with an optional "m", as centimetres.
bool metres(std::string s, std::uint64_t max, std::uint64_t *cm) {
  // A single trailing "m" is removed; "m" alone leaves nothing, which decimal refuses.
  if (!s.empty() && (s.back() == 'm' || s.back() == 'M')) s.pop_back();
  return decimal(s, 2, max, cm);
}

// degrees [minutes [seconds]] hemisphere, in thousandths of a second from the equator.
qel_result_t loc_angle_fromtext(textsrc *src, unsigned int maxdeg, char pos, char neg, std::uint32_t *out) {
  std::string w;
  std::uint64_t part[3] = {0, 0, 0};
  const unsigned int places[3] = {0, 0, 3};
  // Limits are in scaled units, so 59999 stands for 59.999 seconds.
  const std::uint64_t limit[3] = {maxdeg, 59, 59999};
  for (int i = 0;; i++) {
    qel_result_t r = word(src, &w);
    if (r != QEL_R_SUCCESS) return r;
    // The hemisphere can come after one, two or three numbers but not before the first. Adding 32
    // gives the lower-case ASCII letter.
    if (i > 0 && w.size() == 1 && (w[0] == pos || w[0] == neg || w[0] == pos + 32 || w[0] == neg + 32)) {
      std::uint64_t a = part[0] * 3600000u + part[1] * 60000u + part[2];
      // Each part can be within its limit while the sum is not: "90 30 N" passes part by part and
      // fails here.
      if (a > (std::uint64_t)maxdeg * 3600000u) return DNS_R_SYNTAX;
      bool north = w[0] == pos || w[0] == pos + 32;
      *out = north ? kEquator + (std::uint32_t)a : kEquator - (std::uint32_t)a;
      return QEL_R_SUCCESS;
    }
    // After three numbers only a hemisphere may follow. Testing i first keeps the arrays from
    // being indexed past their end.
    if (i > 2 || !decimal(w, places[i], limit[i], &part[i])) return DNS_R_SYNTAX;
  }
}

qel_result_t loc_fromtext(textsrc *src, const dns_name_t *, qel_buffer_t *target) {
  unsigned char b[16] = {0, 0x12, 0x16, 0x13};  // 1 m, 10,000 m, 10 m
  std::uint32_t lat, lon;
  qel_result_t r = loc_angle_fromtext(src, 90, 'N', 'S', &lat);
  if (r == QEL_R_SUCCESS) r = loc_angle_fromtext(src, 180, 'E', 'W', &lon);
  if (r != QEL_R_SUCCESS) return r;
  set32(b + 4, lat);
  set32(b + 8, lon);
  std::string w;
  if ((r = word(src, &w)) != QEL_R_SUCCESS) return r;
  // The sign is taken off here because decimal accepts none.
  bool below = !w.empty() && w[0] == '-';
  std::uint64_t cm;
  // The limits keep the sum or difference below within 32 unsigned bits: at most 10,000,000 cm
  // down, or 4,284,967,295 cm up.
  if (!metres(below ? w.substr(1) : w, below ? kAltBase : 0xffffffffull - kAltBase, &cm)) return DNS_R_SYNTAX;
  set32(b + 12, below ? kAltBase - (std::uint32_t)cm : kAltBase + (std::uint32_t)cm);
  // The precisions are optional from the right. At the end of the line the remaining ones keep
  // their defaults, and the eol is put back.
  for (int i = 1; i <= 3; i++) {
    token t;
    if ((r = get_token(src, &t, true)) != QEL_R_SUCCESS) return r;
    if (t.type == tok::eol || t.type == tok::eof) {
      src->unget();
      break;
    }
    // 9,000,000,000 cm is the largest value the one-byte code can hold, 0x99.
    if (t.type != tok::string || !metres(std::string(t.base, t.length), 9000000000ull, &cm)) return DNS_R_SYNTAX;
    b[i] = loc_prec_encode(cm);
  }
  return put_bytes(target, b, 16);
}

// ATMA: format 0 an ATM end system address (hex), format 1 E.164 ("+" and digits).
qel_result_t atma_validate(const unsigned char *p, unsigned int n) {
  // The format byte alone is not enough; at least one byte of address must follow.
  if (n < 2) return QEL_R_UNEXPECTEDEND;
  if (p[0] == 1) {
    for (unsigned int i = 1; i < n; i++)
      if (p[i] < '0' || p[i] > '9') return DNS_R_BADRDATA;
  } else if (p[0] != 0) {
    return DNS_R_BADRDATA;
  }
  return QEL_R_SUCCESS;
}

qel_result_t atma_totext(const unsigned char *p, unsigned int n, textctx *ctx) {
  // For format 0 the address prints as plain hex without a prefix; the "+" of the other format
  // tells them apart when read back.
  if (p[0] == 0) return put_hexbytes(ctx, p + 1, n - 1);
  qel_result_t r = put_str(ctx, "+");
  return r == QEL_R_SUCCESS ? put_mem(ctx, (const char *)p + 1, n - 1) : r;
}

qel_result_t atma_fromtext(textsrc *src, const dns_name_t *, qel_buffer_t *target) {
  std::string w;
  qel_result_t r = word(src, &w);
  if (r != QEL_R_SUCCESS) return r;
  // An empty word reads as a zero character here, so it takes the hex path and fails in
  // dotted_hex.
  unsigned char format = w[0] == '+' ? 1 : 0;
  if ((r = put_bytes(target, &format, 1)) != QEL_R_SUCCESS) return r;
  if (format == 0) return dotted_hex(w.data(), w.size(), target);
  std::string digits;
  for (std::size_t i = 1; i < w.size(); i++) {
    if (w[i] == '.') continue;
    if (w[i] < '0' || w[i] > '9') return DNS_R_SYNTAX;
    // E.164 digits are stored as ASCII characters with the dots dropped: "+1.23" gives 01 31 32
    // 33.
    digits.push_back(w[i]);
  }
  if (digits.empty()) return DNS_R_SYNTAX;
  return put_bytes(target, digits.data(), (unsigned int)digits.size());
}

// A6: prefix length, the (128 - length) low bits of the address in whole
// bytes, and the prefix's name when the length is not 0.
unsigned int a6_suffixlen(unsigned int prefix) { return (128 - prefix + 7) / 8; }

qel_result_t a6_validate(const unsigned char *p, unsigned int n) {
  if (n < 1) return QEL_R_UNEXPECTEDEND;
  unsigned int prefix = p[0];
  if (prefix > 128) return DNS_R_BADRDATA;
  // The length is rounded up to whole bytes: prefix 0 needs 16, prefix 60 needs (68 + 7) / 8 = 9,
  // and prefix 128 none.
  unsigned int sl = a6_suffixlen(prefix);
  if (n - 1 < sl) return QEL_R_UNEXPECTEDEND;
  // The bits above the suffix in its first byte are zero.
  if (sl > 0 && prefix % 8 != 0 && (p[1] & (0xff << (8 - prefix % 8)) & 0xff) != 0) return DNS_R_BADRDATA;
  unsigned int off = 1 + sl;
  // Prefix 0 means the whole address is present, so no name may follow.
  if (prefix == 0) return off == n ? QEL_R_SUCCESS : DNS_R_EXTRADATA;
  unsigned int l = wire_namelen(p + off, n - off);
  if (l == 0) return DNS_R_BADRDATA;
  return off + l == n ? QEL_R_SUCCESS : DNS_R_EXTRADATA;
}

qel_result_t a6_totext(const unsigned char *p, unsigned int n, textctx *ctx) {
  unsigned int prefix = p[0], sl = a6_suffixlen(prefix);
  unsigned char addr[16] = {};
  // The suffix goes to the low end of the cleared address, so the prefix bits print as zero. This
  // relies on a6_validate having limited prefix to 128.
  std::memcpy(addr + 16 - sl, p + 1, sl);
  char tmp[64];
  if (inet_ntop(AF_INET6, addr, tmp, sizeof(tmp)) == nullptr) return DNS_R_BADRDATA;
  qel_result_t r = put_uint(ctx, prefix);
  if (r == QEL_R_SUCCESS) r = put_str(ctx, " ");
  if (r == QEL_R_SUCCESS) r = put_str(ctx, tmp);
  if (r == QEL_R_SUCCESS && prefix > 0) {
    dns_name_t name;
    dns_name_init(&name, nullptr);
    qel_region_t reg = {const_cast<unsigned char *>(p + 1 + sl), n - 1 - sl};
    dns_name_fromregion(&name, &reg);
    r = put_str(ctx, " ");
    if (r == QEL_R_SUCCESS) r = put_name(ctx, &name);
  }
  return r;
}

qel_result_t a6_fromtext(textsrc *src, const dns_name_t *origin, qel_buffer_t *target) {
  std::uint64_t prefix;
  qel_result_t r = get_uint(src, 128, &prefix);
  if (r != QEL_R_SUCCESS) return r;
  std::string w;
  if ((r = word(src, &w)) != QEL_R_SUCCESS) return r;
  unsigned char addr[16];
  if (inet_pton(AF_INET6, w.c_str(), addr) != 1) return DNS_R_BADAAAA;
  unsigned int sl = a6_suffixlen((unsigned int)prefix);
  // Clears the prefix bits that share a byte with the suffix, which a6_validate requires to be
  // zero. Prefix 60 masks addr[7] with 0x0f.
  if (sl > 0 && prefix % 8 != 0) addr[16 - sl] &= (unsigned char)(0xff >> (prefix % 8));
  unsigned char pl = (unsigned char)prefix;
  if ((r = put_bytes(target, &pl, 1)) != QEL_R_SUCCESS) return r;
  if ((r = put_bytes(target, addr + 16 - sl, sl)) != QEL_R_SUCCESS) return r;
  if (prefix == 0) return QEL_R_SUCCESS;
  return get_name(src, origin, target);
}

// AMTRELAY: precedence, discovery bit and relay type in one byte, relay.
qel_result_t amtrelay_relaylen(const unsigned char *p, unsigned int n, unsigned int *len) {
  if (n < 2) return QEL_R_UNEXPECTEDEND;
  qel_result_t r = QEL_R_SUCCESS;
  if ((p[1] & 0x7f) > 3)
    *len = n - 2;  // types not known yet carry their relay as opaque bytes
  else
    r = gateway_len(p[1] & 0x7f, p + 2, n - 2, len);
  if (r != QEL_R_SUCCESS) return r;
  // The relay is the last field, so it must fill the data exactly.
  return n - 2 == *len ? QEL_R_SUCCESS : DNS_R_EXTRADATA;
}

qel_result_t amtrelay_validate(const unsigned char *p, unsigned int n) {
  unsigned int len;
  return amtrelay_relaylen(p, n, &len);
}

qel_result_t amtrelay_totext(const unsigned char *p, unsigned int n, textctx *ctx) {
  char tmp[32];
  unsigned int type = p[1] & 0x7f;
  std::snprintf(tmp, sizeof(tmp), "%u %u %u", p[0], p[1] >> 7, type);
  qel_result_t r = put_str(ctx, tmp);
  // An unknown type with an empty relay ends here, without a trailing space.
  if (r != QEL_R_SUCCESS || (type > 3 && n == 2)) return r;
  if ((r = put_str(ctx, " ")) != QEL_R_SUCCESS) return r;
  return type > 3 ? put_hexbytes(ctx, p + 2, n - 2) : put_gateway(ctx, type, p + 2, n - 2);
}

qel_result_t amtrelay_fromtext(textsrc *src, const dns_name_t *origin, qel_buffer_t *target) {
  std::uint64_t prec, dbit, type;
  qel_result_t r = get_uint(src, 255, &prec);
  if (r == QEL_R_SUCCESS) r = get_uint(src, 1, &dbit);
  if (r == QEL_R_SUCCESS) r = get_uint(src, 127, &type);
  if (r != QEL_R_SUCCESS) return r;
  // The discovery bit is the top bit of the type byte: 1 with type 2 gives 0x82.
  unsigned char hdr[2] = {(unsigned char)prec, (unsigned char)(dbit << 7 | type)};
  if ((r = put_bytes(target, hdr, 2)) != QEL_R_SUCCESS) return r;
  if (type == 0) {
    // No relay: it may be left out as well as written ".".
    token t;
    if ((r = get_token(src, &t, true)) != QEL_R_SUCCESS) return r;
    // The token is put back either way: an eol for the caller, anything else for get_gateway,
    // which then accepts only ".".
    src->unget();
    if (t.type == tok::eol || t.type == tok::eof) return QEL_R_SUCCESS;
  }
  return get_gateway(src, (unsigned int)type, origin, target);  // unknown types: the generic form only
}

}  // namespace

const special nsap_ops = {nsap_validate, nsap_totext, nsap_fromtext};
const special loc_ops = {loc_validate, loc_totext, loc_fromtext};
const special atma_ops = {atma_validate, atma_totext, atma_fromtext};
const special a6_ops = {a6_validate, a6_totext, a6_fromtext};
const special amtrelay_ops = {amtrelay_validate, amtrelay_totext, amtrelay_fromtext};

}  // namespace dns_rd

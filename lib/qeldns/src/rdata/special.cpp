// The record types that a list of fields cannot describe: WKS (port bitmap
// with protocol names), APL (prefix items), IPSECKEY (gateway by type), HIP
// (lengths ahead of their data, then servers) and OPT (options).
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <qel/base64.h>
#include <qel/hex.h>

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "rdata_p.h"

namespace dns_rd {
namespace {

// Both bytes are promoted to int before the shift, so nothing is lost: 01 02 gives 258. The caller
// must have two bytes available.
std::uint16_t get16(const unsigned char *p) { return (std::uint16_t)((p[0] << 8) | p[1]); }

// p must hold 4 bytes for AF_INET or 16 for AF_INET6. The buffer has room for the longest IPv6
// text and its terminator.
qel_result_t put_addr(textctx *ctx, int family, const unsigned char *p) {
  char tmp[64];
  if (inet_ntop(family, p, tmp, sizeof(tmp)) == nullptr) return DNS_R_BADRDATA;
  return put_str(ctx, tmp);
}

// Tokens carry a length and no terminator, while inet_pton, strcasecmp and strtoul need a C
// string, hence the copy. A quoted string is a syntax error, and so is a token of size characters
// or more: a 64-byte buffer takes at most 63.
qel_result_t token_cstr(textsrc *src, char *out, unsigned int size) {
  token t;
  qel_result_t r = get_token(src, &t, false);
  if (r != QEL_R_SUCCESS) return r;
  if (t.type != tok::string || t.length >= size) return DNS_R_SYNTAX;
  std::memcpy(out, t.base, t.length);
  out[t.length] = '\0';
  return QEL_R_SUCCESS;
}

// WKS.
struct service {
  const char *name;
  unsigned int port;
};
// Names accepted for ports in WKS text. wks_totext prints numbers only, so a name read here comes
// back as its port.
constexpr service services[] = {{"ftp-data", 20}, {"ftp", 21},     {"ssh", 22},   {"telnet", 23},
                                {"smtp", 25},     {"domain", 53},  {"http", 80},  {"pop3", 110},
                                {"ntp", 123},     {"imap", 143},   {"snmp", 161}, {"https", 443}};

qel_result_t wks_validate(const unsigned char *p, unsigned int n) {
  (void)p;
  // Four address bytes and the protocol byte are required; the bitmap after them may be empty. It
  // may not pass 8192 bytes, since 8192 * 8 covers the 65536 ports.
  if (n < 5) return QEL_R_UNEXPECTEDEND;
  if (n - 5 > 8192) return DNS_R_EXTRADATA;
  return QEL_R_SUCCESS;
}

// Reads p[0] to p[4] without a length check, so the data must have passed wks_validate.
qel_result_t wks_totext(const unsigned char *p, unsigned int n, textctx *ctx) {
  qel_result_t r = put_addr(ctx, AF_INET, p);
  if (r == QEL_R_SUCCESS) r = put_str(ctx, " ");
  if (r == QEL_R_SUCCESS) r = put_uint(ctx, p[4]);
  for (unsigned int i = 5; i < n && r == QEL_R_SUCCESS; i++)
    for (unsigned int b = 0; b < 8 && r == QEL_R_SUCCESS; b++)
      if (p[i] & (0x80 >> b)) {
        r = put_str(ctx, " ");
        // The highest bit of a byte is its lowest port. Bitmap byte 3 is at i = 8, and its bit
        // 0x40 is b = 1, so the port is (8 - 5) * 8 + 1 = 25.
        if (r == QEL_R_SUCCESS) r = put_uint(ctx, (i - 5) * 8 + b);
      }
  return r;
}

// Collects the ports in a bitmap first and writes to target only after the last token has been
// read, so a syntax error leaves no partial record there. Ports may come in any order and may
// repeat.
qel_result_t wks_fromtext(textsrc *src, const dns_name_t *, qel_buffer_t *target) {
  char tmp[64];
  qel_result_t r = token_cstr(src, tmp, sizeof(tmp));
  if (r != QEL_R_SUCCESS) return r;
  unsigned char addr[4];
  if (inet_pton(AF_INET, tmp, addr) != 1) return DNS_R_BADDOTTEDQUAD;
  if ((r = token_cstr(src, tmp, sizeof(tmp))) != QEL_R_SUCCESS) return r;
  unsigned int proto;
  if (strcasecmp(tmp, "tcp") == 0)
    proto = 6;
  else if (strcasecmp(tmp, "udp") == 0)
    proto = 17;
  else {
    char *end;
    unsigned long v = std::strtoul(tmp, &end, 10);
    // The end pointer rejects trailing characters such as "6x", the test of tmp[0] rejects an
    // empty token, and the limit keeps the value within the one protocol byte.
    if (*end != '\0' || tmp[0] == '\0' || v > 255) return DNS_R_SYNTAX;
    proto = (unsigned int)v;
  }
  // One bitmap per thread keeps 8 KB off the stack. It holds the bits of the previous call, so it
  // must be cleared before use.
  thread_local unsigned char bm[8192];
  unsigned char *bits = bm;
  std::memset(bits, 0, 8192);
  // Stays -1 when no port is given, which makes the length written at the end 0.
  int maxbyte = -1;
  for (;;) {
    token t;
    if ((r = get_token(src, &t, true)) != QEL_R_SUCCESS) return r;
    if (t.type == tok::eol || t.type == tok::eof) {
      // The end of the line is put back, so that whoever drives the parse still finds it.
      src->unget();
      break;
    }
    if (t.type != tok::string || t.length >= sizeof(tmp)) return DNS_R_SYNTAX;
    std::memcpy(tmp, t.base, t.length);
    tmp[t.length] = '\0';
    // -1 means that no service name matched; only then is the token tried as a number.
    long port = -1;
    for (auto &s : services)
      if (strcasecmp(s.name, tmp) == 0) port = (long)s.port;
    if (port < 0) {
      char *end;
      unsigned long v = std::strtoul(tmp, &end, 10);
      if (*end != '\0' || tmp[0] == '\0' || v > 65535) return DNS_R_SYNTAX;
      port = (long)v;
    }
    // Port 25 sets 0x80 >> 1 = 0x40 in byte 3. The limit of 65535 keeps the index at 8191 or
    // below.
    bits[port / 8] |= (unsigned char)(0x80 >> (port % 8));
    if (port / 8 > maxbyte) maxbyte = (int)(port / 8);
  }
  unsigned char pb = (unsigned char)proto;
  if ((r = put_bytes(target, addr, 4)) != QEL_R_SUCCESS) return r;
  if ((r = put_bytes(target, &pb, 1)) != QEL_R_SUCCESS) return r;
  // Trailing zero bytes are left out: with 25 as the highest port, 4 bitmap bytes are written.
  return put_bytes(target, bits, (unsigned int)(maxbyte + 1));
}

// APL.
qel_result_t apl_validate(const unsigned char *p, unsigned int n) {
  // Walks the items one by one: two bytes of family, one of prefix length, then one with the
  // negation flag in its top bit and the address length in the other seven. Empty data is a valid,
  // empty list.
  unsigned int off = 0;
  while (off < n) {
    if (n - off < 4) return QEL_R_UNEXPECTEDEND;
    unsigned int family = get16(p + off), prefix = p[off + 2], len = p[off + 3] & 0x7f;
    if (family == 1) {
      if (prefix > 32 || len > 4) return DNS_R_BADRDATA;
    } else if (family == 2) {
      if (prefix > 128 || len > 16) return DNS_R_BADRDATA;
    } else {
      return DNS_R_BADRDATA;
    }
    // off + 4 is known not to pass n here, so the unsigned subtraction cannot wrap. The same check
    // lets off land on n at most.
    if (n - off - 4 < len) return QEL_R_UNEXPECTEDEND;
    off += 4 + len;
  }
  return QEL_R_SUCCESS;
}

// Needs data that apl_validate accepted: its limit of 16 on len keeps the copy below inside addr,
// and its check of the family makes "not 1" mean IPv6.
qel_result_t apl_totext(const unsigned char *p, unsigned int n, textctx *ctx) {
  unsigned int off = 0;
  qel_result_t r = QEL_R_SUCCESS;
  bool first = true;
  while (off < n && r == QEL_R_SUCCESS) {
    unsigned int family = get16(p + off), prefix = p[off + 2], len = p[off + 3] & 0x7f;
    bool neg = (p[off + 3] & 0x80) != 0;
    unsigned char addr[16] = {0};
    std::memcpy(addr, p + off + 4, len);
    char tmp[80], a[64];
    inet_ntop(family == 1 ? AF_INET : AF_INET6, addr, a, sizeof(a));
    std::snprintf(tmp, sizeof(tmp), "%s%s%u:%s/%u", first ? "" : " ", neg ? "!" : "", family, a,
                  prefix);
    r = put_str(ctx, tmp);
    first = false;
    off += 4 + len;
  }
  return r;
}

// Each item is appended as soon as it is parsed, so after an error target may already hold the
// earlier ones.
qel_result_t apl_fromtext(textsrc *src, const dns_name_t *, qel_buffer_t *target) {
  for (;;) {
    token t;
    qel_result_t r = get_token(src, &t, true);
    if (r != QEL_R_SUCCESS) return r;
    if (t.type == tok::eol || t.type == tok::eof) {
      src->unget();
      return QEL_R_SUCCESS;
    }
    if (t.type != tok::string || t.length >= 80) return DNS_R_SYNTAX;
    char tmp[80];
    std::memcpy(tmp, t.base, t.length);
    tmp[t.length] = '\0';
    char *s = tmp;
    bool neg = false;
    if (*s == '!') {
      neg = true;
      s++;
    }
    // The first colon ends the family, and later ones belong to the address: "2:2001:db8::/32"
    // splits into "2", "2001:db8::" and "32".
    char *colon = std::strchr(s, ':');
    char *slash = colon ? std::strchr(colon, '/') : nullptr;
    if (colon == nullptr || slash == nullptr) return DNS_R_SYNTAX;
    *colon = *slash = '\0';
    unsigned int family;
    if (std::strcmp(s, "1") == 0)
      family = 1;
    else if (std::strcmp(s, "2") == 0)
      family = 2;
    else
      return DNS_R_SYNTAX;
    unsigned char addr[16];
    if (inet_pton(family == 1 ? AF_INET : AF_INET6, colon + 1, addr) != 1) return DNS_R_SYNTAX;
    char *end;
    unsigned long prefix = std::strtoul(slash + 1, &end, 10);
    if (*end != '\0' || slash[1] == '\0' || prefix > (family == 1 ? 32u : 128u)) return DNS_R_SYNTAX;
    unsigned int len = family == 1 ? 4 : 16;
    while (len > 0 && addr[len - 1] == 0) len--;
    unsigned char hdr[4] = {0, (unsigned char)family, (unsigned char)prefix,
                            (unsigned char)(len | (neg ? 0x80 : 0))};
    if ((r = put_bytes(target, hdr, 4)) != QEL_R_SUCCESS) return r;
    if ((r = put_bytes(target, addr, len)) != QEL_R_SUCCESS) return r;
  }
}

// IPSECKEY.
qel_result_t ipseckey_gwlen(const unsigned char *p, unsigned int n, unsigned int *len) {
  // Precedence, gateway type and algorithm take the first three bytes; the gateway's length
  // follows from the type in p[1].
  if (n < 3) return QEL_R_UNEXPECTEDEND;
  return gateway_len(p[1], p + 3, n - 3, len);
}

qel_result_t ipseckey_validate(const unsigned char *p, unsigned int n) {
  unsigned int gl;
  // Whatever follows the gateway is the key, which is not checked and may be empty.
  return ipseckey_gwlen(p, n, &gl);
}

qel_result_t ipseckey_totext(const unsigned char *p, unsigned int n, textctx *ctx) {
  unsigned int gl;
  qel_result_t r = ipseckey_gwlen(p, n, &gl);
  if (r != QEL_R_SUCCESS) return r;
  char tmp[32];
  std::snprintf(tmp, sizeof(tmp), "%u %u %u ", p[0], p[1], p[2]);
  if ((r = put_str(ctx, tmp)) != QEL_R_SUCCESS) return r;
  r = put_gateway(ctx, p[1], p + 3, gl);
  // With an IPv4 gateway the key starts at 3 + 4 = 7. If nothing is left there, the separator is
  // left out too.
  unsigned int off = 3 + gl;
  if (r == QEL_R_SUCCESS && off < n) {
    r = put_str(ctx, " ");
    if (r == QEL_R_SUCCESS) r = put_b64(ctx, p + off, n - off);
  }
  return r;
}

// get_uint lets gateway types up to 255 through; get_gateway then refuses those above 3, when the
// header is already in target.
qel_result_t ipseckey_fromtext(textsrc *src, const dns_name_t *origin, qel_buffer_t *target) {
  std::uint64_t prec, gwtype, alg;
  qel_result_t r;
  if ((r = get_uint(src, 255, &prec)) != QEL_R_SUCCESS) return r;
  if ((r = get_uint(src, 255, &gwtype)) != QEL_R_SUCCESS) return r;
  if ((r = get_uint(src, 255, &alg)) != QEL_R_SUCCESS) return r;
  unsigned char hdr[3] = {(unsigned char)prec, (unsigned char)gwtype, (unsigned char)alg};
  if ((r = put_bytes(target, hdr, 3)) != QEL_R_SUCCESS) return r;
  if ((r = get_gateway(src, (unsigned int)gwtype, origin, target)) != QEL_R_SUCCESS) return r;
  return get_b64_rest(src, target, true);
}

// HIP: hit length, pk algorithm, pk length, HIT, public key, servers.
qel_result_t hip_validate(const unsigned char *p, unsigned int n) {
  if (n < 4) return QEL_R_UNEXPECTEDEND;
  unsigned int hl = p[0], pl = get16(p + 2);
  if (hl == 0) return DNS_R_BADRDATA;
  // The sum is at most 255 + 65535, so it cannot overflow, and n - 4 cannot wrap after the first
  // check.
  if (n - 4 < hl + pl) return QEL_R_UNEXPECTEDEND;
  unsigned int off = 4 + hl + pl;
  // The rest must be whole names back to back; no servers at all is fine.
  while (off < n) {
    unsigned int l = wire_namelen(p + off, n - off);
    if (l == 0) return DNS_R_BADRDATA;
    off += l;
  }
  return QEL_R_SUCCESS;
}

// Uses both lengths and the server names unchecked, so hip_validate must have passed on the data.
qel_result_t hip_totext(const unsigned char *p, unsigned int n, textctx *ctx) {
  unsigned int hl = p[0], pl = get16(p + 2);
  qel_result_t r = put_uint(ctx, p[1]);
  if (r == QEL_R_SUCCESS) r = put_str(ctx, " ");
  qel_region_t hit = {const_cast<unsigned char *>(p + 4), hl};
  if (r == QEL_R_SUCCESS) r = qel_hex_totext(&hit, 0, "", ctx->target);
  if (r == QEL_R_SUCCESS) r = put_str(ctx, " ");
  if (r == QEL_R_SUCCESS) r = put_b64(ctx, p + 4 + hl, pl);
  unsigned int off = 4 + hl + pl;
  while (off < n && r == QEL_R_SUCCESS) {
    dns_name_t name;
    dns_name_init(&name, nullptr);
    // The region runs to the end of the data, not of the name; name.length then tells where the
    // next server starts.
    qel_region_t reg = {const_cast<unsigned char *>(p + off), n - off};
    dns_name_fromregion(&name, &reg);
    r = put_str(ctx, " ");
    if (r == QEL_R_SUCCESS) r = dns_name_totext(&name, false, ctx->target);
    off += name.length;
  }
  return r;
}

qel_result_t hip_fromtext(textsrc *src, const dns_name_t *origin, qel_buffer_t *target) {
  std::uint64_t alg;
  qel_result_t r = get_uint(src, 255, &alg);
  if (r != QEL_R_SUCCESS) return r;
  // Target may hold earlier data, so the header's place is kept as an offset for filling in the
  // lengths later.
  unsigned int start = target->used;
  // Both lengths are zero for now, as they are known only once the HIT and the key have been
  // decoded.
  unsigned char hdr[4] = {0, (unsigned char)alg, 0, 0};
  if ((r = put_bytes(target, hdr, 4)) != QEL_R_SUCCESS) return r;
  token t;
  if ((r = get_token(src, &t, false)) != QEL_R_SUCCESS) return r;
  qel_region_t reg = {(unsigned char *)t.base, t.length};
  if (t.type != tok::string || t.length % 2 != 0) return QEL_R_BADHEX;
  if ((r = qel_hex_decoderegion(&reg, target)) != QEL_R_SUCCESS) return r;
  // Measured from what the decoder wrote: 32 hex digits give 16. It must fit the one-byte length
  // field, and an empty HIT is refused as in hip_validate.
  unsigned int hl = target->used - start - 4;
  if (hl == 0 || hl > 255) return DNS_R_SYNTAX;
  if ((r = get_token(src, &t, false)) != QEL_R_SUCCESS) return r;
  reg = {(unsigned char *)t.base, t.length};
  unsigned int before = target->used;
  if ((r = qel_base64_decoderegion(&reg, target)) != QEL_R_SUCCESS) return r;
  unsigned int pl = target->used - before;
  if (pl > 65535) return DNS_R_SYNTAX;
  unsigned char *b = qel_buffer_base(target) + start;
  b[0] = (unsigned char)hl;
  b[2] = (unsigned char)(pl >> 8);
  b[3] = (unsigned char)pl;
  for (;;) {
    if ((r = get_token(src, &t, true)) != QEL_R_SUCCESS) return r;
    // The token is only peeked at: an end of line stays for the caller, and a server name is read
    // again by get_name.
    src->unget();
    if (t.type == tok::eol || t.type == tok::eof) return QEL_R_SUCCESS;
    if ((r = get_name(src, origin, target)) != QEL_R_SUCCESS) return r;
  }
}

// OPT: code, length, data.
qel_result_t opt_validate(const unsigned char *p, unsigned int n) {
  unsigned int off = 0;
  while (off < n) {
    if (n - off < 4) return DNS_R_BADOPT;
    unsigned int len = get16(p + off + 2);
    if (n - off - 4 < len) return DNS_R_BADOPT;
    off += 4 + len;
  }
  return QEL_R_SUCCESS;
}

qel_result_t opt_totext(const unsigned char *p, unsigned int n, textctx *ctx) {
  // Options are printed in the generic form, a byte count and hex: four zero bytes give "\# 4
  // 00000000", and empty data gives "\# 0".
  qel_result_t r = put_str(ctx, "\\# ");
  if (r == QEL_R_SUCCESS) r = put_uint(ctx, n);
  if (r == QEL_R_SUCCESS && n > 0) {
    r = put_str(ctx, " ");
    qel_region_t reg = {const_cast<unsigned char *>(p), n};
    if (r == QEL_R_SUCCESS) r = qel_hex_totext(&reg, 0, "", ctx->target);
  }
  return r;
}

}  // namespace

// Gives the gateway's size within the n bytes at p. More bytes may follow it, so a caller that
// allows none must compare the lengths itself.
qel_result_t gateway_len(unsigned int type, const unsigned char *p, unsigned int n, unsigned int *len) {
  switch (type) {
    case 0:
      *len = 0;
      return QEL_R_SUCCESS;
    case 1:
      *len = 4;
      break;
    case 2:
      *len = 16;
      break;
    case 3:
      *len = wire_namelen(p, n);
      return *len == 0 ? DNS_R_BADRDATA : QEL_R_SUCCESS;
    default:
      return DNS_R_BADRDATA;
  }
  // Reached by the two address types only; a name has had its bounds checked by wire_namelen.
  return n < *len ? QEL_R_UNEXPECTEDEND : QEL_R_SUCCESS;
}

qel_result_t put_gateway(textctx *ctx, unsigned int type, const unsigned char *p, unsigned int len) {
  switch (type) {
    case 0:
      return put_str(ctx, ".");
    case 1:
      return put_addr(ctx, AF_INET, p);
    case 2:
      return put_addr(ctx, AF_INET6, p);
    // Any type other than 0, 1 and 2 is printed as a name, so callers must keep types above 3
    // away. The length matters here only.
    default: {
      dns_name_t name;
      dns_name_init(&name, nullptr);
      qel_region_t reg = {const_cast<unsigned char *>(p), len};
      dns_name_fromregion(&name, &reg);
      return dns_name_totext(&name, false, ctx->target);
    }
  }
}

qel_result_t get_gateway(textsrc *src, unsigned int type, const dns_name_t *origin, qel_buffer_t *target) {
  char tmp[64];
  unsigned char addr[16];
  qel_result_t r;
  switch (type) {
    // The "." has to be present in the text but adds nothing to the data.
    case 0: {
      token t;
      if ((r = get_token(src, &t, false)) != QEL_R_SUCCESS) return r;
      return t.type == tok::string && t.length == 1 && t.base[0] == '.' ? QEL_R_SUCCESS : DNS_R_SYNTAX;
    }
    case 1:
    case 2:
      if ((r = token_cstr(src, tmp, sizeof(tmp))) != QEL_R_SUCCESS) return r;
      if (inet_pton(type == 1 ? AF_INET : AF_INET6, tmp, addr) != 1)
        return type == 1 ? DNS_R_BADDOTTEDQUAD : DNS_R_BADAAAA;
      return put_bytes(target, addr, type == 1 ? 4 : 16);
    case 3:
      return get_name(src, origin, target);
    default:
      return DNS_R_SYNTAX;
  }
}

const special wks_ops = {wks_validate, wks_totext, wks_fromtext};
const special apl_ops = {apl_validate, apl_totext, apl_fromtext};
const special ipseckey_ops = {ipseckey_validate, ipseckey_totext, ipseckey_fromtext};
const special hip_ops = {hip_validate, hip_totext, hip_fromtext};
// OPT has no text parser, so the pointer must be tested before a call through it.
const special opt_ops = {opt_validate, opt_totext, nullptr};

}  // namespace dns_rd

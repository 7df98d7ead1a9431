// Record data as presentation text, both ways, driven by the type table.
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/rcode.h>
#include <dns/result.h>
#include <dns/secalg.h>
#include <dns/time.h>
#include <dns/ttl.h>
#include <qel/base32.h>
#include <qel/base64.h>
#include <qel/hex.h>
#include <qel/lex.h>

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "rdata/rdata_p.h"
#include "rdata/textlex.h"

namespace dns_rd {
// A null result means the table has no entry for the type in this class. Output then falls back to
// the generic \# form, and input accepts nothing but that form.
const typeinfo *find_for(dns_rdataclass_t rdclass, dns_rdatatype_t type);
// Octets taken by field f at p when n octets are left, with malformed data reported through r.
// Callers walk a record by adding the result to their offset, and must look at r before reading
// the field, because put_field does no bounds checks of its own.
unsigned int field_len(const field &f, const unsigned char *p, unsigned int n, bool last,
                       qel_result_t *r);
qel_result_t check_bitmap(const unsigned char *p, unsigned int n);
}  // namespace dns_rd

using namespace dns_rd;

namespace dns_rd {

// All or nothing: the space is tested before anything is copied, so a failed call leaves the
// target as it was. The text carries no terminator, since the buffer keeps its own length.
qel_result_t put_mem(textctx *ctx, const char *s, unsigned int n) {
  if (qel_buffer_availablelength(ctx->target) < n) return QEL_R_NOSPACE;
  qel_buffer_putmem(ctx->target, s, n);
  return QEL_R_SUCCESS;
}

qel_result_t put_str(textctx *ctx, const char *s) {
  return put_mem(ctx, s, (unsigned int)std::strlen(s));
}

// The space goes in front of an item rather than after it, so a record has neither a leading nor a
// trailing blank and an item that prints nothing leaves no gap. The state lives in ctx->first,
// which starts true and which soa_multiline sets again after each line break.
qel_result_t put_sep(textctx *ctx) {
  if (ctx->first) {
    ctx->first = false;
    return QEL_R_SUCCESS;
  }
  return put_mem(ctx, " ", 1);
}

qel_result_t put_uint(textctx *ctx, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its error
  // code needs no test.
  char tmp[24];
  char *end = std::to_chars(tmp, tmp + sizeof(tmp), v).ptr;
  return put_mem(ctx, tmp, (unsigned int)(end - tmp));
}

// Shortens absolute names against the origin when one is given. The origin itself becomes @, and a
// name below it keeps just the labels in front: a name of 4 labels under an origin of 3 is cut to
// its first 1. Names outside the origin, and all names when origin is null, are written in full.
qel_result_t put_name(textctx *ctx, const dns_name_t *name) {
  if (ctx->origin != nullptr && dns_name_isabsolute(name)) {
    int order;
    unsigned int nl;
    dns_namereln_t rel = dns_name_fullcompare(name, ctx->origin, &order, &nl);
    if (rel == dns_namereln_equal) return put_mem(ctx, "@", 1);
    if (rel == dns_namereln_subdomain) {
      dns_name_t prefix;
      dns_name_init(&prefix, nullptr);
      dns_name_getlabelsequence(name, 0, name->labels - ctx->origin->labels, &prefix);
      return dns_name_totext(&prefix, false, ctx->target);
    }
  }
  return dns_name_totext(name, false, ctx->target);
}

// Escapes n octets for the text form. Control and non-ASCII octets become a backslash and three
// decimal digits, so octet 9 gives \009 and 128 gives \128. Without quotes a space, semicolon or
// parenthesis would end the word or change its meaning, so those are written as numbers too.
// Output may be partial when space runs out; dns_rdata_tofmttext rewinds it.
qel_result_t put_qstring(textctx *ctx, const unsigned char *p, unsigned int n, bool quote) {
  char tmp[8];
  if (quote && put_mem(ctx, "\"", 1) != QEL_R_SUCCESS) return QEL_R_NOSPACE;
  for (unsigned int i = 0; i < n; i++) {
    unsigned char c = p[i];
    qel_result_t r;
    if (c < 0x20 || c >= 0x7f || (!quote && (c == ' ' || c == ';' || c == '(' || c == ')'))) {
      std::snprintf(tmp, sizeof(tmp), "\\%03u", c);
      r = put_mem(ctx, tmp, 4);
    } else if (c == '"' || c == '\\') {
      tmp[0] = '\\';
      tmp[1] = (char)c;
      r = put_mem(ctx, tmp, 2);
    } else {
      tmp[0] = (char)c;
      r = put_mem(ctx, tmp, 1);
    }
    if (r != QEL_R_SUCCESS) return r;
  }
  if (quote) return put_mem(ctx, "\"", 1);
  return QEL_R_SUCCESS;
}

// Long binary data: one word, or chunks of the split width in the multi-line form.
static qel_result_t put_encoded(textctx *ctx, const unsigned char *p, unsigned int n, bool hex) {
  qel_region_t reg = {const_cast<unsigned char *>(p), n};
  bool multi = (ctx->flags & DNS_STYLEFLAG_MULTILINE) != 0;
  bool split = multi || (ctx->flags & DNS_STYLEFLAG_SPLIT) != 0;
  // A split width of 0 turns chunking off even in the multi-line form. Plain dns_rdata_totext
  // passes zero for both flags and width, so it gets one unbroken word.
  if (!split || ctx->split == 0) {
    if (hex) return qel_hex_totext(&reg, 0, "", ctx->target);
    return qel_base64_totext(&reg, 0, "", ctx->target);
  }
  int words = (int)ctx->split;
  // Chunks are parted by the line break in the multi-line form and by a space otherwise. Reading
  // joins the words again in rest_words, so both layouts give the same data.
  const char *brk = multi ? ctx->linebreak : " ";
  if (hex) return qel_hex_totext(&reg, words, brk, ctx->target);
  return qel_base64_totext(&reg, words, brk, ctx->target);
}

qel_result_t put_b64(textctx *ctx, const unsigned char *p, unsigned int n) {
  return put_encoded(ctx, p, n, false);
}
qel_result_t put_hex(textctx *ctx, const unsigned char *p, unsigned int n) {
  return put_encoded(ctx, p, n, true);
}

// Reads one token and settles who deals with the end of the line. If an end is not acceptable, the
// token is handed back and the caller gets QEL_R_UNEXPECTEDEND. If eol_ok is set, the end token
// stays consumed, and a caller that leaves the end to others must unget it, as the string and type
// list loops do.
qel_result_t get_token(textsrc *src, token *t, bool eol_ok) {
  qel_result_t r = src->next(t);
  if (r != QEL_R_SUCCESS) return r;
  if (t->type == tok::eol || t->type == tok::eof) {
    if (eol_ok) return QEL_R_SUCCESS;
    src->unget();
    return QEL_R_UNEXPECTEDEND;
  }
  return QEL_R_SUCCESS;
}

// Plain decimal only: quoted tokens, signs and empty text are refused, and leading zeros count
// towards the 20 characters. The limit is tested before each multiplication, so x cannot overflow.
// With max 255 and x at 25, a digit 6 gives (255 - 6) / 10 = 24, which is below 25, hence a range
// error; a digit 5 gives 25 and passes. *v is set on success only.
qel_result_t parse_number(const token &t, std::uint64_t max, std::uint64_t *v) {
  if (t.type != tok::string || t.length == 0 || t.length > 20) return QEL_R_BADNUMBER;
  std::uint64_t x = 0;
  for (unsigned int i = 0; i < t.length; i++) {
    char c = t.base[i];
    if (c < '0' || c > '9') return QEL_R_BADNUMBER;
    // A digit above a small maximum would wrap the subtraction below.
    if ((unsigned)(c - '0') > max || x > (max - (unsigned)(c - '0')) / 10) return QEL_R_RANGE;
    x = x * 10 + (unsigned)(c - '0');
  }
  *v = x;
  return QEL_R_SUCCESS;
}

qel_result_t get_uint(textsrc *src, std::uint64_t max, std::uint64_t *v) {
  token t;
  qel_result_t r = get_token(src, &t, false);
  if (r != QEL_R_SUCCESS) return r;
  return parse_number(t, max, v);
}

qel_result_t put_bytes(qel_buffer_t *target, const void *p, unsigned int n) {
  if (qel_buffer_availablelength(target) < n) return QEL_R_NOSPACE;
  qel_buffer_putmem(target, p, n);
  return QEL_R_SUCCESS;
}

static qel_result_t name_from_token(const token &t, const dns_name_t *origin, unsigned int opts,
                                    qel_buffer_t *target) {
  if (t.type != tok::string) return DNS_R_SYNTAX;
  dns_name_t name;
  dns_name_init(&name, nullptr);
  // A lone @ stands for the origin, whose wire form is copied as it is. This comes before name
  // parsing and skips the downcase option, so the origin keeps its own case.
  if (t.length == 1 && t.base[0] == '@') {
    if (origin == nullptr) return DNS_R_SYNTAX;
    return put_bytes(target, origin->ndata, origin->length);
  }
  qel_buffer_t src;
  // The name parser reads from a buffer, so the token is wrapped in one without copying. The add
  // marks the whole token as filled; without it the buffer would look empty.
  qel_buffer_init(&src, (void *)t.base, t.length);
  qel_buffer_add(&src, t.length);
  qel_result_t r = dns_name_fromtext(&name, &src, origin, opts & DNS_NAME_DOWNCASE, target);
  if (r != QEL_R_SUCCESS) return r;
  if (!dns_name_isabsolute(&name)) {
    // A relative name without an origin cannot be stored as data.
    target->used -= name.length;
    return DNS_R_SYNTAX;
  }
  return QEL_R_SUCCESS;
}

// Passes 0 for the options, so a name read this way is not put into lower case, unlike name fields
// in parse_field, which hand on the caller's options.
qel_result_t get_name(textsrc *src, const dns_name_t *origin, qel_buffer_t *target) {
  token t;
  qel_result_t r = get_token(src, &t, false);
  if (r != QEL_R_SUCCESS) return r;
  return name_from_token(t, origin, 0, target);
}

// Decoded character-string (escapes "\X" and "\DDD") into out, which has
// room for max bytes; *len is its length.
static qel_result_t unescape(const token &t, unsigned char *out, unsigned int max, unsigned int *len) {
  const char *p = t.base, *end = t.base + t.length;
  unsigned int n = 0;
  while (p < end) {
    // Most text has no escape: copy up to the next one at once.
    const char *bs = static_cast<const char *>(std::memchr(p, '\\', (std::size_t)(end - p)));
    const char *stop = bs != nullptr ? bs : end;
    unsigned int run = (unsigned int)(stop - p);
    // n never exceeds max, so the subtraction cannot wrap. Testing the whole run first means
    // nothing of an overlong run is copied.
    if (run > max - n) return DNS_R_TEXTTOOLONG;
    std::memcpy(out + n, p, run);
    n += run;
    p = stop;
    if (p == end) break;
    p++;  // the backslash
    unsigned char c;
    if (p >= end) return DNS_R_SYNTAX;
    // A digit after the backslash commits to exactly three digits with a value up to 255: \065
    // gives octet 65, while \65 at the end of the text and \256 are syntax errors. Another
    // character after the backslash stands for itself, which is how a quote or a backslash is
    // written.
    if (*p >= '0' && *p <= '9') {
      if (end - p < 3) return DNS_R_SYNTAX;
      unsigned int v = 0;
      for (int i = 0; i < 3; i++) {
        if (p[i] < '0' || p[i] > '9') return DNS_R_SYNTAX;
        v = v * 10 + (unsigned)(p[i] - '0');
      }
      if (v > 255) return DNS_R_SYNTAX;
      c = (unsigned char)v;
      p += 3;
    } else {
      c = (unsigned char)*p++;
    }
    // The run test above covers unescaped text only, so the single octet made by an escape needs
    // its own check.
    if (n >= max) return DNS_R_TEXTTOOLONG;
    out[n++] = c;
  }
  *len = n;
  return QEL_R_SUCCESS;
}

// The rest of the record's tokens concatenated (base64 or hex words).
static qel_result_t rest_words(textsrc *src, std::string *out) {
  // Joining before decoding lets the input be broken at any point, even in the middle of a base64
  // group or a hex pair. Quoted words are refused.
  out->clear();
  for (;;) {
    token t;
    qel_result_t r = src->next(&t);
    if (r != QEL_R_SUCCESS) return r;
    if (t.type == tok::eol || t.type == tok::eof) {
      // The end token is given back because expect_eol, which runs after the last field, has to
      // find it.
      src->unget();
      return QEL_R_SUCCESS;
    }
    if (t.type != tok::string) return DNS_R_SYNTAX;
    out->append(t.base, t.length);
  }
}

static qel_result_t decode(const std::string &s, bool hex, qel_buffer_t *target) {
  qel_region_t reg = {(unsigned char *)s.data(), (unsigned int)s.size()};
  if (hex) {
    // An odd count of hex digits is refused before the decoder runs, so nothing has been written
    // to the target in that case.
    if (s.size() % 2 != 0) return QEL_R_BADHEX;
    return qel_hex_decoderegion(&reg, target);
  }
  return qel_base64_decoderegion(&reg, target);
}

// With allow_empty the field may be missing altogether and then adds no octets. Without it, a line
// that ends here is an error.
qel_result_t get_b64_rest(textsrc *src, qel_buffer_t *target, bool allow_empty) {
  std::string s;
  qel_result_t r = rest_words(src, &s);
  if (r != QEL_R_SUCCESS) return r;
  if (s.empty()) return allow_empty ? QEL_R_SUCCESS : QEL_R_UNEXPECTEDEND;
  return decode(s, false, target);
}

}  // namespace dns_rd

namespace {

std::uint16_t get16(const unsigned char *p) { return (std::uint16_t)((p[0] << 8) | p[1]); }

// Key tag over the whole key data: the octets are summed as big-endian 16-bit words, a last odd
// octet counts as a high half, and the carry is folded back once. For 01 01 03 08 the sum is
// 0x0101 + 0x0308 = 0x0409, so the tag is 1033. Even 65535 octets cannot overflow the 32-bit sum.
unsigned int keytag(const unsigned char *p, unsigned int n) {
  // RSAMD5 keys use a different rule: the tag is the 16 bits just before the last octet of the
  // data. The length test comes first because p[3] holds the algorithm.
  if (n >= 4 && p[3] == DNS_KEYALG_RSAMD5) return n >= 3 ? (p[n - 3] << 8) | p[n - 2] : 0;
  std::uint32_t ac = 0;
  for (unsigned int i = 0; i < n; i++) ac += (i & 1) ? p[i] : (std::uint32_t)p[i] << 8;
  ac += (ac >> 16) & 0xffff;
  return ac & 0xffff;
}

// Prints the types of a windowed bitmap. Each block is a window number, a length and that many
// octets, with the highest bit standing for the lowest type. For 00 01 40, window 0 and bit 1 of
// octet 0 give type 1. The blocks must be well formed beforehand, since len is not compared with n
// here.
qel_result_t put_bitmap(textctx *ctx, const unsigned char *p, unsigned int n) {
  unsigned int off = 0;
  while (off + 2 <= n) {
    unsigned int window = p[off], len = p[off + 1];
    for (unsigned int i = 0; i < len; i++) {
      unsigned char bits = p[off + 2 + i];
      for (unsigned int b = 0; b < 8; b++) {
        if ((bits & (0x80 >> b)) == 0) continue;
        dns_rdatatype_t t = (dns_rdatatype_t)(window * 256 + i * 8 + b);
        qel_result_t r = put_sep(ctx);
        if (r == QEL_R_SUCCESS) r = dns_rdatatype_totext(t, ctx->target);
        if (r != QEL_R_SUCCESS) return r;
      }
    }
    off += 2 + len;
  }
  return QEL_R_SUCCESS;
}

// The form for types without a table entry: a marker, the length in decimal, then hex, so octets
// 01 02 give \# 2 0102. With no data it stops after \# 0, with no blank at the end. The hex may be
// split by put_hex, which is why reading joins words before comparing lengths.
qel_result_t put_generic(textctx *ctx, const unsigned char *p, unsigned int n) {
  qel_result_t r = put_str(ctx, "\\# ");
  if (r == QEL_R_SUCCESS) r = put_uint(ctx, n);
  if (r == QEL_R_SUCCESS && n > 0) {
    r = put_mem(ctx, " ", 1);
    if (r == QEL_R_SUCCESS) r = put_hex(ctx, p, n);
  }
  return r;
}

// Writes one field as text. p and l must come from a successful field_len, because the fixed-size
// kinds read their octets without looking at l. Kinds that can be absent return before put_sep, so
// an absent field leaves no double space.
qel_result_t put_field(textctx *ctx, const dns_rdata_t *rd, const field &f, const unsigned char *p,
                       unsigned int l) {
  qel_result_t r;
  char tmp[64];
  switch (f.kind) {
    case fk::name:
    case fk::name_c:
    case fk::name_d: {
      dns_name_t name;
      dns_name_init(&name, nullptr);
      qel_region_t reg = {const_cast<unsigned char *>(p), l};
      dns_name_fromregion(&name, &reg);
      if ((r = put_sep(ctx)) != QEL_R_SUCCESS) return r;
      return put_name(ctx, &name);
    }
    case fk::u8:
    case fk::alg:
      if ((r = put_sep(ctx)) != QEL_R_SUCCESS) return r;
      return put_uint(ctx, p[0]);
    case fk::u16:
      if ((r = put_sep(ctx)) != QEL_R_SUCCESS) return r;
      return put_uint(ctx, get16(p));
    case fk::type:
      if ((r = put_sep(ctx)) != QEL_R_SUCCESS) return r;
      return dns_rdatatype_totext(get16(p), ctx->target);
    case fk::certtype:
      if ((r = put_sep(ctx)) != QEL_R_SUCCESS) return r;
      return dns_cert_totext(get16(p), ctx->target);
    case fk::rcode:
      if ((r = put_sep(ctx)) != QEL_R_SUCCESS) return r;
      return dns_tsigrcode_totext(get16(p), ctx->target);
    case fk::u32:
    case fk::ttl: {
      if ((r = put_sep(ctx)) != QEL_R_SUCCESS) return r;
      std::uint32_t v = ((std::uint32_t)p[0] << 24) | ((std::uint32_t)p[1] << 16) |
                        ((std::uint32_t)p[2] << 8) | p[3];
      return put_uint(ctx, v);
    }
    case fk::time: {
      if ((r = put_sep(ctx)) != QEL_R_SUCCESS) return r;
      std::uint32_t v = ((std::uint32_t)p[0] << 24) | ((std::uint32_t)p[1] << 16) |
                        ((std::uint32_t)p[2] << 8) | p[3];
      return dns_time32_totext(v, ctx->target);
    }
    case fk::u48: {
      if ((r = put_sep(ctx)) != QEL_R_SUCCESS) return r;
      std::uint64_t v = 0;
      for (int i = 0; i < 6; i++) v = (v << 8) | p[i];
      return put_uint(ctx, v);
    }
    case fk::inaddr:
    case fk::in6addr:
      if ((r = put_sep(ctx)) != QEL_R_SUCCESS) return r;
      // The 64 octets of tmp hold the longest IPv6 text with its terminator, so lack of room is
      // not a cause of failure here.
      if (inet_ntop(f.kind == fk::inaddr ? AF_INET : AF_INET6, p, tmp, sizeof(tmp)) == nullptr)
        return DNS_R_BADRDATA;
      return put_str(ctx, tmp);
    case fk::eui48:
    case fk::eui64: {
      if ((r = put_sep(ctx)) != QEL_R_SUCCESS) return r;
      // n is the write position as well as the length. Eight octets make 8 pairs and 7 dashes, 23
      // characters, well within tmp.
      unsigned int n = 0;
      for (unsigned int i = 0; i < l; i++)
        n += (unsigned)std::snprintf(tmp + n, sizeof(tmp) - n, i ? "-%02x" : "%02x", p[i]);
      return put_mem(ctx, tmp, n);
    }
    case fk::string:
    case fk::optstring:
      // l counts the length octet, so 0 means the string is absent, while a present but empty
      // string has l of 1 and prints as a pair of quotes. Reading an optional string keeps the
      // same distinction.
      if (l == 0) return QEL_R_SUCCESS;
      if ((r = put_sep(ctx)) != QEL_R_SUCCESS) return r;
      return put_qstring(ctx, p + 1, p[0], true);
    case fk::strings: {
      unsigned int off = 0;
      while (off < l) {
        if ((r = put_sep(ctx)) != QEL_R_SUCCESS) return r;
        if ((r = put_qstring(ctx, p + off + 1, p[off], true)) != QEL_R_SUCCESS) return r;
        // Steps over the length octet and the text it counts: a string of 3 octets moves off by 4.
        off += 1u + p[off];
      }
      return QEL_R_SUCCESS;
    }
    case fk::tag:
      if ((r = put_sep(ctx)) != QEL_R_SUCCESS) return r;
      return put_qstring(ctx, p + 1, p[0], false);
    // Unlike the string kinds this one has no length octet: all l octets are text.
    case fk::qtext:
      if ((r = put_sep(ctx)) != QEL_R_SUCCESS) return r;
      return put_qstring(ctx, p, l, true);
    case fk::b64:
    case fk::hex:
      if (l == 0) return QEL_R_SUCCESS;
      // In the multi-line form the encoded data begins on a line of its own, inside the
      // parenthesis that dns_rdata_tofmttext opened just before this call. Otherwise it follows
      // after the usual space.
      if ((ctx->flags & DNS_STYLEFLAG_MULTILINE) != 0)
        r = put_str(ctx, ctx->linebreak);
      else
        r = put_sep(ctx);
      if (r != QEL_R_SUCCESS) return r;
      return f.kind == fk::b64 ? put_b64(ctx, p, l) : put_hex(ctx, p, l);
    case fk::hexlen8:
      if ((r = put_sep(ctx)) != QEL_R_SUCCESS) return r;
      // An empty value has to be visible, or the next field would be read in its place. The dash
      // is read back as a zero length octet.
      if (p[0] == 0) return put_mem(ctx, "-", 1);
      {
        qel_region_t reg = {const_cast<unsigned char *>(p + 1), p[0]};
        return qel_hex_totext(&reg, 0, "", ctx->target);
      }
    case fk::b32len8: {
      if ((r = put_sep(ctx)) != QEL_R_SUCCESS) return r;
      qel_region_t reg = {const_cast<unsigned char *>(p + 1), p[0]};
      return qel_base32hexnp_totext(&reg, 0, "", ctx->target);
    }
    case fk::b64len16: {
      if ((r = put_sep(ctx)) != QEL_R_SUCCESS) return r;
      unsigned int n = get16(p);
      if ((r = put_uint(ctx, n)) != QEL_R_SUCCESS) return r;
      // With a length of 0 no base64 word follows, and parse_field expects none either. The two
      // sides must agree on this, or the next field would be taken for the data.
      if (n == 0) return QEL_R_SUCCESS;
      if ((r = put_mem(ctx, " ", 1)) != QEL_R_SUCCESS) return r;
      qel_region_t reg = {const_cast<unsigned char *>(p + 2), n};
      return qel_base64_totext(&reg, 0, "", ctx->target);
    }
    case fk::bitmap:
      return put_bitmap(ctx, p, l);
    case fk::nxtbits:
      // A flat bitmap without windows, starting at type 0: bit t % 8, from the top, of octet t /
      // 8. A first octet of 0x40 therefore means type 1.
      for (unsigned int t = 0; t < l * 8; t++)
        if ((p[t / 8] & (0x80 >> (t % 8))) != 0) {
          if ((r = put_sep(ctx)) != QEL_R_SUCCESS) return r;
          if ((r = dns_rdatatype_totext((dns_rdatatype_t)t, ctx->target)) != QEL_R_SUCCESS) return r;
        }
      return QEL_R_SUCCESS;
    // Four groups of 16 bits, each padded to four hex digits, so the result is always 19
    // characters.
    case fk::id64: {
      if ((r = put_sep(ctx)) != QEL_R_SUCCESS) return r;
      int n = std::snprintf(tmp, sizeof(tmp), "%04x:%04x:%04x:%04x", get16(p), get16(p + 2), get16(p + 4),
                            get16(p + 6));
      return put_mem(ctx, tmp, (unsigned int)n);
    }
    case fk::b64dash:
      if ((r = put_sep(ctx)) != QEL_R_SUCCESS) return r;
      if (l == 0) return put_mem(ctx, "-", 1);
      return put_b64(ctx, p, l);
    // Takes the whole record from rd instead of p and l, because the generic form describes
    // complete record data. Reading such a field accepts no other form.
    case fk::opaque:
      if ((r = put_sep(ctx)) != QEL_R_SUCCESS) return r;
      return put_generic(ctx, rd->data, rd->length);
  }
  return QEL_R_SUCCESS;
}

// Indexed by field number. The two names at the front have no comment, and soa_multiline asks for
// entries from index 2 on. The table entry for SOA must not have more fields than this array.
const char *soa_comments[] = {nullptr, nullptr, "serial", "refresh", "retry", "expire", "minimum"};

qel_result_t soa_multiline(textctx *ctx, const dns_rdata_t *rd, const typeinfo *ti) {
  // mname rname (
  //     serial ; serial
  //     refresh ; refresh (1 hour) ...
  //     )
  unsigned int off = 0;
  qel_result_t r = QEL_R_SUCCESS;
  for (unsigned int i = 0; i < ti->nfields && r == QEL_R_SUCCESS; i++) {
    qel_result_t lr;
    unsigned int l = field_len(ti->fields[i], rd->data + off, rd->length - off, false, &lr);
    if (lr != QEL_R_SUCCESS) return DNS_R_BADRDATA;
    // The parenthesis has to open before the first line break, since only inside it does a record
    // continue on the next line.
    if (i == 2) {
      if ((r = put_str(ctx, " (")) != QEL_R_SUCCESS) return r;
    }
    if (i >= 2) {
      if ((r = put_str(ctx, ctx->linebreak)) != QEL_R_SUCCESS) return r;
      // The line break already separates the number from what came before, so the space that
      // put_sep would add is suppressed.
      ctx->first = true;
    }
    unsigned int before = ctx->target->used;
    r = put_field(ctx, rd, ti->fields[i], rd->data + off, l);
    if (r == QEL_R_SUCCESS && i >= 2 && (ctx->flags & DNS_STYLEFLAG_SOACOMMENT) != 0) {
      // Pads the number to 10 columns, the width of the largest 32-bit value, so the comments line
      // up: 3600 takes 4 columns and gets 6 spaces. The width is measured from how far the target
      // grew.
      unsigned int w = ctx->target->used - before;
      for (; w < 10 && r == QEL_R_SUCCESS; w++) r = put_mem(ctx, " ", 1);
      if (r == QEL_R_SUCCESS) r = put_str(ctx, " ; ");
      if (r == QEL_R_SUCCESS) r = put_str(ctx, soa_comments[i]);
      // The serial at index 2 is a counter and not a time, so units start at index 3. These fields
      // are read as four octets, which relies on field_len having accepted them.
      if (r == QEL_R_SUCCESS && i >= 3 && (ctx->flags & DNS_STYLEFLAG_TTLUNITS) != 0) {
        std::uint32_t v = ((std::uint32_t)rd->data[off] << 24) | ((std::uint32_t)rd->data[off + 1] << 16) |
                          ((std::uint32_t)rd->data[off + 2] << 8) | rd->data[off + 3];
        r = put_str(ctx, " (");
        if (r == QEL_R_SUCCESS) r = dns_ttl_totext(v, true, false, ctx->target);
        if (r == QEL_R_SUCCESS) r = put_str(ctx, ")");
      }
    }
    off += l;
  }
  // The closing parenthesis goes on a new line: behind a comment on the last number it would be
  // part of that comment.
  if (r == QEL_R_SUCCESS) r = put_str(ctx, ctx->linebreak);
  if (r == QEL_R_SUCCESS) r = put_str(ctx, ")");
  return r;
}

// Appends a remark with role, algorithm and key tag. Flags, protocol and algorithm fill the first
// 4 octets, and shorter data gets no remark. The lowest flag bit decides the role, so flags 257
// give KSK and 256 give ZSK, but a record of type KEY is called KEY whatever its flags.
qel_result_t key_comment(textctx *ctx, const dns_rdata_t *rd) {
  if (rd->length < 4) return QEL_R_SUCCESS;
  std::uint16_t flags = get16(rd->data);
  char alg[DNS_SECALG_FORMATSIZE];
  dns_secalg_format(rd->data[3], alg, sizeof(alg));
  char tmp[128];
  const char *role = (flags & 0x0001) ? "KSK" : "ZSK";
  if (rd->type == dns_rdatatype_key) role = "KEY";
  std::snprintf(tmp, sizeof(tmp), " ; %s; alg = %s ; key id = %u", role, alg,
                keytag(rd->data, rd->length));
  return put_str(ctx, tmp);
}

}  // namespace

// Turns a record into text by the first form that fits: generic for unknown types, nothing for
// empty data, the type's own handler, the SOA layout, and last the field by field walk over the
// table. Text is appended to the target, and on failure the target is cut back to its starting
// length.
qel_result_t dns_rdata_tofmttext(const dns_rdata_t *rdata, const dns_name_t *origin,
                                 unsigned int flags, unsigned int width, unsigned int split_width,
                                 const char *linebreak, qel_buffer_t *target) {
  REQUIRE(rdata != nullptr && target != nullptr);
  // A null or empty line break is replaced by a newline and four tabs. The last value sets
  // ctx.first, so the first field is written without a space in front.
  textctx ctx{target, origin, flags, width, split_width,
              (linebreak != nullptr && *linebreak != '\0') ? linebreak : "\n\t\t\t\t", true};
  unsigned int start = target->used;
  // A record flagged this way has no data to print. It counts as success with nothing written,
  // before the type is even looked up.
  if ((rdata->flags & DNS_RDATA_UPDATE) != 0) return QEL_R_SUCCESS;
  const typeinfo *ti = find_for(rdata->rdclass, rdata->type);
  qel_result_t r;
  if (ti == nullptr) {
    r = put_generic(&ctx, rdata->data, rdata->length);
  } else if (rdata->length == 0) {
    // Empty data (update deletions, class ANY/NONE).
    r = QEL_R_SUCCESS;
  } else if (ti->spec != nullptr) {
    r = ti->spec->totext(rdata->data, rdata->length, &ctx);
  } else if (rdata->type == dns_rdatatype_soa && (flags & DNS_STYLEFLAG_MULTILINE) != 0) {
    r = soa_multiline(&ctx, rdata, ti);
  } else {
    bool multi = (flags & DNS_STYLEFLAG_MULTILINE) != 0;
    bool paren = false;
    unsigned int off = 0;
    r = QEL_R_SUCCESS;
    for (unsigned int i = 0; i < ti->nfields && r == QEL_R_SUCCESS; i++) {
      const field &f = ti->fields[i];
      qel_result_t lr;
      unsigned int l = field_len(f, rdata->data + off, rdata->length - off, false, &lr);
      if (lr != QEL_R_SUCCESS) {
        r = DNS_R_BADRDATA;
        break;
      }
      // One parenthesis serves the whole record. It opens before the first encoded field that has
      // data and closes after the last field, so a second such field does not open another, and a
      // record without encoded data gets none.
      if (multi && (f.kind == fk::b64 || f.kind == fk::hex) && l > 0 && !paren) {
        r = put_str(&ctx, " (");
        paren = true;
        if (r != QEL_R_SUCCESS) break;
      }
      r = put_field(&ctx, rdata, f, rdata->data + off, l);
      off += l;
    }
    if (r == QEL_R_SUCCESS && paren) {
      r = put_str(&ctx, " )");
    }
    bool iskey = rdata->type == dns_rdatatype_dnskey || rdata->type == dns_rdatatype_cdnskey ||
                 rdata->type == dns_rdatatype_key;
    // The key remark runs to the end of the line, so it must follow the closing parenthesis.
    // DNS_STYLEFLAG_KEYCOMMENT counts only if a parenthesis was opened, while
    // DNS_STYLEFLAG_RRCOMMENT asks for the remark in the single-line form as well.
    if (r == QEL_R_SUCCESS && iskey &&
        ((paren && (flags & DNS_STYLEFLAG_KEYCOMMENT) != 0) ||
         (flags & DNS_STYLEFLAG_RRCOMMENT) != 0))
      r = key_comment(&ctx, rdata);
  }
  if (r != QEL_R_SUCCESS) target->used = start;
  return r;
}

qel_result_t dns_rdata_totext(const dns_rdata_t *rdata, const dns_name_t *origin,
                              qel_buffer_t *target) {
  return dns_rdata_tofmttext(rdata, origin, 0, 0, 0, nullptr, target);
}

// Text input.
namespace {

// Writes the low octets of v in network order: 258 in 2 octets gives 01 02. Higher bits are
// dropped silently, so callers check the range first. bytes may be at most 8.
qel_result_t put_n(qel_buffer_t *target, std::uint64_t v, unsigned int bytes) {
  unsigned char b[8];
  for (unsigned int i = 0; i < bytes; i++) b[i] = (unsigned char)(v >> (8 * (bytes - 1 - i)));
  return put_bytes(target, b, bytes);
}

qel_result_t parse_eui(const token &t, unsigned int n, qel_buffer_t *target) {
  // "xx-xx-..." exactly.
  if (t.type != tok::string || t.length != n * 3 - 1) return DNS_R_BADEUI;
  unsigned char b[8];
  for (unsigned int i = 0; i < n; i++) {
    const char *p = t.base + 3 * i;
    if (i > 0 && p[-1] != '-') return DNS_R_BADEUI;
    unsigned int v = 0;
    for (int k = 0; k < 2; k++) {
      char c = p[k];
      unsigned int d;
      if (c >= '0' && c <= '9')
        d = (unsigned)(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = (unsigned)(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = (unsigned)(c - 'A' + 10);
      else
        return DNS_R_BADEUI;
      v = v * 16 + d;
    }
    b[i] = (unsigned char)v;
  }
  return put_bytes(target, b, n);
}

// Collects type names up to the end of the line and writes them as windowed bitmap blocks. Since
// types are gathered as bits first, their order and repetition in the text do not matter. An empty
// list writes nothing at all.
qel_result_t parse_bitmap(textsrc *src, qel_buffer_t *target) {
  // These 8192 octets are left unset on purpose: a window's row is cleared when its first type
  // arrives, and used tells which rows may be read. Typical lists touch few windows, so this
  // avoids clearing the whole table for each record.
  unsigned char bits[256][32];
  unsigned char used[256];
  std::memset(used, 0, sizeof(used));
  bool any = false;
  for (;;) {
    token t;
    qel_result_t r = src->next(&t);
    if (r != QEL_R_SUCCESS) return r;
    if (t.type == tok::eol || t.type == tok::eof) {
      src->unget();
      break;
    }
    if (t.type != tok::string) return DNS_R_SYNTAX;
    dns_rdatatype_t type;
    qel_textregion_t tr = {const_cast<char *>(t.base), t.length};
    if (dns_rdatatype_fromtext(&type, &tr) != QEL_R_SUCCESS) return DNS_R_UNKNOWN;
    // The high octet of the type picks the window, the next five bits the octet, and the low three
    // the bit. Type 257 falls in window 1, octet 0, mask 0x40; type 15 in window 0, octet 1, mask
    // 0x01.
    unsigned int w = type >> 8, byte = (type & 0xff) >> 3;
    if (!used[w]) {
      std::memset(bits[w], 0, 32);
      used[w] = 1;
    }
    bits[w][byte] |= (unsigned char)(0x80 >> (type & 7));
    any = true;
  }
  if (!any) return QEL_R_SUCCESS;
  // Windows go out in rising order, and trailing zero octets are cut off, so one set of types has
  // exactly one encoding. With type 15 as the only one, the block is 00 02 00 01.
  for (unsigned int w = 0; w < 256; w++) {
    if (!used[w]) continue;
    unsigned int len = 32;
    while (len > 0 && bits[w][len - 1] == 0) len--;
    if (len == 0) continue;
    unsigned char hdr[2] = {(unsigned char)w, (unsigned char)len};
    qel_result_t r = put_bytes(target, hdr, 2);
    if (r == QEL_R_SUCCESS) r = put_bytes(target, bits[w], len);
    if (r != QEL_R_SUCCESS) return r;
  }
  return QEL_R_SUCCESS;
}

// Reads the tokens of one field and appends its wire form. A failure can leave part of the field
// in the target; the caller, fromtext, cuts it back. Kinds that take the rest of the line give the
// end token back, so that the check after the last field can see it.
qel_result_t parse_field(const field &f, textsrc *src, const dns_name_t *origin,
                         unsigned int options, qel_buffer_t *target) {
  token t;
  qel_result_t r;
  std::uint64_t v;
  // Decoded strings and words, kept from field to field: a load parses a
  // million of them, and most are longer than a string holds inline.
  thread_local std::string s;
  switch (f.kind) {
    case fk::name:
    case fk::name_c:
    case fk::name_d:
      if ((r = get_token(src, &t, false)) != QEL_R_SUCCESS) return r;
      return name_from_token(t, origin, options, target);
    case fk::u8:
    case fk::u16:
    case fk::u32:
    case fk::u48: {
      static const unsigned int bytes[] = {1, 2, 4, 6};
      unsigned int nb = bytes[f.kind == fk::u8 ? 0 : f.kind == fk::u16 ? 1 : f.kind == fk::u32 ? 2 : 3];
      // The limit matches the width written below, 255 for one octet and 65535 for two. It has to
      // be enforced before put_n, which would otherwise cut the value down.
      std::uint64_t max = nb == 6 ? 0xffffffffffffull : ((1ull << (8 * nb)) - 1);
      if ((r = get_token(src, &t, false)) != QEL_R_SUCCESS) return r;
      if ((r = parse_number(t, max, &v)) != QEL_R_SUCCESS) return r;
      return put_n(target, v, nb);
    }
    case fk::ttl: {
      if ((r = get_token(src, &t, false)) != QEL_R_SUCCESS) return r;
      if (t.type != tok::string) return DNS_R_SYNTAX;
      qel_textregion_t tr = {const_cast<char *>(t.base), t.length};
      std::uint32_t x;
      if ((r = dns_counter_fromtext(&tr, &x)) != QEL_R_SUCCESS) return r;
      return put_n(target, x, 4);
    }
    case fk::time: {
      if ((r = get_token(src, &t, false)) != QEL_R_SUCCESS) return r;
      if (t.type != tok::string || t.length > 14) return DNS_R_SYNTAX;
      std::uint32_t x;
      // Exactly 14 characters are taken as a calendar time, anything shorter as a plain number.
      // The two cannot be confused, as a 32-bit value needs at most 10 digits. The copy is made
      // because the token has no terminator.
      if (t.length == 14) {
        char tmp[16];
        std::memcpy(tmp, t.base, 14);
        tmp[14] = '\0';
        if ((r = dns_time32_fromtext(tmp, &x)) != QEL_R_SUCCESS) return r;
      } else {
        if ((r = parse_number(t, 0xffffffffull, &v)) != QEL_R_SUCCESS) return r;
        x = (std::uint32_t)v;
      }
      return put_n(target, x, 4);
    }
    case fk::alg: {
      if ((r = get_token(src, &t, false)) != QEL_R_SUCCESS) return r;
      dns_secalg_t a;
      qel_textregion_t tr = {const_cast<char *>(t.base), t.length};
      if (dns_secalg_fromtext(&a, &tr) != QEL_R_SUCCESS) return DNS_R_BADALG;
      return put_n(target, a, 1);
    }
    case fk::type: {
      if ((r = get_token(src, &t, false)) != QEL_R_SUCCESS) return r;
      dns_rdatatype_t ty;
      qel_textregion_t tr = {const_cast<char *>(t.base), t.length};
      if (dns_rdatatype_fromtext(&ty, &tr) != QEL_R_SUCCESS) return DNS_R_UNKNOWN;
      return put_n(target, ty, 2);
    }
    case fk::certtype: {
      if ((r = get_token(src, &t, false)) != QEL_R_SUCCESS) return r;
      std::uint16_t c;
      qel_textregion_t tr = {const_cast<char *>(t.base), t.length};
      if (dns_cert_fromtext(&c, &tr) != QEL_R_SUCCESS) return DNS_R_UNKNOWN;
      return put_n(target, c, 2);
    }
    case fk::rcode: {
      if ((r = get_token(src, &t, false)) != QEL_R_SUCCESS) return r;
      dns_rcode_t c;
      qel_textregion_t tr = {const_cast<char *>(t.base), t.length};
      if (dns_tsigrcode_fromtext(&c, &tr) != QEL_R_SUCCESS) return DNS_R_UNKNOWN;
      return put_n(target, c, 2);
    }
    case fk::inaddr:
    case fk::in6addr: {
      if ((r = get_token(src, &t, false)) != QEL_R_SUCCESS) return r;
      if (t.type != tok::string || t.length > 63) return f.kind == fk::inaddr ? DNS_R_BADDOTTEDQUAD : DNS_R_BADAAAA;
      unsigned char b[16];
      if (f.kind == fk::inaddr ? !parse_in4(t.base, t.length, b) : !parse_in6(t.base, t.length, b))
        return f.kind == fk::inaddr ? DNS_R_BADDOTTEDQUAD : DNS_R_BADAAAA;
      return put_bytes(target, b, f.kind == fk::inaddr ? 4 : 16);
    }
    case fk::eui48:
    case fk::eui64:
      if ((r = get_token(src, &t, false)) != QEL_R_SUCCESS) return r;
      return parse_eui(t, f.kind == fk::eui48 ? 6 : 8, target);
    case fk::string:
    case fk::tag:
    case fk::optstring:
    case fk::strings: {
      bool many = f.kind == fk::strings;
      bool optional = f.kind == fk::optstring;
      unsigned int count = 0;
      for (;;) {
        if ((r = get_token(src, &t, true)) != QEL_R_SUCCESS) return r;
        if (t.type == tok::eol || t.type == tok::eof) {
          src->unget();
          // A line end before the first string is an error unless the field is optional; then
          // nothing is written, not even a length octet.
          if (count == 0 && !optional) return QEL_R_UNEXPECTEDEND;
          return QEL_R_SUCCESS;
        }
        // Decoded in place behind its length byte when the target has room
        // for the longest string (so that a short target still reports the
        // text's own faults first) and the text does not lie in that room.
        unsigned char aside[256];
        const auto *room = reinterpret_cast<const char *>(qel_buffer_used(target));
        // unescape copies with memcpy, so its source and destination must not overlap. When fewer
        // than 256 octets are free, the string is decoded aside and put_bytes tests the real size:
        // a string of 3 octets still fits into 4.
        const bool direct = qel_buffer_availablelength(target) >= sizeof aside &&
                            (t.base + t.length <= room || t.base >= room + sizeof aside);
        unsigned char *out = direct ? qel_buffer_used(target) : aside;
        unsigned int len;
        if ((r = unescape(t, out + 1, 255, &len)) != QEL_R_SUCCESS) return r;
        // Tags are limited to letters and digits and may not be empty. The check runs on the
        // decoded octets, so an escape cannot bring in another character. It starts at 1 because
        // out[0] is kept for the length.
        if (f.kind == fk::tag) {
          if (len == 0) return DNS_R_SYNTAX;
          for (unsigned int i = 1; i <= len; i++) {
            unsigned char c = out[i];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
              return DNS_R_SYNTAX;
          }
        }
        // The length is filled in after decoding because escapes make the result shorter than the
        // token: \065 is four characters but one octet.
        out[0] = (unsigned char)len;
        if (direct)
          qel_buffer_add(target, len + 1);
        else if ((r = put_bytes(target, out, len + 1)) != QEL_R_SUCCESS)
          return r;
        count++;
        if (!many) return QEL_R_SUCCESS;
      }
    }
    case fk::qtext: {
      if ((r = get_token(src, &t, false)) != QEL_R_SUCCESS) return r;
      unsigned int len;
      s.resize(t.length);  // escapes only shorten the text
      if ((r = unescape(t, reinterpret_cast<unsigned char *>(s.data()), 65535, &len)) != QEL_R_SUCCESS) return r;
      return put_bytes(target, s.data(), len);
    }
    case fk::b64:
      return get_b64_rest(src, target, true);
    case fk::hex:
      if ((r = rest_words(src, &s)) != QEL_R_SUCCESS) return r;
      if (s.empty()) return QEL_R_SUCCESS;
      return decode(s, true, target);
    case fk::hexlen8:
    case fk::b32len8: {
      if ((r = get_token(src, &t, false)) != QEL_R_SUCCESS) return r;
      if (t.type != tok::string) return DNS_R_SYNTAX;
      // The decoded size is not known yet, so a zero octet holds the place of the length and is
      // patched afterwards. The text AABB in hex becomes 02 AA BB. For a lone dash the zero is
      // already the right answer.
      unsigned int lenpos = target->used;
      unsigned char zero = 0;
      if ((r = put_bytes(target, &zero, 1)) != QEL_R_SUCCESS) return r;
      if (f.kind == fk::hexlen8 && t.length == 1 && t.base[0] == '-') return QEL_R_SUCCESS;
      qel_region_t reg = {(unsigned char *)t.base, t.length};
      if (f.kind == fk::hexlen8) {
        if (t.length % 2 != 0) return QEL_R_BADHEX;
        r = qel_hex_decoderegion(&reg, target);
      } else {
        r = qel_base32hexnp_decoderegion(&reg, target);
      }
      if (r != QEL_R_SUCCESS) return r;
      unsigned int n = target->used - lenpos - 1;
      if (n > 255) return DNS_R_TEXTTOOLONG;
      qel_buffer_base(target)[lenpos] = (unsigned char)n;
      return QEL_R_SUCCESS;
    }
    case fk::b64len16: {
      if ((r = get_token(src, &t, false)) != QEL_R_SUCCESS) return r;
      if ((r = parse_number(t, 65535, &v)) != QEL_R_SUCCESS) return r;
      unsigned int lenpos = target->used;
      if ((r = put_n(target, v, 2)) != QEL_R_SUCCESS) return r;
      if (v == 0) return QEL_R_SUCCESS;
      if ((r = get_token(src, &t, false)) != QEL_R_SUCCESS) return r;
      qel_region_t reg = {(unsigned char *)t.base, t.length};
      if ((r = qel_base64_decoderegion(&reg, target)) != QEL_R_SUCCESS) return r;
      // The stated length must equal the decoded size, not counting the two length octets
      // themselves. A mismatch is an error, since the length is already in the target.
      if (target->used - lenpos - 2 != v) return DNS_R_SYNTAX;
      return QEL_R_SUCCESS;
    }
    case fk::bitmap:
      return parse_bitmap(src, target);
    case fk::nxtbits: {
      unsigned char bits[16] = {};
      unsigned int len = 0;
      for (;;) {
        if ((r = get_token(src, &t, true)) != QEL_R_SUCCESS) return r;
        if (t.type == tok::eol || t.type == tok::eof) {
          src->unget();
          return put_bytes(target, bits, len);
        }
        dns_rdatatype_t ty;
        qel_textregion_t tr = {const_cast<char *>(t.base), t.length};
        if (t.type != tok::string || dns_rdatatype_fromtext(&ty, &tr) != QEL_R_SUCCESS) return DNS_R_UNKNOWN;
        // The bitmap has 16 octets, enough for types 0 to 127, so higher ones have no place in it.
        // Type 0 is refused as well.
        if (ty == 0 || ty > 127) return DNS_R_BADBITMAP;
        bits[ty / 8] |= (unsigned char)(0x80 >> (ty % 8));
        // Keeps the length at the highest octet in use, whatever order the types come in. Type 30
        // lies in octet 3, so the length becomes at least 4.
        if (ty / 8 + 1u > len) len = ty / 8 + 1u;
      }
    }
    case fk::id64: {
      if ((r = get_token(src, &t, false)) != QEL_R_SUCCESS) return r;
      unsigned char b[8];
      unsigned int group = 0, digits = 0, value = 0;
      // Runs one step past the token and pretends to see a colon there, so the last group is
      // closed by the same code as the others. The text 1:2:3:4 gives 00 01 00 02 00 03 00 04.
      for (unsigned int i = 0; i <= t.length; i++) {
        char c = i < t.length ? t.base[i] : ':';
        if (c == ':') {
          // Refuses empty groups, and stops a fifth group before it would be stored beyond b.
          if (digits == 0 || group >= 4) return DNS_R_SYNTAX;
          b[2 * group] = (unsigned char)(value >> 8);
          b[2 * group + 1] = (unsigned char)value;
          group++;
          digits = value = 0;
          continue;
        }
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        // Four digits at most keep a group within 16 bits.
        if (d < 0 || ++digits > 4) return DNS_R_SYNTAX;
        value = value * 16 + (unsigned)d;
      }
      if (t.type != tok::string || group != 4) return DNS_R_SYNTAX;
      return put_bytes(target, b, 8);
    }
    case fk::b64dash:
      if ((r = get_token(src, &t, false)) != QEL_R_SUCCESS) return r;
      if (t.type == tok::string && t.length == 1 && t.base[0] == '-') return QEL_R_SUCCESS;
      // The token was only looked at to find a dash. It goes back so that data spread over several
      // words is read from its beginning.
      src->unget();
      return get_b64_rest(src, target, false);
    case fk::opaque:
      return DNS_R_SYNTAX;  // only the generic form
  }
  return DNS_R_SYNTAX;
}

// Does a field read from text always give valid wire data? Records made of
// such fields only need their length checked afterwards.
constexpr bool valid_from_text(fk kind) {
  switch (kind) {
    case fk::name:
    case fk::name_c:
    case fk::name_d:
    case fk::u8:
    case fk::u16:
    case fk::u32:
    case fk::u48:
    case fk::ttl:
    case fk::time:
    case fk::alg:
    case fk::type:
    case fk::certtype:
    case fk::rcode:
    case fk::inaddr:
    case fk::in6addr:
    case fk::eui48:
    case fk::eui64:
    case fk::id64:
    case fk::string:
    case fk::strings:
      return true;
    // Kinds not listed above get the full check of the finished record. A newly added kind
    // therefore is checked too until it is put on the list.
    default:
      return false;
  }
}

// Makes sure nothing follows the record data and consumes the end token. The end of the input is
// as good as the end of a line.
qel_result_t expect_eol(textsrc *src) {
  token t;
  qel_result_t r = src->next(&t);
  if (r != QEL_R_SUCCESS) return r;
  if (t.type == tok::eol || t.type == tok::eof) return QEL_R_SUCCESS;
  return DNS_R_EXTRATOKEN;
}

}  // namespace

namespace dns_rd {

// Reads one record's data from the token source and appends its wire form. The first token decides
// the path: the generic form, empty data, or normal text, which goes to the type's own handler or
// through the table fields one by one. The normal path ends with the line end consumed and a
// length check, and cuts the target back if anything failed.
qel_result_t fromtext(dns_rdataclass_t rdclass, dns_rdatatype_t type, textsrc *src,
                      const dns_name_t *origin, unsigned int options, qel_buffer_t *target) {
  unsigned int start = target->used;
  token t;
  qel_result_t r = src->next(&t);
  if (r != QEL_R_SUCCESS) return r;
  const typeinfo *ti = find_for(rdclass, type);
  if (t.type == tok::string && t.length == 2 && t.base[0] == '\\' && t.base[1] == '#') {
    // The generic form: \# length hex...
    std::uint64_t len;
    if ((r = get_uint(src, 65535, &len)) != QEL_R_SUCCESS) return r;
    std::string s;
    if ((r = rest_words(src, &s)) != QEL_R_SUCCESS) return r;
    // Two hex digits make one octet, so a length of 4 needs exactly 8 digits. This is tested
    // before decoding, while the target is still unchanged.
    if (s.size() != 2 * len) return DNS_R_SYNTAX;
    if (len > 0 && (r = decode(s, true, target)) != QEL_R_SUCCESS) return r;
    if ((r = expect_eol(src)) != QEL_R_SUCCESS) return r;
    // The generic form is allowed for known types too, and there its octets must still make a
    // valid record of that type. For an unknown type there is nothing to check them against.
    if (ti != nullptr) {
      qel_region_t reg = {qel_buffer_base(target) + start, target->used - start};
      r = dns_rdata_validate(rdclass, type, &reg);
      if (r != QEL_R_SUCCESS) {
        target->used = start;
        return DNS_R_BADRDATA;
      }
    }
    return QEL_R_SUCCESS;
  }
  if (ti == nullptr) return DNS_R_SYNTAX;  // unknown types only in the generic form
  // The first token was only a look ahead to spot the generic form. It goes back so that the first
  // field or the handler reads it.
  src->unget();
  if (t.type == tok::eol || t.type == tok::eof) {
    // Empty data: for the update classes, and for types whose form allows it (APL).
    qel_region_t empty = {nullptr, 0};
    // On success the end token is read again, so that empty data leaves the source in the same
    // state as a normal record: with the line end consumed.
    if (rdclass == dns_rdataclass_none || rdclass == dns_rdataclass_any ||
        (ti->spec != nullptr && dns_rdata_validate(rdclass, type, &empty) == QEL_R_SUCCESS)) {
      (void)src->next(&t);
      return QEL_R_SUCCESS;
    }
    return QEL_R_UNEXPECTEDEND;
  }
  if (ti->spec != nullptr) {
    if (ti->spec->fromtext == nullptr) return DNS_R_SYNTAX;
    r = ti->spec->fromtext(src, origin, target);
  } else {
    r = QEL_R_SUCCESS;
    for (unsigned int i = 0; i < ti->nfields && r == QEL_R_SUCCESS; i++)
      r = parse_field(ti->fields[i], src, origin, options, target);
  }
  if (r == QEL_R_SUCCESS) r = expect_eol(src);
  if (r == QEL_R_SUCCESS) {
    // Record data has a 16-bit length on the wire, which sets the limit of 65535. The full check
    // comes after it and is skipped when all fields are of kinds whose parsers already give valid
    // data, which saves a second pass over common records.
    unsigned int n = target->used - start;
    if (n > 65535) r = DNS_R_TEXTTOOLONG;
    else if (ti->spec != nullptr ||
             !std::all_of(ti->fields, ti->fields + ti->nfields, [](const field &f) { return valid_from_text(f.kind); })) {
      qel_region_t reg = {qel_buffer_base(target) + start, n};
      r = dns_rdata_validate(rdclass, type, &reg);
    }
  }
  if (r != QEL_R_SUCCESS) target->used = start;
  return r;
}

}  // namespace dns_rd

// Parses one record from a terminated string. rdata is filled in on success only.
qel_result_t dns_rdata_fromstring(dns_rdata_t *rdata, dns_rdataclass_t rdclass,
                                  dns_rdatatype_t type, const char *text, const dns_name_t *origin,
                                  unsigned int options, qel_mem_t *mctx, qel_buffer_t *target) {
  (void)mctx;
  REQUIRE(text != nullptr && target != nullptr);
  lexer lex(text, (unsigned int)std::strlen(text));
  unsigned int start = target->used;
  qel_result_t r = dns_rd::fromtext(rdclass, type, &lex, origin, options, target);
  if (r != QEL_R_SUCCESS) return r;
  if (!lex.at_end()) {
    // Text after the end of the record line.
    token t;
    // A closing line end is fine. A further word means the string held more than one record line,
    // so the data already written is taken back.
    if (lex.next(&t) == QEL_R_SUCCESS && t.type != tok::eof && t.type != tok::eol) {
      target->used = start;
      return DNS_R_EXTRATOKEN;
    }
  }
  // The record points into the target and owns no memory, so the buffer must outlive it and must
  // not move or be cleared while it is in use.
  rdata->data = qel_buffer_base(target) + start;
  rdata->length = target->used - start;
  rdata->rdclass = rdclass;
  rdata->type = type;
  rdata->flags = 0;
  return QEL_R_SUCCESS;
}

// The core lexer as a token source (master-file options: end of line,
// parentheses, escapes kept).
namespace {

// Adapts the core lexer so that fromtext can read from it as from a plain string. It remembers the
// last token, which unget needs to give back and last_was_end needs to inspect.
class qellexsrc : public textsrc {
 public:
  explicit qellexsrc(qel_lex_t *lex) : lex_(lex) {}
  qel_result_t next(token *t) override {
    qel_result_t r = qel_lex_gettoken(lex_,
                                      QEL_LEXOPT_EOL | QEL_LEXOPT_EOF | QEL_LEXOPT_DNSMULTILINE |
                                          QEL_LEXOPT_ESCAPE | QEL_LEXOPT_QSTRING,
                                      &last_);
    if (r != QEL_R_SUCCESS) return r;
    switch (last_.type) {
      case qel_tokentype_string:
        t->type = tok::string;
        break;
      case qel_tokentype_qstring:
        t->type = tok::qstring;
        break;
      case qel_tokentype_eol:
        t->type = tok::eol;
        break;
      case qel_tokentype_eof:
        t->type = tok::eof;
        break;
      default:
        // Other token kinds have no counterpart in the record grammar, so they stop the parse
        // instead of being treated as text.
        return QEL_R_UNEXPECTEDTOKEN;
    }
    if (t->type == tok::string || t->type == tok::qstring) {
      // Only the pointer and the length are passed on. The characters stay in the lexer's hands
      // and have no terminator that callers may count on.
      t->base = last_.value.as_textregion.base;
      t->length = last_.value.as_textregion.length;
    } else {
      t->base = "";
      t->length = 0;
    }
    return QEL_R_SUCCESS;
  }
  void unget() override { qel_lex_ungettoken(lex_, &last_); }
  // Describes the last token fetched, and still does so after that token was given back.
  bool last_was_end() const {
    return last_.type == qel_tokentype_eol || last_.type == qel_tokentype_eof;
  }

 private:
  qel_lex_t *lex_;
  qel_token_t last_{};
};

}  // namespace

qel_result_t dns_rdata_fromtext(dns_rdata_t *rdata, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                                qel_lex_t *lexer, const dns_name_t *origin, unsigned int options,
                                qel_mem_t *mctx, qel_buffer_t *target,
                                dns_rdatacallbacks_t *callbacks) {
  (void)mctx;
  (void)callbacks;
  REQUIRE(lexer != nullptr && target != nullptr);
  qellexsrc src(lexer);
  unsigned int start = target->used;
  qel_result_t r = dns_rd::fromtext(rdclass, type, &src, origin, options, target);
  // The end of line is left for the caller.
  if (src.last_was_end()) src.unget();
  if (r != QEL_R_SUCCESS) return r;
  // rdata may be null for callers that only want the octets in the target. When given, it points
  // into the target without a copy, and it stays untouched if parsing failed.
  if (rdata != nullptr) {
    rdata->data = qel_buffer_base(target) + start;
    rdata->length = target->used - start;
    rdata->rdclass = rdclass;
    rdata->type = type;
    rdata->flags = 0;
  }
  return QEL_R_SUCCESS;
}

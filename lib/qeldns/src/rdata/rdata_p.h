// The record type table and the token source that text parsing reads from.
// Private to the library.
#pragma once

#include <dns/rdata.h>
#include <dns/rdatastruct.h>
#include <qel/buffer.h>

#include <cstddef>
#include <cstdint>

namespace dns_rd {

// Field kinds. A type is its list of fields, in wire order.
enum class fk : std::uint8_t {
  name,       // a domain name, never compressed
  name_c,     // compressed on render, decompressed on parse (the RFC 1035 types)
  name_d,     // decompressed on parse only
  u8,
  u16,
  u32,
  u48,
  ttl,        // 32-bit, units accepted in text
  time,       // RRSIG time: "YYYYMMDDHHMMSS" or a number
  alg,        // 8-bit algorithm, mnemonic accepted in text
  type,       // 16-bit type mnemonic
  certtype,   // 16-bit CERT type mnemonic
  rcode,      // 16-bit TSIG/TKEY error, mnemonic accepted
  inaddr,     // 4 bytes
  in6addr,    // 16 bytes
  eui48,
  eui64,
  string,     // one character-string
  strings,    // character-strings to the end (at least one)
  optstring,  // zero or one character-string at the end
  tag,        // a character-string printed bare (CAA tag)
  qtext,      // text to the end without a length byte, quoted
  b64,        // base64 to the end
  hex,        // hex to the end
  hexlen8,    // hex with a length byte, "-" for empty
  b32len8,    // base32hex with a length byte
  b64len16,   // base64 with a 16-bit length, printed as "len data"
  bitmap,     // type bitmap in window blocks, to the end
  nxtbits,    // the old type bitmap of NXT (types below 128), to the end
  id64,       // 8 bytes as four groups of hex digits (NID, L64)
  b64dash,    // base64 to the end, "-" for none (DOA)
  opaque,     // bytes to the end, text only as "\#"
};

inline constexpr std::uint16_t NOOFF = 0xffff;

// Is text[0, length) the mnemonic `name` in any letter case (ASCII only, as
// mnemonics are)? No locale and no strlen: the master-file loader asks this
// of every type and class column.
inline bool same_mnemonic(const char *name, const char *text, unsigned int length) {
  for (unsigned int i = 0; i < length; i++) {
    char a = name[i], b = text[i];
    if (a == '\0') return false;
    if (b >= 'a' && b <= 'z') b = (char)(b - 'a' + 'A');
    if (a >= 'a' && a <= 'z') a = (char)(a - 'a' + 'A');
    if (a != b) return false;
  }
  return name[length] == '\0';
}

// What a field stands for where the additional section and the name checks
// look (bits of field::role; the owner's, of typeinfo::owner).
namespace role {
inline constexpr std::uint8_t addresses = 0x01;  // the additional section wants the name's addresses
inline constexpr std::uint8_t host = 0x02;       // the name must be a host name
inline constexpr std::uint8_t mailbox = 0x04;    // the name must be a mailbox
inline constexpr std::uint8_t notroot = 0x08;    // with addresses: none wanted when the name is the root
// A character-string of service flags: "s" makes the addresses wanted SRV
// records, "a" address records, neither nothing (the last one counts).
inline constexpr std::uint8_t svcflags = 0x10;
}  // namespace role

struct field {
  fk kind;
  std::uint16_t soff = NOOFF;  // struct member
  std::uint16_t loff = NOOFF;  // struct length member for variable data
  std::uint8_t lsz = 2;        // its size (1 or 2)
  std::uint8_t role = 0;
};

struct textctx;  // text output state (rdata_text.cpp)
class textsrc;

// Per-type code for the types that fields cannot describe.
struct special {
  qel_result_t (*validate)(const unsigned char *p, unsigned int n);
  qel_result_t (*totext)(const unsigned char *p, unsigned int n, textctx *ctx);
  qel_result_t (*fromtext)(textsrc *src, const dns_name_t *origin, qel_buffer_t *target);
  // The fixed fields the data starts with, where one of them has a role.
  const field *lead = nullptr;
  std::uint8_t nlead = 0;
};

struct typeinfo {
  std::uint16_t type;
  const char *name;
  unsigned int attr;
  const field *fields;
  std::uint8_t nfields;
  std::uint16_t ssize;  // struct size, 0: no struct
  const special *spec;
  std::int8_t class_only;  // -1 any class, else the class it belongs to (A in IN ...)
  std::uint8_t owner = 0;  // the role of the owner name (role::host: a host name in class IN)
};

// The type table lookup: the row of a type, or null when it is unknown.
const typeinfo *find(dns_rdatatype_t type);
const typeinfo *findbyname(const char *text, unsigned int length);
// Meta and question types that have mnemonics but no table row of data.
const char *metaname(dns_rdatatype_t type);
bool meta_fromtext(const char *text, unsigned int length, dns_rdatatype_t *typep);

// Tokens of presentation text.
enum class tok : std::uint8_t { string, qstring, eol, eof };
struct token {
  tok type;
  const char *base;
  unsigned int length;
};

// A source of tokens for one record: eol ends the record's data.
class textsrc {
 public:
  virtual ~textsrc() = default;
  virtual qel_result_t next(token *t) = 0;
  virtual void unget() = 0;
  // Warnings go through the loader's callbacks (may be a no-op).
  virtual void warn(const char *msg) { (void)msg; }
};

// Text parsing of one datum's data from a token source (after owner, TTL,
// class and type). Tokens are consumed up to, and including, the eol.
qel_result_t fromtext(dns_rdataclass_t rdclass, dns_rdatatype_t type, textsrc *src,
                      const dns_name_t *origin, unsigned int options, qel_buffer_t *target);

// Special types (special.cpp).
extern const special wks_ops, apl_ops, ipseckey_ops, hip_ops, opt_ops;
// A gateway or relay by its type (0 none, 1 IPv4, 2 IPv6, 3 a name), as
// IPSECKEY and AMTRELAY carry it: its length at p (n bytes left), its text, its
// text form read.
qel_result_t gateway_len(unsigned int type, const unsigned char *p, unsigned int n, unsigned int *len);
qel_result_t put_gateway(textctx *ctx, unsigned int type, const unsigned char *p, unsigned int len);
qel_result_t get_gateway(textsrc *src, unsigned int type, const dns_name_t *origin, qel_buffer_t *target);
extern const special nsap_ops, loc_ops, atma_ops, a6_ops, amtrelay_ops;  // special_more.cpp
extern const special svcb_ops;                                          // svcb.cpp

// Shared text helpers (rdata_text.cpp).
struct textctx {
  qel_buffer_t *target;
  const dns_name_t *origin;
  unsigned int flags;
  unsigned int width;
  unsigned int split;
  const char *linebreak;
  bool first;  // no separator before the next item
};
qel_result_t put_sep(textctx *ctx);
qel_result_t put_str(textctx *ctx, const char *s);
qel_result_t put_mem(textctx *ctx, const char *s, unsigned int n);
qel_result_t put_name(textctx *ctx, const dns_name_t *name);
qel_result_t put_uint(textctx *ctx, std::uint64_t v);
qel_result_t put_b64(textctx *ctx, const unsigned char *p, unsigned int n);
qel_result_t put_hex(textctx *ctx, const unsigned char *p, unsigned int n);
qel_result_t put_qstring(textctx *ctx, const unsigned char *p, unsigned int n, bool quote);

// Token helpers for special types.
qel_result_t get_token(textsrc *src, token *t, bool eol_ok);
qel_result_t parse_number(const token &t, std::uint64_t max, std::uint64_t *v);
qel_result_t get_uint(textsrc *src, std::uint64_t max, std::uint64_t *v);
qel_result_t get_name(textsrc *src, const dns_name_t *origin, qel_buffer_t *target);
qel_result_t get_b64_rest(textsrc *src, qel_buffer_t *target, bool allow_empty);
qel_result_t put_bytes(qel_buffer_t *target, const void *p, unsigned int n);

// Addresses in text (address.cpp): true with the address in out when the
// text is one, with what inet_pton accepts.
bool parse_in4(const char *text, unsigned int length, unsigned char out[4]);
bool parse_in6(const char *text, unsigned int length, unsigned char out[16]);

// Wire helpers.
// Length of a valid uncompressed name at p (n bytes available), 0 when invalid.
unsigned int wire_namelen(const unsigned char *p, unsigned int n);

}  // namespace dns_rd

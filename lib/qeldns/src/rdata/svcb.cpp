// SVCB and HTTPS: priority, target name (never compressed), then service
// parameters as key, length and value, keys strictly increasing. The text
// form writes each parameter as key=value, the value a character-string; list
// values are separated by commas, and a comma or backslash inside an item is
// escaped with a backslash (itself escaped in the character-string).
#include <dns/result.h>
#include <qel/base64.h>

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "rdata_p.h"

namespace dns_rd {
namespace {

// Checks, prints and parses the record data shared by SVCB and HTTPS, through the three functions
// that svcb_ops gathers for the type table. On the wire a two-octet priority and a name are
// followed by parameters; svcb_validate walks these and has value_ok judge each value by its key.
// svcb_totext makes the same walk without checking lengths, so it needs data that svcb_validate
// accepts. svcb_fromtext goes the other way: it decodes the escapes, has encode build each wire
// value, and sorts the parameters before writing them.
enum : unsigned int {
  kMandatory = 0,
  kAlpn = 1,
  kNoDefaultAlpn = 2,
  kPort = 3,
  kIpv4hint = 4,
  kEch = 5,
  kIpv6hint = 6,
  kDohpath = 7,
};

// The position in this array is the key number, both where key_fromtext returns it and where
// key_totext indexes by it, so the order must match the enum and a new name goes at the end.
constexpr const char *keynames[] = {"mandatory", "alpn", "no-default-alpn", "port",
                                    "ipv4hint",  "ech",  "ipv6hint",        "dohpath"};
constexpr unsigned int nkeynames = sizeof(keynames) / sizeof(keynames[0]);

std::uint16_t get16(const unsigned char *p) { return (std::uint16_t)((p[0] << 8) | p[1]); }

// The key of a name ("alpn", "key65000"); false when it is none.
bool key_fromtext(const char *s, std::size_t n, unsigned int *key) {
  // The length is compared as well because s need not end at n: in "alpn=h2" the name is just the
  // first four characters.
  for (unsigned int i = 0; i < nkeynames; i++)
    if (std::strlen(keynames[i]) == n && strncasecmp(keynames[i], s, n) == 0) {
      *key = i;
      return true;
    }
  // Lengths 4 to 8 are "key" plus one to five digits. The bound also keeps v below 100000, so the
  // sum cannot overflow.
  if (n < 4 || n > 8 || strncasecmp(s, "key", 3) != 0) return false;
  unsigned long v = 0;
  for (std::size_t i = 3; i < n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (unsigned)(s[i] - '0');
  }
  // A leading zero is refused, which leaves one numeric spelling per key: key0 passes with n = 4,
  // key01 does not. Known keys may be given by number too, so key3 yields the same key as port.
  if (v > 65535 || (n > 4 && s[3] == '0')) return false;
  *key = (unsigned int)v;
  return true;
}

std::string key_totext(unsigned int key) {
  if (key < nkeynames) return keynames[key];
  return "key" + std::to_string(key);
}

// Checks one parameter's value by its key.
qel_result_t value_ok(unsigned int key, const unsigned char *v, unsigned int n) {
  switch (key) {
    case kMandatory:
      if (n == 0 || n % 2 != 0) return DNS_R_BADRDATA;
      // The list must rise strictly, which rules out repeats: octets 0 1 0 4 pass, 0 4 0 1 fail
      // because 1 <= 4. Key 0 may not list itself.
      for (unsigned int i = 0; i < n; i += 2) {
        unsigned int k = get16(v + i);
        if (k == kMandatory || (i > 0 && k <= get16(v + i - 2))) return DNS_R_BADRDATA;
      }
      return QEL_R_SUCCESS;
    case kAlpn: {
      if (n == 0) return DNS_R_BADRDATA;
      // Each item is a length octet and that many octets, and the last must end exactly at n. For
      // 2 'h' '2' with n = 3, 0 + 1 + 2 is not above 3, and off then lands on 3 and ends the loop.
      for (unsigned int off = 0; off < n; off += 1u + v[off])
        if (v[off] == 0 || off + 1u + v[off] > n) return DNS_R_BADRDATA;
      return QEL_R_SUCCESS;
    }
    case kNoDefaultAlpn:
      return n == 0 ? QEL_R_SUCCESS : DNS_R_BADRDATA;
    case kPort:
      return n == 2 ? QEL_R_SUCCESS : DNS_R_BADRDATA;
    case kIpv4hint:
      return n > 0 && n % 4 == 0 ? QEL_R_SUCCESS : DNS_R_BADRDATA;
    case kIpv6hint:
      return n > 0 && n % 16 == 0 ? QEL_R_SUCCESS : DNS_R_BADRDATA;
    case kEch:
    case kDohpath:
      return n > 0 ? QEL_R_SUCCESS : DNS_R_BADRDATA;
    default:
      return QEL_R_SUCCESS;
  }
}

qel_result_t svcb_validate(const unsigned char *p, unsigned int n) {
  // The shortest data is a priority and the root name, 2 + 1 octets.
  if (n < 3) return QEL_R_UNEXPECTEDEND;
  unsigned int l = wire_namelen(p + 2, n - 2);
  if (l == 0) return DNS_R_BADRDATA;
  unsigned int off = 2 + l;
  // Starts below every key so that key 0 can come first.
  int last = -1;
  std::vector<unsigned int> keys, mandatory;
  while (off < n) {
    if (n - off < 4) return QEL_R_UNEXPECTEDEND;
    unsigned int key = get16(p + off), len = get16(p + off + 2);
    if ((int)key <= last) return DNS_R_BADRDATA;  // ordered, no key twice
    // The header check above keeps n - off - 4 from wrapping below zero, so a len that runs past
    // the end is caught before the value is read.
    if (n - off - 4 < len) return QEL_R_UNEXPECTEDEND;
    qel_result_t r = value_ok(key, p + off + 4, len);
    if (r != QEL_R_SUCCESS) return r;
    // "mandatory" is key 0 and so precedes the keys it names; they can be checked only after the
    // loop.
    if (key == kMandatory)
      for (unsigned int i = 0; i < len; i += 2) mandatory.push_back(get16(p + off + 4 + i));
    // Pushed in strictly rising order, which the binary search below depends on.
    keys.push_back(key);
    last = (int)key;
    off += 4 + len;
  }
  // Every key that "mandatory" names is present.
  for (unsigned int k : mandatory)
    if (!std::binary_search(keys.begin(), keys.end(), k)) return DNS_R_BADRDATA;
  return QEL_R_SUCCESS;
}

// An item of a comma list: commas and backslashes escaped.
std::string list_item(const unsigned char *p, unsigned int n) {
  std::string s;
  for (unsigned int i = 0; i < n; i++) {
    if (p[i] == ',' || p[i] == '\\') s.push_back('\\');
    s.push_back((char)p[i]);
  }
  return s;
}

qel_result_t svcb_totext(const unsigned char *p, unsigned int n, textctx *ctx) {
  dns_name_t name;
  dns_name_init(&name, nullptr);
  // The region runs to the end of the data, parameters included. The name's own length then tells
  // where the parameters start.
  qel_region_t reg = {const_cast<unsigned char *>(p + 2), n - 2};
  dns_name_fromregion(&name, &reg);
  qel_result_t r = put_uint(ctx, get16(p));
  if (r == QEL_R_SUCCESS) r = put_str(ctx, " ");
  if (r == QEL_R_SUCCESS) r = put_name(ctx, &name);
  unsigned int off = 2 + name.length;
  char tmp[64];
  while (off < n && r == QEL_R_SUCCESS) {
    unsigned int key = get16(p + off), len = get16(p + off + 2);
    const unsigned char *v = p + off + 4;
    // Moved on before anything is printed, so the continue below goes to the next parameter.
    off += 4 + len;
    r = put_str(ctx, " ");
    if (r == QEL_R_SUCCESS) r = put_str(ctx, key_totext(key).c_str());
    // An empty value prints as the bare key without "=". After a failure, continue leaves the loop
    // through its condition.
    if (r != QEL_R_SUCCESS || len == 0) continue;
    r = put_str(ctx, "=");
    if (r != QEL_R_SUCCESS) break;
    switch (key) {
      case kMandatory:
        for (unsigned int i = 0; i < len && r == QEL_R_SUCCESS; i += 2) {
          if (i > 0) r = put_str(ctx, ",");
          if (r == QEL_R_SUCCESS) r = put_str(ctx, key_totext(get16(v + i)).c_str());
        }
        break;
      case kAlpn: {
        std::string s;
        // Escaping has two layers: the id a,b becomes a\,b in s, and the character-string then
        // doubles the backslash, giving "a\\,b". svcb_fromtext removes them in reverse order.
        for (unsigned int i = 0; i < len; i += 1u + v[i]) {
          if (i > 0) s.push_back(',');
          s += list_item(v + i + 1, v[i]);
        }
        r = put_qstring(ctx, (const unsigned char *)s.data(), (unsigned int)s.size(), true);
        break;
      }
      case kPort:
        r = put_uint(ctx, get16(v));
        break;
      case kIpv4hint:
      case kIpv6hint: {
        unsigned int w = key == kIpv4hint ? 4 : 16;
        for (unsigned int i = 0; i < len && r == QEL_R_SUCCESS; i += w) {
          if (i > 0) r = put_str(ctx, ",");
          if (inet_ntop(w == 4 ? AF_INET : AF_INET6, v + i, tmp, sizeof(tmp)) == nullptr) return DNS_R_BADRDATA;
          if (r == QEL_R_SUCCESS) r = put_str(ctx, tmp);
        }
        break;
      }
      case kEch: {
        qel_region_t er = {const_cast<unsigned char *>(v), len};
        r = qel_base64_totext(&er, 0, "", ctx->target);
        break;
      }
      default:
        r = put_qstring(ctx, v, len, true);
        break;
    }
  }
  return r;
}

// Splits a list value at unescaped commas, removing the escapes.
bool split_list(const std::string &s, std::vector<std::string> *items) {
  // Begins with one empty item, so an empty value fails the check at the end just as "a,,b" and
  // "a," do.
  items->assign(1, std::string());
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\') {
      if (++i == s.size()) return false;
      items->back().push_back(s[i]);
    } else if (s[i] == ',') {
      items->emplace_back();
    } else {
      items->back().push_back(s[i]);
    }
  }
  for (auto &it : *items)
    if (it.empty()) return false;
  return true;
}

// A character-string's escapes ("\X", "\DDD") decoded.
bool unescape(const char *p, std::size_t n, std::string *out) {
  out->clear();
  for (std::size_t i = 0; i < n; i++) {
    char c = p[i];
    if (c == '\\') {
      if (++i == n) return false;
      if (p[i] >= '0' && p[i] <= '9') {
        if (n - i < 3) return false;
        unsigned int v = 0;
        for (int k = 0; k < 3; k++) {
          if (p[i + k] < '0' || p[i + k] > '9') return false;
          v = v * 10 + (unsigned)(p[i + k] - '0');
        }
        if (v > 255) return false;
        out->push_back((char)v);
        // Leaves i on the last of the three digits, and the loop steps past it: "\065" gives one
        // octet, 65.
        i += 2;
        continue;
      }
      out->push_back(p[i]);
      continue;
    }
    out->push_back(c);
  }
  return true;
}

qel_result_t encode(unsigned int key, const std::string &value, bool has_value, std::string *out) {
  out->clear();
  std::vector<std::string> items;
  unsigned char addr[16];
  // Tested before the general rule because this is the one named key that goes without a value;
  // even an empty quoted one is refused.
  if (key == kNoDefaultAlpn) return has_value ? DNS_R_SYNTAX : QEL_R_SUCCESS;
  if (!has_value) return key >= nkeynames ? QEL_R_SUCCESS : DNS_R_SYNTAX;
  switch (key) {
    case kMandatory: {
      if (!split_list(value, &items)) return DNS_R_SYNTAX;
      std::vector<unsigned int> keys;
      for (auto &it : items) {
        unsigned int k;
        if (!key_fromtext(it.data(), it.size(), &k)) return DNS_R_SYNTAX;
        keys.push_back(k);
      }
      // The text may list the keys in any order, but value_ok wants them rising: port,alpn is
      // written as 0 1 0 3.
      std::sort(keys.begin(), keys.end());
      for (unsigned int k : keys) {
        out->push_back((char)(k >> 8));
        out->push_back((char)k);
      }
      return QEL_R_SUCCESS;
    }
    case kAlpn:
      if (!split_list(value, &items)) return DNS_R_SYNTAX;
      for (auto &it : items) {
        if (it.size() > 255) return DNS_R_SYNTAX;
        out->push_back((char)it.size());
        *out += it;
      }
      return QEL_R_SUCCESS;
    case kPort: {
      const std::string &v = value;
      // Digits are checked first because strtoul would also take signs and leading blanks; five
      // digits at most cannot overflow it.
      if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos) return DNS_R_SYNTAX;
      unsigned long port = std::strtoul(v.c_str(), nullptr, 10);
      if (port > 65535) return DNS_R_SYNTAX;
      out->push_back((char)(port >> 8));
      out->push_back((char)port);
      return QEL_R_SUCCESS;
    }
    case kIpv4hint:
    case kIpv6hint:
      if (!split_list(value, &items)) return DNS_R_SYNTAX;
      for (auto &it : items) {
        if (inet_pton(key == kIpv4hint ? AF_INET : AF_INET6, it.c_str(), addr) != 1) return DNS_R_SYNTAX;
        out->append((const char *)addr, key == kIpv4hint ? 4 : 16);
      }
      return QEL_R_SUCCESS;
    case kEch: {
      const std::string &v = value;
      // Base64 turns four characters into at most three octets, so a buffer as long as the text is
      // enough.
      std::vector<unsigned char> buf(v.size() + 4);
      qel_buffer_t b;
      qel_buffer_init(&b, buf.data(), (unsigned int)buf.size());
      qel_region_t reg = {(unsigned char *)v.data(), (unsigned int)v.size()};
      if (qel_base64_decoderegion(&reg, &b) != QEL_R_SUCCESS) return DNS_R_SYNTAX;
      out->assign((const char *)buf.data(), b.used);
      return QEL_R_SUCCESS;
    }
    default:
      *out = value;
      return QEL_R_SUCCESS;
  }
}

qel_result_t svcb_fromtext(textsrc *src, const dns_name_t *origin, qel_buffer_t *target) {
  std::uint64_t prio;
  qel_result_t r = get_uint(src, 65535, &prio);
  if (r != QEL_R_SUCCESS) return r;
  unsigned char hdr[2] = {(unsigned char)(prio >> 8), (unsigned char)prio};
  // Priority and name go straight to the target, so an error in a later parameter returns with
  // them already written.
  if ((r = put_bytes(target, hdr, 2)) != QEL_R_SUCCESS) return r;
  if ((r = get_name(src, origin, target)) != QEL_R_SUCCESS) return r;
  std::vector<std::pair<unsigned int, std::string>> params;
  for (;;) {
    token t;
    if ((r = get_token(src, &t, true)) != QEL_R_SUCCESS) return r;
    if (t.type == tok::eol || t.type == tok::eof) {
      // The end of the record is given back for the caller to read.
      src->unget();
      break;
    }
    if (t.type != tok::string) return DNS_R_SYNTAX;
    // Only the first "=" divides key from value, so base64 padding stays in the value.
    const char *eq = static_cast<const char *>(std::memchr(t.base, '=', t.length));
    std::size_t klen = eq != nullptr ? (std::size_t)(eq - t.base) : t.length;
    unsigned int key;
    if (!key_fromtext(t.base, klen, &key)) return DNS_R_SYNTAX;
    bool has_value = eq != nullptr;
    std::string raw = has_value ? std::string(eq + 1, t.base + t.length - (eq + 1)) : std::string();
    if (has_value && raw.empty()) {
      // key="value": the quoted value is a token of its own.
      token v;
      if ((r = get_token(src, &v, true)) != QEL_R_SUCCESS) return r;
      if (v.type != tok::qstring) return DNS_R_SYNTAX;
      raw.assign(v.base, v.length);
    } else if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      raw = raw.substr(1, raw.size() - 2);
    }
    std::string value, wire;
    if (!unescape(raw.data(), raw.size(), &value)) return DNS_R_SYNTAX;
    if ((r = encode(key, value, has_value, &wire)) != QEL_R_SUCCESS) return r;
    if (wire.size() > 65535) return DNS_R_TEXTTOOLONG;
    for (auto &p : params)
      if (p.first == key) return DNS_R_SYNTAX;  // a key twice
    params.emplace_back(key, std::move(wire));
  }
  // Text order is free, but svcb_validate accepts only rising keys.
  std::sort(params.begin(), params.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  for (auto &[key, wire] : params) {
    unsigned char kh[4] = {(unsigned char)(key >> 8), (unsigned char)key, (unsigned char)(wire.size() >> 8),
                           (unsigned char)wire.size()};
    if ((r = put_bytes(target, kh, 4)) != QEL_R_SUCCESS) return r;
    if ((r = put_bytes(target, wire.data(), (unsigned int)wire.size())) != QEL_R_SUCCESS) return r;
  }
  return QEL_R_SUCCESS;
}

}  // namespace

// Priority and target; "." as the target stands for the owner itself.
constexpr field svcb_lead[] = {{fk::u16}, {.kind = fk::name, .role = role::addresses | role::notroot}};
// The 2 is the number of entries in svcb_lead and must change with it.
const special svcb_ops = {svcb_validate, svcb_totext, svcb_fromtext, svcb_lead, 2};

}  // namespace dns_rd

// The value kinds of the grammars: each is parsed and printed by one routine.
#include "cfg_p.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Scalars ------------------------------------------------------------------

static qel_result_t parse_void(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  // A void object carries no value and reads no token; its type alone says which word, if any, is
  // printed.
  return cfg_create_obj(pctx, type, ret);
}
static void print_void(cfg_printer *, const cfg_obj_t *) {}
const cfg_type_t cfg_type_void = {"void", parse_void, print_void, cfg_rep_void, nullptr};

static void print_none(cfg_printer *pctx, const cfg_obj_t *) { cfg_print_cstr(pctx, "none"); }
// The bare word none where a kind allows it.
static const cfg_type_t cfg_type_none = {"none", parse_void, print_none, cfg_rep_void, nullptr};

static bool boolean_fromtext(const char *text, bool *value) {
  static const struct {
    const char *word;
    bool value;
  } words[] = {{"yes", true}, {"true", true}, {"1", true}, {"no", false}, {"false", false}, {"0", false}};
  for (const auto &w : words) {
    // Case does not matter, so YES and True both match; 1 and 0 are accepted too and print as yes
    // and no.
    if (strcasecmp(text, w.word) == 0) {
      *value = w.value;
      return true;
    }
  }
  return false;
}

// Takes the type from the caller because the result may need another printer: cfg_parse_serverid
// passes cfg_type_hostname, cfg_parse_boolorenum passes cfg_type_boolean.
static qel_result_t make_boolean(cfg_parser_t *pctx, const cfg_type_t *type, bool value, cfg_obj_t **ret) {
  qel_result_t result = cfg_create_obj(pctx, type, ret);
  if (result == QEL_R_SUCCESS) (*ret)->value.boolean = value;
  return result;
}

static qel_result_t parse_boolean(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  qel_result_t result = cfg_gettoken(pctx);
  if (result != QEL_R_SUCCESS) return result;
  bool value;
  if (cfg_tok_isstring(pctx) && boolean_fromtext(pctx->toktext.c_str(), &value))
    return make_boolean(pctx, type, value, ret);
  return cfg_expected(pctx, "a boolean");
}
static void print_boolean(cfg_printer *pctx, const cfg_obj_t *obj) {
  cfg_print_cstr(pctx, obj->value.boolean ? "yes" : "no");
}
const cfg_type_t cfg_type_boolean = {"boolean", parse_boolean, print_boolean, cfg_rep_boolean, nullptr};

// server-id hostname: a boolean that prints as the word.
static void print_hostname(cfg_printer *pctx, const cfg_obj_t *) { cfg_print_cstr(pctx, "hostname"); }
static const cfg_type_t cfg_type_hostname = {"hostname", parse_boolean, print_hostname, cfg_rep_boolean,
                                             nullptr};

// Decimal digits only, at most 32 bits.
static bool uint32_fromtext(const std::string &text, uint32_t *value, bool *overflow) {
  *overflow = false;
  if (text.empty() || text.size() > 64) {
    *overflow = !text.empty();
    return false;
  }
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // v is at most 4294967295 before this step, so ten times that plus 9 fits in 64 bits and the
    // test below sees the true value.
    v = v * 10 + (uint64_t)(c - '0');
    if (v > UINT32_MAX) {
      *overflow = true;
      // Overflow is reported only if the whole text is digits: 4294967296 sets it, while
      // 4294967296x is simply not a number.
      for (char d : text)
        if (d < '0' || d > '9') *overflow = false;
      return false;
    }
  }
  *value = (uint32_t)v;
  return true;
}

// Checks digits but not size, so cfg_type_canstart accepts 99999999999 as the start of a number
// and parse_uint32 then reports it as out of range.
static bool isdigits(const std::string &text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

static qel_result_t parse_uint32(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  qel_result_t result = cfg_gettoken(pctx);
  if (result != QEL_R_SUCCESS) return result;
  uint32_t value;
  bool overflow;
  // Only a bare word can be a number. The token kind is tested first here and below, so overflow
  // is read only after uint32_fromtext has set it.
  if (pctx->toktype == cfg_tok_word && uint32_fromtext(pctx->toktext, &value, &overflow)) {
    result = cfg_create_obj(pctx, type, ret);
    if (result == QEL_R_SUCCESS) (*ret)->value.uint32 = value;
    return result;
  }
  if (pctx->toktype == cfg_tok_word && overflow) {
    cfg_parser_error(pctx, "'%s': number out of range", pctx->toktext.c_str());
    return QEL_R_RANGE;
  }
  return cfg_expected(pctx, "a number");
}
static void print_uint32(cfg_printer *pctx, const cfg_obj_t *obj) {
  char buf[16];
  int n = snprintf(buf, sizeof(buf), "%u", obj->value.uint32);
  cfg_print_chars(pctx, buf, (std::size_t)n);
}
const cfg_type_t cfg_type_uint32 = {"integer", parse_uint32, print_uint32, cfg_rep_uint32, nullptr};

// Strings ------------------------------------------------------------------

static qel_result_t parse_astring(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  qel_result_t result = cfg_gettoken(pctx);
  if (result != QEL_R_SUCCESS) return result;
  if (!cfg_tok_isstring(pctx)) return cfg_expected(pctx, "a string");
  return cfg_create_string(pctx, pctx->toktext, type, ret);
}
static void print_qstring(cfg_printer *pctx, const cfg_obj_t *obj) {
  cfg_print_quoted(pctx, obj->value.string.base, obj->value.string.length);
}
// Both string types share parser and printer and differ only in name and identity; a bare word
// comes back quoted.
const cfg_type_t cfg_type_astring = {"string", parse_astring, print_qstring, cfg_rep_string, nullptr};
const cfg_type_t cfg_type_qstring = {"quoted string", parse_astring, print_qstring, cfg_rep_string, nullptr};

// Words the grammar recognises print bare.
static void print_keyword(cfg_printer *pctx, const cfg_obj_t *obj) {
  cfg_print_chars(pctx, obj->value.string.base, obj->value.string.length);
}
const cfg_type_t cfg_type_keyword = {"keyword", parse_astring, print_keyword, cfg_rep_string, nullptr};

// Domain names: the text must be a valid name (labels of at most 63 octets,
// at most 255 octets in all, \DDD and \X escapes).
static bool name_isvalid(const std::string &text) {
  if (text == ".") return true;
  if (text.empty()) return false;
  // wire counts the encoded length, starting at 1 for the root label; example.com gives 1 + 8 + 4
  // = 13, with or without a final dot.
  std::size_t wire = 1, label = 0;
  bool haslabel = false;
  for (std::size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '.') {
      // A dot with no octets before it means an empty label, as in a..b or .a; the lone dot was
      // accepted above.
      if (label == 0) return false;
      wire += label + 1;
      label = 0;
      haslabel = false;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return false;
      // A digit after the backslash starts a three-digit octet value, so \065 takes four
      // characters but counts as one octet; \256 and \12 are refused.
      if (text[i + 1] >= '0' && text[i + 1] <= '9') {
        if (i + 3 >= text.size()) return false;
        int v = 0;
        for (int k = 1; k <= 3; k++) {
          char d = text[i + (std::size_t)k];
          if (d < '0' || d > '9') return false;
          v = v * 10 + (d - '0');
        }
        if (v > 255) return false;
        i += 3;
      } else {
        // Steps over the escaped character, so an escaped dot is part of the label and does not
        // end it.
        i += 1;
      }
    }
    label++;
    haslabel = true;
    if (label > 63) return false;
  }
  // Adds the last label when no final dot did so; after a final dot haslabel is false and nothing
  // is counted twice.
  if (haslabel) wire += label + 1;
  return wire <= 255;
}

static qel_result_t parse_name(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  qel_result_t result = cfg_gettoken(pctx);
  if (result != QEL_R_SUCCESS) return result;
  if (!cfg_tok_isstring(pctx)) return cfg_expected(pctx, "a domain name");
  if (!name_isvalid(pctx->toktext)) {
    cfg_parser_error(pctx, "'%s' is not a valid name", pctx->toktext.c_str());
    return QEL_R_FAILURE;
  }
  return cfg_create_string(pctx, pctx->toktext, type, ret);
}
const cfg_type_t cfg_type_dnsname = {"domain name", parse_name, print_qstring, cfg_rep_string, nullptr};

// Keyword sets -------------------------------------------------------------

static bool keyword_find(cfg_keywords_t words, const std::string &text, const char **found) {
  // The word list ends with a null pointer. found gets the table's own spelling, so callers store
  // and print that, whatever case the input used.
  for (cfg_keywords_t w = words; *w != nullptr; w++) {
    if (strcasecmp(*w, text.c_str()) == 0) {
      *found = *w;
      return true;
    }
  }
  return false;
}

static std::string keyword_list(cfg_keywords_t words) {
  std::string s;
  for (cfg_keywords_t w = words; *w != nullptr; w++) {
    if (!s.empty()) s += ", ";
    s += *w;
  }
  return s;
}

// The words come from type->of, which must be a null-terminated cfg_keywords_t. The object holds
// the matching word as a string; on a mismatch the error lists all the words.
qel_result_t cfg_parse_enum(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  qel_result_t result = cfg_gettoken(pctx);
  if (result != QEL_R_SUCCESS) return result;
  const char *word;
  if (cfg_tok_isstring(pctx) && keyword_find((cfg_keywords_t)type->of, pctx->toktext, &word))
    return cfg_create_string(pctx, word, type, ret);
  std::string what = "one of " + keyword_list((cfg_keywords_t)type->of);
  return cfg_expected(pctx, what.c_str());
}
void cfg_print_keyword(cfg_printer *pctx, const cfg_obj_t *obj) { print_keyword(pctx, obj); }

// A boolean or one of the type's words (notify explicit, dialup refresh, ...).
qel_result_t cfg_parse_boolorenum(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  qel_result_t result = cfg_gettoken(pctx);
  if (result != QEL_R_SUCCESS) return result;
  bool value;
  const char *word;
  if (cfg_tok_isstring(pctx)) {
    // Words are tried before booleans, so a word in the table wins. The two cases give different
    // objects: a string under the given type, or a boolean under cfg_type_boolean, so readers have
    // to look at the object's type.
    if (keyword_find((cfg_keywords_t)type->of, pctx->toktext, &word))
      return cfg_create_string(pctx, word, type, ret);
    if (boolean_fromtext(pctx->toktext.c_str(), &value)) return make_boolean(pctx, &cfg_type_boolean, value, ret);
  }
  std::string what = "a boolean or one of " + keyword_list((cfg_keywords_t)type->of);
  return cfg_expected(pctx, what.c_str());
}

// A string, or the bare word none (void).
qel_result_t cfg_parse_strornone(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  qel_result_t result = cfg_gettoken(pctx);
  if (result != QEL_R_SUCCESS) return result;
  // Has to come before the string test, because a bare word counts as a string as well. The result
  // is cfg_type_none here and cfg_type_qstring below; type itself is not used.
  if (cfg_tok_isword(pctx, "none")) return cfg_create_obj(pctx, &cfg_type_none, ret);
  if (!cfg_tok_isstring(pctx)) return cfg_expected(pctx, "a string or none");
  return cfg_create_string(pctx, pctx->toktext, &cfg_type_qstring, ret);
}

// server-id: a string, none (void) or hostname (boolean true).
qel_result_t cfg_parse_serverid(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  qel_result_t result = cfg_gettoken(pctx);
  if (result != QEL_R_SUCCESS) return result;
  if (cfg_tok_isword(pctx, "none")) return cfg_create_obj(pctx, &cfg_type_none, ret);
  // The value is true, and print_hostname writes the word without looking at it, so hostname does
  // not turn into yes when printed.
  if (cfg_tok_isword(pctx, "hostname")) return make_boolean(pctx, &cfg_type_hostname, true, ret);
  if (!cfg_tok_isstring(pctx)) return cfg_expected(pctx, "a string, none or hostname");
  return cfg_create_string(pctx, pctx->toktext, &cfg_type_qstring, ret);
}

// Sizes: a number with an optional K, M or G in any case, or unlimited, or default.
static qel_result_t parse_sizeval(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  qel_result_t result = cfg_gettoken(pctx);
  if (result != QEL_R_SUCCESS) return result;
  // These words give a cfg_type_keyword string rather than a number, so a reader of a size must
  // check the representation before using value.uint64.
  if (cfg_tok_isword(pctx, "unlimited") || cfg_tok_isword(pctx, "default")) {
    std::string w = pctx->toktext;
    // Lower case is the canonical form: UNLIMITED is stored and printed as unlimited.
    for (auto &c : w) c = (char)tolower((unsigned char)c);
    return cfg_create_string(pctx, w, &cfg_type_keyword, ret);
  }
  const std::string &t = pctx->toktext;
  // The first character must be a digit, which also rules out a lone K; after the suffix is
  // dropped at least one digit is left.
  if (pctx->toktype != cfg_tok_word || t.empty() || t[0] < '0' || t[0] > '9')
    return cfg_expected(pctx, "a size");
  std::size_t n = t.size();
  uint64_t unit = 1;
  char last = (char)tolower((unsigned char)t[n - 1]);
  if (last == 'k' || last == 'm' || last == 'g') {
    // Units are powers of 1024: for 10M, v becomes 10 and the result is 10 * 1048576 = 10485760.
    unit = last == 'k' ? 1024ull : last == 'm' ? 1024ull * 1024 : 1024ull * 1024 * 1024;
    n--;
  }
  uint64_t v = 0;
  for (std::size_t i = 0; i < n; i++) {
    char c = t[i];
    if (c < '0' || c > '9') return cfg_expected(pctx, "a size");
    // Tests before multiplying so that v cannot wrap. With v at 1844674407370955161 a next digit
    // of 5 gives exactly UINT64_MAX and passes; 6 is refused.
    if (v > (UINT64_MAX - (uint64_t)(c - '0')) / 10) {
      cfg_parser_error(pctx, "'%s': size out of range", t.c_str());
      return QEL_R_RANGE;
    }
    v = v * 10 + (uint64_t)(c - '0');
  }
  // The same guard for the unit: with G the largest number is 17179869183, as 17179869184G would
  // be 2 to the 64th.
  if (v > UINT64_MAX / unit) {
    cfg_parser_error(pctx, "'%s': size out of range", t.c_str());
    return QEL_R_RANGE;
  }
  // The object gets cfg_type_sizeval even if type is cfg_type_size, so comparisons by type pointer
  // have to use the former.
  result = cfg_create_obj(pctx, &cfg_type_sizeval, ret);
  if (result == QEL_R_SUCCESS) (*ret)->value.uint64 = v * unit;
  return result;
}
// Prints the expanded number, so 1K comes out as 1024.
static void print_uint64(cfg_printer *pctx, const cfg_obj_t *obj) {
  char buf[32];
  int n = snprintf(buf, sizeof(buf), "%llu", (unsigned long long)obj->value.uint64);
  cfg_print_chars(pctx, buf, (std::size_t)n);
}
const cfg_type_t cfg_type_sizeval = {"size", parse_sizeval, print_uint64, cfg_rep_uint64, nullptr};
const cfg_type_t cfg_type_size = {"size", parse_sizeval, print_uint64, cfg_rep_uint64, nullptr};

// A number or unlimited (versions of a log file).
static qel_result_t parse_uint32orunlimited(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  // Peeks only, so that parse_uint32 can fetch the same token itself. The object is a
  // cfg_type_keyword or a cfg_type_uint32, never of this type.
  qel_result_t result = cfg_peektoken(pctx);
  if (result != QEL_R_SUCCESS) return result;
  if (cfg_tok_isword(pctx, "unlimited")) {
    (void)cfg_gettoken(pctx);
    return cfg_create_string(pctx, "unlimited", &cfg_type_keyword, ret);
  }
  return parse_uint32(pctx, &cfg_type_uint32, ret);
}
const cfg_type_t cfg_type_uint32orunlimited = {"integer or unlimited", parse_uint32orunlimited, print_uint32,
                                               cfg_rep_uint32, nullptr};

// Addresses ----------------------------------------------------------------

// IPv4, or IPv6 with an optional %scope (a number or an interface name).
bool cfg_addr_fromtext(const std::string &text, bool scopeok, qel_netaddr_t *na) {
  struct in_addr in4;
  struct in6_addr in6;
  // A colon decides the family; both branches write na only after inet_pton accepts the text.
  if (text.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, text.c_str(), &in4) != 1) return false;
    qel_netaddr_fromin(na, &in4);
    return true;
  }
  std::string addr = text;
  uint32_t zone = 0;
  std::size_t pct = text.find('%');
  if (pct != std::string::npos) {
    if (!scopeok) return false;
    addr = text.substr(0, pct);
    std::string z = text.substr(pct + 1);
    bool overflow;
    // A numeric scope is taken as it is. Anything else is looked up as an interface on the machine
    // that runs this, so the same text can be valid on one host and refused on another. 0 from
    // if_nametoindex means no such interface.
    if (!uint32_fromtext(z, &zone, &overflow)) {
      if (z.empty() || z.size() >= IF_NAMESIZE) return false;
      zone = if_nametoindex(z.c_str());
      if (zone == 0) return false;
    }
  }
  if (inet_pton(AF_INET6, addr.c_str(), &in6) != 1) return false;
  qel_netaddr_fromin6(na, &in6);
  qel_netaddr_setzone(na, zone);
  return true;
}

static void print_netaddr(cfg_printer *pctx, const qel_netaddr_t *na) {
  // The extra 16 bytes leave room for the scope: a percent sign and up to 10 digits.
  char buf[INET6_ADDRSTRLEN + 16];
  if (na->family == AF_INET) {
    inet_ntop(AF_INET, &na->type.in, buf, sizeof(buf));
  } else {
    inet_ntop(AF_INET6, &na->type.in6, buf, sizeof(buf));
    // The scope prints as a number even if it was read as an interface name; zone 0 means none.
    if (na->zone != 0) {
      std::size_t l = strlen(buf);
      snprintf(buf + l, sizeof(buf) - l, "%%%u", na->zone);
    }
  }
  cfg_print_cstr(pctx, buf);
}

// Socket addresses: (address | *) [port (number | *)], as the type's flags allow.
static qel_result_t make_sockaddr(cfg_parser_t *pctx, const cfg_type_t *type, const qel_netaddr_t *na,
                                  in_port_t port, cfg_obj_t **ret) {
  qel_result_t result = cfg_create_obj(pctx, type, ret);
  if (result != QEL_R_SUCCESS) return result;
  auto *sa = (qel_sockaddr_t *)pctx->tree->alloc(sizeof(qel_sockaddr_t));
  if (sa == nullptr) return QEL_R_NOMEMORY;
  memset(sa, 0, sizeof(*sa));
  qel_sockaddr_fromnetaddr(sa, na, port);
  (*ret)->value.sockaddr = sa;
  return QEL_R_SUCCESS;
}

static qel_result_t parse_port(cfg_parser_t *pctx, bool wildok, in_port_t *port) {
  qel_result_t result = cfg_gettoken(pctx);
  if (result != QEL_R_SUCCESS) return result;
  // * is stored as port 0, which print_sockaddr leaves out; a written 0 has the same result.
  if (wildok && pctx->toktype == cfg_tok_word && pctx->toktext == "*") {
    *port = 0;
    return QEL_R_SUCCESS;
  }
  uint32_t v;
  bool overflow;
  if (pctx->toktype != cfg_tok_word || !uint32_fromtext(pctx->toktext, &v, &overflow))
    return cfg_expected(pctx, "a port number");
  // The check comes before the cast, which would otherwise turn 65536 into 0, the value that *
  // gives.
  if (v > 65535) {
    cfg_parser_error(pctx, "port '%u' out of range", v);
    return QEL_R_RANGE;
  }
  *port = (in_port_t)v;
  return QEL_R_SUCCESS;
}

static qel_result_t parse_sockaddr(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  // One parser serves all the address types: type->of points to the CFG_ADDR flags, so it must not
  // be null for a type that uses this routine or print_sockaddr.
  unsigned int flags = *(const unsigned int *)type->of;
  qel_result_t result = cfg_gettoken(pctx);
  if (result != QEL_R_SUCCESS) return result;
  // The keyword may be left out on input but is always printed for these types, so both spellings
  // have one canonical output.
  if ((flags & CFG_ADDR_ADDRKW) != 0 && cfg_tok_isword(pctx, "address")) {
    result = cfg_gettoken(pctx);
    if (result != QEL_R_SUCCESS) return result;
  }
  qel_netaddr_t na;
  memset(&na, 0, sizeof(na));
  // The order of this chain matters: * gets no family check, as the flag already picks the
  // any-address, and the last test reads the family that cfg_addr_fromtext has just put in na.
  if ((flags & CFG_ADDR_WILDOK) != 0 && pctx->toktype == cfg_tok_word && pctx->toktext == "*") {
    if ((flags & CFG_ADDR_V6WILD) != 0)
      qel_netaddr_any6(&na);
    else
      qel_netaddr_any(&na);
  } else if (!cfg_tok_isstring(pctx) || !cfg_addr_fromtext(pctx->toktext, true, &na)) {
    return cfg_expected(pctx, (flags & CFG_ADDR_WILDOK) != 0 ? "an IP address or '*'" : "an IP address");
  } else if ((flags & CFG_ADDR_ONEFAMILY) != 0 && na.family != ((flags & CFG_ADDR_V6WILD) != 0 ? AF_INET6 : AF_INET)) {
    // A source of the other family would reach a socket of this one.
    return cfg_expected(pctx, (flags & CFG_ADDR_V6WILD) != 0 ? "an IPv6 address or '*'" : "an IPv4 address or '*'");
  }
  in_port_t port = 0;
  if ((flags & CFG_ADDR_PORTOK) != 0) {
    // Only peeks, because the port is optional and any other token belongs to the caller.
    result = cfg_peektoken(pctx);
    if (result != QEL_R_SUCCESS) return result;
    if (cfg_tok_isword(pctx, "port")) {
      (void)cfg_gettoken(pctx);
      result = parse_port(pctx, true, &port);
      if (result != QEL_R_SUCCESS) return result;
    }
  }
  return make_sockaddr(pctx, type, &na, port, ret);
}

static void print_sockaddr(cfg_printer *pctx, const cfg_obj_t *obj) {
  unsigned int flags = *(const unsigned int *)obj->type->of;
  qel_netaddr_t na;
  qel_netaddr_fromsockaddr(&na, obj->value.sockaddr);
  in_port_t port = qel_sockaddr_getport(obj->value.sockaddr);
  if ((flags & CFG_ADDR_ADDRKW) != 0) cfg_print_cstr(pctx, "address ");
  // The any-address prints as * where the wildcard is allowed; with a scope it prints in full so
  // that the scope is kept.
  if ((flags & CFG_ADDR_WILDOK) != 0 && qel_sockaddr_isany(obj->value.sockaddr) && na.zone == 0)
    cfg_print_cstr(pctx, "*");
  else
    print_netaddr(pctx, &na);
  // Port 0 is left out: it stands for both port * and no port at all.
  if (port != 0) {
    char buf[16];
    int n = snprintf(buf, sizeof(buf), " port %u", (unsigned int)port);
    cfg_print_chars(pctx, buf, (std::size_t)n);
  }
}

// Each address type points to one of these sets. With ONEFAMILY, V6WILD picks IPv6 both for * and
// for the allowed family; without V6WILD both are IPv4.
static const unsigned int addr_flags_netaddr = 0;
static const unsigned int addr_flags_sockaddr = CFG_ADDR_PORTOK;
static const unsigned int addr_flags_sockaddrwild = CFG_ADDR_PORTOK | CFG_ADDR_WILDOK;
static const unsigned int addr_flags_sockaddr4wild = CFG_ADDR_PORTOK | CFG_ADDR_WILDOK | CFG_ADDR_ONEFAMILY;
static const unsigned int addr_flags_sockaddr6wild =
    CFG_ADDR_PORTOK | CFG_ADDR_WILDOK | CFG_ADDR_V6WILD | CFG_ADDR_ONEFAMILY;
static const unsigned int addr_flags_querysource4 =
    CFG_ADDR_PORTOK | CFG_ADDR_WILDOK | CFG_ADDR_ADDRKW | CFG_ADDR_ONEFAMILY;
static const unsigned int addr_flags_querysource6 =
    CFG_ADDR_PORTOK | CFG_ADDR_WILDOK | CFG_ADDR_ADDRKW | CFG_ADDR_V6WILD | CFG_ADDR_ONEFAMILY;
const cfg_type_t cfg_type_netaddr = {"an IP address", parse_sockaddr, print_sockaddr, cfg_rep_sockaddr,
                                     &addr_flags_netaddr};
const cfg_type_t cfg_type_sockaddr = {"a socket address", parse_sockaddr, print_sockaddr, cfg_rep_sockaddr,
                                      &addr_flags_sockaddr};
const cfg_type_t cfg_type_sockaddrwild = {"a socket address", parse_sockaddr, print_sockaddr, cfg_rep_sockaddr,
                                          &addr_flags_sockaddrwild};
const cfg_type_t cfg_type_sockaddr4wild = {"a socket address", parse_sockaddr, print_sockaddr,
                                           cfg_rep_sockaddr, &addr_flags_sockaddr4wild};
const cfg_type_t cfg_type_sockaddr6wild = {"a socket address", parse_sockaddr, print_sockaddr,
                                           cfg_rep_sockaddr, &addr_flags_sockaddr6wild};
const cfg_type_t cfg_type_querysource4 = {"a query source", parse_sockaddr, print_sockaddr, cfg_rep_sockaddr,
                                          &addr_flags_querysource4};
const cfg_type_t cfg_type_querysource6 = {"a query source", parse_sockaddr, print_sockaddr, cfg_rep_sockaddr,
                                          &addr_flags_querysource6};

// Judges the current token without fetching one, so the caller must have peeked or read it. *
// counts only as a bare word.
bool cfg_tok_isaddress(cfg_parser_t *pctx, bool wildok) {
  if (!cfg_tok_isstring(pctx)) return false;
  if (wildok && pctx->toktype == cfg_tok_word && pctx->toktext == "*") return true;
  qel_netaddr_t na;
  return cfg_addr_fromtext(pctx->toktext, true, &na);
}

// Prefixes: address[/length]; IPv4 may be cut short before a length ("10/8").
static bool prefix_fromtext(const std::string &text, qel_netaddr_t *na, unsigned int *lenp, bool *badbits) {
  *badbits = false;
  std::string addr = text;
  unsigned int len = 0;
  bool haslen = false;
  std::size_t slash = text.find('/');
  if (slash != std::string::npos) {
    addr = text.substr(0, slash);
    bool overflow;
    uint32_t v;
    // 128 is the limit for either family at this point; IPv4 is held to 32 further down.
    if (!uint32_fromtext(text.substr(slash + 1), &v, &overflow) || v > 128) return false;
    len = v;
    haslen = true;
  }
  if (addr.find(':') == std::string::npos) {
    int dots = 0;
    for (char c : addr) {
      if (c == '.') dots++;
      else if (c < '0' || c > '9') return false;
    }
    if (addr.empty() || addr.back() == '.' || dots > 3) return false;
    if (dots < 3) {
      if (!haslen) return false;
      for (int i = dots; i < 3; i++) addr += ".0";
    }
    if (!cfg_addr_fromtext(addr, false, na)) return false;
    if (!haslen) len = 32;
    if (len > 32) return false;
  } else {
    if (!cfg_addr_fromtext(addr, true, na)) return false;
    if (!haslen) len = 128;
  }
  if (qel_netaddr_prefixok(na, len) != QEL_R_SUCCESS) {
    *badbits = true;
    return false;
  }
  *lenp = len;
  return true;
}

static qel_result_t parse_netprefix(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  qel_result_t result = cfg_gettoken(pctx);
  if (result != QEL_R_SUCCESS) return result;
  qel_netaddr_t na;
  unsigned int len;
  bool badbits;
  if (!cfg_tok_isstring(pctx)) return cfg_expected(pctx, "an IP prefix");
  if (!prefix_fromtext(pctx->toktext, &na, &len, &badbits)) {
    if (badbits) {
      cfg_parser_error(pctx, "'%s': address has bits set beyond the prefix length", pctx->toktext.c_str());
      return QEL_R_FAILURE;
    }
    return cfg_expected(pctx, "an IP prefix");
  }
  result = cfg_create_obj(pctx, type, ret);
  if (result != QEL_R_SUCCESS) return result;
  // The address gets its own block from the tree's allocator, because value.netprefix holds only a
  // pointer and na is a local.
  auto *addr = (qel_netaddr_t *)pctx->tree->alloc(sizeof(qel_netaddr_t));
  if (addr == nullptr) return QEL_R_NOMEMORY;
  *addr = na;
  (*ret)->value.netprefix.address = addr;
  (*ret)->value.netprefix.prefixlen = len;
  return QEL_R_SUCCESS;
}
static void print_netprefix(cfg_printer *pctx, const cfg_obj_t *obj) {
  const qel_netaddr_t *na = obj->value.netprefix.address;
  print_netaddr(pctx, na);
  unsigned int full = na->family == AF_INET ? 32 : 128;
  if (obj->value.netprefix.prefixlen != full) {
    char buf[16];
    int n = snprintf(buf, sizeof(buf), "/%u", obj->value.netprefix.prefixlen);
    cfg_print_chars(pctx, buf, (std::size_t)n);
  }
}
const cfg_type_t cfg_type_netprefix = {"an IP prefix", parse_netprefix, print_netprefix, cfg_rep_netprefix,
                                       nullptr};

// Lists --------------------------------------------------------------------

// { element; element; ... }, printed on one line.
qel_result_t cfg_parse_bracketed_list(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  const auto *elttype = (const cfg_type_t *)type->of;
  qel_result_t result = cfg_parse_special(pctx, '{');
  if (result != QEL_R_SUCCESS) return result;
  cfg_obj_t *list = nullptr;
  result = cfg_create_list(pctx, type, &list);
  if (result != QEL_R_SUCCESS) return result;
  // Counts open levels, shared with negated elements through pctx, to bound the recursion. Every
  // exit after this has to undo the increment, here or after the loop.
  if (++pctx->nesting > CFG_MAXNESTING) {
    pctx->nesting--;
    cfg_parser_error(pctx, "nesting too deep");
    return QEL_R_FAILURE;
  }
  for (;;) {
    result = cfg_peektoken(pctx);
    if (result != QEL_R_SUCCESS) break;
    // Tested before an element is parsed, so { } is a valid empty list.
    if (cfg_tok_is(pctx, '}')) {
      (void)cfg_gettoken(pctx);
      break;
    }
    // Reported here so that the message asks for the brace and not for an element.
    if (pctx->toktype == cfg_tok_eof) {
      result = cfg_expected(pctx, "'}'");
      break;
    }
    cfg_obj_t *elt = nullptr;
    result = cfg_parse_obj(pctx, elttype, &elt);
    if (result != QEL_R_SUCCESS) break;
    result = cfg_list_append(pctx, list, elt);
    if (result != QEL_R_SUCCESS) break;
    // The semicolon is required after the last element too.
    result = cfg_parse_semicolon(pctx);
    if (result != QEL_R_SUCCESS) break;
  }
  pctx->nesting--;
  // ret is set only for a complete list; on failure the caller's pointer is untouched.
  if (result == QEL_R_SUCCESS) *ret = list;
  return result;
}

void cfg_print_bracketed_list(cfg_printer *pctx, const cfg_obj_t *obj) {
  cfg_print_cstr(pctx, "{ ");
  for (const cfg_listelt *e = obj->value.list.head; e != nullptr; e = e->next) {
    cfg_print_obj(pctx, e->obj);
    cfg_print_cstr(pctx, "; ");
  }
  cfg_print_cstr(pctx, "}");
}

// Address-match lists ------------------------------------------------------

static const char *const aml_keywords[] = {"any", "none", "localhost", "localnets", nullptr};

// Declared early because the element type and the list type refer to each other: a list may itself
// be an element.
static qel_result_t parse_amlelement(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
// Has no print routine, as parse_amlelement gives each object the type of what it found: negated
// element, list, key, prefix or name. It creates none of this type itself.
const cfg_type_t cfg_type_amlelement = {"an address match element", parse_amlelement, nullptr, cfg_rep_void,
                                        nullptr};
const cfg_type_t cfg_type_aml = {"an address match list", cfg_parse_bracketed_list, cfg_print_bracketed_list,
                                 cfg_rep_list, &cfg_type_amlelement};

static void print_aclname(cfg_printer *pctx, const cfg_obj_t *obj) {
  for (cfg_keywords_t w = aml_keywords; *w != nullptr; w++) {
    if (strcasecmp(*w, obj->value.string.base) == 0) {
      cfg_print_cstr(pctx, *w);
      return;
    }
  }
  print_qstring(pctx, obj);
}
const cfg_type_t cfg_type_aclname = {"an acl name", parse_astring, print_aclname, cfg_rep_string, nullptr};

static const cfg_tuplefield negated_fields[] = {{"value", nullptr, &cfg_type_amlelement, 0}};
static const cfg_tupledef negated_def = {negated_fields, 1};
static void print_negated(cfg_printer *pctx, const cfg_obj_t *obj) {
  cfg_print_cstr(pctx, "!");
  cfg_print_obj(pctx, obj->value.tuple.fields[0]);
}
// No parse routine: parse_amlelement builds these itself once it has seen the !, and print_negated
// relies on fields[0] being set.
const cfg_type_t cfg_type_negated = {"a negated element", nullptr, print_negated, cfg_rep_tuple, &negated_def};

static const cfg_tuplefield keyref_fields[] = {{"name", nullptr, &cfg_type_astring, 0}};
static const cfg_tupledef keyref_def = {keyref_fields, 1};
static void print_keyref(cfg_printer *pctx, const cfg_obj_t *obj) {
  cfg_print_cstr(pctx, "key ");
  cfg_print_obj(pctx, obj->value.tuple.fields[0]);
}
const cfg_type_t cfg_type_keyref = {"a key reference", nullptr, print_keyref, cfg_rep_tuple, &keyref_def};

static qel_result_t parse_amlelement(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  qel_result_t result = cfg_peektoken(pctx);
  if (result != QEL_R_SUCCESS) return result;
  if (cfg_tok_is(pctx, '!')) {
    (void)cfg_gettoken(pctx);
    cfg_obj_t *tuple = nullptr, *inner = nullptr;
    result = cfg_create_tuple(pctx, &cfg_type_negated, &tuple);
    if (result != QEL_R_SUCCESS) return result;
    // The recursion lets ! stand before any element, a list or another ! included; !! gives two
    // nested tuples. It does not pass through the list parser, so it has to count the nesting
    // itself.
    if (++pctx->nesting > CFG_MAXNESTING) {
      pctx->nesting--;
      cfg_parser_error(pctx, "nesting too deep");
      return QEL_R_FAILURE;
    }
    result = parse_amlelement(pctx, type, &inner);
    pctx->nesting--;
    if (result != QEL_R_SUCCESS) return result;
    tuple->value.tuple.fields[0] = inner;
    *ret = tuple;
    return QEL_R_SUCCESS;
  }
  if (cfg_tok_is(pctx, '{')) return cfg_parse_bracketed_list(pctx, &cfg_type_aml, ret);
  if (cfg_tok_isword(pctx, "key")) {
    (void)cfg_gettoken(pctx);
    cfg_obj_t *tuple = nullptr, *name = nullptr;
    result = cfg_create_tuple(pctx, &cfg_type_keyref, &tuple);
    if (result != QEL_R_SUCCESS) return result;
    result = parse_astring(pctx, &cfg_type_astring, &name);
    if (result != QEL_R_SUCCESS) return result;
    tuple->value.tuple.fields[0] = name;
    *ret = tuple;
    return QEL_R_SUCCESS;
  }
  // The peeked token is consumed before the error, as in the other parsers, where cfg_expected
  // follows cfg_gettoken.
  if (!cfg_tok_isstring(pctx)) {
    (void)cfg_gettoken(pctx);
    return cfg_expected(pctx, "an address match element");
  }
  if (pctx->toktype == cfg_tok_word) {
    qel_netaddr_t na;
    unsigned int len;
    bool badbits;
    if (prefix_fromtext(pctx->toktext, &na, &len, &badbits)) return parse_netprefix(pctx, &cfg_type_netprefix, ret);
    if (badbits) return parse_netprefix(pctx, &cfg_type_netprefix, ret);
  }
  // The four built-in names are kept in lower case, as they print.
  (void)cfg_gettoken(pctx);
  for (cfg_keywords_t w = aml_keywords; *w != nullptr; w++)
    if (strcasecmp(*w, pctx->toktext.c_str()) == 0) return cfg_create_string(pctx, *w, &cfg_type_aclname, ret);
  return cfg_create_string(pctx, pctx->toktext, &cfg_type_aclname, ret);
}

// Port lists: { (port | range low high); ... }.
static const cfg_tuplefield portrange_fields[] = {{"loport", nullptr, &cfg_type_uint32, 0},
                                                  {"hiport", nullptr, &cfg_type_uint32, 0}};
static const cfg_tupledef portrange_def = {portrange_fields, 2};
// fields[0] is the low port and fields[1] the high one, the order in which parse_portelement reads
// them.
static void print_portrange(cfg_printer *pctx, const cfg_obj_t *obj) {
  cfg_print_cstr(pctx, "range ");
  cfg_print_obj(pctx, obj->value.tuple.fields[0]);
  cfg_print_cstr(pctx, " ");
  cfg_print_obj(pctx, obj->value.tuple.fields[1]);
}
static const cfg_type_t cfg_type_portrange = {"a port range", nullptr, print_portrange, cfg_rep_tuple,
                                              &portrange_def};
static qel_result_t parse_portelement(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  qel_result_t result = cfg_peektoken(pctx);
  if (result != QEL_R_SUCCESS) return result;
  // A single port stays a plain cfg_type_uint32 object and only range makes a tuple, so readers of
  // a port list must handle both.
  if (!cfg_tok_isword(pctx, "range")) return parse_uint32(pctx, &cfg_type_uint32, ret);
  (void)cfg_gettoken(pctx);
  cfg_obj_t *tuple = nullptr;
  result = cfg_create_tuple(pctx, &cfg_type_portrange, &tuple);
  if (result != QEL_R_SUCCESS) return result;
  for (int i = 0; i < 2; i++) {
    result = parse_uint32(pctx, &cfg_type_uint32, &tuple->value.tuple.fields[i]);
    if (result != QEL_R_SUCCESS) return result;
  }
  *ret = tuple;
  return QEL_R_SUCCESS;
}
static const cfg_type_t cfg_type_portelement = {"a port", parse_portelement, nullptr, cfg_rep_void, nullptr};
const cfg_type_t cfg_type_portlist = {"a port list", cfg_parse_bracketed_list, cfg_print_bracketed_list,
                                      cfg_rep_list, &cfg_type_portelement};

// Can the next token start a value of this type? (optional positional fields)
bool cfg_type_canstart(cfg_parser_t *pctx, const cfg_type_t *type) {
  if (cfg_peektoken(pctx) != QEL_R_SUCCESS) return false;
  // For these two parsers only an opening brace counts as a start.
  if (type->parse == cfg_parse_bracketed_list || type->parse == cfg_parse_map) return cfg_tok_is(pctx, '{');
  // Digits are required so that a word after an omitted number is left for the next field.
  if (type->rep == cfg_rep_uint32) return pctx->toktype == cfg_tok_word && isdigits(pctx->toktext);
  // For the remaining types any word or string counts, without a check that it would parse.
  return cfg_tok_isstring(pctx);
}

// The list of the values of a repeated clause.
const cfg_type_t cfg_type_multilist = {"list", nullptr, cfg_print_bracketed_list, cfg_rep_list, nullptr};

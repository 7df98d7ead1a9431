// The configuration checker: one pass over the parsed tree per rule family.
#include <tarn9/check.h>

#include <cfg/aclconf.h>
#include <cfg/grammar.h>
#include <cfg/log.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/secalg.h>
#include <qel/base64.h>
#include <qel/buffer.h>
#include <qel/log.h>
#include <qel/syslog.h>

#include <arpa/inet.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// The HMAC key algorithms the daemon accepts: name and largest digest (bits,
// 0 when the name takes no length suffix).
struct hmacalg {
  const char *name;
  unsigned int maxbits;
};
// The order does not matter for names that start alike: "hmac-md5" also matches the front of the
// longer md5 names, but the character after it is then a dot, so the search goes on to their own
// rows.
const hmacalg hmacalgs[] = {
    {"hmac-md5", 128},   {"hmac-md5.sig-alg.reg.int", 0}, {"hmac-md5.sig-alg.reg.int.", 0},
    {"hmac-sha1", 160},  {"hmac-sha224", 224},            {"hmac-sha256", 256},
    {"hmac-sha384", 384}, {"hmac-sha512", 512},
};

// A suffix ("hmac-sha256-128") must be a number within the row's maximum and
// at least the TSIG minimum: max(80, half the maximum).
bool hmac_supported(const char *text) {
  for (const hmacalg &a : hmacalgs) {
    size_t len = strlen(a.name);
    if (strncasecmp(text, a.name, len) != 0) continue;
    // What follows the name decides: nothing means the name is accepted as it is, a dash starts a
    // length, and anything else means that this row was just a prefix. Rows with maxbits 0 take no
    // length.
    const char *rest = text + len;
    if (*rest == '\0') return true;
    if (*rest != '-' || a.maxbits == 0) continue;
    rest++;
    // At most five digits keep the number built below at 99999 or less, so it cannot overflow.
    if (*rest == '\0' || strlen(rest) > 5) return false;
    unsigned int bits = 0;
    for (const char *p = rest; *p != '\0'; p++) {
      if (*p < '0' || *p > '9') return false;
      bits = bits * 10 + (unsigned int)(*p - '0');
    }
    if (bits > 65535 || bits > a.maxbits) return false;
    // For hmac-sha256 this is 128, so "hmac-sha256-128" passes and "hmac-sha256-120" does not. For
    // hmac-md5 half the maximum would be 64, so the floor of 80 applies.
    unsigned int minbits = a.maxbits / 2 > 80 ? a.maxbits / 2 : 80;
    return bits >= minbits;
  }
  return false;
}

// A category may send to these without a channel statement; check_logging compares them with case.
const char *const builtin_channels[] = {"default_syslog", "default_stderr", "default_debug", "null"};

// A view as the later passes need it. A configuration without view statements gets one such record
// with null stmt and options and the top-level zones, so the zone checks have one path. The
// pointers lead into the parsed tree, which must outlive the record.
struct view_t {
  const cfg_obj_t *stmt;     // the view statement, or null for the implicit view
  const cfg_obj_t *options;  // its block, or null
  std::string name;
  std::string classtext;  // as written, "IN" when absent
  dns_rdataclass_t rdclass;
  const cfg_obj_t *zones;  // list of zone statements, or null
};

// Holds the state of one check. run() first gathers the names that others refer to, topkeys_ and
// masters_, then checks the global blocks, and after that the views with their own keys and zones.
// Problems go through error(), which logs and keeps the first result, so the walk goes on after
// them. files_ spans the views, because two views can name the same path. Use a new object for
// each configuration, since run() does not reset these members.
class checker {
 public:
  checker(const cfg_obj_t *config, qel_log_t *lctx, qel_mem_t *mctx) : config_(config), lctx_(lctx), mctx_(mctx) {}
  ~checker() {
    if (actx_ != nullptr) cfg_aclconfctx_detach(&actx_);
  }
  qel_result_t run();
  qel_result_t checkkey(const cfg_obj_t *key);

 private:
  const cfg_obj_t *config_;
  qel_log_t *lctx_;
  qel_mem_t *mctx_;
  // Created by run() and detached in the destructor, so it is released on an early return and when
  // an exception unwinds. It stays null for a lone key check.
  cfg_aclconfctx_t *actx_ = nullptr;
  qel_result_t result_ = QEL_R_SUCCESS;
  // The global options block or null, set by run() before getopt has to fall back to it.
  const cfg_obj_t *options_ = nullptr;
  std::vector<std::string> topkeys_;
  std::vector<std::string> masters_;
  // Zone files and journals by path, with the first zone that named each.
  struct fileuse {
    std::string zone, view;
    const cfg_obj_t *where;
    bool writes;
  };
  std::unordered_map<std::string, fileuse> files_;

  // Later failures leave the result as it is, so the caller sees the first one.
  void note(qel_result_t r) {
    if (result_ == QEL_R_SUCCESS && r != QEL_R_SUCCESS) result_ = r;
  }
  void error(const cfg_obj_t *obj, qel_result_t r, const char *fmt, ...) __attribute__((format(printf, 4, 5)));

  // A null map and an absent clause both give null, so a lookup in a block that may be missing
  // needs no test of its own.
  static const cfg_obj_t *get(const cfg_obj_t *map, const char *name) {
    const cfg_obj_t *obj = nullptr;
    if (map == nullptr || cfg_map_get(map, name, &obj) != QEL_R_SUCCESS) return nullptr;
    return obj;
  }
  // The nearer block wins; the global options count just when it says nothing.
  const cfg_obj_t *getopt(const cfg_obj_t *map, const char *name) const {
    const cfg_obj_t *obj = get(map, name);
    return obj != nullptr ? obj : get(options_, name);
  }
  static bool validname(const char *text);

  void check_places(const cfg_obj_t *map, unsigned int place, const std::string &where);
  void check_acls();
  void walk_amls(const cfg_obj_t *obj, const char *clause);
  void check_keys(const cfg_obj_t *map, std::vector<std::string> &names, const std::vector<std::string> *outer);
  bool keydefined(const std::string &name, const std::vector<std::string> &viewkeys) const;
  void check_keyref(const cfg_obj_t *obj, const std::vector<std::string> &viewkeys);
  void check_masters_stmts();
  void check_iplist(const cfg_obj_t *tuple, bool masterlist, const std::vector<std::string> &viewkeys);
  void check_port(const cfg_obj_t *obj);
  void check_common(const cfg_obj_t *map, const std::vector<std::string> &viewkeys, bool zone);
  void check_ratelimit(const cfg_obj_t *rl);
  void check_trustanchors(const cfg_obj_t *map);
  void check_servers(const cfg_obj_t *map, const std::vector<std::string> &viewkeys);
  void check_logging();
  void check_zone(const cfg_obj_t *zone, const view_t &view, const std::vector<std::string> &viewkeys,
                  std::unordered_set<std::string> &names, bool &haveredirect);
  void check_rpz(const view_t &view);
  bool check_fileuse(const std::string &path, const char *zname, const view_t &view, const cfg_obj_t *where,
                     bool writes);
};

void checker::error(const cfg_obj_t *obj, qel_result_t r, const char *fmt, ...) {
  // Longer messages are cut by vsnprintf at 2047 characters. The finished text goes on as an
  // argument of "%s", so a percent sign from the configuration is not read as a format.
  char msg[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  cfg_obj_logcheck(obj, lctx_, QEL_LOG_ERROR, "%s", msg);
  note(r);
}

bool checker::validname(const char *text) {
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_initname(&fn);
  return dns_name_fromstring(name, text, 0, nullptr) == QEL_R_SUCCESS;
}

bool textclass(const char *text, dns_rdataclass_t *rdclass) {
  qel_textregion_t tr = {const_cast<char *>(text), (unsigned int)strlen(text)};
  return dns_rdataclass_fromtext(rdclass, &tr) == QEL_R_SUCCESS;
}
bool texttype(const char *text) {
  dns_rdatatype_t t;
  qel_textregion_t tr = {const_cast<char *>(text), (unsigned int)strlen(text)};
  return dns_rdatatype_fromtext(&t, &tr) == QEL_R_SUCCESS;
}

// Place rules: every clause where the table allows it.
void checker::check_places(const cfg_obj_t *map, unsigned int place, const std::string &where) {
  for (const cfg_mapelt_t *e = cfg_map_firstelt(map); e != nullptr; e = cfg_map_nextelt(e)) {
    const cfg_clausedef_t *c = cfg_mapelt_clause(e);
    const cfg_obj_t *v = cfg_mapelt_value(e);
    // A view block takes clauses flagged for views and also those flagged as view statements; the
    // other places need their own flag.
    bool ok = (c->flags & place) != 0 || (place == CFG_CLAUSEFLAG_VIEW && (c->flags & CFG_CLAUSEFLAG_VIEWSTMT) != 0);
    // check-names: one mode in a zone, (kind mode) pairs elsewhere.
    if (ok && strcmp(c->name, "check-names") == 0)
      ok = place == CFG_CLAUSEFLAG_ZONE ? cfg_obj_isstring(v) : cfg_obj_istuple(v);
    if (!ok) error(v, QEL_R_FAILURE, "'%s' is not allowed in %s", c->name, where.c_str());
  }
}

// Every address-match list of the configuration is built once, so that
// undefined names, loops and depth are found wherever they are.
void checker::walk_amls(const cfg_obj_t *obj, const char *clause) {
  if (obj == nullptr) return;
  // Building the list is the check, so the result is detached at once. A failure is noted without
  // a message from here, unlike the other rules.
  if (cfg_obj_islist(obj) && cfg_type_isaml(cfg_obj_gettype(obj))) {
    dns_acl_t *acl = nullptr;
    // The clause name travels down through tuples and lists, so a match list nested inside
    // sortlist still gets level 3 where others get 0.
    unsigned int level = clause != nullptr && strcmp(clause, "sortlist") == 0 ? 3 : 0;
    qel_result_t r = cfg_acl_fromconfig(obj, config_, lctx_, actx_, mctx_, level, &acl);
    if (r == QEL_R_SUCCESS)
      dns_acl_detach(&acl);
    else
      note(r);
    return;
  }
  if (cfg_obj_ismap(obj)) {
    for (const cfg_mapelt_t *e = cfg_map_firstelt(obj); e != nullptr; e = cfg_map_nextelt(e))
      walk_amls(cfg_mapelt_value(e), cfg_mapelt_clause(e)->name);
  } else if (cfg_obj_istuple(obj)) {
    for (unsigned int i = 0; i < cfg_tuple_nfields(obj); i++) walk_amls(cfg_tuple_field(obj, i), clause);
  } else if (cfg_obj_islist(obj)) {
    for (const cfg_listelt_t *e = cfg_list_first(obj); e != nullptr; e = cfg_list_next(e))
      walk_amls(cfg_listelt_value(e), clause);
  }
}

void checker::check_acls() {
  // The built-in names count as defined, so an acl statement cannot take one of them over. Names
  // are compared without case.
  const char *reserved[] = {"any", "none", "localhost", "localnets"};
  std::vector<std::string> seen;
  for (const cfg_listelt_t *e = cfg_list_first(get(config_, "acl")); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *stmt = cfg_listelt_value(e);
    const char *name = cfg_obj_asstring(cfg_tuple_get(stmt, "name"));
    bool dup = false;
    for (const char *r : reserved) dup = dup || strcasecmp(r, name) == 0;
    for (const std::string &s : seen) dup = dup || strcasecmp(s.c_str(), name) == 0;
    if (dup) error(stmt, QEL_R_EXISTS, "acl '%s' already defined", name);
    seen.push_back(name);
  }
  walk_amls(config_, nullptr);
}

// Keys: complete, supported, not defined twice where one ring would hold both.
qel_result_t checker::checkkey(const cfg_obj_t *key) {
  // The function must return the outcome of this one key, but error() keeps just the first failure
  // of the whole run. So the running result is set aside, the key is checked from a clean start,
  // and its result is then merged back with note(), which lets an earlier failure stand.
  qel_result_t saved = result_;
  result_ = QEL_R_SUCCESS;
  const cfg_obj_t *nameobj = cfg_map_getname(key);
  const char *name = nameobj != nullptr ? cfg_obj_asstring(nameobj) : "";
  const cfg_obj_t *alg = get(key, "algorithm"), *secret = get(key, "secret");
  if (alg == nullptr || secret == nullptr) {
    error(key, QEL_R_FAILURE, "key '%s' must have both 'algorithm' and 'secret'", name);
  } else {
    if (!hmac_supported(cfg_obj_asstring(alg)))
      error(alg, QEL_R_NOTFOUND, "key '%s': has a unsupported algorithm '%s'", name, cfg_obj_asstring(alg));
    const char *text = cfg_obj_asstring(secret);
    // Base64 gives 3 bytes for 4 characters, so the text length is more than enough; the extra 4
    // keep the buffer non-empty for an empty secret.
    std::vector<unsigned char> data(strlen(text) + 4);
    qel_buffer_t b;
    qel_buffer_init(&b, data.data(), (unsigned int)data.size());
    // Text that decodes to nothing is refused too, since b.used is then 0.
    if (qel_base64_decodestring(text, &b) != QEL_R_SUCCESS || b.used == 0)
      error(secret, QEL_R_BADBASE64, "key '%s': bad secret", name);
  }
  qel_result_t r = result_;
  result_ = saved;
  note(r);
  return r;
}

// Fills names while it checks them. For a view, outer is the global key list, so a view key that
// repeats a global one is a duplicate as well; for the global keys it is null. A duplicate is
// still added and checked, so its own faults are reported in the same pass.
void checker::check_keys(const cfg_obj_t *map, std::vector<std::string> &names,
                         const std::vector<std::string> *outer) {
  for (const cfg_listelt_t *e = cfg_list_first(get(map, "key")); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *key = cfg_listelt_value(e);
    std::string name = cfg_obj_asstring(cfg_map_getname(key));
    bool dup = false;
    for (const std::string &s : names) dup = dup || strcasecmp(s.c_str(), name.c_str()) == 0;
    if (outer != nullptr)
      for (const std::string &s : *outer) dup = dup || strcasecmp(s.c_str(), name.c_str()) == 0;
    if (dup) error(key, QEL_R_EXISTS, "key '%s' already exists", name.c_str());
    names.push_back(name);
    (void)checkkey(key);
  }
}

bool checker::keydefined(const std::string &name, const std::vector<std::string> &viewkeys) const {
  // A final dot is dropped on both sides, so a reference to "k1." finds a key named "k1", whatever
  // the case.
  auto same = [&](const std::string &s) {
    std::string a = s, b = name;
    if (!a.empty() && a.back() == '.') a.pop_back();
    if (!b.empty() && b.back() == '.') b.pop_back();
    return strcasecmp(a.c_str(), b.c_str()) == 0;
  };
  for (const std::string &s : topkeys_)
    if (same(s)) return true;
  for (const std::string &s : viewkeys)
    if (same(s)) return true;
  return false;
}

void checker::check_keyref(const cfg_obj_t *obj, const std::vector<std::string> &viewkeys) {
  // A key that was left out arrives as null or as an object that is no string; neither is a
  // reference to look up.
  if (obj == nullptr || !cfg_obj_isstring(obj)) return;
  if (!keydefined(cfg_obj_asstring(obj), viewkeys))
    error(obj, QEL_R_NOTFOUND, "key '%s' is not defined", cfg_obj_asstring(obj));
}

void checker::check_port(const cfg_obj_t *obj) {
  if (obj != nullptr && cfg_obj_isuint32(obj) && cfg_obj_asuint32(obj) > 65535)
    error(obj, QEL_R_RANGE, "port '%u' out of range", cfg_obj_asuint32(obj));
}

// A list of addresses with a port: masters, also-notify, forwarders,
// dual-stack-servers.
void checker::check_iplist(const cfg_obj_t *tuple, bool masterlist, const std::vector<std::string> &viewkeys) {
  if (tuple == nullptr) return;
  check_port(cfg_tuple_get(tuple, "port"));
  for (const cfg_listelt_t *e = cfg_list_first(cfg_tuple_get(tuple, "addresses")); e != nullptr;
       e = cfg_list_next(e)) {
    const cfg_obj_t *elt = cfg_listelt_value(e);
    if (!cfg_obj_istuple(elt)) continue;
    // Lists treated as masters lists may name a masters statement or a key; the other lists just
    // get a port check on their elements.
    if (!masterlist) {
      check_port(cfg_tuple_get(elt, "port"));
      continue;
    }
    // A string here is the name of a masters statement, not an address, so it must be among
    // masters_, which check_masters_stmts has filled before.
    const cfg_obj_t *me = cfg_tuple_get(elt, "masterselement");
    if (cfg_obj_isstring(me)) {
      bool found = false;
      for (const std::string &m : masters_) found = found || strcasecmp(m.c_str(), cfg_obj_asstring(me)) == 0;
      if (!found) error(me, QEL_R_NOTFOUND, "masters \"%s\" not found", cfg_obj_asstring(me));
    }
    check_keyref(cfg_tuple_get(elt, "key"), viewkeys);
  }
}

void checker::check_masters_stmts() {
  // Two passes: the names are gathered before the first list is checked, so a masters statement
  // may refer to one that comes later in the file.
  std::vector<const cfg_obj_t *> stmts;
  for (const cfg_listelt_t *e = cfg_list_first(get(config_, "masters")); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *stmt = cfg_listelt_value(e);
    const char *name = cfg_obj_asstring(cfg_tuple_get(stmt, "name"));
    bool dup = false;
    for (const std::string &m : masters_) dup = dup || strcasecmp(m.c_str(), name) == 0;
    if (dup) error(stmt, QEL_R_EXISTS, "masters '%s' already defined", name);
    masters_.push_back(name);
    stmts.push_back(stmt);
  }
  // Outside the views there are no view keys, so the keys named here must be global ones.
  static const std::vector<std::string> none;
  for (const cfg_obj_t *stmt : stmts) check_iplist(stmt, true, none);
}

void checker::check_ratelimit(const cfg_obj_t *rl) {
  if (rl == nullptr) return;
  // Returns -1 for an absent limit. long long holds the full unsigned 32-bit range, so -1 cannot
  // be mistaken for a configured value.
  auto u = [&](const char *name, const cfg_obj_t **obj) -> long long {
    *obj = get(rl, name);
    return *obj != nullptr ? (long long)cfg_obj_asuint32(*obj) : -1;
  };
  const cfg_obj_t *o;
  long long min = u("min-table-size", &o);
  // An absent minimum counts as 500 and a configured 0 as 1. So a max-table-size of 400 without a
  // minimum fails against 500.
  if (min < 1) min = min < 0 ? 500 : 1;
  long long max = u("max-table-size", &o);
  if (o != nullptr && max < min)
    error(o, QEL_R_RANGE, "max-table-size %d < min-table-size %d", (int)max, (int)min);
  const char *rates[] = {"responses-per-second", "referrals-per-second", "nodata-per-second",
                         "nxdomains-per-second", "errors-per-second",    "all-per-second"};
  for (const char *r : rates) {
    long long v = u(r, &o);
    if (o != nullptr && (v > 1000 || (int)v < 0)) error(o, QEL_R_RANGE, "%s %d > %d", r, (int)v, 1000);
  }
  long long v = u("slip", &o);
  if (o != nullptr && (v > 10 || (int)v < 0)) error(o, QEL_R_RANGE, "slip %d > %d", (int)v, 10);
  v = u("window", &o);
  if (o != nullptr && (v < 1 || v > 3600)) error(o, QEL_R_RANGE, "window %d < 1 or > %d", (int)v, 3600);
  v = u("qps-scale", &o);
  // The cast turns values of 2^31 and above negative, so they are refused together with 0.
  if (o != nullptr && (int)v < 1) error(o, QEL_R_RANGE, "invalid 'qps-scale %d'%s", (int)v, "");
  v = u("ipv4-prefix-length", &o);
  if (o != nullptr && (v < 8 || v > 32)) error(o, QEL_R_RANGE, "invalid 'ipv4-prefix-length %d'%s", (int)v, "");
  v = u("ipv6-prefix-length", &o);
  if (o != nullptr && (v < 16 || v > 64)) error(o, QEL_R_RANGE, "ipv6-prefix-length %d < 16 or > %d", (int)v, 64);
}

// Rules for options, view and zone blocks alike.
void checker::check_common(const cfg_obj_t *map, const std::vector<std::string> &viewkeys, bool zone) {
  check_iplist(get(map, "also-notify"), true, viewkeys);
  check_iplist(get(map, "forwarders"), false, viewkeys);
  const cfg_obj_t *o = get(map, "max-journal-size");
  // The limit is 2^31 - 1. A value that is no number is left alone by the type test.
  if (o != nullptr && cfg_obj_isuint64(o) && cfg_obj_asuint64(o) > 2147483647ull)
    error(o, QEL_R_RANGE, "'max-journal-size %lld' is too large", (long long)cfg_obj_asuint64(o));
  // The private type of signing-state records: a record type, and never 0.
  o = get(map, "sig-signing-type");
  if (o != nullptr && (cfg_obj_asuint32(o) == 0 || cfg_obj_asuint32(o) > 65535))
    error(o, QEL_R_RANGE, "sig-signing-type: %u out of range", cfg_obj_asuint32(o));
  // The rest is not valid in zones, where the place rules refuse it already.
  if (zone) return;
  check_iplist(get(map, "dual-stack-servers"), false, viewkeys);
  for (const cfg_listelt_t *e = cfg_list_first(get(map, "dns64")); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *d = cfg_listelt_value(e);
    qel_netaddr_t na;
    unsigned int len;
    cfg_obj_asnetprefix(cfg_map_getname(d), &na, &len);
    if (na.family != AF_INET6) {
      error(d, QEL_R_FAILURE, "dns64 requires an IPv6 prefix");
      continue;
    }
    // RFC 6052 defines an address layout for these six lengths.
    if (len != 32 && len != 40 && len != 48 && len != 56 && len != 64 && len != 96) {
      error(d, QEL_R_FAILURE, "dns64 prefix length %u must be 32, 40, 48, 56, 64 or 96", len);
      continue;
    }
    // The shorter prefixes end before byte 8, so just a /96 can set bits 64 to 71, and s6_addr[8]
    // is the byte that holds them.
    if (len == 96 && na.type.in6.s6_addr[8] != 0) error(d, QEL_R_FAILURE, "dns64 prefix bits 64 to 71 must be zero");
    const cfg_obj_t *suffix = nullptr;
    if (cfg_map_get(d, "suffix", &suffix) != QEL_R_SUCCESS || suffix == nullptr || !cfg_obj_issockaddr(suffix))
      continue;
    qel_netaddr_t sa;
    qel_netaddr_fromsockaddr(&sa, cfg_obj_assockaddr(suffix));
    // The suffix may only set bits after the IPv4 address, which follows
    // the prefix and steps over bits 64-71 (RFC 6052 section 2.2).
    unsigned int used = len / 8 + 4 + (len < 96 ? 1 : 0);
    // An IPv4 suffix counts as overlapping and skips the loop. For a /32 prefix used is 4 + 4 + 1
    // = 9, so bytes 0 to 8 must be zero: prefix, IPv4 address and the skipped byte. For a /96 it
    // is 12 + 4 = 16, so no bit of the suffix may be set at all.
    bool overlaps = sa.family != AF_INET6;
    for (unsigned int i = 0; !overlaps && i < used && i < 16; i++) overlaps = sa.type.in6.s6_addr[i] != 0;
    if (overlaps) {
      char text[INET6_ADDRSTRLEN] = "";
      if (sa.family == AF_INET6)
        inet_ntop(AF_INET6, &sa.type.in6, text, sizeof(text));
      else
        inet_ntop(AF_INET, &sa.type.in, text, sizeof(text));
      error(suffix, QEL_R_FAILURE, "dns64 suffix '%s' overlaps the prefix and the IPv4 address", text);
    }
  }
  for (const cfg_listelt_t *e = cfg_list_first(get(map, "disable-algorithms")); e != nullptr;
       e = cfg_list_next(e)) {
    for (const cfg_listelt_t *a = cfg_list_first(cfg_tuple_get(cfg_listelt_value(e), "algorithms")); a != nullptr;
         a = cfg_list_next(a)) {
      const cfg_obj_t *alg = cfg_listelt_value(a);
      const char *text = cfg_obj_asstring(alg);
      dns_secalg_t sa;
      qel_textregion_t tr = {const_cast<char *>(text), (unsigned int)strlen(text)};
      if (dns_secalg_fromtext(&sa, &tr) != QEL_R_SUCCESS) error(alg, QEL_R_FAILURE, "invalid algorithm");
    }
  }
  for (const cfg_listelt_t *e = cfg_list_first(get(map, "rrset-order")); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *r = cfg_listelt_value(e), *c = cfg_tuple_get(r, "class"), *t = cfg_tuple_get(r, "type"),
                    *n = cfg_tuple_get(r, "name");
    dns_rdataclass_t rc;
    if (cfg_obj_isstring(c) && !textclass(cfg_obj_asstring(c), &rc))
      error(c, QEL_R_FAILURE, "unknown class '%s'", cfg_obj_asstring(c));
    if (cfg_obj_isstring(t) && !texttype(cfg_obj_asstring(t)))
      error(t, QEL_R_FAILURE, "unknown type '%s'", cfg_obj_asstring(t));
    if (cfg_obj_isstring(n) && !validname(cfg_obj_asstring(n)))
      error(n, QEL_R_FAILURE, "'%s' is not a valid name", cfg_obj_asstring(n));
  }
  // The names of the SOA records of automatic empty zones and DNS64 reverse zones.
  for (const char *option : {"empty-server", "empty-contact", "dns64-server", "dns64-contact"}) {
    const cfg_obj_t *n = get(map, option);
    if (n != nullptr && cfg_obj_isstring(n) && !validname(cfg_obj_asstring(n)))
      error(n, QEL_R_FAILURE, "'%s' is not a valid name", cfg_obj_asstring(n));
  }
  check_ratelimit(get(map, "rate-limit"));
}

// trusted-keys and managed-keys.
void checker::check_trustanchors(const cfg_obj_t *map) {
  const char *stmts[] = {"trusted-keys", "managed-keys"};
  for (const char *s : stmts) {
    for (const cfg_listelt_t *e = cfg_list_first(get(map, s)); e != nullptr; e = cfg_list_next(e)) {
      for (const cfg_listelt_t *k = cfg_list_first(cfg_listelt_value(e)); k != nullptr; k = cfg_list_next(k)) {
        const cfg_obj_t *key = cfg_listelt_value(k);
        const char *name = cfg_obj_asstring(cfg_tuple_get(key, "name"));
        const cfg_obj_t *init = cfg_tuple_get(key, "init");
        // An entry whose init field is null has no method to check, so just a method that was
        // written must be "initial-key".
        if (init != nullptr && strcasecmp(cfg_obj_asstring(init), "initial-key") != 0)
          error(init, QEL_R_FAILURE, "managed key '%s': invalid initialization method '%s'", name,
                cfg_obj_asstring(init));
        struct {
          const char *field;
          const char *what;
          uint32_t max;
        } ranges[] = {{"flags", "key flags", 65535}, {"protocol", "key protocol", 255},
                      {"algorithm", "key algorithm", 255}};
        // The limits follow the DNSKEY fields, 16 bits for flags and 8 bits for protocol and
        // algorithm.
        for (const auto &r : ranges) {
          const cfg_obj_t *v = cfg_tuple_get(key, r.field);
          if (cfg_obj_asuint32(v) > r.max) error(v, QEL_R_RANGE, "%s: %s", r.what, qel_result_totext(QEL_R_RANGE));
        }
        const cfg_obj_t *data = cfg_tuple_get(key, "key");
        const char *text = cfg_obj_asstring(data);
        std::vector<unsigned char> buf(strlen(text) + 4);
        qel_buffer_t b;
        qel_buffer_init(&b, buf.data(), (unsigned int)buf.size());
        // The buffer is as roomy as in checkkey. Bad base64 keeps the decoder's own result; text
        // that decodes to nothing becomes QEL_R_BADBASE64.
        qel_result_t r = qel_base64_decodestring(text, &b);
        if (r != QEL_R_SUCCESS || b.used == 0)
          error(data, r != QEL_R_SUCCESS ? r : QEL_R_BADBASE64, "%s: %s", name, qel_result_totext(QEL_R_BADBASE64));
      }
    }
  }
}

void checker::check_servers(const cfg_obj_t *map, const std::vector<std::string> &viewkeys) {
  for (const cfg_listelt_t *e = cfg_list_first(get(map, "server")); e != nullptr; e = cfg_list_next(e))
    check_keyref(get(cfg_listelt_value(e), "keys"), viewkeys);
}

void checker::check_logging() {
  const cfg_obj_t *logging = get(config_, "logging");
  if (logging == nullptr) return;
  std::vector<std::string> channels;
  for (const cfg_listelt_t *e = cfg_list_first(get(logging, "channel")); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *ch = cfg_listelt_value(e);
    const char *name = cfg_obj_asstring(cfg_map_getname(ch));
    // Channel names are compared with case, unlike keys, acls and masters.
    for (const std::string &c : channels)
      if (c == name) error(ch, QEL_R_EXISTS, "channel '%s' already defined", name);
    channels.push_back(name);
    int n = 0;
    // Counts the destinations present; none and more than one are both errors.
    for (const char *d : {"file", "syslog", "null", "stderr"}) n += get(ch, d) != nullptr ? 1 : 0;
    if (n != 1)
      error(ch, QEL_R_FAILURE, "channel '%s': exactly one of file, syslog, null, and stderr must be present", name);
    const cfg_obj_t *sl = get(ch, "syslog");
    int facility;
    // syslog may stand without a facility, and then its value is no string.
    if (sl != nullptr && cfg_obj_isstring(sl) &&
        qel_syslog_facilityfromstring(cfg_obj_asstring(sl), &facility) != QEL_R_SUCCESS)
      error(sl, QEL_R_FAILURE, "channel '%s': unknown syslog facility '%s'", name, cfg_obj_asstring(sl));
  }
  // Categories come after the loop over the channels, so a category may precede the channel that
  // it names.
  for (const cfg_listelt_t *e = cfg_list_first(get(logging, "category")); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *cat = cfg_listelt_value(e);
    for (const cfg_listelt_t *d = cfg_list_first(cfg_tuple_get(cat, "destinations")); d != nullptr;
         d = cfg_list_next(d)) {
      const char *dest = cfg_obj_asstring(cfg_listelt_value(d));
      bool found = false;
      for (const char *b : builtin_channels) found = found || strcmp(b, dest) == 0;
      for (const std::string &c : channels) found = found || c == dest;
      if (!found)
        error(cfg_listelt_value(d), QEL_R_NOTFOUND, "category '%s': undefined channel '%s'",
              cfg_obj_asstring(cfg_tuple_get(cat, "name")), dest);
    }
  }
}

bool is_subdomain(const char *child, const char *parent) {
  dns_fixedname_t f1, f2;
  dns_name_t *c = dns_fixedname_initname(&f1), *p = dns_fixedname_initname(&f2);
  if (dns_name_fromstring(c, child, 0, nullptr) != QEL_R_SUCCESS ||
      dns_name_fromstring(p, parent, 0, nullptr) != QEL_R_SUCCESS)
    return false;
  return dns_name_issubdomain(c, p);
}

// The name in lower case with its final dot, for comparing names as sets.
std::string canonical(const char *text) {
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_initname(&fn);
  // A name that does not parse still needs a key for the set, so it falls back to its text in
  // lower case. Two copies of the same bad name then still meet.
  if (dns_name_fromstring(name, text, DNS_NAME_DOWNCASE, nullptr) != QEL_R_SUCCESS) {
    std::string s = text;
    for (auto &c : s) c = (char)tolower((unsigned char)c);
    return s;
  }
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  return buf;
}

// If either text does not parse as a name, the comparison falls back to the plain texts without
// case, so it still gives an answer.
bool samename(const char *a, const char *b) {
  dns_fixedname_t f1, f2;
  dns_name_t *x = dns_fixedname_initname(&f1), *y = dns_fixedname_initname(&f2);
  if (dns_name_fromstring(x, a, 0, nullptr) != QEL_R_SUCCESS || dns_name_fromstring(y, b, 0, nullptr) != QEL_R_SUCCESS)
    return strcasecmp(a, b) == 0;
  return dns_name_equal(x, y);
}

// An access list of "none" alone (or of nothing), as written, which lets no
// update in.
bool allows_nobody(const cfg_obj_t *acl) {
  for (const cfg_listelt_t *e = cfg_list_first(acl); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *elt = cfg_listelt_value(e);
    if (!cfg_obj_isstring(elt) || strcasecmp(cfg_obj_asstring(elt), "none") != 0) return false;
  }
  return true;
}

// names and haveredirect belong to the view and carry what its earlier zones have taken, so the
// zones of a view must share them. Place and common rules come first and also run for a zone
// without a type; most rules after them depend on the type. viewkeys must be complete by now,
// since masters may name keys.
void checker::check_zone(const cfg_obj_t *zone, const view_t &view, const std::vector<std::string> &viewkeys,
                         std::unordered_set<std::string> &names, bool &haveredirect) {
  const char *zname = cfg_obj_asstring(cfg_tuple_get(zone, "name"));
  const cfg_obj_t *zopts = cfg_tuple_get(zone, "options");
  const cfg_obj_t *zclass = cfg_tuple_get(zone, "class");
  // A class that was left out is no string; there is then nothing to compare with the view.
  if (cfg_obj_isstring(zclass)) {
    dns_rdataclass_t rc;
    if (!textclass(cfg_obj_asstring(zclass), &rc))
      error(zclass, QEL_R_FAILURE, "unknown class '%s'", cfg_obj_asstring(zclass));
    else if (rc != view.rdclass)
      error(zone, QEL_R_FAILURE, "zone '%s': wrong class for view '%s'", zname, view.name.c_str());
  }
  check_places(zopts, CFG_CLAUSEFLAG_ZONE, std::string("zone '") + zname + "'");
  check_common(zopts, viewkeys, true);

  const cfg_obj_t *typeobj = get(zopts, "type");
  if (typeobj == nullptr) {
    error(zone, QEL_R_FAILURE, "zone '%s' 'type' not specified", zname);
    // The rules below need the type. The zone's name is not entered in names either, so it cannot
    // make a later zone a duplicate.
    return;
  }
  std::string type = cfg_obj_asstring(typeobj);
  bool master = type == "master", slave = type == "slave", stub = type == "stub", sstub = type == "static-stub",
       redirect = type == "redirect";
  // Just these four types claim the name in the view; the insert does not run for the others, so a
  // hint or redirect zone may share a name with one of them. canonical makes "Example" and
  // "example" the same entry.
  if ((master || slave || stub || sstub) && !names.insert(canonical(zname)).second)
    error(zone, QEL_R_EXISTS, "zone '%s' already exists", zname);
  if (redirect) {
    if (haveredirect) error(zone, QEL_R_EXISTS, "redirect zone already exists");
    haveredirect = true;
  }
  // A master can live in a database instead of a file; a hint zone must have a file.
  const cfg_obj_t *file = get(zopts, "file"), *database = get(zopts, "database");
  if ((master && file == nullptr && database == nullptr) || (type == "hint" && file == nullptr))
    error(zone, QEL_R_FAILURE, "zone '%s': 'file' not specified", zname);
  if (file != nullptr && (master || slave || stub || redirect)) {
    // The nearest allow-update counts: zone, then view, then global options.
    const cfg_obj_t *au = get(zopts, "allow-update");
    if (au == nullptr) au = getopt(view.options, "allow-update");
    // Slave and stub zones write what they transfer, as does a redirect zone with masters. A
    // master writes when updates can reach it: through a list that is more than "none", or through
    // an update-policy.
    bool writes = slave || stub || (redirect && get(zopts, "masters") != nullptr) ||
                  (master && ((au != nullptr && !allows_nobody(au)) || get(zopts, "update-policy") != nullptr));
    // A zone without this clause gets the file name plus ".jnl", so "a.db" is checked as
    // "a.db.jnl" and the message points at the file clause.
    const cfg_obj_t *journal = get(zopts, "journal");
    // The journal is told of only when the file itself is not shared.
    if (!check_fileuse(cfg_obj_asstring(file), zname, view, file, writes))
      check_fileuse(journal != nullptr ? std::string(cfg_obj_asstring(journal))
                                     : std::string(cfg_obj_asstring(file)) + ".jnl",
                  zname, view, journal != nullptr ? journal : file, writes);
  }
  if ((slave || stub) && get(zopts, "masters") == nullptr)
    error(zone, QEL_R_FAILURE, "zone '%s': missing 'masters' entry", zname);
  if (database != nullptr) {
    // Leading blanks are skipped, so a value of blanks alone counts as naming no driver.
    const char *d = cfg_obj_asstring(database);
    while (*d == ' ' || *d == '\t') d++;
    if (*d == '\0') error(database, QEL_R_FAILURE, "zone '%s': 'database' names no driver", zname);
  }

  // Clauses that only some zone types take.
  struct {
    const char *clause;
    bool allowed;
  } bytype[] = {
      {"masters", slave || stub || redirect},
      {"allow-update", master},
      {"update-policy", master},
      {"allow-update-forwarding", slave},
      {"server-addresses", sstub},
      {"server-names", sstub},
  };
  // check_places knows just that a clause may stand in a zone, not in which type of zone. So a
  // clause can pass there and still be an error here, such as masters in a master zone.
  for (const auto &r : bytype) {
    const cfg_obj_t *o = get(zopts, r.clause);
    if (o != nullptr && !r.allowed)
      error(o, QEL_R_FAILURE, "zone '%s': '%s' is not allowed in a %s zone", zname, r.clause, type.c_str());
  }
  const cfg_obj_t *inl = get(zopts, "inline-signing");
  if (inl != nullptr && cfg_obj_asboolean(inl) && !master && !slave)
    error(inl, QEL_R_FAILURE, "zone '%s': '%s' is not allowed in a %s zone", zname, "inline-signing", type.c_str());
  const cfg_obj_t *up = get(zopts, "update-policy");
  if (up != nullptr && get(zopts, "allow-update") != nullptr)
    error(get(zopts, "allow-update"), QEL_R_FAILURE, "zone '%s': 'allow-update' is ignored when 'update-policy' is present",
          zname);
  for (const cfg_listelt_t *e = cfg_list_first(up); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *rule = cfg_listelt_value(e);
    for (const char *f : {"identity", "name"}) {
      const cfg_obj_t *n = cfg_tuple_get(rule, f);
      if (cfg_obj_isstring(n) && !validname(cfg_obj_asstring(n)))
        error(n, QEL_R_FAILURE, "'%s' is not a valid name", cfg_obj_asstring(n));
    }
    for (const cfg_listelt_t *t = cfg_list_first(cfg_tuple_get(rule, "types")); t != nullptr; t = cfg_list_next(t)) {
      const char *tt = cfg_obj_asstring(cfg_listelt_value(t));
      if (!texttype(tt)) error(cfg_listelt_value(t), QEL_R_FAILURE, "'%s' is not a valid type", tt);
    }
  }
  check_iplist(get(zopts, "masters"), true, viewkeys);

  if (sstub) {
    const cfg_obj_t *addrs = get(zopts, "server-addresses"), *snames = get(zopts, "server-names");
    if (cfg_list_length(addrs) == 0 && cfg_list_length(snames) == 0)
      error(zone, QEL_R_FAILURE, "No NS record is configured for a static-stub zone '%s'", zname);
    for (const cfg_listelt_t *e = cfg_list_first(addrs); e != nullptr; e = cfg_list_next(e)) {
      const cfg_obj_t *a = cfg_listelt_value(e);
      if (qel_sockaddr_getport(cfg_obj_assockaddr(a)) != 0)
        error(a, QEL_R_FAILURE, "port is not configurable for static stub server-addresses");
      if (qel_sockaddr_hasscope(cfg_obj_assockaddr(a)))
        error(a, QEL_R_FAILURE, "scoped address is not allowed for static stub server-addresses");
    }
    for (const cfg_listelt_t *e = cfg_list_first(snames); e != nullptr; e = cfg_list_next(e)) {
      const char *n = cfg_obj_asstring(cfg_listelt_value(e));
      if (is_subdomain(n, zname))
        error(cfg_listelt_value(e), QEL_R_FAILURE, "server-name '%s' must not be a subdomain of zone name '%s'", n,
              zname);
    }
  }
}

// A zone that writes its file or journal (transfers, updates) cannot share it
// with another zone: each would overwrite the other's data, or load it.
// Returns whether it clashed.
bool checker::check_fileuse(const std::string &path, const char *zname, const view_t &view, const cfg_obj_t *where,
                            bool writes) {
  // try_emplace leaves an existing entry alone, so the map keeps the first zone of a path, and the
  // message can name it.
  auto [it, added] = files_.try_emplace(path, fileuse{zname, view.name, where, writes});
  if (added) return false;
  fileuse &first = it->second;
  // Two zones that just read may share a file, for example one master file in two views.
  bool clash = writes || first.writes;
  if (clash)
    error(where, QEL_R_EXISTS, "zone '%s' in view '%s': file '%s' is already used by zone '%s' in view '%s' (%s:%u)",
          zname, view.name.c_str(), path.c_str(), first.zone.c_str(), first.view.c_str(),
          cfg_obj_file(first.where), cfg_obj_line(first.where));
  // The entry keeps naming the first zone but takes over the writing. If zone 1 reads, zone 2
  // writes and zone 3 reads, zone 3 must clash too, which the first zone's own flag would miss.
  first.writes = first.writes || writes;
  return clash;
}

// Response policy zones must be master or slave zones of the view, once each,
// and not the root.
void checker::check_rpz(const view_t &view) {
  // The view's own response-policy replaces the global one. A global list is checked again for
  // each view without one, against the zones of that view.
  const cfg_obj_t *rp = getopt(view.options, "response-policy");
  if (rp == nullptr) return;
  std::vector<std::string> seen;
  for (const cfg_listelt_t *e = cfg_list_first(cfg_tuple_get(rp, "zone list")); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *zn = cfg_tuple_get(cfg_listelt_value(e), "zone name");
    const char *name = cfg_obj_asstring(zn);
    if (samename(name, ".")) {
      error(zn, QEL_R_FAILURE, "invalid zone name '%s'", name);
      continue;
    }
    bool dup = false;
    for (const std::string &s : seen) dup = dup || samename(s.c_str(), name);
    if (dup) error(zn, QEL_R_EXISTS, "duplicate '%s'", name);
    seen.push_back(name);
    bool found = false;
    // The zones are those of this view alone; a policy zone defined in another view does not
    // count. The loop ends at the first match.
    for (const cfg_listelt_t *z = cfg_list_first(view.zones); z != nullptr && !found; z = cfg_list_next(z)) {
      const cfg_obj_t *zone = cfg_listelt_value(z);
      const cfg_obj_t *t = get(cfg_tuple_get(zone, "options"), "type");
      if (t != nullptr && (strcmp(cfg_obj_asstring(t), "master") == 0 || strcmp(cfg_obj_asstring(t), "slave") == 0) &&
          samename(cfg_obj_asstring(cfg_tuple_get(zone, "name")), name))
        found = true;
    }
    if (!found) error(zn, QEL_R_NOTFOUND, "'%s' is not a master or slave zone", name);
  }
}

// The order matters: global keys come before masters statements, which may name them, and both
// before views and zones. The acl context must exist before check_acls. Failing to create it is
// the one case that returns early; later problems leave the walk going, and the first of them is
// returned.
qel_result_t checker::run() {
  qel_result_t r = cfg_aclconfctx_create(mctx_, &actx_);
  if (r != QEL_R_SUCCESS) return r;
  options_ = get(config_, "options");

  check_keys(config_, topkeys_, nullptr);
  check_masters_stmts();
  check_acls();
  check_logging();
  check_trustanchors(config_);
  static const std::vector<std::string> nokeys;
  check_servers(config_, nokeys);

  if (options_ != nullptr) {
    check_places(options_, CFG_CLAUSEFLAG_OPTIONS, "'options'");
    // Checked here once for the whole file; the implicit view has no options, so these rules are
    // not run again for it.
    check_common(options_, nokeys, false);
    const cfg_obj_t *port = get(options_, "port");
    if (port != nullptr && cfg_obj_asuint32(port) > 65534)
      error(port, QEL_R_RANGE, "port '%u' out of range", cfg_obj_asuint32(port));
    const cfg_obj_t *dh = get(options_, "tkey-dhkey");
    if (dh != nullptr && !validname(cfg_obj_asstring(cfg_tuple_get(dh, "name"))))
      error(dh, QEL_R_FAILURE, "'%s' is not a valid name", cfg_obj_asstring(cfg_tuple_get(dh, "name")));
    const cfg_obj_t *dom = get(options_, "tkey-domain");
    if (dom != nullptr && !validname(cfg_obj_asstring(dom)))
      error(dom, QEL_R_FAILURE, "'%s' is not a valid name", cfg_obj_asstring(dom));
    const cfg_obj_t *gss = get(options_, "tkey-gssapi-credential");
    if (gss != nullptr) error(gss, QEL_R_NOTIMPLEMENTED, "tkey-gssapi-credential: GSS-API not supported");
  }

  // Views, or the implicit one.
  std::vector<view_t> views;
  const cfg_obj_t *viewstmts = get(config_, "view");
  for (const cfg_listelt_t *e = cfg_list_first(viewstmts); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *v = cfg_listelt_value(e);
    // Class 1 is IN, the default when the statement gives none.
    view_t view{v, cfg_tuple_get(v, "options"), cfg_obj_asstring(cfg_tuple_get(v, "name")), "IN", 1, nullptr};
    const cfg_obj_t *vc = cfg_tuple_get(v, "class");
    if (cfg_obj_isstring(vc)) {
      view.classtext = cfg_obj_asstring(vc);
      if (!textclass(view.classtext.c_str(), &view.rdclass)) {
        error(vc, QEL_R_FAILURE, "unknown class '%s'", view.classtext.c_str());
        // Without a class number the view cannot be compared with other views or with its zones,
        // so its contents are left out of the later passes.
        continue;
      }
    }
    // Two views may share a name if their classes differ.
    for (const view_t &o : views)
      if (o.name == view.name && o.rdclass == view.rdclass)
        error(v, QEL_R_EXISTS, "view '%s': already exists", view.name.c_str());
    view.zones = get(view.options, "zone");
    views.push_back(view);
  }
  const cfg_obj_t *topzones = get(config_, "zone");
  if (!views.empty()) {
    for (const cfg_listelt_t *e = cfg_list_first(topzones); e != nullptr; e = cfg_list_next(e))
      error(cfg_listelt_value(e), QEL_R_FAILURE, "when using 'view' statements, all zones must be in views");
  } else {
    // The implicit view takes the top-level zones. Its null options make getopt fall through to
    // the global block.
    views.push_back(view_t{nullptr, nullptr, "_default", "IN", 1, topzones});
  }
  // A view reads exactly one loadable database.
  const cfg_obj_t *topdlz = get(config_, "dlz");
  if (cfg_list_first(viewstmts) != nullptr) {
    for (const cfg_listelt_t *e = cfg_list_first(topdlz); e != nullptr; e = cfg_list_next(e))
      error(cfg_listelt_value(e), QEL_R_FAILURE,
            "when using 'view' statements, all 'dlz' statements must be in views");
  }
  for (const view_t &view : views) {
    const cfg_obj_t *dlz = view.options != nullptr ? get(view.options, "dlz") : topdlz;
    const cfg_listelt_t *first = cfg_list_first(dlz);
    // Starts at the second statement, so the first one is accepted and each further one is
    // reported.
    for (const cfg_listelt_t *e = first != nullptr ? cfg_list_next(first) : nullptr; e != nullptr;
         e = cfg_list_next(e))
      error(cfg_listelt_value(e), QEL_R_FAILURE, "only one 'dlz' statement is allowed per view");
  }

  for (const view_t &view : views) {
    std::vector<std::string> viewkeys;
    if (view.options != nullptr) {
      check_places(view.options, CFG_CLAUSEFLAG_VIEW, "view '" + view.name + "'");
      // Keys come first, because the checks of lists, servers and zones resolve key references
      // against viewkeys.
      check_keys(view.options, viewkeys, &topkeys_);
      check_common(view.options, viewkeys, false);
      check_trustanchors(view.options);
      check_servers(view.options, viewkeys);
    }
    // Fresh for each view: the same zone name may appear in different views.
    std::unordered_set<std::string> names;
    names.reserve(cfg_list_length(view.zones));
    bool haveredirect = false;
    for (const cfg_listelt_t *e = cfg_list_first(view.zones); e != nullptr; e = cfg_list_next(e))
      check_zone(cfg_listelt_value(e), view, viewkeys, names, haveredirect);
    check_rpz(view);
  }
  return result_;
}

}  // namespace

qel_result_t tarn9_check_tarnsrvconf(const cfg_obj_t *config, qel_log_t *logctx, qel_mem_t *mctx) {
  // mctx is needed for the acl context, so null is refused along with a configuration that is no
  // map.
  if (config == nullptr || mctx == nullptr || !cfg_obj_ismap(config)) return QEL_R_FAILURE;
  // The strings and containers of the checker can throw bad_alloc, which is turned into a result
  // here so that it does not leave the function.
  try {
    checker c(config, logctx, mctx);
    return c.run();
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
}

qel_result_t tarn9_check_key(const cfg_obj_t *key, qel_log_t *logctx) {
  if (key == nullptr || !cfg_obj_ismap(key)) return QEL_R_FAILURE;
  try {
    // checkkey touches neither the configuration nor the memory context, so both may be null;
    // run() must not be called on this object.
    checker c(nullptr, logctx, nullptr);
    return c.checkkey(key);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
}

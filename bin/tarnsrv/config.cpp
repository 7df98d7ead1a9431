// Configuration lookup and the built-in defaults.

#include <tarnsrv/config.h>

#include <tarnsrv/globals.h>

#include <cfg/grammar.h>
#include <cfg/log.h>
#include <dns/fixedname.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/tsig.h>
#include <qel/assertions.h>
#include <qel/buffer.h>
#include <qel/parseint.h>
#include <qel/result.h>

#include <cstring>
#include <strings.h>

// The managed keys below are the root zone's published key-signing keys
// (public data), used only with "dnssec-validation auto". There is no
// look-aside default: the look-aside registry is retired.
const char defaultconf[] =
"options {\n"
"	coresize default;\n"
"	datasize default;\n"
"	files unlimited;\n"
"	stacksize default;\n"
"	session-keyname local-ddns;\n"
"	session-keyalg hmac-sha256;\n"
"	deallocate-on-exit true;\n"
"	dump-file \"tarnsrv_dump.db\";\n"
"	fake-iquery no;\n"
"	has-old-clients false;\n"
"	heartbeat-interval 60;\n"
"	host-statistics no;\n"
"	interface-interval 60;\n"
"	listen-on {any;};\n"
"	listen-on-v6 {none;};\n"
"	match-mapped-addresses no;\n"
"	max-rsa-exponent-size 0;\n"
"	memstatistics-file \"tarnsrv.memstats\";\n"
"	multiple-cnames no;\n"
"	tarnkeys-file \"/usr/local/etc/tarn.keys\";\n"
"	port 53;\n"
"	recursing-file \"tarnsrv.recursing\";\n"
"	secroots-file \"tarnsrv.secroots\";\n"
"	random-device \"/dev/random\";\n"
"	recursive-clients 1000;\n"
"	resolver-query-timeout 10;\n"
"	rrset-order { order random; };\n"
"	serial-queries 20;\n"
"	serial-query-rate 20;\n"
"	server-id none;\n"
"	statistics-file \"tarnsrv.stats\";\n"
"	statistics-interval 60;\n"
"	tcp-clients 100;\n"
"	tcp-listen-queue 10;\n"
"	transfers-per-ns 2;\n"
"	transfers-in 10;\n"
"	transfers-out 10;\n"
"	treat-cr-as-space true;\n"
"	use-id-pool true;\n"
"	use-ixfr true;\n"
"	edns-udp-size 4096;\n"
"	max-udp-size 4096;\n"
"	request-nsid false;\n"
"	reserved-sockets 512;\n"
"	allow-notify {none;};\n"
"	allow-update-forwarding {none;};\n"
"	allow-query-cache { localnets; localhost; };\n"
"	allow-query-cache-on { any; };\n"
"	allow-recursion { localnets; localhost; };\n"
"	allow-recursion-on { any; };\n"
"	auth-nxdomain false;\n"
"	minimal-responses false;\n"
"	recursion true;\n"
"	provide-ixfr true;\n"
"	request-ixfr true;\n"
"	fetch-glue no;\n"
"	rfc2308-type1 no;\n"
"	additional-from-auth true;\n"
"	additional-from-cache true;\n"
"	query-source address *;\n"
"	query-source-v6 address *;\n"
"	notify-source *;\n"
"	notify-source-v6 *;\n"
"	cleaning-interval 0;\n"
"	min-roots 2;\n"
"	lame-ttl 600;\n"
"	max-ncache-ttl 10800;\n"
"	max-cache-ttl 604800;\n"
"	transfer-format many-answers;\n"
"	max-cache-size 0;\n"
"	check-names master fail;\n"
"	check-names slave warn;\n"
"	check-names response ignore;\n"
"	check-dup-records warn;\n"
"	check-mx warn;\n"
"	check-spf warn;\n"
"	acache-enable no;\n"
"	acache-cleaning-interval 60;\n"
"	max-acache-size 16M;\n"
"	dnssec-enable yes;\n"
"	dnssec-validation yes;\n"
"	dnssec-accept-expired no;\n"
"	clients-per-query 10;\n"
"	max-clients-per-query 100;\n"
"	zero-no-soa-ttl-cache no;\n"
"	nsec3-test-zone no;\n"
"	allow-new-zones no;\n"
"	filter-aaaa-on-v4 no;\n"
"	filter-aaaa { any; };\n"
"	allow-query {any;};\n"
"	allow-query-on {any;};\n"
"	allow-transfer {any;};\n"
"	notify yes;\n"
"	notify-delay 5;\n"
"	notify-to-soa no;\n"
"	dialup no;\n"
"	maintain-ixfr-base no;\n"
"	transfer-source *;\n"
"	transfer-source-v6 *;\n"
"	alt-transfer-source *;\n"
"	alt-transfer-source-v6 *;\n"
"	max-transfer-time-in 120;\n"
"	max-transfer-time-out 120;\n"
"	max-transfer-idle-in 60;\n"
"	max-transfer-idle-out 60;\n"
"	max-retry-time 1209600;\n"
"	min-retry-time 500;\n"
"	max-refresh-time 2419200;\n"
"	min-refresh-time 300;\n"
"	multi-master no;\n"
"	dnssec-secure-to-insecure no;\n"
"	sig-validity-interval 30;\n"
"	sig-signing-nodes 100;\n"
"	sig-signing-signatures 10;\n"
"	sig-signing-type 65534;\n"
"	inline-signing no;\n"
"	zone-statistics terse;\n"
"	max-journal-size unlimited;\n"
"	ixfr-from-differences false;\n"
"	check-wildcard yes;\n"
"	check-sibling yes;\n"
"	check-integrity yes;\n"
"	check-mx-cname warn;\n"
"	check-srv-cname warn;\n"
"	zero-no-soa-ttl yes;\n"
"	update-check-ksk yes;\n"
"	serial-update-method increment;\n"
"	dnssec-update-mode maintain;\n"
"	dnssec-dnskey-kskonly no;\n"
"	dnssec-loadkeys-interval 60;\n"
"	try-tcp-refresh yes;\n"
"};\n"
"\n"
"view \"_tarn\" chaos {\n"
"	recursion no;\n"
"	notify no;\n"
"	allow-new-zones no;\n"
"	rate-limit {\n"
"		responses-per-second 3;\n"
"		slip 0;\n"
"		min-table-size 10;\n"
"	};\n"
"	zone \"version.tarn\" chaos {\n"
"		type master;\n"
"		database \"_builtin version\";\n"
"	};\n"
"	zone \"hostname.tarn\" chaos {\n"
"		type master;\n"
"		database \"_builtin hostname\";\n"
"	};\n"
"	zone \"authors.tarn\" chaos {\n"
"		type master;\n"
"		database \"_builtin authors\";\n"
"	};\n"
"	zone \"id.server\" chaos {\n"
"		type master;\n"
"		database \"_builtin id\";\n"
"	};\n"
"};\n"
"\n"
"managed-keys {\n"
"	. initial-key 257 3 8 \"AwEAAaz/tAm8yTn4Mfeh5eyI96WSVexTBAvkMgJzkKTOiW1vkIbzxeF3+/4RgWOq7HrxRixHlFlExOLAJr5emLvN7SWXgnLh4+B5xQlNVz8Og8kvArMtNROxVQuCaSnIDdD5LKyWbRd2n9WGe2R8PzgCmr3EgVLrjyBxWezF0jLHwVN8efS3rCj/EWgvIWgb9tarpVUDK/b58Da+sqqls3eNbuv7pr+eoZG+SrDK6nWeL3c6H5Apxz7LjVc1uTIdsIXxuOLYA4/ilBmSVIzuDWfdRUfhHdY6+cn8HFRm+2hM8AnXGXws9555KrUB5qihylGa8subX2Nn6UwNR1AkUTV74bU=\";\n"
"	. initial-key 257 3 8 \"AwEAAa96jeuknZlaeSrvyAJj6ZHv28hhOKkx3rLGXVaC6rXTsDc449/cidltpkyGwCJNnOAlFNKF2jBosZBU5eeHspaQWOmOElZsjICMQMC3aeHbGiShvZsx4wMYSjH8e7Vrhbu6irwCzVBApESjbUdpWWmEnhathWu1jo+siFUiRAAxm9qyJNg/wOZqqzL/dL/q8PkcRU5oUKEpUge71M3ej2/7CPqpdVwuMoTvoB+ZOT4YeGyxMvHmbrxlFzGOHOijtzN+u1TQNatX2XBuzZNQ1K+s2CXkPIZo7s6JgZyvaBevYtxPvYLw4z9mR7K2vaF18UYH9Z9GNUUeayffKC73PYc=\";\n"
"};\n";

// ns_config_getkeyalgorithm2 walks this table until it meets the null name, so that row must stay
// last. The second column selects a TSIG name in that function's switch, so a new value here needs
// a new case there. The last column is the full digest length in bits; 0 marks a spelling that
// takes no "-bits" suffix, as with the two dotted MD5 names.
const ns_algorithm_t algorithms[] = {
    {"hmac-md5", 1, 157, 128},
    {"hmac-md5.sig-alg.reg.int", 1, 157, 0},
    {"hmac-md5.sig-alg.reg.int.", 1, 157, 0},
    {"hmac-sha1", 2, 161, 160},
    {"hmac-sha224", 3, 162, 224},
    {"hmac-sha256", 4, 163, 256},
    {"hmac-sha384", 5, 164, 384},
    {"hmac-sha512", 6, 165, 512},
    {nullptr, 0, 0, 0},
};

// Parses the built-in text with the same grammar as a configuration file, so a default that the
// grammar does not accept makes this call fail at run time, not at build time.
qel_result_t ns_config_parsedefaults(cfg_parser_t *parser, cfg_obj_t **conf) {
  qel_buffer_t b;
  // sizeof counts the closing NUL of the literal, which is not configuration text, hence the minus
  // one. This works only while defaultconf is an array; for a pointer, sizeof would give the
  // pointer's size.
  qel_buffer_init(&b, (void *)defaultconf, sizeof(defaultconf) - 1);
  // Initialising the buffer only gives it its storage; the bytes must also be marked as used, or
  // the parser would see an empty input.
  qel_buffer_add(&b, sizeof(defaultconf) - 1);
  return cfg_parse_buffer(parser, &b, &cfg_type_tarnsrvconf, conf);
}

// Looks an option up in a null-terminated array of maps, where the first map that has it wins.
// Callers therefore order the maps from most specific to most general, with the defaults last. On
// QEL_R_NOTFOUND nothing has been found in any map, and the caller must have set *obj to null
// beforehand.
qel_result_t ns_config_get(const cfg_obj_t **maps, const char *name, const cfg_obj_t **obj) {
  REQUIRE(name != nullptr);
  REQUIRE(obj != nullptr && *obj == nullptr);
  for (int i = 0; maps[i] != nullptr; i++)
    if (cfg_map_get(maps[i], name, obj) == QEL_R_SUCCESS) return QEL_R_SUCCESS;
  return QEL_R_NOTFOUND;
}

// For options that must exist somewhere in maps, typically because the built-in defaults end the
// array. A name with no value there trips the assertion instead of returning an error, so a new
// option read this way needs a default.
const cfg_obj_t *ns_config_required(const cfg_obj_t **maps, const char *name) {
  const cfg_obj_t *obj = nullptr;
  qel_result_t result = ns_config_get(maps, name, &obj);
  INSIST(result == QEL_R_SUCCESS && obj != nullptr);
  return obj;
}

// Finds the check-names mode for one kind of name, such as "master", "slave" or "response". Maps
// are tried in order, and a map whose list lacks the wanted kind does not end the search. For
// example, options that set only "master" still leave "slave" to the defaults, which say warn.
qel_result_t ns_checknames_get(const cfg_obj_t **maps, const char *which, const cfg_obj_t **obj) {
  REQUIRE(maps != nullptr && which != nullptr);
  REQUIRE(obj != nullptr && *obj == nullptr);
  for (int i = 0; maps[i] != nullptr; i++) {
    const cfg_obj_t *checknames = nullptr;
    if (cfg_map_get(maps[i], "check-names", &checknames) != QEL_R_SUCCESS) continue;
    // A value that is not a list is a single mode that applies whatever kind was asked for, so it
    // is returned without comparing it to which.
    if (checknames != nullptr && !cfg_obj_islist(checknames)) {
      *obj = checknames;
      return QEL_R_SUCCESS;
    }
    for (const cfg_listelt_t *e = cfg_list_first(checknames); e != nullptr; e = cfg_list_next(e)) {
      const cfg_obj_t *value = cfg_listelt_value(e);
      // List elements that are not type and mode pairs cannot be matched against which and are
      // passed over.
      if (!cfg_obj_istuple(value)) continue;
      const cfg_obj_t *type = cfg_tuple_get(value, "type");
      if (strcasecmp(cfg_obj_asstring(type), which) == 0) {
        *obj = cfg_tuple_get(value, "mode");
        return QEL_R_SUCCESS;
      }
    }
  }
  return QEL_R_NOTFOUND;
}

// Counts by walking the whole list, so the cost grows with its length; keep the result instead of
// calling this in a loop condition.
int ns_config_listcount(const cfg_obj_t *list) {
  int i = 0;
  for (const cfg_listelt_t *e = cfg_list_first(list); e != nullptr; e = cfg_list_next(e)) i++;
  return i;
}

// Turns an optional class into its numeric value. When the configuration gives no string, defclass
// is used and the call succeeds; an unknown class name is logged at its place in the configuration
// and the error is passed on.
qel_result_t ns_config_getclass(const cfg_obj_t *classobj, dns_rdataclass_t defclass, dns_rdataclass_t *classp) {
  if (!cfg_obj_isstring(classobj)) {
    *classp = defclass;
    return QEL_R_SUCCESS;
  }
  const char *str = cfg_obj_asstring(classobj);
  // The text region wants a non-const pointer, hence the cast. Its length leaves out the
  // terminating NUL.
  qel_textregion_t r{(char *)str, (unsigned int)std::strlen(str)};
  qel_result_t result = dns_rdataclass_fromtext(classp, &r);
  if (result != QEL_R_SUCCESS) cfg_obj_log(classobj, ns_g_lctx, QEL_LOG_ERROR, "unknown class '%s'", str);
  return result;
}

// Works as ns_config_getclass does, but for record types: no string means deftype, and unknown
// text is logged and returned as an error.
qel_result_t ns_config_gettype(const cfg_obj_t *typeobj, dns_rdatatype_t deftype, dns_rdatatype_t *typep) {
  if (!cfg_obj_isstring(typeobj)) {
    *typep = deftype;
    return QEL_R_SUCCESS;
  }
  const char *str = cfg_obj_asstring(typeobj);
  qel_textregion_t r{(char *)str, (unsigned int)std::strlen(str)};
  qel_result_t result = dns_rdatatype_fromtext(typep, &r);
  if (result != QEL_R_SUCCESS) cfg_obj_log(typeobj, ns_g_lctx, QEL_LOG_ERROR, "unknown type '%s'", str);
  return result;
}

// Maps the zone type keyword to its number, ignoring case. Any other keyword trips the assertion,
// so the caller must pass only one of these five; a new zone type in the grammar needs a line here
// too.
int ns_config_getzonetype(const cfg_obj_t *zonetypeobj) {
  const char *str = cfg_obj_asstring(zonetypeobj);
  if (strcasecmp(str, "master") == 0) return 1;
  if (strcasecmp(str, "slave") == 0) return 2;
  if (strcasecmp(str, "stub") == 0) return 3;
  if (strcasecmp(str, "static-stub") == 0) return 4;
  if (strcasecmp(str, "redirect") == 0) return 7;
  INSIST(0);
  return 0;
}

// Builds an array of socket addresses from a configured list. The port for entries without their
// own comes from the list, else from a nonzero defport, else from ns_config_getport. The outputs
// are written only on success. The caller owns the array and frees it with ns_config_putiplist,
// passing the same count; an empty list succeeds with a null array and a count of 0.
qel_result_t ns_config_getiplist(const cfg_obj_t *config, const cfg_obj_t *list, std::uint16_t defport,
                                 qel_mem_t *mctx, qel_sockaddr_t **addrsp, std::uint32_t *countp) {
  REQUIRE(addrsp != nullptr && *addrsp == nullptr);
  REQUIRE(countp != nullptr);
  const cfg_obj_t *addrlist = cfg_tuple_get(list, "addresses");
  int count = ns_config_listcount(addrlist);
  const cfg_obj_t *portobj = cfg_tuple_get(list, "port");
  in_port_t port;
  if (cfg_obj_isuint32(portobj)) {
    std::uint32_t val = cfg_obj_asuint32(portobj);
    // Checked before the cast, which would silently wrap: 70000 would become port 4464.
    if (val > UINT16_MAX) {
      cfg_obj_log(portobj, ns_g_lctx, QEL_LOG_ERROR, "port '%u' out of range", val);
      return QEL_R_RANGE;
    }
    port = (in_port_t)val;
  } else if (defport != 0) {
    port = defport;
  } else {
    std::uint16_t p = 0;
    qel_result_t result = ns_config_getport(config, &p);
    if (result != QEL_R_SUCCESS) return result;
    port = p;
  }
  qel_sockaddr_t *addrs = nullptr;
  // The port is settled before this allocation, so the error returns above have nothing to free.
  // An empty list allocates nothing.
  if (count > 0) {
    addrs = (qel_sockaddr_t *)qel_mem_get(mctx, (std::size_t)count * sizeof(qel_sockaddr_t));
    if (addrs == nullptr) return QEL_R_NOMEMORY;
  }
  int i = 0;
  // This walks the same list that was counted above, so i stays below count and the array is
  // filled exactly.
  for (const cfg_listelt_t *e = cfg_list_first(addrlist); e != nullptr; e = cfg_list_next(e), i++) {
    const cfg_obj_t *a = cfg_listelt_value(e);
    // Address lists of masters form carry tuples; plain ones addresses.
    if (cfg_obj_istuple(a)) a = cfg_tuple_get(a, "masterselement");
    addrs[i] = *cfg_obj_assockaddr(a);
    // Port 0 means the entry named no port. An entry that gives its own, say 5353, keeps it even
    // when the list sets another.
    if (qel_sockaddr_getport(&addrs[i]) == 0) qel_sockaddr_setport(&addrs[i], port);
  }
  *addrsp = addrs;
  *countp = (std::uint32_t)count;
  return QEL_R_SUCCESS;
}

// The count must be the one ns_config_getiplist returned, because the allocator is told the size
// being freed. The array may not be null, so callers skip this call for an empty list.
void ns_config_putiplist(qel_mem_t *mctx, qel_sockaddr_t **addrsp, std::uint32_t count) {
  REQUIRE(addrsp != nullptr && *addrsp != nullptr);
  qel_mem_put(mctx, *addrsp, count * sizeof(qel_sockaddr_t));
  *addrsp = nullptr;
}

namespace {

// Finds a named masters list in the configuration, ignoring case; with duplicate names the first
// definition wins. The result points into the configuration tree, so it is usable only as long as
// that tree lives.
qel_result_t get_masters_def(const cfg_obj_t *cctx, const char *name, const cfg_obj_t **ret) {
  const cfg_obj_t *masters = nullptr;
  if (cfg_map_get(cctx, "masters", &masters) != QEL_R_SUCCESS) return QEL_R_NOTFOUND;
  for (const cfg_listelt_t *e = cfg_list_first(masters); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *list = cfg_listelt_value(e);
    if (strcasecmp(cfg_obj_asstring(cfg_tuple_get(list, "name")), name) == 0) {
      *ret = list;
      return QEL_R_SUCCESS;
    }
  }
  return QEL_R_NOTFOUND;
}

// A growing array of T, enlarged by 16 entries at a time.
template <typename T>
struct growarray {
  // The elements are moved with memcpy and are never constructed or destroyed, so T must be a
  // plain type. There is no destructor either: whoever uses the array must call release or shrink
  // on each way out.
  qel_mem_t *mctx;
  T *base = nullptr;
  // count is the number of entries in use and size the number allocated. Freeing needs size, since
  // the allocator must be given the length it handed out.
  std::uint32_t count = 0, size = 0;
  // Makes room for one more entry but leaves count alone; the caller stores the entry and then
  // raises count. Capacity goes 0, 16, 32, so the 17th entry is the one that causes a copy. On
  // failure the old block is untouched and still has to be released.
  bool grow() {
    if (count < size) return true;
    std::uint32_t newsize = size + 16;
    T *n = (T *)qel_mem_get(mctx, newsize * sizeof(T));
    if (n == nullptr) return false;
    if (base != nullptr) {
      std::memcpy(n, base, size * sizeof(T));
      qel_mem_put(mctx, base, size * sizeof(T));
    }
    base = n;
    size = newsize;
    return true;
  }
  // Can be called again without harm, because base is null after the first call.
  void release() {
    if (base != nullptr) qel_mem_put(mctx, base, size * sizeof(T));
    base = nullptr;
    count = size = 0;
  }
  // Exact-size copy (null for none); the growing array is released.
  bool shrink(T **out) {
    *out = nullptr;
    if (count > 0) {
      *out = (T *)qel_mem_get(mctx, count * sizeof(T));
      // The growing array is still intact here, so the caller's cleanup can free it along with
      // what its entries own.
      if (*out == nullptr) return false;
      std::memcpy(*out, base, count * sizeof(T));
    }
    // release zeroes count, so it is saved and put back: the count survives although base is now
    // null. Entries must therefore not be read through base after a successful shrink.
    std::uint32_t c = count;
    release();
    count = c;
    return true;
  }
};

// A place to return to after a nested masters list: the element that follows the reference, which
// is null when the reference came last, and the port that was in force in the outer list.
struct stackentry {
  const cfg_listelt_t *element;
  in_port_t port;
};

}  // namespace

// Flattens a masters list, with the named lists it refers to, into two arrays of equal length:
// addresses, and TSIG key names with null where an entry has no key. Nesting is handled with an
// explicit stack and two labels: newlist enters a list, resume continues one. With a1, B, a2 where
// B holds b1, the order is a1, b1, a2. The outputs are set only on success and are freed with
// ns_config_putipandkeylist.
qel_result_t ns_config_getipandkeylist(const cfg_obj_t *config, const cfg_obj_t *list, qel_mem_t *mctx,
                                       qel_sockaddr_t **addrsp, dns_name_t ***keysp, std::uint32_t *countp) {
  REQUIRE(addrsp != nullptr && *addrsp == nullptr);
  REQUIRE(keysp != nullptr && *keysp == nullptr);
  REQUIRE(countp != nullptr);

  growarray<qel_sockaddr_t> addrs{mctx};
  growarray<dns_name_t *> keys{mctx};
  growarray<const char *> lists{mctx};
  growarray<stackentry> stack{mctx};
  qel_result_t result = QEL_R_SUCCESS;
  const cfg_listelt_t *element = nullptr;
  in_port_t port = 0;

  // Frees the key names before the array that holds them. It must not run once keys.shrink has
  // succeeded, since keys.count then stays set while keys.base is null.
  auto cleanup = [&]() {
    for (std::uint32_t i = 0; i < keys.count; i++) {
      if (keys.base[i] == nullptr) continue;
      if ((((keys.base[i])->attributes & DNS_NAMEATTR_DYNAMIC) != 0)) dns_name_free(keys.base[i], mctx);
      qel_mem_put(mctx, keys.base[i], sizeof(dns_name_t));
    }
    addrs.release();
    keys.release();
    lists.release();
    stack.release();
  };

// Entered for the starting list and again for each nested one. The port is worked out afresh each
// time: a nested list without a port takes the configured default, not the port of the list that
// refers to it.
newlist: {
  const cfg_obj_t *portobj = cfg_tuple_get(list, "port");
  if (cfg_obj_isuint32(portobj)) {
    std::uint32_t val = cfg_obj_asuint32(portobj);
    if (val > UINT16_MAX) {
      cfg_obj_log(portobj, ns_g_lctx, QEL_LOG_ERROR, "port '%u' out of range", val);
      cleanup();
      return QEL_R_RANGE;
    }
    port = (in_port_t)val;
  } else {
    std::uint16_t p = 0;
    result = ns_config_getport(config, &p);
    if (result != QEL_R_SUCCESS) {
      cleanup();
      return result;
    }
    port = p;
  }
  element = cfg_list_first(cfg_tuple_get(list, "addresses"));
}

resume:
  for (; element != nullptr; element = cfg_list_next(element)) {
    const cfg_obj_t *addr = cfg_tuple_get(cfg_listelt_value(element), "masterselement");
    const cfg_obj_t *key = cfg_tuple_get(cfg_listelt_value(element), "key");
    // Anything that is not an address is the name of another masters list.
    if (!cfg_obj_issockaddr(addr)) {
      const char *listname = cfg_obj_asstring(addr);
      bool seen = false;
      for (std::uint32_t j = 0; j < lists.count; j++)
        if (strcasecmp(lists.base[j], listname) == 0) seen = true;
      // A named list is expanded at most once, wherever it is mentioned. Besides dropping repeats,
      // this ends the walk when lists refer to each other: if B names C and C names B, the second
      // B is skipped.
      if (seen) continue;
      const cfg_obj_t *next = nullptr;
      if (get_masters_def(config, listname, &next) != QEL_R_SUCCESS) {
        cfg_obj_log(addr, ns_g_lctx, QEL_LOG_ERROR, "masters \"%s\" not found", listname);
        cleanup();
        return QEL_R_NOTFOUND;
      }
      // Room is made in both arrays before either is changed, so the name and the return place are
      // recorded together.
      if (!lists.grow() || !stack.grow()) {
        cleanup();
        return QEL_R_NOMEMORY;
      }
      lists.base[lists.count++] = listname;
      // The following element is saved, not this one; otherwise the walk would come back to the
      // same reference. The port is saved because newlist overwrites it.
      stack.base[stack.count++] = stackentry{cfg_list_next(element), port};
      list = next;
      goto newlist;
    }
    if (!addrs.grow() || !keys.grow()) {
      cleanup();
      return QEL_R_NOMEMORY;
    }
    addrs.base[addrs.count] = *cfg_obj_assockaddr(addr);
    if (qel_sockaddr_getport(&addrs.base[addrs.count]) == 0) qel_sockaddr_setport(&addrs.base[addrs.count], port);
    // The key slot starts as null and both counts rise together, which keeps the arrays parallel.
    // Should a later step fail, cleanup finds null here and passes over the entry.
    keys.base[keys.count] = nullptr;
    addrs.count++;
    keys.count++;
    if (!cfg_obj_isstring(key)) continue;
    dns_name_t *name = (dns_name_t *)qel_mem_get(mctx, sizeof(dns_name_t));
    if (name == nullptr) {
      cleanup();
      return QEL_R_NOMEMORY;
    }
    dns_name_init(name, nullptr);
    dns_fixedname_t fname;
    dns_name_t *parsed = dns_fixedname_initname(&fname);
    const char *keystr = cfg_obj_asstring(key);
    qel_buffer_t b;
    qel_buffer_init(&b, (void *)keystr, (unsigned int)std::strlen(keystr));
    qel_buffer_add(&b, (unsigned int)std::strlen(keystr));
    // With the root as origin, a key name written without a trailing dot still becomes an absolute
    // name.
    result = dns_name_fromtext(parsed, &b, dns_rootname, 0, nullptr);
    // The parsed name lives in fname on the stack, so the stored one needs its own copy of the
    // data.
    if (result == QEL_R_SUCCESS) result = dns_name_dup(parsed, mctx, name);
    if (result != QEL_R_SUCCESS) {
      // This name is not in keys yet, so cleanup would not find it and it is freed by hand.
      qel_mem_put(mctx, name, sizeof(dns_name_t));
      cleanup();
      return result;
    }
    keys.base[keys.count - 1] = name;
  }
  // The current list is finished: go back to the one that referred to it, with its port. If the
  // reference was its last element, the loop at resume ends at once and the next entry is popped.
  if (stack.count > 0) {
    stack.count--;
    element = stack.base[stack.count].element;
    port = stack.base[stack.count].port;
    goto resume;
  }

  std::uint32_t count = addrs.count;
  qel_sockaddr_t *outaddrs = nullptr;
  dns_name_t **outkeys = nullptr;
  // Both arrays are trimmed to exactly count entries, because the caller later frees them by count
  // and not by the larger capacity used while growing.
  if (!addrs.shrink(&outaddrs)) {
    cleanup();
    return QEL_R_NOMEMORY;
  }
  if (!keys.shrink(&outkeys)) {
    // The trimmed address array already belongs to no growing array, so cleanup does not cover it.
    // The keys are still in place and are freed there.
    if (outaddrs != nullptr) qel_mem_put(mctx, outaddrs, count * sizeof(qel_sockaddr_t));
    cleanup();
    return QEL_R_NOMEMORY;
  }
  // Only the arrays are freed; the list names and elements they point to belong to the
  // configuration tree.
  lists.release();
  stack.release();
  *addrsp = outaddrs;
  *keysp = outkeys;
  *countp = count;
  return QEL_R_SUCCESS;
}

// Frees what ns_config_getipandkeylist returned, using the same count. The address array may not
// be null, so an empty result must not be passed in; the key array may be null, and so may single
// keys in it.
void ns_config_putipandkeylist(qel_mem_t *mctx, qel_sockaddr_t **addrsp, dns_name_t ***keysp, std::uint32_t count) {
  REQUIRE(addrsp != nullptr && *addrsp != nullptr);
  REQUIRE(keysp != nullptr);
  qel_mem_put(mctx, *addrsp, count * sizeof(qel_sockaddr_t));
  if (*keysp != nullptr) {
    for (std::uint32_t i = 0; i < count; i++) {
      if ((*keysp)[i] == nullptr) continue;
      // Only a name marked dynamic owns its data; the dns_name_t itself was allocated separately
      // and is freed in either case.
      if (((*keysp)[i]->attributes & DNS_NAMEATTR_DYNAMIC) != 0) dns_name_free((*keysp)[i], mctx);
      qel_mem_put(mctx, (*keysp)[i], sizeof(dns_name_t));
    }
    qel_mem_put(mctx, *keysp, count * sizeof(dns_name_t *));
  }
  *addrsp = nullptr;
  *keysp = nullptr;
}

// Finds the server's port: the one in the options block if it has one, else the built-in default.
// It reads ns_g_defaults, so the defaults must have been parsed before this is called.
qel_result_t ns_config_getport(const cfg_obj_t *config, std::uint16_t *portp) {
  // Room for the options map, the defaults and the closing null that ns_config_get needs.
  const cfg_obj_t *maps[3];
  const cfg_obj_t *options = nullptr;
  int i = 0;
  if (cfg_map_get(config, "options", &options) == QEL_R_SUCCESS) maps[i++] = options;
  maps[i++] = ns_g_defaults;
  maps[i] = nullptr;
  const cfg_obj_t *portobj = nullptr;
  qel_result_t result = ns_config_get(maps, "port", &portobj);
  // The built-in defaults set port 53, so the lookup cannot come up empty while that line stays
  // there.
  INSIST(result == QEL_R_SUCCESS);
  if (cfg_obj_asuint32(portobj) >= UINT16_MAX) {
    cfg_obj_log(portobj, ns_g_lctx, QEL_LOG_ERROR, "port '%u' out of range", cfg_obj_asuint32(portobj));
    return QEL_R_RANGE;
  }
  *portp = (std::uint16_t)cfg_obj_asuint32(portobj);
  return QEL_R_SUCCESS;
}

qel_result_t ns_config_getkeyalgorithm(const char *str, const dns_name_t **name, std::uint16_t *digestbits) {
  return ns_config_getkeyalgorithm2(str, name, nullptr, digestbits);
}

// Splits a key algorithm such as "hmac-sha256-128" into a table row and a digest length in bits.
// Case is ignored, and each output pointer may be null if the caller has no use for it. All checks
// come before the first output is written, so a failed call leaves them unchanged.
qel_result_t ns_config_getkeyalgorithm2(const char *str, const dns_name_t **name, unsigned int *typep,
                                        std::uint16_t *digestbits) {
  const ns_algorithm_t *a;
  std::size_t len = 0;
  for (a = algorithms; a->str != nullptr; a++) {
    len = std::strlen(a->str);
    // A matching prefix is not enough: the text must end there, or go on with "-" in a row that
    // allows a length. So "hmac-md5.sig-alg.reg.int" passes over the "hmac-md5" row, because a dot
    // follows, and matches the next one.
    if (strncasecmp(str, a->str, len) == 0 && (str[len] == '\0' || (a->size != 0 && str[len] == '-'))) break;
  }
  if (a->str == nullptr) return QEL_R_NOTFOUND;
  std::uint16_t bits;
  if (str[len] == '-') {
    qel_result_t result = qel_parse_uint16(&bits, str + len + 1, 10);
    if (result != QEL_R_SUCCESS) return result;
    // A digest can be shortened but not lengthened: "hmac-sha1-256" fails, as that row allows 160
    // bits at most.
    if (bits > a->size) return QEL_R_RANGE;
    // A digest cut below half its length, or below 80 bits, is too weak to
    // authenticate anything.
    unsigned int minimum = a->size / 2 > 80 ? a->size / 2 : 80;
    // For SHA-256 the minimum is 128, so "hmac-sha256-64" is refused. For MD5 half the length is
    // only 64, so the floor of 80 applies.
    if (bits < minimum) return QEL_R_RANGE;
  } else if (a->size != 0) {
    bits = a->size;
  } else {
    // Only the dotted MD5 spellings get here; their size of 0 bars a suffix, so the full MD5
    // length is filled in.
    bits = 128;
  }
  if (name != nullptr) {
    switch (a->hmac) {
      case 1: *name = dns_tsig_hmacmd5_name; break;
      case 2: *name = dns_tsig_hmacsha1_name; break;
      case 3: *name = dns_tsig_hmacsha224_name; break;
      case 4: *name = dns_tsig_hmacsha256_name; break;
      case 5: *name = dns_tsig_hmacsha384_name; break;
      case 6: *name = dns_tsig_hmacsha512_name; break;
      default: INSIST(0);
    }
  }
  if (typep != nullptr) *typep = a->type;
  if (digestbits != nullptr) *digestbits = bits;
  return QEL_R_SUCCESS;
}

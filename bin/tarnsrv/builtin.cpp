// Built-in zone databases: the identity zones of the "_tarn" view, the
// automatic empty zones and the DNS64 reverse zones, served by two drivers
// of the DNS library's simple-database interface.

#include <tarnsrv/builtin.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/os.h>
#include <tarnsrv/server.h>

#include <dns/name.h>
#include <dns/result.h>
#include <dns/sdb.h>
#include <qel/assertions.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <array>
#include <cstring>

namespace {

using builtin_lookupfunc_t = qel_result_t (*)(dns_sdblookup_t *lookup);

struct builtin_t {
  builtin_lookupfunc_t do_lookup;
  char *server;
  char *contact;
};

qel_result_t do_version_lookup(dns_sdblookup_t *lookup);
qel_result_t do_hostname_lookup(dns_sdblookup_t *lookup);
qel_result_t do_authors_lookup(dns_sdblookup_t *lookup);
qel_result_t do_id_lookup(dns_sdblookup_t *lookup);
qel_result_t do_empty_lookup(dns_sdblookup_t *lookup);
qel_result_t do_dns64_lookup(dns_sdblookup_t *lookup);

// The shared records; never freed.
builtin_t version_builtin = {do_version_lookup, nullptr, nullptr};
builtin_t hostname_builtin = {do_hostname_lookup, nullptr, nullptr};
builtin_t authors_builtin = {do_authors_lookup, nullptr, nullptr};
builtin_t id_builtin = {do_id_lookup, nullptr, nullptr};
builtin_t empty_builtin = {do_empty_lookup, nullptr, nullptr};
builtin_t dns64_builtin = {do_dns64_lookup, nullptr, nullptr};

dns_sdbimplementation_t *builtin_impl = nullptr;
dns_sdbimplementation_t *dns64_impl = nullptr;

// The programs of the suite, one TXT record each at authors.tarn.
const char *const authors[] = {
    "tarnsrv",  "zavade",     "askr",     "host",      "askname",         "zonepatch", "sealzone",
    "keysmith", "keyclock",   "hsmkey",   "dsmint",    "keyadopt",        "zoneaudit", "keyvoid",
    "tarnctl",  "tarnctl-confgen", "updkeygen", "tarnsrv-checkconf", "tarnsrv-checkzone", nullptr,
};

const char decimal[] = "0123456789";

// A hexadecimal digit's value shifted into the high nibble; 1 marks any
// other character (no valid entry has a low bit set).
constexpr std::array<unsigned char, 256> make_hex16() {
  std::array<unsigned char, 256> t{};
  for (auto &v : t) v = 1;
  for (int c = '0'; c <= '9'; c++) t[(unsigned)c] = (unsigned char)((c - '0') << 4);
  for (int c = 'a'; c <= 'f'; c++) t[(unsigned)c] = (unsigned char)((c - 'a' + 10) << 4);
  for (int c = 'A'; c <= 'F'; c++) t[(unsigned)c] = (unsigned char)((c - 'A' + 10) << 4);
  return t;
}
constexpr std::array<unsigned char, 256> hex16 = make_hex16();

// One TXT record with time to live 0: a single character string holding
// the first 255 bytes of the text.
qel_result_t put_txt(dns_sdblookup_t *lookup, const char *text) {
  unsigned char buf[256];
  std::size_t len = std::strlen(text);
  if (len > 255) len = 255;
  buf[0] = (unsigned char)len;
  std::memcpy(buf + 1, text, len);
  return dns_sdb_putrdata(lookup, 16, 0, buf, (unsigned int)len + 1);
}

qel_result_t put_hostname(dns_sdblookup_t *lookup) {
  char buf[256];
  qel_result_t result = ns_os_gethostname(buf, sizeof(buf));
  if (result != QEL_R_SUCCESS) return result;
  buf[sizeof(buf) - 1] = '\0';
  return put_txt(lookup, buf);
}

qel_result_t do_version_lookup(dns_sdblookup_t *lookup) {
  if (ns_g_server->version_set) {
    if (ns_g_server->version == nullptr) return QEL_R_SUCCESS;
    return put_txt(lookup, ns_g_server->version);
  }
  return put_txt(lookup, ns_g_version);
}

qel_result_t do_hostname_lookup(dns_sdblookup_t *lookup) {
  if (ns_g_server->hostname_set) {
    if (ns_g_server->hostname == nullptr) return QEL_R_SUCCESS;
    return put_txt(lookup, ns_g_server->hostname);
  }
  return put_hostname(lookup);
}

qel_result_t do_authors_lookup(dns_sdblookup_t *lookup) {
  // A configured version hides the list too.
  if (ns_g_server->version_set) return QEL_R_SUCCESS;
  for (const char *const *p = authors; *p != nullptr; p++) {
    qel_result_t result = put_txt(lookup, *p);
    if (result != QEL_R_SUCCESS) return result;
  }
  return QEL_R_SUCCESS;
}

qel_result_t do_id_lookup(dns_sdblookup_t *lookup) {
  if (ns_g_server->server_usehostname) return put_hostname(lookup);
  if (ns_g_server->server_id == nullptr) return QEL_R_SUCCESS;
  return put_txt(lookup, ns_g_server->server_id);
}

qel_result_t do_empty_lookup(dns_sdblookup_t *) { return QEL_R_SUCCESS; }
qel_result_t do_dns64_lookup(dns_sdblookup_t *) { return QEL_R_SUCCESS; }

// The reverse names of the zone's prefix lengths: the zone name's wire
// length gives the prefix, the table the address bytes that carry IPv4.
struct dns64_prefix {
  unsigned int zonelength;
  unsigned int bits;
  unsigned char v4[4];
};
constexpr dns64_prefix dns64_prefixes[] = {
    {26, 32, {4, 5, 6, 7}},   {30, 40, {5, 6, 7, 9}},    {34, 48, {6, 7, 9, 10}},
    {38, 56, {7, 9, 10, 11}}, {42, 64, {9, 10, 11, 12}}, {58, 96, {12, 13, 14, 15}},
};

// The longest zone name plus a relative owner holding the remaining
// nibbles: always 32 nibbles of one character each, plus ip6.arpa.
constexpr unsigned int dns64_fulllength = 74;

// `zone` is absolute, `name` relative to it (not the apex).
qel_result_t dns64_cname(const dns_name_t *zone, const dns_name_t *name, dns_sdblookup_t *lookup) {
  unsigned int zlen = zone->length, nlen = name->length;
  if (zlen + nlen > dns64_fulllength || zlen < 10 || (nlen % 2) != 0) return QEL_R_NOTFOUND;

  const dns64_prefix *prefix = nullptr;
  for (const auto &p : dns64_prefixes)
    if (p.zonelength == zlen) prefix = &p;

  // Every label one hexadecimal digit; the last label lies next to the zone
  // and is the first nibble after the prefix.
  unsigned int nlabels = nlen / 2;
  const unsigned char *nd = name->ndata;
  for (unsigned int i = 0; i < nlabels; i++)
    if (nd[2 * i] != 1 || hex16[nd[2 * i + 1]] == 1) return QEL_R_NOTFOUND;
  if (prefix == nullptr) return QEL_R_NOTFOUND;

  unsigned char addr[16] = {};
  unsigned int first = prefix->bits / 4;  // address nibble of the label next to the zone
  for (unsigned int i = 0; i < nlabels; i++) {
    unsigned int nibble = first + i;
    unsigned char v = hex16[nd[2 * (nlabels - 1 - i) + 1]];  // value in the high nibble
    if (nibble >= 32) return QEL_R_NOTFOUND;
    // Byte 8 (bits 64 to 71) is reserved by the address format: zero only.
    if (nibble / 2 == 8 && v != 0) return QEL_R_NOTFOUND;
    addr[nibble / 2] |= (nibble % 2) == 0 ? v : (unsigned char)(v >> 4);
  }

  // An inner node of the reverse tree exists without data.
  if (zlen + nlen != dns64_fulllength) return QEL_R_SUCCESS;

  unsigned char wire[30];
  unsigned int len = 0;
  for (int i = 3; i >= 0; i--) {
    unsigned int v = addr[prefix->v4[i]];
    unsigned char *lenbyte = &wire[len++];
    if (v >= 100) wire[len++] = (unsigned char)decimal[v / 100];
    if (v >= 10) wire[len++] = (unsigned char)decimal[(v / 10) % 10];
    wire[len++] = (unsigned char)decimal[v % 10];
    *lenbyte = (unsigned char)(&wire[len] - lenbyte - 1);
  }
  static const unsigned char suffix[] = "\007in-addr\004arpa";
  std::memcpy(wire + len, suffix, sizeof(suffix));  // with the root label
  len += sizeof(suffix);
  return dns_sdb_putrdata(lookup, 5, 600, wire, len);
}

qel_result_t builtin_lookup(const char *, const char *name, void *dbdata, dns_sdblookup_t *lookup,
                            dns_clientinfomethods_t *, dns_clientinfo_t *) {
  if (std::strcmp(name, "@") != 0) return QEL_R_NOTFOUND;
  return static_cast<builtin_t *>(dbdata)->do_lookup(lookup);
}

qel_result_t dns64_lookup(const dns_name_t *zone, const dns_name_t *name, void *dbdata, dns_sdblookup_t *lookup,
                          dns_clientinfomethods_t *, dns_clientinfo_t *) {
  auto *b = static_cast<builtin_t *>(dbdata);
  if (name->labels == 0 && name->length == 0) return b->do_lookup(lookup);
  if (!dns_name_isabsolute(name)) return dns64_cname(zone, name, lookup);
  // The owner may arrive absolute: take the part below the zone.
  if (dns_name_equal(name, zone)) return b->do_lookup(lookup);
  if (!dns_name_issubdomain(name, zone)) return QEL_R_NOTFOUND;
  dns_name_t rel;
  dns_name_init(&rel, nullptr);
  dns_name_getlabelsequence(name, 0, dns_name_countlabels(name) - dns_name_countlabels(zone), &rel);
  return dns64_cname(zone, &rel, lookup);
}

qel_result_t builtin_authority(const char *, void *dbdata, dns_sdblookup_t *lookup) {
  auto *b = static_cast<builtin_t *>(dbdata);
  const char *server, *contact;
  if (b == &empty_builtin) {
    server = ".";
    contact = ".";
  } else {
    server = b->server != nullptr ? b->server : "@";
    contact = b->contact != nullptr ? b->contact : "hostmaster";
  }
  if (dns_sdb_putsoa(lookup, server, contact, 0) != QEL_R_SUCCESS) return QEL_R_FAILURE;
  if (dns_sdb_putrr(lookup, "ns", 0, server) != QEL_R_SUCCESS) return QEL_R_FAILURE;
  return QEL_R_SUCCESS;
}

qel_result_t builtin_create(const char *, int argc, char **argv, void *, void **dbdata) {
  // A zone's own "database" text may name the driver alone.
  if (argc < 1) return DNS_R_SYNTAX;
  bool named = std::strcmp(argv[0], "empty") == 0 || std::strcmp(argv[0], "dns64") == 0;
  if (named ? argc != 3 : argc != 1) return DNS_R_SYNTAX;

  if (std::strcmp(argv[0], "version") == 0) {
    *dbdata = &version_builtin;
  } else if (std::strcmp(argv[0], "hostname") == 0) {
    *dbdata = &hostname_builtin;
  } else if (std::strcmp(argv[0], "authors") == 0) {
    *dbdata = &authors_builtin;
  } else if (std::strcmp(argv[0], "id") == 0) {
    *dbdata = &id_builtin;
  } else if (named) {
    builtin_t *shared = std::strcmp(argv[0], "empty") == 0 ? &empty_builtin : &dns64_builtin;
    auto *b = static_cast<builtin_t *>(qel_mem_get(ns_g_mctx, sizeof(builtin_t)));
    char *server = qel_mem_strdup(ns_g_mctx, argv[1]);
    char *contact = qel_mem_strdup(ns_g_mctx, argv[2]);
    if (b == nullptr || server == nullptr || contact == nullptr) {
      // The zone still works, with the authority data of the shared record.
      if (b != nullptr) qel_mem_put(ns_g_mctx, b, sizeof(builtin_t));
      if (server != nullptr) qel_mem_free(ns_g_mctx, server);
      if (contact != nullptr) qel_mem_free(ns_g_mctx, contact);
      *dbdata = shared;
    } else {
      *b = *shared;
      b->server = server;
      b->contact = contact;
      *dbdata = b;
    }
  } else {
    return QEL_R_NOTIMPLEMENTED;
  }
  return QEL_R_SUCCESS;
}

void builtin_destroy(const char *, void *, void **dbdata) {
  auto *b = static_cast<builtin_t *>(*dbdata);
  *dbdata = nullptr;
  if (b == &version_builtin || b == &hostname_builtin || b == &authors_builtin || b == &id_builtin ||
      b == &empty_builtin || b == &dns64_builtin)
    return;
  qel_mem_free(ns_g_mctx, b->server);
  qel_mem_free(ns_g_mctx, b->contact);
  qel_mem_put(ns_g_mctx, b, sizeof(builtin_t));
}

const dns_sdbmethods_t builtin_methods = {builtin_lookup, builtin_authority, nullptr,
                                          builtin_create, builtin_destroy,   nullptr};
const dns_sdbmethods_t dns64_methods = {nullptr, builtin_authority, nullptr, builtin_create, builtin_destroy,
                                        dns64_lookup};

}  // namespace

void ns_builtin_init(void) {
  RUNTIME_CHECK(dns_sdb_register("_builtin", &builtin_methods, nullptr,
                                 DNS_SDBFLAG_RELATIVEOWNER | DNS_SDBFLAG_RELATIVERDATA, ns_g_mctx,
                                 &builtin_impl) == QEL_R_SUCCESS);
  RUNTIME_CHECK(dns_sdb_register("_dns64", &dns64_methods, nullptr,
                                 DNS_SDBFLAG_RELATIVEOWNER | DNS_SDBFLAG_RELATIVERDATA | DNS_SDBFLAG_DNS64,
                                 ns_g_mctx, &dns64_impl) == QEL_R_SUCCESS);
}

void ns_builtin_deinit(void) {
  dns_sdb_unregister(&builtin_impl);
  dns_sdb_unregister(&dns64_impl);
}

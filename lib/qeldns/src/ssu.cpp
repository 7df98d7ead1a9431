// Update-policy tables.

#include <dns/dlz.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/ssu.h>
#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ssu_external.h"

// The registry's view of an instance (dlz.cpp).
const dns_dlzmethods_t *dns__dlz_methods(dns_dlzdb_t *db);
void *dns__dlz_driverarg(dns_dlzdb_t *db);

#define DNS_SSUTABLE_MAGIC QEL_MAGIC('S', 'S', 'U', 'T')
#define VALID_SSUTABLE(t) QEL_MAGIC_VALID(t, DNS_SSUTABLE_MAGIC)

namespace {

constexpr dns_rdatatype_t type_ns = 2, type_soa = 6, type_rrsig = 46, type_nsec = 47, type_nsec3 = 50,
                          type_any = 255;

// The rule has no destructor of its own for the names. They are copies made in the table's memory
// context, and the table frees them.
struct ssu_rule {
  bool grant;
  unsigned int matchtype;
  dns_name_t identity;
  dns_name_t name;
  std::vector<dns_rdatatype_t> types;
};

// A fixed name built from text; the texts here are made by us and always parse.
struct text_name {
  dns_fixedname_t fixed;
  dns_name_t *name;
  // A text that does not parse stops the program, so only names generated in this file may be
  // passed, not text from a request or the configuration.
  explicit text_name(const char *text) {
    name = dns_fixedname_initname(&fixed);
    RUNTIME_CHECK(dns_name_fromstring(name, text, 0, nullptr) == QEL_R_SUCCESS);
  }
};

// The nibble labels of the first `nibbles` nibbles of addr, lowest first, then "ip6.arpa.".
void nibble_text(const unsigned char *addr, unsigned int nibbles, char *out, size_t size) {
  size_t len = 0;
  // Walks backwards, since reverse names start with the lowest nibble; an even index is a byte's
  // high half. Bytes 0x12 0x3a with 4 nibbles give "a.3.2.1.ip6.arpa.".
  for (int i = (int)nibbles - 1; i >= 0; i--) {
    unsigned int b = addr[i / 2];
    unsigned int nibble = (i % 2 == 0) ? (b >> 4) : (b & 0xf);
    len += (size_t)snprintf(out + len, size - len, "%x.", nibble);
  }
  // The longest case, 32 nibbles, takes 64 characters plus these 9 and the terminator: 74, which
  // fits the 128 bytes that `name_matches` provides.
  snprintf(out + len, size - len, "ip6.arpa.");
}

// The reverse-mapping name of an address: in-addr.arpa or ip6.arpa nibbles.
void reverse_name(const qel_netaddr_t *addr, char *out, size_t size) {
  if (addr->family == AF_INET) {
    const unsigned char *b = (const unsigned char *)&addr->type.in;
    // The address is in network order, so the last octet, `b[3]`, comes first in the name.
    snprintf(out, size, "%u.%u.%u.%u.in-addr.arpa.", b[3], b[2], b[1], b[0]);
  } else {
    // Every family other than AF_INET is read as IPv6 here; `name_matches` rejects other families
    // before calling.
    nibble_text((const unsigned char *)&addr->type.in6, 32, out, size);
  }
}

// The ip6.arpa name of a client's 6to4 /48 prefix, or false when it has none.
bool sixtofour_name(const qel_netaddr_t *addr, char *out, size_t size) {
  // A 6to4 prefix is 0x2002 followed by the 32-bit IPv4 address. An IPv4 client has its address
  // put behind these two bytes, while an IPv6 client must already be in that range and has its
  // first six bytes copied.
  unsigned char prefix[6] = {0x20, 0x02};
  if (addr->family == AF_INET) {
    memcpy(prefix + 2, &addr->type.in, 4);
  } else if (addr->family == AF_INET6) {
    const unsigned char *b = (const unsigned char *)&addr->type.in6;
    if (b[0] != 0x20 || b[1] != 0x02)
      return false;
    memcpy(prefix, b, 6);
  } else {
    return false;
  }
  // Six bytes make 12 nibbles, the whole /48.
  nibble_text(prefix, 12, out, size);
  return true;
}

bool identity_matches(const ssu_rule &rule, const dns_name_t *signer) {
  // These kinds go by the client's address or an outside decision, so they may match a request
  // without a signer.
  if (rule.matchtype == dns_ssumatchtype_tcpself || rule.matchtype == dns_ssumatchtype_6to4self ||
      rule.matchtype == dns_ssumatchtype_external)
    return true;
  // Every other kind needs a signer. `name_matches` relies on this when it compares the owner with
  // `signer` unchecked.
  if (signer == nullptr)
    return false;
  if (dns_name_iswildcard(&rule.identity))
    return dns_name_matcheswildcard(signer, &rule.identity);
  return dns_name_equal(signer, &rule.identity);
}

// Call only after `identity_matches` has accepted the rule: the self kinds use `signer` without a
// null check.
bool name_matches(const ssu_rule &rule, const dns_name_t *signer, const dns_name_t *owner,
                  const qel_netaddr_t *tcpaddr, dns_rdatatype_t type, const dst_key_t *key) {
  char text[128];
  switch (rule.matchtype) {
  case dns_ssumatchtype_name:
    return dns_name_equal(owner, &rule.name);
  case dns_ssumatchtype_subdomain:
    return dns_name_issubdomain(owner, &rule.name);
  case dns_ssumatchtype_wildcard:
    if (dns_name_iswildcard(&rule.name))
      return dns_name_matcheswildcard(owner, &rule.name);
    return dns_name_equal(owner, &rule.name);
  case dns_ssumatchtype_self:
    return dns_name_equal(owner, signer);
  case dns_ssumatchtype_selfsub:
    return dns_name_issubdomain(owner, signer);
  case dns_ssumatchtype_selfwild:
    // A name counts as a subdomain of itself, so the signer's own name has to be excluded
    // separately.
    return dns_name_issubdomain(owner, signer) && !dns_name_equal(owner, signer);
  case dns_ssumatchtype_tcpself:
    if (tcpaddr == nullptr || (tcpaddr->family != AF_INET && tcpaddr->family != AF_INET6))
      return false;
    reverse_name(tcpaddr, text, sizeof(text));
    // The owner must be exactly the client's reverse name, and the rule's name further limits
    // which part of the reverse tree is covered.
    return dns_name_equal(owner, text_name(text).name) && dns_name_issubdomain(owner, &rule.name);
  case dns_ssumatchtype_6to4self:
    if (tcpaddr == nullptr || !sixtofour_name(tcpaddr, text, sizeof(text)))
      return false;
    return dns_name_equal(owner, text_name(text).name) && dns_name_issubdomain(owner, &rule.name);
  case dns_ssumatchtype_external:
    // The name is tested first, so the external matcher is asked only about owners within the
    // rule's scope. The identity is not compared with the signer but handed to the matcher.
    return dns_name_issubdomain(owner, &rule.name) &&
           dns_ssu_external_match(&rule.identity, signer, owner, tcpaddr, type, key);
  default:
    // Kerberos and GSS identities cannot be verified here: such rules never match.
    return false;
  }
}

bool type_matches(const ssu_rule &rule, dns_rdatatype_t type) {
  // A rule without types covers ordinary data but not the zone's structure or signing records:
  // type 1 matches, type 2 (NS) does not. To cover those, a rule must list them or `type_any`.
  if (rule.types.empty())
    return type != type_soa && type != type_ns && type != type_rrsig && type != type_nsec && type != type_nsec3;
  // `type_any` in the list matches every requested type, SOA included. The reverse does not hold:
  // a request for type 255 is not matched by a list holding only other types.
  return std::find_if(rule.types.begin(), rule.types.end(),
                      [type](dns_rdatatype_t t) { return t == type || t == type_any; }) != rule.types.end();
}

}  // namespace

struct dns_ssutable {
  unsigned int magic = DNS_SSUTABLE_MAGIC;
  std::atomic<unsigned int> references{1};
  qel_mem_t *mctx = nullptr;
  std::vector<ssu_rule> rules;
  dns_dlzdb_t *dlzdb = nullptr;  // a table that asks a loadable driver instead

  // Runs when the last reference goes. The names need `mctx` to be freed, so the table's hold on
  // it must outlast this body.
  ~dns_ssutable() {
    if (dlzdb != nullptr) dns_dlzdb_detach(&dlzdb);
    for (auto &r : rules) {
      dns_name_free(&r.identity, mctx);
      dns_name_free(&r.name, mctx);
    }
    magic = 0;
  }
};

// The new table starts with one reference, which belongs to the caller. On failure `*tablep` stays
// null.
qel_result_t dns_ssutable_create(qel_mem_t *mctx, dns_ssutable_t **tablep) {
  REQUIRE(tablep != nullptr && *tablep == nullptr);
  dns_ssutable_t *table = qel_mem_new<dns_ssutable>(mctx);
  if (table == nullptr)
    return QEL_R_NOMEMORY;
  qel_mem_attach(mctx, &table->mctx);
  *tablep = table;
  return QEL_R_SUCCESS;
}

qel_result_t dns_ssutable_createdlz(qel_mem_t *mctx, dns_ssutable_t **tablep, dns_dlzdb_t *dlzdb) {
  REQUIRE(dlzdb != nullptr);
  qel_result_t result = dns_ssutable_create(mctx, tablep);
  // The table takes its own reference to the instance, released in the destructor; the caller
  // keeps its own.
  if (result == QEL_R_SUCCESS) dns_dlzdb_attach(dlzdb, &(*tablep)->dlzdb);
  return result;
}

void dns_ssutable_attach(dns_ssutable_t *source, dns_ssutable_t **targetp) {
  REQUIRE(VALID_SSUTABLE(source) && targetp != nullptr && *targetp == nullptr);
  // Relaxed order is enough, because the caller's existing reference already keeps the table
  // alive.
  source->references.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

void dns_ssutable_detach(dns_ssutable_t **tablep) {
  REQUIRE(tablep != nullptr && VALID_SSUTABLE(*tablep));
  dns_ssutable_t *table = *tablep;
  *tablep = nullptr;
  // `fetch_sub` returns the count before the decrement, so 1 means this was the last reference.
  // Acquire-release order makes other threads' earlier use of the table visible before it is
  // destroyed.
  if (table->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    qel_mem_deleteanddetach(table);
  }
}

// Rules are appended, and their order counts because `dns_ssutable_checkrules` stops at the first
// match. There is no lock, so a table must be filled before other threads check it.
qel_result_t dns_ssutable_addrule(dns_ssutable_t *table, bool grant, const dns_name_t *identity,
                                  unsigned int matchtype, const dns_name_t *name, unsigned int ntypes,
                                  const dns_rdatatype_t *types) {
  REQUIRE(VALID_SSUTABLE(table) && identity != nullptr && name != nullptr);
  REQUIRE(ntypes == 0 || types != nullptr);
  if (matchtype > dns_ssumatchtype_max)
    return QEL_R_RANGE;
  ssu_rule rule;
  rule.grant = grant;
  rule.matchtype = matchtype;
  dns_name_init(&rule.identity, nullptr);
  dns_name_init(&rule.name, nullptr);
  qel_result_t result = dns_name_dup(identity, table->mctx, &rule.identity);
  if (result != QEL_R_SUCCESS)
    return result;
  result = dns_name_dup(name, table->mctx, &rule.name);
  if (result != QEL_R_SUCCESS) {
    dns_name_free(&rule.identity, table->mctx);
    return result;
  }
  try {
    // With `ntypes` 0 and a null `types` this is an empty range, giving a rule for the default
    // types.
    rule.types.assign(types, types + ntypes);
    // Once the rule is in the vector the table owns its names; the local left behind frees
    // nothing. If growing the vector fails, the names are still ours and are freed below.
    table->rules.push_back(std::move(rule));
  } catch (const std::bad_alloc &) {
    dns_name_free(&rule.identity, table->mctx);
    dns_name_free(&rule.name, table->mctx);
    return QEL_R_NOMEMORY;
  }
  return QEL_R_SUCCESS;
}

bool dns_ssutable_checkrules(dns_ssutable_t *table, const dns_name_t *signer, const dns_name_t *owner,
                             const qel_netaddr_t *tcpaddr, dns_rdatatype_t type, const dst_key_t *key) {
  REQUIRE(VALID_SSUTABLE(table) && owner != nullptr);
  // A table with a driver leaves the decision entirely to it; rules added to such a table are not
  // consulted.
  if (table->dlzdb != nullptr) {
    const dns_dlzmethods_t *m = dns__dlz_methods(table->dlzdb);
    if (m->ssumatch == nullptr) return false;
    return m->ssumatch(signer, owner, tcpaddr, type, key, dns__dlz_driverarg(table->dlzdb), table->dlzdb->dbdata);
  }
  for (const auto &rule : table->rules) {
    // The first rule to pass all three tests decides, whether it grants or denies, so a narrow
    // denial must come before a broad grant. The identity test goes first because the name test
    // depends on it, and the name test last because it may ask an external matcher.
    if (identity_matches(rule, signer) && type_matches(rule, type) &&
        name_matches(rule, signer, owner, tcpaddr, type, key))
      return rule.grant;
  }
  // No rule matched, so the update is refused.
  return false;
}

unsigned int dns_ssutable_rulecount(const dns_ssutable_t *table) {
  REQUIRE(VALID_SSUTABLE(table));
  // A driver counts as one rule, so a table that relies on it does not look empty.
  return (unsigned int)table->rules.size() + (table->dlzdb != nullptr ? 1u : 0u);
}

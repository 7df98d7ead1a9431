// DNS64 prefixes: which requests an entry serves, the address synthesis of
// RFC 6052 section 2.2, and the exclusion of real AAAA records.
#include <dns/dns64.h>

#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <qel/assertions.h>
#include <qel/magic.h>

#include <netinet/in.h>

#include <cstring>

namespace {

// Holds the DNS64 entries of a view as a singly linked list and answers two questions about them:
// which IPv6 address stands for an IPv4 one, and which real AAAA records may be given out. Entries
// are made by dns_dns64_create, chained with dns_dns64_append and freed as a whole chain by
// dns_dns64_destroy. Both queries first test whether an entry applies to the client and the
// request flags. The accepted prefix lengths are whole bytes, which lets creation and synthesis
// copy bytes without shifting bits.
bool valid_length(unsigned int prefixlen) {
  switch (prefixlen) {
    case 32:
    case 40:
    case 48:
    case 56:
    case 64:
    case 96:
      return true;
    default:
      return false;
  }
}

// A failed match leaves the value at 0 and a negated element makes it negative; both count as no
// match, so the call's result can be ignored.
bool positive(const qel_netaddr_t *addr, const dns_name_t *signer, const dns_acl_t *acl, const dns_aclenv_t *env) {
  int match = 0;
  (void)dns_acl_match(addr, signer, acl, env, &match, nullptr);
  return match > 0;
}

// An entry without a client list serves everyone. The flag tests then drop a recursive-only entry
// for a non-recursive request, and drop an entry for a DNSSEC request unless it is marked to break
// DNSSEC.
bool applies(const dns_dns64_t *dns64, const qel_netaddr_t *reqaddr, const dns_name_t *reqsigner,
             const dns_aclenv_t *env, unsigned int flags) {
  if (dns64->clients != nullptr && !positive(reqaddr, reqsigner, dns64->clients, env)) return false;
  if ((dns64->flags & DNS_DNS64_RECURSIVE_ONLY) != 0 && (flags & DNS_DNS64_RECURSIVE) == 0) return false;
  if ((dns64->flags & DNS_DNS64_BREAK_DNSSEC) == 0 && (flags & DNS_DNS64_DNSSEC) != 0) return false;
  return true;
}

// Whether a real AAAA address may not be given out under this entry.
bool excluded(const dns_dns64_t *dns64, const unsigned char *aaaa, const dns_name_t *reqsigner,
              const dns_aclenv_t *env) {
  struct in6_addr in6;
  std::memcpy(in6.s6_addr, aaaa, 16);
  // Without an exclusion list, just the IPv4-mapped addresses (::ffff:0:0/96) are held back.
  if (dns64->excluded == nullptr) return IN6_IS_ADDR_V4MAPPED(&in6);
  qel_netaddr_t na;
  qel_netaddr_fromin6(&na, &in6);
  return positive(&na, reqsigner, dns64->excluded, env);
}

}  // namespace

// Bad arguments are refused before anything is allocated, so those paths have nothing to undo. The
// lists are attached, not taken over: the caller keeps its own references.
qel_result_t dns_dns64_create(qel_mem_t *mctx, const qel_netaddr_t *prefix, unsigned int prefixlen,
                              const qel_netaddr_t *suffix, dns_acl_t *clients, dns_acl_t *mapped,
                              dns_acl_t *excluded, unsigned int flags, dns_dns64_t **dns64p) {
  REQUIRE(mctx != nullptr && prefix != nullptr);
  REQUIRE(dns64p != nullptr && *dns64p == nullptr);
  if (prefix->family != AF_INET6 || !valid_length(prefixlen)) return QEL_R_RANGE;
  if (suffix != nullptr && suffix->family != AF_INET6) return QEL_R_FAILURE;

  auto *dns64 = static_cast<dns_dns64_t *>(qel_mem_get(mctx, sizeof(dns_dns64_t)));
  if (dns64 == nullptr) return QEL_R_NOMEMORY;
  *dns64 = dns_dns64_t{};
  // Prefix bytes, then the suffix's bytes behind them; what lies under the
  // IPv4 address is overwritten at each synthesis.
  unsigned int nbytes = prefixlen / 8;
  // The order matters: the suffix is copied as all 16 bytes and the prefix then overwrites its
  // front. With a /48 prefix, bytes 0-5 come from the prefix and 6-15 from the suffix, or stay
  // zero without one.
  if (suffix != nullptr) std::memcpy(dns64->bits, suffix->type.in6.s6_addr, 16);
  std::memcpy(dns64->bits, prefix->type.in6.s6_addr, nbytes);
  dns64->prefixlen = prefixlen;
  if (clients != nullptr) dns_acl_attach(clients, &dns64->clients);
  if (mapped != nullptr) dns_acl_attach(mapped, &dns64->mapped);
  if (excluded != nullptr) dns_acl_attach(excluded, &dns64->excluded);
  dns64->flags = flags;
  qel_mem_attach(mctx, &dns64->mctx);
  dns64->magic = DNS_DNS64_MAGIC;
  *dns64p = dns64;
  return QEL_R_SUCCESS;
}

// Frees the entry and everything chained behind it, so it must be given the head of a list, not
// one member. A null list is fine.
void dns_dns64_destroy(dns_dns64_t **dns64p) {
  REQUIRE(dns64p != nullptr);
  dns_dns64_t *dns64 = *dns64p;
  *dns64p = nullptr;
  while (dns64 != nullptr) {
    REQUIRE(dns64->magic == DNS_DNS64_MAGIC);
    // Read before the entry is freed, as the link lies inside it.
    dns_dns64_t *next = dns64->next;
    if (dns64->clients != nullptr) dns_acl_detach(&dns64->clients);
    if (dns64->mapped != nullptr) dns_acl_detach(&dns64->mapped);
    if (dns64->excluded != nullptr) dns_acl_detach(&dns64->excluded);
    dns64->magic = 0;
    qel_mem_t *mctx = dns64->mctx;
    qel_mem_putanddetach(&mctx, dns64, sizeof(*dns64));
    dns64 = next;
  }
}

// Adds at the tail, keeping configuration order, which matters because dns_dns64_aaaaok uses the
// first entry that applies. The entry must not have a successor yet.
void dns_dns64_append(dns_dns64_t **listp, dns_dns64_t *dns64) {
  REQUIRE(listp != nullptr);
  REQUIRE(dns64 != nullptr && dns64->magic == DNS_DNS64_MAGIC && dns64->next == nullptr);
  while (*listp != nullptr) listp = &(*listp)->next;
  *listp = dns64;
}

const dns_dns64_t *dns_dns64_first(const dns_view_t *view) { return view->dns64; }

const dns_dns64_t *dns_dns64_next(const dns_dns64_t *dns64) { return dns64->next; }

// Writes 16 bytes to aaaa from the 4 network-order bytes at a. On false, aaaa is left untouched.
bool dns_dns64_aaaafroma(const dns_dns64_t *dns64, const qel_netaddr_t *reqaddr, const dns_name_t *reqsigner,
                         const dns_aclenv_t *env, unsigned int flags, const unsigned char *a,
                         unsigned char *aaaa) {
  REQUIRE(dns64 != nullptr && dns64->magic == DNS_DNS64_MAGIC);
  REQUIRE(a != nullptr && aaaa != nullptr);
  if (!applies(dns64, reqaddr, reqsigner, env, flags)) return false;
  // The mapped list restricts which IPv4 addresses may be translated; without one, each address
  // is.
  if (dns64->mapped != nullptr) {
    struct in_addr in;
    std::memcpy(&in.s_addr, a, 4);
    qel_netaddr_t na;
    qel_netaddr_fromin(&na, &in);
    if (!positive(&na, reqsigner, dns64->mapped, env)) return false;
  }
  std::memcpy(aaaa, dns64->bits, 16);
  // The IPv4 address goes right after the prefix, stepping over byte 8
  // (bits 64-71), which is always zero.
  unsigned int j = dns64->prefixlen / 8;
  for (unsigned int i = 0; i < 4; i++) {
    // With a /48 prefix the four bytes land at 6, 7, 9 and 10; with /64 the first step is already
    // the skip and they land at 9-12; with /96 they fill 12-15 and byte 8 is not met.
    if (j == 8) aaaa[j++] = 0;
    aaaa[j++] = a[i];
  }
  // Needed for /32, where the address ends at byte 7 and the loop never reaches byte 8, which
  // could still hold a suffix byte.
  if (dns64->prefixlen < 96) aaaa[8] = 0;
  return true;
}

// Tells whether at least one record may be given out and, if aaaaok is given, marks each one by
// its position in the set. The first applying entry decides alone; if none applies, every
// well-formed address is kept. An empty set gives false.
bool dns_dns64_aaaaok(const dns_dns64_t *dns64, const qel_netaddr_t *reqaddr, const dns_name_t *reqsigner,
                      const dns_aclenv_t *env, unsigned int flags, dns_rdataset_t *rdataset, bool *aaaaok,
                      std::size_t aaaaoklen) {
  REQUIRE(rdataset != nullptr && dns_rdataset_isassociated(rdataset));
  REQUIRE(rdataset->type == dns_rdatatype_aaaa);
  while (dns64 != nullptr && !applies(dns64, reqaddr, reqsigner, env, flags)) dns64 = dns64->next;

  bool any = false;
  std::size_t i = 0;
  for (qel_result_t r = dns_rdataset_first(rdataset); r == QEL_R_SUCCESS; r = dns_rdataset_next(rdataset), i++) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rdata);
    // Outside data (a driver's) may hold anything: such a record is no address.
    bool keep = rdata.length == 16 && (dns64 == nullptr || !excluded(dns64, rdata.data, reqsigner, env));
    if (keep) any = true;
    // Records beyond the array's length are not marked but still count towards the result.
    if (aaaaok != nullptr && i < aaaaoklen) aaaaok[i] = keep;
  }
  return any;
}

// DNS64 prefixes (RFC 6147): a view's entries, in configuration order, each
// with an IPv6 prefix of 32, 40, 48, 56, 64 or 96 bits, an optional suffix
// and the address-match lists that say which clients it serves (clients),
// which IPv4 addresses it maps (mapped) and which IPv6 addresses of real
// AAAA records may not be given out (exclude). Synthesized addresses follow
// RFC 6052 section 2.2: bits 64-71 stay zero.
//
//   unsigned char aaaa[16];
//   for (const dns_dns64_t *e = dns_dns64_first(view); e != nullptr; e = dns_dns64_next(e))
//     if (dns_dns64_aaaafroma(e, &peer, signer, &env, flags, a, aaaa)) ...
#pragma once

#include <dns/acl.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/view.h>
#include <qel/mem.h>
#include <qel/netaddr.h>
#include <qel/result.h>

#include <cstddef>

// Entry flags.
#define DNS_DNS64_RECURSIVE_ONLY 0x01u  // serve only requests that may recurse
#define DNS_DNS64_BREAK_DNSSEC 0x02u    // synthesize even when the data came signed

// Flags of one request, passed with every decision.
#define DNS_DNS64_RECURSIVE 0x01u  // the request may recurse
#define DNS_DNS64_DNSSEC 0x02u     // the A or AAAA set came with signatures

#define DNS_DNS64_MAGIC QEL_MAGIC('D', 'N', '6', '4')

struct dns_dns64 {
  unsigned int magic;
  qel_mem_t *mctx;
  unsigned char bits[16];  // the prefix, then the suffix after the IPv4 address
  unsigned int prefixlen;
  dns_acl_t *clients;   // null: every client
  dns_acl_t *mapped;    // null: every IPv4 address
  dns_acl_t *excluded;  // null: the IPv4-mapped addresses, ::ffff:0:0/96
  unsigned int flags;
  dns_dns64_t *next;
};

// A new entry holding its own references to the lists (each may be null).
// QEL_R_RANGE for a prefix length that RFC 6052 does not define or a prefix
// that is not IPv6; QEL_R_FAILURE for a suffix that is not IPv6.
[[nodiscard]] qel_result_t dns_dns64_create(qel_mem_t *mctx, const qel_netaddr_t *prefix, unsigned int prefixlen,
                                            const qel_netaddr_t *suffix, dns_acl_t *clients, dns_acl_t *mapped,
                                            dns_acl_t *excluded, unsigned int flags, dns_dns64_t **dns64p);
// Destroys the entry and every entry after it; *dns64p becomes null.
void dns_dns64_destroy(dns_dns64_t **dns64p);
// Appends an entry (not in a list yet) at the end of the list at *listp.
void dns_dns64_append(dns_dns64_t **listp, dns_dns64_t *dns64);
// The view's first entry and the one after an entry; null at the end.
const dns_dns64_t *dns_dns64_first(const dns_view_t *view);
const dns_dns64_t *dns_dns64_next(const dns_dns64_t *dns64);

// When the entry serves the request and maps the IPv4 address a (4 bytes),
// the synthesized address into aaaa (16 bytes) and true; false otherwise.
bool dns_dns64_aaaafroma(const dns_dns64_t *dns64, const qel_netaddr_t *reqaddr, const dns_name_t *reqsigner,
                         const dns_aclenv_t *env, unsigned int flags, const unsigned char *a,
                         unsigned char *aaaa);
// The first entry (from dns64 on) that serves the request decides which
// records of the AAAA set may be given out: aaaaok[i] (when aaaaok is not
// null and i < aaaaoklen) is true for a record kept. A record that is not
// 16 bytes long is never kept. False when no record may be given out;
// without an entry that serves the request every record is kept.
bool dns_dns64_aaaaok(const dns_dns64_t *dns64, const qel_netaddr_t *reqaddr, const dns_name_t *reqsigner,
                      const dns_aclenv_t *env, unsigned int flags, dns_rdataset_t *rdataset, bool *aaaaok,
                      std::size_t aaaaoklen);

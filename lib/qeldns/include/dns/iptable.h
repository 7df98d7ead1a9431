// Address tables: one binary trie per family holding prefixes, each prefix
// with the position (1 for the first) and sign of the element it stands for.
// A lookup gives the matching prefix of lowest position, so a table answers
// "first match in list order" in one walk of at most 32 or 128 bits,
// whatever the number of prefixes. An ACL keeps its prefixes here; adding a
// prefix to an ACL's table appends a prefix element to that ACL.
//
//   dns_iptable_addprefix(acl->iptable, &netaddr, 128, true);
#pragma once

#include <dns/types.h>
#include <qel/netaddr.h>
#include <qel/result.h>

#include <atomic>
#include <cstdint>

struct dns_acl;

struct dns_iptable_node_t {
  uint32_t child[2];  // node index + 1; 0 for none
  uint32_t position;  // element position, 0 for an inner node
  bool negative;
};

#define DNS_IPTABLE_MAGIC QEL_MAGIC('I', 'P', 'T', 'b')
struct dns_iptable {
  unsigned int magic;
  qel_mem_t *mctx;
  std::atomic<unsigned int> references;
  struct dns_acl *acl;  // the ACL this table belongs to (not a reference), or null
  dns_iptable_node_t *nodes;
  uint32_t nnodes;
  uint32_t allocated;
  uint32_t root[2];       // IPv4, IPv6: node index + 1
  uint32_t nextposition;  // positions of a table without an ACL
};
using dns_iptable_t = struct dns_iptable;

[[nodiscard]] qel_result_t dns_iptable_create(qel_mem_t *mctx, dns_iptable_t **target);
void dns_iptable_attach(dns_iptable_t *source, dns_iptable_t **target);
void dns_iptable_detach(dns_iptable_t **tabp);

// Adds addr/bitlen with the sign pos (true: positive). On an ACL's table the
// prefix becomes a new element at the end of the ACL. QEL_R_RANGE for a
// length beyond the family's, QEL_R_FAMILYNOSUPPORT for another family.
// A prefix already present keeps its earlier position.
[[nodiscard]] qel_result_t dns_iptable_addprefix(dns_iptable_t *tab, const qel_netaddr_t *addr, uint16_t bitlen,
                                                 bool pos);
// Adds every prefix of source (in position order), negated when pos is false.
[[nodiscard]] qel_result_t dns_iptable_merge(dns_iptable_t *tab, const dns_iptable_t *source, bool pos);

// The prefix of lowest position that contains addr: its position, or 0.
// No allocation, no lock.
uint32_t dns_iptable_lookup(const dns_iptable_t *tab, const qel_netaddr_t *addr, bool *negative);

// Address-match lists (ACLs): an ordered list of elements (address prefix,
// key name, nested list, localhost, localnets, any), each possibly negated.
// The first element in list order that matches decides. Prefixes are also
// indexed in the ACL's address table, so that long lists match in one trie
// walk. ACLs are immutable once built and shared by reference; localhost and
// localnets are looked up in an environment at match time.
//
//   int match; const dns_aclelement_t *elt;
//   dns_acl_match(&peer, signer, acl, &env, &match, &elt);
//   bool allowed = match > 0;
#pragma once

#include <dns/iptable.h>
#include <dns/name.h>
#include <dns/types.h>
#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/mem.h>
#include <qel/netaddr.h>
#include <qel/result.h>

#include <atomic>

struct dns_acl;
using dns_acl_t = struct dns_acl;

enum dns_aclelementtype_t {
  dns_aclelementtype_ipprefix,
  dns_aclelementtype_keyname,
  dns_aclelementtype_nestedacl,
  dns_aclelementtype_localhost,
  dns_aclelementtype_localnets,
  dns_aclelementtype_any,
};

struct dns_aclipprefix_t {
  qel_netaddr_t address;
  unsigned int prefixlen;
};

struct dns_aclelement_t {
  dns_aclelementtype_t type;
  bool negative;
  dns_name_t keyname;    // keyname: the key's name (owned)
  dns_acl_t *nestedacl;  // nestedacl: a reference
  dns_aclipprefix_t ipprefix;
  unsigned int position;  // 1 for the first element
};

#define DNS_ACL_MAGIC QEL_MAGIC('D', 'a', 'c', 'l')
struct dns_acl {
  unsigned int magic;
  qel_mem_t *mctx;
  std::atomic<unsigned int> references;
  dns_iptable_t *iptable;
  dns_aclelement_t *elements;
  unsigned int length;
  unsigned int allocated;
  // Positions (indexes) of the elements that are not prefixes, in order.
  unsigned int *others;
  unsigned int nothers;
};

// The environment of matching: the server's own addresses and networks.
struct dns_aclenv_t {
  dns_acl_t *localhost;
  dns_acl_t *localnets;
  bool match_mapped;
};

// An empty ACL (matches nothing) with room for n elements.
[[nodiscard]] qel_result_t dns_acl_create(qel_mem_t *mctx, int n, dns_acl_t **target);
// One positive "any" element / one negated "any" element.
[[nodiscard]] qel_result_t dns_acl_any(qel_mem_t *mctx, dns_acl_t **target);
[[nodiscard]] qel_result_t dns_acl_none(qel_mem_t *mctx, dns_acl_t **target);
void dns_acl_attach(dns_acl_t *source, dns_acl_t **target);
void dns_acl_detach(dns_acl_t **aclp);

// Building, each appending at the end of the order.
[[nodiscard]] qel_result_t dns_acl_addprefix(dns_acl_t *acl, const qel_netaddr_t *addr, unsigned int prefixlen,
                                             bool negative);
[[nodiscard]] qel_result_t dns_acl_addkeyname(dns_acl_t *acl, const dns_name_t *keyname, bool negative);
// QEL_R_FAILURE when nested is acl or already contains it (a cycle).
[[nodiscard]] qel_result_t dns_acl_addnested(dns_acl_t *acl, dns_acl_t *nested, bool negative);
[[nodiscard]] qel_result_t dns_acl_addlocalhost(dns_acl_t *acl, bool negative);
[[nodiscard]] qel_result_t dns_acl_addlocalnets(dns_acl_t *acl, bool negative);
[[nodiscard]] qel_result_t dns_acl_addany(dns_acl_t *acl, bool negative);
// Copies source's elements in order; with pos false every copy is negated.
[[nodiscard]] qel_result_t dns_acl_merge(dns_acl_t *dest, const dns_acl_t *source, bool pos);

// Exactly one positive "any" element. Inline: the usual default, asked of
// every request's lists before any match.
inline bool dns_acl_isany(const dns_acl_t *acl) {
  REQUIRE(QEL_MAGIC_VALID(acl, DNS_ACL_MAGIC));
  return acl->length == 1 && acl->elements[0].type == dns_aclelementtype_any && !acl->elements[0].negative;
}
// No element, or exactly one negated "any" element.
bool dns_acl_isnone(const dns_acl_t *acl);
// A positive element that admits a request by address alone (prefix, any,
// localhost, localnets, or an insecure nested list).
bool dns_acl_isinsecure(const dns_acl_t *acl);

// match = +n when the first matching element (n counting from 1) is
// positive, -n when it is negated, 0 when none matches; *matchelt (may be
// null) the innermost element that matched. Always QEL_R_SUCCESS.
// No allocation, no lock.
qel_result_t dns_acl_match(const qel_netaddr_t *reqaddr, const dns_name_t *reqsigner, const dns_acl_t *acl,
                           const dns_aclenv_t *env, int *match, const dns_aclelement_t **matchelt);
// One element, ignoring its own sign: whether it matches, and the innermost
// element that did.
bool dns_aclelement_match(const qel_netaddr_t *reqaddr, const dns_name_t *reqsigner, const dns_aclelement_t *e,
                          const dns_aclenv_t *env, const dns_aclelement_t **matchelt);

// localhost and localnets empty, match_mapped false.
[[nodiscard]] qel_result_t dns_aclenv_init(qel_mem_t *mctx, dns_aclenv_t *env);
// t takes references to s's lists and its flag.
void dns_aclenv_copy(dns_aclenv_t *t, const dns_aclenv_t *s);
void dns_aclenv_destroy(dns_aclenv_t *env);

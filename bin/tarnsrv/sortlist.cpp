// The sortlist: choosing a client's entry and ranking addresses with it.

#include <tarnsrv/sortlist.h>

#include <tarnsrv/globals.h>
#include <tarnsrv/server.h>

#include <dns/rdatatype.h>
#include <qel/assertions.h>

#include <cstring>

namespace {

// Addresses that match no element of a two-element preference come after the
// preferred ones and before the excluded ones.
constexpr int kUnmatchedRank = 1073741823;

// Null as long as ns_g_server is not set; ns_sortlist_setup tests for that before it reads the
// environment's lists.
const dns_aclenv_t *sortlist_env() { return ns_g_server != nullptr ? &ns_g_server->aclenv : nullptr; }

}  // namespace

// Picks the first sortlist element whose client test matches and hands back in *argp what
// addresses are ranked against. A plain element, or a nested ACL with one entry, is test and
// preference in one; a nested ACL with two holds the test first and the preference second. The
// return value tells how to read *argp: as an ACL for 2ELEMENT, as a single element for 1ELEMENT.
// The pointer is borrowed from the ACLs, so they must outlive its use.
ns_sortlisttype_t ns_sortlist_setup(dns_acl_t *acl, const qel_netaddr_t *clientaddr, const void **argp) {
  REQUIRE(argp != nullptr);
  *argp = nullptr;
  if (acl == nullptr) return NS_SORTLISTTYPE_NONE;
  const dns_aclenv_t *env = sortlist_env();

  for (unsigned int i = 0; i < acl->length; i++) {
    const dns_aclelement_t *e = &acl->elements[i];
    const dns_aclelement_t *try_elt;
    const dns_aclelement_t *order_elt = nullptr;

    if (e->type == dns_aclelementtype_nestedacl) {
      const dns_acl_t *inner = e->nestedacl;
      // An empty nested ACL has no first entry to test with, so the element itself is matched.
      if (inner == nullptr || inner->length == 0) {
        try_elt = e;
      } else if (inner->length > 2) {
        // A nested ACL with more than two entries, or with a negated first one, ends the search
        // here, even if a later element would match.
        return NS_SORTLISTTYPE_NONE;
      } else if (inner->elements[0].negative) {
        return NS_SORTLISTTYPE_NONE;
      } else {
        try_elt = &inner->elements[0];
        if (inner->length == 2) order_elt = &inner->elements[1];
      }
    } else {
      try_elt = e;
    }

    const dns_aclelement_t *matched = nullptr;
    if (!dns_aclelement_match(clientaddr, nullptr, try_elt, env, &matched)) continue;

    if (order_elt != nullptr) {
      if (order_elt->type == dns_aclelementtype_nestedacl) {
        *argp = order_elt->nestedacl;
        return NS_SORTLISTTYPE_2ELEMENT;
      }
      // localhost and localnets stand for whole lists, so addresses are ranked by their place in
      // that list.
      if (order_elt->type == dns_aclelementtype_localhost && env != nullptr && env->localhost != nullptr) {
        *argp = env->localhost;
        return NS_SORTLISTTYPE_2ELEMENT;
      }
      if (order_elt->type == dns_aclelementtype_localnets && env != nullptr && env->localnets != nullptr) {
        *argp = env->localnets;
        return NS_SORTLISTTYPE_2ELEMENT;
      }
      // A plain element ranks by itself (also localhost or localnets when the
      // environment has no such list: it then matches nothing).
      *argp = order_elt;
      return NS_SORTLISTTYPE_1ELEMENT;
    }
    // The client test is its own preference: the innermost element that matched.
    *argp = matched != nullptr ? matched : try_elt;
    return NS_SORTLISTTYPE_1ELEMENT;
  }
  return NS_SORTLISTTYPE_NONE;
}

int ns_sortlist_addrorder1(const qel_netaddr_t *address, const void *arg) {
  const auto *elt = static_cast<const dns_aclelement_t *>(arg);
  if (elt != nullptr && dns_aclelement_match(address, nullptr, elt, sortlist_env(), nullptr)) return 0;
  return NS_SORTLIST_MAXRANK;
}

// Lower ranks come first. A hit on the second element gives 2, no hit gives 1073741823, and a hit
// on a negated third element gives NS_SORTLIST_MAXRANK - 3, near the end.
int ns_sortlist_addrorder2(const qel_netaddr_t *address, const void *arg) {
  const auto *acl = static_cast<const dns_acl_t *>(arg);
  int match = 0;
  if (acl != nullptr) (void)dns_acl_match(address, nullptr, acl, sortlist_env(), &match, nullptr);
  if (match > 0) return match;
  if (match < 0) return NS_SORTLIST_MAXRANK + match;
  return kUnmatchedRank;
}

// The two outputs belong together, as each ranking function casts *argp to the type its case
// implies. Without a match both are null, so there is nothing to order by.
void ns_sortlist_byaddrsetup(dns_acl_t *sortlist_acl, const qel_netaddr_t *client_addr,
                             dns_addressorderfunc_t *orderp, const void **argp) {
  REQUIRE(orderp != nullptr);
  switch (ns_sortlist_setup(sortlist_acl, client_addr, argp)) {
  case NS_SORTLISTTYPE_1ELEMENT:
    *orderp = ns_sortlist_addrorder1;
    break;
  case NS_SORTLISTTYPE_2ELEMENT:
    *orderp = ns_sortlist_addrorder2;
    break;
  case NS_SORTLISTTYPE_NONE:
    *orderp = nullptr;
    break;
  }
}

// Only A and AAAA records hold an address. Other types give QEL_R_NOTIMPLEMENTED, which the two
// query functions below turn into the last rank.
qel_result_t rdata_tonetaddr(const dns_rdata_t *rdata, qel_netaddr_t *netaddr) {
  REQUIRE(rdata != nullptr && netaddr != nullptr);
  switch (rdata->type) {
  case dns_rdatatype_a: {
    INSIST(rdata->length == 4);
    struct in_addr ina;
    // Copied bytewise because record data need not be aligned for an integer read.
    std::memcpy(&ina.s_addr, rdata->data, 4);
    qel_netaddr_fromin(netaddr, &ina);
    return QEL_R_SUCCESS;
  }
  case dns_rdatatype_aaaa: {
    INSIST(rdata->length == 16);
    struct in6_addr in6a;
    std::memcpy(in6a.s6_addr, rdata->data, 16);
    qel_netaddr_fromin6(netaddr, &in6a);
    return QEL_R_SUCCESS;
  }
  default:
    return QEL_R_NOTIMPLEMENTED;
  }
}

int query_sortlist_order_1element(const dns_rdata_t *rdata, const void *arg) {
  qel_netaddr_t netaddr;
  if (rdata_tonetaddr(rdata, &netaddr) != QEL_R_SUCCESS) return NS_SORTLIST_MAXRANK;
  return ns_sortlist_addrorder1(&netaddr, arg);
}

int query_sortlist_order_2element(const dns_rdata_t *rdata, const void *arg) {
  qel_netaddr_t netaddr;
  if (rdata_tonetaddr(rdata, &netaddr) != QEL_R_SUCCESS) return NS_SORTLIST_MAXRANK;
  return ns_sortlist_addrorder2(&netaddr, arg);
}

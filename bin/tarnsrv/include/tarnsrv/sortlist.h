// The view's `sortlist`: for one client, which entry applies and how to rank
// the addresses of an answer with it (lower ranks first). The query engine
// installs the ranking on its response message; the lightweight resolver
// sorts its address lists with ns_sortlist_byaddrsetup.
//
//   dns_addressorderfunc_t order; const void *arg;
//   ns_sortlist_byaddrsetup(view->sortlist, &clientaddr, &order, &arg);
//   if (order != nullptr) rank = order(&addr, arg);
#pragma once

#include <dns/acl.h>
#include <dns/rdata.h>
#include <qel/netaddr.h>
#include <qel/result.h>

enum ns_sortlisttype_t {
  NS_SORTLISTTYPE_NONE = 0,
  NS_SORTLISTTYPE_1ELEMENT = 1,  // the argument is a dns_aclelement_t
  NS_SORTLISTTYPE_2ELEMENT = 2,  // the argument is a dns_acl_t
};

// The rank of an address under an argument chosen by ns_sortlist_setup.
using dns_addressorderfunc_t = int (*)(const qel_netaddr_t *address, const void *arg);

#define NS_SORTLIST_MAXRANK 2147483647

// Matching uses the server's address-match environment (localhost, localnets).
ns_sortlisttype_t ns_sortlist_setup(dns_acl_t *acl, const qel_netaddr_t *clientaddr,
                                    const void **argp);
// 0 when address matches the element, NS_SORTLIST_MAXRANK otherwise.
int ns_sortlist_addrorder1(const qel_netaddr_t *address, const void *arg);
// Position p of the first matching element; 2147483647 - p for a negated one;
// 1073741823 when none matches.
int ns_sortlist_addrorder2(const qel_netaddr_t *address, const void *arg);
void ns_sortlist_byaddrsetup(dns_acl_t *sortlist_acl, const qel_netaddr_t *client_addr,
                             dns_addressorderfunc_t *orderp, const void **argp);

// A and AAAA data to an address; QEL_R_NOTIMPLEMENTED for other types.
[[nodiscard]] qel_result_t rdata_tonetaddr(const dns_rdata_t *rdata, qel_netaddr_t *netaddr);
// The rankings installed on messages (dns_rdatasetorderfunc_t); records that
// are not addresses rank NS_SORTLIST_MAXRANK.
int query_sortlist_order_1element(const dns_rdata_t *rdata, const void *arg);
int query_sortlist_order_2element(const dns_rdata_t *rdata, const void *arg);

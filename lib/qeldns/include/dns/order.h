// Record order (`rrset-order`): which ordering applies to a record set.
// Entries are tried in the order they were added; the first that matches the
// class, type and name gives the mode.
//
//   dns_order_add(order, name, dns_rdatatype_any, dns_rdataclass_any, DNS_RDATASETATTR_RANDOMIZE);
//   unsigned int mode = dns_order_find(order, owner, type, rdclass);
#pragma once

#include <dns/types.h>
#include <qel/types.h>

struct dns_order;
using dns_order_t = struct dns_order;

// Modes: the record-set attributes of fixed and random order, 0 for cyclic.
#define DNS_ORDER_FIXED 0x0400u
#define DNS_ORDER_RANDOM 0x0800u
#define DNS_ORDER_CYCLIC 0u

[[nodiscard]] qel_result_t dns_order_create(qel_mem_t *mctx, dns_order_t **orderp);
// A wildcard name ("*.suffix") matches names strictly below its suffix; type
// and class 255 (ANY) match every type or class. The name is copied.
[[nodiscard]] qel_result_t dns_order_add(dns_order_t *order, const dns_name_t *name, dns_rdatatype_t rdtype,
                                         dns_rdataclass_t rdclass, unsigned int mode);
// The mode of the first matching entry; 0 when none matches.
unsigned int dns_order_find(const dns_order_t *order, const dns_name_t *name, dns_rdatatype_t rdtype,
                            dns_rdataclass_t rdclass);
void dns_order_attach(dns_order_t *source, dns_order_t **target);
void dns_order_detach(dns_order_t **orderp);

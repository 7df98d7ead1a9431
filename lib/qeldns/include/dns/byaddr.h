// Names of an address: the PTR set of its reverse name (IN-ADDR.ARPA, nibbles
// under IP6.ARPA, or IP6.INT with DNS_BYADDROPT_IPV6INT), looked up through a
// view. One DNS_EVENT_BYADDRDONE event comes to the caller's task, sender the
// byaddr, with the names in the order of the PTR set.
//
//   dns_byaddr_create(mctx, &na, view, 0, task, done, arg, &byaddr);
//   ... in done: for (dns_name_t *n = be->names.head; n; n = n->link.next) ...
//   dns_byaddr_destroy(&byaddr);      // the names go with it
#pragma once

#include <qel/event.h>
#include <qel/mem.h>
#include <qel/netaddr.h>
#include <qel/task.h>

#include <dns/name.h>
#include <dns/view.h>

#define DNS_EVENT_BYADDRDONE (QEL_EVENTCLASS(4) + 12)  // 0x4000C

#define DNS_BYADDROPT_IPV6INT 0x0002u

struct dns_byaddr;
using dns_byaddr_t = struct dns_byaddr;

// result: the lookup's (QEL_R_SUCCESS, the not-found results of dns/lookup.h
// unchanged, or a failure).
struct dns_byaddrevent {
  qel_event_t ev;
  qel_result_t result;
  struct {
    dns_name_t *head, *tail;
  } names;
};
using dns_byaddrevent_t = struct dns_byaddrevent;

// The reverse name of an IPv4 or IPv6 address into name (which has a buffer).
[[nodiscard]] qel_result_t dns_byaddr_createptrname2(const qel_netaddr_t *address, unsigned int options,
                                                     dns_name_t *name);

[[nodiscard]] qel_result_t dns_byaddr_create(qel_mem_t *mctx, const qel_netaddr_t *address, dns_view_t *view,
                                             unsigned int options, qel_task_t *task, qel_taskaction_t action,
                                             void *arg, dns_byaddr_t **byaddrp);
void dns_byaddr_destroy(dns_byaddr_t **byaddrp);

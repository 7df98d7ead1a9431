// One asynchronous lookup of a record set through a view: its zones, then its
// cache, then (when the view recurses) its resolver, with CNAME and DNAME
// followed. The result comes as one DNS_EVENT_LOOKUPDONE event to the
// caller's task, sender the lookup.
//
//   dns_lookup_t *lookup = nullptr;
//   dns_lookup_create(mctx, name, dns_rdatatype_mx, view, 0, task, done, arg, &lookup);
//   ... in done: auto *le = (dns_lookupevent_t *)ev; use le->rdataset; qel_event_free(&ev);
//   dns_lookup_destroy(&lookup);      // releases the event's database, node and sets
#pragma once

#include <qel/event.h>
#include <qel/mem.h>
#include <qel/task.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/view.h>

#define DNS_EVENT_LOOKUPDONE (QEL_EVENTCLASS(4) + 11)  // 0x4000B

// The longest chain of CNAME and DNAME links followed.
#define DNS_LOOKUP_MAXLINKS 16

struct dns_lookup;
using dns_lookup_t = struct dns_lookup;

// result: QEL_R_SUCCESS; DNS_R_NXDOMAIN or DNS_R_NCACHENXDOMAIN; DNS_R_NXRRSET or
// DNS_R_NCACHENXRRSET; DNS_R_CNAMELOOP; DNS_R_SERVFAIL when the answer needs
// recursion the view cannot do; a failure of the view's fetch. name is the
// owner at the end of the chain. For RRSIG (and SIG) the node comes without a record set. All pointers
// belong to the lookup.
struct dns_lookupevent {
  qel_event_t ev;
  qel_result_t result;
  dns_name_t *name;
  dns_rdataset_t *rdataset;     // or null
  dns_rdataset_t *sigrdataset;  // or null
  dns_db_t *db;                 // or null
  dns_dbnode_t *node;           // or null
};
using dns_lookupevent_t = struct dns_lookupevent;

// The name is copied. options: none is defined (pass 0).
[[nodiscard]] qel_result_t dns_lookup_create(qel_mem_t *mctx, const dns_name_t *name, dns_rdatatype_t type,
                                             dns_view_t *view, unsigned int options, qel_task_t *task,
                                             qel_taskaction_t action, void *arg, dns_lookup_t **lookupp);
void dns_lookup_destroy(dns_lookup_t **lookupp);

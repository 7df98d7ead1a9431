// Incoming zone transfers over TCP from a master. An AXFR (or an AXFR-style
// answer to an IXFR) builds a new database that replaces the zone's data and
// file; an IXFR applies its difference sequences to one new version of the
// zone's database and writes them to the journal (one transaction each)
// before that version is committed. Nothing changes unless the whole
// transfer arrived and checked out; an IXFR that does not apply cleanly ends
// with DNS_R_BADIXFR (the caller asks for AXFR). Runs on the zone's task; `done` runs
// there exactly once with the result (success, or why the transfer failed:
// the zone then keeps its old data, file and journal).
//
//   dns_xfrin_create(zone, dns_rdatatype_ixfr, &master, nullptr, key, dispmgr, sockmgr, taskmgr, timermgr,
//                    task, done, &xfr);
//   done(zone, result): dns_xfrin_detach(&xfr);
//
// Each message must match the request's id and carry QR and NOERROR; every
// record lies at or below the zone's origin in its class. With a key, the
// first and the last message are signed, each signature verifies against
// the stream, and at most DNS_TSIG_MAXUNSIGNED messages in a row go unsigned.
// max-transfer-time-in bounds the whole transfer, max-transfer-idle-in the
// time between messages.
#pragma once

#include <dns/dispatch.h>
#include <dns/types.h>
#include <dns/zone.h>
#include <qel/sockaddr.h>
#include <qel/task.h>

struct dns_xfrin_ctx;
using dns_xfrin_ctx_t = struct dns_xfrin_ctx;

using dns_xfrindone_t = void (*)(dns_zone_t *zone, qel_result_t result);

// source null or a wildcard with port 0: the kernel's choice. key may be null.
[[nodiscard]] qel_result_t dns_xfrin_create(dns_zone_t *zone, dns_rdatatype_t xfrtype,
                                            const qel_sockaddr_t *master, const qel_sockaddr_t *source, dns_tsigkey_t *key,
                                            dns_dispatchmgr_t *dispatchmgr, qel_socketmgr_t *socketmgr,
                                            qel_taskmgr_t *taskmgr, qel_timermgr_t *timermgr, qel_task_t *task,
                                            dns_xfrindone_t done, dns_xfrin_ctx_t **xfrp);
// After `done` ran (on the zone's task).
void dns_xfrin_detach(dns_xfrin_ctx_t **xfrp);
// Ends a running transfer soon with QEL_R_CANCELED (once, whatever the
// master does). Under the zone's lock, while the zone still holds it.
void dns_xfrin_shutdown(dns_xfrin_ctx_t *xfr);

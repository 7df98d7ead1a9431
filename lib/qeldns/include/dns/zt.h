// Zone tables: the zones of one view in a name tree, found by the deepest
// zone at or above a name. Lookups take a read lock (pinned lookups none);
// mount and unmount a write lock, so a zone can leave the table without
// exclusive mode.
//
//   dns_zone_t *zone = nullptr;
//   r = dns_zt_find(zt, qname, 0, nullptr, &zone);  // success, DNS_R_PARTIALMATCH or QEL_R_NOTFOUND
#pragma once

#include <dns/name.h>
#include <dns/snapshot.h>
#include <dns/types.h>
#include <dns/zone.h>
#include <qel/mem.h>

struct dns_zt;
using dns_zt_t = struct dns_zt;

// Only zones strictly above the name.
#define DNS_ZTFIND_NOEXACT 0x01u

// Called once when every zone of an asynchronous table load has finished.
using dns_zt_allloaded_t = qel_result_t (*)(void *arg);

[[nodiscard]] qel_result_t dns_zt_create(qel_mem_t *mctx, dns_rdataclass_t rdclass, dns_zt_t **zt);
void dns_zt_attach(dns_zt_t *zt, dns_zt_t **ztp);
void dns_zt_detach(dns_zt_t **ztp);
// The table takes a reference; QEL_R_EXISTS for a second zone of one name.
[[nodiscard]] qel_result_t dns_zt_mount(dns_zt_t *zt, dns_zone_t *zone);
// QEL_R_NOTFOUND when this zone is not mounted.
[[nodiscard]] qel_result_t dns_zt_unmount(dns_zt_t *zt, dns_zone_t *zone);
// The deepest zone at or above name, attached.
[[nodiscard]] qel_result_t dns_zt_find(dns_zt_t *zt, const dns_name_t *name, unsigned int options,
                                       dns_name_t *foundname, dns_zone_t **zonep);
// dns_zt_find for a reader inside a snapshot section, without the lock or a
// reference: the zone stays valid until the reader leaves (an unmounted
// zone's table reference goes after it), as long as the table does.
[[nodiscard]] qel_result_t dns_zt_findpinned(dns_zt_t *zt, dns_snapshot_reader_t *reader, const dns_name_t *name,
                                             unsigned int options, dns_name_t *foundname, dns_zone_t **zonep);
unsigned int dns_zt_count(dns_zt_t *zt);
// Every zone in canonical name order. With stop, the first failure ends the
// walk and is returned; otherwise the first failure after visiting all.
[[nodiscard]] qel_result_t dns_zt_apply(dns_zt_t *zt, bool stop, qel_result_t (*action)(dns_zone_t *, void *),
                                        void *uap);
// dns_zone_load on every zone (DNS_R_UPTODATE and DNS_R_CONTINUE count as success).
[[nodiscard]] qel_result_t dns_zt_load(dns_zt_t *zt, bool stop);
[[nodiscard]] qel_result_t dns_zt_loadnew(dns_zt_t *zt, bool stop);
// Starts every zone on its task; alldone runs once after the last finished
// (before return when there was nothing to start). A failure is returned
// only when no load started, and then alldone is never called.
[[nodiscard]] qel_result_t dns_zt_asyncload(dns_zt_t *zt, dns_zt_allloaded_t alldone, void *arg);
// Dynamic master zones: freeze = flush then disable updates; thaw =
// dns_zone_loadandthaw. The first failure is returned after all zones.
[[nodiscard]] qel_result_t dns_zt_freezezones(dns_zt_t *zt, bool freeze);

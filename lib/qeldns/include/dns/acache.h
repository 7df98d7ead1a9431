// The additional-section cache of a view: where the address records of a
// name that answers point at were found last time (zone, database, version,
// node and the address sets with their signatures), so that the same name
// followed again skips the zone choice and the lookups. A cache that says
// "nothing there" (no node) or "no zone is authoritative" (no zone) is an
// entry too. Entries are checked by the caller on every hit: one whose
// version is no longer current is dropped (dns_rdataset_putadditional).
//
//   dns_acache_t *acache = nullptr;
//   dns_acache_create(&acache, mctx, taskmgr, timermgr);
//   dns_acache_setcachesize(acache, 16 * 1024 * 1024);
//   view->acache = acache;      // released with the view
//
// The look-ups are dns_rdataset_getadditional, _setadditional and
// _putadditional (dns/rdataset.h). All operations are thread-safe.
#pragma once

#include <dns/types.h>
#include <qel/mem.h>
#include <qel/task.h>
#include <qel/timer.h>
#include <qel/types.h>

#include <cstddef>

struct dns_acache;
using dns_acache_t = struct dns_acache;

// Kinds of additional-data source.
enum dns_rdatasetadditional_t {
  dns_rdatasetadditional_fromauth = 0,
  dns_rdatasetadditional_fromcache = 1,
  dns_rdatasetadditional_fromglue = 2,
};

// taskmgr and timermgr may be null: no timer runs. Entries are dropped for
// room, when found stale, and at the first insertion after each cleaning
// interval when their zone serves another database or version. The interval
// runs on timermgr's clock (the wall clock without one), which must outlive
// the cache.
[[nodiscard]] qel_result_t dns_acache_create(dns_acache_t **acachep, qel_mem_t *mctx, qel_taskmgr_t *taskmgr,
                                             qel_timermgr_t *timermgr);
void dns_acache_attach(dns_acache_t *source, dns_acache_t **targetp);
void dns_acache_detach(dns_acache_t **acachep);
// Seconds between cleanings (0: none).
void dns_acache_setcleaninginterval(dns_acache_t *acache, unsigned int t);
// Upper bound of the memory the entries take; 0 means no bound. The oldest
// entries go first.
void dns_acache_setcachesize(dns_acache_t *acache, std::size_t size);
// Every entry dropped (what they hold is released).
void dns_acache_flush(dns_acache_t *acache);
unsigned int dns_acache_count(dns_acache_t *acache);

// What the address database and the resolver share inside the library.
#pragma once

#include <dns/adb.h>
#include <dns/db.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/resolver.h>

#include <string>
#include <vector>

// Lower-cased wire form: the key of a name in the tables of both.
std::string adb_namekey(const dns_name_t *name);
// The resolver that makes the database's fetches (attached; null detaches).
void adb_setresolver(dns_adb_t *adb, dns_resolver_t *res);
// A find whose fetches count as glue fetches of a fetch at depth `depth`
// (the resolver's bound on fetches started for fetches).
[[nodiscard]] qel_result_t adb_createfind_depth(dns_adb_t *adb, qel_task_t *task, qel_taskaction_t action,
                                                void *arg, const dns_name_t *name, const dns_name_t *zone,
                                                unsigned int options, unsigned int depth, in_port_t port,
                                                dns_name_t *target, dns_adbfind_t **findp);
// A fetch the database starts, at depth (1 above the fetch that needed it).
[[nodiscard]] qel_result_t res_createfetch_depth(dns_resolver_t *res, const dns_name_t *name, dns_rdatatype_t type,
                                                 unsigned int options, unsigned int depth, qel_task_t *task,
                                                 qel_taskaction_t action, void *arg, dns_rdataset_t *rdataset,
                                                 dns_fetch_t **fetchp);
// The find's addresses as they are now, read under the database's lock (the
// list may grow until the find's event is sent).
void adb_copyaddrs(dns_adbfind_t *find, std::vector<dns_adbaddr_t *> &out);
// The first record's data read as a name (after skip bytes: MX 2, SRV 6);
// false when the set is empty or the record too short.
bool adb_rdataname(dns_rdataset_t *set, dns_name_t *out, unsigned int skip = 0);
// The view's current cache database (attached), or nothing.
void adb_cachedb(dns_view_t *view, dns_db_t **dbp);
// The resolver's and the address database's weak references to their view:
// what their fetches read of it (view.cpp) stays until the last goes.
void view_fetchattach(dns_view_t *source, dns_view_t **targetp);
void view_fetchdetach(dns_view_t **viewp);

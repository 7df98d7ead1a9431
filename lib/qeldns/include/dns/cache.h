// The cache: a cache database with its memory contexts, size limit, cleaning,
// dump file and flushes. Readers and writers use its database concurrently;
// a flush swaps in a new empty database, and readers of the old one keep it
// until they detach.
//
//   dns_cache_t *cache = nullptr;
//   dns_cache_create3(cmctx, hmctx, taskmgr, nullptr, dns_rdataclass_in, "_default", "rbt", 0, nullptr, &cache);
//   dns_db_t *db = nullptr; dns_cache_attachdb(cache, &db); ...; dns_db_detach(&db);
#pragma once

#include <dns/db.h>
#include <dns/name.h>
#include <qel/mem.h>

#include <cstddef>

struct dns_cache;
using dns_cache_t = struct dns_cache;
struct qel_taskmgr;
struct qel_timermgr;

[[nodiscard]] qel_result_t dns_cache_create3(qel_mem_t *cmctx, qel_mem_t *hmctx, struct qel_taskmgr *taskmgr,
                                             struct qel_timermgr *timermgr, dns_rdataclass_t rdclass,
                                             const char *cachename, const char *db_type, unsigned int db_argc,
                                             char **db_argv, dns_cache_t **cachep);
void dns_cache_attach(dns_cache_t *cache, dns_cache_t **targetp);
void dns_cache_detach(dns_cache_t **cachep);
// The cache's current database.
void dns_cache_attachdb(dns_cache_t *cache, dns_db_t **dbp);
const char *dns_cache_getname(dns_cache_t *cache);

// Seconds between cleaning passes (0: none).
void dns_cache_setcleaninginterval(dns_cache_t *cache, unsigned int interval);
unsigned int dns_cache_getcleaninginterval(dns_cache_t *cache);
// (ours) One cleaning pass: expired entries go, in small batches of nodes;
// returns the number of sets removed. now 0 means the present.
std::size_t dns_cache_clean(dns_cache_t *cache, std::uint32_t now);

// A size limit in bytes (0: unlimited). Past it, expired entries go first,
// then the least recently used; a set a reader holds stays valid until released.
void dns_cache_setcachesize(dns_cache_t *cache, std::size_t size);
std::size_t dns_cache_getcachesize(dns_cache_t *cache);

// The dump file: written in the cache style, read back with TTLs counted from the load.
[[nodiscard]] qel_result_t dns_cache_setfilename(dns_cache_t *cache, const char *filename);
[[nodiscard]] qel_result_t dns_cache_load(dns_cache_t *cache);
[[nodiscard]] qel_result_t dns_cache_dump(dns_cache_t *cache);

// Everything; every set of a name (positive and negative); with tree, also
// every name below it.
[[nodiscard]] qel_result_t dns_cache_flush(dns_cache_t *cache);
[[nodiscard]] qel_result_t dns_cache_flushname(dns_cache_t *cache, const dns_name_t *name);
[[nodiscard]] qel_result_t dns_cache_flushnode(dns_cache_t *cache, const dns_name_t *name, bool tree);

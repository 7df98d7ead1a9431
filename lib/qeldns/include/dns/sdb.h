// Simple database drivers: a driver answers lookups by owner name with
// records in text (or wire) form, and the library makes a zone database of
// it, found by dns_db_create under the driver's name.
//
//   static qel_result_t lookup(const char *zone, const char *name, void *dbdata, dns_sdblookup_t *l,
//                              dns_clientinfomethods_t *, dns_clientinfo_t *) {
//     return dns_sdb_putrr(l, "A", 300, "192.0.2.1");   // QEL_R_NOTFOUND: no such name
//   }
//   dns_sdb_register("mydrv", &methods, nullptr, DNS_SDBFLAG_RELATIVEOWNER, mctx, &impl);
//
// Finds answer as zone databases do: the set, DNS_R_CNAME, DNS_R_NXRRSET
// (the lookup succeeded without that type) or DNS_R_NXDOMAIN (the lookup
// said QEL_R_NOTFOUND); the apex SOA and NS come from the authority method.
// Any other driver result is a plain failure. Lookups may run on several
// tasks at once; the library takes no lock around them.
#pragma once

#include <dns/clientinfo.h>
#include <dns/name.h>
#include <dns/types.h>
#include <qel/mem.h>

#include <cstdint>

struct dns_sdbimplementation;
using dns_sdbimplementation_t = struct dns_sdbimplementation;
struct dns_sdblookup;
using dns_sdblookup_t = struct dns_sdblookup;
struct dns_sdballnodes;
using dns_sdballnodes_t = struct dns_sdballnodes;

using dns_sdblookupfunc_t = qel_result_t (*)(const char *zone, const char *name, void *dbdata,
                                             dns_sdblookup_t *lookup, dns_clientinfomethods_t *methods,
                                             dns_clientinfo_t *clientinfo);
using dns_sdblookup2func_t = qel_result_t (*)(const dns_name_t *zone, const dns_name_t *name, void *dbdata,
                                              dns_sdblookup_t *lookup, dns_clientinfomethods_t *methods,
                                              dns_clientinfo_t *clientinfo);
using dns_sdbauthorityfunc_t = qel_result_t (*)(const char *zone, void *dbdata, dns_sdblookup_t *lookup);
using dns_sdballnodesfunc_t = qel_result_t (*)(const char *zone, void *dbdata, dns_sdballnodes_t *allnodes);
using dns_sdbcreatefunc_t = qel_result_t (*)(const char *zone, int argc, char **argv, void *driverdata,
                                             void **dbdata);
using dns_sdbdestroyfunc_t = void (*)(const char *zone, void *driverdata, void **dbdata);

struct dns_sdbmethods {
  dns_sdblookupfunc_t lookup;
  dns_sdbauthorityfunc_t authority;
  dns_sdballnodesfunc_t allnodes;
  dns_sdbcreatefunc_t create;
  dns_sdbdestroyfunc_t destroy;
  dns_sdblookup2func_t lookup2;
};
using dns_sdbmethods_t = struct dns_sdbmethods;

#define DNS_SDBFLAG_RELATIVEOWNER 0x00000001u  // owners relative to the zone ("@" for the apex)
#define DNS_SDBFLAG_RELATIVERDATA 0x00000002u  // names in record data relative to the zone
#define DNS_SDBFLAG_THREADSAFE 0x00000004u     // (accepted; lookups are never serialised)
#define DNS_SDBFLAG_DNS64 0x00000008u          // the name-object lookup (lookup2) is used

// QEL_R_EXISTS when a database implementation of that name exists.
[[nodiscard]] qel_result_t dns_sdb_register(const char *drivername, const dns_sdbmethods_t *methods,
                                            void *driverdata, unsigned int flags, qel_mem_t *mctx,
                                            dns_sdbimplementation_t **sdbimp);
void dns_sdb_unregister(dns_sdbimplementation_t **sdbimp);

// Records for the name being looked up (or the apex, from authority). Bad
// text fails the lookup with the parser's result.
[[nodiscard]] qel_result_t dns_sdb_putrr(dns_sdblookup_t *lookup, const char *type, dns_ttl_t ttl,
                                         const char *data);
[[nodiscard]] qel_result_t dns_sdb_putrdata(dns_sdblookup_t *lookup, dns_rdatatype_t type, dns_ttl_t ttl,
                                            const unsigned char *rdata, unsigned int rdlen);
// Refresh 28800, retry 7200, expire 604800, minimum 86400, TTL 86400.
[[nodiscard]] qel_result_t dns_sdb_putsoa(dns_sdblookup_t *lookup, const char *mname, const char *rname,
                                          std::uint32_t serial);
// Records of any owner, for the all-nodes listing.
[[nodiscard]] qel_result_t dns_sdb_putnamedrr(dns_sdballnodes_t *allnodes, const char *name, const char *type,
                                              dns_ttl_t ttl, const char *data);
[[nodiscard]] qel_result_t dns_sdb_putnamedrdata(dns_sdballnodes_t *allnodes, const char *name,
                                                 dns_rdatatype_t type, dns_ttl_t ttl, const void *rdata,
                                                 unsigned int rdlen);

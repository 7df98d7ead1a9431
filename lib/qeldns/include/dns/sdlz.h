// Simple loadable drivers (SDLZ): a DLZ driver written as text lookups, in
// the manner of the simple drivers of <dns/sdb.h>, with the zone found per
// query through the driver's find-zone method.
//
// The zone databases write through the driver: one writable version at a
// time (QEL_R_LOCKBUSY for a second), whose reads show its changes over the
// driver's answers; adds and subtracts reach the driver one record at a time
// as master-file lines with absolute names, only for records that change.
// Listings (dns_db_createiterator) go through the all-nodes method.
#pragma once

#include <dns/clientinfo.h>
#include <dns/db.h>
#include <dns/dlz.h>
#include <dns/types.h>
#include <qel/mem.h>

struct dns_sdlzimplementation;
using dns_sdlzimplementation_t = struct dns_sdlzimplementation;
struct dns_sdlzlookup;
using dns_sdlzlookup_t = struct dns_sdlzlookup;
struct dns_sdlzallnodes;
using dns_sdlzallnodes_t = struct dns_sdlzallnodes;

using dns_sdlzcreate_t = qel_result_t (*)(const char *dlzname, unsigned int argc, char *argv[], void *driverarg,
                                          void **dbdata);
using dns_sdlzdestroy_t = void (*)(void *driverarg, void *dbdata);
using dns_sdlzfindzone_t = qel_result_t (*)(void *driverarg, void *dbdata, const char *name,
                                            dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo);
using dns_sdlzlookupfunc_t = qel_result_t (*)(const char *zone, const char *name, void *driverarg, void *dbdata,
                                              dns_sdlzlookup_t *lookup, dns_clientinfomethods_t *methods,
                                              dns_clientinfo_t *clientinfo);
using dns_sdlzauthorityfunc_t = qel_result_t (*)(const char *zone, void *driverarg, void *dbdata,
                                                 dns_sdlzlookup_t *lookup);
using dns_sdlzallnodesfunc_t = qel_result_t (*)(const char *zone, void *driverarg, void *dbdata,
                                                dns_sdlzallnodes_t *allnodes);
using dns_sdlzallowzonexfr_t = qel_result_t (*)(void *driverarg, void *dbdata, const char *name, const char *client);
using dns_sdlznewversion_t = qel_result_t (*)(const char *zone, void *driverarg, void *dbdata, void **versionp);
using dns_sdlzcloseversion_t = void (*)(const char *zone, bool commit, void *driverarg, void *dbdata,
                                        void **versionp);
using dns_sdlzconfigure_t = qel_result_t (*)(dns_view_t *view, dns_dlzdb_t *dlzdb, void *driverarg, void *dbdata);
using dns_sdlzssumatch_t = bool (*)(const char *signer, const char *name, const char *tcpaddr, const char *type,
                                    const char *key, std::uint32_t keydatalen, unsigned char *keydata,
                                    void *driverarg, void *dbdata);
using dns_sdlzmodrdataset_t = qel_result_t (*)(const char *name, const char *rdatastr, void *driverarg,
                                               void *dbdata, void *version);
using dns_sdlzdelrdataset_t = qel_result_t (*)(const char *name, const char *type, void *driverarg, void *dbdata,
                                               void *version);

struct dns_sdlzmethods {
  dns_sdlzcreate_t create;
  dns_sdlzdestroy_t destroy;
  dns_sdlzfindzone_t findzone;
  dns_sdlzlookupfunc_t lookup;
  dns_sdlzauthorityfunc_t authority;
  dns_sdlzallnodesfunc_t allnodes;
  dns_sdlzallowzonexfr_t allowzonexfr;
  dns_sdlznewversion_t newversion;
  dns_sdlzcloseversion_t closeversion;
  dns_sdlzconfigure_t configure;
  dns_sdlzssumatch_t ssumatch;
  dns_sdlzmodrdataset_t addrdataset;
  dns_sdlzmodrdataset_t subtractrdataset;
  dns_sdlzdelrdataset_t delrdataset;
};
using dns_sdlzmethods_t = struct dns_sdlzmethods;

#define DNS_SDLZFLAG_RELATIVEOWNER 0x00000001u
#define DNS_SDLZFLAG_RELATIVERDATA 0x00000002u
#define DNS_SDLZFLAG_THREADSAFE 0x00000004u

[[nodiscard]] qel_result_t dns_sdlzregister(const char *drivername, const dns_sdlzmethods_t *methods,
                                            void *driverarg, unsigned int flags, qel_mem_t *mctx,
                                            dns_sdlzimplementation_t **sdlzimp);
void dns_sdlzunregister(dns_sdlzimplementation_t **sdlzimp);

[[nodiscard]] qel_result_t dns_sdlz_putrr(dns_sdlzlookup_t *lookup, const char *type, dns_ttl_t ttl,
                                          const char *data);
[[nodiscard]] qel_result_t dns_sdlz_putsoa(dns_sdlzlookup_t *lookup, const char *mname, const char *rname,
                                           std::uint32_t serial);
// A record of any owner, for all-nodes listings.
[[nodiscard]] qel_result_t dns_sdlz_puttarnsrvrr(dns_sdlzallnodes_t *allnodes, const char *name, const char *type,
                                                 dns_ttl_t ttl, const char *data);
// The database of the zone name as the driver serves it.
[[nodiscard]] qel_result_t dns_sdlz_setdb(dns_dlzdb_t *dlzdatabase, dns_rdataclass_t rdclass,
                                          const dns_name_t *name, dns_db_t **dbp);

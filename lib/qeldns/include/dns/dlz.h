// Loadable database drivers (DLZ): a registry of drivers, one instance per
// "dlz" statement of a view, and the calls that find a zone in it, check a
// transfer and let the driver configure writeable zones.
//
//   dns_dlzcreate(mctx, "mydlz", "drivername", argc, argv, &view->dlz_db);
//   r = dns_dlzfindzone(view, qname, 0, &db);   // the longest zone the driver has
#pragma once

#include <dns/clientinfo.h>
#include <dns/db.h>
#include <dns/name.h>
#include <dns/types.h>
#include <qel/mem.h>
#include <qel/netaddr.h>
#include <qel/sockaddr.h>

#include <atomic>

struct dns_dlzdb;
using dns_dlzdb_t = struct dns_dlzdb;
struct dns_dlzimplementation;
using dns_dlzimplementation_t = struct dns_dlzimplementation;
struct dns_view;
using dns_view_t = struct dns_view;
struct dns_zone;
using dns_zone_t = struct dns_zone;

using dns_dlzcreate_t = qel_result_t (*)(qel_mem_t *mctx, const char *dlzname, unsigned int argc, char *argv[],
                                         void *driverarg, void **dbdata);
using dns_dlzdestroy_t = void (*)(void *driverarg, void **dbdata);
using dns_dlzfindzone_t = qel_result_t (*)(void *driverarg, void *dbdata, qel_mem_t *mctx, dns_rdataclass_t rdclass,
                                           const dns_name_t *name, dns_clientinfomethods_t *methods,
                                           dns_clientinfo_t *clientinfo, dns_dlzdb_t *dlzdb, dns_db_t **dbp);
using dns_dlzallowzonexfr_t = qel_result_t (*)(void *driverarg, void *dbdata, qel_mem_t *mctx,
                                               dns_rdataclass_t rdclass, const dns_name_t *name,
                                               const qel_sockaddr_t *clientaddr, dns_dlzdb_t *dlzdb,
                                               dns_db_t **dbp);
using dns_dlzconfigure_t = qel_result_t (*)(void *driverarg, void *dbdata, dns_view_t *view, dns_dlzdb_t *dlzdb);
// signer null for an unsigned request, tcpaddr null unless it came over TCP.
using dns_dlzssumatch_t = bool (*)(const dns_name_t *signer, const dns_name_t *name, const qel_netaddr_t *tcpaddr,
                                   dns_rdatatype_t type, const dst_key_t *key, void *driverarg, void *dbdata);

struct dns_dlzmethods {
  dns_dlzcreate_t create;
  dns_dlzdestroy_t destroy;
  dns_dlzfindzone_t findzone;
  dns_dlzallowzonexfr_t allowzonexfr;
  dns_dlzconfigure_t configure;
  dns_dlzssumatch_t ssumatch;
};
using dns_dlzmethods_t = struct dns_dlzmethods;

// The daemon's hook for each writeable zone a driver announces.
using dns_dlzconfigure_callback_t = qel_result_t (*)(dns_view_t *view, dns_zone_t *zone);

// One instance per "dlz" statement per load. The view, every database made
// from it and every update-policy table asking it hold a reference; the
// driver's destroy runs when the last goes, so a lookup in flight across a
// reload never reaches a destroyed instance.
struct dns_dlzdb {
  unsigned int magic = 0;
  std::atomic<unsigned int> references{1};
  qel_mem_t *mctx = nullptr;
  dns_dlzimplementation_t *implementation = nullptr;
  void *dbdata = nullptr;
  char *dlzname = nullptr;
  dns_dlzconfigure_callback_t configure_callback = nullptr;
};

// QEL_R_EXISTS for a name already registered.
[[nodiscard]] qel_result_t dns_dlzregister(const char *drivername, const dns_dlzmethods_t *methods, void *driverarg,
                                           qel_mem_t *mctx, dns_dlzimplementation_t **dlzimp);
void dns_dlzunregister(dns_dlzimplementation_t **dlzimp);
// An unknown driver logs "unknown DLZ driver '%s'" and gives QEL_R_NOTFOUND.
[[nodiscard]] qel_result_t dns_dlzcreate(qel_mem_t *mctx, const char *dlzname, const char *drivername,
                                         unsigned int argc, char *argv[], dns_dlzdb_t **dbp);
void dns_dlzdb_attach(dns_dlzdb_t *source, dns_dlzdb_t **targetp);
// The last detach destroys the driver's instance.
void dns_dlzdb_detach(dns_dlzdb_t **dbp);
// The creator's detach.
void dns_dlzdestroy(dns_dlzdb_t **dbp);
// The longest enclosing name with more than minlabels labels that the
// driver has as a zone; QEL_R_NOTFOUND.
[[nodiscard]] qel_result_t dns_dlzfindzone(dns_view_t *view, const dns_name_t *name, unsigned int minlabels,
                                           dns_db_t **dbp);
// Success with the zone's database, QEL_R_NOPERM, or another failure.
[[nodiscard]] qel_result_t dns_dlzallowzonexfr(dns_view_t *view, const dns_name_t *name,
                                               const qel_sockaddr_t *clientaddr, dns_db_t **dbp);
// Runs the driver's configure method; it announces writeable zones through
// dns_dlz_writeablezone, each handed to callback.
[[nodiscard]] qel_result_t dns_dlzconfigure(dns_view_t *view, dns_dlzconfigure_callback_t callback);
// Called by a driver from its configure method for each writeable zone of
// view->dlz_db: the zone is made, handed to the view's callback (which sets
// its type and database), given an update policy that asks the driver, and
// added to the view. A name the view already has: "dlz: zone '%s' already
// exists" and QEL_R_EXISTS.
[[nodiscard]] qel_result_t dns_dlz_writeablezone(dns_view_t *view, const char *zone_name);
// Words split at spaces and tabs; a word in braces keeps its spaces (the
// braces are removed); unbalanced braces: DNS_R_SYNTAX. The array and its
// texts are one allocation of mctx (free with qel_mem_free).
[[nodiscard]] qel_result_t dns_dlzstrtoargv(qel_mem_t *mctx, const char *s, unsigned int *argcp, char ***argvp);

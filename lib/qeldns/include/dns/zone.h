// Zones: one zone's configuration, its loaded database and its life cycle
// (load, reload with the up-to-date rule, journal roll-forward, checks,
// flush and dump), and the zone manager that gives zones their tasks.
//
//   dns_zone_t *zone = nullptr;
//   dns_zone_create(mctx, &zone);
//   dns_zone_setorigin(zone, origin); dns_zone_settype(zone, dns_zone_master);
//   dns_zone_setfile2(zone, "example.db", dns_masterformat_text);
//   r = dns_zone_load(zone);      // success, DNS_R_UPTODATE, DNS_R_CONTINUE or the first error
//   dns_zone_getdb(zone, &db);    // DNS_R_NOTLOADED until a load succeeded
//
// References: attach/detach count external references; the last external
// detach shuts the zone down (pending work is cancelled), and the zone is
// freed when the internal references of pending loads and events are gone.
// Every field that changes outside exclusive mode (database, loaded state,
// serial, flags) is read and written under the zone's own lock.
#pragma once

#include <dns/acl.h>
#include <dns/db.h>
#include <dns/name.h>
#include <dns/types.h>
#include <qel/log.h>
#include <qel/mem.h>
#include <qel/result.h>
#include <qel/sockaddr.h>
#include <qel/stats.h>
#include <qel/task.h>

#include <cstdint>
#include <cstdio>

struct dns_zone;
using dns_zone_t = struct dns_zone;
struct dns_zonemgr;
using dns_zonemgr_t = struct dns_zonemgr;
struct dns_view;
using dns_view_t = struct dns_view;
struct dns_ssutable;
using dns_ssutable_t = struct dns_ssutable;
struct qel_timermgr;
using qel_timermgr_t = struct qel_timermgr;
struct qel_socketmgr;
using qel_socketmgr_t = struct qel_socketmgr;

#define DNS_ZONE_MAGIC QEL_MAGIC('Z', 'O', 'N', 'E')
#define DNS_ZONE_VALID(z) QEL_MAGIC_VALID(z, DNS_ZONE_MAGIC)

enum dns_zonetype_t {
  dns_zone_none = 0,
  dns_zone_master = 1,
  dns_zone_slave = 2,
  dns_zone_stub = 3,
  dns_zone_staticstub = 4,
  dns_zone_key = 5,
  dns_zone_dlz = 6,
  dns_zone_redirect = 7,
};

// Zone options (dns_zone_setoption).
#define DNS_ZONEOPT_IXFRFROMDIFFS 0x00000020u
#define DNS_ZONEOPT_NOMERGE 0x00000040u
#define DNS_ZONEOPT_CHECKNS 0x00000080u
#define DNS_ZONEOPT_CHECKNSFAIL 0x00000100u
#define DNS_ZONEOPT_MULTIMASTER 0x00000200u
#define DNS_ZONEOPT_USEALTXFRSRC 0x00000400u
#define DNS_ZONEOPT_CHECKNAMES 0x00000800u
#define DNS_ZONEOPT_CHECKNAMESFAIL 0x00001000u
#define DNS_ZONEOPT_CHECKWILDCARD 0x00002000u
#define DNS_ZONEOPT_CHECKMX 0x00004000u
#define DNS_ZONEOPT_CHECKMXFAIL 0x00008000u
#define DNS_ZONEOPT_CHECKINTEGRITY 0x00010000u
#define DNS_ZONEOPT_CHECKSIBLING 0x00020000u
#define DNS_ZONEOPT_NOCHECKNS 0x00040000u  // kept; no behaviour depends on it
#define DNS_ZONEOPT_WARNMXCNAME 0x00080000u
#define DNS_ZONEOPT_IGNOREMXCNAME 0x00100000u
#define DNS_ZONEOPT_WARNSRVCNAME 0x00200000u
#define DNS_ZONEOPT_IGNORESRVCNAME 0x00400000u
#define DNS_ZONEOPT_UPDATECHECKKSK 0x00800000u
#define DNS_ZONEOPT_TRYTCPREFRESH 0x01000000u
#define DNS_ZONEOPT_NOTIFYTOSOA 0x02000000u
#define DNS_ZONEOPT_NSEC3TESTZONE 0x04000000u
#define DNS_ZONEOPT_SECURETOINSECURE 0x08000000u
#define DNS_ZONEOPT_DNSKEYKSKONLY 0x10000000u
#define DNS_ZONEOPT_CHECKDUPRECORDS 0x20000000u
#define DNS_ZONEOPT_CHECKDUPRECORDSFAIL 0x40000000u
#define DNS_ZONEOPT_CHECKSPF 0x80000000u

// Key options (dns_zone_setkeyopt).
#define DNS_ZONEKEY_ALLOW 0x00000001u
#define DNS_ZONEKEY_MAINTAIN 0x00000002u
#define DNS_ZONEKEY_NORESIGN 0x00000010u

// States of dns_zonemgr_getcount.
#define DNS_ZONESTATE_XFERRUNNING 1
#define DNS_ZONESTATE_XFERDEFERRED 2
#define DNS_ZONESTATE_SOAQUERY 3
#define DNS_ZONESTATE_ANY 4

// Load-time callbacks (the checkers install them): false marks the record
// as an error and fails the load.
using dns_checknsfunc_t = bool (*)(dns_zone_t *zone, const dns_name_t *name, const dns_name_t *owner,
                                   dns_rdataset_t *a, dns_rdataset_t *aaaa);
using dns_checkmxfunc_t = bool (*)(dns_zone_t *zone, const dns_name_t *name, const dns_name_t *owner);
using dns_checksrvfunc_t = bool (*)(dns_zone_t *zone, const dns_name_t *name, const dns_name_t *owner);
using dns_isselffunc_t = bool (*)(dns_view_t *view, dns_tsigkey_t *key, const qel_sockaddr_t *srcaddr,
                                  const qel_sockaddr_t *destaddr, dns_rdataclass_t rdclass, void *arg);
// Completion of dns_zone_asyncload: the zone's load result.
using dns_zt_zoneloaded_t = qel_result_t (*)(void *arg, dns_zone_t *zone, qel_task_t *task);
using dns_updatecallback_t = void (*)(void *arg, qel_result_t result, dns_message_t *answer);

// ---- life cycle ----
[[nodiscard]] qel_result_t dns_zone_create(qel_mem_t *mctx, dns_zone_t **zonep);
void dns_zone_attach(dns_zone_t *source, dns_zone_t **target);
void dns_zone_detach(dns_zone_t **zonep);
// Internal references (pending work): keep the memory, not the zone alive.
void dns_zone_iattach(dns_zone_t *source, dns_zone_t **target);
void dns_zone_idetach(dns_zone_t **zonep);

// ---- loading ----
[[nodiscard]] qel_result_t dns_zone_load(dns_zone_t *zone);
[[nodiscard]] qel_result_t dns_zone_loadnew(dns_zone_t *zone);
[[nodiscard]] qel_result_t dns_zone_loadandthaw(dns_zone_t *zone);
// The load runs on the zone's task (the zone must be managed); done runs
// exactly once there, with the result. A failure to start calls nothing.
[[nodiscard]] qel_result_t dns_zone_asyncload(dns_zone_t *zone, dns_zt_zoneloaded_t done, void *arg);
void dns_zone_forcereload(dns_zone_t *zone);
void dns_zone_refresh(dns_zone_t *zone);
void dns_zone_notify(dns_zone_t *zone);
[[nodiscard]] qel_result_t dns_zone_notifyreceive(dns_zone_t *zone, const qel_sockaddr_t *from, dns_message_t *msg);
[[nodiscard]] qel_result_t dns_zone_forwardupdate(dns_zone_t *zone, dns_message_t *msg,
                                                  dns_updatecallback_t callback, void *callback_arg);
void dns_zone_unload(dns_zone_t *zone);
[[nodiscard]] qel_result_t dns_zone_replacedb(dns_zone_t *zone, dns_db_t *db, bool dump);
[[nodiscard]] qel_result_t dns_zone_setdb(dns_zone_t *zone, dns_db_t *db);
[[nodiscard]] qel_result_t dns_zone_dlzpostload(dns_zone_t *zone, dns_db_t *db);
// The state of the last load (ours; tests and the checkers).
bool dns_zone_isloaded(dns_zone_t *zone);

// ---- writing ----
[[nodiscard]] qel_result_t dns_zone_flush(dns_zone_t *zone);
[[nodiscard]] qel_result_t dns_zone_dump(dns_zone_t *zone);
[[nodiscard]] qel_result_t dns_zone_dumptostream3(dns_zone_t *zone, std::FILE *fd, dns_masterformat_t format,
                                                  const dns_master_style_t *style, std::uint32_t rawversion);
void dns_zone_markdirty(dns_zone_t *zone);

// ---- inline-signing pairs ----
// The signed zone holds the raw zone until the signed zone shuts down, so the
// caller may drop its own reference to the raw zone.
[[nodiscard]] qel_result_t dns_zone_link(dns_zone_t *zone, dns_zone_t *raw);
void dns_zone_getraw(dns_zone_t *zone, dns_zone_t **raw);

// ---- checks ----
[[nodiscard]] qel_result_t dns_zone_checknames(dns_zone_t *zone, const dns_name_t *name, dns_rdata_t *rdata);
// With check-integrity, the apex NS targets of a version as the load checks
// them (addresses, no CNAME, not below a DNAME); each error is logged and
// counted in *errors. Without it *errors is 0.
[[nodiscard]] qel_result_t dns_zone_nscheck(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *version,
                                            unsigned int *errors);

// ---- DNSSEC maintenance (zone_sign.cpp), managed keys ----
void dns_zone_rekey(dns_zone_t *zone, bool fullsign);
[[nodiscard]] qel_result_t dns_zone_keydone(dns_zone_t *zone, const char *keystr);
[[nodiscard]] qel_result_t dns_zone_setnsec3param(dns_zone_t *zone, std::uint8_t hash, std::uint8_t flags,
                                                  std::uint16_t iter, std::uint8_t saltlen, unsigned char *salt,
                                                  bool replace);
[[nodiscard]] qel_result_t dns_zone_signwithkey(dns_zone_t *zone, dns_secalg_t algorithm, std::uint16_t keyid,
                                                bool deleteit);
[[nodiscard]] qel_result_t dns_zone_addnsec3chain(dns_zone_t *zone, dns_rdata_t *nsec3param);
// A managed-keys zone takes the view's trust anchors as they are now (after a
// reload handed it to a new view): names with stored state keep it and
// publish its trusted keys, new names start from their initial keys, names
// no longer managed lose their state. Other zones: success, nothing done.
[[nodiscard]] qel_result_t dns_zone_synckeyzone(dns_zone_t *zone);
// One line per key of a managed-keys zone: "<name>/<algorithm>/<tag> ;
// <state>; next refresh <time>" (nothing for other zones).
[[nodiscard]] qel_result_t dns_zone_dumpkeys(dns_zone_t *zone, std::FILE *fp);
// Makes the zone a response policy zone; QEL_R_NOTIMPLEMENTED for a driver
// database, which cannot index triggers.
[[nodiscard]] qel_result_t dns_zone_rpz_enable(dns_zone_t *zone);
bool dns_zone_get_rpz(dns_zone_t *zone);

// ---- logging and identity ----
void dns_zone_log(dns_zone_t *zone, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void dns_zone_logc(dns_zone_t *zone, qel_logcategory_t *category, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// "origin/class[/view]", cut to length.
void dns_zone_name(dns_zone_t *zone, char *buf, std::size_t length);

// ---- getters ----
[[nodiscard]] qel_result_t dns_zone_getdb(dns_zone_t *zone, dns_db_t **dbp);
// The zone's database for a reader inside a snapshot section, without a lock
// or a reference: valid until the reader leaves; null when not loaded.
dns_db_t *dns_zone_pindb(dns_zone_t *zone, dns_snapshot_reader_t *reader);
dns_name_t *dns_zone_getorigin(dns_zone_t *zone);
dns_rdataclass_t dns_zone_getclass(dns_zone_t *zone);
dns_zonetype_t dns_zone_gettype(dns_zone_t *zone);
const char *dns_zone_getfile(dns_zone_t *zone);
dns_masterformat_t dns_zone_getfileformat(dns_zone_t *zone);
dns_view_t *dns_zone_getview(dns_zone_t *zone);
bool dns_zone_getadded(dns_zone_t *zone);
// A null-terminated copy of the database words in one allocation of mctx
// (free with qel_mem_free).
[[nodiscard]] qel_result_t dns_zone_getdbtype(dns_zone_t *zone, char ***argv, qel_mem_t *mctx);
const char *dns_zone_getjournal(dns_zone_t *zone);
std::int32_t dns_zone_getjournalsize(dns_zone_t *zone);
unsigned int dns_zone_getserialupdatemethod(dns_zone_t *zone);
std::uint32_t dns_zone_getsigvalidityinterval(dns_zone_t *zone);
std::uint32_t dns_zone_getsigresigninginterval(dns_zone_t *zone);
// The memory context the zone was created in (not attached).
qel_mem_t *dns_zone_getmctx(dns_zone_t *zone);
std::uint32_t dns_zone_getmaxxfrout(dns_zone_t *zone);
std::uint32_t dns_zone_getidleout(dns_zone_t *zone);
std::uint32_t dns_zone_getmaxxfrin(dns_zone_t *zone);
std::uint32_t dns_zone_getidlein(dns_zone_t *zone);
bool dns_zone_getzeronosoattl(dns_zone_t *zone);
unsigned int dns_zone_getprivatetype(dns_zone_t *zone);
qel_sockaddr_t *dns_zone_getnotifysrc4(dns_zone_t *zone);
qel_sockaddr_t *dns_zone_getnotifysrc6(dns_zone_t *zone);
qel_sockaddr_t *dns_zone_getxfrsource4(dns_zone_t *zone);
qel_sockaddr_t *dns_zone_getxfrsource6(dns_zone_t *zone);
unsigned int dns_zone_getkeyopts(dns_zone_t *zone);
unsigned int dns_zone_getoptions(dns_zone_t *zone);
bool dns_zone_getupdatedisabled(dns_zone_t *zone);
bool dns_zone_isdynamic(dns_zone_t *zone, bool ignore_freeze);
void dns_zone_gettask(dns_zone_t *zone, qel_task_t **target);
dns_acl_t *dns_zone_getqueryacl(dns_zone_t *zone);
dns_acl_t *dns_zone_getqueryonacl(dns_zone_t *zone);
dns_acl_t *dns_zone_getxfracl(dns_zone_t *zone);
dns_acl_t *dns_zone_getforwardacl(dns_zone_t *zone);
dns_acl_t *dns_zone_getnotifyacl(dns_zone_t *zone);
dns_acl_t *dns_zone_getupdateacl(dns_zone_t *zone);
void dns_zone_getssutable(dns_zone_t *zone, dns_ssutable_t **table);
qel_stats_t *dns_zone_getrequeststats(dns_zone_t *zone);
unsigned int dns_zone_getstatlevel(dns_zone_t *zone);
// DNS_R_NOTLOADED when not loaded, QEL_R_NOTFOUND for data without an SOA.
[[nodiscard]] qel_result_t dns_zone_getserial2(dns_zone_t *zone, std::uint32_t *serialp);
std::uint32_t dns_zone_getserial(dns_zone_t *zone);
dns_zonemgr_t *dns_zone_getmgr(dns_zone_t *zone);

// ---- setters ----
void dns_zone_setclass(dns_zone_t *zone, dns_rdataclass_t rdclass);
void dns_zone_settype(dns_zone_t *zone, dns_zonetype_t type);
[[nodiscard]] qel_result_t dns_zone_setorigin(dns_zone_t *zone, const dns_name_t *origin);
void dns_zone_setview(dns_zone_t *zone, dns_view_t *view);
void dns_zone_setadded(dns_zone_t *zone, bool added);
void dns_zone_setacache(dns_zone_t *zone, dns_acache_t *acache);
[[nodiscard]] qel_result_t dns_zone_setdbtype(dns_zone_t *zone, unsigned int dbargc, const char *const *dbargv);
[[nodiscard]] qel_result_t dns_zone_setfile2(dns_zone_t *zone, const char *file, dns_masterformat_t format);
[[nodiscard]] qel_result_t dns_zone_setfile(dns_zone_t *zone, const char *file);
[[nodiscard]] qel_result_t dns_zone_setjournal(dns_zone_t *zone, const char *journal);
void dns_zone_setjournalsize(dns_zone_t *zone, std::int32_t size);
// The raw header (flags and source serial) that raw dumps of the zone carry.
void dns_zone_setrawdata(dns_zone_t *zone, const dns_masterrawheader_t *header);
void dns_zone_setoption(dns_zone_t *zone, unsigned int option, bool value);
void dns_zone_setkeyopt(dns_zone_t *zone, unsigned int keyopt, bool value);
void dns_zone_setcheckns(dns_zone_t *zone, dns_checknsfunc_t checkns);
void dns_zone_setcheckmx(dns_zone_t *zone, dns_checkmxfunc_t checkmx);
void dns_zone_setchecksrv(dns_zone_t *zone, dns_checksrvfunc_t checksrv);
void dns_zone_setdialup(dns_zone_t *zone, unsigned int dialup);
unsigned int dns_zone_getdialup(dns_zone_t *zone);
void dns_zone_setnotifytype(dns_zone_t *zone, unsigned int notifytype);
unsigned int dns_zone_getnotifytype(dns_zone_t *zone);
std::uint32_t dns_zone_getnotifydelay(dns_zone_t *zone);
void dns_zone_setnotifydelay(dns_zone_t *zone, std::uint32_t delay);
[[nodiscard]] qel_result_t dns_zone_setalsonotify(dns_zone_t *zone, const qel_sockaddr_t *notify,
                                                  std::uint32_t count);
[[nodiscard]] qel_result_t dns_zone_setalsonotifywithkeys(dns_zone_t *zone, const qel_sockaddr_t *notify,
                                                          dns_name_t **keynames, std::uint32_t count);
std::uint32_t dns_zone_getalsonotifycount(dns_zone_t *zone);
void dns_zone_setnotifysrc4(dns_zone_t *zone, const qel_sockaddr_t *src);
void dns_zone_setnotifysrc6(dns_zone_t *zone, const qel_sockaddr_t *src);
void dns_zone_setisself(dns_zone_t *zone, dns_isselffunc_t isself, void *arg);
[[nodiscard]] qel_result_t dns_zone_setmasters(dns_zone_t *zone, const qel_sockaddr_t *masters,
                                               std::uint32_t count);
[[nodiscard]] qel_result_t dns_zone_setmasterswithkeys(dns_zone_t *zone, const qel_sockaddr_t *masters,
                                                       dns_name_t **keynames, std::uint32_t count);
std::uint32_t dns_zone_getmasterscount(dns_zone_t *zone);
void dns_zone_setmaxxfrin(dns_zone_t *zone, std::uint32_t maxxfrin);
void dns_zone_setidlein(dns_zone_t *zone, std::uint32_t idlein);
void dns_zone_setmaxxfrout(dns_zone_t *zone, std::uint32_t maxxfrout);
void dns_zone_setidleout(dns_zone_t *zone, std::uint32_t idleout);
void dns_zone_setmaxrefreshtime(dns_zone_t *zone, std::uint32_t val);
void dns_zone_setminrefreshtime(dns_zone_t *zone, std::uint32_t val);
void dns_zone_setmaxretrytime(dns_zone_t *zone, std::uint32_t val);
void dns_zone_setminretrytime(dns_zone_t *zone, std::uint32_t val);
[[nodiscard]] qel_result_t dns_zone_setxfrsource4(dns_zone_t *zone, const qel_sockaddr_t *src);
[[nodiscard]] qel_result_t dns_zone_setxfrsource6(dns_zone_t *zone, const qel_sockaddr_t *src);
[[nodiscard]] qel_result_t dns_zone_setaltxfrsource4(dns_zone_t *zone, const qel_sockaddr_t *src);
[[nodiscard]] qel_result_t dns_zone_setaltxfrsource6(dns_zone_t *zone, const qel_sockaddr_t *src);
void dns_zone_setrequestixfr(dns_zone_t *zone, bool flag);
void dns_zone_setzeronosoattl(dns_zone_t *zone, bool state);
void dns_zone_setserialupdatemethod(dns_zone_t *zone, unsigned int method);
void dns_zone_setsigvalidityinterval(dns_zone_t *zone, std::uint32_t interval);
void dns_zone_setsigresigninginterval(dns_zone_t *zone, std::uint32_t interval);
[[nodiscard]] qel_result_t dns_zone_setkeydirectory(dns_zone_t *zone, const char *directory);
const char *dns_zone_getkeydirectory(dns_zone_t *zone);
void dns_zone_setsignatures(dns_zone_t *zone, std::uint32_t signatures);
void dns_zone_setnodes(dns_zone_t *zone, std::uint32_t nodes);
void dns_zone_setprivatetype(dns_zone_t *zone, unsigned int type);
void dns_zone_setrefreshkeyinterval(dns_zone_t *zone, std::uint32_t interval);
void dns_zone_setstatlevel(dns_zone_t *zone, unsigned int level);
void dns_zone_setrequeststats(dns_zone_t *zone, qel_stats_t *stats);
void dns_zone_setstats(dns_zone_t *zone, qel_stats_t *stats);
void dns_zone_setupdatedisabled(dns_zone_t *zone, bool state);
void dns_zone_setssutable(dns_zone_t *zone, dns_ssutable_t *table);
void dns_zone_setnotifyacl(dns_zone_t *zone, dns_acl_t *acl);
void dns_zone_clearnotifyacl(dns_zone_t *zone);
void dns_zone_setqueryacl(dns_zone_t *zone, dns_acl_t *acl);
void dns_zone_clearqueryacl(dns_zone_t *zone);
void dns_zone_setqueryonacl(dns_zone_t *zone, dns_acl_t *acl);
void dns_zone_clearqueryonacl(dns_zone_t *zone);
void dns_zone_setxfracl(dns_zone_t *zone, dns_acl_t *acl);
void dns_zone_clearxfracl(dns_zone_t *zone);
void dns_zone_setupdateacl(dns_zone_t *zone, dns_acl_t *acl);
void dns_zone_clearupdateacl(dns_zone_t *zone);
void dns_zone_setforwardacl(dns_zone_t *zone, dns_acl_t *acl);
void dns_zone_clearforwardacl(dns_zone_t *zone);

// ---- zone manager ----
[[nodiscard]] qel_result_t dns_zonemgr_create(qel_mem_t *mctx, qel_taskmgr_t *taskmgr, qel_timermgr_t *timermgr,
                                              qel_socketmgr_t *socketmgr, dns_zonemgr_t **zmgrp);
[[nodiscard]] qel_result_t dns_zonemgr_setsize(dns_zonemgr_t *zmgr, int num_zones);
[[nodiscard]] qel_result_t dns_zonemgr_createzone(dns_zonemgr_t *zmgr, dns_zone_t **zonep);
[[nodiscard]] qel_result_t dns_zonemgr_managezone(dns_zonemgr_t *zmgr, dns_zone_t *zone);
void dns_zonemgr_releasezone(dns_zonemgr_t *zmgr, dns_zone_t *zone);
void dns_zonemgr_attach(dns_zonemgr_t *source, dns_zonemgr_t **target);
void dns_zonemgr_detach(dns_zonemgr_t **zmgrp);
void dns_zonemgr_settransfersin(dns_zonemgr_t *zmgr, std::uint32_t value);
std::uint32_t dns_zonemgr_gettransfersin(dns_zonemgr_t *zmgr);
void dns_zonemgr_settransfersperns(dns_zonemgr_t *zmgr, std::uint32_t value);
std::uint32_t dns_zonemgr_gettransfersperns(dns_zonemgr_t *zmgr);
void dns_zonemgr_setserialqueryrate(dns_zonemgr_t *zmgr, unsigned int value);
unsigned int dns_zonemgr_getserialqueryrate(dns_zonemgr_t *zmgr);
[[nodiscard]] qel_result_t dns_zonemgr_forcemaint(dns_zonemgr_t *zmgr);
void dns_zonemgr_resumexfrs(dns_zonemgr_t *zmgr);
unsigned int dns_zonemgr_getcount(dns_zonemgr_t *zmgr, int state);
void dns_zonemgr_shutdown(dns_zonemgr_t *zmgr);
// Tasks in the pool (ours; tests).
unsigned int dns_zonemgr_gettaskcount(dns_zonemgr_t *zmgr);
// Walk in managing order; no references taken.
[[nodiscard]] qel_result_t dns_zone_first(dns_zonemgr_t *zmgr, dns_zone_t **first);
[[nodiscard]] qel_result_t dns_zone_next(dns_zone_t *zone, dns_zone_t **next);

// Private layout of zones and the zone manager, shared by zone.cpp,
// zone_load.cpp and zonemgr.cpp.
#pragma once

#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/rdataset.h>
#include <dns/zone.h>
#include <qel/list.h>
#include <qel/sockaddr.h>
#include <qel/thread_annotations.h>
#include <qel/time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

struct qel_timer;
struct dns_request;
struct dns_requestmgr;

// What the up-to-date rule compares for each file read by a load.
struct zone_filestamp {
  std::string path;
  bool exists = false;
  struct timespec mtime {};
  off_t size = 0;
  ino_t ino = 0;
  dev_t dev = 0;
};

struct dns_zone {
  unsigned int magic = 0;
  qel_mem_t *mctx = nullptr;
  qel::mutex lock;
  std::atomic<unsigned int> erefs{1};  // external references
  std::atomic<unsigned int> refs{1};   // memory: external plus internal

  // Configuration (written only in exclusive mode, or before the zone is shared).
  QEL_WRITTEN_IN_EXCLUSIVE_MODE dns_zonetype_t type = dns_zone_none;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE dns_rdataclass_t rdclass = 1;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE dns_fixedname_t origin_fn;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE dns_name_t *origin = nullptr;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE bool have_origin = false;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE std::string file;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE bool have_file = false;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE dns_masterformat_t format = dns_masterformat_text;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE std::string journal;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE bool have_journal = false;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE std::string filejournal;  // "<file>.jnl", the journal when none is configured
  QEL_WRITTEN_IN_EXCLUSIVE_MODE std::int32_t journalsize = -1;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE std::vector<std::string> dbtype{"rbt"};
  QEL_WRITTEN_IN_EXCLUSIVE_MODE bool is_rpz = false;  // a response policy zone (its database keeps a trigger index)
  QEL_WRITTEN_IN_EXCLUSIVE_MODE dns_view_t *view = nullptr;  // weak reference
  QEL_WRITTEN_IN_EXCLUSIVE_MODE bool added = false;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE dns_acache_t *acache = nullptr;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE std::atomic<unsigned int> options{0};
  QEL_WRITTEN_IN_EXCLUSIVE_MODE std::atomic<unsigned int> keyopts{0};
  QEL_WRITTEN_IN_EXCLUSIVE_MODE dns_checknsfunc_t checkns = nullptr;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE dns_checkmxfunc_t checkmx = nullptr;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE dns_checksrvfunc_t checksrv = nullptr;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE unsigned int dialup = 0;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE unsigned int notifytype = 1;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE std::uint32_t notifydelay = 5;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE std::vector<qel_sockaddr_t> alsonotify;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE std::vector<std::string> alsonotifykeys;  // "" for none
  QEL_WRITTEN_IN_EXCLUSIVE_MODE qel_sockaddr_t notifysrc4{}, notifysrc6{};
  QEL_WRITTEN_IN_EXCLUSIVE_MODE dns_isselffunc_t isself = nullptr;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE void *isselfarg = nullptr;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE std::vector<qel_sockaddr_t> masters;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE std::vector<std::string> masterkeys;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE std::uint32_t maxxfrin = 7200, idlein = 3600, maxxfrout = 7200, idleout = 3600;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE std::uint32_t maxrefresh = 2419200, minrefresh = 300, maxretry = 1209600,
                                              minretry = 500;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE qel_sockaddr_t xfrsource4{}, xfrsource6{}, altxfrsource4{}, altxfrsource6{};
  QEL_WRITTEN_IN_EXCLUSIVE_MODE bool requestixfr = true;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE bool zeronosoattl = false;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE unsigned int serialupdatemethod = 0;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE std::uint32_t sigvalidity = 30 * 24 * 3600, sigresign = 7 * 24 * 3600;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE std::string keydirectory;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE std::uint32_t signatures = 10, nodes = 100;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE unsigned int privatetype = 0xffff;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE std::uint32_t refreshkeyinterval = 3600;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE unsigned int statlevel = 0;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE qel_stats_t *requeststats = nullptr;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE qel_stats_t *zonestats = nullptr;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE dns_ssutable_t *ssutable = nullptr;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE dns_acl_t *notify_acl = nullptr, *query_acl = nullptr, *queryon_acl = nullptr,
                                          *xfr_acl = nullptr, *update_acl = nullptr, *forward_acl = nullptr;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE std::uint32_t rawflags = 0, rawsourceserial = 0;

  // State (under lock).
  dns_db_t *db QEL_GUARDED_BY(lock) = nullptr;
  std::atomic<dns_db_t *> pubdb{nullptr};  // db, referenced, for pinned readers (zone_snapshot.cpp)
  bool loaded QEL_GUARDED_BY(lock) = false;
  bool have_serial QEL_GUARDED_BY(lock) = false;
  std::uint32_t serial QEL_GUARDED_BY(lock) = 0;
  bool loading QEL_GUARDED_BY(lock) = false;
  bool frozen QEL_GUARDED_BY(lock) = false;
  bool dirty QEL_GUARDED_BY(lock) = false;
  bool exiting QEL_GUARDED_BY(lock) = false;
  std::vector<zone_filestamp> stamps QEL_GUARDED_BY(lock);
  dns_zone_t *raw QEL_GUARDED_BY(lock) = nullptr;     // the unsigned zone of an inline pair
  dns_zone_t *secure QEL_GUARDED_BY(lock) = nullptr;  // the signed zone, seen from the raw one
  bool inlinequeued QEL_GUARDED_BY(lock) = false;     // the signed zone's copy is to follow its raw zone
  bool inlinefollowed QEL_GUARDED_BY(lock) = false;   // and has done so since it was loaded
  std::uint32_t rawfiles QEL_GUARDED_BY(lock) = 0;    // the raw files it last followed (a digest; 0: unknown)

  // Maintenance (zone_maint.cpp). The times and flags are under lock; the
  // master cursor and the request belong to the zone's task.
  struct qel_timer *mainttimer = nullptr;
  qel_timermgr_t *timermgr = nullptr;  // the manager's, kept for completions after shutdown
  qel_time_t refreshtime QEL_GUARDED_BY(lock){}, expiretime QEL_GUARDED_BY(lock){};  // the epoch: not scheduled
  bool refreshing QEL_GUARDED_BY(lock) = false, refreshagain QEL_GUARDED_BY(lock) = false,
       forcexfer QEL_GUARDED_BY(lock) = false;
  std::size_t curmaster = 0;
  bool soatcp = false, usealt = false;
  struct dns_request *soarequest = nullptr;
  qel_time_t soatime QEL_GUARDED_BY(lock){};  // a query held back by serial-query-rate goes then
  bool soaslot = false;   // and, once due, holds its place in the rate
  qel_time_t notifytime QEL_GUARDED_BY(lock){}, lastnotify QEL_GUARDED_BY(lock){};  // NOTIFY queued; last sent
  qel_time_t dumptime QEL_GUARDED_BY(lock){};  // a dirty zone is written then
  std::vector<struct dns_request *> notifyreqs;  // in flight
  std::vector<struct dns_adbfind *> notifyfinds; // NS addresses being looked up
  std::vector<qel_sockaddr_t> notified;         // reached by the last round
  struct dns_xfrin_ctx *xfr = nullptr;  // the transfer in progress
  bool xfrixfr = false;                 // and whether it asked for IXFR
  // The transfer quotas (zonemgr.cpp, under the manager's lock and this one).
  bool xfrrunning = false, xfrdeferred = false, xfraxfr = false;
  qel_sockaddr_t xfrmaster{};
  qel_time_t xfrtime{};  // a deferred transfer starts then: a slot freed

  // The key state of a managed-keys zone (keyzone.cpp), made at its first load.
  struct dns_keyzone *keyzone QEL_GUARDED_BY(lock) = nullptr;
  // DNSSEC upkeep (zone_sign.cpp, under lock): the maintenance timer falls
  // due at signtime for the next rekey, renewal or retry.
  struct zone_signing *signing = nullptr;
  qel_time_t signtime QEL_GUARDED_BY(lock){};

  // Manager membership (under the manager's lock).
  dns_zonemgr_t *zmgr = nullptr;
  qel_task_t *task = nullptr;
  QEL_LINK(dns_zone_t) mgrlink{};
};

// Loading and writing (zone_load.cpp).
qel_result_t dns__zone_load(dns_zone_t *zone, bool force, bool *reloaded);
qel_result_t dns__zone_dumpfile(dns_zone_t *zone, dns_db_t *db);
// A master confirmed the copy: its file's modification time becomes now, so
// that a restart counts the expiry from here, and the load's stamps follow.
void dns__zone_touchcopy(dns_zone_t *zone);
// dns__zone_dumpfile in two steps, so that the writing can run beside other
// work: the data to a unique temporary file beside the zone's file, synced
// (*tmpname, empty when none was made); then, given what the writing
// returned, the temporary renamed over the file and the directory synced,
// or removed.
qel_result_t dns__zone_dumptemp(dns_zone_t *zone, dns_db_t *db, std::string *tmpname);
// The steps of dns__zone_dumptemp, for a file written otherwise: the unique
// temporary opened, and, given what the writing returned, synced and closed.
qel_result_t dns__zone_opentemp(dns_zone_t *zone, std::string *tmpname, std::FILE **fp);
qel_result_t dns__zone_closetemp(std::FILE *fp, qel_result_t written);
// The header of the zone's raw files (flags and source serial).
void dns__zone_rawheader(dns_zone_t *zone, dns_masterrawheader_t *header);
qel_result_t dns__zone_dumpplace(dns_zone_t *zone, dns_db_t *db, const std::string &tmpname, qel_result_t written);
// The checks of a load (apex, data) on a database made elsewhere (transfers);
// with names that split the zone into ranges of about equal size (in
// canonical order), the data checks walk the ranges side by side.
qel_result_t dns__zone_checkdb(dns_zone_t *zone, dns_db_t *db, const std::vector<const dns_name_t *> &splits = {});
// Owner names kept every so many sets while a zone's data comes in (a load,
// a transfer), for the names that split its checks (zone_split.cpp).
struct zone_samples {
  std::deque<dns_fixedname_t> names;
  std::size_t sets = 0;
  // A set added under the name; NSEC3 names do not split the main tree.
  void add(const dns_name_t *name, dns_rdataset_t *set);
  // Names that cut the kept ones into `parts` ranges of about equal size,
  // in canonical order; none when too few were kept to pay for the split.
  std::vector<const dns_name_t *> splits(std::size_t parts) const;

  // With `watch` set before the data comes in, the owners of every set that
  // the data checks after a load can say something of (NS, MX, SRV, and TXT
  // with SPF text when `spf`) are kept too, so that the checks visit only
  // those nodes: each as its canonical key.
  bool watch = false, spf = false;
  bool lost = false;  // one could not be kept: the checks walk every node
  std::vector<std::uint8_t> ownerbytes;
  std::vector<std::uint32_t> ownerat;
  // Once joined (ordered): every kept owner of this one and of its shards
  // (whose bytes move here), in canonical order, each once.
  std::vector<const std::uint8_t *> owners;
  std::deque<std::vector<std::uint8_t>> ownerstore;
  void order(const std::vector<zone_samples *> &shards);
  std::pair<const std::uint8_t *, unsigned> ownerkey(std::size_t i) const;  // owners[i]
};
// Whether a TXT record's text is SPF's: the records the SPF check looks for.
bool dns__zone_spftext(const dns_rdata_t *rd);
void dns__zone_shutdown(dns_zone_t *zone);
// Maintenance (zone_maint.cpp): start the timers of a managed zone, stop
// them at shutdown.
void dns__zone_startmaint(dns_zone_t *zone);
void dns__zone_stopmaint(dns_zone_t *zone);
// One internal reference of the zone dropped by an event on *taskp (taken,
// may be null), so that it goes after any event running there now.
void dns__zone_idetachontask(dns_zone_t *zone, qel_task_t **taskp);
// DNSSEC upkeep (zone_sign.cpp): the timer's signing events are due (on the
// zone's task); maintenance started, so waiting work may run; the state freed.
void dns__zone_signtimer(dns_zone_t *zone);
void dns__zone_signstart(dns_zone_t *zone);
void dns__zone_freesigning(dns_zone_t *zone);
// One transaction appended to the zone's journal (none configured: nothing
// done). With `durable` false the transaction is one the zone can make again
// after a crash: it may stay unsynced until a later append or
// dns__zone_syncjournal, which makes what the signing passes left unsynced
// durable (nothing when they left nothing).
qel_result_t dns__zone_writejournal(dns_zone_t *zone, struct dns_diff *txn, bool durable = true);
// The SOA of ver replaced by one with the serial raised by the zone's method:
// both tuples appended to out, not applied.
qel_result_t dns__zone_raiseserial(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *ver, struct dns_diff *out);
qel_result_t dns__zone_syncjournal(dns_zone_t *zone);
// An NSEC3 chain of the datum built (or with `remove`, removed) by the next
// pass, as the raw data of an inline pair asks; checked as
// dns_zone_setnsec3param checks its arguments.
qel_result_t dns__zone_nsec3request(dns_zone_t *zone, const dns_rdata_t *param, bool remove);
// Inline signing (zone_inline.cpp): the raw zone taken under the signed
// zone's manager once linked; a change of a raw zone queued for its signed
// zone; the raw zone loaded after the signed zone's own load, whose result
// own is (the pair's result returned); the signed serial that follows a raw
// serial (method as dns_zone_setserialupdatemethod).
void dns__zone_inlinelinked(dns_zone_t *zone, dns_zone_t *raw);
void dns__zone_inlinechanged(dns_zone_t *raw);
// An expired raw zone takes its signed copy out of service with it.
void dns__zone_inlineexpired(dns_zone_t *raw);
// The requests that an update left in a raw zone taken out, those of NSEC3
// chains turned into its NSEC3PARAM records, on the raw zone's task.
qel_result_t dns__zone_inlinesettle(dns_zone_t *raw);
qel_result_t dns__zone_inlineload(dns_zone_t *zone, bool force, qel_result_t own);
std::uint32_t dns__zone_inlineserial(std::uint32_t rawserial, std::uint32_t signedserial, unsigned int method);
// A transfer at the next refresh whatever the serials say (retransfer).
void dns__zone_forcexfer(dns_zone_t *zone);
// The maintenance clock; the timer pointed at the next due event (with
// zone->lock held); a counter of the family of addr; the TSIG key for a
// peer (the entry's key name, else the server statement's; bogus peers
// reported).
void dns__zone_now(dns_zone_t *zone, qel_time_t *now);
// The zone's origin added to a section of msg: a question of type, or a
// clone of source.
qel_result_t dns__zone_addorigin(dns_zone_t *zone, dns_message_t *msg, dns_section_t section, dns_rdatatype_t type,
                                 dns_rdataset_t *source);
// The same with another owner name (in the zone's class).
qel_result_t dns__zone_addname(dns_zone_t *zone, dns_message_t *msg, dns_section_t section, const dns_name_t *owner,
                               dns_rdatatype_t type, dns_rdataset_t *source);
// The zone's source for talking to peer (NOTIFY, or transfers and queries,
// the alternate one when in use); null for a wildcard with port 0.
const qel_sockaddr_t *dns__zone_source(dns_zone_t *zone, const qel_sockaddr_t *peer, bool notify);
void dns__zone_rcodetext(dns_rcode_t rcode, char *buf, std::size_t len);
// Whether a message from src to peer, signed with key (or not), would reach
// this server itself (the daemon's test set with dns_zone_setisself).
bool dns__zone_isself(dns_zone_t *zone, dns_tsigkey_t *key, const qel_sockaddr_t *src, const qel_sockaddr_t *peer);
// New data db replaces old (may be null): with ixfr-from-differences and an
// advancing serial the difference is appended to the journal as one
// transaction; otherwise the journal, which no longer continues from the
// new data, is removed.
qel_result_t dns__zone_journaldiff(dns_zone_t *zone, dns_db_t *old, dns_db_t *db);
// dns__zone_journaldiff in two steps, so that the difference, a walk of both
// databases, runs beside other work on the new data (its checks): computed
// from the start, on a thread of its own when background is set and one is
// to be had; journalled by commit(), or dropped with the job. The caller
// keeps its references to both databases until then.
class zone_diffjob {
 public:
  zone_diffjob(dns_zone_t *zone, dns_db_t *old, dns_db_t *db, bool background);
  ~zone_diffjob();
  zone_diffjob(const zone_diffjob &) = delete;
  zone_diffjob &operator=(const zone_diffjob &) = delete;
  qel_result_t commit();

 private:
  void compute();
  dns_zone_t *zone_;
  dns_db_t *old_, *db_;
  std::string journal_;
  dns_diff_t diff_{};
  bool journalled_ = false;
  qel_result_t result_ = QEL_R_SUCCESS;
  std::thread thread_;
};
// The journal's path: the configured one, else the file's with ".jnl".
std::string dns__zone_journalpath(dns_zone_t *zone);
void dns__zone_armlocked(dns_zone_t *zone) QEL_REQUIRES(zone->lock);
// zone->db, changed, published for pinned readers (with zone->lock held);
// the database it replaces for them is given to dns__zone_retiredb once
// the lock is released.
dns_db_t *dns__zone_publishdb(dns_zone_t *zone) QEL_REQUIRES(zone->lock);
void dns__zone_retiredb(dns_db_t *old);
// Slave and stub zones, and redirect zones with masters, keep a copy of
// their masters' data: refreshed, transferred, waiting for it without a file.
inline bool dns__zone_followsmasters(const dns_zone_t *zone) {
  return zone->type == dns_zone_slave || zone->type == dns_zone_stub ||
         (zone->type == dns_zone_redirect && !zone->masters.empty());
}
// Whether the zone is shutting down, for code that holds none of its locks.
inline bool dns__zone_isexiting(dns_zone_t *zone) {
  qel::lock_guard g(zone->lock);
  return zone->exiting;
}
void dns__zone_incstat(dns_zone_t *zone, const qel_sockaddr_t *addr, int v4, int v6);
qel_result_t dns__zone_peerkey(dns_zone_t *zone, const qel_sockaddr_t *addr, const std::string &keyname,
                               dns_tsigkey_t **keyp, bool *bogus);
// Transfer quotas: whether the zone may transfer from master now (transfers-in
// and perns running from that address); if not it waits, and
// dns__zonemgr_xfrended hands the next free slot to the first waiting zone.
bool dns__zonemgr_xfrslot(dns_zonemgr_t *zmgr, dns_zone_t *zone, const qel_sockaddr_t *master, std::uint32_t perns);
void dns__zonemgr_xfrended(dns_zonemgr_t *zmgr);
std::uint32_t dns__zonemgr_perns(dns_zonemgr_t *zmgr);
// serial-query-rate across the manager: when a SOA query asked for at now
// may go (now, or later when a second's worth has gone already).
void dns__zonemgr_soaslot(dns_zonemgr_t *zmgr, const qel_time_t *now, qel_time_t *due);
// A transfer (or a stub zone's NS query) ended, on the zone's task.
void dns__zone_xfrdone(dns_zone_t *zone, qel_result_t result);
// A stub zone's NS query (zone_stub.cpp); *soa (the master's SOA) is taken
// on success. The completion calls dns__zone_xfrdone.
qel_result_t dns__zone_startstub(dns_zone_t *zone, const qel_sockaddr_t *master, const qel_sockaddr_t *source,
                                 dns_tsigkey_t *key, struct dns_requestmgr *reqmgr, qel_task_t *task,
                                 struct dns_difftuple **soa);
// NOTIFY out (zone_notify.cpp): queue one round after a change (held in
// the dialup modes that notify at the heartbeat), and send a due round on
// the zone's task.
void dns__zone_queuenotify(dns_zone_t *zone);
void dns__zone_sendnotifies(dns_zone_t *zone);
// What maintenance takes from the manager (zonemgr.cpp): its clock, its
// request manager (attached; made at first use).
qel_timermgr_t *dns__zonemgr_gettimermgr(dns_zonemgr_t *zmgr);
qel_result_t dns__zonemgr_getrequestmgr(dns_zonemgr_t *zmgr, struct dns_requestmgr **mgrp);
// What a transfer connection needs (after dns__zonemgr_getrequestmgr made it).
struct dns_dispatchmgr *dns__zonemgr_getdispatchmgr(dns_zonemgr_t *zmgr);
qel_socketmgr_t *dns__zonemgr_getsocketmgr(dns_zonemgr_t *zmgr);
qel_taskmgr_t *dns__zonemgr_gettaskmgr(dns_zonemgr_t *zmgr);
// Managed-keys zones (keyzone.cpp): after each load of the data, reconcile
// with the view's key table and arm the refreshes; stop them at shutdown;
// free the state with the zone.
void dns__keyzone_loaded(dns_zone_t *zone);
void dns__keyzone_shutdown(dns_zone_t *zone);
void dns__keyzone_free(dns_zone_t *zone);
// Releases the manager's place (zonemgr.cpp); called with no zone lock held.
void dns__zonemgr_unmanage(dns_zonemgr_t *zmgr, dns_zone_t *zone);

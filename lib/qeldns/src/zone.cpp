// Zones: the object, its references, identity, logging, getters and setters,
// and the actions that start elsewhere (reload, retransfer).
#include "zone_p.h"

#include <dns/log.h>
#include <dns/masterdump.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/ssu.h>
#include <dns/view.h>
#include <qel/assertions.h>
#include <qel/log.h>
#include <qel/netaddr.h>
#include <qel/thread_annotations.h>

#include <cstdarg>
#include <cstring>
#include <new>

namespace {

// User-visible texts of this module.
constexpr const char *kNotHostName = "%s/%s: '%s' is not a valid host name (check-names)";

// Takes the zone lock, drops the reference held in the slot and then takes one on the new list. A
// null acl stops after the first step, which is how the clear functions empty a slot. The slot
// must be a field of the same zone, since that zone's lock is what guards it.
void setacl(dns_zone_t *zone, dns_acl_t **slot, dns_acl_t *acl) {
  qel::lock_guard g(zone->lock);
  if (*slot != nullptr) dns_acl_detach(slot);
  if (acl != nullptr) dns_acl_attach(acl, slot);
}

// The last reference is gone: nobody else reaches the zone.
void free_zone(dns_zone_t *zone) QEL_NO_THREAD_SAFETY_ANALYSIS {
  // Runs without the zone lock: the reference count has reached zero, so no other holder can race
  // with these steps. The references the zone holds on other objects are given back one by one,
  // and the zone's own memory goes last.
  dns__keyzone_free(zone);
  if (zone->db != nullptr) dns_db_detach(&zone->db);
  // Readers pin a zone's database only while the zone is theirs to reach.
  if (dns_db_t *pub = zone->pubdb.exchange(nullptr); pub != nullptr) dns_db_detach(&pub);
  // The loop walks the addresses of the fields, not their values, so that the detach works on the
  // zone's own pointer. An ACL field added to the zone has to be added here too, or its reference
  // leaks.
  for (dns_acl_t **a : {&zone->notify_acl, &zone->query_acl, &zone->queryon_acl, &zone->xfr_acl, &zone->update_acl,
                        &zone->forward_acl})
    if (*a != nullptr) dns_acl_detach(a);
  if (zone->ssutable != nullptr) dns_ssutable_detach(&zone->ssutable);
  if (zone->requeststats != nullptr) qel_stats_detach(&zone->requeststats);
  if (zone->zonestats != nullptr) qel_stats_detach(&zone->zonestats);
  if (zone->view != nullptr) dns_view_weakdetach(&zone->view);
  dns__zone_freesigning(zone);
  // Clearing the magic before the memory goes back makes DNS_ZONE_VALID fail on a stale pointer
  // for as long as the memory is not reused.
  zone->magic = 0;
  // The zone was allocated from its own memory context and holds a reference to it, so both are
  // released in one step. Nothing may touch the zone after this.
  qel_mem_deleteanddetach(zone);
}

}  // namespace

// ---- life cycle ----

qel_result_t dns_zone_create(qel_mem_t *mctx, dns_zone_t **zonep) {
  // The caller's pointer must start out null, so that a reference it still holds is not
  // overwritten. It is written only on success and stays null when memory runs out.
  REQUIRE(zonep != nullptr && *zonep == nullptr);
  dns_zone_t *zone = nullptr;
  // Running out of memory can show up as an exception or as a null result. Both become
  // QEL_R_NOMEMORY, so no exception from here reaches the caller.
  try {
    zone = qel_mem_new<dns_zone_t>(mctx);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  if (zone == nullptr) return QEL_R_NOMEMORY;
  // The zone keeps its own reference to the memory context, so the context outlasts the zone even
  // if the creator lets go of it first.
  qel_mem_attach(mctx, &zone->mctx);
  // origin points at storage inside the zone itself, so a zone must not be copied or moved as
  // plain bytes: the copy would point into the old object.
  zone->origin = dns_fixedname_initname(&zone->origin_fn);
  // Until configured, every source is its family's wildcard address.
  qel_sockaddr_any(&zone->notifysrc4);
  qel_sockaddr_any6(&zone->notifysrc6);
  qel_sockaddr_any(&zone->xfrsource4);
  qel_sockaddr_any6(&zone->xfrsource6);
  qel_sockaddr_any(&zone->altxfrsource4);
  qel_sockaddr_any6(&zone->altxfrsource6);
  // Set after the fields above are ready, because from here on DNS_ZONE_VALID accepts the zone.
  zone->magic = DNS_ZONE_MAGIC;
  *zonep = zone;
  return QEL_R_SUCCESS;
}

// Takes an external reference, which raises both counters: refs keeps the memory alive, erefs
// keeps the zone in service. It must be given back with dns_zone_detach; the internal detach would
// leave erefs one too high and the zone would not shut down.
void dns_zone_attach(dns_zone_t *source, dns_zone_t **target) {
  REQUIRE(DNS_ZONE_VALID(source));
  REQUIRE(target != nullptr && *target == nullptr);
  source->refs.fetch_add(1);
  source->erefs.fetch_add(1);
  *target = source;
}

// Takes an internal reference: the memory stays valid, but the zone may still be shut down while
// it is held. Pair it with dns_zone_idetach.
void dns_zone_iattach(dns_zone_t *source, dns_zone_t **target) {
  REQUIRE(DNS_ZONE_VALID(source));
  REQUIRE(target != nullptr && *target == nullptr);
  source->refs.fetch_add(1);
  *target = source;
}

// Gives back an internal reference and clears the caller's pointer. erefs is not touched, so this
// can free the zone but does not start a shutdown.
void dns_zone_idetach(dns_zone_t **zonep) {
  REQUIRE(zonep != nullptr && DNS_ZONE_VALID(*zonep));
  dns_zone_t *zone = *zonep;
  *zonep = nullptr;
  // fetch_sub returns the value from before the subtraction, so 1 means this was the last
  // reference.
  if (zone->refs.fetch_sub(1) == 1) free_zone(zone);
}

// Gives back an external reference. With refs 2 and erefs 1, erefs drops to 0 and the zone shuts
// down, then refs drops to 1 and the memory stays until the remaining internal holder calls
// dns_zone_idetach.
void dns_zone_detach(dns_zone_t **zonep) {
  REQUIRE(zonep != nullptr && DNS_ZONE_VALID(*zonep));
  dns_zone_t *zone = *zonep;
  *zonep = nullptr;
  unsigned int before = zone->erefs.fetch_sub(1);
  // The counter is unsigned, so one detach too many would wrap around to a huge value. Checking
  // the old value stops the program at that point instead.
  INSIST(before > 0);
  // Shutdown comes before refs is lowered. The reference being given back still pins the zone, so
  // the internal references dropped during shutdown cannot free it while it is in use.
  if (before == 1) dns__zone_shutdown(zone);
  if (zone->refs.fetch_sub(1) == 1) free_zone(zone);
}

// Takes the zone out of service: marks it as exiting, stops its maintenance and key work, undoes
// an inline-signing pair and leaves the zone manager. The caller must hold a reference for the
// whole call, because breaking the pair drops one on this zone.
void dns__zone_shutdown(dns_zone_t *zone) {
  dns_zone_t *raw = nullptr, *secure = nullptr;
  dns_zonemgr_t *zmgr = nullptr;
  {
    // The pair pointers are moved into locals under the lock, so their references now belong to
    // this call and a second shutdown would find null. The detaching waits until the lock is
    // released, since it can lock the partner, run its shutdown or free it.
    qel::lock_guard g(zone->lock);
    zone->exiting = true;
    raw = zone->raw;
    zone->raw = nullptr;
    secure = zone->secure;
    zone->secure = nullptr;
    zmgr = zone->zmgr;
  }
  dns__zone_stopmaint(zone);
  dns__keyzone_shutdown(zone);
  // Break the inline pair: each side held a reference to the other.
  if (raw != nullptr) {
    dns_zone_t *back = nullptr;
    {
      // Only the partner's lock is held here, not both. The pointer is compared first because the
      // partner may have cleared it already; whoever clears it is the one to drop its reference,
      // so it is dropped once.
      qel::lock_guard g(raw->lock);
      if (raw->secure == zone) {
        back = raw->secure;
        raw->secure = nullptr;
      }
    }
    if (back != nullptr) dns_zone_idetach(&back);
    // The signed zone held its raw zone through an external reference, so this may be the last one
    // and shut the raw zone down as well. That nested shutdown finds raw->secure already cleared
    // and does not come back to this zone.
    dns_zone_detach(&raw);
  }
  if (secure != nullptr) {
    dns_zone_t *back = nullptr;
    {
      qel::lock_guard g(secure->lock);
      if (secure->raw == zone) {
        back = secure->raw;
        secure->raw = nullptr;
      }
    }
    if (back != nullptr) dns_zone_idetach(&back);
    // The raw zone's pointer to its signed zone was an internal reference, so dropping it does not
    // shut the signed zone down.
    dns_zone_idetach(&secure);
  }
  if (zmgr != nullptr) dns__zonemgr_unmanage(zmgr, zone);
}

// ---- inline-signing pairs ----

qel_result_t dns_zone_link(dns_zone_t *zone, dns_zone_t *raw) {
  // Pairs a signed zone with its raw zone. If both start with refs 1 and erefs 1, the raw zone
  // ends with 2 and 2, the signed zone with 2 and 1. The signed zone's erefs stays as it was so
  // that its last external detach still triggers the shutdown that breaks the cycle.
  REQUIRE(DNS_ZONE_VALID(zone) && DNS_ZONE_VALID(raw) && zone != raw);
  {
    // Both locks are held together, so that no thread holding either one sees a pair linked from
    // one side only.
    qel::scoped_lock g(zone->lock, raw->lock);
    // A zone can be in one pair at a time. This test comes before any counter changes, so a
    // refused call leaves both zones as they were.
    if (zone->raw != nullptr || raw->secure != nullptr) return QEL_R_EXISTS;
    // The signed zone keeps the raw zone in service (an external reference);
    // the raw zone only points back.
    raw->refs.fetch_add(1);
    raw->erefs.fetch_add(1);
    zone->raw = raw;
    zone->refs.fetch_add(1);
    raw->secure = zone;
  }
  // Called after both locks are released, with the pair already complete.
  dns__zone_inlinelinked(zone, raw);
  return QEL_R_SUCCESS;
}

// Hands out an external reference to the raw zone, to be given back with dns_zone_detach. For a
// zone without a raw side the target stays null, so callers have to test it.
void dns_zone_getraw(dns_zone_t *zone, dns_zone_t **raw) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(raw != nullptr && *raw == nullptr);
  qel::lock_guard g(zone->lock);
  // Attaching under the lock keeps a shutdown from taking the pointer away between the test and
  // the attach. The attach itself only changes atomic counters and takes no lock.
  if (zone->raw != nullptr) dns_zone_attach(zone->raw, raw);
}

// ---- identity and logging ----

void dns_zone_name(dns_zone_t *zone, char *buf, std::size_t length) {
  // Writes origin/class, followed by /view for a named view, for instance example.com/IN/internal.
  // The two built-in view names are left out. The function takes no lock itself.
  REQUIRE(DNS_ZONE_VALID(zone));
  // With at least one byte of room snprintf terminates the text, cutting it if needed; a length of
  // zero would leave the buffer without a terminator.
  REQUIRE(buf != nullptr && length > 0);
  // This text stays in place until dns_zone_setorigin has succeeded, so a zone can be logged
  // before it is configured.
  char origin[DNS_NAME_FORMATSIZE] = "<UNKNOWN>";
  if (zone->have_origin) dns_name_format(zone->origin, origin, sizeof(origin));
  char cls[32];
  dns_rdataclass_format(zone->rdclass, cls, sizeof(cls));
  const char *vname = zone->view != nullptr ? zone->view->name : nullptr;
  if (vname != nullptr && std::strcmp(vname, "_default") != 0 && std::strcmp(vname, "_tarn") != 0)
    std::snprintf(buf, length, "%s/%s/%s", origin, cls, vname);
  else
    std::snprintf(buf, length, "%s/%s", origin, cls);
}

static void zone_vlog(dns_zone_t *zone, qel_logcategory_t *category, int level, const char *fmt, va_list ap) {
  // Asks the logger first, so that a message nobody wants costs no formatting. It also makes
  // logging a no-op before a log context exists.
  if (dns_lctx == nullptr || !qel_log_wouldlog(dns_lctx, level)) return;
  char msg[4096];
  // Longer messages are cut to 4095 characters plus the terminator. ap is used up by this call and
  // must not be read again; the public wrappers own its va_start and va_end.
  std::vsnprintf(msg, sizeof(msg), fmt, ap);
  char name[1056];
  dns_zone_name(zone, name, sizeof(name));
  qel_log_write(dns_lctx, category, DNS_LOGMODULE_ZONE, level, "zone %s: %s", name, msg);
}

void dns_zone_log(dns_zone_t *zone, int level, const char *fmt, ...) {
  REQUIRE(DNS_ZONE_VALID(zone));
  va_list ap;
  va_start(ap, fmt);
  zone_vlog(zone, DNS_LOGCATEGORY_ZONELOAD, level, fmt, ap);
  va_end(ap);
}

void dns_zone_logc(dns_zone_t *zone, qel_logcategory_t *category, int level, const char *fmt, ...) {
  REQUIRE(DNS_ZONE_VALID(zone));
  va_list ap;
  va_start(ap, fmt);
  // A null category falls back to the one dns_zone_log uses.
  zone_vlog(zone, category != nullptr ? category : DNS_LOGCATEGORY_ZONELOAD, level, fmt, ap);
  va_end(ap);
}

// ---- actions ----

void dns_zone_forcereload(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  // A master zone, and a redirect zone without a master list, are loaded locally. Other zones,
  // including a redirect zone that does have masters, are fetched again by a forced transfer.
  if (zone->type == dns_zone_master || (zone->type == dns_zone_redirect && zone->masters.empty())) {
    bool reloaded = false;
    (void)dns__zone_load(zone, true, &reloaded);
    // The load result is dropped, so the caller does not learn here whether the reload worked.
    return;
  }
  dns__zone_forcexfer(zone);
}


// ---- checks on one record ----

qel_result_t dns_zone_checknames(dns_zone_t *zone, const dns_name_t *name, dns_rdata_t *rdata) {
  // Checks the owner name first and then the names inside the record data. In warning mode both
  // checks can log and the result is still success; in fail mode the first bad name ends the call
  // with its own error code.
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(name != nullptr && rdata != nullptr);
  // The options are read once, so the two flags tested below come from the same moment even if
  // another thread changes them.
  unsigned int opts = zone->options.load();
  if ((opts & DNS_ZONEOPT_CHECKNAMES) == 0) return QEL_R_SUCCESS;
  bool fail = (opts & DNS_ZONEOPT_CHECKNAMESFAIL) != 0;
  int level = fail ? QEL_LOG_ERROR : QEL_LOG_WARNING;
  char owner[DNS_NAME_FORMATSIZE], type[32];
  dns_name_format(name, owner, sizeof(owner));
  dns_rdatatype_format(rdata->type, type, sizeof(type));
  if (!dns_rdata_checkowner(name, rdata->rdclass, rdata->type, true)) {
    // The owner is passed twice because it is both the record being reported and the name at
    // fault. The second check below passes the offending name from the data instead.
    dns_zone_log(zone, level, kNotHostName, owner, type, owner);
    if (fail) return DNS_R_BADOWNERNAME;
  }
  dns_fixedname_t fb;
  // bad needs storage of its own, since the check writes the offending name into it.
  dns_name_t *bad = dns_fixedname_initname(&fb);
  if (!dns_rdata_checknames(rdata, name, bad)) {
    char badtext[DNS_NAME_FORMATSIZE];
    dns_name_format(bad, badtext, sizeof(badtext));
    dns_zone_log(zone, level, kNotHostName, owner, type, badtext);
    if (fail) return DNS_R_BADNAME;
  }
  return QEL_R_SUCCESS;
}

// ---- getters ----

qel_result_t dns_zone_getdb(dns_zone_t *zone, dns_db_t **dbp) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(dbp != nullptr && *dbp == nullptr);
  qel::lock_guard g(zone->lock);
  if (zone->db == nullptr) return DNS_R_NOTLOADED;
  // The attach has to happen under the lock: once it is released, another thread may replace the
  // zone's database and drop its reference.
  dns_db_attach(zone->db, dbp);
  return QEL_R_SUCCESS;
}

bool dns_zone_isloaded(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  qel::lock_guard g(zone->lock);
  return zone->db != nullptr;
}

dns_name_t *dns_zone_getorigin(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  // This points into the zone, not to a copy. It is valid while the caller holds a reference, and
  // dns_zone_setorigin rewrites the name in place. Before an origin is set it is not null but an
  // initialised name.
  return zone->origin;
}
dns_rdataclass_t dns_zone_getclass(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return zone->rdclass;
}
dns_zonetype_t dns_zone_gettype(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return zone->type;
}
const char *dns_zone_getfile(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  // The text belongs to the zone and can become invalid as soon as the file is set again, so copy
  // it to keep it.
  return zone->have_file ? zone->file.c_str() : nullptr;
}
dns_masterformat_t dns_zone_getfileformat(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return zone->format;
}
dns_view_t *dns_zone_getview(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  // No reference is taken for the caller; the zone's own weak reference is the only one behind
  // this pointer.
  return zone->view;
}
bool dns_zone_getadded(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return zone->added;
}

// Returns the database type and its arguments as a null-terminated argv array. Pointers and text
// share one block from mctx, so the caller frees the array alone and not the single strings.
qel_result_t dns_zone_getdbtype(dns_zone_t *zone, char ***argv, qel_mem_t *mctx) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(argv != nullptr && *argv == nullptr);
  std::size_t n = zone->dbtype.size();
  // One extra pointer makes room for the closing null, and each word below adds its length plus a
  // terminator. For the words rbt and 64 with 8-byte pointers that is 3 * 8 + 4 + 3 = 31 bytes.
  std::size_t size = (n + 1) * sizeof(char *);
  for (const auto &w : zone->dbtype) size += w.size() + 1;
  char **base = static_cast<char **>(qel_mem_allocate(mctx, size));
  if (base == nullptr) return QEL_R_NOMEMORY;
  // The text starts right after the n + 1 pointers. The pointers come first so that they get the
  // alignment of the block, while characters can follow at any offset.
  char *text = reinterpret_cast<char *>(base + n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    // The length plus one copies the terminator too, and text then moves on by the same amount to
    // the next free byte.
    std::memcpy(text, zone->dbtype[i].c_str(), zone->dbtype[i].size() + 1);
    base[i] = text;
    text += zone->dbtype[i].size() + 1;
  }
  base[n] = nullptr;
  *argv = base;
  return QEL_R_SUCCESS;
}

const char *dns_zone_getjournal(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  // A journal name set explicitly wins over the one derived from the zone file. With neither there
  // is no journal and the result is null.
  if (zone->have_journal) return zone->journal.c_str();
  if (zone->have_file) return zone->filejournal.c_str();
  return nullptr;
}
std::int32_t dns_zone_getjournalsize(dns_zone_t *zone) { return zone->journalsize; }
unsigned int dns_zone_getserialupdatemethod(dns_zone_t *zone) { return zone->serialupdatemethod; }
std::uint32_t dns_zone_getsigvalidityinterval(dns_zone_t *zone) { return zone->sigvalidity; }
std::uint32_t dns_zone_getsigresigninginterval(dns_zone_t *zone) { return zone->sigresign; }
qel_mem_t *dns_zone_getmctx(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return zone->mctx;
}
std::uint32_t dns_zone_getmaxxfrout(dns_zone_t *zone) { return zone->maxxfrout; }
std::uint32_t dns_zone_getidleout(dns_zone_t *zone) { return zone->idleout; }
std::uint32_t dns_zone_getmaxxfrin(dns_zone_t *zone) { return zone->maxxfrin; }
std::uint32_t dns_zone_getidlein(dns_zone_t *zone) { return zone->idlein; }
bool dns_zone_getzeronosoattl(dns_zone_t *zone) { return zone->zeronosoattl; }
unsigned int dns_zone_getprivatetype(dns_zone_t *zone) { return zone->privatetype; }
// This and the three address getters below return pointers into the zone, so a later setter
// changes what the caller sees through them.
qel_sockaddr_t *dns_zone_getnotifysrc4(dns_zone_t *zone) { return &zone->notifysrc4; }
qel_sockaddr_t *dns_zone_getnotifysrc6(dns_zone_t *zone) { return &zone->notifysrc6; }
qel_sockaddr_t *dns_zone_getxfrsource4(dns_zone_t *zone) { return &zone->xfrsource4; }
qel_sockaddr_t *dns_zone_getxfrsource6(dns_zone_t *zone) { return &zone->xfrsource6; }
unsigned int dns_zone_getkeyopts(dns_zone_t *zone) { return zone->keyopts.load(); }
unsigned int dns_zone_getoptions(dns_zone_t *zone) { return zone->options.load(); }

bool dns_zone_getupdatedisabled(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  qel::lock_guard g(zone->lock);
  // frozen only says that updates are suspended; the update ACL and policy table stay in place, so
  // lifting it restores the earlier behaviour.
  return zone->frozen;
}

static bool acl_canmatch(const dns_acl_t *acl) {
  // A list that matches nothing positively (empty, or only negations of
  // "any") cannot admit an update.
  if (acl == nullptr || acl->length == 0) return false;
  // The cast is needed because dns_acl_isnone takes a pointer to non-const.
  if (dns_acl_isnone(const_cast<dns_acl_t *>(acl))) return false;
  return true;
}

// Tells whether the zone's content can change by means other than editing its file. The order of
// the tests matters: freezing is looked at only for master zones without a raw side, so a frozen
// signed zone of an inline pair still counts as dynamic.
bool dns_zone_isdynamic(dns_zone_t *zone, bool ignore_freeze) {
  REQUIRE(DNS_ZONE_VALID(zone));
  if (zone->type == dns_zone_slave || zone->type == dns_zone_stub || zone->type == dns_zone_key) return true;
  qel::lock_guard g(zone->lock);
  if (zone->raw != nullptr) return true;
  if (zone->type != dns_zone_master) return false;
  // A frozen master with a usable update ACL gives false here, but true when ignore_freeze is set.
  if (!ignore_freeze && zone->frozen) return false;
  // An update ACL counts only if it can admit somebody, whereas a policy table counts by merely
  // being set.
  if (acl_canmatch(zone->update_acl) || zone->ssutable != nullptr) return true;
  // Without updates from clients, automatic key handling is enough to make a master dynamic, and
  // either of the two bits will do.
  return (zone->keyopts.load() & (DNS_ZONEKEY_ALLOW | DNS_ZONEKEY_MAINTAIN)) != 0;
}

void dns_zone_gettask(dns_zone_t *zone, qel_task_t **target) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(target != nullptr && *target == nullptr);
  qel::lock_guard g(zone->lock);
  // Without a task the target stays null, so the caller must test it before use.
  if (zone->task != nullptr) qel_task_attach(zone->task, target);
}

// The ACL getters lend the zone's pointer without a reference or the lock. A later set or clear
// drops the zone's reference, after which the borrowed pointer may dangle.
dns_acl_t *dns_zone_getqueryacl(dns_zone_t *zone) { return zone->query_acl; }
dns_acl_t *dns_zone_getqueryonacl(dns_zone_t *zone) { return zone->queryon_acl; }
dns_acl_t *dns_zone_getxfracl(dns_zone_t *zone) { return zone->xfr_acl; }
dns_acl_t *dns_zone_getforwardacl(dns_zone_t *zone) { return zone->forward_acl; }
dns_acl_t *dns_zone_getnotifyacl(dns_zone_t *zone) { return zone->notify_acl; }
dns_acl_t *dns_zone_getupdateacl(dns_zone_t *zone) { return zone->update_acl; }

void dns_zone_getssutable(dns_zone_t *zone, dns_ssutable_t **table) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(table != nullptr && *table == nullptr);
  qel::lock_guard g(zone->lock);
  // Unlike the ACL getters this gives the caller a reference of its own, taken under the lock. The
  // target stays null when no table is set.
  if (zone->ssutable != nullptr) dns_ssutable_attach(zone->ssutable, table);
}

qel_stats_t *dns_zone_getrequeststats(dns_zone_t *zone) { return zone->requeststats; }
unsigned int dns_zone_getstatlevel(dns_zone_t *zone) { return zone->statlevel; }

// Reads the serial from the database and falls back to the one stored in the zone. DNS_R_NOTLOADED
// means there is no database, QEL_R_NOTFOUND that neither source has a serial.
qel_result_t dns_zone_getserial2(dns_zone_t *zone, std::uint32_t *serialp) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(serialp != nullptr);
  dns_db_t *db = nullptr;
  {
    qel::lock_guard g(zone->lock);
    if (zone->db == nullptr) return DNS_R_NOTLOADED;
    // With its own reference the call can query the database after letting go of the zone lock,
    // even if the zone switches to another database meanwhile.
    dns_db_attach(zone->db, &db);
  }
  // The current version's serial: updates change it after the load.
  qel_result_t r = dns_db_getsoaserial(db, nullptr, serialp);
  dns_db_detach(&db);
  if (r == QEL_R_SUCCESS) return r;
  // The lock is taken again because have_serial and serial have to be read as a pair.
  qel::lock_guard g(zone->lock);
  if (!zone->have_serial) return QEL_R_NOTFOUND;
  *serialp = zone->serial;
  return QEL_R_SUCCESS;
}

std::uint32_t dns_zone_getserial(dns_zone_t *zone) {
  std::uint32_t s = 0;
  // Zero stands for failure but is also a valid serial. Callers that must tell the two apart use
  // dns_zone_getserial2.
  if (dns_zone_getserial2(zone, &s) != QEL_R_SUCCESS) return 0;
  return s;
}

dns_zonemgr_t *dns_zone_getmgr(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return zone->zmgr;
}

// ---- setters ----

void dns_zone_setclass(dns_zone_t *zone, dns_rdataclass_t rdclass) {
  REQUIRE(DNS_ZONE_VALID(zone));
  zone->rdclass = rdclass;
}
void dns_zone_settype(dns_zone_t *zone, dns_zonetype_t type) {
  REQUIRE(DNS_ZONE_VALID(zone));
  zone->type = type;
}

qel_result_t dns_zone_setorigin(dns_zone_t *zone, const dns_name_t *origin) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(origin != nullptr);
  qel::lock_guard g(zone->lock);
  // The storage is set up afresh before the copy, so nothing of the former name is left behind.
  zone->origin = dns_fixedname_initname(&zone->origin_fn);
  qel_result_t r = dns_name_copy(origin, zone->origin, nullptr);
  // If the copy fails the zone counts as having no origin, and dns_zone_name shows its placeholder
  // again.
  zone->have_origin = r == QEL_R_SUCCESS;
  return r;
}

void dns_zone_setview(dns_zone_t *zone, dns_view_t *view) {
  REQUIRE(DNS_ZONE_VALID(zone));
  qel::lock_guard g(zone->lock);
  // Setting the same view again leaves the reference untouched rather than dropping and retaking
  // it.
  if (zone->view == view) return;
  if (zone->view != nullptr) dns_view_weakdetach(&zone->view);
  // Only a weak reference is held, so it has to be released with the weak detach, as the line
  // above and free_zone do.
  if (view != nullptr) dns_view_weakattach(view, &zone->view);
}

void dns_zone_setadded(dns_zone_t *zone, bool added) { zone->added = added; }
void dns_zone_setacache(dns_zone_t *zone, dns_acache_t *acache) { zone->acache = acache; }

qel_result_t dns_zone_setdbtype(dns_zone_t *zone, unsigned int dbargc, const char *const *dbargv) {
  REQUIRE(DNS_ZONE_VALID(zone));
  // At least one word is required, the database type itself; the others are its arguments.
  REQUIRE(dbargc >= 1 && dbargv != nullptr);
  try {
    std::vector<std::string> words;
    // The new list is built before the lock is taken, so an allocation failure leaves the old
    // words in place. A null argument still gets an entry, which keeps the positions of the
    // others.
    for (unsigned int i = 0; i < dbargc; ++i) words.emplace_back(dbargv[i] != nullptr ? dbargv[i] : "");
    qel::lock_guard g(zone->lock);
    // The swap allocates nothing. The old words end up in the local vector, which was declared
    // before the guard and is therefore destroyed after the lock is released.
    zone->dbtype.swap(words);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  return QEL_R_SUCCESS;
}

qel_result_t dns_zone_setfile2(dns_zone_t *zone, const char *file, dns_masterformat_t format) {
  REQUIRE(DNS_ZONE_VALID(zone));
  try {
    qel::lock_guard g(zone->lock);
    // Compared before the fields are overwritten. The format is part of the comparison, so the
    // same path in another format counts as a different file.
    bool same = zone->have_file == (file != nullptr) && zone->file == (file != nullptr ? file : "") &&
                zone->format == format;
    zone->have_file = file != nullptr;
    zone->file = file != nullptr ? file : "";
    // The default journal name is derived here, so db.example gives db.example.jnl.
    // dns_zone_getjournal uses it unless a name was set explicitly.
    zone->filejournal = file != nullptr ? zone->file + ".jnl" : "";
    zone->format = format;
    // Another file is never up to date; the same one (a reload's
    // configuration) still is.
    if (!same) zone->stamps.clear();
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  return QEL_R_SUCCESS;
}

qel_result_t dns_zone_setfile(dns_zone_t *zone, const char *file) {
  return dns_zone_setfile2(zone, file, dns_masterformat_text);
}

qel_result_t dns_zone_setjournal(dns_zone_t *zone, const char *journal) {
  REQUIRE(DNS_ZONE_VALID(zone));
  try {
    // A null name turns the explicit setting off, and dns_zone_getjournal goes back to the name
    // derived from the zone file.
    zone->have_journal = journal != nullptr;
    zone->journal = journal != nullptr ? journal : "";
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  return QEL_R_SUCCESS;
}

void dns_zone_setjournalsize(dns_zone_t *zone, std::int32_t size) { zone->journalsize = size; }

void dns_zone_setrawdata(dns_zone_t *zone, const dns_masterrawheader_t *header) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(header != nullptr);
  // The three values come from one header and are stored under a single lock, so a reader holding
  // it does not see a mix of two headers.
  qel::lock_guard g(zone->lock);
  zone->rawflags = header->flags;
  zone->rawsourceserial = header->sourceserial;
  zone->rawfiles = header->lastxfrin;  // a signed copy's only "transfer" is from its raw zone
}

void dns_zone_setoption(dns_zone_t *zone, unsigned int option, bool value) {
  // option is a bit mask and may name several options at once. The atomic or and and change just
  // those bits, so two threads setting different options do not undo each other without needing
  // the lock.
  REQUIRE(DNS_ZONE_VALID(zone));
  if (value)
    zone->options.fetch_or(option);
  else
    zone->options.fetch_and(~option);
}

void dns_zone_setkeyopt(dns_zone_t *zone, unsigned int keyopt, bool value) {
  REQUIRE(DNS_ZONE_VALID(zone));
  if (value)
    zone->keyopts.fetch_or(keyopt);
  else
    zone->keyopts.fetch_and(~keyopt);
}

void dns_zone_setcheckns(dns_zone_t *zone, dns_checknsfunc_t checkns) { zone->checkns = checkns; }
void dns_zone_setcheckmx(dns_zone_t *zone, dns_checkmxfunc_t checkmx) { zone->checkmx = checkmx; }
void dns_zone_setchecksrv(dns_zone_t *zone, dns_checksrvfunc_t checksrv) { zone->checksrv = checksrv; }
void dns_zone_setdialup(dns_zone_t *zone, unsigned int dialup) {
  // Accepts 0 to 5; anything larger is a caller error and stops at the assertion.
  REQUIRE(dialup <= 5);
  zone->dialup = dialup;
}
unsigned int dns_zone_getdialup(dns_zone_t *zone) { return zone->dialup; }
void dns_zone_setnotifytype(dns_zone_t *zone, unsigned int notifytype) {
  REQUIRE(notifytype <= 3);
  zone->notifytype = notifytype;
}
unsigned int dns_zone_getnotifytype(dns_zone_t *zone) { return zone->notifytype; }
void dns_zone_setnotifydelay(dns_zone_t *zone, std::uint32_t delay) { zone->notifydelay = delay; }
std::uint32_t dns_zone_getnotifydelay(dns_zone_t *zone) { return zone->notifydelay; }

// Fills two parallel lists in which keys[i] belongs to addrs[i], with an empty entry for an
// address without a key. Given two addresses and key names for the second only, keys has two
// entries and the first is empty. When keynames is not null it must hold at least count pointers.
static qel_result_t copy_addrs(std::vector<qel_sockaddr_t> &addrs, std::vector<std::string> &keys,
                               const qel_sockaddr_t *src, dns_name_t **keynames, std::uint32_t count) {
  try {
    // A null source yields an empty list whatever count says, which is how a caller clears the
    // addresses.
    std::vector<qel_sockaddr_t> a(src, src + (src != nullptr ? count : 0));
    std::vector<std::string> k;
    for (std::uint32_t i = 0; i < a.size(); ++i) {
      if (keynames != nullptr && keynames[i] != nullptr) {
        char buf[DNS_NAME_FORMATSIZE];
        dns_name_format(keynames[i], buf, sizeof(buf));
        k.emplace_back(buf);
      } else {
        k.emplace_back();
      }
    }
    // Both lists are complete before either is swapped in. An allocation failure above therefore
    // leaves the old addresses and keys matching each other.
    addrs.swap(a);
    keys.swap(k);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  return QEL_R_SUCCESS;
}

qel_result_t dns_zone_setalsonotify(dns_zone_t *zone, const qel_sockaddr_t *notify, std::uint32_t count) {
  return dns_zone_setalsonotifywithkeys(zone, notify, nullptr, count);
}
qel_result_t dns_zone_setalsonotifywithkeys(dns_zone_t *zone, const qel_sockaddr_t *notify, dns_name_t **keynames,
                                            std::uint32_t count) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return copy_addrs(zone->alsonotify, zone->alsonotifykeys, notify, keynames, count);
}
std::uint32_t dns_zone_getalsonotifycount(dns_zone_t *zone) { return (std::uint32_t)zone->alsonotify.size(); }
// The address is copied into the zone, so the caller's object may go away afterwards. The pointer
// is read without a test and must not be null.
void dns_zone_setnotifysrc4(dns_zone_t *zone, const qel_sockaddr_t *src) { zone->notifysrc4 = *src; }
void dns_zone_setnotifysrc6(dns_zone_t *zone, const qel_sockaddr_t *src) { zone->notifysrc6 = *src; }
void dns_zone_setisself(dns_zone_t *zone, dns_isselffunc_t isself, void *arg) {
  zone->isself = isself;
  zone->isselfarg = arg;
}
// For a redirect zone the list also decides what dns_zone_forcereload does: empty means a local
// load, otherwise a transfer.
qel_result_t dns_zone_setmasters(dns_zone_t *zone, const qel_sockaddr_t *masters, std::uint32_t count) {
  return dns_zone_setmasterswithkeys(zone, masters, nullptr, count);
}
qel_result_t dns_zone_setmasterswithkeys(dns_zone_t *zone, const qel_sockaddr_t *masters, dns_name_t **keynames,
                                         std::uint32_t count) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return copy_addrs(zone->masters, zone->masterkeys, masters, keynames, count);
}
std::uint32_t dns_zone_getmasterscount(dns_zone_t *zone) { return (std::uint32_t)zone->masters.size(); }
void dns_zone_setmaxxfrin(dns_zone_t *zone, std::uint32_t v) { zone->maxxfrin = v; }
void dns_zone_setidlein(dns_zone_t *zone, std::uint32_t v) { zone->idlein = v; }
void dns_zone_setmaxxfrout(dns_zone_t *zone, std::uint32_t v) { zone->maxxfrout = v; }
void dns_zone_setidleout(dns_zone_t *zone, std::uint32_t v) { zone->idleout = v; }
void dns_zone_setmaxrefreshtime(dns_zone_t *zone, std::uint32_t v) { zone->maxrefresh = v; }
void dns_zone_setminrefreshtime(dns_zone_t *zone, std::uint32_t v) { zone->minrefresh = v; }
void dns_zone_setmaxretrytime(dns_zone_t *zone, std::uint32_t v) { zone->maxretry = v; }
void dns_zone_setminretrytime(dns_zone_t *zone, std::uint32_t v) { zone->minretry = v; }
// This and the three source setters below copy the address and have no failing path, so the result
// is QEL_R_SUCCESS each time.
qel_result_t dns_zone_setxfrsource4(dns_zone_t *zone, const qel_sockaddr_t *s) {
  zone->xfrsource4 = *s;
  return QEL_R_SUCCESS;
}
qel_result_t dns_zone_setxfrsource6(dns_zone_t *zone, const qel_sockaddr_t *s) {
  zone->xfrsource6 = *s;
  return QEL_R_SUCCESS;
}
qel_result_t dns_zone_setaltxfrsource4(dns_zone_t *zone, const qel_sockaddr_t *s) {
  zone->altxfrsource4 = *s;
  return QEL_R_SUCCESS;
}
qel_result_t dns_zone_setaltxfrsource6(dns_zone_t *zone, const qel_sockaddr_t *s) {
  zone->altxfrsource6 = *s;
  return QEL_R_SUCCESS;
}
void dns_zone_setrequestixfr(dns_zone_t *zone, bool flag) { zone->requestixfr = flag; }
void dns_zone_setzeronosoattl(dns_zone_t *zone, bool state) { zone->zeronosoattl = state; }
void dns_zone_setserialupdatemethod(dns_zone_t *zone, unsigned int method) {
  REQUIRE(method <= 1);
  zone->serialupdatemethod = method;
}
void dns_zone_setsigvalidityinterval(dns_zone_t *zone, std::uint32_t v) { zone->sigvalidity = v; }
void dns_zone_setsigresigninginterval(dns_zone_t *zone, std::uint32_t v) { zone->sigresign = v; }
qel_result_t dns_zone_setkeydirectory(dns_zone_t *zone, const char *directory) {
  try {
    zone->keydirectory = directory != nullptr ? directory : "";
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  return QEL_R_SUCCESS;
}
const char *dns_zone_getkeydirectory(dns_zone_t *zone) {
  // An empty directory is reported as null, so callers have one value to test for no directory
  // set.
  return zone->keydirectory.empty() ? nullptr : zone->keydirectory.c_str();
}
void dns_zone_setsignatures(dns_zone_t *zone, std::uint32_t v) { zone->signatures = v; }
void dns_zone_setnodes(dns_zone_t *zone, std::uint32_t v) { zone->nodes = v; }
void dns_zone_setprivatetype(dns_zone_t *zone, unsigned int type) { zone->privatetype = type; }
void dns_zone_setrefreshkeyinterval(dns_zone_t *zone, std::uint32_t v) { zone->refreshkeyinterval = v; }
void dns_zone_setstatlevel(dns_zone_t *zone, unsigned int level) {
  REQUIRE(level <= 2);
  zone->statlevel = level;
}

// Swaps a counter set in the same way setacl swaps a list: old reference out, new one in, all
// under the zone lock. Null just empties the slot, and free_zone releases whatever is left.
static void setstats(dns_zone_t *zone, qel_stats_t **slot, qel_stats_t *stats) {
  qel::lock_guard g(zone->lock);
  if (*slot != nullptr) qel_stats_detach(slot);
  if (stats != nullptr) qel_stats_attach(stats, slot);
}
void dns_zone_setrequeststats(dns_zone_t *zone, qel_stats_t *stats) { setstats(zone, &zone->requeststats, stats); }
void dns_zone_setstats(dns_zone_t *zone, qel_stats_t *stats) { setstats(zone, &zone->zonestats, stats); }

// Suspends or resumes updates. dns_zone_isdynamic sees the flag under the same lock and, unless
// told to ignore it, reports a frozen plain master as not dynamic.
void dns_zone_setupdatedisabled(dns_zone_t *zone, bool state) {
  REQUIRE(DNS_ZONE_VALID(zone));
  qel::lock_guard g(zone->lock);
  zone->frozen = state;
}

void dns_zone_setssutable(dns_zone_t *zone, dns_ssutable_t *table) {
  REQUIRE(DNS_ZONE_VALID(zone));
  qel::lock_guard g(zone->lock);
  if (zone->ssutable != nullptr) dns_ssutable_detach(&zone->ssutable);
  // The zone takes its own reference, so the caller keeps the one it had and still has to release
  // it. A null table removes the policy.
  if (table != nullptr) dns_ssutable_attach(table, &zone->ssutable);
}

// In each set function below the caller keeps its own reference to the list. Passing null has the
// same effect as the matching clear function.
void dns_zone_setnotifyacl(dns_zone_t *zone, dns_acl_t *acl) { setacl(zone, &zone->notify_acl, acl); }
void dns_zone_clearnotifyacl(dns_zone_t *zone) { setacl(zone, &zone->notify_acl, nullptr); }
void dns_zone_setqueryacl(dns_zone_t *zone, dns_acl_t *acl) { setacl(zone, &zone->query_acl, acl); }
void dns_zone_clearqueryacl(dns_zone_t *zone) { setacl(zone, &zone->query_acl, nullptr); }
void dns_zone_setqueryonacl(dns_zone_t *zone, dns_acl_t *acl) { setacl(zone, &zone->queryon_acl, acl); }
void dns_zone_clearqueryonacl(dns_zone_t *zone) { setacl(zone, &zone->queryon_acl, nullptr); }
void dns_zone_setxfracl(dns_zone_t *zone, dns_acl_t *acl) { setacl(zone, &zone->xfr_acl, acl); }
void dns_zone_clearxfracl(dns_zone_t *zone) { setacl(zone, &zone->xfr_acl, nullptr); }
// This list also feeds dns_zone_isdynamic, so setting or clearing it can change whether a master
// zone counts as dynamic.
void dns_zone_setupdateacl(dns_zone_t *zone, dns_acl_t *acl) { setacl(zone, &zone->update_acl, acl); }
void dns_zone_clearupdateacl(dns_zone_t *zone) { setacl(zone, &zone->update_acl, nullptr); }
void dns_zone_setforwardacl(dns_zone_t *zone, dns_acl_t *acl) { setacl(zone, &zone->forward_acl, acl); }
void dns_zone_clearforwardacl(dns_zone_t *zone) { setacl(zone, &zone->forward_acl, nullptr); }

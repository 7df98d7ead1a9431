// Inline signing: the served zone of a pair is a signed copy of its raw
// zone. Every change of the raw zone (a load, a transfer, an update) reaches
// the copy on the signed zone's task as the difference between the raw
// version and the copy's unsigned records; the difference is applied,
// signed, chained and journalled there, with the copy's own serial, and the
// copy's file records the raw serial it came from.
//
// The copy leaves out the raw zone's RRSIG, NSEC, NSEC3, NSEC3PARAM and
// private-type records (its signer makes its own), and keeps the key
// directory's DNSKEYs next to the raw ones.
#include <dns/db.h>
#include <dns/diff.h>
#include <dns/journal.h>
#include <dns/log.h>
#include <dns/masterdump.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dns/update.h>
#include <qel/file.h>
#include <qel/serial.h>
#include <qel/task.h>

#include <new>
#include <string>
#include <vector>

#include "zone_p.h"

namespace {

// User-visible texts of this module.
constexpr const char *kSynced = "signed serial %u follows raw serial %u";
constexpr const char *kSyncFailed = "signing the raw zone's changes failed: %s";

// Records of the raw zone the copy makes itself.
bool signertype(dns_zone_t *zone, dns_rdatatype_t type) {
  return type == dns_rdatatype_rrsig || type == dns_rdatatype_nsec || type == dns_rdatatype_nsec3 ||
         type == dns_rdatatype_nsec3param || type == dns_zone_getprivatetype(zone);
}

// The apex set of type at ver: its data and TTL; false when there is none.
bool apexset(dns_db_t *db, dns_dbversion_t *ver, dns_rdatatype_t type, std::vector<std::vector<unsigned char>> *data,
             dns_ttl_t *ttl) {
  dns_dbnode_t *node = nullptr;
  if (dns_db_getoriginnode(db, &node) != QEL_R_SUCCESS) return false;
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  bool found = dns_db_findrdataset(db, node, ver, type, 0, 0, &set, nullptr) == QEL_R_SUCCESS;
  if (found) {
    *ttl = set.ttl;
    for (qel_result_t r = dns_rdataset_first(&set); r == QEL_R_SUCCESS; r = dns_rdataset_next(&set)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(&set, &rd);
      data->emplace_back(rd.data, rd.data + rd.length);
    }
    dns_rdataset_disassociate(&set);
  }
  dns_db_detachnode(db, &node);
  return found && !data->empty();
}

void signlog(void *, dns_zone_t *zone, int level, const char *message) {
  dns_zone_logc(zone, DNS_LOGCATEGORY_DNSSEC, level, "%s", message);
}

qel_result_t writejournal(dns_zone_t *zone, dns_diff_t *txn) {
  std::string journal = dns__zone_journalpath(zone);
  if (journal.empty()) return QEL_R_SUCCESS;
  dns_journal_t *j = nullptr;
  qel_result_t r = dns_journal_open(zone->mctx, journal.c_str(), DNS_JOURNAL_CREATE, &j);
  if (r == QEL_R_SUCCESS) r = dns_journal_write_transaction(j, txn);
  if (j != nullptr) dns_journal_destroy(&j);
  return r;
}

struct syncer {
  dns_zone_t *zone;  // the signed zone
  dns_db_t *rdb = nullptr, *sdb = nullptr;
  dns_dbversion_t *rver = nullptr, *sver = nullptr;
  bool fresh = false;  // the copy is being built for the first time
  dns_diff_t all, changes;

  explicit syncer(dns_zone_t *z) : zone(z) {
    dns_diff_init(z->mctx, &all);
    dns_diff_init(z->mctx, &changes);
  }
  ~syncer() {
    dns_diff_clear(&all);
    dns_diff_clear(&changes);
    if (sver != nullptr) dns_db_closeversion(sdb, &sver, false);
    if (rver != nullptr) dns_db_closeversion(rdb, &rver, false);
    if (sdb != nullptr) dns_db_detach(&sdb);
    if (rdb != nullptr) dns_db_detach(&rdb);
  }

  // The unsigned changes that turn the copy into the raw version, apart
  // from the SOA: the key directory's DNSKEYs stay, raw ones are added.
  qel_result_t unsignedchanges() {
    qel_result_t r = dns_db_diff(zone->mctx, sdb, sver, rdb, rver, &all);
    if (r != QEL_R_SUCCESS) return r;
    std::vector<std::vector<unsigned char>> keys;
    dns_ttl_t keyttl = 0;
    (void)apexset(sdb, sver, dns_rdatatype_dnskey, &keys, &keyttl);
    while (dns_difftuple_t *t = all.tuples.head) {
      dns_diff_unlink(&all, t);
      dns_rdatatype_t type = t->rdata.type;
      bool keep = type != dns_rdatatype_soa && !signertype(zone, type);
      if (keep && type == dns_rdatatype_dnskey && dns_name_equal(&t->name, zone->origin)) {
        std::vector<unsigned char> d(t->rdata.data, t->rdata.data + t->rdata.length);
        bool present = false;
        for (const auto &k : keys) present = present || k == d;
        keep = t->op == DNS_DIFFOP_ADD && !present;
      }
      if (keep)
        dns_diff_append(&changes, &t);
      else
        dns_difftuple_free(&t);
    }
    return QEL_R_SUCCESS;
  }

  // The copy's SOA: the raw one with the copy's serial by the rule. *any
  // tells whether the SOA (or the raw serial it follows) changed.
  qel_result_t soachange(std::uint32_t *rawserial, std::uint32_t *newserial, bool *any) {
    std::vector<std::vector<unsigned char>> rsoa, ssoa;
    dns_ttl_t rttl = 0, sttl = 0;
    if (!apexset(rdb, rver, dns_rdatatype_soa, &rsoa, &rttl)) return DNS_R_BADZONE;
    bool have = apexset(sdb, sver, dns_rdatatype_soa, &ssoa, &sttl);
    dns_rdata_t rsd = DNS_RDATA_INIT;
    qel_region_t reg{rsoa[0].data(), (unsigned int)rsoa[0].size()};
    dns_rdata_fromregion(&rsd, zone->rdclass, dns_rdatatype_soa, &reg);
    *rawserial = dns_soa_getserial(&rsd);
    std::uint32_t signedserial = 0;
    dns_rdata_t ssd = DNS_RDATA_INIT;
    if (have) {
      qel_region_t sreg{ssoa[0].data(), (unsigned int)ssoa[0].size()};
      dns_rdata_fromregion(&ssd, zone->rdclass, dns_rdatatype_soa, &sreg);
      signedserial = dns_soa_getserial(&ssd);
    }
    std::uint32_t from = 0;
    bool fromset = false;
    {
      std::lock_guard<std::mutex> g(zone->lock);
      fromset = (zone->rawflags & DNS_MASTERRAW_SOURCESERIALSET) != 0;
      from = zone->rawsourceserial;
    }
    // The same SOA but for the serial, and the raw serial already followed.
    bool same = false;
    if (have && rttl == sttl && rsoa[0].size() == ssoa[0].size()) {
      std::vector<unsigned char> a = rsoa[0], b = ssoa[0];
      dns_rdata_t ra = DNS_RDATA_INIT, rb = DNS_RDATA_INIT;
      qel_region_t ga{a.data(), (unsigned int)a.size()}, gb{b.data(), (unsigned int)b.size()};
      dns_rdata_fromregion(&ra, zone->rdclass, dns_rdatatype_soa, &ga);
      dns_rdata_fromregion(&rb, zone->rdclass, dns_rdatatype_soa, &gb);
      dns_soa_setserial(0, &ra);
      dns_soa_setserial(0, &rb);
      same = a == b && fromset && from == *rawserial;
    }
    *any = !same;
    if (same && changes.tuples.head == nullptr) return QEL_R_SUCCESS;
    *any = true;
    *newserial = have ? dns__zone_inlineserial(*rawserial, signedserial, zone->serialupdatemethod) : *rawserial;
    dns_difftuple_t *t = nullptr;
    qel_result_t r = QEL_R_SUCCESS;
    if (have) {
      r = dns_difftuple_create(zone->mctx, DNS_DIFFOP_DEL, zone->origin, sttl, &ssd, &t);
      if (r != QEL_R_SUCCESS) return r;
      dns_diff_append(&changes, &t);
    }
    std::vector<unsigned char> nsoa = rsoa[0];
    dns_rdata_t nsd = DNS_RDATA_INIT;
    qel_region_t nreg{nsoa.data(), (unsigned int)nsoa.size()};
    dns_rdata_fromregion(&nsd, zone->rdclass, dns_rdatatype_soa, &nreg);
    dns_soa_setserial(*newserial, &nsd);
    r = dns_difftuple_create(zone->mctx, DNS_DIFFOP_ADD, zone->origin, rttl, &nsd, &t);
    if (r != QEL_R_SUCCESS) return r;
    dns_diff_append(&changes, &t);
    return QEL_R_SUCCESS;
  }

  qel_result_t run() {
    dns_zone_t *raw = nullptr;
    {
      std::lock_guard<std::mutex> g(zone->lock);
      if (zone->exiting || zone->raw == nullptr) return QEL_R_SUCCESS;
      dns_zone_iattach(zone->raw, &raw);
    }
    qel_result_t r = dns_zone_getdb(raw, &rdb);
    dns_zone_idetach(&raw);
    if (r != QEL_R_SUCCESS) return QEL_R_SUCCESS;  // nothing to follow yet
    if (dns_zone_getdb(zone, &sdb) != QEL_R_SUCCESS) {
      fresh = true;
      r = dns_db_create(zone->mctx, "rbt", zone->origin, dns_dbtype_zone, zone->rdclass, 0, nullptr, &sdb);
      if (r != QEL_R_SUCCESS) return r;
    }
    dns_db_currentversion(rdb, &rver);
    r = dns_db_newversion(sdb, &sver);
    if (r != QEL_R_SUCCESS) return r;
    r = unsignedchanges();
    std::uint32_t rawserial = 0, newserial = 0;
    bool any = false;
    if (r == QEL_R_SUCCESS) r = soachange(&rawserial, &newserial, &any);
    if (r != QEL_R_SUCCESS || !any) return r;
    r = dns_diff_apply(&changes, sdb, sver);
    if (r != QEL_R_SUCCESS) return r;
    // A new copy is signed by the passes that follow its rekey.
    if (!fresh) {
      dns_update_log_t log{signlog, nullptr};
      r = dns_update_signatures(&log, zone, sdb, nullptr, sver, &changes, zone->sigvalidity);
      if (r != QEL_R_SUCCESS) return r;
    }
    std::string journal = dns__zone_journalpath(zone);
    if (fresh) {
      // A journal left from an earlier copy does not continue this one.
      if (!journal.empty() && qel_file_exists(journal.c_str())) (void)qel_file_remove(journal.c_str());
    } else {
      r = writejournal(zone, &changes);
      if (r != QEL_R_SUCCESS) return r;
    }
    dns_db_closeversion(sdb, &sver, true);
    {
      std::lock_guard<std::mutex> g(zone->lock);
      zone->rawflags |= DNS_MASTERRAW_SOURCESERIALSET;
      zone->rawsourceserial = rawserial;
    }
    dns_zone_logc(zone, DNS_LOGCATEGORY_DNSSEC, QEL_LOG_INFO, kSynced, newserial, rawserial);
    if (fresh) {
      r = dns_zone_replacedb(zone, sdb, false);
      if (r != QEL_R_SUCCESS) return r;
      dns_zone_rekey(zone, false);
    } else {
      dns_zone_notify(zone);
    }
    // Written at once, so that the file's source serial matches its data.
    r = dns_zone_dump(zone);
    if (r != QEL_R_SUCCESS) dns_zone_markdirty(zone);
    return QEL_R_SUCCESS;
  }
};

void sync(dns_zone_t *zone) {
  {
    std::lock_guard<std::mutex> g(zone->lock);
    zone->inlinequeued = false;
  }
  qel_result_t r;
  try {
    syncer s(zone);
    r = s.run();
  } catch (const std::bad_alloc &) {
    r = QEL_R_NOMEMORY;
  }
  if (r != QEL_R_SUCCESS) dns_zone_logc(zone, DNS_LOGCATEGORY_DNSSEC, QEL_LOG_ERROR, kSyncFailed, qel_result_totext(r));
}

void sync_action(qel_task_t *, qel_event_t *event) {
  auto *zone = static_cast<dns_zone_t *>(event->ev_arg);
  qel_event_free(&event);
  sync(zone);
  dns_zone_idetach(&zone);
}

// The signed zone brings its copy up to date on its task (at once when it
// has none); requests that come while one is queued join it.
void queuesync(dns_zone_t *zone) {
  dns_zone_t *ref = nullptr;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    if (zone->exiting || zone->inlinequeued) return;
    if (zone->task != nullptr) {
      dns_zone_iattach(zone, &ref);
      qel_event_t *ev =
          qel_event_allocate(zone->mctx, zone, QEL_EVENTCLASS(16) + 6, sync_action, ref, sizeof(qel_event_t));
      if (ev == nullptr) {
        dns_zone_idetach(&ref);  // never the last: the caller holds one
        return;
      }
      zone->inlinequeued = true;
      qel_task_send(zone->task, &ev);
      return;
    }
  }
  sync(zone);
}

}  // namespace

std::uint32_t dns__zone_inlineserial(std::uint32_t rawserial, std::uint32_t signedserial, unsigned int method) {
  if (qel_serial_gt(rawserial, signedserial)) return rawserial;
  return dns_update_soaserial(signedserial, method == 1 ? dns_updatemethod_unixtime : dns_updatemethod_increment);
}

void dns__zone_inlinelinked(dns_zone_t *zone, dns_zone_t *raw) {
  // The raw zone loads, transfers and keeps its timers under the signed
  // zone's manager.
  dns_zonemgr_t *zmgr = nullptr;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    zmgr = zone->zmgr;
  }
  bool managed;
  {
    std::lock_guard<std::mutex> g(raw->lock);
    managed = raw->zmgr != nullptr;
  }
  if (zmgr != nullptr && !managed) (void)dns_zonemgr_managezone(zmgr, raw);
}

void dns__zone_inlinechanged(dns_zone_t *raw) {
  dns_zone_t *secure = nullptr;
  {
    std::lock_guard<std::mutex> g(raw->lock);
    if (raw->secure != nullptr) dns_zone_iattach(raw->secure, &secure);
  }
  if (secure == nullptr) return;
  queuesync(secure);
  dns_zone_idetach(&secure);
}

qel_result_t dns__zone_inlineload(dns_zone_t *zone, bool force, qel_result_t own) {
  dns_zone_t *raw = nullptr;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    if (zone->raw != nullptr) dns_zone_iattach(zone->raw, &raw);
  }
  if (raw == nullptr) return own;
  if (own != QEL_R_SUCCESS && own != DNS_R_UPTODATE) {
    dns_zone_idetach(&raw);
    return own;
  }
  bool reloaded = false;
  qel_result_t r = dns__zone_load(raw, force, &reloaded);
  dns_zone_idetach(&raw);
  if (r == DNS_R_UPTODATE && own == DNS_R_UPTODATE) return own;
  // The copy catches up with whatever the raw zone now holds, and the keys
  // are read again (later the signing passes read them on their own).
  queuesync(zone);
  dns_zone_rekey(zone, false);
  return r == DNS_R_UPTODATE ? own : r;
}

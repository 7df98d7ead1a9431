// Inline signing: the served zone of a pair is a signed copy of its raw
// zone. Every change of the raw zone (a load, a transfer, an update) reaches
// the copy on the signed zone's task: the raw journal's transactions since
// the raw serial the copy came from, or, when the journal cannot tell, the
// difference between the raw version and the copy's unsigned records. The
// change is applied, signed, chained and journalled there, with the copy's
// own serial, and the copy's file records the raw serial it came from.
//
// The copy leaves out the raw zone's RRSIG, NSEC, NSEC3, NSEC3PARAM and
// private-type records (its signer makes its own), and keeps the key
// directory's DNSKEYs next to the raw ones: a DNSKEY deleted from the raw
// data leaves the copy, with its signatures, unless the key directory still
// publishes it. An NSEC3PARAM added to or deleted from the raw data asks the
// copy's signer to build or remove that chain.
#include <dns/db.h>
#include <dns/diff.h>
#include <dns/dnssec.h>
#include <dns/dnsseckey.h>
#include <dns/journal.h>
#include <dns/log.h>
#include <dns/masterdump.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dns/update.h>
#include <dst/dst.h>
#include <qel/buffer.h>
#include <qel/file.h>
#include <qel/serial.h>
#include <qel/task.h>
#include <qel/thread_annotations.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "zone_p.h"

namespace {

// User-visible texts of this module.
constexpr const char *kSynced = "signed serial %u follows raw serial %u";
constexpr const char *kSyncFailed = "signing the raw zone's changes failed: %s";
constexpr const char *kChainFailed = "NSEC3PARAM of the raw zone ignored: %s";
constexpr const char *kSettleFailed = "NSEC3 request of the raw zone failed: %s";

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

// Whether a record of the copy is there (name, type and datum).
bool present(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name, const dns_rdata_t *rd) {
  dns_dbnode_t *node = nullptr;
  if (dns_db_findnode(db, name, false, &node) != QEL_R_SUCCESS) return false;
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  bool found = false;
  if (dns_db_findrdataset(db, node, ver, rd->type, 0, 0, &set, nullptr) == QEL_R_SUCCESS) {
    for (qel_result_t r = dns_rdataset_first(&set); r == QEL_R_SUCCESS && !found; r = dns_rdataset_next(&set)) {
      dns_rdata_t cur = DNS_RDATA_INIT;
      dns_rdataset_current(&set, &cur);
      found = dns_rdata_compare(&cur, rd) == 0;
    }
    dns_rdataset_disassociate(&set);
  }
  dns_db_detachnode(db, &node);
  return found;
}

// A digest of the files the raw zone loaded (name, time, size, inode);
// 0 when it did not load from files.
std::uint32_t filesof(dns_zone_t *raw) {
  std::uint32_t h = 2166136261u;
  auto mix = [&](const void *p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<const unsigned char *>(p)[i]) * 16777619u;
  };
  qel::lock_guard g(raw->lock);
  if (raw->stamps.empty()) return 0;
  for (const zone_filestamp &f : raw->stamps) {
    mix(f.path.data(), f.path.size());
    std::int64_t v[] = {f.exists, (std::int64_t)f.mtime.tv_sec, f.mtime.tv_nsec, (std::int64_t)f.size,
                        (std::int64_t)f.ino, (std::int64_t)f.dev};
    mix(v, sizeof(v));
  }
  return h != 0 ? h : 1;
}

struct syncer {
  dns_zone_t *zone;  // the signed zone
  dns_zone_t *raw = nullptr;
  dns_db_t *rdb = nullptr, *sdb = nullptr;
  dns_dbversion_t *rver = nullptr, *sver = nullptr;
  bool fresh = false;  // the copy is being built for the first time
  dns_diff_t changes;  // applied to sver: the transaction of the copy
  std::vector<std::vector<unsigned char>> keys;  // the copy's DNSKEY data
  std::vector<std::vector<unsigned char>> dirkeys;  // the key directory's published DNSKEY data
  bool dirread = false;
  struct keychange {
    unsigned int alg, tag;
    bool remove;
  };
  std::vector<keychange> keychanges;  // zone keys the copy took or lost
  struct chainchange {
    std::vector<unsigned char> param;
    bool remove;
  };
  std::vector<chainchange> chainchanges;  // NSEC3PARAM added to or deleted from the raw data

  explicit syncer(dns_zone_t *z) : zone(z) { dns_diff_init(z->mctx, &changes); }
  ~syncer() {
    dns_diff_clear(&changes);
    if (sver != nullptr) dns_db_closeversion(sdb, &sver, false);
    if (rver != nullptr) dns_db_closeversion(rdb, &rver, false);
    if (sdb != nullptr) dns_db_detach(&sdb);
    if (rdb != nullptr) dns_db_detach(&rdb);
    if (raw != nullptr) dns_zone_idetach(&raw);
  }

  // The DNSKEY data of the keys that the key directory's timing publishes.
  const std::vector<std::vector<unsigned char>> &directory() {
    if (dirread) return dirkeys;
    dirread = true;
    dns_dnsseckeylist_t list;
    dns_dnsseckeylist_init(&list);
    if (dns_dnssec_findmatchingkeys(zone->origin, dns_zone_getkeydirectory(zone), zone->mctx, &list) == QEL_R_SUCCESS)
      for (dns_dnsseckey_t *e = list.head; e != nullptr; e = e->link.next) {
        if (e->key == nullptr || !(e->hint_publish || e->force_publish)) continue;
        unsigned char kbuf[4096];
        qel_buffer_t kb;
        qel_buffer_init(&kb, kbuf, sizeof(kbuf));
        if (dst_key_todns(e->key, &kb) == QEL_R_SUCCESS) dirkeys.emplace_back(kbuf, kbuf + qel_buffer_usedlength(&kb));
      }
    dns_dnsseckeylist_clear(&list, zone->mctx);
    return dirkeys;
  }

  // What of a raw change the copy takes: not the SOA (the copy has its own)
  // nor what the signer makes. Raw DNSKEYs come and go, but a key the key
  // directory publishes stays.
  bool takes(const dns_difftuple_t *t) {
    dns_rdatatype_t type = t->rdata.type;
    if (type == dns_rdatatype_soa || signertype(zone, type)) return false;
    if (type != dns_rdatatype_dnskey || !dns_name_equal(&t->name, zone->origin)) return true;
    std::vector<unsigned char> d(t->rdata.data, t->rdata.data + t->rdata.length);
    bool have = false;
    for (const auto &k : keys) have = have || k == d;
    if (t->op == DNS_DIFFOP_ADD) return !have;
    if (!have) return false;
    for (const auto &k : directory())
      if (k == d) return false;
    return true;
  }

  // A DNSKEY that the copy took or lost: its signatures follow once the
  // change is in. An NSEC3PARAM of the raw data: the chain it names; only
  // the raw zone's own changes remove one (a comparison cannot tell a chain
  // made by command from one the raw data dropped).
  void note(const dns_difftuple_t *t, bool checked) {
    if (!dns_name_equal(&t->name, zone->origin)) return;
    const dns_rdata_t &rd = t->rdata;
    bool remove = t->op == DNS_DIFFOP_DEL;
    if (rd.type == dns_rdatatype_nsec3param && (checked || !remove)) {
      chainchanges.push_back({std::vector<unsigned char>(rd.data, rd.data + rd.length), remove});
    } else if (rd.type == dns_rdatatype_dnskey && rd.length >= 4 && (rd.data[0] & 0x01) != 0) {
      qel_region_t reg{rd.data, rd.length};
      keychanges.push_back({rd.data[3], dst_region_computeid(&reg, rd.data[3]), remove});
    }
  }

  // The tuples of part that the copy takes applied to it and kept in the
  // transaction; with `checked`, only those that change it (a journal may
  // repeat what the copy already has).
  qel_result_t take(dns_diff_t *part, bool checked) {
    dns_diff_t kept;
    dns_diff_init(zone->mctx, &kept);
    while (dns_difftuple_t *t = part->tuples.head) {
      dns_diff_unlink(part, t);
      if (t->rdata.type == dns_rdatatype_nsec3param) note(t, checked);
      bool keep = takes(t);
      if (keep && checked) keep = present(sdb, sver, &t->name, &t->rdata) == (t->op == DNS_DIFFOP_DEL);
      if (keep && t->rdata.type == dns_rdatatype_dnskey && dns_name_equal(&t->name, zone->origin)) {
        note(t, checked);
        std::vector<unsigned char> d(t->rdata.data, t->rdata.data + t->rdata.length);
        if (t->op == DNS_DIFFOP_ADD)
          keys.push_back(std::move(d));
        else
          keys.erase(std::remove(keys.begin(), keys.end(), d), keys.end());
      }
      if (keep)
        dns_diff_append(&kept, &t);
      else
        dns_difftuple_free(&t);
    }
    qel_result_t r = dns_diff_apply(&kept, sdb, sver);
    // A record that comes and goes again within the replayed journal
    // leaves no trace in the copy's transaction.
    while (dns_difftuple_t *t = kept.tuples.head) {
      dns_diff_unlink(&kept, t);
      dns_diff_appendminimal(&changes, &t);
    }
    return r;
  }

  // The whole raw version compared with the copy.
  qel_result_t compare() {
    dns_diff_t all;
    dns_diff_init(zone->mctx, &all);
    qel_result_t r = dns_db_diff(zone->mctx, sdb, sver, rdb, rver, &all);
    if (r == QEL_R_SUCCESS) r = take(&all, false);
    dns_diff_clear(&all);
    return r;
  }

  // The raw journal's transactions from serial `from` to `to`, part by
  // part (the deletions, then the additions, of each).
  qel_result_t replay(std::uint32_t from, std::uint32_t to) {
    std::string path = dns__zone_journalpath(raw);
    if (path.empty()) return QEL_R_NOTFOUND;
    dns_journal_t *j = nullptr;
    qel_result_t r = dns_journal_open(zone->mctx, path.c_str(), 0, &j);
    if (r == QEL_R_SUCCESS) r = dns_journal_iter_init(j, from, to);
    dns_diff_t part;
    dns_diff_init(zone->mctx, &part);
    unsigned int soas = 0;
    for (r = r == QEL_R_SUCCESS ? dns_journal_first_rr(j) : r; r == QEL_R_SUCCESS; r = dns_journal_next_rr(j)) {
      dns_name_t *name = nullptr;
      std::uint32_t ttl = 0;
      dns_rdata_t *rd = nullptr;
      dns_journal_current_rr(j, &name, &ttl, &rd);
      if (rd->type == dns_rdatatype_soa) {
        r = take(&part, true);
        ++soas;
        if (r != QEL_R_SUCCESS) break;
        continue;
      }
      dns_difftuple_t *t = nullptr;
      r = dns_difftuple_create(zone->mctx, soas % 2 == 1 ? DNS_DIFFOP_DEL : DNS_DIFFOP_ADD, name, ttl, rd, &t);
      if (r != QEL_R_SUCCESS) break;
      dns_diff_append(&part, &t);
    }
    if (r == QEL_R_NOMORE) r = take(&part, true);
    dns_diff_clear(&part);
    if (j != nullptr) dns_journal_destroy(&j);
    return r;
  }

  // The copy's SOA: the raw one with the copy's serial by the rule. *any
  // tells whether the copy changes at all.
  qel_result_t soachange(std::uint32_t rawserial, bool followed, std::uint32_t *newserial, bool *any) {
    std::vector<std::vector<unsigned char>> rsoa, ssoa;
    dns_ttl_t rttl = 0, sttl = 0;
    if (!apexset(rdb, rver, dns_rdatatype_soa, &rsoa, &rttl)) return DNS_R_BADZONE;
    bool have = apexset(sdb, sver, dns_rdatatype_soa, &ssoa, &sttl);
    // The same SOA but for the serial, whose raw serial was followed already.
    bool same = false;
    if (have && followed && rttl == sttl && rsoa[0].size() == ssoa[0].size()) {
      std::vector<unsigned char> a = rsoa[0], b = ssoa[0];
      dns_rdata_t ra = DNS_RDATA_INIT, rb = DNS_RDATA_INIT;
      qel_region_t ga{a.data(), (unsigned int)a.size()}, gb{b.data(), (unsigned int)b.size()};
      dns_rdata_fromregion(&ra, zone->rdclass, dns_rdatatype_soa, &ga);
      dns_rdata_fromregion(&rb, zone->rdclass, dns_rdatatype_soa, &gb);
      dns_soa_setserial(0, &ra);
      dns_soa_setserial(0, &rb);
      same = a == b;
    }
    *any = !same || changes.tuples.head != nullptr;
    if (!*any) return QEL_R_SUCCESS;
    dns_diff_t soa;
    dns_diff_init(zone->mctx, &soa);
    dns_difftuple_t *t = nullptr;
    qel_result_t r = QEL_R_SUCCESS;
    *newserial = rawserial;
    if (have) {
      dns_rdata_t ssd = DNS_RDATA_INIT;
      qel_region_t sreg{ssoa[0].data(), (unsigned int)ssoa[0].size()};
      dns_rdata_fromregion(&ssd, zone->rdclass, dns_rdatatype_soa, &sreg);
      *newserial = dns__zone_inlineserial(rawserial, dns_soa_getserial(&ssd), zone->serialupdatemethod);
      r = dns_difftuple_create(zone->mctx, DNS_DIFFOP_DEL, zone->origin, sttl, &ssd, &t);
      if (r == QEL_R_SUCCESS) dns_diff_append(&soa, &t);
    }
    dns_rdata_t nsd = DNS_RDATA_INIT;
    qel_region_t nreg{rsoa[0].data(), (unsigned int)rsoa[0].size()};
    dns_rdata_fromregion(&nsd, zone->rdclass, dns_rdatatype_soa, &nreg);
    dns_soa_setserial(*newserial, &nsd);
    if (r == QEL_R_SUCCESS) r = dns_difftuple_create(zone->mctx, DNS_DIFFOP_ADD, zone->origin, rttl, &nsd, &t);
    if (r == QEL_R_SUCCESS) {
      dns_diff_append(&soa, &t);
      r = dns_diff_apply(&soa, sdb, sver);
    }
    while (dns_difftuple_t *x = soa.tuples.head) {
      dns_diff_unlink(&soa, x);
      dns_diff_append(&changes, &x);
    }
    return r;
  }

  // Whether the raw zone loaded other files than those the copy last
  // followed: an edit may keep the serial. A slave's file holds only what
  // it transferred.
  bool rawfileschanged(std::uint32_t files) {
    if (dns_zone_gettype(raw) == dns_zone_slave) return false;
    std::uint32_t recorded;
    {
      qel::lock_guard g(zone->lock);
      recorded = zone->rawfiles;
    }
    return files == 0 || files != recorded;
  }

  // The signing work that the committed change asks for: the signatures of
  // keys that left go; keys that came are found by a rekey (only those with
  // their private part sign); NSEC3 chains are built or removed.
  void followup() {
    bool added = false;
    for (const keychange &k : keychanges) {
      if (!k.remove) {
        added = true;
        continue;
      }
      qel_result_t r = dns_zone_signwithkey(zone, (dns_secalg_t)k.alg, (std::uint16_t)k.tag, true);
      if (r != QEL_R_SUCCESS) dns_zone_logc(zone, DNS_LOGCATEGORY_DNSSEC, QEL_LOG_ERROR, kSyncFailed, qel_result_totext(r));
    }
    if (added && !fresh) dns_zone_rekey(zone, false);
    for (chainchange &c : chainchanges) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      qel_region_t reg{c.param.data(), (unsigned int)c.param.size()};
      dns_rdata_fromregion(&rd, zone->rdclass, dns_rdatatype_nsec3param, &reg);
      qel_result_t r = dns__zone_nsec3request(zone, &rd, c.remove);
      if (r != QEL_R_SUCCESS) dns_zone_logc(zone, DNS_LOGCATEGORY_DNSSEC, QEL_LOG_ERROR, kChainFailed, qel_result_totext(r));
    }
  }

  qel_result_t run() {
    {
      qel::lock_guard g(zone->lock);
      if (zone->exiting || zone->raw == nullptr) return QEL_R_SUCCESS;
      dns_zone_iattach(zone->raw, &raw);
    }
    if (dns_zone_getdb(raw, &rdb) != QEL_R_SUCCESS) return QEL_R_SUCCESS;  // nothing to follow yet
    qel_result_t r;
    if (dns_zone_getdb(zone, &sdb) != QEL_R_SUCCESS) {
      fresh = true;
      r = dns_db_create(zone->mctx, "rbt", zone->origin, dns_dbtype_zone, zone->rdclass, 0, nullptr, &sdb);
      if (r != QEL_R_SUCCESS) return r;
    }
    dns_db_currentversion(rdb, &rver);
    std::uint32_t rawserial = 0, from = 0, newserial = 0;
    r = dns_db_getsoaserial(rdb, rver, &rawserial);
    if (r != QEL_R_SUCCESS) return r;
    bool fromset;
    {
      qel::lock_guard g(zone->lock);
      fromset = (zone->rawflags & DNS_MASTERRAW_SOURCESERIALSET) != 0;
      from = zone->rawsourceserial;
    }
    bool followed = !fresh && fromset && from == rawserial;
    bool started = false;  // the copy as loaded from its file, not yet compared
    {
      qel::lock_guard g(zone->lock);
      started = !fresh && !zone->inlinefollowed;
    }
    r = dns_db_newversion(sdb, &sver);
    if (r != QEL_R_SUCCESS) return r;
    dns_ttl_t keyttl = 0;
    (void)apexset(sdb, sver, dns_rdatatype_dnskey, &keys, &keyttl);
    // The raw journal says what changed since the serial the copy came
    // from; without it (or with the same serial: an edit that kept it) the
    // whole zone is compared. At start the same serial says the copy is up
    // to date, unless the raw zone's files changed since it last followed them.
    r = QEL_R_NOTFOUND;
    std::uint32_t files = filesof(raw);
    if (followed && started && !rawfileschanged(files)) r = QEL_R_SUCCESS;
    if (!fresh && fromset && !followed) {
      r = replay(from, rawserial);
      if (r != QEL_R_SUCCESS) {
        dns_db_closeversion(sdb, &sver, false);
        dns_diff_clear(&changes);
        r = dns_db_newversion(sdb, &sver);
        if (r != QEL_R_SUCCESS) return r;
        r = QEL_R_NOTFOUND;
      }
    }
    if (r != QEL_R_SUCCESS) r = compare();
    bool any = false;
    if (r == QEL_R_SUCCESS) r = soachange(rawserial, followed, &newserial, &any);
    if (r == QEL_R_SUCCESS) {
      qel::lock_guard g(zone->lock);
      zone->inlinefollowed = true;
      zone->rawfiles = files;
    }
    if (r != QEL_R_SUCCESS || !any) return r;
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
      r = dns__zone_writejournal(zone, &changes);
      if (r != QEL_R_SUCCESS) return r;
    }
    dns_db_closeversion(sdb, &sver, true);
    {
      qel::lock_guard g(zone->lock);
      zone->rawflags |= DNS_MASTERRAW_SOURCESERIALSET;
      zone->rawsourceserial = rawserial;
    }
    dns_zone_logc(zone, DNS_LOGCATEGORY_DNSSEC, QEL_LOG_INFO, kSynced, newserial, rawserial);
    if (fresh) {
      r = dns_zone_replacedb(zone, sdb, false);
      if (r != QEL_R_SUCCESS) return r;
    } else {
      dns_zone_notify(zone);
    }
    followup();
    if (fresh) dns_zone_rekey(zone, false);
    // Written at once, so that the file's source serial matches its data.
    r = dns_zone_dump(zone);
    if (r != QEL_R_SUCCESS) dns_zone_markdirty(zone);
    return QEL_R_SUCCESS;
  }
};

void sync(dns_zone_t *zone) {
  {
    qel::lock_guard g(zone->lock);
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
    qel::lock_guard g(zone->lock);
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

// The requests an update left in a raw zone (its private records: the raw
// zone signs nothing itself) go: those of NSEC3PARAM changes become the
// NSEC3PARAM records they ask for, in one journalled change with a raised
// serial, which the copy then follows like any other; the copy makes its
// own signing records of the DNSKEY changes.
qel_result_t settle(dns_zone_t *raw) {
  dns_db_t *db = nullptr;
  qel_result_t r = dns_zone_getdb(raw, &db);
  if (r != QEL_R_SUCCESS) return QEL_R_SUCCESS;  // nothing loaded: no requests
  dns_dbversion_t *ver = nullptr;
  r = dns_db_newversion(db, &ver);
  if (r != QEL_R_SUCCESS) {
    dns_db_detach(&db);
    return r;
  }
  dns_diff_t diff;
  dns_diff_init(raw->mctx, &diff);
  std::vector<std::vector<unsigned char>> priv, params;
  dns_ttl_t ttl = 0;
  dns_rdatatype_t ptype = (dns_rdatatype_t)dns_zone_getprivatetype(raw);
  (void)apexset(db, ver, ptype, &priv, &ttl);
  (void)apexset(db, ver, dns_rdatatype_nsec3param, &params, &ttl);
  auto change = [&](dns_diffop_t op, dns_rdatatype_t type, std::vector<unsigned char> data, dns_ttl_t t) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    qel_region_t reg{data.data(), (unsigned int)data.size()};
    dns_rdata_fromregion(&rd, raw->rdclass, type, &reg);
    dns_difftuple_t *tuple = nullptr;
    qel_result_t cr = dns_difftuple_create(raw->mctx, op, raw->origin, t, &rd, &tuple);
    if (cr == QEL_R_SUCCESS) dns_diff_append(&diff, &tuple);
    return cr;
  };
  // Same hash, iterations and salt.
  auto samechain = [](const std::vector<unsigned char> &a, const std::vector<unsigned char> &b) {
    return a.size() == b.size() && a.size() >= 5 && a[0] == b[0] && std::equal(a.begin() + 2, a.end(), b.begin() + 2);
  };
  for (const auto &p : priv) {
    if (r != QEL_R_SUCCESS) break;
    if (p.size() == 5 && p[0] != 0) {  // signing with a key
      r = change(DNS_DIFFOP_DEL, ptype, p, 0);
      continue;
    }
    // 0, then the NSEC3PARAM datum with the request bits in its flags.
    if (p.size() < 6 || p[0] != 0 || p.size() != 6u + p[5]) continue;
    std::vector<unsigned char> param(p.begin() + 1, p.end());
    unsigned int flags = param[1];
    if ((flags & (DNS_NSEC3FLAG_CREATE | DNS_NSEC3FLAG_REMOVE)) == 0) continue;
    param[1] = flags & DNS_NSEC3FLAG_OPTOUT;
    r = change(DNS_DIFFOP_DEL, ptype, p, 0);
    for (auto it = params.begin(); r == QEL_R_SUCCESS && it != params.end();) {
      if (!samechain(*it, param)) {
        ++it;
        continue;
      }
      r = change(DNS_DIFFOP_DEL, dns_rdatatype_nsec3param, *it, ttl);
      it = params.erase(it);
    }
    if (r == QEL_R_SUCCESS && (flags & DNS_NSEC3FLAG_CREATE) != 0) {
      r = change(DNS_DIFFOP_ADD, dns_rdatatype_nsec3param, param, ttl);
      params.push_back(param);
    }
  }
  bool any = r == QEL_R_SUCCESS && diff.tuples.head != nullptr;
  if (any) {
    // The serial rises with the change.
    dns_diff_t soa;
    dns_diff_init(raw->mctx, &soa);
    r = dns_diff_apply(&diff, db, ver);
    if (r == QEL_R_SUCCESS) r = dns__zone_raiseserial(raw, db, ver, &soa);
    if (r == QEL_R_SUCCESS) r = dns_diff_apply(&soa, db, ver);
    while (dns_difftuple_t *x = soa.tuples.head) {
      dns_diff_unlink(&soa, x);
      dns_diff_append(&diff, &x);
    }
    if (r == QEL_R_SUCCESS) r = dns__zone_writejournal(raw, &diff);
  }
  dns_diff_clear(&diff);
  dns_db_closeversion(db, &ver, any && r == QEL_R_SUCCESS);
  dns_db_detach(&db);
  if (any && r == QEL_R_SUCCESS) {
    dns_zone_markdirty(raw);
    dns_zone_notify(raw);  // the copy follows
  }
  return r;
}

void settle_action(qel_task_t *, qel_event_t *event) {
  auto *raw = static_cast<dns_zone_t *>(event->ev_arg);
  qel_event_free(&event);
  qel_result_t r;
  try {
    r = settle(raw);
  } catch (const std::bad_alloc &) {
    r = QEL_R_NOMEMORY;
  }
  if (r != QEL_R_SUCCESS) dns_zone_logc(raw, DNS_LOGCATEGORY_DNSSEC, QEL_LOG_ERROR, kSettleFailed, qel_result_totext(r));
  dns_zone_idetach(&raw);
}

// The signed zone of a raw zone (an internal reference), or null.
dns_zone_t *secureof(dns_zone_t *raw) {
  dns_zone_t *secure = nullptr;
  qel::lock_guard g(raw->lock);
  if (raw->secure != nullptr) dns_zone_iattach(raw->secure, &secure);
  return secure;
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
    qel::lock_guard g(zone->lock);
    zmgr = zone->zmgr;
  }
  bool managed;
  {
    qel::lock_guard g(raw->lock);
    managed = raw->zmgr != nullptr;
  }
  if (zmgr != nullptr && !managed) (void)dns_zonemgr_managezone(zmgr, raw);
}

void dns__zone_inlinechanged(dns_zone_t *raw) {
  dns_zone_t *secure = secureof(raw);
  if (secure == nullptr) return;
  queuesync(secure);
  dns_zone_idetach(&secure);
}

void dns__zone_inlineexpired(dns_zone_t *raw) {
  dns_zone_t *secure = secureof(raw);
  if (secure == nullptr) return;
  // The file stays, as the raw zone's does.
  dns_zone_unload(secure);
  dns_zone_idetach(&secure);
}

qel_result_t dns__zone_inlineload(dns_zone_t *zone, bool force, qel_result_t own) {
  dns_zone_t *raw = nullptr;
  {
    qel::lock_guard g(zone->lock);
    if (zone->raw != nullptr) dns_zone_iattach(zone->raw, &raw);
  }
  if (raw == nullptr) return own;
  if (own != QEL_R_SUCCESS && own != DNS_R_UPTODATE) {
    dns_zone_idetach(&raw);
    return own;
  }
  bool reloaded = false;
  qel_result_t r = dns__zone_load(raw, force, &reloaded);
  // Requests an update left just before a restart are settled now.
  if (r == QEL_R_SUCCESS) (void)dns__zone_inlinesettle(raw);
  dns_zone_idetach(&raw);
  if (r == DNS_R_UPTODATE && own == DNS_R_UPTODATE) return own;
  // The copy catches up with whatever the raw zone now holds, and the keys
  // are read again (later the signing passes read them on their own).
  queuesync(zone);
  dns_zone_rekey(zone, false);
  return r == DNS_R_UPTODATE ? own : r;
}

qel_result_t dns__zone_inlinesettle(dns_zone_t *raw) {
  dns_zone_t *ref = nullptr;
  qel::lock_guard g(raw->lock);
  if (raw->exiting || raw->task == nullptr) return QEL_R_SHUTTINGDOWN;
  dns_zone_iattach(raw, &ref);
  qel_event_t *ev = qel_event_allocate(raw->mctx, raw, QEL_EVENTCLASS(16) + 7, settle_action, ref, sizeof(qel_event_t));
  if (ev == nullptr) {
    dns_zone_idetach(&ref);  // never the last: the caller holds one
    return QEL_R_NOMEMORY;
  }
  qel_task_send(raw->task, &ev);
  return QEL_R_SUCCESS;
}

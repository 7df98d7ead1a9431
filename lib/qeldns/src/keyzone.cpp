// The managed-keys zone: the key state of each managed trust point of a
// view, kept as KEYDATA records in the zone's database and its file, kept in
// step with the view's key table, and refreshed from the trust point's own
// DNSKEY set (RFC 5011). Refreshes run on the zone's task, loads and
// reloads in exclusive mode; kz->lock guards the state, which the secroots
// dump reads from the server's task.
#include "keyzone_p.h"
#include "zone_p.h"

#include <dns/dbiterator.h>
#include <dns/dnssec.h>
#include <dns/fixedname.h>
#include <dns/keytable.h>
#include <dns/log.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/secalg.h>
#include <dns/time.h>
#include <dns/view.h>
#include <qel/buffer.h>
#include <qel/file.h>
#include <qel/task.h>
#include <qel/thread_annotations.h>
#include <qel/timer.h>

#include <map>
#include <string>

namespace {

constexpr const char *kPending = "managed-keys: %s: new key %u/%s pending until %s";
constexpr const char *kTrusted = "managed-keys: %s: key %u/%s is now trusted";
constexpr const char *kMissing = "managed-keys: %s: key %u/%s is missing";
constexpr const char *kRevoked = "managed-keys: %s: key %u/%s revoked";
constexpr const char *kRemoved = "managed-keys: %s: key %u/%s removed";
// By dns_keyevent_kind (the pending line has its own arguments).
constexpr const char *kEventText[] = {kPending, kTrusted, kMissing, kRevoked, kRemoved};
constexpr const char *kRefreshFailed = "managed-keys: %s: refresh failed (%s), next try in %u seconds";
constexpr const char *kNoValidKey = "managed-keys: %s: no valid key; validation below it fails";
constexpr const char *kWriteFailed = "managed-keys: writing '%s' failed: %s";
constexpr const char *kBadRecord = "managed-keys: %s: ignoring a malformed KEYDATA record";

struct trustpoint {
  dns_fixedname_t fname;
  std::vector<dns_keyrec> recs;
  bool changed = false;  // to be written
  const dns_name_t *name() const { return dns_fixedname_name(const_cast<dns_fixedname_t *>(&fname)); }
};

std::string namekey(const dns_name_t *name) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  std::string s = buf;
  for (auto &c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

void logkz(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void logkz(int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  qel_log_vwrite(dns_lctx, DNS_LOGCATEGORY_DNSSEC, DNS_LOGMODULE_ZONE, level, fmt, ap);
  va_end(ap);
}

std::uint32_t now32(dns_zone_t *zone) {
  qel_time_t now;
  qel_timermgr_t *tmgr = zone->zmgr != nullptr ? dns__zonemgr_gettimermgr(zone->zmgr) : nullptr;
  if (tmgr != nullptr)
    qel_timermgr_now(tmgr, &now);
  else
    (void)qel_time_now(&now);
  return qel_time_seconds(&now);
}

std::string time32(std::uint32_t t) {
  char buf[32];
  qel_buffer_t b;
  qel_buffer_init(&b, buf, sizeof(buf) - 1);
  if (dns_time32_totext(t, &b) != QEL_R_SUCCESS) return "?";
  buf[qel_buffer_usedlength(&b)] = 0;
  return buf;
}

}  // namespace

struct dns_keyzone {
  qel::mutex lock;
  std::map<std::string, trustpoint> points QEL_GUARDED_BY(lock);
  bool removed QEL_GUARDED_BY(lock) = false;  // a trust point went: the file is rewritten
  qel_timer_t *timer QEL_GUARDED_BY(lock) = nullptr;
  dns_zone_t *timerref QEL_GUARDED_BY(lock) = nullptr;  // the zone, while the timer may fire
  dns_fetch_t *fetch QEL_GUARDED_BY(lock) = nullptr;
  std::string fetching QEL_GUARDED_BY(lock);  // the trust point being refreshed
  dns_rdataset_t keyset QEL_GUARDED_BY(lock), sigset QEL_GUARDED_BY(lock);
  bool exiting QEL_GUARDED_BY(lock) = false;
};

namespace {

void logevents(const dns_name_t *name, const std::vector<dns_keyevent> &events) {
  char ntext[DNS_NAME_FORMATSIZE];
  dns_name_format(name, ntext, sizeof(ntext));
  for (const auto &e : events) {
    char alg[DNS_SECALG_FORMATSIZE];
    dns_secalg_format(e.algorithm, alg, sizeof(alg));
    if (e.kind == dns_keyevent_pending)
      logkz(QEL_LOG_INFO, kPending, ntext, e.tag, alg, time32(e.until).c_str());
    else
      logkz(QEL_LOG_INFO, kEventText[e.kind], ntext, e.tag, alg);
  }
}

// The zone's key state, or null before its first load. The server's task
// reads it (the key dump) while the zone's task may be making it.
dns_keyzone *findkz(dns_zone_t *zone) {
  qel::lock_guard g(zone->lock);
  return zone->keyzone;
}

dns_keyzone *getkz(dns_zone_t *zone) {
  qel::lock_guard g(zone->lock);
  if (zone->keyzone == nullptr) {
    zone->keyzone = new dns_keyzone;
    dns_rdataset_init(&zone->keyzone->keyset);
    dns_rdataset_init(&zone->keyzone->sigset);
  }
  return zone->keyzone;
}

// The state held in the zone's database.
void readdb(dns_db_t *db, dns_keyzone *kz) QEL_REQUIRES(kz->lock) {
  kz->points.clear();
  dns_dbiterator_t *it = nullptr;
  if (dns_db_createiterator(db, 0, &it) != QEL_R_SUCCESS) return;
  dns_dbversion_t *ver = nullptr;
  dns_db_currentversion(db, &ver);
  for (qel_result_t r = dns_dbiterator_first(it); r == QEL_R_SUCCESS; r = dns_dbiterator_next(it)) {
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_initname(&fn);
    dns_dbnode_t *node = nullptr;
    r = dns_dbiterator_current(it, &node, name);
    if (r != QEL_R_SUCCESS && r != DNS_R_NEWORIGIN) continue;
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    if (dns_db_findrdataset(db, node, ver, dns_rdatatype_keydata, 0, 0, &set, nullptr) == QEL_R_SUCCESS) {
      trustpoint &tp = kz->points[namekey(name)];
      (void)dns_name_copy(name, dns_fixedname_initname(&tp.fname), nullptr);
      for (qel_result_t s = dns_rdataset_first(&set); s == QEL_R_SUCCESS; s = dns_rdataset_next(&set)) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(&set, &rd);
        dns_keyrec rec;
        if (dns__keyrec_fromkeydata(rd.data, rd.length, &rec))
          tp.recs.push_back(std::move(rec));
        else
          logkz(QEL_LOG_WARNING, kBadRecord, namekey(name).c_str());
      }
      dns_rdataset_disassociate(&set);
    }
    dns_db_detachnode(db, &node);
  }
  dns_dbiterator_destroy(&it);
  dns_db_closeversion(db, &ver, false);
}

// One set of records at name in the open version: replaced, or deleted when empty.
qel_result_t putset(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name, dns_rdatatype_t type,
                    const std::vector<std::vector<unsigned char>> &datums, dns_rdataclass_t rdclass) {
  dns_dbnode_t *node = nullptr;
  qel_result_t r = dns_db_findnode(db, name, true, &node);
  if (r != QEL_R_SUCCESS) return r;
  if (datums.empty()) {
    r = dns_db_deleterdataset(db, node, ver, type, 0);
    if (r == DNS_R_UNCHANGED) r = QEL_R_SUCCESS;
  } else {
    std::vector<dns_rdata_t> rds(datums.size());
    dns_rdatalist_t list;
    dns_rdatalist_init(&list);
    list.rdclass = rdclass;
    list.type = type;
    list.ttl = 0;
    for (std::size_t i = 0; i < datums.size(); i++) {
      dns_rdata_init(&rds[i]);
      qel_region_t reg{const_cast<unsigned char *>(datums[i].data()), (unsigned int)datums[i].size()};
      dns_rdata_fromregion(&rds[i], rdclass, type, &reg);
      dns_rdatalist_append(&list, &rds[i]);
    }
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    RUNTIME_CHECK(dns_rdatalist_tordataset(&list, &set) == QEL_R_SUCCESS);
    r = dns_db_addrdataset(db, node, ver, 0, &set, 0, nullptr);
    if (r == DNS_R_UNCHANGED) r = QEL_R_SUCCESS;
    dns_rdataset_disassociate(&set);
  }
  dns_db_detachnode(db, &node);
  return r;
}

// The changed trust points as one new version, then the file. The apex
// carries an SOA and an NS so that the file loads as a zone anywhere.
void commit(dns_zone_t *zone, dns_keyzone *kz) QEL_REQUIRES(kz->lock) {
  bool any = kz->removed;
  for (auto &[k, tp] : kz->points) any = any || tp.changed;
  if (!any) return;
  dns_db_t *db = nullptr;
  bool have_file;
  std::string file;
  {
    qel::lock_guard g(zone->lock);
    if (zone->db == nullptr) return;
    dns_db_attach(zone->db, &db);
    have_file = zone->have_file;
    file = zone->file;
  }
  bool records = false;
  for (auto &[k, tp] : kz->points) records = records || !tp.recs.empty();
  dns_dbversion_t *ver = nullptr;
  qel_result_t r = dns_db_newversion(db, &ver);
  if (r == QEL_R_SUCCESS) {
    for (auto it = kz->points.begin(); r == QEL_R_SUCCESS && it != kz->points.end(); ++it) {
      if (!it->second.changed) continue;
      std::vector<std::vector<unsigned char>> datums;
      for (const auto &rec : it->second.recs) datums.push_back(rec.keydata());
      r = putset(db, ver, it->second.name(), dns_rdatatype_keydata, datums, zone->rdclass);
    }
    // The apex: ". SOA . . 0 0 0 0 0" and ". NS .", while the zone holds state.
    static const std::vector<unsigned char> soa{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    static const std::vector<unsigned char> ns{0};
    using datums = std::vector<std::vector<unsigned char>>;
    if (r == QEL_R_SUCCESS)
      r = putset(db, ver, zone->origin, dns_rdatatype_soa, records ? datums{soa} : datums{}, zone->rdclass);
    if (r == QEL_R_SUCCESS)
      r = putset(db, ver, zone->origin, dns_rdatatype_ns, records ? datums{ns} : datums{}, zone->rdclass);
    dns_db_closeversion(db, &ver, r == QEL_R_SUCCESS);
  }
  if (r == QEL_R_SUCCESS) {
    for (auto it = kz->points.begin(); it != kz->points.end();) {
      it->second.changed = false;
      it = it->second.recs.empty() ? kz->points.erase(it) : std::next(it);
    }
    kz->removed = false;
    // A view without managed keys writes no file; one that had some writes
    // the empty state over the old file, so that it does not come back.
    if (have_file && (records || qel_file_exists(file.c_str()))) {
      r = dns__zone_dumpfile(zone, db);
      if (r != QEL_R_SUCCESS) {
        // The old file stays; the next change writes again.
        logkz(QEL_LOG_ERROR, kWriteFailed, file.c_str(), qel_result_totext(r));
        for (auto &[k, tp] : kz->points) tp.changed = true;
        kz->removed = true;
      }
    }
  } else {
    logkz(QEL_LOG_ERROR, kWriteFailed, file.c_str(), qel_result_totext(r));
  }
  dns_db_detach(&db);
}

// The view's key table gets the trusted keys of the trust point.
void publish(dns_zone_t *zone, const trustpoint &tp) {
  dns_keytable_t *secroots = nullptr;
  if (zone->view == nullptr || dns_view_getsecroots(zone->view, &secroots) != QEL_R_SUCCESS) return;
  std::vector<dst_key_t *> keys;
  for (const auto &rec : tp.recs) {
    if (!rec.trusted()) continue;
    std::vector<unsigned char> k = rec.dnskey();
    qel_buffer_t b;
    qel_buffer_init(&b, k.data(), (unsigned int)k.size());
    qel_buffer_add(&b, (unsigned int)k.size());
    dst_key_t *key = nullptr;
    if (dst_key_fromdns(tp.name(), zone->rdclass, &b, zone->mctx, &key) == QEL_R_SUCCESS) keys.push_back(key);
  }
  qel_result_t r = dns_keytable_replacemanaged(secroots, tp.name(), keys.data(), (unsigned int)keys.size());
  for (dst_key_t *&k : keys)
    if (k != nullptr) dst_key_free(&k);
  // A trusted key of the name still validates; without one nothing does.
  bool any = false;
  if (r == QEL_R_SUCCESS)
    (void)dns_keytable_forkeys(
        secroots, tp.name(),
        [](dst_key_t *, void *arg) {
          *static_cast<bool *>(arg) = true;
          return true;
        },
        &any);
  if (r == QEL_R_SUCCESS && !any) logkz(QEL_LOG_ERROR, kNoValidKey, namekey(tp.name()).c_str());
  dns_keytable_detach(&secroots);
}

struct managedname {
  dns_fixedname_t fname;
  std::vector<std::vector<unsigned char>> initial;  // DNSKEY data of its configured keys
};

// The view's managed names and their configured keys against the zone's
// state: stored state wins, names without state start from their initial
// keys, names no longer managed lose their state.
void reconcile(dns_zone_t *zone, dns_keyzone *kz) QEL_REQUIRES(kz->lock) {
  dns_keytable_t *secroots = nullptr;
  if (zone->view == nullptr || dns_view_getsecroots(zone->view, &secroots) != QEL_R_SUCCESS) return;
  std::vector<managedname> names;
  dns_keytable_formanaged(
      secroots,
      [](const dns_name_t *name, dst_key_t *const *keys, unsigned int nkeys, void *arg) {
        auto *v = static_cast<std::vector<managedname> *>(arg);
        managedname &mn = v->emplace_back();
        (void)dns_name_copy(name, dns_fixedname_initname(&mn.fname), nullptr);
        for (unsigned int i = 0; i < nkeys; i++) {
          unsigned char buf[4200];
          qel_buffer_t b;
          qel_buffer_init(&b, buf, sizeof(buf));
          if (dst_key_todns(keys[i], &b) == QEL_R_SUCCESS)
            mn.initial.emplace_back(buf, buf + qel_buffer_usedlength(&b));
        }
        return false;
      },
      &names);
  dns_keytable_detach(&secroots);
  std::uint32_t now = now32(zone);
  std::map<std::string, bool> wanted;
  for (auto &mn : names) {
    const dns_name_t *name = dns_fixedname_name(&mn.fname);
    std::string key = namekey(name);
    wanted[key] = true;
    auto it = kz->points.find(key);
    if (it == kz->points.end()) {
      trustpoint &tp = kz->points[key];
      (void)dns_name_copy(name, dns_fixedname_initname(&tp.fname), nullptr);
      for (const auto &d : mn.initial) {
        dns_keyrec rec;
        if (!dns__keyrec_fromdnskey(d.data(), d.size(), &rec)) continue;
        rec.refresh = now;
        tp.recs.push_back(std::move(rec));
      }
      tp.changed = true;
      it = kz->points.find(key);
    }
    publish(zone, it->second);
  }
  for (auto &[k, tp] : kz->points) {
    if (wanted.count(k) != 0) continue;
    tp.recs.clear();
    tp.changed = true;
  }
  commit(zone, kz);
}

void keytimer(qel_task_t *task, qel_event_t *event);

// The timer at the earliest refresh of any trust point (made at first use).
void arm(dns_zone_t *zone, dns_keyzone *kz) QEL_REQUIRES(kz->lock) {
  if (kz->exiting || kz->fetch != nullptr) return;
  bool have = false;
  std::uint32_t due = 0, now = now32(zone);
  for (auto &[k, tp] : kz->points)
    for (const auto &rec : tp.recs)
      if (!have || (std::int32_t)(rec.refresh - due) < 0) {
        due = rec.refresh;
        have = true;
      }
  qel_task_t *task = nullptr;
  qel_timermgr_t *tmgr = nullptr;
  {
    qel::lock_guard g(zone->lock);
    if (zone->exiting || zone->task == nullptr || zone->zmgr == nullptr) return;
    qel_task_attach(zone->task, &task);
    tmgr = dns__zonemgr_gettimermgr(zone->zmgr);
  }
  if (tmgr == nullptr) {
    qel_task_detach(&task);
    return;
  }
  if (kz->timer == nullptr) {
    qel_result_t r =
        qel_timer_create(tmgr, qel_timertype_inactive, nullptr, nullptr, task, keytimer, zone, &kz->timer);
    if (r != QEL_R_SUCCESS) {
      qel_task_detach(&task);
      return;
    }
    dns_zone_iattach(zone, &kz->timerref);
  }
  qel_task_detach(&task);
  if (!have) {
    (void)qel_timer_reset(kz->timer, qel_timertype_inactive, nullptr, nullptr, true);
    return;
  }
  if ((std::int32_t)(due - now) < 0) due = now;
  qel_time_t when;
  qel_time_set(&when, due, 0);
  (void)qel_timer_reset(kz->timer, qel_timertype_once, &when, nullptr, true);
}

// Every record of the trust point asks again in `interval` seconds.
void reschedule(trustpoint &tp, std::uint32_t now, std::uint32_t interval) {
  for (auto &rec : tp.recs) rec.refresh = now + interval;
  tp.changed = true;
}

// The fetched set as the state machine sees it: which keys sign it, at the
// zone manager's time.
dns_keyfetched examine(dns_zone_t *zone, const dns_name_t *name, dns_rdataset_t *keys, dns_rdataset_t *sigs,
                       std::uint32_t now) {
  dns_keyfetched set;
  set.ttl = keys->ttl;
  set.expiry = now;
  // The timers follow the signatures over the set (their original TTL and
  // earliest expiry), whether or not they verify.
  bool haveexpiry = false;
  if (sigs != nullptr && dns_rdataset_isassociated(sigs)) {
    for (qel_result_t s = dns_rdataset_first(sigs); s == QEL_R_SUCCESS; s = dns_rdataset_next(sigs)) {
      dns_rdata_t srd = DNS_RDATA_INIT;
      dns_rdataset_current(sigs, &srd);
      dns_rdata_rrsig_t sig;
      if (dns_rdata_tostruct(&srd, &sig, nullptr) != QEL_R_SUCCESS || sig.covered != dns_rdatatype_dnskey) continue;
      set.ttl = sig.originalttl;
      if (!haveexpiry || (std::int32_t)(sig.timeexpire - set.expiry) < 0) set.expiry = sig.timeexpire;
      haveexpiry = true;
    }
  }
  unsigned int maxbits = zone->view != nullptr ? zone->view->max_rsa_exponent_bits : 0;
  // Verifying walks the set itself: the records are taken out first.
  std::vector<std::vector<unsigned char>> datums;
  for (qel_result_t r = dns_rdataset_first(keys); r == QEL_R_SUCCESS; r = dns_rdataset_next(keys)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(keys, &rd);
    datums.emplace_back(rd.data, rd.data + rd.length);
  }
  for (auto &d : datums) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    qel_region_t reg{d.data(), (unsigned int)d.size()};
    dns_rdata_fromregion(&rd, keys->rdclass, dns_rdatatype_dnskey, &reg);
    dns_keyfetched::entry e;
    if (!dns__keyrec_fromdnskey(rd.data, rd.length, &e.key)) continue;
    dst_key_t *key = nullptr;
    if (sigs != nullptr && dns_rdataset_isassociated(sigs) &&
        dns_dnssec_keyfromrdata(name, &rd, zone->mctx, &key) == QEL_R_SUCCESS) {
      for (qel_result_t s = dns_rdataset_first(sigs); s == QEL_R_SUCCESS; s = dns_rdataset_next(sigs)) {
        dns_rdata_t srd = DNS_RDATA_INIT;
        dns_rdataset_current(sigs, &srd);
        dns_rdata_rrsig_t sig;
        if (dns_rdata_tostruct(&srd, &sig, nullptr) != QEL_R_SUCCESS) continue;
        if (sig.keyid != dst_key_id(key) || sig.algorithm != dst_key_alg(key) || !dns_name_equal(&sig.signer, name))
          continue;
        // The validity window on the zone manager's clock, then the signature.
        if ((std::int32_t)(now - sig.timesigned) < 0 || (std::int32_t)(sig.timeexpire - now) < 0) continue;
        dns_fixedname_t fw;
        if (dns_dnssec_verify3(name, keys, key, true, maxbits, zone->mctx, &srd, dns_fixedname_initname(&fw)) !=
            QEL_R_SUCCESS)
          continue;
        e.signs = true;
      }
      dst_key_free(&key);
    }
    set.keys.push_back(std::move(e));
  }
  return set;
}

void fetchdone(qel_task_t *task, qel_event_t *event);

// The trust point due first gets its DNSKEY set fetched (one at a time).
void startrefresh(dns_zone_t *zone, dns_keyzone *kz) QEL_REQUIRES(kz->lock) {
  if (kz->exiting || kz->fetch != nullptr) return;
  std::uint32_t now = now32(zone);
  trustpoint *due = nullptr;
  for (auto &[k, tp] : kz->points)
    for (const auto &rec : tp.recs)
      if ((std::int32_t)(now - rec.refresh) >= 0 && due == nullptr) due = &tp;
  if (due == nullptr) {
    arm(zone, kz);
    return;
  }
  dns_view_t *view = zone->view;
  qel_task_t *task = nullptr;
  {
    qel::lock_guard g(zone->lock);
    if (zone->task != nullptr) qel_task_attach(zone->task, &task);
  }
  // The view's shutdown may release its resolver meanwhile.
  dns_resolver_t *res = nullptr;
  if (view != nullptr) {
    qel::lock_guard g(view->lock);
    if (view->resolver != nullptr) dns_resolver_attach(view->resolver, &res);
  }
  qel_result_t r = QEL_R_NOTFOUND;
  dns_zone_t *ref = nullptr;
  if (res != nullptr && task != nullptr) {
    dns_zone_iattach(zone, &ref);
    kz->fetching = namekey(due->name());
    r = dns_resolver_createfetch2(res, due->name(), dns_rdatatype_dnskey, nullptr, nullptr, nullptr,
                                  nullptr, 0, DNS_FETCHOPT_NOVALIDATE, task, fetchdone, zone, &kz->keyset,
                                  &kz->sigset, &kz->fetch);
    if (r != QEL_R_SUCCESS) dns_zone_idetach(&ref);
  }
  if (res != nullptr) dns_resolver_detach(&res);
  if (task != nullptr) qel_task_detach(&task);
  if (r == QEL_R_SUCCESS || r == QEL_R_SHUTTINGDOWN) return;  // going away: the state stays as it is
  std::uint32_t next = dns__keystate_interval(false, false, now, 0, 0);
  logkz(QEL_LOG_WARNING, kRefreshFailed, namekey(due->name()).c_str(), qel_result_totext(r), next);
  reschedule(*due, now, next);
  commit(zone, kz);
  arm(zone, kz);
}

void keytimer(qel_task_t *, qel_event_t *event) {
  auto *zone = static_cast<dns_zone_t *>(event->ev_arg);
  qel_event_free(&event);
  dns_keyzone *kz = getkz(zone);
  qel::lock_guard g(kz->lock);
  startrefresh(zone, kz);
}

void fetchdone(qel_task_t *, qel_event_t *event) {
  auto *fev = reinterpret_cast<dns_fetchevent_t *>(event);
  auto *zone = static_cast<dns_zone_t *>(event->ev_arg);
  qel_result_t result = fev->result;
  if (fev->node != nullptr) dns_db_detachnode(fev->db, &fev->node);
  if (fev->db != nullptr) dns_db_detach(&fev->db);
  dns_keyzone *kz = findkz(zone);
  {
    qel::lock_guard g(kz->lock);
    dns_resolver_destroyfetch(&kz->fetch);
    auto it = kz->points.find(kz->fetching);
    // A fetch cut short by shutdown says nothing about the keys.
    bool stopping = kz->exiting || result == QEL_R_CANCELED || result == QEL_R_SHUTTINGDOWN;
    if (!stopping && it != kz->points.end()) {
      trustpoint &tp = it->second;
      std::uint32_t now = now32(zone);
      bool got = result == QEL_R_SUCCESS && dns_rdataset_isassociated(&kz->keyset) &&
                 kz->keyset.type == dns_rdatatype_dnskey;
      dns_keyfetched set;
      if (got) set = examine(zone, tp.name(), &kz->keyset, &kz->sigset, now);
      std::vector<dns_keyevent> events;
      if (got && dns__keystate_accepts(tp.recs, set)) {
        dns__keystate_apply(tp.recs, set, now, events);
        reschedule(tp, now, dns__keystate_interval(true, true, now, set.ttl, set.expiry));
      } else {
        if (got && result == QEL_R_SUCCESS) result = DNS_R_NOVALIDSIG;
        std::uint32_t next = dns__keystate_interval(false, got, now, set.ttl, set.expiry);
        logkz(QEL_LOG_WARNING, kRefreshFailed, namekey(tp.name()).c_str(), qel_result_totext(result), next);
        (void)dns__keystate_expire(tp.recs, now, events);
        reschedule(tp, now, next);
      }
      logevents(tp.name(), events);
      bool gone = tp.recs.empty();
      // Every key forgotten or removed: the name stays a trust point
      // without keys rather than dropping to insecure.
      publish(zone, tp);
      if (gone) kz->removed = true;
      commit(zone, kz);
    }
    if (dns_rdataset_isassociated(&kz->keyset)) dns_rdataset_disassociate(&kz->keyset);
    if (dns_rdataset_isassociated(&kz->sigset)) dns_rdataset_disassociate(&kz->sigset);
    kz->fetching.clear();
    if (!stopping) startrefresh(zone, kz);
  }
  qel_event_free(&event);
  dns_zone_idetach(&zone);
}

}  // namespace

void dns__keyzone_loaded(dns_zone_t *zone) {
  dns_keyzone *kz = getkz(zone);
  qel::lock_guard g(kz->lock);
  dns_db_t *db = nullptr;
  {
    qel::lock_guard zg(zone->lock);
    if (zone->db != nullptr) dns_db_attach(zone->db, &db);
  }
  if (db == nullptr) return;
  readdb(db, kz);
  dns_db_detach(&db);
  reconcile(zone, kz);
  arm(zone, kz);
}

qel_result_t dns_zone_synckeyzone(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  if (zone->type != dns_zone_key) return QEL_R_SUCCESS;
  {
    qel::lock_guard g(zone->lock);
    if (zone->db == nullptr) return QEL_R_SUCCESS;  // its load reconciles
  }
  dns_keyzone *kz = getkz(zone);
  qel::lock_guard g(kz->lock);
  reconcile(zone, kz);
  arm(zone, kz);
  return QEL_R_SUCCESS;
}

qel_result_t dns_zone_dumpkeys(dns_zone_t *zone, std::FILE *fp) {
  REQUIRE(DNS_ZONE_VALID(zone) && fp != nullptr);
  if (zone->type != dns_zone_key) return QEL_R_SUCCESS;
  dns_keyzone *kz = findkz(zone);
  if (kz == nullptr) return QEL_R_SUCCESS;
  qel::lock_guard g(kz->lock);
  for (auto &[k, tp] : kz->points) {
    for (const auto &rec : tp.recs) {
      char alg[DNS_SECALG_FORMATSIZE];
      dns_secalg_format(rec.algorithm, alg, sizeof(alg));
      std::string state;
      if (rec.revoked())
        state = "revoked, removed after " + time32(rec.removehd);
      else if (rec.pending())
        state = "pending until " + time32(rec.addhd);
      else
        state = rec.missing ? "missing, trusted" : "trusted";
      if (std::fprintf(fp, "%s/%s/%u ; %s; next refresh %s\n", k.c_str(), alg, (unsigned int)rec.tag(),
                       state.c_str(), time32(rec.refresh).c_str()) < 0)
        return QEL_R_IOERROR;
    }
  }
  return QEL_R_SUCCESS;
}

void dns__keyzone_shutdown(dns_zone_t *zone) {
  dns_keyzone *kz = findkz(zone);
  if (kz == nullptr) return;
  dns_zone_t *ref = nullptr;
  qel_task_t *task = nullptr;
  {
    qel::lock_guard g(kz->lock);
    kz->exiting = true;
    if (kz->fetch != nullptr) dns_resolver_cancelfetch(kz->fetch);  // its completion lets go
    if (kz->timer != nullptr) qel_timer_detach(&kz->timer);
    ref = kz->timerref;
    kz->timerref = nullptr;
  }
  if (ref == nullptr) return;
  {
    qel::lock_guard g(zone->lock);
    if (zone->task != nullptr) qel_task_attach(zone->task, &task);
  }
  // A timer event may be running on the zone's task: the hold goes after it.
  dns__zone_idetachontask(ref, &task);
}

void dns__keyzone_free(dns_zone_t *zone) {
  dns_keyzone *kz = nullptr;
  {
    qel::lock_guard g(zone->lock);
    std::swap(kz, zone->keyzone);
  }
  delete kz;
}

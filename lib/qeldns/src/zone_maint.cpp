// Zone maintenance on the zone's task: the refresh, retry and expire timers
// of slave and stub zones, the SOA queries to their masters, and NOTIFY
// acceptance. One once timer per zone falls due at the earlier of the next
// refresh and the expiry; every timer event and request completion runs on
// the zone's task, and the fields other tasks read stay under zone->lock.
#include "zone_p.h"

#include <dns/acl.h>
#include <dns/adb.h>
#include <dns/diff.h>
#include <dns/rcode.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/peer.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/request.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dns/statscounter.h>
#include <dns/tsig.h>
#include <dns/journal.h>
#include <dns/view.h>
#include <dns/xfrin.h>
#include <qel/assertions.h>
#include <qel/buffer.h>
#include <qel/file.h>
#include <qel/netaddr.h>
#include <qel/random.h>
#include <qel/serial.h>
#include <qel/thread_annotations.h>
#include <qel/timer.h>

#include <algorithm>
#include <sys/stat.h>
#include <system_error>

namespace {

// User-visible texts of this module.
constexpr const char *kUpToDate = "refresh: zone is up to date";
constexpr const char *kSerialLess = "serial %u received from master %s < ours (%u)";
constexpr const char *kNoKey = "refresh: key '%s' for master %s not found";
constexpr const char *kMasterIsSelf = "refresh: master %s is this server; skipped";
constexpr const char *kMasterFailed = "refresh: failure trying master %s: %s";
constexpr const char *kRefreshRcode = "refresh: unexpected rcode (%s) from master %s";
constexpr const char *kRefreshNoSoa = "refresh: no usable SOA in the answer from master %s";
constexpr const char *kAllFailed = "refresh: failed with every master; retrying in %u s";
constexpr const char *kExpired = "zone expired";
constexpr const char *kNotifyIgnored = "NOTIFY from %s ignored: master zone";
constexpr const char *kNotifyRefused = "refused notify from non-master: %s";
constexpr const char *kNotifyUpToDate = "notify from %s: zone is up to date";
constexpr const char *kNoMaintTimer = "zone maintenance could not start: %s";
constexpr const char *kDeferred = "transfer deferred: the transfer quota is full";
constexpr const char *kDumpFailed = "dumping the zone failed: %s";
constexpr const char *kCompactFailed = "journal '%s' compaction failed: %s";

// The SOA datum is remote input: below the fixed fields it holds no serial.
constexpr unsigned int kSoaFixedLength = 22;
// A dirty zone is written this long after it became dirty; later changes
// ride along.
constexpr unsigned int kDumpDelay = 15 * 60;
// Per master: three UDP tries of five seconds.
constexpr unsigned int kSoaTimeout = 15, kSoaUdpTimeout = 5, kSoaUdpRetries = 2;

// When a secondary's local copy was last written or confirmed by a master:
// the newest modification time of its file and journal; false without a file.
bool copytime(dns_zone_t *zone, qel_time_t *t) {
  std::string file, journal;
  {
    qel::lock_guard g(zone->lock);
    if (!zone->have_file) return false;
    file = zone->file;
    const char *j = dns_zone_getjournal(zone);
    journal = j != nullptr ? j : "";
  }
  std::int64_t m = 0, jm = 0;
  if (qel_file_getmodtime(file.c_str(), &m) != QEL_R_SUCCESS || m < 0) return false;
  if (!journal.empty() && qel_file_getmodtime(journal.c_str(), &jm) == QEL_R_SUCCESS) m = std::max(m, jm);
  qel_time_set(t, (unsigned int)m, 0);
  return true;
}

// Dialup modes without a refresh timer (refresh on NOTIFY, command or heartbeat only).
bool refresh_timed(const dns_zone_t *zone) { return zone->dialup == 0 || zone->dialup == 2; }

// A random point between 75% and 100% of the interval, so zones never
// move in step.
void set_due(qel_time_t *due, const qel_time_t *now, std::uint32_t seconds) {
  std::uint64_t ms = (std::uint64_t)seconds * 1000;
  ms = ms * (750 + qel_random_uniform(251)) / 1000;
  qel_interval_t iv;
  qel_interval_set(&iv, (unsigned int)(ms / 1000), (unsigned int)(ms % 1000) * 1000000u);
  if (qel_time_add(now, &iv, due) != QEL_R_SUCCESS) *due = *now;
}

// The apex SOA timers of the zone's data; false without data.
bool soa_timers(dns_zone_t *zone, std::uint32_t *refresh, std::uint32_t *retry, std::uint32_t *expire) {
  dns_db_t *db = nullptr;
  {
    qel::lock_guard g(zone->lock);
    if (zone->db == nullptr) return false;
    dns_db_attach(zone->db, &db);
  }
  bool found = false;
  dns_dbversion_t *ver = nullptr;
  dns_db_currentversion(db, &ver);
  dns_dbnode_t *node = nullptr;
  if (dns_db_findnode(db, dns_db_origin(db), false, &node) == QEL_R_SUCCESS) {
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    if (dns_db_findrdataset(db, node, ver, dns_rdatatype_soa, 0, 0, &set, nullptr) == QEL_R_SUCCESS) {
      if (dns_rdataset_first(&set) == QEL_R_SUCCESS) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(&set, &rd);
        if (rd.length >= kSoaFixedLength) {
          *refresh = dns_soa_getrefresh(&rd);
          *retry = dns_soa_getretry(&rd);
          *expire = dns_soa_getexpire(&rd);
          found = true;
        }
      }
      dns_rdataset_disassociate(&set);
    }
    dns_db_detachnode(db, &node);
  }
  dns_db_closeversion(db, &ver, false);
  dns_db_detach(&db);
  return found;
}

std::uint32_t clamp(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) {
  if (hi < lo) hi = lo;
  return std::min(std::max(v, lo), hi);
}

void formataddr(const qel_sockaddr_t *sa, char *buf, std::size_t len) { qel_sockaddr_format(sa, buf, (unsigned)len); }

void start_refresh(dns_zone_t *zone);
void query_master(dns_zone_t *zone);

// The refresh ended: reschedule by its outcome, and run again at once when
// a NOTIFY or command came in meanwhile.
void refresh_done(dns_zone_t *zone, bool ok) {
  std::uint32_t refresh = 0, retry = 0, expire = 0;
  bool have = soa_timers(zone, &refresh, &retry, &expire);
  qel_time_t now;
  dns__zone_now(zone, &now);
  std::uint32_t retryiv = clamp(have ? retry : zone->minretry, zone->minretry, zone->maxretry);
  bool again = false;
  {
    qel::lock_guard g(zone->lock);
    if (zone->exiting) return;  // the shutdown has ended the refresh
    zone->refreshing = false;
    again = zone->refreshagain && !zone->exiting;
    zone->refreshagain = false;
    if (ok && have) {
      qel_interval_t iv;
      qel_interval_set(&iv, expire, 0);
      if (qel_time_add(&now, &iv, &zone->expiretime) != QEL_R_SUCCESS) qel_time_settoepoch(&zone->expiretime);
    }
    if (again)
      zone->refreshtime = now;
    else if (!refresh_timed(zone))
      qel_time_settoepoch(&zone->refreshtime);
    else if (ok && have)
      set_due(&zone->refreshtime, &now, clamp(refresh, zone->minrefresh, zone->maxrefresh));
    else
      set_due(&zone->refreshtime, &now, retryiv);
    dns__zone_armlocked(zone);
  }
  if (ok && have) dns__zone_touchcopy(zone);
  if (!ok && !again) dns_zone_logc(zone, DNS_LOGCATEGORY_XFER_IN, QEL_LOG_INFO, kAllFailed, retryiv);
}

void next_master(dns_zone_t *zone) {
  zone->curmaster++;
  query_master(zone);
}

void soa_done(qel_task_t *, qel_event_t *event);

// Ask the current master; past the last one the refresh has failed.
void query_master(dns_zone_t *zone) {
  for (;;) {
    if (dns__zone_isexiting(zone) || zone->curmaster >= zone->masters.size()) {
      refresh_done(zone, false);
      return;
    }
    const qel_sockaddr_t master = zone->masters[zone->curmaster];
    char mbuf[QEL_SOCKADDR_FORMATSIZE];
    formataddr(&master, mbuf, sizeof(mbuf));
    dns_tsigkey_t *key = nullptr;
    bool bogus = false;
    qel_result_t r = dns__zone_peerkey(zone, &master, zone->masterkeys[zone->curmaster], &key, &bogus);
    if (r != QEL_R_SUCCESS) {
      char kbuf[DNS_NAME_FORMATSIZE];
      std::snprintf(kbuf, sizeof(kbuf), "%s", zone->masterkeys[zone->curmaster].c_str());
      dns_zone_logc(zone, DNS_LOGCATEGORY_XFER_IN, QEL_LOG_ERROR, kNoKey, kbuf, mbuf);
      zone->curmaster++;
      continue;
    }
    qel_sockaddr_t any;
    qel_sockaddr_anyofpf(&any, qel_sockaddr_pf(&master));
    const qel_sockaddr_t *src = dns__zone_source(zone, &master, false);
    // A master that is this server would answer with our own copy.
    bool self = !bogus && dns__zone_isself(zone, key, src != nullptr ? src : &any, &master);
    if (self) dns_zone_logc(zone, DNS_LOGCATEGORY_XFER_IN, QEL_LOG_WARNING, kMasterIsSelf, mbuf);
    if (bogus || self) {
      if (key != nullptr) dns_tsigkey_detach(&key);
      zone->curmaster++;
      continue;
    }
    dns_requestmgr_t *reqmgr = nullptr;
    dns_zonemgr_t *zmgr = nullptr;
    {
      qel::lock_guard g(zone->lock);
      if (zone->zmgr != nullptr && !zone->exiting) dns_zonemgr_attach(zone->zmgr, &zmgr);
    }
    // Over serial-query-rate the query waits for its turn on the zone's
    // timer; the refresh stays in progress.
    if (zmgr != nullptr && !zone->soaslot) {
      qel_time_t now, due;
      dns__zone_now(zone, &now);
      dns__zonemgr_soaslot(zmgr, &now, &due);
      if (qel_time_compare(&due, &now) > 0) {
        dns_zonemgr_detach(&zmgr);
        if (key != nullptr) dns_tsigkey_detach(&key);
        qel::lock_guard g(zone->lock);
        zone->soatime = due;
        dns__zone_armlocked(zone);
        return;
      }
    }
    zone->soaslot = false;
    r = QEL_R_SHUTTINGDOWN;
    if (zmgr != nullptr) {
      r = dns__zonemgr_getrequestmgr(zmgr, &reqmgr);
      dns_zonemgr_detach(&zmgr);
    }
    dns_message_t *msg = nullptr;
    if (r == QEL_R_SUCCESS) r = dns_message_create(zone->mctx, DNS_MESSAGE_INTENTRENDER, &msg);
    if (r == QEL_R_SUCCESS) r = dns__zone_addorigin(zone, msg, DNS_SECTION_QUESTION, dns_rdatatype_soa, nullptr);
    if (r == QEL_R_SUCCESS) {
      unsigned int options = zone->soatcp ? DNS_REQUESTOPT_TCP : 0;
      qel_task_t *task = nullptr;
      {
        qel::lock_guard g(zone->lock);
        if (zone->task != nullptr && !zone->exiting) qel_task_attach(zone->task, &task);
      }
      r = QEL_R_SHUTTINGDOWN;
      if (task != nullptr) {
        dns_zone_t *ref = nullptr;
        dns_zone_iattach(zone, &ref);
        dns_request_t *req = nullptr;
        r = dns_request_createvia3(reqmgr, msg, src, &master, options, key, kSoaTimeout,
                                   zone->soatcp ? 0 : kSoaUdpTimeout, zone->soatcp ? 0 : kSoaUdpRetries, task,
                                   soa_done, ref, &req);
        qel_task_detach(&task);
        if (r == QEL_R_SUCCESS) {
          qel::lock_guard g(zone->lock);
          zone->soarequest = req;
        } else {
          dns_zone_idetach(&ref);
        }
      }
    }
    if (msg != nullptr) dns_message_destroy(&msg);
    if (key != nullptr) dns_tsigkey_detach(&key);
    if (reqmgr != nullptr) dns_requestmgr_detach(&reqmgr);
    if (r == QEL_R_SUCCESS) {
      dns__zone_incstat(zone, &master, dns_zonestatscounter_soaoutv4, dns_zonestatscounter_soaoutv6);
      return;
    }
    dns_zone_logc(zone, DNS_LOGCATEGORY_XFER_IN, QEL_LOG_INFO, kMasterFailed, mbuf, qel_result_totext(r));
    zone->curmaster++;
    zone->soatcp = false;
  }
}

// The serial of the answer's apex SOA; false when there is none to trust.
bool answer_serial(dns_zone_t *zone, dns_message_t *msg, std::uint32_t *serial) {
  dns_name_t *name = nullptr;
  dns_rdataset_t *set = nullptr;
  if (dns_message_findname(msg, DNS_SECTION_ANSWER, zone->origin, dns_rdatatype_soa, 0, &name, &set) !=
      QEL_R_SUCCESS)
    return false;
  if (set->rdclass != zone->rdclass || dns_rdataset_first(set) != QEL_R_SUCCESS) return false;
  dns_rdata_t rd = DNS_RDATA_INIT;
  dns_rdataset_current(set, &rd);
  if (rd.length < kSoaFixedLength) return false;
  *serial = dns_soa_getserial(&rd);
  return true;
}

void start_xfr(dns_zone_t *zone, const qel_sockaddr_t &master, bool axfr);

}  // namespace

void dns__zone_xfrdone(dns_zone_t *zone, qel_result_t result) {
  dns_xfrin_ctx_t *xfr = nullptr;
  bool wasixfr = zone->xfrixfr;
  dns_zonemgr_t *zmgr = nullptr;
  {
    qel::lock_guard g(zone->lock);
    xfr = zone->xfr;
    zone->xfr = nullptr;
    zone->xfrrunning = false;
    if (zone->zmgr != nullptr) dns_zonemgr_attach(zone->zmgr, &zmgr);
    if (zone->zonestats != nullptr)
      qel_stats_increment(zone->zonestats,
                          result == QEL_R_SUCCESS ? dns_zonestatscounter_xfrsuccess : dns_zonestatscounter_xfrfail);
    if (result == QEL_R_SUCCESS) zone->forcexfer = false;
  }
  if (xfr != nullptr) dns_xfrin_detach(&xfr);
  if (zmgr != nullptr) {
    dns__zonemgr_xfrended(zmgr);
    dns_zonemgr_detach(&zmgr);
  }
  // An IXFR that did not apply, or that the master does not know: AXFR
  // from the same master at once.
  bool again = wasixfr && (result == DNS_R_BADIXFR || result == QEL_RESULTCLASS_DNSRCODE + dns_rcode_notimp ||
                           result == QEL_RESULTCLASS_DNSRCODE + dns_rcode_formerr);
  if (result == QEL_R_SUCCESS) dns__zone_queuenotify(zone);
  if (result == QEL_R_SUCCESS)
    refresh_done(zone, true);
  else if (again && zone->curmaster < zone->masters.size())
    start_xfr(zone, zone->masters[zone->curmaster], true);
  else
    next_master(zone);
}

namespace {

// A stub zone asks the master just asked for the apex NS set and its glue.
void start_stub(dns_zone_t *zone, const qel_sockaddr_t &master, dns_message_t *soamsg) {
  dns_tsigkey_t *key = nullptr;
  bool bogus = false;
  qel_result_t r = dns__zone_peerkey(zone, &master, zone->masterkeys[zone->curmaster], &key, &bogus);
  dns_difftuple_t *soa = nullptr;
  dns_name_t *name = nullptr;
  dns_rdataset_t *set = nullptr;
  if (r == QEL_R_SUCCESS)
    r = dns_message_findname(soamsg, DNS_SECTION_ANSWER, zone->origin, dns_rdatatype_soa, 0, &name, &set);
  if (r == QEL_R_SUCCESS) r = dns_rdataset_first(set);
  if (r == QEL_R_SUCCESS) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(set, &rd);
    r = dns_difftuple_create(zone->mctx, DNS_DIFFOP_ADD, name, set->ttl, &rd, &soa);
  }
  dns_zonemgr_t *zmgr = nullptr;
  qel_task_t *task = nullptr;
  {
    qel::lock_guard g(zone->lock);
    if (zone->zmgr != nullptr && !zone->exiting) {
      dns_zonemgr_attach(zone->zmgr, &zmgr);
      qel_task_attach(zone->task, &task);
    }
  }
  dns_requestmgr_t *reqmgr = nullptr;
  if (r == QEL_R_SUCCESS) r = zmgr == nullptr ? QEL_R_SHUTTINGDOWN : dns__zonemgr_getrequestmgr(zmgr, &reqmgr);
  if (r == QEL_R_SUCCESS) r = dns__zone_startstub(zone, &master, dns__zone_source(zone, &master, false), key, reqmgr, task, &soa);
  if (soa != nullptr) dns_difftuple_free(&soa);
  if (reqmgr != nullptr) dns_requestmgr_detach(&reqmgr);
  if (key != nullptr) dns_tsigkey_detach(&key);
  if (task != nullptr) qel_task_detach(&task);
  if (zmgr != nullptr) dns_zonemgr_detach(&zmgr);
  if (r != QEL_R_SUCCESS) next_master(zone);
}

// A transfer from the master just asked: IXFR when the zone holds data,
// asks for it (the peer's request-ixfr overrides) and the transfer is not
// forced; AXFR otherwise.
void start_xfr(dns_zone_t *zone, const qel_sockaddr_t &master, bool axfr) {
  dns_tsigkey_t *key = nullptr;
  bool bogus = false;
  qel_result_t r = dns__zone_peerkey(zone, &master, zone->masterkeys[zone->curmaster], &key, &bogus);
  bool ixfr = !axfr && zone->requestixfr && dns_zone_isloaded(zone);
  std::uint32_t perns = 0;
  bool haveperns = false;
  dns_peerlist_t *peers = nullptr;
  if (zone->view != nullptr && dns_view_getpeerlist(zone->view, &peers) == QEL_R_SUCCESS) {
    qel_netaddr_t na;
    qel_netaddr_fromsockaddr(&na, &master);
    dns_peer_t *peer = nullptr;
    if (dns_peerlist_peerbyaddr(peers, &na, &peer) == QEL_R_SUCCESS) {
      bool req = ixfr;
      if (dns_peer_getrequestixfr(peer, &req) == QEL_R_SUCCESS) ixfr = ixfr && req;
      haveperns = dns_peer_gettransfers(peer, &perns) == QEL_R_SUCCESS;
      dns_peer_detach(&peer);
    }
    dns_peerlist_detach(&peers);
  }
  {
    qel::lock_guard g(zone->lock);
    if (zone->forcexfer) ixfr = false;
  }
  zone->xfrixfr = ixfr;
  dns_zonemgr_t *zmgr = nullptr;
  qel_task_t *task = nullptr;
  {
    qel::lock_guard g(zone->lock);
    if (zone->zmgr != nullptr && !zone->exiting) {
      dns_zonemgr_attach(zone->zmgr, &zmgr);
      qel_task_attach(zone->task, &task);
    }
  }
  if (zmgr == nullptr) r = QEL_R_SHUTTINGDOWN;
  // Over transfers-in or transfers-per-ns (the peer's transfers), the
  // transfer waits for a slot; the refresh stays in progress.
  if (r == QEL_R_SUCCESS && !dns__zonemgr_xfrslot(zmgr, zone, &master, haveperns ? perns : dns__zonemgr_perns(zmgr))) {
    zone->xfraxfr = axfr;
    dns_zone_logc(zone, DNS_LOGCATEGORY_XFER_IN, QEL_LOG_DEBUG(1), "%s", kDeferred);
    if (key != nullptr) dns_tsigkey_detach(&key);
    qel_task_detach(&task);
    dns_zonemgr_detach(&zmgr);
    return;
  }
  dns_xfrin_ctx_t *xfr = nullptr;
  if (r == QEL_R_SUCCESS) {
    const qel_sockaddr_t *src = dns__zone_source(zone, &master, false);
    // The refresh made the manager's dispatch manager.
    dns_dispatchmgr_t *dispmgr = dns__zonemgr_getdispatchmgr(zmgr);
    r = dispmgr == nullptr ? QEL_R_NOTFOUND
                           : dns_xfrin_create(zone, ixfr ? dns_rdatatype_ixfr : dns_rdatatype_axfr, &master, src,
                                              key, dispmgr, dns__zonemgr_getsocketmgr(zmgr),
                                              dns__zonemgr_gettaskmgr(zmgr), zone->timermgr, task, dns__zone_xfrdone, &xfr);
  }
  if (key != nullptr) dns_tsigkey_detach(&key);
  if (task != nullptr) qel_task_detach(&task);
  if (r != QEL_R_SUCCESS) {
    {
      qel::lock_guard g(zone->lock);
      if (zone->zonestats != nullptr) qel_stats_increment(zone->zonestats, dns_zonestatscounter_xfrfail);
      zone->xfrrunning = false;
    }
    if (zmgr != nullptr) {
      dns__zonemgr_xfrended(zmgr);  // the slot taken goes to the next
      dns_zonemgr_detach(&zmgr);
    }
    next_master(zone);
    return;
  }
  dns_zonemgr_detach(&zmgr);
  if (ixfr)
    dns__zone_incstat(zone, &master, dns_zonestatscounter_ixfrreqv4, dns_zonestatscounter_ixfrreqv6);
  else
    dns__zone_incstat(zone, &master, dns_zonestatscounter_axfrreqv4, dns_zonestatscounter_axfrreqv6);
  qel::lock_guard g(zone->lock);
  zone->xfr = xfr;
  if (zone->exiting) dns_xfrin_shutdown(xfr);  // the shutdown came while it started
}

void soa_done(qel_task_t *, qel_event_t *event) {
  auto *rev = reinterpret_cast<dns_requestevent_t *>(event);
  auto *zone = static_cast<dns_zone_t *>(event->ev_arg);
  dns_request_t *req = rev->request;
  qel_result_t result = rev->result;
  qel_event_free(&event);
  {
    qel::lock_guard g(zone->lock);
    zone->soarequest = nullptr;
  }
  const qel_sockaddr_t master = zone->masters.size() > zone->curmaster ? zone->masters[zone->curmaster]
                                                                       : qel_sockaddr_t{};
  char mbuf[QEL_SOCKADDR_FORMATSIZE];
  formataddr(&master, mbuf, sizeof(mbuf));
  dns_message_t *msg = nullptr;
  if (result == QEL_R_SUCCESS) result = dns_message_create(zone->mctx, DNS_MESSAGE_INTENTPARSE, &msg);
  if (result == QEL_R_SUCCESS) result = dns_request_getresponse(req, msg, 0);
  bool usedtcp = dns_request_usedtcp(req);
  dns_request_destroy(&req);

  enum { FAILED, OLDER, UPTODATE, NEWER } outcome = FAILED;
  std::uint32_t theirs = 0, ours = 0;
  if (dns__zone_isexiting(zone)) {
    result = QEL_R_CANCELED;
  } else if (result != QEL_R_SUCCESS) {
    dns_zone_logc(zone, DNS_LOGCATEGORY_XFER_IN, QEL_LOG_INFO, kMasterFailed, mbuf, qel_result_totext(result));
    // A master silent over UDP gets one TCP try when asked for.
    if (result == QEL_R_TIMEDOUT && !usedtcp && (zone->options.load() & DNS_ZONEOPT_TRYTCPREFRESH) != 0) {
      zone->soatcp = true;
      if (msg != nullptr) dns_message_destroy(&msg);
      query_master(zone);
      dns_zone_idetach(&zone);
      return;
    }
  } else if (msg->rcode != dns_rcode_noerror) {
    char rc[32];
    dns__zone_rcodetext(msg->rcode, rc, sizeof(rc));
    dns_zone_logc(zone, DNS_LOGCATEGORY_XFER_IN, QEL_LOG_INFO, kRefreshRcode, rc, mbuf);
  } else if (!answer_serial(zone, msg, &theirs)) {
    dns_zone_logc(zone, DNS_LOGCATEGORY_XFER_IN, QEL_LOG_INFO, kRefreshNoSoa, mbuf);
  } else {
    bool have = dns_zone_getserial2(zone, &ours) == QEL_R_SUCCESS;
    if (!have || qel_serial_gt(theirs, ours)) {
      outcome = NEWER;
    } else if (theirs == ours) {
      outcome = UPTODATE;
    } else {
      outcome = OLDER;
      bool multi = (zone->options.load() & DNS_ZONEOPT_MULTIMASTER) != 0;
      dns_zone_logc(zone, DNS_LOGCATEGORY_XFER_IN, multi ? QEL_LOG_DEBUG(1) : QEL_LOG_INFO, kSerialLess, theirs,
                    mbuf, ours);
    }
  }
  zone->soatcp = false;
  // A forced transfer (retransfer) takes any serial the master answers with.
  bool forced = false;
  {
    qel::lock_guard g(zone->lock);
    forced = zone->forcexfer && outcome != FAILED;
  }
  if (result == QEL_R_CANCELED) {
    refresh_done(zone, false);
  } else if (outcome == UPTODATE && !forced) {
    dns_zone_logc(zone, DNS_LOGCATEGORY_XFER_IN, QEL_LOG_DEBUG(1), "%s", kUpToDate);
    refresh_done(zone, true);
  } else if ((outcome == NEWER || forced) && zone->type == dns_zone_stub) {
    start_stub(zone, master, msg);
  } else if (outcome == NEWER || forced) {
    start_xfr(zone, master, false);
  } else {
    if (result == QEL_R_TIMEDOUT || result == QEL_R_CONNREFUSED) zone->usealt = !zone->usealt;
    next_master(zone);
  }
  if (msg != nullptr) dns_message_destroy(&msg);
  dns_zone_idetach(&zone);
}

void start_refresh(dns_zone_t *zone) {
  {
    qel::lock_guard g(zone->lock);
    if (zone->refreshing || zone->exiting) return;
    zone->refreshing = true;
    qel_time_settoepoch(&zone->refreshtime);
  }
  zone->curmaster = 0;
  zone->soatcp = false;
  zone->soaslot = false;
  query_master(zone);
}

// The file catches up with the journal, which then keeps only what is
// needed to stay under max-journal-size: whole transactions up to the
// serial just written may go.
void dump_and_compact(dns_zone_t *zone) {
  std::uint32_t serial = 0;
  bool have = dns_zone_getserial2(zone, &serial) == QEL_R_SUCCESS;
  // The file never runs ahead of the durable journal: signing passes left
  // unsynced are made durable first.
  qel_result_t r = dns__zone_syncjournal(zone);
  if (r == QEL_R_SUCCESS) r = dns_zone_flush(zone);
  if (r != QEL_R_SUCCESS) {
    dns_zone_log(zone, QEL_LOG_ERROR, kDumpFailed, qel_result_totext(r));
    return;
  }
  std::int32_t limit = zone->journalsize;
  std::string journal = dns__zone_journalpath(zone);
  if (!have || limit < 0 || journal.empty() || !qel_file_exists(journal.c_str())) return;
  r = dns_journal_compact(zone->mctx, journal.c_str(), serial, (std::uint32_t)limit);
  if (r != QEL_R_SUCCESS) dns_zone_log(zone, QEL_LOG_ERROR, kCompactFailed, journal.c_str(), qel_result_totext(r));
}

void maint_timer(qel_task_t *, qel_event_t *event) {
  auto *zone = static_cast<dns_zone_t *>(event->ev_arg);
  qel_event_free(&event);
  qel_time_t now;
  dns__zone_now(zone, &now);
  bool expire = false, refresh = false, notify = false, dump = false, xfer = false, soa = false, sign = false;
  {
    qel::lock_guard g(zone->lock);
    if (zone->exiting) return;
    if (!qel_time_isepoch(&zone->soatime) && qel_time_compare(&zone->soatime, &now) <= 0) {
      qel_time_settoepoch(&zone->soatime);
      soa = zone->refreshing;
    }
    if (!qel_time_isepoch(&zone->xfrtime) && qel_time_compare(&zone->xfrtime, &now) <= 0) {
      qel_time_settoepoch(&zone->xfrtime);
      xfer = zone->refreshing && zone->curmaster < zone->masters.size();
    }
    if (!qel_time_isepoch(&zone->dumptime) && qel_time_compare(&zone->dumptime, &now) <= 0) {
      qel_time_settoepoch(&zone->dumptime);
      dump = true;
    }
    if (!qel_time_isepoch(&zone->notifytime) && qel_time_compare(&zone->notifytime, &now) <= 0) {
      qel_time_settoepoch(&zone->notifytime);
      notify = true;
    }
    if (!qel_time_isepoch(&zone->expiretime) && qel_time_compare(&zone->expiretime, &now) <= 0) {
      qel_time_settoepoch(&zone->expiretime);
      expire = zone->db != nullptr;
    }
    refresh = !qel_time_isepoch(&zone->refreshtime) && qel_time_compare(&zone->refreshtime, &now) <= 0;
    sign = !qel_time_isepoch(&zone->signtime) && qel_time_compare(&zone->signtime, &now) <= 0;
    if (sign) qel_time_settoepoch(&zone->signtime);
    dns__zone_armlocked(zone);
  }
  if (expire) {
    // The file stays: the next transfer replaces it, a restart serves it.
    dns_zone_logc(zone, DNS_LOGCATEGORY_XFER_IN, QEL_LOG_WARNING, "%s", kExpired);
    dns_zone_unload(zone);
    dns__zone_inlineexpired(zone);
  }
  if (refresh) start_refresh(zone);
  if (notify) dns__zone_sendnotifies(zone);
  if (dump) dump_and_compact(zone);
  if (xfer) start_xfr(zone, zone->masters[zone->curmaster], zone->xfraxfr);
  if (soa) {
    zone->soaslot = true;
    query_master(zone);
  }
  if (sign) dns__zone_signtimer(zone);
}

// Drops the timer's hold on the zone once every event queued before it ran.
void release_free(qel_event_t *event) {
  auto *zone = static_cast<dns_zone_t *>(event->ev_arg);
  qel_mem_put(zone->mctx, event, sizeof(qel_event_t));
  dns_zone_idetach(&zone);
}
void release_run(qel_task_t *, qel_event_t *event) { qel_event_free(&event); }

}  // namespace

// ---- shared with NOTIFY out and transfers ----

qel_result_t dns__zone_addorigin(dns_zone_t *zone, dns_message_t *msg, dns_section_t section, dns_rdatatype_t type,
                                 dns_rdataset_t *source) {
  return dns__zone_addname(zone, msg, section, zone->origin, type, source);
}

qel_result_t dns__zone_addname(dns_zone_t *zone, dns_message_t *msg, dns_section_t section, const dns_name_t *owner,
                               dns_rdatatype_t type, dns_rdataset_t *source) {
  dns_name_t *name = nullptr;
  dns_rdataset_t *set = nullptr;
  qel_result_t r = dns_message_gettempname(msg, &name);
  if (r == QEL_R_SUCCESS) r = dns_message_gettemprdataset(msg, &set);
  if (r == QEL_R_SUCCESS) r = dns_name_dup(owner, msg->mctx, name);
  if (r != QEL_R_SUCCESS) {
    if (set != nullptr) dns_message_puttemprdataset(msg, &set);
    if (name != nullptr) dns_message_puttempname(msg, &name);
    return r;
  }
  if (source != nullptr)
    dns_rdataset_clone(source, set);
  else
    dns_rdataset_makequestion(set, zone->rdclass, type);
  dns_message_appendset(name, set);
  dns_message_addname(msg, name, section);
  return QEL_R_SUCCESS;
}

const qel_sockaddr_t *dns__zone_source(dns_zone_t *zone, const qel_sockaddr_t *peer, bool notify) {
  bool v6 = qel_sockaddr_pf(peer) == PF_INET6;
  bool alt = !notify && zone->usealt && (zone->options.load() & DNS_ZONEOPT_USEALTXFRSRC) != 0;
  const qel_sockaddr_t *src = notify ? (v6 ? &zone->notifysrc6 : &zone->notifysrc4)
                              : alt  ? (v6 ? &zone->altxfrsource6 : &zone->altxfrsource4)
                                     : (v6 ? &zone->xfrsource6 : &zone->xfrsource4);
  return qel_sockaddr_isany(src) && qel_sockaddr_getport(src) == 0 ? nullptr : src;
}

zone_diffjob::zone_diffjob(dns_zone_t *zone, dns_db_t *old, dns_db_t *db, bool background)
    : zone_(zone), old_(old), db_(db), journal_(dns__zone_journalpath(zone)) {
  dns_diff_init(zone->mctx, &diff_);
  if (journal_.empty() || old == nullptr || (zone->options.load() & DNS_ZONEOPT_IXFRFROMDIFFS) == 0) return;
  if (background) {
    try {
      thread_ = std::thread([this] { compute(); });
      return;
    } catch (const std::system_error &) {
      // No thread to spare: computed here.
    }
  }
  compute();
}

zone_diffjob::~zone_diffjob() {
  if (thread_.joinable()) thread_.join();
  dns_diff_clear(&diff_);
}

void zone_diffjob::compute() {
  std::uint32_t from = 0, to = 0;
  dns_dbversion_t *va = nullptr, *vb = nullptr;
  dns_db_currentversion(old_, &va);
  dns_db_currentversion(db_, &vb);
  // A serial that does not advance starts the journal afresh (the load logs it).
  if (dns_db_getsoaserial(old_, va, &from) == QEL_R_SUCCESS && dns_db_getsoaserial(db_, vb, &to) == QEL_R_SUCCESS &&
      qel_serial_gt(to, from)) {
    try {
      result_ = dns_db_diff(zone_->mctx, old_, va, db_, vb, &diff_);
    } catch (const std::bad_alloc &) {
      result_ = QEL_R_NOMEMORY;
    }
    journalled_ = result_ == QEL_R_SUCCESS;
  }
  dns_db_closeversion(old_, &va, false);
  dns_db_closeversion(db_, &vb, false);
}

qel_result_t zone_diffjob::commit() {
  if (thread_.joinable()) thread_.join();
  if (journal_.empty()) return QEL_R_SUCCESS;
  qel_result_t r = result_;
  for (int attempt = 0; journalled_ && attempt < 2; ++attempt) {
    dns_journal_t *j = nullptr;
    r = dns_journal_open(zone_->mctx, journal_.c_str(), DNS_JOURNAL_CREATE, &j);
    if (r == QEL_R_SUCCESS) r = dns_journal_write_transaction(j, &diff_);
    if (j != nullptr) dns_journal_destroy(&j);
    if (r != QEL_R_RANGE) break;
    // The journal ends elsewhere (a gap): a new one starts with this change.
    (void)qel_file_remove(journal_.c_str());
  }
  if (!journalled_ && qel_file_exists(journal_.c_str())) (void)qel_file_remove(journal_.c_str());
  return r;
}

qel_result_t dns__zone_journaldiff(dns_zone_t *zone, dns_db_t *old, dns_db_t *db) {
  zone_diffjob job(zone, old, db, false);
  return job.commit();
}

void dns__zone_rcodetext(dns_rcode_t rcode, char *buf, std::size_t len) {
  qel_buffer_t b;
  qel_buffer_init(&b, buf, (unsigned int)len - 1);
  buf[0] = '\0';
  if (dns_rcode_totext(rcode, &b) == QEL_R_SUCCESS) buf[qel_buffer_usedlength(&b)] = '\0';
}

std::string dns__zone_journalpath(dns_zone_t *zone) {
  qel::lock_guard g(zone->lock);
  const char *j = dns_zone_getjournal(zone);
  return j != nullptr ? j : "";
}

bool dns__zone_isself(dns_zone_t *zone, dns_tsigkey_t *key, const qel_sockaddr_t *src, const qel_sockaddr_t *peer) {
  return zone->isself != nullptr && zone->isself(zone->view, key, src, peer, zone->rdclass, zone->isselfarg);
}

void dns__zone_now(dns_zone_t *zone, qel_time_t *now) { qel_timermgr_now(zone->timermgr, now); }

void dns__zone_incstat(dns_zone_t *zone, const qel_sockaddr_t *addr, int v4, int v6) {
  qel::lock_guard g(zone->lock);
  if (zone->zonestats == nullptr) return;
  qel_stats_increment(zone->zonestats, qel_sockaddr_pf(addr) == PF_INET6 ? v6 : v4);
}

// Point the timer at the earliest of the next refresh, the expiry, the
// queued NOTIFY, the dump, a deferred transfer and a held-back SOA query.
// Called with zone->lock held.
void dns__zone_armlocked(dns_zone_t *zone) {
  if (zone->mainttimer == nullptr) return;
  const qel_time_t *due = nullptr;
  if (!qel_time_isepoch(&zone->refreshtime)) due = &zone->refreshtime;
  for (const qel_time_t *t :
       {&zone->expiretime, &zone->notifytime, &zone->dumptime, &zone->xfrtime, &zone->soatime, &zone->signtime})
    if (!qel_time_isepoch(t) && (due == nullptr || qel_time_compare(t, due) < 0)) due = t;
  if (due == nullptr)
    (void)qel_timer_reset(zone->mainttimer, qel_timertype_inactive, nullptr, nullptr, true);
  else
    (void)qel_timer_reset(zone->mainttimer, qel_timertype_once, due, nullptr, true);
}

// The key for a master: the entry's own, else the peer's.
qel_result_t dns__zone_peerkey(dns_zone_t *zone, const qel_sockaddr_t *master, const std::string &entrykey,
                        dns_tsigkey_t **keyp, bool *bogus) {
  *bogus = false;
  dns_view_t *view = zone->view;
  if (view == nullptr) return QEL_R_SUCCESS;
  dns_fixedname_t fn;
  dns_name_t *keyname = nullptr;
  if (!entrykey.empty()) {
    keyname = dns_fixedname_initname(&fn);
    if (dns_name_fromstring(keyname, entrykey.c_str(), 0, nullptr) != QEL_R_SUCCESS) return QEL_R_NOTFOUND;
  }
  dns_peerlist_t *peers = nullptr;
  if (dns_view_getpeerlist(view, &peers) == QEL_R_SUCCESS) {
    qel_netaddr_t na;
    qel_netaddr_fromsockaddr(&na, master);
    dns_peer_t *peer = nullptr;
    if (dns_peerlist_peerbyaddr(peers, &na, &peer) == QEL_R_SUCCESS) {
      (void)dns_peer_getbogus(peer, bogus);
      const dns_name_t *pk = nullptr;
      if (keyname == nullptr && dns_peer_getkey(peer, &pk) == QEL_R_SUCCESS && pk != nullptr) {
        keyname = dns_fixedname_initname(&fn);
        (void)dns_name_copy(pk, keyname, nullptr);
      }
      dns_peer_detach(&peer);
    }
    dns_peerlist_detach(&peers);
  }
  if (keyname == nullptr) return QEL_R_SUCCESS;
  return dns_view_gettsig(view, keyname, keyp);
}


// ---- starting and stopping ----

void dns__zone_startmaint(dns_zone_t *zone) {
  qel_task_t *task = nullptr;
  {
    qel::lock_guard g(zone->lock);
    if (zone->exiting || zone->zmgr == nullptr || zone->task == nullptr) return;
    if (!dns__zone_followsmasters(zone) && zone->type != dns_zone_master) return;
    if (zone->mainttimer != nullptr) return;
    qel_task_attach(zone->task, &task);
  }
  qel_timer_t *timer = nullptr;
  dns_zone_t *ref = nullptr;
  dns_zone_iattach(zone, &ref);
  zone->timermgr = dns__zonemgr_gettimermgr(zone->zmgr);
  qel_result_t r = qel_timer_create(zone->timermgr, qel_timertype_inactive, nullptr, nullptr,
                                    task, maint_timer, zone, &timer);
  qel_task_detach(&task);
  if (r != QEL_R_SUCCESS) {
    dns_zone_idetach(&ref);
    dns_zone_log(zone, QEL_LOG_ERROR, kNoMaintTimer, qel_result_totext(r));
    return;
  }
  std::uint32_t refresh = 0, retry = 0, expire = 0;
  bool have = soa_timers(zone, &refresh, &retry, &expire);
  qel_time_t now, since;
  dns__zone_now(zone, &now);
  // The copy counts from when it was last written or confirmed, not from
  // this start: a restart must not give an expired copy a new life.
  if (!dns__zone_followsmasters(zone) || !copytime(zone, &since) || qel_time_compare(&since, &now) > 0) since = now;
  // Every maintained zone notifies once at start.
  dns__zone_queuenotify(zone);
  dns__zone_signstart(zone);
  qel::lock_guard g(zone->lock);
  zone->mainttimer = timer;
  if (!dns__zone_followsmasters(zone)) {
    dns__zone_armlocked(zone);
    return;
  }
  // The loaded copy lasts one expire interval from when it was last written
  // or confirmed, unless a master confirms it again; one already past that
  // expires at once.
  qel_time_settoepoch(&zone->expiretime);
  if (have) {
    qel_interval_t iv;
    qel_interval_set(&iv, expire, 0);
    if (qel_time_add(&since, &iv, &zone->expiretime) != QEL_R_SUCCESS)
      qel_time_settoepoch(&zone->expiretime);
    else if (qel_time_compare(&zone->expiretime, &now) <= 0)
      zone->expiretime = now;
  }
  // Ask the masters at once (in the timed dialup modes).
  if (refresh_timed(zone) || !have)
    zone->refreshtime = now;
  else
    qel_time_settoepoch(&zone->refreshtime);
  dns__zone_armlocked(zone);
}

void dns__zone_stopmaint(dns_zone_t *zone) {
  qel_timer_t *timer = nullptr;
  qel_task_t *task = nullptr;
  {
    qel::lock_guard g(zone->lock);
    timer = zone->mainttimer;
    zone->mainttimer = nullptr;
    zone->refreshing = false;
    // Under the lock: the completion clears the slot under it before the
    // request is destroyed.
    if (zone->soarequest != nullptr) dns_request_cancel(zone->soarequest);
    for (dns_request_t *req : zone->notifyreqs) dns_request_cancel(req);
    for (dns_adbfind_t *find : zone->notifyfinds) dns_adb_cancelfind(find);
    // A transfer from a silent master would otherwise hold the shutdown until it times out.
    if (zone->xfr != nullptr) dns_xfrin_shutdown(zone->xfr);
    if (zone->task != nullptr) qel_task_attach(zone->task, &task);
  }
  if (timer == nullptr) {
    if (task != nullptr) qel_task_detach(&task);
    return;
  }
  qel_timer_detach(&timer);
  // A timer event may be running on the zone's task now: the hold on the
  // zone goes after it, through the same queue.
  dns__zone_idetachontask(zone, &task);
}

void dns__zone_idetachontask(dns_zone_t *zone, qel_task_t **taskp) {
  qel_task_t *task = *taskp;
  *taskp = nullptr;
  auto *ev = static_cast<qel_event_t *>(qel_mem_get(zone->mctx, sizeof(qel_event_t)));
  if (ev == nullptr || task == nullptr) {
    if (ev != nullptr) qel_mem_put(zone->mctx, ev, sizeof(qel_event_t));
    if (task != nullptr) qel_task_detach(&task);
    return;  // the hold stays: the zone's memory is kept rather than freed under a running event
  }
  qel_event_init(ev, sizeof(*ev), QEL_EVENTATTR_NOPURGE, nullptr, QEL_EVENTCLASS(16) + 2, release_run, zone, zone,
                 release_free, nullptr);
  qel_task_send(task, &ev);
  qel_task_detach(&task);
}

// ---- refresh and NOTIFY ----

void dns_zone_refresh(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  if (!dns__zone_followsmasters(zone)) return;
  qel::lock_guard g(zone->lock);
  if (zone->exiting || zone->mainttimer == nullptr) return;
  // One already running asks once more when it ends.
  if (zone->refreshing) {
    zone->refreshagain = true;
    return;
  }
  dns__zone_now(zone, &zone->refreshtime);
  dns__zone_armlocked(zone);
}

void dns__zone_forcexfer(dns_zone_t *zone) {
  {
    qel::lock_guard g(zone->lock);
    zone->forcexfer = true;
  }
  dns_zone_refresh(zone);
}

qel_result_t dns_zone_notifyreceive(dns_zone_t *zone, const qel_sockaddr_t *from, dns_message_t *msg) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(from != nullptr);
  char fbuf[QEL_SOCKADDR_FORMATSIZE];
  // The raw zone of an inline pair is the one that follows the masters.
  dns_zone_t *raw = nullptr;
  dns_zone_getraw(zone, &raw);
  if (raw != nullptr) {
    qel_result_t r = dns_zone_notifyreceive(raw, from, msg);
    dns_zone_detach(&raw);
    return r;
  }
  formataddr(from, fbuf, sizeof(fbuf));
  dns__zone_incstat(zone, from, dns_zonestatscounter_notifyinv4, dns_zonestatscounter_notifyinv6);
  if (!dns__zone_followsmasters(zone)) {
    if (zone->type == dns_zone_master) dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY, QEL_LOG_INFO, kNotifyIgnored, fbuf);
    return QEL_R_SUCCESS;
  }
  bool allowed = false;
  for (const qel_sockaddr_t &m : zone->masters)
    if (qel_sockaddr_eqaddr(&m, from)) allowed = true;
  if (!allowed) {
    dns_acl_t *acl = nullptr;
    {
      qel::lock_guard g(zone->lock);
      if (zone->notify_acl != nullptr) dns_acl_attach(zone->notify_acl, &acl);
    }
    if (acl != nullptr) {
      dns_fixedname_t fs;
      dns_name_t *signer = dns_fixedname_initname(&fs);
      bool signed_ = msg != nullptr && dns_message_signer(msg, signer) == QEL_R_SUCCESS;
      qel_netaddr_t na;
      qel_netaddr_fromsockaddr(&na, from);
      int match = 0;
      dns_aclenv_t env{};
      bool haveenv = zone->view != nullptr && dns_view_getaclenv(zone->view, &env);
      if (dns_acl_match(&na, signed_ ? signer : nullptr, acl, haveenv ? &env : nullptr, &match, nullptr) ==
              QEL_R_SUCCESS &&
          match > 0)
        allowed = true;
      dns_aclenv_destroy(&env);
      dns_acl_detach(&acl);
    }
  }
  if (!allowed) {
    dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY, QEL_LOG_INFO, kNotifyRefused, fbuf);
    qel::lock_guard g(zone->lock);
    if (zone->zonestats != nullptr) qel_stats_increment(zone->zonestats, dns_zonestatscounter_notifyrej);
    return DNS_R_REFUSED;
  }
  std::uint32_t theirs = 0, ours = 0;
  if (msg != nullptr && answer_serial(zone, msg, &theirs) && dns_zone_getserial2(zone, &ours) == QEL_R_SUCCESS &&
      !qel_serial_gt(theirs, ours)) {
    dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY, QEL_LOG_INFO, kNotifyUpToDate, fbuf);
    return QEL_R_SUCCESS;
  }
  dns_zone_refresh(zone);
  return QEL_R_SUCCESS;
}

// ---- dumps ----

void dns_zone_markdirty(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  std::string journal = dns__zone_journalpath(zone);
  // A journal above max-journal-size brings the dump forward to now.
  bool big = false;
  struct stat st;
  if (zone->journalsize >= 0 && !journal.empty() && ::stat(journal.c_str(), &st) == 0)
    big = st.st_size > (off_t)zone->journalsize;
  qel::lock_guard g(zone->lock);
  zone->dirty = true;
  if (zone->timermgr == nullptr || zone->exiting) return;  // not maintained: written at shutdown
  qel_time_t now;
  dns__zone_now(zone, &now);
  if (big) {
    zone->dumptime = now;
  } else if (qel_time_isepoch(&zone->dumptime)) {
    qel_interval_t iv;
    qel_interval_set(&iv, kDumpDelay, 0);
    if (qel_time_add(&now, &iv, &zone->dumptime) != QEL_R_SUCCESS) zone->dumptime = now;
  }
  dns__zone_armlocked(zone);
}

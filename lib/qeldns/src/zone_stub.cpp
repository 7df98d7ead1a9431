// Stub zones: after a refresh finds a newer serial, the master's apex NS set
// and the addresses of in-zone NS targets from its additional section make
// a stub database (the SOA, NS and that glue), which replaces the zone's.
#include "zone_p.h"

#include <dns/diff.h>
#include <dns/message.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/request.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <qel/assertions.h>

#include <new>
#include <vector>

namespace {

constexpr unsigned int kTimeout = 15, kUdpTimeout = 5, kUdpRetries = 2;

struct stubquery {
  dns_zone_t *zone = nullptr;  // internal reference
  dns_difftuple_t *soa = nullptr;
};

// Each record of a section's sets named and typed as asked, into the diff.
qel_result_t take(dns_message_t *msg, dns_section_t section, const dns_name_t *name, dns_rdatatype_t type,
                  qel_mem_t *mctx, dns_diff_t *diff, unsigned int *count) {
  dns_name_t *found = nullptr;
  dns_rdataset_t *set = nullptr;
  if (dns_message_findname(msg, section, name, type, 0, &found, &set) != QEL_R_SUCCESS) return QEL_R_SUCCESS;
  for (qel_result_t r = dns_rdataset_first(set); r == QEL_R_SUCCESS; r = dns_rdataset_next(set)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(set, &rd);
    dns_difftuple_t *t = nullptr;
    qel_result_t cr = dns_difftuple_create(mctx, DNS_DIFFOP_ADD, found, set->ttl, &rd, &t);
    if (cr != QEL_R_SUCCESS) return cr;
    dns_diff_append(diff, &t);
    (*count)++;
  }
  return QEL_R_SUCCESS;
}

qel_result_t build(dns_zone_t *zone, dns_message_t *msg, dns_difftuple_t **soa, dns_db_t **dbp) {
  dns_diff_t diff;
  dns_diff_init(zone->mctx, &diff);
  dns_diff_append(&diff, soa);
  unsigned int ns = 0, glue = 0;
  qel_result_t r = take(msg, DNS_SECTION_ANSWER, zone->origin, dns_rdatatype_ns, zone->mctx, &diff, &ns);
  if (r == QEL_R_SUCCESS && ns == 0) r = DNS_R_BADZONE;  // no apex NS set in the answer
  // Glue for the in-zone targets only.
  std::vector<dns_difftuple_t *> targets;
  for (dns_difftuple_t *t = diff.tuples.head; r == QEL_R_SUCCESS && t != nullptr; t = t->link.next)
    if (t->rdata.type == dns_rdatatype_ns) targets.push_back(t);
  for (dns_difftuple_t *t : targets) {
    dns_rdata_ns_t nsr;
    if (r != QEL_R_SUCCESS || dns_rdata_tostruct(&t->rdata, &nsr, nullptr) != QEL_R_SUCCESS) continue;
    if (dns_name_issubdomain(&nsr.name, zone->origin))
      for (dns_rdatatype_t type : {dns_rdatatype_a, dns_rdatatype_aaaa})
        if (r == QEL_R_SUCCESS) r = take(msg, DNS_SECTION_ADDITIONAL, &nsr.name, type, zone->mctx, &diff, &glue);
    dns_rdata_freestruct(&nsr);
  }
  dns_db_t *db = nullptr;
  dns_dbversion_t *ver = nullptr;
  if (r == QEL_R_SUCCESS)
    r = dns_db_create(zone->mctx, "rbt", zone->origin, dns_dbtype_stub, zone->rdclass, 0, nullptr, &db);
  if (r == QEL_R_SUCCESS) r = dns_db_newversion(db, &ver);
  if (r == QEL_R_SUCCESS) r = dns_diff_applysilently(&diff, db, ver);
  if (ver != nullptr) dns_db_closeversion(db, &ver, r == QEL_R_SUCCESS);
  dns_diff_clear(&diff);
  if (r != QEL_R_SUCCESS) {
    if (db != nullptr) dns_db_detach(&db);
    return r;
  }
  *dbp = db;
  return QEL_R_SUCCESS;
}

void stub_done(qel_task_t *, qel_event_t *event) {
  auto *rev = reinterpret_cast<dns_requestevent_t *>(event);
  auto *sq = static_cast<stubquery *>(event->ev_arg);
  dns_request_t *req = rev->request;
  qel_result_t r = rev->result;
  qel_event_free(&event);
  dns_zone_t *zone = sq->zone;
  dns_message_t *msg = nullptr;
  if (r == QEL_R_SUCCESS) r = dns_message_create(zone->mctx, DNS_MESSAGE_INTENTPARSE, &msg);
  if (r == QEL_R_SUCCESS) r = dns_request_getresponse(req, msg, 0);
  dns_request_destroy(&req);
  if (r == QEL_R_SUCCESS && msg->rcode != dns_rcode_noerror)
    r = msg->rcode < 16 ? QEL_RESULTCLASS_DNSRCODE + msg->rcode : DNS_R_FORMERR;
  dns_db_t *db = nullptr;
  if (r == QEL_R_SUCCESS) r = build(zone, msg, &sq->soa, &db);
  if (r == QEL_R_SUCCESS) r = dns__zone_checkdb(zone, db);
  if (r == QEL_R_SUCCESS) r = dns_zone_replacedb(zone, db, true);
  if (db != nullptr) dns_db_detach(&db);
  if (msg != nullptr) dns_message_destroy(&msg);
  if (r != QEL_R_SUCCESS) dns_zone_log(zone, QEL_LOG_INFO, "refresh: stub NS query failed: %s", dns_result_totext(r));
  if (sq->soa != nullptr) dns_difftuple_free(&sq->soa);
  dns__zone_xfrdone(zone, r);
  dns_zone_idetach(&sq->zone);
  delete sq;
}

}  // namespace

qel_result_t dns__zone_startstub(dns_zone_t *zone, const qel_sockaddr_t *master, const qel_sockaddr_t *source,
                                 dns_tsigkey_t *key, dns_requestmgr_t *reqmgr, qel_task_t *task,
                                 dns_difftuple_t **soa) {
  auto *sq = new (std::nothrow) stubquery;
  if (sq == nullptr) return QEL_R_NOMEMORY;
  dns_message_t *msg = nullptr;
  qel_result_t r = dns_message_create(zone->mctx, DNS_MESSAGE_INTENTRENDER, &msg);
  if (r == QEL_R_SUCCESS) r = dns__zone_addorigin(zone, msg, DNS_SECTION_QUESTION, dns_rdatatype_ns, nullptr);
  if (r == QEL_R_SUCCESS) {
    dns_zone_iattach(zone, &sq->zone);
    dns_request_t *req = nullptr;
    r = dns_request_createvia3(reqmgr, msg, source, master, DNS_REQUESTOPT_TCPRETRY, key, kTimeout, kUdpTimeout,
                               kUdpRetries, task, stub_done, sq, &req);
  }
  if (msg != nullptr) dns_message_destroy(&msg);
  if (r != QEL_R_SUCCESS) {
    if (sq->zone != nullptr) dns_zone_idetach(&sq->zone);
    delete sq;
    return r;
  }
  sq->soa = *soa;
  *soa = nullptr;
  return QEL_R_SUCCESS;
}

// Stub zones: after a refresh finds a newer serial, the master's apex NS set
// and the addresses of in-zone NS targets (from its additional section, or
// asked of it one by one when missing there) make a stub database (the SOA,
// NS and that glue), which replaces the zone's.
#include "zone_p.h"

#include <dns/diff.h>
#include <dns/log.h>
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
#include <qel/thread_annotations.h>

#include <memory>
#include <new>
#include <vector>

namespace {

constexpr const char *kStubFailed = "refresh: stub NS query failed: %s";
constexpr const char *kGlueFailed = "refresh: stub address query for %s failed: %s";
constexpr unsigned int kTimeout = 15, kUdpTimeout = 5, kUdpRetries = 2;
// Address queries per refresh: the A and AAAA of this many NS targets.
constexpr std::size_t kMaxAsked = 16;

struct ask {
  dns_fixedname_t fn;
  dns_rdatatype_t type;
};

// One stub refresh: the NS query, then an address query per missing glue
// set, one at a time, all to the master the SOA came from.
struct stubquery {
  dns_zone_t *zone = nullptr;  // internal reference
  dns_difftuple_t *soa = nullptr;
  dns_diff_t diff{};  // SOA, NS and the glue gathered so far
  std::vector<std::unique_ptr<ask>> asks;
  qel_sockaddr_t master{}, source{};
  bool hassource = false;
  dns_tsigkey_t *key = nullptr;
  dns_requestmgr_t *reqmgr = nullptr;
  qel_task_t *task = nullptr;

  ~stubquery() {
    dns_diff_clear(&diff);
    if (soa != nullptr) dns_difftuple_free(&soa);
    if (key != nullptr) dns_tsigkey_detach(&key);
    if (reqmgr != nullptr) dns_requestmgr_detach(&reqmgr);
    if (task != nullptr) qel_task_detach(&task);
    if (zone != nullptr) dns_zone_idetach(&zone);
  }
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

// The NS answer: the apex NS set, the glue of its in-zone targets from the
// additional section, and the targets that came without any to ask for.
qel_result_t gather(stubquery *sq, dns_message_t *msg) {
  dns_zone_t *zone = sq->zone;
  unsigned int ns = 0;
  qel_result_t r = take(msg, DNS_SECTION_ANSWER, zone->origin, dns_rdatatype_ns, zone->mctx, &sq->diff, &ns);
  if (r == QEL_R_SUCCESS && ns == 0) r = DNS_R_BADZONE;  // no apex NS set in the answer
  std::vector<dns_difftuple_t *> targets;
  for (dns_difftuple_t *t = sq->diff.tuples.head; r == QEL_R_SUCCESS && t != nullptr; t = t->link.next)
    if (t->rdata.type == dns_rdatatype_ns) targets.push_back(t);
  for (dns_difftuple_t *t : targets) {
    dns_rdata_ns_t nsr;
    if (r != QEL_R_SUCCESS || dns_rdata_tostruct(&t->rdata, &nsr, nullptr) != QEL_R_SUCCESS) continue;
    if (dns_name_issubdomain(&nsr.name, zone->origin)) {
      unsigned int glue = 0;
      for (dns_rdatatype_t type : {dns_rdatatype_a, dns_rdatatype_aaaa})
        if (r == QEL_R_SUCCESS) r = take(msg, DNS_SECTION_ADDITIONAL, &nsr.name, type, zone->mctx, &sq->diff, &glue);
      bool asked = false;
      for (const auto &a : sq->asks) asked = asked || dns_name_equal(dns_fixedname_name(&a->fn), &nsr.name);
      if (r == QEL_R_SUCCESS && glue == 0 && !asked && sq->asks.size() < 2 * kMaxAsked) {
        for (dns_rdatatype_t type : {dns_rdatatype_aaaa, dns_rdatatype_a}) {
          auto a = std::make_unique<ask>();
          (void)dns_name_copy(&nsr.name, dns_fixedname_initname(&a->fn), nullptr);
          a->type = type;
          sq->asks.push_back(std::move(a));
        }
      }
    }
    dns_rdata_freestruct(&nsr);
  }
  return r;
}

// The stub database from what was gathered.
qel_result_t build(stubquery *sq, dns_db_t **dbp) {
  dns_zone_t *zone = sq->zone;
  dns_db_t *db = nullptr;
  dns_dbversion_t *ver = nullptr;
  qel_result_t r = dns_db_create(zone->mctx, "rbt", zone->origin, dns_dbtype_stub, zone->rdclass, 0, nullptr, &db);
  if (r == QEL_R_SUCCESS) r = dns_db_newversion(db, &ver);
  if (r == QEL_R_SUCCESS) r = dns_diff_applysilently(&sq->diff, db, ver);
  if (ver != nullptr) dns_db_closeversion(db, &ver, r == QEL_R_SUCCESS);
  if (r != QEL_R_SUCCESS) {
    if (db != nullptr) dns_db_detach(&db);
    return r;
  }
  *dbp = db;
  return QEL_R_SUCCESS;
}

void finish(stubquery *sq, qel_result_t r) {
  dns_zone_t *zone = sq->zone;
  dns_db_t *db = nullptr;
  if (r == QEL_R_SUCCESS) r = build(sq, &db);
  if (r == QEL_R_SUCCESS) r = dns__zone_checkdb(zone, db);
  if (r == QEL_R_SUCCESS) r = dns_zone_replacedb(zone, db, true);
  if (db != nullptr) dns_db_detach(&db);
  if (r != QEL_R_SUCCESS) dns_zone_log(zone, QEL_LOG_INFO, kStubFailed, dns_result_totext(r));
  dns__zone_xfrdone(zone, r);
  delete sq;
}

void stub_done(qel_task_t *, qel_event_t *event);

// Sends the NS query (name null) or the next address query.
qel_result_t send(stubquery *sq, const dns_name_t *name, dns_rdatatype_t type) {
  dns_zone_t *zone = sq->zone;
  dns_message_t *msg = nullptr;
  qel_result_t r = dns_message_create(zone->mctx, DNS_MESSAGE_INTENTRENDER, &msg);
  if (r == QEL_R_SUCCESS)
    r = dns__zone_addname(zone, msg, DNS_SECTION_QUESTION, name != nullptr ? name : zone->origin, type, nullptr);
  dns_request_t *req = nullptr;
  if (r == QEL_R_SUCCESS)
    r = dns_request_createvia3(sq->reqmgr, msg, sq->hassource ? &sq->source : nullptr, &sq->master,
                               DNS_REQUESTOPT_TCPRETRY, sq->key, kTimeout, kUdpTimeout, kUdpRetries, sq->task,
                               stub_done, sq, &req);
  if (msg != nullptr) dns_message_destroy(&msg);
  return r;
}

// The answer to the request of this step, parsed; its RCODE as a result.
qel_result_t response(dns_zone_t *zone, dns_request_t *req, qel_result_t r, dns_message_t **msgp) {
  if (r == QEL_R_SUCCESS) r = dns_message_create(zone->mctx, DNS_MESSAGE_INTENTPARSE, msgp);
  if (r == QEL_R_SUCCESS) r = dns_request_getresponse(req, *msgp, 0);
  if (r == QEL_R_SUCCESS && (*msgp)->rcode != dns_rcode_noerror)
    r = (*msgp)->rcode < 16 ? QEL_RESULTCLASS_DNSRCODE + (*msgp)->rcode : DNS_R_FORMERR;
  return r;
}

void stub_done(qel_task_t *, qel_event_t *event) {
  auto *rev = reinterpret_cast<dns_requestevent_t *>(event);
  auto *sq = static_cast<stubquery *>(event->ev_arg);
  dns_request_t *req = rev->request;
  qel_result_t r = rev->result;
  qel_event_free(&event);
  dns_zone_t *zone = sq->zone;
  dns_message_t *msg = nullptr;
  r = response(zone, req, r, &msg);
  dns_request_destroy(&req);
  bool exiting;
  {
    qel::lock_guard g(zone->lock);
    exiting = zone->exiting;
  }
  if (exiting) r = QEL_R_CANCELED;
  if (sq->diff.tuples.head == nullptr) {
    // The NS query: the SOA heads the new data.
    dns_diff_append(&sq->diff, &sq->soa);
    try {
      if (r == QEL_R_SUCCESS) r = gather(sq, msg);
    } catch (const std::bad_alloc &) {
      r = QEL_R_NOMEMORY;
    }
  } else if (r != QEL_R_CANCELED) {
    // An address query: what it brings is glue; a target without any
    // stays in the stub without glue.
    ask &a = *sq->asks.back();
    const dns_name_t *name = dns_fixedname_name(&a.fn);
    unsigned int n = 0;
    if (r == QEL_R_SUCCESS) r = take(msg, DNS_SECTION_ANSWER, name, a.type, zone->mctx, &sq->diff, &n);
    if (r != QEL_R_SUCCESS && r != QEL_R_NOMEMORY) {
      char text[DNS_NAME_FORMATSIZE];
      dns_name_format(name, text, sizeof(text));
      dns_zone_log(zone, QEL_LOG_DEBUG(1), kGlueFailed, text, dns_result_totext(r));
      // A master that stopped answering is not asked the rest.
      if (r == QEL_R_TIMEDOUT) sq->asks.clear();
      r = QEL_R_SUCCESS;
    }
    if (!sq->asks.empty()) sq->asks.pop_back();
  }
  if (msg != nullptr) dns_message_destroy(&msg);
  if (r == QEL_R_SUCCESS && !sq->asks.empty()) {
    ask &a = *sq->asks.back();
    r = send(sq, dns_fixedname_name(&a.fn), a.type);
    if (r == QEL_R_SUCCESS) return;
  }
  finish(sq, r);
}

}  // namespace

qel_result_t dns__zone_startstub(dns_zone_t *zone, const qel_sockaddr_t *master, const qel_sockaddr_t *source,
                                 dns_tsigkey_t *key, dns_requestmgr_t *reqmgr, qel_task_t *task,
                                 dns_difftuple_t **soa) {
  auto *sq = new (std::nothrow) stubquery;
  if (sq == nullptr) return QEL_R_NOMEMORY;
  dns_diff_init(zone->mctx, &sq->diff);
  dns_zone_iattach(zone, &sq->zone);
  sq->master = *master;
  if (source != nullptr) {
    sq->source = *source;
    sq->hassource = true;
  }
  if (key != nullptr) dns_tsigkey_attach(key, &sq->key);
  dns_requestmgr_attach(reqmgr, &sq->reqmgr);
  qel_task_attach(task, &sq->task);
  sq->soa = *soa;
  *soa = nullptr;
  qel_result_t r = send(sq, nullptr, dns_rdatatype_ns);
  if (r != QEL_R_SUCCESS) {
    *soa = sq->soa;
    sq->soa = nullptr;
    delete sq;
  }
  return r;
}

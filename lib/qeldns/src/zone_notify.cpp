// Outgoing NOTIFY: the targets of a master or slave zone (apex NS names,
// with the addresses of in-zone ones from the zone and of the others from
// the view's address database, and also-notify), one message each over UDP
// with three tries, no sooner than notify-delay after the zone's previous
// round; calls in between coalesce into one round. A round notifies each
// address and port once, and never this server.
#include "zone_p.h"

#include <dns/adb.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/opcode.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/request.h>
#include <dns/result.h>
#include <dns/statscounter.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <qel/assertions.h>
#include <qel/buffer.h>
#include <qel/netaddr.h>
#include <qel/thread_annotations.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr const char *kSending = "sending notify to %s";
constexpr const char *kFailed = "notify to %s failed: %s";
constexpr const char *kResponse = "notify response from %s: %s";
constexpr const char *kNoAddress = "notify: no address for %s";
constexpr const char *kNoKey = "notify: key '%s' for %s not found";
constexpr const char *kSelf = "notify: %s is this server; not sent";
constexpr const char *kAgain = "notify: %s notified already";
constexpr unsigned int kTimeout = 15, kUdpTimeout = 5, kUdpRetries = 2;

struct target {
  qel_sockaddr_t addr;
  std::string key;
};

struct notifyarg {
  dns_zone_t *zone;  // internal reference
  qel_sockaddr_t addr;
};

// An out-of-zone NS name whose addresses the address database looks up.
struct notifyfind {
  dns_zone_t *zone = nullptr;  // internal reference
  dns_adbfind_t *find = nullptr;
  dns_fixedname_t name, target;
};

// What a round sends with: the zone's data, the request manager and the
// zone's task.
struct notifyround {
  dns_db_t *db = nullptr;
  dns_requestmgr_t *reqmgr = nullptr;
  qel_task_t *task = nullptr;
  ~notifyround() {
    if (reqmgr != nullptr) dns_requestmgr_detach(&reqmgr);
    if (task != nullptr) qel_task_detach(&task);
    if (db != nullptr) dns_db_detach(&db);
  }
};

// Mode 3 ("master-only") leaves a slave's copy silent.
bool notifies(const dns_zone_t *zone) {
  if (zone->notifytype == 0) return false;
  return zone->type == dns_zone_master || (zone->type == dns_zone_slave && zone->notifytype != 3);
}

// Due at the end of notify-delay after the last round; an earlier one
// already queued stands.
void queue(dns_zone_t *zone) {
  qel::lock_guard g(zone->lock);
  if (zone->exiting || zone->timermgr == nullptr) {
    // Not maintained yet: the start of maintenance sends one.
    return;
  }
  qel_time_t now, due;
  dns__zone_now(zone, &now);
  due = now;
  if (!qel_time_isepoch(&zone->lastnotify)) {
    qel_interval_t iv;
    qel_interval_set(&iv, zone->notifydelay, 0);
    qel_time_t next;
    if (qel_time_add(&zone->lastnotify, &iv, &next) == QEL_R_SUCCESS && qel_time_compare(&next, &now) > 0)
      due = next;
  }
  if (!qel_time_isepoch(&zone->notifytime) && qel_time_compare(&zone->notifytime, &due) <= 0) return;
  zone->notifytime = due;
  dns__zone_armlocked(zone);
}

// NS targets are asked on the view's destination port.
in_port_t nsport(const dns_zone_t *zone) {
  return zone->view != nullptr && zone->view->dst_port != 0 ? zone->view->dst_port : 53;
}

// The addresses of an in-zone name, from the zone's own data.
void addresses(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name, in_port_t port,
               std::vector<target> *out) {
  dns_dbnode_t *node = nullptr;
  if (dns_db_findnode(db, name, false, &node) != QEL_R_SUCCESS) return;
  for (dns_rdatatype_t type : {dns_rdatatype_a, dns_rdatatype_aaaa}) {
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    if (dns_db_findrdataset(db, node, ver, type, 0, 0, &set, nullptr) != QEL_R_SUCCESS) continue;
    for (qel_result_t r = dns_rdataset_first(&set); r == QEL_R_SUCCESS; r = dns_rdataset_next(&set)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(&set, &rd);
      qel_sockaddr_t sa;
      if (type == dns_rdatatype_a && rd.length == 4) {
        struct in_addr a;
        std::memcpy(&a, rd.data, 4);
        qel_sockaddr_fromin(&sa, &a, port);
      } else if (type == dns_rdatatype_aaaa && rd.length == 16) {
        struct in6_addr a;
        std::memcpy(&a, rd.data, 16);
        qel_sockaddr_fromin6(&sa, &a, port);
      } else {
        continue;
      }
      out->push_back({sa, ""});
    }
    dns_rdataset_disassociate(&set);
  }
  dns_db_detachnode(db, &node);
  (void)zone;
}

// The apex NS targets (not the SOA's primary name unless notify-to-soa)
// and also-notify; the NS names outside the zone go to *outside.
std::vector<target> targets(dns_zone_t *zone, dns_db_t *db, std::vector<std::unique_ptr<dns_fixedname_t>> *outside) {
  std::vector<target> out(0);
  for (std::size_t i = 0; i < zone->alsonotify.size(); ++i)
    out.push_back({zone->alsonotify[i], zone->alsonotifykeys[i]});
  if (zone->notifytype == 1 || zone->notifytype == 3) {
    in_port_t port = nsport(zone);
    bool tosoa = (zone->options.load() & DNS_ZONEOPT_NOTIFYTOSOA) != 0;
    dns_dbversion_t *ver = nullptr;
    dns_db_currentversion(db, &ver);
    dns_dbnode_t *apex = nullptr;
    if (dns_db_findnode(db, zone->origin, false, &apex) == QEL_R_SUCCESS) {
      dns_fixedname_t fm;
      dns_name_t *mname = dns_fixedname_initname(&fm);
      dns_rdataset_t set;
      dns_rdataset_init(&set);
      if (dns_db_findrdataset(db, apex, ver, dns_rdatatype_soa, 0, 0, &set, nullptr) == QEL_R_SUCCESS) {
        if (dns_rdataset_first(&set) == QEL_R_SUCCESS) {
          dns_rdata_t rd = DNS_RDATA_INIT;
          dns_rdataset_current(&set, &rd);
          dns_rdata_soa_t soa;
          if (dns_rdata_tostruct(&rd, &soa, nullptr) == QEL_R_SUCCESS) {
            (void)dns_name_copy(&soa.origin, mname, nullptr);
            dns_rdata_freestruct(&soa);
          }
        }
        dns_rdataset_disassociate(&set);
      }
      if (dns_db_findrdataset(db, apex, ver, dns_rdatatype_ns, 0, 0, &set, nullptr) == QEL_R_SUCCESS) {
        for (qel_result_t r = dns_rdataset_first(&set); r == QEL_R_SUCCESS; r = dns_rdataset_next(&set)) {
          dns_rdata_t rd = DNS_RDATA_INIT;
          dns_rdataset_current(&set, &rd);
          dns_rdata_ns_t ns;
          if (dns_rdata_tostruct(&rd, &ns, nullptr) != QEL_R_SUCCESS) continue;
          if (tosoa || !dns_name_equal(&ns.name, mname)) {
            if (dns_name_issubdomain(&ns.name, zone->origin)) {
              std::size_t before = out.size();
              addresses(zone, db, ver, &ns.name, port, &out);
              if (out.size() == before) {
                char text[DNS_NAME_FORMATSIZE];
                dns_name_format(&ns.name, text, sizeof(text));
                dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY, QEL_LOG_INFO, kNoAddress, text);
              }
            } else {
              outside->push_back(std::make_unique<dns_fixedname_t>());
              (void)dns_name_copy(&ns.name, dns_fixedname_initname(outside->back().get()), nullptr);
            }
          }
          dns_rdata_freestruct(&ns);
        }
        dns_rdataset_disassociate(&set);
      }
      dns_db_detachnode(db, &apex);
    }
    dns_db_closeversion(db, &ver, false);
  }
  return out;
}

// The NOTIFY message: AA, the question, and the current SOA as the answer.
qel_result_t build(dns_zone_t *zone, dns_db_t *db, dns_message_t **msgp) {
  dns_message_t *msg = nullptr;
  qel_result_t r = dns_message_create(zone->mctx, DNS_MESSAGE_INTENTRENDER, &msg);
  if (r != QEL_R_SUCCESS) return r;
  msg->opcode = dns_opcode_notify;
  msg->flags |= DNS_MESSAGEFLAG_AA;
  dns_rdataset_t soa;
  dns_rdataset_init(&soa);
  r = dns__zone_addorigin(zone, msg, DNS_SECTION_QUESTION, dns_rdatatype_soa, nullptr);
  if (r == QEL_R_SUCCESS) {
    dns_dbversion_t *ver = nullptr;
    dns_db_currentversion(db, &ver);
    dns_dbnode_t *node = nullptr;
    r = dns_db_findnode(db, zone->origin, false, &node);
    if (r == QEL_R_SUCCESS) {
      r = dns_db_findrdataset(db, node, ver, dns_rdatatype_soa, 0, 0, &soa, nullptr);
      dns_db_detachnode(db, &node);
    }
    dns_db_closeversion(db, &ver, false);
  }
  if (r == QEL_R_SUCCESS) r = dns__zone_addorigin(zone, msg, DNS_SECTION_ANSWER, dns_rdatatype_soa, &soa);
  if (dns_rdataset_isassociated(&soa)) dns_rdataset_disassociate(&soa);
  if (r != QEL_R_SUCCESS) {
    dns_message_destroy(&msg);
    return r;
  }
  *msgp = msg;
  return QEL_R_SUCCESS;
}

void notify_done(qel_task_t *, qel_event_t *event) {
  auto *rev = reinterpret_cast<dns_requestevent_t *>(event);
  auto *arg = static_cast<notifyarg *>(event->ev_arg);
  dns_request_t *req = rev->request;
  qel_result_t result = rev->result;
  qel_event_free(&event);
  dns_zone_t *zone = arg->zone;
  {
    qel::lock_guard g(zone->lock);
    auto &v = zone->notifyreqs;
    v.erase(std::remove(v.begin(), v.end(), req), v.end());
  }
  char abuf[QEL_SOCKADDR_FORMATSIZE];
  qel_sockaddr_format(&arg->addr, abuf, sizeof(abuf));
  dns_message_t *msg = nullptr;
  if (result == QEL_R_SUCCESS) result = dns_message_create(zone->mctx, DNS_MESSAGE_INTENTPARSE, &msg);
  if (result == QEL_R_SUCCESS) result = dns_request_getresponse(req, msg, 0);
  if (result == QEL_R_SUCCESS) {
    char rc[32];
    dns__zone_rcodetext(msg->rcode, rc, sizeof(rc));
    dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY, QEL_LOG_DEBUG(1), kResponse, abuf, rc);
  } else if (result != QEL_R_CANCELED) {
    dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY, QEL_LOG_INFO, kFailed, abuf, qel_result_totext(result));
  }
  if (msg != nullptr) dns_message_destroy(&msg);
  dns_request_destroy(&req);
  dns_zone_idetach(&arg->zone);
  delete arg;
}

}  // namespace

void dns__zone_queuenotify(dns_zone_t *zone) {
  // A raw zone's change is its signed zone's to sign and announce.
  dns__zone_inlinechanged(zone);
  // Held modes notify at the heartbeat only; passive never.
  if (!notifies(zone) || zone->dialup == 1 || zone->dialup == 2 || zone->dialup == 3 || zone->dialup == 5) return;
  queue(zone);
}

void dns_zone_notify(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  dns__zone_inlinechanged(zone);
  if (notifies(zone)) queue(zone);
}


namespace {

// A round's data, request manager and task; false when there is none.
bool round_begin(dns_zone_t *zone, notifyround *rd) {
  if (dns_zone_getdb(zone, &rd->db) != QEL_R_SUCCESS) return false;
  dns_zonemgr_t *zmgr = nullptr;
  {
    qel::lock_guard g(zone->lock);
    if (zone->zmgr != nullptr && zone->task != nullptr && !zone->exiting) {
      dns_zonemgr_attach(zone->zmgr, &zmgr);
      qel_task_attach(zone->task, &rd->task);
    }
  }
  if (zmgr == nullptr) return false;
  (void)dns__zonemgr_getrequestmgr(zmgr, &rd->reqmgr);
  dns_zonemgr_detach(&zmgr);
  return rd->reqmgr != nullptr;
}

// One NOTIFY to t, unless the round reached its address and port already
// or it is this server.
void send_one(dns_zone_t *zone, notifyround &rd, const target &t) {
  char abuf[QEL_SOCKADDR_FORMATSIZE];
  qel_sockaddr_format(&t.addr, abuf, sizeof(abuf));
  bool again = false;
  {
    qel::lock_guard g(zone->lock);
    auto &v = zone->notified;
    again = std::any_of(v.begin(), v.end(), [&](const qel_sockaddr_t &a) { return qel_sockaddr_equal(&a, &t.addr); });
    if (!again) v.push_back(t.addr);
  }
  if (again) {
    dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY, QEL_LOG_DEBUG(1), kAgain, abuf);
    return;
  }
  qel_sockaddr_t any;
  qel_sockaddr_anyofpf(&any, qel_sockaddr_pf(&t.addr));
  const qel_sockaddr_t *src = dns__zone_source(zone, &t.addr, true);
  dns_tsigkey_t *key = nullptr;
  bool bogus = false;
  if (dns__zone_peerkey(zone, &t.addr, t.key, &key, &bogus) != QEL_R_SUCCESS) {
    dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY, QEL_LOG_ERROR, kNoKey, t.key.c_str(), abuf);
    return;
  }
  // Never this server itself, in the view the message would reach (a
  // zone that lists us would loop).
  if (bogus || dns__zone_isself(zone, key, src != nullptr ? src : &any, &t.addr)) {
    if (!bogus) dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY, QEL_LOG_DEBUG(1), kSelf, abuf);
    if (key != nullptr) dns_tsigkey_detach(&key);
    return;
  }
  dns_message_t *msg = nullptr;
  qel_result_t r = build(zone, rd.db, &msg);
  notifyarg *arg = nullptr;
  if (r == QEL_R_SUCCESS) {
    arg = new (std::nothrow) notifyarg{nullptr, t.addr};
    if (arg == nullptr) r = QEL_R_NOMEMORY;
  }
  dns_request_t *req = nullptr;
  if (r == QEL_R_SUCCESS) {
    dns_zone_iattach(zone, &arg->zone);
    dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY, QEL_LOG_INFO, kSending, abuf);
    qel::lock_guard g(zone->lock);  // the completion waits for the list
    r = dns_request_createvia3(rd.reqmgr, msg, src, &t.addr, 0, key, kTimeout, kUdpTimeout, kUdpRetries, rd.task,
                               notify_done, arg, &req);
    if (r == QEL_R_SUCCESS) {
      try {
        zone->notifyreqs.push_back(req);
      } catch (const std::bad_alloc &) {
        dns_request_cancel(req);
      }
    }
  }
  if (r == QEL_R_SUCCESS) {
    dns__zone_incstat(zone, &t.addr, dns_zonestatscounter_notifyoutv4, dns_zonestatscounter_notifyoutv6);
  } else {
    dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY, QEL_LOG_INFO, kFailed, abuf, qel_result_totext(r));
    if (arg != nullptr) {
      if (arg->zone != nullptr) dns_zone_idetach(&arg->zone);
      delete arg;
    }
  }
  if (msg != nullptr) dns_message_destroy(&msg);
  if (key != nullptr) dns_tsigkey_detach(&key);
}

// The addresses an address-database find holds, each notified.
void send_found(dns_zone_t *zone, notifyround &rd, dns_adbfind_t *find, const dns_name_t *name) {
  bool any = false;
  for (dns_adbaddr_t *a = find->list.head; a != nullptr; a = a->link.next) {
    send_one(zone, rd, {a->sockaddr, ""});
    any = true;
  }
  if (!any) {
    char text[DNS_NAME_FORMATSIZE];
    dns_name_format(name, text, sizeof(text));
    dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY, QEL_LOG_INFO, kNoAddress, text);
  }
}

void free_find(notifyfind *nf) {
  if (nf->find != nullptr) dns_adb_destroyfind(&nf->find);
  if (nf->zone != nullptr) dns_zone_idetach(&nf->zone);
  delete nf;
}

void find_done(qel_task_t *, qel_event_t *event) {
  auto *nf = static_cast<notifyfind *>(event->ev_arg);
  qel_eventtype_t type = event->ev_type;
  qel_event_free(&event);
  dns_zone_t *zone = nf->zone;
  {
    qel::lock_guard g(zone->lock);
    auto &v = zone->notifyfinds;
    v.erase(std::remove(v.begin(), v.end(), nf->find), v.end());
  }
  notifyround rd;
  if (type != DNS_EVENT_ADBCANCELED && round_begin(zone, &rd))
    send_found(zone, rd, nf->find, dns_fixedname_name(&nf->name));
  free_find(nf);
}

// An NS name outside the zone: its addresses from the view's address
// database, at once when it knows them, else when its look-up ends. An NS
// naming an alias is not followed.
void start_find_in(dns_zone_t *zone, notifyround &rd, const dns_name_t *name, dns_adb_t *adb) {
  auto *nf = adb != nullptr ? new (std::nothrow) notifyfind : nullptr;
  if (nf == nullptr) {
    char text[DNS_NAME_FORMATSIZE];
    dns_name_format(name, text, sizeof(text));
    dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY, QEL_LOG_INFO, kNoAddress, text);
    return;
  }
  (void)dns_name_copy(name, dns_fixedname_initname(&nf->name), nullptr);
  dns_zone_iattach(zone, &nf->zone);
  const unsigned int options = DNS_ADBFIND_INET | DNS_ADBFIND_INET6 | DNS_ADBFIND_WANTEVENT | DNS_ADBFIND_FETCH;
  qel_result_t r = dns_adb_createfind(adb, rd.task, find_done, nf, dns_fixedname_name(&nf->name), nullptr, 0,
                                      options, 0, dns_fixedname_initname(&nf->target), nsport(zone), &nf->find);
  if (r == QEL_R_SUCCESS && (nf->find->options & DNS_ADBFIND_WANTEVENT) != 0) {
    qel::lock_guard g(zone->lock);
    try {
      zone->notifyfinds.push_back(nf->find);
    } catch (const std::bad_alloc &) {
      dns_adb_cancelfind(nf->find);  // its event frees it
    }
    return;
  }
  if (r == QEL_R_SUCCESS || r == DNS_R_ALIAS) send_found(zone, rd, nf->find, name);
  free_find(nf);
}

void start_find(dns_zone_t *zone, notifyround &rd, const dns_name_t *name) {
  // The view's shutdown may release its address database meanwhile.
  dns_adb_t *adb = nullptr;
  if (dns_view_t *view = zone->view; view != nullptr) {
    qel::lock_guard g(view->lock);
    if (view->adb != nullptr) dns_adb_attach(view->adb, &adb);
  }
  start_find_in(zone, rd, name, adb);
  if (adb != nullptr) dns_adb_detach(&adb);
}

}  // namespace

void dns__zone_sendnotifies(dns_zone_t *zone) {
  notifyround rd;
  if (!round_begin(zone, &rd)) return;
  {
    qel::lock_guard g(zone->lock);
    dns__zone_now(zone, &zone->lastnotify);
    zone->notified.clear();
  }
  std::vector<target> list;
  std::vector<std::unique_ptr<dns_fixedname_t>> outside;
  try {
    list = targets(zone, rd.db, &outside);
  } catch (const std::bad_alloc &) {
    list.clear();
    outside.clear();
  }
  for (const target &t : list) send_one(zone, rd, t);
  for (const auto &n : outside) start_find(zone, rd, dns_fixedname_name(n.get()));
}

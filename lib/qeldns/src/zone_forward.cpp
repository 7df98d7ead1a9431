// Update forwarding: a secondary relays an UPDATE to its masters in order,
// over TCP, as the client's own bytes with only a fresh id, so that the
// primary judges the client's signature (its original-id field survives).
// The first response that parses and names the zone ends it, whatever its
// RCODE; a master that does not connect, answer in time, or answer sensibly
// passes the request on to the next.
#include "zone_p.h"

#include <dns/message.h>
#include <dns/rdataset.h>
#include <dns/request.h>
#include <dns/result.h>
#include <qel/assertions.h>
#include <qel/event.h>
#include <qel/task.h>
#include <qel/thread_annotations.h>

#include <new>
#include <vector>

namespace {

constexpr unsigned int kTimeout = 15;

struct forward {
  dns_zone_t *zone = nullptr;  // internal reference
  std::vector<unsigned char> wire;
  dns_updatecallback_t callback = nullptr;
  void *arg = nullptr;
  std::size_t which = 0;
  qel_task_t *task = nullptr;
  dns_requestmgr_t *reqmgr = nullptr;
};

void free_forward(forward *f) {
  if (f->reqmgr != nullptr) dns_requestmgr_detach(&f->reqmgr);
  if (f->task != nullptr) qel_task_detach(&f->task);
  if (f->zone != nullptr) dns_zone_idetach(&f->zone);
  delete f;
}

void forward_done(qel_task_t *, qel_event_t *event);

// The next master that takes the request; false when none is left.
bool send_next(forward *f) {
  dns_zone_t *zone = f->zone;
  for (; f->which < zone->masters.size(); f->which++) {
    const qel_sockaddr_t &master = zone->masters[f->which];
    const qel_sockaddr_t *src = dns__zone_source(zone, &master, false);
    qel_region_t region{f->wire.data(), (unsigned int)f->wire.size()};
    dns_request_t *req = nullptr;
    if (dns_request_createraw(f->reqmgr, &region, src, &master, DNS_REQUESTOPT_TCP, kTimeout, 0, 0, f->task,
                              forward_done, f, &req) == QEL_R_SUCCESS)
      return true;
  }
  return false;
}

// A response that names the zone (or no zone: a bare error answer).
bool names_zone(dns_zone_t *zone, dns_message_t *msg) {
  if (msg->counts[DNS_SECTION_QUESTION] == 0) return true;
  if (dns_message_firstname(msg, DNS_SECTION_QUESTION) != QEL_R_SUCCESS) return false;
  dns_name_t *name = nullptr;
  dns_message_currentname(msg, DNS_SECTION_QUESTION, &name);
  dns_rdataset_t *set = name->list.head;
  return dns_name_equal(name, zone->origin) && set != nullptr && set->rdclass == zone->rdclass;
}

void forward_done(qel_task_t *, qel_event_t *event) {
  auto *rev = reinterpret_cast<dns_requestevent_t *>(event);
  auto *f = static_cast<forward *>(event->ev_arg);
  dns_request_t *req = rev->request;
  qel_result_t result = rev->result;
  qel_event_free(&event);
  dns_message_t *answer = nullptr;
  if (result == QEL_R_SUCCESS) result = dns_message_create(f->zone->mctx, DNS_MESSAGE_INTENTPARSE, &answer);
  if (result == QEL_R_SUCCESS) result = dns_request_getresponse(req, answer, DNS_MESSAGEPARSE_PRESERVEORDER);
  if (result == QEL_R_SUCCESS && !names_zone(f->zone, answer)) result = DNS_R_FORMERR;
  dns_request_destroy(&req);
  if (result == QEL_R_SUCCESS) {
    f->callback(f->arg, QEL_R_SUCCESS, answer);  // the callback owns the answer
    free_forward(f);
    return;
  }
  if (answer != nullptr) dns_message_destroy(&answer);
  if (result != QEL_R_CANCELED) {
    f->which++;
    if (send_next(f)) return;
  }
  f->callback(f->arg, result, nullptr);
  free_forward(f);
}

void start_action(qel_task_t *, qel_event_t *event) {
  auto *f = static_cast<forward *>(event->ev_arg);
  qel_event_free(&event);
  if (send_next(f)) return;
  f->callback(f->arg, QEL_R_NOTFOUND, nullptr);
  free_forward(f);
}

}  // namespace

qel_result_t dns_zone_forwardupdate(dns_zone_t *zone, dns_message_t *msg, dns_updatecallback_t callback,
                                    void *callback_arg) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(msg != nullptr && callback != nullptr);
  if (zone->masters.empty()) return QEL_R_NOTFOUND;
  qel_region_t *raw = dns_message_getrawmessage(msg);
  if (raw == nullptr || raw->length < 12) return DNS_R_FORMERR;
  forward *f = new (std::nothrow) forward;
  if (f == nullptr) return QEL_R_NOMEMORY;
  dns_zone_iattach(zone, &f->zone);
  f->callback = callback;
  f->arg = callback_arg;
  dns_zonemgr_t *zmgr = nullptr;
  {
    qel::lock_guard g(zone->lock);
    if (zone->task != nullptr && zone->zmgr != nullptr && !zone->exiting) {
      qel_task_attach(zone->task, &f->task);
      dns_zonemgr_attach(zone->zmgr, &zmgr);
    }
  }
  qel_result_t r = zmgr == nullptr ? QEL_R_SHUTTINGDOWN : dns__zonemgr_getrequestmgr(zmgr, &f->reqmgr);
  if (zmgr != nullptr) dns_zonemgr_detach(&zmgr);
  if (r == QEL_R_SUCCESS) {
    try {
      f->wire.assign(raw->base, raw->base + raw->length);
    } catch (const std::bad_alloc &) {
      r = QEL_R_NOMEMORY;
    }
  }
  // The first send runs on the zone's task, so the callback never runs
  // inside this call.
  qel_event_t *ev = nullptr;
  if (r == QEL_R_SUCCESS) {
    ev = qel_event_allocate(zone->mctx, zone, QEL_EVENTCLASS(16) + 3, start_action, f, sizeof(qel_event_t));
    if (ev == nullptr) r = QEL_R_NOMEMORY;
  }
  if (r != QEL_R_SUCCESS) {
    free_forward(f);
    return r;
  }
  qel_task_t *task = nullptr;
  qel_task_attach(f->task, &task);
  qel_task_send(task, &ev);
  qel_task_detach(&task);
  return QEL_R_SUCCESS;
}

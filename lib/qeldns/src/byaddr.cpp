// Reverse lookups: the reverse name of the address, its PTR set through the
// view's lookup, and the names collected for the caller's event.

#include <dns/byaddr.h>

#include <cstdio>
#include <cstring>

#include <qel/assertions.h>
#include <qel/list.h>
#include <qel/magic.h>

#include <dns/lookup.h>
#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#define BYADDR_MAGIC QEL_MAGIC('B', 'y', 'A', 'd')

// The name must stay the first member: the event's list links the dns_name_t inside each record,
// and free_names casts such a pointer back to the whole record to free it.
struct byaddr_name {
  dns_name_t name;
};

// Both lookup and event are set while the query runs. lookup_done clears them, and
// dns_byaddr_destroy insists on that, so the object can't go while a callback still holds it as
// its argument.
struct dns_byaddr {
  unsigned int magic;
  qel_mem_t *mctx;
  qel_task_t *task;
  dns_lookup_t *lookup;
  dns_byaddrevent_t *event;  // until it is sent; then the receiver's
};

qel_result_t dns_byaddr_createptrname2(const qel_netaddr_t *address, unsigned int options, dns_name_t *name) {
  char text[128];
  char *p = text;
  const unsigned char *bytes;
  if (address->family == AF_INET) {
    bytes = (const unsigned char *)&address->type.in;
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u.in-addr.arpa.", bytes[3], bytes[2], bytes[1], bytes[0]);
  } else if (address->family == AF_INET6) {
    static const char hex[] = "0123456789abcdef";
    bytes = (const unsigned char *)&address->type.in6;
    // Last byte first, and the low half of each byte before the high: 2001:db8::1 starts
    // "1.0.0.0." and ends "8.b.d.0.1.0.0.2.". That is 64 characters, so text has ample room for
    // the suffix and its terminator.
    for (int i = 15; i >= 0; i--) {
      *p++ = hex[bytes[i] & 0xf];
      *p++ = '.';
      *p++ = hex[bytes[i] >> 4];
      *p++ = '.';
    }
    std::strcpy(p, (options & DNS_BYADDROPT_IPV6INT) != 0 ? "ip6.int." : "ip6.arpa.");
  } else {
    return QEL_R_NOTIMPLEMENTED;
  }
  qel_buffer_t b;
  unsigned int len = (unsigned int)std::strlen(text);
  qel_buffer_init(&b, text, len);
  qel_buffer_add(&b, len);
  return dns_name_fromtext(name, &b, dns_rootname, 0, nullptr);
}

namespace {

// Leaves the list empty, so a second call does nothing. That matters after a failed lookup, when
// lookup_done has freed the names and event_destroy comes here again.
void free_names(qel_mem_t *mctx, dns_byaddrevent_t *ev) {
  while (ev->names.head != nullptr) {
    dns_name_t *n = ev->names.head;
    ev->names.head = n->link.next;
    auto *rec = (byaddr_name *)n;
    dns_name_free(&rec->name, mctx);
    qel_mem_put(mctx, rec, sizeof(*rec));
  }
  ev->names.tail = nullptr;
}

// Appends a copy of each PTR target to the event in the set's order. On an error the names
// gathered so far stay listed, and lookup_done frees them.
qel_result_t collect(dns_byaddr_t *ba, dns_lookupevent_t *le) {
  dns_byaddrevent_t *ev = ba->event;
  if (le->rdataset == nullptr) return DNS_R_NXRRSET;
  for (qel_result_t r = dns_rdataset_first(le->rdataset); r == QEL_R_SUCCESS; r = dns_rdataset_next(le->rdataset)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(le->rdataset, &rd);
    qel_region_t region{rd.data, rd.length};
    dns_name_t target;
    dns_name_init(&target, nullptr);
    dns_name_fromregion(&target, &region);
    auto *rec = (byaddr_name *)qel_mem_get(ba->mctx, sizeof(byaddr_name));
    if (rec == nullptr) return QEL_R_NOMEMORY;
    dns_name_init(&rec->name, nullptr);
    // The copy is needed because lookup_done frees the lookup's event, while the names go on to
    // the caller.
    if (dns_name_dup(&target, ba->mctx, &rec->name) != QEL_R_SUCCESS) {
      // The record is not in the list yet, so free_names would miss it.
      qel_mem_put(ba->mctx, rec, sizeof(*rec));
      return QEL_R_NOMEMORY;
    }
    qel_list_append(ev->names, &rec->name, &dns_name_t::link);
  }
  return QEL_R_SUCCESS;
}

void lookup_done(qel_task_t *, qel_event_t *e) {
  auto *ba = (dns_byaddr_t *)e->ev_arg;
  auto *le = (dns_lookupevent_t *)e;
  REQUIRE(QEL_MAGIC_VALID(ba, BYADDR_MAGIC));
  qel_result_t result = le->result;
  if (result == QEL_R_SUCCESS) result = collect(ba, le);
  // A failed result goes out with no names rather than some of them.
  if (result != QEL_R_SUCCESS) free_names(ba->mctx, ba->event);
  ba->event->result = result;
  qel_event_free(&e);
  dns_lookup_destroy(&ba->lookup);
  qel_event_t *out = &ba->event->ev;
  // Cleared before the send, as the receiver may destroy the byaddr as soon as it has the event.
  // Nothing may touch ba after the send.
  ba->event = nullptr;
  qel_task_send(ba->task, &out);
}

// The event carries the names and outlives the byaddr: freeing it frees them.
void event_destroy(qel_event_t *e) {
  auto *ev = (dns_byaddrevent_t *)e;
  auto *mctx = (qel_mem_t *)e->ev_destroy_arg;
  free_names(mctx, ev);
  qel_mem_put(mctx, ev, sizeof(*ev));
  qel_mem_detach(&mctx);
}

}  // namespace

qel_result_t dns_byaddr_create(qel_mem_t *mctx, const qel_netaddr_t *address, dns_view_t *view, unsigned int options,
                               qel_task_t *task, qel_taskaction_t action, void *arg, dns_byaddr_t **byaddrp) {
  REQUIRE(byaddrp != nullptr && *byaddrp == nullptr);
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_initname(&fn);
  // Done before anything is allocated, so an unsupported address returns with nothing to undo.
  qel_result_t result = dns_byaddr_createptrname2(address, options, name);
  if (result != QEL_R_SUCCESS) return result;
  auto *ba = (dns_byaddr_t *)qel_mem_get(mctx, sizeof(dns_byaddr_t));
  if (ba == nullptr) return QEL_R_NOMEMORY;
  auto *ev = (dns_byaddrevent_t *)qel_mem_get(mctx, sizeof(dns_byaddrevent_t));
  if (ev == nullptr) {
    qel_mem_put(mctx, ba, sizeof(*ba));
    return QEL_R_NOMEMORY;
  }
  // The event holds its own reference to the memory context, which event_destroy gives back,
  // because it may be freed after the byaddr.
  qel_mem_t *evmctx = nullptr;
  qel_mem_attach(mctx, &evmctx);
  qel_event_init(&ev->ev, sizeof(*ev), 0, nullptr, DNS_EVENT_BYADDRDONE, action, arg, ba, event_destroy, evmctx);
  ev->result = QEL_R_SUCCESS;
  ev->names.head = ev->names.tail = nullptr;
  ba->mctx = nullptr;
  qel_mem_attach(mctx, &ba->mctx);
  ba->task = nullptr;
  qel_task_attach(task, &ba->task);
  ba->lookup = nullptr;
  ba->event = ev;
  ba->magic = BYADDR_MAGIC;
  // ba is complete by now because lookup_done receives it as its argument and checks its magic.
  // The caller's options shape only the name; the lookup gets 0.
  result = dns_lookup_create(mctx, name, dns_rdatatype_ptr, view, 0, task, lookup_done, ba, &ba->lookup);
  if (result != QEL_R_SUCCESS) {
    ba->magic = 0;
    qel_task_detach(&ba->task);
    qel_event_t *e = &ev->ev;
    // Runs event_destroy, which returns the event's memory and its context reference.
    qel_event_free(&e);
    qel_mem_detach(&ba->mctx);
    qel_mem_put(mctx, ba, sizeof(*ba));
    return result;
  }
  *byaddrp = ba;
  return QEL_R_SUCCESS;
}

void dns_byaddr_destroy(dns_byaddr_t **byaddrp) {
  REQUIRE(byaddrp != nullptr);
  dns_byaddr_t *ba = *byaddrp;
  *byaddrp = nullptr;
  REQUIRE(QEL_MAGIC_VALID(ba, BYADDR_MAGIC));
  // Only after its event came; the event goes with qel_event_free.
  REQUIRE(ba->lookup == nullptr && ba->event == nullptr);
  ba->magic = 0;
  qel_task_detach(&ba->task);
  // The pointer is copied out because ba's memory goes back first, and the reference must last
  // until then.
  qel_mem_t *mctx = ba->mctx;
  qel_mem_put(mctx, ba, sizeof(*ba));
  qel_mem_detach(&mctx);
}

// Events: allocation, initialisation in caller memory, release.
#include <qel/assertions.h>
#include <qel/event.h>
#include <qel/mem.h>

#include <cstring>

// Sets up events in memory from a context or in storage the caller supplies, and releases both
// kinds through one function. An allocated event carries its size and a context reference, which
// the release uses to give the block back; one set up in place has no context.
qel_event_t *qel_event_allocate(qel_mem_t *mctx, void *sender, qel_eventtype_t type,
                                qel_taskaction_t action, void *arg, std::size_t size) {
  REQUIRE(mctx != nullptr);
  REQUIRE(action != nullptr);
  // Callers of the 32-bit era pass their own struct sizes; never allocate
  // less than the base event.
  if (size < sizeof(qel_event_t)) size = sizeof(qel_event_t);
  void *p = qel_mem_get(mctx, size);
  if (p == nullptr) return nullptr;
  // Leaves the destructor null, so qel_event_free returns the block to its context unless a
  // destructor is set later.
  std::memset(p, 0, size);
  auto *ev = static_cast<qel_event_t *>(p);
  // Records the size after any raising, because the same figure must go back to qel_mem_put.
  ev->ev_size = size;
  ev->ev_type = type;
  ev->ev_action = action;
  ev->ev_arg = arg;
  ev->ev_sender = sender;
  qel_mem_attach(mctx, &ev->ev_mctx);
  return ev;
}

void qel_event_init(qel_event_t *event, std::size_t size, unsigned int attributes, void *tag,
                    qel_eventtype_t type, qel_taskaction_t action, void *arg, void *sender,
                    qel_eventdestructor_t destroy, void *destroy_arg) {
  REQUIRE(event != nullptr);
  event->ev_size = size;
  event->ev_mctx = nullptr;
  event->ev_attributes = attributes;
  event->ev_tag = tag;
  event->ev_type = type;
  event->ev_action = action;
  event->ev_arg = arg;
  event->ev_sender = sender;
  event->ev_destroy = destroy;
  event->ev_destroy_arg = destroy_arg;
  event->ev_next = nullptr;
}

void qel_event_free(qel_event_t **eventp) {
  REQUIRE(eventp != nullptr && *eventp != nullptr);
  qel_event_t *ev = *eventp;
  *eventp = nullptr;
  if (ev->ev_destroy != nullptr) {
    // A destructor takes over the whole release, and the event is not touched afterwards because
    // it may be gone.
    ev->ev_destroy(ev);
    return;
  }
  if (ev->ev_mctx == nullptr) return;  // caller-owned storage
  // Both values are copied out since the put frees the struct that holds them; the context
  // reference is dropped only after the block is back.
  qel_mem_t *mctx = ev->ev_mctx;
  std::size_t size = ev->ev_size;
  ev->ev_mctx = nullptr;
  qel_mem_put(mctx, ev, size);
  qel_mem_detach(&mctx);
}

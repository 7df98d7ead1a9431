// Events: the unit of work of a task. An event names the action to run, its
// argument and sender, and a type made of a class (upper 16 bits) and a number.
// Events are usually allocated with qel_event_allocate and handed to a task with
// qel_task_send; the action owns the event it receives and frees it with
// qel_event_free unless it keeps it for reuse.
//
//   qel_event_t *ev = qel_event_allocate(mctx, me, MY_EVENT, my_action, arg, sizeof(*ev));
//   if (ev == nullptr) return QEL_R_NOMEMORY;
//   qel_task_send(task, &ev);          // ev is null now
#pragma once

#include <qel/types.h>

#include <cstddef>
#include <cstdint>

struct qel_task;
using qel_task_t = struct qel_task;
struct qel_event;
using qel_event_t = struct qel_event;

using qel_eventclass_t = unsigned int;
using qel_eventtype_t = unsigned int;

#define QEL_EVENTCLASS(c) ((qel_eventclass_t)(c) << 16)
#define QEL_EVENTCLASS_TASK QEL_EVENTCLASS(0)
#define QEL_EVENTCLASS_TIMER QEL_EVENTCLASS(1)
#define QEL_EVENTCLASS_SOCKET QEL_EVENTCLASS(2)
#define QEL_EVENTCLASS_APP QEL_EVENTCLASS(3)
#define QEL_EVENTCLASS_HTTPD QEL_EVENTCLASS(5)  // class 4 is the DNS library's

#define QEL_EVENTTYPE_FIRSTEVENT 0x00000000u
#define QEL_EVENTTYPE_LASTEVENT 0xffffffffu

// Action run by a task for an event.
using qel_taskaction_t = void (*)(qel_task_t *task, qel_event_t *event);
// Called by qel_event_free instead of releasing memory; set for events that
// live inside another object (reusable receive/send events, embedded events).
using qel_eventdestructor_t = void (*)(qel_event_t *event);

// Attribute bits of an event (the socket events add their own above 0x1000).
#define QEL_EVENTATTR_NOPURGE 0x00000001u  // never dropped by a purge

struct qel_event {
  std::size_t ev_size;            // bytes allocated (qel_event_allocate)
  qel_mem_t *ev_mctx;             // context it came from (attached), or null
  unsigned int ev_attributes;
  void *ev_tag;                   // free for the sender (purge by tag)
  qel_eventtype_t ev_type;
  qel_taskaction_t ev_action;
  void *ev_arg;
  void *ev_sender;
  qel_eventdestructor_t ev_destroy;
  void *ev_destroy_arg;
  qel_event_t *ev_next;           // link on a task's queue; owned by the task
};

// Allocate an event of `size` bytes (at least sizeof(qel_event_t); larger
// sizes leave room for fields of the caller's own event type after the base).
// Null when memory runs out.
qel_event_t *qel_event_allocate(qel_mem_t *mctx, void *sender, qel_eventtype_t type,
                                qel_taskaction_t action, void *arg, std::size_t size);

// Initialise an event that lives in caller memory (ev_mctx null): it is never
// released by the library; `destroy` (may be null) runs at qel_event_free.
void qel_event_init(qel_event_t *event, std::size_t size, unsigned int attributes, void *tag,
                    qel_eventtype_t type, qel_taskaction_t action, void *arg, void *sender,
                    qel_eventdestructor_t destroy, void *destroy_arg);

// Release an event: its destructor when it has one, else its memory. Nulls *eventp.
void qel_event_free(qel_event_t **eventp);

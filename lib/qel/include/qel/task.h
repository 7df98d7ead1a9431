// Tasks: queues of events that the task manager's workers run one at a time,
// in the order sent, by at most one worker at once. A task lives while it has
// references, queued events or pending operations; when the last reference
// goes, or qel_task_shutdown is called, its on-shutdown events run once.
//
//   qel_task_t *task = nullptr;
//   RUNTIME_CHECK(qel_task_create(taskmgr, 0, &task) == QEL_R_SUCCESS);
//   qel_task_setname(task, "server", nullptr);
//   qel_task_onshutdown(task, shutdown_server, server);
#pragma once

#include <qel/event.h>
#include <qel/result.h>
#include <qel/stdtime.h>
#include <qel/types.h>

#include <cstdint>

struct qel_taskmgr;
using qel_taskmgr_t = struct qel_taskmgr;

#define QEL_TASKEVENT_FIRSTEVENT (QEL_EVENTCLASS_TASK + 0)
#define QEL_TASKEVENT_SHUTDOWN (QEL_EVENTCLASS_TASK + 1)
#define QEL_TASKEVENT_LASTEVENT (QEL_EVENTCLASS_TASK + 65535)

// Result of qel_task_beginexclusive when the caller may not (or already does)
// hold exclusive mode. A core-class number the core table does not name.
#define QEL_R_ALREADYEXCLUSIVE QEL_R_LOCKBUSY

// Create a task; quantum 0 = the manager's default (events run per turn).
// QEL_R_SHUTTINGDOWN while the manager is being destroyed.
[[nodiscard]] qel_result_t qel_task_create(qel_taskmgr_t *manager, unsigned int quantum,
                                           qel_task_t **taskp);
void qel_task_attach(qel_task_t *source, qel_task_t **targetp);
void qel_task_detach(qel_task_t **taskp);
// Detach and shut down in one step (the caller's reference was the task's purpose).
void qel_task_destroy(qel_task_t **taskp);

// Queue an event; ownership passes to the task and *eventp becomes null.
void qel_task_send(qel_task_t *task, qel_event_t **eventp);
// Queue and detach the caller's reference in one step.
void qel_task_sendanddetach(qel_task_t **taskp, qel_event_t **eventp);

// Drop queued, not yet dispatched events of `sender` whose type lies in
// [first, last] and (when tag is non-null) whose tag matches; each is freed.
// Returns how many were dropped. Events marked NOPURGE stay.
unsigned int qel_task_purgerange(qel_task_t *task, void *sender, qel_eventtype_t first,
                                 qel_eventtype_t last, void *tag);
unsigned int qel_task_purge(qel_task_t *task, void *sender, qel_eventtype_t type, void *tag);
// Remove one queued event; true when it was found (and freed).
bool qel_task_purgeevent(qel_task_t *task, qel_event_t *event);

// Run `action(task, event)` with a QEL_TASKEVENT_SHUTDOWN event when the task
// shuts down; actions run in the reverse order of registration.
// QEL_R_SHUTTINGDOWN when the task is already shutting down.
[[nodiscard]] qel_result_t qel_task_onshutdown(qel_task_t *task, qel_taskaction_t action, void *arg);
// Start the shutdown: the on-shutdown events are queued. The task still runs
// what is queued and completions that arrive later; it ends when it also has
// no references left.
void qel_task_shutdown(qel_task_t *task);

void qel_task_setname(qel_task_t *task, const char *name, void *tag);
const char *qel_task_getname(const qel_task_t *task);
void *qel_task_gettag(const qel_task_t *task);
qel_taskmgr_t *qel_task_getmgr(const qel_task_t *task);

// The running event's action did the work of n more events (input it took
// itself instead of through events), which its turn counts against the
// task's quantum. Outside the task's turn it counts nothing.
void qel_task_countevents(qel_task_t *task, unsigned int n);

// Seconds since the epoch, taken when the current event was dispatched.
void qel_task_getcurrenttime(qel_task_t *task, qel_stdtime_t *t);

// Exclusive mode: only the manager's exclusive task may call it, from one of
// its own events. Returns once every other task is idle between events; until
// qel_task_endexclusive no other task runs. QEL_R_ALREADYEXCLUSIVE (changing
// nothing) when the caller already holds it or is not the exclusive task.
[[nodiscard]] qel_result_t qel_task_beginexclusive(qel_task_t *task);
void qel_task_endexclusive(qel_task_t *task);

// Privileged tasks run alone while the manager is in privileged mode.
void qel_task_setprivileged(qel_task_t *task, bool privileged);
bool qel_task_privileged(const qel_task_t *task);

// True while the calling thread runs an event of this task.
bool qel_task_iscurrent(const qel_task_t *task);
// True when the calling thread is the worker that runs this task's turns
// (its home): what it makes ready for the task needs no wake-up.
bool qel_task_athome(const qel_task_t *task);

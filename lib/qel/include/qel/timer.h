// Timers: a timer belongs to a task and sends it events. A ticker sends
// QEL_TIMEREVENT_TICK every interval; a once timer sends QEL_TIMEREVENT_LIFE
// when its absolute expiry passes or QEL_TIMEREVENT_IDLE when its interval
// passes without a qel_timer_touch, whichever comes first, and then nothing
// more until it is reset; an inactive timer sends nothing.
//
// The timer manager runs its own clock thread. A virtual manager
// (qel_timermgr_createvirtual) keeps a clock that only qel_timermgr_advance
// moves, so that timer-driven behaviour is tested in milliseconds.
//
//   qel_interval_t idle;
//   qel_interval_set(&idle, 60, 0);
//   qel_timer_create(timermgr, qel_timertype_once, nullptr, &idle, task, conn_timeout, conn, &timer);
#pragma once

#include <qel/event.h>
#include <qel/result.h>
#include <qel/task.h>
#include <qel/time.h>
#include <qel/types.h>

struct qel_timermgr;
using qel_timermgr_t = struct qel_timermgr;
struct qel_timer;
using qel_timer_t = struct qel_timer;

enum qel_timertype_t {
  qel_timertype_ticker = 0,
  qel_timertype_once = 1,
  qel_timertype_limited = 2,  // reserved: refused with QEL_R_NOTIMPLEMENTED
  qel_timertype_inactive = 3,
};

#define QEL_TIMEREVENT_FIRSTEVENT (QEL_EVENTCLASS_TIMER + 0)
#define QEL_TIMEREVENT_TICK (QEL_EVENTCLASS_TIMER + 1)
#define QEL_TIMEREVENT_IDLE (QEL_EVENTCLASS_TIMER + 2)
#define QEL_TIMEREVENT_LIFE (QEL_EVENTCLASS_TIMER + 3)
#define QEL_TIMEREVENT_LASTEVENT (QEL_EVENTCLASS_TIMER + 65535)

struct qel_timerevent {
  qel_event_t ev;  // first, so that the event converts; ev_sender is the timer
  qel_time_t due;  // when it fell due (the manager's clock)
};
using qel_timerevent_t = struct qel_timerevent;

[[nodiscard]] qel_result_t qel_timermgr_create(qel_mem_t *mctx, qel_timermgr_t **managerp);
// A manager on virtual time starting at *start (epoch when null).
[[nodiscard]] qel_result_t qel_timermgr_createvirtual(qel_mem_t *mctx, const qel_time_t *start,
                                                      qel_timermgr_t **managerp);
// After every timer is detached.
void qel_timermgr_destroy(qel_timermgr_t **managerp);
// Re-examine every timer now (after the clock was set, for example).
void qel_timermgr_poke(qel_timermgr_t *manager);
// Virtual managers only: move the clock forward. Every timer due by then has
// sent its event when this returns.
void qel_timermgr_advance(qel_timermgr_t *manager, const qel_interval_t *by);
// The manager's idea of the current time (wall clock, or the virtual one).
void qel_timermgr_now(qel_timermgr_t *manager, qel_time_t *now);

// expires: absolute expiry (null or the epoch: none), once timers only.
// interval: ticker period, or once-timer idle interval (null or zero: none).
// A ticker needs a non-zero interval. The timer holds a reference on `task`.
[[nodiscard]] qel_result_t qel_timer_create(qel_timermgr_t *manager, qel_timertype_t type,
                                            const qel_time_t *expires, const qel_interval_t *interval,
                                            qel_task_t *task, qel_taskaction_t action, void *arg,
                                            qel_timer_t **timerp);
// Change type, expiry and interval; with purge, timer events queued on the
// task and not yet run are dropped.
[[nodiscard]] qel_result_t qel_timer_reset(qel_timer_t *timer, qel_timertype_t type, const qel_time_t *expires,
                                           const qel_interval_t *interval, bool purge);
// Restart a once timer's idle interval from now (other types: no effect).
[[nodiscard]] qel_result_t qel_timer_touch(qel_timer_t *timer);
void qel_timer_attach(qel_timer_t *timer, qel_timer_t **timerp);
// The last detach stops the timer and drops its undelivered events.
void qel_timer_detach(qel_timer_t **timerp);
qel_timertype_t qel_timer_gettype(qel_timer_t *timer);
// The manager the timer belongs to (whose clock its expiry is read on).
qel_timermgr_t *qel_timer_getmanager(qel_timer_t *timer);

// For tests on virtual time: qel_timermgr_advance returns once every timer
// due has sent its event, and a task runs its events in order, so an event
// sent to the task after the advance runs after all of them. Waiting for it
// proves that nothing more is queued there, without sleeping on the wall clock.
#pragma once

#include <qel/event.h>
#include <qel/mem.h>
#include <qel/task.h>

#include <chrono>
#include <future>

namespace qeltest {

// Whether everything queued on task before the call has run (false only
// when that takes longer than the bound).
inline bool drained(qel_mem_t *mctx, qel_task_t *task) {
  std::promise<void> ran;
  qel_event_t *ev = qel_event_allocate(
      mctx, nullptr, 1,
      [](qel_task_t *, qel_event_t *e) {
        static_cast<std::promise<void> *>(e->ev_arg)->set_value();
        qel_event_free(&e);
      },
      &ran, sizeof(qel_event_t));
  if (ev == nullptr) return false;
  qel_task_send(task, &ev);
  // A bound that only a hung worker reaches; the promise must outlive the event.
  return ran.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

}  // namespace qeltest

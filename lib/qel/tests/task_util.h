// For tests on virtual time: qel_timermgr_advance returns once every timer
// due has sent its event, and a task runs its events in order, so an event
// sent to the task after the advance runs after all of them. Waiting for it
// proves that nothing more is queued there, without sleeping on the wall clock.
// With the fake socket manager the same holds for sockets: `settled` returns
// once neither the sockets nor the tasks given have anything left to do.
// What will happen (a peer's data read, a socket closed) is waited for with
// `eventually`, the one bounded wait on a condition.
#pragma once

#include <qel/event.h>
#include <qel/mem.h>
#include <qel/socketfake.h>
#include <qel/task.h>

#include <chrono>
#include <future>
#include <initializer_list>
#include <thread>

namespace qeltest {

// Whether `done` came true (false only when it takes longer than a bound that
// only a hung worker reaches). Never the proof that something did not happen.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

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

// Whether the sockets of the fake manager and the tasks given came to rest:
// a round waits until the sockets are idle, runs what is queued on each task
// (in the order events flow between them: a task that sends to another comes
// first), and ends the wait when the sockets are still idle and no socket
// operation completed meanwhile. From then on nothing arrives at those tasks
// unless something new happens: a timer, a peer sending, the test itself.
// Data a peer sent is known to be there only once a socket shows it (it may
// still be on its way through the loopback device): wait for that first.
inline bool settled(qel_mem_t *mctx, qel_socketmgr_t *sockets, std::initializer_list<qel_task_t *> tasks) {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + std::chrono::seconds(60);  // only a hung worker reaches it
  while (clock::now() < until) {
    unsigned int before = qel_socketfake_completions(sockets);
    if (!qel_socketfake_idle(sockets)) {
      std::this_thread::yield();
      continue;
    }
    for (qel_task_t *task : tasks)
      if (!drained(mctx, task)) return false;
    if (qel_socketfake_idle(sockets) && qel_socketfake_completions(sockets) == before) return true;
  }
  return false;
}

}  // namespace qeltest

// The application loop: the main thread waits in qel_app_run for the signals
// that steer the process (SIGHUP: reload, SIGINT and SIGTERM: shutdown) while
// the task manager's workers do the work. qel_app_start starts no thread; it
// blocks those signals so that every thread created later inherits the mask
// and only qel_app_run takes them. SIGPIPE is ignored.
//
//   RUNTIME_CHECK(qel_app_start() == QEL_R_SUCCESS);
//   ... create managers and tasks; qel_app_onrun(mctx, task, run_server, server);
//   while (qel_app_run() == QEL_R_RELOAD) reload();
//   qel_app_finish();
#pragma once

#include <qel/event.h>
#include <qel/result.h>
#include <qel/task.h>
#include <qel/types.h>

#define QEL_APPEVENT_FIRSTEVENT (QEL_EVENTCLASS_APP + 0)
#define QEL_APPEVENT_RUN (QEL_EVENTCLASS_APP + 1)  // type of the on-run events
#define QEL_APPEVENT_LASTEVENT (QEL_EVENTCLASS_APP + 65535)

// From the main thread, before any other thread exists.
[[nodiscard]] qel_result_t qel_app_start(void);
// Queue an event for `task`, sent when qel_app_run first starts (in the order
// posted; not again after a reload). After the first run it is sent at once.
[[nodiscard]] qel_result_t qel_app_onrun(qel_mem_t *mctx, qel_task_t *task, qel_taskaction_t action, void *arg);
// In the main thread: QEL_R_RELOAD after SIGHUP or qel_app_reload (and may be
// called again), QEL_R_SUCCESS after qel_app_shutdown, SIGINT or SIGTERM. A
// signal that comes between two calls is kept for the next one.
[[nodiscard]] qel_result_t qel_app_run(void);
// Make qel_app_run return QEL_R_SUCCESS; from any thread or task, any number of times.
[[nodiscard]] qel_result_t qel_app_shutdown(void);
// Make qel_app_run return QEL_R_RELOAD.
[[nodiscard]] qel_result_t qel_app_reload(void);
// Release what the loop holds (on-run events never sent).
void qel_app_finish(void);
// Bracket a blocking call inside an event handler (a tool's prompt). Nests.
// While a thread is blocked, SIGINT and SIGTERM end the process at once with
// their default action, so nobody waits for a read that never returns.
void qel_app_block(void);
void qel_app_unblock(void);

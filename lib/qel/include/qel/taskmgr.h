// The task manager: a pool of worker threads that run tasks. Exclusive mode
// and privileged mode are manager-wide (see qel/task.h).
//
//   qel_taskmgr_t *taskmgr = nullptr;
//   RUNTIME_CHECK(qel_taskmgr_create(mctx, ncpus, 0, &taskmgr) == QEL_R_SUCCESS);
//   ...                                   // tasks created and detached
//   qel_taskmgr_destroy(&taskmgr);        // returns when every task is done
#pragma once

#include <qel/result.h>
#include <qel/task.h>
#include <qel/types.h>

#define QEL_TASKMGR_DEFAULTQUANTUM 20u

#define QEL_TASKMGRMODE_NORMAL 0
#define QEL_TASKMGRMODE_PRIVILEGED 1

// `workers` threads (at least 1); quantum 0 = QEL_TASKMGR_DEFAULTQUANTUM.
// QEL_R_NOTHREADS when no worker can be started.
[[nodiscard]] qel_result_t qel_taskmgr_create(qel_mem_t *mctx, unsigned int workers,
                                              unsigned int default_quantum,
                                              qel_taskmgr_t **managerp);
// Shut every task down and return when every task has ended; nulls *managerp.
// Must not be called from a worker of this manager.
void qel_taskmgr_destroy(qel_taskmgr_t **managerp);

// The one task allowed to enter exclusive mode.
void qel_taskmgr_setexcltask(qel_taskmgr_t *manager, qel_task_t *task);
[[nodiscard]] qel_result_t qel_taskmgr_excltask(qel_taskmgr_t *manager, qel_task_t **taskp);

// Mode 1 (privileged): only privileged tasks run until none of them has work,
// then the manager returns to normal mode by itself. No-op without such tasks.
void qel_taskmgr_setmode(qel_taskmgr_t *manager, int mode);
int qel_taskmgr_mode(qel_taskmgr_t *manager);

// Run by a worker that finds nothing to run, before it waits, and once as it
// stops: what the hook makes ready on that worker runs without a wake-up.
// One hook per manager, set once (again with the same one is a no-op); it
// must neither block nor run long.
void qel_taskmgr_setidlehook(qel_taskmgr_t *manager, void (*hook)());

unsigned int qel_taskmgr_workers(const qel_taskmgr_t *manager);
unsigned int qel_taskmgr_tasks(qel_taskmgr_t *manager);  // tasks alive

// XML: taskmgr/thread-model and taskmgr/tasks; a negative writer result is
// returned as QEL_R_FAILURE. (Declared without pulling in libxml2's headers.)
struct _xmlTextWriter;
typedef struct _xmlTextWriter *xmlTextWriterPtr;
[[nodiscard]] qel_result_t qel_taskmgr_renderxml(qel_taskmgr_t *manager, xmlTextWriterPtr writer);

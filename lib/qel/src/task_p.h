// Internals of the task manager shared with the other managers of the run
// time (XML render, socket and timer managers). Not installed.
#pragma once

#include <qel/task.h>
#include <qel/taskmgr.h>

namespace asio {
class io_context;
}

qel_mem_t *qel__taskmgr_mctx(qel_taskmgr_t *m);
unsigned int qel__task_references(qel_task_t *t);
const char *qel__task_statename(qel_task_t *t);
unsigned int qel__task_quantum(qel_task_t *t);
void qel__taskmgr_foreach(qel_taskmgr_t *m, void (*fn)(qel_task_t *, void *), void *arg);
unsigned int qel__taskmgr_running(qel_taskmgr_t *m);
unsigned int qel__taskmgr_defaultquantum(qel_taskmgr_t *m);
qel_task_t *qel__task_current();
// One function run by every worker after each turn of a task; set once.
void qel__task_setturnhook(void (*hook)());

// The event loop of a worker: sockets wait for readiness on the loop of the
// worker their task lives on, so that worker reads, runs the task and sends
// without another thread in between. A loop outlives its task manager while
// sockets still hold it (a thread of its own then keeps it turning).
struct qel__loop;
// The loop of the task's home worker, attached for the caller.
qel__loop *qel__task_loop(qel_task_t *t);
void qel__loop_detach(qel__loop **loopp);
asio::io_context &qel__loop_io(qel__loop *loop);

// A fake socket manager for tests: real sockets, whose datagram receives can
// be made to fail on demand, as a failing network stack would. Each failed
// receive consumes its datagram: the receiver sees the error, never the data.
// It also tells when its sockets have nothing left to do, so that a test can
// show that nothing more arrives without waiting on the wall clock.
//
//   qel_socketmgr_t *mgr = nullptr;
//   qel_socketmgr_createfake(mctx, &mgr);
//   qel_socketfake_failrecvs(mgr, 2, QEL_R_CONNREFUSED);  // the next two datagrams
//   ...
//   qel_socketfake_recvs(mgr);  // datagram receives completed so far
//   qel_socketfake_idle(mgr);   // nothing can complete now, nothing is on its way
#pragma once

#include <qel/result.h>
#include <qel/socket.h>
#include <qel/types.h>

// A socket manager like qel_socketmgr_create's that can fail receives;
// destroyed with qel_socketmgr_destroy.
[[nodiscard]] qel_result_t qel_socketmgr_createfake(qel_mem_t *mctx, qel_socketmgr_t **managerp);
// The next `count` datagram receives that complete successfully complete
// with `result` instead.
void qel_socketfake_failrecvs(qel_socketmgr_t *manager, unsigned int count, qel_result_t result);
// Datagram receives completed (failed ones included), on any socket of the manager.
unsigned int qel_socketfake_recvs(qel_socketmgr_t *manager);
// Datagram sends asked of the manager's sockets (batched ones included).
unsigned int qel_socketfake_sends(qel_socketmgr_t *manager);
// Operations of the manager's sockets that completed (cancelled ones included);
// it grows before the completion is delivered.
unsigned int qel_socketfake_completions(qel_socketmgr_t *manager);
// Whether the manager's sockets are idle at the moment: no operation pending
// on one of them could complete now (a read with data, an end of stream or an
// error waiting in the kernel, a write or connect that can go on), no
// datagram waits for the end of a task's turn to be sent (nor a worker holds
// a socket until then), and no completion is on its way to its task. Data
// that nobody reads leaves a socket idle.
bool qel_socketfake_idle(qel_socketmgr_t *manager);

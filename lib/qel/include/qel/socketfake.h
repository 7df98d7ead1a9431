// A fake socket manager for tests: real sockets, whose datagram receives can
// be made to fail on demand, as a failing network stack would. Each failed
// receive consumes its datagram: the receiver sees the error, never the data.
//
//   qel_socketmgr_t *mgr = nullptr;
//   qel_socketmgr_createfake(mctx, &mgr);
//   qel_socketfake_failrecvs(mgr, 2, QEL_R_CONNREFUSED);  // the next two datagrams
//   ...
//   qel_socketfake_recvs(mgr);  // datagram receives completed so far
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

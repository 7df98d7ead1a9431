// The reader of length-prefixed control messages on a stream socket (TCP or UNIX-domain):
// a 4-byte big-endian length, then that many bytes. Each read completes once, with a
// QELCC_EVENT_CCMSG event to the caller's task; the reader lives in the caller's record.
//
//   qelcc_ccmsg_init(mctx, sock, &conn->ccmsg);
//   qelcc_ccmsg_setmaxsize(&conn->ccmsg, 2048);
//   qelcc_ccmsg_readmessage(&conn->ccmsg, task, recv_done, conn);
//   ... recv_done: if (conn->ccmsg.result == QEL_R_SUCCESS) use conn->ccmsg.buffer
//   qelcc_ccmsg_invalidate(&conn->ccmsg);
//
// Every call on a reader, and its completions, belong to one task. The reader borrows the
// socket; its owner keeps it open until the last completion. The completion event lives in
// the reader: free it (qel_event_free) before the record that holds the reader goes.
#pragma once

#include <cstdint>

#include <qel/buffer.h>
#include <qel/event.h>
#include <qel/result.h>
#include <qel/socket.h>
#include <qel/task.h>
#include <qel/types.h>
#include <qelcc/types.h>

#define QELCC_EVENTCLASS QEL_EVENTCLASS(0x4343)  // "CC"
#define QELCC_EVENT_CCMSG (QELCC_EVENTCLASS + 0)

#define QELCC_CCMSG_DEFAULTMAX (32U * 1024U)

struct qelcc_ccmsg {
  unsigned int magic;
  uint32_t size;             // length from the prefix of the message being read
  qel_buffer_t buffer;       // after a successful read: the message, without its prefix
  unsigned int maxsize;      // largest length accepted
  qel_mem_t *mctx;
  qel_socket_t *sock;        // borrowed
  qel_task_t *task;
  qel_taskaction_t action;
  void *arg;
  qel_result_t result;       // of the last completed read
  qel_event_t event;         // the completion, reused for every read
  unsigned char prefix[4];
  bool reading;              // a read is pending (until its completion is posted)
  bool canceled;
};
using qelcc_ccmsg_t = struct qelcc_ccmsg;

void qelcc_ccmsg_init(qel_mem_t *mctx, qel_socket_t *sock, qelcc_ccmsg_t *ccmsg);
// Applied when each length prefix arrives, so it may be set while a read is pending.
void qelcc_ccmsg_setmaxsize(qelcc_ccmsg_t *ccmsg, unsigned int maxsize);

// Starts reading one message; action(task, event) runs when it is complete, with
// ccmsg->result: QEL_R_SUCCESS, QEL_R_EOF (closed before a message), QEL_R_CANCELED,
// QEL_R_RANGE (a length of 0 or above the maximum), QEL_R_UNEXPECTEDEND (closed inside a
// message), QEL_R_NOMEMORY or a socket failure. The event's arg is arg, its sender the
// reader; free it with qel_event_free. QEL_R_ALREADYRUNNING (nothing started) while a read
// is pending.
[[nodiscard]] qel_result_t qelcc_ccmsg_readmessage(qelcc_ccmsg_t *ccmsg, qel_task_t *task,
                                                   qel_taskaction_t action, void *arg);

// Cancels a pending read, which then completes once with QEL_R_CANCELED; without one, nothing.
void qelcc_ccmsg_cancelread(qelcc_ccmsg_t *ccmsg);

// Releases the message buffer. The socket is not touched. A zeroed or already invalidated
// reader is left alone.
void qelcc_ccmsg_invalidate(qelcc_ccmsg_t *ccmsg);

// The last message read, as a region for qelcc_cc_fromwire.
void qelcc_ccmsg_toregion(const qelcc_ccmsg_t *ccmsg, qelcc_region_t *region);

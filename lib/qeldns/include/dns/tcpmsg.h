// The reader of DNS messages on a connected stream socket: each message comes with its
// length as a two-byte big-endian number in front. Each read completes exactly once, with a
// DNS_EVENT_TCPMSG event (sender the reader) to the caller's task; the reader lives in the
// caller's record.
//
//   dns_tcpmsg_init(mctx, sock, &client->tcpmsg);
//   dns_tcpmsg_readmessage(&client->tcpmsg, task, request_done, client);
//   ... request_done: if (client->tcpmsg.result == QEL_R_SUCCESS) parse client->tcpmsg.buffer
//   dns_tcpmsg_invalidate(&client->tcpmsg);
//
// Every call on a reader, and its completions, belong to one task. The reader borrows the
// socket; its owner keeps it open until the last completion has run. The completion event
// lives in the reader, so qel_event_free on it releases nothing. A read takes what the
// stream has (up to 4096 bytes), so the next messages a peer pipelined wait in the reader,
// not in the socket: the reader owns the stream's input until it is invalidated.
#pragma once

#include <cstdint>

#include <qel/buffer.h>
#include <qel/event.h>
#include <qel/mem.h>
#include <qel/result.h>
#include <qel/sockaddr.h>
#include <qel/socket.h>
#include <qel/task.h>
#include <qel/types.h>

#define DNS_EVENT_TCPMSG (QEL_EVENTCLASS(4) + 7)  // 0x40007

// The largest length the prefix can carry, and the default maximum.
#define DNS_TCPMSG_MAXSIZE 65535U

struct dns_tcpmsg {
  unsigned int magic;
  std::uint16_t size;        // length from the prefix of the message being read
  qel_buffer_t buffer;       // after a successful read: the message (used), without its prefix
  unsigned int maxsize;      // largest length accepted
  qel_mem_t *mctx;           // the buffer comes from here
  qel_socket_t *sock;        // borrowed
  qel_task_t *task;
  qel_taskaction_t action;
  void *arg;
  qel_sockaddr_t address;    // the peer, taken when the first read starts (zeroed while unknown)
  qel_result_t result;       // of the last completed read
  qel_event_t event;         // the completion, reused for every read
  unsigned char *ahead;      // bytes read from the stream, not yet taken (made at the first read)
  unsigned int aheadstart;   // ahead[aheadstart, aheadend) is still to be taken
  unsigned int aheadend;
  void (*started)(void *arg);  // when set: called once a message's prefix is in
  bool reading;              // a read is pending (until its completion has run)
  bool canceled;
};
using dns_tcpmsg_t = struct dns_tcpmsg;

void dns_tcpmsg_init(qel_mem_t *mctx, qel_socket_t *sock, dns_tcpmsg_t *tcpmsg);
// Lengths above maxsize fail with QEL_R_RANGE. Applied when each prefix arrives, so it may be
// set while a read is pending. Values above DNS_TCPMSG_MAXSIZE mean no limit but the prefix's.
void dns_tcpmsg_setmaxsize(dns_tcpmsg_t *tcpmsg, unsigned int maxsize);
// started(arg) runs on the reader's task when the prefix of a message has arrived (a request
// is under way), before the rest is read (within dns_tcpmsg_readmessage when the prefix
// had been read ahead); null for none.
void dns_tcpmsg_setstarted(dns_tcpmsg_t *tcpmsg, void (*started)(void *arg));

// Starts reading one message; action(task, event) runs when it is complete, with
// tcpmsg->result:
//   QEL_R_SUCCESS        the message in tcpmsg->buffer (used = its length);
//   QEL_R_EOF            the peer closed between messages;
//   QEL_R_UNEXPECTEDEND  the peer closed inside the prefix or the message;
//   QEL_R_RANGE          a length of 0 or above the maximum (the stream is out of step now);
//   QEL_R_CANCELED       after dns_tcpmsg_cancelread;
//   QEL_R_NOMEMORY or a socket failure.
// The event's type is DNS_EVENT_TCPMSG, its arg is arg and its sender the reader. The buffer
// of the previous message, unless it was kept, is reused for this one when it is at most 4096
// bytes (the previous message is then gone), else released here. QEL_R_ALREADYRUNNING
// (nothing started) while a read is pending; any other failure means no completion will come.
[[nodiscard]] qel_result_t dns_tcpmsg_readmessage(dns_tcpmsg_t *tcpmsg, qel_task_t *task,
                                                  qel_taskaction_t action, void *arg);

// Cancels a pending read, which then completes once with QEL_R_CANCELED (also when its
// socket read had already finished); without a pending read, nothing. Part of a message may
// have been consumed: the stream is out of step and its owner closes it.
void dns_tcpmsg_cancelread(dns_tcpmsg_t *tcpmsg);

// Hands the message buffer to the caller, who frees it with
// qel_mem_put(tcpmsg->mctx, buffer->base, buffer->length); the reader forgets it. With no
// message held, *buffer is invalidated (base null).
void dns_tcpmsg_keepbuffer(dns_tcpmsg_t *tcpmsg, qel_buffer_t *buffer);
// Releases the message buffer now (also done by the next read and by invalidate).
void dns_tcpmsg_freebuffer(dns_tcpmsg_t *tcpmsg);

// Releases the message buffer and what was read ahead (the stream's owner closes it); the
// socket is not touched. No read may be pending. A zeroed or already invalidated reader is
// left alone.
void dns_tcpmsg_invalidate(dns_tcpmsg_t *tcpmsg);

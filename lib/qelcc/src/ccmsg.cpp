// The length-prefixed message reader: the prefix first, then the message into a buffer of
// exactly its size. Both socket reads complete on the caller's task, so the reader needs no
// lock; a cancel that races with a completion is remembered and wins.
#include <cstring>

#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/mem.h>
#include <qelcc/ccmsg.h>

namespace {

constexpr unsigned int kMagic = QEL_MAGIC('C', 'c', 'M', 's');

void release_buffer(qelcc_ccmsg_t *c) {
  if (c->buffer.base != nullptr) {
    qel_mem_put(c->mctx, c->buffer.base, c->buffer.length);
    qel_buffer_invalidate(&c->buffer);
  }
  c->buffer.base = nullptr;
}

// The completion runs here first: a cancel that came after the socket read finished, but
// before the caller saw the result, still makes it QEL_R_CANCELED. The read counts as
// pending until the caller's action runs.
void deliver(qel_task_t *task, qel_event_t *event) {
  auto *c = static_cast<qelcc_ccmsg_t *>(event->ev_sender);
  REQUIRE(c != nullptr && c->magic == kMagic && c->reading);
  if (c->canceled) {
    c->result = QEL_R_CANCELED;
    release_buffer(c);
  }
  c->reading = false;
  c->canceled = false;
  event->ev_action = c->action;
  c->action(task, event);
}

// Posts the completion with a result.
void complete(qelcc_ccmsg_t *c, qel_result_t result) {
  if (result != QEL_R_SUCCESS) {
    release_buffer(c);
  }
  c->result = result;
  qel_event_init(&c->event, sizeof(c->event), 0, nullptr, QELCC_EVENT_CCMSG, deliver, c->arg,
                 c, nullptr, nullptr);
  qel_event_t *ev = &c->event;
  qel_task_send(c->task, &ev);
}

qel_result_t eof_result(const qel_socketevent_t *sev) {
  // A close at a message boundary is the end; inside a message it is a truncation.
  return sev->n == 0 ? QEL_R_EOF : QEL_R_UNEXPECTEDEND;
}

void recv_message(qel_task_t *task, qel_event_t *event) {
  auto *sev = reinterpret_cast<qel_socketevent_t *>(event);
  auto *c = static_cast<qelcc_ccmsg_t *>(event->ev_arg);
  REQUIRE(c != nullptr && c->magic == kMagic && c->reading);
  qel_result_t r = sev->result;
  unsigned int n = sev->n;
  qel_event_free(&event);
  if (r == QEL_R_EOF) {
    r = QEL_R_UNEXPECTEDEND;
  } else if (r == QEL_R_SUCCESS && n != c->size) {
    r = QEL_R_UNEXPECTEDEND;
  }
  if (r == QEL_R_SUCCESS) {
    qel_buffer_add(&c->buffer, c->size);
  }
  complete(c, r);
  (void)task;
}

void recv_length(qel_task_t *task, qel_event_t *event) {
  auto *sev = reinterpret_cast<qel_socketevent_t *>(event);
  auto *c = static_cast<qelcc_ccmsg_t *>(event->ev_arg);
  REQUIRE(c != nullptr && c->magic == kMagic && c->reading);
  qel_result_t r = sev->result;
  if (r == QEL_R_EOF) {
    r = eof_result(sev);
  } else if (r == QEL_R_SUCCESS && sev->n != sizeof(c->prefix)) {
    r = QEL_R_UNEXPECTEDEND;
  }
  qel_event_free(&event);
  if (r != QEL_R_SUCCESS || c->canceled) {
    complete(c, r);
    return;
  }
  const unsigned char *p = c->prefix;
  c->size = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
            (static_cast<uint32_t>(p[2]) << 8) | p[3];
  if (c->size == 0 || c->size > c->maxsize) {
    complete(c, QEL_R_RANGE);
    return;
  }
  void *mem = qel_mem_get(c->mctx, c->size);
  if (mem == nullptr) {
    complete(c, QEL_R_NOMEMORY);
    return;
  }
  qel_buffer_init(&c->buffer, mem, c->size);
  qel_region_t region = {static_cast<unsigned char *>(mem), c->size};
  r = qel_socket_recv(c->sock, &region, c->size, task, recv_message, c);
  if (r != QEL_R_SUCCESS) {
    complete(c, r);
  }
}

}  // namespace

void qelcc_ccmsg_init(qel_mem_t *mctx, qel_socket_t *sock, qelcc_ccmsg_t *ccmsg) {
  REQUIRE(mctx != nullptr && sock != nullptr && ccmsg != nullptr);
  std::memset(static_cast<void *>(ccmsg), 0, sizeof(*ccmsg));
  ccmsg->mctx = mctx;
  ccmsg->sock = sock;
  ccmsg->maxsize = QELCC_CCMSG_DEFAULTMAX;
  ccmsg->result = QEL_R_UNEXPECTED;
  ccmsg->magic = kMagic;
}

void qelcc_ccmsg_setmaxsize(qelcc_ccmsg_t *ccmsg, unsigned int maxsize) {
  REQUIRE(ccmsg != nullptr && ccmsg->magic == kMagic);
  ccmsg->maxsize = maxsize;
}

qel_result_t qelcc_ccmsg_readmessage(qelcc_ccmsg_t *ccmsg, qel_task_t *task,
                                     qel_taskaction_t action, void *arg) {
  REQUIRE(ccmsg != nullptr && ccmsg->magic == kMagic);
  REQUIRE(task != nullptr && action != nullptr);
  if (ccmsg->reading) {
    return QEL_R_ALREADYRUNNING;
  }
  release_buffer(ccmsg);
  ccmsg->task = task;
  ccmsg->action = action;
  ccmsg->arg = arg;
  ccmsg->size = 0;
  ccmsg->canceled = false;
  qel_region_t region = {ccmsg->prefix, sizeof(ccmsg->prefix)};
  qel_result_t r = qel_socket_recv(ccmsg->sock, &region, sizeof(ccmsg->prefix), task,
                                   recv_length, ccmsg);
  if (r == QEL_R_SUCCESS) {
    ccmsg->reading = true;
  }
  return r;
}

void qelcc_ccmsg_cancelread(qelcc_ccmsg_t *ccmsg) {
  REQUIRE(ccmsg != nullptr && ccmsg->magic == kMagic);
  if (!ccmsg->reading) {
    return;
  }
  ccmsg->canceled = true;
  qel_socket_cancel(ccmsg->sock, ccmsg->task, QEL_SOCKCANCEL_RECV);
}

void qelcc_ccmsg_invalidate(qelcc_ccmsg_t *ccmsg) {
  REQUIRE(ccmsg != nullptr);
  if (ccmsg->magic != kMagic) {
    return;  // never initialised (a zeroed record) or already invalidated
  }
  release_buffer(ccmsg);
  ccmsg->sock = nullptr;
  ccmsg->magic = 0;
}

void qelcc_ccmsg_toregion(const qelcc_ccmsg_t *ccmsg, qelcc_region_t *region) {
  REQUIRE(ccmsg != nullptr && region != nullptr);
  auto *base = static_cast<unsigned char *>(ccmsg->buffer.base);
  region->start = base;
  region->end = base == nullptr ? nullptr : base + ccmsg->buffer.used;
}

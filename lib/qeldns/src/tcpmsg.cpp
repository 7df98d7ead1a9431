// The DNS message reader: each socket read takes what the stream holds into the read-ahead
// block, and the prefix and message are taken from there; a peer that pipelines its
// requests then costs a read per burst, not two per message. A message larger than the
// block is read straight into its own buffer for its rest, so nothing is read past it. A
// buffer of up to kKeep bytes stays for the next message on the stream, so a connection of
// ordinary queries allocates once, not per message. Socket reads complete on the caller's
// task, so the reader needs no lock; a cancel that races with a completion is remembered
// and wins.
#include <algorithm>
#include <cstring>

#include <dns/tcpmsg.h>
#include <qel/assertions.h>
#include <qel/magic.h>

namespace {

constexpr unsigned int kMagic = QEL_MAGIC('T', 'C', 'P', 'm');
// The largest buffer kept between messages, and the least one made: larger messages
// (transfers, big updates) get a block of their own size for one read.
constexpr unsigned int kKeep = 4096;
constexpr unsigned int kLeast = 512;
// The read-ahead block: some hundred pipelined queries.
constexpr unsigned int kAhead = 4096;

bool valid(const dns_tcpmsg_t *t) { return t != nullptr && t->magic == kMagic; }

unsigned int ahead_length(const dns_tcpmsg_t *t) { return t->aheadend - t->aheadstart; }

void release_buffer(dns_tcpmsg_t *t) {
  if (t->buffer.base != nullptr) {
    qel_mem_put(t->mctx, t->buffer.base, t->buffer.length);
    qel_buffer_invalidate(&t->buffer);
  }
  t->buffer.base = nullptr;
  t->buffer.length = t->buffer.used = 0;
}

// Every completion passes here before the caller's action: a cancel that came after the
// socket read finished, but before the caller saw the result, still makes it QEL_R_CANCELED,
// so a cancel always yields exactly one QEL_R_CANCELED. The read counts as pending until now.
void deliver(qel_task_t *task, qel_event_t *event) {
  auto *t = static_cast<dns_tcpmsg_t *>(event->ev_sender);
  REQUIRE(valid(t) && t->reading);
  if (t->canceled) {
    t->result = QEL_R_CANCELED;
    release_buffer(t);
  }
  t->reading = false;
  t->canceled = false;
  event->ev_action = t->action;
  // The action may start the next read or free the record that holds the reader.
  t->action(task, event);
}

// Always an event, also for a message that was read ahead: the caller's action never runs
// inside dns_tcpmsg_readmessage.
void complete(dns_tcpmsg_t *t, qel_result_t result) {
  if (result != QEL_R_SUCCESS) {
    release_buffer(t);
  }
  t->result = result;
  qel_event_init(&t->event, sizeof(t->event), 0, nullptr, DNS_EVENT_TCPMSG, deliver, t->arg, t,
                 nullptr, nullptr);
  qel_event_t *ev = &t->event;
  qel_task_send(t->task, &ev);
}

void recv_done(qel_task_t *task, qel_event_t *event);

// Reads on for `want` more bytes of the prefix or message: into the read-ahead block, which
// then also takes what follows, or for the rest of a message the block cannot hold, straight
// into the message buffer and no further.
qel_result_t read_more(dns_tcpmsg_t *t, qel_task_t *task, unsigned int want) {
  qel_region_t region;
  unsigned int minimum;
  if (want > kAhead) {
    region = {static_cast<unsigned char *>(t->buffer.base) + t->buffer.used, want};
    minimum = want;
  } else {
    if (t->ahead == nullptr) {
      t->ahead = static_cast<unsigned char *>(qel_mem_get(t->mctx, kAhead));
      if (t->ahead == nullptr) return QEL_R_NOMEMORY;
    }
    // At most a byte of a prefix is left over here.
    unsigned int left = ahead_length(t);
    std::memmove(t->ahead, t->ahead + t->aheadstart, left);
    t->aheadstart = 0;
    t->aheadend = left;
    region = {t->ahead + left, kAhead - left};
    minimum = 1;
  }
  return qel_socket_recv(t->sock, &region, minimum, task, recv_done, t);
}

// Takes the prefix and as much of the message as the read-ahead block holds; completes, or
// reads on. A failure means nothing is pending and no completion will come.
qel_result_t advance(dns_tcpmsg_t *t, qel_task_t *task) {
  if (t->size == 0) {
    if (ahead_length(t) < 2) return read_more(t, task, 2 - ahead_length(t));
    const unsigned char *p = t->ahead + t->aheadstart;
    t->aheadstart += 2;
    t->size = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
    if (t->size == 0 || t->size > t->maxsize) {
      complete(t, QEL_R_RANGE);
      return QEL_R_SUCCESS;
    }
    if (t->buffer.base != nullptr && t->buffer.length < t->size) release_buffer(t);
    if (t->buffer.base == nullptr) {
      unsigned int length = t->size < kLeast ? kLeast : t->size;
      void *mem = qel_mem_get(t->mctx, length);
      if (mem == nullptr) {
        complete(t, QEL_R_NOMEMORY);
        return QEL_R_SUCCESS;
      }
      qel_buffer_init(&t->buffer, mem, length);
    }
    if (t->started != nullptr) t->started(t->arg);
  }
  unsigned int want = t->size - t->buffer.used;
  unsigned int take = std::min(want, ahead_length(t));
  if (take > 0) {
    std::memcpy(static_cast<unsigned char *>(t->buffer.base) + t->buffer.used, t->ahead + t->aheadstart, take);
    qel_buffer_add(&t->buffer, take);
    t->aheadstart += take;
  }
  if (take == want) {
    complete(t, QEL_R_SUCCESS);
    return QEL_R_SUCCESS;
  }
  return read_more(t, task, want - take);
}

void recv_done(qel_task_t *task, qel_event_t *event) {
  auto *sev = reinterpret_cast<qel_socketevent_t *>(event);
  auto *t = static_cast<dns_tcpmsg_t *>(event->ev_arg);
  REQUIRE(valid(t) && t->reading);
  qel_result_t r = sev->result;
  unsigned int n = sev->n;
  bool direct = sev->region.base != t->ahead + t->aheadend;
  qel_event_free(&event);
  if (direct)
    qel_buffer_add(&t->buffer, n);
  else
    t->aheadend += n;
  if (r == QEL_R_EOF) {
    // A close at a message boundary is the end of the stream; inside the prefix or the
    // message, a truncation.
    r = t->size == 0 && ahead_length(t) == 0 ? QEL_R_EOF : QEL_R_UNEXPECTEDEND;
  }
  if (r == QEL_R_SUCCESS && !t->canceled) r = advance(t, task);
  if (r != QEL_R_SUCCESS || t->canceled) complete(t, r);
}

}  // namespace

void dns_tcpmsg_init(qel_mem_t *mctx, qel_socket_t *sock, dns_tcpmsg_t *tcpmsg) {
  REQUIRE(mctx != nullptr && sock != nullptr && tcpmsg != nullptr);
  std::memset(static_cast<void *>(tcpmsg), 0, sizeof(*tcpmsg));
  tcpmsg->mctx = mctx;
  tcpmsg->sock = sock;
  tcpmsg->maxsize = DNS_TCPMSG_MAXSIZE;
  tcpmsg->result = QEL_R_UNEXPECTED;
  tcpmsg->magic = kMagic;
}

void dns_tcpmsg_setmaxsize(dns_tcpmsg_t *tcpmsg, unsigned int maxsize) {
  REQUIRE(valid(tcpmsg));
  tcpmsg->maxsize = maxsize;
}

void dns_tcpmsg_setstarted(dns_tcpmsg_t *tcpmsg, void (*started)(void *arg)) {
  REQUIRE(valid(tcpmsg));
  tcpmsg->started = started;
}

qel_result_t dns_tcpmsg_readmessage(dns_tcpmsg_t *tcpmsg, qel_task_t *task,
                                    qel_taskaction_t action, void *arg) {
  REQUIRE(valid(tcpmsg));
  REQUIRE(task != nullptr && action != nullptr);
  if (tcpmsg->reading) {
    return QEL_R_ALREADYRUNNING;
  }
  if (tcpmsg->buffer.length > kKeep) {
    release_buffer(tcpmsg);
  } else if (tcpmsg->buffer.base != nullptr) {
    qel_buffer_clear(&tcpmsg->buffer);
  }
  tcpmsg->task = task;
  tcpmsg->action = action;
  tcpmsg->arg = arg;
  tcpmsg->size = 0;
  tcpmsg->canceled = false;
  // The peer of a connected stream stays: it is asked for until it is known.
  if (tcpmsg->address.length == 0 &&
      qel_socket_getpeername(tcpmsg->sock, &tcpmsg->address) != QEL_R_SUCCESS) {
    std::memset(static_cast<void *>(&tcpmsg->address), 0, sizeof(tcpmsg->address));
  }
  // Set first: the read may complete on its task before the call returns
  // when the caller runs on another one.
  tcpmsg->reading = true;
  qel_result_t r = advance(tcpmsg, task);
  if (r != QEL_R_SUCCESS) {
    tcpmsg->reading = false;
  }
  return r;
}

void dns_tcpmsg_cancelread(dns_tcpmsg_t *tcpmsg) {
  REQUIRE(valid(tcpmsg));
  if (!tcpmsg->reading) {
    return;
  }
  tcpmsg->canceled = true;
  qel_socket_cancel(tcpmsg->sock, tcpmsg->task, QEL_SOCKCANCEL_RECV);
}

void dns_tcpmsg_keepbuffer(dns_tcpmsg_t *tcpmsg, qel_buffer_t *buffer) {
  REQUIRE(valid(tcpmsg) && buffer != nullptr);
  REQUIRE(!tcpmsg->reading);
  if (tcpmsg->buffer.base == nullptr) {
    std::memset(static_cast<void *>(buffer), 0, sizeof(*buffer));
    return;
  }
  *buffer = tcpmsg->buffer;
  std::memset(static_cast<void *>(&tcpmsg->buffer), 0, sizeof(tcpmsg->buffer));
}

void dns_tcpmsg_freebuffer(dns_tcpmsg_t *tcpmsg) {
  REQUIRE(valid(tcpmsg));
  REQUIRE(!tcpmsg->reading);
  release_buffer(tcpmsg);
}

void dns_tcpmsg_invalidate(dns_tcpmsg_t *tcpmsg) {
  REQUIRE(tcpmsg != nullptr);
  if (tcpmsg->magic != kMagic) {
    return;  // never initialised (a zeroed record) or already invalidated
  }
  // A pending socket read still points into the reader.
  REQUIRE(!tcpmsg->reading);
  release_buffer(tcpmsg);
  if (tcpmsg->ahead != nullptr) qel_mem_put(tcpmsg->mctx, tcpmsg->ahead, kAhead);
  tcpmsg->ahead = nullptr;
  tcpmsg->sock = nullptr;
  tcpmsg->magic = 0;
}

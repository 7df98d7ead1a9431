// The fake socket manager: a real one that holds a fault plan for its
// datagram receives and counts what its sockets did (socket_p.h has the
// manager's side).

#include <qel/socketfake.h>

#include <qel/assertions.h>
#include <qel/mem.h>

#include <atomic>
#include <thread>

#include "socket_p.h"

struct qel__socketfake {
  std::atomic<unsigned int> failures{0};
  std::atomic<qel_result_t> result{QEL_R_SUCCESS};
  std::atomic<unsigned int> recvs{0};
  std::atomic<unsigned int> sends{0};
  std::atomic<unsigned int> completions{0};
  std::atomic<unsigned int> inflight{0};  // completions made, not yet sent to their task
  std::atomic<unsigned int> turnrefs{0};  // sockets held until a worker's turn ends
};

namespace {

qel__socketfake *fake_of(qel_socketmgr_t *manager) {
  qel__socketfake *fake = qel__socketmgr_fake(manager);
  REQUIRE(fake != nullptr);
  return fake;
}

}  // namespace

qel_result_t qel_socketmgr_createfake(qel_mem_t *mctx, qel_socketmgr_t **managerp) {
  qel_result_t result = qel_socketmgr_create(mctx, managerp);
  if (result != QEL_R_SUCCESS) return result;
  auto *fake = qel_mem_new<qel__socketfake>(mctx);
  if (fake == nullptr) {
    qel_socketmgr_destroy(managerp);
    return QEL_R_NOMEMORY;
  }
  qel__socketmgr_setfake(*managerp, fake);
  return QEL_R_SUCCESS;
}

void qel_socketfake_failrecvs(qel_socketmgr_t *manager, unsigned int count, qel_result_t result) {
  qel__socketfake *fake = fake_of(manager);
  fake->result = result;
  fake->failures = count;
}

unsigned int qel_socketfake_recvs(qel_socketmgr_t *manager) { return fake_of(manager)->recvs.load(); }

unsigned int qel_socketfake_sends(qel_socketmgr_t *manager) { return fake_of(manager)->sends.load(); }

unsigned int qel_socketfake_completions(qel_socketmgr_t *manager) { return fake_of(manager)->completions.load(); }

bool qel_socketfake_idle(qel_socketmgr_t *manager) {
  qel__socketfake *fake = fake_of(manager);
  bool busy = false;
  qel__socketmgr_foreach(
      manager, [](qel_socket_t *s, void *arg) { *static_cast<bool *>(arg) |= qel__socket_busy(s); }, &busy);
  // Read after the walk: a completion made under a socket's lock before the
  // walk saw the socket is counted by then, and one delivered already was
  // queued on its task before this returns.
  return !busy && fake->inflight.load() == 0 && fake->turnrefs.load() == 0;
}

void qel__socketfake_received(qel__socketfake *fake, qel_result_t *result) {
  fake->recvs++;
  if (*result != QEL_R_SUCCESS) return;
  unsigned int left = fake->failures.load();
  while (left > 0 && !fake->failures.compare_exchange_weak(left, left - 1)) {
  }
  if (left > 0) *result = fake->result.load();
}

void qel__socketfake_sent(qel__socketfake *fake) { fake->sends++; }

void qel__socketfake_finished(qel__socketfake *fake) {
  fake->inflight++;
  fake->completions++;
}

void qel__socketfake_delivered(qel__socketfake *fake, unsigned int n) { fake->inflight -= n; }

void qel__socketfake_turnref(qel__socketfake *fake, bool taken) {
  if (taken)
    fake->turnrefs++;
  else
    fake->turnrefs--;
}

void qel__socketfake_destroy(qel_mem_t *mctx, qel__socketfake **fakep) {
  // A worker may still be finishing a delivery, or a turn, for a socket that is gone.
  while ((*fakep)->inflight.load() != 0 || (*fakep)->turnrefs.load() != 0) std::this_thread::yield();
  qel_mem_delete(mctx, *fakep);
  *fakep = nullptr;
}

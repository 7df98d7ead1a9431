// The fake socket manager: a real one that holds a fault plan for its
// datagram receives (socket_p.h has the manager's side).

#include <qel/socketfake.h>

#include <qel/assertions.h>
#include <qel/mem.h>

#include <atomic>

#include "socket_p.h"

struct qel__socketfake {
  std::atomic<unsigned int> failures{0};
  std::atomic<qel_result_t> result{QEL_R_SUCCESS};
  std::atomic<unsigned int> recvs{0};
};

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
  qel__socketfake *fake = qel__socketmgr_fake(manager);
  REQUIRE(fake != nullptr);
  fake->result = result;
  fake->failures = count;
}

unsigned int qel_socketfake_recvs(qel_socketmgr_t *manager) {
  qel__socketfake *fake = qel__socketmgr_fake(manager);
  REQUIRE(fake != nullptr);
  return fake->recvs.load();
}

void qel__socketfake_received(qel__socketfake *fake, qel_result_t *result) {
  fake->recvs++;
  if (*result != QEL_R_SUCCESS) return;
  unsigned int left = fake->failures.load();
  while (left > 0 && !fake->failures.compare_exchange_weak(left, left - 1)) {
  }
  if (left > 0) *result = fake->result.load();
}

void qel__socketfake_destroy(qel_mem_t *mctx, qel__socketfake **fakep) {
  qel_mem_delete(mctx, *fakep);
  *fakep = nullptr;
}

// Port sets: a 65536-bit map with a count.
#include <qel/portset.h>

#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <bitset>
#include <utility>

// Keeps a set of ports as one bit per port number, so a set takes the same 8 KiB whether empty or
// full. Ports index the map directly, and ranges run in numeric order, so callers pass them in
// host byte order. Nothing here locks.
#define PORTSET_MAGIC QEL_MAGIC('P', 'o', 'r', 't')

struct qel_portset {
  unsigned int magic = PORTSET_MAGIC;
  std::bitset<65536> bits;
};

qel_result_t qel_portset_create(qel_mem_t *mctx, qel_portset_t **portsetp) {
  REQUIRE(mctx != nullptr);
  REQUIRE(portsetp != nullptr && *portsetp == nullptr);
  auto *ps = qel_mem_new<qel_portset>(mctx);
  if (ps == nullptr) return QEL_R_NOMEMORY;
  *portsetp = ps;
  return QEL_R_SUCCESS;
}

// The set does not record its context, so the caller must pass the one used at creation.
void qel_portset_destroy(qel_mem_t *mctx, qel_portset_t **portsetp) {
  REQUIRE(portsetp != nullptr && QEL_MAGIC_VALID(*portsetp, PORTSET_MAGIC));
  qel_portset_t *ps = *portsetp;
  *portsetp = nullptr;
  ps->magic = 0;
  qel_mem_delete(mctx, ps);
}

bool qel_portset_isset(const qel_portset_t *portset, in_port_t port) {
  REQUIRE(QEL_MAGIC_VALID(portset, PORTSET_MAGIC));
  return portset->bits.test(port);
}

// Counted over the whole map at each call, not stored.
unsigned int qel_portset_nports(const qel_portset_t *portset) {
  REQUIRE(QEL_MAGIC_VALID(portset, PORTSET_MAGIC));
  return static_cast<unsigned int>(portset->bits.count());
}

void qel_portset_add(qel_portset_t *portset, in_port_t port) {
  REQUIRE(QEL_MAGIC_VALID(portset, PORTSET_MAGIC));
  portset->bits.set(port);
}

void qel_portset_remove(qel_portset_t *portset, in_port_t port) {
  REQUIRE(QEL_MAGIC_VALID(portset, PORTSET_MAGIC));
  portset->bits.reset(port);
}

void qel_portset_addrange(qel_portset_t *portset, in_port_t low, in_port_t high) {
  REQUIRE(QEL_MAGIC_VALID(portset, PORTSET_MAGIC));
  if (low > high) std::swap(low, high);
  // p is wider than in_port_t: a 16-bit counter would wrap from 65535 to 0 and never pass a high
  // of 65535. Both ends are included.
  for (unsigned int p = low; p <= high; p++) portset->bits.set(p);
}

void qel_portset_removerange(qel_portset_t *portset, in_port_t low, in_port_t high) {
  REQUIRE(QEL_MAGIC_VALID(portset, PORTSET_MAGIC));
  if (low > high) std::swap(low, high);
  for (unsigned int p = low; p <= high; p++) portset->bits.reset(p);
}

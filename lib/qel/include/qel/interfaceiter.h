// Iteration over the host's interface addresses (IPv4 and IPv6, interfaces
// that are up), for the daemon's interface scan.
//
//   qel_interfaceiter_t *it = nullptr;
//   qel_interface_t ifd;
//   if (qel_interfaceiter_create(mctx, &it) == QEL_R_SUCCESS) {
//     for (auto r = qel_interfaceiter_first(it); r == QEL_R_SUCCESS; r = qel_interfaceiter_next(it))
//       if (qel_interfaceiter_current(it, &ifd) == QEL_R_SUCCESS) ...
//     qel_interfaceiter_destroy(&it);
//   }
#pragma once

#include <cstdint>

#include <qel/netaddr.h>
#include <qel/types.h>

#define QEL_INTERFACE_F_UP 0x01u
#define QEL_INTERFACE_F_POINTTOPOINT 0x02u
#define QEL_INTERFACE_F_LOOPBACK 0x04u

struct qel_interface_t {
  char name[32];          // interface name, NUL-terminated
  unsigned int af;        // AF_INET or AF_INET6
  qel_netaddr_t address;  // IPv6 addresses carry the interface's scope zone
  qel_netaddr_t netmask;
  qel_netaddr_t dstaddress;  // the peer of a point-to-point interface
  uint32_t flags;            // QEL_INTERFACE_F_*
};

struct qel_interfaceiter;
using qel_interfaceiter_t = struct qel_interfaceiter;

// Takes a snapshot of the system's addresses; QEL_R_UNEXPECTED when the
// system refuses, QEL_R_NOMEMORY.
[[nodiscard]] qel_result_t qel_interfaceiter_create(qel_mem_t *mctx, qel_interfaceiter_t **iterp);
// QEL_R_SUCCESS positioned on an address, or QEL_R_NOMORE.
[[nodiscard]] qel_result_t qel_interfaceiter_first(qel_interfaceiter_t *iter);
[[nodiscard]] qel_result_t qel_interfaceiter_next(qel_interfaceiter_t *iter);
// The current address; QEL_R_NOMORE when the iterator is not on one.
[[nodiscard]] qel_result_t qel_interfaceiter_current(qel_interfaceiter_t *iter, qel_interface_t *ifdata);
void qel_interfaceiter_destroy(qel_interfaceiter_t **iterp);

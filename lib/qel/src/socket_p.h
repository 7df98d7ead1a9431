// Internals of the socket manager shared with its XML render. Not installed.
#pragma once

#include <qel/socket.h>

struct qel__socket_description {
  unsigned int references;
  bool bound, listening, connected, connecting, reading, writing, accepting;
  bool ring;  // reads through a worker's ring
  int fd;
};

// Calls fn on each socket of the manager, without the manager's lock held. A
// socket whose last reference goes meanwhile is freed after the walk, so fn
// must not let go of the last reference of one itself.
void qel__socketmgr_foreach(qel_socketmgr_t *m, void (*fn)(qel_socket_t *, void *), void *arg);
void qel__socket_describe(qel_socket_t *s, qel__socket_description *d);

// The fake socket manager (socketfake.cpp): its fault plan hangs on the
// manager, which reports each completed datagram receive, each datagram
// send, each completion (when it is made, and once it reached its task) and
// each reference a worker's turn holds to it.
struct qel__socketfake;
void qel__socketmgr_setfake(qel_socketmgr_t *m, qel__socketfake *fake);
qel__socketfake *qel__socketmgr_fake(qel_socketmgr_t *m);
void qel__socketfake_received(qel__socketfake *fake, qel_result_t *result);
void qel__socketfake_sent(qel__socketfake *fake);
void qel__socketfake_finished(qel__socketfake *fake);
void qel__socketfake_delivered(qel__socketfake *fake, unsigned int n);
// A worker took (or let go of, once its turn's datagrams went) a reference
// on a socket: its last detach may then come from there.
void qel__socketfake_turnref(qel__socketfake *fake, bool taken);
// Whether an operation pending on the socket could complete now, or a
// datagram waits to be sent (takes the socket's lock).
bool qel__socket_busy(qel_socket_t *s);
void qel__socketfake_destroy(qel_mem_t *mctx, qel__socketfake **fakep);

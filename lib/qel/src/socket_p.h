// Internals of the socket manager shared with its XML render. Not installed.
#pragma once

#include <qel/socket.h>

struct qel__socket_description {
  unsigned int references;
  bool bound, listening, connected, connecting, reading, writing, accepting;
  int fd;
};

void qel__socketmgr_foreach(qel_socketmgr_t *m, void (*fn)(qel_socket_t *, void *), void *arg);
void qel__socket_describe(qel_socket_t *s, qel__socket_description *d);

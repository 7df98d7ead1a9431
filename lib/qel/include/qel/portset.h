// Sets of UDP/TCP ports (0..65535), e.g. the ports a resolver may use as
// query source ports.
#pragma once

#include <netinet/in.h>

#include <qel/types.h>

struct qel_portset;
using qel_portset_t = struct qel_portset;

[[nodiscard]] qel_result_t qel_portset_create(qel_mem_t *mctx, qel_portset_t **portsetp);
void qel_portset_destroy(qel_mem_t *mctx, qel_portset_t **portsetp);

bool qel_portset_isset(const qel_portset_t *portset, in_port_t port);
unsigned int qel_portset_nports(const qel_portset_t *portset);
void qel_portset_add(qel_portset_t *portset, in_port_t port);
void qel_portset_remove(qel_portset_t *portset, in_port_t port);
// Inclusive ranges; a reversed range (low > high) is taken as (high, low).
void qel_portset_addrange(qel_portset_t *portset, in_port_t low, in_port_t high);
void qel_portset_removerange(qel_portset_t *portset, in_port_t low, in_port_t high);

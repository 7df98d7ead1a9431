// Counter sets: n unsigned 64-bit counters numbered from 0, incremented from
// any thread without a lock and read by the statistics channel through
// qel_stats_dump.
//
//   qel_stats_t *st = nullptr;
//   qel_stats_create(mctx, &st, 39);
//   qel_stats_increment(st, 0);
//   qel_stats_dump(st, callback, arg, QEL_STATSDUMP_VERBOSE);
#pragma once

#include <cstdint>

#include <qel/types.h>

struct qel_stats;
using qel_stats_t = struct qel_stats;
using qel_statscounter_t = int;
// Called once per counter reported.
using qel_stats_dumper_t = void (*)(qel_statscounter_t counter, uint64_t value, void *arg);

#define QEL_STATSDUMP_VERBOSE 0x00000001u  // report counters that are 0 too

[[nodiscard]] qel_result_t qel_stats_create(qel_mem_t *mctx, qel_stats_t **statsp, int ncounters);
void qel_stats_attach(qel_stats_t *stats, qel_stats_t **statsp);
void qel_stats_detach(qel_stats_t **statsp);
int qel_stats_ncounters(const qel_stats_t *stats);

// counter must be below the set's size.
void qel_stats_increment(qel_stats_t *stats, qel_statscounter_t counter);
void qel_stats_decrement(qel_stats_t *stats, qel_statscounter_t counter);
void qel_stats_set(qel_stats_t *stats, uint64_t value, qel_statscounter_t counter);
uint64_t qel_stats_get(const qel_stats_t *stats, qel_statscounter_t counter);

// In counter order; without QEL_STATSDUMP_VERBOSE counters at 0 are skipped.
void qel_stats_dump(const qel_stats_t *stats, qel_stats_dumper_t dump, void *arg, unsigned int options);

// Read snapshots without locks: data published behind an atomic pointer is
// read by readers that announce themselves, and what a writer replaces is
// freed only once every reader that may still see it has left.
//
// A reader is a slot of its own (one per client, written only by its owner);
// entering stamps it with the current epoch, leaving clears it. A writer
// swaps its pointer first and then retires the old data with a function that
// frees it; the function runs once no reader that entered before the swap is
// still inside (on the thread that retires, or on the last such reader as it
// leaves).
//
//   dns_snapshot_enter(reader);
//   dns_db_t *db = dns_zone_pindb(zone, reader);  // valid until the leave
//   ...
//   dns_snapshot_leave(reader);
#pragma once

#include <qel/mem.h>
#include <qel/types.h>

struct dns_snapshot_reader;
using dns_snapshot_reader_t = struct dns_snapshot_reader;

// A reader, outside.
[[nodiscard]] qel_result_t dns_snapshot_register(qel_mem_t *mctx, dns_snapshot_reader_t **readerp);
// Leaves first when inside.
void dns_snapshot_unregister(dns_snapshot_reader_t **readerp);
// Entering when inside, or leaving when outside, does nothing: a reader
// stays inside from its first read to the end of the work that uses it.
// One reader is used by one thread at a time.
void dns_snapshot_enter(dns_snapshot_reader_t *reader);
void dns_snapshot_leave(dns_snapshot_reader_t *reader);
bool dns_snapshot_inside(const dns_snapshot_reader_t *reader);
// Once every reader now inside has left, fn(a, b); with none inside, before
// return. The caller has already made the data unreachable for new readers,
// and holds no lock that fn takes.
void dns_snapshot_retire(void (*fn)(void *a, void *b), void *a, void *b);

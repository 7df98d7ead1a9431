// The process-wide keyed hash for hash tables (names, addresses).  Its key is
// random, drawn once per process, so that outsiders cannot aim collisions at
// a table, and it never changes: qel_hash_calc may be called before
// qel_hash_create and after qel_hash_destroy with the same results.
//
//   qel_hash_create(mctx, ectx, 255);
//   unsigned int h = qel_hash_calc((const unsigned char *)"Example", 7, false);
#pragma once

#include <qel/entropy.h>
#include <qel/types.h>

// limit: the longest key callers intend to hash (kept for their checks).
// QEL_R_EXISTS when the hash already exists.
[[nodiscard]] qel_result_t qel_hash_create(qel_mem_t *mctx, qel_entropy_t *entropy, unsigned int limit);
// Makes sure the key is drawn (it never changes afterwards).
void qel_hash_init(void);
void qel_hash_destroy(void);
unsigned int qel_hash_limit(void);

// Hash of length bytes; with case_sensitive false, ASCII letters hash alike
// in either case.
unsigned int qel_hash_calc(const unsigned char *data, unsigned int length, bool case_sensitive);

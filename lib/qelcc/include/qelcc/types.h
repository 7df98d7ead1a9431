// The types of the control-message library.
#pragma once

#include <cstdint>

// A control message or one of its values: texts, unsigned 32-bit numbers and tables
// (association lists of named values). Opaque; see <qelcc/cc.h>.
struct qelcc_sexpr;
using qelcc_sexpr_t = struct qelcc_sexpr;

// Bytes between start (inclusive) and end (exclusive), owned by someone else.
struct qelcc_region_t {
  unsigned char *start;
  unsigned char *end;
};

#define QELCC_REGION_LENGTH(r) ((unsigned int)((r).end - (r).start))

// The duplicate-message table; see <qelcc/symtab.h>.
struct qelcc_symtab;
using qelcc_symtab_t = struct qelcc_symtab;

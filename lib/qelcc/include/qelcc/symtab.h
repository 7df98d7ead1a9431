// The duplicate-message table: remembers the signature of every accepted request until the
// request could no longer pass the receiver's time checks, so it cannot be replayed.
//   qelcc_cc_cleansymtab(table, now);
//   if (qelcc_cc_checkdup(table, request, now) == QEL_R_EXISTS) ... replay
#pragma once

#include <cstdint>

#include <qel/result.h>
#include <qelcc/types.h>

#define QELCC_DUP_WINDOW 300  // seconds a request's "_tim" may lie in the past

[[nodiscard]] qel_result_t qelcc_cc_createsymtab(qelcc_symtab_t **symtabp);
void qelcc_symtab_destroy(qelcc_symtab_t **symtabp);

// Drops the entries whose time is over (before now).
void qelcc_cc_cleansymtab(qelcc_symtab_t *symtab, uint32_t now);

// Records msg (a message from qelcc_cc_fromwire) until the later of its "_exp" and its
// "_tim" + 300: QEL_R_SUCCESS, QEL_R_EXISTS when it was seen, QEL_R_FAILURE for a message
// that was not decoded from the wire, QEL_R_NOMEMORY.
[[nodiscard]] qel_result_t qelcc_cc_checkdup(qelcc_symtab_t *symtab, qelcc_sexpr_t *msg,
                                             uint32_t now);

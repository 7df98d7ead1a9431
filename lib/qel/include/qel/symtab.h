// Symbol tables: (key text, type) -> value, for checkers that must notice a
// name defined twice. Keys are not copied: the table's undefine action is
// called for every entry it drops (undefine, replace, destroy) so that the
// owner can free them.
//
//   qel_symtab_create(mctx, 100, freekey, mctx, false, &tab);
//   if (qel_symtab_define(tab, key, 1, value, qel_symexists_reject) == QEL_R_EXISTS) free(key);
#pragma once

#include <qel/types.h>

union qel_symvalue_t {
  void *as_pointer;
  const void *as_cpointer;
  int as_integer;
  unsigned int as_uinteger;
};

using qel_symtabaction_t = void (*)(char *key, unsigned int type, qel_symvalue_t value, void *userarg);

enum qel_symexists_t {
  qel_symexists_reject = 0,   // keep the old entry, return QEL_R_EXISTS
  qel_symexists_replace = 1,  // drop the old entry (action called)
  qel_symexists_add = 2,      // keep both (lookup finds the newer)
};

// size: initial number of buckets (the table grows). Keys compare without
// regard to ASCII case unless case_sensitive.
[[nodiscard]] qel_result_t qel_symtab_create(qel_mem_t *mctx, unsigned int size,
                                             qel_symtabaction_t undefine_action, void *undefine_arg,
                                             bool case_sensitive, qel_symtab_t **symtabp);
void qel_symtab_destroy(qel_symtab_t **symtabp);
// type 0 matches any type. QEL_R_NOTFOUND when absent; value may be null.
[[nodiscard]] qel_result_t qel_symtab_lookup(qel_symtab_t *symtab, const char *key, unsigned int type,
                                             qel_symvalue_t *value);
[[nodiscard]] qel_result_t qel_symtab_define(qel_symtab_t *symtab, char *key, unsigned int type,
                                             qel_symvalue_t value, qel_symexists_t exists_policy);
qel_result_t qel_symtab_undefine(qel_symtab_t *symtab, const char *key, unsigned int type);
unsigned int qel_symtab_count(const qel_symtab_t *symtab);

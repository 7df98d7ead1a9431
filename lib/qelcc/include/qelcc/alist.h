// Sections of a control message: its tables by name.
//   qelcc_sexpr_t *data = qelcc_alist_lookup(msg, "_data");
#pragma once

#include <qelcc/types.h>

// The table named key in alist (a message or a section), or null (absent, or not a table).
qelcc_sexpr_t *qelcc_alist_lookup(qelcc_sexpr_t *alist, const char *key);

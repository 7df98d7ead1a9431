// Freeing a control message (or any value tree of the library).
#pragma once

#include <qelcc/types.h>

// Frees the whole tree and nulls *sexprp (a null *sexprp is allowed).
void qelcc_sexpr_free(qelcc_sexpr_t **sexprp);

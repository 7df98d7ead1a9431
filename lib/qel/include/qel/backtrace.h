// Back traces for the assertion handler: frames of the calling thread and
// the symbol of an address (from the dynamic symbol table; a program linked
// with -rdynamic names more). No separate symbol table is built in, so
// qel_backtrace_getsymbolfromindex always reports QEL_R_RANGE.
#pragma once

#include <qel/types.h>

#define QEL_BACKTRACE_MAXFRAME 128

// Up to maxaddrs return addresses, the caller's first. QEL_R_NOTFOUND when none.
[[nodiscard]] qel_result_t qel_backtrace_gettrace(void **addrs, int maxaddrs, int *nframes);
// Name and offset of the symbol holding addr; QEL_R_NOTFOUND when unknown.
[[nodiscard]] qel_result_t qel_backtrace_getsymbol(const void *addr, const char **symbolp, unsigned long *offsetp);
[[nodiscard]] qel_result_t qel_backtrace_getsymbolfromindex(int index, const void **addrp, const char **symbolp);

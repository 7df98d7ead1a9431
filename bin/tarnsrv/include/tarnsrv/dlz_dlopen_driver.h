// The loadable database module driver.
#pragma once
#include <qel/mem.h>
#include <qel/result.h>
[[nodiscard]] qel_result_t dlz_dlopen_init(qel_mem_t *mctx);
void dlz_dlopen_clear(void);

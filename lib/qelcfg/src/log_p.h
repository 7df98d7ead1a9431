// Internal logging helper of the configuration library.
#pragma once

#include <cfg/cfg.h>

#include <cstdarg>

// Declares the printf-style log calls shared inside the library and the module indexes, which must
// match the positions in cfg_modules.
#define CFG_LOGMODULE_PARSER_INDEX 0
#define CFG_LOGMODULE_CHECK_INDEX 1
#define QEL_LOG_ERROR_LEVEL (-4)

void cfg_log_message(qel_log_t *lctx, int module, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void cfg_log_vmessage(qel_log_t *lctx, int module, int level, const char *fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));

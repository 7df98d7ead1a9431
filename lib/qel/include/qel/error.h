// Library error reporting: unexpected errors are reported and the caller
// carries on; fatal errors report and end the program. Programs install their
// own hooks (for logging) with qel_error_setunexpected / qel_error_setfatal.
#pragma once

#include <cstdarg>

using qel_errorcallback_t = void (*)(const char *file, int line, const char *format, va_list args);

// Null restores the default (a line on stderr).
void qel_error_setunexpected(qel_errorcallback_t cb);
void qel_error_setfatal(qel_errorcallback_t cb);

// Cold: its callers' error paths are laid out away from their usual code.
void qel_error_unexpected(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4), cold));
[[noreturn]] void qel_error_fatal(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

#define UNEXPECTED_ERROR(file, line, ...) qel_error_unexpected((file), (line), __VA_ARGS__)
#define FATAL_ERROR(file, line, ...) qel_error_fatal((file), (line), __VA_ARGS__)

// Bounded string helpers.
//
//   char *cursor = text, *tok;
//   while ((tok = qel_string_separate(&cursor, " \t")) != nullptr) { if (*tok == 0) continue; ... }
#pragma once

#include <qel/types.h>

#include <cstddef>

// strsep: ends the token at the first delimiter with a NUL and moves *stringp
// past it (null after the last token). Consecutive delimiters give empty
// tokens. Returns null once *stringp is null.
char *qel_string_separate(char **stringp, const char *delim);

// snprintf into target[size]; QEL_R_NOSPACE (and target = "") when it does not fit.
[[nodiscard]] qel_result_t qel_string_printf(char *target, std::size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Copy / append with the same rule.
[[nodiscard]] qel_result_t qel_string_copy(char *target, std::size_t size, const char *source);
[[nodiscard]] qel_result_t qel_string_append(char *target, std::size_t size, const char *source);
// strlcpy: copies what fits, always NUL-terminates (size > 0); returns strlen(source).
std::size_t qel_string_strlcpy(char *dst, const char *src, std::size_t size);

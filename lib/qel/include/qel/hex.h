// Hexadecimal to and from text (upper case out, either case in).
//
//   r = qel_hex_decodestring("AABBCC", &salt);   // QEL_R_BADHEX / QEL_R_NOSPACE
#pragma once

#include <qel/buffer.h>
#include <qel/region.h>
#include <qel/types.h>

// Word length and break as for qel_base64_totext.
[[nodiscard]] qel_result_t qel_hex_totext(const qel_region_t *source, int wordlength,
                                          const char *wordbreak, qel_buffer_t *target);
// White space is skipped; an odd number of digits or a non-hex character
// gives QEL_R_BADHEX, data longer than the buffer QEL_R_NOSPACE.
[[nodiscard]] qel_result_t qel_hex_decodestring(const char *cstr, qel_buffer_t *target);
[[nodiscard]] qel_result_t qel_hex_decoderegion(const qel_region_t *source, qel_buffer_t *target);
// Lexer form, as qel_base64_tobuffer.
[[nodiscard]] qel_result_t qel_hex_tobuffer(qel_lex_t *lexer, qel_buffer_t *target, int length);

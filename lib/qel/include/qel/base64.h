// Base64 (RFC 4648 alphabet, with padding) to and from text.
//
//   qel_base64_totext(&secret, 0, "", &textbuf);   // one line
//   r = qel_base64_decodestring("dGFybg==", &bin);  // QEL_R_BADBASE64 / QEL_R_NOSPACE
#pragma once

#include <qel/buffer.h>
#include <qel/region.h>
#include <qel/types.h>

// Encode `source`; after every `wordlength` characters (when more follow)
// `wordbreak` is written. wordlength <= 0 or a null break: one line.
// QEL_R_NOSPACE (nothing written) when the text does not fit.
[[nodiscard]] qel_result_t qel_base64_totext(const qel_region_t *source, int wordlength,
                                             const char *wordbreak, qel_buffer_t *target);
// Decode text; white space is skipped. Padding is required and the unused
// bits must be zero. QEL_R_BADBASE64 on bad input, QEL_R_NOSPACE when the
// data exceed the buffer (its used length is then unchanged).
[[nodiscard]] qel_result_t qel_base64_decodestring(const char *cstr, qel_buffer_t *target);
[[nodiscard]] qel_result_t qel_base64_decoderegion(const qel_region_t *source, qel_buffer_t *target);
// Read base64 words from a lexer (master-file options) up to the end of the
// line into target. length > 0: exactly that many bytes (words stop there);
// -1: at least one word; -2: none is fine. The end of line is left unread.
[[nodiscard]] qel_result_t qel_base64_tobuffer(qel_lex_t *lexer, qel_buffer_t *target, int length);

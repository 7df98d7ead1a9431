// Base32 (RFC 4648): the standard alphabet and the "extended hex" alphabet
// used for NSEC3 owner names. The hexnp forms have no padding (NSEC3 text).
// Output is upper case; decoding accepts either case.
//
//   qel_base32hex_totext(&hash, 1, "", &buf);  // NSEC3 label, no separators
//   r = qel_base32hex_decoderegion(&label, &hashbuf);
#pragma once

#include <qel/buffer.h>
#include <qel/region.h>
#include <qel/types.h>

// Word length and break as for qel_base64_totext. QEL_R_NOSPACE when it does not fit.
[[nodiscard]] qel_result_t qel_base32_totext(const qel_region_t *source, int wordlength,
                                             const char *wordbreak, qel_buffer_t *target);
[[nodiscard]] qel_result_t qel_base32hex_totext(const qel_region_t *source, int wordlength,
                                                const char *wordbreak, qel_buffer_t *target);
[[nodiscard]] qel_result_t qel_base32hexnp_totext(const qel_region_t *source, int wordlength,
                                                  const char *wordbreak, qel_buffer_t *target);

// White space is skipped; padding may be left out but, when present, must be
// right; unused bits must be zero. QEL_R_BADBASE32 or QEL_R_NOSPACE.
[[nodiscard]] qel_result_t qel_base32_decodestring(const char *cstr, qel_buffer_t *target);
[[nodiscard]] qel_result_t qel_base32_decoderegion(const qel_region_t *source, qel_buffer_t *target);
[[nodiscard]] qel_result_t qel_base32hex_decodestring(const char *cstr, qel_buffer_t *target);
[[nodiscard]] qel_result_t qel_base32hex_decoderegion(const qel_region_t *source, qel_buffer_t *target);
// No padding allowed ("=" is a bad character).
[[nodiscard]] qel_result_t qel_base32hexnp_decodestring(const char *cstr, qel_buffer_t *target);
[[nodiscard]] qel_result_t qel_base32hexnp_decoderegion(const qel_region_t *source, qel_buffer_t *target);
// Lexer forms, as qel_base64_tobuffer.
[[nodiscard]] qel_result_t qel_base32_tobuffer(qel_lex_t *lexer, qel_buffer_t *target, int length);
[[nodiscard]] qel_result_t qel_base32hex_tobuffer(qel_lex_t *lexer, qel_buffer_t *target, int length);
[[nodiscard]] qel_result_t qel_base32hexnp_tobuffer(qel_lex_t *lexer, qel_buffer_t *target, int length);

// Base64, base32 and hex read from a lexer: words up to the end of the line
// (record data in master files spans several words and, in parentheses, lines).
#include "encoding_p.h"

#include <qel/base32.h>
#include <qel/base64.h>
#include <qel/hex.h>
#include <qel/lex.h>
#include <qel/result.h>

namespace {

// Decodes words taken from a lexer into a buffer, with one loop behind several public functions
// that differ only in the encoding they pass. A single decoder takes the characters of successive
// words, so a group may straddle a word break. A positive length reads words until that many bytes
// are written, zero reads none, and a negative one reads up to the first token that is not a
// string. On failure the buffer's used length goes back to its starting value.
qel_result_t tobuffer(const qel_encoding *enc, qel_lex_t *lexer, qel_buffer_t *target, int length) {
  REQUIRE(lexer != nullptr && QEL_BUFFER_VALID(target));
  unsigned int used = qel_buffer_usedlength(target);
  qel_decoder d;
  qel_decoder_init(&d, enc, target);
  unsigned int words = 0;
  qel_result_t r = QEL_R_SUCCESS;
  while (length <= 0 || d.written < (unsigned int)length) {
    if (length == 0) break;
    qel_token_t token;
    r = qel_lex_getmastertoken(lexer, &token, qel_tokentype_string, length < 0);
    if (r != QEL_R_SUCCESS) break;
    if (token.type != qel_tokentype_string) {  // end of line or file
      // Handed back so that the caller's next read meets the end of the line or file itself.
      qel_lex_ungettoken(lexer, &token);
      break;
    }
    words++;
    const char *p = token.value.as_textregion.base;
    for (unsigned int i = 0; i < token.value.as_textregion.length && r == QEL_R_SUCCESS; i++)
      r = qel_decoder_putchar(&d, p[i]);
    if (r != QEL_R_SUCCESS) break;
  }
  if (r == QEL_R_SUCCESS) r = qel_decoder_finish(&d);
  // Only -1 insists on at least one word; -2, for instance, accepts an empty field.
  if (r == QEL_R_SUCCESS && length == -1 && words == 0) r = QEL_R_UNEXPECTEDEND;
  // Words are decoded whole, so a length of 4 whose last word brings the count to 6 fails here.
  if (r == QEL_R_SUCCESS && length > 0 && d.written != (unsigned int)length) r = enc->bad;
  if (r != QEL_R_SUCCESS) qel_buffer_setused(target, used);
  return r;
}

}  // namespace

qel_result_t qel_base64_tobuffer(qel_lex_t *l, qel_buffer_t *t, int length) {
  return tobuffer(&qel_encoding_base64, l, t, length);
}
qel_result_t qel_base32_tobuffer(qel_lex_t *l, qel_buffer_t *t, int length) {
  return tobuffer(&qel_encoding_base32, l, t, length);
}
qel_result_t qel_base32hex_tobuffer(qel_lex_t *l, qel_buffer_t *t, int length) {
  return tobuffer(&qel_encoding_base32hex, l, t, length);
}
qel_result_t qel_base32hexnp_tobuffer(qel_lex_t *l, qel_buffer_t *t, int length) {
  return tobuffer(&qel_encoding_base32hexnp, l, t, length);
}
qel_result_t qel_hex_tobuffer(qel_lex_t *l, qel_buffer_t *t, int length) {
  return tobuffer(&qel_encoding_hex, l, t, length);
}

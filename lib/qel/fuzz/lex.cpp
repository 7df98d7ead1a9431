// Fuzz the lexer: the first byte picks comment styles, options and whether to
// give tokens back; the rest is the input. Every token stream must end.
#include <qel/base64.h>
#include <qel/hex.h>
#include <qel/lex.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <cstdint>
#include <cstring>
#include <vector>

// Drives one lexer over the input through plain token reads or the base64 and hex readers, chosen
// by bits 5 and 6 of the first byte. The second byte supplies the option bits. The lexer reads
// from a buffer laid over the copied input, so that copy has to outlive the token loop.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  std::uint8_t mode = data[0], opt = data[1];
  std::vector<unsigned char> input(data + 2, data + size);

  qel_mem_t *mctx = nullptr;
  if (qel_mem_create(0, 0, &mctx) != QEL_R_SUCCESS) return 0;
  qel_lex_t *lex = nullptr;
  if (qel_lex_create(mctx, 16, &lex) != QEL_R_SUCCESS) {
    qel_mem_destroy(&mctx);
    return 0;
  }
  qel_lex_setcomments(lex, mode & 0x0f);
  qel_lexspecials_t specials = {};
  if (mode & 0x10) {
    for (char c : {'{', '}', ';', '!', '"', '/'}) specials[(unsigned char)c] = 1;
  } else {
    for (char c : {'(', ')', '"'}) specials[(unsigned char)c] = 1;
  }
  qel_lex_setspecials(lex, specials);
  // The shift puts the eight bits of opt at bits 2 to 9: 0x81 gives 0x204, and its low bit also
  // adds EOL. EOF is set on every run because the loop stops on that token.
  unsigned int options = QEL_LEXOPT_EOF | ((unsigned int)opt << 2 & 0x3fc) | (opt & 1 ? QEL_LEXOPT_EOL : 0);

  qel_buffer_t buf;
  qel_buffer_init(&buf, input.empty() ? nullptr : input.data(), (unsigned int)input.size());
  // qel_buffer_init leaves the used length at 0, so without this the lexer would find no input.
  qel_buffer_add(&buf, (unsigned int)input.size());
  if (qel_lex_openbuffer(lex, &buf) == QEL_R_SUCCESS) {
    unsigned char out[512];
    qel_buffer_t target;
    // Bounded: each call consumes input or ends it.
    for (std::size_t steps = 0; steps < 4 * input.size() + 16; steps++) {
      qel_token_t token;
      qel_result_t r;
      // Values 0 and 3 both take the plain token path.
      switch ((mode >> 5) & 3) {
        case 1:
          qel_buffer_init(&target, out, sizeof(out));
          // With -2 a line without any base64 words is accepted too. After a failure, continue
          // goes on to the next step of the for loop.
          r = qel_base64_tobuffer(lex, &target, -2);
          if (r == QEL_R_SUCCESS) r = qel_lex_gettoken(lex, options, &token);
          else continue;
          break;
        case 2:
          qel_buffer_init(&target, out, sizeof(out));
          r = qel_hex_tobuffer(lex, &target, (int)(steps % 5));
          if (r == QEL_R_SUCCESS) r = qel_lex_gettoken(lex, options, &token);
          else continue;
          break;
        default:
          r = qel_lex_gettoken(lex, options, &token);
      }
      if (r != QEL_R_SUCCESS) continue;
      if (token.type == qel_tokentype_eof) break;
      if (token.type == qel_tokentype_string || token.type == qel_tokentype_qstring) {
        // The volatile result keeps the strlen call, which walks the token text up to its NUL.
        volatile std::size_t n = std::strlen(token.value.as_textregion.base);
        (void)n;
        // On every third step a string token is given back and read again as a number, which takes
        // the lexer through a type mismatch.
        if ((mode & 0x80) && steps % 3 == 0) {
          qel_lex_ungettoken(lex, &token);
          (void)qel_lex_getmastertoken(lex, &token, qel_tokentype_number, true);
        }
      }
    }
  }
  // The lexer was created from mctx, so it goes first.
  qel_lex_destroy(&lex);
  qel_mem_destroy(&mctx);
  return 0;
}

// The lexer shared by the configuration grammar and master files. It reads a
// stack of sources (files, streams, buffers; the top one is read first, so an
// include is just another open) and gives tokens: strings, quoted strings,
// numbers, specials, end of line and end of file, each with its line number.
// Which comments count, which characters are specials and what a call wants
// (options) are chosen by the caller:
//
//   configuration: comments C | CPLUSPLUS | SHELL, specials { } ; !, options
//                  EOF | QSTRING | QSTRINGMULTILINE | QSTRINGUNESCAPE | NONUL |
//                  CSPACE | WORDSLASH
//   master files:  comments DNSMASTERFILE, specials ( ) " ;,
//                  options EOL | EOF | DNSMULTILINE | ESCAPE | INITIALWS (| NUMBER | QSTRING)
//
//   qel_lex_t *lex = nullptr; qel_token_t tok;
//   qel_lex_create(mctx, 1024, &lex);
//   qel_lex_setcomments(lex, QEL_LEXCOMMENT_DNSMASTERFILE);
//   qel_lex_openfile(lex, "db.example");
//   while (qel_lex_gettoken(lex, QEL_LEXOPT_EOL | QEL_LEXOPT_EOF, &tok) == QEL_R_SUCCESS &&
//          tok.type != qel_tokentype_eof) ...
//   qel_lex_destroy(&lex);    // closes every source
//
// At the end of a source the lexer gives an eof token (QEL_LEXOPT_EOF) or
// QEL_R_EOF; the caller closes that source (qel_lex_close) to go on with the
// one below. Errors: QEL_R_UNBALANCED (parentheses), QEL_R_UNBALANCEDQUOTES,
// QEL_R_UNEXPECTEDEND (input ends in a comment or escape), QEL_R_RANGE (a
// number too large), QEL_R_NOSPACE (a token too long), QEL_R_BADINPUT (a NUL,
// with QEL_LEXOPT_NONUL), QEL_R_NOMORE (no source open). The source line of an
// error is where the token, quoted string or comment began (for a NUL, where
// it stands). Erroneous input is consumed, so the next call goes on.
#pragma once

#include <qel/buffer.h>
#include <qel/region.h>
#include <qel/types.h>

#include <cstdio>

enum qel_tokentype_t {
  qel_tokentype_unknown = 0,
  qel_tokentype_string = 1,
  qel_tokentype_number = 2,
  qel_tokentype_qstring = 3,
  qel_tokentype_eol = 4,
  qel_tokentype_eof = 5,
  qel_tokentype_initialws = 6,
  qel_tokentype_special = 7,
  qel_tokentype_nomore = 8,
};

struct qel_token_t {
  qel_tokentype_t type;
  union {
    char as_char;                      // special
    unsigned long as_ulong;            // number
    qel_textregion_t as_textregion;    // string, qstring (NUL-terminated, owned by the lexer)
    void *as_pointer;
  } value;
};

// Options of one gettoken call.
#define QEL_LEXOPT_EOL 0x0001u          // give end-of-line tokens
#define QEL_LEXOPT_EOF 0x0002u          // give end-of-file tokens (else QEL_R_EOF)
#define QEL_LEXOPT_INITIALWS 0x0004u    // white space at the start of a line is a token
#define QEL_LEXOPT_NUMBER 0x0008u       // all-digit words are numbers
#define QEL_LEXOPT_QSTRING 0x0010u      // "..." is a quoted string
#define QEL_LEXOPT_DNSMULTILINE 0x0020u // ( ) join lines and are not tokens
#define QEL_LEXOPT_NOMORE 0x0040u       // a nomore token instead of QEL_R_NOMORE
#define QEL_LEXOPT_CNUMBER 0x0080u      // numbers may be 0x.. hex or 0.. octal
#define QEL_LEXOPT_ESCAPE 0x0100u       // backslash escapes in strings (kept in the text)
#define QEL_LEXOPT_QSTRINGMULTILINE 0x0200u  // quoted strings may hold new lines
// The configuration grammar's forms:
#define QEL_LEXOPT_QSTRINGUNESCAPE 0x0400u  // in "...", a backslash takes the next character as it is
#define QEL_LEXOPT_NONUL 0x0800u            // a NUL outside comments is QEL_R_BADINPUT (it ends a word)
#define QEL_LEXOPT_CSPACE 0x1000u           // form feed and vertical tab are white space too
#define QEL_LEXOPT_WORDSLASH 0x2000u        // a '/' inside a word is part of it: C and C++
                                            // comments open only between tokens

// Comment styles.
#define QEL_LEXCOMMENT_C 0x01u              /* ... */
#define QEL_LEXCOMMENT_CPLUSPLUS 0x02u      // ...
#define QEL_LEXCOMMENT_SHELL 0x04u          // # ...
#define QEL_LEXCOMMENT_DNSMASTERFILE 0x08u  // ; ...

using qel_lexspecials_t = char[256];

// max_token: initial size of the token buffer (it grows as needed).
[[nodiscard]] qel_result_t qel_lex_create(qel_mem_t *mctx, std::size_t max_token, qel_lex_t **lexp);
void qel_lex_destroy(qel_lex_t **lexp);
// The longest token text accepted (QEL_R_NOSPACE beyond it); 1 MiB - 1 unless set.
void qel_lex_setmaxtoken(qel_lex_t *lex, std::size_t length);

unsigned int qel_lex_getcomments(const qel_lex_t *lex);
void qel_lex_setcomments(qel_lex_t *lex, unsigned int comments);
void qel_lex_getspecials(const qel_lex_t *lex, qel_lexspecials_t specials);
void qel_lex_setspecials(qel_lex_t *lex, const qel_lexspecials_t specials);

// Push a source. A file is named by its path in messages; a stream is not closed by the lexer.
[[nodiscard]] qel_result_t qel_lex_openfile(qel_lex_t *lex, const char *filename);
[[nodiscard]] qel_result_t qel_lex_openstream(qel_lex_t *lex, std::FILE *stream);
// Read the remaining part of buffer (current .. used), which is left unchanged
// and must outlive the source.
[[nodiscard]] qel_result_t qel_lex_openbuffer(qel_lex_t *lex, qel_buffer_t *buffer);
// Pop the top source; QEL_R_NOMORE when none is open.
qel_result_t qel_lex_close(qel_lex_t *lex);
unsigned int qel_lex_depth(const qel_lex_t *lex);

[[nodiscard]] qel_result_t qel_lex_gettoken(qel_lex_t *lex, unsigned int options, qel_token_t *token);
// Master-file reading: options EOL | EOF | DNSMULTILINE | ESCAPE, plus NUMBER or QSTRING
// for those expectations. End of line/file is accepted only with eol true (else
// it is given back and QEL_R_UNEXPECTEDEND returned); a string where a number is
// expected is given back and QEL_R_BADNUMBER returned; a string counts as a qstring.
[[nodiscard]] qel_result_t qel_lex_getmastertoken(qel_lex_t *lex, qel_token_t *token,
                                                  qel_tokentype_t expect, bool eol);
// Give the last token back: the next gettoken reads it again (with its own options).
void qel_lex_ungettoken(qel_lex_t *lex, qel_token_t *token);
// The raw text of the last token, as read (quotes and escapes included).
void qel_lex_getlasttokentext(qel_lex_t *lex, qel_token_t *token, qel_region_t *r);

// Name and line of the top source; the line is where the last token started.
const char *qel_lex_getsourcename(const qel_lex_t *lex);
unsigned long qel_lex_getsourceline(const qel_lex_t *lex);
[[nodiscard]] qel_result_t qel_lex_setsourcename(qel_lex_t *lex, const char *name);
[[nodiscard]] qel_result_t qel_lex_setsourceline(qel_lex_t *lex, unsigned long line);
bool qel_lex_isfile(const qel_lex_t *lex);
bool qel_lex_inparen(const qel_lex_t *lex);
// Braces of the top source: '{' minus '}' special tokens read from it so far
// (negative after a stray '}'), for a parser that resynchronises on them.
long qel_lex_bracedepth(const qel_lex_t *lex);

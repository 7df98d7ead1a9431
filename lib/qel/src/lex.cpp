// The lexer: a stack of sources read one character at a time through a
// push-back stack, and a small state machine per token.
#include <qel/assertions.h>
#include <qel/lex.h>
#include <qel/magic.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#define QEL_LEX_MAGIC QEL_MAGIC('L', 'e', 'x', '!')

namespace {

constexpr std::size_t max_token_size = 1u << 20;

// A growable byte array from the lexer's context.
struct bytes {
  char *p = nullptr;
  std::size_t len = 0;
  std::size_t cap = 0;

  bool reserve(qel_mem_t *mctx, std::size_t want) {
    if (want <= cap) return true;
    std::size_t n = cap == 0 ? 64 : cap;
    while (n < want) n *= 2;
    char *q = static_cast<char *>(qel_mem_reallocate(mctx, p, n));
    if (q == nullptr) return false;
    p = q;
    cap = n;
    return true;
  }
  bool push(qel_mem_t *mctx, char c) {
    if (len + 1 > cap && !reserve(mctx, len + 1)) return false;
    p[len++] = c;
    return true;
  }
  void release(qel_mem_t *mctx) {
    qel_mem_free(mctx, p);
    p = nullptr;
    len = cap = 0;
  }
};

struct source {
  source *below = nullptr;
  char *name = nullptr;
  std::FILE *fp = nullptr;
  bool close_fp = false;
  // Characters are read from [bufp, bufend): the caller's buffer, or a chunk
  // of the file refilled as it empties.
  const unsigned char *bufp = nullptr;
  const unsigned char *bufend = nullptr;
  unsigned char *chunk = nullptr;
  bytes pushback;
  bool eof = false;
  bool ioerror = false;
  unsigned long line = 1;
  unsigned long token_line = 1;
  unsigned int paren = 0;
  long braces = 0;
  bool last_was_eol = true;
  // State before the last token, for qel_lex_ungettoken.
  unsigned long saved_line = 1;
  unsigned long saved_token_line = 1;
  unsigned int saved_paren = 0;
  long saved_braces = 0;
  bool saved_last_was_eol = true;
  bool can_unget = false;
};

enum class comment { none, line, block };

constexpr std::size_t chunk_size = 65536;

// Character classes for the options and comment styles of the current call.
constexpr unsigned char cls_ends = 1;     // ends a word
constexpr unsigned char cls_comment = 2;  // may open a comment
constexpr unsigned char cls_escape = 4;   // backslash, when escapes are on

}  // namespace

struct qel_lex {
  unsigned int magic = QEL_LEX_MAGIC;
  qel_mem_t *mctx = nullptr;
  unsigned int comments = 0;
  char specials[256] = {};
  source *top = nullptr;
  unsigned int depth = 0;
  std::size_t max_text = max_token_size - 1;
  bytes text;   // the token's value
  bytes saved;  // every character the last token consumed
  std::size_t token_start = 0;  // where in `saved` the token itself begins
  unsigned char cls[256] = {};
  unsigned int cls_options = 0;
  bool cls_valid = false;
};

namespace {

bool valid(const qel_lex *l) { return QEL_MAGIC_VALID(l, QEL_LEX_MAGIC); }

constexpr int eof_char = -1;

// The slow half of get_char: pushback, refilling a file chunk, the end.
int get_char_slow(qel_lex *lex, source *s, qel_result_t *err) {
  if (s->pushback.len > 0) return (unsigned char)s->pushback.p[--s->pushback.len];
  if (s->eof) return eof_char;
  if (s->fp != nullptr) {
    std::size_t n = std::fread(s->chunk, 1, chunk_size, s->fp);
    if (n > 0) {
      s->bufp = s->chunk;
      s->bufend = s->chunk + n;
      return *s->bufp++;
    }
    if (std::ferror(s->fp)) {
      s->ioerror = true;
      *err = QEL_R_IOERROR;
    }
  }
  s->eof = true;
  return eof_char;
}

// Reads one character, or eof_char; *err is set on a read error or no memory.
inline int get_char(qel_lex *lex, source *s, qel_result_t *err) {
  int c;
  if (s->pushback.len == 0 && s->bufp < s->bufend) {
    c = *s->bufp++;
  } else {
    c = get_char_slow(lex, s, err);
    if (c == eof_char) return c;
  }
  if (c == '\n') s->line++;
  if (lex->saved.len < lex->saved.cap)
    lex->saved.p[lex->saved.len++] = (char)c;
  else if (!lex->saved.push(lex->mctx, (char)c))
    *err = QEL_R_NOMEMORY;
  return c;
}

void unget_char(qel_lex *lex, source *s, int c) {
  if (c == eof_char) return;
  // Room is there: the character came out of pushback or was just read, and
  // pushback only ever grows by what was read.
  if (!s->pushback.push(lex->mctx, (char)c)) return;
  if (c == '\n') s->line--;
  if (lex->saved.len > 0) lex->saved.len--;
}

// Does c open a comment? For '/', the next character decides (and is put back).
comment starts_comment(qel_lex *lex, source *s, int c, qel_result_t *err) {
  unsigned int k = lex->comments;
  if (c == '#' && (k & QEL_LEXCOMMENT_SHELL)) return comment::line;
  if (c == ';' && (k & QEL_LEXCOMMENT_DNSMASTERFILE)) return comment::line;
  if (c == '/' && (k & (QEL_LEXCOMMENT_C | QEL_LEXCOMMENT_CPLUSPLUS))) {
    int c2 = get_char(lex, s, err);
    if (c2 == '*' && (k & QEL_LEXCOMMENT_C)) return comment::block;
    if (c2 == '/' && (k & QEL_LEXCOMMENT_CPLUSPLUS)) return comment::line;
    unget_char(lex, s, c2);
  }
  return comment::none;
}

// Skip the rest of a comment whose opening was read; the new line that ends
// a line comment is left for the caller.
qel_result_t skip_comment(qel_lex *lex, source *s, comment kind) {
  qel_result_t err = QEL_R_SUCCESS;
  int prev = 0;
  for (;;) {
    int c = get_char(lex, s, &err);
    if (err != QEL_R_SUCCESS) return err;
    if (c == eof_char) return kind == comment::block ? QEL_R_UNEXPECTEDEND : QEL_R_SUCCESS;
    if (kind == comment::line && c == '\n') {
      unget_char(lex, s, c);
      return QEL_R_SUCCESS;
    }
    if (kind == comment::block && prev == '*' && c == '/') return QEL_R_SUCCESS;
    prev = c;
  }
}

void build_classes(qel_lex *lex, unsigned int options) {
  unsigned int key = options & (QEL_LEXOPT_DNSMULTILINE | QEL_LEXOPT_QSTRING | QEL_LEXOPT_ESCAPE |
                                QEL_LEXOPT_NONUL | QEL_LEXOPT_CSPACE);
  if (lex->cls_valid && lex->cls_options == key) return;
  auto cls = [lex](unsigned char c) -> unsigned char & { return lex->cls[c]; };
  for (int c = 0; c < 256; c++) lex->cls[c] = lex->specials[c] ? cls_ends : 0;
  for (int c : {' ', '\t', '\r', '\n'}) lex->cls[c] |= cls_ends;
  if (options & QEL_LEXOPT_DNSMULTILINE) cls('(') = cls(')') = cls_ends;
  if (options & QEL_LEXOPT_QSTRING) cls('"') |= cls_ends;
  if (options & QEL_LEXOPT_ESCAPE) cls('\\') |= cls_escape;
  if (options & QEL_LEXOPT_NONUL) cls(0) |= cls_ends;
  if (options & QEL_LEXOPT_CSPACE) {
    cls('\f') |= cls_ends;
    cls('\v') |= cls_ends;
  }
  unsigned int k = lex->comments;
  if (k & QEL_LEXCOMMENT_SHELL) cls('#') |= cls_comment;
  if (k & QEL_LEXCOMMENT_DNSMASTERFILE) cls(';') |= cls_comment;
  if (k & (QEL_LEXCOMMENT_C | QEL_LEXCOMMENT_CPLUSPLUS)) cls('/') |= cls_comment;
  lex->cls_options = key;
  lex->cls_valid = true;
}

qel_result_t finish_number(qel_lex *lex, unsigned int options, qel_token_t *token, bool *is_number) {
  lex->text.p[lex->text.len] = '\0';
  const char *t = lex->text.p;
  int base = (options & QEL_LEXOPT_CNUMBER) ? 0 : 10;
  char *end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(t, &end, base);
  if (end == t || *end != '\0') {
    *is_number = false;  // "0x", "09" in C style: a plain word
    return QEL_R_SUCCESS;
  }
  if (errno == ERANGE) return QEL_R_RANGE;
  *is_number = true;
  token->type = qel_tokentype_number;
  token->value.as_ulong = v;
  return QEL_R_SUCCESS;
}

}  // namespace

qel_result_t qel_lex_create(qel_mem_t *mctx, std::size_t max_token, qel_lex_t **lexp) {
  REQUIRE(mctx != nullptr && lexp != nullptr && *lexp == nullptr);
  qel_lex *lex = qel_mem_new<qel_lex>(mctx);
  if (lex == nullptr) return QEL_R_NOMEMORY;
  qel_mem_attach(mctx, &lex->mctx);
  if (!lex->text.reserve(lex->mctx, (max_token < 64 ? 64 : max_token) + 1)) {
    qel_lex_destroy(&lex);
    return QEL_R_NOMEMORY;
  }
  *lexp = lex;
  return QEL_R_SUCCESS;
}

void qel_lex_destroy(qel_lex_t **lexp) {
  REQUIRE(lexp != nullptr && valid(*lexp));
  qel_lex *lex = *lexp;
  *lexp = nullptr;
  while (lex->top != nullptr) (void)qel_lex_close(lex);
  lex->text.release(lex->mctx);
  lex->saved.release(lex->mctx);
  lex->magic = 0;
  qel_mem_t *mctx = lex->mctx;
  lex->mctx = nullptr;
  qel_mem_delete(mctx, lex);
  qel_mem_detach(&mctx);
}

unsigned int qel_lex_getcomments(const qel_lex_t *lex) {
  REQUIRE(valid(lex));
  return lex->comments;
}

void qel_lex_setcomments(qel_lex_t *lex, unsigned int comments) {
  REQUIRE(valid(lex));
  lex->comments = comments;
  lex->cls_valid = false;
}

void qel_lex_getspecials(const qel_lex_t *lex, qel_lexspecials_t specials) {
  REQUIRE(valid(lex));
  std::memcpy(specials, lex->specials, 256);
}

void qel_lex_setmaxtoken(qel_lex_t *lex, std::size_t length) {
  REQUIRE(valid(lex) && length > 0);
  lex->max_text = length;
}

void qel_lex_setspecials(qel_lex_t *lex, const qel_lexspecials_t specials) {
  REQUIRE(valid(lex));
  std::memcpy(lex->specials, specials, 256);
  lex->cls_valid = false;
}

static qel_result_t push_source(qel_lex *lex, const char *name, std::FILE *fp, bool close_fp,
                                qel_buffer_t *buffer) {
  source *s = qel_mem_new<source>(lex->mctx);
  if (s == nullptr) return QEL_R_NOMEMORY;
  s->name = qel_mem_strdup(lex->mctx, name);
  if (s->name == nullptr) {
    qel_mem_delete(lex->mctx, s);
    return QEL_R_NOMEMORY;
  }
  s->fp = fp;
  s->close_fp = close_fp;
  if (buffer != nullptr) {
    s->bufp = qel_buffer_current(buffer);
    s->bufend = qel_buffer_used(buffer);
  } else {
    s->chunk = static_cast<unsigned char *>(qel_mem_get(lex->mctx, chunk_size));
    if (s->chunk == nullptr) {
      qel_mem_free(lex->mctx, s->name);
      qel_mem_delete(lex->mctx, s);
      return QEL_R_NOMEMORY;
    }
  }
  // Room for the one or two characters a token looks ahead, so that giving
  // them back never needs memory.
  if (!s->pushback.reserve(lex->mctx, 16)) {
    if (s->chunk != nullptr) qel_mem_put(lex->mctx, s->chunk, chunk_size);
    qel_mem_free(lex->mctx, s->name);
    qel_mem_delete(lex->mctx, s);
    return QEL_R_NOMEMORY;
  }
  s->below = lex->top;
  lex->top = s;
  lex->depth++;
  return QEL_R_SUCCESS;
}

qel_result_t qel_lex_openfile(qel_lex_t *lex, const char *filename) {
  REQUIRE(valid(lex) && filename != nullptr);
  std::FILE *fp = std::fopen(filename, "r");
  if (fp == nullptr) return qel_result_fromerrno(errno);
  qel_result_t r = push_source(lex, filename, fp, true, nullptr);
  if (r != QEL_R_SUCCESS) std::fclose(fp);
  return r;
}

qel_result_t qel_lex_openstream(qel_lex_t *lex, std::FILE *stream) {
  REQUIRE(valid(lex) && stream != nullptr);
  char name[64];
  std::snprintf(name, sizeof(name), "stream-%p", (void *)stream);
  return push_source(lex, name, stream, false, nullptr);
}

qel_result_t qel_lex_openbuffer(qel_lex_t *lex, qel_buffer_t *buffer) {
  REQUIRE(valid(lex) && QEL_BUFFER_VALID(buffer));
  char name[64];
  std::snprintf(name, sizeof(name), "buffer-%p", (void *)buffer);
  return push_source(lex, name, nullptr, false, buffer);
}

qel_result_t qel_lex_close(qel_lex_t *lex) {
  REQUIRE(valid(lex));
  source *s = lex->top;
  if (s == nullptr) return QEL_R_NOMORE;
  lex->top = s->below;
  lex->depth--;
  if (s->close_fp) std::fclose(s->fp);
  if (s->chunk != nullptr) qel_mem_put(lex->mctx, s->chunk, chunk_size);
  s->pushback.release(lex->mctx);
  qel_mem_free(lex->mctx, s->name);
  qel_mem_delete(lex->mctx, s);
  return QEL_R_SUCCESS;
}

unsigned int qel_lex_depth(const qel_lex_t *lex) {
  REQUIRE(valid(lex));
  return lex->depth;
}

qel_result_t qel_lex_gettoken(qel_lex_t *lex, unsigned int options, qel_token_t *token) {
  REQUIRE(valid(lex) && token != nullptr);
  source *s = lex->top;
  if (s == nullptr) {
    if (options & QEL_LEXOPT_NOMORE) {
      token->type = qel_tokentype_nomore;
      return QEL_R_SUCCESS;
    }
    return QEL_R_NOMORE;
  }
  if (s->ioerror) return QEL_R_IOERROR;

  lex->saved.len = 0;
  lex->token_start = 0;
  s->saved_line = s->line;
  s->saved_token_line = s->token_line;
  s->saved_paren = s->paren;
  s->saved_braces = s->braces;
  s->saved_last_was_eol = s->last_was_eol;
  s->can_unget = true;
  lex->text.len = 0;

  build_classes(lex, options);
  const unsigned char *cls = lex->cls;
  enum { st_start, st_string, st_number, st_qstring } state = st_start;
  bool escaped = false;
  qel_result_t err = QEL_R_SUCCESS;

  auto append = [&](int c) -> bool {
    if (lex->text.len + 2 <= lex->text.cap && lex->text.len + 1 <= lex->max_text) {
      lex->text.p[lex->text.len++] = (char)c;
      return true;
    }
    if (lex->text.len + 1 > lex->max_text) {
      err = QEL_R_NOSPACE;
      return false;
    }
    if (!lex->text.reserve(lex->mctx, lex->text.len + 2)) {
      err = QEL_R_NOMEMORY;
      return false;
    }
    lex->text.p[lex->text.len++] = (char)c;
    return true;
  };
  // Does c end the word being read: white space, a special, a comment? The
  // caller gives c back, so a comment is read again from its start.
  auto ends_word = [&](int c) -> bool {
    if (c == eof_char || (cls[c] & cls_ends)) return true;
    if (!(cls[c] & cls_comment) || (c == '/' && (options & QEL_LEXOPT_WORDSLASH))) return false;
    comment kind = starts_comment(lex, s, c, &err);
    if (kind != comment::none && c == '/') unget_char(lex, s, kind == comment::block ? '*' : '/');
    return kind != comment::none;
  };
  auto text_token = [&](qel_tokentype_t type) {
    lex->text.p[lex->text.len] = '\0';
    token->type = type;
    token->value.as_textregion.base = lex->text.p;
    token->value.as_textregion.length = (unsigned int)lex->text.len;
  };

  for (;;) {
    unsigned long line_before = s->line;
    int c = get_char(lex, s, &err);
    if (err != QEL_R_SUCCESS) return err;

    switch (state) {
      case st_start: {
        if (c == eof_char) {
          s->token_line = s->line;
          if (s->paren > 0) {
            s->paren = 0;
            return QEL_R_UNBALANCED;
          }
          if (options & QEL_LEXOPT_EOF) {
            token->type = qel_tokentype_eof;
            return QEL_R_SUCCESS;
          }
          return QEL_R_EOF;
        }
        if (c == 0 && (options & QEL_LEXOPT_NONUL)) {
          s->token_line = line_before;
          return QEL_R_BADINPUT;
        }
        comment kind = (cls[c] & cls_comment) ? starts_comment(lex, s, c, &err) : comment::none;
        if (err != QEL_R_SUCCESS) return err;
        if (kind != comment::none) {
          qel_result_t r = skip_comment(lex, s, kind);
          if (r != QEL_R_SUCCESS) {
            s->token_line = line_before;  // where the comment opened
            return r;
          }
          continue;
        }
        if (c == '\n') {
          if (s->paren > 0 && (options & QEL_LEXOPT_DNSMULTILINE)) continue;
          s->last_was_eol = true;
          if (options & QEL_LEXOPT_EOL) {
            s->token_line = line_before;
            lex->token_start = lex->saved.len - 1;
            token->type = qel_tokentype_eol;
            return QEL_R_SUCCESS;
          }
          continue;
        }
        if ((c == '\f' || c == '\v') && (options & QEL_LEXOPT_CSPACE)) continue;
        if (c == ' ' || c == '\t' || c == '\r') {
          if (s->last_was_eol && (options & QEL_LEXOPT_INITIALWS) && c != '\r') {
            s->last_was_eol = false;
            s->token_line = line_before;
            token->type = qel_tokentype_initialws;
            return QEL_R_SUCCESS;
          }
          continue;
        }
        s->last_was_eol = false;
        s->token_line = line_before;
        lex->token_start = lex->saved.len > 0 ? lex->saved.len - 1 : 0;
        if ((options & QEL_LEXOPT_DNSMULTILINE) && (c == '(' || c == ')')) {
          if (c == '(') {
            s->paren++;
          } else if (s->paren == 0) {
            return QEL_R_UNBALANCED;
          } else {
            s->paren--;
          }
          continue;
        }
        if (c == '"' && (options & QEL_LEXOPT_QSTRING)) {
          state = st_qstring;
          continue;
        }
        if (lex->specials[(unsigned char)c]) {
          if (c == '{') s->braces++;
          if (c == '}') s->braces--;
          token->type = qel_tokentype_special;
          token->value.as_char = (char)c;
          return QEL_R_SUCCESS;
        }
        if (!append(c)) return err;
        if (c == '\\' && (options & QEL_LEXOPT_ESCAPE)) {
          escaped = true;
          state = st_string;
        } else if ((options & QEL_LEXOPT_NUMBER) && c >= '0' && c <= '9') {
          state = st_number;
        } else {
          state = st_string;
        }
        continue;
      }

      case st_number: {
        bool cnum = (options & QEL_LEXOPT_CNUMBER) != 0;
        bool digit = (c >= '0' && c <= '9') ||
                     (cnum && c > 0 && std::strchr("abcdefABCDEFxX", c) != nullptr);
        if (digit) {
          if (!append(c)) return err;
          continue;
        }
        bool at_end = ends_word(c);
        if (err != QEL_R_SUCCESS) return err;
        if (at_end) {
          unget_char(lex, s, c);
          bool is_number = false;
          qel_result_t r = finish_number(lex, options, token, &is_number);
          if (r != QEL_R_SUCCESS) return r;
          if (!is_number) text_token(qel_tokentype_string);
          return QEL_R_SUCCESS;
        }
        state = st_string;  // digits followed by other text: a word
        [[fallthrough]];
      }

      case st_string: {
        if (escaped) {
          if (c == eof_char) return QEL_R_UNEXPECTEDEND;
          escaped = false;
          if (!append(c)) return err;
          continue;
        }
        bool at_end = ends_word(c);
        if (err != QEL_R_SUCCESS) return err;
        if (at_end) {
          unget_char(lex, s, c);
          text_token(qel_tokentype_string);
          return QEL_R_SUCCESS;
        }
        if (cls[c] & cls_escape) escaped = true;
        if (!append(c)) return err;
        continue;
      }

      case st_qstring: {
        if (c == eof_char) return QEL_R_UNBALANCEDQUOTES;
        if (c == 0 && (options & QEL_LEXOPT_NONUL)) {
          s->token_line = s->line;
          return QEL_R_BADINPUT;
        }
        if (c == '\n' && !escaped && !(options & QEL_LEXOPT_QSTRINGMULTILINE)) {
          unget_char(lex, s, c);
          return QEL_R_UNBALANCEDQUOTES;
        }
        if (options & QEL_LEXOPT_QSTRINGUNESCAPE) {
          if (!escaped && c == '\\') {
            escaped = true;
            continue;
          }
          if (!escaped && c == '"') {
            text_token(qel_tokentype_qstring);
            return QEL_R_SUCCESS;
          }
          escaped = false;
          if (!append(c)) return err;
          continue;
        }
        if (c == '"') {
          if (escaped) {
            lex->text.p[lex->text.len - 1] = '"';  // \" is a quote
            escaped = false;
            continue;
          }
          text_token(qel_tokentype_qstring);
          return QEL_R_SUCCESS;
        }
        escaped = c == '\\' && !escaped;
        if (!append(c)) return err;
        continue;
      }
    }
  }
}

qel_result_t qel_lex_getmastertoken(qel_lex_t *lex, qel_token_t *token, qel_tokentype_t expect, bool eol) {
  unsigned int options = QEL_LEXOPT_EOL | QEL_LEXOPT_EOF | QEL_LEXOPT_DNSMULTILINE | QEL_LEXOPT_ESCAPE;
  if (expect == qel_tokentype_qstring) options |= QEL_LEXOPT_QSTRING;
  if (expect == qel_tokentype_number) options |= QEL_LEXOPT_NUMBER;
  qel_result_t r = qel_lex_gettoken(lex, options, token);
  if (r != QEL_R_SUCCESS) return r;
  if (token->type == qel_tokentype_eol || token->type == qel_tokentype_eof) {
    if (eol) return QEL_R_SUCCESS;
    qel_lex_ungettoken(lex, token);
    return QEL_R_UNEXPECTEDEND;
  }
  if (expect == qel_tokentype_number && token->type != qel_tokentype_number) {
    qel_lex_ungettoken(lex, token);
    return QEL_R_BADNUMBER;
  }
  if (expect == qel_tokentype_qstring && token->type == qel_tokentype_string) token->type = qel_tokentype_qstring;
  return QEL_R_SUCCESS;
}

void qel_lex_ungettoken(qel_lex_t *lex, qel_token_t *token) {
  REQUIRE(valid(lex) && token != nullptr);
  source *s = lex->top;
  REQUIRE(s != nullptr && s->can_unget);
  for (std::size_t i = lex->saved.len; i > 0; i--) {
    // Pushback never needs more room than the characters it gives back.
    RUNTIME_CHECK(s->pushback.push(lex->mctx, lex->saved.p[i - 1]));
  }
  s->line = s->saved_line;
  s->token_line = s->saved_token_line;
  s->paren = s->saved_paren;
  s->braces = s->saved_braces;
  s->last_was_eol = s->saved_last_was_eol;
  s->can_unget = false;
}

void qel_lex_getlasttokentext(qel_lex_t *lex, qel_token_t *token, qel_region_t *r) {
  REQUIRE(valid(lex) && r != nullptr);
  std::size_t start = lex->token_start <= lex->saved.len ? lex->token_start : lex->saved.len;
  r->base = reinterpret_cast<unsigned char *>(lex->saved.p) + start;
  r->length = (unsigned int)(lex->saved.len - start);
}

const char *qel_lex_getsourcename(const qel_lex_t *lex) {
  REQUIRE(valid(lex));
  return lex->top != nullptr ? lex->top->name : nullptr;
}

unsigned long qel_lex_getsourceline(const qel_lex_t *lex) {
  REQUIRE(valid(lex));
  return lex->top != nullptr ? lex->top->token_line : 0;
}

qel_result_t qel_lex_setsourcename(qel_lex_t *lex, const char *name) {
  REQUIRE(valid(lex) && name != nullptr);
  if (lex->top == nullptr) return QEL_R_NOTFOUND;
  char *n = qel_mem_strdup(lex->mctx, name);
  if (n == nullptr) return QEL_R_NOMEMORY;
  qel_mem_free(lex->mctx, lex->top->name);
  lex->top->name = n;
  return QEL_R_SUCCESS;
}

qel_result_t qel_lex_setsourceline(qel_lex_t *lex, unsigned long line) {
  REQUIRE(valid(lex));
  if (lex->top == nullptr) return QEL_R_NOTFOUND;
  lex->top->line = line;
  lex->top->token_line = line;
  return QEL_R_SUCCESS;
}

bool qel_lex_isfile(const qel_lex_t *lex) {
  REQUIRE(valid(lex));
  return lex->top != nullptr && lex->top->fp != nullptr;
}

bool qel_lex_inparen(const qel_lex_t *lex) {
  REQUIRE(valid(lex));
  return lex->top != nullptr && lex->top->paren > 0;
}

long qel_lex_bracedepth(const qel_lex_t *lex) {
  REQUIRE(valid(lex));
  return lex->top != nullptr ? lex->top->braces : 0;
}

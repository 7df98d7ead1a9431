// The presentation-text tokenizer of the library: master files and record
// data strings. It works over bytes in memory; tokens point into them, with
// escapes left in place (names and strings decode their own escapes).
// Parentheses continue a record across lines; ";" starts a comment.
#pragma once

#include <dns/result.h>

#include <cstring>

#include "rdata_p.h"

namespace dns_rd {

// Characters that end a word or stop a quoted string's scan (a backslash
// stops both, for the escape it starts).
struct lexclasses {
  static constexpr unsigned char in_word = 1, in_quotes = 2;
  unsigned char c[256];
  constexpr lexclasses() : c() {
    for (unsigned char w : {' ', '\t', '\r', '\n', ';', '(', ')', '"', '\\'}) c[w] |= in_word;
    for (unsigned char q : {'"', '\\', '\n'}) c[q] |= in_quotes;
  }
};
inline constexpr lexclasses lexclasses_{};

class lexer final : public textsrc {
 public:
  // Text that begins at `line` of its file (a part of it parsed on its own).
  lexer(const char *base, unsigned int length, unsigned long line = 1)
      : p_(base), end_(base + length), line_(line), save_line_(line) {}

  qel_result_t next(token *t) override {
    save_p_ = p_;
    save_line_ = line_;
    save_paren_ = paren_;
    save_eol_ = last_eol_;
    if (replay_) {
      // The token given back is read again as it was, without a second scan.
      replay_ = false;
      *t = last_;
      p_ = after_p_;
      line_ = after_line_;
      paren_ = after_paren_;
      last_eol_ = after_eol_;
      return QEL_R_SUCCESS;
    }
    qel_result_t r = scan(t);
    last_eol_ = r == QEL_R_SUCCESS && (t->type == tok::eol || t->type == tok::eof);
    have_last_ = r == QEL_R_SUCCESS;
    last_ = *t;
    return r;
  }

  // Did the last token end the record (so nothing is left to skip)?
  bool last_eol() const { return last_eol_; }
  const char *pos() const { return p_; }  // where the next token is looked for

 private:
  qel_result_t scan(token *t) {
    for (;;) {
      if (p_ >= end_) {
        if (paren_ > 0) return QEL_R_UNBALANCED;
        t->type = tok::eof;
        t->base = p_;
        t->length = 0;
        return QEL_R_SUCCESS;
      }
      char c = *p_;
      if (c == ' ' || c == '\t' || c == '\r') {
        p_++;
        continue;
      }
      if (c == ';') {
        const void *nl = std::memchr(p_, '\n', (std::size_t)(end_ - p_));
        p_ = nl != nullptr ? static_cast<const char *>(nl) : end_;
        continue;
      }
      if (c == '\n') {
        p_++;
        line_++;
        if (paren_ > 0) continue;
        t->type = tok::eol;
        t->base = p_ - 1;
        t->length = 0;
        return QEL_R_SUCCESS;
      }
      if (c == '(') {
        p_++;
        paren_++;
        continue;
      }
      if (c == ')') {
        p_++;
        if (--paren_ < 0) {
          paren_ = 0;
          return QEL_R_UNBALANCED;
        }
        continue;
      }
      if (c == '"') {
        const char *s = ++p_;
        for (;;) {
          while (p_ < end_ && (lexclasses_.c[(unsigned char)*p_] & lexclasses::in_quotes) == 0) p_++;
          if (p_ >= end_ || *p_ == '"') break;
          if (*p_ == '\\' && p_ + 1 < end_) p_++;
          if (*p_ == '\n') line_++;
          p_++;
        }
        if (p_ >= end_) return QEL_R_UNBALANCEDQUOTES;
        t->type = tok::qstring;
        t->base = s;
        t->length = (unsigned int)(p_ - s);
        p_++;
        return QEL_R_SUCCESS;
      }
      const char *s = p_;
      for (;;) {
        while (p_ < end_ && (lexclasses_.c[(unsigned char)*p_] & lexclasses::in_word) == 0) p_++;
        if (p_ >= end_ || *p_ != '\\') break;
        p_ += (p_ + 1 < end_) ? 2 : 1;  // an escape: the next character is the word's
      }
      t->type = tok::string;
      t->base = s;
      t->length = (unsigned int)(p_ - s);
      return QEL_R_SUCCESS;
    }
  }


 public:
  void unget() override {
    if (have_last_ && !replay_) {
      // Still right after the token: where the replay goes on from.
      after_p_ = p_;
      after_line_ = line_;
      after_paren_ = paren_;
      after_eol_ = last_eol_;
      replay_ = true;
    }
    p_ = save_p_;
    line_ = save_line_;
    paren_ = save_paren_;
    last_eol_ = save_eol_;
  }

  // At the start of a line: does it begin with blank space (the previous owner)?
  bool blank_start() const { return p_ < end_ && (*p_ == ' ' || *p_ == '\t'); }
  bool at_end() const { return p_ >= end_; }
  unsigned long line() const { return line_; }
  int paren() const { return paren_; }
  // Skip the rest of a bad record (to the end of line outside parentheses).
  void skip_line() {
    replay_ = have_last_ = false;
    while (p_ < end_) {
      char c = *p_++;
      if (c == '\n') {
        line_++;
        if (paren_ <= 0) break;
      } else if (c == '(') {
        paren_++;
      } else if (c == ')') {
        if (paren_ > 0) paren_--;
      } else if (c == ';') {
        while (p_ < end_ && *p_ != '\n') p_++;
      } else if (c == '"') {
        while (p_ < end_ && *p_ != '"') {
          if (*p_ == '\\' && p_ + 1 < end_) p_++;
          if (*p_ == '\n') line_++;
          p_++;
        }
        if (p_ < end_) p_++;
      }
    }
    paren_ = 0;
    last_eol_ = true;
  }

 private:
  const char *p_;
  const char *end_;
  unsigned long line_ = 1;
  int paren_ = 0;
  const char *save_p_ = nullptr;
  unsigned long save_line_ = 1;
  int save_paren_ = 0;
  bool last_eol_ = true;
  bool save_eol_ = true;
  // The last token read (while nothing else moved the lexer since) and,
  // once it is given back, the state after it.
  bool have_last_ = false;
  bool replay_ = false;
  token last_{};
  const char *after_p_ = nullptr;
  unsigned long after_line_ = 1;
  int after_paren_ = 0;
  bool after_eol_ = true;
};

}  // namespace dns_rd

// The pre-scan of a master file: where its parse may be cut. It follows the
// tokenizer's rules for comments, escapes, quoted strings and parentheses
// (rdata/textlex.h) byte for byte, lines counted as it counts them, so that
// a parse started at a cut sees what a parse from the start sees there.
#include <cstring>

#include "master_p.h"

namespace {

// The bytes that end a run of plain text for the scan.
struct specials {
  bool is[256] = {};
  constexpr specials() {
    is[(unsigned char)'\n'] = is[(unsigned char)'\\'] = is[(unsigned char)';'] = true;
    is[(unsigned char)'"'] = is[(unsigned char)'('] = is[(unsigned char)')'] = true;
  }
};
constexpr specials kSpecial;

// A line that begins with this names its owner (no blank, comment,
// directive, parenthesis, quote or escape).
bool owner_start(unsigned char c) {
  switch (c) {
    case ' ': case '\t': case '\r': case '\n': case ';': case '(': case ')': case '"': case '$': case '\\':
      return false;
    default:
      return true;
  }
}

}  // namespace

std::size_t dns__master_nextcut(const char *data, std::size_t len, dns__master_cutter *s, std::size_t want,
                                bool early, bool *directive) {
  const std::size_t start = s->pos;
  std::size_t p = start;
  unsigned long line = s->line;
  bool dir = false;
  while (p < len) {
    // p is at a line start, outside parentheses and quoted strings.
    const unsigned char first = (unsigned char)data[p];
    if (p > start && owner_start(first) && ((early && dir) || p - start >= want)) break;
    if (first == '$') dir = true;
    // On to the next newline outside parentheses.
    int paren = 0;
    while (p < len) {
      while (p < len && !kSpecial.is[(unsigned char)data[p]]) p++;
      if (p >= len) break;
      const char c = data[p];
      if (c == '\n') {
        p++;
        line++;
        if (paren == 0) break;
      } else if (c == '\\') {
        // Escapes the next byte, a newline too (which then ends no line).
        p += p + 1 < len ? 2 : 1;
      } else if (c == ';') {
        const void *nl = std::memchr(data + p, '\n', len - p);
        p = nl != nullptr ? (std::size_t)((const char *)nl - data) : len;
      } else if (c == '(') {
        paren++;
        p++;
      } else if (c == ')') {
        if (--paren < 0) paren = 0;  // an error for the parse, which stops there
        p++;
      } else {  // a quoted string, to its closing quote
        p++;
        while (p < len && data[p] != '"') {
          if (data[p] == '\\' && p + 1 < len) p++;
          if (data[p] == '\n') line++;
          p++;
        }
        if (p < len) p++;
      }
    }
  }
  s->pos = p;
  s->line = line;
  *directive = dir;
  return p;
}

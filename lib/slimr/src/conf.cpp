// The resolver file parser. The file may be anything a user points -C at: lines that are
// too long, hold NUL bytes or carry values that do not parse are skipped, names that could
// not be written safely into configuration text are skipped, and the record's limits hold.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <slimr/net.h>

#include "slimr_p.h"

// Reading stops after this much: a resolver file is a few hundred bytes, and -C can name
// a device that never ends.
static constexpr size_t kMaxFile = 1024 * 1024;
// Counts the keyword too, so a line supplies at most 31 arguments; anything after them is ignored.
static constexpr int kMaxTokens = 32;

// Overwrites the text pointers without freeing them, so they must have been released before, as
// slimr_conf_clear does.
void slimr_conf_reset(slimr_conf_t *conf) {
  std::memset(conf, 0, sizeof(*conf));
  conf->ndots = SLIMR_CONFDEFNDOTS;
  conf->timeout = SLIMR_CONFDEFTIMEOUT;
  conf->attempts = SLIMR_CONFDEFATTEMPTS;
}

namespace {

// Recomputes the block size from the text, which matches what dup_text allocated only while the
// stored text keeps its length. Nulling the pointer makes a second call harmless.
void free_text(slimr_context_t *ctx, char **text) {
  if (*text != nullptr) {
    slimr_context_freemem(ctx, *text, std::strlen(*text) + 1);
    *text = nullptr;
  }
}

char *dup_text(slimr_context_t *ctx, const char *text) {
  size_t n = std::strlen(text) + 1;
  auto *p = static_cast<char *>(slimr_context_allocmem(ctx, n));
  if (p != nullptr) {
    std::memcpy(p, text, n);
  }
  return p;
}

// Frees only the entries below searchcount, so the count must cover exactly the entries that hold
// a text.
void clear_search(slimr_context_t *ctx, slimr_conf_t *conf) {
  for (uint8_t i = 0; i < conf->searchcount; i++) {
    free_text(ctx, &conf->search[i]);
  }
  conf->searchcount = 0;
}

// Only names that are plainly host names: they end up quoted in configuration text.
bool name_ok(const char *name) {
  size_t len = std::strlen(name);
  if (len == 0 || len > SLIMR_CONFMAXNAME) {
    return false;
  }
  if (len == 1 && name[0] == '.') {
    return true;
  }
  char prev = '.';  // refuses a leading dot and empty labels
  for (size_t i = 0; i < len; i++) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok || (c == '.' && prev == '.')) {
      return false;
    }
    prev = c;
  }
  return true;
}

// Tries IPv4, then IPv6. Clearing the whole record first leaves the link null and the unused
// address bytes zero.
bool parse_addr(const char *text, slimr_addr_t *addr) {
  std::memset(addr, 0, sizeof(*addr));
  if (std::strchr(text, '%') != nullptr) {
    return false;  // a scoped IPv6 address: the protocol address has no scope
  }
  if (slimr_net_pton(AF_INET, text, addr->address) == 1) {
    addr->family = SLIMR_ADDRTYPE_V4;
    addr->length = 4;
    return true;
  }
  if (slimr_net_pton(AF_INET6, text, addr->address) == 1) {
    addr->family = SLIMR_ADDRTYPE_V6;
    addr->length = 16;
    return true;
  }
  return false;
}

// A decimal number of at most 9 digits; larger values are cut to max.
bool parse_number(const char *text, unsigned int max, unsigned int *value) {
  size_t len = std::strlen(text);
  // Nine digits reach at most 999999999, which fits 32 bits, so the loop cannot overflow.
  if (len == 0 || len > 9) {
    return false;
  }
  unsigned int v = 0;
  for (size_t i = 0; i < len; i++) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    v = v * 10 + static_cast<unsigned int>(text[i] - '0');
  }
  *value = v > max ? max : v;
  return true;
}

// Sets the leading bits, a byte at a time. For IPv4 and 20 bits it takes 8, 8 and 4: 0xff00 >> 4
// is 0xff0, whose low byte is 0xf0, giving 255.255.240.0. Zero bits leave an all-zero mask.
void prefix_mask(slimr_addr_t *mask, uint32_t family, unsigned int bits) {
  std::memset(mask, 0, sizeof(*mask));
  mask->family = family;
  mask->length = family == SLIMR_ADDRTYPE_V4 ? 4 : 16;
  for (unsigned int i = 0; i < mask->length && bits > 0; i++) {
    unsigned int take = bits >= 8 ? 8 : bits;
    mask->address[i] = static_cast<unsigned char>(0xff00U >> take);
    bits -= take;
  }
}

// Splits the token in place at the slash, so text is altered even when the pair is refused. The
// caller should use pair only after true.
bool parse_sortpair(char *text, slimr_sortlist_t *pair) {
  char *slash = std::strchr(text, '/');
  if (slash != nullptr) {
    *slash = '\0';
  }
  if (!parse_addr(text, &pair->addr)) {
    return false;
  }
  const uint32_t family = pair->addr.family;
  const unsigned int maxbits = family == SLIMR_ADDRTYPE_V4 ? 32 : 128;
  if (slash == nullptr) {
    // Without a mask, an IPv6 address gets all 128 bits and so matches only itself.
    unsigned int bits = 128;
    if (family == SLIMR_ADDRTYPE_V4) {
      // The natural mask of the address's class.
      unsigned char first = pair->addr.address[0];
      bits = first < 128 ? 8 : first < 192 ? 16 : first < 224 ? 24 : 32;
    }
    prefix_mask(&pair->mask, family, bits);
    return true;
  }
  const char *masktext = slash + 1;
  if (std::strpbrk(masktext, ".:") != nullptr) {
    return parse_addr(masktext, &pair->mask) && pair->mask.family == family;
  }
  unsigned int bits = 0;
  // The limit of 1000 lies above maxbits on purpose of the range test: with a limit of 32, "/40"
  // would be cut to 32 and accepted, while here it stays 40 and is refused.
  if (!parse_number(masktext, 1000, &bits) || bits > maxbits) {
    return false;
  }
  prefix_mask(&pair->mask, family, bits);
  return true;
}

// Handles each option on its own. A later valid one replaces an earlier one, and a malformed one
// leaves the current value.
void parse_options(slimr_conf_t *conf, char **tok, int ntok) {
  for (int i = 1; i < ntok; i++) {
    unsigned int v = 0;
    if (std::strncmp(tok[i], "ndots:", 6) == 0) {
      if (parse_number(tok[i] + 6, SLIMR_CONFMAXNDOTS, &v)) {
        conf->ndots = static_cast<uint8_t>(v);
      }
    } else if (std::strncmp(tok[i], "timeout:", 8) == 0) {
      if (parse_number(tok[i] + 8, SLIMR_CONFMAXTIMEOUT, &v)) {
        // Zero is raised to 1 and large values are cut: "timeout:0" gives 1, "timeout:99" gives
        // 30. By contrast, ndots may be 0.
        conf->timeout = static_cast<uint8_t>(v == 0 ? 1 : v);
      }
    } else if (std::strncmp(tok[i], "attempts:", 9) == 0) {
      if (parse_number(tok[i] + 9, SLIMR_CONFMAXATTEMPTS, &v)) {
        conf->attempts = static_cast<uint8_t>(v == 0 ? 1 : v);
      }
    }
  }
}

// Splits the line in place and applies it to the record. The tokens point into the caller's line
// buffer, which is reused, so names that are kept must be copied. Bad content still returns
// success; only a failed allocation is an error.
slimr_result_t parse_line(slimr_context_t *ctx, slimr_conf_t *conf, char *line) {
  char *tok[kMaxTokens];
  int ntok = 0;
  for (char *p = line; *p != '\0' && ntok < kMaxTokens;) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\f' || *p == '\v') {
      p++;
    }
    if (*p == '\0' || *p == '#' || *p == ';') {
      break;  // end of line, or a comment
    }
    tok[ntok++] = p;
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\f' && *p != '\v') {
      p++;
    }
    // Steps on only over a blank. At the end of the line p must stay on the NUL, or the loop would
    // read past it.
    if (*p != '\0') {
      *p++ = '\0';
    }
  }
  if (ntok < 2) {
    return SLIMR_R_SUCCESS;  // empty, comment, or a keyword without value
  }

  const char *kw = tok[0];
  if (std::strcmp(kw, "nameserver") == 0 || std::strcmp(kw, "slimrserver") == 0) {
    bool ns = kw[0] == 'n';
    uint8_t &count = ns ? conf->nscount : conf->slimrcount;
    slimr_addr_t *list = ns ? conf->nameservers : conf->slimrservers;
    unsigned int max = ns ? SLIMR_CONFMAXNAMESERVERS : SLIMR_CONFMAXSLIMRSERVERS;
    slimr_addr_t addr;
    // Parsing into a local keeps a refused address out of the list. Once the list is full, further
    // addresses are ignored and the first ones stay.
    if (count < max && parse_addr(tok[1], &addr)) {
      list[count++] = addr;
    }
  } else if (std::strcmp(kw, "domain") == 0) {
    if (name_ok(tok[1])) {
      // Copies before freeing, so a failed allocation does not leave the record without its old
      // name.
      char *copy = dup_text(ctx, tok[1]);
      if (copy == nullptr) {
        return SLIMR_R_NOMEMORY;
      }
      free_text(ctx, &conf->domainname);
      clear_search(ctx, conf);
      conf->domainname = copy;
    }
  } else if (std::strcmp(kw, "search") == 0) {
    const char *names[SLIMR_CONFMAXSEARCH];
    int n = 0;
    for (int i = 1; i < ntok && n < SLIMR_CONFMAXSEARCH; i++) {
      if (name_ok(tok[i])) {
        names[n++] = tok[i];
      }
    }
    // A search line without any usable name leaves the earlier domain or search list in force.
    if (n > 0) {
      free_text(ctx, &conf->domainname);
      clear_search(ctx, conf);
      for (int i = 0; i < n; i++) {
        conf->search[i] = dup_text(ctx, names[i]);
        if (conf->search[i] == nullptr) {
          return SLIMR_R_NOMEMORY;
        }
        // Raised after each successful copy, so that after a later failure clear_search frees
        // exactly the copies made.
        conf->searchcount = static_cast<uint8_t>(i + 1);
      }
    }
  } else if (std::strcmp(kw, "sortlist") == 0) {
    // The count carries over between lines, so several sortlist lines add up, whereas a new search
    // line replaces the old list.
    for (int i = 1; i < ntok && conf->sortlistcount < SLIMR_CONFMAXSORTLIST; i++) {
      slimr_sortlist_t pair;
      if (parse_sortpair(tok[i], &pair)) {
        conf->sortlist[conf->sortlistcount++] = pair;
      }
    }
  } else if (std::strcmp(kw, "options") == 0) {
    parse_options(conf, tok, ntok);
  }
  return SLIMR_R_SUCCESS;
}

// Assembles lines from chunks. The line buffer, its length and the skip flag live outside the read
// loop because a line may span two chunks.
slimr_result_t parse_fd(slimr_context_t *ctx, int fd) {
  slimr_conf_t *conf = &ctx->conf;
  char chunk[4096];
  char line[SLIMR_CONFMAXLINELEN + 1];
  size_t linelen = 0;
  bool skip = false;  // the line is too long or holds a NUL byte
  size_t total = 0;

  for (;;) {
    ssize_t n = 0;
    // At the limit n stays 0 and the code below behaves as at the end of the file.
    if (total < kMaxFile) {
      n = read(fd, chunk, sizeof(chunk));
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return SLIMR_R_IOERROR;
      }
    }
    if (n == 0) {
      // The last line may lack its newline.
      if (!skip && linelen > 0) {
        line[linelen] = '\0';
        return parse_line(ctx, conf, line);
      }
      return SLIMR_R_SUCCESS;
    }
    total += static_cast<size_t>(n);
    for (ssize_t i = 0; i < n; i++) {
      char c = chunk[i];
      if (c != '\n') {
        // A line of exactly 1024 characters still fits; the next character marks it for skipping,
        // and the rest is discarded up to the newline.
        if (c == '\0' || linelen == SLIMR_CONFMAXLINELEN) {
          skip = true;
        } else if (!skip) {
          line[linelen++] = c;
        }
        continue;
      }
      if (!skip) {
        line[linelen] = '\0';
        slimr_result_t r = parse_line(ctx, conf, line);
        if (r != SLIMR_R_SUCCESS) {
          return r;
        }
      }
      // Also runs for a skipped line, so the one after it starts fresh.
      linelen = 0;
      skip = false;
    }
  }
}

}  // namespace

slimr_result_t slimr_conf_parse(slimr_context_t *ctx, const char *path) {
  REQUIRE(SLIMR_CONTEXT_VALID(ctx));
  REQUIRE(path != nullptr);
  // Clearing before the open means that a missing file also leaves the defaults, not the previous
  // contents.
  slimr_conf_clear(ctx);

  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return errno == ENOENT || errno == ENOTDIR ? SLIMR_R_NOTFOUND : SLIMR_R_IOERROR;
  }
  slimr_result_t r = parse_fd(ctx, fd);
  close(fd);
  // A read or allocation error can come after some lines were already stored; this drops the
  // partial record.
  if (r != SLIMR_R_SUCCESS) {
    slimr_conf_clear(ctx);
  }
  return r;
}

// Returns the record inside the context, not a copy. The next parse or clear changes it in place
// and frees its texts, so pointers to them must not be kept.
slimr_conf_t *slimr_conf_get(slimr_context_t *ctx) {
  REQUIRE(SLIMR_CONTEXT_VALID(ctx));
  return &ctx->conf;
}

void slimr_conf_clear(slimr_context_t *ctx) {
  REQUIRE(SLIMR_CONTEXT_VALID(ctx));
  // The texts go first, because the reset zeroes the pointers and the count needed to free them.
  free_text(ctx, &ctx->conf.domainname);
  clear_search(ctx, &ctx->conf);
  slimr_conf_reset(&ctx->conf);
}

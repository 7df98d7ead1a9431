// The parser: tokens, errors, blocks, tuples, includes and the entry points.
#include "cfg_p.h"
#include "log_p.h"

#include <cfg/log.h>
#include <qel/assertions.h>
#include <qel/thread_annotations.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <unordered_map>

// Turns a file or buffer into a tree of typed objects by recursive descent. cfg_parse_file and
// cfg_parse_buffer reset the parser, create a tree and open a source; parse_run then calls the
// parse function of the type, which works down through blocks, clauses and tuples. The current
// token lives in the parser and can be given back once. Errors are logged and counted where they
// occur, and a count above zero makes the whole run fail at the end. That state belongs to one
// run, so runs on the same parser must not overlap.
cfg_tree *cfg_tree_create(qel_mem_t *mctx);
void cfg_tree_detach(cfg_tree **treep);

// Tokens ------------------------------------------------------------------------

static qel_result_t lexer_fatal(cfg_parser_t *pctx, unsigned int line, const char *msg) {
  // The error report prints tokline, so it is set first. Type and text are cleared so that no
  // stale token is left for later code to look at.
  pctx->tokline = line;
  pctx->toktype = cfg_tok_eof;
  pctx->toktext.clear();
  cfg_parser_error(pctx, "%s", msg);
  // From now on cfg_gettoken fails at once, and parse_mapbody gives up instead of skipping to the
  // next clause.
  pctx->fatal = true;
  return QEL_R_FAILURE;
}

// The configuration's forms of the shared lexer: words, quoted strings whose
// backslash takes the next character as it is, the specials { } ; ! and
// C, C++ and shell comments between tokens.
constexpr unsigned int kLexOptions = QEL_LEXOPT_EOF | QEL_LEXOPT_QSTRING | QEL_LEXOPT_QSTRINGMULTILINE |
                                     QEL_LEXOPT_QSTRINGUNESCAPE | QEL_LEXOPT_NONUL | QEL_LEXOPT_CSPACE |
                                     QEL_LEXOPT_WORDSLASH;

static void lex_setup(qel_lex_t *lex) {
  qel_lexspecials_t specials = {};
  for (char c : {'{', '}', ';', '!'}) specials[(unsigned char)c] = 1;
  qel_lex_setspecials(lex, specials);
  qel_lex_setcomments(lex, QEL_LEXCOMMENT_C | QEL_LEXCOMMENT_CPLUSPLUS | QEL_LEXCOMMENT_SHELL);
  qel_lex_setmaxtoken(lex, CFG_MAXTOKEN);
}

// Reads one token and copies it into the parser, so that the text stays put until the next read.
// Input errors are reported here and end the run.
static qel_result_t lex(cfg_parser_t *pctx) {
  qel_token_t tok;
  qel_result_t result = qel_lex_gettoken(pctx->lex, kLexOptions, &tok);
  auto line = (unsigned int)qel_lex_getsourceline(pctx->lex);
  switch (result) {
    case QEL_R_SUCCESS:
      break;
    case QEL_R_UNBALANCEDQUOTES:
      return lexer_fatal(pctx, line, "unterminated string");
    case QEL_R_UNEXPECTEDEND:
      return lexer_fatal(pctx, line, "unterminated comment");
    case QEL_R_BADINPUT:
      return lexer_fatal(pctx, line, "NUL character in input");
    case QEL_R_NOSPACE:
      return lexer_fatal(pctx, line, "token too long");
    case QEL_R_IOERROR: {
      std::string msg = std::string("read '") + pctx->sources.back()->name + "' failed";
      return lexer_fatal(pctx, line, msg.c_str());
    }
    // Other results are passed up without a message and without marking the run as fatal.
    default:
      return result;
  }
  pctx->tokline = line;
  switch (tok.type) {
    case qel_tokentype_special:
      pctx->toktype = cfg_tok_special;
      pctx->toktext.assign(1, tok.value.as_char);
      break;
    case qel_tokentype_qstring:
      pctx->toktype = cfg_tok_qstring;
      pctx->toktext.assign(tok.value.as_textregion.base, tok.value.as_textregion.length);
      break;
    case qel_tokentype_string:
      pctx->toktype = cfg_tok_word;
      pctx->toktext.assign(tok.value.as_textregion.base, tok.value.as_textregion.length);
      break;
    default:
      pctx->toktype = cfg_tok_eof;
      pctx->toktext.clear();
      break;
  }
  return QEL_R_SUCCESS;
}

qel_result_t cfg_gettoken(cfg_parser_t *pctx) {
  if (pctx->fatal) return QEL_R_FAILURE;
  // A token given back is still in toktype and toktext, so clearing the flag is enough to deliver
  // it again.
  if (pctx->havetoken) {
    pctx->havetoken = false;
    return QEL_R_SUCCESS;
  }
  return lex(pctx);
}

// There is room for one token: giving back a second without a read in between trips the INSIST.
void cfg_ungettoken(cfg_parser_t *pctx) {
  INSIST(!pctx->havetoken);
  pctx->havetoken = true;
}

// Afterwards toktype, toktext and tokline describe the coming token, while the next cfg_gettoken
// still delivers it.
qel_result_t cfg_peektoken(cfg_parser_t *pctx) {
  qel_result_t result = cfg_gettoken(pctx);
  if (result == QEL_R_SUCCESS) cfg_ungettoken(pctx);
  return result;
}

// A quoted ';' arrives as a quoted string and does not match, so punctuation can be used inside
// values.
bool cfg_tok_is(cfg_parser_t *pctx, char special) {
  return pctx->toktype == cfg_tok_special && pctx->toktext[0] == special;
}
// Keywords match in any letter case but only as bare words; the same text in quotes is an ordinary
// string.
bool cfg_tok_isword(cfg_parser_t *pctx, const char *word) {
  return pctx->toktype == cfg_tok_word && strcasecmp(pctx->toktext.c_str(), word) == 0;
}
bool cfg_tok_isstring(cfg_parser_t *pctx) {
  return pctx->toktype == cfg_tok_word || pctx->toktype == cfg_tok_qstring;
}

// Errors ------------------------------------------------------------------------

void cfg_parser_error(cfg_parser_t *pctx, const char *fmt, ...) {
  char msg[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  // The innermost open source is named, so an error in an included file points to that file.
  const char *file = pctx->sources.empty() ? "<none>" : pctx->sources.back()->name;
  cfg_log_message(pctx->lctx, CFG_LOGMODULE_PARSER_INDEX, QEL_LOG_ERROR_LEVEL, "%s:%u: %s", file, pctx->tokline,
                  msg);
  // The count lets parse_run fail the run even when parsing recovered and went on to the end.
  pctx->errors++;
}

// The result may point into a buffer of the calling thread that the next call overwrites, so use
// it before describing another token.
const char *cfg_tokendesc(cfg_parser_t *pctx) {
  static thread_local std::string desc;
  if (pctx->toktype == cfg_tok_eof) return "end of input";
  desc = "'";
  // The cut keeps a very long token from crowding the rest out of the fixed message buffer.
  desc += pctx->toktext.substr(0, 256);
  desc += "'";
  return desc.c_str();
}

// Reports the current token as wrong. The token must have been read and not merely peeked at,
// because a special is given back here and the one place for that has to be free.
qel_result_t cfg_expected(cfg_parser_t *pctx, const char *what) {
  // The lexer has already reported the cause, and a second message would only repeat it.
  if (pctx->fatal) return QEL_R_FAILURE;
  if (pctx->toktype == cfg_tok_eof) {
    cfg_parser_error(pctx, "unexpected end of input");
    return QEL_R_UNEXPECTEDEND;
  }
  cfg_parser_error(pctx, "%s: expected %s", cfg_tokendesc(pctx), what);
  // The special may be the ';' or '}' at which skip_clause has to stop. If it were swallowed, the
  // skip would run on into what follows.
  if (pctx->toktype == cfg_tok_special) cfg_ungettoken(pctx);
  return QEL_R_UNEXPECTEDTOKEN;
}

qel_result_t cfg_parse_special(cfg_parser_t *pctx, char special) {
  qel_result_t result = cfg_gettoken(pctx);
  if (result != QEL_R_SUCCESS) return result;
  if (cfg_tok_is(pctx, special)) return QEL_R_SUCCESS;
  char what[4] = {'\'', special, '\'', '\0'};
  return cfg_expected(pctx, what);
}

qel_result_t cfg_parse_semicolon(cfg_parser_t *pctx) {
  qel_result_t result = cfg_gettoken(pctx);
  if (result != QEL_R_SUCCESS) return result;
  if (cfg_tok_is(pctx, ';')) return QEL_R_SUCCESS;
  if (pctx->toktype == cfg_tok_eof) return cfg_expected(pctx, "';'");
  cfg_parser_error(pctx, "missing ';' before %s", cfg_tokendesc(pctx));
  // The token belongs to what comes next and may be the '}' that closes the block, so recovery has
  // to see it.
  cfg_ungettoken(pctx);
  return QEL_R_UNEXPECTEDTOKEN;
}

// After an error: skip to the ';' that ends the clause begun at brace depth
// `depth`, or to the '}' that closes its block (left for the block).
static void skip_clause(cfg_parser_t *pctx, long depth) {
  for (;;) {
    if (cfg_gettoken(pctx) != QEL_R_SUCCESS) return;
    // The depth already includes the token just read. For a clause at depth 1 followed by { b; };
    // the first ';' is at depth 2 and passed over, the '}' brings the depth back to 1, and the
    // second ';' ends the skip.
    long braces = qel_lex_bracedepth(pctx->lex);
    if (pctx->toktype == cfg_tok_eof) {
      // The end is left for parse_mapbody, which knows whether it is a normal end or one inside an
      // open block.
      cfg_ungettoken(pctx);
      return;
    }
    if (cfg_tok_is(pctx, ';') && braces == depth) return;
    if (cfg_tok_is(pctx, '}') && braces < depth) {
      cfg_ungettoken(pctx);
      return;
    }
  }
}

// Parser objects ----------------------------------------------------------------

qel_result_t cfg_parser_create(qel_mem_t *mctx, qel_log_t *lctx, cfg_parser_t **ret) {
  REQUIRE(mctx != nullptr);
  REQUIRE(ret != nullptr && *ret == nullptr);
  cfg_parser_t *p = qel_mem_new<cfg_parser_t>(mctx);
  if (p == nullptr) return QEL_R_NOMEMORY;
  p->magic = CFG_PARSER_MAGIC;
  p->mctx = nullptr;
  qel_mem_attach(mctx, &p->mctx);
  p->lctx = lctx;
  p->references = 1;
  p->callback = nullptr;
  p->callbackarg = nullptr;
  p->tree = nullptr;
  p->lex = nullptr;
  qel_result_t result = qel_lex_create(p->mctx, 1024, &p->lex);
  if (result != QEL_R_SUCCESS) {
    // Nothing but the memory context is attached yet, so freeing the parser undoes everything.
    // *ret is written on success alone.
    qel_mem_deleteanddetach(p);
    return result;
  }
  lex_setup(p->lex);
  p->havetoken = false;
  p->toktype = cfg_tok_eof;
  p->tokline = 0;
  p->nesting = 0;
  p->errors = 0;
  p->fatal = false;
  p->result = QEL_R_SUCCESS;
  *ret = p;
  return QEL_R_SUCCESS;
}

void cfg_parser_attach(cfg_parser_t *src, cfg_parser_t **dest) {
  REQUIRE(QEL_MAGIC_VALID(src, CFG_PARSER_MAGIC));
  REQUIRE(dest != nullptr && *dest == nullptr);
  src->references.fetch_add(1, std::memory_order_relaxed);
  *dest = src;
}

// Gives up one reference and clears the caller's pointer; the lexer and the parser are freed with
// the last one.
void cfg_parser_destroy(cfg_parser_t **pctxp) {
  REQUIRE(pctxp != nullptr);
  cfg_parser_t *p = *pctxp;
  *pctxp = nullptr;
  REQUIRE(QEL_MAGIC_VALID(p, CFG_PARSER_MAGIC));
  if (p->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  p->magic = 0;
  qel_lex_destroy(&p->lex);
  qel_mem_deleteanddetach(p);
}

// The callback survives parse_reset and so applies to later runs too, until it is replaced.
void cfg_parser_setcallback(cfg_parser_t *pctx, cfg_parsecallback_t callback, void *arg) {
  REQUIRE(QEL_MAGIC_VALID(pctx, CFG_PARSER_MAGIC));
  pctx->callback = callback;
  pctx->callbackarg = arg;
}

// Values ------------------------------------------------------------------------

qel_result_t cfg_parse_obj(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  INSIST(type->parse != nullptr);
  return type->parse(pctx, type, ret);
}

// Fields are read in the order of the definition. One with a keyword is recognised by that word,
// an optional one without a keyword by whether the next token can start its type. *ret is set once
// the last field is done.
qel_result_t cfg_parse_tuple(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  const auto *def = static_cast<const cfg_tupledef *>(type->of);
  cfg_obj_t *tuple = nullptr;
  qel_result_t result = cfg_peektoken(pctx);
  if (result != QEL_R_SUCCESS) return result;
  result = cfg_create_tuple(pctx, type, &tuple);
  if (result != QEL_R_SUCCESS) return result;
  for (unsigned int i = 0; i < def->nfields; i++) {
    const cfg_tuplefield *f = &def->fields[i];
    bool present = true;
    if (f->keyword != nullptr) {
      result = cfg_gettoken(pctx);
      if (result != QEL_R_SUCCESS) return result;
      if (!cfg_tok_isword(pctx, f->keyword)) {
        if ((f->flags & CFG_FIELD_OPTIONAL) != 0) {
          // The word read belongs to a later field or to the end of the clause, so it goes back.
          cfg_ungettoken(pctx);
          present = false;
        } else {
          char what[128];
          snprintf(what, sizeof(what), "'%s'", f->keyword);
          return cfg_expected(pctx, what);
        }
      }
    } else if ((f->flags & CFG_FIELD_OPTIONAL) != 0) {
      present = cfg_type_canstart(pctx, f->type);
      // Looking at the next token may have hit a lexer error, in which case the answer above means
      // nothing.
      if (pctx->fatal) return QEL_R_FAILURE;
    }
    if (present)
      result = cfg_parse_obj(pctx, f->type, &tuple->value.tuple.fields[i]);
    else
      result = cfg_create_void(pctx, &tuple->value.tuple.fields[i]);
    if (result != QEL_R_SUCCESS) return result;
  }
  *ret = tuple;
  return QEL_R_SUCCESS;
}

// Blocks ------------------------------------------------------------------------

// Rows of a block by name: built once per table.
struct cfg_mapindex {
  std::unordered_map<std::string_view, std::vector<const cfg_clausedef_t *>> byname;
};

// Returns the name index of a table and builds it on first use. Parsers in several threads may
// share a table, so the pointer is checked once without the lock and once more under it.
static const cfg_mapindex *mapdef_index(const cfg_mapdef *md) {
  cfg_mapindex *ix = md->index.load(std::memory_order_acquire);
  if (ix != nullptr) return ix;
  static qel::mutex lock;
  qel::lock_guard guard(lock);
  // Another thread may have built the index while this one waited for the lock.
  ix = md->index.load(std::memory_order_acquire);
  if (ix != nullptr) return ix;
  // Kept for the life of the process, like the tables themselves.
  ix = new cfg_mapindex;
  for (std::size_t i = 0; i < md->nclauses; i++) {
    const cfg_clausedef_t *c = &md->clauses[i];
    // With a mask set, a row that shares no flag with it is left out, and its name is unknown in
    // this block. A mask of 0 lets the rows through unchecked.
    if (md->accept != 0 && (c->flags & md->accept) == 0) continue;
    // Rows of the same name stay in table order. The key is a view of the name in the table, so
    // the table must outlive the index.
    ix->byname[c->name].push_back(c);
  }
  // The release store pairs with the acquire loads above: a thread that sees the pointer also sees
  // the filled map.
  md->index.store(ix, std::memory_order_release);
  return ix;
}

// Letter case in the input is ignored by lowering the name, so Foo-Bar is looked up as foo-bar; a
// table name with capitals would never be found. The lowered copy is made only when there is a
// capital.
static const cfg_clausedef_t *mapdef_find(const cfg_mapdef *md, const std::string &name) {
  const cfg_mapindex *ix = mapdef_index(md);
  bool upper = false;
  for (char c : name) upper = upper || (c >= 'A' && c <= 'Z');
  std::string lower;
  if (upper) {
    lower = name;
    for (auto &c : lower) c = (char)tolower((unsigned char)c);
  }
  auto it = ix->byname.find(upper ? std::string_view(lower) : std::string_view(name));
  if (it == ix->byname.end()) return nullptr;
  for (const cfg_clausedef_t *c : it->second)
    if ((c->flags & md->place) != 0) return c;
  return it->second.front();
}

// Records a value twice over: as an entry in source order and in the slot of its name, where
// cfg_map_get finds it. For a repeatable clause given twice, this makes two entries and one slot
// with a list of two.
static qel_result_t map_add(cfg_parser_t *pctx, cfg_obj_t *map, const cfg_clausedef_t *clause, cfg_obj_t *value,
                            unsigned int line) {
  cfg_mapslot *slot = nullptr;
  for (cfg_mapslot *s = map->value.map.slots; s != nullptr; s = s->next)
    if (strcmp(s->clause->name, clause->name) == 0) slot = s;
  // This comes before anything is linked in, so a refused duplicate leaves the first value in
  // place.
  if (slot != nullptr && (clause->flags & CFG_CLAUSEFLAG_MULTI) == 0) {
    // The tokens of the clause have been read by now, so tokline is moved back for the message to
    // point at the clause name.
    unsigned int saved = pctx->tokline;
    pctx->tokline = line;
    cfg_parser_error(pctx, "'%s' redefined", clause->name);
    pctx->tokline = saved;
    return QEL_R_EXISTS;
  }
  auto *ent = static_cast<cfg_mapent *>(pctx->tree->alloc(sizeof(cfg_mapent)));
  if (ent == nullptr) return QEL_R_NOMEMORY;
  ent->clause = clause;
  ent->obj = value;
  ent->next = nullptr;
  if (map->value.map.tail != nullptr)
    map->value.map.tail->next = ent;
  else
    map->value.map.head = ent;
  map->value.map.tail = ent;
  map->value.map.count++;
  if (slot == nullptr) {
    slot = static_cast<cfg_mapslot *>(pctx->tree->alloc(sizeof(cfg_mapslot)));
    if (slot == nullptr) return QEL_R_NOMEMORY;
    slot->clause = clause;
    slot->obj = value;
    slot->next = nullptr;
    cfg_mapslot **tail = &map->value.map.slots;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = slot;
    // The list is made on first appearance and takes the position of that first value. The value
    // itself is appended below, the same way as later ones.
    if ((clause->flags & CFG_CLAUSEFLAG_MULTI) != 0) {
      cfg_obj_t *list = nullptr;
      qel_result_t result = cfg_create_list(pctx, &cfg_type_multilist, &list);
      if (result != QEL_R_SUCCESS) return result;
      list->line = value->line;
      list->file = value->file;
      slot->obj = list;
    }
  }
  if ((clause->flags & CFG_CLAUSEFLAG_MULTI) != 0) return cfg_list_append(pctx, slot->obj, value);
  return QEL_R_SUCCESS;
}

// Declared ahead because parse_include and parse_mapbody call each other.
static qel_result_t parse_mapbody(cfg_parser_t *pctx, const cfg_mapdef *md, cfg_obj_t *map, bool untileof);

// Device and inode identify the file, so an include loop is found even if the file is reached by
// another path or a link.
static bool samefile(const cfg_source *s, const struct stat *st) {
  return s->isfile && s->dev == (unsigned long)st->st_dev && s->ino == (unsigned long)st->st_ino;
}

// Opens a file and makes it the innermost source. With quiet set, failures to open are left to the
// caller to report, while include loops and too deep nesting are still reported here.
static qel_result_t source_push(cfg_parser_t *pctx, const char *file, cfg_source **srcp, bool quiet) {
  struct stat st;
  if (stat(file, &st) != 0) {
    // A missing file has its own result, so that cfg_parse_file can pass it on without logging.
    qel_result_t result = errno == ENOENT ? QEL_R_FILENOTFOUND : QEL_R_FAILURE;
    if (!quiet) cfg_parser_error(pctx, "open '%s': %s", file, strerror(errno));
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    if (!quiet) cfg_parser_error(pctx, "'%s' is not a regular file", file);
    return QEL_R_INVALIDFILE;
  }
  for (const cfg_source *s : pctx->sources) {
    if (samefile(s, &st)) {
      cfg_parser_error(pctx, "'%s': include loop", file);
      return QEL_R_FAILURE;
    }
  }
  // The outermost source is in the list too, so CFG_MAXINCLUDE levels of include fit beneath it.
  if (pctx->sources.size() > CFG_MAXINCLUDE) {
    cfg_parser_error(pctx, "'%s': includes nested too deeply", file);
    return QEL_R_FAILURE;
  }
  auto src = std::make_unique<cfg_source>();
  // Objects point to this name long after the source is gone, so the copy goes into the tree.
  src->name = pctx->tree->strdup(file);
  if (src->name == nullptr) return QEL_R_NOMEMORY;
  src->isfile = true;
  src->dev = (unsigned long)st.st_dev;
  src->ino = (unsigned long)st.st_ino;
  // With the room reserved, push_back below cannot throw. Otherwise the lexer could have a file
  // open that the source list does not know.
  pctx->sources.reserve(pctx->sources.size() + 1);
  qel_result_t result = qel_lex_openfile(pctx->lex, file);
  if (result != QEL_R_SUCCESS) {
    if (result == QEL_R_NOMEMORY) return result;
    if (!quiet) cfg_parser_error(pctx, "open '%s': %s", file, strerror(errno));
    return QEL_R_FAILURE;
  }
  *srcp = src.get();
  pctx->sources.push_back(src.release());
  return QEL_R_SUCCESS;
}

static void source_pop(cfg_parser_t *pctx) {
  cfg_source *src = pctx->sources.back();
  pctx->sources.pop_back();
  (void)qel_lex_close(pctx->lex);
  delete src;
  // A token still held comes from the closed source and must not be delivered as part of the outer
  // one.
  pctx->havetoken = false;
}

static qel_result_t parse_include(cfg_parser_t *pctx, const cfg_mapdef *md, cfg_obj_t *map) {
  qel_result_t result = cfg_gettoken(pctx);
  if (result != QEL_R_SUCCESS) return result;
  if (!cfg_tok_isstring(pctx)) return cfg_expected(pctx, "a file name");
  // Reading the semicolon overwrites toktext, so the name is copied first.
  std::string file = pctx->toktext;
  // The statement is finished before the file is opened, so that the outer source goes on right
  // behind it.
  result = cfg_parse_semicolon(pctx);
  if (result != QEL_R_SUCCESS) return result;
  cfg_source *src = nullptr;
  result = source_push(pctx, file.c_str(), &src, false);
  if (result != QEL_R_SUCCESS) return result;
  // The included clauses go into the same map under the same table, so they count as duplicates of
  // clauses outside the file as well.
  result = parse_mapbody(pctx, md, map, true);
  source_pop(pctx);
  return result;
}

static qel_result_t parse_clause(cfg_parser_t *pctx, const cfg_mapdef *md, cfg_obj_t *map) {
  // The position of the name is kept for map_add, since parsing the value moves tokline on.
  unsigned int line = pctx->tokline;
  const cfg_clausedef_t *clause = mapdef_find(md, pctx->toktext);
  if (clause == nullptr) {
    // The table is asked first, so a block with a clause of this name would use that clause
    // instead.
    if (strcasecmp(pctx->toktext.c_str(), "include") == 0) return parse_include(pctx, md, map);
    cfg_parser_error(pctx, "unknown option '%s'", pctx->toktext.c_str());
    return QEL_R_FAILURE;
  }
  cfg_obj_t *value = nullptr;
  qel_result_t result = cfg_parse_obj(pctx, clause->type, &value);
  if (result != QEL_R_SUCCESS) return result;
  result = cfg_parse_semicolon(pctx);
  if (result != QEL_R_SUCCESS) return result;
  // The value is added after its ';' has been read, so a clause that broke off earlier leaves no
  // entry behind.
  result = map_add(pctx, map, clause, value, line);
  if (result != QEL_R_SUCCESS) return result;
  if ((clause->flags & CFG_CLAUSEFLAG_CALLBACK) != 0 && pctx->callback != nullptr) {
    // The callback runs in the middle of the parse, with the clause already in the map and later
    // ones not read yet. The run may still fail and free the value.
    result = pctx->callback(clause->name, value, pctx->callbackarg);
    if (result != QEL_R_SUCCESS) {
      // A refusal by the callback does not stop the parse, so later clauses are still checked. The
      // first such result is kept for parse_run to return.
      pctx->errors++;
      if (pctx->result == QEL_R_SUCCESS) pctx->result = result;
    }
  }
  return QEL_R_SUCCESS;
}

// Clauses up to the closing '}' (left for the caller) or the end of the
// current source. A broken clause is reported and skipped, so that one run
// reports every broken clause.
static qel_result_t parse_mapbody(cfg_parser_t *pctx, const cfg_mapdef *md, cfg_obj_t *map, bool untileof) {
  for (;;) {
    qel_result_t result = cfg_gettoken(pctx);
    if (result != QEL_R_SUCCESS) return result;
    if (pctx->toktype == cfg_tok_eof) {
      if (untileof) return QEL_R_SUCCESS;
      cfg_parser_error(pctx, "unexpected end of input");
      return QEL_R_UNEXPECTEDEND;
    }
    // A source without an opening brace of its own cannot be ended by '}', so there it falls
    // through to the error below.
    if (cfg_tok_is(pctx, '}') && !untileof) {
      cfg_ungettoken(pctx);
      return QEL_R_SUCCESS;
    }
    // The first token of the clause is the latest one read, so this is the depth at which its ';'
    // is expected.
    long depth = qel_lex_bracedepth(pctx->lex);
    if (pctx->toktype == cfg_tok_word || pctx->toktype == cfg_tok_qstring) {
      result = parse_clause(pctx, md, map);
    } else {
      cfg_parser_error(pctx, "%s: expected an option name", cfg_tokendesc(pctx));
      result = QEL_R_UNEXPECTEDTOKEN;
      if (cfg_tok_is(pctx, '{')) depth--;  // the skip must pass the block just opened
      else if (cfg_tok_is(pctx, ';')) continue;
      else if (cfg_tok_is(pctx, '}')) {
        depth++;
        continue;
      }
    }
    // Neither a lexer error nor a lack of memory can be skipped over, so both end the block.
    if (pctx->fatal) return QEL_R_FAILURE;
    if (result == QEL_R_NOMEMORY) return result;
    // The result is dropped after the skip, and the loop goes on with the next clause. parse_run
    // learns of the failure from the error count.
    if (result != QEL_R_SUCCESS) skip_clause(pctx, depth);
  }
}

// Parses a block in braces, or a top level that runs to the end of its source without braces. The
// type may ask for a name in front of the block.
qel_result_t cfg_parse_map(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  const auto *md = static_cast<const cfg_mapdef *>(type->of);
  cfg_obj_t *map = nullptr;
  qel_result_t result = cfg_peektoken(pctx);
  if (result != QEL_R_SUCCESS) return result;
  result = cfg_create_obj(pctx, type, &map);
  if (result != QEL_R_SUCCESS) return result;
  if (md->named != nullptr) {
    result = cfg_parse_obj(pctx, md->named, &map->value.map.name);
    if (result != QEL_R_SUCCESS) return result;
  }
  if (md->toplevel) {
    result = parse_mapbody(pctx, md, map, true);
  } else {
    result = cfg_parse_special(pctx, '{');
    if (result != QEL_R_SUCCESS) return result;
    // Blocks are parsed by recursion, so the limit also bounds the use of the stack. The counter
    // is taken back on the error path as well as after the body.
    if (++pctx->nesting > CFG_MAXNESTING) {
      pctx->nesting--;
      cfg_parser_error(pctx, "nesting too deep");
      return QEL_R_FAILURE;
    }
    result = parse_mapbody(pctx, md, map, false);
    pctx->nesting--;
    if (result != QEL_R_SUCCESS) return result;
    result = cfg_parse_special(pctx, '}');
  }
  if (result != QEL_R_SUCCESS) return result;
  // The clause count is tested first so that clauses[0] exists when the message names it.
  if (md->exactlyone && map->value.map.count == 0 && md->nclauses > 0) {
    cfg_parser_error(pctx, "no '%s' statement", md->clauses[0].name);
    return QEL_R_NOTFOUND;
  }
  *ret = map;
  return QEL_R_SUCCESS;
}

// Entry points ------------------------------------------------------------------

static void parse_reset(cfg_parser_t *pctx) {
  // The list holds plain pointers, so the sources are deleted by hand.
  for (cfg_source *s : pctx->sources) delete s;
  pctx->sources.clear();
  // Closes lexer sources until none is open. The lexer and the source list are emptied together,
  // since error messages take the file name from the list.
  while (qel_lex_close(pctx->lex) == QEL_R_SUCCESS) {
  }
  pctx->havetoken = false;
  pctx->toktype = cfg_tok_eof;
  pctx->toktext.clear();
  pctx->tokline = 0;
  pctx->nesting = 0;
  pctx->errors = 0;
  pctx->fatal = false;
  pctx->result = QEL_R_SUCCESS;
}

static qel_result_t parse_run(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  cfg_obj_t *obj = nullptr;
  qel_result_t result;
  // Strings and containers used while parsing report lack of memory by throwing. The exception is
  // turned into a result here, where the tree can still be released.
  try {
    result = cfg_parse_obj(pctx, type, &obj);
    if (result == QEL_R_SUCCESS) {
      // One value must use up the whole input, so anything behind it is an error.
      result = cfg_gettoken(pctx);
      if (result == QEL_R_SUCCESS && pctx->toktype != cfg_tok_eof) {
        cfg_parser_error(pctx, "%s: expected end of input", cfg_tokendesc(pctx));
        result = QEL_R_UNEXPECTEDTOKEN;
      }
    }
  } catch (const std::bad_alloc &) {
    result = QEL_R_NOMEMORY;
  }
  // Clauses that were skipped leave a successful result, so the error count decides. A result kept
  // from the callback goes before the general failure.
  if (result == QEL_R_SUCCESS && pctx->errors > 0)
    result = pctx->result != QEL_R_SUCCESS ? pctx->result : QEL_R_FAILURE;
  if (result == QEL_R_SUCCESS) {
    *ret = obj;
    // The tree's one reference passes to the returned object, and the caller gives it up with
    // cfg_obj_destroy.
    pctx->tree = nullptr;
  } else if (pctx->tree != nullptr) {
    // Whatever was built so far goes with the tree, so the parse functions need no cleanup of
    // their own on failure.
    cfg_tree_detach(&pctx->tree);
  }
  parse_reset(pctx);
  return result;
}

// *ret must be null on entry and is set on success alone. A file that does not exist gives
// QEL_R_FILENOTFOUND without a message, so the caller can treat it as optional.
qel_result_t cfg_parse_file(cfg_parser_t *pctx, const char *file, const cfg_type_t *type, cfg_obj_t **ret) {
  REQUIRE(QEL_MAGIC_VALID(pctx, CFG_PARSER_MAGIC));
  REQUIRE(file != nullptr && type != nullptr);
  REQUIRE(ret != nullptr && *ret == nullptr);
  parse_reset(pctx);
  pctx->tree = cfg_tree_create(pctx->mctx);
  if (pctx->tree == nullptr) return QEL_R_NOMEMORY;
  cfg_source *src = nullptr;
  qel_result_t result;
  try {
    result = source_push(pctx, file, &src, true);
  } catch (const std::bad_alloc &) {
    result = QEL_R_NOMEMORY;
  }
  if (result != QEL_R_SUCCESS) {
    // A count above zero means that source_push has already reported the cause.
    if (result != QEL_R_FILENOTFOUND && pctx->errors == 0)
      cfg_log_message(pctx->lctx, CFG_LOGMODULE_PARSER_INDEX, QEL_LOG_ERROR_LEVEL, "open '%s': %s", file,
                      qel_result_totext(result));
    cfg_tree_detach(&pctx->tree);
    parse_reset(pctx);
    return result;
  }
  return parse_run(pctx, type, ret);
}

qel_result_t cfg_parse_buffer(cfg_parser_t *pctx, qel_buffer_t *buffer, const cfg_type_t *type, cfg_obj_t **ret) {
  REQUIRE(QEL_MAGIC_VALID(pctx, CFG_PARSER_MAGIC));
  REQUIRE(buffer != nullptr && type != nullptr);
  REQUIRE(ret != nullptr && *ret == nullptr);
  parse_reset(pctx);
  pctx->tree = cfg_tree_create(pctx->mctx);
  if (pctx->tree == nullptr) return QEL_R_NOMEMORY;
  qel_result_t result = QEL_R_NOMEMORY;
  try {
    auto src = std::make_unique<cfg_source>();
    src->name = "<buffer>";
    pctx->sources.reserve(1);
    // The parser reads through its own buffer structure over the same bytes, which leaves the
    // caller's read position alone. The bytes must stay unchanged until the call returns.
    qel_buffer_init(&pctx->input, buffer->base, buffer->used);
    qel_buffer_add(&pctx->input, buffer->used);
    result = qel_lex_openbuffer(pctx->lex, &pctx->input);
    // Ownership moves to the list once the lexer has the buffer open; until then src frees the
    // source by itself.
    if (result == QEL_R_SUCCESS) pctx->sources.push_back(src.release());
  } catch (const std::bad_alloc &) {
    result = QEL_R_NOMEMORY;
  }
  if (result != QEL_R_SUCCESS) {
    cfg_tree_detach(&pctx->tree);
    parse_reset(pctx);
    return result;
  }
  return parse_run(pctx, type, ret);
}

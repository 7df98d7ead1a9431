// Canonical printing: statements and clauses in file order, one clause per
// line, a tab per level, blocks as "{" ... "};", simple lists on one line,
// strings quoted, booleans yes/no.
#include "cfg_p.h"

#include <qel/assertions.h>

#include <cstring>
#include <string>

// Passes text to the callback f together with closure; a length of 0 makes no call. The text needs
// no closing NUL, since its length goes along.
void cfg_print_chars(cfg_printer *pctx, const char *text, std::size_t len) {
  if (len > 0) pctx->f(pctx->closure, text, (int)len);
}
void cfg_print_cstr(cfg_printer *pctx, const char *text) { cfg_print_chars(pctx, text, strlen(text)); }

void cfg_print_indent(cfg_printer *pctx) {
  for (int i = 0; i < pctx->indent; i++) cfg_print_chars(pctx, "\t", 1);
}

void cfg_print_quoted(cfg_printer *pctx, const char *text, std::size_t len) {
  std::string out;
  out.reserve(len + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < len; i++) {
    // A quote or backslash in the text gets a backslash in front, so it cannot end the string
    // early: a"b prints as "a\"b".
    if (text[i] == '"' || text[i] == '\\') out.push_back('\\');
    out.push_back(text[i]);
  }
  out.push_back('"');
  cfg_print_chars(pctx, out.data(), out.size());
}

void cfg_print_obj(cfg_printer *pctx, const cfg_obj_t *obj) {
  // Objects must carry a concrete type; cfg_type_amlelement, for one, has no print routine and
  // would stop here.
  INSIST(obj->type->print != nullptr);
  obj->type->print(pctx, obj);
}

static void print_secret(cfg_printer *pctx, const cfg_obj_t *obj) {
  std::string hidden(obj->value.string.length, '?');
  cfg_print_quoted(pctx, hidden.data(), hidden.size());
}

static void print_clause(cfg_printer *pctx, const cfg_clausedef_t *clause, const cfg_obj_t *value) {
  cfg_print_indent(pctx);
  cfg_print_cstr(pctx, clause->name);
  // cfg_type_none is another type object with the same representation, so a none value passes this
  // test and is printed.
  if (!(value->type == &cfg_type_void)) {
    cfg_print_chars(pctx, " ", 1);
    // Only a string that is the direct value of the clause is masked, and only when both flags are
    // set.
    if ((clause->flags & CFG_CLAUSEFLAG_SECRET) != 0 && (pctx->flags & CFG_PRINTER_XKEY) != 0 &&
        value->type->rep == cfg_rep_string)
      print_secret(pctx, value);
    else
      cfg_print_obj(pctx, value);
  }
  cfg_print_chars(pctx, ";\n", 2);
}

void cfg_print_map(cfg_printer *pctx, const cfg_obj_t *obj) {
  const auto *md = static_cast<const cfg_mapdef *>(obj->type->of);
  if (md->toplevel) {
    for (const cfg_mapent *e = obj->value.map.head; e != nullptr; e = e->next) print_clause(pctx, e->clause, e->obj);
    return;
  }
  if (obj->value.map.name != nullptr) {
    cfg_print_obj(pctx, obj->value.map.name);
    cfg_print_chars(pctx, " ", 1);
  }
  cfg_print_chars(pctx, "{\n", 2);
  pctx->indent++;
  for (const cfg_mapent *e = obj->value.map.head; e != nullptr; e = e->next) print_clause(pctx, e->clause, e->obj);
  pctx->indent--;
  // The indent is already back at the outer level, so the brace lines up with its clause;
  // print_clause adds the semicolon.
  cfg_print_indent(pctx);
  cfg_print_chars(pctx, "}", 1);
}

void cfg_print_tuple(cfg_printer *pctx, const cfg_obj_t *obj) {
  const cfg_tupledef *def = cfg_tupledef_of(obj);
  bool first = true;
  for (unsigned int i = 0; i < def->nfields; i++) {
    const cfg_tuplefield *f = &def->fields[i];
    const cfg_obj_t *v = obj->value.tuple.fields[i];
    if (v == nullptr) continue;
    if ((f->flags & CFG_FIELD_OPTIONAL) != 0 && v->type == &cfg_type_void) continue;
    // A bare word list (update-policy types) that is empty prints nothing.
    if (v->type->rep == cfg_rep_list && v->value.list.count == 0 && v->type->print != cfg_print_bracketed_list)
      continue;
    // The space goes before a field, not after it, so skipped fields leave no stray blanks.
    if (!first) cfg_print_chars(pctx, " ", 1);
    first = false;
    if (f->keyword != nullptr) {
      cfg_print_cstr(pctx, f->keyword);
      if (v->type != &cfg_type_void) cfg_print_chars(pctx, " ", 1);
    }
    cfg_print_obj(pctx, v);
  }
}

void cfg_printx(const cfg_obj_t *obj, unsigned int flags, cfg_printfn_t f, void *closure) {
  REQUIRE(obj != nullptr && f != nullptr);
  cfg_printer p{f, closure, flags, 0};
  cfg_print_obj(&p, obj);
  // type->of holds a cfg_mapdef only for maps; for other types it may be flags or an element type.
  const auto *md = obj->type->rep == cfg_rep_map ? static_cast<const cfg_mapdef *>(obj->type->of) : nullptr;
  // A top-level map has already ended each clause with a newline.
  if (md == nullptr || !md->toplevel) cfg_print_chars(&p, "\n", 1);
}

void cfg_print(const cfg_obj_t *obj, cfg_printfn_t f, void *closure) { cfg_printx(obj, 0, f, closure); }

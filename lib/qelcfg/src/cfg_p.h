// Internal representation of grammars, trees and the parser.
#pragma once

#include <cfg/cfg.h>
#include <cfg/grammar.h>

#include <qel/buffer.h>
#include <qel/lex.h>
#include <qel/magic.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum cfg_rep_t {
  cfg_rep_void,
  cfg_rep_boolean,
  cfg_rep_uint32,
  cfg_rep_uint64,
  cfg_rep_string,
  cfg_rep_sockaddr,
  cfg_rep_netprefix,
  cfg_rep_list,
  cfg_rep_map,
  cfg_rep_tuple,
};

struct cfg_printer;
using cfg_parsefunc_t = qel_result_t (*)(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
using cfg_printfunc_t = void (*)(cfg_printer *pctx, const cfg_obj_t *obj);

struct cfg_type {
  const char *name;  // for messages: "an IP address", "a number", ...
  cfg_parsefunc_t parse;
  cfg_printfunc_t print;
  cfg_rep_t rep;
  const void *of;  // kind data: cfg_mapdef, cfg_tupledef, element type, keyword list
};

// Fields of a tuple. A field with a keyword is introduced by that word in the
// text ("port 53"); an optional positional field is present when the next
// token can start its value.
#define CFG_FIELD_OPTIONAL 0x1u
struct cfg_tuplefield {
  const char *name;
  const char *keyword;  // null: positional
  const cfg_type_t *type;
  unsigned int flags;
};
struct cfg_tupledef {
  const cfg_tuplefield *fields;
  unsigned int nfields;
};

// A block: its clause rows, which rows it accepts and what place it is.
struct cfg_mapindex;
struct cfg_mapdef {
  const cfg_clausedef_t *clauses;
  std::size_t nclauses;
  unsigned int accept;      // rows whose places meet this are parsed here
  unsigned int place;       // rows of this place win over other rows of a name
  const cfg_type_t *named;  // type of the block's name, or null
  bool toplevel;            // the whole file: no braces
  bool exactlyone;          // the single clause must be given (key files)
  mutable std::atomic<cfg_mapindex *> index{nullptr};
};

// Keyword sets: null-terminated lists of lower-case words.
using cfg_keywords_t = const char *const *;

// The tree: one arena per parse, reference counted as a whole.
#define CFG_TREE_MAGIC QEL_MAGIC('C', 'f', 'g', 'T')
struct cfg_tree {
  unsigned int magic;
  qel_mem_t *mctx;
  std::atomic<unsigned int> references;
  struct block {
    block *next;
    std::size_t size;
    std::size_t used;
  };
  block *blocks;
  void *alloc(std::size_t size);
  char *strdup(std::string_view s);
};

struct cfg_listelt {
  cfg_obj_t *obj;
  cfg_listelt *next;
};

struct cfg_mapent {
  const cfg_clausedef_t *clause;
  cfg_obj_t *obj;  // one value, in file order (for printing)
  cfg_mapent *next;
};
struct cfg_mapslot {
  const cfg_clausedef_t *clause;
  cfg_obj_t *obj;  // the value, or the list of values of a repeated clause
  cfg_mapslot *next;
};

struct cfg_obj {
  const cfg_type_t *type;
  cfg_tree *tree;
  const char *file;
  unsigned int line;
  union {
    bool boolean;
    uint32_t uint32;
    uint64_t uint64;
    struct {
      char *base;
      unsigned int length;
    } string;
    qel_sockaddr_t *sockaddr;
    struct {
      qel_netaddr_t *address;
      unsigned int prefixlen;
    } netprefix;
    struct {
      cfg_listelt *head;
      cfg_listelt *tail;
      unsigned int count;
    } list;
    struct {
      cfg_mapent *head;
      cfg_mapent *tail;
      cfg_mapslot *slots;
      cfg_obj_t *name;
      unsigned int count;
    } map;
    struct {
      cfg_obj_t **fields;
    } tuple;
  } value;
};

// Tokens.
enum cfg_tokentype_t { cfg_tok_eof, cfg_tok_word, cfg_tok_qstring, cfg_tok_special };

// A file or buffer being read: the lexer holds its text, position, line and
// braces; this is what the parser knows of it besides.
struct cfg_source {
  const char *name;  // interned in the tree
  unsigned long dev = 0, ino = 0;
  bool isfile = false;
};

#define CFG_PARSER_MAGIC QEL_MAGIC('C', 'f', 'g', 'P')
#define CFG_MAXINCLUDE 32
#define CFG_MAXNESTING 64
#define CFG_MAXTOKEN 16384

struct cfg_parser {
  unsigned int magic;
  qel_mem_t *mctx;
  qel_log_t *lctx;
  std::atomic<unsigned int> references;
  cfg_parsecallback_t callback;
  void *callbackarg;

  // State of one parse.
  cfg_tree *tree;
  qel_lex_t *lex;
  qel_buffer_t input;  // the text of cfg_parse_buffer
  std::vector<cfg_source *> sources;  // the lexer's sources, innermost last
  bool havetoken;
  cfg_tokentype_t toktype;
  std::string toktext;
  unsigned int tokline;
  int nesting;
  unsigned int errors;
  bool fatal;  // the token stream itself is broken: stop at once
  qel_result_t result;
};

// Lexer and error helpers (parser.cpp).
qel_result_t cfg_gettoken(cfg_parser_t *pctx);
void cfg_ungettoken(cfg_parser_t *pctx);
qel_result_t cfg_peektoken(cfg_parser_t *pctx);
bool cfg_tok_is(cfg_parser_t *pctx, char special);
bool cfg_tok_isword(cfg_parser_t *pctx, const char *word);  // unquoted, any case
bool cfg_tok_isstring(cfg_parser_t *pctx);                  // word or quoted string
void cfg_parser_error(cfg_parser_t *pctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// "'TOKEN': expected WHAT" (or "unexpected end of input"); ungets a special token.
qel_result_t cfg_expected(cfg_parser_t *pctx, const char *what);
qel_result_t cfg_parse_special(cfg_parser_t *pctx, char special);
qel_result_t cfg_parse_semicolon(cfg_parser_t *pctx);
const char *cfg_tokendesc(cfg_parser_t *pctx);  // "'text'" or "end of input"

// Objects (obj.cpp).
qel_result_t cfg_create_obj(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
qel_result_t cfg_create_string(cfg_parser_t *pctx, std::string_view text, const cfg_type_t *type,
                               cfg_obj_t **ret);
qel_result_t cfg_create_list(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
qel_result_t cfg_list_append(cfg_parser_t *pctx, cfg_obj_t *list, cfg_obj_t *elt);
qel_result_t cfg_create_tuple(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
qel_result_t cfg_create_void(cfg_parser_t *pctx, cfg_obj_t **ret);
const cfg_tupledef *cfg_tupledef_of(const cfg_obj_t *obj);

// The printer (print.cpp).
struct cfg_printer {
  cfg_printfn_t f;
  void *closure;
  unsigned int flags;
  int indent;
};
void cfg_print_chars(cfg_printer *pctx, const char *text, std::size_t len);
void cfg_print_cstr(cfg_printer *pctx, const char *text);
void cfg_print_indent(cfg_printer *pctx);
void cfg_print_obj(cfg_printer *pctx, const cfg_obj_t *obj);
void cfg_print_quoted(cfg_printer *pctx, const char *text, std::size_t len);

// Kind routines shared by the grammar (types.cpp).
extern const cfg_type_t cfg_type_void;
extern const cfg_type_t cfg_type_boolean;
extern const cfg_type_t cfg_type_uint32;
extern const cfg_type_t cfg_type_astring;
extern const cfg_type_t cfg_type_qstring;
extern const cfg_type_t cfg_type_keyword;   // a bare word printed as is
extern const cfg_type_t cfg_type_aclname;  // an element of an address-match list naming an acl
extern const cfg_type_t cfg_type_negated;  // "! element": a tuple with "value"
extern const cfg_type_t cfg_type_keyref;   // "key NAME": a tuple with "name"

extern const cfg_type_t cfg_type_dnsname;  // a string that must be a domain name
extern const cfg_type_t cfg_type_sizeval;
extern const cfg_type_t cfg_type_size;  // number[K|M|G], unlimited or default
extern const cfg_type_t cfg_type_uint32orunlimited;
extern const cfg_type_t cfg_type_netaddr;       // address without port
extern const cfg_type_t cfg_type_sockaddr;      // address [port N]
extern const cfg_type_t cfg_type_sockaddrwild;  // (address | *) [port (N | *)], either family
extern const cfg_type_t cfg_type_sockaddr4wild; // the same, IPv4 only
extern const cfg_type_t cfg_type_sockaddr6wild; // the same, IPv6 only, * being ::
extern const cfg_type_t cfg_type_querysource4;  // [address] (address | *) [port (N | *)], IPv4 only
extern const cfg_type_t cfg_type_querysource6;  // the same, IPv6 only
extern const cfg_type_t cfg_type_netprefix;
extern const cfg_type_t cfg_type_aml;
extern const cfg_type_t cfg_type_amlelement;
extern const cfg_type_t cfg_type_portlist;
extern const cfg_type_t cfg_type_multilist;  // values of a repeated clause

#define CFG_ADDR_WILDOK 0x1u  // '*' is the wildcard address
#define CFG_ADDR_V6WILD 0x2u  // ... of IPv6
#define CFG_ADDR_PORTOK 0x4u  // "port N" may follow
#define CFG_ADDR_ADDRKW 0x8u  // the word "address" may come first
#define CFG_ADDR_ONEFAMILY 0x10u  // only addresses of the wildcard's family

qel_result_t cfg_parse_enum(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
void cfg_print_keyword(cfg_printer *pctx, const cfg_obj_t *obj);
qel_result_t cfg_parse_boolorenum(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
qel_result_t cfg_parse_strornone(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
qel_result_t cfg_parse_serverid(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
bool cfg_addr_fromtext(const std::string &text, bool scopeok, qel_netaddr_t *na);
bool cfg_tok_isaddress(cfg_parser_t *pctx, bool wildok);

qel_result_t cfg_parse_obj(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
qel_result_t cfg_parse_map(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
qel_result_t cfg_parse_tuple(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
qel_result_t cfg_parse_bracketed_list(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
void cfg_print_map(cfg_printer *pctx, const cfg_obj_t *obj);
void cfg_print_tuple(cfg_printer *pctx, const cfg_obj_t *obj);
void cfg_print_bracketed_list(cfg_printer *pctx, const cfg_obj_t *obj);
// Can the current (peeked) token start a value of this type?
bool cfg_type_canstart(cfg_parser_t *pctx, const cfg_type_t *type);

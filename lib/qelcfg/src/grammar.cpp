// The grammars. Value kinds come from types.cpp; this file holds the types
// particular to one clause and the clause tables, above all the one table of
// the daemon's statements and clauses.
#include "cfg_p.h"

#include <cstring>
#include <strings.h>

// Describes the configuration languages as constant tables that the shared parse and print
// routines interpret. A type joins a parse routine, a print routine, a value kind and, in its last
// member, data for those routines: an element type, a word list, tuple fields or the clauses of a
// block. Where one token of lookahead decides the form, a small parse function here peeks at it
// and hands over to another type, so the object carries the type of the form found. Options,
// views, zones and the top level of the daemon's file share one clause table and differ in their
// place masks.
#define LIST_OF(id, elt) \
  static const cfg_type_t id = {"list", cfg_parse_bracketed_list, cfg_print_bracketed_list, cfg_rep_list, &elt}
// The word array ends in a null pointer because the type holds just its address, with no count.
// The value is kept as a string, so code that depends on a word compares text, as parse_rpzpolicy
// does with "cname".
#define ENUM_TYPE(id, ...)                                          \
  static const char *const id##_words[] = {__VA_ARGS__, nullptr}; \
  static const cfg_type_t id = {#id, cfg_parse_enum, cfg_print_keyword, cfg_rep_string, id##_words}
// Differs from ENUM_TYPE in the parse routine alone. The lists passed to it hold the words a
// clause takes besides a boolean, so a reader of such a clause has to test the kind of the value
// before taking it as a string.
#define BOOLENUM_TYPE(id, ...)                                      \
  static const char *const id##_words[] = {__VA_ARGS__, nullptr}; \
  static const cfg_type_t id = {#id, cfg_parse_boolorenum, cfg_print_keyword, cfg_rep_string, id##_words}
// The field count comes from the array, so a field can be added without touching a number. The
// tuples written out by hand further down give their count as a literal, which has to be changed
// together with their fields.
#define TUPLE_TYPE(id, ...)                                                                  \
  static const cfg_tuplefield id##_fields[] = {__VA_ARGS__};                                 \
  static const cfg_tupledef id##_def = {id##_fields, sizeof(id##_fields) / sizeof(id##_fields[0])}; \
  static const cfg_type_t id = {#id, cfg_parse_tuple, cfg_print_tuple, cfg_rep_tuple, &id##_def}
#define OPT CFG_FIELD_OPTIONAL

// Short names for the shared types. They are references, not copies, so &t_aml is the address of
// cfg_type_aml itself; code that recognises a type by comparing addresses would miss a copy.
static const cfg_type_t &t_bool = cfg_type_boolean;
static const cfg_type_t &t_u32 = cfg_type_uint32;
static const cfg_type_t &t_str = cfg_type_astring;
static const cfg_type_t &t_name = cfg_type_dnsname;
static const cfg_type_t &t_size = cfg_type_size;
static const cfg_type_t &t_aml = cfg_type_aml;
static const cfg_type_t &t_sa4 = cfg_type_sockaddr4wild;
static const cfg_type_t &t_sa6 = cfg_type_sockaddr6wild;

static const cfg_type_t t_strornone = {"string or none", cfg_parse_strornone, nullptr, cfg_rep_string, nullptr};
static const cfg_type_t t_serverid = {"server id", cfg_parse_serverid, nullptr, cfg_rep_string, nullptr};

LIST_OF(t_strlist, cfg_type_astring);
LIST_OF(t_namelist, cfg_type_dnsname);
LIST_OF(t_salist, cfg_type_sockaddr);

// An optional value: absent (void) when the next token cannot start it.
static qel_result_t parse_optional(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  // The type's data is the type of the value that may be absent, so this function serves for any
  // optional value, not just for strings.
  const auto *inner = static_cast<const cfg_type_t *>(type->of);
  if (cfg_type_canstart(pctx, inner)) return cfg_parse_obj(pctx, inner, ret);
  // A negative answer above can also mean that the token stream is broken. Returning a void object
  // then would turn a read failure into a value that was merely left out.
  if (pctx->fatal) return QEL_R_FAILURE;
  return cfg_create_void(pctx, ret);
}
// No print routine is given: parse_optional returns an object of the inner type or a void object,
// and printing goes by the type of that object. The same holds for the other types here that
// choose between forms.
static const cfg_type_t t_optstr = {"optional string", parse_optional, nullptr, cfg_rep_void, &cfg_type_astring};

// An address (with port) or a name.
static qel_result_t parse_saorstr(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  qel_result_t result = cfg_peektoken(pctx);
  if (result != QEL_R_SUCCESS) return result;
  // The address test comes first because an unquoted address is also a word, and the string branch
  // would take it as the name of a list. Passing false keeps * from counting as an address.
  if (cfg_tok_isaddress(pctx, false)) return cfg_parse_obj(pctx, &cfg_type_sockaddr, ret);
  return cfg_parse_obj(pctx, &cfg_type_astring, ret);
}
static const cfg_type_t t_saorstr = {"address or name", parse_saorstr, nullptr, cfg_rep_void, nullptr};

// Elements of masters lists: (address | list name) [key NAME].
TUPLE_TYPE(t_masterselement, {"masterselement", nullptr, &t_saorstr, 0}, {"key", "key", &t_str, OPT});
LIST_OF(t_masterselementlist, t_masterselement);
TUPLE_TYPE(t_portiplist, {"port", "port", &t_u32, OPT}, {"addresses", nullptr, &t_masterselementlist, 0});
// Unlike t_portiplist, the elements are plain addresses: neither the name of a masters list nor a
// key is accepted here.
TUPLE_TYPE(t_forwarders, {"port", "port", &t_u32, OPT}, {"addresses", nullptr, &t_salist, 0});
// The same port and addresses fields as t_portiplist behind a name, so code that reads the two
// fields by name works on both the statement and the zone clause.
TUPLE_TYPE(t_mastersstmt, {"name", nullptr, &t_str, 0}, {"port", "port", &t_u32, OPT},
           {"addresses", nullptr, &t_masterselementlist, 0});

// An address with its port, or a host name with an optional port.
TUPLE_TYPE(t_hostport, {"name", nullptr, &t_str, 0}, {"port", "port", &t_u32, OPT});
static qel_result_t parse_saorhostport(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  qel_result_t result = cfg_peektoken(pctx);
  if (result != QEL_R_SUCCESS) return result;
  if (cfg_tok_isaddress(pctx, false)) return cfg_parse_obj(pctx, &cfg_type_sockaddr, ret);
  return cfg_parse_obj(pctx, &t_hostport, ret);
}
static const cfg_type_t t_saorhostport = {"address or host", parse_saorhostport, nullptr, cfg_rep_void, nullptr};
LIST_OF(t_saorhostportlist, t_saorhostport);
TUPLE_TYPE(t_dualstack, {"port", "port", &t_u32, OPT}, {"addresses", nullptr, &t_saorhostportlist, 0});

// Enumerated words.
ENUM_TYPE(t_zonetype, "master", "slave", "stub", "static-stub", "hint", "forward", "delegation-only", "redirect");
// parse_checknames repeats these three words to tell its two forms apart. A mode added here alone
// would be sent to the pair form there and be refused as an unknown kind.
ENUM_TYPE(t_checkmode, "warn", "fail", "ignore");
ENUM_TYPE(t_checkspf, "warn", "ignore");
ENUM_TYPE(t_checkkind, "master", "slave", "response");
ENUM_TYPE(t_transferformat, "many-answers", "one-answer");
ENUM_TYPE(t_forwardtype, "first", "only");
ENUM_TYPE(t_preferredglue, "a", "aaaa");
ENUM_TYPE(t_autodnssec, "allow", "maintain", "off");
ENUM_TYPE(t_updatemode, "maintain", "no-resign");
ENUM_TYPE(t_masterformat, "text", "raw");
ENUM_TYPE(t_serialupdate, "increment", "unixtime");
ENUM_TYPE(t_ordering, "fixed", "random", "cyclic");
ENUM_TYPE(t_grantdeny, "grant", "deny");
// parse_updaterule tests for "zonesub" by its spelling to decide whether a name follows; any
// further match type without a name needs a case there too.
ENUM_TYPE(t_matchtype, "name", "subdomain", "wildcard", "self", "selfsub", "selfwild", "krb5-self", "ms-self",
          "ms-subdomain", "krb5-subdomain", "tcp-self", "6to4-self", "zonesub", "external");
// "cname" is the one word here that is followed by a target; parse_rpzpolicy looks for it by this
// spelling.
ENUM_TYPE(t_rpzpolicyword, "given", "disabled", "passthru", "nxdomain", "nodata", "cname");
// "debug" may be followed by a number, which parse_severity then returns in place of the word.
ENUM_TYPE(t_severityword, "critical", "error", "warning", "notice", "info", "debug", "dynamic");
// These words have to agree with the two that parse_lookaside peeks for; otherwise it would choose
// the short form and then fail to read the word.
ENUM_TYPE(t_autono, "auto", "no");
BOOLENUM_TYPE(t_dialup, "notify", "notify-passive", "refresh", "passive");
BOOLENUM_TYPE(t_notify, "explicit", "master-only");
BOOLENUM_TYPE(t_ixfrdiff, "master", "slave");
BOOLENUM_TYPE(t_zonestats, "full", "terse", "none");
BOOLENUM_TYPE(t_validation, "auto");
BOOLENUM_TYPE(t_filteraaaa, "break-dnssec");

// check-names: "KIND MODE" (options and views) or "MODE" (zones). Both forms
// parse everywhere; the checker refuses the wrong one for the place.
TUPLE_TYPE(t_checknamespair, {"type", nullptr, &t_checkkind, 0}, {"mode", nullptr, &t_checkmode, 0});
static qel_result_t parse_checknames(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  qel_result_t result = cfg_peektoken(pctx);
  if (result != QEL_R_SUCCESS) return result;
  // One token is enough, since no word is both a mode and a kind. check-names fail gives a string,
  // and check-names master fail gives a pair with type master and mode fail. A quoted mode does
  // not match here and goes to the pair.
  if (cfg_tok_isword(pctx, "warn") || cfg_tok_isword(pctx, "fail") || cfg_tok_isword(pctx, "ignore"))
    return cfg_parse_obj(pctx, &t_checkmode, ret);
  return cfg_parse_obj(pctx, &t_checknamespair, ret);
}
static const cfg_type_t t_checknames = {"check-names", parse_checknames, nullptr, cfg_rep_void, nullptr};

// Listen-on lists: [port N] { address match list }.
TUPLE_TYPE(t_listenon, {"port", "port", &t_u32, OPT}, {"acl", nullptr, &t_aml, 0});

TUPLE_TYPE(t_tkeydhkey, {"name", nullptr, &t_str, 0}, {"keyid", nullptr, &t_u32, 0});
// The first field is an address-match list called "acl", whereas in t_denyaliases it is a list of
// domain names called "name". In both, except-from is a list of domain names.
TUPLE_TYPE(t_denyaddresses, {"acl", nullptr, &t_aml, 0}, {"except-from", "except-from", &t_namelist, OPT});
TUPLE_TYPE(t_denyaliases, {"name", nullptr, &t_namelist, 0}, {"except-from", "except-from", &t_namelist, OPT});
TUPLE_TYPE(t_disablealgorithms, {"name", nullptr, &t_name, 0}, {"algorithms", nullptr, &t_strlist, 0});
TUPLE_TYPE(t_mustbesecure, {"name", nullptr, &t_name, 0}, {"value", nullptr, &t_bool, 0});
// The second number has no keyword and is recognised by position. sig-validity-interval 30 7 gives
// validity 30 and re-sign 7; with 30 alone, re-sign is a void object.
TUPLE_TYPE(t_sigvalidity, {"validity", nullptr, &t_u32, 0}, {"re-sign", nullptr, &t_u32, OPT});
// The single field is optional, so the clause may stand without any value; the result is still a
// tuple, with a void exclude field.
TUPLE_TYPE(t_rootdelegation, {"exclude", "exclude", &t_namelist, OPT});
// The three selectors may be left out but the order may not. type A order cyclic gives void class
// and name fields, which a reader has to allow for.
TUPLE_TYPE(t_rrsetorderelt, {"class", "class", &t_str, OPT}, {"type", "type", &t_str, OPT},
           {"name", "name", &t_str, OPT}, {"order", "order", &t_ordering, 0});
LIST_OF(t_rrsetorder, t_rrsetorderelt);

// dnssec-lookaside (auto | no | DOMAIN trust-anchor NAME).
static const cfg_tuplefield lookaside_fields[] = {{"domain", nullptr, &t_name, 0},
                                                  {"trust-anchor", "trust-anchor", &t_name, OPT}};
// The literal 2 matches the fields above, and parse_lookaside fills the same two positions by
// hand.
static const cfg_tupledef lookaside_def = {lookaside_fields, 2};
static qel_result_t parse_lookaside(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
static const cfg_type_t t_lookaside = {"dnssec-lookaside", parse_lookaside, cfg_print_tuple, cfg_rep_tuple,
                                       &lookaside_def};
// Gives the same tuple shape for all three forms. auto and no become the domain field with a void
// trust-anchor, and a domain goes through the general tuple parser. The type of the first field
// still tells the keyword from a domain spelled the same way.
static qel_result_t parse_lookaside(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  qel_result_t result = cfg_peektoken(pctx);
  if (result != QEL_R_SUCCESS) return result;
  // The test matches unquoted words in any case, so a domain really called auto can be written in
  // quotes. The keywords have to be caught before the tuple parser, which would read them as
  // domain names.
  if (!cfg_tok_isword(pctx, "auto") && !cfg_tok_isword(pctx, "no")) return cfg_parse_tuple(pctx, type, ret);
  cfg_obj_t *tuple = nullptr;
  result = cfg_create_tuple(pctx, type, &tuple);
  if (result == QEL_R_SUCCESS) result = cfg_parse_obj(pctx, &t_autono, &tuple->value.tuple.fields[0]);
  if (result == QEL_R_SUCCESS) result = cfg_create_void(pctx, &tuple->value.tuple.fields[1]);
  // The caller's pointer is set once both fields are filled. A tuple given up halfway needs no
  // release here, because objects belong to the tree of the parse, which is freed as a whole.
  if (result == QEL_R_SUCCESS) *ret = tuple;
  return result;
}

// Response policy zones.
// The target is there only after "cname"; without it nothing is printed for it.
static const cfg_tuplefield rpzpolicy_fields[] = {{"policy name", nullptr, &t_rpzpolicyword, 0},
                                                  {"cname", nullptr, &t_name, OPT}};
static const cfg_tupledef rpzpolicy_def = {rpzpolicy_fields, 2};
// Reads the policy word and then decides from it whether a target follows. The general tuple
// parser would take any word that comes next as the optional target: in policy nxdomain
// recursive-only yes it would swallow recursive-only as a domain name.
static qel_result_t parse_rpzpolicy(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  cfg_obj_t *tuple = nullptr;
  qel_result_t result = cfg_peektoken(pctx);
  if (result == QEL_R_SUCCESS) result = cfg_create_tuple(pctx, type, &tuple);
  if (result == QEL_R_SUCCESS) result = cfg_parse_obj(pctx, &t_rpzpolicyword, &tuple->value.tuple.fields[0]);
  if (result != QEL_R_SUCCESS) return result;
  // strcmp respects case, so this relies on cfg_parse_enum storing the word as spelled in its
  // list, whatever case the file used.
  if (strcmp(tuple->value.tuple.fields[0]->value.string.base, "cname") == 0)
    result = cfg_parse_obj(pctx, &t_name, &tuple->value.tuple.fields[1]);
  else
    result = cfg_create_void(pctx, &tuple->value.tuple.fields[1]);
  if (result == QEL_R_SUCCESS) *ret = tuple;
  return result;
}
static const cfg_type_t t_rpzpolicy = {"policy", parse_rpzpolicy, cfg_print_tuple, cfg_rep_tuple, &rpzpolicy_def};
// Field names are what readers pass to cfg_tuple_get and need not equal the keyword: the zone is
// introduced by zone but looked up as "zone name", with the space.
TUPLE_TYPE(t_rpzzone, {"zone name", "zone", &t_name, 0}, {"policy", "policy", &t_rpzpolicy, OPT},
           {"recursive-only", "recursive-only", &t_bool, OPT}, {"max-policy-ttl", "max-policy-ttl", &t_u32, OPT});
LIST_OF(t_rpzzonelist, t_rpzzone);
// recursive-only and max-policy-ttl exist both here, after the closing brace, and for a single
// zone inside the list. They are separate fields, and deciding which one wins is left to the code
// that reads them.
TUPLE_TYPE(t_responsepolicy, {"zone list", nullptr, &t_rpzzonelist, 0},
           {"recursive-only", "recursive-only", &t_bool, OPT}, {"break-dnssec", "break-dnssec", &t_bool, OPT},
           {"max-policy-ttl", "max-policy-ttl", &t_u32, OPT}, {"min-ns-dots", "min-ns-dots", &t_u32, OPT});

// update-policy local | { (grant|deny) IDENTITY MATCHTYPE [NAME] [TYPE ...]; ... }.
// The name is absent exactly for zonesub.
static bool isplainword(const char *s, std::size_t len) {
  // An empty string has to be quoted; printed bare it would leave no token at all.
  if (len == 0) return false;
  for (std::size_t i = 0; i < len; i++) {
    // isalnum is defined for values of unsigned char and EOF, so a plain char with its high bit
    // set must not be passed as a negative number.
    unsigned char c = (unsigned char)s[i];
    if (!(isalnum(c) || c == '-' || c == '_' || c == '.' || c == '*' || c == '+' || c == '/')) return false;
  }
  return true;
}
// Prints a word bare where that is unambiguous. A is printed as it is, while an empty word, one
// with a blank, and none in any case get quotes. parse_word takes both spellings, so the output
// reads back as the same value.
static void print_word(cfg_printer *pctx, const cfg_obj_t *obj) {
  if (isplainword(obj->value.string.base, obj->value.string.length) &&
      strcasecmp(obj->value.string.base, "none") != 0)
    cfg_print_chars(pctx, obj->value.string.base, obj->value.string.length);
  else
    cfg_print_quoted(pctx, obj->value.string.base, obj->value.string.length);
}
static qel_result_t parse_word(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  qel_result_t result = cfg_gettoken(pctx);
  if (result != QEL_R_SUCCESS) return result;
  if (!cfg_tok_isstring(pctx)) return cfg_expected(pctx, "a type");
  return cfg_create_string(pctx, pctx->toktext, type, ret);
}
static const cfg_type_t t_word = {"word", parse_word, print_word, cfg_rep_string, nullptr};
// The blank goes before each element but the first, so there is none at the end, and an empty list
// prints nothing.
static void print_spacedlist(cfg_printer *pctx, const cfg_obj_t *obj) {
  bool first = true;
  for (const cfg_listelt *e = obj->value.list.head; e != nullptr; e = e->next) {
    if (!first) cfg_print_chars(pctx, " ", 1);
    first = false;
    cfg_print_obj(pctx, e->obj);
  }
}
// There is no parse routine because the list has no brackets to mark its end; parse_updaterule
// creates it and appends the words itself.
static const cfg_type_t t_typelist = {"types", nullptr, print_spacedlist, cfg_rep_list, &t_word};
static const cfg_tuplefield updaterule_fields[] = {{"mode", nullptr, &t_grantdeny, 0},
                                                   {"identity", nullptr, &t_name, 0},
                                                   {"matchtype", nullptr, &t_matchtype, 0},
                                                   {"name", nullptr, &t_name, OPT},
                                                   {"types", nullptr, &t_typelist, 0}};
// The literal 5 and the indexes f[0] to f[4] in parse_updaterule both follow the order of the
// fields above.
static const cfg_tupledef updaterule_def = {updaterule_fields, 5};
static qel_result_t parse_updaterule(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  cfg_obj_t *tuple = nullptr;
  qel_result_t result = cfg_peektoken(pctx);
  if (result == QEL_R_SUCCESS) result = cfg_create_tuple(pctx, type, &tuple);
  cfg_obj_t **f = result == QEL_R_SUCCESS ? tuple->value.tuple.fields : nullptr;
  if (result == QEL_R_SUCCESS) result = cfg_parse_obj(pctx, &t_grantdeny, &f[0]);
  if (result == QEL_R_SUCCESS) result = cfg_parse_obj(pctx, &t_name, &f[1]);
  if (result == QEL_R_SUCCESS) result = cfg_parse_obj(pctx, &t_matchtype, &f[2]);
  if (result != QEL_R_SUCCESS) return result;
  // Without this case the first record type after zonesub would be taken as the name, and the rule
  // would cover the wrong set of types.
  if (strcmp(f[2]->value.string.base, "zonesub") == 0)
    result = cfg_create_void(pctx, &f[3]);
  else
    result = cfg_parse_obj(pctx, &t_name, &f[3]);
  if (result == QEL_R_SUCCESS) result = cfg_create_list(pctx, &t_typelist, &f[4]);
  // Collects words up to the first token that is not a string. That token is just peeked at, so
  // the semicolon stays for the caller. When no types are given the field is an empty list, not a
  // void object.
  while (result == QEL_R_SUCCESS) {
    result = cfg_peektoken(pctx);
    if (result != QEL_R_SUCCESS || !cfg_tok_isstring(pctx)) break;
    cfg_obj_t *word = nullptr;
    result = parse_word(pctx, &t_word, &word);
    if (result == QEL_R_SUCCESS) result = cfg_list_append(pctx, f[4], word);
  }
  if (result == QEL_R_SUCCESS) *ret = tuple;
  return result;
}
static const cfg_type_t t_updaterule = {"update-policy rule", parse_updaterule, cfg_print_tuple, cfg_rep_tuple,
                                        &updaterule_def};
LIST_OF(t_updaterules, t_updaterule);
static qel_result_t parse_updatepolicy(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  qel_result_t result = cfg_peektoken(pctx);
  if (result != QEL_R_SUCCESS) return result;
  if (cfg_tok_isword(pctx, "local")) {
    (void)cfg_gettoken(pctx);
    // The token was already read by the peek, so fetching it merely consumes it. The result is a
    // string for local and a list for written rules, and readers tell them apart by kind.
    return cfg_create_string(pctx, "local", &cfg_type_keyword, ret);
  }
  return cfg_parse_obj(pctx, &t_updaterules, ret);
}
static const cfg_type_t t_updatepolicy = {"update-policy", parse_updatepolicy, nullptr, cfg_rep_void, nullptr};

// Logging severities: a word, or debug with a level (a number).
static void print_debuglevel(cfg_printer *pctx, const cfg_obj_t *obj) {
  // The longest text is debug, a blank and the ten digits of 4294967295, 16 characters and a
  // terminator, so 32 bytes are enough and n is the full length.
  char buf[32];
  int n = snprintf(buf, sizeof(buf), "debug %u", obj->value.uint32);
  cfg_print_chars(pctx, buf, (std::size_t)n);
}
// Not parsed under this type: parse_severity reads an ordinary number and then changes its type to
// this one.
static const cfg_type_t t_debuglevel = {"debug level", nullptr, print_debuglevel, cfg_rep_uint32, nullptr};
// Returns one of two kinds. severity info gives a string, and so does debug without a level;
// severity debug 3 gives the number 3 and drops the word. A reader has to test for a number before
// asking for a string.
static qel_result_t parse_severity(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  cfg_obj_t *word = nullptr;
  qel_result_t result = cfg_parse_obj(pctx, &t_severityword, &word);
  if (result != QEL_R_SUCCESS) return result;
  // The lookahead for a number runs only after debug, because the first test settles the other
  // words. A number after info is therefore left unread here.
  if (strcmp(word->value.string.base, "debug") != 0 || !cfg_type_canstart(pctx, &cfg_type_uint32)) {
    *ret = word;
    // The lookahead may have met a broken token stream, which must not pass for a missing level.
    return pctx->fatal ? QEL_R_FAILURE : QEL_R_SUCCESS;
  }
  cfg_obj_t *level = nullptr;
  result = cfg_parse_obj(pctx, &cfg_type_uint32, &level);
  if (result != QEL_R_SUCCESS) return result;
  // With the plain number type the level would print as 3, which is not a valid severity; the new
  // type makes it print as debug 3.
  level->type = &t_debuglevel;
  *ret = level;
  return QEL_R_SUCCESS;
}
static const cfg_type_t t_severity = {"severity", parse_severity, nullptr, cfg_rep_void, nullptr};

// Blocks ------------------------------------------------------------------------

#define MAP_TYPE(id, clauses, named)                                                                    \
  static const cfg_mapdef id##_def = {clauses, sizeof(clauses) / sizeof(clauses[0]), 0, 0, named, false, false}; \
  static const cfg_type_t id = {#id, cfg_parse_map, cfg_print_map, cfg_rep_map, &id##_def}

// The secret has an ordinary string type; it is the flag on its row that has the printer hide it.
// The daemon's file, both key files and tarnctl.conf use this block, so removing the flag would
// expose the secret in all of them.
static const cfg_clausedef_t key_clauses[] = {
    {"algorithm", &t_str, 0},
    {"secret", &t_str, CFG_CLAUSEFLAG_SECRET},
};
MAP_TYPE(t_key, key_clauses, &cfg_type_astring);

TUPLE_TYPE(t_logfile, {"file", nullptr, &t_str, 0}, {"versions", "versions", &cfg_type_uint32orunlimited, OPT},
           {"size", "size", &t_size, OPT});
// For null and stderr the presence of the clause is the whole message, and the value is void.
// syslog may or may not have a facility, so its value is a string or void; a channel without the
// clause gives QEL_R_NOTFOUND instead.
static const cfg_clausedef_t channel_clauses[] = {
    {"file", &t_logfile, 0},           {"syslog", &t_optstr, 0},          {"null", &cfg_type_void, 0},
    {"stderr", &cfg_type_void, 0},     {"severity", &t_severity, 0},      {"print-time", &t_bool, 0},
    {"print-severity", &t_bool, 0},    {"print-category", &t_bool, 0},
};
MAP_TYPE(t_channel, channel_clauses, &cfg_type_astring);
// The destinations are bare strings. Nothing in the grammar ties them to channel statements, so a
// misspelled channel name still parses.
TUPLE_TYPE(t_category, {"name", nullptr, &t_str, 0}, {"destinations", nullptr, &t_strlist, 0});
static const cfg_clausedef_t logging_clauses[] = {
    {"channel", &t_channel, CFG_CLAUSEFLAG_MULTI},
    {"category", &t_category, CFG_CLAUSEFLAG_MULTI},
};
MAP_TYPE(t_logging, logging_clauses, nullptr);

// allow is required for a control channel, while t_statschannel makes it optional; code that reads
// the latter must be ready for a void object.
TUPLE_TYPE(t_inetcontrol, {"address", nullptr, &cfg_type_sockaddrwild, 0}, {"allow", "allow", &t_aml, 0},
           {"keys", "keys", &t_strlist, OPT});
// Path, perm, owner and group must all be given; keys is the one part that may be missing.
TUPLE_TYPE(t_unixcontrol, {"path", nullptr, &t_str, 0}, {"perm", "perm", &t_u32, 0}, {"owner", "owner", &t_u32, 0},
           {"group", "group", &t_u32, 0}, {"keys", "keys", &t_strlist, OPT});
static const cfg_clausedef_t controls_clauses[] = {
    {"inet", &t_inetcontrol, CFG_CLAUSEFLAG_MULTI},
    {"unix", &t_unixcontrol, CFG_CLAUSEFLAG_MULTI},
};
MAP_TYPE(t_controls, controls_clauses, nullptr);

TUPLE_TYPE(t_statschannel, {"address", nullptr, &cfg_type_sockaddrwild, 0}, {"allow", "allow", &t_aml, OPT});
static const cfg_clausedef_t statschannels_clauses[] = {
    {"inet", &t_statschannel, CFG_CLAUSEFLAG_MULTI},
};
MAP_TYPE(t_statschannels, statschannels_clauses, nullptr);

// The class has no keyword, so it is present when a string follows the name: view internal; leaves
// it void, and view internal IN; sets it.
TUPLE_TYPE(t_slimrview, {"name", nullptr, &t_str, 0}, {"class", nullptr, &t_str, OPT});
TUPLE_TYPE(t_slimrlisten, {"port", "port", &t_u32, OPT}, {"addresses", nullptr, &t_salist, 0});
static const cfg_clausedef_t slimr_clauses[] = {
    {"view", &t_slimrview, 0},
    {"search", &t_strlist, 0},
    {"ndots", &t_u32, 0},
    {"listen-on", &t_slimrlisten, 0},
};
MAP_TYPE(t_slimr, slimr_clauses, nullptr);

// The conversion to ACLs in aclconf.cpp reads these fields as "name" and "value", so renaming one
// here breaks it at run time and not at compile time.
TUPLE_TYPE(t_acl, {"name", nullptr, &t_str, 0}, {"value", nullptr, &t_aml, 0});

// These rows stand apart from the daemon's table even where names agree, such as edns-udp-size or
// transfer-format, so a changed type has to be changed in both. keys is a single string here, not
// a list as in controls.
static const cfg_clausedef_t server_clauses[] = {
    {"bogus", &t_bool, 0},
    {"provide-ixfr", &t_bool, 0},
    {"request-ixfr", &t_bool, 0},
    {"request-nsid", &t_bool, 0},
    {"edns", &t_bool, 0},
    {"edns-udp-size", &t_u32, 0},
    {"max-udp-size", &t_u32, 0},
    {"transfers", &t_u32, 0},
    {"transfer-format", &t_transferformat, 0},
    {"keys", &t_str, 0},
    {"transfer-source", &t_sa4, 0},
    {"transfer-source-v6", &t_sa6, 0},
    {"notify-source", &t_sa4, 0},
    {"notify-source-v6", &t_sa6, 0},
    {"query-source", &cfg_type_querysource4, 0},
    {"query-source-v6", &cfg_type_querysource6, 0},
};
MAP_TYPE(t_server, server_clauses, &cfg_type_netprefix);

TUPLE_TYPE(t_trustedkey, {"name", nullptr, &t_name, 0}, {"flags", nullptr, &t_u32, 0},
           {"protocol", nullptr, &t_u32, 0}, {"algorithm", nullptr, &t_u32, 0}, {"key", nullptr, &t_str, 0});
LIST_OF(t_trustedkeys, t_trustedkey);
// The extra init field in second place moves the later ones: flags is at position 1 in a trusted
// key and at position 2 here. Code that handles both kinds should read fields by name.
TUPLE_TYPE(t_managedkey, {"name", nullptr, &t_name, 0}, {"init", nullptr, &t_str, 0},
           {"flags", nullptr, &t_u32, 0}, {"protocol", nullptr, &t_u32, 0}, {"algorithm", nullptr, &t_u32, 0},
           {"key", nullptr, &t_str, 0});
LIST_OF(t_managedkeys, t_managedkey);

static const cfg_clausedef_t dlz_clauses[] = {
    {"database", &t_str, 0},
};
MAP_TYPE(t_dlz, dlz_clauses, &cfg_type_astring);

// The block's name is a prefix with a length, while suffix is an address without one. clients,
// mapped and exclude are full address-match lists, so they may refer to named acls.
static const cfg_clausedef_t dns64_clauses[] = {
    {"clients", &t_aml, 0},         {"mapped", &t_aml, 0},         {"exclude", &t_aml, 0},
    {"suffix", &cfg_type_netaddr, 0}, {"recursive-only", &t_bool, 0}, {"break-dnssec", &t_bool, 0},
};
MAP_TYPE(t_dns64, dns64_clauses, &cfg_type_netprefix);

// The rows fix just the kind of each value. No bounds are given here, such as a largest prefix
// length, so they have to be enforced after parsing.
static const cfg_clausedef_t ratelimit_clauses[] = {
    {"responses-per-second", &t_u32, 0}, {"referrals-per-second", &t_u32, 0}, {"nodata-per-second", &t_u32, 0},
    {"nxdomains-per-second", &t_u32, 0}, {"errors-per-second", &t_u32, 0},    {"all-per-second", &t_u32, 0},
    {"window", &t_u32, 0},               {"slip", &t_u32, 0},                 {"qps-scale", &t_u32, 0},
    {"ipv4-prefix-length", &t_u32, 0},   {"ipv6-prefix-length", &t_u32, 0},   {"min-table-size", &t_u32, 0},
    {"max-table-size", &t_u32, 0},       {"exempt-clients", &t_aml, 0},       {"log-only", &t_bool, 0},
};
MAP_TYPE(t_ratelimit, ratelimit_clauses, nullptr);

// The daemon's table ------------------------------------------------------------

#define TOP CFG_CLAUSEFLAG_TOP
#define VST CFG_CLAUSEFLAG_VIEWSTMT
// These one-letter macros stay defined to the end of the file, so nothing below may use O, V or Z
// as an identifier of its own.
#define O CFG_CLAUSEFLAG_OPTIONS
#define V CFG_CLAUSEFLAG_VIEW
#define Z CFG_CLAUSEFLAG_ZONE
#define MULTI CFG_CLAUSEFLAG_MULTI
#define OBS CFG_CLAUSEFLAG_OBSOLETE

// Declared ahead because the types form a cycle: the clause table names t_view, which names the
// view block, which points back to the table. The extern declarations also give the constants
// external linkage, which a const object in C++ lacks by default.
extern const cfg_type_t cfg_type_options;
extern const cfg_type_t cfg_type_viewopts;
extern const cfg_type_t cfg_type_zoneopts;
// The class is recognised by position: in view internal { the brace cannot start a string, so the
// class is void, while view internal IN { sets it.
TUPLE_TYPE(t_view, {"name", nullptr, &t_str, 0}, {"class", nullptr, &t_str, OPT},
           {"options", nullptr, &cfg_type_viewopts, 0});
TUPLE_TYPE(t_zone, {"name", nullptr, &t_str, 0}, {"class", nullptr, &t_str, OPT},
           {"options", nullptr, &cfg_type_zoneopts, 0});

// The rows decide both what parses and what the checker allows, so a clause is added or moved here
// alone. Two names have two rows: masters is a statement and a zone clause, and check-names is a
// repeatable clause of options and views and a single one of zones. Obsolete rows keep a type, so
// their values must still be well formed.
const cfg_clausedef_t cfg_tarnsrvconf_clauses[] = {
    // Statements.
    {"options", &cfg_type_options, TOP},
    {"logging", &t_logging, TOP},
    {"controls", &t_controls, TOP | MULTI},
    {"statistics-channels", &t_statschannels, TOP | MULTI},
    {"slimr", &t_slimr, TOP | MULTI},
    {"key", &t_key, TOP | VST | MULTI},
    {"acl", &t_acl, TOP | MULTI},
    {"masters", &t_mastersstmt, TOP | MULTI},
    {"server", &t_server, TOP | VST | MULTI},
    {"trusted-keys", &t_trustedkeys, TOP | VST | MULTI},
    {"managed-keys", &t_managedkeys, TOP | VST | MULTI},
    {"dlz", &t_dlz, TOP | VST | MULTI},
    {"view", &t_view, TOP | MULTI},
    {"zone", &t_zone, TOP | VST | MULTI},

    // Options only.
    {"directory", &t_str, O | CFG_CLAUSEFLAG_CALLBACK},
    {"tarnkeys-file", &t_str, O},
    {"random-device", &t_str, O},
    {"stacksize", &t_size, O},
    {"datasize", &t_size, O},
    {"coresize", &t_size, O},
    {"files", &t_size, O},
    {"reserved-sockets", &t_u32, O},
    {"transfers-out", &t_u32, O},
    {"tcp-clients", &t_u32, O},
    {"recursive-clients", &t_u32, O},
    {"transfers-in", &t_u32, O},
    {"transfers-per-ns", &t_u32, O},
    {"serial-query-rate", &t_u32, O},
    {"port", &t_u32, O},
    {"tcp-listen-queue", &t_u32, O},
    {"interface-interval", &t_u32, O},
    {"heartbeat-interval", &t_u32, O},
    {"blackhole", &t_aml, O},
    {"match-mapped-addresses", &t_bool, O},
    {"use-v4-udp-ports", &cfg_type_portlist, O},
    {"avoid-v4-udp-ports", &cfg_type_portlist, O},
    {"use-v6-udp-ports", &cfg_type_portlist, O},
    {"avoid-v6-udp-ports", &cfg_type_portlist, O},
    {"listen-on", &t_listenon, O | MULTI},
    {"listen-on-v6", &t_listenon, O | MULTI},
    {"pid-file", &t_strornone, O},
    {"querylog", &t_bool, O},
    {"memstatistics", &t_bool, O},
    {"flush-zones-on-shutdown", &t_bool, O},
    {"memstatistics-file", &t_str, O},
    {"statistics-file", &t_str, O},
    {"dump-file", &t_str, O},
    {"secroots-file", &t_str, O},
    {"recursing-file", &t_str, O},
    {"version", &t_strornone, O},
    {"hostname", &t_strornone, O},
    {"server-id", &t_serverid, O},
    {"session-keyfile", &t_strornone, O},
    {"session-keyname", &t_str, O},
    {"session-keyalg", &t_str, O},
    {"tkey-dhkey", &t_tkeydhkey, O},
    {"tkey-domain", &t_str, O},
    {"tkey-gssapi-credential", &t_str, O},
    {"tkey-gssapi-keytab", &t_str, O},
    {"deallocate-on-exit", &t_bool, O | OBS},
    {"fake-iquery", &t_bool, O | OBS},
    {"has-old-clients", &t_bool, O | OBS},
    {"host-statistics", &t_bool, O | OBS},
    {"multiple-cnames", &t_bool, O | OBS},
    {"treat-cr-as-space", &t_bool, O | OBS},
    {"use-id-pool", &t_bool, O | OBS},
    {"use-ixfr", &t_bool, O | OBS},
    {"maintain-ixfr-base", &t_bool, O | OBS},
    {"rfc2308-type1", &t_bool, O | OBS},
    {"fetch-glue", &t_bool, O | OBS},
    {"serial-queries", &t_u32, O | OBS},
    {"statistics-interval", &t_u32, O | OBS},
    {"min-roots", &t_u32, O | OBS},

    // Options and views.
    {"acache-enable", &t_bool, O | V},
    {"acache-cleaning-interval", &t_u32, O | V},
    {"max-acache-size", &t_size, O | V},
    {"additional-from-auth", &t_bool, O | V},
    {"additional-from-cache", &t_bool, O | V},
    {"auth-nxdomain", &t_bool, O | V},
    {"minimal-responses", &t_bool, O | V},
    {"recursion", &t_bool, O | V},
    {"dnssec-enable", &t_bool, O | V},
    {"dnssec-accept-expired", &t_bool, O | V},
    {"empty-zones-enable", &t_bool, O | V},
    {"zero-no-soa-ttl-cache", &t_bool, O | V},
    {"match-recursive-only", &t_bool, O | V},
    {"allow-new-zones", &t_bool, O | V},
    {"provide-ixfr", &t_bool, O | V},
    {"request-nsid", &t_bool, O | V},
    {"allow-query-cache", &t_aml, O | V},
    {"allow-query-cache-on", &t_aml, O | V},
    {"allow-recursion", &t_aml, O | V},
    {"allow-recursion-on", &t_aml, O | V},
    {"match-clients", &t_aml, O | V},
    {"match-destinations", &t_aml, O | V},
    {"filter-aaaa", &t_aml, O | V},
    {"sortlist", &t_aml, O | V},
    {"attach-cache", &t_str, O | V},
    {"cache-file", &t_str, O | V},
    {"empty-server", &t_str, O | V},
    {"empty-contact", &t_str, O | V},
    {"dns64-server", &t_str, O | V},
    {"dns64-contact", &t_str, O | V},
    {"managed-keys-directory", &t_str, O | V},
    {"check-names", &t_checknames, O | V | MULTI},
    {"cleaning-interval", &t_u32, O | V},
    {"clients-per-query", &t_u32, O | V},
    {"max-clients-per-query", &t_u32, O | V},
    {"lame-ttl", &t_u32, O | V},
    {"resolver-query-timeout", &t_u32, O | V},
    {"max-cache-ttl", &t_u32, O | V},
    {"max-ncache-ttl", &t_u32, O | V},
    {"max-rsa-exponent-size", &t_u32, O | V},
    {"edns-udp-size", &t_u32, O | V},
    {"max-udp-size", &t_u32, O | V},
    {"max-cache-size", &t_size, O | V},
    {"deny-answer-addresses", &t_denyaddresses, O | V},
    {"deny-answer-aliases", &t_denyaliases, O | V},
    {"disable-algorithms", &t_disablealgorithms, O | V | MULTI},
    {"disable-empty-zone", &t_name, O | V | MULTI},
    {"dns64", &t_dns64, O | V | MULTI},
    {"dnssec-validation", &t_validation, O | V},
    {"dnssec-lookaside", &t_lookaside, O | V | MULTI},
    {"dnssec-must-be-secure", &t_mustbesecure, O | V | MULTI},
    {"dual-stack-servers", &t_dualstack, O | V},
    {"filter-aaaa-on-v4", &t_filteraaaa, O | V},
    {"preferred-glue", &t_preferredglue, O | V},
    {"transfer-format", &t_transferformat, O | V},
    {"query-source", &cfg_type_querysource4, O | V},
    {"query-source-v6", &cfg_type_querysource6, O | V},
    {"rate-limit", &t_ratelimit, O | V},
    {"response-policy", &t_responsepolicy, O | V},
    {"root-delegation-only", &t_rootdelegation, O | V},
    {"rrset-order", &t_rrsetorder, O | V},

    // Options, views and zones.
    {"allow-notify", &t_aml, O | V | Z},
    {"allow-query", &t_aml, O | V | Z},
    {"allow-query-on", &t_aml, O | V | Z},
    {"allow-transfer", &t_aml, O | V | Z},
    {"allow-update", &t_aml, O | V | Z},
    {"allow-update-forwarding", &t_aml, O | V | Z},
    {"also-notify", &t_portiplist, O | V | Z},
    {"forwarders", &t_forwarders, O | V | Z},
    {"forward", &t_forwardtype, O | V | Z},
    {"notify-source", &t_sa4, O | V | Z},
    {"notify-source-v6", &t_sa6, O | V | Z},
    {"transfer-source", &t_sa4, O | V | Z},
    {"transfer-source-v6", &t_sa6, O | V | Z},
    {"alt-transfer-source", &t_sa4, O | V | Z},
    {"alt-transfer-source-v6", &t_sa6, O | V | Z},
    {"check-dup-records", &t_checkmode, O | V | Z},
    {"check-mx", &t_checkmode, O | V | Z},
    {"check-mx-cname", &t_checkmode, O | V | Z},
    {"check-srv-cname", &t_checkmode, O | V | Z},
    {"check-spf", &t_checkspf, O | V | Z},
    {"check-names", &t_checknames, Z},
    {"check-integrity", &t_bool, O | V | Z},
    {"check-sibling", &t_bool, O | V | Z},
    {"check-wildcard", &t_bool, O | V | Z},
    {"dnssec-dnskey-kskonly", &t_bool, O | V | Z},
    {"dnssec-secure-to-insecure", &t_bool, O | V | Z},
    {"update-check-ksk", &t_bool, O | V | Z},
    {"multi-master", &t_bool, O | V | Z},
    {"notify-to-soa", &t_bool, O | V | Z},
    {"nsec3-test-zone", &t_bool, O | V | Z},
    {"request-ixfr", &t_bool, O | V | Z},
    {"try-tcp-refresh", &t_bool, O | V | Z},
    {"use-alt-transfer-source", &t_bool, O | V | Z},
    {"zero-no-soa-ttl", &t_bool, O | V | Z},
    {"inline-signing", &t_bool, O | V | Z},
    {"dialup", &t_dialup, O | V | Z},
    {"notify", &t_notify, O | V | Z},
    {"ixfr-from-differences", &t_ixfrdiff, O | V | Z},
    {"zone-statistics", &t_zonestats, O | V | Z},
    {"auto-dnssec", &t_autodnssec, O | V | Z},
    {"dnssec-update-mode", &t_updatemode, O | V | Z},
    {"masterfile-format", &t_masterformat, O | V | Z},
    {"serial-update-method", &t_serialupdate, O | V | Z},
    {"key-directory", &t_str, O | V | Z},
    {"max-journal-size", &t_size, O | V | Z},
    {"sig-validity-interval", &t_sigvalidity, O | V | Z},
    {"dnssec-loadkeys-interval", &t_u32, O | V | Z},
    {"notify-delay", &t_u32, O | V | Z},
    {"sig-signing-nodes", &t_u32, O | V | Z},
    {"sig-signing-signatures", &t_u32, O | V | Z},
    {"sig-signing-type", &t_u32, O | V | Z},
    {"max-refresh-time", &t_u32, O | V | Z},
    {"min-refresh-time", &t_u32, O | V | Z},
    {"max-retry-time", &t_u32, O | V | Z},
    {"min-retry-time", &t_u32, O | V | Z},
    {"max-transfer-time-in", &t_u32, O | V | Z},
    {"max-transfer-idle-in", &t_u32, O | V | Z},
    {"max-transfer-time-out", &t_u32, O | V | Z},
    {"max-transfer-idle-out", &t_u32, O | V | Z},

    // Zones only.
    {"type", &t_zonetype, Z},
    {"file", &t_str, Z},
    {"database", &t_str, Z},
    {"journal", &t_str, Z},
    {"masters", &t_portiplist, Z},
    {"update-policy", &t_updatepolicy, Z},
    {"server-addresses", &t_salist, Z},
    {"server-names", &t_namelist, Z},
    {"delegation-only", &t_bool, Z},
};
// The header declares the array without a bound, so its size can be computed just in this file and
// is exported for others to walk the table.
const std::size_t cfg_tarnsrvconf_nclauses = sizeof(cfg_tarnsrvconf_clauses) / sizeof(cfg_tarnsrvconf_clauses[0]);

// Expands to two initialisers, the address and the row count, which fill the first two members of
// a cfg_mapdef.
#define TABLE cfg_tarnsrvconf_clauses, sizeof(cfg_tarnsrvconf_clauses) / sizeof(cfg_tarnsrvconf_clauses[0])
// The accept mask is wider than the place, so a zone clause such as type written in options still
// parses and the checker can name the mistake. The place settles names with two rows: check-names
// meets O | V | Z twice, and O picks the repeatable row, whose value is a list.
static const cfg_mapdef options_def = {TABLE, O | V | Z, O, nullptr, false, false};
// VST adds the statements a view may hold: key, server, trusted-keys, managed-keys, dlz and zone.
// acl and masters statements lack that flag and stay at the top level.
static const cfg_mapdef viewopts_def = {TABLE, O | V | Z | VST, V, nullptr, false, false};
// Without VST a zone cannot contain another zone or a key, which ends the nesting of blocks. With
// the place Z, check-names resolves to the row without MULTI, so its value is a single object here
// and not a list.
static const cfg_mapdef zoneopts_def = {TABLE, O | V | Z, Z, nullptr, false, false};
// At the top level both masks are TOP, so a clause such as recursion outside a block is not
// accepted. The first true means that the file itself is the block and has no braces.
static const cfg_mapdef tarnsrvconf_def = {TABLE, TOP, TOP, nullptr, true, false};
// The three block types share their routines and differ in the definition they point to. The
// string is a name for the type, not the keyword that opens the block.
const cfg_type_t cfg_type_options = {"options", cfg_parse_map, cfg_print_map, cfg_rep_map, &options_def};
const cfg_type_t cfg_type_viewopts = {"view", cfg_parse_map, cfg_print_map, cfg_rep_map, &viewopts_def};
const cfg_type_t cfg_type_zoneopts = {"zone", cfg_parse_map, cfg_print_map, cfg_rep_map, &zoneopts_def};
const cfg_type_t cfg_type_tarnsrvconf = {"tarnsrvconf", cfg_parse_map, cfg_print_map, cfg_rep_map,
                                         &tarnsrvconf_def};

// The other grammars --------------------------------------------------------------

#define TOPMAP(id, clauses, exactlyone)                                                                      \
  static const cfg_mapdef id##_def = {clauses, sizeof(clauses) / sizeof(clauses[0]), 0, 0, nullptr, true, \
                                      exactlyone};                                                         \
  const cfg_type_t id = {#id, cfg_parse_map, cfg_print_map, cfg_rep_map, &id##_def}

// The rows use the same value types as the daemon's table, so code that reads trust anchors can
// treat objects from either file alike.
static const cfg_clausedef_t tarnkeys_clauses[] = {
    {"trusted-keys", &t_trustedkeys, TOP | MULTI},
    {"managed-keys", &t_managedkeys, TOP | MULTI},
};
TOPMAP(cfg_type_tarnkeys, tarnkeys_clauses, false);

// A zone read from this file has the same tuple type as one in the main file, and with MULTI the
// clause gives a list even for a single zone.
static const cfg_clausedef_t newzones_clauses[] = {
    {"zone", &t_zone, TOP | MULTI},
};
TOPMAP(cfg_type_newzones, newzones_clauses, false);

// Class and view are both optional strings told apart by position, so a single word after the name
// is the class: addzone example internal { ... } sets the class to internal and leaves the view
// void. To give a view, the class must be written too.
TUPLE_TYPE(t_addzone, {"name", nullptr, &t_str, 0}, {"class", nullptr, &t_str, OPT},
           {"view", nullptr, &t_str, OPT}, {"options", nullptr, &cfg_type_zoneopts, 0});
// Without MULTI the value is the addzone tuple itself and not a list with one element.
static const cfg_clausedef_t addzone_clauses[] = {
    {"addzone", &t_addzone, TOP},
};
TOPMAP(cfg_type_addzoneconf, addzone_clauses, true);

// The same block as in tarnsrv.conf but without MULTI: looking up "key" gives the key block
// directly here, whereas in the main file it gives a list of blocks. Code that serves both has to
// allow for that.
static const cfg_clausedef_t keyfile_clauses[] = {
    {"key", &t_key, TOP},
};
TOPMAP(cfg_type_tarnctlkey, keyfile_clauses, true);
// Accepts the same text as cfg_type_tarnctlkey, since both use keyfile_clauses; a row changed
// there changes both. They remain separate types with separate addresses and names.
TOPMAP(cfg_type_sessionkey, keyfile_clauses, true);

// These options have nothing in common with the daemon's options block except the keyword; none of
// the daemon's clauses is accepted here.
static const cfg_clausedef_t ctloptions_clauses[] = {
    {"default-server", &t_str, 0},
    {"default-key", &t_str, 0},
    {"default-port", &t_u32, 0},
    {"default-source-address", &t_sa4, 0},
    {"default-source-address-v6", &t_sa6, 0},
};
MAP_TYPE(t_ctloptions, ctloptions_clauses, nullptr);
// key is a string that names a key, not a key block; the block with the secret is a statement of
// its own. An entry in addresses can be a host name as well as an address, and either can carry
// its own port.
static const cfg_clausedef_t ctlserver_clauses[] = {
    {"key", &t_str, 0},
    {"port", &t_u32, 0},
    {"addresses", &t_saorhostportlist, 0},
    {"source-address", &t_sa4, 0},
    {"source-address-v6", &t_sa6, 0},
};
// The name is a plain string, so a host name works as well as an address, unlike the daemon's
// server statement, which takes a prefix.
MAP_TYPE(t_ctlserver, ctlserver_clauses, &cfg_type_astring);
// server and key may be repeated and come back as lists, while options has no MULTI and comes back
// as the block itself.
static const cfg_clausedef_t tarnctlconf_clauses[] = {
    {"options", &t_ctloptions, TOP},
    {"server", &t_ctlserver, TOP | MULTI},
    {"key", &t_key, TOP | MULTI},
};
TOPMAP(cfg_type_tarnctlconf, tarnctlconf_clauses, false);

// The configuration grammars: seven grammar objects and the one clause table
// of the daemon's configuration.
//
// A grammar is a tree of types. Each value kind is parsed and printed by one
// routine; blocks (maps) take their clauses from tables of cfg_clausedef rows.
// The daemon's statements and clauses are one table,
// cfg_tarnsrvconf_clauses: name, value type, the places where the clause is
// valid and its flags. The parser accepts any row of the table in option,
// view and zone blocks and records where it was given; the checker refuses
// the wrong places from the same rows.
//
//   cfg_parse_file(parser, "tarnctl.conf", &cfg_type_tarnctlconf, &obj);
#pragma once

#include <cfg/cfg.h>

#include <cstddef>

// Places of a row of cfg_tarnsrvconf_clauses.
#define CFG_CLAUSEFLAG_TOP 0x0001u       // a top-level statement
#define CFG_CLAUSEFLAG_VIEWSTMT 0x0002u  // a statement inside a view block
#define CFG_CLAUSEFLAG_OPTIONS 0x0004u   // valid in options
#define CFG_CLAUSEFLAG_VIEW 0x0008u      // valid in a view block
#define CFG_CLAUSEFLAG_ZONE 0x0010u      // valid in a zone block
#define CFG_CLAUSEFLAG_PLACES 0x001fu
// Other flags.
#define CFG_CLAUSEFLAG_MULTI 0x0100u      // may be repeated; the value is a list
#define CFG_CLAUSEFLAG_CALLBACK 0x0200u   // the parser's callback runs after it
#define CFG_CLAUSEFLAG_SECRET 0x0400u     // hidden by CFG_PRINTER_XKEY
#define CFG_CLAUSEFLAG_OBSOLETE 0x0800u   // accepted, kept and printed, otherwise ignored

struct cfg_clausedef {
  const char *name;
  const cfg_type_t *type;
  unsigned int flags;
};
using cfg_clausedef_t = struct cfg_clausedef;

// The daemon's statements and clauses.
extern const cfg_clausedef_t cfg_tarnsrvconf_clauses[];
extern const std::size_t cfg_tarnsrvconf_nclauses;
// The row of cfg_tarnsrvconf_clauses that the parser chose for an object
// read from an options, view or zone block or the top level (null otherwise).
const cfg_clausedef_t *cfg_obj_clause(const cfg_obj_t *mapobj, const char *name);

// The clauses of a map in file order, each with the row the parser chose
// (a repeated clause appears once per value).
struct cfg_mapent;
using cfg_mapelt_t = struct cfg_mapent;
const cfg_mapelt_t *cfg_map_firstelt(const cfg_obj_t *mapobj);
const cfg_mapelt_t *cfg_map_nextelt(const cfg_mapelt_t *elt);
const cfg_clausedef_t *cfg_mapelt_clause(const cfg_mapelt_t *elt);
const cfg_obj_t *cfg_mapelt_value(const cfg_mapelt_t *elt);

// The fields of a tuple by position.
unsigned int cfg_tuple_nfields(const cfg_obj_t *tupleobj);
const cfg_obj_t *cfg_tuple_field(const cfg_obj_t *tupleobj, unsigned int i);

// Type tests for walkers (the checker): an address-match list; a block.
bool cfg_type_isaml(const cfg_type_t *type);

// tarnsrv.conf.
extern const cfg_type_t cfg_type_tarnsrvconf;
// trusted-keys and managed-keys statements only (the trust-anchor file).
extern const cfg_type_t cfg_type_tarnkeys;
// zone statements only (a view's new-zone file).
extern const cfg_type_t cfg_type_newzones;
// addzone NAME [CLASS [VIEW]] { zone clauses }: a tuple with "name",
// "class", "view" and the zone "options", as the "addzone" clause.
extern const cfg_type_t cfg_type_addzoneconf;
// Exactly one key statement (the control key file).
extern const cfg_type_t cfg_type_tarnctlkey;
// Exactly one key statement (the session key file).
extern const cfg_type_t cfg_type_sessionkey;
// tarnctl.conf.
extern const cfg_type_t cfg_type_tarnctlconf;

// The name of a type ("boolean", "integer", "map", ...), for messages.
const char *cfg_type_name(const cfg_type_t *type);

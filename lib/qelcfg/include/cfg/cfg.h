// The configuration parser and the parsed tree.
//
// A parser reads a file or a buffer in one grammar (<cfg/grammar.h>) into a
// tree of maps, tuples, lists and scalar values. Every object carries the file
// and line it came from; text and addresses read from a tree live as long as
// the tree. The tree is reference counted as a whole: attaching any object of
// it keeps all of it alive.
//
//   cfg_parser_t *parser = nullptr;
//   cfg_obj_t *config = nullptr;
//   RUNTIME_CHECK(cfg_parser_create(mctx, lctx, &parser) == QEL_R_SUCCESS);
//   if (cfg_parse_file(parser, "tarnsrv.conf", &cfg_type_tarnsrvconf, &config) == QEL_R_SUCCESS) {
//     const cfg_obj_t *options = nullptr;
//     (void)cfg_map_get(config, "options", &options);
//     cfg_obj_destroy(parser, &config);
//   }
//   cfg_parser_destroy(&parser);
#pragma once

#include <qel/buffer.h>
#include <qel/mem.h>
#include <qel/netaddr.h>
#include <qel/result.h>
#include <qel/sockaddr.h>
#include <qel/types.h>

#include <cstdint>

// The core library's log context (<qel/log.h>).
struct qel_log;
using qel_log_t = struct qel_log;

struct cfg_parser;
using cfg_parser_t = struct cfg_parser;
struct cfg_obj;
using cfg_obj_t = struct cfg_obj;
struct cfg_listelt;
using cfg_listelt_t = struct cfg_listelt;
struct cfg_type;
using cfg_type_t = struct cfg_type;

// Called right after the value of a clause that the grammar flags for it
// (the `directory` clause); an error result fails the parse.
using cfg_parsecallback_t = qel_result_t (*)(const char *clausename, const cfg_obj_t *obj, void *arg);

// lctx may be null: syntax errors then go to standard error.
[[nodiscard]] qel_result_t cfg_parser_create(qel_mem_t *mctx, qel_log_t *lctx, cfg_parser_t **ret);
void cfg_parser_attach(cfg_parser_t *src, cfg_parser_t **dest);
void cfg_parser_destroy(cfg_parser_t **pctxp);
void cfg_parser_setcallback(cfg_parser_t *pctx, cfg_parsecallback_t callback, void *arg);

// QEL_R_FILENOTFOUND when the file does not exist; any other failure after
// the errors have been logged as "file:line: message".
[[nodiscard]] qel_result_t cfg_parse_file(cfg_parser_t *pctx, const char *file, const cfg_type_t *type,
                                          cfg_obj_t **ret);
// Parses the buffer's used bytes (not NUL-terminated); objects report the
// file name "<buffer>".
[[nodiscard]] qel_result_t cfg_parse_buffer(cfg_parser_t *pctx, qel_buffer_t *buffer, const cfg_type_t *type,
                                            cfg_obj_t **ret);

void cfg_obj_attach(cfg_obj_t *src, cfg_obj_t **dest);
// Drops one reference to the tree; pctx may be null.
void cfg_obj_destroy(cfg_parser_t *pctx, cfg_obj_t **obj);

// Maps. A clause that may be repeated gives the list of all its values in
// file order. QEL_R_SUCCESS or QEL_R_NOTFOUND.
[[nodiscard]] qel_result_t cfg_map_get(const cfg_obj_t *mapobj, const char *name, const cfg_obj_t **obj);
// The name of a named map (key, server, channel, dns64), or the "name" field
// of a named statement tuple (zone, view, acl, masters); null otherwise.
const cfg_obj_t *cfg_map_getname(const cfg_obj_t *mapobj);
// Number of clauses given in the map.
unsigned int cfg_map_count(const cfg_obj_t *mapobj);

// Tuples: a field by name; an absent optional field is a void object.
const cfg_obj_t *cfg_tuple_get(const cfg_obj_t *tupleobj, const char *name);

// Lists in file order.
const cfg_listelt_t *cfg_list_first(const cfg_obj_t *obj);
const cfg_listelt_t *cfg_list_next(const cfg_listelt_t *elt);
const cfg_obj_t *cfg_listelt_value(const cfg_listelt_t *elt);
unsigned int cfg_list_length(const cfg_obj_t *obj);

// Kind tests; each is false for a null object.
bool cfg_obj_isvoid(const cfg_obj_t *obj);
bool cfg_obj_isboolean(const cfg_obj_t *obj);
bool cfg_obj_isuint32(const cfg_obj_t *obj);
bool cfg_obj_isuint64(const cfg_obj_t *obj);
bool cfg_obj_isstring(const cfg_obj_t *obj);
bool cfg_obj_issockaddr(const cfg_obj_t *obj);
bool cfg_obj_isnetprefix(const cfg_obj_t *obj);
bool cfg_obj_islist(const cfg_obj_t *obj);
bool cfg_obj_ismap(const cfg_obj_t *obj);
bool cfg_obj_istuple(const cfg_obj_t *obj);

// Values; each REQUIREs the matching kind.
bool cfg_obj_asboolean(const cfg_obj_t *obj);
uint32_t cfg_obj_asuint32(const cfg_obj_t *obj);
uint64_t cfg_obj_asuint64(const cfg_obj_t *obj);  // sizes; also takes a uint32
const char *cfg_obj_asstring(const cfg_obj_t *obj);
// The address with its port (0 when none was given).
const qel_sockaddr_t *cfg_obj_assockaddr(const cfg_obj_t *obj);
void cfg_obj_asnetprefix(const cfg_obj_t *obj, qel_netaddr_t *netaddr, unsigned int *prefixlen);

// Where the object came from: the file ("<buffer>" for buffers) and line.
const char *cfg_obj_file(const cfg_obj_t *obj);
unsigned int cfg_obj_line(const cfg_obj_t *obj);
// The grammar type of the object.
const cfg_type_t *cfg_obj_gettype(const cfg_obj_t *obj);

// Same kind and value, recursively; file and line are not compared.
bool cfg_obj_equal(const cfg_obj_t *a, const cfg_obj_t *b);

// Canonical printing through a writer. Flag CFG_PRINTER_XKEY hides every
// secret as "?" characters of its length.
#define CFG_PRINTER_XKEY 0x1u
using cfg_printfn_t = void (*)(void *closure, const char *text, int textlen);
void cfg_print(const cfg_obj_t *obj, cfg_printfn_t f, void *closure);
void cfg_printx(const cfg_obj_t *obj, unsigned int flags, cfg_printfn_t f, void *closure);

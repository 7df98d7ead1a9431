// The module shared by the DNSSEC tools: the option table and the start-up of
// the libraries, fatal errors, verbosity output, logging to standard error,
// randomness sources, and the parsing of times, TTLs and classes, key-format
// checks and zone tests. Each tool defines `program` and `verbose`; the module
// holds the tool's context (`tool`).
//
//   tool_options options = {{'f', false, [&](const char *) { force = true; }},
//                           verbose_option(), {'h', false, nullptr}};
//   parse_options(argc, argv, options, usage);
#pragma once

#include <dns/db.h>
#include <dns/name.h>
#include <dns/rdatastruct.h>
#include <dns/secalg.h>
#include <dns/types.h>
#include <dst/dst.h>
#include <qel/entropy.h>
#include <qel/log.h>
#include <qel/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

extern const char *program;
extern int verbose;

// What a tool holds for its whole run: the memory context, the randomness and
// the logging. Program-wide, so that what a fatal exit leaves is still
// reachable.
struct tool_context {
  qel_mem_t *mctx = nullptr;
  qel_entropy_t *ectx = nullptr;
  qel_log_t *log = nullptr;
};
extern tool_context tool;

using fatalcallback_t = void (*)(void);

[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
void setfatalcallback(fatalcallback_t callback);
// Takes every -m (record, trace, usage, size, mctx) into the memory debugging
// flags before the first memory context is made, then rewinds the command
// line for the tool's own pass.
void setup_memdebugging(int argc, char **argv, const char *options);
void check_result(qel_result_t result, const char *message);

// One command-line option: its letter, whether an argument follows, and what
// it does with that argument. A row without a handler only answers: -h with
// the usage, any other letter as an invalid argument (letters that the
// parser must know so that it never takes them for a cluster).
struct tool_option {
  char letter;
  bool argument;
  std::function<void(const char *arg)> handler;
};
using tool_options = std::vector<tool_option>;

// Prints a tool's usage text on standard error and exits with `status`. The
// text is a printf format of two arguments, the program's name and then the
// version (`%1$s` and `%2$s` where the name stands more than once).
[[noreturn]] void print_usage(const char *text, int status = -1);

// The option string of the table, as qel_commandline_parse reads it.
std::string tool_optstring(const tool_options &options);
// Runs the command line through the table in order. An unknown option or a
// missing argument is named, and it and -h end in `usage`, which must not
// return.
void parse_options(int argc, char **argv, const tool_options &options, void (*usage)());
// What parse_options does with an option `ch` that no handler takes, for a
// tool with a parser of its own: -h and -? end in `usage`; a letter the tool
// knows but refuses (`known`), or one it does not know, is named as an
// invalid argument first; any other is an "unhandled option" (exit status 1).
void refuse_option(int ch, bool known, void (*usage)());

// Rows several tools share. -v sets `verbose` (the failure text differs per
// tool); -L reads a TTL or "none"; -K takes a directory that must not be
// empty, or one kept in mctx (the last -K counts).
tool_option verbose_option(const char *failure = "-v must be followed by a number");
tool_option ttl_option(dns_ttl_t *ttl, bool *setttl);
tool_option dir_option(const char **dir);
tool_option keydir_option(qel_mem_t *mctx, char **dir);

// How a tool starts the libraries: entropy (unless a source was added
// already), the hash when `hash_failure` names its failure, the key library
// with `engine`, and then the end of the callback sources unless the tool
// still draws on them. Each failure is fatal, in the tool's own words.
struct tool_startup {
  const char *engine = nullptr;
  unsigned int eflags = QEL_ENTROPY_BLOCKING | QEL_ENTROPY_GOODONLY;
  const char *hash_failure = nullptr;
  const char *dst_failure = "could not initialize dst";
  bool stop_callbacks = true;
};
void setup_libraries(qel_mem_t *mctx, qel_entropy_t **ectx, const tool_startup &how);
// The opening of a tool: the memory context `tool.mctx` first when
// `mem_failure` is given (the tool's words when it cannot be made), then the
// result texts of the DNS and key libraries, and a command-line parser that
// leaves the naming of errors to parse_options.
void start_tool(const char *mem_failure);
// Ends the key library, the hash and entropy of a start-up that made the hash.
void cleanup_libraries(qel_entropy_t **ectx);
void vbprintf(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void type_format(dns_rdatatype_t type, char *cp, unsigned int size);
#define TYPE_FORMATSIZE 20
void sig_format(const dns_rdata_rrsig_t *sig, char *cp, unsigned int size);
#define SIG_FORMATSIZE (DNS_NAME_FORMATSIZE + DNS_SECALG_FORMATSIZE + sizeof("65535"))

void setup_logging(int verbose, qel_mem_t *mctx, qel_log_t **logp);
void cleanup_logging(qel_log_t **logp);
// The end of a tool's run before its memory context goes: logging, the
// libraries with the randomness *ectx and the name caches, then the memory
// statistics above verbosity 10.
void cleanup_tool(qel_entropy_t **ectx);
// The end of a tool that printed its result: cleanup_tool, then the memory
// context goes; 1 when standard output could not be written ("write error"),
// else 0.
int finish_printing();

// Whether keys of the algorithm may sign a zone whose chain is NSEC3.
bool nsec3capable(unsigned int alg);

void setup_entropy(qel_mem_t *mctx, const char *randomfile, qel_entropy_t **ectx);
void cleanup_entropy(qel_entropy_t **ectx);

dns_ttl_t strtottl(const char *str);
std::uint32_t strtotime(const char *str, std::int64_t now, std::int64_t base);
dns_rdataclass_t strtoclass(const char *str);
qel_result_t try_dir(const char *dirname);

void check_keyversion(dst_key_t *key, const char *keystr);
void set_keyversion(dst_key_t *key);
bool key_collision(dst_key_t *dstkey, const dns_name_t *name, const char *dir, qel_mem_t *mctx, bool *exact);

bool is_delegation(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *origin, const dns_name_t *name,
                   dns_dbnode_t *node, std::uint32_t *ttlp);
// The hooks of a walk over a zone's names in the order of its NSEC or NSEC3
// chain, which links each name to the next one that the chain covers.
class chain_walk {
public:
  virtual ~chain_walk() = default;
  // A next name that the chain passes over without a trace (an empty or an
  // inactive node).
  virtual bool skip(dns_dbnode_t *node) = 0;
  // A name outside the zone or below a zone cut.
  virtual void occluded(const dns_name_t *name, dns_dbnode_t *node) = 0;
  // A zone cut, with its NS TTL; true passes over the cut itself (an unsigned
  // delegation that an opt-out chain leaves out).
  virtual bool cut(const dns_name_t *, dns_dbnode_t *, std::uint32_t) { return false; }
  // A name of the chain and the next one (the apex after the last). The node
  // is detached after the call unless the visitor takes it.
  virtual void visit(dns_name_t *name, dns_dbnode_t **node, dns_name_t *nextname, bool isdelegation) = 0;
};

// Walks the names of db other than the NSEC3 names, in order, through the
// hooks. The iterator is paused before each visit, so the visitor may write.
void walk_chain(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *origin, chain_walk *walk);

bool goodsig(const dns_name_t *origin, dns_rdata_t *sigrdata, const dns_name_t *name, dns_rdataset_t *keyrdataset,
             dns_rdataset_t *rdataset, qel_mem_t *mctx);

// Checks that the zone is fully signed; returns only when it is, and ends the
// program through `fatal` otherwise. The signatures are checked on nworkers
// threads; the messages and the verdict are those of a walk in zone order.
// Not reentrant (one run at a time).
void verifyzone(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *origin, qel_mem_t *mctx, bool ignore_kskflag,
                bool keyset_kskonly, unsigned int nworkers);

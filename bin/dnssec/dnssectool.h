// The module shared by the DNSSEC tools: fatal errors, verbosity output,
// logging to standard error, randomness sources, and the parsing of times,
// TTLs and classes, key-format checks and zone tests. Each tool defines
// `program` and `verbose`.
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

extern const char *program;
extern int verbose;

using fatalcallback_t = void (*)(void);

[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
void setfatalcallback(fatalcallback_t callback);
// Takes every -m (record, trace, usage, size, mctx) into the memory debugging
// flags before the first memory context is made, then rewinds the command
// line for the tool's own pass.
void setup_memdebugging(int argc, char **argv, const char *options);
void check_result(qel_result_t result, const char *message);
void vbprintf(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void type_format(dns_rdatatype_t type, char *cp, unsigned int size);
#define TYPE_FORMATSIZE 20
void sig_format(const dns_rdata_rrsig_t *sig, char *cp, unsigned int size);
#define SIG_FORMATSIZE (DNS_NAME_FORMATSIZE + DNS_SECALG_FORMATSIZE + sizeof("65535"))

void setup_logging(int verbose, qel_mem_t *mctx, qel_log_t **logp);
void cleanup_logging(qel_log_t **logp);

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
bool goodsig(const dns_name_t *origin, dns_rdata_t *sigrdata, const dns_name_t *name, dns_rdataset_t *keyrdataset,
             dns_rdataset_t *rdataset, qel_mem_t *mctx);

// Checks that the zone is fully signed; returns only when it is, and ends the
// program through `fatal` otherwise. The signatures are checked on nworkers
// threads; the messages and the verdict are those of a walk in zone order.
// Not reentrant (one run at a time).
void verifyzone(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *origin, qel_mem_t *mctx, bool ignore_kskflag,
                bool keyset_kskonly, unsigned int nworkers);

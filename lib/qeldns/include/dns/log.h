// The DNS library's log categories and modules, and its log context.
//
//   dns_log_init(lctx);         // registers the tables with the context
//   dns_log_setcontext(lctx);   // the library logs through it
//   qel_log_write(dns_lctx, DNS_LOGCATEGORY_SECURITY, DNS_LOGMODULE_MESSAGE, QEL_LOG_INFO, "...");
#pragma once

#include <qel/log.h>

// Gives callers names for entries in two shared log tables, one of categories and one of modules,
// plus the context pointer they pass to qel_log_write. Each name is the address of a table element
// at a fixed position, so a log call carries pointers into these arrays and not numbers or
// strings. The tables are registered with a context first, and then that context is set as the one
// the library logs through.
extern qel_log_t *dns_lctx;
// Declared without a bound, so sizeof does not work on it here and an index past the end is not
// diagnosed from this declaration.
extern qel_logcategory_t dns_categories[];
extern qel_logmodule_t dns_modules[];

// These positions must match the order of the table's definition: inserting an entry in the middle
// shifts each later one, so the macros after it need renumbering too.
#define DNS_LOGCATEGORY_NOTIFY (&dns_categories[0])
#define DNS_LOGCATEGORY_DATABASE (&dns_categories[1])
#define DNS_LOGCATEGORY_SECURITY (&dns_categories[2])
#define DNS_LOGCATEGORY_ZONELOAD (&dns_categories[3])
#define DNS_LOGCATEGORY_DNSSEC (&dns_categories[4])
#define DNS_LOGCATEGORY_RESOLVER (&dns_categories[5])
#define DNS_LOGCATEGORY_XFER_IN (&dns_categories[6])
#define DNS_LOGCATEGORY_XFER_OUT (&dns_categories[7])
#define DNS_LOGCATEGORY_DISPATCH (&dns_categories[8])
#define DNS_LOGCATEGORY_LAME_SERVERS (&dns_categories[9])
#define DNS_LOGCATEGORY_DELEGATION_ONLY (&dns_categories[10])
#define DNS_LOGCATEGORY_EDNS_DISABLED (&dns_categories[11])
#define DNS_LOGCATEGORY_RPZ (&dns_categories[12])
// Highest category index used here, so dns_categories needs at least 14 elements.
#define DNS_LOGCATEGORY_RRL (&dns_categories[13])
// Backwards-compatible alias of the general category.
#define DNS_LOGCATEGORY_GENERAL QEL_LOGCATEGORY_GENERAL

// Module positions are independent of category positions, even where the suffix is the same:
// RESOLVER is category 5 but module 8, and DNSSEC is category 4 but module 27.
#define DNS_LOGMODULE_DB (&dns_modules[0])
#define DNS_LOGMODULE_RBTDB (&dns_modules[1])
#define DNS_LOGMODULE_RBT (&dns_modules[2])
#define DNS_LOGMODULE_RDATA (&dns_modules[3])
#define DNS_LOGMODULE_MASTER (&dns_modules[4])
#define DNS_LOGMODULE_MESSAGE (&dns_modules[5])
#define DNS_LOGMODULE_CACHE (&dns_modules[6])
#define DNS_LOGMODULE_CONFIG (&dns_modules[7])
#define DNS_LOGMODULE_RESOLVER (&dns_modules[8])
#define DNS_LOGMODULE_ZONE (&dns_modules[9])
#define DNS_LOGMODULE_JOURNAL (&dns_modules[10])
#define DNS_LOGMODULE_ADB (&dns_modules[11])
#define DNS_LOGMODULE_SLIMRD (&dns_modules[12])
#define DNS_LOGMODULE_XFER_IN (&dns_modules[13])
#define DNS_LOGMODULE_XFER_OUT (&dns_modules[14])
#define DNS_LOGMODULE_ACL (&dns_modules[15])
#define DNS_LOGMODULE_VALIDATOR (&dns_modules[16])
#define DNS_LOGMODULE_DISPATCH (&dns_modules[17])
#define DNS_LOGMODULE_REQUEST (&dns_modules[18])
#define DNS_LOGMODULE_MASTERDUMP (&dns_modules[19])
#define DNS_LOGMODULE_TSIG (&dns_modules[20])
#define DNS_LOGMODULE_TKEY (&dns_modules[21])
#define DNS_LOGMODULE_SDB (&dns_modules[22])
#define DNS_LOGMODULE_DIFF (&dns_modules[23])
#define DNS_LOGMODULE_HINTS (&dns_modules[24])
#define DNS_LOGMODULE_ACACHE (&dns_modules[25])
#define DNS_LOGMODULE_DLZ (&dns_modules[26])
#define DNS_LOGMODULE_DNSSEC (&dns_modules[27])
#define DNS_LOGMODULE_CRYPTO (&dns_modules[28])
#define DNS_LOGMODULE_PACKETS (&dns_modules[29])
#define DNS_LOGMODULE_NTA (&dns_modules[30])
// Highest module index used here, so dns_modules needs at least 32 elements.
#define DNS_LOGMODULE_RRL (&dns_modules[31])

// Register the tables with lctx (once per context).
void dns_log_init(qel_log_t *lctx);
// The context the library logs through (null: none).
void dns_log_setcontext(qel_log_t *lctx);

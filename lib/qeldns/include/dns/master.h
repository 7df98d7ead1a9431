// Master-file loading, text and raw, through callbacks: every set read goes
// to callbacks->add, every error and warning to callbacks->error/warn as
// "file:line: text". The text loader reads $ORIGIN, $TTL, $INCLUDE,
// $GENERATE, relative names and "@", blank owners, TTL and class in either
// order, parentheses, comments, quoted strings and the unknown-type syntax.
//
//   dns_rdatacallbacks_t cb;
//   dns_rdatacallbacks_init(&cb);
//   cb.add = my_add; cb.add_private = db;
//   r = dns_master_loadfile("db.example", origin, origin, dns_rdataclass_in, 0, &cb, mctx);
//   // QEL_R_SUCCESS, DNS_R_SEENINCLUDE (an $INCLUDE was read), or the first error
#pragma once

#include <dns/callbacks.h>
#include <dns/masterdump.h>
#include <dns/types.h>
#include <qel/buffer.h>

#include <cstdio>

// Loader options.
#define DNS_MASTER_AGETTL 0x00000001u        // (raw) TTLs are absolute expiry times
#define DNS_MASTER_MANYERRORS 0x00000002u    // go on after an error; the first is returned
#define DNS_MASTER_NOINCLUDE 0x00000004u     // $INCLUDE is an error
#define DNS_MASTER_ZONE 0x00000008u          // a zone: the SOA must be at the origin
#define DNS_MASTER_SETFILE 0x00000010u       // a file of sets (keyset, dsset), not a zone; no TTL means 0
#define DNS_MASTER_CHECKNAMES 0x00000020u    // host-name rules: warn
#define DNS_MASTER_CHECKNAMESFAIL 0x00000040u  // host-name rules: fail
#define DNS_MASTER_CHECKWILDCARD 0x00000080u // a "*" label not first: warn
#define DNS_MASTER_CHECKDUPRR 0x00000100u    // duplicate records: warn
#define DNS_MASTER_CHECKDUPRRFAIL 0x00000200u  // duplicate records: fail
#define DNS_MASTER_KEYFILE 0x00008000u       // a file of keys: also a set file

#define DNS_MASTER_MAXINCLUDE 20u       // nesting of $INCLUDE
#define DNS_MASTER_MAXGENERATE 65536u   // records of one $GENERATE

[[nodiscard]] qel_result_t dns_master_loadfile(const char *master_file, const dns_name_t *origin,
                                               const dns_name_t *top, dns_rdataclass_t zclass,
                                               unsigned int options,
                                               dns_rdatacallbacks_t *callbacks, qel_mem_t *mctx);
[[nodiscard]] qel_result_t dns_master_loadfile2(const char *master_file, const dns_name_t *origin,
                                                const dns_name_t *top, dns_rdataclass_t zclass,
                                                unsigned int options,
                                                dns_rdatacallbacks_t *callbacks, qel_mem_t *mctx,
                                                dns_masterformat_t format);
[[nodiscard]] qel_result_t dns_master_loadstream(std::FILE *stream, const dns_name_t *origin,
                                                 const dns_name_t *top, dns_rdataclass_t zclass,
                                                 unsigned int options,
                                                 dns_rdatacallbacks_t *callbacks, qel_mem_t *mctx);
// Text in a buffer (its remaining region); name is used in messages (null: "buffer").
[[nodiscard]] qel_result_t dns_master_loadbuffer(qel_buffer_t *buffer, const dns_name_t *origin,
                                                 const dns_name_t *top, dns_rdataclass_t zclass,
                                                 unsigned int options,
                                                 dns_rdatacallbacks_t *callbacks, qel_mem_t *mctx);
// A raw image in memory (the whole file); name is used in messages.
[[nodiscard]] qel_result_t dns_master_loadraw(const unsigned char *data, std::size_t length,
                                              const char *name, const dns_name_t *origin,
                                              const dns_name_t *top, dns_rdataclass_t zclass,
                                              unsigned int options,
                                              dns_rdatacallbacks_t *callbacks, qel_mem_t *mctx);

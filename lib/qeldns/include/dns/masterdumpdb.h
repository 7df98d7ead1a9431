// Dumps of whole databases as master files (text in a style, or raw), to a
// file, a stream, incrementally on a task, or one node at a time. The record
// writers and styles are those of <dns/masterdump.h>.
//
//   r = dns_master_dump(mctx, db, version, &dns_master_style_default, "zone.db");
//
// A dump to a file name writes a temporary file in the same directory, syncs
// it and renames it over the target only on success: a failed dump (a full
// disk, say) leaves any existing file as it was.
#pragma once

#include <dns/db.h>
#include <dns/masterdump.h>
#include <dns/types.h>
#include <qel/mem.h>
#include <qel/task.h>

#include <cstdio>

struct dns_dumpctx;
using dns_dumpctx_t = struct dns_dumpctx;
using dns_dumpdonefunc_t = void (*)(void *arg, qel_result_t result);

// version null: the current version. Cache databases dump what is unexpired
// at the time of the dump, with remaining TTLs.
[[nodiscard]] qel_result_t dns_master_dump(qel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                           const dns_master_style_t *style, const char *filename);
[[nodiscard]] qel_result_t dns_master_dump2(qel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                            const dns_master_style_t *style, const char *filename,
                                            dns_masterformat_t format);
// Raw format: header (null: version 1 without a source serial) goes first;
// its flags DNS_MASTERRAW_COMPAT ask for version 0.
[[nodiscard]] qel_result_t dns_master_dumptostream3(qel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                                    const dns_master_style_t *style, dns_masterformat_t format,
                                                    dns_masterrawheader_t *header, std::FILE *f);
[[nodiscard]] qel_result_t dns_master_dumptostream(qel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                                   const dns_master_style_t *style, std::FILE *f);
// The dump runs in bounded steps as events on task; DNS_R_CONTINUE, and
// done(arg, result) is called once on the task at the end. The stream stays
// the caller's. A database that cannot be iterated gives QEL_R_NOTIMPLEMENTED.
[[nodiscard]] qel_result_t dns_master_dumptostreaminc(qel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                                      const dns_master_style_t *style, std::FILE *f,
                                                      qel_task_t *task, dns_dumpdonefunc_t done, void *done_arg,
                                                      dns_dumpctx_t **dctxp);
void dns_dumpctx_attach(dns_dumpctx_t *source, dns_dumpctx_t **target);
void dns_dumpctx_detach(dns_dumpctx_t **dctxp);
// A running dump ends with QEL_R_CANCELED at its next step.
void dns_dumpctx_cancel(dns_dumpctx_t *dctx);

// One node's sets; the text stands alone (absolute owners or its own $ORIGIN),
// so nodes may be written in any order.
[[nodiscard]] qel_result_t dns_master_dumpnodetostream(qel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                                       dns_dbnode_t *node, const dns_name_t *name,
                                                       const dns_master_style_t *style, std::FILE *f);
// The same text for sets of one owner that the caller holds (a zone's node
// with records it has not stored, say), as if they were a node's sets.
[[nodiscard]] qel_result_t dns_master_dumpsetstostream(dns_rdataset_t *const *sets, unsigned int nsets,
                                                       const dns_name_t *name, const dns_master_style_t *style,
                                                       std::FILE *f);

// Diffs: ordered lists of tuples (operation, owner, TTL, datum) that describe
// a change to a database. Updates and transfers build them, journals store
// them, dns_diff_apply carries them out in a version.
//
//   dns_diff_t diff;
//   dns_diff_init(mctx, &diff);
//   dns_difftuple_create(mctx, DNS_DIFFOP_ADD, name, 300, &rdata, &tuple);
//   dns_diff_append(&diff, &tuple);           // the diff takes the tuple
//   r = dns_diff_apply(&diff, db, version);
//   dns_diff_clear(&diff);
#pragma once

#include <dns/db.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/types.h>
#include <qel/magic.h>
#include <qel/mem.h>

#include <cstdio>

#define DNS_DIFF_MAGIC QEL_MAGIC('D', 'I', 'F', 'F')
#define DNS_DIFF_VALID(d) QEL_MAGIC_VALID(d, DNS_DIFF_MAGIC)
#define DNS_DIFFTUPLE_MAGIC QEL_MAGIC('D', 'I', 'F', 'T')
#define DNS_DIFFTUPLE_VALID(t) QEL_MAGIC_VALID(t, DNS_DIFFTUPLE_MAGIC)

enum dns_diffop_t {
  DNS_DIFFOP_ADD = 0,
  DNS_DIFFOP_DEL = 1,
  DNS_DIFFOP_EXISTS = 2,  // a record that stays: skipped by apply and by journals
};

struct dns_difftuple {
  unsigned int magic;
  qel_mem_t *mctx;
  dns_diffop_t op;
  dns_name_t name;
  dns_ttl_t ttl;
  dns_rdata_t rdata;
  struct {
    dns_difftuple_t *prev;
    dns_difftuple_t *next;
  } link;
  // The owner and datum bytes follow.
};

struct dns_diff {
  unsigned int magic;
  qel_mem_t *mctx;
  struct {
    dns_difftuple_t *head;
    dns_difftuple_t *tail;
  } tuples;
};
using dns_diff_t = struct dns_diff;

// The name and datum are copied into the tuple.
[[nodiscard]] qel_result_t dns_difftuple_create(qel_mem_t *mctx, dns_diffop_t op, const dns_name_t *name,
                                                dns_ttl_t ttl, const dns_rdata_t *rdata, dns_difftuple_t **tp);
[[nodiscard]] qel_result_t dns_difftuple_copy(const dns_difftuple_t *orig, dns_difftuple_t **copyp);
void dns_difftuple_free(dns_difftuple_t **tp);

void dns_diff_init(qel_mem_t *mctx, dns_diff_t *diff);
void dns_diff_clear(dns_diff_t *diff);
// Appends the tuple; the diff owns it and *tuplep becomes null.
void dns_diff_append(dns_diff_t *diff, dns_difftuple_t **tuplep);
// Takes the tuple out of the diff; the caller owns it again.
void dns_diff_unlink(dns_diff_t *diff, dns_difftuple_t *tuple);
// As append, but a tuple that exactly reverses one already in the diff (same
// owner, TTL and datum, the other of ADD and DEL) cancels it instead.
void dns_diff_appendminimal(dns_diff_t *diff, dns_difftuple_t **tuplep);
// Sorts with compare, which gets pointers to dns_difftuple_t pointers
// (qsort style); the order of equal tuples is kept.
[[nodiscard]] qel_result_t dns_diff_sort(dns_diff_t *diff, int (*compare)(const void *, const void *));
// Deletes and adds in order in the version: consecutive tuples of one owner,
// type and operation make one set operation; EXISTS tuples are skipped; a
// delete of an absent record or an add of a present one has no effect.
// apply logs those at a debug level, applysilently not at all.
[[nodiscard]] qel_result_t dns_diff_apply(dns_diff_t *diff, dns_db_t *db, dns_dbversion_t *ver);
[[nodiscard]] qel_result_t dns_diff_applysilently(dns_diff_t *diff, dns_db_t *db, dns_dbversion_t *ver);
// One line per tuple: "add " or "del " (or "exists ") and the record's
// master-file text, to file (null: the debug log).
[[nodiscard]] qel_result_t dns_diff_print(dns_diff_t *diff, std::FILE *file);

// (ours) The SOA of a version as a tuple with op DEL or EXISTS.
[[nodiscard]] qel_result_t dns_db_createsoatuple(dns_db_t *db, dns_dbversion_t *ver, qel_mem_t *mctx,
                                                 dns_diffop_t op, dns_difftuple_t **tp);

// The difference of two versions, possibly of two databases (a reload, an
// AXFR): one merged walk of both trees in canonical order, node by node, so
// the work follows the zone once and the tuples come out in order. The sets
// of a node are compared where they are stored: tuples are made only for what
// differs, since after a reload nearly every set is the same.
#include "nodesets.h"

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <qel/assertions.h>

#include <algorithm>
#include <new>
#include <vector>

namespace {

using qeldb::nodesets;

bool contains(dns_rdataset_t *set, const dns_rdata_t *want) {
  for (qel_result_t r = dns_rdataset_first(set); r == QEL_R_SUCCESS; r = dns_rdataset_next(set)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(set, &rd);
    if (dns_rdata_compare(&rd, want) == 0) return true;
  }
  return false;
}

// The tuples (op) for the records of set that its like on the other side
// (same type and covered type, or null) lacks. A changed TTL replaces the set.
qel_result_t emitset(qel_mem_t *mctx, dns_diffop_t op, const dns_name_t *name, dns_rdataset_t *set,
                     dns_rdataset_t *other, dns_diff_t *diff) {
  const bool whole = other == nullptr || other->ttl != set->ttl;
  if (!whole && qeldb::dbset_samerecords(set, other)) return QEL_R_SUCCESS;
  for (qel_result_t ir = dns_rdataset_first(set); ir == QEL_R_SUCCESS; ir = dns_rdataset_next(set)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(set, &rd);
    if (!whole && contains(other, &rd)) continue;
    dns_difftuple_t *t = nullptr;
    qel_result_t r = dns_difftuple_create(mctx, op, name, set->ttl, &rd, &t);
    if (r != QEL_R_SUCCESS) return r;
    dns_diff_append(diff, &t);
  }
  return QEL_R_SUCCESS;
}

// Every set of from against its like in to, in order.
qel_result_t emitnode(qel_mem_t *mctx, dns_diffop_t op, const dns_name_t *name, nodesets &from, nodesets &to,
                      dns_diff_t *diff) {
  std::vector<dns_rdataset_t> &other = to.sets();
  std::size_t j = 0;
  for (dns_rdataset_t &s : from.sets()) {
    while (j < other.size() && nodesets::keyless(other[j], s)) ++j;
    dns_rdataset_t *like = j < other.size() && !nodesets::keyless(s, other[j]) ? &other[j] : nullptr;
    qel_result_t r = emitset(mctx, op, name, &s, like, diff);
    if (r != QEL_R_SUCCESS) return r;
  }
  return QEL_R_SUCCESS;
}

// One name's change: its deletions, then its additions.
qel_result_t diffnode(qel_mem_t *mctx, const dns_name_t *name, nodesets &a, nodesets &b, dns_diff_t *diff) {
  qel_result_t r = emitnode(mctx, DNS_DIFFOP_DEL, name, a, b, diff);
  return r == QEL_R_SUCCESS ? emitnode(mctx, DNS_DIFFOP_ADD, name, b, a, diff) : r;
}

// One database's walk: the current node's name and sets.
struct side {
  dns_db_t *db;
  dns_dbversion_t *ver;
  dns_dbiterator_t *it = nullptr;
  dns_fixedname_t fixed;
  dns_name_t *name = dns_fixedname_initname(&fixed);
  nodesets sets;
  qel_result_t at = QEL_R_NOMORE;  // success while on a node

  side(dns_db_t *d, dns_dbversion_t *v) : db(d), ver(v) {}
  side(const side &) = delete;
  side &operator=(const side &) = delete;
  ~side() {
    sets.clear();
    if (it != nullptr) dns_dbiterator_destroy(&it);
  }

  // To the first node (or the next one); an error other than the end is returned.
  qel_result_t step(bool first) {
    at = first ? dns_dbiterator_first(it) : dns_dbiterator_next(it);
    if (at != QEL_R_SUCCESS) {
      sets.clear();
      return at == QEL_R_NOMORE ? QEL_R_SUCCESS : at;
    }
    dns_dbnode_t *node = nullptr;
    qel_result_t r = dns_dbiterator_current(it, &node, name);
    if (r != QEL_R_SUCCESS) return r;
    (void)dns_dbiterator_pause(it);
    r = sets.load(db, ver, node);
    sets.sort();
    dns_db_detachnode(db, &node);
    return r;
  }
};

qel_result_t walk(qel_mem_t *mctx, dns_db_t *dba, dns_dbversion_t *vera, dns_db_t *dbb, dns_dbversion_t *verb,
                  unsigned int options, dns_diff_t *diff) {
  side a(dba, vera), b(dbb, verb);
  qel_result_t r = dns_db_createiterator(dba, options, &a.it);
  if (r == QEL_R_SUCCESS) r = dns_db_createiterator(dbb, options, &b.it);
  if (r == QEL_R_SUCCESS) r = a.step(true);
  if (r == QEL_R_SUCCESS) r = b.step(true);
  nodesets none;
  while (r == QEL_R_SUCCESS && (a.at == QEL_R_SUCCESS || b.at == QEL_R_SUCCESS)) {
    int cmp = a.at != QEL_R_SUCCESS ? 1 : b.at != QEL_R_SUCCESS ? -1 : dns_name_compare(a.name, b.name);
    if (cmp < 0) {
      r = diffnode(mctx, a.name, a.sets, none, diff);
      if (r == QEL_R_SUCCESS) r = a.step(false);
    } else if (cmp > 0) {
      r = diffnode(mctx, b.name, none, b.sets, diff);
      if (r == QEL_R_SUCCESS) r = b.step(false);
    } else {
      r = diffnode(mctx, a.name, a.sets, b.sets, diff);
      if (r == QEL_R_SUCCESS) r = a.step(false);
      if (r == QEL_R_SUCCESS) r = b.step(false);
    }
  }
  return r;
}

}  // namespace

qel_result_t dns_db_diff(qel_mem_t *mctx, dns_db_t *dba, dns_dbversion_t *vera, dns_db_t *dbb, dns_dbversion_t *verb,
                         dns_diff_t *diff) {
  REQUIRE(dba != nullptr && dbb != nullptr && diff != nullptr);
  try {
    qel_result_t r = walk(mctx, dba, vera, dbb, verb, DNS_DB_NONSEC3, diff);
    if (r == QEL_R_SUCCESS) r = walk(mctx, dba, vera, dbb, verb, DNS_DB_NSEC3ONLY, diff);
    return r;
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
}

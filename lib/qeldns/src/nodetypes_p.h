#pragma once
// The types a node holds, as the NSEC and NSEC3 type bitmaps list them.

#include <dns/db.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>

// Calls fn(type) for each set of the node in the version, negative entries
// left out.
template <typename Fn>
qel_result_t dns__node_foreachtype(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node, Fn &&fn) {
  dns_rdatasetiter_t *it = nullptr;
  qel_result_t r = dns_db_allrdatasets(db, node, version, 0, &it);
  if (r != QEL_R_SUCCESS) return r;
  for (r = dns_rdatasetiter_first(it); r == QEL_R_SUCCESS; r = dns_rdatasetiter_next(it)) {
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    dns_rdatasetiter_current(it, &set);
    dns_rdatatype_t t = set.type;
    bool negative = (set.attributes & DNS_RDATASETATTR_NEGATIVE) != 0;
    dns_rdataset_disassociate(&set);
    if (!negative && t != 0) fn(t);
  }
  dns_rdatasetiter_destroy(&it);
  return r == QEL_R_NOMORE ? QEL_R_SUCCESS : r;
}

#pragma once
// The types a node holds, as the NSEC and NSEC3 type bitmaps list them.

#include "db/nodesets.h"

#include <dns/db.h>
#include <dns/rdataset.h>

#include <new>

// Calls fn(type) for each set of the node in the version, negative entries
// left out. The sets are bound without an iterator where the database allows
// it: a chain's records are made for every node, on several threads at once.
template <typename Fn>
qel_result_t dns__node_foreachtype(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node, Fn &&fn) {
  thread_local qeldb::nodesets sets;
  qel_result_t r;
  try {
    r = sets.load(db, version, node);
  } catch (const std::bad_alloc &) {
    r = QEL_R_NOMEMORY;
  }
  if (r == QEL_R_SUCCESS) {
    for (const dns_rdataset_t &set : sets.sets()) {
      if ((set.attributes & DNS_RDATASETATTR_NEGATIVE) == 0 && set.type != 0) fn(set.type);
    }
  }
  // Nothing stays bound past the call: the database may go before the thread.
  sets.clear();
  return r;
}

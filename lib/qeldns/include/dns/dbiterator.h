// Database iterators: every node that holds data in some version, in
// canonical order (with DNS_DB_NSEC3ONLY / DNS_DB_NONSEC3 one tree only; by
// default both trees merged). The iterator holds its current node by
// reference and stays valid while other threads add and delete nodes;
// dns_dbiterator_pause drops what it holds locked while keeping the position.
//
//   for (r = dns_dbiterator_first(it); r == QEL_R_SUCCESS; r = dns_dbiterator_next(it)) {
//     dns_dbiterator_current(it, &node, name);  // success or DNS_R_NEWORIGIN
//     ...; dns_db_detachnode(db, &node);
//   }
#pragma once

#include <dns/db.h>

#define DNS_DBITERATOR_MAGIC QEL_MAGIC('D', 'N', 'S', 'I')

struct dns_dbiteratormethods {
  void (*destroy)(dns_dbiterator_t **iteratorp);
  qel_result_t (*first)(dns_dbiterator_t *iterator);
  qel_result_t (*last)(dns_dbiterator_t *iterator);
  qel_result_t (*seek)(dns_dbiterator_t *iterator, const dns_name_t *name);
  qel_result_t (*prev)(dns_dbiterator_t *iterator);
  qel_result_t (*next)(dns_dbiterator_t *iterator);
  qel_result_t (*current)(dns_dbiterator_t *iterator, dns_dbnode_t **nodep, dns_name_t *name);
  qel_result_t (*pause)(dns_dbiterator_t *iterator);
  qel_result_t (*origin)(dns_dbiterator_t *iterator, dns_name_t *name);
};
using dns_dbiteratormethods_t = struct dns_dbiteratormethods;

struct dns_dbiterator {
  unsigned int magic;
  const dns_dbiteratormethods_t *methods;
  dns_db_t *db;
  bool relative_names;
  bool cleaning;
};

void dns_dbiterator_destroy(dns_dbiterator_t **iteratorp);
// QEL_R_NOMORE when there is no node.
[[nodiscard]] qel_result_t dns_dbiterator_first(dns_dbiterator_t *iterator);
[[nodiscard]] qel_result_t dns_dbiterator_last(dns_dbiterator_t *iterator);
// Positions on the name's node, or QEL_R_NOTFOUND (then on the next node).
[[nodiscard]] qel_result_t dns_dbiterator_seek(dns_dbiterator_t *iterator, const dns_name_t *name);
[[nodiscard]] qel_result_t dns_dbiterator_prev(dns_dbiterator_t *iterator);
[[nodiscard]] qel_result_t dns_dbiterator_next(dns_dbiterator_t *iterator);
// The node (attached; nodep may be null) and its absolute name (may be null).
[[nodiscard]] qel_result_t dns_dbiterator_current(dns_dbiterator_t *iterator, dns_dbnode_t **nodep,
                                                  dns_name_t *name);
[[nodiscard]] qel_result_t dns_dbiterator_pause(dns_dbiterator_t *iterator);
// The root name: current gives absolute names.
[[nodiscard]] qel_result_t dns_dbiterator_origin(dns_dbiterator_t *iterator, dns_name_t *name);

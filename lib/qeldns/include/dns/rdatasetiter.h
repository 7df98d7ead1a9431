// Iterators over the record sets of one node at one version (the cache: the
// unexpired ones, negative entries included as type 0).
//
//   dns_rdatasetiter_t *it = nullptr;
//   dns_db_allrdatasets(db, node, version, 0, &it);
//   for (r = dns_rdatasetiter_first(it); r == QEL_R_SUCCESS; r = dns_rdatasetiter_next(it)) {
//     dns_rdataset_t set; dns_rdataset_init(&set);
//     dns_rdatasetiter_current(it, &set); ...; dns_rdataset_disassociate(&set);
//   }
//   dns_rdatasetiter_destroy(&it);
#pragma once

#include <dns/db.h>
#include <dns/rdataset.h>

#define DNS_RDATASETITER_MAGIC QEL_MAGIC('D', 'N', 'S', 'i')

struct dns_rdatasetitermethods {
  void (*destroy)(dns_rdatasetiter_t **iteratorp);
  qel_result_t (*first)(dns_rdatasetiter_t *iterator);
  qel_result_t (*next)(dns_rdatasetiter_t *iterator);
  void (*current)(dns_rdatasetiter_t *iterator, dns_rdataset_t *rdataset);
};
using dns_rdatasetitermethods_t = struct dns_rdatasetitermethods;

struct dns_rdatasetiter {
  unsigned int magic;
  const dns_rdatasetitermethods_t *methods;
  dns_db_t *db;
  dns_dbnode_t *node;
  dns_dbversion_t *version;
  std::uint32_t now;
};

void dns_rdatasetiter_destroy(dns_rdatasetiter_t **iteratorp);
// QEL_R_NOMORE when there is no (further) set.
[[nodiscard]] qel_result_t dns_rdatasetiter_first(dns_rdatasetiter_t *iterator);
[[nodiscard]] qel_result_t dns_rdatasetiter_next(dns_rdatasetiter_t *iterator);
// Binds rdataset (initialised, unbound) to the current set.
void dns_rdatasetiter_current(dns_rdatasetiter_t *iterator, dns_rdataset_t *rdataset);

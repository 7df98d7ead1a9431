// Record iterators: every record of a database version, node by node in
// canonical order, set by set, record by record (the SOA included; an
// outgoing transfer skips it itself).
//
//   dns_rriterator_t it;
//   dns_rriterator_init(&it, db, version, 0);
//   for (r = dns_rriterator_first(&it); r == QEL_R_SUCCESS; r = dns_rriterator_next(&it)) {
//     dns_rriterator_current(&it, &name, &ttl, &set, &rdata); ...
//   }
//   dns_rriterator_destroy(&it);
#pragma once

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/fixedname.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>

#define DNS_RRITERATOR_MAGIC QEL_MAGIC('R', 'R', 'I', 't')

struct dns_rriterator {
  unsigned int magic;
  qel_result_t result;
  dns_db_t *db;
  dns_dbiterator_t *dbit;
  dns_dbversion_t *ver;
  std::uint32_t now;
  dns_dbnode_t *node;
  dns_fixedname_t fixedname;
  dns_rdatasetiter_t *rdatasetit;
  dns_rdataset_t rdataset;
  dns_rdata_t rdata;
};
using dns_rriterator_t = struct dns_rriterator;

[[nodiscard]] qel_result_t dns_rriterator_init(dns_rriterator_t *it, dns_db_t *db, dns_dbversion_t *ver,
                                               std::uint32_t now);
// QEL_R_NOMORE at the end.
[[nodiscard]] qel_result_t dns_rriterator_first(dns_rriterator_t *it);
[[nodiscard]] qel_result_t dns_rriterator_next(dns_rriterator_t *it);
// Pointers valid until the next step.
void dns_rriterator_current(dns_rriterator_t *it, dns_name_t **name, std::uint32_t *ttl, dns_rdataset_t **rdataset,
                            dns_rdata_t **rdata);
// Releases what the iterator holds of the database between steps.
void dns_rriterator_pause(dns_rriterator_t *it);
void dns_rriterator_destroy(dns_rriterator_t *it);

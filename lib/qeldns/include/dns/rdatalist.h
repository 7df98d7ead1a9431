// Record lists: a caller-filled list of data with class, type, covered type
// and TTL, which dns_rdatalist_tordataset binds to a record set handle.
//
//   dns_rdatalist_t list;
//   dns_rdatalist_init(&list);
//   list.rdclass = 1; list.type = 1; list.ttl = 300;
//   dns_rdatalist_append(&list, &rdata);
//   dns_rdataset_t set; dns_rdataset_init(&set);
//   RUNTIME_CHECK(dns_rdatalist_tordataset(&list, &set) == QEL_R_SUCCESS);
#pragma once

#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/types.h>

struct dns_rdatalist {
  dns_rdataclass_t rdclass;
  dns_rdatatype_t type;
  dns_rdatatype_t covers;
  dns_ttl_t ttl;
  struct {
    dns_rdata_t *head;
    dns_rdata_t *tail;
  } rdata;
  struct {
    dns_rdatalist_t *prev;
    dns_rdatalist_t *next;
  } link;
};

void dns_rdatalist_init(dns_rdatalist_t *rdatalist);
void dns_rdatalist_append(dns_rdatalist_t *rdatalist, dns_rdata_t *rdata);
void dns_rdatalist_unlink(dns_rdatalist_t *rdatalist, dns_rdata_t *rdata);
// Never fails for a valid list and an unbound set.
[[nodiscard]] qel_result_t dns_rdatalist_tordataset(dns_rdatalist_t *rdatalist,
                                                    dns_rdataset_t *rdataset);
// The list behind a set bound to a list.
[[nodiscard]] qel_result_t dns_rdatalist_fromrdataset(dns_rdataset_t *rdataset,
                                                      dns_rdatalist_t **rdatalist);

// Record slabs: the compact block in which databases store a set. Layout:
// reservelen bytes for the database, a 16-bit count, then for each record a
// 16-bit length and its data, in insertion (load) order. Records in a slab
// are distinct as exact bytes.
//
//   qel_region_t r;
//   result = dns_rdataslab_fromrdataset(&set, mctx, &r, sizeof(myheader));
//   ... qel_mem_free(mctx, r.base) when done ...
#pragma once

#include <dns/rdataset.h>
#include <dns/types.h>
#include <qel/region.h>

// Flags of merge and subtract.
#define DNS_RDATASLAB_FORCE 0x1u  // merge: take the new records even when nothing new
#define DNS_RDATASLAB_EXACT 0x2u  // subtract: compare exact bytes (default: names case-insensitive)

// A slab of the set's records (allocated with qel_mem_allocate; free with qel_mem_free).
[[nodiscard]] qel_result_t dns_rdataslab_fromrdataset(dns_rdataset_t *rdataset, qel_mem_t *mctx,
                                                      qel_region_t *region,
                                                      unsigned int reservelen);
unsigned int dns_rdataslab_size(const unsigned char *slab, unsigned int reservelen);
unsigned int dns_rdataslab_count(const unsigned char *slab, unsigned int reservelen);
// oslab + the records of nslab not in it; DNS_R_UNCHANGED when nothing is added
// (the header of the result is oslab's).
[[nodiscard]] qel_result_t dns_rdataslab_merge(const unsigned char *oslab,
                                               const unsigned char *nslab, unsigned int reservelen,
                                               qel_mem_t *mctx, dns_rdataclass_t rdclass,
                                               dns_rdatatype_t type, unsigned int flags,
                                               unsigned char **tslabp);
// mslab without the records of sslab; DNS_R_NXRRSET when nothing is left,
// DNS_R_UNCHANGED when nothing was removed.
[[nodiscard]] qel_result_t dns_rdataslab_subtract(const unsigned char *mslab,
                                                  const unsigned char *sslab,
                                                  unsigned int reservelen, qel_mem_t *mctx,
                                                  dns_rdataclass_t rdclass, dns_rdatatype_t type,
                                                  unsigned int flags, unsigned char **tslabp);
// Same records in the same order (exact bytes).
bool dns_rdataslab_equal(const unsigned char *slab1, const unsigned char *slab2,
                         unsigned int reservelen);
// Same records as sets, names compared case-insensitively.
bool dns_rdataslab_equalx(const unsigned char *slab1, const unsigned char *slab2,
                          unsigned int reservelen, dns_rdataclass_t rdclass, dns_rdatatype_t type);
// The slab a set handle is bound to (its count, then the records), or null
// for a handle bound otherwise: readers that keep the records can copy them
// as they are. (A loader may bind a set read from outside, such as a raw
// file's, in place: its records need not be distinct.)
const unsigned char *dns_rdataslab_of(const dns_rdataset_t *rdataset);
// Bind a set handle to a slab (the slab must outlive the binding).
void dns_rdataslab_tordataset(const unsigned char *slab, unsigned int reservelen,
                              dns_rdataclass_t rdclass, dns_rdatatype_t type,
                              dns_rdatatype_t covers, dns_ttl_t ttl, dns_rdataset_t *rdataset);

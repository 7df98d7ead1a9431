// SOA helpers: build a datum from fields; read and set single fields.
#pragma once

#include <dns/rdata.h>

#include <cstdint>

// buffer must hold DNS_SOA_BUFFERSIZE bytes.
#define DNS_SOA_BUFFERSIZE ((2 * DNS_NAME_MAXWIRE) + (4 * 5))

// The five numbers follow the two names in SOA wire order; at 4 bytes each they are the 20 bytes
// that DNS_SOA_BUFFERSIZE adds to two names of full length.
[[nodiscard]] qel_result_t dns_soa_buildrdata(const dns_name_t *origin, const dns_name_t *contact,
                                              dns_rdataclass_t rdclass, std::uint32_t serial,
                                              std::uint32_t refresh, std::uint32_t retry,
                                              std::uint32_t expire, std::uint32_t minimum,
                                              unsigned char *buffer, dns_rdata_t *rdata);
// Serials wrap at 32 bits: 0 comes just after 4294967295, so a plain `<` can misorder two of them.
std::uint32_t dns_soa_getserial(const dns_rdata_t *rdata);
std::uint32_t dns_soa_getrefresh(const dns_rdata_t *rdata);
std::uint32_t dns_soa_getretry(const dns_rdata_t *rdata);
std::uint32_t dns_soa_getexpire(const dns_rdata_t *rdata);
std::uint32_t dns_soa_getminimum(const dns_rdata_t *rdata);
// The value comes first, the datum second; an RRSIG made over the old serial no longer verifies.
void dns_soa_setserial(std::uint32_t val, dns_rdata_t *rdata);
void dns_soa_setminimum(std::uint32_t val, dns_rdata_t *rdata);

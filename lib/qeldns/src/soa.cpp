// SOA datum helpers. The five counters are the last 20 bytes of the data.
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/soa.h>

#include <cstring>

namespace {

// `back` counts from the end because the two names in front vary in length. The shortest datum is
// 22 bytes, two one-byte root names and the 20 counter bytes, so there `back` 20 reads from offset
// 2.
std::uint32_t get(const dns_rdata_t *rd, unsigned int back) {
  REQUIRE(rd->type == dns_rdatatype_soa && rd->length >= 22);
  const unsigned char *p = rd->data + rd->length - back;
  return ((std::uint32_t)p[0] << 24) | ((std::uint32_t)p[1] << 16) | ((std::uint32_t)p[2] << 8) | p[3];
}

// Changes the datum in place, so its bytes must be writable and not shared with anyone expecting
// the old value. The high byte goes first: 258 is stored as 0, 1, 2 in the last three bytes after
// a 0.
void set(dns_rdata_t *rd, unsigned int back, std::uint32_t v) {
  REQUIRE(rd->type == dns_rdatatype_soa && rd->length >= 22);
  unsigned char *p = rd->data + rd->length - back;
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

}  // namespace

// The caller's `buffer` must have room for both names plus 20 bytes; its size is not passed.
qel_result_t dns_soa_buildrdata(const dns_name_t *origin, const dns_name_t *contact,
                                dns_rdataclass_t rdclass, std::uint32_t serial,
                                std::uint32_t refresh, std::uint32_t retry, std::uint32_t expire,
                                std::uint32_t minimum, unsigned char *buffer, dns_rdata_t *rdata) {
  REQUIRE(DNS_NAME_VALID(origin) && DNS_NAME_VALID(contact));
  // A relative name lacks the closing root label, so its end could not be found in the finished
  // datum.
  if (!dns_name_isabsolute(origin) || !dns_name_isabsolute(contact)) return DNS_R_BADRDATA;
  unsigned int n = 0;
  std::memcpy(buffer, origin->ndata, origin->length);
  n += origin->length;
  std::memcpy(buffer + n, contact->ndata, contact->length);
  n += contact->length;
  // This order fixes the offsets used by the accessors below: the serial lies 20 bytes from the
  // end, the minimum 4.
  std::uint32_t v[5] = {serial, refresh, retry, expire, minimum};
  for (auto x : v) {
    buffer[n++] = (unsigned char)(x >> 24);
    buffer[n++] = (unsigned char)(x >> 16);
    buffer[n++] = (unsigned char)(x >> 8);
    buffer[n++] = (unsigned char)x;
  }
  qel_region_t reg = {buffer, n};
  dns_rdata_fromregion(rdata, rdclass, dns_rdatatype_soa, &reg);
  return QEL_R_SUCCESS;
}

std::uint32_t dns_soa_getserial(const dns_rdata_t *rdata) { return get(rdata, 20); }
std::uint32_t dns_soa_getrefresh(const dns_rdata_t *rdata) { return get(rdata, 16); }
std::uint32_t dns_soa_getretry(const dns_rdata_t *rdata) { return get(rdata, 12); }
std::uint32_t dns_soa_getexpire(const dns_rdata_t *rdata) { return get(rdata, 8); }
std::uint32_t dns_soa_getminimum(const dns_rdata_t *rdata) { return get(rdata, 4); }
void dns_soa_setserial(std::uint32_t val, dns_rdata_t *rdata) { set(rdata, 20, val); }
void dns_soa_setminimum(std::uint32_t val, dns_rdata_t *rdata) { set(rdata, 4, val); }

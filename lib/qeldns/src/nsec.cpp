// NSEC type bitmaps: flat (one bit per type) and window form.
#include <dns/nsec.h>
#include <dns/result.h>
#include <qel/assertions.h>

#include <cstring>

// Builds, checks and reads the type bitmap of NSEC records and stores such records in a database.
// Types are first marked in a flat array of one bit per type, highest bit first (type 1 is 0x40 of
// octet 0), then packed into windows of 256 types, the form a record carries. The build functions
// gather a node's types, add RRSIG and NSEC, and put the next name in front of the bitmap. The
// read functions work on the packed form and check lengths as they go.
void dns_nsec_setbit(unsigned char *array, unsigned int type, unsigned int bit) {
  REQUIRE(type <= 0xffffu);
  unsigned int shift = 7 - (type % 8);
  unsigned char mask = (unsigned char)(1u << shift);
  if (bit != 0) array[type / 8] |= mask;
  else array[type / 8] &= (unsigned char)~mask;
}

bool dns_nsec_isset(const unsigned char *array, unsigned int type) {
  REQUIRE(type <= 0xffffu);
  return ((array[type / 8] >> (7 - (type % 8))) & 1) != 0;
}

// Puts two octets, window number and length, before each window that has a type in it, and returns
// the bytes written. Types 1, 15 and 46 are all in window 0; the last octet in use is 46 / 8 = 5,
// so the length is 6 and 8 bytes are written. max_type only decides how many windows are scanned.
unsigned int dns_nsec_compressbitmap(unsigned char *map, const unsigned char *raw, unsigned int max_type) {
  REQUIRE(max_type <= 0xffffu);
  unsigned char *start = map;
  for (unsigned int window = 0; window <= max_type / 256; window++) {
    const unsigned char *w = raw + window * 32;
    int octets = 0;
    for (int i = 31; i >= 0; i--) {
      if (w[i] != 0) {
        octets = i + 1;
        break;
      }
    }
    if (octets == 0) continue;
    *map++ = (unsigned char)window;
    *map++ = (unsigned char)octets;
    std::memcpy(map, w, (std::size_t)octets);
    map += octets;
  }
  return (unsigned int)(map - start);
}

qel_result_t dns_nsec_checkbitmap(const unsigned char *map, unsigned int length) {
  int last = -1;
  unsigned int i = 0;
  while (i < length) {
    if (length - i < 2) return DNS_R_BADBITMAP;
    unsigned int window = map[i], len = map[i + 1];
    // Windows must rise strictly, so a repeated one fails too; last starts at -1 to let window 0
    // through. At least two bytes are left here, so the subtraction cannot wrap.
    if ((int)window <= last || len == 0 || len > 32 || len > length - i - 2) return DNS_R_BADBITMAP;
    // Trailing zero octets must be trimmed, which leaves one encoding for each set of types.
    if (map[i + 1 + len] == 0) return DNS_R_BADBITMAP;
    last = (int)window;
    i += 2 + len;
  }
  return QEL_R_SUCCESS;
}

// Does its own length checks: a malformed window ends the search as not set. Type 257 is looked
// for in window 1, octet 0, bit 0x40.
bool dns_nsec_bitmap_isset(const unsigned char *map, unsigned int length, unsigned int type) {
  unsigned int i = 0;
  while (i + 2 <= length) {
    unsigned int window = map[i], len = map[i + 1];
    if (len == 0 || len > 32 || len > length - i - 2) return false;
    if (window == type / 256) {
      unsigned int octet = (type % 256) / 8;
      // Octets trimmed from the end of a window stand for absent types.
      if (octet >= len) return false;
      return ((map[i + 2 + octet] >> (7 - type % 8)) & 1) != 0;
    }
    if (window > type / 256) return false;
    i += 2 + len;
  }
  return false;
}

// --- NSEC data from a database node ---

#include <dns/db.h>
#include <dns/dnssec.h>
#include <dns/name.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dst/dst.h>

#include <vector>

#include "nodetypes_p.h"

namespace {

// The flat bitmap of the node's types; the largest type into *max.
qel_result_t node_types(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node, unsigned char *raw,
                        unsigned int *max, bool *signedp) {
  return dns__node_foreachtype(db, version, node, [&](dns_rdatatype_t t) {
    // Signatures of NSEC3 records live elsewhere; NSEC3 is never listed.
    if (t == dns_rdatatype_nsec3) return;
    if (t == dns_rdatatype_rrsig) {
      // Signatures are reported but not marked; dns_nsec_buildrdata sets the RRSIG bit whether or
      // not the node is signed yet.
      if (signedp != nullptr) *signedp = true;
      return;
    }
    dns_nsec_setbit(raw, t, 1);
    if (t > *max) *max = t;
  });
}

}  // namespace

qel_result_t dns_nsec_buildrdata(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node, const dns_name_t *target,
                                 unsigned char *buffer, dns_rdata_t *rdata) {
  REQUIRE(db != nullptr && node != nullptr && target != nullptr && buffer != nullptr && rdata != nullptr);
  std::vector<unsigned char> raw(DNS_NSEC_RAWBITMAPSIZE, 0);
  unsigned int max = 0;
  qel_result_t r = node_types(db, version, node, raw.data(), &max, nullptr);
  if (r != QEL_R_SUCCESS) return r;
  dns_nsec_setbit(raw.data(), dns_rdatatype_rrsig, 1);
  dns_nsec_setbit(raw.data(), dns_rdatatype_nsec, 1);
  // The node may hold only lower types, such as A (1). NSEC (47) is above RRSIG (46), so one test
  // takes in both bits just set.
  if (max < dns_rdatatype_nsec) max = dns_rdatatype_nsec;
  qel_region_t tr;
  dns_name_toregion(target, &tr);
  std::memcpy(buffer, tr.base, tr.length);
  unsigned int len = tr.length + dns_nsec_compressbitmap(buffer + tr.length, raw.data(), max);
  qel_region_t reg{buffer, len};
  dns_rdata_fromregion(rdata, dns_db_class(db), dns_rdatatype_nsec, &reg);
  return QEL_R_SUCCESS;
}

qel_result_t dns_nsec_build(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node, const dns_name_t *target,
                            dns_ttl_t ttl) {
  // Holds the record's data until the database call below is done.
  std::vector<unsigned char> buf(DNS_NSEC_BUFFERSIZE);
  dns_rdata_t rd = DNS_RDATA_INIT;
  qel_result_t r = dns_nsec_buildrdata(db, version, node, target, buf.data(), &rd);
  if (r != QEL_R_SUCCESS) return r;
  dns_rdatalist_t list;
  dns_rdatalist_init(&list);
  list.rdclass = rd.rdclass;
  list.type = dns_rdatatype_nsec;
  list.ttl = ttl;
  dns_rdatalist_append(&list, &rd);
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  r = dns_rdatalist_tordataset(&list, &set);
  if (r != QEL_R_SUCCESS) return r;
  r = dns_db_addrdataset(db, node, version, 0, &set, 0, nullptr);
  dns_rdataset_disassociate(&set);
  // Adding a record that is already there counts as success, so a build can be repeated.
  return r == DNS_R_UNCHANGED ? QEL_R_SUCCESS : r;
}

bool dns_nsec_typepresent(const dns_rdata_t *nsec, dns_rdatatype_t type) {
  REQUIRE(nsec != nullptr && nsec->type == dns_rdatatype_nsec);
  // Skip the next name (uncompressed in the datum).
  unsigned int i = 0;
  while (i < nsec->length && nsec->data[i] != 0) i += 1u + nsec->data[i];
  // The name never reached its root label, so there is no bitmap to read.
  if (i >= nsec->length) return false;
  i++;
  return dns_nsec_bitmap_isset(nsec->data + i, nsec->length - i, type);
}

// Tells whether the keys at the origin all use the older algorithms listed below; a single key of
// another kind makes the answer false. With no key to judge by, *answer is left alone.
qel_result_t dns_nsec_nseconly(dns_db_t *db, dns_dbversion_t *version, bool *answer) {
  REQUIRE(db != nullptr && answer != nullptr);
  dns_dbnode_t *node = nullptr;
  qel_result_t r = dns_db_getoriginnode(db, &node);
  if (r != QEL_R_SUCCESS) return r;
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  r = dns_db_findrdataset(db, node, version, dns_rdatatype_dnskey, 0, 0, &set, nullptr);
  dns_db_detachnode(db, &node);
  if (r != QEL_R_SUCCESS) return r == QEL_R_NOTFOUND ? QEL_R_NOTFOUND : r;
  bool only = true;
  unsigned int n = 0;
  for (r = dns_rdataset_first(&set); r == QEL_R_SUCCESS; r = dns_rdataset_next(&set)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(&set, &rd);
    // Flags take two bytes and the protocol one, so the algorithm is byte 3.
    if (rd.length < 4) continue;
    n++;
    unsigned int alg = rd.data[3];
    if (alg != DST_ALG_RSAMD5 && alg != DST_ALG_DSA && alg != DST_ALG_ECC && alg != DST_ALG_RSASHA1) only = false;
  }
  dns_rdataset_disassociate(&set);
  if (n == 0) return QEL_R_NOTFOUND;
  *answer = only;
  return QEL_R_SUCCESS;
}

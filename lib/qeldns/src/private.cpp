// Private signing-state records: text for the "signing -list" command, and
// NSEC3PARAM data wrapped in the zone's private type.
#include <dns/nsec3.h>
#include <dns/private.h>
#include <dns/rdatastruct.h>
#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/secalg.h>
#include <qel/assertions.h>

#include <cstdio>
#include <cstring>

// Converts NSEC3PARAM data to and from private-type records, renders such records as text, and
// works out from the records at a zone's origin which denial chains are wanted. A private record
// has one of two shapes, told apart by its first byte. Zero is a marker followed by plain
// NSEC3PARAM data; nonzero is a key algorithm in a five-byte record, followed by a two-byte key
// tag, a removal flag and a done flag. Both dns_private_totext and dns_private_chains unwrap the
// first shape through dns_nsec3param_fromprivate.
void dns_nsec3param_toprivate(const dns_rdata_t *src, dns_rdata_t *target, dns_rdatatype_t privatetype,
                              unsigned char *buf, std::size_t buflen) {
  REQUIRE(src != nullptr && target != nullptr && buf != nullptr);
  REQUIRE(src->type == dns_rdatatype_nsec3param);
  REQUIRE(buflen >= (std::size_t)src->length + 1);
  buf[0] = 0;
  std::memcpy(buf + 1, src->data, src->length);
  qel_region_t r{buf, src->length + 1};
  dns_rdata_fromregion(target, src->rdclass, privatetype, &r);
}

bool dns_nsec3param_fromprivate(const dns_rdata_t *src, dns_rdata_t *target, unsigned char *buf,
                                std::size_t buflen) {
  REQUIRE(src != nullptr && target != nullptr && buf != nullptr);
  // The marker and at least one byte must be there. The marker is not copied, so buf needs one
  // byte less than the record.
  if (src->length < 2 || src->data[0] != 0 || (std::size_t)src->length - 1 > buflen) return false;
  qel_region_t r{src->data + 1, src->length - 1};
  // Validated before copying, so buf and target are left alone when this returns false.
  if (dns_rdata_validate(src->rdclass, dns_rdatatype_nsec3param, &r) != QEL_R_SUCCESS) return false;
  std::memcpy(buf, r.base, r.length);
  r.base = buf;
  dns_rdata_fromregion(target, src->rdclass, dns_rdatatype_nsec3param, &r);
  return true;
}

qel_result_t dns_private_totext(const dns_rdata_t *privaterdata, qel_buffer_t *buffer) {
  REQUIRE(privaterdata != nullptr && QEL_BUFFER_VALID(buffer));
  char text[1024];
  const unsigned char *d = privaterdata->data;
  unsigned int len = privaterdata->length;
  if (len == 5 && d[0] != 0) {
    char alg[DNS_SECALG_FORMATSIZE];
    dns_secalg_format(d[0], alg, sizeof(alg));
    // The tag is in network byte order: bytes 0x30 and 0x39 give 48 * 256 + 57 = 12345.
    unsigned int tag = (unsigned int)d[1] << 8 | d[2];
    bool remove = d[3] != 0, done = d[4] != 0;
    const char *fmt = remove ? (done ? "Done removing signatures for key %u/%s" : "Removing signatures for key %u/%s")
                             : (done ? "Done signing with key %u/%s" : "Signing with key %u/%s");
    std::snprintf(text, sizeof(text), fmt, tag, alg);
  } else if (len >= 2 && d[0] == 0) {
    unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE + 1];
    dns_rdata_t param = DNS_RDATA_INIT;
    if (!dns_nsec3param_fromprivate(privaterdata, &param, buf, sizeof(buf))) return DNS_R_BADRDATA;
    // Byte 1 of NSEC3PARAM data is its flags, after the hash algorithm. They are saved here
    // because buf[1] is overwritten below, before param, which reads from buf, is turned into
    // text.
    unsigned int flags = buf[1];
    // Removal is tested first, so a record with both bits set reads "Removing".
    const char *what = (flags & DNS_NSEC3FLAG_REMOVE) ? "Removing"
                       : (flags & DNS_NSEC3FLAG_CREATE) ? "Creating"
                                                        : "Pending";
    // The chain's own parameters, without the request bits.
    buf[1] = (unsigned char)(flags & DNS_NSEC3FLAG_OPTOUT);
    char ptext[600];
    qel_buffer_t pb;
    // One byte is held back for the terminator added below. At most 599 characters plus the 21 of
    // "Removing NSEC3 chain " fit easily in text.
    qel_buffer_init(&pb, ptext, sizeof(ptext) - 1);
    qel_result_t r = dns_rdata_totext(&param, nullptr, &pb);
    if (r != QEL_R_SUCCESS) return r;
    ptext[qel_buffer_usedlength(&pb)] = '\0';
    std::snprintf(text, sizeof(text), "%s NSEC3 chain %s", what, ptext);
  } else {
    return DNS_R_BADRDATA;
  }
  std::size_t n = std::strlen(text);
  // Room for the terminator is required, but it is not counted as used, so a later append
  // overwrites it. Nothing is written when space is short.
  if (qel_buffer_availablelength(buffer) < n + 1) return QEL_R_NOSPACE;
  qel_buffer_putmem(buffer, text, (unsigned int)n);
  *qel_buffer_used(buffer) = '\0';
  return QEL_R_SUCCESS;
}

// --- chains being built ---

#include <dns/db.h>
#include <dns/rdataset.h>

// The two answers are independent and may both be true; either output pointer may be null. If the
// origin node cannot be had, the outputs are not set.
qel_result_t dns_private_chains(dns_db_t *db, dns_dbversion_t *ver, dns_rdatatype_t privatetype, bool *build_nsec,
                                bool *build_nsec3) {
  REQUIRE(db != nullptr);
  bool nsec = false, nsec3 = false;
  dns_dbnode_t *node = nullptr;
  qel_result_t r = dns_db_getoriginnode(db, &node);
  if (r != QEL_R_SUCCESS) return r;
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  // An NSEC at the apex: an NSEC chain is there.
  if (dns_db_findrdataset(db, node, ver, dns_rdatatype_nsec, 0, 0, &set, nullptr) == QEL_R_SUCCESS) {
    nsec = true;
    dns_rdataset_disassociate(&set);
  }
  // Complete NSEC3 chains.
  if (dns_db_findrdataset(db, node, ver, dns_rdatatype_nsec3param, 0, 0, &set, nullptr) == QEL_R_SUCCESS) {
    for (r = dns_rdataset_first(&set); r == QEL_R_SUCCESS; r = dns_rdataset_next(&set)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(&set, &rd);
      // Five bytes is the fixed part: algorithm, flags, two of iterations and the salt length.
      // Nonzero flags do not count as a complete chain.
      if (rd.length >= 5 && rd.data[1] == 0) nsec3 = true;
    }
    dns_rdataset_disassociate(&set);
  }
  // Requests in the private records: a chain built makes NSEC3; removing
  // the last one with NONSEC clear brings NSEC back.
  if (privatetype != 0 &&
      dns_db_findrdataset(db, node, ver, privatetype, 0, 0, &set, nullptr) == QEL_R_SUCCESS) {
    // Acted on only after the loop, since a later record may still ask for NSEC3.
    bool signing = false;
    for (r = dns_rdataset_first(&set); r == QEL_R_SUCCESS; r = dns_rdataset_next(&set)) {
      dns_rdata_t rd = DNS_RDATA_INIT, param = DNS_RDATA_INIT;
      dns_rdataset_current(&set, &rd);
      if (rd.length == 5 && rd.data[0] != 0) {
        // The done flag is ignored: a key whose signing has finished counts as well as one in
        // progress.
        if (rd.data[3] == 0) signing = true;
        continue;
      }
      unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE + 1];
      if (!dns_nsec3param_fromprivate(&rd, &param, buf, sizeof(buf))) continue;
      if (buf[1] & DNS_NSEC3FLAG_REMOVE) {
        if ((buf[1] & DNS_NSEC3FLAG_NONSEC) == 0) nsec = true;
      } else {
        nsec3 = true;
      }
    }
    dns_rdataset_disassociate(&set);
    // Signing with a key and no NSEC3 chain in sight: NSEC.
    if (signing && !nsec3) nsec = true;
  }
  // The rdatasets have been disassociated by now, so the node is released last.
  dns_db_detachnode(db, &node);
  if (build_nsec != nullptr) *build_nsec = nsec;
  if (build_nsec3 != nullptr) *build_nsec3 = nsec3;
  return QEL_R_SUCCESS;
}

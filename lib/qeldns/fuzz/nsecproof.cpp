// Fuzz target: the NSEC and NSEC3 proof checkers over records as a server
// could send them. Input: a zone name and a question name (wire form), then
// records, each an owner name, one byte choosing NSEC or NSEC3, a two-byte
// length and the datum. Data that does not parse is dropped, as the message
// parser would; everything that parses reaches the checkers.
#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <qel/buffer.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

bool readname(qel_buffer_t *src, dns_fixedname_t *fn) {
  dns_decompress_t dctx;
  dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_NONE);
  return dns_name_fromwire(dns_fixedname_initname(fn), src, &dctx, 0, nullptr) == QEL_R_SUCCESS;
}

struct record {
  dns_fixedname_t owner;
  std::vector<unsigned char> buf = std::vector<unsigned char>(70000);
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdatalist_t list;
  dns_rdataset_t set;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  dns_result_register();
  qel_buffer_t src;
  qel_buffer_init(&src, const_cast<std::uint8_t *>(data), static_cast<unsigned int>(size));
  qel_buffer_add(&src, static_cast<unsigned int>(size));
  dns_fixedname_t zone, qname;
  if (!readname(&src, &zone) || !readname(&src, &qname)) return 0;
  std::vector<std::unique_ptr<record>> recs;
  while (qel_buffer_remaininglength(&src) > 3 && recs.size() < 64) {
    auto r = std::make_unique<record>();
    if (!readname(&src, &r->owner) || qel_buffer_remaininglength(&src) < 3) break;
    dns_rdatatype_t type = (qel_buffer_getuint8(&src) & 1) != 0 ? dns_rdatatype_nsec3 : dns_rdatatype_nsec;
    unsigned int len = qel_buffer_getuint16(&src);
    if (len > qel_buffer_remaininglength(&src)) break;
    qel_buffer_t one;
    qel_buffer_init(&one, qel_buffer_current(&src), len);
    qel_buffer_add(&one, len);
    qel_buffer_setactive(&one, len);
    qel_buffer_forward(&src, len);
    qel_buffer_t target;
    qel_buffer_init(&target, r->buf.data(), static_cast<unsigned int>(r->buf.size()));
    dns_decompress_t dctx;
    dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_NONE);
    if (dns_rdata_fromwire(&r->rdata, 1, type, &one, &dctx, 0, &target) != QEL_R_SUCCESS) continue;
    dns_rdatalist_init(&r->list);
    r->list.rdclass = 1;
    r->list.type = type;
    dns_rdatalist_append(&r->list, &r->rdata);
    dns_rdataset_init(&r->set);
    (void)dns_rdatalist_tordataset(&r->list, &r->set);
    recs.push_back(std::move(r));
  }
  std::vector<dns_proofset_t> sets;
  for (auto &r : recs) sets.push_back({dns_fixedname_name(&r->owner), &r->set});
  const dns_name_t *z = dns_fixedname_name(&zone), *q = dns_fixedname_name(&qname);
  // The wildcard's parent: the question name less its first label, if any.
  dns_fixedname_t wpf;
  dns_name_t *wp = dns_fixedname_initname(&wpf);
  unsigned int ql = dns_name_countlabels(q);
  if (ql > 1) dns_name_getlabelsequence(q, 1, ql - 1, wp);
  dns_proof_t proof;
  auto n = static_cast<unsigned int>(sets.size());
  for (auto kind : {dns_proofkind_nxdomain, dns_proofkind_nodata, dns_proofkind_wildcard}) {
    for (dns_rdatatype_t type : {dns_rdatatype_a, dns_rdatatype_ds}) {
      (void)dns_nsec_prove(kind, z, q, type, ql > 1 ? wp : nullptr, sets.data(), n, &proof);
      (void)dns_nsec3_prove(kind, z, q, type, ql > 1 ? wp : nullptr, sets.data(), n, 10, &proof);
    }
  }
  for (auto &r : recs) dns_rdataset_disassociate(&r->set);
  return 0;
}

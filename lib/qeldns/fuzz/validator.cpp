// Fuzz target: the validator's decisions over records as servers could send
// them. Input: the question (a name in wire form, a type), one byte for the
// kind of answer, then records, each an owner name, a type, a section byte
// (answer or not), a two-byte length and the datum. The first DNSKEY of the
// input becomes the trust anchor of its owner; every fetch of the chain is
// answered from the same records (the sets of that name and type, else a
// name error with every NSEC and NSEC3 set as its proof).
#include <dns/compress.h>
#include <dns/dnssec.h>
#include <dns/fixedname.h>
#include <dns/keytable.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/validator.h>
#include <dst/dst.h>
#include <qel/buffer.h>
#include <qel/mem.h>
#include <qel/stdtime.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

namespace {

// Sets up the memory context, result codes and crypto library on the first call; later inputs
// share them.
qel_mem_t *mctx() {
  static qel_mem_t *m = [] {
    qel_mem_t *x = nullptr;
    (void)qel_mem_create(0, 0, &x);
    dns_result_register();
    (void)dst_lib_init(x, nullptr, 0);
    return x;
  }();
  return m;
}

// Names must be written out in full, as compression pointers are refused. Success moves src past
// the name, which is how the callers walk the input.
bool readname(qel_buffer_t *src, dns_fixedname_t *fn) {
  dns_decompress_t dctx;
  dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_NONE);
  return dns_name_fromwire(dns_fixedname_initname(fn), src, &dctx, 0, nullptr) == QEL_R_SUCCESS;
}

// One set of records with the same owner, type and covered type. The set refers to the list beside
// it, so an rrset must stay at its address once bound.
struct rrset {
  dns_fixedname_t owner;
  // Nonzero covers occurs only for RRSIG, so signatures over different types at one owner form
  // separate sets.
  dns_rdatatype_t type = 0, covers = 0;
  bool answer = false;
  dns_rdatalist_t list;
  dns_rdataset_t set;
};

// Owns everything the validator is shown for one input. The containers are std::list because
// records point into bufs, lists link rdatas and answers point at sets: growth must not move
// existing elements.
struct world {
  std::list<std::vector<unsigned char>> bufs;
  std::list<dns_rdata_t> rdatas;
  std::list<rrset> sets;
  // Arrays handed out in answers, kept until the world ends so that earlier answers stay valid
  // during later fetches.
  std::list<std::vector<dns_valset_t>> arrays;

  // Unbinds the sets while the lists and records they refer to still exist.
  ~world() {
    for (auto &s : sets)
      if (dns_rdataset_isassociated(&s.set)) dns_rdataset_disassociate(&s.set);
  }
  rrset *find(const dns_name_t *owner, dns_rdatatype_t type, dns_rdatatype_t covers) {
    for (auto &s : sets)
      if (s.type == type && s.covers == covers && dns_name_equal(dns_fixedname_name(&s.owner), owner)) return &s;
    return nullptr;
  }
  void add(const dns_name_t *owner, dns_rdata_t *rd, bool answer) {
    dns_rdatatype_t covers = 0;
    // RRSIG data begins with the covered type, high byte first: 0x00 0x30 gives 48, DNSKEY.
    // Shorter data leaves covers at 0.
    if (rd->type == dns_rdatatype_rrsig && rd->length >= 2) covers = (rd->data[0] << 8) | rd->data[1];
    rrset *s = find(owner, rd->type, covers);
    if (s == nullptr) {
      s = &sets.emplace_back();
      (void)dns_name_copy(owner, dns_fixedname_initname(&s->owner), nullptr);
      s->type = rd->type;
      s->covers = covers;
      // The first record of a set decides its section; the flag of later ones is ignored.
      s->answer = answer;
      dns_rdatalist_init(&s->list);
      s->list.rdclass = 1;
      s->list.type = rd->type;
      s->list.covers = covers;
      s->list.ttl = 300;
      dns_rdataset_init(&s->set);
      (void)dns_rdatalist_tordataset(&s->list, &s->set);
    }
    // The set was bound when its list was created, so a further record only needs to join the
    // list.
    dns_rdatalist_append(&s->list, rd);
  }
  dns_valset_t valset(rrset *s) {
    // Signatures are looked up as the RRSIG set at the same owner that covers this type; an
    // unsigned set gets a null pointer.
    rrset *sig = find(dns_fixedname_name(&s->owner), dns_rdatatype_rrsig, s->type);
    return {dns_fixedname_name(&s->owner), &s->set, sig != nullptr ? &sig->set : nullptr};
  }
  // Builds a new array on each call, from both sections, since the answer flag is not looked at.
  std::vector<dns_valset_t> &proofs() {
    auto &v = arrays.emplace_back();
    for (auto &s : sets)
      if (s.type == dns_rdatatype_nsec || s.type == dns_rdatatype_nsec3) v.push_back(valset(&s));
    return v;
  }
  // Plays the resolver for the validator, with the world as its argument. It succeeds even for a
  // name error, because that outcome is carried inside the answer.
  static qel_result_t fetch(void *arg, const dns_name_t *name, dns_rdatatype_t type, dns_valanswer_t *a) {
    auto *w = static_cast<world *>(arg);
    if (rrset *s = w->find(name, type, 0)) {
      auto &v = w->arrays.emplace_back();
      v.push_back(w->valset(s));
      *a = {QEL_R_SUCCESS, v.data(), 1, nullptr, 0};
      return QEL_R_SUCCESS;
    }
    auto &p = w->proofs();
    *a = {DNS_R_NXDOMAIN, nullptr, 0, p.data(), static_cast<unsigned int>(p.size())};
    return QEL_R_SUCCESS;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  qel_mem_t *m = mctx();
  qel_buffer_t src;
  qel_buffer_init(&src, const_cast<std::uint8_t *>(data), static_cast<unsigned int>(size));
  qel_buffer_add(&src, static_cast<unsigned int>(size));
  dns_fixedname_t qname;
  // Three bytes must follow the name: two for the type and one for the kind.
  if (!readname(&src, &qname) || qel_buffer_remaininglength(&src) < 3) return 0;
  dns_rdatatype_t qtype = qel_buffer_getuint16(&src);
  static const qel_result_t kinds[] = {QEL_R_SUCCESS, DNS_R_NXDOMAIN, DNS_R_NXRRSET};
  // The remainder keeps any byte in range; 4, for example, selects a name error.
  qel_result_t kind = kinds[qel_buffer_getuint8(&src) % 3];
  world w;
  dst_key_t *anchor = nullptr;
  // The smallest record takes six bytes: a root name of one, then type, section byte and length.
  // Rejected records are popped again and do not count towards the 64.
  while (qel_buffer_remaininglength(&src) > 5 && w.rdatas.size() < 64) {
    dns_fixedname_t owner;
    if (!readname(&src, &owner) || qel_buffer_remaininglength(&src) < 5) break;
    dns_rdatatype_t type = qel_buffer_getuint16(&src);
    bool answer = (qel_buffer_getuint8(&src) & 1) != 0;
    unsigned int len = qel_buffer_getuint16(&src);
    if (len > qel_buffer_remaininglength(&src)) break;
    qel_buffer_t one;
    // A window over just this datum, so its parser cannot run into the next record. Moving src on
    // first means a rejected datum is skipped whole.
    qel_buffer_init(&one, qel_buffer_current(&src), len);
    qel_buffer_add(&one, len);
    qel_buffer_setactive(&one, len);
    qel_buffer_forward(&src, len);
    // A datum is at most 65535 bytes on input. Each gets its own buffer because the parsed record
    // keeps pointing into it.
    auto &buf = w.bufs.emplace_back(70000);
    qel_buffer_t target;
    qel_buffer_init(&target, buf.data(), static_cast<unsigned int>(buf.size()));
    dns_decompress_t dctx;
    dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_NONE);
    dns_rdata_t *rd = &w.rdatas.emplace_back();
    dns_rdata_init(rd);
    if (dns_rdata_fromwire(rd, 1, type, &one, &dctx, 0, &target) != QEL_R_SUCCESS) {
      w.rdatas.pop_back();
      continue;
    }
    // Once a key is held, later DNSKEY records are only added to the sets.
    if (type == dns_rdatatype_dnskey && anchor == nullptr)
      (void)dns_dnssec_keyfromrdata(dns_fixedname_name(&owner), rd, m, &anchor);
    w.add(dns_fixedname_name(&owner), rd, answer);
  }
  dns_keytable_t *kt = nullptr;
  if (dns_keytable_create(m, &kt) != QEL_R_SUCCESS) {
    // Without a table to take the key, it has to be freed here.
    if (anchor != nullptr) dst_key_free(&anchor);
    return 0;
  }
  if (anchor != nullptr) (void)dns_keytable_add(kt, false, &anchor);
  // This reference survives the arrays added by proofs and fetch, as list elements do not move.
  auto &answer = w.arrays.emplace_back();
  for (auto &s : w.sets)
    if (s.answer && s.type != dns_rdatatype_rrsig) answer.push_back(w.valset(&s));
  auto &auth = w.proofs();
  // The kind comes from the input independently of the records, so contradictory responses, such
  // as a name error with answers, are tried too.
  dns_valanswer_t resp{kind, answer.data(), static_cast<unsigned int>(answer.size()), auth.data(),
                       static_cast<unsigned int>(auth.size())};
  dns_valsettings_t s{};
  s.mctx = m;
  s.secroots = kt;
  qel_stdtime_get(&s.now);
  s.fetch = world::fetch;
  s.fetcharg = &w;
  // Static like dlv, whose name is stored in it.
  static dns_fixedname_t dlvf;
  static dns_name_t *dlv = [] {
    dns_name_t *n = dns_fixedname_initname(&dlvf);
    (void)dns_name_fromstring(n, "dlv.", 0, nullptr);
    return n;
  }();
  // The same response is validated twice, first without lookaside and then with "dlv." as the
  // lookaside zone.
  for (const dns_name_t *lookaside : {static_cast<const dns_name_t *>(nullptr), static_cast<const dns_name_t *>(dlv)}) {
    s.lookaside = lookaside;
    dns_validator_t *v = nullptr;
    if (dns_validator_create(&s, dns_fixedname_name(&qname), qtype, &resp, &v) != QEL_R_SUCCESS) break;
    (void)dns_validator_run(v);
    dns_validator_destroy(&v);
  }
  // Both validators are gone by now, so the table can go; the world follows on return.
  dns_keytable_detach(&kt);
  return 0;
}

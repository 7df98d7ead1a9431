// RRSIG signing and verification over the canonical form of a record set
// (RFC 4034 section 6.2 with the RFC 6840 section 5.1 amendments), SIG(0)
// over whole messages (RFC 2931), and the key helpers of the signing tools.
#include <dns/dnssec.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dst/result.h>
#include <qel/assertions.h>
#include <qel/serial.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// The bytes a signature covers, built in place: each thread signs and checks
// its sets in one room of its own, taken once and kept (but for an unusually
// large set's), instead of allocating pieces per signature.
class signdata {
 public:
  // Empty, giving back the room an unusually large set left.
  void clear() {
    // A buffer of up to kKeep bytes stays allocated for the thread's next signature.
    len_ = 0;
    if (cap_ > kKeep) {
      buf_.reset();
      cap_ = 0;
    }
  }
  // Can only shorten: a larger n leaves the length as it is.
  void truncate(std::size_t n) { len_ = std::min(len_, n); }
  const unsigned char *data() const { return buf_.get(); }
  std::size_t size() const { return len_; }
  qel_region_t region() const { return {buf_.get(), (unsigned int)len_}; }
  // Room for n more bytes at the end, to be taken with commit().
  unsigned char *room(std::size_t n) {
    // May move the buffer, so pointers from an earlier room() or data() are stale after this call.
    if (cap_ - len_ < n) grow(n);
    return buf_.get() + len_;
  }
  void commit(std::size_t n) { len_ += n; }
  void put(const void *p, std::size_t n) {
    std::memcpy(room(n), p, n);
    len_ += n;
  }
  // Network byte order, high byte first, whatever the host's order.
  void put16(unsigned int x) {
    unsigned char *p = room(2);
    p[0] = (unsigned char)(x >> 8);
    p[1] = (unsigned char)x;
    len_ += 2;
  }
  // Two halves, high one first: 3600 becomes 00 00 0E 10.
  void put32(std::uint32_t x) {
    put16(x >> 16);
    put16(x & 0xffff);
  }
  void putname_lower(const dns_name_t *name) {
    qel_region_t r;
    dns_name_toregion(name, &r);
    unsigned char *p = room(r.length);
    for (unsigned int i = 0; i < r.length; i++) {
      // The label length bytes pass through the same test unharmed: they are at most 63, and 'A'
      // is 65.
      unsigned char c = r.base[i];
      p[i] = c >= 'A' && c <= 'Z' ? (unsigned char)(c + ('a' - 'A')) : c;
    }
    len_ += r.length;
  }

 private:
  static constexpr std::size_t kKeep = 256 * 1024;
  void grow(std::size_t n) {
    // Capacity starts at 4096 and doubles, so a set built from many small pieces is copied few
    // times. If the allocation throws, the old buffer and its length are unchanged.
    std::size_t cap = std::max<std::size_t>(cap_ * 2, 4096);
    while (cap - len_ < n) cap *= 2;
    // Left uninitialised: every byte is written before it is read.
    std::unique_ptr<unsigned char[]> b(new unsigned char[cap]);
    if (len_ > 0) std::memcpy(b.get(), buf_.get(), len_);
    buf_ = std::move(b);
    cap_ = cap;
  }
  std::unique_ptr<unsigned char[]> buf_;
  std::size_t len_ = 0, cap_ = 0;
};

// The thread's: signing and checking never nest.
struct threadsigdata {
  signdata data;
  // Kept beside the bytes so that the vector's capacity is reused from one set to the next.
  std::vector<dns_rdata_t> rds;
};
thread_local threadsigdata tsd;

// Labels of the owner as RRSIG counts them: no root, no leading "*".
unsigned int sig_labels(const dns_name_t *name) {
  unsigned int n = dns_name_countlabels(name);
  if (n > 0) n--;  // the root
  if (dns_name_iswildcard(name) && n > 0) n--;
  return n;
}

// The records of the set, in canonical order and without duplicates, as
// owner|type|class|TTL|RDLENGTH|RDATA with the owner (its canonical form,
// `ownerlen` bytes, already at `out`'s end) and the TTL given.
qel_result_t canonical_records(dns_rdataset_t *set, std::size_t ownerlen, dns_ttl_t ttl, signdata *out) {
  std::vector<dns_rdata_t> &rds = tsd.rds;
  // Empties the list but keeps its capacity.
  rds.clear();
  for (qel_result_t r = dns_rdataset_first(set); r == QEL_R_SUCCESS; r = dns_rdataset_next(set)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(set, &rd);
    rds.push_back(rd);
  }
  if (rds.size() > 1)
    std::sort(rds.begin(), rds.end(),
              [](const dns_rdata_t &a, const dns_rdata_t &b) { return dns_rdata_compare(&a, &b) < 0; });
  // Remembered as an offset, not a pointer, because the buffer may move while records are added.
  const std::size_t ownerat = out->size() - ownerlen;
  const dns_rdata_t *prev = nullptr;
  bool first = true;
  for (const auto &rd : rds) {
    // Sorting has put equal records next to each other, so comparing with the last one kept finds
    // every duplicate.
    if (prev != nullptr && dns_rdata_compare(prev, &rd) == 0) continue;
    prev = &rd;
    if (!first) {
      // The owner again, copied from the first record's (room() may move it).
      unsigned char *p = out->room(ownerlen);
      // data() is read after room() has done any growing, so source and target lie in the same,
      // current buffer.
      std::memcpy(p, out->data() + ownerat, ownerlen);
      out->commit(ownerlen);
    }
    first = false;
    out->put16(set->type);
    out->put16(set->rdclass);
    out->put32(ttl);
    out->put16(rd.length);
    qel_buffer_t b;
    // The canonical form takes exactly as many bytes as the record, since it just changes the case
    // of letters in names. That is why the length could be written before the data and rd.length
    // is committed afterwards.
    qel_buffer_init(&b, out->room(rd.length), rd.length);
    qel_result_t r = dns_rdata_tocanonical(&rd, &b);
    if (r != QEL_R_SUCCESS) return r;
    out->commit(rd.length);
  }
  // A set with no records leaves no owner.
  if (first) out->truncate(ownerat);
  return QEL_R_SUCCESS;
}

qel_result_t run_sign(const dst_key_t *key, const signdata &data, qel_buffer_t *sig) {
  qel_region_t reg = data.region();
  return dst_key_signdata(key, &reg, sig);
}

qel_result_t run_verify(const dst_key_t *key, unsigned int maxbits, const signdata &data, const unsigned char *sig,
                        unsigned int siglen) {
  qel_region_t reg = data.region();
  // The cast is there because the region type has a non-const base.
  qel_region_t s{const_cast<unsigned char *>(sig), siglen};
  return dst_key_verifydata(key, maxbits, &reg, &s);
}

// The RRSIG/SIG rdata up to (not including) the signature.
void sig_header(signdata &v, const dns_rdata_rrsig_t &sig) {
  v.put16(sig.covered);
  unsigned char b[2] = {sig.algorithm, sig.labels};
  v.put(b, 2);
  v.put32(sig.originalttl);
  v.put32(sig.timeexpire);
  v.put32(sig.timesigned);
  v.put16(sig.keyid);
  v.putname_lower(&sig.signer);
}

// Times are compared as 32-bit serial numbers, so a window running from 0xFFFFFF00 to 0x00000100
// is valid across the wrap. Both ends are inclusive: a signature still holds in the very second it
// expires.
qel_result_t check_times(const dns_rdata_rrsig_t &sig, qel_stdtime_t now) {
  if (qel_serial_lt(sig.timeexpire, sig.timesigned)) return DNS_R_SIGINVALID;
  if (qel_serial_lt(now, sig.timesigned)) return DNS_R_SIGFUTURE;
  if (qel_serial_lt(sig.timeexpire, now)) return DNS_R_SIGEXPIRED;
  return QEL_R_SUCCESS;
}

}  // namespace

// Rebuilds a key from its record data, owned by the given name. The caller frees the key.
qel_result_t dns_dnssec_keyfromrdata(const dns_name_t *name, const dns_rdata_t *rdata, qel_mem_t *mctx,
                                     dst_key_t **key) {
  REQUIRE(name != nullptr && rdata != nullptr && mctx != nullptr);
  REQUIRE(key != nullptr && *key == nullptr);
  qel_region_t r;
  dns_rdata_toregion(rdata, &r);
  qel_buffer_t b;
  qel_buffer_init(&b, r.base, r.length);
  // Marks the bytes as filled in; without it the buffer would count as empty to whoever reads it.
  qel_buffer_add(&b, r.length);
  return dst_key_fromdns(name, rdata->rdclass, &b, mctx, key);
}

// Builds header, owner and records in the thread's buffer, signs them, then writes the header and
// the signature into the caller's buffer as the RRSIG data. The owner and records are covered by
// the signature but not copied out.
qel_result_t dns_dnssec_sign(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key, qel_stdtime_t *inception,
                             qel_stdtime_t *expire, qel_mem_t *mctx, qel_buffer_t *buffer, dns_rdata_t *sigrdata) {
  REQUIRE(name != nullptr && set != nullptr && key != nullptr);
  REQUIRE(inception != nullptr && expire != nullptr && mctx != nullptr);
  REQUIRE(QEL_BUFFER_VALID(buffer) && sigrdata != nullptr);
  // Equal times are accepted.
  if (qel_serial_lt(*expire, *inception)) return DNS_R_INVALIDTIME;
  if (!dst_key_isprivate(key)) return DST_R_NOTPRIVATEKEY;
  try {
    dns_rdata_rrsig_t sig;
    std::memset(&sig, 0, sizeof(sig));
    sig.covered = set->type;
    sig.algorithm = (dns_secalg_t)dst_key_alg(key);
    sig.labels = (std::uint8_t)sig_labels(name);
    sig.originalttl = set->ttl;
    sig.timesigned = *inception;
    sig.timeexpire = *expire;
    sig.keyid = dst_key_id(key);
    dns_name_init(&sig.signer, nullptr);
    dns_name_clone(dst_key_name(key), &sig.signer);
    signdata &data = tsd.data;
    data.clear();
    sig_header(data, sig);
    // Marks where the header ends: the owner's length is measured from here, and just this part is
    // copied to the output.
    std::size_t hdrlen = data.size();
    data.putname_lower(name);
    qel_result_t r = canonical_records(set, data.size() - hdrlen, set->ttl, &data);
    // A signature longer than this array cannot be produced.
    unsigned char sigbuf[1024];
    qel_buffer_t sb;
    qel_buffer_init(&sb, sigbuf, sizeof(sigbuf));
    if (r == QEL_R_SUCCESS) r = run_sign(key, data, &sb);
    if (r != QEL_R_SUCCESS) return r;
    unsigned int total = (unsigned int)hdrlen + qel_buffer_usedlength(&sb);
    // Checked before anything is written, so on a lack of space the caller's buffer is unchanged.
    if (qel_buffer_availablelength(buffer) < total) return QEL_R_NOSPACE;
    unsigned char *start = qel_buffer_used(buffer);
    qel_buffer_putmem(buffer, data.data(), (unsigned int)hdrlen);
    qel_buffer_putmem(buffer, sigbuf, qel_buffer_usedlength(&sb));
    // The region covers bytes inside the caller's buffer, the part just appended.
    qel_region_t reg{start, total};
    dns_rdata_fromregion(sigrdata, set->rdclass, dns_rdatatype_rrsig, &reg);
    return QEL_R_SUCCESS;
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
}

// Checks what is cheap first (type, times, key match, names) and runs the cryptographic check
// last. Success has two forms: QEL_R_SUCCESS for the name as it stands and DNS_R_FROMWILDCARD when
// the set was expanded from a wildcard.
qel_result_t dns_dnssec_verify3(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key, bool ignoretime,
                                unsigned int maxbits, qel_mem_t *mctx, dns_rdata_t *sigrdata, dns_name_t *wild) {
  REQUIRE(name != nullptr && set != nullptr && key != nullptr && sigrdata != nullptr && mctx != nullptr);
  if (sigrdata->type != dns_rdatatype_rrsig) return DNS_R_SIGINVALID;
  dns_rdata_rrsig_t sig;
  qel_result_t r = dns_rdata_tostruct(sigrdata, &sig, nullptr);
  if (r != QEL_R_SUCCESS) return r;
  if (set->type != sig.covered) return DNS_R_SIGINVALID;
  if (!ignoretime) {
    qel_stdtime_t now;
    qel_stdtime_get(&now);
    r = check_times(sig, now);
    if (r != QEL_R_SUCCESS) return r;
  } else if (qel_serial_lt(sig.timeexpire, sig.timesigned)) {
    return DNS_R_SIGINVALID;
  }
  // The signature must be the key's: signer, algorithm and tag.
  if (!dns_name_equal(&sig.signer, dst_key_name(key)) || sig.algorithm != dst_key_alg(key) ||
      sig.keyid != dst_key_id(key))
    return DNS_R_SIGINVALID;
  // The signer must be the owner or one of its ancestors.
  if (!dns_name_issubdomain(name, &sig.signer)) return DNS_R_SIGINVALID;
  unsigned int labels = sig_labels(name);
  // A signature cannot cover more labels than the owner has; fewer means a wildcard expansion.
  if (sig.labels > labels) return DNS_R_SIGINVALID;
  try {
    signdata &data = tsd.data;
    data.clear();
    sig_header(data, sig);
    std::size_t hdrlen = data.size();
    bool fromwild = sig.labels < labels;
    if (fromwild) {
      // The owner as signed: "*." and the last sig.labels labels.
      dns_name_t suffix;
      dns_name_init(&suffix, nullptr);
      unsigned int n = dns_name_countlabels(name);
      dns_name_getlabelsequence(name, n - sig.labels - 1, sig.labels + 1, &suffix);
      // The wire form of the label "*": its length, then the character.
      const unsigned char star[2] = {1, '*'};
      data.put(star, 2);
      data.putname_lower(&suffix);
      if (wild != nullptr) {
        // Filled in before the signature is checked, so wild means something only when the result
        // is DNS_R_FROMWILDCARD.
        r = dns_name_concatenate(dns_wildcardname, &suffix, wild, nullptr);
        if (r != QEL_R_SUCCESS) return r;
      }
    } else {
      data.putname_lower(name);
    }
    // The original TTL from the signature is used, not the set's, which may have counted down in a
    // cache and would change the signed bytes.
    r = canonical_records(set, data.size() - hdrlen, sig.originalttl, &data);
    if (r != QEL_R_SUCCESS) return r;
    r = run_verify(key, maxbits, data, sig.signature, sig.siglen);
    if (r != QEL_R_SUCCESS) return r;
    return fromwild ? DNS_R_FROMWILDCARD : QEL_R_SUCCESS;
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
}

// For callers that treat a wildcard match as plain success; it passes 0 for maxbits.
qel_result_t dns_dnssec_verify2(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key, bool ignoretime,
                                qel_mem_t *mctx, dns_rdata_t *sigrdata, dns_name_t *wild) {
  qel_result_t r = dns_dnssec_verify3(name, set, key, ignoretime, 0, mctx, sigrdata, wild);
  return r == DNS_R_FROMWILDCARD ? QEL_R_SUCCESS : r;
}

qel_result_t dns_dnssec_verify(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key, bool ignoretime,
                               qel_mem_t *mctx, dns_rdata_t *sigrdata) {
  return dns_dnssec_verify2(name, set, key, ignoretime, mctx, sigrdata, nullptr);
}

// Tells whether the key in rdata, owned by name, made at least one valid signature over the set. A
// record that cannot be turned into a key gives false.
bool dns_dnssec_signs(dns_rdata_t *rdata, const dns_name_t *name, dns_rdataset_t *rdataset,
                      dns_rdataset_t *sigrdataset, bool ignoretime, qel_mem_t *mctx) {
  REQUIRE(rdata != nullptr && name != nullptr && rdataset != nullptr && sigrdataset != nullptr);
  dst_key_t *key = nullptr;
  if (dns_dnssec_keyfromrdata(name, rdata, mctx, &key) != QEL_R_SUCCESS) return false;
  bool found = false;
  // Verification walks rdataset while this loop walks sigrdataset, so the two must be separate
  // sets, each with its own position.
  for (qel_result_t r = dns_rdataset_first(sigrdataset); r == QEL_R_SUCCESS && !found;
       r = dns_rdataset_next(sigrdataset)) {
    dns_rdata_t sigrd = DNS_RDATA_INIT;
    dns_rdataset_current(sigrdataset, &sigrd);
    dns_rdata_rrsig_t sig;
    if (dns_rdata_tostruct(&sigrd, &sig, nullptr) != QEL_R_SUCCESS) continue;
    // Screens by algorithm, tag and signer before the costly check. Tags are not unique, so a
    // match here is just a candidate, and a failed check moves on to the next signature.
    if (sig.algorithm != dst_key_alg(key) || sig.keyid != dst_key_id(key) || !dns_name_equal(&sig.signer, name))
      continue;
    qel_result_t vr = dns_dnssec_verify(name, rdataset, key, ignoretime, mctx, &sigrd);
    found = vr == QEL_R_SUCCESS;
  }
  dst_key_free(&key);
  return found;
}

// As dns_dnssec_signs, but the key must also be a member of the set it signs, as for a key set
// signed by one of its own keys.
bool dns_dnssec_selfsigns(dns_rdata_t *rdata, const dns_name_t *name, dns_rdataset_t *rdataset,
                          dns_rdataset_t *sigrdataset, bool ignoretime, qel_mem_t *mctx) {
  REQUIRE(rdata != nullptr && rdataset != nullptr);
  bool member = false;
  // This walk is finished before dns_dnssec_signs starts, which matters because verifying moves
  // the same set's position.
  for (qel_result_t r = dns_rdataset_first(rdataset); r == QEL_R_SUCCESS && !member; r = dns_rdataset_next(rdataset)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rd);
    member = rd.type == rdata->type && dns_rdata_compare(&rd, rdata) == 0;
  }
  if (!member) return false;
  return dns_dnssec_signs(rdata, name, rdataset, sigrdataset, ignoretime, mctx);
}

// Decides from the key's timing metadata whether it should be signing at the given time.
bool dns_dnssec_keyactive(dst_key_t *key, qel_stdtime_t now) {
  REQUIRE(key != nullptr);
  int major, minor;
  (void)dst_key_getprivateformat(key, &major, &minor);
  std::uint32_t t;
  bool hasmeta = false;
  for (int i = DST_TIME_PUBLISH; i <= DST_MAX_TIMES; i++) {
    if (dst_key_gettime(key, i, &t) == QEL_R_SUCCESS) hasmeta = true;
  }
  // Old-style keys and keys without times are simply active.
  if (major < 1 || (major == 1 && minor < 3) || !hasmeta) return true;
  std::uint32_t act, rev, inact;
  // A key with some times but no activation time is not active. Limits take effect in their own
  // second: with activation at 100 and inactivity at 200, the key is active from 100 to 199.
  bool active = dst_key_gettime(key, DST_TIME_ACTIVATE, &act) == QEL_R_SUCCESS && act <= now;
  bool revoked = dst_key_gettime(key, DST_TIME_REVOKE, &rev) == QEL_R_SUCCESS && rev <= now;
  bool inactive = dst_key_gettime(key, DST_TIME_INACTIVE, &inact) == QEL_R_SUCCESS && inact <= now;
  return active && !revoked && !inactive;
}

// --- SIG(0) ---

qel_result_t dns_dnssec_signwire(const qel_region_t *data, const qel_region_t *request, dst_key_t *key,
                                 qel_stdtime_t now, qel_mem_t *mctx, qel_buffer_t *buffer, dns_rdata_t *sigrdata) {
  REQUIRE(data != nullptr && key != nullptr && mctx != nullptr);
  REQUIRE(QEL_BUFFER_VALID(buffer) && sigrdata != nullptr);
  if (!dst_key_isprivate(key)) return DST_R_NOTPRIVATEKEY;
  try {
    dns_rdata_sig_t sig;
    std::memset(&sig, 0, sizeof(sig));
    sig.covered = 0;
    sig.algorithm = (dns_secalg_t)dst_key_alg(key);
    sig.labels = 0;
    sig.originalttl = 0;
    // The signature is valid from 300 seconds before now to 300 after, which tolerates clocks that
    // differ by less: with now at 1000 the window is 700 to 1300.
    sig.timesigned = now - 300;
    sig.timeexpire = now + 300;
    sig.keyid = dst_key_id(key);
    dns_name_init(&sig.signer, nullptr);
    dns_name_clone(dst_key_name(key), &sig.signer);
    // A buffer of its own, freed on return, so the thread's shared one is not touched.
    signdata all;
    sig_header(all, sig);
    const std::size_t hdrlen = all.size();
    if (request != nullptr && request->length > 0) all.put(request->base, request->length);
    all.put(data->base, data->length);
    unsigned char sigbuf[1024];
    qel_buffer_t sb;
    qel_buffer_init(&sb, sigbuf, sizeof(sigbuf));
    qel_result_t r = run_sign(key, all, &sb);
    if (r != QEL_R_SUCCESS) return r;
    unsigned int total = (unsigned int)hdrlen + qel_buffer_usedlength(&sb);
    if (qel_buffer_availablelength(buffer) < total) return QEL_R_NOSPACE;
    unsigned char *start = qel_buffer_used(buffer);
    qel_buffer_putmem(buffer, all.data(), (unsigned int)hdrlen);
    qel_buffer_putmem(buffer, sigbuf, qel_buffer_usedlength(&sb));
    qel_region_t reg{start, total};
    // A SIG(0) record belongs to the message and not to a zone, hence class ANY.
    dns_rdata_fromregion(sigrdata, dns_rdataclass_any, dns_rdatatype_sig, &reg);
    return QEL_R_SUCCESS;
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
}

// The counterpart of dns_dnssec_signwire. Both data and request must be byte for byte what the
// signer covered, so data cannot include the SIG record itself.
qel_result_t dns_dnssec_verifywire(const qel_region_t *data, const qel_region_t *request, const dns_rdata_t *sigrdata,
                                   dst_key_t *key, qel_stdtime_t now, qel_mem_t *mctx) {
  REQUIRE(data != nullptr && sigrdata != nullptr && key != nullptr && mctx != nullptr);
  if (sigrdata->type != dns_rdatatype_sig) return DNS_R_SIGINVALID;
  dns_rdata_sig_t sig;
  qel_result_t r = dns_rdata_tostruct(sigrdata, &sig, nullptr);
  if (r != QEL_R_SUCCESS) return r;
  // A covered type of zero marks a signature over a message instead of a record set.
  if (sig.covered != 0 || sig.labels != 0) return DNS_R_SIGINVALID;
  // The time comes from the caller and is always checked; there is no way to ignore it here,
  // unlike for record sets.
  r = check_times(sig, now);
  if (r != QEL_R_SUCCESS) return r;
  if (!dns_name_equal(&sig.signer, dst_key_name(key)) || sig.algorithm != dst_key_alg(key) ||
      sig.keyid != dst_key_id(key))
    return DNS_R_SIGINVALID;
  try {
    signdata all;
    // Rebuilt from the parsed record in the same order as when signing: header, request, message.
    sig_header(all, sig);
    if (request != nullptr && request->length > 0) all.put(request->base, request->length);
    all.put(data->base, data->length);
    return run_verify(key, 0, all, sig.signature, sig.siglen);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
}

// TSIG keys, key rings and the MAC over raw messages (RFC 8945).
#include <dns/name.h>
#include <dns/rbt.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dst/result.h>
#include <qel/assertions.h>
#include <qel/buffer.h>
#include <qel/thread_annotations.h>

#include "dst_internal.h"

#include <cctype>
#include <cstring>

namespace {

// The algorithm names in wire form.
constexpr unsigned char md5_wire[] = "\x08hmac-md5\x07sig-alg\x03reg\x03int";
// A length octet leads each label, 9 for hmac-sha1, and the literal's closing NUL serves as the
// root label. That is why the constname calls pass the whole sizeof, here 1 + 9 + 1 = 11 bytes.
constexpr unsigned char sha1_wire[] = "\x09hmac-sha1";
constexpr unsigned char sha224_wire[] = "\x0bhmac-sha224";
constexpr unsigned char sha256_wire[] = "\x0bhmac-sha256";
constexpr unsigned char sha384_wire[] = "\x0bhmac-sha384";
constexpr unsigned char sha512_wire[] = "\x0bhmac-sha512";
constexpr unsigned char gss_wire[] = "\x08gss-tsig";

// Wraps a static wire string as an absolute name without copying it. The const_cast is needed
// because the name's data pointer is not const; the READONLY attribute marks the bytes as not to
// be written. The label count is taken as given, so it must match the string.
constexpr dns_name_t constname(const unsigned char *wire, unsigned int length, unsigned int labels) {
  return dns_name_t{DNS_NAME_MAGIC,
                    const_cast<unsigned char *>(wire),
                    length,
                    labels,
                    DNS_NAMEATTR_ABSOLUTE | DNS_NAMEATTR_READONLY,
                    nullptr,
                    nullptr,
                    {nullptr, nullptr},
                    {nullptr, nullptr}};
}

// Five labels: hmac-md5, sig-alg, reg, int and the root. The single-label names below count two
// for the same reason.
const dns_name_t md5_name = constname(md5_wire, sizeof(md5_wire), 5);
const dns_name_t sha1_name = constname(sha1_wire, sizeof(sha1_wire), 2);
const dns_name_t sha224_name = constname(sha224_wire, sizeof(sha224_wire), 2);
const dns_name_t sha256_name = constname(sha256_wire, sizeof(sha256_wire), 2);
const dns_name_t sha384_name = constname(sha384_wire, sizeof(sha384_wire), 2);
const dns_name_t sha512_name = constname(sha512_wire, sizeof(sha512_wire), 2);
const dns_name_t gss_name = constname(gss_wire, sizeof(gss_wire), 2);

// Pairs a wire name with its dst algorithm number. Keys store the name pointer from here, so the
// names must outlive every key.
struct algrow {
  const dns_name_t *name;
  unsigned int dstalg;
};
// A row must not use the number 0, because dns_tsig_algtodst returns 0 for a name it does not
// find.
const algrow algs[] = {
    {&md5_name, DST_ALG_HMACMD5},       {&sha1_name, DST_ALG_HMACSHA1},     {&sha224_name, DST_ALG_HMACSHA224},
    {&sha256_name, DST_ALG_HMACSHA256}, {&sha384_name, DST_ALG_HMACSHA384}, {&sha512_name, DST_ALG_HMACSHA512},
};

// The tree calls this when it drops a node, and it gives up the reference that dns_tsigkeyring_add
// took. It may run with the ring's write lock held, so neither it nor dns_tsigkey_detach may take
// that lock.
void ring_deleter(void *data, void *arg) {
  (void)arg;
  auto *key = static_cast<dns_tsigkey_t *>(data);
  // Cleared first, because a key still held elsewhere outlives its place in the ring and must not
  // point back to it.
  key->ring = nullptr;
  dns_tsigkey_detach(&key);
}

// Lower-cased wire form of a name (the canonical form in the MAC).
void addname(dst_context_t *ctx, const dns_name_t *name, qel_result_t *r) {
  // The result is sticky: once *r holds an error, later add calls do nothing, so callers can chain
  // them and check once at the end.
  if (*r != QEL_R_SUCCESS) return;
  qel_region_t reg;
  dns_name_toregion(name, &reg);
  unsigned char lower[DNS_NAME_MAXWIRE];
  // The length octets go through tolower as well. They are at most 63, below 'A' (65), so they
  // come out unchanged.
  for (unsigned int i = 0; i < reg.length; i++) lower[i] = (unsigned char)std::tolower(reg.base[i]);
  qel_region_t lr{lower, reg.length};
  *r = dst_context_adddata(ctx, &lr);
}

// Feeds raw bytes to the MAC with the same sticky result as addname. A zero length is skipped, so
// p may be null then.
void addbytes(dst_context_t *ctx, const void *p, unsigned int n, qel_result_t *r) {
  if (*r != QEL_R_SUCCESS || n == 0) return;
  qel_region_t reg{(unsigned char *)const_cast<void *>(p), n};
  *r = dst_context_adddata(ctx, &reg);
}

// Network byte order: 0x1234 becomes 12 34. Bits above the low 16 are dropped.
void put16(unsigned char *p, unsigned int v) {
  p[0] = (unsigned char)(v >> 8);
  p[1] = (unsigned char)v;
}
// The 48-bit time in network order: the first byte takes bits 40 to 47 and the last bits 0 to 7,
// so 0x0102 becomes 00 00 00 00 01 02. Higher bits are lost.
void put48(unsigned char *p, std::uint64_t v) {
  for (int i = 0; i < 6; i++) p[i] = (unsigned char)(v >> (8 * (5 - i)));
}

// The TSIG variables (or only the timers) after the message.
void addvariables(dst_context_t *ctx, const dns_tsigkey_t *key, bool timersonly, std::uint64_t timesigned,
                  std::uint16_t fudge, std::uint16_t error, const unsigned char *other, unsigned int otherlen,
                  qel_result_t *r) {
  // Scratch space used again for each group of fixed fields; the largest group is 8 bytes.
  unsigned char buf[16];
  if (!timersonly) {
    // The order of these fields is part of the MAC. Signing and verifying both come through here,
    // so a change in order keeps the two sides of this code in step but breaks every other
    // implementation.
    addname(ctx, &key->name, r);
    put16(buf, 255);  // class ANY
    std::memset(buf + 2, 0, 4);  // TTL 0
    addbytes(ctx, buf, 6, r);
    addname(ctx, key->algorithm, r);
  }
  // Six bytes of time and two of fudge. With timersonly these 8 bytes are all that follows the
  // message; the error and other data stay out of the MAC.
  put48(buf, timesigned);
  put16(buf + 6, fudge);
  addbytes(ctx, buf, 8, r);
  if (timersonly) return;
  put16(buf, error);
  put16(buf + 2, otherlen);
  addbytes(ctx, buf, 4, r);
  addbytes(ctx, other, otherlen, r);
}

// Adds an earlier MAC behind its two-byte length, so a 32-byte MAC goes in as 00 20 and then its
// bytes. An empty MAC would still add 00 00, which is why signing and verifying skip the call when
// there is no query MAC.
void addmac(dst_context_t *ctx, const unsigned char *mac, unsigned int maclen, qel_result_t *r) {
  unsigned char len[2];
  put16(len, maclen);
  addbytes(ctx, len, 2, r);
  addbytes(ctx, mac, maclen, r);
}

// The MAC length the key sends: its truncation, or the whole hash.
unsigned int sendlength(const dns_tsigkey_t *key) {
  // For HMAC-SHA256 full is 32 bytes. A setting of 128 bits gives 16, 129 rounds up to 17, and 0
  // or anything from 256 up means the whole hash. A return of 0 means the size could not be read,
  // and dns_tsig_signwire then sends the full MAC.
  unsigned int full = 0;
  if (dst_key_sigsize(key->key, &full) != QEL_R_SUCCESS) return 0;
  unsigned int bits = dst_key_getbits(key->key);
  if (bits == 0 || bits >= full * 8) return full;
  return (bits + 7) / 8;
}

// Common path of all key constructors. The new key starts with one reference, which goes to *keyp
// or is dropped if keyp is null; a ring adds its own. With neither a ring nor a keyp the key is
// freed again before returning.
qel_result_t make_key(const dns_name_t *name, const dns_name_t *algorithm, dst_key_t *dstkey, bool generated,
                      const dns_name_t *creator, qel_stdtime_t inception, qel_stdtime_t expire, qel_mem_t *mctx,
                      dns_tsigkeyring_t *ring, dns_tsigkey_t **keyp) {
  const dns_name_t *alg = nullptr;
  for (const auto &a : algs) {
    // Keeps the table's own pointer, not the caller's name, so key->algorithm stays valid after
    // the caller's name is gone and is never freed.
    if (dns_name_equal(algorithm, a.name)) alg = a.name;
  }
  if (alg == nullptr) return DNS_R_BADALG;
  // The secret must be of the algorithm the key is named for. A stub without a secret skips this
  // test.
  if (dstkey != nullptr && dns_tsig_algtodst(alg) != dst_key_alg(dstkey)) return DNS_R_BADALG;
  auto *key = static_cast<dns_tsigkey_t *>(qel_mem_get(mctx, sizeof(dns_tsigkey_t)));
  if (key == nullptr) return QEL_R_NOMEMORY;
  // Every field gets a value before the first step that can fail after the allocation, so
  // dns_tsigkey_detach can clean up a half-built key.
  key->magic = DNS_TSIGKEY_MAGIC;
  key->mctx = nullptr;
  qel_mem_attach(mctx, &key->mctx);
  key->key = nullptr;
  if (dstkey != nullptr) dst_key_attach(dstkey, &key->key);
  dns_name_init(&key->name, nullptr);
  key->algorithm = alg;
  key->creator = nullptr;
  key->generated = generated;
  key->inception = inception;
  key->expire = expire;
  key->ring = nullptr;
  // The memory comes raw from qel_mem_get, so the atomic has to be constructed in place;
  // dns_tsigkey_detach destroys it by hand.
  new (&key->refs) std::atomic<unsigned int>(1);
  qel_result_t r = dns_name_dupwithoffsets(name, mctx, &key->name);
  if (r == QEL_R_SUCCESS && creator != nullptr) {
    key->creator = static_cast<dns_name_t *>(qel_mem_get(mctx, sizeof(dns_name_t)));
    if (key->creator == nullptr) {
      r = QEL_R_NOMEMORY;
    } else {
      dns_name_init(key->creator, nullptr);
      r = dns_name_dup(creator, mctx, key->creator);
      // The struct is returned here and the pointer cleared, since dns_tsigkey_detach would
      // otherwise call dns_name_free on a name that was never copied.
      if (r != QEL_R_SUCCESS) {
        qel_mem_put(mctx, key->creator, sizeof(dns_name_t));
        key->creator = nullptr;
      }
    }
  }
  // Takes the ring's write lock, so no caller of the constructors may hold it. The tree is keyed
  // by the key's own copy of the name.
  if (r == QEL_R_SUCCESS && ring != nullptr) r = dns_tsigkeyring_add(ring, &key->name, key);
  if (r != QEL_R_SUCCESS) {
    dns_tsigkey_detach(&key);
    return r;
  }
  if (keyp != nullptr) *keyp = key;
  else dns_tsigkey_detach(&key);  // the ring keeps its own
  return QEL_R_SUCCESS;
}

}  // namespace

const dns_name_t *dns_tsig_hmacmd5_name = &md5_name;
const dns_name_t *dns_tsig_hmacsha1_name = &sha1_name;
const dns_name_t *dns_tsig_hmacsha224_name = &sha224_name;
const dns_name_t *dns_tsig_hmacsha256_name = &sha256_name;
const dns_name_t *dns_tsig_hmacsha384_name = &sha384_name;
const dns_name_t *dns_tsig_hmacsha512_name = &sha512_name;
const dns_name_t *dns_tsig_gssapi_name = &gss_name;

// Returns a static name that the caller must not free, or null when no row has this number.
const dns_name_t *dns_tsig_algfromdst(unsigned int alg) {
  for (const auto &a : algs) {
    if (a.dstalg == alg) return a.name;
  }
  return nullptr;
}

unsigned int dns_tsig_algtodst(const dns_name_t *algorithm) {
  for (const auto &a : algs) {
    if (dns_name_equal(algorithm, a.name)) return a.dstalg;
  }
  return 0;
}

// Makes a key with no secret and no ring. It can name the key in an unsigned BADKEY or BADSIG
// answer, but dns_tsig_signwire fails for other errors and dns_tsig_verifywire rejects it.
qel_result_t dns_tsig__keystub(const dns_name_t *name, const dns_name_t *algorithm, qel_mem_t *mctx,
                               dns_tsigkey_t **key) {
  REQUIRE(key != nullptr && *key == nullptr);
  return make_key(name, algorithm, nullptr, false, nullptr, 0, 0, mctx, nullptr, key);
}

bool dns_tsig_algallocated(const dns_name_t *algorithm) { return dns_tsig_algtodst(algorithm) == 0; }

qel_result_t dns_tsigkey_create(const dns_name_t *name, const dns_name_t *algorithm, const unsigned char *secret,
                                int length, bool generated, const dns_name_t *creator, qel_stdtime_t inception,
                                qel_stdtime_t expire, qel_mem_t *mctx, dns_tsigkeyring_t *ring,
                                dns_tsigkey_t **key) {
  REQUIRE(key == nullptr || *key == nullptr);
  REQUIRE(name != nullptr && algorithm != nullptr && mctx != nullptr);
  REQUIRE(length >= 0);
  REQUIRE(secret != nullptr || length == 0);
  // The algorithm is checked before the secret, so an unknown algorithm gives DNS_R_BADALG even
  // when the secret is empty.
  unsigned int alg = dns_tsig_algtodst(algorithm);
  if (alg == 0) return DNS_R_BADALG;
  if (length == 0) return QEL_R_RANGE;
  qel_buffer_t b;
  qel_buffer_init(&b, const_cast<unsigned char *>(secret), (unsigned int)length);
  // Marks the bytes as filled; after the init alone the buffer counts as empty and there would be
  // no secret to read.
  qel_buffer_add(&b, (unsigned int)length);
  dst_key_t *dstkey = nullptr;
  qel_result_t r = dst_key_frombuffer(name, alg, DNS_KEYOWNER_ENTITY, DNS_KEYPROTO_DNSSEC, 1, &b, mctx, &dstkey);
  if (r != QEL_R_SUCCESS) return r;
  r = make_key(name, algorithm, dstkey, generated, creator, inception, expire, mctx, ring, key);
  // make_key attached its own reference on success, so the local one goes on either outcome.
  dst_key_free(&dstkey);
  return r;
}

// The caller keeps its reference to dstkey, because make_key attaches another.
qel_result_t dns_tsigkey_createfromkey(const dns_name_t *name, const dns_name_t *algorithm, dst_key_t *dstkey,
                                       bool generated, const dns_name_t *creator, qel_stdtime_t inception,
                                       qel_stdtime_t expire, qel_mem_t *mctx, dns_tsigkeyring_t *ring,
                                       dns_tsigkey_t **key) {
  REQUIRE(key == nullptr || *key == nullptr);
  REQUIRE(name != nullptr && algorithm != nullptr && mctx != nullptr && dstkey != nullptr);
  return make_key(name, algorithm, dstkey, generated, creator, inception, expire, mctx, ring, key);
}

void dns_tsigkey_attach(dns_tsigkey_t *source, dns_tsigkey_t **targetp) {
  REQUIRE(DNS_TSIGKEY_VALID(source));
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  // Relaxed order is enough, since the caller already holds a reference and the count cannot reach
  // zero meanwhile.
  source->refs.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

void dns_tsigkey_detach(dns_tsigkey_t **keyp) {
  REQUIRE(keyp != nullptr && DNS_TSIGKEY_VALID(*keyp));
  dns_tsigkey_t *key = *keyp;
  *keyp = nullptr;
  // The acquire and release order lets the thread that drops the last reference see the other
  // threads' writes before it frees the key.
  if (key->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Saved because the key's memory goes back to this context first, and the context's reference is
  // released last.
  qel_mem_t *mctx = key->mctx;
  if (key->key != nullptr) dst_key_free(&key->key);
  // The name is still empty if copying it failed in make_key, so it is freed only when it owns
  // dynamic data.
  if (dns_name_isvalid(&key->name) && key->name.ndata != nullptr &&
      (key->name.attributes & DNS_NAMEATTR_DYNAMIC) != 0)
    dns_name_free(&key->name, mctx);
  if (key->creator != nullptr) {
    dns_name_free(key->creator, mctx);
    qel_mem_put(mctx, key->creator, sizeof(dns_name_t));
  }
  key->magic = 0;
  key->refs.~atomic();
  qel_mem_put(mctx, key, sizeof(dns_tsigkey_t));
  qel_mem_detach(&mctx);
}

// Takes the key out of its ring. The caller must hold its own reference: the tree deletes by
// key->name, and the ring's reference may go during that call.
void dns_tsigkey_setdeleted(dns_tsigkey_t *key) {
  REQUIRE(DNS_TSIGKEY_VALID(key));
  dns_tsigkeyring_t *ring = key->ring;
  if (ring == nullptr) return;
  qel::unique_lock g(ring->lock);
  void *data = nullptr;
  // Checked again under the lock, as another thread may have removed the key first. Comparing data
  // with key keeps a different key that now has the same name in the ring.
  if (key->ring == ring && dns_rbt_findname(ring->keys, &key->name, 0, nullptr, &data) == QEL_R_SUCCESS &&
      data == key) {
    if (key->generated && ring->generated > 0) ring->generated--;
    (void)dns_rbt_deletename(ring->keys, &key->name, false);  // the deleter drops the ring's reference
  }
}

// On success the caller gets a reference of its own and must detach it. A null algorithm matches
// any; a null ring is simply not found, so callers can try optional rings in turn.
qel_result_t dns_tsigkey_find(dns_tsigkey_t **tsigkey, const dns_name_t *name, const dns_name_t *algorithm,
                              dns_tsigkeyring_t *ring) {
  REQUIRE(tsigkey != nullptr && *tsigkey == nullptr);
  REQUIRE(name != nullptr);
  if (ring == nullptr) return QEL_R_NOTFOUND;
  qel_stdtime_t now;
  qel_stdtime_get(&now);
  bool expired = false;
  {
    qel::shared_lock g(ring->lock);
    void *data = nullptr;
    if (dns_rbt_findname(ring->keys, name, 0, nullptr, &data) != QEL_R_SUCCESS || data == nullptr)
      return QEL_R_NOTFOUND;
    auto *key = static_cast<dns_tsigkey_t *>(data);
    if (algorithm != nullptr && !dns_name_equal(key->algorithm, algorithm)) return QEL_R_NOTFOUND;
    // Only generated keys with a nonzero expire time out. With inception 100 and expire 200, times
    // 100 to 200 are valid, while 99 and 201 both count as expired.
    if (key->generated && key->expire != 0 && (key->inception > now || key->expire < now)) {
      expired = true;
    } else {
      // Attached while the shared lock is held, so the ring cannot drop its reference before ours
      // is counted.
      dns_tsigkey_attach(key, tsigkey);
      return QEL_R_SUCCESS;
    }
  }
  if (expired) {
    // An expired generated key goes; take the write lock and look again.
    qel::unique_lock g(ring->lock);
    void *data = nullptr;
    if (dns_rbt_findname(ring->keys, name, 0, nullptr, &data) == QEL_R_SUCCESS && data != nullptr) {
      auto *key = static_cast<dns_tsigkey_t *>(data);
      // The entry may have been replaced between the two locks, so the test is repeated on
      // whatever key is there now.
      if (key->generated && key->expire != 0 && (key->inception > now || key->expire < now)) {
        if (ring->generated > 0) ring->generated--;
        (void)dns_rbt_deletename(ring->keys, name, false);
      }
    }
  }
  return QEL_R_NOTFOUND;
}

void dns_tsigkey_format(const dns_tsigkey_t *key, char *cp, unsigned int size) {
  REQUIRE(DNS_TSIGKEY_VALID(key));
  dns_name_format(&key->name, cp, size);
}

qel_result_t dns_tsigkeyring_create(qel_mem_t *mctx, dns_tsigkeyring_t **ringp) {
  REQUIRE(mctx != nullptr);
  REQUIRE(ringp != nullptr && *ringp == nullptr);
  dns_tsigkeyring_t *ring = qel_mem_new<dns_tsigkeyring>(mctx);
  if (ring == nullptr) return QEL_R_NOMEMORY;
  ring->magic = DNS_TSIGKEYRING_MAGIC;
  ring->mctx = nullptr;
  ring->generated = 0;
  ring->refs.store(1);
  qel_result_t r;
  {
    qel::lock_guard g(ring->lock);  // not shared yet: taken for the analysis
    ring->keys = nullptr;
    r = dns_rbt_create(mctx, ring_deleter, nullptr, &ring->keys);
  }
  // ring->mctx is not attached yet at this point, so the failure path has only the ring's memory
  // to give back.
  if (r != QEL_R_SUCCESS) {
    qel_mem_delete(mctx, ring);
    return r;
  }
  qel_mem_attach(mctx, &ring->mctx);
  *ringp = ring;
  return QEL_R_SUCCESS;
}

void dns_tsigkeyring_attach(dns_tsigkeyring_t *source, dns_tsigkeyring_t **target) {
  REQUIRE(QEL_MAGIC_VALID(source, DNS_TSIGKEYRING_MAGIC));
  REQUIRE(target != nullptr && *target == nullptr);
  source->refs.fetch_add(1, std::memory_order_relaxed);
  *target = source;
}

void dns_tsigkeyring_detach(dns_tsigkeyring_t **ringp) {
  REQUIRE(ringp != nullptr && QEL_MAGIC_VALID(*ringp, DNS_TSIGKEYRING_MAGIC));
  dns_tsigkeyring_t *ring = *ringp;
  *ringp = nullptr;
  // Only the last holder goes on. Destroying the tree drops the ring's references through
  // ring_deleter; keys that others still hold live on with a null ring.
  if (ring->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  dns_rbt_destroy(&ring->keys);
  ring->magic = 0;
  qel_mem_deleteanddetach(ring);
}

// A key can be in one ring at a time, hence the demand for a null tkey->ring. The ring takes a
// reference of its own and the caller keeps the one it had.
qel_result_t dns_tsigkeyring_add(dns_tsigkeyring_t *ring, const dns_name_t *name, dns_tsigkey_t *tkey) {
  REQUIRE(QEL_MAGIC_VALID(ring, DNS_TSIGKEYRING_MAGIC));
  REQUIRE(DNS_TSIGKEY_VALID(tkey));
  REQUIRE(tkey->ring == nullptr);
  qel::unique_lock g(ring->lock);
  qel_result_t r = dns_rbt_addname(ring->keys, name, tkey);
  // The count, the back pointer and the generated total change only after the tree has accepted
  // the key, so a failed add leaves the key as it was.
  if (r != QEL_R_SUCCESS) return r;
  tkey->refs.fetch_add(1, std::memory_order_relaxed);
  tkey->ring = ring;
  if (tkey->generated) ring->generated++;
  return QEL_R_SUCCESS;
}

// --- the MAC ---

qel_result_t dns_tsig_signwire(dns_tsigkey_t *key, const qel_region_t *message, const qel_region_t *querymac,
                               bool timersonly, std::uint16_t error, qel_stdtime_t now, dns_tsig_record *out) {
  REQUIRE(DNS_TSIGKEY_VALID(key));
  REQUIRE(message != nullptr && out != nullptr);
  // The record is filled in first and its fields are then fed to the MAC, so what the caller
  // writes out is what was signed.
  out->timesigned = now;
  out->fudge = DNS_TSIG_FUDGE;
  out->error = error;
  out->otherlen = 0;
  out->siglen = 0;
  // The ID in network order, 12 34 giving 0x1234, or 0 for a message too short to have one. The
  // verifier puts it back before hashing, in case the ID was changed on the way.
  out->originalid = message->length >= 2 ? (std::uint16_t)(message->base[0] << 8 | message->base[1]) : 0;
  if (error == dns_tsigerror_badtime) {
    // The server's own time, so that the client can see the skew.
    out->otherlen = 6;
    put48(out->other, now);
  }
  // Unknown key or bad signature: the answer is not signed.
  if (error == dns_tsigerror_badkey || error == dns_tsigerror_badsig) return QEL_R_SUCCESS;
  // Tested after the unsigned answers above, so that a stub key can still carry a BADKEY reply.
  if (key->key == nullptr) return DNS_R_TSIGVERIFYFAILURE;
  dst_context_t *ctx = nullptr;
  qel_result_t r = dst_context_create(key->key, key->mctx, &ctx);
  if (r != QEL_R_SUCCESS) return r;
  // The digest order is fixed: the query's MAC, the message, then the variables.
  if (querymac != nullptr && querymac->length > 0) addmac(ctx, querymac->base, querymac->length, &r);
  addbytes(ctx, message->base, message->length, &r);
  addvariables(ctx, key, timersonly, out->timesigned, out->fudge, out->error, out->other, out->otherlen, &r);
  // 64 bytes holds the longest hash in the table, that of HMAC-SHA512.
  unsigned char mac[64];
  qel_buffer_t b;
  qel_buffer_init(&b, mac, sizeof(mac));
  if (r == QEL_R_SUCCESS) r = dst_context_sign(ctx, &b);
  dst_context_destroy(&ctx);
  if (r != QEL_R_SUCCESS) return r;
  unsigned int len = sendlength(key);
  // Truncation keeps the leading bytes: a 32-byte MAC with a 128-bit setting is sent as its first
  // 16.
  if (len == 0 || len > qel_buffer_usedlength(&b)) len = qel_buffer_usedlength(&b);
  std::memcpy(out->signature, mac, len);
  out->siglen = (std::uint16_t)len;
  return QEL_R_SUCCESS;
}

// Opens the running context for the next messages of a stream, seeded with the MAC just verified.
// dns_tsig_streamadd adds unsigned messages to it, and dns_tsig_verifywire uses it up at the next
// signed one.
qel_result_t dns_tsig_streamstart(dns_tsigkey_t *key, const unsigned char *mac, unsigned int maclen,
                                  dst_context_t **ctxp) {
  REQUIRE(DNS_TSIGKEY_VALID(key));
  REQUIRE(ctxp != nullptr && *ctxp == nullptr);
  if (key->key == nullptr) return DNS_R_TSIGVERIFYFAILURE;
  qel_result_t r = dst_context_create(key->key, key->mctx, ctxp);
  if (r != QEL_R_SUCCESS) return r;
  addmac(*ctxp, mac, maclen, &r);
  if (r != QEL_R_SUCCESS) dst_context_destroy(ctxp);
  return r;
}

qel_result_t dns_tsig_streamadd(dst_context_t *ctx, const qel_region_t *message) {
  REQUIRE(ctx != nullptr && message != nullptr);
  // RFC 8945 5.3.1: a peer may leave out at most 100 signatures in a row;
  // past that the stream is not to be trusted.
  if (ctx->unsignedcount >= DNS_TSIG_MAXUNSIGNED) return DNS_R_EXPECTEDTSIG;
  qel_result_t r = dst_context_adddata(ctx, message);
  // Counts only messages whose bytes really went into the context.
  if (r == QEL_R_SUCCESS) ctx->unsignedcount++;
  return r;
}

// The checks run in a fixed order: reported error, key, MAC length, MAC, clock, then the key's own
// truncation setting. *tsigerror gets the code for the answer, or 0 when the failure has none.
qel_result_t dns_tsig_verifywire(dns_tsigkey_t *key, const qel_region_t *message, const qel_region_t *querymac,
                                 bool timersonly, bool response, std::uint64_t timesigned, std::uint16_t fudge,
                                 std::uint16_t error, const unsigned char *mac, unsigned int maclen,
                                 const unsigned char *other, unsigned int otherlen, qel_stdtime_t now,
                                 dst_context_t **running, std::uint16_t *tsigerror) {
  REQUIRE(DNS_TSIGKEY_VALID(key));
  REQUIRE(message != nullptr && tsigerror != nullptr);
  REQUIRE(mac != nullptr || maclen == 0);
  *tsigerror = 0;
  dst_context_t *ctx = nullptr;
  // Takes over the running context and clears the caller's pointer, so it is used up whatever the
  // outcome. To go on with the stream the caller must start a new one.
  if (running != nullptr && *running != nullptr) {
    ctx = *running;
    *running = nullptr;
  }
  auto fail = [&](qel_result_t r, std::uint16_t te) {
    if (ctx != nullptr) dst_context_destroy(&ctx);
    *tsigerror = te;
    return r;
  };
  // A reply that reports an error is not checked further.
  if (response && error != 0) return fail(DNS_R_TSIGERRORSET, 0);
  if (key->key == nullptr) return fail(DNS_R_TSIGVERIFYFAILURE, dns_tsigerror_badkey);
  unsigned int full = 0;
  if (dst_key_sigsize(key->key, &full) != QEL_R_SUCCESS) return fail(DNS_R_TSIGVERIFYFAILURE, dns_tsigerror_badkey);
  // The MAC may be truncated, but not below half the hash nor 10 bytes.
  unsigned int minlen = full / 2 > 10 ? full / 2 : 10;
  // For HMAC-SHA256 the allowed range is 16 to 32 bytes, for HMAC-SHA1 10 to 20. For HMAC-MD5 half
  // the hash is 8, so the floor of 10 applies.
  if (maclen > full || maclen < minlen) return fail(DNS_R_FORMERR, 0);
  qel_result_t r = QEL_R_SUCCESS;
  // A running context already holds the previous MAC and any unsigned messages, so the query's MAC
  // goes only into a fresh one.
  if (ctx == nullptr) {
    r = dst_context_create(key->key, key->mctx, &ctx);
    if (r != QEL_R_SUCCESS) return fail(r, 0);
    if (querymac != nullptr && querymac->length > 0) addmac(ctx, querymac->base, querymac->length, &r);
  }
  addbytes(ctx, message->base, message->length, &r);
  addvariables(ctx, key, timersonly, timesigned, fudge, error, other, otherlen, &r);
  if (r != QEL_R_SUCCESS) return fail(r, 0);
  qel_region_t sig{const_cast<unsigned char *>(mac), maclen};
  r = dst_context_verify(ctx, &sig);
  // Clears ctx as well, so the fail calls below do not destroy it a second time.
  dst_context_destroy(&ctx);
  if (r == DST_R_VERIFYFAILURE) return fail(DNS_R_TSIGVERIFYFAILURE, dns_tsigerror_badsig);
  if (r != QEL_R_SUCCESS) return fail(r, 0);
  // The clock, once the MAC is known to be good.
  std::uint64_t diff = now > timesigned ? now - timesigned : timesigned - now;
  // The difference is taken larger minus smaller, as the values are unsigned. With a fudge of 300,
  // a skew of exactly 300 seconds passes and 301 fails.
  if (diff > fudge) return fail(DNS_R_CLOCKSKEW, dns_tsigerror_badtime);
  // Shorter than this key is configured to send: refused.
  if (maclen < sendlength(key)) return fail(DNS_R_TSIGVERIFYFAILURE, dns_tsigerror_badtrunc);
  return QEL_R_SUCCESS;
}

// Key objects: life cycle, accessors, tags, DNS forms, generation and the
// contexts that sign and verify with them.
#include "dst_internal.h"

#include <dns/name.h>
#include <dns/tsig.h>
#include <dst/gssapi.h>
#include <qel/buffer.h>
#include <qel/result.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace {

// Counts successful initialisations, so that several users can each pair an init with a destroy.
// OpenSSL state is unloaded when the last of them is done.
std::atomic<int> dst_initialized{0};

// The key-field part of DNSKEY/KEY data into a scratch buffer and the tags.
constexpr unsigned int scratch_size = 4096;

void compute_tags(dst_key_t *key) {
  unsigned char data[scratch_size];
  qel_buffer_t b;
  qel_buffer_init(&b, data, sizeof(data));
  // If the key has no DNS form or does not fit the scratch buffer, both tags keep the values they
  // had.
  if (dst_key_todns(key, &b) != QEL_R_SUCCESS) return;
  qel_region_t r;
  qel_buffer_usedregion(&b, &r);
  key->key_id = dst_region_computeid(&r, key->key_alg);
  key->key_rid = dst_region_computerid(&r, key->key_alg);
}

// Hands out a key that was made with result r, or frees it.
qel_result_t finish_key(dst_key_t *key, qel_result_t r, dst_key_t **keyp) {
  // Every way of making a key ends here, so a half-made key is freed in one place and the caller's
  // pointer is written only on success.
  if (r != QEL_R_SUCCESS) {
    dst_key_free(&key);
    return r;
  }
  compute_tags(key);
  *keyp = key;
  return QEL_R_SUCCESS;
}

// Makes the shell of a key: name, algorithm, flags, protocol and class, without key material or
// tags. Those come from the caller's next step and from finish_key.
qel_result_t key_new(const dns_name_t *name, unsigned int alg, unsigned int flags, unsigned int protocol,
                     dns_rdataclass_t rdclass, qel_mem_t *mctx, dst_key_t **keyp) {
  REQUIRE(keyp != nullptr && *keyp == nullptr);
  REQUIRE(mctx != nullptr);
  REQUIRE(dns_name_isvalid(name));
  dst_key_t *key = qel_mem_new<dst_key>(mctx);
  if (key == nullptr) return QEL_R_NOMEMORY;
  qel_mem_attach(mctx, &key->mctx);
  auto *n = static_cast<dns_name_t *>(qel_mem_get(mctx, sizeof(dns_name_t)));
  if (n == nullptr) {
    dst_key_free(&key);
    return QEL_R_NOMEMORY;
  }
  dns_name_init(n, nullptr);
  if (dns_name_dup(name, mctx, n) != QEL_R_SUCCESS) {
    // The name is not yet attached to the key, so dst_key_free would not release its struct; it
    // has to be returned here first.
    qel_mem_put(mctx, n, sizeof(dns_name_t));
    dst_key_free(&key);
    return QEL_R_NOMEMORY;
  }
  key->key_name = n;
  key->key_alg = alg;
  // May be null for an algorithm that is not known, since null keys are made without an algorithm
  // check. Code that uses info has to test it, as usable does.
  key->info = dst__alg_lookup(alg);
  key->key_flags = flags;
  key->key_proto = protocol;
  key->key_class = rdclass;
  *keyp = key;
  return QEL_R_SUCCESS;
}

}  // namespace

// --- the library ---

qel_result_t dst_lib_init(qel_mem_t *mctx, qel_entropy_t *ectx, unsigned int eflags) {
  return dst_lib_init2(mctx, ectx, nullptr, eflags);
}

qel_result_t dst_lib_init2(qel_mem_t *mctx, qel_entropy_t *ectx, const char *engine, unsigned int eflags) {
  (void)mctx;
  (void)ectx;
  (void)eflags;  // kept for callers; OpenSSL's generator serves every flag
  dst_result_register();
  qel_result_t r = dst__openssl_loadengine(engine);
  // A failed engine load is not counted, so it must not be matched by a dst_lib_destroy.
  if (r != QEL_R_SUCCESS) return r;
  (void)dst__alg_md(nullptr);  // fetch the digests once
  dst_initialized++;
  return QEL_R_SUCCESS;
}

void dst_lib_destroy(void) {
  // A destroy with the count already at zero does nothing. After two inits, the first destroy only
  // counts down and the second one unloads.
  if (dst_initialized.load() > 0 && --dst_initialized == 0) dst__openssl_unload();
}

// --- tags ---

dns_keytag_t dst_region_computeid(const qel_region_t *source, unsigned int alg) {
  REQUIRE(source != nullptr);
  const unsigned char *p = source->base;
  unsigned int size = source->length;
  if (size < 4) return 0;
  if (alg == DST_ALG_RSAMD5) {
    // The most significant 16 of the least significant 24 bits of the modulus.
    return (dns_keytag_t)((p[size - 3] << 8) + p[size - 2]);
  }
  std::uint32_t ac = 0;
  // Adds the data up as 16-bit big-endian words, an odd last byte counting as a high byte. The
  // bytes 01 01 03 08 give 0x0101 + 0x0308 = 0x0409, which is tag 1033. Record data of at most
  // 65535 bytes cannot overflow the 32-bit sum.
  for (unsigned int i = 0; i < size; i++) ac += (i & 1) ? p[i] : (std::uint32_t)p[i] << 8;
  // Folds the carries back in once: a sum of 0x1fffe becomes 0x1ffff, of which 0xffff is kept.
  ac += (ac >> 16) & 0xffff;
  return (dns_keytag_t)(ac & 0xffff);
}

dns_keytag_t dst_region_computerid(const qel_region_t *source, unsigned int alg) {
  REQUIRE(source != nullptr);
  if (source->length < 4) return 0;
  std::vector<unsigned char> copy(source->base, source->base + source->length);
  // The tag the key would have with its REVOKE flag set. The flags are the first two bytes, and
  // REVOKE lies in the low one, hence copy[1]. The source may be in use elsewhere, so a copy is
  // changed.
  copy[1] |= DNS_KEYFLAG_REVOKE & 0xff;
  qel_region_t r{copy.data(), (unsigned int)copy.size()};
  return dst_region_computeid(&r, alg);
}

// --- making keys ---

qel_result_t dst_key_generate(const dns_name_t *name, unsigned int alg, unsigned int bits, unsigned int param,
                              unsigned int flags, unsigned int protocol, dns_rdataclass_t rdclass,
                              qel_mem_t *mctx, dst_key_t **keyp) {
  return dst_key_generate2(name, alg, bits, param, flags, protocol, rdclass, mctx, keyp, nullptr);
}

qel_result_t dst_key_generate2(const dns_name_t *name, unsigned int alg, unsigned int bits, unsigned int param,
                               unsigned int flags, unsigned int protocol, dns_rdataclass_t rdclass,
                               qel_mem_t *mctx, dst_key_t **keyp, dst_generate_callback_t callback) {
  dst_key_t *key = nullptr;
  qel_result_t r = key_new(name, alg, flags, protocol, rdclass, mctx, &key);
  if (r != QEL_R_SUCCESS) return r;
  // Tested before the algorithm, so a null key can be made for an algorithm that is not supported.
  if ((flags & DNS_KEYFLAG_TYPEMASK) == DNS_KEYTYPE_NOKEY) {
    // A null key: no key data at all.
    key->key_size = 0;
    return finish_key(key, QEL_R_SUCCESS, keyp);
  }
  if (!dst_algorithm_supported(alg)) {
    dst_key_free(&key);
    return DST_R_UNSUPPORTEDALG;
  }
  // The OpenSSL layer may throw when memory runs out. The exception becomes a result here, and
  // finish_key then frees the key.
  try {
    r = dst__openssl_generate(key, bits, param, callback);
  } catch (const std::bad_alloc &) {
    r = QEL_R_NOMEMORY;
  }
  return finish_key(key, r, keyp);
}

namespace {

// "scheme:" in front of a label (RFC 3986 scheme syntax), as a store URI has it.
bool has_scheme(const std::string &label, std::string *scheme) {
  std::size_t colon = label.find(':');
  // A scheme needs at least one character before the colon, and its first must be a letter.
  // "pkcs11:object=k" has one; "./a:b" and "keys/a:b" do not, because '.' cannot start a scheme
  // and '/' cannot be part of it.
  if (colon == std::string::npos || colon == 0) return false;
  if (std::isalpha((unsigned char)label[0]) == 0) return false;
  for (std::size_t i = 1; i < colon; i++) {
    char c = label[i];
    if (std::isalnum((unsigned char)c) == 0 && c != '+' && c != '-' && c != '.') return false;
  }
  *scheme = label.substr(0, colon);
  return true;
}

// A label naming a file by a relative path is made absolute against the
// working directory now, so that the .private file written for the key
// finds it again from wherever a later program runs. Engine key ids and
// store URIs of other schemes are the engine's and the provider's business.
qel_result_t resolve_label(const char *engine, const char *label, std::string *out) {
  *out = label;
  // With an engine named, the label is an identifier for that engine and is passed on untouched.
  if (engine != nullptr && *engine != '\0') return QEL_R_SUCCESS;
  std::string path = label;
  std::string scheme;
  if (has_scheme(path, &scheme)) {
    // Scheme names are not case-sensitive, so "FILE:" is treated like "file:". Labels with any
    // other scheme stay as given.
    if (strcasecmp(scheme.c_str(), "file") != 0) return QEL_R_SUCCESS;
    // Drops the five characters of "file:" and goes on with a plain path: "file:keys/k.pem" is
    // handled as "keys/k.pem".
    path = path.substr(5);
    if (path.compare(0, 2, "//") == 0) return QEL_R_SUCCESS;  // a file URI with an authority part
  }
  if (path.empty()) return DST_R_INVALIDPRIVATEKEY;
  if (path[0] != '/') {
    // With a null buffer getcwd allocates the result itself, so it has to be released with free.
    char *cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return qel_result_fromerrno(errno);
    std::string base = cwd;
    std::free(cwd);
    while (path.compare(0, 2, "./") == 0) path.erase(0, 2);
    // In /var/keys, "./k.pem" becomes "/var/keys/k.pem". The root directory is already a slash,
    // and the length test keeps it from being doubled.
    path = base + (base.size() > 1 ? "/" : "") + path;
  }
  // A path with a colon would read as a URI: give it the file scheme.
  *out = path.find(':') != std::string::npos ? "file:" + path : path;
  return QEL_R_SUCCESS;
}

}  // namespace

qel_result_t dst_key_fromlabel(const dns_name_t *name, int alg, unsigned int flags, unsigned int protocol,
                               dns_rdataclass_t rdclass, const char *engine, const char *label, const char *pin,
                               qel_mem_t *mctx, dst_key_t **keyp) {
  (void)pin;
  REQUIRE(label != nullptr);
  // The label goes into the .private file on a line of its own.
  for (const char *c = label; *c != '\0'; c++) {
    // A line break in the label would end its line early and let the rest be read as another
    // field, so control characters are refused. The engine name below gets the same test, with its
    // own error code.
    if ((unsigned char)*c < 0x20 || *c == 0x7f) return DST_R_INVALIDPRIVATEKEY;
  }
  if (engine != nullptr) {
    for (const char *c = engine; *c != '\0'; c++) {
      if ((unsigned char)*c < 0x20 || *c == 0x7f) return DST_R_NOENGINE;
    }
  }
  // alg arrives as an int, so a negative value is turned away before the cast would make it a huge
  // unsigned number.
  if (alg < 0 || !dst_algorithm_supported((unsigned int)alg)) return DST_R_UNSUPPORTEDALG;
  dst_key_t *key = nullptr;
  qel_result_t r = key_new(name, (unsigned int)alg, flags, protocol, rdclass, mctx, &key);
  if (r != QEL_R_SUCCESS) return r;
  try {
    std::string resolved;
    r = resolve_label(engine, label, &resolved);
    if (r == QEL_R_SUCCESS) r = dst__openssl_fromlabel(key, engine, resolved.c_str());
    if (r == QEL_R_SUCCESS) {
      // Stores the resolved label rather than the caller's, so it does not depend on the working
      // directory. A label that is not empty also makes dst_key_isprivate report true.
      key->label = resolved;
      if (engine != nullptr) key->engine = engine;
    }
  } catch (const std::bad_alloc &) {
    r = QEL_R_NOMEMORY;
  }
  return finish_key(key, r, keyp);
}

// Takes everything left in source as key data, without a header, so the caller must bound the
// buffer to one key. source moves forward only when the key was read.
qel_result_t dst_key_frombuffer(const dns_name_t *name, unsigned int alg, unsigned int flags, unsigned int protocol,
                                dns_rdataclass_t rdclass, qel_buffer_t *source, qel_mem_t *mctx, dst_key_t **keyp) {
  REQUIRE(QEL_BUFFER_VALID(source));
  if ((flags & DNS_KEYFLAG_TYPEMASK) != DNS_KEYTYPE_NOKEY && !dst_algorithm_supported(alg))
    return DST_R_UNSUPPORTEDALG;
  dst_key_t *key = nullptr;
  qel_result_t r = key_new(name, alg, flags, protocol, rdclass, mctx, &key);
  if (r != QEL_R_SUCCESS) return r;
  qel_region_t reg;
  qel_buffer_remainingregion(source, &reg);
  if ((flags & DNS_KEYFLAG_TYPEMASK) == DNS_KEYTYPE_NOKEY) {
    // A null key is its header alone, so any data after it is an error.
    r = reg.length == 0 ? QEL_R_SUCCESS : DST_R_INVALIDPUBLICKEY;
  } else {
    try {
      r = dst__openssl_fromdns(key, reg.base, reg.length);
    } catch (const std::bad_alloc &) {
      r = QEL_R_NOMEMORY;
    }
  }
  if (r == QEL_R_SUCCESS) qel_buffer_forward(source, reg.length);
  return finish_key(key, r, keyp);
}

qel_result_t dst_key_fromdns(const dns_name_t *name, dns_rdataclass_t rdclass, qel_buffer_t *source,
                             qel_mem_t *mctx, dst_key_t **keyp) {
  REQUIRE(QEL_BUFFER_VALID(source));
  REQUIRE(keyp != nullptr && *keyp == nullptr);
  // The fixed header is two bytes of flags, one of protocol and one of algorithm. The getters
  // below rely on this check.
  if (qel_buffer_remaininglength(source) < 4) return DST_R_INVALIDPUBLICKEY;
  unsigned int flags = qel_buffer_getuint16(source);
  unsigned int proto = qel_buffer_getuint8(source);
  unsigned int alg = qel_buffer_getuint8(source);
  if (flags & DNS_KEYFLAG_EXTENDED) {
    if (qel_buffer_remaininglength(source) < 2) {
      qel_buffer_back(source, 4);
      return DST_R_INVALIDPUBLICKEY;
    }
    // The extra word supplies flag bits 16 to 31, and dst_key_todns writes it back from there.
    flags |= (unsigned int)qel_buffer_getuint16(source) << 16;
  }
  qel_result_t r = dst_key_frombuffer(name, alg, flags, proto, rdclass, source, mctx, keyp);
  // dst_key_frombuffer leaves source alone on failure, so stepping back over the header, 4 bytes
  // or 6 when extended, puts the caller's buffer where it started.
  if (r != QEL_R_SUCCESS) qel_buffer_back(source, (flags & DNS_KEYFLAG_EXTENDED) ? 6 : 4);
  return r;
}

// The inverse of dst_key_fromdns: the header, then the key data. compute_tags uses it as well, so
// the tags always follow this form.
qel_result_t dst_key_todns(const dst_key_t *key, qel_buffer_t *target) {
  REQUIRE(VALID_KEY(key));
  REQUIRE(QEL_BUFFER_VALID(target));
  unsigned int hdr = (key->key_flags & DNS_KEYFLAG_EXTENDED) ? 6 : 4;
  if (qel_buffer_availablelength(target) < hdr) return QEL_R_NOSPACE;
  // Remembered so that a failure after the header was written can cut the buffer back, leaving no
  // partial record in target.
  unsigned int used = qel_buffer_usedlength(target);
  qel_buffer_putuint16(target, (std::uint16_t)(key->key_flags & 0xffff));
  qel_buffer_putuint8(target, (std::uint8_t)key->key_proto);
  qel_buffer_putuint8(target, (std::uint8_t)key->key_alg);
  if (hdr == 6) qel_buffer_putuint16(target, (std::uint16_t)(key->key_flags >> 16));
  if (dst_key_isnullkey(key)) return QEL_R_SUCCESS;
  qel_result_t r;
  try {
    r = dst__openssl_todns(key, target);
  } catch (const std::bad_alloc &) {
    r = QEL_R_NOMEMORY;
  }
  if (r != QEL_R_SUCCESS) qel_buffer_setused(target, used);
  return r;
}

// Writes the key data alone, the counterpart of dst_key_frombuffer. A null key has none and
// succeeds without writing anything.
qel_result_t dst_key_tobuffer(const dst_key_t *key, qel_buffer_t *target) {
  REQUIRE(VALID_KEY(key));
  REQUIRE(QEL_BUFFER_VALID(target));
  if (dst_key_isnullkey(key)) return QEL_R_SUCCESS;
  unsigned int used = qel_buffer_usedlength(target);
  qel_result_t r;
  try {
    r = dst__openssl_todns(key, target);
  } catch (const std::bad_alloc &) {
    r = QEL_R_NOMEMORY;
  }
  if (r != QEL_R_SUCCESS) qel_buffer_setused(target, used);
  return r;
}

// --- references ---

void dst_key_attach(dst_key_t *source, dst_key_t **target) {
  REQUIRE(VALID_KEY(source));
  REQUIRE(target != nullptr && *target == nullptr);
  source->refs.fetch_add(1, std::memory_order_relaxed);
  *target = source;
}

void dst_key_free(dst_key_t **keyp) {
  REQUIRE(keyp != nullptr && VALID_KEY(*keyp));
  dst_key_t *key = *keyp;
  *keyp = nullptr;
  // Only the holder of the last reference goes on. Acquire-release ordering makes the other
  // threads' use of the key complete before it is torn down.
  if (key->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  qel_mem_t *mctx = key->mctx;
  // The name is null when key_new failed before attaching one. Its text and its struct are
  // separate allocations, both from the key's context, so they go back before that context is
  // detached.
  if (key->key_name != nullptr) {
    dns_name_free(key->key_name, mctx);
    qel_mem_put(mctx, key->key_name, sizeof(dns_name_t));
  }
  key->magic = 0;
  qel_mem_deleteanddetach(key);
}

// --- accessors ---

const dns_name_t *dst_key_name(const dst_key_t *key) {
  REQUIRE(VALID_KEY(key));
  return key->key_name;
}
unsigned int dst_key_size(const dst_key_t *key) {
  REQUIRE(VALID_KEY(key));
  return key->key_size;
}
unsigned int dst_key_proto(const dst_key_t *key) {
  REQUIRE(VALID_KEY(key));
  return key->key_proto;
}
unsigned int dst_key_alg(const dst_key_t *key) {
  REQUIRE(VALID_KEY(key));
  return key->key_alg;
}
std::uint32_t dst_key_flags(const dst_key_t *key) {
  REQUIRE(VALID_KEY(key));
  return key->key_flags;
}
dns_keytag_t dst_key_id(const dst_key_t *key) {
  REQUIRE(VALID_KEY(key));
  return key->key_id;
}
dns_keytag_t dst_key_rid(const dst_key_t *key) {
  REQUIRE(VALID_KEY(key));
  return key->key_rid;
}
dns_rdataclass_t dst_key_class(const dst_key_t *key) {
  REQUIRE(VALID_KEY(key));
  return key->key_class;
}
bool dst_key_isprivate(const dst_key_t *key) {
  REQUIRE(VALID_KEY(key));
  // A key that was loaded by label counts as private even when has_private is not set.
  return key->has_private || !key->label.empty();
}
bool dst_key_isnullkey(const dst_key_t *key) {
  REQUIRE(VALID_KEY(key));
  return (key->key_flags & DNS_KEYFLAG_TYPEMASK) == DNS_KEYTYPE_NOKEY;
}
// True for a key whose owner bits say zone and whose protocol is DNSSEC or ANY. Null keys are
// ruled out first, as they have nothing to verify with.
bool dst_key_iszonekey(const dst_key_t *key) {
  REQUIRE(VALID_KEY(key));
  if ((key->key_flags & DNS_KEYTYPE_NOKEY) == DNS_KEYTYPE_NOKEY) return false;
  if ((key->key_flags & DNS_KEYFLAG_OWNERMASK) != DNS_KEYOWNER_ZONE) return false;
  return key->key_proto == DNS_KEYPROTO_DNSSEC || key->key_proto == DNS_KEYPROTO_ANY;
}
bool dst_key_isexternal(const dst_key_t *key) {
  REQUIRE(VALID_KEY(key));
  return key->external;
}
void dst_key_setexternal(dst_key_t *key, bool value) {
  REQUIRE(VALID_KEY(key));
  key->external = value;
}
void dst_key_setflags(dst_key_t *key, std::uint32_t flags) {
  REQUIRE(VALID_KEY(key));
  key->key_flags = flags;
  // The flags are part of the data the tags are computed from, so setting REVOKE, for example,
  // gives the key a new id. Callers that index keys by id must look it up again.
  compute_tags(key);
}
void dst_key_setbits(dst_key_t *key, std::uint16_t bits) {
  REQUIRE(VALID_KEY(key));
  key->key_bits = bits;
}
std::uint16_t dst_key_getbits(const dst_key_t *key) {
  REQUIRE(VALID_KEY(key));
  return key->key_bits;
}
void dst_key_setttl(dst_key_t *key, dns_ttl_t ttl) {
  REQUIRE(VALID_KEY(key));
  key->key_ttl = ttl;
}
dns_ttl_t dst_key_getttl(const dst_key_t *key) {
  REQUIRE(VALID_KEY(key));
  return key->key_ttl;
}
qel_result_t dst_key_gettime(const dst_key_t *key, int type, std::uint32_t *timep) {
  REQUIRE(VALID_KEY(key));
  REQUIRE(type >= 0 && type <= DST_MAX_TIMES);
  REQUIRE(timep != nullptr);
  // Whether a time is set is kept apart from its value, so 0 is a valid time. After
  // dst_key_unsettime the old value is still stored but no longer reported.
  if (!key->timeset[type]) return QEL_R_NOTFOUND;
  *timep = key->times[type];
  return QEL_R_SUCCESS;
}
void dst_key_settime(dst_key_t *key, int type, std::uint32_t when) {
  REQUIRE(VALID_KEY(key));
  REQUIRE(type >= 0 && type <= DST_MAX_TIMES);
  key->times[type] = when;
  key->timeset[type] = true;
}
void dst_key_unsettime(dst_key_t *key, int type) {
  REQUIRE(VALID_KEY(key));
  REQUIRE(type >= 0 && type <= DST_MAX_TIMES);
  key->timeset[type] = false;
}
qel_result_t dst_key_getprivateformat(const dst_key_t *key, int *majorp, int *minorp) {
  REQUIRE(VALID_KEY(key));
  REQUIRE(majorp != nullptr && minorp != nullptr);
  *majorp = key->fmt_major;
  *minorp = key->fmt_minor;
  return QEL_R_SUCCESS;
}
void dst_key_setprivateformat(dst_key_t *key, int major, int minor) {
  REQUIRE(VALID_KEY(key));
  key->fmt_major = major;
  key->fmt_minor = minor;
}
qel_result_t dst_key_sigsize(const dst_key_t *key, unsigned int *n) {
  REQUIRE(VALID_KEY(key));
  REQUIRE(n != nullptr);
  return dst__openssl_sigsize(key, n);
}
qel_result_t dst_key_secretsize(const dst_key_t *key, unsigned int *n) {
  REQUIRE(VALID_KEY(key));
  REQUIRE(n != nullptr);
  if (key->info == nullptr || key->info->family != dst_family::dh) return DST_R_UNSUPPORTEDALG;
  *n = (key->key_size + 7) / 8;
  return QEL_R_SUCCESS;
}

// Flags and protocol are not compared, except that a null key equals only another null key of the
// same algorithm. dst_key_pubcompare is the one that looks at them.
bool dst_key_compare(const dst_key_t *key1, const dst_key_t *key2) {
  REQUIRE(VALID_KEY(key1) && VALID_KEY(key2));
  if (key1 == key2) return true;
  if (key1->key_alg != key2->key_alg) return false;
  // Null keys carry no key material, so they are settled here and never reach the OpenSSL
  // comparison.
  if (dst_key_isnullkey(key1) || dst_key_isnullkey(key2)) return dst_key_isnullkey(key1) == dst_key_isnullkey(key2);
  return dst__openssl_compare(key1, key2, false);
}

bool dst_key_pubcompare(const dst_key_t *key1, const dst_key_t *key2, bool ignore_revoke) {
  REQUIRE(VALID_KEY(key1) && VALID_KEY(key2));
  if (key1->key_alg != key2->key_alg || key1->key_proto != key2->key_proto) return false;
  std::uint32_t f1 = key1->key_flags, f2 = key2->key_flags;
  if (ignore_revoke) {
    // Clears the bit on both sides, so a key still matches itself after it has been revoked. Any
    // other difference in flags makes the keys unequal.
    f1 &= ~(std::uint32_t)DNS_KEYFLAG_REVOKE;
    f2 &= ~(std::uint32_t)DNS_KEYFLAG_REVOKE;
  }
  if (f1 != f2) return false;
  if (dst_key_isnullkey(key1) || dst_key_isnullkey(key2)) return dst_key_isnullkey(key1) == dst_key_isnullkey(key2);
  return dst__openssl_compare(key1, key2, true);
}

bool dst_key_paramcompare(const dst_key_t *key1, const dst_key_t *key2) {
  REQUIRE(VALID_KEY(key1) && VALID_KEY(key2));
  if (key1->key_alg != key2->key_alg) return false;
  return dst__openssl_paramcompare(key1, key2);
}

qel_result_t dst_key_computesecret(const dst_key_t *pub, const dst_key_t *priv, qel_buffer_t *secret) {
  REQUIRE(VALID_KEY(pub) && VALID_KEY(priv));
  REQUIRE(QEL_BUFFER_VALID(secret));
  try {
    return dst__openssl_computesecret(pub, priv, secret);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
}

// Writes name/algorithm/tag for messages, cut to size and terminated by snprintf. A size of 0
// leaves cp untouched.
void dst_key_format(const dst_key_t *key, char *cp, unsigned int size) {
  REQUIRE(VALID_KEY(key));
  if (size == 0) return;
  char namebuf[DNS_NAME_FORMATSIZE];
  qel_buffer_t b;
  // One byte is held back for the terminator. If the name cannot be converted, the buffer is
  // cleared and the name part comes out empty.
  qel_buffer_init(&b, namebuf, sizeof(namebuf) - 1);
  if (dns_name_totext(key->key_name, false, &b) != QEL_R_SUCCESS) qel_buffer_clear(&b);
  namebuf[qel_buffer_usedlength(&b)] = '\0';
  const char *alg = dst_algorithm_totext(key->key_alg);
  char algbuf[16];
  if (alg == nullptr) {
    // An algorithm without a mnemonic is shown by number; 16 bytes hold any 32-bit value.
    std::snprintf(algbuf, sizeof(algbuf), "%u", key->key_alg);
    alg = algbuf;
  }
  std::snprintf(cp, size, "%s/%s/%u", namebuf, alg, (unsigned int)key->key_id);
}

// --- contexts ---

namespace {

// What a key must be to take part in a context.
qel_result_t usable(const dst_key_t *key) {
  if (dst_key_isnullkey(key)) return DST_R_NULLKEY;
  if (key->info == nullptr) return DST_R_UNSUPPORTEDALG;
  if (key->external) return DST_R_EXTERNALKEY;
  return QEL_R_SUCCESS;
}

qel_result_t signctx(dst_context_t *dctx, qel_buffer_t *sig) {
  // A context with mac set may sign even if its key does not count as private. The test is made
  // only at signing, so a public key can still be used in a context that verifies.
  if (!dst_key_isprivate(dctx->key) && dctx->mac == nullptr) return DST_R_NOTPRIVATEKEY;
  try {
    return dst__openssl_ctxsign(dctx, sig);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
}

qel_result_t verifyctx(dst_context_t *dctx, unsigned int maxbits, const qel_region_t *sig) {
  try {
    return dst__openssl_ctxverify(dctx, maxbits, sig);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
}

// The calling thread's context for data in one piece: its digest state is
// made once and started again for each call, and it points at its key only
// for the call, taking no reference. Threads signing with one key so write
// nothing they share (a reference count per signature, on the key and on
// the digest, was the busiest line of many threads signing).
thread_local dst_context oneshot_ctx;

template <typename Finish>
qel_result_t oneshot(const dst_key_t *key, const qel_region_t *data, Finish finish) {
  qel_result_t r = usable(key);
  if (r != QEL_R_SUCCESS) return r;
  dst_context_t *ctx = &oneshot_ctx;
  // The cast is needed because the context's key member is not const. No reference is taken, so
  // the caller must keep the key alive for the whole call.
  ctx->key = const_cast<dst_key_t *>(key);
  r = dst__openssl_ctxinit(ctx);
  if (r == QEL_R_SUCCESS) r = dst__openssl_ctxadd(ctx, data);
  if (r == QEL_R_SUCCESS) r = finish(ctx);
  // Reached after failures as well, so the next call finds a released context. signctx and
  // verifyctx turn bad_alloc into a result, which keeps such an exception from skipping this.
  dst__openssl_ctxrelease(ctx);
  // Without a reference the pointer must not outlive the call, as the key may be freed right after
  // it.
  ctx->key = nullptr;
  return r;
}

}  // namespace

qel_result_t dst_context_create(dst_key_t *key, qel_mem_t *mctx, dst_context_t **dctxp) {
  REQUIRE(VALID_KEY(key));
  REQUIRE(mctx != nullptr);
  REQUIRE(dctxp != nullptr && *dctxp == nullptr);
  qel_result_t r = usable(key);
  if (r != QEL_R_SUCCESS) return r;
  dst_context_t *ctx = qel_mem_new<dst_context>(mctx);
  if (ctx == nullptr) return QEL_R_NOMEMORY;
  qel_mem_attach(mctx, &ctx->mctx);
  // The context holds its own reference, so the caller may free the key while the context is in
  // use. Attaching before the init lets dst_context_destroy clean up a failed one.
  dst_key_attach(key, &ctx->key);
  r = dst__openssl_ctxinit(ctx);
  if (r != QEL_R_SUCCESS) {
    dst_context_destroy(&ctx);
    return r;
  }
  *dctxp = ctx;
  return QEL_R_SUCCESS;
}

void dst_context_destroy(dst_context_t **dctxp) {
  REQUIRE(dctxp != nullptr && VALID_CTX(*dctxp));
  dst_context_t *ctx = *dctxp;
  *dctxp = nullptr;
  if (ctx->key != nullptr) dst_key_free(&ctx->key);
  ctx->magic = 0;
  qel_mem_deleteanddetach(ctx);
}

// May be called repeatedly: each piece is added to what came before, ahead of the final sign or
// verify. For data in one piece, dst_key_signdata and dst_key_verifydata do without a context of
// the caller's.
qel_result_t dst_context_adddata(dst_context_t *dctx, const qel_region_t *data) {
  REQUIRE(VALID_CTX(dctx));
  REQUIRE(data != nullptr);
  return dst__openssl_ctxadd(dctx, data);
}

qel_result_t dst_context_sign(dst_context_t *dctx, qel_buffer_t *sig) {
  REQUIRE(VALID_CTX(dctx));
  REQUIRE(QEL_BUFFER_VALID(sig));
  return signctx(dctx, sig);
}

qel_result_t dst_context_verify(dst_context_t *dctx, qel_region_t *sig) {
  return dst_context_verify2(dctx, 0, sig);
}

qel_result_t dst_context_verify2(dst_context_t *dctx, unsigned int maxbits, qel_region_t *sig) {
  REQUIRE(VALID_CTX(dctx));
  REQUIRE(sig != nullptr);
  return verifyctx(dctx, maxbits, sig);
}

// Signs data in one call on the thread's own context, so nothing is allocated for a context and
// the key's reference count is not touched.
qel_result_t dst_key_signdata(const dst_key_t *key, const qel_region_t *data, qel_buffer_t *sig) {
  REQUIRE(VALID_KEY(key));
  REQUIRE(data != nullptr);
  REQUIRE(QEL_BUFFER_VALID(sig));
  return oneshot(key, data, [&](dst_context_t *ctx) { return signctx(ctx, sig); });
}

qel_result_t dst_key_verifydata(const dst_key_t *key, unsigned int maxbits, const qel_region_t *data,
                                const qel_region_t *sig) {
  REQUIRE(VALID_KEY(key));
  REQUIRE(data != nullptr && sig != nullptr);
  return oneshot(key, data, [&](dst_context_t *ctx) { return verifyctx(ctx, maxbits, sig); });
}

// --- GSS-API ---

qel_result_t dst_gssapi_acquirecred(const dns_name_t *name, bool initiate, dst_gssapi_cred_t *cred) {
  (void)name;
  (void)initiate;
  REQUIRE(cred != nullptr && *cred == nullptr);
  return DST_R_NOGSSAPI;
}

// Accepts null and only resets the caller's pointer, since dst_gssapi_acquirecred hands out
// nothing that would need freeing.
void dst_gssapi_releasecred(dst_gssapi_cred_t *cred) {
  if (cred != nullptr) *cred = nullptr;
}

// The OpenSSL back end of the key library: one table maps each algorithm to
// its key type, digest and signature encoding (RSA PKCS#1 v1.5, DSA T||r||s,
// ECDSA r||s, DH key data as RFC 2539 lays it out, HMAC), and the families
// convert between DNS wire data, private-key fields and EVP_PKEY objects.
// The engine interface is deprecated in OpenSSL 3 but still the way to reach
// hardware that has no provider.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "dst_internal.h"

#include <qel/buffer.h>
#include <qel/thread_annotations.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/store.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#if __has_include(<openssl/engine.h>)
#include <openssl/engine.h>
// Guards the uses of ENGINE below, so the library still builds where the OpenSSL headers come
// without engine.h; key labels then go through the store, and names through providers.
#define DST_HAVE_ENGINE 1
#endif

namespace {

// Rows may stand in any order, since lookup scans by number, but md_cache is indexed by a row's
// position here, so a dst_alginfo pointer must point into this table. Fixed buffers elsewhere lean
// on the values: an HMAC digest name must fit 16 bytes with its terminator, and an ECDSA size may
// not exceed 48.
constexpr dst_alginfo algtable[] = {
    {DST_ALG_RSAMD5, "RSAMD5", dst_family::rsa, "MD5", 0, 0},
    {DST_ALG_DH, "DH", dst_family::dh, nullptr, 0, 0},
    {DST_ALG_DSA, "DSA", dst_family::dsa, "SHA1", 0, 0},
    {DST_ALG_RSASHA1, "RSASHA1", dst_family::rsa, "SHA1", 0, 0},
    {DST_ALG_NSEC3DSA, "NSEC3DSA", dst_family::dsa, "SHA1", 0, 0},
    {DST_ALG_NSEC3RSASHA1, "NSEC3RSASHA1", dst_family::rsa, "SHA1", 0, 0},
    {DST_ALG_RSASHA256, "RSASHA256", dst_family::rsa, "SHA256", 0, 0},
    {DST_ALG_RSASHA512, "RSASHA512", dst_family::rsa, "SHA512", 0, 0},
    {DST_ALG_ECCGOST, "ECCGOST", dst_family::gost, "md_gost94", 64, 0},
    {DST_ALG_ECDSA256, "ECDSAP256SHA256", dst_family::ecdsa, "SHA256", 32, 0},
    {DST_ALG_ECDSA384, "ECDSAP384SHA384", dst_family::ecdsa, "SHA384", 48, 0},
    {DST_ALG_HMACMD5, "HMAC_MD5", dst_family::hmac, "MD5", 16, 64},
    {DST_ALG_HMACSHA1, "HMAC_SHA1", dst_family::hmac, "SHA1", 20, 64},
    {DST_ALG_HMACSHA224, "HMAC_SHA224", dst_family::hmac, "SHA224", 28, 64},
    {DST_ALG_HMACSHA256, "HMAC_SHA256", dst_family::hmac, "SHA256", 32, 64},
    {DST_ALG_HMACSHA384, "HMAC_SHA384", dst_family::hmac, "SHA384", 48, 128},
    {DST_ALG_HMACSHA512, "HMAC_SHA512", dst_family::hmac, "SHA512", 64, 128},
};
constexpr std::size_t nalgs = sizeof(algtable) / sizeof(algtable[0]);

// Guards the one run of fetch_all; the digest cache and hmac_impl are written there and only read
// afterwards, which is why readers take no lock.
std::once_flag md_once;
// Runs parallel to algtable: slot i belongs to row i. Null means the row has no digest (DH) or the
// fetch failed.
EVP_MD *md_cache[nalgs];
EVP_MAC *hmac_impl;

// A fetch that fails leaves its slot null, which callers report as an unsupported algorithm rather
// than as an error here. The error queue is cleared at the end so that such a failure is not
// picked up later by toresult as the cause of something else.
void fetch_all() {
  for (std::size_t i = 0; i < nalgs; i++) {
    if (algtable[i].digest != nullptr) md_cache[i] = EVP_MD_fetch(nullptr, algtable[i].digest, nullptr);
  }
  hmac_impl = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  ERR_clear_error();
}

// Owning handles.
struct bn_free {
  // The clearing form of free is used because the same handle type carries private exponents and
  // primes as well as public numbers.
  void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_free>;
struct pkey_free {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
struct pctx_free {
  void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
using pctx_ptr = std::unique_ptr<EVP_PKEY_CTX, pctx_free>;
struct bld_free {
  void operator()(OSSL_PARAM_BLD *p) const { OSSL_PARAM_BLD_free(p); }
};
using bld_ptr = std::unique_ptr<OSSL_PARAM_BLD, bld_free>;
struct param_free {
  void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); }
};
using param_ptr = std::unique_ptr<OSSL_PARAM, param_free>;

// Turns OpenSSL's latest queued error into a result: an allocation failure becomes QEL_R_NOMEMORY,
// and everything else, an empty queue included, becomes the caller's fallback. The queue is
// emptied either way, so call this once per failure and before other code clears the queue.
qel_result_t toresult(qel_result_t fallback) {
  unsigned long err = ERR_peek_last_error();
  ERR_clear_error();
  if (ERR_GET_REASON(err) == ERR_R_MALLOC_FAILURE) return QEL_R_NOMEMORY;
  return fallback;
}

// Returns a fresh copy of one key parameter, owned by the caller. Null means the key does not give
// that parameter out, for instance the private value of a public key, and the error is dropped
// because several callers treat absence as an ordinary answer.
bn_ptr getbn(const EVP_PKEY *pkey, const char *param) {
  BIGNUM *bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, param, &bn) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return bn_ptr(bn);
}

// Reads unsigned big-endian bytes; leading zeros are accepted and do not count towards the
// number's size. Null means that allocation failed.
bn_ptr frombytes(const unsigned char *p, std::size_t n) { return bn_ptr(BN_bin2bn(p, (int)n, nullptr)); }

// Gives the shortest big-endian form, without leading zeros. The number zero has no bytes at all
// and comes back as an empty vector, which fieldbn later reads as a missing field.
std::vector<unsigned char> tobytes(const BIGNUM *bn) {
  std::vector<unsigned char> v((std::size_t)BN_num_bytes(bn));
  if (!v.empty()) BN_bn2bin(bn, v.data());
  return v;
}

// Fixed-width big-endian form (ECDSA, DSA, DH key halves).
bool tobytespad(const BIGNUM *bn, unsigned char *out, int width) { return BN_bn2binpad(bn, out, width) == width; }

// An EVP_PKEY of `type` from a parameter builder.
qel_result_t fromdata(const char *type, OSSL_PARAM_BLD *bld, int selection, EVP_PKEY **out) {
  // The builder keeps pointers to the pushed numbers and copies them only here, so callers must
  // keep their BIGNUMs alive until this call has been made.
  param_ptr params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return toresult(QEL_R_NOMEMORY);
  pctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return toresult(DST_R_CRYPTOFAILURE);
  // This is where OpenSSL judges the values themselves, so a refusal counts as a bad key and not
  // as a failure of the library. *out must be null on entry, as OpenSSL would otherwise fill in
  // the object it points to.
  if (EVP_PKEY_fromdata(ctx.get(), out, selection, params.get()) != 1) return toresult(DST_R_INVALIDPUBLICKEY);
  return QEL_R_SUCCESS;
}

// Meant for ECDSA keys alone: whatever is not ECDSA256 is answered with P-384.
const char *curve_of(const dst_key_t *key) { return key->key_alg == DST_ALG_ECDSA256 ? "P-256" : "P-384"; }

// --- Diffie-Hellman groups: RFC 2409's 768- and 1024-bit primes, generator 2 ---

bn_ptr wellknown_prime(unsigned int index) {
  if (index == 1) return bn_ptr(BN_get_rfc2409_prime_768(nullptr));
  if (index == 2) return bn_ptr(BN_get_rfc2409_prime_1024(nullptr));
  return nullptr;
}

// 0 when p/g is not one of the well-known groups.
unsigned int wellknown_index(const BIGNUM *p, const BIGNUM *g) {
  // The wire form of a well-known group carries no generator and the reader assumes 2, so a known
  // prime with another generator has to be written out in full.
  if (!BN_is_word(g, 2)) return 0;
  for (unsigned int i = 1; i <= 2; i++) {
    bn_ptr w = wellknown_prime(i);
    if (w && BN_cmp(w.get(), p) == 0) return i;
  }
  return 0;
}

// Builds a DH object from whichever parts are given and installs it in the key. With neither pub
// nor priv it holds bare group parameters, which gen_dh uses as a template. The key is changed
// only after OpenSSL has accepted the values, so a failure leaves the old object in place.
qel_result_t dh_build(dst_key_t *key, const BIGNUM *p, const BIGNUM *g, const BIGNUM *pub, const BIGNUM *priv) {
  bld_ptr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g) != 1 ||
      (pub != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub) != 1) ||
      (priv != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1))
    return QEL_R_NOMEMORY;
  EVP_PKEY *pk = nullptr;
  // The selection tells OpenSSL which parts to import: a private value calls for the whole pair, a
  // public value alone for a public key, and neither for parameters only.
  int sel = priv != nullptr ? EVP_PKEY_KEYPAIR : pub != nullptr ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS;
  qel_result_t r = fromdata("DH", bld.get(), sel, &pk);
  if (r != QEL_R_SUCCESS) return r;
  // The old object is released only now. When called from dh_fromprivate this replaces the
  // public-only key by the full pair.
  EVP_PKEY_free(key->pkey);
  key->pkey = pk;
  key->has_private = priv != nullptr;
  key->key_size = (unsigned int)BN_num_bits(p);
  return QEL_R_SUCCESS;
}

// --- key generation ---

struct gencb_data {
  dst_generate_callback_t cb;
};

// OpenSSL calls this during generation and stops if it returns 0, so it returns 1 whatever the
// caller's callback does. The value passed on is the first entry of OpenSSL's progress
// information.
int gencb(EVP_PKEY_CTX *ctx) {
  auto *d = static_cast<gencb_data *>(EVP_PKEY_CTX_get_app_data(ctx));
  if (d != nullptr && d->cb != nullptr) d->cb(EVP_PKEY_CTX_get_keygen_info(ctx, 0));
  return 1;
}

// Runs key generation on a context that is already initialised and configured. cbd is stored by
// address, so it must outlive the call; it lives in the frame of dst__openssl_generate. *out must
// start as null so that OpenSSL allocates the key.
qel_result_t keygen_from(EVP_PKEY_CTX *ctx, gencb_data *cbd, EVP_PKEY **out) {
  if (cbd != nullptr && cbd->cb != nullptr) {
    EVP_PKEY_CTX_set_app_data(ctx, cbd);
    EVP_PKEY_CTX_set_cb(ctx, gencb);
  }
  if (EVP_PKEY_keygen(ctx, out) != 1) return toresult(DST_R_CRYPTOFAILURE);
  return QEL_R_SUCCESS;
}

qel_result_t dsa_build(dst_key_t *key, const BIGNUM *p, const BIGNUM *q, const BIGNUM *g, const BIGNUM *y,
                       const BIGNUM *x);

qel_result_t gen_rsa(dst_key_t *key, unsigned int bits, gencb_data *cbd) {
  // The upper limit is the one that rsa_fromdns, rsa_fromprivate and the label loader also apply,
  // so a generated key can be read back.
  if (bits < 512 || bits > 4096) return DST_R_BADKEYSIZE;
  pctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  bn_ptr e(BN_new());
  // The exponent 65537 is 17 bits long, which matters to verifiers that pass a maxbits limit to
  // dst__openssl_ctxverify.
  if (!ctx || !e || BN_set_word(e.get(), 65537) != 1) return QEL_R_NOMEMORY;
  if (EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), (int)bits) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1)
    return toresult(DST_R_CRYPTOFAILURE);
  EVP_PKEY *pk = nullptr;
  qel_result_t r = keygen_from(ctx.get(), cbd, &pk);
  if (r != QEL_R_SUCCESS) return r;
  // The pointer is stored without freeing an earlier one, so generation expects a key object that
  // holds no pkey yet.
  key->pkey = pk;
  key->key_size = (unsigned int)EVP_PKEY_get_bits(pk);
  return QEL_R_SUCCESS;
}

// Generates in two stages: OpenSSL makes the group p, q, g, and the key pair is then computed here
// and handed to dsa_build.
qel_result_t gen_dsa(dst_key_t *key, unsigned int bits, gencb_data *cbd) {
  // The DNS form stores the size of p as T, with 64 + 8T bytes and T from 0 to 8. That allows 512
  // to 1024 bits in steps of 64; 1000 bits, for example, could not be written and is refused.
  if (bits < 512 || bits > 1024 || bits % 64 != 0) return DST_R_BADKEYSIZE;
  pctx_ptr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
  if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) != 1) return toresult(DST_R_CRYPTOFAILURE);
  // The FIPS 186-2 generator: 186-4 refuses moduli below 1024 bits.
  char type[] = "fips186_2";
  char digest[] = "SHA1";
  // q is fixed at 160 bits because the DNS key and signature forms give it, and r and s, exactly
  // 20 bytes.
  size_t pbits = bits, qbits = 160;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_FFC_TYPE, type, 0),
      OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_FFC_PBITS, &pbits),
      OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_FFC_QBITS, &qbits),
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_FFC_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_PKEY_CTX_set_params(pctx.get(), params) != 1) return toresult(DST_R_CRYPTOFAILURE);
  if (cbd != nullptr && cbd->cb != nullptr) {
    EVP_PKEY_CTX_set_app_data(pctx.get(), cbd);
    EVP_PKEY_CTX_set_cb(pctx.get(), gencb);
  }
  EVP_PKEY *paramkey = nullptr;
  if (EVP_PKEY_paramgen(pctx.get(), &paramkey) != 1) return toresult(DST_R_CRYPTOFAILURE);
  pkey_ptr pp(paramkey);
  // OpenSSL's key generation checks the sizes of FIPS 186-4 again, so the
  // key pair is made here: x random in [1, q-1], y = g^x mod p.
  bn_ptr p = getbn(paramkey, OSSL_PKEY_PARAM_FFC_P), q = getbn(paramkey, OSSL_PKEY_PARAM_FFC_Q),
         g = getbn(paramkey, OSSL_PKEY_PARAM_FFC_G);
  // x is the private value, so it is taken from OpenSSL's secure heap where one is set up, and so
  // are the temporaries of the exponentiation.
  bn_ptr x(BN_secure_new()), y(BN_new());
  std::unique_ptr<BN_CTX, void (*)(BN_CTX *)> bctx(BN_CTX_secure_new(), BN_CTX_free);
  if (!p || !q || !g || !x || !y || !bctx) return QEL_R_NOMEMORY;
  // BN_priv_rand_range draws from 0 to q-1, and 0 is not a usable private value, so it is drawn
  // again.
  do {
    if (BN_priv_rand_range(x.get(), q.get()) != 1) return toresult(DST_R_NORANDOMNESS);
  } while (BN_is_zero(x.get()));
  // Makes BN_mod_exp take its constant-time path, so that the running time does not depend on the
  // bits of x. It has to be set before the call below.
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  if (BN_mod_exp(y.get(), g.get(), x.get(), p.get(), bctx.get()) != 1) return toresult(DST_R_CRYPTOFAILURE);
  if (cbd != nullptr && cbd->cb != nullptr) cbd->cb(3);
  return dsa_build(key, p.get(), q.get(), g.get(), y.get(), x.get());
}

qel_result_t gen_ecdsa(dst_key_t *key, unsigned int bits, gencb_data *cbd) {
  unsigned int want = key->info->size * 8;
  // Both 0 and all ones mean that the caller has no size in mind; any other value must match the
  // curve, 256 for ECDSA256 and 384 for ECDSA384.
  if (bits != 0 && bits != 0xffffffffu && bits != want) return DST_R_BADKEYSIZE;
  pctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return toresult(DST_R_CRYPTOFAILURE);
  char group[16];
  // OSSL_PARAM wants a writable string, hence the copy. The names are five characters long and fit
  // easily.
  std::strcpy(group, curve_of(key));
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1) return toresult(DST_R_CRYPTOFAILURE);
  EVP_PKEY *pk = nullptr;
  qel_result_t r = keygen_from(ctx.get(), cbd, &pk);
  if (r != QEL_R_SUCCESS) return r;
  key->pkey = pk;
  key->key_size = want;
  return QEL_R_SUCCESS;
}

// Gets group parameters first, from the known primes or by a search, and then makes a key pair
// inside that group. The first way is quick; the second looks for a new prime and can take long at
// large sizes.
qel_result_t gen_dh(dst_key_t *key, unsigned int bits, unsigned int generator, gencb_data *cbd) {
  if (bits < 128 || bits > 4096) return DST_R_BADKEYSIZE;
  // Zero means that the caller states no generator; 2 also opens the way to the well-known groups
  // below.
  if (generator == 0) generator = 2;
  pkey_ptr params;
  // Using the known prime makes the public key short on the wire: dh_todns then writes a one-byte
  // index in place of the prime and leaves the generator out.
  if ((bits == 768 || bits == 1024) && generator == 2) {
    bn_ptr p = wellknown_prime(bits == 768 ? 1 : 2);
    bn_ptr g(BN_new());
    if (!p || !g || BN_set_word(g.get(), 2) != 1) return QEL_R_NOMEMORY;
    qel_result_t r = dh_build(key, p.get(), g.get(), nullptr, nullptr);
    if (r != QEL_R_SUCCESS) return r;
    // dh_build stored the bare parameters in the key. Ownership moves to the local handle and the
    // key's pointer is cleared, otherwise both would free the same object.
    params.reset(key->pkey);
    key->pkey = nullptr;
  } else {
    pctx_ptr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) != 1) return toresult(DST_R_CRYPTOFAILURE);
    char type[] = "generator";
    size_t pbits = bits;
    int gen = (int)generator;
    OSSL_PARAM p[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_FFC_TYPE, type, 0),
        OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_FFC_PBITS, &pbits),
        OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_DH_GENERATOR, &gen),
        OSSL_PARAM_construct_end(),
    };
    // From here a refusal is reported as a bad size, since the size and the generator are what the
    // caller chose.
    if (EVP_PKEY_CTX_set_params(pctx.get(), p) != 1) return toresult(DST_R_BADKEYSIZE);
    EVP_PKEY *pp = nullptr;
    if (EVP_PKEY_paramgen(pctx.get(), &pp) != 1) return toresult(DST_R_BADKEYSIZE);
    params.reset(pp);
  }
  pctx_ptr kctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params.get(), nullptr));
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1) return toresult(DST_R_CRYPTOFAILURE);
  EVP_PKEY *pk = nullptr;
  qel_result_t r = keygen_from(kctx.get(), cbd, &pk);
  if (r != QEL_R_SUCCESS) return r;
  key->pkey = pk;
  key->key_size = (unsigned int)EVP_PKEY_get_bits(pk);
  return QEL_R_SUCCESS;
}

// Keys a MAC context once from the secret; dst__openssl_ctxinit then duplicates it for each
// message instead of hashing the key again. It must run again whenever secret.bytes changes, or
// contexts would go on using the old secret.
qel_result_t hmac_setup(dst_key_t *key) {
  // This call must come before hmac_impl is read, because it is what runs fetch_all and sets that
  // pointer.
  const EVP_MD *md = dst__alg_md(key->info);
  if (md == nullptr || hmac_impl == nullptr) return DST_R_UNSUPPORTEDALG;
  EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(hmac_impl);
  if (ctx == nullptr) return QEL_R_NOMEMORY;
  char digest[16];
  std::strcpy(digest, key->info->digest);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // EVP_MAC_init takes a null key to mean that no key is being given, and an empty vector may
  // return null from data(). An empty secret is therefore passed as a real address with length 0.
  static const unsigned char empty = 0;
  const unsigned char *k = key->secret.bytes.empty() ? &empty : key->secret.bytes.data();
  if (EVP_MAC_init(ctx, k, key->secret.bytes.size(), params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return toresult(DST_R_CRYPTOFAILURE);
  }
  // The old template goes only after the new one is keyed, so a failure leaves the key as it was
  // able to work before.
  EVP_MAC_CTX_free(key->mactemplate);
  key->mactemplate = ctx;
  return QEL_R_SUCCESS;
}

qel_result_t gen_hmac(dst_key_t *key, unsigned int bits) {
  // The limit is one digest block, because HMAC hashes longer keys down first and they gain
  // nothing. For HMAC_SHA256 that is 64 bytes, or 512 bits.
  if (bits == 0 || bits > key->info->blocksize * 8) return DST_R_BADKEYSIZE;
  // Rounds up to whole bytes: 100 bits gives 13 bytes. key_size keeps the 100 asked for, while the
  // same secret read back from DNS data counts as 104.
  std::size_t n = (bits + 7) / 8;
  key->secret.bytes.assign(n, 0);
  if (RAND_bytes(key->secret.bytes.data(), (int)n) != 1) return DST_R_NORANDOMNESS;
  key->key_size = bits;
  return hmac_setup(key);
}

// --- DNS wire forms ---

qel_result_t rsa_todns(const dst_key_t *key, qel_buffer_t *target) {
  bn_ptr n = getbn(key->pkey, OSSL_PKEY_PARAM_RSA_N);
  bn_ptr e = getbn(key->pkey, OSSL_PKEY_PARAM_RSA_E);
  if (!n || !e) return DST_R_CRYPTOFAILURE;
  auto nb = tobytes(n.get()), eb = tobytes(e.get());
  unsigned int need = (unsigned int)(nb.size() + eb.size() + (eb.size() < 256 ? 1 : 3));
  if (qel_buffer_availablelength(target) < need) return QEL_R_NOSPACE;
  // An exponent under 256 bytes has a one-byte length. A longer one is announced by a zero byte
  // followed by a two-byte length, which is why zero cannot be a length in the short form.
  if (eb.size() < 256) {
    qel_buffer_putuint8(target, (std::uint8_t)eb.size());
  } else {
    qel_buffer_putuint8(target, 0);
    qel_buffer_putuint16(target, (std::uint16_t)eb.size());
  }
  qel_buffer_putmem(target, eb.data(), (unsigned int)eb.size());
  qel_buffer_putmem(target, nb.data(), (unsigned int)nb.size());
  return QEL_R_SUCCESS;
}

// The reverse of rsa_todns. It stores the new pkey without freeing an earlier one, so it expects a
// key object that has none yet.
qel_result_t rsa_fromdns(dst_key_t *key, const unsigned char *d, unsigned int len) {
  if (len < 1) return DST_R_INVALIDPUBLICKEY;
  unsigned int elen = d[0], off = 1;
  if (elen == 0) {
    if (len < 3) return DST_R_INVALIDPUBLICKEY;
    elen = (unsigned int)d[1] << 8 | d[2];
    off = 3;
  }
  // Refuses an empty exponent and also one that would leave no byte for the modulus. In the data
  // 03 01 00 01 with nothing after it, elen is 3 and len - off is 3, so it fails here.
  if (elen == 0 || elen >= len - off) return DST_R_INVALIDPUBLICKEY;
  bn_ptr e = frombytes(d + off, elen);
  bn_ptr n = frombytes(d + off + elen, len - off - elen);
  if (!e || !n) return QEL_R_NOMEMORY;
  // An RSA exponent must be odd to have an inverse. The size limit bounds the work that a key from
  // the network can cause in later verifications.
  if (BN_is_zero(n.get()) || BN_num_bits(n.get()) > 4096 || !BN_is_odd(e.get())) return DST_R_INVALIDPUBLICKEY;
  bld_ptr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    return QEL_R_NOMEMORY;
  EVP_PKEY *pk = nullptr;
  qel_result_t r = fromdata("RSA", bld.get(), EVP_PKEY_PUBLIC_KEY, &pk);
  if (r != QEL_R_SUCCESS) return r;
  key->pkey = pk;
  key->key_size = (unsigned int)BN_num_bits(n.get());
  return QEL_R_SUCCESS;
}

qel_result_t dsa_todns(const dst_key_t *key, qel_buffer_t *target) {
  bn_ptr p = getbn(key->pkey, OSSL_PKEY_PARAM_FFC_P), q = getbn(key->pkey, OSSL_PKEY_PARAM_FFC_Q),
         g = getbn(key->pkey, OSSL_PKEY_PARAM_FFC_G), y = getbn(key->pkey, OSSL_PKEY_PARAM_PUB_KEY);
  if (!p || !q || !g || !y) return DST_R_CRYPTOFAILURE;
  int plen = BN_num_bytes(p.get());
  // T can only express these lengths of p: 64 bytes gives T = 0, 72 gives 1, and 128 gives 8.
  // Other lengths have no wire form.
  if (plen < 64 || plen > 128 || (plen - 64) % 8 != 0) return DST_R_INVALIDPUBLICKEY;
  unsigned int t = (unsigned int)(plen - 64) / 8;
  // One byte of T, 20 of q, then p, g and y at the width of p. For a 1024-bit key that is 1 + 20 +
  // 384 = 405 bytes.
  unsigned int need = 1 + 20 + 3 * (unsigned int)plen;
  if (qel_buffer_availablelength(target) < need) return QEL_R_NOSPACE;
  unsigned char *out = qel_buffer_used(target);
  out[0] = (unsigned char)t;
  // The numbers are padded to fixed widths because the reader finds them by offset alone; a
  // shortened g would shift y. They go straight into the buffer's free space, which counts as used
  // only after the qel_buffer_add below, so a failure adds nothing.
  if (!tobytespad(q.get(), out + 1, 20) || !tobytespad(p.get(), out + 21, plen) ||
      !tobytespad(g.get(), out + 21 + plen, plen) || !tobytespad(y.get(), out + 21 + 2 * plen, plen))
    return DST_R_INVALIDPUBLICKEY;
  qel_buffer_add(target, need);
  return QEL_R_SUCCESS;
}

// Shared by generation, DNS data and private files; a null x gives a public key. The key's fields
// change only after OpenSSL has accepted the values, and the old pkey is freed at that point.
qel_result_t dsa_build(dst_key_t *key, const BIGNUM *p, const BIGNUM *q, const BIGNUM *g, const BIGNUM *y,
                       const BIGNUM *x) {
  bld_ptr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_Q, q) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y) != 1 ||
      (x != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, x) != 1))
    return QEL_R_NOMEMORY;
  EVP_PKEY *pk = nullptr;
  qel_result_t r = fromdata("DSA", bld.get(), x != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, &pk);
  if (r != QEL_R_SUCCESS) return r;
  EVP_PKEY_free(key->pkey);
  key->pkey = pk;
  key->has_private = x != nullptr;
  key->key_size = (unsigned int)BN_num_bits(p);
  return QEL_R_SUCCESS;
}

qel_result_t dsa_fromdns(dst_key_t *key, const unsigned char *d, unsigned int len) {
  if (len < 1 || d[0] > 8) return DST_R_INVALIDPUBLICKEY;
  unsigned int plen = 64 + 8u * d[0];
  // The length must match T exactly, so neither short data nor trailing bytes pass, and the fixed
  // offsets below stay inside the input. T = 0 calls for 1 + 20 + 192 = 213 bytes.
  if (len != 1 + 20 + 3 * plen) return DST_R_INVALIDPUBLICKEY;
  bn_ptr q = frombytes(d + 1, 20), p = frombytes(d + 21, plen), g = frombytes(d + 21 + plen, plen),
         y = frombytes(d + 21 + 2 * plen, plen);
  if (!p || !q || !g || !y) return QEL_R_NOMEMORY;
  if (BN_is_zero(p.get()) || BN_is_zero(q.get()) || BN_is_zero(g.get()) || BN_is_zero(y.get()))
    return DST_R_INVALIDPUBLICKEY;
  return dsa_build(key, p.get(), q.get(), g.get(), y.get(), nullptr);
}

// Builds a key from x||y as DNS carries it, with priv null for a public key. xy must hold twice
// the field size; the callers have checked or filled that much. The key is changed only on
// success.
qel_result_t ecdsa_build(dst_key_t *key, const unsigned char *xy, const BIGNUM *priv) {
  unsigned int n = key->info->size;
  // One format byte and two coordinates of at most 48 bytes. A curve with a larger field needs a
  // larger buffer here and in ecdsa_fromprivate.
  unsigned char point[1 + 96];
  // DNS leaves out the byte that tells the point format, while OpenSSL expects it in front of the
  // coordinates.
  point[0] = POINT_CONVERSION_UNCOMPRESSED;
  std::memcpy(point + 1, xy, 2 * n);
  char group[16];
  std::strcpy(group, curve_of(key));
  bld_ptr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, 1 + 2 * n) != 1 ||
      (priv != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1))
    return QEL_R_NOMEMORY;
  EVP_PKEY *pk = nullptr;
  qel_result_t r = fromdata("EC", bld.get(), priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, &pk);
  if (r != QEL_R_SUCCESS) return r;
  EVP_PKEY_free(key->pkey);
  key->pkey = pk;
  key->has_private = priv != nullptr;
  key->key_size = n * 8;
  return QEL_R_SUCCESS;
}

// Writes x||y, each padded to the field size, so xy needs room for 2 * size bytes. On failure a
// part of it may already have been written.
qel_result_t ecdsa_pub(const dst_key_t *key, unsigned char *xy) {
  unsigned int n = key->info->size;
  bn_ptr x = getbn(key->pkey, OSSL_PKEY_PARAM_EC_PUB_X), y = getbn(key->pkey, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!x || !y || !tobytespad(x.get(), xy, (int)n) || !tobytespad(y.get(), xy + n, (int)n))
    return DST_R_CRYPTOFAILURE;
  return QEL_R_SUCCESS;
}

qel_result_t ecdsa_todns(const dst_key_t *key, qel_buffer_t *target) {
  unsigned int n = key->info->size;
  if (qel_buffer_availablelength(target) < 2 * n) return QEL_R_NOSPACE;
  // Written into the buffer's free space; the used length moves only on success, so a failed
  // export leaves no partial key in the result.
  qel_result_t r = ecdsa_pub(key, qel_buffer_used(target));
  if (r == QEL_R_SUCCESS) qel_buffer_add(target, 2 * n);
  return r;
}

// Writes three fields, each behind a two-byte length: prime, generator and public value. For the
// 1024-bit known group with a 128-byte public value that is 2 + 1 + 2 + 0 + 2 + 128 = 135 bytes,
// the prime being just the index 2 and the generator empty.
qel_result_t dh_todns(const dst_key_t *key, qel_buffer_t *target) {
  bn_ptr p = getbn(key->pkey, OSSL_PKEY_PARAM_FFC_P), g = getbn(key->pkey, OSSL_PKEY_PARAM_FFC_G),
         y = getbn(key->pkey, OSSL_PKEY_PARAM_PUB_KEY);
  if (!p || !g || !y) return DST_R_CRYPTOFAILURE;
  auto yb = tobytes(y.get());
  unsigned int idx = wellknown_index(p.get(), g.get());
  std::vector<unsigned char> pb, gb;
  if (idx != 0) {
    pb.push_back((unsigned char)idx);
  } else {
    pb = tobytes(p.get());
    gb = tobytes(g.get());
  }
  unsigned int need = (unsigned int)(6 + pb.size() + gb.size() + yb.size());
  if (qel_buffer_availablelength(target) < need) return QEL_R_NOSPACE;
  qel_buffer_putuint16(target, (std::uint16_t)pb.size());
  qel_buffer_putmem(target, pb.data(), (unsigned int)pb.size());
  qel_buffer_putuint16(target, (std::uint16_t)gb.size());
  if (!gb.empty()) qel_buffer_putmem(target, gb.data(), (unsigned int)gb.size());
  qel_buffer_putuint16(target, (std::uint16_t)yb.size());
  qel_buffer_putmem(target, yb.data(), (unsigned int)yb.size());
  return QEL_R_SUCCESS;
}

qel_result_t dh_fromdns(dst_key_t *key, const unsigned char *d, unsigned int len) {
  unsigned int off = 0;
  auto take16 = [&](unsigned int *v) {
    // Holds as long as off never passes len, which the length checks after each read ensure;
    // otherwise the unsigned subtraction would wrap round.
    if (len - off < 2) return false;
    *v = (unsigned int)d[off] << 8 | d[off + 1];
    off += 2;
    return true;
  };
  unsigned int plen = 0, glen = 0, ylen = 0;
  if (!take16(&plen) || plen == 0 || plen > len - off) return DST_R_INVALIDPUBLICKEY;
  const unsigned char *pp = d + off;
  off += plen;
  if (!take16(&glen) || glen > len - off) return DST_R_INVALIDPUBLICKEY;
  const unsigned char *gp = d + off;
  off += glen;
  // The public value has to end exactly where the data ends, so trailing bytes are refused.
  if (!take16(&ylen) || ylen == 0 || ylen != len - off) return DST_R_INVALIDPUBLICKEY;
  const unsigned char *yp = d + off;
  bn_ptr p, g;
  // A prime of one or two bytes is taken as the index of a known group and not as a number, so
  // both 02 and 00 02 name the 1024-bit one.
  if (plen == 1 || plen == 2) {
    // A well-known group: its index, and no generator.
    unsigned int idx = plen == 1 ? pp[0] : ((unsigned int)pp[0] << 8 | pp[1]);
    p = wellknown_prime(idx);
    if (!p || glen != 0) return DST_R_INVALIDPUBLICKEY;
    g.reset(BN_new());
    if (!g || BN_set_word(g.get(), 2) != 1) return QEL_R_NOMEMORY;
  } else {
    if (glen == 0) return DST_R_INVALIDPUBLICKEY;
    p = frombytes(pp, plen);
    g = frombytes(gp, glen);
  }
  bn_ptr y = frombytes(yp, ylen);
  if (!p || !g || !y) return QEL_R_NOMEMORY;
  // An even p cannot be the prime of a group, and the upper bound keeps exponentiations with a
  // foreign key within reach.
  if (BN_num_bits(p.get()) > 4096 || !BN_is_odd(p.get())) return DST_R_INVALIDPUBLICKEY;
  // The public value must lie in the group: 1 < y < p-1.
  bn_ptr pm1(BN_dup(p.get()));
  if (!pm1 || BN_sub_word(pm1.get(), 1) != 1) return QEL_R_NOMEMORY;
  // The ends are shut out because they generate tiny subgroups: 1 gives only 1, and p-1 gives only
  // 1 and p-1, so a shared secret made from them could be guessed. The generator is held to the
  // same range.
  if (BN_cmp(y.get(), BN_value_one()) <= 0 || BN_cmp(y.get(), pm1.get()) >= 0 || BN_cmp(g.get(), BN_value_one()) <= 0 ||
      BN_cmp(g.get(), pm1.get()) >= 0)
    return DST_R_INVALIDPUBLICKEY;
  return dh_build(key, p.get(), g.get(), y.get(), nullptr);
}

// --- private fields ---

void addfield(dst_private *priv, const char *tag, std::vector<unsigned char> v) {
  priv->fields.push_back(dst_privfield{tag, std::move(v)});
}

// Returns false when the key does not give the number out, so the chains in dst__openssl_toprivate
// stop at the first missing one. Fields added before that stay in priv.
bool addbn(dst_private *priv, const EVP_PKEY *pk, const char *param, const char *tag) {
  bn_ptr b = getbn(pk, param);
  if (!b) return false;
  addfield(priv, tag, tobytes(b.get()));
  return true;
}

// Null covers a missing field, an empty one and a failed allocation alike; callers report all of
// these as an invalid private key.
bn_ptr fieldbn(const dst_private *priv, const char *tag) {
  const dst_privfield *f = dst__privstruct_find(priv, tag);
  if (f == nullptr || f->value.empty()) return nullptr;
  return frombytes(f->value.data(), f->value.size());
}

// False when the key lacks the parameter or b is null, so a number that cannot be compared counts
// as different.
bool samebn(const EVP_PKEY *pk, const char *param, const BIGNUM *b) {
  bn_ptr a = getbn(pk, param);
  return a && b != nullptr && BN_cmp(a.get(), b) == 0;
}

// The modulus, public exponent and private exponent are required. The existing pkey is replaced
// only at the end, once the new pair has been built and has passed its checks.
qel_result_t rsa_fromprivate(dst_key_t *key, const dst_private *priv) {
  bn_ptr n = fieldbn(priv, "Modulus"), e = fieldbn(priv, "PublicExponent"), d = fieldbn(priv, "PrivateExponent"),
         p = fieldbn(priv, "Prime1"), q = fieldbn(priv, "Prime2"), dp = fieldbn(priv, "Exponent1"),
         dq = fieldbn(priv, "Exponent2"), qi = fieldbn(priv, "Coefficient");
  if (!n || !e || !d) return DST_R_INVALIDPRIVATEKEY;
  // When the public key was read first, the private file must describe the same key, or signatures
  // would not verify under the published one.
  if (key->pkey != nullptr && (!samebn(key->pkey, OSSL_PKEY_PARAM_RSA_N, n.get()) ||
                               !samebn(key->pkey, OSSL_PKEY_PARAM_RSA_E, e.get())))
    return DST_R_INVALIDPRIVATEKEY;
  if (BN_num_bits(n.get()) > 4096) return DST_R_INVALIDPRIVATEKEY;
  bld_ptr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1)
    return QEL_R_NOMEMORY;
  // The five CRT numbers speed up private operations but are not essential. They are pushed as a
  // set or left out as a set, since a partial set is of no use for that calculation.
  if (p && q && dp && dq && qi) {
    if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi.get()) != 1)
      return QEL_R_NOMEMORY;
  }
  EVP_PKEY *pk = nullptr;
  qel_result_t r = fromdata("RSA", bld.get(), EVP_PKEY_KEYPAIR, &pk);
  if (r != QEL_R_SUCCESS) return DST_R_INVALIDPRIVATEKEY;
  // Takes ownership at once, so that the early returns of the check below free the new key;
  // release() hands it over on success.
  pkey_ptr hold(pk);
  // The pair must hang together: a check by OpenSSL when the primes are there.
  if (p && q) {
    pctx_ptr c(EVP_PKEY_CTX_new_from_pkey(nullptr, pk, nullptr));
    if (!c || EVP_PKEY_private_check(c.get()) != 1 || EVP_PKEY_pairwise_check(c.get()) != 1) {
      ERR_clear_error();
      return DST_R_INVALIDPRIVATEKEY;
    }
  }
  EVP_PKEY_free(key->pkey);
  key->pkey = hold.release();
  key->has_private = true;
  key->key_size = (unsigned int)BN_num_bits(n.get());
  return QEL_R_SUCCESS;
}

qel_result_t dsa_fromprivate(dst_key_t *key, const dst_private *priv) {
  bn_ptr p = fieldbn(priv, "Prime(p)"), q = fieldbn(priv, "Subprime(q)"), g = fieldbn(priv, "Base(g)"),
         x = fieldbn(priv, "Private_value(x)"), y = fieldbn(priv, "Public_value(y)");
  if (!p || !q || !g || !x || !y) return DST_R_INVALIDPRIVATEKEY;
  if (key->pkey != nullptr &&
      (!samebn(key->pkey, OSSL_PKEY_PARAM_FFC_P, p.get()) || !samebn(key->pkey, OSSL_PKEY_PARAM_FFC_Q, q.get()) ||
       !samebn(key->pkey, OSSL_PKEY_PARAM_FFC_G, g.get()) || !samebn(key->pkey, OSSL_PKEY_PARAM_PUB_KEY, y.get())))
    return DST_R_INVALIDPRIVATEKEY;
  // Comes before the exponentiation, so the size of p in a file cannot make the check below
  // arbitrarily slow. The limit is also the largest p that the DNS form can hold.
  if (BN_num_bits(p.get()) > 1024) return DST_R_INVALIDPRIVATEKEY;
  // y = g^x mod p, or the halves do not belong together.
  bn_ptr chk(BN_new());
  std::unique_ptr<BN_CTX, void (*)(BN_CTX *)> bctx(BN_CTX_new(), BN_CTX_free);
  if (!chk || !bctx) return QEL_R_NOMEMORY;
  if (BN_mod_exp(chk.get(), g.get(), x.get(), p.get(), bctx.get()) != 1 || BN_cmp(chk.get(), y.get()) != 0)
    return DST_R_INVALIDPRIVATEKEY;
  qel_result_t r = dsa_build(key, p.get(), q.get(), g.get(), y.get(), x.get());
  // An allocation failure is kept apart from a bad key; other refusals by OpenSSL become an
  // invalid private key.
  return r == QEL_R_NOMEMORY ? r : r == QEL_R_SUCCESS ? r : DST_R_INVALIDPRIVATEKEY;
}

qel_result_t dh_fromprivate(dst_key_t *key, const dst_private *priv) {
  bn_ptr p = fieldbn(priv, "Prime(p)"), g = fieldbn(priv, "Generator(g)"), x = fieldbn(priv, "Private_value(x)"),
         y = fieldbn(priv, "Public_value(y)");
  if (!p || !g || !x || !y) return DST_R_INVALIDPRIVATEKEY;
  if (key->pkey != nullptr &&
      (!samebn(key->pkey, OSSL_PKEY_PARAM_FFC_P, p.get()) || !samebn(key->pkey, OSSL_PKEY_PARAM_FFC_G, g.get()) ||
       !samebn(key->pkey, OSSL_PKEY_PARAM_PUB_KEY, y.get())))
    return DST_R_INVALIDPRIVATEKEY;
  if (BN_num_bits(p.get()) > 4096) return DST_R_INVALIDPRIVATEKEY;
  bn_ptr chk(BN_new());
  std::unique_ptr<BN_CTX, void (*)(BN_CTX *)> bctx(BN_CTX_new(), BN_CTX_free);
  if (!chk || !bctx) return QEL_R_NOMEMORY;
  // Recomputes the public value from the private one. A file whose halves come from different keys
  // is refused here, instead of yielding shared secrets that the other side cannot match.
  if (BN_mod_exp(chk.get(), g.get(), x.get(), p.get(), bctx.get()) != 1 || BN_cmp(chk.get(), y.get()) != 0)
    return DST_R_INVALIDPRIVATEKEY;
  qel_result_t r = dh_build(key, p.get(), g.get(), y.get(), x.get());
  return r == QEL_R_SUCCESS || r == QEL_R_NOMEMORY ? r : DST_R_INVALIDPRIVATEKEY;
}

// The private file holds only the scalar, so the public point must already be in the key, which
// means reading the public key first. key_size was set at that time and is left alone.
qel_result_t ecdsa_fromprivate(dst_key_t *key, const dst_private *priv) {
  bn_ptr d = fieldbn(priv, "PrivateKey");
  if (!d || key->pkey == nullptr) return DST_R_INVALIDPRIVATEKEY;
  // The scalar must fit the field width, since dst__openssl_toprivate writes it back at exactly
  // that width.
  if ((unsigned int)BN_num_bytes(d.get()) > key->info->size) return DST_R_INVALIDPRIVATEKEY;
  unsigned char xy[96];
  qel_result_t r = ecdsa_pub(key, xy);
  if (r != QEL_R_SUCCESS) return r;
  dst_key_t probe;  // the pair must match: rebuild and let OpenSSL check
  probe.info = key->info;
  probe.key_alg = key->key_alg;
  r = ecdsa_build(&probe, xy, d.get());
  if (r != QEL_R_SUCCESS) return DST_R_INVALIDPRIVATEKEY;
  pctx_ptr c(EVP_PKEY_CTX_new_from_pkey(nullptr, probe.pkey, nullptr));
  if (!c || EVP_PKEY_pairwise_check(c.get()) != 1) {
    ERR_clear_error();
    return DST_R_INVALIDPRIVATEKEY;
  }
  EVP_PKEY_free(key->pkey);
  // Moves the checked object out of the probe. Its pointer has to be cleared, because probe's
  // destructor frees whatever it still holds on return.
  key->pkey = probe.pkey;
  probe.pkey = nullptr;
  key->has_private = true;
  return QEL_R_SUCCESS;
}

qel_result_t hmac_fromprivate(dst_key_t *key, const dst_private *priv) {
  const dst_privfield *f = dst__privstruct_find(priv, "Key");
  if (f == nullptr || f->value.empty() || f->value.size() > 1024) return DST_R_INVALIDPRIVATEKEY;
  // The .key file holds the same secret (the KEY record's data).
  if (!key->secret.bytes.empty() && key->secret.bytes != f->value) return DST_R_INVALIDPRIVATEKEY;
  key->secret.bytes = f->value;
  key->key_size = (unsigned int)f->value.size() * 8;
  const dst_privfield *b = dst__privstruct_find(priv, "Bits");
  // Two bytes, high byte first: 00 80 gives 128 bits. A field that is missing or of another length
  // leaves key_bits unchanged.
  if (b != nullptr && b->value.size() == 2) key->key_bits = (std::uint16_t)(b->value[0] << 8 | b->value[1]);
  key->has_private = true;
  return hmac_setup(key);
}

// DER (SEQUENCE of the INTEGERs r and s), as DSA and ECDSA signatures come
// from OpenSSL and go back to it, <-> two fixed-width unsigned halves.
// Converted here rather than through OpenSSL's signature object, whose
// allocations cost each signature more than the rest of its conversion.
constexpr std::size_t kMaxHalf = 66;  // P-521's, the widest there is
// The worst case is a three-byte outer header and two INTEGERs, each with tag, length, a zero pad
// byte and 66 bytes of value: 3 + 2 * 69 = 141.
constexpr std::size_t kMaxDer = 3 + 2 * (3 + kMaxHalf);

// A DER length at p: the short form, or the long one in one byte.
bool der_length(const unsigned char *&p, const unsigned char *end, std::size_t *len) {
  if (p == end) return false;
  unsigned int b = *p++;
  if (b < 0x80) {
    *len = b;
    return true;
  }
  // The long form is accepted only where the short one would not do, from 128 up, as DER demands.
  // Lengths of two bytes or more cannot occur within kMaxDer.
  if (b != 0x81 || p == end || *p < 0x80) return false;
  *len = *p++;
  return true;
}

// A non-negative INTEGER at p, right-aligned into `half` bytes.
bool der_integer(const unsigned char *&p, const unsigned char *end, unsigned char *out, std::size_t half) {
  std::size_t len;
  // The order of the tests matters: tag and length are consumed first, and *p is read only once
  // the value is known to lie inside the input. A set top bit would mean a negative number.
  if (p == end || *p++ != 0x02 || !der_length(p, end, &len) || len == 0 || (std::size_t)(end - p) < len ||
      (*p & 0x80) != 0)
    return false;
  const unsigned char *v = p;
  p += len;
  // Drops the sign pad. For a 32-byte half, 02 21 00 followed by 32 bytes shrinks from 33 to 32
  // and fits, while 02 01 05 becomes 31 zeros and a 5.
  for (; len > 1 && *v == 0; v++) len--;
  if (len > half) return false;
  std::memset(out, 0, half - len);
  std::memcpy(out + half - len, v, len);
  return true;
}

// Fills out with r and then s, each `half` bytes wide. The outer length must cover the rest of the
// input, and both INTEGERs must use it up, so nothing may follow s. On failure out may be partly
// written, and callers do not advance their buffer.
qel_result_t der_tohalves(const unsigned char *der, std::size_t derlen, unsigned char *out, int half) {
  const unsigned char *p = der, *end = der + derlen;
  std::size_t len;
  if (p == end || *p++ != 0x30 || !der_length(p, end, &len) || len != (std::size_t)(end - p) ||
      !der_integer(p, end, out, (std::size_t)half) || !der_integer(p, end, out + half, (std::size_t)half) || p != end)
    return DST_R_SIGNFAILURE;
  return QEL_R_SUCCESS;
}

// `der` holds kMaxDer bytes; *derlen is set to those used.
void halves_toder(const unsigned char *in, int half, unsigned char *der, std::size_t *derlen) {
  INSIST(half > 0 && (std::size_t)half <= kMaxHalf);
  unsigned char body[kMaxDer];
  std::size_t n = 0;
  for (const unsigned char *h : {in, in + half}) {
    std::size_t len = (std::size_t)half;
    // DER wants the shortest form, so leading zeros go, but one byte is kept so that zero itself
    // stays 02 01 00.
    for (; len > 1 && *h == 0; h++) len--;
    const bool pad = (*h & 0x80) != 0;  // a leading zero keeps it non-negative
    body[n++] = 0x02;
    // The length counts the pad byte. A three-byte half 00 00 80 is cut to 80, has its top bit set
    // and becomes 02 02 00 80.
    body[n++] = (unsigned char)(len + pad);
    if (pad) body[n++] = 0;
    std::memcpy(body + n, h, len);
    n += len;
  }
  std::size_t at = 0;
  der[at++] = 0x30;
  // A body of 128 bytes or more needs the marker byte before its length. P-384 stays below, at 2 *
  // 51 = 102 bytes at most; halves of 66 bytes can reach 138.
  if (n >= 0x80) der[at++] = 0x81;
  der[at++] = (unsigned char)n;
  std::memcpy(der + at, body, n);
  *derlen = at + n;
}

// The length of p in bytes, from which the T value of keys and signatures is worked out; 0 when
// the key does not give p out.
unsigned int dsa_plen(const dst_key_t *key) {
  bn_ptr p = getbn(key->pkey, OSSL_PKEY_PARAM_FFC_P);
  return p ? (unsigned int)BN_num_bytes(p.get()) : 0;
}

}  // namespace

const dst_alginfo *dst__alg_lookup(unsigned int alg) {
  for (const auto &a : algtable) {
    if (a.alg == alg) return &a;
  }
  return nullptr;
}

// The first call from any thread fetches the digests and the HMAC implementation, and later calls
// just index the cache. info must be null or a row of algtable, as the subtraction gives the slot.
// The digest belongs to the cache and callers must not free it.
const EVP_MD *dst__alg_md(const dst_alginfo *info) {
  std::call_once(md_once, fetch_all);
  if (info == nullptr) return nullptr;
  return md_cache[info - algtable];
}

bool dst_algorithm_supported(unsigned int alg) {
  const dst_alginfo *info = dst__alg_lookup(alg);
  if (info == nullptr) return false;
  // DH has no digest, so the test below would wrongly turn it down.
  if (info->family == dst_family::dh) return true;
  // GOST has a table row so that its name is known, but no code here builds or uses such keys; it
  // counts as unsupported even where a digest is found.
  return dst__alg_md(info) != nullptr && (info->family != dst_family::gost);
}

const char *dst_algorithm_totext(unsigned int alg) {
  const dst_alginfo *info = dst__alg_lookup(alg);
  return info != nullptr ? info->mnemonic : nullptr;
}

dst_secret::~dst_secret() {
  // A plain memset before a release may be optimised away as a dead store; OPENSSL_cleanse is made
  // not to be.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Generates a key by family; key->info must not be null. param matters to DH alone, as the
// generator, and HMAC reports no progress through cb.
qel_result_t dst__openssl_generate(dst_key_t *key, unsigned int bits, unsigned int param,
                                   dst_generate_callback_t cb) {
  gencb_data cbd{cb};
  qel_result_t r;
  switch (key->info->family) {
    case dst_family::rsa: r = gen_rsa(key, bits, &cbd); break;
    case dst_family::dsa: r = gen_dsa(key, bits, &cbd); break;
    case dst_family::ecdsa: r = gen_ecdsa(key, bits, &cbd); break;
    case dst_family::dh: r = gen_dh(key, bits, param, &cbd); break;
    case dst_family::hmac: r = gen_hmac(key, bits); break;
    default: return DST_R_UNSUPPORTEDALG;
  }
  // Set here for the generators that store the pkey themselves and leave the flag alone; gen_dh
  // may even have had it cleared by dh_build on the way.
  if (r == QEL_R_SUCCESS) key->has_private = true;
  return r;
}

qel_result_t dst__openssl_todns(const dst_key_t *key, qel_buffer_t *target) {
  // Key data of such algorithms was kept as raw bytes, so it goes out as it came in, and a record
  // can pass through without being understood.
  if (key->info == nullptr || key->info->family == dst_family::gost) {
    return qel_buffer_copymem(target, key->unknown.data(), (unsigned int)key->unknown.size());
  }
  if (key->info->family == dst_family::hmac) {
    return qel_buffer_copymem(target, key->secret.bytes.data(), (unsigned int)key->secret.bytes.size());
  }
  if (key->pkey == nullptr) return DST_R_NULLKEY;
  switch (key->info->family) {
    case dst_family::rsa: return rsa_todns(key, target);
    case dst_family::dsa: return dsa_todns(key, target);
    case dst_family::ecdsa: return ecdsa_todns(key, target);
    case dst_family::dh: return dh_todns(key, target);
    default: return DST_R_UNSUPPORTEDALG;
  }
}

// Reads untrusted wire data into the key, so each branch checks lengths before it reads.
// Algorithms without a back end are refused, and keeping their bytes in `unknown` is left to the
// caller.
qel_result_t dst__openssl_fromdns(dst_key_t *key, const unsigned char *data, unsigned int length) {
  if (key->info == nullptr || key->info->family == dst_family::gost) return DST_R_UNSUPPORTEDALG;
  qel_result_t r;
  switch (key->info->family) {
    case dst_family::rsa: r = rsa_fromdns(key, data, length); break;
    case dst_family::dsa: r = dsa_fromdns(key, data, length); break;
    case dst_family::ecdsa:
      if (length != 2 * key->info->size) return DST_R_INVALIDPUBLICKEY;
      r = ecdsa_build(key, data, nullptr);
      // OpenSSL refuses a point that is not on the curve; this and similar failures are reported
      // as a bad key, with only an allocation failure kept apart.
      if (r != QEL_R_SUCCESS && r != QEL_R_NOMEMORY) r = DST_R_INVALIDPUBLICKEY;
      break;
    case dst_family::dh: r = dh_fromdns(key, data, length); break;
    case dst_family::hmac:
      if (length == 0 || length > 1024) return DST_R_INVALIDPUBLICKEY;
      key->secret.bytes.assign(data, data + length);
      key->key_size = length * 8;
      // An HMAC secret serves both to sign and to verify, so holding it counts as holding the
      // private half.
      key->has_private = true;
      r = hmac_setup(key);
      break;
    default: return DST_R_UNSUPPORTEDALG;
  }
  ERR_clear_error();
  return r;
}

// Appends to priv->fields and does not empty them first. The tags must stay exactly those that the
// fromprivate functions look up, and when DST_R_NOTPRIVATEKEY is returned some fields may already
// have been added.
qel_result_t dst__openssl_toprivate(const dst_key_t *key, dst_private *priv) {
  const EVP_PKEY *pk = key->pkey;
  bool ok = true;
  switch (key->info->family) {
    case dst_family::rsa:
      ok = addbn(priv, pk, OSSL_PKEY_PARAM_RSA_N, "Modulus") && addbn(priv, pk, OSSL_PKEY_PARAM_RSA_E, "PublicExponent") &&
           addbn(priv, pk, OSSL_PKEY_PARAM_RSA_D, "PrivateExponent") &&
           addbn(priv, pk, OSSL_PKEY_PARAM_RSA_FACTOR1, "Prime1") &&
           addbn(priv, pk, OSSL_PKEY_PARAM_RSA_FACTOR2, "Prime2") &&
           addbn(priv, pk, OSSL_PKEY_PARAM_RSA_EXPONENT1, "Exponent1") &&
           addbn(priv, pk, OSSL_PKEY_PARAM_RSA_EXPONENT2, "Exponent2") &&
           addbn(priv, pk, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, "Coefficient");
      break;
    case dst_family::dsa:
      ok = addbn(priv, pk, OSSL_PKEY_PARAM_FFC_P, "Prime(p)") && addbn(priv, pk, OSSL_PKEY_PARAM_FFC_Q, "Subprime(q)") &&
           addbn(priv, pk, OSSL_PKEY_PARAM_FFC_G, "Base(g)") &&
           addbn(priv, pk, OSSL_PKEY_PARAM_PRIV_KEY, "Private_value(x)") &&
           addbn(priv, pk, OSSL_PKEY_PARAM_PUB_KEY, "Public_value(y)");
      break;
    case dst_family::dh:
      ok = addbn(priv, pk, OSSL_PKEY_PARAM_FFC_P, "Prime(p)") && addbn(priv, pk, OSSL_PKEY_PARAM_FFC_G, "Generator(g)") &&
           addbn(priv, pk, OSSL_PKEY_PARAM_PRIV_KEY, "Private_value(x)") &&
           addbn(priv, pk, OSSL_PKEY_PARAM_PUB_KEY, "Public_value(y)");
      break;
    case dst_family::ecdsa: {
      bn_ptr d = getbn(pk, OSSL_PKEY_PARAM_PRIV_KEY);
      if (!d) return DST_R_CRYPTOFAILURE;
      // Padded to the field width, unlike the numbers of the other families, so the length of the
      // field does not show that a scalar has leading zeros.
      std::vector<unsigned char> v(key->info->size);
      if (!tobytespad(d.get(), v.data(), (int)v.size())) return DST_R_CRYPTOFAILURE;
      addfield(priv, "PrivateKey", std::move(v));
      break;
    }
    case dst_family::hmac:
      addfield(priv, "Key", key->secret.bytes);
      // High byte first, the order in which hmac_fromprivate reads it back: 128 is stored as 00
      // 80.
      addfield(priv, "Bits", {(unsigned char)(key->key_bits >> 8), (unsigned char)key->key_bits});
      break;
    default: return DST_R_UNSUPPORTEDALG;
  }
  return ok ? QEL_R_SUCCESS : DST_R_NOTPRIVATEKEY;
}

qel_result_t dst__openssl_fromprivate(dst_key_t *key, const dst_private *priv) {
  qel_result_t r;
  switch (key->info->family) {
    case dst_family::rsa: r = rsa_fromprivate(key, priv); break;
    case dst_family::dsa: r = dsa_fromprivate(key, priv); break;
    case dst_family::dh: r = dh_fromprivate(key, priv); break;
    case dst_family::ecdsa: r = ecdsa_fromprivate(key, priv); break;
    case dst_family::hmac: r = hmac_fromprivate(key, priv); break;
    default: return DST_R_UNSUPPORTEDALG;
  }
  ERR_clear_error();
  return r;
}

// Loads a key by name, from the engine if one is given and otherwise, or when that yields nothing,
// from an OpenSSL store. The key must then be of the family, and for ECDSA the curve, that the
// algorithm asks for before it is installed.
qel_result_t dst__openssl_fromlabel(dst_key_t *key, const char *engine, const char *label) {
  if (label == nullptr || *label == '\0') return DST_R_INVALIDPRIVATEKEY;
  EVP_PKEY *pk = nullptr;
  std::string uri = label;
  if (engine != nullptr && *engine != '\0') {
#ifdef DST_HAVE_ENGINE
    ENGINE *e = ENGINE_by_id(engine);
    if (e == nullptr) {
      ERR_clear_error();
      return DST_R_NOENGINE;
    }
    // ENGINE_by_id gives a structural reference and ENGINE_init a functional one. Each needs its
    // own release, ENGINE_finish for the second and ENGINE_free for the first.
    if (ENGINE_init(e) == 1) {
      pk = ENGINE_load_private_key(e, label, nullptr, nullptr);
      ENGINE_finish(e);
    }
    ENGINE_free(e);
#endif
  }
  if (pk == nullptr) {
    // A plain path is a file; anything with a scheme goes to the store as it is.
    if (uri.find(':') == std::string::npos) uri = "file:" + uri;
    OSSL_STORE_CTX *st = OSSL_STORE_open(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (st == nullptr) {
      ERR_clear_error();
      return DST_R_INVALIDPRIVATEKEY;
    }
    // A store may hold certificates or parameters besides keys, so objects are passed over until a
    // private key turns up. get1 takes a reference of its own, which lets the info object be freed
    // right away.
    while (pk == nullptr && OSSL_STORE_eof(st) == 0) {
      OSSL_STORE_INFO *info = OSSL_STORE_load(st);
      if (info == nullptr) break;
      if (OSSL_STORE_INFO_get_type(info) == OSSL_STORE_INFO_PKEY) pk = OSSL_STORE_INFO_get1_PKEY(info);
      OSSL_STORE_INFO_free(info);
    }
    OSSL_STORE_close(st);
  }
  ERR_clear_error();
  if (pk == nullptr) return DST_R_INVALIDPRIVATEKEY;
  pkey_ptr hold(pk);
  bool fits = false;
  switch (key->info->family) {
    case dst_family::rsa: fits = EVP_PKEY_is_a(pk, "RSA"); break;
    case dst_family::dsa: fits = EVP_PKEY_is_a(pk, "DSA"); break;
    case dst_family::ecdsa:
      if (EVP_PKEY_is_a(pk, "EC")) {
        char group[64];
        size_t glen = 0;
        // Providers and engines may name the same curve in either style, so both P-256 and
        // prime256v1 are accepted, and likewise P-384 and secp384r1.
        fits = EVP_PKEY_get_utf8_string_param(pk, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &glen) == 1 &&
               (std::strcmp(group, curve_of(key)) == 0 ||
                std::strcmp(group, key->key_alg == DST_ALG_ECDSA256 ? "prime256v1" : "secp384r1") == 0);
      }
      break;
    default: fits = false;
  }
  ERR_clear_error();
  if (!fits) return DST_R_BADKEYTYPE;
  EVP_PKEY_free(key->pkey);
  key->pkey = hold.release();
  key->has_private = true;
  key->key_size = (unsigned int)EVP_PKEY_get_bits(key->pkey);
  if (key->info->family == dst_family::dsa) {
    unsigned int plen = dsa_plen(key);
    // The same sizes of p that the DNS form can express through T; see dsa_todns.
    if (plen < 64 || plen > 128 || (plen - 64) % 8 != 0) return DST_R_BADKEYSIZE;
  }
  if (key->info->family == dst_family::rsa && key->key_size > 4096) return DST_R_BADKEYSIZE;
  return QEL_R_SUCCESS;
}

bool dst__openssl_compare(const dst_key_t *a, const dst_key_t *b, bool pubonly) {
  if (a->info == nullptr || b->info == nullptr) return a->unknown == b->unknown;
  if (a->info->family == dst_family::hmac) return a->secret.bytes == b->secret.bytes;
  if (a->pkey == nullptr || b->pkey == nullptr) return a->pkey == b->pkey;
  // Gives 1 for equal keys, 0 for different ones and negative values for unlike types or an
  // unsupported comparison, so it must be tested against 1 and not used as a truth value.
  int eq = EVP_PKEY_eq(a->pkey, b->pkey);
  ERR_clear_error();
  if (eq != 1) return false;
  if (pubonly || !a->has_private || !b->has_private) return true;
  // Both hold private halves: they must be the same too.
  const char *param = a->info->family == dst_family::rsa ? OSSL_PKEY_PARAM_RSA_D : OSSL_PKEY_PARAM_PRIV_KEY;
  bn_ptr x = getbn(a->pkey, param), y = getbn(b->pkey, param);
  // A private half kept in hardware may not be readable. Two unreadable halves count as equal,
  // given that the public parts already matched; one readable and one not count as different.
  if (!x || !y) return !x && !y;
  return BN_cmp(x.get(), y.get()) == 0;
}

bool dst__openssl_paramcompare(const dst_key_t *a, const dst_key_t *b) {
  if (a->pkey == nullptr || b->pkey == nullptr) return false;
  int eq = EVP_PKEY_parameters_eq(a->pkey, b->pkey);
  ERR_clear_error();
  return eq == 1;
}

// Gives the room a signature can take, in its DNS form and not in DER. For HMAC this is the full
// MAC length, whatever key_bits says; a 2048-bit RSA key needs 256 bytes.
qel_result_t dst__openssl_sigsize(const dst_key_t *key, unsigned int *n) {
  if (key->info == nullptr) return DST_R_UNSUPPORTEDALG;
  switch (key->info->family) {
    case dst_family::rsa: *n = (key->key_size + 7) / 8; return QEL_R_SUCCESS;
    case dst_family::dsa: *n = 41; return QEL_R_SUCCESS;
    case dst_family::ecdsa: *n = 2 * key->info->size; return QEL_R_SUCCESS;
    case dst_family::hmac: *n = key->info->size; return QEL_R_SUCCESS;
    default: return DST_R_UNSUPPORTEDALG;
  }
}

qel_result_t dst__openssl_computesecret(const dst_key_t *pub, const dst_key_t *priv, qel_buffer_t *secret) {
  if (pub->info == nullptr || pub->info->family != dst_family::dh || priv->info == nullptr ||
      priv->info->family != dst_family::dh)
    return DST_R_KEYCANNOTCOMPUTESECRET;
  if (!priv->has_private || priv->pkey == nullptr || pub->pkey == nullptr) return DST_R_NOTPRIVATEKEY;
  pctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv->pkey, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pub->pkey) != 1)
    return toresult(DST_R_COMPUTESECRETFAILURE);
  size_t len = 0;
  // With no output buffer the call only reports the most that may be written. The second call sets
  // len to the bytes really produced, which can be fewer, and that is the count added to the
  // buffer.
  if (EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) return toresult(DST_R_COMPUTESECRETFAILURE);
  if (qel_buffer_availablelength(secret) < len) return QEL_R_NOSPACE;
  if (EVP_PKEY_derive(ctx.get(), qel_buffer_used(secret), &len) != 1) return toresult(DST_R_COMPUTESECRETFAILURE);
  qel_buffer_add(secret, (unsigned int)len);
  return QEL_R_SUCCESS;
}

// Must come before dst__openssl_ctxadd and again before each further message, since signing and
// verifying finish the running state. Afterwards ctx->mac is set for HMAC and ctx->md for the
// other families, and later calls choose their path by whether mac is null.
qel_result_t dst__openssl_ctxinit(dst_context_t *ctx) {
  const dst_key_t *key = ctx->key;
  if (key->info == nullptr) return DST_R_UNSUPPORTEDALG;
  if (key->info->family == dst_family::hmac) {
    if (key->mactemplate == nullptr) return DST_R_NULLKEY;
    EVP_MAC_CTX_free(ctx->mac);
    // Copies the keyed template, so the secret is not hashed again for each message and the
    // template itself stays untouched for other contexts.
    ctx->mac = EVP_MAC_CTX_dup(key->mactemplate);
    return ctx->mac != nullptr ? QEL_R_SUCCESS : QEL_R_NOMEMORY;
  }
  if (key->info->family == dst_family::dh || key->info->family == dst_family::gost) return DST_R_UNSUPPORTEDALG;
  const EVP_MD *md = dst__alg_md(key->info);
  if (md == nullptr) return DST_R_UNSUPPORTEDALG;
  // The digest context is kept from one start to the next; EVP_DigestInit_ex resets it, which
  // saves an allocation per message.
  if (ctx->md == nullptr) ctx->md = EVP_MD_CTX_new();
  if (ctx->md == nullptr) return QEL_R_NOMEMORY;
  if (EVP_DigestInit_ex(ctx->md, md, nullptr) != 1) return toresult(DST_R_CRYPTOFAILURE);
  return QEL_R_SUCCESS;
}

// Once mac is null, an HMAC context has no state that could take data, so dst__openssl_ctxinit has
// to run before it is used again.
void dst__openssl_ctxrelease(dst_context_t *ctx) {
  EVP_MAC_CTX_free(ctx->mac);
  ctx->mac = nullptr;
}

qel_result_t dst__openssl_ctxadd(dst_context_t *ctx, const qel_region_t *data) {
  if (data->length == 0) return QEL_R_SUCCESS;
  int ok = ctx->mac != nullptr ? EVP_MAC_update(ctx->mac, data->base, data->length)
                               : EVP_DigestUpdate(ctx->md, data->base, data->length);
  return ok == 1 ? QEL_R_SUCCESS : toresult(DST_R_CRYPTOFAILURE);
}

namespace {

// Setting up a signing or verifying context costs about as much as an ECDSA
// signature, so each thread keeps the last few it made, one per key and
// operation. An entry holds a reference to its key, so the key it was made
// for cannot be freed and its address reused while the entry lives.
struct prepared_pkey {
  EVP_PKEY *pkey = nullptr;
  bool sign = false;
  EVP_PKEY_CTX *ctx = nullptr;

  // Releases both references and leaves the slot empty, so it may be called on a slot that was
  // never filled: both free functions accept null.
  void clear() {
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    *this = prepared_pkey{};
  }
};

struct prepared_cache {
  prepared_pkey slots[4];
  // Moves round the slots in turn, so what is replaced is the oldest entry, not the one least
  // recently used.
  unsigned int next = 0;  // the slot to reuse when none matches
  ~prepared_cache() {
    for (auto &s : slots) s.clear();
  }
};

thread_local prepared_cache prepared;

// Each signature asks the library context of its operation for a digest and
// its random generator (the method store's lock, the digest's reference
// count), so threads that share one wait on each other; each thread's
// operations run in a library context of its own. None is ever freed: a key
// keeps a copy of itself for each context it was used in until the key is
// freed, which may be after its thread is gone. They stay listed (in a list
// that is never destroyed either), so that none is taken for lost. Null where
// one cannot be made: the default context.
OSSL_LIB_CTX *thread_libctx() {
  static std::mutex lock;
  static auto *all = new std::vector<OSSL_LIB_CTX *>;
  thread_local OSSL_LIB_CTX *libctx = [] {
    // Runs once in each thread, at its first signature or verification, and the result, null
    // included, is kept for the life of the thread.
    OSSL_LIB_CTX *lc = OSSL_LIB_CTX_new();
    // A new library context is given its own default provider, so that operations in it do not
    // depend on the providers loaded into the shared one.
    if (lc != nullptr && OSSL_PROVIDER_load(lc, "default") == nullptr) {
      OSSL_LIB_CTX_free(lc);
      lc = nullptr;
    }
    if (lc != nullptr) {
      // Threads start up independently, so additions to the shared list need the lock; reading the
      // thread's own pointer does not.
      std::lock_guard<std::mutex> g(lock);
      try {
        all->push_back(lc);
      } catch (const std::bad_alloc &) {
        OSSL_LIB_CTX_free(lc);
        lc = nullptr;
      }
    }
    return lc;
  }();
  return libctx;
}

// A key that the thread's context cannot take (one held by another
// provider, say) is used where it lives.
pctx_ptr new_pkey_op(const dst_key_t *key, bool sign, OSSL_LIB_CTX *libctx) {
  pctx_ptr pc(EVP_PKEY_CTX_new_from_pkey(libctx, key->pkey, nullptr));
  int ok = 0;
  if (pc) ok = sign ? EVP_PKEY_sign_init(pc.get()) : EVP_PKEY_verify_init(pc.get());
  // PKCS#1 v1.5 puts an identifier of the digest in front of it before padding, so RSA has to be
  // told which one is used. DSA and ECDSA work on the digest bytes alone.
  if (ok == 1 && key->info->family == dst_family::rsa) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pc.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(pc.get(), dst__alg_md(key->info)) == 1;
  }
  if (ok == 1) return pc;
  pc.reset();
  // The retry passes a null context, so this line ends the recursion after one more attempt. The
  // errors of that last attempt stay queued for the caller's toresult.
  if (libctx == nullptr) return pc;
  ERR_clear_error();
  return new_pkey_op(key, sign, nullptr);
}

// The thread's prepared context for the key and operation, made on first use.
EVP_PKEY_CTX *prepared_pkey_op(const dst_key_t *key, bool sign) {
  for (auto &s : prepared.slots) {
    // The operation is part of the match because a context is initialised for either signing or
    // verifying; a key used both ways takes two slots. Comparing addresses is enough, since the
    // entry's reference keeps the address from being reused.
    if (s.pkey == key->pkey && s.sign == sign) return s.ctx;
  }
  pctx_ptr pc = new_pkey_op(key, sign, thread_libctx());
  // The new context and the extra key reference are secured before a slot is touched, so a failure
  // leaves the cached entries as they were.
  if (!pc || EVP_PKEY_up_ref(key->pkey) != 1) return nullptr;
  prepared_pkey &s = prepared.slots[prepared.next];
  prepared.next = (prepared.next + 1) % 4;
  s.clear();
  s.pkey = key->pkey;
  s.sign = sign;
  s.ctx = pc.release();
  return s.ctx;
}

// Finishes the running digest and signs or verifies it. For signing, *outlen is the room in out on
// entry and the bytes written on return; for verifying, only sig and siglen matter. The digest
// state is spent afterwards.
qel_result_t pkey_op(dst_context_t *ctx, bool sign, unsigned char *out, std::size_t *outlen,
                     const unsigned char *sig, std::size_t siglen) {
  const dst_key_t *key = ctx->key;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  if (EVP_DigestFinal_ex(ctx->md, digest, &dlen) != 1) return toresult(DST_R_CRYPTOFAILURE);
  EVP_PKEY_CTX *pc = prepared_pkey_op(key, sign);
  if (pc == nullptr) return toresult(sign ? DST_R_SIGNFAILURE : DST_R_VERIFYFAILURE);
  // A wrong signature gives 0 and an operational error may give a negative value; both differ from
  // 1 and end up as failures.
  int ok = sign ? EVP_PKEY_sign(pc, out, outlen, digest, dlen) : EVP_PKEY_verify(pc, sig, siglen, digest, dlen);
  if (ok != 1) return toresult(sign ? DST_R_SIGNFAILURE : DST_R_VERIFYFAILURE);
  return QEL_R_SUCCESS;
}

}  // namespace

qel_result_t dst__openssl_ctxsign(dst_context_t *ctx, qel_buffer_t *sig) {
  const dst_key_t *key = ctx->key;
  if (ctx->mac != nullptr) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (EVP_MAC_final(ctx->mac, mac, &len, sizeof(mac)) != 1) return toresult(DST_R_SIGNFAILURE);
    qel_result_t r = qel_buffer_copymem(sig, mac, (unsigned int)len);
    // The full MAC is wiped from the stack once it has been copied out.
    OPENSSL_cleanse(mac, sizeof(mac));
    return r;
  }
  if (!key->has_private) return DST_R_NOTPRIVATEKEY;
  // EVP_PKEY_get_size gives the largest signature the key can produce, in DER for DSA and ECDSA.
  // The DNS form is made from it below.
  std::vector<unsigned char> raw((std::size_t)EVP_PKEY_get_size(key->pkey) + 16);
  std::size_t rawlen = raw.size();
  qel_result_t r = pkey_op(ctx, true, raw.data(), &rawlen, nullptr, 0);
  if (r != QEL_R_SUCCESS) return r;
  switch (key->info->family) {
    case dst_family::rsa: return qel_buffer_copymem(sig, raw.data(), (unsigned int)rawlen);
    case dst_family::ecdsa: {
      unsigned int n = key->info->size;
      if (qel_buffer_availablelength(sig) < 2 * n) return QEL_R_NOSPACE;
      r = der_tohalves(raw.data(), rawlen, qel_buffer_used(sig), (int)n);
      if (r == QEL_R_SUCCESS) qel_buffer_add(sig, 2 * n);
      return r;
    }
    case dst_family::dsa: {
      if (qel_buffer_availablelength(sig) < 41) return QEL_R_NOSPACE;
      unsigned char *out = qel_buffer_used(sig);
      // The signature's first byte repeats the T of the key: a 128-byte p gives (128 - 64) / 8 =
      // 8. It lies in the buffer's free space until the 41 bytes are added.
      out[0] = (unsigned char)((dsa_plen(key) - 64) / 8);
      r = der_tohalves(raw.data(), rawlen, out + 1, 20);
      if (r == QEL_R_SUCCESS) qel_buffer_add(sig, 41);
      return r;
    }
    default: return DST_R_UNSUPPORTEDALG;
  }
}

qel_result_t dst__openssl_ctxverify(dst_context_t *ctx, unsigned int maxbits, const qel_region_t *sig) {
  const dst_key_t *key = ctx->key;
  if (ctx->mac != nullptr) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (EVP_MAC_final(ctx->mac, mac, &len, sizeof(mac)) != 1) return toresult(DST_R_VERIFYFAILURE);
    // A truncated MAC is compared over the bytes it has, against the start of the full one; an
    // empty or overlong one fails. CRYPTO_memcmp takes the same time wherever the first difference
    // lies, so the time does not reveal how many bytes were right.
    bool ok = sig->length > 0 && sig->length <= len && CRYPTO_memcmp(mac, sig->base, sig->length) == 0;
    OPENSSL_cleanse(mac, sizeof(mac));
    return ok ? QEL_R_SUCCESS : DST_R_VERIFYFAILURE;
  }
  switch (key->info->family) {
    case dst_family::rsa: {
      // 0 means no limit. A cap on the exponent bounds the cost of a verification: 65537 has 17
      // bits, so it passes a limit of 17 and fails one of 16. This is tested before the digest is
      // finished.
      if (maxbits != 0) {
        bn_ptr e = getbn(key->pkey, OSSL_PKEY_PARAM_RSA_E);
        if (!e || (unsigned int)BN_num_bits(e.get()) > maxbits) return DST_R_VERIFYFAILURE;
      }
      if (sig->length == 0 || sig->length > (key->key_size + 7) / 8) return DST_R_VERIFYFAILURE;
      std::size_t unused = 0;
      return pkey_op(ctx, false, nullptr, &unused, sig->base, sig->length);
    }
    case dst_family::ecdsa: {
      unsigned int n = key->info->size;
      // The DNS form has a fixed length, 64 bytes for P-256 and 96 for P-384. The test has to come
      // before halves_toder, which reads that many bytes without checking.
      if (sig->length != 2 * n) return DST_R_VERIFYFAILURE;
      unsigned char der[kMaxDer];
      std::size_t derlen;
      halves_toder(sig->base, (int)n, der, &derlen);
      std::size_t unused = 0;
      return pkey_op(ctx, false, nullptr, &unused, der, derlen);
    }
    case dst_family::dsa: {
      // T, 20 bytes of r and 20 of s. T may be at most 8, as in key data, and is skipped when the
      // DER form is built.
      if (sig->length != 41 || sig->base[0] > 8) return DST_R_VERIFYFAILURE;
      unsigned char der[kMaxDer];
      std::size_t derlen;
      halves_toder(sig->base + 1, 20, der, &derlen);
      std::size_t unused = 0;
      return pkey_op(ctx, false, nullptr, &unused, der, derlen);
    }
    default: return DST_R_UNSUPPORTEDALG;
  }
}

dst_context::~dst_context() {
  EVP_MD_CTX_free(md);
  EVP_MAC_CTX_free(mac);
}

// Frees the OpenSSL objects; the HMAC secret is wiped by dst_secret's own destructor. A thread's
// prepared slot may hold a further reference to pkey, in which case the object lives on until that
// slot is cleared.
dst_key::~dst_key() {
  EVP_PKEY_free(pkey);
  EVP_MAC_CTX_free(mactemplate);
}

// --- providers and engines ---

namespace {
qel::mutex provider_lock;
// The default provider, once loaded, is at index 0 and named ones follow. Both the rollback below
// and dst__openssl_unload count on that order.
std::vector<OSSL_PROVIDER *> providers;
#ifdef DST_HAVE_ENGINE
std::vector<ENGINE *> engines;
#endif
}  // namespace

qel_result_t dst__openssl_loadengine(const char *name) {
  qel::lock_guard g(provider_lock);
  const bool first = providers.empty();
  if (first) {
    // OpenSSL loads its default provider by itself only while no other has been loaded explicitly.
    // Loading a named one first would leave the ordinary algorithms without an implementation.
    OSSL_PROVIDER *def = OSSL_PROVIDER_load(nullptr, "default");
    if (def == nullptr) return toresult(DST_R_CRYPTOFAILURE);
    providers.push_back(def);
  }
  if (name == nullptr || *name == '\0') return QEL_R_SUCCESS;
  OSSL_PROVIDER *p = OSSL_PROVIDER_load(nullptr, name);
  if (p != nullptr) {
    providers.push_back(p);
    return QEL_R_SUCCESS;
  }
  ERR_clear_error();
#ifdef DST_HAVE_ENGINE
  ENGINE *e = ENGINE_by_id(name);
  if (e != nullptr) {
    if (ENGINE_init(e) == 1) {
      // Both the structural and the functional reference are kept while the engine is listed;
      // dst__openssl_unload gives them back.
      engines.push_back(e);
      return QEL_R_SUCCESS;
    }
    ENGINE_free(e);
  }
  ERR_clear_error();
#endif
  // The library did not start: nothing points into the default provider yet.
  if (first) {
    OSSL_PROVIDER_unload(providers[0]);
    providers.clear();
  }
  return DST_R_NOENGINE;
}

void dst__openssl_unload(void) {
  qel::lock_guard g(provider_lock);
#ifdef DST_HAVE_ENGINE
  // Each engine holds two references, so it is finished first and then freed, undoing ENGINE_init
  // and ENGINE_by_id in reverse order.
  for (ENGINE *e : engines) {
    ENGINE_finish(e);
    ENGINE_free(e);
  }
  engines.clear();
#endif
  // The default provider stays loaded: cached digests still point into it.
  for (std::size_t i = 1; i < providers.size(); i++) OSSL_PROVIDER_unload(providers[i]);
  // Keeping entry 0 also means that a later dst__openssl_loadengine finds the list filled and does
  // not load the default provider a second time.
  if (!providers.empty()) providers.resize(1);
}

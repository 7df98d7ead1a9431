// Key library against raw OpenSSL on the same data: RRSIG-sized signatures
// and verifications (RSASHA256-2048, ECDSAP256SHA256), TSIG sign+verify of a
// 512-byte message, and NSEC3 hashed names against the bare iterated hash.
#include <benchmark/benchmark.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/nsec3.h>
#include <dns/tsig.h>
#include <dst/dst.h>
#include <qel/buffer.h>
#include <qel/iterated_hash.h>
#include <qel/mem.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

namespace {

// Shared state of the library-side benchmarks. It has no destructor, so the context and the key
// library last until the process ends, as do the keys held in function statics. name points into
// fn, so an env must not be copied; E() hands out a reference.
struct env {
  qel_mem_t *mctx = nullptr;
  dns_fixedname_t fn;
  dns_name_t *name = nullptr;
  env() {
    (void)qel_mem_create(0, 0, &mctx);
    (void)dst_lib_init(mctx, nullptr, 0);
    name = dns_fixedname_initname(&fn);
    (void)dns_name_fromstring(name, "example.", 0, nullptr);
  }
};

env &E() {
  static env e;
  return e;
}

// The signed data of an RRSIG over three A records (header, owner, records).
std::vector<unsigned char> rrset_data() {
  // 27 filler bytes take the place of the RRSIG fields ahead of the signature: 18 bytes of fixed
  // fields and 9 for the wire form of example. The three records of 23 bytes bring the total to 96
  // bytes.
  std::vector<unsigned char> d(18 + 9, 0x11);
  for (int i = 0; i < 3; i++) {
    // Owner example., type A, class IN, TTL 0x0e10 = 3600, data length 4 and address 192.0.2.i,
    // all in wire form.
    const unsigned char rr[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4, 192, 0, 2,
                                (unsigned char)i};
    d.insert(d.end(), rr, rr + sizeof(rr));
  }
  return d;
}

// The caller owns the returned key and keeps it in a static. ECDSA callers pass 0 for bits because
// the algorithm already fixes the curve.
dst_key_t *makekey(unsigned int alg, unsigned int bits) {
  dst_key_t *key = nullptr;
  (void)dst_key_generate(E().name, alg, bits, 0, DNS_KEYOWNER_ZONE, 3, 1, E().mctx, &key);
  return key;
}

void lib_sign(benchmark::State &state, dst_key_t *key) {
  auto data = rrset_data();
  unsigned char sig[512];
  for (auto _ : state) {
    // A context gathers data for one signature, so a new one is needed per round. Its creation and
    // destruction are therefore part of the measured time, as they are in the raw version.
    dst_context_t *ctx = nullptr;
    (void)dst_context_create(key, E().mctx, &ctx);
    qel_region_t r{data.data(), (unsigned int)data.size()};
    (void)dst_context_adddata(ctx, &r);
    qel_buffer_t b;
    // Starting the buffer afresh puts each signature at the front of sig; without this they would
    // pile up behind one another until the 512 bytes ran out.
    qel_buffer_init(&b, sig, sizeof(sig));
    (void)dst_context_sign(ctx, &b);
    dst_context_destroy(&ctx);
    benchmark::DoNotOptimize(sig);
  }
}

void lib_verify(benchmark::State &state, dst_key_t *key) {
  auto data = rrset_data();
  unsigned char sig[512];
  qel_buffer_t b;
  qel_buffer_init(&b, sig, sizeof(sig));
  {
    // One signature is made ahead of the timed loop, over the same bytes that are verified later.
    // b stays in scope because its used length is the signature length handed to the verify call.
    dst_context_t *ctx = nullptr;
    (void)dst_context_create(key, E().mctx, &ctx);
    qel_region_t r{data.data(), (unsigned int)data.size()};
    (void)dst_context_adddata(ctx, &r);
    (void)dst_context_sign(ctx, &b);
    dst_context_destroy(&ctx);
  }
  for (auto _ : state) {
    dst_context_t *ctx = nullptr;
    (void)dst_context_create(key, E().mctx, &ctx);
    qel_region_t r{data.data(), (unsigned int)data.size()};
    (void)dst_context_adddata(ctx, &r);
    qel_region_t s{sig, qel_buffer_usedlength(&b)};
    // SkipWithError marks the run as failed but does not leave the loop body, so the context is
    // still destroyed below.
    if (dst_context_verify(ctx, &s) != QEL_R_SUCCESS) state.SkipWithError("verify failed");
    dst_context_destroy(&ctx);
  }
}

// The same operations straight on EVP (DER signatures for ECDSA, no conversion).
EVP_PKEY *rawkey(const char *type, unsigned int bits) {
  // Any type other than "RSA" gets the P-256 group, and bits is then ignored. The generated key
  // outlives the generation context and belongs to the caller.
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY_keygen_init(ctx);
  if (std::strcmp(type, "RSA") == 0) {
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, (int)bits);
  } else {
    // The parameter constructor takes a non-const pointer and stores it without copying the text,
    // so the group name lives in a local array until the parameters have been set. Size 0 makes it
    // use the string's length.
    char group[] = "P-256";
    OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0), OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX_set_params(ctx, p);
  }
  EVP_PKEY *pk = nullptr;
  EVP_PKEY_keygen(ctx, &pk);
  EVP_PKEY_CTX_free(ctx);
  return pk;
}

void raw_sign(benchmark::State &state, EVP_PKEY *pk) {
  auto data = rrset_data();
  unsigned char sig[512];
  for (auto _ : state) {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pk);
    // EVP_DigestSign reads len as the room available and writes back the signature's length. It
    // must be reset per round: DER signatures for ECDSA vary in length, and a short one would
    // leave too little room for the next.
    size_t len = sizeof(sig);
    EVP_DigestSign(md, sig, &len, data.data(), data.size());
    EVP_MD_CTX_free(md);
    benchmark::DoNotOptimize(sig);
  }
}

void raw_verify(benchmark::State &state, EVP_PKEY *pk) {
  auto data = rrset_data();
  unsigned char sig[512];
  size_t len = sizeof(sig);
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pk);
  EVP_DigestSign(md, sig, &len, data.data(), data.size());
  EVP_MD_CTX_free(md);
  for (auto _ : state) {
    md = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pk);
    // Only 1 means a good signature. A mismatch gives 0 and other errors may be negative, so a
    // plain truth test would accept some failures.
    if (EVP_DigestVerify(md, sig, len, data.data(), data.size()) != 1) state.SkipWithError("verify failed");
    EVP_MD_CTX_free(md);
  }
}

void BM_rsasha256_2048_sign(benchmark::State &s) {
  // The benchmark library may call this function several times while it looks for an iteration
  // count. The static makes key generation happen once, before the timed loop.
  static dst_key_t *k = makekey(DST_ALG_RSASHA256, 2048);
  lib_sign(s, k);
}
void BM_rsasha256_2048_sign_rawevp(benchmark::State &s) {
  static EVP_PKEY *k = rawkey("RSA", 2048);
  raw_sign(s, k);
}
void BM_rsasha256_2048_verify(benchmark::State &s) {
  static dst_key_t *k = makekey(DST_ALG_RSASHA256, 2048);
  lib_verify(s, k);
}
void BM_rsasha256_2048_verify_rawevp(benchmark::State &s) {
  static EVP_PKEY *k = rawkey("RSA", 2048);
  raw_verify(s, k);
}
void BM_ecdsap256_sign(benchmark::State &s) {
  static dst_key_t *k = makekey(DST_ALG_ECDSA256, 0);
  lib_sign(s, k);
}
void BM_ecdsap256_sign_rawevp(benchmark::State &s) {
  static EVP_PKEY *k = rawkey("EC", 0);
  raw_sign(s, k);
}
void BM_ecdsap256_verify(benchmark::State &s) {
  static dst_key_t *k = makekey(DST_ALG_ECDSA256, 0);
  lib_verify(s, k);
}
void BM_ecdsap256_verify_rawevp(benchmark::State &s) {
  static EVP_PKEY *k = rawkey("EC", 0);
  raw_verify(s, k);
}

// TSIG: sign and verify one 512-byte message.
void BM_tsig_sign_verify_512(benchmark::State &state) {
  static const unsigned char secret[32] = {1, 2, 3};
  // Created once and kept until exit. The lambda lets a create call with an output argument
  // initialise a static.
  static dns_tsigkey_t *key = [] {
    dns_tsigkey_t *k = nullptr;
    (void)dns_tsigkey_create(E().name, dns_tsig_hmacsha256_name, secret, 32, false, nullptr, 0, 0, E().mctx, nullptr,
                             &k);
    return k;
  }();
  std::vector<unsigned char> msg(512, 0x5a);
  qel_region_t m{msg.data(), 512};
  for (auto _ : state) {
    dns_tsig_record rec;
    (void)dns_tsig_signwire(key, &m, nullptr, false, 0, 1700000000, &rec);
    std::uint16_t te;
    // Verification gets the time, fudge and signature that signing just stored in rec. Both calls
    // are given 1700000000 as the current time, so the clock difference is zero and the run does
    // not depend on the real date.
    if (dns_tsig_verifywire(key, &m, nullptr, false, false, rec.timesigned, rec.fudge, 0, rec.signature, rec.siglen,
                            nullptr, 0, 1700000000, nullptr, &te) != QEL_R_SUCCESS)
      state.SkipWithError("verify failed");
  }
}

// Raw HMAC over the same bytes plus the TSIG variables' size, twice.
void BM_tsig_sign_verify_512_rawhmac(benchmark::State &state) {
  static const unsigned char secret[32] = {1, 2, 3};
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  char digest[] = "SHA256";
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  // 512 message bytes and 40 for the TSIG variables, 552 in all per HMAC.
  std::vector<unsigned char> msg(512 + 40, 0x5a);
  unsigned char out[64], out2[64];
  for (auto _ : state) {
    // The first pass stands for signing and the second for the recomputation done when verifying.
    // The compare after the loop covers 32 bytes, the length of an HMAC-SHA256, although the
    // arrays have room for 64.
    for (unsigned char *o : {out, out2}) {
      EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
      EVP_MAC_init(ctx, secret, sizeof(secret), p);
      EVP_MAC_update(ctx, msg.data(), msg.size());
      size_t len = 0;
      EVP_MAC_final(ctx, o, &len, 64);
      EVP_MAC_CTX_free(ctx);
    }
    if (std::memcmp(out, out2, 32) != 0) state.SkipWithError("mismatch");
  }
  EVP_MAC_free(mac);
}

void BM_nsec3_hashname(benchmark::State &state) {
  dns_fixedname_t nfn;
  dns_name_t *n = dns_fixedname_initname(&nfn);
  (void)dns_name_fromstring(n, "www.example.", 0, nullptr);
  const unsigned char salt[] = {0xaa, 0xbb, 0xcc, 0xdd};
  for (auto _ : state) {
    dns_fixedname_t out;
    (void)dns_nsec3_hashname(&out, nullptr, nullptr, n, E().name, 1, 10, salt, 4);
    benchmark::DoNotOptimize(out);
  }
}

void BM_nsec3_hashname_rawiteratedhash(benchmark::State &state) {
  // The literal is split because a hex escape runs on through every hex digit: the e of example
  // would otherwise join \x07. sizeof gives 13, since the closing NUL is counted and serves as the
  // root label.
  const unsigned char wire[] = "\x03www\x07" "example";
  const unsigned char salt[] = {0xaa, 0xbb, 0xcc, 0xdd};
  // Hash algorithm 1 is SHA-1, whose digest is 20 bytes long.
  unsigned char out[20];
  for (auto _ : state) {
    qel_iterated_hash(out, 1, 10, salt, 4, wire, sizeof(wire));
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

BENCHMARK(BM_rsasha256_2048_sign);
BENCHMARK(BM_rsasha256_2048_sign_rawevp);
BENCHMARK(BM_rsasha256_2048_verify);
BENCHMARK(BM_rsasha256_2048_verify_rawevp);
BENCHMARK(BM_ecdsap256_sign);
BENCHMARK(BM_ecdsap256_sign_rawevp);
BENCHMARK(BM_ecdsap256_verify);
BENCHMARK(BM_ecdsap256_verify_rawevp);
BENCHMARK(BM_tsig_sign_verify_512);
BENCHMARK(BM_tsig_sign_verify_512_rawhmac);
BENCHMARK(BM_nsec3_hashname);
BENCHMARK(BM_nsec3_hashname_rawiteratedhash);
BENCHMARK_MAIN();

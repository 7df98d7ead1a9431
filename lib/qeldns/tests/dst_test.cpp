// Key library: generation, DNS forms, tags, key files, signatures and MACs.
#include <gtest/gtest.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <dst/gssapi.h>
#include <dst/result.h>
#include <qel/base64.h>
#include <qel/buffer.h>
#include <qel/hex.h>
#include <qel/mem.h>

#include "../src/dst_internal.h"

#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Holds what the tests share: a memory context, the library started on it, a private directory for
// key files, and helpers that turn keys, names and signatures into plain vectors and back. Tests
// free their keys and contexts before TearDown, which removes the directory, then ends the
// library, then destroys the context the library was started with.
class Dst : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), QEL_R_SUCCESS);
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/dsttest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    dst_lib_destroy();
    qel_mem_destroy(&mctx);
  }
  // The name lives in a heap block owned by the fixture, so the pointer stays valid for the rest
  // of the test. Growth of the vector moves the owning pointers, not the names themselves.
  dns_name_t *name(const char *text) {
    names.emplace_back(new dns_fixedname_t);
    dns_name_t *n = dns_fixedname_initname(names.back().get());
    EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), QEL_R_SUCCESS);
    return n;
  }
  // Gives the key's DNS record data, cut to the length written, so two keys can be compared with
  // ==.
  std::vector<unsigned char> todns(const dst_key_t *key) {
    std::vector<unsigned char> v(4096);
    qel_buffer_t b;
    qel_buffer_init(&b, v.data(), (unsigned int)v.size());
    EXPECT_EQ(dst_key_todns(key, &b), QEL_R_SUCCESS);
    v.resize(qel_buffer_usedlength(&b));
    return v;
  }
  // The buffer starts out empty over the bytes; qel_buffer_add marks them as present, and without
  // it there would be nothing to parse. The vector is taken by value because the buffer needs
  // writable storage. Callers free the key, and on an expected failure get whatever the call left
  // in the null pointer.
  dst_key_t *fromdns(const char *owner, std::vector<unsigned char> data, qel_result_t expect = QEL_R_SUCCESS) {
    qel_buffer_t b;
    qel_buffer_init(&b, data.data(), (unsigned int)data.size());
    qel_buffer_add(&b, (unsigned int)data.size());
    dst_key_t *key = nullptr;
    EXPECT_EQ(dst_key_fromdns(name(owner), 1, &b, mctx, &key), expect);
    return key;
  }
  // Signs through a context of its own: create, add data, sign, destroy. If no context can be made
  // the failure is recorded and an empty signature returned, so the caller's comparison fails too
  // instead of crashing.
  std::vector<unsigned char> sign(dst_key_t *key, const std::string &data) {
    dst_context_t *ctx = nullptr;
    EXPECT_EQ(dst_context_create(key, mctx, &ctx), QEL_R_SUCCESS);
    if (ctx == nullptr) return {};
    qel_region_t r{(unsigned char *)data.data(), (unsigned int)data.size()};
    EXPECT_EQ(dst_context_adddata(ctx, &r), QEL_R_SUCCESS);
    std::vector<unsigned char> sig(1024);
    qel_buffer_t b;
    qel_buffer_init(&b, sig.data(), (unsigned int)sig.size());
    EXPECT_EQ(dst_context_sign(ctx, &b), QEL_R_SUCCESS);
    sig.resize(qel_buffer_usedlength(&b));
    dst_context_destroy(&ctx);
    return sig;
  }
  // Returns the result instead of checking it, as callers expect failures as well; a refused
  // context is reported the same way. maxbits caps the RSA public exponent, and 0 sets no cap. The
  // signature is a copy, so callers may alter theirs between calls.
  qel_result_t verify(dst_key_t *key, const std::string &data, std::vector<unsigned char> sig,
                      unsigned int maxbits = 0) {
    dst_context_t *ctx = nullptr;
    qel_result_t r = dst_context_create(key, mctx, &ctx);
    if (r != QEL_R_SUCCESS) return r;
    qel_region_t d{(unsigned char *)data.data(), (unsigned int)data.size()};
    EXPECT_EQ(dst_context_adddata(ctx, &d), QEL_R_SUCCESS);
    qel_region_t s{sig.data(), (unsigned int)sig.size()};
    r = dst_context_verify2(ctx, maxbits, &s);
    dst_context_destroy(&ctx);
    return r;
  }
  static std::vector<unsigned char> b64(const char *text) {
    std::vector<unsigned char> v(2048);
    qel_buffer_t b;
    qel_buffer_init(&b, v.data(), (unsigned int)v.size());
    EXPECT_EQ(qel_base64_decodestring(text, &b), QEL_R_SUCCESS);
    v.resize(qel_buffer_usedlength(&b));
    return v;
  }
  static std::vector<unsigned char> hex(const char *text) {
    std::vector<unsigned char> v(2048);
    qel_buffer_t b;
    qel_buffer_init(&b, v.data(), (unsigned int)v.size());
    EXPECT_EQ(qel_hex_decodestring(text, &b), QEL_R_SUCCESS);
    v.resize(qel_buffer_usedlength(&b));
    return v;
  }
  // Puts the four-byte DNSKEY header before the key data, flags high byte first: 257, 3, 13 become
  // 01 01 03 0d.
  static std::vector<unsigned char> rdata(unsigned int flags, unsigned int proto, unsigned int alg,
                                          const std::vector<unsigned char> &key) {
    std::vector<unsigned char> v = {(unsigned char)(flags >> 8), (unsigned char)flags, (unsigned char)proto,
                                    (unsigned char)alg};
    v.insert(v.end(), key.begin(), key.end());
    return v;
  }
  // A file that cannot be opened reads as an empty string, not as an error.
  std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Replaces the whole file. The stream closes on return, so the library sees the full text in the
  // next call.
  void spew(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
  }
  // Relies on the NUL that dst_key_buildfilename puts after the name, since the buffer is returned
  // as a C string. The result includes the directory; type 0 gives the base name without a suffix.
  std::string filename(const dst_key_t *key, int type) {
    char buf[1024];
    qel_buffer_t b;
    qel_buffer_init(&b, buf, sizeof(buf));
    EXPECT_EQ(dst_key_buildfilename(key, type, dir.c_str(), &b), QEL_R_SUCCESS);
    return buf;
  }

  qel_mem_t *mctx = nullptr;
  std::string dir;
  std::vector<std::unique_ptr<dns_fixedname_t>> names;
};

// RFC 6605 section 6.1: the P-256 key of example.net and its RRSIG over www A.
constexpr const char *rfc6605_pub =
    "GojIhhXUN/u4v54ZQqGSnyhWJwaubCvTmeexv7bR6edbkrSqQpF64cYbcB7wNcP+e+MAnLr+Wi9xMWyQLc8NAA==";
// Goes as it stands into the PrivateKey line of a hand-written key file.
constexpr const char *rfc6605_priv = "GU6SnQ/Ou+xC5RumuIUIuJZteXT2z0O/ok1s38Et6mQ=";

// signs is false for Diffie-Hellman, whose keys agree on a shared secret and make no signatures.
struct algcase {
  unsigned int alg;
  unsigned int bits;
  bool signs;
};

// The ECDSA rows ask for 0 and for 0xffffffff bits: the curve fixes the size, so the request must
// be ignored and the sizes come back as 256 and 384.
const algcase algcases[] = {
    {DST_ALG_RSAMD5, 1024, true},       {DST_ALG_RSASHA1, 1024, true},     {DST_ALG_NSEC3RSASHA1, 1024, true},
    {DST_ALG_RSASHA256, 1024, true},    {DST_ALG_RSASHA512, 1024, true},   {DST_ALG_DSA, 512, true},
    {DST_ALG_NSEC3DSA, 768, true},      {DST_ALG_ECDSA256, 0, true},       {DST_ALG_ECDSA384, 0xffffffffu, true},
    {DST_ALG_DH, 768, false},           {DST_ALG_HMACMD5, 128, true},      {DST_ALG_HMACSHA1, 160, true},
    {DST_ALG_HMACSHA224, 224, true},    {DST_ALG_HMACSHA256, 256, true},   {DST_ALG_HMACSHA384, 384, true},
    {DST_ALG_HMACSHA512, 512, true},
};

TEST_F(Dst, EveryAlgorithmGeneratesRoundTripsAndSigns) {
  for (const auto &c : algcases) {
    SCOPED_TRACE(dst_algorithm_totext(c.alg));
    // Rests on the HMAC numbers lying above those of the other algorithms in the table.
    bool hmac = c.alg >= DST_ALG_HMACMD5;
    unsigned int flags = hmac || c.alg == DST_ALG_DH ? DNS_KEYOWNER_ENTITY : DNS_KEYOWNER_ZONE;
    int progress = 0;
    // The progress callback is a lambda without captures, so that it can be passed as a plain
    // function. A static pointer is how it reaches the counter, and it is aimed anew in each pass
    // because the counter is local to the loop.
    static int *progressp;
    progressp = &progress;
    dst_key_t *key = nullptr;
    ASSERT_EQ(dst_key_generate2(name("example."), c.alg, c.bits, 0, flags, 3, 1, mctx, &key,
                                [](int) { (*progressp)++; }),
              QEL_R_SUCCESS);
    EXPECT_TRUE(dst_key_isprivate(key));
    if (c.alg == DST_ALG_ECDSA384) EXPECT_EQ(dst_key_size(key), 384u);
    else if (c.alg == DST_ALG_ECDSA256) EXPECT_EQ(dst_key_size(key), 256u);
    else EXPECT_EQ(dst_key_size(key), c.bits);
    EXPECT_EQ(dst_key_iszonekey(key), !hmac && c.alg != DST_ALG_DH);

    // DNS form: the same data and tag come back.
    auto wire = todns(key);
    qel_region_t wr{wire.data(), (unsigned int)wire.size()};
    // The tag computed from the raw record data has to agree with the one the key object carries.
    EXPECT_EQ(dst_region_computeid(&wr, c.alg), dst_key_id(key));
    dst_key_t *pub = fromdns("example.", wire);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(dst_key_id(pub), dst_key_id(key));
    EXPECT_EQ(todns(pub), wire);
    EXPECT_TRUE(dst_key_pubcompare(key, pub, false));
    EXPECT_EQ(dst_key_isprivate(pub), hmac);  // an HMAC key's data is its secret

    // Files: public only, then the pair.
    ASSERT_EQ(dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE | (hmac ? DST_TYPE_KEY : 0), dir.c_str()),
              QEL_R_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(filename(key, DST_TYPE_PRIVATE).c_str(), &st), 0);
    // The private file is for its owner alone. The mode is checked exactly, so a wider one fails.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(filename(key, DST_TYPE_PUBLIC).c_str(), &st), 0);
    // An HMAC key's public file holds the secret itself, so it gets the private file's mode; other
    // public files may be read by everyone.
    EXPECT_EQ(st.st_mode & 0777, hmac ? 0600u : 0644u);
    dst_key_t *pubfile = nullptr, *pair = nullptr;
    ASSERT_EQ(dst_key_fromfile(name("example."), dst_key_id(key), c.alg, DST_TYPE_PUBLIC, dir.c_str(), mctx,
                               &pubfile),
              QEL_R_SUCCESS);
    EXPECT_EQ(todns(pubfile), wire);
    ASSERT_EQ(dst_key_fromfile(name("example."), dst_key_id(key), c.alg, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE,
                               dir.c_str(), mctx, &pair),
              QEL_R_SUCCESS);
    EXPECT_TRUE(dst_key_isprivate(pair));
    // Compares the private parts too, unlike the check against the DNS form, where one side may
    // have none.
    EXPECT_TRUE(dst_key_compare(pair, key));

    if (c.signs) {
      // Signed by the loaded pair, checked with the public key from DNS data.
      auto sig = sign(pair, "some data to sign");
      // The announced size must be exact and not just an upper bound, so short signature numbers
      // have to be padded.
      unsigned int n = 0;
      ASSERT_EQ(dst_key_sigsize(key, &n), QEL_R_SUCCESS);
      EXPECT_EQ(sig.size(), n);
      EXPECT_EQ(verify(pub, "some data to sign", sig), QEL_R_SUCCESS);
      EXPECT_EQ(verify(pub, "some data to sigN", sig), DST_R_VERIFYFAILURE);
      // One bit is flipped in the middle. For DSA that is byte 20 of 41, the last byte of r, so
      // the leading T byte stays valid and the failure comes from the signature value.
      sig[sig.size() / 2] ^= 1;
      EXPECT_EQ(verify(pub, "some data to sign", sig), DST_R_VERIFYFAILURE);
    }
    // Progress is demanded of RSA and DSA, whose generation searches for primes. ECDSA and HMAC
    // keys need no such search, and the Diffie-Hellman key uses a well-known group.
    if (!hmac && c.alg != DST_ALG_ECDSA256 && c.alg != DST_ALG_ECDSA384 && c.alg != DST_ALG_DH) {
      EXPECT_GT(progress, 0);
    }
    dst_key_free(&key);
    dst_key_free(&pub);
    dst_key_free(&pubfile);
    dst_key_free(&pair);
  }
}

// One-shot signing and verifying run on one context per thread, started
// again for each call: taken in turn by keys of different digests and kinds,
// each call must agree with a context of its own, and threads signing with
// one key at once must not disturb each other.
TEST_F(Dst, OneShotAgreesWithContextsAcrossKeysAndThreads) {
  // Neighbours differ in digest, in kind of key, or in both, so the shared context has to be set
  // up afresh at each step. The first entry, an ECDSA P-256 key, is also the one used for the
  // public key and thread checks further down.
  struct {
    unsigned int alg, bits;
  } cases[] = {{DST_ALG_ECDSA256, 0}, {DST_ALG_RSASHA512, 1024}, {DST_ALG_HMACSHA256, 256},
               {DST_ALG_ECDSA384, 0}, {DST_ALG_RSASHA1, 1024},   {DST_ALG_DSA, 512}};
  std::vector<dst_key_t *> keys;
  for (const auto &c : cases) {
    dst_key_t *key = nullptr;
    unsigned int flags = c.alg >= DST_ALG_HMACMD5 ? DNS_KEYOWNER_ENTITY : DNS_KEYOWNER_ZONE;
    ASSERT_EQ(dst_key_generate(name("example."), c.alg, c.bits, 0, flags, 3, 1, mctx, &key), QEL_R_SUCCESS);
    keys.push_back(key);
  }
  // expect lets the same helper cover refusals. In those cases the returned bytes mean nothing and
  // the callers drop them.
  auto oneshot_sign = [](const dst_key_t *key, const std::string &data, qel_result_t expect = QEL_R_SUCCESS) {
    std::vector<unsigned char> sig(1024);
    qel_buffer_t b;
    qel_buffer_init(&b, sig.data(), (unsigned int)sig.size());
    qel_region_t r{(unsigned char *)data.data(), (unsigned int)data.size()};
    EXPECT_EQ(dst_key_signdata(key, &r, &b), expect);
    sig.resize(qel_buffer_usedlength(&b));
    return sig;
  };
  auto oneshot_verify = [](const dst_key_t *key, const std::string &data, std::vector<unsigned char> sig) {
    qel_region_t d{(unsigned char *)data.data(), (unsigned int)data.size()};
    qel_region_t s{sig.data(), (unsigned int)sig.size()};
    return dst_key_verifydata(key, 0, &d, &s);
  };
  // Twice round, so that every key follows a key of another digest.
  for (int round = 0; round < 2; round++) {
    for (std::size_t i = 0; i < keys.size(); i++) {
      SCOPED_TRACE(dst_algorithm_totext(cases[i].alg));
      // The data differs for each key and round, so digest state left over from an earlier call
      // would give a signature that fails.
      std::string data = "datum " + std::to_string(i) + " of round " + std::to_string(round);
      auto sig = oneshot_sign(keys[i], data);
      unsigned int n = 0;
      ASSERT_EQ(dst_key_sigsize(keys[i], &n), QEL_R_SUCCESS);
      EXPECT_EQ(sig.size(), n);
      // Crosses the two paths: a one-shot signature is checked by a context here, and a context's
      // signature by the one-shot call below.
      EXPECT_EQ(verify(keys[i], data, sig), QEL_R_SUCCESS);
      EXPECT_EQ(oneshot_verify(keys[i], data, sig), QEL_R_SUCCESS);
      EXPECT_EQ(oneshot_verify(keys[i], data + ".", sig), DST_R_VERIFYFAILURE);
      EXPECT_EQ(oneshot_verify(keys[i], data, sign(keys[i], data)), QEL_R_SUCCESS);
      // A MAC depends on nothing but key and data, so both paths must give the same bytes. DSA and
      // ECDSA signatures may differ from one call to the next and can be compared only by
      // verifying them.
      if (cases[i].alg == DST_ALG_HMACSHA256) EXPECT_EQ(sig, sign(keys[i], data));
    }
  }

  // A public key cannot sign; a null key takes no part.
  dst_key_t *pub = fromdns("example.", todns(keys[0]));
  ASSERT_NE(pub, nullptr);
  oneshot_sign(pub, "data", DST_R_NOTPRIVATEKEY);
  EXPECT_EQ(oneshot_verify(pub, "data", oneshot_sign(keys[0], "data")), QEL_R_SUCCESS);
  // 0xC000 sets both top flag bits, which in a KEY record says that no key follows; the data after
  // the header is therefore empty.
  dst_key_t *null = fromdns("null.", rdata(0xC000, 3, 13, {}));
  ASSERT_NE(null, nullptr);
  oneshot_sign(null, "data", DST_R_NULLKEY);
  dst_key_free(&null);

  // Threads signing with one key side by side, each checking its own.
  std::vector<std::thread> threads;
  // Threads count their successes here, and the main thread makes the one assertion: 4 threads of
  // 50 signatures give 200.
  std::atomic<int> good{0};
  for (int t = 0; t < 4; t++) {
    // t is copied because the loop goes on changing it. The rest is taken by reference, which
    // holds because the threads are joined before the keys are freed.
    threads.emplace_back([&, t] {
      for (int j = 0; j < 50; j++) {
        std::string data = "thread " + std::to_string(t) + " datum " + std::to_string(j);
        if (oneshot_verify(pub, data, oneshot_sign(keys[0], data)) == QEL_R_SUCCESS) good++;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(good.load(), 200);
  dst_key_free(&pub);
  for (dst_key_t *key : keys) dst_key_free(&key);
}

TEST_F(Dst, Rfc6605KeyFileAndSignature) {
  // The RFC's key as our own key files: the tag and DS-relevant data match,
  // and the RFC's signature verifies over the RRSIG data it covers.
  auto wire = rdata(257, 3, 13, b64(rfc6605_pub));
  dst_key_t *pub = fromdns("example.net.", wire);
  ASSERT_NE(pub, nullptr);
  // This tag appears again as the 55648 in the file names below and as d960 in the RRSIG data.
  EXPECT_EQ(dst_key_id(pub), 55648);
  char fmt[DST_KEY_FORMATSIZE];
  dst_key_format(pub, fmt, sizeof(fmt));
  EXPECT_STREQ(fmt, "example.net./ECDSAP256SHA256/55648");
  ASSERT_EQ(dst_key_tofile(pub, DST_TYPE_PUBLIC, dir.c_str()), QEL_R_SUCCESS);
  // The private file is written by hand next to the public one the library has just made. It is in
  // format 1.2 and carries no times, hence the missing creation time below.
  spew(dir + "/Kexample.net.+013+55648.private",
       std::string("Private-key-format: v1.2\nAlgorithm: 13 (ECDSAP256SHA256)\nPrivateKey: ") + rfc6605_priv + "\n");
  dst_key_t *pair = nullptr;
  // Naming the .private file is enough to load both halves, since the suffix is dropped and each
  // file's own put in its place.
  ASSERT_EQ(dst_key_fromtarnsrvfile("Kexample.net.+013+55648.private", dir.c_str(),
                                    DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx, &pair),
            QEL_R_SUCCESS);
  int major, minor;
  ASSERT_EQ(dst_key_getprivateformat(pair, &major, &minor), QEL_R_SUCCESS);
  EXPECT_EQ(major * 10 + minor, 12);
  std::uint32_t t;
  EXPECT_EQ(dst_key_gettime(pair, DST_TIME_CREATED, &t), QEL_R_NOTFOUND);

  // RRSIG rdata without the signature, then www.example.net. A 192.0.2.1 in canonical form.
  std::string data;
  auto add = [&](std::vector<unsigned char> v) { data.append(v.begin(), v.end()); };
  // In order: type covered 1 (A), algorithm 0d = 13, 3 labels, original TTL 0xe10 = 3600,
  // expiration, inception, and key tag 0xd960 = 55648. The signature covers these fields, so a
  // change to one of them breaks it.
  add(hex("0001 0d 03 00000e10 4c88b137 4c63c737 d960"));
  // The signer's name in wire form: each label behind its length, 7 "example" and 3 "net", ended
  // by a zero byte.
  add(hex("076578616d706c65036e657400"));
  // The signed record: owner name, type 1, class 1, TTL 3600, data length 4, and c0000201, which
  // is 192.0.2.1.
  add(hex("03777777076578616d706c65036e657400 0001 0001 00000e10 0004 c0000201"));
  auto rfcsig = b64("qx6wLYqmh+l9oCKTN6qIc+bw6ya+KJ8oMz0YP107epXAyGmt+3SNruPFKG7tZoLBLlUzGGus7ZwmwWep666VCw==");
  EXPECT_EQ(verify(pub, data, rfcsig), QEL_R_SUCCESS);
  // Our own signature with the RFC's private key verifies under its public key.
  EXPECT_EQ(verify(pub, data, sign(pair, data)), QEL_R_SUCCESS);
  // Wrong lengths are failures, never reads past the data.
  rfcsig.pop_back();
  // A P-256 signature is two halves of 32 bytes, so the 63 left here are refused.
  EXPECT_EQ(verify(pub, data, rfcsig), DST_R_VERIFYFAILURE);
  dst_key_free(&pub);
  dst_key_free(&pair);
}

// Halves with leading zero bytes (shorter integers in OpenSSL's DER) and
// with the top bit set (a zero byte ahead in DER) convert both ways: each
// signature verifies under our key and under OpenSSL's own check of the
// DER it makes from the halves; a DSA signature is checked the same way.
TEST_F(Dst, SignatureHalvesOfEveryShape) {
  // half is the fixed width of r and of s in the DNS form, and a whole signature takes skip + 2 *
  // half bytes: 64 for P-256, 96 for P-384 and 41 for DSA.
  struct shapecase {
    unsigned int alg, bits, half, skip;  // skip: the bytes before r (DSA's T)
  };
  for (const shapecase &c : {shapecase{DST_ALG_ECDSA256, 0, 32, 0}, shapecase{DST_ALG_ECDSA384, 0, 48, 0},
                             shapecase{DST_ALG_NSEC3DSA, 768, 20, 1}}) {
    SCOPED_TRACE(dst_algorithm_totext(c.alg));
    dst_key_t *key = nullptr;
    ASSERT_EQ(dst_key_generate(name("example."), c.alg, c.bits, 0, DNS_KEYOWNER_ZONE, 3, 1, mctx, &key),
              QEL_R_SUCCESS);
    // OpenSSL's own check needs the digest named, and it must be the one the algorithm signs with.
    const EVP_MD *md = EVP_get_digestbyname(c.alg == DST_ALG_ECDSA384 ? "SHA384"
                                            : c.alg == DST_ALG_ECDSA256 ? "SHA256"
                                                                        : "SHA1");
    // Signing goes on until each shape has been seen. An ECDSA half starts with a zero byte about
    // once in 256, so 20000 tries leave ample room; running out fails the check after the loop.
    bool zero_r = false, zero_s = false, high_r = false;
    for (int i = 0; i < 20000 && !(zero_r && zero_s && high_r); i++) {
      std::string data = "data " + std::to_string(i);
      auto sig = sign(key, data);
      ASSERT_EQ(sig.size(), c.skip + 2 * c.half);
      const unsigned char *r = sig.data() + c.skip, *sh = r + c.half;
      // Takes up a signature only if it shows a shape not yet seen. Each one sets at least one
      // flag, so the costly double check runs at most three times for a key.
      bool interesting = (r[0] == 0 && !zero_r) || (sh[0] == 0 && !zero_s) || (r[0] >= 0x80 && !high_r);
      if (!interesting) continue;
      zero_r |= r[0] == 0;
      zero_s |= sh[0] == 0;
      high_r |= r[0] >= 0x80;
      EXPECT_EQ(verify(key, data, sig), QEL_R_SUCCESS);
      ECDSA_SIG *es = ECDSA_SIG_new();
      // ECDSA_SIG_set0 takes over both numbers, so freeing the ECDSA_SIG frees them as well. DSA
      // signatures have the same DER form, a sequence of two integers, which is why this type
      // serves them too.
      ASSERT_EQ(ECDSA_SIG_set0(es, BN_bin2bn(r, (int)c.half, nullptr), BN_bin2bn(sh, (int)c.half, nullptr)), 1);
      // i2d_ECDSA_SIG moves p past what it wrote, so der keeps the start. The longest case, P-384
      // with a zero byte ahead of both halves, takes 104 bytes.
      unsigned char der[256], *p = der;
      int derlen = i2d_ECDSA_SIG(es, &p);
      ECDSA_SIG_free(es);
      EVP_MD_CTX *mdctx = EVP_MD_CTX_new();
      ASSERT_EQ(EVP_DigestVerifyInit(mdctx, nullptr, md, nullptr, key->pkey), 1);
      EXPECT_EQ(EVP_DigestVerify(mdctx, der, (std::size_t)derlen, (const unsigned char *)data.data(), data.size()),
                1);
      EVP_MD_CTX_free(mdctx);
    }
    EXPECT_TRUE(zero_r && zero_s && high_r);
    dst_key_free(&key);
  }
}

TEST_F(Dst, KeyTags) {
  // RFC 4034 section 5.4: dskey.example.com. has tag 60485 (RSASHA1).
  auto wire = rdata(256, 3, 5,
                    b64("AQOeiiR0GOMYkDshWoSKz9XzfwJr1AYtsmx3TGkJaNXVbfi/2pHm822aJ5iI9BMzNXxeYCmZDRD99WYwYqUSdjMmmAph"
                        "XdvxegXd/M5+X7OrzKBaMbCVdFLUUh6DhweJBjEVv5f2wwjM9XzcnOf+EPbtG9DMBmADjFDc2w/rljwvFw=="));
  dst_key_t *key = fromdns("dskey.example.com.", wire);
  ASSERT_NE(key, nullptr);
  // The tag is a sum over the record data, header included, so flags, protocol and algorithm must
  // be right as well as the key.
  EXPECT_EQ(dst_key_id(key), 60485);
  EXPECT_EQ(dst_key_size(key), 1024u);
  // REVOKE changes the tag, and setflags recomputes it.
  dns_keytag_t rid = dst_key_rid(key);
  // dst_key_rid foretells the tag the key will have once revoked, while the key itself is still
  // unchanged.
  EXPECT_NE(rid, 60485);
  dst_key_setflags(key, 256 | DNS_KEYFLAG_REVOKE);
  EXPECT_EQ(dst_key_id(key), rid);
  // Clearing the bit has to bring the old tag back, so nothing from the revoked state may linger.
  dst_key_setflags(key, 256);
  EXPECT_EQ(dst_key_id(key), 60485);
  dst_key_free(&key);

  // RSAMD5 (App. B.1): bytes 3 and 2 from the end of the modulus; flags play no part.
  std::vector<unsigned char> md5 = rdata(256, 3, 1, {1, 3, 0xc1, 0x11, 0x22, 0x33, 0x44, 0x55});
  qel_region_t r{md5.data(), (unsigned int)md5.size()};
  // The data ends in 33 44 55: the last byte is left out and the two before it make 0x3344.
  EXPECT_EQ(dst_region_computeid(&r, 1), 0x3344);
  // With no flags in the sum, the revoked tag equals the plain one.
  EXPECT_EQ(dst_region_computerid(&r, 1), 0x3344);
  // Three bytes are shorter than the four-byte header, so the tag is 0 and nothing past the end is
  // read.
  unsigned char tiny[3] = {1, 2, 3};
  qel_region_t t{tiny, 3};
  EXPECT_EQ(dst_region_computeid(&t, 8), 0);
}

TEST_F(Dst, HmacVectors) {
  // RFC 2202 / RFC 4231 test case 2: key "Jefe".
  struct {
    unsigned int alg;
    const char *mac;
  } cases[] = {
      {DST_ALG_HMACMD5, "750c783e6ab0b503eaa86e310a5db738"},
      {DST_ALG_HMACSHA1, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {DST_ALG_HMACSHA224, "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
      {DST_ALG_HMACSHA256, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {DST_ALG_HMACSHA384,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
      {DST_ALG_HMACSHA512,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b"
       "4b636e070a38bce737"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.alg);
    std::vector<unsigned char> secret = {'J', 'e', 'f', 'e'};
    qel_buffer_t b;
    // Sets up an empty buffer over the secret; the add that follows makes its four bytes readable.
    qel_buffer_init(&b, secret.data(), 4);
    qel_buffer_add(&b, 4);
    dst_key_t *key = nullptr;
    ASSERT_EQ(dst_key_frombuffer(name("jefe."), c.alg, DNS_KEYOWNER_ENTITY, 3, 1, &b, mctx, &key), QEL_R_SUCCESS);
    auto mac = sign(key, "what do ya want for nothing?");
    EXPECT_EQ(mac, hex(c.mac));
    // A truncated MAC is compared on its own length.
    mac.resize(10);
    EXPECT_EQ(verify(key, "what do ya want for nothing?", mac), QEL_R_SUCCESS);
    // An empty MAC must fail. Compared on its own length alone, nothing would equal nothing and
    // any message would pass.
    mac.clear();
    EXPECT_EQ(verify(key, "what do ya want for nothing?", mac), DST_R_VERIFYFAILURE);
    unsigned char secretbuf[64];
    qel_buffer_t out;
    // Room for 3 bytes against a 4-byte secret: the export must refuse and not cut the secret
    // short.
    qel_buffer_init(&out, secretbuf, 3);
    EXPECT_EQ(dst_key_tobuffer(key, &out), QEL_R_NOSPACE);
    dst_key_free(&key);
  }
  // Generated secrets: ceil(bits/8) bytes; sizes the algorithm cannot have fail.
  dst_key_t *key = nullptr;
  ASSERT_EQ(dst_key_generate(name("k."), DST_ALG_HMACSHA256, 100, 0, 0, 255, 1, mctx, &key), QEL_R_SUCCESS);
  unsigned char secretbuf[64];
  qel_buffer_t out;
  qel_buffer_init(&out, secretbuf, sizeof(secretbuf));
  ASSERT_EQ(dst_key_tobuffer(key, &out), QEL_R_SUCCESS);
  // 100 bits are 12.5 bytes, rounded up to 13.
  EXPECT_EQ(qel_buffer_usedlength(&out), 13u);
  dst_key_free(&key);
  // No size at all is refused for HMAC, and so is 513 bits for HMAC-MD5, just over the 64-byte
  // (512-bit) block of MD5. DSA sizes go in steps of 64, so 520 falls between 512 and 576. The
  // last two calls fail on the algorithm and not on the size.
  EXPECT_EQ(dst_key_generate(name("k."), DST_ALG_HMACSHA256, 0, 0, 0, 255, 1, mctx, &key), DST_R_BADKEYSIZE);
  EXPECT_EQ(dst_key_generate(name("k."), DST_ALG_HMACMD5, 513, 0, 0, 255, 1, mctx, &key), DST_R_BADKEYSIZE);
  EXPECT_EQ(dst_key_generate(name("k."), DST_ALG_RSASHA256, 0, 0, 0x100, 3, 1, mctx, &key), DST_R_BADKEYSIZE);
  EXPECT_EQ(dst_key_generate(name("k."), DST_ALG_DSA, 520, 0, 0x100, 3, 1, mctx, &key), DST_R_BADKEYSIZE);
  EXPECT_EQ(dst_key_generate(name("k."), DST_ALG_ECCGOST, 0, 0, 0x100, 3, 1, mctx, &key), DST_R_UNSUPPORTEDALG);
  EXPECT_EQ(dst_key_generate(name("k."), 200, 0, 0, 0x100, 3, 1, mctx, &key), DST_R_UNSUPPORTEDALG);
  // No failed call may leave a key behind in the caller's pointer.
  EXPECT_EQ(key, nullptr);
}

TEST_F(Dst, BadKeyDataIsRefused) {
  // RSA data opens with a one-byte exponent length, where 0 announces a two-byte one; {5, 1, 0, 1}
  // claims five bytes and has three. Diffie-Hellman fields each have a two-byte length, and a
  // one-byte prime stands for a group index, so {0, 1, 7, ...} asks for group 7.
  struct {
    const char *what;
    unsigned int alg;
    std::vector<unsigned char> key;
  } cases[] = {
      {"rsa empty", 8, {}},
      {"rsa exponent length 0 then short", 8, {0, 0}},
      {"rsa exponent length 0 in long form", 8, {0, 0, 0, 1, 2, 3}},
      {"rsa exponent past the data", 8, {5, 1, 0, 1}},
      {"rsa no modulus", 8, {3, 1, 0, 1}},
      {"ecdsa short", 13, std::vector<unsigned char>(63, 1)},
      {"ecdsa long", 13, std::vector<unsigned char>(65, 1)},
      {"ecdsa not on the curve", 13, std::vector<unsigned char>(64, 1)},
      {"ecdsa p384 of p256 size", 14, std::vector<unsigned char>(64, 1)},
      {"dsa T above 8", 3, std::vector<unsigned char>(1 + 20 + 3 * 136, 9)},
      {"dsa wrong length", 3, std::vector<unsigned char>(100, 0)},
      {"dh truncated", 2, {0, 1}},
      {"dh prime past the data", 2, {0, 9, 1, 2}},
      {"dh unknown group index", 2, {0, 1, 7, 0, 0, 0, 1, 5}},
      {"dh group with a generator", 2, {0, 1, 1, 0, 1, 2, 0, 1, 5}},
      {"dh public 1", 2, {0, 1, 1, 0, 0, 0, 1, 1}},
      {"dh trailing bytes", 2, {0, 1, 1, 0, 0, 0, 1, 5, 0}},
      {"hmac empty", 163, {}},
  };
  // T = 9 calls for numbers of 64 + 9 * 8 = 136 bytes, and that row has exactly 1 + 20 + 3 * 136
  // bytes. Its length thus fits, and only the limit on T can refuse it.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> v = c.key;
    if (std::string(c.what) == "dsa T above 8") v[0] = 9;
    dst_key_t *key = fromdns("bad.", rdata(256, 3, c.alg, v), DST_R_INVALIDPUBLICKEY);
    EXPECT_EQ(key, nullptr);
  }
  // Fewer than four bytes; an unknown algorithm; GOST without a provider.
  fromdns("bad.", {1, 0, 3}, DST_R_INVALIDPUBLICKEY);
  fromdns("bad.", rdata(256, 3, 200, {1, 2, 3}), DST_R_UNSUPPORTEDALG);
  fromdns("bad.", rdata(256, 3, 12, std::vector<unsigned char>(64, 1)), DST_R_UNSUPPORTEDALG);
  // A null key has no data at all.
  dst_key_t *null = fromdns("null.", rdata(0xC000, 3, 8, {}));
  ASSERT_NE(null, nullptr);
  EXPECT_TRUE(dst_key_isnullkey(null));
  EXPECT_FALSE(dst_key_iszonekey(null));
  dst_context_t *ctx = nullptr;
  // The key loads without error; it is refused when something is to be signed or verified with it.
  EXPECT_EQ(dst_context_create(null, mctx, &ctx), DST_R_NULLKEY);
  dst_key_free(&null);
  // The flags say there is no key, so even one byte after the header contradicts them.
  fromdns("null.", rdata(0xC000, 3, 8, {1}), DST_R_INVALIDPUBLICKEY);
}

TEST_F(Dst, DiffieHellmanSharedSecret) {
  dst_key_t *a = nullptr, *b = nullptr, *c = nullptr;
  // Asks for generator 2 by name, while b leaves it at 0. That both end up with the same
  // parameters is checked below.
  ASSERT_EQ(dst_key_generate(name("a."), DST_ALG_DH, 768, 2, DNS_KEYOWNER_ENTITY, 3, 1, mctx, &a), QEL_R_SUCCESS);
  ASSERT_EQ(dst_key_generate(name("b."), DST_ALG_DH, 768, 0, DNS_KEYOWNER_ENTITY, 3, 1, mctx, &b), QEL_R_SUCCESS);
  ASSERT_EQ(dst_key_generate(name("c."), DST_ALG_DH, 1024, 0, DNS_KEYOWNER_ENTITY, 3, 1, mctx, &c), QEL_R_SUCCESS);
  // The well-known groups are written in RFC 2539's compact form.
  auto wire = todns(a);
  ASSERT_GT(wire.size(), 9u);
  // Skips the four header bytes: prime length 0 1, group index 1, then a generator length of 0 0,
  // because the index already implies the generator.
  EXPECT_EQ(std::vector<unsigned char>(wire.begin() + 4, wire.begin() + 9), (std::vector<unsigned char>{0, 1, 1, 0, 0}));
  // Byte 6 is the group index, 2 for the 1024-bit group.
  EXPECT_EQ(todns(c)[6], 2);
  EXPECT_TRUE(dst_key_paramcompare(a, b));
  EXPECT_FALSE(dst_key_paramcompare(a, c));
  dst_key_t *bpub = fromdns("b.", todns(b));
  unsigned char s1[256], s2[256];
  qel_buffer_t b1, b2;
  qel_buffer_init(&b1, s1, sizeof(s1));
  qel_buffer_init(&b2, s2, sizeof(s2));
  // Each side combines its own private key with the other's public one. bpub came from DNS data
  // and has no private part, so the first call must take the private half from a.
  ASSERT_EQ(dst_key_computesecret(bpub, a, &b1), QEL_R_SUCCESS);
  ASSERT_EQ(dst_key_computesecret(a, b, &b2), QEL_R_SUCCESS);
  ASSERT_EQ(qel_buffer_usedlength(&b1), qel_buffer_usedlength(&b2));
  EXPECT_EQ(std::memcmp(s1, s2, qel_buffer_usedlength(&b1)), 0);
  qel_buffer_t b3;
  // Reuses s1, which is free again now that the secrets have been compared.
  qel_buffer_init(&b3, s1, sizeof(s1));
  EXPECT_NE(dst_key_computesecret(c, a, &b3), QEL_R_SUCCESS);  // different groups
  EXPECT_EQ(dst_key_computesecret(a, bpub, &b3), DST_R_NOTPRIVATEKEY);
  // The pair survives the files.
  ASSERT_EQ(dst_key_tofile(a, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE | DST_TYPE_KEY, dir.c_str()), QEL_R_SUCCESS);
  dst_key_t *loaded = nullptr;
  ASSERT_EQ(dst_key_fromfile(name("a."), dst_key_id(a), DST_ALG_DH, 0x7000000, dir.c_str(), mctx, &loaded),
            QEL_R_SUCCESS);
  EXPECT_TRUE(dst_key_compare(loaded, a));
  // DST_TYPE_KEY makes the record a KEY and not a DNSKEY. The numbers are flags 512 (an entity
  // key), protocol 3 and algorithm 2.
  EXPECT_NE(slurp(filename(a, DST_TYPE_PUBLIC)).find(" IN KEY 512 3 2 "), std::string::npos);
  for (dst_key_t **k : {&a, &b, &c, &bpub, &loaded}) dst_key_free(k);
}

TEST_F(Dst, KeyFilesTimesAndVersions) {
  dst_key_t *key = nullptr;
  ASSERT_EQ(dst_key_generate(name("example."), DST_ALG_ECDSA256, 0, 0, 257, 3, 1, mctx, &key), QEL_R_SUCCESS);
  // 1700000000 is 2023-11-14 22:13:20 UTC, the Created line expected below. Activation comes 3600
  // seconds later and so reads 23:13:20.
  dst_key_settime(key, DST_TIME_CREATED, 1700000000);
  dst_key_settime(key, DST_TIME_ACTIVATE, 1700003600);
  dst_key_settime(key, DST_TIME_DELETE, 1800000000);
  dst_key_setttl(key, 3600);
  ASSERT_EQ(dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), QEL_R_SUCCESS);
  std::string pub = slurp(filename(key, DST_TYPE_PUBLIC));
  std::string priv = slurp(filename(key, DST_TYPE_PRIVATE));
  // Flags 257 are the zone bit 256 plus the entry point bit 1, and that low bit makes it a
  // key-signing key.
  EXPECT_NE(pub.find("; This is a key-signing key, keyid "), std::string::npos);
  EXPECT_NE(pub.find("; Created: 20231114221320 (Tue Nov 14 22:13:20 2023)\n"), std::string::npos);
  EXPECT_NE(pub.find("\nexample. 3600 IN DNSKEY 257 3 13 "), std::string::npos);
  EXPECT_EQ(priv.rfind("Private-key-format: v1.3\nAlgorithm: 13 (ECDSAP256SHA256)\nPrivateKey: ", 0), 0u);
  EXPECT_NE(priv.find("\nActivate: 20231114231320\n"), std::string::npos);
  // Publish was never set, so it must have no line at all, not one with a zero time.
  EXPECT_EQ(priv.find("Publish:"), std::string::npos);

  // Back from the file name, with and without suffixes.
  std::string base = filename(key, 0);
  // base already includes the directory, hence the null directory in the call.
  for (std::string f : {base, base + ".key", base + ".private", base + "."}) {
    SCOPED_TRACE(f);
    dst_key_t *k = nullptr;
    ASSERT_EQ(dst_key_fromtarnsrvfile(f.c_str(), nullptr, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx, &k),
              QEL_R_SUCCESS);
    std::uint32_t t = 0;
    EXPECT_EQ(dst_key_gettime(k, DST_TIME_ACTIVATE, &t), QEL_R_SUCCESS);
    EXPECT_EQ(t, 1700003600u);
    EXPECT_EQ(dst_key_gettime(k, DST_TIME_PUBLISH, &t), QEL_R_NOTFOUND);
    EXPECT_EQ(dst_key_getttl(k), 3600u);
    EXPECT_TRUE(dst_key_compare(k, key));
    dst_key_free(&k);
  }

  // A newer minor keeps its times and skips fields it does not know;
  // a newer major is refused.
  std::string v14 = priv;
  v14.replace(0, std::strlen("Private-key-format: v1.3"), "Private-key-format: v1.4");
  // A field the reader does not know passes because the minor version is newer. In a 1.3 file an
  // unknown field is an error, as the broken-file cases show.
  v14 += "SyncPublish: 20240101000000\n";
  spew(filename(key, DST_TYPE_PRIVATE), v14);
  dst_key_t *k = nullptr;
  ASSERT_EQ(dst_key_fromtarnsrvfile(base.c_str(), nullptr, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx, &k),
            QEL_R_SUCCESS);
  std::uint32_t t = 0;
  // The deletion time from the rewritten file is still there, so a newer minor does not cost the
  // key its known times.
  EXPECT_EQ(dst_key_gettime(k, DST_TIME_DELETE, &t), QEL_R_SUCCESS);
  int major, minor;
  ASSERT_EQ(dst_key_getprivateformat(k, &major, &minor), QEL_R_SUCCESS);
  EXPECT_EQ(minor, 4);
  dst_key_free(&k);

  // Format 1.2: written without times.
  dst_key_setprivateformat(key, 1, 2);
  ASSERT_EQ(dst_key_tofile(key, DST_TYPE_PRIVATE, dir.c_str()), QEL_R_SUCCESS);
  EXPECT_EQ(slurp(filename(key, DST_TYPE_PRIVATE)).find("Created"), std::string::npos);
  dst_key_free(&key);
}

TEST_F(Dst, BrokenPrivateFilesAreRefused) {
  dst_key_t *key = nullptr, *other = nullptr;
  // Both keys have the same algorithm, size and flags, so the other's private file is well formed
  // and can be refused only for not matching the public key.
  ASSERT_EQ(dst_key_generate(name("example."), DST_ALG_RSASHA256, 1024, 0, 256, 3, 1, mctx, &key), QEL_R_SUCCESS);
  ASSERT_EQ(dst_key_generate(name("example."), DST_ALG_RSASHA256, 1024, 0, 256, 3, 1, mctx, &other), QEL_R_SUCCESS);
  ASSERT_EQ(dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), QEL_R_SUCCESS);
  ASSERT_EQ(dst_key_tofile(other, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), QEL_R_SUCCESS);
  std::string good = slurp(filename(key, DST_TYPE_PRIVATE));
  std::string mismatched = slurp(filename(other, DST_TYPE_PRIVATE));
  // Removes one whole line, from the tag through its newline, and leaves the rest of the file as
  // it was.
  auto cut = [&](const char *tag) {
    std::string s = good;
    std::size_t p = s.find(tag);
    s.erase(p, s.find('\n', p) + 1 - p);
    return s;
  };
  std::string badb64 = good;
  // 9 is the length of "Modulus: ", so the first four characters of the value are the ones
  // spoiled.
  badb64.replace(badb64.find("Modulus: ") + 9, 4, "!!!!");
  std::string major2 = good;
  // 24 is the length of the whole version text, "Private-key-format: v1.3".
  major2.replace(0, 24, "Private-key-format: v2.0");
  struct {
    const char *what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"truncated", good.substr(0, 60)},
      {"no modulus", cut("Modulus:")},
      {"no private exponent", cut("PrivateExponent:")},
      {"bad base64", badb64},
      {"huge line", "Private-key-format: v1.3\nAlgorithm: 8 (RSASHA256)\nModulus: " + std::string(100000, 'A') + "\n"},
      {"major 2", major2},
      {"another key's private part", mismatched},
      {"algorithm differs", "Private-key-format: v1.3\nAlgorithm: 13 (ECDSAP256SHA256)\nPrivateKey: AAAA\n"},
      {"unknown field in 1.3", good + "Whatever: AAAA\n"},
      {"no colon", good + "garbage\n"},
      {"bad time", good + "Publish: 2024\n"},
  };
  // The good public file stays in place throughout, so each failure comes from the private text.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    spew(filename(key, DST_TYPE_PRIVATE), c.text);
    dst_key_t *k = nullptr;
    qel_result_t r = dst_key_fromfile(name("example."), dst_key_id(key), 8, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE,
                                      dir.c_str(), mctx, &k);
    EXPECT_NE(r, QEL_R_SUCCESS);
    // Either code will do, since the cases break at different stages, but an unrelated error would
    // not.
    EXPECT_TRUE(r == DST_R_INVALIDPRIVATEKEY || r == DST_R_BADKEYFILE) << qel_result_totext(r);
    EXPECT_EQ(k, nullptr);
  }
  // Public files that are not key files.
  std::string pubfile = filename(key, DST_TYPE_PUBLIC);
  std::string pubtext = slurp(pubfile);
  // The doubled text gives two key records where one is wanted, and 70000 does not fit the 16-bit
  // flags field.
  for (std::string text : {std::string(""), std::string("; only a comment\n"), std::string("example. IN A 1.2.3.4\n"),
                           pubtext + pubtext, std::string("example. IN DNSKEY 256 3 8 !!!\n"),
                           std::string("example. IN DNSKEY 70000 3 8 AAAA\n")}) {
    spew(pubfile, text);
    dst_key_t *k = nullptr;
    EXPECT_NE(dst_key_fromtarnsrvfile(pubfile.c_str(), nullptr, DST_TYPE_PUBLIC, mctx, &k), QEL_R_SUCCESS) << text;
  }
  // A directory in place of the key file, and a file that is not a key's.
  std::string dname = dir + "/Kdir.+008+00001";
  ASSERT_EQ(mkdir((dname + ".key").c_str(), 0700), 0);
  dst_key_t *k = nullptr;
  // On POSIX systems a directory can be opened for reading, so a successful open does not yet mean
  // there is a key file.
  EXPECT_EQ(dst_key_fromtarnsrvfile(dname.c_str(), nullptr, DST_TYPE_PUBLIC, mctx, &k), DST_R_BADKEYFILE);
  EXPECT_EQ(dst_key_fromtarnsrvfile("/etc/passwd", nullptr, DST_TYPE_PUBLIC, mctx, &k), DST_R_BADKEYFILE);
  // The tag asked for must be the file's.
  spew(pubfile, pubtext);
  // The tag is part of the file name, so asking for the next one looks for a file that is not
  // there. The cast wraps 65535 + 1 to 0.
  EXPECT_EQ(dst_key_fromfile(name("example."), (dns_keytag_t)(dst_key_id(key) + 1), 8, DST_TYPE_PUBLIC, dir.c_str(),
                             mctx, &k),
            QEL_R_FILENOTFOUND);
  std::string renamed = dir + "/Kexample.+008+00000.key";
  spew(renamed, pubtext);
  // Here the name says tag 0 and the file exists, but the tag computed from the key inside is
  // another one.
  EXPECT_EQ(dst_key_fromfile(name("example."), 0, 8, DST_TYPE_PUBLIC, dir.c_str(), mctx, &k), DST_R_KEYMISMATCH);
  dst_key_free(&key);
  dst_key_free(&other);
}

TEST_F(Dst, FileNamesAndLinks) {
  dst_key_t *key = nullptr;
  ASSERT_EQ(dst_key_generate(name("."), DST_ALG_ECDSA256, 0, 0, 256, 3, 1, mctx, &key), QEL_R_SUCCESS);
  char buf[64];
  qel_buffer_t b;
  qel_buffer_init(&b, buf, sizeof(buf));
  ASSERT_EQ(dst_key_buildfilename(key, DST_TYPE_PRIVATE, "d", &b), QEL_R_SUCCESS);
  char want[64];
  // The root owner is just a dot, the algorithm takes three digits and the tag five: tag 77 would
  // give "d/K.+013+00077.private".
  std::snprintf(want, sizeof(want), "d/K.+013+%05u.private", dst_key_id(key));
  EXPECT_STREQ(buf, want);
  // The used length leaves out the terminating NUL, which still needs room, as the next call
  // shows.
  EXPECT_EQ(qel_buffer_usedlength(&b), std::strlen(want));
  // Exactly the room for the name but not its NUL: no space.
  qel_buffer_init(&b, buf, (unsigned int)std::strlen(want));
  EXPECT_EQ(dst_key_buildfilename(key, DST_TYPE_PRIVATE, "d", &b), QEL_R_NOSPACE);
  // A symbolic link in place of the key file is never written through.
  std::string target = dir + "/victim";
  spew(target, "precious\n");
  // want + 2 skips "d/", so the link sits exactly where the private file would be written.
  std::string link = dir + "/" + std::string(want + 2);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_NE(dst_key_tofile(key, DST_TYPE_PRIVATE, dir.c_str()), QEL_R_SUCCESS);
  EXPECT_EQ(slurp(target), "precious\n");
  dst_key_free(&key);
  // A "/" in the owner would leave the directory.
  ASSERT_EQ(dst_key_generate(name("a/b.example."), DST_ALG_ECDSA256, 0, 0, 256, 3, 1, mctx, &key), QEL_R_SUCCESS);
  qel_buffer_init(&b, buf, sizeof(buf));
  EXPECT_EQ(dst_key_buildfilename(key, 0, nullptr, &b), DST_R_BADKEYNAME);
  EXPECT_EQ(dst_key_tofile(key, DST_TYPE_PUBLIC, dir.c_str()), DST_R_BADKEYNAME);
  dst_key_t *k = nullptr;
  // Loading applies the same rule, so the error is about the name and not about a missing file.
  EXPECT_EQ(dst_key_fromfile(name("x/y."), 1, 8, DST_TYPE_PUBLIC, dir.c_str(), mctx, &k), DST_R_BADKEYNAME);
  dst_key_free(&key);
}

TEST_F(Dst, ExternalAndLabelKeys) {
  dst_key_t *key = nullptr;
  ASSERT_EQ(dst_key_generate(name("example."), DST_ALG_RSASHA256, 1024, 0, 256, 3, 1, mctx, &key), QEL_R_SUCCESS);
  // External: metadata only; the key cannot sign.
  dst_key_t *pub = fromdns("example.", todns(key));
  // The mark lets a key without a private part write a private file, which then holds metadata
  // such as the publish time set next.
  dst_key_setexternal(pub, true);
  dst_key_settime(pub, DST_TIME_PUBLISH, 1700000000);
  ASSERT_EQ(dst_key_tofile(pub, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), QEL_R_SUCCESS);
  dst_key_t *ext = nullptr;
  ASSERT_EQ(dst_key_fromfile(name("example."), dst_key_id(key), 8, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str(),
                             mctx, &ext),
            QEL_R_SUCCESS);
  EXPECT_TRUE(dst_key_isexternal(ext));
  EXPECT_FALSE(dst_key_isprivate(ext));
  dst_context_t *ctx = nullptr;
  // The mark is reported ahead of the missing private part, so a caller can tell a key kept
  // elsewhere from one that is merely public.
  EXPECT_EQ(dst_context_create(ext, mctx, &ctx), DST_R_EXTERNALKEY);
  dst_key_free(&ext);
  dst_key_free(&pub);

  // Label: a PEM file made elsewhere. Its private part stays in that file.
  dst_key_t *ec = nullptr;
  ASSERT_EQ(dst_key_fromlabel(name("example."), DST_ALG_ECDSA256, 257, 3, 1, nullptr, TARN_TEST_DATA "/p256.pem",
                              nullptr, mctx, &ec),
            QEL_R_SUCCESS);
  EXPECT_TRUE(dst_key_isprivate(ec));
  ASSERT_EQ(dst_key_tofile(ec, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), QEL_R_SUCCESS);
  std::string priv = slurp(filename(ec, DST_TYPE_PRIVATE));
  EXPECT_NE(priv.find("Label: " TARN_TEST_DATA "/p256.pem\n"), std::string::npos);
  // The private file names the PEM file and must not copy the key out of it.
  EXPECT_EQ(priv.find("PrivateKey:"), std::string::npos);
  dst_key_t *again = nullptr;
  ASSERT_EQ(dst_key_fromfile(name("example."), dst_key_id(ec), 13, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str(),
                             mctx, &again),
            QEL_R_SUCCESS);
  // The reloaded key can sign only if its label was followed back to the PEM file.
  EXPECT_EQ(verify(ec, "data", sign(again, "data")), QEL_R_SUCCESS);
  // The label's key must fit the algorithm; a missing file fails.
  dst_key_t *bad = nullptr;
  // The file holds a P-256 key: it fits neither RSA here nor the P-384 curve in the next call, and
  // both are refused by type before a key is made.
  EXPECT_EQ(dst_key_fromlabel(name("example."), DST_ALG_RSASHA256, 257, 3, 1, nullptr,
                              "file:" TARN_TEST_DATA "/p256.pem", nullptr, mctx, &bad),
            DST_R_BADKEYTYPE);
  EXPECT_EQ(dst_key_fromlabel(name("example."), DST_ALG_ECDSA384, 257, 3, 1, nullptr, TARN_TEST_DATA "/p256.pem",
                              nullptr, mctx, &bad),
            DST_R_BADKEYTYPE);
  EXPECT_EQ(dst_key_fromlabel(name("example."), DST_ALG_ECDSA256, 257, 3, 1, nullptr, "/nonexistent.pem", nullptr,
                              mctx, &bad),
            DST_R_INVALIDPRIVATEKEY);
  // The private file keeps the label on a single line, so a label with a newline in it could not
  // be stored there.
  EXPECT_EQ(dst_key_fromlabel(name("example."), DST_ALG_ECDSA256, 257, 3, 1, nullptr, "a\nb", nullptr, mctx, &bad),
            DST_R_INVALIDPRIVATEKEY);
  EXPECT_EQ(dst_key_fromlabel(name("example."), DST_ALG_ECDSA256, 257, 3, 1, "no-such-engine", "x", nullptr, mctx,
                              &bad),
            DST_R_NOENGINE);
  dst_key_free(&ec);
  dst_key_free(&again);

  // A relative label is a path from the working directory of the call: the
  // .private file records where it led, so the key loads from anywhere.
  char *cwd = getcwd(nullptr, 0);
  // The working directory belongs to the whole process, so the old one is kept and restored at the
  // end, and the string from getcwd is freed there.
  ASSERT_NE(cwd, nullptr);
  ASSERT_EQ(chdir(TARN_TEST_DATA), 0);
  for (const char *label : {"p256.pem", "file:p256.pem", "./p256.pem"}) {
    SCOPED_TRACE(label);
    // Each pass ends in "/", so the relative label needs the directory set again before it is
    // used.
    ASSERT_EQ(chdir(TARN_TEST_DATA), 0);
    ASSERT_EQ(dst_key_fromlabel(name("example."), DST_ALG_ECDSA256, 257, 3, 1, nullptr, label, nullptr, mctx, &ec),
              QEL_R_SUCCESS);
    ASSERT_EQ(dst_key_tofile(ec, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), QEL_R_SUCCESS);
    // From here a label stored as it was given would no longer lead to the PEM file, which is what
    // makes the reload below a real check.
    ASSERT_EQ(chdir("/"), 0);
    priv = slurp(filename(ec, DST_TYPE_PRIVATE));
    EXPECT_NE(priv.find("Label: " TARN_TEST_DATA "/"), std::string::npos) << priv;
    ASSERT_EQ(dst_key_fromfile(name("example."), dst_key_id(ec), 13, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE,
                               dir.c_str(), mctx, &again),
              QEL_R_SUCCESS);
    EXPECT_EQ(verify(ec, "data", sign(again, "data")), QEL_R_SUCCESS);
    dst_key_free(&ec);
    dst_key_free(&again);
  }
  ASSERT_EQ(chdir(cwd), 0);
  std::free(cwd);
  dst_key_free(&key);
}

TEST_F(Dst, RsaExponentLimit) {
  dst_key_t *key = nullptr;
  ASSERT_EQ(dst_key_generate(name("example."), DST_ALG_RSASHA256, 1024, 0, 256, 3, 1, mctx, &key), QEL_R_SUCCESS);
  auto sig = sign(key, "x");
  // 65537 is 2^16 + 1, so a cap of 17 bits just admits it and a cap of 16 does not.
  EXPECT_EQ(verify(key, "x", sig, 17), QEL_R_SUCCESS);  // 65537 has 17 bits
  EXPECT_EQ(verify(key, "x", sig, 16), DST_R_VERIFYFAILURE);
  // A 1024-bit key signs in 128 bytes; the 129th is refused even though the first 128 are a good
  // signature.
  sig.push_back(0);
  EXPECT_EQ(verify(key, "x", sig), DST_R_VERIFYFAILURE);
  dst_key_free(&key);
}

TEST_F(Dst, LibraryAndResults) {
  EXPECT_STREQ(qel_result_totext(DST_R_UNSUPPORTEDALG), "algorithm is unsupported");
  EXPECT_STREQ(qel_result_totext(DST_R_BADKEYNAME), "key name cannot be used in a file name");
  // Pins the number itself, so that a change in the order of the codes is noticed.
  EXPECT_EQ(DST_R_NOCRYPTO, 0x20002u);
  // SetUp has already started the library. This call must fail on the unknown engine name, and
  // TearDown still ends the library once.
  EXPECT_EQ(dst_lib_init2(mctx, nullptr, "no-such-provider", 5), DST_R_NOENGINE);
  dst_gssapi_cred_t cred = nullptr;
  EXPECT_EQ(dst_gssapi_acquirecred(name("x."), false, &cred), DST_R_NOGSSAPI);
  // The algorithm has a number but no support here, which agrees with the refusals for generating
  // and for loading such a key.
  EXPECT_FALSE(dst_algorithm_supported(DST_ALG_ECCGOST));
  EXPECT_TRUE(dst_algorithm_supported(DST_ALG_RSAMD5));
}

}  // namespace

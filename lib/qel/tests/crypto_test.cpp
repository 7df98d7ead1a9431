// Digests, HMAC, the NSEC3 iterated hash, random numbers, entropy and the global hash.
#include <qel/digest.h>
#include <qel/entropy.h>
#include <qel/hash.h>
#include <qel/hmac.h>
#include <qel/iterated_hash.h>
#include <qel/mem.h>
#include <qel/random.h>
#include <qel/result.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Writes the high half of the byte first, so 0x0a becomes "0a".
std::string hex(const unsigned char *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Collects bits in acc and emits five at a time from the top, without padding. Bits left at the
// end are shifted up and filled with zeros: the byte 0x66 gives 12 ('c'), and its last three bits
// 110 become 11000, 24 ('o'), so "co".
std::string base32hex(const unsigned char *p, size_t n) {
  static const char alphabet[] = "0123456789abcdefghijklmnopqrstuv";
  std::string s;
  unsigned int acc = 0, bits = 0;
  for (size_t i = 0; i < n; i++) {
    // acc is not masked: at most four pending bits are carried into the shift, and what falls off
    // the top has been emitted already.
    acc = (acc << 8) | p[i];
    bits += 8;
    while (bits >= 5) {
      s += alphabet[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) s += alphabet[(acc << (5 - bits)) & 31];
  return s;
}

// Wire form of a dotted name ("a.example" -> \1a\7example\0).
std::vector<unsigned char> wire(const std::string &name) {
  std::vector<unsigned char> w;
  size_t start = 0;
  // Each round writes one length byte and then the label. For "a.example" the first dot is at 1,
  // giving length 1 and start 2; no further dot is found, so dot becomes 9, the length is 7, and
  // start 10 ends the loop.
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    w.push_back(static_cast<unsigned char>(dot - start));
    for (size_t i = start; i < dot; i++) w.push_back(static_cast<unsigned char>(name[i]));
    start = dot + 1;
  }
  // The root label of length zero ends the name and is part of what gets hashed.
  w.push_back(0);
  return w;
}

const unsigned char *u(const char *s) { return reinterpret_cast<const unsigned char *>(s); }

}  // namespace

// Runs "abc" through the one-shot call and through init, update and final, which must agree with
// the same published answer.
TEST(Digest, KnownAnswersOneShotAndIncremental) {
  struct {
    qel_digestalg_t alg;
    unsigned int len, block;
    const char *abc;
  } cases[] = {
      {QEL_DIGEST_MD5, 16, 64, "900150983cd24fb0d6963f7d28e17f72"},
      {QEL_DIGEST_SHA1, 20, 64, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {QEL_DIGEST_SHA224, 28, 64, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {QEL_DIGEST_SHA256, 32, 64, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {QEL_DIGEST_SHA384, 48, 128,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {QEL_DIGEST_SHA512, 64, 128,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4"
       "423643ce80e2"
       "a9ac94fa54ca49f"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(qel_digest_length(c.alg), c.len);
    EXPECT_EQ(qel_digest_blocksize(c.alg), c.block);
    // Sized for the longest digest, so one buffer serves each row; the comparison uses just the
    // first c.len bytes.
    unsigned char out[QEL_DIGEST_MAXLENGTH];
    ASSERT_EQ(qel_digest(c.alg, "abc", 3, out), QEL_R_SUCCESS);
    EXPECT_EQ(hex(out, c.len), c.abc);
    qel_digest_t d;
    ASSERT_EQ(qel_digest_init(&d, c.alg), QEL_R_SUCCESS);
    qel_digest_update(&d, "a", 1);
    // An empty update with a null pointer between two real ones must leave the running digest as
    // it was.
    qel_digest_update(&d, nullptr, 0);
    qel_digest_update(&d, "bc", 2);
    ASSERT_EQ(qel_digest_final(&d, out), QEL_R_SUCCESS);
    EXPECT_EQ(hex(out, c.len), c.abc);
    // Finishing gives up the context and clears the pointer, so the same variable can be
    // initialised anew.
    EXPECT_EQ(d.ctx, nullptr);
  }
  qel_digest_t d;
  // 99 is no known algorithm: init refuses it and the length is 0.
  EXPECT_EQ(qel_digest_init(&d, static_cast<qel_digestalg_t>(99)), QEL_R_NOTIMPLEMENTED);
  EXPECT_EQ(qel_digest_length(static_cast<qel_digestalg_t>(99)), 0u);

  // Abandoning a running digest releases it.
  ASSERT_EQ(qel_digest_init(&d, QEL_DIGEST_SHA512), QEL_R_SUCCESS);
  qel_digest_update(&d, "x", 1);
  qel_digest_invalidate(&d);
  EXPECT_EQ(d.ctx, nullptr);
}

TEST(Digest, Sha256DataIsLowerCaseHex) {
  char text[QEL_SHA256_DIGESTSTRINGLENGTH];
  // The call returns the text as well as filling the buffer, and the string comparison needs it to
  // be terminated.
  EXPECT_STREQ(qel_sha256_data("abc", 3, text),
               "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_STREQ(qel_sha256_data("", 0, text),
               "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Two inputs per algorithm: a four-byte key, shorter than a block, and one of 131 bytes, longer
// than the largest block of 128, so both ways of preparing the key are run.
TEST(Hmac, Rfc2202And4231Vectors) {
  const std::string jefe_msg = "what do ya want for nothing?";
  const std::string big_msg = "Test Using Larger Than Block-Size Key - Hash Key First";
  const std::vector<unsigned char> big_key(131, 0xaa);  // longer than every block: hashed first
  struct {
    qel_digestalg_t alg;
    const char *jefe, *bigkey;
  } cases[] = {
      {QEL_DIGEST_MD5, "750c783e6ab0b503eaa86e310a5db738", "bfecaf4efff90a3a668f3922fec3762d"},
      {QEL_DIGEST_SHA1, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
       "90d0dace1c1bdc957339307803160335bde6df2b"},
      {QEL_DIGEST_SHA224, "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44",
       "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e"},
      {QEL_DIGEST_SHA256, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {QEL_DIGEST_SHA384,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
      {QEL_DIGEST_SHA512,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab"
       "1a34d4a6b4"
       "b636e070a38bce737",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64"
       "f73f63f0ae"
       "c8b915a985d786598"},
  };
  for (const auto &c : cases) {
    unsigned char out[QEL_DIGEST_MAXLENGTH];
    unsigned int n = 0;
    // n receives the MAC length, and hex() uses it, so a wrong length fails the comparison too.
    ASSERT_EQ(qel_hmac(c.alg, u("Jefe"), 4, jefe_msg.data(), jefe_msg.size(), out, &n), QEL_R_SUCCESS);
    EXPECT_EQ(hex(out, n), c.jefe);
    ASSERT_EQ(qel_hmac(c.alg, big_key.data(), big_key.size(), big_msg.data(), big_msg.size(), out, &n),
              QEL_R_SUCCESS);
    EXPECT_EQ(hex(out, n), c.bigkey);
  }
  unsigned char out[QEL_DIGEST_MAXLENGTH];
  unsigned int n = 0;
  // A null key is accepted as long as its length is 0.
  ASSERT_EQ(qel_hmac(QEL_DIGEST_SHA256, nullptr, 0, "", 0, out, &n), QEL_R_SUCCESS);
  EXPECT_EQ(hex(out, n), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  qel_hmac_t h;
  // An algorithm value that is not supported is refused at init, before a key is used.
  EXPECT_EQ(qel_hmac_init(&h, static_cast<qel_digestalg_t>(0), u("k"), 1), QEL_R_NOTIMPLEMENTED);
}

// Signs a message once, then checks prefixes and altered copies of that MAC against freshly
// computed ones.
TEST(Hmac, VerifyFullTruncatedAndWrong) {
  const std::string msg = "what do ya want for nothing?";
  unsigned char mac[QEL_HMACSHA256_LENGTH];
  qel_hmacsha256_t h;
  ASSERT_EQ(qel_hmacsha256_init(&h, u("Jefe"), 4), QEL_R_SUCCESS);
  // The 28-byte message is fed as 10 and 18 bytes; the split must not change the MAC.
  qel_hmacsha256_update(&h, msg.data(), 10);
  qel_hmacsha256_update(&h, msg.data() + 10, msg.size() - 10);
  ASSERT_EQ(qel_hmacsha256_sign(&h, mac, sizeof(mac)), QEL_R_SUCCESS);
  EXPECT_EQ(hex(mac, sizeof(mac)), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  // Starts a new keyed context for each check, so no result depends on the state an earlier verify
  // left behind.
  auto verify = [&](const unsigned char *d, size_t len) {
    qel_hmacsha256_t v;
    EXPECT_EQ(qel_hmacsha256_init(&v, u("Jefe"), 4), QEL_R_SUCCESS);
    qel_hmacsha256_update(&v, msg.data(), msg.size());
    return qel_hmacsha256_verify(&v, d, len);
  };
  EXPECT_TRUE(verify(mac, sizeof(mac)));
  EXPECT_TRUE(verify(mac, 10));  // truncated MACs compare their prefix
  // Length 0 has to fail: an empty prefix would otherwise match whatever the key and message are.
  EXPECT_FALSE(verify(mac, 0));
  // One byte more than the MAC holds must be turned down by its length; mac has no byte there to
  // read.
  EXPECT_FALSE(verify(mac, sizeof(mac) + 1));
  unsigned char bad[QEL_HMACSHA256_LENGTH];
  std::memcpy(bad, mac, sizeof(bad));
  // Flips one bit in the last of 32 bytes, so the full comparison fails while the first 31 bytes
  // still match.
  bad[31] ^= 1;
  EXPECT_FALSE(verify(bad, sizeof(bad)));
  EXPECT_TRUE(verify(bad, 31));

  // Asking for more than the MAC holds is an error, not an overrun.
  unsigned char big[QEL_DIGEST_MAXLENGTH];
  qel_hmacmd5_t m;
  ASSERT_EQ(qel_hmacmd5_init(&m, u("k"), 1), QEL_R_SUCCESS);
  // An MD5 MAC has 16 bytes, so 17 is the smallest request that is out of range, although the
  // buffer itself has room.
  EXPECT_EQ(qel_hmacmd5_sign(&m, big, 17), QEL_R_RANGE);
}

// Hashes each name in wire form with the salt aabbccdd and 12 additional iterations, and compares
// the base32hex text used for NSEC3 owner names.
TEST(IteratedHash, Rfc5155AppendixA) {
  const unsigned char salt[] = {0xaa, 0xbb, 0xcc, 0xdd};
  struct {
    const char *name, *hash;
  } cases[] = {
      {"example", "0p9mhaveqvm6t7vbl5lop2u3t2rp3tom"},
      {"a.example", "35mthgpgcu1qg68fab165klnsnk3dpvl"},
      {"ai.example", "gjeqe526plbf1g8mklp59enfd789njgi"},
      {"ns1.example", "2t7b4g4vsa5smi47k61mv5bv1a22bojr"},
      {"ns2.example", "q04jkcevqvmu85r014c7dkba38o0ji5r"},
      {"w.example", "k8udemvp1j2f7eg6jebps17vp3n8i58h"},
      {"*.w.example", "r53bq7cc2uvmubfu5ocmm6pers9tk9en"},
      {"x.w.example", "b4um86eghhds6nea196smvmlo4ors995"},
      {"y.w.example", "ji6neoaepv8b5o6k4ev33abha8ht9fgc"},
      {"x.y.w.example", "2vptu5timamqttgl4luu9kg21e0aor3s"},
      {"xx.example", "t644ebqk9bibcna874givr6joj62mlhv"},
  };
  for (const auto &c : cases) {
    auto w = wire(c.name);
    unsigned char out[QEL_ITERATEDHASH_MAXLENGTH];
    int len = qel_iterated_hash(out, QEL_ITERATEDHASH_SHA1, 12, salt, sizeof(salt), w.data(),
                                static_cast<int>(w.size()));
    // The return value is the hash length. 20 bytes are 160 bits, which make exactly 32 characters
    // with no bits left over.
    ASSERT_EQ(len, 20) << c.name;
    EXPECT_EQ(base32hex(out, 20), c.hash) << c.name;
  }
  // Zero iterations and no salt: one plain SHA-1 of the input.
  unsigned char out[20], sha[20];
  auto w = wire("example");
  ASSERT_EQ(qel_iterated_hash(out, 1, 0, nullptr, 0, w.data(), static_cast<int>(w.size())), 20);
  ASSERT_EQ(qel_digest(QEL_DIGEST_SHA1, w.data(), w.size(), sha), QEL_R_SUCCESS);
  EXPECT_EQ(hex(out, 20), hex(sha, 20));
  // Unknown algorithm and bad lengths give 0.
  EXPECT_EQ(qel_iterated_hash(out, 2, 1, salt, 4, w.data(), 9), 0);
  // The negative value here is the iteration count; on the next line it is the salt length. Both
  // are signed parameters and must be rejected before use.
  EXPECT_EQ(qel_iterated_hash(out, 1, -1, salt, 4, w.data(), 9), 0);
  EXPECT_EQ(qel_iterated_hash(out, 1, 1, salt, -4, w.data(), 9), 0);
}

TEST(Random, RangesAndSpread) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 64; i++) seen.insert(qel_random_get());
  EXPECT_GT(seen.size(), 60u);  // 64 draws of 32 bits: collisions are all but impossible

  // With 2000 draws the chance of missing a given value is (6/7)^2000, below 10^-130, so a gap
  // means that part of the range cannot be reached.
  bool hit[7] = {};
  for (int i = 0; i < 2000; i++) {
    uint32_t v = qel_random_uniform(7);
    ASSERT_LT(v, 7u);
    hit[v] = true;
  }
  for (bool h : hit) EXPECT_TRUE(h);
  // A bound of 0 leaves no value below it; the call answers 0 instead, the same as for a bound of
  // 1.
  EXPECT_EQ(qel_random_uniform(0), 0u);
  EXPECT_EQ(qel_random_uniform(1), 0u);

  // Jitter 0 returns the value unchanged.
  EXPECT_EQ(qel_random_jitter(1000, 0), 1000u);
  for (int i = 0; i < 500; i++) {
    // Jitter is taken off, not added: 1000 with jitter 10 gives 991 to 1000.
    uint32_t v = qel_random_jitter(1000, 10);
    ASSERT_GT(v, 990u);
    ASSERT_LE(v, 1000u);
  }
  for (int i = 0; i < 100; i++) ASSERT_LE(qel_random_jitter(5, 100), 5u);  // never wraps below 0

  unsigned char buf[4096] = {};
  qel_random_buf(buf, sizeof(buf));
  // In 4096 random bytes about 16 are zero. The buffer starts out zeroed, so a stretch of 64 or
  // more bytes left unfilled would fail the check.
  int zeros = 0;
  for (unsigned char c : buf) zeros += c == 0;
  EXPECT_LT(zeros, 64);
}

// Takes a pool through its life: two references, file sources good and bad, the best-source
// choices, two draws and the release of its memory.
TEST(Entropy, SourcesAddAndReferencesCount) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  qel_entropy_t *ent = nullptr, *second = nullptr;
  ASSERT_EQ(qel_entropy_create(mctx, &ent), QEL_R_SUCCESS);
  // Takes a second reference, so the pool has to be detached twice before its memory is given
  // back.
  qel_entropy_attach(ent, &second);

  // An array and not a pointer to a literal, because mkstemp writes the chosen name over the X
  // characters.
  char path[] = "/tmp/qel_entropyXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // A predictable file (as a fixed-seed random data file is) adds without weakening.
  std::vector<unsigned char> fixed(2048, 0x41);
  ASSERT_EQ(write(fd, fixed.data(), fixed.size()), static_cast<ssize_t>(fixed.size()));
  close(fd);
  EXPECT_EQ(qel_entropy_createfilesource(ent, path), QEL_R_SUCCESS);
  EXPECT_EQ(qel_entropy_createfilesource(ent, "/nonexistent/random"), QEL_R_FILENOTFOUND);
  // /dev/null opens but delivers no bytes, so the error is about entropy and not about a missing
  // file.
  EXPECT_EQ(qel_entropy_createfilesource(ent, "/dev/null"), QEL_R_NOENTROPY);

  qel_entropysource_t *src = nullptr;
  // On success src holds a source that the caller must destroy; destroying it also clears the
  // pointer, which makes src ready for the next call.
  ASSERT_EQ(qel_entropy_usebestsource(ent, &src, path, QEL_ENTROPY_KEYBOARDMAYBE), QEL_R_SUCCESS);
  qel_entropy_destroysource(&src);
  EXPECT_EQ(src, nullptr);
  ASSERT_EQ(qel_entropy_usebestsource(ent, &src, nullptr, QEL_ENTROPY_KEYBOARDYES), QEL_R_SUCCESS);
  qel_entropy_stopcallbacksources(ent);
  qel_entropy_destroysource(&src);
  ASSERT_EQ(qel_entropy_usebestsource(ent, &src, nullptr, QEL_ENTROPY_KEYBOARDMAYBE), QEL_R_SUCCESS);
  qel_entropy_destroysource(&src);
  // A failed call must leave src null, so that there is nothing for the caller to destroy.
  EXPECT_EQ(qel_entropy_usebestsource(ent, &src, "/nonexistent/random", 3), QEL_R_FILENOTFOUND);
  EXPECT_EQ(src, nullptr);
  unlink(path);

  unsigned char a[32], b[32];
  unsigned int got = 0;
  ASSERT_EQ(qel_entropy_getdata(ent, a, sizeof(a), &got, QEL_ENTROPY_GOODONLY), QEL_R_SUCCESS);
  EXPECT_EQ(got, 32u);
  // The count pointer may be null when the caller does not need the number of bytes.
  ASSERT_EQ(qel_entropy_getdata(ent, b, sizeof(b), nullptr, 0), QEL_R_SUCCESS);
  // Two draws in a row from one pool must differ; for 32 random bytes a chance match is out of the
  // question.
  EXPECT_NE(std::memcmp(a, b, 32), 0);

  qel_entropy_detach(&second);
  EXPECT_EQ(second, nullptr);
  qel_entropy_detach(&ent);
  EXPECT_EQ(ent, nullptr);
  // Has to be checked after the last detach and before the memory context is destroyed.
  EXPECT_EQ(qel_mem_inuse(mctx), 0u);  // the pool's own file source went with it
  qel_mem_destroy(&mctx);
}

TEST(Hash, CaseInsensitiveStableAndKeyed) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  // The hash can be used before qel_hash_create. This value is the reference that the later calls,
  // after create, init and destroy, must reproduce.
  unsigned int before = qel_hash_calc(u("www.Example.COM"), 15, false);
  ASSERT_EQ(qel_hash_create(mctx, nullptr, 255), QEL_R_SUCCESS);
  // A second create reports that the hash exists already, and the limit given to the first one
  // stays in force.
  EXPECT_EQ(qel_hash_create(mctx, nullptr, 255), QEL_R_EXISTS);
  EXPECT_EQ(qel_hash_limit(), 255u);
  qel_hash_init();
  EXPECT_EQ(qel_hash_calc(u("www.example.com"), 15, false), before);  // the key never changes
  EXPECT_EQ(qel_hash_calc(u("WWW.EXAMPLE.COM"), 15, false), before);
  // With true as the last argument letter case counts, so the two spellings give different values.
  EXPECT_NE(qel_hash_calc(u("WWW.EXAMPLE.COM"), 15, true), qel_hash_calc(u("www.example.com"), 15, true));
  EXPECT_NE(qel_hash_calc(u("www.example.con"), 15, false), before);
  // Low bits spread: 1000 distinct keys land in most of 256 buckets.
  std::set<unsigned int> buckets;
  for (int i = 0; i < 1000; i++) {
    std::string k = "host" + std::to_string(i);
    buckets.insert(qel_hash_calc(u(k.c_str()), static_cast<unsigned int>(k.size()), false) & 255);
  }
  // An even spread of 1000 keys leaves about five of the 256 buckets empty, so some 251 are hit;
  // 200 leaves a wide margin.
  EXPECT_GT(buckets.size(), 200u);
  qel_hash_destroy();
  // Destroying the hash does not drop the key either: the value is still the one from the start.
  EXPECT_EQ(qel_hash_calc(u("www.example.com"), 15, false), before);
  qel_mem_destroy(&mctx);
}

// Draws come from a block of random bytes kept per thread: a
// forked child must not hand out what its parent draws next.
TEST(Random, AForkedChildDrawsItsOwn) {
  (void)qel_random_uniform(65536);  // this thread's block is filled
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  uint32_t child[8], parent[8];
  if (pid == 0) {
    // The bound 0x80000000 gives 31 bits per draw, so eight equal pairs by chance have odds of 1
    // in 2^248.
    for (uint32_t &v : child) v = qel_random_uniform(0x80000000u);
    // _exit keeps the child from running the exit handlers and flushing the stdio buffers it
    // inherited from the test program.
    _exit(::write(fds[1], child, sizeof(child)) == (ssize_t)sizeof(child) ? 0 : 1);
  }
  for (uint32_t &v : parent) v = qel_random_uniform(0x80000000u);
  // After fork the two processes have separate copies of child, so the child's draws reach the
  // parent through the pipe. 32 bytes are below PIPE_BUF, so they are written as one piece.
  ASSERT_EQ(::read(fds[0], child, sizeof(child)), (ssize_t)sizeof(child));
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  // Equal arrays would mean that both processes went on drawing from the same copied block.
  EXPECT_NE(std::memcmp(child, parent, sizeof(child)), 0);
}


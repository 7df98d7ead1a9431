// RRSIG signing and verification, SIG(0) over messages, DS digests.
#include <gtest/gtest.h>

#include <dns/diff.h>
#include <dns/dnssec.h>
#include <dns/ds.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/signer.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <qel/buffer.h>
#include <qel/hex.h>
#include <qel/mem.h>
#include <qel/stdtime.h>

#include <algorithm>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace {

// Helpers return pointers into the containers below, which live as long as the fixture, so tests
// can nest calls without freeing names, records or sets. Keys are the exception: whoever calls
// genkey() must free the key before TearDown shuts the crypto library down.
class Dnssec : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), QEL_R_SUCCESS);
    dns_result_register();
    // Read once, so that every offset in a test counts from the same second.
    qel_stdtime_get(&now);
  }
  void TearDown() override {
    // Sets are released while the lists and records behind them still exist; the crypto library
    // and then the memory context go after that.
    for (auto &s : sets) {
      if (dns_rdataset_isassociated(s.get())) dns_rdataset_disassociate(s.get());
    }
    sets.clear();
    dst_lib_destroy();
    qel_mem_destroy(&mctx);
  }
  dns_name_t *name(const char *text) {
    // Allocated one by one, so names handed out earlier stay where they are when the vector grows.
    names.emplace_back(new dns_fixedname_t);
    dns_name_t *n = dns_fixedname_initname(names.back().get());
    EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), QEL_R_SUCCESS);
    return n;
  }
  dns_rdata_t *rdata(dns_rdatatype_t type, const char *text) {
    // The record's wire bytes are written here, and the buffer stays in bufs so that they outlive
    // this call.
    bufs.emplace_back(4096);
    qel_buffer_t b;
    qel_buffer_init(&b, bufs.back().data(), 4096);
    rds.emplace_back();
    dns_rdata_t *rd = &rds.back();
    dns_rdata_init(rd);
    // Class 1 is IN, and relative names are completed with the root. Bad text is a non-fatal
    // failure that prints the text.
    EXPECT_EQ(dns_rdata_fromstring(rd, 1, type, text, dns_rootname, 0, mctx, &b), QEL_R_SUCCESS) << text;
    return rd;
  }
  dns_rdataset_t *set(dns_rdatatype_t type, dns_ttl_t ttl, std::vector<const char *> texts) {
    lists.emplace_back(new dns_rdatalist_t);
    dns_rdatalist_t *l = lists.back().get();
    dns_rdatalist_init(l);
    l->rdclass = 1;
    l->type = type;
    l->ttl = ttl;
    if (type == dns_rdatatype_rrsig) l->covers = 1;
    // Records are linked in the order given, with no sorting and no removal of duplicates, so
    // tests can hand the signing code unordered input.
    for (const char *t : texts) dns_rdatalist_append(l, rdata(type, t));
    sets.emplace_back(new dns_rdataset_t);
    dns_rdataset_t *s = sets.back().get();
    dns_rdataset_init(s);
    EXPECT_EQ(dns_rdatalist_tordataset(l, s), QEL_R_SUCCESS);
    return s;
  }
  // Flags 256 mark a zone key and 257 adds the secure entry point bit; 3 is the protocol value
  // DNSSEC fixes and 1 is class IN. On failure the returned pointer is null.
  dst_key_t *genkey(const char *owner, unsigned int alg, unsigned int bits, unsigned int flags = 256) {
    dst_key_t *k = nullptr;
    EXPECT_EQ(dst_key_generate(name(owner), alg, bits, 0, flags, 3, 1, mctx, &k), QEL_R_SUCCESS);
    return k;
  }
  // Returns the result instead of asserting it, because some tests expect a refusal. The RRSIG
  // gets a buffer of its own in bufs, so sig stays readable after the return. Callers pass a
  // freshly initialised sig.
  qel_result_t sign(const char *owner, dns_rdataset_t *s, dst_key_t *k, qel_stdtime_t from, qel_stdtime_t to,
                    dns_rdata_t *sig) {
    bufs.emplace_back(2048);
    qel_buffer_t b;
    qel_buffer_init(&b, bufs.back().data(), 2048);
    return dns_dnssec_sign(name(owner), s, k, &from, &to, mctx, &b, sig);
  }

  qel_mem_t *mctx = nullptr;
  qel_stdtime_t now = 0;
  std::vector<std::unique_ptr<dns_fixedname_t>> names;
  std::list<std::vector<unsigned char>> bufs;
  // A list, not a vector: set() links these records by address, and they must not move when more
  // are added.
  std::list<dns_rdata_t> rds;
  std::vector<std::unique_ptr<dns_rdatalist_t>> lists;
  std::vector<std::unique_ptr<dns_rdataset_t>> sets;
};

// Flags 257, protocol 3, algorithm 13 (ECDSA P-256 with SHA-256). Both the signature test and the
// DS test use it.
const char *rfc6605_key = "257 3 13 GojIhhXUN/u4v54ZQqGSnyhWJwaubCvTmeexv7bR6edbkrSqQpF64cYbcB7wNcP+e+MAnLr+Wi9xMWyQLc8NAA==";

TEST_F(Dnssec, Rfc6605Signature) {
  dst_key_t *key = nullptr;
  ASSERT_EQ(dns_dnssec_keyfromrdata(name("example.net."), rdata(dns_rdatatype_dnskey, rfc6605_key), mctx, &key),
            QEL_R_SUCCESS);
  // The same tag stands in the RRSIG below, which is how the signature names its key.
  EXPECT_EQ(dst_key_id(key), 55648);
  dns_rdataset_t *a = set(dns_rdatatype_a, 3600, {"192.0.2.1"});
  dns_rdata_t *sig = rdata(dns_rdatatype_rrsig,
                           "A 13 3 3600 20100909100439 20100812100439 55648 example.net. "
                           "qx6wLYqmh+l9oCKTN6qIc+bw6ya+KJ8oMz0YP107epXAyGmt+3SNruPFKG7tZoLBLlUzGGus7ZwmwWep666VCw==");
  // The signature was valid only for a few weeks in 2010, so true tells the call to ignore the
  // times; the call with false further down reports it as expired.
  EXPECT_EQ(dns_dnssec_verify(name("www.example.net."), a, key, true, mctx, sig), QEL_R_SUCCESS);
  // The owner is compared without regard to case.
  EXPECT_EQ(dns_dnssec_verify(name("WWW.Example.NET."), a, key, true, mctx, sig), QEL_R_SUCCESS);
  EXPECT_EQ(dns_dnssec_verify(name("www.example.net."), a, key, false, mctx, sig), DNS_R_SIGEXPIRED);
  // The owner name is part of the signed data. "ftp" has as many labels as "www", so the mismatch
  // shows up only in the cryptographic check, as a verify failure.
  EXPECT_EQ(dns_dnssec_verify(name("ftp.example.net."), a, key, true, mctx, sig), DST_R_VERIFYFAILURE);
  dns_rdataset_t *other = set(dns_rdatatype_a, 3600, {"192.0.2.2"});
  EXPECT_EQ(dns_dnssec_verify(name("www.example.net."), other, key, true, mctx, sig), DST_R_VERIFYFAILURE);
  dst_key_free(&key);
}

TEST_F(Dnssec, SignAndVerifyEveryAlgorithm) {
  // The ECDSA rows give 0 bits because the curve fixes the key size.
  struct {
    unsigned int alg, bits;
  } cases[] = {{DST_ALG_RSAMD5, 1024},     {DST_ALG_RSASHA1, 1024}, {DST_ALG_NSEC3RSASHA1, 1024},
               {DST_ALG_RSASHA256, 1024},  {DST_ALG_RSASHA512, 1024}, {DST_ALG_DSA, 512},
               {DST_ALG_NSEC3DSA, 512},    {DST_ALG_ECDSA256, 0},     {DST_ALG_ECDSA384, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.alg);
    dst_key_t *key = genkey("example.", c.alg, c.bits);
    dns_rdataset_t *a = set(dns_rdatatype_a, 300, {"192.0.2.3", "192.0.2.1", "192.0.2.2"});
    dns_rdata_t sig = DNS_RDATA_INIT;
    // The window opens ten seconds before now, so the later checks against the clock fall inside
    // it.
    ASSERT_EQ(sign("www.example.", a, key, now - 10, now + 3600, &sig), QEL_R_SUCCESS);
    dns_rdata_rrsig_t st;
    ASSERT_EQ(dns_rdata_tostruct(&sig, &st, nullptr), QEL_R_SUCCESS);
    // "www" and "example" count as labels, the root does not.
    EXPECT_EQ(st.labels, 2);
    EXPECT_EQ(st.keyid, dst_key_id(key));
    EXPECT_EQ(st.originalttl, 300u);
    // The same records in another order (and a duplicate) verify: canonical order.
    dns_rdataset_t *b = set(dns_rdatatype_a, 300, {"192.0.2.2", "192.0.2.1", "192.0.2.3", "192.0.2.1"});
    EXPECT_EQ(dns_dnssec_verify(name("www.example."), b, key, false, mctx, &sig), QEL_R_SUCCESS);
    // A public-only copy of the key verifies too.
    std::vector<unsigned char> wire(2048);
    qel_buffer_t wb;
    qel_buffer_init(&wb, wire.data(), 2048);
    // Writes only the public half in DNSKEY form; reading it back gives a key that can verify but
    // not sign.
    ASSERT_EQ(dst_key_todns(key, &wb), QEL_R_SUCCESS);
    dns_rdata_t keyrd = DNS_RDATA_INIT;
    // Covers the bytes actually written, not the whole 2048.
    qel_region_t kr{wire.data(), qel_buffer_usedlength(&wb)};
    dns_rdata_fromregion(&keyrd, 1, dns_rdatatype_dnskey, &kr);
    dst_key_t *pub = nullptr;
    ASSERT_EQ(dns_dnssec_keyfromrdata(name("example."), &keyrd, mctx, &pub), QEL_R_SUCCESS);
    EXPECT_EQ(dns_dnssec_verify(name("www.example."), a, pub, false, mctx, &sig), QEL_R_SUCCESS);
    dst_key_free(&pub);
    dst_key_free(&key);
  }
}

TEST_F(Dnssec, TimesWildcardsAndMismatches) {
  dst_key_t *key = genkey("example.", DST_ALG_RSASHA256, 1024);
  dns_rdataset_t *a = set(dns_rdatatype_a, 300, {"192.0.2.1"});
  dns_rdata_t sig = DNS_RDATA_INIT;
  // Inception lies 100 seconds ahead: checked against the clock it is too early, and with the
  // times ignored the same signature is good.
  ASSERT_EQ(sign("www.example.", a, key, now + 100, now + 3600, &sig), QEL_R_SUCCESS);
  EXPECT_EQ(dns_dnssec_verify(name("www.example."), a, key, false, mctx, &sig), DNS_R_SIGFUTURE);
  EXPECT_EQ(dns_dnssec_verify(name("www.example."), a, key, true, mctx, &sig), QEL_R_SUCCESS);
  // The record is initialised again before each reuse, since sign() fills it anew.
  dns_rdata_init(&sig);
  ASSERT_EQ(sign("www.example.", a, key, now - 3600, now - 100, &sig), QEL_R_SUCCESS);
  EXPECT_EQ(dns_dnssec_verify(name("www.example."), a, key, false, mctx, &sig), DNS_R_SIGEXPIRED);
  // Expiry before inception is refused at signing.
  dns_rdata_init(&sig);
  EXPECT_EQ(sign("www.example.", a, key, now, now - 1, &sig), DNS_R_INVALIDTIME);

  // A signature made at the wildcard covers names below it.
  dns_rdata_init(&sig);
  ASSERT_EQ(sign("*.example.", a, key, now - 10, now + 3600, &sig), QEL_R_SUCCESS);
  dns_rdata_rrsig_t st;
  ASSERT_EQ(dns_rdata_tostruct(&sig, &st, nullptr), QEL_R_SUCCESS);
  // The asterisk is not counted, so "*.example." has one label. A verifier recognises a wildcard
  // by this count being lower than the owner's.
  EXPECT_EQ(st.labels, 1);
  dns_fixedname_t wfn;
  dns_name_t *wild = dns_fixedname_initname(&wfn);
  // "a.b.example." has three labels and the signature one, so the verifier keeps the last label,
  // puts an asterisk in front and checks "*.example.". verify3 reports this with its own result
  // code and stores the wildcard name in wild.
  EXPECT_EQ(dns_dnssec_verify3(name("a.b.example."), a, key, false, 0, mctx, &sig, wild), DNS_R_FROMWILDCARD);
  EXPECT_TRUE(dns_name_equal(wild, name("*.example.")));
  // The shorter call reports the same wildcard match as plain success, so a caller that must know
  // about the expansion needs verify3.
  EXPECT_EQ(dns_dnssec_verify(name("a.b.example."), a, key, false, mctx, &sig), QEL_R_SUCCESS);
  EXPECT_EQ(dns_dnssec_verify(name("*.example."), a, key, false, mctx, &sig), QEL_R_SUCCESS);
  // More labels in the signature than the owner has.
  dns_rdata_init(&sig);
  // Signed with three labels and checked against an owner with two. No wildcard can explain that,
  // so the result is an invalid signature and not a failed cryptographic check.
  ASSERT_EQ(sign("a.b.example.", a, key, now - 10, now + 3600, &sig), QEL_R_SUCCESS);
  EXPECT_EQ(dns_dnssec_verify(name("b.example."), a, key, false, mctx, &sig), DNS_R_SIGINVALID);

  // The exponent limit of verify3: 65537 has 17 bits.
  dns_rdata_init(&sig);
  ASSERT_EQ(sign("www.example.", a, key, now - 10, now + 3600, &sig), QEL_R_SUCCESS);
  // The limit is inclusive: 17 passes and 16 does not. The 0 given to verify3 earlier let an
  // exponent of this size through, so it sets no limit.
  EXPECT_EQ(dns_dnssec_verify3(name("www.example."), a, key, false, 17, mctx, &sig, nullptr), QEL_R_SUCCESS);
  EXPECT_EQ(dns_dnssec_verify3(name("www.example."), a, key, false, 16, mctx, &sig, nullptr), DST_R_VERIFYFAILURE);
  // Another key, another signer, another type: not this key's signature.
  dst_key_t *other = genkey("example.", DST_ALG_RSASHA256, 1024);
  dst_key_t *elsewhere = genkey("example.org.", DST_ALG_RSASHA256, 1024);
  // This key has the same owner and algorithm as the signing key, which leaves the key tag to tell
  // them apart. The next key differs in its owner name as well.
  EXPECT_EQ(dns_dnssec_verify(name("www.example."), a, other, false, mctx, &sig), DNS_R_SIGINVALID);
  EXPECT_EQ(dns_dnssec_verify(name("www.example."), a, elsewhere, false, mctx, &sig), DNS_R_SIGINVALID);
  // The signature says it covers type A, so a AAAA set is turned away whatever its contents.
  dns_rdataset_t *aaaa = set(dns_rdatatype_aaaa, 300, {"2001:db8::1"});
  EXPECT_EQ(dns_dnssec_verify(name("www.example."), aaaa, key, false, mctx, &sig), DNS_R_SIGINVALID);
  // A signer that is not an ancestor of the owner.
  dns_rdata_t osig = DNS_RDATA_INIT;
  ASSERT_EQ(sign("www.example.", a, elsewhere, now - 10, now + 3600, &osig), QEL_R_SUCCESS);
  EXPECT_EQ(dns_dnssec_verify(name("www.example."), a, elsewhere, false, mctx, &osig), DNS_R_SIGINVALID);

  // A buffer too small for the RRSIG.
  dns_rdata_t small = DNS_RDATA_INIT;
  // The RRSIG needs 18 bytes of fixed fields, 9 for the signer "example." and 128 for a 1024-bit
  // RSA signature: 155 in all, against 40 here.
  unsigned char tiny[40];
  qel_buffer_t tb;
  qel_buffer_init(&tb, tiny, sizeof(tiny));
  // Variables because dns_dnssec_sign takes the times by pointer. The fixture's sign() is bypassed
  // since it brings its own large buffer.
  qel_stdtime_t from = now, to = now + 10;
  EXPECT_EQ(dns_dnssec_sign(name("www.example."), a, key, &from, &to, mctx, &tb, &small), QEL_R_NOSPACE);
  // A failed signing must leave no partial record in the buffer.
  EXPECT_EQ(qel_buffer_usedlength(&tb), 0u);
  dst_key_free(&key);
  dst_key_free(&other);
  dst_key_free(&elsewhere);
}

// The signing core's one set by one key: the RRSIG lands in the difference
// with the caller's TTL and times, and a failure adds nothing.
TEST_F(Dnssec, SignerCoreSignsIntoADifference) {
  dst_key_t *key = genkey("example.", DST_ALG_RSASHA256, 1024);
  // The set's TTL is 3600 while the RRSIG is asked for with 1800, so the checks can tell the two
  // apart: the tuple carries 1800 and the original TTL field inside the signature 3600.
  dns_rdataset_t *a = set(dns_rdatatype_a, 3600, {"192.0.2.1", "192.0.2.2"});
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  ASSERT_EQ(dns_signer_sign(name("www.example."), a, key, now - 60, now + 7200, 1800, mctx, &diff), QEL_R_SUCCESS);
  ASSERT_NE(diff.tuples.head, nullptr);
  dns_difftuple_t *t = diff.tuples.head;
  // Head and tail being the same tuple shows that exactly one was added.
  EXPECT_EQ(t, diff.tuples.tail);
  EXPECT_EQ(t->op, DNS_DIFFOP_ADD);
  EXPECT_EQ(t->ttl, 1800u);
  EXPECT_TRUE(dns_name_equal(&t->name, name("www.example.")));
  dns_rdata_rrsig_t st;
  ASSERT_EQ(dns_rdata_tostruct(&t->rdata, &st, nullptr), QEL_R_SUCCESS);
  EXPECT_EQ(st.covered, dns_rdatatype_a);
  EXPECT_EQ(st.originalttl, 3600u);
  EXPECT_EQ(st.timesigned, now - 60);
  EXPECT_EQ(st.timeexpire, now + 7200);
  EXPECT_EQ(dns_dnssec_verify(name("www.example."), a, key, false, mctx, &t->rdata), QEL_R_SUCCESS);
  // Expiry before inception: refused, and the difference keeps what it had.
  EXPECT_EQ(dns_signer_sign(name("www.example."), a, key, now, now - 1, 1800, mctx, &diff), DNS_R_INVALIDTIME);
  // Same head and same tail as before: the refused call neither added a tuple nor replaced the
  // first one.
  EXPECT_EQ(diff.tuples.head, t);
  EXPECT_EQ(diff.tuples.tail, t);
  // Frees the tuples, so t and the signature it holds cannot be used from here on.
  dns_diff_clear(&diff);
  dst_key_free(&key);

  // Which sets of a node are signed: at a delegation only DS and the
  // zone's own chain type (an NSEC left in an NSEC3 zone is not).
  struct {
    dns_rdatatype_t type;
    bool delegation;
    dns_rdatatype_t chain;
    bool signs;
  } cases[] = {
      {dns_rdatatype_a, false, dns_rdatatype_nsec, true},      {dns_rdatatype_rrsig, false, dns_rdatatype_nsec, false},
      {dns_rdatatype_nsec, false, dns_rdatatype_nsec, true},   {dns_rdatatype_ns, true, dns_rdatatype_nsec, false},
      {dns_rdatatype_a, true, dns_rdatatype_nsec, false},      {dns_rdatatype_ds, true, dns_rdatatype_nsec3, true},
      {dns_rdatatype_nsec, true, dns_rdatatype_nsec, true},    {dns_rdatatype_nsec, true, dns_rdatatype_nsec3, false},
      {dns_rdatatype_rrsig, true, dns_rdatatype_rrsig, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(dns_signer_signstype(c.type, c.delegation, c.chain), c.signs) << c.type << " " << c.delegation;
}

TEST_F(Dnssec, SelfSignsAndKeyActive) {
  dst_key_t *ksk = genkey("example.", DST_ALG_ECDSA256, 0, 257);
  dst_key_t *zsk = genkey("example.", DST_ALG_ECDSA256, 0, 256);
  // The DNSKEY records below point into these vectors, so they must live as long as the key set is
  // in use.
  std::vector<unsigned char> w1(512), w2(512);
  qel_buffer_t b1, b2;
  qel_buffer_init(&b1, w1.data(), 512);
  qel_buffer_init(&b2, w2.data(), 512);
  ASSERT_EQ(dst_key_todns(ksk, &b1), QEL_R_SUCCESS);
  ASSERT_EQ(dst_key_todns(zsk, &b2), QEL_R_SUCCESS);
  // Built by hand because set() starts from text and these records come from wire bytes.
  dns_rdatalist_t l;
  dns_rdatalist_init(&l);
  l.rdclass = 1;
  l.type = dns_rdatatype_dnskey;
  l.ttl = 3600;
  dns_rdata_t r1 = DNS_RDATA_INIT, r2 = DNS_RDATA_INIT;
  qel_region_t g1{w1.data(), qel_buffer_usedlength(&b1)}, g2{w2.data(), qel_buffer_usedlength(&b2)};
  dns_rdata_fromregion(&r1, 1, dns_rdatatype_dnskey, &g1);
  dns_rdata_fromregion(&r2, 1, dns_rdatatype_dnskey, &g2);
  dns_rdatalist_append(&l, &r1);
  dns_rdatalist_append(&l, &r2);
  dns_rdataset_t keyset;
  dns_rdataset_init(&keyset);
  ASSERT_EQ(dns_rdatalist_tordataset(&l, &keyset), QEL_R_SUCCESS);
  dns_rdata_t sig = DNS_RDATA_INIT;
  // Both keys are in the set, but only the key-signing key signs it.
  ASSERT_EQ(sign("example.", &keyset, ksk, now - 10, now + 3600, &sig), QEL_R_SUCCESS);
  dns_rdatalist_t sl;
  dns_rdatalist_init(&sl);
  sl.rdclass = 1;
  sl.type = dns_rdatatype_rrsig;
  // An RRSIG set is identified by the type it covers as well as its own, so this must name DNSKEY.
  sl.covers = dns_rdatatype_dnskey;
  sl.ttl = 3600;
  dns_rdatalist_append(&sl, &sig);
  dns_rdataset_t sigset;
  dns_rdataset_init(&sigset);
  ASSERT_EQ(dns_rdatalist_tordataset(&sl, &sigset), QEL_R_SUCCESS);
  // True for the key that made the signature and false for the other, although both are members of
  // the signed set.
  EXPECT_TRUE(dns_dnssec_selfsigns(&r1, name("example."), &keyset, &sigset, false, mctx));
  EXPECT_FALSE(dns_dnssec_selfsigns(&r2, name("example."), &keyset, &sigset, false, mctx));
  EXPECT_TRUE(dns_dnssec_signs(&r1, name("example."), &keyset, &sigset, false, mctx));
  // These two sets are local and not in the fixture's list, so TearDown would not release them; it
  // has to happen while the lists on the stack still exist.
  dns_rdataset_disassociate(&keyset);
  dns_rdataset_disassociate(&sigset);

  // Activity from the times.
  EXPECT_TRUE(dns_dnssec_keyactive(zsk, now));  // no metadata
  // One time is enough to end the treatment of a key without metadata: published but with no
  // activation time, it is not active.
  dst_key_settime(zsk, DST_TIME_PUBLISH, now - 100);
  EXPECT_FALSE(dns_dnssec_keyactive(zsk, now));  // published, not active
  // Activation is inclusive: active at now, not one second earlier.
  dst_key_settime(zsk, DST_TIME_ACTIVATE, now);
  EXPECT_TRUE(dns_dnssec_keyactive(zsk, now));
  EXPECT_FALSE(dns_dnssec_keyactive(zsk, now - 1));
  // Inactivity is inclusive too, so the active span is from now up to and including now + 9.
  dst_key_settime(zsk, DST_TIME_INACTIVE, now + 10);
  EXPECT_TRUE(dns_dnssec_keyactive(zsk, now + 9));
  EXPECT_FALSE(dns_dnssec_keyactive(zsk, now + 10));
  // now + 5 is still before the inactive time, so only the revocation can make the answer false.
  dst_key_settime(zsk, DST_TIME_REVOKE, now + 5);
  EXPECT_FALSE(dns_dnssec_keyactive(zsk, now + 5));
  // With private key format 1.2 the times are disregarded: now + 100 is past both the revocation
  // and the inactive time, yet the key counts as active.
  dst_key_setprivateformat(zsk, 1, 2);  // old style: always active
  EXPECT_TRUE(dns_dnssec_keyactive(zsk, now + 100));
  dst_key_free(&ksk);
  dst_key_free(&zsk);
}

TEST_F(Dnssec, Sig0) {
  for (unsigned int alg : {(unsigned int)DST_ALG_RSASHA256, (unsigned int)DST_ALG_ECDSA256}) {
    SCOPED_TRACE(alg);
    unsigned int bits = alg == DST_ALG_ECDSA256 ? 0 : 1024;
    // The owner type marks a host or client key instead of the zone key that genkey() makes by
    // default.
    dst_key_t *key = genkey("client.example.", alg, bits, DNS_KEYOWNER_ENTITY);
    // A DNS UPDATE message: a 12-byte header with ID 0x1234, where 0x28 is opcode 5 with the
    // response bit clear, and a count of one, then the zone "example." with type SOA (6) and class
    // IN (1).
    std::vector<unsigned char> msg = {0x12, 0x34, 0x28, 0, 0, 1, 0, 0, 0, 0, 0, 0, 7, 'e', 'x', 'a', 'm', 'p', 'l',
                                      'e', 0, 0, 6, 0, 1};
    // Points at the vector's own storage, so changing msg below changes what the next verification
    // reads.
    qel_region_t m{msg.data(), (unsigned int)msg.size()};
    unsigned char buf[1024];
    qel_buffer_t b;
    qel_buffer_init(&b, buf, sizeof(buf));
    dns_rdata_t sig = DNS_RDATA_INIT;
    ASSERT_EQ(dns_dnssec_signwire(&m, nullptr, key, now, mctx, &b, &sig), QEL_R_SUCCESS);
    dns_rdata_sig_t st;
    ASSERT_EQ(dns_rdata_tostruct(&sig, &st, nullptr), QEL_R_SUCCESS);
    // The validity window reaches 300 seconds to either side of the signing time, which is why the
    // checks below use 301.
    EXPECT_EQ(st.timesigned, now - 300);
    EXPECT_EQ(st.timeexpire, now + 300);
    // A covered type of 0 is what marks a SIG record as SIG(0), a signature over a message instead
    // of a record set.
    EXPECT_EQ(st.covered, 0);
    EXPECT_EQ(dns_dnssec_verifywire(&m, nullptr, &sig, key, now, mctx), QEL_R_SUCCESS);
    EXPECT_EQ(dns_dnssec_verifywire(&m, nullptr, &sig, key, now + 301, mctx), DNS_R_SIGEXPIRED);
    EXPECT_EQ(dns_dnssec_verifywire(&m, nullptr, &sig, key, now - 301, mctx), DNS_R_SIGFUTURE);
    // Flips the response bit, 0x28 to 0xa8, and a single changed bit must break the signature. The
    // second XOR restores the message for the checks that follow.
    msg[2] ^= 0x80;
    EXPECT_EQ(dns_dnssec_verifywire(&m, nullptr, &sig, key, now, mctx), DST_R_VERIFYFAILURE);
    msg[2] ^= 0x80;
    // A response covers the request: without it, it fails.
    dns_rdata_t rsig = DNS_RDATA_INIT;
    // The one message serves as both response and request. The signature is written to b behind
    // the first one, which is still needed for the last check.
    ASSERT_EQ(dns_dnssec_signwire(&m, &m, key, now, mctx, &b, &rsig), QEL_R_SUCCESS);
    EXPECT_EQ(dns_dnssec_verifywire(&m, &m, &rsig, key, now, mctx), QEL_R_SUCCESS);
    EXPECT_EQ(dns_dnssec_verifywire(&m, nullptr, &rsig, key, now, mctx), DST_R_VERIFYFAILURE);
    dst_key_t *other = genkey("other.example.", alg, bits, DNS_KEYOWNER_ENTITY);
    // A key with another owner name is rejected as not belonging to the signature, a different
    // result from the failed check of a changed message.
    EXPECT_EQ(dns_dnssec_verifywire(&m, nullptr, &sig, other, now, mctx), DNS_R_SIGINVALID);
    dst_key_free(&other);
    dst_key_free(&key);
  }
}

TEST_F(Dnssec, DsDigests) {
  dns_rdata_t *key = rdata(dns_rdatatype_dnskey,
                           "256 3 5 AQOeiiR0GOMYkDshWoSKz9XzfwJr1AYtsmx3TGkJaNXVbfi/2pHm822aJ5iI9BMzNXxeYCmZDRD99WYwYqUS"
                           "djMmmAphXdvxegXd/M5+X7OrzKBaMbCVdFLUUh6DhweJBjEVv5f2wwjM9XzcnOf+EPbtG9DMBmADjFDc2w/rljwvFw==");
  dns_rdata_t *ec = rdata(dns_rdatatype_dnskey, rfc6605_key);
  // The expected text is the key tag, the algorithm, the digest type and the digest. The owner
  // name is digested in lower case, so the row with capitals still gives the published value.
  struct {
    dns_rdata_t *key;
    const char *owner;
    unsigned int type;
    const char *want;
  } cases[] = {
      // RFC 4034 section 5.4 and RFC 4509 section 2.3.
      {key, "dskey.example.com.", 1, "60485 5 1 2BB183AF5F22588179A53B0A98631FAD1A292118"},
      {key, "DSKEY.example.com.", 2, "60485 5 2 D4B7D520E7BB5F0F67674A0CCEB1E3E0614B93C4F9E99B8383F6A1E4469DA50A"},
      // RFC 6605 section 6.1 (SHA-256) and the SHA-384 form.
      {ec, "example.net.", 2, "55648 13 2 B4C8C1FE2E7477127B27115656AD6256F424625BF5C1E2770CE6D6E37DF61D17"},
      {ec, "example.net.", 4,
       "55648 13 4 3BE4B980B34443E569255F4A347D4C8E8E18DE755FB8072D7B355C44C56B50A61E8050AE636041B9664A04F05AEF2680"},
  };
  for (const auto &c : cases) {
    // The DS record's data is placed in this buffer, so it has to stay in scope until the text has
    // been produced.
    unsigned char buf[DNS_DS_BUFFERSIZE];
    dns_rdata_t ds = DNS_RDATA_INIT;
    ASSERT_EQ(dns_ds_buildrdata(name(c.owner), c.key, c.type, buf, &ds), QEL_R_SUCCESS);
    char text[512];
    qel_buffer_t tb;
    qel_buffer_init(&tb, text, sizeof(text));
    ASSERT_EQ(dns_rdata_totext(&ds, nullptr, &tb), QEL_R_SUCCESS);
    // The text buffer has no terminating zero, so the length comes from the buffer.
    EXPECT_EQ(std::string(text, qel_buffer_usedlength(&tb)), c.want);
  }
  unsigned char buf[DNS_DS_BUFFERSIZE];
  dns_rdata_t ds = DNS_RDATA_INIT;
  // Types 5 and 0 are expected to fail in every build. Type 3 is tested below only where the
  // library says it lacks that digest.
  EXPECT_EQ(dns_ds_buildrdata(name("x."), key, 5, buf, &ds), DST_R_UNSUPPORTEDALG);
  EXPECT_EQ(dns_ds_buildrdata(name("x."), key, 0, buf, &ds), DST_R_UNSUPPORTEDALG);
  if (!dns_ds_digest_supported(3)) {
    EXPECT_EQ(dns_ds_buildrdata(name("x."), key, 3, buf, &ds), DST_R_UNSUPPORTEDALG);
  }
}

}  // namespace

// --- key lists ---

#include <dns/diff.h>

namespace {

// Follows six keys through their life as files: written with different times, found again with the
// hints those times call for, merged into an empty zone, and read back from the resulting DNSKEY
// set.
TEST_F(Dnssec, KeyListsFromTimes) {
  // An array, because mkdtemp writes the final name over the X characters.
  char tmpl[] = "/tmp/dstkeys-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  struct {
    const char *what;
    int publish, activate, revoke, inactive, del;  // offsets from now, 0 = unset
    bool old;
    bool want_publish, want_sign, want_remove;
  } cases[] = {
      {"prepublished", -100, 1000, 0, 0, 0, false, true, false, false},
      {"active", -100, -50, 0, 0, 0, false, true, true, false},
      {"inactive", -100, -50, 0, -10, 0, false, true, false, false},
      {"deleted", -100, -50, 0, -20, -10, false, false, false, true},
      {"revoked", -100, -50, -5, 0, 0, false, true, true, false},
      {"no metadata", 0, 0, 0, 0, 0, true, true, true, false},
  };
  // tags[i] is the tag of cases[i], which later leads from a key found on disk back to its row.
  // taken holds both possible tags of each accepted key.
  std::vector<dns_keytag_t> tags, taken;
  for (const auto &c : cases) {
    // Keys are files named by their tag, and a revoked key's tag is another:
    // a key whose tags meet an earlier key's would replace its file.
    dst_key_t *k = nullptr;
    for (;;) {
      k = genkey("example.", DST_ALG_ECDSA256, 0, 257);
      // The tag as it is now and the tag the key would have once revoked.
      const dns_keytag_t mine[] = {dst_key_id(k), dst_key_rid(k)};
      bool clash = false;
      for (dns_keytag_t t : mine) clash = clash || std::find(taken.begin(), taken.end(), t) != taken.end();
      if (!clash) {
        taken.insert(taken.end(), std::begin(mine), std::end(mine));
        break;
      }
      dst_key_free(&k);
    }
    // Indexed by the DST_TIME constants: the leading 0 fills the slot before DST_TIME_PUBLISH, and
    // the rest must keep the constants' order of publish, activate, revoke, inactive and delete.
    int offs[] = {0, c.publish, c.activate, c.revoke, c.inactive, c.del};
    for (int i = DST_TIME_PUBLISH; i <= DST_TIME_DELETE; i++) {
      // The sum is made in signed arithmetic because most offsets are negative, for example now -
      // 100, and converted only afterwards.
      if (offs[i] != 0) dst_key_settime(k, i, (std::uint32_t)((int)now + offs[i]));
    }
    // The old private key format has no times, which gives the "no metadata" row its hints to
    // publish and sign.
    if (c.old) dst_key_setprivateformat(k, 1, 2);
    ASSERT_EQ(dst_key_tofile(k, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), QEL_R_SUCCESS);
    tags.push_back(dst_key_id(k));
    dst_key_free(&k);
  }
  dns_dnsseckeylist_t found = {nullptr, nullptr};
  // The name is in capitals although the keys were made for "example.", so the search must
  // disregard case.
  ASSERT_EQ(dns_dnssec_findmatchingkeys(name("EXAMPLE."), dir.c_str(), mctx, &found), QEL_R_SUCCESS);
  unsigned int n = 0;
  for (dns_dnsseckey_t *k = found.head; k != nullptr; k = k->link.next) {
    n++;
    std::size_t i = 0;
    while (i < tags.size() && tags[i] != dst_key_id(k->key) && tags[i] != (dst_key_id(k->key) ^ 0)) i++;
    // A revoked key's tag changed with its REVOKE flag.
    if (i == tags.size()) {
      // 4 is the index of the "revoked" row in cases. It must be changed along with the table if
      // rows are added or moved before it.
      ASSERT_TRUE(dst_key_flags(k->key) & DNS_KEYFLAG_REVOKE);
      i = 4;
    }
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(k->hint_publish, cases[i].want_publish);
    EXPECT_EQ(k->hint_sign, cases[i].want_sign);
    EXPECT_EQ(k->hint_remove, cases[i].want_remove);
    EXPECT_TRUE(k->ksk);
    EXPECT_TRUE(dst_key_isprivate(k->key));
  }
  // The deleted key is found as well; it is only marked for removal.
  EXPECT_EQ(n, 6u);
  dns_dnsseckeylist_t none = {nullptr, nullptr};
  EXPECT_EQ(dns_dnssec_findmatchingkeys(name("other."), dir.c_str(), mctx, &none), QEL_R_NOTFOUND);

  // Merged into an empty zone: every key due for publication is added.
  dns_dnsseckeylist_t keys = {nullptr, nullptr};
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  ASSERT_EQ(dns_dnssec_updatekeys(&keys, &found, nullptr, name("example."), 3600, &diff, false, mctx, nullptr),
            QEL_R_SUCCESS);
  unsigned int adds = 0;
  for (dns_difftuple_t *t = diff.tuples.head; t != nullptr; t = t->link.next) {
    EXPECT_EQ(t->op, DNS_DIFFOP_ADD);
    EXPECT_EQ(t->ttl, 3600u);
    adds++;
  }
  // Six keys were found and the deleted one is not due for publication, which leaves five.
  EXPECT_EQ(adds, 5u);
  // The merge leaves found empty, so the clean-up at the end has to walk only keys and fromzone.
  EXPECT_EQ(found.head, nullptr);

  // The zone's DNSKEY set back into a list, twice: the second adds nothing.
  dns_rdatalist_t l;
  dns_rdatalist_init(&l);
  l.rdclass = 1;
  l.type = dns_rdatatype_dnskey;
  l.ttl = 3600;
  // The list links the records inside the difference's tuples without copying them, so the
  // difference must not be cleared while keyset is in use.
  for (dns_difftuple_t *t = diff.tuples.head; t != nullptr; t = t->link.next) dns_rdatalist_append(&l, &t->rdata);
  dns_rdataset_t keyset;
  dns_rdataset_init(&keyset);
  ASSERT_EQ(dns_rdatalist_tordataset(&l, &keyset), QEL_R_SUCCESS);
  dns_dnsseckeylist_t fromzone = {nullptr, nullptr};
  ASSERT_EQ(dns_dnssec_keylistfromrdataset(name("example."), dir.c_str(), mctx, &keyset, nullptr, nullptr, false,
                                           false, &fromzone),
            QEL_R_SUCCESS);
  unsigned int z = 0;
  for (dns_dnsseckey_t *k = fromzone.head; k != nullptr; k = k->link.next) z++;
  EXPECT_EQ(z, 5u);
  // Hands in the list that is already filled, this time with the last flag true. Keys already
  // present must be recognised, so the count stays at five.
  ASSERT_EQ(dns_dnssec_keylistfromrdataset(name("example."), dir.c_str(), mctx, &keyset, nullptr, nullptr, false,
                                           true, &fromzone),
            QEL_R_SUCCESS);
  unsigned int z2 = 0;
  for (dns_dnsseckey_t *k = fromzone.head; k != nullptr; k = k->link.next) z2++;
  EXPECT_EQ(z2, 5u);
  // Comes before dns_diff_clear because the records behind this set belong to the difference.
  dns_rdataset_disassociate(&keyset);
  for (dns_dnsseckeylist_t *list : {&keys, &fromzone}) {
    while (list->head != nullptr) {
      dns_dnsseckey_t *k = list->head;
      // The next pointer is taken before the destroy call, which frees the node holding it.
      list->head = k->link.next;
      dns_dnsseckey_destroy(mctx, &k);
    }
  }
  dns_diff_clear(&diff);
  // Last, because the calls above are given this directory to find the key files in.
  std::string cmd = "rm -rf '" + dir + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace

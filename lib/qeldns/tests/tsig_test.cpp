// TSIG keys, rings and the MAC over raw messages. The MACs were made by
// dnspython over the same bytes.
#include "msgtest_util.h"

#include <gtest/gtest.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rbt.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <qel/hex.h>
#include <qel/mem.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Checks TSIG on two levels: first over raw bytes with fixed times, then through whole messages.
// On the raw level dns_tsig_signwire fills a record, which is compared with known MACs and handed
// back through check() to dns_tsig_verifywire. On the message level serve() acts as the server and
// check_reply() as the client. The MAC of the query ties the two, so a signed query has to be
// rendered before a reply can be checked against it. Times are passed in on the raw level, so
// those tests do not depend on the clock.
std::vector<unsigned char> hex(const char *text) {
  // Room for 1024 decoded bytes; a longer text would fail the decoding. The vector is then cut to
  // what was written.
  std::vector<unsigned char> v(1024);
  qel_buffer_t b;
  qel_buffer_init(&b, v.data(), (unsigned int)v.size());
  EXPECT_EQ(qel_hex_decodestring(text, &b), QEL_R_SUCCESS);
  v.resize(qel_buffer_usedlength(&b));
  return v;
}

// Sets up the libraries and one fixed message and secret for all tests. Keys are made in mctx, so
// a test has to detach its own before TearDown destroys the context.
class Tsig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), QEL_R_SUCCESS);
    dns_result_register();
  }
  void TearDown() override {
    dst_lib_destroy();
    qel_mem_destroy(&mctx);
  }
  dns_name_t *name(const char *text) {
    // Each name is its own heap block, so pointers handed out earlier stay valid when the vector
    // grows.
    names.emplace_back(new dns_fixedname_t);
    dns_name_t *n = dns_fixedname_initname(names.back().get());
    EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), QEL_R_SUCCESS);
    return n;
  }
  // The key belongs to no ring; the caller holds the reference and has to detach it. `bits`
  // shortens the MAC the key sends and accepts: 80 bits are 10 bytes, and 0 leaves the full
  // length.
  dns_tsigkey_t *key(const char *keyname, const dns_name_t *alg, unsigned int bits = 0) {
    dns_tsigkey_t *k = nullptr;
    EXPECT_EQ(dns_tsigkey_create(name(keyname), alg, (const unsigned char *)secret, 16, false, nullptr, 0, 0, mctx,
                                 nullptr, &k),
              QEL_R_SUCCESS);
    if (k != nullptr && bits != 0) dst_key_setbits(k->key, (std::uint16_t)bits);
    return k;
  }
  qel_result_t check(dns_tsigkey_t *k, const dns_tsig_record &rec, std::uint64_t now, const qel_region_t *qmac,
                     std::uint16_t *te, bool response = false, bool timersonly = false,
                     dst_context_t **running = nullptr) {
    // Always verifies the fixture's msg; only the record, the clock and the earlier MAC vary. For
    // a message inside a stream qmac is null and `running` carries what came before.
    qel_region_t m{msg.data(), (unsigned int)msg.size()};
    return dns_tsig_verifywire(k, &m, qmac, timersonly, response, rec.timesigned, rec.fudge, rec.error, rec.signature,
                               rec.siglen, rec.other, rec.otherlen, (qel_stdtime_t)now, running, te);
  }

  qel_mem_t *mctx = nullptr;
  std::vector<std::unique_ptr<dns_fixedname_t>> names;
  const char *secret = "0123456789abcdef";
  // A query for example. SOA, ID 0x1234.
  std::vector<unsigned char> msg = hex("123401000001000000000000076578616d706c650000060001");
};

TEST_F(Tsig, MacsMatchAnIndependentImplementation) {
  struct {
    const dns_name_t *alg;
    const char *mac;
  } cases[] = {
      {dns_tsig_hmacmd5_name, "088ad2457dd0fbbdcae6405db507d5ea"},
      {dns_tsig_hmacsha1_name, "6ac5d103fed15342fe4419714427e49612020a13"},
      {dns_tsig_hmacsha224_name, "c4a913d6bc91092125a1b158b17cea82247c4fa91908e20db95e0487"},
      {dns_tsig_hmacsha256_name, "e625ee3d6fd889f1a7a459b80980bbe86da050633f26682cc6fc5c117c6a213f"},
      {dns_tsig_hmacsha384_name,
       "a0ad356bfbef68ae78d5ad267be589ce5aef781c2167a37029b4c1360c08a91a15dc52161b5fe406f2cb3ad2618dae84"},
      {dns_tsig_hmacsha512_name,
       "01d3a7f050473632356d9c99bb32fc4daf2ef134be5e251d2e0971762d742eb8b2c096a8c6ed0324bafedd0df61e0834a7472fc192f3f9"
       "6479aceb9bd8e8dfa5"},
  };
  for (const auto &c : cases) {
    dns_tsigkey_t *k = key("test.key.", c.alg);
    ASSERT_NE(k, nullptr);
    qel_region_t m{msg.data(), (unsigned int)msg.size()};
    dns_tsig_record rec;
    ASSERT_EQ(dns_tsig_signwire(k, &m, nullptr, false, 0, 1700000000, &rec), QEL_R_SUCCESS);
    EXPECT_EQ(std::vector<unsigned char>(rec.signature, rec.signature + rec.siglen), hex(c.mac));
    // The original ID is taken from the first two bytes of the message.
    EXPECT_EQ(rec.originalid, 0x1234);
    EXPECT_EQ(rec.fudge, 300);
    // Starts at a value that is no success, so the 0 below must have been written by the check.
    std::uint16_t te = 99;
    EXPECT_EQ(check(k, rec, 1700000000, nullptr, &te), QEL_R_SUCCESS);
    EXPECT_EQ(te, 0);
    // Truncated to 10 bytes (hmac-md5-80 and the like) still verifies when the key allows it.
    dns_tsigkey_t *t = key("test.key.", c.alg, 80);
    // Ten bytes are allowed only where they are at least half the hash: MD5 has 16 (half is 8),
    // SHA-1 has 20 (half is 10). For SHA-224 half is already 14, so the longer hashes are left
    // out. The algorithms are compared by address, which works because the table holds the same
    // constants.
    if (c.alg == dns_tsig_hmacmd5_name || c.alg == dns_tsig_hmacsha1_name) {
      ASSERT_EQ(dns_tsig_signwire(t, &m, nullptr, false, 0, 1700000000, &rec), QEL_R_SUCCESS);
      EXPECT_EQ(rec.siglen, 10);
      auto full = hex(c.mac);
      // The short MAC is the beginning of the full one, not a hash of its own.
      full.resize(10);
      EXPECT_EQ(std::vector<unsigned char>(rec.signature, rec.signature + 10), full);
      EXPECT_EQ(check(t, rec, 1700000000, nullptr, &te), QEL_R_SUCCESS);
      // The untruncated key refuses a MAC shorter than its own.
      EXPECT_EQ(check(k, rec, 1700000000, nullptr, &te), DNS_R_TSIGVERIFYFAILURE);
      EXPECT_EQ(te, dns_tsigerror_badtrunc);
    }
    dns_tsigkey_detach(&k);
    // `t` is made for each algorithm, also for those that skip the truncation, so it is released
    // outside the block.
    dns_tsigkey_detach(&t);
  }
}

TEST_F(Tsig, ResponsesStreamsAndCase) {
  // The key name enters the MAC lower-cased.
  dns_tsigkey_t *k = key("Test.Key.", dns_tsig_hmacsha256_name);
  // Any bytes do for the request's MAC, as long as signer and verifier are given the same.
  unsigned char qmac[] = {1, 2, 3};
  qel_region_t q{qmac, 3};
  qel_region_t m{msg.data(), (unsigned int)msg.size()};
  dns_tsig_record first, second;
  ASSERT_EQ(dns_tsig_signwire(k, &m, &q, false, 0, 1700000000, &first), QEL_R_SUCCESS);
  EXPECT_EQ(std::vector<unsigned char>(first.signature, first.signature + first.siglen),
            hex("919efe7ad084da5fca4c7e07df8fcc32b9c4c1ed073473f7f15beb85289fd3e0"));
  // The next message of the stream covers the previous MAC and the timers.
  qel_region_t prev{first.signature, first.siglen};
  // From the second message on, the fourth argument is true: only the timers enter the MAC, and
  // check() has to be told the same through timersonly. The clock is one second further on.
  ASSERT_EQ(dns_tsig_signwire(k, &m, &prev, true, 0, 1700000001, &second), QEL_R_SUCCESS);
  EXPECT_EQ(std::vector<unsigned char>(second.signature, second.signature + second.siglen),
            hex("0efc4efe2e9987b5a4304121d494f09b99ead7167b686c201112534e946a7249"));
  std::uint16_t te;
  EXPECT_EQ(check(k, first, 1700000000, &q, &te, true), QEL_R_SUCCESS);
  EXPECT_EQ(check(k, first, 1700000000, nullptr, &te, true), DNS_R_TSIGVERIFYFAILURE);  // request MAC missing
  dst_context_t *run = nullptr;
  // The context starts out with the previous MAC in it, which is why check() gets no qmac below.
  ASSERT_EQ(dns_tsig_streamstart(k, first.signature, first.siglen, &run), QEL_R_SUCCESS);
  EXPECT_EQ(check(k, second, 1700000001, nullptr, &te, true, true, &run), QEL_R_SUCCESS);
  // The check uses up the context and clears the pointer, on failure as well, as the end of the
  // next part shows. Each check therefore needs a new dns_tsig_streamstart.
  EXPECT_EQ(run, nullptr);

  // An unsigned message in the middle is covered by the next signed one.
  std::vector<unsigned char> middle = hex("1234840000010000000000000000060001");
  std::vector<unsigned char> both = middle;
  // The signer sees both messages as one run of bytes. The verifier takes them in turn, `middle`
  // through streamadd and msg through check(), and must reach the same MAC.
  both.insert(both.end(), msg.begin(), msg.end());
  qel_region_t b{both.data(), (unsigned int)both.size()};
  dns_tsig_record third;
  // prev is still the MAC of `first`, so `third` is another successor of the first message and
  // does not follow `second`.
  ASSERT_EQ(dns_tsig_signwire(k, &b, &prev, true, 0, 1700000002, &third), QEL_R_SUCCESS);
  ASSERT_EQ(dns_tsig_streamstart(k, first.signature, first.siglen, &run), QEL_R_SUCCESS);
  qel_region_t mid{middle.data(), (unsigned int)middle.size()};
  ASSERT_EQ(dns_tsig_streamadd(run, &mid), QEL_R_SUCCESS);
  EXPECT_EQ(check(k, third, 1700000002, nullptr, &te, true, true, &run), QEL_R_SUCCESS);
  // Dropping the unsigned message breaks it.
  ASSERT_EQ(dns_tsig_streamstart(k, first.signature, first.siglen, &run), QEL_R_SUCCESS);
  EXPECT_EQ(check(k, third, 1700000002, nullptr, &te, true, true, &run), DNS_R_TSIGVERIFYFAILURE);
  EXPECT_EQ(run, nullptr);

  // At most 100 unsigned messages between two signed ones; a signed one
  // starts the count again.
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(dns_tsig_streamstart(k, first.signature, first.siglen, &run), QEL_R_SUCCESS);
    // 100 adds pass and the next is refused. If the count went on from the first round, the second
    // would fail at i = 0.
    for (int i = 0; i < DNS_TSIG_MAXUNSIGNED; i++) ASSERT_EQ(dns_tsig_streamadd(run, &mid), QEL_R_SUCCESS) << i;
    EXPECT_EQ(dns_tsig_streamadd(run, &mid), DNS_R_EXPECTEDTSIG);
    // A refused add leaves the context with the caller, unlike a check, so it has to be destroyed
    // here.
    dst_context_destroy(&run);
  }
  dns_tsigkey_detach(&k);
}

TEST_F(Tsig, Errors) {
  dns_tsigkey_t *k = key("test.key.", dns_tsig_hmacsha256_name);
  qel_region_t m{msg.data(), (unsigned int)msg.size()};
  dns_tsig_record rec;
  ASSERT_EQ(dns_tsig_signwire(k, &m, nullptr, false, 0, 1700000000, &rec), QEL_R_SUCCESS);
  std::uint16_t te = 0;
  // Time: the fudge is inclusive, one second past it is BADTIME.
  EXPECT_EQ(check(k, rec, 1700000300, nullptr, &te), QEL_R_SUCCESS);
  // Signed at 1700000000 with a fudge of 300, the record is good from 1699999700 to 1700000300,
  // both ends included.
  EXPECT_EQ(check(k, rec, 1699999700, nullptr, &te), QEL_R_SUCCESS);
  EXPECT_EQ(check(k, rec, 1700000301, nullptr, &te), DNS_R_CLOCKSKEW);
  EXPECT_EQ(te, dns_tsigerror_badtime);
  EXPECT_EQ(check(k, rec, 1699999699, nullptr, &te), DNS_R_CLOCKSKEW);
  // A changed byte: BADSIG.
  dns_tsig_record bad = rec;
  // The MAC keeps its length, so the form is still right and the failure is one of content.
  bad.signature[5] ^= 1;
  EXPECT_EQ(check(k, bad, 1700000000, nullptr, &te), DNS_R_TSIGVERIFYFAILURE);
  EXPECT_EQ(te, dns_tsigerror_badsig);
  // MAC sizes: longer than the hash, or below max(10, half the hash): FORMERR.
  for (unsigned int len : {33u, 15u, 0u}) {
    // SHA-256 gives 32 bytes: 33 is one too many, and 15 is one below the half, 16, which is more
    // than 10. Length 0 is refused too, as the record has no error set that would explain a
    // missing MAC.
    bad = rec;
    bad.siglen = (std::uint16_t)len;
    EXPECT_EQ(check(k, bad, 1700000000, nullptr, &te), DNS_R_FORMERR) << len;
  }
  // Truncated to 16 bytes is allowed in form, but shorter than this key sends: BADTRUNC.
  bad = rec;
  bad.siglen = 16;
  EXPECT_EQ(check(k, bad, 1700000000, nullptr, &te), DNS_R_TSIGVERIFYFAILURE);
  EXPECT_EQ(te, dns_tsigerror_badtrunc);
  // A reply carrying an error is reported before the MAC is looked at.
  bad = rec;
  bad.error = dns_tsigerror_badkey;
  bad.siglen = 0;
  // With length 0 alone this would be FORMERR, as in the loop above, so this result shows that the
  // error field comes first. It is looked at because `response` is true.
  EXPECT_EQ(check(k, bad, 1700000000, nullptr, &te, true), DNS_R_TSIGERRORSET);

  // Error answers: BADKEY/BADSIG unsigned, BADTIME signed with our time.
  dns_tsig_record e;
  ASSERT_EQ(dns_tsig_signwire(k, &m, nullptr, false, dns_tsigerror_badsig, 1700000000, &e), QEL_R_SUCCESS);
  EXPECT_EQ(e.siglen, 0);
  EXPECT_EQ(e.error, dns_tsigerror_badsig);
  ASSERT_EQ(dns_tsig_signwire(k, &m, nullptr, false, dns_tsigerror_badtime, 1700000000, &e), QEL_R_SUCCESS);
  // The full length of SHA-256: unlike the BADSIG answer above, this one is signed.
  EXPECT_EQ(e.siglen, 32);
  ASSERT_EQ(e.otherlen, 6);
  // The signer's time as 48 bits, high byte first: 0x6553f100 is 1700000000.
  EXPECT_EQ(std::vector<unsigned char>(e.other, e.other + 6), hex("00006553f100"));
  // Verifies in spite of its error field; `response` is left false here, unlike in the BADKEY
  // check above.
  EXPECT_EQ(check(k, e, 1700000000, nullptr, &te), QEL_R_SUCCESS);
  dns_tsigkey_detach(&k);
}

TEST_F(Tsig, KeysAndRings) {
  dns_tsigkey_t *k = nullptr;
  const unsigned char s[] = {1};
  dns_fixedname_t fn;
  dns_name_t *bogus = dns_fixedname_initname(&fn);
  ASSERT_EQ(dns_name_fromstring(bogus, "hmac-sha3.", 0, nullptr), QEL_R_SUCCESS);
  // An algorithm name that is not known is refused whatever the secret; on the next line a known
  // one is refused for a secret of length 0. Both must leave k null, since it is used again below.
  EXPECT_EQ(dns_tsigkey_create(name("k."), bogus, s, 1, false, nullptr, 0, 0, mctx, nullptr, &k), DNS_R_BADALG);
  EXPECT_EQ(dns_tsigkey_create(name("k."), dns_tsig_hmacsha1_name, s, 0, false, nullptr, 0, 0, mctx, nullptr, &k),
            QEL_R_RANGE);
  // Algorithm names compare without regard to case.
  ASSERT_EQ(dns_name_fromstring(bogus, "HMAC-SHA256.", 0, nullptr), QEL_R_SUCCESS);
  EXPECT_EQ(dns_tsig_algtodst(bogus), (unsigned int)DST_ALG_HMACSHA256);
  // The name returned is the shared constant itself, so addresses can be compared.
  EXPECT_EQ(dns_tsig_algfromdst(DST_ALG_HMACMD5), dns_tsig_hmacmd5_name);

  dns_tsigkeyring_t *ring = nullptr;
  ASSERT_EQ(dns_tsigkeyring_create(mctx, &ring), QEL_R_SUCCESS);
  // No pointer is asked for, so the ring alone holds this key.
  ASSERT_EQ(dns_tsigkey_create(name("one.key."), dns_tsig_hmacsha256_name, s, 1, false, nullptr, 0, 0, mctx, ring,
                               nullptr),
            QEL_R_SUCCESS);
  // The same name again, in another case: refused.
  EXPECT_EQ(dns_tsigkey_create(name("ONE.key."), dns_tsig_hmacsha1_name, s, 1, false, nullptr, 0, 0, mctx, ring,
                               &k),
            QEL_R_EXISTS);
  // Refused although the algorithm differs too: a ring takes one key per name. No key is handed
  // out on failure.
  EXPECT_EQ(k, nullptr);
  // A null algorithm matches any. With one given, as below, it has to fit as well as the name.
  ASSERT_EQ(dns_tsigkey_find(&k, name("One.Key."), nullptr, ring), QEL_R_SUCCESS);
  EXPECT_EQ(k->ring, ring);
  dns_tsigkey_t *k2 = nullptr;
  EXPECT_EQ(dns_tsigkey_find(&k2, name("one.key."), dns_tsig_hmacsha1_name, ring), QEL_R_NOTFOUND);
  // Deleted: gone from the ring, still usable by its holder.
  dns_tsigkey_setdeleted(k);
  EXPECT_EQ(dns_tsigkey_find(&k2, name("one.key."), nullptr, ring), QEL_R_NOTFOUND);
  // The holder's reference keeps the secret alive after the key has left the ring; the detach
  // below gives it up.
  EXPECT_NE(k->key, nullptr);
  dns_tsigkey_detach(&k);

  // A generated key past its expiry is not found and leaves the ring.
  ASSERT_EQ(dns_tsigkey_create(name("gen.key."), dns_tsig_hmacmd5_name, s, 1, true, name("client."), 1000, 2000,
                               mctx, ring, nullptr),
            QEL_R_SUCCESS);
  // Keys made with the generated flag are counted by the ring; the plain ones above did not raise
  // this.
  EXPECT_EQ(ring->generated, 1u);
  // The expiry, 2000, lies in the distant past of the real clock. The lookup itself takes the key
  // out, which the fall of the count to 0 shows.
  EXPECT_EQ(dns_tsigkey_find(&k, name("gen.key."), nullptr, ring), QEL_R_NOTFOUND);
  EXPECT_EQ(ring->generated, 0u);
  {
    // The tree is read directly, so the ring's lock is needed. The inner block ends it before the
    // next create, which has to change the same ring.
    qel::shared_lock g(ring->lock);
    EXPECT_EQ(dns_rbt_nodecount(ring->keys) <= 1, true);
  }
  // The ring's keys stay alive while someone holds them.
  ASSERT_EQ(dns_tsigkey_create(name("held.key."), dns_tsig_hmacmd5_name, s, 1, false, nullptr, 0, 0, mctx, ring, &k),
            QEL_R_SUCCESS);
  dns_tsigkeyring_detach(&ring);
  // The key outlives its ring, and its pointer back is cleared, so the later detach does not reach
  // for a ring that is gone.
  EXPECT_EQ(k->ring, nullptr);
  dns_tsigkey_detach(&k);
}

}  // namespace

// --- through the message layer ---

#include <dns/compress.h>
#include <dns/dnssec.h>
#include <dns/message.h>
#include <dns/rdataset.h>

namespace {

// Sends the same keys through rendering and parsing, with server and client in one process. Helper
// parameters and locals called msg hide the raw message of the base class, which plays no part
// here.
class TsigMessage : public Tsig {
 protected:
  // A query for example. SOA, rendered with the message's key.
  std::vector<unsigned char> render(dns_message_t *msg) { return msgtest::render(mctx, msg, 4096); }
  // The message is not signed here: a test sets a key on it first and then renders. The caller
  // destroys it.
  dns_message_t *query() {
    dns_message_t *msg = nullptr;
    EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg), QEL_R_SUCCESS);
    msg->id = 0x4321;
    dns_name_t *n = nullptr;
    EXPECT_EQ(dns_message_gettempname(msg, &n), QEL_R_SUCCESS);
    EXPECT_EQ(dns_name_fromstring(n, "example.", 0, mctx), QEL_R_SUCCESS);
    dns_rdataset_t *s = nullptr;
    EXPECT_EQ(dns_message_gettemprdataset(msg, &s), QEL_R_SUCCESS);
    // Class 1 is IN and type 6 is SOA.
    dns_rdataset_makequestion(s, 1, 6);
    n->list.head = n->list.tail = s;
    dns_message_addname(msg, n, DNS_SECTION_QUESTION);
    return msg;
  }
  dns_message_t *parse(std::vector<unsigned char> &wire) {
    dns_message_t *msg = nullptr;
    EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg), QEL_R_SUCCESS);
    qel_buffer_t b;
    qel_buffer_init(&b, wire.data(), (unsigned int)wire.size());
    qel_buffer_add(&b, (unsigned int)wire.size());
    EXPECT_EQ(dns_message_parse(msg, &b, 0), QEL_R_SUCCESS);
    return msg;
  }
  qel_result_t verify(dns_message_t *msg, dns_tsigkeyring_t *ring) {
    qel_buffer_t b;
    // The MAC covers the message as received, so the saved bytes are used and not a new rendering.
    // The ring may be null when the message already has its key or carries no signature.
    qel_buffer_init(&b, msg->saved.base, msg->saved.length);
    qel_buffer_add(&b, msg->saved.length);
    return dns_tsig_verify(&b, msg, ring, nullptr);
  }
  // The server side: check the request against the ring, answer it.
  std::vector<unsigned char> serve(std::vector<unsigned char> &request, dns_tsigkeyring_t *ring,
                                   qel_result_t expect, std::uint16_t status) {
    // Parsed anew on each call, so the same request bytes can be served several times.
    dns_message_t *msg = parse(request);
    EXPECT_EQ(verify(msg, ring), expect);
    EXPECT_EQ(msg->tsigstatus, status);
    // The message becomes its own reply and keeps the outcome of the check, so the rendering below
    // signs it or, after a failure, adds the TSIG with the error.
    EXPECT_EQ(dns_message_reply(msg, true), QEL_R_SUCCESS);
    auto out = render(msg);
    dns_message_destroy(&msg);
    return out;
  }
  // The client side: check the answer against our key and query MAC.
  qel_result_t check_reply(std::vector<unsigned char> &reply, dns_tsigkey_t *k, dns_message_t *q,
                           std::uint16_t *error = nullptr) {
    dns_message_t *msg = parse(reply);
    if (k != nullptr) {
      // The client knows which key it used and sets it on the parsed reply, so no ring is needed
      // for the check.
      EXPECT_EQ(dns_message_settsigkey(msg, k), QEL_R_SUCCESS);
    }
    // The query's MAC is part of what a reply's MAC covers. It exists only after q was rendered
    // with a key; for an unsigned query qt stays null and nothing is set.
    qel_buffer_t *qt = nullptr;
    EXPECT_EQ(dns_message_getquerytsig(q, mctx, &qt), QEL_R_SUCCESS);
    if (qt != nullptr) {
      EXPECT_EQ(dns_message_setquerytsig(msg, qt), QEL_R_SUCCESS);
      qel_buffer_free(&qt);
    }
    qel_result_t r = verify(msg, nullptr);
    // Pass `error` only where an unsigned error answer is expected, since the MAC must then be
    // empty. If the reply has no TSIG at all, *error is left alone.
    if (error != nullptr && msg->tsig != nullptr) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      EXPECT_EQ(dns_rdataset_first(msg->tsig), QEL_R_SUCCESS);
      dns_rdataset_current(msg->tsig, &rd);
      dns_rdata_any_tsig_t t;
      EXPECT_EQ(dns_rdata_tostruct(&rd, &t, nullptr), QEL_R_SUCCESS);
      *error = t.error;
      EXPECT_EQ(t.siglen, 0);
    }
    dns_message_destroy(&msg);
    return r;
  }
};

TEST_F(TsigMessage, SignedQueryAndAnswer) {
  dns_tsigkeyring_t *ring = nullptr;
  ASSERT_EQ(dns_tsigkeyring_create(mctx, &ring), QEL_R_SUCCESS);
  dns_tsigkey_t *k = key("test.key.", dns_tsig_hmacsha256_name);
  // The key was made without a ring and is added under its own name. Ring and test then hold a
  // reference each, and both are given up at the end.
  ASSERT_EQ(dns_tsigkeyring_add(ring, &k->name, k), QEL_R_SUCCESS);

  dns_message_t *q = query();
  ASSERT_EQ(dns_message_settsigkey(q, k), QEL_R_SUCCESS);
  auto wire = render(q);
  dns_message_t *req = parse(wire);
  ASSERT_NE(req->tsig, nullptr);
  ASSERT_EQ(verify(req, ring), QEL_R_SUCCESS);
  // The very object from the ring, not a copy of it.
  EXPECT_EQ(req->tsigkey, k);
  // Set by hand after the direct verify, because dns_message_signer refuses to name a signer that
  // is not marked as checked.
  req->verify_attempted = req->verified_sig = true;
  dns_fixedname_t sfn;
  dns_name_t *signer = dns_fixedname_initname(&sfn);
  EXPECT_EQ(dns_message_signer(req, signer), QEL_R_SUCCESS);
  EXPECT_TRUE(dns_name_equal(signer, &k->name));
  dns_message_destroy(&req);

  auto reply = serve(wire, ring, QEL_R_SUCCESS, 0);
  EXPECT_EQ(check_reply(reply, k, q), QEL_R_SUCCESS);
  // The reply is bound to this query's MAC: another query's does not fit.
  dns_message_t *q2 = query();
  // Another ID gives another MAC for the same question and key. The rendering below is needed only
  // to produce that MAC; its bytes are dropped.
  q2->id = 0x1111;
  ASSERT_EQ(dns_message_settsigkey(q2, k), QEL_R_SUCCESS);
  (void)render(q2);
  EXPECT_EQ(check_reply(reply, k, q2), DNS_R_TSIGVERIFYFAILURE);
  // A changed byte of the answer.
  reply[3] ^= 0x01;
  // The byte changed is the second one of the header flags, which leaves the reply parseable, so
  // the failure comes from the MAC.
  EXPECT_EQ(check_reply(reply, k, q), DNS_R_TSIGVERIFYFAILURE);
  // Flipped back, since the reply is used once more below and has to be the valid one.
  reply[3] ^= 0x01;
  // A signed reply to an unsigned query, and an unsigned one to a signed query.
  dns_message_t *plain = query();
  auto pw = render(plain);
  // No key is set and the query had none, so a TSIG in the reply has nothing to belong to.
  EXPECT_EQ(check_reply(reply, nullptr, plain), DNS_R_UNEXPECTEDTSIG);
  // A request without a TSIG passes verification even with no ring, and its reply is then
  // unsigned.
  auto unsigned_reply = serve(pw, nullptr, QEL_R_SUCCESS, 0);
  EXPECT_EQ(check_reply(unsigned_reply, k, q), DNS_R_EXPECTEDTSIG);
  dns_message_destroy(&plain);
  dns_message_destroy(&q2);
  dns_message_destroy(&q);
  dns_tsigkey_detach(&k);
  dns_tsigkeyring_detach(&ring);
}

// The message keeps room for the signature from settsigkey on, across a
// reset, and a parse takes the TSIG out of the additional section.
TEST_F(TsigMessage, RoomIsReservedAndTheRecordTakenOut) {
  dns_tsigkey_t *k = key("test.key.", dns_tsig_hmacsha256_name);
  dns_message_t *q = query();
  ASSERT_EQ(dns_message_settsigkey(q, k), QEL_R_SUCCESS);
  // Taken before any rendering: setting the key alone reserves the room.
  const unsigned int reserved = q->reserved;
  ASSERT_GT(reserved, 0u);
  for (int round = 0; round < 2; round++) {
    // Header and question fit, but not with the reserved room beside them.
    std::vector<unsigned char> tiny(12 + 13 + reserved - 1);
    // The header takes 12 bytes and the question 13, of which 9 are the name and 4 the type and
    // class. After the header and the reserved room only 12 are left, one too few.
    qel_buffer_t b;
    qel_buffer_init(&b, tiny.data(), (unsigned int)tiny.size());
    dns_compress_t cctx;
    ASSERT_EQ(dns_compress_init(&cctx, -1, mctx), QEL_R_SUCCESS);
    // This still succeeds, because header and reserved room fit together; the question is what
    // runs out of space.
    ASSERT_EQ(dns_message_renderbegin(q, &cctx, &b), QEL_R_SUCCESS);
    EXPECT_EQ(dns_message_rendersection(q, DNS_SECTION_QUESTION, 0), QEL_R_NOSPACE);
    dns_compress_invalidate(&cctx);
    // Puts the message back so that it can be rendered again, while key and reservation stay. The
    // second round and the full rendering after the loop depend on it.
    dns_message_renderreset(q);
    EXPECT_EQ(q->reserved, reserved);
  }
  auto wire = render(q);
  dns_message_t *req = parse(wire);
  const dns_name_t *owner = nullptr;
  ASSERT_NE(dns_message_gettsig(req, &owner), nullptr);
  EXPECT_TRUE(dns_name_equal(owner, &k->name));
  // The TSIG was the only additional record, so the section is empty once it has been taken out.
  EXPECT_EQ(req->sections[DNS_SECTION_ADDITIONAL].head, nullptr);
  // Parsed but never verified: the signer is not given out on the word of the record alone.
  EXPECT_EQ(dns_message_signer(req, nullptr), DNS_R_NOTVERIFIEDYET);
  dns_message_destroy(&req);
  dns_message_destroy(&q);
  dns_tsigkey_detach(&k);
}

TEST_F(TsigMessage, ErrorAnswers) {
  dns_tsigkey_t *k = key("test.key.", dns_tsig_hmacsha1_name);
  dns_message_t *q = query();
  ASSERT_EQ(dns_message_settsigkey(q, k), QEL_R_SUCCESS);
  auto wire = render(q);
  // Unknown key: BADKEY, answered with an unsigned TSIG naming the key.
  dns_tsigkeyring_t *empty = nullptr;
  ASSERT_EQ(dns_tsigkeyring_create(mctx, &empty), QEL_R_SUCCESS);
  // The ring has no keys, so the server cannot sign its answer.
  auto reply = serve(wire, empty, DNS_R_TSIGVERIFYFAILURE, dns_tsigerror_badkey);
  std::uint16_t error = 0;
  // The client has the right key and query MAC, and still gets the error that the server set and
  // not a failed MAC.
  EXPECT_EQ(check_reply(reply, k, q, &error), DNS_R_TSIGERRORSET);
  EXPECT_EQ(error, dns_tsigerror_badkey);
  // Same name, another secret: BADSIG.
  dns_tsigkeyring_t *ring = nullptr;
  ASSERT_EQ(dns_tsigkeyring_create(mctx, &ring), QEL_R_SUCCESS);
  const unsigned char other[] = "another secret!!";
  // 16 bytes, without the array's final zero. Name and algorithm match the client's key, so the
  // lookup succeeds and only the MAC can differ.
  ASSERT_EQ(dns_tsigkey_create(name("test.key."), dns_tsig_hmacsha1_name, other, 16, false, nullptr, 0, 0, mctx, ring,
                               nullptr),
            QEL_R_SUCCESS);
  // The same request bytes as before; only the ring has changed.
  reply = serve(wire, ring, DNS_R_TSIGVERIFYFAILURE, dns_tsigerror_badsig);
  EXPECT_EQ(check_reply(reply, k, q, &error), DNS_R_TSIGERRORSET);
  EXPECT_EQ(error, dns_tsigerror_badsig);
  dns_message_destroy(&q);
  dns_tsigkey_detach(&k);
  dns_tsigkeyring_detach(&ring);
  dns_tsigkeyring_detach(&empty);
}

TEST_F(TsigMessage, Sig0) {
  // Hides the fixture's key() in this test. A signature with a private key is wanted here, so an
  // ECDSA key is generated in place of a shared secret.
  dst_key_t *key = nullptr;
  ASSERT_EQ(dst_key_generate(name("client.example."), DST_ALG_ECDSA256, 0, 0, DNS_KEYOWNER_ENTITY, 3, 1, mctx, &key),
            QEL_R_SUCCESS);
  dns_message_t *q = query();
  // Like a TSIG key, it has to be set before the rendering, which makes the signature.
  ASSERT_EQ(dns_message_setsig0key(q, key), QEL_R_SUCCESS);
  auto wire = render(q);
  dns_message_t *req = parse(wire);
  ASSERT_NE(req->sig0, nullptr);
  qel_buffer_t b;
  qel_buffer_init(&b, wire.data(), (unsigned int)wire.size());
  EXPECT_EQ(dns_dnssec_verifymessage(&b, req, key), QEL_R_SUCCESS);
  dns_message_destroy(&req);
  // Changed in place, so b still points at the right bytes and needs no new init. The message is
  // parsed again because it has to match them.
  wire[2] ^= 0x01;  // RD
  req = parse(wire);
  EXPECT_EQ(dns_dnssec_verifymessage(&b, req, key), DST_R_VERIFYFAILURE);
  // A failed check is also noted in the message, with the same code that TSIG uses for a bad
  // signature.
  EXPECT_EQ(req->sig0status, dns_tsigerror_badsig);
  dns_message_destroy(&req);
  dns_message_destroy(&q);
  dst_key_free(&key);
}

}  // namespace

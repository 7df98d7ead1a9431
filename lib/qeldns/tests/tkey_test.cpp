// The TKEY context, and TKEY requests answered through whole messages:
// Diffie-Hellman agreement, deletion, and the refusals.

#include "msgtest_util.h"

#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/tkey.h>
#include <dns/tsig.h>
#include <dst/dst.h>
#include <qel/entropy.h>
#include <qel/mem.h>
#include <qel/result.h>
#include <qel/stdtime.h>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

// Drives TKEY processing with whole wire messages and checks both the answer and what is left in
// the dynamic key ring. request() builds, signs, renders, reparses and verifies a query;
// dns_tkey_processquery turns that message into its own response; answer() renders and parses it
// again to pick out the fields. Static and dynamic rings are kept apart, because agreed keys land
// in the dynamic one and only that one is handed to the processing. A first test, without the
// fixture, fills a context by hand and checks that destroying it frees what it was given.
TEST(TkeyCtx, DestroyReleasesWhatItHolds) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  qel_entropy_t *ectx = nullptr;
  ASSERT_EQ(qel_entropy_create(mctx, &ectx), QEL_R_SUCCESS);
  ASSERT_EQ(dst_lib_init(mctx, ectx, 0), QEL_R_SUCCESS);

  dns_tkeyctx_t *tctx = nullptr;
  ASSERT_EQ(dns_tkeyctx_create(mctx, ectx, &tctx), QEL_R_SUCCESS);
  EXPECT_EQ(tctx->dhkey, nullptr);
  EXPECT_EQ(tctx->domain, nullptr);
  EXPECT_EQ(tctx->gsscred, nullptr);
  EXPECT_EQ(tctx->gssapi_keytab, nullptr);

  // An HMAC key in the place of the Diffie-Hellman key: here it is only freed, so the algorithm
  // does not matter.
  ASSERT_EQ(dst_key_generate(dns_rootname, DST_ALG_HMACSHA256, 256, 0, 0, 3, 1, mctx, &tctx->dhkey), QEL_R_SUCCESS);
  dns_fixedname_t fixed;
  dns_name_t *name = dns_fixedname_initname(&fixed);
  ASSERT_EQ(dns_name_fromstring(name, "tkey.example.", 0, nullptr), QEL_R_SUCCESS);
  // The context takes over two blocks here, the name structure and the data that dns_name_dup
  // copies. Both come from mctx, the context it was created with; `fixed` stays on the stack and
  // is not handed over.
  tctx->domain = qel_mem_new<dns_name_t>(mctx);
  ASSERT_NE(tctx->domain, nullptr);
  dns_name_init(tctx->domain, nullptr);
  ASSERT_EQ(dns_name_dup(name, mctx, tctx->domain), QEL_R_SUCCESS);
  tctx->gssapi_keytab = qel_mem_strdup(mctx, "/etc/krb5.keytab");

  dns_tkeyctx_destroy(&tctx);
  EXPECT_EQ(tctx, nullptr);
  dst_lib_destroy();
  qel_entropy_detach(&ectx);
  qel_mem_destroy(&mctx);  // reports any block the context left behind
}

namespace {

using bytes = std::vector<unsigned char>;

// Holds both ends of the exchange. Messages are built from pieces that live in the fixture (names,
// keep, wire), so a test may pass temporaries to the helpers. wire has room for one request: a
// test destroys the message from one request() before it makes the next.
class Tkey : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), QEL_R_SUCCESS);
    dns_result_register();
    ASSERT_EQ(dns_tkeyctx_create(mctx, nullptr, &tctx), QEL_R_SUCCESS);
    // Size and parameter are those of the client key below, since two sides can only agree within
    // one group. RefusalsAndErrors uses a 1024-bit key to show the mismatch.
    ASSERT_EQ(dst_key_generate(name("server.example."), DST_ALG_DH, 768, 2, DNS_KEYOWNER_ENTITY, 3, 1, mctx,
                               &tctx->dhkey),
              QEL_R_SUCCESS);
    tctx->domain = qel_mem_new<dns_name_t>(mctx);
    dns_name_init(tctx->domain, nullptr);
    ASSERT_EQ(dns_name_dup(name("keys.example."), mctx, tctx->domain), QEL_R_SUCCESS);
    ASSERT_EQ(dst_key_generate(name("client.example."), DST_ALG_DH, 768, 2, DNS_KEYOWNER_ENTITY, 3, 1, mctx,
                               &client),
              QEL_R_SUCCESS);
    ASSERT_EQ(dns_tsigkeyring_create(mctx, &statickeys), QEL_R_SUCCESS);
    ASSERT_EQ(dns_tsigkeyring_create(mctx, &dynamickeys), QEL_R_SUCCESS);
    const unsigned char s[] = "0123456789abcdef";
    // The array ends in a zero byte; the length 16 keeps it out of the secret. The key goes into
    // the static ring, and admin is a second reference to it.
    ASSERT_EQ(dns_tsigkey_create(name("admin.key."), dns_tsig_hmacsha256_name, s, 16, false, nullptr, 0, 0, mctx,
                                 statickeys, &admin),
              QEL_R_SUCCESS);
  }
  void TearDown() override {
    // Keys go before dst_lib_destroy and everything goes before mctx, from which it was allocated.
    // A key or message that a test forgets to release is still allocated when mctx is destroyed.
    dns_tsigkey_detach(&admin);
    dns_tsigkeyring_detach(&statickeys);
    dns_tsigkeyring_detach(&dynamickeys);
    dst_key_free(&client);
    dns_tkeyctx_destroy(&tctx);
    dst_lib_destroy();
    qel_mem_destroy(&mctx);
  }

  // The result stays valid until the fixture itself goes: the structure is on the heap, so its
  // address does not change as the list grows. The name lies in the fixed buffer and needs no
  // mctx, hence the nullptr.
  dns_name_t *name(const char *text) {
    names.emplace_back(new dns_fixedname_t);
    dns_name_t *n = dns_fixedname_initname(names.back().get());
    EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), QEL_R_SUCCESS);
    return n;
  }

  // TKEY record data.
  bytes tkeydata(const char *alg, std::uint32_t inception, std::uint32_t expire, std::uint16_t mode,
                 const bytes &key) {
    // Order on the wire: algorithm name, inception, expire, mode, error (0), key length, key,
    // other length (0), with integers high byte first. For "hmac-sha256." and a 16-byte nonce that
    // is 13 + 4 + 4 + 2 + 2 + 2 + 16 + 2 = 45 bytes.
    bytes out;
    qel_region_t r;
    dns_name_toregion(name(alg), &r);
    out.assign(r.base, r.base + r.length);
    auto u32 = [&](std::uint32_t v) {
      for (int s = 24; s >= 0; s -= 8) out.push_back((unsigned char)(v >> s));
    };
    auto u16 = [&](std::uint16_t v) {
      out.push_back((unsigned char)(v >> 8));
      out.push_back((unsigned char)v);
    };
    u32(inception);
    u32(expire);
    u16(mode);
    u16(0);
    u16((std::uint16_t)key.size());
    out.insert(out.end(), key.begin(), key.end());
    u16(0);
    return out;
  }

  void add(dns_message_t *msg, dns_section_t section, const char *owner, dns_rdataclass_t rdclass,
           dns_rdatatype_t type, const bytes &data) {
    // The rdata below is made from a region over these bytes, and callers pass temporaries, so a
    // copy is kept. A list rather than a vector of copies: adding another record does not move the
    // earlier ones.
    keep.push_back(data);
    dns_name_t *n = nullptr;
    ASSERT_EQ(dns_message_gettempname(msg, &n), QEL_R_SUCCESS);
    ASSERT_EQ(dns_name_fromstring(n, owner, 0, mctx), QEL_R_SUCCESS);
    dns_rdataset_t *set = nullptr;
    ASSERT_EQ(dns_message_gettemprdataset(msg, &set), QEL_R_SUCCESS);
    // A question has only class and type, so `data` is not used for it.
    if (section == DNS_SECTION_QUESTION) {
      dns_rdataset_makequestion(set, rdclass, type);
    } else {
      dns_rdata_t *rd = nullptr;
      dns_rdatalist_t *list = nullptr;
      ASSERT_EQ(dns_message_gettemprdata(msg, &rd), QEL_R_SUCCESS);
      ASSERT_EQ(dns_message_gettemprdatalist(msg, &list), QEL_R_SUCCESS);
      qel_region_t r{keep.back().data(), (unsigned int)keep.back().size()};
      dns_rdata_fromregion(rd, rdclass, type, &r);
      list->rdclass = rdclass;
      list->type = type;
      list->ttl = 0;
      dns_rdatalist_append(list, rd);
      ASSERT_EQ(dns_rdatalist_tordataset(list, set), QEL_R_SUCCESS);
    }
    // The set is linked by hand as the only one of its name. Each call thus adds a separate name,
    // even if the owner is already in the section.
    n->list.head = n->list.tail = set;
    dns_message_addname(msg, n, section);
  }

  bytes render(dns_message_t *msg) { return msgtest::render(mctx, msg, 8192); }

  dns_message_t *parse(bytes &wire) {
    dns_message_t *msg = nullptr;
    // EXPECT rather than ASSERT, here and in the other helpers that return a value: a fatal
    // assertion can only stand in a function returning void.
    EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg), QEL_R_SUCCESS);
    qel_buffer_t b;
    qel_buffer_init(&b, wire.data(), (unsigned int)wire.size());
    // init leaves the buffer empty; add marks the bytes as used, which is what the parser reads.
    qel_buffer_add(&b, (unsigned int)wire.size());
    EXPECT_EQ(dns_message_parse(msg, &b, 0), QEL_R_SUCCESS);
    return msg;
  }

  // A TKEY request as a client sends it, signed with `key` when given, and
  // parsed and checked as the server's intake does.
  dns_message_t *request(const char *owner, const char *alg, std::uint16_t mode, const bytes &nonce,
                         dns_tsigkey_t *key, dst_key_t *dhkey) {
    // Works in two halves: a message for rendering is built, signed and destroyed, then its bytes
    // are parsed into the message that is returned. The caller has to destroy that one. The TKEY
    // asks for one hour, from `now` to now + 3600.
    dns_message_t *q = nullptr;
    EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &q), QEL_R_SUCCESS);
    q->id = 0x7777;
    add(q, DNS_SECTION_QUESTION, owner, dns_rdataclass_in, dns_rdatatype_tkey, {});
    qel_stdtime_t now;
    qel_stdtime_get(&now);
    add(q, DNS_SECTION_ADDITIONAL, owner, dns_rdataclass_any, dns_rdatatype_tkey,
        tkeydata(alg, now, now + 3600, mode, nonce));
    if (dhkey != nullptr) {
      // 1024 bytes are only scratch room; the vector is cut to what dst_key_todns wrote, as its
      // size becomes the length of the record data.
      bytes kd(1024);
      qel_buffer_t kb;
      qel_buffer_init(&kb, kd.data(), (unsigned int)kd.size());
      EXPECT_EQ(dst_key_todns(dhkey, &kb), QEL_R_SUCCESS);
      kd.resize(qel_buffer_usedlength(&kb));
      char text[DNS_NAME_FORMATSIZE];
      dns_name_format(dst_key_name(dhkey), text, sizeof(text));
      add(q, DNS_SECTION_ADDITIONAL, text, dns_rdataclass_in, dns_rdatatype_key, kd);
    }
    // Has to come before the rendering, which is when the signature is made.
    if (key != nullptr) EXPECT_EQ(dns_message_settsigkey(q, key), QEL_R_SUCCESS);
    wire = render(q);
    dns_message_destroy(&q);
    dns_message_t *msg = parse(wire);
    // The signature is checked over msg->saved, the bytes as they came in. Both rings are given:
    // the static one knows admin, the dynamic one the keys made by TKEY.
    if (msg->tsig != nullptr) {
      qel_buffer_t b;
      qel_buffer_init(&b, msg->saved.base, msg->saved.length);
      qel_buffer_add(&b, msg->saved.length);
      EXPECT_EQ(dns_tsig_verify(&b, msg, statickeys, dynamickeys), QEL_R_SUCCESS);
      // dns_tsig_verify is called directly here, so the flags that tell of a checked signature are
      // set by hand. Without them the signer would count as not verified yet.
      msg->verify_attempted = msg->verified_sig = true;
    }
    return msg;
  }

  // The answer's TKEY (owner and fields) after rendering and parsing the response.
  struct reply {
    std::string owner;
    // 0xffff here and in rcode marks "not seen": an answer without a TKEY record cannot pass for
    // one with error 0.
    std::uint16_t error = 0xffff;
    std::uint32_t inception = 0, expire = 0;
    bytes nonce;
    bytes serverkey;  // KEY record data, when present
    dns_rcode_t rcode = 0xffff;
  };
  reply answer(dns_message_t *msg) {
    // The message is rendered as it stands after processing, so this can be called only when
    // processquery has made a response of it. It does not destroy msg.
    bytes out = render(msg);
    dns_message_t *resp = parse(out);
    reply rep;
    rep.rcode = resp->rcode;
    for (dns_name_t *n = resp->sections[DNS_SECTION_ANSWER].head; n != nullptr; n = n->link.next) {
      for (dns_rdataset_t *s = n->list.head; s != nullptr; s = s->link.next) {
        // Only the first record of each set is read, and a later TKEY or KEY set would replace the
        // values of an earlier one. The answers tested here need no more.
        EXPECT_EQ(dns_rdataset_first(s), QEL_R_SUCCESS);
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(s, &rd);
        if (s->type == dns_rdatatype_tkey) {
          char text[DNS_NAME_FORMATSIZE];
          dns_name_format(n, text, sizeof(text));
          rep.owner = text;
          dns_rdata_tkey_t t;
          EXPECT_EQ(dns_rdata_tostruct(&rd, &t, nullptr), QEL_R_SUCCESS);
          rep.error = t.error;
          rep.inception = t.inception;
          rep.expire = t.expire;
          // Copied, like the owner and the KEY data, since resp is destroyed before the return.
          rep.nonce.assign(t.key, t.key + t.keylen);
        } else if (s->type == dns_rdatatype_key) {
          rep.serverkey.assign(rd.data, rd.data + rd.length);
        }
      }
    }
    dns_message_destroy(&resp);
    return rep;
  }

  // The client's side of RFC 2930 section 4.1, computed independently.
  bytes client_secret(const bytes &serverkey, const bytes &querynonce, const bytes &servernonce) {
    // A copy, because the buffer wants writable memory and the argument is const.
    bytes kd = serverkey;
    qel_buffer_t kb;
    qel_buffer_init(&kb, kd.data(), (unsigned int)kd.size());
    qel_buffer_add(&kb, (unsigned int)kd.size());
    dst_key_t *pub = nullptr;
    EXPECT_EQ(dst_key_fromdns(name("server.example."), 1, &kb, mctx, &pub), QEL_R_SUCCESS);
    bytes dh(256);
    qel_buffer_t sb;
    qel_buffer_init(&sb, dh.data(), (unsigned int)dh.size());
    EXPECT_EQ(dst_key_computesecret(pub, client, &sb), QEL_R_SUCCESS);
    // The real length matters: `dh` enters both digests whole and is also the base of the secret.
    dh.resize(qel_buffer_usedlength(&sb));
    dst_key_free(&pub);
    // MD5 over the nonce followed by the shared value; the other order would give another digest.
    auto md5 = [&](const bytes &nonce) {
      bytes in = nonce;
      in.insert(in.end(), dh.begin(), dh.end());
      bytes d(16);
      unsigned int len = 0;
      EXPECT_EQ(EVP_Digest(in.data(), in.size(), d.data(), &len, EVP_md5(), nullptr), 1);
      return d;
    };
    // The query's digest comes first, then the server's: 16 + 16 = 32 bytes. They are XORed into
    // the first 32 of the 96 bytes, and bytes 32 to 95 stay as the shared value has them. The loop
    // runs over m, so the shared value must not be shorter than 32 bytes.
    bytes m = md5(querynonce), m2 = md5(servernonce);
    m.insert(m.end(), m2.begin(), m2.end());
    bytes out = dh;  // 96 bytes for a 768-bit group: longer than the digests
    for (std::size_t i = 0; i < m.size(); i++) out[i] ^= m[i];
    return out;
  }

  qel_mem_t *mctx = nullptr;
  dns_tkeyctx_t *tctx = nullptr;
  dst_key_t *client = nullptr;
  dns_tsigkeyring_t *statickeys = nullptr;
  dns_tsigkeyring_t *dynamickeys = nullptr;
  dns_tsigkey_t *admin = nullptr;
  // Owns what name() returned. The fixed names hold no memory of mctx, so they may outlive
  // TearDown.
  std::list<std::unique_ptr<dns_fixedname_t>> names;
  std::list<bytes> keep;
  bytes wire;
  // Fixed, so that a test can give client_secret the same nonce that request() sent.
  const bytes nonce = bytes(16, 0x5a);
};

TEST_F(Tkey, DiffieHellmanAgreesOnTheKeyAndItSignsRequests) {
  dns_message_t *msg = request("agreed.example.", "hmac-sha256.", DNS_TKEYMODE_DIFFIEHELLMAN, nonce, admin, client);
  ASSERT_EQ(dns_tkey_processquery(msg, tctx, dynamickeys), QEL_R_SUCCESS);
  // The request has become its own response: the QR bit is set in the same message.
  EXPECT_TRUE((msg->flags & DNS_MESSAGEFLAG_QR) != 0);
  reply rep = answer(msg);
  dns_message_destroy(&msg);
  EXPECT_EQ(rep.rcode, 0);
  // dns_name_format leaves out the final dot, hence "agreed.example" here and in the other owner
  // checks.
  EXPECT_EQ(rep.owner, "agreed.example");
  EXPECT_EQ(rep.error, 0);
  EXPECT_EQ(rep.nonce.size(), 16u);
  // Fatal, since client_secret below needs the server's KEY data.
  ASSERT_FALSE(rep.serverkey.empty());
  qel_stdtime_t now;
  qel_stdtime_get(&now);
  EXPECT_LE(rep.inception, now);
  // What the client asked for (an hour from its clock's second).
  EXPECT_GE(rep.expire - rep.inception, 3599u);
  // 3599 comes about when the second changes between request() and the processing: inception is
  // then one later, while expire stays as asked. The difference is unsigned, so an expire before
  // inception would wrap round and fail here.
  EXPECT_LE(rep.expire - rep.inception, 3600u);

  // The ring holds a generated key, made by the signer of the request...
  dns_tsigkey_t *made = nullptr;
  // Looked up with the algorithm, so this also shows that the key got the one named in the TKEY
  // record. The reference from find has to be detached.
  ASSERT_EQ(dns_tsigkey_find(&made, name("agreed.example."), dns_tsig_hmacsha256_name, dynamickeys), QEL_R_SUCCESS);
  EXPECT_TRUE(made->generated);
  ASSERT_NE(made->creator, nullptr);
  EXPECT_TRUE(dns_name_equal(made->creator, name("admin.key.")));
  dns_tsigkey_detach(&made);

  // ...whose secret the client derives from the answer alone: a request
  // signed with it checks out against the dynamic ring.
  bytes secret = client_secret(rep.serverkey, nonce, rep.nonce);
  dns_tsigkey_t *mine = nullptr;
  // Made with no ring, so it does not clash with the server's key of the same name, and the check
  // inside request() has to find the server's own copy.
  ASSERT_EQ(dns_tsigkey_create(name("agreed.example."), dns_tsig_hmacsha256_name, secret.data(), (int)secret.size(),
                               false, nullptr, 0, 0, mctx, nullptr, &mine),
            QEL_R_SUCCESS);
  // Mode 99 and the empty nonce do not matter: this message is never processed, only signed and
  // verified.
  dns_message_t *signedq = request("other.example.", "hmac-sha256.", 99, {}, mine, nullptr);
  EXPECT_EQ(signedq->tsigstatus, 0);
  dns_message_destroy(&signedq);
  dns_tsigkey_detach(&mine);

  // The same name again: BADNAME, and the first key stays.
  msg = request("agreed.example.", "hmac-sha256.", DNS_TKEYMODE_DIFFIEHELLMAN, nonce, admin, client);
  ASSERT_EQ(dns_tkey_processquery(msg, tctx, dynamickeys), QEL_R_SUCCESS);
  // The refusal travels in the TKEY record; processquery itself returned success.
  EXPECT_EQ(answer(msg).error, dns_tsigerror_badname);
  dns_message_destroy(&msg);
}

TEST_F(Tkey, RootOwnerGetsANameOfTheServersDomain) {
  // With the root as owner the client leaves the choice of the name to the server, which builds it
  // from tctx->domain, "keys.example." in this fixture.
  dns_message_t *msg = request(".", "hmac-md5.sig-alg.reg.int.", DNS_TKEYMODE_DIFFIEHELLMAN, nonce, admin, client);
  ASSERT_EQ(dns_tkey_processquery(msg, tctx, dynamickeys), QEL_R_SUCCESS);
  reply rep = answer(msg);
  dns_message_destroy(&msg);
  EXPECT_EQ(rep.error, 0);
  // 16 hex digits, then the domain.
  ASSERT_EQ(rep.owner.size(), 16 + std::strlen(".keys.example"));
  EXPECT_EQ(rep.owner.substr(16), ".keys.example");
  // The first character that is not a lower-case hex digit is the dot at index 16, so indexes 0 to
  // 15 are all digits.
  EXPECT_EQ(rep.owner.find_first_not_of("0123456789abcdef"), 16u);
  dns_tsigkey_t *made = nullptr;
  // The owner was formatted without its final dot, which is put back for the lookup. The algorithm
  // is the one asked for, HMAC-MD5.
  EXPECT_EQ(dns_tsigkey_find(&made, name((rep.owner + ".").c_str()), dns_tsig_hmacmd5_name, dynamickeys),
            QEL_R_SUCCESS);
  if (made != nullptr) dns_tsigkey_detach(&made);
}

TEST_F(Tkey, RefusalsAndErrors) {
  // 1024 bits against the server's 768: a valid key of the client, but in a group where the two
  // cannot agree.
  dst_key_t *othergroup = nullptr;
  ASSERT_EQ(dst_key_generate(name("client.example."), DST_ALG_DH, 1024, 2, DNS_KEYOWNER_ENTITY, 3, 1, mctx,
                             &othergroup),
            QEL_R_SUCCESS);
  struct {
    const char *what;
    const char *alg;
    std::uint16_t mode;
    bool sign;
    dst_key_t *dhkey;
    // The server's own key is taken out of the context while this case runs.
    bool noserverkey;
    // What processquery returns. It is success also when the answer carries a TKEY error; on
    // DNS_R_REFUSED no answer is rendered and `error` is not looked at.
    qel_result_t result;
    std::uint16_t error;
  } cases[] = {
      {"unsigned Diffie-Hellman", "hmac-sha256.", DNS_TKEYMODE_DIFFIEHELLMAN, false, client, false, DNS_R_REFUSED, 0},
      {"unsigned delete", "hmac-sha256.", DNS_TKEYMODE_DELETE, false, nullptr, false, DNS_R_REFUSED, 0},
      {"GSS-API, unsigned as it comes", "gss-tsig.", DNS_TKEYMODE_GSSAPI, false, nullptr, false, QEL_R_SUCCESS,
       dns_tsigerror_badmode},
      {"an unknown mode", "hmac-sha256.", 77, true, nullptr, false, QEL_R_SUCCESS, dns_tsigerror_badmode},
      {"server-assigned", "hmac-sha256.", DNS_TKEYMODE_SERVERASSIGNED, true, nullptr, false, QEL_R_SUCCESS,
       dns_tsigerror_badmode},
      {"no KEY of the client", "hmac-sha256.", DNS_TKEYMODE_DIFFIEHELLMAN, true, nullptr, false, QEL_R_SUCCESS,
       dns_tsigerror_badkey},
      {"another group", "hmac-sha256.", DNS_TKEYMODE_DIFFIEHELLMAN, true, othergroup, false, QEL_R_SUCCESS,
       dns_tsigerror_badkey},
      {"not an HMAC", "rsasha256.", DNS_TKEYMODE_DIFFIEHELLMAN, true, client, false, QEL_R_SUCCESS,
       dns_tsigerror_badalg},
      {"server without a DH key", "hmac-sha256.", DNS_TKEYMODE_DIFFIEHELLMAN, true, client, true, QEL_R_SUCCESS,
       dns_tsigerror_badmode},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    dst_key_t *saved = nullptr;
    // Swapped out, not freed. The second swap has to put it back: the context frees dhkey in
    // TearDown, and a case after this one would find no server key.
    if (c.noserverkey) std::swap(saved, tctx->dhkey);
    dns_message_t *msg = request("new.example.", c.alg, c.mode, nonce, c.sign ? admin : nullptr, c.dhkey);
    EXPECT_EQ(dns_tkey_processquery(msg, tctx, dynamickeys), c.result);
    if (c.result == QEL_R_SUCCESS) {
      reply rep = answer(msg);
      EXPECT_EQ(rep.error, c.error);
      EXPECT_EQ(rep.owner, "new.example");
      // An error answer gives no server KEY away, also when the refusal came after the client's
      // own was read.
      EXPECT_TRUE(rep.serverkey.empty());
    }
    dns_message_destroy(&msg);
    if (c.noserverkey) std::swap(saved, tctx->dhkey);
    dns_tsigkey_t *made = nullptr;
    // Whatever the reason, no key may be left in the ring. The null algorithm matches a key of
    // this name with any algorithm.
    EXPECT_EQ(dns_tsigkey_find(&made, name("new.example."), nullptr, dynamickeys), QEL_R_NOTFOUND);
  }
  dst_key_free(&othergroup);

  // No TKEY record at all.
  dns_message_t *q = nullptr;
  // Only a question, so there is no TKEY record to answer in and the error is the return value
  // itself.
  ASSERT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &q), QEL_R_SUCCESS);
  add(q, DNS_SECTION_QUESTION, "new.example.", dns_rdataclass_in, dns_rdatatype_tkey, {});
  wire = render(q);
  dns_message_destroy(&q);
  dns_message_t *msg = parse(wire);
  EXPECT_EQ(dns_tkey_processquery(msg, tctx, dynamickeys), DNS_R_FORMERR);
  dns_message_destroy(&msg);
}

TEST_F(Tkey, DeleteNeedsTheKeyItself) {
  const unsigned char s[] = "negotiated secret";
  dns_tsigkey_t *made = nullptr;
  // 17 leaves out the array's final zero. The key is marked as generated with admin.key. as its
  // creator, and the times 0, 0 do not make it expire. The ring and `made` each hold a reference.
  ASSERT_EQ(dns_tsigkey_create(name("made.example."), dns_tsig_hmacsha256_name, s, 17, true, name("admin.key."), 0,
                               0, mctx, dynamickeys, &made),
            QEL_R_SUCCESS);
  auto present = [&]() {
    dns_tsigkey_t *k = nullptr;
    qel_result_t r = dns_tsigkey_find(&k, name("made.example."), nullptr, dynamickeys);
    // Released at once, so that asking does not keep the key alive.
    if (k != nullptr) dns_tsigkey_detach(&k);
    return r == QEL_R_SUCCESS;
  };
  // Signed with another key: BADKEY, and the key stays. A name the ring
  // lacks: BADNAME (the static keys cannot be deleted this way).
  dns_message_t *msg = request("made.example.", "hmac-sha256.", DNS_TKEYMODE_DELETE, {}, admin, nullptr);
  ASSERT_EQ(dns_tkey_processquery(msg, tctx, dynamickeys), QEL_R_SUCCESS);
  // admin.key. is the recorded creator of this key, and even so it cannot delete it.
  EXPECT_EQ(answer(msg).error, dns_tsigerror_badkey);
  dns_message_destroy(&msg);
  EXPECT_TRUE(present());
  msg = request("admin.key.", "hmac-sha256.", DNS_TKEYMODE_DELETE, {}, admin, nullptr);
  ASSERT_EQ(dns_tkey_processquery(msg, tctx, dynamickeys), QEL_R_SUCCESS);
  // admin.key. does exist, but in statickeys, which processquery is not given.
  EXPECT_EQ(answer(msg).error, dns_tsigerror_badname);
  dns_message_destroy(&msg);

  // Signed with the key itself: gone; the response is still signed with it.
  msg = request("made.example.", "hmac-sha256.", DNS_TKEYMODE_DELETE, {}, made, nullptr);
  // The same object, not a copy: verification took the key out of the dynamic ring.
  ASSERT_EQ(msg->tsigkey, made);
  ASSERT_EQ(dns_tkey_processquery(msg, tctx, dynamickeys), QEL_R_SUCCESS);
  // Rendered after the key has left the ring; the message's own reference to it makes the
  // signature still possible.
  reply rep = answer(msg);
  EXPECT_EQ(rep.error, 0);
  EXPECT_EQ(rep.owner, "made.example");
  dns_message_destroy(&msg);
  EXPECT_FALSE(present());
  // Leaving the ring did not end this reference, so it is still to be released.
  dns_tsigkey_detach(&made);
}

}  // namespace

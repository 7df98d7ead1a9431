// The validator over a signed hierarchy made at test time: a synchronous
// fetcher answers from the fixture zones as their servers would, and each
// case checks what the validator makes of one answer.
#include <dns/compress.h>
#include <dns/keytable.h>
#include <dns/message.h>
#include <dns/rdataclass.h>
#include <dns/validator.h>

#include "valtest_util.h"
#include "zonetest_util.h"

namespace {

constexpr unsigned int ECDSA = DST_ALG_ECDSA256;
constexpr unsigned int RSA = DST_ALG_RSASHA256;

// A signed hierarchy, built once for the whole suite.
struct hierarchy : vt::world {
  // A list never moves its elements, so the data() pointers held by the answers stay good while
  // more vectors are added. Tests append their hand-made sets here as well, which gives them the
  // life of the hierarchy.
  std::list<std::vector<dns_valset_t>> arrays;
  std::list<dns_valanswer_t> answers;
  dns_keytable_t *anchors = nullptr;
  std::vector<std::string> asked;  // the fetcher's query log

  // The body runs before the base class is destroyed, so the key table and the zones are released
  // while env and st still exist.
  ~hierarchy() {
    if (anchors != nullptr) dns_keytable_detach(&anchors);
    answers.clear();
    zones.clear();
  }
  // The fetcher answers for every zone, so their servers' address is moot.
  vt::zone *mk(const std::string &origin, unsigned int alg = ECDSA, unsigned int bits = 0) {
    return world::mk(origin, "192.0.2.53", alg, bits);
  }

  // The tree is built from the leaves up: each child is built before test., and test. before the
  // root. Whatever shapes the signed data (keys, validity times, extra records, forged keys,
  // choice of NSEC or NSEC3) comes before a zone's build(); damage to finished signatures and
  // proofs comes after it.
  hierarchy() {
    vt::zone *root = mk(".");
    root->addkey(ECDSA, 0, false);  // a ZSK beside the KSK
    vt::zone *test = mk("test.");
    // The hierarchy's one RSA zone. Tests that switch RSA off or bound the exponent therefore
    // touch this zone and leave the ECDSA ones alone.
    vt::zone *secure = mk("secure.test.", RSA, 1024);
    secure->addkey(RSA, 1024, false);
    // Makes ent.secure.test. an empty non-terminal: it has no records but exists because a name
    // lies below it, so a query there is no-data and not a missing name.
    secure->add("x.ent.secure.test.", dns_rdatatype_a, "192.0.2.7");
    secure->add("dn.secure.test.", dns_rdatatype_dname, "elsewhere.secure.test.");
    secure->add("x.elsewhere.secure.test.", dns_rdatatype_a, "192.0.2.8");
    vt::zone *nsec3 = mk("nsec3.test.");
    vt::zone *unsigned3 = mk("unsigned.nsec3.test.", 0);
    vt::zone *insecure = mk("insecure.test.", 0);
    vt::zone *algs = mk("algs.test.");
    vt::zone *expired = mk("expired.test.");
    qel_stdtime_t now;
    qel_stdtime_get(&now);
    // The window ran from ten days ago to one day ago, so every signature has lapsed though it is
    // otherwise correct. That lets the accept_expired setting turn the same answers secure.
    expired->from = now - 10 * 86400;
    expired->to = now - 86400;
    vt::zone *wrongkey = mk("wrongkey.test.");
    vt::zone *badsig = mk("badsig.test.");
    vt::zone *nonsec3 = mk("nonsec3.test.");
    vt::zone *wild = mk("wild.test.");
    wild->add("*.w.wild.test.", dns_rdatatype_a, "192.0.2.9");
    // This name exists with TXT only, so the wildcard beside it must not answer for it: an A query
    // here is no-data, while host.w.wild.test. is expanded from the wildcard. ForgedAnswers
    // depends on that difference.
    wild->add("e.w.wild.test.", dns_rdatatype_txt, "\"here\"");
    vt::zone *wild3 = mk("wild3.test.");
    wild3->add("*.w.wild3.test.", dns_rdatatype_a, "192.0.2.9");
    wild3->add("e.w.wild3.test.", dns_rdatatype_txt, "\"here\"");
    // Algorithm 0 asks for no key at creation, as for insecure.test., so the key added next with
    // the REVOKE flag is the one the parent's DS has to lean on.
    vt::zone *revoked = mk("revoked.test.", 0);
    revoked->addkey(ECDSA, 0, true, false, DNS_KEYFLAG_REVOKE);
    vt::zone *collide = mk("collide.test.");
    vt::zone *collide3 = mk("collide3.test.");
    vt::zone *ds1 = mk("ds1.test.");
    dst_key_t *other = ds1->addkey(ECDSA, 0, true, true);
    vt::zone *ds1bad = mk("ds1bad.test.");
    vt::zone *alg1 = mk("alg1.test.");
    vt::zone *island = mk("island.test.");
    vt::zone *dlv = mk("dlv.test.");
    // A DLV record has the same format as a DS, so the DS text goes in unchanged. Its owner is the
    // zone's name put in front of the look-aside domain: island.test. becomes
    // island.test.dlv.test.
    std::string isds = island->ds(island->keys[0], DNS_DSDIGEST_SHA256);
    dlv->add("island.test.dlv.test.", dns_rdatatype_dlv, isds);

    // Done before build() so that the forged keys belong to the DNSKEY set that gets signed; the
    // set itself must verify for the key limit to be what decides the outcome.
    forge_collisions(collide, 4);
    forge_collisions(collide3, 3);
    nsec3->add("unsigned.nsec3.test.", dns_rdatatype_ns, "ns.unsigned.nsec3.test.");
    // Four zones deny with NSEC and the other signed ones with NSEC3, so both kinds of proof are
    // exercised. The unsigned zones get neither.
    for (auto *z : {secure, wild, root, dlv}) z->nsec();
    // The last argument turns on opt-out, which the other NSEC3 zones leave off. This is why
    // nx.nsec3.test. can only be insecure while nx.test. is secure.
    nsec3->nsec3(2, "cd", true);
    for (auto *z : {algs, expired, wrongkey, badsig, nonsec3, wild3, revoked, collide, collide3, ds1, ds1bad, alg1,
                    island})
      z->nsec3(1, "ab", false);
    for (auto *z : {secure, nsec3, unsigned3, insecure, algs, expired, wrongkey, badsig, nonsec3, wild, wild3,
                    revoked, collide, collide3, ds1, ds1bad, alg1, island, dlv})
      z->build();

    // These children get an ordinary delegation with a DS. The zones left out have none, or need a
    // DS that is altered on purpose and so is written by hand below.
    for (auto *z : {secure, nsec3, expired, badsig, nonsec3, wild, wild3, revoked, collide, collide3, dlv})
      delegate(test, z);
    delegate(test, insecure, false);
    delegate(test, island, false);  // an island of trust, found through dlv.test. only
    test->add("algs.test.", dns_rdatatype_ns, "ns.algs.test.");
    std::string d = algs->ds(algs->keys[0], DNS_DSDIGEST_SHA256);
    // The DS text reads tag, algorithm, digest type, digest. Only the digest type changes, from 2
    // to 200, which no validator implements, so the zone has no usable DS and counts as insecure
    // rather than bogus.
    test->add("algs.test.", dns_rdatatype_ds, d.replace(d.find(" 2 "), 3, " 200 "));
    // A zone object that is never served. Its key yields a well-formed DS that matches no key
    // wrongkey.test. publishes.
    vt::zone lost(&st, "wrongkey.test.");
    test->add("wrongkey.test.", dns_rdatatype_ns, "ns.wrongkey.test.");
    test->add("wrongkey.test.", dns_rdatatype_ds, lost.ds(lost.addkey(ECDSA, 0, true), DNS_DSDIGEST_SHA256));
    // ds1: SHA-1 for the signing key, SHA-256 for another: the SHA-1 one still counts.
    test->add("ds1.test.", dns_rdatatype_ns, "ns.ds1.test.");
    test->add("ds1.test.", dns_rdatatype_ds, ds1->ds(ds1->keys[0], DNS_DSDIGEST_SHA1));
    test->add("ds1.test.", dns_rdatatype_ds, ds1->ds(other, DNS_DSDIGEST_SHA256));
    // ds1bad: a correct SHA-1 DS is ignored beside a (wrong) SHA-256 DS of the same key.
    test->add("ds1bad.test.", dns_rdatatype_ns, "ns.ds1bad.test.");
    test->add("ds1bad.test.", dns_rdatatype_ds, ds1bad->ds(ds1bad->keys[0], DNS_DSDIGEST_SHA1));
    std::string bad = ds1bad->ds(ds1bad->keys[0], DNS_DSDIGEST_SHA256);
    // Swaps the last digit for '0', or for '1' if it was '0' already, so the digest is always
    // changed and always remains valid hex.
    bad.back() = bad.back() == '0' ? '1' : '0';
    test->add("ds1bad.test.", dns_rdatatype_ds, bad);
    // alg1: the DS names RSAMD5 only.
    test->add("alg1.test.", dns_rdatatype_ns, "ns.alg1.test.");
    std::string a1 = alg1->ds(alg1->keys[0], DNS_DSDIGEST_SHA256);
    // Algorithm 13, the zone's real one, becomes 1, which is RSAMD5. The spaces in the search
    // pattern keep it from matching digits inside the tag or the digest.
    test->add("alg1.test.", dns_rdatatype_ds, a1.replace(a1.find(" 13 "), 4, " 1 "));
    test->nsec3(1, "ab", false);
    test->build();
    delegate(root, test);
    root->build();

    badsig->corrupt_signature("www.badsig.test.", dns_rdatatype_a);
    // The NSEC3 record that covers nx.nonsec3.test. goes.
    for (std::size_t i = 0; i < nonsec3->sets.size(); i++) {
      if (nonsec3->sets[i].type != dns_rdatatype_nsec3) continue;
      // Each NSEC3 set is taken out in turn and the proof for nx.nonsec3.test. is tried with those
      // left. If it still succeeds, the set goes back at the same index, so the loop's position
      // holds; the first set the proof cannot do without stays out, and the rest keep their valid
      // signatures.
      vt::rrset keep = nonsec3->sets[i];
      nonsec3->sets.erase(nonsec3->sets.begin() + static_cast<long>(i));
      auto ps = nonsec3->proofsets();
      dns_proof_t p;
      if (dns_nsec3_prove(dns_proofkind_nxdomain, st.name("nonsec3.test."), st.name("nx.nonsec3.test."), 1,
                          nullptr, ps.data(), static_cast<unsigned int>(ps.size()), 150, &p) == dns_proof_none)
        break;
      nonsec3->sets.insert(nonsec3->sets.begin() + static_cast<long>(i), keep);
    }

    // The sole trust anchor is the root's KSK, so a secure result below has to be reached through
    // DS and DNSKEY sets down from the root.
    EXPECT_EQ(dns_keytable_create(env.mctx, &anchors), QEL_R_SUCCESS);
    dst_key_t *pub = vt::public_key(env.mctx, root->keys[0]);
    EXPECT_EQ(dns_keytable_add(anchors, false, &pub), QEL_R_SUCCESS);
  }
  // `n` DNSKEYs that are not keys at all but share the signing key's tag,
  // published ahead of it.
  void forge_collisions(vt::zone *z, int n) {
    vt::keydatum real(z->keys[0]);
    std::uint16_t tag = dst_key_id(z->keys[0]);
    auto &texts = z->recs[z->origin][dns_rdatatype_dnskey];
    for (int i = 0; i < n; i++) {
      std::vector<unsigned char> fake(real.rd.data, real.rd.data + real.rd.length);
      // The first four bytes of DNSKEY data are flags, protocol and algorithm, so byte 10 lies in
      // the key itself. XOR with i + 1, which is never zero, makes every forgery differ from the
      // real key and from the other forgeries.
      fake[10] ^= static_cast<unsigned char>(i + 1);
      // The last two bytes are free to vary, so the loop steps through their 16-bit values until
      // the tag matches that of the signing key.
      for (unsigned int x = 0; x < 65536; x++) {
        fake[fake.size() - 2] = static_cast<unsigned char>(x >> 8);
        fake[fake.size() - 1] = static_cast<unsigned char>(x);
        dns_rdata_t rd = DNS_RDATA_INIT;
        qel_region_t r{fake.data(), static_cast<unsigned int>(fake.size())};
        dns_rdata_fromregion(&rd, 1, dns_rdatatype_dnskey, &r);
        std::uint32_t ac = 0;
        // The DNSKEY tag is a sum of 16-bit words: bytes at even offsets are the high halves,
        // those at odd offsets the low halves. Data starting 01 01 03 0D adds 0x0101 + 0x030D =
        // 0x040E. The carry above 16 bits is then folded back in once.
        for (unsigned int j = 0; j < rd.length; j++) ac += (j & 1) != 0 ? rd.data[j] : rd.data[j] << 8;
        ac += (ac >> 16) & 0xFFFF;
        if ((ac & 0xFFFF) == tag) {
          texts.insert(texts.begin(), st.totext(&rd));
          break;
        }
      }
    }
  }

  // What a server of the zone answers, with every NSEC/NSEC3 set of the zone
  // as the candidates of a negative answer.
  dns_valanswer_t *answer(const dns_name_t *name, dns_rdatatype_t type, bool proofs = true) {
    // The type takes part in choosing the zone because a DS set lives on the parent's side of a
    // cut, while other types at that name belong to the child.
    vt::zone *z = server(name, type);
    found got = lookup(z, name, type);
    dns_valanswer_t a{got.result, nullptr, 0, nullptr, 0};
    // Both references stay valid together because adding to a list leaves its other elements where
    // they are; in a vector of vectors the second call could move the first.
    auto &ans = arrays.emplace_back();
    auto &auth = arrays.emplace_back();
    if (got.result == QEL_R_SUCCESS) ans.push_back({got.owner, got.set->set, got.set->sigs});
    if (proofs && got.proofs)
      for (auto &s : z->sets)
        if (s.type == dns_rdatatype_nsec || s.type == dns_rdatatype_nsec3) auth.push_back({s.owner, s.set, s.sigs});
    // The pointers are taken only once both vectors are full, since a later push_back could move
    // their contents.
    a.answer = ans.data();
    a.nanswer = static_cast<unsigned int>(ans.size());
    a.authority = auth.data();
    a.nauthority = static_cast<unsigned int>(auth.size());
    return &answers.emplace_back(a);
  }
  // The validator's fetch callback. It logs the query as name/type and hands out the same answer a
  // client would get. The return value says only that an answer was obtained; a missing name or
  // type is reported in the answer's own result. The arrays behind the copy stay owned by the
  // hierarchy.
  static qel_result_t fetch(void *arg, const dns_name_t *name, dns_rdatatype_t type, dns_valanswer_t *out) {
    auto *h = static_cast<hierarchy *>(arg);
    char text[DNS_NAME_FORMATSIZE];
    dns_name_format(name, text, sizeof(text));
    h->asked.push_back(std::string(text) + "/" + std::to_string(type));
    *out = *h->answer(name, type);
    return QEL_R_SUCCESS;
  }
};

hierarchy *h = nullptr;

// What one run changes from plain validation. Null names leave their setting off, a maxbits of 0
// sets no bound that the 17-bit exponents here would break, and anchors = false validates without
// any trust anchor.
struct options {
  bool accept_expired = false;
  unsigned int maxbits = 0;
  const char *disabled = nullptr;  // disabled_alg off at and below this name
  unsigned int disabled_alg = RSA;
  const char *mustbesecure = nullptr;
  bool anchors = true;
  const char *lookaside = nullptr;
  dns_valkeycache_t *keycache = nullptr;
};

class Validator : public ::testing::Test {
 protected:
  // All tests share this one hierarchy, so a test that changes it has to put it back, as
  // TrustPointWithoutUsableKeys does with the anchors.
  static void SetUpTestSuite() { h = new hierarchy(); }
  static void TearDownTestSuite() {
    delete h;
    h = nullptr;
  }
  // Copies of all that the tests look at, taken before the validator is destroyed. A closest of -1
  // means the proof had no separate closest-encloser record, as with NSEC.
  struct run {
    qel_result_t result;
    dns_valstatus_t status;
    dns_valcounters_t counters;
    int noqname, closest;
  };
  static bool disabled(void *arg, const dns_name_t *name, unsigned int alg) {
    auto *o = static_cast<options *>(arg);
    return !(o->disabled != nullptr && alg == o->disabled_alg && dns_name_issubdomain(name, h->st.name(o->disabled)));
  }
  static bool mbs(void *arg, const dns_name_t *name) {
    auto *o = static_cast<options *>(arg);
    return o->mustbesecure != nullptr && dns_name_issubdomain(name, h->st.name(o->mustbesecure));
  }
  // Runs one validation from creation to destruction. Without a resp it judges the genuine answer
  // of the responsible server; with one it judges the caller's, while lookups the validator makes
  // on its own still go to the genuine zones.
  run validate(const char *qname, dns_rdatatype_t type, options opt = {}, dns_valanswer_t *resp = nullptr) {
    dns_name_t *q = h->st.name(qname);
    if (resp == nullptr) resp = h->answer(q, type);
    dns_valsettings_t s{};
    s.mctx = h->env.mctx;
    s.secroots = opt.anchors ? h->anchors : nullptr;
    s.lookaside = opt.lookaside != nullptr ? h->st.name(opt.lookaside) : nullptr;
    qel_stdtime_get(&s.now);
    s.accept_expired = opt.accept_expired;
    s.max_rsa_exponent = opt.maxbits;
    s.algorithm_supported = disabled;
    s.mustbesecure = mbs;
    // Points at the by-value parameter, which lives until this function returns, after the
    // validator is gone. Both callbacks above cast it back to options.
    s.arg = &opt;
    s.fetch = hierarchy::fetch;
    s.fetcharg = h;
    s.keycache = opt.keycache;
    dns_validator_t *v = nullptr;
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
    // function that returns a run.
    EXPECT_EQ(dns_validator_create(&s, q, type, resp, &v), QEL_R_SUCCESS);
    run r{};
    r.result = dns_validator_run(v);
    r.status = dns_validator_status(v);
    r.counters = *dns_validator_counters(v);
    dns_validator_wildcardproof(v, &r.noqname, &r.closest);
    dns_validator_destroy(&v);
    return r;
  }
};

constexpr auto SEC = dns_valstatus_secure;
constexpr auto INS = dns_valstatus_insecure;
constexpr auto BOG = dns_valstatus_bogus;

// In these cases a secure and an insecure status both come with QEL_R_SUCCESS; a bogus one brings
// the code that names the reason.
struct hierarchy_case {
  const char *name;
  dns_rdatatype_t type;
  dns_valstatus_t status;
  qel_result_t result;
};
// The names test. and below cover positive, no-data and missing-name answers. Note
// x.y.w.wild3.test.: y.w does not exist, so *.w matches across two labels and the proof has to
// deny y.w rather than the full name.
const hierarchy_case hierarchy_cases[] = {
    {"www.secure.test.", dns_rdatatype_a, SEC, QEL_R_SUCCESS},
    {"nx.secure.test.", dns_rdatatype_a, SEC, QEL_R_SUCCESS},
    {"www.secure.test.", dns_rdatatype_txt, SEC, QEL_R_SUCCESS},
    {"ent.secure.test.", dns_rdatatype_a, SEC, QEL_R_SUCCESS},
    {"secure.test.", dns_rdatatype_dnskey, SEC, QEL_R_SUCCESS},
    {"www.nsec3.test.", dns_rdatatype_a, SEC, QEL_R_SUCCESS},
    {"www.nsec3.test.", dns_rdatatype_txt, SEC, QEL_R_SUCCESS},
    {"nx.test.", dns_rdatatype_a, SEC, QEL_R_SUCCESS},
    {"nx.nsec3.test.", dns_rdatatype_a, INS, QEL_R_SUCCESS},  // the span is opt-out
    {"www.unsigned.nsec3.test.", dns_rdatatype_a, INS, QEL_R_SUCCESS},
    {"www.insecure.test.", dns_rdatatype_a, INS, QEL_R_SUCCESS},
    {"nx.insecure.test.", dns_rdatatype_a, INS, QEL_R_SUCCESS},
    {"www.algs.test.", dns_rdatatype_a, INS, QEL_R_SUCCESS},   // DS digest 200 only
    {"www.alg1.test.", dns_rdatatype_a, INS, QEL_R_SUCCESS},   // DS of RSAMD5 only
    {"www.ds1.test.", dns_rdatatype_a, SEC, QEL_R_SUCCESS},    // SHA-1 DS of the signing key
    {"www.ds1bad.test.", dns_rdatatype_a, BOG, DNS_R_NOVALIDKEY},
    {"www.expired.test.", dns_rdatatype_a, BOG, DNS_R_NOVALIDKEY},  // its DNSKEY set expired too
    {"www.wrongkey.test.", dns_rdatatype_a, BOG, DNS_R_NOVALIDKEY},
    {"www.badsig.test.", dns_rdatatype_a, BOG, DNS_R_NOVALIDSIG},
    {"nx.nonsec3.test.", dns_rdatatype_a, BOG, DNS_R_NOVALIDNSEC},
    {"www.revoked.test.", dns_rdatatype_a, BOG, DNS_R_NOVALIDKEY},
    {"host.w.wild.test.", dns_rdatatype_a, SEC, QEL_R_SUCCESS},
    {"host.w.wild.test.", dns_rdatatype_txt, SEC, QEL_R_SUCCESS},
    {"host.w.wild3.test.", dns_rdatatype_a, SEC, QEL_R_SUCCESS},
    {"x.y.w.wild3.test.", dns_rdatatype_a, SEC, QEL_R_SUCCESS},
    {"host.w.wild3.test.", dns_rdatatype_txt, SEC, QEL_R_SUCCESS},
    {"www.collide3.test.", dns_rdatatype_a, SEC, QEL_R_SUCCESS},   // 3 forged keys, then the real one
    {"www.collide.test.", dns_rdatatype_a, BOG, DNS_R_NOVALIDSIG},  // 4 forged: the real one is never tried
};

TEST_F(Validator, Hierarchy) {
  for (const auto &c : hierarchy_cases) {
    SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type));
    run r = validate(c.name, c.type);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.counters.fail, c.status == BOG ? 1u : 0u);
    EXPECT_GT(r.counters.attempts, 0u);
  }
}

TEST_F(Validator, KeptKeysGiveTheSameOutcomes) {
  // Colliding tags, forged and revoked keys: a kept key must be its own
  // record's, when first parsed, when reused, and in a cache that starts over.
  for (unsigned int maxkeys : {1024u, 2u}) {
    SCOPED_TRACE(maxkeys);
    dns_valkeycache_t *kc = nullptr;
    ASSERT_EQ(dns_valkeycache_create(h->env.mctx, maxkeys, &kc), QEL_R_SUCCESS);
    options o;
    o.keycache = kc;
    // With 1024 slots the first pass fills the cache and the second is served from it. With 2
    // slots the hierarchy's keys cannot all fit, so entries are dropped and parsed again
    // throughout both passes.
    for (int pass = 0; pass < 2; pass++) {
      for (const auto &c : hierarchy_cases) {
        SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type) + " pass " + std::to_string(pass));
        run r = validate(c.name, c.type, o);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.result, c.result);
      }
    }
    dns_valkeycache_destroy(&kc);
  }
  // One key for an owner in any case; data that is no key is refused.
  dns_valkeycache_t *kc = nullptr;
  ASSERT_EQ(dns_valkeycache_create(h->env.mctx, 8, &kc), QEL_R_SUCCESS);
  dns_valanswer_t *ka = h->answer(h->st.name("secure.test."), dns_rdatatype_dnskey);
  ASSERT_GT(ka->nanswer, 0u);
  ASSERT_EQ(dns_rdataset_first(ka->answer[0].rdataset), QEL_R_SUCCESS);
  dns_rdata_t rd = DNS_RDATA_INIT;
  dns_rdataset_current(ka->answer[0].rdataset, &rd);
  dst_key_t *k1 = nullptr, *k2 = nullptr, *bad = nullptr;
  ASSERT_EQ(dns_valkeycache_get(kc, h->st.name("secure.test."), &rd, &k1), QEL_R_SUCCESS);
  ASSERT_EQ(dns_valkeycache_get(kc, h->st.name("SECURE.Test."), &rd, &k2), QEL_R_SUCCESS);
  // The same pointer, not merely an equal key, shows that the lookup ignores the owner's case and
  // does not parse the record twice.
  EXPECT_EQ(k1, k2);
  unsigned char junk[] = {1, 1, 3, 8, 0};  // an RSA key of no modulus
  dns_rdata_t jr = DNS_RDATA_INIT;
  qel_region_t region{junk, sizeof(junk)};
  dns_rdata_fromregion(&jr, dns_rdataclass_in, dns_rdatatype_dnskey, &region);
  EXPECT_NE(dns_valkeycache_get(kc, h->st.name("secure.test."), &jr, &bad), QEL_R_SUCCESS);
  // A refused record leaves the output null, so there is nothing to free for it.
  EXPECT_EQ(bad, nullptr);
  // Both variables hold the same key, but each successful get is matched by a free of its own.
  dst_key_free(&k1);
  dst_key_free(&k2);
  dns_valkeycache_destroy(&kc);
}

TEST_F(Validator, SecureAnswersAreMarkedAndCounted) {
  dns_name_t *q = h->st.name("www.secure.test.");
  // The answer is made here and passed in, so that the trust the validator writes on its sets can
  // be read back afterwards.
  dns_valanswer_t *a = h->answer(q, dns_rdatatype_a);
  run r = validate("www.secure.test.", dns_rdatatype_a, {}, a);
  ASSERT_EQ(r.status, SEC);
  EXPECT_EQ(a->answer[0].rdataset->trust, dns_trust_secure);
  EXPECT_EQ(a->answer[0].sigrdataset->trust, dns_trust_secure);
  EXPECT_GE(r.counters.ok, 1u);
  // Positive answers and proven negative ones are counted apart: this run leaves negok at 0, and
  // the proven missing name in the next one raises it to 1.
  EXPECT_EQ(r.counters.negok, 0u);
  r = validate("nx.secure.test.", dns_rdatatype_a);
  EXPECT_EQ(r.counters.negok, 1u);
  // The wildcard answer names its proofs (NSEC3: the closest encloser too).
  r = validate("host.w.wild.test.", dns_rdatatype_a);
  EXPECT_GE(r.noqname, 0);
  EXPECT_EQ(r.closest, -1);
  r = validate("host.w.wild3.test.", dns_rdatatype_a);
  EXPECT_GE(r.noqname, 0);
  EXPECT_GE(r.closest, 0);
}

TEST_F(Validator, Settings) {
  options accept;
  accept.accept_expired = true;
  EXPECT_EQ(validate("www.expired.test.", dns_rdatatype_a, accept).status, SEC);
  options off;
  off.disabled = "secure.test.";
  // RSA is the only algorithm of secure.test., so with it off the zone is treated as unsigned:
  // insecure, not bogus.
  EXPECT_EQ(validate("www.secure.test.", dns_rdatatype_a, off).status, INS);
  EXPECT_EQ(validate("www.wild.test.", dns_rdatatype_a, off).status, SEC);  // ECDSA elsewhere
  // The parent's signature over the DS set is of the disabled algorithm too: the
  // zone is insecure all the same, not bogus, and its parent stays secure.
  options same;
  same.disabled = "wild.test.";
  same.disabled_alg = ECDSA;
  EXPECT_EQ(validate("www.wild.test.", dns_rdatatype_a, same).status, INS);
  EXPECT_EQ(validate("host.w.wild.test.", dns_rdatatype_a, same).status, INS);
  EXPECT_EQ(validate("www.wild3.test.", dns_rdatatype_a, same).status, SEC);
  // The algorithm is still disabled from the lines above, so the zone can only be insecure, and
  // requiring security there turns that into a failure.
  same.mustbesecure = "wild.test.";
  EXPECT_EQ(validate("www.wild.test.", dns_rdatatype_a, same).result, DNS_R_MUSTBESECURE);
  options exp;
  exp.maxbits = 16;  // the RSA keys' exponent is 65537 (17 bits)
  run r = validate("www.secure.test.", dns_rdatatype_a, exp);
  // Bogus and not insecure: the algorithm itself is supported, so the zone still has to validate,
  // but its keys are refused.
  EXPECT_EQ(r.status, BOG);
  options mbs;
  mbs.mustbesecure = "insecure.test.";
  r = validate("www.insecure.test.", dns_rdatatype_a, mbs);
  EXPECT_EQ(r.result, DNS_R_MUSTBESECURE);
  EXPECT_EQ(validate("www.secure.test.", dns_rdatatype_a, mbs).status, SEC);
  options none;
  none.anchors = false;
  // With no anchor nothing obliges the answer to be signed, so even the corrupted signature leads
  // to insecure.
  EXPECT_EQ(validate("www.badsig.test.", dns_rdatatype_a, none).status, INS);
  none.mustbesecure = "test.";
  EXPECT_EQ(validate("www.badsig.test.", dns_rdatatype_a, none).result, DNS_R_MUSTBESECURE);
}

TEST_F(Validator, LogLines) {
  // Captures the log from here on, so it has to exist before the first run whose lines are
  // checked.
  zonetest::logcapture log(h->env.mctx);
  EXPECT_EQ(validate("www.badsig.test.", dns_rdatatype_a).status, BOG);
  EXPECT_TRUE(log.has("info: www.badsig.test/A: bogus (no valid signature)")) << log.text();
  EXPECT_EQ(validate("www.expired.test.", dns_rdatatype_a).status, BOG);
  EXPECT_TRUE(log.has("www.expired.test/A: bogus (expired)")) << log.text();
  EXPECT_EQ(validate("nx.nonsec3.test.", dns_rdatatype_a).status, BOG);
  EXPECT_TRUE(log.has("nx.nonsec3.test/A: bogus (no valid proof)")) << log.text();
  options mbs;
  mbs.mustbesecure = "insecure.test.";
  EXPECT_EQ(validate("www.insecure.test.", dns_rdatatype_a, mbs).result, DNS_R_MUSTBESECURE);
  EXPECT_TRUE(log.has("warning: www.insecure.test/A: must be secure, but insecure")) << log.text();
  // A hostile name is printed escaped: it cannot start a line of its own.
  mbs.anchors = false;
  // Drops the earlier lines, so that the checks below can be met only by the next run.
  log.clear();
  // The escape \010 is decimal in DNS text, so this label holds byte 10, a newline, between a and
  // b. The log has to show the escape and never the raw byte.
  EXPECT_EQ(validate("a\\010b.insecure.test.", dns_rdatatype_a, mbs).result, DNS_R_MUSTBESECURE);
  EXPECT_TRUE(log.has("a\\010b.insecure.test/A: must be secure, but no trust anchor")) << log.text();
  EXPECT_EQ(log.text().find("a\nb"), std::string::npos);
}

TEST_F(Validator, Lookaside) {
  options dlv;
  dlv.lookaside = "dlv.test.";
  // test. delegates island.test. without a DS, so the normal chain ends in insecure; the DLV
  // record under dlv.test. stands in for the DS once look-aside is on.
  EXPECT_EQ(validate("www.island.test.", dns_rdatatype_a).status, INS);
  EXPECT_EQ(validate("www.island.test.", dns_rdatatype_a, dlv).status, SEC);
  EXPECT_EQ(validate("nx.island.test.", dns_rdatatype_a, dlv).status, SEC);
  EXPECT_EQ(validate("www.island.test.", dns_rdatatype_txt, dlv).status, SEC);
  // No DLV for the zone: the answer stays insecure; look-aside changes
  // neither secure nor bogus answers.
  EXPECT_EQ(validate("www.insecure.test.", dns_rdatatype_a, dlv).status, INS);
  EXPECT_EQ(validate("www.secure.test.", dns_rdatatype_a, dlv).status, SEC);
  EXPECT_EQ(validate("www.badsig.test.", dns_rdatatype_a, dlv).status, BOG);
  // A look-aside zone without a trust point validates nothing.
  dlv.anchors = false;
  EXPECT_EQ(validate("www.island.test.", dns_rdatatype_a, dlv).status, INS);
}

TEST_F(Validator, ForgedAnswers) {
  // A wildcard answer without its proof.
  dns_name_t *q = h->st.name("host.w.wild.test.");
  // The false leaves out the authority section: the set and its signature are genuine, but nothing
  // shows that host.w.wild.test. itself does not exist.
  dns_valanswer_t *stripped = h->answer(q, dns_rdatatype_a, false);
  run r = validate("host.w.wild.test.", dns_rdatatype_a, {}, stripped);
  EXPECT_EQ(r.result, DNS_R_NOVALIDNSEC);
  EXPECT_NE(stripped->answer[0].rdataset->trust, dns_trust_secure);
  for (const char *zone : {"wild.test.", "wild3.test."}) {
    SCOPED_TRACE(zone);
    // The wildcard's signed set replayed at a name that exists with other data.
    std::string name = std::string("e.w.") + zone;
    dns_valanswer_t *real = h->answer(h->st.name("host.w." + std::string(zone)), dns_rdatatype_a);
    dns_valanswer_t *proofs = h->answer(h->st.name(name), dns_rdatatype_a);  // no data there
    auto &ans = h->arrays.emplace_back();
    // The signature still verifies under the new owner. It records 3 labels (w, wild, test) and
    // e.w.wild.test. has 4, so this looks like a proper wildcard expansion. Only the proof that
    // the name does not exist can reject it, and the name does exist.
    ans.push_back({h->st.name(name), real->answer[0].rdataset, real->answer[0].sigrdataset});
    dns_valanswer_t replay{QEL_R_SUCCESS, ans.data(), 1, proofs->authority, proofs->nauthority};
    EXPECT_EQ(validate(name.c_str(), dns_rdatatype_a, {}, &replay).result, DNS_R_NOVALIDNSEC);
  }
  // An answer signed by a "zone" that the parent shows to be no cut: not
  // insecure, bogus.
  vt::zone fake(&h->st, "www.secure.test.");
  fake.addkey(ECDSA, 0, true);
  fake.add("www.secure.test.", dns_rdatatype_a, "192.0.2.66");
  fake.build();
  vt::rrset *forged = fake.find("www.secure.test.", dns_rdatatype_a);
  auto &fans = h->arrays.emplace_back();
  fans.push_back({forged->owner, forged->set, forged->sigs});
  dns_valanswer_t impostor{QEL_R_SUCCESS, fans.data(), 1, nullptr, 0};
  EXPECT_EQ(validate("www.secure.test.", dns_rdatatype_a, {}, &impostor).result, DNS_R_NOVALIDDS);
  // Signatures stripped from a secure zone's answer, and an unsigned
  // negative answer there.
  dns_valanswer_t *a = h->answer(h->st.name("www.secure.test."), dns_rdatatype_a);
  auto &ans = h->arrays.emplace_back();
  // A null signature set makes the answer unsigned. As test. publishes a DS for secure.test., that
  // cannot pass as insecure.
  ans.push_back({a->answer[0].name, a->answer[0].rdataset, nullptr});
  dns_valanswer_t bare{QEL_R_SUCCESS, ans.data(), 1, nullptr, 0};
  EXPECT_EQ(validate("www.secure.test.", dns_rdatatype_a, {}, &bare).status, BOG);
  // An unsigned answer far below a secure zone: the walk for the cut stops
  // where the names end; a long name cannot make it ask for dozens of DS sets.
  std::string deep = "www.secure.test.";
  // Forty one-letter labels make a name of 97 bytes, well inside the limit of 255.
  for (int i = 0; i < 40; i++) deep = "x." + deep;
  auto &deepans = h->arrays.emplace_back();
  deepans.push_back({h->st.name(deep), a->answer[0].rdataset, nullptr});
  dns_valanswer_t deepbare{QEL_R_SUCCESS, deepans.data(), 1, nullptr, 0};
  // The query log grows over the whole suite, so the run is measured by the difference. One query
  // for each added label would come to 40 by itself.
  std::size_t asked = h->asked.size();
  EXPECT_EQ(validate(deep.c_str(), dns_rdatatype_a, {}, &deepbare).status, BOG);
  EXPECT_LE(h->asked.size() - asked, DNS_VALIDATOR_MAXDEPTH + 4u);
  dns_valanswer_t noproof{DNS_R_NXDOMAIN, nullptr, 0, nullptr, 0};
  EXPECT_EQ(validate("nx.secure.test.", dns_rdatatype_a, {}, &noproof).result, DNS_R_NOVALIDNSEC);
  // A no-data claim for a name that has the data.
  dns_valanswer_t *nd = h->answer(h->st.name("www.secure.test."), dns_rdatatype_txt);
  // The authority is genuine, taken from a TXT query at the same name. Its NSEC lists A among the
  // types present, which contradicts the claim that there is no A.
  dns_valanswer_t lie{DNS_R_NXRRSET, nullptr, 0, nd->authority, nd->nauthority};
  EXPECT_EQ(validate("www.secure.test.", dns_rdatatype_a, {}, &lie).result, DNS_R_NOVALIDNSEC);
}

TEST_F(Validator, DnameSynthesis) {
  dns_valanswer_t *d = h->answer(h->st.name("dn.secure.test."), dns_rdatatype_dname);
  dns_valanswer_t *t = h->answer(h->st.name("x.elsewhere.secure.test."), dns_rdatatype_a);
  for (const char *target : {"x.elsewhere.secure.test.", "x.evil.test."}) {
    SCOPED_TRACE(target);
    auto &ans = h->arrays.emplace_back();
    ans.push_back(d->answer[0]);
    // The CNAME comes unsigned, as a server synthesizes it, so the validator has to derive it from
    // the signed DNAME: x.dn.secure.test. with dn.secure.test. replaced gives
    // x.elsewhere.secure.test. The other target does not follow from it and makes the answer
    // bogus.
    dns_rdataset_t *cname = h->st.set(dns_rdatatype_cname, {target});
    ans.push_back({h->st.name("x.dn.secure.test."), cname, nullptr});
    ans.push_back({h->st.name(target), t->answer[0].rdataset, t->answer[0].sigrdataset});
    dns_valanswer_t resp{QEL_R_SUCCESS, ans.data(), static_cast<unsigned int>(ans.size()), nullptr, 0};
    run r = validate("x.dn.secure.test.", dns_rdatatype_a, {}, &resp);
    EXPECT_EQ(r.status, std::strcmp(target, "x.evil.test.") == 0 ? BOG : SEC);
  }
}

TEST_F(Validator, WorkLimits) {
  // Seventeen bad signatures before a good one: the limit stops the checks.
  vt::zone *z = h->find_zone("secure.test.");
  vt::rrset *www = z->find("www.secure.test.", dns_rdatatype_a);
  // With 15 bad signatures the good one is the 16th and is still reached; with 17 it would be the
  // 18th, beyond the limit.
  for (int bad : {15, 17}) {
    SCOPED_TRACE(bad);
    std::vector<dns_rdata_t *> sigs;
    dns_rdata_t good = DNS_RDATA_INIT;
    ASSERT_EQ(dns_rdataset_first(www->sigs), QEL_R_SUCCESS);
    dns_rdataset_current(www->sigs, &good);
    for (int i = 0; i < bad; i++) {
      dns_rdata_t *f = h->st.copy(&good);
      // Flips one bit in a different byte for each copy, counting back from the end. All copies
      // are thus distinct, and at most the last 17 bytes change, which lie within the 128-byte RSA
      // signature, so tag, algorithm and signer still point to the real key.
      f->data[f->length - 1 - static_cast<unsigned int>(i)] ^= 1;
      sigs.push_back(f);
    }
    // The good signature has to come last, as the case measures how many failures are tolerated
    // before it.
    sigs.push_back(h->st.copy(&good));
    auto &ans = h->arrays.emplace_back();
    // Must hold the same address as the zone's own set, since the good signature covers exactly
    // that data.
    dns_rdataset_t *set = h->st.set(dns_rdatatype_a, {"192.0.2.80"});
    ans.push_back({www->owner, set, h->st.set(dns_rdatatype_rrsig, dns_rdatatype_a, 300, sigs)});
    dns_valanswer_t resp{QEL_R_SUCCESS, ans.data(), 1, nullptr, 0};
    EXPECT_EQ(validate("www.secure.test.", dns_rdatatype_a, {}, &resp).status, bad == 17 ? BOG : SEC);
  }
}

TEST_F(Validator, TrustPointWithoutUsableKeys) {
  // Only a revoked anchor left: names below stay secure-required.
  hierarchy &hh = *h;
  // validate() reads the anchors from the shared hierarchy, so the table is swapped there and
  // restored at the end.
  dns_keytable_t *saved = hh.anchors;
  hh.anchors = nullptr;
  ASSERT_EQ(dns_keytable_create(hh.env.mctx, &hh.anchors), QEL_R_SUCCESS);
  // The anchor sits at test. and carries the REVOKE flag, so it cannot validate anything. It still
  // marks test. as a trust point, which makes names below it fail instead of falling back to
  // insecure.
  dst_key_t *k = vt::public_key(hh.env.mctx, hh.find_zone("test.")->keys[0], DNS_KEYFLAG_REVOKE);
  ASSERT_EQ(dns_keytable_add(hh.anchors, false, &k), QEL_R_SUCCESS);
  run res = validate("www.insecure.test.", dns_rdatatype_a);
  EXPECT_EQ(res.result, DNS_R_NOVALIDKEY);
  dns_keytable_detach(&hh.anchors);
  hh.anchors = saved;
}

}  // namespace

namespace {

// The fixture's answer as a server would send it, parsed back.
struct wire_reply {
  std::vector<unsigned char> wire = std::vector<unsigned char>(65535);
  dns_message_t *msg = nullptr;
  ~wire_reply() {
    if (msg != nullptr) dns_message_destroy(&msg);
  }
  // Writes each set followed by its signatures and returns the number of records, not of sets,
  // because the header counts records: one address with one RRSIG adds 2.
  unsigned int put(qel_buffer_t *b, dns_compress_t *c, const dns_valset_t *sets, unsigned int n) {
    unsigned int total = 0;
    for (unsigned int i = 0; i < n; i++) {
      for (dns_rdataset_t *s : {sets[i].rdataset, sets[i].sigrdataset}) {
        if (s == nullptr) continue;
        unsigned int count = 0;
        EXPECT_EQ(dns_rdataset_towire(s, sets[i].name, c, b, 0, &count), QEL_R_SUCCESS);
        total += count;
      }
    }
    return total;
  }
  void build(qel_mem_t *mctx, const dns_name_t *qname, dns_rdatatype_t qtype, unsigned int rcode,
             const dns_valset_t *answer, unsigned int nanswer, const dns_valset_t *auth, unsigned int nauth) {
    qel_buffer_t b;
    qel_buffer_init(&b, wire.data(), static_cast<unsigned int>(wire.size()));
    dns_compress_t c;
    ASSERT_EQ(dns_compress_init(&c, -1, mctx), QEL_R_SUCCESS);
    dns_compress_setmethods(&c, DNS_COMPRESS_NONE);
    // Byte 2 is 0x84, a response with the authoritative bit; the low bits of byte 3 carry the
    // rcode; bytes 4 and 5 announce one question. The other counts start at zero and are filled in
    // below.
    unsigned char header[12] = {0x12, 0x34, 0x84, static_cast<unsigned char>(rcode), 0, 1, 0, 0, 0, 0, 0, 0};
    qel_buffer_putmem(&b, header, 12);
    ASSERT_EQ(dns_name_towire(qname, &c, &b), QEL_R_SUCCESS);
    qel_buffer_putuint16(&b, qtype);
    qel_buffer_putuint16(&b, 1);
    unsigned int an = put(&b, &c, answer, nanswer), ns = put(&b, &c, auth, nauth);
    dns_compress_invalidate(&c);
    // The record counts are known only after both sections are written, so they are patched into
    // the header in network order: 300 answers would give 1 and 44.
    wire[6] = static_cast<unsigned char>(an >> 8);
    wire[7] = static_cast<unsigned char>(an);
    wire[8] = static_cast<unsigned char>(ns >> 8);
    wire[9] = static_cast<unsigned char>(ns);
    qel_buffer_t src;
    // A second buffer over the same bytes gives the parser a fresh read position; the add marks
    // what was written as its content.
    qel_buffer_init(&src, wire.data(), qel_buffer_usedlength(&b));
    qel_buffer_add(&src, qel_buffer_usedlength(&b));
    ASSERT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg), QEL_R_SUCCESS);
    ASSERT_EQ(dns_message_parse(msg, &src, 0), QEL_R_SUCCESS);
  }
};

TEST_F(Validator, ParsedReplies) {
  // Sends an answer through wire form and the parser, then validates it from the message instead
  // of from arrays. The optional after callback runs while validator and message both still exist,
  // so it can inspect what validation left in the message.
  auto check = [&](const char *qname, dns_rdatatype_t type, qel_result_t kind, dns_valanswer_t *a,
                   dns_valstatus_t want, void (*after)(dns_message_t *) = nullptr) {
    SCOPED_TRACE(qname);
    wire_reply w;
    dns_name_t *q = h->st.name(qname);
    w.build(h->env.mctx, q, type, kind == DNS_R_NXDOMAIN ? 3 : 0, a->answer, a->nanswer, a->authority,
            a->nauthority);
    dns_valsettings_t s{};
    s.mctx = h->env.mctx;
    s.secroots = h->anchors;
    qel_stdtime_get(&s.now);
    s.fetch = hierarchy::fetch;
    s.fetcharg = h;
    dns_validator_t *v = nullptr;
    ASSERT_EQ(dns_validator_createfrommessage(&s, q, type, kind, w.msg, &v), QEL_R_SUCCESS);
    (void)dns_validator_run(v);
    EXPECT_EQ(dns_validator_status(v), want);
    if (after != nullptr) after(w.msg);
    dns_validator_destroy(&v);
  };
  // A wildcard answer carries its proof in the authority section.
  dns_name_t *host = h->st.name("host.w.wild3.test.");
  dns_valanswer_t *wa = h->answer(host, dns_rdatatype_a);
  // A negative answer from this zone brings all of its NSEC3 sets, so any name that is denied
  // would serve to collect the proofs.
  dns_valanswer_t *wn = h->answer(h->st.name("nx.w.wild3.test."), dns_rdatatype_txt);  // its proofs
  dns_valanswer_t wild{QEL_R_SUCCESS, wa->answer, 1, wn->authority, wn->nauthority};
  check("host.w.wild3.test.", dns_rdatatype_a, QEL_R_SUCCESS, &wild, SEC, [](dns_message_t *msg) {
    // The answer now carries both NSEC3 proofs, for the cache to keep.
    dns_name_t *n = nullptr;
    dns_rdataset_t *set = nullptr;
    ASSERT_EQ(dns_message_findname(msg, DNS_SECTION_ANSWER, h->st.name("host.w.wild3.test."), 1, 0, &n, &set),
              QEL_R_SUCCESS);
    EXPECT_NE(set->attributes & DNS_RDATASETATTR_NOQNAME, 0u);
    EXPECT_NE(set->attributes & DNS_RDATASETATTR_CLOSEST, 0u);
    dns_fixedname_t fn;
    dns_rdataset_t neg, negsig;
    // Both sets are initialized before the call fills them and disassociated after use, as the
    // rdataset interface requires.
    dns_rdataset_init(&neg);
    dns_rdataset_init(&negsig);
    ASSERT_EQ(dns_rdataset_getclosest(set, dns_fixedname_initname(&fn), &neg, &negsig), QEL_R_SUCCESS);
    EXPECT_EQ(neg.type, dns_rdatatype_nsec3);
    EXPECT_EQ(negsig.covers, dns_rdatatype_nsec3);
    dns_rdataset_disassociate(&neg);
    dns_rdataset_disassociate(&negsig);
  });
  dns_valanswer_t bare{QEL_R_SUCCESS, wa->answer, 1, nullptr, 0};
  check("host.w.wild3.test.", dns_rdatatype_a, QEL_R_SUCCESS, &bare, BOG);
  check("nx.secure.test.", dns_rdatatype_a, DNS_R_NXDOMAIN, h->answer(h->st.name("nx.secure.test."), 1), SEC);
  // Referrals from test.: one with a DS set; one proven to have none, with
  // the proof and without it (then the parent is asked for the DS).
  vt::zone *test = h->find_zone("test.");
  for (const char *cut : {"secure.test.", "insecure.test."}) {
    SCOPED_TRACE(cut);
    auto &auth = h->arrays.emplace_back();
    vt::rrset *ns = test->find(cut, dns_rdatatype_ns);
    // The NS set at a cut is not signed by the parent, so it goes in without signatures; what can
    // be validated in a referral is the DS set or the proof that there is none.
    auth.push_back({ns->owner, ns->set, nullptr});
    if (vt::rrset *ds = test->find(cut, dns_rdatatype_ds)) auth.push_back({ds->owner, ds->set, ds->sigs});
    dns_valanswer_t bare_ref{DNS_R_DELEGATION, nullptr, 0, auth.data(), static_cast<unsigned int>(auth.size())};
    // Taken before the proofs are appended, while a second entry can only be the DS set.
    bool has_ds = auth.size() > 1;
    check(cut, dns_rdatatype_a, DNS_R_DELEGATION, &bare_ref, has_ds ? SEC : INS);
    dns_valanswer_t *proof = h->answer(h->st.name(cut), dns_rdatatype_ds);
    for (unsigned int i = 0; i < proof->nauthority; i++) auth.push_back(proof->authority[i]);
    // Appending may have moved the vector's contents, so data() and the size are read again;
    // bare_ref must not be used from here on.
    dns_valanswer_t ref{DNS_R_DELEGATION, nullptr, 0, auth.data(), static_cast<unsigned int>(auth.size())};
    check(cut, dns_rdatatype_a, DNS_R_DELEGATION, &ref, has_ds ? SEC : INS);
  }
}

}  // namespace

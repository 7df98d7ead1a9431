// Managed keys after RFC 5011: the state machine's rules, and a managed-keys
// zone on the zone manager's virtual clock refreshing the root's DNSKEY set
// from a scripted authority (keys made and sets signed here) through the
// view's resolver, its file and a second run on that file.
#include <dns/keytable.h>
#include <dns/time.h>
#include <dns/zone.h>

#include <sys/stat.h>

#include <algorithm>
#include <regex>

#include "../src/keyzone_p.h"
#include "resolver_util.h"
#include "valtest_util.h"
#include "zonetest_util.h"

namespace {

using restest::query;
using restest::reply;

constexpr std::uint32_t kDay = 86400;
constexpr std::uint32_t kTTL = 30 * kDay;  // refresh every 15 days, hold-down 30 days

TEST(KeyState, IntervalsAndAcceptance) {
  const std::uint32_t now = 1000000;
  const struct {
    bool success, known;
    std::uint32_t ttl, expiry, want;
  } intervals[] = {
      {true, true, 30 * kDay, now + 400 * kDay, 15 * kDay},  // capped at 15 days
      {true, true, 7200, now + 400 * kDay, 3600},            // TTL/2, raised to an hour
      {true, true, 10 * kDay, now + 4 * kDay, 2 * kDay},     // half the time to expiry
      {false, true, 30 * kDay, now + 400 * kDay, kDay},      // retries: at most a day
      {false, true, 20 * 3600, now + 400 * kDay, 2 * 3600},  // TTL/10
      {false, true, 30 * kDay, now + 100, 3600},             // expiring: an hour
      {false, false, 0, 0, 3600},                            // no answer
  };
  for (const auto &c : intervals)
    EXPECT_EQ(dns__keystate_interval(c.success, c.known, now, c.ttl, c.expiry), c.want) << c.ttl;

  dns_keyrec k1, k2;
  k1.flags = k2.flags = 257;
  k1.algorithm = k2.algorithm = 13;
  k1.key = {1, 2, 3};
  k2.key = {4, 5, 6};
  k2.addhd = now + 10;  // pending
  dns_keyrec k1rev = k1;
  k1rev.flags |= DNS_KEYFLAG_REVOKE;
  std::vector<dns_keyrec> recs{k1, k2};
  auto set = [](std::vector<std::pair<dns_keyrec, bool>> keys) {
    dns_keyfetched s;
    for (auto &[k, signs] : keys) s.keys.push_back({k, signs});
    s.ttl = 3600;
    return s;
  };
  EXPECT_TRUE(dns__keystate_accepts(recs, set({{k1, true}, {k2, false}})));
  EXPECT_FALSE(dns__keystate_accepts(recs, set({{k1, false}, {k2, true}})));  // a pending key never counts
  EXPECT_TRUE(dns__keystate_accepts(recs, set({{k1rev, true}})));             // the revoked form of a trusted key
  EXPECT_FALSE(dns__keystate_accepts(recs, set({})));

  // A revoked flag without the key's own signature changes nothing; a zone
  // key without the SEP flag never becomes an anchor.
  dns_keyrec zsk = k1;
  zsk.flags = 256;
  zsk.key = {9};
  std::vector<dns_keyevent> ev;
  std::vector<dns_keyrec> r2{k1};
  dns__keystate_apply(r2, set({{k1rev, false}, {zsk, false}, {k1, true}}), now, ev);
  EXPECT_TRUE(ev.empty());
  ASSERT_EQ(r2.size(), 1u);
  EXPECT_TRUE(r2[0].trusted());
}

// The scripted root: its DNSKEY set and signatures as record texts.
struct rootserver {
  std::mutex lock;
  std::vector<std::string> answer;
  std::vector<std::string> other;  // answers for anything else at the root
  reply serve(const query &q) {
    std::lock_guard<std::mutex> g(lock);
    reply r;
    if (q.type == dns_rdatatype_dnskey && q.name == ".")
      r.answer = answer;
    else if (q.type == dns_rdatatype_ns && q.name == ".")
      r.answer = {". 86400 NS a.root.test."}, r.additional = {"a.root.test. 86400 A 127.0.0.2"};
    else if (q.type == dns_rdatatype_a && q.name == "a.root.test.")
      r.answer = {"a.root.test. 86400 A 127.0.0.2"};
    else
      r.answer = other;
    return r;
  }
};

struct KeyZone : restest::fixture {
  zonetest::logcapture *log = nullptr;
  qel_timermgr_t *vclock = nullptr;
  dns_zonemgr_t *zmgr = nullptr;
  dns_zone_t *zone = nullptr;
  rootserver root;
  std::string dir, file;
  std::uint32_t t0 = 0;
  std::vector<dst_key_t *> keys;

  void SetUp() override {
    fixture::SetUp();
    ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), QEL_R_SUCCESS);
    dns_result_register();
    log = new zonetest::logcapture(mctx);
    auth.set("127.0.0.2", [this](const query &q) -> std::vector<reply> { return {root.serve(q)}; });
    view->dnssec_validation = true;
    qel_time_t start;
    ASSERT_EQ(qel_time_now(&start), QEL_R_SUCCESS);
    t0 = qel_time_seconds(&start);
    ASSERT_EQ(qel_timermgr_createvirtual(mctx, &start, &vclock), QEL_R_SUCCESS);
    ASSERT_EQ(dns_zonemgr_create(mctx, taskmgr, vclock, nullptr, &zmgr), QEL_R_SUCCESS);
    char tmpl[] = "/tmp/keyzoneXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    file = dir + "/managed-keys.tarn";
  }
  // The fixture's own order, with the zone manager, its clock, the log and
  // the key library fitted in before the memory goes.
  void TearDown() override {
    if (zone != nullptr) dns_zone_detach(&zone);
    dns_zonemgr_shutdown(zmgr);
    dns_zonemgr_detach(&zmgr);
    for (auto *k : keys) dst_key_free(&k);
    if (view != nullptr) dns_view_detach(&view);
    if (cache != nullptr) dns_cache_detach(&cache);
    if (task != nullptr) qel_task_detach(&task);
    qel_taskmgr_destroy(&taskmgr);
    qel_timermgr_destroy(&timermgr);
    qel_timermgr_destroy(&vclock);
    std::remove(hintfile.c_str());
    std::remove(file.c_str());
    rmdir(dir.c_str());
    delete log;
    dst_lib_destroy();
    qel_mem_destroy(&mctx);
  }

  dst_key_t *newkey() {
    dst_key_t *k = nullptr;
    EXPECT_EQ(dst_key_generate(dns_rootname, DST_ALG_ECDSA256, 0, 0, DNS_KEYOWNER_ZONE | DNS_KEYFLAG_KSK, 3, 1, mctx,
                               &k),
              QEL_R_SUCCESS);
    keys.push_back(k);
    return k;
  }
  static dns_keytag_t revtag(dst_key_t *k) {
    vt::keydatum kd(k);
    kd.buf[1] |= DNS_KEYFLAG_REVOKE;
    qel_region_t r{kd.buf, kd.rd.length};
    return dst_region_computeid(&r, dst_key_alg(k));
  }

  // The root publishes keys (revoked: with the REVOKE flag) signed by
  // signers (a revoked key signs as such); broken spoils every signature.
  void publish(std::vector<std::pair<dst_key_t *, bool>> published, std::vector<std::pair<dst_key_t *, bool>> signers,
               bool broken = false) {
    vt::store st(mctx);
    std::vector<dns_rdata_t *> rds;
    std::vector<std::string> lines;
    for (auto &[k, revoked] : published) {
      vt::keydatum kd(k);
      if (revoked) kd.buf[1] |= DNS_KEYFLAG_REVOKE;
      rds.push_back(st.copy(&kd.rd));
      lines.push_back(". " + std::to_string(kTTL) + " DNSKEY " + st.totext(rds.back()));
    }
    dns_rdataset_t *set = st.set(dns_rdatatype_dnskey, 0, kTTL, rds);
    for (auto &[k, revoked] : signers) {
      std::uint32_t flags = dst_key_flags(k);
      if (revoked) dst_key_setflags(k, flags | DNS_KEYFLAG_REVOKE);
      std::vector<unsigned char> buf(2048);
      qel_buffer_t b;
      qel_buffer_init(&b, buf.data(), 2048);
      dns_rdata_t sig = DNS_RDATA_INIT;
      qel_stdtime_t from = t0 - kDay, to = t0 + 400 * kDay;
      EXPECT_EQ(dns_dnssec_sign(dns_rootname, set, k, &from, &to, mctx, &b, &sig), QEL_R_SUCCESS);
      if (broken) sig.data[sig.length - 1] ^= 0xff;
      lines.push_back(". " + std::to_string(kTTL) + " RRSIG " + st.totext(&sig));
      dst_key_setflags(k, flags);
    }
    std::lock_guard<std::mutex> g(root.lock);
    root.answer = lines;
    // What the root holds now, not what the cache kept.
    EXPECT_EQ(dns_view_flushcache(view), QEL_R_SUCCESS);
  }

  // A managed-keys zone on the file, for the view whose configured managed
  // keys are initial (a fresh key table, as a reload makes).
  void makezone(std::vector<dst_key_t *> initial, const char *also = nullptr, dst_key_t *statickey = nullptr) {
    if (zone != nullptr) dns_zone_detach(&zone);
    ASSERT_EQ(dns_view_initsecroots(view, mctx), QEL_R_SUCCESS);
    if (statickey != nullptr) {
      dst_key_t *pub = vt::public_key(mctx, statickey);
      ASSERT_EQ(dns_keytable_add(view->secroots, false, &pub), QEL_R_SUCCESS);
    }
    for (auto *k : initial) {
      dst_key_t *pub = vt::public_key(mctx, k);
      ASSERT_EQ(dns_keytable_add(view->secroots, true, &pub), QEL_R_SUCCESS);
    }
    if (also != nullptr) {
      dst_key_t *k = nullptr;
      dbtest::tname n(also);
      ASSERT_EQ(dst_key_generate(n.n, DST_ALG_ECDSA256, 0, 0, DNS_KEYOWNER_ZONE | DNS_KEYFLAG_KSK, 3, 1, mctx, &k),
                QEL_R_SUCCESS);
      dst_key_t *pub = vt::public_key(mctx, k);
      dst_key_free(&k);
      ASSERT_EQ(dns_keytable_add(view->secroots, true, &pub), QEL_R_SUCCESS);
    }
    ASSERT_EQ(dns_zonemgr_createzone(zmgr, &zone), QEL_R_SUCCESS);
    ASSERT_EQ(dns_zone_setorigin(zone, dns_rootname), QEL_R_SUCCESS);
    dns_zone_settype(zone, dns_zone_key);
    dns_zone_setclass(zone, 1);
    ASSERT_EQ(dns_zone_setfile(zone, file.c_str()), QEL_R_SUCCESS);
    dns_zone_setview(zone, view);
    ASSERT_EQ(dns_zonemgr_managezone(zmgr, zone), QEL_R_SUCCESS);
    ASSERT_EQ(dns_zone_load(zone), QEL_R_SUCCESS);
  }

  std::uint32_t now() {
    qel_time_t t;
    qel_timermgr_now(vclock, &t);
    return qel_time_seconds(&t);
  }
  static std::string stamp(std::uint32_t t) {
    char buf[32];
    qel_buffer_t b;
    qel_buffer_init(&b, buf, sizeof(buf) - 1);
    EXPECT_EQ(dns_time32_totext(t, &b), QEL_R_SUCCESS);
    buf[qel_buffer_usedlength(&b)] = 0;
    return buf;
  }
  std::string keys_text() {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    EXPECT_EQ(dns_zone_dumpkeys(zone, f), QEL_R_SUCCESS);
    std::fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
  }
  std::string table_text() {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    EXPECT_EQ(dns_keytable_dump(view->secroots, f), QEL_R_SUCCESS);
    std::fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
  }
  std::string line(dns_keytag_t tag) {
    std::string all = keys_text();
    std::string want = "./ECDSAP256SHA256/" + std::to_string(tag) + " ;";
    auto p = all.find(want);
    return p == std::string::npos ? "" : all.substr(p, all.find('\n', p) - p);
  }
  // Every next refresh is after `when` (the refresh due then has run).
  bool refreshed_after(std::uint32_t when) {
    std::regex next("next refresh ([0-9]{14})");
    return qeltest::eventually([&] {
      std::string s = keys_text();
      bool all = !s.empty();
      for (std::sregex_iterator it(s.begin(), s.end(), next), end; it != end; ++it)
        if ((*it)[1].str() <= stamp(when)) all = false;
      return all;
    });
  }
  // The clock moves on to the next refresh, which runs.
  void step(std::uint32_t seconds) {
    qel_interval_t iv;
    qel_interval_set(&iv, seconds, 0);
    qel_timermgr_advance(vclock, &iv);
    ASSERT_TRUE(refreshed_after(now())) << keys_text();
  }
  bool trusted(dst_key_t *k) {
    dst_key_t *found = nullptr;
    if (dns_keytable_find(view->secroots, dns_rootname, dst_key_alg(k), dst_key_id(k), &found) != QEL_R_SUCCESS)
      return false;
    dst_key_free(&found);
    return true;
  }
};

TEST_F(KeyZone, RolloverRevocationMissingKeysAndRestart) {
  dst_key_t *k1 = newkey(), *k2 = newkey(), *k3 = newkey(), *k4 = newkey();
  const std::uint32_t fifteen = 15 * kDay;

  // K1 initial, the root signed by K1: K1 trusted, the next refresh half the TTL (15 days).
  publish({{k1, false}}, {{k1, false}});
  makezone({k1});
  struct stat sb;
  ASSERT_EQ(stat(file.c_str(), &sb), 0) << "the initial state is written at once";
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  // The first refresh is due at once: at the load, or at the first tick after it.
  std::uint32_t loaded = now();
  step(1);
  std::string first = line(dst_key_id(k1)), prefix = "./ECDSAP256SHA256/" + std::to_string(dst_key_id(k1)) +
                                                     " ; trusted; next refresh ";
  EXPECT_TRUE(first == prefix + stamp(loaded + fifteen) || first == prefix + stamp(loaded + 1 + fifteen)) << first;

  // K2 added, the set signed by K1: K2 pending for the hold-down; the key table holds K1 only.
  publish({{k1, false}, {k2, false}}, {{k1, false}});
  step(fifteen);
  std::uint32_t seen = now();
  EXPECT_TRUE(log->has("managed-keys: .: new key " + std::to_string(dst_key_id(k2)) + "/ECDSAP256SHA256 pending until " +
                       stamp(seen + 30 * kDay)))
      << log->text();
  EXPECT_NE(line(dst_key_id(k2)).find("pending until " + stamp(seen + 30 * kDay)), std::string::npos);
  EXPECT_TRUE(trusted(k1));
  EXPECT_FALSE(trusted(k2));
  std::ifstream in(file);
  std::string filetext((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(filetext.find(stamp(seen + fifteen) + " " + stamp(seen + 30 * kDay) + " 19700101000000 257 3 13"),
            std::string::npos)
      << filetext;

  // Half way through the hold-down still pending; at its end trusted.
  step(fifteen);
  EXPECT_FALSE(trusted(k2));
  step(fifteen);
  EXPECT_TRUE(trusted(k2));
  EXPECT_TRUE(log->has("managed-keys: .: key " + std::to_string(dst_key_id(k2)) + "/ECDSAP256SHA256 is now trusted"));

  // K1 revoked, signed by revoked K1 and by K2: untrusted at once; gone after the remove hold-down.
  publish({{k1, true}, {k2, false}}, {{k1, true}, {k2, false}});
  step(fifteen);
  EXPECT_FALSE(trusted(k1));
  EXPECT_TRUE(trusted(k2));
  EXPECT_TRUE(log->has("managed-keys: .: key " + std::to_string(revtag(k1)) + "/ECDSAP256SHA256 revoked"));
  EXPECT_NE(line(revtag(k1)).find("revoked"), std::string::npos);
  step(fifteen);
  EXPECT_NE(line(revtag(k1)), "");
  step(fifteen);
  EXPECT_EQ(line(revtag(k1)), "") << keys_text();
  EXPECT_TRUE(log->has("managed-keys: .: key " + std::to_string(revtag(k1)) + "/ECDSAP256SHA256 removed"));

  // K3 made trusted, then dropped without revocation (missing, still trusted), then back.
  publish({{k2, false}, {k3, false}}, {{k2, false}});
  step(fifteen);
  step(fifteen);
  step(fifteen);
  ASSERT_TRUE(trusted(k3));
  publish({{k2, false}}, {{k2, false}});
  step(fifteen);
  EXPECT_TRUE(trusted(k3));
  EXPECT_NE(line(dst_key_id(k3)).find("missing, trusted"), std::string::npos);
  EXPECT_TRUE(log->has("managed-keys: .: key " + std::to_string(dst_key_id(k3)) + "/ECDSAP256SHA256 is missing"));
  publish({{k2, false}, {k3, false}}, {{k2, false}});
  step(fifteen);
  EXPECT_NE(line(dst_key_id(k3)).find("; trusted;"), std::string::npos);

  // A set signed only by a new key, and one with broken signatures, change
  // nothing: a retry in a day (min(1 day, TTL/10, expiry/10)).
  std::string before = table_text();
  for (bool broken : {false, true}) {
    log->clear();
    if (broken)
      publish({{k2, false}, {k3, false}}, {{k2, false}, {k3, false}}, true);
    else
      publish({{k4, false}}, {{k4, false}});
    step(fifteen);
    EXPECT_TRUE(log->has("managed-keys: .: refresh failed (no valid RRSIG), next try in 86400 seconds"))
        << log->text();
    EXPECT_EQ(line(dst_key_id(k4)), "");
    EXPECT_EQ(table_text(), before);
    EXPECT_NE(line(dst_key_id(k2)).find("next refresh " + stamp(now() + kDay)), std::string::npos);
    step(kDay);  // the retry, still refused
  }

  // Every trusted key revoked: a trust point without keys; below it nothing validates.
  publish({{k2, true}, {k3, true}}, {{k2, true}, {k3, true}});
  step(kDay);
  EXPECT_EQ(table_text(), ". ; managed, no valid key\n");
  EXPECT_TRUE(log->has("managed-keys: .: no valid key; validation below it fails"));
  {
    std::lock_guard<std::mutex> g(root.lock);
    root.other = {"www.example. 300 A 192.0.2.1"};
  }
  restest::waiter w;
  EXPECT_EQ(resolve(w, "www.example.", dns_rdatatype_a), DNS_R_NOVALIDKEY);

  // A second run on the same file, with other initial keys configured: the
  // stored state wins, a newly managed name starts from its initial key.
  std::string state = keys_text();
  makezone({k4}, "example.");
  EXPECT_EQ(keys_text().substr(0, state.size()), state);
  EXPECT_NE(keys_text().find("example/ECDSAP256SHA256/"), std::string::npos) << keys_text();
  EXPECT_NE(table_text().find(". ; managed, no valid key\n"), std::string::npos) << table_text();
  EXPECT_FALSE(trusted(k4));
  // A name no longer configured loses its state.
  makezone({k4});
  EXPECT_EQ(keys_text(), state);
  // A trusted (static) key of the name is never part of the state and stays trusted.
  makezone({k4}, nullptr, k1);
  EXPECT_EQ(keys_text(), state);
  EXPECT_EQ(table_text(), "./ECDSAP256SHA256/" + std::to_string(dst_key_id(k1)) + " ; trusted\n");
}

}  // namespace

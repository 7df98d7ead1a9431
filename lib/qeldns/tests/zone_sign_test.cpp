// A zone's own DNSSEC upkeep on the virtual clock: signing in passes of
// bounded size, one journal transaction each; a key without its private
// file retried after 300 s; a removal for a published key dropped; pending
// work resumed from the private records when maintenance starts; the text
// forms of keydone and the checks of setnsec3param; the signed copy of an
// inline pair, the raw key and chain changes it takes, and its serial.
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/dnssec.h>
#include <dns/journal.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/zone.h>
#include <dst/dst.h>
#include <gtest/gtest.h>
#include <qel/buffer.h>
#include <qel/socket.h>
#include <qel/taskmgr.h>
#include <qel/timer.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "../src/zone_p.h"
#include "zonetest_util.h"
#include "../../qel/tests/task_util.h"

namespace {

using bytes = std::vector<unsigned char>;

class ZoneSign : public zonetest::managerfixture {
 protected:
  void SetUp() override {
    managerfixture::SetUp();
    char tmpl[] = "/tmp/zonesignXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void release() override { std::filesystem::remove_all(dir); }

  // An ECDSA P-256 key of example. in the directory (without its private
  // file unless `priv`); its DNSKEY datum as text.
  std::string key(unsigned int flags, bool priv, unsigned int *tag) {
    dbtest::tname n("example.");
    dst_key_t *k = nullptr;
    EXPECT_EQ(dst_key_generate(n.n, DST_ALG_ECDSA256, 0, 0, flags, 3, 1, mctx, &k), QEL_R_SUCCESS);
    EXPECT_EQ(dst_key_tofile(k, DST_TYPE_PUBLIC | (priv ? DST_TYPE_PRIVATE : 0), dir.c_str()), QEL_R_SUCCESS);
    *tag = dst_key_id(k);
    unsigned char buf[512];
    qel_buffer_t b;
    qel_buffer_init(&b, buf, sizeof(buf));
    EXPECT_EQ(dst_key_todns(k, &b), QEL_R_SUCCESS);
    dns_rdata_t rd = DNS_RDATA_INIT;
    qel_region_t reg{buf, qel_buffer_usedlength(&b)};
    dns_rdata_fromregion(&rd, 1, 48, &reg);
    char text[1024];
    qel_buffer_t tb;
    qel_buffer_init(&tb, text, sizeof(text) - 1);
    EXPECT_EQ(dns_rdata_totext(&rd, nullptr, &tb), QEL_R_SUCCESS);
    text[qel_buffer_usedlength(&tb)] = '\0';
    dst_key_free(&k);
    return text;
  }

  // A master example. of the manager that sends no NOTIFY.
  void createzone() {
    ASSERT_EQ(dns_zonemgr_createzone(zmgr, &zone), QEL_R_SUCCESS);
    dbtest::tname n("example.");
    ASSERT_EQ(dns_zone_setorigin(zone, n.n), QEL_R_SUCCESS);
    dns_zone_settype(zone, dns_zone_master);
    dns_zone_setclass(zone, 1);
    dns_zone_setnotifytype(zone, 0);
  }

  void makezone(std::vector<zonetest::rec> recs, unsigned int nodes = 100, unsigned int sigs = 10) {
    createzone();
    zonetest::usedriver(zone, "sign", std::move(recs));
    journal = dir + "/example.jnl";
    ASSERT_EQ(dns_zone_setjournal(zone, journal.c_str()), QEL_R_SUCCESS);
    ASSERT_EQ(dns_zone_setkeydirectory(zone, dir.c_str()), QEL_R_SUCCESS);
    dns_zone_setoption(zone, DNS_ZONEOPT_UPDATECHECKKSK, true);
    dns_zone_setprivatetype(zone, 65534);
    dns_zone_setnodes(zone, nodes);
    dns_zone_setsignatures(zone, sigs);
    ASSERT_EQ(dns_zonemgr_managezone(zmgr, zone), QEL_R_SUCCESS);
    ASSERT_EQ(dns_zone_load(zone), QEL_R_SUCCESS);
    ASSERT_EQ(dns_zonemgr_forcemaint(zmgr), QEL_R_SUCCESS);
  }

  // The data of a set of the zone, as bytes (rdatas) or as text (texts).
  std::vector<bytes> rdatas(const char *owner, dns_rdatatype_t type, dns_rdatatype_t covers = 0) {
    std::vector<bytes> out;
    dns_db_t *db = nullptr;
    if (dns_zone_getdb(zone, &db) != QEL_R_SUCCESS) return out;
    dbtest::tname on(owner);
    dns_dbnode_t *node = nullptr;
    if (dns_db_findnode(db, on.n, false, &node) == QEL_R_SUCCESS) {
      dns_rdataset_t set;
      dns_rdataset_init(&set);
      if (dns_db_findrdataset(db, node, nullptr, type, covers, 0, &set, nullptr) == QEL_R_SUCCESS) {
        for (qel_result_t r = dns_rdataset_first(&set); r == QEL_R_SUCCESS; r = dns_rdataset_next(&set)) {
          dns_rdata_t rd = DNS_RDATA_INIT;
          dns_rdataset_current(&set, &rd);
          out.emplace_back(rd.data, rd.data + rd.length);
        }
        dns_rdataset_disassociate(&set);
      }
      dns_db_detachnode(db, &node);
    }
    dns_db_detach(&db);
    return out;
  }
  std::vector<std::string> texts(const char *owner, dns_rdatatype_t type, dns_rdatatype_t covers = 0) {
    std::vector<std::string> out;
    for (bytes &d : rdatas(owner, type, covers)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      qel_region_t reg{d.data(), (unsigned int)d.size()};
      dns_rdata_fromregion(&rd, 1, type, &reg);
      char text[2048];
      qel_buffer_t b;
      qel_buffer_init(&b, text, sizeof(text) - 1);
      EXPECT_EQ(dns_rdata_totext(&rd, nullptr, &b), QEL_R_SUCCESS);
      text[qel_buffer_usedlength(&b)] = '\0';
      out.emplace_back(text);
    }
    return out;
  }
  // The apex records of the private type, as bytes.
  std::vector<bytes> privates() { return rdatas("example.", 65534); }
  bool has(const bytes &p) {
    auto v = privates();
    return std::find(v.begin(), v.end(), p) != v.end();
  }
  void advance(unsigned int seconds) {
    qel_interval_t iv;
    qel_interval_set(&iv, seconds, 0);
    qel_timermgr_advance(timermgr, &iv);
  }
  std::uint32_t serial() { return dns_zone_getserial(zone); }

  // The signed zone of an inline pair over the raw master file rawfile,
  // loaded; its raw changes are in the raw zone's journal.
  void makeinline(const std::string &rawfile) {
    dns_zone_t *raw = zonetest::makezone(mctx, "example.");
    ASSERT_EQ(dns_zone_setfile(raw, rawfile.c_str()), QEL_R_SUCCESS);
    dns_zone_setnotifytype(raw, 0);
    dns_zone_setoption(raw, DNS_ZONEOPT_IXFRFROMDIFFS, true);
    createzone();
    std::string signedfile = rawfile + ".signed";
    ASSERT_EQ(dns_zone_setfile2(zone, signedfile.c_str(), dns_masterformat_raw), QEL_R_SUCCESS);
    ASSERT_EQ(dns_zone_setkeydirectory(zone, dir.c_str()), QEL_R_SUCCESS);
    dns_zone_setprivatetype(zone, 65534);
    ASSERT_EQ(dns_zonemgr_managezone(zmgr, zone), QEL_R_SUCCESS);
    ASSERT_EQ(dns_zone_link(zone, raw), QEL_R_SUCCESS);
    dns_zone_detach(&raw);  // the signed zone keeps it
    ASSERT_EQ(dns_zone_load(zone), QEL_R_SUCCESS);
    ASSERT_EQ(dns_zonemgr_forcemaint(zmgr), QEL_R_SUCCESS);
  }

  static bytes signing(unsigned int tag, unsigned int remove, unsigned int done) {
    return {13, (unsigned char)(tag >> 8), (unsigned char)tag, (unsigned char)remove, (unsigned char)done};
  }

  std::string dir, journal;
};

TEST_F(ZoneSign, SigningRunsInBoundedPassesOneTransactionEach) {
  unsigned int tag = 0;
  std::string zsk = key(256, true, &tag);
  auto recs = zonetest::basic("example.");
  recs.push_back({"example.", 48, zsk});
  constexpr int kNames = 2000;
  for (int i = 0; i < kNames; ++i) recs.push_back({"n" + std::to_string(i) + ".example.", 1, "192.0.2.1"});
  makezone(recs);
  std::uint32_t first = serial();
  ASSERT_EQ(dns_zone_signwithkey(zone, 13, (std::uint16_t)tag, false), QEL_R_SUCCESS);
  ASSERT_TRUE(qeltest::eventually([&] { return has(signing(tag, 0, 1)); }, std::chrono::seconds(240)));
  std::uint32_t last = serial();
  // One pass builds and signs the NSEC chain; then each name takes one
  // signature (its A), at most ten a pass.
  std::uint32_t passes = last - first;
  EXPECT_GE(passes, (std::uint32_t)kNames / 10);
  EXPECT_LE(passes, (std::uint32_t)kNames / 10 + 5);
  // Every pass is one journal transaction raising the serial by one; the
  // last marks the record complete.
  dns_journal_t *j = nullptr;
  ASSERT_EQ(dns_journal_open(mctx, journal.c_str(), 0, &j), QEL_R_SUCCESS);
  EXPECT_EQ(dns_journal_first_serial(j), first);
  EXPECT_EQ(dns_journal_last_serial(j), last);
  for (std::uint32_t s = first; s < last; ++s) ASSERT_EQ(dns_journal_iter_init(j, s, s + 1), QEL_R_SUCCESS) << s;
  ASSERT_EQ(dns_journal_iter_init(j, last - 1, last), QEL_R_SUCCESS);
  bool completed = false;
  for (qel_result_t r = dns_journal_first_rr(j); r == QEL_R_SUCCESS; r = dns_journal_next_rr(j)) {
    dns_name_t *name = nullptr;
    std::uint32_t ttl = 0;
    dns_rdata_t *rd = nullptr;
    dns_journal_current_rr(j, &name, &ttl, &rd);
    if (rd->type == 65534 && bytes(rd->data, rd->data + rd->length) == signing(tag, 0, 1)) completed = true;
  }
  EXPECT_TRUE(completed);
  dns_journal_destroy(&j);
  EXPECT_EQ(privates(), std::vector<bytes>{signing(tag, 0, 1)});
}

TEST_F(ZoneSign, MissingPrivateKeyIsRetriedAfterFiveMinutes) {
  unsigned int tag = 0;
  std::string zsk = key(256, true, &tag);
  char base[64];
  std::snprintf(base, sizeof(base), "/Kexample.+013+%05u.private", tag);
  std::string priv = dir + base;
  std::filesystem::rename(priv, priv + ".away");
  auto recs = zonetest::basic("example.");
  recs.push_back({"example.", 48, zsk});
  makezone(recs);
  ASSERT_EQ(dns_zone_signwithkey(zone, 13, (std::uint16_t)tag, false), QEL_R_SUCCESS);
  std::string failed = "signing Signing with key " + std::to_string(tag) + "/ECDSAP256SHA256 failed: file not found";
  // Logged, and the pass that logged it commits the pending record.
  ASSERT_TRUE(qeltest::eventually([&] { return log->has(failed) && has(signing(tag, 0, 0)); }));
  // The file comes back; nothing happens before the retry is due.
  std::filesystem::rename(priv + ".away", priv);
  advance(290);
  // What the clock sent has run on the zone's task: no retry among it.
  qel_task_t *ztask = nullptr;
  dns_zone_gettask(zone, &ztask);
  ASSERT_NE(ztask, nullptr);
  EXPECT_TRUE(qeltest::drained(mctx, ztask));
  qel_task_detach(&ztask);
  EXPECT_TRUE(has(signing(tag, 0, 0)));
  advance(20);
  ASSERT_TRUE(qeltest::eventually([&] { return has(signing(tag, 0, 1)); }));
  EXPECT_FALSE(has(signing(tag, 0, 0)));
}

TEST_F(ZoneSign, RemovalOfAPublishedKeyIsDropped) {
  unsigned int tag = 0;
  std::string zsk = key(256, true, &tag);
  auto recs = zonetest::basic("example.");
  recs.push_back({"example.", 48, zsk});
  makezone(recs);
  ASSERT_EQ(dns_zone_signwithkey(zone, 13, (std::uint16_t)tag, true), QEL_R_SUCCESS);
  ASSERT_TRUE(qeltest::eventually([&] { return has(signing(tag, 1, 1)); }));
  EXPECT_TRUE(log->has("ignoring removal of signatures for published key " + std::to_string(tag) + "/ECDSAP256SHA256"));
}

TEST_F(ZoneSign, PendingWorkResumesFromThePrivateRecords) {
  unsigned int tag = 0;
  std::string zsk = key(256, true, &tag);
  auto recs = zonetest::basic("example.");
  recs.push_back({"example.", 48, zsk});
  char pending[32];
  std::snprintf(pending, sizeof(pending), "\\# 5 0D%04X0000", tag);
  recs.push_back({"example.", 65534, pending});
  recs.push_back({"example.", 65534, "\\# 7 00018000020000"});  // an NSEC3 chain 1 0 2 - to build
  makezone(recs);                                               // no call: the records alone say what is left to do
  ASSERT_TRUE(qeltest::eventually([&] { return privates() == std::vector<bytes>{signing(tag, 0, 1)}; }));
  dns_db_t *db = nullptr;
  ASSERT_EQ(dns_zone_getdb(zone, &db), QEL_R_SUCCESS);
  dns_dbversion_t *ver = nullptr;
  dns_db_currentversion(db, &ver);
  bool complete = false;
  EXPECT_EQ(dns_nsec3_active(db, ver, true, &complete), QEL_R_SUCCESS);
  EXPECT_TRUE(complete);
  dns_db_closeversion(db, &ver, false);
  dns_db_detach(&db);
}

TEST_F(ZoneSign, KeydoneAndSetnsec3paramChecks) {
  makezone(zonetest::basic("example."));
  struct {
    const char *text;
    qel_result_t want;
  } keydone[] = {
      {"all", QEL_R_SUCCESS},
      {"ALL", QEL_R_SUCCESS},
      {"12345/RSASHA256", QEL_R_SUCCESS},
      {"12345/8", QEL_R_SUCCESS},
      {"1/ecdsap256sha256", QEL_R_SUCCESS},
      {"12345", DNS_R_SYNTAX},
      {"/8", DNS_R_SYNTAX},
      {"12345/", DNS_R_SYNTAX},
      {"x1/8", DNS_R_SYNTAX},
      {"70000/8", DNS_R_SYNTAX},
      {"1/BOGUS", DNS_R_SYNTAX},
      {"", DNS_R_SYNTAX},
  };
  for (const auto &c : keydone) EXPECT_EQ(dns_zone_keydone(zone, c.text), c.want) << c.text;
  unsigned char salt[] = {0xab};
  struct {
    unsigned int hash, flags, iterations;
    qel_result_t want;
  } params[] = {
      {1, 0, 10, QEL_R_SUCCESS},   {1, 1, 10, QEL_R_SUCCESS},   {0, 0, 0, QEL_R_SUCCESS},
      {2, 0, 10, DNS_R_BADALG},    {255, 0, 10, DNS_R_BADALG},  {1, 2, 10, DNS_R_SYNTAX},
      {1, 0x81, 10, DNS_R_SYNTAX}, {1, 0, 2500, QEL_R_SUCCESS}, {1, 0, 2501, QEL_R_RANGE},
  };
  for (const auto &c : params)
    EXPECT_EQ(dns_zone_setnsec3param(zone, (std::uint8_t)c.hash, (std::uint8_t)c.flags, (std::uint16_t)c.iterations, 1,
                                     salt, true),
              c.want)
        << c.hash << " " << c.flags << " " << c.iterations;
  // A slave does not sign itself.
  dns_zone_t *slave = zonetest::makezone(mctx, "slave.", dns_zone_slave);
  EXPECT_EQ(dns_zone_signwithkey(slave, 13, 1, false), DNS_R_NOTMASTER);
  dns_zone_detach(&slave);
}

}  // namespace

// The signed copy of an inline pair: the raw zone's chain records left out,
// signed from the key directory, and following a reload of the raw file.
TEST_F(ZoneSign, InlineCopyFollowsTheRawZone) {
  unsigned int tag = 0;
  (void)key(256, true, &tag);
  std::string rawfile = dir + "/raw.db";
  auto writeraw = [&](unsigned int serial, const std::string &more) {
    std::FILE *fp = std::fopen(rawfile.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    std::fprintf(fp,
                 "$TTL 300\n@ SOA ns host %u 3600 900 604800 300\n@ NS ns\nns A 192.0.2.1\n"
                 "www A 192.0.2.2\nwww NSEC zzz.example. A\n%s",
                 serial, more.c_str());
    std::fclose(fp);
  };
  writeraw(7, "");
  makeinline(rawfile);
  std::string signedfile = rawfile + ".signed";

  ASSERT_TRUE(qeltest::eventually([&] { return has(signing(tag, 0, 1)); }));
  // The copy's own chain replaces the raw zone's.
  EXPECT_EQ(texts("ns.example.", dns_rdatatype_nsec), std::vector<std::string>{"www.example. A RRSIG NSEC"});
  EXPECT_EQ(texts("www.example.", dns_rdatatype_nsec), std::vector<std::string>{"example. A RRSIG NSEC"});
  EXPECT_EQ(texts("www.example.", dns_rdatatype_rrsig, dns_rdatatype_a).size(), 1u);
  std::uint32_t before = serial();
  EXPECT_GT(before, 7u);  // the signing passes raised it
  EXPECT_TRUE(std::filesystem::exists(signedfile));

  // A raw serial below the copy's (the change read from the raw journal):
  // the copy's serial rises by one.
  writeraw(8, "new A 192.0.2.3\n");
  ASSERT_EQ(dns_zone_load(zone), QEL_R_SUCCESS);
  ASSERT_TRUE(qeltest::eventually([&] { return texts("new.example.", dns_rdatatype_rrsig, dns_rdatatype_a).size() == 1; }));
  EXPECT_EQ(serial(), before + 1);
  EXPECT_EQ(texts("new.example.", dns_rdatatype_nsec), std::vector<std::string>{"ns.example. A RRSIG NSEC"});
  // An edit that keeps the raw serial (no journal to read): found by
  // comparing the zones.
  writeraw(8, "new A 192.0.2.4\n");
  ASSERT_EQ(dns_zone_load(zone), QEL_R_SUCCESS);
  ASSERT_TRUE(qeltest::eventually([&] { return texts("new.example.", dns_rdatatype_a) == std::vector<std::string>{"192.0.2.4"}; }));
  EXPECT_EQ(serial(), before + 2);
  // A raw serial above it: the copy takes it.
  writeraw(before + 100, "new A 192.0.2.5\nnew2 A 192.0.2.6\n");
  ASSERT_EQ(dns_zone_load(zone), QEL_R_SUCCESS);
  ASSERT_TRUE(qeltest::eventually([&] { return serial() == before + 100; }));
  EXPECT_EQ(texts("new.example.", dns_rdatatype_a), std::vector<std::string>{"192.0.2.5"});
  EXPECT_EQ(texts("new2.example.", dns_rdatatype_rrsig, dns_rdatatype_a).size(), 1u);
}

// Raw DNSKEY and NSEC3PARAM changes reach the copy: a deleted DNSKEY leaves
// it (its removal recorded complete) unless the key directory publishes the
// key; an added NSEC3PARAM builds its chain and a deleted one removes it.
TEST_F(ZoneSign, InlineCopyTakesRawKeyAndChainChanges) {
  unsigned int tag = 0;
  std::string dirkey = key(256, true, &tag);
  // A key held elsewhere: in the raw data only.
  const std::string foreign =
      "256 3 13 AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/QA==";
  std::string rawfile = dir + "/raw.db";
  auto writeraw = [&](unsigned int serial, const std::string &more) {
    std::FILE *fp = std::fopen(rawfile.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    std::fprintf(fp, "$TTL 300\n@ SOA ns host %u 3600 900 604800 300\n@ NS ns\nns A 192.0.2.1\nwww A 192.0.2.2\n%s",
                 serial, more.c_str());
    std::fclose(fp);
  };
  writeraw(7, "@ DNSKEY " + dirkey + "\n@ DNSKEY " + foreign + "\n");
  makeinline(rawfile);
  ASSERT_TRUE(qeltest::eventually([&] { return texts("www.example.", dns_rdatatype_rrsig, dns_rdatatype_a).size() == 1; }));
  std::vector<bytes> keydata = rdatas("example.", dns_rdatatype_dnskey);
  std::vector<std::string> keytext = texts("example.", dns_rdatatype_dnskey);
  ASSERT_EQ(keydata.size(), 2u);
  unsigned int foreigntag = 0;
  for (std::size_t i = 0; i < keydata.size(); ++i) {
    if (keytext[i] == dirkey) continue;
    qel_region_t reg{keydata[i].data(), (unsigned int)keydata[i].size()};
    foreigntag = dst_region_computeid(&reg, 13);
  }

  // Both keys leave the raw data, and an NSEC3 chain is asked for there.
  writeraw(8, "@ NSEC3PARAM 1 0 2 abcd\n");
  ASSERT_EQ(dns_zone_load(zone), QEL_R_SUCCESS);
  ASSERT_TRUE(qeltest::eventually([&] {
    return texts("example.", dns_rdatatype_nsec3param) == std::vector<std::string>{"1 0 2 ABCD"} &&
           texts("www.example.", dns_rdatatype_nsec).empty();
  }));
  EXPECT_EQ(texts("example.", dns_rdatatype_dnskey), std::vector<std::string>{dirkey});
  ASSERT_TRUE(qeltest::eventually([&] { return has({13, (unsigned char)(foreigntag >> 8), (unsigned char)foreigntag, 1, 1}); }));
  EXPECT_EQ(texts("www.example.", dns_rdatatype_rrsig, dns_rdatatype_a).size(), 1u);

  // The NSEC3PARAM deleted: NSEC is back and the NSEC3 records are gone.
  writeraw(9, "");
  ASSERT_EQ(dns_zone_load(zone), QEL_R_SUCCESS);
  ASSERT_TRUE(qeltest::eventually([&] {
    return texts("example.", dns_rdatatype_nsec3param).empty() && !texts("www.example.", dns_rdatatype_nsec).empty();
  }));
  dns_db_t *db = nullptr;
  ASSERT_EQ(dns_zone_getdb(zone, &db), QEL_R_SUCCESS);
  dns_dbiterator_t *it = nullptr;
  ASSERT_EQ(dns_db_createiterator(db, DNS_DB_NSEC3ONLY, &it), QEL_R_SUCCESS);
  EXPECT_EQ(dns_dbiterator_first(it), QEL_R_NOMORE);
  dns_dbiterator_destroy(&it);
  dns_db_detach(&db);
}

TEST(InlineSerial, FollowsTheRawSerialOrRises) {
  struct {
    std::uint32_t raw, sgn;
    std::uint32_t want;
  } cases[] = {
      {5, 3, 5},                    // raw greater
      {5, 5, 6},                    // equal: a rise all the same
      {3, 9, 10},                   // raw smaller
      {1, 0xffffffffu, 1},          // greater across the wrap
      {0xfffffff0u, 0xffffffffu, 1},  // plus one skips 0
      {0x80000009u, 9, 10},         // half the space away: not greater
  };
  for (const auto &c : cases) EXPECT_EQ(dns__zone_inlineserial(c.raw, c.sgn, 0), c.want) << c.raw << " " << c.sgn;
  // unixtime: the current time when that is greater.
  std::uint32_t now = (std::uint32_t)std::time(nullptr);
  EXPECT_GE(dns__zone_inlineserial(3, 9, 1), now);
}

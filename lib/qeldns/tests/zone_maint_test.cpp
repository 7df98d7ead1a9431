// Zone maintenance on the virtual clock against a loopback master that the
// test answers by hand: the refresh, retry and expire schedule with its
// clamps and spread, the serial comparison, the dialup modes without a
// refresh timer, NOTIFY acceptance, outgoing NOTIFY with notify-delay, and
// update forwarding.
#include <dns/acl.h>
#include <dns/journal.h>
#include <dns/message.h>
#include <dns/result.h>
#include <dns/statscounter.h>
#include <dns/zone.h>
#include <qel/buffer.h>
#include <qel/socket.h>
#include <qel/stats.h>
#include <qel/taskmgr.h>
#include <qel/timer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "peer_util.h"
#include "zonetest_util.h"

namespace {

using peer::bytes;

void put32(bytes &b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back((unsigned char)(v >> s));
}

// The answer to a question (header and question of q, any EDNS dropped):
// AA, and one apex SOA with the given fields (a 22-byte datum).
bytes soareply(const bytes &q, std::uint32_t serial, std::uint32_t refresh = 3600, std::uint32_t retry = 900,
               std::uint32_t expire = 604800, unsigned char rcode = 0) {
  std::size_t end = 12;
  while (end < q.size() && q[end] != 0) end += q[end] + 1;
  end += 5;
  bytes r(q.begin(), q.begin() + (long)end);
  r[2] |= 0x84;
  r[3] = rcode;
  r[4] = 0, r[5] = 1, r[6] = 0, r[7] = rcode == 0 ? 1 : 0;
  r[8] = r[9] = r[10] = r[11] = 0;
  if (rcode != 0) return r;
  r.insert(r.end(), {0xc0, 0x0c, 0, 6, 0, 1, 0, 0, 0x0e, 0x10, 0, 22, 0, 0});
  for (std::uint32_t v : {serial, refresh, retry, expire, 300u}) put32(r, v);
  return r;
}

// A NOTIFY for example. carrying an SOA with serial, parsed.
dns_message_t *notifymsg(qel_mem_t *mctx, std::uint32_t serial) {
  bytes q = peer::query(7, "example", 4);
  q[21] = 0, q[22] = 6;  // the question asks for SOA
  bytes n = soareply(q, serial);
  n[2] = (unsigned char)(4 << 3) | 0x04;  // a request: NOTIFY, AA, no QR
  dns_message_t *msg = nullptr;
  EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg), QEL_R_SUCCESS);
  qel_buffer_t b;
  qel_buffer_init(&b, n.data(), (unsigned int)n.size());
  qel_buffer_add(&b, (unsigned int)n.size());
  EXPECT_EQ(dns_message_parse(msg, &b, 0), QEL_R_SUCCESS);
  return msg;
}

class ZoneMaint : public zonetest::managerfixture {
 protected:
  void SetUp() override {
    managerfixture::SetUp();
    ASSERT_EQ(qel_stats_create(mctx, &stats, dns_zonestatscounter_max), QEL_R_SUCCESS);
  }
  void release() override { qel_stats_detach(&stats); }

  // A slave of master; with data from the driver when soa is given.
  // The zone example. of the manager, of type, counting into stats.
  void newzone(dns_zonetype_t type, unsigned int dialup) {
    zone = nullptr;
    ASSERT_EQ(dns_zonemgr_createzone(zmgr, &zone), QEL_R_SUCCESS);
    dbtest::tname n("example.");
    ASSERT_EQ(dns_zone_setorigin(zone, n.n), QEL_R_SUCCESS);
    dns_zone_settype(zone, type);
    dns_zone_setclass(zone, 1);
    dns_zone_setdialup(zone, dialup);
    dns_zone_setstats(zone, stats);
  }
  // Managed, loaded and maintained.
  void start() {
    ASSERT_EQ(dns_zonemgr_managezone(zmgr, zone), QEL_R_SUCCESS);
    (void)dns_zone_load(zone);
    ASSERT_EQ(dns_zonemgr_forcemaint(zmgr), QEL_R_SUCCESS);
  }

  // Its masters are the fixture's peer unless given (set before the zone
  // runs, as the daemon sets every zone setting).
  void makeslave(const char *soa, unsigned int dialup = 0, std::vector<qel_sockaddr_t> masters = {}) {
    newzone(dns_zone_slave, dialup);
    if (soa != nullptr) {
      zonetest::usedriver(zone, "maint", {{"example.", 6, soa}, {"example.", 2, "ns1.example."}});
    } else {
      const char *argv[] = {"zonetest", "absent"};
      zonetest::registerdriver();
      ASSERT_EQ(dns_zone_setdbtype(zone, 2, argv), QEL_R_SUCCESS);
    }
    if (masters.empty()) masters.push_back(master.addr());
    ASSERT_EQ(dns_zone_setmasters(zone, masters.data(), (std::uint32_t)masters.size()), QEL_R_SUCCESS);
    dns_zone_setminrefreshtime(zone, 60);
    dns_zone_setmaxrefreshtime(zone, 2000);
    dns_zone_setminretrytime(zone, 30);
    dns_zone_setmaxretrytime(zone, 1000);
    start();
  }

  // A master with data, notifying only `to` (notify explicit, notify-delay 5).
  void makemaster(qel_sockaddr_t to, unsigned int dialup) {
    newzone(dns_zone_master, dialup);
    zonetest::usedriver(zone, "notifier", zonetest::basic("example."));
    ASSERT_EQ(dns_zone_setalsonotify(zone, &to, 1), QEL_R_SUCCESS);
    dns_zone_setnotifytype(zone, 2);
    dns_zone_setnotifydelay(zone, 5);
    start();
  }

  void advance(unsigned int ms) {
    qel_interval_t iv;
    qel_interval_set(&iv, ms / 1000, (ms % 1000) * 1000000u);
    qel_timermgr_advance(timermgr, &iv);
  }
  // The next SOA query at the master (bounded wait), or false.
  bool soaquery(int waitms = 3000) { return master.recv(&q, &client, waitms); }
  void answer(std::uint32_t serial, std::uint32_t refresh = 3600, std::uint32_t retry = 900,
              std::uint32_t expire = 604800, unsigned char rcode = 0) {
    master.sendto(soareply(q, serial, refresh, retry, expire, rcode), client);
  }
  // The refresh in progress, with any transfer it started, has ended
  // (bounded wait).
  bool settled() {
    auto idle = [&] {
      return dns_zonemgr_getcount(zmgr, DNS_ZONESTATE_SOAQUERY) == 0 &&
             dns_zonemgr_getcount(zmgr, DNS_ZONESTATE_XFERRUNNING) == 0 &&
             dns_zonemgr_getcount(zmgr, DNS_ZONESTATE_XFERDEFERRED) == 0;
    };
    // Twice in a row: the counts are read one after another.
    return qeltest::eventually([&] { return idle() && idle(); });
  }
  // Time passes in steps, so that the request's resends and time-out run;
  // the resends are read and dropped.
  void silence(unsigned int seconds) {
    for (unsigned int i = 0; i < seconds; ++i) {
      advance(1000);
      while (soaquery(20)) {
      }
    }
  }
  // No query by offset ms, one by the end of the window.
  void expect_window(unsigned int lo_ms, unsigned int hi_ms) {
    // A resend of the ended refresh may still be on its way to the master
    // on a loaded machine; the clock stands still meanwhile, so nothing
    // read here can be the query the window is about.
    while (soaquery(100)) {
    }
    advance(lo_ms - 1000);
    EXPECT_FALSE(soaquery(200)) << "query before " << lo_ms << " ms";
    advance(hi_ms - lo_ms + 2000);
    EXPECT_TRUE(soaquery()) << "no query by " << hi_ms << " ms";
  }
  std::uint64_t counter(dns_zonestatscounter_t c) {
    std::pair<int, std::uint64_t> want{c, 0};
    qel_stats_dump(
        stats,
        [](qel_statscounter_t counter, std::uint64_t value, void *arg) {
          auto *p = static_cast<std::pair<int, std::uint64_t> *>(arg);
          if ((int)counter == p->first) p->second = value;
        },
        &want, QEL_STATSDUMP_VERBOSE);
    return want.second;
  }

  qel_stats_t *stats = nullptr;
  peer::Sock master{SOCK_DGRAM};
  bytes q;
  struct sockaddr_in client {};
};

TEST_F(ZoneMaint, RefreshScheduleWithClampsAndSpread) {
  // SOA refresh 10 is raised to min-refresh-time 60; retry 5000 is cut to max-retry-time 1000.
  makeslave("ns1.example. host.example. 5 10 5000 100000 300");
  ASSERT_TRUE(soaquery()) << "no SOA query at start";
  EXPECT_EQ(q[2] & 0x78, 0);                                // a query
  EXPECT_EQ(dns_zonemgr_getcount(zmgr, DNS_ZONESTATE_SOAQUERY), 1u);
  answer(5, 10, 5000, 100000);
  ASSERT_TRUE(settled());
  EXPECT_EQ(dns_zone_getserial(zone), 5u);
  EXPECT_EQ(counter(dns_zonestatscounter_soaoutv4), 1u);
  // Up to date: the next refresh falls in [45 s, 60 s].
  expect_window(45000, 60000);
  // The master stays silent: 15 s of tries, then the retry in [750 s, 1000 s].
  silence(16);
  ASSERT_TRUE(settled());
  EXPECT_TRUE(log->has("refresh: failed with every master; retrying in 1000 s"));
  expect_window(750000, 1000000);
  answer(5);
  ASSERT_TRUE(settled());
}

TEST_F(ZoneMaint, SerialComparison) {
  makeslave("ns1.example. host.example. 100 3600 900 604800 300");
  struct {
    std::uint32_t serial;
    const char *log;
  } cases[] = {
      {99, "serial 99 received from master 127.0.0.1#"},
      // RFC 1982: 100 + 2^31 - 1 is greater, so it is not "less".
      {100u + 0x7fffffffu, "IXFR started"},  // no TCP at this master: the transfer fails
      {0xffffffffu, "serial 4294967295 received from master"},  // 100 - 101: less
  };
  for (const auto &c : cases) {
    log->clear();
    ASSERT_TRUE(soaquery());
    answer(c.serial);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(log->has(c.log)) << c.serial << ": " << log->text();
    // Not confirmed: the retry schedule (900 s clamped to 1000: no change).
    advance(900000 + 1000);
  }
  // An error RCODE or an answer without a usable SOA fails that master.
  ASSERT_TRUE(soaquery());
  answer(0, 0, 0, 0, 5);
  ASSERT_TRUE(settled());
  EXPECT_TRUE(log->has("refresh: unexpected rcode (REFUSED)"));
  advance(900000 + 1000);
  ASSERT_TRUE(soaquery());
  bytes r = soareply(q, 100);
  r[r.size() - 22 - 1] = 21;  // rdlength 21: a datum too short to hold the serial
  r.pop_back();
  master.sendto(r, client);
  ASSERT_TRUE(settled());
  // The message parser or the length check refuses it: that master failed.
  EXPECT_TRUE(log->has("refresh: no usable SOA") || log->has("refresh: failure trying master")) << log->text();
  EXPECT_EQ(dns_zone_getserial(zone), 100u);
}

TEST_F(ZoneMaint, ExpireWithoutMastersThenRecover) {
  makeslave("ns1.example. host.example. 7 60 30 100 300");
  ASSERT_TRUE(soaquery());
  // Nobody answers; every retry fails too, until the expire interval has passed.
  for (int i = 0; i < 10 && dns_zone_isloaded(zone); ++i) {
    silence(16);
    ASSERT_TRUE(settled());
    advance(30000);
    (void)soaquery(500);
  }
  EXPECT_FALSE(dns_zone_isloaded(zone));
  EXPECT_TRUE(log->has("zone example/IN: zone expired"));
  // Expired, it keeps asking at the retry interval (no data: min-retry-time).
  silence(16);
  ASSERT_TRUE(settled());
  expect_window(22500, 30000);
}

TEST_F(ZoneMaint, DialupModesWithoutRefreshTimer) {
  // Mode 4 "refresh": no timer; only dns_zone_refresh (the heartbeat) asks.
  makeslave("ns1.example. host.example. 7 60 30 100000 300", 4);
  EXPECT_FALSE(soaquery(300));
  dns_zone_refresh(zone);
  advance(1);
  ASSERT_TRUE(soaquery());
  answer(7);
  ASSERT_TRUE(settled());
  advance(120000);
  EXPECT_FALSE(soaquery(300));
}

TEST_F(ZoneMaint, SerialQueryRateSpacesTheManagersSoaQueries) {
  // Rate 2: of five zones asking at once two go now, then one every 500 ms.
  dns_zonemgr_setserialqueryrate(zmgr, 2);
  zonetest::registerdriver();
  std::vector<dns_zone_t *> zones;
  for (const char *origin : {"a.", "b.", "c.", "d.", "e."}) {
    dns_zone_t *z = nullptr;
    ASSERT_EQ(dns_zonemgr_createzone(zmgr, &z), QEL_R_SUCCESS);
    zones.push_back(z);
    dbtest::tname n(origin);
    ASSERT_EQ(dns_zone_setorigin(z, n.n), QEL_R_SUCCESS);
    dns_zone_settype(z, dns_zone_slave);
    dns_zone_setclass(z, 1);
    const char *argv[] = {"zonetest", "absent"};
    ASSERT_EQ(dns_zone_setdbtype(z, 2, argv), QEL_R_SUCCESS);
    qel_sockaddr_t m = master.addr();
    ASSERT_EQ(dns_zone_setmasters(z, &m, 1), QEL_R_SUCCESS);
    dns_zone_setstats(z, stats);
    ASSERT_EQ(dns_zonemgr_managezone(zmgr, z), QEL_R_SUCCESS);
  }
  ASSERT_EQ(dns_zonemgr_forcemaint(zmgr), QEL_R_SUCCESS);
  auto queries = [&](int waitms) {
    int n = 0;
    while (soaquery(waitms)) n++;
    return n;
  };
  EXPECT_EQ(queries(300), 2);
  // The waiting ones are refreshes in progress.
  EXPECT_EQ(dns_zonemgr_getcount(zmgr, DNS_ZONESTATE_SOAQUERY), 5u);
  advance(499);
  EXPECT_EQ(queries(200), 0);
  advance(1);
  EXPECT_EQ(queries(300), 1);
  advance(500);
  EXPECT_EQ(queries(300), 1);
  advance(500);
  EXPECT_EQ(queries(300), 1);
  advance(500);
  EXPECT_EQ(queries(200), 0);
  EXPECT_EQ(counter(dns_zonestatscounter_soaoutv4), 5u);
  for (dns_zone_t *&z : zones) dns_zone_detach(&z);
}

TEST_F(ZoneMaint, NotifyAcceptance) {
  makeslave("ns1.example. host.example. 7 600 300 100000 300");
  ASSERT_TRUE(soaquery());
  answer(7);
  ASSERT_TRUE(settled());

  // From a stranger: refused and counted.
  qel_sockaddr_t stranger = peer::addr4("127.0.0.2", 53);
  dns_message_t *msg = notifymsg(mctx, 8);
  EXPECT_EQ(dns_zone_notifyreceive(zone, &stranger, msg), DNS_R_REFUSED);
  EXPECT_TRUE(log->has("refused notify from non-master: 127.0.0.2#53"));
  EXPECT_EQ(counter(dns_zonestatscounter_notifyrej), 1u);

  // The current serial: up to date, no query.
  dns_message_t *same = notifymsg(mctx, 7);
  qel_sockaddr_t m = peer::addr4("127.0.0.1", 9);  // any port of a master's address
  EXPECT_EQ(dns_zone_notifyreceive(zone, &m, same), QEL_R_SUCCESS);
  EXPECT_TRUE(log->has("notify from 127.0.0.1#9: zone is up to date"));
  advance(1);
  EXPECT_FALSE(soaquery(300));

  // A newer serial: a refresh at once; a burst meanwhile costs one more query.
  EXPECT_EQ(dns_zone_notifyreceive(zone, &m, msg), QEL_R_SUCCESS);
  advance(1);
  ASSERT_TRUE(soaquery());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(dns_zone_notifyreceive(zone, &m, msg), QEL_R_SUCCESS);
  answer(7);
  advance(1);
  ASSERT_TRUE(soaquery());
  answer(7);
  ASSERT_TRUE(settled());
  advance(1);
  EXPECT_FALSE(soaquery(300));
  EXPECT_EQ(counter(dns_zonestatscounter_notifyinv4), 53u);

  // allow-notify admits the stranger.
  dns_acl_t *acl = nullptr;
  ASSERT_EQ(dns_acl_any(mctx, &acl), QEL_R_SUCCESS);
  dns_zone_setnotifyacl(zone, acl);
  dns_acl_detach(&acl);
  EXPECT_EQ(dns_zone_notifyreceive(zone, &stranger, msg), QEL_R_SUCCESS);
  advance(1);
  EXPECT_TRUE(soaquery());
  answer(7);
  ASSERT_TRUE(settled());
  dns_message_destroy(&msg);
  dns_message_destroy(&same);
}

TEST_F(ZoneMaint, NotifyOutCoalescesWithinNotifyDelay) {
  peer::Sock secondary{SOCK_DGRAM};
  makemaster(secondary.addr(), 0);

  struct sockaddr_in from {};
  std::size_t answered = 0;
  auto expect_notify = [&] {
    ASSERT_TRUE(secondary.recv(&q, &from)) << "no NOTIFY";
    EXPECT_EQ((q[2] >> 3) & 0xf, 4);  // opcode NOTIFY
    EXPECT_TRUE(q[2] & 0x04);         // AA
    EXPECT_EQ(q[7], 1);               // the SOA in the answer section
    secondary.sendto(peer::reply(q, 0x84), from);
    // The answer is taken before the clock moves on (else it would be resent).
    answered++;
    ASSERT_TRUE(qeltest::eventually([&] {
      std::string t = log->text();
      std::size_t n = 0;
      for (std::size_t at = t.find("notify response from"); at != std::string::npos;
           at = t.find("notify response from", at + 1))
        n++;
      return n >= answered;
    })) << "answer not taken";
  };
  advance(1);
  expect_notify();  // once at start
  // Three calls within notify-delay: one NOTIFY, when the delay has passed.
  for (int i = 0; i < 3; ++i) dns_zone_notify(zone);
  advance(4000);
  EXPECT_FALSE(secondary.recv(&q, &from, 300));
  advance(1001);
  expect_notify();
  advance(10000);
  EXPECT_FALSE(secondary.recv(&q, &from, 300));
  EXPECT_EQ(counter(dns_zonestatscounter_notifyoutv4), 2u);
}

TEST_F(ZoneMaint, DialupNotifyModesHoldNotifyForTheHeartbeat) {
  peer::Sock secondary{SOCK_DGRAM};
  makemaster(secondary.addr(), 2);  // dialup "notify": held until the heartbeat
  struct sockaddr_in from {};
  advance(1);
  EXPECT_FALSE(secondary.recv(&q, &from, 300));
  dns_zone_notify(zone);  // what the heartbeat calls
  advance(1);
  EXPECT_TRUE(secondary.recv(&q, &from));
}

TEST_F(ZoneMaint, DirtyZoneIsWrittenAfterTheDumpDelayOrAtOnceForALargeJournal) {
  char dir[] = "/tmp/zonemaintXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/example.db", journal = file + ".jnl";
  const std::string text = "$TTL 300\n@ SOA ns host 1 3600 900 604800 60\n@ NS ns\nns A 192.0.2.1\n";
  auto write = [](const std::string &path, const std::string &data) {
    std::FILE *fp = std::fopen(path.c_str(), "w");
    std::fputs(data.c_str(), fp);
    std::fclose(fp);
  };
  auto marker_gone = [&] {  // the marker the dump replaces
    std::FILE *fp = std::fopen(file.c_str(), "r");
    char buf[4096] = "";
    std::size_t n = std::fread(buf, 1, sizeof(buf) - 1, fp);
    std::fclose(fp);
    return std::string(buf, n).find("; marker") == std::string::npos;
  };
  auto written = [&] { return qeltest::eventually(marker_gone); };
  // The timers due have sent their events to the zone's task, where a dump
  // runs whole: once it has drained, the file shows whether one ran.
  auto not_written = [&] {
    qel_task_t *ztask = nullptr;
    dns_zone_gettask(zone, &ztask);
    const bool ran = qeltest::drained(mctx, ztask);
    qel_task_detach(&ztask);
    return ran && !marker_gone();
  };
  write(file, text);
  newzone(dns_zone_master, 0);
  dns_zone_setnotifytype(zone, 0);
  ASSERT_EQ(dns_zone_setfile2(zone, file.c_str(), dns_masterformat_text), QEL_R_SUCCESS);
  // Set up front, like every zone setting (the daemon changes them only
  // while the tasks stand still); there is no journal until the second part.
  dns_zone_setjournalsize(zone, 16);
  start();
  ASSERT_TRUE(dns_zone_isloaded(zone));

  write(file, text + "; marker\n");
  dns_zone_markdirty(zone);
  advance(14 * 60 * 1000);
  dns_zone_markdirty(zone);  // rides along: the first due time stands
  EXPECT_TRUE(not_written());
  advance(61 * 1000);
  EXPECT_TRUE(written());

  // With a journal above max-journal-size the dump is due at once.
  write(journal, std::string(64, 'x'));
  write(file, text + "; marker\n");
  dns_zone_markdirty(zone);
  advance(1);
  EXPECT_TRUE(written());
  EXPECT_TRUE(log->waitfor("compaction failed"));  // that journal is no journal
  std::remove(journal.c_str());
  std::remove(file.c_str());
  rmdir(dir);
}

TEST_F(ZoneMaint, ThawJournalsTheFrozenEditWithIxfrFromDifferences) {
  char dir[] = "/tmp/zonethawXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/example.db", journal = file + ".jnl";
  auto write = [&](unsigned int serial, const char *www) {
    std::FILE *fp = std::fopen(file.c_str(), "w");
    std::fprintf(fp, "$TTL 300\n@ SOA ns host %u 3600 900 604800 60\n@ NS ns\nns A 192.0.2.1\nwww A %s\n", serial,
                 www);
    std::fclose(fp);
  };
  struct {
    bool fromdiffs;
    bool journal;  // after the thaw
  } cases[] = {{true, true}, {false, false}};
  for (const auto &c : cases) {
    write(1, "192.0.2.2");
    std::remove(journal.c_str());
    dns_zone_t *z = zonetest::makezone(mctx, "example.");
    ASSERT_EQ(dns_zone_setfile2(z, file.c_str(), dns_masterformat_text), QEL_R_SUCCESS);
    dns_zone_setoption(z, DNS_ZONEOPT_IXFRFROMDIFFS, c.fromdiffs);
    ASSERT_EQ(dns_zone_load(z), QEL_R_SUCCESS);
    // Frozen, edited (a second later, so that the file is seen to change), thawed.
    dns_zone_setupdatedisabled(z, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    write(2, "192.0.2.3");
    ASSERT_EQ(dns_zone_loadandthaw(z), QEL_R_SUCCESS);
    EXPECT_EQ(dns_zone_getserial(z), 2u);
    dns_journal_t *j = nullptr;
    qel_result_t r = dns_journal_open(mctx, journal.c_str(), DNS_JOURNAL_READ, &j);
    EXPECT_EQ(r == QEL_R_SUCCESS, c.journal) << c.fromdiffs;
    if (r == QEL_R_SUCCESS) {
      EXPECT_EQ(dns_journal_first_serial(j), 1u);
      EXPECT_EQ(dns_journal_last_serial(j), 2u);
      dns_journal_destroy(&j);
    }
    dns_zone_detach(&z);
  }
  std::remove(journal.c_str());
  std::remove(file.c_str());
  rmdir(dir);
}

struct Forwarded {
  qel_result_t result;
  bytes raw;
};

TEST_F(ZoneMaint, ForwardedUpdateReachesTheNextMasterAndComesBackWhole) {
  peer::Sock closed{SOCK_STREAM};
  qel_sockaddr_t refused = closed.addr();
  ::close(closed.fd);  // nothing listens there any more
  closed.fd = -1;
  peer::Sock primary{SOCK_STREAM};
  makeslave("ns1.example. host.example. 7 600 300 100000 300", 0, {refused, primary.addr()});

  // An UPDATE for example. (zone section: example./SOA), as the client sent it.
  bytes wire = peer::query(0x4242, "example", 5);
  wire[21] = 0, wire[22] = 6;
  dns_message_t *msg = nullptr;
  ASSERT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg), QEL_R_SUCCESS);
  qel_buffer_t b;
  qel_buffer_init(&b, wire.data(), (unsigned int)wire.size());
  qel_buffer_add(&b, (unsigned int)wire.size());
  ASSERT_EQ(dns_message_parse(msg, &b, 0), QEL_R_SUCCESS);

  static peer::Mailbox<Forwarded> box;
  auto cb = [](void *, qel_result_t result, dns_message_t *answer) {
    Forwarded f{result, {}};
    if (answer != nullptr) {
      qel_region_t *raw = dns_message_getrawmessage(answer);
      f.raw.assign(raw->base, raw->base + raw->length);
      dns_message_destroy(&answer);
    }
    box.push(f);
  };
  ASSERT_EQ(dns_zone_forwardupdate(zone, msg, cb, nullptr), QEL_R_SUCCESS);
  ASSERT_TRUE(primary.readable(5000));
  int conn = ::accept(primary.fd, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  unsigned char len[2];
  ASSERT_EQ(::recv(conn, len, 2, MSG_WAITALL), 2);
  bytes got((std::size_t)(len[0] << 8 | len[1]));
  ASSERT_EQ(::recv(conn, got.data(), got.size(), MSG_WAITALL), (ssize_t)got.size());
  // The client's bytes, with only the id changed.
  ASSERT_EQ(got.size(), wire.size());
  EXPECT_TRUE(std::equal(got.begin() + 2, got.end(), wire.begin() + 2));
  bytes answer = peer::reply(got, 0x80);
  answer[3] = 5;  // REFUSED: any RCODE ends the forwarding
  unsigned char out[2] = {(unsigned char)(answer.size() >> 8), (unsigned char)answer.size()};
  ASSERT_EQ(::send(conn, out, 2, 0), 2);
  ASSERT_EQ(::send(conn, answer.data(), answer.size(), 0), (ssize_t)answer.size());
  Forwarded f{};
  ASSERT_TRUE(box.wait(&f));
  EXPECT_EQ(f.result, QEL_R_SUCCESS);
  EXPECT_EQ(f.raw, answer);
  ::close(conn);

  // No master answers: one callback, with the failure.
  ::close(primary.fd);
  primary.fd = -1;
  ASSERT_EQ(dns_zone_forwardupdate(zone, msg, cb, nullptr), QEL_R_SUCCESS);
  ASSERT_TRUE(box.wait(&f));
  EXPECT_NE(f.result, QEL_R_SUCCESS);
  EXPECT_TRUE(f.raw.empty());
  // The forwarding ends on the zone's task with its callback: once that
  // task ran what it had queued, nothing more can come.
  qel_task_t *ztask = nullptr;
  dns_zone_gettask(zone, &ztask);
  ASSERT_NE(ztask, nullptr);
  EXPECT_TRUE(qeltest::drained(mctx, ztask));
  qel_task_detach(&ztask);
  EXPECT_TRUE(box.quiet(std::chrono::milliseconds(0)));
  dns_message_destroy(&msg);
}

}  // namespace

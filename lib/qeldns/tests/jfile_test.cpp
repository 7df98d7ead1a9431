// The journal file below dns_journal_*: crash safety under SIGKILL, truncation
// at every offset, the unsynced tail, kept handles, and malformed files.
#include "../src/db/jfile.h"

#include <dns/result.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace qeldb;

namespace {

std::string tmpname(const char *tag) {
  char buf[] = "/tmp/jfileXXXXXX";
  int fd = mkstemp(buf);
  close(fd);
  unlink(buf);
  return std::string(buf) + tag;
}

std::vector<jrecord> txn(std::uint32_t from, std::uint32_t to) {
  auto soa = [](std::uint32_t serial) {
    jrecord r;
    r.owner = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
    r.type = 6;
    r.rdclass = 1;
    r.ttl = 3600;
    r.data.assign(20, 0);
    r.data[0] = (std::uint8_t)(serial >> 24);
    r.data[1] = (std::uint8_t)(serial >> 16);
    r.data[2] = (std::uint8_t)(serial >> 8);
    r.data[3] = (std::uint8_t)serial;
    return r;
  };
  jrecord a;
  a.owner = {1, 'a', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
  a.type = 1;
  a.rdclass = 1;
  a.ttl = 60;
  a.data = {10, 0, 0, (std::uint8_t)to};
  return {soa(from), soa(to), a};
}

void checkall(const char *path, std::uint32_t upto) {
  jfile j;
  ASSERT_EQ(j.open(path, 0), QEL_R_SUCCESS);
  ASSERT_GE(j.index.size(), upto);
  for (std::size_t i = 0; i < j.index.size(); ++i) {
    EXPECT_EQ(j.index[i].from, i + 1);
    EXPECT_EQ(j.index[i].to, i + 2);
    std::vector<jrecord> recs;
    ASSERT_EQ(j.read(j.index[i], recs), QEL_R_SUCCESS);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[2].data[3], (std::uint8_t)(i + 2));
  }
}

}  // namespace

// Durable appends, and appends that mostly go to the unsynced tail: a killed
// writer loses none of the transactions it reported either way.
TEST(JournalFile, SurvivesSigkillDuringAppends) {
  for (bool tail : {false, true}) {
    SCOPED_TRACE(tail ? "tail" : "durable");
    std::string path = tmpname(".jnl");
    std::mt19937 rng(1234);
    std::uint32_t reported = 0;
    for (int round = 0; round < 25; ++round) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(fds[0]);
        jfile j;
        if (j.open(path.c_str(), 1) != QEL_R_SUCCESS) _exit(2);
        std::uint32_t s = j.nonempty ? j.last : 1;
        for (int i = 0; i < 100000; ++i, ++s) {
          if (j.append(s, s + 1, txn(s, s + 1), !tail || i % 37 == 0) != QEL_R_SUCCESS) _exit(3);
          std::uint32_t done = s + 1;
          if (write(fds[1], &done, sizeof(done)) != sizeof(done)) _exit(4);
        }
        _exit(0);
      }
      close(fds[1]);
      usleep(1000 + rng() % 20000);
      kill(pid, SIGKILL);
      std::uint32_t v;
      while (read(fds[0], &v, sizeof(v)) == sizeof(v)) reported = v;
      close(fds[0]);
      int status;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
      // Every reported transaction is there, intact and in order. A child
      // killed before it made the file leaves none (only when nothing was reported).
      jfile j;
      qel_result_t opened = j.open(path.c_str(), 0);
      if (opened == QEL_R_NOTFOUND && reported == 0) continue;
      ASSERT_EQ(opened, QEL_R_SUCCESS);
      if (reported != 0) {
        ASSERT_TRUE(j.nonempty);
        EXPECT_GE(j.last, reported);
      }
      checkall(path.c_str(), reported > 0 ? reported - 1 : 0);
    }
    EXPECT_GT(reported, 1u);
    unlink(path.c_str());
  }
}

TEST(JournalFile, TruncatedLastTransactionKeepsEarlierOnes) {
  std::string path = tmpname(".jnl");
  {
    jfile j;
    ASSERT_EQ(j.open(path.c_str(), 1), QEL_R_SUCCESS);
    for (std::uint32_t s = 1; s < 4; ++s) ASSERT_EQ(j.append(s, s + 1, txn(s, s + 1)), QEL_R_SUCCESS);
  }
  jfile full;
  ASSERT_EQ(full.open(path.c_str(), 0), QEL_R_SUCCESS);
  std::uint64_t laststart = full.index.back().offset, end = full.end;
  // An append cut short: bytes past the committed end are ignored.
  for (std::uint64_t cut = laststart; cut < end; ++cut) {
    std::string copy = path + ".cut";
    std::string cmd = "head -c " + std::to_string(cut) + " " + path + " > " + copy;
    ASSERT_EQ(system(cmd.c_str()), 0);
    {
      jfile w;
      ASSERT_EQ(w.open(copy.c_str(), 2), QEL_R_SUCCESS) << cut;
      EXPECT_EQ(w.index.size(), 2u);
      EXPECT_EQ(w.last, 3u);
      ASSERT_EQ(w.append(3, 4, txn(3, 4)), QEL_R_SUCCESS);  // and it takes the lost one again
    }
    checkall(copy.c_str(), 3);
    unlink(copy.c_str());
  }
  // The real crash case: the body written, the header not yet: appended again cleanly.
  {
    jfile j;
    ASSERT_EQ(j.open(path.c_str(), 2), QEL_R_SUCCESS);
    int fd = ::open(path.c_str(), O_WRONLY);
    std::uint8_t junk[40];
    std::memset(junk, 0xAB, sizeof(junk));
    ASSERT_EQ(pwrite(fd, junk, sizeof(junk), (off_t)j.end), (ssize_t)sizeof(junk));
    close(fd);
  }
  {
    jfile j;
    ASSERT_EQ(j.open(path.c_str(), 2), QEL_R_SUCCESS);
    EXPECT_FALSE(j.scanned);  // an append reads the header only
    EXPECT_EQ(j.append(7, 8, txn(7, 8)), QEL_R_RANGE);
    ASSERT_EQ(j.scan(), QEL_R_SUCCESS);
    EXPECT_EQ(j.index.size(), 3u);
    ASSERT_EQ(j.append(4, 5, txn(4, 5)), QEL_R_SUCCESS);
  }
  checkall(path.c_str(), 4);
  unlink(path.c_str());
}

// Appends whose header is left unsynced, each from a fresh handle as the
// zone's signing passes make them, with another writer's durable append in
// between: every handle sees the header the last one wrote, so the chain of
// serials stays whole. (A crash before the sync is the body-without-header
// case above.)
TEST(JournalFile, UnsyncedHeadersKeepTheChain) {
  std::string path = tmpname(".jnl");
  for (std::uint32_t s = 1; s < 8; ++s) {
    jfile j;
    ASSERT_EQ(j.open(path.c_str(), 1), QEL_R_SUCCESS);
    ASSERT_EQ(j.last, s == 1 ? 0u : s);
    ASSERT_EQ(j.append(s, s + 1, txn(s, s + 1), s % 3 == 0), QEL_R_SUCCESS) << s;
  }
  {
    jfile j;
    ASSERT_EQ(j.open(path.c_str(), 2), QEL_R_SUCCESS);
    EXPECT_EQ(j.sync(), QEL_R_SUCCESS);
  }
  checkall(path.c_str(), 7);
  jfile r;
  ASSERT_EQ(r.open(path.c_str(), 0), QEL_R_SUCCESS);
  EXPECT_EQ(r.sync(), QEL_R_NOPERM);
  unlink(path.c_str());
}

// The unsynced tail: readers take it whole; the header's own end names only
// synced transactions; every kGroup-th tail append, a durable append and a
// sync settle it; a tail that does not check (its bodies lost with the
// power) is dropped whole, and the next writer appends after the synced part.
TEST(JournalFile, TailCountsOnlyWhenWhole) {
  std::string path = tmpname(".jnl");
  auto append = [&](std::uint32_t s, bool durable) {
    jfile j;
    ASSERT_EQ(j.open(path.c_str(), 1), QEL_R_SUCCESS);
    ASSERT_EQ(j.last, s == 1 ? 0u : s);
    ASSERT_EQ(j.append(s, s + 1, txn(s, s + 1), durable), QEL_R_SUCCESS) << s;
  };
  auto reopened = [&](unsigned int *tail, std::uint32_t *dlast) {
    jfile j;
    EXPECT_EQ(j.open(path.c_str(), 2), QEL_R_SUCCESS);
    *tail = j.tail;
    *dlast = j.dlast;
    return j.last;
  };
  unsigned int tail = 0;
  std::uint32_t dlast = 0;
  // From an empty journal: its first serial comes from the tail.
  for (std::uint32_t s = 1; s < 5; ++s) append(s, false);
  EXPECT_EQ(reopened(&tail, &dlast), 5u);
  EXPECT_EQ(tail, 4u);
  EXPECT_EQ(dlast, 0u);
  checkall(path.c_str(), 4);
  // The tail fills: settled by its kGroup-th append.
  for (std::uint32_t s = 5; s < 1 + kGroup; ++s) append(s, false);
  EXPECT_EQ(reopened(&tail, &dlast), 1u + kGroup);
  EXPECT_EQ(tail, 0u);
  EXPECT_EQ(dlast, 1u + kGroup);
  std::uint32_t s = 1 + kGroup;
  append(s++, false);
  append(s++, true);  // a durable append takes the tail with it
  EXPECT_EQ(reopened(&tail, &dlast), s);
  EXPECT_EQ(tail, 0u);
  append(s++, false);
  {
    jfile j;
    ASSERT_EQ(j.open(path.c_str(), 2), QEL_R_SUCCESS);
    ASSERT_EQ(j.sync(), QEL_R_SUCCESS);
  }
  EXPECT_EQ(reopened(&tail, &dlast), s);
  EXPECT_EQ(dlast, s);
  checkall(path.c_str(), s - 1);

  // A tail of three, the last body lost: the tail goes, the synced part stays.
  std::uint32_t synced = s;
  std::uint64_t lastbody = 0;
  for (int i = 0; i < 3; ++i) {
    jfile j;
    ASSERT_EQ(j.open(path.c_str(), 1), QEL_R_SUCCESS);
    lastbody = j.end + kTxnHeader;
    ASSERT_EQ(j.append(s, s + 1, txn(s, s + 1), false), QEL_R_SUCCESS);
    ++s;
  }
  {
    int fd = ::open(path.c_str(), O_WRONLY);
    std::uint8_t zero[8] = {};
    ASSERT_EQ(pwrite(fd, zero, sizeof(zero), (off_t)lastbody), (ssize_t)sizeof(zero));
    close(fd);
  }
  {
    jfile r;
    ASSERT_EQ(r.open(path.c_str(), 0), QEL_R_SUCCESS);
    EXPECT_EQ(r.last, synced);
    EXPECT_EQ(r.index.size(), synced - 1);
  }
  append(synced, false);
  EXPECT_EQ(reopened(&tail, &dlast), synced + 1);
  EXPECT_EQ(tail, 1u);
  checkall(path.c_str(), synced);
  unlink(path.c_str());
}

// A handle kept open between appends may append again only while nobody
// else wrote the file and its name still leads to it.
TEST(JournalFile, AKeptHandleKnowsWhenItIsStale) {
  std::string path = tmpname(".jnl");
  jfile a;
  ASSERT_EQ(a.open(path.c_str(), 1), QEL_R_SUCCESS);
  ASSERT_EQ(a.append(1, 2, txn(1, 2), false), QEL_R_SUCCESS);
  EXPECT_TRUE(a.current(path.c_str()));
  EXPECT_FALSE(a.current((path + "x").c_str()));
  {
    jfile b;
    ASSERT_EQ(b.open(path.c_str(), 2), QEL_R_SUCCESS);
    EXPECT_EQ(b.last, 2u);  // the tail, read back
    ASSERT_EQ(b.append(2, 3, txn(2, 3)), QEL_R_SUCCESS);
  }
  EXPECT_FALSE(a.current(path.c_str()));
  jfile c;
  ASSERT_EQ(c.open(path.c_str(), 2), QEL_R_SUCCESS);
  EXPECT_TRUE(c.current(path.c_str()));
  // Replaced by rename, as compaction does.
  std::string other = tmpname(".jnl");
  {
    jfile d;
    ASSERT_EQ(d.open(other.c_str(), 1), QEL_R_SUCCESS);
  }
  ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  EXPECT_FALSE(c.current(path.c_str()));
  unlink(path.c_str());
}

TEST(JournalFile, MalformedFiles) {
  std::string path = tmpname(".jnl");
  {
    jfile j;
    ASSERT_EQ(j.open(path.c_str(), 1), QEL_R_SUCCESS);
    for (std::uint32_t s = 1; s < 3; ++s) ASSERT_EQ(j.append(s, s + 1, txn(s, s + 1)), QEL_R_SUCCESS);
  }
  std::string good;
  {
    FILE *f = fopen(path.c_str(), "rb");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) good.append(buf, n);
    fclose(f);
  }
  auto tryfile = [&](const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    jfile j;
    return j.open(path.c_str(), 0);
  };
  EXPECT_EQ(tryfile(good), QEL_R_SUCCESS);
  EXPECT_EQ(tryfile(""), DNS_R_BADJOURNAL);
  EXPECT_EQ(tryfile(good.substr(0, 30)), DNS_R_BADJOURNAL);
  EXPECT_EQ(tryfile(std::string(200, 'x')), DNS_R_BADJOURNAL);
  // A flipped byte in every position of the committed part is caught.
  for (std::size_t i = 0; i < good.size(); ++i) {
    if (i >= 48 && i < kJournalHeader) continue;  // header padding
    std::string bad = good;
    bad[i] ^= 0x5a;
    EXPECT_EQ(tryfile(bad), DNS_R_BADJOURNAL) << "offset " << i;
  }
  unlink(path.c_str());
  jfile j;
  EXPECT_EQ(j.open(path.c_str(), 0), QEL_R_NOTFOUND);
}

// The fuzz seeds were written by an independent encoder of the documented layout.
TEST(JournalFile, ReadsTheDocumentedLayout) {
  jfile j;
  ASSERT_EQ(j.open(TARN_TEST_DATA "/../../fuzz/corpus/journal/three", 0), QEL_R_SUCCESS);
  ASSERT_EQ(j.index.size(), 3u);
  EXPECT_EQ(j.first, 1u);
  EXPECT_EQ(j.last, 4u);
  std::vector<jrecord> recs;
  ASSERT_EQ(j.read(j.index[2], recs), QEL_R_SUCCESS);
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[3].data, (std::vector<std::uint8_t>{10, 0, 1, 3}));
  jfile e;
  ASSERT_EQ(e.open(TARN_TEST_DATA "/../../fuzz/corpus/journal/empty", 0), QEL_R_SUCCESS);
  EXPECT_FALSE(e.nonempty);
  // Two of its three transactions in the unsynced tail.
  jfile t;
  ASSERT_EQ(t.open(TARN_TEST_DATA "/../../fuzz/corpus/journal/tail", 0), QEL_R_SUCCESS);
  EXPECT_EQ(t.last, 4u);
  EXPECT_EQ(t.dlast, 2u);
  EXPECT_EQ(t.tail, 2u);
  ASSERT_EQ(t.index.size(), 3u);
  ASSERT_EQ(t.read(t.index[2], recs), QEL_R_SUCCESS);
  EXPECT_EQ(recs[2].data, (std::vector<std::uint8_t>{10, 0, 1, 3}));
}

// Killed while the journal is being created: afterwards there is no journal
// or a complete one, never a malformed one.
TEST(JournalFile, CreationIsAllOrNothing) {
  std::mt19937 rng(99);
  for (int round = 0; round < 40; ++round) {
    std::string path = tmpname(".jnl");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      jfile j;
      if (j.open(path.c_str(), 1) != QEL_R_SUCCESS) _exit(2);
      (void)j.append(1, 2, txn(1, 2));
      _exit(0);
    }
    usleep(rng() % 400);
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    jfile j;
    qel_result_t r = j.open(path.c_str(), 0);
    EXPECT_TRUE(r == QEL_R_SUCCESS || r == QEL_R_NOTFOUND) << qel_result_totext(r) << " round " << round;
    unlink(path.c_str());
    std::string leftovers = "rm -f " + path + ".jnc-*";
    (void)system(leftovers.c_str());
  }
}

// Zone journals over the checked file of jfile.cpp.
#include <dns/fixedname.h>
#include <dns/journal.h>
#include <dns/log.h>
#include <dns/result.h>
#include <qel/assertions.h>
#include <qel/log.h>
#include <qel/serial.h>

#include "jfile.h"
#include "wname.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

using namespace qeldb;

// Keeps a zone's changes as transactions of records and plays them back: writing turns a diff into
// one transaction, and reading turns transactions into records, printed text or changes to a
// database. A handle wraps one jfile, which does the layout, checks and syncs. Reads go through
// readtxn, which fills the handle's recs, and mostly on through setcurrent, which exposes one
// record as name, TTL and rdata. Iteration needs iter_init first, then first_rr, then next_rr
// until QEL_R_NOMORE. Deletions and additions are told apart by position alone: the second SOA of
// a transaction starts the additions.
qel_result_t dns__diff_tupletotext(const dns_name_t *name, dns_ttl_t ttl, const dns_rdata_t *rdata,
                                   std::vector<char> &out);

#define JOURNAL_MAGIC QEL_MAGIC('J', 'O', 'U', 'R')

struct dns_journal {
  unsigned int magic = JOURNAL_MAGIC;
  qel_mem_t *mctx = nullptr;
  jfile file;
  // Iteration.
  std::size_t it_first = 0, it_last = 0;  // transactions [first, last)
  // it_txn indexes file.index and it_pos indexes recs; it_txn equal to it_last means the iteration
  // is over.
  std::size_t it_txn = 0, it_pos = 0;
  // Set by a successful iter_init; first_rr and next_rr refuse to run without it.
  bool it_ready = false;
  // The records of the transaction readtxn read last. Printing, roll-forward and compaction load
  // it too, so it is not the iterator's alone.
  std::vector<jrecord> recs;
  // Rewritten by setcurrent for each record; current_rr hands out pointers to this name and to
  // currdata, not copies.
  dns_fixedname_t curname;
  dns_rdata_t currdata;
  std::uint32_t curttl = 0;
};

#define VALID_JOURNAL(j) QEL_MAGIC_VALID(j, JOURNAL_MAGIC)

// CREATE wins over WRITE, and neither means reading. On failure the half-made handle is destroyed
// and *journalp stays null, so the caller has nothing to free.
qel_result_t dns_journal_open(qel_mem_t *mctx, const char *filename, unsigned int mode, dns_journal_t **journalp) {
  REQUIRE(filename != nullptr && journalp != nullptr && *journalp == nullptr);
  auto *j = qel_mem_new<dns_journal>(mctx);
  if (j == nullptr) return QEL_R_NOMEMORY;
  qel_mem_attach(mctx, &j->mctx);
  int m = (mode & DNS_JOURNAL_CREATE) != 0 ? 1 : (mode & DNS_JOURNAL_WRITE) != 0 ? 2 : 0;
  qel_result_t r;
  try {
    r = j->file.open(filename, m);
  } catch (const std::bad_alloc &) {
    r = QEL_R_NOMEMORY;
  }
  if (r != QEL_R_SUCCESS) {
    dns_journal_destroy(&j);
    return r;
  }
  dns_fixedname_init(&j->curname);
  dns_rdata_init(&j->currdata);
  *journalp = j;
  return QEL_R_SUCCESS;
}

void dns_journal_destroy(dns_journal_t **journalp) {
  REQUIRE(journalp != nullptr && VALID_JOURNAL(*journalp));
  dns_journal_t *j = *journalp;
  *journalp = nullptr;
  // Cleared before the memory goes back, so that a stale handle is likelier to trip VALID_JOURNAL
  // than to pass for a live one.
  j->magic = 0;
  qel_mem_deleteanddetach(j);
}

bool dns_journal_empty(dns_journal_t *j) {
  REQUIRE(VALID_JOURNAL(j));
  return !j->file.nonempty;
}
std::uint32_t dns_journal_first_serial(dns_journal_t *j) {
  REQUIRE(VALID_JOURNAL(j));
  return j->file.first;
}
std::uint32_t dns_journal_last_serial(dns_journal_t *j) {
  REQUIRE(VALID_JOURNAL(j));
  return j->file.last;
}

// Walks over the two names at the start of SOA data, then reads the serial, the first of five
// 32-bit fields; all 20 bytes of those must be there. With both names the root, pos ends at 2 and
// the data needs at least 22 bytes.
static bool soaserial(const std::uint8_t *p, std::size_t n, std::uint32_t *out) {
  std::size_t pos = 0;
  for (int k = 0; k < 2; ++k) {
    for (;;) {
      if (pos >= n) return false;
      std::uint8_t l = p[pos];
      // A plain label has at most 63 bytes; a larger length byte would be a compression pointer or
      // a reserved form, which this walk cannot follow.
      if (l > 63) return false;
      pos += l + 1u;
      if (l == 0) break;
    }
  }
  if (pos > n || n - pos < 20) return false;
  *out = ((std::uint32_t)p[pos] << 24) | ((std::uint32_t)p[pos + 1] << 16) | ((std::uint32_t)p[pos + 2] << 8) |
         p[pos + 3];
  return true;
}

static jrecord torecord(const dns_difftuple_t *t) {
  jrecord r;
  r.owner.assign(t->name.ndata, t->name.ndata + t->name.length);
  r.type = t->rdata.type;
  r.rdclass = t->rdata.rdclass;
  r.ttl = t->ttl;
  r.data.assign(t->rdata.data, t->rdata.data + t->rdata.length);
  return r;
}

qel_result_t dns_journal_write_transaction(dns_journal_t *j, dns_diff_t *diff) {
  return dns_journal_write_recomputable(j, diff, true);
}

// Reduces the diff to its net changes, picks out the SOA pair that gives the two serials, and
// appends the rest around it. The diff itself is left as it was, since records are copied from its
// tuples.
qel_result_t dns_journal_write_recomputable(dns_journal_t *j, dns_diff_t *diff, bool durable) {
  REQUIRE(VALID_JOURNAL(j) && DNS_DIFF_VALID(diff));
  const dns_difftuple_t *oldsoa = nullptr, *newsoa = nullptr;
  std::vector<jrecord> dels, adds;
  try {
    // A transaction is stored as its deletions, then its additions, so the
    // order within the diff is lost: a record added and deleted again (a
    // signature made and replaced in one signing pass) would come back on
    // replay. A tuple undone by a later opposite one is left out with it.
    std::vector<const dns_difftuple_t *> live;
    std::unordered_map<std::string, std::size_t> last;  // record -> its latest tuple in live
    for (const dns_difftuple_t *t = diff->tuples.head; t != nullptr; t = t->link.next) {
      if (t->op != DNS_DIFFOP_ADD && t->op != DNS_DIFFOP_DEL) continue;
      std::string key(reinterpret_cast<const char *>(t->name.ndata), t->name.length);
      // The TTL is part of the key, so a record deleted and added back with another TTL stays as
      // two tuples. Owner bytes are compared as they are, letter case included.
      key.append(reinterpret_cast<const char *>(&t->ttl), sizeof(t->ttl));
      key.append(reinterpret_cast<const char *>(&t->rdata.type), sizeof(t->rdata.type));
      key.append(reinterpret_cast<const char *>(&t->rdata.rdclass), sizeof(t->rdata.rdclass));
      key.append(reinterpret_cast<const char *>(t->rdata.data), t->rdata.length);
      auto [at, fresh] = last.try_emplace(std::move(key), live.size());
      // This also folds a diff that spans several serials. With SOA 5 deleted, 6 added, 6 deleted
      // and 7 added, the two tuples for 6 cancel, and what is left is one transaction from 5 to 7.
      if (!fresh && live[at->second] != nullptr && live[at->second]->op != t->op) {
        live[at->second] = nullptr;
        last.erase(at);
        continue;
      }
      // When the same op repeats, the entry moves on to the newer tuple, and a later opposite one
      // cancels that.
      at->second = live.size();
      live.push_back(t);
    }
    for (const dns_difftuple_t *t : live) {
      if (t == nullptr) continue;
      if (!dns_name_isabsolute(&t->name)) return DNS_R_BADOWNERNAME;
      if (t->rdata.type == 6 && t->op == DNS_DIFFOP_DEL && oldsoa == nullptr) {
        oldsoa = t;
      } else if (t->rdata.type == 6 && t->op == DNS_DIFFOP_ADD && newsoa == nullptr) {
        newsoa = t;
      } else if (t->op == DNS_DIFFOP_DEL) {
        dels.push_back(torecord(t));
      } else if (t->op == DNS_DIFFOP_ADD) {
        adds.push_back(torecord(t));
      }
    }
    std::uint32_t from, to;
    // Without both SOAs there are no serials to chain the transaction by, so a diff of address
    // records alone, or an empty one, is refused before anything is written.
    if (oldsoa == nullptr || newsoa == nullptr || !soaserial(oldsoa->rdata.data, oldsoa->rdata.length, &from) ||
        !soaserial(newsoa->rdata.data, newsoa->rdata.length, &to))
      return DNS_R_BADZONE;
    std::vector<jrecord> recs;
    // The order matters to readers: print and roll-forward switch from deleting to adding at the
    // SOA that follows the first record.
    recs.push_back(torecord(oldsoa));
    for (auto &r : dels) recs.push_back(std::move(r));
    recs.push_back(torecord(newsoa));
    for (auto &r : adds) recs.push_back(std::move(r));
    return j->file.append(from, to, recs, durable);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
}

qel_result_t dns_journal_sync(dns_journal_t *j) {
  REQUIRE(VALID_JOURNAL(j));
  return j->file.sync();
}

// A read-only handle is never current. A writable one stops being so once compaction has renamed a
// new file over the path, as it still holds the old file.
bool dns_journal_current(dns_journal_t *j, const char *filename) {
  REQUIRE(VALID_JOURNAL(j) && filename != nullptr);
  return j->file.writable && j->file.current(filename);
}

// Picks the run of transactions that leads from begin_serial to end_serial. Serials are matched
// exactly, so both must be transaction boundaries. With 5 to 6, 6 to 7 and 7 to 8 in the index, a
// request for 6 to 8 finds i = 1 and k = 2 and sets the range [1, 3).
qel_result_t dns_journal_iter_init(dns_journal_t *j, std::uint32_t begin_serial, std::uint32_t end_serial) {
  REQUIRE(VALID_JOURNAL(j));
  j->it_ready = false;
  qel_result_t r = j->file.scan();
  if (r != QEL_R_SUCCESS) return r;
  const auto &idx = j->file.index;
  // Already at the last serial: an empty range, which first_rr answers with QEL_R_NOMORE, rather
  // than the QEL_R_RANGE the search would normally give.
  if (begin_serial == end_serial && j->file.nonempty && begin_serial == j->file.last) {
    j->it_first = j->it_last = idx.size();
    j->it_ready = true;
    return QEL_R_SUCCESS;
  }
  std::size_t i = 0;
  while (i < idx.size() && idx[i].from != begin_serial) ++i;
  if (i == idx.size()) return QEL_R_RANGE;
  // The search for the end starts at i itself, because a single transaction may cover the whole
  // request.
  std::size_t k = i;
  while (k < idx.size() && idx[k].to != end_serial) ++k;
  if (k == idx.size()) return QEL_R_RANGE;
  j->it_first = i;
  j->it_last = k + 1;
  j->it_ready = true;
  return QEL_R_SUCCESS;
}

// Makes recs[it_pos] the current record. The caller must have loaded recs and set it_pos within
// it; there is no check here.
static qel_result_t setcurrent(dns_journal_t *j) {
  const jrecord &r = j->recs[j->it_pos];
  dns_name_t *name = dns_fixedname_name(&j->curname);
  dns_name_t tmp;
  dns_name_init(&tmp, nullptr);
  qel_region_t reg{const_cast<std::uint8_t *>(r.owner.data()), (unsigned int)r.owner.size()};
  dns_name_fromregion(&tmp, &reg);
  qel_result_t res = dns_name_copy(&tmp, name, nullptr);
  if (res != QEL_R_SUCCESS) return res;
  dns_rdata_reset(&j->currdata);
  qel_region_t dr{const_cast<std::uint8_t *>(r.data.data()), (unsigned int)r.data.size()};
  dns_rdata_fromregion(&j->currdata, r.rdclass, r.type, &dr);
  j->curttl = r.ttl;
  return QEL_R_SUCCESS;
}

// A transaction's records as read, each datum checked against its type:
// a journal is outside input, and its data goes on to printers and databases.
static qel_result_t readtxn(dns_journal_t *j, const jtxn &t) {
  qel_result_t r;
  try {
    r = j->file.read(t, j->recs);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  if (r != QEL_R_SUCCESS) return r;
  for (const jrecord &rec : j->recs) {
    qel_region_t reg{const_cast<std::uint8_t *>(rec.data.data()), (unsigned int)rec.data.size()};
    // One bad datum rejects the whole transaction, so no caller gets to use part of it.
    if (dns_rdata_validate(rec.rdclass, rec.type, &reg) != QEL_R_SUCCESS) return DNS_R_BADJOURNAL;
  }
  // Each transaction starts with the old SOA and has the new one.
  bool soa2 = false;
  // Starts at 1 because the old SOA does not count. Without a second SOA, readers would take the
  // whole transaction for deletions.
  for (std::size_t i = 1; i < j->recs.size(); ++i) soa2 = soa2 || j->recs[i].type == 6;
  if (j->recs.empty() || j->recs[0].type != 6 || !soa2) return DNS_R_BADJOURNAL;
  return QEL_R_SUCCESS;
}

// Loads transactions from it_txn on until one has records.
static qel_result_t loadtxn(dns_journal_t *j) {
  while (j->it_txn < j->it_last) {
    qel_result_t r = readtxn(j, j->file.index[j->it_txn]);
    if (r != QEL_R_SUCCESS) return r;
    j->it_pos = 0;
    if (!j->recs.empty()) return setcurrent(j);
    ++j->it_txn;
  }
  return QEL_R_NOMORE;
}

qel_result_t dns_journal_first_rr(dns_journal_t *j) {
  REQUIRE(VALID_JOURNAL(j) && j->it_ready);
  j->it_txn = j->it_first;
  return loadtxn(j);
}

// Steps through recs and on into the next transaction without marking the boundary. SOAs come out
// like other records, and the caller tells deletions from additions by them.
qel_result_t dns_journal_next_rr(dns_journal_t *j) {
  REQUIRE(VALID_JOURNAL(j) && j->it_ready);
  // Keeps answering QEL_R_NOMORE when called again after the end.
  if (j->it_txn >= j->it_last) return QEL_R_NOMORE;
  if (++j->it_pos < j->recs.size()) return setcurrent(j);
  ++j->it_txn;
  return loadtxn(j);
}

void dns_journal_current_rr(dns_journal_t *j, dns_name_t **name, std::uint32_t *ttl, dns_rdata_t **rdata) {
  REQUIRE(VALID_JOURNAL(j) && j->it_txn < j->it_last);
  if (name != nullptr) *name = dns_fixedname_name(&j->curname);
  if (ttl != nullptr) *ttl = j->curttl;
  if (rdata != nullptr) *rdata = &j->currdata;
}

qel_result_t dns_journal_print(qel_mem_t *mctx, const char *filename, std::FILE *file) {
  REQUIRE(filename != nullptr && file != nullptr);
  dns_journal_t *j = nullptr;
  qel_result_t r = dns_journal_open(mctx, filename, DNS_JOURNAL_READ, &j);
  if (r != QEL_R_SUCCESS) {
    qel_log_write(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_JOURNAL, QEL_LOG_ERROR, "journal open failure: %s: %s", filename,
                  qel_result_totext(r));
    return r;
  }
  std::vector<char> text;
  for (const jtxn &t : j->file.index) {
    r = readtxn(j, t);
    if (r != QEL_R_SUCCESS) break;
    std::fprintf(file, "transaction: serial %u -> %u\n", t.from, t.to);
    // The old SOA and the deletions come first, the new SOA starts the additions.
    bool adding = false;
    for (std::size_t i = 0; i < j->recs.size(); ++i) {
      // For SOA 5, an old A, SOA 6 and a new A, the lines read del, del, add, add.
      if (i > 0 && j->recs[i].type == 6) adding = true;
      j->it_pos = i;
      r = setcurrent(j);
      if (r == QEL_R_SUCCESS)
        r = dns__diff_tupletotext(dns_fixedname_name(&j->curname), j->curttl, &j->currdata, text);
      if (r != QEL_R_SUCCESS) break;
      std::fprintf(file, "%s %s\n", adding ? "add" : "del", text.data());
    }
    if (r != QEL_R_SUCCESS) break;
  }
  // A malformed journal is reported by the return value alone; other failures are logged as well.
  if (r != QEL_R_SUCCESS && r != DNS_R_BADJOURNAL)
    qel_log_write(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_JOURNAL, QEL_LOG_ERROR, "journal print failure: %s: %s", filename,
                  qel_result_totext(r));
  dns_journal_destroy(&j);
  return r;
}

// Brings the database from its own serial up to the journal's last one, in a single new version.
// If the database's serial does not start a transaction, QEL_R_RANGE comes back before a version
// is opened.
qel_result_t dns_journal_rollforward(qel_mem_t *mctx, dns_db_t *db, unsigned int options, const char *filename) {
  (void)options;
  dns_journal_t *j = nullptr;
  qel_result_t r = dns_journal_open(mctx, filename, DNS_JOURNAL_READ, &j);
  if (r != QEL_R_SUCCESS) return r;
  std::uint32_t serial = 0;
  dns_dbversion_t *ver = nullptr;
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  r = dns_db_getsoaserial(db, nullptr, &serial);
  if (r != QEL_R_SUCCESS) goto done;
  if (dns_journal_empty(j) || serial == dns_journal_last_serial(j)) {
    r = DNS_R_UPTODATE;
    goto done;
  }
  r = dns_journal_iter_init(j, serial, dns_journal_last_serial(j));
  if (r != QEL_R_SUCCESS) goto done;
  r = dns_db_newversion(db, &ver);
  if (r != QEL_R_SUCCESS) goto done;
  // Each transaction is applied as its own diff: deletions, then additions.
  for (std::size_t t = j->it_first; t < j->it_last && r == QEL_R_SUCCESS; ++t) {
    r = readtxn(j, j->file.index[t]);
    bool adding = false;
    for (std::size_t i = 0; i < j->recs.size() && r == QEL_R_SUCCESS; ++i) {
      if (i > 0 && j->recs[i].type == 6) adding = true;
      j->it_pos = i;
      r = setcurrent(j);
      dns_difftuple_t *tuple = nullptr;
      if (r == QEL_R_SUCCESS)
        r = dns_difftuple_create(mctx, adding ? DNS_DIFFOP_ADD : DNS_DIFFOP_DEL, dns_fixedname_name(&j->curname),
                                 j->curttl, &j->currdata, &tuple);
      if (r == QEL_R_SUCCESS) dns_diff_append(&diff, &tuple);
    }
    if (r == QEL_R_SUCCESS) r = dns_diff_applysilently(&diff, db, ver);
    dns_diff_clear(&diff);
  }
  // Commits only if every transaction went in; a failure in the third discards the first two as
  // well. The jumps to done above happen before a version exists, so they skip this.
  dns_db_closeversion(db, &ver, r == QEL_R_SUCCESS);
done:
  dns_diff_clear(&diff);
  dns_journal_destroy(&j);
  return r;
}

// Drops the oldest transactions until the file fits size, but none that ends after serial, so the
// result may stay larger than asked. The rest is copied to a new file that replaces the journal.
qel_result_t dns_journal_compact(qel_mem_t *mctx, const char *filename, std::uint32_t serial, std::uint32_t size) {
  dns_journal_t *j = nullptr;
  qel_result_t r = dns_journal_open(mctx, filename, DNS_JOURNAL_READ, &j);
  if (r != QEL_R_SUCCESS) return r;
  const auto &idx = j->file.index;
  std::uint64_t total = j->file.end;
  std::size_t drop = 0;
  // With three bodies of 1000 bytes right after the header, total is 64 + 3 * 1024 = 3136. For a
  // size of 2000, two drops give 2112 and then 1088, if serial allows both.
  while (drop < idx.size() && total > size && qel_serial_le(idx[drop].to, serial)) {
    total -= kTxnHeader + idx[drop].length;
    ++drop;
  }
  if (drop == 0) {
    dns_journal_destroy(&j);
    return QEL_R_SUCCESS;
  }
  // A temporary of our own beside the journal: created exclusively (a name
  // planted there, a symlink included, is never written through) and
  // renamed over the journal once complete.
  std::string tmpl = std::string(filename) + ".jnw-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) {
    r = qel_result_fromerrno(errno);
    dns_journal_destroy(&j);
    return r;
  }
  ::close(fd);
  std::string tmp(name.data());
  {
    // The inner scope ends the temporary's handle before the rename. Each append here syncs its
    // header too, so the copy is durable before it takes the journal's name.
    jfile out;
    r = out.open(tmp.c_str(), 3);
    for (std::size_t i = drop; i < idx.size() && r == QEL_R_SUCCESS; ++i) {
      r = readtxn(j, idx[i]);
      if (r == QEL_R_SUCCESS) r = out.append(idx[i].from, idx[i].to, j->recs);
    }
  }
  if (r == QEL_R_SUCCESS && ::rename(tmp.c_str(), filename) != 0) r = qel_result_fromerrno(errno);
  if (r == QEL_R_SUCCESS) r = syncdir(filename);
  // If only the directory sync failed, the temporary has already been renamed and this finds
  // nothing to remove.
  if (r != QEL_R_SUCCESS) ::unlink(tmp.c_str());
  dns_journal_destroy(&j);
  return r;
}

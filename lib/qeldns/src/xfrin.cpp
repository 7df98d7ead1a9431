// Incoming AXFR: the request over a TCP connection of its own, the response
// stream checked message by message (id, flags, RCODE, TSIG chain, zone
// bounds) and built into a new database that replaces the zone's only after
// the closing SOA and the zone checks. Everything runs on the zone's task.
#include "zone_p.h"

#include <dns/callbacks.h>
#include <dns/compress.h>
#include <dns/diff.h>
#include <dns/journal.h>
#include <dns/rdatalist.h>
#include <dns/log.h>
#include <dns/masterdump.h>
#include <dns/message.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dns/tsig.h>
#include <dns/xfrin.h>
#include <dst/dst.h>
#include <qel/assertions.h>
#include <qel/buffer.h>
#include <qel/file.h>
#include <qel/log.h>
#include <qel/serial.h>
#include <qel/thread_annotations.h>
#include <qel/timer.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#define DNS_EVENT_XFRINCANCEL (QEL_EVENTCLASS(4) + 63)  // internal: a shutdown's cancel on its way

namespace {

constexpr const char *kStarted = "transfer of '%s' from %s: %s started";
constexpr const char *kEnded = "transfer of '%s' from %s: ended: %u messages, %u records, %llu bytes, %u.%03u s";
constexpr const char *kFailed = "transfer of '%s' from %s: failed: %s";
constexpr const char *kNotApplied = "IXFR did not apply: %s; falling back to AXFR";
constexpr const char *kUpToDate = "transfer of '%s' from %s: zone is up to date";
constexpr unsigned int kSoaFixedLength = 22;
// Messages the connection reads ahead of the zone's task, so that the
// primary is not held to the pace of applying each one.
constexpr unsigned int kReadAhead = 16;
// Parsed messages waiting for the loader: past this the zone's task waits.
constexpr std::size_t kLoadAhead = 8;
// The checks of a large zone walk this many ranges of about equal size.
constexpr std::size_t kCheckParts = 4;

using setlist = std::vector<std::pair<const dns_name_t *, dns_rdataset_t *>>;

// An AXFR's bulk load on a thread of its own, fed with parsed and checked
// messages, so that the next message is parsed and checked while the sets
// of the last are added. Each message is freed once its sets are in. Only
// the loader writes to the new database until drain() returns.
class axfr_loader {
 public:
  explicit axfr_loader(dns_rdatacallbacks_t *load) : load_(load) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
      // No thread to spare: push() adds the sets itself.
    }
  }
  ~axfr_loader() {
    {
      qel::lock_guard g(lock_);
      stop_ = true;
    }
    work_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (auto &b : queue_) dns_message_destroy(&b.first);
  }
  axfr_loader(const axfr_loader &) = delete;
  axfr_loader &operator=(const axfr_loader &) = delete;

  // The message's sets to add, the message taken; the first failure of an
  // earlier add, if any.
  qel_result_t push(dns_message_t **msgp, setlist sets) {
    dns_message_t *msg = *msgp;
    *msgp = nullptr;
    if (!thread_.joinable()) {
      qel_result_t r = add(sets);
      dns_message_destroy(&msg);
      return r;
    }
    qel::unique_lock g(lock_);
    room_.wait(g, [this] { return queue_.size() < kLoadAhead || result_ != QEL_R_SUCCESS; });
    if (result_ != QEL_R_SUCCESS) {
      g.unlock();
      dns_message_destroy(&msg);
      return result_;
    }
    queue_.emplace_back(msg, std::move(sets));
    g.unlock();
    work_.notify_one();
    return QEL_R_SUCCESS;
  }

  // Waits until every set pushed is in; the first failure, if any.
  qel_result_t drain() {
    qel::unique_lock g(lock_);
    room_.wait(g, [this] { return (queue_.empty() && !busy_) || result_ != QEL_R_SUCCESS; });
    return result_;
  }

 private:
  qel_result_t add(const setlist &sets) {
    for (const auto &[name, set] : sets) {
      qel_result_t r = load_->add(load_->add_private, name, set);
      if (r != QEL_R_SUCCESS) return r;
    }
    return QEL_R_SUCCESS;
  }

  void run() {
    qel::unique_lock g(lock_);
    for (;;) {
      work_.wait(g, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      auto batch = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      g.unlock();
      qel_result_t r = add(batch.second);
      dns_message_destroy(&batch.first);
      g.lock();
      busy_ = false;
      if (r != QEL_R_SUCCESS && result_ == QEL_R_SUCCESS) result_ = r;
      room_.notify_all();
    }
  }

  dns_rdatacallbacks_t *load_;
  qel::mutex lock_;
  std::condition_variable_any work_, room_;  // over a qel::unique_lock
  std::deque<std::pair<dns_message_t *, setlist>> queue_;
  bool busy_ = false, stop_ = false;
  qel_result_t result_ = QEL_R_SUCCESS;
  std::thread thread_;
};

}  // namespace

struct dns_xfrin_ctx {
  qel_mem_t *mctx = nullptr;
  dns_zone_t *zone = nullptr;  // internal reference
  qel_task_t *task = nullptr;
  qel_sockaddr_t master{};
  dns_tsigkey_t *key = nullptr;
  dns_dispatch_t *disp = nullptr;
  dns_dispentry_t *entry = nullptr;
  dns_messageid_t id = 0;
  qel_timer_t *timer = nullptr;
  qel_timermgr_t *timermgr = nullptr;
  dns_db_t *db = nullptr;  // the new database (AXFR), or the zone's (IXFR)
  dns_dbversion_t *ver = nullptr;  // IXFR: the version the sequences go into
  // AXFR: the records go in through the database's bulk load, the sets of
  // the messages as they were parsed, with no copy of their own.
  dns_rdatacallbacks_t load{};
  bool loading = false;
  std::unique_ptr<axfr_loader> loader;  // started with the first message's sets
  setlist sets;                         // the sets of the message in hand
  zone_samples samples;                 // owner names that split the checks
  unsigned int runindex = 0, runstart = 0, runadded = 0;  // records of the set in hand: seen, added
  // A raw zone file written from the same sets in the same order as they go
  // into the new database, so that loading it adds just those; put in place
  // once the checks pass.
  std::FILE *file = nullptr;
  std::string filetmp, filepath;  // the temporary, and the zone's file it is to replace
  qel_result_t fileresult = QEL_R_SUCCESS;
  dns_masterrawheader_t fileheader{};
  std::vector<unsigned char> filebuf;
  bool ixfr = false;  // asked for IXFR, and no AXFR-style answer seen yet
  enum { FIRST, SECOND, AXFR, DEL, ADD, END } state = FIRST;
  bool ended = false, uptodate = false, finished = false, lastsigned = false;
  std::uint32_t endserial = 0, ourserial = 0, curserial = 0, seqnew = 0;
  dns_difftuple_t *firstsoa = nullptr;  // kept until the answer's style is known
  std::vector<dns_diff_t *> seqs;       // IXFR: one applied difference sequence each
  std::string notclean;                 // why an IXFR did not apply
  unsigned int nmsgs = 0, nrecs = 0;
  unsigned long long nbytes = 0;
  qel_buffer_t *querytsig = nullptr;
  dst_context_t *tsigctx = nullptr;
  dns_xfrindone_t done = nullptr;
  qel_time_t start{};
  // The zone's hold, and one more while a cancel is on its way.
  std::atomic<unsigned int> refs{1};
  bool cancelposted = false;  // under the zone's lock
};

namespace {

void xlog(dns_xfrin_ctx_t *xfr, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void xlog(dns_xfrin_ctx_t *xfr, int level, const char *fmt, ...) {
  if (dns_lctx == nullptr || !qel_log_wouldlog(dns_lctx, level)) return;
  char msg[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  qel_log_write(dns_lctx, DNS_LOGCATEGORY_XFER_IN, DNS_LOGMODULE_XFER_IN, level, "%s", msg);
}

void names(dns_xfrin_ctx_t *xfr, char *zname, std::size_t zlen, char *mname, std::size_t mlen) {
  dns_zone_name(xfr->zone, zname, zlen);
  qel_sockaddr_format(&xfr->master, mname, (unsigned int)mlen);
}

qel_result_t commit_axfr(dns_xfrin_ctx_t *xfr);
qel_result_t commit_ixfr(dns_xfrin_ctx_t *xfr);
void file_drop(dns_xfrin_ctx_t *xfr);

// Ends the transfer once: the connection and the timer go, the new
// database is installed (success) or dropped, and the zone hears of it.
void finish(dns_xfrin_ctx_t *xfr, qel_result_t result, dns_dispatchevent_t **devp) {
  if (xfr->finished) {
    if (devp != nullptr && *devp != nullptr) qel_event_free(reinterpret_cast<qel_event_t **>(devp));
    return;
  }
  xfr->finished = true;
  if (xfr->entry != nullptr) dns_dispatch_removequery(&xfr->entry, devp);
  if (xfr->timer != nullptr) qel_timer_detach(&xfr->timer);
  if (xfr->disp != nullptr) dns_dispatch_detach(&xfr->disp);
  dns_zone_t *zone = xfr->zone;
  if (result == QEL_R_SUCCESS && !xfr->ended && !xfr->uptodate) result = QEL_R_UNEXPECTEDEND;
  if (result == QEL_R_SUCCESS && xfr->key != nullptr && !xfr->lastsigned) result = DNS_R_EXPECTEDTSIG;
  char zname[1056], mname[QEL_SOCKADDR_FORMATSIZE];
  names(xfr, zname, sizeof(zname), mname, sizeof(mname));
  if (result == DNS_R_BADIXFR) xlog(xfr, QEL_LOG_INFO, kNotApplied, xfr->notclean.c_str());
  if (result == QEL_R_SUCCESS && xfr->uptodate) {
    xlog(xfr, QEL_LOG_INFO, kUpToDate, zname, mname);
  } else if (result == QEL_R_SUCCESS && xfr->ixfr) {
    result = commit_ixfr(xfr);
  } else if (result == QEL_R_SUCCESS) {
    result = commit_axfr(xfr);
  }
  xfr->loader.reset();  // what a failed transfer had left to add goes unadded
  file_drop(xfr);
  if (xfr->ver != nullptr) dns_db_closeversion(xfr->db, &xfr->ver, false);
  if (result == QEL_R_SUCCESS) {
    qel_time_t now;
    qel_timermgr_now(xfr->timermgr, &now);
    std::uint64_t us = qel_time_microdiff(&now, &xfr->start);
    if (!xfr->uptodate)
      xlog(xfr, QEL_LOG_INFO, kEnded, zname, mname, xfr->nmsgs, xfr->nrecs, xfr->nbytes,
           (unsigned int)(us / 1000000), (unsigned int)(us / 1000 % 1000));
  } else if (result != DNS_R_BADIXFR) {
    xlog(xfr, QEL_LOG_ERROR, kFailed, zname, mname, dns_result_totext(result));
  }
  if (xfr->db != nullptr) dns_db_detach(&xfr->db);
  xfr->done(zone, result);
}

// AXFR: the new database checked, installed and written; the old journal
// no longer continues from that file.
// With ixfr-from-differences the difference from the old data goes to the
// journal instead, so that IXFR out keeps working.
// The file (a raw one written as the sets came, else written out now) is
// finished on a thread of its own while the checks run; the zone serves the
// new data once the checks pass, and the file replaces the old one by rename
// only after that, synced.
qel_result_t commit_axfr(dns_xfrin_ctx_t *xfr) {
  dns_zone_t *zone = xfr->zone;
  dns_db_t *db = xfr->db;
  qel_result_t r = xfr->loader != nullptr ? xfr->loader->drain() : QEL_R_SUCCESS;
  xfr->loader.reset();
  if (xfr->loading) {
    xfr->loading = false;
    if (r == QEL_R_SUCCESS) r = dns_db_endload(db, &xfr->load);
  }
  if (r != QEL_R_SUCCESS) return r;
  bool tofile;
  {
    qel::lock_guard g(zone->lock);
    tofile = zone->have_file;
  }
  // The file written from the stream is used when it is whole and still
  // what the zone would write (format and header unchanged); else the new
  // data is written out.
  if (xfr->file != nullptr) {
    dns_masterrawheader_t now;
    dns__zone_rawheader(zone, &now);
    bool same = tofile && xfr->fileresult == QEL_R_SUCCESS && now.flags == xfr->fileheader.flags &&
                now.sourceserial == xfr->fileheader.sourceserial;
    {
      qel::lock_guard g(zone->lock);
      same = same && zone->format == dns_masterformat_raw && zone->file == xfr->filepath;
    }
    if (!same) file_drop(xfr);
  }
  std::FILE *streamed = xfr->file;
  std::string tmp = xfr->filetmp;
  xfr->file = nullptr;
  qel_result_t written = QEL_R_SUCCESS;
  auto write = [zone, db, streamed, &tmp, &written] {
    written = streamed != nullptr ? dns__zone_closetemp(streamed, QEL_R_SUCCESS) : dns__zone_dumptemp(zone, db, &tmp);
  };
  std::thread writer;
  if (tofile) {
    try {
      writer = std::thread(write);
    } catch (const std::system_error &) {
      // No thread to spare: the file is finished after the checks.
    }
  }
  dns_db_t *old = nullptr;
  if (dns_zone_getdb(zone, &old) != QEL_R_SUCCESS) old = nullptr;
  {
    // With ixfr-from-differences, the difference is taken beside the checks too.
    zone_diffjob diff(zone, old, db, true);
    r = dns__zone_checkdb(zone, db, xfr->samples.splits(kCheckParts));
    if (r == QEL_R_SUCCESS) r = diff.commit();
  }
  if (old != nullptr) dns_db_detach(&old);
  if (r == QEL_R_SUCCESS) r = dns_zone_replacedb(zone, db, false);
  if (writer.joinable())
    writer.join();
  else if (tofile && (streamed != nullptr || r == QEL_R_SUCCESS))
    write();
  if (!tofile) return r;
  // Checks that failed leave the old file in place.
  written = dns__zone_dumpplace(zone, db, tmp, r == QEL_R_SUCCESS ? written : r);
  if (r == QEL_R_SUCCESS && written != QEL_R_SUCCESS) {
    dns_zone_markdirty(zone);  // served, still to be written
    r = written;
  }
  return r;
}

// IXFR: one journal transaction per sequence, durable before the version
// is committed, so that a crash leaves the old version and a journal that
// replays to the new one.
qel_result_t commit_ixfr(dns_xfrin_ctx_t *xfr) {
  dns_zone_t *zone = xfr->zone;
  std::string journal = dns__zone_journalpath(zone);
  qel_result_t r = QEL_R_SUCCESS;
  if (!journal.empty()) {
    dns_journal_t *j = nullptr;
    r = dns_journal_open(xfr->mctx, journal.c_str(), DNS_JOURNAL_CREATE, &j);
    for (dns_diff_t *d : xfr->seqs)
      if (r == QEL_R_SUCCESS) r = dns_journal_write_transaction(j, d);
    if (j != nullptr) dns_journal_destroy(&j);
  }
  if (r != QEL_R_SUCCESS) return r;
  dns_db_closeversion(xfr->db, &xfr->ver, true);
  {
    qel::lock_guard g(zone->lock);
    zone->serial = xfr->endserial;
    zone->have_serial = true;
  }
  dns_zone_markdirty(zone);
  return QEL_R_SUCCESS;
}

bool present(dns_xfrin_ctx_t *xfr, const dns_name_t *name, const dns_rdata_t *rdata) {
  bool found = false;
  dns_dbnode_t *node = nullptr;
  if (dns_db_findnode(xfr->db, name, false, &node) != QEL_R_SUCCESS) return false;
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  if (dns_db_findrdataset(xfr->db, node, xfr->ver, rdata->type, 0, 0, &set, nullptr) == QEL_R_SUCCESS) {
    for (qel_result_t r = dns_rdataset_first(&set); r == QEL_R_SUCCESS && !found; r = dns_rdataset_next(&set)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(&set, &rd);
      found = dns_rdata_compare(&rd, rdata) == 0;
    }
    dns_rdataset_disassociate(&set);
  }
  dns_db_detachnode(xfr->db, &node);
  return found;
}

// One change of an IXFR sequence, applied at once: a deletion of an absent
// record or an addition of a present one means the IXFR does not apply.
qel_result_t ixfr_change(dns_xfrin_ctx_t *xfr, dns_diffop_t op, const dns_name_t *name, dns_ttl_t ttl,
                         const dns_rdata_t *rdata) {
  if (op == DNS_DIFFOP_ADD) {
    // What an IXFR adds meets the zone's check-names policy, as an AXFR's data does.
    dns_rdata_t rd = *rdata;
    qel_result_t r = dns_zone_checknames(xfr->zone, name, &rd);
    if (r != QEL_R_SUCCESS) return r;
  }
  bool here = present(xfr, name, rdata);
  if (here != (op == DNS_DIFFOP_DEL)) {
    char text[DNS_NAME_FORMATSIZE];
    dns_name_format(name, text, sizeof(text));
    xfr->notclean = std::string(op == DNS_DIFFOP_DEL ? "deleting absent record at " : "adding present record at ") +
                    text;
    return DNS_R_BADIXFR;
  }
  dns_difftuple_t *t = nullptr, *copy = nullptr;
  qel_result_t r = dns_difftuple_create(xfr->mctx, op, name, ttl, rdata, &t);
  if (r == QEL_R_SUCCESS) r = dns_difftuple_copy(t, &copy);
  if (r != QEL_R_SUCCESS) {
    if (t != nullptr) dns_difftuple_free(&t);
    return r;
  }
  dns_diff_t one;
  dns_diff_init(xfr->mctx, &one);
  dns_diff_append(&one, &t);
  r = dns_diff_applysilently(&one, xfr->db, xfr->ver);
  dns_diff_clear(&one);
  dns_diff_append(xfr->seqs.back(), &copy);
  return r;
}

qel_result_t start_sequence(dns_xfrin_ctx_t *xfr, const dns_name_t *name, dns_ttl_t ttl, const dns_rdata_t *rdata,
                            std::uint32_t serial) {
  if (serial != xfr->curserial) {
    xfr->notclean = "sequence from serial " + std::to_string(serial) + ", ours is " + std::to_string(xfr->curserial);
    return DNS_R_BADIXFR;
  }
  try {
    auto *d = new dns_diff_t;
    dns_diff_init(xfr->mctx, d);
    xfr->seqs.push_back(d);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  xfr->state = dns_xfrin_ctx::DEL;
  return ixfr_change(xfr, DNS_DIFFOP_DEL, name, ttl, rdata);
}

// The raw file of the new data, when the zone keeps one.
void file_open(dns_xfrin_ctx_t *xfr) {
  dns_zone_t *zone = xfr->zone;
  {
    qel::lock_guard g(zone->lock);
    if (!zone->have_file || zone->format != dns_masterformat_raw) return;
    xfr->filepath = zone->file;
  }
  dns__zone_rawheader(zone, &xfr->fileheader);
  qel_result_t r = dns__zone_opentemp(zone, &xfr->filetmp, &xfr->file);
  if (r != QEL_R_SUCCESS) {
    xfr->fileresult = r;
    return;
  }
  try {
    xfr->filebuf.resize(64 * 1024);
  } catch (const std::bad_alloc &) {
    r = QEL_R_NOMEMORY;
  }
  qel_buffer_t b;
  qel_buffer_init(&b, xfr->filebuf.data(), (unsigned int)xfr->filebuf.size());
  if (r == QEL_R_SUCCESS) r = dns_master_rawheadertowire(&xfr->fileheader, &b);
  if (r == QEL_R_SUCCESS && std::fwrite(xfr->filebuf.data(), 1, qel_buffer_usedlength(&b), xfr->file) !=
                                qel_buffer_usedlength(&b))
    r = QEL_R_IOERROR;
  xfr->fileresult = r;
}

// One set, as it goes to the database (before the loader may read it).
void file_set(dns_xfrin_ctx_t *xfr, const dns_name_t *name, dns_rdataset_t *set) {
  if (xfr->file == nullptr || xfr->fileresult != QEL_R_SUCCESS) return;
  qel_result_t r;
  qel_buffer_t b;
  for (;;) {
    qel_buffer_init(&b, xfr->filebuf.data(), (unsigned int)xfr->filebuf.size());
    r = dns_master_rawrdataset(name, set, &b);
    if (r != QEL_R_NOSPACE || xfr->filebuf.size() >= (16u << 20)) break;
    try {
      xfr->filebuf.resize(xfr->filebuf.size() * 2);
    } catch (const std::bad_alloc &) {
      r = QEL_R_NOMEMORY;
      break;
    }
  }
  if (r == QEL_R_SUCCESS &&
      std::fwrite(xfr->filebuf.data(), 1, qel_buffer_usedlength(&b), xfr->file) != qel_buffer_usedlength(&b))
    r = QEL_R_IOERROR;
  xfr->fileresult = r;
}

// The file unused: it goes.
void file_drop(dns_xfrin_ctx_t *xfr) {
  if (xfr->file == nullptr) return;
  (void)dns__zone_closetemp(xfr->file, QEL_R_CANCELED);
  xfr->file = nullptr;
  (void)qel_file_remove(xfr->filetmp.c_str());
  xfr->filetmp.clear();
}

// AXFR: a new database of the zone's type, filled through its bulk load.
qel_result_t axfr_begin(dns_xfrin_ctx_t *xfr) {
  dns_zone_t *zone = xfr->zone;
  qel_result_t r = dns_db_create(xfr->mctx, "rbt", zone->origin, dns_dbtype_zone, zone->rdclass, 0, nullptr, &xfr->db);
  if (r != QEL_R_SUCCESS) return r;
  dns_rdatacallbacks_init(&xfr->load);
  r = dns_db_beginload(xfr->db, &xfr->load);
  xfr->loading = r == QEL_R_SUCCESS;
  if (xfr->loading) file_open(xfr);
  return r;
}

// One set of records into the new database.
qel_result_t axfr_addlist(dns_xfrin_ctx_t *xfr, const dns_name_t *name, dns_rdatalist_t *list) {
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  RUNTIME_CHECK(dns_rdatalist_tordataset(list, &set) == QEL_R_SUCCESS);
  file_set(xfr, name, &set);
  qel_result_t r = xfr->load.add(xfr->load.add_private, name, &set);
  dns_rdataset_disassociate(&set);
  return r;
}

// An AXFR-style answer to an IXFR request: a whole zone into a new database.
qel_result_t become_axfr(dns_xfrin_ctx_t *xfr) {
  INSIST(xfr->loader == nullptr);  // nothing added yet: the new database is this task's
  dns_db_closeversion(xfr->db, &xfr->ver, false);
  dns_db_detach(&xfr->db);
  xfr->ixfr = false;
  xfr->state = dns_xfrin_ctx::AXFR;
  qel_result_t r = axfr_begin(xfr);
  if (r != QEL_R_SUCCESS) return r;
  dns_difftuple_t *soa = xfr->firstsoa;
  dns_rdatalist_t list;
  dns_rdatalist_init(&list);
  list.rdclass = soa->rdata.rdclass;
  list.type = soa->rdata.type;
  list.ttl = soa->ttl;
  dns_rdatalist_append(&list, &soa->rdata);
  r = axfr_addlist(xfr, &soa->name, &list);
  dns_difftuple_free(&xfr->firstsoa);
  return r;
}

// A record of the set in hand is data of the new database; those of a set
// follow one another (only a SOA of the set can be the first or the last).
qel_result_t axfr_add(dns_xfrin_ctx_t *xfr, const dns_name_t *, dns_ttl_t, const dns_rdata_t *) {
  if (xfr->runadded++ == 0) xfr->runstart = xfr->runindex;
  return QEL_R_SUCCESS;
}

// Part of a message's set (SOA records around the closing one) added once
// the loader has added all before it.
qel_result_t axfr_addpart(dns_xfrin_ctx_t *xfr, const dns_name_t *name, dns_rdataset_t *set) {
  std::vector<dns_rdata_t> rds;
  dns_rdatalist_t list;
  dns_rdatalist_init(&list);
  list.rdclass = set->rdclass;
  list.type = set->type;
  list.covers = set->covers;
  list.ttl = set->ttl;
  try {
    unsigned int i = 0;
    for (qel_result_t r = dns_rdataset_first(set); r == QEL_R_SUCCESS; r = dns_rdataset_next(set), ++i) {
      if (i < xfr->runstart || i >= xfr->runstart + xfr->runadded) continue;
      rds.emplace_back();
      dns_rdata_init(&rds.back());
      dns_rdataset_current(set, &rds.back());
    }
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  for (dns_rdata_t &rd : rds) dns_rdatalist_append(&list, &rd);
  qel_result_t r = xfr->loader != nullptr ? xfr->loader->drain() : QEL_R_SUCCESS;
  if (r == QEL_R_SUCCESS) r = axfr_addlist(xfr, name, &list);
  return r;
}

// One record of the answer stream, in order.
qel_result_t record(dns_xfrin_ctx_t *xfr, const dns_name_t *name, dns_ttl_t ttl, const dns_rdata_t *rdata) {
  dns_zone_t *zone = xfr->zone;
  if (rdata->rdclass != zone->rdclass || !dns_name_issubdomain(name, zone->origin)) return DNS_R_NOTZONETOP;
  bool issoa = rdata->type == dns_rdatatype_soa && dns_name_equal(name, zone->origin);
  std::uint32_t serial = 0;
  if (issoa) {
    if (rdata->length < kSoaFixedLength) return DNS_R_FORMERR;
    serial = dns_soa_getserial(rdata);
  }
  xfr->nrecs++;
  switch (xfr->state) {
    case dns_xfrin_ctx::FIRST:
      if (!issoa) return DNS_R_FORMERR;
      xfr->endserial = serial;
      if (!xfr->ixfr) {
        xfr->state = dns_xfrin_ctx::AXFR;
        return axfr_add(xfr, name, ttl, rdata);
      }
      xfr->state = dns_xfrin_ctx::SECOND;
      return dns_difftuple_create(xfr->mctx, DNS_DIFFOP_ADD, name, ttl, rdata, &xfr->firstsoa);
    case dns_xfrin_ctx::SECOND:
      if (issoa) return start_sequence(xfr, name, ttl, rdata, serial);
      {
        qel_result_t r = become_axfr(xfr);
        if (r == QEL_R_SUCCESS) r = axfr_add(xfr, name, ttl, rdata);
        return r;
      }
    case dns_xfrin_ctx::AXFR:
      if (!issoa) return axfr_add(xfr, name, ttl, rdata);
      if (serial != xfr->endserial) return DNS_R_FORMERR;
      xfr->state = dns_xfrin_ctx::END;
      xfr->ended = true;
      return QEL_R_SUCCESS;
    case dns_xfrin_ctx::DEL:
      if (!issoa) return ixfr_change(xfr, DNS_DIFFOP_DEL, name, ttl, rdata);
      xfr->state = dns_xfrin_ctx::ADD;
      xfr->seqnew = serial;
      return ixfr_change(xfr, DNS_DIFFOP_ADD, name, ttl, rdata);
    case dns_xfrin_ctx::ADD:
      if (!issoa) return ixfr_change(xfr, DNS_DIFFOP_ADD, name, ttl, rdata);
      xfr->curserial = xfr->seqnew;
      if (xfr->seqnew == xfr->endserial && serial == xfr->endserial) {
        xfr->state = dns_xfrin_ctx::END;
        xfr->ended = true;
        return QEL_R_SUCCESS;
      }
      return start_sequence(xfr, name, ttl, rdata, serial);
    case dns_xfrin_ctx::END:
      return DNS_R_FORMERR;  // nothing may follow the closing SOA
  }
  return DNS_R_FORMERR;
}

// The records of one message, in order; an AXFR's go into the new database
// a set (a run of one owner and type in the message) at a time.
qel_result_t add_records(dns_xfrin_ctx_t *xfr, dns_message_t *msg) {
  for (qel_result_t r = dns_message_firstname(msg, DNS_SECTION_ANSWER); r == QEL_R_SUCCESS;
       r = dns_message_nextname(msg, DNS_SECTION_ANSWER)) {
    dns_name_t *name = nullptr;
    dns_message_currentname(msg, DNS_SECTION_ANSWER, &name);
    for (dns_rdataset_t *set = name->list.head; set != nullptr; set = set->link.next) {
      xfr->runindex = xfr->runadded = 0;
      for (qel_result_t ir = dns_rdataset_first(set); ir == QEL_R_SUCCESS; ir = dns_rdataset_next(set)) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(set, &rd);
        qel_result_t rr = record(xfr, name, set->ttl, &rd);
        if (rr != QEL_R_SUCCESS) return rr;
        xfr->runindex++;
      }
      if (xfr->runadded == 0) continue;
      if (xfr->runadded < xfr->runindex) {
        qel_result_t rr = axfr_addpart(xfr, name, set);
        if (rr != QEL_R_SUCCESS) return rr;
        continue;
      }
      try {
        xfr->sets.emplace_back(name, set);
      } catch (const std::bad_alloc &) {
        return QEL_R_NOMEMORY;
      }
      file_set(xfr, name, set);
      xfr->samples.add(name, set);
    }
  }
  // A lone SOA not above ours answers an IXFR: nothing to transfer.
  if (xfr->state == dns_xfrin_ctx::SECOND && xfr->nmsgs == 1 && !qel_serial_gt(xfr->endserial, xfr->ourserial))
    xfr->uptodate = true;
  return QEL_R_SUCCESS;
}

qel_result_t handle_message(dns_xfrin_ctx_t *xfr, dns_dispatchevent_t *dev) {
  qel_region_t region;
  qel_buffer_usedregion(&dev->buffer, &region);
  xfr->nbytes += region.length;
  dns_message_t *msg = nullptr;
  qel_result_t r = dns_message_create(xfr->mctx, DNS_MESSAGE_INTENTPARSE, &msg);
  if (r != QEL_R_SUCCESS) return r;
  if (xfr->key != nullptr) {
    r = dns_message_setquerytsig(msg, xfr->querytsig);
    if (r == QEL_R_SUCCESS) r = dns_message_settsigkey(msg, xfr->key);
    msg->tsigctx = xfr->tsigctx;
    xfr->tsigctx = nullptr;
    msg->tcp_continuation = xfr->nmsgs > 0;
  }
  qel_buffer_t b;
  qel_buffer_init(&b, region.base, region.length);
  qel_buffer_add(&b, region.length);
  if (r == QEL_R_SUCCESS) r = dns_message_parse(msg, &b, DNS_MESSAGEPARSE_PRESERVEORDER);
  if (r == QEL_R_SUCCESS && xfr->key != nullptr) {
    r = dns_tsig_verify(&b, msg, nullptr, nullptr);
    xfr->tsigctx = msg->tsigctx;
    msg->tsigctx = nullptr;
    xfr->lastsigned = msg->tsig != nullptr;
    if (r == QEL_R_SUCCESS && xfr->lastsigned) {
      qel_buffer_free(&xfr->querytsig);
      r = dns_message_getquerytsig(msg, xfr->mctx, &xfr->querytsig);
    }
  } else if (r == QEL_R_SUCCESS && dns_message_gettsig(msg, nullptr) != nullptr) {
    r = DNS_R_UNEXPECTEDTSIG;
  }
  if (r == QEL_R_SUCCESS) {
    if (msg->id != xfr->id || (msg->flags & DNS_MESSAGEFLAG_QR) == 0)
      r = DNS_R_UNEXPECTEDID;
    else if (msg->rcode != dns_rcode_noerror)
      r = msg->rcode < 16 ? QEL_RESULTCLASS_DNSRCODE + msg->rcode : DNS_R_FORMERR;
    else if (msg->counts[DNS_SECTION_QUESTION] > (xfr->nmsgs == 0 ? 1u : 0u))
      r = DNS_R_FORMERR;
  }
  xfr->nmsgs++;
  if (r == QEL_R_SUCCESS) r = add_records(xfr, msg);
  if (r == QEL_R_SUCCESS && !xfr->sets.empty()) {
    try {
      if (xfr->loader == nullptr) xfr->loader = std::make_unique<axfr_loader>(&xfr->load);
      r = xfr->loader->push(&msg, std::move(xfr->sets));
    } catch (const std::bad_alloc &) {
      r = QEL_R_NOMEMORY;
    }
  }
  xfr->sets.clear();
  if (msg != nullptr) dns_message_destroy(&msg);
  return r;
}

void recv_done(qel_task_t *, qel_event_t *event) {
  auto *dev = reinterpret_cast<dns_dispatchevent_t *>(event);
  auto *xfr = static_cast<dns_xfrin_ctx_t *>(event->ev_arg);
  if (xfr->finished) {
    qel_event_free(&event);
    return;
  }
  qel_result_t r = dev->result;
  if (r == QEL_R_EOF) r = QEL_R_UNEXPECTEDEND;  // the closing SOA never came
  if (r == QEL_R_SUCCESS) {
    bool exiting;
    {
      qel::lock_guard g(xfr->zone->lock);
      exiting = xfr->zone->exiting;
    }
    r = exiting ? QEL_R_CANCELED : handle_message(xfr, dev);
  }
  if (r != QEL_R_SUCCESS || xfr->ended || xfr->uptodate) {
    finish(xfr, r, &dev);
    return;
  }
  if (xfr->timer != nullptr) (void)qel_timer_touch(xfr->timer);
  dns_dispatch_waitnext(xfr->entry, &dev);
}

void unref(dns_xfrin_ctx_t *xfr);

// A shutdown's cancel, on the transfer's task like its other events.
void cancel_action(qel_task_t *, qel_event_t *event) {
  auto *xfr = static_cast<dns_xfrin_ctx_t *>(event->ev_arg);
  qel_event_free(&event);
  if (!xfr->finished) finish(xfr, QEL_R_CANCELED, nullptr);
  unref(xfr);
}

void timer_fired(qel_task_t *, qel_event_t *event) {
  auto *xfr = static_cast<dns_xfrin_ctx_t *>(event->ev_arg);
  qel_event_free(&event);
  finish(xfr, QEL_R_TIMEDOUT, nullptr);
}

qel_result_t send_request(dns_xfrin_ctx_t *xfr) {
  dns_zone_t *zone = xfr->zone;
  dns_message_t *msg = nullptr;
  qel_result_t r = dns_message_create(xfr->mctx, DNS_MESSAGE_INTENTRENDER, &msg);
  if (r != QEL_R_SUCCESS) return r;
  r = dns__zone_addorigin(zone, msg, DNS_SECTION_QUESTION, xfr->ixfr ? dns_rdatatype_ixfr : dns_rdatatype_axfr,
                          nullptr);
  // An IXFR request carries our SOA in the authority section.
  dns_rdataset_t soaset;
  dns_rdataset_init(&soaset);
  if (r == QEL_R_SUCCESS && xfr->ixfr) {
    dns_dbnode_t *node = nullptr;
    dns_dbversion_t *cur = nullptr;
    dns_db_currentversion(xfr->db, &cur);
    r = dns_db_findnode(xfr->db, zone->origin, false, &node);
    if (r == QEL_R_SUCCESS) {
      r = dns_db_findrdataset(xfr->db, node, cur, dns_rdatatype_soa, 0, 0, &soaset, nullptr);
      dns_db_detachnode(xfr->db, &node);
    }
    dns_db_closeversion(xfr->db, &cur, false);
    if (r == QEL_R_SUCCESS) r = dns__zone_addorigin(zone, msg, DNS_SECTION_AUTHORITY, dns_rdatatype_soa, &soaset);
  }
  msg->id = xfr->id;
  if (r == QEL_R_SUCCESS && xfr->key != nullptr) r = dns_message_settsigkey(msg, xfr->key);
  std::vector<unsigned char> space;
  try {
    space.resize(65535);
  } catch (const std::bad_alloc &) {
    r = QEL_R_NOMEMORY;
  }
  if (r == QEL_R_SUCCESS) {
    qel_buffer_t b;
    qel_buffer_init(&b, space.data(), (unsigned int)space.size());
    dns_compress_t cctx;
    r = dns_compress_init(&cctx, -1, xfr->mctx);
    if (r == QEL_R_SUCCESS) {
      r = dns_message_renderbegin(msg, &cctx, &b);
      for (dns_section_t s : {DNS_SECTION_QUESTION, DNS_SECTION_ANSWER, DNS_SECTION_AUTHORITY, DNS_SECTION_ADDITIONAL})
        if (r == QEL_R_SUCCESS) r = dns_message_rendersection(msg, s, 0);
      if (r == QEL_R_SUCCESS) r = dns_message_renderend(msg);
      dns_compress_invalidate(&cctx);
    }
    if (r == QEL_R_SUCCESS && xfr->key != nullptr) r = dns_message_getquerytsig(msg, xfr->mctx, &xfr->querytsig);
    if (r == QEL_R_SUCCESS) {
      qel_region_t region{space.data(), qel_buffer_usedlength(&b)};
      r = dns_dispatch_send(xfr->entry, &region);
    }
    dns_message_renderreset(msg);
  }
  dns_message_destroy(&msg);
  if (dns_rdataset_isassociated(&soaset)) dns_rdataset_disassociate(&soaset);
  return r;
}

void free_ctx(dns_xfrin_ctx_t *xfr) {
  xfr->loader.reset();
  file_drop(xfr);
  if (xfr->entry != nullptr) dns_dispatch_removequery(&xfr->entry, nullptr);
  if (xfr->timer != nullptr) qel_timer_detach(&xfr->timer);
  if (xfr->disp != nullptr) dns_dispatch_detach(&xfr->disp);
  if (xfr->ver != nullptr) dns_db_closeversion(xfr->db, &xfr->ver, false);
  if (xfr->db != nullptr) dns_db_detach(&xfr->db);
  if (xfr->firstsoa != nullptr) dns_difftuple_free(&xfr->firstsoa);
  for (dns_diff_t *d : xfr->seqs) {
    dns_diff_clear(d);
    delete d;
  }
  if (xfr->querytsig != nullptr) qel_buffer_free(&xfr->querytsig);
  if (xfr->tsigctx != nullptr) dst_context_destroy(&xfr->tsigctx);
  if (xfr->key != nullptr) dns_tsigkey_detach(&xfr->key);
  if (xfr->task != nullptr) qel_task_detach(&xfr->task);
  if (xfr->zone != nullptr) dns_zone_idetach(&xfr->zone);
  qel_mem_deleteanddetach(xfr);
}

void unref(dns_xfrin_ctx_t *xfr) {
  if (xfr->refs.fetch_sub(1) == 1) free_ctx(xfr);
}

}  // namespace

qel_result_t dns_xfrin_create(dns_zone_t *zone, dns_rdatatype_t xfrtype, const qel_sockaddr_t *master,
                              const qel_sockaddr_t *source,
                              dns_tsigkey_t *key, dns_dispatchmgr_t *dispatchmgr, qel_socketmgr_t *socketmgr,
                              qel_taskmgr_t *taskmgr, qel_timermgr_t *timermgr, qel_task_t *task,
                              dns_xfrindone_t done, dns_xfrin_ctx_t **xfrp) {
  REQUIRE(DNS_ZONE_VALID(zone) && master != nullptr && task != nullptr && done != nullptr);
  REQUIRE(xfrtype == dns_rdatatype_axfr || xfrtype == dns_rdatatype_ixfr);
  REQUIRE(xfrp != nullptr && *xfrp == nullptr);
  dns_xfrin_ctx_t *xfr = nullptr;
  try {
    xfr = qel_mem_new<dns_xfrin_ctx_t>(zone->mctx);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  if (xfr == nullptr) return QEL_R_NOMEMORY;
  qel_mem_attach(zone->mctx, &xfr->mctx);
  dns_zone_iattach(zone, &xfr->zone);
  qel_task_attach(task, &xfr->task);
  xfr->master = *master;
  if (key != nullptr) dns_tsigkey_attach(key, &xfr->key);
  xfr->done = done;
  xfr->timermgr = timermgr;
  qel_timermgr_now(timermgr, &xfr->start);

  if (source != nullptr && qel_sockaddr_isany(source) && qel_sockaddr_getport(source) == 0) source = nullptr;
  qel_result_t r = QEL_R_SUCCESS;
  xfr->ixfr = xfrtype == dns_rdatatype_ixfr;
  if (xfr->ixfr) {
    // Differences go into a new version of the zone's own database.
    r = dns_zone_getdb(zone, &xfr->db);
    if (r == QEL_R_SUCCESS) r = dns_zone_getserial2(zone, &xfr->ourserial);
    xfr->curserial = xfr->ourserial;
    if (r == QEL_R_SUCCESS) r = dns_db_newversion(xfr->db, &xfr->ver);
  } else {
    r = axfr_begin(xfr);
  }
  if (r == QEL_R_SUCCESS)
    r = dns_dispatch_gettcp(dispatchmgr, socketmgr, taskmgr, source, master, 65535, kReadAhead, 1,
                            DNS_DISPATCHATTR_TCP |
                                (qel_sockaddr_pf(master) == PF_INET6 ? DNS_DISPATCHATTR_IPV6 : DNS_DISPATCHATTR_IPV4),
                            &xfr->disp);
  if (r == QEL_R_SUCCESS) r = dns_dispatch_addquery(xfr->disp, master, task, recv_done, xfr, &xfr->id, &xfr->entry);
  if (r == QEL_R_SUCCESS) {
    // The whole transfer within max-transfer-time-in, each message within max-transfer-idle-in.
    qel_interval_t life, idle;
    qel_interval_set(&life, zone->maxxfrin, 0);
    qel_interval_set(&idle, zone->idlein, 0);
    qel_time_t expires;
    if (qel_time_add(&xfr->start, &life, &expires) != QEL_R_SUCCESS) qel_time_settoepoch(&expires);
    r = qel_timer_create(timermgr, qel_timertype_once, zone->maxxfrin != 0 ? &expires : nullptr,
                         zone->idlein != 0 ? &idle : nullptr, task, timer_fired, xfr, &xfr->timer);
  }
  if (r == QEL_R_SUCCESS) r = send_request(xfr);
  char zname[1056], mname[QEL_SOCKADDR_FORMATSIZE];
  names(xfr, zname, sizeof(zname), mname, sizeof(mname));
  if (r != QEL_R_SUCCESS) {
    xlog(xfr, QEL_LOG_ERROR, kFailed, zname, mname, dns_result_totext(r));
    free_ctx(xfr);
    return r;
  }
  xlog(xfr, QEL_LOG_INFO, kStarted, zname, mname, xfr->ixfr ? "IXFR" : "AXFR");
  *xfrp = xfr;
  return QEL_R_SUCCESS;
}

void dns_xfrin_detach(dns_xfrin_ctx_t **xfrp) {
  REQUIRE(xfrp != nullptr && *xfrp != nullptr);
  dns_xfrin_ctx_t *xfr = *xfrp;
  *xfrp = nullptr;
  unref(xfr);
}

void dns_xfrin_shutdown(dns_xfrin_ctx_t *xfr) {
  REQUIRE(xfr != nullptr);
  if (xfr->cancelposted) return;
  qel_event_t *ev =
      qel_event_allocate(xfr->mctx, xfr, DNS_EVENT_XFRINCANCEL, cancel_action, xfr, sizeof(qel_event_t));
  if (ev == nullptr) return;  // its timer still ends it
  xfr->cancelposted = true;
  xfr->refs++;
  qel_task_send(xfr->task, &ev);
}

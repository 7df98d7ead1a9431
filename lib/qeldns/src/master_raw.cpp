// Raw master files: a header, then records of one owner, type and class
// each, every field and record length-prefixed. Read in order from memory or
// from a file a block at a time; a large file's records are read and checked
// on a thread of their own while the caller's thread adds them.
#include <dns/callbacks.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdataslab.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <qel/thread_annotations.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "master_p.h"
#include "rdata/rdata_p.h"

// Raw files of at least this many bytes are read on a thread of their own
// (tests set it to read small files so).
std::size_t dns__master_rawpipedmin = 4 << 20;

namespace {

std::uint32_t get32(const unsigned char *q) {
  return ((std::uint32_t)q[0] << 24) | ((std::uint32_t)q[1] << 16) | ((std::uint32_t)q[2] << 8) | q[3];
}
unsigned int get16(const unsigned char *q) { return (unsigned int)((q[0] << 8) | q[1]); }

// A raw image read in order: from memory, or from a file a block at a time,
// so that a zone's raw file is never held whole.
class rawinput {
 public:
  rawinput(const unsigned char *p, std::size_t n) : mem_(p), n_(n) {}
  explicit rawinput(std::FILE *f) : f_(f) {}

  // The next `want` bytes, valid until the next call; null when fewer are
  // left (or reading failed).
  const unsigned char *peek(std::size_t want) {
    if (f_ == nullptr) return want <= n_ - off_ ? mem_ + off_ : nullptr;
    if (buf_.size() - off_ < want && !eof_) fill(want);
    return want <= buf_.size() - off_ ? buf_.data() + off_ : nullptr;
  }
  void skip(std::size_t n) { off_ += n; }
  bool at_end() { return peek(1) == nullptr; }
  bool failed() const { return failed_; }

 private:
  // Reads on until `want` bytes are in hand or the file ends; a length that
  // claims more than the file holds costs no more memory than the file.
  void fill(std::size_t want) {
    constexpr std::size_t kBlock = 1 << 20;
    buf_.erase(buf_.begin(), buf_.begin() + (std::ptrdiff_t)off_);
    off_ = 0;
    while (buf_.size() < want && !eof_) {
      std::size_t have = buf_.size();
      buf_.resize(have + kBlock);
      std::size_t got = std::fread(buf_.data() + have, 1, kBlock, f_);
      buf_.resize(have + got);
      if (got < kBlock) {
        eof_ = true;
        failed_ = std::ferror(f_) != 0;
      }
    }
  }

  const unsigned char *mem_ = nullptr;
  std::size_t n_ = 0;
  std::FILE *f_ = nullptr;
  std::vector<unsigned char> buf_;
  std::size_t off_ = 0;
  bool eof_ = false, failed_ = false;
};

// Where a raw file stops being read: a record that fails its checks, or the
// file cut short (or not read) where a record or its length should be.
struct rawstop {
  qel_result_t result = QEL_R_SUCCESS;
  const char *what = "";
  bool cut = false;      // fewer bytes than needed
  bool ioerror = false;  // and the file not read
};

// One record of a raw file that passed its checks.
struct rawrecord {
  const unsigned char *owner;  // wire form
  unsigned int ownerlen, ownerlabels;
  bool again;  // the owner of the record before, byte for byte
  dns_rdataclass_t rdclass;
  dns_rdatatype_t type, covers;
  dns_ttl_t ttl;
  std::uint32_t count;
  const unsigned char *data;  // the count's low half, then each record's length and bytes
  std::size_t datalen;        // from the records on
};

// The checks of a raw file's records, in order.
class rawcheck {
 public:
  rawcheck(const dns_name_t *top, dns_rdataclass_t zclass) : top_(top), zclass_(zclass) {}

  // The record of `total` bytes at q (its length included), or where to stop.
  bool check(const unsigned char *q, std::size_t total, rawrecord &rec, rawstop &stop) {
    auto bad = [&](qel_result_t r, const char *what) {
      stop = rawstop{r, what, false, false};
      return false;
    };
    const unsigned char *r = q + 4;
    std::size_t left = total - 4;
    unsigned int namelen = get16(r);
    if (namelen == 0 || namelen > DNS_NAME_MAXWIRE || left < 2 + namelen + 14)
      return bad(DNS_R_BADRAW, "bad owner length");
    // An owner's sets come in a row: the same bytes as the last owner's need
    // no checks again.
    rec.again = namelen == ownerlen_ && std::memcmp(r + 2, ownerwire_, namelen) == 0;
    if (!rec.again) {
      ownerlen_ = 0;
      if (dns_rd::wire_namelen(r + 2, namelen) != namelen) return bad(DNS_R_BADRAW, "bad owner name");
      if (!inzone(r + 2, namelen, ownerlabels_)) return bad(DNS_R_BADRAW, "owner outside the zone");
      std::memcpy(ownerwire_, r + 2, namelen);
      ownerlen_ = namelen;
    }
    const unsigned char *h = r + 2 + namelen;
    rec.owner = r + 2;
    rec.ownerlen = namelen;
    rec.ownerlabels = ownerlabels_;
    rec.rdclass = (dns_rdataclass_t)get16(h);
    rec.type = (dns_rdatatype_t)get16(h + 2);
    rec.covers = (dns_rdatatype_t)get16(h + 4);
    rec.ttl = get32(h + 6);
    rec.count = get32(h + 10);
    if (rec.rdclass != zclass_) return bad(DNS_R_BADCLASS, "record of another class");
    if ((dns_rdatatype_attributes(rec.type) & (DNS_RDATATYPEATTR_META | DNS_RDATATYPEATTR_QUESTIONONLY)) != 0)
      return bad(DNS_R_BADRAW, "meta type");
    std::size_t doff = 2 + namelen + 14;
    if (rec.count == 0 || rec.count > (left - doff) / 2) return bad(DNS_R_BADRAW, "bad record count");
    rec.data = h + 12;
    rec.datalen = left - doff;
    const bool sig = rec.type == dns_rdatatype_rrsig || rec.type == dns_rdatatype_sig;
    for (std::uint32_t i = 0; i < rec.count; i++) {
      if (left - doff < 2) return bad(DNS_R_BADRAW, "truncated data");
      unsigned int dl = get16(r + doff);
      doff += 2;
      if (left - doff < dl) return bad(DNS_R_BADRAW, "truncated data");
      qel_region_t reg = {const_cast<unsigned char *>(r + doff), dl};
      if (dns_rdata_validate(rec.rdclass, rec.type, &reg) != QEL_R_SUCCESS)
        return bad(DNS_R_BADRAW, "malformed record data");
      if (sig) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdata_fromregion(&rd, rec.rdclass, rec.type, &reg);
        if (dns_rdata_covers(&rd) != rec.covers) return bad(DNS_R_BADRAW, "covered type mismatch");
      }
      doff += dl;
    }
    if (doff != left) return bad(DNS_R_BADRAW, "record length mismatch");
    return true;
  }

  // The next record's bytes from `in`, or where to stop (stop.result stays
  // success at the end of the file); false either way at a stop.
  bool next(rawinput &in, const unsigned char *&q, std::size_t &total, rawstop &stop) {
    auto cut = [&](const char *what) {
      stop = rawstop{in.failed() ? QEL_R_IOERROR : DNS_R_BADRAW, what, true, in.failed()};
      return false;
    };
    if (in.at_end()) {
      if (in.failed()) return cut("");
      stop = rawstop{};
      return false;
    }
    if ((q = in.peek(4)) == nullptr) return cut("truncated record");
    total = get32(q);
    if (total < 4 + 2 + 1 + 14) {
      stop = rawstop{DNS_R_BADRAW, "bad record length", false, false};
      return false;
    }
    if ((q = in.peek(total)) == nullptr) return cut("bad record length");
    return true;
  }

 private:
  // Whether the valid wire name w of n bytes ends in the zone's name, label
  // for label (letters of either case alike), with its labels counted.
  bool inzone(const unsigned char *w, unsigned int n, unsigned int &labels) const {
    const unsigned int toplen = top_->length;
    bool in = false;
    labels = 0;
    for (unsigned int off = 0; off < n; off += w[off] + 1u) {
      ++labels;
      if (!in && n - off == toplen) {
        in = true;
        for (unsigned int i = 0; i < toplen && in; ++i) in = lower(w[off + i]) == lower(top_->ndata[i]);
      }
    }
    return in;
  }
  static unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? (unsigned char)(c + 32) : c; }

  const dns_name_t *top_;
  dns_rdataclass_t zclass_;
  unsigned char ownerwire_[DNS_NAME_MAXWIRE];
  unsigned int ownerlen_ = 0;  // of the last owner that passed its checks
  unsigned int ownerlabels_ = 0;
};

// Hands checked records on to the callbacks, in order.
class rawadder {
 public:
  rawadder(const std::string &name, dns_rdatacallbacks_t *cb) : name_(name), cb_(cb) { dns_rdataset_init(&set_); }

  // The result of a stop, its message given.
  qel_result_t stop(const rawstop &s) {
    if (s.ioerror) {
      if (cb_->error != nullptr) cb_->error(cb_, "%s: %s", name_.c_str(), dns_result_totext(QEL_R_IOERROR));
      return QEL_R_IOERROR;
    }
    return s.result == QEL_R_SUCCESS ? s.result : bad(s.result, s.what);
  }
  qel_result_t bad(qel_result_t r, const char *what) {
    if (cb_->error != nullptr) cb_->error(cb_, "%s: %s: %s", name_.c_str(), what, dns_result_totext(r));
    return r;
  }

  // Records in the order they were checked (each one's `again` says whether
  // the owner is the one added last).
  qel_result_t add(const rawrecord &rec) {
    if (!rec.again) {
      // A valid absolute name, its labels counted by the checks: no walk again.
      std::memcpy(ownerwire_, rec.owner, rec.ownerlen);
      dns_name_init(&owner_, nullptr);
      owner_.ndata = ownerwire_;
      owner_.length = rec.ownerlen;
      owner_.labels = rec.ownerlabels;
      owner_.attributes |= DNS_NAMEATTR_ABSOLUTE;
    }
    // One handle serves every set: it is left disassociated, as made.
    dns_rdataset_t &set = set_;
    dns_rdatalist_t list;
    if (rec.count <= 0xffff) {
      // Up to 65535 records, the set lies as a record slab from the low half
      // of its count on: it goes in place.
      dns_rdataslab_tordataset(rec.data, 0, rec.rdclass, rec.type, rec.covers, rec.ttl, &set);
    } else {
      // A larger one (which no database stores) goes as a list.
      rds_.assign(rec.count, dns_rdata_t DNS_RDATA_INIT);
      dns_rdatalist_init(&list);
      list.rdclass = rec.rdclass;
      list.type = rec.type;
      list.covers = rec.covers;
      list.ttl = rec.ttl;
      const unsigned char *p = rec.data + 2;
      for (dns_rdata_t &rd : rds_) {
        qel_region_t reg = {const_cast<unsigned char *>(p + 2), get16(p)};
        dns_rdata_fromregion(&rd, rec.rdclass, rec.type, &reg);
        dns_rdatalist_append(&list, &rd);
        p += 2 + reg.length;
      }
      (void)dns_rdatalist_tordataset(&list, &set);
    }
    qel_result_t ar = cb_->add != nullptr ? cb_->add(cb_->add_private, &owner_, &set) : QEL_R_SUCCESS;
    dns_rdataset_disassociate(&set);
    set.resign = 0;  // the one field a receiver might set that disassociating keeps
    if (ar != QEL_R_SUCCESS && ar != DNS_R_UNCHANGED) return bad(ar, "adding records");
    return QEL_R_SUCCESS;
  }

 private:
  const std::string &name_;
  dns_rdatacallbacks_t *cb_;
  unsigned char ownerwire_[DNS_NAME_MAXWIRE];
  dns_name_t owner_;
  std::vector<dns_rdata_t> rds_;
  dns_rdataset_t set_;
};

// The header; false with *result set at a stop.
bool read_header(rawinput &in, rawadder &add, dns_rdatacallbacks_t *cb, qel_result_t *result) {
  auto cut = [&](const char *what) {
    *result = add.stop(rawstop{in.failed() ? QEL_R_IOERROR : DNS_R_BADRAW, what, true, in.failed()});
    return false;
  };
  const unsigned char *p = in.peek(12);
  if (p == nullptr) return cut("truncated header");
  dns_masterrawheader_t header;
  dns_master_initrawheader(&header);
  header.format = get32(p);
  header.version = get32(p + 4);
  header.dumptime = get32(p + 8);
  if (header.format != dns_masterformat_raw) {
    *result = add.bad(DNS_R_BADRAW, "not a raw file");
    return false;
  }
  if (header.version == 1) {
    if ((p = in.peek(24)) == nullptr) return cut("truncated header");
    header.flags = get32(p + 12);
    header.sourceserial = get32(p + 16);
    header.lastxfrin = get32(p + 20);
    in.skip(24);
  } else if (header.version == 0) {
    header.flags = DNS_MASTERRAW_COMPAT;
    in.skip(12);
  } else {
    *result = add.bad(DNS_R_RAWVERSION, "unsupported version");
    return false;
  }
  if (cb->rawdata != nullptr) cb->rawdata(cb->zone, &header);
  return true;
}

// Records read and checked on one thread, added on another: batches of
// whole records copied out of the input, a few in flight.
class rawpipe {
 public:
  struct batch {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t cap = 0, used = 0;
    std::vector<rawrecord> recs;
    bool last = false;  // the stop follows
    rawstop stop;
  };

  rawpipe(rawinput &in, rawcheck &chk) : in_(in), chk_(chk) {}
  ~rawpipe() {
    {
      qel::lock_guard g(lock_);
      quit_ = true;
    }
    room_.notify_all();
    if (reader_.joinable()) reader_.join();
  }
  void start() {
    reader_ = std::thread([this] { read(); });
  }

  // A batch whose records are added, for the reader to fill again: its
  // memory faulted in and its list grown once, not for every batch.
  void giveback(std::unique_ptr<batch> b) {
    qel::lock_guard g(lock_);
    if (spare_.size() >= kInFlight) return;
    try {
      spare_.push_back(std::move(b));
    } catch (const std::bad_alloc &) {
      // freed instead
    }
  }

  // The next batch, in order (the last one has `last` set); what the reader
  // threw (out of memory) once the batches before it are taken.
  std::unique_ptr<batch> take() {
    qel::unique_lock g(lock_);
    while (ready_.empty() && failure_ == nullptr) filled_.wait(g);
    if (ready_.empty()) std::rethrow_exception(failure_);
    std::unique_ptr<batch> b = std::move(ready_.front());
    ready_.pop_front();
    const bool wake = ready_.size() == kResume;
    g.unlock();
    if (wake) room_.notify_one();
    return b;
  }

 private:
  // A reader with kInFlight batches ready waits until no more than kResume
  // are left: woken once for several batches, not for every one taken.
  static constexpr std::size_t kBatch = 256 << 10, kInFlight = 8, kResume = kInFlight / 2;

  void read() {
    std::unique_ptr<batch> b;
    std::exception_ptr thrown;
    try {
      b = fresh();
      const unsigned char *q;
      std::size_t total;
      while (chk_.next(in_, q, total, b->stop)) {
        if (b->used + total > b->cap && !b->recs.empty()) {
          if (!give(b)) return;
          b = fresh();
        }
        if (b->bytes == nullptr || b->cap < total) {  // new, or given back smaller than one large record
          b->cap = total > kBatch ? total : kBatch;
          b->bytes.reset(new unsigned char[b->cap]);
        }
        unsigned char *at = b->bytes.get() + b->used;
        std::memcpy(at, q, total);
        in_.skip(total);
        rawrecord rec;
        if (!chk_.check(at, total, rec, b->stop)) break;
        b->recs.push_back(rec);
        b->used += total;
      }
      b->last = true;
    } catch (...) {
      thrown = std::current_exception();  // out of memory: the records before it go first
    }
    if (b != nullptr && !give(b)) return;
    if (thrown != nullptr) {
      {
        qel::lock_guard g(lock_);
        failure_ = thrown;
      }
      filled_.notify_one();
    }
  }

  // An empty batch: one given back, or a new one.
  std::unique_ptr<batch> fresh() {
    std::unique_ptr<batch> b;
    {
      qel::lock_guard g(lock_);
      if (!spare_.empty()) {
        b = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (b == nullptr) return std::make_unique<batch>();
    b->used = 0;
    b->recs.clear();
    b->last = false;
    b->stop = rawstop{};
    return b;
  }

  // False when the adder has gone, or when the batch could not be queued
  // (then the adder learns that it is out of memory).
  bool give(std::unique_ptr<batch> &b) {
    qel::unique_lock g(lock_);
    if (ready_.size() >= kInFlight)
      while (!quit_ && ready_.size() > kResume) room_.wait(g);
    if (quit_) return false;
    try {
      ready_.push_back(std::move(b));
    } catch (const std::bad_alloc &) {
      failure_ = std::current_exception();
      g.unlock();
      filled_.notify_one();
      return false;
    }
    g.unlock();
    filled_.notify_one();
    return true;
  }

  rawinput &in_;
  rawcheck &chk_;
  qel::mutex lock_;
  std::condition_variable_any filled_, room_;
  std::deque<std::unique_ptr<batch>> ready_ QEL_GUARDED_BY(lock_);
  std::vector<std::unique_ptr<batch>> spare_ QEL_GUARDED_BY(lock_);
  bool quit_ QEL_GUARDED_BY(lock_) = false;
  std::exception_ptr failure_ QEL_GUARDED_BY(lock_);
  std::thread reader_;
};

// `size`: the file's, when it is read on a thread.
qel_result_t load_raw(rawinput &in, bool piped, std::size_t size, const std::string &name, const dns_name_t *top,
                      dns_rdataclass_t zclass, dns_rdatacallbacks_t *cb) {
  rawadder add(name, cb);
  qel_result_t r = QEL_R_SUCCESS;
  if (!read_header(in, add, cb, &r)) return r;
  rawcheck chk(top, zclass);
  if (piped) {
    rawpipe pipe(in, chk);
    try {
      pipe.start();
    } catch (const std::exception &) {
      piped = false;  // no thread: read here
    }
    // The receiver hears, before the first set, how many owners to make
    // room for: those of the first batch, in proportion to the file.
    bool first = cb->setshards != nullptr && cb->add != nullptr && cb->shard_private == cb->add_private;
    if (piped)
      for (;;) {
        std::unique_ptr<rawpipe::batch> b = pipe.take();
        if (first && b->used > 0) {
          std::size_t owners = 0;
          for (const rawrecord &rec : b->recs) owners += rec.again ? 0 : 1;
          (void)cb->setshards(cb->shard_private, 1, (owners * size + b->used - 1) / b->used);
        }
        first = false;
        // The reader's writes are in its own core's cache: each record is
        // asked for a few ahead, so that the move to this one overlaps.
        constexpr std::size_t kAhead = 8;
        const std::size_t n = b->recs.size();
        for (std::size_t i = 0; i < n; ++i) {
          if (i + kAhead < n) {
            const rawrecord &next = b->recs[i + kAhead];
            __builtin_prefetch(next.owner);
            __builtin_prefetch(next.data);
          }
          if ((r = add.add(b->recs[i])) != QEL_R_SUCCESS) return r;
        }
        if (b->last) return add.stop(b->stop);
        pipe.giveback(std::move(b));
      }
  }
  rawstop stop;
  const unsigned char *q;
  std::size_t total;
  rawrecord rec;
  while (chk.next(in, q, total, stop)) {
    if (!chk.check(q, total, rec, stop)) break;
    if ((r = add.add(rec)) != QEL_R_SUCCESS) return r;
    in.skip(total);
  }
  return add.stop(stop);
}

}  // namespace

qel_result_t dns__master_loadrawfile(std::FILE *f, const char *path, const dns_name_t *top, dns_rdataclass_t zclass,
                                     dns_rdatacallbacks_t *callbacks) {
  struct stat st;
  const bool large =
      fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && (std::size_t)st.st_size >= dns__master_rawpipedmin;
  rawinput in(f);
  return load_raw(in, large, large ? (std::size_t)st.st_size : 0, path, top, zclass, callbacks);
}

qel_result_t dns__master_loadrawimage(const unsigned char *data, std::size_t length, const char *name,
                                      const dns_name_t *top, dns_rdataclass_t zclass, dns_rdatacallbacks_t *callbacks) {
  rawinput in(data, length);
  return load_raw(in, false, 0, name, top, zclass, callbacks);
}

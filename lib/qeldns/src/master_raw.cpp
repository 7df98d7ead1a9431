// Raw master files: a header, then records of one owner, type and class
// each, every field and record length-prefixed. Read in order from memory or
// from a file a block at a time; a large file's records are read, checked and
// added on threads (see rawfanout).
#include <dns/callbacks.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdataslab.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <qel/assertions.h>
#include <qel/os.h>
#include <qel/thread_annotations.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "db/wname.h"
#include "master_p.h"
#include "onthreads.h"
#include "rdata/rdata_p.h"

// Raw files of at least this many bytes are read on threads (tests set it to
// read small files so), in chunks of about this many (tests read it to put
// records where chunks end).
std::size_t dns__master_rawpipedmin = 4 << 20;
extern const std::size_t dns__master_rawchunk = 256 << 10;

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
  // Up to n bytes into dst, what is held first: fewer only where the input
  // ends (or reading fails).
  std::size_t read(unsigned char *dst, std::size_t n) {
    const std::size_t held = std::min(n, (f_ == nullptr ? n_ : buf_.size()) - off_);
    std::memcpy(dst, (f_ == nullptr ? mem_ : buf_.data()) + off_, held);
    off_ += held;
    std::size_t got = held;
    if (got < n && f_ != nullptr && !eof_) {
      got += std::fread(dst + got, 1, n - got, f_);
      if (got < n) {
        eof_ = true;
        failed_ = std::ferror(f_) != 0;
      }
    }
    return got;
  }
  bool failed() const { return failed_; }

 private:
  // Reads on until `want` bytes are in hand or the file ends; a length that
  // claims more than the file holds costs no more memory than the file. The
  // first block is small: it holds the header, and a file read on threads
  // goes on straight into their chunks (a whole block first cost the load a
  // millisecond before any thread began).
  void fill(std::size_t want) {
    constexpr std::size_t kFirst = 4 << 10, kBlock = 1 << 20;
    buf_.erase(buf_.begin(), buf_.begin() + (std::ptrdiff_t)off_);
    off_ = 0;
    while (buf_.size() < want && !eof_) {
      const std::size_t have = buf_.size(), block = first_ ? kFirst : kBlock;
      first_ = false;
      buf_.resize(have + block);
      std::size_t got = std::fread(buf_.data() + have, 1, block, f_);
      buf_.resize(have + got);
      if (got < block) {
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
  bool first_ = true, eof_ = false, failed_ = false;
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
  bool again;  // the owner of the record before (in its chunk, when read on threads), byte for byte
  dns_rdataclass_t rdclass;
  dns_rdatatype_t type, covers;
  dns_ttl_t ttl;
  std::uint32_t count;
  const unsigned char *data;  // the count's low half, then each record's length and bytes
  std::size_t datalen;        // from the records on
};

// The fields of the record of `total` bytes at q (its length included) but
// for what the checks learn of its owner; its lengths are not checked here.
void rawfields(const unsigned char *q, std::size_t total, rawrecord &rec) {
  const unsigned char *r = q + 4;
  rec.ownerlen = get16(r);
  rec.owner = r + 2;
  const unsigned char *h = rec.owner + rec.ownerlen;
  rec.rdclass = (dns_rdataclass_t)get16(h);
  rec.type = (dns_rdatatype_t)get16(h + 2);
  rec.covers = (dns_rdatatype_t)get16(h + 4);
  rec.ttl = get32(h + 6);
  rec.count = get32(h + 10);
  rec.data = h + 12;
  rec.datalen = total - 4 - (2 + rec.ownerlen + 14);
}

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
    rawfields(q, total, rec);
    rec.ownerlabels = ownerlabels_;
    if (rec.rdclass != zclass_) return bad(DNS_R_BADCLASS, "record of another class");
    if ((dns_rdatatype_attributes(rec.type) & (DNS_RDATATYPEATTR_META | DNS_RDATATYPEATTR_QUESTIONONLY)) != 0)
      return bad(DNS_R_BADRAW, "meta type");
    std::size_t doff = 2 + namelen + 14;
    if (rec.count == 0 || rec.count > (left - doff) / 2) return bad(DNS_R_BADRAW, "bad record count");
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

  // The next owner checked in full, whatever came before.
  void forget() { ownerlen_ = 0; }

  // Whether checked owner b (of `bl` labels) comes at or after a (of `al`)
  // in canonical order. Both end in the zone's name, so what lies before it
  // decides; for an owner one label below the zone's (most are) that is one
  // label, compared here without the walks of a whole comparison.
  bool inorder(const unsigned char *a, unsigned int al, const unsigned char *b, unsigned int bl) const {
    if (al != top_->labels + 1 || bl != top_->labels + 1) return qeldb::wname_compare(a, b) <= 0;
    const unsigned int la = a[0], lb = b[0], m = std::min(la, lb);
    for (unsigned int i = 1; i <= m; ++i) {
      const unsigned char x = lower(a[i]), y = lower(b[i]);
      if (x != y) return x < y;
    }
    return la <= lb;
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
        // Mostly written as the zone's name is: one compare before the folded one.
        in = std::memcmp(w + off, top_->ndata, toplen) == 0 || samefolded(w + off, top_->ndata, toplen);
      }
    }
    return in;
  }
  static unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? (unsigned char)(c + 32) : c; }
  static bool samefolded(const unsigned char *a, const unsigned char *b, unsigned int n) {
    for (unsigned int i = 0; i < n; ++i)
      if (lower(a[i]) != lower(b[i])) return false;
    return true;
  }

  const dns_name_t *top_;
  dns_rdataclass_t zclass_;
  unsigned char ownerwire_[DNS_NAME_MAXWIRE];
  unsigned int ownerlen_ = 0;  // of the last owner that passed its checks
  unsigned int ownerlabels_ = 0;
};

// Hands checked records on to the callbacks, in order.
class rawadder {
 public:
  // With a shard, sets go to that shard's adding.
  rawadder(const std::string &name, dns_rdatacallbacks_t *cb, int shard = -1) : name_(name), cb_(cb), shard_(shard) {
    dns_rdataset_init(&set_);
  }

  // The owner of rec as a name over the wire form at w: a valid absolute
  // name, its labels counted by the checks, so no walk again.
  static void name(const rawrecord &rec, const unsigned char *w, dns_name_t *owner) {
    dns_name_init(owner, nullptr);
    owner->ndata = const_cast<unsigned char *>(w);
    owner->length = rec.ownerlen;
    owner->labels = rec.ownerlabels;
    owner->attributes |= DNS_NAMEATTR_ABSOLUTE;
  }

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
  // the owner is the one added last); the receiver's result, for bad() to
  // tell.
  qel_result_t add(const rawrecord &rec) {
    if (!rec.again) {
      std::memcpy(ownerwire_, rec.owner, rec.ownerlen);
      name(rec, ownerwire_, &owner_);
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
    qel_result_t ar = shard_ >= 0           ? cb_->addshard(cb_->shard_private, (unsigned)shard_, &owner_, &set)
                      : cb_->add != nullptr ? cb_->add(cb_->add_private, &owner_, &set)
                                            : QEL_R_SUCCESS;
    dns_rdataset_disassociate(&set);
    set.resign = 0;  // the one field a receiver might set that disassociating keeps
    return ar == DNS_R_UNCHANGED ? QEL_R_SUCCESS : ar;
  }

 private:
  const std::string &name_;
  dns_rdatacallbacks_t *cb_;
  int shard_;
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

// A large raw file on several threads: one reads it into chunks of whole
// records, a few check the chunks side by side, and the loading thread takes
// them in file order, adding their sets itself or, while the owners come in
// canonical order (as in every dump) and the receiver takes runs, handing
// them to the adders a chunk at a time: each chunk to the adder least
// behind, a chunk that goes on with the owner the one before ended with to
// that one's, so that no adder waits on the others and the receiver joins
// the runs without sorting. From a chunk found out of order on, the loading
// thread adds alone. What stops the load (a check, a failure to add) is the
// first in file order, with nothing after it added by the loading thread.
class rawfanout {
 public:
  // A checked record as its chunk keeps it: where it begins and what the
  // checks learned of its owner. Its adder reads the rest from its bytes
  // again (lines it reads for the owner and data anyway) rather than a
  // record the checker wrote out on its core.
  struct entry {
    std::size_t off;
    std::uint16_t ownerlabels;
    bool again;
  };
  struct chunk {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t cap = 0, used = 0;
    std::vector<entry> recs;  // in order
    rawrecord at(std::size_t i) const {
      const unsigned char *q = bytes.get() + recs[i].off;
      rawrecord rec;
      rawfields(q, get32(q), rec);
      rec.ownerlabels = recs[i].ownerlabels;
      rec.again = recs[i].again;
      return rec;
    }
    // Its bytes asked for ahead of its adding: the owner and type, and the
    // line after (mostly the data).
    void ahead(std::size_t i) const {
      const unsigned char *q = bytes.get() + recs[i].off;
      __builtin_prefetch(q);
      __builtin_prefetch(q + 64);
    }
    bool last = false;  // the stop follows its records
    rawstop stop;
    bool checked = false;       // under the lock
    std::exception_ptr thrown;  // out of memory while checking
    // Checked for runs: whether its owners come in canonical order (each
    // at or after the one before).
    bool ordered = true;
    // With an adder: whether it begins run `seq` (else it goes on with the
    // run before on its adder), whether it is added yet, and how its adding
    // failed.
    bool runstart = false;
    std::size_t seq = 0;
    std::atomic<bool> added{true};
    qel_result_t failed = QEL_R_SUCCESS;
  };

  rawfanout(rawinput &in, const std::string &name, const dns_name_t *top, dns_rdataclass_t zclass,
            dns_rdatacallbacks_t *cb)
      : in_(in), name_(name), top_(top), zclass_(zclass), cb_(cb),
        runs_(cb->addshard != nullptr && cb->shardrun != nullptr && cb->joinruns != nullptr) {}
  ~rawfanout() {
    {
      qel::lock_guard g(lock_);
      quit_ = true;
    }
    room_.notify_all();
    work_.notify_all();
    for (auto &a : adders_) {
      {
        qel::lock_guard g(a->lock);
        a->quit = true;
      }
      a->go.notify_one();
    }
    for (dns__thread &t : threads_) t.join();
  }

  // The reader and up to `checkers` checkers started; false with no thread
  // for the reader (the caller reads alone). Without a checker the loading
  // thread checks each chunk as it takes it.
  bool start(unsigned checkers) {
    for (unsigned i = 0; i < checkers; ++i) {
      try {
        threads_.emplace_back([this] { check(); });
        ++checkers_;
      } catch (const std::system_error &) {
        break;
      }
    }
    try {
      threads_.emplace_back([this] { cut(); });
    } catch (const std::system_error &) {
      return false;
    }
    return true;
  }

  // The load, chunk by chunk in file order, up to its stop. The receiver
  // hears, before the first set, how many owners to make room for (those
  // of the first chunk, in proportion to the file) and, when it takes runs,
  // among how many adders to share them (`want`).
  qel_result_t run(rawadder &add, std::size_t size, unsigned want) {
    bool first = cb_->setshards != nullptr && cb_->add != nullptr && cb_->shard_private == cb_->add_private;
    if (!runs_) want = 1;
    for (;;) {
      std::unique_ptr<chunk> c = take();
      if (first && c->used > 0) {
        std::size_t owners = 0;
        for (const entry &e : c->recs) owners += e.again ? 0 : 1;
        const unsigned n = cb_->setshards(cb_->shard_private, want, (owners * size + c->used - 1) / c->used, size);
        if (n > 1) (void)shard(n);
      }
      first = false;
      qel_result_t r;
      if (adding_ > 0 && !inorder(*c)) {
        // Out of order: what is out is added, and the rest here.
        if (passon(add, true, r)) return r;
        cb_->joinruns(cb_->shard_private);
        adding_ = 0;
      }
      if (adding_ > 0) {
        handrun(*c);
        flight_.push_back(std::move(c));
        if (passon(add, false, r)) return r;
        continue;
      }
      // The checker's writes are in its own core's cache: each record is
      // asked for a few ahead, so that the move to this one overlaps.
      const std::size_t n = c->recs.size();
      for (std::size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) c->ahead(i + kAhead);
        r = add.add(c->at(i));
        if (r != QEL_R_SUCCESS) return add.bad(r, "adding records");
      }
      if (c->last) return add.stop(c->stop);
      giveback(std::move(c));
    }
  }

 private:
  // Chunks done with passed on in file order, the oldest waited for when
  // too many are out (or once the last is, or with `all`); true when the
  // load ends there, with its result.
  bool passon(rawadder &add, bool all, qel_result_t &r) {
    while (!flight_.empty() &&
           (all || added(*flight_.front()) || flight_.size() > kAdding || flight_.back()->last)) {
      wait(*flight_.front());
      std::unique_ptr<chunk> d = std::move(flight_.front());
      flight_.pop_front();
      if (d->failed != QEL_R_SUCCESS) {
        r = add.bad(d->failed, "adding records");
        return true;
      }
      if (d->last) {
        r = add.stop(d->stop);
        return true;
      }
      giveback(std::move(d));
    }
    return false;
  }

  // Whether c, checked in order, follows the chunks before it in order;
  // then whether it goes on with the owner the last of them ended with.
  bool inorder(const chunk &c) {
    if (!c.ordered) return false;
    if (c.recs.empty()) return true;
    const unsigned char *firstowner = c.at(0).owner;
    const int order = lastlen_ > 0 ? qeldb::wname_compare(lastowner_, firstowner) : -1;
    if (order > 0) return false;
    goeson_ = order == 0;
    const rawrecord last = c.at(c.recs.size() - 1);
    std::memcpy(lastowner_, last.owner, last.ownerlen);
    lastlen_ = last.ownerlen;
    return true;
  }

  // c to one adder: the one its first owner's run is with, or the first
  // run's to the adder least behind (the loading thread itself when all of
  // the others are behind by two or more).
  void handrun(chunk &c) {
    const unsigned n = adding_;
    c.added.store(true, std::memory_order_relaxed);
    c.failed = QEL_R_SUCCESS;
    if (c.recs.empty()) return;
    c.runstart = !goeson_;
    if (c.runstart) {
      c.seq = nextrun_++;
      unsigned best = 1;
      for (unsigned i = 2; i < n; ++i)
        if (adders_[i]->pending.load(std::memory_order_relaxed) <
            adders_[best]->pending.load(std::memory_order_relaxed))
          best = i;
      runadder_ = adders_[best]->pending.load(std::memory_order_relaxed) >= kBehind ? 0 : best;
    }
    adder &a = *adders_[runadder_];
    if (runadder_ == 0) {
      addchunk(a, c);
      return;
    }
    c.added.store(false, std::memory_order_relaxed);
    a.pending.fetch_add(1, std::memory_order_relaxed);
    bool idle;
    {
      qel::lock_guard g(a.lock);
      idle = a.queue.empty();
      a.queue.push_back(&c);
    }
    if (idle) a.go.notify_one();
  }

  // An adder per shard from here on, each on a thread of its own but the
  // first, the loading thread's; false without them all (the loading thread
  // adds then, through `add`).
  bool shard(unsigned n) {
    try {
      for (unsigned i = 0; i < n; ++i) adders_.push_back(std::make_unique<adder>(name_, cb_, i));
      for (unsigned i = 1; i < n; ++i) threads_.emplace_back([this, i] { serve(*adders_[i]); });
    } catch (const std::system_error &) {
      for (auto &a : adders_) {
        qel::lock_guard g(a->lock);
        a->quit = true;
        a->go.notify_one();
      }
      return false;  // (those started end with the rest)
    }
    adding_ = n;
    return true;
  }

  // The next chunk in file order, checked; what a thread of the load threw
  // (out of memory) once the chunks before it are taken.
  std::unique_ptr<chunk> take() {
    qel::unique_lock g(lock_);
    for (;;) {
      if (!order_.empty() && (order_.front()->checked || checkers_ == 0)) break;
      if (order_.empty() && failure_ != nullptr) std::rethrow_exception(failure_);
      ready_.wait(g);
    }
    std::unique_ptr<chunk> c = std::move(order_.front());
    order_.pop_front();
    if (checkers_ == 0) {
      tocheck_.pop_front();  // the same chunk: checked here
      g.unlock();
      rawcheck chk(top_, zclass_);
      checkone(*c, chk);
    } else {
      g.unlock();
    }
    if (c->thrown != nullptr) std::rethrow_exception(c->thrown);
    return c;
  }

  bool added(const chunk &c) const { return c.added.load(std::memory_order_acquire); }
  void wait(const chunk &c) {
    if (added(c)) return;
    qel::unique_lock g(lock_);
    while (!added(c)) ready_.wait(g);
  }

  // A chunk whose sets are added, for the reader to fill again: its memory
  // faulted in and its lists grown once, not for every chunk.
  void giveback(std::unique_ptr<chunk> c) {
    {
      qel::lock_guard g(lock_);
      --outstanding_;
      try {
        spare_.push_back(std::move(c));
      } catch (const std::bad_alloc &) {
        // freed instead
      }
    }
    room_.notify_one();
  }

  // Chunks cut and not given back: the reader waits at this many. The
  // loading thread keeps at most half of them with the adders, so that
  // the reader always has room while it waits for one to be checked.
  static constexpr std::size_t kInFlight = 16, kAdding = kInFlight / 2;
  // Owners named to the receiver this many records ahead of their sets.
  static constexpr std::size_t kAhead = 8;
  // In runs: chunks an adder may have waiting before the loading thread
  // adds a new run itself.
  static constexpr unsigned kBehind = 2;

  struct adder {
    adder(const std::string &name, dns_rdatacallbacks_t *cb, unsigned i) : add(name, cb, (int)i), index(i) {}
    rawadder add;
    unsigned index;
    qel::mutex lock;
    std::condition_variable_any go;
    std::deque<chunk *> queue QEL_GUARDED_BY(lock);
    bool quit QEL_GUARDED_BY(lock) = false;
    bool stopped = false;  // its adding failed: it adds nothing more
    std::atomic<unsigned> pending{0};  // chunks handed to it and not yet added
  };

  // The reader: the input read into chunks, each cut after its last whole
  // record (what follows begins the next), up to where the file ends or is
  // cut, with the stops of reading record by record. A chunk that has more
  // than one owner ends before its last owner's records instead, so that the
  // next chunk begins a run of its own: one that went on with an owner would
  // have to go to the same adder as the chunk before, however far behind.
  void cut() {
    try {
      std::vector<unsigned char> carry;  // the start of what the chunk before did not take
      std::vector<std::size_t> starts;   // of the chunk's whole records
      bool ended = false;                // the input read to its end
      for (;;) {
        std::unique_ptr<chunk> c = fresh();
        if (c == nullptr) return;  // the load has ended
        std::size_t have = 0;
        // Room for `room` bytes (what it holds kept), read into up to there.
        auto fill = [&](std::size_t room) {
          if (c->cap < room) {
            std::unique_ptr<unsigned char[]> b(new unsigned char[room]);
            if (have > 0) std::memcpy(b.get(), c->bytes.get(), have);
            c->bytes = std::move(b);
            c->cap = room;
          }
          if (have == 0 && !carry.empty()) {
            std::memcpy(c->bytes.get(), carry.data(), carry.size());
            have = carry.size();
          }
          if (!ended) {
            const std::size_t want = c->cap - have;
            const std::size_t got = in_.read(c->bytes.get() + have, want);
            ended = got < want;
            have += got;
          }
        };
        auto cutshort = [&](const char *what) {
          c->stop = rawstop{in_.failed() ? QEL_R_IOERROR : DNS_R_BADRAW, what, true, in_.failed()};
        };
        fill(std::max(dns__master_rawchunk, carry.size()));
        std::size_t off = 0;
        starts.clear();
        for (;;) {
          const std::size_t left = have - off;
          if (left < 4) {
            if (!ended) break;  // its length begins the next chunk
            if (left > 0)
              cutshort("truncated record");
            else if (in_.failed())
              cutshort("");
            c->last = true;
            break;
          }
          const std::size_t total = get32(c->bytes.get() + off);
          if (total < 4 + 2 + 1 + 14) {
            c->stop = rawstop{DNS_R_BADRAW, "bad record length", false, false};
            c->last = true;
            break;
          }
          if (total > left) {
            if (ended) {
              cutshort("bad record length");
              c->last = true;
              break;
            }
            if (off > 0) break;  // it begins the next chunk
            // A record larger than the chunk: room made as it is read, so
            // that a length past the file's end costs no more than the file.
            fill(std::min(total, 2 * c->cap));
            continue;
          }
          starts.push_back(off);
          off += total;
        }
        if (!c->last) off = lastowner(c->bytes.get(), starts, off);
        c->used = off;
        if (!c->last) carry.assign(c->bytes.get() + off, c->bytes.get() + have);
        const bool last = c->last;
        {
          qel::lock_guard g(lock_);
          tocheck_.push_back(c.get());
          order_.push_back(std::move(c));
        }
        work_.notify_one();
        if (checkers_ == 0) ready_.notify_one();
        if (last) return;
      }
    } catch (...) {
      {
        qel::lock_guard g(lock_);
        failure_ = std::current_exception();  // the chunks before it go first
      }
      ready_.notify_one();
    }
  }

  // Where the records of the last owner begin, of the whole records
  // beginning at `starts` in b and ending at `end`: end where they are all
  // one owner's. Owners are compared byte for byte, as the checks tell an
  // owner's sets in a row (one written in other letters begins a run that
  // goes on); a length past its record, which the checks refuse, is no owner.
  static std::size_t lastowner(const unsigned char *b, const std::vector<std::size_t> &starts, std::size_t end) {
    if (starts.size() < 2) return end;
    std::size_t i = starts.size() - 1;
    for (std::size_t next = end; i > 0; next = starts[i--]) {
      const std::size_t x = starts[i - 1], y = starts[i];
      const unsigned int n = get16(b + x + 4);
      if (n != get16(b + y + 4) || 6 + n > y - x || 6 + n > next - y || std::memcmp(b + x + 6, b + y + 6, n) != 0)
        break;
    }
    return i > 0 ? starts[i] : end;
  }

  // An empty chunk: one given back, or a new one; null once the load ends.
  std::unique_ptr<chunk> fresh() {
    std::unique_ptr<chunk> c;
    {
      qel::unique_lock g(lock_);
      while (!quit_ && outstanding_ >= kInFlight) room_.wait(g);
      if (quit_) return nullptr;
      ++outstanding_;
      if (!spare_.empty()) {
        c = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (c == nullptr) {
      try {
        return std::make_unique<chunk>();
      } catch (...) {
        qel::lock_guard g(lock_);
        --outstanding_;
        throw;
      }
    }
    c->used = 0;
    c->recs.clear();
    c->last = false;
    c->stop = rawstop{};
    c->checked = false;
    c->thrown = nullptr;
    return c;
  }

  // A checker: chunks checked as they come, several at once.
  void check() {
    rawcheck chk(top_, zclass_);
    for (;;) {
      chunk *c;
      {
        qel::unique_lock g(lock_);
        while (!quit_ && tocheck_.empty()) work_.wait(g);
        if (quit_) return;
        c = tocheck_.front();
        tocheck_.pop_front();
      }
      checkone(*c, chk);
      {
        qel::lock_guard g(lock_);
        c->checked = true;
      }
      ready_.notify_one();
    }
  }

  // The chunk's records checked, up to the first that fails (which ends the
  // chunk and the load).
  void checkone(chunk &c, rawcheck &chk) {
    try {
      chk.forget();  // the first owner is checked in full
      const unsigned char *p = c.bytes.get();
      const unsigned char *prev = nullptr;  // the last owner, for runs
      unsigned int prevlabels = 0;
      c.ordered = true;
      for (std::size_t off = 0; off < c.used;) {
        const std::size_t total = get32(p + off);
        rawrecord rec;
        rawstop stop;
        if (!chk.check(p + off, total, rec, stop)) {
          c.stop = stop;
          c.last = true;
          break;
        }
        if (runs_ && !rec.again) {
          if (prev != nullptr && c.ordered && !chk.inorder(prev, prevlabels, rec.owner, rec.ownerlabels))
            c.ordered = false;
          prev = rec.owner;
          prevlabels = rec.ownerlabels;
        }
        c.recs.push_back(entry{off, (std::uint16_t)rec.ownerlabels, rec.again});
        off += total;
      }
    } catch (...) {
      c.thrown = std::current_exception();
    }
  }

  // An adder: the chunks handed to it, in order.
  void serve(adder &a) {
    for (;;) {
      chunk *c;
      {
        qel::unique_lock g(a.lock);
        while (!a.quit && a.queue.empty()) a.go.wait(g);
        if (a.quit) return;
        c = a.queue.front();
        a.queue.pop_front();
      }
      addchunk(a, *c);
      {
        // Under the lock the loading thread waits with, so that it cannot miss this.
        qel::lock_guard g(lock_);
        c->added.store(true, std::memory_order_release);
      }
      ready_.notify_one();
    }
  }

  // The whole chunk, its run begun first if it begins one.
  void addchunk(adder &a, chunk &c) {
    if (!a.stopped) {
      if (c.runstart) cb_->shardrun(cb_->shard_private, a.index, c.seq);
      addmine(a, c);
    }
    if (a.index > 0) a.pending.fetch_sub(1, std::memory_order_relaxed);
  }

  void addmine(adder &a, chunk &c) {
    const std::size_t n = c.recs.size();
    for (std::size_t k = 0; k < std::min(kAhead, n); ++k) c.ahead(k);
    for (std::size_t k = 0; k < n; ++k) {
      if (k + kAhead < n) c.ahead(k + kAhead);
      qel_result_t r;
      try {
        r = a.add.add(c.at(k));
      } catch (const std::bad_alloc &) {
        r = QEL_R_NOMEMORY;
      }
      if (r != QEL_R_SUCCESS) {
        c.failed = r;
        a.stopped = true;
        return;
      }
    }
  }

  rawinput &in_;
  const std::string &name_;
  const dns_name_t *top_;
  dns_rdataclass_t zclass_;
  dns_rdatacallbacks_t *cb_;
  qel::mutex lock_;
  // room_: the reader's wait; work_: the checkers'; ready_: the loading
  // thread's (a chunk checked, or added).
  std::condition_variable_any room_, work_, ready_;
  std::deque<std::unique_ptr<chunk>> order_ QEL_GUARDED_BY(lock_);  // cut, not yet taken
  std::deque<chunk *> tocheck_ QEL_GUARDED_BY(lock_);
  std::vector<std::unique_ptr<chunk>> spare_ QEL_GUARDED_BY(lock_);
  std::size_t outstanding_ QEL_GUARDED_BY(lock_) = 0;
  bool quit_ QEL_GUARDED_BY(lock_) = false;
  std::exception_ptr failure_ QEL_GUARDED_BY(lock_);
  unsigned checkers_ = 0;  // counted before the reader starts
  unsigned adding_ = 0;    // the adders serving (the loading thread's)
  const bool runs_;        // the receiver takes runs
  // The last owner handed on, whether the chunk taken goes on with it, the
  // next run and the adder of the last.
  unsigned char lastowner_[DNS_NAME_MAXWIRE];
  unsigned lastlen_ = 0;
  bool goeson_ = false;
  std::size_t nextrun_ = 0;
  unsigned runadder_ = 0;
  std::vector<std::unique_ptr<adder>> adders_;
  std::deque<std::unique_ptr<chunk>> flight_;  // with the adders, in file order
  // Last: joined before any chunk or adder goes.
  std::vector<dns__thread> threads_;
};

// `size`: the file's, when it is read on a thread.
qel_result_t load_raw(rawinput &in, bool piped, std::size_t size, const std::string &name, const dns_name_t *top,
                      dns_rdataclass_t zclass, dns_rdatacallbacks_t *cb) {
  rawadder add(name, cb);
  qel_result_t r = QEL_R_SUCCESS;
  if (!read_header(in, add, cb, &r)) return r;
  if (piped) {
    // Up to three checkers and six adders (the loading thread one of them):
    // adding is the slowest stage, and more adders than six cost CPU
    // without saving time.
    const unsigned cores = std::max(1u, qel_os_ncpus() / 2);
    rawfanout fan(in, name, top, zclass, cb);
    if (fan.start(std::min(3u, cores))) return fan.run(add, size, std::min(6u, cores));
    // no thread for the reader: read here
  }
  rawcheck chk(top, zclass);
  rawstop stop;
  const unsigned char *q;
  std::size_t total;
  rawrecord rec;
  while (chk.next(in, q, total, stop)) {
    if (!chk.check(q, total, rec, stop)) break;
    if ((r = add.add(rec)) != QEL_R_SUCCESS) return add.bad(r, "adding records");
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

// Master-file loading: text (our tokenizer over the file in memory) and raw.
// Records of one owner are gathered and handed to the callbacks as sets.
#include <dns/callbacks.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dns/ttl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <qel/list.h>
#include <qel/os.h>
#include <qel/thread_annotations.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "hugepage_p.h"
#include "master_p.h"
#include "onthreads.h"
#include "rdata/rdata_p.h"
#include "rdata/textlex.h"

namespace dns_rd {
unsigned int wire_namelen(const unsigned char *p, unsigned int n);
}

// Text loads of at least this many bytes parse on threads of their own
// (tests set it to stage small files), in chunks of about this many bytes
// (tests make them small).
std::size_t dns__master_stagedmin = 1 << 20;
std::size_t dns__master_chunkmin = 128 << 10;
// A large file is read in pieces of at least this many bytes on up to four
// threads, so that the copies and the faults on the new room run side by
// side (tests make them small).
std::size_t dns__master_readpiece = 4 << 20;

namespace {

using dns_rd::lexer;
using dns_rd::tok;
using dns_rd::token;

qel_result_t open_file(const char *path, std::FILE **fp) {
  *fp = std::fopen(path, "rb");
  if (*fp == nullptr) return errno == ENOENT ? QEL_R_FILENOTFOUND : QEL_R_NOPERM;
  // A directory opens, and its first read would fail as an I/O error.
  struct stat st;
  if (fstat(fileno(*fp), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(*fp);
    *fp = nullptr;
    return QEL_R_NOTFILE;
  }
  return QEL_R_SUCCESS;
}

// A file's bytes, in room that the read fills without clearing it first.
// A large file's room (8 MiB or more) is asked for in huge pages, where the
// system gives them on request: the read faults it in, and freeing it on
// the loading thread's way to the end of the load gives it back, 2 MiB at a
// time instead of 4 KiB.
struct filefree {
  void operator()(char *p) const { std::free(p); }
};
using filebytes = std::unique_ptr<char[], filefree>;
filebytes fileroom(std::size_t size) {
  using dns_hugepage::kSize;
  size = std::max<std::size_t>(size, 1);
  if (size < 4 * kSize) return filebytes(static_cast<char *>(std::malloc(size)));
  const std::size_t round = (size + kSize - 1) & ~(kSize - 1);
  char *p = static_cast<char *>(std::aligned_alloc(kSize, round));
  if (p != nullptr) dns_hugepage::advise(p, round);
  return filebytes(p);
}
struct filetext {
  filebytes bytes;
  std::size_t length = 0;
  const char *data() const { return bytes.get(); }
  std::size_t size() const { return length; }
};

// Reads at most len bytes at off; the count read (short at the file's end), or -1.
long long read_at(int fd, char *p, std::size_t len, std::size_t off) {
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = pread(fd, p + got, len - got, (off_t)(off + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += (std::size_t)n;
  }
  return (long long)got;
}

qel_result_t read_file(const char *path, filetext *out) {
  std::FILE *f = nullptr;
  if (qel_result_t r = open_file(path, &f); r != QEL_R_SUCCESS) return r;
  const int fd = fileno(f);
  struct closer {
    std::FILE *f;
    ~closer() { std::fclose(f); }
  } closing{f};
  // Read in place, at the size the file has now; what it gains meanwhile follows.
  struct stat st;
  std::size_t want = 0;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) want = (std::size_t)st.st_size;
  out->bytes = fileroom(want);
  if (out->bytes == nullptr) throw std::bad_alloc();
  const std::size_t piece_min = std::max<std::size_t>(dns__master_readpiece, 1);
  const std::size_t pieces = std::min<std::size_t>(4, std::max<std::size_t>(1, want / piece_min));
  std::vector<long long> got(pieces, 0);
  auto piece = [&](std::size_t i) {
    const std::size_t from = want * i / pieces, to = want * (i + 1) / pieces;
    got[i] = read_at(fd, out->bytes.get() + from, to - from, from);
  };
  dns__onthreads(pieces, piece);
  // Up to the first piece that came short (the file shrank meanwhile).
  out->length = 0;
  for (std::size_t i = 0; i < pieces; ++i) {
    if (got[i] < 0) return QEL_R_IOERROR;
    out->length += (std::size_t)got[i];
    if (out->length < want * (i + 1) / pieces) return QEL_R_SUCCESS;
  }
  // The rest read as it comes (a pipe or a device has no size to read at).
  if (want > 0 && lseek(fd, (off_t)want, SEEK_SET) < 0) return QEL_R_IOERROR;
  std::string more;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return QEL_R_IOERROR;
    if (n == 0) break;
    more.append(buf, (std::size_t)n);
  }
  if (!more.empty()) {
    filebytes all = fileroom(out->length + more.size());
    if (all == nullptr) throw std::bad_alloc();
    std::memcpy(all.get(), out->bytes.get(), out->length);
    std::memcpy(all.get() + out->length, more.data(), more.size());
    out->bytes = std::move(all);
    out->length += more.size();
  }
  return QEL_R_SUCCESS;
}

qel_result_t read_stream(std::FILE *f, std::string *out) {
  out->clear();
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  return std::ferror(f) ? QEL_R_IOERROR : QEL_R_SUCCESS;
}

std::string tokstr(const token &t) { return std::string(t.base, t.length); }

std::string nametext(const dns_name_t *n) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(n, buf, sizeof buf);
  return buf;
}

std::string typetext(dns_rdatatype_t t) {
  char buf[DNS_RDATATYPE_FORMATSIZE];
  dns_rdatatype_format(t, buf, sizeof buf);
  return buf;
}

struct rec {
  dns_rdatatype_t type;
  dns_rdatatype_t covers;
  dns_ttl_t ttl;
  unsigned int offset, length;
  unsigned long line;
  unsigned long stmt;  // the statement (record or directive) it came from, counted over the load
};

unsigned long cname_and_other(std::span<const rec> recs);

// A large text load runs in stages: parser threads turn the text into owner
// groups and messages, a part of the file (a chunk) each, and the calling
// thread takes them in file order, adds the groups and passes the messages
// on, so that callbacks stay on the caller's thread and see what a load on
// one thread shows them, in the same order.
struct batch {
  struct group {
    unsigned int ownerat, ownerlen;  // in names
    unsigned int file;               // in files
    unsigned int first, count;       // in recs
    unsigned long trigger;           // the statement that ended the group
    bool cname;                      // a CNAME beside other data: the caller's to say
    unsigned shard;                  // its owner's shard, when the parse knew the shards
  };
  static constexpr unsigned kNoShard = ~0u;
  struct message {
    bool fail;
    unsigned long stmt;
    std::string text;
  };
  // A carry marks where a chunk's parse ended the group that the chunks
  // before it left open; the caller puts that group there.
  enum class kind { group, message, note, carry };
  struct item {
    kind what;
    std::size_t index;  // in groups or messages; a carry's: the statement that ended it
    qel_result_t result;  // a note's
  };
  std::vector<item> items;
  std::vector<group> groups;
  std::vector<message> messages;
  std::vector<rec> recs;  // offsets into bytes
  std::vector<unsigned char> bytes;
  std::vector<unsigned char> names;  // the groups' owners
  std::vector<std::string> files;
  std::size_t upto = 0;  // the bytes of the loaded file parsed when it was sent
  std::size_t carry_at = ~std::size_t{0};  // the carry's item, if here
  // The groups copied out by shard, as the parse sends the batch: each
  // shard's owners, records and data side by side, so that its adder reads
  // lines of its own in order rather than every line of the batch (each a
  // miss, written on the parser's core).
  struct shardgroup {
    std::size_t group;               // in groups
    unsigned int ownerat, ownerlen;  // in the pack's names
    unsigned int file;               // in files
    unsigned int first, count;       // in the pack's recs
  };
  struct pack {
    std::vector<shardgroup> groups;  // in file order
    std::vector<unsigned char> names;
    std::vector<rec> recs;  // offsets into the pack's bytes
    std::vector<unsigned char> bytes;
  };
  std::vector<pack> packs;  // by shard, when `packed`
  bool packed = false;
  // Packs the groups when each has its shard.
  void pack_groups() {
    std::size_t n = 0;
    for (const group &g : groups) {
      if (g.shard == kNoShard) return;
      n = std::max<std::size_t>(n, g.shard + 1);
    }
    if (packs.size() < n) packs.resize(n);
    // Each pack's room made once, to the size it takes.
    std::vector<std::array<std::size_t, 4>> need(n);
    for (const group &g : groups) {
      std::array<std::size_t, 4> &k = need[g.shard];
      k[0]++;
      k[1] += g.ownerlen;
      k[2] += g.count;
      for (std::size_t i = g.first; i < g.first + g.count; ++i) k[3] += recs[i].length;
    }
    for (std::size_t i = 0; i < n; ++i) {
      packs[i].groups.reserve(need[i][0]);
      packs[i].names.reserve(need[i][1]);
      packs[i].recs.reserve(need[i][2]);
      packs[i].bytes.reserve(need[i][3]);
    }
    for (std::size_t gi = 0; gi < groups.size(); ++gi) pack_group(gi);
    packed = true;
  }
  // Group gi into its shard's pack, as the pack's at-th in file order (by
  // default its last).
  void pack_group(std::size_t gi, std::size_t at = ~std::size_t{0}) {
    const group &g = groups[gi];
    if (g.shard >= packs.size()) packs.resize(g.shard + 1);
    pack &p = packs[g.shard];
    const shardgroup e{gi, (unsigned int)p.names.size(), g.ownerlen, g.file, (unsigned int)p.recs.size(), g.count};
    p.groups.insert(p.groups.begin() + (std::ptrdiff_t)std::min(at, p.groups.size()), e);
    p.names.insert(p.names.end(), names.begin() + g.ownerat, names.begin() + g.ownerat + g.ownerlen);
    for (std::size_t i = g.first; i < g.first + g.count; ++i) {
      rec r = recs[i];
      const auto from = bytes.begin() + r.offset;
      r.offset = (unsigned int)p.bytes.size();
      p.bytes.insert(p.bytes.end(), from, from + r.length);
      p.recs.push_back(r);
    }
  }
  // Emptied for another parse to fill, its room kept.
  void reset() {
    for (pack &p : packs) {
      p.groups.clear();
      p.names.clear();
      p.recs.clear();
      p.bytes.clear();
    }
    packed = false;
    items.clear();
    groups.clear();
    messages.clear();
    recs.clear();
    bytes.clear();
    names.clear();
    files.clear();
    upto = 0;
    carry_at = ~std::size_t{0};
  }
  void owner(const group &g, dns_name_t *n) const {  // as a name over its bytes here
    dns_name_init(n, nullptr);
    qel_region_t r = {const_cast<unsigned char *>(names.data()) + g.ownerat, g.ownerlen};
    dns_name_fromregion(n, &r);
  }
  // A group of these records of the file, its owner from bytes.
  void add_group(const unsigned char *owner, unsigned int ownerlen, const std::string &file, std::size_t first,
                 std::size_t count, unsigned long trigger) {
    if (files.empty() || files.back() != file) files.push_back(file);
    group &g = groups.emplace_back();
    g.ownerat = (unsigned int)names.size();
    g.ownerlen = ownerlen;
    names.insert(names.end(), owner, owner + ownerlen);
    g.file = (unsigned int)(files.size() - 1);
    g.first = (unsigned int)first;
    g.count = (unsigned int)count;
    g.trigger = trigger;
    g.cname = cname_and_other(std::span<const rec>(recs.data() + first, count)) != 0;
    g.shard = kNoShard;
  }
};

// The state the statements before a chunk leave for it.
struct parsestate {
  unsigned char origin[DNS_NAME_MAXWIRE];
  unsigned int originlen = 0;
  bool default_ttl_set = false;
  dns_ttl_t default_ttl = 0;
  bool last_ttl_set = false;
  dns_ttl_t last_ttl = 0;
  void set_origin(const dns_name_t *n) {
    qel_region_t r;
    dns_name_toregion(n, &r);
    std::memcpy(origin, r.base, r.length);
    originlen = r.length;
  }
};

// A group of records left open at a chunk's end, for the chunk that ends it.
struct carried {
  bool have = false;
  std::vector<unsigned char> owner;
  std::string file;
  std::vector<rec> recs;  // offsets into bytes
  std::vector<unsigned char> bytes;
};

// What one parse of a chunk gave.
struct parsed {
  std::deque<std::unique_ptr<batch>> out;  // under the pipeline's lock
  bool done = false;                       // under the pipeline's lock
  // Settled before its first batch is put: what it took from before it
  // (the last TTL, read while it had set none; the group left open, ended
  // by its first add, whose owner this is).
  bool used_last_ttl = false;
  bool carry_by_add = false;
  std::vector<unsigned char> first_owner;
  // Settled when done.
  parsestate finish;
  bool set_last_ttl = false;
  bool open = false;  // a group of its own open at the end, in its last batch
  std::size_t open_first = 0, open_count = 0;
  std::vector<unsigned char> open_owner;
  std::string open_file;
  bool ended = false;  // stopped (the file's end, an error, winding down): nothing after it counts
  bool seen_include = false;
  qel_result_t failure = QEL_R_SUCCESS;
};

// A part of the file, from a cut of the pre-scan to the next.
struct chunk {
  std::size_t index = 0, begin = 0, end = 0;
  unsigned long line = 1;
  std::size_t base = ~std::size_t{0};  // the last chunk before it with a directive
  bool exact = false;    // parsed from the state known to hold (the first, or parsed again)
  bool checked = false;  // the caller's: its start held, or it was parsed again
  parsestate start;      // what its parse assumed
  std::unique_ptr<parsed> res = std::make_unique<parsed>();  // replaced under the pipeline's lock
  std::atomic<bool> cancel{false};  // its parse is of no use: stop
};

class loader;

// A staged load's parse on several threads. The pre-scan (run as each chunk
// is cut, under the lock, a hundred kilobytes or so at a time) cuts the file
// at lines that begin with an owner, outside parentheses and quoted strings.
// What a chunk's parse needs of the statements before it:
//  - the origin and $TTL: exact, from the last chunk before it that holds a
//    directive, whose parse it waits for (most files have theirs at the top:
//    the first chunk ends at the first cut after one, so the others wait
//    little);
//  - the last record's TTL (used only while there is no $TTL): guessed from
//    the parses done, and noted if used;
//  - the group the chunks before it left open: its owner is unknown, so the
//    parse takes its first add to end it, and notes that add's owner.
// The caller takes the chunks in file order and checks each against what the
// chunks before it truly left; where an assumption fails, it parses that
// chunk again itself, from the true state. It then puts the open group where
// the chunk ended it, so batches, messages and statements come as one pass
// gives them. An error or winding down ends a chunk's parse, and nothing
// after that chunk counts.
class pipeline {
 public:
  static constexpr unsigned kMaxParsers = 4;
  static constexpr std::size_t kDepth = 16;  // batches of a chunk held before the caller takes them
  static constexpr std::size_t kFlight = 6;  // chunks cut and not yet taken (what they hold is memory)

  pipeline(const loader &cfg, const std::string &file, const char *data, std::size_t len, const dns_name_t *origin);
  ~pipeline() { stop(); }
  // The parser threads; false when none could be had.
  bool start();
  // The caller's side: the next batch in file order, null at the end.
  std::unique_ptr<batch> take();
  // No statement after the one being added matters: the parses stop at the next.
  void wind_down() { winding_.store(true, std::memory_order_relaxed); }
  // The receiver's shards are set: the parses name each group's shard from
  // here on, while its owner is at hand, instead of the caller when it hands
  // the group on.
  void shard_groups() { sharded_.store(true, std::memory_order_release); }
  bool sharded() const { return sharded_.load(std::memory_order_acquire); }
  // Nothing more matters.
  void drop();
  void stop();
  bool winding() const { return winding_.load(std::memory_order_relaxed); }
  bool seen_include() const { return seen_include_; }
  qel_result_t failure() const { return failure_; }

  // A parse's side: its batch in order (held back while its chunk has kDepth
  // waiting, unless the caller parses it itself); with `more`, an emptied
  // one back to fill next, if there is one.
  std::unique_ptr<batch> put(chunk &c, parsed &res, std::unique_ptr<batch> b, bool own, bool more);
  // The caller's side: a batch done with, emptied, for the parses to fill
  // again: their vectors grow once, not for every batch, and are not freed
  // on a thread other than the one that made them.
  void recycle(std::unique_ptr<batch> b);

  const std::string &file;
  const char *const data;
  const std::size_t len;

 private:
  void serve();
  void parse(chunk &c, parsed &res, const parsestate &st, bool own);
  bool holds(const chunk &c) const;
  void stitch(batch &b);
  void keep_open(const batch &b, const parsed &res);
  void finish_head(const parsed &res);

  const loader &cfg_;
  parsestate first_;  // the file's start
  qel::mutex lock_;
  // Over a qel::unique_lock: the caller waits on ready_ for its head chunk;
  // parsers on flight_ for room to cut, on room_ for room to put, on based_
  // for the parse they start from (waiters counted, to wake only those).
  std::condition_variable_any ready_, flight_, room_, based_;
  unsigned based_waiting_ = 0;
  std::vector<std::unique_ptr<chunk>> chunks_;  // cut so far (under the lock)
  static constexpr std::size_t kSpare = 24;
  std::vector<std::unique_ptr<batch>> spare_;    // emptied batches (under the lock)
  std::size_t head_ = 0;                         // the next to take (under the lock)
  dns__master_cutter cutter_;                    // under the lock
  std::size_t last_directive_ = ~std::size_t{0};  // under the lock
  bool scanned_ = false, dropped_ = false, over_ = false;  // under the lock
  bool guessed_ = false;  // the last TTL the latest done parse that set one left (under the lock)
  bool guess_set_ = false;
  dns_ttl_t guess_ttl_ = 0;
  std::size_t guess_from_ = 0;
  std::atomic<bool> winding_{false};
  std::atomic<bool> sharded_{false};
  std::vector<dns__thread> threads_;
  // The caller's: the state the chunks taken leave, the group they leave open.
  parsestate truth_;
  carried carry_, next_carry_;
  bool seen_include_ = false;
  qel_result_t failure_ = QEL_R_SUCCESS;
};

// What an adder would have said for a group, kept in order.
struct said {
  enum class kind { fail, warn, note };
  std::size_t group;
  kind what;
  qel_result_t result;  // a note's
  std::string text;
};

// One batch's adding on several threads.
struct addround {
  std::unique_ptr<batch> b;
  std::size_t end = 0;           // items [0, end) are the adders'
  std::vector<std::size_t> counts;  // by shard, of a packed batch: its first groups that are the adders'
  std::vector<unsigned> shards;  // by group
  // By shard: the group whose adding failed (each adder stops there), and
  // how, written once each so that the adders share no line of memory.
  struct failure {
    alignas(64) std::size_t group = ~std::size_t{0};
    qel_result_t result = QEL_R_SUCCESS;
  };
  std::vector<failure> failed;
  std::vector<std::vector<std::size_t>> groups;  // by shard, in file order
  std::vector<std::vector<said>> kept;           // by shard
  std::atomic<unsigned> left{0};                 // adders not done with it
  // Emptied for another batch, its room kept (its batch taken out first).
  void reset() {
    end = 0;
    counts.clear();
    shards.clear();
    failed.clear();
    for (auto &g : groups) g.clear();
    for (auto &k : kept) k.clear();
  }
};

class adders;

class loader {
 public:
  loader(const dns_name_t *top, dns_rdataclass_t zclass, unsigned int options,
         dns_rdatacallbacks_t *cb, qel_mem_t *mctx)
      : zclass_(zclass), options_(options), cb_(cb), mctx_(mctx) {
    top_ = dns_fixedname_initname(&top_fn_);
    RUNTIME_CHECK(dns_name_copy(top, top_, nullptr) == QEL_R_SUCCESS);
    group_owner_ = dns_fixedname_initname(&group_fn_);
    last_owner_ = dns_fixedname_initname(&last_fn_);
    next_owner_ = dns_fixedname_initname(&next_fn_);
  }

  qel_result_t load_text(const std::string &file, const char *data, std::size_t len,
                         const dns_name_t *origin, unsigned int depth, unsigned long line = 1);
  // The text through parser threads; the same result and callbacks as
  // load_text and finish.
  qel_result_t load_staged(const std::string &file, const char *data, std::size_t len, const dns_name_t *origin);
  qel_result_t finish() {
    qel_result_t r = commit();
    if (r != QEL_R_SUCCESS) note(r);
    if (first_error_ != QEL_R_SUCCESS) return first_error_;
    return seen_include_ ? DNS_R_SEENINCLUDE : QEL_R_SUCCESS;
  }

  void error(const std::string &file, unsigned long line, const char *fmt, ...)
      __attribute__((format(printf, 4, 5)));
  void warn(const std::string &file, unsigned long line, const char *fmt, ...)
      __attribute__((format(printf, 4, 5)));
  void report(bool fail, const std::string &file, unsigned long line, const char *fmt, ...)
      __attribute__((format(printf, 5, 6)));
  void note(qel_result_t r) {
    if (keep_ != nullptr) {
      keep_->push_back({keep_group_, said::kind::note, r, {}});
      return;
    }
    if (out_ != nullptr) pass_note(r);
    if (first_error_ == QEL_R_SUCCESS) first_error_ = r;
  }
  bool stop() const {
    return (first_error_ != QEL_R_SUCCESS && (options_ & DNS_MASTER_MANYERRORS) == 0) ||
           (out_ != nullptr && (out_->winding() || chunk_->cancel.load(std::memory_order_relaxed)));
  }
  qel_result_t first_error() const { return first_error_; }

 private:
  qel_result_t directive(lexer &lex, const token &t, const std::string &file, dns_name_t *origin,
                         unsigned int depth);
  qel_result_t record(lexer &lex, const token &first, bool blank, const std::string &file,
                      const dns_name_t *origin);
  qel_result_t generate(lexer &lex, const std::string &file, const dns_name_t *origin);
  qel_result_t add_record(const std::string &file, unsigned long line, const dns_name_t *owner,
                          bool ttl_given, dns_ttl_t ttl, dns_rdatatype_t type,
                          const unsigned char *data, unsigned int length);
  qel_result_t commit();
  qel_result_t commit_group(const dns_name_t *owner, const std::string &file, std::span<const rec> recs,
                            const unsigned char *bytes);
  // The parser's side of a staged load.
  qel_result_t pass_group();
  void pass_message(bool fail, std::string text);
  void pass_note(qel_result_t r);
  batch &out_batch();
  void send(bool last);
  void parse_chunk(pipeline &pl, chunk &c, parsed &res, const parsestate &st, const carried *seed, bool own);
  qel_result_t name_of(const token &t, const dns_name_t *origin, dns_name_t *out) {
    if (t.type != tok::string) return DNS_R_SYNTAX;
    if (t.length == 1 && t.base[0] == '@') return dns_name_copy(origin, out, nullptr);
    qel_buffer_t b;
    qel_buffer_init(&b, (void *)t.base, t.length);
    qel_buffer_add(&b, t.length);
    return dns_name_fromtext(out, &b, origin, 0, nullptr);
  }

  dns_fixedname_t top_fn_;
  dns_name_t *top_;
  dns_rdataclass_t zclass_;
  unsigned int options_;
  dns_rdatacallbacks_t *cb_;
  qel_mem_t *mctx_;
  qel_result_t first_error_ = QEL_R_SUCCESS;
  bool seen_include_ = false;
  bool default_ttl_set_ = false;
  dns_ttl_t default_ttl_ = 0;
  bool last_ttl_set_ = false;
  dns_ttl_t last_ttl_ = 0;
  dns_fixedname_t last_fn_;
  dns_name_t *last_owner_;
  // Where the next owner is read: a name that fails part way has written
  // some of its labels, which must not land in the current owner.
  dns_fixedname_t next_fn_;
  dns_name_t *next_owner_;
  bool have_owner_ = false;
  bool owner_known_ = false;  // owner_rel_ holds for last_owner_
  dns_namereln_t owner_rel_ = dns_namereln_none;
  // The records of the current owner.
  dns_fixedname_t group_fn_;
  dns_name_t *group_owner_;
  bool group_active_ = false;
  std::string group_file_;
  // (A staged load's parser puts them straight into the batch it fills,
  // from group_first_ on.)
  std::vector<rec> recs_;
  std::vector<unsigned char> bytes_;
  std::size_t group_first_ = 0;
  std::vector<rec> &group_recs() { return out_ != nullptr ? out_batch().recs : recs_; }
  static constexpr unsigned int kScratch = 70000;  // a datum's wire form, with room
  std::unique_ptr<unsigned char[]> scratch_{new unsigned char[kScratch]};
  // Type columns read (the first few as written, of at most eight
  // characters, packed into a number: one compare each), and their types.
  struct knowntype {
    std::uint64_t text;
    unsigned int length;
    dns_rdatatype_t type;
  };
  static std::uint64_t packed(const token &t) {
    std::uint64_t v = 0;
    std::memcpy(&v, t.base, t.length);
    return v;
  }
  static constexpr std::size_t kKnownTypes = 16;
  std::vector<knowntype> knowntypes_;
  // commit()'s working lists, kept from group to group.
  std::vector<bool> done_;
  std::vector<dns_rdata_t> rds_;
  // A staged load's parser: what it passes on, and the statement it is at.
  friend class pipeline;
  pipeline *out_ = nullptr;
  chunk *chunk_ = nullptr;  // the one it parses, and into what
  parsed *res_ = nullptr;
  bool own_ = false;         // on the caller's thread
  bool carry_ = false;       // the open group is the one the chunks before left
  bool ttl_from_start_ = false;  // last_ttl_ is the one the chunk started with
  std::unique_ptr<batch> batch_;
  unsigned long stmt_ = 0;
  const char *filebase_ = nullptr;  // the loaded file (not an included one) and its lexer
  const lexer *filelex_ = nullptr;
  // An adder of a staged load on several threads: it adds through its shard
  // and keeps what it would say, for the consumer to pass on in file order.
  friend class adders;
  std::vector<said> *keep_ = nullptr;
  std::size_t keep_group_ = 0;  // the group being added, in its batch
  int shard_ = -1;
  // A staged load on several threads: what it hands its adders, and what
  // they said passed on.
  // (rd: a round done with, to fill again, if there is one.)
  std::unique_ptr<addround> hand_on(std::unique_ptr<batch> b, adders &pool, std::unique_ptr<addround> rd);
  bool pass_on(const addround &rd);
};

void loader::error(const std::string &file, unsigned long line, const char *fmt, ...) {
  char msg[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  if (keep_ != nullptr && cb_->error != nullptr)
    keep_->push_back({keep_group_, said::kind::fail, QEL_R_SUCCESS, file + ":" + std::to_string(line) + ": " + msg});
  else if (out_ != nullptr && cb_->error != nullptr)
    pass_message(true, file + ":" + std::to_string(line) + ": " + msg);
  else if (cb_->error != nullptr)
    cb_->error(cb_, "%s:%lu: %s", file.c_str(), line, msg);
}

void loader::warn(const std::string &file, unsigned long line, const char *fmt, ...) {
  char msg[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  if (keep_ != nullptr && cb_->warn != nullptr)
    keep_->push_back({keep_group_, said::kind::warn, QEL_R_SUCCESS, file + ":" + std::to_string(line) + ": " + msg});
  else if (out_ != nullptr && cb_->warn != nullptr)
    pass_message(false, file + ":" + std::to_string(line) + ": " + msg);
  else if (cb_->warn != nullptr)
    cb_->warn(cb_, "%s:%lu: %s", file.c_str(), line, msg);
}

void loader::report(bool fail, const std::string &file, unsigned long line, const char *fmt, ...) {
  char msg[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  if (fail)
    error(file, line, "%s", msg);
  else
    warn(file, line, "%s", msg);
}

qel_result_t loader::commit() {
  if (carry_) {
    // Ended here: the caller puts that group in this place.
    carry_ = false;
    group_active_ = false;
    batch &b = out_batch();
    b.carry_at = b.items.size();
    b.items.push_back({batch::kind::carry, stmt_, QEL_R_SUCCESS});
    return QEL_R_SUCCESS;
  }
  if (!group_active_ || group_recs().size() == group_first_) {
    group_active_ = false;
    recs_.clear();
    bytes_.clear();
    return QEL_R_SUCCESS;
  }
  group_active_ = false;
  if (out_ != nullptr) return pass_group();
  qel_result_t result = commit_group(group_owner_, group_file_, recs_, bytes_.data());
  recs_.clear();
  bytes_.clear();
  return result;
}

// CNAME beside other data in one group (DNSSEC types may stand beside it):
// the line of its (last) CNAME, else 0.
unsigned long cname_and_other(std::span<const rec> recs) {
  bool other = false;
  unsigned long cline = 0;
  for (auto &r : recs) {
    if (r.type == dns_rdatatype_cname)
      cline = r.line;
    else if (!dns_rdatatype_isdnssec(r.type) && r.type != dns_rdatatype_key)
      other = true;
  }
  return other ? cline : 0;
}

qel_result_t loader::commit_group(const dns_name_t *owner, const std::string &file, std::span<const rec> recs,
                                  const unsigned char *bytes) {
  qel_result_t result = QEL_R_SUCCESS;
  if (unsigned long cline = cname_and_other(recs); cline != 0) {
    error(file, cline, "%s: CNAME and other data", nametext(owner).c_str());
    note(DNS_R_CNAMEANDOTHER);
    return QEL_R_SUCCESS;
  }
  std::vector<bool> &done = done_;
  std::vector<dns_rdata_t> &rds = rds_;
  done.assign(recs.size(), false);
  for (std::size_t i = 0; i < recs.size() && result == QEL_R_SUCCESS; i++) {
    if (done[i]) continue;
    dns_rdatalist_t list;
    dns_rdatalist_init(&list);
    list.rdclass = zclass_;
    list.type = recs[i].type;
    list.covers = recs[i].covers;
    list.ttl = recs[i].ttl;
    rds.clear();
    for (std::size_t j = i; j < recs.size(); j++) {
      if (done[j] || recs[j].type != list.type || recs[j].covers != list.covers) continue;
      done[j] = true;
      dns_rdata_t rd = DNS_RDATA_INIT;
      qel_region_t reg = {const_cast<unsigned char *>(bytes) + recs[j].offset, recs[j].length};
      dns_rdata_fromregion(&rd, zclass_, list.type, &reg);
      bool dup = false;
      for (auto &o : rds)
        if (dns_rdata_casecompare(&o, &rd) == 0) dup = true;
      if (dup) {
        if ((options_ & (DNS_MASTER_CHECKDUPRR | DNS_MASTER_CHECKDUPRRFAIL)) != 0) {
          bool fail = (options_ & DNS_MASTER_CHECKDUPRRFAIL) != 0;
          report(fail, file, recs[j].line, "%s/%s: duplicate record",
              nametext(owner).c_str(), typetext(list.type).c_str());
          if (fail) note(DNS_R_DUPLICATE);
        }
        continue;
      }
      if (recs[j].ttl != list.ttl) {
        dns_ttl_t low = recs[j].ttl < list.ttl ? recs[j].ttl : list.ttl;
        warn(file, recs[j].line, "%s/%s: TTL set to the lowest of the set (%u)",
             nametext(owner).c_str(), typetext(list.type).c_str(), low);
        list.ttl = low;
      }
      rds.push_back(rd);
    }
    for (auto &rd : rds) dns_rdatalist_append(&list, &rd);
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    (void)dns_rdatalist_tordataset(&list, &set);
    qel_result_t r = cb_->add == nullptr ? QEL_R_SUCCESS
                     : shard_ >= 0       ? cb_->addshard(cb_->shard_private, (unsigned)shard_, owner, &set)
                                         : cb_->add(cb_->add_private, owner, &set);
    dns_rdataset_disassociate(&set);
    if (r == DNS_R_CNAMEANDOTHER) {
      // The other data came earlier in the file, under another group.
      error(file, recs[i].line, "%s: CNAME and other data", nametext(owner).c_str());
      result = r;
    } else if (r != QEL_R_SUCCESS && r != DNS_R_UNCHANGED) {
      error(file, recs[i].line, "%s/%s: %s", nametext(owner).c_str(),
            typetext(list.type).c_str(), dns_result_totext(r));
      result = r;
    }
    // Sets added: their data must not point into reused storage.
    qel_list_init(list.rdata);
  }
  return result;
}

qel_result_t loader::add_record(const std::string &file, unsigned long line,
                                const dns_name_t *owner, bool ttl_given, dns_ttl_t ttl,
                                dns_rdatatype_t type, const unsigned char *data,
                                unsigned int length) {
  // TTL: given, $TTL, the previous record's; a first SOA may take its minimum.
  if (!ttl_given) {
    if (!default_ttl_set_ && ttl_from_start_ && res_ != nullptr) res_->used_last_ttl = true;
    if (default_ttl_set_) {
      ttl = default_ttl_;
    } else if (last_ttl_set_) {
      ttl = last_ttl_;
    } else if ((options_ & (DNS_MASTER_SETFILE | DNS_MASTER_KEYFILE)) != 0) {
      // Set files (dsset-, keyset-) are written without a TTL column.
      ttl = 0;
    } else if (type == dns_rdatatype_soa && length >= 22) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      qel_region_t reg = {const_cast<unsigned char *>(data), length};
      dns_rdata_fromregion(&rd, zclass_, type, &reg);
      ttl = dns_soa_getminimum(&rd);
      warn(file, line, "no TTL specified; using SOA MINTTL (%u) instead", ttl);
    } else {
      error(file, line, "no TTL specified");
      return DNS_R_NOTTL;
    }
  }
  last_ttl_ = ttl;
  last_ttl_set_ = true;
  ttl_from_start_ = false;
  if (!group_active_ || carry_ || !dns_name_caseequal(group_owner_, owner)) {
    if (carry_) {
      res_->carry_by_add = true;
      qel_region_t own;
      dns_name_toregion(owner, &own);
      res_->first_owner.assign(own.base, own.base + own.length);
    }
    qel_result_t r = commit();
    if (r != QEL_R_SUCCESS) return r;
    if ((r = dns_name_copy(owner, group_owner_, nullptr)) != QEL_R_SUCCESS) return r;
    group_active_ = true;
    group_file_ = file;
    group_first_ = group_recs().size();
  }
  std::vector<unsigned char> &bytes = out_ != nullptr ? out_batch().bytes : bytes_;
  rec r;
  r.type = type;
  r.ttl = ttl;
  r.offset = (unsigned int)bytes.size();
  r.length = length;
  r.line = line;
  r.stmt = stmt_;
  dns_rdata_t rd = DNS_RDATA_INIT;
  qel_region_t reg = {const_cast<unsigned char *>(data), length};
  dns_rdata_fromregion(&rd, zclass_, type, &reg);
  r.covers = dns_rdata_covers(&rd);
  bytes.insert(bytes.end(), data, data + length);
  group_recs().push_back(r);
  return QEL_R_SUCCESS;
}

qel_result_t loader::record(lexer &lex, const token &first, bool blank, const std::string &file,
                            const dns_name_t *origin) {
  unsigned long line = lex.line();
  // The record's owner is the current one, or the one read here (a name that
  // does not parse leaves the current one as it was).
  const dns_name_t *owner = last_owner_;
  token t = first;
  qel_result_t r;
  if (blank) {
    if (!have_owner_) {
      error(file, line, "no current owner name");
      return DNS_R_NOOWNER;
    }
    lex.unget();
  } else {
    r = name_of(t, origin, next_owner_);
    if (r != QEL_R_SUCCESS) {
      error(file, line, "'%s': %s", tokstr(t).c_str(), dns_result_totext(r));
      return r;
    }
    std::swap(last_owner_, next_owner_);
    owner = last_owner_;
    have_owner_ = true;
    owner_known_ = false;
  }
  // TTL and class in either order, then the type.
  bool ttl_given = false, class_given = false;
  dns_ttl_t ttl = 0;
  dns_rdataclass_t rdclass = zclass_;
  dns_rdatatype_t type = 0;
  for (;;) {
    r = lex.next(&t);
    if (r != QEL_R_SUCCESS) {
      error(file, line, "%s", dns_result_totext(r));
      return r;
    }
    if (t.type != tok::string) {
      error(file, line, "unexpected end of input");
      return QEL_R_UNEXPECTEDEND;
    }
    // A type column as an earlier record wrote it, when it reads as no class
    // (and, as no type does, starts with no digit): the lookups would find it
    // again.
    const std::uint64_t text = t.length <= 8 ? packed(t) : 0;
    auto known = t.length > 8 ? knowntypes_.end()
                              : std::find_if(knowntypes_.begin(), knowntypes_.end(), [&](const knowntype &k) {
                                  return k.length == t.length && k.text == text;
                                });
    if (known != knowntypes_.end()) {
      type = known->type;
      break;
    }
    const bool digit = t.length > 0 && t.base[0] >= '0' && t.base[0] <= '9';  // a TTL, never a class
    qel_textregion_t tr = {const_cast<char *>(t.base), t.length};
    if (!class_given && !digit && dns_rdataclass_fromtext(&rdclass, &tr) == QEL_R_SUCCESS) {
      class_given = true;
      continue;
    }
    if (!ttl_given && digit) {
      r = dns_ttl_fromtext(&tr, &ttl);
      if (r != QEL_R_SUCCESS) {
        error(file, line, "bad TTL '%s': %s", tokstr(t).c_str(), dns_result_totext(r));
        return DNS_R_BADTTL;
      }
      if (ttl > 0x7fffffffu) {
        warn(file, line, "TTL %u above 2^31-1, set to 0", ttl);
        ttl = 0;
      }
      ttl_given = true;
      continue;
    }
    if (dns_rdatatype_fromtext(&type, &tr) != QEL_R_SUCCESS) {
      error(file, line, "unknown RR type '%s'", tokstr(t).c_str());
      return DNS_R_UNKNOWN;
    }
    dns_rdataclass_t notclass;
    if (knowntypes_.size() < kKnownTypes && t.length <= 8 && dns_rdataclass_fromtext(&notclass, &tr) != QEL_R_SUCCESS)
      knowntypes_.push_back({text, t.length, type});
    break;
  }
  if (dns_rdatatype_ismeta(type) || dns_rdatatype_questiononly(type)) {
    error(file, line, "%s: meta type in a master file", typetext(type).c_str());
    return DNS_R_METATYPE;
  }
  if (rdclass != zclass_) {
    char c1[DNS_RDATACLASS_FORMATSIZE], c2[DNS_RDATACLASS_FORMATSIZE];
    dns_rdataclass_format(rdclass, c1, sizeof c1);
    dns_rdataclass_format(zclass_, c2, sizeof c2);
    error(file, line, "class '%s' != zone class '%s'", c1, c2);
    return DNS_R_BADCLASS;
  }
  qel_buffer_t target;
  qel_buffer_init(&target, scratch_.get(), kScratch);
  r = dns_rd::fromtext(rdclass, type, &lex, origin, 0, &target);
  if (r != QEL_R_SUCCESS) {
    error(file, line, "%s: invalid rdata format: %s", typetext(type).c_str(), dns_result_totext(r));
    return r;
  }
  // Where the record may stand (worked out once for each owner read).
  if (!owner_known_) {
    int order;
    unsigned int nl;
    owner_rel_ = dns_name_fullcompare(owner, top_, &order, &nl);
    owner_known_ = true;
  }
  dns_namereln_t rel = owner_rel_;
  if (rel != dns_namereln_equal && rel != dns_namereln_subdomain) {
    warn(file, line, "ignoring out-of-zone data (%s)", nametext(owner).c_str());
    return QEL_R_SUCCESS;
  }
  bool setfile = (options_ & (DNS_MASTER_SETFILE | DNS_MASTER_KEYFILE)) != 0;
  if (type == dns_rdatatype_soa && !setfile && rel != dns_namereln_equal) {
    error(file, line, "SOA record not at top of zone (%s)", nametext(owner).c_str());
    return DNS_R_NOTZONETOP;
  }
  dns_rdata_t rd = DNS_RDATA_INIT;
  qel_region_t reg = {scratch_.get(), target.used};
  dns_rdata_fromregion(&rd, rdclass, type, &reg);
  if ((options_ & (DNS_MASTER_CHECKNAMES | DNS_MASTER_CHECKNAMESFAIL)) != 0) {
    bool fail = (options_ & DNS_MASTER_CHECKNAMESFAIL) != 0;
    if (!dns_rdata_checkowner(owner, rdclass, type, true)) {
      report(fail, file, line, "%s/%s: bad owner name (check-names)",
                                             nametext(owner).c_str(), typetext(type).c_str());
      if (fail) return DNS_R_BADOWNERNAME;
    }
    dns_fixedname_t bfn;
    dns_name_t *bad = dns_fixedname_initname(&bfn);
    if (!dns_rdata_checknames(&rd, owner, bad)) {
      report(fail, file, line, "%s/%s: %s: bad name (check-names)",
                                             nametext(owner).c_str(), typetext(type).c_str(),
                                             nametext(bad).c_str());
      if (fail) return DNS_R_BADNAME;
    }
  }
  if ((options_ & DNS_MASTER_CHECKWILDCARD) != 0 && dns_name_internalwildcard(owner))
    warn(file, line, "warning: ownername '%s' contains a non-terminal wildcard",
         nametext(owner).c_str());
  return add_record(file, line, owner, ttl_given, ttl, type, scratch_.get(), target.used);
}

// A decimal number in [lo, hi] at *p, which then points past it. strtol
// saturates where sscanf's %ld would be undefined.
bool read_number(const char **p, long lo, long hi, long *out) {
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(*p, &end, 10);
  if (end == *p || errno == ERANGE || v < lo || v > hi) return false;
  *p = end;
  *out = v;
  return true;
}

// "$", "${offset[,width[,base]]}", "\$" and "$$" of $GENERATE.
bool substitute(const std::string &in, long value, std::string *out) {
  out->clear();
  for (std::size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '\\' && i + 1 < in.size() && in[i + 1] == '$') {
      out->push_back('\\');
      out->push_back('$');
      i++;
      continue;
    }
    if (c != '$') {
      out->push_back(c);
      continue;
    }
    if (i + 1 < in.size() && in[i + 1] == '$') {
      out->push_back('$');
      i++;
      continue;
    }
    long offset = 0;
    int width = 0;
    char base = 'd';
    if (i + 1 < in.size() && in[i + 1] == '{') {
      std::size_t end = in.find('}', i + 2);
      if (end == std::string::npos) return false;
      std::string spec = in.substr(i + 2, end - i - 2);
      // An offset is bounded like the range, so value + offset cannot overflow.
      const char *p = spec.c_str();
      long w = 0;
      if (!read_number(&p, -0xffffffffL, 0xffffffffL, &offset)) return false;
      if (*p == ',') {
        p++;
        if (!read_number(&p, 0, 255, &w)) return false;
        width = (int)w;
        if (*p == ',') {
          if (p[1] == '\0') return false;
          base = p[1];
          p += 2;
        }
      }
      if (*p != '\0') return false;
      if (std::strchr("doxXnN", base) == nullptr) return false;
      i = end;
    }
    long v = value + offset;
    if (v < 0) return false;
    char tmp[600];
    if (base == 'n' || base == 'N') {
      char hex[300];
      std::snprintf(hex, sizeof hex, base == 'n' ? "%0*lx" : "%0*lX", width, v);
      std::string h = hex;
      // Nibbles least significant first, dot-separated, `width` of them.
      std::string r;
      int count = 0;
      for (auto it = h.rbegin(); it != h.rend() && (width == 0 || count < width); ++it, ++count) {
        if (!r.empty()) r.push_back('.');
        r.push_back(*it);
      }
      out->append(r);
      continue;
    }
    const char *fmt = base == 'o' ? "%0*lo" : base == 'x' ? "%0*lx" : base == 'X' ? "%0*lX" : "%0*ld";
    std::snprintf(tmp, sizeof tmp, fmt, width, v);
    out->append(tmp);
  }
  return true;
}

qel_result_t loader::generate(lexer &lex, const std::string &file, const dns_name_t *origin) {
  unsigned long line = lex.line();
  token t;
  std::vector<std::string> words;
  for (;;) {
    qel_result_t r = lex.next(&t);
    if (r != QEL_R_SUCCESS) return r;
    if (t.type == tok::eol || t.type == tok::eof) break;
    words.push_back(tokstr(t));
  }
  if (words.size() < 4 || words.size() > 6) {
    error(file, line, "$GENERATE: syntax error");
    return DNS_R_BADGENERATE;
  }
  // start-stop[/step], each within 32 bits, so stepping cannot overflow.
  long start = 0, stop = 0, step = 1;
  const char *rp = words[0].c_str();
  bool range_ok = read_number(&rp, 0, 0xffffffffL, &start) && *rp++ == '-' &&
                  read_number(&rp, 0, 0xffffffffL, &stop) &&
                  (*rp == '\0' || (*rp++ == '/' && read_number(&rp, 1, 0xffffffffL, &step))) && *rp == '\0';
  if (!range_ok || stop < start) {
    error(file, line, "$GENERATE: bad range '%s'", words[0].c_str());
    return DNS_R_BADGENERATE;
  }
  if ((stop - start) / step + 1 > (long)DNS_MASTER_MAXGENERATE) {
    error(file, line, "$GENERATE: range '%s' too large", words[0].c_str());
    return DNS_R_BADGENERATE;
  }
  // lhs [ttl] [class] type rhs
  const std::string &lhs = words[1], &rhs = words.back();
  bool ttl_given = false;
  dns_ttl_t ttl = 0;
  dns_rdataclass_t rdclass = zclass_;
  dns_rdatatype_t type = 0;
  bool have_type = false;
  for (std::size_t k = 2; k + 1 < words.size(); k++) {
    qel_textregion_t tr = {const_cast<char *>(words[k].c_str()), (unsigned int)words[k].size()};
    if (dns_rdataclass_fromtext(&rdclass, &tr) == QEL_R_SUCCESS) continue;
    if (!ttl_given && !words[k].empty() && words[k][0] >= '0' && words[k][0] <= '9' &&
        dns_ttl_fromtext(&tr, &ttl) == QEL_R_SUCCESS) {
      ttl_given = true;
      continue;
    }
    if (dns_rdatatype_fromtext(&type, &tr) == QEL_R_SUCCESS && !have_type) {
      have_type = true;
      continue;
    }
    error(file, line, "$GENERATE: bad field '%s'", words[k].c_str());
    return DNS_R_BADGENERATE;
  }
  if (!have_type) {
    error(file, line, "$GENERATE: no type");
    return DNS_R_BADGENERATE;
  }
  if (rdclass != zclass_) {
    error(file, line, "$GENERATE: class differs from the zone class");
    return DNS_R_BADCLASS;
  }
  std::string l, rtext;
  for (long v = start; v <= stop; v += step) {
    if (!substitute(lhs, v, &l) || !substitute(rhs, v, &rtext)) {
      error(file, line, "$GENERATE: bad modifier");
      return DNS_R_BADGENERATE;
    }
    dns_fixedname_t fn;
    dns_name_t *owner = dns_fixedname_initname(&fn);
    token nt = {tok::string, l.c_str(), (unsigned int)l.size()};
    qel_result_t r = name_of(nt, origin, owner);
    if (r != QEL_R_SUCCESS) {
      error(file, line, "$GENERATE: '%s': %s", l.c_str(), dns_result_totext(r));
      return r;
    }
    qel_buffer_t target;
    qel_buffer_init(&target, scratch_.get(), kScratch);
    lexer sub(rtext.c_str(), (unsigned int)rtext.size());
    r = dns_rd::fromtext(rdclass, type, &sub, origin, 0, &target);
    if (r != QEL_R_SUCCESS) {
      error(file, line, "$GENERATE: %s '%s': %s", typetext(type).c_str(), rtext.c_str(),
            dns_result_totext(r));
      return r;
    }
    int order;
    unsigned int nl;
    dns_namereln_t rel = dns_name_fullcompare(owner, top_, &order, &nl);
    if (rel != dns_namereln_equal && rel != dns_namereln_subdomain) {
      warn(file, line, "ignoring out-of-zone data (%s)", nametext(owner).c_str());
      continue;
    }
    std::vector<unsigned char> copy(scratch_.get(), scratch_.get() + target.used);
    r = add_record(file, line, owner, ttl_given, ttl, type, copy.data(), target.used);
    if (r != QEL_R_SUCCESS) return r;
  }
  return QEL_R_SUCCESS;
}

qel_result_t loader::directive(lexer &lex, const token &t, const std::string &file,
                               dns_name_t *origin, unsigned int depth) {
  unsigned long line = lex.line();
  std::string d = tokstr(t);
  for (auto &c : d) c = (char)std::toupper((unsigned char)c);
  token a;
  qel_result_t r;
  auto rest_eol = [&]() -> qel_result_t {
    token e;
    qel_result_t rr = lex.next(&e);
    if (rr != QEL_R_SUCCESS) return rr;
    if (e.type != tok::eol && e.type != tok::eof) {
      error(file, line, "%s: extra input text '%s'", d.c_str(), tokstr(e).c_str());
      return DNS_R_EXTRATOKEN;
    }
    return QEL_R_SUCCESS;
  };
  if (d == "$ORIGIN") {
    if ((r = lex.next(&a)) != QEL_R_SUCCESS || a.type != tok::string) {
      error(file, line, "$ORIGIN: no name");
      return r != QEL_R_SUCCESS ? r : QEL_R_UNEXPECTEDEND;
    }
    dns_fixedname_t fn;
    dns_name_t *n = dns_fixedname_initname(&fn);
    if ((r = name_of(a, origin, n)) != QEL_R_SUCCESS) {
      error(file, line, "$ORIGIN '%s': %s", tokstr(a).c_str(), dns_result_totext(r));
      return r;
    }
    if ((r = rest_eol()) != QEL_R_SUCCESS) return r;
    return dns_name_copy(n, origin, nullptr);
  }
  if (d == "$TTL") {
    if ((r = lex.next(&a)) != QEL_R_SUCCESS || a.type != tok::string) {
      error(file, line, "$TTL: no value");
      return r != QEL_R_SUCCESS ? r : QEL_R_UNEXPECTEDEND;
    }
    qel_textregion_t tr = {const_cast<char *>(a.base), a.length};
    dns_ttl_t ttl;
    if ((r = dns_ttl_fromtext(&tr, &ttl)) != QEL_R_SUCCESS) {
      error(file, line, "$TTL '%s': %s", tokstr(a).c_str(), dns_result_totext(r));
      return DNS_R_BADTTL;
    }
    if (ttl > 0x7fffffffu) {
      warn(file, line, "$TTL %u above 2^31-1, set to 0", ttl);
      ttl = 0;
    }
    default_ttl_ = ttl;
    default_ttl_set_ = true;
    return rest_eol();
  }
  if (d == "$INCLUDE") {
    if ((options_ & DNS_MASTER_NOINCLUDE) != 0) {
      error(file, line, "$INCLUDE not allowed");
      return DNS_R_DISALLOWED;
    }
    if ((r = lex.next(&a)) != QEL_R_SUCCESS || (a.type != tok::string && a.type != tok::qstring)) {
      error(file, line, "$INCLUDE: no file name");
      return r != QEL_R_SUCCESS ? r : QEL_R_UNEXPECTEDEND;
    }
    std::string path = tokstr(a);
    dns_fixedname_t fn;
    dns_name_t *incorigin = dns_fixedname_initname(&fn);
    RUNTIME_CHECK(dns_name_copy(origin, incorigin, nullptr) == QEL_R_SUCCESS);
    token b;
    if ((r = lex.next(&b)) != QEL_R_SUCCESS) return r;
    if (b.type == tok::string) {
      if ((r = name_of(b, origin, incorigin)) != QEL_R_SUCCESS) {
        error(file, line, "$INCLUDE origin '%s': %s", tokstr(b).c_str(), dns_result_totext(r));
        return r;
      }
      if ((r = rest_eol()) != QEL_R_SUCCESS) return r;
    } else if (b.type != tok::eol && b.type != tok::eof) {
      error(file, line, "$INCLUDE: syntax error");
      return DNS_R_SYNTAX;
    }
    if (depth + 1 > DNS_MASTER_MAXINCLUDE) {
      error(file, line, "$INCLUDE %s: nested too deep", path.c_str());
      return DNS_R_TOODEEP;
    }
    filetext data;
    if ((r = read_file(path.c_str(), &data)) != QEL_R_SUCCESS) {
      error(file, line, "$INCLUDE %s: %s", path.c_str(), dns_result_totext(r));
      return r;
    }
    seen_include_ = true;
    qel_result_t cr = commit();
    if (cr != QEL_R_SUCCESS) return cr;
    // The owner does not carry into or out of an included file.
    have_owner_ = false;
    r = load_text(path, data.data(), data.size(), incorigin, depth + 1);
    cr = commit();
    have_owner_ = false;
    if (r == QEL_R_SUCCESS) r = cr;
    return r;
  }
  if (d == "$GENERATE") return generate(lex, file, origin);
  error(file, line, "unknown $ directive '%s'", tokstr(t).c_str());
  return DNS_R_SYNTAX;
}

qel_result_t loader::load_text(const std::string &file, const char *data, std::size_t len,
                               const dns_name_t *origin_in, unsigned int depth, unsigned long line) {
  if (len > 0xffffffffu) {
    error(file, 0, "file too large");
    return QEL_R_RANGE;
  }
  dns_fixedname_t ofn;
  dns_name_t *origin = dns_fixedname_initname(&ofn);
  RUNTIME_CHECK(dns_name_copy(origin_in, origin, nullptr) == QEL_R_SUCCESS);
  lexer lex(data, (unsigned int)len, line);
  if (depth == 0) {
    if (chunk_ == nullptr) filebase_ = data;  // a chunk's parse counts from the file's start
    filelex_ = &lex;
  }
  while (!lex.at_end() && !stop()) {
    ++stmt_;
    bool blank = lex.blank_start();
    token t;
    qel_result_t r = lex.next(&t);
    if (r == QEL_R_SUCCESS && (t.type == tok::eol)) continue;
    if (r == QEL_R_SUCCESS && t.type == tok::eof) break;
    if (r == QEL_R_SUCCESS) {
      if (!blank && t.type == tok::string && t.length > 0 && t.base[0] == '$')
        r = directive(lex, t, file, origin, depth);
      else if (t.type == tok::qstring) {
        error(file, lex.line(), "quoted string where an owner name belongs");
        r = DNS_R_SYNTAX;
      } else
        r = record(lex, t, blank, file, origin);
    } else {
      error(file, lex.line(), "%s", dns_result_totext(r));
    }
    if (r != QEL_R_SUCCESS) {
      note(r);
      if (!lex.last_eol()) lex.skip_line();
    }
  }
  if (depth == 0) {
    filelex_ = nullptr;
    if (res_ != nullptr) res_->finish.set_origin(origin);
  }
  return first_error_;
}

// ---- staged loads ----

constexpr std::size_t kBatchGroups = 512;

batch &loader::out_batch() {
  if (batch_ == nullptr) {
    // Room for a batch as most are (a small chunk's fewer), made once.
    const std::size_t room =
        chunk_ == nullptr ? kBatchGroups : std::min(kBatchGroups, (chunk_->end - chunk_->begin) / 16 + 1);
    batch_ = std::make_unique<batch>();
    batch_->groups.reserve(room);
    batch_->items.reserve(room);
  }
  return *batch_;
}

void loader::send(bool last) {
  if (batch_ == nullptr || (!last && batch_->groups.size() < kBatchGroups)) return;
  if (filelex_ != nullptr) batch_->upto = (std::size_t)(filelex_->pos() - filebase_);
  if (out_->sharded()) batch_->pack_groups();
  batch_ = out_->put(*chunk_, *res_, std::move(batch_), own_, !last);
}

qel_result_t loader::pass_group() {
  batch &b = out_batch();
  b.items.push_back({batch::kind::group, b.groups.size(), QEL_R_SUCCESS});
  qel_region_t r;
  dns_name_toregion(group_owner_, &r);
  b.add_group(r.base, r.length, group_file_, group_first_, b.recs.size() - group_first_, stmt_);
  if (out_->sharded()) b.groups.back().shard = cb_->shardof(cb_->shard_private, group_owner_);
  send(false);
  return QEL_R_SUCCESS;
}

void loader::pass_message(bool fail, std::string text) {
  batch &b = out_batch();
  b.items.push_back({batch::kind::message, b.messages.size(), QEL_R_SUCCESS});
  b.messages.push_back({fail, stmt_, std::move(text)});
}

void loader::pass_note(qel_result_t r) {
  out_batch().items.push_back({batch::kind::note, 0, r});
}

// A chunk's parse from st: speculative (the group left open unknown), or
// exact, with the open group seeded (seed, when there is one).
void loader::parse_chunk(pipeline &pl, chunk &c, parsed &res, const parsestate &st, const carried *seed,
                         bool own) {
  out_ = &pl;
  chunk_ = &c;
  res_ = &res;
  own_ = own;
  filebase_ = pl.data;
  stmt_ = (unsigned long)c.index << 40;  // statements compare in file order across chunks
  default_ttl_set_ = st.default_ttl_set;
  default_ttl_ = st.default_ttl;
  last_ttl_set_ = st.last_ttl_set;
  last_ttl_ = st.last_ttl;
  ttl_from_start_ = true;
  try {
    dns_fixedname_t ofn;
    dns_name_t *origin = dns_fixedname_initname(&ofn);
    dns_name_t start;
    dns_name_init(&start, nullptr);
    qel_region_t reg = {const_cast<unsigned char *>(st.origin), st.originlen};
    dns_name_fromregion(&start, &reg);
    RUNTIME_CHECK(dns_name_copy(&start, origin, nullptr) == QEL_R_SUCCESS);
    if (seed != nullptr && seed->have) {
      batch &b = out_batch();
      b.recs = seed->recs;
      b.bytes = seed->bytes;
      dns_name_t owner;
      dns_name_init(&owner, nullptr);
      qel_region_t r = {const_cast<unsigned char *>(seed->owner.data()), (unsigned int)seed->owner.size()};
      dns_name_fromregion(&owner, &r);
      RUNTIME_CHECK(dns_name_copy(&owner, group_owner_, nullptr) == QEL_R_SUCCESS);
      group_active_ = true;
      group_file_ = seed->file;
      group_first_ = 0;
    } else if (!c.exact) {
      group_active_ = true;
      carry_ = true;
    }
    (void)load_text(pl.file, pl.data + c.begin, c.end - c.begin, origin, 0, c.line);
    if (stop() || c.end == pl.len) {
      (void)commit();  // the last group; what adding it gives is the caller's
      res.ended = true;
    } else if (group_active_ && !carry_) {
      res.open = true;
      res.open_first = group_first_;
      res.open_count = group_recs().size() - group_first_;
      qel_region_t r;
      dns_name_toregion(group_owner_, &r);
      res.open_owner.assign(r.base, r.base + r.length);
      res.open_file = group_file_;
    }
    res.finish.default_ttl_set = default_ttl_set_;
    res.finish.default_ttl = default_ttl_;
    res.finish.last_ttl_set = last_ttl_set_;
    res.finish.last_ttl = last_ttl_;
    res.set_last_ttl = !ttl_from_start_;
    res.seen_include = seen_include_;
    send(true);
  } catch (const std::bad_alloc &) {
    res.failure = QEL_R_NOMEMORY;
    res.ended = true;
  }
}

pipeline::pipeline(const loader &cfg, const std::string &file_, const char *data_, std::size_t len_,
                   const dns_name_t *origin)
    : file(file_), data(data_), len(len_), cfg_(cfg) {
  first_.set_origin(origin);
  truth_ = first_;
}

bool pipeline::start() {
  const std::size_t want = std::max<std::size_t>(dns__master_chunkmin, 1);
  const unsigned n = (unsigned)std::min<std::size_t>(
      std::min(kMaxParsers, std::max(1u, qel_os_ncpus() / 2)), len / want + 1);
  try {
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back(&pipeline::serve, this);
  } catch (const std::system_error &) {
    // As many as there are (none: the caller parses alone).
  }
  return !threads_.empty();
}

void pipeline::drop() {
  qel::lock_guard g(lock_);
  dropped_ = true;
  winding_.store(true, std::memory_order_relaxed);
  ready_.notify_all();
  flight_.notify_all();
  room_.notify_all();
  based_.notify_all();
}

void pipeline::stop() {
  drop();
  for (auto &t : threads_) t.join();
  threads_.clear();
}

std::unique_ptr<batch> pipeline::put(chunk &c, parsed &res, std::unique_ptr<batch> b, bool own, bool more) {
  qel::unique_lock g(lock_);
  if (!own)
    room_.wait(g, [&] { return res.out.size() < kDepth || dropped_ || c.cancel.load(std::memory_order_relaxed); });
  if (dropped_ || c.cancel.load(std::memory_order_relaxed)) {
    if (!more) return nullptr;
    b->reset();
    return b;
  }
  res.out.push_back(std::move(b));
  if (c.index == head_) ready_.notify_one();
  if (!more || spare_.empty()) return nullptr;
  std::unique_ptr<batch> next = std::move(spare_.back());
  spare_.pop_back();
  return next;
}

void pipeline::recycle(std::unique_ptr<batch> b) {
  if (b == nullptr) return;
  b->reset();
  qel::lock_guard g(lock_);
  if (spare_.size() < kSpare) spare_.push_back(std::move(b));
}

void pipeline::parse(chunk &c, parsed &res, const parsestate &st, bool own) {
  loader ld(cfg_.top_, cfg_.zclass_, cfg_.options_, cfg_.cb_, cfg_.mctx_);
  ld.parse_chunk(*this, c, res, st, own ? &carry_ : nullptr, own);
  qel::lock_guard g(lock_);
  res.done = true;
  if (res.set_last_ttl && !own && (!guessed_ || c.index >= guess_from_)) {
    guessed_ = true;
    guess_set_ = res.finish.last_ttl_set;
    guess_ttl_ = res.finish.last_ttl;
    guess_from_ = c.index;
  }
  if (c.index == head_) ready_.notify_one();
  if (based_waiting_ > 0) based_.notify_all();
}

// A parser thread: cuts the next chunk, waits for the state it starts from,
// parses it.
void pipeline::serve() {
  for (;;) {
    chunk *c = nullptr;
    parsestate st;
    {
      qel::unique_lock g(lock_);
      flight_.wait(g, [&] { return dropped_ || scanned_ || over_ || chunks_.size() - head_ < kFlight; });
      if (dropped_ || scanned_ || over_) return;
      auto next = std::make_unique<chunk>();
      c = next.get();
      c->index = chunks_.size();
      c->begin = cutter_.pos;
      c->line = cutter_.line;
      bool directive = false;
      c->end = dns__master_nextcut(data, len, &cutter_, std::max<std::size_t>(dns__master_chunkmin, 1), c->index == 0,
                                   &directive);
      c->exact = c->index == 0;
      c->base = last_directive_;
      if (directive) last_directive_ = c->index;
      if (c->end >= len) scanned_ = true;
      chunks_.push_back(std::move(next));
      if (c->index == head_) ready_.notify_one();
      if (c->base == ~std::size_t{0}) {
        st = first_;
      } else {
        chunk &base = *chunks_[c->base];
        based_waiting_++;
        based_.wait(g, [&] { return dropped_ || base.res->done; });
        based_waiting_--;
        if (dropped_) return;
        st = base.res->finish;
      }
      if (guessed_) {
        st.last_ttl_set = guess_set_;
        st.last_ttl = guess_ttl_;
      }
      c->start = st;
    }
    parse(*c, *c->res, st, false);
  }
}

// Does what c's parse assumed hold for what the chunks before it left?
bool pipeline::holds(const chunk &c) const {
  const parsestate &s = c.start, &t = truth_;
  const parsed &r = *c.res;
  if (s.originlen != t.originlen || std::memcmp(s.origin, t.origin, s.originlen) != 0) return false;
  if (s.default_ttl_set != t.default_ttl_set || s.default_ttl != t.default_ttl) return false;
  if (r.used_last_ttl && (s.last_ttl_set != t.last_ttl_set || s.last_ttl != t.last_ttl)) return false;
  if (r.carry_by_add && carry_.have) {
    // Its first add's owner may be that of the group left open, which it
    // would then have gone on.
    dns_name_t a, b;
    dns_name_init(&a, nullptr);
    dns_name_init(&b, nullptr);
    qel_region_t ra = {const_cast<unsigned char *>(carry_.owner.data()), (unsigned int)carry_.owner.size()};
    qel_region_t rb = {const_cast<unsigned char *>(r.first_owner.data()), (unsigned int)r.first_owner.size()};
    dns_name_fromregion(&a, &ra);
    dns_name_fromregion(&b, &rb);
    if (dns_name_caseequal(&a, &b)) return false;
  }
  return true;
}

// The group left open goes where the chunk's parse ended it.
void pipeline::stitch(batch &b) {
  const std::size_t at = b.carry_at;
  const unsigned long trigger = (unsigned long)b.items[at].index;
  b.carry_at = ~std::size_t{0};
  if (!carry_.have) {
    b.items.erase(b.items.begin() + (std::ptrdiff_t)at);
    return;
  }
  const std::size_t first = b.recs.size();
  const unsigned int shift = (unsigned int)b.bytes.size();
  for (rec r : carry_.recs) {
    r.offset += shift;
    b.recs.push_back(r);
  }
  b.bytes.insert(b.bytes.end(), carry_.bytes.begin(), carry_.bytes.end());
  b.items[at] = {batch::kind::group, b.groups.size(), QEL_R_SUCCESS};
  b.add_group(carry_.owner.data(), (unsigned int)carry_.owner.size(), carry_.file, first, carry_.recs.size(),
              trigger);
  carry_ = carried{};
  if (b.packed) {
    // Into its shard's pack, after that shard's groups of the items before it.
    batch::group &g = b.groups.back();
    dns_name_t owner;
    b.owner(g, &owner);
    g.shard = cfg_.cb_->shardof(cfg_.cb_->shard_private, &owner);
    std::size_t before = 0;
    for (std::size_t i = 0; i < at; ++i)
      if (b.items[i].what == batch::kind::group && b.groups[b.items[i].index].shard == g.shard) before++;
    b.pack_group(b.groups.size() - 1, before);
  }
}

// The group a chunk's last batch leaves open, copied out before the batch goes.
void pipeline::keep_open(const batch &b, const parsed &res) {
  next_carry_ = carried{};
  next_carry_.have = true;
  next_carry_.owner = res.open_owner;
  next_carry_.file = res.open_file;
  std::size_t lo = b.bytes.size(), hi = 0;
  for (std::size_t i = res.open_first; i < res.open_first + res.open_count; ++i) {
    lo = std::min<std::size_t>(lo, b.recs[i].offset);
    hi = std::max<std::size_t>(hi, b.recs[i].offset + b.recs[i].length);
  }
  if (lo > hi) lo = hi;
  next_carry_.bytes.assign(b.bytes.begin() + (std::ptrdiff_t)lo, b.bytes.begin() + (std::ptrdiff_t)hi);
  for (std::size_t i = res.open_first; i < res.open_first + res.open_count; ++i) {
    rec r = b.recs[i];
    r.offset -= (unsigned int)lo;
    next_carry_.recs.push_back(r);
  }
}

// All of the head chunk taken: what it leaves for the next.
void pipeline::finish_head(const parsed &res) {
  std::memcpy(truth_.origin, res.finish.origin, res.finish.originlen);
  truth_.originlen = res.finish.originlen;
  truth_.default_ttl_set = res.finish.default_ttl_set;
  truth_.default_ttl = res.finish.default_ttl;
  if (res.set_last_ttl) {
    truth_.last_ttl_set = res.finish.last_ttl_set;
    truth_.last_ttl = res.finish.last_ttl;
  }
  if (res.open) carry_ = std::move(next_carry_);
  seen_include_ = seen_include_ || res.seen_include;
  if (res.failure != QEL_R_SUCCESS) failure_ = res.failure;
}

std::unique_ptr<batch> pipeline::take() {
  qel::unique_lock g(lock_);
  for (;;) {
    if (dropped_ || over_) return nullptr;
    if (head_ == chunks_.size()) {
      if (scanned_) return nullptr;
      ready_.wait(g);
      continue;
    }
    chunk &c = *chunks_[head_];
    if (!c.checked) {
      if (c.res->out.empty() && !c.res->done) {
        ready_.wait(g);
        continue;
      }
      c.checked = true;
      if (!c.exact && !holds(c)) {
        // Parsed again here, from what truly holds; the first parse stops.
        c.cancel.store(true, std::memory_order_relaxed);
        room_.notify_all();
        ready_.wait(g, [&] { return c.res->done; });
        auto again = std::make_unique<parsed>();
        c.exact = true;
        c.cancel.store(false, std::memory_order_relaxed);
        g.unlock();
        parse(c, *again, truth_, true);
        g.lock();
        c.res = std::move(again);
      }
      if (c.exact) carry_ = carried{};  // ended in its parse, or never open
    }
    parsed &res = *c.res;
    if (res.out.size() >= 2 || (res.done && !res.out.empty())) {
      std::unique_ptr<batch> b = std::move(res.out.front());
      res.out.pop_front();
      const bool last = res.done && res.out.empty();
      if (res.out.size() + 1 == kDepth) room_.notify_all();
      g.unlock();
      if (last && res.open) keep_open(*b, res);
      if (b->carry_at != ~std::size_t{0}) stitch(*b);
      return b;
    }
    if (res.done) {
      finish_head(res);
      head_++;
      if (res.ended) {
        over_ = true;
        winding_.store(true, std::memory_order_relaxed);
        flight_.notify_all();
      } else if (chunks_.size() - head_ < kFlight) {
        flight_.notify_one();  // room for one more chunk: one parser cuts it
      }
      continue;
    }
    ready_.wait(g);
  }
}

// The adders of a staged load whose receiver takes sets on several threads:
// one thread and loader per shard of the owners. Each batch's groups go to
// the adder of their owner's shard, which adds them in file order, so that
// an owner's sets meet the database in the order one thread gives them; the
// caller passes on what they said, batch by batch in file order.
class adders {
 public:
  static constexpr unsigned kMax = 4;
  static constexpr std::size_t kFlight = 16;  // batches handed on and not yet passed on
  static constexpr std::size_t kAhead = 8;   // owners named to the receiver before their sets

  adders(const dns_name_t *top, dns_rdataclass_t zclass, unsigned int options, dns_rdatacallbacks_t *cb,
         qel_mem_t *mctx, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      auto &w = workers_.emplace_back(std::make_unique<worker>(top, zclass, options, cb, mctx));
      w->ld.shard_ = (int)i;
    }
    try {
      for (unsigned i = 0; i < count; ++i) threads_.emplace_back(&adders::serve, this, i);
    } catch (const std::system_error &) {
      stop();
      workers_.clear();  // no pool: the caller adds alone
    }
  }
  ~adders() { stop(); }
  bool usable() const { return !workers_.empty(); }
  unsigned size() const { return (unsigned)workers_.size(); }

  // Each adder has a queue and lock of its own, so that handing a round on
  // and an adder taking one wait on no other adder.
  void start(addround &r) {
    r.left.store(size(), std::memory_order_relaxed);
    for (auto &w : workers_) {
      bool idle;
      {
        qel::lock_guard g(w->lock);
        idle = w->queue.empty();
        w->queue.push_back(&r);
      }
      if (idle) w->go.notify_one();  // (one with rounds queued is awake, or woken)
    }
  }
  bool done(const addround &r) const { return r.left.load(std::memory_order_acquire) == 0; }
  void wait(addround &r) {
    if (done(r)) return;
    qel::unique_lock g(lock_);
    done_.wait(g, [&] { return done(r); });
  }
  // What is handed on and not yet added is dropped (each round still ends).
  void cancel() { cancel_.store(true, std::memory_order_relaxed); }

 private:
  struct worker {
    worker(const dns_name_t *top, dns_rdataclass_t zclass, unsigned int options, dns_rdatacallbacks_t *cb,
           qel_mem_t *mctx)
        : ld(top, zclass, options, cb, mctx) {}
    loader ld;
    qel::mutex lock;
    std::condition_variable_any go;
    std::deque<addround *> queue;  // under its lock
    bool quit = false;             // under its lock
  };

  // One group's sets of a round, as the batch holds it.
  struct entry {
    std::size_t group;
    const unsigned char *owner;
    unsigned int ownerlen, file;
    std::span<const rec> recs;
    const unsigned char *bytes;
  };

  void add(worker &w, addround &rd) {
    const batch &b = *rd.b;
    const unsigned shard = (unsigned)w.ld.shard_;
    if (b.packed) {
      static const batch::pack none;
      const batch::pack &p = shard < b.packs.size() ? b.packs[shard] : none;
      add_each(w, rd, rd.counts[shard], [&](std::size_t i) {
        const batch::shardgroup &e = p.groups[i];
        return entry{e.group,
                     p.names.data() + e.ownerat,
                     e.ownerlen,
                     e.file,
                     std::span<const rec>(p.recs.data() + e.first, e.count),
                     p.bytes.data()};
      });
    } else {
      const std::vector<std::size_t> &mine = rd.groups[shard];
      add_each(w, rd, mine.size(), [&](std::size_t i) {
        const batch::group &g = b.groups[mine[i]];
        return entry{mine[i],
                     b.names.data() + g.ownerat,
                     g.ownerlen,
                     g.file,
                     std::span<const rec>(b.recs.data() + g.first, g.count),
                     b.bytes.data()};
      });
    }
  }

  template <typename At>
  void add_each(worker &w, addround &rd, std::size_t count, At at) {
    const batch &b = *rd.b;
    const unsigned shard = (unsigned)w.ld.shard_;
    w.ld.keep_ = &rd.kept[shard];
    // Owners named to the receiver a few groups ahead of their sets, so that
    // looking each up waits on no miss in memory of its own.
    dns_rdatacallbacks_t *cb = w.ld.cb_;
    auto ahead = [&](std::size_t i) {
      if (cb->aheadshard == nullptr || i >= count) return;
      cb->aheadshard(cb->shard_private, shard, at(i).owner);
    };
    for (std::size_t i = 0; i < kAhead; ++i) ahead(i);
    for (std::size_t i = 0; i < count; ++i) {
      ahead(i + kAhead);
      const entry e = at(i);
      dns_name_t owner;
      dns_name_init(&owner, nullptr);
      qel_region_t reg = {const_cast<unsigned char *>(e.owner), e.ownerlen};
      dns_name_fromregion(&owner, &reg);
      w.ld.keep_group_ = e.group;
      qel_result_t r;
      try {
        r = w.ld.commit_group(&owner, b.files[e.file], e.recs, e.bytes);
      } catch (const std::bad_alloc &) {
        r = QEL_R_NOMEMORY;
      }
      if (r != QEL_R_SUCCESS) {
        rd.failed[shard] = {e.group, r};
        break;  // nothing of this shard after a failure counts
      }
    }
    w.ld.keep_ = nullptr;
  }

  void serve(unsigned i) {
    worker &w = *workers_[i];
    for (;;) {
      addround *r;
      {
        qel::unique_lock g(w.lock);
        w.go.wait(g, [&] { return !w.queue.empty() || w.quit; });
        if (w.queue.empty()) return;
        r = w.queue.front();
        w.queue.pop_front();
      }
      if (!cancel_.load(std::memory_order_relaxed)) add(w, *r);
      if (r->left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Under the lock the caller waits with, so that it cannot miss this.
        qel::lock_guard g(lock_);
        done_.notify_all();
      }
    }
  }

  void stop() {
    for (auto &w : workers_) {
      {
        qel::lock_guard g(w->lock);
        w->quit = true;
      }
      w->go.notify_one();
    }
    for (auto &t : threads_) t.join();
    threads_.clear();
  }

  std::vector<std::unique_ptr<worker>> workers_;
  std::vector<dns__thread> threads_;
  qel::mutex lock_;  // the caller's waits for a round
  std::condition_variable_any done_;
  std::atomic<bool> cancel_{false};
};

// Hands the leading items of b to the adders, up to the first that may note
// an error (a statement that failed, or a group whose own checks can): from
// there the caller goes on alone, as on one thread.
std::unique_ptr<addround> loader::hand_on(std::unique_ptr<batch> b, adders &pool, std::unique_ptr<addround> rd) {
  if (rd == nullptr)
    rd = std::make_unique<addround>();
  else
    rd->reset();
  const unsigned n = pool.size();
  const bool dupfail = (options_ & DNS_MASTER_CHECKDUPRRFAIL) != 0;
  rd->shards.resize(b->groups.size());
  rd->failed.resize(n);
  rd->groups.resize(n);
  rd->counts.assign(n, 0);
  rd->kept.resize(n);
  std::size_t end = 0;
  for (; end < b->items.size(); ++end) {
    const batch::item &it = b->items[end];
    if (it.what == batch::kind::note) break;
    if (it.what != batch::kind::group) continue;
    const batch::group &g = b->groups[it.index];
    if (dupfail || g.cname) break;
    unsigned shard = g.shard;
    if (shard == batch::kNoShard) {
      dns_name_t owner;
      b->owner(g, &owner);
      shard = cb_->shardof(cb_->shard_private, &owner);
    }
    INSIST(shard < n);
    if (b->packed)
      rd->counts[shard]++;
    else
      rd->groups[shard].push_back(it.index);
    rd->shards[it.index] = shard;
  }
  rd->end = end;
  rd->b = std::move(b);
  pool.start(*rd);
  return rd;
}

// Passes on what the adders said for a round they are done with, in file
// order; a failure to add ends the load as it would on one thread, after what
// came before it (true).
bool loader::pass_on(const addround &rd) {
  const batch &b = *rd.b;
  std::vector<std::size_t> at(rd.kept.size(), 0);  // each adder's next message
  for (std::size_t k = 0; k < rd.end; ++k) {
    const batch::item &it = b.items[k];
    if (it.what == batch::kind::message) {
      const batch::message &m = b.messages[it.index];
      if (m.fail)
        cb_->error(cb_, "%s", m.text.c_str());
      else
        cb_->warn(cb_, "%s", m.text.c_str());
      continue;
    }
    if (it.what != batch::kind::group) continue;
    const unsigned shard = rd.shards[it.index];
    const std::vector<said> &kept = rd.kept[shard];
    for (std::size_t &i = at[shard]; i < kept.size() && kept[i].group == it.index; ++i) {
      if (kept[i].what == said::kind::note)
        note(kept[i].result);
      else if (kept[i].what == said::kind::fail)
        cb_->error(cb_, "%s", kept[i].text.c_str());
      else
        cb_->warn(cb_, "%s", kept[i].text.c_str());
    }
    if (rd.failed[shard].group == it.index) {
      note(rd.failed[shard].result);
      return true;
    }
  }
  return false;
}

qel_result_t loader::load_staged(const std::string &file, const char *data, std::size_t len,
                                 const dns_name_t *origin) {
  // Adders on several threads, when the receiver takes sets so: set up
  // with the first batch, before its first set, the names the file holds
  // guessed from it.
  std::unique_ptr<adders> pool;
  bool shardable = cb_->add != nullptr && cb_->addshard != nullptr && cb_->shard_private == cb_->add_private;
  pipeline ch(*this, file, data, len, origin);
  auto setup = [&](const batch &first) {
    shardable = false;
    const unsigned want = std::min(adders::kMax, std::max(1u, qel_os_ncpus() / 2));
    if (want < 2) return;
    const std::size_t names = first.upto == 0 ? first.groups.size() : first.groups.size() * (len / first.upto);
    const unsigned n = cb_->setshards(cb_->shard_private, want, names, 0);
    if (n < 2) return;
    pool = std::make_unique<adders>(top_, zclass_, options_, cb_, mctx_, n);
    if (!pool->usable())
      pool.reset();
    else
      ch.shard_groups();
  };
  if (len > 0xffffffffu || !ch.start()) {
    // Too large a file for the tokenizer is refused as one pass refuses it;
    // with no thread to be had, the load takes one stage.
    (void)load_text(file, data, len, origin, 0);
    return finish();
  }
  // What a load on one thread does after an error, without seeing the
  // statements after it: a failure to add ends everything; an error noted
  // while adding lets the rest of that statement through, as the parser
  // would still have finished it.
  bool dropping = false;
  unsigned long limit = ~0ul;
  std::vector<rec> kept;
  // Batches handed to adders, in file order: passed on once done. When one
  // is not wholly theirs, all before it are passed on and its rest done here.
  std::deque<std::unique_ptr<addround>> flight;
  // Rounds and batches done with are filled again rather than made anew.
  std::vector<std::unique_ptr<addround>> rounds;
  auto spare = [&] {
    std::unique_ptr<addround> rd;
    if (!rounds.empty()) {
      rd = std::move(rounds.back());
      rounds.pop_back();
    }
    return rd;
  };
  auto done_with = [&](std::unique_ptr<addround> rd) {
    ch.recycle(std::move(rd->b));
    if (rounds.size() <= adders::kFlight) rounds.push_back(std::move(rd));
  };
  auto land = [&](bool wait) {
    while (!dropping && !flight.empty() && (wait || flight.size() > adders::kFlight || pool->done(*flight.front()))) {
      pool->wait(*flight.front());
      if (pass_on(*flight.front())) {
        dropping = true;
        ch.drop();
      }
      done_with(std::move(flight.front()));
      flight.pop_front();
    }
  };
  struct lander {  // every round ends before the database is used again
    std::deque<std::unique_ptr<addround>> &flight;
    std::unique_ptr<adders> &pool;
    ~lander() {
      if (pool == nullptr) return;
      pool->cancel();
      for (auto &r : flight) pool->wait(*r);
    }
  } landing{flight, pool};
  while (auto b = ch.take()) {
    std::size_t from = 0;
    if (shardable) setup(*b);
    if (pool != nullptr && first_error_ == QEL_R_SUCCESS) {
      std::unique_ptr<addround> rd = hand_on(std::move(b), *pool, spare());
      if (rd->end == rd->b->items.size()) {
        flight.push_back(std::move(rd));
        land(false);
        if (dropping) break;
        continue;
      }
      pool->wait(*rd);  // and so every round before it
      land(true);
      if (!dropping && pass_on(*rd)) {
        dropping = true;
        ch.drop();
      }
      if (dropping) break;
      b = std::move(rd->b);
      from = rd->end;
      done_with(std::move(rd));
    }
    for (const batch::item &it : std::span(b->items).subspan(from)) {
      if (dropping) break;
      if (it.what == batch::kind::note) {
        note(it.result);
        continue;
      }
      if (it.what == batch::kind::message) {
        const batch::message &m = b->messages[it.index];
        if (m.stmt > limit) continue;
        if (m.fail)
          cb_->error(cb_, "%s", m.text.c_str());
        else
          cb_->warn(cb_, "%s", m.text.c_str());
        continue;
      }
      const batch::group &g = b->groups[it.index];
      std::span<const rec> recs(b->recs.data() + g.first, g.count);
      if (limit != ~0ul) {
        kept.clear();
        for (const rec &x : recs)
          if (x.stmt <= limit) kept.push_back(x);
        if (kept.empty()) continue;
        recs = kept;
      }
      dns_name_t owner;
      b->owner(g, &owner);
      const bool clean = first_error_ == QEL_R_SUCCESS;
      qel_result_t r = commit_group(&owner, b->files[g.file], recs, b->bytes.data());
      if (r != QEL_R_SUCCESS) note(r);
      if (clean && r != QEL_R_SUCCESS) {
        dropping = true;
        ch.drop();
      } else if (clean && first_error_ != QEL_R_SUCCESS) {
        limit = g.trigger;
        ch.wind_down();
      }
    }
    if (dropping) break;
    ch.recycle(std::move(b));
  }
  land(true);
  ch.stop();
  seen_include_ = ch.seen_include();
  qel_result_t f = ch.failure();
  if (f != QEL_R_SUCCESS && !dropping) note(f);
  if (first_error_ != QEL_R_SUCCESS) return first_error_;
  return seen_include_ ? DNS_R_SEENINCLUDE : QEL_R_SUCCESS;
}

// A raw file read a block at a time.
qel_result_t load_raw_file(const char *path, const dns_name_t *top, dns_rdataclass_t zclass,
                           dns_rdatacallbacks_t *cb) {
  std::FILE *f = nullptr;
  qel_result_t r = open_file(path, &f);
  if (r != QEL_R_SUCCESS) {
    if (cb->error != nullptr) cb->error(cb, "%s: %s", path, dns_result_totext(r));
    return r;
  }
  r = dns__master_loadrawfile(f, path, top, zclass, cb);
  std::fclose(f);
  return r;
}

template <typename Text>
qel_result_t load_text_image(const std::string &name, const Text &data,
                             const dns_name_t *origin, const dns_name_t *top,
                             dns_rdataclass_t zclass, unsigned int options,
                             dns_rdatacallbacks_t *cb, qel_mem_t *mctx) {
  loader ld(top, zclass, options, cb, mctx);
  // Staged when the file is large enough to pay for a thread; a load that
  // goes on past errors keeps to one thread.
  if (data.size() >= dns__master_stagedmin && (options & DNS_MASTER_MANYERRORS) == 0)
    return ld.load_staged(name, data.data(), data.size(), origin);
  (void)ld.load_text(name, data.data(), data.size(), origin, 0);
  return ld.finish();
}

}  // namespace

qel_result_t dns_master_loadfile2(const char *master_file, const dns_name_t *origin,
                                  const dns_name_t *top, dns_rdataclass_t zclass,
                                  unsigned int options, dns_rdatacallbacks_t *callbacks,
                                  qel_mem_t *mctx, dns_masterformat_t format) {
  REQUIRE(master_file != nullptr && callbacks != nullptr);
  REQUIRE(DNS_NAME_VALID(origin) && DNS_NAME_VALID(top));
  filetext data;
  qel_result_t r;
  try {
    if (format == dns_masterformat_raw) return load_raw_file(master_file, top, zclass, callbacks);
    r = read_file(master_file, &data);
    if (r != QEL_R_SUCCESS) {
      if (callbacks->error != nullptr)
        callbacks->error(callbacks, "%s: %s", master_file, dns_result_totext(r));
      return r;
    }
    return load_text_image(master_file, data, origin, top, zclass, options, callbacks, mctx);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
}

qel_result_t dns_master_loadfile(const char *master_file, const dns_name_t *origin,
                                 const dns_name_t *top, dns_rdataclass_t zclass,
                                 unsigned int options, dns_rdatacallbacks_t *callbacks,
                                 qel_mem_t *mctx) {
  return dns_master_loadfile2(master_file, origin, top, zclass, options, callbacks, mctx,
                              dns_masterformat_text);
}

qel_result_t dns_master_loadstream(std::FILE *stream, const dns_name_t *origin,
                                   const dns_name_t *top, dns_rdataclass_t zclass,
                                   unsigned int options, dns_rdatacallbacks_t *callbacks,
                                   qel_mem_t *mctx) {
  REQUIRE(stream != nullptr && callbacks != nullptr);
  try {
    std::string data;
    qel_result_t r = read_stream(stream, &data);
    if (r != QEL_R_SUCCESS) return r;
    return load_text_image("stream", data, origin, top, zclass, options, callbacks, mctx);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
}

qel_result_t dns_master_loadbuffer(qel_buffer_t *buffer, const dns_name_t *origin,
                                   const dns_name_t *top, dns_rdataclass_t zclass,
                                   unsigned int options, dns_rdatacallbacks_t *callbacks,
                                   qel_mem_t *mctx) {
  REQUIRE(buffer != nullptr && callbacks != nullptr);
  try {
    std::string data((const char *)qel_buffer_current(buffer), qel_buffer_remaininglength(buffer));
    return load_text_image("buffer", data, origin, top, zclass, options, callbacks, mctx);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
}

qel_result_t dns_master_loadraw(const unsigned char *data, std::size_t length, const char *name,
                                const dns_name_t *origin, const dns_name_t *top,
                                dns_rdataclass_t zclass, unsigned int options,
                                dns_rdatacallbacks_t *callbacks, qel_mem_t *mctx) {
  (void)origin;
  (void)options;
  (void)mctx;
  REQUIRE(callbacks != nullptr);
  try {
    return dns__master_loadrawimage(data, length, name != nullptr ? name : "raw", top, zclass, callbacks);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
}

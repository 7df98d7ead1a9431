// The journal file, below the dns_journal_* API: layout, checks and I/O on
// plain records (wire owner, type, class, TTL, data).
//
// Layout (all integers big-endian):
//   header, 64 bytes: the text ";tarn journal 1\n" (16), u32 first serial,
//   u32 last serial, u64 begin offset, u64 end offset, u32 flags (1: holds
//   transactions), u32 checksum of bytes 0..43, then the tail: u64 tail end,
//   u32 tail last serial, u32 checksum of bytes 0..59 (all zeros: none).
//   transactions from begin to end, each: u32 magic "TXN1", u32 body length,
//   u32 serial from, u32 serial to, u32 record count, u32 checksum of the body,
//   then the body: per record the owner in wire form, u16 type, u16 class,
//   u32 TTL, u16 data length, the data. Records are in IXFR order: old SOA,
//   deletions, new SOA, additions.
// An append writes past `end`, syncs, then rewrites the header with the new
// end and syncs again; bytes past `end` are an unfinished append and ignored.
// An append may leave its header unsynced: the next append's first sync (or
// `sync`) makes it durable, and since the header is written only after its
// body is on disk, a crash can lose that transaction but never expose a
// header that names bytes not yet written.
//
// Transactions that can be made again after a crash may also go to the
// tail: written past `end` without a sync, named only by the tail fields.
// A reader takes the tail when every transaction in it checks and chains on
// from the last serial up to the tail's end and serial, and ignores all of
// it otherwise; so a killed process loses none of it and a power failure at
// most the tail, while the header's own end still names only synced bytes.
// Every kGroup tail transactions, any other append, and `sync` make the
// tail durable with one sync.
#pragma once

#include <qel/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qeldb {

constexpr unsigned kJournalHeader = 64;
constexpr unsigned kTxnHeader = 24;
constexpr unsigned kGroup = 64;  // tail transactions per sync

struct jrecord {
  std::vector<std::uint8_t> owner;  // wire form
  std::uint16_t type = 0, rdclass = 0;
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> data;
};

struct jtxn {
  std::uint64_t offset = 0;  // of the transaction header
  std::uint32_t length = 0, from = 0, to = 0, count = 0;
};

// Syncs the directory that holds path (after a create or a rename in it).
qel_result_t syncdir(const std::string &path);

std::uint32_t crc32(const std::uint8_t *p, std::size_t n, std::uint32_t crc = 0);

struct jfile {
  int fd = -1;
  bool writable = false;
  std::string path;
  std::uint32_t first = 0, last = 0;
  std::uint64_t begin = kJournalHeader, end = kJournalHeader;
  bool nonempty = false;
  // The synced part the header's own fields name; end and last above
  // include the tail, of `tail` transactions.
  std::uint64_t dend = kJournalHeader;
  std::uint32_t dlast = 0;
  bool dnonempty = false;
  unsigned int tail = 0;
  std::vector<jtxn> index;  // complete once scanned
  bool scanned = false;

  ~jfile();
  // mode 0 read, 1 create (or open) for appending, 2 open existing for appending,
  // 3 a fresh empty temporary of the caller's own (never through a symlink).
  qel_result_t open(const char *file, int mode);
  // One checked transaction body, parsed.
  qel_result_t read(const jtxn &t, std::vector<jrecord> &out);
  // Checks every transaction and builds the index (once).
  qel_result_t scan();
  // Appends a transaction (records in IXFR order) and makes it durable;
  // with `syncheader` false it goes to the tail, or, when that is full, is
  // made durable with the tail but its header not yet synced.
  qel_result_t append(std::uint32_t from, std::uint32_t to, const std::vector<jrecord> &recs, bool syncheader = true);
  // Makes what was written durable.
  qel_result_t sync();
  // Whether path still names this file, with the header this handle wrote
  // or read last: no other writer came in between.
  bool current(const char *file);

 private:
  qel_result_t load();
  // The transaction at off read and checked; QEL_R_NOMORE when it would
  // run past limit.
  qel_result_t check(std::uint64_t off, std::uint64_t limit, jtxn *x, std::vector<std::uint8_t> &body,
                     std::vector<jrecord> &recs);
  // Whether the transactions from `end` to tend check and chain up to tlast.
  bool readtail(std::uint64_t tend, std::uint32_t tlast, std::uint32_t *tfirst, unsigned int *count);
  void settled();  // the synced part is all there is
  struct state {
    std::uint32_t first, last, dlast;
    std::uint64_t end, dend;
    bool nonempty, dnonempty;
    unsigned int tail;
  };
  state save() const;
  void restore(const state &s);
  qel_result_t writeheader();
  void header_bytes(std::uint8_t *h) const;
};

// Parses a checked body; false when malformed.
bool parse_body(const std::uint8_t *p, std::size_t n, std::uint32_t count, std::vector<jrecord> &out);
void encode_record(const jrecord &r, std::vector<std::uint8_t> &out);

}  // namespace qeldb

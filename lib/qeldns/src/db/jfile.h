// The journal file, below the dns_journal_* API: layout, checks and I/O on
// plain records (wire owner, type, class, TTL, data).
//
// Layout (all integers big-endian):
//   header, 64 bytes: the text ";tarn journal 1\n" (16), u32 first serial,
//   u32 last serial, u64 begin offset, u64 end offset, u32 flags (1: holds
//   transactions), u32 checksum of bytes 0..43, then zeros.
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
#pragma once

#include <qel/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qeldb {

constexpr unsigned kJournalHeader = 64;
constexpr unsigned kTxnHeader = 24;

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
  // with `syncheader` false its header is written but not yet synced.
  qel_result_t append(std::uint32_t from, std::uint32_t to, const std::vector<jrecord> &recs, bool syncheader = true);
  // Makes what was written durable.
  qel_result_t sync();

 private:
  qel_result_t load();
  qel_result_t writeheader();
  void header_bytes(std::uint8_t *h) const;
};

// Parses a checked body; false when malformed.
bool parse_body(const std::uint8_t *p, std::size_t n, std::uint32_t count, std::vector<jrecord> &out);
void encode_record(const jrecord &r, std::vector<std::uint8_t> &out);

}  // namespace qeldb

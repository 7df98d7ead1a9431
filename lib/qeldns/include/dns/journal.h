// Zone journals: the changes of a zone as a sequence of transactions, each
// the difference between two SOA serials in IXFR order (old SOA, deleted
// records, new SOA, added records). One file format for the daemon, the
// journal printer and the checkers.
//
// File layout (big-endian): a 64-byte header (";tarn journal 1\n", first and
// last serial, begin and end offsets, flags, header checksum), then the
// transactions, each a 24-byte header ("TXN1", body length, serial from,
// serial to, record count, body checksum) and its records (wire owner, type,
// class, TTL, data length, data). An append writes and syncs the
// transaction, then the header that covers it; bytes past the header's end
// are an unfinished append, ignored and overwritten later, or the unsynced
// tail that the header's last 16 bytes name.
//
// dns_journal_print writes, per transaction,
//   "transaction: serial FROM -> TO\n"
// then one line per record, "del " or "add " and its master-file text.
#pragma once

#include <dns/db.h>
#include <dns/diff.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <qel/mem.h>

#include <cstdio>

#define DNS_JOURNAL_READ 0x00u
#define DNS_JOURNAL_CREATE 0x01u  // create when missing, open to append
#define DNS_JOURNAL_WRITE 0x02u   // open an existing journal to append

struct dns_journal;
using dns_journal_t = struct dns_journal;

// Read mode: QEL_R_NOTFOUND for a missing file, DNS_R_BADJOURNAL for a
// malformed one.
[[nodiscard]] qel_result_t dns_journal_open(qel_mem_t *mctx, const char *filename, unsigned int mode,
                                            dns_journal_t **journalp);
void dns_journal_destroy(dns_journal_t **journalp);

bool dns_journal_empty(dns_journal_t *j);
std::uint32_t dns_journal_first_serial(dns_journal_t *j);
std::uint32_t dns_journal_last_serial(dns_journal_t *j);

// Appends one transaction: the diff holds the old SOA's deletion and the new
// SOA's addition. The old serial must be the journal's last (QEL_R_RANGE
// otherwise) unless the journal is empty. Success only once it is durable.
[[nodiscard]] qel_result_t dns_journal_write_transaction(dns_journal_t *j, dns_diff_t *diff);
// The same; with `durable` false, for changes that can be made again after a
// crash (the zone's own signatures and chains), the transaction joins the
// journal's unsynced tail, which every reader takes while all of it checks:
// a killed process loses none of it, a power failure at most the tail. Every
// 64th such transaction, any durable append and dns_journal_sync make the
// tail durable with one sync.
[[nodiscard]] qel_result_t dns_journal_write_recomputable(dns_journal_t *j, dns_diff_t *diff, bool durable);
// Makes every transaction appended so far durable.
[[nodiscard]] qel_result_t dns_journal_sync(dns_journal_t *j);
// Whether a handle open to append can append again: filename still names its
// file and nobody else wrote to it since (else open it again).
bool dns_journal_current(dns_journal_t *j, const char *filename);

// QEL_R_RANGE when begin does not start a stored transaction or end cannot be
// reached from it.
[[nodiscard]] qel_result_t dns_journal_iter_init(dns_journal_t *j, std::uint32_t begin_serial,
                                                 std::uint32_t end_serial);
// QEL_R_NOMORE at the end.
[[nodiscard]] qel_result_t dns_journal_first_rr(dns_journal_t *j);
[[nodiscard]] qel_result_t dns_journal_next_rr(dns_journal_t *j);
// The current record; the pointers stay valid until the next step.
void dns_journal_current_rr(dns_journal_t *j, dns_name_t **name, std::uint32_t *ttl, dns_rdata_t **rdata);

// The journal as text on file; DNS_R_BADJOURNAL for a malformed journal.
[[nodiscard]] qel_result_t dns_journal_print(qel_mem_t *mctx, const char *filename, std::FILE *file);

// Applies the transactions from the database's SOA serial on in one new
// version and commits it. DNS_R_UPTODATE when there is nothing to apply,
// QEL_R_NOTFOUND without a journal, QEL_R_RANGE when the serial is not in it.
#define DNS_JOURNALOPT_RESIGN 0x01u
[[nodiscard]] qel_result_t dns_journal_rollforward(qel_mem_t *mctx, dns_db_t *db, unsigned int options,
                                                   const char *filename);

// Keeps the journal under size bytes by dropping whole transactions that end
// at or before serial; writes a new file, syncs it and renames it over the old.
[[nodiscard]] qel_result_t dns_journal_compact(qel_mem_t *mctx, const char *filename, std::uint32_t serial,
                                               std::uint32_t size);

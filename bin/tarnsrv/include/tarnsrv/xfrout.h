// Outgoing zone transfers (AXFR and IXFR) and the record streams they read.
//
// A record stream yields records (owner, TTL, datum) one at a time and can
// be paused between messages, so that it holds no database lock while a send
// is in flight. A full or incremental transfer reads a compound stream
// {current SOA, data, current SOA}:
//
//   rrstream_t *soa = nullptr, *data = nullptr, *all = nullptr;
//   soa_rrstream_create(mctx, db, ver, &soa);
//   axfr_rrstream_create(mctx, db, ver, &data);
//   compound_rrstream_create(mctx, &soa, &data, &all);
//   for (r = all->methods->first(all); r == QEL_R_SUCCESS; r = all->methods->next(all)) ...
//   all->methods->destroy(&all);
#pragma once

#include <tarnsrv/client.h>

#include <dns/db.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <cstdint>

struct rrstream;
using rrstream_t = struct rrstream;

struct rrstream_methods {
  qel_result_t (*first)(rrstream_t *stream);
  qel_result_t (*next)(rrstream_t *stream);
  // Valid after first or next succeeded; the stream owns name and datum.
  void (*current)(rrstream_t *stream, dns_name_t **name, std::uint32_t *ttl, dns_rdata_t **rdata);
  void (*pause)(rrstream_t *stream);
  void (*destroy)(rrstream_t **streamp);
};
using rrstream_methods_t = struct rrstream_methods;

// The head of every kind of stream.
struct rrstream {
  qel_mem_t *mctx;
  const rrstream_methods_t *methods;
};

// The journal's changes from begin to end serial: QEL_R_NOTFOUND without a
// journal file, QEL_R_RANGE when the serials are not in it.
[[nodiscard]] qel_result_t ixfr_rrstream_create(qel_mem_t *mctx, const char *journal_filename,
                                                std::uint32_t begin_serial, std::uint32_t end_serial,
                                                rrstream_t **sp);
// Every record of the version except the SOA.
[[nodiscard]] qel_result_t axfr_rrstream_create(qel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *ver,
                                                rrstream_t **sp);
// The version's one SOA record.
[[nodiscard]] qel_result_t soa_rrstream_create(qel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *ver,
                                               rrstream_t **sp);
// {SOA, data, SOA}; takes both streams over and clears the caller's pointers.
[[nodiscard]] qel_result_t compound_rrstream_create(qel_mem_t *mctx, rrstream_t **soa_stream,
                                                    rrstream_t **data_stream, rrstream_t **sp);

// One record as master-file text at debug level 8 in the outgoing-transfer category.
void log_rr(dns_name_t *name, dns_rdata_t *rdata, std::uint32_t ttl);

// AXFR (252) or IXFR (251) request of the client, on its task.
void ns_xfr_start(ns_client_t *client, dns_rdatatype_t reqtype);

// Record streams for outgoing transfers: the journal's differences, every
// record of one database version, the current SOA, and the compound stream
// that frames data with the SOA. Also the per-record debug line.

#include <tarnsrv/xfrout.h>

#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>

#include <dns/diff.h>
#include <dns/journal.h>
#include <dns/log.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/rriterator.h>
#include <qel/assertions.h>
#include <qel/buffer.h>
#include <qel/log.h>

namespace {

// Walks DNS records one at a time behind a table of methods, so that a transfer can read a
// journal, a database version or a lone SOA in the same way. A source stream is created first and
// then wrapped by the compound stream, which takes it over and forwards each call to the component
// its state selects. Callers run first, then alternate current and next until a result other than
// success comes back, and finish with destroy. Each stream holds its own reference to the memory
// context from creation to destroy.
constexpr const char *kTooLargeToPrint = "<RR too large to print>";

// T must hold its rrstream_t in a member named common. The reference taken here is given back by
// stream_free, so the stream does not depend on the caller keeping its own. Returns null when the
// allocation fails, with nothing attached.
template <class T>
T *stream_new(qel_mem_t *mctx, const rrstream_methods_t *methods) {
  T *s = qel_mem_new<T>(mctx);
  if (s == nullptr) return nullptr;
  s->common.mctx = nullptr;
  qel_mem_attach(mctx, &s->common.mctx);
  s->common.methods = methods;
  return s;
}

template <class T>
void stream_free(T *s) {
  // The context pointer is copied out first, because the object that holds it is gone after the
  // delete. The reference is dropped last, because the delete still needs the context.
  qel_mem_t *mctx = s->common.mctx;
  qel_mem_delete(mctx, s);
  qel_mem_detach(&mctx);
}

// Fills the pause slot for the journal and SOA streams, so the compound stream can pause a
// component without a null test.
void rrstream_noop_pause(rrstream_t *) {}

// ---- journal stream ----

struct ixfr_rrstream_t {
  rrstream_t common;  // first, so that the head converts
  // Null until the journal is opened; destroy tests it, so a stream whose open failed can still be
  // destroyed.
  dns_journal_t *journal = nullptr;
};

qel_result_t ixfr_rrstream_first(rrstream_t *rs) {
  return dns_journal_first_rr(reinterpret_cast<ixfr_rrstream_t *>(rs)->journal);
}
qel_result_t ixfr_rrstream_next(rrstream_t *rs) {
  return dns_journal_next_rr(reinterpret_cast<ixfr_rrstream_t *>(rs)->journal);
}
void ixfr_rrstream_current(rrstream_t *rs, dns_name_t **name, std::uint32_t *ttl, dns_rdata_t **rdata) {
  dns_journal_current_rr(reinterpret_cast<ixfr_rrstream_t *>(rs)->journal, name, ttl, rdata);
}
void ixfr_rrstream_destroy(rrstream_t **rsp) {
  auto *s = reinterpret_cast<ixfr_rrstream_t *>(*rsp);
  if (s->journal != nullptr) dns_journal_destroy(&s->journal);
  stream_free(s);
  *rsp = nullptr;
}

const rrstream_methods_t ixfr_rrstream_methods = {ixfr_rrstream_first, ixfr_rrstream_next, ixfr_rrstream_current,
                                                  rrstream_noop_pause, ixfr_rrstream_destroy};

// ---- database stream ----

struct axfr_rrstream_t {
  rrstream_t common;
  dns_rriterator_t it;
  // True only after dns_rriterator_init has succeeded. Destroy must not tear down an iterator that
  // was never set up.
  bool it_valid = false;
};

// Usable only while the iterator stands on a record, which is why both callers test for success
// before they ask.
bool current_is_soa(dns_rriterator_t *it) {
  dns_name_t *name = nullptr;
  std::uint32_t ttl = 0;
  dns_rdata_t *rdata = nullptr;
  dns_rriterator_current(it, &name, &ttl, nullptr, &rdata);
  return rdata->type == dns_rdatatype_soa;
}

qel_result_t axfr_rrstream_first(rrstream_t *rs) {
  auto *s = reinterpret_cast<axfr_rrstream_t *>(rs);
  qel_result_t result = dns_rriterator_first(&s->it);
  // The SOA comes from the SOA stream, at both ends.
  while (result == QEL_R_SUCCESS && current_is_soa(&s->it)) result = dns_rriterator_next(&s->it);
  // If skipping runs off the end, the iterator's own result goes back, so a version with nothing
  // but its SOA gives an empty stream.
  return result;
}
qel_result_t axfr_rrstream_next(rrstream_t *rs) {
  auto *s = reinterpret_cast<axfr_rrstream_t *>(rs);
  qel_result_t result;
  // Steps once in any case, then again past an SOA. With records A, SOA, MX, a call made on A
  // moves twice and stops on MX.
  do {
    result = dns_rriterator_next(&s->it);
  } while (result == QEL_R_SUCCESS && current_is_soa(&s->it));
  return result;
}
void axfr_rrstream_current(rrstream_t *rs, dns_name_t **name, std::uint32_t *ttl, dns_rdata_t **rdata) {
  auto *s = reinterpret_cast<axfr_rrstream_t *>(rs);
  dns_rriterator_current(&s->it, name, ttl, nullptr, rdata);
}
void axfr_rrstream_pause(rrstream_t *rs) { dns_rriterator_pause(&reinterpret_cast<axfr_rrstream_t *>(rs)->it); }
void axfr_rrstream_destroy(rrstream_t **rsp) {
  auto *s = reinterpret_cast<axfr_rrstream_t *>(*rsp);
  if (s->it_valid) dns_rriterator_destroy(&s->it);
  stream_free(s);
  *rsp = nullptr;
}

const rrstream_methods_t axfr_rrstream_methods = {axfr_rrstream_first, axfr_rrstream_next, axfr_rrstream_current,
                                                  axfr_rrstream_pause, axfr_rrstream_destroy};

// ---- SOA stream ----

struct soa_rrstream_t {
  rrstream_t common;
  // Owned by the stream. The current method hands out pointers into it, so they are good only
  // until destroy.
  dns_difftuple_t *soa_tuple = nullptr;
};

// There is no position to reset: first always succeeds and next always ends the stream. That is
// why one object can stand at both ends of the compound stream and be read twice.
qel_result_t soa_rrstream_first(rrstream_t *) { return QEL_R_SUCCESS; }
qel_result_t soa_rrstream_next(rrstream_t *) { return QEL_R_NOMORE; }
void soa_rrstream_current(rrstream_t *rs, dns_name_t **name, std::uint32_t *ttl, dns_rdata_t **rdata) {
  auto *s = reinterpret_cast<soa_rrstream_t *>(rs);
  *name = &s->soa_tuple->name;
  *ttl = s->soa_tuple->ttl;
  *rdata = &s->soa_tuple->rdata;
}
void soa_rrstream_destroy(rrstream_t **rsp) {
  auto *s = reinterpret_cast<soa_rrstream_t *>(*rsp);
  if (s->soa_tuple != nullptr) dns_difftuple_free(&s->soa_tuple);
  stream_free(s);
  *rsp = nullptr;
}

const rrstream_methods_t soa_rrstream_methods = {soa_rrstream_first, soa_rrstream_next, soa_rrstream_current,
                                                 rrstream_noop_pause, soa_rrstream_destroy};

// ---- compound stream ----

struct compound_rrstream_t {
  rrstream_t common;
  // Slots 0 and 2 hold the same SOA stream and slot 1 the data: three positions, but two owned
  // objects.
  rrstream_t *components[3] = {nullptr, nullptr, nullptr};
  // Index into components, and -1 until first has run.
  int state = -1;
  // Result of the latest first or next. It starts as a failure, so current trips its assertion if
  // it is called too early.
  qel_result_t result = QEL_R_FAILURE;
};

qel_result_t compound_rrstream_first(rrstream_t *rs) {
  auto *s = reinterpret_cast<compound_rrstream_t *>(rs);
  s->state = 0;
  // An empty component is passed over by raising state inside the condition. The test after ++
  // holds for every state reached here, and state < 2 keeps the index from going past 2. With the
  // SOA stream in slot 0, first succeeds at once and state stays 0.
  do {
    rrstream_t *curstream = s->components[s->state];
    s->result = curstream->methods->first(curstream);
  } while (s->result == QEL_R_NOMORE && s->state < 2 && ++s->state >= 0);
  return s->result;
}

// First must have run, because state is used as an index at once. With data records A and B the
// whole sequence is SOA, A, B, SOA: the call made on the opening SOA gets QEL_R_NOMORE from slot
// 0, moves state to 1 and lands on A.
qel_result_t compound_rrstream_next(rrstream_t *rs) {
  auto *s = reinterpret_cast<compound_rrstream_t *>(rs);
  rrstream_t *curstream = s->components[s->state];
  s->result = curstream->methods->next(curstream);
  // A loop, so that an empty data stream is crossed within one call: state goes 0, 1, 2 and the
  // closing SOA directly follows the opening one. An error other than QEL_R_NOMORE leaves the loop
  // and reaches the caller with state unchanged.
  while (s->result == QEL_R_NOMORE) {
    // The exhausted component is paused before the next one starts, and also at the very end,
    // before the final return.
    curstream->methods->pause(curstream);
    if (s->state == 2) return QEL_R_NOMORE;
    s->state++;
    curstream = s->components[s->state];
    s->result = curstream->methods->first(curstream);
  }
  return s->result;
}

void compound_rrstream_current(rrstream_t *rs, dns_name_t **name, std::uint32_t *ttl, dns_rdata_t **rdata) {
  auto *s = reinterpret_cast<compound_rrstream_t *>(rs);
  INSIST(0 <= s->state && s->state < 3);
  // After the end or an error there is no current record, so a caller has to check the result of
  // first or next before asking for one.
  INSIST(s->result == QEL_R_SUCCESS);
  rrstream_t *curstream = s->components[s->state];
  curstream->methods->current(curstream, name, ttl, rdata);
}

void compound_rrstream_pause(rrstream_t *rs) {
  auto *s = reinterpret_cast<compound_rrstream_t *>(rs);
  INSIST(0 <= s->state && s->state < 3);
  rrstream_t *curstream = s->components[s->state];
  curstream->methods->pause(curstream);
}

void compound_rrstream_destroy(rrstream_t **rsp) {
  auto *s = reinterpret_cast<compound_rrstream_t *>(*rsp);
  // Slots 0 and 1 cover both owned streams; a destroy through slot 2 as well would free the SOA
  // stream twice.
  s->components[0]->methods->destroy(&s->components[0]);
  s->components[1]->methods->destroy(&s->components[1]);
  s->components[2] = nullptr;  // the SOA stream again, already gone
  stream_free(s);
  *rsp = nullptr;
}

const rrstream_methods_t compound_rrstream_methods = {compound_rrstream_first, compound_rrstream_next,
                                                      compound_rrstream_current, compound_rrstream_pause,
                                                      compound_rrstream_destroy};

}  // namespace

qel_result_t ixfr_rrstream_create(qel_mem_t *mctx, const char *journal_filename, std::uint32_t begin_serial,
                                  std::uint32_t end_serial, rrstream_t **sp) {
  REQUIRE(sp != nullptr && *sp == nullptr);
  auto *s = stream_new<ixfr_rrstream_t>(mctx, &ixfr_rrstream_methods);
  if (s == nullptr) return QEL_R_NOMEMORY;
  rrstream_t *rs = &s->common;
  qel_result_t result = dns_journal_open(mctx, journal_filename, DNS_JOURNAL_READ, &s->journal);
  // The range is set up only on an opened journal. A failure of either step shares the cleanup
  // below, and *sp is written only on success.
  if (result == QEL_R_SUCCESS) result = dns_journal_iter_init(s->journal, begin_serial, end_serial);
  if (result != QEL_R_SUCCESS) {
    ixfr_rrstream_destroy(&rs);
    return result;
  }
  *sp = rs;
  return QEL_R_SUCCESS;
}

qel_result_t axfr_rrstream_create(qel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *ver, rrstream_t **sp) {
  REQUIRE(sp != nullptr && *sp == nullptr);
  auto *s = stream_new<axfr_rrstream_t>(mctx, &axfr_rrstream_methods);
  if (s == nullptr) return QEL_R_NOMEMORY;
  rrstream_t *rs = &s->common;
  qel_result_t result = dns_rriterator_init(&s->it, db, ver, 0);
  if (result != QEL_R_SUCCESS) {
    // Here it_valid is still false, so destroy frees the stream and leaves the iterator alone.
    axfr_rrstream_destroy(&rs);
    return result;
  }
  s->it_valid = true;
  *sp = rs;
  return QEL_R_SUCCESS;
}

qel_result_t soa_rrstream_create(qel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *ver, rrstream_t **sp) {
  REQUIRE(sp != nullptr && *sp == nullptr);
  auto *s = stream_new<soa_rrstream_t>(mctx, &soa_rrstream_methods);
  if (s == nullptr) return QEL_R_NOMEMORY;
  rrstream_t *rs = &s->common;
  // The tuple is fetched once, at creation, so the opening and closing SOA of a compound stream
  // are the same record.
  qel_result_t result = dns_db_createsoatuple(db, ver, mctx, DNS_DIFFOP_EXISTS, &s->soa_tuple);
  if (result != QEL_R_SUCCESS) {
    soa_rrstream_destroy(&rs);
    return result;
  }
  *sp = rs;
  return QEL_R_SUCCESS;
}

// Ownership moves only on success: both caller pointers are then null, and destroying the compound
// stream destroys both sources. On QEL_R_NOMEMORY they are untouched and the caller still has to
// destroy them.
qel_result_t compound_rrstream_create(qel_mem_t *mctx, rrstream_t **soa_stream, rrstream_t **data_stream,
                                      rrstream_t **sp) {
  REQUIRE(sp != nullptr && *sp == nullptr);
  REQUIRE(soa_stream != nullptr && *soa_stream != nullptr);
  REQUIRE(data_stream != nullptr && *data_stream != nullptr);
  auto *s = stream_new<compound_rrstream_t>(mctx, &compound_rrstream_methods);
  if (s == nullptr) return QEL_R_NOMEMORY;
  s->components[0] = *soa_stream;
  s->components[1] = *data_stream;
  s->components[2] = *soa_stream;
  *soa_stream = nullptr;
  *data_stream = nullptr;
  *sp = &s->common;
  return QEL_R_SUCCESS;
}

// The text routine takes an rdataset, so the single record is wrapped in a one-entry list and
// viewed as one. All the pieces live on the stack, and the rdataset is disassociated before they
// go out of scope.
void log_rr(dns_name_t *name, dns_rdata_t *rdata, std::uint32_t ttl) {
  dns_rdatalist_t rdl;
  dns_rdatalist_init(&rdl);
  rdl.type = rdata->type;
  rdl.rdclass = rdata->rdclass;
  rdl.ttl = ttl;
  // Signature records name the type they cover; for other types the field is 0.
  rdl.covers = (rdata->type == dns_rdatatype_sig || rdata->type == dns_rdatatype_rrsig) ? dns_rdata_covers(rdata)
                                                                                        : 0;
  dns_rdata_t rd = DNS_RDATA_INIT;
  dns_rdata_clone(rdata, &rd);
  dns_rdatalist_append(&rdl, &rd);
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  RUNTIME_CHECK(dns_rdatalist_tordataset(&rdl, &rds) == QEL_R_SUCCESS);

  char mem[2000];
  qel_buffer_t buf;
  qel_buffer_init(&buf, mem, sizeof(mem));
  qel_result_t result = dns_rdataset_totext(&rds, name, false, false, &buf);
  if (result == QEL_R_SUCCESS) {
    // The text ends with a newline, which the log line does not want.
    unsigned int used = qel_buffer_usedlength(&buf);
    INSIST(used >= 1 && mem[used - 1] == '\n');
    // The precision in the format bounds the print, so the text needs no terminating null. With 40
    // bytes used, 39 are logged.
    int len = static_cast<int>(used) - 1;
    qel_log_write(ns_g_lctx, DNS_LOGCATEGORY_XFER_OUT, NS_LOGMODULE_XFER_OUT, QEL_LOG_DEBUG(8), "%.*s", len, mem);
  } else {
    qel_log_write(ns_g_lctx, DNS_LOGCATEGORY_XFER_OUT, NS_LOGMODULE_XFER_OUT, QEL_LOG_DEBUG(8), "%s",
                  kTooLargeToPrint);
  }
  dns_rdataset_disassociate(&rds);
}

// Outgoing zone transfers: the checks of an AXFR or IXFR request, the choice
// between a whole zone, the journal's differences and a SOA-only answer, and
// the stream of response messages over the client's TCP connection (or one
// UDP answer for IXFR), each signed and chained when the request was.
//
// Every record sent is copied into the transfer's own render buffer and the
// stream is paused after each message, so no send in flight points into the
// database or holds one of its locks; all records come from the one version
// opened at the start. Over TCP the next message is rendered into a second
// buffer while the one before it is being sent, one send in flight at a time.

#include <tarnsrv/xfrout.h>

#include <tarnsrv/client.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>
#include <tarnsrv/statscounter.h>

#include <dns/compress.h>
#include <dns/diff.h>
#include <dns/dlz.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/peer.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dns/timer.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>
#include <qel/assertions.h>
#include <qel/buffer.h>
#include <qel/log.h>
#include <qel/mem.h>
#include <qel/netaddr.h>
#include <qel/quota.h>
#include <qel/result.h>
#include <qel/socket.h>
#include <qel/stats.h>
#include <qel/timer.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kRequest = "%s request";
constexpr const char *kDenied = "%s request denied: %s";
constexpr const char *kBadRequest = "bad zone transfer request: %s (%s)";
constexpr const char *kBadZone = "bad zone transfer request: '%s/%s': %s (%s)";
constexpr const char *kMultipleQuestions = "multiple questions";
constexpr const char *kNonAuth = "non-authoritative zone";
constexpr const char *kZoneDenied = "zone transfer '%s/%s' denied";
constexpr const char *kQuestionOk = "%s question section OK";
constexpr const char *kAuthorityOk = "%s authority section OK";
constexpr const char *kMultipleSoas = "IXFR authority section has multiple SOAs";
constexpr const char *kAxfrOverUdp = "attempted AXFR over UDP";
constexpr const char *kMissingSoa = "IXFR request missing SOA";
constexpr const char *kNotInJournal = "IXFR version not in journal, falling back to AXFR";
// The two trailing arguments are ": TSIG " and the key's name for a signed request, or two empty
// strings, so one format serves both cases; kStarted works the same way.
constexpr const char *kPoll = "IXFR poll up to date%s%s";
constexpr const char *kStarted = "%s started%s%s";
constexpr const char *kEnded = "%s ended";
constexpr const char *kSetupFailed = "zone transfer setup failed";
constexpr const char *kSettingUp = "setting up zone transfer";
constexpr const char *kTooLarge = "RR too large for zone transfer (%d bytes)";
constexpr const char *kSendingData = "sending zone data";
constexpr const char *kSendingTcp = "sending TCP message of %d bytes";
constexpr const char *kSendingUdp = "sending IXFR UDP response";
constexpr const char *kSend = "send";
constexpr const char *kAborted = "aborted";
constexpr const char *kFail = "%s: %s";

// Room is counted in uncompressed bytes. Name compression can only shrink a message, so whatever
// fits here also renders into the 65535 bytes a 2-byte length can describe.
constexpr unsigned int kRenderSize = 65535;
constexpr unsigned int kTxSize = 2 + 65535;
// Maximum and idle time of a transfer from a loadable-module database.
constexpr unsigned int kDlzXfrTime = 3600;

// State of one outgoing transfer, made by xfrout_ctx_create and freed by xfrout_ctx_destroy. It
// holds its own references to the client, zone, database and version, and owns the stream and the
// quota unit once creation has succeeded. The question name and the TSIG key are only borrowed
// from the client's request.
struct xfrout_ctx_t {
  qel_mem_t *mctx = nullptr;
  ns_client_t *client = nullptr;
  unsigned int id = 0;
  // Points into the request message and is not copied, so it must not be used after
  // ns_client_next; the log lines that print it come before that call.
  dns_name_t *qname = nullptr;
  dns_rdatatype_t qtype = 0;
  dns_rdataclass_t qclass = 0;
  dns_zone_t *zone = nullptr;
  dns_db_t *db = nullptr;
  // The version stays open for the whole transfer, so a zone update made meanwhile cannot mix old
  // and new records in one answer.
  dns_dbversion_t *ver = nullptr;
  qel_quota_t *quota = nullptr;
  rrstream_t *stream = nullptr;
  // Set when the last record has been put into a message. That message may still be waiting in
  // txmem, so this flag alone does not mean the transfer is complete.
  bool end_of_stream = false;
  qel_buffer_t buf;       // copies of what the message being built refers to
  qel_buffer_t txlenbuf;  // the 2-byte length in front of txbuf
  qel_buffer_t txbuf;     // the rendered message
  unsigned char *txmem[2] = {nullptr, nullptr};
  int fill = 0;            // the buffer the next message is rendered into
  unsigned int ready = 0;  // bytes of a rendered message in txmem[fill] not yet sent
  // Messages rendered so far. Zero makes sendstream add the question section; later messages are
  // built as continuations without it.
  unsigned int nmsg = 0;
  // Borrowed from the request and never released here; null when the request was not signed.
  dns_tsigkey_t *tsigkey = nullptr;
  // The signature the next message chains to: the request's at first, then that of the message
  // rendered last. Owned by the context.
  qel_buffer_t *lasttsig = nullptr;
  // False puts a single record into each message.
  bool many_answers = false;
  // Either 0 or 1. The context may be destroyed only at 0, because the completion event carries a
  // pointer to it.
  int sends = 0;
  // Once set, nothing more is rendered or sent, and the outstanding completion only finishes the
  // teardown.
  bool shuttingdown = false;
  // Set by ns_xfr_start after creation; it points to a string literal and needs no freeing.
  const char *mnemonic = nullptr;
  unsigned char *bufmem = nullptr;
};

// sendstream renders and xfrout_kick sends; each calls the other, and xfrout_senddone drives both
// again when a send completes.
void sendstream(xfrout_ctx_t *xfr);
void xfrout_kick(xfrout_ctx_t *xfr);
void xfrout_senddone(qel_task_t *task, qel_event_t *event);
void xfrout_fail(xfrout_ctx_t *xfr, qel_result_t result, const char *msg);
void xfrout_maybe_destroy(xfrout_ctx_t *xfr);
void xfrout_ctx_destroy(xfrout_ctx_t **xfrp);
void xfrout_client_shutdown(void *arg, qel_result_t result);

// ---- logging and counting ----

void xfrout_logv(ns_client_t *client, const dns_name_t *zonename, dns_rdataclass_t rdclass, int level,
                 const char *fmt, va_list ap) __attribute__((format(printf, 5, 0)));
// Shared end of the two prefixed loggers. A message longer than msgbuf is cut off, not overrun.
void xfrout_logv(ns_client_t *client, const dns_name_t *zonename, dns_rdataclass_t rdclass, int level,
                 const char *fmt, va_list ap) {
  char msgbuf[2048];
  char namebuf[1024];
  // Room for the longest numeric class: "CLASS65535" is 10 characters plus the terminator.
  char classbuf[11];
  dns_name_format(zonename, namebuf, sizeof(namebuf));
  dns_rdataclass_format(rdclass, classbuf, sizeof(classbuf));
  std::vsnprintf(msgbuf, sizeof(msgbuf), fmt, ap);
  ns_client_log(client, DNS_LOGCATEGORY_XFER_OUT, NS_LOGMODULE_XFER_OUT, level, "transfer of '%s/%s': %s",
                namebuf, classbuf, msgbuf);
}

void xfrout_log1(ns_client_t *client, const dns_name_t *zonename, dns_rdataclass_t rdclass, int level,
                 const char *fmt, ...) __attribute__((format(printf, 5, 6)));
void xfrout_log1(ns_client_t *client, const dns_name_t *zonename, dns_rdataclass_t rdclass, int level,
                 const char *fmt, ...) {
  // The level is tested first, so that the name and the message are not formatted for a line
  // nobody will see.
  if (!qel_log_wouldlog(ns_g_lctx, level)) return;
  va_list ap;
  va_start(ap, fmt);
  xfrout_logv(client, zonename, rdclass, level, fmt, ap);
  va_end(ap);
}

void xfrout_log(xfrout_ctx_t *xfr, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void xfrout_log(xfrout_ctx_t *xfr, int level, const char *fmt, ...) {
  if (!qel_log_wouldlog(ns_g_lctx, level)) return;
  va_list ap;
  va_start(ap, fmt);
  xfrout_logv(xfr->client, xfr->qname, xfr->qclass, level, fmt, ap);
  va_end(ap);
}

// The lines about the request itself, without the transfer prefix.
void xfr_request_log(ns_client_t *client, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void xfr_request_log(ns_client_t *client, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ns_client_logv(client, DNS_LOGCATEGORY_XFER_OUT, NS_LOGMODULE_XFER_OUT, level, fmt, ap);
  va_end(ap);
}

// Counts an event for the server and, if there is one, for the zone. The zone is null for a
// module's database and for failures before a zone was found.
void inc_stats(dns_zone_t *zone, ns_statscounter_t counter) {
  if (ns_g_server != nullptr && ns_g_server->nsstats != nullptr) qel_stats_increment(ns_g_server->nsstats, counter);
  if (zone != nullptr) {
    qel_stats_t *zonestats = dns_zone_getrequeststats(zone);
    if (zonestats != nullptr) qel_stats_increment(zonestats, counter);
  }
}

// The first record of the set; a SOA datum too short to hold a serial
// counts as none, so that no request can reach the serial's length check.
bool client_soa(dns_rdataset_t *set, dns_rdata_t *rdata) {
  if (dns_rdataset_first(set) != QEL_R_SUCCESS) return false;
  dns_rdataset_current(set, rdata);
  // A SOA holds two names of at least 1 byte each and five 32-bit numbers, 2 + 20 = 22 bytes, so a
  // 21-byte datum is rejected.
  return rdata->length >= 22;
}

// ---- the context ----

qel_result_t xfrout_ctx_create(qel_mem_t *mctx, ns_client_t *client, unsigned int id, dns_name_t *qname,
                               dns_rdatatype_t qtype, dns_rdataclass_t qclass, dns_zone_t *zone, dns_db_t *db,
                               dns_dbversion_t *ver, qel_quota_t *quota, rrstream_t *stream,
                               dns_tsigkey_t *tsigkey, qel_buffer_t *lasttsig, unsigned int maxtime,
                               unsigned int idletime, bool many_answers, xfrout_ctx_t **xfrp) {
  // The signature buffer passes to this function whatever the outcome. The stream and the quota
  // unit pass only on success, and the caller's zone, database and version references stay the
  // caller's in both cases.
  REQUIRE(xfrp != nullptr && *xfrp == nullptr);
  auto *xfr = qel_mem_new<xfrout_ctx_t>(mctx);
  if (xfr == nullptr) {
    // No context exists to free the buffer, so it is released here to keep the promise that the
    // caller never frees it after this call.
    if (lasttsig != nullptr) qel_buffer_free(&lasttsig);
    return QEL_R_NOMEMORY;
  }
  qel_mem_attach(mctx, &xfr->mctx);
  // Keeps the client, and with it the task, socket and timer used by the sends, until the context
  // is destroyed.
  ns_client_attach(client, &xfr->client);
  xfr->id = id;
  xfr->qname = qname;
  xfr->qtype = qtype;
  xfr->qclass = qclass;
  if (zone != nullptr) dns_zone_attach(zone, &xfr->zone);
  dns_db_attach(db, &xfr->db);
  dns_db_attachversion(db, ver, &xfr->ver);
  xfr->tsigkey = tsigkey;
  xfr->lasttsig = lasttsig;
  xfr->many_answers = many_answers;

  qel_result_t result = QEL_R_NOMEMORY;
  // All three allocations are tried before any is tested; the destroy function skips the null
  // ones.
  xfr->bufmem = static_cast<unsigned char *>(qel_mem_get(mctx, kRenderSize));
  for (unsigned char *&tx : xfr->txmem) tx = static_cast<unsigned char *>(qel_mem_get(mctx, kTxSize));
  if (xfr->bufmem == nullptr || xfr->txmem[0] == nullptr || xfr->txmem[1] == nullptr) goto failure;
  qel_buffer_init(&xfr->buf, xfr->bufmem, kRenderSize);

  // Limits both the total time and the idle time. xfrout_senddone touches the timer after each
  // send, so a slow but moving transfer is bound only by the maximum.
  result = dns_timer_setidle(client->timer, maxtime, idletime, false);
  if (result != QEL_R_SUCCESS) goto failure;
  client->timerset = true;

  // Only now: on failure the caller keeps the quota unit and the stream.
  xfr->quota = quota;
  xfr->stream = stream;
  // From here on a shutdown of the client reaches this context, so the hook is installed only when
  // the context is complete.
  client->shutdown = xfrout_client_shutdown;
  client->shutdown_arg = xfr;
  *xfrp = xfr;
  return QEL_R_SUCCESS;

failure:
  xfrout_ctx_destroy(&xfr);
  return result;
}

// Also used on a half-built context, hence the null tests. The caller's pointer is cleared, and no
// send may be in flight.
void xfrout_ctx_destroy(xfrout_ctx_t **xfrp) {
  xfrout_ctx_t *xfr = *xfrp;
  *xfrp = nullptr;
  INSIST(xfr->sends == 0);
  // A context that failed during creation has not installed its hook, and another owner's must not
  // be cleared. Leaving this one's in place would let a later shutdown call into freed memory.
  if (xfr->client->shutdown_arg == xfr) {
    xfr->client->shutdown = nullptr;
    xfr->client->shutdown_arg = nullptr;
  }
  // The stream goes first because it reads from the database version that is closed further down.
  if (xfr->stream != nullptr) xfr->stream->methods->destroy(&xfr->stream);
  if (xfr->bufmem != nullptr) qel_mem_put(xfr->mctx, xfr->bufmem, kRenderSize);
  for (unsigned char *tx : xfr->txmem)
    if (tx != nullptr) qel_mem_put(xfr->mctx, tx, kTxSize);
  if (xfr->lasttsig != nullptr) qel_buffer_free(&xfr->lasttsig);
  if (xfr->quota != nullptr) qel_quota_detach(&xfr->quota);
  // The version belongs to the database and must be closed while the database reference is still
  // held.
  if (xfr->ver != nullptr) dns_db_closeversion(xfr->db, &xfr->ver, false);
  if (xfr->db != nullptr) dns_db_detach(&xfr->db);
  if (xfr->zone != nullptr) dns_zone_detach(&xfr->zone);
  // The client pointer is saved because the context's memory is gone before the client is
  // released; that release comes last.
  ns_client_t *client = xfr->client;
  xfr->client = nullptr;
  qel_mem_deleteanddetach(xfr);
  ns_client_detach(&client);
}

// ---- one message ----

// Every name of a transfer message carries exactly one set.
void set_only_rdataset(dns_name_t *name, dns_rdataset_t *set) {
  // The list is emptied first so that the set added next is the only one, whatever the list held
  // before.
  qel_list_init(name->list);
  dns_message_appendset(name, set);
}

// A message name over a copy of the wire form in the render buffer.
void copy_name(qel_buffer_t *buf, const dns_name_t *src, dns_name_t *dst) {
  // The room is not tested here; the caller must have checked it. The copy stays valid until the
  // next sendstream call clears the buffer, and by then the message that refers to it has been
  // destroyed.
  qel_region_t r{qel_buffer_used(buf), src->length};
  std::memcpy(r.base, src->ndata, src->length);
  qel_buffer_add(buf, src->length);
  dns_name_init(dst, nullptr);
  dns_name_fromregion(dst, &r);
}

// Builds one message from the stream's current position. Over TCP it renders it into txmem[fill]
// and hands it to xfrout_kick; over UDP the client code sends it and the context ends here. The
// context may be gone on return, so callers must not touch it afterwards.
void sendstream(xfrout_ctx_t *xfr) {
  ns_client_t *client = xfr->client;
  bool tcp = (client->attributes & NS_CLIENTATTR_TCP) != 0;
  dns_message_t *tcpmsg = nullptr;
  dns_message_t *msg = nullptr;
  dns_name_t *qname = nullptr;
  dns_rdataset_t *qrdataset = nullptr;
  dns_name_t *msgname = nullptr;
  dns_rdata_t *msgrdata = nullptr;
  dns_rdatalist_t *msgrdl = nullptr;
  dns_rdataset_t *msgrds = nullptr;
  dns_compress_t cctx;
  bool cleanup_cctx = false;
  qel_result_t result;

  // Drops the copies of the previous message. Its rendered bytes lie in txmem, so a send still in
  // flight is not affected.
  qel_buffer_clear(&xfr->buf);
  // The length and the message lie next to each other in one block, so a single region can send
  // both.
  qel_buffer_init(&xfr->txlenbuf, xfr->txmem[xfr->fill], 2);
  qel_buffer_init(&xfr->txbuf, xfr->txmem[xfr->fill] + 2, kTxSize - 2);

  if (tcp) {
    result = dns_message_create(xfr->mctx, DNS_MESSAGE_INTENTRENDER, &tcpmsg);
    if (result != QEL_R_SUCCESS) goto failure;
    msg = tcpmsg;
    msg->id = static_cast<dns_messageid_t>(xfr->id);
    msg->rcode = dns_rcode_noerror;
    msg->flags = DNS_MESSAGEFLAG_QR | DNS_MESSAGEFLAG_AA;
    if ((client->attributes & NS_CLIENTATTR_RA) != 0) msg->flags |= DNS_MESSAGEFLAG_RA;
    result = dns_message_settsigkey(msg, xfr->tsigkey);
    if (result != QEL_R_SUCCESS) goto failure;
    // Makes this message's signature cover the one before it, which lets the client notice a
    // missing or reordered message.
    result = dns_message_setquerytsig(msg, xfr->lasttsig);
    if (result != QEL_R_SUCCESS) goto failure;
    // Freed so that the slot is empty when dns_message_getquerytsig fills it with this message's
    // own signature after rendering.
    if (xfr->lasttsig != nullptr) qel_buffer_free(&xfr->lasttsig);
    // Records never eat the room the signature needs.
    if (xfr->tsigkey != nullptr) {
      INSIST(msg->reserved != 0u);
      qel_buffer_add(&xfr->buf, msg->reserved);
    }
    if (xfr->nmsg == 0) {
      // The header and the question's type and class.
      qel_buffer_add(&xfr->buf, 12 + 4);
      result = dns_message_gettempname(msg, &qname);
      if (result != QEL_R_SUCCESS) goto failure;
      result = dns_message_gettemprdataset(msg, &qrdataset);
      if (result != QEL_R_SUCCESS) goto failure;
      INSIST(qel_buffer_availablelength(&xfr->buf) >= xfr->qname->length);
      copy_name(&xfr->buf, xfr->qname, qname);
      // The question repeats the type the client asked for, so an IXFR answered with the whole
      // zone still says IXFR here.
      dns_rdataset_makequestion(qrdataset, client->message->rdclass, xfr->qtype);
      set_only_rdataset(qname, qrdataset);
      // Each temporary pointer is cleared as soon as the message owns the object. Otherwise the
      // cleanup at the end would give it back a second time.
      qrdataset = nullptr;
      dns_message_addname(msg, qname, DNS_SECTION_QUESTION);
      qname = nullptr;
    } else {
      qel_buffer_add(&xfr->buf, 12);
      msg->tcp_continuation = true;
    }
  } else {
    // The request message is turned into the reply in place, so there is no separate message to
    // destroy on this path.
    msg = client->message;
    result = dns_message_reply(msg, true);
    if (result != QEL_R_SUCCESS) goto failure;
  }

  // The stream is advanced only after a record has been added. A record that does not fit
  // therefore stays current and opens the next message.
  for (unsigned int n_rrs = 0;;) {
    dns_name_t *name = nullptr;
    std::uint32_t ttl = 0;
    dns_rdata_t *rdata = nullptr;
    xfr->stream->methods->current(xfr->stream, &name, &ttl, &rdata);
    // An A record owned by "example.com." counts 13 + 10 + 4 = 27 bytes, before any compression.
    unsigned int size = name->length + 10 + rdata->length;
    if (size >= qel_buffer_availablelength(&xfr->buf)) {
      // With no record in the message yet, the next message would have no more useful room, and
      // trying again would repeat without end. An unsigned first message for "example.com." leaves
      // 65535 - 16 - 13 = 65506 bytes, so a record of 65505 bytes is the largest it takes.
      if (n_rrs == 0) {
        xfrout_log(xfr, QEL_LOG_WARNING, kTooLarge, static_cast<int>(size));
        result = QEL_R_NOSPACE;
        goto failure;
      }
      break;  // the message is full
    }
    if (qel_log_wouldlog(ns_g_lctx, QEL_LOG_DEBUG(8))) log_rr(name, rdata, ttl);

    result = dns_message_gettempname(msg, &msgname);
    if (result != QEL_R_SUCCESS) goto failure;
    // The size test above already covers this name, the 10 fixed bytes and the data, so none of
    // the three additions can overrun the buffer.
    copy_name(&xfr->buf, name, msgname);
    qel_buffer_add(&xfr->buf, 10);  // type, class, TTL, length

    result = dns_message_gettemprdata(msg, &msgrdata);
    if (result != QEL_R_SUCCESS) goto failure;
    qel_region_t r{qel_buffer_used(&xfr->buf), rdata->length};
    // Empty data may come with a null pointer, which must not be given to memcpy.
    if (rdata->length > 0) std::memcpy(r.base, rdata->data, rdata->length);
    qel_buffer_add(&xfr->buf, rdata->length);
    dns_rdata_fromregion(msgrdata, rdata->rdclass, rdata->type, &r);

    result = dns_message_gettemprdatalist(msg, &msgrdl);
    if (result != QEL_R_SUCCESS) goto failure;
    msgrdl->type = rdata->type;
    msgrdl->rdclass = rdata->rdclass;
    msgrdl->ttl = ttl;
    // A signature set also has to name the type it signs, which is read from the record itself;
    // other types have 0.
    msgrdl->covers = (rdata->type == dns_rdatatype_sig || rdata->type == dns_rdatatype_rrsig)
                         ? dns_rdata_covers(rdata)
                         : 0;
    dns_rdatalist_append(msgrdl, msgrdata);
    msgrdata = nullptr;

    result = dns_message_gettemprdataset(msg, &msgrds);
    if (result != QEL_R_SUCCESS) goto failure;
    RUNTIME_CHECK(dns_rdatalist_tordataset(msgrdl, msgrds) == QEL_R_SUCCESS);
    msgrdl = nullptr;
    set_only_rdataset(msgname, msgrds);
    msgrds = nullptr;
    dns_message_addname(msg, msgname, DNS_SECTION_ANSWER);
    msgname = nullptr;

    // The name and data returned by current belong to the stream, so it moves on only after both
    // have been copied.
    result = xfr->stream->methods->next(xfr->stream);
    // The last record is already in the message, so reaching the end is no error and the message
    // is still rendered and sent.
    if (result == QEL_R_NOMORE) {
      xfr->end_of_stream = true;
      break;
    }
    if (result != QEL_R_SUCCESS) goto failure;
    // The stream has already advanced, so the one-answer format continues with the following
    // record in its next message.
    if (!xfr->many_answers) break;
    n_rrs++;
  }

  if (tcp) {
    result = dns_compress_init(&cctx, -1, xfr->mctx);
    if (result != QEL_R_SUCCESS) goto failure;
    // Set only while the compression state is live, so the cleanup invalidates it exactly once.
    cleanup_cctx = true;
    dns_compress_setsensitive(&cctx, true);
    result = dns_message_renderbegin(msg, &cctx, &xfr->txbuf);
    if (result == QEL_R_SUCCESS) result = dns_message_rendersection(msg, DNS_SECTION_QUESTION, 0);
    if (result == QEL_R_SUCCESS) result = dns_message_rendersection(msg, DNS_SECTION_ANSWER, 0);
    if (result == QEL_R_SUCCESS) result = dns_message_renderend(msg);
    if (result != QEL_R_SUCCESS) goto failure;
    dns_compress_invalidate(&cctx);
    cleanup_cctx = false;

    qel_region_t used;
    qel_buffer_usedregion(&xfr->txbuf, &used);
    // A 300-byte message gets the prefix 0x01 0x2C and makes ready 302, since the count includes
    // the two length bytes.
    qel_buffer_putuint16(&xfr->txlenbuf, static_cast<std::uint16_t>(used.length));
    xfr->ready = 2 + used.length;
    // Kept for the message after this one; after the last message, the context's destruction frees
    // it.
    result = dns_message_getquerytsig(msg, xfr->mctx, &xfr->lasttsig);
    if (result != QEL_R_SUCCESS) goto failure;
    xfr->nmsg++;
  } else {
    xfrout_log(xfr, QEL_LOG_DEBUG(8), "%s", kSendingUdp);
    // The answer's records point into xfr->buf, so the send has to come before the context and
    // that buffer are destroyed.
    ns_client_send(client);
    xfr->stream->methods->pause(xfr->stream);
    xfrout_ctx_destroy(&xfr);
    return;
  }
  result = QEL_R_SUCCESS;

// Success passes through here too. The temporary pointers are null by then, and the TCP message
// can be destroyed because its bytes are already in txmem.
failure:
  if (qname != nullptr) dns_message_puttempname(msg, &qname);
  if (qrdataset != nullptr) dns_message_puttemprdataset(msg, &qrdataset);
  if (msgname != nullptr) dns_message_puttempname(msg, &msgname);
  if (msgrds != nullptr) dns_message_puttemprdataset(msg, &msgrds);
  if (msgrdl != nullptr) {
    // Happens when getting the set fails after the record was linked in; the record must leave the
    // list before each goes back to the message's pool.
    if (msgrdl->rdata.head != nullptr) {
      dns_rdata_t *rd = msgrdl->rdata.head;
      dns_rdatalist_unlink(msgrdl, rd);
      dns_message_puttemprdata(msg, &rd);
    }
    dns_message_puttemprdatalist(msg, &msgrdl);
  }
  if (msgrdata != nullptr) dns_message_puttemprdata(msg, &msgrdata);
  if (tcpmsg != nullptr) dns_message_destroy(&tcpmsg);
  if (cleanup_cctx) dns_compress_invalidate(&cctx);
  // No database lock is held between messages.
  xfr->stream->methods->pause(xfr->stream);
  // Either branch may destroy the context, so nothing may use it after this.
  if (result != QEL_R_SUCCESS)
    xfrout_fail(xfr, result, kSendingData);
  else
    xfrout_kick(xfr);
}

// The rendered message goes out once no send is in flight, and the next one
// is rendered while it is.
void xfrout_kick(xfrout_ctx_t *xfr) {
  // Returns without action while a send is running or when nothing is rendered. In the first case
  // xfrout_senddone calls again and the waiting message goes out then.
  if (xfr->sends > 0 || xfr->ready == 0) return;
  qel_region_t region{xfr->txmem[xfr->fill], xfr->ready};
  xfrout_log(xfr, QEL_LOG_DEBUG(8), kSendingTcp, static_cast<int>(xfr->ready - 2));
  qel_result_t result =
      qel_socket_send(xfr->client->tcpsocket, &region, xfr->client->task, xfrout_senddone, xfr);
  // The send was not counted yet, so sends is still 0 and the failure destroys the context at
  // once.
  if (result != QEL_R_SUCCESS) {
    xfrout_fail(xfr, result, kSendingData);
    return;
  }
  xfr->sends++;
  xfr->ready = 0;
  // Switches between buffers 0 and 1. The one just handed to the socket must stay untouched until
  // its completion.
  xfr->fill ^= 1;
  // Renders ahead by one message only: the nested call ends in xfrout_kick again, which returns
  // because sends is now 1.
  if (!xfr->end_of_stream) sendstream(xfr);
}

void xfrout_senddone(qel_task_t *task, qel_event_t *event) {
  (void)task;
  REQUIRE(event->ev_type == QEL_SOCKEVENT_SENDDONE);
  auto *xfr = static_cast<xfrout_ctx_t *>(event->ev_arg);
  // Read before the event is freed, as the result lives inside it.
  qel_result_t evresult = reinterpret_cast<qel_socketevent_t *>(event)->result;
  qel_event_free(&event);
  // Lowered before any of the branches below, because the teardown waits for as long as a send is
  // counted.
  xfr->sends--;
  INSIST(xfr->sends == 0);
  (void)qel_timer_touch(xfr->client->timer);
  // Tested before the result, so that the completion of a send cancelled by the teardown is not
  // reported as a new failure.
  if (xfr->shuttingdown) {
    xfrout_maybe_destroy(xfr);
  } else if (evresult != QEL_R_SUCCESS) {
    xfrout_fail(xfr, evresult, kSend);
  } else if (xfr->ready > 0) {
    // Tested before end_of_stream: the last message may already be rendered and waiting, and
    // ending now would cut the transfer short.
    xfrout_kick(xfr);
  } else if (xfr->end_of_stream) {
    // Reached only when the last message has been sent without error, so aborted transfers are not
    // counted as done.
    inc_stats(xfr->zone, ns_statscounter_xfrdone);
    xfrout_log(xfr, QEL_LOG_INFO, kEnded, xfr->mnemonic);
    ns_client_next(xfr->client, QEL_R_SUCCESS);
    xfrout_ctx_destroy(&xfr);
  } else {
    sendstream(xfr);
  }
}

// Ends a transfer that has a context. With no send in flight the context is freed before this
// returns; otherwise xfrout_senddone frees it. A second call while waiting only logs and cancels
// again.
void xfrout_fail(xfrout_ctx_t *xfr, qel_result_t result, const char *msg) {
  xfr->shuttingdown = true;
  xfrout_log(xfr, QEL_LOG_ERROR, kFail, msg, qel_result_totext(result));
  xfrout_maybe_destroy(xfr);
}

// Teardown in up to two steps: cancel the send and wait for its completion, or finish at once when
// there is none.
void xfrout_maybe_destroy(xfrout_ctx_t *xfr) {
  INSIST(xfr->shuttingdown);
  if (xfr->sends > 0) {
    // The completion comes back as cancelled and calls this again.
    qel_socket_cancel(xfr->client->tcpsocket, xfr->client->task, QEL_SOCKCANCEL_SEND);
  } else {
    ns_client_next(xfr->client, QEL_R_CANCELED);
    xfrout_ctx_destroy(&xfr);
  }
}

// Called through client->shutdown, which the destroy function clears, so it cannot be reached with
// a freed context.
void xfrout_client_shutdown(void *arg, qel_result_t result) {
  auto *xfr = static_cast<xfrout_ctx_t *>(arg);
  xfrout_fail(xfr, result, kAborted);
}

}  // namespace

// Checks the request, picks the record stream and starts sending. Until the context exists, the
// locals own everything and the failure path releases them and sends the client an error.
// Afterwards a failure goes through xfrout_fail.
void ns_xfr_start(ns_client_t *client, dns_rdatatype_t reqtype) {
  REQUIRE(reqtype == dns_rdatatype_ixfr || reqtype == dns_rdatatype_axfr);
  qel_result_t result;
  dns_message_t *request = client->message;
  dns_name_t *question_name = nullptr;
  dns_rdataset_t *question_rdataset = nullptr;
  dns_zone_t *zone = nullptr;
  dns_db_t *db = nullptr;
  dns_dbversion_t *ver = nullptr;
  dns_rdataclass_t question_class;
  dns_rdataset_t *soa_rdataset = nullptr;
  dns_rdata_t soa_rdata = DNS_RDATA_INIT;
  bool have_soa = false;
  const char *mnemonic = nullptr;
  qel_mem_t *mctx = client->mctx;
  dns_difftuple_t *current_soa_tuple = nullptr;
  dns_name_t *soa_name = nullptr;
  rrstream_t *soa_stream = nullptr;
  rrstream_t *data_stream = nullptr;
  rrstream_t *stream = nullptr;
  qel_quota_t *quota = nullptr;
  xfrout_ctx_t *xfr = nullptr;
  qel_buffer_t *tsigbuf = nullptr;
  bool is_poll = false;
  bool is_dlz = false;
  char msg[1024];
  char keyname[1024];
  std::uint32_t begin_serial = 0;
  std::uint32_t current_serial = 0;
  // The view's setting is the default; a peer entry for the client's address may replace it
  // further down.
  dns_transfer_format_t format = static_cast<dns_transfer_format_t>(client->view->transfer_format);
  qel_netaddr_t na;
  dns_peer_t *peer = nullptr;
  char zonebuf[1024];
  char classbuf[11];

  switch (reqtype) {
    case dns_rdatatype_axfr:
      mnemonic = "AXFR";
      break;
    case dns_rdatatype_ixfr:
      mnemonic = "IXFR";
      break;
    default:
      INSIST(0);
  }
  xfr_request_log(client, QEL_LOG_DEBUG(6), kRequest, mnemonic);

  // 2. One transfer, one unit of the transfers-out quota.
  result = qel_quota_attach(&ns_g_server->xfroutquota, &quota);
  if (result != QEL_R_SUCCESS) {
    qel_log_write(ns_g_lctx, DNS_LOGCATEGORY_XFER_OUT, NS_LOGMODULE_XFER_OUT, QEL_LOG_WARNING, kDenied, mnemonic,
                  qel_result_totext(result));
    goto failure;
  }

  // 3. The question: one name, one set.
  result = dns_message_firstname(request, DNS_SECTION_QUESTION);
  INSIST(result == QEL_R_SUCCESS);
  dns_message_currentname(request, DNS_SECTION_QUESTION, &question_name);
  question_rdataset = question_name->list.head;
  question_class = question_rdataset->rdclass;
  INSIST(question_rdataset->type == reqtype);
  // Rejects both a second set under the same name and a second name in the question section.
  if (question_rdataset->link.next != nullptr ||
      dns_message_nextname(request, DNS_SECTION_QUESTION) != QEL_R_NOMORE) {
    result = DNS_R_FORMERR;
    xfr_request_log(client, QEL_LOG_INFO, kBadRequest, kMultipleQuestions, qel_result_totext(result));
    goto failure;
  }

  // 4. The zone, or a module's database offering it.
  result = dns_zt_find(dns_view_zonetable(client->view), question_name, 0, nullptr, &zone);
  if (result != QEL_R_SUCCESS) {
    // A failed lookup can still hand back a zone, such as the parent of the name asked for. It
    // must not be transferred in place of the missing one, so it is dropped.
    if (zone != nullptr) dns_zone_detach(&zone);
    dns_name_format(question_name, zonebuf, sizeof(zonebuf));
    dns_rdataclass_format(question_class, classbuf, sizeof(classbuf));
    if (client->view->dlz_db != nullptr) {
      // One call answers both whether the module has the zone and whether this client may transfer
      // it; on success it also supplies the database.
      result = dns_dlzallowzonexfr(client->view, question_name, ns_client_getsockaddr(client), &db);
      if (result == QEL_R_NOPERM) {
        ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_XFER_OUT, QEL_LOG_ERROR, kZoneDenied,
                      zonebuf, classbuf);
        // Translated to the code that the failure path counts as a rejected transfer.
        result = DNS_R_REFUSED;
        goto failure;
      }
      if (result != QEL_R_SUCCESS) {
        xfr_request_log(client, QEL_LOG_INFO, kBadZone, zonebuf, classbuf, kNonAuth,
                        qel_result_totext(result));
        result = DNS_R_NOTAUTH;
        goto failure;
      }
      // From here on zone stays null, so each later use of it has to test this flag or the
      // pointer.
      is_dlz = true;
    } else {
      xfr_request_log(client, QEL_LOG_INFO, kBadZone, zonebuf, classbuf, kNonAuth,
                      qel_result_totext(DNS_R_NOTAUTH));
      result = DNS_R_NOTAUTH;
      goto failure;
    }
  } else {
    dns_zonetype_t zonetype = dns_zone_gettype(zone);
    if (zonetype != dns_zone_master && zonetype != dns_zone_slave && zonetype != dns_zone_dlz) {
      dns_name_format(question_name, zonebuf, sizeof(zonebuf));
      dns_rdataclass_format(question_class, classbuf, sizeof(classbuf));
      xfr_request_log(client, QEL_LOG_INFO, kBadZone, zonebuf, classbuf, kNonAuth,
                      qel_result_totext(DNS_R_NOTAUTH));
      result = DNS_R_NOTAUTH;
      goto failure;
    }
    result = dns_zone_getdb(zone, &db);
    if (result != QEL_R_SUCCESS) goto failure;
    // Serial, SOA and data are all read from this version, so they agree with each other.
    dns_db_currentversion(db, &ver);
  }

  xfrout_log1(client, question_name, question_class, QEL_LOG_DEBUG(6), kQuestionOk, mnemonic);

  // 6. The client's SOA from the authority section.
  for (result = dns_message_firstname(request, DNS_SECTION_AUTHORITY); result == QEL_R_SUCCESS;
       result = dns_message_nextname(request, DNS_SECTION_AUTHORITY)) {
    soa_name = nullptr;
    dns_message_currentname(request, DNS_SECTION_AUTHORITY, &soa_name);
    // Records under other names in the authority section are ignored rather than treated as
    // errors.
    if (!dns_name_equal(soa_name, question_name)) continue;
    for (soa_rdataset = soa_name->list.head; soa_rdataset != nullptr; soa_rdataset = soa_rdataset->link.next) {
      if (soa_rdataset->type == dns_rdatatype_soa && soa_rdataset->rdclass == question_class) break;
    }
    if (soa_rdataset == nullptr) continue;
    if (dns_rdataset_count(soa_rdataset) > 1) {
      result = DNS_R_FORMERR;
      xfr_request_log(client, QEL_LOG_INFO, kBadRequest, kMultipleSoas, qel_result_totext(result));
      goto failure;
    }
    // A datum that is too short leaves have_soa false, and an IXFR then gets the same answer as
    // one without a SOA.
    have_soa = client_soa(soa_rdataset, &soa_rdata);
    break;
  }
  // Leaving the loop by break keeps QEL_R_SUCCESS, and running out of names gives QEL_R_NOMORE;
  // neither is a failure, as an AXFR needs no SOA.
  if (result != QEL_R_SUCCESS && result != QEL_R_NOMORE) goto failure;

  xfrout_log1(client, question_name, question_class, QEL_LOG_DEBUG(6), kAuthorityOk, mnemonic);

  // 8. Transfer access; a module decided for its own zones already.
  if (!is_dlz) {
    ns_client_aclmsg("zone transfer", question_name, reqtype, client->view->rdclass, msg, sizeof(msg));
    result = ns_client_checkacl(client, nullptr, msg, dns_zone_getxfracl(zone), true, QEL_LOG_ERROR);
    if (result != QEL_R_SUCCESS) goto failure;
  }

  // 9. After the access check, so a refused client learns no more.
  if (reqtype == dns_rdatatype_axfr && (client->attributes & NS_CLIENTATTR_TCP) == 0) {
    result = DNS_R_FORMERR;
    xfr_request_log(client, QEL_LOG_INFO, kBadRequest, kAxfrOverUdp, qel_result_totext(result));
    goto failure;
  }

  // 10. Transfer format, and the peer for step 13.
  qel_netaddr_fromsockaddr(&na, ns_client_getsockaddr(client));
  if (client->view->peers != nullptr && dns_peerlist_peerbyaddr(client->view->peers, &na, &peer) == QEL_R_SUCCESS)
    (void)dns_peer_gettransferformat(peer, &format);

  // A module's version is opened only now, so a request refused earlier has none to close.
  if (is_dlz) dns_db_currentversion(db, &ver);

  result = dns_db_createsoatuple(db, ver, mctx, DNS_DIFFOP_EXISTS, &current_soa_tuple);
  if (result != QEL_R_SUCCESS) goto failure;

  if (reqtype == dns_rdatatype_ixfr) {
    bool provide_ixfr = client->view->provide_ixfr;
    // A peer without this setting leaves the view's value in place.
    if (peer != nullptr) (void)dns_peer_getprovideixfr(peer, &provide_ixfr);
    if (provide_ixfr) {
      if (!have_soa) {
        result = DNS_R_FORMERR;
        xfr_request_log(client, QEL_LOG_INFO, kBadRequest, kMissingSoa, qel_result_totext(result));
        goto failure;
      }
      begin_serial = dns_soa_getserial(&soa_rdata);
      current_serial = dns_soa_getserial(&current_soa_tuple->rdata);
      // The difference is taken modulo 2^32 and read as signed. Serial 10 against 12 gives -2, so
      // the client is behind; 12 against 12 gives 0, up to date. Across the wrap, 4294967295
      // against 1 also gives -2. UDP requests in this branch get the SOA alone, from which the
      // client learns the current serial.
      if (static_cast<std::int32_t>(begin_serial - current_serial) >= 0 ||
          (client->attributes & NS_CLIENTATTR_TCP) == 0) {
        result = soa_rrstream_create(mctx, db, ver, &stream);
        if (result != QEL_R_SUCCESS) goto failure;
        is_poll = true;
        goto have_stream;
      }
      // A module's database has no zone and therefore no journal, which leads to the same fallback
      // as a missing entry.
      const char *journalfile = zone != nullptr ? dns_zone_getjournal(zone) : nullptr;
      if (journalfile != nullptr)
        result = ixfr_rrstream_create(mctx, journalfile, begin_serial, current_serial, &data_stream);
      else
        result = QEL_R_NOTFOUND;
      // For example, the client has serial 5 but the journal starts at 9. data_stream stays null,
      // so the whole zone is sent instead.
      if (result == QEL_R_NOTFOUND || result == QEL_R_RANGE) {
        xfrout_log1(client, question_name, question_class, QEL_LOG_DEBUG(4), "%s", kNotInJournal);
        mnemonic = "AXFR-style IXFR";
      } else if (result != QEL_R_SUCCESS) {
        goto failure;
      }
    }
  }

  // 14. The whole zone, unless the journal gave the data already.
  if (data_stream == nullptr) {
    result = axfr_rrstream_create(mctx, db, ver, &data_stream);
    if (result != QEL_R_SUCCESS) goto failure;
  }
  result = soa_rrstream_create(mctx, db, ver, &soa_stream);
  if (result != QEL_R_SUCCESS) goto failure;
  // The two streams are passed by address so that the compound one can take them over; whichever
  // is still set after an error is destroyed in the failure path.
  result = compound_rrstream_create(mctx, &soa_stream, &data_stream, &stream);
  if (result != QEL_R_SUCCESS) goto failure;

have_stream:
  // The first response message chains its signature to the request's.
  result = dns_message_getquerytsig(request, mctx, &tsigbuf);
  if (result != QEL_R_SUCCESS) goto failure;
  result = xfrout_ctx_create(mctx, client, request->id, question_name, reqtype, question_class, zone, db, ver,
                             quota, stream, dns_message_gettsigkey(request), tsigbuf,
                             is_dlz ? kDlzXfrTime : dns_zone_getmaxxfrout(zone),
                             is_dlz ? kDlzXfrTime : dns_zone_getidleout(zone),
                             format == dns_many_answers, &xfr);
  tsigbuf = nullptr;  // the context owns it, also after a failure
  if (result != QEL_R_SUCCESS) goto failure;
  // The context owns both now; leaving these pointers set would release them twice if the next
  // step fails.
  stream = nullptr;
  quota = nullptr;

  xfr->mnemonic = mnemonic;
  // Puts the stream on its first record, because sendstream begins by reading the current one.
  result = xfr->stream->methods->first(xfr->stream);
  if (result != QEL_R_SUCCESS) goto failure;

  if (xfr->tsigkey != nullptr)
    dns_name_format(&xfr->tsigkey->name, keyname, sizeof(keyname));
  else
    keyname[0] = '\0';
  if (is_poll)
    xfrout_log1(client, question_name, question_class, QEL_LOG_DEBUG(1), kPoll,
                xfr->tsigkey != nullptr ? ": TSIG " : "", keyname);
  else
    xfrout_log1(client, question_name, question_class, QEL_LOG_INFO, kStarted, mnemonic,
                xfr->tsigkey != nullptr ? ": TSIG " : "", keyname);

  // The context now holds its own references; this start gives up its own.
  if (peer != nullptr) dns_peer_detach(&peer);
  if (current_soa_tuple != nullptr) dns_difftuple_free(&current_soa_tuple);
  if (ver != nullptr) dns_db_closeversion(db, &ver, false);
  if (db != nullptr) dns_db_detach(&db);
  if (zone != nullptr) dns_zone_detach(&zone);
  // Must come last: the transfer may already have ended and freed the context when this returns.
  sendstream(xfr);
  return;

failure:
  // Done before the zone is released, since the zone's own counter is raised as well. Other errors
  // are not counted as rejections.
  if (result == DNS_R_REFUSED) inc_stats(zone, ns_statscounter_xfrrej);
  if (peer != nullptr) dns_peer_detach(&peer);
  if (quota != nullptr) qel_quota_detach(&quota);
  if (current_soa_tuple != nullptr) dns_difftuple_free(&current_soa_tuple);
  if (tsigbuf != nullptr) qel_buffer_free(&tsigbuf);
  if (soa_stream != nullptr) soa_stream->methods->destroy(&soa_stream);
  if (data_stream != nullptr) data_stream->methods->destroy(&data_stream);
  if (stream != nullptr) stream->methods->destroy(&stream);
  if (ver != nullptr) dns_db_closeversion(db, &ver, false);
  if (db != nullptr) dns_db_detach(&db);
  if (zone != nullptr) dns_zone_detach(&zone);
  // With a context the client is ended through xfrout_fail and gets no error response; the stream,
  // quota unit and signature are freed with the context.
  if (xfr != nullptr) {
    xfrout_fail(xfr, result, kSettingUp);
  } else if (result != QEL_R_SUCCESS) {
    xfr_request_log(client, QEL_LOG_DEBUG(3), "%s", kSetupFailed);
    ns_client_error(client, result);
  }
}

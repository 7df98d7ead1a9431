// Sending: rendering the response (truncating what does not fit), a raw
// response, and error answers (never to ports that reflect, subject to rate
// limiting, and no FORMERR loop with a peer that answers errors with errors).

#include <tarnsrv/client.h>

#include "client_p.h"

#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>
#include <tarnsrv/statscounter.h>

#include <dns/compress.h>
#include <dns/log.h>
#include <dns/opcode.h>
#include <dns/rcode.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/rrl.h>
#include <qel/assertions.h>

using namespace ns_clientimpl;

namespace ns_clientimpl {
namespace {

// The buffer a response is written into. Over UDP that is the socket's next
// send slot where one can be had (*slotp: the socket, whose slot the caller
// then sends or releases), so the answer is written once; else sendbuf.
qel_result_t client_allocsendbuf(ns_client_t *client, qel_buffer_t *buffer, qel_buffer_t *tcpbuffer,
                                 std::uint32_t length, unsigned char *sendbuf, unsigned char **datap,
                                 qel_socket_t **slotp) {
  REQUIRE(datap != nullptr && slotp != nullptr && *slotp == nullptr);
  // There are two ways to call this. With a tcpbuffer and length 0 the caller renders a message of
  // yet unknown size; without one, length is the exact size of a ready message.
  REQUIRE((tcpbuffer == nullptr && length != 0) || (tcpbuffer != nullptr && length == 0));
  unsigned char *data;
  if ((client->attributes & NS_CLIENTATTR_TCP) != 0) {
    // The connection's one buffer is reused for every response, so a send still in progress would
    // have its bytes overwritten.
    INSIST(client->nsends == 0);
    // The extra 2 bytes are the length prefix that goes before each DNS message over TCP.
    if (length + 2 > NS_CLIENT_TCP_BUFSIZE) return QEL_R_NOSPACE;
    // Made for the first response on a connection and kept until it closes.
    if (client->tcpbuf == nullptr) {
      client->tcpbuf = (unsigned char *)qel_mem_get(client->mctx, NS_CLIENT_TCP_BUFSIZE);
      if (client->tcpbuf == nullptr) return QEL_R_NOMEMORY;
    }
    data = client->tcpbuf;
    // Both buffers lie over the same memory: tcpbuffer covers all of it and buffer starts 2 bytes
    // in. ns_client_send renders through buffer and fills in the prefix through tcpbuffer once the
    // size is known.
    if (tcpbuffer != nullptr) {
      qel_buffer_init(tcpbuffer, data, NS_CLIENT_TCP_BUFSIZE);
      qel_buffer_init(buffer, data + 2, NS_CLIENT_TCP_BUFSIZE - 2);
    } else {
      // The size is already known here, so the prefix is written at once and the caller appends
      // the message right behind it.
      qel_buffer_init(buffer, data, NS_CLIENT_TCP_BUFSIZE);
      INSIST(length <= 0xffff);
      qel_buffer_putuint16(buffer, (std::uint16_t)length);
    }
  } else {
    data = sendbuf;
    // The smaller of the client's UDP size and the local buffer is the limit. A client that takes
    // 512 bytes gets a 512-byte buffer when NS_CLIENT_SEND_BUFSIZE is larger, and rendering then
    // truncates to fit.
    unsigned int bufsize = client->udpsize < NS_CLIENT_SEND_BUFSIZE ? client->udpsize : NS_CLIENT_SEND_BUFSIZE;
    if (length > bufsize) return QEL_R_NOSPACE;
    qel_region_t slot;
    // Failing to get a slot is no error: the response is then written to sendbuf and sent the
    // ordinary way.
    if (client->udpsocket != nullptr && qel_socket_sendreserve(client->udpsocket, &slot) == QEL_R_SUCCESS) {
      *slotp = client->udpsocket;
      data = slot.base;
      // A slot can be smaller than the limit that length was tested against, so success here does
      // not promise room for length bytes. ns_client_sendraw tests the space again for this
      // reason.
      if (slot.length < bufsize) bufsize = slot.length;
    }
    qel_buffer_init(buffer, data, bufsize);
  }
  *datap = data;
  return QEL_R_SUCCESS;
}

// The common end of every send, whether it completed at once or through client_senddone. A send
// error is only logged, and the client moves on as after a success. The count drops before
// ns_client_next runs, so the finished send is no longer counted there.
void senddone_common(ns_client_t *client, qel_result_t result) {
  client_trace(client, "senddone");
  if (result != QEL_R_SUCCESS)
    ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, QEL_LOG_WARNING,
                  "error sending response: %s", qel_result_totext(result));
  INSIST(client->nsends > 0);
  client->nsends--;
  ns_client_next(client, QEL_R_SUCCESS);
}

}  // namespace

// Runs on the client's task when a send that was left in progress completes. The event must be the
// client's own sendevent, which is why the result can be read from there.
void client_senddone(qel_task_t *task, qel_event_t *event) {
  auto *client = (ns_client_t *)event->ev_arg;
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(task == client->task);
  REQUIRE(event == (qel_event_t *)client->sendevent);
  REQUIRE(event->ev_type == QEL_SOCKEVENT_SENDDONE);
  senddone_common(client, client->sendevent->result);
}

namespace {

// Lets go of a send slot the response is not sent from.
void client_releaseslot(qel_socket_t **slotp) {
  // Does nothing for a null slot and nulls a released one, so failure paths can call it whether or
  // not a slot was taken.
  if (*slotp != nullptr) qel_socket_sendrelease(*slotp);
  *slotp = nullptr;
}

// Sends the buffer, or the send slot it was written into (*slotp, no longer
// held on return).
qel_result_t client_sendpkg(ns_client_t *client, qel_buffer_t *buffer, qel_socket_t **slotp) {
  qel_socket_t *sock;
  const qel_sockaddr_t *address;
  unsigned int sockflags = QEL_SOCKFLAG_IMMEDIATE;
  // A TCP socket is already connected, so no address is given. Over UDP each send names the peer.
  if ((client->attributes & NS_CLIENTATTR_TCP) != 0) {
    sock = client->tcpsocket;
    address = nullptr;
  } else {
    sock = client->udpsocket;
    address = &client->peeraddr;
    // The blackhole list is consulted again at sending, for UDP only. The slot is released here
    // because the caller may rely on it being gone on return.
    if (client_blackholed(client)) {
      client_releaseslot(slotp);
      return DNS_R_BLACKHOLED;
    }
    sockflags |= QEL_SOCKFLAG_NORETRY;
  }
  struct in6_pktinfo *pktinfo = nullptr;
  // The packet info makes the reply leave from the address the query arrived at. It is left out
  // for multicast, since a multicast address cannot be a source.
  if ((client->attributes & NS_CLIENTATTR_PKTINFO) != 0 && (client->attributes & NS_CLIENTATTR_MULTICAST) == 0)
    pktinfo = &client->pktinfo;
  qel_region_t r;
  qel_buffer_usedregion(buffer, &r);
  client_trace(client, "sendto");
  qel_result_t result;
  if (*slotp != nullptr) {
    // A committed slot now belongs to the socket, so the pointer is cleared to keep the caller
    // from releasing it. No event is passed along, so the send counts as completed at once.
    qel_socket_sendcommit(*slotp, r.length, address, pktinfo);
    *slotp = nullptr;
    result = QEL_R_SUCCESS;
  } else {
    result = qel_socket_sendto2(sock, &r, client->task, address, pktinfo, client->sendevent, sockflags);
  }
  if (result == QEL_R_SUCCESS || result == QEL_R_INPROGRESS) {
    // The count must go up first, because senddone_common insists on it being positive and takes
    // it down again. For a send in progress, client_senddone does that later.
    client->nsends++;
    if (result == QEL_R_SUCCESS) senddone_common(client, QEL_R_SUCCESS);
    // On success the client may already have been through ns_client_next, so callers should return
    // without using its state further. On failure nothing was counted and the caller has to move
    // the client on.
    return QEL_R_SUCCESS;
  }
  return result;
}

}  // namespace
}  // namespace ns_clientimpl

// Renders client->message section by section into the buffer from client_allocsendbuf and sends
// it. Each path ends in one step onward for the client: through the completion of the send, or
// through ns_client_next at the done label.
void ns_client_send(ns_client_t *client) {
  REQUIRE(NS_CLIENT_VALID(client));
  client_trace(client, "send");
  if ((client->attributes & NS_CLIENTATTR_RA) != 0) client->message->flags |= DNS_MESSAGEFLAG_RA;
  // Clients that did not ask for DNSSEC get the response without its DNSSEC records.
  unsigned int render_opts = (client->attributes & NS_CLIENTATTR_WANTDNSSEC) != 0 ? 0 : DNS_MESSAGERENDER_OMITDNSSEC;
  unsigned int preferred_glue = 0;
  if (client->view != nullptr) {
    if (client->view->preferred_glue == dns_rdatatype_a)
      preferred_glue = DNS_MESSAGERENDER_PREFER_A;
    else if (client->view->preferred_glue == dns_rdatatype_aaaa)
      preferred_glue = DNS_MESSAGERENDER_PREFER_AAAA;
  }
  if ((client->attributes & NS_CLIENTATTR_FILTER_AAAA) != 0) {
    render_opts |= DNS_MESSAGERENDER_FILTER_AAAA;
    // With AAAA records being filtered, preferring them as glue would favour records that are left
    // out, so the preference turns to A.
    if (preferred_glue == DNS_MESSAGERENDER_PREFER_AAAA) preferred_glue = DNS_MESSAGERENDER_PREFER_A;
  }

  unsigned char sendbuf[NS_CLIENT_SEND_BUFSIZE];
  qel_buffer_t buffer, tcpbuffer;
  unsigned char *data;
  bool cleanup_cctx = false;
  dns_compress_t cctx;
  bool opt_included = false;
  qel_socket_t *slot = nullptr;
  // Length 0 asks for the rendering layout. Over UDP tcpbuffer stays uninitialised, and it is used
  // below only for TCP.
  qel_result_t result = client_allocsendbuf(client, &buffer, &tcpbuffer, 0, sendbuf, &data, &slot);
  if (result != QEL_R_SUCCESS) goto done;
  result = dns_compress_init(&cctx, -1, client->mctx);
  if (result != QEL_R_SUCCESS) goto done;
  // Names are compared with regard to case, so compression does not replace a name by one spelled
  // in different case.
  dns_compress_setsensitive(&cctx, true);
  cleanup_cctx = true;
  result = dns_message_renderbegin(client->message, &cctx, &buffer);
  if (result != QEL_R_SUCCESS) goto done;
  // The OPT record is set before any section is rendered, so room for it is kept even when the
  // answer fills the buffer. The client's pointer is cleared whatever the result, since the record
  // is handed over only once.
  if (client->opt != nullptr) {
    result = dns_message_setopt(client->message, client->opt);
    opt_included = true;
    client->opt = nullptr;
    if (result != QEL_R_SUCCESS) goto done;
  }
  result = dns_message_rendersection(client->message, DNS_SECTION_QUESTION, 0);
  // Even a question that does not fit leads to a response: the header goes out with TC set,
  // telling the client to retry over TCP.
  if (result == QEL_R_NOSPACE) {
    client->message->flags |= DNS_MESSAGEFLAG_TC;
    goto renderend;
  }
  if (result != QEL_R_SUCCESS) goto done;
  // TC set before rendering asks for a deliberately short response, so only the question is sent.
  if ((client->message->flags & DNS_MESSAGEFLAG_TC) != 0) goto renderend;
  // PARTIAL keeps the records that fitted when the section runs out of room. TC then marks the
  // answer as incomplete, and the later sections are skipped.
  result = dns_message_rendersection(client->message, DNS_SECTION_ANSWER, DNS_MESSAGERENDER_PARTIAL | render_opts);
  if (result == QEL_R_NOSPACE) {
    client->message->flags |= DNS_MESSAGEFLAG_TC;
    goto renderend;
  }
  if (result != QEL_R_SUCCESS) goto done;
  result =
      dns_message_rendersection(client->message, DNS_SECTION_AUTHORITY, DNS_MESSAGERENDER_PARTIAL | render_opts);
  if (result == QEL_R_NOSPACE) {
    client->message->flags |= DNS_MESSAGEFLAG_TC;
    goto renderend;
  }
  if (result != QEL_R_SUCCESS) goto done;
  // Additional data is optional, so running out of room here is accepted and does not set TC.
  result = dns_message_rendersection(client->message, DNS_SECTION_ADDITIONAL, preferred_glue | render_opts);
  if (result != QEL_R_SUCCESS && result != QEL_R_NOSPACE) goto done;
renderend:
  // This writes the header, flags included, so TC has to be set before this point. It also
  // replaces a leftover QEL_R_NOSPACE in result.
  result = dns_message_renderend(client->message);
  if (result != QEL_R_SUCCESS) goto done;
  dns_compress_invalidate(&cctx);
  // The context is gone, so a later jump to done must not invalidate it a second time.
  cleanup_cctx = false;
  {
    qel_buffer_t *sendbuffer = &buffer;
    if ((client->attributes & NS_CLIENTATTR_TCP) != 0) {
      qel_region_t r;
      qel_buffer_usedregion(&buffer, &r);
      // The message already lies behind the 2 prefix bytes, so the length is written and the used
      // part is extended over it. For 300 rendered bytes the prefix holds 300 and tcpbuffer ends
      // up with 302 in use.
      qel_buffer_putuint16(&tcpbuffer, (std::uint16_t)r.length);
      qel_buffer_add(&tcpbuffer, r.length);
      sendbuffer = &tcpbuffer;
    }
    // These are read before sending because client_sendpkg can finish the send and run
    // ns_client_next before it returns, after which the message may no longer be this one.
    bool tc = (client->message->flags & DNS_MESSAGEFLAG_TC) != 0;
    bool tsig = dns_message_gettsigkey(client->message) != nullptr;
    bool sig0 = dns_message_hassig0key(client->message);
    result = client_sendpkg(client, sendbuffer, &slot);
    nsstats_inc(ns_statscounter_response);
    if (opt_included) nsstats_inc(ns_statscounter_edns0out);
    if (tsig) nsstats_inc(ns_statscounter_tsigout);
    if (sig0) nsstats_inc(ns_statscounter_sig0out);
    if (tc) nsstats_inc(ns_statscounter_truncatedresp);
    if (result == QEL_R_SUCCESS) return;
  }
done:
  if (cleanup_cctx) dns_compress_invalidate(&cctx);
  // After client_sendpkg the slot is already null and this does nothing. It matters for the jumps
  // that come from rendering.
  client_releaseslot(&slot);
  ns_client_next(client, result);
}

// Forwards the wire form of another message unchanged, except for its ID. Without a raw message of
// at least 2 bytes, the size of the ID, the client moves on with QEL_R_UNEXPECTEDEND.
void ns_client_sendraw(ns_client_t *client, dns_message_t *message) {
  REQUIRE(NS_CLIENT_VALID(client));
  client_trace(client, "sendraw");
  unsigned char sendbuf[NS_CLIENT_SEND_BUFSIZE];
  qel_buffer_t buffer;
  unsigned char *data;
  qel_result_t result = QEL_R_UNEXPECTEDEND;
  qel_region_t *mr = dns_message_getrawmessage(message);
  qel_socket_t *slot = nullptr;
  if (mr != nullptr && mr->base != nullptr && mr->length >= 2) {
    result = client_allocsendbuf(client, &buffer, nullptr, mr->length, sendbuf, &data, &slot);
    if (result == QEL_R_SUCCESS) {
      // Remembers where the message will start, which over TCP is behind the length prefix already
      // in the buffer.
      unsigned char *copy = (unsigned char *)qel_buffer_used(&buffer);
      if (qel_buffer_availablelength(&buffer) < mr->length) {
        result = QEL_R_NOSPACE;
      } else {
        qel_buffer_putmem(&buffer, mr->base, mr->length);
        // The client must see the ID of its own query. It goes in high byte first: 0x1234 becomes
        // 0x12, 0x34.
        copy[0] = (unsigned char)(client->message->id >> 8);
        copy[1] = (unsigned char)(client->message->id & 0xff);
        result = client_sendpkg(client, &buffer, &slot);
        if (result == QEL_R_SUCCESS) return;
      }
    }
  }
  client_releaseslot(&slot);
  ns_client_next(client, result);
}

qel_result_t ns_client_replyerror(dns_message_t *message, dns_rcode_t rcode) {
  // The message may already have been made into a response that then failed. Clearing QR makes it
  // a query again for dns_message_reply, and clearing AA and AD keeps the error from carrying
  // claims of the abandoned answer.
  message->flags &= ~DNS_MESSAGEFLAG_QR;
  message->flags &= ~(DNS_MESSAGEFLAG_AA | DNS_MESSAGEFLAG_AD);
  qel_result_t r = dns_message_reply(message, true);
  // The first try keeps the question section; if that fails, a reply without it is attempted.
  if (r != QEL_R_SUCCESS) r = dns_message_reply(message, false);
  if (r != QEL_R_SUCCESS) return r;
  message->rcode = rcode;
  return QEL_R_SUCCESS;
}

// Passes the error through several gates: the suspicious port, the rate limit, the building of the
// reply and the FORMERR loop check. A gate that stops it calls ns_client_next and returns;
// otherwise ns_client_send takes over.
void ns_client_error(ns_client_t *client, qel_result_t result) {
  REQUIRE(NS_CLIENT_VALID(client));
  client_trace(client, "error");
  dns_message_t *message = client->message;
  dns_rcode_t rcode = dns_result_torcode(result);

  // No error answer of any kind goes to the ports that reflect or amplify.
  if (client->dropport != NS_CLIENT_DROPPORT_NO) {
    char buf[64];
    qel_buffer_t b;
    qel_buffer_init(&b, buf, sizeof(buf) - 1);
    if (dns_rcode_totext(rcode, &b) != QEL_R_SUCCESS) {
      // Drops whatever a failed conversion left behind, so the fallback text stands alone.
      qel_buffer_clear(&b);
      qel_buffer_putstr(&b, "UNKNOWN RCODE");
    }
    ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(10),
                  "dropped error (%.*s) response: suspicious port", (int)qel_buffer_usedlength(&b), buf);
    ns_client_next(client, QEL_R_SUCCESS);
    return;
  }
  // Rate limiting: a query already counted when it was looked up is not
  // counted again; an error whose code reads as an answer counts as an error.
  if (client->view != nullptr && client->view->rrl != nullptr &&
      !(message->opcode == dns_opcode_query && (client->query.attributes & NS_QUERYATTR_RRL_CHECKED) != 0)) {
    // Only the limiter sees this value. The code sent to the client was derived from result above
    // and stays the same.
    qel_result_t counted = result;
    if (result == QEL_R_SUCCESS || result == DNS_R_NXDOMAIN || result == DNS_R_NXRRSET || result == DNS_R_DELEGATION)
      counted = QEL_R_FAILURE;
    bool wouldlog = qel_log_wouldlog(ns_g_lctx, QEL_LOG_INFO);
    char text[DNS_RRL_LOG_BUF_LEN];
    dns_rrl_result_t rrl = dns_rrl(client->view, &client->peeraddr, (client->attributes & NS_CLIENTATTR_TCP) != 0, dns_rdataclass_in, 0,
                                   nullptr, counted, client->now, wouldlog, text, sizeof(text));
    if (rrl != DNS_RRL_RESULT_OK) {
      if (wouldlog && text[0] != '\0')
        ns_client_log(client, NS_LOGCATEGORY_QUERY_ERRORS, NS_LOGMODULE_CLIENT, QEL_LOG_INFO, "%s", text);
      // In log-only mode the limiter's verdict is just logged and the error still goes out.
      if (!client->view->rrl->log_only) {
        nsstats_inc(ns_statscounter_ratedropped);
        nsstats_inc(ns_statscounter_dropped);
        ns_client_next(client, DNS_R_DROP);
        return;
      }
    }
  }

  qel_result_t r = ns_client_replyerror(message, rcode);
  if (r != QEL_R_SUCCESS) {
    ns_client_next(client, r);
    return;
  }

  if (rcode == dns_rcode_formerr) {
    // A FORMERR is dropped when the last one went to the same address with the same ID less than 2
    // seconds before. The subtraction is unsigned, so a request time earlier than the cached one
    // gives a huge difference and does not count as a loop.
    if (qel_sockaddr_equal(&client->peeraddr, &client->formerrcache.addr) &&
        message->id == client->formerrcache.id &&
        (std::uint32_t)(client->requesttime - client->formerrcache.time) < 2) {
      ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(1),
                    "possible error packet loop, FORMERR dropped");
      ns_client_next(client, QEL_R_SUCCESS);
      return;
    }
    // Only an error that goes on to be sent updates the cache; a dropped one does not extend the
    // window. With one sent at second 100, a repeat at 101 is dropped and one at 102 is answered
    // again.
    client->formerrcache.addr = client->peeraddr;
    client->formerrcache.time = client->requesttime;
    client->formerrcache.id = message->id;
  }
  ns_client_send(client);
}

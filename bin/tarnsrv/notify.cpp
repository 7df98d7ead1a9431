// Incoming NOTIFY: check the question, hand the request to the exact zone
// (master, slave or stub) and answer with what the zone says.

#include <tarnsrv/notify.h>

#include <tarnsrv/client.h>
#include <tarnsrv/log.h>

#include <dns/log.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rcode.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>
#include <qel/log.h>
#include <qel/result.h>

#include <cstdarg>
#include <cstdio>

namespace {

constexpr const char *kEmpty = "notify question section empty";
constexpr const char *kMultiple = "notify question section contains multiple RRs";
constexpr const char *kNoSoa = "notify question section contains no SOA";
constexpr const char *kReceived = "received notify for zone '%s'%s";
constexpr const char *kNotAuth = "received notify for zone '%s'%s: not authoritative";

// The attribute lets the compiler check callers' arguments against the format. Its numbers count
// from 1: fmt is parameter 3 and the first variadic argument is 4.
void notify_log(ns_client_t *client, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void notify_log(ns_client_t *client, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ns_client_logv(client, DNS_LOGCATEGORY_NOTIFY, NS_LOGMODULE_NOTIFY, level, fmt, ap);
  va_end(ap);
}

void respond(ns_client_t *client, qel_result_t result) {
  dns_message_t *message = client->message;
  dns_rcode_t rcode = dns_result_torcode(result);
  qel_result_t msg_result = dns_message_reply(message, true);
  // The second try asks for a reply without the question section, so that a request whose question
  // cannot be carried over still gets its rcode. If that fails too, nothing is sent and the client
  // moves on.
  if (msg_result != QEL_R_SUCCESS) msg_result = dns_message_reply(message, false);
  if (msg_result != QEL_R_SUCCESS) {
    ns_client_next(client, msg_result);
    return;
  }
  message->rcode = rcode;
  // AA goes with NOERROR alone; a NOTAUTH or FORMERR reply has it cleared.
  if (rcode == dns_rcode_noerror)
    message->flags |= DNS_MESSAGEFLAG_AA;
  else
    message->flags &= ~DNS_MESSAGEFLAG_AA;
  ns_client_send(client);
}

}  // namespace

void ns_notify_start(ns_client_t *client) {
  dns_message_t *request = client->message;

  // The question: exactly one name with exactly one set, of type SOA.
  if (dns_message_firstname(request, DNS_SECTION_QUESTION) != QEL_R_SUCCESS) {
    notify_log(client, QEL_LOG_NOTICE, "%s", kEmpty);
    respond(client, DNS_R_FORMERR);
    return;
  }
  dns_name_t *zonename = nullptr;
  dns_message_currentname(request, DNS_SECTION_QUESTION, &zonename);
  dns_rdataset_t *zone_rdataset = zonename->list.head;
  // A name without a set gets the same text as one with two sets or a second name. The null test
  // has to come first, because the next one reads the set's link.
  if (zone_rdataset == nullptr || zone_rdataset->link.next != nullptr ||
      dns_message_nextname(request, DNS_SECTION_QUESTION) != QEL_R_NOMORE) {
    notify_log(client, QEL_LOG_NOTICE, "%s", kMultiple);
    respond(client, DNS_R_FORMERR);
    return;
  }
  if (zone_rdataset->type != dns_rdatatype_soa) {
    notify_log(client, QEL_LOG_NOTICE, "%s", kNoSoa);
    respond(client, DNS_R_FORMERR);
    return;
  }

  char tsigbuf[1034];
  // The remark stays an empty string for unsigned requests, so both log formats can take it
  // unconditionally. With a key name of 1023 characters, the 9 characters of ": TSIG ''" and the
  // terminator make 1033 bytes, which fits; a creator's name may be cut.
  tsigbuf[0] = '\0';
  dns_tsigkey_t *tsigkey = dns_message_gettsigkey(request);
  if (tsigkey != nullptr) {
    char namebuf[1024];
    dns_name_format(&tsigkey->name, namebuf, sizeof(namebuf));
    // Long names are cut at the remark's size; only an encoding error empties it.
    int len;
    if (tsigkey->generated && tsigkey->creator != nullptr) {
      char creatorbuf[1024];
      dns_name_format(tsigkey->creator, creatorbuf, sizeof(creatorbuf));
      len = std::snprintf(tsigbuf, sizeof(tsigbuf), ": TSIG '%s' (%s)", namebuf, creatorbuf);
    } else {
      len = std::snprintf(tsigbuf, sizeof(tsigbuf), ": TSIG '%s'", namebuf);
    }
    if (len < 0) tsigbuf[0] = '\0';
  }
  char namebuf[1024];
  dns_name_format(zonename, namebuf, sizeof(namebuf));

  dns_zone_t *zone = nullptr;
  // Only an exact match gives QEL_R_SUCCESS. Other results, and zones of other types, fall through
  // to NOTAUTH.
  qel_result_t result = dns_zt_find(dns_view_zonetable(client->view), zonename, 0, nullptr, &zone);
  if (result == QEL_R_SUCCESS) {
    dns_zonetype_t zonetype = dns_zone_gettype(zone);
    if (zonetype == dns_zone_master || zonetype == dns_zone_slave || zonetype == dns_zone_stub) {
      notify_log(client, QEL_LOG_INFO, kReceived, namebuf, tsigbuf);
      result = dns_zone_notifyreceive(zone, ns_client_getsockaddr(client), request);
      respond(client, result);
      dns_zone_detach(&zone);
      return;
    }
  }
  notify_log(client, QEL_LOG_NOTICE, kNotAuth, namebuf, tsigbuf);
  respond(client, DNS_R_NOTAUTH);
  // A zone may have been found and still be of a type that takes no notify, so its reference is
  // dropped here too.
  if (zone != nullptr) dns_zone_detach(&zone);
}

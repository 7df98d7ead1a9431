// Name by address: the reverse lookup of one IPv4 or IPv6 address through
// the view; the first name is the canonical one, the next 16 the aliases. An
// IPv6 address is tried once more under the older IP6.INT mapping.

#include <cstring>

#include <dns/result.h>
#include <qel/assertions.h>

#include <tarnsrv/slimd.h>

namespace {

// Looks up the names of one address. The request handler checks and copies the address, resets the
// reply and starts the lookup; byaddr_done later starts the second IPv6 lookup, reports an error,
// or fills the reply from the event's names and sends it. The byaddr pointer must be null when a
// lookup starts, so a finished one is destroyed before anything else happens.
void byaddr_done(qel_task_t *task, qel_event_t *ev);

void start_byaddr(ns_slimdclient_t *client) {
  ns_slimdclientmgr_t *cm = client->clientmgr;
  REQUIRE(client->byaddr == nullptr);
  if (dns_byaddr_create(cm->mctx, &client->na, cm->view, client->byaddr_options, cm->task, byaddr_done, client,
                        &client->byaddr) != QEL_R_SUCCESS)
    ns_slimdclient_errorpktsend(client, SLIMR_R_FAILURE);
}

// Must run before the event is freed, since it reads the event's name list and copies the text
// into the slot's buffer. Names beyond the alias limit are ignored without error, while running
// out of text space fails the whole reply.
qel_result_t build_reply(ns_slimdclient_t *client, dns_byaddrevent_t *be) {
  slimr_gnbaresponse_t *resp = &client->gnba;
  for (dns_name_t *name = be->names.head; name != nullptr; name = name->link.next) {
    char *text;
    std::uint16_t len;
    if (resp->realname != nullptr && resp->naliases == SLIMR_MAX_ALIASES) break;
    qel_result_t result = ns_slimdclient_nametext(client, name, &text, &len);
    if (result != QEL_R_SUCCESS) return result;
    ns_slimdclient_log(50, "found name '%.*s'", (int)len, text);
    if (resp->realname == nullptr) {
      resp->realname = text;
      resp->realnamelen = len;
    } else {
      client->aliases[resp->naliases] = text;
      client->aliaslen[resp->naliases] = len;
      resp->naliases++;
    }
  }
  return QEL_R_SUCCESS;
}

void byaddr_done(qel_task_t *, qel_event_t *ev) {
  auto *client = (ns_slimdclient_t *)ev->ev_arg;
  auto *be = (dns_byaddrevent_t *)ev;
  REQUIRE(ev->ev_sender == client->byaddr);
  qel_result_t result = be->result;
  ns_slimdclient_log(50, "byaddr event result = %s", qel_result_totext(result));
  if (result != QEL_R_SUCCESS) {
    dns_byaddr_destroy(&client->byaddr);
    qel_event_free(&ev);
    // Any failure of the first IPv6 lookup leads to the second, not just a missing name. With
    // options 0 the bit is set and the retry starts; when that fails too, the bit is found set and
    // the result is turned into an error reply.
    if (client->na.family == AF_INET6 && (client->byaddr_options & DNS_BYADDROPT_IPV6INT) == 0) {
      client->byaddr_options |= DNS_BYADDROPT_IPV6INT;
      start_byaddr(client);
    } else if (result == DNS_R_NCACHENXDOMAIN || result == DNS_R_NCACHENXRRSET || result == DNS_R_NXDOMAIN ||
               result == DNS_R_NXRRSET) {
      ns_slimdclient_errorpktsend(client, SLIMR_R_NOTFOUND);
    } else {
      ns_slimdclient_errorpktsend(client, SLIMR_R_FAILURE);
    }
    return;
  }
  result = build_reply(client, be);
  dns_byaddr_destroy(&client->byaddr);
  qel_event_free(&ev);
  slimr_buffer_t out;
  if (result == QEL_R_SUCCESS) {
    ns_slimdclient_replyheader(client, SLIMR_R_SUCCESS);
    if (slimr_gnbaresponse_render(client->clientmgr->slimr, &client->gnba, &client->pkt, &out) != 0)
      result = QEL_R_FAILURE;
  }
  // Covers names that did not fit as well as a failed render; out is not used in either case.
  if (result != QEL_R_SUCCESS) {
    ns_slimdclient_errorpktsend(client, SLIMR_R_FAILURE);
    return;
  }
  ns_slimdclient_sendrendered(client, &out);
}

}  // namespace

void ns_slimdclient_processgnba(ns_slimdclient_t *client, slimr_buffer_t *b) {
  REQUIRE(client->state == NS_SLIMDCLIENT_STATERECVDONE && client->byaddr == nullptr);
  ns_slimdclientmgr_t *cm = client->clientmgr;
  slimr_gnbarequest_t *req = nullptr;
  if (slimr_gnbarequest_parse(cm->slimr, b, &client->pkt, &req) != 0) {
    ns_slimdclient_errorpktsend(client, SLIMR_R_FAILURE);
    return;
  }
  client->byaddr_options = 0;
  unsigned int family = req->addr.family;
  // Gives the exact length the family must have. An IPv4 address declared with 16 bytes or an
  // unknown family is refused, so the copies below match the declared length.
  unsigned int want = family == SLIMR_ADDRTYPE_V4 ? 4 : family == SLIMR_ADDRTYPE_V6 ? 16 : 0;
  if (want == 0 || req->addr.length != want) {
    slimr_gnbarequest_free(cm->slimr, &req);
    ns_slimdclient_errorpktsend(client, SLIMR_R_FAILURE);
    return;
  }
  std::memset(&client->na, 0, sizeof(client->na));
  if (want == 4) {
    client->na.family = AF_INET;
    std::memcpy(&client->na.type.in, req->addr.address, 4);
  } else {
    client->na.family = AF_INET6;
    std::memcpy(&client->na.type.in6, req->addr.address, 16);
  }
  ns_slimdclient_log(50, "client %p looking for addrtype %08x", (void *)client, family);
  slimr_gnbarequest_free(cm->slimr, &req);

  // The slot's buffer held the request until here; the address has been copied, so reply text may
  // now take its place.
  ns_slimdclient_resetreply(client);
  std::memset(&client->gnba, 0, sizeof(client->gnba));
  client->gnba.aliases = client->aliases;
  client->gnba.aliaslen = client->aliaslen;
  start_byaddr(client);
}

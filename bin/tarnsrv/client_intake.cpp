// Request intake: from a received datagram or TCP message to the request
// handler. Drops (suspicious ports, the blackhole, multicast, responses), the
// parse, EDNS, the request's destination, the view, the signature, whether
// recursion is available and the largest UDP response.

#include <tarnsrv/client.h>

#include "client_p.h"

#include <tarnsrv/globals.h>
#include <tarnsrv/interfacemgr.h>
#include <tarnsrv/log.h>
#include <tarnsrv/notify.h>
#include <tarnsrv/server.h>
#include <tarnsrv/statscounter.h>
#include <tarnsrv/update.h>

#include <dns/log.h>
#include <dns/opcode.h>
#include <dns/peer.h>
#include <dns/rdataclass.h>
#include <dns/result.h>
#include <dns/stats.h>
#include <qel/assertions.h>
#include <qel/error.h>

#include <cstdio>
#include <sys/socket.h>

using namespace ns_clientimpl;

namespace ns_clientimpl {

// The verdict is made again only when a load replaced the list meanwhile.
bool client_blackholed(ns_client_t *client) {
  dns_acl_t *acl = ns_g_server != nullptr ? ns_g_server->blackholeacl : nullptr;
  if (acl != client->blackholeacl) {
    client->blackholeacl = acl;
    client->blackholed = acl != nullptr && ns_client_allowed(&client->peernetaddr, nullptr, acl);
  }
  return client->blackholed;
}

namespace {

void dumpmessage_if(ns_client_t *client, const char *reason) { ns_client_dumpmessage(client, reason); }

// The client whose datagram this thread handles, while its next receive may
// be taken from the read-ahead ring, and whether it was.
thread_local ns_client_t *intake_client = nullptr;
thread_local bool intake_taken = false;

void client_handle(qel_task_t *task, qel_event_t *event);

}  // namespace

bool client_takeahead(ns_client_t *client, qel_region_t *region) {
  if (intake_client != client || qel_socket_recvahead(client->udpsocket, region, client->recvevent) != QEL_R_SUCCESS)
    return false;
  intake_client = nullptr;
  intake_taken = true;
  return true;
}

// A listener's datagrams read ahead are handled here one after another, each
// once the one before it is answered, instead of each completing its receive
// with an event for the task: an answered request's next receive (asked on
// this thread, in client_udprecv) takes the next datagram of the ring. Up to
// a batch in one event, each counted as an event of the task's turn, so that
// the turn keeps its length.
void client_request(qel_task_t *task, qel_event_t *event) {
  auto *client = (ns_client_t *)event->ev_arg;
  unsigned int n = 1;
  for (;; n++) {
    intake_client = event->ev_type == QEL_SOCKEVENT_RECVDONE && n < QEL_SOCKET_BATCH ? client : nullptr;
    intake_taken = false;
    client_handle(task, event);
    intake_client = nullptr;
    // (Only a client that took its next datagram is sure to be still there.)
    if (!intake_taken) break;
    event = &client->recvevent->ev;
  }
  if (n > 1) qel_task_countevents(task, n - 1);
}

namespace {

void client_handle(qel_task_t *task, qel_event_t *event) {
  auto *client = (ns_client_t *)event->ev_arg;
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(task == client->task);
  INSIST(client->recursionquota == nullptr);
  if (ns_client_requests != nullptr) qel_stats_increment(ns_client_requests, 0);

  qel_buffer_t tbuffer;
  qel_buffer_t *buffer;
  qel_result_t result;
  bool tcp = (client->attributes & NS_CLIENTATTR_TCP) != 0;
  if (event->ev_type == QEL_SOCKEVENT_RECVDONE) {
    INSIST(!tcp);
    auto *sevent = (qel_socketevent_t *)event;
    REQUIRE(sevent == client->recvevent);
    qel_buffer_init(&tbuffer, sevent->region.base, sevent->n);
    qel_buffer_add(&tbuffer, sevent->n);
    buffer = &tbuffer;
    result = sevent->result;
    if (result == QEL_R_SUCCESS) ns_client_setpeer(client, &sevent->address);
    if ((sevent->attributes & QEL_SOCKEVENTATTR_PKTINFO) != 0) {
      client->attributes |= NS_CLIENTATTR_PKTINFO;
      client->pktinfo = sevent->pktinfo;
    }
    if ((sevent->attributes & QEL_SOCKEVENTATTR_MULTICAST) != 0) client->attributes |= NS_CLIENTATTR_MULTICAST;
    INSIST(client->nrecvs == 1);
    client->nrecvs--;
  } else {
    INSIST(tcp);
    REQUIRE(event->ev_type == DNS_EVENT_TCPMSG);
    REQUIRE(event->ev_sender == &client->tcpmsg);
    buffer = &client->tcpmsg.buffer;
    result = client->tcpmsg.result;
    INSIST(client->nreads == 1);
    client->nreads--;
  }

  if (exit_check(client)) return;
  client->state = client->newstate = NS_CLIENTSTATE_WORKING;
  qel_task_getcurrenttime(task, &client->requesttime);
  client->now = client->requesttime;

  if (result != QEL_R_SUCCESS) {
    if (tcp) {
      ns_client_next(client, result);
    } else if (result == QEL_R_CANCELED) {
      qel_task_shutdown(client->task);
    } else {
      // A failed datagram never silences the client: it receives again.
      ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, QEL_LOG_ERROR, "UDP client receive error: %s",
                    qel_result_totext(result));
      ns_client_next(client, result);
    }
    return;
  }

  if (client->dropport == NS_CLIENT_DROPPORT_REQUEST) {
    ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(10),
                  "dropped request: suspicious port");
    ns_client_next(client, QEL_R_SUCCESS);
    return;
  }
  ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(3), "%s request",
                tcp ? "TCP" : "UDP");

  if (!tcp && client_blackholed(client)) {
    ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(10), "blackholed UDP datagram");
    ns_client_next(client, QEL_R_SUCCESS);
    return;
  }
  if ((client->attributes & NS_CLIENTATTR_MULTICAST) != 0) {
    ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(2), "dropping multicast request");
    ns_client_next(client, DNS_R_REFUSED);
    return;
  }

  ns_client_request_t request;
  result = ns_client_parserequest(client->message, buffer, &request);
  if (!request.peeked) {
    ns_client_next(client, result);
    return;
  }
  if (request.response) {
    if (tcp) {
      ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(3), "unexpected response");
      ns_client_next(client, DNS_R_FORMERR);
    } else {
      dns_dispatch_importrecv(client->dispatch, client->recvevent);
      ns_client_next(client, QEL_R_SUCCESS);
    }
    return;
  }

  nsstats_inc(qel_sockaddr_pf(&client->peeraddr) == AF_INET ? ns_statscounter_requestv4 : ns_statscounter_requestv6);
  if (tcp) nsstats_inc(ns_statscounter_tcp);

  if (result != QEL_R_SUCCESS) {
    ns_client_error(client, result);
    return;
  }
  if (ns_g_server != nullptr && ns_g_server->opcodestats != nullptr)
    dns_opcodestats_increment(ns_g_server->opcodestats, client->message->opcode);
  dns_opcode_t opcode = client->message->opcode;
  bool notimp = request.notimp;
  client->message->rcode = dns_rcode_noerror;

  if (request.opt != nullptr) {
    if (ns_client_processopt(client, &request) != QEL_R_SUCCESS) return;
  }

  if (request.classless) {
    ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(1),
                  "message class could not be determined");
    dumpmessage_if(client, "message class could not be determined");
    ns_client_error(client, notimp ? DNS_R_NOTIMP : DNS_R_FORMERR);
    return;
  }

  // The local address the request was sent to (an interface of one address
  // set it when it took the client).
  ns_interface_t *ifp = client->interface;
  if ((ifp->flags & NS_INTERFACEFLAG_ANYADDR) != 0) {
    qel_result_t dr = QEL_R_FAILURE;
    if (tcp) {
      qel_sockaddr_t destsockaddr;
      dr = qel_socket_getsockname(client->tcpsocket, &destsockaddr);
      if (dr == QEL_R_SUCCESS) qel_netaddr_fromsockaddr(&client->destaddr, &destsockaddr);
    }
    if (dr != QEL_R_SUCCESS && qel_sockaddr_pf(&ifp->addr) == AF_INET6 &&
        (client->attributes & NS_CLIENTATTR_PKTINFO) != 0) {
      qel_netaddr_fromin6(&client->destaddr, &client->pktinfo.ipi6_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&client->pktinfo.ipi6_addr))
        qel_netaddr_setzone(&client->destaddr, client->pktinfo.ipi6_ifindex);
      dr = QEL_R_SUCCESS;
    }
    if (dr != QEL_R_SUCCESS) {
      UNEXPECTED_ERROR(__FILE__, __LINE__, "failed to get request's destination: %s", qel_result_totext(dr));
      ns_client_next(client, QEL_R_SUCCESS);
      return;
    }
  }

  // The view: the first whose class fits and whose lists admit the request.
  qel_result_t sigresult = QEL_R_SUCCESS;
  const qel_netaddr_t *netaddr = &client->peernetaddr;
  if (ns_g_server != nullptr) {
    for (dns_view_t *view = ns_g_server->viewlist.head; view != nullptr; view = view->link.next) {
      if (client->message->rdclass != view->rdclass && client->message->rdclass != dns_rdataclass_any) continue;
      sigresult = dns_message_rechecksig(client->message, view);
      const dns_name_t *tsig = nullptr;
      dns_tsigkey_t *key = dns_message_gettsigkey(client->message);
      if (sigresult == QEL_R_SUCCESS && key != nullptr) {
        tsig = &key->name;
        if (key->generated) tsig = key->creator;
      }
      if (ns_client_allowed(netaddr, tsig, view->match_clients) &&
          ns_client_allowed(&client->destaddr, tsig, view->match_destinations) &&
          ((client->message->flags & DNS_MESSAGEFLAG_RD) != 0 || !view->match_recursive_only)) {
        if (client->keptview != view) {
          if (client->keptview != nullptr) dns_view_detach(&client->keptview);
          dns_view_attach(view, &client->keptview);
        }
        client->view = view;
        break;
      }
    }
  }

  if (client->view == nullptr) {
    dns_message_resetsig(client->message);
    qel_region_t *raw = dns_message_getrawmessage(client->message);
    if (raw != nullptr && raw->base != nullptr) {
      qel_buffer_t b;
      qel_buffer_init(&b, raw->base, raw->length);
      qel_buffer_add(&b, raw->length);
      (void)dns_tsig_verify(&b, client->message, nullptr, nullptr);
    }
    char classname[DNS_RDATACLASS_FORMATSIZE];
    dns_rdataclass_format(client->message->rdclass, classname, 11);
    ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(1),
                  "no matching view in class '%s'", classname);
    dumpmessage_if(client, "no matching view in class");
    ns_client_error(client, notimp ? DNS_R_NOTIMP : DNS_R_REFUSED);
    return;
  }
  ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(5), "using view '%s'",
                client->view->name);

  // The signature.
  client->signer = nullptr;
  dns_name_t *signername = dns_fixedname_initname(&client->signername);
  result = dns_message_signer(client->message, signername);
  if (result != QEL_R_NOTFOUND) {
    nsstats_inc(dns_message_gettsig(client->message, nullptr) != nullptr ? ns_statscounter_tsigin : ns_statscounter_sig0in);
  }
  if (result == QEL_R_SUCCESS) {
    char namebuf[DNS_NAME_FORMATSIZE];
    dns_name_format(signername, namebuf, sizeof(namebuf));
    ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(3),
                  "request has valid signature: %s", namebuf);
    client->signer = signername;
  } else if (result == QEL_R_NOTFOUND) {
    ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(3), "request is not signed");
  } else if (result == DNS_R_NOTAUTHORITATIVE) {
    ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(3),
                  "request is signed by a nonauthoritative key");
  } else {
    nsstats_inc(ns_statscounter_invalidsig);
    char tsigrcode[64];
    qel_buffer_t b;
    qel_buffer_init(&b, tsigrcode, sizeof(tsigrcode) - 1);
    const dns_name_t *tsigowner = nullptr;
    if (dns_message_gettsig(client->message, &tsigowner) != nullptr) {
      if (dns_tsigrcode_totext(client->message->tsigstatus, &b) != QEL_R_SUCCESS) qel_buffer_clear(&b);
      tsigrcode[qel_buffer_usedlength(&b)] = '\0';
      char namebuf[DNS_NAME_FORMATSIZE];
      if (tsigowner != nullptr)
        dns_name_format(tsigowner, namebuf, sizeof(namebuf));
      else
        std::snprintf(namebuf, sizeof(namebuf), "?");
      dns_tsigkey_t *key = client->message->tsigkey;
      if (key != nullptr && key->generated && key->creator != nullptr) {
        char cnamebuf[DNS_NAME_FORMATSIZE];
        dns_name_format(key->creator, cnamebuf, sizeof(cnamebuf));
        ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, QEL_LOG_ERROR,
                      "request has invalid signature: TSIG %s (%s): %s (%s)", namebuf, cnamebuf,
                      qel_result_totext(result), tsigrcode);
      } else {
        ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, QEL_LOG_ERROR,
                      "request has invalid signature: TSIG %s: %s (%s)", namebuf, qel_result_totext(result), tsigrcode);
      }
    } else {
      if (dns_tsigrcode_totext(client->message->sig0status, &b) != QEL_R_SUCCESS) qel_buffer_clear(&b);
      tsigrcode[qel_buffer_usedlength(&b)] = '\0';
      ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, QEL_LOG_ERROR,
                    "request has invalid signature: %s (%s)", qel_result_totext(result), tsigrcode);
    }
    if (!(client->message->tsigstatus == dns_tsigerror_badkey && opcode == dns_opcode_update)) {
      ns_client_error(client, sigresult);
      return;
    }
  }

  // Recursion.
  bool ra = false;
  if (dns_view_resolver(client->view) != nullptr && client->view->recursion &&
      ns_client_checkaclsilent(client, nullptr, client->view->recursion_acl, true) == QEL_R_SUCCESS &&
      ns_client_checkaclsilent(client, nullptr, client->view->cache_acl, true) == QEL_R_SUCCESS &&
      ns_client_checkaclsilent(client, &client->destaddr, client->view->recursion_on_acl, true) ==
          QEL_R_SUCCESS &&
      ns_client_checkaclsilent(client, &client->destaddr, client->view->cache_on_acl, true) == QEL_R_SUCCESS)
    ra = true;
  if (ra) client->attributes |= NS_CLIENTATTR_RA;
  ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(3),
                ra ? "recursion available" : "recursion not available");

  // The largest UDP response.
  if (client->udpsize > 512) {
    std::uint16_t udpsize = client->view->max_udp_size;
    dns_peer_t *peer = nullptr;
    if (client->view->peers != nullptr &&
        dns_peerlist_peerbyaddr(client->view->peers, netaddr, &peer) == QEL_R_SUCCESS) {
      std::uint16_t peerudp;
      if (dns_peer_getmaxudp(peer, &peerudp) == QEL_R_SUCCESS) udpsize = peerudp;
      dns_peer_detach(&peer);
    }
    if (udpsize != 0 && client->udpsize > udpsize) client->udpsize = udpsize;
  }

  switch (opcode) {
    case dns_opcode_query:
      ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(3), "query");
      ns_query_start(client);
      break;
    case dns_opcode_iquery:
      ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(3), "iquery");
      ns_client_error(client, DNS_R_NOTIMP);
      break;
    case dns_opcode_notify:
      ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(3), "notify");
      ns_client_settimeout(client, NS_CLIENT_REQTIMEOUT);
      ns_notify_start(client);
      break;
    case dns_opcode_update:
      ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(3), "update");
      ns_client_settimeout(client, NS_CLIENT_REQTIMEOUT);
      ns_update_start(client, sigresult);
      break;
    default:
      ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(3), "unknown opcode");
      ns_client_error(client, DNS_R_NOTIMP);
      break;
  }
}

}  // namespace

}  // namespace ns_clientimpl

qel_result_t ns_client_parserequest(dns_message_t *message, qel_buffer_t *buffer, ns_client_request_t *request) {
  *request = ns_client_request_t{};
  qel_result_t result = dns_message_peekheader(buffer, &request->id, &request->flags);
  if (result != QEL_R_SUCCESS) return result;
  request->peeked = true;
  if ((request->flags & DNS_MESSAGEFLAG_QR) != 0) {
    request->response = true;
    return QEL_R_SUCCESS;
  }
  // The receive buffer is kept until the request ends: no copy of it.
  result = dns_message_parse(message, buffer, DNS_MESSAGEPARSE_KEEPSOURCE);
  if (result == QEL_R_SUCCESS && qel_buffer_remaininglength(buffer) != 0) result = DNS_R_FORMERR;
  if (result != QEL_R_SUCCESS) return result;
  dns_opcode_t opcode = message->opcode;
  request->notimp = !(opcode == dns_opcode_query || opcode == dns_opcode_notify || opcode == dns_opcode_update);
  request->opt = dns_message_getopt(message);
  if (dns_rdataset_t *opt = request->opt; opt != nullptr) {
    request->udpsize = opt->rdclass < 512 ? 512 : opt->rdclass;
    request->extflags = (std::uint16_t)(opt->ttl & 0xffff);
    request->ednsversion = (std::int16_t)((opt->ttl >> 16) & 0xff);
    if (dns_rdataset_first(opt) == QEL_R_SUCCESS) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(opt, &rdata);
      request->ednsattributes = ns_client_ednsattributes(rdata.data, rdata.length);
    }
  }
  request->classless = message->rdclass == 0;
  return QEL_R_SUCCESS;
}

void ns_client_setpeer(ns_client_t *client, const qel_sockaddr_t *addr) {
  client->peeraddr = *addr;
  client->peeraddr_valid = true;
  qel_netaddr_fromsockaddr(&client->peernetaddr, addr);
  client->dropport = ns_client_dropport(qel_sockaddr_getport(addr));
  client->blackholeacl = nullptr;
  client->blackholed = false;
  (void)client_blackholed(client);
}

int ns_client_dropport(in_port_t port) {
  switch (port) {
    case 7:
    case 13:
    case 19:
    case 37:
      return NS_CLIENT_DROPPORT_REQUEST;
    case 464:
      return NS_CLIENT_DROPPORT_ERROR;
    default:
      return NS_CLIENT_DROPPORT_NO;
  }
}

bool ns_client_allowed(const qel_netaddr_t *addr, const dns_name_t *signer, dns_acl_t *acl) {
  if (acl == nullptr) return true;
  int match = 0;
  return dns_acl_match(addr, signer, acl, server_aclenv(), &match, nullptr) == QEL_R_SUCCESS && match > 0;
}

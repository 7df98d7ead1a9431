// EDNS: the OPT record of a request (version, flags, options) and of the
// response (the server's UDP size, DO, NSID).

#include <tarnsrv/client.h>

#include "client_p.h"

#include <tarnsrv/globals.h>
#include <tarnsrv/os.h>
#include <tarnsrv/server.h>
#include <tarnsrv/statscounter.h>

#include <dns/result.h>
#include <qel/assertions.h>

#include <cstring>

using namespace ns_clientimpl;

qel_result_t ns_client_addopt(ns_client_t *client) {
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(client->opt == nullptr);
  dns_ednsopt_t ednsopts[1];
  std::size_t count = 0;
  char nsid[1024];
  if ((client->attributes & NS_CLIENTATTR_WANTNSID) != 0 && ns_g_server != nullptr &&
      (ns_g_server->server_id != nullptr || ns_g_server->server_usehostname)) {
    const char *text = nullptr;
    if (ns_g_server->server_usehostname) {
      if (ns_os_gethostname(nsid, sizeof(nsid)) == QEL_R_SUCCESS) text = nsid;
    } else {
      text = ns_g_server->server_id;
    }
    if (text != nullptr) {
      std::size_t len = std::strlen(text);
      if (len > 0xffff) len = 0xffff;
      ednsopts[0].code = 3;
      ednsopts[0].length = (std::uint16_t)len;
      ednsopts[0].value = (unsigned char *)text;
      count = 1;
    }
  }
  return dns_message_buildopt(client->message, &client->opt, 0, ns_g_udpsize,
                              client->extflags & DNS_MESSAGEEXTFLAG_DO, count != 0 ? ednsopts : nullptr, count);
}

qel_result_t ns_client_processopt(ns_client_t *client, const ns_client_request_t *request) {
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(request->opt != nullptr);
  client->udpsize = request->udpsize;
  client->extflags = request->extflags;
  client->ednsversion = request->ednsversion;
  if (client->ednsversion > 0) {
    nsstats_inc(ns_statscounter_badednsver);
    qel_result_t result = ns_client_addopt(client);
    if (result == QEL_R_SUCCESS) result = DNS_R_BADVERS;
    ns_client_error(client, result);
    return result;
  }
  client->attributes |= request->ednsattributes;
  nsstats_inc(ns_statscounter_edns0in);
  qel_result_t result = ns_client_addopt(client);
  if (result != QEL_R_SUCCESS) {
    ns_client_error(client, result);
    return result;
  }
  return QEL_R_SUCCESS;
}

unsigned int ns_client_ednsattributes(const unsigned char *p, unsigned int remaining) {
  unsigned int attributes = 0;
  while (remaining >= 4) {
    unsigned int code = ((unsigned int)p[0] << 8) | p[1];
    unsigned int len = ((unsigned int)p[2] << 8) | p[3];
    p += 4;
    remaining -= 4;
    if (len > remaining) break;
    if (code == 3) attributes |= NS_CLIENTATTR_WANTNSID;
    p += len;
    remaining -= len;
  }
  return attributes;
}

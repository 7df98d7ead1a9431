// The header-only error reply, rendered into the client's own buffer so that
// it needs no memory when everything else has failed.

#include <qel/assertions.h>

#include <tarnsrv/slimd.h>

void ns_slimdclient_errorpktsend(ns_slimdclient_t *client, std::uint32_t result) {
  REQUIRE(client->state != NS_SLIMDCLIENT_STATEIDLE);
  client->pkt.length = SLIMR_HEADER_LENGTH;
  client->pkt.pktflags |= SLIMR_FLAG_RESPONSE;
  ns_slimdclient_replyheader(client, result);

  slimr_buffer_t b;
  slimr_buffer_init(&b, client->buffer, sizeof(client->buffer));
  if (slimr_slimpacket_renderheader(&b, &client->pkt) != 0) {
    ns_slimdclient_stateidle(client);
    return;
  }
  client->sendbuf = client->buffer;
  client->sendlength = b.used;
  qel_region_t r{client->buffer, b.used};
  if (ns_slimdclient_sendreply(client, &r) == QEL_R_SUCCESS) {
    client->state = NS_SLIMDCLIENT_STATESEND;
    return;
  }
  client->sendbuf = nullptr;
  client->sendlength = 0;
  ns_slimdclient_stateidle(client);
}

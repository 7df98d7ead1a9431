// The no-op request: its data comes back unchanged.

#include <qel/assertions.h>

#include <tarnsrv/slimd.h>

void ns_slimdclient_processnoop(ns_slimdclient_t *client, slimr_buffer_t *b) {
  REQUIRE(client->state == NS_SLIMDCLIENT_STATERECVDONE);
  slimr_context_t *sctx = client->clientmgr->slimr;
  slimr_nooprequest_t *req = nullptr;
  if (slimr_nooprequest_parse(sctx, b, &client->pkt, &req) != 0) {
    ns_slimdclient_errorpktsend(client, SLIMR_R_FAILURE);
    return;
  }
  ns_slimdclient_replyheader(client, SLIMR_R_SUCCESS);
  slimr_noopresponse_t resp{req->datalength, req->data};
  slimr_buffer_t out;
  if (slimr_noopresponse_render(sctx, &resp, &client->pkt, &out) != 0) {
    slimr_nooprequest_free(sctx, &req);
    ns_slimdclient_errorpktsend(client, SLIMR_R_FAILURE);
    return;
  }
  // The reply is a copy: the request may go before the send completes.
  slimr_nooprequest_free(sctx, &req);
  ns_slimdclient_sendrendered(client, &out);
}

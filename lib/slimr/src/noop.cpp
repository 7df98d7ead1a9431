// No-op: data length (16) and data, echoed by the reply.
#include <slimr/protocol.h>

#include "slimr_p.h"

using namespace slimr_p;

namespace {

template <typename T>
slimr_result_t noop_parse(slimr_context_t *ctx, slimr_buffer_t *b, T **outp) {
  T rec = {};
  slimr_result_t r = get_data(b, &rec.data, &rec.datalength);
  return keep_record(ctx, b, r, rec, outp);
}

slimr_result_t noop_render(slimr_context_t *ctx, uint16_t len, const unsigned char *data,
                           bool response, slimr_slimpacket_t *pkt, slimr_buffer_t *b) {
  REQUIRE(len == 0 || data != nullptr);
  slimr_result_t r = begin_render(ctx, data_size(len), response, pkt, b);
  if (r != SLIMR_R_SUCCESS) {
    return r;
  }
  put_data(b, data, len);
  end_render(b);
  return SLIMR_R_SUCCESS;
}

}  // namespace

slimr_result_t slimr_nooprequest_parse(slimr_context_t *ctx, slimr_buffer_t *b,
                                       const slimr_slimpacket_t *pkt, slimr_nooprequest_t **reqp) {
  REQUIRE(SLIMR_CONTEXT_VALID(ctx) && b != nullptr && pkt != nullptr);
  REQUIRE(reqp != nullptr && *reqp == nullptr);
  if (is_response(pkt)) {
    return SLIMR_R_FAILURE;
  }
  return noop_parse(ctx, b, reqp);
}

void slimr_nooprequest_free(slimr_context_t *ctx, slimr_nooprequest_t **reqp) {
  free_record(ctx, reqp);
}

slimr_result_t slimr_noopresponse_render(slimr_context_t *ctx, const slimr_noopresponse_t *resp,
                                         slimr_slimpacket_t *pkt, slimr_buffer_t *b) {
  REQUIRE(SLIMR_CONTEXT_VALID(ctx) && resp != nullptr && pkt != nullptr && b != nullptr);
  return noop_render(ctx, resp->datalength, resp->data, true, pkt, b);
}

slimr_result_t slimr_nooprequest_render(slimr_context_t *ctx, const slimr_nooprequest_t *req,
                                        slimr_slimpacket_t *pkt, slimr_buffer_t *b) {
  REQUIRE(SLIMR_CONTEXT_VALID(ctx) && req != nullptr && pkt != nullptr && b != nullptr);
  return noop_render(ctx, req->datalength, req->data, false, pkt, b);
}

slimr_result_t slimr_noopresponse_parse(slimr_context_t *ctx, slimr_buffer_t *b,
                                        const slimr_slimpacket_t *pkt,
                                        slimr_noopresponse_t **respp) {
  REQUIRE(SLIMR_CONTEXT_VALID(ctx) && b != nullptr && pkt != nullptr);
  REQUIRE(respp != nullptr && *respp == nullptr);
  if (!is_response(pkt)) {
    return SLIMR_R_FAILURE;
  }
  return noop_parse(ctx, b, respp);
}

void slimr_noopresponse_free(slimr_context_t *ctx, slimr_noopresponse_t **respp) {
  free_record(ctx, respp);
}

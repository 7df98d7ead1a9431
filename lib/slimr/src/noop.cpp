// No-op: data length (16) and data, echoed by the reply.
#include <slimr/protocol.h>

#include "slimr_p.h"

using namespace slimr_p;

namespace {

// Requests and replies alike.
constexpr auto noop_fields = [](auto &v, auto &rec) { v.data(rec.data, rec.datalength); };

}  // namespace

// Accepts only packets without the response flag. The data is not copied: the record points into
// b.
slimr_result_t slimr_nooprequest_parse(slimr_context_t *ctx, slimr_buffer_t *b,
                                       const slimr_slimpacket_t *pkt, slimr_nooprequest_t **reqp) {
  return parse_fixed(ctx, b, pkt, false, noop_fields, reqp);
}

void slimr_nooprequest_free(slimr_context_t *ctx, slimr_nooprequest_t **reqp) {
  free_record(ctx, reqp);
}

// Five data bytes make a 7-byte body, none a 2-byte one. A null pointer with a nonzero length
// trips an assertion instead of returning an error.
slimr_result_t slimr_noopresponse_render(slimr_context_t *ctx, const slimr_noopresponse_t *resp,
                                         slimr_slimpacket_t *pkt, slimr_buffer_t *b) {
  return render_fixed(ctx, resp, true, noop_fields, pkt, b);
}

// Same body as the reply; only the flag passed on differs.
slimr_result_t slimr_nooprequest_render(slimr_context_t *ctx, const slimr_nooprequest_t *req,
                                        slimr_slimpacket_t *pkt, slimr_buffer_t *b) {
  return render_fixed(ctx, req, false, noop_fields, pkt, b);
}

// The mirror of the request parser: a packet lacking the response flag gives SLIMR_R_FAILURE.
slimr_result_t slimr_noopresponse_parse(slimr_context_t *ctx, slimr_buffer_t *b,
                                        const slimr_slimpacket_t *pkt,
                                        slimr_noopresponse_t **respp) {
  return parse_fixed(ctx, b, pkt, true, noop_fields, respp);
}

// Frees the record but not the data, and nulls the caller's pointer.
void slimr_noopresponse_free(slimr_context_t *ctx, slimr_noopresponse_t **respp) {
  free_record(ctx, respp);
}

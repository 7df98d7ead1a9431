// Name by address.
//   request: flags(32) addr(family 32, length 16, bytes)
//   reply:   flags(32) naliases(16) realname(text) aliases(text)...
#include <cstring>

#include <slimr/protocol.h>

#include "slimr_p.h"

using namespace slimr_p;

namespace {

// Translates lookups by address to and from their wire bodies. The request is a short field list
// that the shared templates use for parsing, sizing and writing alike. The reply carries only
// names: its renderer measures them before allocating, and its parser builds one block for the
// record and the alias arrays.
constexpr auto request_fields = [](auto &v, auto &req) {
  v.u32(req.flags);
  v.addr(req.addr);
};

}  // namespace

// The caller's pointer must be null on entry and is set only when the body is used up exactly.
slimr_result_t slimr_gnbarequest_parse(slimr_context_t *ctx, slimr_buffer_t *b,
                                       const slimr_slimpacket_t *pkt, slimr_gnbarequest_t **reqp) {
  return parse_fixed(ctx, b, pkt, false, request_fields, reqp);
}

void slimr_gnbarequest_free(slimr_context_t *ctx, slimr_gnbarequest_t **reqp) {
  free_record(ctx, reqp);
}

// An IPv4 request body is 4+4+2+4 = 14 bytes, an IPv6 one 26. An address that addr_ok refuses
// gives SLIMR_R_FAILURE before anything is allocated.
slimr_result_t slimr_gnbarequest_render(slimr_context_t *ctx, const slimr_gnbarequest_t *req,
                                        slimr_slimpacket_t *pkt, slimr_buffer_t *b) {
  return render_fixed(ctx, req, false, request_fields, pkt, b);
}

slimr_result_t slimr_gnbaresponse_render(slimr_context_t *ctx, const slimr_gnbaresponse_t *resp,
                                         slimr_slimpacket_t *pkt, slimr_buffer_t *b) {
  REQUIRE(SLIMR_CONTEXT_VALID(ctx) && resp != nullptr && pkt != nullptr && b != nullptr);
  // Flags and alias count; names_size adds the rest, so a 3-byte name without aliases makes 6+6 =
  // 12 bytes.
  size_t size = 4 + 2;
  slimr_result_t r = names_size(resp->realname, resp->realnamelen, resp->naliases,
                                resp->aliases, resp->aliaslen, &size);
  if (r == SLIMR_R_SUCCESS) {
    // Reached only with a checked record, as the writes below have no way to report an error.
    r = begin_render(ctx, size, true, pkt, b);
  }
  if (r != SLIMR_R_SUCCESS) {
    return r;
  }
  slimr_buffer_putuint32(b, resp->flags);
  slimr_buffer_putuint16(b, resp->naliases);
  // The names must follow the count, which tells the parser how many aliases to read.
  put_names(b, resp->realname, resp->realnamelen, resp->naliases, resp->aliases, resp->aliaslen);
  end_render(b);
  return SLIMR_R_SUCCESS;
}

slimr_result_t slimr_gnbaresponse_parse(slimr_context_t *ctx, slimr_buffer_t *b,
                                        const slimr_slimpacket_t *pkt,
                                        slimr_gnbaresponse_t **respp) {
  REQUIRE(SLIMR_CONTEXT_VALID(ctx) && b != nullptr && pkt != nullptr);
  REQUIRE(respp != nullptr && *respp == nullptr);
  if (!is_response(pkt)) {
    return SLIMR_R_FAILURE;
  }
  uint32_t flags = 0;
  uint16_t naliases = 0;
  slimr_result_t r = get_u32(b, &flags);
  if (r == SLIMR_R_SUCCESS) {
    r = get_u16(b, &naliases);
  }
  if (r != SLIMR_R_SUCCESS) {
    return r;
  }
  // Refused before allocating, so the peer's count cannot ask for an oversized block.
  if (naliases > SLIMR_MAX_ALIASES) {
    return SLIMR_R_BADFORMAT;
  }
  // Pointers come before the 16-bit lengths, which need less alignment. With 3 aliases and 8-byte
  // pointers the arrays take 24 and 6 bytes.
  block_layout layout;
  layout.add(sizeof(slimr_gnbaresponse_t), alignof(slimr_gnbaresponse_t));
  size_t aliasoff = layout.add(naliases * sizeof(char *), alignof(char *));
  size_t lenoff = layout.add(naliases * sizeof(uint16_t), alignof(uint16_t));
  auto *base = static_cast<unsigned char *>(alloc_zero(ctx, layout.size));
  if (base == nullptr) {
    return SLIMR_R_NOMEMORY;
  }
  auto *resp = reinterpret_cast<slimr_gnbaresponse_t *>(base);
  resp->base = base;
  resp->baselen = layout.size;
  resp->flags = flags;
  resp->naliases = naliases;
  // With no aliases the offset marks no storage, so the array pointers stay null.
  resp->aliases = naliases > 0 ? reinterpret_cast<char **>(base + aliasoff) : nullptr;
  resp->aliaslen = naliases > 0 ? reinterpret_cast<uint16_t *>(base + lenoff) : nullptr;
  r = get_names(b, &resp->realname, &resp->realnamelen, naliases, resp->aliases, resp->aliaslen);
  // Hands the block over, or frees it if a name failed to read or bytes are left.
  return keep_block(ctx, b, r, resp, respp);
}

// Frees the record and alias arrays together through base and baselen, and nulls the caller's
// pointer.
void slimr_gnbaresponse_free(slimr_context_t *ctx, slimr_gnbaresponse_t **respp) {
  free_block(ctx, respp);
}

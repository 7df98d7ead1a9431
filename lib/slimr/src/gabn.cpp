// Addresses by name.
//   request: flags(32) addrtypes(32) name(text)
//   reply:   flags(32) naliases(16) naddrs(16) realname(text) aliases(text)... addrs(addr)...
#include <cstring>

#include <slimr/protocol.h>

#include "slimr_p.h"

using namespace slimr_p;

namespace {

// Converts lookups by name between wire bodies and records, in both directions. Requests are
// driven by one field list, which the shared templates walk to read, size and write, so the order
// here is the wire order. Replies vary in length and are handled by hand: rendering validates and
// sizes everything before it writes, and parsing places the record and its arrays in a single
// block that is released as a whole.
constexpr auto request_fields = [](auto &v, auto &req) {
  v.u32(req.flags);
  v.u32(req.addrtypes);
  v.text(req.name, req.namelen);
};

}  // namespace

// A packet with the response flag gives SLIMR_R_FAILURE. The name in the record points into b, so
// the buffer must outlive the request.
slimr_result_t slimr_gabnrequest_parse(slimr_context_t *ctx, slimr_buffer_t *b,
                                       const slimr_slimpacket_t *pkt, slimr_gabnrequest_t **reqp) {
  return parse_fixed(ctx, b, pkt, false, request_fields, reqp);
}

// Releases just the record; the name bytes belong to the buffer.
void slimr_gabnrequest_free(slimr_context_t *ctx, slimr_gabnrequest_t **reqp) {
  free_record(ctx, reqp);
}

slimr_result_t slimr_gabnrequest_render(slimr_context_t *ctx, const slimr_gabnrequest_t *req,
                                        slimr_slimpacket_t *pkt, slimr_buffer_t *b) {
  return render_fixed(ctx, req, false, request_fields, pkt, b);
}

// All checks come before begin_render allocates the buffer, so no failure path has to give it
// back.
slimr_result_t slimr_gabnresponse_render(slimr_context_t *ctx, const slimr_gabnresponse_t *resp,
                                         slimr_slimpacket_t *pkt, slimr_buffer_t *b) {
  REQUIRE(SLIMR_CONTEXT_VALID(ctx) && resp != nullptr && pkt != nullptr && b != nullptr);
  // Flags and the two counts. With a 3-byte name (2+3+1), no aliases and one IPv4 address (4+2+4)
  // the body is 8+6+10 = 24 bytes.
  size_t size = 4 + 2 + 2;
  slimr_result_t r = names_size(resp->realname, resp->realnamelen, resp->naliases,
                                resp->aliases, resp->aliaslen, &size);
  if (r != SLIMR_R_SUCCESS) {
    return r;
  }
  // The list must hold exactly naddrs valid addresses.
  unsigned int count = 0;
  for (const slimr_addr_t *a = SLIMR_LIST_HEAD(resp->addrs); a != nullptr;
       a = SLIMR_LIST_NEXT(a, link)) {
    // The cap also ends the walk on a list that loops back on itself. addr_ok runs before the
    // length is used for sizing.
    if (++count > SLIMR_MAX_ADDRS || !addr_ok(a)) {
      return SLIMR_R_FAILURE;
    }
    size += addr_size(a);
  }
  // The reader takes naddrs from the wire to know how many addresses follow, so a differing list
  // would garble the body.
  if (count != resp->naddrs) {
    return SLIMR_R_FAILURE;
  }
  r = begin_render(ctx, size, true, pkt, b);
  if (r != SLIMR_R_SUCCESS) {
    return r;
  }
  slimr_buffer_putuint32(b, resp->flags);
  slimr_buffer_putuint16(b, resp->naliases);
  slimr_buffer_putuint16(b, resp->naddrs);
  put_names(b, resp->realname, resp->realnamelen, resp->naliases, resp->aliases, resp->aliaslen);
  for (const slimr_addr_t *a = SLIMR_LIST_HEAD(resp->addrs); a != nullptr;
       a = SLIMR_LIST_NEXT(a, link)) {
    put_addr(b, a);
  }
  end_render(b);
  return SLIMR_R_SUCCESS;
}

slimr_result_t slimr_gabnresponse_parse(slimr_context_t *ctx, slimr_buffer_t *b,
                                        const slimr_slimpacket_t *pkt,
                                        slimr_gabnresponse_t **respp) {
  REQUIRE(SLIMR_CONTEXT_VALID(ctx) && b != nullptr && pkt != nullptr);
  REQUIRE(respp != nullptr && *respp == nullptr);
  if (!is_response(pkt)) {
    return SLIMR_R_FAILURE;
  }
  uint32_t flags = 0;
  uint16_t naliases = 0, naddrs = 0;
  slimr_result_t r = get_u32(b, &flags);
  if (r == SLIMR_R_SUCCESS) {
    r = get_u16(b, &naliases);
  }
  if (r == SLIMR_R_SUCCESS) {
    r = get_u16(b, &naddrs);
  }
  if (r != SLIMR_R_SUCCESS) {
    return r;
  }
  // Caps the counts before they set the size of the allocation.
  if (naliases > SLIMR_MAX_ALIASES || naddrs > SLIMR_MAX_ADDRS) {
    return SLIMR_R_BADFORMAT;
  }

  // The record goes first, at offset 0, so the block's base is also the record's address. No room
  // is set aside for name bytes.
  block_layout layout;
  layout.add(sizeof(slimr_gabnresponse_t), alignof(slimr_gabnresponse_t));
  size_t aliasoff = layout.add(naliases * sizeof(char *), alignof(char *));
  size_t addroff = layout.add(naddrs * sizeof(slimr_addr_t), alignof(slimr_addr_t));
  size_t lenoff = layout.add(naliases * sizeof(uint16_t), alignof(uint16_t));
  auto *base = static_cast<unsigned char *>(alloc_zero(ctx, layout.size));
  if (base == nullptr) {
    return SLIMR_R_NOMEMORY;
  }
  auto *resp = reinterpret_cast<slimr_gabnresponse_t *>(base);
  resp->base = base;
  resp->baselen = layout.size;
  resp->flags = flags;
  resp->naliases = naliases;
  resp->naddrs = naddrs;
  resp->aliases = naliases > 0 ? reinterpret_cast<char **>(base + aliasoff) : nullptr;
  resp->aliaslen = naliases > 0 ? reinterpret_cast<uint16_t *>(base + lenoff) : nullptr;
  SLIMR_LIST_INIT(resp->addrs);
  auto *addrs = reinterpret_cast<slimr_addr_t *>(base + addroff);

  r = get_names(b, &resp->realname, &resp->realnamelen, naliases, resp->aliases, resp->aliaslen);
  // Stops at the first bad address; the nodes live in the block, so a partly built list needs no
  // cleanup of its own.
  for (uint16_t i = 0; r == SLIMR_R_SUCCESS && i < naddrs; i++) {
    r = get_addr(b, &addrs[i]);
    if (r == SLIMR_R_SUCCESS) {
      SLIMR_LIST_APPEND(resp->addrs, &addrs[i], link);
    }
  }
  // Leftover bytes count as an error too. On failure the block is freed and *respp stays null.
  return keep_block(ctx, b, r, resp, respp);
}

void slimr_gabnresponse_free(slimr_context_t *ctx, slimr_gabnresponse_t **respp) {
  free_block(ctx, respp);
}

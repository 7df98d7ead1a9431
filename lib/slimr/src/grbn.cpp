// Records by name.
//   request: flags(32) rdclass(16) rdtype(16) name(text)
//   reply:   flags(32) rdclass(16) rdtype(16) ttl(32) nrdatas(16) nsigs(16) realname(text)
//            rdatas(data)... sigs(data)...
#include <cstring>

#include <slimr/protocol.h>

#include "slimr_p.h"

using namespace slimr_p;

namespace {

// Carries record lookups by name over the wire, with data and signatures as two runs of opaque
// items. Requests go through the shared field-list templates. A reply is sized with one running
// total over both runs, then written in the order the parser expects. Parsing reads the fixed part
// into a local record first, checks its counts against the bytes left, and only then allocates one
// block for the record and its four arrays.
constexpr auto request_fields = [](auto &v, auto &req) {
  v.u32(req.flags);
  v.u16(req.rdclass);
  v.u16(req.rdtype);
  v.text(req.name, req.namelen);
};

// Adds the wire size of n items to *size, so calls can be chained. Lengths 4 and 0 add 6 and 2, 8
// in all. After a failure *size may hold a partial sum.
slimr_result_t datas_size(uint16_t n, unsigned char *const *datas, const uint16_t *lens,
                          size_t *size) {
  // An empty run may have null arrays.
  if (n == 0) {
    return SLIMR_R_SUCCESS;
  }
  if (datas == nullptr || lens == nullptr) {
    return SLIMR_R_FAILURE;
  }
  for (uint16_t i = 0; i < n; i++) {
    // A null item is fine when its length is 0: just the length is written.
    if (lens[i] > 0 && datas[i] == nullptr) {
      return SLIMR_R_FAILURE;
    }
    *size += data_size(lens[i]);
    if (*size > SLIMR_RECV_LENGTH) {
      return SLIMR_R_TOOLARGE;  // stop adding early; the renderer refuses it anyway
    }
  }
  return SLIMR_R_SUCCESS;
}

}  // namespace

// On success the caller owns the record and releases it with slimr_grbnrequest_free; the name
// stays in b.
slimr_result_t slimr_grbnrequest_parse(slimr_context_t *ctx, slimr_buffer_t *b,
                                       const slimr_slimpacket_t *pkt, slimr_grbnrequest_t **reqp) {
  return parse_fixed(ctx, b, pkt, false, request_fields, reqp);
}

void slimr_grbnrequest_free(slimr_context_t *ctx, slimr_grbnrequest_t **reqp) {
  free_record(ctx, reqp);
}

slimr_result_t slimr_grbnrequest_render(slimr_context_t *ctx, const slimr_grbnrequest_t *req,
                                        slimr_slimpacket_t *pkt, slimr_buffer_t *b) {
  return render_fixed(ctx, req, false, request_fields, pkt, b);
}

slimr_result_t slimr_grbnresponse_render(slimr_context_t *ctx, const slimr_grbnresponse_t *resp,
                                         slimr_slimpacket_t *pkt, slimr_buffer_t *b) {
  REQUIRE(SLIMR_CONTEXT_VALID(ctx) && resp != nullptr && pkt != nullptr && b != nullptr);
  // text_size looks at the length alone, so the text itself is checked here.
  if (!text_ok(resp->realname, resp->realnamelen)) {
    return SLIMR_R_FAILURE;
  }
  // The fixed fields take 16 bytes. An empty name still costs 3, its length and the closing zero
  // byte.
  size_t size = 4 + 2 + 2 + 4 + 2 + 2 + text_size(resp->realnamelen);
  slimr_result_t r = datas_size(resp->nrdatas, resp->rdatas, resp->rdatalen, &size);
  if (r == SLIMR_R_SUCCESS) {
    r = datas_size(resp->nsigs, resp->sigs, resp->siglen, &size);
  }
  if (r == SLIMR_R_SUCCESS) {
    r = begin_render(ctx, size, true, pkt, b);
  }
  if (r != SLIMR_R_SUCCESS) {
    return r;
  }
  slimr_buffer_putuint32(b, resp->flags);
  slimr_buffer_putuint16(b, resp->rdclass);
  slimr_buffer_putuint16(b, resp->rdtype);
  slimr_buffer_putuint32(b, resp->ttl);
  slimr_buffer_putuint16(b, resp->nrdatas);
  slimr_buffer_putuint16(b, resp->nsigs);
  put_text(b, resp->realname, resp->realnamelen);
  // Data first, then signatures: nothing on the wire separates the two runs except the counts.
  for (uint16_t i = 0; i < resp->nrdatas; i++) {
    put_data(b, resp->rdatas[i], resp->rdatalen[i]);
  }
  for (uint16_t i = 0; i < resp->nsigs; i++) {
    put_data(b, resp->sigs[i], resp->siglen[i]);
  }
  end_render(b);
  return SLIMR_R_SUCCESS;
}

slimr_result_t slimr_grbnresponse_parse(slimr_context_t *ctx, slimr_buffer_t *b,
                                        const slimr_slimpacket_t *pkt,
                                        slimr_grbnresponse_t **respp) {
  REQUIRE(SLIMR_CONTEXT_VALID(ctx) && b != nullptr && pkt != nullptr);
  REQUIRE(respp != nullptr && *respp == nullptr);
  if (!is_response(pkt)) {
    return SLIMR_R_FAILURE;
  }
  // Starts zeroed, so arrays without entries stay null once this is copied into the block. A
  // failed read skips the remaining ones and its result is returned.
  slimr_grbnresponse_t head = {};
  slimr_result_t r = get_u32(b, &head.flags);
  if (r == SLIMR_R_SUCCESS) {
    r = get_u16(b, &head.rdclass);
  }
  if (r == SLIMR_R_SUCCESS) {
    r = get_u16(b, &head.rdtype);
  }
  if (r == SLIMR_R_SUCCESS) {
    r = get_u32(b, &head.ttl);
  }
  if (r == SLIMR_R_SUCCESS) {
    r = get_u16(b, &head.nrdatas);
  }
  if (r == SLIMR_R_SUCCESS) {
    r = get_u16(b, &head.nsigs);
  }
  if (r != SLIMR_R_SUCCESS) {
    return r;
  }
  // Each datum takes at least its 2-byte length: refuse counts the bytes cannot hold
  // before allocating for them.
  if ((static_cast<size_t>(head.nrdatas) + head.nsigs) * 2 > SLIMR_BUFFER_REMAINING(b)) {
    return SLIMR_R_UNEXPECTEDEND;
  }
  // Getting here with 3 data items and 1 signature means that at least 8 bytes were left. The
  // counts have no other cap, so that check is what ties the block's size to the packet's.
  block_layout layout;
  layout.add(sizeof(slimr_grbnresponse_t), alignof(slimr_grbnresponse_t));
  // Both pointer arrays precede both length arrays. For 2 data items and 1 signature with 8-byte
  // pointers that is 16+8 bytes, then 4+2.
  size_t rdoff = layout.add(head.nrdatas * sizeof(unsigned char *), alignof(unsigned char *));
  size_t sigoff = layout.add(head.nsigs * sizeof(unsigned char *), alignof(unsigned char *));
  size_t rdlenoff = layout.add(head.nrdatas * sizeof(uint16_t), alignof(uint16_t));
  size_t siglenoff = layout.add(head.nsigs * sizeof(uint16_t), alignof(uint16_t));
  auto *base = static_cast<unsigned char *>(alloc_zero(ctx, layout.size));
  if (base == nullptr) {
    return SLIMR_R_NOMEMORY;
  }
  auto *resp = reinterpret_cast<slimr_grbnresponse_t *>(base);
  *resp = head;
  // Must follow the copy from head, which would otherwise overwrite both fields with zeros; the
  // block is freed through them.
  resp->base = base;
  resp->baselen = layout.size;
  if (head.nrdatas > 0) {
    resp->rdatas = reinterpret_cast<unsigned char **>(base + rdoff);
    resp->rdatalen = reinterpret_cast<uint16_t *>(base + rdlenoff);
  }
  if (head.nsigs > 0) {
    resp->sigs = reinterpret_cast<unsigned char **>(base + sigoff);
    resp->siglen = reinterpret_cast<uint16_t *>(base + siglenoff);
  }
  // The arrays hold pointers into b, not copies, so the buffer must stay alive as long as the
  // response.
  r = get_text(b, &resp->realname, &resp->realnamelen);
  for (uint16_t i = 0; r == SLIMR_R_SUCCESS && i < resp->nrdatas; i++) {
    r = get_data(b, &resp->rdatas[i], &resp->rdatalen[i]);
  }
  for (uint16_t i = 0; r == SLIMR_R_SUCCESS && i < resp->nsigs; i++) {
    r = get_data(b, &resp->sigs[i], &resp->siglen[i]);
  }
  // Also turns trailing bytes into an error, and frees the block for any failure above.
  return keep_block(ctx, b, r, resp, respp);
}

void slimr_grbnresponse_free(slimr_context_t *ctx, slimr_grbnresponse_t **respp) {
  free_block(ctx, respp);
}

// Every slimr decoder on arbitrary datagrams: the header, then the request or reply body
// of the opcode the header names. Anything may fail; nothing may crash or leak.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <slimr/protocol.h>

namespace {

// Feeds one fuzz input at a time to the packet parsers. The entry point copies the input into a
// buffer and tries it as a headed packet, then runs the same bytes through the body decoders with
// made-up headers. Both paths go through one dispatcher, which picks the parser from the opcode
// and the response flag. A single context, built on plain malloc and free, serves every input.
void *fz_alloc(void *, size_t size) { return std::malloc(size); }
void fz_free(void *, void *mem, size_t) { std::free(mem); }

// Frees a structure only when its parse returned 0. After a failure nothing is released here, so
// whatever a parser left allocated shows up as a leak.
void decode(slimr_context_t *ctx, slimr_buffer_t *b, const slimr_slimpacket_t *pkt) {
  bool response = (pkt->pktflags & SLIMR_FLAG_RESPONSE) != 0;
  switch (pkt->opcode) {
    case SLIMR_OPCODE_NOOP:
      if (response) {
        slimr_noopresponse_t *r = nullptr;
        if (slimr_noopresponse_parse(ctx, b, pkt, &r) == 0) slimr_noopresponse_free(ctx, &r);
      } else {
        slimr_nooprequest_t *r = nullptr;
        if (slimr_nooprequest_parse(ctx, b, pkt, &r) == 0) {
          // The daemon echoes it.
          slimr_noopresponse_t resp = {r->datalength, r->data};
          // Rendering gets its own copy of the header because pkt is const and is the caller's.
          // resp borrows r's data pointer, so r must outlive the render.
          slimr_slimpacket_t out = *pkt;
          slimr_buffer_t ob;
          if (slimr_noopresponse_render(ctx, &resp, &out, &ob) == 0) {
            slimr_context_freemem(ctx, ob.base, ob.length);
          }
          slimr_nooprequest_free(ctx, &r);
        }
      }
      break;
    case SLIMR_OPCODE_GABN:
      if (response) {
        slimr_gabnresponse_t *r = nullptr;
        if (slimr_gabnresponse_parse(ctx, b, pkt, &r) == 0) slimr_gabnresponse_free(ctx, &r);
      } else {
        slimr_gabnrequest_t *r = nullptr;
        if (slimr_gabnrequest_parse(ctx, b, pkt, &r) == 0) {
          // The stated length must match the C string: a name "a", NUL, "b" with namelen 3 has
          // strlen 1 and aborts, which the fuzzer records as a crash.
          if (r->name != nullptr && std::strlen(r->name) != r->namelen) std::abort();
          slimr_gabnrequest_free(ctx, &r);
        }
      }
      break;
    case SLIMR_OPCODE_GNBA:
      if (response) {
        slimr_gnbaresponse_t *r = nullptr;
        if (slimr_gnbaresponse_parse(ctx, b, pkt, &r) == 0) slimr_gnbaresponse_free(ctx, &r);
      } else {
        slimr_gnbarequest_t *r = nullptr;
        if (slimr_gnbarequest_parse(ctx, b, pkt, &r) == 0) slimr_gnbarequest_free(ctx, &r);
      }
      break;
    case SLIMR_OPCODE_GRBN:
      if (response) {
        slimr_grbnresponse_t *r = nullptr;
        if (slimr_grbnresponse_parse(ctx, b, pkt, &r) == 0) slimr_grbnresponse_free(ctx, &r);
      } else {
        slimr_grbnrequest_t *r = nullptr;
        if (slimr_grbnrequest_parse(ctx, b, pkt, &r) == 0) slimr_grbnrequest_free(ctx, &r);
      }
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > SLIMR_RECV_LENGTH) {
    return 0;
  }
  // Built on the first input that passes the size check and reused afterwards, so decoders must
  // not depend on a fresh context.
  static slimr_context_t *ctx = [] {
    slimr_context_t *c = nullptr;
    if (slimr_context_create(&c, nullptr, fz_alloc, fz_free, SLIMR_CONTEXT_SERVERMODE) != 0) {
      std::abort();
    }
    return c;
  }();
  // An exact-size copy, so a read past the datagram is caught.
  std::vector<unsigned char> copy(data, data + size);
  slimr_buffer_t b;
  slimr_buffer_init(&b, copy.empty() ? nullptr : copy.data(), static_cast<unsigned int>(size));
  slimr_buffer_add(&b, static_cast<unsigned int>(size));
  slimr_slimpacket_t pkt;
  if (slimr_slimpacket_parseheader(&b, &pkt) == 0) {
    decode(ctx, &b, &pkt);
  }
  // The body decoders also on bytes without a header, as each opcode and direction.
  for (uint32_t op = 0; op < 4; op++) {
    for (uint16_t flags = 0; flags < 2; flags++) {
      slimr_slimpacket_t fake = {};
      // op 0 is the no-op; 1 to 3 give 0x00010001 to 0x00010003. All other header fields stay
      // zero.
      fake.opcode = op == 0 ? SLIMR_OPCODE_NOOP : 0x00010000U + op;
      fake.pktflags = flags;
      // Earlier decoding has consumed bytes, so each pass starts again from the first one.
      slimr_buffer_first(&b);
      decode(ctx, &b, &fake);
    }
  }
  return 0;
}

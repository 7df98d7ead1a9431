// Inside the lightweight resolver library: the context record and the body codec helpers.
#pragma once

#include <cstddef>
#include <cstdint>

#include <qel/assertions.h>

#include <slimr/addr.h>
#include <slimr/buffer.h>
#include <slimr/conf.h>
#include <slimr/context.h>
#include <slimr/result.h>
#include <slimr/slimpacket.h>

#define SLIMR_CONTEXT_MAGIC 0x534c4358U  // S L C X
#define SLIMR_CONTEXT_VALID(c) ((c) != nullptr && (c)->magic == SLIMR_CONTEXT_MAGIC)

struct slimr_context {
  unsigned int magic;
  void *arg;
  slimr_malloc_t alloc;
  slimr_free_t release;
  unsigned int flags;
  slimr_conf_t conf;
};

namespace slimr_p {

// Body decoding: every helper checks the bytes it needs against the buffer's remaining
// bytes and fails without moving past the end.
slimr_result_t get_u16(slimr_buffer_t *b, uint16_t *v);
slimr_result_t get_u32(slimr_buffer_t *b, uint32_t *v);
// A text: 16-bit length, the bytes, a zero byte. The bytes must hold no NUL. The result
// points into the buffer and is NUL-terminated; null when the length is 0.
slimr_result_t get_text(slimr_buffer_t *b, char **text, uint16_t *len);
// Opaque data: 16-bit length and the bytes (pointer into the buffer, null when 0).
slimr_result_t get_data(slimr_buffer_t *b, unsigned char **data, uint16_t *len);
// An address: family (32), length (16, 4 or 16), the bytes.
slimr_result_t get_addr(slimr_buffer_t *b, slimr_addr_t *addr);
// The body must be used up exactly.
slimr_result_t check_end(slimr_buffer_t *b);

// Sizes on the wire.
inline size_t text_size(uint16_t len) { return 2U + len + 1U; }
inline size_t data_size(uint16_t len) { return 2U + len; }
inline size_t addr_size(const slimr_addr_t *a) { return 4U + 2U + a->length; }

// Rendering into a buffer that the caller sized exactly.
void put_text(slimr_buffer_t *b, const char *text, uint16_t len);
void put_data(slimr_buffer_t *b, const unsigned char *data, uint16_t len);
void put_addr(slimr_buffer_t *b, const slimr_addr_t *addr);
bool addr_ok(const slimr_addr_t *addr);

// Allocates header + body of `bodysize` bytes, sets pkt->length (and the response flag when
// `response`), writes the header and leaves b ready for the body. SLIMR_R_TOOLARGE above
// SLIMR_RECV_LENGTH.
slimr_result_t begin_render(slimr_context_t *ctx, size_t bodysize, bool response,
                            slimr_slimpacket_t *pkt, slimr_buffer_t *b);
// After the body: the buffer must be full (a sizing mistake is a bug).
void end_render(slimr_buffer_t *b);

// Requests must not have the response flag, replies must.
inline bool is_response(const slimr_slimpacket_t *pkt) {
  return (pkt->pktflags & SLIMR_FLAG_RESPONSE) != 0;
}

// The canonical name and the aliases of a reply: checks the record (at most
// SLIMR_MAX_ALIASES, texts present and without NUL) and adds their wire size.
slimr_result_t names_size(const char *realname, uint16_t realnamelen, uint16_t naliases,
                          char *const *aliases, const uint16_t *aliaslen, size_t *size);
void put_names(slimr_buffer_t *b, const char *realname, uint16_t realnamelen, uint16_t naliases,
               char *const *aliases, const uint16_t *aliaslen);
bool text_ok(const char *text, uint16_t len);

// One block holding a parsed record and its arrays.
struct block_layout {
  size_t size = 0;
  size_t add(size_t n, size_t align) {
    size = (size + align - 1) & ~(align - 1);
    size_t off = size;
    size += n;
    return off;
  }
};

// Typed allocation through the hooks; the memory is zeroed.
void *alloc_zero(slimr_context_t *ctx, size_t size);

// Reads the canonical name and `naliases` aliases into arrays the caller placed.
slimr_result_t get_names(slimr_buffer_t *b, char **realname, uint16_t *realnamelen, uint16_t naliases,
                         char **aliases, uint16_t *aliaslen);

// A small record (a request, a no-op) read field by field into `req`: once every
// field read (`r`) and the body is used up, the caller gets a copy of its own.
template <typename T>
slimr_result_t keep_record(slimr_context_t *ctx, slimr_buffer_t *b, slimr_result_t r, const T &req,
                            T **reqp) {
  if (r == SLIMR_R_SUCCESS) {
    r = check_end(b);
  }
  if (r != SLIMR_R_SUCCESS) {
    return r;
  }
  auto *rec = static_cast<T *>(alloc_zero(ctx, sizeof(T)));
  if (rec == nullptr) {
    return SLIMR_R_NOMEMORY;
  }
  *rec = req;
  *reqp = rec;
  return SLIMR_R_SUCCESS;
}

template <typename T>
void free_record(slimr_context_t *ctx, T **reqp) {
  REQUIRE(SLIMR_CONTEXT_VALID(ctx) && reqp != nullptr && *reqp != nullptr);
  slimr_context_freemem(ctx, *reqp, sizeof(**reqp));
  *reqp = nullptr;
}

// The fixed records (requests, no-ops) are their fields in wire order, listed
// once per record by a fields function `f(v, rec)` that calls v.u32(..),
// v.u16(..), v.addr(..), v.text(name, len) or v.data(data, len) for each.
// Reading, sizing and writing are visitors over that one list.
struct field_reader {
  slimr_buffer_t *b;
  slimr_result_t r = SLIMR_R_SUCCESS;
  void u32(uint32_t &v) {
    if (r == SLIMR_R_SUCCESS) r = get_u32(b, &v);
  }
  void u16(uint16_t &v) {
    if (r == SLIMR_R_SUCCESS) r = get_u16(b, &v);
  }
  void addr(slimr_addr_t &a) {
    if (r == SLIMR_R_SUCCESS) r = get_addr(b, &a);
  }
  void text(char *&text, uint16_t &len) {
    if (r == SLIMR_R_SUCCESS) r = get_text(b, &text, &len);
  }
  void data(unsigned char *&data, uint16_t &len) {
    if (r == SLIMR_R_SUCCESS) r = get_data(b, &data, &len);
  }
};

// Adds up the wire size; ok is false when a field cannot be rendered.
struct field_sizer {
  size_t size = 0;
  bool ok = true;
  void u32(uint32_t) { size += 4; }
  void u16(uint16_t) { size += 2; }
  void addr(const slimr_addr_t &a) {
    ok = ok && addr_ok(&a);
    size += addr_size(&a);
  }
  void text(const char *text, uint16_t len) {
    ok = ok && text_ok(text, len);
    size += text_size(len);
  }
  void data(const unsigned char *data, uint16_t len) {
    REQUIRE(len == 0 || data != nullptr);
    size += data_size(len);
  }
};

struct field_writer {
  slimr_buffer_t *b;
  void u32(uint32_t v) { slimr_buffer_putuint32(b, v); }
  void u16(uint16_t v) { slimr_buffer_putuint16(b, v); }
  void addr(const slimr_addr_t &a) { put_addr(b, &a); }
  void text(const char *text, uint16_t len) { put_text(b, text, len); }
  void data(const unsigned char *data, uint16_t len) { put_data(b, data, len); }
};

// Parses a fixed record of a request (`response` false) or a reply.
template <typename T, typename F>
slimr_result_t parse_fixed(slimr_context_t *ctx, slimr_buffer_t *b, const slimr_slimpacket_t *pkt,
                           bool response, F fields, T **recp) {
  REQUIRE(SLIMR_CONTEXT_VALID(ctx) && b != nullptr && pkt != nullptr);
  REQUIRE(recp != nullptr && *recp == nullptr);
  if (is_response(pkt) != response) {
    return SLIMR_R_FAILURE;
  }
  T rec = {};
  field_reader reader{b};
  fields(reader, rec);
  return keep_record(ctx, b, reader.r, rec, recp);
}

template <typename T, typename F>
slimr_result_t render_fixed(slimr_context_t *ctx, const T *rec, bool response, F fields,
                            slimr_slimpacket_t *pkt, slimr_buffer_t *b) {
  REQUIRE(SLIMR_CONTEXT_VALID(ctx) && rec != nullptr && pkt != nullptr && b != nullptr);
  field_sizer sizer;
  fields(sizer, *rec);
  if (!sizer.ok) {
    return SLIMR_R_FAILURE;
  }
  slimr_result_t r = begin_render(ctx, sizer.size, response, pkt, b);
  if (r != SLIMR_R_SUCCESS) {
    return r;
  }
  field_writer writer{b};
  fields(writer, *rec);
  end_render(b);
  return SLIMR_R_SUCCESS;
}

// An address or record response is one block (`base`, `baselen`) holding the record and its arrays:
// the caller gets it once every field read (`r`) and the body is used up; else
// the block goes.
template <typename T>
slimr_result_t keep_block(slimr_context_t *ctx, slimr_buffer_t *b, slimr_result_t r, T *resp,
                             T **respp) {
  if (r == SLIMR_R_SUCCESS) {
    r = check_end(b);
  }
  if (r != SLIMR_R_SUCCESS) {
    slimr_context_freemem(ctx, resp->base, resp->baselen);
    return r;
  }
  *respp = resp;
  return SLIMR_R_SUCCESS;
}

template <typename T>
void free_block(slimr_context_t *ctx, T **respp) {
  REQUIRE(SLIMR_CONTEXT_VALID(ctx) && respp != nullptr && *respp != nullptr);
  T *resp = *respp;
  *respp = nullptr;
  slimr_context_freemem(ctx, resp->base, resp->baselen);
}

}  // namespace slimr_p

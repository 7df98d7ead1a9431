// Helpers shared by the body codecs: checked field reads, exact-size rendering.
#include <cstring>

#include <slimr/protocol.h>

#include "slimr_p.h"

namespace slimr_p {

// Turns a short buffer into an error result before calling the getter, whose own check is a
// requirement on the caller. On failure nothing is consumed and *v is unchanged.
slimr_result_t get_u16(slimr_buffer_t *b, uint16_t *v) {
  if (SLIMR_BUFFER_REMAINING(b) < 2) {
    return SLIMR_R_UNEXPECTEDEND;
  }
  *v = slimr_buffer_getuint16(b);
  return SLIMR_R_SUCCESS;
}

slimr_result_t get_u32(slimr_buffer_t *b, uint32_t *v) {
  if (SLIMR_BUFFER_REMAINING(b) < 4) {
    return SLIMR_R_UNEXPECTEDEND;
  }
  *v = slimr_buffer_getuint32(b);
  return SLIMR_R_SUCCESS;
}

// Reads a 16-bit length, the bytes and a closing NUL. *text points into the packet and is not a
// copy. An empty text still occupies three bytes but is reported as null.
slimr_result_t get_text(slimr_buffer_t *b, char **text, uint16_t *len) {
  uint16_t n = 0;
  slimr_result_t r = get_u16(b, &n);
  if (r != SLIMR_R_SUCCESS) {
    return r;
  }
  // The sum is made in unsigned int, so length 65535 asks for 65536 bytes and does not wrap to 0.
  if (SLIMR_BUFFER_REMAINING(b) < static_cast<unsigned int>(n) + 1U) {
    return SLIMR_R_UNEXPECTEDEND;
  }
  unsigned char *p = SLIMR_BUFFER_CURRENT(b);
  // The NUL must stand exactly after n bytes and nowhere earlier, so that strlen on the text
  // agrees with the length field.
  if (p[n] != 0 || std::memchr(p, 0, n) != nullptr) {
    return SLIMR_R_BADFORMAT;
  }
  slimr_buffer_forward(b, n + 1U);
  *text = n == 0 ? nullptr : reinterpret_cast<char *>(p);
  *len = n;
  return SLIMR_R_SUCCESS;
}

// Like get_text, but for binary data: no closing NUL is read, and zero bytes inside are allowed.
slimr_result_t get_data(slimr_buffer_t *b, unsigned char **data, uint16_t *len) {
  uint16_t n = 0;
  slimr_result_t r = get_u16(b, &n);
  if (r != SLIMR_R_SUCCESS) {
    return r;
  }
  if (SLIMR_BUFFER_REMAINING(b) < n) {
    return SLIMR_R_UNEXPECTEDEND;
  }
  *data = n == 0 ? nullptr : SLIMR_BUFFER_CURRENT(b);
  *len = n;
  slimr_buffer_forward(b, n);
  return SLIMR_R_SUCCESS;
}

slimr_result_t get_addr(slimr_buffer_t *b, slimr_addr_t *addr) {
  uint32_t family = 0;
  uint16_t length = 0;
  slimr_result_t r = get_u32(b, &family);
  if (r == SLIMR_R_SUCCESS) {
    r = get_u16(b, &length);
  }
  if (r != SLIMR_R_SUCCESS) {
    return r;
  }
  // The length is limited before the copy, so getmem below stays within the 16 bytes of
  // addr->address.
  if (length != 4 && length != 16) {
    return SLIMR_R_BADFORMAT;
  }
  if (SLIMR_BUFFER_REMAINING(b) < length) {
    return SLIMR_R_UNEXPECTEDEND;
  }
  // Clears the 12 bytes that an IPv4 address leaves unused.
  std::memset(addr->address, 0, sizeof(addr->address));
  addr->family = family;
  addr->length = length;
  slimr_buffer_getmem(b, addr->address, length);
  SLIMR_LINK_INIT(addr, link);
  return SLIMR_R_SUCCESS;
}

slimr_result_t check_end(slimr_buffer_t *b) {
  return SLIMR_BUFFER_REMAINING(b) == 0 ? SLIMR_R_SUCCESS : SLIMR_R_TRAILINGDATA;
}

void put_text(slimr_buffer_t *b, const char *text, uint16_t len) {
  slimr_buffer_putuint16(b, len);
  slimr_buffer_putmem(b, reinterpret_cast<const unsigned char *>(text), len);
  slimr_buffer_putuint8(b, 0);
}

void put_data(slimr_buffer_t *b, const unsigned char *data, uint16_t len) {
  slimr_buffer_putuint16(b, len);
  slimr_buffer_putmem(b, data, len);
}

void put_addr(slimr_buffer_t *b, const slimr_addr_t *addr) {
  slimr_buffer_putuint32(b, addr->family);
  slimr_buffer_putuint16(b, addr->length);
  slimr_buffer_putmem(b, addr->address, addr->length);
}

bool addr_ok(const slimr_addr_t *addr) {
  return addr->length == 4 || addr->length == 16;
}

// Allocates the exact datagram and writes its header, leaving b ready for the body. The caller
// must have computed bodysize from the same fields it will put. When it returns an error, neither
// pkt nor b has been touched; on success b->base is the block to release.
slimr_result_t begin_render(slimr_context_t *ctx, size_t bodysize, bool response,
                            slimr_slimpacket_t *pkt, slimr_buffer_t *b) {
  // Testing the body alone against 16384 - 28 = 16356 avoids overflow in the sum and guarantees
  // that total fits an unsigned int.
  if (bodysize > SLIMR_RECV_LENGTH - SLIMR_HEADER_LENGTH) {
    return SLIMR_R_TOOLARGE;
  }
  auto total = static_cast<unsigned int>(SLIMR_HEADER_LENGTH + bodysize);
  void *mem = slimr_context_allocmem(ctx, total);
  if (mem == nullptr) {
    return SLIMR_R_NOMEMORY;
  }
  pkt->length = total;
  if (response) {
    pkt->pktflags |= SLIMR_FLAG_RESPONSE;
  }
  slimr_buffer_init(b, mem, total);
  slimr_result_t r = slimr_slimpacket_renderheader(b, pkt);
  // Cannot fail for lack of room, as total is at least the header's 28 bytes.
  INSIST(r == SLIMR_R_SUCCESS);
  return SLIMR_R_SUCCESS;
}

// Checks that the computed size and the bytes written agree. A mismatch means that a size
// calculation and its put calls have drifted apart.
void end_render(slimr_buffer_t *b) {
  INSIST(b->used == b->length);
}

}  // namespace slimr_p

namespace slimr_p {

// Refuses on the rendering side what get_text would reject: a NUL inside the text. A null pointer
// is accepted only with length 0.
bool text_ok(const char *text, uint16_t len) {
  if (len == 0) {
    return true;
  }
  return text != nullptr && std::memchr(text, 0, len) == nullptr;
}

// Validates the names and adds their encoded size to *size, so the caller starts it with the size
// of its other fields. On failure *size is unchanged. The result has to cover exactly what
// put_names writes.
slimr_result_t names_size(const char *realname, uint16_t realnamelen, uint16_t naliases,
                          char *const *aliases, const uint16_t *aliaslen, size_t *size) {
  if (naliases > SLIMR_MAX_ALIASES || !text_ok(realname, realnamelen)) {
    return SLIMR_R_FAILURE;
  }
  if (naliases > 0 && (aliases == nullptr || aliaslen == nullptr)) {
    return SLIMR_R_FAILURE;
  }
  size_t n = text_size(realnamelen);
  for (uint16_t i = 0; i < naliases; i++) {
    if (!text_ok(aliases[i], aliaslen[i])) {
      return SLIMR_R_FAILURE;
    }
    n += text_size(aliaslen[i]);
  }
  *size += n;
  return SLIMR_R_SUCCESS;
}

// Reads the real name first, then the aliases in order, stopping at the first error. The caller
// must bound naliases and provide arrays that large; entries after a failure are not set.
slimr_result_t get_names(slimr_buffer_t *b, char **realname, uint16_t *realnamelen, uint16_t naliases,
                         char **aliases, uint16_t *aliaslen) {
  slimr_result_t r = get_text(b, realname, realnamelen);
  for (uint16_t i = 0; r == SLIMR_R_SUCCESS && i < naliases; i++) {
    r = get_text(b, &aliases[i], &aliaslen[i]);
  }
  return r;
}

void put_names(slimr_buffer_t *b, const char *realname, uint16_t realnamelen, uint16_t naliases,
               char *const *aliases, const uint16_t *aliaslen) {
  put_text(b, realname, realnamelen);
  for (uint16_t i = 0; i < naliases; i++) {
    put_text(b, aliases[i], aliaslen[i]);
  }
}

}  // namespace slimr_p

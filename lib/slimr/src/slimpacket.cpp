// The 28-byte packet header.
#include "slimr_p.h"

// Reads and writes the fixed header in front of a body. Both directions go through the fields in
// the same order, which must stay in step. Parsing is all or nothing: on failure the buffer is
// back where it was and the caller's packet is untouched.
slimr_result_t slimr_slimpacket_parseheader(slimr_buffer_t *b, slimr_slimpacket_t *pkt) {
  REQUIRE(b != nullptr && pkt != nullptr);
  unsigned int datagram = SLIMR_BUFFER_REMAINING(b);
  if (datagram < SLIMR_HEADER_LENGTH) {
    return SLIMR_R_UNEXPECTEDEND;
  }
  slimr_slimpacket_t h;
  h.length = slimr_buffer_getuint32(b);
  h.version = slimr_buffer_getuint16(b);
  h.pktflags = slimr_buffer_getuint16(b);
  h.serial = slimr_buffer_getuint32(b);
  h.opcode = slimr_buffer_getuint32(b);
  h.result = slimr_buffer_getuint32(b);
  h.recvlength = slimr_buffer_getuint32(b);
  h.authtype = slimr_buffer_getuint16(b);
  h.authlength = slimr_buffer_getuint16(b);

  slimr_result_t r = SLIMR_R_SUCCESS;
  // The length covers header and body, so it must equal the bytes present before reading. A length
  // of 40 with 36 present is an unexpected end, with 44 trailing data.
  if (h.length != datagram) {
    r = h.length > datagram ? SLIMR_R_UNEXPECTEDEND : SLIMR_R_TRAILINGDATA;
  } else if (h.version != SLIMR_SLIMPACKETVERSION || h.authtype != 0 || h.authlength != 0) {
    r = SLIMR_R_BADFORMAT;
  }
  if (r != SLIMR_R_SUCCESS) {
    slimr_buffer_back(b, SLIMR_HEADER_LENGTH);
    return r;
  }
  *pkt = h;
  return SLIMR_R_SUCCESS;
}

slimr_result_t slimr_slimpacket_renderheader(slimr_buffer_t *b, const slimr_slimpacket_t *pkt) {
  REQUIRE(b != nullptr && pkt != nullptr);
  // Checked once for the whole header, so a short buffer gets no partial write.
  if (SLIMR_BUFFER_AVAILABLECOUNT(b) < SLIMR_HEADER_LENGTH) {
    return SLIMR_R_UNEXPECTEDEND;
  }
  slimr_buffer_putuint32(b, pkt->length);
  slimr_buffer_putuint16(b, pkt->version);
  slimr_buffer_putuint16(b, pkt->pktflags);
  slimr_buffer_putuint32(b, pkt->serial);
  slimr_buffer_putuint32(b, pkt->opcode);
  slimr_buffer_putuint32(b, pkt->result);
  slimr_buffer_putuint32(b, pkt->recvlength);
  slimr_buffer_putuint16(b, pkt->authtype);
  slimr_buffer_putuint16(b, pkt->authlength);
  return SLIMR_R_SUCCESS;
}

// The 28-byte header of every slimr datagram, in network byte order:
//   length(32) version(16) pktflags(16) serial(32) opcode(32) result(32)
//   recvlength(32) authtype(16) authlength(16)
#pragma once

#include <cstdint>

#include <slimr/buffer.h>
#include <slimr/result.h>

#define SLIMR_HEADER_LENGTH 28
#define SLIMR_RECV_LENGTH 16384  // largest datagram either side accepts
#define SLIMR_SLIMPACKETVERSION 0

#define SLIMR_FLAG_RESPONSE 0x0001U

#define SLIMR_OPCODE_NOOP 0x00000000U
#define SLIMR_OPCODE_GABN 0x00010001U  // addresses by name
#define SLIMR_OPCODE_GNBA 0x00010002U  // name by address
#define SLIMR_OPCODE_GRBN 0x00010003U  // records by name

typedef struct slimr_slimpacket {
  uint32_t length;      // the whole datagram, header included
  uint16_t version;
  uint16_t pktflags;
  uint32_t serial;
  uint32_t opcode;
  uint32_t result;
  uint32_t recvlength;  // largest reply the sender accepts
  uint16_t authtype;
  uint16_t authlength;
} slimr_slimpacket_t;

// Decodes the header at the buffer's read position (the datagram is the rest of the
// buffer) and leaves the buffer after it. Fails unless 28 bytes are there, the length
// field equals the datagram's length, the version is 0 and there is no authentication.
slimr_result_t slimr_slimpacket_parseheader(slimr_buffer_t *b, slimr_slimpacket_t *pkt);

// Writes the header; SLIMR_R_UNEXPECTEDEND when 28 bytes are not available.
slimr_result_t slimr_slimpacket_renderheader(slimr_buffer_t *b, const slimr_slimpacket_t *pkt);

// Request and reply bodies of the four request kinds.
//
// Parsers take the buffer positioned after the header and allocate the record through the
// context; its texts and data point into the packet buffer, which must outlive the record.
// Requests must not carry SLIMR_FLAG_RESPONSE, replies must. A body must be consumed exactly.
//
// Renderers allocate the whole datagram through the context: the caller's header with
// SLIMR_FLAG_RESPONSE added (replies) and the total length, then the body. The caller's
// header record is updated to what was written. The datagram is b->base, b->length bytes;
// release it with slimr_context_freemem(ctx, b->base, b->length).
//   slimr_buffer_t out;
//   if (slimr_gabnresponse_render(ctx, &reply, &pkt, &out) == 0) send(out.base, out.length);
#pragma once

#include <cstddef>
#include <cstdint>

#include <slimr/addr.h>
#include <slimr/buffer.h>
#include <slimr/context.h>
#include <slimr/result.h>
#include <slimr/slimpacket.h>

#define SLIMR_MAX_ALIASES 16
#define SLIMR_MAX_ADDRS 64

// Flags of a records-by-name reply.
#define SLIMR_RDATA_VALIDATED 0x00000001U

// No-op: data echoed.
typedef struct slimr_nooprequest {
  uint16_t datalength;
  unsigned char *data;
} slimr_nooprequest_t;

typedef struct slimr_noopresponse {
  uint16_t datalength;
  unsigned char *data;
} slimr_noopresponse_t;

// Addresses by name.
typedef struct slimr_gabnrequest {
  uint32_t flags;
  uint32_t addrtypes;  // SLIMR_ADDRTYPE_V4 | SLIMR_ADDRTYPE_V6
  uint16_t namelen;
  char *name;          // NUL-terminated, or null when namelen is 0
} slimr_gabnrequest_t;

typedef struct slimr_gabnresponse {
  uint32_t flags;
  uint16_t naliases;   // at most SLIMR_MAX_ALIASES
  uint16_t naddrs;     // at most SLIMR_MAX_ADDRS; the number of entries of addrs
  char *realname;      // null when realnamelen is 0
  char **aliases;
  uint16_t realnamelen;
  uint16_t *aliaslen;
  slimr_addrlist_t addrs;
  void *base;  // storage of a parsed reply (the record itself); unused when rendering
  size_t baselen;
} slimr_gabnresponse_t;

// Name by address.
typedef struct slimr_gnbarequest {
  uint32_t flags;
  slimr_addr_t addr;
} slimr_gnbarequest_t;

typedef struct slimr_gnbaresponse {
  uint32_t flags;
  uint16_t naliases;
  char *realname;
  char **aliases;
  uint16_t realnamelen;
  uint16_t *aliaslen;
  void *base;
  size_t baselen;
} slimr_gnbaresponse_t;

// Records by name.
typedef struct slimr_grbnrequest {
  uint32_t flags;
  uint16_t rdclass;
  uint16_t rdtype;
  uint16_t namelen;
  char *name;
} slimr_grbnrequest_t;

typedef struct slimr_grbnresponse {
  uint32_t flags;  // SLIMR_RDATA_VALIDATED when the data is secure
  uint16_t rdclass;
  uint16_t rdtype;
  uint32_t ttl;
  uint16_t nrdatas;
  uint16_t nsigs;
  char *realname;
  uint16_t realnamelen;
  unsigned char **rdatas;  // wire form of each record
  uint16_t *rdatalen;
  unsigned char **sigs;    // wire form of each signature record
  uint16_t *siglen;
  void *base;
  size_t baselen;
} slimr_grbnresponse_t;

// Daemon side: parse requests, render replies.
slimr_result_t slimr_nooprequest_parse(slimr_context_t *ctx, slimr_buffer_t *b,
                                       const slimr_slimpacket_t *pkt, slimr_nooprequest_t **reqp);
void slimr_nooprequest_free(slimr_context_t *ctx, slimr_nooprequest_t **reqp);
slimr_result_t slimr_noopresponse_render(slimr_context_t *ctx, const slimr_noopresponse_t *resp,
                                         slimr_slimpacket_t *pkt, slimr_buffer_t *b);

slimr_result_t slimr_gabnrequest_parse(slimr_context_t *ctx, slimr_buffer_t *b,
                                       const slimr_slimpacket_t *pkt, slimr_gabnrequest_t **reqp);
void slimr_gabnrequest_free(slimr_context_t *ctx, slimr_gabnrequest_t **reqp);
slimr_result_t slimr_gabnresponse_render(slimr_context_t *ctx, const slimr_gabnresponse_t *resp,
                                         slimr_slimpacket_t *pkt, slimr_buffer_t *b);

slimr_result_t slimr_gnbarequest_parse(slimr_context_t *ctx, slimr_buffer_t *b,
                                       const slimr_slimpacket_t *pkt, slimr_gnbarequest_t **reqp);
void slimr_gnbarequest_free(slimr_context_t *ctx, slimr_gnbarequest_t **reqp);
slimr_result_t slimr_gnbaresponse_render(slimr_context_t *ctx, const slimr_gnbaresponse_t *resp,
                                         slimr_slimpacket_t *pkt, slimr_buffer_t *b);

slimr_result_t slimr_grbnrequest_parse(slimr_context_t *ctx, slimr_buffer_t *b,
                                       const slimr_slimpacket_t *pkt, slimr_grbnrequest_t **reqp);
void slimr_grbnrequest_free(slimr_context_t *ctx, slimr_grbnrequest_t **reqp);
slimr_result_t slimr_grbnresponse_render(slimr_context_t *ctx, const slimr_grbnresponse_t *resp,
                                         slimr_slimpacket_t *pkt, slimr_buffer_t *b);

// Client side: render requests (no response flag added), parse and free replies.
slimr_result_t slimr_nooprequest_render(slimr_context_t *ctx, const slimr_nooprequest_t *req,
                                        slimr_slimpacket_t *pkt, slimr_buffer_t *b);
slimr_result_t slimr_noopresponse_parse(slimr_context_t *ctx, slimr_buffer_t *b,
                                        const slimr_slimpacket_t *pkt, slimr_noopresponse_t **respp);
void slimr_noopresponse_free(slimr_context_t *ctx, slimr_noopresponse_t **respp);

slimr_result_t slimr_gabnrequest_render(slimr_context_t *ctx, const slimr_gabnrequest_t *req,
                                        slimr_slimpacket_t *pkt, slimr_buffer_t *b);
slimr_result_t slimr_gabnresponse_parse(slimr_context_t *ctx, slimr_buffer_t *b,
                                        const slimr_slimpacket_t *pkt, slimr_gabnresponse_t **respp);
void slimr_gabnresponse_free(slimr_context_t *ctx, slimr_gabnresponse_t **respp);

slimr_result_t slimr_gnbarequest_render(slimr_context_t *ctx, const slimr_gnbarequest_t *req,
                                        slimr_slimpacket_t *pkt, slimr_buffer_t *b);
slimr_result_t slimr_gnbaresponse_parse(slimr_context_t *ctx, slimr_buffer_t *b,
                                        const slimr_slimpacket_t *pkt, slimr_gnbaresponse_t **respp);
void slimr_gnbaresponse_free(slimr_context_t *ctx, slimr_gnbaresponse_t **respp);

slimr_result_t slimr_grbnrequest_render(slimr_context_t *ctx, const slimr_grbnrequest_t *req,
                                        slimr_slimpacket_t *pkt, slimr_buffer_t *b);
slimr_result_t slimr_grbnresponse_parse(slimr_context_t *ctx, slimr_buffer_t *b,
                                        const slimr_slimpacket_t *pkt, slimr_grbnresponse_t **respp);
void slimr_grbnresponse_free(slimr_context_t *ctx, slimr_grbnresponse_t **respp);

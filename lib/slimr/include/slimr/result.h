// Results of the lightweight resolver library: small numbers of its own, 0 for success.
// Callers test for 0 and tell only SLIMR_R_NOTFOUND apart; the daemon also puts the
// protocol's four answer codes (0, 3, 5, 12) into reply headers.
#pragma once

#include <cstdint>

typedef uint32_t slimr_result_t;

#define SLIMR_R_SUCCESS 0        // also the "answer" code of a good reply
#define SLIMR_R_NOMEMORY 1       // an allocation hook returned null
#define SLIMR_R_TIMEOUT 2
#define SLIMR_R_NOTFOUND 3       // no such name; a missing resolver file
#define SLIMR_R_UNEXPECTEDEND 4  // a packet or body ends early
#define SLIMR_R_FAILURE 5        // any other failure (also the generic error answer)
#define SLIMR_R_IOERROR 6        // reading a file failed
#define SLIMR_R_NOTIMPLEMENTED 7
#define SLIMR_R_UNEXPECTED 8
#define SLIMR_R_TRAILINGDATA 9   // a body has bytes after its last field
#define SLIMR_R_INCOMPLETE 10
#define SLIMR_R_RETRY 11
#define SLIMR_R_NODATA 12        // the name exists without data of that type
#define SLIMR_R_TOOLARGE 13      // a reply would not fit into SLIMR_RECV_LENGTH
#define SLIMR_R_BADFORMAT 14     // a field of a packet is invalid

// The text of a result, for messages; "unknown result" for other numbers.
const char *slimr_result_totext(slimr_result_t result);

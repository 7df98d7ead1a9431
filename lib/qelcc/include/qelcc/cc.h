// Control messages: a table with the sections "_ctrl" (times, serial, nonce, reply marker)
// and "_data" (the command and its answer), signed with HMAC-MD5 and a shared secret.
//
//   qelcc_sexpr_t *msg = nullptr;
//   qelcc_cc_createmessage(1, nullptr, nullptr, serial, now, now + 60, &msg);
//   qelcc_cc_definestring(qelcc_alist_lookup(msg, "_data"), "type", "status");
//   unsigned char buf[2044]; qelcc_region_t out = {buf, buf + sizeof(buf)};
//   if (qelcc_cc_towire(msg, &out, &secret) == QEL_R_SUCCESS) send(buf, out.start - buf);
//   qelcc_sexpr_free(&msg);
//
// The wire form is written down in lib/qelcc/FORMAT.md.
#pragma once

#include <cstdint>

#include <qel/result.h>
#include <qelcc/alist.h>
#include <qelcc/base64.h>
#include <qelcc/result.h>
#include <qelcc/sexpr.h>
#include <qelcc/types.h>

#define QELCC_CC_VERSION 1
#define QELCC_MAXMESSAGE (1024U * 1024U)  // the largest message either side decodes

// A new request: "_ctrl" {"_tim" now, "_exp" expiry, "_serial" serial} and an empty
// "_data". Version must be 1 (QELCC_R_UNKNOWNVERSION); from and to are unused.
[[nodiscard]] qel_result_t qelcc_cc_createmessage(uint32_t version, const char *from,
                                                  const char *to, uint32_t serial, uint32_t now,
                                                  uint32_t expiry, qelcc_sexpr_t **msgp);

// A reply to request: "_ctrl" {"_tim", "_exp", the request's "_serial", "_reply" 1} and an
// empty "_data". QEL_R_FAILURE when the request has no "_ctrl".
[[nodiscard]] qel_result_t qelcc_cc_createresponse(qelcc_sexpr_t *request, uint32_t now,
                                                   uint32_t expiry, qelcc_sexpr_t **replyp);

// Whether the message carries the reply marker.
bool qelcc_cc_isreply(qelcc_sexpr_t *msg);

// Renders and signs at target->start and advances it. QEL_R_NOSPACE (target unchanged,
// nothing written) when it does not fit.
[[nodiscard]] qel_result_t qelcc_cc_towire(qelcc_sexpr_t *msg, qelcc_region_t *target,
                                           const qelcc_region_t *secret);

// Verifies and decodes the whole of source (advanced to its end on success).
// QELCC_R_AUTHFAIL when the signature does not verify with the secret; QELCC_R_BADFORMAT
// for a malformed or oversized message, QELCC_R_UNKNOWNVERSION for another version,
// QEL_R_NOMEMORY. The message keeps its signature for the duplicate table.
[[nodiscard]] qel_result_t qelcc_cc_fromwire(qelcc_region_t *source, qelcc_sexpr_t **msgp,
                                             const qelcc_region_t *secret);

// Field access in a section. QEL_R_SUCCESS, QEL_R_NOTFOUND, or QELCC_R_BADTYPE when the
// field holds another type. A text lives as long as the message; the out pointer may be
// null to test for presence.
[[nodiscard]] qel_result_t qelcc_cc_lookupstring(qelcc_sexpr_t *section, const char *key,
                                                 char **strp);
[[nodiscard]] qel_result_t qelcc_cc_lookupuint32(qelcc_sexpr_t *section, const char *key,
                                                 uint32_t *uintp);

// Defines (or replaces, keeping its place) a field; returns the field, or null when memory
// runs out, the key is empty or longer than 255 bytes, or section is not a table.
qelcc_sexpr_t *qelcc_cc_definestring(qelcc_sexpr_t *section, const char *key, const char *str);
qelcc_sexpr_t *qelcc_cc_defineuint32(qelcc_sexpr_t *section, const char *key, uint32_t value);

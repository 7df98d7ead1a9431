// TSIG (RFC 8945): keys, key rings, and the signing and verifying of
// messages and message streams.
//
//   dns_tsigkey_t *key = nullptr;
//   r = dns_tsigkey_create(name, dns_tsig_hmacsha256_name, secret, len, false,
//                          nullptr, 0, 0, mctx, ring, &key);
//   ... dns_message_settsigkey(msg, key); render; ...
//   dns_tsigkey_detach(&key);
//
// The MAC itself is computed by dns_tsig_signwire / dns_tsig_verifywire over
// the raw message bytes; the message layer calls them at the end of
// rendering and during parsing (dns_tsig_sign / dns_tsig_verify).
#pragma once

#include <dns/name.h>
#include <dns/rcode.h>
#include <dns/types.h>
#include <dst/dst.h>
#include <qel/buffer.h>
#include <qel/mem.h>
#include <qel/stdtime.h>
#include <qel/thread_annotations.h>

#include <atomic>
#include <cstdint>

struct dns_rbt;
struct dns_rdata_any_tsig_t;

// The algorithm names, compared without regard to case.
extern const dns_name_t *dns_tsig_hmacmd5_name;
extern const dns_name_t *dns_tsig_hmacsha1_name;
extern const dns_name_t *dns_tsig_hmacsha224_name;
extern const dns_name_t *dns_tsig_hmacsha256_name;
extern const dns_name_t *dns_tsig_hmacsha384_name;
extern const dns_name_t *dns_tsig_hmacsha512_name;
extern const dns_name_t *dns_tsig_gssapi_name;
#define DNS_TSIG_HMACMD5_NAME dns_tsig_hmacmd5_name
#define DNS_TSIG_HMACSHA1_NAME dns_tsig_hmacsha1_name
#define DNS_TSIG_HMACSHA224_NAME dns_tsig_hmacsha224_name
#define DNS_TSIG_HMACSHA256_NAME dns_tsig_hmacsha256_name
#define DNS_TSIG_HMACSHA384_NAME dns_tsig_hmacsha384_name
#define DNS_TSIG_HMACSHA512_NAME dns_tsig_hmacsha512_name

// Seconds of clock difference allowed.
#define DNS_TSIG_FUDGE 300
// Unsigned messages of a stream between two signed ones.
#define DNS_TSIG_MAXUNSIGNED 100

// TSIG error codes (the TSIG record's error field): dns_tsigerror_* of
// <dns/rcode.h>, so that both headers can be included together.

#define DNS_TSIGKEY_MAGIC QEL_MAGIC('T', 'S', 'I', 'G')
#define DNS_TSIGKEYRING_MAGIC QEL_MAGIC('T', 'K', 'R', 'g')
#define DNS_TSIGKEY_VALID(k) QEL_MAGIC_VALID(k, DNS_TSIGKEY_MAGIC)

struct dns_tsigkeyring;
using dns_tsigkeyring_t = struct dns_tsigkeyring;

struct dns_tsigkey {
  unsigned int magic;
  qel_mem_t *mctx;
  dst_key_t *key;              // the HMAC key; its bits are the truncation
  dns_name_t name;             // owned copy
  const dns_name_t *algorithm; // one of the dns_tsig_*_name constants
  dns_name_t *creator;         // generated keys: who made it (or null)
  bool generated;              // made by TKEY
  qel_stdtime_t inception;
  qel_stdtime_t expire;
  dns_tsigkeyring_t *ring;     // the ring holding it, or null
  std::atomic<unsigned int> refs;
};

struct dns_tsigkeyring {
  unsigned int magic;
  qel_mem_t *mctx;
  qel::shared_mutex lock;
  struct dns_rbt *keys QEL_GUARDED_BY(lock);  // name -> dns_tsigkey_t* (the ring holds a reference)
  unsigned int generated;  // number of generated keys
  std::atomic<unsigned int> refs;
};

// The algorithm name of an HMAC key algorithm (157, 161-165), or null.
const dns_name_t *dns_tsig_algfromdst(unsigned int alg);
// The key algorithm of an algorithm name, or 0.
unsigned int dns_tsig_algtodst(const dns_name_t *algorithm);
bool dns_tsig_algallocated(const dns_name_t *algorithm);

// A key from its secret. DNS_R_BADALG for an unknown algorithm, QEL_R_RANGE
// for an empty secret. With a ring the key is added to it (QEL_R_EXISTS
// when the name is already there); *key may then be null (the ring keeps it).
[[nodiscard]] qel_result_t dns_tsigkey_create(const dns_name_t *name, const dns_name_t *algorithm,
                                              const unsigned char *secret, int length, bool generated,
                                              const dns_name_t *creator, qel_stdtime_t inception,
                                              qel_stdtime_t expire, qel_mem_t *mctx, dns_tsigkeyring_t *ring,
                                              dns_tsigkey_t **key);
// The same around an existing HMAC key (a reference is taken).
[[nodiscard]] qel_result_t dns_tsigkey_createfromkey(const dns_name_t *name, const dns_name_t *algorithm,
                                                     dst_key_t *dstkey, bool generated, const dns_name_t *creator,
                                                     qel_stdtime_t inception, qel_stdtime_t expire,
                                                     qel_mem_t *mctx, dns_tsigkeyring_t *ring,
                                                     dns_tsigkey_t **key);
void dns_tsigkey_attach(dns_tsigkey_t *source, dns_tsigkey_t **targetp);
void dns_tsigkey_detach(dns_tsigkey_t **keyp);
// Removes the key from its ring (TKEY delete, tsig-delete).
void dns_tsigkey_setdeleted(dns_tsigkey_t *key);
// By name, and by algorithm unless it is null; QEL_R_NOTFOUND. An expired
// generated key is not found and leaves the ring.
[[nodiscard]] qel_result_t dns_tsigkey_find(dns_tsigkey_t **tsigkey, const dns_name_t *name,
                                            const dns_name_t *algorithm, dns_tsigkeyring_t *ring);
// The key's name as "name" text (no final dot), for logs.
void dns_tsigkey_format(const dns_tsigkey_t *key, char *cp, unsigned int size);

[[nodiscard]] qel_result_t dns_tsigkeyring_create(qel_mem_t *mctx, dns_tsigkeyring_t **ringp);
void dns_tsigkeyring_attach(dns_tsigkeyring_t *source, dns_tsigkeyring_t **target);
void dns_tsigkeyring_detach(dns_tsigkeyring_t **ringp);
// QEL_R_EXISTS when the ring already has a key of that name (any case).
[[nodiscard]] qel_result_t dns_tsigkeyring_add(dns_tsigkeyring_t *ring, const dns_name_t *name,
                                               dns_tsigkey_t *tkey);

// --- the MAC over raw messages ---

// What dns_tsig_signwire produces: the fields of the TSIG record.
struct dns_tsig_record {
  std::uint64_t timesigned;
  std::uint16_t fudge;
  std::uint16_t originalid;
  std::uint16_t error;
  std::uint16_t siglen;
  unsigned char signature[64];
  std::uint16_t otherlen;
  unsigned char other[6];
};

// Signs `message` (header and sections exactly as sent, without the TSIG;
// the ID is the original one). `querymac` (may be empty) is the request's
// MAC for a response, or the previous MAC in a stream, and `timersonly`
// asks for the stream form (RFC 8945 5.3.1). With a BADTIME error the
// server's time goes into the other data. BADKEY/BADSIG errors give an
// empty MAC.
[[nodiscard]] qel_result_t dns_tsig_signwire(dns_tsigkey_t *key, const qel_region_t *message,
                                             const qel_region_t *querymac, bool timersonly, std::uint16_t error,
                                             qel_stdtime_t now, dns_tsig_record *out);
// Checks a received TSIG: `message` is the received bytes up to the TSIG
// record with ARCOUNT already lowered and the original ID restored; the
// fields come from the record. Sets *tsigerror for the error answer.
// In a stream, `running` (when *running is set) holds the previous MAC and
// the unsigned messages since (dns_tsig_streamstart / dns_tsig_streamadd);
// it is used instead of querymac and consumed.
// Results: success, DNS_R_FORMERR (MAC length out of bounds),
// DNS_R_TSIGVERIFYFAILURE (BADSIG, BADTRUNC), DNS_R_CLOCKSKEW (BADTIME),
// DNS_R_TSIGERRORSET (the record carries an error; checked first when
// `response`).
[[nodiscard]] qel_result_t dns_tsig_verifywire(dns_tsigkey_t *key, const qel_region_t *message,
                                               const qel_region_t *querymac, bool timersonly, bool response,
                                               std::uint64_t timesigned, std::uint16_t fudge,
                                               std::uint16_t error, const unsigned char *mac, unsigned int maclen,
                                               const unsigned char *other, unsigned int otherlen,
                                               qel_stdtime_t now, dst_context_t **running,
                                               std::uint16_t *tsigerror);
// A stream's running context after a signed message with MAC `mac`.
[[nodiscard]] qel_result_t dns_tsig_streamstart(dns_tsigkey_t *key, const unsigned char *mac, unsigned int maclen,
                                                dst_context_t **ctxp);
// An unsigned message of the stream, covered by the next signed one.
// DNS_R_EXPECTEDTSIG for the 101st in a row (DNS_TSIG_MAXUNSIGNED).
[[nodiscard]] qel_result_t dns_tsig_streamadd(dst_context_t *ctx, const qel_region_t *message);

// --- messages ---

// Signs a rendered message with msg->tsigkey (the message layer calls it at
// the end of rendering): a response covers the request's MAC (querytsig),
// a later message of a stream (tcp_continuation) the previous MAC and the
// timers; the error of the request's check (tsigstatus) goes into the record.
[[nodiscard]] qel_result_t dns_tsig_sign(dns_message_t *msg);
// Checks a parsed message's TSIG. A request is checked against the rings
// (ring1 first; either may be null); a reply against msg->tsigkey and the
// query's MAC, or, in a stream, the running context msg->tsigctx. Sets
// msg->tsigstatus and, for a request, msg->tsigkey (also for BADSIG and
// BADKEY, so that the error answer can be signed as RFC 8945 asks).
[[nodiscard]] qel_result_t dns_tsig_verify(qel_buffer_t *source, dns_message_t *msg, dns_tsigkeyring_t *ring1,
                                           dns_tsigkeyring_t *ring2);
// A key of that name and algorithm without a secret (BADKEY answers).
[[nodiscard]] qel_result_t dns_tsig__keystub(const dns_name_t *name, const dns_name_t *algorithm, qel_mem_t *mctx,
                                             dns_tsigkey_t **key);

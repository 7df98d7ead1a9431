// The key library: DNSSEC, SIG(0), HMAC and Diffie-Hellman keys, their key
// files (K<name>+<alg>+<id>.key / .private) and timing metadata, and the
// sign/verify contexts. Every algorithm runs on OpenSSL 3.
//
//   dst_key_t *key = nullptr;
//   r = dst_key_generate(name, DST_ALG_ECDSA256, 0, 0, DNS_KEYOWNER_ZONE, 3,
//                        1 /* IN */, mctx, &key);
//   r = dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, "keys");
//   dst_key_free(&key);
#pragma once

#include <dns/types.h>
#include <dst/result.h>
#include <qel/buffer.h>
#include <qel/region.h>
#include <qel/types.h>

#include <cstdint>

struct qel_entropy;
using qel_entropy_t = struct qel_entropy;

using dns_keytag_t = std::uint16_t;
using dst_gssapi_cred_t = void *;

// Algorithm numbers: the DNSSEC registry, plus the library's own for HMACs.
#define DST_ALG_UNKNOWN 0
#define DST_ALG_RSAMD5 1
#define DST_ALG_RSA DST_ALG_RSAMD5
#define DST_ALG_DH 2
#define DST_ALG_DSA 3
#define DST_ALG_ECC 4
#define DST_ALG_RSASHA1 5
#define DST_ALG_NSEC3DSA 6
#define DST_ALG_NSEC3RSASHA1 7
#define DST_ALG_RSASHA256 8
#define DST_ALG_RSASHA512 10
#define DST_ALG_ECCGOST 12
#define DST_ALG_ECDSA256 13
#define DST_ALG_ECDSA384 14
#define DST_ALG_HMACMD5 157
#define DST_ALG_GSSAPI 160
#define DST_ALG_HMACSHA1 161
#define DST_ALG_HMACSHA224 162
#define DST_ALG_HMACSHA256 163
#define DST_ALG_HMACSHA384 164
#define DST_ALG_HMACSHA512 165
#define DST_ALG_PRIVATE 254
#define DST_ALG_EXPAND 255
#define DST_MAX_ALGS 256

// Key file types (bits of `type` in the file operations).
#define DST_TYPE_KEY 0x1000000     // the public record is KEY, not DNSKEY
#define DST_TYPE_PRIVATE 0x2000000 // the .private file
#define DST_TYPE_PUBLIC 0x4000000  // the .key file

// Timing metadata indexes.
#define DST_TIME_CREATED 0
#define DST_TIME_PUBLISH 1
#define DST_TIME_ACTIVATE 2
#define DST_TIME_REVOKE 3
#define DST_TIME_INACTIVE 4
#define DST_TIME_DELETE 5
#define DST_MAX_TIMES 5

// Numeric metadata kept with a key: no kind is defined, so key files carry none.
#define DST_MAX_NUMERIC 0

// DNSKEY/KEY flags.
#define DNS_KEYFLAG_NOAUTH 0x8000
#define DNS_KEYFLAG_NOCONF 0x4000
#define DNS_KEYFLAG_TYPEMASK 0xC000
#define DNS_KEYTYPE_NOKEY 0xC000
#define DNS_KEYFLAG_EXTENDED 0x1000
#define DNS_KEYFLAG_OWNERMASK 0x0300
#define DNS_KEYOWNER_USER 0x0000
#define DNS_KEYOWNER_ENTITY 0x0200
#define DNS_KEYOWNER_ZONE 0x0100
#define DNS_KEYFLAG_REVOKE 0x0080
#define DNS_KEYFLAG_KSK 0x0001
#define DNS_KEYFLAG_SIGNATORYMASK 0x000F

#define DNS_KEYPROTO_TLS 1
#define DNS_KEYPROTO_EMAIL 2
#define DNS_KEYPROTO_DNSSEC 3
#define DNS_KEYPROTO_IPSEC 4
#define DNS_KEYPROTO_ANY 255

// Sizes of the text buffers the tools use.
#define DST_KEY_FORMATSIZE 1051   // "name/ALGORITHM/tag"
#define DST_KEY_MAXSIZE 1280      // DNSKEY data of the largest key
#define DST_KEY_MAXTEXTSIZE 2048  // base64 text of it

// Private-key format written by default.
#define DST_MAJOR_VERSION 1
#define DST_MINOR_VERSION 3

// --- the library ---

// Starts the library: loads OpenSSL's default provider, and, when `engine`
// is given, the provider of that name or else the engine of that name
// (DST_R_NOENGINE when neither loads). The entropy flags are kept only:
// every secret comes from OpenSSL's generator whatever they say.
[[nodiscard]] qel_result_t dst_lib_init(qel_mem_t *mctx, qel_entropy_t *ectx, unsigned int eflags);
[[nodiscard]] qel_result_t dst_lib_init2(qel_mem_t *mctx, qel_entropy_t *ectx, const char *engine,
                                         unsigned int eflags);
void dst_lib_destroy(void);
// True when keys of the algorithm can be made and used here.
bool dst_algorithm_supported(unsigned int alg);
// The mnemonic ("RSASHA256", "HMAC_SHA256", ...) or null.
const char *dst_algorithm_totext(unsigned int alg);

// --- keys: making them ---

// Progress callback of dst_key_generate2: 0-3 while searching for primes.
using dst_generate_callback_t = void (*)(int);

// `param`: the generator for DH (0 = 2), unused otherwise. `bits`: the key
// size; ECDSA takes its curve's size for 0 or -1 (as unsigned); HMAC keys
// are ceil(bits/8) random bytes. Flags 0xC000 make a null key (no key data).
[[nodiscard]] qel_result_t dst_key_generate(const dns_name_t *name, unsigned int alg, unsigned int bits,
                                            unsigned int param, unsigned int flags,
                                            unsigned int protocol, dns_rdataclass_t rdclass,
                                            qel_mem_t *mctx, dst_key_t **keyp);
[[nodiscard]] qel_result_t dst_key_generate2(const dns_name_t *name, unsigned int alg, unsigned int bits,
                                             unsigned int param, unsigned int flags,
                                             unsigned int protocol, dns_rdataclass_t rdclass,
                                             qel_mem_t *mctx, dst_key_t **keyp,
                                             dst_generate_callback_t callback);

// A key held elsewhere: `label` is a PEM/DER file ("file:PATH" or a path),
// a store URI of a loaded provider ("scheme:rest"), or, with an engine
// given, a key id of that engine. The key must fit the algorithm.
[[nodiscard]] qel_result_t dst_key_fromlabel(const dns_name_t *name, int alg, unsigned int flags,
                                             unsigned int protocol, dns_rdataclass_t rdclass,
                                             const char *engine, const char *label, const char *pin,
                                             qel_mem_t *mctx, dst_key_t **keyp);

// The key K<name>+<alg>+<id> in `directory` (null: the working directory).
// `type` selects the files read (the .key is always read); the file's tag
// and algorithm must be the ones asked for (DST_R_KEYMISMATCH).
[[nodiscard]] qel_result_t dst_key_fromfile(const dns_name_t *name, dns_keytag_t id, unsigned int alg,
                                            int type, const char *directory, qel_mem_t *mctx,
                                            dst_key_t **keyp);
// The key of a file name given with or without ".key", ".private" or ".".
[[nodiscard]] qel_result_t dst_key_fromtarnsrvfile(const char *filename, const char *directory, int type,
                                                   qel_mem_t *mctx, dst_key_t **keyp);

// DNSKEY/KEY record data (flags, protocol, algorithm, key) <-> key.
// fromdns consumes the remaining part of `source`.
[[nodiscard]] qel_result_t dst_key_fromdns(const dns_name_t *name, dns_rdataclass_t rdclass,
                                           qel_buffer_t *source, qel_mem_t *mctx, dst_key_t **keyp);
[[nodiscard]] qel_result_t dst_key_todns(const dst_key_t *key, qel_buffer_t *target);
// Only the key field of the record data (no flags/protocol/algorithm).
[[nodiscard]] qel_result_t dst_key_frombuffer(const dns_name_t *name, unsigned int alg, unsigned int flags,
                                              unsigned int protocol, dns_rdataclass_t rdclass,
                                              qel_buffer_t *source, qel_mem_t *mctx, dst_key_t **keyp);
// The raw key field; for HMAC keys that is the secret. QEL_R_NOSPACE past the buffer.
[[nodiscard]] qel_result_t dst_key_tobuffer(const dst_key_t *key, qel_buffer_t *target);

// Writes the .key (DST_TYPE_PUBLIC) and/or .private (DST_TYPE_PRIVATE) file
// in `directory` (null: working directory), each through a temporary file
// and a rename. DST_TYPE_KEY writes a KEY record instead of DNSKEY.
[[nodiscard]] qel_result_t dst_key_tofile(const dst_key_t *key, int type, const char *directory);
// "[dir/]K<name>+<alg>+<id>" plus ".key" (DST_TYPE_PUBLIC), ".private"
// (DST_TYPE_PRIVATE) or nothing (0), NUL-terminated inside `out`
// (QEL_R_NOSPACE when it does not fit). A name that cannot be part of a
// file name gives DST_R_BADKEYNAME.
[[nodiscard]] qel_result_t dst_key_buildfilename(const dst_key_t *key, int type, const char *directory,
                                                 qel_buffer_t *out);
// "name/ALGORITHM/tag" into cp (truncated to size, always NUL-terminated).
void dst_key_format(const dst_key_t *key, char *cp, unsigned int size);

void dst_key_attach(dst_key_t *source, dst_key_t **target);
void dst_key_free(dst_key_t **keyp);

// --- keys: reading them ---

const dns_name_t *dst_key_name(const dst_key_t *key);
unsigned int dst_key_size(const dst_key_t *key);  // bits
unsigned int dst_key_proto(const dst_key_t *key);
unsigned int dst_key_alg(const dst_key_t *key);
std::uint32_t dst_key_flags(const dst_key_t *key);
dns_keytag_t dst_key_id(const dst_key_t *key);
// The tag the key has with REVOKE set (or cleared, when it is set).
dns_keytag_t dst_key_rid(const dst_key_t *key);
dns_rdataclass_t dst_key_class(const dst_key_t *key);
bool dst_key_isprivate(const dst_key_t *key);
bool dst_key_iszonekey(const dst_key_t *key);
bool dst_key_isnullkey(const dst_key_t *key);
bool dst_key_isexternal(const dst_key_t *key);
void dst_key_setexternal(dst_key_t *key, bool value);
// The tag is recomputed.
void dst_key_setflags(dst_key_t *key, std::uint32_t flags);
// Truncated MAC length in bits (0: the full length).
void dst_key_setbits(dst_key_t *key, std::uint16_t bits);
std::uint16_t dst_key_getbits(const dst_key_t *key);
void dst_key_setttl(dst_key_t *key, dns_ttl_t ttl);
dns_ttl_t dst_key_getttl(const dst_key_t *key);
// Timing metadata (DST_TIME_*); an unset time gives QEL_R_NOTFOUND.
[[nodiscard]] qel_result_t dst_key_gettime(const dst_key_t *key, int type, std::uint32_t *timep);
void dst_key_settime(dst_key_t *key, int type, std::uint32_t when);
void dst_key_unsettime(dst_key_t *key, int type);
// Private-key format version of the key (1.3 for new keys).
[[nodiscard]] qel_result_t dst_key_getprivateformat(const dst_key_t *key, int *majorp, int *minorp);
void dst_key_setprivateformat(dst_key_t *key, int major, int minor);
// Size of a signature (or MAC) the key makes, in bytes.
[[nodiscard]] qel_result_t dst_key_sigsize(const dst_key_t *key, unsigned int *n);
// Size of the Diffie-Hellman shared secret.
[[nodiscard]] qel_result_t dst_key_secretsize(const dst_key_t *key, unsigned int *n);

// Same algorithm and key material (public and, when both have it, private).
bool dst_key_compare(const dst_key_t *key1, const dst_key_t *key2);
// Same algorithm and public key (flags ignored).
bool dst_key_pubcompare(const dst_key_t *key1, const dst_key_t *key2, bool ignore_revoke);
// Same Diffie-Hellman group.
bool dst_key_paramcompare(const dst_key_t *key1, const dst_key_t *key2);

// The RFC 4034 key tag of DNSKEY/KEY record data (App. B.1 for RSAMD5),
// and the tag with the REVOKE bit flipped.
dns_keytag_t dst_region_computeid(const qel_region_t *source, unsigned int alg);
dns_keytag_t dst_region_computerid(const qel_region_t *source, unsigned int alg);

// Diffie-Hellman: the shared secret of `pub`'s public and `priv`'s private value.
[[nodiscard]] qel_result_t dst_key_computesecret(const dst_key_t *pub, const dst_key_t *priv,
                                                 qel_buffer_t *secret);

// --- signing and verifying ---

[[nodiscard]] qel_result_t dst_context_create(dst_key_t *key, qel_mem_t *mctx, dst_context_t **dctxp);
void dst_context_destroy(dst_context_t **dctxp);
[[nodiscard]] qel_result_t dst_context_adddata(dst_context_t *dctx, const qel_region_t *data);
// The signature in DNS form (RSA PKCS#1 v1.5; DSA T||r||s; ECDSA r||s; the full HMAC).
[[nodiscard]] qel_result_t dst_context_sign(dst_context_t *dctx, qel_buffer_t *sig);
// DST_R_VERIFYFAILURE when it does not verify. For HMAC keys a shorter
// signature is compared as a truncated MAC.
[[nodiscard]] qel_result_t dst_context_verify(dst_context_t *dctx, qel_region_t *sig);
// As verify; an RSA public exponent of more than maxbits bits (0: any) fails.
[[nodiscard]] qel_result_t dst_context_verify2(dst_context_t *dctx, unsigned int maxbits,
                                               qel_region_t *sig);
// Data in one piece, signed or verified as by a context made for it, given
// the data and destroyed, with the calling thread's own digest state and no
// reference to the key taken: the caller holds the key for the call. For
// many threads signing with one key.
[[nodiscard]] qel_result_t dst_key_signdata(const dst_key_t *key, const qel_region_t *data, qel_buffer_t *sig);
[[nodiscard]] qel_result_t dst_key_verifydata(const dst_key_t *key, unsigned int maxbits,
                                              const qel_region_t *data, const qel_region_t *sig);

// Inside the key library: the key and context objects, the algorithm table
// and the OpenSSL back end that every family (RSA, DSA, DH, ECDSA, HMAC) uses.
#pragma once

#include <dst/dst.h>
#include <dst/result.h>
#include <qel/magic.h>
#include <qel/mem.h>

#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#define DST_KEY_MAGIC QEL_MAGIC('D', 'S', 'T', 'K')
#define DST_CTX_MAGIC QEL_MAGIC('D', 'S', 'T', 'C')
#define VALID_KEY(k) QEL_MAGIC_VALID(k, DST_KEY_MAGIC)
#define VALID_CTX(c) QEL_MAGIC_VALID(c, DST_CTX_MAGIC)

enum class dst_family { none, rsa, dsa, dh, ecdsa, hmac, gost };

// One row per algorithm: OpenSSL key type, digest and signature encoding.
struct dst_alginfo {
  unsigned int alg;
  const char *mnemonic;  // "RSASHA256", "HMAC_SHA256" (key files, dst_key_format)
  dst_family family;
  const char *digest;     // OpenSSL digest name, null for DH
  unsigned int size;      // ECDSA: field bytes; HMAC: MAC bytes; others 0
  unsigned int blocksize; // HMAC: digest block size (bytes)
};

const dst_alginfo *dst__alg_lookup(unsigned int alg);
// The fetched digest of a row (cached; null when OpenSSL lacks it).
const EVP_MD *dst__alg_md(const dst_alginfo *info);

// Bytes kept in memory contexts are wiped on release.
struct dst_secret {
  std::vector<unsigned char> bytes;
  ~dst_secret();
};

struct dst_key {
  unsigned int magic = DST_KEY_MAGIC;
  std::atomic<unsigned int> refs{1};
  qel_mem_t *mctx = nullptr;
  dns_name_t *key_name = nullptr;
  const dst_alginfo *info = nullptr;  // null for an algorithm we do not know
  unsigned int key_alg = 0;
  unsigned int key_size = 0;  // bits
  unsigned int key_proto = 0;
  std::uint32_t key_flags = 0;
  dns_rdataclass_t key_class = 1;
  dns_ttl_t key_ttl = 0;
  dns_keytag_t key_id = 0;
  dns_keytag_t key_rid = 0;
  std::uint16_t key_bits = 0;  // truncated MAC length
  std::string engine;
  std::string label;
  EVP_PKEY *pkey = nullptr;    // public-key families
  bool has_private = false;
  dst_secret secret;           // HMAC secret
  EVP_MAC_CTX *mactemplate = nullptr;  // HMAC: keyed once, duplicated per context
  std::vector<unsigned char> unknown;  // key data of an algorithm we cannot use
  std::uint32_t times[DST_MAX_TIMES + 1] = {};
  bool timeset[DST_MAX_TIMES + 1] = {};
  int fmt_major = DST_MAJOR_VERSION;
  int fmt_minor = DST_MINOR_VERSION;
  bool external = false;

  ~dst_key();
};

struct dst_context {
  unsigned int magic = DST_CTX_MAGIC;
  qel_mem_t *mctx = nullptr;
  dst_key_t *key = nullptr;
  EVP_MD_CTX *md = nullptr;   // public-key families: the running digest
  EVP_MAC_CTX *mac = nullptr; // HMAC
  unsigned int unsignedcount = 0;  // TSIG streams: unsigned messages taken in since the last MAC
  ~dst_context();
};

// A private-key file as a list of "Tag: value" fields (values decoded).
struct dst_privfield {
  std::string tag;
  std::vector<unsigned char> value;
};
struct dst_private {
  int major = DST_MAJOR_VERSION;
  int minor = DST_MINOR_VERSION;
  unsigned int alg = 0;
  std::vector<dst_privfield> fields;
  std::uint32_t times[DST_MAX_TIMES + 1] = {};
  bool timeset[DST_MAX_TIMES + 1] = {};
  bool external = false;   // "External:" marker: metadata only, no key values
  std::string engine;      // label keys
  std::string label;
  ~dst_private();
};

// Parse and print the text of a .private file. Parse checks the version
// (majors 0 and 1), the algorithm line, bounded base64 values and the time lines.
qel_result_t dst__privstruct_parse(const char *text, std::size_t length, dst_private *priv);
qel_result_t dst__privstruct_print(const dst_private *priv, std::string *out);
const dst_privfield *dst__privstruct_find(const dst_private *priv, const char *tag);
// "YYYYMMDDHHMMSS" (UTC) <-> seconds.
qel_result_t dst__time_fromtext(const char *text, std::uint32_t *when);
void dst__time_totext(std::uint32_t when, char out[15]);

// The OpenSSL back end. Key data here is the key field of DNSKEY/KEY data.
qel_result_t dst__openssl_generate(dst_key_t *key, unsigned int bits, unsigned int param,
                                   dst_generate_callback_t cb);
qel_result_t dst__openssl_todns(const dst_key_t *key, qel_buffer_t *target);
qel_result_t dst__openssl_fromdns(dst_key_t *key, const unsigned char *data, unsigned int length);
// Private fields of the key (into priv->fields), and back; fromprivate
// checks that they match the public key already in `key`.
qel_result_t dst__openssl_toprivate(const dst_key_t *key, dst_private *priv);
qel_result_t dst__openssl_fromprivate(dst_key_t *key, const dst_private *priv);
qel_result_t dst__openssl_fromlabel(dst_key_t *key, const char *engine, const char *label);
bool dst__openssl_compare(const dst_key_t *a, const dst_key_t *b, bool pubonly);
bool dst__openssl_paramcompare(const dst_key_t *a, const dst_key_t *b);
qel_result_t dst__openssl_sigsize(const dst_key_t *key, unsigned int *n);
qel_result_t dst__openssl_computesecret(const dst_key_t *pub, const dst_key_t *priv, qel_buffer_t *secret);
// Starts the context's digest or MAC; a digest state it already has is started again.
qel_result_t dst__openssl_ctxinit(dst_context_t *ctx);
// Frees the context's MAC state (its copy of a secret); a digest state stays for the next start.
void dst__openssl_ctxrelease(dst_context_t *ctx);
qel_result_t dst__openssl_ctxadd(dst_context_t *ctx, const qel_region_t *data);
qel_result_t dst__openssl_ctxsign(dst_context_t *ctx, qel_buffer_t *sig);
qel_result_t dst__openssl_ctxverify(dst_context_t *ctx, unsigned int maxbits, const qel_region_t *sig);
// Loads a provider or engine by name (dst_lib_init2).
qel_result_t dst__openssl_loadengine(const char *name);
void dst__openssl_unload(void);

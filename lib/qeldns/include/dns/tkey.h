// TKEY: the context the server configures for key negotiation (a
// Diffie-Hellman key, the domain of generated key names, a GSS-API credential
// and keytab). The context owns what it holds; destroy releases all four.
#pragma once

#include <dns/tsig.h>
#include <dns/types.h>
#include <dst/dst.h>
#include <qel/entropy.h>
#include <qel/types.h>

struct dns_tkeyctx {
  qel_mem_t *mctx;
  qel_entropy_t *ectx;
  dst_key_t *dhkey;           // or null
  dns_name_t *domain;         // qel_mem_new'd and dns_name_dup'ed in mctx, or null
  dst_gssapi_cred_t gsscred;  // or null
  char *gssapi_keytab;        // allocated from mctx, or null
};
using dns_tkeyctx_t = struct dns_tkeyctx;

[[nodiscard]] qel_result_t dns_tkeyctx_create(qel_mem_t *mctx, qel_entropy_t *ectx, dns_tkeyctx_t **tctxp);
void dns_tkeyctx_destroy(dns_tkeyctx_t **tctxp);

// TKEY modes (RFC 2930).
#define DNS_TKEYMODE_SERVERASSIGNED 1
#define DNS_TKEYMODE_DIFFIEHELLMAN 2
#define DNS_TKEYMODE_GSSAPI 3
#define DNS_TKEYMODE_RESOLVERASSIGNED 4
#define DNS_TKEYMODE_DELETE 5

// Longest lifetime of a negotiated key, in seconds.
#define DNS_TKEY_MAXLIFETIME 86400

// Answers the TKEY request `msg` (parsed, its signature already checked) in
// place: on success `msg` is the response, ready to render. Diffie-Hellman
// (mode 2) puts the new key into `ring`; delete (mode 5) takes the key that
// signed the request out of it. Both need a signed request (DNS_R_REFUSED
// otherwise). Other modes, and failures the client can act on, are answered
// with the error in the response's TKEY. DNS_R_FORMERR when the request
// carries no usable TKEY record.
[[nodiscard]] qel_result_t dns_tkey_processquery(dns_message_t *msg, dns_tkeyctx_t *tctx,
                                                 dns_tsigkeyring_t *ring);

// TKEY: the context the server configures for key negotiation (a
// Diffie-Hellman key, the domain of generated key names, a GSS-API credential
// and keytab). The context owns what it holds; destroy releases all four.
#pragma once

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

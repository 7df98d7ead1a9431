// Validation of pending cache data on the spot: a set the resolver cached
// unvalidated (additional data, glue) is checked against a DNSKEY set that
// the cache already holds as secure, and stored back as secure when one of
// its signatures verifies. Nothing is fetched; every failure is just "no".

#include "queryanswer_p.h"

#include <tarnsrv/query.h>

#include <dns/db.h>
#include <dns/dnssec.h>
#include <dns/name.h>
#include <dns/fixedname.h>
#include <dns/rdata.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dst/dst.h>
#include <qel/stdtime.h>

namespace ns_answer {

namespace {

// The next key of the signer's secure DNSKEY set (bound to keyset on the
// first call) that may have made the signature; the caller frees it.
bool get_key(ns_client_t *client, dns_db_t *db, const dns_rdata_rrsig_t *rrsig, dns_rdataset_t *keyset,
             dst_key_t **keyp) {
  qel_result_t result;
  if (!dns_rdataset_isassociated(keyset)) {
    dns_clientinfomethods_t cm;
    dns_clientinfo_t ci;
    query_clientinfo_init(client, &cm, &ci);
    dns_dbnode_t *node = nullptr;
    if (dns_db_findnodeext(db, &rrsig->signer, false, &cm, &ci, &node) != QEL_R_SUCCESS) return false;
    result = dns_db_findrdataset(db, node, nullptr, dns_rdatatype_dnskey, 0, client->now, keyset, nullptr);
    dns_db_detachnode(db, &node);
    if (result != QEL_R_SUCCESS) return false;
    if (keyset->trust != dns_trust_secure) return false;
    result = dns_rdataset_first(keyset);
  } else {
    result = dns_rdataset_next(keyset);
  }
  for (; result == QEL_R_SUCCESS; result = dns_rdataset_next(keyset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(keyset, &rdata);
    qel_buffer_t b;
    qel_buffer_init(&b, rdata.data, rdata.length);
    qel_buffer_add(&b, rdata.length);
    dst_key_t *key = nullptr;
    if (dst_key_fromdns(&rrsig->signer, rdata.rdclass, &b, client->mctx, &key) != QEL_R_SUCCESS) continue;
    // A revoked key validates nothing (RFC 5011 section 2.1).
    if (dst_key_alg(key) == rrsig->algorithm && dst_key_id(key) == rrsig->keyid && dst_key_iszonekey(key) &&
        (dst_key_flags(key) & DNS_KEYFLAG_REVOKE) == 0) {
      *keyp = key;
      return true;
    }
    dst_key_free(&key);
  }
  return false;
}

// Only a plain verification counts: a signature that verifies as a wildcard
// expansion says nothing about the owner without the denial that goes with
// it, which is not at hand here.
bool verify(ns_client_t *client, dst_key_t *key, const dns_name_t *name, dns_rdataset_t *rdataset,
            dns_rdata_t *sigrdata) {
  const dns_view_t *view = client->view;
  dns_fixedname_t fwild;
  dns_name_t *wild = dns_fixedname_initname(&fwild);
  qel_result_t result = dns_dnssec_verify3(name, rdataset, key, false, view->max_rsa_exponent_bits, client->mctx,
                                           sigrdata, wild);
  if (result == DNS_R_SIGEXPIRED && view->accept_expired)
    result = dns_dnssec_verify3(name, rdataset, key, true, view->max_rsa_exponent_bits, client->mctx, sigrdata,
                                wild);
  return result == QEL_R_SUCCESS;
}

void mark_secure(ns_client_t *client, dns_db_t *db, const dns_name_t *name, const dns_rdata_rrsig_t *rrsig,
                 dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  rdataset->trust = dns_trust_secure;
  sigrdataset->trust = dns_trust_secure;
  dns_clientinfomethods_t cm;
  dns_clientinfo_t ci;
  query_clientinfo_init(client, &cm, &ci);
  dns_dbnode_t *node = nullptr;
  if (dns_db_findnodeext(db, name, true, &cm, &ci, &node) != QEL_R_SUCCESS) return;
  qel_stdtime_t now;
  qel_stdtime_get(&now);
  dns_rdataset_trimttl(rdataset, sigrdataset, rrsig, now, client->view->accept_expired);
  (void)dns_db_addrdataset(db, node, nullptr, client->now, rdataset, 0, nullptr);
  (void)dns_db_addrdataset(db, node, nullptr, client->now, sigrdataset, 0, nullptr);
  dns_db_detachnode(db, &node);
}

}  // namespace

bool validate(ns_client_t *client, dns_db_t *db, const dns_name_t *name, dns_rdataset_t *rdataset,
              dns_rdataset_t *sigrdataset) {
  if (sigrdataset == nullptr || !dns_rdataset_isassociated(sigrdataset)) return false;
  dns_view_t *view = client->view;
  if (view == nullptr || dns_view_resolver(view) == nullptr) return false;
  for (qel_result_t result = dns_rdataset_first(sigrdataset); result == QEL_R_SUCCESS;
       result = dns_rdataset_next(sigrdataset)) {
    dns_rdata_t sigrdata = DNS_RDATA_INIT;
    dns_rdataset_current(sigrdataset, &sigrdata);
    dns_rdata_rrsig_t rrsig;
    if (dns_rdata_tostruct(&sigrdata, &rrsig, nullptr) != QEL_R_SUCCESS) return false;
    if (!dns_resolver_algorithm_supported(dns_view_resolver(view), name, rrsig.algorithm) ||
        !dns_name_issubdomain(name, &rrsig.signer))
      continue;
    dns_rdataset_t keyset;
    dns_rdataset_init(&keyset);
    dst_key_t *key = nullptr;
    bool secure = false;
    while (!secure && get_key(client, db, &rrsig, &keyset, &key)) {
      secure = verify(client, key, name, rdataset, &sigrdata);
      dst_key_free(&key);
    }
    if (dns_rdataset_isassociated(&keyset)) dns_rdataset_disassociate(&keyset);
    if (secure) {
      mark_secure(client, db, name, &rrsig, rdataset, sigrdataset);
      return true;
    }
  }
  return false;
}

}  // namespace ns_answer

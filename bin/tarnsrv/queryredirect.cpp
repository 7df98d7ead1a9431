// The redirect zone: a name error is answered from the view's redirect
// zone when that zone has data for the question name and type.

#include "queryanswer_p.h"

#include <tarnsrv/client.h>
#include <tarnsrv/query.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/ncache.h>
#include <dns/rdatatype.h>
#include <dns/view.h>
#include <dns/zone.h>

namespace ns_answer {
namespace {

// Signatures and denial records are what lets a validating client check a name error, so one such
// entry in a negative answer is enough for keeps_name_error to keep it.
bool is_proof_type(dns_rdatatype_t type) {
  return type == dns_rdatatype_rrsig || type == dns_rdatatype_nsec || type == dns_rdatatype_nsec3;
}

// A DNSSEC client keeps a name error that it can check.
bool keeps_name_error(ns_client_t *client, dns_db_t *db, dns_rdataset_t *rdataset) {
  if (!ns_answer::wantdnssec(client)) return false;
  if (dns_db_iszone(db) && dns_db_issecure(db)) return true;
  if (rdataset == nullptr || !dns_rdataset_isassociated(rdataset)) return false;
  if (rdataset->trust == dns_trust_secure) return true;
  if (rdataset->trust == dns_trust_ultimate &&
      (rdataset->type == dns_rdatatype_nsec || rdataset->type == dns_rdatatype_nsec3))
    return true;
  // A negative cache entry holds its proof records inside one set. The search runs on a clone, so
  // the caller's own set keeps its position, and it stops at the first proof type.
  if ((rdataset->attributes & DNS_RDATASETATTR_NEGATIVE) != 0) {
    dns_rdataset_t walk, entry;
    dns_rdataset_init(&walk);
    dns_rdataset_clone(rdataset, &walk);
    bool proof = false;
    for (qel_result_t r = dns_rdataset_first(&walk); r == QEL_R_SUCCESS && !proof; r = dns_rdataset_next(&walk)) {
      dns_fixedname_t fixed;
      dns_name_t *owner = dns_fixedname_initname(&fixed);
      dns_rdataset_init(&entry);
      dns_ncache_current(&walk, owner, &entry);
      proof = is_proof_type(entry.type);
      dns_rdataset_disassociate(&entry);
    }
    dns_rdataset_disassociate(&walk);
    if (proof) return true;
  }
  return false;
}

}  // namespace

bool redirect(ns_client_t *client, dns_name_t *name, dns_rdataset_t *rdataset, dns_dbnode_t **nodep,
              dns_db_t **dbp, dns_dbversion_t **versionp, dns_rdatatype_t qtype) {
  dns_zone_t *zone = dns_view_redirectzone(client->view);
  if (zone == nullptr) return false;
  if (keeps_name_error(client, *dbp, rdataset)) return false;

  dns_acl_t *acl = dns_zone_getqueryacl(zone);
  // The check is silent: a client without access to the redirect zone just gets the plain name
  // error, as if no zone were configured.
  if (acl != nullptr && ns_client_checkaclsilent(client, nullptr, acl, true) != QEL_R_SUCCESS) return false;

  dns_db_t *db = nullptr;
  if (dns_zone_getdb(zone, &db) != QEL_R_SUCCESS) return false;
  ns_dbversion_t *dbversion = query_findversion(client, db);
  if (dbversion == nullptr) {
    dns_db_detach(&db);
    return false;
  }

  dns_clientinfomethods_t cm;
  dns_clientinfo_t ci;
  query_clientinfo_init(client, &cm, &ci);
  dns_fixedname_t fixed;
  dns_name_t *found = dns_fixedname_initname(&fixed);
  dns_rdataset_t trdataset;
  dns_rdataset_init(&trdataset);
  dns_dbnode_t *node = nullptr;
  // Only plain success redirects. A CNAME, a delegation or a missing type in the redirect zone
  // leaves the original name error standing.
  qel_result_t r = dns_db_findext(db, client->query.qname, dbversion->version, qtype, 0, client->now, &node, found,
                                  &cm, &ci, &trdataset, nullptr);
  if (r != QEL_R_SUCCESS) {
    if (dns_rdataset_isassociated(&trdataset)) dns_rdataset_disassociate(&trdataset);
    if (node != nullptr) dns_db_detachnode(db, &node);
    dns_db_detach(&db);
    return false;
  }

  // The name is copied before any other output of the caller is touched, so the failure exits up
  // to here leave its set, node and database as they were.
  if (dns_name_copy(found, name, nullptr) != QEL_R_SUCCESS) {
    if (dns_rdataset_isassociated(&trdataset)) dns_rdataset_disassociate(&trdataset);
    dns_db_detachnode(db, &node);
    dns_db_detach(&db);
    return false;
  }
  if (dns_rdataset_isassociated(rdataset)) dns_rdataset_disassociate(rdataset);
  if (dns_rdataset_isassociated(&trdataset)) {
    dns_rdataset_clone(&trdataset, rdataset);
    dns_rdataset_disassociate(&trdataset);
  }
  // The old node has to go before the old database, which is needed to release it. The caller then
  // gets references of its own, and the local ones are dropped.
  if (*nodep != nullptr) dns_db_detachnode(*dbp, nodep);
  dns_db_detach(dbp);
  dns_db_attach(db, dbp);
  dns_db_attachnode(db, node, nodep);
  dns_db_detachnode(db, &node);
  dns_db_detach(&db);
  *versionp = dbversion->version;
  // Authority and additional data are turned off, so the response carries the redirect answer
  // alone.
  client->query.attributes |= NS_QUERYATTR_NOAUTHORITY | NS_QUERYATTR_NOADDITIONAL;
  return true;
}

}  // namespace ns_answer

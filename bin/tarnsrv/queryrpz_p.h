// The query engine's response-policy step (queryrpz.cpp): what the answering
// step hands it of its main look-up, and what it gets back.
#pragma once

#include <tarnsrv/client.h>
#include <tarnsrv/query.h>

#include "query_p.h"

#include <dns/resolver.h>
#include <dns/rpz.h>

// The answering step's main look-up, by address, so that a policy can
// replace it.
struct ns_rpz_lookup {
  dns_rdatatype_t qtype;
  bool resuming;
  qel_result_t *result;
  bool *is_zone;
  bool *authoritative;
  dns_zone_t **zone;
  dns_db_t **db;
  dns_dbversion_t **version;
  dns_dbnode_t **node;
  dns_rdataset_t **rdataset;
  dns_rdataset_t **sigrdataset;
  dns_name_t **fname;
  qel_buffer_t **dbuf;
  // The engine's recursion, for a policy look-up that meets a delegation.
  qel_result_t (*recurse)(ns_client_t *client, dns_rdatatype_t qtype, const dns_name_t *qname, bool resuming);
};

enum class ns_rpz_next {
  answer,   // go on with *result (rewritten or not)
  restart,  // a CNAME was added and the question name replaced
  wait,     // a policy look-up recurses; the main look-up waits in the policy state
  respond,  // send what was built (a CNAME target too long: YXDOMAIN)
  error,    // answer *eresult
};

// Searches the view's policy zones and applies the best match.
ns_rpz_next ns_rpz_rewrite_answer(ns_client_t *client, ns_rpz_lookup *lk, qel_result_t *eresult);
// True when the request waits for a policy look-up's fetch.
bool ns_rpz_recursing(const ns_client_t *client);
// A policy look-up's fetch completed: the main look-up comes back into lk
// (its type into lk->qtype, its found name into *lk->fname, which must be a
// name), the fetch's outcome goes to the policy state. The event keeps
// nothing the caller must release but its node and signatures.
void ns_rpz_resume(ns_client_t *client, dns_fetchevent_t *event, ns_rpz_lookup *lk);
// A policy was applied in this request.
bool ns_rpz_rewritten(const ns_client_t *client);
// A CNAME or DNAME restart: the new name gets its own search, unless a
// policy look-up is outstanding.
void ns_rpz_restarted(ns_client_t *client);
// DNS64 looks the name up again for A records, which get a policy check of
// their own: the state is emptied, and a rewrite so far gives back the
// is-zone it had replaced.
void ns_rpz_dns64_lookup(ns_client_t *client, bool *is_zone);
// Empties the policy state (each request's reset); everything also frees it.
void ns_rpz_st_clear(ns_client_t *client, bool everything);

// Response policy rewriting: after the main look-up, the view's policy
// zones are searched for a trigger on the question name, the answer's
// addresses, or the names and addresses of the name servers of the question
// name and its ancestors; the best match replaces the answer (NXDOMAIN,
// NODATA, the policy records, or a CNAME). Name-server look-ups that meet a
// delegation recurse; the request then waits with its main look-up kept in
// the policy state, and the search goes on where it stopped.

#include "queryrpz_p.h"

#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/queryanswer.h>
#include <tarnsrv/server.h>
#include <tarnsrv/statscounter.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/ncache.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <qel/log.h>
#include <qel/result.h>
#include <qel/stats.h>

#include <algorithm>

namespace {

// Texts of this module.
constexpr const char *kRewrite = "%srpz %s %s rewrite %s via %s";
// The step text brings its own trailing space, so an empty step, as in the default case of
// rpz_find, still reads "via NAME failed: RESULT".
constexpr const char *kFail = "rpz %s rewrite %s via %s %sfailed: %s";
constexpr const char *kTry = "try rpz %s rewrite %s via %s";
constexpr const char *kStepStopQresult = "stop on qresult in rpz_rewrite() ";
constexpr const char *kStepStopUnrecognized = "stop on unrecognized qresult in rpz_rewrite() ";
constexpr const char *kStepNSFind = "NS db_find() ";
constexpr const char *kStepNSUnrecognized = "unrecognized NS db_find() ";
constexpr const char *kStepToStruct = "rdata_tostruct() ";
constexpr const char *kStepConcatenate = "concatentate() ";
constexpr const char *kStepAllRdatasets = "allrdatasets() ";
constexpr const char *kStepIter = "rdatasetiter ";
constexpr const char *kStepAddrRRset = "NS address rewrite rrset ";
constexpr const char *kStepFind1 = "rpz_rrset_find(1) ";
constexpr const char *kStepFind2 = "rpz_rrset_find(2) ";
constexpr const char *kStepGetZoneDB = "query_getzonedb() ";
constexpr const char *kStepApply = "apply policy ";

constexpr dns_trust_t kPolicyTrust = 7;
// The TTL of a match that has no record set to take one from, such as NODATA. It is still capped
// by the zone: with max_policy_ttl 3 the match gets 3, with 60 it gets 5.
constexpr dns_ttl_t kNoSetTTL = 5;

bool bound(const dns_rdataset_t *set) { return set != nullptr && dns_rdataset_isassociated(set); }

// Look-up results that say the name or the type is not there.
bool absent(qel_result_t r) {
  // Zone misses and negative cache entries count alike. rpz_rewrite takes QEL_R_NOTFOUND out again
  // for the main look-up, where it means that there is no answer yet to rewrite.
  return r == QEL_R_NOTFOUND || r == DNS_R_NCACHENXDOMAIN || r == DNS_R_NCACHENXRRSET || r == DNS_R_EMPTYNAME ||
         r == DNS_R_EMPTYWILD || r == DNS_R_NXDOMAIN || r == DNS_R_NXRRSET;
}
bool recursionok(const ns_client_t *client) { return (client->query.attributes & NS_QUERYATTR_RECURSIONOK) != 0; }

// A disabled zone's hit is logged with the "disabled" mark but moves no counter. The zone may be
// null, in which case its own statistics are skipped.
void rpz_log_rewrite(ns_client_t *client, bool disabled, dns_rpz_policy_t policy, dns_rpz_type_t type,
                     dns_zone_t *zone, const dns_name_t *pname) {
  if (!disabled) {
    // A pass-through is not a rewrite for the server, but the policy zone
    // counts every request it decided.
    if (policy != DNS_RPZ_POLICY_PASSTHRU && ns_g_server != nullptr && ns_g_server->nsstats != nullptr)
      qel_stats_increment(ns_g_server->nsstats, ns_statscounter_rpz_rewrites);
    if (zone != nullptr) {
      qel_stats_t *zonestats = dns_zone_getrequeststats(zone);
      if (zonestats != nullptr) qel_stats_increment(zonestats, ns_statscounter_rpz_rewrites);
    }
  }
  // The counters above have already moved, so they do not depend on the log level; only the name
  // formatting is saved here.
  if (!qel_log_wouldlog(ns_g_lctx, QEL_LOG_INFO)) return;
  char qbuf[DNS_NAME_FORMATSIZE], pbuf[DNS_NAME_FORMATSIZE];
  dns_name_format(client->query.qname, qbuf, sizeof(qbuf));
  dns_name_format(pname, pbuf, sizeof(pbuf));
  ns_client_log(client, DNS_LOGCATEGORY_RPZ, NS_LOGMODULE_QUERY, QEL_LOG_INFO, kRewrite, disabled ? "disabled " : "",
                dns_rpz_type2str(type), dns_rpz_policy2str(policy), qbuf, pbuf);
}

void rpz_log_fail(ns_client_t *client, int level, dns_rpz_type_t type, const dns_name_t *name, const char *step,
                  qel_result_t result) {
  if (!qel_log_wouldlog(ns_g_lctx, level)) return;
  char qbuf[DNS_NAME_FORMATSIZE], nbuf[DNS_NAME_FORMATSIZE];
  dns_name_format(client->query.qname, qbuf, sizeof(qbuf));
  dns_name_format(name, nbuf, sizeof(nbuf));
  ns_client_log(client, NS_LOGCATEGORY_QUERY_ERRORS, NS_LOGMODULE_QUERY, level, kFail, dns_rpz_type2str(type), qbuf,
                nbuf, step, qel_result_totext(result));
}

// Releases what is set (a node needs its database).
void rpz_clean(dns_zone_t **zonep, dns_db_t **dbp, dns_dbnode_t **nodep, dns_rdataset_t **rdatasetp) {
  // A failing rpz_find cleans up and rpz_rewrite_name then does so again on the same pointers, so
  // each release has to leave its pointer null. The record set object itself stays allocated for
  // the next look-up; only its data are let go.
  if (nodep != nullptr && *nodep != nullptr) dns_db_detachnode(*dbp, nodep);
  if (dbp != nullptr && *dbp != nullptr) dns_db_detach(dbp);
  if (zonep != nullptr && *zonep != nullptr) dns_zone_detach(zonep);
  if (rdatasetp != nullptr && bound(*rdatasetp)) dns_rdataset_disassociate(*rdatasetp);
}

// Releases, and makes sure a record set exists to look into.
qel_result_t rpz_ready(ns_client_t *client, dns_zone_t **zonep, dns_db_t **dbp, dns_dbnode_t **nodep,
                       dns_rdataset_t **rdatasetp) {
  rpz_clean(zonep, dbp, nodep, rdatasetp);
  if (*rdatasetp == nullptr) *rdatasetp = query_newrdataset(client);
  return *rdatasetp == nullptr ? DNS_R_SERVFAIL : QEL_R_SUCCESS;
}

// Drops the references of the old match first and then sets the fields to "no match". It has to
// run before a new match is stored, or the new references would be the ones released.
void match_reset(dns_rpz_st_t *st) {
  dns_rpz_match_clear(st);
  st->m.type = DNS_RPZ_TYPE_NONE;
  st->m.rpz = nullptr;
  st->m.prefix = 0;
  st->m.policy = DNS_RPZ_POLICY_MISS;
  // The largest value, so a min against it yields the other TTL.
  st->m.ttl = ~0u;
  st->m.result = QEL_R_SUCCESS;
}

// Opens a policy zone's database, without the query access check.
qel_result_t rpz_getdb(ns_client_t *client, dns_rpz_type_t type, const dns_name_t *pname, const dns_name_t *origin,
                       dns_zone_t **zonep, dns_db_t **dbp, dns_dbversion_t **versionp) {
  if (qel_log_wouldlog(ns_g_lctx, QEL_LOG_DEBUG(2))) {
    char qbuf[DNS_NAME_FORMATSIZE], pbuf[DNS_NAME_FORMATSIZE];
    dns_name_format(client->query.qname, qbuf, sizeof(qbuf));
    dns_name_format(pname, pbuf, sizeof(pbuf));
    ns_client_log(client, DNS_LOGCATEGORY_RPZ, NS_LOGMODULE_QUERY, QEL_LOG_DEBUG(2), kTry, dns_rpz_type2str(type),
                  qbuf, pbuf);
  }
  qel_result_t r = query_getzonedb(client, origin, dns_rdatatype_any, DNS_GETDB_IGNOREACL, zonep, dbp, versionp);
  // The failure is logged here and both callers then go on as if the zone had no match, so one
  // policy zone that cannot be opened does not fail the request.
  if (r != QEL_R_SUCCESS) {
    rpz_log_fail(client, QEL_LOG_WARNING, type, origin, kStepGetZoneDB, r);
    rpz_clean(zonep, dbp, nullptr, nullptr);
  }
  return r;
}

// The state made on first use.
dns_rpz_st_t *rpz_state(ns_client_t *client) {
  // The result is ignored because the pointer tells it: it stays null on failure, and rpz_rewrite
  // turns that into QEL_R_NOMEMORY.
  if (client->query.rpz_st == nullptr) (void)dns_rpz_st_create(client->mctx, &client->query.rpz_st);
  return client->query.rpz_st;
}

// Looks one policy name up in one policy zone. A miss is DNS_R_NXDOMAIN.
qel_result_t rpz_find(ns_client_t *client, dns_rdatatype_t qtype, const dns_name_t *pname,
                      const dns_name_t *trigger, dns_rpz_zone_t *rpz, dns_rpz_type_t rpz_type, dns_zone_t **zonep,
                      dns_db_t **dbp, dns_dbversion_t **versionp, dns_dbnode_t **nodep,
                      dns_rdataset_t **rdatasetp, dns_rpz_policy_t *policyp) {
  dns_rpz_st_t *st = client->query.rpz_st;
  *policyp = DNS_RPZ_POLICY_MISS;
  // Whatever the previous zone left in these pointers is released, and the same record set is used
  // again, so one set can serve the whole walk over the zones.
  if (rpz_ready(client, zonep, dbp, nodep, rdatasetp) != QEL_R_SUCCESS) {
    *policyp = DNS_RPZ_POLICY_ERROR;
    return DNS_R_SERVFAIL;
  }
  if (rpz_getdb(client, rpz_type, pname, &rpz->origin, zonep, dbp, versionp) != QEL_R_SUCCESS) return DNS_R_NXDOMAIN;

  dns_clientinfomethods_t cm;
  dns_clientinfo_t ci;
  query_clientinfo_init(client, &cm, &ci);
  dns_fixedname_t fixed;
  dns_name_t *found = dns_fixedname_initname(&fixed);
  // The first look-up asks for any type, because it only has to find the owner name. Which of its
  // sets counts is decided by the loop below.
  qel_result_t r = dns_db_findext(*dbp, pname, *versionp, dns_rdatatype_any, 0, client->now, nodep, found, &cm, &ci,
                                  *rdatasetp, nullptr);
  if (r == QEL_R_SUCCESS) {
    dns_rdatasetiter_t *it = nullptr;
    r = dns_db_allrdatasets(*dbp, *nodep, *versionp, client->now, &it);
    if (r != QEL_R_SUCCESS) {
      rpz_log_fail(client, QEL_LOG_WARNING, rpz_type, pname, kStepAllRdatasets, r);
      *policyp = DNS_RPZ_POLICY_ERROR;
      rpz_clean(zonep, dbp, nodep, rdatasetp);
      return DNS_R_SERVFAIL;
    }
    bool have = false;
    // Takes the first set that is a CNAME or has the question type, and leaves it bound on the
    // break. Other sets are unbound before the iterator moves on, since the same object receives
    // the next one. ANY is not a stored type, so an ANY question matches only a CNAME here and
    // otherwise takes the second look-up.
    for (r = dns_rdatasetiter_first(it); r == QEL_R_SUCCESS; r = dns_rdatasetiter_next(it)) {
      dns_rdatasetiter_current(it, *rdatasetp);
      if ((*rdatasetp)->type == dns_rdatatype_cname || (*rdatasetp)->type == qtype) {
        have = true;
        break;
      }
      dns_rdataset_disassociate(*rdatasetp);
    }
    dns_rdatasetiter_destroy(&it);
    // QEL_R_NOMORE is the normal end of the walk and means that no set fitted; other codes are
    // real failures and become a policy error.
    if (r != QEL_R_SUCCESS && r != QEL_R_NOMORE) {
      rpz_log_fail(client, QEL_LOG_WARNING, rpz_type, pname, kStepIter, r);
      *policyp = DNS_RPZ_POLICY_ERROR;
      rpz_clean(zonep, dbp, nodep, rdatasetp);
      return DNS_R_SERVFAIL;
    }
    // After a full walk r still holds QEL_R_NOMORE, which the switch below would treat as an
    // unknown result.
    r = QEL_R_SUCCESS;
    if (!have) {
      // Signature types are not looked up on their own; an owner without such a set in the walk is
      // answered as NODATA at once.
      if (qtype == dns_rdatatype_rrsig || qtype == dns_rdatatype_sig) {
        r = DNS_R_NXRRSET;
      } else {
        // The proper negative result for the question type.
        dns_db_detachnode(*dbp, nodep);
        r = dns_db_findext(*dbp, pname, *versionp, qtype, 0, client->now, nodep, found, &cm, &ci, *rdatasetp,
                           nullptr);
      }
    }
  }

  // Turns the look-up result into a policy. A hit returns with zone, database, node and set still
  // held for the caller, while a miss or a failure returns with all of them released.
  switch (r) {
    case QEL_R_SUCCESS:
      if ((*rdatasetp)->type != dns_rdatatype_cname) {
        *policyp = DNS_RPZ_POLICY_RECORD;
      } else {
        *policyp = dns_rpz_decode_cname(rpz, *rdatasetp, trigger);
        // A CNAME that stands for data, not for a special action, is reported as DNS_R_CNAME so
        // that the answer goes on at its target. For an A question the result is DNS_R_CNAME; for
        // a CNAME or ANY question the record itself is the answer and the result stays
        // QEL_R_SUCCESS.
        if ((*policyp == DNS_RPZ_POLICY_RECORD || *policyp == DNS_RPZ_POLICY_WILDCNAME) &&
            qtype != dns_rdatatype_cname && qtype != dns_rdatatype_any)
          r = DNS_R_CNAME;
      }
      return r;
    case DNS_R_CNAME:
      // A CNAME of the data for a type other than the question's.
      *policyp = dns_rpz_decode_cname(rpz, *rdatasetp, trigger);
      return r;
    case DNS_R_DNAME:
    case DNS_R_NXDOMAIN:
    case DNS_R_EMPTYNAME:
    case DNS_R_EMPTYWILD:
      // This needs the open database, so it has to come before the clean-up. An empty name is a
      // miss too: a policy owner a.b below the origin does not make b a trigger.
      dns_db_rpz_enabled(*dbp, st, *versionp);
      rpz_clean(zonep, dbp, nodep, rdatasetp);
      return DNS_R_NXDOMAIN;
    // The owner exists without the question type, and that is a match, not a miss: a policy name
    // with only A records answers an AAAA question with NODATA.
    case DNS_R_NXRRSET:
      *policyp = DNS_RPZ_POLICY_NODATA;
      return r;
    default:
      rpz_log_fail(client, QEL_LOG_WARNING, rpz_type, pname, "", r);
      rpz_clean(zonep, dbp, nodep, rdatasetp);
      *policyp = DNS_RPZ_POLICY_ERROR;
      return DNS_R_SERVFAIL;
  }
}

// Whether zone rpz may be visited for a trigger of type rpz_type, given the
// match in hand: false skips it, and *stop ends the visit.
bool rpz_visit(ns_client_t *client, const dns_rpz_st_t *st, const dns_rpz_zone_t *rpz, dns_rpz_type_t rpz_type,
               bool *stop) {
  *stop = false;
  // A zone limited to recursive clients is passed over for the others, without ending the walk.
  if (rpz->recursive_only && !recursionok(client)) return false;
  if (st->m.type == DNS_RPZ_TYPE_NONE || st->m.rpz == nullptr) return true;
  // An earlier zone outranks a later one. With a match in zone 1, zone 0 may still replace it, but
  // zone 2 ends the walk. This relies on the list being in ascending order of num.
  if (st->m.rpz->num < rpz->num) {
    *stop = true;
    return false;
  }
  // Within the zone of the match, a trigger type with a lower value wins, so this zone is skipped
  // when the match in hand already has one. An equal type is let through, and the caller settles
  // that tie.
  return !(st->m.rpz == rpz && st->m.type < rpz_type);
}

// One name as a question-name or name-server-name trigger in every zone.
qel_result_t rpz_rewrite_name(ns_client_t *client, dns_rdatatype_t qtype, const dns_name_t *trigger,
                              dns_rpz_type_t rpz_type, dns_rdataset_t **rdatasetp) {
  dns_rpz_st_t *st = client->query.rpz_st;
  dns_fixedname_t pfixed, tfixed;
  dns_name_t *pname = dns_fixedname_initname(&pfixed);
  dns_name_t *prefix = dns_fixedname_initname(&tfixed);
  // Visits the zones in list order and keeps the best match in the state. The local references
  // belong to one round: they move into the state on a match and are released or already gone
  // otherwise.
  for (dns_rpz_zone_t *rpz = client->view->rpz_zones.head; rpz != nullptr; rpz = rpz->link.next) {
    bool stop;
    if (!rpz_visit(client, st, rpz, rpz_type, &stop)) {
      if (stop) break;
      continue;
    }
    // The policy name: the trigger below the origin, shortened from the
    // left when it does not fit.
    dns_name_getlabelsequence(trigger, 0, dns_name_countlabels(trigger) - 1, prefix);
    const dns_name_t *suffix = rpz_type == DNS_RPZ_TYPE_QNAME ? &rpz->origin : &rpz->nsdname;
    qel_result_t r = dns_name_concatenate(prefix, suffix, pname, nullptr);
    bool shortened = false;
    while (r == DNS_R_NAMETOOLONG) {
      unsigned int labels = dns_name_countlabels(prefix);
      // Shortening has run out of labels. This is no error: the function returns with the match in
      // hand untouched.
      if (labels <= 2) {
        rpz_log_fail(client, QEL_LOG_WARNING, rpz_type, suffix, kStepConcatenate, r);
        return QEL_R_SUCCESS;
      }
      // Only the first shortening is logged, so a long name does not fill the log with one line
      // for each label removed.
      if (!shortened) rpz_log_fail(client, QEL_LOG_DEBUG(1), rpz_type, suffix, kStepConcatenate, r);
      shortened = true;
      // Drops the leftmost label in place, so the prefix a.b.c is tried as b.c next.
      dns_name_getlabelsequence(prefix, 1, labels - 1, prefix);
      r = dns_name_concatenate(prefix, suffix, pname, nullptr);
    }
    if (r != QEL_R_SUCCESS) {
      st->m.policy = DNS_RPZ_POLICY_ERROR;
      return DNS_R_SERVFAIL;
    }

    dns_zone_t *zone = nullptr;
    dns_db_t *db = nullptr;
    dns_dbversion_t *version = nullptr;
    dns_dbnode_t *node = nullptr;
    dns_rpz_policy_t policy;
    r = rpz_find(client, qtype, pname, trigger, rpz, rpz_type, &zone, &db, &version, &node, rdatasetp, &policy);
    if (r == DNS_R_SERVFAIL) {
      rpz_clean(&zone, &db, &node, rdatasetp);
      st->m.policy = DNS_RPZ_POLICY_ERROR;
      return DNS_R_SERVFAIL;
    }
    // rpz_find has released everything on a miss, so there is nothing to clean up before the next
    // zone.
    if (r == DNS_R_NXDOMAIN) continue;
    // Of two name triggers of one type in one zone, the later owner wins.
    if (st->m.rpz == rpz && st->m.type == rpz_type && dns_name_compare(pname, st->qname) <= 0) {
      // This comes up when several name servers are checked against the same zone. An equal owner
      // is dropped as well, so the match already held stays.
      rpz_clean(&zone, &db, &node, rdatasetp);
      continue;
    }
    // The hit is logged with the policy its data asked for and then forgotten, so a disabled zone
    // cannot hide a match in a later one.
    if (rpz->policy == DNS_RPZ_POLICY_DISABLED) {
      rpz_log_rewrite(client, true, policy, rpz_type, zone, pname);
      rpz_clean(&zone, &db, &node, rdatasetp);
      continue;
    }
    match_reset(st);
    st->m.rpz = rpz;
    st->m.type = rpz_type;
    st->m.prefix = 0;
    st->m.policy = policy;
    st->m.result = r;
    // The name is copied while the local variables still own the references, so a failure here can
    // release them through rpz_clean.
    if (dns_name_copy(pname, st->qname, nullptr) != QEL_R_SUCCESS) {
      rpz_clean(&zone, &db, &node, rdatasetp);
      st->m.policy = DNS_RPZ_POLICY_ERROR;
      return DNS_R_SERVFAIL;
    }
    // From here the state owns zone, database and node, and the locals must not be released.
    st->m.zone = zone;
    st->m.db = db;
    st->m.version = version;
    st->m.node = node;
    // The state gets the bound set and the caller gets the state's former one. That may be null,
    // and rpz_ready then makes a new set at the next look-up.
    std::swap(st->m.rdataset, *rdatasetp);
    // The policy zone's limit caps the TTL: a set with 300 under a max_policy_ttl of 60 gives 60.
    st->m.ttl = bound(st->m.rdataset) ? std::min(st->m.rdataset->ttl, rpz->max_policy_ttl)
                                      : std::min(kNoSetTTL, rpz->max_policy_ttl);
  }
  return QEL_R_SUCCESS;
}

// A record set for a policy check, recursing for it when the view's data
// hold only a delegation.
qel_result_t rpz_rrset_find(ns_client_t *client, ns_rpz_lookup *lk, dns_rpz_type_t rpz_type, const dns_name_t *name,
                            dns_rdatatype_t type, dns_db_t **dbp, dns_dbversion_t *version,
                            dns_rdataset_t **rdatasetp, bool resuming) {
  dns_rpz_st_t *st = client->query.rpz_st;
  // The search has come back to the look-up that it was waiting for. The fetch results stored by
  // ns_rpz_resume are handed out in place of a new look-up, and the bit is cleared so that the
  // following look-ups run normally.
  if ((st->state & DNS_RPZ_RECURSING) != 0) {
    st->state &= ~DNS_RPZ_RECURSING;
    if (*dbp != nullptr) dns_db_detach(dbp);
    *dbp = st->r.r_db;
    st->r.r_db = nullptr;
    if (*rdatasetp != nullptr) query_putrdataset(client, rdatasetp);
    *rdatasetp = st->r.r_rdataset;
    st->r.r_rdataset = nullptr;
    qel_result_t r = st->r.r_result;
    // The saved label, the position in the NS set and the DONE bits should bring the search back
    // to the same question. A fetch for another name or type is refused, as its data would be
    // matched under the wrong name.
    if (type != st->r.r_type || !dns_name_equal(name, st->r_name)) r = DNS_R_SERVFAIL;
    // A fetch that ends in a delegation again is an error; treating it as a delegation would tell
    // the callers to wait although no new fetch was started.
    if (r == DNS_R_DELEGATION) {
      rpz_log_fail(client, QEL_LOG_WARNING, rpz_type, name, kStepFind1, r);
      st->m.policy = DNS_RPZ_POLICY_ERROR;
      r = DNS_R_SERVFAIL;
    }
    return r;
  }

  if (*rdatasetp == nullptr) {
    *rdatasetp = query_newrdataset(client);
    if (*rdatasetp == nullptr) {
      st->m.policy = DNS_RPZ_POLICY_ERROR;
      return DNS_R_SERVFAIL;
    }
  } else if (bound(*rdatasetp)) {
    dns_rdataset_disassociate(*rdatasetp);
  }
  bool is_zone = false;
  // With no database given, the best one for the name is chosen. The zone reference is dropped at
  // once, as the database reference is all that the look-up needs.
  if (*dbp == nullptr) {
    dns_zone_t *zone = nullptr;
    qel_result_t r = query_getdb(client, name, type, 0, &zone, dbp, &version, &is_zone);
    if (zone != nullptr) dns_zone_detach(&zone);
    if (r != QEL_R_SUCCESS) {
      rpz_log_fail(client, QEL_LOG_WARNING, rpz_type, name, kStepFind2, r);
      st->m.policy = DNS_RPZ_POLICY_ERROR;
      if (*dbp != nullptr) dns_db_detach(dbp);
      return r;
    }
  } else {
    // A database is passed in when the AAAA look-up follows the A look-up for the same name. If
    // the A look-up had moved on to the cache, the AAAA look-up starts there.
    is_zone = !dns_db_iscache(*dbp);
  }

  dns_clientinfomethods_t cm;
  dns_clientinfo_t ci;
  query_clientinfo_init(client, &cm, &ci);
  dns_fixedname_t fixed;
  dns_name_t *found = dns_fixedname_initname(&fixed);
  dns_dbnode_t *node = nullptr;
  // Glue is accepted, because name server addresses below a zone cut are often known only as glue.
  qel_result_t r = dns_db_findext(*dbp, name, version, type, DNS_DBFIND_GLUEOK, client->now, &node, found, &cm, &ci,
                                  *rdatasetp, nullptr);
  if (r == DNS_R_DELEGATION && is_zone && (client->query.attributes & NS_QUERYATTR_CACHEOK) != 0 &&
      client->view->cache_db != nullptr) {
    // The cache may know more than the zone's delegation.
    if (node != nullptr) dns_db_detachnode(*dbp, &node);
    if (bound(*rdatasetp)) dns_rdataset_disassociate(*rdatasetp);
    dns_db_detach(dbp);
    dns_db_attach(client->view->cache_db, dbp);
    // The cache is searched without a version, and its result replaces the zone's, including
    // another delegation.
    r = dns_db_findext(*dbp, name, nullptr, type, 0, client->now, &node, found, &cm, &ci, *rdatasetp, nullptr);
  }
  // Only the record set is used from here on, so the node is let go while its database is still
  // attached.
  if (node != nullptr) dns_db_detachnode(*dbp, &node);
  if (r == DNS_R_DELEGATION) {
    // The set holds the delegation's data and not the type asked for, so it is emptied. The
    // DNS_R_NXRRSET returned below counts as absent, and the search goes on without this set.
    if (bound(*rdatasetp)) dns_rdataset_disassociate(*rdatasetp);
    // The question name's own addresses come with the main look-up's
    // recursion; without recursion (or a resolver) nothing more is known.
    if (rpz_type == DNS_RPZ_TYPE_IP || !recursionok(client) || dns_view_resolver(client->view) == nullptr)
      return DNS_R_NXRRSET;
    // The caller's name lives in a local buffer or in a decoded NS record, and both are gone when
    // the fetch returns. The copy in the state outlives them and is what the resumed search
    // compares with.
    if (dns_name_copy(name, st->r_name, nullptr) != QEL_R_SUCCESS) {
      st->m.policy = DNS_RPZ_POLICY_ERROR;
      return DNS_R_SERVFAIL;
    }
    // The bit is set only once the fetch has started; a refusal is returned as it is.
    // DNS_R_DELEGATION then travels up to ns_rpz_rewrite_answer and means "wait" all the way.
    qel_result_t rr = lk->recurse(client, type, st->r_name, resuming);
    if (rr != QEL_R_SUCCESS) return rr;
    st->r.r_type = type;
    st->state |= DNS_RPZ_RECURSING;
  }
  return r;
}

// Matches a set of addresses against every zone's address triggers.
qel_result_t rpz_rewrite_ip(ns_client_t *client, dns_rdataset_t *rdataset, dns_rpz_type_t rpz_type) {
  dns_rpz_st_t *st = client->query.rpz_st;
  // The set has to exist before the state is handed to dns_db_rpz_findips. An earlier match may
  // have swapped a null pointer into its place.
  if (st->m.rdataset == nullptr) {
    st->m.rdataset = query_newrdataset(client);
    if (st->m.rdataset == nullptr) return DNS_R_SERVFAIL;
  }
  for (dns_rpz_zone_t *rpz = client->view->rpz_zones.head; rpz != nullptr; rpz = rpz->link.next) {
    bool stop;
    if (!rpz_visit(client, st, rpz, rpz_type, &stop)) {
      if (stop) break;
      continue;
    }
    dns_zone_t *zone = nullptr;
    dns_db_t *db = nullptr;
    dns_dbversion_t *version = nullptr;
    // As with name triggers, a zone that cannot be opened counts as having no match.
    if (rpz_getdb(client, rpz_type, &rpz->origin, &rpz->origin, &zone, &db, &version) != QEL_R_SUCCESS) continue;
    qel_result_t r;
    if (rpz->policy == DNS_RPZ_POLICY_DISABLED) {
      // What the zone would have done is logged, and nothing recorded.
      dns_rpz_st_t *scratch = nullptr;
      dns_rdataset_t set;
      dns_rdataset_init(&set);
      r = dns_rpz_st_create(client->mctx, &scratch);
      if (r == QEL_R_SUCCESS) {
        // The scratch state borrows a set on the stack, so the real match stays untouched while
        // the disabled zone is tried. The match is cleared before the state is destroyed.
        scratch->m.rdataset = &set;
        r = dns_db_rpz_findips(rpz, rpz_type, zone, db, version, rdataset, scratch, client->query.qname);
        if (r == QEL_R_SUCCESS && scratch->m.type != DNS_RPZ_TYPE_NONE)
          rpz_log_rewrite(client, true, scratch->m.policy, rpz_type, zone, scratch->qname);
        dns_rpz_match_clear(scratch);
        dns_rpz_st_destroy(client->mctx, &scratch);
      }
    } else {
      r = dns_db_rpz_findips(rpz, rpz_type, zone, db, version, rdataset, st, client->query.qname);
    }
    // Unlike rpz_rewrite_name, this function does not move its references into the state: they are
    // dropped with or without a match.
    rpz_clean(&zone, &db, nullptr, nullptr);
    if (r != QEL_R_SUCCESS) {
      st->m.policy = DNS_RPZ_POLICY_ERROR;
      return DNS_R_SERVFAIL;
    }
  }
  return QEL_R_SUCCESS;
}

// Fetches one address set and matches it. QEL_R_SUCCESS means that the search may go on, with or
// without a match; DNS_R_DELEGATION means that a fetch is running.
qel_result_t rpz_rewrite_rrset(ns_client_t *client, ns_rpz_lookup *lk, dns_rpz_type_t rpz_type,
                               dns_rdatatype_t type, const dns_name_t *name, dns_db_t **dbp,
                               dns_rdataset_t **rdatasetp, bool resuming) {
  dns_rpz_st_t *st = client->query.rpz_st;
  qel_result_t r = rpz_rrset_find(client, lk, rpz_type, name, type, dbp, nullptr, rdatasetp, resuming);
  // A name without such addresses has nothing to match, which is an ordinary outcome and not a
  // failure.
  if (absent(r)) return QEL_R_SUCCESS;
  switch (r) {
    case QEL_R_SUCCESS:
    case DNS_R_GLUE:
    case DNS_R_ZONECUT:
      return rpz_rewrite_ip(client, *rdatasetp, rpz_type);
    case DNS_R_DELEGATION:
    case DNS_R_DROP:
    case DNS_R_DUPLICATE:
      return r;
    // An alias is not followed for its addresses; it is noted at debug level and the search goes
    // on.
    case DNS_R_DNAME:
    case DNS_R_CNAME:
      rpz_log_fail(client, QEL_LOG_DEBUG(1), rpz_type, name, kStepAddrRRset, r);
      return QEL_R_SUCCESS;
    default:
      // rpz_rrset_find may already have logged the cause and set the error policy, so this avoids
      // a second line for the same failure.
      if (st->m.policy != DNS_RPZ_POLICY_ERROR) {
        st->m.policy = DNS_RPZ_POLICY_ERROR;
        rpz_log_fail(client, QEL_LOG_WARNING, rpz_type, name, kStepAddrRRset, r);
      }
      return r;
  }
}

// The A and AAAA addresses of a name; answer-address triggers only for
// A, AAAA and ANY questions.
qel_result_t rpz_rewrite_rrsets(ns_client_t *client, ns_rpz_lookup *lk, dns_rpz_type_t rpz_type,
                                const dns_name_t *name, dns_rdatatype_t type, dns_rdataset_t **rdatasetp,
                                bool resuming) {
  dns_rpz_st_t *st = client->query.rpz_st;
  // Answer addresses share one bit for both families, while name server addresses have a bit for
  // each. With only NSIPv6 set, the A look-up for a name server is left out, and so is a possible
  // fetch.
  unsigned int want4 = rpz_type == DNS_RPZ_TYPE_IP ? DNS_RPZ_HAVE_IP : DNS_RPZ_HAVE_NSIPv4;
  unsigned int want6 = rpz_type == DNS_RPZ_TYPE_IP ? DNS_RPZ_HAVE_IP : DNS_RPZ_HAVE_NSIPv6;
  dns_db_t *db = nullptr;
  qel_result_t r = QEL_R_SUCCESS;
  // DONE_IPv4 is the bookmark between the two families. If the AAAA look-up has to wait, the
  // resumed call skips A and goes straight to the fetched AAAA set.
  if ((st->state & DNS_RPZ_DONE_IPv4) == 0 && (st->state & want4) != 0 &&
      (type == dns_rdatatype_a || type == dns_rdatatype_any)) {
    r = rpz_rewrite_rrset(client, lk, rpz_type, dns_rdatatype_a, name, &db, rdatasetp, resuming);
    // Set only after success, so a waiting A look-up is entered again on return and picks up its
    // result.
    if (r == QEL_R_SUCCESS) st->state |= DNS_RPZ_DONE_IPv4;
  }
  if (r == QEL_R_SUCCESS && (st->state & want6) != 0 && (type == dns_rdatatype_aaaa || type == dns_rdatatype_any)) {
    r = rpz_rewrite_rrset(client, lk, rpz_type, dns_rdatatype_aaaa, name, &db, rdatasetp, resuming);
  }
  // Released on a wait too, since the resumed look-up brings the database of the fetch with it.
  if (db != nullptr) dns_db_detach(&db);
  return r;
}

// Gives up on one ancestor of the question name. Lowering the label count is what moves the
// caller's loop on; its "continue" would otherwise try the same name for ever. A null step means
// that the outcome is too ordinary to log.
void rpz_rewrite_ns_skip(ns_client_t *client, const dns_name_t *nsname, qel_result_t r, int level,
                         const char *step) {
  dns_rpz_st_t *st = client->query.rpz_st;
  if (step != nullptr) rpz_log_fail(client, level, DNS_RPZ_TYPE_NSIP, nsname, step, r);
  if (st->r.ns_rdataset != nullptr && bound(st->r.ns_rdataset)) dns_rdataset_disassociate(st->r.ns_rdataset);
  st->r.label--;
}

// A match of an address trigger names its policy owner; the data for the
// question type come from that owner as for a name trigger.
void rpz_settle_ipmatch(ns_client_t *client, dns_rdatatype_t qtype) {
  dns_rpz_st_t *st = client->query.rpz_st;
  // Name triggers are already settled by rpz_find, which looked for the question type itself.
  if (st->m.type != DNS_RPZ_TYPE_IP && st->m.type != DNS_RPZ_TYPE_NSIP) return;
  if (!bound(st->m.rdataset)) return;
  if (st->m.rdataset->type == dns_rdatatype_cname) {
    // For a CNAME or ANY question the CNAME is the answer itself, so the result must not send the
    // look-up on to its target.
    if (qtype == dns_rdatatype_cname || qtype == dns_rdatatype_any) st->m.result = QEL_R_SUCCESS;
    return;
  }
  if (st->m.policy != DNS_RPZ_POLICY_RECORD || qtype == dns_rdatatype_any || st->m.rdataset->type == qtype) return;
  // The set that came with the match has the wrong type, so it is emptied and filled again from
  // the same owner. For an AAAA question on an owner with A and AAAA records this finds the AAAA
  // set; with A records alone the policy becomes NODATA.
  dns_rdataset_disassociate(st->m.rdataset);
  if (dns_db_findrdataset(st->m.db, st->m.node, st->m.version, qtype, 0, client->now, st->m.rdataset, nullptr) ==
      QEL_R_SUCCESS) {
    st->m.ttl = std::min(st->m.rdataset->ttl, st->m.rpz->max_policy_ttl);
  } else {
    st->m.policy = DNS_RPZ_POLICY_NODATA;
    st->m.result = DNS_R_NXRRSET;
  }
}

// The search; leaves the best match in the policy state.
qel_result_t rpz_rewrite(ns_client_t *client, ns_rpz_lookup *lk, qel_result_t qresult) {
  dns_rpz_st_t *st = rpz_state(client);
  if (st == nullptr) return QEL_R_NOMEMORY;
  const dns_name_t *qname = client->query.qname;
  dns_rdatatype_t qtype = lk->qtype;
  bool resuming = lk->resuming;
  // These results come with real data, so the answer may have addresses to check. The other
  // results accepted below can still trigger on the question name or its name servers.
  bool ck_ip = qresult == QEL_R_SUCCESS || qresult == DNS_R_GLUE || qresult == DNS_R_ZONECUT;
  bool other = qresult == DNS_R_DNAME || qresult == DNS_R_CNAME || (absent(qresult) && qresult != QEL_R_NOTFOUND);
  if (!ck_ip && !other) {
    // A broken resolution stays unrewritten; a delegation or a miss goes
    // on with the main look-up first.
    if (qresult == QEL_R_TIMEDOUT || qresult == QEL_R_FAILURE || qresult == DNS_R_BROKENCHAIN) {
      rpz_log_fail(client, QEL_LOG_DEBUG(3), DNS_RPZ_TYPE_QNAME, qname, kStepStopQresult, qresult);
    } else if (qresult != QEL_R_NOTFOUND && qresult != DNS_R_DELEGATION) {
      rpz_log_fail(client, QEL_LOG_DEBUG(1), DNS_RPZ_TYPE_QNAME, qname, kStepStopUnrecognized, qresult);
    }
    return QEL_R_SUCCESS;
  }

  dns_rdataset_t *rdataset = nullptr;
  qel_result_t r = QEL_R_SUCCESS;
  // The DONE bits make the function re-entrant: a resumed call skips what is finished. A new
  // question name clears the bits of the later stages as well, since they belong to the old name.
  if ((st->state & DNS_RPZ_DONE_QNAME) == 0) {
    r = rpz_rewrite_name(client, qtype, qname, DNS_RPZ_TYPE_QNAME, &rdataset);
    if (r != QEL_R_SUCCESS) goto cleanup;
    // The name server search starts with the full question name and works upwards, one label less
    // each time.
    st->r.label = (int)dns_name_countlabels(qname);
    st->state &= ~(DNS_RPZ_DONE_QNAME_IP | DNS_RPZ_DONE_IPv4);
    st->state |= DNS_RPZ_DONE_QNAME;
  }
  if ((st->state & DNS_RPZ_DONE_QNAME_IP) == 0 && (st->state & DNS_RPZ_HAVE_IP) != 0 && ck_ip) {
    r = rpz_rewrite_rrsets(client, lk, DNS_RPZ_TYPE_IP, qname, qtype, &rdataset, resuming);
    if (r != QEL_R_SUCCESS) goto cleanup;
    // The name server stage uses the same bit for its own addresses and has to start with it
    // clear.
    st->state &= ~DNS_RPZ_DONE_IPv4;
    st->state |= DNS_RPZ_DONE_QNAME_IP;
  }

  if ((st->state & (DNS_RPZ_HAVE_NSIPv4 | DNS_RPZ_HAVE_NSIPv6 | DNS_RPZ_HAVE_NSDNAME)) != 0) {
    dns_fixedname_t nsfixed;
    dns_name_t *nsname = dns_fixedname_initname(&nsfixed);
    while (st->r.label > (int)client->view->rpz_min_ns_labels) {
      unsigned int qlabels = dns_name_countlabels(qname);
      // Cuts the ancestor off the right end of the name: for label 3 of 4 it skips 1 label and
      // takes 3, which gives example.com.
      dns_name_getlabelsequence(qname, qlabels - (unsigned int)st->r.label, (unsigned int)st->r.label, nsname);
      // A set that is still bound means that the search was stopped at one of its targets, so the
      // NS look-up is skipped and the loop below goes on from there.
      if (!bound(st->r.ns_rdataset)) {
        r = rpz_rrset_find(client, lk, DNS_RPZ_TYPE_NSDNAME, nsname, dns_rdatatype_ns, &st->r.db, nullptr,
                           &st->r.ns_rdataset, resuming);
        if (st->m.policy == DNS_RPZ_POLICY_ERROR) {
          if (r == QEL_R_SUCCESS) r = DNS_R_SERVFAIL;
          goto cleanup;
        }
        // The database was needed only for the look-up; the NS set stays bound without it.
        if (st->r.db != nullptr) dns_db_detach(&st->r.db);
        switch (r) {
          case QEL_R_SUCCESS:
          case DNS_R_GLUE:  // a referral's NS set in the cache: what the resolver went by
            // Puts the set on its first name server, from where the loop below reads. An empty set
            // is passed over like a missing one.
            if (dns_rdataset_first(st->r.ns_rdataset) != QEL_R_SUCCESS) {
              rpz_rewrite_ns_skip(client, nsname, r, 0, nullptr);
              continue;
            }
            // A new NS set starts with both checks open for its first target.
            st->state &= ~(DNS_RPZ_DONE_NSDNAME | DNS_RPZ_DONE_IPv4);
            break;
          case DNS_R_DELEGATION:
            goto cleanup;  // the request waits for the fetch
          case QEL_R_TIMEDOUT:
          case DNS_R_BROKENCHAIN:
          case QEL_R_FAILURE:
            // A broken resolution costs only this ancestor; the shorter names are still tried.
            rpz_rewrite_ns_skip(client, nsname, r, QEL_LOG_DEBUG(3), kStepNSFind);
            continue;
          default:
            if (absent(r) || r == DNS_R_CNAME || r == DNS_R_DNAME) {
              rpz_rewrite_ns_skip(client, nsname, r, 0, nullptr);
            } else {
              rpz_rewrite_ns_skip(client, nsname, r, QEL_LOG_INFO, kStepNSUnrecognized);
            }
            continue;
        }
      }
      // The NS set's position survives a recursion for one of its targets.
      do {
        dns_rdata_t rdata;
        dns_rdata_init(&rdata);
        dns_rdataset_current(st->r.ns_rdataset, &rdata);
        dns_rdata_ns_t ns;
        r = dns_rdata_tostruct(&rdata, &ns, nullptr);
        if (r != QEL_R_SUCCESS) {
          rpz_log_fail(client, QEL_LOG_WARNING, DNS_RPZ_TYPE_NSIP, nsname, kStepToStruct, r);
          st->m.policy = DNS_RPZ_POLICY_ERROR;
          r = DNS_R_SERVFAIL;
          goto cleanup;
        }
        // The root as a name server name stands for no usable host, so neither its name nor its
        // addresses are checked.
        if (!dns_name_equal(&ns.name, dns_rootname)) {
          // The bit keeps the name check from being repeated when the search returns to this
          // target after a fetch for its addresses.
          if ((st->state & DNS_RPZ_HAVE_NSDNAME) != 0 && (st->state & DNS_RPZ_DONE_NSDNAME) == 0) {
            r = rpz_rewrite_name(client, qtype, &ns.name, DNS_RPZ_TYPE_NSDNAME, &rdataset);
            if (r != QEL_R_SUCCESS) {
              dns_rdata_freestruct(&ns);
              goto cleanup;
            }
            st->state |= DNS_RPZ_DONE_NSDNAME;
          }
          // The type is ANY whatever the question was, because both address families of a name
          // server can trigger.
          r = rpz_rewrite_rrsets(client, lk, DNS_RPZ_TYPE_NSIP, &ns.name, dns_rdatatype_any, &rdataset, resuming);
          dns_rdata_freestruct(&ns);
          // On a wait the NS set keeps its position and the DONE bits stay, which is how the next
          // call finds this target again. They are cleared only when the target is finished.
          if (r != QEL_R_SUCCESS) goto cleanup;
          st->state &= ~(DNS_RPZ_DONE_NSDNAME | DNS_RPZ_DONE_IPv4);
        } else {
          dns_rdata_freestruct(&ns);
        }
        r = dns_rdataset_next(st->r.ns_rdataset);
      } while (r == QEL_R_SUCCESS);
      // Unbinding the set is what makes the next round look up the NS set of the shorter name.
      dns_rdataset_disassociate(st->r.ns_rdataset);
      st->r.label--;
    }
  }
  r = QEL_R_SUCCESS;

cleanup:
  // A policy configured for the whole zone overrides what its data say, unless it is GIVEN. For a
  // zone set to NXDOMAIN, a trigger with an A record yields NXDOMAIN. An error or a miss is not
  // overridden.
  if (st->m.policy != DNS_RPZ_POLICY_MISS && st->m.policy != DNS_RPZ_POLICY_ERROR && st->m.rpz != nullptr &&
      st->m.rpz->policy != DNS_RPZ_POLICY_GIVEN) {
    st->m.policy = st->m.rpz->policy;
  }
  if (st->m.policy == DNS_RPZ_POLICY_MISS || st->m.policy == DNS_RPZ_POLICY_PASSTHRU ||
      st->m.policy == DNS_RPZ_POLICY_ERROR) {
    // The pass-through is logged only when the search has ended, not when it stops for a fetch,
    // and before the match is cleared, because the log call uses the match's zone.
    if (st->m.policy == DNS_RPZ_POLICY_PASSTHRU && r != DNS_R_DELEGATION)
      rpz_log_rewrite(client, false, DNS_RPZ_POLICY_PASSTHRU, st->m.type, st->m.zone, st->qname);
    dns_rpz_match_clear(st);
    // A policy error turns into DNS_R_SERVFAIL whatever r held, so callers need to look only at
    // the return value.
    if (st->m.policy == DNS_RPZ_POLICY_ERROR) {
      st->m.type = DNS_RPZ_TYPE_NONE;
      r = DNS_R_SERVFAIL;
    }
  } else if (r == QEL_R_SUCCESS) {
    rpz_settle_ipmatch(client, qtype);
  }
  if (rdataset != nullptr) query_putrdataset(client, &rdataset);
  // While a fetch is pending, the NS set and its position have to survive; otherwise nothing more
  // will read them.
  if ((st->state & DNS_RPZ_RECURSING) == 0) {
    if (st->r.db != nullptr) dns_db_detach(&st->r.db);
    if (bound(st->r.ns_rdataset)) dns_rdataset_disassociate(st->r.ns_rdataset);
  }
  return r;
}

// Whether the answer may be rewritten: never one that a DNSSEC client could
// validate, unless break-dnssec says so.
bool rpz_ck_dnssec(ns_client_t *client, dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  if (client->view->rpz_break_dnssec) return true;
  // Without a signature set the caller has no use for DNSSEC data, so there is nothing to protect.
  if (sigrdataset == nullptr) return true;
  if (dns_rdataset_isassociated(sigrdataset)) return false;
  if (!bound(rdataset)) return true;
  auto isdnssec = [](dns_rdatatype_t t) {
    return t == dns_rdatatype_rrsig || t == dns_rdatatype_nsec || t == dns_rdatatype_nsec3;
  };
  if (isdnssec(rdataset->type)) return false;
  // A negative cache entry can carry its proof inside, so its entries are checked one by one. A
  // single signature or denial record blocks the rewrite.
  if ((rdataset->attributes & DNS_RDATASETATTR_NEGATIVE) == 0) return true;
  for (qel_result_t r = dns_rdataset_first(rdataset); r == QEL_R_SUCCESS; r = dns_rdataset_next(rdataset)) {
    dns_name_t owner;
    dns_name_init(&owner, nullptr);
    dns_rdataset_t entry;
    dns_rdataset_init(&entry);
    dns_ncache_current(rdataset, &owner, &entry);
    bool dnssec = isdnssec(entry.type);
    dns_rdataset_disassociate(&entry);
    if (dnssec) return false;
  }
  return true;
}

// Answers with a CNAME to the target: for a wildcard target, the question
// name followed by the target's suffix.
qel_result_t rpz_add_cname(ns_client_t *client, dns_rpz_st_t *st, dns_zone_t *zone, const dns_name_t *target,
                           dns_name_t *fname, qel_buffer_t *dbuf) {
  qel_result_t r;
  if (dns_name_countlabels(target) > 2 && dns_name_iswildcard(target)) {
    dns_fixedname_t pf, sf;
    dns_name_t *prefix = dns_fixedname_initname(&pf);
    dns_name_t *suffix = dns_fixedname_initname(&sf);
    const dns_name_t *qname = client->query.qname;
    dns_name_getlabelsequence(qname, 0, dns_name_countlabels(qname) - 1, prefix);
    dns_name_getlabelsequence(target, 1, dns_name_countlabels(target) - 1, suffix);
    r = dns_name_concatenate(prefix, suffix, fname, nullptr);
    // The joined name is longer than a name may be. YXDOMAIN is the code that DNAME uses for the
    // same overflow, and rpz_apply then responds with it.
    if (r == DNS_R_NAMETOOLONG) client->message->rcode = dns_rcode_yxdomain;
  } else {
    r = dns_name_copy(target, fname, nullptr);
  }
  if (r != QEL_R_SUCCESS) return r;
  query_keepname(client, fname, dbuf);
  // The CNAME is owned by the question name, so it has to be added before that name is replaced.
  // The log line depends on the same order, as it prints the current question name.
  r = query_add_cname(client, client->query.qname, fname, kPolicyTrust, st->m.ttl);
  if (r != QEL_R_SUCCESS) return r;
  rpz_log_rewrite(client, false, st->m.policy, st->m.type, zone, st->qname);
  ns_client_qnamereplace(client, fname);
  // The look-up restarted for the target runs without DNSSEC records, because the CNAME in front
  // of it has no signature.
  client->attributes &= ~(NS_CLIENTATTR_WANTDNSSEC | NS_CLIENTATTR_WANTNSID);
  return QEL_R_SUCCESS;
}

// The policy found replaces the main look-up.
ns_rpz_next rpz_apply(ns_client_t *client, ns_rpz_lookup *lk, qel_result_t *eresult) {
  dns_rpz_st_t *st = client->query.rpz_st;
  // Pass-through and error count as handled too. The bit makes ns_rpz_rewrite_answer return at
  // once afterwards, so a decided request is not searched again after a restart.
  if (st->m.policy != DNS_RPZ_POLICY_MISS) st->state |= DNS_RPZ_REWRITTEN;
  if (st->m.policy == DNS_RPZ_POLICY_MISS || st->m.policy == DNS_RPZ_POLICY_PASSTHRU ||
      st->m.policy == DNS_RPZ_POLICY_ERROR)
    return ns_rpz_next::answer;

  // Any failure below is policy data or memory, never a reason to stop.
  auto fail = [&](const char *step, qel_result_t r) {
    rpz_log_fail(client, QEL_LOG_WARNING, st->m.type, st->qname, step, r);
    *eresult = DNS_R_SERVFAIL;
    return ns_rpz_next::error;
  };
  if (*lk->fname == nullptr) return fail(kStepApply, QEL_R_NOMEMORY);
  // A question-name match is answered under the name that was asked, not under the owner name in
  // the policy zone.
  if (st->m.type == DNS_RPZ_TYPE_QNAME) {
    qel_result_t r = dns_name_copy(client->query.qname, *lk->fname, nullptr);
    if (r != QEL_R_SUCCESS) return fail(kStepApply, r);
  }
  // The main look-up's references are released before the policy's are moved in; overwriting the
  // pointers first would leak them.
  rpz_clean(lk->zone, lk->db, lk->node, nullptr);
  // A bound policy set takes the place of the main one, which goes back to the client. If the
  // policy has none, the main set is emptied so that its data cannot slip into the answer.
  if (st->m.rdataset != nullptr && bound(st->m.rdataset)) {
    query_putrdataset(client, lk->rdataset);
    *lk->rdataset = st->m.rdataset;
    st->m.rdataset = nullptr;
  } else if (bound(*lk->rdataset)) {
    dns_rdataset_disassociate(*lk->rdataset);
  }
  *lk->node = st->m.node;
  // Each pointer is nulled in the state as it moves, so that a later ns_rpz_st_clear does not
  // release what the caller now owns.
  st->m.node = nullptr;
  *lk->db = st->m.db;
  st->m.db = nullptr;
  *lk->version = st->m.version;
  st->m.version = nullptr;
  *lk->zone = st->m.zone;
  st->m.zone = nullptr;
  // Rewritten data are never validated data.
  client->query.attributes &= ~NS_QUERYATTR_SECURE;

  switch (st->m.policy) {
    case DNS_RPZ_POLICY_NXDOMAIN:
    case DNS_RPZ_POLICY_NODATA:
      // The policy's own data are no part of the negative answer.
      *lk->result = st->m.policy == DNS_RPZ_POLICY_NXDOMAIN ? DNS_R_NXDOMAIN : DNS_R_NXRRSET;
      if (bound(*lk->rdataset)) dns_rdataset_disassociate(*lk->rdataset);
      break;
    case DNS_RPZ_POLICY_RECORD:
      *lk->result = st->m.result;
      // An ANY answer is not one set, so the set is dropped and the policy node stays for the
      // caller. Otherwise the TTL is capped: a set with 3600 and a match TTL of 60 goes out with
      // 60.
      if (lk->qtype == dns_rdatatype_any && *lk->result != DNS_R_CNAME) {
        if (bound(*lk->rdataset)) dns_rdataset_disassociate(*lk->rdataset);
      } else if (bound(*lk->rdataset)) {
        (*lk->rdataset)->ttl = std::min((*lk->rdataset)->ttl, st->m.ttl);
      }
      break;
    case DNS_RPZ_POLICY_WILDCNAME:
    case DNS_RPZ_POLICY_CNAME: {
      qel_result_t r;
      // The zone-wide target comes from the zone's configuration, while a wildcard target is read
      // from the CNAME record that matched.
      if (st->m.policy == DNS_RPZ_POLICY_CNAME) {
        r = rpz_add_cname(client, st, *lk->zone, &st->m.rpz->cname, *lk->fname, *lk->dbuf);
      } else {
        dns_rdata_cname_t cname;
        r = *lk->rdataset == nullptr ? QEL_R_NOTFOUND : dns_rdataset_first(*lk->rdataset);
        if (r == QEL_R_SUCCESS) {
          dns_rdata_t rdata;
          dns_rdata_init(&rdata);
          dns_rdataset_current(*lk->rdataset, &rdata);
          r = dns_rdata_tostruct(&rdata, &cname, nullptr);
        }
        if (r != QEL_R_SUCCESS) return fail(kStepToStruct, r);
        r = rpz_add_cname(client, st, *lk->zone, &cname.cname, *lk->fname, *lk->dbuf);
        dns_rdata_freestruct(&cname);
      }
      // The name did not fit. This is a finished answer and not a failure, so no SERVFAIL is set.
      if (r == DNS_R_NAMETOOLONG) {
        // The YXDOMAIN set for the name is the answer.
        rpz_log_fail(client, QEL_LOG_DEBUG(1), st->m.type, st->qname, kStepApply, r);
        return ns_rpz_next::respond;
      }
      if (r != QEL_R_SUCCESS) return fail(kStepApply, r);
      *lk->fname = nullptr;  // now the question name
      return ns_rpz_next::restart;
    }
    // Other policy values have no action of their own at this point and end as SERVFAIL.
    default:
      return fail(kStepApply, QEL_R_UNEXPECTED);
  }
  client->attributes &= ~(NS_CLIENTATTR_WANTDNSSEC | NS_CLIENTATTR_WANTNSID);
  if (*lk->sigrdataset != nullptr) query_putrdataset(client, lk->sigrdataset);
  // The flag of the main look-up is kept before it is overwritten, so that ns_rpz_dns64_lookup can
  // put it back.
  st->q.is_zone = *lk->is_zone;
  *lk->is_zone = true;
  // The zone is taken from the look-up, because the state's own pointer has just been moved there.
  rpz_log_rewrite(client, false, st->m.policy, st->m.type, *lk->zone, st->qname);
  return ns_rpz_next::answer;
}

}  // namespace

// Runs the search and tells the caller how to go on: answer with what the look-up now holds,
// restart with the new question name, respond at once, wait for a fetch, or fail with *eresult.
// The early returns leave the main look-up untouched.
ns_rpz_next ns_rpz_rewrite_answer(ns_client_t *client, ns_rpz_lookup *lk, qel_result_t *eresult) {
  dns_view_t *view = client->view;
  ns_query_t *q = &client->query;
  if (view->rpz_zones.head == nullptr) return ns_rpz_next::answer;
  if (!recursionok(client) && view->rpz_recursive_only) return ns_rpz_next::answer;
  if (!rpz_ck_dnssec(client, *lk->rdataset, *lk->sigrdataset)) return ns_rpz_next::answer;
  // A client that is marked as recursing is not searched, so the mark set below for a policy fetch
  // has to be cleared before the resumed call can get past this line.
  if ((q->attributes & NS_QUERYATTR_RECURSING) != 0) return ns_rpz_next::answer;
  if (q->rpz_st != nullptr && (q->rpz_st->state & DNS_RPZ_REWRITTEN) != 0) return ns_rpz_next::answer;
  if (dns_name_equal(q->qname, dns_rootname)) return ns_rpz_next::answer;

  qel_result_t r = rpz_rewrite(client, lk, *lk->result);
  if (r == DNS_R_DELEGATION) {
    // Kept for the fetch's return.
    dns_rpz_st_t *st = q->rpz_st;
    // The whole main look-up moves into the state, and the caller's pointers become null so that
    // its own clean-up does not release it. The flags and the result are plain values and are
    // copied.
    st->q.qtype = lk->qtype;
    st->q.is_zone = *lk->is_zone;
    st->q.authoritative = *lk->authoritative;
    st->q.zone = *lk->zone;
    *lk->zone = nullptr;
    st->q.db = *lk->db;
    *lk->db = nullptr;
    st->q.node = *lk->node;
    *lk->node = nullptr;
    st->q.rdataset = *lk->rdataset;
    *lk->rdataset = nullptr;
    st->q.sigrdataset = *lk->sigrdataset;
    *lk->sigrdataset = nullptr;
    st->q.result = *lk->result;
    // The name is copied, as the caller keeps its buffer. An empty name marks "nothing saved", and
    // ns_rpz_resume tests for that by the label count.
    if (*lk->fname == nullptr || dns_name_copy(*lk->fname, st->fname, nullptr) != QEL_R_SUCCESS)
      dns_name_reset(st->fname);
    q->attributes |= NS_QUERYATTR_RECURSING;
    return ns_rpz_next::wait;
  }
  if (r != QEL_R_SUCCESS) {
    *eresult = (r == DNS_R_DUPLICATE || r == DNS_R_DROP) ? r : DNS_R_SERVFAIL;
    return ns_rpz_next::error;
  }
  return rpz_apply(client, lk, eresult);
}

// True from the start of a policy fetch until rpz_rrset_find picks up its result, so it tells the
// return of such a fetch from that of the main look-up.
bool ns_rpz_recursing(const ns_client_t *client) {
  return client->query.rpz_st != nullptr && (client->query.rpz_st->state & DNS_RPZ_RECURSING) != 0;
}

// The reverse of the wait branch in ns_rpz_rewrite_answer: the main look-up goes back to the
// caller, and the result of the fetch goes into the state. DNS_RPZ_RECURSING stays set, because it
// is what makes the repeated search use that result.
void ns_rpz_resume(ns_client_t *client, dns_fetchevent_t *event, ns_rpz_lookup *lk) {
  dns_rpz_st_t *st = client->query.rpz_st;
  lk->qtype = st->q.qtype;
  *lk->is_zone = st->q.is_zone;
  *lk->authoritative = st->q.authoritative;
  *lk->zone = st->q.zone;
  st->q.zone = nullptr;
  *lk->db = st->q.db;
  st->q.db = nullptr;
  *lk->node = st->q.node;
  st->q.node = nullptr;
  *lk->rdataset = st->q.rdataset;
  st->q.rdataset = nullptr;
  *lk->sigrdataset = st->q.sigrdataset;
  st->q.sigrdataset = nullptr;
  *lk->result = st->q.result;
  // Skipped when no name was saved or when the caller has no buffer to receive it.
  if (*lk->fname != nullptr && dns_name_countlabels(st->fname) > 0)
    (void)dns_name_copy(st->fname, *lk->fname, nullptr);

  if (st->r.r_db != nullptr) dns_db_detach(&st->r.r_db);
  // The database and the set are taken over from the event, whose pointers become null so that
  // freeing the event does not release them.
  st->r.r_db = event->db;
  event->db = nullptr;
  // The event's database pointer is already null here, so the node is released through the
  // reference just moved.
  if (event->node != nullptr) dns_db_detachnode(st->r.r_db, &event->node);
  if (st->r.r_rdataset != nullptr) query_putrdataset(client, &st->r.r_rdataset);
  st->r.r_rdataset = event->rdataset;
  event->rdataset = nullptr;
  // Kept with the result so that rpz_rrset_find can check that the fetch was for the type it asks
  // for.
  st->r.r_type = event->qtype;
  st->r.r_result = event->result;
}

// Also true after a pass-through or a policy error, since rpz_apply sets the bit for each policy
// other than a miss.
bool ns_rpz_rewritten(const ns_client_t *client) {
  return client->query.rpz_st != nullptr && (client->query.rpz_st->state & DNS_RPZ_REWRITTEN) != 0;
}

// Prepares the state for a new question name. Clearing DONE_QNAME is enough, because rpz_rewrite
// then resets the later stages itself. DNS_RPZ_REWRITTEN stays, so the target of a policy CNAME is
// not rewritten again. A pending fetch is left alone, as its search still needs the match.
void ns_rpz_restarted(ns_client_t *client) {
  dns_rpz_st_t *st = client->query.rpz_st;
  if (st == nullptr || (st->state & DNS_RPZ_RECURSING) != 0) return;
  match_reset(st);
  st->state &= ~DNS_RPZ_DONE_QNAME;
}

// The second look-up for DNS64 starts from the main look-up's own zone flag, which the rewrite had
// forced to true. Clearing the state also clears DNS_RPZ_REWRITTEN, so the policy applies anew to
// that look-up.
void ns_rpz_dns64_lookup(ns_client_t *client, bool *is_zone) {
  dns_rpz_st_t *st = client->query.rpz_st;
  if (st == nullptr) return;
  if ((st->state & DNS_RPZ_REWRITTEN) != 0) *is_zone = st->q.is_zone;
  ns_rpz_st_clear(client, false);
}

// Releases everything the state holds, including a main look-up saved for a fetch. With
// "everything" the state itself is freed; otherwise it is kept, emptied, for the next use.
void ns_rpz_st_clear(ns_client_t *client, bool everything) {
  dns_rpz_st_t *st = client->query.rpz_st;
  if (st == nullptr) return;
  // The match is cleared first, so its record set is returned to the client only after the match
  // has been let go.
  dns_rpz_match_clear(st);
  if (st->m.rdataset != nullptr) query_putrdataset(client, &st->m.rdataset);
  if (st->r.db != nullptr) dns_db_detach(&st->r.db);
  if (st->r.r_db != nullptr) dns_db_detach(&st->r.r_db);
  if (st->r.ns_rdataset != nullptr) query_putrdataset(client, &st->r.ns_rdataset);
  if (st->r.r_rdataset != nullptr) query_putrdataset(client, &st->r.r_rdataset);
  rpz_clean(&st->q.zone, &st->q.db, &st->q.node, nullptr);
  if (st->q.rdataset != nullptr) query_putrdataset(client, &st->q.rdataset);
  if (st->q.sigrdataset != nullptr) query_putrdataset(client, &st->q.sigrdataset);
  if (everything) {
    dns_rpz_st_destroy(client->mctx, &client->query.rpz_st);
    return;
  }
  // Wipes the DONE, HAVE, RECURSING and REWRITTEN bits together, so the next search begins with
  // the question name.
  st->state = 0;
  match_reset(st);
  st->r.label = 0;
  st->r.r_result = QEL_R_SUCCESS;
  st->q.result = QEL_R_SUCCESS;
}

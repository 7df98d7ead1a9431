// The operations the update modules share: the update log line and access
// checks, counters, reading one update record, applying changes to a version
// while collecting them, iteration and existence queries, the policy check of
// a whole name, value-dependent prerequisites, the record rules and the SOA
// serial.

#include "update_p.h"

#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>

#include <dns/rdataclass.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <qel/log.h>
#include <qel/stats.h>
#include <qel/assertions.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ns_update {

namespace {
const char msg_updating[] = "updating zone '%s/%s': %s";
const char msg_denied_query[] = "update '%s/%s' denied due to allow-query";
const char msg_denied[] = "update '%s/%s' denied";
const char msg_signer[] = "signer \"%s\" %s";
const char msg_aclcheck[] = "%s '%s/%s' %s";

void sec_log(ns_client_t *client, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Asks the log whether this level is wanted before anything is formatted, so a suppressed access
// line costs little.
void sec_log(ns_client_t *client, int level, const char *fmt, ...) {
  if (ns_g_lctx == nullptr || !qel_log_wouldlog(ns_g_lctx, level)) return;
  va_list ap;
  va_start(ap, fmt);
  ns_client_logv(client, NS_LOGCATEGORY_UPDATE_SECURITY, NS_LOGMODULE_UPDATE, level, fmt, ap);
  va_end(ap);
}

// The name and the view's class of an access line.
struct acltext {
  char name[DNS_NAME_FORMATSIZE];
  char rdclass[DNS_RDATACLASS_FORMATSIZE];
  // Both texts are written into the object's own buffers, so they last as long as the object. A
  // client without a view is shown with class IN, which avoids following a null view.
  acltext(ns_client_t *client, const dns_name_t *zonename) {
    dns_name_format(zonename, name, sizeof(name));
    dns_rdataclass_format(client->view != nullptr ? client->view->rdclass : (dns_rdataclass_t)dns_rdataclass_in, rdclass,
                          sizeof(rdclass));
  }
};
}  // namespace

// ---- logging, access checks, counters ----

void update_log(ns_client_t *client, dns_zone_t *zone, int level, const char *fmt, ...) {
  if (client == nullptr || zone == nullptr) return;
  // The level is tested before the name, class and message are formatted, because this function is
  // called for debug lines that are usually off.
  if (ns_g_lctx == nullptr || !qel_log_wouldlog(ns_g_lctx, level)) return;
  char namebuf[1024], classbuf[11], message[4096];
  dns_name_format(dns_zone_getorigin(zone), namebuf, sizeof(namebuf));
  dns_rdataclass_format(dns_zone_getclass(zone), classbuf, sizeof(classbuf));
  va_list ap;
  va_start(ap, fmt);
  // The caller's text is formatted first and then passed as an argument of msg_updating. Text
  // longer than the buffer is cut at 4095 characters plus the terminator.
  std::vsnprintf(message, sizeof(message), fmt, ap);
  va_end(ap);
  ns_client_log(client, NS_LOGCATEGORY_UPDATE, NS_LOGMODULE_UPDATE, level, msg_updating, namebuf, classbuf,
                message);
}

void update_log_cb(void *arg, dns_zone_t *zone, int level, const char *message) {
  // The message goes through "%s" so that a percent sign in it, for instance from an escaped name,
  // is not read as a conversion.
  update_log(static_cast<ns_client_t *>(arg), zone, level, "%s", message);
}

const char *failure_word(qel_result_t result) {
  return (result == DNS_R_NXDOMAIN || result == DNS_R_YXDOMAIN || result == DNS_R_YXRRSET ||
          result == DNS_R_NXRRSET)
             ? "unsuccessful"
             : "failed";
}

void inc_stats(dns_zone_t *zone, ns_statscounter_t counter) {
  // The server may have no statistics object, for example before it is set up, so both pointers
  // are tested before counting.
  if (ns_g_server != nullptr && ns_g_server->nsstats != nullptr)
    qel_stats_increment(ns_g_server->nsstats, counter);
  if (zone != nullptr) {
    qel_stats_t *zonestats = dns_zone_getrequeststats(zone);
    if (zonestats != nullptr) qel_stats_increment(zonestats, counter);
  }
}

qel_result_t checkqueryacl(ns_client_t *client, dns_acl_t *queryacl, const dns_name_t *zonename,
                           dns_acl_t *updateacl, dns_ssutable_t *ssutable) {
  // The last argument is the default for a null queryacl: a zone without a query ACL lets everyone
  // pass here, whereas checkupdateacl passes false.
  qel_result_t result = ns_client_checkaclsilent(client, nullptr, queryacl, true);
  // No update ACL and no policy table means that the zone takes no dynamic updates at all. The
  // same flag chooses the log level below and the refusal at the end.
  bool noupdate = updateacl == nullptr && ssutable == nullptr;
  if (result != QEL_R_SUCCESS) {
    acltext t(client, zonename);
    // A denied query on a zone that is not dynamic is ordinary noise and logged as info; on a zone
    // that does accept updates it is logged as an error.
    sec_log(client, noupdate ? QEL_LOG_INFO : QEL_LOG_ERROR, msg_denied_query, t.name, t.rdclass);
    return result;
  }
  if (noupdate) {
    acltext t(client, zonename);
    sec_log(client, QEL_LOG_INFO, msg_denied, t.name, t.rdclass);
    return DNS_R_REFUSED;
  }
  return QEL_R_SUCCESS;
}

qel_result_t checkupdateacl(ns_client_t *client, dns_acl_t *acl, const char *message, const dns_name_t *zonename,
                            bool slave, bool has_ssutable) {
  int level = QEL_LOG_ERROR;
  const char *msg = "denied";
  qel_result_t result;
  // Without an ACL a secondary does not take part in forwarding updates, so the answer is "not
  // implemented" and not "refused", and it is logged only at debug level.
  if (slave && acl == nullptr) {
    result = DNS_R_NOTIMP;
    level = QEL_LOG_DEBUG(3);
    msg = "disabled";
  } else {
    // The default is false, so a null acl denies. Access is open only where an ACL grants it.
    result = ns_client_checkaclsilent(client, nullptr, acl, false);
    if (result == QEL_R_SUCCESS) {
      level = QEL_LOG_DEBUG(3);
      msg = "approved";
    } else if (acl == nullptr && !has_ssutable) {
      level = QEL_LOG_INFO;
    }
  }
  // When the request was signed, a separate line records the signer with the same verdict. It is
  // written at info level even if the verdict itself is only a debug line.
  if (client->signer != nullptr) {
    char signer[DNS_NAME_FORMATSIZE];
    dns_name_format(client->signer, signer, sizeof(signer));
    sec_log(client, QEL_LOG_INFO, msg_signer, signer, msg);
  }
  acltext t(client, zonename);
  sec_log(client, level, msg_aclcheck, message, t.name, t.rdclass, msg);
  return result;
}

// ---- reading and applying ----

void get_current_rr(dns_message_t *msg, dns_section_t section, dns_rdataclass_t zoneclass, dns_name_t **name,
                    dns_rdata_t *rdata, dns_rdatatype_t *covers, dns_ttl_t *ttl, dns_rdataclass_t *update_class) {
  // The parser makes every record of an update section a name entry of its
  // own with a one-record set.
  dns_message_currentname(msg, section, name);
  // The set is the only one under this name entry, and the checks below insist that it holds
  // exactly one record. The walk over a section therefore needs to step only from name to name.
  dns_rdataset_t *rdataset = (*name)->list.head;
  INSIST(rdataset != nullptr);
  INSIST(rdataset->link.next == nullptr);
  *covers = rdataset->covers;
  *ttl = rdataset->ttl;
  qel_result_t result = dns_rdataset_first(rdataset);
  INSIST(result == QEL_R_SUCCESS);
  dns_rdataset_current(rdataset, rdata);
  // Stepping past the record proves there is no second one, which would otherwise be dropped
  // silently.
  INSIST(dns_rdataset_next(rdataset) == QEL_R_NOMORE);
  *update_class = rdata->rdclass;
  // In an update message the class field carries the operation, for example ANY or NONE for
  // deletions. It has been saved in *update_class, and the record now gets the zone's class so
  // that it compares equal to records in the database.
  rdata->rdclass = zoneclass;
}

qel_result_t do_one_tuple(dns_difftuple_t **tuple, dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff) {
  // A temporary list of one tuple is needed because dns_diff_apply works on a list. Applying only
  // this tuple also keeps the changes already in diff from being applied again.
  dns_diff_t temp_diff;
  dns_diff_init(diff->mctx, &temp_diff);
  dns_diff_append(&temp_diff, tuple);
  qel_result_t result = dns_diff_apply(&temp_diff, db, ver);
  dns_difftuple_t *t = temp_diff.tuples.head;
  // The tuple is taken back out before the list is cleared, since clearing frees the tuples still
  // in it and this one is needed below.
  dns_diff_unlink(&temp_diff, t);
  dns_diff_clear(&temp_diff);
  if (result != QEL_R_SUCCESS) {
    dns_difftuple_free(&t);
    return result;
  }
  // The minimal append cancels opposite changes. If diff holds the addition of a record and the
  // same record is now deleted with the same TTL, both disappear and diff keeps only the net
  // effect.
  dns_diff_appendminimal(diff, &t);
  return QEL_R_SUCCESS;
}

qel_result_t do_diff(dns_diff_t *updates, dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff) {
  while (updates->tuples.head != nullptr) {
    dns_difftuple_t *t = updates->tuples.head;
    // Unlinking comes first because do_one_tuple puts the tuple on another list, and a tuple can
    // be on only one list at a time. The loop then always takes the new head.
    dns_diff_unlink(updates, t);
    qel_result_t result = do_one_tuple(&t, db, ver, diff);
    if (result != QEL_R_SUCCESS) {
      // Clears everything collected in diff, including entries from before this call. Changes
      // already applied stay in the version, so after a failure the version no longer matches diff
      // and must be dropped, not committed.
      dns_diff_clear(diff);
      return result;
    }
  }
  return QEL_R_SUCCESS;
}

qel_result_t update_one_rr(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff, dns_diffop_t op,
                           const dns_name_t *name, dns_ttl_t ttl, const dns_rdata_t *rdata) {
  dns_difftuple_t *tuple = nullptr;
  qel_result_t result = dns_difftuple_create(diff->mctx, op, name, ttl, rdata, &tuple);
  if (result != QEL_R_SUCCESS) return result;
  return do_one_tuple(&tuple, db, ver, diff);
}

// ---- iteration ----

namespace {
struct node_guard {
  dns_db_t *db;
  dns_dbnode_t *node = nullptr;
  explicit node_guard(dns_db_t *d) : db(d) {}
  // Detaches on every way out of a function, including early returns. The null test covers a
  // lookup that failed and left no node.
  ~node_guard() {
    if (node != nullptr) dns_db_detachnode(db, &node);
  }
};

struct rdataset_guard {
  dns_rdataset_t set;
  // Initialising at once lets the destructor ask whether the set is associated, even when the
  // lookup never filled it. Where a set is declared after its node_guard it is released first,
  // before the node is detached.
  rdataset_guard() { dns_rdataset_init(&set); }
  ~rdataset_guard() {
    if (dns_rdataset_isassociated(&set)) dns_rdataset_disassociate(&set);
  }
};

qel_result_t foreach_rr_in_set(dns_rdataset_t *rdataset, rr_func action, void *data) {
  for (qel_result_t r = dns_rdataset_first(rdataset); r == QEL_R_SUCCESS; r = dns_rdataset_next(rdataset)) {
    // A fresh rdata is used for each record, since dns_rdataset_current expects an initialised one
    // and must not be given one still holding the previous record.
    rr_t rr = {rdataset->ttl, DNS_RDATA_INIT};
    dns_rdataset_current(rdataset, &rr.rdata);
    qel_result_t result = action(data, &rr);
    if (result != QEL_R_SUCCESS) return result;
  }
  return QEL_R_SUCCESS;
}

struct foreach_node_rr_ctx {
  rr_func rr_action;
  void *rr_action_data;
};

// Adapts a record action to the set iterator: foreach_rrset calls this for each set, and it calls
// the stored action for each record in that set.
qel_result_t foreach_node_rr_action(void *data, dns_rdataset_t *rdataset) {
  auto *ctx = static_cast<foreach_node_rr_ctx *>(data);
  return foreach_rr_in_set(rdataset, ctx->rr_action, ctx->rr_action_data);
}
}  // namespace

qel_result_t foreach_rrset(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name, rrset_func action,
                           void *data) {
  node_guard node(db);
  // The false argument means a missing node is not created, so a mere query does not add empty
  // names to the database.
  qel_result_t result = dns_db_findnode(db, name, false, &node.node);
  if (result == QEL_R_NOTFOUND) return QEL_R_SUCCESS;
  if (result != QEL_R_SUCCESS) return result;
  dns_rdatasetiter_t *iter = nullptr;
  result = dns_db_allrdatasets(db, node.node, ver, 0, &iter);
  if (result != QEL_R_SUCCESS) return result;
  for (result = dns_rdatasetiter_first(iter); result == QEL_R_SUCCESS; result = dns_rdatasetiter_next(iter)) {
    // Declared inside the loop so that the set is released before the iterator moves on and a
    // fresh one is used for the next set.
    rdataset_guard set;
    dns_rdatasetiter_current(iter, &set.set);
    result = action(data, &set.set);
    if (result != QEL_R_SUCCESS) break;
  }
  // QEL_R_NOMORE is the normal end of the iterator. Any other value is an action's stop or a
  // database error and is passed on after the iterator is destroyed, which has to happen while the
  // node is still attached.
  if (result == QEL_R_NOMORE) result = QEL_R_SUCCESS;
  dns_rdatasetiter_destroy(&iter);
  return result;
}

qel_result_t foreach_node_rr(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name, rr_func action,
                             void *data) {
  foreach_node_rr_ctx ctx = {action, data};
  return foreach_rrset(db, ver, name, foreach_node_rr_action, &ctx);
}

qel_result_t foreach_rr(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name, dns_rdatatype_t type,
                        dns_rdatatype_t covers, rr_func action, void *data) {
  // ANY is not a stored type and cannot be looked up as one set, so all sets at the name are
  // visited instead.
  if (type == dns_rdatatype_any) return foreach_node_rr(db, ver, name, action, data);
  node_guard node(db);
  qel_result_t result;
  // NSEC3 records and their signatures are kept apart from ordinary names in the database and need
  // their own node lookup; through the ordinary one they would seem to be absent.
  if (type == dns_rdatatype_nsec3 || (type == dns_rdatatype_rrsig && covers == dns_rdatatype_nsec3))
    result = dns_db_findnsec3node(db, name, false, &node.node);
  else
    result = dns_db_findnode(db, name, false, &node.node);
  if (result == QEL_R_NOTFOUND) return QEL_R_SUCCESS;
  if (result != QEL_R_SUCCESS) return result;
  rdataset_guard set;
  result = dns_db_findrdataset(db, node.node, ver, type, covers, 0, &set.set, nullptr);
  if (result == QEL_R_NOTFOUND) return QEL_R_SUCCESS;
  if (result != QEL_R_SUCCESS) return result;
  return foreach_rr_in_set(&set.set, action, data);
}

// ---- existence ----

namespace {
// QEL_R_EXISTS is not an error here. Returning it ends the walk at the first hit, and
// exists_result turns it into true.
qel_result_t rrset_exists_action(void *, rr_t *) { return QEL_R_EXISTS; }
qel_result_t name_exists_action(void *, dns_rdataset_t *) { return QEL_R_EXISTS; }
qel_result_t cname_compatibility_action(void *, dns_rdataset_t *rrset) {
  // A CNAME may share its name only with DNSSEC types, so the first other type found answers the
  // question: CNAME with RRSIG gives false, CNAME with TXT gives true.
  if (rrset->type != dns_rdatatype_cname && !dns_rdatatype_isdnssec(rrset->type)) return QEL_R_EXISTS;
  return QEL_R_SUCCESS;
}
qel_result_t count_rr_action(void *data, rr_t *) {
  ++*static_cast<int *>(data);
  return QEL_R_SUCCESS;
}

// success -> false, QEL_R_EXISTS -> true, anything else is a failure.
qel_result_t exists_result(qel_result_t result, bool *exists) {
  // A walk that reaches its end without a hit returns success, which means false. Other results
  // are handed on unchanged.
  if (result == QEL_R_EXISTS) {
    *exists = true;
    return QEL_R_SUCCESS;
  }
  if (result == QEL_R_SUCCESS) *exists = false;
  return result;
}
}  // namespace

qel_result_t rrset_exists(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name, dns_rdatatype_t type,
                          dns_rdatatype_t covers, bool *exists) {
  return exists_result(foreach_rr(db, ver, name, type, covers, rrset_exists_action, nullptr), exists);
}

qel_result_t name_exists(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name, bool *exists) {
  return exists_result(foreach_rrset(db, ver, name, name_exists_action, nullptr), exists);
}

qel_result_t cname_incompatible_rrset_exists(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name,
                                             bool *exists) {
  return exists_result(foreach_rrset(db, ver, name, cname_compatibility_action, nullptr), exists);
}

qel_result_t rr_count(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name, dns_rdatatype_t type,
                      dns_rdatatype_t covers, int *countp) {
  *countp = 0;
  // The count starts at 0 and a missing name or set runs no action, so both give a count of 0 with
  // success.
  return foreach_rr(db, ver, name, type, covers, count_rr_action, countp);
}

qel_result_t rr_exists(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name, const dns_rdata_t *rdata,
                       bool *exists) {
  node_guard node(db);
  // The node must come from the same tree the record type is stored in, as in foreach_rr.
  qel_result_t result = rdata->type == dns_rdatatype_nsec3 ? dns_db_findnsec3node(db, name, false, &node.node)
                                                           : dns_db_findnode(db, name, false, &node.node);
  if (result != QEL_R_SUCCESS) return result;
  rdataset_guard set;
  result = dns_db_findrdataset(db, node.node, ver, rdata->type, 0, 0, &set.set, nullptr);
  if (result == QEL_R_NOTFOUND) {
    *exists = false;
    return QEL_R_SUCCESS;
  }
  if (result != QEL_R_SUCCESS) return result;
  *exists = false;
  // The set cannot be searched by value, so its records are compared one by one until the first
  // match.
  for (result = dns_rdataset_first(&set.set); result == QEL_R_SUCCESS; result = dns_rdataset_next(&set.set)) {
    dns_rdata_t current = DNS_RDATA_INIT;
    dns_rdataset_current(&set.set, &current);
    if (dns_rdata_casecompare(rdata, &current) == 0) {
      *exists = true;
      break;
    }
  }
  return QEL_R_SUCCESS;
}

// ---- update policy of a whole name ----

namespace {
// Carries the arguments that stay the same for the whole name; only the type changes from one set
// to the next.
struct ssu_check_t {
  const dns_name_t *name;
  const dns_name_t *signer;
  const qel_netaddr_t *tcpaddr;
  dns_ssutable_t *table;
  const dst_key_t *key;
};

qel_result_t ssu_checkrule(void *data, dns_rdataset_t *rrset) {
  auto *ssuinfo = static_cast<ssu_check_t *>(data);
  // Signatures and the NSEC chain follow the data; they need no rule.
  if (rrset->type == dns_rdatatype_rrsig || rrset->type == dns_rdatatype_nsec) return QEL_R_SUCCESS;
  bool ok = dns_ssutable_checkrules(ssuinfo->table, ssuinfo->signer, ssuinfo->name, ssuinfo->tcpaddr, rrset->type,
                                    ssuinfo->key);
  // A refused type is turned into a failure so that foreach_rrset stops at once: one forbidden
  // type is enough to refuse the whole name.
  return ok ? QEL_R_SUCCESS : QEL_R_FAILURE;
}
}  // namespace

bool ssu_checkall(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name, dns_ssutable_t *ssutable,
                  const dns_name_t *signer, const qel_netaddr_t *tcpaddr, const dst_key_t *key) {
  ssu_check_t ssuinfo = {name, signer, tcpaddr, ssutable, key};
  return foreach_rrset(db, ver, name, ssu_checkrule, &ssuinfo) == QEL_R_SUCCESS;
}

// ---- value-dependent prerequisites ----

qel_result_t temp_append(dns_diff_t *diff, const dns_name_t *name, const dns_rdata_t *rdata) {
  REQUIRE(DNS_DIFF_VALID(diff));
  dns_difftuple_t *tuple = nullptr;
  // EXISTS marks the tuple as a record to compare, not a change to apply. The TTL is fixed at 0
  // because prerequisites say nothing about TTLs.
  qel_result_t result = dns_difftuple_create(diff->mctx, DNS_DIFFOP_EXISTS, name, 0, rdata, &tuple);
  if (result != QEL_R_SUCCESS) return result;
  dns_diff_append(diff, &tuple);
  return QEL_R_SUCCESS;
}

int temp_order(const void *av, const void *bv) {
  const dns_difftuple_t *a = *static_cast<const dns_difftuple_t *const *>(av);
  const dns_difftuple_t *b = *static_cast<const dns_difftuple_t *const *>(bv);
  // Sorting by owner first, then type, then data puts each set in one unbroken run, which
  // temp_check relies on to take the list apart set by set.
  int r = dns_name_compare(&a->name, &b->name);
  if (r != 0) return r;
  // Subtracts in reverse, so higher type numbers come first: AAAA (28) sorts before A (1). The
  // direction does not matter as long as equal types stay together. Type numbers have 16 bits, so
  // the int difference cannot overflow.
  r = (int)b->rdata.type - (int)a->rdata.type;
  if (r != 0) return r;
  return dns_rdata_casecompare(&a->rdata, &b->rdata);
}

namespace {
qel_result_t temp_check_rrset(dns_difftuple_t *a, dns_difftuple_t *b) {
  // Walks two lists sorted by the same order in step. The sets are equal only if each pair matches
  // and both lists end together; two wanted records against three stored ones fail after the
  // second pair, because one list still has an entry.
  for (;;) {
    if (a == nullptr || b == nullptr) break;
    INSIST(a->op == DNS_DIFFOP_EXISTS && b->op == DNS_DIFFOP_EXISTS);
    INSIST(a->rdata.type == b->rdata.type);
    INSIST(dns_name_equal(&a->name, &b->name));
    if (dns_rdata_casecompare(&a->rdata, &b->rdata) != 0) return DNS_R_NXRRSET;
    a = a->link.next;
    b = b->link.next;
  }
  if (a != nullptr || b != nullptr) return DNS_R_NXRRSET;
  return QEL_R_SUCCESS;
}

struct diffs_guard {
  dns_diff_t d_rrs;
  dns_diff_t u_rrs;
  explicit diffs_guard(qel_mem_t *mctx) {
    dns_diff_init(mctx, &d_rrs);
    dns_diff_init(mctx, &u_rrs);
  }
  // Frees the tuples of both lists on every return of temp_check, including prerequisite tuples
  // already moved out of temp.
  ~diffs_guard() {
    dns_diff_clear(&d_rrs);
    dns_diff_clear(&u_rrs);
  }
};
}  // namespace

qel_result_t temp_check(qel_mem_t *mctx, dns_diff_t *temp, dns_db_t *db, dns_dbversion_t *ver,
                        dns_fixedname_t *name, dns_rdatatype_t *typep) {
  // The caller's name is a copy: the tuples it came from are freed here.
  dns_name_t *failname = dns_fixedname_initname(name);
  // d_rrs collects what the database holds for the current set and u_rrs what the prerequisites
  // ask for. Both must be empty whenever a new set begins.
  diffs_guard g(mctx);
  dns_difftuple_t *t = temp->tuples.head;
  while (t != nullptr) {
    const dns_name_t *owner = &t->name;
    // Copied before any tuple is moved: once u_rrs is cleared, owner points into freed memory, so
    // the loops below compare against failname.
    if (dns_name_copy(owner, failname, nullptr) != QEL_R_SUCCESS) return QEL_R_NOMEMORY;
    *typep = t->rdata.type;
    node_guard node(db);
    qel_result_t result = dns_db_findnode(db, owner, false, &node.node);
    // A name that does not exist cannot hold the required set, so this is a failed prerequisite
    // and not a database error.
    if (result == QEL_R_NOTFOUND) return DNS_R_NXRRSET;
    if (result != QEL_R_SUCCESS) return result;

    // Every type of this owner.
    while (t != nullptr && dns_name_equal(&t->name, failname)) {
      dns_rdatatype_t type = t->rdata.type;
      *typep = type;
      dns_rdatatype_t covers = 0;
      // Signatures are stored in one set per signed type, so the lookup needs the type covered by
      // the record as well as its own.
      if (type == dns_rdatatype_rrsig || type == dns_rdatatype_sig) covers = dns_rdata_covers(&t->rdata);
      if (type == dns_rdatatype_any) return DNS_R_NXRRSET;
      rdataset_guard set;
      result = dns_db_findrdataset(db, node.node, ver, type, covers, 0, &set.set, nullptr);
      if (result != QEL_R_SUCCESS) return DNS_R_NXRRSET;

      // The database's records of the set, in prerequisite order.
      for (result = dns_rdataset_first(&set.set); result == QEL_R_SUCCESS; result = dns_rdataset_next(&set.set)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(&set.set, &rdata);
        result = temp_append(&g.d_rrs, failname, &rdata);
        if (result != QEL_R_SUCCESS) return result;
      }
      if (result != QEL_R_NOMORE) return result;
      // The database returns records in its own order. Both sides must have the order of
      // temp_order before they can be compared pair by pair.
      result = dns_diff_sort(&g.d_rrs, temp_order);
      if (result != QEL_R_SUCCESS) return result;

      // The prerequisites of the set (already sorted).
      while (t != nullptr && dns_name_equal(&t->name, failname) && t->rdata.type == type) {
        // The successor is read before unlinking, because appending the tuple to u_rrs overwrites
        // its link.
        dns_difftuple_t *next = t->link.next;
        dns_diff_unlink(temp, t);
        dns_diff_append(&g.u_rrs, &t);
        t = next;
      }
      result = temp_check_rrset(g.u_rrs.tuples.head, g.d_rrs.tuples.head);
      if (result != QEL_R_SUCCESS) return result;
      // Emptied for the next set; leftovers would be compared with records of another type or
      // owner.
      dns_diff_clear(&g.d_rrs);
      dns_diff_clear(&g.u_rrs);
    }
  }
  return QEL_R_SUCCESS;
}

// ---- record rules ----

bool replaces_p(const dns_rdata_t *update_rr, const dns_rdata_t *db_rr) {
  if (db_rr->type != update_rr->type) return false;
  // A true result means that the stored record has to go when update_rr is added. The first four
  // types allow only one record per name, so the type alone decides.
  switch (db_rr->type) {
    case dns_rdatatype_cname:
    case dns_rdatatype_soa:
    case dns_rdatatype_dname:
    case dns_rdatatype_nsec:
      return true;
    case dns_rdatatype_rrsig: {
      // Data that do not decode replace nothing.
      dns_rdata_rrsig_t updatesig, dbsig;
      if (dns_rdata_tostruct(update_rr, &updatesig, nullptr) != QEL_R_SUCCESS) return false;
      if (dns_rdata_tostruct(db_rr, &dbsig, nullptr) != QEL_R_SUCCESS) return false;
      // Signatures by different keys or over different types live side by side; only a newer
      // signature by the same key and algorithm over the same type takes the old one's place.
      return dbsig.covered == updatesig.covered && dbsig.keyid == updatesig.keyid &&
             dbsig.algorithm == updatesig.algorithm;
    }
    case dns_rdatatype_wks:
      // Same address and protocol.
      if (db_rr->length < 5 || update_rr->length < 5) return false;
      return std::memcmp(db_rr->data, update_rr->data, 5) == 0;
    case dns_rdatatype_nsec3param:
      // Differing at most in the flags.
      if (db_rr->length != update_rr->length || db_rr->length < 4) return false;
      // Byte 0 is the hash algorithm and byte 1 the flags, which are skipped; the rest is
      // iterations and salt. Two records 1 0 10 and 1 1 10 with the same salt replace each other,
      // while a different iteration count keeps both.
      return db_rr->data[0] == update_rr->data[0] &&
             std::memcmp(db_rr->data + 2, update_rr->data + 2, update_rr->length - 2) == 0;
    default:
      return false;
  }
}

bool true_p(const dns_rdata_t *, const dns_rdata_t *) { return true; }
bool rr_equal_p(const dns_rdata_t *update_rr, const dns_rdata_t *db_rr) {
  return dns_rdata_casecompare(update_rr, db_rr) == 0;
}
bool type_not_dnssec(const dns_rdata_t *, const dns_rdata_t *db_rr) {
  // Looks only at the stored record, so it can be used to clear a name while leaving its
  // signatures and NSEC record in place.
  return db_rr->type != dns_rdatatype_rrsig && db_rr->type != dns_rdatatype_nsec;
}
bool type_not_soa_nor_ns_p(const dns_rdata_t *, const dns_rdata_t *db_rr) {
  return db_rr->type != dns_rdatatype_ns && db_rr->type != dns_rdatatype_soa &&
         db_rr->type != dns_rdatatype_nsec3param && db_rr->type != dns_rdatatype_rrsig &&
         db_rr->type != dns_rdatatype_nsec;
}

namespace {
// foreach_rr passes a single data pointer, so all that a deletion needs besides the record itself
// travels in this struct.
struct conditional_delete_ctx {
  rr_predicate predicate;
  dns_db_t *db;
  dns_dbversion_t *ver;
  dns_diff_t *diff;
  const dns_name_t *name;
  const dns_rdata_t *update_rr;
};

qel_result_t delete_if_action(void *data, rr_t *rr) {
  auto *ctx = static_cast<conditional_delete_ctx *>(data);
  if (!ctx->predicate(ctx->update_rr, &rr->rdata)) return QEL_R_SUCCESS;
  // The deletion carries the stored TTL taken from the walk, so the tuple describes the record
  // exactly as the database has it.
  return update_one_rr(ctx->db, ctx->ver, ctx->diff, DNS_DIFFOP_DEL, ctx->name, rr->ttl, &rr->rdata);
}
}  // namespace

qel_result_t delete_if(rr_predicate predicate, dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name,
                       dns_rdatatype_t type, dns_rdatatype_t covers, const dns_rdata_t *update_rr,
                       dns_diff_t *diff) {
  conditional_delete_ctx ctx = {predicate, db, ver, diff, name, update_rr};
  return foreach_rr(db, ver, name, type, covers, delete_if_action, &ctx);
}

qel_result_t add_rr_prepare_action(void *data, rr_t *rr) {
  auto *ctx = static_cast<add_rr_prepare_ctx_t *>(data);
  // Data and TTL are judged separately: the same data with another TTL is still a change, handled
  // further down.
  bool equal = dns_rdata_casecompare(&rr->rdata, ctx->update_rr) == 0;
  if (equal && rr->ttl == ctx->update_rr_ttl) {
    ctx->ignore_add = true;
    return QEL_R_SUCCESS;
  }
  dns_difftuple_t *tuple = nullptr;
  qel_result_t result;
  // Tested before the TTL case, since a record that is to be replaced must be deleted and not
  // added again with a new TTL.
  if (replaces_p(ctx->update_rr, &rr->rdata)) {
    result = dns_difftuple_create(ctx->del_diff.mctx, DNS_DIFFOP_DEL, ctx->name, rr->ttl, &rr->rdata, &tuple);
    if (result != QEL_R_SUCCESS) return result;
    dns_diff_append(&ctx->del_diff, &tuple);
    return QEL_R_SUCCESS;
  }
  // All records of a set share one TTL. If the new record has TTL 300 and the stored ones 600,
  // each stored one is deleted at 600 and added again at 300.
  if (rr->ttl != ctx->update_rr_ttl) {
    result = dns_difftuple_create(ctx->del_diff.mctx, DNS_DIFFOP_DEL, ctx->name, rr->ttl, &rr->rdata, &tuple);
    if (result != QEL_R_SUCCESS) return result;
    dns_diff_append(&ctx->del_diff, &tuple);
    // A stored record equal to the new one is only deleted here; adding the new record itself
    // brings it back with the new TTL.
    if (!equal) {
      result = dns_difftuple_create(ctx->add_diff.mctx, DNS_DIFFOP_ADD, ctx->name, ctx->update_rr_ttl,
                                    &rr->rdata, &tuple);
      if (result != QEL_R_SUCCESS) return result;
      dns_diff_append(&ctx->add_diff, &tuple);
    }
  }
  return QEL_R_SUCCESS;
}

// ---- SOA serial ----

qel_result_t check_soa_increment(dns_db_t *db, dns_dbversion_t *ver, const dns_rdata_t *update_rdata, bool *ok) {
  std::uint32_t update_serial = dns_soa_getserial(update_rdata);
  std::uint32_t db_serial;
  qel_result_t result = dns_db_getsoaserial(db, ver, &db_serial);
  if (result != QEL_R_SUCCESS) return result;
  // RFC 1982: the new serial is greater when zone minus new, as a signed
  // 32-bit number, is negative.
  *ok = (std::int32_t)(db_serial - update_serial) < 0;
  return QEL_R_SUCCESS;
}

qel_result_t update_soa_serial(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff, qel_mem_t *mctx,
                               unsigned int method) {
  dns_difftuple_t *deltuple = nullptr, *addtuple = nullptr;
  // Starts from the SOA as it stands in this version, so an SOA changed earlier in the same update
  // is the one that gets replaced.
  qel_result_t result = dns_db_createsoatuple(db, ver, mctx, DNS_DIFFOP_DEL, &deltuple);
  if (result != QEL_R_SUCCESS) return result;
  // Copying the deletion keeps the owner, TTL and the other SOA fields the same in both tuples;
  // only the operation and the serial are changed below.
  result = dns_difftuple_copy(deltuple, &addtuple);
  if (result != QEL_R_SUCCESS) {
    dns_difftuple_free(&deltuple);
    return result;
  }
  addtuple->op = DNS_DIFFOP_ADD;
  // The zone's setting counts from 0 (increment); the library's methods
  // reserve 0 for "none".
  dns_updatemethod_t m = method == 1 ? dns_updatemethod_unixtime : dns_updatemethod_increment;
  std::uint32_t serial = dns_update_soaserial(dns_soa_getserial(&addtuple->rdata), m);
  dns_soa_setserial(serial, &addtuple->rdata);
  // The old SOA is deleted before the new one is added, since a zone may have only one.
  // do_one_tuple disposes of deltuple itself, so a failure leaves only addtuple to free.
  result = do_one_tuple(&deltuple, db, ver, diff);
  if (result != QEL_R_SUCCESS) {
    dns_difftuple_free(&addtuple);
    return result;
  }
  return do_one_tuple(&addtuple, db, ver, diff);
}

}  // namespace ns_update

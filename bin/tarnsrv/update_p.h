// Shared by the update modules: the update log line and access checks,
// counters, reading one update record, applying changes while collecting
// them, iteration and existence queries over a version, the prerequisite
// comparison, the record rules, the SOA serial, and the DNSSEC upkeep.
#pragma once

#include <tarnsrv/client.h>
#include <tarnsrv/statscounter.h>

#include <dns/acl.h>
#include <dns/db.h>
#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/ssu.h>
#include <dns/update.h>
#include <dns/zone.h>
#include <qel/netaddr.h>

#include <cstdint>

namespace ns_update {

// ---- logging, access checks, counters ----
void update_log(ns_client_t *client, dns_zone_t *zone, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Forwards to update_log in the shape of a callback. arg must point to the ns_client_t of the
// request, since it is cast to that type without a check.
void update_log_cb(void *arg, dns_zone_t *zone, int level, const char *message);
// "unsuccessful" for the four prerequisite results, "failed" otherwise.
const char *failure_word(qel_result_t result);
// Counts one event for the server and, when zone is not null, for the zone too. A side without a
// statistics object is skipped.
void inc_stats(dns_zone_t *zone, ns_statscounter_t counter);
// Success needs both a client that passes queryacl and a zone with an update ACL or a policy
// table. With neither of those two the result is DNS_R_REFUSED, even for a client that may query.
[[nodiscard]] qel_result_t checkqueryacl(ns_client_t *client, dns_acl_t *queryacl, const dns_name_t *zonename,
                                         dns_acl_t *updateacl, dns_ssutable_t *ssutable);
// slave with a null acl gives DNS_R_NOTIMP without consulting any ACL. has_ssutable changes only
// the log level of a denial, not the result.
[[nodiscard]] qel_result_t checkupdateacl(ns_client_t *client, dns_acl_t *acl, const char *message,
                                          const dns_name_t *zonename, bool slave, bool has_ssutable);

// ---- reading and applying ----
void get_current_rr(dns_message_t *msg, dns_section_t section, dns_rdataclass_t zoneclass, dns_name_t **name,
                    dns_rdata_t *rdata, dns_rdatatype_t *covers, dns_ttl_t *ttl, dns_rdataclass_t *update_class);
// Takes over *tuple whatever the outcome: it is merged into diff on success and freed on failure,
// so the caller must not free it afterwards.
[[nodiscard]] qel_result_t do_one_tuple(dns_difftuple_t **tuple, dns_db_t *db, dns_dbversion_t *ver,
                                        dns_diff_t *diff);
// Moves the tuples out of updates one by one, in list order. After a failure those not yet reached
// are still in updates and remain the caller's to clear.
[[nodiscard]] qel_result_t do_diff(dns_diff_t *updates, dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff);
[[nodiscard]] qel_result_t update_one_rr(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff, dns_diffop_t op,
                                         const dns_name_t *name, dns_ttl_t ttl, const dns_rdata_t *rdata);

// ---- iteration and existence ----
struct rr_t {
  // The TTL belongs to the whole set and is copied into each record, so that an action can build a
  // change from rr_t alone. The rr_t lives on the walker's stack and must not be kept after the
  // action returns.
  dns_ttl_t ttl;
  dns_rdata_t rdata;
};
using rr_func = qel_result_t (*)(void *data, rr_t *rr);
using rrset_func = qel_result_t (*)(void *data, dns_rdataset_t *rrset);

// In this and the next two walkers a name that is not in the database counts as empty and gives
// success. An action stops the walk by returning something other than success, and that result
// reaches the caller.
[[nodiscard]] qel_result_t foreach_rrset(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name,
                                         rrset_func action, void *data);
[[nodiscard]] qel_result_t foreach_node_rr(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name,
                                           rr_func action, void *data);
// covers picks the signature set by the type it signs. With type ANY it is ignored and the records
// of all sets at the name are visited.
[[nodiscard]] qel_result_t foreach_rr(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name,
                                      dns_rdatatype_t type, dns_rdatatype_t covers, rr_func action, void *data);
// *exists is written only when the function returns success, here and in the next two queries;
// after a failure it holds whatever the caller left there.
[[nodiscard]] qel_result_t rrset_exists(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name,
                                        dns_rdatatype_t type, dns_rdatatype_t covers, bool *exists);
[[nodiscard]] qel_result_t name_exists(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name, bool *exists);
[[nodiscard]] qel_result_t cname_incompatible_rrset_exists(dns_db_t *db, dns_dbversion_t *ver,
                                                           const dns_name_t *name, bool *exists);
[[nodiscard]] qel_result_t rr_count(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name,
                                    dns_rdatatype_t type, dns_rdatatype_t covers, int *countp);
// Compares type and data but not the TTL. Unlike the queries above, a name without a node is
// returned as a failure and leaves *exists unset.
[[nodiscard]] qel_result_t rr_exists(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name,
                                     const dns_rdata_t *rdata, bool *exists);
// Answers whether the policy allows the signer to touch every type present at name. It is true for
// a name without data and false when the database walk fails.
bool ssu_checkall(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name, dns_ssutable_t *ssutable,
                  const dns_name_t *signer, const qel_netaddr_t *tcpaddr, const dst_key_t *key);

// ---- value-dependent prerequisites ----
[[nodiscard]] qel_result_t temp_append(dns_diff_t *diff, const dns_name_t *name, const dns_rdata_t *rdata);
// Sort callback for dns_diff_sort: both arguments point to tuple pointers, not to tuples. A list
// given to temp_check must already be in this order.
int temp_order(const void *av, const void *bv);
// On failure *name (a caller's fixed name) and *typep tell the owner and type
// that did not match.
[[nodiscard]] qel_result_t temp_check(qel_mem_t *mctx, dns_diff_t *temp, dns_db_t *db, dns_dbversion_t *ver,
                                      dns_fixedname_t *name, dns_rdatatype_t *typep);

// ---- record rules ----
bool replaces_p(const dns_rdata_t *update_rr, const dns_rdata_t *db_rr);
using rr_predicate = bool (*)(const dns_rdata_t *update_rr, const dns_rdata_t *db_rr);
bool true_p(const dns_rdata_t *update_rr, const dns_rdata_t *db_rr);
// Compares with dns_rdata_casecompare, so two records whose data differ only in a way that
// comparison ignores, such as letter case in an embedded name, count as equal.
bool rr_equal_p(const dns_rdata_t *update_rr, const dns_rdata_t *db_rr);
bool type_not_dnssec(const dns_rdata_t *update_rr, const dns_rdata_t *db_rr);
// Spares more than its name says: NSEC3PARAM, RRSIG and NSEC records are kept as well as SOA and
// NS.
bool type_not_soa_nor_ns_p(const dns_rdata_t *update_rr, const dns_rdata_t *db_rr);
// Deletes from the version the records of the set for which predicate(update_rr, record) holds,
// and collects each deletion in diff. update_rr is only handed to the predicate, so it matters
// only to one that reads it.
[[nodiscard]] qel_result_t delete_if(rr_predicate predicate, dns_db_t *db, dns_dbversion_t *ver,
                                     const dns_name_t *name, dns_rdatatype_t type, dns_rdatatype_t covers,
                                     const dns_rdata_t *update_rr, dns_diff_t *diff);

// The set preparation for one addition.
struct add_rr_prepare_ctx_t {
  dns_db_t *db;
  dns_dbversion_t *ver;
  dns_diff_t *diff;
  const dns_name_t *name;
  const dns_rdata_t *update_rr;
  dns_ttl_t update_rr_ttl;
  // Set when the database already holds the same record with the same TTL. The action never resets
  // it, so it must be false before the walk starts.
  bool ignore_add;
  // Both lists must be initialised before the walk, because the action takes their memory context
  // from them. They stay separate from diff since the action only plans changes and leaves the
  // version untouched.
  dns_diff_t del_diff;
  dns_diff_t add_diff;
};
[[nodiscard]] qel_result_t add_rr_prepare_action(void *data, rr_t *rr);

// ---- SOA serial ----
[[nodiscard]] qel_result_t check_soa_increment(dns_db_t *db, dns_dbversion_t *ver, const dns_rdata_t *update_rdata,
                                               bool *ok);
// method: the zone's setting, 0 increment or 1 unixtime.
[[nodiscard]] qel_result_t update_soa_serial(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff,
                                             qel_mem_t *mctx, unsigned int method);

// ---- DNSSEC upkeep ----
[[nodiscard]] qel_result_t check_dnssec(ns_client_t *client, dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *ver,
                                        dns_diff_t *diff);
[[nodiscard]] qel_result_t get_iterations(dns_db_t *db, dns_dbversion_t *ver, dns_rdatatype_t privatetype,
                                          unsigned int *iterationsp);
[[nodiscard]] qel_result_t check_mx(ns_client_t *client, dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *ver,
                                    dns_diff_t *diff);
[[nodiscard]] qel_result_t remove_orphaned_ds(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff);
[[nodiscard]] qel_result_t rollback_private(dns_db_t *db, dns_rdatatype_t privatetype, dns_dbversion_t *ver,
                                            dns_diff_t *diff);
[[nodiscard]] qel_result_t add_signing_records(dns_db_t *db, dns_rdatatype_t privatetype, dns_dbversion_t *ver,
                                               dns_diff_t *diff);
[[nodiscard]] qel_result_t add_nsec3param_records(ns_client_t *client, dns_zone_t *zone, dns_db_t *db,
                                                  dns_dbversion_t *ver, dns_diff_t *diff);
bool isdnssec(dns_db_t *db, dns_dbversion_t *ver, dns_rdatatype_t privatetype);
// A zone key: flags AND 0x8300 equal to 0x0100. Data too short to hold
// the flags are no key.
bool is_zone_key(const dns_rdata_t *dnskey);
// The deletion and addition of one identical datum: a TTL change only.
bool ttl_only_pair(const dns_difftuple_t *a, const dns_difftuple_t *b);

}  // namespace ns_update

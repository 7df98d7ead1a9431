// Dynamic update: intake and forwarding on the client's task, and the update
// transaction with its commit on the zone's task. One zone task runs one
// update at a time, so a transaction never meets another writer of its zone.

#include <tarnsrv/update.h>

#include "update_p.h"

#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>

#include <dns/journal.h>
#include <dns/nsec3.h>
#include <dns/rdataclass.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/zt.h>
#include <dst/dst.h>
#include <qel/error.h>
#include <qel/log.h>
#include <qel/task.h>
#include <qel/assertions.h>

namespace {

using namespace ns_update;

// Carries a DNS UPDATE request from intake to answer. ns_update_start checks the zone section and
// queues an event on the zone's task, either for a local transaction or for forwarding to the
// primary. The transaction class tests prerequisites, permission and the update records, applies
// them to a new database version, then signs, journals and commits it; an early return rolls that
// version back. The same event then travels back to the client's task, where the reply is sent.
// The event carries the zone and client references on the way, so each step must release exactly
// what it was handed.
const char msg_notauth[] = "not authoritative for update zone";
const char msg_forwarding[] = "forwarding update for zone '%s/%s'";
const char msg_noresponse[] = "could not create update response message: %s";
const char msg_fail[] = "update %s: %s (%s)";
const char msg_failname[] = "update %s: %s: %s (%s)";
const char msg_failnametype[] = "update %s: %s/%s: %s (%s)";
const char msg_tempentry[] = "temp entry creation failed: %s";
const char msg_frozen[] =
    "dynamic update temporarily disabled because the zone is frozen.  "
    "Use 'tarnctl thaw' to re-enable updates.";
const char msg_prereqok[] = "prerequisites are OK";
const char msg_prescanok[] = "update section prescan OK";
const char msg_badclass[] = "update RR has incorrect class %d";
const char msg_redundant[] = "redundant request";
const char msg_nscheck[] = "update rejected: post update name server sanity check failed";
const char msg_nodnskey[] = "update rejected: all DNSKEY records removed and 'dnssec-secure-to-insecure' not set";
const char msg_signfailed[] = "RRSIG/NSEC/NSEC3 update failed: %s";
const char msg_reloaded[] = "update rejected: zone reloaded during update";
const char msg_writejournal[] = "writing journal %s";
const char msg_journalerror[] = "error: %s: %s";
const char msg_committing[] = "committing update transaction";
const char msg_rollback[] = "rolling back";
const char msg_signwithkey[] = "dns_zone_signwithkey failed: %s";
const char msg_addnsec3chain[] = "dns_zone_addnsec3chain failed: %s";
const char msg_vdprereq[] = "'RRset exists (value dependent)' prerequisite not satisfied";

void update_action(qel_task_t *task, qel_event_t *event);
void updatedone_action(qel_task_t *task, qel_event_t *event);
void forward_action(qel_task_t *task, qel_event_t *event);
void forward_done(qel_task_t *task, qel_event_t *event);
void forward_fail(qel_task_t *task, qel_event_t *event);

ns_client_t *event_client(qel_event_t *event) { return static_cast<ns_client_t *>(event->ev_arg); }

// Texts are only made for lines that will be logged.
bool wouldlog(int level) { return ns_g_lctx != nullptr && qel_log_wouldlog(ns_g_lctx, level); }

// ---- answering ----

void respond(ns_client_t *client, qel_result_t result) {
  // The request message itself becomes the reply, so this must come after the last use of its
  // sections. If that fails there is nothing to send, and the client is ended with the error
  // instead.
  qel_result_t msg_result = dns_message_reply(client->message, true);
  if (msg_result != QEL_R_SUCCESS) {
    if (ns_g_lctx != nullptr)
      qel_log_write(ns_g_lctx, NS_LOGCATEGORY_UPDATE, NS_LOGMODULE_UPDATE, QEL_LOG_ERROR, msg_noresponse,
                    qel_result_totext(msg_result));
    ns_client_next(client, msg_result);
    return;
  }
  client->message->rcode = dns_result_torcode(result);
  ns_client_send(client);
}

// ---- intake ----

// The event for the zone's task; the zone reference passes to it.
qel_result_t send_event(ns_client_t *client, dns_zone_t *zone, qel_taskaction_t action) {
  qel_task_t *zonetask = nullptr;
  dns_zone_gettask(zone, &zonetask);
  if (zonetask == nullptr) return QEL_R_NOTFOUND;
  auto *event = reinterpret_cast<update_event_t *>(
      qel_event_allocate(client->mctx, client, DNS_EVENT_UPDATE, action, nullptr, sizeof(update_event_t)));
  if (event == nullptr) {
    // No action will run to release the task reference, so it is dropped here. The zone reference
    // stays with the caller on each failure return.
    qel_task_detach(&zonetask);
    return QEL_R_NOMEMORY;
  }
  event->zone = zone;
  event->result = QEL_R_SUCCESS;
  event->answer = nullptr;
  ns_client_t *evclient = nullptr;
  // The event needs its own client reference, because the client must outlive the work on the
  // zone's task. The completion action on the client's task detaches it.
  ns_client_attach(client, &evclient);
  // A client has at most one update in flight: the count goes from 0 to 1 here and back to 0 in
  // the completion action.
  INSIST(client->nupdates == 0);
  client->nupdates++;
  event->header.ev_arg = evclient;
  // The transaction or the forwarding releases the task reference.
  qel_event_t *ev = &event->header;
  // From here the event belongs to the zone's task, so neither it nor the zone may be touched
  // again by this caller.
  qel_task_send(zonetask, &ev);
  return QEL_R_SUCCESS;
}

qel_result_t send_update_event(ns_client_t *client, dns_zone_t *zone) {
  return send_event(client, zone, update_action);
}

qel_result_t send_forward_event(ns_client_t *client, dns_zone_t *zone) {
  // Forwarding may take long: another client takes over listening.
  if (!client->mortal && (client->attributes & NS_CLIENTATTR_TCP) == 0) {
    // Done before the event is queued, so that a failure can still be answered by the caller,
    // which keeps the zone reference.
    qel_result_t result = ns_client_replace(client);
    if (result != QEL_R_SUCCESS) return result;
  }
  if (wouldlog(QEL_LOG_INFO)) {
    char namebuf[DNS_NAME_FORMATSIZE], classbuf[DNS_RDATACLASS_FORMATSIZE];
    dns_name_format(dns_zone_getorigin(zone), namebuf, sizeof(namebuf));
    dns_rdataclass_format(dns_zone_getclass(zone), classbuf, sizeof(classbuf));
    ns_client_log(client, NS_LOGCATEGORY_UPDATE, NS_LOGMODULE_UPDATE, QEL_LOG_INFO, msg_forwarding, namebuf,
                  classbuf);
  }
  return send_event(client, zone, forward_action);
}

// Gives the event back to the client's task with the completion action.
void send_done(qel_event_t *event, qel_taskaction_t action) {
  // Read before the send, since the event is out of our hands afterwards.
  ns_client_t *client = event_client(event);
  // The event that brought the request is reused for the way back. The new type is what
  // updatedone_action insists on.
  event->ev_type = DNS_EVENT_UPDATEDONE;
  event->ev_action = action;
  qel_task_send(client->task, &event);
  INSIST(event == nullptr);
}

// Runs on the client's task, and undoes what send_event set up: the zone reference, the update
// count, the event and the client reference.
void updatedone_action(qel_task_t *task, qel_event_t *event) {
  auto *uev = reinterpret_cast<update_event_t *>(event);
  ns_client_t *client = event_client(event);
  INSIST(event->ev_type == DNS_EVENT_UPDATEDONE);
  INSIST(task == client->task);
  INSIST(client->nupdates > 0);
  // A request that failed through prereqfail has already raised the bad-prerequisite counter and
  // is counted here as failed too. The zone must still be attached, as the counters are raised
  // through it.
  if (uev->result == QEL_R_SUCCESS)
    inc_stats(uev->zone, ns_statscounter_updatedone);
  else if (uev->result == DNS_R_REFUSED)
    inc_stats(uev->zone, ns_statscounter_updaterej);
  else
    inc_stats(uev->zone, ns_statscounter_updatefail);
  if (uev->zone != nullptr) dns_zone_detach(&uev->zone);
  client->nupdates--;
  respond(client, uev->result);
  // The event holds the result that respond has just used, so it is freed after the answer. The
  // client goes last because this may be its final reference.
  qel_event_free(&event);
  ns_client_detach(&client);
}

// The zone reference was already released by forward_callback or forward_action, so none is
// dropped here. The client gets SERVFAIL whatever stopped the forwarding.
void forward_fail(qel_task_t *, qel_event_t *event) {
  ns_client_t *client = event_client(event);
  INSIST(client->nupdates > 0);
  client->nupdates--;
  respond(client, DNS_R_SERVFAIL);
  qel_event_free(&event);
  ns_client_detach(&client);
}

void forward_done(qel_task_t *, qel_event_t *event) {
  auto *uev = reinterpret_cast<update_event_t *>(event);
  ns_client_t *client = event_client(event);
  INSIST(client->nupdates > 0);
  client->nupdates--;
  // The primary's answer is relayed as it came and not rebuilt through respond. The event owns
  // that message, so it is destroyed once it has been handed to the client.
  ns_client_sendraw(client, uev->answer);
  dns_message_destroy(&uev->answer);
  qel_event_free(&event);
  ns_client_detach(&client);
}

void forward_callback(void *arg, qel_result_t result, dns_message_t *answer) {
  auto *uev = static_cast<update_event_t *>(arg);
  dns_zone_t *zone = uev->zone;
  qel_taskaction_t action;
  if (result != QEL_R_SUCCESS) {
    INSIST(answer == nullptr);
    action = forward_fail;
    inc_stats(zone, ns_statscounter_updatefwdfail);
  } else {
    // The event takes over the answer until forward_done has sent it.
    uev->answer = answer;
    action = forward_done;
    inc_stats(zone, ns_statscounter_updaterespfwd);
  }
  // Released after the counters are raised and before the event leaves, because the forwarding
  // completion actions do not look at the zone.
  dns_zone_detach(&uev->zone);
  send_done(&uev->header, action);
}

void forward_action(qel_task_t *task, qel_event_t *event) {
  auto *uev = reinterpret_cast<update_event_t *>(event);
  ns_client_t *client = event_client(event);
  // The callback may release the event's zone before this returns.
  dns_zone_t *zone = nullptr;
  dns_zone_attach(uev->zone, &zone);
  qel_result_t result = dns_zone_forwardupdate(zone, client->message, forward_callback, uev);
  // On failure the event is still ours, so this function must send it back itself. On success it
  // belongs to forward_callback, which may already have passed it on, so uev is not touched in
  // that branch.
  if (result != QEL_R_SUCCESS) {
    inc_stats(zone, ns_statscounter_updatefwdfail);
    dns_zone_detach(&uev->zone);
    send_done(event, forward_fail);
  } else {
    inc_stats(zone, ns_statscounter_updatereqfwd);
  }
  dns_zone_detach(&zone);
  // Ends the task reference that send_event obtained.
  qel_task_detach(&task);
}

void update_action(qel_task_t *task, qel_event_t *event) {
  auto *uev = reinterpret_cast<update_event_t *>(event);
  INSIST(event->ev_type == DNS_EVENT_UPDATE);
  // The whole transaction runs inside this one event, which is what keeps two updates of a zone
  // from interleaving. Its result is stored in the event because the answer has to be sent from
  // the client's task.
  uev->result = ns_update_apply(event_client(event), uev->zone);
  qel_task_detach(&task);
  send_done(event, updatedone_action);
}

// ---- the transaction ----

class transaction {
 public:
  // Both diffs are initialised here so that the destructor can clear them no matter how early
  // run() stops.
  transaction(ns_client_t *client, dns_zone_t *zone) : client_(client), zone_(zone) {
    dns_diff_init(client->mctx, &diff_);
    dns_diff_init(client->mctx, &temp_);
  }
  // A version still open here was not committed, since closing it in commit() clears ver_; it is
  // closed without committing, which is the rollback for each early return. The versions belong to
  // the database and so are closed before it is detached.
  ~transaction() {
    if (ver_ != nullptr) {
      update_log(client_, zone_, QEL_LOG_DEBUG(8), msg_rollback);
      dns_db_closeversion(db_, &ver_, false);
    }
    dns_diff_clear(&temp_);
    dns_diff_clear(&diff_);
    if (oldver_ != nullptr) dns_db_closeversion(db_, &oldver_, false);
    if (db_ != nullptr) dns_db_detach(&db_);
    if (ssutable_ != nullptr) dns_ssutable_detach(&ssutable_);
  }
  transaction(const transaction &) = delete;
  transaction &operator=(const transaction &) = delete;

  qel_result_t run();

 private:
  // Logs the failure and hands the same code back, so that a caller can log and return in one
  // statement.
  qel_result_t fail(qel_result_t result, const char *reason) {
    update_log(client_, zone_, QEL_LOG_INFO, msg_fail, failure_word(result), reason, qel_result_totext(result));
    return result;
  }
  qel_result_t failname(qel_result_t result, const dns_name_t *name, const char *reason) {
    if (wouldlog(QEL_LOG_INFO)) {
      char namebuf[DNS_NAME_FORMATSIZE];
      dns_name_format(name, namebuf, sizeof(namebuf));
      update_log(client_, zone_, QEL_LOG_INFO, msg_failname, failure_word(result), namebuf, reason,
                 qel_result_totext(result));
    }
    return result;
  }
  qel_result_t failnametype(qel_result_t result, const dns_name_t *name, dns_rdatatype_t type,
                            const char *reason) {
    if (wouldlog(QEL_LOG_INFO)) {
      char namebuf[DNS_NAME_FORMATSIZE], typebuf[DNS_RDATATYPE_FORMATSIZE];
      dns_name_format(name, namebuf, sizeof(namebuf));
      dns_rdatatype_format(type, typebuf, sizeof(typebuf));
      update_log(client_, zone_, QEL_LOG_INFO, msg_failnametype, failure_word(result), namebuf, typebuf, reason,
                 qel_result_totext(result));
    }
    return result;
  }
  qel_result_t prereqfail(qel_result_t result) {
    inc_stats(zone_, ns_statscounter_updatebadprereq);
    return result;
  }
  // An ignored update record is logged; nothing changes.
  void ignored(const char *text) { update_log(client_, zone_, QEL_LOG_INFO, "%s", text); }
  // "owner type" texts for the apply pass's lines.
  struct rrtext {
    char name[DNS_NAME_FORMATSIZE];
    char type[DNS_RDATATYPE_FORMATSIZE];
    // A temporary of this type lives until the end of the full expression, so its arrays can be
    // passed straight to a log call. Do not keep a pointer to them beyond that statement.
    rrtext(const dns_name_t *n, dns_rdatatype_t t) {
      dns_name_format(n, name, sizeof(name));
      dns_rdatatype_format(t, type, sizeof(type));
    }
  };

  // One record of an update section, its datum in the zone's class.
  struct update_rr {
    dns_name_t *name;
    dns_rdata_t rdata;
    dns_rdatatype_t covers;
    dns_ttl_t ttl;
    // The class as sent, which selects the operation. In the update section the zone's class adds
    // a record, ANY deletes an RRset or a whole name, and NONE deletes a single record.
    dns_rdataclass_t update_class;
  };
  update_rr current(dns_section_t section) {
    update_rr rr{nullptr, DNS_RDATA_INIT, 0, 0, 0};
    get_current_rr(request_, section, zoneclass_, &rr.name, &rr.rdata, &rr.covers, &rr.ttl, &rr.update_class);
    return rr;
  }

  qel_result_t prerequisites();
  qel_result_t permission();
  qel_result_t prescan();
  qel_result_t apply();
  qel_result_t add_rr(dns_name_t *name, dns_rdata_t *rdata, dns_rdatatype_t covers, dns_ttl_t ttl);
  qel_result_t commit();
  qel_result_t write_journal();
  void followups();

  ns_client_t *client_;
  dns_zone_t *zone_;
  dns_message_t *request_ = nullptr;
  dns_db_t *db_ = nullptr;
  // The zone as it was before this update, kept to see whether a DNSKEY set has vanished and to
  // work out what must be signed again.
  dns_dbversion_t *oldver_ = nullptr;
  // The version being written. Null before it is opened and again after the commit.
  dns_dbversion_t *ver_ = nullptr;
  // The record of changes made to ver_. The checks, the signing, the journal and the follow-up
  // work read it, so a change to ver_ that is missing here would be missing from the journal as
  // well.
  dns_diff_t diff_;
  // Records of the value-dependent prerequisites, collected until the section has been read.
  dns_diff_t temp_;
  const dns_name_t *zonename_ = nullptr;
  dns_rdataclass_t zoneclass_ = 0;
  dns_rdatatype_t privatetype_ = 0;
  // Null when the zone has no rule table; the update ACL then decides.
  dns_ssutable_t *ssutable_ = nullptr;
  unsigned int options_ = 0;
  // Set when the request itself supplied an accepted SOA, which keeps commit() from raising the
  // serial a second time.
  bool soa_serial_changed_ = false;
};

qel_result_t transaction::run() {
  request_ = client_->message;
  privatetype_ = (dns_rdatatype_t)dns_zone_getprivatetype(zone_);
  qel_result_t result = dns_zone_getdb(zone_, &db_);
  if (result != QEL_R_SUCCESS) return result;
  zonename_ = dns_db_origin(db_);
  zoneclass_ = dns_db_class(db_);
  dns_zone_getssutable(zone_, &ssutable_);
  options_ = dns_zone_getoptions(zone_);

  // Readers of the zone are refused before any prerequisite tells them
  // something about its data.
  result = checkqueryacl(client_, dns_zone_getqueryacl(zone_), zonename_, dns_zone_getupdateacl(zone_), ssutable_);
  if (result != QEL_R_SUCCESS) return result;

  // Opened before the new version, so it shows the zone without any of this request's changes.
  dns_db_currentversion(db_, &oldver_);
  result = dns_db_newversion(db_, &ver_);
  if (result != QEL_R_SUCCESS) return result;

  // The order matters. Prerequisites are tested ahead of permission, as RFC 2136 lays down, and
  // prescan sees the complete update section before apply changes the first record. If the third
  // record is out of zone, the first two have therefore not been applied.
  if ((result = prerequisites()) != QEL_R_SUCCESS) return result;
  if ((result = permission()) != QEL_R_SUCCESS) return result;
  if ((result = prescan()) != QEL_R_SUCCESS) return result;
  if ((result = apply()) != QEL_R_SUCCESS) return result;
  return commit();
}

qel_result_t transaction::prerequisites() {
  qel_result_t result;
  for (result = dns_message_firstname(request_, DNS_SECTION_PREREQUISITE); result == QEL_R_SUCCESS;
       result = dns_message_nextname(request_, DNS_SECTION_PREREQUISITE)) {
    auto [name, rdata, covers, ttl, update_class] = current(DNS_SECTION_PREREQUISITE);

    if (ttl != 0) return prereqfail(fail(DNS_R_FORMERR, "prerequisite TTL is not zero"));
    if (!dns_name_issubdomain(name, zonename_))
      return prereqfail(failname(DNS_R_NOTZONE, name, "prerequisite name is out of zone"));

    bool flag = false;
    // Class ANY asks that something exists: with type ANY that the name is in use, with another
    // type that this RRset is there, whatever its data. For example, ANY with type MX demands some
    // MX record at the name.
    if (update_class == dns_rdataclass_any) {
      if (rdata.length != 0) return prereqfail(fail(DNS_R_FORMERR, "class ANY prerequisite RDATA is not empty"));
      if (rdata.type == dns_rdatatype_any) {
        if ((result = name_exists(db_, ver_, name, &flag)) != QEL_R_SUCCESS) return result;
        if (!flag)
          return prereqfail(failname(DNS_R_NXDOMAIN, name, "'name in use' prerequisite not satisfied"));
      } else {
        if ((result = rrset_exists(db_, ver_, name, rdata.type, covers, &flag)) != QEL_R_SUCCESS) return result;
        if (!flag)
          return prereqfail(failnametype(DNS_R_NXRRSET, name, rdata.type,
                                         "'rrset exists (value independent)' prerequisite not satisfied"));
      }
    } else if (update_class == dns_rdataclass_none) {
      // Class NONE is the opposite test: the name, or the RRset of the given type, must be absent.
      if (rdata.length != 0) return prereqfail(fail(DNS_R_FORMERR, "class NONE prerequisite RDATA is not empty"));
      if (rdata.type == dns_rdatatype_any) {
        if ((result = name_exists(db_, ver_, name, &flag)) != QEL_R_SUCCESS) return result;
        if (flag)
          return prereqfail(failname(DNS_R_YXDOMAIN, name, "'name not in use' prerequisite not satisfied"));
      } else {
        if ((result = rrset_exists(db_, ver_, name, rdata.type, covers, &flag)) != QEL_R_SUCCESS) return result;
        if (flag)
          return prereqfail(failnametype(DNS_R_YXRRSET, name, rdata.type,
                                         "'rrset does not exist' prerequisite not satisfied"));
      }
    } else if (update_class == zoneclass_) {
      // A prerequisite in the zone's class names exact data. It cannot be judged one record at a
      // time, because the comparison is with a whole RRset, so the records are gathered here and
      // compared after the loop.
      result = temp_append(&temp_, name, &rdata);
      if (result != QEL_R_SUCCESS) {
        UNEXPECTED_ERROR(__FILE__, __LINE__, msg_tempentry, dns_result_totext(result));
        return QEL_R_UNEXPECTED;
      }
    } else {
      return prereqfail(fail(DNS_R_FORMERR, "malformed prerequisite"));
    }
  }
  // Running out of names is the normal end of the walk; another code is a real error and must not
  // pass for satisfied prerequisites.
  if (result != QEL_R_NOMORE) return result;

  if (temp_.tuples.head != nullptr) {
    // The sort brings the records into the order temp_check works with. It has to come first,
    // since a request may list the records of one RRset in any order.
    result = dns_diff_sort(&temp_, temp_order);
    if (result != QEL_R_SUCCESS) return fail(result, msg_vdprereq);
    dns_fixedname_t failname_fixed;
    dns_rdatatype_t type = 0;
    result = temp_check(client_->mctx, &temp_, db_, ver_, &failname_fixed, &type);
    if (result != QEL_R_SUCCESS) return failnametype(result, dns_fixedname_name(&failname_fixed), type, msg_vdprereq);
  }
  update_log(client_, zone_, QEL_LOG_DEBUG(8), msg_prereqok);
  return QEL_R_SUCCESS;
}

qel_result_t transaction::permission() {
  qel_result_t result = QEL_R_SUCCESS;
  // Without a rule table the update ACL decides once for the whole request. With one, signed
  // requests pass this point and are judged record by record in prescan.
  if (ssutable_ == nullptr) {
    result = checkupdateacl(client_, dns_zone_getupdateacl(zone_), "update", zonename_, false, false);
  } else if (client_->signer == nullptr && (client_->attributes & NS_CLIENTATTR_TCP) == 0) {
    // Unsigned requests over TCP go on for the rules that look at the
    // client's address.
    result = checkupdateacl(client_, nullptr, "update", zonename_, false, true);
  }
  if (result != QEL_R_SUCCESS) return result;
  // Tested after the access check, so the frozen message is logged just for requesters who would
  // otherwise have been admitted.
  if (dns_zone_getupdatedisabled(zone_)) return fail(DNS_R_REFUSED, msg_frozen);
  return QEL_R_SUCCESS;
}

qel_result_t transaction::prescan() {
  qel_netaddr_t netaddr;
  // Stays null for UDP, where the source address is easily forged; the rules get an address to
  // match only when the request came over TCP.
  const qel_netaddr_t *tcpaddr = nullptr;
  if ((client_->attributes & NS_CLIENTATTR_TCP) != 0) {
    qel_netaddr_fromsockaddr(&netaddr, &client_->peeraddr);
    tcpaddr = &netaddr;
  }
  const dst_key_t *tsigkey = request_->tsigkey != nullptr ? request_->tsigkey->key : nullptr;

  qel_result_t result;
  for (result = dns_message_firstname(request_, DNS_SECTION_UPDATE); result == QEL_R_SUCCESS;
       result = dns_message_nextname(request_, DNS_SECTION_UPDATE)) {
    auto [name, rdata, covers, ttl, update_class] = current(DNS_SECTION_UPDATE);

    if (!dns_name_issubdomain(name, zonename_)) return fail(DNS_R_NOTZONE, "update RR is outside zone");
    if (update_class == zoneclass_) {
      // A record to be added must be real data, so query-only types such as ANY are malformed
      // here.
      if (dns_rdatatype_ismeta(rdata.type)) return fail(DNS_R_FORMERR, "meta-RR in update");
      if (dns_zone_checknames(zone_, name, &rdata) != QEL_R_SUCCESS) return DNS_R_REFUSED;
    } else if (update_class == dns_rdataclass_any) {
      // Deleting by class ANY names a type and no data, so TTL and RDATA must be empty. Type ANY
      // is the one meta type let through, and it stands for the whole name.
      if (ttl != 0 || rdata.length != 0 || (dns_rdatatype_ismeta(rdata.type) && rdata.type != dns_rdatatype_any))
        return fail(DNS_R_FORMERR, "meta-RR in update");
    } else if (update_class == dns_rdataclass_none) {
      // Deleting a single record carries its RDATA, so a length is accepted here. Type ANY is
      // refused, as it identifies no single record.
      if (ttl != 0 || dns_rdatatype_ismeta(rdata.type)) return fail(DNS_R_FORMERR, "meta-RR in update");
    } else {
      update_log(client_, zone_, QEL_LOG_WARNING, msg_badclass, (int)update_class);
      return DNS_R_FORMERR;
    }

    // The NSEC and NSEC3 chains are maintained by the server when it signs, so a client may not
    // edit them directly.
    if (rdata.type == dns_rdatatype_nsec3)
      return fail(DNS_R_REFUSED, "explicit NSEC3 updates are not allowed in secure zones");
    if (rdata.type == dns_rdatatype_nsec)
      return fail(DNS_R_REFUSED, "explicit NSEC updates are not allowed in secure zones");
    if (rdata.type == dns_rdatatype_rrsig && !dns_name_equal(name, zonename_))
      return fail(DNS_R_REFUSED,
                  "explicit RRSIG updates are currently not supported in secure zones except at the apex");

    if (ssutable_ != nullptr) {
      // Deleting type ANY touches several types at once, so ssu_checkall gets the database and
      // version to look at what the name holds. Other records are checked for their own type.
      bool ok = rdata.type != dns_rdatatype_any
                    ? dns_ssutable_checkrules(ssutable_, client_->signer, name, tcpaddr, rdata.type, tsigkey)
                    : ssu_checkall(db_, ver_, name, ssutable_, client_->signer, tcpaddr, tsigkey);
      if (!ok) return fail(DNS_R_REFUSED, "rejected by secure update");
    }
  }
  if (result != QEL_R_NOMORE) return result;
  update_log(client_, zone_, QEL_LOG_DEBUG(8), msg_prescanok);
  return QEL_R_SUCCESS;
}

// One addition, or none when the record is ignored.
qel_result_t transaction::add_rr(dns_name_t *name, dns_rdata_t *rdata, dns_rdatatype_t covers, dns_ttl_t ttl) {
  // Returning success without a change is how a record is ignored: the remaining records of the
  // request still go on. Error codes, in contrast, abandon the transaction.
  dns_rdatatype_t type = rdata->type;
  qel_result_t result;
  bool flag = false;
  if (type == dns_rdatatype_md || type == dns_rdatatype_mf) {
    update_log(client_, zone_, QEL_LOG_INFO, "attempt to add %s ignored", rrtext(name, type).type);
    return QEL_R_SUCCESS;
  }
  if ((type == dns_rdatatype_ns || type == dns_rdatatype_dname) && dns_name_iswildcard(name)) {
    update_log(client_, zone_, QEL_LOG_INFO, "attempt to add wildcard %s record ignored", rrtext(name, type).type);
    return QEL_R_SUCCESS;
  }
  if (type == dns_rdatatype_cname) {
    // A CNAME may not share its name with other data. This branch guards the adding of a CNAME and
    // the next one the adding of other types beside an existing CNAME. Both look at ver_, so
    // records added earlier in the same request count.
    if ((result = cname_incompatible_rrset_exists(db_, ver_, name, &flag)) != QEL_R_SUCCESS) return result;
    if (flag) {
      ignored("attempt to add CNAME alongside non-CNAME ignored");
      return QEL_R_SUCCESS;
    }
  } else if (!dns_rdatatype_isdnssec(type)) {
    // DNSSEC types skip this test because they may stand beside a CNAME.
    if ((result = rrset_exists(db_, ver_, name, dns_rdatatype_cname, 0, &flag)) != QEL_R_SUCCESS) return result;
    if (flag) {
      ignored("attempt to add non-CNAME alongside CNAME ignored");
      return QEL_R_SUCCESS;
    }
  }
  if (type == dns_rdatatype_soa) {
    if ((result = rrset_exists(db_, ver_, name, dns_rdatatype_soa, 0, &flag)) != QEL_R_SUCCESS) return result;
    // An SOA can replace one that exists at this name but not create one. Since a zone has its SOA
    // at the apex, an SOA for any other name ends here.
    if (!flag) {
      ignored("attempt to create 2nd SOA ignored");
      return QEL_R_SUCCESS;
    }
    bool ok = false;
    if ((result = check_soa_increment(db_, ver_, rdata, &ok)) != QEL_R_SUCCESS) return result;
    if (!ok) {
      ignored("SOA update failed to increment serial, ignoring it");
      return QEL_R_SUCCESS;
    }
    // Set only after the new serial has been accepted; commit() then leaves the serial alone.
    soa_serial_changed_ = true;
  }
  // Records of this type hold the server's own signing state, which followups() acts on, so
  // clients may not write them.
  if (type == privatetype_) {
    update_log(client_, zone_, QEL_LOG_INFO, "attempt to add a private type (%u) record rejected internal use only",
               (unsigned int)privatetype_);
    return QEL_R_SUCCESS;
  }
  // The flags are the second byte of NSEC3PARAM data, hence index 1 and the length test ahead of
  // it. A flag other than opt-out makes the record ignored.
  if (type == dns_rdatatype_nsec3param && (rdata->length < 2 || (rdata->data[1] & ~DNS_NSEC3FLAG_OPTOUT) != 0)) {
    ignored("attempt to add NSEC3PARAM record with non OPTOUT flag");
    return QEL_R_SUCCESS;
  }
  // A warning only; the record is still added.
  if ((options_ & DNS_ZONEOPT_CHECKWILDCARD) != 0 && dns_name_internalwildcard(name))
    update_log(client_, zone_, QEL_LOG_INFO, "warning: ownername '%s' contains a non-terminal wildcard",
               rrtext(name, type).name);
  if (wouldlog(QEL_LOG_INFO)) {
    rrtext t(name, type);
    update_log(client_, zone_, QEL_LOG_INFO, "adding an RR at '%s' %s", t.name, t.type);
  }

  add_rr_prepare_ctx_t ctx;
  ctx.db = db_;
  ctx.ver = ver_;
  ctx.diff = &diff_;
  ctx.name = name;
  ctx.update_rr = rdata;
  ctx.update_rr_ttl = ttl;
  ctx.ignore_add = false;
  dns_diff_init(client_->mctx, &ctx.del_diff);
  dns_diff_init(client_->mctx, &ctx.add_diff);
  // The walk over the existing RRset only collects what has to change in the two local diffs. They
  // are applied once it has ended, so the set is not altered while it is being read.
  result = foreach_rr(db_, ver_, name, type, covers, add_rr_prepare_action, &ctx);
  if (result == QEL_R_SUCCESS && !ctx.ignore_add) {
    // Deletions go first, then the replacements, then the requested record. Each step also enters
    // its changes in diff_.
    result = do_diff(&ctx.del_diff, db_, ver_, &diff_);
    if (result == QEL_R_SUCCESS) result = do_diff(&ctx.add_diff, db_, ver_, &diff_);
    if (result == QEL_R_SUCCESS) result = update_one_rr(db_, ver_, &diff_, DNS_DIFFOP_ADD, name, ttl, rdata);
  }
  // Reached on success, on failure and when the addition is ignored, so the local diffs are
  // released on each path.
  dns_diff_clear(&ctx.del_diff);
  dns_diff_clear(&ctx.add_diff);
  return result;
}

qel_result_t transaction::apply() {
  qel_result_t result;
  for (result = dns_message_firstname(request_, DNS_SECTION_UPDATE); result == QEL_R_SUCCESS;
       result = dns_message_nextname(request_, DNS_SECTION_UPDATE)) {
    auto [name, rdata, covers, ttl, update_class] = current(DNS_SECTION_UPDATE);
    bool apex = dns_name_equal(name, zonename_);
    // Kept apart from result, which holds the state of the walk over names and is tested after the
    // loop.
    qel_result_t r = QEL_R_SUCCESS;

    if (update_class == zoneclass_) {
      r = add_rr(name, &rdata, covers, ttl);
    } else if (update_class == dns_rdataclass_any) {
      if (rdata.type == dns_rdatatype_any) {
        if (wouldlog(QEL_LOG_INFO))
          update_log(client_, zone_, QEL_LOG_INFO, "delete all rrsets from name '%s'", rrtext(name, 0).name);
        // The apex must keep its SOA and NS records even when the whole name is deleted, so a
        // different predicate chooses what goes there.
        r = delete_if(apex ? type_not_soa_nor_ns_p : type_not_dnssec, db_, ver_, name, dns_rdatatype_any, 0,
                      nullptr, &diff_);
      } else if (apex && (rdata.type == dns_rdatatype_soa || rdata.type == dns_rdatatype_ns)) {
        ignored("attempt to delete all SOA or NS records ignored");
      } else {
        if (wouldlog(QEL_LOG_INFO)) {
          rrtext t(name, rdata.type);
          update_log(client_, zone_, QEL_LOG_INFO, "deleting rrset at '%s' %s", t.name, t.type);
        }
        r = delete_if(true_p, db_, ver_, name, rdata.type, covers, nullptr, &diff_);
      }
    } else if (update_class == dns_rdataclass_none) {
      int count = 0;
      if (apex && rdata.type == dns_rdatatype_soa) {
        ignored("attempt to delete SOA ignored");
        // Leaves just this record out; the walk moves on to the next one.
        continue;
      }
      if (apex && rdata.type == dns_rdatatype_ns) {
        // Counted in ver_, so earlier deletions in this request are seen. With two apex NS
        // records, removing the first finds a count of 2 and proceeds; a second removal then finds
        // 1 and is ignored.
        if ((r = rr_count(db_, ver_, name, dns_rdatatype_ns, 0, &count)) != QEL_R_SUCCESS) return r;
        if (count == 1) {
          ignored("attempt to delete last NS ignored");
          continue;
        }
      }
      if (wouldlog(QEL_LOG_INFO)) {
        rrtext t(name, rdata.type);
        update_log(client_, zone_, QEL_LOG_INFO, "deleting an RR at %s %s", t.name, t.type);
      }
      // The request's RDATA goes along as the value to compare with, so other records of the same
      // RRset stay.
      r = delete_if(rr_equal_p, db_, ver_, name, rdata.type, covers, &rdata, &diff_);
    }
    if (r != QEL_R_SUCCESS) return r;
  }
  if (result != QEL_R_NOMORE) return result;
  return QEL_R_SUCCESS;
}

qel_result_t transaction::write_journal() {
  const char *journalfile = dns_zone_getjournal(zone_);
  // A zone without a journal file has nothing to write, and the commit goes ahead.
  if (journalfile == nullptr) return QEL_R_SUCCESS;
  update_log(client_, zone_, QEL_LOG_DEBUG(8), msg_writejournal, journalfile);
  dns_journal_t *journal = nullptr;
  qel_result_t result = dns_journal_open(client_->mctx, journalfile, DNS_JOURNAL_CREATE, &journal);
  if (result != QEL_R_SUCCESS) {
    update_log(client_, zone_, QEL_LOG_INFO, msg_journalerror, "journal open failed", qel_result_totext(result));
    return result;
  }
  result = dns_journal_write_transaction(journal, &diff_);
  // The journal is closed before the result is looked at, so that a failed write does not leave it
  // open.
  dns_journal_destroy(&journal);
  if (result != QEL_R_SUCCESS)
    update_log(client_, zone_, QEL_LOG_INFO, msg_journalerror, "journal write failed", qel_result_totext(result));
  return result;
}

qel_result_t transaction::commit() {
  // The request changed nothing, for instance because its records were ignored. Closing the
  // version as committed clears ver_, so no rollback is logged, and the serial, the journal and
  // the secondaries are left alone.
  if (diff_.tuples.head == nullptr) {
    update_log(client_, zone_, QEL_LOG_DEBUG(8), msg_redundant);
    dns_db_closeversion(db_, &ver_, true);
    return QEL_R_SUCCESS;
  }
  qel_result_t result = check_dnssec(client_, zone_, db_, ver_, &diff_);
  if (result != QEL_R_SUCCESS) return result;

  unsigned int errors = 0;
  if ((result = dns_zone_nscheck(zone_, db_, ver_, &errors)) != QEL_R_SUCCESS) return result;
  // The result tells whether the check could run, errors what it found; both have to be good.
  if (errors != 0) {
    update_log(client_, zone_, QEL_LOG_INFO, msg_nscheck);
    return DNS_R_REFUSED;
  }

  // Comes before the signing below, so that the new SOA signature covers the raised serial. A
  // request that brought its own accepted SOA keeps that serial.
  if (!soa_serial_changed_) {
    result = update_soa_serial(db_, ver_, &diff_, client_->mctx, dns_zone_getserialupdatemethod(zone_));
    if (result != QEL_R_SUCCESS) return result;
  }
  if ((result = check_mx(client_, zone_, db_, ver_, &diff_)) != QEL_R_SUCCESS) return result;
  // This adds deletions to diff_ and so must also run before signing and journalling.
  if ((result = remove_orphaned_ds(db_, ver_, &diff_)) != QEL_R_SUCCESS) return result;

  bool has_dnskey = false, had_dnskey = false;
  // The two lookups differ only in the version: ver_ tells whether the zone has keys after the
  // update, oldver_ whether it had them before.
  if ((result = rrset_exists(db_, ver_, zonename_, dns_rdatatype_dnskey, 0, &has_dnskey)) != QEL_R_SUCCESS)
    return result;
  if ((result = rrset_exists(db_, oldver_, zonename_, dns_rdatatype_dnskey, 0, &had_dnskey)) != QEL_R_SUCCESS)
    return result;
  // Removing the last DNSKEY would turn a signed zone into an unsigned one, which is refused
  // unless the zone's options permit it.
  if ((options_ & DNS_ZONEOPT_SECURETOINSECURE) == 0 && had_dnskey && !has_dnskey) {
    update_log(client_, zone_, QEL_LOG_INFO, msg_nodnskey);
    return DNS_R_REFUSED;
  }
  if ((result = rollback_private(db_, privatetype_, ver_, &diff_)) != QEL_R_SUCCESS) return result;
  if ((result = add_signing_records(db_, privatetype_, ver_, &diff_)) != QEL_R_SUCCESS) return result;
  if ((result = add_nsec3param_records(client_, zone_, db_, ver_, &diff_)) != QEL_R_SUCCESS) return result;

  // Reached only when the option permits going insecure: the NSEC3 chains are removed, and no new
  // signatures are made.
  if (had_dnskey && !has_dnskey) {
    if ((result = dns_nsec3param_deletechains(db_, ver_, zone_, true, &diff_)) != QEL_R_SUCCESS) return result;
  } else if (has_dnskey && isdnssec(db_, ver_, privatetype_)) {
    dns_update_log_t log = {update_log_cb, client_};
    // Takes both versions and diff_ to find what needs new signatures. The signature changes join
    // diff_, so the journal holds them together with the data they cover.
    result = dns_update_signatures(&log, zone_, db_, oldver_, ver_, &diff_, dns_zone_getsigvalidityinterval(zone_));
    if (result != QEL_R_SUCCESS) {
      update_log(client_, zone_, QEL_LOG_ERROR, msg_signfailed, qel_result_totext(result));
      return result;
    }
  }

  // A reload may have replaced the database: never commit into one the
  // zone no longer serves.
  dns_db_t *current = nullptr;
  // Comparing pointers is enough: db_ is still attached, so a newer database cannot have taken
  // over its address.
  bool same = dns_zone_getdb(zone_, &current) == QEL_R_SUCCESS && current == db_;
  if (current != nullptr) dns_db_detach(&current);
  if (!same) {
    update_log(client_, zone_, QEL_LOG_INFO, msg_reloaded);
    return DNS_R_SERVFAIL;
  }

  // Journal first: a committed change is always in the journal.
  if ((result = write_journal()) != QEL_R_SUCCESS) return result;

  update_log(client_, zone_, QEL_LOG_DEBUG(8), msg_committing);
  // The point of no return: ver_ becomes null here, and the destructor has nothing left to roll
  // back. That is why later failures are logged and not returned.
  dns_db_closeversion(db_, &ver_, true);
  dns_zone_markdirty(zone_);
  dns_zone_notify(zone_);
  followups();
  return QEL_R_SUCCESS;
}

// Signing with added or deleted keys and new NSEC3 chains; their failures
// are only logged.
void transaction::followups() {
  for (dns_difftuple_t *t = diff_.tuples.head; t != nullptr; t = t->link.next) {
    if (t->rdata.type != dns_rdatatype_dnskey || !is_zone_key(&t->rdata)) continue;
    // A TTL change keeps the key's signatures.
    bool ttl_only = false;
    // A changed TTL shows up as a deletion and an addition of the same key, so each key change is
    // compared with the whole diff to find its partner.
    for (dns_difftuple_t *o = diff_.tuples.head; o != nullptr && !ttl_only; o = o->link.next)
      ttl_only = ttl_only_pair(t, o);
    if (ttl_only) continue;
    // DNSKEY data starts with two flag bytes and one protocol byte, which puts the algorithm at
    // index 3. The key tag below is computed over the complete data.
    unsigned int alg = t->rdata.data[3];
    qel_region_t r = {t->rdata.data, t->rdata.length};
    dns_keytag_t keyid = dst_region_computeid(&r, alg);
    // The last argument is true for a removed key, so that its signatures are taken out instead of
    // created.
    qel_result_t result = dns_zone_signwithkey(zone_, (dns_secalg_t)alg, keyid, t->op == DNS_DIFFOP_DEL);
    if (result != QEL_R_SUCCESS) update_log(client_, zone_, QEL_LOG_ERROR, msg_signwithkey, dns_result_totext(result));
  }
  for (dns_difftuple_t *t = diff_.tuples.head; t != nullptr; t = t->link.next) {
    // Only additions start work; the removal of a private record asks for no new chain.
    if (t->rdata.type != privatetype_ || t->op != DNS_DIFFOP_ADD) continue;
    unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE];
    dns_rdata_t rdata = DNS_RDATA_INIT;
    // Private records that do not describe an NSEC3 chain are skipped here. In the decoded
    // parameters index 1 is the flag byte, and zero there means no chain change is requested.
    if (!dns_nsec3param_fromprivate(&t->rdata, &rdata, buf, sizeof(buf))) continue;
    if (rdata.length < 2 || rdata.data[1] == 0) continue;
    qel_result_t result = dns_zone_addnsec3chain(zone_, &rdata);
    if (result != QEL_R_SUCCESS)
      update_log(client_, zone_, QEL_LOG_ERROR, msg_addnsec3chain, dns_result_totext(result));
  }
}

}  // namespace

// run() returns its result before the destructor of txn rolls back or releases, so the caller gets
// the code with the versions already closed.
qel_result_t ns_update_apply(ns_client_t *client, dns_zone_t *zone) {
  transaction txn(client, zone);
  return txn.run();
}

void ns_update_start(ns_client_t *client, qel_result_t sigresult) {
  // Each path ends in one of two ways: the event has been queued and the function returns without
  // answering, or control falls to the end, where the error is answered and the zone released.
  dns_message_t *request = client->message;
  dns_zone_t *zone = nullptr;
  qel_result_t result;

  // The zone section: one name with one SOA question.
  if (dns_message_firstname(request, DNS_SECTION_ZONE) != QEL_R_SUCCESS) {
    result = DNS_R_FORMERR;
  } else {
    dns_name_t *zonename = nullptr;
    dns_message_currentname(request, DNS_SECTION_ZONE, &zonename);
    dns_rdataset_t *zone_rdataset = zonename->list.head;
    if (zone_rdataset == nullptr || zone_rdataset->type != dns_rdatatype_soa ||
        zone_rdataset->link.next != nullptr || dns_message_nextname(request, DNS_SECTION_ZONE) != QEL_R_NOMORE) {
      result = DNS_R_FORMERR;
    } else if (dns_zt_find(dns_view_zonetable(client->view), zonename, 0, nullptr, &zone) != QEL_R_SUCCESS) {
      // An enclosing zone is no match.
      result = DNS_R_NOTAUTH;
    } else {
      // The unsigned zone of an inline-signing pair takes the update.
      dns_zone_t *raw = nullptr;
      // When there is a raw zone its reference replaces the one from the lookup, so a single
      // detach at the end is still right.
      dns_zone_getraw(zone, &raw);
      if (raw != nullptr) {
        dns_zone_detach(&zone);
        zone = raw;
      }
      switch (dns_zone_gettype(zone)) {
        case dns_zone_master:
        case dns_zone_dlz:
          // The signature result counts only for a zone updated here. A request for a secondary
          // zone is forwarded whatever its signature result, subject to the forwarding ACL.
          result = sigresult;
          if (result == QEL_R_SUCCESS) result = send_update_event(client, zone);
          // The event now owns the zone reference, so the detach at the end must be skipped.
          if (result == QEL_R_SUCCESS) return;
          break;
        case dns_zone_slave:
          result = checkupdateacl(client, dns_zone_getforwardacl(zone), "update forwarding",
                                  dns_zone_getorigin(zone), true, false);
          if (result == QEL_R_SUCCESS) result = send_forward_event(client, zone);
          if (result == QEL_R_SUCCESS) return;
          break;
        default:
          result = DNS_R_NOTAUTH;
          update_log(client, zone, QEL_LOG_INFO, msg_fail, failure_word(result), msg_notauth,
                     qel_result_totext(result));
          break;
      }
    }
  }
  // Counts refusals made before anything was queued; updatedone_action counts those from the
  // transaction.
  if (zone != nullptr && result == DNS_R_REFUSED) inc_stats(zone, ns_statscounter_updaterej);
  respond(client, result);
  if (zone != nullptr) dns_zone_detach(&zone);
}

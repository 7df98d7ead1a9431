// zonepatch's exchange: the loop that reads one update and sends it, the
// discovery of the zone and its primary by SOA queries, and the update's
// answer.
#include <dns/fixedname.h>
#include <dns/masterdump.h>
#include <dns/opcode.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <qel/app.h>
#include <qel/buffer.h>

#include <cstring>

#include "zonepatch.h"

// What travels with an SOA discovery request.
struct soarequest_t {
  // The record only carries the query. recvsoa frees the record, and either destroys the message
  // or puts it into the next request with a new record.
  dns_message_t *msg;
  // Points at userserver or at an entry of servers, so freeing the record leaves the address
  // itself in place.
  qel_sockaddr_t *addr;
};

// setup_system allocates this array with one entry more than the resolver configuration lists, and
// doshutdown gives it back. Only the first ns_total entries are filled in.
qel_sockaddr_t *servers = nullptr;
unsigned int ns_total = 0;
// Index in servers of the default server being asked. start_update sets it to 0 when a discovery
// begins and recvsoa raises it after a failed exchange, so the climb to a parent name stays with
// the server that last answered.
static unsigned int ns_inuse = 0;
bool shuttingdown = false;
// Requests in flight. sendrequest and send_update add one; recvsoa and update_completed take one
// off. The teardown waits for 0, so a new kind of request has to keep the same count, or objects
// are freed too early or the program does not end.
unsigned int requests = 0;
qel_task_t *global_task = nullptr;
// The one event that drives the input loop. getinput keeps the first it receives, done_update
// sends it again, and cleanup frees it, so getinput must leave it allocated.
qel_event_t *global_event = nullptr;
dns_requestmgr_t *requestmgr = nullptr;
// This and the next two values apply to update requests and are replaced by -t, -u and -r.
// Discovery has its own figures in sendrequest.
unsigned int timeout = 300;
unsigned int udp_timeout = 3;
unsigned int udp_retries = 3;
bool usevc = false;
// Points at userzone or at the copy in fzonename, and not into a reply, because recvsoa destroys
// the reply before the update completes.
static dns_name_t *zonename = nullptr;
static dns_fixedname_t fzonename;
static qel_sockaddr_t *serveraddr = nullptr;
// Static storage keeps the primary's address valid after recvsoa returns, while the update is
// still under way.
static qel_sockaddr_t tempaddr;

static void recvsoa(qel_task_t *task, qel_event_t *event);
static void update_completed(qel_task_t *task, qel_event_t *event);

// Prepares updatemsg for another round. The first call creates the message and later calls reset
// it; the opcode is set after either step, so both paths end with an update message.
static void reset_system() {
  ddebug("reset_system()");
  if (updatemsg != nullptr) {
    dns_message_reset(updatemsg, DNS_MESSAGE_INTENTRENDER);
  } else {
    qel_result_t result = dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &updatemsg);
    check_result(result, "dns_message_create");
  }
  updatemsg->opcode = dns_opcode_update;
}

// Ends a round by queueing getinput instead of calling it, so rounds do not nest on the stack. The
// call gets the address of a local copy, so global_event still points at the event in the next
// round.
static void done_update() {
  ddebug("done_update()");
  qel_event_t *event = global_event;
  qel_task_send(global_task, &event);
}

// Discovery is signed only when the user named the server.
static dns_tsigkey_t *discovery_key() { return userserver != nullptr ? tsigkey : nullptr; }

// Sends one discovery query and returns without waiting. The reply reaches recvsoa with reqinfo as
// its argument, and from then on recvsoa decides when msg is destroyed; the caller must not do it.
static void sendrequest(qel_sockaddr_t *srcaddr, qel_sockaddr_t *destaddr, dns_message_t *msg, dns_tsigkey_t *key) {
  auto *reqinfo = static_cast<soarequest_t *>(qel_mem_get(mctx, sizeof(soarequest_t)));
  if (reqinfo == nullptr) fatal("out of memory");
  reqinfo->msg = msg;
  reqinfo->addr = destaddr;
  dns_request_t *request = nullptr;
  // The 0 means no request options, so -v has no effect on discovery. 100, 5 and 3 stand where
  // send_update passes timeout, udp_timeout and udp_retries.
  qel_result_t result = dns_request_createvia3(requestmgr, msg, srcaddr, destaddr, 0, key, 100, 5, 3, global_task,
                                               recvsoa, reqinfo, &request);
  check_result(result, "dns_request_createvia");
  requests++;
}

// Sets the zone of the collected update and hands it to the request manager; update_completed gets
// the outcome. The zone and server come either straight from the user or from what recvsoa found.
static void send_update(dns_name_t *zone, qel_sockaddr_t *master, qel_sockaddr_t *srcaddr) {
  ddebug("send_update()");
  setzone(zone);
  unsigned int options = DNS_REQUESTOPT_TCPRETRY;
  if (usevc) options |= DNS_REQUESTOPT_TCP;
  // A TSIG key wins over a SIG(0) key. It is passed as an argument of the request below, while the
  // SIG(0) key has to be set on the message beforehand.
  if (tsigkey == nullptr && sig0key != nullptr) {
    qel_result_t result = dns_message_setsig0key(updatemsg, sig0key);
    check_result(result, "dns_message_setsig0key");
  }
  if (debugging) {
    char addrbuf[64];
    qel_sockaddr_format(master, addrbuf, 63);
    std::fprintf(stderr, "Sending update to %s\n", addrbuf);
  }
  if (updatemsg->tsigname != nullptr) updatemsg->tsigname->attributes |= DNS_NAMEATTR_NOCOMPRESS;
  dns_request_t *request = nullptr;
  qel_result_t result =
      dns_request_createvia3(requestmgr, updatemsg, srcaddr, master, options, tsigkey, timeout, udp_timeout,
                             udp_retries, global_task, update_completed, nullptr, &request);
  check_result(result, "dns_request_createvia3");
  if (debugging) show_message(stdout, updatemsg, "Outgoing update query:");
  requests++;
}

// Chooses the route for the collected update. With zone and server both given it goes out
// directly; otherwise an SOA query goes first and updatemsg waits until recvsoa knows the target.
static void start_update() {
  ddebug("start_update()");
  // update_completed leaves its answer in place when a round ends. It is dropped here, before the
  // next round stores a new message in the same pointer.
  if (answer != nullptr) dns_message_destroy(&answer);
  if (userzone != nullptr && userserver != nullptr) {
    send_update(userzone, userserver, localaddr);
    setzoneclass(dns_rdataclass_none);
    return;
  }

  dns_message_t *soaquery = nullptr;
  qel_result_t result = dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &soaquery);
  check_result(result, "dns_message_create");
  // Default servers are asked to recurse, as they need not hold the zone. A server the user named
  // is asked without recursion.
  if (userserver == nullptr) soaquery->flags |= DNS_MESSAGEFLAG_RD;
  dns_name_t *name = nullptr;
  dns_rdataset_t *rdataset = nullptr;
  result = dns_message_gettempname(soaquery, &name);
  check_result(result, "dns_message_gettempname");
  result = dns_message_gettemprdataset(soaquery, &rdataset);
  check_result(result, "dns_message_gettemprdataset");
  dns_rdataset_init(rdataset);
  dns_rdataset_makequestion(rdataset, getzoneclass(), dns_rdatatype_soa);

  // The name to start from is the user's zone, else the first name in the update section, else the
  // first in the prerequisites. Only an update name sets fromupdate, which the DS step below
  // depends on.
  dns_name_t *firstname = nullptr;
  bool fromupdate = false;
  if (userzone != nullptr) {
    firstname = userzone;
  } else if (dns_message_firstname(updatemsg, DNS_SECTION_UPDATE) == QEL_R_SUCCESS) {
    dns_message_currentname(updatemsg, DNS_SECTION_UPDATE, &firstname);
    fromupdate = true;
  } else if (dns_message_firstname(updatemsg, DNS_SECTION_PREREQUISITE) == QEL_R_SUCCESS) {
    dns_message_currentname(updatemsg, DNS_SECTION_PREREQUISITE, &firstname);
  } else {
    // Nothing collected: nothing to send.
    dns_message_puttempname(soaquery, &name);
    // Both temporaries were taken from soaquery, so they go back before the message is destroyed.
    dns_message_puttemprdataset(soaquery, &rdataset);
    dns_message_destroy(&soaquery);
    done_update();
    return;
  }
  dns_name_init(name, nullptr);
  dns_name_clone(firstname, name);
  // The DS set lives in the parent's zone.
  if (fromupdate && dns_name_countlabels(name) > 1 && firstname->list.head != nullptr &&
      firstname->list.head->type == dns_rdatatype_ds) {
    // Skips the first label: for a DS set at child.example. with 3 labels, the 2 labels from
    // position 1 give example. as the name to ask for. The root has one label and is kept out by
    // the test above.
    dns_name_getlabelsequence(firstname, 1, dns_name_countlabels(firstname) - 1, name);
  }
  dns_message_appendset(name, rdataset);
  dns_message_addname(soaquery, name, DNS_SECTION_QUESTION);

  qel_sockaddr_t *dest;
  if (userserver != nullptr) {
    dest = userserver;
  } else {
    ns_inuse = 0;
    dest = &servers[ns_inuse];
  }
  sendrequest(localaddr, dest, soaquery, discovery_key());
}

// One turn of the input loop, run at start-up and again after done_update. When user_interaction
// returns false there is nothing more to do and the application loop is told to stop.
void getinput(qel_task_t *task, qel_event_t *event) {
  (void)task;
  if (shuttingdown) {
    maybeshutdown();
    return;
  }
  if (global_event == nullptr) global_event = event;
  // Has to come before user_interaction, or the records of the previous round would still be in
  // updatemsg and go out again.
  reset_system();
  if (user_interaction())
    start_update();
  else
    (void)qel_app_shutdown();
}

// Appends the error held in the TSIG record to the rcode text already in b, in brackets, giving
// for example NOTAUTH(BADSIG). A zero error adds nothing. The space is checked before each bracket
// is written.
static void check_tsig_error(dns_rdataset_t *rdataset, qel_buffer_t *b) {
  check_result(dns_rdataset_first(rdataset), "dns_rdataset_first");
  dns_rdata_t rdata;
  dns_rdata_init(&rdata);
  dns_rdataset_current(rdataset, &rdata);
  dns_rdata_any_tsig_t tsig;
  check_result(dns_rdata_tostruct(&rdata, &tsig, nullptr), "dns_rdata_tostruct");
  if (tsig.error != 0) {
    if (qel_buffer_availablelength(b) < 1) check_result(QEL_R_NOSPACE, "qel_buffer_remaininglength");
    qel_buffer_putstr(b, "(");
    check_result(dns_tsigrcode_totext(tsig.error, b), "dns_tsigrcode_totext");
    if (qel_buffer_availablelength(b) < 1) check_result(QEL_R_NOSPACE, "qel_buffer_remaininglength");
    qel_buffer_putstr(b, ")");
  }
  dns_rdata_freestruct(&tsig);
}

// Takes the outcome of send_update. Failed communication, TSIG errors and a bad rcode are printed
// and remembered in seenerror, which makes the exit status 2, and the loop then goes on to the
// next update.
static void update_completed(qel_task_t *task, qel_event_t *event) {
  (void)task;
  ddebug("update_completed()");
  requests--;
  REQUIRE(event->ev_type == DNS_EVENT_REQUESTDONE);
  auto *reqev = reinterpret_cast<dns_requestevent_t *>(event);
  dns_request_t *request = reqev->request;
  // During shutdown the reply is not read and done_update is not called, since that would start
  // another round. The count is already lowered, so the last completion lets maybeshutdown finish
  // the teardown.
  if (shuttingdown) {
    dns_request_destroy(&request);
    qel_event_free(&event);
    maybeshutdown();
    return;
  }
  if (reqev->result != QEL_R_SUCCESS) {
    std::fprintf(stderr, "; Communication with server failed: %s\n", qel_result_totext(reqev->result));
    seenerror = true;
  } else {
    qel_result_t result = dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &answer);
    check_result(result, "dns_message_create");
    result = dns_request_getresponse(request, answer, DNS_MESSAGEPARSE_PRESERVEORDER);
    switch (result) {
      case QEL_R_SUCCESS:
        if (answer->verify_attempted) ddebug("tsig verification successful");
        break;
      case QEL_R_FAILURE:
      case DNS_R_TSIGVERIFYFAILURE:
      case DNS_R_TSIGERRORSET:
      case DNS_R_EXPECTEDTSIG:
      case DNS_R_UNEXPECTEDTSIG:
      case DNS_R_CLOCKSKEW:
        // A TSIG error does not end the handling: the rcode is still looked at below, so the
        // server's own refusal can be printed as well.
        std::fprintf(stderr, "; TSIG error with server: %s\n", qel_result_totext(result));
        seenerror = true;
        break;
      default: check_result(result, "dns_request_getresponse");
    }
    if (answer->rcode != dns_rcode_noerror) {
      seenerror = true;
      if (!debugging) {
        char buf[64];
        qel_buffer_t b;
        qel_buffer_init(&b, buf, 63);
        check_result(dns_rcode_totext(answer->rcode, &b), "dns_rcode_totext");
        if (dns_rdataset_t *rds = dns_message_gettsig(answer, nullptr); rds != nullptr) check_tsig_error(rds, &b);
        // The buffer text carries no terminator, so it is printed by its used length.
        std::fprintf(stderr, "update failed: %.*s\n", (int)qel_buffer_usedlength(&b), buf);
      }
    }
    if (debugging) show_message(stderr, answer, "\nReply from update query:");
  }
  dns_request_destroy(&request);
  qel_event_free(&event);
  done_update();
}

// Discovery goes on with the same query: the message forgets the key it was
// signed with, or the request would sign it again.
static void resend_soa(dns_message_t *soaquery, qel_sockaddr_t *dest, dns_tsigkey_t *key) {
  dns_message_renderreset(soaquery);
  check_result(dns_message_settsigkey(soaquery, nullptr), "dns_message_settsigkey");
  sendrequest(localaddr, dest, soaquery, key);
}

// Handles one discovery reply. It may try the next default server, repeat the query unsigned, ask
// for the parent name, or send the update to the zone found. The first three reuse soaquery; the
// last destroys it.
static void recvsoa(qel_task_t *task, qel_event_t *event) {
  (void)task;
  ddebug("recvsoa()");
  requests--;
  REQUIRE(event->ev_type == DNS_EVENT_REQUESTDONE);
  auto *reqev = reinterpret_cast<dns_requestevent_t *>(event);
  dns_request_t *request = reqev->request;
  qel_result_t eresult = reqev->result;
  auto *reqinfo = static_cast<soarequest_t *>(reqev->ev.ev_arg);
  // The message and address are copied out first because both are needed after the record has been
  // freed.
  dns_message_t *soaquery = reqinfo->msg;
  qel_sockaddr_t *addr = reqinfo->addr;

  if (shuttingdown) {
    dns_request_destroy(&request);
    dns_message_destroy(&soaquery);
    qel_mem_put(mctx, reqinfo, sizeof(soarequest_t));
    qel_event_free(&event);
    maybeshutdown();
    return;
  }

  if (eresult != QEL_R_SUCCESS) {
    char addrbuf[64];
    qel_sockaddr_format(addr, addrbuf, 63);
    std::fprintf(stderr, "; Communication with %s failed: %s\n", addrbuf, qel_result_totext(eresult));
    if (userserver != nullptr) fatal("could not talk to specified name server");
    // The default servers end with the array: no read past its last entry.
    if (++ns_inuse >= ns_total) fatal("could not talk to any default name server");
    ddebug("Destroying request [%p]", static_cast<void *>(request));
    dns_request_destroy(&request);
    // With ns_total 2, a failure of servers[0] raises ns_inuse to 1 and the query goes to
    // servers[1]; a failure there raises it to 2 and is fatal.
    resend_soa(soaquery, &servers[ns_inuse], discovery_key());
    qel_mem_put(mctx, reqinfo, sizeof(soarequest_t));
    qel_event_free(&event);
    return;
  }
  qel_mem_put(mctx, reqinfo, sizeof(soarequest_t));
  qel_event_free(&event);
  reqinfo = nullptr;

  ddebug("About to create rcvmsg");
  dns_message_t *rcvmsg = nullptr;
  qel_result_t result = dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &rcvmsg);
  check_result(result, "dns_message_create");
  result = dns_request_getresponse(request, rcvmsg, DNS_MESSAGEPARSE_PRESERVEORDER);
  // Once only: the repeat is unsigned, so a server that keeps failing TSIG cannot loop us.
  if (result == DNS_R_TSIGERRORSET && userserver != nullptr && dns_message_gettsigkey(soaquery) != nullptr) {
    dns_message_destroy(&rcvmsg);
    ddebug("Destroying request [%p]", static_cast<void *>(request));
    dns_request_destroy(&request);
    ddebug("retrying soa request without TSIG");
    resend_soa(soaquery, addr, nullptr);
    return;
  }
  check_result(result, "dns_request_getresponse");

  if (debugging) show_message(stderr, rcvmsg, "Reply from SOA query:");
  // NXDOMAIN is let through because such a reply can still carry the enclosing zone's SOA in its
  // authority section, which the search below reads.
  if (rcvmsg->rcode != dns_rcode_noerror && rcvmsg->rcode != dns_rcode_nxdomain)
    fatal("response to SOA query was unsuccessful");
  // When the user named the zone there is no other zone to look for, so this update is given up
  // and the loop continues with the next input.
  if (userzone != nullptr && rcvmsg->rcode == dns_rcode_nxdomain) {
    char namebuf[1024];
    dns_name_format(userzone, namebuf, sizeof(namebuf));
    error("specified zone '%s' does not exist (NXDOMAIN)", namebuf);
    dns_message_destroy(&rcvmsg);
    dns_request_destroy(&request);
    dns_message_destroy(&soaquery);
    ddebug("Out of recvsoa");
    done_update();
    seenerror = true;
    return;
  }

  // The zone: the first SOA owner of the answer, else of the authority section.
  dns_name_t *soaname = nullptr;
  dns_rdataset_t *soaset = nullptr;
  for (dns_section_t section : {DNS_SECTION_ANSWER, DNS_SECTION_AUTHORITY}) {
    for (result = dns_message_firstname(rcvmsg, section); result == QEL_R_SUCCESS;
         result = dns_message_nextname(rcvmsg, section)) {
      dns_name_t *name = nullptr;
      dns_message_currentname(rcvmsg, section, &name);
      if (dns_message_findtype(name, dns_rdatatype_soa, 0, &soaset) == QEL_R_SUCCESS) {
        soaname = name;
        break;
      }
      // Leaving the loop at an alias keeps result at success, and that is how the outer loop tells
      // it from a section that ran out of names.
      dns_rdataset_t *alias = nullptr;
      if (section == DNS_SECTION_ANSWER &&
          (dns_message_findtype(name, dns_rdatatype_cname, 0, &alias) == QEL_R_SUCCESS ||
           dns_message_findtype(name, dns_rdatatype_dname, 0, &alias) == QEL_R_SUCCESS))
        break;
    }
    if (soaname != nullptr) break;
    // An alias in the answer ends the search: the zone is higher up.
    if (section == DNS_SECTION_ANSWER && result == QEL_R_SUCCESS) break;
  }

  if (soaname != nullptr) {
    char namestr[1024];
    if (debugging) {
      dns_name_format(soaname, namestr, sizeof(namestr));
      std::fprintf(stderr, "Found zone name: %s\n", namestr);
    }
    check_result(dns_rdataset_first(soaset), "dns_rdataset_first");
    dns_rdata_t soarr;
    dns_rdata_init(&soarr);
    dns_rdataset_current(soaset, &soarr);
    dns_rdata_soa_t soa;
    check_result(dns_rdata_tostruct(&soarr, &soa, nullptr), "dns_rdata_tostruct");
    // The zone section outlives this reply.
    if (userzone != nullptr) {
      zonename = userzone;
    } else {
      zonename = dns_fixedname_initname(&fzonename);
      check_result(dns_name_copy(soaname, zonename, nullptr), "dns_name_copy");
    }
    if (debugging) {
      dns_name_format(&soa.origin, namestr, sizeof(namestr));
      std::fprintf(stderr, "The master is: %s\n", namestr);
    }
    if (userserver != nullptr) {
      serveraddr = userserver;
    } else {
      char serverstr[1024];
      qel_buffer_t buf;
      // One byte is held back for the terminator, which is written at the used length so that
      // get_address receives a C string.
      qel_buffer_init(&buf, serverstr, sizeof(serverstr) - 1);
      check_result(dns_name_totext(&soa.origin, true, &buf), "dns_name_totext");
      serverstr[qel_buffer_usedlength(&buf)] = '\0';
      get_address(serverstr, dnsport, &tempaddr);
      serveraddr = &tempaddr;
    }
    dns_rdata_freestruct(&soa);
    // done_update is not called on this path: the round ends in update_completed, when the server
    // has answered.
    send_update(zonename, serveraddr, localaddr);
    setzoneclass(dns_rdataclass_none);
    dns_message_destroy(&soaquery);
    dns_request_destroy(&request);
    dns_message_destroy(&rcvmsg);
    ddebug("Out of recvsoa");
    return;
  }

  // Not found: ask again for the parent.
  dns_name_t *name = nullptr;
  check_result(dns_message_firstname(soaquery, DNS_SECTION_QUESTION), "dns_message_firstname");
  dns_message_currentname(soaquery, DNS_SECTION_QUESTION, &name);
  unsigned int nlabels = dns_name_countlabels(name);
  if (nlabels == 1) fatal("could not find enclosing zone");
  dns_name_t tname;
  dns_name_init(&tname, nullptr);
  // The name in the question is shortened in place: a.b.example. has 4 labels, and the 3 from
  // position 1 give b.example. At the root one label is left, which ends the search above.
  dns_name_getlabelsequence(name, 1, nlabels - 1, &tname);
  dns_name_clone(&tname, name);
  dns_request_destroy(&request);
  resend_soa(soaquery, userserver != nullptr ? userserver : &servers[ns_inuse], discovery_key());
  dns_message_destroy(&rcvmsg);
  ddebug("Out of recvsoa");
}

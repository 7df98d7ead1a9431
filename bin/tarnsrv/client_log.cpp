// The client's log line (peer, signer, query name, view) and access checks,
// message dumps, the list of recursing clients, and whether a peer is this
// server.

#include <tarnsrv/client.h>

#include "client_p.h"

#include <tarnsrv/globals.h>
#include <tarnsrv/interfacemgr.h>
#include <tarnsrv/server.h>

#include <dns/log.h>
#include <dns/masterdump.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <qel/assertions.h>
#include <qel/thread_annotations.h>

#include <cstdio>
#include <cstring>

using namespace ns_clientimpl;

// Formats the lines that identify a client in the log and decides whether a peer may do something.
// The log line, the access checks and the message dump all run through ns_client_logv, which
// gathers peer, signer, query name and view from the client's current state. The access checks
// share one silent core that returns only a result; the logging variant wraps it. The list of
// recursing clients walks the manager's list under its lock, and the self check replays view
// selection over the server's view list.
void ns_client_name(ns_client_t *client, char *buf, std::size_t size) {
  if (client->peeraddr_valid)
    qel_sockaddr_format(&client->peeraddr, buf, (unsigned int)size);
  else
    std::snprintf(buf, size, "@%p", (void *)client);
}

void ns_client_logv(ns_client_t *client, qel_logcategory_t *category, qel_logmodule_t *module, int level,
                    const char *fmt, va_list ap) {
  // Without a log context there is nowhere to write, so the function leaves before any formatting
  // is done.
  if (ns_g_lctx == nullptr) return;
  char msgbuf[2048];
  // The caller's text is expanded into its own buffer first, so it can follow the prefix as a
  // single string. Text beyond 2047 characters is cut off.
  std::vsnprintf(msgbuf, sizeof(msgbuf), fmt, ap);
  char peerbuf[QEL_SOCKADDR_FORMATSIZE];
  ns_client_name(client, peerbuf, sizeof(peerbuf));
  char signerbuf[DNS_NAME_FORMATSIZE] = "";
  const char *sep1 = "", *signer = "";
  if (client->signer != nullptr) {
    dns_name_format(client->signer, signerbuf, sizeof(signerbuf));
    sep1 = "/key ";
    signer = signerbuf;
  }
  char qnamebuf[DNS_NAME_FORMATSIZE] = "";
  const char *lp = "", *qname = "", *rp = "";
  // origqname wins when it is set, with qname as the fallback. With neither, the parentheses are
  // left out as well.
  const dns_name_t *q = client->query.origqname != nullptr ? client->query.origqname : client->query.qname;
  if (q != nullptr) {
    dns_name_format(q, qnamebuf, sizeof(qnamebuf));
    lp = " (";
    qname = qnamebuf;
    rp = ")";
  }
  const char *sep2 = "", *viewname = "";
  if (client->view != nullptr && std::strcmp(client->view->name, "_default") != 0 &&
      std::strcmp(client->view->name, "_tarn") != 0) {
    sep2 = ": view ";
    viewname = client->view->name;
  }
  // Each optional part brings its own separator, and both stay empty when the part is absent. With
  // signer k, query name example.com and view internal, the line reads "client PEER/key k
  // (example.com): view internal: " and then the message.
  qel_log_write(ns_g_lctx, category, module, level, "client %s%s%s%s%s%s%s%s: %s", peerbuf, sep1, signer, lp, qname,
                rp, sep2, viewname, msgbuf);
}

void ns_client_logf(ns_client_t *client, qel_logcategory_t *category, qel_logmodule_t *module, int level,
                    const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ns_client_logv(client, category, module, level, fmt, ap);
  va_end(ap);
}

// default_allow counts only when there is no list at all. A list that exists but matches nothing
// refuses, even with default_allow true.
qel_result_t ns_client_checkaclsilent(ns_client_t *client, const qel_netaddr_t *netaddr, dns_acl_t *acl,
                                      bool default_allow) {
  if (acl == nullptr) return default_allow ? QEL_R_SUCCESS : DNS_R_REFUSED;
  if (dns_acl_isany(acl)) return QEL_R_SUCCESS;  // the usual default, without the match's call
  // A caller that passes no address has the client's own peer checked.
  if (netaddr == nullptr) netaddr = &client->peernetaddr;
  int match = 0;
  qel_result_t result = dns_acl_match(netaddr, client->signer, acl, server_aclenv(), &match, nullptr);
  // Only a positive match grants access. No match (0), a negative match and a failed lookup all
  // end in the refusal below.
  if (result == QEL_R_SUCCESS && match > 0) return QEL_R_SUCCESS;
  return DNS_R_REFUSED;
}

// The decision comes from ns_client_checkaclsilent; this adds the log line. A null sockaddr is
// passed on as a null address, which selects the client's peer. Approvals are logged at debug
// level 3, while the caller picks the level for denials.
qel_result_t ns_client_checkacl(ns_client_t *client, const qel_sockaddr_t *sockaddr, const char *opname,
                                dns_acl_t *acl, bool default_allow, int log_level) {
  qel_netaddr_t netaddr;
  const qel_netaddr_t *na = nullptr;
  if (sockaddr != nullptr) {
    qel_netaddr_fromsockaddr(&netaddr, sockaddr);
    na = &netaddr;
  }
  qel_result_t result = ns_client_checkaclsilent(client, na, acl, default_allow);
  if (result == QEL_R_SUCCESS)
    ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(3), "%s approved", opname);
  else
    ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, log_level, "%s denied", opname);
  return result;
}

void ns_client_aclmsg(const char *msg, const dns_name_t *name, dns_rdatatype_t type, dns_rdataclass_t rdclass,
                      char *buf, std::size_t len) {
  char namebuf[DNS_NAME_FORMATSIZE];
  char typebuf[DNS_RDATATYPE_FORMATSIZE];
  char classbuf[DNS_RDATACLASS_FORMATSIZE];
  dns_name_format(name, namebuf, sizeof(namebuf));
  dns_rdatatype_format(type, typebuf, 11);
  dns_rdataclass_format(rdclass, classbuf, 11);
  // For a query of type A in class IN, msg "query" gives "query 'example.com/A/IN'". Output that
  // exceeds len is cut.
  std::snprintf(buf, len, "%s '%s/%s/%s'", msg, namebuf, typebuf, classbuf);
}

// The level is tested first because rendering a whole message to text is costly. The buffer then
// starts at 1024 bytes and grows by 1024 until the text fits: a text of 2500 bytes fails at 1024
// and 2048 and succeeds at 3072.
void ns_client_dumpmessage(ns_client_t *client, const char *reason) {
  if (!qel_log_wouldlog(ns_g_lctx, QEL_LOG_DEBUG(1))) return;
  unsigned int len = 1024;
  for (;;) {
    auto *buf = (char *)qel_mem_get(client->mctx, len);
    if (buf == nullptr) return;
    qel_buffer_t buffer;
    qel_buffer_init(&buffer, buf, len);
    qel_result_t result = dns_message_totext(client->message, &dns_master_style_debug, 0, &buffer);
    if (result == QEL_R_NOSPACE) {
      // The block goes back with the length it was allocated with, so this must come before len
      // grows.
      qel_mem_put(client->mctx, buf, len);
      len += 1024;
      continue;
    }
    // The text is printed by its used length, so it needs no terminator. A failure other than lack
    // of space ends the dump without a log line.
    if (result == QEL_R_SUCCESS)
      ns_client_log(client, NS_LOGCATEGORY_UNMATCHED, NS_LOGMODULE_CLIENT, QEL_LOG_DEBUG(1), "%s\n%.*s", reason,
                    (int)qel_buffer_usedlength(&buffer), buf);
    qel_mem_put(client->mctx, buf, len);
    return;
  }
}

void ns_client_dumprecursing(FILE *f, ns_clientmgr_t *manager) {
  REQUIRE(mgr_valid(manager));
  // Held for the whole walk, file output included, so the list and its links stay as they are.
  // Each client's fetchlock is taken inside it, which fixes the lock order: reclock, then
  // fetchlock.
  qel::lock_guard g(manager->reclock);
  for (ns_client_t *client = manager->recursing.head; client != nullptr; client = client->rlink.next) {
    INSIST(client->state == NS_CLIENTSTATE_RECURSING);
    char peerbuf[QEL_SOCKADDR_FORMATSIZE];
    ns_client_name(client, peerbuf, sizeof(peerbuf));
    const char *sep1 = "", *viewname = "";
    if (client->view != nullptr && std::strcmp(client->view->name, "_default") != 0 &&
        std::strcmp(client->view->name, "_tarn") != 0) {
      sep1 = ": view ";
      viewname = client->view->name;
    }
    qel::lock_guard fg(client->query.fetchlock);
    INSIST(client->query.qname != nullptr);
    char namebuf[DNS_NAME_FORMATSIZE], origbuf[DNS_NAME_FORMATSIZE];
    dns_name_format(client->query.qname, namebuf, sizeof(namebuf));
    char typebuf[DNS_RDATATYPE_FORMATSIZE] = "-", classbuf[DNS_RDATACLASS_FORMATSIZE] = "-";
    // Type and class come from the first rdataset attached to the query name, or else to the
    // original name. With neither, both print as "-".
    const dns_rdataset_t *rds = client->query.qname->list.head;
    if (rds == nullptr && client->query.origqname != nullptr) rds = client->query.origqname->list.head;
    if (rds != nullptr) {
      dns_rdatatype_format(rds->type, typebuf, sizeof(typebuf));
      dns_rdataclass_format(rds->rdclass, classbuf, sizeof(classbuf));
    }
    const char *sep2 = "", *origname = "";
    // This compares pointers, not the text of the names. A query for a.example now being resolved
    // as b.example prints 'b.example/...' for a.example.
    if (client->query.origqname != nullptr && client->query.origqname != client->query.qname) {
      dns_name_format(client->query.origqname, origbuf, sizeof(origbuf));
      sep2 = " for ";
      origname = origbuf;
    }
    std::fprintf(f, "; client %s%s%s: id %u '%s/%s/%s'%s%s requesttime %d\n", peerbuf, sep1, viewname,
                 (unsigned int)client->message->id, namebuf, typebuf, classbuf, sep2, origname,
                 (int)client->requesttime);
  }
}

// Hands out a pointer into the client rather than a copy, so it must not be used after the client
// goes away. The data in ci has to be a valid client.
qel_result_t ns_client_sourceip(dns_clientinfo_t *ci, qel_sockaddr_t **addrp) {
  REQUIRE(ci != nullptr);
  auto *client = (ns_client_t *)ci->data;
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(addrp != nullptr);
  *addrp = &client->peeraddr;
  return QEL_R_SUCCESS;
}

// Finds the first view, in list order, that would accept a message with this source, destination,
// class and key, and tells whether it is myview. An earlier view that also matches therefore makes
// the answer false.
bool ns_client_isself(dns_view_t *myview, dns_tsigkey_t *mykey, const qel_sockaddr_t *srcaddr,
                      const qel_sockaddr_t *dstaddr, dns_rdataclass_t rdclass, void *) {
  // Listening nowhere, the server cannot be its own peer.
  if (ns_g_server == nullptr || ns_g_server->interfacemgr == nullptr) return false;
  if (!ns_interfacemgr_listeningon(ns_g_server->interfacemgr, dstaddr)) return false;
  qel_netaddr_t netsrc, netdst;
  qel_netaddr_fromsockaddr(&netsrc, srcaddr);
  qel_netaddr_fromsockaddr(&netdst, dstaddr);
  dns_view_t *view;
  for (view = ns_g_server->viewlist.head; view != nullptr; view = view->link.next) {
    if (view->match_recursive_only) continue;
    if (rdclass != view->rdclass) continue;
    const dns_name_t *tsig = nullptr;
    if (mykey != nullptr) {
      dns_tsigkey_t *key = nullptr;
      // A signed message fits only a view that has a key of the same name with equal key material.
      // The reference taken here is dropped before the comparison is acted on, so both outcomes
      // release it.
      if (dns_view_gettsig(view, &mykey->name, &key) != QEL_R_SUCCESS) continue;
      bool match = dst_key_compare(mykey->key, key->key);
      dns_tsigkey_detach(&key);
      if (!match) continue;
      // The address lists are tested against the creator's name for a generated key that has one,
      // otherwise against the key's own name.
      tsig = mykey->generated && mykey->creator != nullptr ? mykey->creator : &mykey->name;
    }
    if (ns_client_allowed(&netsrc, tsig, view->match_clients) &&
        ns_client_allowed(&netdst, tsig, view->match_destinations))
      break;
  }
  // If no view matched, view is null here, which differs from any real myview.
  return view == myview;
}

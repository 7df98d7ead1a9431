// Addresses by name: finds in the view's address database, following aliases
// and the search candidates until one has addresses, ordered by the view's
// sortlist for the asking client. Every request ends in exactly one reply:
// whoever meets a failure either answers it or hands it back unanswered, never
// both.

#include <cstdlib>
#include <cstring>

#include <dns/result.h>
#include <qel/assertions.h>

#include <tarnsrv/slimaddr.h>
#include <tarnsrv/slimd.h>
#include <tarnsrv/sortlist.h>

namespace {

// Answers a name with its addresses through asynchronous finds, one search candidate at a time.
// start_find prepares an empty reply and restart_find looks the name up; the done event then asks
// again, generates the reply or reports failure, and generate_reply moves on to the next candidate
// when no address was found. client->find is the find in progress, while v4find and v6find claim
// the finds whose addresses will be used. One find may be claimed for both families, so releasing
// must not destroy it twice.
constexpr unsigned int find_options = DNS_ADBFIND_WANTEVENT | DNS_ADBFIND_FETCH;

void restart_find(ns_slimdclient_t *client);
void generate_reply(ns_slimdclient_t *client);

bool wants(const ns_slimdclient_t *client, unsigned int type) { return (client->find_wanted & type) != 0; }

// When both pointers name one find, v6find is just cleared and the v4find line destroys the find
// once.
void cleanup_gabn(ns_slimdclient_t *client) {
  ns_slimdclient_log(50, "cleaning up client %p", (void *)client);
  if (client->v6find != nullptr) {
    if (client->v6find == client->v4find)
      client->v6find = nullptr;
    else
      dns_adb_destroyfind(&client->v6find);
  }
  if (client->v4find != nullptr) dns_adb_destroyfind(&client->v4find);
}

// Drops find: kept when it is one of the claimed finds, destroyed otherwise.
void release_find(ns_slimdclient_t *client) {
  if (client->find == nullptr) return;
  if (client->find == client->v4find || client->find == client->v6find)
    client->find = nullptr;
  else
    dns_adb_destroyfind(&client->find);
}

void init_gabn(ns_slimdclient_t *client) {
  ns_slimdclient_resetreply(client);
  std::memset(&client->gabn, 0, sizeof(client->gabn));
  client->gabn.aliases = client->aliases;
  client->gabn.aliaslen = client->aliaslen;
  SLIMR_LIST_INIT(client->gabn.addrs);
}

// Writes the current candidate to target_name, the name the find will look up, and makes its text
// the reply's realname.
qel_result_t store_realname(ns_slimdclient_t *client) {
  dns_name_t *target = dns_fixedname_initname(&client->target_name);
  qel_result_t result = ns_slimsearchctx_current(&client->searchctx, target);
  if (result != QEL_R_SUCCESS) return result;
  return ns_slimdclient_nametext(client, target, &client->gabn.realname, &client->gabn.realnamelen);
}

// The alias target becomes the new realname and the former one moves to the alias list: a query
// for a that leads to b and then c ends with realname c and aliases a and b. Once the list is full
// the former realname is dropped, but the chain is still followed.
qel_result_t add_alias(ns_slimdclient_t *client) {
  char *text;
  std::uint16_t len;
  qel_result_t result = ns_slimdclient_nametext(client, dns_fixedname_name(&client->target_name), &text, &len);
  if (result != QEL_R_SUCCESS) return result;
  slimr_gabnresponse_t *resp = &client->gabn;
  if (resp->naliases < SLIMR_MAX_ALIASES) {
    client->aliases[resp->naliases] = resp->realname;
    client->aliaslen[resp->naliases] = resp->realnamelen;
    resp->naliases++;
  }
  resp->realname = text;
  resp->realnamelen = len;
  return QEL_R_SUCCESS;
}

// A failure here is returned only when nothing was answered (the candidate
// could not be formed); find failures are answered by restart_find.
qel_result_t start_find(ns_slimdclient_t *client) {
  init_gabn(client);
  qel_result_t result = store_realname(client);
  if (result != QEL_R_SUCCESS) return result;
  restart_find(client);
  return QEL_R_SUCCESS;
}

void process_gabn_finddone(qel_task_t *task, qel_event_t *ev) {
  auto *client = (ns_slimdclient_t *)ev->ev_arg;
  ns_slimdclient_log(50, "find done for task %p, client %p", (void *)task, (void *)client);
  qel_eventtype_t type = ev->ev_type;
  qel_event_free(&ev);
  // No more addresses will come, so this find is claimed for each wanted family still without one,
  // even if it brought nothing. release_find then clears the pointer but keeps a claimed find.
  if (type == DNS_EVENT_ADBNOMOREADDRESSES) {
    if (wants(client, SLIMR_ADDRTYPE_V4) && client->v4find == nullptr) client->v4find = client->find;
    if (wants(client, SLIMR_ADDRTYPE_V6) && client->v6find == nullptr) client->v6find = client->find;
    release_find(client);
    generate_reply(client);
    return;
  }
  // Has to come first, since restart_find requires find to be null.
  release_find(client);
  if (type == DNS_EVENT_ADBMOREADDRESSES) {
    restart_find(client);
    return;
  }
  cleanup_gabn(client);
  ns_slimdclient_errorpktsend(client, SLIMR_R_FAILURE);
}

// Ends in one of three ways: an error reply, a generated reply, or waiting for the event that
// calls process_gabn_finddone. Callers therefore must not answer after it.
void restart_find(ns_slimdclient_t *client) {
  ns_slimdclientmgr_t *cm = client->clientmgr;
  ns_slimdclient_log(50, "starting find for client %p", (void *)client);
  unsigned int options = find_options;
  if (wants(client, SLIMR_ADDRTYPE_V4) && client->v4find == nullptr) options |= DNS_ADBFIND_INET;
  if (wants(client, SLIMR_ADDRTYPE_V6) && client->v6find == nullptr) options |= DNS_ADBFIND_INET6;
  qel_result_t result;
  for (;;) {
    REQUIRE(client->find == nullptr);
    dns_name_t *target = dns_fixedname_name(&client->target_name);
    // target is both the name asked for and, on an alias, the place where the new name arrives, so
    // the loop only has to record it and ask again.
    result = dns_view_adb(cm->view) == nullptr
                 ? QEL_R_NOTFOUND
                 : dns_adb_createfind(dns_view_adb(cm->view), cm->task, process_gabn_finddone, client, target,
                                      dns_rootname, 0, options, 0, target, cm->view->dst_port, &client->find);
    if (result != DNS_R_ALIAS) break;
    ns_slimdclient_log(50, "found alias, restarting query");
    dns_adb_destroyfind(&client->find);
    cleanup_gabn(client);
    // Each alias uses up more of the slot's buffer, so a circular chain ends here too, when the
    // space runs out.
    if (add_alias(client) != QEL_R_SUCCESS) {
      ns_slimdclient_log(50, "out of buffer space adding alias");
      ns_slimdclient_errorpktsend(client, SLIMR_R_FAILURE);
      return;
    }
  }
  ns_slimdclient_log(50, "find returned %d (%s)", result, qel_result_totext(result));
  if (result != QEL_R_SUCCESS) {
    if (client->find != nullptr) dns_adb_destroyfind(&client->find);
    cleanup_gabn(client);
    ns_slimdclient_errorpktsend(client, SLIMR_R_FAILURE);
    return;
  }
  dns_adbfind_t *find = client->find;
  // A family with no query pending is complete and is claimed now, even if the find still waits
  // for the other family.
  if (wants(client, SLIMR_ADDRTYPE_V4) && client->v4find == nullptr &&
      (find->query_pending & DNS_ADBFIND_INET) == 0) {
    client->v4find = find;
    ns_slimdclient_log(50, "client %p ipv4 satisfied by find %p", (void *)client, (void *)find);
  }
  if (wants(client, SLIMR_ADDRTYPE_V6) && client->v6find == nullptr &&
      (find->query_pending & DNS_ADBFIND_INET6) == 0) {
    client->v6find = find;
    ns_slimdclient_log(50, "client %p ipv6 satisfied by find %p", (void *)client, (void *)find);
  }
  // If the flag is still set in the find, its event carries the request on, and replying here as
  // well would answer twice.
  if ((find->options & DNS_ADBFIND_WANTEVENT) != 0) {
    ns_slimdclient_log(50, "event will be sent");
    return;
  }
  ns_slimdclient_log(50, "no event will be sent");
  release_find(client);
  generate_reply(client);
}

// Filters by family because one find may hold both and is then passed in twice, once for each.
// Addresses beyond SLIMR_MAX_ADDRS are left out.
void setup_addresses(ns_slimdclient_t *client, dns_adbfind_t *find, int family) {
  if (find == nullptr) return;
  slimr_gabnresponse_t *resp = &client->gabn;
  for (dns_adbaddr_t *a = find->list.head; a != nullptr && resp->naddrs < SLIMR_MAX_ADDRS; a = a->link.next) {
    if (qel_sockaddr_pf(&a->sockaddr) != (family == AF_INET ? PF_INET : PF_INET6)) continue;
    slimr_addr_t *la = &client->addrs[resp->naddrs];
    if (slimaddr_slimraddr_fromsockaddr(la, &a->sockaddr) != QEL_R_SUCCESS) continue;
    ns_slimdclient_log(50, "adding address %p, family %d, length %d", (void *)la, (int)la->family, la->length);
    SLIMR_LINK_INIT(la, link);
    SLIMR_LIST_APPEND(resp->addrs, la, link);
    resp->naddrs++;
  }
}

struct ranked {
  slimr_addr_t addr;
  int rank;
};

int addr_compare(const void *a, const void *b) { return ((const ranked *)a)->rank - ((const ranked *)b)->rank; }

// Keeps the order as it is with fewer than two addresses, no sortlist, no ordering for this client
// or no memory for the work array. Lower ranks come first: ranks 2, 0, 1 for addresses A, B, C
// give B, C, A.
void sort_addresses(ns_slimdclient_t *client) {
  ns_slimdclientmgr_t *cm = client->clientmgr;
  unsigned int n = client->gabn.naddrs;
  if (n < 2 || cm->view->sortlist == nullptr) return;
  auto *work = (ranked *)qel_mem_get(cm->mctx, n * sizeof(ranked));
  if (work == nullptr) return;
  qel_netaddr_t clientna;
  qel_netaddr_fromsockaddr(&clientna, &client->address);
  dns_addressorderfunc_t order = nullptr;
  const void *arg = nullptr;
  ns_sortlist_byaddrsetup(cm->view->sortlist, &clientna, &order, &arg);
  if (order != nullptr) {
    for (unsigned int i = 0; i < n; i++) {
      work[i].addr = client->addrs[i];
      qel_netaddr_t na;
      work[i].rank = slimaddr_netaddr_fromslimraddr(&na, &client->addrs[i]) == QEL_R_SUCCESS ? order(&na, arg) : 0;
    }
    std::qsort(work, n, sizeof(ranked), addr_compare);
    // In place: the list links the array in index order.
    for (unsigned int i = 0; i < n; i++) {
      // Copied field by field, because assigning the whole structure would replace the link
      // pointers too.
      client->addrs[i].family = work[i].addr.family;
      client->addrs[i].length = work[i].addr.length;
      std::memcpy(client->addrs[i].address, work[i].addr.address, sizeof(client->addrs[i].address));
    }
  }
  qel_mem_put(cm->mctx, work, n * sizeof(ranked));
}

void generate_reply(ns_slimdclient_t *client) {
  ns_slimdclient_log(50, "generating gabn reply for client %p", (void *)client);
  release_find(client);
  if (wants(client, SLIMR_ADDRTYPE_V6) && client->v6find == nullptr && client->v4find != nullptr)
    client->v6find = client->v4find;
  slimr_gabnresponse_t *resp = &client->gabn;
  SLIMR_LIST_INIT(resp->addrs);
  resp->naddrs = 0;
  setup_addresses(client, client->v4find, AF_INET);
  setup_addresses(client, client->v6find, AF_INET6);
  // Without addresses the finds are dropped and the next candidate starts. If start_find succeeds,
  // the reply is in its hands and may already have been sent by a nested call of this function. If
  // it fails, the reset reply has no addresses and not found goes out below.
  if (resp->naddrs == 0 && ns_slimsearchctx_next(&client->searchctx) == QEL_R_SUCCESS) {
    cleanup_gabn(client);
    if (start_find(client) == QEL_R_SUCCESS) return;
  }
  ns_slimdclient_replyheader(client, resp->naddrs > 0 ? SLIMR_R_SUCCESS : SLIMR_R_NOTFOUND);
  resp->flags = 0;
  sort_addresses(client);
  slimr_buffer_t out;
  bool rendered = slimr_gabnresponse_render(client->clientmgr->slimr, resp, &client->pkt, &out) == 0;
  // The addresses were copied into the client, and the finds must be gone before the slot can turn
  // idle.
  cleanup_gabn(client);
  if (!rendered) {
    ns_slimdclient_errorpktsend(client, SLIMR_R_FAILURE);
    return;
  }
  ns_slimdclient_sendrendered(client, &out);
}

}  // namespace

void ns_slimdclient_processgabn(ns_slimdclient_t *client, slimr_buffer_t *b) {
  REQUIRE(client->state == NS_SLIMDCLIENT_STATERECVDONE);
  ns_slimdclientmgr_t *cm = client->clientmgr;
  slimr_gabnrequest_t *req = nullptr;
  if (slimr_gabnrequest_parse(cm->slimr, b, &client->pkt, &req) != 0 || req->name == nullptr ||
      ns_slimdclient_startsearch(client, req->name, req->namelen) != QEL_R_SUCCESS) {
    if (req != nullptr) slimr_gabnrequest_free(cm->slimr, &req);
    ns_slimdclient_errorpktsend(client, SLIMR_R_FAILURE);
    return;
  }
  // Taken before the request is freed; these bits decide for the whole search which families
  // wants() reports.
  client->find_wanted = req->addrtypes;
  ns_slimdclient_log(50, "client %p looking for addrtypes %08x", (void *)client, client->find_wanted);
  slimr_gabnrequest_free(cm->slimr, &req);
  // A failure means nothing was sent yet, so the one reply is sent here.
  if (start_find(client) != QEL_R_SUCCESS) ns_slimdclient_errorpktsend(client, SLIMR_R_FAILURE);
}

// Records by name: the record set of one type through the view's lookup,
// trying the search candidates while the name does not exist, with its
// signatures, TTL and whether it is secure. The reply's record arrays point
// into the lookup's data and are released as soon as the reply is rendered.

#include <cstring>

#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <qel/assertions.h>

#include <tarnsrv/slimd.h>

namespace {

// Answers one request for the records of a name by means of an asynchronous lookup.
// ns_slimdclient_processgrbn checks the request and sets up the search, start_lookup asks for the
// current candidate, and lookup_done runs as an event when the answer is in. It then either moves
// the search on and starts the next lookup, or builds, renders and sends the reply. Between these
// steps the state lives in the client: lookup, searchctx, rdtype and grbn. A client has one lookup
// at a time, and the lookup must outlive the rendering.
constexpr std::uint32_t max_ttl = 0x7fffffff;

void lookup_done(qel_task_t *task, qel_event_t *ev);

// The size must be the element count the arrays were allocated with, because qel_mem_put is told
// the byte size of the block it takes back. Null arrays are skipped and both pointers end null, so
// a second call does nothing.
void free_arrays(qel_mem_t *mctx, unsigned char ***ptrs, std::uint16_t **lens, unsigned int size) {
  if (*ptrs != nullptr) qel_mem_put(mctx, *ptrs, size * sizeof(**ptrs));
  if (*lens != nullptr) qel_mem_put(mctx, *lens, size * sizeof(**lens));
  *ptrs = nullptr;
  *lens = nullptr;
}

// Gets both arrays or neither: if one allocation fails, the other is given back and both pointers
// are null on return.
qel_result_t alloc_arrays(qel_mem_t *mctx, unsigned char ***ptrs, std::uint16_t **lens, unsigned int size) {
  *ptrs = (unsigned char **)qel_mem_get(mctx, size * sizeof(**ptrs));
  *lens = (std::uint16_t *)qel_mem_get(mctx, size * sizeof(**lens));
  if (*ptrs == nullptr || *lens == nullptr) {
    if (*ptrs != nullptr) qel_mem_put(mctx, *ptrs, size * sizeof(**ptrs));
    if (*lens != nullptr) qel_mem_put(mctx, *lens, size * sizeof(**lens));
    *ptrs = nullptr;
    *lens = nullptr;
    return QEL_R_NOMEMORY;
  }
  return QEL_R_SUCCESS;
}

// The reply's four arrays have one owner: the request, until it renders.
void release_reply_arrays(ns_slimdclient_t *client) {
  qel_mem_t *mctx = client->clientmgr->mctx;
  free_arrays(mctx, &client->grbn.rdatas, &client->grbn.rdatalen, client->grbn.nrdatas);
  free_arrays(mctx, &client->grbn.sigs, &client->grbn.siglen, client->grbn.nsigs);
}

// Appends the set's records from index *pos on and advances it, so iterate_node can gather several
// sets in one pair of arrays. Only the data pointers are stored, not the bytes. Running out of
// records is the normal end and becomes success; more records than fit give QEL_R_NOSPACE.
qel_result_t fill_array(unsigned int *pos, dns_rdataset_t *rdataset, unsigned int size, unsigned char **ptrs,
                        std::uint16_t *lens) {
  qel_result_t result;
  for (result = dns_rdataset_first(rdataset); result == QEL_R_SUCCESS; result = dns_rdataset_next(rdataset)) {
    if (*pos >= size) return QEL_R_NOSPACE;
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rd);
    ptrs[*pos] = rd.data;
    lens[*pos] = (std::uint16_t)rd.length;
    (*pos)++;
  }
  return result == QEL_R_NOMORE ? QEL_R_SUCCESS : result;
}

// Arrays of exactly the set's size, pointing at its records.
qel_result_t copy_set(qel_mem_t *mctx, dns_rdataset_t *set, unsigned char ***ptrs, std::uint16_t **lens,
                      std::uint16_t *countp) {
  unsigned int n = dns_rdataset_count(set);
  qel_result_t result = alloc_arrays(mctx, ptrs, lens, n);
  if (result != QEL_R_SUCCESS) return result;
  *countp = (std::uint16_t)n;
  // The count is already stored at this point, so if filling fails the arrays are still released
  // with the size they were allocated with.
  unsigned int filled = 0;
  result = fill_array(&filled, set, n, *ptrs, *lens);
  if (result != QEL_R_SUCCESS) return result;
  return filled == n ? QEL_R_SUCCESS : QEL_R_UNEXPECTED;
}

// Every signature held at the node, for a request of the signature type.
qel_result_t iterate_node(slimr_grbnresponse_t *resp, dns_db_t *db, dns_dbnode_t *node, qel_mem_t *mctx) {
  dns_rdatasetiter_t *iter = nullptr;
  qel_result_t result = dns_db_allrdatasets(db, node, nullptr, 0, &iter);
  if (result != QEL_R_SUCCESS) return result;
  unsigned int size = 8, used = 0;
  unsigned char **ptrs = nullptr;
  std::uint16_t *lens = nullptr;
  result = alloc_arrays(mctx, &ptrs, &lens, size);
  // The reply carries the lowest TTL of the gathered sets, so the minimum starts at the top value:
  // sets with 3600 and 300 give 300.
  std::uint32_t ttl = max_ttl;
  bool secure = true;
  // A failed first allocation goes in as the loop's starting result, so the loop is skipped and
  // the iterator is still destroyed below.
  for (result = result == QEL_R_SUCCESS ? dns_rdatasetiter_first(iter) : result; result == QEL_R_SUCCESS;
       result = dns_rdatasetiter_next(iter)) {
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    dns_rdatasetiter_current(iter, &set);
    if (set.type != dns_rdatatype_rrsig) {
      dns_rdataset_disassociate(&set);
      continue;
    }
    unsigned int n = dns_rdataset_count(&set);
    if (used + n > size) {
      // Capacity doubles until the set fits: with 6 used and 15 more to come, 8 grows to 16 and
      // then to 32.
      unsigned int newsize = size;
      while (used + n > newsize) newsize *= 2;
      unsigned char **np = nullptr;
      std::uint16_t *nl = nullptr;
      result = alloc_arrays(mctx, &np, &nl, newsize);
      if (result != QEL_R_SUCCESS) {
        dns_rdataset_disassociate(&set);
        break;
      }
      std::memcpy(np, ptrs, used * sizeof(*ptrs));
      std::memcpy(nl, lens, used * sizeof(*lens));
      free_arrays(mctx, &ptrs, &lens, size);
      ptrs = np;
      lens = nl;
      size = newsize;
    }
    if (set.ttl < ttl) ttl = set.ttl;
    if (set.trust != dns_trust_secure) secure = false;
    result = fill_array(&used, &set, size, ptrs, lens);
    dns_rdataset_disassociate(&set);
    if (result != QEL_R_SUCCESS) break;
  }
  dns_rdatasetiter_destroy(&iter);
  if (result != QEL_R_NOMORE) {
    if (ptrs != nullptr) free_arrays(mctx, &ptrs, &lens, size);
    return result;
  }
  // The arrays are trimmed to exactly the used entries because release_reply_arrays takes nrdatas
  // as their size. With 5 signatures in 8 slots, arrays of 5 replace them; with none, both
  // pointers become null.
  if (used != size) {
    unsigned char **np = nullptr;
    std::uint16_t *nl = nullptr;
    if (used > 0) {
      result = alloc_arrays(mctx, &np, &nl, used);
      if (result != QEL_R_SUCCESS) {
        free_arrays(mctx, &ptrs, &lens, size);
        return result;
      }
      std::memcpy(np, ptrs, used * sizeof(*ptrs));
      std::memcpy(nl, lens, used * sizeof(*lens));
    }
    free_arrays(mctx, &ptrs, &lens, size);
    ptrs = np;
    lens = nl;
  }
  resp->rdatas = ptrs;
  resp->rdatalen = lens;
  resp->nrdatas = (std::uint16_t)used;
  // Nothing gathered is neither secure nor worth caching.
  resp->ttl = used > 0 ? ttl : 0;
  resp->flags = used > 0 && secure ? SLIMR_RDATA_VALIDATED : 0;
  return QEL_R_SUCCESS;
}

// Looks up the candidate the search cursor stands on. The previous lookup must have been destroyed
// first, or the REQUIRE fails. When the name cannot be formed or the lookup cannot be created,
// lookup_done will not run, so the failure reply is sent from here.
void start_lookup(ns_slimdclient_t *client) {
  ns_slimdclientmgr_t *cm = client->clientmgr;
  REQUIRE(client->lookup == nullptr);
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_initname(&fn);
  if (ns_slimsearchctx_current(&client->searchctx, name) != QEL_R_SUCCESS ||
      dns_lookup_create(cm->mctx, name, client->rdtype, cm->view, 0, cm->task, lookup_done, client,
                        &client->lookup) != QEL_R_SUCCESS) {
    ns_slimdclient_errorpktsend(client, SLIMR_R_FAILURE);
  }
}

// Fills client->grbn from the lookup event. On an early error return the arrays gathered so far
// stay in grbn, and lookup_done releases them whatever the outcome.
qel_result_t build_reply(ns_slimdclient_t *client, dns_lookupevent_t *le) {
  ns_slimdclientmgr_t *cm = client->clientmgr;
  slimr_grbnresponse_t *resp = &client->grbn;
  // Zero pointers and counts make the later release harmless for an array that was not filled.
  std::memset(resp, 0, sizeof(*resp));
  qel_result_t result = ns_slimdclient_nametext(client, le->name, &resp->realname, &resp->realnamelen);
  if (result != QEL_R_SUCCESS) return result;
  ns_slimdclient_log(50, "found name '%.*s'", (int)resp->realnamelen, resp->realname);
  resp->rdclass = cm->view->rdclass;
  resp->rdtype = client->rdtype;
  if (le->rdataset != nullptr) {
    result = copy_set(cm->mctx, le->rdataset, &resp->rdatas, &resp->rdatalen, &resp->nrdatas);
    if (result != QEL_R_SUCCESS) return result;
    resp->ttl = le->rdataset->ttl;
    if (le->rdataset->trust == dns_trust_secure) resp->flags |= SLIMR_RDATA_VALIDATED;
  } else if (le->db != nullptr && le->node != nullptr) {
    result = iterate_node(resp, le->db, le->node, cm->mctx);
    if (result != QEL_R_SUCCESS) return result;
  }
  ns_slimdclient_log(50, "filled in %d rdata%s", resp->nrdatas, resp->nrdatas == 1 ? "" : "s");
  if (le->sigrdataset != nullptr) {
    result = copy_set(cm->mctx, le->sigrdataset, &resp->sigs, &resp->siglen, &resp->nsigs);
    if (result != QEL_R_SUCCESS) return result;
    ns_slimdclient_log(50, "filled in %d signature%s", resp->nsigs, resp->nsigs == 1 ? "" : "s");
  }
  return QEL_R_SUCCESS;
}

void lookup_done(qel_task_t *, qel_event_t *ev) {
  auto *client = (ns_slimdclient_t *)ev->ev_arg;
  auto *le = (dns_lookupevent_t *)ev;
  REQUIRE(ev->ev_sender == client->lookup);
  // Copied out of the event because the event is freed before the result is last examined.
  qel_result_t result = le->result;
  ns_slimdclient_log(50, "lookup event result = %s", qel_result_totext(result));
  if (result != QEL_R_SUCCESS) {
    dns_lookup_destroy(&client->lookup);
    qel_event_free(&ev);
    // Only a name that does not exist moves the search to its next candidate. A name that exists
    // without this type ends it with SLIMR_R_NODATA.
    if (result == DNS_R_NCACHENXDOMAIN || result == DNS_R_NXDOMAIN) {
      if (ns_slimsearchctx_next(&client->searchctx) == QEL_R_SUCCESS)
        start_lookup(client);
      else
        ns_slimdclient_errorpktsend(client, SLIMR_R_NOTFOUND);
    } else if (result == DNS_R_NCACHENXRRSET || result == DNS_R_NXRRSET) {
      ns_slimdclient_errorpktsend(client, SLIMR_R_NODATA);
    } else {
      ns_slimdclient_errorpktsend(client, SLIMR_R_FAILURE);
    }
    return;
  }
  result = build_reply(client, le);
  slimr_buffer_t out;
  if (result == QEL_R_SUCCESS) {
    ns_slimdclient_replyheader(client, SLIMR_R_SUCCESS);
    if (slimr_grbnresponse_render(client->clientmgr->slimr, &client->grbn, &client->pkt, &out) != 0)
      result = QEL_R_FAILURE;
  }
  // The rendered reply is a copy: the arrays and the lookup's data go now.
  release_reply_arrays(client);
  dns_lookup_destroy(&client->lookup);
  qel_event_free(&ev);
  if (result != QEL_R_SUCCESS) {
    ns_slimdclient_log(50, "error constructing getrrsetbyname response");
    ns_slimdclient_errorpktsend(client, SLIMR_R_FAILURE);
    return;
  }
  ns_slimdclient_sendrendered(client, &out);
}

}  // namespace

void ns_slimdclient_processgrbn(ns_slimdclient_t *client, slimr_buffer_t *b) {
  REQUIRE(client->state == NS_SLIMDCLIENT_STATERECVDONE && client->byaddr == nullptr);
  ns_slimdclientmgr_t *cm = client->clientmgr;
  slimr_grbnrequest_t *req = nullptr;
  // The tests run left to right: req is read only once parsing has succeeded, and the search
  // starts only when the class is the view's and neither class nor type is the "any" value.
  if (slimr_grbnrequest_parse(cm->slimr, b, &client->pkt, &req) != 0 || req->name == nullptr ||
      req->rdclass != cm->view->rdclass || req->rdclass == dns_rdataclass_any || req->rdtype == dns_rdatatype_any ||
      ns_slimdclient_startsearch(client, req->name, req->namelen) != QEL_R_SUCCESS) {
    if (req != nullptr) slimr_grbnrequest_free(cm->slimr, &req);
    ns_slimdclient_errorpktsend(client, SLIMR_R_FAILURE);
    return;
  }
  client->rdtype = req->rdtype;
  ns_slimdclient_log(50, "client %p looking for type %d", (void *)client, client->rdtype);
  slimr_grbnrequest_free(cm->slimr, &req);
  ns_slimdclient_resetreply(client);
  std::memset(&client->grbn, 0, sizeof(client->grbn));
  start_lookup(client);
}

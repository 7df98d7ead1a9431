// DNS64 in answers (RFC 6147): AAAA records synthesized from the A records
// of a name, AAAA sets without the addresses that may not be given out, and
// the bounds their TTLs take. Which entries serve a request, and the bytes
// of each address, are the DNS library's (dns/dns64.h).

#include "queryanswer_p.h"

#include <tarnsrv/client.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/query.h>
#include <tarnsrv/queryanswer.h>
#include <tarnsrv/server.h>

#include <dns/db.h>
#include <dns/dns64.h>
#include <dns/message.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/view.h>
#include <qel/assertions.h>
#include <qel/buffer.h>
#include <qel/mem.h>
#include <qel/netaddr.h>

#include <algorithm>
#include <cstring>

namespace ns_answer {
namespace {

// What every decision of the library is given besides the data.
struct dns64_request {
  qel_netaddr_t addr;
  unsigned int flags;
};

dns64_request dns64_request_of(ns_client_t *client, const dns_rdataset_t *sigrdataset) {
  dns64_request req{};
  qel_netaddr_fromsockaddr(&req.addr, &client->peeraddr);
  if ((client->query.attributes & NS_QUERYATTR_RECURSIONOK) != 0) req.flags |= DNS_DNS64_RECURSIVE;
  if (associated(sigrdataset)) req.flags |= DNS_DNS64_DNSSEC;
  return req;
}

// Records written into one buffer and handed, as one AAAA set, to the
// message. Everything still held is given back unless the set was placed.
class aaaa_builder {
 public:
  explicit aaaa_builder(ns_client_t *client) : client_(client), msg_(client->message) {}
  aaaa_builder(const aaaa_builder &) = delete;
  aaaa_builder &operator=(const aaaa_builder &) = delete;
  ~aaaa_builder() {
    if (list_ != nullptr) {
      while (dns_rdata_t *rdata = list_->rdata.head) {
        list_->rdata.head = rdata->link.next;
        dns_message_puttemprdata(msg_, &rdata);
      }
      dns_message_puttemprdatalist(msg_, &list_);
    }
    if (rdataset_ != nullptr) dns_message_puttemprdataset(msg_, &rdataset_);
    if (buffer_ != nullptr) qel_buffer_free(&buffer_);
  }

  qel_result_t init(unsigned int records, dns_ttl_t ttl) {
    qel_result_t result = qel_buffer_allocate(client_->mctx, &buffer_, 16 * std::max(records, 1u));
    if (result == QEL_R_SUCCESS) result = dns_message_gettemprdataset(msg_, &rdataset_);
    if (result == QEL_R_SUCCESS) result = dns_message_gettemprdatalist(msg_, &list_);
    if (result != QEL_R_SUCCESS) return result;
    dns_rdataset_init(rdataset_);
    dns_rdatalist_init(list_);
    list_->rdclass = dns_rdataclass_in;
    list_->type = dns_rdatatype_aaaa;
    list_->ttl = ttl;
    return QEL_R_SUCCESS;
  }
  // The buffer's next 16 bytes, or null when it is full.
  unsigned char *space() {
    return qel_buffer_availablelength(buffer_) >= 16 ? qel_buffer_used(buffer_) : nullptr;
  }
  // The 16 bytes at space() become a record.
  qel_result_t commit() {
    dns_rdata_t *rdata = nullptr;
    qel_result_t result = dns_message_gettemprdata(msg_, &rdata);
    if (result != QEL_R_SUCCESS) return result;
    dns_rdata_init(rdata);
    qel_region_t r = {qel_buffer_used(buffer_), 16};
    dns_rdata_fromregion(rdata, dns_rdataclass_in, dns_rdatatype_aaaa, &r);
    qel_buffer_add(buffer_, 16);
    dns_rdatalist_append(list_, rdata);
    return QEL_R_SUCCESS;
  }
  bool empty() const { return list_->rdata.head == nullptr; }

  // Puts the set under the owner (mname, or the caller's new name, which
  // is committed and added) in the section; nothing is added to the
  // additional section for it or for any set after it.
  void place(dns_name_t **namep, dns_name_t *mname, qel_buffer_t *dbuf, dns_section_t section, dns_trust_t trust) {
    RUNTIME_CHECK(dns_rdatalist_tordataset(list_, rdataset_) == QEL_R_SUCCESS);
    list_ = nullptr;  // the set owns the list and its records now
    client_->query.attributes |= NS_QUERYATTR_NOADDITIONAL;
    if (mname == nullptr) {
      mname = *namep;
      if (dbuf != nullptr) query_keepname(client_, mname, dbuf);
      dns_message_addname(msg_, mname, section);
      *namep = nullptr;
    }
    rdataset_->trust = trust;
    query_addrdataset(client_, mname, rdataset_);
    rdataset_ = nullptr;
    dns_message_takebuffer(msg_, &buffer_);
  }

 private:
  ns_client_t *client_;
  dns_message_t *msg_;
  qel_buffer_t *buffer_ = nullptr;
  dns_rdataset_t *rdataset_ = nullptr;
  dns_rdatalist_t *list_ = nullptr;
};

// Where an AAAA set for the owner would go: false when the section holds
// one already. *mnamep is the section's owner when it has other sets (the
// caller's name from a buffer is then given back), else null.
bool aaaa_slot(ns_client_t *client, dns_name_t **namep, qel_buffer_t *dbuf, dns_section_t section,
               dns_name_t **mnamep) {
  *mnamep = nullptr;
  dns_name_t *found = nullptr;
  qel_result_t result = dns_message_findname(client->message, section, *namep, dns_rdatatype_aaaa, 0, &found, nullptr);
  if (result == DNS_R_NXDOMAIN) return true;
  if (dbuf != nullptr) query_releasename(client, namep);
  if (result == QEL_R_SUCCESS) return false;
  *mnamep = found;
  return true;
}

// Only validated data keeps a response secure: the sets made here carry
// no signatures of their own.
void note_insecure(ns_client_t *client, const dns_rdataset_t *rdataset, dns_section_t section) {
  if ((section == DNS_SECTION_ANSWER || section == DNS_SECTION_AUTHORITY) && rdataset->trust != dns_trust_secure)
    client->query.attributes &= ~NS_QUERYATTR_SECURE;
}

}  // namespace

qel_result_t query_dns64(ns_client_t *client, dns_name_t **namep, dns_rdataset_t *rdataset,
                         dns_rdataset_t *sigrdataset, qel_buffer_t *dbuf, dns_section_t section) {
  REQUIRE(namep != nullptr && *namep != nullptr && associated(rdataset));
  dns_name_t *mname = nullptr;
  if (!aaaa_slot(client, namep, dbuf, section, &mname)) return QEL_R_SUCCESS;
  note_insecure(client, rdataset, section);

  dns_view_t *view = client->view;
  dns_ttl_t dns64_ttl = client->query.dns64_ttl;
  dns_ttl_t ttl = dns64_ttl == 0xffffffffu ? std::min<dns_ttl_t>(rdataset->ttl, 600)
                                           : std::min<dns_ttl_t>(dns64_ttl, rdataset->ttl);
  aaaa_builder aaaa(client);
  qel_result_t result = aaaa.init(view->dns64_count * dns_rdataset_count(rdataset), ttl);
  if (result != QEL_R_SUCCESS) return result;

  dns64_request req = dns64_request_of(client, sigrdataset);
  const dns_aclenv_t *env = &ns_g_server->aclenv;
  for (result = dns_rdataset_first(rdataset); result == QEL_R_SUCCESS; result = dns_rdataset_next(rdataset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rdata);
    // A driver's data may hold anything; only an address is mapped.
    if (rdata.length != 4) continue;
    for (const dns_dns64_t *e = dns_dns64_first(view); e != nullptr; e = dns_dns64_next(e)) {
      unsigned char *out = aaaa.space();
      if (out == nullptr) break;
      if (!dns_dns64_aaaafroma(e, &req.addr, client->signer, env, req.flags, rdata.data, out)) continue;
      qel_result_t r = aaaa.commit();
      if (r != QEL_R_SUCCESS) return r;
    }
  }
  if (aaaa.empty()) return QEL_R_NOMORE;
  aaaa.place(namep, mname, dbuf, section, rdataset->trust);
  return QEL_R_SUCCESS;
}

void query_filter64(ns_client_t *client, dns_name_t **namep, dns_rdataset_t *rdataset, qel_buffer_t *dbuf,
                    dns_section_t section) {
  ns_query_t *q = &client->query;
  REQUIRE(q->dns64_aaaaok != nullptr && associated(rdataset));
  dns_name_t *mname = nullptr;
  if (!aaaa_slot(client, namep, dbuf, section, &mname)) return;
  note_insecure(client, rdataset, section);

  aaaa_builder aaaa(client);
  unsigned int count = dns_rdataset_count(rdataset);
  qel_result_t result = aaaa.init(count, rdataset->ttl);
  unsigned int i = 0;
  for (qel_result_t r = dns_rdataset_first(rdataset); result == QEL_R_SUCCESS && r == QEL_R_SUCCESS;
       r = dns_rdataset_next(rdataset), i++) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rdata);
    if (i >= q->dns64_aaaaoklen || !q->dns64_aaaaok[i] || rdata.length != 16) continue;
    unsigned char *out = aaaa.space();
    if (out == nullptr) break;
    std::memcpy(out, rdata.data, 16);
    result = aaaa.commit();
  }
  if (result == QEL_R_SUCCESS && !aaaa.empty()) {
    aaaa.place(namep, mname, dbuf, section, rdataset->trust);
    return;
  }
  if (dbuf != nullptr && *namep != nullptr) query_releasename(client, namep);
}

bool dns64_aaaaok(ns_client_t *client, dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  ns_query_t *q = &client->query;
  dns_view_t *view = client->view;
  // (A driver may answer with a set of another type.)
  if (view->dns64 == nullptr || rdataset->type != dns_rdatatype_aaaa) return true;
  // The decision is made once per request.
  if (q->dns64_aaaa != nullptr || q->dns64_sigaaaa != nullptr || q->dns64_aaaaok != nullptr) return true;

  dns64_request req = dns64_request_of(client, sigrdataset);
  const dns_aclenv_t *env = &ns_g_server->aclenv;
  unsigned int count = dns_rdataset_count(rdataset);
  auto *aaaaok = count > 0 ? static_cast<bool *>(qel_mem_get(client->mctx, count * sizeof(bool))) : nullptr;
  bool usable = dns_dns64_aaaaok(dns_dns64_first(view), &req.addr, client->signer, env, req.flags, rdataset,
                                 aaaaok, aaaaok != nullptr ? count : 0);
  if (aaaaok == nullptr) return usable;
  bool all = usable && std::all_of(aaaaok, aaaaok + count, [](bool keep) { return keep; });
  if (!usable || all) {
    qel_mem_put(client->mctx, aaaaok, count * sizeof(bool));
    return usable;
  }
  q->dns64_aaaaok = aaaaok;
  q->dns64_aaaaoklen = count;
  return true;
}

void dns64_putaaaaok(ns_client_t *client) {
  ns_query_t *q = &client->query;
  if (q->dns64_aaaaok == nullptr) return;
  qel_mem_put(client->mctx, q->dns64_aaaaok, q->dns64_aaaaoklen * sizeof(bool));
  q->dns64_aaaaok = nullptr;
  q->dns64_aaaaoklen = 0;
}

dns_ttl_t dns64_ttl(dns_db_t *db, dns_dbversion_t *version) {
  dns_ttl_t ttl = 0xffffffffu;
  dns_dbnode_t *node = nullptr;
  if (dns_db_getoriginnode(db, &node) != QEL_R_SUCCESS) return ttl;
  dns_rdataset_t soaset;
  dns_rdataset_init(&soaset);
  if (dns_db_findrdataset(db, node, version, dns_rdatatype_soa, 0, 0, &soaset, nullptr) == QEL_R_SUCCESS) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdata_soa_t soa;
    if (dns_rdataset_first(&soaset) == QEL_R_SUCCESS) {
      dns_rdataset_current(&soaset, &rdata);
      if (dns_rdata_tostruct(&rdata, &soa, nullptr) == QEL_R_SUCCESS) ttl = std::min(soaset.ttl, soa.minimum);
    }
    dns_rdataset_disassociate(&soaset);
  }
  dns_db_detachnode(db, &node);
  return ttl;
}

}  // namespace ns_answer

// Answer assembly: record sets into the sections of a response, the apex SOA
// and NS sets, CNAMEs standing in for a DNAME, required glue first, the
// private-address warning, and the additional data every set brings.

#include <tarnsrv/queryanswer.h>

#include "queryanswer_p.h"

#include <tarnsrv/client.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/query.h>
#include <tarnsrv/sortlist.h>

#include <dns/acache.h>
#include <dns/log.h>
#include <dns/ncache.h>
#include <dns/order.h>
#include <dns/rdatalist.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dns/view.h>
#include <qel/assertions.h>
#include <qel/netaddr.h>
#include <qel/sockaddr.h>

#include <cstring>

using namespace ns_answer;

// ---- Constant names ----

namespace {

dns_name_t make_name(const unsigned char *wire, unsigned int length, unsigned int labels) {
  dns_name_t n;
  dns_name_init(&n, nullptr);
  n.ndata = const_cast<unsigned char *>(wire);
  n.length = length;
  n.labels = labels;
  n.attributes = DNS_NAMEATTR_READONLY | DNS_NAMEATTR_ABSOLUTE;
  return n;
}

// 10.IN-ADDR.ARPA., 16..31.172.IN-ADDR.ARPA., 168.192.IN-ADDR.ARPA.
struct rfc1918table {
  unsigned char wire[NS_RFC1918NAMES_COUNT][32];
  dns_name_t names[NS_RFC1918NAMES_COUNT];
  const dns_name_t *ptrs[NS_RFC1918NAMES_COUNT];
  unsigned char prisoa_wire[32];
  unsigned char hostmaster_wire[40];
  dns_name_t prisoa;
  dns_name_t hostmaster;

  static unsigned int put(unsigned char *p, const char *text) {
    // "a.b.c" -> wire, absolute.
    unsigned int len = 0;
    const char *s = text;
    while (*s != '\0') {
      const char *dot = std::strchr(s, '.');
      unsigned int l = dot != nullptr ? (unsigned int)(dot - s) : (unsigned int)std::strlen(s);
      p[len++] = (unsigned char)l;
      std::memcpy(p + len, s, l);
      len += l;
      s += l;
      if (*s == '.') s++;
    }
    p[len++] = 0;
    return len;
  }
  static unsigned int labels_of(const char *text) {
    unsigned int n = 2;
    for (const char *s = text; *s != '\0'; s++)
      if (*s == '.') n++;
    return n;
  }

  rfc1918table() {
    char text[64];
    for (unsigned int i = 0; i < NS_RFC1918NAMES_COUNT; i++) {
      if (i == 0)
        std::strcpy(text, "10.IN-ADDR.ARPA");
      else if (i == NS_RFC1918NAMES_COUNT - 1)
        std::strcpy(text, "168.192.IN-ADDR.ARPA");
      else
        std::snprintf(text, sizeof(text), "%u.172.IN-ADDR.ARPA", 15 + i);
      unsigned int len = put(wire[i], text);
      names[i] = make_name(wire[i], len, labels_of(text));
      ptrs[i] = &names[i];
    }
    const char *p = "prisoner.iana.org";
    prisoa = make_name(prisoa_wire, put(prisoa_wire, p), labels_of(p));
    const char *h = "hostmaster.root-servers.org";
    hostmaster = make_name(hostmaster_wire, put(hostmaster_wire, h), labels_of(h));
  }
};

const rfc1918table &rfc1918() {
  static const rfc1918table table;
  return table;
}

}  // namespace

const dns_name_t *const rfc1918names[NS_RFC1918NAMES_COUNT] = {
    rfc1918().ptrs[0],  rfc1918().ptrs[1],  rfc1918().ptrs[2],  rfc1918().ptrs[3],  rfc1918().ptrs[4],
    rfc1918().ptrs[5],  rfc1918().ptrs[6],  rfc1918().ptrs[7],  rfc1918().ptrs[8],  rfc1918().ptrs[9],
    rfc1918().ptrs[10], rfc1918().ptrs[11], rfc1918().ptrs[12], rfc1918().ptrs[13], rfc1918().ptrs[14],
    rfc1918().ptrs[15], rfc1918().ptrs[16], rfc1918().ptrs[17],
};
const dns_name_t *const ns_rfc1918_prisoa = &rfc1918().prisoa;
const dns_name_t *const ns_rfc1918_hostmaster = &rfc1918().hostmaster;

// ---- Putting sets into sections ----

namespace {

// Does a set added to the answer or authority section keep the response
// secure? Validated data, and a signed zone's own data: authoritative sets
// that came with their signatures (a referral's NS set and glue have none).
bool keeps_secure(const dns_rdataset_t *rdataset, const dns_rdataset_t *sigrdataset) {
  if (rdataset->trust == dns_trust_secure) return true;
  return rdataset->trust == dns_trust_ultimate && associated(sigrdataset);
}

}  // namespace

void query_addrrset(ns_client_t *client, dns_name_t **namep, dns_rdataset_t **rdatasetp,
                    dns_rdataset_t **sigrdatasetp, qel_buffer_t *dbuf, dns_section_t section) {
  REQUIRE(namep != nullptr && *namep != nullptr && rdatasetp != nullptr && *rdatasetp != nullptr);
  dns_message_t *msg = client->message;
  dns_name_t *name = *namep;
  dns_rdataset_t *rdataset = *rdatasetp;
  dns_rdataset_t *sigrdataset = sigrdatasetp != nullptr ? *sigrdatasetp : nullptr;
  dns_name_t *mname = nullptr;
  dns_rdataset_t *mrdataset = nullptr;

  qel_result_t result =
      dns_message_findname(msg, section, name, rdataset->type, rdataset->covers, &mname, &mrdataset);
  if (result == QEL_R_SUCCESS) {
    // Already there: the caller keeps (and frees) the set.
    if (dbuf != nullptr) query_releasename(client, namep);
    return;
  }
  if (result == DNS_R_NXDOMAIN) {
    if (dbuf != nullptr) query_keepname(client, name, dbuf);
    dns_message_addname(msg, name, section);
    *namep = nullptr;
    mname = name;
  } else {
    RUNTIME_CHECK(result == DNS_R_NXRRSET);
    if (dbuf != nullptr) query_releasename(client, namep);
  }

  if ((section == DNS_SECTION_ANSWER || section == DNS_SECTION_AUTHORITY) &&
      !keeps_secure(rdataset, sigrdataset))
    client->query.attributes &= ~NS_QUERYATTR_SECURE;

  query_addrdataset(client, mname, rdataset);
  *rdatasetp = nullptr;
  if (sigrdataset != nullptr && dns_rdataset_isassociated(sigrdataset)) {
    dns_message_appendset(mname, sigrdataset);
    *sigrdatasetp = nullptr;
  }
}

namespace {

// The apex set of a type (SOA or NS) with its signatures, as query_addsoa
// and query_addns find it. SERVFAIL when a set cannot be had or found.
struct apexsets {
  dns_name_t *name = nullptr;
  dns_rdataset_t *rdataset = nullptr;
  dns_rdataset_t *sigrdataset = nullptr;
  dns_dbnode_t *node = nullptr;
};

qel_result_t find_apexset(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                          dns_rdatatype_t type, bool byname_version, apexsets *s) {
  qel_result_t result = dns_message_gettempname(client->message, &s->name);
  if (result != QEL_R_SUCCESS) return result;
  dns_name_init(s->name, nullptr);
  dns_name_clone(dns_db_origin(db), s->name);

  s->rdataset = query_newrdataset(client);
  if (s->rdataset == nullptr) return DNS_R_SERVFAIL;
  if (wantdnssec(client) && dns_db_issecure(db)) {
    s->sigrdataset = query_newrdataset(client);
    if (s->sigrdataset == nullptr) return DNS_R_SERVFAIL;
  }

  result = dns_db_getoriginnode(db, &s->node);
  if (result == QEL_R_SUCCESS) {
    result = dns_db_findrdataset(db, s->node, version, type, 0, client->now, s->rdataset,
                                 s->sigrdataset);
  } else {
    dns_fixedname_t foundname;
    dns_name_t *fname = dns_fixedname_initname(&foundname);
    dns_clientinfomethods_t cm;
    dns_clientinfo_t ci;
    query_clientinfo_init(client, &cm, &ci);
    result = dns_db_findext(db, s->name, byname_version ? version : nullptr, type,
                            client->query.dboptions, 0, &s->node, fname, &cm, &ci, s->rdataset,
                            s->sigrdataset);
  }
  return result == QEL_R_SUCCESS ? QEL_R_SUCCESS : DNS_R_SERVFAIL;
}

void release_apexsets(ns_client_t *client, dns_db_t *db, apexsets *s) {
  query_putrdataset(client, &s->rdataset);
  query_putrdataset(client, &s->sigrdataset);
  if (s->name != nullptr) query_releasename(client, &s->name);
  if (s->node != nullptr) dns_db_detachnode(db, &s->node);
}

}  // namespace

qel_result_t query_addsoa(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                          unsigned int override_ttl, bool isassociated) {
  if (ns_g_nosoa && (!wantdnssec(client) || !isassociated)) return QEL_R_SUCCESS;

  apexsets s;
  qel_result_t result = find_apexset(client, db, version, dns_rdatatype_soa, true, &s);
  if (result == QEL_R_SUCCESS) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    // Only the minimum is wanted, read where it lies (the datum's last four
    // bytes) rather than from the whole datum decoded, its names included.
    // 22 bytes: the shortest SOA, two root names and the five counters.
    bool decoded = false;
    if (dns_rdataset_first(s.rdataset) == QEL_R_SUCCESS) {
      dns_rdataset_current(s.rdataset, &rdata);
      decoded = rdata.length >= 22;
    }
    if (decoded) {
      const std::uint32_t minimum = dns_soa_getminimum(&rdata);
      if (override_ttl != 4294967295u && override_ttl < s.rdataset->ttl) {
        s.rdataset->ttl = override_ttl;
        if (s.sigrdataset != nullptr) s.sigrdataset->ttl = override_ttl;
      }
      // RFC 2308: the SOA of a negative answer lives no longer than its minimum.
      if (s.rdataset->ttl > minimum) s.rdataset->ttl = minimum;
      if (associated(s.sigrdataset) && s.sigrdataset->ttl > minimum)
        s.sigrdataset->ttl = minimum;
      query_addrrset(client, &s.name, &s.rdataset, &s.sigrdataset, nullptr, DNS_SECTION_AUTHORITY);
    }
  }
  release_apexsets(client, db, &s);
  return result;
}

qel_result_t query_addns(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version) {
  apexsets s;
  qel_result_t result = find_apexset(client, db, version, dns_rdatatype_ns, false, &s);
  if (result == QEL_R_SUCCESS)
    query_addrrset(client, &s.name, &s.rdataset, &s.sigrdataset, nullptr, DNS_SECTION_AUTHORITY);
  release_apexsets(client, db, &s);
  return result;
}

qel_result_t query_add_cname(ns_client_t *client, dns_name_t *qname, dns_name_t *tname,
                             dns_trust_t trust, dns_ttl_t ttl) {
  dns_message_t *msg = client->message;
  dns_name_t *aname = nullptr;
  dns_rdatalist_t *rdatalist = nullptr;
  dns_rdata_t *rdata = nullptr;
  dns_rdataset_t *rdataset = nullptr;

  // The owner is copied into one of the query's name buffers rather than
  // duplicated on the heap: it lives as long as the response.
  qel_buffer_t *dbuf = query_getnamebuf(client);
  if (dbuf == nullptr) return QEL_R_NOMEMORY;
  qel_buffer_t b;
  aname = query_newname(client, dbuf, &b);
  if (aname == nullptr) return QEL_R_NOMEMORY;
  qel_result_t result = dns_name_copy(qname, aname, nullptr);
  if (result != QEL_R_SUCCESS) {
    query_releasename(client, &aname);
    return result;
  }
  query_keepname(client, aname, dbuf);
  if ((result = dns_message_gettemprdatalist(msg, &rdatalist)) != QEL_R_SUCCESS ||
      (result = dns_message_gettemprdata(msg, &rdata)) != QEL_R_SUCCESS ||
      (result = dns_message_gettemprdataset(msg, &rdataset)) != QEL_R_SUCCESS) {
    if (rdata != nullptr) dns_message_puttemprdata(msg, &rdata);
    if (rdatalist != nullptr) dns_message_puttemprdatalist(msg, &rdatalist);
    dns_message_puttempname(msg, &aname);
    return result;
  }
  dns_rdataset_init(rdataset);
  dns_rdatalist_init(rdatalist);
  rdatalist->type = dns_rdatatype_cname;
  rdatalist->covers = 0;
  rdatalist->rdclass = msg->rdclass;
  rdatalist->ttl = ttl;

  qel_region_t r;
  dns_name_toregion(tname, &r);
  dns_rdata_init(rdata);
  dns_rdata_fromregion(rdata, msg->rdclass, dns_rdatatype_cname, &r);
  dns_rdatalist_append(rdatalist, rdata);
  RUNTIME_CHECK(dns_rdatalist_tordataset(rdatalist, rdataset) == QEL_R_SUCCESS);
  rdataset->trust = trust;

  query_addrrset(client, &aname, &rdataset, nullptr, nullptr, DNS_SECTION_ANSWER);
  if (rdataset != nullptr) {
    disassociate(rdataset);
    dns_message_puttemprdataset(msg, &rdataset);
  }
  if (aname != nullptr) dns_message_puttempname(msg, &aname);
  return QEL_R_SUCCESS;
}

void answer_in_glue(ns_client_t *client, dns_rdatatype_t qtype) {
  dns_message_t *msg = client->message;
  for (dns_name_t *name = msg->sections[DNS_SECTION_ADDITIONAL].head; name != nullptr;
       name = name->link.next) {
    if (!dns_name_equal(name, client->query.qname)) continue;
    for (dns_rdataset_t *set = name->list.head; set != nullptr; set = set->link.next) {
      if (set->type != qtype) continue;
      qel_list_unlink(msg->sections[DNS_SECTION_ADDITIONAL], name, &dns_name_t::link);
      qel_list_prepend(msg->sections[DNS_SECTION_ADDITIONAL], name, &dns_name_t::link);
      qel_list_unlink(name->list, set, &dns_rdataset_t::link);
      qel_list_prepend(name->list, set, &dns_rdataset_t::link);
      set->attributes |= DNS_RDATASETATTR_REQUIRED;
      return;
    }
    return;
  }
}

void warn_rfc1918(ns_client_t *client, dns_name_t *fname, dns_rdataset_t *rdataset) {
  for (const dns_name_t *zone : rfc1918names) {
    if (!dns_name_issubdomain(fname, zone)) continue;
    dns_rdataset_t found;
    dns_rdataset_init(&found);
    if (dns_ncache_getrdataset(rdataset, zone, dns_rdatatype_soa, &found) != QEL_R_SUCCESS) return;
    // A cached entry that does not decode is not ours to judge: no warning.
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdata_soa_t soa;
    if (dns_rdataset_first(&found) == QEL_R_SUCCESS) {
      dns_rdataset_current(&found, &rdata);
      if (dns_rdata_tostruct(&rdata, &soa, nullptr) == QEL_R_SUCCESS &&
          dns_name_equal(&soa.origin, ns_rfc1918_prisoa) &&
          dns_name_equal(&soa.contact, ns_rfc1918_hostmaster)) {
        char buf[DNS_NAME_FORMATSIZE];
        dns_name_format(fname, buf, sizeof(buf));
        ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_QUERY, QEL_LOG_WARNING,
                      "RFC 1918 response from Internet for %s", buf);
      }
    }
    dns_rdataset_disassociate(&found);
    return;
  }
}

void fixrdataset(ns_client_t *client, dns_rdataset_t **rdataset) {
  if (*rdataset == nullptr)
    *rdataset = query_newrdataset(client);
  else
    disassociate(*rdataset);
}

void fixfname(ns_client_t *client, dns_name_t **fname, qel_buffer_t **dbuf, qel_buffer_t *nbuf) {
  if (*fname != nullptr) return;
  *dbuf = query_getnamebuf(client);
  if (*dbuf == nullptr) return;
  *fname = query_newname(client, *dbuf, nbuf);
}

// ---- Additional data ----

void query_addrdataset(ns_client_t *client, dns_name_t *fname, dns_rdataset_t *rdataset) {
  dns_message_appendset(fname, rdataset);
  dns_view_t *view = client->view;
  if (view != nullptr && view->order != nullptr)
    rdataset->attributes |= dns_order_find(view->order, fname, rdataset->type, rdataset->rdclass);
  rdataset->attributes |= DNS_RDATASETATTR_LOADORDER;
  if ((client->query.attributes & NS_QUERYATTR_NOADDITIONAL) != 0) return;
  query_additionalctx_t ctx = {client, rdataset};
  (void)dns_rdataset_additionaldata(rdataset, query_addadditional2, &ctx);
}

bool query_isduplicate(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t type,
                       dns_name_t **mnamep) {
  if (mnamep != nullptr) *mnamep = nullptr;
  for (dns_section_t section = DNS_SECTION_ANSWER; section <= DNS_SECTION_ADDITIONAL; section++) {
    dns_name_t *mname = nullptr;
    qel_result_t result = dns_message_findname(client->message, section, name, type, 0, &mname, nullptr);
    if (result == QEL_R_SUCCESS) return true;
    if (result == DNS_R_NXRRSET) {
      if (section == DNS_SECTION_ADDITIONAL && mnamep != nullptr) *mnamep = mname;
    } else {
      RUNTIME_CHECK(result == DNS_R_NXDOMAIN);
    }
  }
  return false;
}

namespace {

// What one additional lookup holds; everything still held is given back at
// the end, whichever way it ends.
struct addlookup {
  ns_client_t *client;
  qel_buffer_t *dbuf = nullptr;
  qel_buffer_t b;
  dns_name_t *fname = nullptr;
  dns_rdataset_t *rdataset = nullptr;
  dns_rdataset_t *sigrdataset = nullptr;
  dns_dbnode_t *node = nullptr;
  dns_db_t *db = nullptr;
  dns_zone_t *zone = nullptr;
  dns_dbversion_t *version = nullptr;  // owned by the query's version records
  bool pinned = false;                 // db and zone held by the request's pin, not referenced

  explicit addlookup(ns_client_t *c) : client(c) {}
  void drop_lookup() {
    disassociate(rdataset);
    disassociate(sigrdataset);
    if (node != nullptr) dns_db_detachnode(db, &node);
    if (pinned) {
      db = nullptr;
      zone = nullptr;
      pinned = false;
    }
    if (db != nullptr) dns_db_detach(&db);
    if (zone != nullptr) dns_zone_detach(&zone);
    version = nullptr;
  }
  ~addlookup() {
    query_putrdataset(client, &rdataset);
    query_putrdataset(client, &sigrdataset);
    if (fname != nullptr) query_releasename(client, &fname);
    drop_lookup();
  }
};

// The node of a glue name: below a zone cut the database finds glue by type,
// not for ANY, so an ANY look-up asks for A, then for AAAA.
qel_result_t find_glue(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version, dns_rdatatype_t type,
                       unsigned int options, std::uint32_t now, dns_dbnode_t **nodep, dns_name_t *fname,
                       dns_clientinfomethods_t *cm, dns_clientinfo_t *ci, dns_rdataset_t *rdataset,
                       dns_rdataset_t *sigrdataset) {
  if (type != dns_rdatatype_any)
    return dns_db_findext(db, name, version, type, options, now, nodep, fname, cm, ci, rdataset, sigrdataset);
  qel_result_t r = dns_db_findext(db, name, version, dns_rdatatype_a, options, now, nodep, fname, cm, ci, rdataset,
                                  sigrdataset);
  if (r == QEL_R_SUCCESS || r == DNS_R_GLUE || r == DNS_R_ZONECUT) return r;
  if (*nodep != nullptr) dns_db_detachnode(db, nodep);
  disassociate(rdataset);
  disassociate(sigrdataset);
  return dns_db_findext(db, name, version, dns_rdatatype_aaaa, options, now, nodep, fname, cm, ci, rdataset,
                        sigrdataset);
}

// Is this AAAA set one the client's filter-AAAA mode hides? (Only beside an A set.)
bool aaaa_filtered(ns_client_t *client, bool have_a, const dns_rdataset_t *sigrdataset) {
  if (!have_a) return false;
  if (client->filter_aaaa == 2) return true;
  return client->filter_aaaa == 1 && (!wantdnssec(client) || !associated(sigrdataset));
}

}  // namespace

qel_result_t query_addadditional(void *arg, const dns_name_t *name, dns_rdatatype_t qtype) {
  auto *client = static_cast<ns_client_t *>(arg);
  REQUIRE(qtype != dns_rdatatype_any);
  if (!wantdnssec(client) && dns_rdatatype_isdnssec(qtype)) return QEL_R_SUCCESS;

  const dns_rdatatype_t type = qtype == dns_rdatatype_a ? (dns_rdatatype_t)dns_rdatatype_any : qtype;
  addlookup l(client);
  dns_rdataset_t *trdataset = nullptr;  // the set added in the found step
  qel_result_t eresult = QEL_R_SUCCESS;
  dns_clientinfomethods_t cm;
  dns_clientinfo_t ci;
  query_clientinfo_init(client, &cm, &ci);

  l.dbuf = query_getnamebuf(client);
  if (l.dbuf == nullptr) return QEL_R_SUCCESS;
  l.fname = query_newname(client, l.dbuf, &l.b);
  l.rdataset = query_newrdataset(client);
  if (l.fname == nullptr || l.rdataset == nullptr) return QEL_R_SUCCESS;
  if (wantdnssec(client)) {
    l.sigrdataset = query_newrdataset(client);
    if (l.sigrdataset == nullptr) return QEL_R_SUCCESS;
  }

  bool found = false, from_cachedb = false;
  // Authoritative data first.
  if (query_pinzonedb(client, name, qtype, DNS_GETDB_NOLOG, &l.zone, &l.db, &l.version) == QEL_R_SUCCESS) {
    l.pinned = true;
    qel_result_t r = dns_db_findext(l.db, name, l.version, type, client->query.dboptions, client->now,
                                    &l.node, l.fname, &cm, &ci, l.rdataset, l.sigrdataset);
    if (r == QEL_R_SUCCESS) {
      if (l.sigrdataset != nullptr && !dns_db_issecure(l.db)) disassociate(l.sigrdataset);
      found = true;
    } else {
      l.drop_lookup();
    }
  } else {
    l.drop_lookup();
  }

  // Then the cache.
  if (!found && query_getcachedb(client, name, qtype, &l.db, DNS_GETDB_NOLOG) == QEL_R_SUCCESS) {
    if (l.sigrdataset == nullptr) l.sigrdataset = query_newrdataset(client);
    if (l.sigrdataset == nullptr) return QEL_R_SUCCESS;
    qel_result_t r = dns_db_findext(l.db, name, nullptr, type,
                                    client->query.dboptions | DNS_DBFIND_GLUEOK | DNS_DBFIND_ADDITIONALOK,
                                    client->now, &l.node, l.fname, &cm, &ci, l.rdataset, l.sigrdataset);
    // Glue counts once it validates here.
    if (r == DNS_R_GLUE && validate(client, l.db, l.fname, l.rdataset, l.sigrdataset)) r = QEL_R_SUCCESS;
    // An ANY look-up passes over a node of unvalidated data only; for a
    // client that can take signatures its address sets are then validated
    // one by one below.
    if (r != QEL_R_SUCCESS && type == dns_rdatatype_any && wantdnssec(client)) {
      disassociate(l.rdataset);
      disassociate(l.sigrdataset);
      if (l.node != nullptr) dns_db_detachnode(l.db, &l.node);
      if (dns_db_findnodeext(l.db, name, false, &cm, &ci, &l.node) == QEL_R_SUCCESS &&
          dns_name_copy(name, l.fname, nullptr) == QEL_R_SUCCESS)
        r = QEL_R_SUCCESS;
    }
    if (!wantdnssec(client)) query_putrdataset(client, &l.sigrdataset);
    if (r == QEL_R_SUCCESS)
      found = from_cachedb = true;
    else
      l.drop_lookup();
  }

  // Last, the glue of the delegation being answered.
  if (!found) {
    dns_db_t *gluedb = client->query.gluedb;
    if (gluedb == nullptr || !dns_name_issubdomain(name, dns_db_origin(gluedb))) return QEL_R_SUCCESS;
    dns_db_attach(gluedb, &l.db);
    qel_result_t r = find_glue(l.db, name, nullptr, type, client->query.dboptions | DNS_DBFIND_GLUEOK, client->now,
                               &l.node, l.fname, &cm, &ci, l.rdataset, l.sigrdataset);
    if (r != QEL_R_SUCCESS && r != DNS_R_GLUE && r != DNS_R_ZONECUT) return QEL_R_SUCCESS;
  }

  // Found: the owner name is ours now. Sets hang on the additional
  // section's name for it when there is one, else on ours, added at the end.
  query_keepname(client, l.fname, l.dbuf);
  dns_name_t *owner = nullptr;
  bool need_addname = false, added_something = false;
  auto hang = [&]() {
    if (owner == nullptr) {
      dns_name_t *mname = nullptr;
      if (dns_message_findname(client->message, DNS_SECTION_ADDITIONAL, l.fname, dns_rdatatype_any, 0,
                               &mname, nullptr) == QEL_R_SUCCESS) {
        owner = mname;
      } else {
        owner = l.fname;
        need_addname = true;
      }
    }
    dns_message_appendset(owner, l.rdataset);
    l.rdataset = nullptr;
    added_something = true;
    if (associated(l.sigrdataset)) {
      dns_message_appendset(owner, l.sigrdataset);
      l.sigrdataset = nullptr;
    }
  };
  if (associated(l.rdataset) && l.rdataset->type == type && !query_isduplicate(client, l.fname, type, nullptr)) {
    trdataset = l.rdataset;
    hang();
  }

  // Both address types of the node found.
  if (qtype == dns_rdatatype_a && l.node != nullptr) {
    auto refill = [&]() {
      fixrdataset(client, &l.rdataset);
      if (wantdnssec(client))
        fixrdataset(client, &l.sigrdataset);
      else
        query_putrdataset(client, &l.sigrdataset);
      return l.rdataset != nullptr && (!wantdnssec(client) || l.sigrdataset != nullptr);
    };
    // An A set already in the response counts for filter-AAAA too, or the
    // filter would let the AAAA through whenever the question was for A.
    // An address set the cache holds unvalidated is given out only once it
    // validates, as on the additional-section cache's path.
    auto find = [&](dns_rdatatype_t t) {
      qel_result_t r = dns_db_findrdataset(l.db, l.node, l.version, t, 0, client->now, l.rdataset, l.sigrdataset);
      if (r == QEL_R_SUCCESS && from_cachedb &&
          (DNS_TRUST_PENDING(l.rdataset->trust) || DNS_TRUST_GLUE(l.rdataset->trust)) &&
          !validate(client, l.db, l.fname, l.rdataset, l.sigrdataset)) {
        disassociate(l.rdataset);
        disassociate(l.sigrdataset);
        r = QEL_R_NOTFOUND;
      }
      return r;
    };
    bool have_a = query_isduplicate(client, l.fname, dns_rdatatype_a, nullptr), stop = !refill();
    if (!stop && !have_a) {
      qel_result_t r = find(dns_rdatatype_a);
      if (r == DNS_R_NCACHENXDOMAIN) {
        stop = true;
      } else if (r == QEL_R_SUCCESS) {
        have_a = true;
        hang();
        stop = !refill();
      } else {
        stop = !refill();
      }
    }
    if (!stop && !query_isduplicate(client, l.fname, dns_rdatatype_aaaa, nullptr)) {
      qel_result_t r = find(dns_rdatatype_aaaa);
      if (r == QEL_R_SUCCESS && !aaaa_filtered(client, have_a, l.sigrdataset)) hang();
    }
  }

  if (added_something && need_addname) {
    dns_message_addname(client->message, l.fname, DNS_SECTION_ADDITIONAL);
    l.fname = nullptr;
  }

  // SRV targets get their addresses too.
  if (type == dns_rdatatype_srv && trdataset != nullptr)
    eresult = dns_rdataset_additionaldata(trdataset, query_addadditional, client);
  return eresult;
}

namespace {

// Is a cached entry's database and version still the current one? With no
// database given, the zone's current database.
qel_result_t query_iscachevalid(dns_zone_t *zone, dns_db_t *db, dns_db_t *db0, dns_dbversion_t *version) {
  dns_db_t *cdb = db0;
  bool taken = false;
  if (cdb == nullptr) {
    if (zone == nullptr || dns_zone_getdb(zone, &cdb) != QEL_R_SUCCESS) return QEL_R_FAILURE;
    taken = true;
  }
  dns_dbversion_t *current = nullptr;
  dns_db_currentversion(cdb, &current);
  const bool valid = cdb == db && current == version;
  dns_db_closeversion(cdb, &current, false);
  if (taken) dns_db_detach(&cdb);
  return valid ? QEL_R_SUCCESS : QEL_R_FAILURE;
}

// What the cached path holds: the name (also the found name, whose list
// carries the sets found), and the source it came from.
struct cachedlookup {
  ns_client_t *client;
  qel_buffer_t *dbuf = nullptr;
  qel_buffer_t b;
  dns_name_t *fname = nullptr;
  dns_zone_t *zone = nullptr;
  dns_db_t *db = nullptr;
  dns_dbversion_t *version = nullptr;
  bool own_version = false;  // attached by the cache (closed here), else the query's
  dns_dbnode_t *node = nullptr;

  explicit cachedlookup(ns_client_t *c) : client(c) {}
  void drop_sets() {
    if (fname == nullptr) return;
    while (fname->list.head != nullptr) {
      dns_rdataset_t *set = fname->list.head;
      qel_list_unlink(fname->list, set, &dns_rdataset_t::link);
      query_putrdataset(client, &set);
    }
  }
  void drop_source() {
    drop_sets();
    if (node != nullptr) dns_db_detachnode(db, &node);
    if (version != nullptr && own_version) dns_db_closeversion(db, &version, false);
    version = nullptr;
    own_version = false;
    if (db != nullptr) dns_db_detach(&db);
    if (zone != nullptr) dns_zone_detach(&zone);
  }
  ~cachedlookup() {
    drop_source();
    if (fname != nullptr) query_releasename(client, &fname);
  }
};

// Drops an entry and everything it lent.
void query_discardcache(ns_client_t *client, dns_rdataset_t *rdataset_base, int type, dns_rdatatype_t qtype,
                        cachedlookup *l, const dns_name_t *name) {
  l->drop_source();
  dns_rdataset_putadditional(client->view->acache, rdataset_base, type, qtype, name);
}

// The address sets of one name for the additional section, through the
// view's additional-section cache. Each source is tried in turn, a cache
// entry of it before the source itself: authoritative data, then the cache
// database, then the glue of the delegation being answered. A fresh lookup
// is remembered for the next time; then the sets go into the response.
class cached_additional : public cachedlookup {
 public:
  cached_additional(ns_client_t *c, dns_rdataset_t *rdataset_base, dns_acache_t *acache, const dns_name_t *name,
                    dns_rdatatype_t qtype)
      : cachedlookup(c), rdataset_base_(rdataset_base), acache_(acache), name_(name), qtype_(qtype) {
    query_clientinfo_init(c, &cm_, &ci_);
  }

  // Whether a name to hold the sets could be had.
  bool begin();
  void from_authcache();
  void from_zone();
  void from_cachedb();
  // False when there is no glue to add either: nothing goes into the response.
  bool from_glue();
  void lookup_addresses();
  void into_response();

  bool found = false;       // a source has the name
  bool from_cache = false;  // straight from a cache entry: nothing to look up or remember
  bool try_auth = true;

 private:
  qel_result_t cachehit(int k);

  dns_rdataset_t *rdataset_base_;
  dns_acache_t *acache_;
  const dns_name_t *name_;
  dns_rdatatype_t qtype_;
  static constexpr dns_rdatatype_t type_ = dns_rdatatype_any;
  dns_clientinfomethods_t cm_;
  dns_clientinfo_t ci_;
  int kind_ = dns_rdatasetadditional_fromauth;
};

bool cached_additional::begin() {
  dbuf = query_getnamebuf(client);
  if (dbuf == nullptr) return false;
  fname = query_newname(client, dbuf, &b);
  return fname != nullptr;
}

qel_result_t cached_additional::cachehit(int k) {
  drop_source();
  qel_result_t r = dns_rdataset_getadditional(rdataset_base_, k, type_, acache_, name_, &zone, &db, &version, &node,
                                              fname, client->message, client->now);
  own_version = version != nullptr;
  return r;
}

// Authoritative data: the cache entry first.
void cached_additional::from_authcache() {
  if (cachehit(dns_rdatasetadditional_fromauth) != QEL_R_SUCCESS) return;
  if (zone == nullptr) {
    try_auth = false;  // no zone is authoritative for the name
    drop_source();
  } else if (query_iscachevalid(zone, db, nullptr, version) != QEL_R_SUCCESS) {
    query_discardcache(client, rdataset_base_, dns_rdatasetadditional_fromauth, type_, this, name_);
  } else if (node == nullptr) {
    try_auth = false;  // nothing there
    drop_source();
  } else {
    // The client must still be allowed this zone's data.
    dns_zone_t *tzone = nullptr;
    dns_db_t *tdb = nullptr;
    dns_dbversion_t *tversion = nullptr;
    bool allowed =
        query_pinzonedb(client, name_, qtype_, DNS_GETDB_NOLOG, &tzone, &tdb, &tversion) == QEL_R_SUCCESS && tdb == db;
    if (allowed) {
      from_cache = found = true;
    } else {
      try_auth = false;
      query_discardcache(client, rdataset_base_, dns_rdatasetadditional_fromauth, type_, this, name_);
    }
  }
}

void cached_additional::from_zone() {
  drop_source();
  qel_result_t r = query_getzonedb(client, name_, qtype_, DNS_GETDB_NOLOG, &zone, &db, &version);
  if (r != QEL_R_SUCCESS) {
    // Only "no zone at all" is worth remembering: a refusal is this client's.
    if (r != DNS_R_REFUSED)
      (void)dns_rdataset_setadditional(rdataset_base_, dns_rdatasetadditional_fromauth, type_, acache_, name_, nullptr,
                                       nullptr, nullptr, nullptr, nullptr);
    drop_source();
    return;
  }
  r = dns_db_findext(db, name_, version, type_, client->query.dboptions, client->now, &node, fname, &cm_, &ci_,
                     nullptr, nullptr);
  if (r == QEL_R_SUCCESS) {
    found = true;
    kind_ = dns_rdatasetadditional_fromauth;
  } else {
    (void)dns_rdataset_setadditional(rdataset_base_, dns_rdatasetadditional_fromauth, type_, acache_, name_, zone,
                                     db, version, nullptr, nullptr);
    drop_source();
  }
}

// The cache database; its results are not remembered here.
void cached_additional::from_cachedb() {
  if (query_getcachedb(client, name_, qtype_, &db, DNS_GETDB_NOLOG) != QEL_R_SUCCESS) return;
  qel_result_t r = dns_db_findext(db, name_, nullptr, type_,
                                  client->query.dboptions | DNS_DBFIND_GLUEOK | DNS_DBFIND_ADDITIONALOK,
                                  client->now, &node, fname, &cm_, &ci_, nullptr, nullptr);
  if (r == QEL_R_SUCCESS) {
    found = true;
    kind_ = dns_rdatasetadditional_fromcache;
  } else {
    drop_source();
  }
}

// Glue of the delegation being answered.
bool cached_additional::from_glue() {
  dns_db_t *gluedb = client->query.gluedb;
  if (gluedb == nullptr || !dns_name_issubdomain(name_, dns_db_origin(gluedb))) return false;
  if (cachehit(dns_rdatasetadditional_fromglue) == QEL_R_SUCCESS) {
    if (db == gluedb && query_iscachevalid(nullptr, db, gluedb, version) == QEL_R_SUCCESS) {
      if (node == nullptr) return false;  // nothing there
      from_cache = found = true;
      return true;
    }
    query_discardcache(client, rdataset_base_, dns_rdatasetadditional_fromglue, type_, this, name_);
  }
  drop_source();
  dns_db_attach(gluedb, &db);
  dns_db_currentversion(gluedb, &version);
  own_version = true;
  qel_result_t r = find_glue(db, name_, version, type_, client->query.dboptions | DNS_DBFIND_GLUEOK, client->now,
                             &node, fname, &cm_, &ci_, nullptr, nullptr);
  if (r == QEL_R_SUCCESS || r == DNS_R_GLUE || r == DNS_R_ZONECUT) {
    found = true;
    kind_ = dns_rdatasetadditional_fromglue;
    return true;
  }
  (void)dns_rdataset_setadditional(rdataset_base_, dns_rdatasetadditional_fromglue, type_, acache_, name_, nullptr,
                                   db, version, nullptr, nullptr);
  return false;
}

// A fresh lookup: the address sets at the node, remembered for the next time.
void cached_additional::lookup_addresses() {
  for (dns_rdatatype_t t : {dns_rdatatype_a, dns_rdatatype_aaaa}) {
    if (kind_ == dns_rdatasetadditional_fromcache && query_isduplicate(client, fname, t, nullptr)) continue;
    dns_rdataset_t *set = query_newrdataset(client);
    dns_rdataset_t *sig = query_newrdataset(client);
    if (set == nullptr || sig == nullptr) {
      query_putrdataset(client, &set);
      query_putrdataset(client, &sig);
      break;
    }
    qel_result_t r = dns_db_findrdataset(db, node, version, t, 0, client->now, set, sig);
    // Cached data still pending validation is given out only once it validates.
    if (r == QEL_R_SUCCESS && kind_ == dns_rdatasetadditional_fromcache &&
        (DNS_TRUST_PENDING(set->trust) || DNS_TRUST_GLUE(set->trust)) && !validate(client, db, fname, set, sig))
      r = QEL_R_NOTFOUND;
    if (r == QEL_R_SUCCESS) {
      dns_message_appendset(fname, set);
      if (dns_rdataset_isassociated(sig))
        dns_message_appendset(fname, sig);
      else
        query_putrdataset(client, &sig);
      sig = nullptr;
    } else {
      query_putrdataset(client, &set);
      query_putrdataset(client, &sig);
      if (r == DNS_R_NCACHENXDOMAIN) break;
    }
  }
  if (kind_ != dns_rdatasetadditional_fromcache)
    (void)dns_rdataset_setadditional(rdataset_base_, kind_, type_, acache_, name_, zone, db, version, node, fname);
}

// Into the response: address sets not there yet, with their signatures.
void cached_additional::into_response() {
  dns_rdataset_t *sets[16];
  unsigned int nsets = 0;
  while (fname->list.head != nullptr && nsets < 16) {
    dns_rdataset_t *set = fname->list.head;
    qel_list_unlink(fname->list, set, &dns_rdataset_t::link);
    sets[nsets++] = set;
  }
  drop_sets();
  bool have_a = query_isduplicate(client, fname, dns_rdatatype_a, nullptr);
  for (unsigned int i = 0; i < nsets; i++)
    if (sets[i]->type == dns_rdatatype_a) have_a = true;
  dns_name_t *owner = nullptr;
  bool need_addname = false, moved_prev = false;
  for (unsigned int i = 0; i < nsets; i++) {
    dns_rdataset_t *set = sets[i];
    bool move = false;
    if (set->type == dns_rdatatype_a || set->type == dns_rdatatype_aaaa) {
      dns_rdataset_t *sig = i + 1 < nsets && sets[i + 1]->type == dns_rdatatype_rrsig ? sets[i + 1] : nullptr;
      dns_name_t *mname = nullptr;
      move = !query_isduplicate(client, fname, set->type, &mname) &&
             !(set->type == dns_rdatatype_aaaa && aaaa_filtered(client, have_a, sig));
      if (move && owner == nullptr) {
        if (mname != nullptr) {
          owner = mname;
        } else {
          owner = fname;
          need_addname = true;
        }
      }
    } else if (set->type == dns_rdatatype_rrsig) {
      move = moved_prev && wantdnssec(client);
    }
    moved_prev = move && set->type != dns_rdatatype_rrsig;
    if (move)
      dns_message_appendset(owner, set);
    else
      query_putrdataset(client, &sets[i]);
  }
  if (need_addname) {
    query_keepname(client, fname, dbuf);
    dns_message_addname(client->message, fname, DNS_SECTION_ADDITIONAL);
    fname = nullptr;
  }
}

}  // namespace

qel_result_t query_addadditional2(void *arg, const dns_name_t *name, dns_rdatatype_t qtype) {
  auto *ctx = static_cast<query_additionalctx_t *>(arg);
  ns_client_t *client = ctx->client;
  dns_acache_t *acache = client->view != nullptr ? client->view->acache : nullptr;
  if (qtype != dns_rdatatype_a || acache == nullptr) return query_addadditional(client, name, qtype);

  cached_additional l(client, ctx->rdataset, acache, name, qtype);
  if (!l.begin()) return QEL_R_SUCCESS;
  l.from_authcache();
  if (!l.found && l.try_auth) l.from_zone();
  if (!l.found) l.from_cachedb();
  if (!l.found && !l.from_glue()) return QEL_R_SUCCESS;
  if (!l.from_cache) l.lookup_addresses();
  l.into_response();
  return QEL_R_SUCCESS;
}

// ---- Sortlist ----

void setup_query_sortlist(ns_client_t *client) {
  const void *order_arg = nullptr;
  switch (ns_sortlist_setup(client->view != nullptr ? client->view->sortlist : nullptr, &client->peernetaddr,
                            &order_arg)) {
  case NS_SORTLISTTYPE_1ELEMENT:
    dns_message_setsortorder(client->message, query_sortlist_order_1element, order_arg);
    break;
  case NS_SORTLISTTYPE_2ELEMENT:
    dns_message_setsortorder(client->message, query_sortlist_order_2element, order_arg);
    break;
  case NS_SORTLISTTYPE_NONE:
    dns_message_setsortorder(client->message, nullptr, nullptr);
    break;
  }
}

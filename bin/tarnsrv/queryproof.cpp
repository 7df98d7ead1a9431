// DNSSEC proofs in answers: NSEC and NSEC3 denial of names, types and
// wildcards (RFC 4035, RFC 5155), the DS set of a referral or its absence,
// and the best NS set for an answer from the cache.

#include <tarnsrv/queryanswer.h>

#include "queryanswer_p.h"

#include <tarnsrv/client.h>
#include <tarnsrv/log.h>
#include <tarnsrv/query.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/nsec3.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/view.h>
#include <qel/assertions.h>

using namespace ns_answer;

namespace {

// The library's value for a hash algorithm it does not name.
constexpr std::uint8_t kUnknownHash = 245;

// Name and set slots of one proof step, given back whatever is left.
struct proofslots {
  ns_client_t *client;
  // Backs fname while a name is being built. It goes along to query_addrrset with the name, except
  // where the name was committed earlier.
  qel_buffer_t *dbuf = nullptr;
  qel_buffer_t b;
  dns_name_t *fname = nullptr;
  dns_rdataset_t *rdataset = nullptr;
  dns_rdataset_t *sigrdataset = nullptr;

  // No slot is filled here: a caller either uses get() or fills only the slots that it needs.
  explicit proofslots(ns_client_t *c) : client(c) {}
  // A name, a set and a signature set; false when one cannot be had.
  bool get() {
    fixfname(client, &fname, &dbuf, &b);
    fixrdataset(client, &rdataset);
    fixrdataset(client, &sigrdataset);
    return fname != nullptr && rdataset != nullptr && sigrdataset != nullptr;
  }
  // Passes the slots by address, so that whatever query_addrrset takes over is no longer here for
  // put() to give back. Call get() again before the next proof step.
  void add() {
    query_addrrset(client, &fname, &rdataset, &sigrdataset, dbuf, DNS_SECTION_AUTHORITY);
  }
  void put() {
    query_putrdataset(client, &rdataset);
    query_putrdataset(client, &sigrdataset);
    if (fname != nullptr) query_releasename(client, &fname);
  }
  // Lets the functions below return at any step: slots that did not go into the message are given
  // back here.
  ~proofslots() { put(); }
};

// name cut to its last `labels` labels, into out (which has a buffer).
void suffix_of(const dns_name_t *name, unsigned int labels, dns_name_t *out) {
  if (dns_name_countlabels(name) == labels)
    RUNTIME_CHECK(dns_name_copy(name, out, nullptr) == QEL_R_SUCCESS);
  else
    dns_name_split(name, labels, nullptr, out);
}

}  // namespace

// Hashes qname and looks up the NSEC3 that matches or covers the hash, leaving the record in
// rdataset, sigrdataset and fname. There is no result code: callers test whether rdataset is
// associated. With found given, a name in an opt-out span is shortened label by label, and found
// receives the name that the record is about.
void query_findclosestnsec3(dns_name_t *qname, dns_db_t *db, dns_dbversion_t *version,
                            ns_client_t *client, dns_rdataset_t *rdataset,
                            dns_rdataset_t *sigrdataset, dns_name_t *fname, bool exact,
                            dns_name_t *found) {
  std::uint8_t hash;
  std::uint16_t iterations;
  unsigned char salt[256];
  // Capacity going in, real length coming out. NSEC3 stores the salt length in one octet, so 255
  // bytes is the longest salt.
  std::size_t salt_length = sizeof(salt);
  if (dns_db_getnsec3parameters(db, version, &hash, nullptr, &iterations, salt, &salt_length) != QEL_R_SUCCESS)
    return;
  if (hash == kUnknownHash) hash = dns_hash_sha1;

  dns_clientinfomethods_t cm;
  dns_clientinfo_t ci;
  query_clientinfo_init(client, &cm, &ci);
  const dns_name_t *origin = dns_db_origin(db);
  const unsigned int labels = dns_name_countlabels(qname);
  unsigned int skip = 0;
  // A view onto qname's labels, not a copy: dropping leading labels costs nothing, but qname must
  // not change while this is in use.
  dns_name_t name;
  unsigned char offsets[DNS_NAME_MAXLABELS];
  dns_name_init(&name, offsets);
  dns_name_getlabelsequence(qname, 0, labels, &name);

  for (;;) {
    dns_fixedname_t fixed;
    dns_name_t *hashed = dns_fixedname_initname(&fixed);
    if (dns_nsec3_hashname(&fixed, nullptr, nullptr, &name, origin, hash, iterations, salt, salt_length) !=
        QEL_R_SUCCESS)
      return;
    // FORCENSEC3 makes the find search the NSEC3 records. Success means that the hash itself has a
    // record; NXDOMAIN with a set bound means that the record covers the hash.
    qel_result_t result =
        dns_db_findext(db, hashed, version, dns_rdatatype_nsec3, client->query.dboptions | DNS_DBFIND_FORCENSEC3,
                       client->now, nullptr, fname, &cm, &ci, rdataset, sigrdataset);
    if (result == DNS_R_NXDOMAIN) {
      if (!dns_rdataset_isassociated(rdataset)) return;
      // Stays false when the record cannot be read, which ends the search with this record instead
      // of climbing further.
      bool optout = false;
      if (dns_rdataset_first(rdataset) == QEL_R_SUCCESS) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdata_nsec3_t nsec3;
        dns_rdataset_current(rdataset, &rdata);
        if (dns_rdata_tostruct(&rdata, &nsec3, nullptr) == QEL_R_SUCCESS)
          optout = (nsec3.flags & DNS_NSEC3FLAG_OPTOUT) != 0;
      }
      // Inside an opt-out span nothing is proved about this name: try its parent.
      if (found != nullptr && optout && skip + 1 < labels && dns_name_issubdomain(&name, origin)) {
        // The sets must be unbound before the next find can fill them. The climb ends at the
        // zone's origin: a name above it fails the subdomain test.
        disassociate(rdataset);
        disassociate(sigrdataset);
        skip++;
        // For qname a.b.example. (4 labels with the root), skip 1 gives b.example. with 3 labels.
        dns_name_getlabelsequence(qname, skip, labels - skip, &name);
        ns_client_log(client, DNS_LOGCATEGORY_DNSSEC, NS_LOGMODULE_QUERY, QEL_LOG_DEBUG(3),
                      "looking for closest provable encloser");
        continue;
      }
      // The exact flag only decides what is logged; a record of the other kind is still handed
      // back.
      if (exact)
        ns_client_log(client, DNS_LOGCATEGORY_DNSSEC, NS_LOGMODULE_QUERY, QEL_LOG_WARNING,
                      "expected a exact match NSEC3, got a covering record");
    } else if (result != QEL_R_SUCCESS) {
      return;
    } else if (!exact) {
      ns_client_log(client, DNS_LOGCATEGORY_DNSSEC, NS_LOGMODULE_QUERY, QEL_LOG_WARNING,
                    "expected covering NSEC3, got an exact match");
    }
    // found may be qname itself, as in query_addwildcardproof. name then points into the very
    // bytes to be overwritten, so the shortened name goes through a separate buffer. With skip 0
    // it already holds the right value.
    if (found == qname) {
      if (skip != 0) {
        dns_fixedname_t fcut;
        dns_name_t *cut = dns_fixedname_initname(&fcut);
        RUNTIME_CHECK(dns_name_copy(&name, cut, nullptr) == QEL_R_SUCCESS);
        RUNTIME_CHECK(dns_name_copy(cut, found, nullptr) == QEL_R_SUCCESS);
      }
    } else if (found != nullptr) {
      RUNTIME_CHECK(dns_name_copy(&name, found, nullptr) == QEL_R_SUCCESS);
    }
    return;
  }
}

// Proves that no closer name than the one answered exists, by NSEC or NSEC3, whichever the first
// find shows the zone to have. With ispositive the answer came from a wildcard and only the
// missing name is proved; otherwise the wildcard is dealt with too. nodata says that the wildcard
// exists but lacks the type. A step that fails ends the function, leaving the records added so
// far.
[[gnu::noinline]] void query_addwildcardproof(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                                               dns_name_t *name, bool ispositive, bool nodata) {
  // Without NOWILD a wildcard could match the name, and the find would not report it as missing.
  const unsigned int options = client->query.dboptions | DNS_DBFIND_NOWILD;
  dns_clientinfomethods_t cm;
  dns_clientinfo_t ci;
  query_clientinfo_init(client, &cm, &ci);
  dns_fixedname_t fwname;
  dns_name_t *wname = dns_fixedname_initname(&fwname);
  dns_fixedname_t fname2;
  dns_name_t *current = dns_fixedname_initname(&fname2);
  // A copy, because the second pass overwrites it with the wildcard name.
  RUNTIME_CHECK(dns_name_copy(name, current, nullptr) == QEL_R_SUCCESS);

  // At most twice: the name, then the wildcard that would have matched it.
  for (int pass = 0; pass < 2; pass++) {
    proofslots s(client);
    if (!s.get()) return;
    dns_dbnode_t *node = nullptr;
    qel_result_t result = dns_db_findext(db, current, version, dns_rdatatype_nsec, options, 0, &node, s.fname,
                                         &cm, &ci, s.rdataset, s.sigrdataset);
    // Only the bound sets are needed, so the node reference is dropped at once, before any return.
    if (node != nullptr) dns_db_detachnode(db, &node);

    if (!dns_rdataset_isassociated(s.rdataset)) {
      // NSEC3: closest encloser, next closer name, wildcard at the encloser.
      dns_fixedname_t fcname;
      dns_name_t *cname = dns_fixedname_initname(&fcname);
      unsigned int labels = dns_name_countlabels(current);
      unsigned int skip = 0;
      // Drops leading labels until a name is no longer missing. For a.b.example. where only
      // example. exists, a.b.example. and b.example. give NXDOMAIN and the loop stops at example.
      // with skip 2. When just the root label is left it gives up.
      while (result == DNS_R_NXDOMAIN) {
        if (labels - skip <= 1) return;
        skip++;
        dns_name_t shorter;
        dns_name_init(&shorter, nullptr);
        dns_name_getlabelsequence(current, skip, labels - skip, &shorter);
        RUNTIME_CHECK(dns_name_copy(&shorter, cname, nullptr) == QEL_R_SUCCESS);
        result = dns_db_findext(db, cname, version, dns_rdatatype_nsec, options, 0, nullptr, s.fname, &cm, &ci,
                                nullptr, nullptr);
      }
      // The loop did not run, so cname is still empty and the name itself is the encloser.
      if (skip == 0) RUNTIME_CHECK(dns_name_copy(current, cname, nullptr) == QEL_R_SUCCESS);
      // The finds above wrote into the slot's name: start it afresh.
      if (s.fname != nullptr) query_releasename(client, &s.fname);
      if (!s.get()) return;

      // cname is both input and output: inside an opt-out span it comes back as the shorter name
      // that can be proved, and the steps below build on that.
      query_findclosestnsec3(cname, db, nullptr, client, s.rdataset, s.sigrdataset, s.fname, true, cname);
      if (!dns_rdataset_isassociated(s.rdataset)) return;
      // A positive answer leaves this record out, since the label count in the answer's RRSIG
      // already tells the encloser. The search was still needed to settle cname.
      if (!ispositive) s.add();

      if (!s.get()) return;
      // The next closer name has one label more than the encloser: for a.b.example. (4) and
      // example. (2), 3 labels give b.example. The cap at labels covers an encloser equal to the
      // name itself, where 5 would exceed the 4 there are.
      suffix_of(current, dns_name_countlabels(cname) + 1 <= labels ? dns_name_countlabels(cname) + 1 : labels,
                wname);
      query_findclosestnsec3(wname, db, nullptr, client, s.rdataset, s.sigrdataset, s.fname, false, nullptr);
      if (!dns_rdataset_isassociated(s.rdataset)) return;
      s.add();
      if (ispositive) return;

      if (!s.get()) return;
      if (dns_name_concatenate(dns_wildcardname, cname, wname, nullptr) != QEL_R_SUCCESS) return;
      // nodata serves as the exact flag: an existing wildcard should have a matching record, a
      // missing one a covering record.
      query_findclosestnsec3(wname, db, nullptr, client, s.rdataset, s.sigrdataset, s.fname, nodata, nullptr);
      if (!dns_rdataset_isassociated(s.rdataset)) return;
      s.add();
      return;
    }

    // The name exists, so there is no absence to prove.
    if (result != DNS_R_NXDOMAIN) return;
    bool have_wname = false;
    if (!ispositive && dns_rdataset_first(s.rdataset) == QEL_R_SUCCESS) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdata_nsec_t nsec;
      dns_rdataset_current(s.rdataset, &rdata);
      if (dns_rdata_tostruct(&rdata, &nsec, nullptr) == QEL_R_SUCCESS) {
        int order;
        // Labels shared with the NSEC's owner and with its next name; the larger count marks the
        // closest encloser. For a.b.example. between example. and z.b.example. these are 2 and 3,
        // so the encloser is b.example. and the wildcard to deny is *.b.example.
        unsigned int olabels = 0, nlabels = 0;
        (void)dns_name_fullcompare(current, s.fname, &order, &olabels);
        (void)dns_name_fullcompare(current, &nsec.next, &order, &nlabels);
        // A chain whose next name is at or below ours proves nothing here.
        if (dns_name_countlabels(current) <= nlabels) return;
        dns_fixedname_t fce;
        dns_name_t *ce = dns_fixedname_initname(&fce);
        dns_name_split(current, olabels > nlabels ? olabels : nlabels, nullptr, ce);
        have_wname = dns_name_concatenate(dns_wildcardname, ce, wname, nullptr) == QEL_R_SUCCESS;
      }
    }
    // Comes after the comparisons, which still need the owner name and the record that this gives
    // away.
    s.add();
    // When the name asked for is that wildcard, the record just added already denies it.
    if (!have_wname || dns_name_equal(current, wname)) return;
    // The NSEC that covers the wildcard, when it is another one.
    RUNTIME_CHECK(dns_name_copy(wname, current, nullptr) == QEL_R_SUCCESS);
    // Makes the second pass add its NSEC and stop, without deriving a further wildcard.
    ispositive = true;
  }
}

// Adds the NSEC that shows a type to be missing. A name expanded from a wildcard also needs proof
// that no closer name exists, and its NSEC must appear under the wildcard's own name, which is
// rebuilt from the signature's label count.
void query_addnxrrsetnsec(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                          dns_name_t **namep, dns_rdataset_t **rdatasetp,
                          dns_rdataset_t **sigrdatasetp) {
  if (((*namep)->attributes & DNS_NAMEATTR_WILDCARD) == 0) {
    query_addrrset(client, namep, rdatasetp, sigrdatasetp, nullptr, DNS_SECTION_AUTHORITY);
    return;
  }
  // Without a signature there is no telling which wildcard the name was expanded from.
  if (sigrdatasetp == nullptr || !associated(*sigrdatasetp)) return;
  if (dns_rdataset_first(*sigrdatasetp) != QEL_R_SUCCESS) return;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdata_rrsig_t sig;
  dns_rdataset_current(*sigrdatasetp, &rdata);
  if (dns_rdata_tostruct(&rdata, &sig, nullptr) != QEL_R_SUCCESS) return;
  const unsigned int labels = dns_name_countlabels(*namep);
  // The RRSIG count leaves out the root and the asterisk. For a.b.example. made from *.example. it
  // is 1, and 1 + 1 is below 4, so the name was expanded. Signed under its own name it would be 3,
  // and 3 + 1 is not below 4.
  if ((unsigned int)sig.labels + 1 >= labels) return;

  query_addwildcardproof(client, db, version, client->query.qname, true, false);

  // The NSEC of the wildcard itself, under its wildcard owner name.
  proofslots s(client);
  // Only a name is fetched, as the sets are the caller's.
  fixfname(client, &s.fname, &s.dbuf, &s.b);
  if (s.fname == nullptr) return;
  dns_fixedname_t fsuffix;
  dns_name_t *suffix = dns_fixedname_initname(&fsuffix);
  // Continuing that example, 2 labels give the suffix example. and the owner *.example.
  dns_name_split(*namep, sig.labels + 1, nullptr, suffix);
  if (dns_name_concatenate(dns_wildcardname, suffix, s.fname, nullptr) != QEL_R_SUCCESS) return;
  query_addrrset(client, &s.fname, rdatasetp, sigrdatasetp, s.dbuf, DNS_SECTION_AUTHORITY);
}

// Adds the denial proof that is attached to the set itself, so no database is searched. A set
// without one adds nothing. The closest encloser's record is a second step, taken only when the
// set is marked as having it.
[[gnu::noinline]] void query_addnoqnameproof(ns_client_t *client, dns_rdataset_t *rdataset) {
  if (rdataset == nullptr) return;
  proofslots s(client);
  if (!s.get()) return;
  if (dns_rdataset_getnoqname(rdataset, s.fname, s.rdataset, s.sigrdataset) != QEL_R_SUCCESS) return;
  s.add();
  if ((rdataset->attributes & DNS_RDATASETATTR_CLOSEST) == 0) return;
  if (!s.get()) return;
  if (dns_rdataset_getclosest(rdataset, s.fname, s.rdataset, s.sigrdataset) != QEL_R_SUCCESS) return;
  s.add();
}

// Completes a referral. The DS set or the NSEC at the delegation joins the NS set's owner name, so
// the NS set must already head the authority section. When neither is there with a signature, a
// zone is searched for NSEC3 records instead.
void query_addds(ns_client_t *client, dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                 dns_name_t *name) {
  proofslots s(client);
  // No name is taken yet, because these sets go under the referral's existing owner name.
  s.rdataset = query_newrdataset(client);
  s.sigrdataset = query_newrdataset(client);
  if (s.rdataset == nullptr || s.sigrdataset == nullptr) return;

  qel_result_t result =
      dns_db_findrdataset(db, node, version, dns_rdatatype_ds, 0, client->now, s.rdataset, s.sigrdataset);
  // Without a DS set, the NSEC at the same node shows that there is none.
  if (result == QEL_R_NOTFOUND)
    result = dns_db_findrdataset(db, node, version, dns_rdatatype_nsec, 0, client->now, s.rdataset, s.sigrdataset);
  if ((result == QEL_R_SUCCESS || result == QEL_R_NOTFOUND) && dns_rdataset_isassociated(s.rdataset) &&
      dns_rdataset_isassociated(s.sigrdataset)) {
    // Beside the referral's NS set, on the same owner name.
    dns_name_t *rname = client->message->sections[DNS_SECTION_AUTHORITY].head;
    if (rname == nullptr || dns_message_findtype(rname, dns_rdatatype_ns, 0, nullptr) != QEL_R_SUCCESS) return;
    dns_message_appendset(rname, s.rdataset);
    // The message holds the set now; clearing the slot keeps the destructor from giving it back as
    // well.
    s.rdataset = nullptr;
    dns_message_appendset(rname, s.sigrdataset);
    s.sigrdataset = nullptr;
    return;
  }

  if (!dns_db_iszone(db)) return;
  // NSEC3: the delegation's own NSEC3, or for an opt-out span the closest
  // provable encloser's and the one covering the next closer name.
  if (!s.get()) return;
  dns_fixedname_t ffound;
  dns_name_t *found = dns_fixedname_initname(&ffound);
  // found is separate from name here, so comparing the two afterwards tells whether the search had
  // to climb.
  query_findclosestnsec3(name, db, version, client, s.rdataset, s.sigrdataset, s.fname, true, found);
  if (!dns_rdataset_isassociated(s.rdataset)) return;
  s.add();
  if (dns_name_equal(name, found)) return;
  dns_fixedname_t fnext;
  dns_name_t *next = dns_fixedname_initname(&fnext);
  // With name a.b.example. and found example., 2 + 1 labels give b.example.
  suffix_of(name, dns_name_countlabels(found) + 1, next);
  if (!s.get()) return;
  query_findclosestnsec3(next, db, version, client, s.rdataset, s.sigrdataset, s.fname, false, nullptr);
  if (!dns_rdataset_isassociated(s.rdataset)) return;
  s.add();
}

// Looks for a delegation in the zone first, then for a deeper one in the cache where the query may
// use it. The chosen set must pass the trust checks before it goes into the authority section;
// otherwise nothing is added.
void query_addbestns(ns_client_t *client) {
  dns_zone_t *zone = nullptr;
  dns_db_t *db = nullptr;
  dns_dbversion_t *version = nullptr;
  bool is_zone = false;
  if (query_getdb(client, client->query.qname, dns_rdatatype_ns, 0, &zone, &db, &version, &is_zone) !=
      QEL_R_SUCCESS)
    return;

  dns_clientinfomethods_t cm;
  dns_clientinfo_t ci;
  query_clientinfo_init(client, &cm, &ci);
  proofslots s(client);
  // A delegation from a zone set aside while the cache is asked for a deeper one.
  proofslots z(client);
  dns_dbnode_t *node = nullptr;
  bool name_kept = false;  // s.fname was committed already (the zone's name)

  // The node goes before the database it belongs to. This runs once when the search moves from
  // zone to cache and again at the end, hence the tests.
  auto cleanup = [&]() {
    if (node != nullptr) dns_db_detachnode(db, &node);
    if (db != nullptr) dns_db_detach(&db);
    if (zone != nullptr) dns_zone_detach(&zone);
  };

  // Two rounds at most: the first may be for a zone, and the second has is_zone false and leaves
  // by the break.
  for (;;) {
    s.dbuf = query_getnamebuf(client);
    if (s.dbuf == nullptr) return cleanup();
    s.fname = query_newname(client, s.dbuf, &s.b);
    s.rdataset = query_newrdataset(client);
    if (s.fname == nullptr || s.rdataset == nullptr) return cleanup();
    // Cache data needs its signatures for the validation and trust checks even when the client did
    // not ask for them; they are dropped before the answer.
    if (wantdnssec(client) || !is_zone) {
      s.sigrdataset = query_newrdataset(client);
      if (s.sigrdataset == nullptr) return cleanup();
    }
    if (!is_zone) break;
    qel_result_t result = dns_db_findext(db, client->query.qname, version, dns_rdatatype_ns, client->query.dboptions,
                                         client->now, &node, s.fname, &cm, &ci, s.rdataset, s.sigrdataset);
    if (result != DNS_R_DELEGATION) return cleanup();
    // With no cache to ask, the zone's delegation is used as it is, skipping the zone cut search
    // and validation.
    if ((client->query.attributes & NS_QUERYATTR_CACHEOK) == 0 || client->view == nullptr ||
        client->view->cache_db == nullptr) {
      goto add;
    }
    // Keep the zone's delegation and ask the cache for a deeper one.
    query_keepname(client, s.fname, s.dbuf);
    z.fname = s.fname;
    s.fname = nullptr;
    z.rdataset = s.rdataset;
    s.rdataset = nullptr;
    z.sigrdataset = s.sigrdataset;
    s.sigrdataset = nullptr;
    cleanup();
    // The version belonged to the zone's database, which db no longer refers to.
    version = nullptr;
    dns_db_attach(client->view->cache_db, &db);
    is_zone = false;
  }

  {
    qel_result_t result = dns_db_findzonecut(db, client->query.qname, client->query.dboptions, client->now,
                                             s.fname, s.rdataset, s.sigrdataset);
    bool use_zone = false;
    if (result == QEL_R_SUCCESS) {
      // A cached cut wins only at or below the zone's. If the zone delegates sub.example., a
      // cached a.sub.example. is used, while a cached example. gives way to the zone's.
      use_zone = z.fname != nullptr && !dns_name_issubdomain(s.fname, z.fname);
    } else if (z.fname != nullptr) {
      use_zone = true;
    } else {
      return cleanup();
    }
    if (use_zone) {
      // Gives back the cache's slots before they are overwritten. Each z slot is then cleared, so
      // that only one destructor releases it.
      s.put();
      s.fname = z.fname;
      z.fname = nullptr;
      s.rdataset = z.rdataset;
      z.rdataset = nullptr;
      s.sigrdataset = z.sigrdataset;
      z.sigrdataset = nullptr;
      name_kept = true;
    }
  }

  {
    // Pending and glue data are validated on the spot.
    const bool pending = DNS_TRUST_PENDING(s.rdataset->trust) ||
                         (associated(s.sigrdataset) && DNS_TRUST_PENDING(s.sigrdataset->trust));
    // A failed validation is tolerated only where the query accepts pending data.
    if (pending && !validate(client, db, s.fname, s.rdataset, s.sigrdataset) &&
        (client->query.dboptions & DNS_DBFIND_PENDINGOK) == 0)
      return cleanup();
    const bool glue = DNS_TRUST_GLUE(s.rdataset->trust) ||
                      (associated(s.sigrdataset) && DNS_TRUST_GLUE(s.sigrdataset->trust));
    // Glue that fails is refused only for an answer still marked secure to a client that wants
    // DNSSEC; others get it unvalidated.
    if (glue && !validate(client, db, s.fname, s.rdataset, s.sigrdataset) &&
        (client->query.attributes & NS_QUERYATTR_SECURE) != 0 && wantdnssec(client))
      return cleanup();
  }

// An answer still marked secure must not carry a less trusted NS set to a client that wants DNSSEC
// or the AD bit, so the set is left out.
add:
  if ((client->query.attributes & NS_QUERYATTR_SECURE) != 0 &&
      (wantdnssec(client) || (client->attributes & NS_CLIENTATTR_WANTAD) != 0) &&
      (s.rdataset->trust != dns_trust_secure ||
       (associated(s.sigrdataset) && s.sigrdataset->trust != dns_trust_secure)))
    return cleanup();
  if (!wantdnssec(client)) query_putrdataset(client, &s.sigrdataset);
  query_addrrset(client, &s.fname, &s.rdataset, &s.sigrdataset, name_kept ? nullptr : s.dbuf,
                 DNS_SECTION_AUTHORITY);
  cleanup();
}

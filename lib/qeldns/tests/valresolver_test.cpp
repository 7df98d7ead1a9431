// The validator inside the resolver: a signed hierarchy served by scripted
// authorities, fetched by a validating view, and what the cache then holds.
#include <dns/keytable.h>
#include <dns/validator.h>

#include "resolver_util.h"
#include "valtest_util.h"

namespace {

using restest::query;
using restest::reply;

// Gives the spelling with a final dot that keys `where` and starts each record line.
// dns_name_format drops that dot except for the root, so "secure.test" becomes "secure.test."
// while "." is returned unchanged.
std::string nametext(const dns_name_t *n) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(n, buf, sizeof(buf));
  std::string s = buf;
  return s == "." ? s : s + ".";
}

// The zones, their servers, and the trust anchor; made once.
struct signed_world : vt::world {
  // Points at the root zone's own key, which ~zone frees, so it must not be freed through this
  // pointer.
  dst_key_t *anchor = nullptr;

  // The order matters. nsec() and nsec3() derive the chain from the records present, and build()
  // signs what is there, so a record added later would be neither proved nor signed. delegate()
  // writes into the parent and needs just the child's keys, made by mk(); each parent is therefore
  // built after its delegations.
  signed_world() {
    vt::zone *root = mk(".", "127.0.0.2");
    vt::zone *test = mk("test.", "127.0.0.3");
    vt::zone *secure = mk("secure.test.", "127.0.0.4");
    // Algorithm 0 makes no key, so build() leaves this zone's sets without signatures.
    vt::zone *insecure = mk("insecure.test.", "127.0.0.4", 0);
    vt::zone *badsig = mk("badsig.test.", "127.0.0.4");
    vt::zone *wild = mk("wild.test.", "127.0.0.4");
    // With just this record below it, w.wild.test. exists as an empty name. It is the closest
    // encloser of host.w.wild.test., which is where the wildcard expands.
    wild->add("*.w.wild.test.", dns_rdatatype_a, "192.0.2.9");
    for (auto *z : {secure, badsig, wild}) {
      z->nsec();
      z->build();
    }
    insecure->build();
    delegate(test, secure, true);
    delegate(test, badsig, true);
    delegate(test, wild, true);
    // No DS goes into test. for this child. As opt-out is off, nsec3() still makes a record for
    // insecure.test., and its bitmap lists NS but no DS: the signed proof that the child is
    // unsigned.
    delegate(test, insecure, false);
    test->nsec3(1, "ab", false);
    test->build();
    delegate(root, test, true);
    root->nsec();
    root->build();
    // Must follow build(), which makes the signatures. The DS and DNSKEY sets still verify, so
    // validation fails on the answer itself and not on the chain above it.
    badsig->corrupt_signature("www.badsig.test.", dns_rdatatype_a);
    anchor = root->keys[0];
  }

  void lines(std::vector<std::string> &out, const dns_name_t *owner, dns_rdataset_t *set) {
    // Unsigned sets, such as the NS set at a cut, have null sigs and add no lines.
    if (set == nullptr) return;
    char type[DNS_RDATATYPE_FORMATSIZE];
    dns_rdatatype_format(set->type, type, sizeof(type));
    for (qel_result_t r = dns_rdataset_first(set); r == QEL_R_SUCCESS; r = dns_rdataset_next(set)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(set, &rd);
      out.push_back(nametext(owner) + " 300 " + type + " " + st.totext(&rd));
    }
  }
  // `owner` replaces the stored name on data and signatures alike. For a wildcard the lines then
  // carry the query name, while the RRSIG's label count still betrays the expansion: 3 for
  // *.w.wild.test. against the 4 labels of host.w.wild.test.
  void rrset_lines(std::vector<std::string> &out, vt::rrset *rs, const dns_name_t *owner = nullptr) {
    lines(out, owner != nullptr ? owner : rs->owner, rs->set);
    lines(out, owner != nullptr ? owner : rs->owner, rs->sigs);
  }
  // Sends the zone's whole chain, so the validator has to pick the records that match or cover the
  // name.
  void proofs(std::vector<std::string> &out, vt::zone *z) {
    for (auto &s : z->sets)
      if (s.type == dns_rdatatype_nsec || s.type == dns_rdatatype_nsec3) rrset_lines(out, &s);
  }

  // What the server at `addr` answers: authoritative data, referrals with
  // their DS sets or proofs, and wildcard expansions with their proofs.
  std::mutex lock;  // the authorities answer on several workers at once
  // server() picks the deepest zone at `addr`, lookup() classifies the question, and the sets
  // found become text. The lock spans the whole call because even these lookups append names to
  // the shared `st`.
  reply serve(const std::string &addr, const query &q) {
    std::lock_guard<std::mutex> g(lock);
    dns_name_t *name = st.name(q.name);
    vt::zone *z = server(name, q.type, addr);
    reply r;
    if (z == nullptr) {
      r.rcode = 5;
      return r;
    }
    found got = lookup(z, name, q.type);
    switch (got.result) {
      case DNS_R_DELEGATION: {
        r.aa = false;
        rrset_lines(r.authority, got.set);
        if (got.ds != nullptr) rrset_lines(r.authority, got.ds);
        std::string cut = nametext(got.owner);
        // The parent's records hold no address for the child's server, so the glue comes from
        // `where`.
        r.additional = {"ns." + cut + " 300 A " + where[cut]};
        break;
      }
      case QEL_R_SUCCESS:
        rrset_lines(r.answer, got.set, got.owner);
        // The root's origin is dropped to give "ns." and not "ns..".
        if (q.type == dns_rdatatype_ns) r.additional = {"ns." + (z->origin == "." ? "" : z->origin) + " 300 A " + addr};
        break;
      default:
        // DNS_R_NXRRSET keeps the default rcode; both negative results carry the SOA and the
        // proofs.
        if (got.result == DNS_R_NXDOMAIN) r.rcode = 3;
        rrset_lines(r.authority, z->find(z->origin, dns_rdatatype_soa));
        break;
    }
    if (got.proofs) proofs(r.authority, z);
    return r;
  }
};

signed_world *world = nullptr;

struct ValResolver : restest::fixture {
  static void SetUpTestSuite() { world = new signed_world(); }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    fixture::SetUp();
    for (const char *addr : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
      std::string a = addr;
      // `a` is captured by value because the handler outlives the loop iteration.
      auth.set(a, [a](const query &q) -> std::vector<reply> { return {world->serve(a, q)}; });
    }
    view->dnssec_validation = true;
    ASSERT_EQ(dns_view_initsecroots(view, mctx), QEL_R_SUCCESS);
    dst_key_t *pub = vt::public_key(mctx, world->anchor);
    ASSERT_EQ(dns_keytable_add(view->secroots, false, &pub), QEL_R_SUCCESS);
  }
  dns_trust_t cachedtrust(const char *name, dns_rdatatype_t type) {
    dns_db_t *db = nullptr;
    dns_cache_attachdb(cache, &db);
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    dbtest::tname n(name);
    dns_trust_t t = dns_trust_none;
    // PENDINGOK makes unvalidated data visible, so its pending trust is reported instead of a
    // miss. A lookup that does not succeed may still bind the set, and its trust counts too.
    if (dns_db_find(db, n.n, nullptr, type, DNS_DBFIND_PENDINGOK, 0, nullptr, nullptr, &set, nullptr) ==
            QEL_R_SUCCESS ||
        dns_rdataset_isassociated(&set))
      t = set.trust;
    if (dns_rdataset_isassociated(&set)) dns_rdataset_disassociate(&set);
    dns_db_detach(&db);
    return t;
  }
};

TEST_F(ValResolver, SecureInsecureAndBogusAnswers) {
  struct {
    const char *name;
    dns_rdatatype_t type;
    qel_result_t result;
    dns_trust_t trust;  // of the cached answer (none: nothing cached)
  } cases[] = {
      {"www.secure.test.", dns_rdatatype_a, QEL_R_SUCCESS, dns_trust_secure},
      {"nx.secure.test.", dns_rdatatype_a, DNS_R_NCACHENXDOMAIN, dns_trust_none},
      {"www.secure.test.", dns_rdatatype_txt, DNS_R_NCACHENXRRSET, dns_trust_none},
      {"host.w.wild.test.", dns_rdatatype_a, QEL_R_SUCCESS, dns_trust_secure},
      {"www.insecure.test.", dns_rdatatype_a, QEL_R_SUCCESS, dns_trust_authanswer},
      {"www.badsig.test.", dns_rdatatype_a, DNS_R_NOVALIDSIG, dns_trust_none},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    restest::waiter w;
    EXPECT_EQ(resolve(w, c.name, c.type), c.result);
    if (c.result == QEL_R_SUCCESS) {
      ASSERT_TRUE(dns_rdataset_isassociated(&w.rdataset));
      EXPECT_EQ(w.rdataset.trust, c.trust);
      EXPECT_EQ(cachedtrust(c.name, c.type), c.trust);
    }
    if (c.result == DNS_R_NCACHENXDOMAIN || c.result == DNS_R_NCACHENXRRSET) {
      ASSERT_TRUE(dns_rdataset_isassociated(&w.rdataset));
      EXPECT_EQ(w.rdataset.trust, dns_trust_secure);
    }
  }
  EXPECT_GT(counter(dns_resstatscounter_val), 0u);
  EXPECT_GE(counter(dns_resstatscounter_valsuccess), 3u);
  EXPECT_EQ(counter(dns_resstatscounter_valnegsuccess), 3u);  // name error, no data, insecure.test.'s DS absence
  EXPECT_EQ(counter(dns_resstatscounter_valfail), 1u);
  // The chain's key sets were raised to secure in the cache, so the next
  // answer of the zone costs one signature check.
  EXPECT_EQ(cachedtrust("secure.test.", dns_rdatatype_dnskey), dns_trust_secure);
  EXPECT_EQ(cachedtrust("secure.test.", dns_rdatatype_ds), dns_trust_secure);
  std::uint64_t before = counter(dns_resstatscounter_val);
  // Counts DNSKEY and DS queries at all the servers; each comparison adds 0 or 1.
  auto chainqueries = [&] {
    std::size_t n = 0;
    for (auto &q : auth.asked()) n += q.type == dns_rdatatype_dnskey || q.type == dns_rdatatype_ds;
    return n;
  };
  std::size_t chain = chainqueries();
  restest::waiter w;
  // The referral gave this address without a signature, so there is still a signed answer to
  // validate.
  EXPECT_EQ(resolve(w, "ns.secure.test.", dns_rdatatype_a), QEL_R_SUCCESS);
  EXPECT_EQ(w.rdataset.trust, dns_trust_secure);
  EXPECT_EQ(counter(dns_resstatscounter_val), before + 1);
  EXPECT_EQ(chainqueries(), chain);  // the keys came from the cache
}

TEST_F(ValResolver, CachedWildcardAnswerKeepsItsProof) {
  restest::waiter w;
  ASSERT_EQ(resolve(w, "host.w.wild.test.", dns_rdatatype_a), QEL_R_SUCCESS);
  dns_db_t *db = nullptr;
  dns_cache_attachdb(cache, &db);
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  dbtest::tname n("host.w.wild.test.");
  // Options are 0 here, without the PENDINGOK that cachedtrust uses.
  ASSERT_EQ(dns_db_find(db, n.n, nullptr, dns_rdatatype_a, 0, 0, nullptr, nullptr, &set, nullptr), QEL_R_SUCCESS);
  EXPECT_EQ(set.trust, dns_trust_secure);
  // The attribute marks a stored proof that the query name itself does not exist, which a wildcard
  // answer needs whenever it is served again.
  EXPECT_NE(set.attributes & DNS_RDATASETATTR_NOQNAME, 0u);
  dns_fixedname_t fn;
  dns_rdataset_t neg, negsig;
  dns_rdataset_init(&neg);
  dns_rdataset_init(&negsig);
  ASSERT_EQ(dns_rdataset_getnoqname(&set, dns_fixedname_initname(&fn), &neg, &negsig), QEL_R_SUCCESS);
  EXPECT_EQ(neg.type, dns_rdatatype_nsec);
  dns_rdataset_disassociate(&neg);
  dns_rdataset_disassociate(&negsig);
  dns_rdataset_disassociate(&set);
  dns_db_detach(&db);
}

TEST_F(ValResolver, UnvalidatedFetchesStayPendingAndBogusIsRemembered) {
  restest::waiter w;
  // Queries of a validating view ask for the data unchecked (CD).
  ASSERT_EQ(resolve(w, "www.secure.test.", dns_rdatatype_a), QEL_R_SUCCESS);
  for (auto &q : auth.asked()) EXPECT_TRUE(q.cd) << q.name;
  w.clear();
  // Without validation (a CD client's fetch): the data comes, bogus or not, pending.
  ASSERT_EQ(resolve(w, "www.badsig.test.", dns_rdatatype_a, DNS_FETCHOPT_NOVALIDATE), QEL_R_SUCCESS);
  EXPECT_TRUE(DNS_TRUST_PENDING(w.rdataset.trust));
  w.clear();
  // A validating fetch judges it, and then fails at once from the bad cache.
  EXPECT_EQ(resolve(w, "www.badsig.test.", dns_rdatatype_a), DNS_R_NOVALIDSIG);
  w.clear();
  // Taken after the verdict is known, so an equal count afterwards shows that no authority was
  // asked again.
  std::size_t before = auth.asked().size();
  EXPECT_EQ(resolve(w, "www.badsig.test.", dns_rdatatype_a), DNS_R_NOVALIDSIG);
  EXPECT_EQ(auth.asked().size(), before);
  w.clear();
  // An unvalidated fetch still gets the data; a flush of the name forgets the verdict.
  EXPECT_EQ(resolve(w, "www.badsig.test.", dns_rdatatype_a, DNS_FETCHOPT_NOVALIDATE), QEL_R_SUCCESS);
  w.clear();
  ASSERT_EQ(dns_view_flushname(view, dbtest::tname("www.badsig.test.").n), QEL_R_SUCCESS);
  EXPECT_EQ(resolve(w, "www.badsig.test.", dns_rdatatype_a), DNS_R_NOVALIDSIG);
  EXPECT_GT(auth.asked().size(), before);
}

}  // namespace

namespace {

TEST_F(ValResolver, CancelWhileValidating) {
  // The zone's servers never answer for its keys: the validation waits.
  auth.set("127.0.0.4", [](const query &q) -> std::vector<reply> {
    // An empty list sends no reply. SetUp installs the usual handler again for the next test.
    if (q.type == dns_rdatatype_dnskey) return {};
    return {world->serve("127.0.0.4", q)};
  });
  restest::waiter w;
  ASSERT_EQ(fetch(w, "www.secure.test.", dns_rdatatype_a), QEL_R_SUCCESS);
  // Waits for the key query, so the cancel arrives while the validator is blocked and not before
  // it has started.
  EXPECT_TRUE(qeltest::eventually([&] {
    for (auto &q : auth.asked("127.0.0.4"))
      if (q.type == dns_rdatatype_dnskey) return true;
    return false;
  }));
  dns_resolver_cancelfetch(w.fetch);
  ASSERT_TRUE(w.wait(1, 5000));
  EXPECT_EQ(w.result, QEL_R_CANCELED);
  // Once: with the fetch gone, whatever it sent has reached the task.
  dns_resolver_destroyfetch(&w.fetch);
  settle();
  EXPECT_TRUE(qeltest::drained(mctx, task));
  // Cancelling must deliver one completion event, with no second one from the abandoned
  // validation.
  EXPECT_EQ(w.count, 1);
}

}  // namespace

namespace {

TEST_F(ValResolver, PendingKeysInTheCacheAreValidatedNotFetchedAgain) {
  auto keyqueries = [&] {
    std::size_t n = 0;
    // The name is checked too, because other zones share this address.
    for (auto &q : auth.asked("127.0.0.4")) n += q.type == dns_rdatatype_dnskey && q.name == "secure.test.";
    return n;
  };
  restest::waiter w;
  // Puts the key set in the cache with pending trust, at the cost of one query.
  ASSERT_EQ(resolve(w, "secure.test.", dns_rdatatype_dnskey, DNS_FETCHOPT_NOVALIDATE), QEL_R_SUCCESS);
  EXPECT_TRUE(DNS_TRUST_PENDING(w.rdataset.trust));
  w.clear();
  ASSERT_EQ(keyqueries(), 1u);
  // Validating this answer needs those keys. They are taken from the cache, checked and raised to
  // secure, so the query count stays at 1.
  ASSERT_EQ(resolve(w, "www.secure.test.", dns_rdatatype_a), QEL_R_SUCCESS);
  EXPECT_EQ(w.rdataset.trust, dns_trust_secure);
  EXPECT_EQ(keyqueries(), 1u);
  EXPECT_EQ(cachedtrust("secure.test.", dns_rdatatype_dnskey), dns_trust_secure);
}

}  // namespace

// Proofs of non-existence: NSEC and NSEC3 chains built over one small zone,
// each case asking what the chain proves about a name and type.
#include "valtest_util.h"

namespace {

class NsecProof : public ::testing::Test {
 protected:
  // example. with a host, an empty non-terminal, a wildcard, an unsigned
  // delegation, a DNAME and a CNAME.
  vt::zone *fill(vt::zone *z) {
    z->add("example.", dns_rdatatype_soa, "ns.example. h.example. 1 2 3 4 5");
    z->add("example.", dns_rdatatype_ns, "ns.example.");
    z->add("ns.example.", dns_rdatatype_a, "192.0.2.1");
    z->add("a.example.", dns_rdatatype_a, "192.0.2.2");
    z->add("b.c.example.", dns_rdatatype_a, "192.0.2.3");
    z->add("*.w.example.", dns_rdatatype_a, "192.0.2.4");
    z->add("sub.example.", dns_rdatatype_ns, "ns.elsewhere.");
    z->add("d.example.", dns_rdatatype_dname, "elsewhere.");
    z->add("cn.example.", dns_rdatatype_cname, "a.example.");
    z->add("z.example.", dns_rdatatype_a, "192.0.2.5");
    return z;
  }
  vt::zone *make(bool nsec3, unsigned int iterations = 2, const char *salt = "aabb", bool optout = false) {
    zones.emplace_back(new vt::zone(&st, "example."));
    vt::zone *z = fill(zones.back().get());
    if (nsec3)
      z->nsec3(iterations, salt, optout);
    else
      z->nsec();
    z->build();
    return z;
  }
  dns_proofstatus_t prove(vt::zone *z, bool nsec3, dns_proofkind_t kind, const char *name, dns_rdatatype_t type,
                          const char *wildparent = nullptr, std::vector<dns_proofset_t> sets = {}) {
    if (sets.empty()) sets = z->proofsets();
    dns_name_t *wp = wildparent != nullptr ? st.name(wildparent) : nullptr;
    if (nsec3)
      return dns_nsec3_prove(kind, st.name("example."), st.name(name), type, wp, sets.data(),
                             static_cast<unsigned int>(sets.size()), DNS_NSEC3_VALIDATION_MAXITERATIONS, &proof);
    return dns_nsec_prove(kind, st.name("example."), st.name(name), type, wp, sets.data(),
                          static_cast<unsigned int>(sets.size()), &proof);
  }
  std::string closest() {
    char buf[1024];
    dns_name_format(dns_fixedname_name(&proof.closest), buf, sizeof(buf));
    return buf;
  }

  vt::env env;
  vt::store st{env.mctx};
  std::vector<std::unique_ptr<vt::zone>> zones;
  dns_proof_t proof;
};

constexpr auto NX = dns_proofkind_nxdomain;
constexpr auto ND = dns_proofkind_nodata;
constexpr auto WC = dns_proofkind_wildcard;
constexpr auto P = dns_proof_proves;
constexpr auto N = dns_proof_none;
constexpr auto I = dns_proof_insecure;

struct pcase {
  dns_proofkind_t kind;
  const char *name;
  dns_rdatatype_t type;
  const char *wildparent;
  dns_proofstatus_t nsec, nsec3;  // expected from each chain
  const char *closest;            // expected closest encloser, when proven
};

// One table for both chains: they must agree wherever the RFCs let them.
const pcase cases[] = {
    {NX, "nx.example.", 1, nullptr, P, P, "example"},
    {NX, "zz.example.", 1, nullptr, P, P, "example"},  // after the last name: the NSEC wraps
    {NX, "x.y.a.example.", 1, nullptr, P, P, "a.example"},
    {NX, "a.example.", 1, nullptr, N, N, nullptr},          // exists
    {NX, "c.example.", 1, nullptr, N, N, nullptr},          // empty non-terminal
    {NX, "x.sub.example.", 1, nullptr, N, N, nullptr},      // below a cut: the child's business
    {NX, "x.d.example.", 1, nullptr, N, N, nullptr},        // below a DNAME
    {NX, "other.", 1, nullptr, N, N, nullptr},              // outside the zone
    {NX, "x.w.example.", 1, nullptr, N, N, nullptr},        // the wildcard matches it
    {ND, "a.example.", dns_rdatatype_txt, nullptr, P, P, nullptr},
    {ND, "a.example.", dns_rdatatype_a, nullptr, N, N, nullptr},
    {ND, "c.example.", dns_rdatatype_a, nullptr, P, P, nullptr},       // empty non-terminal
    {ND, "cn.example.", dns_rdatatype_a, nullptr, N, N, nullptr},      // the CNAME bit answers it
    {ND, "sub.example.", dns_rdatatype_ds, nullptr, P, P, nullptr},    // unsigned delegation
    {ND, "sub.example.", dns_rdatatype_a, nullptr, N, N, nullptr},     // parent side of a cut
    {ND, "example.", dns_rdatatype_ds, nullptr, N, N, nullptr},        // the child's apex
    {ND, "host.w.example.", dns_rdatatype_txt, nullptr, P, P, "w.example"},  // wildcard no data
    {ND, "host.w.example.", dns_rdatatype_a, nullptr, N, N, nullptr},
    {WC, "host.w.example.", 1, "w.example.", P, P, "w.example"},
    {WC, "x.y.w.example.", 1, "w.example.", P, P, "w.example"},
    {WC, "a.example.", 1, "example.", N, N, nullptr},  // a replayed expansion at a name that exists
    {WC, "b.c.example.", 1, "example.", N, N, nullptr},
};

TEST_F(NsecProof, NsecAndNsec3Chains) {
  for (bool nsec3 : {false, true}) {
    vt::zone *z = make(nsec3);
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(nsec3 ? "NSEC3 " : "NSEC ") + c.name + " kind " + std::to_string(c.kind));
      dns_proofstatus_t want = nsec3 ? c.nsec3 : c.nsec;
      EXPECT_EQ(prove(z, nsec3, c.kind, c.name, c.type, c.wildparent), want);
      if (want == P && c.closest != nullptr) EXPECT_EQ(closest(), c.closest);
      if (want == P) EXPECT_GE(proof.noqname, 0);
    }
    EXPECT_EQ(prove(z, nsec3, ND, "sub.example.", dns_rdatatype_ds), P);
    EXPECT_TRUE(proof.delegation);
    EXPECT_EQ(prove(z, nsec3, ND, "host.w.example.", dns_rdatatype_txt), P);
    EXPECT_TRUE(proof.wildcard);
    // Without the wildcard's own record the no-data proof fails, and the
    // wildcard's proof needs the cover of the name, not only the encloser.
    std::vector<dns_proofset_t> some;
    for (auto ps : z->proofsets()) {
      dns_proofset_t one[] = {ps};
      dns_proof_t p;
      bool wild = nsec3 ? dns_nsec3_prove(ND, st.name("example."), st.name("*.w.example."), dns_rdatatype_txt,
                                          nullptr, one, 1, 150, &p) == P
                        : dns_name_equal(ps.owner, st.name("*.w.example."));
      if (!wild) some.push_back(ps);
    }
    EXPECT_EQ(prove(z, nsec3, ND, "host.w.example.", dns_rdatatype_txt, nullptr, some), N);
  }
}

TEST_F(NsecProof, Nsec3OptOutAndLimits) {
  vt::zone *z = make(true, 2, "aabb", true);
  // The unsigned delegation has no record: only insecurity can be shown.
  EXPECT_EQ(prove(z, true, ND, "sub.example.", dns_rdatatype_ds), I);
  EXPECT_EQ(prove(z, true, NX, "x.sub.example.", dns_rdatatype_a), I);
  EXPECT_EQ(prove(z, true, NX, "nx.example.", dns_rdatatype_a), I);
  EXPECT_EQ(prove(z, true, WC, "host.w.example.", 1, "w.example."), I);
  EXPECT_EQ(prove(z, true, ND, "a.example.", dns_rdatatype_txt), P);  // matching records still prove

  vt::zone *many = make(true, 151, "aabb");
  EXPECT_EQ(prove(many, true, NX, "nx.example.", 1), I);
  EXPECT_EQ(prove(many, true, ND, "a.example.", dns_rdatatype_a), I);
}

TEST_F(NsecProof, Nsec3RecordsThatTakeNoPart) {
  // Flags other than 0 and 1, or an unknown hash: the records are ignored.
  for (const char *from_to : {"1 0 |1 2 ", "1 0 |2 0 "}) {
    SCOPED_TRACE(from_to);
    zones.emplace_back(new vt::zone(&st, "example."));
    vt::zone *z = fill(zones.back().get());
    z->nsec3(2, "aabb", false);
    std::string from(from_to, 4), to(from_to + 5, 4);
    for (auto &t : z->recs)
      for (auto &s : t.second[dns_rdatatype_nsec3])
        if (s.compare(0, 4, from) == 0) s = to + s.substr(4);
    z->build();
    EXPECT_EQ(prove(z, true, NX, "nx.example.", 1), N);
    EXPECT_EQ(prove(z, true, ND, "a.example.", dns_rdatatype_txt), N);
  }
  // Mixed salts: the first usable record sets the parameters.
  vt::zone *a = make(true, 2, "aabb");
  vt::zone *b = make(true, 2, "ccdd");
  auto sa = a->proofsets(), sb = b->proofsets();
  std::vector<dns_proofset_t> first_other = {sb[0]};
  first_other.insert(first_other.end(), sa.begin(), sa.end());
  EXPECT_EQ(prove(a, true, NX, "nx.example.", 1, nullptr, first_other), N);
  std::vector<dns_proofset_t> other_last = sa;
  other_last.push_back(sb[0]);
  EXPECT_EQ(prove(a, true, NX, "nx.example.", 1, nullptr, other_last), P);
  // Records of another zone, or not one label below it, are not used.
  std::vector<dns_proofset_t> moved;
  for (auto ps : sa) moved.push_back({st.name("x.example."), ps.rdataset});
  EXPECT_EQ(prove(a, true, NX, "nx.example.", 1, nullptr, moved), N);
}

}  // namespace

// The signing core shared by the upkeep after a dynamic update and the
// zone's own signing passes: which keys sign which sets, signatures made or
// renewed per node, and the NSEC and NSEC3 chains compared with what a
// version's names call for. Every change goes into a difference that
// `commit` applies to the version and moves to the caller's transaction.
#pragma once

#include <dns/db.h>
#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/signer.h>
#include <dns/types.h>
#include <dst/dst.h>
#include <qel/stdtime.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using dns_zone_t = struct dns_zone;

namespace dns_signer {

using bytes = std::vector<unsigned char>;

// A name kept by value.
struct ownedname {
  dns_fixedname_t fn;
  dns_name_t *name;
  explicit ownedname(const dns_name_t *src);
  ownedname(const ownedname &o) : ownedname(o.name) {}
  ownedname &operator=(const ownedname &) = delete;
};

// The lower-cased wire form: a key for sets of names.
std::string namekey(const dns_name_t *name);

struct keydeleter {
  void operator()(dst_key_t *k) const { dst_key_free(&k); }
};
using keyptr = std::unique_ptr<dst_key_t, keydeleter>;

// One NSEC3 chain: its parameters and, when building, its opt-out choice
// (-1: as the chain's existing records say).
struct chain {
  unsigned int hash = 1, iterations = 0;
  bytes salt;
  int optout = -1;
  // Its parameters for the records, with opt-out as given.
  dns_signer_nsec3chain params(bool withoptout) const {
    return dns_signer_nsec3chain{hash, withoptout ? 1u : 0u, iterations, salt.data(), salt.size()};
  }
};

struct nodeinfo {
  ownedname name;
  bool active;  // has data and is not below a cut: belongs in the chains
  bytes nsec;   // the NSEC datum it has now (empty: none)
  dns_ttl_t nsecttl;
};

// The key directory's keys with their private part, kept between the passes
// of one walk of a zone's signing so that a pass does not parse key files
// (read again when a walk starts, at a rekey or retry, and with a request or
// a command).
struct keycache {
  bool loaded = false;
  std::vector<keyptr> keys;
  std::vector<bytes> dnskeys;  // their DNSKEY data, in the same order
};

struct signer {
  dns_zone_t *zone = nullptr;
  dns_db_t *db = nullptr;
  dns_dbversion_t *ver = nullptr;
  dns_diff_t *diff = nullptr;  // the transaction the changes end in
  qel_mem_t *mctx = nullptr;
  const dns_name_t *origin = nullptr;
  std::vector<keyptr> keys;            // active or revoked, with their private part, published
  std::set<std::uint32_t> held;        // keys of the directory with their private part (algorithm << 16 | tag)
  std::set<std::uint32_t> pubids;      // keys of the DNSKEY set
  std::uint64_t soonest = UINT64_MAX;  // the earliest expiry of our signatures seen or made
  qel_stdtime_t now = 0, inception = 0, expire = 0;
  std::uint32_t validity = 0;
  dns_ttl_t minimum = 0;        // SOA minimum: the TTL of new NSEC and NSEC3 records
  bool checkksk = true;         // a KSK signs only the DNSKEY set where a ZSK of its algorithm signs
  bool kskonly = false;         // only KSKs sign the DNSKEY set
  bool spread = false;          // expiry spread over the validity's last quarter
  std::uint32_t resigning = 0;  // renew signatures expiring within this (0: never)
  keycache *cache = nullptr;    // the key directory as last read (none: read at every loadkeys)

  // Fills origin, the times and the SOA minimum; `validity` in seconds.
  void begin(std::uint32_t validity);
  // The zone's keys that sign now: in its key directory with their private
  // part, active (or revoked: those sign the DNSKEY set only), and
  // published in the version's DNSKEY set.
  qel_result_t loadkeys();
  // The published DNSKEY data of the version.
  // The data of the apex set of a type at the signer's version.
  qel_result_t apexdata(dns_rdatatype_t type, std::vector<bytes> *out);
  std::vector<bytes> published();

  qel_result_t commit(dns_diff_t *changes);
  static qel_result_t add(dns_diff_t *changes, dns_diffop_t op, const dns_name_t *name, dns_ttl_t ttl,
                          const dns_rdata_t *rd);
  // The datum `old` (none when empty) of name/type replaced by rd.
  static qel_result_t replace(dns_diff_t *changes, const dns_name_t *name, dns_ttl_t ttl, const bytes &old,
                              const dns_rdata_t *rd);
  qel_result_t findnode(const dns_name_t *name, bool nsec3tree, dns_dbnode_t **node);
  bool hastype(dns_dbnode_t *node, dns_rdatatype_t type);
  bool nametype(const dns_name_t *name, dns_rdatatype_t type);
  bool obscured(const dns_name_t *name);
  bool signs(const dst_key_t *key, dns_rdatatype_t type);
  // Whether the set name/type is served signed (not below a cut or DNAME,
  // only DS and NSEC at a delegation).
  bool signable(const dns_name_t *name, dns_dbnode_t *node, dns_rdatatype_t type, bool nsec3tree);
  qel_result_t signset(const dns_name_t *name, dns_rdataset_t *set, const dst_key_t *key, dns_diff_t *changes);

  // Replaces the signatures of name/type with fresh ones (none when the set
  // is gone or is not to be signed).
  qel_result_t resign(const dns_name_t *name, dns_rdatatype_t type, bool nsec3tree, dns_diff_t *changes);
  // Every set that `source` changes (other than RRSIG, NSEC and NSEC3)
  // signed again, every node at and below a delegation or DNAME that came or
  // went brought in line (fixnode), and the changes committed.
  qel_result_t resignsets(dns_diff_t *source, dns_diff_t *changes);
  // The names at and below every delegation or DNAME (not at the apex)
  // that `source` adds or removes, added to *out by their keys.
  qel_result_t belowcuts(dns_diff_t *source, std::map<std::string, ownedname> *out);
  // Brings every set of the node to what the keys call for: signatures of
  // keys that no longer sign it go (those of published keys held elsewhere
  // stay until they expire), missing ones are made, ones within `resigning`
  // of expiry renewed, and signatures of sets that are gone removed.
  // *made counts the signatures made.
  qel_result_t fixnode(const dns_name_t *name, bool nsec3tree, dns_diff_t *changes, unsigned int *made);

  // Every node of the ordinary tree in canonical order, and which are
  // insecure delegations.
  qel_result_t scan(std::vector<nodeinfo> *out, std::vector<bool> *insecure);
  // The NSEC chain over the active nodes (every NSEC gone when `keep` is false).
  qel_result_t fixnsec(const std::vector<nodeinfo> &nodes, bool keep, dns_diff_t *changes,
                       std::vector<ownedname> *touched);
  // The complete NSEC3 chains of the NSEC3PARAM set.
  qel_result_t chains(std::vector<chain> *out);
  static bool ofchain(const dns_rdata_t &rd, const chain &c);
  // The chain c over the nodes (every record of it gone when `keep` is false).
  qel_result_t fixnsec3(const chain &c, bool keep, const std::vector<nodeinfo> &nodes,
                        const std::vector<bool> &insecure, dns_diff_t *changes, std::vector<ownedname> *touched);
  // The NSEC chain (when the apex has one, or `buildnsec` without NSEC3
  // chains) and every complete NSEC3 chain brought in line with the
  // version's names, the changed records signed.
  qel_result_t fixchains(bool buildnsec, dns_diff_t *changes);
  // As fixchains, looking only around the names that `source` changes:
  // their neighbours in the chains, the empty non-terminals above them, and
  // the names below a delegation or DNAME that came or went.
  qel_result_t fixchainsaround(dns_diff_t *source, bool buildnsec, dns_diff_t *changes);
  // Whether a name has data and is not below a cut (in the chains);
  // *insecure for a delegation without DS.
  bool activename(const dns_name_t *name, bool *insecure);
  qel_result_t neighbour(unsigned int tree, const dns_name_t *name, bool forward,
                         const std::function<bool(const dns_name_t *)> &want, dns_name_t *found, bool *any);
  qel_result_t nsecaround(const std::vector<ownedname> &names, dns_diff_t *changes, std::vector<ownedname> *touched);
  qel_result_t nsec3around(const chain &c, const std::vector<ownedname> &names, dns_diff_t *changes,
                           std::vector<ownedname> *touched);
  // Signs the NSEC and NSEC3 records that a chain change touched.
  qel_result_t signtouched(const std::vector<ownedname> &nsec, const std::vector<ownedname> &nsec3,
                           dns_diff_t *changes);
};

}  // namespace dns_signer

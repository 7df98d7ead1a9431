// The zone signer's settings and the operations its units share:
// sealzone.cpp (command line, run, keys, signing tasks) and sealzone_chain.cpp
// (duplicates, NSEC and NSEC3 chains, set files).
#pragma once

#include "hashlist.h"

#include <dns/db.h>
#include <dns/diff.h>
#include <dns/dnsseckey.h>
#include <dns/fixedname.h>
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatatype.h>
#include <dns/types.h>
#include <qel/entropy.h>
#include <qel/mem.h>
#include <qel/rwlock.h>
#include <qel/stdtime.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

// The signer's settings and the zone it works on: one, owned by main, which
// writes every field before the first task runs; the chain code and the
// signing tasks are handed it.
struct signer_settings {
  qel_entropy_t *ectx = nullptr;
  int inputformat = dns_masterformat_text;
  int outputformat = dns_masterformat_text;
  int rawversion = 1;
  int serialformat = 0;
  bool snset = false;
  std::uint32_t serialnum = 0;
  bool output_dnssec_only = false;
  bool output_stdout = false;
  const dns_master_style_t *masterstyle = nullptr;
  dns_master_style_t *dsstyle = nullptr;
  qel_stdtime_t now = 0;
  qel_stdtime_t starttime = 0, endtime = 0, dnskey_endtime = 0;
  int cycle = -1;
  int jitter = 0;
  unsigned int nsec_datatype = dns_rdatatype_nsec;
  unsigned int nsec3flags = 0;
  unsigned int nsec3iter = 10;
  unsigned char saltbuf[255] = {};
  std::size_t salt_length = 0;
  unsigned int hash_length = 0;
  bool unknownalg = false;
  bool update_chain = false;
  bool generateds = false;
  const char *dsdir = nullptr;
  dns_name_t *dlv = nullptr;
  const char *directory = nullptr;
  bool ignore_kskflag = false;
  dns_db_t *gdb = nullptr;
  dns_dbversion_t *gversion = nullptr;
  dns_name_t *gorigin = nullptr;
  dns_rdataclass_t gclass = 0;
  dns_ttl_t zone_soa_min_ttl = 0, soa_ttl = 0;
  dns_dnsseckeylist_t keylist{};
};

// Set while other threads work: a fatal error then ends the process at once.
// The fatal hook, which takes no argument, reads it: so it stays program-wide.
extern std::atomic<bool> tasksrunning;

// The key list as the calling thread last copied it, copied again when it
// grew: threads signing side by side take no lock per set for it. Good until
// this thread's next call.
const std::vector<dns_dnsseckey_t *> &signer_keys(signer_settings &s);
// Predicates of a key list entry.
bool isksk(const dns_dnsseckey_t *key);
// Which kinds of unrevoked key `keys` holds of the key's algorithm.
struct algorithm_roles {
  bool ksk = false;
  bool non_ksk = false;
};
algorithm_roles roles_of_algorithm(const std::vector<dns_dnsseckey_t *> &keys, const dns_dnsseckey_t *key);
bool secure(signer_settings &s, const dns_name_t *name, dns_dbnode_t *node);

// Calls visit(rdataset) for each set of the iterator, in order, while visit
// returns true; each set is let go after its call. Returns what ended the
// walk: QEL_R_NOMORE at the end, QEL_R_SUCCESS when visit stopped it, or the
// iterator's failure.
template <typename Visit>
qel_result_t for_each_set(dns_rdatasetiter_t *iter, Visit visit) {
  qel_result_t result;
  for (result = dns_rdatasetiter_first(iter); result == QEL_R_SUCCESS; result = dns_rdatasetiter_next(iter)) {
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    dns_rdatasetiter_current(iter, &rdataset);
    bool more = visit(&rdataset);
    if (dns_rdataset_isassociated(&rdataset))
      dns_rdataset_disassociate(&rdataset);
    if (!more)
      break;
  }
  return result;
}

// sealzone_chain.cpp
// `to` becomes a copy of `from` over buf (which must hold it): a datum the
// signer keeps while the set it comes from changes.
void copy_rdata(const dns_rdata_t *from, unsigned char *buf, std::size_t size, dns_rdata_t *to);
void remove_duplicates(signer_settings &s);
bool active_node(signer_settings &s, dns_dbnode_t *node);
void remove_records(signer_settings &s, dns_dbnode_t *node, dns_rdatatype_t which, bool checknsec);
void remove_sigs(signer_settings &s, dns_dbnode_t *node, dns_rdatatype_t which);
void nsecify(signer_settings &s);
void writeset(signer_settings &s, const char *prefix, dns_rdatatype_t type);
void add_ds(signer_settings &s, const dns_name_t *name, dns_dbnode_t *node, std::uint32_t nsttl);
void set_nsec3params(signer_settings &s, bool update, bool set_salt, bool set_optout, bool set_iter);
void nsec3ify(signer_settings &s, unsigned int hashalg, unsigned int iterations, const unsigned char *salt,
              std::size_t salt_len, hashlist_t *hashlist, unsigned int nworkers);

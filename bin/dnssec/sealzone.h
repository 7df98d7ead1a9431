// The zone signer's program-wide settings and the operations its units
// share: sealzone.cpp (command line, run, keys, signing tasks) and
// sealzone_chain.cpp (duplicates, NSEC and NSEC3 chains, set files).
#pragma once

#include "hashlist.h"

#include <dns/db.h>
#include <dns/diff.h>
#include <dns/dnsseckey.h>
#include <dns/fixedname.h>
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/types.h>
#include <qel/entropy.h>
#include <qel/mem.h>
#include <qel/rwlock.h>
#include <qel/stdtime.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

extern qel_entropy_t *ectx;
extern int outputformat;
extern const dns_master_style_t *masterstyle;
extern dns_master_style_t *dsstyle;
extern qel_stdtime_t now;
extern qel_stdtime_t starttime, endtime, dnskey_endtime;
extern int cycle;
extern int jitter;
extern unsigned int nsec_datatype;
extern unsigned int nsec3flags;
extern unsigned int nsec3iter;
extern unsigned char saltbuf[255];
extern unsigned char *salt;
extern std::size_t salt_length;
extern unsigned int hash_length;
extern bool unknownalg;
extern bool update_chain;
extern bool generateds;
extern const char *dsdir;
extern dns_name_t *dlv;
extern const char *directory;
extern bool ignore_kskflag;
extern dns_db_t *gdb;
extern dns_dbversion_t *gversion;
extern dns_name_t *gorigin;
extern dns_rdataclass_t gclass;
extern dns_ttl_t zone_soa_min_ttl, soa_ttl;
extern dns_dnsseckeylist_t keylist;
// Set while other threads work: a fatal error then ends the process at once.
extern std::atomic<bool> tasksrunning;

// Predicates of a key list entry.
bool isksk(const dns_dnsseckey_t *key);
bool secure(const dns_name_t *name, dns_dbnode_t *node);

// sealzone_chain.cpp
void remove_duplicates();
bool active_node(dns_dbnode_t *node);
void remove_records(dns_dbnode_t *node, dns_rdatatype_t which, bool checknsec);
void remove_sigs(dns_dbnode_t *node, dns_rdatatype_t which);
void nsecify();
void writeset(const char *prefix, dns_rdatatype_t type);
void add_ds(const dns_name_t *name, dns_dbnode_t *node, std::uint32_t nsttl);
void set_nsec3params(bool update, bool set_salt, bool set_optout, bool set_iter);
void nsec3ify(unsigned int hashalg, unsigned int iterations, const unsigned char *salt, std::size_t salt_len,
              hashlist_t *hashlist, unsigned int nworkers);

// The DNSKEY-set loaders shared by dsmint and keyadopt: the owner name, a
// DNSKEY set from a zone, keyset file or standard input, and the DNSKEY
// datum of one public key file.
#pragma once

#include <dns/fixedname.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/types.h>
#include <qel/types.h>

#include <cstdio>
#include <functional>

extern dns_fixedname_t fixed;
extern dns_name_t *name;
extern dns_rdataclass_t rdclass;

// `name` becomes `str`, read relative to the root.
qel_result_t initname(char *str);
// What follows the options: at most one operand, which must be there unless
// a zone file (`filename`) was given; then the libraries and logging.
void keyset_start(int argc, const char *filename);
// `name` becomes the owner of a zone file's keys: the operand, or without
// one the file's name. Fatal when it is no name.
void keyset_zonename(int argc, char **argv, const char *filename);
// The apex DNSKEY set of `filename` ("-": standard input, called "input").
// With `loadoptions` other than 0 the file is read by dns_db_load3 with them.
qel_result_t loadset(const char *filename, dns_rdataset_t *rdataset, unsigned int loadoptions);
// Hands each DNSKEY datum of a loaded set to `use`, in order.
void keyset_foreach(dns_rdataset_t *rdataset, const std::function<void(dns_rdata_t *)> &use);
void db_load_from_stream(dns_db_t *db, std::FILE *fp);
// The DNSKEY datum of a public key file, over `buf`; sets `name` and `rdclass`.
void loadkey(char *filename, unsigned char *key_buf, unsigned int key_buf_size, dns_rdata_t *rdata);

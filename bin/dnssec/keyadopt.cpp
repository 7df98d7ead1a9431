// keyadopt: writes key files for public keys held only as DNSKEY records
// (a key file or a zone's apex), marked external: no private key.

#include "dnskeyset.h"
#include "dnssectool.h"

#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <qel/buffer.h>
#include <qel/commandline.h>
#include <qel/entropy.h>
#include <qel/mem.h>
#include <qel/result.h>
#include <qel/stdtime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns DNSKEY record data into key objects and writes each as a pair of key files, printing both
// file names. main takes either the single record of a key file or, with -f, each record of a
// loaded key set, and hands them one at a time to emit. The owner name and class reach emit
// through the shared `name` and `rdclass`, so these must be set before it is called. Dates and TTL
// from the options also sit at file scope and are applied alike to each key of the run.
const char *program = "keyadopt";
int verbose;

namespace {

// These tell an option that was left out from one whose value is zero; for the dates they also
// expose a repeated option.
bool setpub, setdel, setttl;
qel_stdtime_t pub, del;
dns_ttl_t ttl;
// Held at file scope so that what a fatal exit leaves is still reachable.
dst_key_t *key;
// The key already on disk under the same name, loaded only for the check in emit.
dst_key_t *tmp;

// The numbered conversions let the program name appear twice from one argument.
[[noreturn]] void usage() {
  print_usage(R"(Usage:
    %1$s options [-K dir] keyfile

    %1$s options -f file [keyname]

Version: %2$s
Options:
    -f file: read key from zone file
    -K <directory>: directory in which to store the key files
    -L ttl:             set default key TTL
    -v <verbose level>
    -h: print usage and exit
Timing options:
    -P date/[+-]offset/none: set/unset key publication date
    -D date/[+-]offset/none: set/unset key deletion date
)");
}

// Does the whole job for one record: decode, check the directory, set the metadata, write, print.
// It leaves both key pointers released, so it can be called again for the next record.
void emit(const char *dir, dns_rdata_t *rdata) {
  qel_buffer_t buf;
  qel_buffer_init(&buf, rdata->data, rdata->length);
  // The record's bytes are already in place, so they are only marked as used for dst_key_fromdns
  // to read.
  qel_buffer_add(&buf, rdata->length);
  qel_result_t result = dst_key_fromdns(name, rdclass, &buf, tool.mctx, &key);
  if (result != QEL_R_SUCCESS)
    fatal("dst_key_fromdns: %s", qel_result_totext(result));

  // Both names are built before the write, so a name that doesn't fit ends the run with no file
  // written for this key.
  char pubname[1024], priname[1024];
  qel_buffer_t nb;
  qel_buffer_init(&nb, pubname, sizeof(pubname));
  result = dst_key_buildfilename(key, DST_TYPE_PUBLIC, dir, &nb);
  if (result != QEL_R_SUCCESS)
    fatal("Failed to build public key filename: %s", qel_result_totext(result));
  qel_buffer_init(&nb, priname, sizeof(priname));
  result = dst_key_buildfilename(key, DST_TYPE_PRIVATE, dir, &nb);
  if (result != QEL_R_SUCCESS)
    fatal("Failed to build private key filename: %s", qel_result_totext(result));

  // Never replace a key whose private half is here.
  result = dst_key_fromfile(dst_key_name(key), dst_key_id(key), dst_key_alg(key),
                            DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir, tool.mctx, &tmp);
  // A failed load counts as no key being there. A key marked external may be replaced, so running
  // the tool again over its own output works.
  if (result == QEL_R_SUCCESS) {
    if (dst_key_isprivate(tmp) && !dst_key_isexternal(tmp))
      fatal("Private key already exists in %s", priname);
    dst_key_free(&tmp);
  }

  // The mark and the times live in the key object and must be set before dst_key_tofile to reach
  // the files.
  dst_key_setexternal(key, true);
  if (setpub)
    dst_key_settime(key, DST_TIME_PUBLISH, pub);
  if (setdel)
    dst_key_settime(key, DST_TIME_DELETE, del);
  if (setttl)
    dst_key_setttl(key, ttl);

  result = dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir);
  if (result != QEL_R_SUCCESS) {
    char keystr[DST_KEY_FORMATSIZE];
    dst_key_format(key, keystr, sizeof(keystr));
    fatal("Failed to write key %s: %s", keystr, qel_result_totext(result));
  }
  printf("%s\n", pubname);
  // Starting the buffer afresh puts the name at the front of the array again instead of after the
  // earlier one.
  qel_buffer_init(&nb, priname, sizeof(priname));
  result = dst_key_buildfilename(key, DST_TYPE_PRIVATE, dir, &nb);
  if (result != QEL_R_SUCCESS)
    fatal("Failed to build private key filename: %s", qel_result_totext(result));
  printf("%s\n", priname);
  dst_key_free(&key);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 1)
    usage();

  start_tool("out of memory");
  qel_stdtime_t now;
  qel_stdtime_get(&now);

  const char *filename = nullptr, *dir = nullptr;
  // The handler outlives this call, so it captures the letter and the two pointers by copy. `now`
  // is the base for offsets, which keeps -P and -D relative to the same moment.
  auto date = [now](char letter, bool *set, qel_stdtime_t *when) {
    return tool_option{letter, true, [=](const char *arg) {
                         if (*set)
                           fatal("-%c specified more than once", letter);
                         *set = true;
                         *when = strtotime(arg, now, now);
                       }};
  };
  const tool_options table = {
      date('D', &setdel, &del),
      dir_option(&dir),
      ttl_option(&ttl, &setttl),
      date('P', &setpub, &pub),
      {'f', true, [&](const char *arg) { filename = arg; }},
      verbose_option(),
      {'h', false, nullptr},
  };
  parse_options(argc, argv, table, usage);

  rdclass = strtoclass(nullptr);

  keyset_start(argc, filename);

  // Initialised on both paths, because the test at the end looks at it even when only a key file
  // was read.
  dns_rdataset_t rdataset;
  dns_rdataset_init(&rdataset);

  if (filename != nullptr) {
    // Settles the zone name first, as emit builds each key under it.
    keyset_zonename(argc, argv, filename);
    qel_result_t result = loadset(filename, &rdataset, DNS_MASTER_KEYFILE);
    if (result != QEL_R_SUCCESS)
      fatal("could not load DNSKEY set: %s\n", qel_result_totext(result));
    keyset_foreach(&rdataset, [&](dns_rdata_t *rdata) { emit(dir, rdata); });
  } else {
    // The buffer shares the record's scope, so it lasts until emit is done with the record.
    unsigned char key_buf[DST_KEY_MAXSIZE];
    dns_rdata_t rdata = DNS_RDATA_INIT;
    loadkey(argv[qel_commandline_index], key_buf, sizeof(key_buf), &rdata);
    emit(dir, &rdata);
  }

  // Without -f the set was never loaded, and there is nothing to release.
  if (dns_rdataset_isassociated(&rdataset))
    dns_rdataset_disassociate(&rdataset);
  return finish_printing();
}

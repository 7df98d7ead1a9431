// The DNSKEY-set loaders shared by dsmint and keyadopt.

#include "dnskeyset.h"

#include "dnssectool.h"

#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/master.h>
#include <dns/rdataclass.h>
#include <dns/name.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <qel/buffer.h>
#include <qel/commandline.h>
#include <qel/result.h>

#include <cstring>

// Loads DNSKEY records from a zone file, standard input or a key file, around one current zone
// name and class kept in globals. The name comes either from the command line, through
// keyset_start and then keyset_zonename, or from the key itself in loadkey. loadset reads both
// globals, so one of these paths must have run first. Apart from initname, which returns its
// result, errors end in fatal or check_result.
dns_fixedname_t fixed;
// Points into fixed once initname or loadkey has run and is null before that, so a second call of
// either replaces the name for all users.
dns_name_t *name;
// Stays IN unless loadkey replaces it with the class of the key it read.
dns_rdataclass_t rdclass = dns_rdataclass_in;

// The buffer lies directly over str, and qel_buffer_add marks its bytes as filled so the parser
// has something to read. The root is the origin, so "example.com" and "example.com." give the same
// name.
qel_result_t initname(char *str) {
  name = dns_fixedname_initname(&fixed);
  unsigned int len = (unsigned int)strlen(str);
  qel_buffer_t buf;
  qel_buffer_init(&buf, str, len);
  qel_buffer_add(&buf, len);
  return dns_name_fromtext(name, &buf, dns_rootname, 0, nullptr);
}

// Call it after option parsing, when qel_commandline_index is at the first positional argument.
// With the index at 3, argc 4 means one argument and passes, 5 is one too many, and 3 passes only
// if filename is given.
void keyset_start(int argc, const char *filename) {
  if (argc < qel_commandline_index + 1 && filename == nullptr)
    fatal("the key file name was not specified");
  if (argc > qel_commandline_index + 1)
    fatal("extraneous arguments");
  setup_libraries(tool.mctx, &tool.ectx, {.hash_failure = "could not initialize hash"});
  setup_logging(verbose, tool.mctx, &tool.log);
}

// A positional argument wins over filename. It relies on keyset_start having refused the case
// where neither exists, since initname takes the length of the text without a null test.
void keyset_zonename(int argc, char **argv, const char *filename) {
  char *zonetext = argc < qel_commandline_index + 1 ? const_cast<char *>(filename) : argv[qel_commandline_index];
  if (initname(zonetext) != QEL_R_SUCCESS)
    fatal("could not initialize name %s", zonetext);
}

// An empty set yields QEL_R_NOMORE at once and use is never called. The rdata handed to use is
// local to one round, so a callback must not keep the pointer.
void keyset_foreach(dns_rdataset_t *rdataset, const std::function<void(dns_rdata_t *)> &use) {
  qel_result_t result;
  for (result = dns_rdataset_first(rdataset); result == QEL_R_SUCCESS; result = dns_rdataset_next(rdataset)) {
    // A fresh rdata each round, because dns_rdataset_current fills in an initialised, empty one.
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rdata);
    use(&rdata);
  }
  if (result != QEL_R_NOMORE)
    check_result(result, "dns_rdataset_next()");
}

// The load is bracketed by beginload, which fills in the callbacks that put records into db, and
// endload, which completes it. The global name serves as both top and origin.
void db_load_from_stream(dns_db_t *db, std::FILE *fp) {
  dns_rdatacallbacks_t callbacks;
  dns_rdatacallbacks_init(&callbacks);
  qel_result_t result = dns_db_beginload(db, &callbacks);
  if (result != QEL_R_SUCCESS)
    fatal("dns_db_beginload failed: %s", qel_result_totext(result));
  result = dns_master_loadstream(fp, name, name, rdclass, 0, &callbacks, tool.mctx);
  if (result != QEL_R_SUCCESS)
    fatal("can't load from input: %s", qel_result_totext(result));
  result = dns_db_endload(db, &callbacks);
  if (result != QEL_R_SUCCESS)
    fatal("dns_db_endload failed: %s", qel_result_totext(result));
}

// Builds a temporary database at the global name, loads it and binds rdataset to the DNSKEY set
// found there. The result is success whenever it returns, as the other outcomes are fatal.
// loadoptions applies to named files only.
qel_result_t loadset(const char *filename, dns_rdataset_t *rdataset, unsigned int loadoptions) {
  char setname[DNS_NAME_FORMATSIZE];
  dns_name_format(name, setname, sizeof(setname));

  dns_db_t *db = nullptr;
  qel_result_t result = dns_db_create(tool.mctx, "rbt", name, dns_dbtype_zone, rdclass, 0, nullptr, &db);
  if (result != QEL_R_SUCCESS)
    fatal("can't create database");

  if (strcmp(filename, "-") == 0) {
    db_load_from_stream(db, stdin);
    // Only for the messages below, which would otherwise name the source "-".
    filename = "input";
  } else {
    if (loadoptions != 0)
      result = dns_db_load3(db, filename, dns_masterformat_text, loadoptions);
    else
      result = dns_db_load(db, filename);
    // DNS_R_SEENINCLUDE means the file loaded but used $INCLUDE, so it counts as success.
    if (result != QEL_R_SUCCESS && result != DNS_R_SEENINCLUDE)
      fatal("can't load %s: %s", filename, qel_result_totext(result));
  }

  dns_dbnode_t *node = nullptr;
  // The false argument asks for an existing node only, so a file without this name fails here and
  // does not get an empty node.
  result = dns_db_findnode(db, name, false, &node);
  if (result != QEL_R_SUCCESS)
    fatal("can't find %s node in %s", setname, filename);

  result = dns_db_findrdataset(db, node, nullptr, dns_rdatatype_dnskey, 0, 0, rdataset, nullptr);
  if (result == QEL_R_NOTFOUND)
    fatal("no DNSKEY RR for %s in %s", setname, filename);
  else if (result != QEL_R_SUCCESS)
    fatal("dns_db_findrdataset");

  dns_db_detachnode(db, &node);
  dns_db_detach(&db);
  return result;
}

// Reads a public key file into rdata and makes the key's name and class the current ones. The
// record's bytes lie in the caller's key_buf, which must therefore stay unchanged for as long as
// rdata is used.
void loadkey(char *filename, unsigned char *key_buf, unsigned int key_buf_size, dns_rdata_t *rdata) {
  dst_key_t *key = nullptr;
  qel_result_t result = dst_key_fromtarnsrvfile(filename, nullptr, DST_TYPE_PUBLIC, tool.mctx, &key);
  if (result != QEL_R_SUCCESS)
    fatal("invalid keyfile name %s: %s", filename, qel_result_totext(result));

  if (verbose > 2) {
    char keystr[DST_KEY_FORMATSIZE];
    dst_key_format(key, keystr, sizeof(keystr));
    fprintf(stderr, "%s: %s\n", program, keystr);
  }

  qel_buffer_t keyb;
  qel_buffer_init(&keyb, key_buf, key_buf_size);
  result = dst_key_todns(key, &keyb);
  if (result != QEL_R_SUCCESS)
    fatal("can't decode key");

  qel_region_t r;
  qel_buffer_usedregion(&keyb, &r);
  dns_rdata_fromregion(rdata, dst_key_class(key), dns_rdatatype_dnskey, &r);

  rdclass = dst_key_class(key);
  // The name is copied into fixed because the key that owns the original is freed just below.
  name = dns_fixedname_initname(&fixed);
  result = dns_name_copy(dst_key_name(key), name, nullptr);
  if (result != QEL_R_SUCCESS)
    fatal("can't copy name");
  dst_key_free(&key);
}

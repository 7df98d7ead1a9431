// dsmint: prints the DS (or DLV) records of a child's keys, from one key
// file, the keyset file the signer writes, or the apex of a zone file.

#include "dnskeyset.h"
#include "dnssectool.h"

#include <dns/ds.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <qel/buffer.h>
#include <qel/commandline.h>
#include <qel/entropy.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Turns DNSKEY data into DS or DLV lines on standard output. main fills its settings through the
// option table, then takes one of two paths: a keyset or zone file is loaded as a set and handed
// key by key to emit, or a single key file is read with loadkey and emitted alone. The owner comes
// from the shared `name`, and logkey also reads the shared `rdclass`, so both must be set before
// the first key is handled.
const char *program = "dsmint";
int verbose;

namespace {

// Zero means that no TTL is printed: emit leaves the field out, so `-T 0` has the same effect as
// no -T.
dns_ttl_t ttl = 0;
// Held at file scope so that what a fatal exit leaves is still reachable.

[[noreturn]] void usage() {
  print_usage(R"(Usage:
    %1$s options [-K dir] keyfile

    %1$s options [-K dir] [-c class] -s dnsname

    %1$s options -f zonefile (as zone name)

    %1$s options -f zonefile zonename

Version: %2$s
Options:
    -v <verbose level>
    -K <directory>: directory in which to find key file or keyset file
    -a algorithm: digest algorithm (SHA-1, SHA-256, GOST or SHA-384)
    -1: use SHA-1
    -2: use SHA-256
    -l: add lookaside zone and print DLV records
    -s: read keyset from keyset-<dnsname> file
    -c class: rdata class for DS set (default: IN)
    -T TTL
    -f file: read keyset from zone file
    -A: when used with -f, include all keys in DS set, not just KSKs
Output: DS or DLV RRs
)");
}

// Builds `<dirname>/keyset-<name>`, so `name` must be set first. The slash is added just when
// dirname lacks one: `keys` and `keys/` give the same path. A null dirname leaves the path
// relative to the current directory. Running out of room for the fixed parts returns
// QEL_R_NOSPACE.
qel_result_t loadkeyset(const char *dirname, dns_rdataset_t *rdataset) {
  char filename[1025];
  qel_buffer_t buf;
  qel_buffer_init(&buf, filename, sizeof(filename));
  if (dirname != nullptr) {
    size_t len = strlen(dirname);
    if (qel_buffer_availablelength(&buf) < len)
      return QEL_R_NOSPACE;
    qel_buffer_putmem(&buf, dirname, (unsigned int)len);
    if (len > 0 && dirname[len - 1] != '/') {
      if (qel_buffer_availablelength(&buf) < 1)
        return QEL_R_NOSPACE;
      qel_buffer_putuint8(&buf, '/');
    }
  }
  if (qel_buffer_availablelength(&buf) < 7)
    return QEL_R_NOSPACE;
  qel_buffer_putstr(&buf, "keyset-");
  check_result(dns_name_tofilenametext(name, false, &buf), "dns_name_tofilenametext()");
  if (qel_buffer_availablelength(&buf) == 0)
    return QEL_R_NOSPACE;
  // The buffer does not terminate its text by itself, and loadset takes a C string.
  qel_buffer_putuint8(&buf, 0);
  return loadset(filename, rdataset, 0);
}

// A key that cannot be built is passed over in silence, as this is only trace output and emit
// works from the raw datum.
void logkey(dns_rdata_t *rdata) {
  qel_buffer_t buf;
  qel_buffer_init(&buf, rdata->data, rdata->length);
  // Marks the whole datum as filled, so that the key parser has bytes to read.
  qel_buffer_add(&buf, rdata->length);
  dst_key_t *key = nullptr;
  if (dst_key_fromdns(name, rdclass, &buf, tool.mctx, &key) != QEL_R_SUCCESS)
    return;
  char keystr[DST_KEY_FORMATSIZE];
  dst_key_format(key, keystr, sizeof(keystr));
  fprintf(stderr, "%s: %s\n", program, keystr);
  dst_key_free(&key);
}

void emit(unsigned int dtype, bool showall, const char *lookaside, dns_rdata_t *rdata) {
  dns_rdata_dnskey_t dnskey;
  if (dns_rdata_tostruct(rdata, &dnskey, nullptr) != QEL_R_SUCCESS)
    fatal("can't convert DNSKEY");
  // A zone's apex also holds zone-signing keys, for which a parent normally has no DS. Keys
  // without the KSK flag are dropped unless showall is set, by -A or because they do not come from
  // a zone file.
  if ((dnskey.flags & DNS_KEYFLAG_KSK) == 0 && !showall)
    return;

  unsigned char buf[DNS_DS_BUFFERSIZE];
  dns_rdata_t ds = DNS_RDATA_INIT;
  if (dns_ds_buildrdata(name, rdata, dtype, buf, &ds) != QEL_R_SUCCESS)
    fatal("can't build record");

  char namestr[255];
  qel_buffer_t nameb;
  qel_buffer_init(&nameb, namestr, sizeof(namestr));
  if (dns_name_totext(name, false, &nameb) != QEL_R_SUCCESS)
    fatal("can't print name");
  // The lookaside name follows the owner's text directly and gets a final dot if it lacks one:
  // `example.com.` with `dlv.test` prints as `example.com.dlv.test.`.
  if (lookaside != nullptr) {
    size_t len = strlen(lookaside);
    if (qel_buffer_availablelength(&nameb) < len)
      fatal("DLV origin '%s' is too long", lookaside);
    qel_buffer_putstr(&nameb, lookaside);
    if (len == 0 || lookaside[len - 1] != '.') {
      if (qel_buffer_availablelength(&nameb) < 1)
        fatal("DLV origin '%s' is too long", lookaside);
      qel_buffer_putstr(&nameb, ".");
    }
  }

  char text[2048];
  qel_buffer_t textb;
  qel_buffer_init(&textb, text, sizeof(text));
  if (dns_rdata_tofmttext(&ds, nullptr, 0, 0, 0, "", &textb) != QEL_R_SUCCESS)
    fatal("can't print rdata");
  char classtext[10];
  qel_buffer_t classb;
  qel_buffer_init(&classb, classtext, sizeof(classtext));
  if (dns_rdataclass_totext(ds.rdclass, &classb) != QEL_R_SUCCESS)
    fatal("can't print class");

  // A region carries a length and no terminator, hence the `%.*s` below.
  qel_region_t r;
  qel_buffer_usedregion(&nameb, &r);
  printf("%.*s ", (int)r.length, (char *)r.base);
  if (ttl != 0)
    printf("%u ", ttl);
  qel_buffer_usedregion(&classb, &r);
  printf("%.*s", (int)r.length, (char *)r.base);
  printf(lookaside == nullptr ? " DS " : " DLV ");
  qel_buffer_usedregion(&textb, &r);
  printf("%.*s\n", (int)r.length, (char *)r.base);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 1)
    usage();

  start_tool("out of memory");

  const char *algname = nullptr, *classname = nullptr, *filename = nullptr, *dir = nullptr,
             *lookaside = nullptr;
  unsigned int dtype = DNS_DSDIGEST_SHA1;
  // `both` stands until -1, -2 or -a picks a digest; dtype is read only after that.
  bool both = true, showall = false, usekeyset = false;
  // A named copy, so that the deprecated -d can run the same handler as -K, with its check for an
  // empty string.
  tool_option keydir = dir_option(&dir);
  const tool_options table = {
      {'1', false,
       [&](const char *) {
         dtype = DNS_DSDIGEST_SHA1;
         both = false;
       }},
      {'2', false,
       [&](const char *) {
         dtype = DNS_DSDIGEST_SHA256;
         both = false;
       }},
      {'A', false, [&](const char *) { showall = true; }},
      {'a', true,
       [&](const char *arg) {
         algname = arg;
         both = false;
       }},
      {'c', true, [&](const char *arg) { classname = arg; }},
      {'d', true,
       [&](const char *arg) {
         fprintf(stderr, "%s: the -d option is deprecated; use -K\n", program);
         keydir.handler(arg);
       }},
      keydir,
      {'f', true, [&](const char *arg) { filename = arg; }},
      {'l', true,
       [&](const char *arg) {
         lookaside = arg;
         if (strlen(lookaside) == 0)
           fatal("lookaside must be a non-empty string");
       }},
      {'s', false, [&](const char *) { usekeyset = true; }},
      {'T', true, [&](const char *arg) { ttl = (dns_ttl_t)atol(arg); }},
      verbose_option(),
      {'F', false, nullptr},
      {'h', false, nullptr},
  };
  // The F row has no handler, so -F is named as an invalid argument and ends in the usage.
  parse_options(argc, argv, table, usage);

  // Looked up after the parse, so -a wins over -1 and -2 in whichever order they stand: `-a
  // SHA-384 -1` gives SHA-384.
  if (algname != nullptr) {
    if (strcasecmp(algname, "SHA1") == 0 || strcasecmp(algname, "SHA-1") == 0)
      dtype = DNS_DSDIGEST_SHA1;
    else if (strcasecmp(algname, "SHA256") == 0 || strcasecmp(algname, "SHA-256") == 0)
      dtype = DNS_DSDIGEST_SHA256;
    else if (strcasecmp(algname, "GOST") == 0)
      dtype = DNS_DSDIGEST_GOST;
    else if (strcasecmp(algname, "SHA384") == 0 || strcasecmp(algname, "SHA-384") == 0)
      dtype = DNS_DSDIGEST_SHA384;
    else
      fatal("unknown algorithm %s", algname);
  }
  rdclass = strtoclass(classname);

  if (usekeyset && filename != nullptr)
    fatal("cannot use both -s and -f");
  // Only a zone file's keys are filtered by their KSK flag.
  if (filename == nullptr)
    showall = true;

  keyset_start(argc, filename);

  dns_rdataset_t rdataset;
  // Needed on the key-file path too, since the association test at the end reads the set whether
  // or not it was loaded.
  dns_rdataset_init(&rdataset);

  // Both digests unless one was asked for.
  auto emit_all = [&](dns_rdata_t *rdata) {
    if (both) {
      emit(DNS_DSDIGEST_SHA1, showall, lookaside, rdata);
      emit(DNS_DSDIGEST_SHA256, showall, lookaside, rdata);
    } else {
      emit(dtype, showall, lookaside, rdata);
    }
  };
  if (usekeyset || filename != nullptr) {
    // Sets `name`, from which loadkeyset makes its file name, so it has to come before the load.
    keyset_zonename(argc, argv, filename);
    qel_result_t result = usekeyset ? loadkeyset(dir, &rdataset) : loadset(filename, &rdataset, 0);
    if (result != QEL_R_SUCCESS)
      fatal("could not load DNSKEY set: %s\n", qel_result_totext(result));
    keyset_foreach(&rdataset, [&](dns_rdata_t *rdata) {
      if (verbose > 2)
        logkey(rdata);
      emit_all(rdata);
    });
  } else {
    // rdata refers to key_buf, so the buffer has to last until emit_all is done.
    unsigned char key_buf[DST_KEY_MAXSIZE];
    dns_rdata_t rdata = DNS_RDATA_INIT;
    loadkey(argv[qel_commandline_index], key_buf, sizeof(key_buf), &rdata);
    emit_all(&rdata);
  }

  // The set has to let go of its data before finish_printing destroys the memory context.
  if (dns_rdataset_isassociated(&rdataset))
    dns_rdataset_disassociate(&rdataset);
  return finish_printing();
}

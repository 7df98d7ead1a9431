// zoneaudit: checks that a signed zone file is completely and correctly
// signed, without changing it.

#include "dnssectool.h"
#include "loadzone.h"

#include <dns/db.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <qel/app.h>
#include <qel/commandline.h>
#include <qel/entropy.h>
#include <qel/hash.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <thread>

#ifndef TARN_VERSION
#define TARN_VERSION "unknown"
#endif

const char *program = "zoneaudit";
int verbose;
qel_mem_t *mctx;
int inputformat = dns_masterformat_text;

namespace {

#define OPTIONS "m:o:I:c:E:v:xz"

// Held at file scope so that what a fatal exit leaves is still reachable.
qel_entropy_t *ectx;
qel_log_t *log;
dns_db_t *gdb;
dns_dbversion_t *gversion;
bool ignore_kskflag;
bool keyset_kskonly;

[[noreturn]] void usage() {
  fprintf(stderr, "Usage:\n");
  fprintf(stderr, "\t%s [options] zonefile [keys]\n", program);
  fprintf(stderr, "\n");
  fprintf(stderr, "Version: %s\n", TARN_VERSION);
  fprintf(stderr, "Options: (default value in parenthesis) \n");
  fprintf(stderr, "\t-v debuglevel (0)\n");
  fprintf(stderr, "\t-o origin:\n");
  fprintf(stderr, "\t\tzone origin (name of zonefile)\n");
  fprintf(stderr, "\t-I format:\n");
  fprintf(stderr, "\t\tfile format of input zonefile (text)\n");
  fprintf(stderr, "\t-c class (IN)\n");
  fprintf(stderr, "\t-E engine:\n");
  fprintf(stderr, "\t\tname of an OpenSSL engine to use\n");
  fprintf(stderr, "\t-x:\tDNSKEY record signed with KSKs only, not ZSKs\n");
  fprintf(stderr, "\t-z:\tAll records signed with KSKs\n");
  exit(0);
}

}  // namespace

int main(int argc, char *argv[]) {
  // Memory debugging is read before the first context is made.
  setup_memdebugging(argc, argv, OPTIONS);
  int ch;

  check_result(qel_app_start(), "qel_app_start");
  if (qel_mem_create(0, 0, &mctx) != QEL_R_SUCCESS)
    fatal("out of memory");
  dns_result_register();
  dst_result_register();
  qel_commandline_errprint = false;

  const char *classname = nullptr, *origin = nullptr, *inputformatstr = nullptr, *engine = nullptr;
  while ((ch = qel_commandline_parse(argc, argv, OPTIONS)) != -1) {
    switch (ch) {
    case 'c':
      classname = qel_commandline_argument;
      break;
    case 'E':
      engine = qel_commandline_argument;
      break;
    case 'I':
      inputformatstr = qel_commandline_argument;
      break;
    case 'm':
      break;
    case 'o':
      origin = qel_commandline_argument;
      break;
    case 'v': {
      char *endp;
      verbose = (int)strtol(qel_commandline_argument, &endp, 0);
      if (*endp != '\0')
        fatal("verbose level must be numeric");
      break;
    }
    case 'x':
      keyset_kskonly = true;
      break;
    case 'z':
      ignore_kskflag = true;
      break;
    case '?':
      if (qel_commandline_option != '?')
        fprintf(stderr, "%s: invalid argument -%c\n", program, qel_commandline_option);
      usage();
    default:
      fprintf(stderr, "%s: unhandled option -%c\n", program, qel_commandline_option);
      exit(1);
    }
  }

  setup_entropy(mctx, nullptr, &ectx);
  if (qel_hash_create(mctx, ectx, 255) != QEL_R_SUCCESS)
    fatal("could not create hash context");
  qel_result_t result = dst_lib_init2(mctx, ectx, engine, QEL_ENTROPY_BLOCKING);
  if (result != QEL_R_SUCCESS)
    fatal("could not initialize dst: %s", qel_result_totext(result));

  dns_rdataclass_t rdclass = strtoclass(classname);
  setup_logging(verbose, mctx, &log);

  argc -= qel_commandline_index;
  argv += qel_commandline_index;
  if (argc < 1)
    usage();
  const char *file = argv[0];
  if (origin == nullptr)
    origin = file;

  if (inputformatstr != nullptr) {
    if (strcasecmp(inputformatstr, "text") == 0)
      inputformat = dns_masterformat_text;
    else if (strcasecmp(inputformatstr, "raw") == 0)
      inputformat = dns_masterformat_raw;
    else
      fatal("unknown file format: %s\n", inputformatstr);
  }

  fprintf(stderr, "Loading zone '%s' from file '%s'\n", origin, file);
  loadzone(file, origin, rdclass, &gdb);
  dns_name_t *gorigin = dns_db_origin(gdb);
  check_result(dns_db_newversion(gdb, &gversion), "dns_db_newversion()");

  verifyzone(gdb, gversion, gorigin, mctx, ignore_kskflag, keyset_kskonly, std::max(1u, std::thread::hardware_concurrency()));

  dns_db_closeversion(gdb, &gversion, false);
  dns_db_detach(&gdb);
  cleanup_logging(&log);
  dst_lib_destroy();
  qel_hash_destroy();
  cleanup_entropy(&ectx);
  dns_name_destroy();
  if (verbose > 10)
    qel_mem_stats(mctx, stdout);
  qel_mem_destroy(&mctx);
  qel_app_finish();
  return 0;
}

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
#include <qel/mem.h>
#include <qel/result.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <thread>

// Option callbacks fill main's locals and the file-scope flags, so these are read only after
// parse_options returns. The zone file is then loaded into gdb and gversion is opened on it.
// verifyzone gets both, along with the two key flags, and does the checking. Teardown runs from
// the version to the database, then the tool state, and destroys the memory context only after
// these.
const char *program = "zoneaudit";
int verbose;

namespace {

// Held at file scope so that what a fatal exit leaves is still reachable.
dns_db_t *gdb;
dns_dbversion_t *gversion;
bool ignore_kskflag;
bool keyset_kskonly;

[[noreturn]] void usage() {
  print_usage(R"(Usage:
	%s [options] zonefile [keys]

Version: %s
Options: (default value in parenthesis) 
	-v debuglevel (0)
	-o origin:
		zone origin (name of zonefile)
	-I format:
		file format of input zonefile (text)
	-c class (IN)
	-E engine:
		name of an OpenSSL engine to use
	-x:	DNSKEY record signed with KSKs only, not ZSKs
	-z:	All records signed with KSKs
)", 0);
}

}  // namespace

int main(int argc, char *argv[]) {
  // A null string means the option was not given. origin later falls back to the file name, and a
  // null classname goes to strtoclass as it is.
  const char *classname = nullptr, *origin = nullptr, *inputformatstr = nullptr, *engine = nullptr;
  int inputformat = dns_masterformat_text;
  // The table is used twice: tool_optstring derives the option string for the early
  // memory-debugging scan from it, and parse_options runs its callbacks. The entry for m does
  // nothing, but keeps the option accepted in the second pass.
  const tool_options table = {
      {'m', true, [](const char *) {}},  // read by setup_memdebugging
      {'o', true, [&](const char *arg) { origin = arg; }},
      {'I', true, [&](const char *arg) { inputformatstr = arg; }},
      {'c', true, [&](const char *arg) { classname = arg; }},
      {'E', true, [&](const char *arg) { engine = arg; }},
      verbose_option("verbose level must be numeric"),
      {'x', false, [](const char *) { keyset_kskonly = true; }},
      {'z', false, [](const char *) { ignore_kskflag = true; }},
  };
  // Memory debugging is read before the first context is made.
  setup_memdebugging(argc, argv, tool_optstring(table).c_str());

  check_result(qel_app_start(), "qel_app_start");
  start_tool("out of memory");

  parse_options(argc, argv, table, usage);

  setup_libraries(tool.mctx, &tool.ectx,
                  {.engine = engine,
                   .eflags = QEL_ENTROPY_BLOCKING,
                   .hash_failure = "could not create hash context",
                   .stop_callbacks = false});

  dns_rdataclass_t rdclass = strtoclass(classname);
  setup_logging(verbose, tool.mctx, &tool.log);

  // Drops the parsed options, so that argv[0] is the zone file.
  argc -= qel_commandline_index;
  argv += qel_commandline_index;
  if (argc < 1)
    usage();
  // For "zoneaudit example.com.signed" without -o, the origin becomes "example.com.signed", so -o
  // is needed whenever file and zone names differ.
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
  loadzone(file, origin, rdclass, inputformat, &gdb);
  dns_name_t *gorigin = dns_db_origin(gdb);
  check_result(dns_db_newversion(gdb, &gversion), "dns_db_newversion()");

  // hardware_concurrency may return 0 when the count is unknown; max keeps the last argument at 1
  // or more.
  verifyzone(gdb, gversion, gorigin, tool.mctx, ignore_kskflag, keyset_kskonly,
             std::max(1u, std::thread::hardware_concurrency()));

  // The version is closed without a commit, and before the database it belongs to is detached.
  dns_db_closeversion(gdb, &gversion, false);
  dns_db_detach(&gdb);
  cleanup_tool(&tool.ectx);
  qel_mem_destroy(&tool.mctx);
  qel_app_finish();
  return 0;
}

// tarnsrv-checkconf: check a daemon configuration file without a daemon,
// optionally loading its primary zones and printing it canonically.

#include "check-tool.h"

#include <cfg/cfg.h>
#include <cfg/grammar.h>
#include <cfg/log.h>
#include <dns/db.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <dns/result.h>
#include <dns/rootns.h>
#include <dns/zone.h>
#include <qel/commandline.h>
#include <qel/dir.h>
#include <qel/entropy.h>
#include <qel/file.h>
#include <qel/hash.h>
#include <qel/log.h>
#include <qel/mem.h>
#include <qel/result.h>
#include <tarn9/check.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#ifndef TARN_VERSION
// This must be a string literal, because -v joins it to the newline at compile time.
#define TARN_VERSION "unknown"
#endif

#define DEFAULT_CONFFILE "/usr/local/etc/tarnsrv.conf"

namespace {

const char *program = "tarnsrv-checkconf";
// Set by setup_logging in main before the parser is created; directory_callback logs through it
// during the parse.
qel_log_t *logc = nullptr;

// Being noreturn, it can end a case in the option switch without a break. It exits with status 1
// for -h as well.
[[noreturn]] void usage() {
  fprintf(stderr, "usage: %s [-h] [-j] [-p] [-v] [-z] [-t directory] [tarnsrv.conf]\n", program);
  exit(1);
}

// The first of the maps (null-terminated) that holds the clause.
bool get_maps(const cfg_obj_t **maps, const char *name, const cfg_obj_t **obj) {
  // The order of the array is the precedence. configure_zone lists the zone's options first, then
  // the view's, then the global ones, so the most specific setting wins. If no map has the clause,
  // *obj is not touched.
  for (int i = 0; maps[i] != nullptr; i++) {
    const cfg_obj_t *found = nullptr;
    if (cfg_map_get(maps[i], name, &found) == QEL_R_SUCCESS) {
      *obj = found;
      return true;
    }
  }
  return false;
}

qel_result_t config_get(const cfg_obj_t **maps, const char *name, const cfg_obj_t **obj) {
  return get_maps(maps, name, obj) ? QEL_R_SUCCESS : QEL_R_NOTFOUND;
}

// "check-names": a zone's own mode, or the "master" entry of a (type, mode) list.
bool get_checknames(const cfg_obj_t **maps, const cfg_obj_t **obj) {
  for (int i = 0; maps[i] != nullptr; i++) {
    const cfg_obj_t *checknames = nullptr;
    if (cfg_map_get(maps[i], "check-names", &checknames) != QEL_R_SUCCESS)
      continue;
    if (!cfg_obj_islist(checknames)) {
      *obj = checknames;
      return true;
    }
    // A list without a "master" entry does not end the search; the next, less specific map is
    // tried.
    for (const cfg_listelt_t *e = cfg_list_first(checknames); e != nullptr; e = cfg_list_next(e)) {
      const cfg_obj_t *value = cfg_listelt_value(e);
      if (strcasecmp(cfg_obj_asstring(cfg_tuple_get(value, "type")), "master") == 0) {
        *obj = cfg_tuple_get(value, "mode");
        return true;
      }
    }
  }
  return false;
}

qel_result_t parse_class(const char *text, dns_rdataclass_t *rdclass) {
  qel_textregion_t region = {(char *)text, (unsigned int)strlen(text)};
  return dns_rdataclass_fromtext(rdclass, &region);
}

qel_result_t configure_hint(const char *zfile, const char *zclass, qel_mem_t *mctx) {
  if (zfile == nullptr)
    return QEL_R_FAILURE;
  dns_rdataclass_t rdclass;
  qel_result_t result = parse_class(zclass, &rdclass);
  if (result != QEL_R_SUCCESS)
    return result;
  dns_db_t *db = nullptr;
  // The database serves just to prove that the hints file loads for this class, and it is dropped
  // straight away.
  result = dns_rootns_create(mctx, rdclass, zfile, &db);
  if (result != QEL_R_SUCCESS)
    return result;
  dns_db_detach(&db);
  return QEL_R_SUCCESS;
}

// A warn/fail/ignore option as a (warn, fail) bit pair; absent counts as `absent`.
void mode_bits(const cfg_obj_t **maps, const char *name, const char *absent, unsigned int warn, unsigned int fail) {
  const cfg_obj_t *obj = nullptr;
  const char *mode = get_maps(maps, name, &obj) ? cfg_obj_asstring(obj) : absent;
  // Each branch settles both bits, so the outcome does not depend on their earlier values. "warn"
  // keeps the check without its fail bit, "fail" sets the two, and other text, such as "ignore",
  // turns the check off.
  if (strcasecmp(mode, "warn") == 0) {
    zone_options |= warn;
    zone_options &= ~fail;
  } else if (strcasecmp(mode, "fail") == 0) {
    zone_options |= warn | fail;
  } else {
    zone_options &= ~(warn | fail);
  }
}

// The CNAME-target options: fail clears both bits, ignore sets both.
void cname_bits(const cfg_obj_t **maps, const char *name, unsigned int warn, unsigned int ignore) {
  const cfg_obj_t *obj = nullptr;
  const char *mode = get_maps(maps, name, &obj) ? cfg_obj_asstring(obj) : "warn";
  if (strcasecmp(mode, "warn") == 0) {
    zone_options |= warn;
    zone_options &= ~ignore;
  } else if (strcasecmp(mode, "fail") == 0) {
    // With both bits clear, check_cname_target logs an alias at error level and returns false.
    // With both set it stops at the ignore bit, so the warn bit has no effect there.
    zone_options &= ~(warn | ignore);
  } else {
    zone_options |= warn | ignore;
  }
}

void bool_bit(const cfg_obj_t **maps, const char *name, bool absent, unsigned int bit) {
  const cfg_obj_t *obj = nullptr;
  bool on = get_maps(maps, name, &obj) ? cfg_obj_asboolean(obj) : absent;
  zone_options = on ? zone_options | bit : zone_options & ~bit;
}

qel_result_t configure_zone(const char *vclass, const char *view, const cfg_obj_t *zconfig, const cfg_obj_t *vconfig,
                            const cfg_obj_t *config, qel_mem_t *mctx) {
  // zone_options is a global shared by all zones, so it starts again from this base for each one.
  // Otherwise a setting made for one zone could carry over into the next.
  zone_options = 0x10u | DNS_ZONEOPT_CHECKNS;

  const char *zname = cfg_obj_asstring(cfg_tuple_get(zconfig, "name"));
  const cfg_obj_t *classobj = cfg_tuple_get(zconfig, "class");
  // A zone without a class of its own takes the class of its view.
  const char *zclass = classobj != nullptr && cfg_obj_isstring(classobj) ? cfg_obj_asstring(classobj) : vclass;

  // Room for three maps, zone, view and global options, and the null that ends the array. Another
  // level of options needs a larger array.
  const cfg_obj_t *maps[4];
  int i = 0;
  const cfg_obj_t *zoptions = cfg_tuple_get(zconfig, "options");
  maps[i++] = zoptions;
  if (vconfig != nullptr)
    maps[i++] = cfg_tuple_get(vconfig, "options");
  const cfg_obj_t *options = nullptr;
  if (config != nullptr && cfg_map_get(config, "options", &options) == QEL_R_SUCCESS)
    maps[i++] = options;
  maps[i] = nullptr;

  const cfg_obj_t *typeobj = nullptr, *fileobj = nullptr, *dbobj = nullptr, *obj = nullptr;
  if (cfg_map_get(zoptions, "type", &typeobj) != QEL_R_SUCCESS)
    return QEL_R_FAILURE;
  const char *zfile = cfg_map_get(zoptions, "file", &fileobj) == QEL_R_SUCCESS ? cfg_obj_asstring(fileobj) : nullptr;
  const char *ztype = cfg_obj_asstring(typeobj);
  if (strcasecmp(ztype, "hint") == 0)
    return configure_hint(zfile, zclass, mctx);
  // Other zone types are not loaded by this tool and count as success. The test comes before the
  // one for a file, so such a zone may lack one without failing.
  if (strcasecmp(ztype, "master") != 0 && strcasecmp(ztype, "redirect") != 0)
    return QEL_R_SUCCESS;
  if (zfile == nullptr)
    return QEL_R_FAILURE;
  // load_zone sets its own database type, so a zone that names another database is accepted
  // without being loaded.
  if (cfg_map_get(zoptions, "database", &dbobj) == QEL_R_SUCCESS)
    return QEL_R_SUCCESS;

  // The third argument is the mode used when no map has the clause. A zone without "check-mx", for
  // example, gets DNS_ZONEOPT_CHECKMX set and DNS_ZONEOPT_CHECKMXFAIL cleared.
  mode_bits(maps, "check-dup-records", "warn", DNS_ZONEOPT_CHECKDUPRECORDS, DNS_ZONEOPT_CHECKDUPRECORDSFAIL);
  mode_bits(maps, "check-mx", "warn", DNS_ZONEOPT_CHECKMX, DNS_ZONEOPT_CHECKMXFAIL);
  bool_bit(maps, "check-integrity", true, DNS_ZONEOPT_CHECKINTEGRITY);
  cname_bits(maps, "check-mx-cname", DNS_ZONEOPT_WARNMXCNAME, DNS_ZONEOPT_IGNOREMXCNAME);
  cname_bits(maps, "check-srv-cname", DNS_ZONEOPT_WARNSRVCNAME, DNS_ZONEOPT_IGNORESRVCNAME);
  bool_bit(maps, "check-sibling", false, DNS_ZONEOPT_CHECKSIBLING);
  const char *spf = get_maps(maps, "check-spf", &obj) ? cfg_obj_asstring(obj) : "warn";
  // There is no fail form here: "warn" sets the bit, and other text clears it.
  zone_options = strcasecmp(spf, "warn") == 0 ? zone_options | DNS_ZONEOPT_CHECKSPF : zone_options & ~DNS_ZONEOPT_CHECKSPF;
  // Without a setting this check is strict: the default "fail" sets both name bits, unlike the
  // "warn" defaults above.
  const char *checknames = get_checknames(maps, &obj) ? cfg_obj_asstring(obj) : "fail";
  if (strcasecmp(checknames, "warn") == 0) {
    zone_options |= DNS_ZONEOPT_CHECKNAMES;
    zone_options &= ~DNS_ZONEOPT_CHECKNAMESFAIL;
  } else if (strcasecmp(checknames, "fail") == 0) {
    zone_options |= DNS_ZONEOPT_CHECKNAMES | DNS_ZONEOPT_CHECKNAMESFAIL;
  } else {
    zone_options &= ~(DNS_ZONEOPT_CHECKNAMES | DNS_ZONEOPT_CHECKNAMESFAIL);
  }
  dns_masterformat_t format = dns_masterformat_text;
  if (config_get(maps, "masterfile-format", &obj) == QEL_R_SUCCESS && strcasecmp(cfg_obj_asstring(obj), "raw") == 0)
    format = dns_masterformat_raw;

  // The null last argument makes load_zone release the zone after loading, as just the result and
  // the logged messages matter.
  qel_result_t result = load_zone(mctx, zname, zfile, format, zclass, nullptr);
  if (result != QEL_R_SUCCESS)
    fprintf(stderr, "%s/%s/%s: %s\n", view, zname, zclass, qel_result_totext(result));
  return result;
}

qel_result_t configure_view(const char *vclass, const char *view, const cfg_obj_t *config, const cfg_obj_t *vconfig,
                            qel_mem_t *mctx) {
  const cfg_obj_t *zonelist = nullptr;
  if (vconfig != nullptr)
    (void)cfg_map_get(cfg_tuple_get(vconfig, "options"), "zone", &zonelist);
  else
    (void)cfg_map_get(config, "zone", &zonelist);
  qel_result_t result = QEL_R_SUCCESS;
  // A failed zone does not stop the loop, so one run reports on every zone in the list. The result
  // is the last failure, and a later success does not hide it.
  for (const cfg_listelt_t *e = cfg_list_first(zonelist); e != nullptr; e = cfg_list_next(e)) {
    qel_result_t tresult = configure_zone(vclass, view, cfg_listelt_value(e), vconfig, config, mctx);
    if (tresult != QEL_R_SUCCESS)
      result = tresult;
  }
  return result;
}

qel_result_t load_zones_fromconfig(const cfg_obj_t *config, qel_mem_t *mctx) {
  const cfg_obj_t *views = nullptr;
  (void)cfg_map_get(config, "view", &views);
  qel_result_t result = QEL_R_SUCCESS;
  for (const cfg_listelt_t *e = cfg_list_first(views); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *vconfig = cfg_listelt_value(e);
    const cfg_obj_t *classobj = cfg_tuple_get(vconfig, "class");
    const char *vclass = classobj != nullptr && cfg_obj_isstring(classobj) ? cfg_obj_asstring(classobj) : "IN";
    const char *vname = cfg_obj_asstring(cfg_tuple_get(vconfig, "name"));
    qel_result_t tresult = configure_view(vclass, vname, config, vconfig, mctx);
    if (tresult != QEL_R_SUCCESS)
      result = tresult;
  }
  // Zones at the top level are loaded just when the configuration has no views. They then run
  // under the class "IN" and the view name "_default", which is what the failure message shows.
  if (views == nullptr)
    result = configure_view("IN", "_default", config, nullptr, mctx);
  return result;
}

qel_result_t directory_callback(const char *clausename, const cfg_obj_t *obj, void *arg) {
  REQUIRE(strcasecmp("directory", clausename) == 0);
  const char *directory = cfg_obj_asstring(obj);
  // This changes the directory of the whole process while the file is still being parsed, so
  // relative zone file names opened later are resolved from there. A failure is returned to the
  // parser, and main sees it as the parse result.
  qel_result_t result = qel_dir_chdir(directory);
  if (result != QEL_R_SUCCESS) {
    cfg_obj_log(obj, logc, QEL_LOG_ERROR, "change directory to '%s' failed: %s\n", directory,
                qel_result_totext(result));
    return result;
  }
  return QEL_R_SUCCESS;
}

void output(void *closure, const char *text, int textlen) {
  // A short write ends the run at once, because a partly printed configuration must not pass for a
  // complete one.
  if (fwrite(text, 1, (size_t)textlen, stdout) != (size_t)textlen) {
    perror("fwrite");
    exit(1);
  }
}

}  // namespace

// The order is options, parsing, semantic check, zone loading, printing and cleanup. Loading needs
// a clean check, and printing needs both to have succeeded, so a configuration that fails is not
// printed.
int main(int argc, char **argv) {
  bool load_zones = false, print = false;
  unsigned int flags = 0;
  int c;

  // The option parser's own messages are turned off because the '?' case below prints them.
  qel_commandline_errprint = false;
  while ((c = qel_commandline_parse(argc, argv, "dhjt:pvxz")) != -1) {
    switch (c) {
    case 'd':
      debug++;
      break;
    case 'j':
      nomerge = false;
      break;
    case 't': {
      // The new root takes effect while options are still being read, so the configuration file
      // and the paths inside it are looked up beneath it.
      qel_result_t result = qel_dir_chroot(qel_commandline_argument);
      if (result != QEL_R_SUCCESS) {
        fprintf(stderr, "qel_dir_chroot: %s\n", qel_result_totext(result));
        exit(1);
      }
      break;
    }
    case 'p':
      print = true;
      break;
    case 'v':
      printf(TARN_VERSION "\n");
      exit(0);
    case 'x':
      flags |= CFG_PRINTER_XKEY;
      break;
    case 'z':
      load_zones = true;
      // Zones are loaded without the three out-of-zone callbacks, so the lookups in check-tool do
      // not run.
      docheckmx = docheckns = dochecksrv = false;
      break;
    case '?':
      // The variable holds the rejected character. A literal '?' is taken as a request for help
      // and gets the usage text alone.
      if (qel_commandline_option != '?')
        fprintf(stderr, "%s: invalid argument -%c\n", program, qel_commandline_option);
      usage();
    case 'h':
      usage();
    default:
      fprintf(stderr, "%s: unhandled option -%c\n", program, qel_commandline_option);
      exit(1);
    }
  }
  // Tested after the loop so that -x and -p may come in either order.
  if ((flags & CFG_PRINTER_XKEY) != 0 && !print) {
    fprintf(stderr, "%s: -x cannot be used without -p\n", program);
    exit(1);
  }
  if (argc - qel_commandline_index > 1)
    usage();
  const char *conffile = argc > qel_commandline_index ? argv[qel_commandline_index] : nullptr;
  if (conffile == nullptr || conffile[0] == '\0')
    conffile = DEFAULT_CONFFILE;

  qel_mem_t *mctx = nullptr;
  RUNTIME_CHECK(qel_mem_create(0, 0, &mctx) == QEL_R_SUCCESS);
  // Messages go to standard output, the same stream as the printed configuration, so the write
  // check near the end covers both.
  RUNTIME_CHECK(setup_logging(mctx, stdout, &logc) == QEL_R_SUCCESS);
  qel_entropy_t *ectx = nullptr;
  RUNTIME_CHECK(qel_entropy_create(mctx, &ectx) == QEL_R_SUCCESS);
  RUNTIME_CHECK(qel_hash_create(mctx, ectx, DNS_NAME_MAXWIRE) == QEL_R_SUCCESS);
  dns_result_register();
  cfg_parser_t *parser = nullptr;
  RUNTIME_CHECK(cfg_parser_create(mctx, logc, &parser) == QEL_R_SUCCESS);
  // The callback has to be in place before parsing, since the directory change happens while the
  // file is read.
  cfg_parser_setcallback(parser, directory_callback, nullptr);

  cfg_obj_t *config = nullptr;
  qel_result_t parsed = cfg_parse_file(parser, conffile, &cfg_type_tarnsrvconf, &config);
  // The parser leaves a missing top file to its caller; a directory clause
  // naming a missing directory fails with the same result, already logged.
  if (parsed == QEL_R_FILENOTFOUND && !qel_file_exists(conffile))
    qel_log_write(logc, CFG_LOGCATEGORY_CONFIG, CFG_LOGMODULE_PARSER, QEL_LOG_ERROR, "open '%s': %s", conffile,
                  qel_result_totext(parsed));
  if (parsed != QEL_R_SUCCESS)
    exit(1);

  int exit_status = 0;
  if (tarn9_check_tarnsrvconf(config, logc, mctx) != QEL_R_SUCCESS)
    exit_status = 1;
  if (exit_status == 0 && load_zones && load_zones_fromconfig(config, mctx) != QEL_R_SUCCESS)
    exit_status = 1;
  if (print && exit_status == 0)
    cfg_printx(config, flags, output, nullptr);
  // The printed configuration and the messages are the result: output that
  // did not get out fails the run.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "%s: write error\n", program);
    exit_status = 1;
  }

  // Teardown runs roughly against the order of creation. The configuration is destroyed through
  // its parser and so goes first, the log contexts are cleared before the log itself is destroyed,
  // and the memory context goes last because the other objects were created from it.
  cfg_obj_destroy(parser, &config);
  cfg_parser_destroy(&parser);
  dns_name_destroy();
  dns_log_setcontext(nullptr);
  qel_log_setcontext(nullptr);
  qel_log_destroy(&logc);
  qel_hash_destroy();
  qel_entropy_detach(&ectx);
  qel_mem_destroy(&mctx);
  return exit_status;
}

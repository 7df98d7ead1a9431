// Zones added and deleted at run time. A view that allows new zones keeps
// them in its new-zone file, zone statements in the configuration grammar:
// every load reads it back, addzone appends a statement written from the
// parsed command, delzone rewrites the file without the zone's statement.
// Every change replaces the file as a whole and only with text that parses.

#include <tarnsrv/newzone.h>

#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>
#include <tarnsrv/servercmd.h>
#include <tarnsrv/viewconf.h>

#include <cfg/grammar.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <dns/result.h>
#include <dns/zone.h>
#include <dns/zt.h>
#include <qel/assertions.h>
#include <qel/mem.h>
#include <qel/safefile.h>
#include <qel/task.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace {

struct ns_cfgctx_t {
  qel_mem_t *mctx = nullptr;
  cfg_parser_t *parser = nullptr;
  cfg_obj_t *config = nullptr;
  cfg_parser_t *nzparser = nullptr;
  cfg_obj_t *nzconfig = nullptr;
  bool unreadable = false;  // the file exists but does not parse
  cfg_aclconfctx_t *actx = nullptr;
};

void newzone_cfgctx_destroy(void *arg) {
  auto *cfg = (ns_cfgctx_t *)arg;
  REQUIRE(cfg != nullptr);
  if (cfg->actx != nullptr) cfg_aclconfctx_detach(&cfg->actx);
  if (cfg->config != nullptr) cfg_obj_destroy(cfg->parser, &cfg->config);
  if (cfg->parser != nullptr) cfg_parser_destroy(&cfg->parser);
  if (cfg->nzconfig != nullptr) cfg_obj_destroy(cfg->nzparser, &cfg->nzconfig);
  if (cfg->nzparser != nullptr) cfg_parser_destroy(&cfg->nzparser);
  qel_mem_t *mctx = cfg->mctx;
  cfg->~ns_cfgctx_t();
  qel_mem_putanddetach(&mctx, cfg, sizeof(*cfg));
}

std::string header(const char *viewname) {
  return std::string("# New zone file for view: ") + viewname +
         "\n# This file contains configuration for zones added by\n# the 'tarnctl addzone' command. DO NOT EDIT BY "
         "HAND.\n";
}

// The whole file, never through a symbolic link. QEL_R_FILENOTFOUND when
// there is none.
qel_result_t read_file(const char *path, std::string *out) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? QEL_R_FILENOTFOUND : QEL_R_INVALIDFILE;
  out->clear();
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out->append(buf, (std::size_t)n);
  close(fd);
  return n < 0 ? QEL_R_IOERROR : QEL_R_SUCCESS;
}

// Replaces the new-zone file with text, only when that text parses.
qel_result_t write_file(const char *path, const std::string &text) {
  qel_safefile_t sf;
  qel_result_t result = qel_safefile_open(&sf, path);
  if (result != QEL_R_SUCCESS) return result;
  if (std::fwrite(text.data(), 1, text.size(), sf.fp) != text.size() || std::fflush(sf.fp) != 0) {
    qel_safefile_abort(&sf);
    return QEL_R_IOERROR;
  }
  cfg_parser_t *parser = nullptr;
  cfg_obj_t *parsed = nullptr;
  result = cfg_parser_create(ns_g_mctx, ns_g_lctx, &parser);
  if (result == QEL_R_SUCCESS) {
    result = cfg_parse_file(parser, sf.tmpname, &cfg_type_newzones, &parsed);
    if (parsed != nullptr) cfg_obj_destroy(parser, &parsed);
    cfg_parser_destroy(&parser);
  }
  if (result != QEL_R_SUCCESS) {
    qel_safefile_abort(&sf);
    return QEL_R_FAILURE;
  }
  return qel_safefile_commit(&sf);
}

void print_to_string(void *closure, const char *text, int textlen) {
  ((std::string *)closure)->append(text, (std::size_t)textlen);
}

// Takes a zone out of its view (after a failed addzone, and for delzone).
qel_result_t remove_zone(dns_view_t *view, dns_zone_t *zone) {
  dns_db_t *db = nullptr;
  if (dns_zone_getdb(zone, &db) == QEL_R_SUCCESS) {
    dns_db_detach(&db);
    dns_zone_unload(zone);
  }
  return dns_zt_unmount(dns_view_zonetable(view), zone);
}

// Hints, forwarding, delegation-only names and the redirect zone change the
// view without a zone of its zone table: addzone would report them missing
// after they took effect, and delzone could not take them back.
bool table_zone(const cfg_obj_t *zconfig) {
  const cfg_obj_t *type = nullptr;
  (void)cfg_map_get(cfg_tuple_get(zconfig, "options"), "type", &type);
  if (type == nullptr) return true;  // refused by the zone's configuration
  const char *word = cfg_obj_asstring(type);
  for (const char *other : {"hint", "forward", "delegation-only", "redirect"}) {
    if (strcasecmp(word, other) == 0) {
      ns_server_log(QEL_LOG_ERROR, "addzone: a zone of type '%s' cannot be added", word);
      return false;
    }
  }
  return true;
}

// The view's new-zone context when zones may be added and deleted there.
qel_result_t usable_context(dns_view_t *view, ns_cfgctx_t **cfgp) {
  if (view->new_zone_file == nullptr) return QEL_R_NOPERM;
  auto *cfg = (ns_cfgctx_t *)view->new_zone_ctx;
  // A file that does not parse is never appended to or rewritten.
  if (cfg == nullptr || cfg->unreadable) return QEL_R_FAILURE;
  *cfgp = cfg;
  return QEL_R_SUCCESS;
}

// Where a statement of the new-zone file for origin begins and ends
// ([begin, end), the end after its ";" and line end), found by a scanner
// that skips quoted strings and comments.
struct scanner {
  const std::string &s;
  std::size_t i = 0;

  // Moves past blanks and comments; false at the end.
  bool skip_space() {
    while (i < s.size()) {
      char c = s[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        i++;
      } else if (c == '#' || (c == '/' && i + 1 < s.size() && s[i + 1] == '/')) {
        while (i < s.size() && s[i] != '\n') i++;
      } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
        std::size_t e = s.find("*/", i + 2);
        i = e == std::string::npos ? s.size() : e + 2;
      } else {
        return true;
      }
    }
    return false;
  }
  // A quoted string (unescaped) or a bare word.
  std::string token() {
    std::string out;
    if (i < s.size() && s[i] == '"') {
      for (i++; i < s.size() && s[i] != '"'; i++) {
        if (s[i] == '\\' && i + 1 < s.size()) i++;
        out += s[i];
      }
      if (i < s.size()) i++;
      return out;
    }
    while (i < s.size() && std::strchr(" \t\r\n{};\"", s[i]) == nullptr) out += s[i++];
    return out;
  }
  // Past the statement the scanner is in, through its ";".
  void skip_statement() {
    int depth = 0;
    while (skip_space()) {
      char c = s[i];
      if (c == '"') {
        (void)token();
        continue;
      }
      i++;
      if (c == '{') depth++;
      if (c == '}') depth--;
      if (c == ';' && depth <= 0) return;
    }
  }
};

bool find_statement(const std::string &text, const dns_name_t *origin, std::size_t *begin, std::size_t *end) {
  scanner sc{text};
  while (sc.skip_space()) {
    std::size_t start = sc.i;
    std::string word = sc.token();
    if (word.empty()) {
      sc.i++;
      continue;
    }
    bool match = false;
    if (strcasecmp(word.c_str(), "zone") == 0 && sc.skip_space()) {
      std::string name = sc.token();
      dns_fixedname_t fn;
      dns_name_t *n = dns_fixedname_initname(&fn);
      match = !name.empty() && dns_name_fromstring(n, name.c_str(), 0, nullptr) == QEL_R_SUCCESS &&
              dns_name_equal(n, origin);
    }
    sc.skip_statement();
    if (match) {
      // The whole lines it stands on.
      while (start > 0 && (text[start - 1] == ' ' || text[start - 1] == '\t')) start--;
      std::size_t stop = sc.i;
      while (stop < text.size() && (text[stop] == ' ' || text[stop] == '\t' || text[stop] == '\r')) stop++;
      if (stop < text.size() && text[stop] == '\n') stop++;
      *begin = start;
      *end = stop;
      return true;
    }
  }
  return false;
}

// The file without its leading comment lines (a fresh header replaces them).
std::string without_header(const std::string &text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == '#') {
    std::size_t nl = text.find('\n', i);
    i = nl == std::string::npos ? text.size() : nl + 1;
  }
  return text.substr(i);
}

}  // namespace

qel_result_t setup_newzones(dns_view_t *view, const cfg_obj_t *config, const cfg_obj_t *vconfig,
                            cfg_parser_t *parser, cfg_aclconfctx_t *actx) {
  REQUIRE(config != nullptr);
  const cfg_obj_t *maps[4];
  int i = 0;
  const cfg_obj_t *options = nullptr;
  if (vconfig != nullptr) maps[i++] = cfg_tuple_get(vconfig, "options");
  if (cfg_map_get(config, "options", &options) == QEL_R_SUCCESS) maps[i++] = options;
  maps[i++] = ns_g_defaults;
  maps[i] = nullptr;
  const cfg_obj_t *obj = nullptr;
  bool allow = ns_config_get(maps, "allow-new-zones", &obj) == QEL_R_SUCCESS && cfg_obj_asboolean(obj);
  if (!allow) return dns_view_setnewzones(view, false, nullptr, nullptr);

  auto *cfg = (ns_cfgctx_t *)qel_mem_get(view->mctx, sizeof(ns_cfgctx_t));
  if (cfg == nullptr) {
    (void)dns_view_setnewzones(view, false, nullptr, nullptr);
    return QEL_R_NOMEMORY;
  }
  new (cfg) ns_cfgctx_t{};
  qel_mem_attach(view->mctx, &cfg->mctx);
  qel_result_t result = dns_view_setnewzones(view, true, cfg, newzone_cfgctx_destroy);
  if (result != QEL_R_SUCCESS) {
    newzone_cfgctx_destroy(cfg);
    return result;
  }
  cfg_obj_attach(const_cast<cfg_obj_t *>(config), &cfg->config);
  cfg_parser_attach(parser, &cfg->parser);
  cfg_aclconfctx_attach(actx, &cfg->actx);

  result = cfg_parser_create(view->mctx, ns_g_lctx, &cfg->nzparser);
  if (result != QEL_R_SUCCESS) return QEL_R_SUCCESS;
  result = cfg_parse_file(cfg->nzparser, view->new_zone_file, &cfg_type_newzones, &cfg->nzconfig);
  if (result != QEL_R_SUCCESS) {
    if (cfg->nzconfig != nullptr) cfg_obj_destroy(cfg->nzparser, &cfg->nzconfig);
    cfg_parser_destroy(&cfg->nzparser);
    if (result != QEL_R_FILENOTFOUND) {
      cfg->unreadable = true;
      ns_server_log(QEL_LOG_ERROR, "zones added to view '%s' not loaded: '%s' does not parse", view->name,
                    view->new_zone_file);
    }
  }
  return QEL_R_SUCCESS;
}

const cfg_obj_t *ns_newzone_zones(dns_view_t *view) {
  auto *cfg = (ns_cfgctx_t *)view->new_zone_ctx;
  if (view->new_zone_file == nullptr || cfg == nullptr || cfg->nzconfig == nullptr) return nullptr;
  const cfg_obj_t *zones = nullptr;
  (void)cfg_map_get(cfg->nzconfig, "zone", &zones);
  return zones;
}

qel_result_t ns_server_add_zone(ns_server_t *server, char *args) {
  cfg_parser_t *parser = nullptr;
  cfg_obj_t *config = nullptr;
  dns_view_t *view = nullptr;
  dns_zone_t *zone = nullptr;
  ns_cfgctx_t *cfg = nullptr;
  const cfg_obj_t *zconfig = nullptr, *vconfig = nullptr, *views = nullptr, *classobj, *viewobj;
  const char *zonename, *viewname = "_default";
  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_initname(&fname);
  dns_rdataclass_t rdclass;
  std::string current, statement;
  char namebuf[DNS_NAME_FORMATSIZE];
  qel_buffer_t buf;
  qel_buffer_init(&buf, args, (unsigned int)std::strlen(args));
  qel_buffer_add(&buf, (unsigned int)std::strlen(args));

  qel_result_t result = cfg_parser_create(server->mctx, ns_g_lctx, &parser);
  if (result != QEL_R_SUCCESS) return result;
  result = cfg_parse_buffer(parser, &buf, &cfg_type_addzoneconf, &config);
  if (result != QEL_R_SUCCESS) goto cleanup;
  result = cfg_map_get(config, "addzone", &zconfig);
  if (result != QEL_R_SUCCESS) goto cleanup;

  zonename = cfg_obj_asstring(cfg_tuple_get(zconfig, "name"));
  result = dns_name_fromstring(name, zonename, 0, nullptr);
  if (result != QEL_R_SUCCESS) goto cleanup;
  classobj = cfg_tuple_get(zconfig, "class");
  result = ns_config_getclass(classobj, 1, &rdclass);
  if (result != QEL_R_SUCCESS) goto cleanup;
  viewobj = cfg_tuple_get(zconfig, "view");
  if (viewobj != nullptr && cfg_obj_isstring(viewobj) && *cfg_obj_asstring(viewobj) != '\0')
    viewname = cfg_obj_asstring(viewobj);
  result = dns_viewlist_find(&server->viewlist, viewname, rdclass, &view);
  if (result != QEL_R_SUCCESS) goto cleanup;
  result = usable_context(view, &cfg);
  if (result != QEL_R_SUCCESS) goto cleanup;

  result = dns_zt_find(dns_view_zonetable(view), name, 0, nullptr, &zone);
  if (zone != nullptr) dns_zone_detach(&zone);
  if (result == QEL_R_SUCCESS) {
    result = QEL_R_EXISTS;
    goto cleanup;
  }
  if (result != DNS_R_PARTIALMATCH && result != QEL_R_NOTFOUND) goto cleanup;
  if (!table_zone(zconfig)) {
    result = QEL_R_FAILURE;
    goto cleanup;
  }

  (void)cfg_map_get(cfg->config, "view", &views);
  for (const cfg_listelt_t *e = cfg_list_first(views); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *v = cfg_listelt_value(e);
    if (strcasecmp(cfg_obj_asstring(cfg_tuple_get(v, "name")), viewname) == 0) {
      vconfig = v;
      break;
    }
  }

  // The statement as the file will hold it, from the parsed command.
  result = read_file(view->new_zone_file, &current);
  if (result == QEL_R_FILENOTFOUND) {
    current.clear();
    result = QEL_R_SUCCESS;
  }
  if (result != QEL_R_SUCCESS) goto cleanup;
  if (current.empty()) current = header(view->name);
  if (current.back() != '\n') current += '\n';
  dns_name_format(name, namebuf, sizeof(namebuf));
  for (char *p = namebuf; *p != '\0'; p++) *p = (char)std::tolower((unsigned char)*p);
  statement = std::string("zone \"") + namebuf + "\" ";
  if (rdclass != 1) {
    char classbuf[32];
    dns_rdataclass_format(rdclass, classbuf, sizeof(classbuf));
    statement += std::string(classbuf) + " ";
  }
  cfg_print(cfg_tuple_get(zconfig, "options"), print_to_string, &statement);
  while (statement.back() == '\n') statement.pop_back();
  statement += ";\n";

  result = qel_task_beginexclusive(server->task);
  RUNTIME_CHECK(result == QEL_R_SUCCESS);
  dns_view_thaw(view);
  result = configure_zone(cfg->config, zconfig, vconfig, server->mctx, view, cfg->actx, false);
  dns_view_freeze(view);
  qel_task_endexclusive(server->task);
  if (result != QEL_R_SUCCESS) goto cleanup;

  result = dns_zt_find(dns_view_zonetable(view), name, 0, nullptr, &zone);
  if (result != QEL_R_SUCCESS) goto cleanup;
  result = dns_zone_loadnew(zone);
  if (result != QEL_R_SUCCESS && result != DNS_R_CONTINUE && result != DNS_R_UPTODATE) {
    ns_server_log(QEL_LOG_INFO, "addzone failed; reverting.");
    (void)remove_zone(view, zone);
    goto cleanup;
  }
  // A zone whose statement cannot be recorded would vanish at the next load.
  result = write_file(view->new_zone_file, current + statement);
  if (result != QEL_R_SUCCESS) {
    (void)remove_zone(view, zone);
    goto cleanup;
  }
  dns_zone_setadded(zone, true);
  // As after a reconfig's new zones: refresh, NOTIFY, signing and dumps start now, not at the next load.
  dns_zonemgr_resumexfrs(server->zonemgr);
  ns_server_log(QEL_LOG_INFO, "zone %s added to view %s via addzone", zonename, viewname);
  result = QEL_R_SUCCESS;

cleanup:
  if (zone != nullptr) dns_zone_detach(&zone);
  if (view != nullptr) dns_view_detach(&view);
  if (config != nullptr) cfg_obj_destroy(parser, &config);
  cfg_parser_destroy(&parser);
  return result;
}

qel_result_t ns_server_del_zone(ns_server_t *server, char *args, qel_buffer_t *text) {
  dns_zone_t *zone = nullptr;
  const char *zonename = nullptr;
  qel_result_t result = zone_from_args(server, args, nullptr, &zone, &zonename, text, true);
  if (result != QEL_R_SUCCESS) return result;
  if (zone == nullptr) return QEL_R_UNEXPECTEDEND;
  dns_view_t *view = dns_zone_getview(zone);
  ns_cfgctx_t *cfg = nullptr;
  std::string current;
  std::size_t begin = 0, end = 0;
  if (!dns_zone_getadded(zone)) {
    result = QEL_R_NOPERM;
    goto cleanup;
  }
  INSIST(zonename != nullptr);
  result = view != nullptr ? usable_context(view, &cfg) : QEL_R_FAILURE;
  if (result == QEL_R_NOPERM) result = QEL_R_FAILURE;
  if (result != QEL_R_SUCCESS) goto cleanup;

  result = read_file(view->new_zone_file, &current);
  if (result == QEL_R_SUCCESS) {
    if (find_statement(current, dns_zone_getorigin(zone), &begin, &end)) {
      std::string rest = current.substr(0, begin) + current.substr(end);
      result = write_file(view->new_zone_file, header(view->name) + without_header(rest));
      if (result != QEL_R_SUCCESS) goto cleanup;  // the zone stays with its statement
    } else {
      ns_server_log(QEL_LOG_WARNING, "deleted zone %s was missing from new zone file", zonename);
    }
  } else if (result != QEL_R_FILENOTFOUND) {
    goto cleanup;
  }
  result = remove_zone(view, zone);
  if (result != QEL_R_SUCCESS) goto cleanup;
  ns_server_log(QEL_LOG_INFO, "zone %s removed via delzone", zonename);

cleanup:
  dns_zone_detach(&zone);
  return result;
}

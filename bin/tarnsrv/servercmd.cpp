// Control-channel command handlers of the server core: reload and reconfig
// of the whole server, status, the debug level and query logging.

#include <tarnsrv/servercmd.h>

#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>

#include <dns/zone.h>
#include <qel/assertions.h>
#include <qel/quota.h>
#include <qel/string.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Carries out control commands, splitting argument text with next_token, which skips the empty
// tokens that repeated delimiters produce: "trace  3" gives "trace", then "3", and null marks the
// end. The debug level and query log handlers drop the first token as the command word and treat a
// missing second one as a default action. The settings they change live in the server object and
// in process globals, while reply text is appended to the caller's buffer.
char *next_token(char **stringp, const char *delim) {
  char *res;
  do {
    res = qel_string_separate(stringp, delim);
    if (res == nullptr) break;
  } while (*res == '\0');
  return res;
}

// Tries a single-zone reload first. haszone reports whether the arguments named a zone; if so, or
// if that step failed, its result is final and the full reload is not attempted.
qel_result_t ns_server_reloadcommand(ns_server_t *server, char *args, qel_buffer_t *text) {
  bool haszone = false;
  qel_result_t result = ns_server_reloadzone(server, args, text, &haszone);
  if (result != QEL_R_SUCCESS || haszone) return result;
  result = ns_server_reloadall(server);
  if (result == QEL_R_SUCCESS) putreply(text, "server reload successful");
  return result;
}

qel_result_t ns_server_reconfigcommand(ns_server_t *server, char *) {
  ns_server_reconfig(server);
  return QEL_R_SUCCESS;
}

qel_result_t ns_server_status(ns_server_t *server, qel_buffer_t *text) {
  const char *ob = "", *cb = "", *alt = "";
  if (server->version_set) {
    ob = " (";
    cb = ")";
    // A version that was set to null shows the disabled text in the brackets; with no version set,
    // the brackets are left out as well.
    alt = server->version != nullptr ? server->version : "version.tarn/txt/ch disabled";
  }
  unsigned int avail = qel_buffer_availablelength(text);
  int n = std::snprintf(
      (char *)qel_buffer_used(text), avail,
      "version: %s%s%s%s <id:%s>\n"
      "CPUs found: %u\n"
      "worker threads: %u\n"
      "UDP listeners per interface: %u\n"
      "number of zones: %u\n"
      "debug level: %d\n"
      "xfers running: %u\n"
      "xfers deferred: %u\n"
      "soa queries in progress: %u\n"
      "query logging is %s\n"
      "recursive clients: %d/%d/%d\n"
      "tcp clients: %d/%d\n"
      "server is up and running",
      ns_g_version, ob, alt, cb, ns_g_srcid, ns_g_cpus_detected, ns_g_cpus, ns_g_udpdisp,
      dns_zonemgr_getcount(server->zonemgr, DNS_ZONESTATE_ANY), ns_g_debuglevel,
      dns_zonemgr_getcount(server->zonemgr, DNS_ZONESTATE_XFERRUNNING),
      dns_zonemgr_getcount(server->zonemgr, DNS_ZONESTATE_XFERDEFERRED),
      dns_zonemgr_getcount(server->zonemgr, DNS_ZONESTATE_SOAQUERY), server->log_queries ? "ON" : "OFF",
      (int)qel_quota_getused(&server->recursionquota), (int)qel_quota_getsoft(&server->recursionquota),
      (int)qel_quota_getmax(&server->recursionquota), (int)qel_quota_getused(&server->tcpquota),
      (int)qel_quota_getmax(&server->tcpquota));
  // The snprintf NUL stays after the text, outside the used length.
  if (n < 0 || (unsigned int)n >= avail) return QEL_R_NOSPACE;
  // The text was written straight into the free part of the buffer and counts as used only from
  // here on. With 100 bytes free, a text of 100 characters is refused, because the NUL needs a
  // byte too.
  qel_buffer_add(text, (unsigned int)n);
  return QEL_R_SUCCESS;
}

qel_result_t ns_server_setdebuglevel(ns_server_t *, char *args) {
  char *input = args;
  if (next_token(&input, " \t") == nullptr) return QEL_R_UNEXPECTEDEND;
  char *ptr = next_token(&input, " \t");
  if (ptr == nullptr) {
    // Without a level, each call raises the current one by one and stops at 99.
    if (ns_g_debuglevel < 99) ns_g_debuglevel++;
  } else {
    char *end = nullptr;
    errno = 0;
    long level = std::strtol(ptr, &end, 10);
    // Accepts whole decimal numbers from 0 to 99: "7x" stops at the x and "100" is out of range.
    // The old level stays in force on refusal.
    if (errno != 0 || end == ptr || *end != '\0' || level < 0 || level > 99) return QEL_R_RANGE;
    ns_g_debuglevel = (int)level;
  }
  qel_log_setdebuglevel(ns_g_lctx, (unsigned int)ns_g_debuglevel);
  ns_server_log(QEL_LOG_INFO, "debug level is now %d", ns_g_debuglevel);
  return QEL_R_SUCCESS;
}

qel_result_t ns_server_togglequerylog(ns_server_t *server, char *args) {
  char *input = args;
  if (next_token(&input, " \t") == nullptr) return QEL_R_UNEXPECTEDEND;
  char *ptr = next_token(&input, " \t");
  bool value;
  if (ptr == nullptr)
    value = !server->log_queries;
  else if (strcasecmp(ptr, "yes") == 0 || strcasecmp(ptr, "on") == 0)
    value = true;
  else if (strcasecmp(ptr, "no") == 0 || strcasecmp(ptr, "off") == 0)
    value = false;
  else
    return QEL_R_NOTFOUND;
  // Setting the current value again succeeds without a log line.
  if (server->log_queries == value) return QEL_R_SUCCESS;
  server->log_queries = value;
  ns_server_log(QEL_LOG_INFO, "query logging is now %s", value ? "on" : "off");
  return QEL_R_SUCCESS;
}

// Logging set-up of the daemon.

#include <tarnsrv/log.h>

#include <tarnsrv/globals.h>

#include <cfg/log.h>
#include <dns/log.h>
#include <qel/file.h>
#include <qel/result.h>
#include <qel/stdio.h>
#include <qel/syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <syslog.h>

// Sets up the daemon's logging in two stages and offers one call for writing server messages.
// ns_log_init creates the shared context in ns_g_lctx and fills a first configuration with
// built-in channels, so it has to run before everything else here. ns_log_configure later turns a
// parsed logging statement into channels and then categories, in that order, because categories
// refer to channels by name. A null lcfg there means checking only: nothing is registered, but
// settings are still examined and log files still opened.
qel_logcategory_t categories[] = {
    {"", 0},
    {"client", 0},
    {"network", 0},
    {"update", 0},
    {"queries", 0},
    {"unmatched", 0},
    {"update-security", 0},
    {"query-errors", 0},
    {nullptr, 0},
};

// Registration receives only the array's address, so the null name is what marks the end; new
// entries go before it.
qel_logmodule_t modules[] = {
    {"main", 0},   {"client", 0},   {"server", 0},  {"query", 0},   {"interfacemgr", 0}, {"update", 0},
    {"xfer-in", 0}, {"xfer-out", 0}, {"notify", 0},  {"control", 0}, {"zavade", 0},       {nullptr, 0},
};

// If creating the context fails there is nothing to undo and the error is returned directly. After
// that point, a failed channel or category step tears the context down again, so callers get
// either working logging or none.
qel_result_t ns_log_init(bool safe) {
  ns_g_categories = categories;
  ns_g_modules = modules;
  qel_logconfig_t *lcfg = nullptr;
  qel_result_t result = qel_log_create(ns_g_mctx, &ns_g_lctx, &lcfg);
  if (result != QEL_R_SUCCESS) return result;
  qel_log_registercategories(ns_g_lctx, ns_g_categories);
  qel_log_registermodules(ns_g_lctx, ns_g_modules);
  qel_log_setcontext(ns_g_lctx);
  dns_log_init(ns_g_lctx);
  dns_log_setcontext(ns_g_lctx);
  cfg_log_init(ns_g_lctx);
  result = safe ? ns_log_setsafechannels(lcfg) : ns_log_setdefaultchannels(lcfg);
  if (result == QEL_R_SUCCESS) result = ns_log_setdefaultcategory(lcfg);
  // Covers both steps above, since the category step is skipped once the channel step has failed.
  // The two libraries were handed this context, so their pointers are cleared along with it.
  if (result != QEL_R_SUCCESS) {
    qel_log_destroy(&ns_g_lctx);
    qel_log_setcontext(nullptr);
    dns_log_setcontext(nullptr);
  }
  return result;
}

// Runs at initialisation and again for each configuration that is to be installed. With
// ns_g_logstderr set it creates no channel and leaves lcfg as it was. The debug level goes to
// ns_g_lctx, not lcfg, so it is changed even if the caller later gives up on lcfg.
qel_result_t ns_log_setdefaultchannels(qel_logconfig_t *lcfg) {
  if (!ns_g_logstderr) {
    qel_logdestination_t dest{};
    dest.file.stream = nullptr;
    // A relative name, so the file's place depends on the working directory at the time it is
    // opened.
    dest.file.name = "tarnsrv.run";
    dest.file.versions = QEL_LOG_ROLLNEVER;
    dest.file.maximum_size = 0;
    qel_result_t result = qel_log_createchannel(lcfg, "default_debug", QEL_LOG_TOFILE, QEL_LOG_DYNAMIC, &dest,
                                                QEL_LOG_PRINTTIME | QEL_LOG_DEBUGONLY);
    if (result != QEL_R_SUCCESS) return result;
  }
  qel_log_setdebuglevel(ns_g_lctx, (unsigned int)ns_g_debuglevel);
  return QEL_R_SUCCESS;
}

// Avoids touching the file system: debug output goes to a null channel with level 0.
// ns_g_debuglevel is honoured only when logging to standard error.
qel_result_t ns_log_setsafechannels(qel_logconfig_t *lcfg) {
  if (!ns_g_logstderr) {
    qel_result_t result = qel_log_createchannel(lcfg, "default_debug", QEL_LOG_TONULL, QEL_LOG_DYNAMIC, nullptr, 0);
    if (result != QEL_R_SUCCESS) return result;
    qel_log_setdebuglevel(ns_g_lctx, 0);
  } else {
    qel_log_setdebuglevel(ns_g_lctx, (unsigned int)ns_g_debuglevel);
  }
  return QEL_R_SUCCESS;
}

// Adds syslog only when neither flag rules it out, then default_debug in every case. With
// ns_g_nosyslog set and ns_g_logstderr clear, for example, default_debug is the sole destination.
qel_result_t ns_log_setdefaultcategory(qel_logconfig_t *lcfg) {
  if (!ns_g_logstderr && !ns_g_nosyslog) {
    qel_result_t result = qel_log_usechannel(lcfg, "default_syslog", QEL_LOGCATEGORY_DEFAULT, nullptr);
    if (result != QEL_R_SUCCESS) return result;
  }
  return qel_log_usechannel(lcfg, "default_debug", QEL_LOGCATEGORY_DEFAULT, nullptr);
}

qel_result_t ns_log_setunmatchedcategory(qel_logconfig_t *lcfg) {
  return qel_log_usechannel(lcfg, "null", NS_LOGCATEGORY_UNMATCHED, nullptr);
}

void ns_log_shutdown(void) {
  qel_log_destroy(&ns_g_lctx);
  qel_log_setcontext(nullptr);
  dns_log_setcontext(nullptr);
}

namespace {

// Problems with a log file go to the system log and to standard error too:
// the log itself may not work yet.
void report_file_problem(qel_logconfig_t *lcfg, const char *what, const char *file, qel_result_t result) {
  // A null lcfg is a checking run, whose problems go to standard error alone.
  if (lcfg != nullptr && !ns_g_nosyslog)
    syslog(LOG_ERR, "%s '%s' failed: %s", what, file, qel_result_totext(result));
  std::fprintf(stderr, "%s '%s' failed: %s\n", what, file, qel_result_totext(result));
}

qel_result_t channel_fromconf(const cfg_obj_t *channel, qel_logconfig_t *lcfg) {
  const char *channelname = cfg_obj_asstring(cfg_map_getname(channel));
  const cfg_obj_t *fileobj = nullptr, *syslogobj = nullptr, *nullobj = nullptr, *stderrobj = nullptr;
  (void)cfg_map_get(channel, "file", &fileobj);
  (void)cfg_map_get(channel, "syslog", &syslogobj);
  (void)cfg_map_get(channel, "null", &nullobj);
  (void)cfg_map_get(channel, "stderr", &stderrobj);
  // Each comparison counts as 0 or 1: file together with stderr gives 2, none of them gives 0, and
  // both are refused.
  int i = (fileobj != nullptr) + (syslogobj != nullptr) + (nullobj != nullptr) + (stderrobj != nullptr);
  if (i != 1) {
    cfg_obj_log(channel, ns_g_lctx, QEL_LOG_ERROR,
                "channel '%s': exactly one of file, syslog, null, and stderr must be present", channelname);
    return QEL_R_FAILURE;
  }

  // The null destination has no branch below; it is what remains when the other three are absent.
  unsigned int type = QEL_LOG_TONULL;
  qel_logdestination_t dest{};
  if (fileobj != nullptr) {
    const cfg_obj_t *pathobj = cfg_tuple_get(fileobj, "file");
    const cfg_obj_t *sizeobj = cfg_tuple_get(fileobj, "size");
    const cfg_obj_t *versionsobj = cfg_tuple_get(fileobj, "versions");
    // Stays in force for a value that is neither a number nor "unlimited".
    int versions = QEL_LOG_ROLLNEVER;
    if (cfg_obj_isuint32(versionsobj))
      versions = (int)cfg_obj_asuint32(versionsobj);
    else if (cfg_obj_isstring(versionsobj) && strcasecmp(cfg_obj_asstring(versionsobj), "unlimited") == 0)
      versions = QEL_LOG_ROLLINFINITE;
    // Sizes from 0x7FFFFFFFFFFFFFFF upwards, and values that are not numbers, leave this at 0, the
    // same as giving no size. The bound also keeps the cast from going negative.
    int64_t size = 0;
    if (sizeobj != nullptr && cfg_obj_isuint64(sizeobj) && cfg_obj_asuint64(sizeobj) < 0x7FFFFFFFFFFFFFFFull)
      size = (int64_t)cfg_obj_asuint64(sizeobj);
    type = QEL_LOG_TOFILE;
    dest.file.stream = nullptr;
    dest.file.name = cfg_obj_asstring(pathobj);
    dest.file.versions = versions;
    dest.file.maximum_size = size;
  } else if (syslogobj != nullptr) {
    // Used when syslog is given without a facility name.
    int facility = LOG_DAEMON;
    type = QEL_LOG_TOSYSLOG;
    if (cfg_obj_isstring(syslogobj)) {
      const char *facilitystr = cfg_obj_asstring(syslogobj);
      // An unknown facility fails the channel instead of silently logging
      // to some other facility.
      if (qel_syslog_facilityfromstring(facilitystr, &facility) != QEL_R_SUCCESS) {
        cfg_obj_log(syslogobj, ns_g_lctx, QEL_LOG_ERROR, "channel '%s': unknown syslog facility '%s'",
                    channelname, facilitystr);
        return QEL_R_FAILURE;
      }
    }
    dest.facility = facility;
  } else if (stderrobj != nullptr) {
    type = QEL_LOG_TOFILEDESC;
    dest.file.stream = stderr;
    dest.file.name = nullptr;
    dest.file.versions = QEL_LOG_ROLLNEVER;
    dest.file.maximum_size = 0;
  }

  unsigned int flags = 0;
  const cfg_obj_t *printcat = nullptr, *printsev = nullptr, *printtime = nullptr;
  (void)cfg_map_get(channel, "print-category", &printcat);
  (void)cfg_map_get(channel, "print-severity", &printsev);
  (void)cfg_map_get(channel, "print-time", &printtime);
  if (printcat != nullptr && cfg_obj_asboolean(printcat)) flags |= QEL_LOG_PRINTCATEGORY;
  if (printtime != nullptr && cfg_obj_asboolean(printtime)) flags |= QEL_LOG_PRINTTIME;
  if (printsev != nullptr && cfg_obj_asboolean(printsev)) flags |= QEL_LOG_PRINTLEVEL;

  int level = QEL_LOG_INFO;
  const cfg_obj_t *severity = nullptr;
  if (cfg_map_get(channel, "severity", &severity) == QEL_R_SUCCESS) {
    if (cfg_obj_isstring(severity)) {
      static const struct {
        const char *name;
        int level;
      } levels[] = {{"critical", QEL_LOG_CRITICAL}, {"error", QEL_LOG_ERROR},   {"warning", QEL_LOG_WARNING},
                    {"notice", QEL_LOG_NOTICE},     {"info", QEL_LOG_INFO},     {"dynamic", QEL_LOG_DYNAMIC}};
      const char *str = cfg_obj_asstring(severity);
      // A word not in the table leaves the level at info.
      for (const auto &l : levels)
        if (strcasecmp(str, l.name) == 0) level = l.level;
    } else if (cfg_obj_isuint32(severity)) {
      level = (int)cfg_obj_asuint32(severity);
    } else if (cfg_obj_istuple(severity)) {
      // The debug form: "debug" with an optional level.
      const cfg_obj_t *n = cfg_tuple_get(severity, "level");
      // "debug 3" gives 3, plain "debug" gives 1.
      level = cfg_obj_isuint32(n) ? (int)cfg_obj_asuint32(n) : 1;
    }
  }

  if (lcfg != nullptr) {
    qel_result_t result = qel_log_createchannel(lcfg, channelname, type, level, &dest, flags);
    if (result != QEL_R_SUCCESS) return result;
  }

  // Runs after registration, so on failure the channel is already in lcfg. A missing file is
  // acceptable, but an existing one must be a plain file; testing that first avoids opening, say,
  // a FIFO, which could block. Append mode keeps existing contents and creates a missing file,
  // even in a checking run.
  if (type == QEL_LOG_TOFILE) {
    const char *path = dest.file.name;
    qel_result_t result = qel_file_isplainfile(path);
    if (result != QEL_R_SUCCESS && result != QEL_R_FILENOTFOUND) {
      report_file_problem(lcfg, "qel_file_isplainfile", path, result);
      return result;
    }
    std::FILE *fp = nullptr;
    result = qel_stdio_open(path, "a", &fp);
    if (result != QEL_R_SUCCESS) {
      report_file_problem(lcfg, "qel_stdio_open", path, result);
      return result;
    }
    (void)qel_stdio_close(fp);
  }
  return QEL_R_SUCCESS;
}

// An unknown category is reported but counts as success, so one misspelt name does not reject the
// configuration. An unusable channel name does fail, though only when lcfg is given, as checking
// stops before the destinations are looked at.
qel_result_t category_fromconf(const cfg_obj_t *ccat, qel_logconfig_t *lcfg) {
  const char *catname = cfg_obj_asstring(cfg_tuple_get(ccat, "name"));
  qel_logcategory_t *category = qel_log_categorybyname(ns_g_lctx, catname);
  if (category == nullptr) {
    cfg_obj_log(ccat, ns_g_lctx, QEL_LOG_ERROR, "unknown logging category '%s' ignored", catname);
    return QEL_R_SUCCESS;
  }
  if (lcfg == nullptr) return QEL_R_SUCCESS;
  const cfg_obj_t *destinations = cfg_tuple_get(ccat, "destinations");
  for (const cfg_listelt_t *e = cfg_list_first(destinations); e != nullptr; e = cfg_list_next(e)) {
    const char *channelname = cfg_obj_asstring(cfg_listelt_value(e));
    qel_result_t result = qel_log_usechannel(lcfg, channelname, category, nullptr);
    if (result != QEL_R_SUCCESS) {
      qel_log_write(ns_g_lctx, CFG_LOGCATEGORY_CONFIG, NS_LOGMODULE_SERVER, QEL_LOG_ERROR,
                    "logging channel '%s': %s", channelname, qel_result_totext(result));
      return result;
    }
  }
  return QEL_R_SUCCESS;
}

}  // namespace

// Stops at the first error, leaving lcfg partly filled, so a caller should not install it after a
// failure.
qel_result_t ns_log_configure(qel_logconfig_t *lcfg, const cfg_obj_t *logstmt) {
  qel_result_t result;
  if (lcfg != nullptr) {
    result = ns_log_setdefaultchannels(lcfg);
    if (result != QEL_R_SUCCESS) return result;
  }
  const cfg_obj_t *channels = nullptr;
  (void)cfg_map_get(logstmt, "channel", &channels);
  for (const cfg_listelt_t *e = cfg_list_first(channels); e != nullptr; e = cfg_list_next(e)) {
    result = channel_fromconf(cfg_listelt_value(e), lcfg);
    if (result != QEL_R_SUCCESS) return result;
  }
  bool default_set = false, unmatched_set = false;
  const cfg_obj_t *cats = nullptr;
  (void)cfg_map_get(logstmt, "category", &cats);
  for (const cfg_listelt_t *e = cfg_list_first(cats); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *cat = cfg_listelt_value(e);
    result = category_fromconf(cat, lcfg);
    if (result != QEL_R_SUCCESS) return result;
    const char *name = cfg_obj_asstring(cfg_tuple_get(cat, "name"));
    if (std::strcmp(name, "default") == 0) default_set = true;
    if (std::strcmp(name, "unmatched") == 0) unmatched_set = true;
  }
  if (lcfg != nullptr) {
    // Built-in destinations fill in only for categories the statement leaves out. A statement
    // sending "default" to the null channel alone therefore gets neither syslog nor default_debug
    // added.
    if (!default_set) {
      result = ns_log_setdefaultcategory(lcfg);
      if (result != QEL_R_SUCCESS) return result;
    }
    if (!unmatched_set) {
      result = ns_log_setunmatchedcategory(lcfg);
      if (result != QEL_R_SUCCESS) return result;
    }
  }
  return QEL_R_SUCCESS;
}

// Takes a printf-style format, so arguments must match it. It passes ns_g_lctx, so it belongs
// between ns_log_init and ns_log_shutdown.
void ns_server_log(int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  qel_log_vwrite(ns_g_lctx, QEL_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, level, fmt, ap);
  va_end(ap);
}

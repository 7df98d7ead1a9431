// Logging: a context holds the registered categories and modules (tables of
// {name, id} entries, identified by their addresses) and the configuration in
// use; a configuration holds named channels (null, syslog, file, open stream)
// and routes from categories/modules to channels.  A new configuration is
// built aside and installed in one step with qel_logconfig_use.
//
//   qel_log_t *lctx = nullptr;
//   qel_logconfig_t *lcfg = nullptr;
//   qel_log_create(mctx, &lctx, &lcfg);
//   qel_log_usechannel(lcfg, "default_debug", nullptr, nullptr);
//   qel_log_write(lctx, QEL_LOGCATEGORY_GENERAL, QEL_LOGMODULE_OTHER, QEL_LOG_INFO, "up %d", 1);
//
// A line reads: [time ][tag: ][category: ][module: ][level: ]message, each
// prefix present when the channel's flag asks for it; time is local,
// "21-Dec-2026 14:03:07.125"; levels print as "critical", "error",
// "warning", "notice", "info" and "debug N".
//
// Routing: a message goes to every channel routed from its category (or from
// all categories) and its module (or all modules).  When no route matches,
// the routes of QEL_LOGCATEGORY_DEFAULT apply, and when none of those match
// either, the channel "default_stderr".  A channel logs a message whose level
// is at most the channel's level; a channel at QEL_LOG_DYNAMIC follows the
// context's debug level, and a QEL_LOG_DEBUGONLY channel is silent while the
// debug level is 0.  Every operation accepts a null context as "no logging".
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include <qel/types.h>

// Levels.
#define QEL_LOG_DEBUG(level) (level)
#define QEL_LOG_DYNAMIC 0
#define QEL_LOG_INFO (-1)
#define QEL_LOG_NOTICE (-2)
#define QEL_LOG_WARNING (-3)
#define QEL_LOG_ERROR (-4)
#define QEL_LOG_CRITICAL (-5)

// Channel types.
#define QEL_LOG_TONULL 1
#define QEL_LOG_TOSYSLOG 2
#define QEL_LOG_TOFILE 3
#define QEL_LOG_TOFILEDESC 4  // an already open stream; never closed by the log

// Channel flags.
#define QEL_LOG_PRINTTIME 0x0001u
#define QEL_LOG_PRINTLEVEL 0x0002u
#define QEL_LOG_PRINTCATEGORY 0x0004u
#define QEL_LOG_PRINTMODULE 0x0008u
#define QEL_LOG_PRINTTAG 0x0010u
#define QEL_LOG_PRINTALL 0x001Fu
#define QEL_LOG_DEBUGONLY 0x1000u

// File versions: never roll (the file stops growing at its size limit), or
// keep every old version; n >= 0 keeps name.0 .. name.(n-1).
#define QEL_LOG_ROLLINFINITE (-1)
#define QEL_LOG_ROLLNEVER (-2)

struct qel_log;
using qel_log_t = struct qel_log;
// The part of a context that qel_log_wouldlog reads inline (the context's
// first base; not for callers): the highest level a message may have and
// still reach a channel of the configuration in use, where a channel that
// follows the debug level counts at that level. Written under the context's
// lock whenever a channel, the configuration or the debug level changes.
struct qel__loglevel {
  std::atomic<int> wouldlog_level{QEL_LOG_CRITICAL - 1};
};
struct qel_logconfig;
using qel_logconfig_t = struct qel_logconfig;

// Table entries; a table ends with an entry whose name is null.  The id is
// filled in at registration.
struct qel_logcategory_t {
  const char *name;
  unsigned int id;
};
struct qel_logmodule_t {
  const char *name;
  unsigned int id;
};

struct qel_logfile_t {
  std::FILE *stream;     // TOFILEDESC: the stream; TOFILE: null (opened on first use)
  const char *name;      // TOFILE: the path
  int versions;          // QEL_LOG_ROLLNEVER, QEL_LOG_ROLLINFINITE or a count
  int64_t maximum_size;  // 0: no limit
  bool maximum_reached;
};

union qel_logdestination_t {
  qel_logfile_t file;
  int facility;  // TOSYSLOG
};

// The core library's categories and modules.
extern qel_logcategory_t qel_categories[];
extern qel_logmodule_t qel_modules[];
#define QEL_LOGCATEGORY_DEFAULT (&qel_categories[0])
#define QEL_LOGCATEGORY_GENERAL (&qel_categories[1])
#define QEL_LOGMODULE_SOCKET (&qel_modules[0])
#define QEL_LOGMODULE_TIME (&qel_modules[1])
#define QEL_LOGMODULE_INTERFACE (&qel_modules[2])
#define QEL_LOGMODULE_TIMER (&qel_modules[3])
#define QEL_LOGMODULE_FILE (&qel_modules[4])
#define QEL_LOGMODULE_TASK (&qel_modules[5])
#define QEL_LOGMODULE_APP (&qel_modules[6])
#define QEL_LOGMODULE_OTHER (&qel_modules[7])

// A context with the core tables and a first configuration, already in use,
// holding the channels "default_syslog" (daemon facility, info),
// "default_stderr" (standard error, info, time), "default_debug" (standard
// error, dynamic, time) and "null".  lcfgp may be null.
[[nodiscard]] qel_result_t qel_log_create(qel_mem_t *mctx, qel_log_t **lctxp, qel_logconfig_t **lcfgp);
// Destroys the context and its configuration; clears the core library's
// context when it is this one.
void qel_log_destroy(qel_log_t **lctxp);

void qel_log_registercategories(qel_log_t *lctx, qel_logcategory_t categories[]);
void qel_log_registermodules(qel_log_t *lctx, qel_logmodule_t modules[]);
// Searches every registered table; null when unknown.
qel_logcategory_t *qel_log_categorybyname(qel_log_t *lctx, const char *name);
qel_logmodule_t *qel_log_modulebyname(qel_log_t *lctx, const char *name);

// A new configuration with the built-in channels and no routes.
[[nodiscard]] qel_result_t qel_logconfig_create(qel_log_t *lctx, qel_logconfig_t **lcfgp);
// Installs lcfg (made for this context) and destroys the one it replaces.
[[nodiscard]] qel_result_t qel_logconfig_use(qel_log_t *lctx, qel_logconfig_t *lcfg);
qel_logconfig_t *qel_logconfig_get(qel_log_t *lctx);
// For a configuration that is not in use (e.g. one whose building failed).
void qel_logconfig_destroy(qel_logconfig_t **lcfgp);

// Defines a channel; a channel of the same name is replaced (its routes then
// lead to the new one).  QEL_R_RANGE for a bad type, QEL_R_FAILURE for a file
// channel without a name or a stream channel without a stream.
[[nodiscard]] qel_result_t qel_log_createchannel(qel_logconfig_t *lcfg, const char *name, unsigned int type,
                                                 int level, const qel_logdestination_t *destination,
                                                 unsigned int flags);
// Routes category (null: all) and module (null: all) to the named channel;
// QEL_R_NOTFOUND for an unknown channel, category or module.
[[nodiscard]] qel_result_t qel_log_usechannel(qel_logconfig_t *lcfg, const char *name,
                                              const qel_logcategory_t *category,
                                              const qel_logmodule_t *module);
// The text of QEL_LOG_PRINTTAG; null removes it.
[[nodiscard]] qel_result_t qel_log_settag(qel_logconfig_t *lcfg, const char *tag);
const char *qel_log_gettag(qel_logconfig_t *lcfg);

void qel_log_write(qel_log_t *lctx, const qel_logcategory_t *category, const qel_logmodule_t *module,
                   int level, const char *format, ...) __attribute__((format(printf, 5, 6)));
void qel_log_vwrite(qel_log_t *lctx, const qel_logcategory_t *category, const qel_logmodule_t *module,
                    int level, const char *format, va_list args) __attribute__((format(printf, 5, 0)));
// Whether a message at level could reach some channel (to skip costly text).
// Asked on every message the daemon might write, most of them off, so it is
// one relaxed read; qel_log_vwrite still routes the message to its channels.
inline bool qel_log_wouldlog(qel_log_t *lctx, int level) {
  return lctx != nullptr &&
         level <= reinterpret_cast<const qel__loglevel *>(lctx)->wouldlog_level.load(std::memory_order_relaxed);
}

void qel_log_setdebuglevel(qel_log_t *lctx, unsigned int level);
unsigned int qel_log_getdebuglevel(qel_log_t *lctx);

// Closes the files of file channels; they reopen at the next message.
void qel_log_closefilelogs(qel_log_t *lctx);
// openlog() with the tag (null: none) and options.
void qel_log_opensyslog(const char *tag, int options, int facility);

// The context the core library itself logs to (null: none).
void qel_log_setcontext(qel_log_t *lctx);
qel_log_t *qel_log_getcontext(void);

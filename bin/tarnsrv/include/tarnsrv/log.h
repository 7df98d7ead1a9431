// The daemon's log context: its categories and modules beside those of the
// libraries, the built-in channels and routes, and the `logging` statement.
#pragma once

#include <cfg/cfg.h>
#include <qel/log.h>

extern qel_logcategory_t categories[];
extern qel_logmodule_t modules[];

#define NS_LOGCATEGORY_CLIENT (&categories[1])
#define NS_LOGCATEGORY_NETWORK (&categories[2])
#define NS_LOGCATEGORY_UPDATE (&categories[3])
#define NS_LOGCATEGORY_QUERIES (&categories[4])
#define NS_LOGCATEGORY_UNMATCHED (&categories[5])
#define NS_LOGCATEGORY_UPDATE_SECURITY (&categories[6])
#define NS_LOGCATEGORY_QUERY_ERRORS (&categories[7])

#define NS_LOGMODULE_MAIN (&modules[0])
#define NS_LOGMODULE_CLIENT (&modules[1])
#define NS_LOGMODULE_SERVER (&modules[2])
#define NS_LOGMODULE_QUERY (&modules[3])
#define NS_LOGMODULE_INTERFACEMGR (&modules[4])
#define NS_LOGMODULE_UPDATE (&modules[5])
#define NS_LOGMODULE_XFER_IN (&modules[6])
#define NS_LOGMODULE_XFER_OUT (&modules[7])
#define NS_LOGMODULE_NOTIFY (&modules[8])
#define NS_LOGMODULE_CONTROL (&modules[9])
#define NS_LOGMODULE_ZAVADE (&modules[10])

// Safe (a run-as user was given): no file is made before the user switch.
[[nodiscard]] qel_result_t ns_log_init(bool safe);
[[nodiscard]] qel_result_t ns_log_setdefaultchannels(qel_logconfig_t *lcfg);
[[nodiscard]] qel_result_t ns_log_setsafechannels(qel_logconfig_t *lcfg);
[[nodiscard]] qel_result_t ns_log_setdefaultcategory(qel_logconfig_t *lcfg);
[[nodiscard]] qel_result_t ns_log_setunmatchedcategory(qel_logconfig_t *lcfg);
void ns_log_shutdown(void);
// A line of the server's own (category general, module server).
void ns_server_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// With a null configuration the statement is only checked.
[[nodiscard]] qel_result_t ns_log_configure(qel_logconfig_t *lcfg, const cfg_obj_t *logstmt);

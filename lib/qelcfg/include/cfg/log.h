// Logging of the configuration library: its category ("config") and modules
// ("parser", "check"), and cfg_obj_log, which prefixes a message with the
// file and line of a configuration object.
//
//   cfg_obj_log(obj, lctx, QEL_LOG_ERROR, "zone '%s': 'file' not specified", name);
//   // -> "tarnsrv.conf:12: zone 'example': 'file' not specified"
#pragma once

#include <cfg/cfg.h>

#include <cstdarg>

#include <qel/log.h>

extern qel_logcategory_t cfg_categories[];
extern qel_logmodule_t cfg_modules[];
#define CFG_LOGCATEGORY_CONFIG (&cfg_categories[0])
#define CFG_LOGMODULE_PARSER (&cfg_modules[0])
#define CFG_LOGMODULE_CHECK (&cfg_modules[1])

// Registers the categories and modules with the context (once per context).
void cfg_log_init(qel_log_t *lctx);

// Logs "file:line: message" in the category "config", module "parser".
// A null context writes the line on standard error; a null object omits the
// prefix.
void cfg_obj_log(const cfg_obj_t *obj, qel_log_t *lctx, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void cfg_obj_vlog(const cfg_obj_t *obj, qel_log_t *lctx, int level, const char *fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));
// The same in module "check", for the configuration checker.
void cfg_obj_logcheck(const cfg_obj_t *obj, qel_log_t *lctx, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

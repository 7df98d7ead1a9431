// Log categories and modules of the configuration library, and cfg_obj_log.
#include <cfg/log.h>

#include "log_p.h"

#include <cstdio>

// Messages of the library end up in cfg_log_vmessage, which hands them to the log context or, when
// there is none, prints them to stderr. The cfg_obj_ functions first put the file and line of an
// object in front of the text. A module argument is an index into cfg_modules, so the order of
// that table must match the index macros.
qel_logcategory_t cfg_categories[] = {{"config", 0}, {nullptr, 0}};
qel_logmodule_t cfg_modules[] = {{"parser", 0}, {"check", 0}, {nullptr, 0}};

void cfg_log_init(qel_log_t *lctx) {
  if (lctx == nullptr) return;
  // Registering a table twice is a no-op of the log context.
  qel_log_registercategories(lctx, cfg_categories);
  qel_log_registermodules(lctx, cfg_modules);
}

void cfg_log_vmessage(qel_log_t *lctx, int module, int level, const char *fmt, va_list ap) {
  if (lctx != nullptr) {
    qel_log_vwrite(lctx, CFG_LOGCATEGORY_CONFIG, &cfg_modules[module], level, fmt, ap);
    return;
  }
  (void)module;
  (void)level;
  // Longer text is cut at 4095 bytes, since vsnprintf keeps room for the final NUL.
  char line[4096];
  vsnprintf(line, sizeof(line), fmt, ap);
  fprintf(stderr, "%s\n", line);
}

void cfg_log_message(qel_log_t *lctx, int module, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  cfg_log_vmessage(lctx, module, level, fmt, ap);
  va_end(ap);
}

static void obj_vlog(const cfg_obj_t *obj, qel_log_t *lctx, int module, int level, const char *fmt,
                     va_list ap) {
  char msg[4096];
  // The text is expanded first and then passed on as a %s argument, so a percent sign in it is not
  // taken as a format again.
  vsnprintf(msg, sizeof(msg), fmt, ap);
  if (obj != nullptr)
    cfg_log_message(lctx, module, level, "%s:%u: %s", cfg_obj_file(obj), cfg_obj_line(obj), msg);
  else
    cfg_log_message(lctx, module, level, "%s", msg);
}

void cfg_obj_vlog(const cfg_obj_t *obj, qel_log_t *lctx, int level, const char *fmt, va_list ap) {
  obj_vlog(obj, lctx, CFG_LOGMODULE_PARSER_INDEX, level, fmt, ap);
}

void cfg_obj_log(const cfg_obj_t *obj, qel_log_t *lctx, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  obj_vlog(obj, lctx, CFG_LOGMODULE_PARSER_INDEX, level, fmt, ap);
  va_end(ap);
}

void cfg_obj_logcheck(const cfg_obj_t *obj, qel_log_t *lctx, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  obj_vlog(obj, lctx, CFG_LOGMODULE_CHECK_INDEX, level, fmt, ap);
  va_end(ap);
}

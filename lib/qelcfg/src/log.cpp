// Log categories and modules of the configuration library, and cfg_obj_log.
#include <cfg/log.h>

#include "log_p.h"

#include <cstdio>
#include <mutex>
#include <vector>

#ifdef CFG_HAVE_QEL_LOG
qel_logcategory_t cfg_categories[] = {{"config", 0}, {nullptr, 0}};
qel_logmodule_t cfg_modules[] = {{"parser", 0}, {"check", 0}, {nullptr, 0}};
#endif

void cfg_log_init(qel_log_t *lctx) {
#ifdef CFG_HAVE_QEL_LOG
  if (lctx == nullptr) return;
  static std::mutex lock;
  static std::vector<qel_log_t *> done;
  std::lock_guard<std::mutex> guard(lock);
  for (qel_log_t *l : done)
    if (l == lctx) return;
  done.push_back(lctx);
  qel_log_registercategories(lctx, cfg_categories);
  qel_log_registermodules(lctx, cfg_modules);
#else
  (void)lctx;
#endif
}

void cfg_log_vmessage(qel_log_t *lctx, int module, int level, const char *fmt, va_list ap) {
#ifdef CFG_HAVE_QEL_LOG
  if (lctx != nullptr) {
    qel_log_vwrite(lctx, CFG_LOGCATEGORY_CONFIG, &cfg_modules[module], level, fmt, ap);
    return;
  }
#else
  (void)lctx;
#endif
  (void)module;
  (void)level;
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

// Logging contexts, configurations, channels and routes.
#include <qel/log.h>

#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/mem.h>
#include <qel/result.h>
#include <qel/syslog.h>
#include <qel/thread_annotations.h>

#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

qel_logcategory_t qel_categories[] = {
    {"default", 0},
    {"general", 0},
    {nullptr, 0},
};

qel_logmodule_t qel_modules[] = {
    {"socket", 0}, {"time", 0}, {"interface", 0}, {"timer", 0}, {"file", 0},
    {"task", 0},   {"app", 0},  {"other", 0},     {nullptr, 0},
};

#define LCTX_MAGIC QEL_MAGIC('L', 'c', 't', 'x')
#define LCFG_MAGIC QEL_MAGIC('L', 'c', 'f', 'g')

namespace {

const char *const level_names[] = {"critical", "error", "warning", "notice", "info"};  // -5 .. -1
const int syslog_priorities[] = {LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO};
const char *const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr int any_id = -1;
constexpr size_t message_max = 8192;

struct channel {
  std::string name;
  unsigned int type = QEL_LOG_TONULL;
  int level = QEL_LOG_INFO;
  unsigned int flags = 0;
  int facility = LOG_DAEMON;
  std::FILE *stream = nullptr;  // TOFILE: our own, opened lazily
  std::string path;
  int versions = QEL_LOG_ROLLNEVER;
  int64_t maximum_size = 0;
  int64_t size = 0;  // bytes in the open file
  bool maximum_reached = false;
  bool open_failed = false;  // report a failing file once

  void close_file() {
    if (type == QEL_LOG_TOFILE && stream != nullptr) {
      std::fclose(stream);
      stream = nullptr;
    }
  }
};

struct route {
  int category;  // any_id: all
  int module;    // any_id: all
  size_t channel;
};

template <class Entry>
struct table {
  Entry *entries;
  unsigned int count;
  unsigned int base;
};

}  // namespace

struct qel_logconfig {
  unsigned int magic = LCFG_MAGIC;
  qel_log_t *lctx = nullptr;
  std::vector<channel> channels;
  std::vector<route> routes;
  std::string tag;
  bool has_tag = false;

  ~qel_logconfig() {
    for (auto &c : channels) c.close_file();
  }
  int find(const char *name) const {
    for (size_t i = 0; i < channels.size(); i++)
      if (channels[i].name == name) return static_cast<int>(i);
    return -1;
  }
};

struct qel_log : qel__loglevel {
  unsigned int magic = LCTX_MAGIC;
  qel_mem_t *mctx = nullptr;
  qel::mutex lock;  // also serializes channel output
  qel_logconfig_t *cfg QEL_GUARDED_BY(lock) = nullptr;
  std::vector<table<qel_logcategory_t>> categories QEL_GUARDED_BY(lock);
  std::vector<table<qel_logmodule_t>> modules QEL_GUARDED_BY(lock);
  unsigned int ncategories QEL_GUARDED_BY(lock) = 0, nmodules QEL_GUARDED_BY(lock) = 0;
  std::atomic<unsigned int> debug_level{0};
  // Of the configuration in use, for wouldlog_level: the highest fixed level
  // of its channels, and whether one follows the debug level.
  int highest_level QEL_GUARDED_BY(lock) = QEL_LOG_CRITICAL - 1;
  bool dynamic QEL_GUARDED_BY(lock) = false;
};

namespace {

std::atomic<qel_log_t *> core_context{nullptr};

bool valid_ctx(const qel_log_t *l) { return QEL_MAGIC_VALID(l, LCTX_MAGIC); }
bool valid_cfg(const qel_logconfig_t *c) { return QEL_MAGIC_VALID(c, LCFG_MAGIC); }

template <class Entry>
int id_of(const std::vector<table<Entry>> &tables, const Entry *e) {
  if (e == nullptr) return any_id;
  for (const auto &t : tables)
    if (e >= t.entries && e < t.entries + t.count) return static_cast<int>(t.base + (e - t.entries));
  return -2;  // not registered here
}

template <class Entry>
void register_table(std::vector<table<Entry>> &tables, unsigned int &n, Entry *entries) {
  for (const auto &t : tables)
    if (t.entries == entries) return;
  unsigned int count = 0;
  while (entries[count].name != nullptr) count++;
  for (unsigned int i = 0; i < count; i++) entries[i].id = n + i;
  tables.push_back({entries, count, n});
  n += count;
}

template <class Entry>
Entry *by_name(const std::vector<table<Entry>> &tables, const char *name) {
  for (const auto &t : tables)
    for (unsigned int i = 0; i < t.count; i++)
      if (std::strcmp(t.entries[i].name, name) == 0) return &t.entries[i];
  return nullptr;
}

qel_result_t add_channel(qel_logconfig_t *lcfg, const char *name, unsigned int type, int level,
                         const qel_logdestination_t *dest, unsigned int flags) {
  channel c;
  c.name = name;
  c.type = type;
  c.level = level;
  c.flags = flags;
  switch (type) {
    case QEL_LOG_TONULL:
      break;
    case QEL_LOG_TOSYSLOG:
      c.facility = dest != nullptr ? dest->facility : LOG_DAEMON;
      break;
    case QEL_LOG_TOFILE:
      if (dest == nullptr || dest->file.name == nullptr || dest->file.name[0] == '\0') return QEL_R_FAILURE;
      c.path = dest->file.name;
      c.versions = dest->file.versions;
      c.maximum_size = dest->file.maximum_size < 0 ? 0 : dest->file.maximum_size;
      break;
    case QEL_LOG_TOFILEDESC:
      if (dest == nullptr || dest->file.stream == nullptr) return QEL_R_FAILURE;
      c.stream = dest->file.stream;
      break;
    default:
      return QEL_R_RANGE;
  }
  int at = lcfg->find(name);
  if (at >= 0) {
    lcfg->channels[static_cast<size_t>(at)].close_file();
    lcfg->channels[static_cast<size_t>(at)] = std::move(c);
  } else {
    lcfg->channels.push_back(std::move(c));
  }
  return QEL_R_SUCCESS;
}

qel_result_t make_config(qel_log_t *lctx, qel_logconfig_t **lcfgp) {
  auto *lcfg = qel_mem_new<qel_logconfig>(lctx->mctx);
  if (lcfg == nullptr) return QEL_R_NOMEMORY;
  lcfg->lctx = lctx;
  try {
    qel_logdestination_t d;
    std::memset(&d, 0, sizeof(d));
    d.facility = LOG_DAEMON;
    qel_result_t r = add_channel(lcfg, "default_syslog", QEL_LOG_TOSYSLOG, QEL_LOG_INFO, &d, 0);
    std::memset(&d, 0, sizeof(d));
    d.file.stream = stderr;
    d.file.versions = QEL_LOG_ROLLNEVER;
    if (r == QEL_R_SUCCESS)
      r = add_channel(lcfg, "default_stderr", QEL_LOG_TOFILEDESC, QEL_LOG_INFO, &d, QEL_LOG_PRINTTIME);
    if (r == QEL_R_SUCCESS)
      r = add_channel(lcfg, "default_debug", QEL_LOG_TOFILEDESC, QEL_LOG_DYNAMIC, &d, QEL_LOG_PRINTTIME);
    if (r == QEL_R_SUCCESS) r = add_channel(lcfg, "null", QEL_LOG_TONULL, QEL_LOG_DYNAMIC, nullptr, 0);
    INSIST(r == QEL_R_SUCCESS);
  } catch (...) {
    qel_mem_delete(lctx->mctx, lcfg);
    return QEL_R_NOMEMORY;
  }
  *lcfgp = lcfg;
  return QEL_R_SUCCESS;
}

// What qel_log_wouldlog reads, from the channels' levels and the debug level.
void update_wouldlog(qel_log_t *lctx) QEL_REQUIRES(lctx->lock) {
  int level = lctx->highest_level;
  if (lctx->dynamic) {
    unsigned int debug = lctx->debug_level.load();
    if (debug > static_cast<unsigned int>(std::numeric_limits<int>::max()))
      debug = static_cast<unsigned int>(std::numeric_limits<int>::max());
    if (static_cast<int>(debug) > level) level = static_cast<int>(debug);
  }
  lctx->wouldlog_level.store(level, std::memory_order_relaxed);
}

// Recomputes the configuration's levels, and what qel_log_wouldlog reads.
void update_levels(qel_log_t *lctx) QEL_REQUIRES(lctx->lock) {
  int highest = QEL_LOG_CRITICAL - 1;
  bool dynamic = false;
  for (const auto &c : lctx->cfg->channels) {
    if (c.type == QEL_LOG_TONULL) continue;
    if (c.level == QEL_LOG_DYNAMIC)
      dynamic = true;
    else if (c.level > highest)
      highest = c.level;
  }
  lctx->highest_level = highest;
  lctx->dynamic = dynamic;
  update_wouldlog(lctx);
}

// Moves name.(k) to name.(k+1) for the versions kept, and name to name.0.
void roll(channel &c) {
  c.close_file();
  if (c.versions == QEL_LOG_ROLLNEVER) return;
  std::string base = c.path;
  auto version = [&base](int k) { return base + "." + std::to_string(k); };
  if (c.versions == 0) {
    unlink(base.c_str());
    return;
  }
  int top;
  if (c.versions == QEL_LOG_ROLLINFINITE) {
    top = 0;
    struct stat st;
    while (top < 100000 && stat(version(top).c_str(), &st) == 0) top++;
  } else {
    top = c.versions - 1;
    unlink(version(top).c_str());
  }
  for (int k = top - 1; k >= 0; k--) rename(version(k).c_str(), version(k + 1).c_str());
  rename(base.c_str(), version(0).c_str());
}

bool open_file(channel &c) {
  if (c.stream != nullptr) return true;
  if (c.maximum_reached) return false;
  for (int attempt = 0; attempt < 2; attempt++) {
    c.stream = std::fopen(c.path.c_str(), "a");
    if (c.stream == nullptr) {
      if (!c.open_failed) {
        std::fprintf(stderr, "qel_log_open '%s' failed: %s\n", c.path.c_str(), std::strerror(errno));
        c.open_failed = true;
      }
      return false;
    }
    c.open_failed = false;
    struct stat st;
    c.size = fstat(fileno(c.stream), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    if (c.maximum_size == 0 || c.size < c.maximum_size) return true;
    if (c.versions == QEL_LOG_ROLLNEVER) {
      c.close_file();
      c.maximum_reached = true;
      return false;
    }
    roll(c);
  }
  return c.stream != nullptr;
}

void format_time(char *buf, size_t size) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &tm);
  std::snprintf(buf, size, "%02d-%s-%04d %02d:%02d:%02d.%03d ", tm.tm_mday, month_names[tm.tm_mon % 12],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
}

void emit(qel_log_t *lctx, channel &c, const qel_logcategory_t *category, const qel_logmodule_t *module,
          int level, const char *message, const char *timestamp) QEL_REQUIRES(lctx->lock) {
  unsigned int debug = lctx->debug_level.load();
  if ((c.flags & QEL_LOG_DEBUGONLY) != 0 && debug == 0) return;
  int limit = c.level == QEL_LOG_DYNAMIC ? static_cast<int>(debug) : c.level;
  if (level > limit || c.type == QEL_LOG_TONULL) return;

  const qel_logconfig_t *cfg = lctx->cfg;
  char levelbuf[32] = "";
  if ((c.flags & QEL_LOG_PRINTLEVEL) != 0) {
    if (level < QEL_LOG_CRITICAL) level = QEL_LOG_CRITICAL;
    if (level < 0)
      std::snprintf(levelbuf, sizeof(levelbuf), "%s: ", level_names[level + 5]);
    else
      std::snprintf(levelbuf, sizeof(levelbuf), "debug %d: ", level);
  }
  bool tag = (c.flags & QEL_LOG_PRINTTAG) != 0 && cfg->has_tag;
  bool cat = (c.flags & QEL_LOG_PRINTCATEGORY) != 0 && category != nullptr;
  bool mod = (c.flags & QEL_LOG_PRINTMODULE) != 0 && module != nullptr;
  bool time = (c.flags & QEL_LOG_PRINTTIME) != 0 && c.type != QEL_LOG_TOSYSLOG;

  if (c.type == QEL_LOG_TOSYSLOG) {
    int prio =
        level < 0 ? syslog_priorities[(level < QEL_LOG_CRITICAL ? QEL_LOG_CRITICAL : level) + 5] : LOG_DEBUG;
    syslog(c.facility | prio, "%s%s%s%s%s%s%s%s", tag ? cfg->tag.c_str() : "", tag ? ": " : "",
           cat ? category->name : "", cat ? ": " : "", mod ? module->name : "", mod ? ": " : "", levelbuf,
           message);
    return;
  }
  if (c.type == QEL_LOG_TOFILE) {
    if (c.maximum_size > 0 && c.stream != nullptr && c.size >= c.maximum_size) {
      if (c.versions == QEL_LOG_ROLLNEVER) {
        c.close_file();
        c.maximum_reached = true;
      } else {
        roll(c);
      }
    }
    if (!open_file(c)) return;
  }
  int n = std::fprintf(c.stream, "%s%s%s%s%s%s%s%s%s\n", time ? timestamp : "", tag ? cfg->tag.c_str() : "",
                       tag ? ": " : "", cat ? category->name : "", cat ? ": " : "", mod ? module->name : "",
                       mod ? ": " : "", levelbuf, message);
  std::fflush(c.stream);
  if (n > 0) c.size += n;
}

}  // namespace

qel_result_t qel_log_create(qel_mem_t *mctx, qel_log_t **lctxp, qel_logconfig_t **lcfgp) {
  REQUIRE(mctx != nullptr);
  REQUIRE(lctxp != nullptr && *lctxp == nullptr);
  REQUIRE(lcfgp == nullptr || *lcfgp == nullptr);
  auto *lctx = qel_mem_new<qel_log>(mctx);
  if (lctx == nullptr) return QEL_R_NOMEMORY;
  // qel_log_wouldlog finds the level at the context's own address.
  INSIST(static_cast<void *>(static_cast<qel__loglevel *>(lctx)) == static_cast<void *>(lctx));
  qel_mem_attach(mctx, &lctx->mctx);
  try {
    qel::lock_guard g(lctx->lock);  // not shared yet: taken for the analysis
    register_table(lctx->categories, lctx->ncategories, qel_categories);
    register_table(lctx->modules, lctx->nmodules, qel_modules);
  } catch (...) {
    qel_mem_detach(&lctx->mctx);
    qel_mem_delete(mctx, lctx);
    return QEL_R_NOMEMORY;
  }
  qel_logconfig_t *lcfg = nullptr;
  qel_result_t r = make_config(lctx, &lcfg);
  if (r != QEL_R_SUCCESS) {
    qel_mem_detach(&lctx->mctx);
    qel_mem_delete(mctx, lctx);
    return r;
  }
  {
    qel::lock_guard g(lctx->lock);
    lctx->cfg = lcfg;
    update_levels(lctx);
  }
  *lctxp = lctx;
  if (lcfgp != nullptr) *lcfgp = lcfg;
  return QEL_R_SUCCESS;
}

void qel_log_destroy(qel_log_t **lctxp) {
  REQUIRE(lctxp != nullptr && valid_ctx(*lctxp));
  qel_log_t *lctx = *lctxp;
  *lctxp = nullptr;
  qel_log_t *expected = lctx;
  core_context.compare_exchange_strong(expected, nullptr);
  qel_mem_t *mctx = lctx->mctx;
  {
    qel::lock_guard g(lctx->lock);
    if (lctx->cfg != nullptr) {
      lctx->cfg->magic = 0;
      qel_mem_delete(mctx, lctx->cfg);
    }
  }
  lctx->magic = 0;
  qel_mem_deleteanddetach(lctx);
}

void qel_log_registercategories(qel_log_t *lctx, qel_logcategory_t categories[]) {
  REQUIRE(valid_ctx(lctx) && categories != nullptr);
  qel::lock_guard g(lctx->lock);
  register_table(lctx->categories, lctx->ncategories, categories);
}

void qel_log_registermodules(qel_log_t *lctx, qel_logmodule_t modules[]) {
  REQUIRE(valid_ctx(lctx) && modules != nullptr);
  qel::lock_guard g(lctx->lock);
  register_table(lctx->modules, lctx->nmodules, modules);
}

qel_logcategory_t *qel_log_categorybyname(qel_log_t *lctx, const char *name) {
  REQUIRE(valid_ctx(lctx) && name != nullptr);
  qel::lock_guard g(lctx->lock);
  return by_name(lctx->categories, name);
}

qel_logmodule_t *qel_log_modulebyname(qel_log_t *lctx, const char *name) {
  REQUIRE(valid_ctx(lctx) && name != nullptr);
  qel::lock_guard g(lctx->lock);
  return by_name(lctx->modules, name);
}

qel_result_t qel_logconfig_create(qel_log_t *lctx, qel_logconfig_t **lcfgp) {
  REQUIRE(valid_ctx(lctx));
  REQUIRE(lcfgp != nullptr && *lcfgp == nullptr);
  return make_config(lctx, lcfgp);
}

qel_result_t qel_logconfig_use(qel_log_t *lctx, qel_logconfig_t *lcfg) {
  REQUIRE(valid_ctx(lctx) && valid_cfg(lcfg));
  REQUIRE(lcfg->lctx == lctx);
  qel_logconfig_t *old;
  {
    qel::lock_guard g(lctx->lock);
    old = lctx->cfg;
    if (old == lcfg) return QEL_R_SUCCESS;
    lctx->cfg = lcfg;
    update_levels(lctx);
  }
  old->magic = 0;
  qel_mem_delete(lctx->mctx, old);
  return QEL_R_SUCCESS;
}

qel_logconfig_t *qel_logconfig_get(qel_log_t *lctx) {
  REQUIRE(valid_ctx(lctx));
  qel::lock_guard g(lctx->lock);
  return lctx->cfg;
}

void qel_logconfig_destroy(qel_logconfig_t **lcfgp) {
  REQUIRE(lcfgp != nullptr && valid_cfg(*lcfgp));
  qel_logconfig_t *lcfg = *lcfgp;
  qel_log_t *lctx = lcfg->lctx;
  {
    qel::lock_guard g(lctx->lock);
    REQUIRE(lctx->cfg != lcfg);  // the configuration in use goes with its context
  }
  *lcfgp = nullptr;
  lcfg->magic = 0;
  qel_mem_delete(lctx->mctx, lcfg);
}

qel_result_t qel_log_createchannel(qel_logconfig_t *lcfg, const char *name, unsigned int type, int level,
                                   const qel_logdestination_t *destination, unsigned int flags) {
  REQUIRE(valid_cfg(lcfg) && name != nullptr);
  qel_log_t *lctx = lcfg->lctx;
  qel::lock_guard g(lctx->lock);
  qel_result_t r;
  try {
    r = add_channel(lcfg, name, type, level, destination, flags);
  } catch (...) {
    return QEL_R_NOMEMORY;
  }
  if (r == QEL_R_SUCCESS && lctx->cfg == lcfg) update_levels(lctx);
  return r;
}

qel_result_t qel_log_usechannel(qel_logconfig_t *lcfg, const char *name, const qel_logcategory_t *category,
                                const qel_logmodule_t *module) {
  REQUIRE(valid_cfg(lcfg) && name != nullptr);
  qel_log_t *lctx = lcfg->lctx;
  qel::lock_guard g(lctx->lock);
  int at = lcfg->find(name);
  if (at < 0) return QEL_R_NOTFOUND;
  int cat = id_of(lctx->categories, category);
  int mod = id_of(lctx->modules, module);
  if (cat == -2 || mod == -2) return QEL_R_NOTFOUND;
  try {
    lcfg->routes.push_back({cat, mod, static_cast<size_t>(at)});
  } catch (...) {
    return QEL_R_NOMEMORY;
  }
  return QEL_R_SUCCESS;
}

qel_result_t qel_log_settag(qel_logconfig_t *lcfg, const char *tag) {
  REQUIRE(valid_cfg(lcfg));
  qel::lock_guard g(lcfg->lctx->lock);
  try {
    lcfg->has_tag = tag != nullptr && tag[0] != '\0';
    lcfg->tag = lcfg->has_tag ? tag : "";
  } catch (...) {
    lcfg->has_tag = false;
    return QEL_R_NOMEMORY;
  }
  return QEL_R_SUCCESS;
}

const char *qel_log_gettag(qel_logconfig_t *lcfg) {
  REQUIRE(valid_cfg(lcfg));
  return lcfg->has_tag ? lcfg->tag.c_str() : nullptr;
}

void qel_log_write(qel_log_t *lctx, const qel_logcategory_t *category, const qel_logmodule_t *module,
                   int level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  qel_log_vwrite(lctx, category, module, level, format, args);
  va_end(args);
}

void qel_log_vwrite(qel_log_t *lctx, const qel_logcategory_t *category, const qel_logmodule_t *module,
                    int level, const char *format, va_list args) {
  if (lctx == nullptr) return;
  REQUIRE(valid_ctx(lctx) && format != nullptr);
  if (!qel_log_wouldlog(lctx, level)) return;
  char message[message_max];
  std::vsnprintf(message, sizeof(message), format, args);
  char timestamp[64];
  format_time(timestamp, sizeof(timestamp));

  qel::lock_guard g(lctx->lock);
  qel_logconfig_t *cfg = lctx->cfg;
  int cat = id_of(lctx->categories, category);
  int mod = id_of(lctx->modules, module);
  if (cat < 0) {  // unregistered: treat as the default category
    category = QEL_LOGCATEGORY_DEFAULT;
    cat = id_of(lctx->categories, category);
  }
  bool matched = false;
  for (const auto &r : cfg->routes) {
    if ((r.category == cat || r.category == any_id) && (r.module == any_id || r.module == mod)) {
      matched = true;
      emit(lctx, cfg->channels[r.channel], category, module, level, message, timestamp);
    }
  }
  int def = id_of(lctx->categories, QEL_LOGCATEGORY_DEFAULT);
  if (!matched && cat != def) {
    for (const auto &r : cfg->routes) {
      if (r.category == def && (r.module == any_id || r.module == mod)) {
        matched = true;
        emit(lctx, cfg->channels[r.channel], category, module, level, message, timestamp);
      }
    }
  }
  if (!matched) {
    int at = cfg->find("default_stderr");
    if (at >= 0)
      emit(lctx, cfg->channels[static_cast<size_t>(at)], category, module, level, message, timestamp);
  }
}

void qel_log_setdebuglevel(qel_log_t *lctx, unsigned int level) {
  if (lctx == nullptr) return;
  REQUIRE(valid_ctx(lctx));
  qel::lock_guard g(lctx->lock);
  lctx->debug_level = level;
  update_wouldlog(lctx);
  // A debug-only file is released when debugging stops.
  if (level == 0)
    for (auto &c : lctx->cfg->channels)
      if ((c.flags & QEL_LOG_DEBUGONLY) != 0) c.close_file();
}

unsigned int qel_log_getdebuglevel(qel_log_t *lctx) {
  if (lctx == nullptr) return 0;
  REQUIRE(valid_ctx(lctx));
  return lctx->debug_level.load();
}

void qel_log_closefilelogs(qel_log_t *lctx) {
  if (lctx == nullptr) return;
  REQUIRE(valid_ctx(lctx));
  qel::lock_guard g(lctx->lock);
  for (auto &c : lctx->cfg->channels) {
    c.close_file();
    c.maximum_reached = false;
  }
}

void qel_log_opensyslog(const char *tag, int options, int facility) { openlog(tag, options, facility); }

void qel_log_setcontext(qel_log_t *lctx) {
  REQUIRE(lctx == nullptr || valid_ctx(lctx));
  core_context = lctx;
}

qel_log_t *qel_log_getcontext(void) { return core_context.load(); }

qel_result_t qel_syslog_facilityfromstring(const char *str, int *facilityp) {
  REQUIRE(str != nullptr && facilityp != nullptr);
  static const struct {
    const char *name;
    int facility;
  } facilities[] = {
      {"kern", LOG_KERN},     {"user", LOG_USER},     {"mail", LOG_MAIL},         {"daemon", LOG_DAEMON},
      {"auth", LOG_AUTH},     {"syslog", LOG_SYSLOG}, {"lpr", LOG_LPR},           {"news", LOG_NEWS},
      {"uucp", LOG_UUCP},     {"cron", LOG_CRON},     {"authpriv", LOG_AUTHPRIV}, {"ftp", LOG_FTP},
      {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2},     {"local3", LOG_LOCAL3},
      {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6},     {"local7", LOG_LOCAL7},
  };
  for (const auto &f : facilities) {
    if (strcasecmp(f.name, str) == 0) {
      *facilityp = f.facility;
      return QEL_R_SUCCESS;
    }
  }
  return QEL_R_NOTFOUND;
}

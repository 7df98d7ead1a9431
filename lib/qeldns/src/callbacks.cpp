// Default loader callbacks: errors and warnings as "file:line: text" lines
// (the loaders format the prefix) through the library's log, or on stderr.
#include <dns/callbacks.h>
#include <dns/log.h>

#include <cstdarg>
#include <cstdio>

namespace {

// Passes the caller's arguments on as a va_list at error level; the callbacks argument is not
// used, so error_private has no effect here.
void log_error(dns_rdatacallbacks_t *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  qel_log_vwrite(dns_lctx, DNS_LOGCATEGORY_DATABASE, DNS_LOGMODULE_MASTER, QEL_LOG_ERROR, fmt, ap);
  va_end(ap);
}

void log_warn(dns_rdatacallbacks_t *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  qel_log_vwrite(dns_lctx, DNS_LOGCATEGORY_DATABASE, DNS_LOGMODULE_MASTER, QEL_LOG_WARNING, fmt,
                 ap);
  va_end(ap);
}

void stdio_print(dns_rdatacallbacks_t *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  // The message is expected without a newline of its own; one is added here so that each call ends
  // its line.
  std::fputc('\n', stderr);
}

}  // namespace

// Overwrites every field it names, so a caller installs its own add function and private pointers
// after this call, not before. Until then add is null.
void dns_rdatacallbacks_init(dns_rdatacallbacks_t *callbacks) {
  callbacks->magic = DNS_CALLBACK_MAGIC;
  callbacks->add = nullptr;
  callbacks->add_private = nullptr;
  callbacks->setshards = nullptr;
  callbacks->shardof = nullptr;
  callbacks->addshard = nullptr;
  callbacks->aheadshard = nullptr;
  callbacks->shardrun = nullptr;
  callbacks->joinruns = nullptr;
  callbacks->shard_private = nullptr;
  callbacks->error = log_error;
  callbacks->error_private = nullptr;
  callbacks->warn = log_warn;
  callbacks->warn_private = nullptr;
  callbacks->rawdata = nullptr;
  callbacks->zone = nullptr;
}

// The full setup comes first because it installs the log functions, which would otherwise replace
// the stderr ones. Errors and warnings then print alike, with no level shown.
void dns_rdatacallbacks_init_stdio(dns_rdatacallbacks_t *callbacks) {
  dns_rdatacallbacks_init(callbacks);
  callbacks->error = stdio_print;
  callbacks->warn = stdio_print;
}

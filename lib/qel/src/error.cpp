// Unexpected and fatal library errors, with hooks the programs replace.
#include <qel/error.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

// Sends error reports through two replaceable callbacks that start out printing to stderr. Passing
// null to a setter brings the default back, so the stored pointers can be called without a null
// check. They are atomic, which lets one thread change a hook while another reports.
void default_unexpected(const char *file, int line, const char *format, va_list args) {
  std::fprintf(stderr, "%s:%d: ", file, line);
  std::vfprintf(stderr, format, args);
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
}

void default_fatal(const char *file, int line, const char *format, va_list args) {
  std::fprintf(stderr, "%s:%d: fatal error: ", file, line);
  std::vfprintf(stderr, format, args);
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
}

std::atomic<qel_errorcallback_t> unexpected_cb{default_unexpected};
std::atomic<qel_errorcallback_t> fatal_cb{default_fatal};

}  // namespace

void qel_error_setunexpected(qel_errorcallback_t cb) {
  unexpected_cb.store(cb != nullptr ? cb : default_unexpected);
}

void qel_error_setfatal(qel_errorcallback_t cb) { fatal_cb.store(cb != nullptr ? cb : default_fatal); }

void qel_error_unexpected(const char *file, int line, const char *format, ...) {
  va_list args;
  va_start(args, format);
  unexpected_cb.load()(file, line, format, args);
  va_end(args);
}

void qel_error_fatal(const char *file, int line, const char *format, ...) {
  va_list args;
  va_start(args, format);
  fatal_cb.load()(file, line, format, args);
  va_end(args);
  // Placed after the callback and not inside the default one, so a replacement that returns still
  // cannot let the caller carry on.
  std::abort();
}

// Assertion and run-time check failures.
#include <qel/assertions.h>
#include <qel/error.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

// Turns a failed check into a report on stderr and the end of the process. A failed assertion goes
// through the callback held in an atomic pointer, so threads may replace it while others fail, and
// then aborts. A failed run-time check is handed to qel_error_fatal instead.
void default_callback(const char *file, int line, qel_assertiontype_t type, const char *cond) {
  std::fprintf(stderr, "%s:%d: %s(%s) failed\n", file, line, qel_assertion_typetotext(type), cond);
  std::fflush(stderr);
}

std::atomic<qel_assertioncallback_t> callback{default_callback};

}  // namespace

void qel_assertion_setcallback(qel_assertioncallback_t cb) {
  // Null restores the default, so the stored pointer is never null and qel_assertion_failed can
  // call it untested.
  callback.store(cb != nullptr ? cb : default_callback);
}

const char *qel_assertion_typetotext(qel_assertiontype_t type) {
  switch (type) {
    case qel_assertiontype_require: return "REQUIRE";
    case qel_assertiontype_ensure: return "ENSURE";
    case qel_assertiontype_insist: return "INSIST";
    case qel_assertiontype_invariant: return "INVARIANT";
  }
  return "UNKNOWN";
}

void qel_assertion_failed(const char *file, int line, qel_assertiontype_t type, const char *cond) {
  callback.load()(file, line, type, cond);
  // A callback that returns does not save the process.
  std::abort();
}

void qel_error_runtimecheck(const char *file, int line, const char *expression) {
  qel_error_fatal(file, line, "RUNTIME_CHECK(%s) failed", expression);
}

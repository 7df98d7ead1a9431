// Checks that are never compiled out: REQUIRE (precondition), ENSURE
// (postcondition), INSIST (internal check), INVARIANT. A failed check calls
// the installed handler with file, line, kind and condition text, then aborts.
// RUNTIME_CHECK wraps an operation that must not fail (a fatal error).
#pragma once

enum qel_assertiontype_t {
  qel_assertiontype_require = 0,
  qel_assertiontype_ensure = 1,
  qel_assertiontype_insist = 2,
  qel_assertiontype_invariant = 3,
};

using qel_assertioncallback_t = void (*)(const char *file, int line, qel_assertiontype_t type,
                                         const char *cond);

// Install a handler (null restores the library's: a line on stderr). The
// handler may log; the program aborts when it returns.
void qel_assertion_setcallback(qel_assertioncallback_t cb);
// "REQUIRE", "ENSURE", "INSIST", "INVARIANT" ("UNKNOWN" otherwise).
const char *qel_assertion_typetotext(qel_assertiontype_t type);
[[noreturn]] void qel_assertion_failed(const char *file, int line, qel_assertiontype_t type,
                                       const char *cond);

#define QEL__CHECK(cond, type) \
  ((cond) ? (void)0 : qel_assertion_failed(__FILE__, __LINE__, (type), #cond))
#define REQUIRE(cond) QEL__CHECK(cond, qel_assertiontype_require)
#define ENSURE(cond) QEL__CHECK(cond, qel_assertiontype_ensure)
#define INSIST(cond) QEL__CHECK(cond, qel_assertiontype_insist)
#define INVARIANT(cond) QEL__CHECK(cond, qel_assertiontype_invariant)
#define UNREACHABLE() qel_assertion_failed(__FILE__, __LINE__, qel_assertiontype_insist, "unreachable")

[[noreturn]] void qel_error_runtimecheck(const char *file, int line, const char *expression);
#define RUNTIME_CHECK(cond) ((cond) ? (void)0 : qel_error_runtimecheck(__FILE__, __LINE__, #cond))

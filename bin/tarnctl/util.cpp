// Messages of the control client and the key generators.

#include "util.h"

#include <qel/result.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

// Writes the tools' messages to standard error: traces that appear only with `verbose`, and errors
// that end the program with status 1. check_step turns a library result into one or the other.
void notify(const char *fmt, ...) {
  if (!verbose)
    return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputs("\n", stderr);
}

void fatal(const char *fmt, ...) {
  va_list ap;
  fprintf(stderr, "%s: ", progname);
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputs("\n", stderr);
  exit(1);
}

void check_step(qel_result_t result, const char *label) {
  if (result != QEL_R_SUCCESS)
    fatal("%s: %s", label, qel_result_totext(result));
  notify("%s", label);
}

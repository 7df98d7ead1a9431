// Messages of the control client and the key generators. The control client
// defines `progname` and `verbose`; the keygen module defines them for the
// generators.
#pragma once

#include <qel/types.h>

extern const char *progname;
extern bool verbose;

// With `verbose`: the text and a newline on standard error.
void notify(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// "progname: ", the text and a newline on standard error; exit status 1.
[[noreturn]] void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A labelled library step: fatal with the label and the result text on
// failure, the label traced with -V on success.
void check_step(qel_result_t result, const char *label);

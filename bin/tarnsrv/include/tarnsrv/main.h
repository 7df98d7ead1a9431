// The daemon's start-up (startup.cpp). Its messages: before logging starts
// they go to standard error ("tarnsrv: text"), afterwards to the log.
#pragma once

// The whole life of the process: command line, start-up, the run loop and
// the exit sequence; the exit status.
int ns_main(int argc, char *argv[]);

[[gnu::format(printf, 1, 2)]] void ns_main_earlywarning(const char *format, ...);
[[noreturn, gnu::format(printf, 1, 2)]] void ns_main_earlyfatal(const char *format, ...);
// Keep a copy of the memory-statistics file name (null only frees it).
void ns_main_setmemstats(const char *filename);

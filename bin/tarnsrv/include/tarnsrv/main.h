// Start-up messages of the daemon: before logging starts they go to standard
// error ("tarnsrv: text"), afterwards to the log.
#pragma once

[[gnu::format(printf, 1, 2)]] void ns_main_earlywarning(const char *format, ...);
[[noreturn, gnu::format(printf, 1, 2)]] void ns_main_earlyfatal(const char *format, ...);
// Keep a copy of the memory-statistics file name (null only frees it).
void ns_main_setmemstats(const char *filename);

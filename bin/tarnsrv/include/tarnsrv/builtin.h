// The built-in zone databases (version, hostname, authors, id).
#pragma once
void ns_builtin_init(void);
void ns_builtin_deinit(void);

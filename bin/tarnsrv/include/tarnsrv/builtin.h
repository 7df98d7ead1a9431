// The built-in zone databases: two simple-database drivers whose answers are
// computed instead of loaded.
//   "_builtin" version | hostname | authors | id   the chaos-class identity
//                                                  zones of the "_tarn" view
//   "_builtin" empty SERVER CONTACT                automatic empty zones
//   "_dns64" dns64 SERVER CONTACT                  DNS64 reverse zones: every
//                                                  complete reverse name of a
//                                                  synthesised address is a
//                                                  CNAME into in-addr.arpa
// The identity answers read the server object's version, hostname and
// server-id settings at every lookup, so a reload changes them at once.
#pragma once

// Registers both drivers with the DNS library (start-up; a failure ends the
// program). Needs ns_g_mctx.
void ns_builtin_init(void);
// Unregisters them (exit).
void ns_builtin_deinit(void);

// The command words of the control channel and the dispatch of a verified
// request to the server's handlers.

#include <tarnsrv/control.h>

#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/newzone.h>
#include <tarnsrv/os.h>
#include <tarnsrv/server.h>
#include <tarnsrv/servercmd.h>

#include <dns/result.h>
#include <qel/app.h>
#include <qel/log.h>
#include <qel/timer.h>
#include <qelcc/cc.h>

#include <cstring>
#include <strings.h>

namespace {

using command_fn = qel_result_t (*)(ns_server_t *server, char *text, qel_buffer_t *reply);

// Serves both "halt" (flush false) and "stop" (flush true). The flush choice is stored on the
// server before qel_app_shutdown is called, so that it is in place when the shutdown begins. The
// function then returns normally, which leaves the caller a result and the text in reply to send
// back.
qel_result_t shutdown_command(ns_server_t *server, bool flush, char *text, qel_buffer_t *reply) {
  ns_server_flushonshutdown(server, flush);
  ns_os_shutdownmsg(text, reply);
  (void)qel_app_shutdown();
  return QEL_R_SUCCESS;
}

// One row ties a command word to its handler. Handlers with a different signature are wrapped in
// lambdas without captures, because only those convert to the plain function pointer command_fn.
struct ns_control_command_t {
  const char *word;
  command_fn action;
};

// In matching order: a word is tried only after every word above it.
const ns_control_command_t ns_control_commands[] = {
    {"reload", ns_server_reloadcommand},
    {"reconfig", [](ns_server_t *s, char *t, qel_buffer_t *) { return ns_server_reconfigcommand(s, t); }},
    {"refresh", ns_server_refreshcommand},
    {"retransfer", ns_server_retransfercommand},
    {"halt", [](ns_server_t *s, char *t, qel_buffer_t *r) { return shutdown_command(s, false, t, r); }},
    {"stop", [](ns_server_t *s, char *t, qel_buffer_t *r) { return shutdown_command(s, true, t, r); }},
    {"stats", [](ns_server_t *s, char *, qel_buffer_t *) { return ns_server_dumpstats(s); }},
    {"querylog", [](ns_server_t *s, char *t, qel_buffer_t *) { return ns_server_togglequerylog(s, t); }},
    {"dumpdb",
     [](ns_server_t *s, char *t, qel_buffer_t *) {
       (void)ns_server_dumpdb(s, t);  // its failures are logged; the client sees success
       return QEL_R_SUCCESS;
     }},
    {"secroots", [](ns_server_t *s, char *t, qel_buffer_t *) { return ns_server_dumpsecroots(s, t); }},
    {"trace", [](ns_server_t *s, char *t, qel_buffer_t *) { return ns_server_setdebuglevel(s, t); }},
    {"notrace",
     [](ns_server_t *, char *, qel_buffer_t *) {
       // The level is held in two places, the global and the log context, so both are reset
       // together; changing one alone would leave them disagreeing.
       ns_g_debuglevel = 0;
       qel_log_setdebuglevel(ns_g_lctx, 0);
       return QEL_R_SUCCESS;
     }},
    {"flush", [](ns_server_t *s, char *t, qel_buffer_t *) { return ns_server_flushcache(s, t); }},
    {"flushname", [](ns_server_t *s, char *t, qel_buffer_t *) { return ns_server_flushnode(s, t, false); }},
    {"flushtree", [](ns_server_t *s, char *t, qel_buffer_t *) { return ns_server_flushnode(s, t, true); }},
    {"status", [](ns_server_t *s, char *, qel_buffer_t *r) { return ns_server_status(s, r); }},
    {"tsig-list", [](ns_server_t *s, char *, qel_buffer_t *r) { return ns_server_tsiglist(s, r); }},
    {"tsig-delete", ns_server_tsigdelete},
    {"freeze", [](ns_server_t *s, char *t, qel_buffer_t *r) { return ns_server_freeze(s, true, t, r); }},
    {"unfreeze", [](ns_server_t *s, char *t, qel_buffer_t *r) { return ns_server_freeze(s, false, t, r); }},
    {"thaw", [](ns_server_t *s, char *t, qel_buffer_t *r) { return ns_server_freeze(s, false, t, r); }},
    {"sync", ns_server_sync},
    {"recursing", [](ns_server_t *s, char *, qel_buffer_t *) { return ns_server_dumprecursing(s); }},
    {"timerpoke",
     [](ns_server_t *, char *, qel_buffer_t *) {
       qel_timermgr_poke(ns_g_timermgr);
       return QEL_R_SUCCESS;
     }},
    {"null", [](ns_server_t *, char *, qel_buffer_t *) { return QEL_R_SUCCESS; }},
    {"notify", ns_server_notifycommand},
    {"validation", [](ns_server_t *s, char *t, qel_buffer_t *) { return ns_server_validation(s, t); }},
    {"sign", ns_server_rekey},
    {"loadkeys", ns_server_rekey},
    {"addzone", [](ns_server_t *s, char *t, qel_buffer_t *) { return ns_server_add_zone(s, t); }},
    {"delzone", ns_server_del_zone},
    {"signing", ns_server_signing},
};

// True when text begins with word, ignoring case, and the word ends there, at a terminator, a
// space or a tab. "RELOAD zone" matches "reload", while "flushname x" does not match "flush",
// because the character after the fifth is 'n'.
bool command_compare(const char *text, const char *word) {
  std::size_t len = std::strlen(word);
  if (strncasecmp(text, word, len) != 0) return false;
  // This index is within the string: strncasecmp found len equal characters, so no terminator
  // comes before it.
  char c = text[len];
  return c == '\0' || c == ' ' || c == '\t';
}

// The result points into the static table, so it needs no freeing and does not depend on text.
// Null means that no word matched.
const ns_control_command_t *find_command(const char *text) {
  for (const auto &cmd : ns_control_commands)
    if (command_compare(text, cmd.word)) return &cmd;
  return nullptr;
}

}  // namespace

// Gives the table's own spelling without the arguments, so "STATUS" and "status x" both yield
// "status".
const char *ns_control_commandword(const char *text) {
  const ns_control_command_t *cmd = find_command(text);
  return cmd != nullptr ? cmd->word : nullptr;
}

// The message must have been verified by the caller, since no signature is looked at here. The
// handler's result is returned unchanged and its text is left in the caller's buffer;
// control_recvmessage turns both into the reply.
qel_result_t ns_control_docommand(qelcc_sexpr_t *message, qel_buffer_t *text) {
  qelcc_sexpr_t *data = qelcc_alist_lookup(message, "_data");
  if (data == nullptr) return QEL_R_FAILURE;
  char *command = nullptr;
  qel_result_t result = qelcc_cc_lookupstring(data, "type", &command);
  if (result != QEL_R_SUCCESS) return result;

  // These two are logged at debug level 1 and the other commands at info. The test follows the
  // same word rule as the dispatch, so "Status" counts as well.
  int level = (command_compare(command, "null") || command_compare(command, "status")) ? QEL_LOG_DEBUG(1)
                                                                                        : QEL_LOG_INFO;
  qel_log_write(ns_g_lctx, QEL_LOGCATEGORY_GENERAL, NS_LOGMODULE_CONTROL, level,
                "received control channel command '%s'", command);

  const ns_control_command_t *cmd = find_command(command);
  if (cmd == nullptr) {
    qel_log_write(ns_g_lctx, QEL_LOGCATEGORY_GENERAL, NS_LOGMODULE_CONTROL, QEL_LOG_WARNING,
                  "unknown control channel command '%s'", command);
    return DNS_R_UNKNOWNCOMMAND;
  }
  // The handler gets the whole command string, its own word included, and has to step over that
  // word before it reads arguments.
  return cmd->action(ns_g_server, command, text);
}

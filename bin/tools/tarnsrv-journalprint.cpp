// tarnsrv-journalprint: print the transactions of a zone journal.

#include <dns/journal.h>
#include <dns/log.h>
#include <dns/result.h>
#include <qel/log.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <cstdio>

// Prints a journal to stdout while the library's log messages go to stderr, so the two streams can
// be separated. setup_logging makes the log context known to both libraries and then attaches the
// stderr channel; main needs this done before it calls dns_journal_print.
static qel_result_t setup_logging(qel_mem_t *mctx, qel_log_t **logp) {
  qel_log_t *log = nullptr;
  qel_logconfig_t *logconfig = nullptr;
  RUNTIME_CHECK(qel_log_create(mctx, &log, &logconfig) == QEL_R_SUCCESS);
  qel_log_setcontext(log);
  dns_log_init(log);
  dns_log_setcontext(log);

  qel_logdestination_t destination = {};
  destination.file.stream = stderr;
  destination.file.versions = QEL_LOG_ROLLNEVER;
  RUNTIME_CHECK(qel_log_createchannel(logconfig, "stderr", QEL_LOG_TOFILEDESC, QEL_LOG_DYNAMIC, &destination,
                                      0) == QEL_R_SUCCESS);
  RUNTIME_CHECK(qel_log_usechannel(logconfig, "stderr", nullptr, nullptr) == QEL_R_SUCCESS);
  *logp = log;
  return QEL_R_SUCCESS;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    printf("usage: %s journal\n", argv[0]);
    return 1;
  }
  dns_result_register();

  qel_mem_t *mctx = nullptr;
  RUNTIME_CHECK(qel_mem_create(0, 0, &mctx) == QEL_R_SUCCESS);
  qel_log_t *lctx = nullptr;
  RUNTIME_CHECK(setup_logging(mctx, &lctx) == QEL_R_SUCCESS);

  qel_result_t result = dns_journal_print(mctx, argv[1], stdout);
  // Only a bad journal is named here; any other failure shows in the exit status alone as far as
  // main is concerned.
  if (result == DNS_R_BADJOURNAL)
    fprintf(stderr, "%s\n", qel_result_totext(result));
  // The printed transactions are the result: output that did not get out fails the run.
  bool written = fflush(stdout) == 0 && !ferror(stdout);
  if (!written)
    fprintf(stderr, "write error\n");

  // Both libraries drop their pointer before the log is destroyed, and the memory context goes
  // last because the log was created from it.
  dns_log_setcontext(nullptr);
  qel_log_setcontext(nullptr);
  qel_log_destroy(&lctx);
  qel_mem_destroy(&mctx);
  return result != QEL_R_SUCCESS || !written ? 1 : 0;
}

// The application loop, each case in a child process of its own: signals
// steer qel_app_run, on-run events go out once, no thread before the
// managers, and an interrupt ends a worker stuck in a read at once.
#include <gtest/gtest.h>

#include <qel/app.h>
#include <qel/mem.h>
#include <qel/task.h>
#include <qel/taskmgr.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

int threads_now() {
  int n = 0;
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

// Child side: report lines on `out`.
int report_fd = -1;
void report(const char *line) {
  ssize_t r = write(report_fd, line, std::strlen(line));
  (void)r;
}

struct child_setup {
  qel_mem_t *mctx = nullptr;
  qel_taskmgr_t *taskmgr = nullptr;
  qel_task_t *task = nullptr;
};

void on_run(qel_task_t *, qel_event_t *ev) {
  report(static_cast<const char *>(ev->ev_arg));
  qel_event_free(&ev);
}

void shutdown_from_task(qel_task_t *, qel_event_t *ev) {
  report("shutdown-from-task\n");
  // Twice: harmless.
  if (qel_app_shutdown() != QEL_R_SUCCESS || qel_app_shutdown() != QEL_R_SUCCESS) report("shutdown-failed\n");
  qel_event_free(&ev);
}

int read_fd = -1;
void blocked_read(qel_task_t *, qel_event_t *ev) {
  qel_event_free(&ev);
  qel_app_block();
  qel_app_block();  // nested
  report("blocked\n");
  char c;
  ssize_t r = read(read_fd, &c, 1);  // never gets anything
  (void)r;
  qel_app_unblock();
  qel_app_unblock();
  report("unblocked\n");
}

// Runs the loop until it returns success; every result is reported.
int child_main(int mode) {
  // (A sanitizer may run a thread of its own: compare, do not count.)
  int before = threads_now();
  if (qel_app_start() != QEL_R_SUCCESS) return 10;
  if (threads_now() != before) return 11;  // starting the loop starts no thread
  child_setup s;
  if (qel_mem_create(0, 0, &s.mctx) != QEL_R_SUCCESS) return 12;
  if (qel_taskmgr_create(s.mctx, 1, 0, &s.taskmgr) != QEL_R_SUCCESS) return 13;
  if (qel_task_create(s.taskmgr, 0, &s.task) != QEL_R_SUCCESS) return 14;
  if (mode == 0) {
    (void)qel_app_onrun(s.mctx, s.task, on_run, (void *)"run-1\n");
    (void)qel_app_onrun(s.mctx, s.task, on_run, (void *)"run-2\n");
  } else if (mode == 1) {
    (void)qel_app_onrun(s.mctx, s.task, shutdown_from_task, nullptr);
  } else {
    (void)qel_app_onrun(s.mctx, s.task, blocked_read, nullptr);
  }
  for (;;) {
    qel_result_t r = qel_app_run();
    if (r == QEL_R_RELOAD) {
      report("reload\n");
      continue;
    }
    report(r == QEL_R_SUCCESS ? "success\n" : "unexpected\n");
    break;
  }
  qel_task_detach(&s.task);
  qel_taskmgr_destroy(&s.taskmgr);
  qel_app_finish();
  qel_mem_destroy(&s.mctx);
  return 0;
}

struct child {
  pid_t pid = -1;
  int from = -1;   // what the child reports
  int to = -1;     // never written: the child's blocked read
  std::string seen;

  explicit child(int mode) {
    int rep[2], in[2];
    EXPECT_EQ(pipe(rep), 0);
    EXPECT_EQ(pipe(in), 0);
    pid = fork();
    if (pid == 0) {
      close(rep[0]);
      close(in[1]);
      report_fd = rep[1];
      read_fd = in[0];
      _exit(child_main(mode));
    }
    close(rep[1]);
    close(in[0]);
    from = rep[0];
    to = in[1];
  }
  ~child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(from);
    close(to);
  }
  // Wait until `text` has been reported (generous deadline).
  bool expect(const std::string &text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p{from, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[256];
      ssize_t r = read(from, buf, sizeof(buf));
      if (r <= 0) return seen.find(text) != std::string::npos;
      seen.append(buf, r);
    }
    seen.erase(0, seen.find(text) + text.size());
    return true;
  }
  int wait_status() {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    pid = -1;
    return status;
  }
};

TEST(AppTest, HangupReloadsAndTerminateOrInterruptEnds) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    child c(0);
    ASSERT_TRUE(c.expect("run-1\nrun-2\n"));  // in the order posted
    kill(c.pid, SIGHUP);
    ASSERT_TRUE(c.expect("reload\n"));
    // Signals in a burst: the loop returns for them and is entered again;
    // the on-run events are not sent a second time.
    kill(c.pid, SIGHUP);
    ASSERT_TRUE(c.expect("reload\n"));
    kill(c.pid, sig);
    ASSERT_TRUE(c.expect("success\n"));
    EXPECT_EQ(c.seen.find("run-"), std::string::npos);
    int status = c.wait_status();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(AppTest, ShutdownFromATaskEndsTheLoop) {
  child c(1);
  ASSERT_TRUE(c.expect("shutdown-from-task\n"));
  ASSERT_TRUE(c.expect("success\n"));
  EXPECT_EQ(c.seen.find("shutdown-failed"), std::string::npos);
  int status = c.wait_status();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(AppTest, InterruptWhileBlockedEndsAtOnce) {
  child c(2);
  ASSERT_TRUE(c.expect("blocked\n"));
  auto t0 = std::chrono::steady_clock::now();
  kill(c.pid, SIGINT);
  int status = c.wait_status();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

}  // namespace

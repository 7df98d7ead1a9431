// The application loop. The main thread takes the steering signals with
// sigwaitinfo; shutdown and reload requests from other threads reach it as
// the same signals sent to that thread alone (pthread_kill), so that there is
// one way in and a request made before qel_app_run is kept like a signal.
#include <qel/app.h>
#include <qel/assertions.h>
#include <qel/mem.h>
#include <qel/thread_annotations.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace {

struct onrun_entry {
  qel_task_t *task;
  qel_event_t *event;
};

struct app_state {
  qel::mutex lock;
  std::atomic<bool> started{false};  // set under lock; any thread may ask
  bool ran QEL_GUARDED_BY(lock) = false;      // the on-run events went out
  bool running QEL_GUARDED_BY(lock) = false;  // inside qel_app_run
  pthread_t main_thread{};
  std::vector<onrun_entry> onrun QEL_GUARDED_BY(lock);
  std::atomic<bool> shutdown_requested{false};
  std::atomic<bool> reload_requested{false};
  std::atomic<int> blocked{0};
};

// Never destroyed: any thread may call exit() (a fatal error in an event)
// while the main thread is still inside qel_app_run using this state.
app_state &app = *new app_state;

thread_local int block_depth = 0;

void steering_set(sigset_t *set) {
  sigemptyset(set);
  sigaddset(set, SIGHUP);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
}

void interrupt_set(sigset_t *set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
}

// End the process as the signal would have, had nobody caught it.
[[noreturn]] void die_by(int sig) {
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

qel_result_t qel_app_start(void) {
  qel::lock_guard g(app.lock);
  app.main_thread = pthread_self();
  struct sigaction sa{};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGPIPE, &sa, nullptr) < 0) return QEL_R_UNEXPECTED;
  sigset_t set;
  steering_set(&set);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return QEL_R_UNEXPECTED;
  app.started = true;
  app.ran = false;
  app.shutdown_requested = false;
  app.reload_requested = false;
  return QEL_R_SUCCESS;
}

qel_result_t qel_app_onrun(qel_mem_t *mctx, qel_task_t *task, qel_taskaction_t action, void *arg) {
  REQUIRE(mctx != nullptr && task != nullptr && action != nullptr);
  qel_event_t *ev = qel_event_allocate(mctx, &app, QEL_APPEVENT_RUN, action, arg, sizeof(qel_event_t));
  if (ev == nullptr) return QEL_R_NOMEMORY;
  qel::lock_guard g(app.lock);
  if (app.ran) {
    qel_task_send(task, &ev);
    return QEL_R_SUCCESS;
  }
  onrun_entry e{nullptr, ev};
  try {
    app.onrun.reserve(app.onrun.size() + 1);
  } catch (...) {
    qel_event_free(&ev);
    return QEL_R_NOMEMORY;
  }
  qel_task_attach(task, &e.task);
  app.onrun.push_back(e);
  return QEL_R_SUCCESS;
}

qel_result_t qel_app_run(void) {
  {
    qel::lock_guard g(app.lock);
    REQUIRE(app.started);
    REQUIRE(pthread_equal(pthread_self(), app.main_thread));
    app.running = true;
    if (!app.ran) {
      app.ran = true;
      for (auto &e : app.onrun) {
        qel_task_send(e.task, &e.event);
        qel_task_detach(&e.task);
      }
      app.onrun.clear();
    }
  }
  sigset_t set;
  steering_set(&set);
  qel_result_t result = QEL_R_SUCCESS;
  for (;;) {
    siginfo_t info;
    int sig = sigwaitinfo(&set, &info);
    if (sig < 0) {
      if (errno == EINTR) continue;
      result = QEL_R_UNEXPECTED;
      break;
    }
    // A request's signal orders nothing by itself: these reads of its flag
    // pair with the request's exchange, so that what the asking thread did
    // before it asked happens before the caller of qel_app_run goes on.
    if (sig == SIGHUP) {
      (void)app.reload_requested.exchange(false, std::memory_order_acq_rel);
      result = QEL_R_RELOAD;
      break;
    }
    // SIGINT or SIGTERM. One from outside while a worker is stuck in a
    // blocking call ends the process now: an orderly shutdown would wait for
    // that call forever.
    bool ours = info.si_code == SI_TKILL && info.si_pid == getpid();
    if (!ours && app.blocked.load() > 0) die_by(sig);
    (void)app.shutdown_requested.load(std::memory_order_acquire);
    result = QEL_R_SUCCESS;
    break;
  }
  qel::lock_guard g(app.lock);
  app.running = false;
  return result;
}

qel_result_t qel_app_shutdown(void) {
  REQUIRE(app.started);
  if (app.shutdown_requested.exchange(true)) return QEL_R_SUCCESS;  // already on its way
  if (pthread_kill(app.main_thread, SIGTERM) != 0) return QEL_R_UNEXPECTED;
  return QEL_R_SUCCESS;
}

qel_result_t qel_app_reload(void) {
  REQUIRE(app.started);
  if (app.reload_requested.exchange(true)) return QEL_R_SUCCESS;
  if (pthread_kill(app.main_thread, SIGHUP) != 0) return QEL_R_UNEXPECTED;
  return QEL_R_SUCCESS;
}

void qel_app_finish(void) {
  qel::lock_guard g(app.lock);
  for (auto &e : app.onrun) {
    qel_event_free(&e.event);
    qel_task_detach(&e.task);
  }
  app.onrun.clear();
  app.started = false;
}

void qel_app_block(void) {
  if (block_depth++ > 0) return;
  app.blocked.fetch_add(1);
  sigset_t set;
  interrupt_set(&set);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void qel_app_unblock(void) {
  REQUIRE(block_depth > 0);
  if (--block_depth > 0) return;
  sigset_t set;
  interrupt_set(&set);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  app.blocked.fetch_sub(1);
}

// Query round trips through the dispatchers to a loopback echo responder
// (it sends each datagram back with QR set, in batches; its threads share the
// queries by id, so a fixed-port dispatcher's reach them all): a fixed-port dispatcher, a
// random-port one (a socket per query), and a plain blocking sendto/recvfrom
// loop on as many threads, WINDOW queries in flight per worker (as a resolver
// keeps many). Prints round trips per second and the ratios to the plain
// loop, for 1 and 4 workers: the median of rounds in which the three take
// turns in short slices (each made once and run slice after slice), and the
// lowest and highest round, so that one run on a shared machine tells how
// far the noise reaches. The workers and the plain loop share the idlest N
// CPUs, the responder the next N: an echo on the senders' CPUs would take
// from the side that needs more threads. Figures only: nothing passes or
// fails on time.
// `bench_dispatch --rounds N` sets the rounds (default 15); `--no-pin` first
// leaves the threads where the kernel puts them;
// `bench_dispatch plain|fixed|random N` runs one of them alone for 5 s, for a profiler.
#include <dns/dispatch.h>
#include <qel/mem.h>
#include <qel/socket.h>
#include <qel/task.h>
#include <qel/taskmgr.h>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr auto SLICE_TIME = std::chrono::milliseconds(300);
constexpr auto WARM_TIME = std::chrono::milliseconds(100);
constexpr auto PROFILE_TIME = std::chrono::milliseconds(5000);
constexpr int ROUNDS = 15;
constexpr long MAX_QUERIES = 5000000;  // bound on every run
constexpr int WINDOW = 16;
constexpr auto STAY_AWAKE = std::chrono::microseconds(500);
// A query for "example./A", id in the first two bytes.
const unsigned char QUERY[] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};

sockaddr_in loopback(in_port_t port) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s.sin_port = htons(port);
  return s;
}

// Spreads the datagrams of a reuse-port group over its n sockets by query id:
// hashing on addresses and ports would hand every query of one source port
// (a fixed-port dispatcher's) to one echo thread, whatever the workers.
void spread_by_id(int fd, int n) {
  struct sock_filter code[] = {
      {BPF_LD | BPF_H | BPF_ABS, 0, 0, 0},                       // the id: the payload's first two bytes
      {BPF_ALU | BPF_MOD | BPF_K, 0, 0, static_cast<unsigned int>(n)},  // modulo the sockets
      {BPF_RET | BPF_A, 0, 0, 0},
  };
  struct sock_fprog prog = {sizeof(code) / sizeof(code[0]), code};
  (void)setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof(prog));  // else: hashed
}

// Echo threads on one reuse-port address, until stopped.
struct Responder {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  in_port_t port = 0;
  explicit Responder(int n) {
    int first = -1;
    for (int i = 0; i < n; i++) {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
      sockaddr_in s = loopback(port);
      ::bind(fd, reinterpret_cast<sockaddr *>(&s), sizeof(s));
      socklen_t len = sizeof(s);
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&s), &len);
      port = ntohs(s.sin_port);
      if (i == 0) first = fd;
      if (i == n - 1 && n > 1) spread_by_id(first, n);
      threads.emplace_back([this, fd] {
        // Batched both ways.
        constexpr unsigned int BATCH = 64;
        static thread_local unsigned char buf[BATCH][512];
        sockaddr_in from[BATCH];
        iovec iov[BATCH];
        mmsghdr msgs[BATCH];
        auto last = std::chrono::steady_clock::now();
        while (!stop.load(std::memory_order_relaxed)) {
          // Awake for a while after the last datagram, as a server on
          // another machine is to this one: were it to sleep at once, the
          // sender would pay for waking it (an interprocessor interrupt),
          // and only a sender slower than the echo, so the ratios would
          // count the echo's wake-ups against the dispatchers.
          if (std::chrono::steady_clock::now() - last > STAY_AWAKE) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
          }
          for (unsigned int i = 0; i < BATCH; i++) {
            iov[i] = {buf[i], sizeof(buf[i])};
            msgs[i].msg_hdr = {};
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
          }
          int n = ::recvmmsg(fd, msgs, BATCH, MSG_DONTWAIT, nullptr);
          if (n <= 0) {
            std::this_thread::yield();  // awake, but no CPU kept from the workers
            continue;
          }
          last = std::chrono::steady_clock::now();
          mmsghdr out[BATCH];
          int nout = 0;
          for (int i = 0; i < n; i++) {
            if (msgs[i].msg_len < 12) continue;
            buf[i][2] |= 0x80;
            iov[i].iov_len = msgs[i].msg_len;
            out[nout] = {};
            out[nout].msg_hdr.msg_name = &from[i];
            out[nout].msg_hdr.msg_namelen = msgs[i].msg_hdr.msg_namelen;
            out[nout].msg_hdr.msg_iov = &iov[i];
            out[nout].msg_hdr.msg_iovlen = 1;
            nout++;
          }
          for (int sent = 0; sent < nout;) {
            int r = ::sendmmsg(fd, out + sent, (unsigned int)(nout - sent), 0);
            if (r <= 0) break;
            sent += r;
          }
        }
        ::close(fd);
      });
    }
  }
  ~Responder() {
    stop = true;
    for (auto &t : threads) t.join();
  }
};

// The plain loop, started for a slice and stopped at its end.
class Plain {
 public:
  Plain(int workers, in_port_t port) : workers_(workers), port_(port) {}
  void start() {
    done_ = 0;
    stop_ = false;
    for (int w = 0; w < workers_; w++) threads_.emplace_back([this] { loop(); });
  }
  // The slice's count, at its end.
  long halt() {
    stop_ = true;
    return done_.load();
  }
  void finish() {
    for (auto &t : threads_) t.join();
    threads_.clear();
  }

 private:
  void loop() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = loopback(port_);
    unsigned char q[sizeof(QUERY)], buf[512];
    std::memcpy(q, QUERY, sizeof(q));
    uint16_t id = 0;
    auto sendone = [&] {
      q[0] = (unsigned char)(++id >> 8);
      q[1] = (unsigned char)id;
      (void)::sendto(fd, q, sizeof(q), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    };
    for (int i = 0; i < WINDOW; i++) sendone();
    while (!stop_.load(std::memory_order_relaxed) && done_.load(std::memory_order_relaxed) < MAX_QUERIES) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) {
        sendone();  // one was lost: keep the window full
        continue;
      }
      if (::recv(fd, buf, sizeof(buf), 0) >= 12 && !stop_.load(std::memory_order_relaxed))
        done_.fetch_add(1, std::memory_order_relaxed);
      sendone();
    }
    ::close(fd);
  }
  int workers_;
  in_port_t port_;
  std::atomic<long> done_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// WINDOW queries in flight per task: each reply ends its entry and starts the next.
struct Worker;
struct Slot {
  Worker *w = nullptr;
  dns_dispentry_t *entry = nullptr;
};
struct Worker {
  std::mutex lock;
  dns_dispatch_t *disp = nullptr;
  qel_task_t *task = nullptr;
  Slot slots[WINDOW];
  qel_sockaddr_t server{};
  std::atomic<long> *done = nullptr;
  std::atomic<bool> *stop = nullptr;
};

void reply(qel_task_t *, qel_event_t *event);

void next(Slot *s) {
  Worker *w = s->w;
  if (w->stop->load(std::memory_order_relaxed) || w->done->load(std::memory_order_relaxed) >= MAX_QUERIES) return;
  dns_messageid_t id;
  if (dns_dispatch_addquery(w->disp, &w->server, w->task, reply, s, &id, &s->entry) != QEL_R_SUCCESS) return;
  unsigned char q[sizeof(QUERY)];
  std::memcpy(q, QUERY, sizeof(q));
  q[0] = (unsigned char)(id >> 8);
  q[1] = (unsigned char)id;
  qel_region_t r{q, sizeof(q)};
  if (dns_dispatch_send(s->entry, &r) != QEL_R_SUCCESS) dns_dispatch_removequery(&s->entry, nullptr);
}

void reply(qel_task_t *, qel_event_t *event) {
  auto *s = static_cast<Slot *>(event->ev_arg);
  auto *ev = reinterpret_cast<dns_dispatchevent_t *>(event);
  std::lock_guard<std::mutex> g(s->w->lock);
  if (s->entry == nullptr) {  // given up on at the end of a slice
    qel_event_free(&event);
    return;
  }
  if (ev->result == QEL_R_SUCCESS && !s->w->stop->load(std::memory_order_relaxed))
    s->w->done->fetch_add(1, std::memory_order_relaxed);
  dns_dispatch_removequery(&s->entry, &ev);
  next(s);
}

// A dispatcher with its managers and worker tasks, made once and run for
// slices: a slice then measures round trips, not starting threads.
class Through {
 public:
  Through(int workers, in_port_t port, bool random) {
    if (qel_mem_create(0, 0, &mctx_) != QEL_R_SUCCESS ||
        qel_taskmgr_create(mctx_, (unsigned)workers, 0, &taskmgr_) != QEL_R_SUCCESS ||
        qel_socketmgr_create(mctx_, &socketmgr_) != QEL_R_SUCCESS ||
        dns_dispatchmgr_create(mctx_, nullptr, &mgr_) != QEL_R_SUCCESS) {
      std::fprintf(stderr, "dispatch: cannot start the managers\n");
      std::exit(1);
    }
    qel_sockaddr_t local;
    struct in_addr lo;
    lo.s_addr = htonl(INADDR_LOOPBACK);
    qel_sockaddr_fromin(&local, &lo, 0);
    unsigned int attrs = DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_IPV4 | (random ? DNS_DISPATCHATTR_RANDOMPORT : 0);
    if (dns_dispatch_getudp(mgr_, socketmgr_, taskmgr_, &local, 4096, 4096, 32768, 16411, 16433, attrs, 30, &disp_) !=
        QEL_R_SUCCESS) {
      std::fprintf(stderr, "dispatch: cannot open the dispatcher\n");
      std::exit(1);
    }
    for (int i = 0; i < workers; i++) {
      auto w = std::make_unique<Worker>();
      w->disp = disp_;
      if (qel_task_create(taskmgr_, 0, &w->task) != QEL_R_SUCCESS) std::exit(1);
      qel_sockaddr_fromin(&w->server, &lo, port);
      w->done = &done_;
      w->stop = &stop_;
      for (Slot &slot : w->slots) slot.w = w.get();
      ws_.push_back(std::move(w));
    }
  }
  ~Through() {
    for (auto &w : ws_) qel_task_detach(&w->task);
    dns_dispatch_detach(&disp_);
    dns_dispatchmgr_destroy(&mgr_);
    qel_taskmgr_destroy(&taskmgr_);
    qel_socketmgr_destroy(&socketmgr_);
    qel_mem_destroy(&mctx_);
  }
  void start() {
    done_ = 0;
    stop_ = false;
    for (auto &w : ws_) {
      std::lock_guard<std::mutex> g(w->lock);
      for (Slot &slot : w->slots) next(&slot);
    }
  }
  long halt() {
    stop_ = true;
    return done_.load();
  }
  void finish() {
    // The last replies come in (bounded: a lost one is given up on).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (busy() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (auto &w : ws_) {
      std::lock_guard<std::mutex> g(w->lock);
      for (Slot &slot : w->slots)
        if (slot.entry != nullptr) dns_dispatch_removequery(&slot.entry, nullptr);
    }
  }

 private:
  bool busy() {
    for (auto &w : ws_) {
      std::lock_guard<std::mutex> g(w->lock);
      for (Slot &slot : w->slots)
        if (slot.entry != nullptr) return true;
    }
    return false;
  }
  qel_mem_t *mctx_ = nullptr;
  qel_taskmgr_t *taskmgr_ = nullptr;
  qel_socketmgr_t *socketmgr_ = nullptr;
  dns_dispatchmgr_t *mgr_ = nullptr;
  dns_dispatch_t *disp_ = nullptr;
  std::atomic<long> done_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::unique_ptr<Worker>> ws_;
};

// Round trips per second of one slice.
template <typename Engine>
double slice(Engine &e, std::chrono::milliseconds length) {
  auto start = std::chrono::steady_clock::now();
  e.start();
  std::this_thread::sleep_for(length);
  long n = e.halt();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  e.finish();
  return (double)n / secs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The lowest and highest round's ratio.
void print_range(const char *what, const std::vector<double> &v) {
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  std::printf("  %s %4.2f-%4.2f", what, *lo, *hi);
}

enum class run_kind { plain, fixed, random };

// CPUs the process may use, the idlest first over a fifth of a second.
std::vector<int> idlest_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return {};
  // cpu -> {idle, total} jiffies.
  auto sample = [&] {
    std::map<int, std::pair<unsigned long long, unsigned long long>> got;
    std::FILE *f = std::fopen("/proc/stat", "r");
    if (f == nullptr) return got;
    char line[512];
    while (std::fgets(line, sizeof(line), f) != nullptr) {
      int cpu;
      unsigned long long v[8] = {};
      if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2], &v[3], &v[4],
                      &v[5], &v[6], &v[7]) < 5 ||
          !CPU_ISSET(cpu, &allowed))
        continue;
      unsigned long long total = 0;
      for (unsigned long long x : v) total += x;
      got[cpu] = {v[3] + v[4], total};
    }
    std::fclose(f);
    return got;
  };
  auto before = sample();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto after = sample();
  std::vector<std::pair<double, int>> busy;  // {busy share, cpu}
  for (auto &[cpu, a] : after) {
    auto b = before.find(cpu);
    if (b == before.end()) continue;
    double total = (double)(a.second - b->second.second);
    double idle = (double)(a.first - b->second.first);
    busy.push_back({total > 0 ? 1.0 - idle / total : 1.0, cpu});
  }
  std::sort(busy.begin(), busy.end());
  std::vector<int> cpus;
  for (auto &b : busy) cpus.push_back(b.second);
  return cpus;
}

void pin_this_thread(const std::vector<int> &cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  (void)pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// The responder's threads (made after this) on the second n of the idlest
// CPUs: they then take no CPU from the workers and the plain loop, which
// share the first n (pinned by pin_senders). False: too few CPUs, unpinned.
bool pin_responder(int n, std::vector<int> *senders) {
  std::vector<int> cpus = idlest_cpus();
  if ((int)cpus.size() < 2 * n) return false;
  senders->assign(cpus.begin(), cpus.begin() + n);
  pin_this_thread(std::vector<int>(cpus.begin() + n, cpus.begin() + 2 * n));
  return true;
}

// The senders' threads (the plain loop's, the task managers'), made after this.
void pin_senders(const std::vector<int> &cpus) { pin_this_thread(cpus); }

}  // namespace

int main(int argc, char **argv) {
  bool pin = true;
  if (argc >= 2 && std::strcmp(argv[1], "--no-pin") == 0) {
    pin = false;
    argc--;
    argv++;
  }
  // "plain N", "fixed N" or "random N": that one alone, N workers (for a profiler).
  if (argc == 3 && (std::strcmp(argv[1], "plain") == 0 || std::strcmp(argv[1], "fixed") == 0 ||
                    std::strcmp(argv[1], "random") == 0)) {
    int workers = std::atoi(argv[2]);
    if (workers < 1 || workers > 64) return 2;
    std::vector<int> senders;
    bool pinned = pin && pin_responder(workers, &senders);
    Responder responder(workers);
    if (pinned) pin_senders(senders);
    double rate;
    if (argv[1][0] == 'p') {
      Plain p(workers, responder.port);
      rate = slice(p, PROFILE_TIME);
    } else {
      Through t(workers, responder.port, argv[1][0] == 'r');
      rate = slice(t, PROFILE_TIME);
    }
    std::printf("%.0f rt/s\n", rate);
    return 0;
  }
  cpu_set_t anywhere;
  if (sched_getaffinity(0, sizeof(anywhere), &anywhere) != 0) pin = false;
  int rounds = ROUNDS;
  if (argc == 3 && std::strcmp(argv[1], "--rounds") == 0) {
    rounds = std::atoi(argv[2]);
    if (rounds < 1 || rounds > 100) return 2;
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: bench_dispatch [--no-pin] [--rounds N] | [--no-pin] plain|fixed|random WORKERS\n");
    return 2;
  }
  // The three take turns in slices, in an order that moves on each round (a
  // slice right after another one's may pay for what it left behind): a
  // round's ratios then compare slices of the same moment on a shared
  // machine. Medians of each figure, and of the rounds' ratios with their range.
  std::printf("%-8s %12s %12s %12s %7s %7s  (medians of %d rounds; the ratios' ranges)\n", "workers", "plain rt/s",
              "fixed rt/s", "random rt/s", "fixed", "random", rounds);
  for (int workers : {1, 4}) {
    std::vector<int> senders;
    bool pinned = pin && pin_responder(workers, &senders);
    Responder responder(workers);
    if (pinned) pin_senders(senders);
    Plain plain(workers, responder.port);
    Through fixed(workers, responder.port, false), random(workers, responder.port, true);
    // One untimed slice each first: sockets, rings and caches warm.
    (void)slice(plain, WARM_TIME);
    (void)slice(fixed, WARM_TIME);
    (void)slice(random, WARM_TIME);
    std::vector<double> p, f, r, fr, rr;
    for (int round = 0; round < rounds; round++) {
      double rate[3] = {};  // by run_kind
      for (int i = 0; i < 3; i++) {
        auto kind = static_cast<run_kind>((round + i) % 3);
        rate[(int)kind] = kind == run_kind::plain   ? slice(plain, SLICE_TIME)
                          : kind == run_kind::fixed ? slice(fixed, SLICE_TIME)
                                                    : slice(random, SLICE_TIME);
      }
      p.push_back(rate[0]);
      f.push_back(rate[1]);
      r.push_back(rate[2]);
      fr.push_back(rate[0] > 0 ? rate[1] / rate[0] : 0.0);
      rr.push_back(rate[0] > 0 ? rate[2] / rate[0] : 0.0);
    }
    std::printf("%-8d %12.0f %12.0f %12.0f %7.2f %7.2f", workers, median(p), median(f), median(r), median(fr),
                median(rr));
    print_range("fixed", fr);
    print_range("random", rr);
    std::printf("%s\n", pinned ? "" : "  (unpinned)");
    if (pinned) (void)pthread_setaffinity_np(pthread_self(), sizeof(anywhere), &anywhere);  // for the next choice
  }
  return 0;
}

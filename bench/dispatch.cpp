// Query round trips through the dispatchers to a loopback echo responder
// (it sends each datagram back with QR set, in batches; its threads share the
// queries by id, so a fixed-port dispatcher's reach them all): a fixed-port dispatcher, a
// random-port one (a socket per query), and a plain blocking sendto/recvfrom
// loop on as many threads, WINDOW queries in flight per worker (as a resolver
// keeps many). Prints round trips per second and the ratios to the plain
// loop, for 1 and 4 workers: the median of rounds in which the three take
// turns, and the lowest and highest round, so that one run on a shared
// machine tells how far the noise reaches. Figures only: nothing passes or
// fails on time.
// `bench_dispatch --rounds N` sets the rounds (default 7);
// `bench_dispatch plain|fixed|random N` runs one of them alone, for a profiler.
#include <dns/dispatch.h>
#include <qel/mem.h>
#include <qel/socket.h>
#include <qel/task.h>
#include <qel/taskmgr.h>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr auto RUN_TIME = std::chrono::milliseconds(1000);
constexpr int ROUNDS = 7;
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

double plain(int workers, in_port_t port) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; w++) {
    threads.emplace_back([&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to = loopback(port);
      unsigned char q[sizeof(QUERY)], buf[512];
      std::memcpy(q, QUERY, sizeof(q));
      uint16_t id = 0;
      auto sendone = [&] {
        q[0] = (unsigned char)(++id >> 8);
        q[1] = (unsigned char)id;
        (void)::sendto(fd, q, sizeof(q), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
      };
      for (int i = 0; i < WINDOW; i++) sendone();
      while (!stop.load(std::memory_order_relaxed) && done.load(std::memory_order_relaxed) < MAX_QUERIES) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) {
          sendone();  // one was lost: keep the window full
          continue;
        }
        if (::recv(fd, buf, sizeof(buf), 0) >= 12) done.fetch_add(1, std::memory_order_relaxed);
        sendone();
      }
      ::close(fd);
    });
  }
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(RUN_TIME);
  stop = true;
  for (auto &t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return (double)done.load() / secs;
}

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
  if (s->entry == nullptr) {  // given up on at the end of the run
    qel_event_free(&event);
    return;
  }
  if (ev->result == QEL_R_SUCCESS) s->w->done->fetch_add(1, std::memory_order_relaxed);
  dns_dispatch_removequery(&s->entry, &ev);
  next(s);
}

double through(int workers, in_port_t port, bool random) {
  qel_mem_t *mctx = nullptr;
  qel_taskmgr_t *taskmgr = nullptr;
  qel_socketmgr_t *socketmgr = nullptr;
  dns_dispatchmgr_t *mgr = nullptr;
  dns_dispatch_t *disp = nullptr;
  if (qel_mem_create(0, 0, &mctx) != QEL_R_SUCCESS || qel_taskmgr_create(mctx, (unsigned)workers, 0, &taskmgr) != QEL_R_SUCCESS ||
      qel_socketmgr_create(mctx, &socketmgr) != QEL_R_SUCCESS ||
      dns_dispatchmgr_create(mctx, nullptr, &mgr) != QEL_R_SUCCESS) {
    std::fprintf(stderr, "dispatch: cannot start the managers\n");
    return 0;
  }
  qel_sockaddr_t local;
  struct in_addr lo;
  lo.s_addr = htonl(INADDR_LOOPBACK);
  qel_sockaddr_fromin(&local, &lo, 0);
  unsigned int attrs = DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_IPV4 | (random ? DNS_DISPATCHATTR_RANDOMPORT : 0);
  if (dns_dispatch_getudp(mgr, socketmgr, taskmgr, &local, 4096, 4096, 32768, 16411, 16433, attrs, 30, &disp) !=
      QEL_R_SUCCESS) {
    std::fprintf(stderr, "dispatch: cannot open the dispatcher\n");
    return 0;
  }
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Worker>> ws;
  for (int i = 0; i < workers; i++) {
    auto w = std::make_unique<Worker>();
    w->disp = disp;
    if (qel_task_create(taskmgr, 0, &w->task) != QEL_R_SUCCESS) return 0;
    qel_sockaddr_fromin(&w->server, &lo, port);
    w->done = &done;
    w->stop = &stop;
    for (Slot &slot : w->slots) slot.w = w.get();
    ws.push_back(std::move(w));
  }
  auto start = std::chrono::steady_clock::now();
  for (auto &w : ws) {
    std::lock_guard<std::mutex> g(w->lock);
    for (Slot &slot : w->slots) next(&slot);
  }
  std::this_thread::sleep_for(RUN_TIME);
  stop = true;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last replies come in
  for (auto &w : ws) {
    std::lock_guard<std::mutex> g(w->lock);
    for (Slot &slot : w->slots)
      if (slot.entry != nullptr) dns_dispatch_removequery(&slot.entry, nullptr);
  }
  for (auto &w : ws) qel_task_detach(&w->task);
  dns_dispatch_detach(&disp);
  dns_dispatchmgr_destroy(&mgr);
  qel_taskmgr_destroy(&taskmgr);
  qel_socketmgr_destroy(&socketmgr);
  qel_mem_destroy(&mctx);
  return (double)done.load() / secs;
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

double run(run_kind kind, int workers, in_port_t port) {
  return kind == run_kind::plain ? plain(workers, port) : through(workers, port, kind == run_kind::random);
}

}  // namespace

int main(int argc, char **argv) {
  // "plain N", "fixed N" or "random N": that one alone, N workers (for a profiler).
  if (argc == 3 && (std::strcmp(argv[1], "plain") == 0 || std::strcmp(argv[1], "fixed") == 0 ||
                    std::strcmp(argv[1], "random") == 0)) {
    int workers = std::atoi(argv[2]);
    if (workers < 1 || workers > 64) return 2;
    Responder responder(workers);
    run_kind kind = argv[1][0] == 'p' ? run_kind::plain : argv[1][0] == 'f' ? run_kind::fixed : run_kind::random;
    std::printf("%.0f rt/s\n", run(kind, workers, responder.port));
    return 0;
  }
  int rounds = ROUNDS;
  if (argc == 3 && std::strcmp(argv[1], "--rounds") == 0) {
    rounds = std::atoi(argv[2]);
    if (rounds < 1 || rounds > 100) return 2;
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: bench_dispatch [--rounds N] | plain|fixed|random WORKERS\n");
    return 2;
  }
  // The three runs take turns, in an order that moves on each round (a run
  // right after another one's may pay for what it left behind): a ratio then
  // compares runs of the same moment on a shared machine. Medians of each
  // figure, and of the rounds' ratios with their range.
  std::printf("%-8s %12s %12s %12s %7s %7s  (medians of %d rounds; the ratios' ranges)\n", "workers", "plain rt/s",
              "fixed rt/s", "random rt/s", "fixed", "random", rounds);
  for (int workers : {1, 4}) {
    Responder responder(workers);
    std::vector<double> p, f, r, fr, rr;
    for (int round = 0; round < rounds; round++) {
      double rate[3] = {};  // by run_kind
      for (int i = 0; i < 3; i++) {
        int kind = (round + i) % 3;
        rate[kind] = run(static_cast<run_kind>(kind), workers, responder.port);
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
    std::printf("\n");
  }
  return 0;
}

// UDP echo on 127.0.0.1: a server on the socket and task managers (one
// reuse-port socket and one task per worker, one pending receive each,
// replies with qel_socket_sendto2) against a plain blocking recvmmsg/sendmmsg
// loop on the same socket setup, both driven by the same bounded load
// generator. Prints packets per second for each and their ratio, for 1, 2
// and 4 workers. Figures only: nothing passes or fails on time.
#include <qel/mem.h>
#include <qel/socket.h>
#include <qel/task.h>
#include <qel/taskmgr.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Compares two UDP echo servers under an identical load. For each worker count, main runs
// library_server and then plain_server, one after the other so they do not compete for the CPU.
// Each picks a port with free_port, binds one socket per worker to it, calls drive for the
// measurement, and only afterwards sets its stop flag and tears down. In the library server the
// work is a chain of callbacks: arm posts a receive, and echo_recv answers it and calls arm again.
constexpr int CLIENTS = 4;
constexpr int WINDOW = 32;  // datagrams in flight per client (all of them fit a socket buffer)
constexpr int PAYLOAD = 64;
constexpr auto RUN_TIME = std::chrono::milliseconds(1500);
constexpr long MAX_PACKETS = 20000000;  // bound on every run

sockaddr_in loopback(in_port_t port) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s.sin_port = htons(port);
  return s;
}

// Lets the kernel choose a port by binding to port 0, then closes the socket, so that the server
// can bind several sockets of its own to that number.
in_port_t free_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in s = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr *>(&s), sizeof(s));
  socklen_t len = sizeof(s);
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&s), &len);
  ::close(fd);
  return ntohs(s.sin_port);
}

// The load generator: CLIENTS threads, each keeping WINDOW datagrams in
// flight, for RUN_TIME. Returns replies per second.
double drive(in_port_t port) {
  std::atomic<long> replies{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < CLIENTS; c++) {
    clients.emplace_back([&, c] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to = loopback(port);
      ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to));
      char buf[PAYLOAD];
      std::memset(buf, 'a' + c, sizeof(buf));
      long mine = 0;
      for (int i = 0; i < WINDOW; i++) (void)::send(fd, buf, sizeof(buf), 0);
      // Each client's share of the bound is 20000000 / 4 = 5000000 replies.
      while (!stop.load(std::memory_order_relaxed) && mine < MAX_PACKETS / CLIENTS) {
        pollfd p{fd, POLLIN, 0};
        // Two milliseconds without a reply is treated as loss. Without the refill, a client whose
        // datagrams were all dropped would wait for ever.
        if (::poll(&p, 1, 2) <= 0) {
          // Lost on the way: refill the window.
          for (int i = 0; i < WINDOW; i++) (void)::send(fd, buf, sizeof(buf), MSG_DONTWAIT);
          continue;
        }
        char in[PAYLOAD];
        while (::recv(fd, in, sizeof(in), MSG_DONTWAIT) > 0) {
          mine++;
          (void)::send(fd, buf, sizeof(buf), MSG_DONTWAIT);
        }
      }
      replies += mine;
      ::close(fd);
    });
  }
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(RUN_TIME);
  stop = true;
  for (auto &t : clients) t.join();
  // Measured after the joins, so replies counted while the clients wind down are covered by the
  // time.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<double>(replies.load()) / secs;
}

// ---- the plain loop ----

double plain_server(int workers) {
  in_port_t port = free_port();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::vector<int> fds;
  // Every socket is bound before any thread starts. The port-sharing option has to be set before
  // the bind, or the second worker could not bind the same port.
  for (int w = 0; w < workers; w++) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    // A 100 ms receive timeout, so that a worker blocked on an idle socket returns and sees stop.
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in s = loopback(port);
    ::bind(fd, reinterpret_cast<sockaddr *>(&s), sizeof(s));
    fds.push_back(fd);
  }
  for (int w = 0; w < workers; w++) {
    // fd is captured by value, because the loop variable w changes while the threads run.
    threads.emplace_back([&, fd = fds[w]] {
      constexpr int BATCH = 32;
      mmsghdr msgs[BATCH];
      iovec iov[BATCH];
      char bufs[BATCH][512];
      sockaddr_in from[BATCH];
      while (!stop.load(std::memory_order_relaxed)) {
        // The headers are rebuilt each round, since recvmmsg overwrites the address length and the
        // reply step below shortens iov_len.
        for (int i = 0; i < BATCH; i++) {
          iov[i] = {bufs[i], sizeof(bufs[i])};
          msgs[i].msg_hdr = {};
          msgs[i].msg_hdr.msg_name = &from[i];
          msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        // Blocks for the first datagram only, then takes whatever else is already queued, up to
        // 32.
        int n = ::recvmmsg(fd, msgs, BATCH, MSG_WAITFORONE, nullptr);
        if (n <= 0) continue;
        // Cuts each buffer from 512 bytes to the length received, 64 for this load, so the reply
        // has the same size. msg_name already holds the sender and now serves as the destination.
        for (int i = 0; i < n; i++) iov[i].iov_len = msgs[i].msg_len;
        (void)::sendmmsg(fd, msgs, n, 0);
      }
    });
  }
  double pps = drive(port);
  stop = true;
  for (auto &t : threads) t.join();
  for (int fd : fds) ::close(fd);
  return pps;
}

// ---- the library's server ----

struct echo {
  qel_socket_t *sock = nullptr;
  qel_task_t *task = nullptr;
  qel_socketevent_t *send_event = nullptr;
  unsigned char buf[512];
  std::atomic<bool> *stop;
};

void echo_recv(qel_task_t *task, qel_event_t *ev);

void arm(echo *e) {
  qel_region_t r{e->buf, sizeof(e->buf)};
  (void)qel_socket_recv(e->sock, &r, 0, e->task, echo_recv, e);
}

// Everything needed from the event, including the decision to go on, is read before it is freed. A
// cancelled receive or a set stop flag ends the chain; other errors still arm the next receive.
void echo_recv(qel_task_t *task, qel_event_t *ev) {
  auto *sev = reinterpret_cast<qel_socketevent_t *>(ev);
  auto *e = static_cast<echo *>(ev->ev_arg);
  if (sev->result == QEL_R_SUCCESS) {
    qel_region_t reply{e->buf, sev->n};
    (void)qel_socket_sendto2(e->sock, &reply, task, &sev->address, nullptr, e->send_event,
                             QEL_SOCKFLAG_IMMEDIATE | QEL_SOCKFLAG_NORETRY);
  }
  bool again = sev->result != QEL_R_CANCELED && !e->stop->load();
  qel_event_free(&ev);
  if (again) arm(e);
}

double library_server(int workers) {
  in_port_t port = free_port();
  qel_mem_t *mctx = nullptr;
  qel_taskmgr_t *taskmgr = nullptr;
  qel_socketmgr_t *sockmgr = nullptr;
  if (qel_mem_create(0, 0, &mctx) != QEL_R_SUCCESS ||
      qel_taskmgr_create(mctx, workers, 0, &taskmgr) != QEL_R_SUCCESS ||
      qel_socketmgr_create(mctx, &sockmgr) != QEL_R_SUCCESS) {
    std::fprintf(stderr, "udp_echo: cannot start the managers\n");
    std::exit(1);
  }
  std::atomic<bool> stop{false};
  // Sized once and not resized, because the pending receives hold pointers to its elements.
  std::vector<echo> echoes(workers);
  for (auto &e : echoes) {
    e.stop = &stop;
    qel_sockaddr_t sa;
    struct in_addr lo;
    lo.s_addr = htonl(INADDR_LOOPBACK);
    qel_sockaddr_fromin(&sa, &lo, port);
    if (qel_socket_create(sockmgr, PF_INET, qel_sockettype_udp, &e.sock) != QEL_R_SUCCESS ||
        qel_socket_bind(e.sock, &sa, QEL_SOCKET_REUSEADDRESS | QEL_SOCKET_REUSEPORT) != QEL_R_SUCCESS ||
        qel_task_create(taskmgr, 0, &e.task) != QEL_R_SUCCESS) {
      std::fprintf(stderr, "udp_echo: cannot set up a socket\n");
      std::exit(1);
    }
    // One send event per worker, reused for every reply and freed at teardown; its handler has
    // nothing to do.
    e.send_event = qel_socket_socketevent(mctx, nullptr, QEL_SOCKEVENT_SENDDONE,
                                          [](qel_task_t *, qel_event_t *) {}, nullptr);
    // Comes last, as echo_recv may run on a worker straight away and uses the stop pointer,
    // socket, task and send event.
    arm(&e);
  }
  double pps = drive(port);
  stop = true;
  // Cancel, let every event run, and only then close the sockets.
  for (auto &e : echoes) {
    // Completes the pending receive as cancelled, so echo_recv runs once more and does not arm
    // another.
    qel_socket_cancel(e.sock, nullptr, QEL_SOCKCANCEL_ALL);
    qel_task_detach(&e.task);
  }
  // Once the task manager is gone no callback can still be using an echo, so the sockets and send
  // events can be released.
  qel_taskmgr_destroy(&taskmgr);
  for (auto &e : echoes) {
    qel_socket_detach(&e.sock);
    qel_event_t *ev = &e.send_event->ev;
    qel_event_free(&ev);
  }
  qel_socketmgr_destroy(&sockmgr);
  qel_mem_destroy(&mctx);
  return pps;
}

}  // namespace

int main() {
  std::printf("%-8s %14s %14s %7s\n", "workers", "library pps", "plain pps", "ratio");
  for (int workers : {1, 2, 4}) {
    double lib = library_server(workers);
    double plain = plain_server(workers);
    std::printf("%-8d %14.0f %14.0f %7.2f\n", workers, lib, plain, plain > 0 ? lib / plain : 0.0);
    std::fflush(stdout);
  }
  return 0;
}

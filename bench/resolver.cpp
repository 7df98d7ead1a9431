// The resolver and its cache: fetches on cache misses against an in-process
// loopback authority (wildcard answers for every name, on 127.0.0.1) compared
// with that authority's own answer rate (a blocking client loop), then cache
// hits (dns_db_findext on the view's cache after the fetches filled it)
// compared with the same finds on a zone database holding the same names, on
// 1 and N threads. Figures only: nothing passes or fails on time.
#include <dns/cache.h>
#include <dns/db.h>
#include <dns/dispatch.h>
#include <dns/fixedname.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/rootns.h>
#include <dns/statscounter.h>
#include <dns/view.h>
#include <dst/dst.h>
#include <qel/mem.h>
#include <qel/socket.h>
#include <qel/stats.h>
#include <qel/task.h>
#include <qel/taskmgr.h>
#include <qel/timer.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Measures a resolver end to end inside one process. main starts the loopback authority on its own
// thread, points the view's root hints and destination port at it, then pushes the names through
// dns_resolver_createfetch. Each fetch carries a heap-allocated onefetch, which fetch_done
// releases before giving its slot back to the shared window, and that lets main start another.
// find_rate then runs on the cache those fetches filled and on a zone database built from the same
// names, so the cache figures depend on the fetches having run first.
constexpr int kNames = 100000;
constexpr int kWindow = 200;  // fetches in flight
constexpr auto kFindTime = std::chrono::milliseconds(1000);

using clk = std::chrono::steady_clock;

std::string name_of(int i) { return "h" + std::to_string(i) + ".bench."; }

// The authority: every A question answered authoritatively with one address,
// every NS question with the name itself as its server (and its address).
// Reads and writes raw wire.
struct authority {
  int fd = -1;
  in_port_t port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
  authority() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
    // Port 0 is still in sin here, so the kernel picks a free port, and getsockname below is how
    // the port to advertise is learned.
    if (::bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) != 0) std::abort();
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &len);
    port = ntohs(sin.sin_port);
    // Asks for 4 MiB of receive buffer, so that a burst from the resolver can queue while the
    // single serving thread is busy.
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    // Started last, because serve() uses fd as soon as it runs.
    thread = std::thread([this] { serve(); });
  }
  ~authority() {
    // The thread must be joined before the close, since it may still be polling fd; the 50 ms poll
    // timeout in serve() bounds how long it takes to notice stop.
    stop = true;
    thread.join();
    ::close(fd);
  }
  // Turns the question in b into its reply in place and returns the reply length, or 0 for a
  // packet to ignore. The ID and question count stay as received, so the asker can match the
  // reply. The shortest question accepted is 17 bytes: 12 of header, 1 for the root name, 4 for
  // type and class.
  static std::size_t answer(unsigned char *b, std::size_t n) {
    if (n < 17) return 0;
    // The question ends at the first zero label past the header; keep it.
    std::size_t q = 12;
    while (q < n && b[q] != 0) q += b[q] + 1;
    // Steps over the zero label and the four bytes of type and class. For x.bench. the zero is at
    // offset 20, so q becomes 25 and the type is read from offsets 21 and 22.
    q += 5;
    if (q > n) return 0;
    unsigned int qtype = b[q - 4] << 8 | b[q - 3];
    b[2] = 0x84;  // QR AA
    b[3] = 0;
    b[6] = 0, b[7] = 1;   // one answer
    b[8] = 0, b[9] = 0;
    b[10] = 0, b[11] = 0;  // no OPT back
    // Records are written straight after the question, over whatever additional data the query
    // carried there.
    std::size_t o = q;
    // 0xc0, 12 is a compression pointer to offset 12, the question name, so these bytes fit any
    // name. The TTL bytes 0x0e, 0x10 make 3600 seconds.
    const unsigned char a[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4, 127, 0, 0, 1};
    const unsigned char ns[] = {0xc0, 12, 0, 2, 0, 1, 0, 0, 0x0e, 0x10, 0, 2, 0xc0, 12};
    if (qtype == 2) {
      // The name is its own server, with its address as glue.
      std::memcpy(b + o, ns, sizeof(ns));
      o += sizeof(ns);
      std::memcpy(b + o, a, sizeof(a));
      o += sizeof(a);
      // The address after the NS record is counted as additional, not as a second answer.
      b[11] = 1;
    } else {
      std::memcpy(b + o, a, sizeof(a));
      o += sizeof(a);
    }
    return o;
  }
  void serve() {
    unsigned char buf[4096];
    while (!stop) {
      struct pollfd p {fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      struct sockaddr_in from {};
      socklen_t len = sizeof(from);
      ssize_t n = ::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&from), &len);
      if (n <= 0) continue;
      std::size_t out = answer(buf, static_cast<std::size_t>(n));
      if (out > 0) (void)::sendto(fd, buf, out, 0, reinterpret_cast<struct sockaddr *>(&from), len);
    }
  }
};

// The authority's own rate: one blocking client, one question at a time.
double direct_rate(in_port_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in to {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // A 25-byte query for x.bench., type A, class IN; the rest of the array is zero and is not sent.
  unsigned char q[64] = {0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'x', 5, 'b', 'e', 'n', 'c', 'h', 0, 0, 1, 0, 1};
  unsigned char r[512];
  auto t0 = clk::now();
  int n = 0;
  while (clk::now() - t0 < std::chrono::milliseconds(1000)) {
    (void)::sendto(fd, q, 25, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to));
    struct pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) == 1 && ::recv(fd, r, sizeof(r), 0) > 0) ++n;
  }
  ::close(fd);
  return n / std::chrono::duration<double>(clk::now() - t0).count();
}

// Shared by main, which raises inflight, and fetch_done, which lowers it; the counters are touched
// under lock while fetches may be running. done counts each completed fetch whatever its result,
// ok only the successful ones.
struct window {
  std::mutex lock;
  std::condition_variable cv;
  int inflight = 0;
  int done = 0;
  int ok = 0;
};

// State of one fetch. It is allocated by main and deleted by fetch_done, or by main itself when
// the fetch could not be created, since no callback comes then.
struct onefetch {
  window *w;
  dns_fetch_t *fetch = nullptr;
  dns_rdataset_t set;
};

// Runs on the task when a fetch completes. The order matters: the node goes back before its
// database reference is dropped, the result is read before the event is freed, and the window
// pointer is copied out before f is deleted.
void fetch_done(qel_task_t *, qel_event_t *event) {
  auto *fev = reinterpret_cast<dns_fetchevent_t *>(event);
  auto *f = static_cast<onefetch *>(event->ev_arg);
  if (fev->node != nullptr) dns_db_detachnode(fev->db, &fev->node);
  if (fev->db != nullptr) dns_db_detach(&fev->db);
  bool ok = fev->result == QEL_R_SUCCESS;
  qel_event_free(&event);
  if (dns_rdataset_isassociated(&f->set)) dns_rdataset_disassociate(&f->set);
  dns_resolver_destroyfetch(&f->fetch);
  window *w = f->w;
  delete f;
  std::lock_guard<std::mutex> g(w->lock);
  --w->inflight;
  ++w->done;
  w->ok += ok ? 1 : 0;
  w->cv.notify_all();
}

// Finds per second over the names, on threads threads.
double find_rate(dns_db_t *db, const std::deque<dns_fixedname_t> &names, unsigned int threads) {
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::thread> ts;
  for (unsigned int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      // Counted locally and added to total once at the end, so that the threads do not contend for
      // one atomic during the run.
      std::uint64_t n = 0;
      // Gives each thread its own starting name (0, 7919, 15838 and so on), so they do not walk
      // the list in step.
      std::size_t i = t * 7919;
      while (!stop) {
        // stop is read once per 256 finds, which keeps that check out of the per-find cost.
        for (int k = 0; k < 256; ++k) {
          const dns_name_t *name = &names[i % names.size()].name;
          ++i;
          dns_rdataset_t set;
          dns_rdataset_init(&set);
          if (dns_db_findext(db, name, nullptr, dns_rdatatype_a, 0, 0, nullptr, nullptr, nullptr, nullptr, &set,
                             nullptr) == QEL_R_SUCCESS)
            ++n;
          // Done whatever the result was, as a find that did not succeed may still have bound the
          // set.
          if (dns_rdataset_isassociated(&set)) dns_rdataset_disassociate(&set);
        }
      }
      total += n;
    });
  auto t0 = clk::now();
  go = true;
  std::this_thread::sleep_for(kFindTime);
  stop = true;
  for (auto &t : ts) t.join();
  // The clock is read after the joins, so finds finished after stop was set are matched by the
  // time they took.
  return total / std::chrono::duration<double>(clk::now() - t0).count();
}

}  // namespace

int main() {
  dns_result_register();
  qel_mem_t *mctx = nullptr;
  if (qel_mem_create(0, 0, &mctx) != QEL_R_SUCCESS || dst_lib_init(mctx, nullptr, 0) != QEL_R_SUCCESS) return 1;
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
  unsigned int ncpu = std::max(1u, std::thread::hardware_concurrency());
  unsigned int nthreads = std::min(ncpu, 4u);
  authority auth;

  qel_taskmgr_t *taskmgr = nullptr;
  qel_timermgr_t *timermgr = nullptr;
  qel_socketmgr_t *socketmgr = nullptr;
  qel_task_t *task = nullptr;
  dns_dispatchmgr_t *dmgr = nullptr;
  dns_dispatch_t *disp = nullptr;
  dns_view_t *view = nullptr;
  dns_cache_t *cache = nullptr;
  dns_db_t *hints = nullptr;
  std::string hintfile = "/tmp/bench_resolver_hints." + std::to_string(getpid());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before dns_rootns_create reads it. The process id in the name keeps parallel runs apart.
  std::ofstream(hintfile) << ". 3600000 NS a.root.bench.\na.root.bench. 3600000 A 127.0.0.1\n";
  qel_sockaddr_t any;
  qel_sockaddr_any(&any);
  if (qel_taskmgr_create(mctx, nthreads, 0, &taskmgr) != QEL_R_SUCCESS ||
      qel_timermgr_create(mctx, &timermgr) != QEL_R_SUCCESS || qel_socketmgr_create(mctx, &socketmgr) != QEL_R_SUCCESS ||
      qel_task_create(taskmgr, 0, &task) != QEL_R_SUCCESS || dns_dispatchmgr_create(mctx, nullptr, &dmgr) != QEL_R_SUCCESS ||
      dns_dispatch_getudp(dmgr, socketmgr, taskmgr, &any, 4096, 4096, 32768, 16411, 16433,
                          DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_IPV4 | DNS_DISPATCHATTR_RANDOMPORT, 30,
                          &disp) != QEL_R_SUCCESS ||
      dns_view_create(mctx, 1, "bench", &view) != QEL_R_SUCCESS ||
      dns_cache_create3(mctx, mctx, taskmgr, timermgr, 1, "bench", "rbt", 0, nullptr, &cache) != QEL_R_SUCCESS ||
      dns_rootns_create(mctx, 1, hintfile.c_str(), &hints) != QEL_R_SUCCESS)
    return 1;
  std::remove(hintfile.c_str());
  dns_view_setcache(view, cache);
  dns_view_sethints(view, hints);
  // The hints give only an address, so this port is what steers the queries to the authority.
  dns_view_setdstport(view, auth.port);
  // A day, well above the authority's TTL of 3600, so this limit does not shorten the cached
  // records.
  view->max_cache_ttl = 86400;
  view->max_ncache_ttl = 3600;
  if (qel_stats_create(mctx, &view->resolver_stats, dns_resstatscounter_max) != QEL_R_SUCCESS ||
      dns_view_createresolver(view, taskmgr, 31, 1, socketmgr, timermgr, 0, dmgr, disp, nullptr) != QEL_R_SUCCESS)
    return 1;

  // Sized once and filled in place, because the fetches and finds below use the names by address.
  std::deque<dns_fixedname_t> names(kNames);
  for (int i = 0; i < kNames; ++i) {
    dns_name_t *n = dns_fixedname_initname(&names[i]);
    if (dns_name_fromstring(n, name_of(i).c_str(), 0, nullptr) != QEL_R_SUCCESS) return 1;
  }

  // Cache misses: every name fetched once, kWindow at a time.
  window w;
  auto t0 = clk::now();
  for (int i = 0; i < kNames; ++i) {
    std::unique_lock<std::mutex> g(w.lock);
    w.cv.wait(g, [&] { return w.inflight < kWindow; });
    // The slot is taken before the fetch is created, since fetch_done may run on a worker at once,
    // and the lock is released first because fetch_done needs it.
    ++w.inflight;
    g.unlock();
    auto *f = new onefetch{&w};
    dns_rdataset_init(&f->set);
    if (dns_resolver_createfetch(view->resolver, &names[i].name, dns_rdatatype_a, nullptr, nullptr, nullptr, 0, task,
                                 fetch_done, f, &f->set, nullptr, &f->fetch) != QEL_R_SUCCESS) {
      // No callback will follow, so the slot is given back here. Nobody needs notifying: main is
      // the only waiter.
      delete f;
      std::lock_guard<std::mutex> g2(w.lock);
      --w.inflight;
    }
  }
  {
    std::unique_lock<std::mutex> g(w.lock);
    w.cv.wait_for(g, std::chrono::seconds(120), [&] { return w.inflight == 0; });
  }
  double fetchrate = w.done / std::chrono::duration<double>(clk::now() - t0).count();
  double directrate = direct_rate(auth.port);
  std::printf("fetches (cache misses): %.0f/s, %d of %d answered; the authority alone: %.0f/s; ratio %.2f\n",
              fetchrate, w.ok, kNames, directrate, directrate > 0 ? fetchrate / directrate : 0.0);

  // The same names in a zone database.
  dns_db_t *zone = nullptr;
  dns_fixedname_t forigin;
  dns_name_t *origin = dns_fixedname_initname(&forigin);
  if (dns_name_fromstring(origin, "bench.", 0, nullptr) != QEL_R_SUCCESS ||
      dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, 1, 0, nullptr, &zone) != QEL_R_SUCCESS)
    return 1;
  // All the names go into one new version, which closeversion commits at the end; the finds pass
  // no version and so need that commit.
  dns_dbversion_t *ver = nullptr;
  if (dns_db_newversion(zone, &ver) != QEL_R_SUCCESS) return 1;
  for (int i = 0; i < kNames; ++i) {
    unsigned char addr[4] = {127, 0, 0, 1};
    dns_rdata_t rd = DNS_RDATA_INIT;
    qel_region_t r{addr, 4};
    dns_rdata_fromregion(&rd, 1, dns_rdatatype_a, &r);
    dns_rdatalist_t rdl;
    dns_rdatalist_init(&rdl);
    rdl.rdclass = 1;
    rdl.type = dns_rdatatype_a;
    rdl.ttl = 3600;
    // The set made below refers to rdl, which links rd, which points into addr, so all of these
    // locals must outlive the set's use in this pass.
    dns_rdatalist_append(&rdl, &rd);
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    if (dns_rdatalist_tordataset(&rdl, &set) != QEL_R_SUCCESS) return 1;
    dns_dbnode_t *node = nullptr;
    if (dns_db_findnode(zone, &names[i].name, true, &node) != QEL_R_SUCCESS) return 1;
    (void)dns_db_addrdataset(zone, node, ver, 0, &set, 0, nullptr);
    dns_db_detachnode(zone, &node);
    dns_rdataset_disassociate(&set);
  }
  dns_db_closeversion(zone, &ver, true);

  dns_db_t *cdb = nullptr;
  dns_cache_attachdb(cache, &cdb);
  for (unsigned int t : {1u, ncpu}) {
    double hits = find_rate(cdb, names, t);
    double zonefinds = find_rate(zone, names, t);
    std::printf("%u thread%s: cache hits %.0f/s, zone finds %.0f/s, ratio %.2f\n", t, t == 1 ? "" : "s", hits,
                zonefinds, zonefinds > 0 ? hits / zonefinds : 0.0);
  }
  // These are main's own references to the two databases, dropped before the cache and the memory
  // context go away.
  dns_db_detach(&cdb);
  dns_db_detach(&zone);

  dns_db_detach(&hints);
  dns_view_detach(&view);
  dns_cache_detach(&cache);
  dns_dispatch_detach(&disp);
  qel_task_detach(&task);
  qel_taskmgr_destroy(&taskmgr);
  dns_dispatchmgr_destroy(&dmgr);
  qel_timermgr_destroy(&timermgr);
  qel_socketmgr_destroy(&socketmgr);
  dst_lib_destroy();
  // Last, because everything above was allocated from this context.
  qel_mem_destroy(&mctx);
  return 0;
}

// The response-rate limiter's cost per response: nanoseconds per dns_rrl
// call, from one thread and from one thread per CPU, over 1,000,000 distinct
// accounts (a table at its largest, entries reused) and over one hot account.
#include <benchmark/benchmark.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/rrl.h>
#include <dns/view.h>
#include <qel/mem.h>
#include <qel/sockaddr.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

// Measures dns_rrl against a single limiter shared by every benchmark thread, so lock contention
// is part of the multi-threaded figures. The constructor builds a view, attaches a limiter to it
// and parses the one query name; run then reaches the limiter only through the view. The two
// benchmarks differ in the client addresses run generates.
struct limiter {
  qel_mem_t *mctx = nullptr;
  dns_view_t *view = nullptr;
  dns_fixedname_t fixed;
  dns_name_t *name = nullptr;
  limiter() {
    dns_result_register();
    if (qel_mem_create(0, 0, &mctx) != QEL_R_SUCCESS) std::abort();
    if (dns_view_create(mctx, dns_rdataclass_in, "bench", &view) != QEL_R_SUCCESS) std::abort();
    dns_rrl_t *rrl = nullptr;
    if (dns_rrl_init(&rrl, view, 500) != QEL_R_SUCCESS) std::abort();
    for (dns_rrl_rate_t *r : {&rrl->responses_per_second, &rrl->referrals_per_second, &rrl->nodata_per_second,
                              &rrl->nxdomains_per_second, &rrl->errors_per_second})
      r->rate = r->scaled = 1000;
    // Fewer than the 1,000,000 accounts of the distinct run, so that run has to reuse entries.
    rrl->max_entries = 250000;
    name = dns_fixedname_initname(&fixed);
    if (dns_name_fromstring(name, "www.example.", 0, nullptr) != QEL_R_SUCCESS) std::abort();
  }
};

limiter &shared() {
  // Initialised once even when several threads arrive together.
  static limiter l;
  return l;
}

void run(benchmark::State &state, bool hot) {
  limiter &l = shared();
  // Starts threads at different accounts: thread 1 begins at 16777216, which is account 777216
  // modulo 1,000,000.
  unsigned int i = (unsigned int)state.thread_index() << 24;
  char text[DNS_RRL_LOG_BUF_LEN];
  qel_stdtime_t now = 1000;
  for (auto _ : state) {
    // Distinct accounts: one network per response, over 1,000,000 of them.
    std::uint32_t a = hot ? 0x7F000002u : 0x0A000000u + ((i++ % 1000000u) << 8);
    qel_sockaddr_t peer{};
    struct in_addr in;
    in.s_addr = htonl(a);
    qel_sockaddr_fromin(&peer, &in, 53000);
    benchmark::DoNotOptimize(dns_rrl(l.view, &peer, false, dns_rdataclass_in, dns_rdatatype_a, l.name,
                                     QEL_R_SUCCESS, now, false, text, sizeof(text)));
    if ((i & 0xFFFF) == 0) now++;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_rrl_distinct(benchmark::State &state) { run(state, false); }
void BM_rrl_hot(benchmark::State &state) { run(state, true); }

}  // namespace

BENCHMARK(BM_rrl_distinct)->Threads(1)->ThreadPerCpu()->UseRealTime();
BENCHMARK(BM_rrl_hot)->Threads(1)->ThreadPerCpu()->UseRealTime();
BENCHMARK_MAIN();

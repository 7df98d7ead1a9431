// The master-file loader's text parsing alone, against its tokenizer alone,
// in one run: the file of bench/zoneload (TARN_BENCH_MASTERFILE, origin
// TARN_BENCH_ORIGIN) read on the calling thread with the checks of a zone
// load (names, wildcards), its sets taken and dropped, so that what is timed
// is the parse of each record (names, types, TTLs, data to wire form) and
// not the database.
//
//   TARN_BENCH_MASTERFILE=zone.db TARN_BENCH_ORIGIN=bench.test. bench_zoneparse
//
// Printed: seconds, nanoseconds per record and, for the parse, its time over
// the tokenizer's.
#include <benchmark/benchmark.h>

#include <dns/callbacks.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <qel/mem.h>

#include "../lib/qeldns/src/rdata/textlex.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

// Text loads of at least this many bytes parse on a thread of their own (master.cpp).
extern std::size_t dns__master_stagedmin;

namespace {

struct zone {
  std::string path, origin;
};

// The zone given, or none (bench/zoneload gives it its zone).
bool given(zone *z) {
  const char *path = std::getenv("TARN_BENCH_MASTERFILE");
  const char *origin = std::getenv("TARN_BENCH_ORIGIN");
  if (path == nullptr) return false;
  *z = {path, origin != nullptr ? origin : "bench.test."};
  return true;
}

std::string slurp(const std::string &path) {
  std::string text;
  if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// The file read and cut into tokens, as bench_zoneload's BM_zonelex does.
double lex_seconds(const std::string &path) {
  auto t0 = std::chrono::steady_clock::now();
  const std::string text = slurp(path);
  dns_rd::lexer lex(text.data(), (unsigned int)text.size());
  dns_rd::token t;
  std::size_t tokens = 0;
  while (lex.next(&t) == QEL_R_SUCCESS && t.type != dns_rd::tok::eof) tokens++;
  benchmark::DoNotOptimize(tokens);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

qel_result_t take(void *arg, const dns_name_t *, dns_rdataset_t *set) {
  *static_cast<std::size_t *>(arg) += dns_rdataset_count(set);
  return QEL_R_SUCCESS;
}

void quiet(dns_rdatacallbacks_t *, const char *, ...) {}

void BM_zoneparse(benchmark::State &state) {
  zone z;
  if (!given(&z)) {
    state.SkipWithError("no zone: set TARN_BENCH_MASTERFILE (bench/zoneload runs this with its zone)");
    for (auto _ : state) {
    }
    return;
  }
  qel_mem_t *mctx = nullptr;
  if (qel_mem_create(0, 0, &mctx) != QEL_R_SUCCESS) std::abort();
  dns_fixedname_t fn;
  dns_name_t *origin = dns_fixedname_initname(&fn);
  if (dns_name_fromstring(origin, z.origin.c_str(), 0, nullptr) != QEL_R_SUCCESS) std::abort();
  dns__master_stagedmin = ~std::size_t{0};  // all on this thread
  for (auto _ : state) {
    const double lex = lex_seconds(z.path);
    std::size_t records = 0;
    dns_rdatacallbacks_t cb;
    dns_rdatacallbacks_init(&cb);
    cb.add = take;
    cb.add_private = &records;
    cb.error = quiet;
    cb.warn = quiet;
    auto t0 = std::chrono::steady_clock::now();
    qel_result_t r = dns_master_loadfile(z.path.c_str(), origin, origin, 1,
                                         DNS_MASTER_CHECKNAMES | DNS_MASTER_CHECKWILDCARD, &cb, mctx);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r != QEL_R_SUCCESS) {
      state.SkipWithError(dns_result_totext(r));
      break;
    }
    state.counters["records"] = (double)records;
    state.counters["parse_s"] = secs;
    state.counters["lex_s"] = lex;
    state.counters["ns/record"] = secs * 1e9 / (double)records;
    state.counters["parse/lex"] = secs / lex;
  }
  qel_mem_destroy(&mctx);
}

}  // namespace

BENCHMARK(BM_zoneparse)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();

// Zone loading: a 1,000,000-record zone loaded into a zone database. The zone
// of bench_masterfile when TARN_BENCH_MASTERFILE names it (run that with
// TARN_BENCH_KEEP=1; TARN_BENCH_ORIGIN gives its origin), otherwise one
// generated in the temporary directory. Prints records per second, seconds,
// peak resident memory and bytes per record.
//
// BM_zonelex is the floor of any text load: the same file read and cut into
// tokens by the master-file loader's own tokenizer, nothing parsed or stored
// (bench/zoneload prints the loads as ratios of it).
#include <benchmark/benchmark.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/result.h>

#include "../lib/qeldns/src/rdata/textlex.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/resource.h>

namespace {

constexpr int kRecords = 1000000;

std::string zonefile(std::string *origin) {
  const char *given = std::getenv("TARN_BENCH_MASTERFILE");
  const char *givenorigin = std::getenv("TARN_BENCH_ORIGIN");
  if (given != nullptr) {
    *origin = givenorigin != nullptr ? givenorigin : "bench.example.";  // bench_masterfile's origin
    return given;
  }
  *origin = "bench.test.";
  std::string path = "/tmp/tarn-zoneload.db";
  if (std::ifstream(path).good()) return path;
  std::ofstream out(path);
  out << "$TTL 3600\n@ IN SOA ns hostmaster 1 3600 600 86400 300\n  IN NS ns\nns IN A 192.0.2.1\n";
  for (int i = 3; i < kRecords; ++i) {
    switch (i % 4) {
      case 0: out << "h" << i << " IN A 10." << (i >> 16 & 255) << "." << (i >> 8 & 255) << "." << (i & 255) << "\n"; break;
      case 1: out << "h" << i - 1 << " IN AAAA 2001:db8::" << std::hex << (i >> 16) << ":" << (i & 0xffff) << std::dec << "\n"; break;
      case 2: out << "m" << i << " IN MX 10 h" << i - 2 << "\n"; break;
      default: out << "t" << i << " IN TXT \"record " << i << "\"\n"; break;
    }
  }
  return path;
}

void BM_zoneload(benchmark::State &state) {
  std::string origintext;
  std::string path = zonefile(&origintext);
  for (auto _ : state) {
    qel_mem_t *mctx = nullptr;
    if (qel_mem_create(0, 0, &mctx) != QEL_R_SUCCESS) std::abort();
    dns_fixedname_t fn;
    dns_name_t *origin = dns_fixedname_initname(&fn);
    (void)dns_name_fromstring(origin, origintext.c_str(), 0, nullptr);
    dns_db_t *db = nullptr;
    if (dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, 1, 0, nullptr, &db) != QEL_R_SUCCESS) std::abort();
    auto t0 = std::chrono::steady_clock::now();
    qel_result_t r = dns_db_load(db, path.c_str());
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r != QEL_R_SUCCESS && r != DNS_R_SEENINCLUDE) {
      state.SkipWithError(qel_result_totext(r));
      break;
    }
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    state.counters["records/s"] = kRecords / secs;
    state.counters["seconds"] = secs;
    state.counters["peak_rss_MB"] = ru.ru_maxrss / 1024.0;
    state.counters["bytes/record"] = (double)ru.ru_maxrss * 1024.0 / kRecords;
    dns_db_detach(&db);
    qel_mem_destroy(&mctx);
  }
}

void BM_zonelex(benchmark::State &state) {
  std::string origintext;
  std::string path = zonefile(&origintext);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string text;
    if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
      char buf[65536];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
      std::fclose(f);
    }
    dns_rd::lexer lex(text.data(), (unsigned int)text.size());
    dns_rd::token t;
    std::size_t tokens = 0;
    while (lex.next(&t) == QEL_R_SUCCESS && t.type != dns_rd::tok::eof) tokens++;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["seconds"] = secs;
    state.counters["tokens"] = (double)tokens;
    state.counters["MB/s"] = (double)text.size() / secs / 1e6;
  }
}

}  // namespace

BENCHMARK(BM_zonelex)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_zoneload)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();

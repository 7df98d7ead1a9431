// bench_masterfile: a seeded zone of 1,000,000 records (A, AAAA, MX, TXT,
// CNAME, SRV, delegations with glue, DNSKEY and RRSIG) loaded through the
// master-file loader into a counting sink. Prints the file's path (so another
// parser can read the same file), records per second, seconds and peak
// resident memory. TARN_BENCH_RECORDS overrides the size.
#include <dns/callbacks.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <qel/mem.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

struct counter {
  unsigned long sets = 0, records = 0;
};

// Called by the loader with a set of records at a time. It adds up the sizes, keeps nothing, and
// returns success so that loading goes on.
qel_result_t count(void *arg, const dns_name_t *, dns_rdataset_t *set) {
  auto *c = static_cast<counter *>(arg);
  c->sets++;
  c->records += dns_rdataset_count(set);
  return QEL_R_SUCCESS;
}

// Returns the path, or an empty string if the file cannot be opened, which main tests for. The
// fixed seed makes the same n give the same file.
std::string generate(unsigned long n, const std::string &path) {
  std::mt19937 rng(20261221);
  std::FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return {};
  std::fprintf(f, "$ORIGIN bench.example.\n$TTL 3600\n"
                  "@ SOA ns1 hostmaster 2026122101 3600 900 604800 300\n"
                  "@ NS ns1\n@ NS ns2\nns1 A 192.0.2.1\nns2 A 192.0.2.2\n");
  const char *key = "AwEAAbp3YRBk6Z8fZ5wTyUqsJ6V1Yy9bYE/1OK5ezhh3Kx4LFyJ7DTJ0F2W1uGPHFBIyqQ==";
  // The SOA, two NS and two A records just written. The loop counts records and not steps, and a
  // delegation adds two, so the total can end at n + 1. An n below 5 still gives these five.
  unsigned long written = 5;
  for (unsigned long i = 0; written < n; i++) {
    // The limits below are cumulative, so the gap between neighbours is a type's share in percent:
    // 35 for A, 15 for AAAA (35 to 49), 8 for MX, and so on down to 6 for RRSIG.
    unsigned int kind = rng() % 100;
    unsigned int a = rng();
    if (kind < 35) {
      // The low 24 bits of the draw fill three octets: 0x01020304 gives 10.2.3.4.
      std::fprintf(f, "h%lu A 10.%u.%u.%u\n", i, (a >> 16) & 255, (a >> 8) & 255, a & 255);
      written++;
    } else if (kind < 50) {
      std::fprintf(f, "h%lu AAAA 2001:db8:%x::%x\n", i, a & 0xffff, a >> 16);
      written++;
    } else if (kind < 58) {
      std::fprintf(f, "m%lu MX %u mail%u\n", i, a % 50, a % 100);
      written++;
    } else if (kind < 68) {
      std::fprintf(f, "t%lu TXT \"v=spf1 ip4:10.%u.0.0/16 -all\" \"token-%08x\"\n", i, a & 255, a);
      written++;
    } else if (kind < 76) {
      // The step number in the owner is used once, so a CNAME never shares its name with other
      // data.
      std::fprintf(f, "c%lu 300 IN CNAME h%u\n", i, a % 1000);
      written++;
    } else if (kind < 82) {
      std::fprintf(f, "_sip._udp.s%lu SRV 10 %u 5060 h%u\n", i, a % 100, a % 1000);
      written++;
    } else if (kind < 92) {
      std::fprintf(f, "d%lu NS ns.d%lu\nns.d%lu A 198.51.100.%u\n", i, i, i, a & 255);
      written += 2;
    } else if (kind < 94) {
      std::fprintf(f, "k%lu DNSKEY 256 3 8 %s\n", i, key);
      written++;
    } else {
      std::fprintf(f,
                   "h%lu RRSIG A 8 3 3600 20270101000000 20261201000000 %u bench.example. "
                   "oJMRESz5E4gYzS/q6XDrvU1qMPYIjCWzJaOau8XNEZeqCYKD5ar0IRd8KqXXFJkqmVfRvMGPmM1x8fGAa2XhSA==\n",
                   i, a & 0xffff);
      written++;
    }
  }
  std::fclose(f);
  return path;
}

}  // namespace

int main() {
  dns_result_register();
  unsigned long n = 1000000;
  // Text that does not start with a number yields 0, and the file then holds just the opening
  // records.
  if (const char *e = std::getenv("TARN_BENCH_RECORDS")) n = std::strtoul(e, nullptr, 10);
  // The process id keeps runs at the same time from writing to one file.
  std::string path = "/tmp/bench_masterfile." + std::to_string(getpid()) + ".db";
  if (generate(n, path).empty()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  std::printf("zone file: %s (%lu records)\n", path.c_str(), n);
  qel_mem_t *mctx = nullptr;
  if (qel_mem_create(0, 0, &mctx) != QEL_R_SUCCESS) return 1;
  dns_fixedname_t fn;
  dns_name_t *origin = dns_fixedname_initname(&fn);
  (void)dns_name_fromstring(origin, "bench.example.", 0, nullptr);
  counter c;
  dns_rdatacallbacks_t cb;
  // Fills in the default callbacks, so it has to come before the two assignments that install the
  // counting sink.
  dns_rdatacallbacks_init_stdio(&cb);
  cb.add = count;
  cb.add_private = &c;
  auto t0 = std::chrono::steady_clock::now();
  qel_result_t r = dns_master_loadfile(path.c_str(), origin, origin, 1, 0, &cb, mctx);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  struct rusage ru;
  // The peak covers the process from its start, including the writing of the zone file. Linux
  // reports it in KiB.
  getrusage(RUSAGE_SELF, &ru);
  std::printf("load: %s\n", dns_result_totext(r));
  std::printf("records: %lu in %lu sets\n", c.records, c.sets);
  std::printf("seconds: %.3f\n", secs);
  std::printf("records per second: %.0f\n", secs > 0 ? (double)c.records / secs : 0.0);
  std::printf("peak resident memory: %ld KiB\n", ru.ru_maxrss);
  qel_mem_destroy(&mctx);
  // Setting the variable to any value, even an empty one, keeps the file for another parser.
  if (std::getenv("TARN_BENCH_KEEP") == nullptr) std::remove(path.c_str());
  return r == QEL_R_SUCCESS ? 0 : 1;
}

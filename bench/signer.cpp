// The zone signer: a generated 100,000-name zone signed by sealzone with an
// ECDSAP256SHA256 KSK and ZSK, with NSEC and with NSEC3, on one worker task
// and on one per core. Each run is the whole program (load, chain, signing,
// output); "verified" runs include the final check of the signed zone, the
// others skip it (-P) to show the signing itself. Prints names per second
// and total seconds per run. The programs are taken from the build's bin
// directory next to this benchmark's own.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kNames = 100000;

std::string bindir() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "bin";
  self[n] = '\0';
  std::string path(self);
  path = path.substr(0, path.rfind('/'));  // .../bench
  return path.substr(0, path.rfind('/')) + "/bin";
}

// Runs a program with its output thrown away; its exit status.
int run(const std::vector<std::string> &argv, const std::string &dir, std::string *out = nullptr) {
  int pipefd[2] = {-1, -1};
  if (out != nullptr && pipe(pipefd) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    FILE *null = std::fopen("/dev/null", "w");
    if (null != nullptr) {
      dup2(fileno(null), 2);
      if (out == nullptr) dup2(fileno(null), 1);
    }
    if (out != nullptr) {
      dup2(pipefd[1], 1);
      close(pipefd[0]);
    }
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  if (out != nullptr) {
    close(pipefd[1]);
    char buf[256];
    ssize_t r;
    while ((r = read(pipefd[0], buf, sizeof(buf))) > 0) out->append(buf, (std::size_t)r);
    close(pipefd[0]);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct fixture {
  std::string dir;
  bool ok = false;

  fixture() {
    char templ[] = "/tmp/tarn-signer-XXXXXX";
    if (mkdtemp(templ) == nullptr) return;
    dir = templ;
    std::string keysmith = bindir() + "/keysmith";
    std::string ksk, zsk;
    if (run({keysmith, "-a", "ECDSAP256SHA256", "-f", "KSK", "bench.test"}, dir, &ksk) != 0) return;
    if (run({keysmith, "-a", "ECDSAP256SHA256", "bench.test"}, dir, &zsk) != 0) return;
    while (!ksk.empty() && ksk.back() == '\n') ksk.pop_back();
    while (!zsk.empty() && zsk.back() == '\n') zsk.pop_back();
    std::ofstream z(dir + "/bench.db");
    z << "$TTL 3600\n@ IN SOA ns hostmaster 1 3600 600 86400 300\n  IN NS ns\nns IN A 192.0.2.1\n";
    z << "$INCLUDE " << ksk << ".key\n$INCLUDE " << zsk << ".key\n";
    // Hosts, some with two sets, every 50th a delegation with glue and every
    // 100th a secure one.
    for (int i = 1; i < kNames; ++i) {
      if (i % 100 == 0) {
        z << "d" << i << " NS ns.d" << i << "\nns.d" << i << " A 10.1." << (i >> 8 & 255) << "." << (i & 255) << "\n";
        z << "d" << i << " DS " << i % 65536 << " 13 2 49FD46E6C4B45C55D4AC69CBD3CD34AC1AFE51DE8F2FC18D5B1B2D7A6C5B5B4A\n";
      } else if (i % 50 == 0) {
        z << "d" << i << " NS ns.d" << i << "\nns.d" << i << " A 10.1." << (i >> 8 & 255) << "." << (i & 255) << "\n";
      } else {
        z << "h" << i << " A 10." << (i >> 16 & 255) << "." << (i >> 8 & 255) << "." << (i & 255) << "\n";
        if (i % 3 == 0) z << "h" << i << " TXT \"host " << i << "\"\n";
      }
    }
    ok = z.good();
  }
  ~fixture() {
    if (!dir.empty() && std::getenv("TARN_BENCH_KEEP") == nullptr) {
      std::string cmd = "rm -rf '" + dir + "'";
      (void)std::system(cmd.c_str());
    }
  }
};

fixture &zone() {
  static fixture f;
  return f;
}

unsigned int cores() {
  unsigned int n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// args: 0 NSEC / 1 NSEC3; task count (0: one per core); 1 to verify.
void BM_Sign(benchmark::State &state) {
  fixture &f = zone();
  if (!f.ok) {
    state.SkipWithError("could not make the zone or its keys");
    return;
  }
  bool nsec3 = state.range(0) == 1;
  unsigned int ntasks = state.range(1) == 0 ? cores() : (unsigned int)state.range(1);
  bool verify = state.range(2) == 1;
  std::vector<std::string> argv = {bindir() + "/sealzone", "-o", "bench.test", "-n", std::to_string(ntasks),
                                   "-f", "bench.signed"};
  if (nsec3) {
    argv.insert(argv.end(), {"-3", "AABBCCDD", "-H", "5"});
  }
  if (!verify) argv.push_back("-P");
  argv.push_back("bench.db");
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int status = run(argv, f.dir);
    auto end = std::chrono::steady_clock::now();
    if (status != 0) {
      state.SkipWithError("sealzone failed");
      return;
    }
    seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
  }
  state.counters["names/s"] = kNames / seconds;
  state.counters["seconds"] = seconds;
  std::printf("sealzone %s -n %u%s: %d names in %.3f s, %.0f names/s\n", nsec3 ? "NSEC3" : "NSEC", ntasks,
              verify ? " (verified)" : "", kNames, seconds, kNames / seconds);
  std::fflush(stdout);
}

BENCHMARK(BM_Sign)
    ->ArgNames({"nsec3", "tasks", "verify"})
    ->Args({0, 1, 0})
    ->Args({0, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 0, 0})
    ->Args({0, 0, 1})
    ->Args({1, 0, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

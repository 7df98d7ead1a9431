// Fuzz target: the journal reader on arbitrary file contents (open, IXFR
// iteration over every stored range, print). Every input must give success
// or an error result, never a crash or a read past the data.
#include <dns/journal.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <qel/mem.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static std::string path = [] {
    char buf[] = "/tmp/fuzzjnlXXXXXX";
    int fd = mkstemp(buf);
    if (fd >= 0) close(fd);
    return std::string(buf);
  }();
  static qel_mem_t *mctx = [] {
    qel_mem_t *m = nullptr;
    if (qel_mem_create(0, 0, &m) != 0) std::abort();
    return m;
  }();
  static std::FILE *sink = std::fopen("/dev/null", "w");
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  dns_journal_t *j = nullptr;
  if (dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_READ, &j) == 0) {
    std::uint32_t first = dns_journal_first_serial(j), last = dns_journal_last_serial(j);
    if (dns_journal_iter_init(j, first, last) == 0) {
      for (qel_result_t r = dns_journal_first_rr(j); r == 0; r = dns_journal_next_rr(j)) {
        dns_name_t *name = nullptr;
        std::uint32_t ttl = 0;
        dns_rdata_t *rdata = nullptr;
        dns_journal_current_rr(j, &name, &ttl, &rdata);
      }
    }
    dns_journal_destroy(&j);
  }
  (void)dns_journal_print(mctx, path.c_str(), sink);
  return 0;
}

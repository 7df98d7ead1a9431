// Fuzz target: the journal reader on arbitrary file contents. Every input
// must give success or an error result, never a crash or a read past the data.
#include "../src/db/jfile.h"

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
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  qeldb::jfile j;
  if (j.open(path.c_str(), 0) == 0) {
    std::vector<qeldb::jrecord> recs;
    for (const auto &t : j.index) (void)j.read(t, recs);
  }
  return 0;
}

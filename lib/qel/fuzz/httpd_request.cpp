// Fuzz the HTTP server's request parser and its date parser: any bytes give
// a status or "incomplete", never a crash or a read past the input.
#include <qel/httpd.h>
#include <qel/result.h>
#include <qel/time.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../src/httpd_p.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // An exact-size copy, so that a read past the end is caught.
  std::vector<unsigned char> buf(data, data + size);
  unsigned int status = 0;
  std::size_t consumed = 0;
  if (qel__httpd_parsehead(buf.data(), buf.size(), &status, &consumed)) {
    if (consumed > size) std::abort();
    if (status != 0 && (status < 400 || status > 599)) std::abort();
  }
  std::string text(reinterpret_cast<const char *>(data), size);
  qel_time_t t;
  (void)qel_httpd_parsedate(text.c_str(), &t);
  return 0;
}

// Fuzz target: the check that a reply answers the request sent (header,
// question names with compression, types and classes), for a query and an
// update, the input as the reply.
#include "../src/request_p.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const unsigned char query[] = {0x12, 0x34, 0x00, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w', 'w', 'w', 7, 'e',
                                        'x',  'a',  'm',  'p',  'l', 'e', 0, 0, 1, 0, 1};
  static const unsigned char update[] = {0x12, 0x34, 0x28, 0x00, 0, 1, 0, 0, 0, 1, 0, 0, 7, 'e', 'x', 'a', 'm',
                                         'p', 'l', 'e', 0, 0, 6, 0, 1, 0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
  if (size > 65535) return 0;
  (void)dns__request_answers(query, sizeof(query), data, (unsigned int)size);
  (void)dns__request_answers(update, sizeof(update), data, (unsigned int)size);
  return 0;
}

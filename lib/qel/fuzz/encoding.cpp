// Fuzz the text decoders: the first byte picks base64, base32, base32hex
// (padded or not) or hex. Whatever decodes must encode and decode again to
// the same bytes; any bytes must survive an encode/decode round trip.
#include <qel/base32.h>
#include <qel/base64.h>
#include <qel/hex.h>
#include <qel/result.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using decoder = qel_result_t (*)(const char *, qel_buffer_t *);
using encoder = qel_result_t (*)(const qel_region_t *, int, const char *, qel_buffer_t *);

struct codec {
  decoder dec;
  encoder enc;
};

const codec codecs[] = {
    {qel_base64_decodestring, qel_base64_totext},
    {qel_base32_decodestring, qel_base32_totext},
    {qel_base32hex_decodestring, qel_base32hex_totext},
    {qel_base32hexnp_decodestring, qel_base32hexnp_totext},
    {qel_hex_decodestring, qel_hex_totext},
};

void check_roundtrip(const codec &c, const unsigned char *data, unsigned int n, int wordlength) {
  std::vector<char> text(n * 4 + 64);
  qel_buffer_t tb;
  qel_buffer_init(&tb, text.data(), (unsigned int)text.size() - 1);
  qel_region_t r{const_cast<unsigned char *>(data), n};
  if (c.enc(&r, wordlength, " ", &tb) != QEL_R_SUCCESS) __builtin_trap();
  text[qel_buffer_usedlength(&tb)] = '\0';
  std::vector<unsigned char> back(n + 1);
  qel_buffer_t bb;
  qel_buffer_init(&bb, back.data(), (unsigned int)back.size());
  if (c.dec(text.data(), &bb) != QEL_R_SUCCESS) __builtin_trap();
  if (qel_buffer_usedlength(&bb) != n || (n > 0 && std::memcmp(back.data(), data, n) != 0)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1 || size > 4096) return 0;
  const codec &c = codecs[data[0] % (sizeof(codecs) / sizeof(codecs[0]))];
  int wordlength = (data[0] >> 4) % 5 - 1;
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  text = text.c_str();  // up to the first NUL, as a C string caller would pass

  std::vector<unsigned char> out(text.size() + 1);
  qel_buffer_t b;
  qel_buffer_init(&b, out.data(), (unsigned int)(data[0] & 1 ? out.size() : out.size() / 2));
  qel_result_t r = c.dec(text.c_str(), &b);
  if (r == QEL_R_SUCCESS) check_roundtrip(c, out.data(), qel_buffer_usedlength(&b), wordlength);
  else if (qel_buffer_usedlength(&b) != 0) __builtin_trap();  // a failure leaves nothing behind
  check_roundtrip(c, data + 1, (unsigned int)(size - 1), wordlength);
  return 0;
}

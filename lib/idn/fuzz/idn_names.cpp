// Fuzz target: the name conversions on arbitrary text, as names from replies
// (decode) and as names a user typed (encode), in a UTF-8 locale. Every input
// must give a result, never a crash; a decoded name never gains a separator.
#include <idn/api.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static bool ready = [] {
    if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) (void)std::setlocale(LC_ALL, "C");
    return idn_nameinit(1) == idn_success;
  }();
  if (!ready) return 0;
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, text.find('\0'));
  char out[256];
  for (std::size_t tolen : {sizeof(out), std::size_t{16}}) {
    if (idn_decodename(IDN_DECODE_APP, text.c_str(), out, tolen) == idn_success) {
      // Only valid A-labels change, and a U-label holds no dot or control byte.
      std::size_t dots_in = 0, dots_out = 0;
      for (char c : text) dots_in += c == '.';
      for (const char *p = out; *p != '\0'; p++) {
        dots_out += *p == '.';
        if (static_cast<unsigned char>(*p) < 0x20 && std::strchr(text.c_str(), *p) == nullptr) std::abort();
      }
      if (dots_in != dots_out) std::abort();
    }
    (void)idn_encodename(IDN_LOCALCONV | IDN_DELIMMAP, text.c_str(), out, tolen);
    (void)idn_encodename(IDN_ENCODE_APP | IDN_ASCCHECK, text.c_str(), out, tolen);
  }
  return 0;
}

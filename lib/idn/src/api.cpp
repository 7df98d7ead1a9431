// The name conversions of <idn/api.h> over libidn2 (IDNA2008 with the
// usual mapping) and iconv (the locale's character set).
#include "idn/api.h"

#include <iconv.h>
#include <idn2.h>
#include <langinfo.h>
#include <strings.h>

#include <qel/thread_annotations.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// How the locale's text relates to UTF-8: only "other" goes through the iconv descriptors, the
// other two settings never touch them.
enum class charset { ascii, utf8, other };

// One process-wide state. Every entry point that uses it holds the lock for its whole call,
// because the helpers below read it without locking and an iconv descriptor keeps conversion state
// that two threads must not mix. The value -1, which iconv_open returns on failure, marks a
// descriptor that is not open.
struct idn_state {
  qel::mutex lock;
  bool initialized = false;
  charset set = charset::ascii;
  iconv_t to_utf8 = reinterpret_cast<iconv_t>(-1);
  iconv_t from_utf8 = reinterpret_cast<iconv_t>(-1);
};

idn_state &state() {
  static idn_state *s = new idn_state;  // never destroyed: filters may run late
  return *s;
}

// The bytes are read as unsigned char, since with a signed char the comparison with 0x80 could not
// succeed. An empty label counts as ASCII, which lets the empty part after a final "." pass
// unconverted.
bool is_ascii(const std::string &s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool valid_utf8(const char *s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    unsigned int cp;
    if (c < 0x80) {
      i++;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; k++) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // The bit patterns alone admit values UTF-8 forbids: overlong forms, surrogates and code
    // points past 0x10ffff. For example, C0 AF has len 2 and gives cp 0x2f, below 0x80, so it is
    // refused.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

// Converts all of in with cd; false when a byte cannot be converted.
bool convert(iconv_t cd, const std::string &in, std::string &out) {
  // The descriptor is reused between calls and an earlier conversion may have stopped midway, so
  // the call with null buffers puts it back in its initial state first.
  out.clear();
  (void)iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char *src = const_cast<char *>(in.data());
  std::size_t srcleft = in.size();
  char chunk[256];
  while (srcleft > 0) {
    char *dst = chunk;
    std::size_t dstleft = sizeof(chunk);
    std::size_t r = iconv(cd, &src, &srcleft, &dst, &dstleft);
    out.append(chunk, sizeof(chunk) - dstleft);
    // E2BIG only means that chunk is full: its bytes are already appended and src has advanced, so
    // the loop goes on. Any other error is an invalid, incomplete or unconvertible sequence and
    // ends the conversion.
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) return false;
  }
  // A stateful character set may need closing bytes to return to its initial shift state; this
  // last call writes them.
  char *dst = chunk;
  std::size_t dstleft = sizeof(chunk);
  if (iconv(cd, nullptr, nullptr, &dst, &dstleft) == static_cast<std::size_t>(-1)) return false;
  out.append(chunk, sizeof(chunk) - dstleft);
  return true;
}

// The extra byte is for the terminating null: with tolen 16, 15 characters fit and 16 do not. On
// overflow the buffer is left untouched.
idn_result_t put(const std::string &s, char *to, std::size_t tolen) {
  if (s.size() + 1 > tolen) return idn_buffer_overflow;
  std::memcpy(to, s.data(), s.size());
  to[s.size()] = '\0';
  return idn_success;
}

// Walks the labels of a presentation-form name: fn(label, has_escape) for
// each, with the separating dots copied between the results.
template <typename F>
idn_result_t each_label(const std::string &name, std::string &out, F fn) {
  std::size_t start = 0;
  bool escaped = false;
  // The index runs one past the last character so that the final label is handed over too. "a.b."
  // yields "a", "b" and an empty label, and comes out with its final dot; an empty name yields one
  // empty label.
  for (std::size_t i = 0; i <= name.size(); i++) {
    // A backslash marks the whole label as escaped, so "a\.b.c" splits into "a\.b" and "c".
    // Without the bounds test, a backslash at the very end would carry i past the size and lose
    // the last label.
    if (i < name.size() && name[i] == '\\') {
      escaped = true;
      if (i + 1 < name.size()) i++;  // the escaped character is never a separator
      continue;
    }
    if (i == name.size() || name[i] == '.') {
      std::string label = name.substr(start, i - start);
      std::string conv;
      idn_result_t r = fn(label, escaped, conv);
      if (r != idn_success) return r;
      out += conv;
      if (i < name.size()) out += '.';
      start = i + 1;
      escaped = false;
    }
  }
  return idn_success;
}

idn_result_t to_utf8(const std::string &in, std::string &out) {
  idn_state &st = state();
  switch (st.set) {
    // Nothing is validated here; label_to_ascii checks each label it converts.
    case charset::ascii:
      out = in;  // taken as UTF-8
      return idn_success;
    case charset::utf8:
      if (!valid_utf8(in.data(), in.size())) return idn_invalid_encoding;
      out = in;
      return idn_success;
    case charset::other:
      return convert(st.to_utf8, in, out) ? idn_success : idn_invalid_encoding;
  }
  return idn_failure;
}

// The A-label of one non-ASCII label.
idn_result_t label_to_ascii(const std::string &label, bool std3, std::string &out) {
  // Needed even after to_utf8, which passes bytes unchecked in an ASCII locale and is skipped
  // without IDN_LOCALCONV.
  if (!valid_utf8(label.data(), label.size())) return idn_invalid_encoding;
  // The mapping would drop such characters silently rather than refuse them.
  if (std3)
    for (unsigned char c : label)
      if (c < 0x80 && !std::isalnum(c) && c != '-') return idn_invalid_name;
  char *ace = nullptr;
  // Nontransitional processing keeps characters such as the German sharp s instead of turning them
  // into "ss"; the input is also brought to NFC first.
  int flags = IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT;
  if (std3) flags |= IDN2_USE_STD3_ASCII_RULES;
  int rc = idn2_to_ascii_8z(label.c_str(), &ace, flags);
  if (rc == IDN2_MALLOC) return idn_nomemory;
  if (rc == IDN2_TOO_BIG_LABEL || rc == IDN2_TOO_BIG_DOMAIN || rc == IDN2_PUNYCODE_BIG_OUTPUT)
    return idn_invalid_length;
  if (rc != IDN2_OK) return idn_invalid_name;
  out = ace;
  idn2_free(ace);
  // The mapping may not make a label out of several, nor an empty one.
  if (out.empty() || out.find('.') != std::string::npos) return idn_invalid_name;
  if (std3)
    for (unsigned char c : out)
      if (!std::isalnum(c) && c != '-') return idn_invalid_name;
  return idn_success;
}

// The shown form of one "xn--" label, or the label itself.
std::string label_to_local(const std::string &label, bool std3) {
  idn_state &st = state();
  // Four characters would be the bare prefix with nothing to decode.
  if (label.size() < 5 || strncasecmp(label.c_str(), "xn--", 4) != 0) return label;
  for (unsigned char c : label)
    if (c >= 0x80 || !(std::isalnum(c) || c == '-')) return label;
  // The prefix and letters may come in any case, but the comparison below is exact and libidn2
  // produces lowercase. The original label is kept for the fallback returns.
  std::string lower = label;
  for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  char *u = nullptr;
  if (idn2_to_unicode_8z8z(lower.c_str(), &u, 0) != IDN2_OK) return label;
  std::string ulabel = u;
  idn2_free(u);
  // Only a valid U-label is shown: its own A-label must be this label.
  char *back = nullptr;
  // Mapping is off for the way back, otherwise text that only becomes this label after being
  // mapped would pass as its U-label.
  int flags = IDN2_NO_TR46;
  if (std3) flags |= IDN2_USE_STD3_ASCII_RULES;
  if (idn2_to_ascii_8z(ulabel.c_str(), &back, flags) != IDN2_OK) return label;
  bool same = lower == back;
  idn2_free(back);
  if (!same || is_ascii(ulabel)) return label;
  switch (st.set) {
    case charset::ascii:
      return label;  // cannot be shown
    case charset::utf8:
      return ulabel;
    case charset::other: {
      std::string local;
      // One character the locale lacks keeps the whole label in its ASCII form, so no partly
      // converted label is shown.
      return convert(st.from_utf8, ulabel, local) ? local : label;
    }
  }
  return label;
}

}  // namespace

// May be called again, for instance after a locale change: the old descriptors are closed and the
// character set is determined anew.
idn_result_t idn_nameinit(int load_file) {
  idn_state &st = state();
  qel::lock_guard guard(st.lock);
  if (st.to_utf8 != reinterpret_cast<iconv_t>(-1)) iconv_close(st.to_utf8);
  if (st.from_utf8 != reinterpret_cast<iconv_t>(-1)) iconv_close(st.from_utf8);
  // Both are marked closed at once, as the ASCII and UTF-8 branches open nothing and the next call
  // would otherwise close them a second time.
  st.to_utf8 = st.from_utf8 = reinterpret_cast<iconv_t>(-1);
  const char *codeset = nl_langinfo(CODESET);
  if (codeset == nullptr || *codeset == '\0' || strcasecmp(codeset, "ANSI_X3.4-1968") == 0 ||
      strcasecmp(codeset, "ASCII") == 0 || strcasecmp(codeset, "US-ASCII") == 0) {
    st.set = charset::ascii;
  } else if (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0) {
    st.set = charset::utf8;
  } else if (load_file != 0) {
    st.to_utf8 = iconv_open("UTF-8", codeset);
    st.from_utf8 = iconv_open(codeset, "UTF-8");
    // Both directions are needed, so if only one opened it is closed again. The state falls back
    // to ASCII, which leaves the conversions usable although failure is reported.
    if (st.to_utf8 == reinterpret_cast<iconv_t>(-1) || st.from_utf8 == reinterpret_cast<iconv_t>(-1)) {
      if (st.to_utf8 != reinterpret_cast<iconv_t>(-1)) iconv_close(st.to_utf8);
      if (st.from_utf8 != reinterpret_cast<iconv_t>(-1)) iconv_close(st.from_utf8);
      st.to_utf8 = st.from_utf8 = reinterpret_cast<iconv_t>(-1);
      st.set = charset::ascii;
      st.initialized = true;
      return idn_failure;
    }
    st.set = charset::other;
  } else {
    // Without load_file another character set is treated as ASCII: decoding then leaves A-labels
    // as they are.
    st.set = charset::ascii;
  }
  st.initialized = true;
  return idn_success;
}

// Runs up to two steps in a fixed order, since the A-label step expects UTF-8. Only IDN_LOCALCONV,
// IDN_IDNCONV and IDN_ASCCHECK are looked at; with neither of the first two the text is simply
// copied.
idn_result_t idn_encodename(idn_action_t actions, const char *from, char *to, std::size_t tolen) {
  if (from == nullptr || to == nullptr || tolen == 0) return idn_invalid_action;
  idn_state &st = state();
  qel::lock_guard guard(st.lock);
  // All work happens on copies and only put writes the caller's buffer, so a failed call leaves it
  // unchanged.
  std::string text = from;
  if ((actions & IDN_LOCALCONV) != 0) {
    std::string utf8;
    idn_result_t r = to_utf8(text, utf8);
    if (r != idn_success) return r;
    text = std::move(utf8);
  }
  if ((actions & IDN_IDNCONV) != 0) {
    bool std3 = (actions & IDN_ASCCHECK) != 0;
    std::string out;
    idn_result_t r = each_label(text, out, [std3](const std::string &label, bool escaped, std::string &conv) {
      if (escaped || is_ascii(label)) {
        conv = label;
        return idn_success;
      }
      return label_to_ascii(label, std3, conv);
    });
    if (r != idn_success) return r;
    text = std::move(out);
  }
  return put(text, to, tolen);
}

idn_result_t idn_decodename(idn_action_t actions, const char *from, char *to, std::size_t tolen) {
  if (from == nullptr || to == nullptr || tolen == 0) return idn_invalid_action;
  idn_state &st = state();
  qel::lock_guard guard(st.lock);
  std::string text = from;
  if ((actions & IDN_RTCHECK) != 0) {
    // IDN_DECODE_APP (0x4100) includes this bit, while IDN_ENCODE_APP (0x06bc) does not, so
    // encoding applies the stricter rule only when the caller adds it.
    bool std3 = (actions & IDN_ASCCHECK) != 0;
    std::string out;
    idn_result_t r = each_label(text, out, [std3](const std::string &label, bool escaped, std::string &conv) {
      // A label that cannot be decoded or shown comes back as it was, so a bad label never makes
      // the whole name fail.
      conv = escaped ? label : label_to_local(label, std3);
      return idn_success;
    });
    if (r != idn_success) return r;
    text = std::move(out);
  }
  return put(text, to, tolen);
}

// The strings are constants, not to be freed.
const char *idn_result_tostring(idn_result_t result) {
  switch (result) {
    case idn_success:
      return "success";
    case idn_invalid_encoding:
      return "invalid encoding found";
    case idn_invalid_name:
      return "invalid name";
    case idn_invalid_length:
      return "invalid length";
    case idn_nomemory:
      return "not enough memory";
    case idn_failure:
      return "general failure";
    case idn_invalid_action:
      return "invalid action";
    case idn_buffer_overflow:
      return "buffer overflow";
    default:
      return "unknown result";
  }
}

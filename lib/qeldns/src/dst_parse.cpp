// The .private file: "Tag: value" lines. The first gives the format version
// ("Private-key-format: v1.3"), the second the algorithm ("Algorithm: 8
// (RSASHA256)"); then the key's values in base64, the engine and label of a
// key held elsewhere, the "External:" marker, and one line per set time.
#include "dst_internal.h"

#include <qel/base64.h>
#include <qel/buffer.h>

#include <openssl/crypto.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Converts the text of a private key file to a dst_private and back. dst__privstruct_parse reads
// line by line, and the first two non-blank lines must be the version and the algorithm, since the
// version decides whether later times are kept and unknown tags tolerated. dst__privstruct_print
// writes the same layout from the same struct. Both share this table, whose index is also the
// index into times and timeset, so its order must follow the DST time constants.
constexpr const char *time_tags[DST_MAX_TIMES + 1] = {"Created", "Publish", "Activate",
                                                      "Revoke",  "Inactive", "Delete"};

// Values in base64; every other known tag is text or a number.
constexpr const char *binary_tags[] = {
    "Modulus",  "PublicExponent", "PrivateExponent", "Prime1",           "Prime2",
    "Exponent1", "Exponent2",     "Coefficient",     "Prime(p)",         "Subprime(q)",
    "Base(g)",  "Private_value(x)", "Public_value(y)", "Generator(g)",   "PrivateKey",
    "GostAsn1", "Key",
};

constexpr std::size_t max_line = 8192;   // a 4096-bit value is under 700 characters
// A full line of base64 could decode to about 6144 bytes, so this is the tighter of the two
// limits.
constexpr std::size_t max_value = 2048;  // decoded bytes of one value

bool is_binary(const std::string &tag) {
  for (const char *t : binary_tags) {
    if (tag == t) return true;
  }
  return false;
}

// DST_MAX_TIMES is the highest index, not a count, hence the <= in the loop. The match is exact
// and case-sensitive; -1 means the tag is not a time.
int time_index(const std::string &tag) {
  for (int i = 0; i <= DST_MAX_TIMES; i++) {
    if (tag == time_tags[i]) return i;
  }
  return -1;
}

// Works on the half-open range [b, e); a range of nothing but white space gives an empty string.
// The casts matter because isspace is undefined for negative char values.
std::string trim(const char *b, const char *e) {
  while (b < e && std::isspace((unsigned char)*b)) b++;
  while (e > b && std::isspace((unsigned char)e[-1])) e--;
  return std::string(b, e);
}

}  // namespace

// A vector frees its memory without clearing it, so key material is wiped here first, with a call
// the compiler does not drop.
dst_private::~dst_private() {
  for (auto &f : fields) {
    if (!f.value.empty()) OPENSSL_cleanse(f.value.data(), f.value.size());
  }
}

// Reads exactly 14 digits, YYYYMMDDHHMMSS in UTC, and writes *when only on success.
// "20240102030405" gives tm_year 124, tm_mon 0 and tm_mday 2.
qel_result_t dst__time_fromtext(const char *text, std::uint32_t *when) {
  if (std::strlen(text) != 14) return QEL_R_BADNUMBER;
  for (int i = 0; i < 14; i++) {
    if (!std::isdigit((unsigned char)text[i])) return QEL_R_BADNUMBER;
  }
  auto num = [&](int off, int len) {
    int v = 0;
    for (int i = 0; i < len; i++) v = v * 10 + (text[off + i] - '0');
    return v;
  };
  struct tm tm = {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(8, 2);
  tm.tm_min = num(10, 2);
  tm.tm_sec = num(12, 2);
  // Digits cannot form negative numbers, so hour, minute and second need only upper bounds. Second
  // 60 admits a leap second, which timegm carries into the next minute.
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60 || tm.tm_year < 70)
    return QEL_R_RANGE;
  time_t t = timegm(&tm);
  // The result must fit 32 unsigned bits, which run out early in 2106.
  if (t < 0 || (std::uint64_t)t > 0xffffffffull) return QEL_R_RANGE;
  *when = (std::uint32_t)t;
  return QEL_R_SUCCESS;
}

void dst__time_totext(std::uint32_t when, char out[15]) {
  time_t t = (time_t)when;
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  // Each field has a fixed width and the remainder keeps the year at four digits, so exactly 14
  // characters come out, as the copy below expects.
  std::snprintf(buf, sizeof(buf), "%04d%02d%02d%02d%02d%02d", (tm.tm_year + 1900) % 10000, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::memcpy(out, buf, 14);
  out[14] = '\0';
}

// The pointer returned points into priv->fields, so adding a field afterwards may invalidate it.
const dst_privfield *dst__privstruct_find(const dst_private *priv, const char *tag) {
  for (const auto &f : priv->fields) {
    if (f.tag == tag) return &f;
  }
  return nullptr;
}

// The text needs no terminating NUL, as length bounds every search. On failure priv may already
// hold the fields read so far.
qel_result_t dst__privstruct_parse(const char *text, std::size_t length, dst_private *priv) {
  const char *p = text, *end = text + length;
  int lineno = 0;
  bool have_alg = false;
  while (p < end) {
    const char *nl = static_cast<const char *>(std::memchr(p, '\n', (std::size_t)(end - p)));
    const char *le = nl != nullptr ? nl : end;
    // Checked before the line is copied, so an overlong line costs no allocation.
    if ((std::size_t)(le - p) > max_line) return DST_R_INVALIDPRIVATEKEY;
    std::string line(p, le);
    p = nl != nullptr ? nl + 1 : end;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The number and base64 readers below take C strings and would stop at an embedded NUL,
    // silently ignoring the rest of the value.
    if (line.find('\0') != std::string::npos) return DST_R_INVALIDPRIVATEKEY;
    std::string t = trim(line.data(), line.data() + line.size());
    if (t.empty()) continue;
    std::size_t colon = t.find(':');
    if (colon == std::string::npos) return DST_R_INVALIDPRIVATEKEY;
    std::string tag = trim(t.data(), t.data() + colon);
    std::string value = trim(t.data() + colon + 1, t.data() + t.size());
    // Blank lines were skipped above, so this counts only lines with content.
    lineno++;
    if (lineno == 1) {
      int major = 0, minor = 0, n = 0;
      // %n stores how many characters were consumed and does not add to sscanf's count of 2.
      // Comparing it with the size refuses trailing text: "v1.3x" stops at 4 of 5 characters.
      if (tag != "Private-key-format" ||
          std::sscanf(value.c_str(), "v%d.%d%n", &major, &minor, &n) != 2 || (std::size_t)n != value.size() ||
          major < 0 || minor < 0)
        return DST_R_INVALIDPRIVATEKEY;
      // A newer major version may change anything: refuse it.
      if (major > DST_MAJOR_VERSION) return DST_R_INVALIDPRIVATEKEY;
      priv->major = major;
      priv->minor = minor;
      continue;
    }
    if (lineno == 2) {
      char *e = nullptr;
      unsigned long alg = std::strtoul(value.c_str(), &e, 10);
      // strtoul stops at the blank in "8 (RSASHA256)", so only the number counts and the name in
      // brackets is not compared with it.
      if (tag != "Algorithm" || e == value.c_str() || alg > 255 || (*e != '\0' && *e != ' '))
        return DST_R_INVALIDPRIVATEKEY;
      priv->alg = (unsigned int)alg;
      have_alg = true;
      continue;
    }
    int ti = time_index(tag);
    if (ti >= 0) {
      std::uint32_t when = 0;
      // The value must be well formed even when the format version means it will be ignored.
      if (dst__time_fromtext(value.c_str(), &when) != QEL_R_SUCCESS) return DST_R_INVALIDPRIVATEKEY;
      // Files of format 1.2 have no times; ignore any that appear.
      if (priv->major > 1 || (priv->major == 1 && priv->minor >= 3)) {
        priv->times[ti] = when;
        priv->timeset[ti] = true;
      }
      continue;
    }
    if (dst__privstruct_find(priv, tag.c_str()) != nullptr) return DST_R_INVALIDPRIVATEKEY;
    if (is_binary(tag)) {
      // Decodes into a scratch buffer of the largest size, then copies just the used part. The
      // scratch is wiped on both the failing and the successful path.
      std::vector<unsigned char> buf(max_value);
      qel_buffer_t b;
      qel_buffer_init(&b, buf.data(), (unsigned int)buf.size());
      if (value.empty() || qel_base64_decodestring(value.c_str(), &b) != QEL_R_SUCCESS) {
        OPENSSL_cleanse(buf.data(), buf.size());
        return DST_R_INVALIDPRIVATEKEY;
      }
      std::vector<unsigned char> v(buf.data(), buf.data() + qel_buffer_usedlength(&b));
      OPENSSL_cleanse(buf.data(), buf.size());
      priv->fields.push_back(dst_privfield{tag, std::move(v)});
    } else if (tag == "Bits") {
      char *e = nullptr;
      unsigned long bits = std::strtoul(value.c_str(), &e, 10);
      if (value.empty() || *e != '\0' || bits > 0xffff) return DST_R_INVALIDPRIVATEKEY;
      // Kept as two bytes, high byte first, so that it fits the common field type: 1024 is 0x0400
      // and becomes {4, 0}. dst__privstruct_print joins them again.
      priv->fields.push_back(dst_privfield{tag, {(unsigned char)(bits >> 8), (unsigned char)bits}});
    } else if (tag == "Engine") {
      priv->engine = value;
    } else if (tag == "Label") {
      if (value.empty()) return DST_R_INVALIDPRIVATEKEY;
      priv->label = value;
    } else if (tag == "External") {
      priv->external = true;
    } else if (priv->major == DST_MAJOR_VERSION && priv->minor > DST_MINOR_VERSION) {
      continue;  // a field of a newer minor version
    } else {
      return DST_R_INVALIDPRIVATEKEY;
    }
  }
  // Text that ends before the algorithm line, empty text included, is refused here.
  return have_alg ? QEL_R_SUCCESS : DST_R_INVALIDPRIVATEKEY;
}

// Appends to *out without clearing it, so after an error *out holds the lines written up to then.
qel_result_t dst__privstruct_print(const dst_private *priv, std::string *out) {
  char line[64];
  std::snprintf(line, sizeof(line), "Private-key-format: v%d.%d\n", priv->major, priv->minor);
  *out += line;
  const char *mn = dst_algorithm_totext(priv->alg);
  std::snprintf(line, sizeof(line), "Algorithm: %u (%s)\n", priv->alg, mn != nullptr ? mn : "?");
  *out += line;
  for (const auto &f : priv->fields) {
    if (f.tag == "Bits") {
      std::snprintf(line, sizeof(line), "Bits: %u\n", (unsigned int)(f.value[0] << 8 | f.value[1]));
      *out += line;
      continue;
    }
    // Base64 needs four characters for every three bytes begun, and the extra 8 covers rounding
    // and padding: 10 bytes need 16 characters and get 21.
    std::vector<char> text(f.value.size() * 4 / 3 + 8);
    qel_buffer_t b;
    qel_buffer_init(&b, text.data(), (unsigned int)text.size());
    qel_region_t r{const_cast<unsigned char *>(f.value.data()), (unsigned int)f.value.size()};
    qel_result_t res = qel_base64_totext(&r, 0, "", &b);
    if (res != QEL_R_SUCCESS) return res;
    *out += f.tag;
    *out += ": ";
    out->append(text.data(), qel_buffer_usedlength(&b));
    *out += "\n";
    // The encoded text reveals the key as much as the bytes do, so this working copy is wiped too.
    OPENSSL_cleanse(text.data(), text.size());
  }
  if (!priv->engine.empty()) *out += "Engine: " + priv->engine + "\n";
  if (!priv->label.empty()) *out += "Label: " + priv->label + "\n";
  if (priv->external) *out += "External:\n";
  // The same version test as in the parser, so times are written only where reading them back
  // would keep them.
  if (priv->major > 1 || (priv->major == 1 && priv->minor >= 3)) {
    for (int i = 0; i <= DST_MAX_TIMES; i++) {
      if (!priv->timeset[i]) continue;
      char when[15];
      dst__time_totext(priv->times[i], when);
      *out += time_tags[i];
      *out += ": ";
      *out += when;
      *out += "\n";
    }
  }
  return QEL_R_SUCCESS;
}

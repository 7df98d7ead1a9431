// Key files. K<name>+<alg>+<id>.key holds comments (kind, tag, owner, the
// set times) and one DNSKEY or KEY record in master-file syntax;
// K<name>+<alg>+<id>.private holds the private values (dst_parse.cpp).
// Both are written through a temporary file in the same directory, synced
// and renamed; a symbolic link is never written through.
#include "dst_internal.h"

#include <dns/fixedname.h>
#include <dns/name.h>
#include <qel/base64.h>
#include <qel/buffer.h>
#include <qel/file.h>

#include <openssl/crypto.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The position in this list is the index into every times and timeset array here: public_text
// prints label i beside times[i] and comment_time stores what it reads under the same i. Changing
// the order or wording of the labels would make existing .key files read back with wrong or
// missing times.
constexpr const char *time_labels[DST_MAX_TIMES + 1] = {"Created", "Publish", "Activate",
                                                        "Revoke",  "Inactive", "Delete"};
// Upper bound, in bytes, for a key file of either kind; read_file refuses anything larger.
constexpr std::size_t max_keyfile = 64 * 1024;

struct classname {
  dns_rdataclass_t value;
  const char *text;
};
// Serves both directions, number to text and text to number. A class that is not listed goes
// through the generic CLASS form, for example 5 as "CLASS5".
constexpr classname classes[] = {{1, "IN"}, {3, "CH"}, {4, "HS"}, {254, "NONE"}, {255, "ANY"}};

std::string class_totext(dns_rdataclass_t c) {
  for (const auto &cl : classes) {
    if (cl.value == c) return cl.text;
  }
  return "CLASS" + std::to_string(c);
}

// Tries the mnemonics first, ignoring case, then the "CLASS" form with a decimal number. `*c` is
// written only on success, so the caller's default class survives a failed try.
bool class_fromtext(const std::string &t, dns_rdataclass_t *c) {
  for (const auto &cl : classes) {
    if (strcasecmp(t.c_str(), cl.text) == 0) {
      *c = cl.value;
      return true;
    }
  }
  if (t.size() > 5 && strncasecmp(t.c_str(), "CLASS", 5) == 0) {
    char *e = nullptr;
    unsigned long v = std::strtoul(t.c_str() + 5, &e, 10);
    // The digit test on t[5] is needed because strtoul itself accepts leading spaces and signs, so
    // "CLASS-1" would otherwise reach it. "CLASS3" gives 3; "CLASS3x" fails because `e` stops at
    // the x, and "CLASS65536" fails on the range.
    if (*e == '\0' && v <= 0xffff && std::isdigit((unsigned char)t[5])) {
      *c = (dns_rdataclass_t)v;
      return true;
    }
  }
  return false;
}

// Strict unsigned decimal: no sign, space or empty string. The limit of ten characters still
// admits 2147483647, the largest maximum used here, and a ten-digit value beyond the maximum is
// caught by the final comparison.
bool number(const std::string &t, unsigned long max, unsigned long *v) {
  if (t.empty() || t.size() > 10) return false;
  for (char c : t) {
    if (!std::isdigit((unsigned char)c)) return false;
  }
  *v = std::strtoul(t.c_str(), nullptr, 10);
  return *v <= max;
}

// The owner as text with its final dot; refused when it cannot be part of a
// file name (a "/" would leave the directory).
qel_result_t name_text(const dns_name_t *name, std::string *out) {
  char buf[DNS_NAME_FORMATSIZE];
  qel_buffer_t b;
  qel_buffer_init(&b, buf, sizeof(buf) - 1);
  qel_result_t r = dns_name_totext(name, false, &b);
  if (r != QEL_R_SUCCESS) return r;
  // The length comes from the buffer, since the text is not assumed to end in a NUL.
  out->assign(buf, qel_buffer_usedlength(&b));
  return QEL_R_SUCCESS;
}

// Gate for each path built from a key name: dst_key_buildfilename, dst_key_tofile and
// dst_key_fromfile call it before base_name. `*out` may hold the refused text on failure, so it
// must be used only on success.
qel_result_t filename_name(const dns_name_t *name, std::string *out) {
  qel_result_t r = name_text(name, out);
  if (r != QEL_R_SUCCESS) return r;
  if (out->find('/') != std::string::npos || *out == ".." || out->empty()) return DST_R_BADKEYNAME;
  return QEL_R_SUCCESS;
}

// Pads the algorithm to three digits and the id to five: "example.com.", 8 and 1234 give
// "Kexample.com.+008+01234". Writing, loading and the name check in dst_key_fromtarnsrvfile all
// depend on this one form.
std::string base_name(const std::string &nametext, unsigned int alg, dns_keytag_t id) {
  char tail[32];
  std::snprintf(tail, sizeof(tail), "+%03u+%05u", alg, (unsigned int)id);
  return "K" + nametext + tail;
}

// A null or empty directory leaves the file as it is, and an absolute file name overrides the
// directory. "keys" and "keys/" give the same result, because a slash is added only when it is
// lacking.
std::string join(const char *directory, const std::string &file) {
  if (directory == nullptr || *directory == '\0' || (!file.empty() && file[0] == '/')) return file;
  std::string d = directory;
  if (d.back() != '/') d += '/';
  return d + file;
}

// Reads a whole regular file of bounded size.
qel_result_t read_file(const std::string &path, std::string *out) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer; the fstat
  // below then rejects it as not regular.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? QEL_R_FILENOTFOUND : qel_result_fromerrno(errno);
  struct stat st;
  // The check is made on the open descriptor, so it describes the very file that is read, even if
  // the path is replaced in the meantime.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return DST_R_BADKEYFILE;
  }
  if ((std::uint64_t)st.st_size > max_keyfile) {
    close(fd);
    return DST_R_BADKEYFILE;
  }
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int err = errno;
      close(fd);
      return qel_result_fromerrno(err);
    }
    if (n == 0) break;
    out->append(buf, (std::size_t)n);
    // Checked again while reading, because the file can grow after fstat reported its size.
    if (out->size() > max_keyfile) {
      close(fd);
      return DST_R_BADKEYFILE;
    }
  }
  close(fd);
  return QEL_R_SUCCESS;
}

// Writes `text` to `path` through a temporary file, with the final mode.
qel_result_t write_file(const std::string &path, const std::string &text, mode_t mode) {
  struct stat st;
  // lstat does not follow links, so an existing link counts as not regular and is refused, as are
  // directories and devices. A path that does not exist yet passes.
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return QEL_R_INVALIDFILE;
  char templ[4096];
  qel_result_t r = qel_file_mktemplate(path.c_str(), templ, sizeof(templ));
  if (r != QEL_R_SUCCESS) return r;
  std::FILE *fp = nullptr;
  // Created as 0600 whatever the final mode, so a secret is not readable by others while it is
  // being written.
  r = qel_file_openuniquemode(templ, 0600, &fp);
  if (r != QEL_R_SUCCESS) return r;
  // The order matters: fflush moves the stdio buffer to the kernel before fsync can put it on
  // disk, and the final mode is set before the rename makes the file visible under its real name.
  bool ok = std::fwrite(text.data(), 1, text.size(), fp) == text.size() && std::fflush(fp) == 0 &&
            fsync(fileno(fp)) == 0 && fchmod(fileno(fp), mode) == 0;
  // fclose runs even after an earlier failure, so the stream is released, and its own error counts
  // as a failed write.
  if (std::fclose(fp) != 0) ok = false;
  if (!ok) {
    (void)unlink(templ);
    return DST_R_WRITEERROR;
  }
  // The target may have become a link meanwhile; rename replaces the link
  // itself, never what it points to.
  if (rename(templ, path.c_str()) != 0) {
    (void)unlink(templ);
    return DST_R_WRITEERROR;
  }
  return QEL_R_SUCCESS;
}

// UTC text for human readers only. When the file is read back, comment_time uses the fourteen
// digits before it and ignores this part.
std::string readable_time(std::uint32_t when) {
  time_t t = (time_t)when;
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%a %b %e %H:%M:%S %Y", &tm);
  return buf;
}

// Wording for the first comment line of the .key file; parse_public does not read it back. The
// no-key test comes first because it overrides the owner bits, and `type` decides only when those
// bits are neither zone nor entity.
const char *kind_of(const dst_key_t *key, int type) {
  std::uint32_t f = key->key_flags;
  if ((f & DNS_KEYFLAG_TYPEMASK) == DNS_KEYTYPE_NOKEY) return "null";
  if ((f & DNS_KEYFLAG_OWNERMASK) == DNS_KEYOWNER_ZONE) return (f & DNS_KEYFLAG_KSK) ? "key-signing" : "zone-signing";
  if ((f & DNS_KEYFLAG_OWNERMASK) == DNS_KEYOWNER_ENTITY) return "host";
  return (type & DST_TYPE_KEY) ? "user" : "zone-signing";
}

// Appends to `*out`, so callers start with an empty string. The key data is obtained by rendering
// the whole rdata with dst_key_todns and skipping its header, which is then printed as decimal
// fields.
qel_result_t public_text(const dst_key_t *key, int type, std::string *out) {
  std::string owner;
  qel_result_t r = name_text(key->key_name, &owner);
  if (r != QEL_R_SUCCESS) return r;
  unsigned char data[4096 + 8];
  qel_buffer_t b;
  qel_buffer_init(&b, data, sizeof(data));
  r = dst_key_todns(key, &b);
  if (r != QEL_R_SUCCESS) return r;
  char line[256];
  std::snprintf(line, sizeof(line), "; This is a %s key, keyid %u, for %s\n", kind_of(key, type),
                (unsigned int)key->key_id, owner.c_str());
  *out += line;
  for (int i = 0; i <= DST_MAX_TIMES; i++) {
    // Unset times get no line at all, so that a reader can tell "not set" from a time of zero.
    if (!key->timeset[i]) continue;
    // Fourteen digits, as in 20240101000000, and the NUL.
    char when[15];
    dst__time_totext(key->times[i], when);
    std::snprintf(line, sizeof(line), "; %s: %s (%s)\n", time_labels[i], when, readable_time(key->times[i]).c_str());
    *out += line;
  }
  *out += owner;
  // A TTL of 0 is left out; parse_public starts from 0, so it reads back the same.
  if (key->key_ttl != 0) *out += " " + std::to_string(key->key_ttl);
  *out += " " + class_totext(key->key_class);
  *out += (type & DST_TYPE_KEY) ? " KEY " : " DNSKEY ";
  // The rdata starts with two bytes of flags, one of protocol and one of algorithm; extended flags
  // add two more bytes before the key data.
  unsigned int hdr = (key->key_flags & DNS_KEYFLAG_EXTENDED) ? 6 : 4;
  std::snprintf(line, sizeof(line), "%u %u %u", (unsigned int)(key->key_flags & 0xffff), key->key_proto,
                key->key_alg);
  *out += line;
  unsigned int klen = qel_buffer_usedlength(&b) - hdr;
  // A key without key data, such as a null key, ends the record after the algorithm number.
  if (klen > 0) {
    // Base64 needs four characters for each three bytes begun, and the extra 8 covers rounding and
    // padding: 260 bytes need 348 characters and get 354.
    std::vector<char> text(klen * 4 / 3 + 8);
    qel_buffer_t t;
    qel_buffer_init(&t, text.data(), (unsigned int)text.size());
    qel_region_t reg{data + hdr, klen};
    r = qel_base64_totext(&reg, 0, "", &t);
    // Wiped before the result is checked, so the error return is covered too; for an HMAC key
    // these bytes are the secret.
    OPENSSL_cleanse(data, sizeof(data));
    if (r != QEL_R_SUCCESS) return r;
    *out += " ";
    out->append(text.data(), qel_buffer_usedlength(&t));
    OPENSSL_cleanse(text.data(), text.size());
  }
  *out += "\n";
  return QEL_R_SUCCESS;
}

// What parse_public gathers from a .key file before load_pair builds a key from it. The defaults
// stand for optional parts that are absent: TTL 0 and class IN.
struct public_record {
  dns_fixedname_t owner;
  dns_ttl_t ttl = 0;
  dns_rdataclass_t rdclass = 1;
  bool keytype = false;  // KEY rather than DNSKEY
  unsigned int flags = 0, proto = 0, alg = 0;
  std::vector<unsigned char> keydata;
  std::uint32_t times[DST_MAX_TIMES + 1] = {};
  bool timeset[DST_MAX_TIMES + 1] = {};
  // The key data may be an HMAC secret, so it is wiped on each way out of load_pair.
  ~public_record() {
    if (!keydata.empty()) OPENSSL_cleanse(keydata.data(), keydata.size());
  }
};

// Appends to `tokens`, so a record spread over several lines collects in one list. Parentheses act
// as separators and a semicolon ends the line: "a. IN ( 257 3 8 ) ; x" gives a., IN, 257, 3 and 8.
void split_tokens(const std::string &line, std::vector<std::string> *tokens) {
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (std::isspace((unsigned char)line[i]) || line[i] == '(' || line[i] == ')')) i++;
    if (i >= line.size() || line[i] == ';') break;
    std::size_t j = i;
    while (j < line.size() && !std::isspace((unsigned char)line[j]) && line[j] != '(' && line[j] != ')' &&
           line[j] != ';')
      j++;
    tokens->push_back(line.substr(i, j - i));
    i = j;
  }
}

// A time comment "; Created: 20240101000000 (...)".
void comment_time(const std::string &line, public_record *rec) {
  std::size_t p = 1;
  while (p < line.size() && line[p] == ' ') p++;
  for (int i = 0; i <= DST_MAX_TIMES; i++) {
    std::size_t n = std::strlen(time_labels[i]);
    if (line.compare(p, n, time_labels[i]) == 0 && line.compare(p + n, 2, ": ") == 0) {
      std::string v = line.substr(p + n + 2, 14);
      std::uint32_t when;
      if (dst__time_fromtext(v.c_str(), &when) == QEL_R_SUCCESS) {
        rec->times[i] = when;
        rec->timeset[i] = true;
      }
    }
  }
}

// Works in two stages: the lines are first reduced to one token list, with comments and
// parentheses removed, then the tokens are taken in order as owner, optional TTL and class, type,
// three numbers and base64.
qel_result_t parse_public(const std::string &text, public_record *rec) {
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  int depth = 0;
  bool have_record = false;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    // An embedded NUL would cut short the C string functions used on the tokens, so that the
    // checks would see less than the token holds.
    if (line.find('\0') != std::string::npos) return DST_R_BADKEYFILE;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    if (line[first] == ';') {
      // Times count only in the comments ahead of the record; later comments are skipped.
      if (depth == 0 && !have_record) comment_time(line.substr(first), rec);
      continue;
    }
    // Inside an open parenthesis a further line continues the record; at depth 0 it would begin a
    // second one.
    if (have_record && depth == 0) return DST_R_BADKEYFILE;  // exactly one record
    have_record = true;
    for (char c : line) {
      if (c == ';') break;
      if (c == '(') depth++;
      if (c == ')') depth--;
    }
    if (depth < 0 || depth > 1) return DST_R_BADKEYFILE;
    split_tokens(line, &tokens);
  }
  // Five is the least possible: owner, type, flags, protocol and algorithm, for a record with no
  // TTL, class or key data.
  if (!have_record || depth != 0 || tokens.size() < 5) return DST_R_BADKEYFILE;
  std::size_t i = 0;
  // Owner.
  {
    dns_name_t *owner = dns_fixedname_initname(&rec->owner);
    qel_buffer_t src;
    qel_buffer_init(&src, const_cast<char *>(tokens[0].data()), (unsigned int)tokens[0].size());
    qel_buffer_add(&src, (unsigned int)tokens[0].size());
    // "@" stands for the current origin in master files, and a key file has no origin to give it
    // meaning.
    if (tokens[0] == "@" || dns_name_fromtext(owner, &src, dns_rootname, 0, nullptr) != QEL_R_SUCCESS)
      return DST_R_BADKEYFILE;
    i = 1;
  }
  // TTL and class in either order.
  for (int k = 0; k < 2 && i < tokens.size(); k++) {
    unsigned long v;
    if (number(tokens[i], 0x7fffffff, &v)) {
      rec->ttl = (dns_ttl_t)v;
      i++;
    } else if (class_fromtext(tokens[i], &rec->rdclass)) {
      i++;
    }
  }
  if (i >= tokens.size()) return DST_R_BADKEYFILE;
  if (strcasecmp(tokens[i].c_str(), "DNSKEY") == 0) {
    rec->keytype = false;
  } else if (strcasecmp(tokens[i].c_str(), "KEY") == 0) {
    rec->keytype = true;
  } else {
    return DST_R_BADKEYFILE;
  }
  i++;
  unsigned long flags, proto, alg;
  if (tokens.size() < i + 3 || !number(tokens[i], 0xffff, &flags) || !number(tokens[i + 1], 255, &proto) ||
      !number(tokens[i + 2], 255, &alg))
    return DST_R_BADKEYFILE;
  rec->flags = (unsigned int)flags;
  rec->proto = (unsigned int)proto;
  rec->alg = (unsigned int)alg;
  i += 3;
  std::string b64;
  // Base64 may be broken by spaces or lines; the pieces are joined before decoding.
  for (; i < tokens.size(); i++) b64 += tokens[i];
  if (b64.size() > 8192) return DST_R_BADKEYFILE;
  if (!b64.empty()) {
    // Decoding yields at most three bytes for four characters, so a buffer as long as the text is
    // large enough.
    std::vector<unsigned char> buf(b64.size());
    qel_buffer_t b;
    qel_buffer_init(&b, buf.data(), (unsigned int)buf.size());
    if (qel_base64_decodestring(b64.c_str(), &b) != QEL_R_SUCCESS) return DST_R_BADKEYFILE;
    rec->keydata.assign(buf.data(), buf.data() + qel_buffer_usedlength(&b));
    OPENSSL_cleanse(buf.data(), buf.size());
  }
  return QEL_R_SUCCESS;
}

// Strips ".key", ".private" or a final "." from a key file name.
std::string strip_suffix(const char *filename) {
  std::string f = filename;
  auto ends = [&](const char *s) {
    std::size_t n = std::strlen(s);
    return f.size() >= n && f.compare(f.size() - n, n, s) == 0;
  };
  if (ends(".key")) f.resize(f.size() - 4);
  else if (ends(".private")) f.resize(f.size() - 8);
  else if (ends(".")) f.resize(f.size() - 1);
  return f;
}

// Shared by both loading functions, which check afterwards that the key fits its file name. The
// .key file supplies identity and public data; the .private file is then added to that key.
// `*keyp` is set only on success, and the caller then owns the key.
qel_result_t load_pair(const std::string &base, int type, qel_mem_t *mctx, dst_key_t **keyp) {
  std::string text;
  qel_result_t r = read_file(base + ".key", &text);
  if (r != QEL_R_SUCCESS) return r;
  public_record rec;
  r = parse_public(text, &rec);
  OPENSSL_cleanse(text.data(), text.size());
  if (r != QEL_R_SUCCESS) return r;
  // public_text prints only the low sixteen flag bits, so a record with extended flags does not
  // carry its full flags in this form.
  if ((rec.flags & DNS_KEYFLAG_EXTENDED) != 0) return DST_R_BADKEYFILE;
  dst_key_t *key = nullptr;
  qel_buffer_t b;
  qel_buffer_init(&b, rec.keydata.data(), (unsigned int)rec.keydata.size());
  qel_buffer_add(&b, (unsigned int)rec.keydata.size());
  r = dst_key_frombuffer(dns_fixedname_name(&rec.owner), rec.alg, rec.flags, rec.proto, rec.rdclass, &b, mctx,
                         &key);
  if (r != QEL_R_SUCCESS) return r;
  key->key_ttl = rec.ttl;
  for (int i = 0; i <= DST_MAX_TIMES; i++) {
    key->times[i] = rec.times[i];
    key->timeset[i] = rec.timeset[i];
  }
  // Without DST_TYPE_PRIVATE the .private file is not opened and the times from the .key file
  // stand. A null key has no private values, so it ends here as well.
  if ((type & DST_TYPE_PRIVATE) == 0 || dst_key_isnullkey(key)) {
    if ((type & DST_TYPE_PRIVATE) == 0 && key->info != nullptr && key->info->family == dst_family::hmac) {
      // The KEY data of an HMAC key is its secret: it is private anyway.
    }
    *keyp = key;
    return QEL_R_SUCCESS;
  }
  // `text` is reused; read_file clears it before filling it.
  r = read_file(base + ".private", &text);
  if (r != QEL_R_SUCCESS) {
    dst_key_free(&key);
    return r;
  }
  dst_private priv;
  r = dst__privstruct_parse(text.data(), text.size(), &priv);
  OPENSSL_cleanse(text.data(), text.size());
  // A .private file for another algorithm cannot belong to this public key, so it is refused
  // before any of its values are applied.
  if (r == QEL_R_SUCCESS && priv.alg != key->key_alg) r = DST_R_INVALIDPRIVATEKEY;
  if (r == QEL_R_SUCCESS) {
    key->fmt_major = priv.major;
    key->fmt_minor = priv.minor;
    // The private file's times are the authoritative ones.
    bool modern = priv.major > 1 || (priv.major == 1 && priv.minor >= 3);
    for (int i = 0; i <= DST_MAX_TIMES; i++) {
      if (modern) {
        key->times[i] = priv.times[i];
        key->timeset[i] = priv.timeset[i];
      } else {
        key->timeset[i] = false;
      }
    }
    // Three cases in order: an external key is only marked as such, a labelled key is fetched by
    // its label, and otherwise the private values come from the file.
    if (priv.external) {
      key->external = true;
    } else if (!priv.label.empty()) {
      // Reload the key held elsewhere; it must be the one in the .key file.
      dst_key_t *probe = nullptr;
      r = dst_key_fromlabel(key->key_name, (int)key->key_alg, key->key_flags, key->key_proto, key->key_class,
                            priv.engine.empty() ? nullptr : priv.engine.c_str(), priv.label.c_str(), nullptr, mctx,
                            &probe);
      if (r == QEL_R_SUCCESS) {
        if (!dst__openssl_compare(key, probe, true)) {
          r = DST_R_INVALIDPRIVATEKEY;
        } else {
          // The handle moves from `probe` to `key`. Clearing probe->pkey is essential, since
          // dst_key_free below would otherwise release the handle that `key` now holds.
          EVP_PKEY_free(key->pkey);
          key->pkey = probe->pkey;
          probe->pkey = nullptr;
          key->has_private = true;
          key->label = priv.label;
          key->engine = priv.engine;
        }
        dst_key_free(&probe);
      }
    } else {
      // Caught here rather than in the callers, so that `key` still reaches the common cleanup
      // below.
      try {
        r = dst__openssl_fromprivate(key, &priv);
      } catch (const std::bad_alloc &) {
        r = QEL_R_NOMEMORY;
      }
    }
  }
  // Common exit for all failures after the .private file was read; the half-built key is freed and
  // the caller's pointer stays untouched.
  if (r != QEL_R_SUCCESS) {
    dst_key_free(&key);
    return r;
  }
  *keyp = key;
  return QEL_R_SUCCESS;
}

}  // namespace

// Appends the path to `out`; type 0 gives the bare base without a suffix. For instance
// "Kexample.com.+008+01234.key" has 27 characters and needs 28 bytes free. Without enough room
// nothing is written.
qel_result_t dst_key_buildfilename(const dst_key_t *key, int type, const char *directory, qel_buffer_t *out) {
  REQUIRE(VALID_KEY(key));
  REQUIRE(QEL_BUFFER_VALID(out));
  REQUIRE(type == 0 || type == DST_TYPE_PUBLIC || type == DST_TYPE_PRIVATE);
  std::string nametext;
  qel_result_t r;
  try {
    r = filename_name(key->key_name, &nametext);
    if (r != QEL_R_SUCCESS) return r;
    std::string f = join(directory, base_name(nametext, key->key_alg, key->key_id));
    if (type == DST_TYPE_PUBLIC) f += ".key";
    if (type == DST_TYPE_PRIVATE) f += ".private";
    // The NUL must fit too, but is not counted as used.
    if (qel_buffer_availablelength(out) < f.size() + 1) return QEL_R_NOSPACE;
    qel_buffer_putmem(out, f.data(), (unsigned int)f.size());
    *qel_buffer_used(out) = '\0';
  } catch (const std::bad_alloc &) {
    // Running out of memory in the string work becomes a result code, so the exception does not
    // reach the caller.
    return QEL_R_NOMEMORY;
  }
  return QEL_R_SUCCESS;
}

// Writes the .private file first and the .key file second, each replaced on its own. If the first
// fails the second is not attempted; if the second fails, the new .private file remains.
qel_result_t dst_key_tofile(const dst_key_t *key, int type, const char *directory) {
  REQUIRE(VALID_KEY(key));
  REQUIRE((type & (DST_TYPE_PUBLIC | DST_TYPE_PRIVATE)) != 0);
  try {
    std::string nametext;
    qel_result_t r = filename_name(key->key_name, &nametext);
    if (r != QEL_R_SUCCESS) return r;
    std::string base = join(directory, base_name(nametext, key->key_alg, key->key_id));
    bool hmac = key->info != nullptr && key->info->family == dst_family::hmac;
    if (type & DST_TYPE_PRIVATE) {
      dst_private priv;
      priv.major = key->fmt_major;
      priv.minor = key->fmt_minor;
      priv.alg = key->key_alg;
      for (int i = 0; i <= DST_MAX_TIMES; i++) {
        priv.times[i] = key->times[i];
        priv.timeset[i] = key->timeset[i];
      }
      // Mirrors the cases in load_pair: an external key stores only its mark, a labelled key its
      // engine and label, and other keys their private values. A null key still gets a .private
      // file, but without key values.
      if (key->external) {
        priv.external = true;
      } else if (!key->label.empty()) {
        priv.engine = key->engine;
        priv.label = key->label;
      } else if (!dst_key_isnullkey(key)) {
        // Stops before anything is written when the private half is requested but the key holds
        // only the public one.
        if (!dst_key_isprivate(key)) return DST_R_NOTPRIVATEKEY;
        r = dst__openssl_toprivate(key, &priv);
        if (r != QEL_R_SUCCESS) return r;
      }
      std::string text;
      r = dst__privstruct_print(&priv, &text);
      if (r == QEL_R_SUCCESS) r = write_file(base + ".private", text, 0600);
      // Wiped whether or not printing and writing succeeded, before the error return.
      OPENSSL_cleanse(text.data(), text.size());
      if (r != QEL_R_SUCCESS) return r;
    }
    if (type & DST_TYPE_PUBLIC) {
      std::string text;
      r = public_text(key, type, &text);
      // The KEY data of an HMAC key is the secret itself.
      if (r == QEL_R_SUCCESS) r = write_file(base + ".key", text, hmac ? 0600 : 0644);
      OPENSSL_cleanse(text.data(), text.size());
      if (r != QEL_R_SUCCESS) return r;
    }
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  return QEL_R_SUCCESS;
}

// Builds the file name from name, algorithm and id, then lets load_pair read it. With
// DST_TYPE_PRIVATE in `type`, both files of the pair must be readable unless the key is a null
// key.
qel_result_t dst_key_fromfile(const dns_name_t *name, dns_keytag_t id, unsigned int alg, int type,
                              const char *directory, qel_mem_t *mctx, dst_key_t **keyp) {
  REQUIRE(dns_name_isvalid(name));
  REQUIRE(keyp != nullptr && *keyp == nullptr);
  try {
    std::string nametext;
    qel_result_t r = filename_name(name, &nametext);
    if (r != QEL_R_SUCCESS) return r;
    std::string base = join(directory, base_name(nametext, alg, id));
    dst_key_t *key = nullptr;
    r = load_pair(base, type, mctx, &key);
    if (r != QEL_R_SUCCESS) return r;
    // The name only selects the file; its content decides what the key is. A .key file copied or
    // renamed to another key's name is therefore refused, and the loaded key freed.
    if (key->key_id != id || key->key_alg != alg || !dns_name_equal(name, key->key_name)) {
      dst_key_free(&key);
      return DST_R_KEYMISMATCH;
    }
    *keyp = key;
    return QEL_R_SUCCESS;
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
}

// Counterpart of dst_key_fromfile for callers that hold a file name instead of the key's name, id
// and algorithm. Either file of the pair, or their common base, may be given.
qel_result_t dst_key_fromtarnsrvfile(const char *filename, const char *directory, int type, qel_mem_t *mctx,
                                     dst_key_t **keyp) {
  REQUIRE(filename != nullptr);
  REQUIRE(keyp != nullptr && *keyp == nullptr);
  try {
    std::string base = join(directory, strip_suffix(filename));
    // The file name may contain directories, so only the part after the last slash is compared
    // with the key.
    const char *last = std::strrchr(base.c_str(), '/');
    last = last != nullptr ? last + 1 : base.c_str();
    if (*last != 'K') return DST_R_BADKEYFILE;
    dst_key_t *key = nullptr;
    qel_result_t r = load_pair(base, type, mctx, &key);
    if (r != QEL_R_SUCCESS) return r;
    // The file name must be the key's own.
    std::string nametext;
    r = name_text(key->key_name, &nametext);
    // Case is ignored because DNS names do not distinguish it. If name_text failed, the comparison
    // is skipped and its own error is returned; otherwise a difference is reported as a mismatch.
    if (r != QEL_R_SUCCESS || strcasecmp(base_name(nametext, key->key_alg, key->key_id).c_str(), last) != 0) {
      dst_key_free(&key);
      return r != QEL_R_SUCCESS ? r : DST_R_KEYMISMATCH;
    }
    *keyp = key;
    return QEL_R_SUCCESS;
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
}

// Journal file I/O; see jfile.h for the layout.
#include "jfile.h"

#include "wname.h"

#include <dns/log.h>
#include <dns/result.h>
#include <qel/log.h>
#include <qel/result.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace qeldb {

// The text is 16 bytes plus the terminating NUL. Only the 16 are written and compared, so the
// header's next field starts at offset 16.
static const char kMagic[17] = ";tarn journal 1\n";
static const std::uint8_t kTxnMagic[4] = {'T', 'X', 'N', '1'};

// The crc is inverted on entry and on return, so passing an earlier result as crc carries the
// checksum on: the crc of A, then of B with that result, equals the crc of A and B joined.
std::uint32_t crc32(const std::uint8_t *p, std::size_t n, std::uint32_t crc) {
  static std::uint32_t table[256];
  // The initializer of a function-local static runs once, even with several threads, so the table
  // is filled before its first use.
  static bool ready = [] {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    return true;
  }();
  (void)ready;
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

// Integers are stored high byte first, whatever the host order: 0x1234 becomes 12 34. The get
// functions below read the same order.
static void put16(std::vector<std::uint8_t> &v, std::uint32_t x) {
  v.push_back((std::uint8_t)(x >> 8));
  v.push_back((std::uint8_t)x);
}
static void put32(std::uint8_t *p, std::uint32_t x) {
  p[0] = (std::uint8_t)(x >> 24);
  p[1] = (std::uint8_t)(x >> 16);
  p[2] = (std::uint8_t)(x >> 8);
  p[3] = (std::uint8_t)x;
}
static void put32(std::vector<std::uint8_t> &v, std::uint32_t x) {
  std::uint8_t b[4];
  put32(b, x);
  v.insert(v.end(), b, b + 4);
}
static void put64(std::uint8_t *p, std::uint64_t x) {
  put32(p, (std::uint32_t)(x >> 32));
  put32(p + 4, (std::uint32_t)x);
}
static std::uint32_t get16(const std::uint8_t *p) { return ((std::uint32_t)p[0] << 8) | p[1]; }
static std::uint32_t get32(const std::uint8_t *p) {
  return ((std::uint32_t)p[0] << 24) | ((std::uint32_t)p[1] << 16) | ((std::uint32_t)p[2] << 8) | p[3];
}
static std::uint64_t get64(const std::uint8_t *p) { return ((std::uint64_t)get32(p) << 32) | get32(p + 4); }

// Appends to out without clearing it, so append() can collect many records behind one transaction
// header. After the owner come 2+2+4+2 = 10 fixed bytes, then the data; parse_body must read the
// same order.
void encode_record(const jrecord &r, std::vector<std::uint8_t> &out) {
  out.insert(out.end(), r.owner.begin(), r.owner.end());
  put16(out, r.type);
  put16(out, r.rdclass);
  put32(out, r.ttl);
  put16(out, (std::uint32_t)r.data.size());
  out.insert(out.end(), r.data.begin(), r.data.end());
}

// Succeeds only when exactly count records fill all n bytes. On false, out may hold the records
// parsed before the error.
bool parse_body(const std::uint8_t *p, std::size_t n, std::uint32_t count, std::vector<jrecord> &out) {
  out.clear();
  std::size_t pos = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The owner: labels up to the root, within the body and 255 bytes.
    std::size_t start = pos;
    for (;;) {
      if (pos >= n) return false;
      std::uint8_t l = p[pos];
      // A label is at most 63 bytes; larger values, which include DNS compression pointers, are
      // refused because a stored name must stand alone.
      if (l > 63) return false;
      // Steps over the length byte and the label: l = 3 moves 4 bytes, and the root label (0)
      // moves 1 and ends the name.
      pos += l + 1u;
      if (pos - start > kMaxWire) return false;
      if (l == 0) break;
    }
    if (pos > n || n - pos < 10) return false;
    jrecord r;
    r.owner.assign(p + start, p + pos);
    r.type = (std::uint16_t)get16(p + pos);
    r.rdclass = (std::uint16_t)get16(p + pos + 2);
    r.ttl = get32(p + pos + 4);
    std::size_t len = get16(p + pos + 8);
    pos += 10;
    // Compares with what is left instead of adding to pos; pos is at most n here, so the
    // subtraction cannot wrap.
    if (n - pos < len) return false;
    r.data.assign(p + pos, p + pos + len);
    pos += len;
    out.push_back(std::move(r));
  }
  // Bytes left over after the last record make the body invalid.
  return pos == n;
}

// Closing neither syncs nor settles. A tail not yet settled stays named by the header's tail
// fields, and the next load() checks it.
jfile::~jfile() {
  if (fd >= 0) ::close(fd);
}

// pread may return fewer bytes than asked, so it loops. Reaching end of file early means the
// journal lacks bytes it should have, hence DNS_R_BADJOURNAL and not an errno result.
static qel_result_t readall(int fd, std::uint64_t off, std::uint8_t *buf, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::pread(fd, buf, n, (off_t)off);
    if (k < 0) {
      if (errno == EINTR) continue;
      return qel_result_fromerrno(errno);
    }
    if (k == 0) return DNS_R_BADJOURNAL;
    buf += k;
    n -= (std::size_t)k;
    off += (std::uint64_t)k;
  }
  return QEL_R_SUCCESS;
}

static qel_result_t writeall(int fd, std::uint64_t off, const std::uint8_t *buf, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::pwrite(fd, buf, n, (off_t)off);
    if (k < 0) {
      if (errno == EINTR) continue;
      return qel_result_fromerrno(errno);
    }
    buf += k;
    n -= (std::size_t)k;
    off += (std::uint64_t)k;
  }
  return QEL_R_SUCCESS;
}

// Syncs the directory that holds path, which makes a new name in it durable; syncing the file
// alone does not. "a/b" gives "a", "/b" gives "/", and "b" gives ".".
qel_result_t syncdir(const std::string &path) {
  std::string dir = path;
  auto slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd < 0) return qel_result_fromerrno(errno);
  int rc = ::fsync(dfd);
  ::close(dfd);
  return rc == 0 ? QEL_R_SUCCESS : qel_result_fromerrno(errno);
}

// Builds the header from memory. The settled state (dlast, dend, dnonempty) sits in the first 44
// bytes under its own crc, and the longer tail state follows under a second one, so a bad tail
// does not spoil the settled part.
void jfile::header_bytes(std::uint8_t *h) const {
  std::memset(h, 0, kJournalHeader);
  std::memcpy(h, kMagic, 16);
  put32(h + 16, dnonempty ? first : 0);
  put32(h + 20, dlast);
  put64(h + 24, begin);
  put64(h + 32, dend);
  put32(h + 40, dnonempty ? 1 : 0);
  put32(h + 44, crc32(h, 44));
  // The second crc covers bytes 0 to 59, which ties the tail to this settled part. With no tail
  // these fields stay zero, and load() ignores them because zero is not past the end.
  if (end > dend) {
    put64(h + 48, end);
    put32(h + 56, last);
    put32(h + 60, crc32(h, 60));
  }
}

// Declares everything up to end as settled, in memory only; writeheader() must follow for the file
// to say so.
void jfile::settled() {
  dend = end;
  dlast = last;
  dnonempty = nonempty;
  tail = 0;
}

qel_result_t jfile::writeheader() {
  std::uint8_t h[kJournalHeader];
  header_bytes(h);
  return writeall(fd, 0, h, sizeof(h));
}

// A new journal appears complete or not at all: its header is written to a
// temporary file in the same directory, which is then linked into place
// (never over a journal another process made meanwhile).
static qel_result_t create_journal(const std::string &path, const std::uint8_t *header, std::size_t n) {
  std::string tmpl = path + ".jnc-XXXXXX";
  // mkstemp overwrites the X characters in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> tmp(tmpl.begin(), tmpl.end());
  tmp.push_back('\0');
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return qel_result_fromerrno(errno);
  qel_result_t r = writeall(fd, 0, header, n);
  // The header is synced before the link, so the final name cannot appear ahead of its contents
  // after a crash.
  if (r == QEL_R_SUCCESS && ::fsync(fd) != 0) r = qel_result_fromerrno(errno);
  ::close(fd);
  // EEXIST counts as success: another process made the journal first, and open() then opens that
  // one.
  if (r == QEL_R_SUCCESS && ::link(tmp.data(), path.c_str()) != 0 && errno != EEXIST) r = qel_result_fromerrno(errno);
  ::unlink(tmp.data());
  if (r == QEL_R_SUCCESS) r = syncdir(path);
  return r;
}

// Mode 0 only reads and any other mode writes. Mode 1 also creates a missing file, mode 3 refuses
// a symbolic link as the last path component, and both turn an empty file into an empty journal.
qel_result_t jfile::open(const char *file, int mode) {
  path = file;
  writable = mode != 0;
  int flags = (writable ? O_RDWR : O_RDONLY) | (mode == 3 ? O_NOFOLLOW : 0);
  fd = ::open(file, flags | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && mode == 1) {
    first = last = 0;
    begin = end = kJournalHeader;
    nonempty = false;
    settled();
    std::uint8_t h[kJournalHeader];
    header_bytes(h);
    qel_result_t r = create_journal(path, h, sizeof(h));
    if (r != QEL_R_SUCCESS) return r;
    // The reopened file may be another process's journal, so it goes through load() like any other
    // instead of relying on the state set above.
    fd = ::open(file, flags | O_CLOEXEC);
  }
  if (fd < 0) {
    if (errno == ENOENT) return QEL_R_NOTFOUND;
    return qel_result_fromerrno(errno);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return qel_result_fromerrno(errno);
  if (st.st_size == 0 && (mode == 1 || mode == 3)) {
    // Left empty by an older writer, or a fresh temporary: an empty journal.
    first = last = 0;
    begin = end = kJournalHeader;
    nonempty = false;
    settled();
    qel_result_t r = writeheader();
    if (r == QEL_R_SUCCESS && ::fsync(fd) != 0) r = qel_result_fromerrno(errno);
    return r;
  }
  return load();
}

// Takes the settled part from the header, then extends it by the tail if that checks. The order
// matters: readtail() starts from the end, last and nonempty set here.
qel_result_t jfile::load() {
  struct stat st;
  if (::fstat(fd, &st) != 0) return qel_result_fromerrno(errno);
  std::uint64_t size = (std::uint64_t)st.st_size;
  if (size < kJournalHeader) return DNS_R_BADJOURNAL;
  std::uint8_t h[kJournalHeader];
  qel_result_t r = readall(fd, 0, h, sizeof(h));
  if (r != QEL_R_SUCCESS) return r;
  if (std::memcmp(h, kMagic, 16) != 0 || get32(h + 44) != crc32(h, 44)) return DNS_R_BADJOURNAL;
  first = get32(h + 16);
  last = get32(h + 20);
  begin = get64(h + 24);
  end = get64(h + 32);
  nonempty = (get32(h + 40) & 1) != 0;
  if (begin != kJournalHeader || end < begin) return DNS_R_BADJOURNAL;
  // An empty journal has no transactions, so its end must equal its begin.
  if (!nonempty && end != begin) return DNS_R_BADJOURNAL;
  settled();
  // A tail whose header checks counts only when all of it is there.
  std::uint64_t tend = get64(h + 48);
  if (tend > end && tend <= size && get32(h + 60) == crc32(h, 60)) {
    std::uint32_t tlast = get32(h + 56), tfirst = 0;
    unsigned int count = 0;
    if (readtail(tend, tlast, &tfirst, &count)) {
      // The header stores first as 0 while nothing is settled, so the tail's first transaction
      // supplies it.
      if (!nonempty) first = tfirst;
      last = tlast;
      end = tend;
      nonempty = true;
      // Only end and last move; dend stays behind, so the tail is still unsettled and append()
      // goes on counting towards kGroup.
      tail = count;
    }
  }
  // Bytes past the end (an unfinished append, a tail that did not check)
  // go before a writer appends, so that no later tail can take them.
  if (writable && size > end) {
    if (::ftruncate(fd, (off_t)end) != 0 || ::fdatasync(fd) != 0) return qel_result_fromerrno(errno);
  }
  // An append needs only the header: a writer scans the transactions when it
  // reads them, or now when the file is shorter than the header says.
  scanned = false;
  if (writable && end <= size) return QEL_R_SUCCESS;
  return scan();
}

// QEL_R_NOMORE means the transaction does not fit before limit, and DNS_R_BADJOURNAL that it is
// damaged. The caller decides whether the first is an error. off must not exceed limit.
qel_result_t jfile::check(std::uint64_t off, std::uint64_t limit, jtxn *x, std::vector<std::uint8_t> &body,
                          std::vector<jrecord> &recs) {
  if (limit - off < kTxnHeader) return QEL_R_NOMORE;
  std::uint8_t t[kTxnHeader];
  qel_result_t r = readall(fd, off, t, sizeof(t));
  if (r != QEL_R_SUCCESS) return r;
  x->offset = off;
  x->length = get32(t + 4);
  x->from = get32(t + 8);
  x->to = get32(t + 12);
  x->count = get32(t + 16);
  if (std::memcmp(t, kTxnMagic, 4) != 0) return DNS_R_BADJOURNAL;
  // The check above ensures that limit - off holds a transaction header, so this cannot wrap. It
  // also bounds the resize below by the bytes before limit.
  if (x->length > limit - off - kTxnHeader) return QEL_R_NOMORE;
  if (x->count > x->length / 11) return DNS_R_BADJOURNAL;  // each record takes at least 11 bytes
  body.resize(x->length);
  r = readall(fd, off + kTxnHeader, body.data(), body.size());
  if (r != QEL_R_SUCCESS) return r;
  if (crc32(body.data(), body.size()) != get32(t + 20)) return DNS_R_BADJOURNAL;
  if (!parse_body(body.data(), body.size(), x->count, recs)) return DNS_R_BADJOURNAL;
  return QEL_R_SUCCESS;
}

// Checks each tail transaction and that the serials form a chain: with last = 7, 7-8 then 8-9
// passes for tlast = 9, while 7-8 then 9-10 fails. It changes no member, so a false leaves the
// settled state as it was. *tfirst is set only when the journal is empty.
bool jfile::readtail(std::uint64_t tend, std::uint32_t tlast, std::uint32_t *tfirst, unsigned int *count) {
  std::vector<std::uint8_t> body;
  std::vector<jrecord> recs;
  std::uint32_t prev = last;
  unsigned int n = 0;
  for (std::uint64_t off = end; off < tend; ++n) {
    jtxn x;
    if (check(off, tend, &x, body, recs) != QEL_R_SUCCESS) return false;
    if (n == 0 && !nonempty)
      *tfirst = x.from;
    else if (x.from != prev)
      return false;
    prev = x.to;
    off += kTxnHeader + x.length;
  }
  *count = n;
  return n > 0 && prev == tlast;
}

// Builds the index by walking the transactions from begin, once per load; later calls return at
// once.
qel_result_t jfile::scan() {
  if (scanned) return QEL_R_SUCCESS;
  struct stat st;
  if (::fstat(fd, &st) != 0) return qel_result_fromerrno(errno);
  std::uint64_t size = (std::uint64_t)st.st_size;
  qel_result_t r;
  // A file cut short inside its committed part keeps the complete
  // transactions before the cut; a damaged complete one is still an error.
  const bool truncated = end > size;
  const std::uint64_t limit = truncated ? size : end;
  index.clear();
  std::uint64_t off = begin;
  std::vector<std::uint8_t> body;
  std::vector<jrecord> recs;
  while (off < limit) {
    jtxn x;
    r = check(off, limit, &x, body, recs);
    if (r == QEL_R_NOMORE) {
      // In a cut file this is the expected stopping point. In a whole one, a transaction that
      // overruns the end is damage.
      if (truncated) break;
      return DNS_R_BADJOURNAL;
    }
    if (r != QEL_R_SUCCESS) return r;
    // The first transaction must start at the header's first serial, and each later one where the
    // one before it ended.
    if (index.empty() ? x.from != first : x.from != index.back().to) return DNS_R_BADJOURNAL;
    index.push_back(x);
    off += kTxnHeader + x.length;
  }
  if (truncated) {
    // Only damage from outside makes this (the header names synced bytes
    // alone): say what is gone rather than serve the older zone silently.
    qel_log_write(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_JOURNAL, QEL_LOG_WARNING,
                  "journal file %s is cut short: the transactions after serial %u are lost", path.c_str(),
                  index.empty() ? first : index.back().to);
    // off is just past the last complete transaction, so the next append starts there.
    end = off;
    nonempty = !index.empty();
    if (nonempty) {
      last = index.back().to;
    } else {
      first = last = 0;
    }
    settled();
    scanned = true;
    return QEL_R_SUCCESS;
  }
  if (nonempty && (index.empty() || index.back().to != last)) return DNS_R_BADJOURNAL;
  scanned = true;
  return QEL_R_SUCCESS;
}

// Reads and checks the body again instead of relying on the earlier scan; the crc comes from the
// file, the position and count from t.
qel_result_t jfile::read(const jtxn &t, std::vector<jrecord> &out) {
  std::vector<std::uint8_t> body(t.length);
  qel_result_t r = readall(fd, t.offset + kTxnHeader, body.data(), body.size());
  if (r != QEL_R_SUCCESS) return r;
  std::uint8_t th[kTxnHeader];
  r = readall(fd, t.offset, th, sizeof(th));
  if (r != QEL_R_SUCCESS) return r;
  if (crc32(body.data(), body.size()) != get32(th + 20) || !parse_body(body.data(), body.size(), t.count, out))
    return DNS_R_BADJOURNAL;
  return QEL_R_SUCCESS;
}

// Writes the body past the current end, where no header names it yet, and then the header. An
// empty recs gives a valid transaction with a body of length 0.
qel_result_t jfile::append(std::uint32_t from, std::uint32_t to, const std::vector<jrecord> &recs, bool syncheader) {
  if (!writable) return QEL_R_NOPERM;
  if (nonempty && from != last) return QEL_R_RANGE;
  // Space for the header is reserved first and filled in last, since the length and crc are known
  // only after the records are encoded.
  std::vector<std::uint8_t> buf(kTxnHeader);
  for (const auto &rec : recs) encode_record(rec, buf);
  std::uint32_t len = (std::uint32_t)(buf.size() - kTxnHeader);
  std::memcpy(buf.data(), kTxnMagic, 4);
  put32(buf.data() + 4, len);
  put32(buf.data() + 8, from);
  put32(buf.data() + 12, to);
  put32(buf.data() + 16, (std::uint32_t)recs.size());
  put32(buf.data() + 20, crc32(buf.data() + kTxnHeader, len));
  qel_result_t r = writeall(fd, end, buf.data(), buf.size());
  // The tail and this body are synced together, unless this one joins the tail.
  bool settle = syncheader || tail + 1 >= kGroup;
  if (r == QEL_R_SUCCESS && settle && ::fdatasync(fd) != 0) r = qel_result_fromerrno(errno);
  if (r != QEL_R_SUCCESS) return r;
  // Must be built before end moves, as its offset is the old end.
  jtxn x{end, len, from, to, (std::uint32_t)recs.size()};
  // Publish: the header's own end names the new end only once the body is on disk.
  jfile::state old = save();
  if (!nonempty) first = from;
  last = to;
  end += buf.size();
  nonempty = true;
  if (settle)
    settled();
  else
    ++tail;
  r = writeheader();
  // After settled() there is no tail, so this sync() only puts the header just written on disk.
  if (r == QEL_R_SUCCESS && syncheader) r = sync();
  if (r != QEL_R_SUCCESS) {
    // Puts back the fields in memory, so the next append writes at the old end again.
    restore(old);
    return r;
  }
  // Without a scan the index stays empty; a later scan() will find this transaction in the file.
  if (scanned) index.push_back(x);
  return QEL_R_SUCCESS;
}

qel_result_t jfile::sync() {
  if (!writable) return QEL_R_NOPERM;
  if (end > dend) {
    // The tail on disk first, then the header that names it as synced.
    if (::fdatasync(fd) != 0) return qel_result_fromerrno(errno);
    jfile::state old = save();
    settled();
    qel_result_t r = writeheader();
    if (r != QEL_R_SUCCESS) {
      restore(old);
      return r;
    }
  }
  // Covers the header written above, and also one left unsynced by an earlier append.
  return ::fdatasync(fd) == 0 ? QEL_R_SUCCESS : qel_result_fromerrno(errno);
}

// True only if the name still leads to the open file (same inode and device) and the header on
// disk equals the one built from memory. An append by another process changes the header and so
// gives false.
bool jfile::current(const char *file) {
  if (fd < 0 || path != file) return false;
  struct stat a, b;
  if (::stat(file, &a) != 0 || ::fstat(fd, &b) != 0 || a.st_ino != b.st_ino || a.st_dev != b.st_dev) return false;
  std::uint8_t want[kJournalHeader], have[kJournalHeader];
  header_bytes(want);
  return readall(fd, 0, have, sizeof(have)) == QEL_R_SUCCESS && std::memcmp(want, have, sizeof(want)) == 0;
}

// The values must follow the order in which state declares its members. The index is left out
// because append() adds to it only after success.
jfile::state jfile::save() const { return {first, last, dlast, end, dend, nonempty, dnonempty, tail}; }

void jfile::restore(const state &s) {
  first = s.first;
  last = s.last;
  dlast = s.dlast;
  end = s.end;
  dend = s.dend;
  nonempty = s.nonempty;
  dnonempty = s.dnonempty;
  tail = s.tail;
}

}  // namespace qeldb

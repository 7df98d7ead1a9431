// Result texts: the core table, and the registry other libraries add theirs to.
#include <qel/result.h>
#include <qel/thread_annotations.h>

#include <atomic>
#include <cerrno>

namespace {

// Users see these in control replies, tool messages and logs: keep them stable.
const char *const core_texts[QEL_R_NR] = {
    "success",                       // 0
    "out of memory",                 // 1
    "timed out",                     // 2
    "no available threads",          // 3
    "address not available",         // 4
    "address in use",                // 5
    "permission denied",             // 6
    "no pending connections",        // 7
    "network unreachable",           // 8
    "host unreachable",              // 9
    "network down",                  // 10
    "host down",                     // 11
    "connection refused",            // 12
    "not enough free resources",     // 13
    "end of file",                   // 14
    "socket already bound",          // 15
    "reload",                        // 16
    "lock busy",                     // 17
    "already exists",                // 18
    "ran out of space",              // 19
    "operation canceled",            // 20
    "socket is not bound",           // 21
    "shutting down",                 // 22
    "not found",                     // 23
    "unexpected end of input",       // 24
    "failure",                       // 25
    "I/O error",                     // 26
    "not implemented",               // 27
    "unbalanced parentheses",        // 28
    "no more",                       // 29
    "invalid file",                  // 30
    "bad base64 encoding",           // 31
    "unexpected token",              // 32
    "quota reached",                 // 33
    "unexpected error",              // 34
    "already running",               // 35
    "ignore",                        // 36
    "address mask not contiguous",   // 37
    "file not found",                // 38
    "file already exists",           // 39
    "socket is not connected",       // 40
    "out of range",                  // 41
    "out of entropy",                // 42
    "invalid use of multicast address",  // 43
    "not a file",                    // 44
    "not a directory",               // 45
    "queue is full",                 // 46
    "address family mismatch",       // 47
    "address family not supported",  // 48
    "bad hex encoding",              // 49
    "too many open files",           // 50
    "not blocking",                  // 51
    "unbalanced quotes",             // 52
    "operation in progress",         // 53
    "connection reset",              // 54
    "soft quota reached",            // 55
    "not a valid number",            // 56
    "disabled",                      // 57
    "max size",                      // 58
    "invalid address format",        // 59
    "bad base32 encoding",           // 60
    "unset",                         // 61
    "not empty",                     // 62
    "bad input",                     // 63
    "multiple",                      // 64
};

// One registered block of codes: texts[i] belongs to code base + i. Only the pointer is kept, so
// the array and its strings must stay valid for as long as codes may be looked up.
struct table {
  qel_result_t base;
  unsigned int count;
  const char *const *texts;
};

// The array is fixed so that entries never move, which lets lookups read them without a lock.
// Entries are added at the end and are not removed or changed.
constexpr unsigned int max_tables = 32;
table tables[max_tables];
// Entries below this count are complete and may be read; the one at the count may be in the middle
// of being written.
std::atomic<unsigned int> ntables{0};
// Taken by registrations only, to keep two of them from claiming the same slot.
qel::mutex register_lock;

}  // namespace

// Core codes index their table directly and the others are searched for in order of registration.
// The result is never null: an unknown code gets a fixed text.
const char *qel_result_totext(qel_result_t result) {
  if (result < QEL_R_NR) return core_texts[result];
  // Pairs with the release store in qel_result_register, so a thread that sees the new count also
  // sees the entry it covers.
  unsigned int n = ntables.load(std::memory_order_acquire);
  for (unsigned int i = 0; i < n; i++) {
    const table &t = tables[i];
    // A table with base 1000 and count 5 covers 1000 to 1004; code 1003 reads texts[3].
    if (result >= t.base && result - t.base < t.count) {
      const char *text = t.texts[result - t.base];
      // A null entry is a gap in the table, and the search goes on to later ones.
      if (text != nullptr) return text;
    }
  }
  return "(result code text not available)";
}

qel_result_t qel_result_register(qel_result_t base, unsigned int count, const char *const *texts) {
  // Bases inside the core range are refused, since the lookup would answer those from the core
  // table and never reach the registered texts.
  if (texts == nullptr || count == 0 || base < QEL_R_NR) return QEL_R_FAILURE;
  qel::lock_guard guard(register_lock);
  // Relaxed is enough, as the count only changes under the lock held here.
  unsigned int n = ntables.load(std::memory_order_relaxed);
  for (unsigned int i = 0; i < n; i++) {
    // Registering the same array again is harmless, so a library may do it at each initialisation;
    // a different array on the same base is a conflict.
    if (tables[i].base == base) return tables[i].texts == texts ? QEL_R_SUCCESS : QEL_R_EXISTS;
  }
  if (n == max_tables) return QEL_R_NOSPACE;
  // The entry is filled before the count is raised. The other way round, a concurrent lookup could
  // read an unfinished table.
  tables[n] = table{base, count, texts};
  ntables.store(n + 1, std::memory_order_release);
  return QEL_R_SUCCESS;
}

// Several errno values may share one result, so the mapping cannot be reversed; values not listed
// become QEL_R_UNEXPECTED.
qel_result_t qel_result_fromerrno(int err) {
  switch (err) {
    case 0: return QEL_R_SUCCESS;
    case ENOENT: return QEL_R_FILENOTFOUND;
    case EEXIST: return QEL_R_FILEEXISTS;
    // A read-only file system is reported like missing permission.
    case EACCES: case EPERM: case EROFS: return QEL_R_NOPERM;
    case ENOMEM: return QEL_R_NOMEMORY;
    case ENOSPC: case EFBIG: case EDQUOT: return QEL_R_NOSPACE;
    case ENOTDIR: return QEL_R_NOTDIRECTORY;
    case EISDIR: return QEL_R_NOTFILE;
    case EIO: return QEL_R_IOERROR;
    // Covers both the process's own limit (EMFILE) and the system-wide one (ENFILE).
    case EMFILE: case ENFILE: return QEL_R_TOOMANYOPENFILES;
    case ENOTEMPTY: return QEL_R_NOTEMPTY;
    // EINVAL is read as a bad file name or file, which suits file calls better than socket calls.
    case ENAMETOOLONG: case EINVAL: return QEL_R_INVALIDFILE;
    case ETIMEDOUT: return QEL_R_TIMEDOUT;
    case ECONNREFUSED: return QEL_R_CONNREFUSED;
    case ECONNRESET: return QEL_R_CONNECTIONRESET;
    case EADDRINUSE: return QEL_R_ADDRINUSE;
    case EADDRNOTAVAIL: return QEL_R_ADDRNOTAVAIL;
    case ENETUNREACH: return QEL_R_NETUNREACH;
    case EHOSTUNREACH: return QEL_R_HOSTUNREACH;
    case ENETDOWN: return QEL_R_NETDOWN;
    case EHOSTDOWN: return QEL_R_HOSTDOWN;
    case EAFNOSUPPORT: return QEL_R_FAMILYNOSUPPORT;
    case EINPROGRESS: return QEL_R_INPROGRESS;
    case ENOTCONN: return QEL_R_NOTCONNECTED;
    // EWOULDBLOCK has the same value as EAGAIN on Linux, so it lands here too, and a label of its
    // own would be a duplicate case.
    case EAGAIN: case ENOBUFS: return QEL_R_NORESOURCES;
    default: return QEL_R_UNEXPECTED;
  }
}

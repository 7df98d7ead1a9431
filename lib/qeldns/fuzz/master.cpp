// Fuzz target: the master-file loader on text (first byte even) or raw images.
#include <dns/callbacks.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/masterdump.h>
#include <dns/result.h>
#include <qel/mem.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

// Text loads of at least this many bytes run in stages, parsed in chunks of
// about this many (master.cpp).
extern std::size_t dns__master_stagedmin;
extern std::size_t dns__master_chunkmin;

// Raw files of at least this many bytes are read on threads (master_raw.cpp).
extern std::size_t dns__master_rawpipedmin;

namespace {

void quiet(dns_rdatacallbacks_t *, const char *, ...) {}

qel_result_t add(void *, const dns_name_t *name, dns_rdataset_t *set) {
  // Whatever was accepted prints, in both forms (on each adding thread).
  thread_local static char buf[1 << 20];
  qel_buffer_t b;
  qel_buffer_init(&b, buf, sizeof buf);
  (void)dns_master_rdatasettotext(name, set, &dns_master_style_full, &b);
  qel_buffer_init(&b, buf, sizeof buf);
  (void)dns_master_rawrdataset(name, set, &b);
  return QEL_R_SUCCESS;
}

// Sets taken on two shards at once, as a database takes them.
unsigned int shardof(void *, const dns_name_t *name) {
  unsigned int h = 0;
  for (unsigned int i = 0; i < name->length; i++) h += (unsigned char)std::tolower(name->ndata[i]);
  return h % 2;
}
qel_result_t addshard(void *arg, unsigned int, const dns_name_t *name, dns_rdataset_t *set) {
  return add(arg, name, set);
}
// A raw file's runs of owners in canonical order, as a database takes them.
void shardrun(void *, unsigned int shard, std::size_t) {
  if (shard > 1) std::abort();
}
void joinruns(void *) {}
// An owner named ahead: a whole wire name, as a database reads it.
void aheadshard(void *, unsigned int shard, const unsigned char *name) {
  unsigned int length = 0;
  while (name[length] != 0) length += name[length] + 1u;
  if (length > 254 || shard > 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static qel_mem_t *mctx = [] {
    qel_mem_t *m = nullptr;
    (void)qel_mem_create(0, 0, &m);
    dns_result_register();
    return m;
  }();
  if (size < 1) return 0;
  dns_fixedname_t fn;
  dns_name_t *origin = dns_fixedname_initname(&fn);
  (void)dns_name_fromstring(origin, "example.", 0, nullptr);
  dns_rdatacallbacks_t cb;
  dns_rdatacallbacks_init(&cb);
  cb.add = add;
  cb.error = quiet;
  cb.warn = quiet;
  unsigned int options = DNS_MASTER_NOINCLUDE | DNS_MASTER_MANYERRORS | DNS_MASTER_CHECKNAMES |
                         DNS_MASTER_CHECKWILDCARD | DNS_MASTER_CHECKDUPRR;
  if ((data[0] & 1) == 0) {
    // Bit 1: the staged load (parser threads), which stops at the first
    // error; bit 2: its sets added on two threads; bit 3: the file parsed in
    // chunks cut at nearly every owner, on several threads.
    const bool staged = (data[0] & 2) != 0;
    dns__master_stagedmin = staged ? 0 : ~(std::size_t)0;
    static const std::size_t chunkmin = dns__master_chunkmin;
    dns__master_chunkmin = (data[0] & 8) != 0 ? 1 : chunkmin;
    if (staged) options &= ~DNS_MASTER_MANYERRORS;
    if (staged && (data[0] & 4) != 0) {
      cb.setshards = [](void *, unsigned int count, std::size_t, std::size_t) { return count < 2 ? count : 2u; };
      cb.shardof = shardof;
      cb.addshard = addshard;
      cb.aheadshard = aheadshard;
    }
    qel_buffer_t b;
    qel_buffer_init(&b, const_cast<std::uint8_t *>(data + 1), (unsigned int)(size - 1));
    qel_buffer_add(&b, (unsigned int)(size - 1));
    (void)dns_master_loadbuffer(&b, origin, origin, 1, options, &cb, mctx);
  } else if ((data[0] & 2) == 0) {
    (void)dns_master_loadraw(data + 1, size - 1, "fuzz", origin, origin, 1, 0, &cb, mctx);
  } else {
    // Bit 1: read from a file on threads, the receiver told how many owners
    // to expect; bit 2: its sets added on two threads, in runs.
    static const int fd = memfd_create("fuzz-raw", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data + 1, size - 1, 0) != (ssize_t)(size - 1)) return 0;
    cb.setshards = [](void *, unsigned int count, std::size_t, std::size_t) { return count < 2 ? count : 2u; };
    if ((data[0] & 4) != 0) {
      cb.addshard = addshard;
      cb.shardrun = shardrun;
      cb.joinruns = joinruns;
    }
    dns__master_rawpipedmin = 0;
    (void)dns_master_loadfile2(path.c_str(), origin, origin, 1, 0, &cb, mctx, dns_masterformat_raw);
  }
  return 0;
}

// The resolver-file parser on arbitrary file contents; the record's limits must hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include <slimr/conf.h>

namespace {
void *fz_alloc(void *, size_t size) { return std::malloc(size); }
void fz_free(void *, void *mem, size_t) { std::free(mem); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The context is made on the first input and kept for later ones, so slimr_conf_clear at the end
  // must release what each parse stored.
  static slimr_context_t *ctx = [] {
    slimr_context_t *c = nullptr;
    if (slimr_context_create(&c, nullptr, fz_alloc, fz_free, SLIMR_CONTEXT_SERVERMODE) != 0) {
      std::abort();
    }
    return c;
  }();
  static int fd = memfd_create("resolv.conf", 0);
  static char path[64];
  if (fd < 0) {
    std::abort();
  }
  // Opening the /proc path gives the parser a file description of its own at offset 0, whatever
  // fd's position is.
  std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  // Truncating first drops the tail of a longer earlier input. Any failure here aborts, since the
  // parser would otherwise see contents other than data.
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  if (slimr_conf_parse(ctx, path) == 0) {
    const slimr_conf_t *c = slimr_conf_get(ctx);
    if (c->nscount > SLIMR_CONFMAXNAMESERVERS || c->slimrcount > SLIMR_CONFMAXSLIMRSERVERS ||
        c->searchcount > SLIMR_CONFMAXSEARCH || c->sortlistcount > SLIMR_CONFMAXSORTLIST ||
        c->ndots > SLIMR_CONFMAXNDOTS) {
      std::abort();
    }
    for (int i = 0; i < c->searchcount; i++) {
      // These characters could end or break out of a quoted string in configuration text.
      if (std::strpbrk(c->search[i], "\"; {}\\") != nullptr) std::abort();
    }
  }
  slimr_conf_clear(ctx);
  return 0;
}

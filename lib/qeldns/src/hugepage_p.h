// Room on huge pages where the system gives them on request (transparent
// huge pages in "madvise" mode): faulting it in, and giving it back, costs
// one fault or unmapping per huge page instead of one per page. Used by the
// loads' large allocations: a master file's text and the slabs' blocks.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace dns_hugepage {

constexpr std::size_t kSize = std::size_t{2} << 20;

// The first huge page's start at or after p (in an allocation of kSize more
// than wanted, the aligned stretch inside it).
inline void *align(void *p) {
  return reinterpret_cast<void *>((reinterpret_cast<std::uintptr_t>(p) + kSize - 1) & ~(std::uintptr_t)(kSize - 1));
}

// [p, p + len), aligned to kSize, asked for on huge pages; without the
// advice (or where the system refuses it) the room stays on pages.
inline void advise(void *p, std::size_t len) {
#ifdef MADV_HUGEPAGE
  (void)madvise(p, len, MADV_HUGEPAGE);
#else
  (void)p;
  (void)len;
#endif
}

}  // namespace dns_hugepage

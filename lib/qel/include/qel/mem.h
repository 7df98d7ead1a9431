// Memory contexts: named, reference-counted allocators with accounting
// (bytes in use, peak, total, blocks), an optional size limit, water marks and
// the debugging modes of qel_mem_debugging. Long-lived objects of every library
// come from a context so that leak checks and memory reports are real.
//
//   qel_mem_t *mctx = nullptr;
//   if (qel_mem_create(0, 0, &mctx) != QEL_R_SUCCESS) ...
//   auto *p = (char *)qel_mem_get(mctx, 64); ... qel_mem_put(mctx, p, 64);
//   auto *obj = qel_mem_new<thing>(mctx, args...); ... qel_mem_delete(mctx, obj);
//   qel_mem_destroy(&mctx);
//
// Allocation failure returns null (callers map it to QEL_R_NOMEMORY).
#pragma once

#include <qel/types.h>

#include <cstddef>
#include <cstdio>
#include <new>
#include <type_traits>
#include <utility>

// Bits of qel_mem_debugging; read when a context is created, so set them first.
#define QEL_MEM_DEBUGTRACE 0x01u   // every get/put on stderr
#define QEL_MEM_DEBUGRECORD 0x02u  // remember every block (file, line); leaks listed at destroy
#define QEL_MEM_DEBUGUSAGE 0x04u   // count blocks per size, shown by qel_mem_stats
#define QEL_MEM_DEBUGSIZE 0x08u    // check the size given to put against the block
#define QEL_MEM_DEBUGCTX 0x10u     // record the context of every block (checked at put)
extern unsigned int qel_mem_debugging;

// Water-mark events.
#define QEL_MEM_HIWATER 1
#define QEL_MEM_LOWATER 0
using qel_mem_water_t = void (*)(void *arg, int mark);

// maxsize: 0 = no limit, otherwise gets beyond it fail; target is a hint (unused).
[[nodiscard]] qel_result_t qel_mem_create(std::size_t maxsize, std::size_t target, qel_mem_t **mctxp);
void qel_mem_attach(qel_mem_t *source, qel_mem_t **targetp);
// Drops the reference; the last one destroys the context.
void qel_mem_detach(qel_mem_t **mctxp);
// The caller's reference must be the last one. Blocks still in use are
// reported on stderr (with file and line in record mode).
void qel_mem_destroy(qel_mem_t **mctxp);
// Report contexts that were never destroyed (name and bytes in use) on `file`.
void qel_mem_checkdestroyed(std::FILE *file);

void qel_mem_setname(qel_mem_t *mctx, const char *name, void *tag = nullptr);
const char *qel_mem_getname(const qel_mem_t *mctx);
// When in-use bytes rise above hiwater, water(arg, QEL_MEM_HIWATER) is called
// once; when they fall below lowater afterwards, water(arg, QEL_MEM_LOWATER).
// A null callback (or hiwater 0) turns the marks off.
void qel_mem_setwater(qel_mem_t *mctx, qel_mem_water_t water, void *arg, std::size_t hiwater,
                      std::size_t lowater);
bool qel_mem_isovermem(const qel_mem_t *mctx);

std::size_t qel_mem_inuse(const qel_mem_t *mctx);
std::size_t qel_mem_maxinuse(const qel_mem_t *mctx);
std::size_t qel_mem_total(const qel_mem_t *mctx);
unsigned int qel_mem_references(const qel_mem_t *mctx);

// Usage table on `out`: context, in use, peak, total, blocks; pools; in record
// mode every outstanding block.
void qel_mem_stats(qel_mem_t *mctx, std::FILE *out);

// The statistics channel's report: writes the element "memory" holding
// contexts/context/{id, name, references, total, inuse, maxinuse, blocksize,
// pools, hiwater, lowater} for every live context and summary/{TotalUse,
// InUse, BlockSize, ContextSize, Lost}. Returns the last writer result:
// negative on failure.
struct _xmlTextWriter;
typedef struct _xmlTextWriter *xmlTextWriterPtr;
int qel_mem_renderxml(xmlTextWriterPtr writer);

// The calls behind the macros (file and line go to trace and record mode).
void *qel__mem_get(qel_mem_t *mctx, std::size_t size, const char *file, unsigned int line);
void qel__mem_put(qel_mem_t *mctx, void *p, std::size_t size, const char *file, unsigned int line);
void qel__mem_putanddetach(qel_mem_t **mctxp, void *p, std::size_t size, const char *file,
                           unsigned int line);
void *qel__mem_allocate(qel_mem_t *mctx, std::size_t size, const char *file, unsigned int line);
void *qel__mem_reallocate(qel_mem_t *mctx, void *p, std::size_t size, const char *file,
                          unsigned int line);
void qel__mem_free(qel_mem_t *mctx, void *p, const char *file, unsigned int line);
char *qel__mem_strdup(qel_mem_t *mctx, const char *s, const char *file, unsigned int line);
char *qel__mem_strndup(qel_mem_t *mctx, const char *s, std::size_t n, const char *file,
                       unsigned int line);

// Sized blocks: the size is given again to put.
#define qel_mem_get(mctx, size) qel__mem_get((mctx), (size), __FILE__, __LINE__)
#define qel_mem_put(mctx, p, size) qel__mem_put((mctx), (p), (size), __FILE__, __LINE__)
// Put the block, then detach *mctxp (the block's holder owned a reference).
#define qel_mem_putanddetach(mctxp, p, size) qel__mem_putanddetach((mctxp), (p), (size), __FILE__, __LINE__)
// Unsized blocks (the context remembers the size). free(null) is a no-op.
#define qel_mem_allocate(mctx, size) qel__mem_allocate((mctx), (size), __FILE__, __LINE__)
#define qel_mem_reallocate(mctx, p, size) qel__mem_reallocate((mctx), (p), (size), __FILE__, __LINE__)
#define qel_mem_free(mctx, p) qel__mem_free((mctx), (p), __FILE__, __LINE__)
#define qel_mem_strdup(mctx, s) qel__mem_strdup((mctx), (s), __FILE__, __LINE__)
#define qel_mem_strndup(mctx, s, n) qel__mem_strndup((mctx), (s), (n), __FILE__, __LINE__)

// C++ objects in a context. T must be the dynamic type at qel_mem_delete
// (the block's size is sizeof(T)). A throwing constructor yields null.
// The caller's file and line come from the default arguments, evaluated at the call.
struct qel_mem_site {
  qel_mem_t *mctx;
  const char *file;
  unsigned int line;
  qel_mem_site(qel_mem_t *m, const char *f = __builtin_FILE(), unsigned int l = __builtin_LINE())
      : mctx(m), file(f), line(l) {}
};

template <class T, class... Args>
[[nodiscard]] T *qel_mem_new(qel_mem_site site, Args &&...args) noexcept {
  static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned type");
  void *p = qel__mem_get(site.mctx, sizeof(T), site.file, site.line);
  if (p == nullptr) return nullptr;
  try {
    return ::new (p) T(std::forward<Args>(args)...);
  } catch (...) {
    qel__mem_put(site.mctx, p, sizeof(T), site.file, site.line);
    return nullptr;
  }
}

template <class T>
void qel_mem_delete(qel_mem_site site, T *p) noexcept {
  if (p == nullptr) return;
  p->~T();
  qel__mem_put(site.mctx, (void *)p, sizeof(T), site.file, site.line);
}

// Deletes an object that holds its own reference to its context (`mctx`),
// then drops that reference: the block goes back before the context can.
template <class T>
void qel_mem_deleteanddetach(T *p, const char *file = __builtin_FILE(),
                             unsigned int line = __builtin_LINE()) noexcept {
  qel_mem_t *mctx = p->mctx;
  qel_mem_delete(qel_mem_site(mctx, file, line), p);
  qel_mem_detach(&mctx);
}

// Deleter for std::unique_ptr<T, qel_mem_deleter<T>>.
template <class T>
struct qel_mem_deleter {
  qel_mem_t *mctx;
  void operator()(T *p) const noexcept { qel_mem_delete(mctx, p); }
};

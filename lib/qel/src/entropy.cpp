// Entropy pools on OpenSSL's generator: sources add, never replace.
#include <qel/entropy.h>

#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/mem.h>
#include <qel/random.h>
#include <qel/result.h>
#include <qel/thread_annotations.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

// Manages reference-counted pools and their sources, while the random bytes handed out come from
// qel_random_buf whichever pool is given. Naming a file reads its start once and mixes that into
// OpenSSL's process-wide generator, so the source object made afterwards holds neither descriptor
// nor data. Sources on a pool's list are freed with the pool; a source from
// qel_entropy_usebestsource holds a reference instead and keeps the pool alive until it is
// destroyed.
#define ENT_MAGIC QEL_MAGIC('E', 'n', 't', 'e')
#define SOURCE_MAGIC QEL_MAGIC('E', 'n', 't', 's')

namespace {

enum source_kind { source_system, source_file, source_keyboard };

constexpr size_t file_read_max = 4096;

}  // namespace

struct qel_entropysource {
  unsigned int magic = SOURCE_MAGIC;
  source_kind kind = source_system;
  qel_entropy_t *ent = nullptr;       // attached, except for the pool's own sources
  qel_entropysource *next = nullptr;  // on the pool's list
  bool on_pool_list = false;          // made by createfilesource: the pool destroys it
};

// The lock covers only the list of owned sources; the reference count is atomic and changes
// without it.
struct qel_entropy {
  unsigned int magic = ENT_MAGIC;
  qel_mem_t *mctx = nullptr;
  std::atomic<unsigned int> references{1};
  qel::mutex lock;
  qel_entropysource *owned QEL_GUARDED_BY(lock) = nullptr;  // sources the pool destroys
};

namespace {

qel_result_t mix_file(const char *fname) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang.
  int fd = open(fname, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return QEL_R_FILENOTFOUND;
    if (e == EACCES || e == EPERM) return QEL_R_NOPERM;
    return QEL_R_IOERROR;
  }
  unsigned char buf[file_read_max];
  size_t got = 0;
  // Joins short reads and retries after a signal. A 100-byte file gives 100, then 0, and the loop
  // ends with got at 100; a read error also ends it and keeps what came before.
  while (got < sizeof(buf)) {
    ssize_t n = read(fd, buf + got, sizeof(buf) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got == 0) return QEL_R_NOENTROPY;
  // Credited with no entropy: the system seed stays what the output rests on.
  RAND_add(buf, static_cast<int>(got), 0.0);
  // A plain memset on a buffer about to go out of scope could be optimised away.
  OPENSSL_cleanse(buf, sizeof(buf));
  return QEL_R_SUCCESS;
}

qel_result_t new_source(qel_entropy_t *ent, source_kind kind, qel_entropysource **out) {
  auto *s = qel_mem_new<qel_entropysource>(ent->mctx);
  if (s == nullptr) return QEL_R_NOMEMORY;
  s->kind = kind;
  qel_entropy_attach(ent, &s->ent);
  *out = s;
  return QEL_R_SUCCESS;
}

void free_source(qel_entropysource *s) {
  // Copied out because s is gone after the delete. The detach comes last since it may destroy the
  // pool, whose memory context the delete still needs.
  qel_entropy_t *ent = s->ent;
  s->magic = 0;
  qel_mem_delete(ent->mctx, s);
  qel_entropy_detach(&ent);
}

}  // namespace

qel_result_t qel_entropy_create(qel_mem_t *mctx, qel_entropy_t **entp) {
  REQUIRE(mctx != nullptr);
  REQUIRE(entp != nullptr && *entp == nullptr);
  auto *ent = qel_mem_new<qel_entropy>(mctx);
  if (ent == nullptr) return QEL_R_NOMEMORY;
  qel_mem_attach(mctx, &ent->mctx);
  *entp = ent;
  return QEL_R_SUCCESS;
}

void qel_entropy_attach(qel_entropy_t *ent, qel_entropy_t **entp) {
  REQUIRE(QEL_MAGIC_VALID(ent, ENT_MAGIC));
  REQUIRE(entp != nullptr && *entp == nullptr);
  ent->references.fetch_add(1);
  *entp = ent;
}

void qel_entropy_detach(qel_entropy_t **entp) {
  REQUIRE(entp != nullptr && QEL_MAGIC_VALID(*entp, ENT_MAGIC));
  qel_entropy_t *ent = *entp;
  *entp = nullptr;
  // fetch_sub returns the count before the subtraction, so 1 marks the last holder; with two
  // holders the first to leave sees 2 and returns.
  if (ent->references.fetch_sub(1) != 1) return;
  qel_mem_t *mctx = ent->mctx;
  qel_entropysource *owned;
  {
    // The inner block releases the lock before the pool, and the mutex inside it, is deleted.
    qel::lock_guard g(ent->lock);
    owned = ent->owned;
    ent->owned = nullptr;
  }
  for (qel_entropysource *s = owned, *next; s != nullptr; s = next) {
    next = s->next;
    s->magic = 0;
    // Freed directly and not through free_source, which would detach from a pool whose count is
    // already zero.
    qel_mem_delete(mctx, s);
  }
  ent->magic = 0;
  qel_mem_deleteanddetach(ent);
}

qel_result_t qel_entropy_createfilesource(qel_entropy_t *ent, const char *fname) {
  REQUIRE(QEL_MAGIC_VALID(ent, ENT_MAGIC) && fname != nullptr);
  qel_result_t r = mix_file(fname);
  if (r != QEL_R_SUCCESS) return r;
  // Owned by the pool (no reference of its own): it goes when the pool goes.
  auto *s = qel_mem_new<qel_entropysource>(ent->mctx);
  if (s == nullptr) return QEL_R_NOMEMORY;
  s->kind = source_file;
  s->ent = ent;
  // The source is filled in first, so the lock is needed only while linking it at the head of the
  // list.
  qel::lock_guard g(ent->lock);
  s->on_pool_list = true;
  s->next = ent->owned;
  ent->owned = s;
  return QEL_R_SUCCESS;
}

qel_result_t qel_entropy_usebestsource(qel_entropy_t *ent, qel_entropysource_t **sourcep,
                                       const char *randomfile, int use_keyboard) {
  REQUIRE(QEL_MAGIC_VALID(ent, ENT_MAGIC));
  REQUIRE(sourcep != nullptr && *sourcep == nullptr);
  source_kind kind = source_system;
  // A file takes precedence over the keyboard setting, and if it cannot be read the call fails
  // without falling back to another kind.
  if (randomfile != nullptr) {
    qel_result_t r = mix_file(randomfile);
    if (r != QEL_R_SUCCESS) return r;
    kind = source_file;
  } else if (use_keyboard == QEL_ENTROPY_KEYBOARDYES) {
    kind = source_keyboard;
  }
  return new_source(ent, kind, sourcep);
}

void qel_entropy_destroysource(qel_entropysource_t **sourcep) {
  REQUIRE(sourcep != nullptr && QEL_MAGIC_VALID(*sourcep, SOURCE_MAGIC));
  qel_entropysource *s = *sourcep;
  // Freeing a listed source here would leave a dangling entry for the pool to free again, and
  // would drop a reference that was never taken.
  REQUIRE(!s->on_pool_list);  // those belong to their pool
  *sourcep = nullptr;
  free_source(s);
}

void qel_entropy_stopcallbacksources(qel_entropy_t *ent) { REQUIRE(QEL_MAGIC_VALID(ent, ENT_MAGIC)); }

qel_result_t qel_entropy_getdata(qel_entropy_t *ent, void *data, unsigned int length, unsigned int *returned,
                                 unsigned int flags) {
  REQUIRE(QEL_MAGIC_VALID(ent, ENT_MAGIC));
  REQUIRE(data != nullptr || length == 0);
  qel_random_buf(data, length);
  if (returned != nullptr) *returned = length;
  return QEL_R_SUCCESS;
}

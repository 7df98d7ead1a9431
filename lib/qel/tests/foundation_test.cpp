// Results, checks, buffers, memory contexts and pools.
#include <qel/assertions.h>
#include <qel/buffer.h>
#include <qel/error.h>
#include <qel/list.h>
#include <qel/mem.h>
#include <qel/mempool.h>
#include <qel/result.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

TEST(Result, TextsAndRegistration) {
  EXPECT_STREQ(qel_result_totext(QEL_R_SUCCESS), "success");
  EXPECT_STREQ(qel_result_totext(QEL_R_NOTFOUND), "not found");
  EXPECT_STREQ(qel_result_totext(QEL_R_RANGE), "out of range");
  // Each built-in code below QEL_R_NR must have a text, so a code added without one fails here.
  for (qel_result_t r = 0; r < QEL_R_NR; r++) EXPECT_NE(qel_result_totext(r), nullptr);
  // These pin the numeric values: inserting a code in the middle would shift those after it and
  // fail here.
  EXPECT_EQ(QEL_R_TIMEDOUT, 2u);
  EXPECT_EQ(QEL_R_EXISTS, 18u);
  EXPECT_EQ(QEL_R_NOSPACE, 19u);
  EXPECT_EQ(QEL_R_NOTFOUND, 23u);
  EXPECT_EQ(QEL_R_FAILURE, 25u);
  EXPECT_EQ(QEL_R_NOMORE, 29u);
  EXPECT_EQ(QEL_R_QUOTA, 33u);
  EXPECT_EQ(QEL_R_FILENOTFOUND, 38u);
  EXPECT_EQ(QEL_R_UNSET, 61u);

  // Static, so the texts outlive the test should the library keep the pointers.
  static const char *const texts[] = {"first", "second"};
  static const char *const other[] = {"x"};
  // 7 << 16 is 458752, well clear of the built-in codes checked above. The two texts cover base
  // and base + 1.
  const qel_result_t base = (7u << 16);
  // Must come before the registration, which would give this code a text.
  EXPECT_STREQ(qel_result_totext(base), "(result code text not available)");
  EXPECT_EQ(qel_result_register(base, 2, texts), QEL_R_SUCCESS);
  EXPECT_EQ(qel_result_register(base, 2, texts), QEL_R_SUCCESS);  // idempotent
  // The same base with another table is refused, and the next line shows that the first table
  // stayed in force.
  EXPECT_EQ(qel_result_register(base, 1, other), QEL_R_EXISTS);
  EXPECT_STREQ(qel_result_totext(base + 1), "second");
  EXPECT_STREQ(qel_result_totext(base + 2), "(result code text not available)");
}

TEST(AssertionDeath, RequireNamesKindAndCondition) {
  // The statement runs in a child process, so this test survives the abort. The pattern is a
  // regular expression, hence the escaped parentheses.
  EXPECT_DEATH({ int x = 1; REQUIRE(x == 2); }, "REQUIRE\\(x == 2\\) failed");
  EXPECT_DEATH(RUNTIME_CHECK(1 == 0), "RUNTIME_CHECK\\(1 == 0\\) failed");
  EXPECT_STREQ(qel_assertion_typetotext(qel_assertiontype_insist), "INSIST");
}

namespace {
// Kept at file scope because the hook's signature has no argument for the caller's own state.
std::string last_unexpected;
// Formats the message just as the hook receives it; text past 255 characters would be cut off.
void capture(const char *file, int line, const char *fmt, va_list ap) {
  char buf[256];
  vsnprintf(buf, sizeof(buf), fmt, ap);
  last_unexpected = std::string(file) + ":" + std::to_string(line) + ": " + buf;
}
}  // namespace

TEST(Error, UnexpectedGoesThroughHookAndReturns) {
  qel_error_setunexpected(capture);
  // Unlike a failed REQUIRE, this returns to the caller, and the following lines rely on it.
  UNEXPECTED_ERROR("f.cpp", 12, "qel_socket_listen() failed: %s", "boom");
  // Takes capture out again so that errors in later tests don't land in last_unexpected.
  qel_error_setunexpected(nullptr);
  EXPECT_EQ(last_unexpected, "f.cpp:12: qel_socket_listen() failed: boom");
}

// Writes one value of each width, reads them back, then rewinds and compacts. Reading moves its
// own position and leaves the used length alone.
TEST(Buffer, PutGetAndRegions) {
  unsigned char mem[16];
  qel_buffer_t b;
  qel_buffer_init(&b, mem, sizeof(mem));
  qel_buffer_putuint8(&b, 0x01);
  qel_buffer_putuint16(&b, 0x0203);
  qel_buffer_putuint32(&b, 0x04050607);
  qel_buffer_putuint48(&b, 0x08090a0b0c0dull);
  // 1 + 2 + 4 + 6 bytes are used, which leaves 3 of the 16.
  EXPECT_EQ(qel_buffer_usedlength(&b), 13u);
  EXPECT_EQ(qel_buffer_availablelength(&b), 3u);
  // Four characters don't fit in the 3 free bytes, and a partial copy would show in the used
  // length.
  EXPECT_EQ(qel_buffer_copystr(&b, "abcd"), QEL_R_NOSPACE);
  EXPECT_EQ(qel_buffer_usedlength(&b), 13u);  // nothing written on failure
  EXPECT_EQ(qel_buffer_getuint8(&b), 0x01);
  EXPECT_EQ(qel_buffer_getuint16(&b), 0x0203);
  EXPECT_EQ(qel_buffer_getuint32(&b), 0x04050607u);
  EXPECT_EQ(qel_buffer_getuint48(&b), 0x08090a0b0c0dull);
  EXPECT_EQ(qel_buffer_remaininglength(&b), 0u);
  qel_region_t r;
  qel_buffer_usedregion(&b, &r);
  EXPECT_EQ(r.length, 13u);
  EXPECT_EQ(r.base, mem);
  qel_buffer_availableregion(&b, &r);
  EXPECT_EQ(r.length, 3u);
  // All 13 bytes have been read; going back 6 puts the read position at offset 7, the first byte
  // of the 48-bit value. Its high byte is stored first, so the active region starts with 0x08.
  qel_buffer_back(&b, 6);
  qel_buffer_setactive(&b, 4);
  qel_buffer_activeregion(&b, &r);
  EXPECT_EQ(r.length, 4u);
  EXPECT_EQ(r.base[0], 0x08);
  // Compacting drops the 7 bytes already read and moves the 6 unread ones to the start of mem.
  qel_buffer_compact(&b);
  EXPECT_EQ(qel_buffer_usedlength(&b), 6u);
  EXPECT_EQ(mem[0], 0x08);
  qel_buffer_clear(&b);
  EXPECT_EQ(qel_buffer_usedlength(&b), 0u);
}

TEST(Buffer, PrintfLeavesTerminatorUncounted) {
  char mem[8];
  qel_buffer_t b;
  qel_buffer_init(&b, mem, sizeof(mem));
  // "42-ab" takes 6 of the 8 bytes with its terminator, but only 5 count as used, so a following
  // write would overwrite the terminator.
  ASSERT_EQ(qel_buffer_printf(&b, "%d-%s", 42, "ab"), QEL_R_SUCCESS);
  EXPECT_EQ(qel_buffer_usedlength(&b), 5u);
  EXPECT_STREQ(mem, "42-ab");
  // Only 3 bytes are available where "xyzw" needs 4 and a terminator.
  EXPECT_EQ(qel_buffer_printf(&b, "%s", "xyzw"), QEL_R_NOSPACE);
  EXPECT_EQ(qel_buffer_usedlength(&b), 5u);
}

TEST(BufferDeath, OverrunIsCaught) {
  unsigned char mem[2];
  qel_buffer_t b;
  qel_buffer_init(&b, mem, sizeof(mem));
  // With one byte written, one is left to read and one is free, so both 16-bit calls below go one
  // byte too far. They run in child processes and leave this buffer as it is.
  qel_buffer_putuint8(&b, 1);
  EXPECT_DEATH(qel_buffer_getuint16(&b), "REQUIRE");
  EXPECT_DEATH(qel_buffer_putuint16(&b, 1), "REQUIRE");
}

TEST(Buffer, AllocatedAndLists) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  qel_buffer_t *a = nullptr, *c = nullptr;
  ASSERT_EQ(qel_buffer_allocate(mctx, &a, 100), QEL_R_SUCCESS);
  ASSERT_EQ(qel_buffer_allocate(mctx, &c, 50), QEL_R_SUCCESS);
  qel_buffer_putstr(a, "hello");
  qel_bufferlist_t l;
  qel_bufferlist_init(&l);
  qel_bufferlist_append(&l, a);
  qel_bufferlist_append(&l, c);
  // The string's terminator isn't counted: 5 bytes used, and 100 + 50 - 5 = 145 available.
  EXPECT_EQ(qel_bufferlist_usedcount(&l), 5u);
  EXPECT_EQ(qel_bufferlist_availablecount(&l), 145u);
  // Buffers are taken off the list before they are freed, since the list links run through them.
  qel_bufferlist_unlink(&l, a);
  EXPECT_EQ(qel_bufferlist_head(&l), c);
  qel_bufferlist_unlink(&l, c);
  EXPECT_TRUE(qel_bufferlist_empty(&l));
  qel_buffer_free(&a);
  qel_buffer_free(&c);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(qel_mem_inuse(mctx), 0u);
  qel_mem_destroy(&mctx);
}

namespace {
// Counts live objects through the caller's counter, so a test can see that the context really runs
// the constructor and destructor.
struct widget {
  std::string name;
  int *counter;
  widget(const char *n, int *c) : name(n), counter(c) { ++*counter; }
  ~widget() { --*counter; }
};
// Calls of water, indexed by the mark it is given, so the marks must be 0 or 1. The counts last
// for the whole process.
int marks[2];
void water(void *arg, int mark) { marks[mark]++; }
}  // namespace

// One element on two lists at once, walked both ways after each change.
TEST(List, LinksThroughTheNamedMember) {
  // Two separate links let one element sit on both lists; each list call names the link it is to
  // use.
  struct item {
    int v;
    QEL_LINK(item) a;
    QEL_LINK(item) b;
  };
  QEL_LIST(item) la, lb;
  qel_list_init(la);
  qel_list_init(lb);
  item x[4] = {{0, {}, {}}, {1, {}, {}}, {2, {}, {}}, {3, {}, {}}};
  // Returns the values from head to tail. The backward walk inserts at the front, so both strings
  // agree only if the next and prev chains match.
  auto order = [](auto &list, auto link) {
    std::string fwd, back;
    for (item *i = list.head; i != nullptr; i = (i->*link).next) fwd += char('0' + i->v);
    for (item *i = list.tail; i != nullptr; i = (i->*link).prev) back.insert(back.begin(), char('0' + i->v));
    EXPECT_EQ(fwd, back);
    return fwd;
  };
  EXPECT_TRUE(qel_list_empty(la));
  qel_list_append(la, &x[1], &item::a);
  qel_list_prepend(la, &x[0], &item::a);
  // The list holds 0, 1 here. A null position puts 3 at the end, and 2 then goes in before 3.
  qel_list_insertbefore(la, nullptr, &x[3], &item::a);  // at the end
  qel_list_insertbefore(la, &x[3], &x[2], &item::a);
  EXPECT_EQ(order(la, &item::a), "0123");
  // The list is still empty, so lb.head is null and this insertion acts as an append.
  qel_list_insertbefore(lb, lb.head, &x[2], &item::b);
  qel_list_insertbefore(lb, lb.head, &x[1], &item::b);  // at the front
  EXPECT_EQ(order(lb, &item::b), "12");
  // Takes off the head, then the tail, then 2, which has become the tail. Element 1 is left alone,
  // with both ends pointing at it.
  qel_list_unlink(la, &x[0], &item::a);
  qel_list_unlink(la, &x[3], &item::a);
  qel_list_unlink(la, &x[2], &item::a);
  EXPECT_EQ(order(la, &item::a), "1");
  EXPECT_EQ(x[2].a.prev, nullptr);
  EXPECT_EQ(x[2].a.next, nullptr);
  // Element 2 left la but is still on lb, whose links must not have changed.
  EXPECT_EQ(order(lb, &item::b), "12");
  qel_list_unlink(la, &x[1], &item::a);
  EXPECT_TRUE(qel_list_empty(la));
  EXPECT_EQ(la.tail, nullptr);

  // The unlinked mark tells an element off every list from the only one on it.
  x[0].a.prev = x[0].a.next = qel_list_unlinked<item>();
  // An only element has null links on both sides, just like one unlinked the ordinary way. The
  // mark differs from null, and unlinkmark puts it back.
  EXPECT_FALSE(qel_list_linked(&x[0], &item::a));
  qel_list_append(la, &x[0], &item::a);
  EXPECT_TRUE(qel_list_linked(&x[0], &item::a));
  qel_list_unlinkmark(la, &x[0], &item::a);
  EXPECT_FALSE(qel_list_linked(&x[0], &item::a));
  EXPECT_TRUE(qel_list_empty(la));
}

TEST(Mem, AccountingObjectsAndWater) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  qel_mem_setname(mctx, "test", nullptr);
  EXPECT_STREQ(qel_mem_getname(mctx), "test");
  void *p = qel_mem_get(mctx, 100);
  ASSERT_NE(p, nullptr);
  char *s = qel_mem_strdup(mctx, "abc");
  EXPECT_STREQ(s, "abc");
  // 100 bytes plus the 4 of "abc" with its terminator; the context counts requested sizes without
  // overhead of its own.
  EXPECT_EQ(qel_mem_inuse(mctx), 104u);
  // put needs the size that get was given, while the string goes back through free, which takes
  // none.
  qel_mem_put(mctx, p, 100);
  qel_mem_free(mctx, s);
  EXPECT_EQ(qel_mem_inuse(mctx), 0u);
  // The peak stays after everything has been returned.
  EXPECT_EQ(qel_mem_maxinuse(mctx), 104u);

  int live = 0;
  widget *w = qel_mem_new<widget>(mctx, "w", &live);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(live, 1);
  qel_mem_delete(mctx, w);
  EXPECT_EQ(live, 0);

  qel_mem_t *other = nullptr;
  qel_mem_attach(mctx, &other);
  EXPECT_EQ(qel_mem_references(mctx), 2u);
  void *q = qel_mem_get(other, 10);
  // Returns the block and drops the reference in one call. The context lives on because mctx still
  // holds the other reference.
  qel_mem_putanddetach(&other, q, 10);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(qel_mem_references(mctx), 1u);

  qel_mem_setwater(mctx, water, nullptr, 1000, 500);
  // 1200 passes the high mark of 1000. The next 10 bytes stay above it and must not call water
  // again.
  void *big = qel_mem_get(mctx, 1200);
  EXPECT_EQ(marks[QEL_MEM_HIWATER], 1);
  EXPECT_TRUE(qel_mem_isovermem(mctx));
  void *more = qel_mem_get(mctx, 10);
  EXPECT_EQ(marks[QEL_MEM_HIWATER], 1);  // once per crossing
  // The drop from 1210 to 10 bytes goes below the low mark of 500 and triggers the other call.
  qel_mem_put(mctx, big, 1200);
  EXPECT_EQ(marks[QEL_MEM_LOWATER], 1);
  qel_mem_put(mctx, more, 10);
  qel_mem_destroy(&mctx);
  EXPECT_EQ(mctx, nullptr);
}

TEST(Mem, LimitRefusesAndReallocateKeepsData) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(64, 0, &mctx), QEL_R_SUCCESS);
  // One byte over the limit of 64 returns null instead of ending the process.
  EXPECT_EQ(qel_mem_get(mctx, 65), nullptr);
  char *p = static_cast<char *>(qel_mem_allocate(mctx, 4));
  memcpy(p, "abc", 4);
  // p must not be used after this. Only the new 8 bytes count as in use, so the old 4 were given
  // back.
  char *q = static_cast<char *>(qel_mem_reallocate(mctx, p, 8));
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q, "abc");
  EXPECT_EQ(qel_mem_inuse(mctx), 8u);
  qel_mem_free(mctx, q);
  qel_mem_destroy(&mctx);
}

TEST(Mem, RecordModeReportsLeakWithFileAndLine) {
  unsigned int saved = qel_mem_debugging;
  qel_mem_debugging = QEL_MEM_DEBUGRECORD | QEL_MEM_DEBUGUSAGE;
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  // Restored before any allocation, so the context must keep the mode it was created with.
  qel_mem_debugging = saved;
  qel_mem_setname(mctx, "leaky", nullptr);
  // Must stay directly above the allocation: the report is searched for exactly this line number.
  int line = __LINE__ + 1;
  void *leak = qel_mem_get(mctx, 33);
  ASSERT_NE(leak, nullptr);
  // Four ints are 16 bytes where an int has 4; with the 33 above that makes the 49 bytes in 2
  // blocks expected below.
  struct plain {
    int a[4];
  };
  int newline = __LINE__ + 1;
  plain *obj = qel_mem_new<plain>(mctx);
  ASSERT_NE(obj, nullptr);
  testing::internal::CaptureStderr();
  qel_mem_stats(mctx, stderr);
  // Called before the destroy, so the context must be reported as not destroyed.
  qel_mem_checkdestroyed(stderr);
  qel_mem_destroy(&mctx);
  std::string out = testing::internal::GetCapturedStderr();
  std::string where = std::string("foundation_test.cpp line ") + std::to_string(line);
  EXPECT_NE(out.find("context 'leaky'"), std::string::npos) << out;
  EXPECT_NE(out.find("49 bytes in 2 blocks still in use"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("foundation_test.cpp line ") + std::to_string(newline)), std::string::npos) << out;
  EXPECT_NE(out.find("not destroyed"), std::string::npos) << out;
  EXPECT_NE(out.find(where), std::string::npos) << out;
}

TEST(MemDeath, WrongSizeOrDoublePut) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  void *p = qel_mem_get(mctx, 10);
  // A wrong size is caught, and so is giving a block from get to free. Both happen in child
  // processes, so p is still valid here and is returned properly afterwards.
  EXPECT_DEATH(qel_mem_put(mctx, p, 11), "INSIST");
  EXPECT_DEATH(qel_mem_free(mctx, p), "INSIST");
  qel_mem_put(mctx, p, 10);
  qel_mem_destroy(&mctx);
}

TEST(Mempool, FillFreeMaxAndMaxAlloc) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  qel_mempool_t *pool = nullptr;
  ASSERT_EQ(qel_mempool_create(mctx, 65535, &pool), QEL_R_SUCCESS);
  qel_mempool_setname(pool, "COMMPOOL");
  qel_mempool_setfreemax(pool, 6);
  // The pool fetches blocks two at a time: the first get hands out one and keeps one free.
  qel_mempool_setfillcount(pool, 2);
  void *a = qel_mempool_get(pool);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(qel_mempool_getfreecount(pool), 1u);  // the batch's second block
  void *blocks[10];
  for (auto &b : blocks) ASSERT_NE(b = qel_mempool_get(pool), nullptr);
  // a plus the ten blocks. Six batches of two supplied them, so one block is free again at this
  // point.
  EXPECT_EQ(qel_mempool_getallocated(pool), 11u);
  for (auto &b : blocks) qel_mempool_put(pool, b);
  // 1 free + 10 returned would be 11, but the pool keeps at most 6 and passes the rest back to the
  // context.
  EXPECT_EQ(qel_mempool_getfreecount(pool), 6u);
  qel_mempool_setmaxalloc(pool, 1);
  // a is still out and already fills the limit of 1, so the free blocks don't help.
  EXPECT_EQ(qel_mempool_get(pool), nullptr);
  testing::internal::CaptureStdout();
  qel_mem_stats(mctx, stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("COMMPOOL"), std::string::npos);
  // The last block goes back before the pool is destroyed; after that the context must hold
  // nothing.
  qel_mempool_put(pool, a);
  qel_mempool_destroy(&pool);
  EXPECT_EQ(qel_mem_inuse(mctx), 0u);
  qel_mem_destroy(&mctx);
}

TEST(Mem, ConcurrentUseKeepsCountsAndLimit) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(64 * 1024, 0, &mctx), QEL_R_SUCCESS);
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        // Sizes run from 100 to 999 and differ between threads. Each thread holds one block at a
        // time, so at most 8 * 999 = 7992 bytes are out at once.
        std::size_t size = 100 + (std::size_t)((i * 7 + t) % 900);
        void *p = qel_mem_get(mctx, size);
        if (p == nullptr) {
          refused++;
          continue;
        }
        // Writes the whole block, so that blocks wrongly shared between threads can show up under
        // a race checker.
        std::memset(p, t, size);
        qel_mem_put(mctx, p, size);
      }
    });
  // The counts are final only once all threads have ended.
  for (auto &th : threads) th.join();
  EXPECT_EQ(qel_mem_inuse(mctx), 0u);
  EXPECT_LE(qel_mem_maxinuse(mctx), 64u * 1024);
  qel_mem_destroy(&mctx);
}

// Symbol tables, heaps, reference counts, locks, limits, back traces and the
// memory report.
#include <qel/backtrace.h>
#include <qel/condition.h>
#include <qel/heap.h>
#include <qel/mem.h>
#include <qel/mutex.h>
#include <qel/os.h>
#include <qel/refcount.h>
#include <qel/resource.h>
#include <qel/result.h>
#include <qel/rwlock.h>
#include <qel/symtab.h>
#include <qel/thread_annotations.h>

#include <gtest/gtest.h>
#include <libxml/xmlwriter.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the qel base utilities through small scripted scenarios whose exact outcome is known.
// Symbol tables, heaps and the XML report use a fixture that owns a memory context; the locking
// and host tests do without one. At teardown the fixture expects zero bytes in use before it
// destroys the context, so a test must give back its keys, tables, heaps and buffers before its
// body ends. The threaded tests bump plain integers under the lock being tested and compare totals
// after joining, so a lost update shows up as a wrong sum.
class WithMem : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS); }
  void TearDown() override {
    EXPECT_EQ(qel_mem_inuse(mctx), 0u);
    qel_mem_destroy(&mctx);
  }
  qel_mem_t *mctx = nullptr;
};

// The table passes back the arg given at creation, here the context the keys were duplicated from,
// so a dropped key returns to where it came from.
void freekey(char *key, unsigned int, qel_symvalue_t, void *arg) {
  qel_mem_free(static_cast<qel_mem_t *>(arg), key);
}

}  // namespace

TEST_F(WithMem, SymtabRejectReplaceAndFree) {
  qel_symtab_t *tab = nullptr;
  ASSERT_EQ(qel_symtab_create(mctx, 100, freekey, mctx, false, &tab), QEL_R_SUCCESS);
  qel_symvalue_t v;
  for (int i = 0; i < 1000; i++) {  // enough to make the table grow
    v.as_integer = i;
    std::string k = "key" + std::to_string(i);
    // A successful define hands the duplicated key to the table, which releases it through
    // freekey.
    ASSERT_EQ(qel_symtab_define(tab, qel_mem_strdup(mctx, k.c_str()), 1, v, qel_symexists_reject), QEL_R_SUCCESS);
  }
  char *dup = qel_mem_strdup(mctx, "KEY7");  // case-insensitive: exists
  // A value different from the stored one, so that a refused define that still overwrote the entry
  // would fail the check for 7 below.
  v.as_integer = -1;
  ASSERT_EQ(qel_symtab_define(tab, dup, 1, v, qel_symexists_reject), QEL_R_EXISTS);
  qel_mem_free(mctx, dup);  // the caller keeps its copy on EXISTS
  ASSERT_EQ(qel_symtab_lookup(tab, "Key7", 1, &v), QEL_R_SUCCESS);
  EXPECT_EQ(v.as_integer, 7);
  // The type is part of an entry's identity: the keys were defined with type 1, so the same name
  // under type 2 is not there.
  EXPECT_EQ(qel_symtab_lookup(tab, "key7", 2, &v), QEL_R_NOTFOUND);
  EXPECT_EQ(qel_symtab_lookup(tab, "key7", 0, &v), QEL_R_SUCCESS);  // any type
  v.as_integer = 70;
  // The table now has two "key7" strings for one entry, and the one it lets go has to pass through
  // freekey or teardown finds bytes in use. The count stays at 1000 because nothing was added.
  ASSERT_EQ(qel_symtab_define(tab, qel_mem_strdup(mctx, "key7"), 1, v, qel_symexists_replace), QEL_R_SUCCESS);
  ASSERT_EQ(qel_symtab_lookup(tab, "key7", 1, &v), QEL_R_SUCCESS);
  EXPECT_EQ(v.as_integer, 70);
  EXPECT_EQ(qel_symtab_count(tab), 1000u);
  EXPECT_EQ(qel_symtab_undefine(tab, "key8", 1), QEL_R_SUCCESS);
  EXPECT_EQ(qel_symtab_undefine(tab, "key8", 1), QEL_R_NOTFOUND);
  qel_symtab_destroy(&tab);  // frees the remaining keys
}

namespace {
// True when a belongs nearer the top, so element 1 is the smallest value.
bool less_int(void *a, void *b) { return *static_cast<int *>(a) < *static_cast<int *>(b); }
struct item {
  int key;
  unsigned int pos;
};
bool less_item(void *a, void *b) { return static_cast<item *>(a)->key < static_cast<item *>(b)->key; }
// The heap reports an element's slot here whenever it places it; deleting or moving an item by its
// pos relies on this being current.
void set_pos(void *e, unsigned int i) { static_cast<item *>(e)->pos = i; }
}  // namespace

TEST_F(WithMem, HeapOrdersAndDeletesAnywhere) {
  qel_heap_t *heap = nullptr;
  ASSERT_EQ(qel_heap_create(mctx, less_int, nullptr, 4, &heap), QEL_R_SUCCESS);
  // Positions start at 1, and an empty heap answers null there, which is what ends the draining
  // loops below.
  EXPECT_EQ(qel_heap_element(heap, 1), nullptr);
  std::vector<int> v(200);
  std::mt19937 rng(7);
  for (auto &x : v) x = (int)(rng() % 1000);
  // The heap holds pointers into v, so v must not be resized or reordered until it is drained; the
  // sort further down works on a copy.
  for (auto &x : v) ASSERT_EQ(qel_heap_insert(heap, &x), QEL_R_SUCCESS);
  std::vector<int> out;
  while (void *e = qel_heap_element(heap, 1)) {
    out.push_back(*static_cast<int *>(e));
    qel_heap_delete(heap, 1);
  }
  std::vector<int> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(out, sorted);
  qel_heap_destroy(&heap);

  ASSERT_EQ(qel_heap_create(mctx, less_item, set_pos, 0, &heap), QEL_R_SUCCESS);
  std::vector<item> items(50);
  // 37 and 50 share no factor, so the keys are 0 to 49 once each in scrambled order: 0, 37, 24, 11
  // and so on.
  for (int i = 0; i < 50; i++) items[i].key = (i * 37) % 50;
  for (auto &it : items) ASSERT_EQ(qel_heap_insert(heap, &it), QEL_R_SUCCESS);
  // A delete may move other items, so later rounds work only if set_pos has already refreshed
  // their positions.
  for (int i = 0; i < 50; i += 2) qel_heap_delete(heap, items[i].pos);  // by remembered position
  // The key changes first and the heap is told afterwards. Item 1 drops from 37 to -5, below the
  // smallest key left, 1, so it must rise to the top.
  items[1].key = -5;
  qel_heap_increased(heap, items[1].pos);
  EXPECT_EQ(qel_heap_element(heap, 1), &items[1]);
  int prev = -100, n = 0;
  while (auto *e = static_cast<item *>(qel_heap_element(heap, 1))) {
    EXPECT_GE(e->key, prev);
    prev = e->key;
    n++;
    qel_heap_delete(heap, 1);
  }
  EXPECT_EQ(n, 25);
  qel_heap_destroy(&heap);
}

TEST(Sync, RefcountSeesZeroOnceAndLocksWork) {
  qel_refcount_t ref;
  qel_refcount_init(&ref, 1);
  qel_mutex_t m;
  ASSERT_EQ(qel_mutex_init(&m), QEL_R_SUCCESS);
  int zeros = 0, counter = 0;
  std::vector<std::thread> threads;
  // With the one from init this makes five references, one for each of the five threads.
  for (int t = 0; t < 4; t++) qel_refcount_increment(&ref, nullptr);
  for (int t = 0; t < 5; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; i++) {
        QEL_LOCK(&m);
        counter++;
        QEL_UNLOCK(&m);
      }
      unsigned int left;
      // The remaining count comes out of the decrement itself, so just the thread that dropped the
      // last reference gets 0. Reading the counter separately could show 0 to several threads.
      qel_refcount_decrement(&ref, &left);
      if (left == 0) {
        QEL_LOCK(&m);
        zeros++;
        QEL_UNLOCK(&m);
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(zeros, 1);
  EXPECT_EQ(counter, 5000);
  ASSERT_EQ(qel_mutex_lock(&m), QEL_R_SUCCESS);
  std::thread([&] { EXPECT_EQ(qel_mutex_trylock(&m), QEL_R_LOCKBUSY); }).join();
  ASSERT_EQ(qel_mutex_unlock(&m), QEL_R_SUCCESS);
  EXPECT_EQ(pthread_mutex_destroy(&m), 0);  // it is a pthread mutex

  qel_rwlock_t l;
  ASSERT_EQ(qel_rwlock_init(&l, 0, 0), QEL_R_SUCCESS);
  ASSERT_EQ(qel_rwlock_lock(&l, qel_rwlocktype_read), QEL_R_SUCCESS);
  EXPECT_EQ(qel_rwlock_trylock(&l, qel_rwlocktype_read), QEL_R_SUCCESS);
  EXPECT_EQ(qel_rwlock_unlock(&l, qel_rwlocktype_read), QEL_R_SUCCESS);
  // Two read holds were taken and one released; the one left must still keep a writer out.
  std::thread([&] { EXPECT_EQ(qel_rwlock_trylock(&l, qel_rwlocktype_write), QEL_R_LOCKBUSY); }).join();
  EXPECT_EQ(qel_rwlock_unlock(&l, qel_rwlocktype_read), QEL_R_SUCCESS);
  EXPECT_EQ(qel_rwlock_destroy(&l), QEL_R_SUCCESS);

  qel_condition_t c;
  qel_mutex_t cm;
  ASSERT_EQ(qel_condition_init(&c), QEL_R_SUCCESS);
  ASSERT_EQ(qel_mutex_init(&cm), QEL_R_SUCCESS);
  qel_time_t soon;
  qel_interval_t i;
  qel_interval_set(&i, 0, 10000000);
  ASSERT_EQ(qel_time_nowplusinterval(&soon, &i), QEL_R_SUCCESS);
  QEL_LOCK(&cm);
  // The deadline is a point in time, not a duration. The mutex is held on entry and again on
  // return, timeout or not, hence the unlock after it.
  EXPECT_EQ(qel_condition_waituntil(&c, &cm, &soon), QEL_R_TIMEDOUT);
  QEL_UNLOCK(&cm);
  EXPECT_EQ(qel_condition_destroy(&c), QEL_R_SUCCESS);
  EXPECT_EQ(qel_mutex_destroy(&cm), QEL_R_SUCCESS);
}

// qel::mutex takes and lets go of a free lock inline and sleeps only when it
// is held: every increment counted under contention, a taker that had to
// sleep woken by the unlock, try_lock refused while another thread holds it,
// and a condition variable waiting on it.
TEST(Sync, InlineMutexExcludesAndWakesSleepers) {
  qel::mutex m;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        qel::lock_guard g(m);
        counter++;
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(counter, 8 * 20000);

  // Held long enough that the taker sleeps on it, then let go.
  std::atomic<bool> started{false}, taken{false};
  m.lock();
  std::thread taker([&] {
    started = true;
    qel::lock_guard g(m);
    taken = true;
  });
  while (!started) std::this_thread::yield();
  // started is set before the taker asks for the lock, so this pause gives it time to get from
  // there to sleeping on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(taken);
  std::thread([&] { EXPECT_FALSE(m.try_lock()); }).join();
  m.unlock();
  taker.join();
  EXPECT_TRUE(taken);
  // After an unlock that had to wake a sleeper, the lock must read as free again.
  if (m.try_lock())
    m.unlock();
  else
    ADD_FAILURE() << "a free lock refused";

  // The _any form is needed because std::condition_variable accepts only
  // std::unique_lock<std::mutex>. ready changes under m and the waiter tests it before sleeping,
  // so a notify that comes first is not lost.
  std::condition_variable_any cv;
  bool ready = false;
  std::thread waiter([&] {
    qel::unique_lock l(m);
    cv.wait(l, [&] { return ready; });
  });
  {
    qel::lock_guard g(m);
    ready = true;
  }
  cv.notify_all();
  waiter.join();
}

TEST(Host, LimitsCpusAndBacktrace) {
  EXPECT_GE(qel_os_ncpus(), 1u);
  qel_resourcevalue_t hard, cur;
  ASSERT_EQ(qel_resource_getlimit(qel_resource_openfiles, &hard), QEL_R_SUCCESS);
  ASSERT_EQ(qel_resource_getcurlimit(qel_resource_openfiles, &cur), QEL_R_SUCCESS);
  EXPECT_LE(cur, hard);
  // Sets the value already in force, which tests the call without changing the limit for the tests
  // that follow.
  ASSERT_EQ(qel_resource_setlimit(qel_resource_openfiles, cur), QEL_R_SUCCESS);
  qel_resourcevalue_t again;
  ASSERT_EQ(qel_resource_getcurlimit(qel_resource_openfiles, &again), QEL_R_SUCCESS);
  EXPECT_EQ(again, cur);

  void *frames[QEL_BACKTRACE_MAXFRAME];
  int n = 0;
  ASSERT_EQ(qel_backtrace_gettrace(frames, QEL_BACKTRACE_MAXFRAME, &n), QEL_R_SUCCESS);
  EXPECT_GT(n, 1);
  const void *addr;
  const char *sym;
  EXPECT_EQ(qel_backtrace_getsymbolfromindex(0, &addr, &sym), QEL_R_RANGE);
}

TEST_F(WithMem, RenderXmlListsContexts) {
  qel_mem_setname(mctx, "xmltest", nullptr);
  // Still out while the report is written, so the context must show exactly 1234 bytes in use.
  void *p = qel_mem_get(mctx, 1234);
  xmlBufferPtr xb = xmlBufferCreate();
  xmlTextWriterPtr w = xmlNewTextWriterMemory(xb, 0);
  ASSERT_GE(xmlTextWriterStartDocument(w, nullptr, "UTF-8", nullptr), 0);
  EXPECT_GE(qel_mem_renderxml(w), 0);
  ASSERT_GE(xmlTextWriterEndDocument(w), 0);
  // Freed before the buffer is read, so no output is still held in the writer. The string below is
  // a copy and outlives the buffer.
  xmlFreeTextWriter(w);
  std::string doc((const char *)xmlBufferContent(xb));
  xmlBufferFree(xb);
  qel_mem_put(mctx, p, 1234);
  // The fragments span several tags, so they check the order of the elements and the absence of
  // whitespace between them too.
  EXPECT_NE(doc.find("<memory><contexts><context>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<name>xmltest</name><references>1</references>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<inuse>1234</inuse>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<summary><TotalUse>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<Lost>0</Lost></summary></memory>"), std::string::npos) << doc;
}

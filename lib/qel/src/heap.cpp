// Binary heap over a 1-based array.
#include <qel/assertions.h>
#include <qel/heap.h>
#include <qel/magic.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <cstring>

// Keeps caller-owned pointers in a binary tree laid out in an array, with the element that compare
// puts first in slot 1 and the children of slot i in 2i and 2i + 1. Insertions, deletions and
// priority changes move one element up or down by shifting others into the hole. Each move is
// reported through the optional index callback, and that slot number is what callers pass back to
// delete an element or to say that its priority changed.
#define QEL_HEAP_MAGIC QEL_MAGIC('H', 'E', 'A', 'P')

struct qel_heap {
  unsigned int magic = QEL_HEAP_MAGIC;
  qel_mem_t *mctx = nullptr;
  unsigned int size = 0;  // slots allocated (array has size + 1 entries)
  unsigned int increment = 1024;
  unsigned int last = 0;
  void **array = nullptr;
  qel_heapcompare_t compare = nullptr;
  qel_heapindex_t index = nullptr;
};

namespace {

bool valid(const qel_heap *h) { return QEL_MAGIC_VALID(h, QEL_HEAP_MAGIC); }

// Element moves go through here, so the slot numbers callers hold stay current.
void place(qel_heap *h, unsigned int i, void *e) {
  h->array[i] = e;
  if (h->index != nullptr) h->index(e, i);
}

void float_up(qel_heap *h, unsigned int i, void *e) {
  // The test i > 1 comes before compare, so the unused slot 0 is never read. From slot 5 the
  // parents tried are 2 and then 1.
  for (unsigned int p = i / 2; i > 1 && h->compare(e, h->array[p]); i = p, p = i / 2) place(h, i, h->array[p]);
  place(h, i, e);
}

void sink_down(qel_heap *h, unsigned int i, void *e) {
  // Slots beyond last / 2 have no children. With last at 4, slot 2 has only child 4, and the j <
  // last test keeps slot 5 from being read.
  unsigned int half = h->last / 2;
  while (i <= half) {
    unsigned int j = i * 2;  // the child that comes first
    if (j < h->last && h->compare(h->array[j + 1], h->array[j])) j++;
    if (h->compare(e, h->array[j])) break;
    place(h, i, h->array[j]);
    i = j;
  }
  place(h, i, e);
}

}  // namespace

qel_result_t qel_heap_create(qel_mem_t *mctx, qel_heapcompare_t compare, qel_heapindex_t index,
                             unsigned int size_increment, qel_heap_t **heapp) {
  REQUIRE(mctx != nullptr && compare != nullptr && heapp != nullptr && *heapp == nullptr);
  qel_heap *h = qel_mem_new<qel_heap>(mctx);
  if (h == nullptr) return QEL_R_NOMEMORY;
  qel_mem_attach(mctx, &h->mctx);
  h->compare = compare;
  h->index = index;
  h->increment = size_increment == 0 ? 1024 : size_increment;
  *heapp = h;
  return QEL_R_SUCCESS;
}

void qel_heap_destroy(qel_heap_t **heapp) {
  REQUIRE(heapp != nullptr && valid(*heapp));
  qel_heap *h = *heapp;
  *heapp = nullptr;
  if (h->array != nullptr) qel_mem_put(h->mctx, h->array, (h->size + 1) * sizeof(void *));
  h->magic = 0;
  qel_mem_deleteanddetach(h);
}

qel_result_t qel_heap_insert(qel_heap_t *heap, void *element) {
  REQUIRE(valid(heap));
  if (heap->last == heap->size) {
    if (heap->size > 0xfffffffeu - heap->increment) return QEL_R_NOMEMORY;
    unsigned int n = heap->size + heap->increment;
    auto **a = static_cast<void **>(qel_mem_get(heap->mctx, (n + 1) * sizeof(void *)));
    if (a == nullptr) return QEL_R_NOMEMORY;
    if (heap->array != nullptr) {
      // Slots keep their numbers in the larger array, so no index callback is needed.
      std::memcpy(a, heap->array, (heap->size + 1) * sizeof(void *));
      qel_mem_put(heap->mctx, heap->array, (heap->size + 1) * sizeof(void *));
    }
    heap->array = a;
    heap->size = n;
  }
  float_up(heap, ++heap->last, element);
  return QEL_R_SUCCESS;
}

void qel_heap_delete(qel_heap_t *heap, unsigned int index) {
  REQUIRE(valid(heap) && index >= 1 && index <= heap->last);
  // Takes the last element to fill the hole. With last at 6 and index 3, slot 6 is lifted out and
  // then placed from slot 3; the callback is not told about the deleted element.
  void *moved = heap->array[heap->last--];
  if (index > heap->last) return;  // the last one itself
  // The moved element may belong above or below the hole.
  if (index > 1 && heap->compare(moved, heap->array[index / 2]))
    float_up(heap, index, moved);
  else
    sink_down(heap, index, moved);
}

void qel_heap_increased(qel_heap_t *heap, unsigned int index) {
  REQUIRE(valid(heap) && index >= 1 && index <= heap->last);
  // The caller has already changed the element so that it comes earlier; it can then only move
  // towards slot 1.
  float_up(heap, index, heap->array[index]);
}

void qel_heap_decreased(qel_heap_t *heap, unsigned int index) {
  REQUIRE(valid(heap) && index >= 1 && index <= heap->last);
  sink_down(heap, index, heap->array[index]);
}

void *qel_heap_element(qel_heap_t *heap, unsigned int index) {
  REQUIRE(valid(heap) && index >= 1);
  // Index 1 gives the front element, or null when the heap is empty.
  return index <= heap->last ? heap->array[index] : nullptr;
}

void qel_heap_foreach(qel_heap_t *heap, qel_heapaction_t action, void *arg) {
  REQUIRE(valid(heap) && action != nullptr);
  // Visits slots in array order, which is not sorted order. An action that inserts or deletes
  // would move elements under the loop.
  for (unsigned int i = 1; i <= heap->last; i++) action(heap->array[i], arg);
}

unsigned int qel_heap_count(const qel_heap_t *heap) {
  REQUIRE(valid(heap));
  return heap->last;
}

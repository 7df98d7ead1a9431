// Binary heaps of caller objects (priority queues). Positions are 1-based;
// position 1 holds the element the compare function puts first. An index
// callback, when given, is told each element's new position, so that
// qel_heap_delete / increased / decreased can be called for any element.
//
//   qel_heap_create(mctx, earlier, nullptr, 1024, &heap);
//   qel_heap_insert(heap, elt);
//   while ((e = qel_heap_element(heap, 1)) != nullptr) { use(e); qel_heap_delete(heap, 1); }
#pragma once

#include <qel/types.h>

// True when a must come before b.
using qel_heapcompare_t = bool (*)(void *a, void *b);
using qel_heapindex_t = void (*)(void *element, unsigned int index);
using qel_heapaction_t = void (*)(void *element, void *arg);

// size_increment: how many slots the array grows by (0: 1024).
[[nodiscard]] qel_result_t qel_heap_create(qel_mem_t *mctx, qel_heapcompare_t compare, qel_heapindex_t index,
                                           unsigned int size_increment, qel_heap_t **heapp);
void qel_heap_destroy(qel_heap_t **heapp);
[[nodiscard]] qel_result_t qel_heap_insert(qel_heap_t *heap, void *element);
void qel_heap_delete(qel_heap_t *heap, unsigned int index);
// After the element at index moved up / down in priority.
void qel_heap_increased(qel_heap_t *heap, unsigned int index);
void qel_heap_decreased(qel_heap_t *heap, unsigned int index);
// The element at index, or null past the end (index 1 of an empty heap).
void *qel_heap_element(qel_heap_t *heap, unsigned int index);
void qel_heap_foreach(qel_heap_t *heap, qel_heapaction_t action, void *arg);
unsigned int qel_heap_count(const qel_heap_t *heap);

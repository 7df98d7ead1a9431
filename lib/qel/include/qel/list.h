// Intrusive doubly linked lists. An element carries its links in a member
// with `prev` and `next`; a list is any struct with `head` and `tail`. The
// operations name the link member, so one element can sit on several lists,
// and the named list types of the libraries keep their own spelling:
//
//   struct item { int v; QEL_LINK(item) link; };
//   QEL_LIST(item) items{};
//   qel_list_append(items, &a, &item::link);
//   for (item *i = items.head; i != nullptr; i = i->link.next) ...
//
// Nothing is allocated or owned. A list ends in null at both sides; unlinking
// leaves both links of the element null.
#pragma once

#include <cstdint>
#include <type_traits>

#define QEL_LINK(type) \
  struct {             \
    type *prev, *next; \
  }
#define QEL_LIST(type) \
  struct {             \
    type *head, *tail; \
  }

template <typename L>
inline void qel_list_init(L &list) {
  list.head = nullptr;
  list.tail = nullptr;
}

template <typename L>
inline bool qel_list_empty(const L &list) {
  return list.head == nullptr;
}

template <typename L, typename T, typename K>
inline void qel_list_append(L &list, T *elt, K T::*link) {
  (elt->*link).prev = list.tail;
  (elt->*link).next = nullptr;
  if (list.tail != nullptr)
    (list.tail->*link).next = elt;
  else
    list.head = elt;
  list.tail = elt;
}

template <typename L, typename T, typename K>
inline void qel_list_prepend(L &list, T *elt, K T::*link) {
  (elt->*link).prev = nullptr;
  (elt->*link).next = list.head;
  if (list.head != nullptr)
    (list.head->*link).prev = elt;
  else
    list.tail = elt;
  list.head = elt;
}

// Links elt in right before `before`, which is on the list; at the end when
// `before` is null.
template <typename L, typename T, typename K>
inline void qel_list_insertbefore(L &list, std::type_identity_t<T> *before, T *elt, K T::*link) {
  if (before == nullptr) {
    qel_list_append(list, elt, link);
    return;
  }
  T *prev = (before->*link).prev;
  (elt->*link).prev = prev;
  (elt->*link).next = before;
  if (prev != nullptr)
    (prev->*link).next = elt;
  else
    list.head = elt;
  (before->*link).prev = elt;
}

template <typename L, typename T, typename K>
inline void qel_list_unlink(L &list, T *elt, K T::*link) {
  T *prev = (elt->*link).prev;
  T *next = (elt->*link).next;
  if (prev != nullptr)
    (prev->*link).next = next;
  else
    list.head = next;
  if (next != nullptr)
    (next->*link).prev = prev;
  else
    list.tail = prev;
  (elt->*link).prev = nullptr;
  (elt->*link).next = nullptr;
}

// An element that must tell whether it is on a list (null is a valid link at
// either end) carries qel_list_unlinked<T>() in both links while it is off:
// set them when it is made and unlink it with qel_list_unlinkmark.
template <typename T>
inline T *qel_list_unlinked() {
  return reinterpret_cast<T *>(~std::uintptr_t{0});
}

template <typename T, typename K>
inline bool qel_list_linked(const T *elt, K T::*link) {
  return (elt->*link).next != qel_list_unlinked<T>();
}

template <typename L, typename T, typename K>
inline void qel_list_unlinkmark(L &list, T *elt, K T::*link) {
  qel_list_unlink(list, elt, link);
  (elt->*link).prev = qel_list_unlinked<T>();
  (elt->*link).next = qel_list_unlinked<T>();
}

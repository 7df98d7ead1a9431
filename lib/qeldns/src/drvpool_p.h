// A few objects of one kind kept per thread for reuse, so that what a driver
// database makes for every query costs no heap allocation (and no contended
// update of a shared memory context) once a thread has warmed up. Objects are
// handed back on whatever thread releases them and freed at thread exit.
//
//   T *t = drvpool<T, 8>::take();   // null: make a new one
//   if (!drvpool<T, 8>::give(t)) delete t;
#pragma once

template <typename T, unsigned int N>
class drvpool {
 public:
  // An object given back earlier on this thread, or null.
  static T *take() {
    list &l = slots();
    return l.n > 0 ? l.items[--l.n] : nullptr;
  }
  // Keeps t for this thread's next take; false when the pool is full.
  static bool give(T *t) {
    list &l = slots();
    if (l.n == N) return false;
    l.items[l.n++] = t;
    return true;
  }

 private:
  struct list {
    T *items[N] = {};
    unsigned int n = 0;
    ~list() {
      while (n > 0) delete items[--n];
    }
  };
  static list &slots() {
    thread_local list l;
    return l;
  }
};

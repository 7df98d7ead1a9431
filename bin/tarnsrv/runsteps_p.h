// The steps of a configuring object (the configuration load, a zone
// statement), run in order until the first that fails.
#pragma once

#include <qel/result.h>

#include <cstddef>

template <class T, std::size_t N>
[[nodiscard]] qel_result_t ns_runsteps(T *object, qel_result_t (T::*const (&steps)[N])()) {
  for (auto step : steps) {
    qel_result_t result = (object->*step)();
    if (result != QEL_R_SUCCESS) return result;
  }
  return QEL_R_SUCCESS;
}

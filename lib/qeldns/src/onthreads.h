// Work split in parts run side by side: part 0 on the calling thread, the
// others each on a thread of its own (on the calling thread when no thread
// is to be had), all done when it returns.
#pragma once

#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

template <typename F>
void dns__onthreads(std::size_t count, F work) {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < count; ++i) {
    try {
      threads.emplace_back(work, i);
    } catch (const std::system_error &) {
      work(i);
    }
  }
  work(0);
  for (std::thread &t : threads) t.join();
}

#pragma once
// The median wall time of repeated runs, for the window benchmarks.
#include <algorithm>
#include <chrono>
#include <vector>

namespace mirvo::bench {

// Runs `run(i)` for i = 0 … runs-1 and returns the median time in ms.
template <class F>
double median_ms(int runs, F&& run) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    run(i);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace mirvo::bench

#include "core/count/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace kavro {
namespace {

// Every task once, whatever the tasks and threads: none lost, none run twice.
TEST(RunParallel, RunsEachTaskOnce) {
  for (const std::size_t n : {0u, 1u, 3u, 1000u}) {
    for (const unsigned threads : {0u, 1u, 4u, 64u}) {
      std::vector<std::atomic<int>> runs(n);
      run_parallel(n, threads, [&](std::size_t i) { runs[i].fetch_add(1); });
      for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(runs[i].load(), 1) << "task " << i << " of " << n << ", " << threads;
    }
  }
}

}  // namespace
}  // namespace kavro

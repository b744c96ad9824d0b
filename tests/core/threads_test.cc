#include "core/count/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kavro {
namespace {

// A crew runs set after set, each task of each once: sets that follow at once
// (its helpers still asking), after a pause (asleep), and after it grew.
TEST(TaskCrew, RunsEachTaskOfEverySetOnce) {
  for (const unsigned threads : {1u, 4u, 64u}) {
    task_crew crew(threads == 64 ? 1 : threads);
    if (threads == 64) crew.grow(threads);
    EXPECT_LE(crew.size(), threads);
    for (int set = 0; set < 40; ++set) {
      const std::size_t n = std::vector<std::size_t>{0, 1, 3, 1000}[static_cast<std::size_t>(set) % 4];
      std::vector<std::atomic<int>> runs(n);
      crew.run(n, [&](std::size_t i) { runs[i].fetch_add(1); });
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(runs[i].load(), 1) << "task " << i << " of " << n << ", set " << set << ", " << threads;
      if (set % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

}  // namespace
}  // namespace kavro

// The pause after each request: long enough, and asleep rather than spinning.
#include "net/pacing.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>

namespace natprobe {
namespace {

// Processor time of this thread (winpthreads provides the same clock on Windows).
double ThreadCpuMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

TEST(PauseTicks, WaitsOverAHundredMillisecondsAsleep) {
  const double cpuBefore = ThreadCpuMilliseconds();
  const auto wallBefore = std::chrono::steady_clock::now();
  PauseTicks();
  const auto wall =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallBefore)
          .count();
  const double cpu = ThreadCpuMilliseconds() - cpuBefore;
  EXPECT_GT(wall, 100.0);
  // A spin would use about as much processor time as wall time; a sleep uses
  // next to none. Half leaves a wide margin for loaded and sanitized runs.
  EXPECT_LT(cpu, wall / 2) << "wall " << wall << " ms, processor " << cpu << " ms";
}

}  // namespace
}  // namespace natprobe

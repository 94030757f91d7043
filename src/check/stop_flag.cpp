/*
 * Reads the monotonic clock, which wall-clock changes don't move, and measures deadlines against
 * it.
 */
#include "check/stop_flag.h"

#include <chrono>

namespace natprobe {

std::uint64_t SteadyMicrosecondsNow() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// The comparison keeps the unsigned subtraction from wrapping: deadline 500 at now 700 gives 0,
// not a huge wait.
std::uint64_t MicrosecondsUntil(std::uint64_t deadline) {
  const std::uint64_t now = SteadyMicrosecondsNow();
  return deadline > now ? deadline - now : 0;
}

}  // namespace natprobe

#include "net/pacing.h"

#include <chrono>

#include "net/socket_layer.h"

namespace natprobe {

void PauseFor(std::uint32_t milliseconds) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto due = start + std::chrono::milliseconds(milliseconds);
  // More than milliseconds must pass, so wake once past the mark, not on it.
  for (auto now = start; now <= due; now = Clock::now()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    SleepMilliseconds(static_cast<std::uint32_t>(left > 0 ? left : 1));
  }
}

void PauseTicks() { PauseFor(PauseMilliseconds); }

}  // namespace natprobe

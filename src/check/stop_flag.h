// What every step of the reachability check shares: a stop flag that another
// thread or a signal handler raises (Ctrl-C), the steady clock the steps
// measure with, and the wait slice within which a raised flag is seen.
#pragma once

#include <atomic>
#include <cstdint>

namespace natprobe {

// A raised flag is seen within this long: every wait of a step is cut into
// slices of at most this many microseconds.
inline constexpr std::uint32_t StopSliceMicroseconds = 20000;

// Raised once, never lowered. Lock-free, so a signal handler may raise it.
class StopFlag {
 public:
  void Raise() noexcept { raised_.store(true, std::memory_order_relaxed); }
  bool Raised() const noexcept { return raised_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> raised_{false};
};
static_assert(std::atomic<bool>::is_always_lock_free);

// Microseconds on the steady clock (an arbitrary origin).
std::uint64_t SteadyMicrosecondsNow();

// The microseconds left until deadline (steady clock), 0 when it has passed.
std::uint64_t MicrosecondsUntil(std::uint64_t deadline);

}  // namespace natprobe

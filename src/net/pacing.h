// The pause that follows every request the library sends.
#pragma once

#include <cstdint>

namespace natprobe {

inline constexpr std::uint32_t PauseMilliseconds = 100;

// Returns once more than PauseMilliseconds of monotonic time have passed. It
// sleeps rather than spins: the library runs inside someone else's process.
void PauseTicks();

}  // namespace natprobe

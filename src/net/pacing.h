// The pause that follows every request the library sends.
#pragma once

#include <cstdint>

#include "net/defaults.h"

namespace natprobe {

// Returns once more than milliseconds of monotonic time have passed. It sleeps
// rather than spins: the library runs inside someone else's process.
void PauseFor(std::uint32_t milliseconds);

// The pause after a request: PauseFor(PauseMilliseconds).
void PauseTicks();

}  // namespace natprobe

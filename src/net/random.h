// The library's own pseudo-random generator: ports and transaction IDs come from
// here. It never touches the process-wide rand(), which belongs to the host.
#pragma once

#include <cstdint>

namespace natprobe {

inline constexpr int RandomDrawMax = 32767;  // draws lie in 0..RandomDrawMax

// Seeds the generator from the operating system's secure random source, once
// per process; every consumer calls it before drawing.
void SeedOnce();

// One draw in 0..RandomDrawMax. Safe to call from several threads at once.
int DrawRandom();

// A port in 16384..32767: the second of two fresh draws, masked.
std::uint16_t DrawRandomPort();

}  // namespace natprobe

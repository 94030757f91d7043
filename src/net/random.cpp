#include "net/random.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "net/socket_layer.h"

namespace natprobe {
namespace {

// SplitMix64 over an atomic counter: every draw takes its own step of the
// counter, so threads drawing at once never share a step and never race.
std::atomic<std::uint64_t> generatorState{0};

// 0: not seeded, 1: being seeded by one thread, 2: seeded.
std::atomic<int> generatorSeeded{0};

constexpr std::uint64_t GoldenGamma = 0x9E3779B97F4A7C15ull;

std::uint64_t Mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

void SeedOnce() {
  if (generatorSeeded.load(std::memory_order_acquire) == 2) return;
  int expected = 0;
  if (generatorSeeded.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    std::uint64_t seed = 0;
    // The seed is what keeps transaction IDs unguessable. Should the secure
    // source ever fail, fall back to what little else varies from run to run
    // (the clock, and where address randomisation put this stack) rather than
    // leave the state at a constant.
    if (!FillSecureRandom(&seed, sizeof seed)) {
      seed =
          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&seed));
    }
    generatorState.store(Mix(seed), std::memory_order_relaxed);
    generatorSeeded.store(2, std::memory_order_release);
    return;
  }
  while (generatorSeeded.load(std::memory_order_acquire) != 2) {
    // Another thread is reading the seed; that takes microseconds.
    std::this_thread::yield();
  }
}

int DrawRandom() {
  const std::uint64_t step =
      generatorState.fetch_add(GoldenGamma, std::memory_order_relaxed) + GoldenGamma;
  return static_cast<int>(Mix(step) >> 49);  // the top 15 bits: 0..32767
}

std::uint16_t DrawRandomPort() {
  SeedOnce();
  DrawRandom();  // the first draw is discarded
  const int r = DrawRandom();
  return static_cast<std::uint16_t>((r & 0x3FFF) | 0x4000);
}

}  // namespace natprobe

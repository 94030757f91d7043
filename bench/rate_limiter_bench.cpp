// The rate limiter's cost per datagram, in ns per check, in the default table
// (65536 slots, 1 MiB): one source sending again and again (its set stays in
// the cache), a working set of sources several times the cache (a cache miss
// per check, the common case of a busy public server) and a flood of spoofed
// sources each seen once (every check takes a slot over).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "net/ip_endpoint.h"
#include "rate_limiter.h"

namespace natprobe {
namespace {

constexpr RateLimiterKey BenchKey{0x243F6A8885A308D3ull, 0x13198A2E03707344ull};

void OneSource(benchmark::State& state) {
  RateLimiter limiter(RateLimitConfig{}, BenchKey);
  const IpAddress source = MakeIpv4Address(0xC0000201);
  std::uint64_t now = 1000000000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter.Allow(source, now));
    now += 1000;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(OneSource);

// state.range(0) distinct sources, visited in a scattered order; IPv4 or IPv6
// (state.range(1)).
void ManySources(benchmark::State& state) {
  RateLimiter limiter(RateLimitConfig{}, BenchKey);
  const auto count = static_cast<std::uint32_t>(state.range(0));
  std::vector<IpAddress> sources(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t scattered = i * 2654435761u;
    if (state.range(1) == 0) {
      sources[i] = MakeIpv4Address(scattered);
    } else {
      sources[i] = IpAddress{IpFamily::V6, {0x20, 0x01, 0x0D, 0xB8}};
      for (int b = 0; b < 4; ++b)
        sources[i].bytes[4 + b] = static_cast<std::uint8_t>(scattered >> (8 * b));
      sources[i].bytes[15] = 1;
    }
  }
  std::uint64_t now = 1000000000;
  std::uint32_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter.Allow(sources[next], now));
    next = next + 1 == count ? 0 : next + 1;
    now += 1000;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["tableBytes"] = static_cast<double>(limiter.TableBytes());
}
BENCHMARK(ManySources)->Args({1000, 0})->Args({60000, 0})->Args({60000, 1})->Args({1000000, 0});

void SpoofedFlood(benchmark::State& state) {
  RateLimiter limiter(RateLimitConfig{}, BenchKey);
  std::uint32_t address = 0x0A000000;
  std::uint64_t now = 1000000000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter.Allow(MakeIpv4Address(address++), now));
    now += 100;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SpoofedFlood);

}  // namespace
}  // namespace natprobe

BENCHMARK_MAIN();

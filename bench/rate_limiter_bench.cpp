// The rate limiter's cost per datagram, in ns per check, in the default table
// (65536 slots, 1 MiB): one source sending again and again (its set stays in
// the cache), a working set of sources several times the cache (a cache miss
// per check, the common case of a busy public server) and a flood of spoofed
// sources each seen once (every check takes a slot over). Each runs on 1 and on
// 8 threads in the two ways the reflector's workers check: "steered", each
// thread with a table of its own holding its share of the slots (the kernel
// steers each source to one worker), and "shared", one table for all (where
// nothing steers). One source from every thread is the worst case of the shared
// table (its bucket's cache line moves between cores on every check), distinct
// sources per thread the common one. The CPU column is the cost of one check on
// one core.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "net/ip_endpoint.h"
#include "reflector/rate_limiter.h"

namespace natprobe {
namespace {

constexpr RateLimiterKey BenchKey{0x243F6A8885A308D3ull, 0x13198A2E03707344ull};

enum class Tables { Shared, Steered };

// The tables of one run: one for all the threads, or one per thread. The first
// thread makes them before the timed loop and drops them after; the loop's
// start and end wait for every thread, so the others take theirs inside the
// loop and never touch it after.
std::unique_ptr<std::unique_ptr<RateLimiter>[]> tables;

void MakeLimiters(benchmark::State& state, Tables mode) {
  if (state.thread_index() != 0) return;
  const int count = mode == Tables::Shared ? 1 : state.threads();
  RateLimitConfig config{};
  config.slotCount /= static_cast<std::uint32_t>(count);  // as the reflector divides them
  tables = std::make_unique<std::unique_ptr<RateLimiter>[]>(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) tables[i] = std::make_unique<RateLimiter>(config, BenchKey);
}

RateLimiter* ThreadsLimiter(benchmark::State& state, Tables mode) {
  return tables[mode == Tables::Shared ? 0 : static_cast<std::size_t>(state.thread_index())].get();
}

void DropLimiters(benchmark::State& state, Tables mode) {
  if (state.thread_index() != 0) return;
  const int count = mode == Tables::Shared ? 1 : state.threads();
  state.counters["tableBytes"] = static_cast<double>(tables[0]->TableBytes() * count);
  tables.reset();
}

void OneSource(benchmark::State& state, Tables mode) {
  MakeLimiters(state, mode);
  const IpAddress source = MakeIpv4Address(0xC0000201);
  RateLimiter* limiter = nullptr;
  std::uint64_t evictions = 0;  // each thread its own, as each worker
  std::uint64_t now = 1000000000;
  for (auto _ : state) {
    if (limiter == nullptr) limiter = ThreadsLimiter(state, mode);
    benchmark::DoNotOptimize(limiter->Allow(source, now, evictions));
    now += 1000;
  }
  state.SetItemsProcessed(state.iterations());
  benchmark::DoNotOptimize(evictions);
  DropLimiters(state, mode);
}
BENCHMARK_CAPTURE(OneSource, steered, Tables::Steered)->Threads(1)->Threads(8);
BENCHMARK_CAPTURE(OneSource, shared, Tables::Shared)->Threads(1)->Threads(8);

// state.range(0) distinct sources in all, visited in a scattered order, each
// thread sending its own share of them (the kernel gives each source address
// and port to one worker); IPv4 or IPv6 (state.range(1)).
void ManySources(benchmark::State& state, Tables mode) {
  MakeLimiters(state, mode);
  const auto count =
      static_cast<std::uint32_t>(state.range(0)) / static_cast<std::uint32_t>(state.threads());
  const auto thread = static_cast<std::uint32_t>(state.thread_index());
  std::vector<IpAddress> sources(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t scattered = (thread * count + i) * 2654435761u;
    if (state.range(1) == 0) {
      sources[i] = MakeIpv4Address(scattered);
    } else {
      sources[i] = IpAddress{IpFamily::V6, {0x20, 0x01, 0x0D, 0xB8}};
      for (int b = 0; b < 4; ++b)
        sources[i].bytes[4 + b] = static_cast<std::uint8_t>(scattered >> (8 * b));
      sources[i].bytes[15] = 1;
    }
  }
  RateLimiter* limiter = nullptr;
  std::uint64_t evictions = 0;  // each thread its own, as each worker
  std::uint64_t now = 1000000000;
  std::uint32_t next = 0;
  for (auto _ : state) {
    if (limiter == nullptr) limiter = ThreadsLimiter(state, mode);
    benchmark::DoNotOptimize(limiter->Allow(sources[next], now, evictions));
    next = next + 1 == count ? 0 : next + 1;
    now += 1000;
  }
  state.SetItemsProcessed(state.iterations());
  benchmark::DoNotOptimize(evictions);
  DropLimiters(state, mode);
}
void ManySourcesArgs(benchmark::internal::Benchmark* benchmark) {
  benchmark->Args({1000, 0})->Args({60000, 0})->Args({60000, 1})->Args({1000000, 0});
  benchmark->Threads(1)->Threads(8);
}
BENCHMARK_CAPTURE(ManySources, steered, Tables::Steered)->Apply(ManySourcesArgs);
BENCHMARK_CAPTURE(ManySources, shared, Tables::Shared)->Apply(ManySourcesArgs);

void SpoofedFlood(benchmark::State& state, Tables mode) {
  MakeLimiters(state, mode);
  RateLimiter* limiter = nullptr;
  std::uint64_t evictions = 0;  // each thread its own, as each worker
  std::uint32_t address = 0x0A000000u + (static_cast<std::uint32_t>(state.thread_index()) << 24);
  std::uint64_t now = 1000000000;
  for (auto _ : state) {
    if (limiter == nullptr) limiter = ThreadsLimiter(state, mode);
    benchmark::DoNotOptimize(limiter->Allow(MakeIpv4Address(address++), now, evictions));
    now += 100;
  }
  state.SetItemsProcessed(state.iterations());
  benchmark::DoNotOptimize(evictions);
  DropLimiters(state, mode);
}
BENCHMARK_CAPTURE(SpoofedFlood, steered, Tables::Steered)->Threads(1)->Threads(8);
BENCHMARK_CAPTURE(SpoofedFlood, shared, Tables::Shared)->Threads(1)->Threads(8);

}  // namespace
}  // namespace natprobe

BENCHMARK_MAIN();

// The discovery library's sessions: the memory a host gives each job
// (natprobe_session_size, as counters), the CPU one received datagram costs
// a behaviour session (an answer it owns, read to the end), and a whole
// behaviour discovery and lifetime test on the fake network of tests/client,
// timed inside the session calls only (the fake network's own work is left out).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "natprobe_discovery.h"
#include "session_world.h"

namespace natprobe::testing {
namespace {

void SessionMemory(benchmark::State& state) {
  const auto job = static_cast<std::uint32_t>(state.range(0));
  std::size_t size = 0;
  for (auto _ : state) {
    size = natprobe_session_size(job);
    benchmark::DoNotOptimize(size);
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(SessionMemory)
    ->ArgName("job")
    ->Arg(NATPROBE_JOB_MAPPED)
    ->Arg(NATPROBE_JOB_BEHAVIOR)
    ->Arg(NATPROBE_JOB_LIFETIME);

// A copy of the first exchange's answer, arriving after the test was decided:
// owns (the header), then the engine's whole read (decode, ID search, the
// round-trip check), as every late or duplicated answer costs.
void DatagramHandled(benchmark::State& state) {
  SessionWorld world(NATPROBE_JOB_BEHAVIOR, 2);
  if (world.Start() != NATPROBE_OK) return state.SkipWithError("init");
  natprobe_action action{};
  action.struct_size = sizeof action;
  natprobe_session_poll(world.session, 0, &action);
  ModernMessage request{};
  DeserializeModernMessage(action.bytes, action.length, request);
  ModernMessage answer{};
  answer.type = ModernBindingSuccessType;
  std::memcpy(answer.transactionId, request.transactionId, ModernTransactionIdSize);
  answer.xorMappedAddress = {1, FromEndpointAddress(world.network.Local(0))};
  answer.otherAddress = {1, FromEndpointAddress(WorldOther)};
  answer.responseOrigin = {1, FromEndpointAddress(WorldPrimary)};
  std::uint8_t bytes[DatagramBufferSize];
  const std::size_t length = SerializeModernMessage(answer, bytes, sizeof bytes);
  const natprobe_endpoint from = CEndpoint(WorldPrimary);
  std::uint64_t now = 1000;
  if (natprobe_session_receive(world.session, now, 0, &from, bytes, length) != NATPROBE_OK ||
      natprobe_session_receive(world.session, ++now, 0, &from, bytes, length) != NATPROBE_OK)
    return state.SkipWithError("the answer was not taken");
  for (auto _ : state) {
    const int status = natprobe_session_receive(world.session, ++now, 0, &from, bytes, length);
    benchmark::DoNotOptimize(status);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DatagramHandled);

// The host's loop of session_world.h, with the time inside the session's calls
// summed apart from the fake network's.
template <class Call>
double Timed(double& total, Call call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return total;
}

double RunTimed(SessionWorld& world) {
  double engine = 0;
  int status = NATPROBE_OK;
  Timed(engine, [&] { status = world.Start(); });
  if (status != NATPROBE_OK) return -1;
  natprobe_action action{};
  action.struct_size = sizeof action;
  for (int polls = 0; polls < 200000; ++polls) {
    Timed(engine, [&] { natprobe_session_poll(world.session, world.clock.now, &action); });
    if (action.kind == NATPROBE_ACTION_DONE) return engine;
    if (action.kind == NATPROBE_ACTION_SEND) {
      world.network.Send(static_cast<int>(action.socket), action.bytes, action.length,
                         FromCEndpoint(action.destination));
      continue;
    }
    bool readable[MaxWaitSockets] = {};
    const std::uint64_t timeout = action.wake_at_us - world.clock.now;
    if (world.network.Wait(readable, static_cast<std::uint32_t>(timeout)) <= 0) continue;
    for (int socket = 0; socket < world.network.SocketCount(); ++socket) {
      if (!readable[socket]) continue;
      std::uint8_t buffer[DatagramBufferSize];
      EndpointAddress sender{};
      const int count = world.network.Receive(socket, buffer, sender);
      if (count < 0) continue;
      const natprobe_endpoint from = CEndpoint(sender);
      Timed(engine, [&] {
        natprobe_session_receive(world.session, world.clock.now, static_cast<std::uint32_t>(socket),
                                 &from, buffer, static_cast<std::size_t>(count));
      });
    }
  }
  return -1;
}

void WholeRun(benchmark::State& state) {
  const auto job = static_cast<std::uint32_t>(state.range(0));
  std::size_t datagrams = 0;
  for (auto _ : state) {
    WorldServer server;
    server.bindingLifetimeMicros = 4500000;
    SessionWorld world(job, job == NATPROBE_JOB_LIFETIME ? 9 : 2, server);
    world.config.lifetime_max_ms = 8000;
    world.config.round_trip_us = 1000;
    const double engine = RunTimed(world);
    if (engine < 0) return state.SkipWithError("the session did not finish");
    state.SetIterationTime(engine);
    datagrams = world.network.sent.size();
  }
  state.counters["requests"] = static_cast<double>(datagrams);
}
BENCHMARK(WholeRun)
    ->ArgName("job")
    ->Arg(NATPROBE_JOB_BEHAVIOR)
    ->Arg(NATPROBE_JOB_LIFETIME)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace natprobe::testing

BENCHMARK_MAIN();

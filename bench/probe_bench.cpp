// A whole probe against a scripted server on loopback, silent and answering:
// wall time against the figure the constants give, and the calling thread's
// CPU time as a share of it (the waits and pauses must not spin).
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

#include "client/nat_probe.h"
#include "natprobe.h"
#include "responder.h"

namespace natprobe::testing {
namespace {

double ThreadCpuMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Silent: a zero wait and six of 150 ms, each cycle followed by three paced
// requests (tests 1, 2, 3).
constexpr double SilentFigure = 6.0 * CycleWaitMilliseconds + 7.0 * 3 * PauseMilliseconds;
// Answering at once: tests 1, 2 and 3 in the first cycle, tests 10 and 11 in the
// first cycle after the restart, then six 150 ms waits with nothing left to send.
constexpr double AnsweringFigure = 5.0 * PauseMilliseconds + 6.0 * CycleWaitMilliseconds;

template <class Wire>
void WholeProbe(benchmark::State& state, bool answering, double figure) {
  Responder server(ServerBinds<Wire>(),
                   ServerScript<Wire>(answering ? AnswerAll() : ServerBehaviour{}));
  if (!server.ok()) {
    state.SkipWithError("could not bind the scripted server");
    return;
  }
  double wall = 0;
  double cpu = 0;
  int expected = answering ? NatOpenInternet : NatUdpBlocked;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = ThreadCpuMilliseconds();
    const ProbeReport report = RunNatProbe<Wire>(server.endpoint(0), nullptr);
    cpu += ThreadCpuMilliseconds() - cpuStart;
    wall +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (report.natType != expected) state.SkipWithError("unexpected result");
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["wall_ms"] = wall / runs;
  state.counters["figure_ms"] = figure;
  state.counters["over_figure_pct"] = 100.0 * (wall / runs - figure) / figure;
  state.counters["cpu_ms"] = cpu / runs;
  state.counters["cpu_share_pct"] = 100.0 * cpu / wall;
}

void ClassicSilent(benchmark::State& s) { WholeProbe<ClassicWire>(s, false, SilentFigure); }
void ClassicAnswering(benchmark::State& s) { WholeProbe<ClassicWire>(s, true, AnsweringFigure); }
void ExtendedSilent(benchmark::State& s) { WholeProbe<ExtendedWire>(s, false, SilentFigure); }
void ExtendedAnswering(benchmark::State& s) { WholeProbe<ExtendedWire>(s, true, AnsweringFigure); }

BENCHMARK(ClassicSilent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(ClassicAnswering)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(ExtendedSilent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(ExtendedAnswering)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace natprobe::testing

BENCHMARK_MAIN();

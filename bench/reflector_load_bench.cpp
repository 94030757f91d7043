// Load on a binding server over loopback: several client threads, each with a few
// UDP sockets, keep a fixed number of binding requests in flight per socket and
// count the answers that come back, per second of wall time. The clients send
// and receive in batches (recvmmsg/sendmmsg), so that the load keeps up with a
// server on several cores. BM_Latency sends at a fixed rate instead and reports
// the round-trip percentiles.
//
// NATPROBE_LOAD_SERVER=a.b.c.d:port aims the load at a server that is already
// running (bench/reflector_load.sh starts natprobe-reflector and coturn in turn,
// each pinned to one core). Without it, an in-process reflector on a thread of its
// own is measured. Every run is bounded in time (NATPROBE_LOAD_SECONDS, default 2)
// and in the number of requests sent.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "message/codec.h"
#include "message/message.h"
#include "net/resolver.h"
#include "net/socket_layer.h"
#include "reflector/reflector.h"

namespace natprobe {
namespace {

constexpr std::uint32_t Loopback = 0x7F000001;
constexpr int MaxSocketsPerThread = 8;               // the readiness wait takes at most eight
constexpr std::uint32_t RefillMicroseconds = 20000;  // a quiet socket gets a new window
constexpr std::uint64_t MaxRequestsPerThread = 50'000'000;

struct LoadTotals {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> answered{0};
};

struct RequestBytes {
  std::uint8_t bytes[DatagramBufferSize];
  std::size_t length;
  std::size_t idOffset;  // where the transaction ID starts
};

template <class Wire>
RequestBytes MakeRequest(std::uint8_t tag) {
  MessageRecord<Wire> request{};
  request.type = Wire::Type(BindingRequestType);
  for (std::size_t i = 0; i < TransactionIdSize; ++i) {
    request.transactionId[i] = static_cast<std::uint8_t>(tag + 31 * i);
  }
  request.changeRequest.present = 1;  // what a probe sends: CHANGE-REQUEST without flags
  RequestBytes out{};
  const TextValue<Wire> noPassword{};
  out.length = SerializeMessage<Wire>(request, out.bytes, noPassword);
  out.idOffset = Wire::HeaderSize - TransactionIdSize;
  return out;
}

// A binding response carrying the request's transaction ID: classic 0x0101,
// extended 0xFF000101.
bool IsAnswerTo(const std::uint8_t* answer, int length, const RequestBytes& request) {
  if (length < static_cast<int>(request.idOffset + TransactionIdSize)) return false;
  const bool typeMatches = request.idOffset == 4
                               ? (answer[0] == 0x01 && answer[1] == 0x01)
                               : (answer[0] == 0xFF && answer[2] == 0x01 && answer[3] == 0x01);
  return typeMatches && std::memcmp(answer + request.idOffset, request.bytes + request.idOffset,
                                    TransactionIdSize) == 0;
}

void LoadThread(EndpointAddress server, int socketCount, int window, bool extended,
                std::chrono::steady_clock::time_point deadline, LoadTotals& totals) {
  SocketHandle sockets[MaxSocketsPerThread];
  RequestBytes requests[MaxSocketsPerThread];
  const IpEndpoint target = FromEndpointAddress(server);
  for (int i = 0; i < socketCount; ++i) {
    sockets[i] = BindUdpSocket(0, Loopback);
    const auto tag = static_cast<std::uint8_t>(i + 1);
    requests[i] = extended ? MakeRequest<ExtendedWire>(tag) : MakeRequest<ClassicWire>(tag);
  }
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
  // Sends count copies of socket i's request in batches.
  auto sendSome = [&](int i, int count) {
    DatagramSlot slots[MaxDatagramBatch];
    while (count > 0) {
      const int now = count < MaxDatagramBatch ? count : MaxDatagramBatch;
      for (int k = 0; k < now; ++k) {
        slots[k] = DatagramSlot{requests[i].bytes, requests[i].length, target};
      }
      sent += static_cast<std::uint64_t>(SendDatagramBatch(sockets[i], slots, now));
      count -= now;
    }
  };
  for (int i = 0; i < socketCount; ++i) sendSome(i, window);
  bool readable[MaxSocketsPerThread] = {};
  static thread_local std::uint8_t buffers[MaxDatagramBatch][DatagramBufferSize];
  DatagramSlot received[MaxDatagramBatch];
  for (int k = 0; k < MaxDatagramBatch; ++k) received[k] = DatagramSlot{buffers[k], 0, {}};
  while (std::chrono::steady_clock::now() < deadline && sent < MaxRequestsPerThread) {
    const int ready = WaitReadable(sockets, readable, socketCount, RefillMicroseconds);
    if (ready < 0) break;
    if (ready == 0) {
      // Requests or answers were lost (a queue overflowed): refill every window.
      for (int i = 0; i < socketCount; ++i) sendSome(i, window);
      continue;
    }
    for (int i = 0; i < socketCount; ++i) {
      if (!readable[i]) continue;
      const int count = ReceiveDatagramBatch(sockets[i], received, MaxDatagramBatch);
      if (count <= 0) continue;
      int answers = 0;
      for (int k = 0; k < count; ++k) {
        if (IsAnswerTo(received[k].bytes, static_cast<int>(received[k].length), requests[i])) {
          ++answers;
        }
      }
      answered += static_cast<std::uint64_t>(answers);
      sendSome(i, count);
    }
  }
  for (int i = 0; i < socketCount; ++i) CloseSocket(sockets[i]);
  totals.sent += sent;
  totals.answered += answered;
}

double LoadSeconds() {
  const char* text = std::getenv("NATPROBE_LOAD_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 2.0;
  return seconds > 0.1 && seconds <= 30.0 ? seconds : 2.0;
}

// The server under load: the one NATPROBE_LOAD_SERVER names, or an in-process
// reflector started for the run.
struct Target {
  Reflector reflector;
  std::atomic<bool> stop{false};
  std::thread thread;
  EndpointAddress server{};
  bool ok = false;
  const char* error = "";
};

void StartTarget(Target& target) {
  EnsureSocketLayer();
  if (const char* named = std::getenv("NATPROBE_LOAD_SERVER")) {
    // A dotted literal only: a benchmark never looks a name up.
    std::uint32_t address = 0;
    char host[32] = {};
    const char* colon = std::strchr(named, ':');
    const auto hostLength = colon != nullptr ? static_cast<std::size_t>(colon - named) : 0;
    if (colon == nullptr || hostLength >= sizeof host) {
      target.error = "NATPROBE_LOAD_SERVER must be a.b.c.d:port";
      return;
    }
    std::memcpy(host, named, hostLength);
    if (!ParseDottedLiteral(host, address) || (address >> 24) != 127) {
      target.error = "NATPROBE_LOAD_SERVER must be a loopback address (127.x.y.z)";
      return;
    }
    target.server = {static_cast<std::uint16_t>(std::atoi(colon + 1)), address};
    target.ok = target.server.port != 0;
    if (!target.ok) target.error = "NATPROBE_LOAD_SERVER has no port";
    return;
  }
  ReflectorConfig config;
  config.ports[0] = 0;
  config.portCount = 1;
  if (!OpenReflector(target.reflector, config)) {
    target.error = target.reflector.error;
    return;
  }
  target.server = {ReflectorListeningPort(target.reflector, 0), Loopback};
  target.thread = std::thread([&target] { RunReflector(target.reflector, target.stop); });
  target.ok = true;
}

void StopTarget(Target& target) {
  target.stop = true;
  if (target.thread.joinable()) target.thread.join();
  CloseReflector(target.reflector);
}

// Arguments: client threads, sockets per thread, requests in flight per socket,
// extended format (0 or 1).
void BM_BindingLoad(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int socketsPerThread = static_cast<int>(state.range(1));
  const int window = static_cast<int>(state.range(2));
  const bool extended = state.range(3) != 0;
  Target target;
  StartTarget(target);
  if (!target.ok) {
    state.SkipWithError(target.error);
    StopTarget(target);
    return;
  }
  LoadTotals totals;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(LoadSeconds()));
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
      clients.emplace_back(LoadThread, target.server, socketsPerThread, window, extended, deadline,
                           std::ref(totals));
    }
    for (std::thread& client : clients) client.join();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    seconds += elapsed;
    state.SetIterationTime(elapsed);
  }
  StopTarget(target);
  const auto answered = static_cast<double>(totals.answered.load());
  const auto sent = static_cast<double>(totals.sent.load());
  state.counters["answers_per_s"] = benchmark::Counter(answered / seconds);
  state.counters["answered_share"] = benchmark::Counter(sent > 0 ? answered / sent : 0);
  state.counters["clients"] = benchmark::Counter(threads * socketsPerThread);
}

BENCHMARK(BM_BindingLoad)
    ->ArgNames({"threads", "sockets", "window", "extended"})
    ->Args({1, 1, 1, 0})   // one request at a time: round-trip bound
    ->Args({4, 4, 8, 0})   // 16 sockets, 128 in flight: server bound
    ->Args({4, 4, 8, 1})   // the same in the extended format
    ->Args({6, 8, 16, 0})  // 48 sockets, 768 in flight: enough for a server on 4 cores
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Round trips at a fixed rate (requests per second), from one socket: the
// transaction ID carries the sequence number, each answer's delay is kept, and
// the percentiles are reported in microseconds. Answers that do not come are
// counted as lost.
void BM_Latency(benchmark::State& state) {
  const auto rate = static_cast<std::uint64_t>(state.range(0));
  Target target;
  StartTarget(target);
  if (!target.ok) {
    state.SkipWithError(target.error);
    StopTarget(target);
    return;
  }
  const double seconds = LoadSeconds();
  const auto total = static_cast<std::size_t>(static_cast<double>(rate) * seconds);
  std::vector<std::int64_t> sentAt(total, 0);
  std::vector<double> delays;
  delays.reserve(total);
  RequestBytes request = MakeRequest<ClassicWire>(7);
  const SocketHandle socket = BindUdpSocket(0, Loopback);
  using Clock = std::chrono::steady_clock;
  const auto nanosecondsSince = [](Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  };
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const auto intervalNs = static_cast<std::int64_t>(1e9 / static_cast<double>(rate));
    std::size_t next = 0;
    const std::int64_t endNs = static_cast<std::int64_t>(seconds * 1e9) + 200'000'000;
    std::uint8_t buffer[DatagramBufferSize];
    while (nanosecondsSince(start) < endNs) {
      const std::int64_t now = nanosecondsSince(start);
      while (next < total && static_cast<std::int64_t>(next) * intervalNs <= now) {
        std::memcpy(request.bytes + request.idOffset, &next, sizeof next);
        sentAt[next] = nanosecondsSince(start);
        SendToDestination(socket, request.bytes, request.length, target.server);
        ++next;
      }
      bool readable = false;
      if (WaitReadable(&socket, &readable, 1, 100) != 1) continue;
      EndpointAddress from{};
      const int count = ReceiveDatagram(socket, buffer, from);
      if (count < static_cast<int>(request.idOffset + TransactionIdSize)) continue;
      std::size_t sequence = 0;
      std::memcpy(&sequence, buffer + request.idOffset, sizeof sequence);
      if (sequence < next) {
        delays.push_back(static_cast<double>(nanosecondsSince(start) - sentAt[sequence]) / 1000.0);
      }
    }
    state.SetIterationTime(static_cast<double>(nanosecondsSince(start)) / 1e9);
    std::sort(delays.begin(), delays.end());
    const auto percentile = [&](double p) {
      if (delays.empty()) return 0.0;
      const auto at = static_cast<std::size_t>(p * static_cast<double>(delays.size() - 1));
      return delays[at];
    };
    state.counters["p50_us"] = percentile(0.50);
    state.counters["p90_us"] = percentile(0.90);
    state.counters["p99_us"] = percentile(0.99);
    state.counters["p999_us"] = percentile(0.999);
    state.counters["max_us"] = delays.empty() ? 0.0 : delays.back();
    state.counters["lost"] = static_cast<double>(next - delays.size());
  }
  CloseSocket(socket);
  StopTarget(target);
}

BENCHMARK(BM_Latency)
    ->ArgNames({"rate"})
    ->Arg(20000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace natprobe

BENCHMARK_MAIN();

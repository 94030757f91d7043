// The rendezvous table's cost per request, with the table's fixed size as a
// counter (it never grows: every meeting has its place from the start). Each
// case is one call of RendezvousTable::Handle as a worker makes it, the parse
// and both signatures (the request's check, the answer's) included:
//   Refresh  a host sending its request again into its open meeting (a full
//            table: the search for its ID walks the places);
//   Full     a fresh code from a new source once the table is full (508);
//   Quota    a fresh code from a source that has its four meetings (486);
//   Forged   a request whose signature does not match (no answer).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "message/rendezvous_codec.h"
#include "reflector/rendezvous_table.h"

namespace natprobe {
namespace {

struct Request {
  IpEndpoint source;
  std::uint8_t bytes[DatagramBufferSize];
  std::size_t length;
};

Request MakeRequest(std::uint32_t address, std::uint16_t port) {
  char code[CodeTextSize];
  char canonical[CodeLetters + 1];
  MakeRendezvousCode(code);
  NormalizeRendezvousCode(code, canonical);
  const RendezvousKeys keys = DeriveRendezvousKeys(canonical);
  RendezvousRequest request{};
  std::memcpy(request.id, keys.id, RendezvousIdSize);
  request.role = RendezvousRole::Maker;
  request.candidatesLength = 64;
  Request out{IpEndpoint{MakeIpv4Address(address), port}, {}, 0};
  out.length = WriteRendezvousRequest(request, keys.serverKey, out.bytes, sizeof out.bytes);
  return out;
}

enum class Case { Refresh, Full, Quota, Forged };

void Handle(benchmark::State& state, Case which) {
  auto table = std::make_unique<RendezvousTable>();
  // A full table: 256 sources of four meetings each.
  std::vector<Request> open;
  for (int i = 0; i < RendezvousTableSize; ++i) {
    open.push_back(MakeRequest(0x0A000000 + static_cast<std::uint32_t>(i / 4), 40000));
  }
  std::uint8_t response[DatagramBufferSize];
  RendezvousOutcome outcome{};
  for (const Request& r : open) table->Handle(r.source, r.bytes, r.length, 0, response, outcome);
  std::vector<Request> requests;
  for (int i = 0; i < 1024; ++i) {
    switch (which) {
      case Case::Refresh:
        requests.push_back(open[static_cast<std::size_t>(i)]);
        break;
      case Case::Full:
        requests.push_back(MakeRequest(0x0B000000 + static_cast<std::uint32_t>(i), 40000));
        break;
      case Case::Quota:
        requests.push_back(MakeRequest(0x0A000000 + static_cast<std::uint32_t>(i % 256), 40000));
        break;
      case Case::Forged:
        requests.push_back(MakeRequest(0x0B000000 + static_cast<std::uint32_t>(i), 40000));
        requests.back().bytes[requests.back().length - 20] ^= 1;
        break;
    }
  }
  std::size_t next = 0;
  for (auto _ : state) {
    const Request& r = requests[next];
    next = (next + 1) % requests.size();
    benchmark::DoNotOptimize(table->Handle(r.source, r.bytes, r.length, 1000, response, outcome));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["tableBytes"] = static_cast<double>(sizeof(RendezvousTable));
  state.counters["open"] = static_cast<double>(table->OpenMeetings(1000));
}

BENCHMARK_CAPTURE(Handle, Refresh, Case::Refresh);
BENCHMARK_CAPTURE(Handle, Full, Case::Full);
BENCHMARK_CAPTURE(Handle, Quota, Case::Quota);
BENCHMARK_CAPTURE(Handle, Forged, Case::Forged);

}  // namespace
}  // namespace natprobe

BENCHMARK_MAIN();

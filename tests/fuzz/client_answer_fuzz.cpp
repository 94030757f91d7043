// The client's handling of answers: a datagram that carries the right
// transaction ID (the fuzzer's bytes with the ID of the request just sent
// written in), fed to the classic probe (both formats) or to the behaviour
// discovery as the server's answer to its first request, and the run then
// driven to its end on a fake clock. Whatever the answer says, every request
// goes to the server or to an address the destination rule allows, and the run
// ends within its bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "client/behavior_machine.h"
#include "client/nat_probe.h"
#include "client/probe_machine.h"
#include "natprobe.h"
#include "net/destination_rule.h"

namespace {

using namespace natprobe;

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr EndpointAddress Server{3478, 0xC6336410};  // 198.51.100.16, never reached
constexpr int MaxSteps = 20000;                      // far more than any run takes

bool CountingIds(void* bytes, std::size_t length) {
  static std::uint32_t counter = 0;
  std::memset(bytes, 0x5A, length);
  ++counter;
  std::memcpy(bytes, &counter, sizeof counter);
  return true;
}

// The fuzzer's bytes, with id written at offset (when they reach that far).
std::size_t WithId(const std::uint8_t* data, std::size_t size, const std::uint8_t* id,
                   std::size_t offset, std::size_t idSize,
                   std::uint8_t (&out)[DatagramBufferSize]) {
  std::memcpy(out, data, size);
  if (size >= offset + idSize) std::memcpy(out + offset, id, idSize);
  return size;
}

// Drives an engine to its end with a fake clock: every wait times out, every
// pause passes. check sees each request.
template <class Engine, class Destination>
void DriveToEnd(Engine& engine, std::uint64_t& now, Destination check) {
  for (int step = 0; step < MaxSteps; ++step) {
    const auto action = engine.NextAction(now);
    switch (action.kind) {
      case ProbeActionKind::Done:
        return;
      case ProbeActionKind::Send:
        check(action.destination);
        engine.OnSent(now, true);
        break;
      case ProbeActionKind::Sleep:
        now += action.microseconds + 1;
        break;
      case ProbeActionKind::Wait:
        now += action.microseconds;
        engine.OnWaitTimedOut(now);
        break;
    }
  }
  Check(false);  // the run did not end
}

template <class Wire>
void FuzzClassicProbe(const std::uint8_t* data, std::size_t size) {
  std::uint64_t now = 1'000'000;
  ClassicProbeMachine<Wire> machine(Server, now, ProbeDeadlineMilliseconds, nullptr);
  machine.SetLocalSockets({20000, 0}, {20002, 0});
  // The first wait is a poll; the first request sent after it is test 1's.
  auto action = machine.NextAction(now);
  Check(action.kind == ProbeActionKind::Wait);
  machine.OnWaitTimedOut(now);
  action = machine.NextAction(now);
  Check(action.kind == ProbeActionKind::Send && action.destination == Server);
  std::uint8_t id[TransactionIdSize];
  constexpr std::size_t idAt = 2 * sizeof(typename Wire::Word);
  std::memcpy(id, action.bytes + idAt, sizeof id);
  machine.OnSent(now, true);
  std::uint8_t datagram[DatagramBufferSize];
  const std::size_t length = WithId(data, size, id, idAt, sizeof id, datagram);
  machine.OnDatagram(now + 1000, 0, Server, datagram, length);
  DriveToEnd(machine, now, [&machine](const EndpointAddress& to) {
    const ProbeReport& report = machine.Report();
    Check(to == Server || MaySendOnServersWord(Server, to));
    // The hairpin goes only to the public endpoint test 1 was given.
    Check(to == Server || to == report.changedAddress || to == report.mappedAddress);
  });
  const ProbeReport report = machine.Decide(now, false);
  Check(report.natType >= NatUdpBlocked && report.natType <= NatSymmetricFirewall);
  for (const TestReport& test : report.tests) Check(test.requestsSent <= MaxRequestsPerTest);
}

void FuzzBehavior(const std::uint8_t* data, std::size_t size) {
  const IpEndpoint server = FromEndpointAddress(Server);
  std::uint64_t now = 1'000'000;
  BehaviorMachine machine(server, now, BehaviorBudgetMilliseconds, CountingIds);
  const IpEndpoint local = FromEndpointAddress({40000, 0xC0000205});  // 192.0.2.5
  machine.SetLocalSockets(local, IpEndpoint{local.address, 40002});
  const auto action = machine.NextAction(now);
  Check(action.kind == ProbeActionKind::Send && action.destination == server);
  std::uint8_t id[ModernTransactionIdSize];
  std::memcpy(id, action.bytes + 8, sizeof id);
  machine.OnSent(now, true);
  std::uint8_t datagram[DatagramBufferSize];
  const std::size_t length = WithId(data, size, id, 8, sizeof id, datagram);
  machine.OnDatagram(now + 1000, 0, server, datagram, length);
  int sent = 1;
  DriveToEnd(machine, now, [&](const IpEndpoint& to) {
    ++sent;
    Check(to == server || MaySendOnServersWord(server, to));
  });
  Check(sent <= MaxBehaviorRunRequests);
  machine.Decide(now, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Byte 0 picks the engine; the rest is the answer.
  if (size < 1 || size - 1 > DatagramBufferSize) return 0;
  switch (data[0] % 3) {
    case 0:
      FuzzClassicProbe<ClassicWire>(data + 1, size - 1);
      break;
    case 1:
      FuzzClassicProbe<ExtendedWire>(data + 1, size - 1);
      break;
    default:
      FuzzBehavior(data + 1, size - 1);
      break;
  }
  return 0;
}
